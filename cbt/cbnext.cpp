// cbnext: step the cursor to the next key and read its item.
#include "cbt/cbtint.h"

int cbnext(cbt_tree *tree, int32_t *item)
{
    cbfcncode = CBF_NEXT;
    if (B_check_tree(tree) != 1)
        return -1;
    int r = B_pos_nextkey(tree);
    if (r != 1)
        return r;
    return B_get_curitem(tree, item);
}
