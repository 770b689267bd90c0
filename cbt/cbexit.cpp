// cbexit: end the library. Every open handle is closed; a handle whose close
// fails is dropped all the same (its file closed once no handle is left on it),
// so that the library always ends with no handle, file or pool left behind.
// The codes of the first failure are reported.
#include "cbt/cbtint.h"

namespace {

// Forget a handle that could not be closed: its file's unwritten blocks are
// lost with it, as the program is ending.
void drop_tree(cbt_tree *tree)
{
    cbt_ctl *ctl = tree->ctl;
    B_treefree(tree);
    if (!B_is_ctl_valid(ctl) || --ctl->opens > 0)
        return;
    close_blks(ctl->file);
    B_ctlfree(ctl);
}

} // namespace

int cbexit()
{
    cbfcncode = CBF_EXIT;
    cberrcode = cbconcode = 0;
    if (!B_cbtpool)
        return B_fail(CBE_NOINIT, CBC_EXIT);
    int16_t err = 0, step = 0;
    while (B_valid_trees) {
        cbt_tree *tree = B_valid_trees;
        if (B_is_ctl_valid(tree->ctl) && B_close_tree(tree) == 1)
            continue;
        if (err == 0) {
            err = cberrcode;
            step = cbconcode;
        }
        if (B_valid_trees == tree)
            drop_tree(tree);
    }
    if (free_pool(B_cbtpool) != 1 && err == 0) {
        err = CBE_INITED;
        step = CBC_FREEPOOL;
    }
    B_cbtpool = nullptr;
    B_clearbufs();
    B_append_end();
    cberrcode = err;
    cbconcode = step;
    return err == 0 ? 1 : -1;
}
