// The host-mode listing, single-threaded: a directory is read whole with
// readdir when opened and each entry lstat'ed from the directory's descriptor.
#include "dos/hosttree_tmp.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Each directory opened becomes a sorted snapshot of its entries, so lookups by index need no
// descriptor afterwards. A descriptor stays open just to reach subdirectories: reading counts
// those the walk will enter, and each open of a child counts one down on the parent. When a parent
// has given up its descriptor, the path is retraced through the parent pointers, so a directory
// must stay allocated while any below it may still be opened. The tree object carries the filter
// and the number of descriptors held, and has to outlive its directories because closing one
// updates that number.
constexpr int FD_BOUND = 256; // descriptors held by directories with subdirectories to open
constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

} // namespace

struct dos_host_dir {
    dos_host_dir *parent = nullptr;
    std::string name; // as opened: a host path for a walk's top, else one name
    int fd = -1;
    uint64_t dev = 0, ino = 0;
    bool unsearchable = false;
    size_t unopened = 0; // subdirectories the walk may still open
    std::vector<dos_host_entry> entries;
};

struct dos_host_tree {
    dos_tree_enters enters = nullptr;
    int held = 0; // descriptors held
};

namespace {

// Does nothing when the descriptor is already gone, so early release and the final close can both
// call it. It keeps errno, since failure paths call it before reporting.
void release(dos_host_tree *t, dos_host_dir *d)
{
    if (d->fd >= 0) {
        const int err = errno;
        close(d->fd);
        errno = err;
        d->fd = -1;
        t->held--;
    }
}

bool same_dir(int fd, const dos_host_dir *d)
{
    struct stat st;
    return fstat(fd, &st) == 0 && uint64_t(st.st_dev) == d->dev && uint64_t(st.st_ino) == d->ino;
}

// A descriptor of d, opened again from its nearest ancestor that holds one; -1
// (errno set) when that fails or finds another directory there.
int reopen(const dos_host_dir *d)
{
    std::vector<const dos_host_dir *> chain;
    const dos_host_dir *a = d;
    while (a->fd < 0 && a->parent) {
        chain.push_back(a);
        a = a->parent;
    }
    // A held descriptor is duplicated, so the caller owns the result in either case and can close
    // it without touching the ancestor's.
    int fd = a->fd >= 0 ? fcntl(a->fd, F_DUPFD_CLOEXEC, 0) : open(a->name.c_str(), DIR_FLAGS);
    if (fd >= 0 && a->fd < 0 && !same_dir(fd, a)) {
        close(fd);
        errno = ESTALE;
        return -1;
    }
    // The chain was gathered from d upwards, so it is walked backwards: for c in b under a held
    // top it is {c, b}, and b is opened first, then c.
    for (auto it = chain.rbegin(); fd >= 0 && it != chain.rend(); ++it) {
        const int next = openat(fd, (*it)->name.c_str(), DIR_FLAGS | O_NOFOLLOW);
        close(fd);
        fd = next;
        if (fd >= 0 && !same_dir(fd, *it)) {
            close(fd);
            errno = ESTALE;
            return -1;
        }
    }
    return fd;
}

bool read_entries(dos_host_tree *t, dos_host_dir *d)
{
    // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate and d->fd
    // survives for fstatat and later opens.
    const int dup = fcntl(d->fd, F_DUPFD_CLOEXEC, 0);
    DIR *dir = dup >= 0 ? fdopendir(dup) : nullptr;
    if (!dir) {
        if (dup >= 0)
            close(dup);
        return false;
    }
    bool any_ok = false, denied = false;
    // readdir returns null both at the end and on error; only errno tells them apart, so a failed
    // fstatat below must clear it again.
    errno = 0;
    while (const struct dirent *de = readdir(dir)) {
        const std::string name = de->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        if (fstatat(d->fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            denied = denied || errno == EACCES;
            errno = 0;
            continue; // gone since it was listed
        }
        any_ok = true;
        dos_host_entry e;
        e.name = name;
        e.mode = uint32_t(st.st_mode);
        e.size = uint64_t(st.st_size);
        e.mtime_sec = int64_t(st.st_mtim.tv_sec);
        e.mtime_nsec = uint32_t(st.st_mtim.tv_nsec);
        e.dev = uint64_t(st.st_dev);
        e.ino = uint64_t(st.st_ino);
        e.nlink = uint64_t(st.st_nlink);
        if (S_ISDIR(st.st_mode) && (!t->enters || t->enters(e.name)))
            d->unopened++;
        d->entries.push_back(std::move(e));
    }
    const int err = errno;
    closedir(dir);
    errno = err;
    if (err)
        return false;
    // One successful stat proves search permission. An empty directory has no denial and so is not
    // flagged.
    d->unsearchable = denied && !any_ok;
    std::sort(d->entries.begin(), d->entries.end(),
              [](const dos_host_entry &a, const dos_host_entry &b) { return a.name < b.name; });
    return true;
}

} // namespace

dos_host_tree *dos_tree_begin_host(dos_tree_enters enters)
{
    auto *t = new (std::nothrow) dos_host_tree;
    if (t)
        t->enters = enters;
    return t;
}

dos_host_dir *dos_tree_open_host(dos_host_tree *t, dos_host_dir *parent, const char *name)
{
    auto *d = new (std::nothrow) dos_host_dir;
    if (!d) {
        errno = ENOMEM;
        return nullptr;
    }
    d->parent = parent;
    d->name = name;
    if (!parent)
        d->fd = open(name, DIR_FLAGS);
    else {
        const int from = parent->fd >= 0 ? parent->fd : reopen(parent);
        d->fd = from >= 0 ? openat(from, name, DIR_FLAGS | O_NOFOLLOW) : -1;
        if (from != parent->fd && from >= 0)
            close(from);
        // Counted even if the open failed, so an unreadable child does not pin the parent's
        // descriptor. With two subdirectories, the second attempt takes the count from 1 to 0 and
        // releases it.
        if (parent->unopened > 0 && --parent->unopened == 0)
            release(t, parent);
    }
    struct stat st;
    if (d->fd < 0 || fstat(d->fd, &st) != 0) {
        const int err = errno;
        if (d->fd >= 0)
            close(d->fd);
        delete d;
        errno = err;
        return nullptr;
    }
    t->held++;
    d->dev = uint64_t(st.st_dev);
    d->ino = uint64_t(st.st_ino);
    if (!read_entries(t, d)) {
        const int err = errno;
        release(t, d);
        delete d;
        errno = err;
        return nullptr;
    }
    // With 256 already held, this one makes 257 and is released at once; its children then go
    // through reopen.
    if (d->unopened == 0 || t->held > FD_BOUND)
        release(t, d);
    return d;
}

bool dos_tree_host_entry(dos_host_tree *, dos_host_dir *d, size_t i, dos_host_entry *e)
{
    if (i >= d->entries.size())
        return false;
    *e = d->entries[i];
    return true;
}

void dos_tree_host_id(const dos_host_dir *d, uint64_t *dev, uint64_t *ino)
{
    *dev = d->dev;
    *ino = d->ino;
}

bool dos_tree_host_unsearchable(const dos_host_dir *d) { return d->unsearchable; }

void dos_tree_close(dos_host_tree *t, dos_host_dir *d)
{
    release(t, d);
    delete d;
}

void dos_tree_end(dos_host_tree *t) { delete t; }
