// The DOS interface's directory walk: every file of a drive becomes one record of
// the catalogue, every directory a line of the log. (The host interface walks
// with hostui/hostwalk.h.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct isam_db;
struct isam_index;
struct run_options;
struct dos_ffblk;

// What the walks of this run met so far.
struct walk_totals {
    uint64_t dirs = 0;       // directories listed
    uint64_t files = 0;      // records stored
    uint64_t unreadable = 0; // directories that could not be read
    uint64_t not_stored = 0; // records the record manager refused
    int16_t store_error = 0; // the record manager's code of the first refusal
};

const walk_totals &walk_get_totals();

// The host directory a DOS directory text of the walk stands for (the drive's host
// directory and the components below it).
std::string walk_host_dir(const char *directory);

// Catalogue the drive (A: = 0) from its root; the result of the root's walk.
int do_drive(int16_t drive, isam_db *db, isam_index *index, const run_options *opt);

// Catalogue the directory (a text ending in a backslash) and everything below it:
// one record per file. The directory search's last result (non-zero).
int do_dir(const char *directory, isam_db *db, isam_index *index, const run_options *opt);

// DOS packed date as "YYYY/MM/DD" (dest holds 11 bytes) and time as "HH:MM:SS"
// (dest holds 9 bytes). Both return dest. The names stand for "format date" and
// "format time"; neither has to do with a file descriptor.
char *fd(uint16_t date, char *dest);
char *ft(uint16_t time, char *dest);

// Turn a progress character on the console: one of four, the fourth a NUL byte.
void turn_progress(const char *chars, uint32_t *counter);
