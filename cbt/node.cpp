// Node blocks: the initialisers of interior nodes and leaves, the soundness test
// that every node read for work on its entries passes, checked get and give-back,
// and the accessors that read or write one header field of a block in the pool.
#include "cbt/cbtint.h"

namespace {

bool possible_block(const cbt_tree *tree, int32_t blkno)
{
    return blkno >= 1 && blkno <= tree->ctl->last_blk;
}

// A link of block blkno: none (0), or another block of the file. A link to the
// block itself would make a scan or a descent run in a circle.
bool possible_link(const cbt_tree *tree, int32_t blkno, int32_t link)
{
    return link == 0 || (link != blkno && possible_block(tree, link));
}

// The header links of block blkno: its neighbours and, for an interior node, its
// low child. (A released block's left link is the next free block.)
bool links_possible(const cbt_tree *tree, int32_t blkno, const cbt_node *node)
{
    int32_t low_path = nd_low_path(node);
    if (low_path != LEAF_MARK && low_path != FREE_MARK && !possible_link(tree, blkno, low_path))
        return false;
    return possible_link(tree, blkno, nd_left(node)) && possible_link(tree, blkno, nd_right(node));
}

// Every child an interior node names lies in the file and is not the node itself.
bool children_possible(const cbt_tree *tree, int32_t blkno, const cbt_node *node)
{
    if (nd_is_leaf(node))
        return true;
    for (int i = 0; i < nd_key_cnt(node); i++) {
        int32_t child = ent_subtree(node, i);
        if (child == 0 || !possible_link(tree, blkno, child))
            return false;
    }
    return true;
}

} // namespace

cbt_node *B_block_get(cbt_tree *tree, int32_t blkno, int step)
{
    if (!possible_block(tree, blkno)) {
        B_fail(CBE_DAMAGED, step);
        return nullptr;
    }
    auto *node = static_cast<cbt_node *>(get_blk(tree->ctl->file, blkno));
    if (!node) {
        B_fail(CBE_READ, step);
        return nullptr;
    }
    if (!links_possible(tree, blkno, node)) {
        rlse_blk(tree->ctl->file, node);
        B_fail(CBE_DAMAGED, step);
        return nullptr;
    }
    return node;
}

namespace {

int read_field(cbt_tree *tree, int32_t blkno, int step, int32_t (*field)(const cbt_node *),
               int32_t *out)
{
    cbt_node *node = B_block_get(tree, blkno, step);
    if (!node)
        return -1;
    *out = field(node);
    return B_node_rlse(tree, node, step);
}

int write_field(cbt_tree *tree, int32_t blkno, int step, void (*set)(cbt_node *, int32_t),
                int32_t value)
{
    cbt_node *node = B_block_get(tree, blkno, step);
    if (!node)
        return -1;
    set(node, value);
    return B_node_put(tree, node, step);
}

int32_t key_cnt_field(const cbt_node *node) { return nd_key_cnt(node); }

} // namespace

void B_init_node(cbt_node *node, int32_t low_path, int32_t left, int32_t right, int data_start)
{
    nd_set_low_path(node, low_path);
    nd_set_left(node, left);
    nd_set_right(node, right);
    nd_set_key_cnt(node, -1);
    nd_set_data_start(node, data_start);
}

void B_init_leaf(cbt_node *node, int32_t left, int32_t right, int data_start)
{
    nd_set_low_path(node, LEAF_MARK);
    nd_set_left(node, left);
    nd_set_right(node, right);
    nd_set_key_cnt(node, 0);
    nd_set_data_start(node, data_start);
}

int B_node_sound(const cbt_tree *tree, const cbt_node *node)
{
    const int blksize = tree->ctl->blksize;
    const bool leaf = nd_is_leaf(node);
    const int size = leaf ? LEAF_ENTRY : NODE_ENTRY;
    const int cnt = nd_key_cnt(node);
    const int data_start = nd_data_start(node);
    if (cnt < (leaf ? 0 : -1) || cnt > (blksize - NODE_HEADER) / size)
        return 0;
    const int entries = cnt > 0 ? cnt : 0;
    if (data_start < NODE_HEADER + entries * size || data_start > blksize)
        return 0;
    if (entries == 0)
        return data_start == blksize;
    // Key bytes packed in entry order from data_start to the block end; an entry
    // either shares its predecessor's copy or follows it.
    int end = data_start;
    int prev_off = -1, prev_len = -1; // no entry before the first
    const uint8_t *entry = node + NODE_HEADER;
    for (int i = 0; i < entries; i++, entry += size) {
        const int off = B_rd16(entry + ENT_OFF), len = B_rd16(entry + ENT_LEN);
        if (len < 0)
            return 0;
        const bool shared = off == prev_off && len == prev_len;
        if (!shared && off != end)
            return 0;
        end = off + len;
        if (end > blksize)
            return 0;
        prev_off = off;
        prev_len = len;
    }
    return end == blksize;
}

cbt_node *B_node_get(cbt_tree *tree, int32_t blkno, int step)
{
    cbt_node *node = B_block_get(tree, blkno, step);
    // A node found sound stays so while it stays in its buffer: only this library
    // changes it there, and keeps it sound. The pool clears the mark when the
    // buffer takes a block from the file again.
    if (!node || blk_is_checked(tree->ctl->file, node))
        return node;
    if (!B_node_sound(tree, node) || !children_possible(tree, blkno, node)) {
        rlse_blk(tree->ctl->file, node);
        B_fail(CBE_DAMAGED, step);
        return nullptr;
    }
    blk_mark_checked(tree->ctl->file, node);
    return node;
}

int B_node_put(cbt_tree *tree, cbt_node *node, int step)
{
    if (put_blk(tree->ctl->file, node, 0) != 1)
        return B_fail(CBE_WRITE, step);
    return 1;
}

int B_node_rlse(cbt_tree *tree, cbt_node *node, int step)
{
    if (rlse_blk(tree->ctl->file, node) != 1)
        return B_fail(CBE_RELEASE, step);
    return 1;
}

int B_get_low_path(cbt_tree *tree, int32_t blkno, int32_t *out)
{
    return read_field(tree, blkno, CBC_LOWPATH, nd_low_path, out);
}

int B_get_right(cbt_tree *tree, int32_t blkno, int32_t *out)
{
    return read_field(tree, blkno, CBC_GETRIGHT, nd_right, out);
}

int B_get_left(cbt_tree *tree, int32_t blkno, int32_t *out)
{
    return read_field(tree, blkno, CBC_GETLEFT, nd_left, out);
}

int B_get_key_cnt(cbt_tree *tree, int32_t blkno, int *out)
{
    int32_t cnt;
    if (read_field(tree, blkno, CBC_GETKEYCNT, key_cnt_field, &cnt) != 1)
        return -1;
    *out = (int)cnt;
    return 1;
}

int B_fix_right(cbt_tree *tree, int32_t blkno, int32_t value)
{
    return write_field(tree, blkno, CBC_FIXRIGHT, nd_set_right, value);
}

int B_fix_left(cbt_tree *tree, int32_t blkno, int32_t value)
{
    return write_field(tree, blkno, CBC_FIXLEFT, nd_set_left, value);
}
