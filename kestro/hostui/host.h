// The host interface: Kestro as a Linux command. kestro [OPTION]... [DIRECTORY]...
#pragma once

#include "kestro/hostui/group.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The report's formats: text lines, one JSON document, JSON Lines, CSV, NUL-ended
// paths (-0), NUL-ended paths with a NUL after each group.
enum host_format {
    FORMAT_TEXT,
    FORMAT_JSON,
    FORMAT_JSONL,
    FORMAT_CSV,
    FORMAT_NULL,
    FORMAT_NULL_GROUPS
};
// --content: off, every file with its class, =only the copies, =differ the versions.
enum content_mode { CONTENT_OFF, CONTENT_ALL, CONTENT_ONLY, CONTENT_DIFFER };
// --sort: the order of the groups.
enum sort_key { SORT_NAME, SORT_SIZE, SORT_COUNT, SORT_SPACE };

// Everything the command line of the host interface says.
struct host_options {
    bool help = false;
    bool version = false;
    std::vector<std::string> dirs;      // the operands (directories and files), as given
    std::string keep;                   // --keep=NAME
    std::string from;                   // --from=NAME
    std::vector<std::string> from_more; // --from given again: the further catalogues
    std::string check;                  // --check=NAME
    group_mode mode;
    uint64_t min_size = 0;
    std::vector<std::string> excludes;
    bool no_hidden = false;
    bool all_types = false; // --all-types: not only regular files
    host_format format = FORMAT_TEXT;
    bool quiet = false;
    bool stats = false;
    content_mode content = CONTENT_OFF;
    sort_key sort = SORT_NAME;
    bool across = false;  // --across: only groups under two or more operands
    int pool_buffers = 5; // --pool-buffers=N: the engine's block buffers
};

// True when the command line asks for the host interface: an argument beginning
// with "--", or with "-" and a character that is no letter ("-0"); or "-h" or
// "-V" alone; or a DIRECTORY operand (an argument not
// beginning with "-") unless a switch only the DOS interface knows (-b..., -c,
// -d, -p, -u, -n...) is given with it; see the man page.
bool host_interface_chosen(int argc, char **argv);

// Parse the command line (argv is permuted, as getopt_long does) into opt,
// running nothing. 1, or -1 with a one-line message for a usage error.
int host_parse(int argc, char **argv, host_options *opt, std::string &error);

// A size with an optional suffix k or K, M, G or T (powers of 1024). 1, or -1.
int parse_size(const char *text, uint64_t *size);

// The help and version texts.
void host_help(std::FILE *out);
void host_version(std::FILE *out);

// The whole run of the host interface; the exit status (0, 1 or 2).
int host_main(int argc, char **argv);
