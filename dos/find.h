// Directory search (find first / find next) and path splitting.
#pragma once

#include <cstdint>
#include <string>

enum : uint8_t {
    FA_RDONLY = 0x01,
    FA_HIDDEN = 0x02,
    FA_SYSTEM = 0x04,
    FA_LABEL = 0x08,
    FA_DIREC = 0x10,
    FA_ARCH = 0x20,
};

struct dos_find_state;

// One directory entry as DOS reports it. The state belongs to the search.
struct dos_ffblk {
    uint8_t attrib = 0;
    uint16_t time = 0; // DOS packed time
    uint16_t date = 0; // DOS packed date
    uint64_t size = 0;
    uint64_t dev = 0; // host device and inode of the entry (st_dev, st_ino)
    uint64_t ino = 0;
    std::string name;
    dos_find_state *state = nullptr;
};

// Start a search by pattern (wildcards in the last component) and attribute mask.
// 0 when an entry was found, -1 when none (or the directory cannot be read).
int dos_findfirst(const char *pattern, dos_ffblk *blk, int attrib);

// The next entry: 0, or -1 at the end (the search's state is then released).
int dos_findnext(dos_ffblk *blk);

// Release a search that was not run to its end. Safe to call more than once.
void dos_findclose(dos_ffblk *blk);

// Split a DOS path into drive ("C:" or empty), directory (up to and including its
// last backslash), name and extension (with its dot), without length limits.
void dos_fnsplit(const char *path, std::string &drive, std::string &dir, std::string &name,
                 std::string &ext);
