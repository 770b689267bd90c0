// cbcreate: make a new index file (or empty an existing one) holding an empty
// tree, and open a handle on it.
#include "cbt/cbtint.h"
#include "dos/file.h"

namespace {

cbt_tree *give_up(cbt_tree *tree, cbt_ctl *ctl)
{
    B_treefree(tree);
    B_ctlfree(ctl);
    return nullptr;
}

// Create the file with the block size as its first word. 1, or -1 with CBE_CREATE
// or CBE_WRITE, at CBC_CREATE.
int write_first_word(const char *name, int blksize)
{
    int fh = dos_create(name);
    if (fh < 0)
        return B_fail(CBE_CREATE, CBC_CREATE);
    uint8_t word[2];
    B_wr16(word, blksize);
    if (dos_write(fh, word, 2) != 2) {
        dos_close(fh);
        return B_fail(CBE_WRITE, CBC_CREATE);
    }
    if (dos_close(fh) != 0)
        return B_fail(CBE_CREATE, CBC_CREATE);
    return 1;
}

} // namespace

cbt_tree *cbcreate(const char *name, cbt_compare compare, int blksize)
{
    cbfcncode = CBF_CREATE;
    cberrcode = cbconcode = 0;
    if (!compare)
        compare = cbkeycmp;
    if (blksize == 0)
        blksize = DEFAULT_BLKSIZE;
    if (blksize < MIN_BLKSIZE)
        blksize = MIN_BLKSIZE;
    if (B_bufsize < blksize) {
        B_fail(CBE_BLKSIZE, CBC_CTLMAKE);
        return nullptr;
    }
    if (!name) {
        B_fail(CBE_CREATE, CBC_CREATE);
        return nullptr;
    }
    // Emptying a file that handles have open, under this name or another, would
    // pull the tree from under them.
    if (B_ctlfind(name)) {
        B_fail(CBE_CREATE, CBC_CREATE);
        return nullptr;
    }
    cbt_ctl *ctl = B_ctlalloc(name);
    if (!ctl)
        return nullptr;
    cbt_tree *tree = B_treealloc(compare, ctl);
    if (!tree) {
        B_ctlfree(ctl);
        return nullptr;
    }
    if (write_first_word(name, blksize) != 1)
        return give_up(tree, ctl);
    ctl->file = open_blks(name, B_cbtpool);
    if (!ctl->file) {
        give_up(tree, ctl);
        B_fail(CBE_OPEN, CBC_OPEN);
        return nullptr;
    }
    B_ctl_note_identity(ctl);
    if (B_ctlmake(ctl, blksize) != 1) {
        close_blks(ctl->file);
        return give_up(tree, ctl);
    }
    ctl->opens++;
    return tree;
}
