// The DOS version service.
#include "dos/version.h"

#include "dos/dosint.h"

// Either pointer may be null; with no machine the result is 6.22.
void dos_version(int *major, int *minor)
{
    const dos_machine *m = dos_machine_get();
    if (major)
        *major = m ? m->major : 6;
    if (minor)
        *minor = m ? m->minor : 22;
}
