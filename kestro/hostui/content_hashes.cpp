// The hashes a catalogue keeps (--keep --content): records "h" read into the
// engine's known hashes, those of a catalogue about to be replaced taken over
// for the files that have not changed since, and the hashes a run took added to
// the new catalogue after its report.
#include "isam/isam.h"
#include "kestro/catalogue.h"
#include "kestro/hostui/content_report.h"
#include "kestro/hostui/run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr const char *PREVIOUS = "OLD"; // the replaced catalogue's name in the private directory

// A hash as the catalogue holds it: a kind letter, then 32 hex digits (high, low).
std::string hash_text(char kind, const content_hash &h)
{
    char text[40];
    std::snprintf(text, sizeof text, "%c%016llx%016llx", kind, (unsigned long long)h.high,
                  (unsigned long long)h.low);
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

// A kept hash for the engine: used while the file has the size and time it was
// taken at. "f" and the whole file's hash, perhaps followed by its first
// block's; "p" and its first block's alone.
void give_kept_hash(const std::string &t, uint64_t size, int64_t sec, uint32_t nsec,
                    content_file &c)
{
    const bool whole = !t.empty() && t[0] == 'f' && (t.size() == 33 || t.size() == 65);
    const bool first = !t.empty() && t[0] == 'p' && t.size() == 33;
    if (whole && parse_hex(t, 1, &c.known_hash)) {
        c.known = true;
        c.known_first = t.size() == 65 && parse_hex(t, 33, &c.known_first_hash);
    } else if (first && parse_hex(t, 1, &c.known_first_hash))
        c.known_first = true;
    else
        return;
    c.known_size = size;
    c.known_sec = sec;
    c.known_nsec = nsec;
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
        r.values[H_FOLD] = stored_fold_key(f.name);
        r.values[H_NAME] = f.name;
        r.values[H_TYPE].assign(1, 'h');
        r.values[H_DIR] = std::to_string(f.dir);
        r.values[H_SIZE] = std::to_string(f.size);
        char mtime[40];
        std::snprintf(mtime, sizeof mtime, "%lld.%09u", (long long)f.mtime_sec, f.mtime_nsec);
        r.values[H_MTIME] = mtime;
        r.values[H_DEV] = std::to_string(f.dev);
        r.values[H_INO] = std::to_string(f.ino);
        r.values[H_HASH] = c.hashed ? hash_text('f', c.hash) : hash_text('p', c.first_hash);
        if (c.hashed && c.first_hashed && c.first_hash != c.hash)
            r.values[H_HASH] += hash_text('f', c.first_hash).substr(1);
        q.to_keep.push_back(std::move(r));
    }
}

namespace {

// The hash records of a catalogue read by the reader opened on it; false when
// it was made on another machine (its devices and inodes are not this one's).
bool read_hash_records(catalogue_reader &r,
                       std::map<std::pair<uint64_t, uint64_t>, kept_hash> &into)
{
    record_area a;
    catalogue_area(&r, &a);
    while (catalogue_next(&r, &a) == 1) {
        const char type = a.field(H_TYPE)[0];
        if (type == 'v' && !catalogue_this_machine(a.field(H_HASH), a.field(H_DEV)))
            return false;
        if (type != 'h')
            continue;
        kept_hash k;
        k.hash = a.field(H_HASH);
        k.size = std::strtoull(a.field(H_SIZE), nullptr, 10);
        char *end = nullptr;
        k.sec = std::strtoll(a.field(H_MTIME), &end, 10);
        k.nsec = end && *end == '.' ? uint32_t(std::strtoul(end + 1, nullptr, 10)) : 0;
        into[{std::strtoull(a.field(H_DEV), nullptr, 10),
              std::strtoull(a.field(H_INO), nullptr, 10)}] = std::move(k);
    }
    return true;
}

} // namespace

void load_previous_hashes(host_run &run, report_queue &q)
{
    const std::string &name = run.opt.keep;
    if (access((name + ".DB").c_str(), F_OK) != 0 || access((name + ".IDX").c_str(), F_OK) != 0)
        return; // nothing kept there yet
    if (link_kept(run, name, PREVIOUS) == 1) {
        const std::string db = std::string(1, run.db_letter) + ":\\" + PREVIOUS;
        catalogue_reader r;
        if (catalogue_open(&r, db.c_str(), "FOLD") == 1 && catalogue_is_host(r.db) &&
            !read_hash_records(r, q.previous))
            q.previous.clear();
        catalogue_close(&r);
    }
    for (const char *ext : {".DB", ".IDX"})
        unlinkat(run.tmp_fd, (std::string(PREVIOUS) + ext).c_str(), 0);
}

void give_previous_hash(const report_queue &q, const host_file &f, content_file &c)
{
    const auto at = q.previous.find({f.dev, f.ino});
    if (at != q.previous.end())
        give_kept_hash(at->second.hash, at->second.size, at->second.sec, at->second.nsec,
                       c); // used only while its size and time are the file's
}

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
        const char *values[HOST_FIELDS];
        for (int i = 0; i < HOST_FIELDS; i++)
            values[i] = r.values[i].c_str();
        if (iaddrec(db, fold, values) != 1) {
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
