// cbfinditem: put the cursor on the first key not below the probe's bytes and
// item, and tell whether it is exactly that key.
#include "cbt/cbtint.h"

int cbfinditem(cbt_tree *tree, const void *key, int len, int32_t *item)
{
    cbfcncode = CBF_FINDITEM;
    if (B_check_tree(tree) != 1)
        return -1;
    if (len < 0 || (!key && len != 0))
        return B_fail(CBE_KEYLEN, CBC_LOCLEAF);
    auto *data = static_cast<const uint8_t *>(key);
    int r = B_loc_leaf_blk(tree, data, len, *item);
    if (r != 1)
        return r;
    int32_t current;
    if (B_get_curitem(tree, &current) != 1)
        return 3;
    bool found = B_cur_key_match(tree, data, len) == 1 && current == *item;
    *item = current;
    return found ? 2 : 3;
}
