// Stepping the cursor to the next key along the leaf level. A step into the
// right neighbour checks that the neighbour links back, so that a damaged leaf
// chain ends a walk with an error instead of running in a circle.
#include "cbt/cbtint.h"

int B_check_neighbour(cbt_tree *tree, int32_t blkno, int32_t from, bool rightward, int step,
                      int *cnt)
{
    cbt_node *leaf = B_node_get(tree, blkno, step);
    if (!leaf)
        return -1;
    *cnt = nd_key_cnt(leaf);
    bool linked = nd_is_leaf(leaf) && *cnt > 0 && (rightward ? nd_left(leaf) : nd_right(leaf)) == from;
    rlse_blk(tree->ctl->file, leaf);
    return linked ? 1 : B_fail(CBE_DAMAGED, step);
}

int B_pos_nextkey(cbt_tree *tree)
{
    if (tree->status == -3)
        return -3;
    if (tree->status == -2)
        return B_pos_firstkey(tree);
    cbt_node *leaf = B_node_get(tree, tree->block, CBC_NEXTKEY);
    if (!leaf)
        return -1;
    int32_t block = tree->block;
    int index = tree->index + 1;
    if (index >= nd_key_cnt(leaf)) {
        block = nd_right(leaf);
        index = 0;
    }
    rlse_blk(tree->ctl->file, leaf);
    if (block == 0) {
        B_set_cursor(tree, -3, -1, -1);
        return -3;
    }
    int cnt;
    if (block != tree->block &&
        B_check_neighbour(tree, block, tree->block, true, CBC_NEXTKEY, &cnt) != 1)
        return -1;
    B_set_cursor(tree, 1, block, index);
    return 1;
}
