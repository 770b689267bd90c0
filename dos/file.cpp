// Files by DOS name: create, open, seek, read, write, positioned read and write,
// commit, close, delete, text files read by lines; and the fault hook of the tests.
// Files opened for reading and writing go through the block cache (cache.cpp)
// unless it is turned off.
#include "dos/cache.h"
#include "dos/dosint.h"

#include <bitset>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int HANDLE_LIMIT = 32768; // handles are 16-bit signed numbers
constexpr int FAULT_OPS = FAULT_LOCK + 1;

// No lock: the files are the engine's, which runs on one thread at a time (the
// storing thread while it stores). The walk meanwhile counts only its own
// operation (FAULT_DIR, an element of calls and armed no other thread touches).
std::bitset<HANDLE_LIMIT> open_handles; // handles this service opened
std::bitset<HANDLE_LIMIT> read_only;    // of them, opened read-only for want of write access
long calls[FAULT_OPS];
int armed[FAULT_OPS];
thread_local int last_error; // each thread's own: the storing thread's failures are its

int fail()
{
    last_error = errno;
    return -1;
}

bool valid_handle(int fh)
{
    if (fh >= 0 && fh < HANDLE_LIMIT && open_handles.test(size_t(fh)))
        return true;
    errno = EBADF;
    return false;
}

// How a file is opened: as asked, or (for an existing file that may not be
// written: a read-only filesystem, a file of another user's) read-only when
// reading and writing was asked.
enum open_kind { AS_ASKED, READ_ONLY_IF_REFUSED };

int open_at(const dos_resolved &r, int flags)
{
    int fd;
    do
        fd = openat(r.at_fd, r.at_path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The host file of a resolved name, relative to its drive's directory when that is
// held open. A symbolic link in its place is never followed to make or truncate a
// file, and to open one only when it is our own: a link another user planted (in
// a directory others may write) cannot aim the program at a file of their choice.
int open_host(const dos_resolved &r, int flags)
{
    const int fd = open_at(r, flags | O_NOFOLLOW);
    if (fd >= 0 || errno != ELOOP || (flags & (O_CREAT | O_TRUNC)) != 0)
        return fd;
    struct stat st;
    if (fstatat(r.at_fd, r.at_path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode) || st.st_uid != geteuid()) {
        errno = ELOOP;
        return -1;
    }
    return open_at(r, flags);
}

int open_by_name(const char *name, int flags, open_kind kind = AS_ASKED)
{
    if (dos_fault_hit(FAULT_OPEN))
        return fail();
    dos_resolved r;
    if (dos_resolve(name, r) < 0)
        return fail();
    // Opened without blocking, so that a FIFO or a device standing where a file is
    // expected cannot stop the run; only regular files are files here.
    const bool cached = (flags & O_ACCMODE) == O_RDWR;
    int fd = open_host(r, flags);
    bool fell_back = false;
    if (fd < 0 && kind == READ_ONLY_IF_REFUSED && (errno == EROFS || errno == EACCES)) {
        fd = open_host(r, (flags & ~O_ACCMODE) | O_RDONLY);
        fell_back = true;
    }
    if (fd < 0)
        return fail();
    struct stat st;
    int err = fd >= HANDLE_LIMIT ? EMFILE : 0;
    if (!err && fstat(fd, &st) != 0)
        err = errno;
    else if (!err && !S_ISREG(st.st_mode))
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (!err && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        err = errno;
    if (!err && cached && cache_wanted() && cache_attach(fd, st, (flags & O_TRUNC) != 0) != 0)
        err = errno;
    if (err) {
        close(fd);
        errno = err;
        return fail();
    }
    open_handles.set(size_t(fd));
    read_only.set(size_t(fd), fell_back);
    return fd;
}

int close_handle(int fh)
{
    bool faulty = dos_fault_hit(FAULT_CLOSE);
    if (!valid_handle(fh))
        return fail();
    // What the cache holds of the file goes back to the host first; a failure
    // there is the close's own.
    int lost = cache_has(fh) && cache_detach(fh) != 0 ? errno : 0;
    open_handles.reset(size_t(fh));
    // Linux releases the descriptor even when close reports an error.
    if (close(fh) != 0 && errno != EINTR)
        return fail();
    if (lost || faulty) {
        errno = lost ? lost : EIO;
        return fail();
    }
    return 0;
}

unsigned clamp_count(unsigned count) { return count > INT_MAX ? INT_MAX : count; }

// Read up to count bytes at offset (or at the file position when offset < 0),
// until the count is met or the end of the file.
int read_bytes(int fh, void *buf, unsigned count, off_t offset, bool *checked = nullptr)
{
    if (checked)
        *checked = false;
    if (dos_fault_hit(FAULT_READ) || !valid_handle(fh))
        return fail();
    count = clamp_count(count);
    if (cache_has(fh)) {
        int n = cache_read(fh, buf, count, offset, checked);
        return n < 0 ? fail() : n;
    }
    unsigned done = 0;
    while (done < count) {
        char *p = static_cast<char *>(buf) + done;
        ssize_t n =
            offset < 0 ? read(fh, p, count - done) : pread(fh, p, count - done, offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return done ? (last_error = errno, int(done)) : fail();
        if (n == 0)
            break;
        done += unsigned(n);
    }
    return int(done);
}

// How a write meets the cache: held back, written at once, or held back with the
// file's appends.
enum write_mode { HELD, CHECKED, NOW, APPENDED };

// A write through a handle opened read-only for want of write access: the bytes
// the file already holds there are taken as written (a layer above that saves a
// record unchanged changes nothing), any other write fails with EBADF.
int unchanged_write(int fh, const void *buf, unsigned count, off_t offset)
{
    constexpr unsigned COMPARED_MAX = 64 * 1024; // a block, a header word: small writes
    if (offset >= 0 && count <= COMPARED_MAX) {
        std::vector<char> there(count);
        if (read_bytes(fh, there.data(), count, offset) == int(count) &&
            std::memcmp(there.data(), buf, count) == 0)
            return int(count);
    }
    errno = EBADF;
    return fail();
}

int write_bytes(int fh, const void *buf, unsigned count, off_t offset, write_mode mode = HELD)
{
    if (dos_fault_hit(FAULT_WRITE) || !valid_handle(fh))
        return fail();
    count = clamp_count(count);
    if (read_only.test(size_t(fh)))
        return unchanged_write(fh, buf, count, offset);
    if (cache_has(fh)) {
        errno = 0;
        int n = mode == NOW        ? cache_write_now(fh, buf, count, offset)
                : mode == APPENDED ? cache_append(fh, buf, count, offset)
                                   : cache_write(fh, buf, count, offset, mode == CHECKED);
        // A write the host cut short (a full disk, the file size limit) leaves
        // its reason as a failed one does.
        if (n >= 0 && unsigned(n) < count && errno)
            last_error = errno;
        return n < 0 ? fail() : n;
    }
    unsigned done = 0;
    while (done < count) {
        const char *p = static_cast<const char *>(buf) + done;
        ssize_t n =
            offset < 0 ? write(fh, p, count - done) : pwrite(fh, p, count - done, offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return done ? (last_error = errno, int(done)) : fail();
        if (n == 0)
            break;
        done += unsigned(n);
    }
    return int(done);
}

// A seek on a cached handle: the position is the cache's, the end the file's
// length with everything written to it.
int32_t cached_seek(int fh, int32_t offset, int whence)
{
    off_t base = whence == DOS_SEEK_SET   ? 0
                 : whence == DOS_SEEK_CUR ? cache_position(fh)
                                          : cache_length(fh);
    off_t pos = base + offset;
    if (pos < 0) {
        errno = EINVAL;
        return fail();
    }
    if (pos > INT32_MAX) {
        errno = EOVERFLOW;
        return fail();
    }
    cache_set_position(fh, pos);
    return int32_t(pos);
}

} // namespace

struct dos_text_file {
    int fh;
    int pos, len;
    bool failed;
    char buf[4096];
};

bool dos_fault_hit(dos_fault_op op)
{
    calls[op]++;
    if (armed[op] > 0 && --armed[op] == 0) {
        errno = EIO;
        return true;
    }
    return false;
}

void dos_fault_arm(dos_fault_op op, int nth)
{
    if (op >= 0 && op < FAULT_OPS)
        armed[op] = nth > 0 ? nth : 0;
}

void dos_fault_clear()
{
    for (int &a : armed)
        a = 0;
}

long dos_call_count(dos_fault_op op) { return op >= 0 && op < FAULT_OPS ? calls[op] : 0; }

int dos_create(const char *name) { return open_by_name(name, O_RDWR | O_CREAT | O_TRUNC); }

int dos_open(const char *name) { return open_by_name(name, O_RDWR, READ_ONLY_IF_REFUSED); }

int dos_make(const char *name)
{
    dos_resolved r;
    if (dos_resolve(name, r) < 0)
        return fail();
    const int fd = open_host(r, O_RDONLY | O_CREAT);
    if (fd < 0)
        return fail();
    close(fd);
    return 0;
}

int32_t dos_seek(int fh, int32_t offset, int whence)
{
    if (dos_fault_hit(FAULT_SEEK) || !valid_handle(fh))
        return fail();
    static const int whences[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (whence < 0 || whence > 2) {
        errno = EINVAL;
        return fail();
    }
    if (cache_has(fh))
        return cached_seek(fh, offset, whence);
    off_t before = whence == DOS_SEEK_SET ? 0 : lseek(fh, 0, SEEK_CUR);
    off_t pos = before < 0 ? -1 : lseek(fh, offset, whences[whence]);
    if (pos < 0)
        return fail();
    if (pos > INT32_MAX) {
        // Past what a 32-bit offset can name: stay where the file was.
        lseek(fh, before, SEEK_SET);
        errno = EOVERFLOW;
        return fail();
    }
    return int32_t(pos);
}

namespace {

// A positioned transfer before the start of the file: refused as the host refuses
// it, and counted as a transfer by the fault hook.
int refuse_offset(dos_fault_op op)
{
    dos_fault_hit(op);
    errno = EINVAL;
    return fail();
}

} // namespace

int dos_read(int fh, void *buf, unsigned count) { return read_bytes(fh, buf, count, -1); }

int dos_write(int fh, const void *buf, unsigned count) { return write_bytes(fh, buf, count, -1); }

int dos_pread(int fh, void *buf, unsigned count, int32_t offset)
{
    if (offset < 0)
        return refuse_offset(FAULT_READ);
    return read_bytes(fh, buf, count, offset);
}

int dos_pwrite(int fh, const void *buf, unsigned count, int32_t offset)
{
    if (offset < 0)
        return refuse_offset(FAULT_WRITE);
    return write_bytes(fh, buf, count, offset);
}

int dos_pread_checked(int fh, void *buf, unsigned count, int32_t offset, int *checked)
{
    *checked = 0;
    if (offset < 0)
        return refuse_offset(FAULT_READ);
    bool marked = false;
    const int n = read_bytes(fh, buf, count, offset, &marked);
    *checked = marked ? 1 : 0;
    return n;
}

int dos_pwrite_checked(int fh, const void *buf, unsigned count, int32_t offset)
{
    if (offset < 0)
        return refuse_offset(FAULT_WRITE);
    return write_bytes(fh, buf, count, offset, CHECKED);
}

int dos_pwrite_now(int fh, const void *buf, unsigned count, int32_t offset)
{
    if (offset < 0)
        return refuse_offset(FAULT_WRITE);
    return write_bytes(fh, buf, count, offset, NOW);
}

int dos_pappend(int fh, const void *buf, unsigned count, int32_t offset)
{
    if (offset < 0)
        return refuse_offset(FAULT_WRITE);
    return write_bytes(fh, buf, count, offset, APPENDED);
}

int dos_block_size(int fh, unsigned size)
{
    if (!valid_handle(fh))
        return fail();
    return cache_has(fh) && cache_page_size(fh, size) != 0 ? fail() : 0;
}

namespace {

// Marks are no transfers: they leave errno and the DOS error as they were.
bool cached_handle(int fh)
{
    return fh >= 0 && fh < HANDLE_LIMIT && open_handles.test(size_t(fh)) && cache_has(fh);
}

} // namespace

void dos_mark_checked(int fh, int32_t offset, const void *bytes, unsigned size)
{
    if (cached_handle(fh))
        cache_mark_checked(fh, offset, bytes, size);
}

int dos_block_checked(int fh, int32_t offset, unsigned size)
{
    return cached_handle(fh) && cache_checked(fh, offset, size) ? 1 : 0;
}

int dos_close(int fh) { return close_handle(fh); }

int dos_commit(int fh)
{
    if (!valid_handle(fh))
        return fail();
    return cache_has(fh) && cache_commit(fh) != 0 ? fail() : 0;
}

int32_t dos_next_data(int fh, int32_t offset)
{
    if (!valid_handle(fh))
        return fail();
    if (offset < 0) {
        errno = EINVAL;
        return fail();
    }
    if (cache_has(fh) && cache_commit(fh) != 0)
        return fail();
    // The handle's own position is the host's when it is not cached: kept.
    const off_t before = lseek(fh, 0, SEEK_CUR);
    off_t at = lseek(fh, offset, SEEK_DATA);
    const int err = errno;
    if (before >= 0)
        lseek(fh, before, SEEK_SET);
    if (at < 0) {
        struct stat st;
        if (err != ENXIO || fstat(fh, &st) != 0)
            return offset; // the host cannot tell
        at = st.st_size;
    }
    if (at < offset)
        return offset;
    return at > INT32_MAX ? INT32_MAX : int32_t(at);
}

int64_t dos_file_length(int fh)
{
    if (!valid_handle(fh))
        return fail();
    if (cache_has(fh))
        return cache_length(fh);
    struct stat st;
    if (fstat(fh, &st) != 0)
        return fail();
    return st.st_size;
}

int dos_unlink(const char *name)
{
    if (dos_fault_hit(FAULT_UNLINK))
        return fail();
    dos_resolved r;
    if (dos_resolve(name, r) < 0 || unlinkat(r.at_fd, r.at_path.c_str(), 0) != 0)
        return fail();
    return 0;
}

dos_text_file *dos_open_text(const char *name)
{
    int fh = open_by_name(name, O_RDONLY);
    if (fh < 0)
        return nullptr;
    dos_text_file *f = new (std::nothrow) dos_text_file;
    if (!f) {
        close_handle(fh);
        errno = ENOMEM;
        fail();
        return nullptr;
    }
    f->fh = fh;
    f->pos = f->len = 0;
    f->failed = false;
    return f;
}

namespace {

// Refill the buffer; false at the end of the file or after a failed read.
bool refill(dos_text_file *f)
{
    if (f->failed)
        return false;
    int n = read_bytes(f->fh, f->buf, sizeof f->buf, -1);
    f->pos = 0;
    f->len = n > 0 ? n : 0;
    f->failed = n < 0;
    return n > 0;
}

} // namespace

int dos_read_line(dos_text_file *f, char *buf, int size)
{
    if (!f || !buf || size < 2)
        return 0;
    int n = 0;
    while (n < size - 1) {
        if (f->pos == f->len && !refill(f))
            break;
        char c = f->buf[f->pos++];
        // Text mode: a carriage return before a newline is dropped.
        if (c == '\r' && (f->pos < f->len || refill(f)) && f->buf[f->pos] == '\n') {
            f->pos++;
            c = '\n';
        }
        buf[n++] = c;
        if (c == '\n')
            break;
    }
    buf[n] = '\0';
    return n > 0;
}

void dos_close_text(dos_text_file *f)
{
    if (!f)
        return;
    close_handle(f->fh);
    delete f;
}

const char *dos_error_text() { return std::strerror(last_error); }

int dos_error_code() { return last_error; }

void dos_error_clear() { last_error = 0; }

int dos_host_path(const char *name, char *dst, size_t size)
{
    dos_resolved r;
    if (dos_resolve(name, r) < 0)
        return fail();
    if (!dst || r.host.size() + 1 > size) {
        errno = ERANGE;
        return fail();
    }
    std::memcpy(dst, r.host.c_str(), r.host.size() + 1);
    return 0;
}
