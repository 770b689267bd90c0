// The content engine's opening of files: each file opened with no symbolic link
// followed in any component of its path (openat2, or, for a path longer than the
// host takes whole, from its directory's descriptor, the directories opened one
// by one and a few held per thread) and checked to be the file the walk saw; the
// stats of a catalogue's files the same way. The reads and hashes:
// content_read.cpp.
#include "kestro/hostui/content_work.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const char *const CHANGED = "changed since it was listed";
constexpr size_t DIRS_HELD = 8; // directories a thread keeps open

bool same_time(const struct stat &st, int64_t sec, uint32_t nsec)
{
    return int64_t(st.st_mtim.tv_sec) == sec && uint32_t(st.st_mtim.tv_nsec) == nsec;
}

// The cached directory that is dir or holds it deepest, or null.
dir_cache::entry *nearest(dir_cache &c, const std::string &dir)
{
    dir_cache::entry *best = nullptr;
    for (dir_cache::entry &e : c.entries) {
        const bool holds = dir.compare(0, e.dir.size(), e.dir) == 0 &&
                           (dir.size() == e.dir.size() || e.dir == "/" || dir[e.dir.size()] == '/');
        if (holds && (!best || e.dir.size() > best->dir.size()))
            best = &e;
    }
    return best;
}

void remember(dir_cache &c, const std::string &dir, int fd)
{
    if (c.entries.size() < DIRS_HELD) {
        c.entries.push_back({dir, fd, ++c.clock});
        return;
    }
    auto oldest = std::min_element(c.entries.begin(), c.entries.end(),
                                   [](const auto &a, const auto &b) { return a.used < b.used; });
    close(oldest->fd);
    *oldest = {dir, fd, ++c.clock};
}

// The directory dir (a host path; relative to the working directory when it does
// not begin with '/'), opened one component at a time with O_NOFOLLOW from the
// nearest directory held. The descriptor (the cache's), or -1 with errno.
int open_dir(dir_cache &c, const std::string &dir)
{
    dir_cache::entry *from = nearest(c, dir);
    if (from && from->dir.size() == dir.size()) {
        from->used = ++c.clock;
        return from->fd;
    }
    int at = from ? from->fd : AT_FDCWD;
    size_t pos = from ? from->dir.size() : 0;
    bool owned = false;
    if (!from && !dir.empty() && dir[0] == '/') {
        at = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (at < 0)
            return -1;
        owned = true;
    }
    while (pos < dir.size()) {
        while (pos < dir.size() && dir[pos] == '/')
            pos++;
        const size_t end = std::min(dir.find('/', pos), dir.size());
        if (end == pos)
            break;
        const std::string part = dir.substr(pos, end - pos);
        const int next = openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int saved = errno;
        if (owned)
            close(at);
        if (next < 0) {
            errno = saved == ENOTDIR || saved == ELOOP ? ENOTDIR : saved;
            return -1;
        }
        at = next;
        owned = true;
        pos = end;
    }
    if (!owned) { // "" or a path of slashes only: the working directory or the root
        at = open(dir.empty() ? "." : "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (at < 0)
            return -1;
    }
    try {
        remember(c, dir, at);
    } catch (const std::bad_alloc &) {
        close(at);
        errno = ENOMEM;
        return -1;
    }
    return at;
}

// A path's directory (held by the cache) and its last component. -1 with errno.
int parent_of(dir_cache &c, const std::string &path, std::string &name)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        name = path;
        return open_dir(c, "");
    }
    name = path.substr(slash + 1);
    return open_dir(c, slash == 0 ? "/" : path.substr(0, slash));
}

// openat2 with no symbolic link followed in any component (the last one
// included); -1 with errno, ENOSYS on a kernel without it.
int open_without_links(const char *path, int flags)
{
    struct open_how how {};
    how.flags = uint64_t(flags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return int(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

// Open path for reading with no link followed: in one call when the host takes
// the path whole, else from its directory, opened one component at a time.
// -1 with the reason.
int open_path(const std::string &path, dir_cache &dirs, std::string &reason)
{
    constexpr int FLAGS = O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    int fd = -1;
    if (path.size() < PATH_MAX && (fd = open_without_links(path.c_str(), FLAGS)) >= 0)
        return fd;
    if (path.size() < PATH_MAX && errno == ELOOP) {
        struct stat st {};
        const bool last = lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        reason = last ? "not a regular file (a symbolic link)"
                      : "a directory of its path is a symbolic link";
        return -1;
    }
    if (path.size() < PATH_MAX && errno != ENOSYS) {
        reason = std::strerror(errno);
        return -1;
    }
    std::string name;
    const int dir = parent_of(dirs, path, name);
    fd = dir < 0 ? -1 : openat(dir, name.c_str(), FLAGS);
    if (fd < 0)
        reason = dir >= 0 && errno == ELOOP    ? "not a regular file (a symbolic link)"
                 : dir < 0 && errno == ENOTDIR ? "a directory of its path is a symbolic link"
                                               : std::strerror(errno);
    return fd;
}

} // namespace

// Open the file as the walk saw it: a regular file, not through a symbolic link,
// never blocking (a FIFO put in its place), the same inode, size and time. The
// descriptor, or -1 with the reason.
int open_listed(const content_file &f, dir_cache &dirs, struct stat *st, std::string &reason)
{
    const int fd = open_path(f.path, dirs, reason);
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0) {
        reason = std::strerror(errno);
        close(fd);
        return -1;
    }
    if (!S_ISREG(st->st_mode))
        reason = "not a regular file";
    else if ((f.ino && (uint64_t(st->st_dev) != f.dev || uint64_t(st->st_ino) != f.ino)) ||
             uint64_t(st->st_size) != f.size ||
             (f.exact_mtime && !same_time(*st, f.mtime_sec, f.mtime_nsec)))
        reason = CHANGED;
    else
        return fd;
    close(fd);
    return -1;
}

dir_cache::~dir_cache()
{
    for (entry &e : entries)
        close(e.fd);
}

namespace {

const char *const DIR_IS_LINK = "a directory of its path is a symbolic link";

// The path's own stat, no symbolic link followed in any of its directories
// (openat2 with O_PATH, or from its directory's descriptor when the host does
// not take the path whole): 0, or -1 with the reason.
int stat_without_links(dir_cache &dirs, const std::string &path, struct stat *st,
                       std::string &reason)
{
    if (path.size() < PATH_MAX) {
        const int fd = open_without_links(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            const int r = fstat(fd, st);
            if (r != 0)
                reason = std::strerror(errno);
            close(fd);
            return r;
        }
        if (errno != ENOSYS) {
            reason = errno == ELOOP ? DIR_IS_LINK : std::strerror(errno);
            return -1;
        }
    }
    std::string name;
    const int dir = parent_of(dirs, path, name);
    if (dir >= 0 && fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0)
        return 0;
    reason = dir < 0 && errno == ENOTDIR ? DIR_IS_LINK : std::strerror(errno);
    return -1;
}

// The stat of the file the catalogue lists: the same regular file, inode, size
// and time.
bool unchanged(const content_file &f, const struct stat &st)
{
    return S_ISREG(st.st_mode) && uint64_t(st.st_dev) == f.dev && uint64_t(st.st_ino) == f.ino &&
           uint64_t(st.st_size) == f.size && same_time(st, f.mtime_sec, f.mtime_nsec);
}

// A catalogue's file that is no longer a regular file where it was: no
// content, no identity, and the reason said.
void lost(content_file &f, std::string reason)
{
    f.regular = false;
    f.dev = f.ino = 0;
    f.known = f.known_first = false;
    f.recheck_error = std::move(reason);
}

} // namespace

// Files of a catalogue as they are now: those that changed since get their new
// facts. One chunk of STAT_CHUNK files.
void recheck_files(content_work *w, size_t chunk, dir_cache &dirs)
{
    std::vector<content_file> &files = w->group->files;
    const size_t end = std::min(files.size(), (chunk + 1) * STAT_CHUNK);
    for (size_t i = chunk * STAT_CHUNK; i < end; i++) {
        content_file &f = files[i];
        if (!f.recheck || !f.local || !f.regular)
            continue;
        // A stat only tells whether the file changed; the open that reads it
        // checks again. A path that leads to the very inode listed, unchanged,
        // names that file however it is reached (one lstat); any other answer
        // is taken again with no link followed, for the facts and the reason.
        struct stat st {};
        if (f.ino && f.path.size() < PATH_MAX && lstat(f.path.c_str(), &st) == 0 &&
            unchanged(f, st))
            continue;
        std::string reason;
        if (stat_without_links(dirs, f.path, &st, reason) != 0) {
            lost(f, std::move(reason));
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            lost(f, S_ISLNK(st.st_mode) ? "not a regular file (a symbolic link)"
                                        : "not a regular file");
            continue;
        }
        if (unchanged(f, st))
            continue;
        // Another inode (a copy kept its size and time) or other bytes: the
        // hashes kept were taken of another file.
        f.known = f.known_first = false;
        f.size = uint64_t(st.st_size);
        f.mtime_sec = int64_t(st.st_mtim.tv_sec);
        f.mtime_nsec = uint32_t(st.st_mtim.tv_nsec);
        f.dev = uint64_t(st.st_dev);
        f.ino = uint64_t(st.st_ino);
        f.changed = true;
    }
}
