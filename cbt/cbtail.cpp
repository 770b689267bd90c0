// cbtail: put the cursor on the last key and read its item.
#include "cbt/cbtint.h"

int cbtail(cbt_tree *tree, int32_t *item)
{
    cbfcncode = CBF_TAIL;
    if (B_check_tree(tree) != 1)
        return -1;
    int r = B_pos_lastkey(tree);
    if (r != 1)
        return r;
    return B_get_curitem(tree, item);
}
