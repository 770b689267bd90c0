// Putting an index on its first record: a defined index on its first key, the
// Physical Index on the first record slot of the data file.
#include "cbt/cbt.h"
#include "dos/file.h"
#include "isam/isamint.h"

int I_read_word_quietly(isam_db *db, int32_t address, int16_t *word)
{
    // Running off the end of the data file is how a walk in file order ends; it
    // is not a failure and leaves no error code.
    int16_t code = isam_errno;
    int got = I_reclen(db->data_fd, address, word);
    if (got != 1)
        isam_errno = code;
    return got;
}

int I_slot_word(isam_db *db, int32_t address, int16_t *word)
{
    if (I_read_word_quietly(db, address, word) != 1)
        return -1;
    // A slot the file ends inside (the last records of a process that died while
    // writing them) is where the walk ends, as the end of the file is.
    // (A file too long for a 32-bit length is walked as far as offsets reach.)
    int32_t length = dos_seek(db->data_fd, 0, DOS_SEEK_END);
    if (length < 0)
        length = INT32_MAX;
    const int32_t body = *word < 0 ? -int32_t(*word) : *word;
    return int64_t{address} + 2 + body <= length ? 1 : -1;
}

int I_head_phys(isam_db *db, isam_index *index)
{
    // A length word of 0 is a record without values (a database of no fields).
    int32_t at = db->first_rec;
    int16_t word = 0;
    while (I_slot_word(db, at, &word) == 1) {
        if (word >= 0) {
            index->cur_rec = at;
            index->state = 1;
            return 1;
        }
        int64_t next = (int64_t)at + 2 + -(int32_t)word;
        if (next > INT32_MAX)
            break;
        at = (int32_t)next;
    }
    index->state = -3;
    index->cur_rec = 0;
    return -3;
}

int I_on_prefix(isam_index *index)
{
    int match = I_mat_prefix(index->tree, index->number);
    if (match < 0)
        return -1;
    index->state = match == 1 ? 1 : -3;
    return index->state;
}

int ifindhead(isam_db *db, isam_index *index)
{
    isam_errno = IE_OK;
    if (I_check_handles(db, index) != 1)
        return -1;
    if (index->number == 0)
        return I_head_phys(db, index);

    uint8_t probe = (uint8_t)index->number;
    int32_t item = 0;
    int got = cbfind(index->tree, &probe, 1, &item);
    if (got == 2 || got == 3)
        return I_on_prefix(index);
    if (got == -3) {
        index->state = -3;
        return -3;
    }
    isam_errno = IE_CBT;
    return got;
}
