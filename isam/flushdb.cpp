// Writing back a database: its index file's changed blocks, then whatever the file
// service still holds of the data file.
#include "cbt/cbt.h"
#include "dos/file.h"
#include "isam/isamint.h"

int iflush_db(isam_db *db)
{
    isam_errno = IE_OK;
    if (!I_db_valid(db))
        return I_fail(IE_BADDB);
    int result = 1;
    int flushed = 0;
    for (isam_index *index = db->indexes; index; index = index->link) {
        if (index->number == 0)
            continue;
        flushed = 1;
        if (cbflush(index->tree) != 1) {
            isam_errno = IE_CBT;
            result = -1;
        }
    }
    // Every handle on the file writes back the whole file. Without a defined index
    // the free-space keys still need writing back: use the descriptor handle.
    if (!flushed && db->desc_tree && cbflush(db->desc_tree) != 1) {
        isam_errno = IE_CBT;
        result = -1;
    }
    if (db->data_fd != -1 && dos_commit(db->data_fd) != 0) {
        if (result == 1)
            isam_errno = IE_IO;
        result = -1;
    }
    return result;
}
