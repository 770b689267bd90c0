// cbkeylen: the length of the key under the cursor.
#include "cbt/cbtint.h"

int cbkeylen(cbt_tree *tree, int *len)
{
    cbfcncode = CBF_KEYLEN;
    if (B_check_tree(tree) != 1)
        return -1;
    if (tree->status != 1)
        return tree->status;
    cbt_node *leaf = B_cursor_leaf(tree, CBC_KEY);
    if (!leaf)
        return -1;
    *len = ent_len(leaf, tree->index);
    rlse_blk(tree->ctl->file, leaf);
    return 1;
}
