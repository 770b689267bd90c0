// Positioned whole-block transfers: block n of a file of size-byte blocks starts
// at byte n * size. Each transfer is one positioned call of the file service, and
// anything short of the whole block is a failure. Also the length of a file, by
// which a client tells how many blocks it holds.
#include "blocks/blocks.h"
#include "dos/file.h"

#include <cstdint>

int32_t block_offset(int32_t blkno, int size)
{
    int64_t offset = int64_t{blkno} * size;
    if (offset < 0 || offset > INT32_MAX)
        return -1;
    return static_cast<int32_t>(offset);
}

namespace {

// The offset of a transfer of block blkno, or -1 when there is none to make.
int32_t transfer_offset(int32_t blkno, int size)
{
    return size < 0 ? -1 : block_offset(blkno, size);
}

} // namespace

int readblk(int fh, int32_t blkno, int size, void *dst)
{
    const int32_t offset = transfer_offset(blkno, size);
    if (offset < 0)
        return -1;
    return dos_pread(fh, dst, static_cast<unsigned>(size), offset) == size ? 1 : -1;
}

int writeblk(int fh, int32_t blkno, int size, const void *src)
{
    const int32_t offset = transfer_offset(blkno, size);
    if (offset < 0)
        return -1;
    return dos_pwrite(fh, src, static_cast<unsigned>(size), offset) == size ? 1 : -1;
}

int readblk_checked(int fh, int32_t blkno, int size, void *dst, bool *checked)
{
    *checked = false;
    const int32_t offset = transfer_offset(blkno, size);
    if (offset < 0)
        return -1;
    int marked = 0;
    if (dos_pread_checked(fh, dst, static_cast<unsigned>(size), offset, &marked) != size)
        return -1;
    *checked = marked == 1;
    return 1;
}

int writeblk_checked(int fh, int32_t blkno, int size, const void *src)
{
    const int32_t offset = transfer_offset(blkno, size);
    if (offset < 0)
        return -1;
    return dos_pwrite_checked(fh, src, static_cast<unsigned>(size), offset) == size ? 1 : -1;
}

int32_t filelen(int fh) { return dos_seek(fh, 0, DOS_SEEK_END); }
