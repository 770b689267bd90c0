// The catalogue: the database one run builds, its fields and indexes, and the one
// reader both interfaces use to go through it in the order of an index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct isam_db;
struct isam_index;

// The fields every catalogue has, in record order; the host interface's
// catalogues add "fold" (the name as the grouping compares it) and "host" (the
// host directory), indexed by "FOLD".
enum catalogue_field { F_DSN, F_SIZE, F_DATE, F_TIME, F_ATTR, F_PATH, F_COMMENTS, F_FOLD, F_HOST };
constexpr int CATALOGUE_FIELDS = 7;

// The host interface's catalogue, format 1: fields in record order. Every record
// is one of three kinds (type): the header "v" (fold 0x01 alone, name the format's
// title, size its version), a directory "d" (fold 0x01 and its number in 16 upper
// case hex digits, name its own name, or the host path of a walk's top; dir the
// number of its parent, empty for a top), or a file (type f, l, p, s, c, b or ?,
// fold its stored fold key, dir the number of its directory). The one index FOLD
// over fold brings the header first, then the directories by number, then the
// files with their candidates next to each other.
// Format 2 adds the field hash: in the header the host name of the machine the
// catalogue was made on, empty but in records of a fourth kind, "h": the
// content hash of the file of the same dev and ino (fold, name and dir those of
// the file, size and mtime the file's when the hash was taken, hash "f" and the
// 32 hex digits of the whole file's XXH3-128, or "p" and those of its first
// block's), which --keep --content adds after the report. Format 1 is read too.
enum host_field { H_FOLD, H_NAME, H_TYPE, H_DIR, H_SIZE, H_MTIME, H_DEV, H_INO, H_NLINK, H_HASH };
constexpr int HOST_FIELDS = 10;
constexpr int HOST_FIELDS_V1 = 9;
constexpr const char *HOST_TITLE = "Kestro host catalogue";
constexpr const char *HOST_VERSION = "2";
constexpr const char *HOST_VERSION_1 = "1";

// Create a host catalogue NAME with no index yet (records go in faster without);
// the open database, or null (isam_errno says why).
isam_db *catalogue_create_host(const char *name);
// Make the index FOLD of a host catalogue, filled from its records sorted: 1, or -1.
int catalogue_index_host(isam_db *db);
// True when the open database has the host catalogue's fields.
bool catalogue_is_host(isam_db *db);
// This machine's host name, as a host catalogue's header records it.
std::string catalogue_host_name();
// This machine's identity beside its name, as a host catalogue's header records
// it in its field dev: 32 hex digits of a keyed hash of /etc/machine-id (the id
// itself is the machine's secret and is never stored); "" when the host gives
// none.
std::string catalogue_machine_id();
// Whether a catalogue whose header gives this host name and machine id was made
// on this machine: the names equal, and the ids too when both are known (a
// catalogue made before it recorded one is known by its host name alone).
bool catalogue_this_machine(const std::string &host, const std::string &id);
// True when a data file's field names (in record order) are a catalogue's, of
// either interface.
bool catalogue_fields_known(const std::vector<std::string> &names);

// Create the catalogue NAME (a DOS name); with host_fields the two extra fields
// and the index FOLD too. The open database, or null (isam_errno says why).
isam_db *catalogue_create(const char *name, bool host_fields, isam_index **dsn);

// A record read from the catalogue: its field texts and a reference to each.
struct record_area {
    std::vector<char> text;
    std::vector<char *> fields;
    const char *field(int i) const; // "" for an empty or missing field
};

// Going through a catalogue in the order of one index.
struct catalogue_reader {
    isam_db *db = nullptr;
    isam_index *index = nullptr;
    int nfields = 0;
    bool started = false;
    int16_t error = 0; // the record manager's code when a step failed
    long records = 0;  // records of the data file: no index walk gives more
    long steps = 0;
    std::vector<char> key; // catalogue_next_key: the key's values, NUL-ended
    int32_t address = 0;   //   and its record's address
};

// Open the catalogue NAME and choose the index; 1, or -1 (the reader's db and
// index are then null, as the record manager gives them). records, when not -1,
// is the most records the data file can hold (its maker knows), so they need
// not be counted.
int catalogue_open(catalogue_reader *r, const char *name, const char *index_name,
                   long records = -1);
// Make an area that holds any record of the reader's catalogue.
void catalogue_area(const catalogue_reader *r, record_area *area);
// The next record (the first on the first call) into the area: 1, 0 at the end,
// -1 when the index cannot be stepped or the record read (r->error says why),
// or when it gives more records than the data file holds (a damaged tree whose
// walk would not end: IE_CORRUPT).
int catalogue_next(catalogue_reader *r, record_area *area);
// The next entry of the index (the first on the first call) without its record:
// its key into r->key and the record's address into r->address. Results as
// catalogue_next's.
int catalogue_next_key(catalogue_reader *r);
// The record at an address catalogue_next_key gave into the area: 1, or -1
// (r->error says why).
int catalogue_read_at(catalogue_reader *r, int32_t address, record_area *area);
// Close the catalogue; the result of iclose_db.
int catalogue_close(catalogue_reader *r);
