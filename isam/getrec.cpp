// Reading records: the record under an index, or at an address an index key
// gave, into the caller's buffer, and a record by its address into memory of
// the record manager's own.
#include "dos/bytes.h"
#include "dos/file.h"
#include "isam/isamint.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

isam_rec I_rec = {nullptr, 0, nullptr};

namespace {

// A slot as igetrec reads it: length word and body; and how much of it the first
// read takes.
uint8_t slot[2 + I_SLOT_MAX];
constexpr int GUESS = 512;

} // namespace

int I_getbody(int fd, int32_t address, int16_t count, char *dst)
{
    if (count < 0 || address < 0 || address > INT32_MAX - 2 ||
        dos_pread(fd, dst, (unsigned)count, address + 2) != count) {
        return I_fail(IE_IO);
    }
    return count;
}

void I_splitrec(char *body, int16_t count, char **vector, int16_t nfields)
{
    int32_t left = count;
    int i = 0; // wider than the count: the loop below runs to nfields itself
    for (; i < nfields && left > 0; i++) {
        vector[i] = body;
        size_t len = strnlen(body, (size_t)left);
        body += len + 1;
        left -= (int32_t)len + 1;
    }
    for (; i <= nfields; i++)
        vector[i] = nullptr;
}

namespace {

// The record at address into the caller's buffer: the length word and the body
// in one read, as much as the buffer takes, up to a size most records stay
// within; a longer body gets a second read.
int read_record(isam_db *db, int32_t address, char **vector, char *buffer, int16_t size)
{
    const int want = 2 + std::min(size > 1 ? size - 1 : 0, GUESS - 2);
    int read = address < 0 ? -1 : dos_pread(db->data_fd, slot, (unsigned)want, address);
    if (read < 2)
        return I_fail(IE_IO);
    const int16_t word = (int16_t)get_le16(slot);
    if (word < 0)
        return I_fail(IE_IO); // an index key that leads to a free area
    if (size < 1) {
        I_splitrec(buffer, 0, vector, db->nfields);
        return 1;
    }
    int16_t n = word < size ? word : (int16_t)(size - 1);
    if (read == want && read < 2 + n) {
        const int more =
            dos_pread(db->data_fd, slot + read, (unsigned)(2 + n - read), address + read);
        read = more < 0 ? -1 : read + more;
    }
    if (read < 2 + n)
        return I_fail(IE_IO);
    std::memcpy(buffer, slot + 2, (size_t)n);
    buffer[n] = '\0';
    I_splitrec(buffer, n, vector, db->nfields);
    return 1;
}

} // namespace

int igetrec(isam_db *db, isam_index *index, char **vector, char *buffer, int16_t size)
{
    int32_t address = 0;
    int got = I_locate_current(db, index, &address);
    if (got != 1)
        return got;
    if (index->number == 0 && address == 0)
        return I_fail(IE_NOCURRENT);
    index->state = 1;
    return read_record(db, address, vector, buffer, size);
}

int igetrecat(isam_db *db, int32_t address, char **vector, char *buffer, int16_t size)
{
    isam_errno = IE_OK;
    if (!I_db_valid(db))
        return I_fail(IE_BADDB);
    if (address < db->first_rec)
        return I_fail(IE_IO); // no slot lies in the header
    return read_record(db, address, vector, buffer, size);
}

int I_rlserec(isam_rec *rec)
{
    std::free(rec->values);
    rec->values = nullptr;
    std::free(rec->text);
    rec->text = nullptr;
    return 1;
}

isam_rec *I_fetchrec(int fd, int32_t address, int16_t nfields)
{
    I_rlserec(&I_rec);
    if (I_reclen(fd, address, &I_rec.len) != 1)
        return nullptr;
    if (I_rec.len < 0) {
        isam_errno = IE_IO;
        return nullptr;
    }
    // One byte more than the body, holding a NUL, so that a damaged body without
    // its last NUL still ends.
    I_rec.text = static_cast<char *>(std::malloc(I_rec.len + 1));
    I_rec.values = static_cast<char **>(std::malloc((nfields + 1) * sizeof(char *)));
    if (!I_rec.text || !I_rec.values) {
        I_rlserec(&I_rec);
        isam_errno = IE_NOMEM;
        return nullptr;
    }
    if (I_getbody(fd, address, I_rec.len, I_rec.text) < 0) {
        I_rlserec(&I_rec);
        return nullptr;
    }
    I_rec.text[I_rec.len] = '\0';
    I_splitrec(I_rec.text, I_rec.len, I_rec.values, nfields);
    return &I_rec;
}
