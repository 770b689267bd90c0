// Locating keys: the binary search inside one node, the choice of child in an
// interior node, the walk down low paths to the leftmost leaf of a subtree, the
// first key below a node, and putting a cursor on the first key not below a probe.
#include "cbt/cbtint.h"

// Turns a key into a position, one node at a time. The search inside a node sets pos to the
// matching entry, or to the first entry above the key, and its result (0 for a match, -1 when an
// entry above exists, 1 when none does) decides how the callers read pos. The walks copy what they
// need out of a node and release it before reading the next block, and they stop after as many
// levels as the control block's height.
int B_loc_key(const cbt_tree *tree, const uint8_t *data, int len, int32_t item,
              const cbt_node *node, int *pos)
{
    int cnt = nd_key_cnt(node);
    int lo = 0, hi = cnt - 1;
    // Entries before lo sort below the key and entries after hi sort above it. With keys 10, 20,
    // 30, 40 and a probe of 25, mid 1 moves lo to 2, mid 2 moves hi to 1, and the loop ends with
    // lo at 30.
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = B_key_item_cmp(tree, data, len, item, ent_key(node, mid), ent_len(node, mid),
                               ent_item(node, mid));
        if (c < 0) {
            hi = mid - 1;
        } else if (c == 0) {
            *pos = mid;
            return 0;
        } else {
            lo = mid + 1;
        }
    }
    // lo is the first entry above the key.
    if (cnt <= 0) {
        *pos = 0;
        return 1;
    }
    *pos = lo;
    return lo < cnt ? -1 : 1;
}

int B_key_info_loc(const cbt_tree *tree, const cbt_key_info *key, const cbt_node *node, int *pos)
{
    return B_loc_key(tree, key->data, key->len, key->item, node, pos);
}

int32_t B_loc_subtree(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, int *pos)
{
    cbt_node *node = B_node_get(tree, blkno, CBC_SUBTREE);
    if (!node)
        return -1;
    if (nd_is_leaf(node) || nd_key_cnt(node) < 0) {
        rlse_blk(tree->ctl->file, node);
        return B_fail(CBE_DAMAGED, CBC_SUBTREE);
    }
    // Without a match, pos names the first entry above the key, so the child to take belongs to
    // the entry before it; 0 becomes -1, the low child.
    if (B_key_info_loc(tree, key, node, pos) != 0)
        --*pos;
    int32_t child = nd_child(node, *pos);
    if (B_node_rlse(tree, node, CBC_SUBTREE) != 1)
        return -1;
    return child;
}

int B_loc_child(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, int levels, int step,
                int32_t *child, int *place, bool *is_leaf)
{
    *child = B_loc_subtree(tree, key, blkno, place);
    if (*child == -1)
        return -1;
    int32_t low_path;
    if (B_get_low_path(tree, *child, &low_path) != 1)
        return -1;
    // Every leaf lies on level 1: a child that breaks that is not of this tree.
    *is_leaf = low_path == LEAF_MARK;
    // levels is the parent's level: a leaf child needs exactly 2, an interior child at least 3.
    if (*is_leaf ? levels != 2 : (low_path == FREE_MARK || levels <= 2))
        return B_fail(CBE_DAMAGED, step);
    return 1;
}

int B_root_kind(cbt_tree *tree, int step, bool *is_leaf)
{
    int32_t low_path;
    if (B_get_low_path(tree, tree->ctl->root, &low_path) != 1)
        return -1;
    *is_leaf = low_path == LEAF_MARK;
    if (!*is_leaf && (low_path == FREE_MARK || tree->ctl->height < 2))
        return B_fail(CBE_DAMAGED, step);
    return 1;
}

int B_loc_low_blk(cbt_tree *tree, int32_t blkno, int32_t *leaf)
{
    // A sound tree reaches a leaf within its height.
    for (int levels = tree->ctl->height; levels > 0; levels--) {
        cbt_node *node = B_block_get(tree, blkno, CBC_LOWBLK);
        if (!node)
            return -1;
        int32_t low_path = nd_low_path(node);
        if (B_node_rlse(tree, node, CBC_LOWBLK) != 1)
            return -1;
        if (low_path == LEAF_MARK) {
            *leaf = blkno;
            return 1;
        }
        blkno = low_path;
    }
    return B_fail(CBE_DAMAGED, CBC_LOWBLK);
}

// On success the leaf stays held, because the key's bytes are read in place; the caller releases
// it once done with the key.
int B_first_key(cbt_tree *tree, int32_t blkno, int step, cbt_node **leaf, cbt_key_info *key)
{
    int32_t leaf_blk;
    if (B_loc_low_blk(tree, blkno, &leaf_blk) != 1)
        return -1;
    cbt_node *node = B_node_get(tree, leaf_blk, step);
    if (!node)
        return -1;
    if (nd_key_cnt(node) < 1) { // every leaf of a tree holds a key
        rlse_blk(tree->ctl->file, node);
        return B_fail(CBE_DAMAGED, step);
    }
    *key = B_entry_key(node, 0, 1);
    // The key can now serve as the separator for blkno in a parent.
    key->subtree = blkno;
    *leaf = node;
    return 1;
}

// The low child has no separator in the node, so position 0 alone cannot tell a key inside its
// range from one below it; only the first key underneath can.
int B_cmp_low_path(cbt_tree *tree, const cbt_key_info *key, const cbt_node *node, int *result)
{
    if (nd_key_cnt(node) == -1) {
        *result = -1;
        return 1;
    }
    cbt_node *leaf;
    cbt_key_info first;
    if (B_first_key(tree, nd_low_path(node), CBC_LOWBLK, &leaf, &first) != 1)
        return -1;
    *result =
        B_key_item_cmp(tree, key->data, key->len, key->item, first.data, first.len, first.item);
    return B_node_rlse(tree, leaf, CBC_LOWBLK);
}

int B_loc_leaf_blk(cbt_tree *tree, const uint8_t *data, int len, int32_t item)
{
    cbt_ctl *ctl = tree->ctl;
    if (ctl->root == 0) {
        B_set_cursor(tree, -3, -1, -1);
        return -3;
    }
    int32_t blkno = ctl->root;
    for (int levels = ctl->height; levels > 0; levels--) {
        cbt_node *node = B_node_get(tree, blkno, CBC_LOCLEAF);
        if (!node)
            return -1;
        int pos;
        int r = B_loc_key(tree, data, len, item, node, &pos);
        if (nd_is_leaf(node)) {
            int32_t right = nd_right(node);
            rlse_blk(ctl->file, node);
            if (r != 1) {
                B_set_cursor(tree, 1, blkno, pos);
                return 1;
            }
            // The probe is above every key here, so the next key opens the right leaf: with leaves
            // 10, 20 and 30, 40, a probe of 25 lands on 30. Without a right leaf no key qualifies.
            if (right == 0) {
                B_set_cursor(tree, -3, -1, -1);
                return -3;
            }
            B_set_cursor(tree, 1, right, 0);
            return 1;
        }
        bool childless = nd_key_cnt(node) < 0;
        int32_t child = r == 0 ? ent_subtree(node, pos) : nd_child(node, pos - 1);
        rlse_blk(ctl->file, node);
        if (childless)
            break;
        blkno = child;
    }
    return B_fail(CBE_DAMAGED, CBC_LOCLEAF);
}
