// Directory listings for a walk of a whole tree, depth first in name order: each
// directory opened relative to its parent, entries stat'ed only when their record
// needs it, and directories read ahead by helper threads while the walk takes the
// listings in its own order. Two kinds of walk: the DOS machine's (DOS names, the
// entries find-first gives) and the host's (host paths, every entry as lstat
// tells it).
#pragma once

#include "dos/find.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct stat;

struct dos_tree;     // one walk: its open directories and its read-ahead helpers
struct dos_tree_dir; // one directory of it, with its listing

// Which subdirectories the walk will enter, by name; only those are read ahead.
// Called from the helper threads too.
typedef bool (*dos_tree_enters)(std::string_view name);

// Begin a walk. Helpers read ahead unless KESTRO_READAHEAD says otherwise (a
// number of helper threads, 0 for none). Null when memory runs out.
dos_tree *dos_tree_begin(dos_tree_enters enters);
// End a walk (of either kind) whose directories are all closed: the helpers stop.
void dos_tree_end(dos_tree *t);

// Open a directory and take its listing: with parent null the directory a DOS
// text names ("C:\", "C:\DOS\"), else the subdirectory NAME of the open parent
// (the walk opens its subdirectories in the order of the parent's listing).
// The listing holds the entries dos_findfirst of "*.*" with mask 0x17 gives, in
// its order; a file's entry is complete, a directory's carries only its name and
// its attribute's directory and hidden bits. Null when that search would fail,
// with errno as it sets it (ENOENT for a root without entries).
dos_tree_dir *dos_tree_open(dos_tree *t, dos_tree_dir *parent, const char *name);
// Entry i of an open directory's listing into blk: true, or false when the listing
// has fewer entries. A large listing may come in parts, read while the walk takes
// the first ones; this waits for the part that holds entry i. Entries are taken
// in order: a large listing keeps the facts of a bounded number of entries from
// the one last asked for, and asking for one before it gives false.
bool dos_tree_entry(dos_tree *t, dos_tree_dir *d, size_t i, dos_ffblk *blk);
// Whether the last dos_tree_open that failed did so because the directory could
// be listed but not searched (so its listing, as find-first's, holds nothing),
// while it had entries: what a DOS walk cannot tell from an empty directory by
// the failure alone (ENOENT either way).
bool dos_tree_left_out_unsearchable(const dos_tree *t);
// Close a directory (of either kind of walk), after the subdirectories opened
// from it: its subdirectories not opened are dropped.
void dos_tree_close(dos_tree *t, dos_tree_dir *d);

// ---- host walks

// What the host says of one entry (lstat), for the host interface's own walk.
struct dos_host_entry {
    std::string name;  // the entry's bytes, any byte a Linux name can hold
    uint32_t mode = 0; // st_mode: type and permission bits
    uint64_t size = 0;
    int64_t mtime_sec = 0; // st_mtim, to the nanosecond
    uint32_t mtime_nsec = 0;
    uint64_t dev = 0, ino = 0, nlink = 0;
};

// An entry's facts (all but its name) from a stat of the host file.
void dos_host_facts(const struct stat &st, dos_host_entry *e);

// Begin a walk of host directories with no DOS rule: every entry but "." and
// "..", symbolic links reported as such and never followed, mount points not
// left out, names of any bytes, in byte order of names. Subdirectories that
// enters admits are read ahead by the same helpers. Null when memory runs out.
dos_tree *dos_tree_begin_host(dos_tree_enters enters);
// Open a directory of a host walk and take its listing: with parent null NAME is
// a host path (an operand; a symbolic link to a directory is followed there),
// else NAME is a subdirectory of the open parent, opened from it without
// following a symbolic link. Null with errno when it cannot be opened or listed
// (EACCES, ENOENT, ENOTDIR: no directory, or a symbolic link put in its place).
// An empty directory is a listing of no entries.
dos_tree_dir *dos_tree_open_host(dos_tree *t, dos_tree_dir *parent, const char *name);
// Entry i of an open host directory into e: true, or false past the last entry
// (waiting for the part that holds entry i, as dos_tree_entry does).
bool dos_tree_host_entry(dos_tree *t, dos_tree_dir *d, size_t i, dos_host_entry *e);
// The open host directory's own facts (fstat of the directory as opened: device,
// inode, mode, ...); e->name is left empty.
void dos_tree_host_self(const dos_tree_dir *d, dos_host_entry *e);
// Entries left out of a host listing because their lstat failed other than by
// their vanishing (ENOENT): the errno of the first such, else 0. EACCES tells a
// directory that could be listed but not searched (mode 0644) from an empty one.
// Final once dos_tree_host_entry has said the listing has no more entries.
int dos_tree_host_error(const dos_tree_dir *d);
// How many entries of the listing were so left out.
size_t dos_tree_host_left_out(const dos_tree_dir *d);
