// Control records: one per open index file, mirroring block 0 (block size, root,
// last block, first and last leaf, free chain, height) under a parity word.
// Allocation, lookup by name or host file, release, validity, and making, loading
// and saving block 0.
#include "cbt/cbtint.h"
#include "dos/lock.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

cbt_ctl *open_ctls; // every open control record, newest first

// The persistent fields in their block 0 layout.
void fields_to_bytes(const cbt_ctl *ctl, uint8_t *b)
{
    B_wr16(b + 0, ctl->blksize);
    B_wr32(b + 2, ctl->root);
    B_wr32(b + 6, ctl->last_blk);
    B_wr32(b + 10, ctl->first_leaf);
    B_wr32(b + 14, ctl->last_leaf);
    B_wr32(b + 18, ctl->free_head);
    B_wr16(b + 22, ctl->height);
}

void fields_from_bytes(cbt_ctl *ctl, const uint8_t *b)
{
    ctl->blksize = (int16_t)B_rd16(b + 0);
    ctl->root = B_rd32(b + 2);
    ctl->last_blk = B_rd32(b + 6);
    ctl->first_leaf = B_rd32(b + 10);
    ctl->last_leaf = B_rd32(b + 14);
    ctl->free_head = B_rd32(b + 18);
    ctl->height = (int16_t)B_rd16(b + 22);
}

int16_t record_parity(const cbt_ctl *ctl)
{
    uint8_t b[CTL_FIELDS];
    fields_to_bytes(ctl, b);
    return (int16_t)B_calc_parity(b, CTL_WORDS);
}

bool in_file(int32_t blkno, int32_t last_blk) { return blkno >= 0 && blkno <= last_blk; }

// Fields that no index file can hold, though the parity matches: a block size
// the file and the pool disagree on or too small for a node, block numbers
// outside the file, a height that does not go with the root.
bool fields_possible(const cbt_ctl *ctl)
{
    if (ctl->blksize != ctl->file->blksize || ctl->blksize < MIN_BLKSIZE ||
        ctl->blksize > B_cbtpool->blksize)
        return false;
    if (ctl->last_blk < 0 || ctl->last_blk > INT32_MAX / ctl->blksize - 1)
        return false;
    if (!in_file(ctl->root, ctl->last_blk) || !in_file(ctl->first_leaf, ctl->last_blk) ||
        !in_file(ctl->last_leaf, ctl->last_blk) || !in_file(ctl->free_head, ctl->last_blk))
        return false;
    if (ctl->root == 0)
        return ctl->height == 0 && ctl->first_leaf == 0 && ctl->last_leaf == 0;
    return ctl->height > 0 && ctl->first_leaf != 0 && ctl->last_leaf != 0;
}

} // namespace

cbt_ctl *B_ctlalloc(const char *name)
{
    size_t len = std::strlen(name);
    auto *ctl = static_cast<cbt_ctl *>(std::malloc(sizeof(cbt_ctl) + len + 2));
    if (!ctl) {
        B_fail(CBE_NOMEM, CBC_CTLALLOC);
        return nullptr;
    }
    std::memset(ctl, 0, sizeof(cbt_ctl));
    ctl->name = reinterpret_cast<char *>(ctl + 1);
    std::memcpy(ctl->name, name, len + 1);
    add_member(&open_ctls, ctl);
    return ctl;
}

cbt_ctl *B_ctlfind(const char *name)
{
    for (cbt_ctl *ctl = open_ctls; ctl; ctl = ctl->next)
        if (std::strcmp(ctl->name, name) == 0)
            return ctl;
    dos_file_id id;
    if (dos_file_identity(name, &id) != 1)
        return nullptr;
    for (cbt_ctl *ctl = open_ctls; ctl; ctl = ctl->next)
        if (ctl->has_id && ctl->dev == id.dev && ctl->ino == id.ino)
            return ctl;
    return nullptr;
}

void B_ctl_note_identity(cbt_ctl *ctl)
{
    dos_file_id id;
    ctl->has_id = dos_file_identity(ctl->name, &id) == 1;
    if (ctl->has_id) {
        ctl->dev = id.dev;
        ctl->ino = id.ino;
    }
}

int B_ctlfree(cbt_ctl *ctl)
{
    if (!B_is_ctl_valid(ctl))
        return -1;
    del_member(&open_ctls, ctl);
    std::free(ctl);
    return 1;
}

int B_is_ctl_valid(cbt_ctl *ctl)
{
    if (ctl && is_member(&open_ctls, ctl))
        return 1;
    B_fail(CBE_BADCTL, CBC_VALID);
    return 0;
}

int B_calc_parity(const uint8_t *words, int count)
{
    int parity = 0;
    for (int i = 0; i < count; i++)
        parity ^= B_rd16(words + 2 * i);
    return (int16_t)parity;
}

int B_ctlmake(cbt_ctl *ctl, int blksize)
{
    ctl->blksize = (int16_t)blksize;
    ctl->root = ctl->last_blk = ctl->first_leaf = ctl->last_leaf = ctl->free_head = 0;
    ctl->height = 0;
    ctl->parity = record_parity(ctl);
    auto *block = static_cast<uint8_t *>(empty_blk(ctl->file, 0));
    if (!block)
        return B_fail(CBE_NOBUF, CBC_CTLMAKE);
    fields_to_bytes(ctl, block);
    B_wr16(block + CTL_PARITY, ctl->parity);
    if (put_blk(ctl->file, block, 1) != 1)
        return B_fail(CBE_WRITE, CBC_CTLMAKE);
    return 1;
}

int B_ctlload(cbt_ctl *ctl)
{
    if (!B_is_ctl_valid(ctl)) {
        cbconcode = CBC_CTLLOAD;
        return -1;
    }
    // A block too small for the record, or for any node, is no index file's.
    if (ctl->file->blksize < MIN_BLKSIZE)
        return B_fail(CBE_PARITY, CBC_CTLLOAD);
    auto *block = static_cast<uint8_t *>(get_blk(ctl->file, 0));
    if (!block)
        return B_fail(CBE_READ, CBC_CTLLOAD);
    int stored = B_rd16(block + CTL_PARITY);
    if (B_calc_parity(block, CTL_WORDS) != stored) {
        rlse_blk(ctl->file, block);
        return B_fail(CBE_PARITY, CBC_CTLLOAD);
    }
    fields_from_bytes(ctl, block);
    ctl->parity = (int16_t)stored;
    if (rlse_blk(ctl->file, block) != 1)
        return B_fail(CBE_RELEASE, CBC_CTLLOAD);
    if (!fields_possible(ctl))
        return B_fail(CBE_PARITY, CBC_CTLLOAD);
    return 1;
}

int B_ctlsave(cbt_ctl *ctl)
{
    if (!B_is_ctl_valid(ctl)) {
        cbconcode = CBC_CTLSAVE;
        return -1;
    }
    auto *block = static_cast<uint8_t *>(get_blk(ctl->file, 0));
    if (!block)
        return B_fail(CBE_READ, CBC_CTLSAVE);
    fields_to_bytes(ctl, block);
    ctl->parity = record_parity(ctl);
    B_wr16(block + CTL_PARITY, ctl->parity);
    if (put_blk(ctl->file, block, 1) != 1)
        return B_fail(CBE_WRITE, CBC_CTLSAVE);
    return 1;
}
