// Files by DOS name.
//
// Names are DOS names (C:\DIR\FILE.EXT, relative names against the current drive
// and directory, "/" accepted for "\"). Each component is looked up in its host
// directory without regard to ASCII case; ".." never climbs above the drive's
// directory. Handles are small non-negative integers; -1 means failure.
#pragma once

#include <cstddef>
#include <cstdint>

enum { DOS_SEEK_SET = 0, DOS_SEEK_CUR = 1, DOS_SEEK_END = 2 };

int dos_create(const char *name); // create or truncate, open read-write binary
int dos_open(const char *name);   // open an existing file read-write binary
// Make the file when it does not exist; an existing one is left as it is. 0, or -1.
int dos_make(const char *name);
int32_t dos_seek(int fh, int32_t offset, int whence);                    // new position, or -1
int dos_read(int fh, void *buf, unsigned count);                         // bytes read, or -1
int dos_write(int fh, const void *buf, unsigned count);                  // bytes written, or -1
int dos_pread(int fh, void *buf, unsigned count, int32_t offset);        // positioned
int dos_pwrite(int fh, const void *buf, unsigned count, int32_t offset); // positioned
// A positioned write that is in the host file when it returns, whatever the cache
// still holds back of the file.
int dos_pwrite_now(int fh, const void *buf, unsigned count, int32_t offset);
// A positioned write at the end of the file (a record added to a data file) that
// the cache may hold back with the appends before it, 64 KiB at most, until the
// file's next commit or close or another transfer that reaches them; a failure
// then is reported by that commit or close. Else, as dos_pwrite_now.
int dos_pappend(int fh, const void *buf, unsigned count, int32_t offset);
// The handle's file is read and written in blocks of size bytes: the cache keeps
// it in pages of that size when it is a power of two from 512 to 4096, so that it
// holds as many blocks as its bound allows. 0, or -1 when what the cache held of
// the file could not be written back (it then stays as it was).
int dos_block_size(int fh, unsigned size);
// A block the caller has checked (its size bytes at offset hold what it found
// sound): the cache remembers that for as long as it holds those bytes unchanged,
// and dos_block_checked is 1 while it does, else 0 (also for a file not cached).
void dos_mark_checked(int fh, int32_t offset, const void *bytes, unsigned size);
int dos_block_checked(int fh, int32_t offset, unsigned size);
// A block's transfers with its mark in the same step: dos_pread that sets *checked
// as dos_block_checked would give it after the read (0 when the read fails), and
// dos_pwrite of bytes the caller has checked, which leaves them marked as
// dos_mark_checked would.
int dos_pread_checked(int fh, void *buf, unsigned count, int32_t offset, int *checked);
int dos_pwrite_checked(int fh, const void *buf, unsigned count, int32_t offset);
int dos_close(int fh); // 0, or -1 (also when cached writes could not go back)
// Commit: everything written through the handle's file is in the host file when
// this returns (written back from the cache; no sync to the device). 0, or -1 when
// a write-back failed, now or since the file's last commit.
int dos_commit(int fh);
int dos_unlink(const char *name); // 0, or -1
// The first offset at or after offset where the file may hold bytes other than
// zeros: past a hole of a sparse file; offset itself when the host cannot tell;
// the file's length when only a hole follows. What the cache holds of the file is
// written back first. -1 on failure.
int32_t dos_next_data(int fh, int32_t offset);
// The file's length in bytes with everything written to it, also past what a
// 32-bit offset can name (where dos_seek fails); -1 on failure.
int64_t dos_file_length(int fh);

// Text files, read line by line.
struct dos_text_file;
dos_text_file *dos_open_text(const char *name); // null on failure
// Read up to size - 1 bytes, stopping after a newline, NUL-terminated, as fgets
// does. 1 when something was read, 0 at the end of the file or on failure.
int dos_read_line(dos_text_file *file, char *buf, int size);
void dos_close_text(dos_text_file *file);

// The system's text for the error of the last failed call of this service (in
// the calling thread).
const char *dos_error_text();
// The errno of the last failed call of this service since dos_error_clear; 0 when
// none failed.
int dos_error_code();
void dos_error_clear();

// Host path of a DOS name, as the file service would open it. 0, or -1.
int dos_host_path(const char *name, char *dst, size_t size);

// Fault injection for tests: make the nth call (1 = the next one) of an operation
// fail as the host would (errno EIO), once. n = 0 disarms it. dos_fault_clear
// disarms all. FAULT_OPEN covers dos_create, dos_open and dos_open_text; FAULT_READ
// dos_read, dos_pread and the reads behind dos_read_line; FAULT_WRITE dos_write and
// the positioned writes; FAULT_CLOSE dos_close and dos_close_text (the handle is
// closed all the same, as Linux does); FAULT_DIR the directory read of
// dos_findfirst. Under the cache, FAULT_HOST_WRITE is one write to the host file (a
// run of pages written back, the held-back appends, a write made at once) and
// FAULT_HOST_READ one page read from it (the calls above are those of the service).
// FAULT_LOCK is dos_lock (lock.h), which then fails as for a file it cannot open.
enum dos_fault_op {
    FAULT_OPEN,
    FAULT_READ,
    FAULT_WRITE,
    FAULT_SEEK,
    FAULT_CLOSE,
    FAULT_UNLINK,
    FAULT_DIR,
    FAULT_HOST_WRITE,
    FAULT_HOST_READ,
    FAULT_LOCK,
};
void dos_fault_arm(dos_fault_op op, int nth);
void dos_fault_clear();
// Number of calls of an operation made so far (for tests that count system calls).
long dos_call_count(dos_fault_op op);

// The block cache below the files opened for reading and writing (dos_create,
// dos_open): reads of recently used pages come from memory, writes are gathered
// and written back in file order by dos_commit, dos_close and when the bound is
// reached. The bound is KESTRO_CACHE KiB (default 4096; "0" or "off": no cache).
// For tests: a bound in bytes for files opened from now on (0 turns the cache
// off), or -1 to go back to the environment's.
void dos_cache_configure(long bytes);
