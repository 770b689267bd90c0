// Limits of the DOS machine made of the Linux host.
//
// DOS bounded paths to 80 bytes, directories to 64 and the front end's buffers to
// 80 or 1024 bytes. On this host those are limits of the platform: paths run to the
// host's PATH_MAX. Code that needs such a bound names one of these constants.
#pragma once

#include <climits>

constexpr int DOS_PATH_MAX = PATH_MAX;     // a whole DOS path name with its NUL
constexpr int DOS_DIR_MAX = PATH_MAX - 16; // a directory part of a DOS path
constexpr int DOS_NAME_MAX = NAME_MAX;     // one component of a path
