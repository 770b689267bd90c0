// The canonical-name service: the true name of a DOS path, made from the drive with
// the lowest letter, among local and network drives, whose directory holds the path.
#include "dos/truename.h"

#include "dos/host.h"

std::string dos_truename_of(const dos_machine &m, int drive, const std::string &host) {
    int base = drive;
    if (!m.drives[drive].base_explicit)
        for (int i = 0; i < 26; i++) {
            const dos_drive &d = m.drives[i];
            if (d.mapped && (d.kind == DRIVE_LOCAL || d.kind == DRIVE_NET) &&
                dos_dir_holds(d.dir, host)) {
                base = i;
                break;
            }
        }
    std::string name = m.drives[base].base;
    bool first = true;
    for (const std::string &c : dos_components_below(m.drives[base].dir, host)) {
        if (!first)
            name += '\\';
        name += c;
        first = false;
    }
    return name;
}

int dos_truename(const char *path, std::string &truename) {
    truename.clear();
    dos_machine *m = dos_machine_get();
    dos_resolved r;
    if (!m || dos_resolve_on(*m, path, r) < 0)
        return -1;
    truename = dos_truename_of(*m, r.drive, r.host);
    return 0;
}
