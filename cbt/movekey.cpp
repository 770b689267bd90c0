// Splitting's block work: linking a new, empty right sibling in beside a node,
// and moving the node's last entries with their key bytes into it.
#include "cbt/cbtint.h"

#include <cstring>

namespace {

// Copy the last count entries of a leaf into the empty leaf s; the key bytes
// keep their offsets, since both sets end at the block end.
void copy_leaf_tail(cbt_node *a, cbt_node *s, int first, int count, int blksize)
{
    std::memcpy(nd_entry(s, 0), nd_entry(a, first), (size_t)count * LEAF_ENTRY);
    int start = ent_off(a, first);
    std::memcpy(s + start, a + start, (size_t)(blksize - start));
    nd_set_data_start(s, start);
    nd_set_key_cnt(s, count);
}

// Interior: entry first gives its child as s's low child and its key up; the
// entries after it move whole.
void copy_interior_tail(cbt_node *a, cbt_node *s, int first, int count, int blksize)
{
    nd_set_low_path(s, ent_subtree(a, first));
    int moved = count - 1;
    if (moved > 0) {
        std::memcpy(nd_entry(s, 0), nd_entry(a, first + 1), (size_t)moved * NODE_ENTRY);
        int start = ent_off(a, first + 1);
        std::memcpy(s + start, a + start, (size_t)(blksize - start));
        nd_set_data_start(s, start);
    }
    nd_set_key_cnt(s, moved);
}

// Keep entries 0 .. keep-1 of a: their bytes move up to end at the block end;
// every byte and slot freed is zeroed.
void keep_head(cbt_node *a, int keep, int cnt, int blksize)
{
    const int size = nd_entry_size(a);
    const int data_start = nd_data_start(a);
    int end = keep > 0 ? ent_off(a, keep - 1) + ent_len(a, keep - 1) : data_start;
    int shift = blksize - end;
    std::memmove(a + data_start + shift, a + data_start, (size_t)(end - data_start));
    std::memset(a + data_start, 0, (size_t)shift);
    for (int i = 0; i < keep; i++)
        ent_set_off(a, i, ent_off(a, i) + shift);
    nd_set_data_start(a, data_start + shift);
    std::memset(nd_entry(a, keep), 0, (size_t)(cnt - keep) * size);
    nd_set_key_cnt(a, keep);
}

} // namespace

int B_add_right_sibling(cbt_tree *tree, int32_t blkno, cbt_node *node)
{
    cbt_ctl *ctl = tree->ctl;
    int32_t sib_blk;
    cbt_node *sib = B_get_empty_block(tree, &sib_blk);
    if (!sib)
        return -1;
    const int32_t old_right = nd_right(node);
    const bool leaf = nd_is_leaf(node);
    if (leaf)
        B_init_leaf(sib, blkno, old_right, ctl->blksize);
    else
        B_init_node(sib, nd_low_path(node), blkno, old_right, ctl->blksize);
    if (B_node_put(tree, sib, CBC_MOVERIGHT) != 1)
        return -1;
    if (old_right != 0) {
        if (B_fix_left(tree, old_right, sib_blk) != 1)
            return -1;
    } else if (leaf) {
        ctl->last_leaf = sib_blk;
    }
    nd_set_right(node, sib_blk);
    return 1;
}

int B_move_right(cbt_tree *tree, int32_t blkno, int count)
{
    if (count == 0)
        return 1;
    cbt_ctl *ctl = tree->ctl;
    cbt_node *a = B_node_get(tree, blkno, CBC_MOVERIGHT);
    if (!a)
        return -1;
    const int32_t sib_blk = nd_right(a);
    cbt_node *s = B_node_get(tree, sib_blk, CBC_MOVERIGHT);
    if (!s) {
        rlse_blk(ctl->file, a);
        return -1;
    }
    const int cnt = nd_key_cnt(a);
    const int first = cnt - count;
    const bool leaf = nd_is_leaf(a);
    if (leaf)
        copy_leaf_tail(a, s, first, count, ctl->blksize);
    else
        copy_interior_tail(a, s, first, count, ctl->blksize);
    keep_head(a, first, cnt, ctl->blksize);
    if (leaf)
        for (cbt_tree *t = B_valid_trees; t; t = t->next)
            if (t->ctl == ctl && t->status == 1 && t->block == blkno && t->index >= first)
                B_set_cursor(t, 1, sib_blk, t->index - first);
    if (put_blk(ctl->file, s, 0) != 1) {
        put_blk(ctl->file, a, 1);
        return B_fail(CBE_WRITE, CBC_MOVERIGHT);
    }
    return B_node_put(tree, a, CBC_MOVERIGHT);
}
