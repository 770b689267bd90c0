// Writing the message of the current error code to standard output.
#include "isam/isamint.h"

#include <cstdio>

void iprterr(void)
{
    std::fputs(isammsg(isam_errno), stdout);
    std::fputs("\n", stdout);
}
