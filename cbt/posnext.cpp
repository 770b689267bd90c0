// Stepping the cursor to the next key along the leaf level. A step into the
// right neighbour checks that the neighbour links back, and a scan counts its
// steps between leaves, so that a damaged leaf chain ends a scan with an error
// instead of running in a circle.
#include "cbt/cbtint.h"

int B_count_step(cbt_tree *tree, int step)
{
    // A sound leaf level has fewer leaves than the file has blocks.
    if (tree->steps >= tree->ctl->last_blk)
        return B_fail(CBE_DAMAGED, step);
    tree->steps++;
    return 1;
}

void B_restart_scans(cbt_ctl *ctl)
{
    ctl->changes++;
    for (cbt_tree *tree = B_valid_trees; tree; tree = tree->next)
        if (tree->ctl == ctl)
            tree->steps = 0;
}

int B_check_neighbour(cbt_tree *tree, int32_t blkno, int32_t from, bool rightward, int step,
                      int *cnt, int32_t *first_item)
{
    cbt_node *leaf = B_node_get(tree, blkno, step);
    if (!leaf)
        return -1;
    *cnt = nd_key_cnt(leaf);
    bool linked =
        nd_is_leaf(leaf) && *cnt > 0 && (rightward ? nd_left(leaf) : nd_right(leaf)) == from;
    if (linked && first_item)
        *first_item = ent_item(leaf, 0);
    rlse_blk(tree->ctl->file, leaf);
    return linked ? 1 : B_fail(CBE_DAMAGED, step);
}

int B_pos_nextkey(cbt_tree *tree, int32_t *item, bool *item_read)
{
    if (item_read != nullptr)
        *item_read = false;
    if (tree->status == -3)
        return -3;
    if (tree->status == -2)
        return B_pos_firstkey(tree);
    cbt_node *leaf = B_node_get(tree, tree->block, CBC_NEXTKEY);
    if (!leaf)
        return -1;
    int index = tree->index + 1;
    bool in_leaf = index < nd_key_cnt(leaf);
    int32_t right = nd_right(leaf);
    rlse_blk(tree->ctl->file, leaf);
    if (in_leaf) {
        tree->index = (int16_t)index;
        return 1;
    }
    if (right == 0) {
        B_set_cursor(tree, -3, -1, -1);
        return -3;
    }
    int cnt;
    int32_t first_item = 0;
    if (B_check_neighbour(tree, right, tree->block, true, CBC_NEXTKEY, &cnt,
                          item_read != nullptr ? &first_item : nullptr) != 1 ||
        B_count_step(tree, CBC_NEXTKEY) != 1)
        return -1;
    tree->block = right;
    tree->index = 0;
    if (item_read != nullptr) {
        *item = first_item;
        *item_read = true;
    }
    return 1;
}
