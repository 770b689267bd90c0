// cbflush: write every changed block of a handle's file, then save its control
// record to block 0, so that block 0 never names a block not yet written.
#include "cbt/cbtint.h"

int B_flush_tree(cbt_tree *tree)
{
    int16_t err = 0, step = 0;
    if (flush_blks(tree->ctl->file) != 1) {
        err = CBE_FLUSH;
        step = CBC_FLUSH;
    }
    if (B_ctlsave(tree->ctl) != 1 && err == 0) {
        err = cberrcode;
        step = cbconcode;
    }
    if (err == 0)
        return 1;
    return B_fail(err, step);
}

int cbflush(cbt_tree *tree)
{
    cbfcncode = CBF_FLUSH;
    cberrcode = cbconcode = 0;
    if (B_check_tree(tree) != 1)
        return -1;
    return B_flush_tree(tree);
}
