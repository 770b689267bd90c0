// Free space in the data file. Every free area has a slot of its own (length word
// -size) and two keys in the index file: one by size (the largest area is the last
// key of the tree) and one by offset (neighbouring areas are neighbouring keys).
// New records go into the largest area (worst fit); freed slots merge with the free
// areas right before and after them.
#include "cbt/cbt.h"
#include "dos/bytes.h"
#include "dos/file.h"
#include "isam/isamint.h"

int I_size_key(int16_t size, uint8_t key[3])
{
    key[0] = I_pfx_size;
    put_be16(key + 1, (uint16_t)size);
    return 3;
}

int I_offset_key(int32_t offset, uint8_t key[5])
{
    key[0] = I_pfx_offset;
    put_be32(key + 1, (uint32_t)offset);
    return 5;
}

int I_largest_hole(cbt_tree *tree, int16_t *size, int32_t *offset)
{
    int32_t item = 0;
    int got = cbtail(tree, &item);
    if (got == -2)
        return 0;
    if (got != 1)
        return I_fail(IE_CBT);
    uint8_t key[10] = {}; // a short damaged key reads as zeros
    if (cbkey(tree, key, sizeof key) != 1)
        return I_fail(IE_CBT);
    if (key[0] != I_pfx_size)
        return 0;
    *size = (int16_t)get_be16(key + 1);
    *offset = item;
    return 1;
}

int32_t I_drop_hole(cbt_tree *tree, int16_t size, int32_t offset)
{
    uint8_t size_key[3], offset_key[5];
    I_size_key(size, size_key);
    I_offset_key(offset, offset_key);
    if (cbdelete(tree, size_key, 3, offset) != 1 || cbdelete(tree, offset_key, 5, size) != 1) {
        isam_errno = IE_CBT;
        return 0;
    }
    return offset;
}

int32_t I_move_hole(isam_db *db, int16_t old_size, int32_t old_offset, int16_t new_size,
                    int32_t new_offset)
{
    if (I_putlen(db->data_fd, new_offset, (int16_t)-new_size) != 1)
        return 0;
    uint8_t old_key[5], new_key[5];
    I_size_key(old_size, old_key);
    I_size_key(new_size, new_key);
    if (cbmodify(db->free_tree, old_key, 3, old_offset, new_key, 3, new_offset, 1) != 1) {
        isam_errno = IE_CBT;
        return 0;
    }
    I_offset_key(old_offset, old_key);
    I_offset_key(new_offset, new_key);
    if (cbmodify(db->free_tree, old_key, 5, old_size, new_key, 5, new_size, 1) != 1) {
        isam_errno = IE_CBT;
        return 0;
    }
    return new_offset;
}

namespace {

// The free area the index file names as the largest must be one in the data file:
// a damaged index file must never make a record overwrite another.
int hole_is_real(isam_db *db, int16_t size, int32_t offset)
{
    int16_t word = 0;
    if (size < 1 || offset < db->first_rec || I_reclen(db->data_fd, offset, &word) != 1 ||
        word != -size) {
        isam_errno = IE_CORRUPT;
        return 0;
    }
    return 1;
}

// The address behind the data file's last slot, where a slot of length bytes can be
// appended; 0 on failure.
int32_t end_of_file(isam_db *db, int16_t length)
{
    int32_t end = db->data_end;
    if (end < 0)
        end = dos_seek(db->data_fd, 0, DOS_SEEK_END);
    if (end <= 0 || (int64_t)end + 2 + length > INT32_MAX) {
        isam_errno = IE_IO;
        return 0;
    }
    db->data_end = end;
    return end;
}

} // namespace

bool I_known_no_free_areas(isam_db *db)
{
    return db->no_free_areas && db->free_tree && cbchanges(db->free_tree) == db->free_checked;
}

int32_t I_emptyrec(isam_db *db, int16_t *length)
{
    int16_t size = 0;
    int32_t offset = 0;
    int found = 0;
    // Once the tree was seen to list no free area, it lists none as long as it
    // changed only by the record manager's own index keys (I_upindexes).
    if (db->free_tree && !I_known_no_free_areas(db)) {
        found = I_largest_hole(db->free_tree, &size, &offset);
        if (found < 0)
            return 0;
        db->no_free_areas = found == 0;
        db->free_checked = cbchanges(db->free_tree);
    }
    if (found == 1 && *length <= size) {
        if (!hole_is_real(db, size, offset))
            return 0;
        if (size <= *length + 2) {
            *length = size; // the whole area: a rest of 2 bytes or less could not be framed
            return I_drop_hole(db->free_tree, size, offset);
        }
        int16_t rest = (int16_t)(size - *length - 2);
        if (I_move_hole(db, size, offset, rest, offset + *length + 2) == 0)
            return 0;
        return offset;
    }
    return end_of_file(db, *length);
}

int I_neighbour_hole(cbt_tree *tree, int32_t *offset, int16_t *size)
{
    *offset = 0;
    *size = 0;
    uint8_t key[5] = {}; // a short damaged key reads as zeros
    int got = cbkey(tree, key, sizeof key);
    if (got == -2 || got == -3)
        return 1;
    if (got != 1)
        return I_fail(IE_CBT);
    int32_t item = 0;
    if (cbcurr(tree, &item) != 1)
        return I_fail(IE_CBT);
    if (key[0] == I_pfx_offset) {
        *offset = (int32_t)get_be32(key + 1);
        *size = (int16_t)(item & 0xFFFF);
    }
    return 1;
}

int I_merge_hole(isam_db *db, int32_t prev, int16_t prev_size, int32_t offset, int16_t size,
                 int32_t next, int16_t next_size)
{
    // No slot lies at offset 0, so a missing neighbour (all zeros) never touches.
    int before = prev != 0 && (int64_t)prev + prev_size + 2 == offset;
    int after = next != 0 && (int64_t)offset + size + 2 == next;
    // Sizes above 32767 cannot be framed: such neighbours stay apart.
    int32_t all = prev_size + size + next_size + 4;
    int32_t with_prev = prev_size + size + 2;
    int32_t with_next = size + next_size + 2;

    if (before && after && all <= I_SLOT_MAX) {
        if (I_move_hole(db, prev_size, prev, (int16_t)all, prev) == 0 ||
            I_drop_hole(db->free_tree, next_size, next) == 0)
            return -1;
        return 1;
    }
    if (before && with_prev <= I_SLOT_MAX)
        return I_move_hole(db, prev_size, prev, (int16_t)with_prev, prev) == 0 ? -1 : 1;
    if (after && with_next <= I_SLOT_MAX)
        return I_move_hole(db, next_size, next, (int16_t)with_next, offset) == 0 ? -1 : 1;
    return 0;
}

int I_add_hole(isam_db *db, int32_t offset, int16_t size)
{
    // A free area of no bytes would read as a record without values.
    if (size < 1 || offset < db->first_rec)
        return I_fail(IE_IO);
    if (!db->free_tree)
        return I_fail(IE_CORRUPT);
    uint8_t key[5];
    I_offset_key(offset, key);
    int32_t item = 0;
    int got = cbfind(db->free_tree, key, 5, &item);
    if (got == -1)
        return I_fail(IE_CBT);
    if (got == 2)
        return I_fail(IE_IO); // the slot is free already
    int32_t next = 0, prev = 0;
    int16_t next_size = 0, prev_size = 0;
    if (I_neighbour_hole(db->free_tree, &next, &next_size) != 1)
        return -1;
    got = cbprev(db->free_tree, &item);
    if (got == -1)
        return I_fail(IE_CBT);
    if (I_neighbour_hole(db->free_tree, &prev, &prev_size) != 1)
        return -1;

    int merged = I_merge_hole(db, prev, prev_size, offset, size, next, next_size);
    if (merged != 0)
        return merged;

    if (I_putlen(db->data_fd, offset, (int16_t)-size) != 1)
        return -1;
    uint8_t size_key[3];
    I_size_key(size, size_key);
    if (cbinsert(db->free_tree, size_key, 3, offset, 1) != 1 ||
        cbinsert(db->free_tree, key, 5, size, 0) != 1) {
        return I_fail(IE_CBT);
    }
    return 1;
}
