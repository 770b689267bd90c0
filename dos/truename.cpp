// The canonical-name service: the true name of a DOS path, made from the drive with
// the lowest letter, among local and network drives, whose directory holds the path.
#include "dos/truename.h"

#include "dos/dosint.h"

// The lowest local or network drive whose directory holds host, preferring one whose
// walk reaches it (a network share mounted below C:'s directory is not C:'s); -1.
static int lowest_holder(const dos_machine &m, const std::string &host)
{
    for (int pass = 0; pass < 2; pass++)
        for (int i = 0; i < 26; i++) {
            const dos_drive &d = m.drives[i];
            if (d.mapped && (d.kind == DRIVE_LOCAL || d.kind == DRIVE_NET) &&
                (pass == 0 ? dos_dir_reaches(m, d.dir, host) : dos_dir_holds(d.dir, host)))
                return i;
        }
    return -1;
}

std::string dos_truename_of(const dos_machine &m, int drive, const std::string &host)
{
    int base = m.drives[drive].base_explicit ? drive : lowest_holder(m, host);
    if (base < 0)
        base = drive;
    std::string name = m.drives[base].base; // C:\ and \\SRV\SHARE\ end in a backslash, C:\WORK not
    for (const std::string &c : dos_components_below(m.drives[base].dir, host)) {
        if (name.back() != '\\')
            name += '\\';
        name += c;
    }
    return name;
}

int dos_truename(const char *path, std::string &truename)
{
    truename.clear();
    dos_machine *m = dos_machine_get();
    dos_resolved r;
    if (!m || dos_resolve_on(*m, path, r) < 0)
        return -1;
    truename = dos_truename_of(*m, r.drive, r.host);
    return 0;
}
