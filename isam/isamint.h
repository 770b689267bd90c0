// Internal operations and state of the record manager, shared by its modules and
// its tests. Callers outside isam/ use isam.h only.
#pragma once

#include "dos/bytes.h"
#include "dos/limits.h"
#include "isam/isam.h"

#include <cstdint>

// ---- Limits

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

// The data file header's field count carries this bit while the database is
// unfinished: from its creation until its clean close.
constexpr uint16_t I_UNFINISHED = 0x8000;
// The largest body of a slot: record or free area (the length word is signed).
constexpr int32_t I_SLOT_MAX = 32767;
// The highest index number: numbers 1 to 0x60 keep every index's key prefix apart
// from the reserved prefixes and from one another under I_compare's case folding.
constexpr int16_t I_INDEX_MAX = 0x60;
// The B+tree library refuses keys longer than its buffer size less this.
constexpr int I_CBT_KEY_RESERVE = 28;

// ---- Shared state

// The one key work area: a buffer as large as the B+tree library's buffers.
struct isam_key_area {
    uint8_t *buf;
    int capacity;
    int len; // length of the key last built
};

// The one record fetched into memory of the record manager's own (I_fetchrec).
struct isam_rec {
    char *text;    // the slot's body, len bytes (and a NUL behind them)
    int16_t len;   // the slot's length word
    char **values; // the values inside text, then null
};

// Set isam_errno to a failure's code; returns -1 for the caller to return.
inline int I_fail(isam_error code)
{
    isam_errno = code;
    return -1;
}

extern isam_db *I_db_objs;
extern isam_key_area I_db_key;
extern isam_rec I_rec;

// Longest key or descriptor that may be built: the key area's capacity, and no
// more than the B+tree library accepts.
int I_key_limit(void);

// ---- Names (FILENAME, CHGEXTNT, PATH)

// The absolute upper-case data (.DB) or index (.IDX) file name of a database name
// into dst (at most limit characters): dst, or null when it cannot be formed.
char *I_mkdata_filename(char *name, char *dst, int limit);
char *I_mkindex_filename(char *name, char *dst, int limit);
// Both file names of a database into buffers of I_NAME_BUF bytes: 1, or -1 with
// isam_errno IE_NAME.
int I_mkfilenames(char *name, char *data_name, char *index_name);
// The name made absolute and upper-cased into dst ("/" rewritten to "\" in name
// first): dst, or null when a part breaks the DOS limits or limit.
char *abs_filename(char *name, char *dst, int limit);
// Replace the extension of name (from its last dot after the last "\" or "/") by
// ext, or append ext when it has none; name must have room. Returns name.
char *chg_extent(char *name, const char *ext);
// The parts of a DOS name into dst (at most limit bytes with the NUL), upper-cased
// and checked against the 8.3 and path limits; each returns the part's length (0
// when the name has none), or -1. pick_drive: "C:"; pick_path: the directory as
// written, with its last "\"; pick_name: the base name; pick_extent: ".EXT".
int pick_drive(const char *name, char *dst, int limit);
// The drive as given, or the current drive ("C:") when none is: its length, or -1.
int expanddrive(const char *drive, char *dst, int limit);
int pick_path(const char *name, char *dst, int limit);
// The directory made absolute against the drive's current directory, "." and ".."
// taken out: its length, or -1 (beyond the root, or beyond limit).
int expandpath(const char *drive, const char *dir, char *dst, int limit);
int pick_name(const char *name, char *dst, int limit);
int pick_extent(const char *name, char *dst, int limit);

// ---- Keys (MATPRE, MKINDEX, MKKEY)

// The record manager's key order for the tree library: -1, 0 or 1. Free-space keys
// by plain bytes, every other key with ASCII case folded; a proper prefix first.
int I_compare(const void *a, int alen, const void *b, int blen);
// An index descriptor (prefix, name, NUL, each field and NUL) into dst: its length,
// or -1 with IE_KEYLEN when it exceeds capacity.
int I_mkdesc(const char *name, const char **fields, uint8_t *dst, int capacity);
// Whether the key under the tree's cursor belongs to index number: 1 yes, 0 no, -1
// (IE_NOCURRENT without a current key, IE_CBT when the tree fails).
int I_mat_prefix(cbt_tree *tree, int16_t number);
// The key of a record (values in field order) for index into dst: its length, or
// -1 with IE_KEYLEN when it exceeds capacity.
int I_mkkey(isam_index *index, const char **values, uint8_t *dst, int capacity);

// ---- Data file slot length words (SLOTLEN)

// Write, or read into *word, the length word of the slot at address: 1, or -1
// with IE_IO (a failed read leaves *word 0).
int I_putlen(int fd, int32_t address, int16_t word);
int I_reclen(int fd, int32_t address, int16_t *word);

// ---- Lifecycle (CREATEDB, OPENDB, CLOSEDB)

// Make the index file with the Physical Index's descriptor: 1, or -1 (IE_BLKSIZE,
// IE_CBT, IE_NOMEM, IE_KEYLEN) with the file removed.
int I_ifcreate(const char *index_name, int16_t blksize);
// Make the data file with its header of field names: 1, or -1 with IE_IO (too many
// or too long names, or a failed write, which removes the file).
int I_dfcreate(const char *data_name, const char **field_names);
// Open and lock the data file and read its header into db: 1, or -1 (IE_NOFILE,
// IE_LOCKED, IE_IO for a header that cannot be read or is not sound, IE_NOMEM).
int I_dfopen(isam_db *db, const char *data_name);
// Open and lock the index file and load every index from its descriptors: 1, or
// -1 (IE_LOCKED, IE_CORRUPT, IE_CBT, IE_NOMEM); what was opened stays for close.
int I_ifopen(isam_db *db, const char *index_name);
// Step to the next index descriptor: 1 (its bytes in buf, length, number), 0 when
// the descriptors are passed, -1 (IE_CBT, or IE_CORRUPT for an impossible one).
int I_next_desc(cbt_tree *tree, uint8_t *buf, int capacity, int *len, int16_t *number);
// An index made from its descriptor (its own tree handle unless number 0), not yet
// in the database's list: the index, or null (IE_CORRUPT, IE_CBT, IE_NOMEM).
isam_index *I_iopen(isam_db *db, const uint8_t *desc, int len, int16_t number);
// Give db its Physical Index alone (a database open without its index file): 1,
// or -1 with IE_NOMEM.
int I_iopen_physical(isam_db *db);
// Close the index file's handles and every index, unlock the file: 1, or -1 with
// IE_CBT; everything is released either way.
int I_ifclose(isam_db *db);
// Release one index (closing its tree) and take it out of the database's list: 1,
// or -1 with IE_CBT when its tree does not close cleanly.
int I_iclose(isam_db *db, isam_index *index);
// Close and unlock the data file, release db and take it out of the registry: 1,
// or -1 with IE_IO when the file does not close cleanly.
int I_dfclose(isam_db *db);

// ---- Registry of open databases, handle records (REGISTRY)

// A new database record entered in the registry, files not open; null with
// IE_NOMEM.
isam_db *I_dballoc(void);
// A new index record, not positioned (state -2); null with IE_NOMEM.
isam_index *I_idxalloc(void);
// 1 when db is an open database, and index one of its open indexes.
int I_db_valid(isam_db *db);
int I_index_valid(isam_db *db, isam_index *index);
// The checks every navigation and record operation makes first: 1, or -1 with
// isam_errno IE_BADDB (not an open database) or IE_BADINDEX (not one of its open
// indexes).
int I_check_handles(isam_db *db, isam_index *index);

// ---- Host files (DBLOCK)

// Lock an existing file of a database, unless *lock holds its lock already: 1
// (the lock in *lock); 0 when there is no file to lock; -1 with isam_errno IE_LOCKED
// when another open of the file (another process) holds it.
int I_lock_file(const char *file_name, int16_t *lock);
// Give up the lock in *lock, if any, and set it to -1.
void I_unlock_file(int16_t *lock);
// Remember the host device and inode of the database's data file.
void I_note_identity(isam_db *db, const char *data_name);
// The open database whose data file is this one: the same name without regard to
// case, or the same host file under another name. Null when none.
isam_db *I_db_of_file(const char *data_name);
// Open a database whose file locks the caller may hold already (-1: none); the
// database takes them over, also when the open fails.
isam_db *I_opendb(char *name, int16_t data_lock, int16_t index_lock);
// The first steps of icreate_db and iopen_db: isam_errno reset, the engine set up
// on first use, a name that is open refused (IE_INUSE). 1, or -1.
int I_begin_open(char *name);

// ---- Records (ADDREC, GETREC)

// Write a record's slot into a free area or at the end of the data file: 1 with its
// address, or -1 (IE_IO for values beyond I_SLOT_MAX or a failed write; the codes
// of I_emptyrec).
int I_adddata(isam_db *db, const char **values, int32_t *address);
// Write a slot (length word, then the n values of the given lengths) at address
// with one write: 1, or -1 with IE_IO.
int I_putrec(int fd, int32_t address, int16_t word, int16_t n, const char **values,
             const int16_t *lengths);
// Lengths of the values with their NULs (-1 for a value beyond I_SLOT_MAX), and
// their sum, or -1 when it is beyond I_SLOT_MAX.
void I_calc_fieldlens(const char **values, int16_t n, int16_t *lengths);
int32_t I_calc_reclen(const int16_t *lengths, int16_t n);
// Read the count bytes of the body of the slot at address into dst: count, or -1
// with IE_IO.
int I_getbody(int fd, int32_t address, int16_t count, char *dst);
// Point vector[0 .. nfields) at the values in a body of count bytes, null for
// values the body does not hold, and vector[nfields] at null.
void I_splitrec(char *body, int16_t count, char **vector, int16_t nfields);
// Read the record at address into I_rec (the previous one released): &I_rec, or
// null (IE_IO, also for a free slot; IE_NOMEM).
isam_rec *I_fetchrec(int fd, int32_t address, int16_t nfields);
// Release the memory of a fetched record. Returns 1.
int I_rlserec(isam_rec *rec);
// The address of the record an index is on: 1, or the cursor's state (-2, -3,
// which becomes the index's state), or -1.
int I_current_address(isam_index *index, int32_t *address);
// The first steps of a public read of the current record (igetrec, igetreclen):
// isam_errno reset, the handles checked, the record's address. 1; the index's
// state (-2, -3) when it is on no record; -1.
int I_locate_current(isam_db *db, isam_index *index, int32_t *address);

// ---- Free space (HOLES)

// The address for a slot of *length body bytes: the start of the largest free area
// that holds it (the rest stays free; *length grows to the whole area when the rest
// could not be framed), else the end of the file. 0 on failure (IE_CORRUPT for an
// area the data file does not have, IE_IO, IE_CBT).
int32_t I_emptyrec(isam_db *db, int16_t *length);
// Free the slot at offset of size body bytes, merged with free neighbours: 1, or
// -1 (IE_IO for an impossible or already free slot, IE_CORRUPT, IE_CBT).
int I_add_hole(isam_db *db, int32_t offset, int16_t size);
// The largest free area by its size key: 1 with size and offset, 0 when there is
// none, -1 with IE_CBT.
int I_largest_hole(cbt_tree *tree, int16_t *size, int32_t *offset);
// The free area whose offset key is under the cursor (offset and size 0 when none
// is): 1, or -1 with IE_CBT.
int I_neighbour_hole(cbt_tree *tree, int32_t *offset, int16_t *size);
// Merge the slot at offset with the free areas right before (prev) and after (next)
// it where the sum can be framed: 1 merged, 0 when it stands alone, -1.
int I_merge_hole(isam_db *db, int32_t prev, int16_t prev_size, int32_t offset, int16_t size,
                 int32_t next, int16_t next_size);
// A free area moved and resized: its new length word written and both keys
// changed. new_offset, or 0 on failure (IE_IO, IE_CBT).
int32_t I_move_hole(isam_db *db, int16_t old_size, int32_t old_offset, int16_t new_size,
                    int32_t new_offset);
// A free area taken into use: both its keys deleted. offset, or 0 with IE_CBT.
int32_t I_drop_hole(cbt_tree *tree, int16_t size, int32_t offset);
// The two free-space keys of an area.
int I_size_key(int16_t size, uint8_t key[3]);     // prefix, size big-endian: 3
int I_offset_key(int32_t offset, uint8_t key[5]); // prefix, offset big-endian: 5

// ---- Navigation and index upkeep (FINDHEAD, FINDNEXT, UPINDEX)

// The Physical Index on the first record slot: 1, or -3 when the file has none.
int I_head_phys(isam_db *db, isam_index *index);
// I_reclen for a walk in file order: failing at the end leaves isam_errno alone.
int I_read_word_quietly(isam_db *db, int32_t address, int16_t *word);
// The length word of a slot that lies whole in the data file: 1; -1, quietly,
// where the file ends before the word or inside the slot (a torn tail), which
// ends a walk in file order as the end of the file does.
int I_slot_word(isam_db *db, int32_t address, int16_t *word);
// After a step of a defined index's cursor: 1 (state 1) while the key is the
// index's own, -3 (state -3) once it is not, -1 on failure.
int I_on_prefix(isam_index *index);
// The Physical Index on the next record slot (the first when not positioned): 1,
// -3 past the last, -1 when its own slot cannot be read.
int I_next_phys(isam_db *db, isam_index *index);
// True when the database's tree is known to list no free area: it did when last
// looked at, and has changed since only by keys of defined indexes.
bool I_known_no_free_areas(isam_db *db);
// Add the record's key to every defined index: 1, or -1 when any failed (the others
// are still added). placed (one of the database's indexes, or null) is the index
// whose new key the database's free-space handle is left on (cbinsert_mark), so
// that iaddrec can put the index there without a search.
int I_upindexes(isam_db *db, const char **values, int32_t address, isam_index *placed = nullptr);
// Add the record's key to one defined index: 1, or -1 (IE_KEYLEN, IE_CBT); with
// mark, that handle's cursor is left on the new key when it can be told where it went.
int I_up1index(isam_index *index, const char **values, int32_t address, cbt_tree *mark = nullptr);

// ---- Index definitions (MKINDEX)

// The first steps of imkindex and imkindex_bulk: the name, fields and number
// checked, the descriptor stored, the new index opened and entered in the
// database's list (*made), still empty. 1, or -1 with nothing stored.
int I_define_index(isam_db *db, const char *name, const char **fields, isam_index **made);
// Add the key of every stored record to a new index from the keys sorted, appended
// to the tree in key order (BULKIDX): 1, or -1 as I_fillindex.
int I_bulkfill(isam_db *db, isam_index *index);
// The sort area of a bulk fill in bytes (1 MiB; tests make it small), and the
// write by which its runs go to the scratch file (pwrite; tests make it fail).
extern long I_bulk_area;
// The gathering of igather_keys: a record added (its values and address), a
// record that may have been written in part (the gathering is no longer whole),
// the database closed.
void I_gather(isam_db *db, const char **values, int32_t address);
void I_gather_lost(isam_db *db);
void I_gather_end(isam_db *db);
extern long (*I_bulk_pwrite)(int fd, const void *buf, unsigned long count, long offset);
// The lowest index number no open index has, up to I_INDEX_MAX; -1 when none is
// free.
int16_t I_free_indexno(isam_db *db);
// Add the key of every stored record to a new index (calling I_progress): 1, or -1
// with the code of the first record that failed; the others are still added.
int I_fillindex(isam_db *db, isam_index *index);

// ---- Helpers

// Equality without regard to ASCII case.
int I_same_name(const char *a, const char *b);
// A copy on the heap (malloc), or null.
char *I_strdup(const char *text);
