// cbmodify: replace one stored key (bytes and item) by another. When the new key
// belongs in the old key's leaf and fits there, the leaf is changed in place;
// otherwise the old key is deleted and the new one inserted. Also the exact
// lookup that finds the leaf and position where a key is or would be.
#include "cbt/cbtint.h"

#include <initializer_list>

namespace {

// The duplicate rule for placing the key at pos of the leaf, judged on the leaf
// as it will be once entry skip (the old key, or -1) has left it: the key's
// neighbours there may not have equal bytes unless duplicates are allowed.
bool breaks_dup_rule(const cbt_tree *tree, const cbt_key_info *key, const cbt_node *leaf, int pos,
                     int skip)
{
    if (key->dups)
        return false;
    int before = pos - 1 == skip ? pos - 2 : pos - 1;
    int after = pos == skip ? pos + 1 : pos;
    return (before >= 0 && B_node_keycmp(tree, key, leaf, before)) ||
           (after < nd_key_cnt(leaf) && B_node_keycmp(tree, key, leaf, after));
}

// The entry beside position pos of the leaf (pos - 1 or pos) that is the key
// itself, bytes and item, or -1 when neither is.
int entry_beside(const cbt_tree *tree, const cbt_key_info *key, const cbt_node *leaf, int pos)
{
    for (int i : {pos - 1, pos})
        if (i >= 0 && i < nd_key_cnt(leaf) &&
            B_key_item_cmp(tree, ent_key(leaf, i), ent_len(leaf, i), ent_item(leaf, i), key->data,
                           key->len, key->item) == 0)
            return i;
    return -1;
}

// Nothing changes, yet every cursor on the key moves on to the key after it,
// as it would have had the key been taken out and put back.
int step_cursors_off(cbt_tree *tree, int32_t leaf, int pos)
{
    for (cbt_tree *t = B_valid_trees; t; t = t->next) {
        if (t->ctl == tree->ctl && t->status == 1 && t->block == leaf && t->index == pos &&
            B_pos_nextkey(t) == -1)
            return -1;
    }
    return 1;
}

// Back in cbmodify after a public operation it called.
int restore_fcncode(int result)
{
    cbfcncode = CBF_MODIFY;
    return result;
}

} // namespace

int B_loc_exact(cbt_tree *tree, const cbt_key_info *key, int32_t *leaf, int *pos)
{
    cbt_ctl *ctl = tree->ctl;
    if (ctl->root == 0)
        return B_fail(CBE_EMPTY, CBC_LOCLEAF);
    int32_t blkno = ctl->root;
    for (int levels = ctl->height; levels > 0; levels--) {
        cbt_node *node = B_node_get(tree, blkno, CBC_LOCLEAF);
        if (!node)
            return -1;
        int r = B_key_info_loc(tree, key, node, pos);
        if (nd_is_leaf(node)) {
            rlse_blk(ctl->file, node);
            *leaf = blkno;
            if (r == 0)
                return 2;
            B_fail(CBE_NOTFOUND, CBC_LOCLEAF);
            return 3;
        }
        bool childless = nd_key_cnt(node) < 0;
        int32_t child = r == 0 ? ent_subtree(node, *pos) : nd_child(node, *pos - 1);
        rlse_blk(ctl->file, node);
        if (childless)
            break;
        blkno = child;
    }
    return B_fail(CBE_DAMAGED, CBC_LOCLEAF);
}

int cbmodify(cbt_tree *tree, const void *oldkey, int oldlen, int32_t olditem, const void *newkey,
             int newlen, int32_t newitem, int dups)
{
    cbfcncode = CBF_MODIFY;
    if (B_start_key_change(tree, newkey, newlen) != 1)
        return -1;
    // A key the tree could never hold is not in it; that is reported after the
    // refusals of the new key, as for any absent old key.
    const bool old_possible = B_is_key_valid(oldlen) && (oldkey || oldlen == 0);
    const cbt_key_info old_key =
        B_make_key_info(old_possible ? oldkey : nullptr, old_possible ? oldlen : 0, olditem, dups);
    const cbt_key_info new_key = B_make_key_info(newkey, newlen, newitem, dups);
    int32_t old_leaf = -1, new_leaf;
    int old_pos = -1, new_pos;

    if (old_possible && B_key_item_cmp(tree, old_key.data, old_key.len, old_key.item, new_key.data,
                                       new_key.len, new_key.item) == 0) {
        if (B_loc_exact(tree, &old_key, &old_leaf, &old_pos) != 2)
            return -1;
        return step_cursors_off(tree, old_leaf, old_pos);
    }

    // The new key must be absent; a lookup that fails keeps its own codes.
    const int found = B_loc_exact(tree, &new_key, &new_leaf, &new_pos);
    if (found == 2)
        return B_fail(CBE_DUPKEY, CBC_INSNODE);
    if (found != 3)
        return -1;
    cbt_node *leaf = B_node_get(tree, new_leaf, CBC_LOCLEAF);
    if (!leaf)
        return -1;
    // The duplicate rule refuses first, before the old key is looked up. It is
    // judged as if the old key had left the leaf: when the old key stands beside
    // the new one, its equal bytes are no reason to refuse.
    const int beside = old_possible ? entry_beside(tree, &old_key, leaf, new_pos) : -1;
    if (breaks_dup_rule(tree, &new_key, leaf, new_pos, beside)) {
        rlse_blk(tree->ctl->file, leaf);
        return B_fail(CBE_DUPBYTES, CBC_INSNODE);
    }
    // An absent old key is reported after the refusals of the new key.
    int old_found = 3;
    if (old_possible)
        old_found = B_loc_exact(tree, &old_key, &old_leaf, &old_pos);
    else
        B_fail(CBE_NOTFOUND, CBC_LOCLEAF);
    if (old_found != 2) {
        rlse_blk(tree->ctl->file, leaf);
        return -1;
    }
    const bool same_leaf = old_leaf == new_leaf;

    // The key has passed the duplicate rule where it belongs. Once the old key
    // is gone, the insertion must not judge it again: joins made by the
    // deletion may bring equal bytes from a neighbouring leaf beside it, and a
    // refusal then would lose the old key.
    const int allow_equal = 1;
    if (!same_leaf) {
        if (B_node_rlse(tree, leaf, CBC_LOCLEAF) != 1)
            return -1;
        if (restore_fcncode(cbdelete(tree, oldkey, oldlen, olditem)) != 1)
            return -1;
        return restore_fcncode(cbinsert(tree, newkey, newlen, newitem, allow_equal));
    }

    B_del_key(tree, old_leaf, leaf, old_pos);
    if (old_pos < new_pos)
        new_pos--;
    const int cnt = nd_key_cnt(leaf);
    if (B_key_fit(tree, &new_key, leaf, new_pos, 0, cnt - 1)) {
        int result = B_add_key(tree, &new_key, new_leaf, leaf, new_pos);
        if (put_blk(tree->ctl->file, leaf, 0) != 1 && result == 1)
            return B_fail(CBE_WRITE, CBC_LOCLEAF);
        return result;
    }
    if (B_node_put(tree, leaf, CBC_LOCLEAF) != 1)
        return -1;
    return restore_fcncode(cbinsert(tree, newkey, newlen, newitem, allow_equal));
}
