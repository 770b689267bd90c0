// The directory walk: every file of a drive becomes one record of the catalogue.
// Both interfaces run this one walk; the host interface sets rules first (what to
// leave out, where errors go, no log lines).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct isam_db;
struct isam_index;
struct run_options;
struct dos_ffblk;

// How the host interface wants the walk to behave. Without rules (the DOS
// interface) the walk writes its log and console lines as it always has.
struct walk_rules {
    bool host = false;                 // no log or console lines; errors on standard error
    bool no_hidden = false;            // leave out names beginning with a dot
    uint64_t min_size = 0;             // leave out smaller files
    std::vector<std::string> excludes; // fnmatch patterns against each name
    std::vector<std::pair<uint64_t, uint64_t>> skip; // (dev, ino) of files never catalogued
    // Called once per directory entered, with its DOS text (progress display).
    void (*on_dir)(const char *directory) = nullptr;
    // Called before an error line is written (to clear a progress line).
    void (*before_error)() = nullptr;
};

// What the walks of this run met so far.
struct walk_totals {
    uint64_t dirs = 0;       // directories listed
    uint64_t files = 0;      // records stored
    uint64_t unreadable = 0; // directories that could not be read
    uint64_t not_stored = 0; // records the record manager refused
    int16_t store_error = 0; // the record manager's code of the first refusal
};

// Set the rules for the following walks (null: the DOS interface's behaviour).
void walk_set_rules(const walk_rules *rules);
const walk_totals &walk_get_totals();
// True when the walk writes the DOS interface's log lines (no host rules set).
bool walk_logs();

// The values of the catalogue's extra fields for a file, when the catalogue has
// them (the host interface's): set by the host interface, null otherwise. It
// fills values[7] on (the folded name and the host directory).
extern void (*walk_extra_values)(const dos_ffblk *blk, const char *directory, const char **values);

// The host directory a DOS directory text of the walk stands for (the drive's host
// directory and the components below it).
std::string walk_host_dir(const char *directory);

// Catalogue the drive (A: = 0) from its root; the result of the root's walk.
int do_drive(int16_t drive, isam_db *db, isam_index *index, const run_options *opt);

// Catalogue the directory (a text ending in a backslash) and everything below it:
// one record per file. The directory search's last result (non-zero).
int do_dir(const char *directory, isam_db *db, isam_index *index, const run_options *opt);

// DOS packed date as "YYYY/MM/DD" (dest holds 11 bytes) and time as "HH:MM:SS"
// (dest holds 9 bytes). Both return dest.
char *fd(uint16_t date, char *dest);
char *ft(uint16_t time, char *dest);

// Turn a progress character on the console: one of four, the fourth a NUL byte.
void turn_progress(const char *chars, uint32_t *counter);
