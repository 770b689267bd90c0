// The record manager's file checker, in bounded memory and in time linear in the
// files' sizes: the data file is read a window at a time and its slots are not
// kept; each index's keys are held against its records as a count and a sum of
// hashes, and only an index whose sums disagree is scanned a second time, each key
// looked up at its record, to count its faults.
#include "isam/checkdb.h"

#include "cbt/cbcheck.h"
#include "cbt/cbt.h"
#include "dos/bytes.h"
#include "dos/file.h"
#include "isam/isamint.h"

#include <cstring>
#include <sstream>
#include <vector>

namespace {

constexpr int32_t WINDOW = 256 * 1024; // data file bytes read at a time
constexpr int PREFIXES = 256;
constexpr size_t DESCRIPTORS_KEPT = 256; // more than any database can have

// ---- Faults, one line per kind

struct tally {
    long count = 0;
    int32_t first = 0;
    void add(int32_t at, long n = 1)
    {
        if (count == 0)
            first = at;
        count += n;
    }
};

void report(std::ostringstream &out, const tally &t, const std::string &what, const char *first)
{
    if (t.count > 0)
        out << what << ": " << t.count << " (the first " << first << " " << t.first << ")\n";
}

// ---- Hashes of keys

uint64_t mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A key (bytes compared as I_compare compares them: a to z folded for every key
// but the free-space ones) with its item.
uint64_t key_hash(const uint8_t *key, int len, int32_t item)
{
    const bool fold = len > 0 && key[0] != I_pfx_offset && key[0] != I_pfx_size;
    uint64_t h = 0xCBF29CE484222325ull;
    for (int i = 0; i < len; i++) {
        h ^= fold ? ascii_upper(key[i]) : key[i];
        h *= 0x100000001B3ull;
    }
    return mix(h ^ mix(uint64_t(uint32_t(item)) + uint64_t(len)));
}

bool same_key(const uint8_t *a, int alen, const uint8_t *b, int blen)
{
    return I_compare(a, alen, b, blen) == 0;
}

// What one kind of key should be, and what it is: counts and sums of hashes.
struct key_sums {
    long count = 0;
    uint64_t sum = 0;
    void add(uint64_t h)
    {
        count++;
        sum += h;
    }
    bool operator==(const key_sums &o) const { return count == o.count && sum == o.sum; }
};

// A free area's two keys, hashed as the index file carries them.
uint64_t offset_key_hash(int32_t offset, int32_t size)
{
    uint8_t key[5] = {I_pfx_offset};
    put_be32(key + 1, uint32_t(offset));
    return key_hash(key, 5, size);
}

uint64_t size_key_hash(int32_t offset, int32_t size)
{
    uint8_t key[3] = {I_pfx_size};
    put_be16(key + 1, uint16_t(size));
    return key_hash(key, 3, offset);
}

// ---- The data file, a window at a time

struct data_reader {
    int fd;
    int32_t size;
    std::vector<uint8_t> buf; // file bytes [base, base + filled)
    int32_t base = 0, filled = 0;
    bool failed = false;

    // Bytes [at, at + n) in the window (n at most a slot's whole size): their
    // address, or null when the file ends before them or cannot be read.
    const uint8_t *at(int32_t pos, int32_t n)
    {
        if (pos < 0 || n < 0 || pos > size - n)
            return nullptr;
        if (pos < base || pos + n > base + filled) {
            const int32_t want =
                size - pos < int32_t(buf.size()) ? size - pos : int32_t(buf.size());
            const int got = dos_pread(fd, buf.data(), unsigned(want), pos);
            if (got != want) {
                failed = true;
                return nullptr;
            }
            base = pos;
            filled = want;
        }
        return &buf[size_t(pos - base)];
    }

    // The first offset at or after pos of a byte that is not zero, or size. Holes
    // of a sparse file are passed over without reading them.
    int32_t end_of_zeros(int32_t pos)
    {
        while (pos < size) {
            const uint8_t *p = at(pos, 1);
            if (!p)
                return size;
            const int32_t end = base + filled;
            const uint8_t *q = p, *stop = &buf[size_t(filled)];
            while (q + 8 <= stop) {
                uint64_t w;
                std::memcpy(&w, q, 8);
                if (w != 0)
                    break;
                q += 8;
            }
            while (q < stop && *q == 0)
                q++;
            if (q < stop)
                return pos + int32_t(q - p);
            pos = end;
            const int32_t data = pos < size ? dos_next_data(fd, pos) : size;
            if (data > pos)
                pos = data < size ? data : size;
        }
        return size;
    }
};

// What the data file holds, as far as the indexes are checked against it.
struct data_summary {
    int32_t size = 0;
    long records = 0;
    std::vector<key_sums> expected; // by index number: the keys its records make
    key_sums free_offset, free_size;
    long free_areas = 0;
};

// The value pointers of a record's body (n bytes): the values that are there,
// then empty ones. The count of values found.
int split_values(const uint8_t *body, int32_t n, int nfields, std::vector<const char *> &values)
{
    values.assign(size_t(nfields), "");
    int32_t pos = 0;
    int found = 0;
    for (; found < nfields; found++) {
        const void *nul = pos < n ? std::memchr(body + pos, 0, size_t(n - pos)) : nullptr;
        if (!nul)
            break;
        values[size_t(found)] = reinterpret_cast<const char *>(body + pos);
        pos = int32_t(static_cast<const uint8_t *>(nul) - body) + 1;
    }
    return found;
}

int32_t values_length(const std::vector<const char *> &values, int found)
{
    int32_t n = 0;
    for (int i = 0; i < found; i++)
        n += int32_t(std::strlen(values[size_t(i)])) + 1;
    return n;
}

void expect_keys(isam_db *db, int32_t address, std::vector<const char *> &values, data_summary &sum,
                 std::vector<uint8_t> &key)
{
    for (isam_index *index = db->indexes; index; index = index->link) {
        if (index->number == 0)
            continue;
        const int len = I_mkkey(index, values.data(), key.data(), I_key_limit());
        if (len >= 0) // a key too long for the tree is not stored
            sum.expected[size_t(index->number)].add(key_hash(key.data(), len, address));
    }
}

void read_data_file(isam_db *db, data_summary &sum, std::ostringstream &faults)
{
    sum.expected.assign(PREFIXES, key_sums());
    // Records lie within the first INT32_MAX bytes, where a 32-bit offset can
    // name them: only those are read, and what lies past them is one fault.
    const int64_t length = dos_file_length(db->data_fd);
    sum.size = length > INT32_MAX ? INT32_MAX : int32_t(length);
    data_reader r{db->data_fd, sum.size, std::vector<uint8_t>(size_t(WINDOW) + 2 + I_SLOT_MAX)};
    const uint8_t *head = sum.size >= 4 ? r.at(0, 4) : nullptr;
    if (!head) {
        faults << "data file cannot be read\n";
        sum.size = -1;
        return;
    }
    if (int16_t(get_le16(head + 2) & ~I_UNFINISHED) != db->nfields ||
        get_le16(head) + 4 != db->first_rec)
        faults << "data file header does not match the open database\n";

    tally short_records, slack, empty_slots;
    std::vector<const char *> values;
    std::vector<uint8_t> key(size_t(I_SLOT_MAX) + 1);
    int32_t at = db->first_rec;
    while (at <= sum.size - 2) {
        const uint8_t *word = r.at(at, 2);
        if (!word)
            break;
        const int16_t w = int16_t(get_le16(word));
        if (w == 0 && db->nfields == 0 && db->nindexes <= 1) {
            // Records without values and no index to key them: a run is counted
            // whole, not a record at a time.
            const int32_t words = (r.end_of_zeros(at) - at) / 2;
            sum.records += words > 0 ? words : 1;
            at += words > 0 ? 2 * words : 2;
            continue;
        }
        if (w == 0 && db->nfields > 0) {
            // A length word 0 is no record of a database of fields: a run of zero
            // bytes (a tail the host filled with zeros) is one count, not a
            // record each.
            const int32_t zeros = r.end_of_zeros(at);
            const int32_t words = (zeros - at) / 2;
            empty_slots.add(at, words > 0 ? words : 1);
            at += words > 0 ? 2 * words : 2;
            continue;
        }
        const int32_t body = w < 0 ? -int32_t(w) : w;
        const uint8_t *bytes = r.at(at + 2, body);
        if (!bytes) {
            if (!r.failed)
                faults << "data file: slot at " << at << " runs past the end of the data file\n";
            break;
        }
        if (w < 0) {
            sum.free_areas++;
            sum.free_offset.add(offset_key_hash(at, body));
            sum.free_size.add(size_key_hash(at, body));
        } else {
            sum.records++;
            const int found = split_values(bytes, body, db->nfields, values);
            if (found < db->nfields)
                short_records.add(at);
            else if (body - values_length(values, found) > 2)
                slack.add(at);
            expect_keys(db, at, values, sum, key);
        }
        at += 2 + body;
    }
    if (r.failed)
        faults << "data file cannot be read at " << at << "\n";
    else if (length > INT32_MAX)
        faults << "data file: " << length - INT32_MAX
               << " bytes past the largest offset a record can have\n";
    else if (at != sum.size && at == sum.size - 1)
        faults << "data file ends inside a length word at " << at << "\n";
    report(faults, short_records,
           "data file: records of fewer than " + std::to_string(db->nfields) + " values", "at");
    report(faults, slack, "data file: records with more than 2 bytes of slack", "at");
    report(faults, empty_slots, "data file: slots of length 0 in a database of fields", "at");
}

// ---- The index file's keys

// One step of a scan over every key of the index file: its bytes and item.
struct key_scan {
    cbt_tree *tree = nullptr;
    long steps = 0, max_steps = 0;
    std::vector<uint8_t> key;
    int len = 0;
    int32_t item = 0;
    tally unreadable;
    bool failed = false, looped = false;

    bool open(isam_db *db, long max)
    {
        tree = cbopen(db->index_name, I_compare);
        max_steps = max;
        key.resize(size_t(cbbufsize()) + 1);
        return tree != nullptr;
    }
    // The next key: true; false at the end, after a failure or a loop.
    bool next()
    {
        for (;;) {
            const int got = cbnext(tree, &item);
            if (got != 1) {
                failed = got != -3;
                return false;
            }
            if (++steps > max_steps) {
                looped = true;
                return false;
            }
            len = 0;
            if (cbkeylen(tree, &len) == 1 && len >= 1 && len <= int(key.size()) &&
                cbkey(tree, key.data(), len) == 1)
                return true;
            unreadable.add(item);
        }
    }
    ~key_scan()
    {
        if (tree)
            cbclose(tree);
    }
};

struct index_summary {
    std::vector<key_sums> got = std::vector<key_sums>(PREFIXES);
    key_sums offset_keys, size_keys;
    tally offset_bad_length, size_bad_length;
    std::vector<std::pair<std::string, int32_t>> descriptors;
    long more_descriptors = 0;
};

bool scan_problems(const key_scan &scan, std::ostringstream &faults)
{
    report(faults, scan.unreadable, "index file: keys that cannot be read", "for");
    if (scan.looped)
        faults << "walking the index file gives more keys than its leaves hold\n";
    else if (scan.failed)
        faults << "walking the index file failed\n";
    return scan.looped || scan.failed;
}

void read_index_file(isam_db *db, long max_keys, index_summary &idx, std::ostringstream &faults)
{
    key_scan scan;
    if (!scan.open(db, max_keys)) {
        faults << "index file cannot be opened\n";
        return;
    }
    while (scan.next()) {
        const uint8_t prefix = scan.key[0];
        if (prefix == I_pfx_index) {
            if (idx.descriptors.size() < DESCRIPTORS_KEPT)
                idx.descriptors.push_back(
                    {std::string(scan.key.begin() + 1, scan.key.begin() + scan.len), scan.item});
            else
                idx.more_descriptors++;
        } else if (prefix == I_pfx_offset) {
            if (scan.len != 5)
                idx.offset_bad_length.add(scan.item);
            else
                idx.offset_keys.add(key_hash(scan.key.data(), 5, scan.item));
        } else if (prefix == I_pfx_size) {
            if (scan.len != 3)
                idx.size_bad_length.add(scan.item);
            else
                idx.size_keys.add(key_hash(scan.key.data(), 3, scan.item));
        } else {
            idx.got[prefix].add(key_hash(scan.key.data(), scan.len, scan.item));
        }
    }
    scan_problems(scan, faults);
    if (idx.more_descriptors > 0)
        faults << "index file: " << idx.more_descriptors << " descriptors more than "
               << DESCRIPTORS_KEPT << "\n";
    report(faults, idx.offset_bad_length, "index file: offset keys of a wrong length", "for");
    report(faults, idx.size_bad_length, "index file: size keys of a wrong length", "for");
}

// ---- Finding the faults of the keys that disagree

// The record at address, read whole into body: its length, or -1 when no record
// slot fits there.
int32_t record_at(isam_db *db, int32_t size, int32_t address, std::vector<uint8_t> &body)
{
    uint8_t word[2];
    if (address < db->first_rec || address > size - 2 ||
        dos_pread(db->data_fd, word, 2, address) != 2)
        return -1;
    const int16_t w = int16_t(get_le16(word));
    if (w < 0 || (w == 0 && db->nfields > 0) || w > size - address - 2)
        return -1;
    if (w > 0 && dos_pread(db->data_fd, body.data(), unsigned(w), address + 2) != w)
        return -1;
    return w;
}

// Whether the data file has a free slot of size bytes at offset.
bool free_slot_at(isam_db *db, int32_t size, int32_t offset, int32_t area)
{
    uint8_t word[2];
    return offset >= db->first_rec && offset <= size - 2 && area > 0 && area <= size - offset - 2 &&
           dos_pread(db->data_fd, word, 2, offset) == 2 && int16_t(get_le16(word)) == -area;
}

struct key_faults {
    long good = 0;
    tally twice, orphans;
};

// A key that repeats the key before it (the same bytes and item, which sort next
// to each other) counts as a second key; else it is looked at by fits().
template <typename Fits>
void judge(key_faults &f, const key_scan &scan, std::vector<uint8_t> &prev, int &prev_len,
           int32_t &prev_item, Fits fits)
{
    if (prev_len > 0 && prev_item == scan.item &&
        same_key(prev.data(), prev_len, scan.key.data(), scan.len))
        f.twice.add(scan.item);
    else if (fits())
        f.good++;
    else
        f.orphans.add(scan.item);
    std::memcpy(prev.data(), scan.key.data(), size_t(scan.len));
    prev_len = scan.len;
    prev_item = scan.item;
}

void locate_faults(isam_db *db, const data_summary &data, const std::vector<bool> &wrong,
                   bool free_wrong, long max_keys, std::ostringstream &faults)
{
    key_scan scan;
    if (!scan.open(db, max_keys))
        return;
    std::vector<key_faults> found(PREFIXES);
    key_faults offsets, sizes;
    std::vector<uint8_t> prev(scan.key.size()), body(size_t(I_SLOT_MAX) + 1);
    std::vector<uint8_t> own(size_t(I_SLOT_MAX) + 1);
    std::vector<const char *> values;
    int prev_len = 0;
    int32_t prev_item = 0;
    std::vector<isam_index *> by_number(PREFIXES, nullptr);
    for (isam_index *index = db->indexes; index; index = index->link)
        by_number[size_t(index->number)] = index;

    while (scan.next()) {
        const uint8_t prefix = scan.key[0];
        if (prefix == I_pfx_offset && scan.len == 5 && free_wrong) {
            const int32_t offset = int32_t(get_be32(&scan.key[1]));
            judge(offsets, scan, prev, prev_len, prev_item,
                  [&] { return free_slot_at(db, data.size, offset, scan.item); });
        } else if (prefix == I_pfx_size && scan.len == 3 && free_wrong) {
            const int32_t area = int32_t(get_be16(&scan.key[1]));
            judge(sizes, scan, prev, prev_len, prev_item,
                  [&] { return free_slot_at(db, data.size, scan.item, area); });
        } else if (prefix != I_pfx_index && prefix != I_pfx_offset && prefix != I_pfx_size &&
                   wrong[prefix] && by_number[prefix]) {
            judge(found[prefix], scan, prev, prev_len, prev_item, [&] {
                const int32_t n = record_at(db, data.size, scan.item, body);
                if (n < 0)
                    return false;
                split_values(body.data(), n, db->nfields, values);
                const int len =
                    I_mkkey(by_number[prefix], values.data(), own.data(), int(own.size()));
                return len == scan.len && same_key(own.data(), len, scan.key.data(), scan.len);
            });
        }
    }
    if (scan_problems(scan, faults))
        return;
    for (int n = 1; n < PREFIXES; n++) {
        if (!wrong[size_t(n)] || !by_number[size_t(n)])
            continue;
        const std::string name = std::string("index ") + by_number[size_t(n)]->name;
        const long missing = data.expected[size_t(n)].count - found[size_t(n)].good;
        if (missing > 0)
            faults << name << ": records without their key: " << missing << "\n";
        report(faults, found[size_t(n)].orphans, name + ": keys without their record", "for");
        report(faults, found[size_t(n)].twice, name + ": records with a second key", "at");
        if (missing <= 0 && found[size_t(n)].orphans.count == 0 &&
            found[size_t(n)].twice.count == 0)
            faults << name << ": keys that do not match the records\n";
    }
    if (!free_wrong)
        return;
    const long no_offset = data.free_areas - offsets.good, no_size = data.free_areas - sizes.good;
    if (no_offset > 0)
        faults << "free areas without their offset key: " << no_offset << "\n";
    if (no_size > 0)
        faults << "free areas without their size key: " << no_size << "\n";
    report(faults, offsets.orphans, "offset keys that name no free slot", "for");
    report(faults, sizes.orphans, "size keys that name no free slot", "for");
    report(faults, offsets.twice, "offset keys twice for one area", "at");
    report(faults, sizes.twice, "size keys twice for one area", "at");
}

void check_descriptors(isam_db *db, const index_summary &idx, std::ostringstream &faults)
{
    for (isam_index *index = db->indexes; index; index = index->link) {
        bool described = false;
        for (const auto &d : idx.descriptors)
            described |=
                d.second == index->number && std::strcmp(d.first.c_str(), index->name) == 0;
        if (!described)
            faults << "index " << index->name << " has no descriptor\n";
    }
}

} // namespace

std::string isam_check(isam_db *db)
{
    std::ostringstream faults;
    // Marked by a maker that was stopped, or died, before it closed the database
    // (one being made in this process is not yet finished).
    if (db->unfinished && !db->finish_at_close)
        faults << "database not finished: the run that made it stopped before its end\n";
    if (iflush_db(db) != 1)
        faults << "database cannot be written back (" << isam_errno << ")\n";
    data_summary data;
    read_data_file(db, data, faults);
    if (!db->index_name || data.size < 0)
        return faults.str();
    cbt_check_result tree = cbt_check(db->desc_tree);
    if (!tree.ok()) {
        // A damaged tree cannot be walked safely: its keys are not compared.
        faults << "index file: " << tree.error << "\n";
        return faults.str();
    }
    index_summary idx;
    read_index_file(db, tree.keys, idx, faults);
    check_descriptors(db, idx, faults);

    std::vector<bool> open(PREFIXES, false), wrong(PREFIXES, false);
    bool any_wrong = false;
    for (isam_index *index = db->indexes; index; index = index->link)
        if (index->number > 0 && index->number < PREFIXES) {
            open[size_t(index->number)] = true;
            wrong[size_t(index->number)] =
                !(idx.got[size_t(index->number)] == data.expected[size_t(index->number)]);
            any_wrong |= wrong[size_t(index->number)];
        }
    for (int n = 1; n < PREFIXES; n++)
        if (!open[size_t(n)] && n != I_pfx_offset && n != I_pfx_size && idx.got[size_t(n)].count)
            faults << idx.got[size_t(n)].count << " keys of index number " << n
                   << ", which is not open\n";
    const bool free_wrong =
        !(idx.offset_keys == data.free_offset) || !(idx.size_keys == data.free_size);
    if (any_wrong || free_wrong)
        locate_faults(db, data, wrong, free_wrong, tree.keys, faults);
    return faults.str();
}
