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

} // namespace

int B_right_offload(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, cbt_node *node, int pos,
                    int32_t parent, int place)
{
    int32_t sib_blk = 0;
    cbt_node *sib = nullptr;
    int got = B_offload_sibling(tree, blkno, node, parent, place, true, &sib_blk, &sib);
    if (got != 1)
        return got < 0 ? INS_FAIL : INS_DONE;
    int result = nd_is_leaf(node) ? offload_leaf(tree, key, blkno, node, pos, sib_blk, sib)
                                  : offload_interior(tree, key, blkno, node, pos, sib_blk, sib);
    return B_offload_end(tree, sib, parent, place, true, result);
}
