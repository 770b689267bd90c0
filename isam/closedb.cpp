// Closing a database: its index file with every index, then its data file, each
// giving up its lock.
#include "blocks/blocks.h"
#include "cbt/cbt.h"
#include "dos/bytes.h"
#include "dos/file.h"
#include "isam/isamint.h"

#include <cstdlib>

// Closing runs in layers: iclose_db flushes, closes the index trees, takes the unfinished mark off
// the header, then closes the data file and frees the database. Once the handle is accepted, a
// failing step turns the result to -1 but the later ones still run, so locks and memory are given
// up regardless. The order matters, since I_dfclose frees the structure the other steps work on.
int I_iclose(isam_db *db, isam_index *index)
{
    int result = 1;
    std::free(index->name);
    index->name = nullptr;
    if (index->tree && cbclose(index->tree) != 1) {
        isam_errno = IE_CBT;
        result = -1;
    }
    std::free(index->keyfields);
    del_member(&db->indexes, index);
    std::free(index);
    return result;
}

namespace {

int close_tree(cbt_tree **tree)
{
    int result = 1;
    if (*tree && cbclose(*tree) != 1) {
        isam_errno = IE_CBT;
        result = -1;
    }
    *tree = nullptr;
    return result;
}

} // namespace

int I_ifclose(isam_db *db)
{
    int result = 1;
    std::free(db->index_name);
    db->index_name = nullptr;
    if (close_tree(&db->desc_tree) != 1)
        result = -1;
    if (close_tree(&db->free_tree) != 1)
        result = -1;
    // I_iclose unlinks the index it is given, so the head changes on each pass and the loop ends;
    // nindexes is lowered here because I_iclose leaves it alone.
    while (db->indexes) {
        if (I_iclose(db, db->indexes) != 1)
            result = -1;
        db->nindexes--;
    }
    I_unlock_file(&db->index_lock);
    return result;
}

int I_dfclose(isam_db *db)
{
    int result = 1;
    std::free(db->data_name);
    db->data_name = nullptr;
    if (db->data_fd != -1) {
        if (dos_close(db->data_fd) != 0) {
            isam_errno = IE_IO;
            result = -1;
        }
        db->data_fd = -1;
    }
    I_unlock_file(&db->data_lock);
    // Has no effect after I_ifclose, which has already set this lock to -1.
    I_unlock_file(&db->index_lock);
    std::free(db->field_names);
    std::free(db->names_text);
    del_member(&I_db_objs, db);
    std::free(db);
    return result;
}

namespace {

// The unfinished mark taken off the header once everything else is in the host
// files: the field count written without it, straight to the host.
int finish(isam_db *db)
{
    uint8_t count[2];
    put_le16(count, (uint16_t)db->nfields);
    if (dos_pwrite_now(db->data_fd, count, 2, 2) != 2)
        return I_fail(IE_IO);
    db->unfinished = 0;
    return 1;
}

} // namespace

// Clears the flag that lets iclose_db call finish, so a header carrying the mark keeps it after
// closing.
int imark_unfinished(isam_db *db)
{
    isam_errno = IE_OK;
    if (!I_db_valid(db))
        return I_fail(IE_BADDB);
    db->finish_at_close = 0;
    return 1;
}

int iclose_db(isam_db *db)
{
    isam_errno = IE_OK;
    if (!I_db_valid(db))
        return I_fail(IE_BADDB);
    I_gather_end(db);
    int result = 1;
    if (iflush_db(db) != 1)
        result = -1;
    if (I_ifclose(db) != 1)
        result = -1;
    // The mark comes off only after the flush and the index close both succeeded; otherwise it
    // stays on disk. The data file must still be open here, so this precedes I_dfclose.
    if (result == 1 && db->unfinished && db->finish_at_close && db->data_fd != -1 &&
        finish(db) != 1)
        result = -1;
    if (I_dfclose(db) != 1)
        result = -1;
    return result;
}
