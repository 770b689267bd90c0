// Making room for a key that does not fit into its node: offloading to the
// right sibling, then to the left one, and when that is not enough splitting
// the node by key space, with the new key counted on the side it goes to.
#include "cbt/cbtint.h"

#include <cstdlib>

namespace {

// Sizes of node n for the split arithmetic.
struct split_sizes {
    int entry;  // E: entry size
    int usable; // U: block size less the header
    int cnt;    // entries before the split
    bool leaf;
};

split_sizes sizes_of(const cbt_tree *tree, const cbt_node *node)
{
    split_sizes s;
    s.leaf = nd_is_leaf(node);
    s.entry = s.leaf ? LEAF_ENTRY : NODE_ENTRY;
    s.usable = tree->ctl->blksize - NODE_HEADER;
    s.cnt = nd_key_cnt(node);
    return s;
}

inline int space(const cbt_node *node, int first, int last)
{
    return B_calc_key_space(node, first, last);
}

// Bytes of the key itself at a place where it would share with a neighbour.
inline bool shares(const cbt_tree *tree, const cbt_key_info *key, const cbt_node *node, int i)
{
    return B_shares_key(tree, key->data, key->len, node, i);
}

// The right half after split point n: entries n .. cnt-1 (a leaf), or n+1 ..
// cnt-1 (an interior node, whose entry n gives its key up).
inline int right_half(const split_sizes &s, const cbt_node *node, int n)
{
    return s.leaf ? space(node, n, s.cnt - 1) : space(node, n + 1, s.cnt - 1);
}

// Growth of the right half of a split into a new right node when the split point
// moves from n to n - 1.
int right_growth(const cbt_tree *tree, const cbt_key_info *key, const cbt_node *node,
                 const split_sizes &s, int n, int pos)
{
    if (s.leaf) {
        bool shared = n == pos ? shares(tree, key, node, n - 1) : B_entries_share(node, n - 1, n);
        return LEAF_ENTRY + (shared ? 0 : ent_len(node, n - 1));
    }
    if (n == pos)
        return NODE_ENTRY + (n < s.cnt && shares(tree, key, node, n) ? 0 : key->len);
    if (n == pos - 1)
        return NODE_ENTRY + (shares(tree, key, node, n) ? 0 : ent_len(node, n));
    return NODE_ENTRY + (B_entries_share(node, n, n + 1) ? 0 : ent_len(node, n));
}

// Link in the new right sibling, move the last count entries into it, and
// insert the key into the node that is to hold it.
int split_and_insert(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, cbt_node *node,
                     int count, bool key_right, int32_t parent, int place)
{
    if (B_add_right_sibling(tree, blkno, node) != 1 || B_move_right(tree, blkno, count) != 1)
        return INS_FAIL;
    int32_t target = key_right ? nd_right(node) : blkno;
    if (B_ins_node(tree, key, target, parent, place) == INS_FAIL)
        return INS_FAIL;
    return INS_SPLIT;
}

// Locate the key in a held node as an insertion does: -1 in an interior node
// for a key below its whole low subtree.
int relocate(cbt_tree *tree, const cbt_key_info *key, const cbt_node *node, int *pos)
{
    B_key_info_loc(tree, key, node, pos);
    if (nd_is_leaf(node) || *pos != 0)
        return 1;
    int below;
    if (B_cmp_low_path(tree, key, node, &below) != 1)
        return -1;
    if (below < 0)
        *pos = -1;
    return 1;
}

} // namespace

int B_make_key_fit(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, cbt_node *node, int pos,
                   int32_t parent, int place)
{
    int right = B_right_offload(tree, key, blkno, node, pos, parent, place);
    if (right == INS_FAIL || right == INS_PLACED)
        return right;
    int left = B_left_offload(tree, key, blkno, node, pos, parent, place);
    if (left == INS_FAIL || left == INS_PLACED)
        return left;
    if (relocate(tree, key, node, &pos) != 1)
        return INS_FAIL;
    int no_room = B_ins_complications(tree, key, node, pos);
    if (no_room < 0)
        return INS_FAIL;
    if (no_room)
        return B_split_node(tree, key, blkno, node, pos, parent, place);
    if (B_add_key(tree, key, blkno, node, pos) != 1)
        return INS_FAIL;
    return right == INS_MOVED || left == INS_MOVED ? INS_MOVED : INS_DONE;
}

int B_split_node(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, cbt_node *node, int pos,
                 int32_t parent, int place)
{
    // A key below the whole low subtree of an interior node can only become its
    // new low child: in a new right node it would sort below that node's keys.
    if (pos < 0)
        return B_split_keep_left(tree, key, blkno, node, pos, parent, place);
    const split_sizes s = sizes_of(tree, node);
    int left = space(node, 0, pos - 1);
    int right = right_half(s, node, pos);
    if (left > right)
        return B_split_to_right(tree, key, blkno, node, pos, parent, place);
    int with_key = left + s.entry + (pos > 0 && shares(tree, key, node, pos - 1) ? 0 : key->len);
    if ((unsigned)with_key < (unsigned)s.usable)
        return B_split_keep_left(tree, key, blkno, node, pos, parent, place);
    return B_split_to_right(tree, key, blkno, node, pos, parent, place);
}

int B_split_to_right(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, cbt_node *node,
                     int pos, int32_t parent, int place)
{
    const split_sizes s = sizes_of(tree, node);
    int n = pos;
    int left = space(node, 0, pos - 1);
    int right = space(node, pos, s.cnt - 1);
    if (s.leaf)
        right += LEAF_ENTRY + (pos < s.cnt && shares(tree, key, node, pos) ? 0 : key->len);
    while (left > right && n > 1) {
        int grow = right_growth(tree, key, node, s, n, pos);
        if (right + grow >= s.usable)
            break;
        if (std::abs(left - (right + grow)) >= std::abs(left - right))
            break;
        n--;
        right += grow;
        left = space(node, 0, n - 1);
    }
    return split_and_insert(tree, key, blkno, node, s.cnt - n, true, parent, place);
}

int B_split_keep_left(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, cbt_node *node,
                      int pos, int32_t parent, int place)
{
    const split_sizes s = sizes_of(tree, node);
    int i, left;
    if (pos >= 0) {
        i = pos;
        left = space(node, 0, pos - 1) + s.entry +
               (pos > 0 && shares(tree, key, node, pos - 1) ? 0 : key->len);
    } else {
        // The key becomes the low child; the old low child returns as entry 0
        // with the first key below it as separator.
        cbt_node *leaf;
        cbt_key_info sep;
        if (B_first_key(tree, nd_low_path(node), CBC_INSNODE, &leaf, &sep) != 1)
            return INS_FAIL;
        i = 0;
        left = s.entry + sep.len;
        if (B_node_rlse(tree, leaf, CBC_INSNODE) != 1)
            return INS_FAIL;
    }
    int right = right_half(s, node, i);
    while (left < right && i < s.cnt) {
        bool shared =
            i == pos ? shares(tree, key, node, i) : i > 0 && B_entries_share(node, i - 1, i);
        int grow = s.entry + (shared ? 0 : ent_len(node, i));
        if (left + grow >= s.usable)
            break;
        if (std::abs(right - (left + grow)) >= std::abs(right - left))
            break;
        i++;
        left += grow;
        right = right_half(s, node, i);
    }
    return split_and_insert(tree, key, blkno, node, s.cnt - i, false, parent, place);
}
