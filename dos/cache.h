// The block cache below the file service, for the file service only: pages of
// host files opened for reading and writing, shared by every handle on one host
// file (device and inode), with their changes gathered and written back in file
// order. Other layers see it only through dos_commit and dos_cache_configure
// (file.h).
#pragma once

#include <cstdint>
#include <sys/types.h>

struct stat;

// True when files opened now are to be cached.
bool cache_wanted();
// Put handle fd, just opened on the host file st describes, under the cache.
// truncated: the open emptied the file. 0, or -1 with errno (ENOMEM).
int cache_attach(int fd, const struct stat &st, bool truncated);
// True when fd is under the cache.
bool cache_has(int fd);
// Write back the handle's file and take the handle out of the cache; the last
// handle of a file takes its pages with it. 0, or -1 with errno when something
// written through the file could not be written back.
int cache_detach(int fd);

// Transfers through the cache, at offset, or at the handle's position when
// offset < 0 (which they then move). Bytes moved, or -1 with errno.
// A read of exactly one whole page tells in *checked (when not null) whether the
// page carries the caller's mark; a write of exactly one whole page that the
// caller says it checked leaves the mark on it.
int cache_read(int fd, void *buf, unsigned count, off_t offset, bool *checked = nullptr);
int cache_write(int fd, const void *buf, unsigned count, off_t offset, bool checked = false);
// Marks of checked pages. A caller that has checked the bytes of a block that is
// one whole cached page marks the page (when it holds those very bytes); any change
// of the page, and its leaving the cache, clears the mark. cache_checked tells
// whether the page of such a block is cached and marked.
void cache_mark_checked(int fd, off_t offset, const void *bytes, unsigned size);
bool cache_checked(int fd, off_t offset, unsigned size);
// A write straight to the host file (and into the pages the cache holds of it).
int cache_write_now(int fd, const void *buf, unsigned count, off_t offset);
// An append at the file's end: held back with the appends before it, up to 64 KiB,
// until the file is written back, written otherwise, or read where they stand;
// else, as cache_write_now.
int cache_append(int fd, const void *buf, unsigned count, off_t offset);
// Keep the handle's file in pages of size bytes (a power of two from 512 to 4096;
// other sizes change nothing): for a file read and written in blocks of that
// size. The pages held so far are written back and dropped first. 0, or -1 with
// errno when they cannot be written back (the pages then stay as they were).
int cache_page_size(int fd, unsigned size);
// The handle's position, and the file's length as the cache sees it (its host
// length, or more when written beyond it).
off_t cache_position(int fd);
void cache_set_position(int fd, off_t pos);
off_t cache_length(int fd);
// Write back every changed page of the handle's file, in file order. 0, or -1
// with errno, also when an earlier write-back of the file failed since the last
// commit.
int cache_commit(int fd);
