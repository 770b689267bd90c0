// DOS names on the host: a DOS path (drive, absolute or relative to the drive's
// current directory) becomes the drive's host directory followed by components,
// each looked up without regard to ASCII case; on a drive whose directory is held
// open, the components relative to its descriptor.
#include "dos/dosint.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool equal_ignoring_case(const char *a, const std::string &b)
{
    size_t i = 0;
    for (; a[i] && i < b.size(); i++)
        if (dos_lower(a[i]) != dos_lower(b[i]))
            return false;
    return !a[i] && i == b.size();
}

// Whether an entry is there: path relative to at (AT_FDCWD or a drive's directory
// held open), links not followed.
bool exists(int at, const std::string &path)
{
    struct stat st;
    return fstatat(at, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The entry of dir (relative to at) equal to name without regard to case, the first
// in byte order of names when there are several; empty when there is none.
std::string find_ignoring_case(int at, const std::string &dir, const std::string &name)
{
    std::string found;
    const int fd = openat(at, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0)
            close(fd);
        return found;
    }
    while (struct dirent *e = readdir(d)) {
        if (equal_ignoring_case(e->d_name, name) && (found.empty() || found > e->d_name))
            found = e->d_name;
    }
    closedir(d);
    return found;
}

// The names the host calls take for a resolved name: its host path, or the names
// below a drive held open, relative to its descriptor.
void set_at(const dos_drive &d, dos_resolved &r)
{
    r.at_fd = d.dir_fd >= 0 ? d.dir_fd : AT_FDCWD;
    if (d.dir_fd < 0) {
        r.at_path = r.host;
        return;
    }
    r.at_path = ".";
    for (const std::string &c : r.comps)
        r.at_path += "/" + c;
}

} // namespace

std::vector<std::string> dos_components_below(const std::string &dir, const std::string &path)
{
    std::vector<std::string> comps;
    size_t pos = dir == "/" ? 1 : dir.size() + 1;
    while (pos < path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > pos)
            comps.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return comps;
}

std::string dos_join_host(const std::string &dir, const std::vector<std::string> &comps)
{
    std::string path = dir;
    for (const std::string &c : comps) {
        if (path.empty() || path.back() != '/')
            path += '/';
        path += c;
    }
    return path;
}

int dos_resolve(const char *name, dos_resolved &out)
{
    dos_machine *m = dos_machine_get();
    if (!m) {
        out = dos_resolved();
        errno = ENOENT;
        return -1;
    }
    return dos_resolve_on(*m, name, out);
}

int dos_parse_name(const dos_machine &m, const char *name, dos_resolved &out)
{
    out = dos_resolved();
    const char *p = name ? name : "";
    int drive = m.current;
    if (p[0] && p[1] == ':') {
        if (!dos_is_letter(p[0])) {
            errno = ENOENT;
            return -1;
        }
        drive = dos_lower(p[0]) - 'a';
        p += 2;
    }
    const dos_drive &d = m.drives[drive];
    if (!d.mapped) {
        errno = ENOENT;
        return -1;
    }
    if (*p != '\\' && *p != '/')
        out.comps = d.cwd;
    // Components as written, "." and ".." taken out; ".." stops at the drive's root.
    while (*p) {
        while (*p == '\\' || *p == '/')
            p++;
        const char *end = p;
        while (*end && *end != '\\' && *end != '/')
            end++;
        std::string c(p, size_t(end - p));
        p = end;
        if (c.empty() || c == ".")
            continue;
        if (c == "..") {
            if (!out.comps.empty())
                out.comps.pop_back();
            continue;
        }
        out.comps.push_back(std::move(c));
    }
    out.drive = drive;
    out.host = dos_join_host(d.dir, out.comps);
    set_at(d, out);
    return 0;
}

void dos_lookup(const dos_machine &m, dos_resolved &r)
{
    // Each component: the exact name, else one that differs only in case, else the
    // name as written (and the rest as written, below one that is missing).
    const dos_drive &d = m.drives[r.drive];
    const int at = d.dir_fd >= 0 ? d.dir_fd : AT_FDCWD;
    std::string cur = d.dir_fd >= 0 ? "." : d.dir;
    bool found = true;
    for (std::string &c : r.comps) {
        std::string next = dos_join_host(cur, {c});
        if (found && !exists(at, next)) {
            std::string other = find_ignoring_case(at, cur, c);
            if (other.empty()) {
                found = false;
            } else {
                c = other;
                next = dos_join_host(cur, {c});
            }
        }
        cur = std::move(next);
    }
    r.host = dos_join_host(d.dir, r.comps);
    set_at(d, r);
}

int dos_resolve_on(const dos_machine &m, const char *name, dos_resolved &out)
{
    if (dos_parse_name(m, name, out) < 0)
        return -1;
    // When the whole path exists as written, every component matched exactly.
    if (!out.comps.empty() && !exists(out.at_fd, out.at_path))
        dos_lookup(m, out);
    return 0;
}
