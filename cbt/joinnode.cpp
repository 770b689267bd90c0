// Joining neighbours: whether two neighbours under one parent should become one,
// the space they would use together, and moving every item of a node into its
// left neighbour before the node is released.
#include "cbt/cbtint.h"

#include <cstring>

namespace {

// Bytes that all entries of a node take with their key bytes.
int entries_space(const cbt_node *node)
{
    int cnt = nd_key_cnt(node);
    return cnt > 0 ? B_calc_key_space(node, 0, cnt - 1) : 0;
}

// Whether the key would share the stored bytes of entry i, as B_addkey_here
// decides it.
bool shares(const cbt_tree *tree, const cbt_key_info *key, const cbt_node *node, int i)
{
    return i >= 0 && i < nd_key_cnt(node) && B_shares_key(tree, key->data, key->len, node, i);
}

// The bytes that the separator of the right node's low child adds when it
// joins the left node, as the first of the right node's items to arrive.
int low_child_cost(const cbt_tree *tree, const cbt_key_info *sep, const cbt_node *left,
                   const cbt_node *right)
{
    bool with_left = shares(tree, sep, left, nd_key_cnt(left) - 1);
    bool with_right = shares(tree, sep, right, 0);
    if (with_left && with_right)
        return NODE_ENTRY - sep->len;
    if (!with_left && !with_right)
        return NODE_ENTRY + sep->len;
    return NODE_ENTRY;
}

// Append a key to the held node; a node that has no room for it means the
// measures that let the join happen were made on other nodes: a damaged tree.
int append(cbt_tree *tree, const cbt_key_info *key, cbt_node *dest)
{
    int cnt = nd_key_cnt(dest);
    if (!B_key_fit(tree, key, dest, cnt, 0, cnt - 1))
        return B_fail(CBE_DAMAGED, CBC_MOVELEFT);
    return B_addkey_here(tree, key, dest, cnt);
}

// Append to dest the separator of the node's low child: the first key below it.
int append_low_child(cbt_tree *tree, const cbt_node *node, cbt_node *dest)
{
    cbt_node *leaf;
    cbt_key_info sep;
    if (B_first_key(tree, nd_low_path(node), CBC_MOVELEFT, &leaf, &sep) != 1)
        return -1;
    int result = append(tree, &sep, dest);
    if (B_node_rlse(tree, leaf, CBC_MOVELEFT) != 1)
        return -1;
    return result;
}

// Every cursor of the file in leaf from moves to leaf to, shifted by offset.
void move_leaf_cursors(cbt_tree *tree, int32_t from, int32_t to, int offset)
{
    for (cbt_tree *t = B_valid_trees; t; t = t->next) {
        if (t->ctl == tree->ctl && t->status == 1 && t->block == from) {
            t->block = to;
            t->index = (int16_t)(t->index + offset);
        }
    }
}

// Items of a node, the low child of an interior node counting as one.
int item_count(const cbt_node *node)
{
    return nd_is_leaf(node) ? nd_key_cnt(node) : nd_key_cnt(node) + 1;
}

} // namespace

int B_try_join(cbt_tree *tree, int32_t left, int32_t right)
{
    int32_t low_path;
    int cnt;
    if (B_get_low_path(tree, left, &low_path) != 1 || B_get_key_cnt(tree, left, &cnt) != 1)
        return DEL_FAIL;
    // Two nodes of one child each always make one node of two children.
    if (low_path != LEAF_MARK && cnt == 0) {
        int right_cnt;
        if (B_get_key_cnt(tree, right, &right_cnt) != 1)
            return DEL_FAIL;
        if (right_cnt == 0)
            return B_join_node(tree, right) == 1 ? DEL_RELEASED : DEL_FAIL;
    }
    if (left == right)
        return B_fail(CBE_DAMAGED, CBC_COMBSPACE);
    int space = B_combined_space(tree, left, right);
    if (space == -1)
        return DEL_FAIL;
    if (space >= B_fill_threshold(tree))
        return DEL_DONE;
    return B_join_node(tree, right) == 1 ? DEL_RELEASED : DEL_FAIL;
}

int B_combined_space(cbt_tree *tree, int32_t left, int32_t right)
{
    cbt_node *l = B_node_get(tree, left, CBC_COMBSPACE);
    if (!l)
        return -1;
    cbt_node *r = B_node_get(tree, right, CBC_COMBSPACE);
    if (!r) {
        rlse_blk(tree->ctl->file, l);
        return -1;
    }
    int space = -1;
    if (nd_is_leaf(l) != nd_is_leaf(r)) {
        B_fail(CBE_DAMAGED, CBC_COMBSPACE);
    } else if (nd_is_leaf(l)) {
        space = NODE_HEADER + entries_space(l) + entries_space(r);
        const int lcnt = nd_key_cnt(l), rcnt = nd_key_cnt(r);
        if (lcnt > 0 && rcnt > 0) { // R's first key may share L's last copy
            cbt_key_info first = B_entry_key(r, 0, 1);
            if (shares(tree, &first, l, lcnt - 1))
                space -= first.len;
        }
    } else {
        cbt_node *leaf;
        cbt_key_info sep;
        if (B_first_key(tree, nd_low_path(r), CBC_COMBSPACE, &leaf, &sep) == 1) {
            space = NODE_HEADER + entries_space(l) + entries_space(r) +
                    low_child_cost(tree, &sep, l, r);
            if (B_node_rlse(tree, leaf, CBC_COMBSPACE) != 1)
                space = -1;
        }
    }
    int released_r = B_node_rlse(tree, r, CBC_COMBSPACE);
    int released_l = B_node_rlse(tree, l, CBC_COMBSPACE);
    return released_r == 1 && released_l == 1 ? space : -1;
}

int B_join_node(cbt_tree *tree, int32_t blkno)
{
    cbt_node *node = B_node_get(tree, blkno, CBC_JOIN);
    if (!node)
        return -1;
    if (B_move_left(tree, blkno, item_count(node)) != 1 || B_release_node(tree, blkno, node) != 1) {
        put_blk(tree->ctl->file, node, 0);
        return -1;
    }
    return B_node_put(tree, node, CBC_JOIN);
}

int B_move_left(cbt_tree *tree, int32_t blkno, int count)
{
    if (count == 0)
        return 1;
    cbt_node *node = B_node_get(tree, blkno, CBC_MOVELEFT);
    if (!node)
        return -1;
    const int32_t left = nd_left(node);
    cbt_node *dest = left != 0 && left != blkno ? B_node_get(tree, left, CBC_MOVELEFT) : nullptr;
    if (!dest) {
        if (left == 0 || left == blkno)
            B_fail(CBE_DAMAGED, CBC_MOVELEFT);
        rlse_blk(tree->ctl->file, node);
        return -1;
    }
    const bool leaf = nd_is_leaf(node);
    const int dest_cnt = nd_key_cnt(dest);
    int result = 1;
    if (leaf != nd_is_leaf(dest) || (!leaf && dest_cnt < 0) || count != item_count(node))
        result = B_fail(CBE_DAMAGED, CBC_MOVELEFT);
    if (result == 1 && !leaf)
        result = append_low_child(tree, node, dest);
    for (int i = 0; result == 1 && i < nd_key_cnt(node); i++) {
        cbt_key_info key = B_entry_key(node, i, 1);
        result = append(tree, &key, dest);
    }
    if (result == 1) {
        // The node is left without entries or key bytes.
        const int blksize = tree->ctl->blksize;
        std::memset(node + NODE_HEADER, 0, (size_t)(blksize - NODE_HEADER));
        nd_set_key_cnt(node, 0);
        nd_set_data_start(node, blksize);
        if (leaf)
            move_leaf_cursors(tree, blkno, left, dest_cnt);
    }
    int put_dest = put_blk(tree->ctl->file, dest, 0);
    int put_node = put_blk(tree->ctl->file, node, 0);
    if (result == 1 && (put_dest != 1 || put_node != 1))
        return B_fail(CBE_WRITE, CBC_MOVELEFT);
    return result;
}
