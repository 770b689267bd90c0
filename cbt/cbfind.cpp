// cbfind: put the cursor on the first key whose bytes are not below the probe's
// (among equal bytes, the first with an item of 0 or more) and tell whether its
// bytes equal the probe's.
#include "cbt/cbtint.h"

int cbfind(cbt_tree *tree, const void *key, int len, int32_t *item)
{
    cbfcncode = CBF_FIND;
    if (B_check_tree(tree) != 1)
        return -1;
    if (len < 0 || (!key && len != 0))
        return B_fail(CBE_KEYLEN, CBC_LOCLEAF);
    auto *data = static_cast<const uint8_t *>(key);
    int r = B_loc_leaf_blk(tree, data, len, 0);
    if (r != 1)
        return r;
    B_get_curitem(tree, item);
    return B_cur_key_match(tree, data, len) == 1 ? 2 : 3;
}
