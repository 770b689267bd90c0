// Insertion into one node: locating the key, the duplicate rule and the fit
// test, placing and removing leaf entries with cursor upkeep for every handle on
// the file, and the repair of a parent's separators after the level below split
// or traded entries with a sibling.
#include "cbt/cbtint.h"

namespace {

// Release a held node after a failure; the failure's codes stay.
int fail_release(cbt_tree *tree, cbt_node *node)
{
    rlse_blk(tree->ctl->file, node);
    return INS_FAIL;
}

// The right link of a block, read for the parent repair.
int right_link(cbt_tree *tree, int32_t blkno, int step, int32_t *right)
{
    cbt_node *node = B_block_get(tree, blkno, step);
    if (!node)
        return -1;
    *right = nd_right(node);
    return B_node_rlse(tree, node, step);
}

// Where the run of unreferenced children of P ends: P's next child that still
// has its separator, else the first child of P's right sibling (0 when none).
int run_stop(cbt_tree *tree, const cbt_node *parent, int p, int32_t *stop)
{
    if (p < nd_key_cnt(parent)) {
        *stop = nd_child(parent, p);
        return 1;
    }
    int32_t right = nd_right(parent);
    if (right == 0) {
        *stop = 0;
        return 1;
    }
    if (B_get_low_path(tree, right, stop) != 1) {
        cbconcode = CBC_FIXPARENT;
        return -1;
    }
    return 1;
}

} // namespace

namespace {

// The insertion into the held node: the duplicate rules, then the key placed
// there or room made for it. *placing is set once the node may have changed.
int insert_held(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, cbt_node *node,
                int32_t parent, int place, bool *placing)
{
    int pos;
    if (B_key_info_loc(tree, key, node, &pos) == 0)
        return B_fail(CBE_DUPKEY, CBC_INSNODE);
    const bool leaf = nd_is_leaf(node);
    if (!leaf && pos == 0) {
        int below;
        if (B_cmp_low_path(tree, key, node, &below) != 1)
            return INS_FAIL;
        if (below == 0)
            return B_fail(CBE_DUPKEY, CBC_INSNODE);
        if (below < 0)
            pos = -1;
    }
    if (leaf && B_is_dup_error(tree, key, node, pos))
        return B_fail(CBE_DUPBYTES, CBC_INSNODE);
    int no_room = B_ins_complications(tree, key, node, pos);
    if (no_room < 0)
        return INS_FAIL;
    *placing = true;
    if (no_room)
        return B_make_key_fit(tree, key, blkno, node, pos, parent, place);
    return B_add_key(tree, key, blkno, node, pos) == 1 ? INS_DONE : INS_FAIL;
}

} // namespace

int B_ins_node(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, int32_t parent, int place)
{
    cbt_node *node = B_node_get(tree, blkno, CBC_INSNODE);
    if (!node)
        return INS_FAIL;
    bool placing = false;
    int status = insert_held(tree, key, blkno, node, parent, place, &placing);
    // The one way back: a node the insertion left alone is released with the
    // failure's codes kept; one it may have changed is written.
    if (!placing)
        return fail_release(tree, node);
    if (put_blk(tree->ctl->file, node, 0) != 1 && status != INS_FAIL)
        return B_fail(CBE_WRITE, CBC_INSNODE);
    return status;
}

int B_place_if_fits(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, cbt_node *node, int pos)
{
    int no_room = B_ins_complications(tree, key, node, pos);
    if (no_room < 0)
        return INS_FAIL;
    if (no_room)
        return 0;
    return B_add_key(tree, key, blkno, node, pos) == 1 ? INS_PLACED : INS_FAIL;
}

int B_ins_complications(cbt_tree *tree, const cbt_key_info *key, cbt_node *node, int pos)
{
    const int cnt = nd_key_cnt(node);
    const bool leaf = nd_is_leaf(node);
    if (cnt == (leaf ? 0 : -1))
        return 0;
    if (leaf || pos >= 0)
        return B_key_fit(tree, key, node, pos, 0, cnt - 1) ? 0 : 1;
    // Below the low subtree: the old low child comes back as entry 0.
    cbt_node *first_leaf;
    cbt_key_info sep;
    if (B_first_key(tree, nd_low_path(node), CBC_INSNODE, &first_leaf, &sep) != 1)
        return -1;
    sep.dups = key->dups;
    int fits = B_key_fit(tree, &sep, node, 0, 0, cnt - 1);
    if (B_node_rlse(tree, first_leaf, CBC_INSNODE) != 1)
        return -1;
    return fits ? 0 : 1;
}

int B_add_key(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, cbt_node *node, int pos)
{
    if (B_addkey_here(tree, key, node, pos) != 1)
        return -1;
    if (!nd_is_leaf(node))
        return 1;
    for (cbt_tree *t = B_valid_trees; t; t = t->next)
        if (t->ctl == tree->ctl && t->status == 1 && t->block == blkno && t->index >= pos)
            t->index++;
    if (key == B_mark_key && B_mark_tree)
        B_set_cursor(B_mark_tree, 1, blkno, pos);
    return 1;
}

void B_del_key(cbt_tree *tree, int32_t blkno, cbt_node *node, int pos)
{
    B_rmvkey_here(node, pos);
    if (!nd_is_leaf(node))
        return;
    const int cnt = nd_key_cnt(node);
    const int32_t right = nd_right(node);
    for (cbt_tree *t = B_valid_trees; t; t = t->next) {
        if (t->ctl != tree->ctl || t->status != 1 || t->block != blkno)
            continue;
        if (t->index == pos && pos == cnt) {
            if (right != 0)
                B_set_cursor(t, 1, right, 0);
            else
                B_set_cursor(t, -3, -1, -1);
        } else if (t->index > pos) {
            t->index--;
        }
    }
}

void B_move_cursors(cbt_tree *tree, int32_t from, int from_index, int32_t to, int to_index)
{
    for (cbt_tree *t = B_valid_trees; t; t = t->next)
        if (t->ctl == tree->ctl && t->status == 1 && t->block == from && t->index == from_index)
            B_set_cursor(t, 1, to, to_index);
}

int B_node_refers(const cbt_node *node, int32_t child)
{
    if (nd_is_leaf(node))
        return 0;
    const int cnt = nd_key_cnt(node);
    if (cnt < 0)
        return 0;
    if (nd_low_path(node) == child)
        return 1;
    for (int i = 0; i < cnt; i++)
        if (ent_subtree(node, i) == child)
            return 1;
    return 0;
}

int B_follow_separator(cbt_tree *tree, int32_t *blkno, cbt_node **node, int32_t child, int step)
{
    // A split makes at most two new nodes; an offload gives to the next node.
    const int reach = 3;
    if (B_node_refers(*node, child))
        return 1;
    int32_t next = nd_right(*node);
    for (int hop = 0; hop < reach && next != 0; hop++) {
        cbt_node *candidate = B_node_get(tree, next, step);
        if (!candidate)
            return -1;
        if (B_node_refers(candidate, child)) {
            if (B_node_rlse(tree, *node, step) != 1)
                return fail_release(tree, candidate);
            *blkno = next;
            *node = candidate;
            return 1;
        }
        int32_t after = nd_right(candidate);
        if (B_node_rlse(tree, candidate, step) != 1)
            return -1;
        next = after;
    }
    // The separator went to the left neighbour with the entries it took: the
    // separators that follow belong at the start of this node.
    return 1;
}

int B_add_low_key(cbt_tree *tree, int32_t blkno, int32_t child, int32_t parent, int place)
{
    cbt_node *leaf;
    cbt_key_info sep;
    if (B_first_key(tree, child, CBC_FIXPARENT, &leaf, &sep) != 1)
        return INS_FAIL;
    // The separator's bytes are read in place: the leaf stays held meanwhile.
    int status = B_ins_node(tree, &sep, blkno, parent, place);
    if (status == INS_FAIL)
        return fail_release(tree, leaf);
    if (B_node_rlse(tree, leaf, CBC_FIXPARENT) != 1)
        return INS_FAIL;
    return status;
}

int B_ins_fix_parent(cbt_tree *tree, int32_t node, int child_place, int32_t parent, int place)
{
    int32_t holder = node;
    cbt_node *held = B_node_get(tree, holder, CBC_FIXPARENT);
    if (!held)
        return INS_FAIL;
    // Start of the run: the first child after the reporting child's left
    // neighbour (or after the reporting child itself) that has no separator.
    int p = child_place - 1 < -1 ? -1 : child_place - 1;
    int32_t current;
    if (right_link(tree, nd_child(held, p), CBC_FIXPARENT, &current) != 1)
        return fail_release(tree, held);
    p++;
    if (p < nd_key_cnt(held) && current == nd_child(held, p)) {
        if (right_link(tree, current, CBC_FIXPARENT, &current) != 1)
            return fail_release(tree, held);
        p++;
    }
    int32_t stop;
    if (run_stop(tree, held, p, &stop) != 1)
        return fail_release(tree, held);

    int result = INS_DONE;
    // The run lies in the child level's chain; a chain that ends, comes back to
    // a block it passed, or runs on past every block the file had when the
    // repair began (its own splits lengthen the file) before reaching the stop is
    // not a tree's.
    const int32_t blocks = tree->ctl->last_blk;
    cbt_circle_watch watch;
    for (int32_t steps = 0; current != stop; steps++) {
        if (current == 0 || current == holder || steps > blocks || watch.seen(current)) {
            B_fail(CBE_DAMAGED, CBC_FIXPARENT);
            return fail_release(tree, held);
        }
        int status = B_add_low_key(tree, holder, current, parent, place);
        if (status == INS_FAIL)
            return fail_release(tree, held);
        if (status != INS_DONE) {
            result = status;
            if (B_follow_separator(tree, &holder, &held, current, CBC_FIXPARENT) != 1)
                return fail_release(tree, held);
        }
        if (B_get_right(tree, current, &current) != 1)
            return fail_release(tree, held);
    }
    if (B_node_rlse(tree, held, CBC_FIXPARENT) != 1)
        return INS_FAIL;
    return result;
}
