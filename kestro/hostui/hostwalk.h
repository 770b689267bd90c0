// The host interface's own walk: the operands (directories and files) walked
// with no DOS rule into a host catalogue, each directory once however it is
// reached, by an explicit stack rather than a call per level.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct isam_db;

// What the walks of a run met.
struct host_walk_totals {
    uint64_t dirs = 0;       // directories listed
    uint64_t files = 0;      // files catalogued
    uint64_t hard_links = 0; // of them, further paths of a file catalogued before
    uint64_t unreadable = 0; // operands and directories that could not be read
    uint64_t not_stored = 0; // records the record manager refused
    int16_t store_error = 0; // the record manager's code of the first refusal
    int store_cause = 0;     // the host's errno behind it, 0 when none
};

// What the walk takes in and leaves out.
struct host_walk_rules {
    bool no_hidden = false;            // leave out names beginning with a dot
    uint64_t min_size = 0;             // leave out smaller files
    std::vector<std::string> excludes; // fnmatch patterns against each name
    bool all_types = false;            // not only regular files: links, FIFOs, sockets, devices
    bool one_device = false;           // stay on each top directory's file system
    std::vector<std::pair<uint64_t, uint64_t>> skip; // (dev, ino) of files never catalogued
    // Called once per directory entered, with its host path (progress display).
    void (*on_dir)(const std::string &path, const host_walk_totals &totals) = nullptr;
    // Called before an error line is written (to clear a progress line).
    void (*before_error)() = nullptr;
};

// Walk the operands in their order into db, a host catalogue with no index, its
// header record first. A missing or unreadable operand or directory is said on
// standard error ("kestro: PATH: REASON") and counted; the others are walked.
void host_walk(isam_db *db, const std::vector<std::string> &operands, const host_walk_rules &rules,
               host_walk_totals *totals);

// The type letter a host catalogue stores for a mode: f, l, p, s, c, b, d or ?.
char host_type_letter(uint32_t mode);
