// The host interface's report: the catalogue read in the order of its index
// FOLD (listing_host.cpp), or, for the DOS interface's catalogues and those of
// the earlier host interface, here: each run of candidates split into groups
// (hard links of one file made one file) and written in the chosen format.
#include "kestro/hostui/listing.h"

#include "dos/find.h"
#include "dos/machine.h"
#include "isam/isam.h"
#include "kestro/catalogue.h"
#include "kestro/filter.h"
#include "kestro/hostui/content_report.h"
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
#include <string>
#include <tuple>
#include <unordered_map>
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

} // namespace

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

// Standard output is written by this thread only: its error mark is read
// without the stream's lock.
bool output_broken() { return ferror_unlocked(stdout) != 0; }

// Read the catalogue in the order of FOLD, one run of equal stored keys at a time;
// a catalogue without FOLD (the DOS interface's) is read whole and sorted.
int report_catalogue(host_run &run)
{
    catalogue_reader reader;
    bool by_fold = true;
    if (catalogue_open(&reader, run.db_name.c_str(), "FOLD", run.records_made) != 1) {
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
