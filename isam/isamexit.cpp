// Ending the record manager: every open database closed, the B+tree library
// ended, and the record manager's own memory released.
#include "cbt/cbt.h"
#include "isam/isamint.h"

#include <cstdlib>

int isamexit(void)
{
    isam_errno = IE_OK;
    igetindexnames(nullptr);
    igetdesc(nullptr, nullptr);
    int16_t first_failure = 0;
    while (I_db_objs) {
        if (iclose_db(I_db_objs) != 1 && first_failure == 0)
            first_failure = isam_errno ? isam_errno : (int16_t)IE_CBT;
    }
    if (cbbufsize() != 0 && cbexit() != 1)
        first_failure = IE_CBT;
    std::free(I_db_key.buf);
    I_db_key = {nullptr, 0, 0};
    I_rlserec(&I_rec);
    isam_errno = first_failure;
    return first_failure ? -1 : 1;
}
