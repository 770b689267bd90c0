// Writing back a database: its index file's changed blocks, then whatever the file
// service still holds of the data file.
#include "cbt/cbt.h"
#include "dos/file.h"
#include "isam/isamint.h"

int iflush_db(isam_db *db)
{
    isam_errno = 0;
    if (!I_db_valid(db)) {
        isam_errno = 1;
        return -1;
    }
    int result = 1;
    int flushed = 0;
    for (isam_index *index = db->indexes; index; index = index->link) {
        if (index->number == 0)
            continue;
        flushed = 1;
        if (cbflush(index->tree) != 1) {
            isam_errno = 9;
            result = -1;
        }
    }
    // Every handle on the file writes back the whole file. Without a defined index
    // the free-space keys still need writing back: use the descriptor handle.
    if (!flushed && db->desc_tree && cbflush(db->desc_tree) != 1) {
        isam_errno = 9;
        result = -1;
    }
    if (db->data_fd != -1 && dos_commit(db->data_fd) != 0) {
        if (result == 1)
            isam_errno = 7;
        result = -1;
    }
    return result;
}
