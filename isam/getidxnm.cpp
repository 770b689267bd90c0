// The names of a database's open indexes, in one array kept between calls.
#include "isam/isamint.h"

#include <cstdlib>

namespace {

// The array is reused by later calls, whichever database they name; the names it points at belong
// to the indexes.
char **kept_names = nullptr;
int kept_capacity = 0;

} // namespace

char **igetindexnames(isam_db *db)
{
    isam_errno = IE_OK;
    if (!I_db_valid(db)) {
        if (db) {
            isam_errno = IE_BADDB;
        } else {
            // A null db releases the array, as isamexit does; isam_errno stays IE_OK.
            std::free(kept_names);
            kept_names = nullptr;
            kept_capacity = 0;
        }
        return nullptr;
    }
    // One entry beyond the indexes holds the closing null: 3 indexes need capacity 4.
    if (kept_capacity < db->nindexes + 1) {
        std::free(kept_names);
        kept_capacity = 0;
        kept_names = static_cast<char **>(std::malloc((db->nindexes + 1) * sizeof(char *)));
        if (!kept_names) {
            isam_errno = IE_NOMEM;
            return nullptr;
        }
        kept_capacity = db->nindexes + 1;
    }
    int n = 0;
    // Bounding n keeps a list longer than nindexes inside the array.
    for (isam_index *index = db->indexes; index && n < db->nindexes; index = index->link)
        kept_names[n++] = index->name;
    kept_names[n] = nullptr;
    return kept_names;
}
