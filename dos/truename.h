// The canonical-name service (DOS function 60h).
#pragma once

#include <string>

// The true name of a DOS path. 0, or -1 (the carry flag) when the path's drive
// does not exist or the path cannot be resolved.
int dos_truename(const char *path, std::string &truename);
