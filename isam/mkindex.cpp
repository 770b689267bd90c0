// Defining an index: its descriptor stored in the index file, the index opened and
// filled with the keys of every record already stored.
#include "blocks/blocks.h"
#include "cbt/cbt.h"
#include "isam/isamint.h"

#include <cstring>

int (*I_progress)(int32_t count) = nullptr;

namespace {

// Append text and its NUL to a key of *len bytes, within capacity. 1, or -1 (IE_KEYLEN).
int append_text(uint8_t *dst, int *len, int capacity, const char *text)
{
    size_t n = std::strlen(text) + 1;
    if ((size_t)*len + n > (size_t)capacity)
        return I_fail(IE_KEYLEN);
    std::memcpy(dst + *len, text, n);
    *len += (int)n;
    return 1;
}

} // namespace

int I_mkdesc(const char *name, const char **fields, uint8_t *dst, int capacity)
{
    if (capacity < 1)
        return I_fail(IE_KEYLEN);
    dst[0] = I_pfx_index;
    int len = 1;
    if (append_text(dst, &len, capacity, name) != 1)
        return -1;
    for (int i = 0; fields && fields[i]; i++)
        if (append_text(dst, &len, capacity, fields[i]) != 1)
            return -1;
    return len;
}

int16_t I_free_indexno(isam_db *db)
{
    for (int16_t number = 0; number <= I_INDEX_MAX; number++) {
        isam_index *index = db->indexes;
        while (index && index->number != number)
            index = index->link;
        if (!index)
            return number;
    }
    return -1;
}

int I_fillindex(isam_db *db, isam_index *index)
{
    isam_index *physical = ihandle(db, iphysical);
    if (!physical)
        return -1;
    int result = 1;
    int16_t failure = 0; // the code of the first record that could not be indexed
    int32_t count = 0;
    int got = ifindhead(db, physical);
    while (got == 1) {
        isam_rec *rec = I_fetchrec(db->data_fd, physical->cur_rec, db->nfields);
        if (!rec ||
            I_up1index(index, const_cast<const char **>(rec->values), physical->cur_rec) != 1) {
            result = -1;
            if (failure == 0)
                failure = isam_errno;
        }
        I_rlserec(&I_rec);
        count++;
        if (I_progress)
            I_progress(count);
        got = ifindnext(db, physical);
    }
    if (got == -1)
        return -1;
    if (result != 1)
        isam_errno = failure;
    return result;
}

int I_define_index(isam_db *db, const char *name, const char **fields, isam_index **made)
{
    *made = nullptr;
    isam_errno = IE_OK;
    if (!I_db_valid(db))
        return I_fail(IE_BADDB);
    char **names = igetindexnames(db);
    if (!names)
        return -1;
    if (match_namelist(name, names))
        return I_fail(IE_DUPINDEX);
    char **field_names = igetfldnames(db);
    for (int i = 0; fields && fields[i]; i++) {
        if (!match_namelist(fields[i], field_names))
            return I_fail(IE_NOFIELD);
    }
    int len = I_mkdesc(name, fields, I_db_key.buf, I_key_limit());
    if (len < 0)
        return -1;
    I_db_key.len = len;
    int16_t number = I_free_indexno(db);
    if (number < 0)
        return I_fail(IE_TOOMANY);
    // The fill walks the Physical Index: without it nothing is stored.
    if (!ihandle(db, iphysical))
        return -1;
    isam_errno = IE_OK;
    // Open without its index file, the database has no tree to take the descriptor.
    if (!db->desc_tree || cbinsert(db->desc_tree, I_db_key.buf, len, number, 0) != 1) {
        // A descriptor within the buffer can still be too long for the tree's blocks.
        isam_errno = db->desc_tree && cberrcode == CBE_KEYLEN ? IE_KEYLEN : IE_CBT;
        return -1;
    }
    isam_index *index = I_iopen(db, I_db_key.buf, len, number);
    if (!index) {
        // The index never came to be: take its descriptor out again, so that the
        // next open does not meet a second index of this number.
        int16_t code = isam_errno;
        cbdelete(db->desc_tree, I_db_key.buf, len, number);
        isam_errno = code;
        return -1;
    }
    db->nindexes++;
    add_member(&db->indexes, index);
    *made = index;
    return 1;
}

int imkindex(isam_db *db, const char *name, const char **fields)
{
    isam_index *index;
    if (I_define_index(db, name, fields, &index) != 1)
        return -1;
    int result = I_fillindex(db, index);
    if (result == 1 && ifindhead(db, index) == -1)
        result = -1;
    return result;
}
