// Adding a new record's key to the defined indexes of its database.
#include "cbt/cbt.h"
#include "isam/isamint.h"

int I_up1index(isam_index *index, const char **values, int32_t address, cbt_tree *mark)
{
    int len = I_mkkey(index, values, I_db_key.buf, I_key_limit());
    if (len < 0)
        return -1;
    I_db_key.len = len;
    if (cbinsert_mark(index->tree, I_db_key.buf, len, address, 1, mark) != 1) {
        // A key within the buffer can still be too long for the tree's blocks.
        isam_errno = cberrcode == CBE_KEYLEN ? IE_KEYLEN : IE_CBT;
        return -1;
    }
    return 1;
}

int I_upindexes(isam_db *db, const char **values, int32_t address, isam_index *placed)
{
    int result = 1;
    bool none = I_known_no_free_areas(db);
    for (isam_index *index = db->indexes; index; index = index->link) {
        if (index->number == 0)
            continue;
        if (I_up1index(index, values, address, index == placed ? db->free_tree : nullptr) != 1)
            result = -1;
        // A key of a defined index is no free area: what was known stays known.
        none = none && (uint8_t)index->number < I_pfx_offset;
    }
    if (none)
        db->free_checked = cbchanges(db->free_tree);
    return result;
}
