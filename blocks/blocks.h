// Block storage: one pool of equal-size block buffers shared by every open block
// file, reused in least-recently-used order, with hold counts, dirty marks and
// deferred write-back; positioned whole-block reads and writes; and the membership
// lists by which every layer checks its handles.
#pragma once

#include <cstdint>

struct blk_buf {
    blk_buf *next;   // toward the most recently used end; null at tail
    blk_buf *prev;   // toward the least recently used end; null at head
    int16_t users;   // holds on the buffer
    int16_t fh;      // file handle of the block held; -1 when none
    int32_t blkno;   // block held; -1 when none
    int16_t len;     // bytes a write-back transfers
    int16_t dirty;   // 1 when the data is newer than the disk
    int16_t checked; // the holder's mark that it checked the block (see blk_mark_checked)
    uint8_t *data;   // the data area, directly behind this record
    blk_buf *chain;  // next buffer in the same bucket of the pool's block table
    uint64_t used;   // the pool's use count at the buffer's last use
};

struct buf_pool {
    buf_pool *link; // membership in pool_list
    blk_buf *head;  // least recently used end
    blk_buf *tail;  // most recently used end
    int16_t blksize;
    // Lookup in constant time: buffers holding a block by (handle, block number)
    // in a table of buckets, and every buffer by the address of its data area.
    blk_buf **table; // buckets, a power of two in number
    uint32_t buckets;
    blk_buf **by_data; // all buffers, ordered by data address
    int32_t count;     // number of buffers
    int32_t room;      // entries by_data has room for
    uint64_t uses;     // counts uses, giving blk_buf.used
};

struct blk_file {
    blk_file *link; // membership in blkfile_list
    int16_t fh;
    buf_pool *pool;
    int16_t blksize; // the file's block size, as read from its first word
};

// Outcome of the last pool operation.
enum bufpool_code : int16_t {
    BP_OK = 0,
    BP_NOT_POOL = 1, // the pool is not live (or the file's pool has been freed)
    BP_NO_MEMORY = 2,
    BP_NO_BUFFER = 3, // every buffer held, or every write-back failed
    BP_IO = 4,        // opening, reading or writing failed; damaged size word
    BP_HELD = 6,      // a buffer of the file was still held at close
    BP_BLKSIZE = 7,   // the file's block size is larger than the pool's
    BP_NOT_FILE = 8,  // the block file is not live, or the block is not held through it
};
extern int16_t bufpool_err;
extern buf_pool *pool_list;
extern blk_file *blkfile_list;

// A pool of count buffers of blksize bytes (0 to 32767); null with BP_NO_MEMORY.
buf_pool *mk_pool(int blksize, int count);
int free_pool(buf_pool *pool);
int expand_pool(buf_pool *pool, int n); // number added
int shrink_pool(buf_pool *pool, int n); // number removed; held buffers stay

// Open an existing block file; its first word is its block size.
blk_file *open_blks(const char *path, buf_pool *pool);
int close_blks(blk_file *file);
// Hold a block: its bytes, read from the file unless a buffer has them already.
void *get_blk(blk_file *file, int32_t blkno);
// Hold a zero-filled buffer for a block the file does not have yet; reads nothing.
void *empty_blk(blk_file *file, int32_t blkno);
// Give back a held block: changed (written now, or marked dirty), or unchanged.
int put_blk(blk_file *file, void *block, int write_now);
int rlse_blk(blk_file *file, void *block);
// Write every dirty block of the file.
int flush_blks(blk_file *file);
// A mark on a held block for its holders' own use (the B+tree library notes that
// it checked a node, so that it need not check again what only it has changed since):
// set by blk_mark_checked, cleared whenever the buffer takes a block from the file or
// an empty one. The file service is told of a marked block that the file holds as
// it is (clean, or when it is written back); a block read again while the file
// service still holds those bytes unchanged comes marked. blk_is_checked is 1 when
// the block is held and marked, else 0.
void blk_mark_checked(blk_file *file, void *block);
int blk_is_checked(blk_file *file, const void *block);

// Whole block blkno of size bytes at offset blkno * size: 1, or -1 (also when
// the offset is negative or beyond 32 bits, or fewer bytes than size move).
int readblk(int fh, int32_t blkno, int size, void *dst);
int writeblk(int fh, int32_t blkno, int size, const void *src);
// The same transfers for a block whose check the file service keeps in mind:
// readblk_checked also tells whether the service holds the block read as one its
// holder checked (false when the read fails), and writeblk_checked writes a block
// its holder checked, which the service then holds as checked.
int readblk_checked(int fh, int32_t blkno, int size, void *dst, bool *checked);
int writeblk_checked(int fh, int32_t blkno, int size, const void *src);
// The byte offset of block blkno of size bytes, or -1 when it is negative or does
// not fit a signed 32-bit offset.
int32_t block_offset(int32_t blkno, int size);
// Length of the file in bytes, or -1 (also beyond 32 bits).
int32_t filelen(int fh);

// Membership lists. A list is a pointer variable to its first member; a member is
// any record whose first field is a pointer to the next member (the layout of
// `member`). The functions take the address of the list variable and touch
// nothing of a record but that first field.
struct member {
    member *link;
};
void add_member(void *list, void *rec);
int is_member(const void *list, const void *rec); // 1 when rec is in the list, else 0
int del_member(void *list, void *rec);            // 1 when removed, 0 when absent
