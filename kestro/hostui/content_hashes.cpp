// The hashes a catalogue keeps (--keep --content): records "h" read into the
// engine's known hashes, those of a catalogue about to be replaced taken over
// for the files that have not changed since, and the hashes a run took added to
// the new catalogue after its report.
#include "isam/isam.h"
#include "kestro/catalogue.h"
#include "kestro/hostui/content_report.h"
#include "kestro/hostui/run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr const char *PREVIOUS = "OLD"; // the replaced catalogue's name in the private directory

// 32 hex digits of a hash (high, then low) after what text holds.
void append_hex(std::string &text, const content_hash &h)
{
    char digits[40];
    std::snprintf(digits, sizeof digits, "%016llx%016llx", (unsigned long long)h.high,
                  (unsigned long long)h.low);
    text += digits;
}

// A kept hash as the catalogue holds it: "f" and the whole file's hash, then its
// first block's when that differs; "p" and the first block's alone.
std::string kept_hash_text(const kept_hash &k)
{
    std::string text(1, k.whole ? 'f' : 'p');
    append_hex(text, k.whole ? k.hash : k.first_hash);
    if (k.whole && k.first)
        append_hex(text, k.first_hash);
    return text;
}

// 16 hex digits at text[at] as a number; false when one is not a hex digit.
bool parse_hex64(const std::string &text, size_t at, uint64_t *value)
{
    uint64_t v = 0;
    for (size_t i = at; i < at + 16; i++) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        v = v << 4 | uint64_t(digit);
    }
    *value = v;
    return true;
}

// 32 hex digits at text[at]: high, then low.
bool parse_hex(const std::string &text, size_t at, content_hash *h)
{
    content_hash parsed;
    if (!parse_hex64(text, at, &parsed.high) || !parse_hex64(text, at + 16, &parsed.low))
        return false;
    *h = parsed;
    return true;
}

} // namespace

namespace {

// A kept hash's text parsed: "f" and the whole file's hash, perhaps followed by
// its first block's; "p" and its first block's alone. Neither for any other text.
void parse_kept_hash(const char *t, size_t length, kept_hash &k)
{
    const std::string text(t, length);
    const bool whole = length > 0 && t[0] == 'f' && (length == 33 || length == 65);
    const bool first = length > 0 && t[0] == 'p' && length == 33;
    if (whole && parse_hex(text, 1, &k.hash)) {
        k.whole = true;
        k.first = length == 65 && parse_hex(text, 33, &k.first_hash);
    } else if (first && parse_hex(text, 1, &k.first_hash))
        k.first = true;
}

// A kept hash for the engine: used while the file has the size and time it was
// taken at.
void give_parsed_hash(const kept_hash &k, content_file &c)
{
    if (!k.whole && !k.first)
        return;
    if (k.whole) {
        c.known = true;
        c.known_hash = k.hash;
    }
    if (k.first) {
        c.known_first = true;
        c.known_first_hash = k.first_hash;
    }
    c.known_size = k.size;
    c.known_sec = k.sec;
    c.known_nsec = k.nsec;
}

} // namespace

void give_kept_hash(const std::string &t, uint64_t size, int64_t sec, uint32_t nsec,
                    content_file &c)
{
    kept_hash k;
    parse_kept_hash(t.data(), t.size(), k);
    k.size = size;
    k.sec = sec;
    k.nsec = nsec;
    give_parsed_hash(k, c);
}

// The records "h" of a compared group's hashes, for --keep.
void hashes_to_keep(report_queue &q, const content_group &g, const std::vector<host_file> &group)
{
    for (size_t i = 0; i < group.size(); i++) {
        const content_file &c = g.files[i];
        const host_file &f = group[i];
        // Only a hash taken of the file as the catalogue holds it.
        if (!f.host_facts || (!c.hashed && !c.first_hashed) || c.hash_size != f.size ||
            c.hash_sec != f.mtime_sec || c.hash_nsec != f.mtime_nsec)
            continue;
        kept_hash_record r;
        r.name = f.name;
        r.dir = f.dir;
        kept_hash &k = r.hash;
        k.dev = f.dev;
        k.ino = f.ino;
        k.size = f.size;
        k.sec = f.mtime_sec;
        k.nsec = f.mtime_nsec;
        k.whole = c.hashed;
        k.hash = c.hash;
        k.first = c.hashed ? c.first_hashed && c.first_hash != c.hash : true;
        k.first_hash = c.first_hash;
        q.to_keep.push_back(std::move(r));
    }
}

namespace {

bool by_inode(const kept_hash &a, const kept_hash &b)
{
    return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino;
}

bool same_inode(const kept_hash &a, const kept_hash &b) { return a.dev == b.dev && a.ino == b.ino; }

// A record "h" as a kept hash.
kept_hash hash_of_record(const record_area &a)
{
    kept_hash k;
    const char *text = a.field(H_HASH);
    parse_kept_hash(text, std::strlen(text), k);
    k.dev = std::strtoull(a.field(H_DEV), nullptr, 10);
    k.ino = std::strtoull(a.field(H_INO), nullptr, 10);
    k.size = std::strtoull(a.field(H_SIZE), nullptr, 10);
    char *end = nullptr;
    k.sec = std::strtoll(a.field(H_MTIME), &end, 10);
    k.nsec = end && *end == '.' ? uint32_t(std::strtoul(end + 1, nullptr, 10)) : 0;
    return k;
}

// The hash records of a catalogue read by the reader opened on it, in the order
// of its index; false when it was made on another machine (its devices and
// inodes are not this one's).
bool read_hash_records(catalogue_reader &r, std::vector<kept_hash> &into)
{
    record_area a;
    catalogue_area(&r, &a);
    while (catalogue_next(&r, &a) == 1) {
        const char type = a.field(H_TYPE)[0];
        if (type == 'v' && !catalogue_this_machine(a.field(H_HASH), a.field(H_DEV)))
            return false;
        if (type == 'h')
            into.push_back(hash_of_record(a));
    }
    return true;
}

// One hash for each inode, sorted: of several, the last read. False when
// several of one inode differ (the order read then decides which one holds).
bool one_per_inode(std::vector<kept_hash> &hashes)
{
    std::stable_sort(hashes.begin(), hashes.end(), by_inode);
    bool agree = true;
    size_t kept = 0;
    for (size_t i = 0; i < hashes.size(); i++) {
        if (kept > 0 && same_inode(hashes[kept - 1], hashes[i])) {
            agree = agree && hashes[kept - 1] == hashes[i];
            hashes[kept - 1] = hashes[i];
        } else
            hashes[kept++] = hashes[i];
    }
    hashes.resize(kept);
    hashes.shrink_to_fit();
    return agree;
}

// The hashes of the catalogue "OLD" by inode: read in the order of the data
// file (one pass through it); when one inode has hashes that differ, read again
// in the order of FOLD, the last of them holding as it does for a reader of the
// catalogue. Empty when it is not a host catalogue of this machine.
void read_previous(const std::string &db, std::vector<kept_hash> &into)
{
    for (const char *order : {iphysical, "FOLD"}) {
        into.clear();
        catalogue_reader r;
        const bool read = catalogue_open(&r, db.c_str(), order) == 1 && catalogue_is_host(r.db) &&
                          read_hash_records(r, into);
        catalogue_close(&r);
        if (!read) {
            into.clear();
            return;
        }
        if (one_per_inode(into))
            return;
    }
}

} // namespace

void load_previous_hashes(host_run &run, report_queue &q)
{
    const std::string &name = run.opt.keep;
    if (access((name + ".DB").c_str(), F_OK) != 0 || access((name + ".IDX").c_str(), F_OK) != 0)
        return; // nothing kept there yet
    if (link_kept(run, name, PREVIOUS) == 1)
        read_previous(std::string(1, run.db_letter) + ":\\" + PREVIOUS, q.previous);
    for (const char *ext : {".DB", ".IDX"})
        unlinkat(run.tmp_fd, (std::string(PREVIOUS) + ext).c_str(), 0);
}

void give_previous_hash(const report_queue &q, const host_file &f, content_file &c)
{
    kept_hash key;
    key.dev = f.dev;
    key.ino = f.ino;
    const auto at = std::lower_bound(q.previous.begin(), q.previous.end(), key, by_inode);
    if (at != q.previous.end() && same_inode(*at, key))
        give_parsed_hash(*at, c); // used only while its size and time are the file's
}

namespace {

// A record "h" added to the catalogue under FOLD: 1, or -1.
int add_hash_record(isam_db *db, isam_index *fold, const kept_hash_record &r)
{
    const kept_hash &k = r.hash;
    const std::string key = stored_fold_key(r.name);
    const std::string dir = std::to_string(r.dir);
    const std::string size = std::to_string(k.size);
    char mtime[40];
    std::snprintf(mtime, sizeof mtime, "%lld.%09u", (long long)k.sec, k.nsec);
    const std::string dev = std::to_string(k.dev);
    const std::string ino = std::to_string(k.ino);
    const std::string hash = kept_hash_text(k);
    const char *values[HOST_FIELDS] = {};
    values[H_FOLD] = key.c_str();
    values[H_NAME] = r.name.c_str();
    values[H_TYPE] = "h";
    values[H_DIR] = dir.c_str();
    values[H_SIZE] = size.c_str();
    values[H_MTIME] = mtime;
    values[H_DEV] = dev.c_str();
    values[H_INO] = ino.c_str();
    values[H_NLINK] = "";
    values[H_HASH] = hash.c_str();
    return iaddrec(db, fold, values);
}

} // namespace

int report_keep_hashes(host_run &run, report_queue &q)
{
    if (q.to_keep.empty())
        return 1;
    std::vector<char> name(run.db_name.begin(), run.db_name.end());
    name.push_back('\0');
    isam_db *db = iopen_db(name.data());
    isam_index *fold = db ? ihandle(db, "FOLD") : nullptr;
    int16_t error = db ? int16_t(0) : isam_errno;
    for (const kept_hash_record &r : q.to_keep) {
        if (!fold)
            break;
        if (add_hash_record(db, fold, r) != 1) {
            error = isam_errno;
            break;
        }
    }
    if (db && iclose_db(db) != 1 && !error)
        error = isam_errno;
    if (db && !fold && !error)
        error = IE_NOINDEX;
    q.to_keep.clear();
    if (!error)
        return 1;
    error_line("cannot keep the hashes in the catalogue", isammsg(error));
    run.failed = true;
    return -1;
}
