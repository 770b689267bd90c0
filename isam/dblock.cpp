// A database's files as host files: the advisory locks by which a database open
// in one process is refused to every other, and the open database that already
// has a given data file, under whatever name it was opened.
#include "dos/lock.h"
#include "isam/isamint.h"

int I_lock_file(const char *file_name, int16_t *lock)
{
    if (*lock >= 0)
        return 1;
    int got = dos_lock(file_name, nullptr);
    if (got == DOS_LOCK_BUSY)
        return I_fail(IE_LOCKED);
    if (got < 0 || got > INT16_MAX) {
        dos_unlock(got);
        return 0; // no such file, or none that can be locked: opening it tells
    }
    *lock = (int16_t)got;
    return 1;
}

void I_note_identity(isam_db *db, const char *data_name)
{
    dos_file_id id = {0, 0};
    dos_file_identity(data_name, &id);
    db->data_dev = id.dev;
    db->data_ino = id.ino;
}

void I_unlock_file(int16_t *lock)
{
    if (*lock >= 0)
        dos_unlock(*lock);
    *lock = -1;
}

isam_db *I_db_of_file(const char *data_name)
{
    for (isam_db *db = I_db_objs; db; db = db->link)
        if (db->data_name && I_same_name(db->data_name, data_name))
            return db;
    dos_file_id id;
    if (dos_file_identity(data_name, &id) != 1)
        return nullptr;
    for (isam_db *db = I_db_objs; db; db = db->link)
        if (db->data_fd >= 0 && (db->data_dev != 0 || db->data_ino != 0) &&
            db->data_dev == id.dev && db->data_ino == id.ino)
            return db;
    return nullptr;
}
