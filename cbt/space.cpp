// Measures of node space: bytes in use, bytes free, the room a run of entries
// takes with its key bytes, and whether a key fits (with the second copy a run
// of shared bytes needs when the key splits it).
#include "cbt/cbtint.h"

int B_calc_used_space(const cbt_tree *tree, const cbt_node *node)
{
    int cnt = nd_key_cnt(node);
    if (cnt < 0)
        cnt = 0;
    return NODE_HEADER + cnt * nd_entry_size(node) + (tree->ctl->blksize - nd_data_start(node));
}

int B_calc_free_space(const cbt_tree *tree, const cbt_node *node)
{
    return tree->ctl->blksize - B_calc_used_space(tree, node);
}

int B_calc_key_space(const cbt_node *node, int first, int last)
{
    if (first < 0)
        first = 0;
    if (last < first)
        return 0;
    return (last - first + 1) * nd_entry_size(node) + ent_off(node, last) + ent_len(node, last) -
           ent_off(node, first);
}

int B_key_fit(const cbt_tree *tree, const cbt_key_info *key, const cbt_node *node, int pos,
              int first, int last)
{
    int available = tree->ctl->blksize - NODE_HEADER - B_calc_key_space(node, first, last);
    int need = nd_entry_size(node) + key->len;
    if (first <= last && pos >= first && pos <= last + 1 &&
        ((pos > first && B_shares_key(tree, key->data, key->len, node, pos - 1)) ||
         (pos <= last && B_shares_key(tree, key->data, key->len, node, pos))))
        need -= key->len;
    else if (pos > first && pos <= last && B_entries_share(node, pos - 1, pos))
        need += ent_len(node, pos); // the run it splits needs a second copy
    return available >= need;
}
