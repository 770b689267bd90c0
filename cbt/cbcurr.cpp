// cbcurr: the item of the key under the cursor.
#include "cbt/cbtint.h"

int cbcurr(cbt_tree *tree, int32_t *item)
{
    cbfcncode = CBF_CURR;
    if (B_check_tree(tree) != 1)
        return -1;
    return B_get_curitem(tree, item);
}
