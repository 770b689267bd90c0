// The groups of a report on their way to standard output: compared by content
// (--content), kept to those across operands (--across), sorted (--sort) and
// counted (--stats). Without any of these a group is written as it comes.
#pragma once

#include "kestro/catalogue.h"
#include "kestro/hostui/content.h"
#include "kestro/hostui/group.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

struct host_run;

// A hash as a catalogue keeps it, parsed: the file's device and inode, the size
// and time it had then, and the whole file's hash or its first block's or both
// (neither when the record's text is not one of a hash).
struct kept_hash {
    uint64_t dev = 0, ino = 0;
    uint64_t size = 0;
    int64_t sec = 0;
    uint32_t nsec = 0;
    bool whole = false, first = false;
    content_hash hash, first_hash;
    bool operator==(const kept_hash &) const = default;
};

// A record "h" to add to the catalogue, --keep --content: the file's name and
// directory beside its hash (the record's texts are made as it is added).
struct kept_hash_record {
    std::string name;
    uint64_t dir = 0;
    kept_hash hash;
};

// The report's groups in flight. Owned by the thread that writes the report.
struct report_queue {
    content_engine *engine = nullptr;                     // with --content
    std::deque<std::unique_ptr<content_group>> comparing; // for the engine, in order
    size_t unsubmitted = 0;                               // the last of them, not yet handed over
    std::deque<std::vector<host_file>> waiting;           // their files, in the same order
    std::vector<std::unique_ptr<content_group>> spare;    // groups done, kept for reuse
    std::vector<std::vector<host_file>> held;             // kept for --sort
    std::vector<uint64_t> reclaim;                        // each held group's bytes in copies
    std::vector<std::string> roots;                       // the operands as real paths (--across)
    bool keep_hashes = false; // --keep --content: hashes go to the catalogue
    bool remote = false;      // the catalogue was made on another machine
    bool cancelled = false;   // a signal stopped the comparing
    std::vector<kept_hash_record> to_keep;
    // --keep=NAME --content over a catalogue NAME of this machine: its hashes
    // sorted by device and inode, one for each, for the files that have not
    // changed since.
    std::vector<kept_hash> previous;
};

// Begin a report: 1, or -1 when the content engine cannot start (said on
// standard error).
int report_begin(host_run &run, report_queue &q);
// One group of the report (two or more files).
void report_group(host_run &run, report_queue &q, std::vector<host_file> group);
// The groups still in flight compared, sorted and written; the engine stopped.
void report_end(host_run &run, report_queue &q);
// A top directory of the catalogue (an operand it was made from): with --across
// and one --from, the groups are those across these.
void report_top(host_run &run, report_queue &q, const std::string &top);
// The host name and machine id a catalogue's header gives: a catalogue of another
// machine read with --from has its files compared by their kept hashes alone
// (said once).
void report_catalogue_host(host_run &run, report_queue &q, const std::string &host,
                           const std::string &id);
// After the report, the catalogue closed: the hashes --keep --content keeps added
// to it as records "h". 1, or -1 (said on standard error).
int report_keep_hashes(host_run &run, report_queue &q);

// The hashes of a report (content_hashes.cpp): one kept for the engine, used
// while the file has the size and time it was taken at; those of NAME read
// before --keep=NAME replaces it, and given to the files of their inode; the
// hashes a compared group took, queued for report_keep_hashes.
void give_kept_hash(const std::string &hash, uint64_t size, int64_t sec, uint32_t nsec,
                    content_file &c);
void load_previous_hashes(host_run &run, report_queue &q);
void give_previous_hash(const report_queue &q, const host_file &f, content_file &c);
void hashes_to_keep(report_queue &q, const content_group &g, const std::vector<host_file> &group);

// A compared group's classes (content_classes.cpp): entries that are one file
// of this machine as it is now (listed by two catalogues) made one entry with
// their paths, false when one file is all that is left; the classes applied to
// the files, false when --content's choice (with --across, for =only, a class
// under two or more operands or catalogues) leaves the group out.
bool merge_same_files(content_group &g, std::vector<host_file> &group);
bool apply_classes(const host_run &run, const report_queue &q, const content_group &g,
                   std::vector<host_file> &group);

// The groups chosen and ordered (content_select.cpp): whether a group's paths
// lie under two or more operands (each under its innermost; hard links too), or
// its files come from two or more catalogues; its bytes with each inode of a
// catalogue once, and its largest file; what --sort=space orders by (the bytes
// in copies, or without --content all but the largest file); the value a group
// is sorted by.
struct group_space {
    uint64_t bytes = 0, largest = 0;
};
bool across_operands(const std::vector<std::string> &roots, const std::vector<host_file> &group);
bool across_sources(const std::vector<host_file> &group);
group_space space_of(const std::vector<host_file> &group);
uint64_t freeable(const std::vector<host_file> &group, uint64_t reclaim, bool content);
uint64_t sort_value(const host_run &run, const std::vector<host_file> &group, uint64_t reclaim);
