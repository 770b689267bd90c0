// Directory listings for tree walks. A directory is opened relative to its
// parent's descriptor (so no host path is ever longer than one name), read whole
// with getdents64, and only entries that are not directories are stat'ed; the
// listing is the one find-first would give. Helper threads read the directories
// the walk will enter ahead of it, most urgent first (the first in the walk's own
// depth-first order of those known and not yet begun), within a bounded window,
// while the walk takes the listings in that order and reads any not yet begun
// itself.
//
// A directory's names are read first and put in the listing's order, then the
// entries are stat'ed in that order. A large listing is held as its names: its
// entries' facts are stat'ed into a bounded set of slots as the walk takes them,
// by the helper that read it (handing them out in parts, a bounded distance
// ahead of the walk) or by the walk itself, so that the walk (and whatever it
// feeds) works through a directory of many thousand files while it is still
// being read, and no directory's facts are held whole.
//
// Descriptors: a directory keeps its own open while subdirectories of it are
// still to be opened, up to a bound; past it, a subdirectory is reached by opening
// the names from the nearest ancestor that holds one.
#include "dos/tree.h"

#include "dos/console.h"
#include "dos/dosint.h"
#include "dos/thread_annotations.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h> // getdents64
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// At most, by default: one a core. More helpers gain on a cold cache (their stats
// wait for the disk: 16 read /usr in 0.84 of the time 8 take), little on a warm
// one, and each costs memory (its own allocation arena, its listings).
constexpr int DEFAULT_HELPERS = 12;
constexpr int MAX_HELPERS = 64;
constexpr size_t AHEAD_DIRS = 512;      // directories read ahead and not yet taken
constexpr size_t AHEAD_ENTRIES = 65536; // their entries
// A listing of this many entries (the room for "." and ".." counted) or more, all
// of known type, is held as its names alone: the facts of at most SLOTS of its
// entries at a time are kept, stat'ed as the walk takes them (by the helper that
// read it, ahead of the walk, or else by the walk itself).
constexpr size_t SLOTTED_ENTRIES = 2048;
constexpr size_t SLOTS = 2048;
// The slots in chunks of names, each stat'ed by one thread (whichever helper or
// the walk takes it), at most CHUNKS from the one the walk is in.
constexpr size_t CHUNK = 128;
constexpr size_t CHUNKS = SLOTS / CHUNK;
constexpr int OPEN_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

using hidden_map = std::unordered_map<std::string, std::vector<std::string>>;

// The walk's lock: held for a few hundred nanoseconds at a time by many threads,
// so a thread that finds it taken spins a while before it sleeps (an adaptive
// mutex) instead of sleeping and being woken at once.
class CAPABILITY("mutex") walk_mutex {
  public:
    walk_mutex()
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mu_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~walk_mutex() { pthread_mutex_destroy(&mu_); }
    walk_mutex(const walk_mutex &) = delete;
    walk_mutex &operator=(const walk_mutex &) = delete;
    void lock() ACQUIRE() { pthread_mutex_lock(&mu_); }
    void unlock() RELEASE() { pthread_mutex_unlock(&mu_); }
    pthread_mutex_t *native() { return &mu_; }

  private:
    pthread_mutex_t mu_;
};

// A condition of the walk's lock.
class walk_cond {
  public:
    walk_cond() { pthread_cond_init(&cv_, nullptr); }
    ~walk_cond() { pthread_cond_destroy(&cv_); }
    walk_cond(const walk_cond &) = delete;
    walk_cond &operator=(const walk_cond &) = delete;
    void notify_one() { pthread_cond_signal(&cv_); }
    void notify_all() { pthread_cond_broadcast(&cv_); }
    void wait(pthread_mutex_t *mu) { pthread_cond_wait(&cv_, mu); }

  private:
    pthread_cond_t cv_;
};

// The walk's lock held for a scope; released and taken again within it by
// unlock and lock.
class SCOPED_CAPABILITY walk_lock {
  public:
    explicit walk_lock(walk_mutex &mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~walk_lock() RELEASE()
    {
        if (held_)
            mu_.unlock();
    }
    walk_lock(const walk_lock &) = delete;
    walk_lock &operator=(const walk_lock &) = delete;
    void lock() ACQUIRE()
    {
        mu_.lock();
        held_ = true;
    }
    void unlock() RELEASE()
    {
        held_ = false;
        mu_.unlock();
    }
    // Wait for a notification of cv (or a spurious wake-up: callers loop).
    void wait(walk_cond &cv) { cv.wait(mu_.native()); }

  private:
    walk_mutex &mu_;
    bool held_ = true;
};

inline void walk_release_through([[maybe_unused]] walk_mutex &mu, walk_lock &lk)
    RELEASE(mu) NO_THREAD_SAFETY_ANALYSIS
{
    lk.unlock();
}
inline void walk_acquire_through([[maybe_unused]] walk_mutex &mu, walk_lock &lk)
    ACQUIRE(mu) NO_THREAD_SAFETY_ANALYSIS
{
    lk.lock();
}

} // namespace

// One entry of a host walk's listing, its name in the listing's names.
struct dos_host_rec {
    uint32_t name = 0, len = 0;
    uint32_t mode = 0, mtime_nsec = 0;
    int64_t mtime_sec = 0;
    uint64_t size = 0, dev = 0, ino = 0, nlink = 0;
};

// One directory of a walk. Who owns what:
// - Made by the reader of its parent (a helper or the walk) before the parent's
//   listing is published, or by the walk under the lock (take_child): parent,
//   depth, index, name are read-only after.
// - Its reader's, from QUEUED -> READING until `state` (or, for a listing handed
//   out in parts, `ready`) publishes them: the listing (names, entries, hosts,
//   self, order, slotted, chunks, dots, the first chunk's slot), host_name and
//   host (a reader may find another case), root, err, stat_err, left_out,
//   left_out_unsearchable, listing_fd, children. After that the walk reads them without the lock;
//   the reader of a subdirectory reads host_name and host of an ancestor (published) under it.
// - A slotted listing's chunks, once it is published: chunk j's names are
//   stat'ed into its slot (j % CHUNKS) by the one thread that claimed it under
//   the lock (next_chunk, fillers), only once the walk is past chunk
//   j - CHUNKS (walk_chunk); the slot's `done` publishes it to the walk, which
//   alone reads it and moves on (cur_chunk, cur_base, stat_err and left_out
//   gathered chunk by chunk in order). Names, order, stat_fd and the slots'
//   storage are never moved or closed while a filler may use them (the walk
//   drops the listing only once fillers is 0).
// - The lock's (dos_tree::mu): queued, unopened (once its subdirectories can
//   be taken), the changes of state, by_helper and window_entries while a
//   reader may still publish it, abandoned, next_chunk, fillers, chunk_listed.
// - The walk's: next_child, the children it takes (nulled as it closes them),
//   by_helper and window_entries once it has seen LISTED (take_listed), taken.
// - Atomics read without the lock: state, ready, complete, fd, taken,
//   walk_chunk, each chunk slot's done.
struct dos_tree_dir : dos_listing {
    // QUEUED: made, not yet read (on the helpers' queue while `queued`).
    // QUEUED -> READING, under the lock: a helper took it from the queue, or the
    //   walk came to it first and reads it itself (get_listing).
    // READING -> LISTED or FAILED, under the lock, by its reader (publish), after
    //   everything the reader owns is in place.
    // LISTED or FAILED -> TAKEN, under the lock: the walk closes it (after any
    //   reader is done) and drops it, with whatever of it is still queued.
    // A directory the walk passes over is dropped in whatever state: QUEUED is
    // taken off the queue, READING waited for.
    enum state_t { QUEUED, READING, LISTED, FAILED, TAKEN };

    dos_tree_dir *parent = nullptr;
    std::string name;      // as the parent's listing gave it
    std::string host_name; // as opened (another case when only that exists)
    // Host path, for the mount points searches leave out: kept only for the top
    // and for directories at or above a directory that holds such a mount point
    // (empty below them), so that a deep tree holds no path per level.
    std::string host;
    bool root = false; // a drive's root: no "." and ".."
    // Set under the lock; the walk reads it without, to take a listing that is
    // ready (LISTED) without the lock.
    std::atomic<state_t> state{QUEUED};
    bool queued = false;       // the lock's: waiting for a helper
    uint32_t depth = 0;        // levels below the walk's top
    uint32_t index = 0;        // place among the parent's subdirectories
    bool by_helper = false;    // read by a helper: counted in the window
    size_t window_entries = 0; // its entries as counted in the window
    // Entries [0, ready) are final and may be taken; complete once the listing is.
    // A helper sets them as it streams a large listing, else the reading's end.
    std::atomic<size_t> ready{0};
    std::atomic<bool> complete{false};
    // A large listing: its names (each after a byte of its type, d_type) in
    // order by name bytes, their offsets in `order`, cut in chunks of CHUNK
    // names; chunk j's kept entries in entries (hosts) from dots + (j % CHUNKS)
    // * CHUNK, "." and ".." (dots of them) in front.
    struct chunk_slot {
        std::atomic<size_t> done{0}; // j + 1 once chunk j is in the slot
        uint32_t kept = 0;           // its entries kept
        int stat_err = 0;            // the first errno of a host entry left out
        size_t left_out = 0;         // host entries left out
    };
    bool slotted = false;
    std::vector<uint32_t> order;
    std::unique_ptr<chunk_slot[]> chunk_slots;
    size_t chunks = 0, dots = 0;
    size_t produced = 0;                // the reader's: entries before the second chunk
    size_t next_chunk = 0;              // the lock's: the first not yet claimed
    int fillers = 0;                    // the lock's: threads stat'ing a chunk of it
    bool chunk_listed = false;          // the lock's: on dos_tree::chunked
    std::atomic<size_t> walk_chunk{0};  // the walk's, read by fillers: the chunk it is in
    size_t cur_chunk = 0, cur_base = 0; // the walk's: that chunk and its first entry
    int stat_fd = -1;                   // for the chunks' stats, till it is dropped
    std::atomic<size_t> taken{0};       // the walk's: it asks for no entry before
    bool abandoned = false;             // the lock's: dropped, no chunk more is claimed
    bool settled = false;               // its descriptors settled (settle_descriptors)
    // Its descriptor, kept while subdirectories are to be opened from it: set and
    // closed under the walk's lock; a reader of a subdirectory still to be
    // opened may read it without (it cannot be closed before that one is open).
    std::atomic<int> fd{-1};
    int listing_fd = -1; // the reader's descriptor, till settle_descriptors
    int err = 0;
    size_t unopened = 0;                  // subdirectories not yet opened
    std::vector<dos_tree_dir *> children; // the subdirectories the walk enters
    size_t next_child = 0;                // the walk's: the first not yet taken
    // A host walk's listing (entries stays empty): its entries, the directory's
    // own stat, and the entries whose stat failed (the first errno, the count).
    std::vector<dos_host_rec> hosts;
    dos_host_rec self;
    int stat_err = 0;
    size_t left_out = 0;
    // A DOS walk's directory that could be listed but not searched, and had
    // entries that its listing therefore left out.
    bool left_out_unsearchable = false;
};

namespace {

// The walk's depth-first order: an ancestor first, else the order of the
// subdirectories (index, then address for those made apart from the listing)
// below the nearest common ancestor.
struct walk_order {
    bool operator()(const dos_tree_dir *a, const dos_tree_dir *b) const
    {
        if (a == b)
            return false;
        const dos_tree_dir *x = a, *y = b;
        while (x->depth > y->depth)
            x = x->parent;
        while (y->depth > x->depth)
            y = y->parent;
        if (x == y)
            return a->depth < b->depth;
        while (x->parent != y->parent) {
            x = x->parent;
            y = y->parent;
        }
        return x->index != y->index ? x->index < y->index : x < y;
    }
};

} // namespace

// A walk. Three kinds of field: those set by dos_tree_begin and read-only once
// the helpers start (enters, host_walk, hidden, hidden_above, wanted_helpers,
// id, fd_bound); those the mutex guards (GUARDED_BY, checked by clang's
// -Wthread-safety); and the walk's own, which the walk's thread alone touches,
// with or without the lock (dead, burying, last_unsearchable, helpers, walker).
// The window's counts and open_fds are atomic: changed under the lock, and by
// the walk without it when it takes a listing or closes a directory of its own.
struct dos_tree {
    dos_tree_enters enters = nullptr;
    bool host_walk = false; // host paths and lstat, no DOS rule
    const hidden_map *hidden = nullptr;
    // The directories that hold a mount point searches leave out, and every
    // directory above them: the only ones whose host path is kept.
    std::unordered_set<std::string> hidden_above;
    walk_mutex mu;
    walk_cond work, done;
    std::set<dos_tree_dir *, walk_order> queue GUARDED_BY(mu); // directories for the helpers
    // Large listings with chunks not yet claimed, for idle helpers to stat.
    std::vector<dos_tree_dir *> chunked GUARDED_BY(mu);
    // The walk's: filled before any directory is queued (a helper only tests it
    // empty, under the lock, after it took a directory), joined at the end.
    std::vector<std::thread> helpers;
    std::vector<dos_tree_dir *> dead;    // the walk's: dropped, to be freed outside the lock
    std::vector<dos_tree_dir *> burying; // the walk's, while it frees them
    int wanted_helpers = 0;
    bool stopping GUARDED_BY(mu) = false;
    // The window: changed under the lock by the helpers, and by the walk without
    // it when it takes a listing that is ready.
    std::atomic<size_t> ahead_dirs{0}, ahead_entries{0};
    std::atomic<bool> window_full{false}; // helpers wait till the walk takes a quarter
    int idle GUARDED_BY(mu) = 0;          // helpers waiting for work
    const dos_tree_dir *awaited GUARDED_BY(mu) = nullptr; // the directory the walk waits for
    bool last_unsearchable = false;                       // the walk's: of its last failed open
    uint64_t id = 0;                                      // this walk among the process's
    std::atomic<int> open_fds{0};
    int fd_bound = 16;
    // The thread that opens and closes the walk's directories (checked by the
    // assertions of walk_only in a debug build).
    std::thread::id walker;
};

namespace {

using lock = walk_lock;

// The walk's fields and the directories it holds are touched by one thread, the
// one that opens the walk's first directory.
void walk_only(dos_tree &t)
{
    if (t.walker == std::thread::id())
        t.walker = std::this_thread::get_id();
    assert(t.walker == std::this_thread::get_id());
}

// As many helpers as this process may run on cores, at most DEFAULT_HELPERS.
int default_helpers()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int n = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 4;
    return std::clamp(n, 1, DEFAULT_HELPERS);
}

int helpers_from_env()
{
    const char *text = std::getenv("KESTRO_READAHEAD");
    if (!text || !*text)
        return default_helpers();
    char *end = nullptr;
    long n = std::strtol(text, &end, 10);
    if (*end || n < 0)
        return default_helpers();
    return int(std::min<long>(n, MAX_HELPERS));
}

int fd_bound_from_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return 512;
    return int(std::clamp<rlim_t>(rl.rlim_cur / 2, 16, 512));
}

void close_keeping_errno(int fd)
{
    int err = errno;
    close(fd);
    errno = err;
}

// ---- listing

uint8_t directory_attrib(std::string_view name)
{
    return uint8_t(FA_DIREC | (name[0] == '.' ? FA_HIDDEN : 0));
}

// What a stat of the listing's entries says about searching the directory:
// whether a stat succeeded, and whether one was refused for want of permission.
struct stat_outcome {
    bool any_ok = false, denied = false;
};

// A stat of an entry needs search permission on the directory, as do "." and
// "..": without it find-first keeps none of them. When no stat told, one of "."
// does.
bool searchable(int dfd, const stat_outcome &outcome)
{
    if (outcome.any_ok || outcome.denied)
        return outcome.any_ok;
    struct stat st;
    return fstatat(dfd, ".", &st, 0) == 0;
}

// Directories taken unseen out again (a directory that cannot be searched).
void drop_unseen(dos_tree_dir &d, const std::vector<size_t> &unseen)
{
    std::vector<bool> gone(d.entries.size());
    for (size_t i : unseen)
        gone[i] = true;
    size_t kept = 0;
    for (size_t i = 0; i < d.entries.size(); i++)
        if (!gone[i])
            d.entries[kept++] = d.entries[i];
    d.entries.resize(kept);
}

// A directory whose first batch from getdents64 is this large has its room made
// from its size (see make_room).
constexpr size_t LARGE_BATCH = 16384;

// Room for a batch of entries from getdents64 in the names and their order, made
// at once: most listings are then allocated once, not grown entry by entry. A
// large directory (a large first batch) gets room for as many names as its size
// (st_size, the bytes of its entries on disk) could hold: more than it needs, but
// pages never written cost no memory, and growing by doubling would copy the
// names into an arena twice their size with the old one still held.
void make_room(dos_tree_dir &d, int dfd, const char *buf, size_t bytes)
{
    struct stat st;
    if (d.order.empty() && bytes >= LARGE_BATCH && fstat(dfd, &st) == 0 && st.st_size > 0 &&
        uint64_t(st.st_size) < UINT32_MAX) {
        d.names.reserve(size_t(st.st_size));
        d.order.reserve(size_t(st.st_size) / 8);
    }
    size_t count = 0, name_bytes = 0;
    for (size_t at = 0; at < bytes;) {
        const auto *e = reinterpret_cast<const struct dirent64 *>(buf + at);
        at += e->d_reclen;
        count++;
        name_bytes += std::strlen(e->d_name) + 2;
    }
    if (d.order.size() + count > d.order.capacity())
        d.order.reserve(std::max(d.order.size() + count, d.order.capacity() * 2));
    if (d.names.size() + name_bytes > d.names.capacity())
        d.names.reserve(std::max(d.names.size() + name_bytes, d.names.capacity() * 2));
}

// A name into the listing's names, after a byte of its type and ended by a NUL
// (for the stat to come); its offset into order.
void add_name(dos_tree_dir &d, const struct dirent64 *e)
{
    d.names.push_back(char(e->d_type));
    d.order.push_back(uint32_t(d.names.size()));
    d.names.append(e->d_name, std::strlen(e->d_name) + 1);
}

// The type (d_type) of the name at offset at.
uint8_t type_at(const dos_tree_dir &d, uint32_t at) { return uint8_t(d.names[at - 1]); }

uint32_t length_at(const dos_tree_dir &d, uint32_t at)
{
    return uint32_t(std::strlen(d.names.data() + at));
}

// Every entry of a host directory but "." and ".." (symbolic links too) into the
// names. 0, or -1 with errno.
int collect_host_names(dos_tree_dir &d, int dfd, char *buf, size_t size)
{
    return dos_each_dirent(
        dfd, buf, size, [&](const struct dirent64 *e) { add_name(d, e); },
        [&](const char *batch, size_t bytes) { make_room(d, dfd, batch, bytes); });
}

// The first pass over a directory: every name its listing may hold (a DOS walk's:
// all but symbolic links and the mount points searches leave out; a host walk's:
// all but "." and ".."), their offsets in order by name bytes, the order
// find-first gives. 0, or -1 with errno when the directory cannot be read.
int collect_names(const dos_tree &t, dos_tree_dir &d, int dfd)
{
    alignas(struct dirent64) static thread_local char buf[32768];
    int listed = 0;
    if (t.host_walk) {
        listed = collect_host_names(d, dfd, buf, sizeof buf);
    } else {
        const std::vector<std::string> *hidden = nullptr;
        if (t.hidden && !d.host.empty()) {
            auto it = t.hidden->find(d.host);
            if (it != t.hidden->end())
                hidden = &it->second;
        }
        listed = dos_each_entry(
            dfd, buf, sizeof buf, hidden, [&](const struct dirent64 *e) { add_name(d, e); },
            [&](const char *batch, size_t bytes) { make_room(d, dfd, batch, bytes); });
    }
    if (listed != 0)
        return -1;
    const char *names = d.names.data();
    std::sort(d.order.begin(), d.order.end(),
              [names](uint32_t a, uint32_t b) { return std::strcmp(names + a, names + b) < 0; });
    return 0;
}

// Entries in front of a listing's names: room for "." and ".." but in a root.
size_t dots_room(const dos_tree_dir &d) { return d.root ? 0 : 2; }

// The listing's entries from its names in order, after the room for "." and ".."
// (when the directory has them), each holding its name's type in its attribute
// byte for now; the order is freed.
void entries_from_order(dos_tree_dir &d)
{
    d.entries.reserve(dots_room(d) + d.order.size());
    d.entries.resize(dots_room(d));
    for (uint32_t at : d.order)
        d.entries.push_back(dos_listing_make(at, length_at(d, at), type_at(d, at), nullptr));
    std::vector<uint32_t>().swap(d.order);
}

// "." and ".." in front of the listing, in the room left for them.
void put_dots(dos_tree_dir &d)
{
    const auto at = uint32_t(d.names.size());
    d.names.append(".\0..", 5);
    d.entries[0] = dos_listing_make(at, 1, FA_DIREC, nullptr);
    d.entries[1] = dos_listing_make(at + 2, 2, FA_DIREC, nullptr);
}

std::atomic<uint64_t> walks_begun{0};

// The calling thread's memo of packed times, for walk t: one walk's times are
// converted in one zone, which a later walk may find changed.
dos_time_memo &time_memo(const dos_tree &t)
{
    static thread_local dos_time_memo memo;
    static thread_local uint64_t memo_walk = 0;
    if (memo_walk != t.id) {
        memo = dos_time_memo();
        memo_walk = t.id;
    }
    return memo;
}

// The second pass, in the listing's order: a directory by its type alone,
// anything else stat'ed (symbolic links and entries that vanish left out), the
// entries kept moved up over those left out. The indexes of directories taken
// unseen go to unseen. Returns the entries kept.
size_t take_entries(dos_tree &t, dos_tree_dir &d, int dfd, stat_outcome &outcome,
                    std::vector<size_t> &unseen)
{
    const size_t first = dots_room(d);
    size_t kept = first;
    dos_time_memo &memo = time_memo(t);
    for (size_t i = first; i < d.entries.size(); i++) {
        const dos_tree_dir::entry e = d.entries[i];
        const char *name = d.names.data() + e.name;
        const std::string_view view(name, e.len);
        if (e.attrib == DT_DIR) {
            unseen.push_back(kept);
            d.entries[kept++] = dos_listing_make(e.name, e.len, directory_attrib(view), nullptr);
            continue;
        }
        if (dos_find_stat_hook)
            dos_find_stat_hook(dfd, name);
        struct stat st;
        if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            outcome.denied |= errno == EACCES;
        } else {
            outcome.any_ok = true;
            if (!S_ISLNK(st.st_mode))
                d.entries[kept++] =
                    dos_listing_make(e.name, e.len, dos_attrib(st, view), &st, &memo);
        }
    }
    return kept;
}

// Whether a listing is held as its names and slots: a large one whose names all
// tell their type, so that its subdirectories are known before any stat.
bool may_slot(const dos_tree_dir &d)
{
    if (d.order.size() + dots_room(d) < SLOTTED_ENTRIES)
        return false;
    return std::none_of(d.order.begin(), d.order.end(),
                        [&d](uint32_t at) { return type_at(d, at) == DT_UNKNOWN; });
}

// A large listing to be stat'ed into its slots as the walk takes it: "." and
// ".." first in a DOS walk (when the directory has them). A DOS directory that
// cannot be searched keeps none of its entries, as find-first (its listing is
// then empty).
void open_slots(const dos_tree &t, dos_tree_dir &d, int dfd)
{
    d.chunks = (d.order.size() + CHUNK - 1) / CHUNK;
    d.chunk_slots = std::make_unique<dos_tree_dir::chunk_slot[]>(CHUNKS);
    if (t.host_walk) {
        d.hosts.resize(SLOTS);
        d.slotted = true;
        return;
    }
    struct stat st;
    if (fstatat(dfd, ".", &st, 0) != 0) {
        d.left_out_unsearchable = true; // it has entries: SLOTTED_ENTRIES at least
        d.names.clear();
        std::vector<uint32_t>().swap(d.order);
        return;
    }
    d.dots = dots_room(d);
    d.entries.resize(d.dots + SLOTS);
    if (d.dots > 0)
        put_dots(d);
    d.slotted = true;
}

// Read the directory at dfd into the listing find-first would give: "." and ".."
// (not in a root), then the rest by name; a large one as its names. 0, or
// -1 with errno when it cannot be read.
int list_directory(dos_tree &t, dos_tree_dir &d, int dfd)
{
    // Kept from one directory to the next, as the buffer is.
    static thread_local std::vector<size_t> unseen;
    unseen.clear();
    if (collect_names(t, d, dfd) != 0)
        return -1;
    if (may_slot(d)) {
        open_slots(t, d, dfd);
        return 0;
    }
    entries_from_order(d);
    const size_t first = dots_room(d);
    stat_outcome outcome;
    d.entries.resize(take_entries(t, d, dfd, outcome, unseen));
    const bool needs_search = !unseen.empty() || !d.root;
    const bool can_search = needs_search && searchable(dfd, outcome);
    d.left_out_unsearchable = outcome.denied || (!can_search && !unseen.empty());
    if (!can_search && !unseen.empty())
        drop_unseen(d, unseen);
    if (first > 0 && can_search)
        put_dots(d);
    else if (first > 0)
        d.entries.erase(d.entries.begin(), d.entries.begin() + 2);
    return 0;
}

// The number of entries in d's listing, of either kind of walk: so far, for one
// held as its names.
size_t listing_size(const dos_tree &t, const dos_tree_dir &d)
{
    if (d.slotted)
        return d.produced;
    return t.host_walk ? d.hosts.size() : d.entries.size();
}

// ---- host listings

void fill_host_rec(dos_host_rec &r, const struct stat &st)
{
    r.mode = uint32_t(st.st_mode);
    r.size = uint64_t(st.st_size);
    r.mtime_sec = int64_t(st.st_mtim.tv_sec);
    r.mtime_nsec = uint32_t(st.st_mtim.tv_nsec);
    r.dev = uint64_t(st.st_dev);
    r.ino = uint64_t(st.st_ino);
    r.nlink = uint64_t(st.st_nlink);
}

// A host entry's lstat into r: true, or false when it is left out (those that
// vanished silently, those whose stat failed otherwise counted).
bool stat_host_entry(const dos_tree_dir &d, int dfd, dos_host_rec &r, int &stat_err,
                     size_t &left_out)
{
    const char *name = d.names.data() + r.name;
    if (dos_find_stat_hook)
        dos_find_stat_hook(dfd, name);
    struct stat st;
    if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            stat_err = stat_err ? stat_err : errno;
            left_out++;
        }
        return false;
    }
    fill_host_rec(r, st);
    return true;
}

// The second pass: every entry lstat'ed in the listing's order, the kept ones
// moved up over those left out.
void stat_host_entries(dos_tree_dir &d, int dfd)
{
    d.hosts.reserve(d.order.size());
    for (uint32_t at : d.order) {
        dos_host_rec r;
        r.name = at;
        r.len = length_at(d, at);
        if (stat_host_entry(d, dfd, r, d.stat_err, d.left_out))
            d.hosts.push_back(r);
    }
    std::vector<uint32_t>().swap(d.order);
}

// Read the host directory at dfd: its own stat, then its entries (a large one
// as its names). 0, or -1 with errno.
int list_host_directory(const dos_tree &t, dos_tree_dir &d, int dfd)
{
    struct stat st;
    if (fstat(dfd, &st) != 0 || collect_names(t, d, dfd) != 0)
        return -1;
    fill_host_rec(d.self, st);
    if (may_slot(d))
        open_slots(t, d, dfd);
    else
        stat_host_entries(d, dfd);
    return 0;
}

// ---- slotted listings

void wake_helpers(dos_tree &t, size_t work) REQUIRES(t.mu);

// The first slot (in entries or hosts) of chunk j.
size_t chunk_base(const dos_tree_dir &d, size_t j) { return d.dots + (j % CHUNKS) * CHUNK; }

// Stat the names of chunk j of a slotted listing into its slot, the kept entries
// moved up in it: a DOS walk's directory by its type alone, anything else
// stat'ed (symbolic links and entries that vanish left out); a host walk's every
// entry (as stat_host_entry). The thread that claimed the chunk's.
void fill_chunk(dos_tree &t, dos_tree_dir &d, size_t j)
{
    dos_time_memo &memo = time_memo(t);
    const int dfd = d.stat_fd;
    dos_tree_dir::chunk_slot &c = d.chunk_slots[j % CHUNKS];
    c.kept = 0;
    c.stat_err = 0;
    c.left_out = 0;
    const size_t base = chunk_base(d, j);
    const size_t end = std::min(d.order.size(), (j + 1) * CHUNK);
    for (size_t k = j * CHUNK; k < end; k++) {
        const uint32_t at = d.order[k];
        const uint32_t len = length_at(d, at);
        if (t.host_walk) {
            dos_host_rec r;
            r.name = at;
            r.len = len;
            if (stat_host_entry(d, dfd, r, c.stat_err, c.left_out))
                d.hosts[base + c.kept++] = r;
            continue;
        }
        const char *name = d.names.data() + at;
        const std::string_view view(name, len);
        if (type_at(d, at) == DT_DIR) {
            d.entries[base + c.kept++] = dos_listing_make(at, len, directory_attrib(view), nullptr);
            continue;
        }
        if (dos_find_stat_hook)
            dos_find_stat_hook(dfd, name);
        struct stat st;
        if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode))
            d.entries[base + c.kept++] =
                dos_listing_make(at, len, dos_attrib(st, view), &st, &memo);
    }
}

// The walk's chunk counted and its host errors gathered (in the listing's
// order): the walk moves on to the next. Its slot is free for the chunk CHUNKS
// further on.
void gather_chunk(dos_tree_dir &d)
{
    const dos_tree_dir::chunk_slot &c = d.chunk_slots[d.cur_chunk % CHUNKS];
    d.cur_base += c.kept;
    d.stat_err = d.stat_err ? d.stat_err : c.stat_err;
    d.left_out += c.left_out;
    d.cur_chunk++;
    d.walk_chunk.store(d.cur_chunk, std::memory_order_release);
}

// The reader of a slotted listing stats its first chunks before it is
// published, till one keeps an entry or the names end (so that a DOS listing
// of nothing is known as such): the walk begins at that chunk, the others are
// claimed from the next on.
void first_chunk(dos_tree &t, dos_tree_dir &d, int fd)
{
    d.stat_fd = fd;
    d.cur_base = d.dots;
    while (d.cur_chunk < d.chunks) {
        fill_chunk(t, d, d.cur_chunk);
        dos_tree_dir::chunk_slot &c = d.chunk_slots[d.cur_chunk % CHUNKS];
        c.done.store(d.cur_chunk + 1, std::memory_order_relaxed);
        if (c.kept > 0)
            break;
        gather_chunk(d);
    }
    d.produced = d.dots + (d.cur_chunk < d.chunks ? d.chunk_slots[d.cur_chunk % CHUNKS].kept : 0);
    d.next_chunk = std::min(d.cur_chunk + 1, d.chunks);
    d.stat_fd = -1;
}

// Whether the next chunk of d may be claimed: one is left, within CHUNKS of the
// walk's, and the walk still wants the listing. Called with the lock held.
bool claimable(const dos_tree_dir &d)
{
    return !d.abandoned && d.next_chunk < d.chunks &&
           d.next_chunk < d.walk_chunk.load(std::memory_order_acquire) + CHUNKS;
}

// The first listing with a chunk a helper may claim, or null; those with none
// left to claim leave the list. Called with the lock held.
dos_tree_dir *chunk_work(dos_tree &t) REQUIRES(t.mu)
{
    for (size_t k = 0; k < t.chunked.size();) {
        dos_tree_dir *d = t.chunked[k];
        if (d->abandoned || d->next_chunk >= d->chunks) {
            d->chunk_listed = false;
            t.chunked.erase(t.chunked.begin() + std::ptrdiff_t(k));
            continue;
        }
        if (claimable(*d))
            return d;
        k++;
    }
    return nullptr;
}

// Stat chunk j of d, claimed under the lock (counted in fillers), without it,
// and put it on record: the walk may wait for it. Returns with the lock held.
void fill_claimed(dos_tree &t, dos_tree_dir &d, size_t j, lock &lk) REQUIRES(t.mu)
{
    d.fillers++;
    walk_release_through(t.mu, lk);
    fill_chunk(t, d, j);
    d.chunk_slots[j % CHUNKS].done.store(j + 1, std::memory_order_release);
    walk_acquire_through(t.mu, lk);
    d.fillers--;
    if (t.awaited == &d)
        t.done.notify_one();
}

// Wait, as the walk, till chunk j of d is in its slot; stat it here when no
// other thread has claimed it.
void await_chunk(dos_tree &t, dos_tree_dir &d, size_t j)
{
    const dos_tree_dir::chunk_slot &c = d.chunk_slots[j % CHUNKS];
    if (c.done.load(std::memory_order_acquire) == j + 1)
        return;
    lock lk(t.mu);
    if (d.next_chunk == j) {
        d.next_chunk++;
        fill_claimed(t, d, j, lk);
        return;
    }
    t.awaited = &d;
    while (c.done.load(std::memory_order_acquire) != j + 1)
        lk.wait(t.done);
    t.awaited = nullptr;
}

// The walk leaves its chunk of d; an idle helper is woken for the chunk that
// may now be claimed.
void leave_chunk(dos_tree &t, dos_tree_dir &d)
{
    gather_chunk(d);
    if (t.helpers.empty() || d.cur_chunk + CHUNKS > d.chunks)
        return;
    lock lk(t.mu);
    if (d.chunk_listed)
        wake_helpers(t, 1);
}

// The slot of entry i of a slotted listing, as the walk takes it: false past
// the last entry, or for one before an entry taken already.
bool slotted_entry(dos_tree &t, dos_tree_dir &d, size_t i, size_t *slot)
{
    if (i < d.taken.load(std::memory_order_relaxed))
        return false;
    d.taken.store(i, std::memory_order_relaxed);
    if (i < d.dots) {
        *slot = i;
        return true;
    }
    while (d.cur_chunk < d.chunks) {
        await_chunk(t, d, d.cur_chunk);
        if (i < d.cur_base + d.chunk_slots[d.cur_chunk % CHUNKS].kept) {
            *slot = chunk_base(d, d.cur_chunk) + (i - d.cur_base);
            return true;
        }
        leave_chunk(t, d);
    }
    return false;
}

// The listing's descriptor for the chunks' stats goes, once no thread stats
// them.
void end_slots(dos_tree_dir &d)
{
    if (d.stat_fd >= 0)
        close(d.stat_fd);
    d.stat_fd = -1;
}

// ---- opening

// The host path of subdirectory NAME of d, when one is kept for it.
std::string host_below(const dos_tree &t, const dos_tree_dir &d, const std::string &name)
{
    if (t.host_walk || d.host.empty())
        return std::string();
    std::string path = dos_join_host(d.host, {name});
    return t.hidden_above.count(path) ? path : std::string();
}

// The entry of the directory at dfd equal to name without regard to case, the
// first in byte order of names when there are several; empty when none.
std::string find_ignoring_case(int dfd, const std::string &name)
{
    std::string found;
    int fd = openat(dfd, ".", OPEN_FLAGS);
    DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
    if (!dir) {
        if (fd >= 0)
            close(fd);
        return found;
    }
    while (struct dirent *e = readdir(dir)) {
        std::string_view other = e->d_name;
        if (other.size() != name.size())
            continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; i++)
            same = dos_lower(other[i]) == dos_lower(name[i]);
        if (same && (found.empty() || found > other))
            found = other;
    }
    closedir(dir);
    return found;
}

// Open subdirectory d->host_name of the directory at pfd: as written, else (when
// no entry has that name) the entry that differs from it only in case.
int open_below(const dos_tree &t, int pfd, dos_tree_dir &d)
{
    int fd = openat(pfd, d.host_name.c_str(), OPEN_FLAGS | O_NOFOLLOW);
    if (fd >= 0 || t.host_walk || (errno != ENOENT && errno != ENOTDIR))
        return fd;
    struct stat st;
    if (fstatat(pfd, d.host_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return -1; // it exists, but is no directory
    const int err = errno;
    std::string other = find_ignoring_case(pfd, d.host_name);
    if (other.empty()) {
        errno = err;
        return -1;
    }
    d.host_name = other;
    d.host = host_below(t, *d.parent, other);
    return openat(pfd, other.c_str(), OPEN_FLAGS | O_NOFOLLOW);
}

// A descriptor of open directory p: its own, or one opened for the caller
// (*temporary set) by its names from the nearest ancestor that holds one (the
// top by its host path when none does), one level after the other.
int descriptor_of(const dos_tree_dir &p, bool *temporary)
{
    const int own_fd = p.fd.load(std::memory_order_relaxed);
    *temporary = own_fd < 0;
    if (own_fd >= 0)
        return own_fd;
    std::vector<const dos_tree_dir *> below;
    const dos_tree_dir *from = &p;
    for (; from->fd < 0 && from->parent; from = from->parent)
        below.push_back(from);
    bool own = from->fd < 0;
    int fd = own ? open(from->host.c_str(), OPEN_FLAGS) : from->fd.load(std::memory_order_relaxed);
    for (auto it = below.rbegin(); fd >= 0 && it != below.rend(); ++it) {
        const int next = openat(fd, (*it)->host_name.c_str(), OPEN_FLAGS | O_NOFOLLOW);
        if (own)
            close_keeping_errno(fd);
        fd = next;
        own = true;
    }
    return fd;
}

// The parent of d has one subdirectory fewer to open; when none is left it needs
// its descriptor no more. Called with the lock held.
void opened_one(dos_tree &t, dos_tree_dir &d) REQUIRES(t.mu)
{
    dos_tree_dir *p = d.parent;
    if (!p || p->unopened == 0 || --p->unopened > 0 || p->fd.load(std::memory_order_relaxed) < 0)
        return;
    if (t.host_walk && !p->parent)
        return; // a host walk's top is never opened by its path again
    close(p->fd.exchange(-1, std::memory_order_relaxed));
    t.open_fds--;
}

// Open a subdirectory: 0 and its descriptor in *fd, or -1 with errno.
int open_child(dos_tree &t, dos_tree_dir &d, int *fd)
{
    // The parent's own descriptor stays open while d is still to be opened (its
    // opening is counted when its listing is settled), so it is used without the
    // lock; one made from an ancestor's is made under the lock, which the
    // ancestors' descriptors are closed under.
    const int own = d.parent->fd.load(std::memory_order_acquire);
    if (own >= 0) {
        *fd = open_below(t, own, d);
        return *fd < 0 ? -1 : 0;
    }
    lock lk(t.mu);
    bool temporary = false;
    int pfd = descriptor_of(*d.parent, &temporary);
    lk.unlock();
    *fd = pfd < 0 ? -1 : open_below(t, pfd, d);
    const int err = errno;
    if (temporary && pfd >= 0)
        close(pfd);
    errno = err;
    return *fd < 0 ? -1 : 0;
}

// Open the directory a DOS text names: as written when it exists so, else with
// each component looked up without regard to case.
int open_top(const dos_tree &t, dos_tree_dir &d, const char *text)
{
    if (!text) {
        errno = ENOENT;
        return -1;
    }
    if (t.host_walk) {
        d.host = text;
        return open(text, OPEN_FLAGS);
    }
    dos_machine *m = dos_machine_get();
    dos_resolved r;
    if (!m || dos_parse_name(*m, text, r) < 0) {
        errno = ENOENT;
        return -1;
    }
    int fd = open(r.host.c_str(), OPEN_FLAGS);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR) && !r.comps.empty()) {
        dos_lookup(*m, r);
        fd = open(r.host.c_str(), OPEN_FLAGS);
    }
    d.host = r.host;
    d.root = r.comps.empty();
    return fd;
}

// ---- reading

// The next subdirectory of d the walk will enter, when it enters one of this name.
void add_child(dos_tree &t, dos_tree_dir &d, uint32_t at, uint32_t len)
{
    std::string_view name(d.names.data() + at, len);
    if (name == "." || name == ".." || !t.enters(name))
        return;
    auto *c = new dos_tree_dir;
    c->parent = &d;
    c->depth = d.depth + 1;
    c->index = uint32_t(d.children.size());
    c->name = name;
    c->host_name = c->name;
    c->host = host_below(t, d, c->name);
    d.children.push_back(c);
}

// The subdirectories of a listed directory that the walk will enter: those among
// its entries, or for a listing held as its names those its names' types
// tell.
void make_children(dos_tree &t, dos_tree_dir &d)
{
    if (d.slotted) {
        for (uint32_t at : d.order)
            if (type_at(d, at) == DT_DIR)
                add_child(t, d, at, length_at(d, at));
    } else if (t.host_walk) {
        for (const dos_host_rec &r : d.hosts)
            if (S_ISDIR(r.mode))
                add_child(t, d, r.name, r.len);
    } else {
        for (const dos_tree_dir::entry &e : d.entries)
            if (e.attrib & FA_DIREC)
                add_child(t, d, e.name, e.len);
    }
    d.unopened = d.children.size();
}

// Whether a DOS listing holds nothing (find-first would fail).
bool lists_nothing(const dos_tree &t, const dos_tree_dir &d)
{
    return !t.host_walk && (d.slotted ? d.produced == 0 : d.entries.empty());
}

// List an open directory; its descriptor waits in listing_fd for
// settle_descriptors (a slotted listing keeps one of its own for the stats of
// its chunks to come). On failure d->err says why.
void read_open(dos_tree &t, dos_tree_dir &d, int fd)
{
    const int listed = t.host_walk ? list_host_directory(t, d, fd) : list_directory(t, d, fd);
    if (listed == 0 && d.slotted)
        first_chunk(t, d, fd);
    if (listed < 0 || lists_nothing(t, d)) {
        d.err = listed < 0 ? errno : ENOENT;
        d.names.clear();
        d.entries.clear();
        d.hosts.clear();
        d.order.clear();
        d.slotted = false;
        d.chunk_slots.reset();
        close(fd);
        return;
    }
    make_children(t, d);
    const bool keeps = d.unopened > 0 || (t.host_walk && !d.parent);
    if (d.slotted && d.next_chunk < d.chunks) {
        d.stat_fd = fd;
        fd = keeps ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    }
    // Without subdirectories the descriptor serves no more.
    if (!keeps && fd >= 0)
        close(fd);
    else
        d.listing_fd = fd;
}

// After a reading of d (once): its parent
// has one subdirectory fewer to open, and d keeps its descriptor when
// subdirectories will be opened from it (within the bound; a host walk's top
// keeps its own till it is closed, so that an operand is never opened by its
// path again), else closes it. Called with the lock held.
void settle_descriptors(dos_tree &t, dos_tree_dir &d) REQUIRES(t.mu)
{
    if (d.settled)
        return;
    d.settled = true;
    opened_one(t, d);
    const int fd = d.listing_fd;
    d.listing_fd = -1;
    if (fd < 0)
        return;
    if ((d.unopened > 0 && t.open_fds < t.fd_bound) || (t.host_walk && !d.parent)) {
        d.fd.store(fd, std::memory_order_release);
        t.open_fds++;
        return;
    }
    close(fd);
}

// Read directory d (QUEUED before, its state set by the caller after).
void read_dir(dos_tree &t, dos_tree_dir &d, const char *text)
{
    try {
        int fd = -1;
        errno = 0;
        if (!d.parent)
            fd = open_top(t, d, text);
        else
            open_child(t, d, &fd);
        if (fd < 0) {
            d.err = errno ? errno : ENOENT;
            return;
        }
        errno = 0;
        read_open(t, d, fd);
    } catch (const std::bad_alloc &) {
        d.err = ENOMEM;
    }
}

// Wake idle helpers, one at a time, as many as there is new work for. Called
// with the lock held.
void wake_helpers(dos_tree &t, size_t work) REQUIRES(t.mu)
{
    for (size_t n = std::min(work, size_t(t.idle)); n > 0; n--)
        t.work.notify_one();
}

// A listed directory's subdirectories on the helpers' queue. Called with the
// lock held.
void queue_children(dos_tree &t, dos_tree_dir &d) REQUIRES(t.mu)
{
    if (t.helpers.empty())
        return;
    for (dos_tree_dir *c : d.children) {
        c->queued = true;
        t.queue.insert(c);
    }
    if (!t.window_full)
        wake_helpers(t, d.children.size());
}

// Put a directory's reading on record and its subdirectories on the helpers'
// queue. Called with the lock held.
void publish(dos_tree &t, dos_tree_dir &d) REQUIRES(t.mu)
{
    const auto state = d.err ? dos_tree_dir::FAILED : dos_tree_dir::LISTED;
    if (d.by_helper) {
        d.window_entries = listing_size(t, d);
        t.ahead_entries += d.window_entries;
    }
    if (state == dos_tree_dir::LISTED)
        queue_children(t, d);
    if (state == dos_tree_dir::LISTED && d.slotted && d.next_chunk < d.chunks &&
        !t.helpers.empty() && !d.chunk_listed) {
        d.chunk_listed = true;
        t.chunked.push_back(&d);
        wake_helpers(t, CHUNKS);
    }
    d.ready.store(listing_size(t, d), std::memory_order_release);
    // A slotted listing the walk read itself is complete
    // once the walk has stat'ed its names.
    if (!d.slotted || d.stat_fd < 0)
        d.complete.store(true, std::memory_order_release);
    // Last: the walk may take a listing it sees on record without the lock.
    d.state.store(state, std::memory_order_release);
    if (t.awaited == &d)
        t.done.notify_one();
}

void reopen_window(dos_tree &t) REQUIRES(t.mu);

// The walk took a directory a helper read: the window has room again once a
// quarter of it is taken. Called with the lock held.
void taken_from_window(dos_tree &t, dos_tree_dir &d) REQUIRES(t.mu)
{
    t.ahead_dirs--;
    t.ahead_entries -= d.window_entries;
    d.window_entries = 0;
    reopen_window(t);
}

// The window has room again once a quarter of it is taken. Called with the lock
// held.
void reopen_window(dos_tree &t) REQUIRES(t.mu)
{
    if (t.window_full && t.ahead_dirs <= AHEAD_DIRS * 3 / 4 &&
        t.ahead_entries <= AHEAD_ENTRIES * 3 / 4) {
        t.window_full = false;
        wake_helpers(t, t.queue.size());
    }
}

bool helper_may_work(dos_tree &t) REQUIRES(t.mu)
{
    if (t.ahead_dirs >= AHEAD_DIRS || t.ahead_entries >= AHEAD_ENTRIES)
        t.window_full = true;
    return t.stopping || chunk_work(t) || (!t.queue.empty() && !t.window_full);
}

// Wait, as the walk, till no helper reads d or stats a chunk of it; no chunk of
// it is claimed after. Called with the lock held.
void await(dos_tree &t, dos_tree_dir *d, lock &lk) REQUIRES(t.mu)
{
    t.awaited = d;
    while (d->state == dos_tree_dir::READING)
        lk.wait(t.done);
    if (d->slotted) {
        d->abandoned = true;
        if (d->chunk_listed) {
            t.chunked.erase(std::find(t.chunked.begin(), t.chunked.end(), d));
            d->chunk_listed = false;
        }
        while (d->fillers > 0)
            lk.wait(t.done);
    }
    t.awaited = nullptr;
}

// Wait, as the walk, till d is read. Called with the lock held.
void await_listing(dos_tree &t, const dos_tree_dir *d, lock &lk) REQUIRES(t.mu)
{
    t.awaited = d;
    while (d->state == dos_tree_dir::READING && d->ready.load(std::memory_order_relaxed) == 0)
        lk.wait(t.done);
    t.awaited = nullptr;
}

void helper(dos_tree *t)
{
    lock lk(t->mu);
    for (;;) {
        if (!helper_may_work(*t)) {
            t->idle++;
            while (!helper_may_work(*t))
                lk.wait(t->work);
            t->idle--;
        }
        if (t->stopping)
            return;
        if (dos_tree_dir *c = chunk_work(*t)) {
            fill_claimed(*t, *c, c->next_chunk++, lk);
            continue;
        }
        dos_tree_dir *d = *t->queue.begin();
        t->queue.erase(t->queue.begin());
        d->queued = false;
        d->state = dos_tree_dir::READING;
        d->by_helper = true;
        t->ahead_dirs++;
        lk.unlock();
        read_dir(*t, *d, nullptr);
        lk.lock();
        settle_descriptors(*t, *d);
        publish(*t, *d);
    }
}

// Start the helpers, with every signal blocked in them: signals are the walk's.
void start_helpers(dos_tree &t)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        while (int(t.helpers.size()) < t.wanted_helpers)
            t.helpers.emplace_back(helper, &t);
    } catch (const std::exception &) {
        // fewer helpers (or none): the walk reads the rest itself
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// ---- taking and dropping

// Drop a directory the walk will not take, and everything read below it. Called
// with the lock held; waits for a helper that is reading it.
void drop(dos_tree &t, dos_tree_dir *d, lock &lk) REQUIRES(t.mu)
{
    await(t, d, lk);
    if (d->state == dos_tree_dir::QUEUED) {
        if (d->queued)
            t.queue.erase(d);
        opened_one(t, *d);
        t.dead.push_back(d);
        return;
    }
    if (d->by_helper)
        taken_from_window(t, *d);
    for (size_t i = d->next_child; i < d->children.size(); i++)
        drop(t, d->children[i], lk);
    if (d->fd.load(std::memory_order_relaxed) >= 0) {
        d->listing_fd = d->fd.exchange(-1, std::memory_order_relaxed);
        t.open_fds--;
    }
    t.dead.push_back(d);
}

// Free the directories dropped, their descriptors closed, outside the lock (so
// that the helpers are not kept waiting by the frees and closes). Called by the
// walk with the lock held; returns with it released.
void bury(dos_tree &t, lock &lk) RELEASE(t.mu)
{
    t.burying.swap(t.dead); // both the walk's: the helpers never drop
    walk_release_through(t.mu, lk);
    for (dos_tree_dir *d : t.burying) {
        if (d->listing_fd >= 0)
            close(d->listing_fd);
        end_slots(*d);
        delete d;
    }
    t.burying.clear();
}

// The subdirectory NAME of parent, the next the walk takes; those passed over
// are dropped. One that is not among the parent's subdirectories is made anew.
dos_tree_dir *take_child(dos_tree &t, dos_tree_dir &parent, const char *name, lock &lk)
    REQUIRES(t.mu)
{
    for (size_t i = parent.next_child; i < parent.children.size(); i++) {
        if (parent.children[i]->name != name)
            continue;
        for (size_t j = parent.next_child; j < i; j++)
            drop(t, parent.children[j], lk);
        parent.next_child = i + 1;
        return parent.children[i];
    }
    auto *c = new dos_tree_dir;
    c->parent = &parent;
    c->depth = parent.depth + 1;
    c->index = UINT32_MAX;
    c->name = name;
    c->host_name = name;
    c->host = host_below(t, parent, c->name);
    parent.unopened++;
    return c;
}

// The next subdirectory of parent when it is NAME and a helper has listed it:
// taken without the lock (the walk alone takes subdirectories; a listing on
// record is the helper's no more). Null when the lock is needed.
dos_tree_dir *take_listed(dos_tree &t, dos_tree_dir &parent, const char *name)
{
    if (parent.next_child >= parent.children.size())
        return nullptr;
    dos_tree_dir *c = parent.children[parent.next_child];
    if (c->name != name || c->state.load(std::memory_order_acquire) != dos_tree_dir::LISTED ||
        !c->by_helper)
        return nullptr;
    parent.next_child++;
    c->by_helper = false;
    t.ahead_dirs--;
    t.ahead_entries -= c->window_entries;
    c->window_entries = 0;
    if (t.window_full) {
        lock lk(t.mu);
        reopen_window(t);
    }
    return c;
}

// Close a directory without the lock when nothing of it is shared any more: its
// reading done, every subdirectory of it taken, nothing dropped waiting to be
// freed. False when the lock is needed.
bool close_unshared(dos_tree &t, dos_tree_dir *d)
{
    if (d->next_child < d->children.size() || !t.dead.empty() ||
        d->state.load(std::memory_order_acquire) == dos_tree_dir::READING || d->slotted)
        return false;
    if (d->parent) {
        auto &siblings = d->parent->children;
        if (d->parent->next_child > 0 && d->parent->next_child <= siblings.size() &&
            siblings[d->parent->next_child - 1] == d)
            siblings[d->parent->next_child - 1] = nullptr;
    }
    const int fd = d->fd.exchange(-1, std::memory_order_relaxed);
    if (fd >= 0) {
        t.open_fds--;
        close(fd);
    }
    end_slots(*d);
    delete d;
    return true;
}

// Wait for a directory a helper reads, or read it here when none has begun it.
void get_listing(dos_tree &t, dos_tree_dir *d, const char *text, lock &lk) REQUIRES(t.mu)
{
    if (d->state == dos_tree_dir::QUEUED) {
        if (d->queued)
            t.queue.erase(d);
        d->queued = false;
        d->state = dos_tree_dir::READING;
        walk_release_through(t.mu, lk);
        con_flush(); // reading may take long: what the console holds goes out first
        read_dir(t, *d, text);
        walk_acquire_through(t.mu, lk);
        settle_descriptors(t, *d);
        publish(t, *d);
        return;
    }
    if (d->state == dos_tree_dir::READING) {
        walk_release_through(t.mu, lk);
        con_flush();
        walk_acquire_through(t.mu, lk);
        await_listing(t, d, lk);
    }
    if (d->by_helper) {
        taken_from_window(t, *d);
        d->by_helper = false;
    }
}

} // namespace

namespace {

// Host directory dir and every directory above it into set.
void add_with_ancestors(std::unordered_set<std::string> &set, std::string dir)
{
    while (set.insert(dir).second && dir != "/") {
        const size_t slash = dir.find_last_of('/');
        if (slash == std::string::npos)
            return;
        dir.resize(slash == 0 ? 1 : slash);
    }
}

dos_tree *begin_walk(dos_tree_enters enters, bool host_walk)
{
    auto *t = new (std::nothrow) dos_tree;
    if (!t)
        return nullptr;
    t->enters = enters ? enters : +[](std::string_view) { return true; };
    t->host_walk = host_walk;
    t->id = ++walks_begun;
    if (dos_machine *m = host_walk ? nullptr : dos_machine_get()) {
        t->hidden = &m->hidden_mounts;
        for (const auto &entry : m->hidden_mounts)
            add_with_ancestors(t->hidden_above, entry.first);
    }
    t->wanted_helpers = helpers_from_env();
    t->fd_bound = fd_bound_from_limit();
    return t;
}

// Open a directory of either kind of walk (parent null: the top, named by text).
dos_tree_dir *open_listing(dos_tree *t, dos_tree_dir *parent, const char *name)
{
    walk_only(*t);
    dos_tree_dir *d = nullptr;
    try {
        if (parent && name) {
            d = take_listed(*t, *parent, name);
            // A failure the tests arm counts directory searches in the walk's order.
            if (d && !dos_fault_hit(FAULT_DIR))
                return d;
            if (d) {
                lock lk(t->mu);
                drop(*t, d, lk);
                errno = EIO;
                return nullptr;
            }
        }
        lock lk(t->mu);
        d = parent ? take_child(*t, *parent, name ? name : "", lk) : new dos_tree_dir;
        // A failure the tests arm counts directory searches in the walk's order.
        if (dos_fault_hit(FAULT_DIR)) {
            drop(*t, d, lk);
            errno = EIO;
            return nullptr;
        }
        t->last_unsearchable = false;
        get_listing(*t, d, name, lk);
        if (d->state == dos_tree_dir::FAILED) {
            const int err = d->err;
            t->last_unsearchable = d->left_out_unsearchable;
            drop(*t, d, lk);
            errno = err;
            return nullptr;
        }
        const bool chunks_left = d->slotted && d->next_chunk < d->chunks;
        if (t->helpers.empty() && t->wanted_helpers > 0 && (!d->children.empty() || chunks_left)) {
            lk.unlock();
            start_helpers(*t);
            lk.lock();
            publish(*t, *d); // its subdirectories and chunks go to the helpers now
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return nullptr;
    }
    return d;
}

// Wait till entry i of d is ready, in *slot: true, or false when the listing has
// fewer.
bool entry_ready(dos_tree *t, dos_tree_dir *d, size_t i, size_t *slot)
{
    walk_only(*t);
    *slot = i;
    if (d->slotted)
        return slotted_entry(*t, *d, i, slot);
    if (i < d->ready.load(std::memory_order_acquire))
        return true;
    // ready is final once complete is seen (it is stored first).
    if (d->complete.load(std::memory_order_acquire))
        return i < d->ready.load(std::memory_order_acquire);
    // A helper streams the listing: wait for the part that holds entry i.
    lock lk(t->mu);
    t->awaited = d;
    while (!d->complete.load(std::memory_order_relaxed) &&
           i >= d->ready.load(std::memory_order_relaxed))
        lk.wait(t->done);
    t->awaited = nullptr;
    return i < d->ready.load(std::memory_order_relaxed);
}

void host_entry_of(const dos_tree_dir &d, const dos_host_rec &r, dos_host_entry *e)
{
    e->name.assign(d.names, r.name, r.len);
    e->mode = r.mode;
    e->size = r.size;
    e->mtime_sec = r.mtime_sec;
    e->mtime_nsec = r.mtime_nsec;
    e->dev = r.dev;
    e->ino = r.ino;
    e->nlink = r.nlink;
}

} // namespace

void dos_host_facts(const struct stat &st, dos_host_entry *e)
{
    e->mode = uint32_t(st.st_mode);
    e->size = uint64_t(st.st_size);
    e->mtime_sec = int64_t(st.st_mtim.tv_sec);
    e->mtime_nsec = uint32_t(st.st_mtim.tv_nsec);
    e->dev = uint64_t(st.st_dev);
    e->ino = uint64_t(st.st_ino);
    e->nlink = uint64_t(st.st_nlink);
}

dos_tree *dos_tree_begin(dos_tree_enters enters) { return begin_walk(enters, false); }

dos_tree *dos_tree_begin_host(dos_tree_enters enters) { return begin_walk(enters, true); }

void dos_tree_end(dos_tree *t)
{
    if (!t)
        return;
    {
        lock lk(t->mu);
        t->stopping = true;
        t->work.notify_all();
    }
    for (std::thread &h : t->helpers)
        h.join();
    lock lk(t->mu);
    bury(*t, lk);
    delete t;
}

dos_tree_dir *dos_tree_open(dos_tree *t, dos_tree_dir *parent, const char *name)
{
    if (!t || t->host_walk) {
        errno = t ? EINVAL : ENOMEM;
        return nullptr;
    }
    if (!parent && !dos_machine_get()) {
        errno = ENOENT;
        return nullptr;
    }
    return open_listing(t, parent, name);
}

dos_tree_dir *dos_tree_open_host(dos_tree *t, dos_tree_dir *parent, const char *name)
{
    if (!t || !t->host_walk || !name) {
        errno = t ? EINVAL : ENOMEM;
        return nullptr;
    }
    return open_listing(t, parent, name);
}

bool dos_tree_entry(dos_tree *t, dos_tree_dir *d, size_t i, dos_ffblk *blk)
{
    size_t slot = 0;
    if (!t || !d || t->host_walk || !entry_ready(t, d, i, &slot))
        return false;
    dos_listing_entry(*d, slot, blk);
    return true;
}

bool dos_tree_host_entry(dos_tree *t, dos_tree_dir *d, size_t i, dos_host_entry *e)
{
    size_t slot = 0;
    if (!t || !d || !t->host_walk || !entry_ready(t, d, i, &slot))
        return false;
    host_entry_of(*d, d->hosts[slot], e);
    return true;
}

void dos_tree_host_self(const dos_tree_dir *d, dos_host_entry *e)
{
    *e = dos_host_entry();
    if (d)
        host_entry_of(*d, d->self, e);
    e->name.clear();
}

bool dos_tree_left_out_unsearchable(const dos_tree *t) { return t && t->last_unsearchable; }

int dos_tree_host_error(const dos_tree_dir *d) { return d ? d->stat_err : 0; }

size_t dos_tree_host_left_out(const dos_tree_dir *d) { return d ? d->left_out : 0; }

void dos_tree_close(dos_tree *t, dos_tree_dir *d)
{
    if (!t || !d)
        return;
    walk_only(*t);
    if (close_unshared(*t, d))
        return;
    lock lk(t->mu);
    if (d->parent) {
        // Taken: the parent's list no longer holds it.
        auto &siblings = d->parent->children;
        if (d->parent->next_child > 0 && d->parent->next_child <= siblings.size() &&
            siblings[d->parent->next_child - 1] == d)
            siblings[d->parent->next_child - 1] = nullptr;
    }
    await(*t, d, lk); // helpers may still be stat'ing chunks of it
    d->state = dos_tree_dir::TAKEN;
    d->by_helper = false;
    drop(*t, d, lk);
    bury(*t, lk);
}
