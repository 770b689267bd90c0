// cbprev: step the cursor to the previous key and read its item.
#include "cbt/cbtint.h"

int cbprev(cbt_tree *tree, int32_t *item)
{
    cbfcncode = CBF_PREV;
    if (B_check_tree(tree) != 1)
        return -1;
    int r = B_pos_prevkey(tree);
    if (r != 1)
        return r;
    return B_get_curitem(tree, item);
}
