// Internal operations and state of the record manager, shared by its modules and
// its tests. Callers outside isam/ use isam.h only.
#pragma once

#include <cstdint>

#include "dos/limits.h"
#include "isam/isam.h"

// ---- Limits -------------------------------------------------------------------

// Database file names: a whole name of at most I_NAME_LIMIT characters in a buffer
// of I_NAME_BUF bytes (the extension may take the name up to the limit exactly).
constexpr int I_NAME_BUF = DOS_PATH_MAX;
constexpr int I_NAME_LIMIT = DOS_PATH_MAX - 2;
// Work area for one component taken out of a name.
constexpr int I_PART_BUF = DOS_PATH_MAX - 1;
// A directory: at most I_DIR_WRITTEN characters as written in the name, at most
// I_DIR_ABSOLUTE once made absolute.
constexpr int I_DIR_WRITTEN = DOS_DIR_MAX - 1;
constexpr int I_DIR_ABSOLUTE = DOS_DIR_MAX;
// The 8.3 rule: base name and extension (the dot included).
constexpr int I_BASE_MAX = 8;
constexpr int I_EXT_MAX = 4;

// The largest body of a slot: record or free area (the length word is signed).
constexpr int32_t I_SLOT_MAX = 32767;
// The highest index number: numbers 1 to 0x60 keep every index's key prefix apart
// from the reserved prefixes and from one another under I_compare's case folding.
constexpr int16_t I_INDEX_MAX = 0x60;
// The B+tree library refuses keys longer than its buffer size less this.
constexpr int I_CBT_KEY_RESERVE = 28;

// ---- Shared state ---------------------------------------------------------------

// The one key work area: a buffer as large as the B+tree library's buffers.
struct isam_key_area {
    uint8_t *buf;
    int capacity;
    int len; // length of the key last built
};

// The one record fetched into memory of the record manager's own (I_fetchrec).
struct isam_rec {
    char *text;     // the slot's body, len bytes (and a NUL behind them)
    int16_t len;    // the slot's length word
    char **values;  // the values inside text, then null
};

extern isam_db *I_db_objs;
extern isam_key_area I_db_key;
extern isam_rec I_rec;

// Longest key or descriptor that may be built: the key area's capacity, and no
// more than the B+tree library accepts.
int I_key_limit(void);

// ---- Names (FILENAME, CHGEXTNT, PATH) -----------------------------------------

char *I_mkdata_filename(char *name, char *dst, int limit);
char *I_mkindex_filename(char *name, char *dst, int limit);
// Both file names of a database into buffers of I_NAME_BUF bytes: 1, or -1 with
// isam_errno 16.
int I_mkfilenames(char *name, char *data_name, char *index_name);
char *abs_filename(char *name, char *dst, int limit);
char *chg_extent(char *name, const char *ext);
int pick_drive(const char *name, char *dst, int limit);
int expanddrive(const char *drive, char *dst, int limit);
int pick_path(const char *name, char *dst, int limit);
int expandpath(const char *drive, const char *dir, char *dst, int limit);
int pick_name(const char *name, char *dst, int limit);
int pick_extent(const char *name, char *dst, int limit);

// ---- Keys (MATPRE, MKINDEX, MKKEY) --------------------------------------------

int I_compare(const void *a, int alen, const void *b, int blen);
int I_mkdesc(const char *name, const char **fields, uint8_t *dst, int capacity);
int I_mat_prefix(cbt_tree *tree, int16_t number);
int I_mkkey(isam_index *index, const char **values, uint8_t *dst, int capacity);

// ---- Data file slots -------------------------------------------------------------

int I_putlen(int fd, int32_t address, int16_t word);
int I_reclen(int fd, int32_t address, int16_t *word);

// ---- Lifecycle (CREATEDB, OPENDB, CLOSEDB) --------------------------------------

int I_ifcreate(const char *index_name, int16_t blksize);
int I_dfcreate(const char *data_name, const char **field_names);
isam_db *I_dballoc(void);
int I_dfopen(isam_db *db, const char *data_name);
int I_ifopen(isam_db *db, const char *index_name);
int I_next_desc(cbt_tree *tree, uint8_t *buf, int capacity, int *len, int16_t *number);
isam_index *I_iopen(isam_db *db, const uint8_t *desc, int len, int16_t number);
isam_index *I_idxalloc(void);
int I_iopen_physical(isam_db *db);
int I_ifclose(isam_db *db);
int I_iclose(isam_db *db, isam_index *index);
int I_dfclose(isam_db *db);
// 1 when db is an open database, and index one of its open indexes.
int I_db_valid(isam_db *db);
int I_index_valid(isam_db *db, isam_index *index);
// The checks every navigation and record operation makes first: 1, or -1 with
// isam_errno 1 (not an open database) or 2 (not one of its open indexes).
int I_check_handles(isam_db *db, isam_index *index);

// ---- Host files (DBLOCK) ---------------------------------------------------------

// Lock an existing file of a database, unless *lock holds its lock already: 1
// (the lock in *lock); 0 when there is no file to lock; -1 with isam_errno 23
// when another open of the file (another process) holds it.
int I_lock_file(const char *file_name, int16_t *lock);
void I_unlock_file(int16_t *lock);
// Remember the host device and inode of the database's data file.
void I_note_identity(isam_db *db, const char *data_name);
// The open database whose data file is this one: the same name without regard to
// case, or the same host file under another name. Null when none.
isam_db *I_db_of_file(const char *data_name);
// Open a database whose file locks the caller may hold already (-1: none); the
// database takes them over, also when the open fails.
isam_db *I_opendb(char *name, int16_t data_lock, int16_t index_lock);

// ---- Records (ADDREC, GETREC) -----------------------------------------------------

int I_adddata(isam_db *db, const char **values, int32_t *address);
int I_putrec(int fd, int32_t address, int16_t word, int16_t n, const char **values,
             const int16_t *lengths);
// Lengths of the values with their NULs (-1 for a value beyond I_SLOT_MAX), and
// their sum, or -1 when it is beyond I_SLOT_MAX.
void I_calc_fieldlens(const char **values, int16_t n, int16_t *lengths);
int32_t I_calc_reclen(const int16_t *lengths, int16_t n);
int I_getbody(int fd, int32_t address, int16_t count, char *dst);
void I_splitrec(char *body, int16_t count, char **vector, int16_t nfields);
isam_rec *I_fetchrec(int fd, int32_t address, int16_t nfields);
int I_rlserec(isam_rec *rec);
// The address of the record an index is on: 1, or the cursor's state (-2, -3,
// which becomes the index's state), or -1.
int I_current_address(isam_index *index, int32_t *address);

// ---- Free space (HOLES) -------------------------------------------------------------

int32_t I_emptyrec(isam_db *db, int16_t *length);
int I_add_hole(isam_db *db, int32_t offset, int16_t size);
int I_largest_hole(cbt_tree *tree, int16_t *size, int32_t *offset);
int I_neighbour_hole(cbt_tree *tree, int32_t *offset, int16_t *size);
int I_merge_hole(isam_db *db, int32_t prev, int16_t prev_size, int32_t offset, int16_t size,
                 int32_t next, int16_t next_size);
int32_t I_move_hole(isam_db *db, int16_t old_size, int32_t old_offset, int16_t new_size,
                    int32_t new_offset);
int32_t I_drop_hole(cbt_tree *tree, int16_t size, int32_t offset);
// The two free-space keys of an area.
int I_size_key(int16_t size, uint8_t key[3]);
int I_offset_key(int32_t offset, uint8_t key[5]);

// ---- Navigation and index upkeep (FINDHEAD, FINDNEXT, UPINDEX) --------------------

int I_head_phys(isam_db *db, isam_index *index);
// I_reclen for a walk in file order: failing at the end leaves isam_errno alone.
int I_read_word_quietly(isam_db *db, int32_t address, int16_t *word);
// After a step of a defined index's cursor: 1 (state 1) while the key is the
// index's own, -3 (state -3) once it is not, -1 on failure.
int I_on_prefix(isam_index *index);
int I_next_phys(isam_db *db, isam_index *index);
// placed (one of the database's indexes, or null): the index whose new key the
// database's free-space handle is left on (cbinsert_mark), so that iaddrec can
// put the index there without a search.
// True when the database's tree is known to list no free area: it did when last
// looked at, and has changed since only by keys of defined indexes.
bool I_known_no_free_areas(isam_db *db);
int I_upindexes(isam_db *db, const char **values, int32_t address, isam_index *placed = nullptr);
int I_up1index(isam_index *index, const char **values, int32_t address, cbt_tree *mark = nullptr);

// ---- Index definitions (MKINDEX) ------------------------------------------------------

int16_t I_free_indexno(isam_db *db);
int I_fillindex(isam_db *db, isam_index *index);

// ---- Helpers ----------------------------------------------------------------------

// ASCII upper-casing of a to z only; other bytes unchanged.
inline int I_upper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }
// Equality without regard to ASCII case.
int I_same_name(const char *a, const char *b);
// A copy on the heap (malloc), or null.
char *I_strdup(const char *text);
