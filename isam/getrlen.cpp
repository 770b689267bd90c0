// Reading a slot's length word, and the length of an index's current record.
#include "cbt/cbt.h"
#include "dos/bytes.h"
#include "dos/file.h"
#include "isam/isamint.h"

int I_reclen(int fd, int32_t address, int16_t *word)
{
    uint8_t bytes[2];
    if (address < 0 || dos_pread(fd, bytes, 2, address) != 2) {
        *word = 0;
        return I_fail(IE_IO);
    }
    *word = (int16_t)get_le16(bytes);
    return 1;
}

int I_current_address(isam_index *index, int32_t *address)
{
    if (index->number == 0) {
        *address = index->cur_rec;
        return 1;
    }
    int32_t item = 0;
    int got = cbcurr(index->tree, &item);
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

int igetreclen(isam_db *db, isam_index *index, int16_t *length)
{
    *length = 0;
    isam_errno = IE_OK;
    if (I_check_handles(db, index) != 1)
        return -1;
    if (index->state != 1)
        return index->state;
    int32_t address = 0;
    int got = I_current_address(index, &address);
    if (got != 1)
        return got;
    return I_reclen(db->data_fd, address, length);
}
