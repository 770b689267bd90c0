// The report's steps shared by its two readers: of host catalogues
// (listing_host.cpp) and of the older catalogues (listing.cpp).
#pragma once

#include "kestro/hostui/group.h"
#include "kestro/hostui/run.h"

#include <cstdint>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

struct catalogue_reader;
struct report_queue;

// What --stats counts of the records a kept catalogue reports.
struct from_tally {
    std::unordered_set<std::string> dirs;           // the directories that hold them
    std::set<std::pair<uint64_t, uint64_t>> linked; // (dev, ino) of files met
};

// The filters of the command line over a record of a kept catalogue, as the walk
// would have applied them; below is its directory's path below the walk's top
// ("a/b/"), dir what tells its directory from the others. The records kept are
// counted for --stats.
bool from_left_out(host_run &run, const host_file &f, const std::string &below,
                   const std::string &dir, from_tally &tally);

// The groups of a run written. The run's files are moved into their groups (a
// file is in one group at most), so that a run of thousands of files is not held
// twice; the run is left with files moved from.
void write_run(host_run &run, report_queue &q, std::vector<host_file> &files);

// The report of a host catalogue: its header, its directories, then its files
// one run of equal stored keys at a time.
int report_host_catalogue(host_run &run, report_queue &q, catalogue_reader &reader);
