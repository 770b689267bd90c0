// cbdelete: remove one key (bytes and item) from a tree. The deletion descends
// from the root carrying each node's parent and place; a level whose nodes were
// released reports it, and the level above drops their entries, releases itself
// when it has no child left and tries to join its neighbours. At the top, a root
// left with one child gives way to it.
#include "cbt/cbtint.h"

int cbdelete(cbt_tree *tree, const void *key, int len, int32_t item)
{
    cbfcncode = CBF_DELETE;
    if (B_check_tree(tree) != 1)
        return -1;
    B_restart_scans(tree->ctl);
    if (tree->ctl->root == 0)
        return B_fail(CBE_EMPTY, CBC_DELEMPTY);
    // A key the tree could never hold is not in it.
    if (!B_is_key_valid(len) || (!key && len != 0))
        return B_fail(CBE_NOTFOUND, CBC_DELNODE);
    cbt_key_info info;
    info.data = static_cast<const uint8_t *>(key);
    info.len = len;
    info.item = item;
    info.dups = 0;
    info.subtree = 0;
    return B_del_tree(tree, &info);
}

int B_del_tree(cbt_tree *tree, const cbt_key_info *key)
{
    cbt_ctl *ctl = tree->ctl;
    bool leaf;
    if (B_root_kind(tree, CBC_DELROOT, &leaf) != 1)
        return -1;
    int status = leaf ? B_del_node(tree, key, ctl->root, 0, 0)
                      : B_del_subtree(tree, key, ctl->root, 0, 0, ctl->height);
    if (status == DEL_RELEASED)
        return B_rmv_root(tree);
    return status == DEL_FAIL ? -1 : 1;
}

int B_del_subtree(cbt_tree *tree, const cbt_key_info *key, int32_t node, int32_t parent, int place,
                  int levels)
{
    int32_t child;
    int child_place;
    bool leaf;
    if (B_loc_child(tree, key, node, levels, CBC_DELNODE, &child, &child_place, &leaf) != 1)
        return DEL_FAIL;
    int status = leaf ? B_del_node(tree, key, child, node, child_place)
                      : B_del_subtree(tree, key, child, node, child_place, levels - 1);
    if (status == DEL_RELEASED)
        return B_del_fix_parent(tree, node, child_place, parent, place);
    return status;
}
