// cbopen: open a handle on an existing index file. The first handle on a file
// opens it through the pool and loads its control record; later handles share
// that record and read nothing.
#include "cbt/cbtint.h"

namespace {

cbt_tree *give_up(cbt_tree *tree, cbt_ctl *ctl)
{
    B_treefree(tree);
    B_ctlfree(ctl);
    return nullptr;
}

} // namespace

cbt_tree *cbopen(const char *name, cbt_compare compare)
{
    cbfcncode = CBF_OPEN;
    cberrcode = cbconcode = 0;
    if (!compare)
        compare = cbkeycmp;
    if (!B_cbtpool) {
        B_fail(CBE_NOINIT, CBC_OPEN);
        return nullptr;
    }
    if (!name) {
        B_fail(CBE_OPEN, CBC_OPEN);
        return nullptr;
    }
    cbt_ctl *ctl = B_ctlfind(name);
    if (!ctl)
        ctl = B_ctlalloc(name);
    if (!ctl)
        return nullptr;
    cbt_tree *tree = B_treealloc(compare, ctl);
    if (!tree) {
        if (ctl->opens == 0)
            B_ctlfree(ctl);
        return nullptr;
    }
    if (ctl->opens == 0) {
        ctl->file = open_blks(name, B_cbtpool);
        if (!ctl->file) {
            int err = bufpool_err == BP_BLKSIZE ? CBE_BLKSIZE : CBE_OPEN;
            give_up(tree, ctl);
            B_fail(err, CBC_OPEN);
            return nullptr;
        }
        if (B_ctlload(ctl) != 1) {
            close_blks(ctl->file);
            return give_up(tree, ctl);
        }
    }
    ctl->opens++;
    return tree;
}
