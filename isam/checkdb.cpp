// The record manager's file checker.
#include "isam/checkdb.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "cbt/cbt.h"
#include "cbt/cbcheck.h"
#include "dos/bytes.h"
#include "dos/file.h"
#include "isam/isamint.h"

namespace {

// Both maps are keyed by the file position of a slot's length word, the same address the index
// keys carry as their item. That lets the two files be compared by plain lookup.
struct data_file {
    std::map<int32_t, std::vector<std::string>> records; // address -> values
    std::map<int32_t, int16_t> free;                     // address -> size
};

// The index file is one tree holding keys of several kinds, told apart by their first byte; this
// sorts them by kind. The multimaps keep duplicates, so that a record with two keys in one index
// can be counted and reported.
struct index_file {
    std::map<int16_t, std::multimap<int32_t, std::vector<uint8_t>>> keys; // by prefix: item -> key
    std::map<int32_t, int32_t> by_offset;    // offset key -> item (size)
    std::multimap<int32_t, int32_t> by_size; // size key -> item (offset)
    std::vector<std::pair<std::string, int32_t>> descriptors;
};

// Walks the slots from the first record to the end of the file. Each begins with a signed 16-bit
// word: negative marks a free area, otherwise it is the length of a record's body. A word of -20
// at address 100 gives free[100] = 20, and the next slot is at 122. A slot running past the end
// stops the walk, since no later slot can be located.
void read_data_file(isam_db *db, data_file &out, std::ostringstream &faults)
{
    int32_t size = dos_seek(db->data_fd, 0, DOS_SEEK_END);
    std::vector<uint8_t> bytes(size > 0 ? size : 0);
    if (size < 4 || dos_pread(db->data_fd, bytes.data(), (unsigned)size, 0) != size) {
        faults << "data file cannot be read\n";
        return;
    }
    uint16_t names_len = get_le16(&bytes[0]);
    if ((int16_t)get_le16(&bytes[2]) != db->nfields || names_len + 4 != db->first_rec)
        faults << "data file header does not match the open database\n";
    int32_t at = db->first_rec;
    // A single byte left over ends the loop too, as it cannot hold a length word; the test after
    // the loop reports it.
    while (at + 2 <= size) {
        int16_t w = (int16_t)get_le16(&bytes[at]);
        int32_t body = w < 0 ? -(int32_t)w : w;
        if (at + 2 + body > size) {
            faults << "slot at " << at << " runs past the end of the data file\n";
            return;
        }
        if (w < 0) {
            out.free[at] = (int16_t)body;
        } else {
            std::vector<std::string> values;
            int32_t pos = at + 2;
            for (int i = 0; i < db->nfields; i++) {
                // The search stops at the end of this slot, so a value without its NUL is not
                // completed from the slot behind it.
                const void *nul = std::memchr(&bytes[pos], 0, at + 2 + body - pos);
                if (!nul) {
                    faults << "record at " << at << " has fewer than " << db->nfields
                           << " values\n";
                    break;
                }
                int32_t len = (int32_t)(static_cast<const uint8_t *>(nul) - &bytes[pos]);
                values.emplace_back(reinterpret_cast<const char *>(&bytes[pos]), len);
                pos += len + 1;
            }
            // A record cut short gets empty strings for its missing values, because I_mkkey is
            // later handed one pointer per field.
            values.resize(db->nfields);
            // Up to two spare bytes are accepted, as a record may sit in a slightly larger free
            // area: a body of 12 with 10 bytes of values passes, a body of 13 is reported.
            if (at + 2 + body - pos > 2)
                faults << "record at " << at << " has " << (at + 2 + body - pos)
                       << " bytes of slack\n";
            out.records[at] = values;
        }
        at += 2 + body;
    }
    if (at != size)
        faults << "data file ends inside a length word at " << at << "\n";
}

// Every key of the index file, read with a cursor; at most max_keys steps, so a
// tree whose leaves link in a circle is reported rather than walked for ever.
void read_index_file(isam_db *db, long max_keys, index_file &out, std::ostringstream &faults)
{
    // A handle of its own keeps this walk from moving the cursors of the database's open handles.
    cbt_tree *tree = cbopen(db->index_name, I_compare);
    if (!tree) {
        faults << "index file cannot be opened\n";
        return;
    }
    int32_t item = 0;
    int got;
    long steps = 0;
    while ((got = cbnext(tree, &item)) == 1) {
        if (++steps > max_keys) {
            faults << "walking the index file gives more keys than its leaves hold\n";
            // The value that stands for a normal end of the walk, set here so that the test after
            // the loop does not add a second fault.
            got = -3;
            break;
        }
        int len = 0;
        cbkeylen(tree, &len);
        std::vector<uint8_t> key(len > 0 ? len : 1);
        if (len < 1 || cbkey(tree, key.data(), len) != 1) {
            faults << "a key cannot be read\n";
            continue;
        }
        if (key[0] == I_pfx_index) {
            // The key is kept with its prefix byte, which isam_check skips when comparing the
            // name; the item is the index number.
            out.descriptors.push_back({std::string(key.begin(), key.end()), item});
        } else if (key[0] == I_pfx_offset) {
            // One prefix byte and a four-byte big-endian offset make 5; the item is the area's
            // size.
            if (len != 5 || out.by_offset.count((int32_t)get_be32(&key[1])))
                faults << "offset key of length " << len << " or twice\n";
            else
                out.by_offset[(int32_t)get_be32(&key[1])] = item;
        } else if (key[0] == I_pfx_size) {
            // One prefix byte and a two-byte size make 3; here the item is the offset, so areas of
            // equal size differ by item.
            if (len != 3)
                faults << "size key of length " << len << "\n";
            else
                out.by_size.insert({(int32_t)get_be16(&key[1]), item});
        } else {
            out.keys[key[0]].insert({item, key});
        }
    }
    if (got != -3)
        faults << "walking the index file failed\n";
    cbclose(tree);
}

using index_keys = std::multimap<int32_t, std::vector<uint8_t>>; // item -> key bytes

// Whether key is the key of index for a record with these stored values. Keys
// are equal under I_compare: the tree keeps one copy of equal key bytes, so the
// case of the letters it gives back may be another record's.
bool key_fits(isam_index *index, const std::vector<std::string> &values,
              const std::vector<uint8_t> &key)
{
    std::vector<const char *> pointers;
    for (const std::string &v : values)
        pointers.push_back(v.c_str());
    std::vector<uint8_t> own(I_SLOT_MAX + 1);
    int len = I_mkkey(index, pointers.data(), own.data(), (int)own.size());
    // A negative length from I_mkkey fails the first comparison, so I_compare does not see it.
    return len == (int)key.size() && I_compare(key.data(), len, own.data(), len) == 0;
}

// Takes keys by value because it strikes out those of each known record; the caller still needs
// its own map. What remains at the end belongs to no record.
void check_index(isam_index *index, const data_file &data, index_keys keys,
                 std::ostringstream &faults)
{
    for (const auto &[address, values] : data.records) {
        auto [first, last] = keys.equal_range(address);
        size_t count = std::distance(first, last);
        // A record whose key is too long for the tree has none.
        std::vector<const char *> pointers;
        for (const std::string &v : values)
            pointers.push_back(v.c_str());
        std::vector<uint8_t> buf(I_SLOT_MAX + 1);
        bool too_long = I_mkkey(index, pointers.data(), buf.data(), I_key_limit()) < 0;
        if (count != (too_long ? 0u : 1u))
            faults << "index " << index->name << ": record at " << address << " has " << count
                   << " keys\n";
        else if (count == 1 && !key_fits(index, values, first->second))
            faults << "index " << index->name << ": record at " << address
                   << " has a key of other values\n";
        // Done even after a fault, so that a wrong or doubled key is not reported again as one
        // without a record.
        keys.erase(first, last);
    }
    for (const auto &k : keys)
        faults << "index " << index->name << ": key for " << k.first << " without its record\n";
}

} // namespace

// Returns one line per fault, or an empty string if none was found. The flush comes first because
// new records and index blocks may still be waiting in memory, and the checks below read the
// files. It therefore writes to the database, and a failed flush is reported without ending the
// check.
std::string isam_check(isam_db *db)
{
    std::ostringstream faults;
    if (iflush_db(db) != 1)
        faults << "database cannot be written back (" << isam_errno << ")\n";
    data_file data;
    read_data_file(db, data, faults);
    if (!db->index_name)
        return faults.str();
    cbt_check_result tree = cbt_check(db->desc_tree);
    if (!tree.ok()) {
        // A damaged tree cannot be walked safely: its keys are not compared.
        faults << "index file: " << tree.error << "\n";
        return faults.str();
    }
    index_file idx;
    // The key count from the tree check is the limit for the walk.
    read_index_file(db, tree.keys, idx, faults);

    std::set<int16_t> numbers;
    for (isam_index *index = db->indexes; index; index = index->link) {
        numbers.insert(index->number);
        bool described = false;
        for (const auto &d : idx.descriptors)
            described |=
                d.second == index->number && std::strcmp(d.first.c_str() + 1, index->name) == 0;
        if (!described)
            faults << "index " << index->name << " has no descriptor\n";
        // Index number 0 has no keys of its own to compare. For another index without keys in the
        // file, the lookup yields an empty map, and its records are reported as lacking keys.
        if (index->number != 0)
            check_index(index, data, idx.keys[index->number], faults);
    }
    for (const auto &[prefix, keys] : idx.keys)
        if (!numbers.count(prefix) && !keys.empty())
            faults << keys.size() << " keys of index number " << prefix << ", which is not open\n";

    // Turned round to offset -> size, so that a free slot can be looked up by its address.
    std::map<int32_t, int32_t> by_size_offset;
    for (const auto &[size, offset] : idx.by_size) {
        if (by_size_offset.count(offset))
            faults << "two size keys for the area at " << offset << "\n";
        by_size_offset[offset] = size;
    }
    // A free area needs two keys that agree with its slot: 20 bytes at 100 call for offset key 100
    // with item 20 and size key 20 with item 100.
    for (const auto &[offset, size] : data.free) {
        auto o = idx.by_offset.find(offset);
        auto s = by_size_offset.find(offset);
        if (o == idx.by_offset.end() || o->second != size)
            faults << "free area " << offset << "+" << size << " lacks its offset key\n";
        if (s == by_size_offset.end() || s->second != size)
            faults << "free area " << offset << "+" << size << " lacks its size key\n";
    }
    // The opposite direction: keys left behind for an area that is no longer free.
    for (const auto &[offset, size] : idx.by_offset)
        if (!data.free.count(offset))
            faults << "offset key " << offset << " names no free slot\n";
    for (const auto &[offset, size] : by_size_offset)
        if (!data.free.count(offset))
            faults << "size key for " << offset << " names no free slot\n";
    return faults.str();
}
