// The host interface's private directory for its database, and the machine it
// runs on: a drive for the private directory and, for a kept catalogue of the
// DOS interface, the environment's map its paths name.
#include "kestro/hostui/run.h"

#include "dos/machine.h"
#include "kestro/stop.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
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
    if (walking) {
        // The walk needs no drive of the environment: the host layer gives the
        // whole machine's directories when no operand names any.
        run.roots = run.opt.dirs;
        if (run.roots.empty() && dos_machine_host_roots(run.roots, error) < 0) {
            error_line("the drive map", error);
            return -1;
        }
    } else if (dos_machine_env_spec(spec, error) < 0)
        spec = dos_machine_spec(); // a report needs only the database's drive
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
