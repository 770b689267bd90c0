// Directory listings for a walk of a whole tree, depth first in name order: each
// directory opened relative to its parent, entries stat'ed only when their record
// needs it, and directories read ahead by helper threads while the walk takes the
// listings in its own order.
#pragma once

#include "dos/find.h"

#include <cstddef>
#include <string_view>

struct dos_tree;     // one walk: its open directories and its read-ahead helpers
struct dos_tree_dir; // one directory of it, with its listing

// Which subdirectories the walk will enter, by name; only those are read ahead.
// Called from the helper threads too.
typedef bool (*dos_tree_enters)(std::string_view name);

// Begin a walk. Helpers read ahead unless KESTRO_READAHEAD says otherwise (a
// number of helper threads, 0 for none). Null when memory runs out.
dos_tree *dos_tree_begin(dos_tree_enters enters);
// End a walk whose directories are all closed: the helpers stop.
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
// the first ones; this waits for the part that holds entry i.
bool dos_tree_entry(dos_tree *t, dos_tree_dir *d, size_t i, dos_ffblk *blk);
// Close a directory: its subdirectories not opened are dropped.
void dos_tree_close(dos_tree *t, dos_tree_dir *d);
