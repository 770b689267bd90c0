// Offloading into the right sibling: entries leave a full node from its end and
// enter the right sibling under the same parent at its start, one at a time,
// until the new key fits. The parent's separator of the sibling, whose first key
// has changed, is then removed for the parent repair to build afresh.
#include "cbt/cbtint.h"

namespace {

// Leaf: each moved entry becomes the sibling's entry 0; a cursor on it follows.
int offload_leaf(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, cbt_node *node, int pos,
                 int32_t sib_blk, cbt_node *sib)
{
    int result = INS_DONE;
    for (int i = nd_key_cnt(node) - 1; i >= pos; i--) {
        cbt_key_info moved = B_entry_key(node, i, 1);
        int no_room = B_ins_complications(tree, &moved, sib, 0);
        if (no_room < 0)
            return INS_FAIL;
        if (no_room)
            break;
        if (B_add_key(tree, &moved, sib_blk, sib, 0) != 1)
            return INS_FAIL;
        B_del_key(tree, blkno, node, i);
        result = INS_MOVED;
        if (int placed = B_place_if_fits(tree, key, blkno, node, pos))
            return placed;
    }
    if (pos == nd_key_cnt(node)) {
        if (int placed = B_place_if_fits(tree, key, sib_blk, sib, 0))
            return placed;
    }
    return result;
}

// Interior node: each moved entry's child becomes the sibling's low child, and
// the sibling's old low child comes back as its entry 0.
int offload_interior(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, cbt_node *node,
                     int pos, int32_t sib_blk, cbt_node *sib)
{
    int result = INS_DONE;
    for (int i = nd_key_cnt(node) - 1; i >= pos && i >= 0; i--) {
        cbt_key_info moved = B_entry_key(node, i, 1);
        int no_room = B_ins_complications(tree, &moved, sib, -1);
        if (no_room < 0)
            return INS_FAIL;
        if (no_room)
            break;
        if (B_add_key(tree, &moved, sib_blk, sib, -1) != 1)
            return INS_FAIL;
        B_rmvkey_here(node, i);
        result = INS_MOVED;
        if (int placed = B_place_if_fits(tree, key, blkno, node, pos))
            return placed;
    }
    if (pos == nd_key_cnt(node)) {
        if (int placed = B_place_if_fits(tree, key, sib_blk, sib, -1))
            return placed;
    }
    return result;
}

// The parent must name the node at place and its right neighbour at place + 1:
// a place handed down before the parent itself was restructured may describe
// another node, and removing the separator at place + 1 would then cut off a
// child that is not the sibling. 1 usable, 0 not, -1 failure.
int sibling_usable(cbt_tree *tree, int32_t blkno, const cbt_node *node, int32_t parent,
                   int place)
{
    cbt_node *pnode = B_node_get(tree, parent, CBC_OFFRIGHT);
    if (!pnode)
        return -1;
    int32_t right = nd_right(node);
    bool usable = !nd_is_leaf(pnode) && place >= -1 && place < nd_key_cnt(pnode) - 1 &&
                  nd_child(pnode, place) == blkno && right != 0 &&
                  nd_child(pnode, place + 1) == right;
    if (B_node_rlse(tree, pnode, CBC_OFFRIGHT) != 1)
        return -1;
    return usable ? 1 : 0;
}

} // namespace

int B_right_offload(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, cbt_node *node,
                    int pos, int32_t parent, int place)
{
    if (parent == 0)
        return INS_DONE;
    int usable = sibling_usable(tree, blkno, node, parent, place);
    if (usable <= 0)
        return usable < 0 ? INS_FAIL : INS_DONE;
    const int32_t sib_blk = nd_right(node);
    cbt_node *sib = B_node_get(tree, sib_blk, CBC_OFFRIGHT);
    if (!sib)
        return INS_FAIL;
    if (nd_is_leaf(sib) != nd_is_leaf(node)) {
        rlse_blk(tree->ctl->file, sib);
        return B_fail(CBE_DAMAGED, CBC_OFFRIGHT);
    }
    int result = nd_is_leaf(node) ? offload_leaf(tree, key, blkno, node, pos, sib_blk, sib)
                                  : offload_interior(tree, key, blkno, node, pos, sib_blk, sib);
    if (result == INS_MOVED || result == INS_PLACED) {
        cbt_node *pnode = B_node_get(tree, parent, CBC_OFFRIGHT);
        if (!pnode) {
            result = INS_FAIL;
        } else {
            B_rmvkey_here(pnode, place + 1);
            if (B_node_put(tree, pnode, CBC_OFFRIGHT) != 1)
                result = INS_FAIL;
        }
    }
    if (put_blk(tree->ctl->file, sib, 0) != 1 && result != INS_FAIL)
        return B_fail(CBE_WRITE, CBC_OFFRIGHT);
    return result;
}
