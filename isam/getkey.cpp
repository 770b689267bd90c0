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
    int32_t at = 0;
    int got = I_locate_current(db, index, &at);
    if (got != 1)
        return got;
    if (index->number == 0)
        return I_fail(IE_NOTALLOWED); // the Physical Index has no keys
    int len = 0;
    if (cbkeylen(index->tree, &len) != 1 || len < 1 || len > I_db_key.capacity ||
        cbkey(index->tree, I_db_key.buf, I_db_key.capacity) != 1)
        return I_fail(IE_CBT);
    // The key's first byte is the index's prefix; the values follow it.
    const int n = len - 1;
    if (size < 1 || n > size - 1)
        return I_fail(IE_KEYLEN);
    std::memcpy(buffer, I_db_key.buf + 1, (size_t)n);
    buffer[n] = '\0';
    *length = (int16_t)n;
    *address = at;
    return 1;
}
