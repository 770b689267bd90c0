// Block storage: one pool of equal-size block buffers shared by every open block
// file, reused in least-recently-used order, with hold counts, dirty marks and
// deferred write-back; positioned whole-block reads and writes; and the membership
// lists by which every layer checks its handles.
#pragma once

#include <cstdint>

struct blk_buf {
    blk_buf *next;  // toward the most recently used end; null at tail
    blk_buf *prev;  // toward the least recently used end; null at head
    int16_t users;  // holds on the buffer
    int16_t fh;     // file handle of the block held; -1 when none
    int32_t blkno;  // block held; -1 when none
    int16_t len;    // bytes a write-back transfers
    int16_t dirty;  // 1 when the data is newer than the disk
    uint8_t *data;  // the data area, directly behind this record
};

struct buf_pool {
    buf_pool *link; // membership in pool_list
    blk_buf *head;  // least recently used end
    blk_buf *tail;  // most recently used end
    int16_t blksize;
};

struct blk_file {
    blk_file *link; // membership in blkfile_list
    int16_t fh;
    buf_pool *pool;
    int16_t blksize; // the file's block size, as read from its first word
};

// Outcome of the last pool operation: 0 ok, 1 pool not live, 2 out of memory,
// 3 no buffer to be had, 4 input/output failed, 6 buffer held at close,
// 7 block size larger than the pool's, 8 block file not live.
extern int16_t bufpool_err;
extern buf_pool *pool_list;
extern blk_file *blkfile_list;

buf_pool *mk_pool(int blksize, int count);
int free_pool(buf_pool *pool);
int expand_pool(buf_pool *pool, int n);
int shrink_pool(buf_pool *pool, int n);

blk_file *open_blks(const char *path, buf_pool *pool);
int close_blks(blk_file *file);
void *get_blk(blk_file *file, int32_t blkno);
void *empty_blk(blk_file *file, int32_t blkno);
int put_blk(blk_file *file, void *block, int write_now);
int rlse_blk(blk_file *file, void *block);
int flush_blks(blk_file *file);

int readblk(int fh, int32_t blkno, int size, void *dst);
int writeblk(int fh, int32_t blkno, int size, const void *src);

// Membership lists: any record whose first field is the link to the next member.
struct member {
    member *link;
};
void add_member(void *list, void *rec);   // list: address of the list head
int is_member(void *list, const void *rec);
int del_member(void *list, void *rec);
