// What the modules of the host interface share about one run: its record, and
// the calls of each step (the private directory and the machine, the walk into a
// new catalogue, kept catalogues, the report).
#pragma once

#include "dos/machine.h"
#include "kestro/hostui/host.h"
#include "kestro/hostui/hostwalk.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr int EXIT_READ_ERRORS = 1;
constexpr int EXIT_TROUBLE = 2;
constexpr const char *DB_BASE = "CAT"; // the database's name in the private directory

// One catalogue of a report from several: its name, the host name it was made
// on, and its directories' numbers in the merged catalogue.
struct kept_source {
    std::string name, host, id; // id: the machine id its header gives, or ""
    uint64_t first_dir = 0, last_dir = 0;
};

// What one run holds: the private directory and the database's names in it.
struct host_run {
    host_options opt;
    std::string tmp;                // private directory's name (messages only); empty until made
    int tmp_fd = -1;                // the private directory, open: its files are used through it
    char db_letter = 'A';           // the drive that maps it
    std::string db_name;            // DOS name of the database ("A:\CAT")
    std::vector<std::string> roots; // what the walk takes: the operands, or the machine's
    host_walk_totals totals;
    // Records of the catalogue this run's walk made, at most (the report need not
    // count them); -1 for a catalogue made elsewhere.
    long records_made = -1;
    bool to_terminal = false;
    uint64_t groups = 0;
    // --from: the records reported, the directories that hold them, hard links.
    uint64_t from_files = 0, from_dirs = 0, from_hard_links = 0;
    bool failed = false;       // a failure the exit status must show
    bool write_failed = false; // standard output failed (a closed pipe's SIGPIPE is that)

    uint64_t group_bytes = 0;    // bytes of the groups written, each inode once
    uint64_t reclaimable = 0;    // bytes removing all but one copy of each class frees
    bool content_unread = false; // --content could not read some file

    // --from given more than once: the catalogues merged into the private one.
    std::vector<kept_source> sources;
};

// "kestro: WHAT: WHY" on standard error, the progress line cleared first.
void error_line(const std::string &what, const std::string &why);

// A file of the private directory: its database's NAME.DB or NAME.IDX, as a
// message names it (tmp_file) and as it is used, relative to run.tmp_fd
// (private_name).
std::string tmp_file(const host_run &run, const char *ext);
std::string private_name(const char *ext);

// The private directory (mkdtemp under $TMPDIR, held open and checked to be
// ours and mode 0700) and its removal. 1, or -1.
int make_private(host_run &run);
void remove_private(host_run &run);

// The machine: the private directory's drive for the database and, for a
// kept catalogue of the DOS interface, the environment's drives its paths name;
// the walk's roots (the operands, or the whole machine's directories). 1, or -1.
int add_db_drive(host_run &run, dos_machine_spec &spec);
int install_machine(host_run &run, bool walking);

// Create the catalogue and walk every chosen drive into it. 1, or -1.
int build_catalogue(host_run &run);

// Kept catalogues: --from and --check make one readable as the private
// directory's database; --keep puts the new one in place (of a catalogue only).
int link_kept(host_run &run, const std::string &name, const std::string &base = DB_BASE);
// --from given more than once: the catalogues merged into the private directory's
// database, their directories renumbered, run.sources filled. 1, or -1.
int merge_kept(host_run &run);
// The catalogue (1, 2, ...) a directory of a merged catalogue comes from; 0 when
// the report is of one catalogue.
int source_of(const host_run &run, uint64_t dir);
// Why --keep=NAME names no catalogue that can be made (its directory is missing,
// it ends in "/"), or empty.
std::string keep_name_problem(const std::string &name);
// Whether what stands at NAME.DB and NAME.IDX may be replaced (nothing, or a
// catalogue no other run holds); -1 with the reason said.
int keep_replaceable(const std::string &name);
int keep_catalogue(host_run &run);
int check_kept(host_run &run);

// Whether standard output has failed (a closed pipe, a full disk).
bool output_broken();

// The report of the catalogue on standard output. 1, or -1.
int report_catalogue(host_run &run);
