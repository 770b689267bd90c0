// Putting the cursor on the last key of the tree.
#include "cbt/cbtint.h"

int B_pos_lastkey(cbt_tree *tree)
{
    cbt_ctl *ctl = tree->ctl;
    if (ctl->root == 0) {
        // An empty tree leaves the cursor before the first key, where B_pos_prevkey keeps
        // returning -2.
        B_set_cursor(tree, -2, -1, -1);
        return -2;
    }
    cbt_node *leaf = B_node_get(tree, ctl->last_leaf, CBC_LASTKEY);
    if (!leaf)
        return -1;
    int cnt = nd_key_cnt(leaf);
    // With cnt 0 the index set below would be -1; a right neighbour would mean this leaf isn't the
    // last.
    bool usable = nd_is_leaf(leaf) && cnt > 0 && nd_right(leaf) == 0;
    rlse_blk(ctl->file, leaf);
    if (!usable)
        return B_fail(CBE_DAMAGED, CBC_LASTKEY);
    B_set_cursor(tree, 1, ctl->last_leaf, cnt - 1);
    return 1;
}
