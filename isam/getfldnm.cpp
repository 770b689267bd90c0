// The field names of a database.
#include "isam/isamint.h"

char **igetfldnames(isam_db *db)
{
    isam_errno = 0;
    if (!I_db_valid(db)) {
        isam_errno = 1;
        return nullptr;
    }
    return db->field_names;
}
