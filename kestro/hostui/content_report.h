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

// A record "h" of the catalogue: a file's hash, kept with --keep --content.
struct kept_hash_record {
    std::string values[HOST_FIELDS];
};

// The report's groups in flight. Owned by the thread that writes the report.
struct report_queue {
    content_engine *engine = nullptr;                     // with --content
    std::deque<std::unique_ptr<content_group>> comparing; // handed to the engine, in order
    std::deque<std::vector<host_file>> waiting;           // their files, in the same order
    std::vector<std::vector<host_file>> held;             // kept for --sort
    std::vector<uint64_t> reclaim;                        // each held group's bytes in copies
    std::vector<std::string> roots;                       // the operands as real paths (--across)
    bool keep_hashes = false; // --keep --content: hashes go to the catalogue
    bool remote = false;      // the catalogue was made on another machine
    bool cancelled = false;   // a signal stopped the comparing
    std::string here;         // this machine's host name
    std::vector<kept_hash_record> to_keep;
};

// Begin a report: 1, or -1 when the content engine cannot start (said on
// standard error).
int report_begin(host_run &run, report_queue &q);
// One group of the report (two or more files).
void report_group(host_run &run, report_queue &q, std::vector<host_file> group);
// The groups still in flight compared, sorted and written; the engine stopped.
void report_end(host_run &run, report_queue &q);
// The host name a catalogue's header gives: a catalogue of another machine read
// with --from has its files compared by their kept hashes alone (said once).
void report_catalogue_host(host_run &run, report_queue &q, const std::string &host);
// After the report, the catalogue closed: the hashes --keep --content keeps added
// to it as records "h". 1, or -1 (said on standard error).
int report_keep_hashes(host_run &run, report_queue &q);
