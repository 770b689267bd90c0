// The report of a host catalogue: its index FOLD walked by its keys, the
// header and the directories read, and of the files only those whose stored key
// another entry shares (a run of one file is no candidate, and its record is
// never read); each run of candidates split into groups and written.
#include "isam/isam.h"
#include "kestro/catalogue.h"
#include "kestro/hostui/content_report.h"
#include "kestro/hostui/listing.h"
#include "kestro/stop.h"
#include "kestro/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The directories of a host catalogue by number: each one's parent (0 for a
// top) and name. An entry takes 12 bytes: a parent number past any directory
// number a catalogue can hold (a damaged one) is kept as the largest, which ends
// a chain as it would; a name is no longer than a record. The entries grow in
// the blocks of a deque and the names in blocks of 64 KiB (a name never split
// between two), so the table grows without a copy of itself: it holds some
// 12 bytes and a name a directory, never half as much again.
struct host_dir_table {
    struct entry {
        uint32_t parent = 0;
        uint32_t block = 0;  // its name's block + 1; 0 for a number not met
        uint16_t offset = 0; // in the block
        uint16_t length = 0;
        bool known() const { return block != 0; }
    };
    static_assert(sizeof(entry) == 12);
    static constexpr size_t NAME_BLOCK = 64 * 1024;
    static_assert(NAME_BLOCK - 1 == UINT16_MAX, "a name and its offset fit a block");
    std::deque<entry> entries = std::deque<entry>(1);
    std::vector<std::unique_ptr<char[]>> blocks;
    size_t last_used = NAME_BLOCK; // bytes of the last block taken

    // (Blocks past 2^32 would be 256 TiB of names.)
    void add(uint64_t n, uint64_t parent, const char *name)
    {
        const size_t length = std::min<size_t>(std::strlen(name), UINT16_MAX);
        if (blocks.empty() || last_used + length >= NAME_BLOCK) {
            blocks.push_back(std::make_unique_for_overwrite<char[]>(NAME_BLOCK));
            last_used = 0;
        }
        if (n >= entries.size())
            entries.resize(n + 1);
        std::memcpy(blocks.back().get() + last_used, name, length);
        entries[n] = {uint32_t(std::min<uint64_t>(parent, UINT32_MAX)), uint32_t(blocks.size()),
                      uint16_t(last_used), uint16_t(length)};
        last_used += length;
    }
    std::string_view name(const entry &e) const
    {
        return {blocks[e.block - 1].get() + e.offset, e.length};
    }
    // Every directory read (they come before the files): the room grown for more
    // given back.
    void complete() { entries.shrink_to_fit(); }
};

uint64_t number_of(const char *text) { return std::strtoull(text, nullptr, 10); }

// The host path of directory number n: its names up to its top. Parents have
// smaller numbers than their directories; a catalogue where they do not is
// damaged, and the path ends there.
std::string dir_path(const host_dir_table &dirs, uint64_t n)
{
    std::vector<const host_dir_table::entry *> chain;
    while (n > 0 && n < dirs.entries.size() && dirs.entries[n].known()) {
        chain.push_back(&dirs.entries[n]);
        const uint64_t parent = dirs.entries[n].parent;
        if (parent >= n)
            break;
        n = parent;
    }
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!path.empty() && path.back() != '/')
            path += '/';
        path.append(dirs.name(**it));
    }
    return path;
}

// A file of a host catalogue from its record's field texts (HOST_FIELDS of them).
host_file host_record_file(const char *const *v, const group_mode &mode)
{
    host_file f;
    f.name = v[H_NAME];
    f.host_facts = true;
    f.type = v[H_TYPE][0];
    f.dir = number_of(v[H_DIR]);
    f.size = number_of(v[H_SIZE]);
    const char *mtime = v[H_MTIME];
    char *end = nullptr;
    f.mtime_sec = std::strtoll(mtime, &end, 10);
    f.mtime_nsec = end && *end == '.' ? uint32_t(std::strtoul(end + 1, nullptr, 10)) : 0;
    f.dev = number_of(v[H_DEV]);
    f.ino = number_of(v[H_INO]);
    f.nlink = number_of(v[H_NLINK]);
    f.coarse = key_part(fold_key(f.name), mode.ignore_ext);
    if (f.type == 'h')
        f.kept_hash = v[H_HASH];
    return f;
}

// The field texts of a record read, "" for those it lacks.
void area_fields(const record_area &a, const char **v)
{
    for (int k = 0; k < HOST_FIELDS; k++)
        v[k] = a.field(k);
}

// The records of the run under way, as their field texts (but the stored key,
// which grouping recomputes) one after the other in one text that is reused from
// run to run: a record of a run of one file (most of them) costs no allocation,
// files are made only for runs of two or more, each once (no vector of them
// grows).
struct pending_run {
    std::string text;
    std::vector<size_t> files, hashes; // where each record's texts begin

    bool empty() const { return files.empty() && hashes.empty(); }
    void clear()
    {
        text.clear();
        files.clear();
        hashes.clear();
    }
    // Cleared, and the memory of a large run given back before its files are
    // written.
    void release()
    {
        if (text.capacity() > 64 * 1024) {
            std::string().swap(text);
            std::vector<size_t>().swap(files);
            std::vector<size_t>().swap(hashes);
        }
        clear();
    }
    void add(std::vector<size_t> &to, const record_area &a)
    {
        to.push_back(text.size());
        for (int k = H_FOLD + 1; k < HOST_FIELDS; k++) {
            const char *value = a.field(k);
            text.append(value, std::strlen(value) + 1);
        }
    }
    std::vector<host_file> made(const std::vector<size_t> &records, const group_mode &mode) const
    {
        std::vector<host_file> out;
        out.reserve(records.size());
        for (size_t at : records) {
            const char *v[HOST_FIELDS];
            v[H_FOLD] = "";
            for (int k = H_FOLD + 1; k < HOST_FIELDS; k++) {
                v[k] = text.data() + at;
                at += std::strlen(v[k]) + 1;
            }
            out.push_back(host_record_file(v, mode));
        }
        return out;
    }
};

// The part of a stored key that runs are told apart by, as key_part gives it,
// without a copy.
std::string_view stored_key_part(const char *key, bool ignore_ext)
{
    const std::string_view whole(key);
    if (!ignore_ext)
        return whole;
    for (size_t i = 0; i < whole.size(); i++) {
        if (whole[i] == '\x02')
            i++;
        else if (whole[i] == '\x01')
            return whole.substr(0, i);
    }
    return whole;
}

// The hashes of a run's files (records "h") given to the files of their inode.
void give_hashes(std::vector<host_file> &files, const std::vector<host_file> &hashes)
{
    for (const host_file &h : hashes)
        for (host_file &f : files)
            if (f.dev == h.dev && f.ino == h.ino && f.ino && f.source == h.source) {
                f.kept_hash = h.kept_hash;
                f.kept_size = h.size;
                f.kept_sec = h.mtime_sec;
                f.kept_nsec = h.mtime_nsec;
            }
}

// The path of directory n below its top ("a/b/"; "" for a top): what patterns
// with a '/' are matched against.
std::string below_top(const host_dir_table &dirs, uint64_t n)
{
    std::vector<const host_dir_table::entry *> chain;
    while (n > 0 && n < dirs.entries.size() && dirs.entries[n].known() &&
           dirs.entries[n].parent != 0) {
        chain.push_back(&dirs.entries[n]);
        if (dirs.entries[n].parent >= n)
            break;
        n = dirs.entries[n].parent;
    }
    std::string below;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        below.append(dirs.name(**it)).push_back('/');
    return below;
}

// The run under way, when it holds two files or more: its files made, given
// their hashes and paths, and written.
void write_host_run(host_run &run, report_queue &q, pending_run &pending,
                    const host_dir_table &dirs)
{
    if (pending.files.size() < 2) {
        pending.clear();
        return;
    }
    std::vector<host_file> files = pending.made(pending.files, run.opt.mode);
    std::vector<host_file> hashes = pending.made(pending.hashes, run.opt.mode);
    pending.release();
    if (!run.sources.empty())
        for (auto *list : {&files, &hashes})
            for (host_file &f : *list) {
                f.source = source_of(run, f.dir);
                if (f.source > 0) {
                    f.machine = run.sources[size_t(f.source - 1)].host;
                    f.machine_id = run.sources[size_t(f.source - 1)].id;
                }
            }
    give_hashes(files, hashes);
    for (host_file &f : files) {
        const std::string dir = dir_path(dirs, f.dir);
        const bool slash = dir.empty() || dir.back() != '/';
        f.path.reserve(dir.size() + slash + f.name.size()); // no more: a large run holds them all
        f.path.append(dir).append(slash ? "/" : "").append(f.name);
    }
    write_run(run, q, files);
}

bool is_header(const record_area &a)
{
    return std::strcmp(a.field(H_TYPE), "v") == 0 && std::strcmp(a.field(H_NAME), HOST_TITLE) == 0;
}

// Two stored keys (their parts runs are told by) that the index holds as one:
// equal but for ASCII case. The records of keys equal so are read, and their
// own keys tell the runs apart.
bool same_under_index(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (ascii_upper(static_cast<unsigned char>(a[i])) !=
            ascii_upper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The header's title and version checked: 1, or 0 (said, the run failed).
bool header_ok(host_run &run, const record_area &area)
{
    if (is_header(area) && (std::strcmp(area.field(H_SIZE), HOST_VERSION) == 0 ||
                            std::strcmp(area.field(H_SIZE), HOST_VERSION_1) == 0))
        return true;
    error_line("cannot read the catalogue",
               is_header(area) ? std::string("its format ") + area.field(H_SIZE) +
                                     " is not format " + HOST_VERSION + " of this version"
                               : std::string("it has no header record"));
    run.failed = true;
    return false;
}

// The report's state while it walks the index.
struct host_report {
    host_run &run;
    report_queue &q;
    catalogue_reader &reader;
    record_area area;
    host_dir_table dirs;
    pending_run pending;
    std::string run_key;
    from_tally tally;
    bool dirs_complete = false;
    // The last file entry met, while it may be a run of one: its key part and
    // its record's address; its record is read only once another entry shares it.
    bool held = false;
    std::string held_key;
    int32_t held_address = 0;
    bool held_unread = false;
};

void add_directory(host_report &r)
{
    const char *key = r.area.field(H_FOLD);
    const uint64_t n = key[0] == '\x01' ? std::strtoull(key + 1, nullptr, 16) : 0;
    if (n == 0 || n > uint64_t(r.reader.records))
        return; // not a number this catalogue can hold
    r.dirs.add(n, number_of(r.area.field(H_DIR)), r.area.field(H_NAME));
    if (r.area.field(H_DIR)[0] == '\0')
        report_top(r.run, r.q, r.area.field(H_NAME));
}

// A record read, in index order: a directory into the table, a file or hash into
// the run under way (the run before written when its key differs).
void take_record(host_report &r)
{
    const record_area &area = r.area;
    if (std::strcmp(area.field(H_TYPE), "d") == 0) {
        add_directory(r);
        return;
    }
    if (!r.dirs_complete) {
        r.dirs.complete();
        r.dirs_complete = true;
    }
    const std::string_view key = stored_key_part(area.field(H_FOLD), r.run.opt.mode.ignore_ext);
    if (key != r.run_key && !r.pending.empty())
        write_host_run(r.run, r.q, r.pending, r.dirs);
    r.run_key.assign(key);
    if (area.field(H_TYPE)[0] == 'h') {
        r.pending.add(r.pending.hashes, area);
        return;
    }
    if (!r.run.opt.from.empty()) {
        const char *v[HOST_FIELDS];
        area_fields(area, v);
        const host_file f = host_record_file(v, r.run.opt.mode);
        if (from_left_out(r.run, f, below_top(r.dirs, f.dir), std::to_string(f.dir), r.tally))
            return;
    }
    r.pending.add(r.pending.files, area);
}

// The record at address read and taken: 1, or -1.
int read_and_take(host_report &r, int32_t address)
{
    if (catalogue_read_at(&r.reader, address, &r.area) != 1)
        return -1;
    take_record(r);
    return 1;
}

// The entry under the index: read now (the header, a directory, every record
// of a kept catalogue, whose filters count what they keep), held back while it
// may be a run of one file, or read with the entry held when they share a key.
int take_entry(host_report &r)
{
    const char *key = r.reader.key.data();
    if (key[0] == '\x01' || !r.run.opt.from.empty())
        return read_and_take(r, r.reader.address);
    const std::string_view part = stored_key_part(key, r.run.opt.mode.ignore_ext);
    if (!r.held || !same_under_index(part, r.held_key)) {
        r.held = true;
        r.held_key.assign(part);
        r.held_address = r.reader.address;
        r.held_unread = true;
        return 1;
    }
    if (r.held_unread) {
        r.held_unread = false;
        if (read_and_take(r, r.held_address) != 1)
            return -1;
    }
    return read_and_take(r, r.reader.address);
}

} // namespace

int report_host_catalogue(host_run &run, report_queue &q, catalogue_reader &reader)
{
    host_report r{run, q, reader, {}, {}, {}, {}, {}, false, false, {}, 0, false};
    catalogue_area(&reader, &r.area);
    int step = catalogue_next_key(&reader);
    if (step == 1)
        step = catalogue_read_at(&reader, reader.address, &r.area);
    if (step == 1 && !header_ok(run, r.area))
        return 1;
    if (step == 1)
        report_catalogue_host(run, q, r.area.field(H_HASH), r.area.field(H_DEV));
    while (step == 1 && (step = catalogue_next_key(&reader)) == 1 && !output_broken() &&
           !stop_signal())
        step = take_entry(r);
    write_host_run(run, q, r.pending, r.dirs);
    if (step == -1) {
        error_line("the report ends early", isammsg(reader.error));
        run.failed = true;
    }
    return 1;
}
