// Setting the record manager up: the B+tree library's buffer pool, and isamexit
// registered to run at program exit.
#include "cbt/cbt.h"
#include "isam/isamint.h"

#include <cstdlib>

namespace {

void exit_handler(void) { isamexit(); }

} // namespace

int isaminit(int16_t buffers, int16_t bufsize)
{
    if (cbbufsize() != 0)
        return I_fail(IE_INITED);
    static int registered = 0;
    if (!registered && std::atexit(exit_handler) == 0)
        registered = 1;
    if (cbinit(buffers, bufsize) != 1)
        return I_fail(IE_CBT);
    isam_errno = IE_OK;
    return 1;
}
