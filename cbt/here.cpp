// Placing and removing one entry in a held node, keeping the layout exact:
// entries in order, key bytes packed in entry order against the block end, equal
// neighbours sharing one copy, freed bytes zeroed. Neither checks for room nor
// moves cursors; the callers do.
#include "cbt/cbtint.h"

#include <cstring>

namespace {

// Place the key as entry pos (0 .. key_cnt), its own bytes unless a neighbour
// with equal bytes lends its copy.
void place_entry(const cbt_tree *tree, const cbt_key_info *key, cbt_node *node, int pos)
{
    const int blksize = tree->ctl->blksize;
    const int size = nd_entry_size(node);
    const int cnt = nd_key_cnt(node);
    int off;
    const bool own = !B_is_k_info_dup(tree, key, node, pos, &off);
    // A key of other bytes placed inside a run of entries sharing one copy
    // splits the run: the entries before it get a copy of their own, just below
    // the key's bytes, as the packing in entry order wants.
    const int split =
        own && pos > 0 && pos < cnt && B_entries_share(node, pos - 1, pos) ? ent_len(node, pos) : 0;
    if (own)
        off = (pos == cnt ? blksize : ent_off(node, pos)) - key->len;

    uint8_t *slot = nd_entry(node, pos);
    std::memmove(slot + size, slot, (size_t)(cnt - pos) * size);
    ent_set_off(node, pos, off);
    ent_set_len(node, pos, key->len);
    ent_set_item(node, pos, key->item);
    if (size == NODE_ENTRY)
        ent_set_subtree(node, pos, key->subtree);
    nd_set_key_cnt(node, cnt + 1);
    if (!own)
        return;

    // Open a gap of len bytes (and the run's copy) just below the bytes of the
    // entry that follows.
    const int end = off + key->len;
    const int gap = key->len + split;
    const int data_start = nd_data_start(node);
    std::memmove(node + data_start - gap, node + data_start, (size_t)(end - data_start));
    if (split)
        std::memcpy(node + off - split, node + end, (size_t)split);
    std::memcpy(node + off, key->data, (size_t)key->len);
    nd_set_data_start(node, data_start - gap);
    for (int i = 0; i < pos; i++)
        ent_set_off(node, i, ent_off(node, i) - gap);
}

// Make child the new low child; the old one gets a separator at entry 0.
int add_low_child(cbt_tree *tree, const cbt_key_info *key, cbt_node *node)
{
    if (nd_key_cnt(node) == -1) {
        nd_set_low_path(node, key->subtree);
        nd_set_key_cnt(node, 0);
        return 1;
    }
    cbt_node *leaf;
    cbt_key_info sep;
    if (B_first_key(tree, nd_low_path(node), CBC_INSNODE, &leaf, &sep) != 1)
        return -1;
    sep.dups = key->dups;
    nd_set_low_path(node, key->subtree);
    place_entry(tree, &sep, node, 0);
    return B_node_rlse(tree, leaf, CBC_INSNODE);
}

} // namespace

int B_addkey_here(cbt_tree *tree, const cbt_key_info *key, cbt_node *node, int pos)
{
    if (pos < 0)
        return add_low_child(tree, key, node);
    place_entry(tree, key, node, pos);
    return 1;
}

void B_rmvkey_here(cbt_node *node, int pos)
{
    if (pos < 0) {
        if (nd_is_leaf(node) || nd_key_cnt(node) < 0)
            return;
        if (nd_key_cnt(node) == 0) {
            nd_set_key_cnt(node, -1);
            return;
        }
        nd_set_low_path(node, ent_subtree(node, 0));
        pos = 0;
    }
    const int cnt = nd_key_cnt(node);
    if (cnt < 1 || pos >= cnt)
        return;
    const int size = nd_entry_size(node);
    const bool shared = (pos > 0 && B_entries_share(node, pos - 1, pos)) ||
                        (pos < cnt - 1 && B_entries_share(node, pos, pos + 1));
    const int off = ent_off(node, pos), len = ent_len(node, pos);

    uint8_t *slot = nd_entry(node, pos);
    std::memmove(slot, slot + size, (size_t)(cnt - pos - 1) * size);
    std::memset(nd_entry(node, cnt - 1), 0, (size_t)size);
    nd_set_key_cnt(node, cnt - 1);
    if (shared)
        return;

    const int data_start = nd_data_start(node);
    std::memmove(node + data_start + len, node + data_start, (size_t)(off - data_start));
    std::memset(node + data_start, 0, (size_t)len);
    nd_set_data_start(node, data_start + len);
    for (int i = 0; i < pos; i++)
        ent_set_off(node, i, ent_off(node, i) + len);
}
