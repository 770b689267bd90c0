// Counting the records of a data file: the walk in file order that ifindhead and
// ifindnext make of the Physical Index, with the length words taken from large
// reads instead of one read of two bytes each.
#include "dos/bytes.h"
#include "dos/file.h"
#include "isam/isamint.h"

namespace {

constexpr unsigned CHUNK = 16 * 1024;

// The data file's bytes from at onwards, as far as the last large read went.
struct word_reader {
    isam_db *db = nullptr;
    int64_t at = -1;
    int len = 0;
    uint8_t bytes[CHUNK];
};

// The length word at address; false where the walk ends (the file holds no two
// bytes there). A large read that falls short or fails leaves the word to the
// two-byte read the walk makes, so that the count ends where the walk would.
bool word_at(word_reader &r, int32_t address, int16_t *word)
{
    if (address >= r.at && int64_t{address} + 2 <= r.at + r.len) {
        *word = (int16_t)get_le16(r.bytes + (address - r.at));
        return true;
    }
    const int got = dos_pread(r.db->data_fd, r.bytes, CHUNK, address);
    if (got >= 2) {
        r.at = address;
        r.len = got;
        *word = (int16_t)get_le16(r.bytes);
        return true;
    }
    r.at = -1;
    r.len = 0;
    return I_read_word_quietly(r.db, address, word) == 1;
}

} // namespace

int icountrecs(isam_db *db, int32_t *count)
{
    isam_errno = IE_OK;
    *count = 0;
    if (!I_db_valid(db))
        return I_fail(IE_BADDB);
    static word_reader r; // the record manager runs on one thread at a time
    r.db = db;
    r.at = -1;
    r.len = 0;
    int32_t n = 0;
    int16_t word = 0;
    // Free areas (negative words) are stepped over; the step over a slot is at
    // most 2 + 32768 bytes, and the walk ends past the largest offset.
    // A slot the file ends inside (a torn tail) ends the walk, as it ends ifindnext's.
    int32_t length = dos_seek(db->data_fd, 0, DOS_SEEK_END);
    if (length < 0)
        length = INT32_MAX; // as far as 32-bit offsets reach
    for (int32_t at = db->first_rec; word_at(r, at, &word);) {
        const int64_t next = int64_t{at} + 2 + (word < 0 ? -int32_t{word} : int32_t{word});
        if (next > length)
            break;
        if (word >= 0)
            n++;
        if (next > INT32_MAX)
            break;
        at = (int32_t)next;
    }
    *count = n;
    return 1;
}
