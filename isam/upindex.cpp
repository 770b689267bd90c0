// Adding a new record's key to the defined indexes of its database.
#include "cbt/cbt.h"
#include "isam/isamint.h"

int I_up1index(isam_index *index, const char **values, int32_t address)
{
    int len = I_mkkey(index, values, I_db_key.buf, I_key_limit());
    if (len < 0)
        return -1;
    I_db_key.len = len;
    if (cbinsert(index->tree, I_db_key.buf, len, address, 1) != 1) {
        // A key within the buffer can still be too long for the tree's blocks.
        isam_errno = cberrcode == CBE_KEYLEN ? IE_KEYLEN : IE_CBT;
        return -1;
    }
    return 1;
}

int I_upindexes(isam_db *db, const char **values, int32_t address)
{
    int result = 1;
    for (isam_index *index = db->indexes; index; index = index->link)
        if (index->number != 0 && I_up1index(index, values, address) != 1)
            result = -1;
    return result;
}
