// The content engine's reads: a file opened as the walk saw it (content_open.cpp)
// and hashed in large sequential blocks, its first block on its own and the rest
// after, the file unchanged from the first byte read to the last.
#include "kestro/hostui/content_work.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

const char *const CONTENT_STOPPED = "stopped";

namespace {

const char *const CHANGED_READING = "changed while being read";

content_hash digest(const XXH3_state_t *state)
{
    const XXH128_hash_t h = XXH3_128bits_digest(state);
    return content_hash{h.low64, h.high64};
}

bool same_state(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Read up to `want` bytes at `offset` into the hash: the bytes read, or -1.
int64_t hash_bytes(content_engine &e, int fd, uint64_t offset, uint64_t want, XXH3_state_t *state,
                   std::vector<char> &buffer, std::string &reason)
{
    uint64_t got = 0;
    while (got < want) {
        if (e.cancelled.load(std::memory_order_relaxed)) {
            reason = CONTENT_STOPPED;
            return -1;
        }
        const size_t n = size_t(std::min<uint64_t>(want - got, buffer.size()));
        const ssize_t r = pread(fd, buffer.data(), n, off_t(offset + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            reason = std::strerror(errno);
            return -1;
        }
        if (r == 0)
            break;
        XXH3_128bits_update(state, buffer.data(), size_t(r));
        got += uint64_t(r);
        e.bytes_read.fetch_add(uint64_t(r), std::memory_order_relaxed);
    }
    return int64_t(got);
}

// Read from `offset` to the end: every byte the size promises and no more, the
// file unchanged from first to last. True when the hash holds the whole file.
bool hash_to_end(content_engine &e, int fd, const struct stat &st, uint64_t offset,
                 XXH3_state_t *state, std::vector<char> &buffer, std::string &reason)
{
    const uint64_t rest = uint64_t(st.st_size) - std::min<uint64_t>(offset, uint64_t(st.st_size));
    // One byte more than the size: a file that grew shows it.
    const int64_t got = hash_bytes(e, fd, offset, rest + 1, state, buffer, reason);
    if (got < 0)
        return false;
    struct stat after {};
    if (uint64_t(got) != rest || fstat(fd, &after) != 0 || !same_state(st, after)) {
        reason = CHANGED_READING;
        return false;
    }
    return true;
}

// The first read of a file: its first block, hashed on its own, and the rest
// when the file is small or when asked for the whole.
void read_first(content_engine &e, const content_file &f, file_task &t, thread_state &local)
{
    const int fd = open_listed(f, local.dirs, &t.st, t.reason);
    if (fd < 0) {
        t.failed = true;
        return;
    }
    t.state = XXH3_createState();
    if (!t.state) {
        t.reason = std::strerror(ENOMEM);
        t.failed = true;
        close(fd);
        return;
    }
    XXH3_128bits_reset(t.state);
    const uint64_t first = e.opt.first_block;
    const bool small = f.size <= first;
    if (small || t.whole)
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (small) {
        t.failed = !hash_to_end(e, fd, t.st, 0, t.state, local.buffer, t.reason);
        t.full = !t.failed;
        t.hash = t.first = digest(t.state);
    } else {
        const int64_t got = hash_bytes(e, fd, 0, first, t.state, local.buffer, t.reason);
        t.failed = got < 0 || uint64_t(got) != first;
        if (got >= 0 && t.failed)
            t.reason = CHANGED_READING;
        t.first = digest(t.state);
        if (!t.failed && t.whole) {
            t.failed = !hash_to_end(e, fd, t.st, first, t.state, local.buffer, t.reason);
            t.full = !t.failed;
            t.hash = digest(t.state);
        }
    }
    close(fd);
}

// The second read: the rest of the file after its first block, from a new
// descriptor that must show the file as the first read found it.
void read_rest(content_engine &e, const content_file &f, file_task &t, thread_state &local)
{
    if (t.known_first) {
        // Nothing read yet: the whole file, from its first byte.
        t.whole = true;
        read_first(e, f, t, local);
        return;
    }
    struct stat st {};
    const int fd = open_listed(f, local.dirs, &st, t.reason);
    if (fd < 0) {
        t.failed = true;
        return;
    }
    if (!same_state(st, t.st)) {
        t.reason = CHANGED_READING;
        t.failed = true;
    } else {
        posix_fadvise(fd, off_t(e.opt.first_block), 0, POSIX_FADV_SEQUENTIAL);
        t.failed = !hash_to_end(e, fd, t.st, e.opt.first_block, t.state, local.buffer, t.reason);
        t.full = !t.failed;
        t.hash = digest(t.state);
    }
    close(fd);
}

} // namespace

void free_state(file_task &t)
{
    XXH3_freeState(t.state);
    t.state = nullptr;
}

void read_task(content_engine *e, const content_file &f, file_task &t, thread_state &local)
{
    try {
        // A thread's buffer is made when it first reads.
        if (local.buffer.empty())
            local.buffer.resize(std::max(e->opt.block, e->opt.first_block) + 1);
    } catch (const std::bad_alloc &) {
        t.reason = std::strerror(ENOMEM);
        t.failed = true;
        t.step++;
        free_state(t);
        return;
    }
    if (t.step == 0) {
        read_first(*e, f, t, local);
        e->files_read.fetch_add(1, std::memory_order_relaxed);
    } else
        read_rest(*e, f, t, local);
    t.step++;
    if (t.failed || t.full)
        free_state(t);
}
