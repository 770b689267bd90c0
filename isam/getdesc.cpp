// The key field names of an index, in one array kept between calls.
#include "isam/isamint.h"

#include <cstdlib>

namespace {

// Array handed out by igetdesc and reused by its next call, so a caller's earlier result is
// overwritten or freed; a null db releases it.
char **kept_fields = nullptr;
int kept_capacity = 0;

void release_kept(void)
{
    std::free(kept_fields);
    kept_fields = nullptr;
    kept_capacity = 0;
}

} // namespace

char **igetdesc(isam_db *db, isam_index *index)
{
    isam_errno = IE_OK;
    if (!db) {
        release_kept();
        return nullptr;
    }
    if (!I_db_valid(db)) {
        isam_errno = IE_BADDB;
        return nullptr;
    }
    if (!I_index_valid(db, index)) {
        isam_errno = IE_BADINDEX;
        return nullptr;
    }
    // Grows only when too small, with one entry more for the closing null: three key fields need
    // four entries, which then also serve an index of two.
    if (kept_capacity < index->nkeyfields + 1) {
        release_kept();
        kept_fields = static_cast<char **>(std::malloc((index->nkeyfields + 1) * sizeof(char *)));
        if (!kept_fields) {
            isam_errno = IE_NOMEM;
            return nullptr;
        }
        kept_capacity = index->nkeyfields + 1;
    }
    // Only pointers are copied; the name strings remain the database's.
    for (int i = 0; i < index->nkeyfields; i++)
        kept_fields[i] = db->field_names[index->keyfields[i]];
    kept_fields[index->nkeyfields] = nullptr;
    return kept_fields;
}
