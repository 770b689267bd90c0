// Current drive, select drive and the current directory of a drive.
#pragma once

#include <string>

// The current drive, A: = 0.
int dos_get_drive();

// Select a drive (A: = 0) and return the number of logical drives. Selecting a
// drive that does not exist leaves the current drive as it was.
int dos_select_drive(int drive);

// Current directory of a drive (0 = the current drive, 1 = A:) in DOS form: no
// drive, no leading backslash, backslashes between names, empty at the root.
// 0, or -1 for a drive that does not exist.
int dos_get_curdir(int drive, std::string &dir);
