// The address of an index's current record, and that record's length.
#include "cbt/cbt.h"
#include "isam/isamint.h"

// An address is found in two steps: I_locate_current checks the handles and hands back any state
// other than 1, then I_current_address takes cur_rec for the Physical Index or the item stored
// with the tree's current key.
int I_current_address(isam_index *index, int32_t *address)
{
    if (index->number == 0) {
        *address = index->cur_rec;
        return 1;
    }
    int32_t item = 0;
    int got = cbcurr(index->tree, &item);
    // The state takes over the tree's answer, so later calls stop at the state check.
    if (got == -2 || got == -3) {
        index->state = (int16_t)got;
        return got;
    }
    if (got == -1)
        return I_fail(IE_CBT);
    if (got == 1)
        *address = item;
    return got;
}

int I_locate_current(isam_db *db, isam_index *index, int32_t *address)
{
    isam_errno = IE_OK;
    if (I_check_handles(db, index) != 1)
        return -1;
    if (index->state != 1)
        return index->state;
    return I_current_address(index, address);
}

int igetreclen(isam_db *db, isam_index *index, int16_t *length)
{
    *length = 0;
    int32_t address = 0;
    int got = I_locate_current(db, index, &address);
    if (got != 1)
        return got;
    return I_reclen(db->data_fd, address, length);
}
