// The host interface's private directory for its database, and the machine it
// runs on: a drive for the private directory and, for a kept catalogue of the
// DOS interface, the environment's map its paths name.
#include "dos/file.h"
#include "dos/machine.h"
#include "kestro/hostui/run.h"
#include "kestro/stop.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Remove what the run made in its private directory, then the directory (by its
// name only while that still names the directory held open).
void remove_private(host_run &run)
{
    if (run.tmp_fd < 0)
        return;
    stop_guard(nullptr, nullptr, nullptr);
    unlinkat(run.tmp_fd, private_name(".DB").c_str(), 0);
    unlinkat(run.tmp_fd, private_name(".IDX").c_str(), 0);
    struct stat held, named;
    if (fstat(run.tmp_fd, &held) == 0 &&
        fstatat(AT_FDCWD, run.tmp.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        rmdir(run.tmp.c_str());
    close(run.tmp_fd);
    run.tmp_fd = -1;
    run.tmp.clear();
}

namespace {

// The directory mkdtemp made, opened without following a link: ours and mode 0700,
// or it was replaced after it was made (whoever owns $TMPDIR can rename entries
// of it) and is refused. The descriptor, or -1 with errno set.
int open_made_dir(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700)
        return fd;
    close(fd);
    errno = EPERM;
    return -1;
}

// The private directory's name for messages: its parent's canonical path and the
// name mkdtemp gave it.
std::string shown_name(const std::string &path)
{
    const size_t slash = path.rfind('/');
    const std::string parent = path.substr(0, slash ? slash : 1);
    char real[PATH_MAX];
    if (!realpath(parent.c_str(), real))
        return path;
    const std::string dir = real;
    return (dir == "/" ? "" : dir) + path.substr(slash);
}

// The page cache of a host run: 2 MiB unless KESTRO_CACHE sets it. A host
// catalogue's index is built in key order and read in key order, its records
// are appended and read by address once: a larger cache saves no measurable
// time there, and at the default 4 MiB it would be the run's largest piece of
// memory, filled anew by the index's build and by the report.
constexpr long HOST_CACHE_BYTES = 2048L * 1024;

// KESTRO_CACHE as the host layer takes it: "off" or a number of KiB; anything
// else leaves the default.
bool cache_bound_given()
{
    const char *given = std::getenv("KESTRO_CACHE");
    if (!given || !*given)
        return false;
    if (std::strcmp(given, "off") == 0)
        return true;
    char *end = nullptr;
    const long kib = std::strtol(given, &end, 10);
    return *end == '\0' && kib >= 0 && kib <= LONG_MAX / 2048;
}

void bound_host_cache()
{
    if (!cache_bound_given())
        dos_cache_configure(HOST_CACHE_BYTES);
}

} // namespace

int make_private(host_run &run)
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestro.XXXXXX";
    if (!mkdtemp(pattern.data())) {
        error_line(pattern, std::strerror(errno));
        return -1;
    }
    run.tmp_fd = open_made_dir(pattern);
    if (run.tmp_fd < 0) {
        const bool replaced = errno == EPERM || errno == ELOOP || errno == ENOTDIR;
        const std::string why = replaced ? "the private directory was replaced after it was made "
                                           "(whoever owns its parent directory can do that)"
                                         : std::strerror(errno);
        if (!replaced)
            rmdir(pattern.c_str()); // ours, and empty
        error_line(pattern, why);
        return -1;
    }
    run.tmp = shown_name(pattern);
    stop_guard_held(run.tmp_fd, private_name(".DB").c_str(), private_name(".IDX").c_str(),
                    run.tmp.c_str());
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
    db.dir_fd = run.tmp_fd;
    db.entry = "the database's directory";
    spec.drives.push_back(db);
    spec.cwd = run.tmp;
    run.db_letter = db.letter;
    run.db_name = std::string(1, db.letter) + ":\\" + DB_BASE;
    return 1;
}

int install_machine(host_run &run, bool walking)
{
    bound_host_cache();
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
