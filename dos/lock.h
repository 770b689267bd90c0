// Advisory locks on the host files behind DOS names, and the identity (device
// and inode) by which two DOS names of one host file are told to be the same.
#pragma once

#include <cstdint>

// The host file a name stands for: equal for every name of one file.
struct dos_file_id {
    uint64_t dev;
    uint64_t ino;
};

inline bool dos_same_file(const dos_file_id &a, const dos_file_id &b)
{
    return a.dev == b.dev && a.ino == b.ino;
}

// The identity of the existing host file of a DOS name: 1; 0 when there is no
// such file; -1 when it cannot be learnt.
int dos_file_identity(const char *name, dos_file_id *id);

enum { DOS_LOCK_BUSY = -2 };

// Take an exclusive advisory lock on the existing host file of a DOS name, held
// until dos_unlock. Every open of the file holds its own lock, so a lock held
// through another open (another process) is seen here too. A lock handle (0 or
// more) and the file's identity in *id when id is not null; DOS_LOCK_BUSY when
// another open holds a lock on the file; -1 when there is no such file or it
// cannot be opened.
int dos_lock(const char *name, dos_file_id *id);
// Release a lock (and its handle). 0, or -1 for a handle that is no lock.
int dos_unlock(int lock);
