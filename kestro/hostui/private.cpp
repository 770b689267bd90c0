// The host interface's private directory for its database, and the machine it
// runs on: each DIRECTORY a drive, else the environment's map, and a drive for
// the private directory.
#include "kestro/hostui/run.h"

#include "dos/machine.h"
#include "kestro/stop.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

// Remove what the run made in its private directory, then the directory.
void remove_private(host_run &run)
{
    if (run.tmp.empty())
        return;
    stop_guard(nullptr, nullptr, nullptr);
    unlink(tmp_file(run, ".DB").c_str());
    unlink(tmp_file(run, ".IDX").c_str());
    rmdir(run.tmp.c_str());
    run.tmp.clear();
}

int make_private(host_run &run)
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestro.XXXXXX";
    if (!mkdtemp(pattern.data())) {
        error_line(pattern, std::strerror(errno));
        return -1;
    }
    char real[PATH_MAX];
    run.tmp = realpath(pattern.c_str(), real) ? real : pattern;
    stop_guard(tmp_file(run, ".DB").c_str(), tmp_file(run, ".IDX").c_str(), run.tmp.c_str());
    return 1;
}

namespace {

int resolve_dirs(const std::vector<std::string> &dirs, std::vector<std::string> &out)
{
    for (const std::string &d : dirs) {
        char real[PATH_MAX];
        struct stat st;
        if (!realpath(d.c_str(), real)) {
            error_line(d, std::strerror(errno));
            return -1;
        }
        if (stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
            error_line(d, std::strerror(ENOTDIR));
            return -1;
        }
        out.push_back(real);
    }
    if (out.size() > 24) {
        error_line("too many directories",
                   std::to_string(out.size()) + " given, at most 24 (drives C: to Z:)");
        return -1;
    }
    return 1;
}

std::string read_mountinfo()
{
    std::ifstream in("/proc/self/mountinfo");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The map the environment describes: KESTRO_DRIVES, else the mount table.
int env_spec(dos_machine_spec &spec, std::string &error)
{
    const char *drives = std::getenv("KESTRO_DRIVES");
    if (drives) {
        if (dos_parse_drives(drives, spec, error) < 0)
            return -1;
        char here[PATH_MAX];
        if (getcwd(here, sizeof here))
            for (dos_drive_spec &d : spec.drives)
                if (!d.dir.empty() && d.dir[0] != '/')
                    d.dir = std::string(here) + "/" + d.dir;
        return 1;
    }
    const std::string mounts = read_mountinfo();
    return dos_parse_mountinfo(mounts.c_str(), spec, error);
}

} // namespace

// The database's drive: A: or B: when free, else a free letter the drive loop
// passes over (a SUBST).
int add_db_drive(host_run &run, dos_machine_spec &spec)
{
    bool used[26] = {};
    for (const dos_drive_spec &d : spec.drives)
        if (d.letter >= 'A' && d.letter <= 'Z')
            used[d.letter - 'A'] = true;
        else if (d.letter >= 'a' && d.letter <= 'z')
            used[d.letter - 'a'] = true;
    int pick = -1;
    for (int i = 0; i < 26 && pick < 0; i++)
        if (!used[i])
            pick = i;
    if (pick < 0) {
        error_line("no free drive letter", "every letter A: to Z: is mapped");
        return -1;
    }
    dos_drive_spec db;
    db.letter = char('A' + pick);
    db.kind_given = true;
    db.kind = pick < 2 ? DRIVE_LOCAL : DRIVE_SUBST;
    db.dir = run.tmp;
    db.entry = "the database's directory";
    spec.drives.push_back(db);
    spec.cwd = run.tmp;
    run.db_letter = db.letter;
    run.db_name = std::string(1, db.letter) + ":\\" + DB_BASE;
    return 1;
}

int install_machine(host_run &run, bool walking)
{
    dos_machine_spec spec;
    std::string error;
    if (!run.opt.dirs.empty()) {
        std::vector<std::string> dirs;
        if (resolve_dirs(run.opt.dirs, dirs) < 0)
            return -1;
        for (size_t i = 0; i < dirs.size(); i++) {
            dos_drive_spec d;
            d.letter = char('C' + i);
            d.dir = dirs[i];
            d.entry = run.opt.dirs[i];
            spec.drives.push_back(d);
        }
    } else if (env_spec(spec, error) < 0) {
        if (walking) {
            error_line("the drive map", error);
            return -1;
        }
        spec = dos_machine_spec(); // a report needs only the database's drive
    }
    if (add_db_drive(run, spec) < 0)
        return -1;
    if (dos_machine_install(spec, error) == 1)
        return 1;
    if (!walking) {
        dos_machine_spec alone;
        if (add_db_drive(run, alone) == 1 && dos_machine_install(alone, error) == 1)
            return 1;
    }
    error_line("the drive map", error);
    return -1;
}
