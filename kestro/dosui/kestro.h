// The kestro program's DOS interface: the options record, the configuration file
// and the command line; kestro_main, the whole run of the program.
#pragma once

#include <cstdint>

struct isam_db;
struct isam_index;

// The options in force for one run. Flags hold the characters 'y' and 'n'.
struct run_options {
    char create;    // build the catalogue
    char del;       // delete the catalogue at the end
    char dbname[9]; // database name, at most 8 characters
    char print;     // print the duplicate report
    char quiet;     // no directory names on the console
    char update;    // read and reported; no phase acts on it
};

constexpr int DRIVE_LIST_MAX = 30;    // entries of the include or exclude list
constexpr int DRIVE_TEXT_SIZE = 1024; // bytes of drive words in both lists
constexpr int CFG_LINE_MAX = 80;      // configuration lines are read in pieces of this
constexpr int DBNAME_MAX = 8;         // characters of a database name

// The whole run of the program; its result is the exit status.
int kestro_main(int argc, char **argv);

// Set every option to its default, then read the configuration file into the
// options and the two drive lists (whose words are kept in drive_text).
void get_cfg(const char *file, run_options *opt, char **include, int16_t *ninclude, char **exclude,
             int16_t *nexclude, char *drive_text);

// Read the command line into the options. 1 when an argument named an unknown
// option letter, else 0.
int get_arg(run_options *opt, int argc, char **argv);

#include "kestro/walk.h"
