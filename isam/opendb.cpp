// Opening a database: the list of open databases, the shared key area, the data
// file's header, and the indexes loaded from their descriptors in the index file.
#include <cstdlib>
#include <cstring>

#include "blocks/blocks.h"
#include "cbt/cbt.h"
#include "dos/file.h"
#include "isam/isamint.h"

isam_db *I_db_objs = nullptr;
isam_key_area I_db_key = {nullptr, 0, 0};

int I_db_valid(isam_db *db)
{
    return db != nullptr && is_member(&I_db_objs, db);
}

int I_index_valid(isam_db *db, isam_index *index)
{
    return index != nullptr && is_member(&db->indexes, index);
}

int I_check_handles(isam_db *db, isam_index *index)
{
    if (!I_db_valid(db)) {
        isam_errno = 1;
        return -1;
    }
    if (!I_index_valid(db, index)) {
        isam_errno = 2;
        return -1;
    }
    return 1;
}

isam_db *I_dballoc(void)
{
    isam_db *db = static_cast<isam_db *>(std::calloc(1, sizeof(isam_db)));
    if (!db) {
        isam_errno = 5;
        return nullptr;
    }
    db->data_fd = -1;
    db->data_end = -1;
    db->no_free_areas = 0;
    db->data_lock = db->index_lock = -1;
    add_member(&I_db_objs, db);
    return db;
}

isam_index *I_idxalloc(void)
{
    isam_index *index = static_cast<isam_index *>(std::calloc(1, sizeof(isam_index)));
    if (!index) {
        isam_errno = 5;
        return nullptr;
    }
    index->state = -2;
    return index;
}

namespace {

uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

// Point field_names at the nfields names in names_text (names_len bytes). The
// area must hold exactly nfields names, each ended by a NUL. 1, or -1.
int split_names(isam_db *db, uint16_t names_len)
{
    int count = 0;
    for (uint16_t i = 0; i < names_len; i++)
        if (db->names_text[i] == '\0')
            count++;
    if (count != db->nfields || (names_len > 0 && db->names_text[names_len - 1] != '\0')) {
        isam_errno = 7;
        return -1;
    }
    db->field_names = static_cast<char **>(std::malloc((count + 1) * sizeof(char *)));
    if (!db->field_names) {
        isam_errno = 5;
        return -1;
    }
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
    if (!db->data_name) {
        isam_errno = 5;
        return -1;
    }
    int fd = dos_open(data_name);
    if (fd < 0) {
        isam_errno = 10;
        return -1;
    }
    db->data_fd = (int16_t)fd;
    if (I_lock_file(data_name, &db->data_lock) < 0)
        return -1;
    I_note_identity(db, data_name);

    uint8_t head[4];
    if (dos_pread(fd, head, 4, 0) != 4) {
        isam_errno = 7;
        return -1;
    }
    uint16_t names_len = get16(head);
    db->nfields = (int16_t)get16(head + 2);
    // The header's size must be a 16-bit number, and the field count sensible.
    if (db->nfields < 0 || names_len > 65535 - 4) {
        isam_errno = 7;
        return -1;
    }
    db->names_text = static_cast<char *>(std::malloc(names_len + 1u));
    if (!db->names_text) {
        isam_errno = 5;
        return -1;
    }
    if (dos_pread(fd, db->names_text, names_len, 4) != names_len) {
        isam_errno = 7;
        return -1;
    }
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
    if (got != 1) {
        isam_errno = 9;
        return -1;
    }
    int keylen = 0;
    if (cbkeylen(tree, &keylen) != 1) {
        isam_errno = 9;
        return -1;
    }
    if (keylen > capacity) {
        isam_errno = 12; // longer than any descriptor this system writes
        return -1;
    }
    if (cbkey(tree, buf, capacity) != 1) {
        isam_errno = 9;
        return -1;
    }
    if (keylen < 1 || buf[0] != I_pfx_index)
        return 0; // descriptors sort before every other key: the last one is passed
    if (keylen < 2 || item < 0 || item > I_INDEX_MAX) {
        isam_errno = 12;
        return -1;
    }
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
    if (!index->keyfields) {
        isam_errno = 5;
        return -1;
    }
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
    if (len > 0 && names[len - 1] != '\0') {
        isam_errno = 12;
        return -1;
    }
    index->nkeyfields = (int16_t)count;
    index->keyfields = static_cast<int16_t *>(std::malloc((count + 1) * sizeof(int16_t)));
    if (!index->keyfields) {
        isam_errno = 5;
        return -1;
    }
    for (int i = 0; i < count; i++) {
        int field = field_number(db, names);
        if (field < 0) {
            isam_errno = 12;
            return -1;
        }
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
        isam_errno = 12;
        return nullptr;
    }
    isam_index *index = I_idxalloc();
    if (!index)
        return nullptr;
    index->number = number;
    index->db = db;
    index->name = I_strdup(text);
    if (!index->name) {
        isam_errno = 5;
        I_iclose(db, index);
        return nullptr;
    }
    if (number != 0) {
        index->tree = cbopen(db->index_name, I_compare);
        if (!index->tree) {
            isam_errno = 9;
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
        isam_errno = 5;
        return -1;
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
    if (!db->index_name) {
        isam_errno = 5;
        return -1;
    }
    if (I_lock_file(index_name, &db->index_lock) < 0)
        return -1;
    db->desc_tree = cbopen(index_name, I_compare);
    if (db->desc_tree)
        db->free_tree = cbopen(index_name, I_compare);
    if (!db->desc_tree || !db->free_tree) {
        isam_errno = 12;
        return -1;
    }

    int len = 0;
    int16_t number = 0;
    int got;
    while ((got = I_next_desc(db->desc_tree, I_db_key.buf, I_db_key.capacity, &len, &number)) == 1) {
        // Two indexes of one number would share their keys.
        if (has_index(db, number)) {
            isam_errno = 12;
            return -1;
        }
        isam_index *index = I_iopen(db, I_db_key.buf, len, number);
        if (!index)
            return -1;
        if (!fits_beside(db, index)) {
            I_iclose(db, index); // not in the list yet: only released
            isam_errno = 12;
            return -1;
        }
        db->nindexes++;
        add_member(&db->indexes, index);
    }
    if (got < 0)
        return -1;
    // Every index file this system writes describes the Physical Index.
    if (!has_index(db, 0)) {
        isam_errno = 12;
        return -1;
    }
    return 1;
}

namespace {

int alloc_key_area(void)
{
    if (I_db_key.buf)
        return 1;
    int capacity = cbbufsize();
    I_db_key.buf = static_cast<uint8_t *>(std::malloc(capacity));
    if (!I_db_key.buf) {
        isam_errno = 5;
        return -1;
    }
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
        isam_errno = 3;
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
        if (code == 23) {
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

isam_db *iopen_db(char *name)
{
    isam_errno = 0;
    if (cbbufsize() == 0 && isaminit(5, 512) != 1)
        return nullptr;
    if (idbhandle(name)) {
        isam_errno = 3;
        return nullptr;
    }
    isam_errno = 0;
    return I_opendb(name, -1, -1);
}
