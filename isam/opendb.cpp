// Opening a database: the shared key area made on first use, the data file's
// header, and the indexes loaded from their descriptors in the index file.
#include "blocks/blocks.h"
#include "cbt/cbt.h"
#include "dos/bytes.h"
#include "dos/file.h"
#include "isam/isamint.h"

#include <cstdlib>
#include <cstring>

namespace {

// Point field_names at the nfields names in names_text (names_len bytes). The
// area must hold exactly nfields names, each ended by a NUL. 1, or -1.
int split_names(isam_db *db, uint16_t names_len)
{
    int count = 0;
    for (uint16_t i = 0; i < names_len; i++)
        if (db->names_text[i] == '\0')
            count++;
    if (count != db->nfields || (names_len > 0 && db->names_text[names_len - 1] != '\0'))
        return I_fail(IE_IO);
    db->field_names = static_cast<char **>(std::malloc((count + 1) * sizeof(char *)));
    if (!db->field_names)
        return I_fail(IE_NOMEM);
    char *name = db->names_text;
    for (int i = 0; i < count; i++) {
        db->field_names[i] = name;
        name += std::strlen(name) + 1;
    }
    db->field_names[count] = nullptr;
    return 1;
}

} // namespace

int I_dfopen(isam_db *db, const char *data_name)
{
    db->data_name = I_strdup(data_name);
    if (!db->data_name)
        return I_fail(IE_NOMEM);
    int fd = dos_open(data_name);
    if (fd < 0)
        return I_fail(IE_NOFILE);
    db->data_fd = (int16_t)fd;
    if (I_lock_file(data_name, &db->data_lock) < 0)
        return -1;
    I_note_identity(db, data_name);

    uint8_t head[4];
    if (dos_pread(fd, head, 4, 0) != 4)
        return I_fail(IE_IO);
    uint16_t names_len = get_le16(head);
    const uint16_t count = get_le16(head + 2);
    db->unfinished = (count & I_UNFINISHED) != 0 ? 1 : 0;
    db->nfields = (int16_t)(count & ~I_UNFINISHED);
    // The header's size must be a 16-bit number.
    if (names_len > 65535 - 4)
        return I_fail(IE_IO);
    db->names_text = static_cast<char *>(std::malloc(names_len + 1u));
    if (!db->names_text)
        return I_fail(IE_NOMEM);
    if (dos_pread(fd, db->names_text, names_len, 4) != names_len)
        return I_fail(IE_IO);
    db->names_text[names_len] = '\0';
    if (split_names(db, names_len) != 1)
        return -1;
    db->first_rec = names_len + 4;
    return 1;
}

int I_next_desc(cbt_tree *tree, uint8_t *buf, int capacity, int *len, int16_t *number)
{
    int32_t item = 0;
    int got = cbnext(tree, &item);
    if (got == -3 || got == -2)
        return 0;
    if (got != 1)
        return I_fail(IE_CBT);
    int keylen = 0;
    if (cbkeylen(tree, &keylen) != 1)
        return I_fail(IE_CBT);
    if (keylen > capacity)
        return I_fail(IE_CORRUPT); // longer than any descriptor this system writes
    if (cbkey(tree, buf, capacity) != 1)
        return I_fail(IE_CBT);
    if (keylen < 1 || buf[0] != I_pfx_index)
        return 0; // descriptors sort before every other key: the last one is passed
    if (keylen < 2 || item < 0 || item > I_INDEX_MAX)
        return I_fail(IE_CORRUPT);
    *len = keylen;
    *number = (int16_t)item;
    return 1;
}

namespace {

// Every field, in record order, as the key fields of index.
int all_fields(isam_db *db, isam_index *index)
{
    index->nkeyfields = db->nfields;
    index->keyfields = static_cast<int16_t *>(std::malloc((db->nfields + 1) * sizeof(int16_t)));
    if (!index->keyfields)
        return I_fail(IE_NOMEM);
    for (int i = 0; i < db->nfields; i++)
        index->keyfields[i] = (int16_t)i;
    return 1;
}

int field_number(isam_db *db, const char *name)
{
    for (int i = 0; i < db->nfields; i++)
        if (I_same_name(db->field_names[i], name))
            return i;
    return -1;
}

// The key fields named in a descriptor's text after the index name: names[0..len),
// each ended by a NUL, every one a field of the database. 1, or -1.
int named_fields(isam_db *db, isam_index *index, const char *names, int len)
{
    int count = 0;
    for (int i = 0; i < len; i++)
        if (names[i] == '\0')
            count++;
    if (len > 0 && names[len - 1] != '\0')
        return I_fail(IE_CORRUPT);
    index->nkeyfields = (int16_t)count;
    index->keyfields = static_cast<int16_t *>(std::malloc((count + 1) * sizeof(int16_t)));
    if (!index->keyfields)
        return I_fail(IE_NOMEM);
    for (int i = 0; i < count; i++) {
        int field = field_number(db, names);
        if (field < 0)
            return I_fail(IE_CORRUPT);
        index->keyfields[i] = (int16_t)field;
        names += std::strlen(names) + 1;
    }
    return 1;
}

} // namespace

isam_index *I_iopen(isam_db *db, const uint8_t *desc, int len, int16_t number)
{
    const char *text = reinterpret_cast<const char *>(desc) + 1;
    const char *name_end = static_cast<const char *>(std::memchr(text, '\0', len - 1));
    if (!name_end) {
        isam_errno = IE_CORRUPT;
        return nullptr;
    }
    isam_index *index = I_idxalloc();
    if (!index)
        return nullptr;
    index->number = number;
    index->db = db;
    index->name = I_strdup(text);
    if (!index->name) {
        isam_errno = IE_NOMEM;
        I_iclose(db, index);
        return nullptr;
    }
    if (number != 0) {
        index->tree = cbopen(db->index_name, I_compare);
        if (!index->tree) {
            isam_errno = IE_CBT;
            I_iclose(db, index);
            return nullptr;
        }
    }
    const char *names = name_end + 1;
    int names_len = len - (int)(names - reinterpret_cast<const char *>(desc));
    int got = number == 0 ? all_fields(db, index) : named_fields(db, index, names, names_len);
    if (got != 1) {
        int16_t code = isam_errno;
        I_iclose(db, index); // not in the list yet: only released
        isam_errno = code;
        return nullptr;
    }
    return index;
}

int I_iopen_physical(isam_db *db)
{
    isam_index *index = I_idxalloc();
    if (!index)
        return -1;
    index->number = 0;
    index->db = db;
    index->name = I_strdup(iphysical);
    if (!index->name || all_fields(db, index) != 1) {
        I_iclose(db, index);
        return I_fail(IE_NOMEM);
    }
    db->nindexes = 1;
    add_member(&db->indexes, index);
    return 1;
}

namespace {

int has_index(isam_db *db, int16_t number)
{
    for (isam_index *index = db->indexes; index; index = index->link)
        if (index->number == number)
            return 1;
    return 0;
}

// An index loaded from a descriptor fits beside the others: number 0 is the
// Physical Index and no other index has its name, nor the name of one loaded
// before it (ihandle finds an index by its name alone).
int fits_beside(isam_db *db, const isam_index *loaded)
{
    bool physical = I_same_name(loaded->name, iphysical);
    if (physical != (loaded->number == 0))
        return 0;
    for (isam_index *index = db->indexes; index; index = index->link)
        if (I_same_name(index->name, loaded->name))
            return 0;
    return 1;
}

} // namespace

int I_ifopen(isam_db *db, const char *index_name)
{
    db->index_name = I_strdup(index_name);
    if (!db->index_name)
        return I_fail(IE_NOMEM);
    if (I_lock_file(index_name, &db->index_lock) < 0)
        return -1;
    db->desc_tree = cbopen(index_name, I_compare);
    if (db->desc_tree)
        db->free_tree = cbopen(index_name, I_compare);
    if (!db->desc_tree || !db->free_tree)
        return I_fail(IE_CORRUPT);

    int len = 0;
    int16_t number = 0;
    int got;
    while ((got = I_next_desc(db->desc_tree, I_db_key.buf, I_db_key.capacity, &len, &number)) ==
           1) {
        // Two indexes of one number would share their keys.
        if (has_index(db, number))
            return I_fail(IE_CORRUPT);
        isam_index *index = I_iopen(db, I_db_key.buf, len, number);
        if (!index)
            return -1;
        if (!fits_beside(db, index)) {
            I_iclose(db, index); // not in the list yet: only released
            return I_fail(IE_CORRUPT);
        }
        db->nindexes++;
        add_member(&db->indexes, index);
    }
    if (got < 0)
        return -1;
    // Every index file this system writes describes the Physical Index.
    if (!has_index(db, 0))
        return I_fail(IE_CORRUPT);
    return 1;
}

namespace {

int alloc_key_area(void)
{
    if (I_db_key.buf)
        return 1;
    int capacity = cbbufsize();
    I_db_key.buf = static_cast<uint8_t *>(std::malloc(capacity));
    if (!I_db_key.buf)
        return I_fail(IE_NOMEM);
    I_db_key.capacity = capacity;
    I_db_key.len = 0;
    return 1;
}

// Release a database that failed to open, keeping the code of the failure.
void discard(isam_db *db)
{
    int16_t code = isam_errno;
    I_ifclose(db);
    I_dfclose(db);
    isam_errno = code;
}

} // namespace

isam_db *I_opendb(char *name, int16_t data_lock, int16_t index_lock)
{
    if (alloc_key_area() != 1) {
        I_unlock_file(&data_lock);
        I_unlock_file(&index_lock);
        return nullptr;
    }
    isam_db *db = I_dballoc();
    if (!db) {
        I_unlock_file(&data_lock);
        I_unlock_file(&index_lock);
        return nullptr;
    }
    db->data_lock = data_lock;
    db->index_lock = index_lock;

    char data_name[I_NAME_BUF];
    char index_name[I_NAME_BUF];
    if (I_mkfilenames(name, data_name, index_name) != 1) {
        discard(db);
        return nullptr;
    }
    // The same files under another writing of the name (a "..", another case).
    if (I_db_of_file(data_name)) {
        isam_errno = IE_INUSE;
        discard(db);
        return nullptr;
    }
    if (I_dfopen(db, data_name) != 1) {
        discard(db);
        return nullptr;
    }
    if (I_ifopen(db, index_name) != 1) {
        // Still open, with the Physical Index only; the code of the failure stays.
        // An index file that another process holds refuses the database whole.
        int16_t code = isam_errno;
        if (code == IE_LOCKED) {
            discard(db);
            return nullptr;
        }
        I_ifclose(db);
        if (I_iopen_physical(db) != 1) {
            discard(db);
            return nullptr;
        }
        isam_errno = code;
    }
    return db;
}

int I_begin_open(char *name)
{
    isam_errno = IE_OK;
    if (cbbufsize() == 0 && isaminit(5, 512) != 1)
        return -1;
    if (idbhandle(name))
        return I_fail(IE_INUSE);
    isam_errno = IE_OK;
    return 1;
}

isam_db *iopen_db(char *name)
{
    if (I_begin_open(name) != 1)
        return nullptr;
    return I_opendb(name, -1, -1);
}
