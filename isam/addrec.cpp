// Adding a record: its slot written into the data file (at the end, or into a free
// area) with one positioned write, then its key added to every defined index. A
// record at the end may wait in the file service's append buffer (at most 64 KiB)
// until the next flush or close of the database, as the index's blocks wait in the
// cache; one written into a free area goes to the host file at once.
#include "cbt/cbt.h"
#include "dos/bytes.h"
#include "dos/file.h"
#include "isam/isamint.h"

#include <cstring>

namespace {

// The slot of the record being written (length word and body), and the lengths of
// its values: kept for the whole run, so that adding a record allocates nothing.
uint8_t slot[2 + I_SLOT_MAX];
int16_t value_lengths[I_SLOT_MAX];

} // namespace

void I_calc_fieldlens(const char **values, int16_t n, int16_t *lengths)
{
    for (int16_t i = 0; i < n; i++) {
        size_t len = values[i] ? std::strlen(values[i]) + 1 : 1;
        lengths[i] = len > (size_t)I_SLOT_MAX ? -1 : (int16_t)len;
    }
}

int32_t I_calc_reclen(const int16_t *lengths, int16_t n)
{
    int32_t sum = 0;
    for (int16_t i = 0; i < n; i++) {
        if (lengths[i] < 0)
            return -1;
        sum += lengths[i];
        if (sum > I_SLOT_MAX)
            return -1;
    }
    return sum;
}

int I_putrec(int fd, int32_t address, int16_t word, int16_t n, const char **values,
             const int16_t *lengths)
{
    // The slot is assembled whole and written at once. Slack behind the last value
    // (a record given a slightly larger free area) is not written.
    put_le16(slot, (uint16_t)word);
    uint32_t pos = 2;
    for (int16_t i = 0; i < n; i++) {
        if (values[i])
            std::memcpy(slot + pos, values[i], lengths[i]);
        else
            slot[pos] = '\0';
        pos += lengths[i];
    }
    if (dos_pappend(fd, slot, pos, address) != (int)pos)
        return I_fail(IE_IO);
    return 1;
}

int I_adddata(isam_db *db, const char **values, int32_t *address)
{
    I_calc_fieldlens(values, db->nfields, value_lengths);
    int32_t sum = I_calc_reclen(value_lengths, db->nfields);
    if (sum < 0)
        return I_fail(IE_IO); // a body beyond 32767 bytes cannot be framed
    int16_t length = (int16_t)sum;
    int32_t at = I_emptyrec(db, &length);
    if (at == 0)
        return -1;
    if (I_putrec(db->data_fd, at, length, db->nfields, values, value_lengths) != 1) {
        db->data_end = -1; // a failed write may have left the end anywhere
        return -1;
    }
    if (at == db->data_end)
        db->data_end = at + 2 + length;
    *address = at;
    return 1;
}

int iaddrec(isam_db *db, isam_index *index, const char **values)
{
    isam_errno = IE_OK;
    if (!I_db_valid(db))
        return I_fail(IE_BADDB);
    if (index && !I_index_valid(db, index))
        return I_fail(IE_BADINDEX);
    int32_t address = 0;
    if (I_adddata(db, values, &address) != 1) {
        I_gather_lost(db);
        return -1;
    }
    I_gather(db, values, address);
    int result = I_upindexes(db, values, address, index);
    if (!index || result != 1)
        return result;

    index->state = 1;
    if (index->number == 0) {
        index->cur_rec = address;
        return 1;
    }
    int len = I_mkkey(index, values, I_db_key.buf, I_key_limit());
    if (len < 0)
        return -1;
    I_db_key.len = len;
    // The insertion left the free-space handle on the new key when it could tell
    // where the key went; otherwise the key is searched for.
    if (db->free_tree && cbsetpos(index->tree, db->free_tree) == 1)
        return 1;
    int32_t item = address;
    if (cbfinditem(index->tree, I_db_key.buf, len, &item) != 2)
        return I_fail(IE_CBT);
    return 1;
}
