// Content classes within a name group: which files of the group hold the same
// bytes. Files are compared only where they can be equal: by size, then by a
// hash of their first block, then by a hash of the whole file, each file read at
// most once from start to end, by a pool of threads. Hard links (one device and
// inode) are one file under several paths: read once, never copies of each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

// XXH3-128 of a file's bytes (as `xxhsum -H2` gives it).
struct content_hash {
    uint64_t low = 0, high = 0;
    bool operator==(const content_hash &) const = default;
};

// One file of a group: what the walk (or a catalogue) says of it, and what the
// engine finds.
struct content_file {
    std::string path; // host path
    uint64_t size = 0;
    uint64_t dev = 0, ino = 0; // ino 0: not known (each path a file of its own)
    int64_t mtime_sec = 0;
    uint32_t mtime_nsec = 0;
    bool exact_mtime = true; // false: the time is coarse (a DOS catalogue) and not checked
    bool local = true;       // false: on another machine, never opened
    bool regular = true;     // false: a link, FIFO, socket or device: no content, not opened
    // The catalogue it comes from. A file of another machine, or one not
    // rechecked, is one file with another of its device and inode only within
    // one catalogue (an inode may be reused between the days two were made); a
    // file of this machine rechecked is known by its device and inode as they
    // are now, whatever catalogues list it.
    int origin = 0;
    // The facts above are a catalogue's: the file is stat'ed first and, when it
    // has changed since, taken as it is now (changed set, the facts updated).
    bool recheck = false;
    // Why the recheck found no regular file at the path (it is gone, or a link
    // or a FIFO took its place): written by the thread that stats it, and given
    // as the file's error; its content is then not known.
    std::string recheck_error;
    // A hash taken earlier, with the size and time the file had then; used when
    // they are the file's size and time above.
    bool known = false;
    content_hash known_hash;
    uint64_t known_size = 0;
    int64_t known_sec = 0;
    uint32_t known_nsec = 0;
    // A hash of its first block, taken at the same size and time: with the whole
    // file's, or alone.
    bool known_first = false;
    content_hash known_first_hash;

    // Results. cls: the file's content class in its group, numbered 1, 2, ... in
    // the order of the classes' first files; 0 when its content is not known (it
    // could not be read). Files of one class hold the same bytes.
    int cls = 0;
    bool changed = false;
    // The whole file's hash (hashed) and its first block's (first_hashed), each
    // when one was taken or known, with the size and time the file had when they
    // were taken.
    bool hashed = false;
    bool first_hashed = false;
    content_hash hash, first_hash;
    uint64_t hash_size = 0;
    int64_t hash_sec = 0;
    uint32_t hash_nsec = 0;
};

// A file that could not be read, and why.
struct content_error {
    std::string path;
    std::string reason;
};

struct content_work; // the engine's own state of a group in progress

// One name group handed to the engine: its files, and what the engine reports.
struct content_group {
    std::vector<content_file> files;
    std::vector<content_error> errors; // in the order of the files
    int classes = 0;                   // the highest class given
    std::vector<int> copies;           // content_copies of the group, once done
    uint64_t reclaimable = 0;          // content_reclaimable of the group, once done
    content_work *work = nullptr;      // the engine's, from submit until done
    bool refused = false;              // not taken by the engine (no memory): content_wait gives -1
};

struct content_options {
    size_t first_block = 64 * 1024; // the first hash covers this much
    size_t block = 256 * 1024;      // the rest is read in blocks of this size
    unsigned threads = 0;           // 0: as many as the cores this process may use
};

struct content_engine;

// A pool of reading threads. Null when no memory can be had.
content_engine *content_begin(const content_options &opt);
// Hand a group over; the engine works on it until content_wait returns, and the
// group must stay where it is until then. Groups handed over earlier are worked
// on first. 1, or -1 when no memory can be had (the group is then not taken).
int content_submit(content_engine *engine, content_group *group);
// Hand n groups over at once, in order (one taking of the engine's lock for
// all): how many were taken, the first ones; the others were refused for want
// of memory and are not the engine's.
size_t content_submit_many(content_engine *engine, content_group *const *groups, size_t n);
// Wait for the group to be done: every file classed, errors listed. 0 when every
// file that needed reading was read, 1 when some could not be.
int content_wait(content_engine *engine, content_group *group);
// Wait for the group at most `ms` milliseconds: whether it is done (then
// content_wait returns at once). Without threads, true at once: content_wait
// reads the group itself.
bool content_ready(content_engine *engine, content_group *group, int ms);
// Stop comparing (a signal): reads under way end at their next block, queued
// ones are not made, their files get the reason "stopped"; every group is then
// done soon.
void content_cancel(content_engine *engine);
// How far the reads have come: files planned to be read, files whose first read
// is done, bytes read. Any thread may ask.
struct content_progress {
    uint64_t files = 0, read = 0, bytes = 0;
};
content_progress content_progress_of(const content_engine *engine);
// Stop the threads and free the pool (every group handed over must be waited for).
void content_end(content_engine *engine);

// One group at once, with a pool of its own: 0, 1 as content_wait, -1 when no
// memory can be had.
int content_classify(content_group &group, const content_options &opt = {});

// What makes two entries of a group one file (ino not 0): their device and
// inode, as they are now for a rechecked file of this machine, else within their
// catalogue.
std::tuple<int, uint64_t, uint64_t> content_identity(const content_file &f);

// For each class (indexed 1 to classes; index 0 unused), its files of distinct
// inodes: two or more are copies. Hard links of one file count once.
std::vector<int> content_copies(const content_group &group);
// The bytes freed by removing all but one copy of each class (hard links count
// once; files of unknown content are left out).
uint64_t content_reclaimable(const content_group &group);
