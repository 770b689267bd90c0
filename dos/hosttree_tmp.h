// A host-mode directory listing for the host interface's own walk: every entry
// of a directory but "." and "..", with what lstat says of it. Single-threaded:
// each directory is read whole when opened, its subdirectories opened from its
// descriptor, and descriptors held only while subdirectories remain to be opened
// (up to a bound; past it a directory is reached again from its nearest ancestor
// that holds one, and checked to be the same directory by device and inode).
#pragma once

#include "dos/tree.h"

#include <cstddef>
#include <cstdint>
#include <string>

// What the host says of one entry (lstat).
struct dos_host_entry {
    std::string name;  // the entry's bytes, any byte a Linux name can hold
    uint32_t mode = 0; // st_mode: type and permission bits
    uint64_t size = 0;
    int64_t mtime_sec = 0; // st_mtim, to the nanosecond
    uint32_t mtime_nsec = 0;
    uint64_t dev = 0, ino = 0, nlink = 0;
};

struct dos_host_tree;
struct dos_host_dir;

// Begin a walk of host directories. enters says which subdirectories the walk
// will open (null: every one). Null when memory runs out.
dos_host_tree *dos_tree_begin_host(dos_tree_enters enters);
// parent null: NAME is a host path (an operand, links followed); else the
// subdirectory NAME of the open parent (never a link). Null with errno when it
// cannot be opened or listed (EACCES, ENOENT, ENOTDIR, ...).
dos_host_dir *dos_tree_open_host(dos_host_tree *t, dos_host_dir *parent, const char *name);
// Entry i of an open directory: true, or false past the last.
bool dos_tree_host_entry(dos_host_tree *t, dos_host_dir *d, size_t i, dos_host_entry *e);
// The open directory's own device and inode.
void dos_tree_host_id(const dos_host_dir *d, uint64_t *dev, uint64_t *ino);
// True when the directory could be read but its entries not stat'ed for want of
// search permission (the listing then holds none of them).
bool dos_tree_host_unsearchable(const dos_host_dir *d);
void dos_tree_close(dos_host_tree *t, dos_host_dir *d);
void dos_tree_end(dos_host_tree *t);
