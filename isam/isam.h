// The ISAM record manager: named databases of variable-length text records with
// any number of named indexes.
//
// A database NAME is a data file NAME.DB (a header with the field names, then the
// record slots) and an index file NAME.IDX (one B+tree holding the index
// descriptors, the keys of every index and the free-space keys). Records are lists
// of text values, one per field, passed as arrays of text pointers in field order;
// a null pointer is an empty value.
//
// Every public operation sets isam_errno (0 on success, a code of isammsg's table
// on failure) and returns 1 / -1, or a handle / null. Positioning operations also
// return -2 (not yet positioned) and -3 (past the last record).
#pragma once

#include <cstdint>

struct cbt_tree;
struct isam_index;

// An open database; owned by the record manager from open to close.
struct isam_db {
    isam_db *link;          // next open database (I_db_objs)
    char *data_name;        // absolute data file name; identifies the database
    int16_t data_fd;        // data file handle; -1 when not open
    int16_t nfields;        // fields of every record
    char **field_names;     // nfields names in record order, then null
    char *names_text;       // the field names as read from the header
    int32_t first_rec;      // offset of the first record slot (header length)
    char *index_name;       // absolute index file name; null without index file
    cbt_tree *desc_tree;    // handle for the index descriptors
    cbt_tree *free_tree;    // handle for the free-space keys
    int16_t nindexes;       // open indexes, the Physical Index included
    isam_index *indexes;    // open indexes, the most recently opened first
    int32_t data_end;       // length of the data file as last written; -1 unknown
    int8_t no_free_areas;   // 1: the index file listed no free area when its tree
    uint32_t free_checked;  //    had made this many changes (cbchanges)
    int16_t data_lock;      // advisory lock on the data file; -1 none
    int16_t index_lock;     // advisory lock on the index file; -1 none
    uint64_t data_dev;      // the data file's host device and inode: one database
    uint64_t data_ino;      //   however its name is written
    int8_t unfinished;      // the data file's header marks the database unfinished
    int8_t finish_at_close; // 1: a clean close clears that mark (created here)
};

// One open index of a database. Number 0 is the Physical Index: the data file in
// record order, with every field as a key field and no tree of its own.
struct isam_index {
    isam_index *link;   // next index of the same database
    int16_t number;     // 0 Physical Index, 1 and up defined indexes
    char *name;         // index name
    cbt_tree *tree;     // own handle on the index file, the cursor; null for 0
    isam_db *db;        // owning database
    int16_t nkeyfields; // number of key fields
    int16_t *keyfields; // key fields as positions in field_names
    int16_t state;      // -2 not positioned, 1 on a record, -3 past the end
    int32_t cur_rec;    // Physical Index: offset of the current record
};

// Error code of the last public operation (messages: isammsg). The values are
// the numbers of isammsg's table.
extern int16_t isam_errno;

enum isam_error : int16_t {
    IE_OK = 0,
    IE_BADDB = 1,      // not an open database
    IE_BADINDEX = 2,   // not one of the database's open indexes
    IE_INUSE = 3,      // the database is open: create, open, destroy refused
    IE_NOCURRENT = 4,  // no current record, or no current key to read
    IE_NOMEM = 5,      // an allocation failed
    IE_NOTALLOWED = 6, // operation not allowed for this index (igetkey of the Physical Index)
    IE_IO = 7,         // the data file cannot be created, positioned, read, written
    IE_NOINDEX = 8,    // no open index of that name
    IE_CBT = 9,        // a B+tree library call failed
    IE_NOFILE = 10,    // a database file cannot be opened or deleted
    IE_KEYLEN = 11,    // a key or descriptor does not fit the key buffer
    IE_CORRUPT = 12,   // the index file is damaged or not one of ours
    IE_TOOMANY = 13,   // no free index number
    IE_NOMARK = 14,    // no marked record (never raised)
    IE_RENAME = 15,    // cannot rename (never raised)
    IE_NAME = 16,      // a file name cannot be formed from the database name
    IE_DUPINDEX = 17,  // the new index's name is taken
    IE_NOFIELD = 18,   // a field name the database does not have
    IE_SELFCOPY = 19,  // cannot copy a database to itself (never raised)
    IE_BLKSIZE = 20,   // the index block size exceeds the pool's buffer size
    IE_OVERWRITE = 21, // cannot overwrite an index file (never raised)
    IE_INITED = 22,    // isaminit called twice
    IE_LOCKED = 23,    // another process holds the database's files
};

// Key prefixes: index descriptors, free space by offset, free space by size.
// Defined indexes use their number as the prefix.
extern uint8_t I_pfx_index;
extern uint8_t I_pfx_offset;
extern uint8_t I_pfx_size;

// The name of index 0, "Physical Index".
extern const char *iphysical;

// Called, when set, once per record while a new index is filled, with the count of
// records handled so far (1, 2, 3 ...). Its result is ignored.
extern int (*I_progress)(int32_t count);

// Set-up and end. isaminit registers isamexit to run at program exit; create and
// open call isaminit(5, 512) themselves when it has not been called.
int isaminit(int16_t buffers, int16_t bufsize);
int isamexit(void);

// Databases. Names are DOS file names; a "/" in the caller's name is rewritten to
// "\" in place. icreate_db replaces existing files and leaves the database open.
isam_db *icreate_db(char *name, int16_t blksize, const char **field_names);
isam_db *iopen_db(char *name);
int iflush_db(isam_db *db);
int iclose_db(isam_db *db);
int idestroy_db(char *name);
isam_db *idbhandle(char *name);
// A database is marked unfinished from its creation until it is closed cleanly
// (every write-back done); an open database shows the mark in db->unfinished.
// imark_unfinished keeps the mark when the database is closed (its maker was
// stopped before it finished). 1, or -1 (IE_BADDB).
int imark_unfinished(isam_db *db);

// Records. iaddrec adds a record (one value per field, null for empty) and, when
// an index is given, positions it on the new record. igetrec reads the record under
// the index into buffer (size bytes) and points vector[i] (nfields + 1 entries) at
// its values. igetreclen gives the record's length word.
int iaddrec(isam_db *db, isam_index *index, const char **values);
int igetrec(isam_db *db, isam_index *index, char **vector, char *buffer, int16_t size);
// igetkey gives the key of the record under a defined index without reading the
// record: its values as the index holds them (each ended by a NUL, up to the first
// empty one; a value equal to another's under the index's order may show that
// one's case) into buffer (size bytes, a NUL behind them), their length, and the
// record's address. -2 / -3 off a record, IE_NOTALLOWED for the Physical Index,
// IE_KEYLEN when the buffer is too small. igetrecat reads the record at such an
// address as igetrec reads the current one, moving no index.
int igetkey(isam_db *db, isam_index *index, char *buffer, int16_t size, int16_t *length,
            int32_t *address);
// inextkey is ifindnext and then igetkey (the first record when the index is not
// positioned), the key read with the step; its results are theirs.
int inextkey(isam_db *db, isam_index *index, char *buffer, int16_t size, int16_t *length,
             int32_t *address);
int igetrecat(isam_db *db, int32_t address, char **vector, char *buffer, int16_t size);
int igetreclen(isam_db *db, isam_index *index, int16_t *length);
char **igetdesc(isam_db *db, isam_index *index);
char **igetfldnames(isam_db *db);

// Navigation: a walk is ifindhead, then igetrec and ifindnext while they give 1.
int ifindhead(isam_db *db, isam_index *index);
int ifindnext(isam_db *db, isam_index *index);
// The records a walk of the Physical Index would step on, counted without moving
// any index.
int icountrecs(isam_db *db, int32_t *count);

// Index definitions.
int imkindex(isam_db *db, const char *name, const char **fields);
// imkindex with the same results, codes and end state, the index filled from its
// keys sorted (in a bounded area, runs spilled to a scratch file beside the index
// file and merged) and appended to the tree in key order.
int imkindex_bulk(isam_db *db, const char *name, const char **fields);
// igather_keys, on a database that holds no record yet, makes every record iaddrec
// adds from then on give its key of the fields to a sort area (runs spilled to a
// scratch file as imkindex_bulk spills them), so that the imkindex_bulk over the
// same fields that follows takes them instead of reading the data file again:
// the same index, results and end state. A failed addition, or a run that cannot
// be written, leaves imkindex_bulk to read the data file. One gathering at a
// time; it ends with that imkindex_bulk, another igather_keys, or the close.
// 1, or -1 (IE_BADDB, IE_NOTALLOWED when the database holds records, IE_NOFIELD,
// IE_NOMEM).
int igather_keys(isam_db *db, const char **fields);
isam_index *ihandle(isam_db *db, const char *name);
char **igetindexnames(isam_db *db);
char *match_namelist(const char *name, char **list);

// Errors.
const char *isammsg(int16_t code);
void iprterr(void);
