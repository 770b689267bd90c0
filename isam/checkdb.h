// The file checker of the record manager: an open database checked against its
// two files, used by the tests and by the program's --check option.
#pragma once

#include "isam/isam.h"

#include <string>

// Write the database back, then check the data file (header, slots that fill the
// file exactly, records of nfields values), the index file's tree, that every
// record has exactly one key in each open defined index (the key its values make),
// that the keys of no other index are stored, and that the free-space keys match
// the data file's free slots one to one. Empty when sound; else one line per kind
// of fault, with its count and where it was first met. A tree that fails its own
// check is reported with that fault alone: its keys are not walked, since a
// damaged tree may never end. Memory: some 400 KiB of windows and key areas
// besides the tree's and the file service's own buffers, whatever the files'
// sizes; time: linear in them (one pass over the data file, one or two over the
// index file's keys).
std::string isam_check(isam_db *db);
