// Moving an index on to its next record.
#include "cbt/cbt.h"
#include "isam/isamint.h"

// Steps an index forward, by slot lengths in the data file for number 0 and by tree keys for the
// others. State -2 restarts at the head, and -3 means the end was reached and stays so on further
// calls.
int I_next_phys(isam_db *db, isam_index *index)
{
    if (index->state == -2)
        return ifindhead(db, index);
    if (index->state == -3)
        return -3;
    int16_t word = 0;
    if (I_reclen(db->data_fd, index->cur_rec, &word) != 1)
        return -1;
    for (;;) {
        // The step over a slot is at most 2 + 32768 bytes.
        int64_t next = (int64_t)index->cur_rec + 2 + (word < 0 ? -(int32_t)word : word);
        // From a slot at 100 with length word -20, next is 122; the negative word marks a free
        // area, which the loop steps over.
        if (next > INT32_MAX || I_slot_word(db, (int32_t)next, &word) != 1) {
            if (next <= INT32_MAX)
                index->cur_rec = (int32_t)next;
            index->state = -3;
            return -3;
        }
        index->cur_rec = (int32_t)next;
        if (word >= 0) {
            index->state = 1;
            return 1;
        }
    }
}

int ifindnext(isam_db *db, isam_index *index)
{
    isam_errno = IE_OK;
    if (I_check_handles(db, index) != 1)
        return -1;
    if (index->state == -2)
        return ifindhead(db, index);
    if (index->state == -3)
        return -3;
    if (index->number == 0)
        return I_next_phys(db, index);

    int32_t item = 0;
    int got = cbnext(index->tree, &item);
    // The tree's next key may belong to another index, in which case I_on_prefix ends the walk
    // with -3.
    if (got == 1)
        return I_on_prefix(index);
    if (got == -2 || got == -3) {
        index->state = (int16_t)got;
        return got;
    }
    if (got == -1)
        isam_errno = IE_CBT;
    return got;
}
