// Grouping for the host interface: names compared with Unicode case folding and
// normalisation, by exact bytes, with or without their last extension, and with
// or without their sizes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The grouping chosen on the command line.
struct group_mode {
    bool case_sensitive = false; // exact names only
    bool same_size = false;      // sizes must be equal too
    bool ignore_ext = false;     // names compared without their last extension
};

// The last extension of a name: what follows its last dot, when that dot is
// neither the name's first character nor its last. Empty when there is none.
// stem_length gives the length of the name before that dot (the whole name
// when there is no extension).
size_t stem_length(const std::string &name);

// The name folded for comparison: NFC and Unicode case folding of every valid
// UTF-8 run, other bytes as they are. Folded names are equal when the names are
// the same name under folding.
std::string fold_name(const std::string &name);

// The stored key of a name: its folded stem, a byte 0x01, its folded extension,
// with the bytes 0x01 and 0x02 of the folded texts written as 0x02 0x01 and
// 0x02 0x02. Keys of equal stems sort next to each other, so one index serves
// grouping with and without extensions.
std::string fold_key(const std::string &name);
// The key as the catalogue stores it: cut to FOLD_KEY_MAX bytes, so that names
// whose folding grows them still fit the index's keys. Grouping recomputes the
// whole key from the name; the stored one only brings the candidates together.
constexpr size_t FOLD_KEY_MAX = 400;
std::string stored_fold_key(const std::string &name);
// The part of a key that grouping compares: the stem part, or the whole key.
std::string key_part(const std::string &key, bool ignore_ext);

// One file of a report.
struct host_file {
    std::string name; // as stored
    std::string path; // host path of the file
    uint64_t size = 0;
    int64_t mtime_sec = 0; // modification time, seconds since 1970 (UTC)
    uint32_t mtime_nsec = 0;
    std::string attr;   // the DOS attributes, HSRA or "-" (a DOS interface's catalogue)
    std::string coarse; // key_part of its fold key
    // The host's facts (a host catalogue): type letter (f, l, p, s, c, b, ?),
    // device, inode and link count; the directory's number in the catalogue.
    bool host_facts = false;
    char type = 'f';
    uint64_t dev = 0, ino = 0, nlink = 0;
    uint64_t dir = 0;
    // Further paths of the same file (hard links: same device and inode).
    std::vector<std::string> links;
    int content = -1; // its content class (--content); 0 not known, -1 not compared
    // Of a report from several catalogues: its catalogue (1, 2, ...; 0 when one)
    // and the host name that catalogue was made on.
    int source = 0;
    std::string machine, machine_id;
    // Its hash as a catalogue kept with --content holds it ("" none: else "f" or
    // "p" and 32 hex digits), with the size and time the file had then.
    std::string kept_hash;
    uint64_t kept_size = 0;
    int64_t kept_sec = 0;
    uint32_t kept_nsec = 0;
};

// The groups of one run of files (those whose stored keys agree): files whose
// coarse keys are equal and that are equal under the rest of the mode, two or more of them, in the
// order they came within each group. The groups come in the order of their first file.
std::vector<std::vector<const host_file *>> split_run(const std::vector<host_file> &run,
                                                      const group_mode &mode);
