// cbkeylen: the length of the key under the cursor.
#include "cbt/cbtint.h"

int cbkeylen(cbt_tree *tree, int *len)
{
    cbfcncode = CBF_KEYLEN;
    cbt_node *leaf = nullptr;
    if (int got = B_key_leaf(tree, &leaf); got != 1)
        return got;
    *len = ent_len(leaf, tree->index);
    rlse_blk(tree->ctl->file, leaf);
    return 1;
}
