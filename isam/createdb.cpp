// Creating a database: the data file with its header of field names, and the index
// file holding the descriptor of the Physical Index; files that another process
// holds are refused untouched.
#include "cbt/cbt.h"
#include "dos/bytes.h"
#include "dos/file.h"
#include "dos/lock.h"
#include "isam/isamint.h"

#include <cstdlib>
#include <cstring>

namespace {

// Write the header: the names from offset 4 on, then the two words at offset 0,
// so that the header is complete only once both are written; the field count
// carries the unfinished mark until the database is closed cleanly. 1, or -1.
int write_header(int fd, const char **field_names, int nfields, uint32_t names_len)
{
    char *names = static_cast<char *>(std::malloc(names_len + 1));
    if (!names)
        return -1;
    char *p = names;
    for (int i = 0; i < nfields; i++) {
        size_t n = std::strlen(field_names[i]) + 1;
        std::memcpy(p, field_names[i], n);
        p += n;
    }
    int wrote = dos_pwrite(fd, names, names_len, 4);
    std::free(names);
    if (wrote != (int)names_len)
        return -1;
    uint8_t head[4];
    put_le16(head, (uint16_t)names_len);
    put_le16(head + 2, (uint16_t)(nfields | I_UNFINISHED));
    return dos_pwrite(fd, head, 4, 0) == 4 ? 1 : -1;
}

// Make the file when it is missing (*made) and lock it: 1; -1 with IE_LOCKED when
// another process holds it, IE_IO when it cannot be made or locked.
int lock_made_file(const char *file_name, int16_t *lock, bool *made)
{
    dos_file_id id;
    *made = dos_file_identity(file_name, &id) == 0;
    if (dos_make(file_name) != 0)
        return I_fail(IE_IO);
    const int got = I_lock_file(file_name, lock);
    return got == 1 ? 1 : got < 0 ? -1 : I_fail(IE_IO);
}

// Both files made when missing and locked: 1 (*made_index when the index file
// was made here), or -1 with the locks given up and the files made here removed
// again.
int lock_both(const char *data_name, const char *index_name, int16_t *data_lock,
              int16_t *index_lock, bool *made_index_out)
{
    bool made_data = false;
    bool &made_index = *made_index_out;
    if (lock_made_file(data_name, data_lock, &made_data) == 1 &&
        lock_made_file(index_name, index_lock, &made_index) == 1)
        return 1;
    const int16_t code = isam_errno;
    if (made_data)
        dos_unlink(data_name);
    if (made_index)
        dos_unlink(index_name);
    I_unlock_file(data_lock);
    I_unlock_file(index_lock);
    isam_errno = code;
    return -1;
}

} // namespace

int I_dfcreate(const char *data_name, const char **field_names)
{
    // The header's length is a 16-bit number, the field count a signed one.
    int nfields = 0;
    uint32_t names_len = 0;
    for (; field_names && field_names[nfields]; nfields++) {
        names_len += (uint32_t)std::strlen(field_names[nfields]) + 1;
        if (nfields >= 32767 || names_len > 65535 - 4)
            return I_fail(IE_IO);
    }
    int fd = dos_create(data_name);
    if (fd < 0)
        return I_fail(IE_IO);
    int written = write_header(fd, field_names, nfields, names_len);
    int closed = dos_close(fd);
    if (written != 1 || closed != 0) {
        isam_errno = IE_IO;
        dos_unlink(data_name);
        return -1;
    }
    return 1;
}

int I_ifcreate(const char *index_name, int16_t blksize)
{
    cbt_tree *tree = cbcreate(index_name, I_compare, blksize);
    if (!tree) {
        isam_errno = cberrcode == CBE_BLKSIZE ? IE_BLKSIZE : IE_CBT;
        dos_unlink(index_name);
        return -1;
    }
    int result = 1;
    int capacity = cbbufsize() - I_CBT_KEY_RESERVE;
    uint8_t *desc = static_cast<uint8_t *>(std::malloc(cbbufsize()));
    if (!desc) {
        isam_errno = IE_NOMEM;
        result = -1;
    } else {
        int len = I_mkdesc(iphysical, nullptr, desc, capacity);
        if (len < 0 || cbinsert(tree, desc, len, 0, 0) != 1) {
            isam_errno = len < 0 ? IE_KEYLEN : IE_CBT;
            result = -1;
        }
        std::free(desc);
    }
    if (cbclose(tree) != 1 && result == 1) {
        isam_errno = IE_CBT;
        result = -1;
    }
    if (result != 1)
        dos_unlink(index_name);
    return result;
}

isam_db *icreate_db(char *name, int16_t blksize, const char **field_names)
{
    if (I_begin_open(name) != 1)
        return nullptr;
    char data_name[I_NAME_BUF];
    char index_name[I_NAME_BUF];
    if (I_mkfilenames(name, data_name, index_name) != 1)
        return nullptr;
    // The same files open under another writing of the name.
    if (I_db_of_file(data_name)) {
        isam_errno = IE_INUSE;
        return nullptr;
    }
    // Files that another process has open are left as they are: both files are
    // made when missing and locked before either is emptied, so a creator that
    // loses the race for them never truncates the winner's. The locks are kept
    // through the creation and handed to the open database.
    int16_t data_lock = -1, index_lock = -1;
    bool made_index = false;
    if (lock_both(data_name, index_name, &data_lock, &index_lock, &made_index) != 1)
        return nullptr;
    if (I_dfcreate(data_name, field_names) != 1 || I_lock_file(data_name, &data_lock) < 0) {
        if (made_index)
            dos_unlink(index_name);
        I_unlock_file(&data_lock);
        I_unlock_file(&index_lock);
        return nullptr;
    }
    if (I_ifcreate(index_name, blksize) != 1 || I_lock_file(index_name, &index_lock) < 0) {
        dos_unlink(data_name);
        I_unlock_file(&data_lock);
        I_unlock_file(&index_lock);
        return nullptr;
    }
    isam_db *db = I_opendb(name, data_lock, index_lock);
    if (db)
        db->finish_at_close = 1;
    return db;
}
