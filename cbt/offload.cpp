// What the two offloads share: choosing the sibling under the same parent, and
// ending the offload by removing the separator of whichever of the two nodes now
// begins with another key and writing the sibling back. OFFLEFT and OFFRIGHT move
// the entries themselves.
#include "cbt/cbtint.h"

namespace {

int offload_step(bool rightward) { return rightward ? CBC_OFFRIGHT : CBC_OFFLEFT; }

// The parent must name the node at place and its neighbour on that side at the
// place beside it (the low child is place -1): a place handed down before the
// parent itself was restructured may describe another node, and removing the
// separator beside it would then cut off a child that is not the sibling.
// 1 usable, 0 not, -1 failure.
int sibling_usable(cbt_tree *tree, int32_t blkno, const cbt_node *node, int32_t parent, int place,
                   bool rightward)
{
    const int step = offload_step(rightward);
    cbt_node *pnode = B_node_get(tree, parent, step);
    if (!pnode)
        return -1;
    const int32_t sib = rightward ? nd_right(node) : nd_left(node);
    const int sib_place = rightward ? place + 1 : place - 1;
    const int cnt = nd_key_cnt(pnode);
    bool usable = !nd_is_leaf(pnode) && place >= -1 && place < cnt && sib_place >= -1 &&
                  sib_place < cnt && nd_child(pnode, place) == blkno && sib != 0 &&
                  nd_child(pnode, sib_place) == sib;
    if (B_node_rlse(tree, pnode, step) != 1)
        return -1;
    return usable ? 1 : 0;
}

} // namespace

int B_offload_sibling(cbt_tree *tree, int32_t blkno, const cbt_node *node, int32_t parent,
                      int place, bool rightward, int32_t *sib_blk, cbt_node **sib)
{
    if (parent == 0)
        return 0;
    int usable = sibling_usable(tree, blkno, node, parent, place, rightward);
    if (usable <= 0)
        return usable;
    const int step = offload_step(rightward);
    *sib_blk = rightward ? nd_right(node) : nd_left(node);
    *sib = B_node_get(tree, *sib_blk, step);
    if (!*sib)
        return -1;
    if (nd_is_leaf(*sib) != nd_is_leaf(node)) {
        rlse_blk(tree->ctl->file, *sib);
        return B_fail(CBE_DAMAGED, step);
    }
    return 1;
}

int B_offload_end(cbt_tree *tree, cbt_node *sib, int32_t parent, int place, bool rightward,
                  int result)
{
    const int step = offload_step(rightward);
    if (result == INS_MOVED || result == INS_PLACED) {
        cbt_node *pnode = B_node_get(tree, parent, step);
        if (!pnode) {
            result = INS_FAIL;
        } else {
            // The separator of the right one of the two nodes: its first key moved.
            B_rmvkey_here(pnode, rightward ? place + 1 : place);
            if (B_node_put(tree, pnode, step) != 1)
                result = INS_FAIL;
        }
    }
    if (put_blk(tree->ctl->file, sib, 0) != 1 && result != INS_FAIL)
        return B_fail(CBE_WRITE, step);
    return result;
}
