// The host interface's report: the catalogue read in the order of its index
// FOLD, one run of candidates at a time, split into groups (hard links of one
// file made one file) and written in the chosen format. Host catalogues of
// formats 1 and 2, those of the earlier host interface and the DOS interface's are read.
#include "kestro/hostui/run.h"

#include "dos/find.h"
#include "dos/machine.h"
#include "isam/isam.h"
#include "kestro/catalogue.h"
#include "kestro/filter.h"
#include "kestro/hostui/content_report.h"
#include "kestro/hostui/group.h"
#include "kestro/hostui/hostout.h"
#include "kestro/stop.h"
#include "kestro/text.h"
#include "kestro/walk.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// Field positions of a catalogue, by name; -1 when it has no such field.
struct field_map {
    int fold = -1, host = -1;
};

field_map map_fields(isam_db *db)
{
    field_map f;
    char **names = igetfldnames(db);
    for (int i = 0; names && names[i]; i++) {
        if (std::strcmp(names[i], "fold") == 0)
            f.fold = i;
        else if (std::strcmp(names[i], "host") == 0)
            f.host = i;
    }
    return f;
}

std::string trimmed(const char *text)
{
    while (*text == ' ')
        text++;
    return text;
}

// The number of the digits at text, and text moved past them and one separator.
int digits_of(const char *&text)
{
    int n = 0;
    while (*text >= '0' && *text <= '9')
        n = n * 10 + (*text++ - '0');
    if (*text)
        text++;
    return n;
}

// A DOS date and time ("YYYY/MM/DD", "HH:MM:SS", local time) in seconds since
// 1970. The local offset is asked of the C library once per date and hour (the
// offset changes on the hour where it changes), not once per file.
int64_t dos_local_seconds(const char *date, const char *time)
{
    static std::unordered_map<int64_t, int64_t> offsets; // the report's thread only
    struct tm tm {};
    tm.tm_year = digits_of(date) - 1900;
    tm.tm_mon = digits_of(date) - 1;
    tm.tm_mday = digits_of(date);
    tm.tm_hour = digits_of(time);
    const int minutes = digits_of(time), seconds = digits_of(time);
    const int64_t utc_hour = int64_t(timegm(&tm));
    auto [at, added] = offsets.emplace(utc_hour, 0);
    if (added) {
        tm.tm_isdst = -1;
        at->second = utc_hour - int64_t(mktime(&tm));
    }
    return utc_hour + minutes * 60 + seconds - at->second;
}

host_file to_host_file(const record_area &a, const field_map &f, const group_mode &mode)
{
    host_file file;
    file.name = a.field(F_DSN);
    const char *dos_dir = a.field(F_PATH);
    if (f.host >= 0 && *a.field(f.host)) {
        const std::string dir = a.field(f.host);
        file.path = dir == "/" ? "/" + file.name : dir + "/" + file.name;
    } else if (dos_dir[0] && dos_dir[1] == ':' && dos_drive_dir((dos_dir[0] & ~0x20) - 'A')) {
        // A catalogue of the DOS interface: its drives as this machine maps them.
        const std::string dir = walk_host_dir(dos_dir);
        file.path = dir == "/" ? "/" + file.name : dir + "/" + file.name;
    } else
        file.path = std::string(dos_dir) + file.name; // a drive this machine lacks
    file.size = std::strtoull(trimmed(a.field(F_SIZE)).c_str(), nullptr, 10);
    file.mtime_sec = dos_local_seconds(a.field(F_DATE), a.field(F_TIME));
    file.attr = a.field(F_ATTR);
    file.coarse = key_part(fold_key(file.name), mode.ignore_ext);
    return file;
}

// Keys in the order the index FOLD would keep them: bytes, ASCII letters as
// upper case.
int index_byte(char c) { return ascii_upper(static_cast<unsigned char>(c)); }

bool index_order(const host_file &a, const host_file &b)
{
    const size_t n = std::min(a.coarse.size(), b.coarse.size());
    for (size_t i = 0; i < n; i++)
        if (index_byte(a.coarse[i]) != index_byte(b.coarse[i]))
            return index_byte(a.coarse[i]) < index_byte(b.coarse[i]);
    return a.coarse.size() < b.coarse.size();
}

// The files of a group with hard links of one file (same device and inode, in
// one catalogue: an inode may be reused between the days two were made) made one
// file with further paths; a path met twice (an operand inside another) is one
// path.
std::vector<host_file> merge_links(const std::vector<const host_file *> &group)
{
    std::vector<host_file> files;
    for (const host_file *f : group) {
        auto same = std::find_if(files.begin(), files.end(), [&](const host_file &g) {
            return f->host_facts && g.host_facts && f->ino && g.dev == f->dev && g.ino == f->ino &&
                   g.source == f->source;
        });
        if (same == files.end())
            files.push_back(*f);
        else if (same->path != f->path &&
                 std::find(same->links.begin(), same->links.end(), f->path) == same->links.end())
            same->links.push_back(f->path);
    }
    return files;
}

// Whether two files of the group are one (the same device and inode, in one
// catalogue).
bool has_links(const std::vector<const host_file *> &group)
{
    std::vector<std::tuple<int, uint64_t, uint64_t>> ids;
    ids.reserve(group.size());
    for (const host_file *f : group)
        if (f->host_facts && f->ino)
            ids.emplace_back(f->source, f->dev, f->ino);
    std::sort(ids.begin(), ids.end());
    return std::adjacent_find(ids.begin(), ids.end()) != ids.end();
}

// What --stats counts of the records a kept catalogue reports.
struct from_tally {
    std::unordered_set<std::string> dirs;           // the directories that hold them
    std::set<std::pair<uint64_t, uint64_t>> linked; // (dev, ino) of files met
};

// The filters of the command line over a record of a kept catalogue, as the walk
// would have applied them; below is its directory's path below the walk's top
// ("a/b/"), dir what tells its directory from the others. The records kept are
// counted for --stats.
bool from_left_out(host_run &run, const host_file &f, const std::string &below,
                   const std::string &dir, from_tally &tally)
{
    const host_options &o = run.opt;
    if (o.from.empty())
        return false; // the walk has applied them
    if (record_left_out(o.excludes, o.no_hidden, o.min_size, f.name, below, f.size))
        return true;
    run.from_files++;
    if (o.stats && tally.dirs.insert(dir).second)
        run.from_dirs++;
    if (o.stats && f.nlink > 1 && !tally.linked.insert({f.dev, f.ino}).second)
        run.from_hard_links++;
    return false;
}

// The groups of a run written. The run's files are moved into their groups (a
// file is in one group at most), so that a run of thousands of files is not held
// twice; the run is left with files moved from.
void write_run(host_run &run, report_queue &q, std::vector<host_file> &files)
{
    for (const auto &group : split_run(files, run.opt.mode)) {
        if (!has_links(group)) {
            if (group.size() == files.size()) {
                report_group(run, q, std::move(files)); // the whole run, in its order
                return;
            }
            std::vector<host_file> taken;
            taken.reserve(group.size());
            for (const host_file *f : group)
                taken.push_back(std::move(files[size_t(f - files.data())]));
            report_group(run, q, std::move(taken));
            continue;
        }
        std::vector<host_file> merged = merge_links(group);
        if (merged.size() < 2)
            continue; // one file under several paths is no duplicate of itself
        report_group(run, q, std::move(merged));
    }
}

// ---- host catalogues

// The directories of a host catalogue by number: each one's parent (0 for a
// top) and name, the names kept one after the other in one text. An entry takes
// 16 bytes: a parent number past any directory number a catalogue can hold (a
// damaged one) is kept as the largest, which ends a chain as it would; a name
// is no longer than a record.
struct host_dir_table {
    struct entry {
        uint64_t at = 0;
        uint32_t parent = 0;
        uint16_t length = 0;
        bool known = false;
    };
    std::vector<entry> entries = std::vector<entry>(1);
    std::string names;

    void add(uint64_t n, uint64_t parent, const char *name)
    {
        if (n >= entries.size())
            entries.resize(n + 1);
        const size_t length = std::min<size_t>(std::strlen(name), UINT16_MAX);
        entries[n] = {names.size(), uint32_t(std::min<uint64_t>(parent, UINT32_MAX)),
                      uint16_t(length), true};
        names.append(name, length);
    }
    // Every directory read (they come before the files): the room grown for more
    // given back.
    void complete()
    {
        entries.shrink_to_fit();
        names.shrink_to_fit();
    }
};

uint64_t number_of(const char *text) { return std::strtoull(text, nullptr, 10); }

// The host path of directory number n: its names up to its top. Parents have
// smaller numbers than their directories; a catalogue where they do not is
// damaged, and the path ends there.
std::string dir_path(const host_dir_table &dirs, uint64_t n)
{
    std::vector<const host_dir_table::entry *> chain;
    while (n > 0 && n < dirs.entries.size() && dirs.entries[n].known) {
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
        path.append(dirs.names, (*it)->at, (*it)->length);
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
    while (n > 0 && n < dirs.entries.size() && dirs.entries[n].known &&
           dirs.entries[n].parent != 0) {
        chain.push_back(&dirs.entries[n]);
        if (dirs.entries[n].parent >= n)
            break;
        n = dirs.entries[n].parent;
    }
    std::string below;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        below.append(dirs.names, (*it)->at, (*it)->length).push_back('/');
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
                if (f.source > 0)
                    f.machine = run.sources[size_t(f.source - 1)].host;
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

// The report of a host catalogue: its header, its directories, then its files
// one run of equal stored keys at a time.
int report_host_catalogue(host_run &run, report_queue &q, catalogue_reader &reader)
{
    record_area area;
    catalogue_area(&reader, &area);
    int step = catalogue_next(&reader, &area);
    if (step == 1 && (!is_header(area) || (std::strcmp(area.field(H_SIZE), HOST_VERSION) != 0 &&
                                           std::strcmp(area.field(H_SIZE), HOST_VERSION_1) != 0))) {
        error_line("cannot read the catalogue",
                   is_header(area) ? std::string("its format ") + area.field(H_SIZE) +
                                         " is not format " + HOST_VERSION + " of this version"
                                   : std::string("it has no header record"));
        run.failed = true;
        return 1;
    }
    if (step == 1)
        report_catalogue_host(run, q, area.field(H_HASH));
    host_dir_table dirs;
    pending_run pending;
    std::string run_key;
    from_tally tally;
    const bool filtered = !run.opt.from.empty();
    bool dirs_complete = false;
    while (step == 1 && (step = catalogue_next(&reader, &area)) == 1 && !output_broken() &&
           !stop_signal()) {
        if (std::strcmp(area.field(H_TYPE), "d") == 0) {
            const char *key = area.field(H_FOLD);
            const uint64_t n = key[0] == '\x01' ? std::strtoull(key + 1, nullptr, 16) : 0;
            if (n == 0 || n > uint64_t(reader.records))
                continue; // not a number this catalogue can hold
            dirs.add(n, number_of(area.field(H_DIR)), area.field(H_NAME));
            if (area.field(H_DIR)[0] == '\0')
                report_top(run, q, area.field(H_NAME));
            continue;
        }
        if (!dirs_complete) {
            dirs.complete();
            dirs_complete = true;
        }
        const std::string_view key = stored_key_part(area.field(H_FOLD), run.opt.mode.ignore_ext);
        if (key != run_key && !pending.empty())
            write_host_run(run, q, pending, dirs);
        run_key.assign(key);
        const bool is_hash = area.field(H_TYPE)[0] == 'h';
        if (is_hash) {
            pending.add(pending.hashes, area);
            continue;
        }
        if (filtered) {
            const char *v[HOST_FIELDS];
            area_fields(area, v);
            const host_file f = host_record_file(v, run.opt.mode);
            if (from_left_out(run, f, below_top(dirs, f.dir), std::to_string(f.dir), tally))
                continue;
        }
        pending.add(pending.files, area);
    }
    write_host_run(run, q, pending, dirs);
    if (step == -1) {
        error_line("the report ends early", isammsg(reader.error));
        run.failed = true;
    }
    return 1;
}

} // namespace

// Standard output is written by this thread only: its error mark is read
// without the stream's lock.
bool output_broken() { return ferror_unlocked(stdout) != 0; }

// Read the catalogue in the order of FOLD, one run of equal stored keys at a time;
// a catalogue without FOLD (the DOS interface's) is read whole and sorted.
int report_catalogue(host_run &run)
{
    catalogue_reader reader;
    bool by_fold = true;
    if (catalogue_open(&reader, run.db_name.c_str(), "FOLD") != 1) {
        catalogue_close(&reader);
        by_fold = false;
        if (catalogue_open(&reader, run.db_name.c_str(), "DSN") != 1) {
            // A catalogue whose making was cut short says so: that is why.
            const bool unfinished = reader.db && reader.db->unfinished;
            error_line("cannot read the catalogue",
                       std::string(isammsg(reader.error)) +
                           (unfinished ? " (it is not finished: the run that made it "
                                         "stopped before its end)"
                                       : ""));
            catalogue_close(&reader);
            return -1;
        }
    }
    report_queue queue;
    if (report_begin(run, queue) < 0) {
        catalogue_close(&reader);
        return -1;
    }
    if (by_fold && catalogue_is_host(reader.db)) {
        report_host_catalogue(run, queue, reader);
        report_end(run, queue);
        catalogue_close(&reader);
        return report_keep_hashes(run, queue);
    }
    const field_map fields = map_fields(reader.db);
    record_area area;
    catalogue_area(&reader, &area);
    std::vector<host_file> files;
    std::string run_key;
    from_tally tally;
    int step;
    while ((step = catalogue_next(&reader, &area)) == 1 && !output_broken() && !stop_signal()) {
        host_file f = to_host_file(area, fields, run.opt.mode);
        const char *dos_dir = area.field(F_PATH);
        if (from_left_out(run, f, path_below_root(dos_dir), dos_dir, tally))
            continue;
        if (by_fold) {
            const std::string key = key_part(area.field(fields.fold), run.opt.mode.ignore_ext);
            if (key != run_key && !files.empty()) {
                write_run(run, queue, files);
                files.clear();
            }
            run_key = key;
        }
        files.push_back(std::move(f));
    }
    if (!by_fold)
        std::stable_sort(files.begin(), files.end(), index_order);
    for (size_t i = 0; i < files.size();) {
        size_t j = i;
        while (j < files.size() && files[j].coarse == files[i].coarse)
            j++;
        std::vector<host_file> one_run(std::make_move_iterator(files.begin() + long(i)),
                                       std::make_move_iterator(files.begin() + long(j)));
        write_run(run, queue, one_run);
        i = j;
    }
    report_end(run, queue);
    if (step == -1) {
        error_line("the report ends early", isammsg(reader.error));
        run.failed = true;
    }
    catalogue_close(&reader);
    return 1;
}
