// The content engine: a group's files of a catalogue stat'ed first (those that
// changed since taken as they are now), the plan of the group (hard links as one
// file, sizes, hashes known from a catalogue), the reads of its files by a pool
// of threads in two steps (the first block, then the rest of those whose first
// blocks agree), and the classes once every read is done; cancelling.
//
// Threads: a group's content_work and its tasks belong to the engine's mutex
// while queued; a task taken from the queue belongs to the thread that runs it
// until that thread hands it back under the mutex. The group's files are read by
// the engine only between submit and done, and written only by the thread that
// stats a chunk of them (each chunk its own files) or finishes the group (under
// the mutex); the caller's thread reads them after content_wait.
#include "kestro/hostui/content.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <new>
#include <algorithm>
#include <sched.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <xxhash.h>

namespace {

const char *const CHANGED = "changed since it was listed";
constexpr size_t STAT_CHUNK = 64; // files a thread stats at a time
const char *const CHANGED_READING = "changed while being read";
const char *const STOPPED = "stopped";

// One file (one inode) of a group that the engine reads.
struct file_task {
    size_t file = 0;               // its first path in the group
    bool whole = false;            // read to the end at once (others of its size are known)
    bool known_first = false;      // the first block's hash known: the first read not made
    int step = 0;                  // reads done: 1 the first block, 2 the rest
    XXH3_state_t *state = nullptr; // the hash so far, between the two reads
    struct stat st {};             // as first opened
    content_hash first;            // the first block's hash (the whole file's when it is small)
    bool full = false;             // the whole file's hash is in `hash`
    content_hash hash;
    bool failed = false;
    std::string reason;
};

struct queued {
    uint64_t seq;
    content_work *work;
    size_t task;
    // Heap order: the oldest group's tasks on top.
    bool operator<(const queued &o) const { return seq > o.seq; }
};

} // namespace

struct content_work {
    content_group *group = nullptr;
    uint64_t seq = 0;
    std::vector<size_t> first_path; // for each file, the first path of its inode
    std::vector<file_task> tasks;
    int step = 0;       // 0 while files are stat'ed, 1 while the first reads are queued,
                        // 2 while the rest are
    size_t pending = 0; // tasks of the current step not yet done
    bool done = false;
    bool out_of_memory = false;
    bool stopped = false; // cancelled before its reads could settle every class
};

struct content_engine {
    content_options opt;
    std::mutex mu;
    std::condition_variable work_ready, group_done;
    std::vector<queued> queue; // a heap (std::push_heap), room reserved before each push
    std::vector<std::thread> threads;
    std::vector<std::vector<char>> buffers; // one per thread, the last the waiting caller's
    bool stopping = false;
    std::atomic<bool> cancelled{false}; // content_cancel: reads end at their next block
    uint64_t next_seq = 0;
    const content_work *awaited = nullptr; // the group content_wait waits for
    size_t idle = 0;                       // threads waiting for a task
    std::atomic<size_t> queue_length{0};   // the queue's length, read without the mutex
};

namespace {

content_hash digest(const XXH3_state_t *state)
{
    const XXH128_hash_t h = XXH3_128bits_digest(state);
    return content_hash{h.low64, h.high64};
}

bool same_time(const struct stat &st, int64_t sec, uint32_t nsec)
{
    return int64_t(st.st_mtim.tv_sec) == sec && uint32_t(st.st_mtim.tv_nsec) == nsec;
}

bool same_state(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Open the file as the walk saw it: a regular file, not through a symbolic link,
// never blocking (a FIFO put in its place), the same inode, size and time. The
// descriptor, or -1 with the reason.
int open_listed(const content_file &f, struct stat *st, std::string &reason)
{
    const int fd = open(f.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reason = errno == ELOOP ? "not a regular file (a symbolic link)" : std::strerror(errno);
        return -1;
    }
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

// Read up to `want` bytes at `offset` into the hash: the bytes read, or -1.
int64_t hash_bytes(int fd, uint64_t offset, uint64_t want, XXH3_state_t *state,
                   std::vector<char> &buffer, const std::atomic<bool> &stop, std::string &reason)
{
    uint64_t got = 0;
    while (got < want) {
        if (stop.load(std::memory_order_relaxed)) {
            reason = STOPPED;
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
    }
    return int64_t(got);
}

// Read from `offset` to the end: every byte the size promises and no more, the
// file unchanged from first to last. True when the hash holds the whole file.
bool hash_to_end(int fd, const struct stat &st, uint64_t offset, XXH3_state_t *state,
                 std::vector<char> &buffer, const std::atomic<bool> &stop, std::string &reason)
{
    const uint64_t rest = uint64_t(st.st_size) - offset;
    // One byte more than the size: a file that grew shows it.
    const int64_t got = hash_bytes(fd, offset, rest + 1, state, buffer, stop, reason);
    if (got < 0)
        return false;
    struct stat after {};
    if (uint64_t(got) != rest || fstat(fd, &after) != 0 || !same_state(st, after)) {
        reason = CHANGED_READING;
        return false;
    }
    return true;
}

// The first read of a file: its first block, and the rest when it is small or
// when asked for the whole.
void read_first(const content_file &f, file_task &t, const content_engine &e,
                std::vector<char> &buffer)
{
    const content_options &opt = e.opt;
    const int fd = open_listed(f, &t.st, t.reason);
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
    const bool small = f.size <= opt.first_block;
    if (small || t.whole) {
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        t.failed = !hash_to_end(fd, t.st, 0, t.state, buffer, e.cancelled, t.reason);
        t.full = !t.failed;
        t.hash = t.first = digest(t.state);
    } else {
        const int64_t got =
            hash_bytes(fd, 0, opt.first_block, t.state, buffer, e.cancelled, t.reason);
        t.failed = got < 0 || uint64_t(got) != opt.first_block;
        if (got >= 0 && t.failed)
            t.reason = CHANGED_READING;
        t.first = digest(t.state);
    }
    close(fd);
}

// The second read: the rest of the file after its first block, from a new
// descriptor that must show the file as the first read found it.
void read_rest(const content_file &f, file_task &t, const content_engine &e,
               std::vector<char> &buffer)
{
    const content_options &opt = e.opt;
    if (t.known_first) {
        // Nothing read yet: the whole file, from its first byte.
        t.whole = true;
        read_first(f, t, e, buffer);
        return;
    }
    struct stat st {};
    const int fd = open_listed(f, &st, t.reason);
    if (fd < 0) {
        t.failed = true;
        return;
    }
    if (!same_state(st, t.st)) {
        t.reason = CHANGED_READING;
        t.failed = true;
    } else {
        posix_fadvise(fd, off_t(opt.first_block), 0, POSIX_FADV_SEQUENTIAL);
        t.failed = !hash_to_end(fd, t.st, opt.first_block, t.state, buffer, e.cancelled, t.reason);
        t.full = !t.failed;
        t.hash = digest(t.state);
    }
    close(fd);
}

void free_state(file_task &t)
{
    XXH3_freeState(t.state);
    t.state = nullptr;
}

// Files of a catalogue as they are now: those that changed since get their new
// facts. One chunk of STAT_CHUNK files.
void recheck_files(content_work *w, size_t chunk)
{
    std::vector<content_file> &files = w->group->files;
    const size_t end = std::min(files.size(), (chunk + 1) * STAT_CHUNK);
    for (size_t i = chunk * STAT_CHUNK; i < end; i++) {
        content_file &f = files[i];
        struct stat st {};
        if (!f.recheck || !f.local || lstat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue; // one that cannot be had is said when it is opened
        if (uint64_t(st.st_size) == f.size && same_time(st, f.mtime_sec, f.mtime_nsec) &&
            uint64_t(st.st_ino) == f.ino && uint64_t(st.st_dev) == f.dev)
            continue;
        f.size = uint64_t(st.st_size);
        f.mtime_sec = int64_t(st.st_mtim.tv_sec);
        f.mtime_nsec = uint32_t(st.st_mtim.tv_nsec);
        f.dev = uint64_t(st.st_dev);
        f.ino = uint64_t(st.st_ino);
        f.changed = true;
    }
}

void run_task(content_engine *e, content_work *w, size_t i, std::vector<char> &buffer)
{
    if (w->step == 0) {
        recheck_files(w, i);
        return;
    }
    file_task &t = w->tasks[i];
    const content_file &f = w->group->files[t.file];
    try {
        // A thread's buffer is made when it first reads.
        if (buffer.empty())
            buffer.resize(std::max(e->opt.block, e->opt.first_block) + 1);
    } catch (const std::bad_alloc &) {
        t.reason = std::strerror(ENOMEM);
        t.failed = true;
        t.step++;
        free_state(t);
        return;
    }
    if (t.step == 0)
        read_first(f, t, *e, buffer);
    else
        read_rest(f, t, *e, buffer);
    t.step++;
    if (t.failed || t.full)
        free_state(t);
}

// ---- classes

bool known_valid(const content_file &f)
{
    return f.known && f.known_size == f.size && f.known_sec == f.mtime_sec &&
           f.known_nsec == f.mtime_nsec;
}

bool first_known(const content_file &f)
{
    return f.known_first && f.known_size == f.size && f.known_sec == f.mtime_sec &&
           f.known_nsec == f.mtime_nsec;
}

// What the classes compare of one inode's first path.
struct class_key {
    int kind = 0; // 0 unknown content, 1 empty, 2 size and hash, 3 unique
    uint64_t size = 0;
    content_hash hash;
    bool operator<(const class_key &o) const
    {
        if (kind != o.kind)
            return kind < o.kind;
        if (size != o.size)
            return size < o.size;
        if (hash.high != o.hash.high)
            return hash.high < o.hash.high;
        return hash.low < o.hash.low;
    }
};

void record_hash(content_file &f, const content_hash &h, uint64_t size, int64_t sec, uint32_t nsec)
{
    f.hashed = true;
    f.hash = h;
    f.hash_size = size;
    f.hash_sec = sec;
    f.hash_nsec = nsec;
}

// What the classes compare of an inode, given its task (or null when not read).
// alone: no other file of the group has its size.
class_key key_of_file(content_file &f, const file_task *t, bool alone)
{
    if (!f.regular)
        return {};
    if (f.size == 0)
        return {1, 0, {}};
    if (t) {
        if (t->failed)
            return {};
        if (!t->full)
            return {3, f.size, {}};
        record_hash(f, t->hash, uint64_t(t->st.st_size), int64_t(t->st.st_mtim.tv_sec),
                    uint32_t(t->st.st_mtim.tv_nsec));
        return {2, f.size, f.hash};
    }
    if (known_valid(f)) {
        record_hash(f, f.known_hash, f.known_size, f.known_sec, f.known_nsec);
        return {2, f.size, f.hash};
    }
    // A file of another machine with no hash is known to differ only by its size.
    return f.local || alone ? class_key{3, f.size, {}} : class_key{};
}

// Every file's class once the reads are done; the errors in the order of the files.
void finish_group(content_work *w)
{
    content_group &g = *w->group;
    if (w->stopped) { // nothing known
        for (file_task &t : w->tasks)
            free_state(t);
        for (content_file &f : g.files) {
            f.cls = 0;
            g.errors.push_back({f.path, STOPPED});
        }
        return;
    }
    std::vector<const file_task *> task_of(g.files.size(), nullptr);
    for (file_task &t : w->tasks) {
        task_of[t.file] = &t;
        free_state(t);
        if (t.failed)
            g.errors.push_back({g.files[t.file].path, t.reason});
        else if (!t.full && !t.known_first && t.step > 0) {
            content_file &f = g.files[t.file];
            record_hash(f, t.first, uint64_t(t.st.st_size), int64_t(t.st.st_mtim.tv_sec),
                        uint32_t(t.st.st_mtim.tv_nsec));
            f.hashed = false;
            f.first_hashed = true;
        }
    }
    std::map<uint64_t, int> of_size; // inodes of each size
    for (size_t i = 0; i < g.files.size(); i++)
        if (w->first_path[i] == i)
            of_size[g.files[i].size]++;
    std::map<class_key, int> classes;
    g.classes = 0;
    for (size_t i = 0; i < g.files.size(); i++) {
        content_file &f = g.files[i];
        if (w->first_path[i] != i) { // a hard link: its inode's first path says
            const content_file &first = g.files[w->first_path[i]];
            f.cls = first.cls;
            if (first.hashed)
                record_hash(f, first.hash, first.hash_size, first.hash_sec, first.hash_nsec);
            continue;
        }
        const class_key key = key_of_file(f, task_of[i], of_size[f.size] == 1);
        if (key.kind == 0)
            f.cls = 0;
        else if (key.kind == 3)
            f.cls = ++g.classes;
        else {
            auto [at, added] = classes.emplace(key, g.classes + 1);
            if (added)
                g.classes++;
            f.cls = at->second;
        }
    }
}

// Mark the group done (under the mutex), its classes found.
void complete(content_engine *e, content_work *w)
{
    try {
        finish_group(w);
    } catch (const std::bad_alloc &) {
        w->out_of_memory = true;
    }
    w->done = true;
    if (w == e->awaited)
        e->group_done.notify_one();
}

// Room must be reserved: the push cannot fail.
void enqueue(content_engine *e, content_work *w, size_t task)
{
    e->queue.push_back(queued{w->seq, w, task});
    std::push_heap(e->queue.begin(), e->queue.end());
    e->queue_length.store(e->queue.size(), std::memory_order_relaxed);
    w->pending++;
}

void reserve_queue(content_engine *e, size_t more) { e->queue.reserve(e->queue.size() + more); }

// After the first reads: the files whose first blocks agree with another's are
// read to the end. False when nothing is left to read.
bool plan_rest(content_engine *e, content_work *w)
{
    std::map<std::pair<uint64_t, std::pair<uint64_t, uint64_t>>, int> seen;
    auto key_of = [&](const file_task &t) {
        return std::make_pair(w->group->files[t.file].size,
                              std::make_pair(t.first.high, t.first.low));
    };
    try {
        for (const file_task &t : w->tasks)
            if (!t.failed && !t.full && t.step == 1)
                seen[key_of(t)]++;
        reserve_queue(e, w->tasks.size());
    } catch (const std::bad_alloc &) {
        w->out_of_memory = true;
        return false;
    }
    for (size_t i = 0; i < w->tasks.size(); i++) {
        const file_task &t = w->tasks[i];
        if (!t.failed && !t.full && t.step == 1 && seen[key_of(t)] > 1)
            enqueue(e, w, i);
    }
    return w->pending > 0;
}

// Wake threads for new tasks (under the mutex): only as many as the queue holds
// beyond what the busy threads will take next, since waking one costs more than
// a small file's read.
void wake(content_engine *e, size_t tasks)
{
    const size_t busy = e->threads.size() - e->idle;
    if (e->queue.size() <= busy)
        return;
    const size_t n = std::min({tasks, e->queue.size() - busy, e->idle});
    for (size_t i = 0; i < n; i++)
        e->work_ready.notify_one();
}

void plan_group(content_work *w);

// Queue the first reads of a planned group (under the mutex): false when there
// are none.
bool queue_first_reads(content_engine *e, content_work *w)
{
    w->step = 1;
    reserve_queue(e, w->tasks.size());
    for (size_t i = 0; i < w->tasks.size(); i++)
        if (w->tasks[i].step == 0)
            enqueue(e, w, i);
    return w->pending > 0;
}

// A step's last task is done (under the mutex): the next step, or the classes.
void step_done(content_engine *e, content_work *w)
{
    if (e->cancelled) {
        w->stopped = w->step < 2; // the second reads not planned: no class is sure
        complete(e, w);
        return;
    }
    if (w->step == 0) {
        try {
            plan_group(w);
            if (queue_first_reads(e, w)) {
                wake(e, w->pending);
                return;
            }
        } catch (const std::bad_alloc &) {
            w->out_of_memory = true;
            complete(e, w);
            return;
        }
    }
    if (w->step == 1) {
        w->step = 2;
        if (plan_rest(e, w)) {
            wake(e, w->pending);
            return;
        }
    }
    complete(e, w);
}

// Take one queued task and read it; false when none is queued.
bool take_and_run(content_engine *e, std::unique_lock<std::mutex> &lock, std::vector<char> &buffer)
{
    if (e->queue.empty())
        return false;
    std::pop_heap(e->queue.begin(), e->queue.end());
    const queued q = e->queue.back();
    e->queue.pop_back();
    e->queue_length.store(e->queue.size(), std::memory_order_relaxed);
    lock.unlock();
    run_task(e, q.work, q.task, buffer);
    lock.lock();
    if (--q.work->pending == 0)
        step_done(e, q.work);
    return true;
}

// Yields a thread out of tasks makes before it sleeps: tasks come in faster than
// a sleeping thread is woken, and one that is still awake takes them unasked.
constexpr int SPINS = 256;

void worker(content_engine *e, size_t index)
{
    std::unique_lock<std::mutex> lock(e->mu);
    for (;;) {
        if (e->queue.empty() && !e->stopping) {
            lock.unlock();
            for (int i = 0; i < SPINS && e->queue_length.load(std::memory_order_relaxed) == 0; i++)
                std::this_thread::yield();
            lock.lock();
        }
        e->idle++;
        e->work_ready.wait(lock, [e] { return e->stopping || !e->queue.empty(); });
        e->idle--;
        if (e->stopping && e->queue.empty())
            return;
        take_and_run(e, lock, e->buffers[index]);
    }
}

unsigned usable_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return unsigned(CPU_COUNT(&set));
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

// The plan of a group: one inode once, sizes compared, known hashes used; the
// first reads of the files that may equal another.
void plan_group(content_work *w)
{
    content_group &g = *w->group;
    w->first_path.resize(g.files.size());
    std::map<std::pair<uint64_t, uint64_t>, size_t> inode;
    for (size_t i = 0; i < g.files.size(); i++) {
        const content_file &f = g.files[i];
        w->first_path[i] = i;
        if (f.ino && f.local)
            w->first_path[i] = inode.emplace(std::make_pair(f.dev, f.ino), i).first->second;
    }
    // By size: the inodes that may be read, and whether some hash of the size is known.
    struct by_size {
        std::vector<size_t> unread;
        size_t inodes = 0;
        bool known = false;
    };
    std::map<uint64_t, by_size> sizes;
    for (size_t i = 0; i < g.files.size(); i++) {
        const content_file &f = g.files[i];
        if (w->first_path[i] != i || f.size == 0 || !f.regular)
            continue;
        by_size &s = sizes[f.size];
        if (known_valid(f)) {
            s.known = true;
            s.inodes++;
        } else if (f.local) {
            s.unread.push_back(i);
            s.inodes++;
        }
    }
    for (auto &[size, s] : sizes) {
        if (s.inodes < 2)
            continue;
        for (size_t i : s.unread) {
            file_task t;
            t.file = i;
            t.whole = s.known;
            if (!s.known && first_known(g.files[i])) {
                t.known_first = true;
                t.first = g.files[i].known_first_hash;
                t.step = 1;
            }
            w->tasks.push_back(std::move(t));
        }
    }
}

} // namespace

content_engine *content_begin(const content_options &opt)
{
    content_engine *e = new (std::nothrow) content_engine;
    if (!e)
        return nullptr;
    e->opt = opt;
    if (e->opt.first_block == 0)
        e->opt.first_block = 1;
    if (e->opt.block == 0)
        e->opt.block = 1;
    const unsigned threads = opt.threads ? opt.threads : usable_cores();
    try {
        e->buffers.resize(threads + 1);
    } catch (const std::bad_alloc &) {
        delete e;
        return nullptr;
    }
    // The threads start with the signals the program handles blocked: they are
    // the report's. Those a thread's own fault raises stay as they are.
    sigset_t handled, old;
    sigfillset(&handled);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
        sigdelset(&handled, sig);
    pthread_sigmask(SIG_BLOCK, &handled, &old);
    for (unsigned i = 0; i < threads; i++) {
        try {
            e->threads.emplace_back(worker, e, size_t(i));
        } catch (const std::exception &) {
            break; // fewer threads; with none, the caller reads while it waits
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return e;
}

int content_submit(content_engine *e, content_group *g)
{
    content_work *w = new (std::nothrow) content_work;
    if (!w)
        return -1;
    w->group = g;
    g->errors.clear();
    g->classes = 0;
    const bool recheck = std::any_of(g->files.begin(), g->files.end(),
                                     [](const content_file &f) { return f.recheck; });
    try {
        if (!recheck)
            plan_group(w); // else once the files are stat'ed
        std::lock_guard<std::mutex> lock(e->mu);
        w->seq = e->next_seq++;
        g->work = w;
        if (recheck) {
            const size_t chunks = (g->files.size() + STAT_CHUNK - 1) / STAT_CHUNK;
            reserve_queue(e, chunks);
            for (size_t c = 0; c < chunks; c++)
                enqueue(e, w, c);
        } else if (!queue_first_reads(e, w))
            step_done(e, w); // the first hashes all known: on to the rest
        wake(e, w->pending);
    } catch (const std::bad_alloc &) {
        // Nothing was queued: room is reserved before the first push.
        g->work = nullptr;
        delete w;
        return -1;
    }
    return 1;
}

void content_cancel(content_engine *e)
{
    std::lock_guard<std::mutex> lock(e->mu);
    e->cancelled = true;
    // The queued tasks are not made: their files get the reason "stopped".
    std::vector<queued> dropped;
    dropped.swap(e->queue);
    e->queue_length.store(0, std::memory_order_relaxed);
    for (const queued &q : dropped) {
        content_work *w = q.work;
        if (w->step > 0) {
            file_task &t = w->tasks[q.task];
            t.failed = true;
            t.reason = STOPPED;
            free_state(t);
        }
        if (--w->pending == 0) {
            w->stopped = w->step < 2;
            complete(e, w);
        }
    }
}

int content_wait(content_engine *e, content_group *g)
{
    content_work *w = g->work;
    if (!w)
        return 1;
    {
        std::unique_lock<std::mutex> lock(e->mu);
        e->awaited = w;
        while (!w->done) {
            if (!e->threads.empty() || !take_and_run(e, lock, e->buffers.back()))
                e->group_done.wait(lock, [w] { return w->done; });
        }
        e->awaited = nullptr;
    }
    g->work = nullptr;
    const bool no_memory = w->out_of_memory;
    delete w;
    if (no_memory)
        return -1;
    return g->errors.empty() ? 0 : 1;
}

void content_end(content_engine *e)
{
    if (!e)
        return;
    {
        std::lock_guard<std::mutex> lock(e->mu);
        e->stopping = true;
    }
    e->work_ready.notify_all();
    for (auto &t : e->threads)
        t.join();
    delete e;
}

int content_classify(content_group &group, const content_options &opt)
{
    content_engine *e = content_begin(opt);
    if (!e)
        return -1;
    int status = content_submit(e, &group) == 1 ? content_wait(e, &group) : -1;
    content_end(e);
    return status;
}

std::vector<int> content_copies(const content_group &group)
{
    std::vector<int> copies(size_t(std::max(group.classes, 0)) + 1, 0);
    std::map<std::pair<uint64_t, uint64_t>, bool> inodes;
    for (const content_file &f : group.files) {
        if (f.cls <= 0 || f.cls > group.classes)
            continue;
        if (f.ino && f.local && !inodes.emplace(std::make_pair(f.dev, f.ino), true).second)
            continue;
        copies[size_t(f.cls)]++;
    }
    return copies;
}

uint64_t content_reclaimable(const content_group &group)
{
    const std::vector<int> copies = content_copies(group);
    std::vector<bool> counted(copies.size(), false);
    uint64_t bytes = 0;
    for (const content_file &f : group.files) {
        if (f.cls <= 0 || f.cls > group.classes || counted[size_t(f.cls)])
            continue;
        counted[size_t(f.cls)] = true;
        if (copies[size_t(f.cls)] > 1)
            bytes += f.size * uint64_t(copies[size_t(f.cls)] - 1);
    }
    return bytes;
}
