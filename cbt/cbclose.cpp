// cbclose: flush a handle's file and free the handle; the last handle on a file
// also closes the file and frees its control record. A handle whose flush fails
// stays open, so that the close can be tried again.
#include "cbt/cbtint.h"

int B_close_tree(cbt_tree *tree)
{
    if (B_flush_tree(tree) != 1)
        return -1;
    cbt_ctl *ctl = tree->ctl;
    B_treefree(tree);
    if (--ctl->opens > 0)
        return 1;
    int result = 1;
    if (close_blks(ctl->file) != 1)
        result = B_fail(CBE_CLOSE, CBC_CLOSEBLKS);
    B_ctlfree(ctl);
    return result;
}

int cbclose(cbt_tree *tree)
{
    cbfcncode = CBF_CLOSE;
    cberrcode = cbconcode = 0;
    if (B_check_tree(tree) != 1)
        return -1;
    return B_close_tree(tree);
}
