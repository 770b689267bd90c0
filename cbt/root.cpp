// Growing the tree by one level: a new root over the old one, which has split,
// taking a separator for every node of the old top level. A root that splits
// while it takes them gets another root above it.
#include "cbt/cbtint.h"

namespace {

int fail_release(cbt_tree *tree, cbt_node *node)
{
    rlse_blk(tree->ctl->file, node);
    cbconcode = CBC_MKROOT;
    return -1;
}

// Put one new root above the current top level, whose first node is the root.
int grow_one_level(cbt_tree *tree)
{
    cbt_ctl *ctl = tree->ctl;
    const int32_t old_root = ctl->root;
    int32_t root;
    cbt_node *node = B_get_empty_block(tree, &root);
    if (!node) {
        cbconcode = CBC_MKROOT;
        return -1;
    }
    B_init_node(node, old_root, 0, 0, ctl->blksize);
    nd_set_key_cnt(node, 0);
    if (B_node_put(tree, node, CBC_MKROOT) != 1)
        return -1;
    ctl->root = root;
    ctl->height++;

    int32_t current;
    if (B_get_right(tree, old_root, &current) != 1) {
        cbconcode = CBC_MKROOT;
        return -1;
    }
    int32_t holder = root;
    cbt_node *held = B_node_get(tree, holder, CBC_MKROOT);
    if (!held)
        return -1;
    for (int32_t steps = 0; current != 0; steps++) {
        if (steps > ctl->last_blk) {
            rlse_blk(ctl->file, held);
            return B_fail(CBE_DAMAGED, CBC_MKROOT);
        }
        int status = B_add_low_key(tree, holder, current, 0, 0);
        if (status == INS_FAIL)
            return fail_release(tree, held);
        if (status != INS_DONE &&
            B_follow_separator(tree, &holder, &held, current, CBC_MKROOT) != 1)
            return fail_release(tree, held);
        if (B_get_right(tree, current, &current) != 1)
            return fail_release(tree, held);
    }
    return B_node_rlse(tree, held, CBC_MKROOT);
}

} // namespace

int B_make_root(cbt_tree *tree)
{
    for (;;) {
        if (grow_one_level(tree) != 1)
            return -1;
        int32_t right;
        if (B_get_right(tree, tree->ctl->root, &right) != 1) {
            cbconcode = CBC_MKROOT;
            return -1;
        }
        if (right == 0)
            return 1;
    }
}
