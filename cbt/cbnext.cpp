// cbnext: step the cursor to the next key and read its item.
#include "cbt/cbtint.h"

int cbnext(cbt_tree *tree, int32_t *item)
{
    cbfcncode = CBF_NEXT;
    if (B_check_tree(tree) != 1)
        return -1;
    // A step into the right neighbour has read the new key's item with the get
    // that checked the neighbour: the leaf is not got a second time.
    int32_t crossed_item;
    bool crossed = false;
    int r = B_pos_nextkey(tree, &crossed_item, &crossed);
    if (r != 1)
        return r;
    if (crossed) {
        *item = crossed_item;
        return 1;
    }
    return B_get_curitem(tree, item);
}
