// cbcurr: the item of the key under the cursor; cbsetpos: one handle's cursor
// put where another's stands; cbchanges: how often the file's tree changed.
#include "cbt/cbtint.h"

int cbcurr(cbt_tree *tree, int32_t *item)
{
    cbfcncode = CBF_CURR;
    if (B_check_tree(tree) != 1)
        return -1;
    return B_get_curitem(tree, item);
}

int cbsetpos(cbt_tree *to, const cbt_tree *from)
{
    cbfcncode = CBF_CURR;
    if (B_check_tree(to) != 1 || B_check_tree(const_cast<cbt_tree *>(from)) != 1)
        return -1;
    if (to->ctl != from->ctl)
        return B_fail(CBE_BADTREE, CBC_CURITEM);
    if (from->status != 1)
        return from->status;
    B_set_cursor(to, 1, from->block, from->index);
    return 1;
}

uint32_t cbchanges(cbt_tree *tree)
{
    for (cbt_tree *t = B_valid_trees; t; t = t->next)
        if (t == tree)
            return tree->ctl->changes;
    return 0;
}
