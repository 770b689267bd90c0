// The length word at the start of every slot of the data file: a record's body
// length, or minus the size of a free area. Read and written in place, little-endian.
#include "dos/bytes.h"
#include "dos/file.h"
#include "isam/isamint.h"

int I_putlen(int fd, int32_t address, int16_t word)
{
    uint8_t bytes[2];
    put_le16(bytes, (uint16_t)word);
    // Written through at once, behind the records the cache holds back.
    if (dos_pwrite_now(fd, bytes, 2, address) != 2)
        return I_fail(IE_IO);
    return 1;
}

int I_reclen(int fd, int32_t address, int16_t *word)
{
    uint8_t bytes[2];
    if (address < 0 || dos_pread(fd, bytes, 2, address) != 2) {
        *word = 0;
        return I_fail(IE_IO);
    }
    *word = (int16_t)get_le16(bytes);
    return 1;
}
