// Putting the cursor on the first key of the tree.
#include "cbt/cbtint.h"

int B_pos_firstkey(cbt_tree *tree)
{
    if (tree->ctl->root == 0) {
        B_set_cursor(tree, -3, -1, -1);
        return -3;
    }
    B_set_cursor(tree, 1, tree->ctl->first_leaf, 0);
    return 1;
}
