// Finding an open index of a database by its name.
#include "isam/isamint.h"

isam_index *ihandle(isam_db *db, const char *name)
{
    isam_errno = IE_OK;
    if (!I_db_valid(db)) {
        isam_errno = IE_BADDB;
        return nullptr;
    }
    for (isam_index *index = db->indexes; index; index = index->link)
        if (I_same_name(index->name, name))
            return index;
    isam_errno = db->index_name ? IE_NOINDEX : IE_CORRUPT;
    return nullptr;
}
