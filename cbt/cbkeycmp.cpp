// Key order and the tests built on it: the default comparison cbkeycmp, the
// order of keys by bytes and then item, the equal-bytes tests, the duplicate
// rule and the test for bytes a new entry may share with a neighbour.
#include "cbt/cbtint.h"

namespace {

bool equal_bytes(const cbt_tree *tree, const uint8_t *a, int alen, const uint8_t *b, int blen)
{
    return tree->compare(a, alen, b, blen) == 0;
}

} // namespace

int cbkeycmp(const void *a, int alen, const void *b, int blen)
{
    // An empty key sorts before all others. Lengths are tested first, so the pointer of an empty
    // key is not read.
    if (alen == 0)
        return blen == 0 ? 0 : -1;
    if (blen == 0)
        return 1;
    auto *x = static_cast<const uint8_t *>(a);
    auto *y = static_cast<const uint8_t *>(b);
    int n = alen < blen ? alen : blen;
    for (int i = 0; i < n; i++) {
        unsigned cx = ascii_upper(x[i]), cy = ascii_upper(y[i]);
        if (cx != cy)
            return cx < cy ? -1 : 1;
    }
    // All shared positions matched, so the shorter key comes first: "ab" against "ABC" gives -1.
    if (alen == blen)
        return 0;
    return alen < blen ? -1 : 1;
}

int B_key_item_cmp(const cbt_tree *tree, const uint8_t *data, int len, int32_t item,
                   const uint8_t *kdata, int klen, int32_t kitem)
{
    int c = tree->compare(data, len, kdata, klen);
    if (c != 0)
        return c;
    // Items break ties between equal bytes. They are compared and not subtracted, as the
    // difference of two 32-bit values can overflow.
    if (item < kitem)
        return -1;
    return item > kitem ? 1 : 0;
}

int B_node_keycmp(const cbt_tree *tree, const cbt_key_info *key, const cbt_node *node, int i)
{
    return equal_bytes(tree, key->data, key->len, ent_key(node, i), ent_len(node, i));
}

int B_key_match(const cbt_tree *tree, const cbt_node *node1, int i, const cbt_node *node2, int j)
{
    return equal_bytes(tree, ent_key(node1, i), ent_len(node1, i), ent_key(node2, j),
                       ent_len(node2, j));
}

// Returns -1 when the cursor's leaf cannot be had, so callers must test for 1 and not for nonzero.
int B_cur_key_match(cbt_tree *tree, const uint8_t *data, int len)
{
    cbt_node *leaf = B_cursor_leaf(tree, CBC_KEYMATCH);
    if (!leaf)
        return -1;
    int i = tree->index;
    int match = equal_bytes(tree, data, len, ent_key(leaf, i), ent_len(leaf, i));
    rlse_blk(tree->ctl->file, leaf);
    return match;
}

// Equal bytes sort next to each other, so looking at both sides of the insertion point is enough
// within this node. With ("a", 1) and ("a", 5) stored, ("a", 3) belongs at 1 and is refused unless
// dups is set.
int B_is_dup_error(const cbt_tree *tree, const cbt_key_info *key, const cbt_node *node, int pos)
{
    if (key->dups)
        return 0;
    int cnt = nd_key_cnt(node);
    if (pos < cnt && B_node_keycmp(tree, key, node, pos))
        return 1;
    return pos >= 1 && pos - 1 < cnt && B_node_keycmp(tree, key, node, pos - 1);
}

// Equality under the comparison is not enough: the lengths must match too, since a sharing entry
// uses the same stretch of bytes.
int B_shares_key(const cbt_tree *tree, const uint8_t *data, int len, const cbt_node *node, int i)
{
    return len == ent_len(node, i) && equal_bytes(tree, data, len, ent_key(node, i), len);
}

// Tries the entry at pos, then the one before it. The offset is written only when 1 is returned.
int B_is_k_info_dup(const cbt_tree *tree, const cbt_key_info *key, const cbt_node *node, int pos,
                    int *off)
{
    int cnt = nd_key_cnt(node);
    if (pos < cnt && B_shares_key(tree, key->data, key->len, node, pos)) {
        *off = ent_off(node, pos);
        return 1;
    }
    if (pos > 0 && pos - 1 < cnt && B_shares_key(tree, key->data, key->len, node, pos - 1)) {
        *off = ent_off(node, pos - 1);
        return 1;
    }
    return 0;
}
