// Current drive, select drive (which reports the number of logical drives) and the
// current directory of a drive.
#include "dos/drive.h"

#include "dos/dosint.h"

int dos_get_drive()
{
    dos_machine *m = dos_machine_get();
    return m ? m->current : 2;
}

int dos_select_drive(int drive)
{
    dos_machine *m = dos_machine_get();
    if (!m)
        return 0;
    if (drive >= 0 && drive < 26 && m->drives[drive].mapped)
        m->current = drive;
    return m->logical_drives;
}

int dos_get_curdir(int drive, std::string &dir)
{
    dir.clear();
    dos_machine *m = dos_machine_get();
    if (!m)
        return -1;
    int i = drive == 0 ? m->current : drive - 1;
    if (i < 0 || i >= 26 || !m->drives[i].mapped)
        return -1;
    for (const std::string &c : m->drives[i].cwd) {
        if (!dir.empty())
            dir += '\\';
        dir += c;
    }
    return 0;
}
