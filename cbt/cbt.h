// The B+tree index library: index files of fixed-size blocks holding one B+tree
// with variable-length keys and a 32-bit item per key; any number of handles per
// file, each with its own cursor; three error globals.
//
// Results are 1 for success and -1 for failure unless said otherwise; handles are
// null on failure. A failure leaves its codes in cberrcode (what went wrong) and
// cbconcode (at which step); cbfcncode names the public operation that ran.
#pragma once

#include "blocks/blocks.h"

#include <cstdint>

// Key comparison: -1 when a sorts first, 0 when the two are equal, 1 when b sorts
// first. Nothing else may be returned.
typedef int (*cbt_compare)(const void *a, int alen, const void *b, int blen);

struct cbt_ctl; // control record of an open index file (cbt/cbtint.h)

// An open tree handle with its cursor.
struct cbt_tree {
    cbt_tree *next;      // link of the list of open handles
    cbt_ctl *ctl;        // the file's control record, shared by every handle on it
    cbt_compare compare; // cbkeycmp when the opener gave none
    int16_t status;      // 1 on a key, -2 before the first key, -3 after the last
    int32_t block;       // leaf of the current key; -1 when not on a key
    int16_t index;       // entry of the current key in that leaf; -1 when not on a key
    int32_t steps;       // steps into neighbouring leaves since the cursor was placed
};

// What went wrong (cberrcode).
enum cbt_error {
    CBE_OK = 0,
    CBE_CREATE = 1,    // the index file cannot be created or its first word written
    CBE_OPEN = 2,      // the index file cannot be opened through the pool
    CBE_NOINIT = 3,    // the library is not initialised
    CBE_INITED = 4,    // cbinit on an initialised library; cbexit: the pool cannot be freed
    CBE_NOMEM = 5,     // out of memory; cbaddbufs added fewer buffers than asked
    CBE_READ = 6,      // a block cannot be got from the pool
    CBE_NOBUF = 7,     // no buffer for a new block
    CBE_WRITE = 8,     // a block cannot be written
    CBE_RELEASE = 9,   // a block cannot be given back to the pool
    CBE_FLUSH = 10,    // the file's changed blocks cannot all be written
    CBE_CLOSE = 11,    // the file's block file cannot be closed cleanly
    CBE_PARITY = 12,   // the control block is damaged (parity, or impossible fields)
    CBE_BLKSIZE = 13,  // block size larger than the pool's buffer size
    CBE_BADCTL = 14,   // not a valid control record
    CBE_BADTREE = 15,  // not a valid tree handle
    CBE_INDEX = 16,    // the cursor's entry number lies outside its leaf
    CBE_DUPBYTES = 17, // equal key bytes beside the place and duplicates not allowed
    CBE_DUPKEY = 18,   // the key is already in the tree with the same item
    CBE_EMPTY = 19,    // the tree is empty
    CBE_DAMAGED = 20,  // the tree is damaged: a block that cannot be part of it was met
    CBE_NOTFOUND = 21, // the key is not in the tree with that item
    CBE_KEYLEN = 22,   // the key is longer than the tree can hold
    CBE_ORDER = 23,    // cbappend: the key sorts below the tree's last key
};

// Which public operation ran (cbfcncode).
enum cbt_function {
    CBF_INIT = 1,
    CBF_EXIT = 2,
    CBF_CLOSE = 3,
    CBF_CREATE = 4,
    CBF_FLUSH = 5,
    CBF_OPEN = 6,
    CBF_TAIL = 8,
    CBF_NEXT = 9,
    CBF_PREV = 10,
    CBF_CURR = 11,
    CBF_KEY = 12,
    CBF_KEYLEN = 13,
    CBF_INSERT = 14,
    CBF_DELETE = 15,
    CBF_MODIFY = 16,
    CBF_FIND = 17,
    CBF_FINDITEM = 18,
    CBF_BUFCNT = 21,
    CBF_BUFSIZE = 22,
    CBF_ADDBUFS = 23,
    CBF_RMBUFS = 24,
    CBF_APPEND = 25,
    CBF_KEYITEM = 26,
};

extern int16_t cberrcode; // what went wrong (cbt_error)
extern int16_t cbfcncode; // which public operation ran (cbt_function)
extern int16_t cbconcode; // at which step inside the library

// Set-up and buffers.
int cbinit(int count, int size); // count 0 -> 5, size 0 -> 512; at least 4 buffers
int cbexit();                    // closes every handle, frees the pool
int cbbufsize();                 // the pool's buffer size; 0 when not initialised
int cbbufcnt();                  // the pool's buffer count; 0 when not initialised
int cbaddbufs(int n);            // number of buffers added
int cbrmbufs(int n);             // number removed; never below 4 buffers

// Files and handles. A null compare means cbkeycmp. blksize 0 means 512.
cbt_tree *cbcreate(const char *name, cbt_compare compare, int blksize);
cbt_tree *cbopen(const char *name, cbt_compare compare);
int cbflush(cbt_tree *tree);
int cbclose(cbt_tree *tree);

// Keys. dups nonzero lets the key join keys with equal bytes.
int cbinsert(cbt_tree *tree, const void *key, int len, int32_t item, int dups);
// cbinsert, and then the cursor of mark (a handle on the same file, or null) on
// the new key, where cbfinditem of the key and item would put it; mark's cursor
// is -2 when that is not known without a search. The result is cbinsert's.
int cbinsert_mark(cbt_tree *tree, const void *key, int len, int32_t item, int dups, cbt_tree *mark);
// Put the cursor of `to` where the cursor of `from` stands (two handles on one
// file): 1; the state of `from` (-2, -3) when it is not on a key, leaving `to`
// alone; -1 when a handle is not open or the two are on different files.
int cbsetpos(cbt_tree *to, const cbt_tree *from);
// The number of insertions, deletions and modifications made to the handle's
// file through any handle since it was opened (it wraps); 0 for a handle not open.
uint32_t cbchanges(cbt_tree *tree);
// Bulk loading: the key appended after the tree's last key, at the right edge
// (the last leaf, or a new leaf after it). Keys given in ascending order fill the
// leaves left to right with no descent from the root. A key that sorts below the
// last key is refused (CBE_ORDER), the last key itself (CBE_DUPKEY), equal bytes
// when dups is 0 (CBE_DUPBYTES). 1, or -1.
int cbappend(cbt_tree *tree, const void *key, int len, int32_t item, int dups);
int cbdelete(cbt_tree *tree, const void *key, int len, int32_t item);
int cbmodify(cbt_tree *tree, const void *oldkey, int oldlen, int32_t olditem, const void *newkey,
             int newlen, int32_t newitem, int dups);

// Cursor. cbfind / cbfinditem: 2 found, 3 not found (cursor on the next greater
// key), -3 nothing at or above the probe. cbnext 1 or -3, cbprev 1 or -2,
// cbtail 1 or -2 (empty tree), cbcurr 1 or the cursor's state.
int cbfind(cbt_tree *tree, const void *key, int len, int32_t *item);
int cbfinditem(cbt_tree *tree, const void *key, int len, int32_t *item);
int cbnext(cbt_tree *tree, int32_t *item);
int cbprev(cbt_tree *tree, int32_t *item);
int cbtail(cbt_tree *tree, int32_t *item);
int cbcurr(cbt_tree *tree, int32_t *item);

// The key under the cursor: its bytes (at most size, NUL-terminated when shorter
// than size) and its length. -2 or -3 when the cursor is not on a key.
int cbkey(cbt_tree *tree, void *buf, int size);
int cbkeylen(cbt_tree *tree, int *len);
// The key under the cursor, its length and its item in one look at the leaf: the
// bytes as cbkey gives them, the length and item as cbkeylen and cbcurr do.
int cbkeyitem(cbt_tree *tree, void *buf, int size, int *len, int32_t *item);

// The default comparison: bytes with a to z folded to upper case, unsigned; a
// proper prefix sorts first.
int cbkeycmp(const void *a, int alen, const void *b, int blen);
