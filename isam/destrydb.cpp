// Deleting a database's two files.
#include "dos/file.h"
#include "isam/isamint.h"

int idestroy_db(char *name)
{
    isam_errno = 0;
    if (idbhandle(name)) {
        isam_errno = 3;
        return -1;
    }
    isam_errno = 0;
    char data_name[I_NAME_BUF];
    char index_name[I_NAME_BUF];
    if (I_mkfilenames(name, data_name, index_name) != 1)
        return -1;
    int result = 1;
    if (dos_unlink(data_name) != 0) {
        isam_errno = 10;
        result = -1;
    }
    if (dos_unlink(index_name) != 0) {
        isam_errno = 10;
        result = -1;
    }
    return result;
}
