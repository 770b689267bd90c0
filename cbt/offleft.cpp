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

} // namespace

int B_left_offload(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, cbt_node *node, int pos,
                   int32_t parent, int place)
{
    if (place < 0)
        return INS_DONE; // the node is its parent's low child: no left sibling under it
    int32_t sib_blk = 0;
    cbt_node *sib = nullptr;
    int got = B_offload_sibling(tree, blkno, node, parent, place, false, &sib_blk, &sib);
    if (got != 1)
        return got < 0 ? INS_FAIL : INS_DONE;
    int result = nd_is_leaf(node) ? offload_leaf(tree, key, blkno, node, pos, sib_blk, sib)
                                  : offload_interior(tree, key, blkno, node, pos, sib_blk, sib);
    return B_offload_end(tree, sib, parent, place, false, result);
}
