// Offloading into the left sibling: entries leave a full node from its start and
// are appended to the left sibling under the same parent, one at a time, until
// the new key fits. The parent's separator of the node, whose first key has
// changed, is then removed for the parent repair to build afresh.
#include "cbt/cbtint.h"

namespace {

// Leaf: entry 0 moves to the sibling's end; a cursor on it follows it there.
int offload_leaf(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, cbt_node *node, int pos,
                 int32_t sib_blk, cbt_node *sib)
{
    int result = INS_DONE;
    while (pos > 0) {
        cbt_key_info moved = B_entry_key(node, 0, 1);
        const int end = nd_key_cnt(sib);
        int no_room = B_ins_complications(tree, &moved, sib, end);
        if (no_room < 0)
            return INS_FAIL;
        if (no_room)
            break;
        if (B_add_key(tree, &moved, sib_blk, sib, end) != 1)
            return INS_FAIL;
        B_move_cursors(tree, blkno, 0, sib_blk, end);
        B_del_key(tree, blkno, node, 0);
        result = INS_MOVED;
        pos--;
        if (int placed = B_place_if_fits(tree, key, blkno, node, pos))
            return placed;
    }
    if (pos == 0) {
        const int end = nd_key_cnt(sib);
        if (int placed = B_place_if_fits(tree, key, sib_blk, sib, end))
            return placed;
    }
    return result;
}

// Interior node: the low child moves to the sibling's end with the first key
// below it as separator, and entry 0's child becomes the node's low child.
int offload_interior(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, cbt_node *node,
                     int pos, int32_t sib_blk, cbt_node *sib)
{
    int result = INS_DONE;
    while (pos >= 0) {
        cbt_node *leaf;
        cbt_key_info sep;
        if (B_first_key(tree, nd_low_path(node), CBC_OFFLEFT, &leaf, &sep) != 1)
            return INS_FAIL;
        const int end = nd_key_cnt(sib);
        int no_room = B_ins_complications(tree, &sep, sib, end);
        if (no_room != 0) {
            if (B_node_rlse(tree, leaf, CBC_OFFLEFT) != 1 || no_room < 0)
                return INS_FAIL;
            break;
        }
        if (B_add_key(tree, &sep, sib_blk, sib, end) != 1) {
            rlse_blk(tree->ctl->file, leaf);
            return INS_FAIL;
        }
        B_rmvkey_here(node, -1);
        if (B_node_rlse(tree, leaf, CBC_OFFLEFT) != 1)
            return INS_FAIL;
        result = INS_MOVED;
        pos--;
        if (int placed = B_place_if_fits(tree, key, blkno, node, pos))
            return placed;
    }
    if (pos == -1) {
        const int end = nd_key_cnt(sib);
        if (int placed = B_place_if_fits(tree, key, sib_blk, sib, end))
            return placed;
    }
    return result;
}

// The parent must name the node at place and its left neighbour at place - 1
// (its low child for place 0); see the right offload. 1 usable, 0 not, -1 failure.
int sibling_usable(cbt_tree *tree, int32_t blkno, const cbt_node *node, int32_t parent,
                   int place)
{
    cbt_node *pnode = B_node_get(tree, parent, CBC_OFFLEFT);
    if (!pnode)
        return -1;
    int32_t left = nd_left(node);
    bool usable = !nd_is_leaf(pnode) && place >= 0 && place < nd_key_cnt(pnode) &&
                  nd_child(pnode, place) == blkno && left != 0 &&
                  nd_child(pnode, place - 1) == left;
    if (B_node_rlse(tree, pnode, CBC_OFFLEFT) != 1)
        return -1;
    return usable ? 1 : 0;
}

} // namespace

int B_left_offload(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, cbt_node *node,
                   int pos, int32_t parent, int place)
{
    if (parent == 0 || place < 0)
        return INS_DONE;
    int usable = sibling_usable(tree, blkno, node, parent, place);
    if (usable <= 0)
        return usable < 0 ? INS_FAIL : INS_DONE;
    const int32_t sib_blk = nd_left(node);
    cbt_node *sib = B_node_get(tree, sib_blk, CBC_OFFLEFT);
    if (!sib)
        return INS_FAIL;
    if (nd_is_leaf(sib) != nd_is_leaf(node)) {
        rlse_blk(tree->ctl->file, sib);
        return B_fail(CBE_DAMAGED, CBC_OFFLEFT);
    }
    int result = nd_is_leaf(node) ? offload_leaf(tree, key, blkno, node, pos, sib_blk, sib)
                                  : offload_interior(tree, key, blkno, node, pos, sib_blk, sib);
    if (result == INS_MOVED || result == INS_PLACED) {
        cbt_node *pnode = B_node_get(tree, parent, CBC_OFFLEFT);
        if (!pnode) {
            result = INS_FAIL;
        } else {
            B_rmvkey_here(pnode, place);
            if (B_node_put(tree, pnode, CBC_OFFLEFT) != 1)
                result = INS_FAIL;
        }
    }
    if (put_blk(tree->ctl->file, sib, 0) != 1 && result != INS_FAIL)
        return B_fail(CBE_WRITE, CBC_OFFLEFT);
    return result;
}
