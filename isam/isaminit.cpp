// Setting the record manager up: the B+tree library's buffer pool, and isamexit
// registered to run at program exit.
#include <cstdlib>

#include "cbt/cbt.h"
#include "isam/isamint.h"

namespace {

void exit_handler(void) { isamexit(); }

} // namespace

int isaminit(int16_t buffers, int16_t bufsize)
{
    if (cbbufsize() != 0) {
        isam_errno = 22;
        return -1;
    }
    static int registered = 0;
    if (!registered && std::atexit(exit_handler) == 0)
        registered = 1;
    if (cbinit(buffers, bufsize) != 1) {
        isam_errno = 9;
        return -1;
    }
    isam_errno = 0;
    return 1;
}
