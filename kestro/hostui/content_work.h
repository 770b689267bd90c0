// The content engine's own state, shared by its parts: the pool (content.cpp),
// the calls that wait for it and end it (content_wait.cpp), the opening of files
// (content_open.cpp), the reads (content_read.cpp) and the plans and classes of
// a group (content_plan.cpp). Not for callers of the engine: they use content.h.
//
// Threads: the engine's queue, a group's content_work and its tasks belong to
// the engine's mutex while queued; a task taken from the queue belongs to the
// thread that runs it until that thread hands it back under the mutex. The
// group's files are read by the engine only between submit and done, and
// written only by the thread that stats a chunk of them (each chunk its own
// files) or finishes the group (under the mutex); the caller's thread reads them
// after content_wait. A thread_state belongs to its thread alone.
#pragma once

#include "kestro/hostui/content.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <xxhash.h>

extern const char *const CONTENT_STOPPED; // the reason of a read a cancel ended

// One file (one inode) of a group that the engine reads.
struct file_task {
    size_t file = 0;               // its first path in the group
    bool whole = false;            // read to the end at once (others of its size are known)
    bool known_first = false;      // the first block's hash known: the first read not made
    int step = 0;                  // reads done: 1 the first block, 2 the rest
    XXH3_state_t *state = nullptr; // the hash so far, between the two reads
    struct stat st {};             // as first opened
    content_hash first;            // the first block's hash
    bool full = false;             // the whole file's hash is in `hash`
    content_hash hash;
    bool failed = false;
    std::string reason;
};

// Directories a thread opened lately, by their host path, each held as a
// descriptor (O_PATH) that files are opened and stat'ed relative to: no path
// longer than the host takes is ever given whole, and a directory of the path
// cannot be swapped for a link between one component and the next.
struct dir_cache {
    struct entry {
        std::string dir;
        int fd = -1;
        uint64_t used = 0;
    };
    std::vector<entry> entries;
    uint64_t clock = 0;
    dir_cache() = default;
    dir_cache(const dir_cache &) = delete;
    dir_cache &operator=(const dir_cache &) = delete;
    dir_cache(dir_cache &&o) noexcept : entries(std::move(o.entries)), clock(o.clock) {}
    ~dir_cache();
};

struct queued {
    uint64_t seq;
    content_work *work;
    size_t task;
    // Heap order: the oldest group's tasks on top.
    bool operator<(const queued &o) const { return seq > o.seq; }
};

// What a group whose step is over does next, worked out without the mutex by
// the thread that owns it then (no task of it is queued or running): the tasks
// of its next step, or none when its classes are given (finished) or when a
// cancel leaves it to be completed as stopped.
struct next_step {
    std::vector<size_t> tasks;
    size_t stat_chunks = 0; // before the plan: the group's stats, tasks 0 to this less one
    bool finished = false;
};

constexpr size_t STAT_CHUNK = 64;     // files of a group stat'ed as one task
constexpr size_t STATS_AT_ONCE = 256; // files a thread stats for one taking of the mutex
constexpr size_t SPARE_WORK = 512;    // group states the caller's thread keeps for reuse

// What one thread reads with: its buffer (made at its first read), its
// directories, and the room for the tasks it takes at once (made with the pool,
// so that taking them allocates nothing).
struct thread_state {
    std::vector<char> buffer;
    dir_cache dirs;
    std::vector<queued> taken;
    std::vector<content_work *> owned; // groups whose step this thread ended
    std::vector<next_step> next;       // their next steps
    void reserve()
    {
        taken.reserve(STATS_AT_ONCE + 1);
        owned.reserve(STATS_AT_ONCE + 1);
        next.reserve(STATS_AT_ONCE + 1);
    }
};

struct content_work {
    content_group *group = nullptr;
    uint64_t seq = 0;
    std::vector<size_t> first_path; // for each file, the first path of its inode
    std::vector<file_task> tasks;
    int step = 0;       // 0 while files are stat'ed, 1 while the first reads are queued,
                        // 2 while the rest are
    size_t pending = 0; // tasks of the current step not yet done
    size_t block = 0;   // the first block's size (the engine's options)
    // Set last, with the mutex held, once the group's results are all written:
    // the caller's thread may read it without the mutex.
    std::atomic<bool> done{false};
    bool out_of_memory = false;
    bool stopped = false; // cancelled before its reads could settle every class
};

struct content_engine {
    content_options opt;
    std::mutex mu;
    std::condition_variable work_ready, group_done;
    // Under the mutex: the queue, a heap (std::push_heap) with room reserved
    // before each push; the flags and counters below it but the atomics.
    std::vector<queued> queue;
    std::vector<std::thread> threads; // made and joined by the caller's thread
    std::vector<thread_state> locals; // one per thread, the last the waiting caller's
    bool stopping = false;
    uint64_t next_seq = 0;
    const content_work *awaited = nullptr; // the group content_wait waits for
    size_t idle = 0;                       // threads waiting for a task
    // Read by every thread without the mutex: set by content_cancel (the
    // caller's thread), lock-free.
    std::atomic<bool> cancelled{false};
    std::atomic<size_t> queue_length{0}; // the queue's length, written under the mutex
    std::atomic<bool> spinning{false};   // a thread out of tasks yields, waiting for more
    // The caller's thread's alone: states of groups waited for, kept for the
    // groups it hands over next (at most SPARE_WORK, room reserved).
    std::vector<content_work *> spare;
    // Progress: written by the reading threads, read by the caller's.
    std::atomic<uint64_t> files_planned{0}, files_read{0}, bytes_read{0};
};

static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// content.cpp: the pool's calls that content_wait.cpp makes too.
// Mark the group done (under the mutex), its classes found.
void complete(content_engine *e, content_work *w);
// Take queued tasks and run them (the mutex held on entry and on return): false
// when none is queued.
bool take_and_run(content_engine *e, std::unique_lock<std::mutex> &lock, thread_state &local);

// content_open.cpp: a file opened as the walk saw it (regular, no link followed,
// the same inode, size and time): its descriptor, or -1 with the reason. The
// stats of one chunk of a catalogue's files.
int open_listed(const content_file &f, dir_cache &dirs, struct stat *st, std::string &reason);
void recheck_files(content_work *w, size_t chunk, dir_cache &dirs);

// content_read.cpp: a task's read (its first block, or the rest); a task's hash
// state freed.
void read_task(content_engine *e, const content_file &f, file_task &t, thread_state &local);
void free_state(file_task &t);

// content_plan.cpp: the plan of a group (one inode once, sizes, hashes known),
// the tasks of the second step, and the classes once every read is done.
void plan_group(content_work *w);
// The tasks whose first blocks agree with another inode's (read or known): their
// indexes. May throw std::bad_alloc.
std::vector<size_t> rest_to_read(const content_work *w);
void finish_group(content_work *w);
