// The key of a defined index's current record, read without the record: its
// values as the index holds them, and the record's address; and the index
// stepped on to its next record with that record's key, in one look at the leaf.
#include "cbt/cbt.h"
#include "isam/isamint.h"

#include <cstring>

namespace {

// The key under the tree's cursor (one look at the leaf) given to the caller when
// it is the index's: 1, -3 (state -3) when the cursor stands past the index's
// keys, or -1.
int give_key(isam_index *index, char *buffer, int16_t size, int16_t *length, int32_t *address)
{
    int len = 0;
    int32_t item = 0;
    const int got = cbkeyitem(index->tree, I_db_key.buf, I_db_key.capacity, &len, &item);
    if (got == -2 || got == -3) {
        index->state = (int16_t)got;
        return got;
    }
    if (got != 1 || len < 1 || len > I_db_key.capacity)
        return I_fail(IE_CBT);
    // The key's first byte is the index's prefix; the values follow it.
    if (I_db_key.buf[0] != (uint8_t)index->number) {
        index->state = -3; // past the index's last key
        return -3;
    }
    const int n = len - 1;
    if (size < 1 || n > size - 1)
        return I_fail(IE_KEYLEN);
    std::memcpy(buffer, I_db_key.buf + 1, (size_t)n);
    buffer[n] = '\0';
    *length = (int16_t)n;
    *address = item;
    return 1;
}

// The checks both calls begin with: 1 to go on, or their result.
int key_checks(isam_db *db, isam_index *index, int16_t *length, int32_t *address)
{
    *length = 0;
    *address = 0;
    isam_errno = IE_OK;
    if (I_check_handles(db, index) != 1)
        return -1;
    if (index->number == 0)
        return I_fail(IE_NOTALLOWED); // the Physical Index has no keys
    return 1;
}

} // namespace

int igetkey(isam_db *db, isam_index *index, char *buffer, int16_t size, int16_t *length,
            int32_t *address)
{
    if (key_checks(db, index, length, address) != 1)
        return -1;
    if (index->state != 1)
        return index->state;
    return give_key(index, buffer, size, length, address);
}

int inextkey(isam_db *db, isam_index *index, char *buffer, int16_t size, int16_t *length,
             int32_t *address)
{
    if (key_checks(db, index, length, address) != 1)
        return -1;
    int got;
    if (index->state == -2) {
        got = ifindhead(db, index);
        if (got != 1)
            return got;
    } else if (index->state == -3) {
        return -3;
    } else {
        int32_t item = 0;
        got = cbnext(index->tree, &item);
        if (got == -2 || got == -3) {
            index->state = (int16_t)got;
            return got;
        }
        if (got != 1)
            return I_fail(IE_CBT);
        index->state = 1;
    }
    return give_key(index, buffer, size, length, address);
}
