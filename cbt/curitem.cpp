// The cursor's leaf, the item under the cursor, and the leaf of the key that
// cbkey and cbkeylen read.
#include "cbt/cbtint.h"

// On success the leaf is still held and the caller must release it; on null nothing is left held.
cbt_node *B_cursor_leaf(cbt_tree *tree, int step)
{
    cbt_node *leaf = B_node_get(tree, tree->block, step);
    if (!leaf)
        return nullptr;
    if (!nd_is_leaf(leaf)) {
        rlse_blk(tree->ctl->file, leaf);
        B_fail(CBE_DAMAGED, step);
        return nullptr;
    }
    // With 3 keys, index 0 to 2 passes and 3 fails.
    if (tree->index < 0 || tree->index >= nd_key_cnt(leaf)) {
        rlse_blk(tree->ctl->file, leaf);
        B_fail(CBE_INDEX, step);
        return nullptr;
    }
    return leaf;
}

// A status other than 1 is returned as is, with *leaf left unset.
int B_key_leaf(cbt_tree *tree, cbt_node **leaf)
{
    if (B_check_tree(tree) != 1)
        return -1;
    if (tree->status != 1)
        return tree->status;
    *leaf = B_cursor_leaf(tree, CBC_KEY);
    return *leaf ? 1 : -1;
}

int B_get_curitem(cbt_tree *tree, int32_t *item)
{
    if (tree->status != 1)
        return tree->status;
    cbt_node *leaf = B_cursor_leaf(tree, CBC_CURITEM);
    if (!leaf)
        return -1;
    *item = ent_item(leaf, tree->index);
    // The item is read while the leaf is held, so *item is set even if this release fails.
    return B_node_rlse(tree, leaf, CBC_CURITEM);
}
