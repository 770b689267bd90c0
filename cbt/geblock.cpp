// Block allocation: the head of the free chain when there is one, else a new
// block of zeros at the end of the file, written to the file before it is
// counted, so that the file always holds every block it names.
#include "cbt/cbtint.h"
#include "dos/file.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace {

cbt_node *reuse_free_block(cbt_tree *tree, int32_t *blkno)
{
    cbt_ctl *ctl = tree->ctl;
    int32_t free_blk = ctl->free_head;
    if (free_blk < 1 || free_blk > ctl->last_blk) {
        B_fail(CBE_DAMAGED, CBC_GETBLOCK);
        return nullptr;
    }
    auto *node = static_cast<cbt_node *>(get_blk(ctl->file, free_blk));
    if (!node) {
        B_fail(CBE_READ, CBC_GETBLOCK);
        return nullptr;
    }
    // A chain that leads into a block still in use would hand it out twice.
    if (nd_low_path(node) != FREE_MARK) {
        rlse_blk(ctl->file, node);
        B_fail(CBE_DAMAGED, CBC_GETBLOCK);
        return nullptr;
    }
    ctl->free_head = nd_left(node);
    *blkno = free_blk;
    // The caller sets the header up; the rest starts as zeros, as a new block does.
    std::memset(node, 0, ctl->blksize);
    return node;
}

// The bytes of a new block, as large as a block can be.
const uint8_t zero_block[INT16_MAX + 1] = {};
static_assert(sizeof zero_block > size_t(std::numeric_limits<decltype(cbt_ctl::blksize)>::max()));

cbt_node *extend_file(cbt_tree *tree, int32_t *blkno)
{
    cbt_ctl *ctl = tree->ctl;
    // Block offsets are signed 32-bit: the file cannot grow past them.
    if (ctl->last_blk >= INT32_MAX / ctl->blksize - 1) {
        B_fail(CBE_WRITE, CBC_GETBLOCK);
        return nullptr;
    }
    // The new block is in the file before the control record counts it or a
    // buffer names it: a write that fails (a full disk) leaves the file, the
    // record and the pool as they were, and the file as long as the record says.
    static_assert(FREE_MARK == 0, "a block of zeros is a free block at the end of the chain");
    const int32_t new_blk = ctl->last_blk + 1;
    const int32_t offset = block_offset(new_blk, ctl->blksize);
    if (offset < 0 ||
        dos_pwrite_now(ctl->file->fh, zero_block, unsigned(ctl->blksize), offset) != ctl->blksize) {
        B_fail(CBE_WRITE, CBC_GETBLOCK);
        return nullptr;
    }
    ctl->last_blk = new_blk;
    *blkno = new_blk;
    // A buffer of zeros, as the file holds the block. Should the pool have none
    // to give, the block is a free one as it stands (low path 0, no next): it
    // goes on the free chain, which was empty, for the next allocation.
    auto *node = static_cast<cbt_node *>(empty_blk(ctl->file, new_blk));
    if (!node) {
        ctl->free_head = new_blk;
        B_fail(CBE_NOBUF, CBC_GETBLOCK);
    }
    return node;
}

} // namespace

cbt_node *B_get_empty_block(cbt_tree *tree, int32_t *blkno)
{
    if (tree->ctl->free_head != 0)
        return reuse_free_block(tree, blkno);
    return extend_file(tree, blkno);
}
