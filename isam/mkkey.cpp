// Building a record's key for one index, and the length keys may have.
#include "cbt/cbt.h"
#include "isam/isamint.h"

#include <cstring>

int I_key_limit(void)
{
    int library = cbbufsize() - I_CBT_KEY_RESERVE;
    int limit = I_db_key.capacity < library ? I_db_key.capacity : library;
    return I_db_key.buf && limit > 0 ? limit : 0;
}

int I_mkkey(isam_index *index, const char **values, uint8_t *dst, int capacity)
{
    if (capacity < 1)
        return I_fail(IE_KEYLEN);
    dst[0] = (uint8_t)index->number;
    int len = 1;
    for (int16_t i = 0; i < index->nkeyfields; i++) {
        // An empty value ends the key, with the fields before it. Null and "" are
        // both empty: the data file stores them alike, so a record's keys are the
        // same whether made when it is added or when an index is filled later.
        const char *value = values[index->keyfields[i]];
        if (!value || !*value)
            break;
        size_t n = std::strlen(value) + 1;
        if ((size_t)len + n > (size_t)capacity)
            return I_fail(IE_KEYLEN);
        std::memcpy(dst + len, value, n);
        len += (int)n;
    }
    return len;
}
