// Finding an open database by its name (without regard to case, as DOS names go).
#include "isam/isamint.h"

#include <cstring>

isam_db *idbhandle(char *name)
{
    char data_name[I_NAME_BUF];
    if (!I_mkdata_filename(name, data_name, I_NAME_LIMIT)) {
        isam_errno = IE_NAME;
        return nullptr;
    }
    for (isam_db *db = I_db_objs; db; db = db->link)
        if (db->data_name && I_same_name(db->data_name, data_name))
            return db;
    return nullptr;
}
