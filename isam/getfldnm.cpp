// The field names of a database.
#include "isam/isamint.h"

char **igetfldnames(isam_db *db)
{
    isam_errno = IE_OK;
    if (!I_db_valid(db)) {
        isam_errno = IE_BADDB;
        return nullptr;
    }
    return db->field_names;
}
