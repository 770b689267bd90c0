// Advisory locks on host files (flock on a descriptor of the lock's own, so that
// closing any other descriptor of the file leaves the lock in place) and the
// device and inode of the host file behind a DOS name.
#include "dos/lock.h"

#include "dos/dosint.h"
#include "dos/file.h"

#include <bitset>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int LOCK_LIMIT = 32768;
std::bitset<LOCK_LIMIT> held; // descriptors that are locks of this service

void identity_of(const struct stat &st, dos_file_id *id)
{
    if (id) {
        id->dev = (uint64_t)st.st_dev;
        id->ino = (uint64_t)st.st_ino;
    }
}

} // namespace

int dos_file_identity(const char *name, dos_file_id *id)
{
    dos_resolved r;
    if (!name || dos_resolve(name, r) < 0)
        return -1;
    struct stat st;
    if (fstatat(r.at_fd, r.at_path.c_str(), &st, 0) != 0)
        return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    identity_of(st, id);
    return 1;
}

int dos_lock(const char *name, dos_file_id *id)
{
    dos_resolved r;
    if (dos_fault_hit(FAULT_LOCK) || !name || dos_resolve(name, r) < 0)
        return -1;
    // Without blocking: a FIFO standing where a file is expected cannot stop the run.
    int fd;
    do
        fd = openat(r.at_fd, r.at_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fd >= LOCK_LIMIT || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    int got;
    do
        got = flock(fd, LOCK_EX | LOCK_NB);
    while (got != 0 && errno == EINTR);
    if (got != 0) {
        int busy = errno == EWOULDBLOCK;
        close(fd);
        return busy ? DOS_LOCK_BUSY : -1;
    }
    identity_of(st, id);
    held.set((size_t)fd);
    return fd;
}

int dos_unlock(int lock)
{
    if (lock < 0 || lock >= LOCK_LIMIT || !held.test((size_t)lock))
        return -1;
    held.reset((size_t)lock);
    return close(lock) == 0 ? 0 : -1;
}
