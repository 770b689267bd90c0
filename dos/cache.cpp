// The block cache below the file service. Host files opened for reading and
// writing are kept in pages (4 KiB, or the size of a file's blocks when it asks),
// shared by every handle on one host file (its device and inode), in one
// least-recently-used list with one bound in bytes for all files.
// Reads are served from the pages; writes change them and mark them dirty. Dirty
// pages go back to the host in file order, adjacent pages in one positioned write,
// when a handle commits or closes, and when a dirty page is the one to make room
// (then its whole file is written back, so that the host file always holds what
// was written in an order a reader can follow). A failed write-back leaves its
// pages dirty for the next try and is reported by the next commit or close of the
// file.
//
// Appends (the records of a data file) wait apart from the pages, in a buffer of
// the file's tail of at most 64 KiB, and go to the host in one write when it is
// full, when anything else is written to the file or a read reaches them, and
// with the file's write-back.
//
// A file read in order (three pages missed one after the other) is read ahead:
// the pages after a miss come in one read, as far as the host file holds them and
// as room is left by clean pages alone.
//
// Threads: none of its own, and no lock: the engine runs on one thread at a time
// (see the note on the globals below).
#include "dos/cache.h"

#include "dos/dosint.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <malloc.h> // malloc_trim
#include <new>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr off_t PAGE = 4096; // a page of a file, unless the file asks for smaller ones
constexpr off_t SMALLEST_PAGE = 512;
constexpr int PAGE_SIZES = 4; // 512, 1024, 2048 and 4096 bytes
constexpr long DEFAULT_KIB = 4096;
constexpr int RUN_PAGES = 256;           // pages in one write-back call at most (IOV_MAX is 1024)
constexpr size_t TAIL_BYTES = 64 * 1024; // appends held back at most
constexpr int64_t TAIL_AGE_MS = 100;     // and for this long at most, as the next append finds
constexpr uint32_t READ_AHEAD = 15;      // pages read in one call after a miss in file order
constexpr uint32_t MISSES_IN_ORDER = 3;  // misses of consecutive pages: a file read in order

struct cache_file;

struct cache_page {
    cache_page *older, *newer; // the use list
    cache_file *file;
    uint32_t no;
    uint32_t moved; // the use list's move count when it last went to the newest end
    bool dirty;
    bool checked;    // the caller's mark that it checked the bytes; any change clears it
    uint16_t lo, hi; // the changed bytes of a dirty page: [lo, hi)
    // The page's bytes (its file's page size of them) follow this record.
};

uint8_t *page_bytes_of(cache_page *p) { return reinterpret_cast<uint8_t *>(p + 1); }

struct cache_file {
    dev_t dev;
    ino_t ino;
    std::vector<int> fds;       // the handles on it; the first does the host transfers
    off_t host_len;             // what the host file holds, as far as known
    off_t len;                  // the length with the changes not yet written back
    off_t size_limit;           // the process's file size limit when the file was opened
    off_t page = PAGE;          // bytes of one page of this file
    uint32_t id;                // this file's number in the page index's keys
    long cached = 0;            // pages cached
    long dirty = 0;             // of them changed
    cache_page *last = nullptr; // the page used last, looked up without hashing
    int pending = 0;            // errno of a write-back that failed since the last commit
    bool through = false;       // since that failure, writes go straight to the host
    std::vector<uint8_t> tail;  // appended bytes not yet written: [tail_at, tail_at + size)
    off_t tail_at = 0;
    int64_t tail_since = 0;       // when the first of them was appended (coarse monotonic ms)
    uint32_t next_miss = 0;       // the page after the last one missed (or read ahead)
    uint32_t misses_in_order = 0; // pages missed one after the other, up to the last
};

struct cache_handle {
    cache_file *file;
    off_t pos;
};

// The cache's state: these globals, the page index below, and every cache_file
// and cache_page. No lock guards them: the engine that calls the file service on
// cached files (the block pool, the B+tree library, the record manager) runs on
// one thread at a time, so the cache does too. That thread is the storing thread
// while a catalogue is being stored (the walk then touches no cached file), and
// the program's own thread before and after; ownership passes with the storing
// thread's start and join. Text files and the directory listings of the walk's
// helpers never come here.
long bound_bytes = -1;             // -1: not yet settled
std::vector<cache_handle> handles; // by descriptor; file null when not cached
std::vector<cache_file *> files;
cache_page *oldest, *newest;
uint32_t moves; // pages put at the newest end of the use list so far
long page_count;
long cached_bytes;             // the pages cached, their records included
cache_page *spare[PAGE_SIZES]; // pages dropped, kept for reuse (linked by newer), by size

// A monotonic clock in milliseconds, coarse and cheap (no system call).
int64_t coarse_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long bound()
{
    if (bound_bytes >= 0)
        return bound_bytes;
    bound_bytes = DEFAULT_KIB * 1024;
    const char *v = std::getenv("KESTRO_CACHE");
    if (v && std::strcmp(v, "off") == 0) {
        bound_bytes = 0;
    } else if (v && *v) {
        char *end = nullptr;
        long kib = std::strtol(v, &end, 10);
        if (end && *end == '\0' && kib >= 0 && kib <= LONG_MAX / 2048)
            bound_bytes = kib * 1024;
    }
    return bound_bytes;
}

// What one page of a file takes of the bound: its bytes and its record.
long page_bytes(const cache_file *f) { return long(f->page) + long(sizeof(cache_page)); }

// The spare list of pages of a size (a power of two from 512 to 4096 bytes).
cache_page *&spare_of(off_t size)
{
    int k = 0;
    while ((SMALLEST_PAGE << k) < size)
        k++;
    return spare[k];
}

void list_unlink(cache_page *p)
{
    (p->older ? p->older->newer : oldest) = p->newer;
    (p->newer ? p->newer->older : newest) = p->older;
    p->older = p->newer = nullptr;
}

void list_push(cache_page *p)
{
    p->moved = ++moves;
    p->older = newest;
    p->newer = nullptr;
    (newest ? newest->newer : oldest) = p;
    newest = p;
}

// A page used. One put at the newest end of the list fewer moves ago than an eighth
// of the pages cached is still among the newest pages and stays where it is: the
// pages used most (a tree's upper levels) are not moved at every use.
void touch(cache_page *p)
{
    if (newest == p || moves - p->moved < uint32_t(page_count / 8 + 1))
        return;
    list_unlink(p);
    list_push(p);
}

// ---- the page index
//
// Every cached page is found by its file and number in one open-addressing table
// (linear probing), kept at most half full, so that its size follows the pages
// cached, not the length of the files: 32 KiB of slots per 1024 pages. Beside it,
// room to put a file's changed pages in order for a write-back, as many as the
// table may hold.

// A slot holds the page's key (file number and page number) beside it, so that a
// probe reads the table only.
struct index_slot {
    uint64_t key;
    cache_page *page; // null: a free slot
};
std::vector<index_slot> page_index;
std::vector<cache_page *> in_order;
uint32_t file_ids; // numbers given to files so far

uint64_t key_of(const cache_file *f, uint32_t no) { return uint64_t(f->id) << 32 | no; }

size_t home_slot(uint64_t key)
{
    uint64_t h = key * 0x9E3779B97F4A7C15u;
    h ^= h >> 29;
    return size_t(h) & (page_index.size() - 1);
}

cache_page *find_page(const cache_file *f, uint32_t no)
{
    if (page_index.empty())
        return nullptr;
    const uint64_t key = key_of(f, no);
    const size_t mask = page_index.size() - 1;
    for (size_t i = home_slot(key);; i = (i + 1) & mask) {
        const index_slot &slot = page_index[i];
        if (!slot.page || slot.key == key)
            return slot.page;
    }
}

void index_put(cache_page *p)
{
    const uint64_t key = key_of(p->file, p->no);
    const size_t mask = page_index.size() - 1;
    size_t i = home_slot(key);
    while (page_index[i].page)
        i = (i + 1) & mask;
    page_index[i] = {key, p};
}

// Room in the index for one page more: the table doubled when it would be more
// than half full. False when there is no memory for it.
bool index_room(long pages)
{
    if (size_t(pages + 1) * 2 <= page_index.size())
        return true;
    try {
        std::vector<index_slot> bigger(std::max<size_t>(1024, page_index.size() * 2));
        in_order.reserve(bigger.size() / 2);
        page_index.swap(bigger);
        for (const index_slot &slot : bigger)
            if (slot.page)
                index_put(slot.page);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Take a page out of the index; the pages after it in its run of slots move up
// where their probe would otherwise stop short of them.
void index_remove(const cache_page *p)
{
    const size_t mask = page_index.size() - 1;
    size_t hole = home_slot(key_of(p->file, p->no));
    while (page_index[hole].page != p)
        hole = (hole + 1) & mask;
    page_index[hole] = {0, nullptr};
    for (size_t i = (hole + 1) & mask; page_index[i].page; i = (i + 1) & mask) {
        const size_t home = home_slot(page_index[i].key);
        // The entry stays when its home lies cyclically in (hole, i].
        const bool stays = hole < i ? home > hole && home <= i : home > hole || home <= i;
        if (!stays) {
            page_index[hole] = page_index[i];
            page_index[i] = {0, nullptr};
            hole = i;
        }
    }
}

// The index and its room go once no file is cached.
void free_index()
{
    std::vector<index_slot>().swap(page_index);
    std::vector<cache_page *>().swap(in_order);
}

void set_clean(cache_page *p)
{
    if (p->dirty) {
        p->dirty = false;
        p->file->dirty--;
    }
}

// A page kept for reuse by a page of f's size.
void give_back_page(const cache_file *f, cache_page *p)
{
    p->newer = spare_of(f->page);
    spare_of(f->page) = p;
}

// A page out of the cache, kept for reuse by a page of its size (the spares of
// other sizes are freed before a page is made): the cache never holds much more
// than its bound, dropped or not.
void drop_page(cache_page *p)
{
    list_unlink(p);
    cache_file *f = p->file;
    set_clean(p);
    index_remove(p);
    f->cached--;
    if (f->last == p)
        f->last = nullptr;
    page_count--;
    cached_bytes -= page_bytes(f);
    give_back_page(f, p);
}

void drop_pages(cache_file *f)
{
    for (cache_page *p = oldest, *next; p && f->cached > 0; p = next) {
        next = p->newer;
        if (p->file == f)
            drop_page(p);
    }
}

cache_page *make_page(off_t size)
{
    void *bytes = ::operator new(sizeof(cache_page) + size_t(size), std::nothrow);
    if (!bytes)
        return nullptr;
    return new (bytes) cache_page;
}

void free_page(cache_page *p) { ::operator delete(p); }

// Pages made by another thread (the one that stored a catalogue) were freed into
// that thread's heap, where the pages the next phase makes on this thread could
// not reuse them: once the cache is empty, free memory goes back to the system,
// and the cache does not take its bound twice over.
void give_back_freed_memory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// The spare pages of every size but keep (every size: 0) are freed.
void free_spares(off_t keep = 0)
{
    for (int k = 0; k < PAGE_SIZES; k++) {
        if ((SMALLEST_PAGE << k) == keep)
            continue;
        while (cache_page *p = spare[k]) {
            spare[k] = p->newer;
            free_page(p);
        }
    }
}

// Write pages[0..n) (consecutive numbers, the first changed to its end and the
// last from its start when n > 1) with one positioned write: from the first
// changed byte to the last. 0, or the errno of the failure.
int write_run(cache_file *f, cache_page **run, int n)
{
    iovec iov[RUN_PAGES];
    off_t start = off_t(run[0]->no) * f->page + run[0]->lo;
    size_t total = 0;
    for (int i = 0; i < n; i++) {
        size_t from = i == 0 ? run[i]->lo : 0;
        size_t to = i == n - 1 ? run[i]->hi : size_t(f->page);
        iov[i] = {page_bytes_of(run[i]) + from, to - from};
        total += to - from;
    }
    if (dos_fault_hit(FAULT_HOST_WRITE))
        return EIO;
    int first = 0;
    off_t at = start;
    while (total > 0) {
        ssize_t got = pwritev(f->fds.front(), iov + first, n - first, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got < 0 ? errno : EIO;
        total -= size_t(got);
        at += got;
        // Step over what went out; a short write goes on from where it stopped.
        while (got > 0 && first < n) {
            size_t take = std::min(size_t(got), iov[first].iov_len);
            iov[first].iov_base = static_cast<uint8_t *>(iov[first].iov_base) + take;
            iov[first].iov_len -= take;
            got -= ssize_t(take);
            if (iov[first].iov_len == 0)
                first++;
        }
    }
    for (int i = 0; i < n; i++)
        set_clean(run[i]);
    f->host_len = std::max(f->host_len, at);
    return 0;
}

int write_through(cache_file *f, const void *buf, unsigned count, off_t pos);
void note_failure(cache_file *f, int err);

// The appends held back, to the host in one write. What a failure leaves unwritten
// stays for the next try. 0, or the errno of the failure.
int write_tail(cache_file *f)
{
    if (f->tail.empty())
        return 0;
    errno = 0;
    int n = write_through(f, f->tail.data(), unsigned(f->tail.size()), f->tail_at);
    int err = errno ? errno : EIO;
    if (n > 0) {
        f->tail.erase(f->tail.begin(), f->tail.begin() + n);
        f->tail_at += n;
    }
    return f->tail.empty() ? 0 : err;
}

// The held-back appends written before another transfer that must follow them; a
// failure is kept for the next commit.
void settle_tail(cache_file *f)
{
    int err = write_tail(f);
    if (err)
        note_failure(f, err);
}

bool meets_tail(const cache_file *f, off_t pos, off_t count)
{
    return !f->tail.empty() && pos + count > f->tail_at;
}

// Every dirty page of the file and its held-back appends to the host, the pages
// in file order. Runs after a failed one are still tried. 0, or the errno of the
// first failure.
int write_back(cache_file *f)
{
    int tail_err = write_tail(f);
    int err = 0;
    // The changed pages in page order (within the room the index keeps for them).
    in_order.clear();
    for (cache_page *p = oldest; p && long(in_order.size()) < f->dirty; p = p->newer)
        if (p->file == f && p->dirty)
            in_order.push_back(p);
    std::sort(in_order.begin(), in_order.end(),
              [](const cache_page *a, const cache_page *b) { return a->no < b->no; });
    cache_page *run[RUN_PAGES];
    int n = 0;
    // A run grows while the changes meet (the page before changed to its end, this
    // one from its start) and is written when they do not.
    for (cache_page *p : in_order) {
        const bool joins = n > 0 && n < RUN_PAGES && run[n - 1]->no + 1 == p->no &&
                           run[n - 1]->hi == f->page && p->lo == 0;
        if (n > 0 && !joins) {
            int got = write_run(f, run, n);
            if (got && !err)
                err = got;
            n = 0;
        }
        run[n++] = p;
    }
    if (n > 0) {
        int got = write_run(f, run, n);
        if (got && !err)
            err = got;
    }
    return tail_err ? tail_err : err;
}

// A write-back of the file failed: the next commit or close reports it, and until
// a commit succeeds every write goes to the host at once, so that it fails (or
// not) as the host says, as without the cache.
void note_failure(cache_file *f, int err)
{
    if (!f->pending)
        f->pending = err;
    f->through = true;
}

// Make room for one page: drop the least recently used clean page, writing its
// file back first when the page is dirty. When every write-back fails the cache
// goes beyond its bound rather than lose what was written.
void make_room()
{
    int tries = 0;
    for (cache_page *p = oldest; p && tries < 8; tries++) {
        if (p->dirty) {
            int err = write_back(p->file);
            if (err) {
                note_failure(p->file, err);
                p = p->newer;
                continue;
            }
        }
        drop_page(p);
        return;
    }
}

// Fill page no of a file into p: from the host, but for what lies past the host's
// end (zeros) or when the caller is about to overwrite it whole. False with errno.
bool load_page(const cache_file *f, uint32_t no, bool overwritten, cache_page *p)
{
    if (overwritten)
        return true;
    const size_t page = size_t(f->page);
    off_t at = off_t(no) * f->page;
    size_t have = 0;
    if (at < f->host_len) {
        if (dos_fault_hit(FAULT_HOST_READ))
            return false;
        while (have < page) {
            ssize_t got =
                pread(f->fds.front(), page_bytes_of(p) + have, page - have, at + off_t(have));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return false;
            if (got == 0)
                break;
            have += size_t(got);
        }
    }
    std::memset(page_bytes_of(p) + have, 0, page - have);
    return true;
}

// A page of f's size to fill: a spare one, or a new one once the spares of other
// sizes are freed. Null when there is no memory.
cache_page *take_page(const cache_file *f)
{
    cache_page *&spares = spare_of(f->page);
    if (cache_page *p = spares) {
        spares = p->newer;
        return p;
    }
    free_spares(f->page);
    return make_page(f->page);
}

// A page filled for page no of f, clean, into the cache as its newest page.
void add_page(cache_file *f, uint32_t no, cache_page *p)
{
    p->file = f;
    p->no = no;
    p->dirty = false;
    p->checked = false;
    index_put(p);
    f->cached++;
    list_push(p);
    page_count++;
    cached_bytes += page_bytes(f);
}

// Whether a miss of page no, to be read from the host, continues a run of misses
// of consecutive pages long enough to call the file read in order.
bool missed_in_order(cache_file *f, uint32_t no)
{
    f->misses_in_order = no == f->next_miss ? f->misses_in_order + 1 : 1;
    f->next_miss = no + 1;
    return f->misses_in_order >= MISSES_IN_ORDER;
}

// Room for pages more pages of f without writing anything back: the bound not
// reached, or the oldest pages clean (they go), but never the page keep.
bool room_without_writing(const cache_file *f, long pages, const cache_page *keep)
{
    if (!index_room(page_count + pages - 1))
        return false;
    while (cached_bytes + pages * page_bytes(f) > bound()) {
        if (!oldest || oldest->dirty || oldest == keep)
            return false;
        drop_page(oldest);
    }
    return true;
}

// Whether page no of f may be read ahead: whole within what the host file holds,
// and before the appends not yet written (which the host file does not hold).
bool readable_ahead(const cache_file *f, uint64_t no)
{
    const off_t end = off_t(no + 1) * f->page;
    return no <= UINT32_MAX && end <= f->host_len && (f->tail.empty() || end <= f->tail_at);
}

// After a miss of page no (now cached as p) in a file read in order: the pages
// after it read in one call, as many as may be read ahead, are not cached and fit
// without a write-back. A read that fails or falls short leaves out what it did
// not read, and nothing else changes.
void read_ahead(cache_file *f, uint32_t no, const cache_page *p)
{
    cache_page *pages[READ_AHEAD];
    iovec parts[READ_AHEAD];
    uint32_t n = 0;
    for (; n < READ_AHEAD; n++) {
        const uint64_t next = uint64_t(no) + 1 + n;
        if (!readable_ahead(f, next) || find_page(f, uint32_t(next)) ||
            !room_without_writing(f, long(n) + 1, p))
            break;
        if (!(pages[n] = take_page(f)))
            break;
        parts[n] = {page_bytes_of(pages[n]), size_t(f->page)};
    }
    // Whatever happens here, the read that missed has succeeded.
    const int err = errno;
    ssize_t got = -1;
    if (n > 0 && !dos_fault_hit(FAULT_HOST_READ))
        got = preadv(f->fds.front(), parts, int(n), off_t(no + 1) * f->page);
    errno = err;
    const uint32_t whole = got > 0 ? uint32_t(got / f->page) : 0;
    for (uint32_t i = 0; i < n; i++) {
        if (i < whole)
            add_page(f, no + 1 + i, pages[i]);
        else
            give_back_page(f, pages[i]);
    }
    f->next_miss = no + 1 + whole;
}

// The page no of a file if it is cached: the page used last, or found in the index.
cache_page *cached_page(const cache_file *f, uint32_t no)
{
    return f->last && f->last->no == no ? f->last : find_page(f, no);
}

// The page no of a file, loaded from the host unless it lies past the host's end
// or the caller is about to overwrite it whole. Null with errno on failure.
cache_page *page_of(cache_file *f, uint32_t no, bool overwritten)
{
    if (cache_page *found = cached_page(f, no)) {
        f->last = found;
        touch(found);
        return found;
    }
    if (!index_room(page_count)) {
        errno = ENOMEM;
        return nullptr;
    }
    while (cached_bytes + page_bytes(f) > bound() && oldest) {
        long before = page_count;
        make_room();
        if (page_count == before)
            break;
    }
    cache_page *p = take_page(f);
    if (!p) {
        errno = ENOMEM;
        return nullptr;
    }
    if (!load_page(f, no, overwritten, p)) {
        int err = errno;
        give_back_page(f, p);
        errno = err;
        return nullptr;
    }
    add_page(f, no, p);
    f->last = p;
    if (!overwritten && off_t(no) * f->page < f->host_len && missed_in_order(f, no))
        read_ahead(f, no, p);
    return p;
}

void mark_dirty(cache_page *p, uint16_t from, uint16_t to)
{
    if (!p->dirty) {
        p->dirty = true;
        p->file->dirty++;
        p->lo = from;
        p->hi = to;
    } else {
        p->lo = std::min(p->lo, from);
        p->hi = std::max(p->hi, to);
    }
}

cache_handle *handle_of(int fd)
{
    return fd >= 0 && size_t(fd) < handles.size() && handles[size_t(fd)].file ? &handles[size_t(fd)]
                                                                              : nullptr;
}

bool page_number_fits(const cache_file *f, off_t pos) { return pos / f->page <= off_t(UINT32_MAX); }

// A write straight to the host file, and into the pages the cache holds of it.
int write_through(cache_file *f, const void *buf, unsigned count, off_t pos)
{
    if (dos_fault_hit(FAULT_HOST_WRITE))
        return -1;
    const uint8_t *src = static_cast<const uint8_t *>(buf);
    unsigned done = 0;
    while (done < count) {
        ssize_t got = pwrite(f->fds.front(), src + done, count - done, pos + off_t(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && done == 0)
            return -1;
        if (got <= 0)
            break;
        done += unsigned(got);
    }
    for (off_t at = pos; at < pos + off_t(done);) {
        off_t in = at % f->page;
        off_t take = std::min(pos + off_t(done) - at, f->page - in);
        if (cache_page *p = find_page(f, uint32_t(at / f->page))) {
            std::memcpy(page_bytes_of(p) + in, src + (at - pos), size_t(take));
            p->checked = false;
        }
        at += take;
    }
    f->len = std::max(f->len, pos + off_t(done));
    f->host_len = std::max(f->host_len, pos + off_t(done));
    return int(done);
}

int host_write(cache_file *f, cache_handle *h, const void *buf, unsigned count, off_t pos,
               bool moves)
{
    int n = write_through(f, buf, count, pos);
    if (n > 0 && moves)
        h->pos = pos + n;
    return n;
}

} // namespace

void dos_cache_configure(long bytes) { bound_bytes = bytes < 0 ? -1 : bytes; }

bool cache_wanted() { return bound() > 0; }

int cache_attach(int fd, const struct stat &st, bool truncated)
{
    try {
        cache_file *f = nullptr;
        for (cache_file *c : files)
            if (c->dev == st.st_dev && c->ino == st.st_ino)
                f = c;
        if (!f) {
            f = new cache_file;
            f->id = file_ids++;
            f->dev = st.st_dev;
            f->ino = st.st_ino;
            f->host_len = f->len = st.st_size;
            files.push_back(f);
            rlimit limit;
            f->size_limit = getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
                                    limit.rlim_cur != RLIM_INFINITY &&
                                    limit.rlim_cur < rlim_t(INT64_MAX)
                                ? off_t(limit.rlim_cur)
                                : off_t(INT64_MAX);
        } else if (truncated) {
            // Emptied by this open: what the other handles wrote is gone with it.
            drop_pages(f);
            f->tail.clear();
            f->host_len = f->len = st.st_size;
            f->pending = 0;
        }
        if (size_t(fd) >= handles.size())
            handles.resize(size_t(fd) + 1, cache_handle{nullptr, 0});
        f->fds.push_back(fd);
        handles[size_t(fd)] = {f, 0};
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

bool cache_has(int fd) { return handle_of(fd) != nullptr; }

int cache_commit(int fd)
{
    cache_handle *h = handle_of(fd);
    if (!h)
        return 0;
    cache_file *f = h->file;
    // The other files first: a file committed never names data of another that
    // is not yet in its file (the index file and the records it points at).
    for (cache_file *other : files)
        if (other != f) {
            int err = write_back(other);
            if (err)
                note_failure(other, err);
        }
    int err = write_back(f);
    f->through = err != 0;
    if (!err)
        err = f->pending;
    f->pending = 0;
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

int cache_detach(int fd)
{
    cache_handle *h = handle_of(fd);
    if (!h)
        return 0;
    cache_file *f = h->file;
    int result = cache_commit(fd);
    int err = errno;
    handles[size_t(fd)] = {nullptr, 0};
    f->fds.erase(std::find(f->fds.begin(), f->fds.end(), fd));
    if (f->fds.empty()) {
        drop_pages(f);
        files.erase(std::find(files.begin(), files.end(), f));
        delete f;
        if (files.empty()) {
            free_spares();
            free_index();
            give_back_freed_memory();
        }
    }
    errno = err;
    return result;
}

int cache_read(int fd, void *buf, unsigned count, off_t offset, bool *checked)
{
    cache_handle *h = handle_of(fd);
    cache_file *f = h->file;
    if (checked)
        *checked = false;
    off_t pos = offset < 0 ? h->pos : offset;
    off_t left = std::max(off_t(0), std::min(off_t(count), f->len - pos));
    if (meets_tail(f, pos, left)) {
        int err = write_tail(f);
        if (err) {
            note_failure(f, err);
            errno = err;
            return -1;
        }
    }
    unsigned done = 0;
    while (left > 0) {
        off_t in = pos % f->page;
        off_t take = std::min(left, f->page - in);
        cache_page *p = page_of(f, uint32_t(pos / f->page), false);
        if (!p) {
            if (done == 0)
                return -1;
            break;
        }
        std::memcpy(static_cast<uint8_t *>(buf) + done, page_bytes_of(p) + in, size_t(take));
        if (checked && off_t(count) == f->page && take == f->page)
            *checked = p->checked;
        done += unsigned(take);
        pos += take;
        left -= take;
    }
    if (offset < 0)
        h->pos = pos;
    return int(done);
}

int cache_write(int fd, const void *buf, unsigned count, off_t offset, bool checked)
{
    cache_handle *h = handle_of(fd);
    cache_file *f = h->file;
    off_t pos = offset < 0 ? h->pos : offset;
    if (!page_number_fits(f, pos + off_t(count))) {
        errno = EFBIG;
        return -1;
    }
    if (meets_tail(f, pos, off_t(count)))
        settle_tail(f);
    if (pos + off_t(count) > f->size_limit && !f->through) {
        // Past the file size limit the host refuses the write (and signals):
        // let it, for this write, behind everything written before.
        int err = write_back(f);
        if (err)
            note_failure(f, err);
        return host_write(f, h, buf, count, pos, offset < 0);
    }
    if (f->through)
        return host_write(f, h, buf, count, pos, offset < 0);
    unsigned done = 0;
    while (done < count) {
        off_t in = pos % f->page;
        off_t take = std::min(off_t(count - done), f->page - in);
        // A page wholly written needs no read.
        bool overwritten = in == 0 && take == f->page;
        cache_page *p = page_of(f, uint32_t(pos / f->page), overwritten);
        if (!p) {
            if (done == 0)
                return -1;
            break;
        }
        std::memcpy(page_bytes_of(p) + in, static_cast<const uint8_t *>(buf) + done, size_t(take));
        p->checked = checked && overwritten && off_t(count) == f->page;
        mark_dirty(p, uint16_t(in), uint16_t(in + take));
        done += unsigned(take);
        pos += take;
        f->len = std::max(f->len, pos);
    }
    if (offset < 0)
        h->pos = pos;
    return int(done);
}

namespace {

// The cached page that is exactly bytes [offset, offset + size) of the handle's
// file, or null.
cache_page *whole_page(int fd, off_t offset, unsigned size)
{
    cache_handle *h = handle_of(fd);
    if (!h || off_t(size) != h->file->page || offset < 0 || offset % h->file->page != 0 ||
        !page_number_fits(h->file, offset))
        return nullptr;
    return cached_page(h->file, uint32_t(offset / h->file->page));
}

} // namespace

void cache_mark_checked(int fd, off_t offset, const void *bytes, unsigned size)
{
    cache_page *p = whole_page(fd, offset, size);
    if (p && !p->checked && std::memcmp(page_bytes_of(p), bytes, size) == 0)
        p->checked = true;
}

bool cache_checked(int fd, off_t offset, unsigned size)
{
    const cache_page *p = whole_page(fd, offset, size);
    return p && p->checked;
}

int cache_write_now(int fd, const void *buf, unsigned count, off_t offset)
{
    // Straight to the host, as without the cache, behind the appends held back: a
    // failure changes nothing.
    cache_handle *h = handle_of(fd);
    settle_tail(h->file);
    return host_write(h->file, h, buf, count, offset < 0 ? h->pos : offset, offset < 0);
}

int cache_append(int fd, const void *buf, unsigned count, off_t offset)
{
    cache_handle *h = handle_of(fd);
    cache_file *f = h->file;
    const off_t pos = offset < 0 ? h->pos : offset;
    const off_t tail_end = f->tail_at + off_t(f->tail.size());
    // Held back only what extends the file, and what the host will take: past the
    // file size limit, or once a write-back has failed, the host says at once.
    const bool extends = f->tail.empty() ? pos == f->len : pos == tail_end;
    if (!extends || f->through || count > TAIL_BYTES || pos + off_t(count) > f->size_limit ||
        !page_number_fits(f, pos + off_t(count)))
        return cache_write_now(fd, buf, count, offset);
    // The held-back appends go to the host when the buffer is full, and once the
    // oldest has waited TAIL_AGE_MS: a process that dies then loses only the
    // records of its last moments.
    const int64_t now = coarse_ms();
    if (!f->tail.empty() &&
        (f->tail.size() + count > TAIL_BYTES || now - f->tail_since >= TAIL_AGE_MS)) {
        int err = write_tail(f);
        if (err) {
            note_failure(f, err);
            return cache_write_now(fd, buf, count, offset);
        }
    }
    try {
        if (f->tail.empty()) {
            f->tail.reserve(TAIL_BYTES);
            f->tail_at = pos;
            f->tail_since = now;
        }
        const auto *bytes = static_cast<const uint8_t *>(buf);
        f->tail.insert(f->tail.end(), bytes, bytes + count);
    } catch (const std::bad_alloc &) {
        return cache_write_now(fd, buf, count, offset);
    }
    f->len = std::max(f->len, pos + off_t(count));
    if (offset < 0)
        h->pos = pos + off_t(count);
    return int(count);
}

int cache_page_size(int fd, unsigned size)
{
    cache_file *f = handle_of(fd)->file;
    if (size < unsigned(SMALLEST_PAGE) || size > unsigned(PAGE) || (size & (size - 1)) != 0 ||
        off_t(size) == f->page)
        return 0;
    // The pages of the old size go first, written back; what cannot be written
    // back keeps them.
    if (int err = write_back(f)) {
        errno = err;
        return -1;
    }
    drop_pages(f);
    f->page = off_t(size);
    return 0;
}

off_t cache_position(int fd) { return handle_of(fd)->pos; }

void cache_set_position(int fd, off_t pos) { handle_of(fd)->pos = pos; }

off_t cache_length(int fd) { return handle_of(fd)->file->len; }
