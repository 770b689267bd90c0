// cbopen: open a handle on an existing index file. The first handle on a file
// opens it through the pool, loads its control record and checks that the record
// describes the file; later handles share that record and read nothing.
#include "cbt/cbtint.h"

namespace {

// An empty tree has every block on the free chain.
int all_blocks_free(cbt_tree *tree)
{
    cbt_ctl *ctl = tree->ctl;
    int32_t count = 0;
    for (int32_t blkno = ctl->free_head; blkno != 0; count++) {
        if (count >= ctl->last_blk)
            return B_fail(CBE_PARITY, CBC_CTLLOAD);
        cbt_node *node = B_block_get(tree, blkno, CBC_CTLLOAD);
        if (!node)
            return cberrcode == CBE_DAMAGED ? B_fail(CBE_PARITY, CBC_CTLLOAD) : -1;
        bool free_block = nd_low_path(node) == FREE_MARK;
        blkno = nd_left(node);
        rlse_blk(ctl->file, node);
        if (!free_block)
            return B_fail(CBE_PARITY, CBC_CTLLOAD);
    }
    return count == ctl->last_blk ? 1 : B_fail(CBE_PARITY, CBC_CTLLOAD);
}

// Block 0 is written when the file is closed or flushed: a run that ended
// without either leaves a record of an older, smaller tree in front of blocks it
// does not name. The file must be as long as the blocks the record names, its
// root a node of the kind its height gives (a tree of one level has the root as
// its only leaf), and an empty tree must have all its blocks on the free chain.
// 1, or -1 with CBE_PARITY (or the code of a failed read).
int ctl_describes_file(cbt_tree *tree)
{
    cbt_ctl *ctl = tree->ctl;
    int32_t length = filelen(ctl->file->fh);
    if (length < 0)
        return B_fail(CBE_READ, CBC_CTLLOAD);
    if ((int64_t)length != ((int64_t)ctl->last_blk + 1) * ctl->blksize)
        return B_fail(CBE_PARITY, CBC_CTLLOAD);
    if (ctl->root == 0)
        return all_blocks_free(tree);
    if (ctl->height == 1 && (ctl->root != ctl->first_leaf || ctl->root != ctl->last_leaf))
        return B_fail(CBE_PARITY, CBC_CTLLOAD);
    // The root must be a node of the kind the height gives, not a released
    // block; a block damaged in itself is left to the operations that meet it.
    cbt_node *root = B_block_get(tree, ctl->root, CBC_CTLLOAD);
    if (!root) {
        if (cberrcode != CBE_DAMAGED)
            return -1;
        cberrcode = cbconcode = 0;
        return 1;
    }
    int32_t low_path = nd_low_path(root);
    rlse_blk(ctl->file, root);
    if (low_path == FREE_MARK || (low_path == LEAF_MARK) != (ctl->height == 1))
        return B_fail(CBE_PARITY, CBC_CTLLOAD);
    return 1;
}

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
        B_ctl_note_identity(ctl);
        if (B_ctlload(ctl) != 1 || ctl_describes_file(tree) != 1) {
            close_blks(ctl->file);
            return give_up(tree, ctl);
        }
    }
    ctl->opens++;
    return tree;
}
