// The directory walk (do_drive, do_dir): every file of a drive becomes one record
// of seven text fields, each directory a line of the log; fd and ft format the DOS
// packed date and time. The host interface runs the same walk under its rules.
// The listings come from the host layer's tree listings (dos/tree.h), which open
// each subdirectory from its parent and read ahead the ones the walk will enter;
// a drive's walk is one such tree walk. The records go to the catalogue through
// the storing thread (storer.h), which a drive's walk begins and ends.
#include "kestro/walk.h"

#include "dos/console.h"
#include "dos/find.h"
#include "dos/machine.h"
#include "dos/tree.h"
#include "kestro/dosui/kestro.h"
#include "kestro/filter.h"
#include "kestro/stop.h"
#include "kestro/storer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

void (*walk_extra_values)(const dos_ffblk *blk, const char *directory,
                          const char **values) = nullptr;

namespace {

const walk_rules *rules = nullptr;
walk_totals totals;

void attr_text(uint8_t attrib, char *dest)
{
    dest[0] = attrib & FA_HIDDEN ? 'H' : '-';
    dest[1] = attrib & FA_SYSTEM ? 'S' : '-';
    dest[2] = attrib & FA_RDONLY ? 'R' : '-';
    dest[3] = attrib & FA_ARCH ? 'A' : '-';
    dest[4] = '\0';
}

// A size as "%10llu" writes it: right-aligned in ten places, or wider.
void size_text(uint64_t size, char *dest)
{
    char digits[20];
    int n = 0;
    do {
        digits[n++] = char('0' + size % 10);
        size /= 10;
    } while (size > 0);
    int at = 0;
    for (int pad = 10 - n; pad > 0; pad--)
        dest[at++] = ' ';
    while (n > 0)
        dest[at++] = digits[--n];
    dest[at] = '\0';
}

void add_file(const dos_ffblk *blk, const char *directory)
{
    char size[24], date[11], time[9], attr[5];
    size_text(blk->size, size);
    fd(blk->date, date);
    ft(blk->time, time);
    attr_text(blk->attrib, attr);
    const char *values[STORER_VALUES] = {blk->name.c_str(), size,    date,    time,    attr,
                                         directory,         nullptr, nullptr, nullptr, nullptr};
    if (walk_extra_values)
        walk_extra_values(blk, directory, values);
    // Stored by the storing thread while the walk goes on; a refusal is counted.
    storer_add(values);
}

// "." and ".." lead back up; every other directory is walked, hidden ones too.
bool is_dot_entry(const std::string &name) { return name == "." || name == ".."; }

// A host name with a backslash has no DOS form: joined to its directory's text it
// would name another directory ("a\b"), or one already being walked ("x\..").
bool has_dos_name(const std::string &name) { return name.find('\\') == std::string::npos; }

// A directory that cannot be walked: the log line of the DOS interface (not in the
// host interface), and on standard error the host directory and the reason.
void report_unreadable(const std::string &drive, const std::string &host, const char *reason)
{
    totals.unreadable++;
    if (!rules || !rules->host)
        std::printf("Unable to access drive %s!\n", drive.c_str());
    std::fflush(stdout);
    if (rules && rules->before_error)
        rules->before_error();
    std::fprintf(stderr, "kestro: %s: %s\n", host.c_str(), reason);
}

// The host interface's filters on names: hidden names, excluded names.
bool name_left_out(std::string_view name, bool is_dir)
{
    if (!rules)
        return false;
    if (rules->no_hidden && name[0] == '.')
        return true;
    return excluded_name(rules->excludes, name, is_dir);
}

// The host interface's filters: those on names and on paths below the root,
// small files, and the database's own files.
bool left_out(const dos_ffblk *blk, const char *directory)
{
    if (!rules)
        return false;
    const bool is_dir = (blk->attrib & FA_DIREC) != 0;
    if (name_left_out(blk->name, is_dir))
        return true;
    if (has_path_patterns(rules->excludes) &&
        excluded_path(rules->excludes, path_below_root(directory) + blk->name, is_dir))
        return true;
    if (is_dir)
        return false;
    if (blk->size < rules->min_size)
        return true;
    return std::find(rules->skip.begin(), rules->skip.end(), std::make_pair(blk->dev, blk->ino)) !=
           rules->skip.end();
}

// The subdirectory enter_dir walks next: do_dir opens it from its parent.
struct next_subdirectory {
    dos_tree_dir *parent = nullptr;
    const std::string *name = nullptr;
    const std::string *text = nullptr; // its directory text
};

dos_tree *tree = nullptr; // the directories of the walk under way
next_subdirectory next_dir;

// Whether the walk enters a subdirectory of this name (what the loop of do_dir
// and enter_dir decide), so that only those are read ahead. Patterns of paths are
// left to the loop: one that leaves a directory out costs only its read ahead.
bool walk_enters(std::string_view name)
{
    return name != "." && name != ".." && name.find('\\') == std::string_view::npos &&
           !name_left_out(name, true);
}

// Walk a subdirectory as it is met. One without a DOS name is left out as one
// that cannot be read.
void enter_dir(const char *directory, dos_tree_dir *dir, const std::string &drive,
               const std::string &path, const std::string &name, isam_db *db, isam_index *index,
               const run_options *opt)
{
    if (is_dot_entry(name))
        return;
    if (!has_dos_name(name)) {
        report_unreadable(drive, walk_host_dir(directory) + "/" + name,
                          "a name with a backslash has no DOS form");
        return;
    }
    const std::string text = drive + path + name + "\\";
    next_dir = {dir, &name, &text};
    do_dir(text.c_str(), db, index, opt);
}

// A directory's listing, or the report of why it has none. An empty directory
// (a root without entries) gives the log line of the DOS interface only. A
// directory entered from its parent is opened from it.
dos_tree_dir *first_entry(const char *directory, const std::string &drive)
{
    const next_subdirectory next = next_dir;
    next_dir = next_subdirectory();
    const bool from_parent = next.text && *next.text == directory;
    errno = 0;
    dos_tree_dir *dir = from_parent ? dos_tree_open(tree, next.parent, next.name->c_str())
                                    : dos_tree_open(tree, nullptr, directory);
    if (dir)
        return dir;
    const int err = errno;
    if (err != ENOENT && err != 0)
        report_unreadable(drive, walk_host_dir(directory), std::strerror(err));
    else if (!rules || !rules->host)
        std::printf("Unable to access drive %s!\n", drive.c_str());
    return nullptr;
}

void show_directory(const char *directory, const run_options *opt)
{
    totals.dirs++;
    if (rules && rules->host) {
        if (rules->on_dir)
            rules->on_dir(directory);
        return;
    }
    if (opt->quiet != 'y') {
        con_puts(directory);
        con_write("\n\r", 2);
    }
    std::printf("%s\n", directory);
}

// The loop of do_dir over the directory's listing.
int walk_listing(const char *directory, isam_db *db, isam_index *index, const run_options *opt)
{
    std::string drive, path, name, ext;
    dos_fnsplit(directory, drive, path, name, ext);
    dos_tree_dir *dir = first_entry(directory, drive);
    if (!dir)
        return -1;
    show_directory(directory, opt);

    dos_ffblk blk;
    uint32_t counter = 0;
    // As the directory search's results: -1 once past the last entry. A listing
    // is never empty.
    int found = dos_tree_entry(tree, dir, 0, &blk) ? 0 : -1;
    for (size_t i = 0; found == 0 && !walk_stopped();
         found = dos_tree_entry(tree, dir, ++i, &blk) ? 0 : -1) {
        turn_progress(" BB", &counter);
        if (left_out(&blk, directory))
            continue;
        if (blk.attrib & FA_DIREC)
            enter_dir(directory, dir, drive, path, blk.name, db, index, opt);
        else
            add_file(&blk, directory);
    }
    dos_tree_close(tree, dir);
    return found;
}

} // namespace

void walk_set_rules(const walk_rules *r) { rules = r; }

const walk_totals &walk_get_totals()
{
    const storer_counts stored = storer_get_counts();
    totals.files = stored.stored;
    totals.not_stored = stored.refused;
    totals.store_error = stored.first_error;
    return totals;
}

bool walk_logs() { return !rules || !rules->host; }

std::string walk_host_dir(const char *directory)
{
    std::string drive, path, name, ext;
    dos_fnsplit(directory, drive, path, name, ext);
    const char *base = drive.size() == 2 ? dos_drive_dir((drive[0] & ~0x20) - 'A') : nullptr;
    std::string host = base ? base : drive;
    for (char c : path)
        host += c == '\\' ? '/' : c;
    while (host.size() > 1 && host.back() == '/')
        host.pop_back();
    if (host.rfind("//", 0) == 0)
        host.erase(0, 1);
    return host;
}

void turn_progress(const char *chars, uint32_t *counter)
{
    if (rules && rules->host)
        return;
    const char out[2] = {chars[*counter % 4], '\r'};
    con_write(out, 2);
    ++*counter;
}

namespace {

// Two digits of a value below 100, as "%02d" writes it.
char *two_digits(int value, char *dest)
{
    dest[0] = char('0' + value / 10);
    dest[1] = char('0' + value % 10);
    return dest + 2;
}

} // namespace

// "YYYY/MM/DD" ("%04d/%02d/%02d"): the year is 1980 to 2107, the rest below 100.
char *fd(uint16_t date, char *dest)
{
    const int year = 1980 + (date >> 9);
    char *at = two_digits(year / 100, dest);
    at = two_digits(year % 100, at);
    *at++ = '/';
    at = two_digits((date >> 5) & 0x0F, at);
    *at++ = '/';
    at = two_digits(date & 0x1F, at);
    *at = '\0';
    return dest;
}

// "HH:MM:SS" ("%02d:%02d:%02d"): every part is below 100.
char *ft(uint16_t time, char *dest)
{
    char *at = two_digits(time >> 11, dest);
    *at++ = ':';
    at = two_digits((time >> 5) & 0x3F, at);
    *at++ = ':';
    at = two_digits((time & 0x1F) * 2, at);
    *at = '\0';
    return dest;
}

int do_drive(int16_t drive, isam_db *db, isam_index *index, const run_options *opt)
{
    char root[4];
    std::snprintf(root, sizeof root, "%c:\\", 'A' + drive);
    return do_dir(root, db, index, opt);
}

int do_dir(const char *directory, isam_db *db, isam_index *index, const run_options *opt)
{
    // Called from outside a walk (a drive's root), do_dir begins one of its own.
    dos_tree *outer = tree;
    const bool own = !next_dir.text || *next_dir.text != directory || !tree;
    if (own) {
        tree = dos_tree_begin(walk_enters);
        storer_begin(db, index);
    }
    const int found = walk_listing(directory, db, index, opt);
    if (own) {
        // Every record handed over is in the catalogue before the walk returns.
        storer_end();
        dos_tree_end(tree);
        tree = outer;
    }
    return found;
}
