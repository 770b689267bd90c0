// Deletion at one level: removing a key from its leaf, dropping the entries of
// released children from their parent, trying to join a node with its
// neighbours, taking a node out of the tree onto the free chain, and removing
// roots that are left with a single child (or none).
#include "cbt/cbtint.h"

namespace {

// released = whether block blkno has been taken out of the tree (low path 0).
int read_released(cbt_tree *tree, int32_t blkno, bool *released)
{
    int32_t low_path;
    if (B_get_low_path(tree, blkno, &low_path) != 1)
        return -1;
    *released = low_path == FREE_MARK;
    return 1;
}

// Hold interior node blkno for work on its children.
cbt_node *get_interior(cbt_tree *tree, int32_t blkno, int step)
{
    cbt_node *node = B_node_get(tree, blkno, step);
    if (node && (nd_is_leaf(node) || nd_key_cnt(node) < 0)) {
        rlse_blk(tree->ctl->file, node);
        B_fail(CBE_DAMAGED, step);
        return nullptr;
    }
    return node;
}

// Where the run of released children of P begins: the reporting child's place
// or one of the two after it.
int released_run_start(cbt_tree *tree, const cbt_node *parent, int child_place, int *start)
{
    int p = child_place - 1 < -1 ? -1 : child_place - 1;
    for (int step = 0; step < 2 && p < nd_key_cnt(parent); step++) {
        bool released;
        if (read_released(tree, nd_child(parent, p), &released) != 1)
            return -1;
        if (released)
            break;
        p++;
    }
    *start = p;
    return 1;
}

// The first live child after a run of released children starting at p: the
// right neighbour of the live child before the run, or for a run that starts
// with the low child, the child of entry 0 (or the first child of P's right
// sibling when P has no entries).
int released_run_stop(cbt_tree *tree, const cbt_node *parent, int p, int32_t *stop)
{
    if (p >= 0)
        return B_get_right(tree, nd_child(parent, p - 1), stop);
    if (nd_key_cnt(parent) > 0) {
        *stop = nd_child(parent, 0);
        return 1;
    }
    if (nd_right(parent) == 0) {
        *stop = 0;
        return 1;
    }
    return B_get_low_path(tree, nd_right(parent), stop);
}

// Join child(place) of the held parent into its left neighbour, then the
// child's former right neighbour into the same one. A low child has no left
// neighbour here: only its right neighbour can join into it. 3 when a child was
// joined, 1 when none, -1 on failure.
int join_children(cbt_tree *tree, const cbt_node *parent, int place)
{
    int first = DEL_DONE, second = DEL_DONE;
    const int32_t left = nd_child(parent, place >= 0 ? place - 1 : -1);
    bool released;
    if (place >= 0) {
        const int32_t child = nd_child(parent, place);
        if (read_released(tree, child, &released) != 1)
            return DEL_FAIL;
        if (!released) {
            first = B_try_join(tree, left, child);
            if (first != DEL_RELEASED)
                return first;
        }
    }
    if (place < nd_key_cnt(parent) - 1) {
        if (read_released(tree, left, &released) != 1)
            return DEL_FAIL;
        if (!released)
            second = B_try_join(tree, left, nd_child(parent, place + 1));
        if (second == DEL_FAIL)
            return DEL_FAIL;
    }
    return first == DEL_RELEASED || second == DEL_RELEASED ? DEL_RELEASED : DEL_DONE;
}

// Empty the tree: no root, no leaves, no levels.
void make_empty(cbt_ctl *ctl)
{
    ctl->root = 0;
    ctl->first_leaf = 0;
    ctl->last_leaf = 0;
    ctl->height = 0;
}

} // namespace

int B_fill_threshold(const cbt_tree *tree) { return 3 * (tree->ctl->blksize - NODE_HEADER) / 4; }

int B_del_node(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, int32_t parent, int place)
{
    cbt_node *leaf = B_node_get(tree, blkno, CBC_DELNODE);
    if (!leaf)
        return DEL_FAIL;
    int pos;
    const int err = !nd_is_leaf(leaf)                            ? CBE_DAMAGED
                    : B_key_info_loc(tree, key, leaf, &pos) != 0 ? CBE_NOTFOUND
                                                                 : CBE_OK;
    if (err != CBE_OK) {
        rlse_blk(tree->ctl->file, leaf);
        return B_fail(err, CBC_DELNODE);
    }
    int status = DEL_DONE;
    bool released = nd_key_cnt(leaf) == 1;
    B_del_key(tree, blkno, leaf, pos);
    if (released) {
        if (B_release_node(tree, blkno, leaf) != 1) {
            put_blk(tree->ctl->file, leaf, 0);
            return DEL_FAIL;
        }
        status = DEL_RELEASED;
    } else if (B_calc_used_space(tree, leaf) < B_fill_threshold(tree)) {
        int joined = B_compress_tree(tree, parent, place);
        if (joined != 1)
            status = joined;
    }
    if (put_blk(tree->ctl->file, leaf, 0) != 1 && status != DEL_FAIL)
        return B_fail(CBE_WRITE, CBC_DELNODE);
    return status;
}

int B_del_fix_parent(cbt_tree *tree, int32_t blkno, int child_place, int32_t parent, int place)
{
    cbt_node *node = get_interior(tree, blkno, CBC_COMPRESS);
    if (!node)
        return DEL_FAIL;
    int p;
    int32_t stop;
    if (released_run_start(tree, node, child_place, &p) != 1 ||
        released_run_stop(tree, node, p, &stop) != 1) {
        rlse_blk(tree->ctl->file, node);
        return DEL_FAIL;
    }
    while (nd_key_cnt(node) > p && nd_child(node, p) != stop)
        B_rmvkey_here(node, p);

    // A node left without children goes too; a root left with one child or none
    // gives way (B_rmv_root).
    int status = DEL_DONE;
    int cnt = nd_key_cnt(node);
    if (parent != 0 && cnt == -1) {
        if (B_release_node(tree, blkno, node) != 1) {
            put_blk(tree->ctl->file, node, 0);
            return DEL_FAIL;
        }
        status = DEL_RELEASED;
    } else if (parent == 0 && cnt <= 0) {
        status = DEL_RELEASED;
    }
    if (B_node_put(tree, node, CBC_COMPRESS) != 1)
        return DEL_FAIL;
    if (parent != 0 && status == DEL_DONE)
        return B_compress_tree(tree, parent, place);
    return status;
}

int B_compress_tree(cbt_tree *tree, int32_t parent, int place)
{
    if (parent == 0)
        return DEL_DONE;
    cbt_node *node = get_interior(tree, parent, CBC_COMPRESS);
    if (!node)
        return DEL_FAIL;
    int status = place >= -1 && place < nd_key_cnt(node) ? join_children(tree, node, place)
                                                         : B_fail(CBE_DAMAGED, CBC_COMPRESS);
    if (status == DEL_FAIL) {
        rlse_blk(tree->ctl->file, node);
        return DEL_FAIL;
    }
    return B_node_rlse(tree, node, CBC_COMPRESS) == 1 ? status : DEL_FAIL;
}

int B_release_node(cbt_tree *tree, int32_t blkno, cbt_node *node)
{
    cbt_ctl *ctl = tree->ctl;
    const int32_t left = nd_left(node), right = nd_right(node);
    if (nd_is_leaf(node)) {
        if (left == 0)
            ctl->first_leaf = right;
        if (right == 0)
            ctl->last_leaf = left;
    }
    if (left != 0 && B_fix_right(tree, left, right) != 1)
        return -1;
    if (right != 0 && B_fix_left(tree, right, left) != 1)
        return -1;
    nd_set_left(node, ctl->free_head);
    nd_set_low_path(node, FREE_MARK);
    ctl->free_head = blkno;
    return 1;
}

int B_rmv_root(cbt_tree *tree)
{
    cbt_ctl *ctl = tree->ctl;
    // Each round removes one level; a sound tree has no more than its height.
    for (int levels = ctl->height; levels > 0; levels--) {
        const int32_t old_root = ctl->root;
        cbt_node *node = B_block_get(tree, old_root, CBC_RMVROOT);
        if (!node)
            return -1;
        const int32_t low_path = nd_low_path(node);
        const int cnt = nd_key_cnt(node);
        if (low_path == FREE_MARK) { // the root leaf lost its last key
            make_empty(ctl);
            return B_node_put(tree, node, CBC_RMVROOT);
        }
        if (low_path == LEAF_MARK || cnt > 0) // a leaf, or two children at least
            return B_node_rlse(tree, node, CBC_RMVROOT);
        if (cnt < -1) {
            rlse_blk(ctl->file, node);
            return B_fail(CBE_DAMAGED, CBC_RMVROOT);
        }
        if (cnt == 0) { // one child: it becomes the root
            ctl->root = low_path;
            ctl->height--;
        } else { // no child: nothing is left
            make_empty(ctl);
        }
        int result = B_release_node(tree, old_root, node);
        if (B_node_put(tree, node, CBC_RMVROOT) != 1 || result != 1)
            return -1;
        if (ctl->root == 0)
            return 1;
    }
    return B_fail(CBE_DAMAGED, CBC_RMVROOT);
}
