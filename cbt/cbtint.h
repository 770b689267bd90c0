// Internals of the B+tree library: the control record, the key descriptor, the
// byte layout of node blocks with their accessors, the status values and codes,
// and every internal operation, grouped by the module that holds it.
//
// A node is the bytes of a held pool buffer (cbt_node *). Its fields are
// little-endian and are read and written only through the accessors below.
#pragma once

#include "cbt/cbt.h"
#include "dos/bytes.h"

#include <cstdint>

// ---- Records

// Control record of an open index file: the persistent fields of block 0 and the
// bookkeeping of the open file. One per file, shared by all its handles; a member
// of the list of open control records while it lives.
struct cbt_ctl {
    cbt_ctl *next; // link of the list of open control records (first field: membership)
    int16_t blksize;
    int32_t root;       // 0 when the tree holds no key
    int32_t last_blk;   // highest block number ever allocated
    int32_t first_leaf; // 0 when the tree is empty
    int32_t last_leaf;
    int32_t free_head; // first block of the free chain; 0 when none
    int16_t height;    // levels: 0 empty, 1 when the root is a leaf
    int16_t parity;
    int opens;      // handles sharing this record
    blk_file *file; // the index file through the pool
    char *name;     // the file name as given, stored behind the record
    bool has_id;    // the host file's device and inode are known:
    uint64_t dev;   //   a file opened under another name is found by them
    uint64_t ino;
    uint32_t changes; // counts the changes of the tree since the file was opened
};

// A key on its way through the library.
struct cbt_key_info {
    const uint8_t *data;
    int len;
    int32_t item;
    int dups;        // nonzero: may join keys with equal bytes
    int32_t subtree; // for a separator: the child block it names
};

// The descriptor of a caller's key (not a separator: no subtree).
inline cbt_key_info B_make_key_info(const void *data, int len, int32_t item, int dups)
{
    cbt_key_info key;
    key.data = static_cast<const uint8_t *>(data);
    key.len = len;
    key.item = item;
    key.dups = dups;
    key.subtree = 0;
    return key;
}

typedef uint8_t cbt_node; // a node block: the bytes of a held buffer

// ---- Block layout

enum {
    CTL_FIELDS = 24,  // bytes of block 0 that hold the record's fields
    CTL_PARITY = 24,  // offset of the parity word
    CTL_WORDS = 12,   // words covered by the parity
    CTL_RECORD = 26,  // bytes of block 0 that carry the record
    MIN_BLKSIZE = 33, // smallest block size of a tree
    DEFAULT_BLKSIZE = 512,
    KEY_RESERVE = 28, // a key is at least this much shorter than a block
};

enum {
    NODE_LOW_PATH = 0,
    NODE_LEFT = 4,
    NODE_RIGHT = 8,
    NODE_KEY_CNT = 12,
    NODE_DATA_START = 14,
    NODE_HEADER = 16,
};

enum { LEAF_ENTRY = 8, NODE_ENTRY = 12 }; // entry sizes
enum { ENT_OFF = 0, ENT_LEN = 2, ENT_ITEM = 4, ENT_SUBTREE = 8 };

constexpr int32_t LEAF_MARK = -1; // low_path of a leaf
constexpr int32_t FREE_MARK = 0;  // low_path of a block on the free chain

// Little-endian fields of block bytes, signed as the format's fields are.
inline int B_rd16(const uint8_t *p) { return (int16_t)get_le16(p); }
inline int32_t B_rd32(const uint8_t *p) { return (int32_t)get_le32(p); }
inline void B_wr16(uint8_t *p, int v) { put_le16(p, (uint16_t)v); }
inline void B_wr32(uint8_t *p, int32_t v) { put_le32(p, (uint32_t)v); }

// Node header.
inline int32_t nd_low_path(const cbt_node *n) { return B_rd32(n + NODE_LOW_PATH); }
inline int32_t nd_left(const cbt_node *n) { return B_rd32(n + NODE_LEFT); }
inline int32_t nd_right(const cbt_node *n) { return B_rd32(n + NODE_RIGHT); }
inline int nd_key_cnt(const cbt_node *n) { return B_rd16(n + NODE_KEY_CNT); }
inline int nd_data_start(const cbt_node *n) { return B_rd16(n + NODE_DATA_START); }
inline void nd_set_low_path(cbt_node *n, int32_t v) { B_wr32(n + NODE_LOW_PATH, v); }
inline void nd_set_left(cbt_node *n, int32_t v) { B_wr32(n + NODE_LEFT, v); }
inline void nd_set_right(cbt_node *n, int32_t v) { B_wr32(n + NODE_RIGHT, v); }
inline void nd_set_key_cnt(cbt_node *n, int v) { B_wr16(n + NODE_KEY_CNT, v); }
inline void nd_set_data_start(cbt_node *n, int v) { B_wr16(n + NODE_DATA_START, v); }
inline bool nd_is_leaf(const cbt_node *n) { return nd_low_path(n) == LEAF_MARK; }
inline int nd_entry_size(const cbt_node *n) { return nd_is_leaf(n) ? LEAF_ENTRY : NODE_ENTRY; }

// Entry i of a node (0 .. key_cnt - 1).
inline uint8_t *nd_entry(cbt_node *n, int i) { return n + NODE_HEADER + i * nd_entry_size(n); }
inline const uint8_t *nd_entry(const cbt_node *n, int i)
{
    return n + NODE_HEADER + i * nd_entry_size(n);
}
inline int ent_off(const cbt_node *n, int i) { return B_rd16(nd_entry(n, i) + ENT_OFF); }
inline int ent_len(const cbt_node *n, int i) { return B_rd16(nd_entry(n, i) + ENT_LEN); }
inline int32_t ent_item(const cbt_node *n, int i) { return B_rd32(nd_entry(n, i) + ENT_ITEM); }
inline int32_t ent_subtree(const cbt_node *n, int i)
{
    return B_rd32(nd_entry(n, i) + ENT_SUBTREE);
}
inline const uint8_t *ent_key(const cbt_node *n, int i) { return n + ent_off(n, i); }
inline void ent_set_off(cbt_node *n, int i, int v) { B_wr16(nd_entry(n, i) + ENT_OFF, v); }
inline void ent_set_len(cbt_node *n, int i, int v) { B_wr16(nd_entry(n, i) + ENT_LEN, v); }
inline void ent_set_item(cbt_node *n, int i, int32_t v) { B_wr32(nd_entry(n, i) + ENT_ITEM, v); }
inline void ent_set_subtree(cbt_node *n, int i, int32_t v)
{
    B_wr32(nd_entry(n, i) + ENT_SUBTREE, v);
}

// Child p of an interior node: -1 is the low child, i the child of entry i.
inline int32_t nd_child(const cbt_node *n, int p)
{
    return p < 0 ? nd_low_path(n) : ent_subtree(n, p);
}

// A descriptor of entry i (bytes read in place; valid while the node is held
// and unchanged). An interior entry carries its child.
inline cbt_key_info B_entry_key(const cbt_node *n, int i, int dups)
{
    cbt_key_info k;
    k.data = ent_key(n, i);
    k.len = ent_len(n, i);
    k.item = ent_item(n, i);
    k.dups = dups;
    k.subtree = nd_is_leaf(n) ? 0 : ent_subtree(n, i);
    return k;
}

// ---- Codes

// At which step a failure arose (cbconcode).
enum cbt_step {
    CBC_NONE = 0,
    CBC_CREATE = 1,     // cbcreate: creating the file or writing its first word
    CBC_OPEN = 2,       // opening the file through the pool; cbopen uninitialised
    CBC_EXIT = 3,       // cbexit uninitialised
    CBC_BUFS = 4,       // cbinit, cbaddbufs, cbrmbufs
    CBC_FREEPOOL = 5,   // cbexit: freeing the pool
    CBC_CTLALLOC = 6,   // allocating a control record
    CBC_CTLLOAD = 7,    // loading the control record
    CBC_CTLSAVE = 8,    // saving the control record
    CBC_CTLMAKE = 9,    // making the control record; cbcreate's block size check
    CBC_VALID = 10,     // validating a handle or a control record
    CBC_TREEALLOC = 11, // allocating a handle
    CBC_TREEFREE = 12,  // freeing a handle
    CBC_CURITEM = 13,   // reading the current item
    CBC_LASTKEY = 14,   // positioning on the last key
    CBC_KEY = 15,       // cbkey, cbkeylen
    CBC_NEXTKEY = 16,   // stepping to the next key
    CBC_PREVKEY = 17,   // stepping to the previous key
    CBC_CLOSEBLKS = 18, // cbclose: closing the block file
    CBC_KEYMATCH = 19,  // matching the current key
    CBC_LOCLEAF = 20,   // locating a key's leaf
    CBC_INSNODE = 21,   // inserting into a node; the descent and fit test of an insertion
    CBC_NEWTREE = 22,   // inserting the first key of an empty tree
    CBC_GETBLOCK = 23,  // allocating a block
    CBC_LOWPATH = 24,   // reading a node's low path
    CBC_DELEMPTY = 25,  // cbdelete on an empty tree
    CBC_DELROOT = 26,   // deletion at the root
    CBC_DELNODE = 27,   // deletion below the root and from a leaf
    CBC_OFFRIGHT = 28,  // offloading into the right sibling
    CBC_OFFLEFT = 29,   // offloading into the left sibling
    CBC_SUBTREE = 30,   // choosing the subtree for a key
    CBC_LOWBLK = 31,    // finding the leftmost leaf below a node
    CBC_FIXRIGHT = 32,  // writing a right sibling link
    CBC_FIXLEFT = 33,   // writing a left sibling link
    CBC_MOVERIGHT = 34, // moving keys into a new right sibling (split)
    CBC_MOVELEFT = 35,  // moving all keys of a node into its left sibling (join)
    CBC_MKROOT = 38,    // making a new root
    CBC_GETRIGHT = 39,  // reading a right sibling link
    CBC_GETLEFT = 40,   // reading a left sibling link
    CBC_GETKEYCNT = 41, // reading a key count
    CBC_FIXPARENT = 42, // adding separators to a parent after an insertion
    CBC_COMBSPACE = 45, // measuring two nodes for joining
    CBC_COMPRESS = 46,  // removing separators and compressing after a deletion
    CBC_JOIN = 47,      // joining nodes
    CBC_RMVROOT = 48,   // removing the root
    CBC_FLUSH = 49,     // cbflush: writing the file's changed blocks
    CBC_APPEND = 50,    // appending a key at the right edge (cbappend)
};

// Status of an insertion step.
enum {
    INS_FAIL = -1,
    INS_DONE = 1,   // key in; the parent's separators are still right
    INS_SPLIT = 2,  // a new right sibling without a separator exists
    INS_MOVED = 4,  // entries moved to or from a sibling, then the key went in
    INS_PLACED = 5, // entries moved and the key placed during the move
};

// Store a failure's codes; returns -1.
inline int B_fail(int err, int step)
{
    cberrcode = (int16_t)err;
    cbconcode = (int16_t)step;
    return -1;
}

// ---- BTREE: library state and tree handles

extern buf_pool *B_cbtpool;     // the library's pool; null while not initialised
extern cbt_tree *B_valid_trees; // every open handle, newest first
extern int B_bufsize;           // buffer size cbinit used; 0 while not initialised
extern int B_bufcnt;            // current buffer count; 0 while not initialised

// Forget the buffer figures (the library is no longer set up).
void B_clearbufs();
// A new handle on ctl, not on a key, entered in the list of open handles; null
// with CBE_NOMEM/CBC_TREEALLOC.
cbt_tree *B_treealloc(cbt_compare compare, cbt_ctl *ctl);
// Take a handle out of the list and free it: 1, or -1 with CBE_BADTREE/CBC_TREEFREE
// for a handle that is not open.
int B_treefree(cbt_tree *tree);
int B_is_tree_valid(cbt_tree *tree); // 1, or 0 with CBE_BADTREE/CBC_VALID
// Handle, then its control record: 1, or -1 with CBE_BADTREE or CBE_BADCTL, at
// CBC_VALID.
int B_check_tree(cbt_tree *tree);
// Flush and close one handle; cbfcncode untouched (cbclose and cbexit).
int B_flush_tree(cbt_tree *tree);
// Free the handle; the last one on its file also closes the file and frees the
// control record: 1, or -1 with the codes of the failing step.
int B_close_tree(cbt_tree *tree);

// ---- CTLREC: control records

cbt_ctl *B_ctlalloc(const char *name); // null with CBE_NOMEM/CBC_CTLALLOC
// The open file of that name, or the same host file under another name (another
// case, a ".."); null when there is none.
cbt_ctl *B_ctlfind(const char *name);
// Remember the host file's identity once the file is open.
void B_ctl_note_identity(cbt_ctl *ctl);
// Take a control record out of its list and free it: 1, or -1 (CBE_BADCTL).
int B_ctlfree(cbt_ctl *ctl);
int B_is_ctl_valid(cbt_ctl *ctl); // 1, or 0 with CBE_BADCTL/CBC_VALID
// Fill a new file's record (empty tree) and write block 0: 1, or -1 (CBE_NOBUF,
// CBE_WRITE at CBC_CTLMAKE).
int B_ctlmake(cbt_ctl *ctl, int blksize);
// Read block 0 into the record and check its parity and fields: 1, or -1 (CBE_READ,
// CBE_PARITY, CBE_RELEASE at CBC_CTLLOAD).
int B_ctlload(cbt_ctl *ctl);
// Write the record into block 0 through to the disk, parity recomputed: 1, or -1
// (CBE_READ, CBE_WRITE at CBC_CTLSAVE).
int B_ctlsave(cbt_ctl *ctl);
int B_calc_parity(const uint8_t *words, int count); // xor of count LE words

// ---- KEYVALID

int B_is_key_valid(int len);                // len (unsigned) <= pool buffer size - 28
int B_tree_key_limit(const cbt_tree *tree); // longest key the tree's nodes hold
// The first steps of cbinsert and cbmodify: check the handle, restart the scans
// on the file, refuse a new key longer than the library or the tree's nodes allow
// or one of some length given no bytes (CBE_KEYLEN/CBC_INSNODE). 1, or -1.
int B_start_key_change(cbt_tree *tree, const void *key, int len);

// ---- NODE: initialisers, checked access, one-field accessors

// Lay out an empty interior node (its low child given) or an empty leaf.
void B_init_node(cbt_node *node, int32_t low_path, int32_t left, int32_t right, int data_start);
void B_init_leaf(cbt_node *node, int32_t left, int32_t right, int data_start);

// 1 when the node's header and entries lie inside the block and its key bytes
// are packed as the format requires; blocks on the free chain are not checked.
int B_node_sound(const cbt_tree *tree, const cbt_node *node);
// Get node blkno for work on its entries: null with CBE_READ/step when it cannot be
// read, CBE_DAMAGED/step when the block number is impossible, the node is not sound, or a link
// or child names a block outside the file or the node itself.
cbt_node *B_node_get(cbt_tree *tree, int32_t blkno, int step);
// Get a block for its header fields only: null with CBE_DAMAGED/step for an impossible
// block number or a header link (left, right, low child) outside the file or to
// the block itself, CBE_READ/step when it cannot be read.
cbt_node *B_block_get(cbt_tree *tree, int32_t blkno, int step);
// Give a held node back changed (written later; CBE_WRITE/step) or unchanged
// (CBE_RELEASE/step): 1, or -1.
int B_node_put(cbt_tree *tree, cbt_node *node, int step);
int B_node_rlse(cbt_tree *tree, cbt_node *node, int step);

// One header field of block blkno read into *out, or written: 1, or -1 with the
// codes of B_block_get at the step named.
int B_get_low_path(cbt_tree *tree, int32_t blkno, int32_t *out); // CBC_LOWPATH
int B_get_right(cbt_tree *tree, int32_t blkno, int32_t *out);    // CBC_GETRIGHT
int B_get_left(cbt_tree *tree, int32_t blkno, int32_t *out);     // CBC_GETLEFT
int B_get_key_cnt(cbt_tree *tree, int32_t blkno, int *out);      // CBC_GETKEYCNT
int B_fix_right(cbt_tree *tree, int32_t blkno, int32_t value);   // CBC_FIXRIGHT
int B_fix_left(cbt_tree *tree, int32_t blkno, int32_t value);    // CBC_FIXLEFT

// ---- GEBLOCK: block allocation from the free chain or the end of the file

cbt_node *B_get_empty_block(cbt_tree *tree, int32_t *blkno);

// ---- CBKEYCMP: key order, equal-bytes tests, the duplicate rule, shared bytes

// Key order: the tree's comparison of the bytes, then the items as signed numbers.
// -1, 0 or 1.
int B_key_item_cmp(const cbt_tree *tree, const uint8_t *data, int len, int32_t item,
                   const uint8_t *kdata, int klen, int32_t kitem);
// 1 when the key's bytes compare equal to those of entry i, else 0.
int B_node_keycmp(const cbt_tree *tree, const cbt_key_info *key, const cbt_node *node, int i);
// 1 when entry i of node1 and entry j of node2 have bytes that compare equal.
int B_key_match(const cbt_tree *tree, const cbt_node *node1, int i, const cbt_node *node2, int j);
// 1 when the key under the cursor has bytes equal to data, 0 when not, -1 with the
// codes of B_cursor_leaf at CBC_KEYMATCH.
int B_cur_key_match(cbt_tree *tree, const uint8_t *data, int len);
// 1 when a key that allows no duplicates would stand at pos beside an entry of
// equal bytes, else 0.
int B_is_dup_error(const cbt_tree *tree, const cbt_key_info *key, const cbt_node *node, int pos);
// 1 when a key placed at pos may share the stored bytes of the entry at pos or
// pos - 1 (their offset in *off), else 0.
int B_is_k_info_dup(const cbt_tree *tree, const cbt_key_info *key, const cbt_node *node, int pos,
                    int *off);
// 1 when a key of these bytes placed beside entry i may share its stored copy:
// the bytes compare equal and the lengths agree.
int B_shares_key(const cbt_tree *tree, const uint8_t *data, int len, const cbt_node *node, int i);
// 1 when entries i and j of one node share one stored copy. (An empty key may
// stand at the offset of the key after it without sharing anything.)
inline int B_entries_share(const cbt_node *n, int i, int j)
{
    return ent_off(n, i) == ent_off(n, j) && ent_len(n, i) == ent_len(n, j);
}

// ---- LOCLEAF: search inside a node, child choice, leftmost leaves, cursor by key

// 0 found at pos; -1 below entry pos; 1 above every entry (pos = key_cnt).
int B_loc_key(const cbt_tree *tree, const uint8_t *data, int len, int32_t item,
              const cbt_node *node, int *pos);
// B_loc_key for a key descriptor.
int B_key_info_loc(const cbt_tree *tree, const cbt_key_info *key, const cbt_node *node, int *pos);
// The child of interior node blkno for the key; pos = its place (-1 low child).
// -1 on failure.
int32_t B_loc_subtree(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, int *pos);
// One step of a descent from interior node blkno, which lies `levels` levels above
// the leaves (leaves included): the child for the key, its place, and whether it is
// a leaf. A child on the wrong level, or a released block, is damage
// (CBE_DAMAGED/step).
// 1, or -1.
int B_loc_child(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, int levels, int step,
                int32_t *child, int *place, bool *is_leaf);
// Whether the root of a non-empty tree is a leaf; a released root, or an interior
// root of a tree of height below 2, is damage (CBE_DAMAGED/step). 1, or -1.
int B_root_kind(cbt_tree *tree, int step, bool *is_leaf);
// The leftmost leaf below blkno, by low children: 1, or -1 (CBE_DAMAGED/CBC_LOWBLK
// when no leaf is met within the tree's height).
int B_loc_low_blk(cbt_tree *tree, int32_t blkno, int32_t *leaf);
// The key against the first key below the interior node's low child: *result -1,
// 0 or 1 (-1 for a node without a low child). 1, or -1.
int B_cmp_low_path(cbt_tree *tree, const cbt_key_info *key, const cbt_node *node, int *result);
// Hold the leftmost leaf below blkno and describe its first key (subtree =
// blkno, dups = 1). The caller gives the leaf back. 1, or -1 with .../step.
int B_first_key(cbt_tree *tree, int32_t blkno, int step, cbt_node **leaf, cbt_key_info *key);
// Put the cursor on the first key not below the probe: 1, -3 or -1.
int B_loc_leaf_blk(cbt_tree *tree, const uint8_t *data, int len, int32_t item);

// ---- HERE: placing and removing one entry in a held node

// Place the key as entry pos of the held node (pos -1 in an interior node: as its
// new low child, the old one returning as entry 0), sharing equal neighbours'
// bytes; the caller has checked the room. 1, or -1.
int B_addkey_here(cbt_tree *tree, const cbt_key_info *key, cbt_node *node, int pos);
// Remove entry pos (-1: the low child, entry 0's child taking its place) and its
// key bytes unless a neighbour shares them.
void B_rmvkey_here(cbt_node *node, int pos);

// ---- SPACE: measures of node space

// Bytes of the node in use (header, entries, key bytes), and free.
int B_calc_used_space(const cbt_tree *tree, const cbt_node *node);
int B_calc_free_space(const cbt_tree *tree, const cbt_node *node);
// Bytes that entries first to last take with their key bytes; 0 for none.
int B_calc_key_space(const cbt_node *node, int first, int last);
// 1 when the key fits at pos in a node that holds only entries first to last
// (counting shared bytes and the second copy a split run needs), else 0.
int B_key_fit(const cbt_tree *tree, const cbt_key_info *key, const cbt_node *node, int pos,
              int first, int last);

// ---- CBINSERT: the descent of an insertion

// The first key of an empty tree: a new leaf that is the root. 1, or -1.
int B_ins_new_tree(cbt_tree *tree, const cbt_key_info *key);
// Insert into a non-empty tree from the root, a new root when the old one split:
// 1, or -1.
int B_ins_tree(cbt_tree *tree, const cbt_key_info *key);
// levels: the number of levels from node down to the leaves, leaves included
// (the root has the tree's height); a deeper descent means a damaged tree.
int B_ins_subtree(cbt_tree *tree, const cbt_key_info *key, int32_t node, int32_t parent, int place,
                  int levels);

// ---- INSNODE: insertion into one node, cursor upkeep, parent repair

// Insert the key into node blkno (at place of parent), making room when it does not
// fit: INS_DONE, INS_SPLIT, INS_MOVED or INS_PLACED; INS_FAIL (CBE_DUPKEY,
// CBE_DUPBYTES, or the codes of the step that failed).
int B_ins_node(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, int32_t parent, int place);
// 0 the key fits at pos, 1 it does not, -1 failure.
int B_ins_complications(cbt_tree *tree, const cbt_key_info *key, cbt_node *node, int pos);
// An offload's try of the new key: place it at pos of the held node when it fits
// there. INS_PLACED; 0 when it does not fit (nothing changed); INS_FAIL.
int B_place_if_fits(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, cbt_node *node,
                    int pos);
// Place or remove an entry and keep every cursor on the file in step.
int B_add_key(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, cbt_node *node, int pos);
void B_del_key(cbt_tree *tree, int32_t blkno, cbt_node *node, int pos);
// (A cursor on a removed last entry moves to the right neighbour's first, or past
// the end.)
// Move every cursor on (from, from_index) to (to, to_index).
void B_move_cursors(cbt_tree *tree, int32_t from, int from_index, int32_t to, int to_index);
// After the child at child_place of node split or traded entries: give every child
// that lacks one its separator. INS_DONE, or the status of a split or offload of
// node itself; INS_FAIL.
int B_ins_fix_parent(cbt_tree *tree, int32_t node, int child_place, int32_t parent, int place);
// Insert into node blkno the separator of child: the first key below it.
int B_add_low_key(cbt_tree *tree, int32_t blkno, int32_t child, int32_t parent, int place);
// 1 when the interior node names child as its low child or an entry's child.
int B_node_refers(const cbt_node *node, int32_t child);
// After a separator for child went into the held node *blkno, which may have
// split or offloaded on the way: hold instead the node that names the child
// when that is one of its right neighbours (separators that follow go there).
int B_follow_separator(cbt_tree *tree, int32_t *blkno, cbt_node **node, int32_t child, int step);

// Watch over a walk along a level's chain that adds separators to the level
// above as it goes (the parent repair): those additions lengthen the file, so no bound taken from
// the file's length stops a chain that runs in a circle (each lap adds the same
// separators again, to new nodes). seen() tells when the walk comes back to a
// block it has passed: it keeps one block, and moves it on after 1, 2, 4, ...
// steps, so a circle is met within twice the steps up to and around it.
struct cbt_circle_watch {
    int32_t mark = -1;
    int32_t power = 1;
    int32_t since = 0;
    bool seen(int32_t blkno)
    {
        if (blkno == mark)
            return true;
        if (++since == power) {
            mark = blkno;
            power = power < (INT32_MAX >> 1) ? power * 2 : power;
            since = 0;
        }
        return false;
    }
};

// ---- CBAPPEND: bulk loading at the right edge

// Release the work area of appending (the right edge's blocks); cbexit.
void B_append_end();

// ---- ROOT

// A new root over the old one, which has split, with a separator for every node of
// the old top level; again while the new root splits. 1, or -1.
int B_make_root(cbt_tree *tree);

// ---- MAKEFIT: making room for a key, splitting

// Place a key that does not fit into the held node: offload right, then left, then
// split. INS_PLACED, INS_MOVED, INS_DONE or INS_SPLIT; INS_FAIL.
int B_make_key_fit(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, cbt_node *node, int pos,
                   int32_t parent, int place);
// Split the held node by key space and insert the key into the half it belongs to:
// the key into the new right node (B_split_to_right) or kept in the left one
// (B_split_keep_left), whichever evens the halves out. INS_SPLIT, or INS_FAIL.
int B_split_node(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, cbt_node *node, int pos,
                 int32_t parent, int place);
int B_split_to_right(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, cbt_node *node,
                     int pos, int32_t parent, int place);
int B_split_keep_left(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, cbt_node *node,
                      int pos, int32_t parent, int place);

// ---- MOVEKEY: new right siblings and moving entries into them

// Link a new empty node of the held node's kind in as its right neighbour: 1, or -1.
int B_add_right_sibling(cbt_tree *tree, int32_t blkno, cbt_node *node);
// Move the last count entries of node blkno, with their key bytes and cursors, to
// the start of its right neighbour: 1, or -1.
int B_move_right(cbt_tree *tree, int32_t blkno, int count);

// ---- OFFRIGHT, OFFLEFT: offloading into a sibling under the same parent
// Results: -1, 1 nothing moved, 4 entries moved, 5 the key placed too.

// Move entries of the held node into its right or left sibling under the same
// parent until the key fits, then place the key where it fits.
int B_right_offload(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, cbt_node *node, int pos,
                    int32_t parent, int place);
int B_left_offload(cbt_tree *tree, const cbt_key_info *key, int32_t blkno, cbt_node *node, int pos,
                   int32_t parent, int place);
// OFFLOAD, shared by both: hold the sibling on that side when the parent names it
// beside the node (1, with its block number); 0 when there is none to use; -1.
int B_offload_sibling(cbt_tree *tree, int32_t blkno, const cbt_node *node, int32_t parent,
                      int place, bool rightward, int32_t *sib_blk, cbt_node **sib);
// End an offload with the given result: after a move, remove the separator of the
// right one of the two nodes from the parent; write the sibling back. The result.
int B_offload_end(cbt_tree *tree, cbt_node *sib, int32_t parent, int place, bool rightward,
                  int result);

// ---- Cursor: CURITEM, POSFIRST, POSLAST, POSNEXT, POSPREV

// The item under the cursor: 1, the cursor's state (-2, -3), or -1.
int B_get_curitem(cbt_tree *tree, int32_t *item);
// The cursor on the first key (1, or -3 for an empty tree), the last key (1, or -2),
// the next key (1, or -3 past the last; from the first when not positioned), the
// previous key (1, or -2 before the first; from the last after the end). -1 with
// the codes of the failing step.
int B_pos_firstkey(cbt_tree *tree);
int B_pos_lastkey(cbt_tree *tree);
// B_pos_nextkey may also give the new key's item: when item_read is given and the
// step crossed into the right neighbour, the item of its entry 0 is stored in
// *item and *item_read set, from the one get that checked the neighbour.
int B_pos_nextkey(cbt_tree *tree, int32_t *item = nullptr, bool *item_read = nullptr);
int B_pos_prevkey(cbt_tree *tree);
// The leaf reached by a step from leaf `from`: a non-empty leaf whose link back
// names `from`; its key count in cnt and, when first_item is given, the item of
// its entry 0. 1, or -1 with CBE_READ/step or CBE_DAMAGED/step.
int B_check_neighbour(cbt_tree *tree, int32_t blkno, int32_t from, bool rightward, int step,
                      int *cnt, int32_t *first_item = nullptr);
// Get the cursor's leaf for reading its current entry: null with CBE_READ/step,
// CBE_DAMAGED/step (not a sound leaf) or CBE_INDEX/step (index outside the leaf).
cbt_node *B_cursor_leaf(cbt_tree *tree, int step);
// The first steps of cbkey and cbkeylen: check the handle and hold the leaf of the
// key under the cursor. 1; the cursor's state (-2, -3) when it is on no key; -1.
int B_key_leaf(cbt_tree *tree, cbt_node **leaf);
// The key that cbinsert_mark is inserting and the handle whose cursor follows
// it: B_add_key puts that cursor on the key where it places it in a leaf, and the
// moves of entries keep it there as they keep every cursor.
extern const cbt_key_info *B_mark_key;
extern cbt_tree *B_mark_tree;
inline void B_set_cursor(cbt_tree *tree, int status, int32_t block, int index)
{
    tree->status = (int16_t)status;
    tree->block = block;
    tree->index = (int16_t)index;
    tree->steps = 0;
}
// Count one step of the cursor into a neighbouring leaf: 1, or -1 with CBE_DAMAGED/step
// once a scan has taken more steps than the file has blocks (a circle).
int B_count_step(cbt_tree *tree, int step);
// The file changed: scans on it start counting their steps afresh.
void B_restart_scans(cbt_ctl *ctl);

// ---- Deletion and joining: CBDELETE, DELNODE, JOINNODE

// Status of a deletion step.
enum {
    DEL_FAIL = -1,
    DEL_DONE = 1,     // the parent needs no change
    DEL_RELEASED = 3, // nodes of this level were released: the parent drops their entries
};

// A leaf used below this many bytes tries to join; two neighbours join when
// together they would use fewer: three quarters of a node's usable bytes.
int B_fill_threshold(const cbt_tree *tree);

// Delete the key from a non-empty tree, roots giving way as needed: 1, or -1
// (CBE_NOTFOUND when the key is not there).
int B_del_tree(cbt_tree *tree, const cbt_key_info *key);
// levels as for B_ins_subtree: the levels from node down to the leaves.
int B_del_subtree(cbt_tree *tree, const cbt_key_info *key, int32_t node, int32_t parent, int place,
                  int levels);
// Remove the key from its leaf, joining a leaf left under the fill threshold with
// a neighbour: DEL_DONE, or DEL_RELEASED when nodes of this level were released
// (the leaf left empty, or a join); DEL_FAIL (CBE_NOTFOUND, CBE_DAMAGED, or the
// failing step's codes).
int B_del_node(cbt_tree *tree, const cbt_key_info *key, int32_t leaf, int32_t parent, int place);
// After children of node around child_place were released: drop their entries and
// try to join node with a neighbour. DEL_DONE, DEL_RELEASED, or DEL_FAIL.
int B_del_fix_parent(cbt_tree *tree, int32_t node, int child_place, int32_t parent, int place);
// Try to join the node at place of parent with its neighbours: 1, 3 (joined), -1.
int B_compress_tree(cbt_tree *tree, int32_t parent, int place);
// Take the held node out of its level onto the free chain; the caller writes it.
int B_release_node(cbt_tree *tree, int32_t blkno, cbt_node *node);
// Remove roots with one child or none until the root is a leaf or has two
// children; a tree left without a child is empty.
int B_rmv_root(cbt_tree *tree);

int B_try_join(cbt_tree *tree, int32_t left, int32_t right); // 1, 3 (joined), -1
int B_combined_space(cbt_tree *tree, int32_t left, int32_t right);
// Move every item of node blkno into its left neighbour and release the node: 1,
// or -1.
int B_join_node(cbt_tree *tree, int32_t blkno);
// Append the count items of node blkno (all it has; an interior node's low child
// counts as one) to its left neighbour, leaving it empty: 1, or -1 (CBE_DAMAGED
// for a neighbour of another kind or a count that does not match).
int B_move_left(cbt_tree *tree, int32_t blkno, int count);

// ---- CBMODIFY: the exact lookup

// Where the key is (2) or would be placed (3, with CBE_NOTFOUND/CBC_LOCLEAF left
// behind): its leaf
// and position there, never moving on to a right sibling. -1 on failure, with
// CBE_EMPTY/CBC_LOCLEAF for an empty tree.
int B_loc_exact(cbt_tree *tree, const cbt_key_info *key, int32_t *leaf, int *pos);
