// Deleting a database's two files, unless it is open here or in another process.
#include "dos/file.h"
#include "isam/isamint.h"

int idestroy_db(char *name)
{
    isam_errno = IE_OK;
    if (idbhandle(name))
        return I_fail(IE_INUSE);
    isam_errno = IE_OK;
    char data_name[I_NAME_BUF];
    char index_name[I_NAME_BUF];
    if (I_mkfilenames(name, data_name, index_name) != 1)
        return -1;
    if (I_db_of_file(data_name))
        return I_fail(IE_INUSE);
    // Files that another process holds stay.
    int16_t data_lock = -1, index_lock = -1;
    if (I_lock_file(data_name, &data_lock) < 0 || I_lock_file(index_name, &index_lock) < 0) {
        I_unlock_file(&data_lock);
        return -1;
    }
    int result = 1;
    if (dos_unlink(data_name) != 0) {
        isam_errno = IE_NOFILE;
        result = -1;
    }
    if (dos_unlink(index_name) != 0) {
        isam_errno = IE_NOFILE;
        result = -1;
    }
    I_unlock_file(&data_lock);
    I_unlock_file(&index_lock);
    return result;
}
