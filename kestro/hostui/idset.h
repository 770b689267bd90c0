// A set of files by device and inode, kept compact: the host walk remembers
// every directory it enters (and every file with more than one link) for the
// whole run, so the set grows with the tree. One open-addressed table of inode
// numbers per device (a run meets few devices), 8 bytes a slot, at most three
// quarters full: 11 to 22 bytes a member, 32 while a table doubles, where a
// node-based set takes some 60. Like the standard containers, it throws
// std::bad_alloc when there is no memory to add a member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct id_device {
    uint64_t dev = 0;
    std::vector<uint64_t> slots; // a power of two of them; 0: free
    size_t used = 0;             // slots holding an inode
    bool has_zero = false;       // inode 0, which a slot cannot hold
};

struct id_set {
    std::vector<id_device> devices;
    size_t last = 0; // the device met last, tried first
    size_t members = 0;
};

// True when (dev, ino) was not a member and is one now, false when it was.
bool id_insert(id_set &s, uint64_t dev, uint64_t ino);
bool id_contains(const id_set &s, uint64_t dev, uint64_t ino);
