// Writing the message of the current error code to standard output.
#include <cstdio>

#include "isam/isamint.h"

void iprterr(void)
{
    std::fputs(isammsg(isam_errno), stdout);
    std::fputs("\n", stdout);
}
