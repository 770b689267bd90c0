// cbinsert: add one key to a tree. The first key of an empty tree makes a leaf
// that is the root; otherwise the insertion descends from the root, carrying
// each node's parent and place, and repairs separators on the way back up.
#include "cbt/cbtint.h"

namespace {

bool needs_repair(int status)
{
    return status == INS_SPLIT || status == INS_MOVED || status == INS_PLACED;
}

} // namespace

int cbinsert(cbt_tree *tree, const void *key, int len, int32_t item, int dups)
{
    cbfcncode = CBF_INSERT;
    if (B_start_key_change(tree, key, len) != 1)
        return -1;
    const cbt_key_info info = B_make_key_info(key, len, item, dups);
    if (tree->ctl->root == 0)
        return B_ins_new_tree(tree, &info);
    return B_ins_tree(tree, &info);
}

int B_ins_new_tree(cbt_tree *tree, const cbt_key_info *key)
{
    cbt_ctl *ctl = tree->ctl;
    int32_t blkno;
    cbt_node *leaf = B_get_empty_block(tree, &blkno);
    if (!leaf) {
        cbconcode = CBC_NEWTREE;
        return -1;
    }
    B_init_leaf(leaf, 0, 0, ctl->blksize);
    if (put_blk(ctl->file, leaf, 0) != 1)
        return B_fail(CBE_WRITE, CBC_NEWTREE);
    ctl->root = ctl->first_leaf = ctl->last_leaf = blkno;
    ctl->height = 1;
    return B_ins_node(tree, key, blkno, 0, 0) == INS_DONE ? 1 : -1;
}

int B_ins_tree(cbt_tree *tree, const cbt_key_info *key)
{
    cbt_ctl *ctl = tree->ctl;
    bool leaf;
    if (B_root_kind(tree, CBC_INSNODE, &leaf) != 1)
        return -1;
    int status = leaf ? B_ins_node(tree, key, ctl->root, 0, 0)
                      : B_ins_subtree(tree, key, ctl->root, 0, 0, ctl->height);
    if (status == INS_FAIL)
        return -1;
    if (needs_repair(status) && B_make_root(tree) != 1)
        return -1;
    return 1;
}

int B_ins_subtree(cbt_tree *tree, const cbt_key_info *key, int32_t node, int32_t parent,
                  int place, int levels)
{
    int32_t child;
    int child_place;
    bool leaf;
    if (B_loc_child(tree, key, node, levels, CBC_INSNODE, &child, &child_place, &leaf) != 1)
        return INS_FAIL;
    int status = leaf ? B_ins_node(tree, key, child, node, child_place)
                      : B_ins_subtree(tree, key, child, node, child_place, levels - 1);
    if (needs_repair(status))
        return B_ins_fix_parent(tree, node, child_place, parent, place);
    return status;
}
