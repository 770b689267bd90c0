// Stepping the cursor to the previous key along the leaf level; a step into the
// left neighbour checks that it links back and counts as one step of the scan.
#include "cbt/cbtint.h"

int B_pos_prevkey(cbt_tree *tree)
{
    if (tree->status == -2)
        return -2;
    if (tree->status == -3)
        return B_pos_lastkey(tree);
    cbt_node *leaf = B_node_get(tree, tree->block, CBC_PREVKEY);
    if (!leaf)
        return -1;
    int32_t left = nd_left(leaf);
    rlse_blk(tree->ctl->file, leaf);
    if (tree->index > 0) {
        tree->index--;
        return 1;
    }
    if (left == 0) {
        B_set_cursor(tree, -2, -1, -1);
        return -2;
    }
    int cnt;
    if (B_check_neighbour(tree, left, tree->block, false, CBC_PREVKEY, &cnt) != 1 ||
        B_count_step(tree, CBC_PREVKEY) != 1)
        return -1;
    tree->block = left;
    tree->index = (int16_t)(cnt - 1);
    return 1;
}
