// The record manager's process-wide state: the registry of open databases and
// the shared key area (made by the first open, freed at exit); allocating a
// database (entered in the registry) or an index, and the checks by which every
// operation refuses a handle that is not open. Closing takes a database out again.
#include "blocks/blocks.h"
#include "isam/isamint.h"

#include <cstdlib>

isam_db *I_db_objs = nullptr;
isam_key_area I_db_key = {nullptr, 0, 0};

int I_db_valid(isam_db *db) { return db != nullptr && is_member(&I_db_objs, db); }

int I_index_valid(isam_db *db, isam_index *index)
{
    return index != nullptr && is_member(&db->indexes, index);
}

int I_check_handles(isam_db *db, isam_index *index)
{
    if (!I_db_valid(db))
        return I_fail(IE_BADDB);
    if (!I_index_valid(db, index))
        return I_fail(IE_BADINDEX);
    return 1;
}

isam_db *I_dballoc(void)
{
    isam_db *db = static_cast<isam_db *>(std::calloc(1, sizeof(isam_db)));
    if (!db) {
        isam_errno = IE_NOMEM;
        return nullptr;
    }
    db->data_fd = -1;
    db->data_end = -1;
    db->no_free_areas = 0;
    db->data_lock = db->index_lock = -1;
    add_member(&I_db_objs, db);
    return db;
}

isam_index *I_idxalloc(void)
{
    isam_index *index = static_cast<isam_index *>(std::calloc(1, sizeof(isam_index)));
    if (!index) {
        isam_errno = IE_NOMEM;
        return nullptr;
    }
    index->state = -2;
    return index;
}
