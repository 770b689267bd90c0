// Reading records: the record under an index into the caller's buffer, and a
// record by its address into memory of the record manager's own.
#include <cstdlib>
#include <cstring>

#include "dos/file.h"
#include "isam/isamint.h"

isam_rec I_rec = {nullptr, 0, nullptr};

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

int igetrec(isam_db *db, isam_index *index, char **vector, char *buffer, int16_t size)
{
    int32_t address = 0;
    int got = I_locate_current(db, index, &address);
    if (got != 1)
        return got;
    if (index->number == 0 && address == 0)
        return I_fail(IE_NOCURRENT);
    index->state = 1;

    int16_t word = 0;
    if (I_reclen(db->data_fd, address, &word) != 1)
        return -1;
    if (word < 0)
        return I_fail(IE_IO); // an index key that leads to a free area
    if (size < 1) {
        I_splitrec(buffer, 0, vector, db->nfields);
        return 1;
    }
    int16_t n = word < size ? word : (int16_t)(size - 1);
    if (I_getbody(db->data_fd, address, n, buffer) < 0)
        return -1;
    buffer[n] = '\0';
    I_splitrec(buffer, n, vector, db->nfields);
    return 1;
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
