// The key of a defined index's current record, read without the record: its
// values as the index holds them, and the record's address.
#include <cstring>

#include "cbt/cbt.h"
#include "isam/isamint.h"

int igetkey(isam_db *db, isam_index *index, char *buffer, int16_t size, int16_t *length,
            int32_t *address)
{
    *length = 0;
    *address = 0;
    isam_errno = IE_OK;
    if (I_check_handles(db, index) != 1)
        return -1;
    if (index->state != 1)
        return index->state;
    if (index->number == 0)
        return I_fail(IE_NOTALLOWED); // the Physical Index has no keys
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
    const int n = len - 1;
    if (size < 1 || n > size - 1)
        return I_fail(IE_KEYLEN);
    std::memcpy(buffer, I_db_key.buf + 1, (size_t)n);
    buffer[n] = '\0';
    *length = (int16_t)n;
    *address = item;
    return 1;
}
