// The host interface's report: the catalogue read in the order of its index
// FOLD, one run of candidates at a time, split into groups and written in the
// chosen format.
#include "kestro/hostui/run.h"

#include "dos/find.h"
#include "dos/machine.h"
#include "isam/isam.h"
#include "kestro/catalogue.h"
#include "kestro/filter.h"
#include "kestro/hostui/group.h"
#include "kestro/hostui/hostout.h"
#include "kestro/stop.h"
#include "kestro/text.h"
#include "kestro/walk.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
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
    std::string date = a.field(F_DATE);
    std::replace(date.begin(), date.end(), '/', '-');
    file.mtime = date + "T" + a.field(F_TIME);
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

// The filters of the command line over a record, as the walk would have applied
// them; the records kept are counted for --stats, with their directories.
bool filtered_out(host_run &run, const record_area &a, const host_file &f,
                  std::unordered_set<std::string> &dirs)
{
    const host_options &o = run.opt;
    if (o.from.empty())
        return false; // the walk has applied them
    if (record_left_out(o.excludes, o.no_hidden, o.min_size, f.name, a.field(F_PATH), f.size))
        return true;
    run.from_files++;
    if (o.stats && dirs.insert(a.field(F_PATH)).second)
        run.from_dirs++;
    return false;
}

void write_run(host_run &run, const std::vector<host_file> &files)
{
    for (const auto &group : split_run(files, run.opt.mode)) {
        write_group(stdout, run.opt.format, run.to_terminal, group, run.groups);
        run.groups++;
    }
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
            error_line("cannot read the catalogue", isammsg(reader.error));
            catalogue_close(&reader);
            return -1;
        }
    }
    const field_map fields = map_fields(reader.db);
    record_area area;
    catalogue_area(&reader, &area);
    std::vector<host_file> files;
    std::string run_key;
    std::unordered_set<std::string> dirs;
    int step;
    while ((step = catalogue_next(&reader, &area)) == 1 && !output_broken() && !stop_signal()) {
        host_file f = to_host_file(area, fields, run.opt.mode);
        if (filtered_out(run, area, f, dirs))
            continue;
        if (by_fold) {
            const std::string key = key_part(area.field(fields.fold), run.opt.mode.ignore_ext);
            if (key != run_key && !files.empty()) {
                write_run(run, files);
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
        write_run(run, std::vector<host_file>(files.begin() + long(i), files.begin() + long(j)));
        i = j;
    }
    if (step == -1) {
        error_line("the report ends early", isammsg(reader.error));
        run.failed = true;
    }
    catalogue_close(&reader);
    return 1;
}
