// The directory walk (do_drive, do_dir): every file of a drive becomes one record
// of seven text fields, each directory a line of the log; fd and ft format the DOS
// packed date and time. The DOS interface walks with it; the host interface has
// a walk of its own (hostui/hostwalk.cpp).
// The listings come from the host layer's tree listings (dos/tree.h), which open
// each subdirectory from its parent and read ahead the ones the walk will enter;
// a drive's walk is one such tree walk, made iteratively (an explicit path of
// open directories, no recursion per level). The records go to the catalogue
// through the storing thread (storer.h), which a drive's walk begins and ends.
#include "kestro/walk.h"

#include "dos/console.h"
#include "dos/find.h"
#include "dos/machine.h"
#include "dos/tree.h"
#include "kestro/dosui/kestro.h"
#include "kestro/shown.h"
#include "kestro/stop.h"
#include "kestro/storer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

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
    // Stored by the storing thread while the walk goes on; a refusal is counted.
    storer_add(values);
}

// "." and ".." lead back up; every other directory is walked, hidden ones too.
bool is_dot_entry(const std::string &name) { return name == "." || name == ".."; }

// A host name with a backslash has no DOS form: joined to its directory's text it
// would name another directory ("a\b"), or one already being walked ("x\..").
bool has_dos_name(const std::string &name) { return name.find('\\') == std::string::npos; }

// A directory that cannot be walked: the log line, and on standard error the
// host directory and the reason.
void report_unreadable(const std::string &drive, const std::string &host, const char *reason)
{
    totals.unreadable++;
    std::printf("Unable to access drive %s!\n", drive.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "kestro: %s: %s\n", message_shown(host, false).c_str(), reason);
}

// Whether the walk enters a subdirectory of this name (what walk_tree decides
// for a directory entry), so that only those are read ahead.
bool walk_enters(std::string_view name)
{
    return name != "." && name != ".." && name.find('\\') == std::string_view::npos;
}

// A directory's listing, or the report of why it has none: the top of the walk
// by its text, a subdirectory from its open parent. An empty directory (a root
// without entries) gives the log line only; so does, as find-first has it, one
// that can be listed but not searched.
dos_tree_dir *open_directory(dos_tree *tree, dos_tree_dir *parent, const char *name,
                             const char *directory, const std::string &drive)
{
    errno = 0;
    dos_tree_dir *dir = dos_tree_open(tree, parent, name);
    if (dir)
        return dir;
    const int err = errno;
    if (err != ENOENT && err != 0)
        report_unreadable(drive, walk_host_dir(directory), std::strerror(err));
    else
        std::printf("Unable to access drive %s!\n", drive.c_str());
    return nullptr;
}

void show_directory(const char *directory, const run_options *opt)
{
    totals.dirs++;
    if (opt->quiet != 'y') {
        con_puts(directory);
        con_write("\n\r", 2);
    }
    log_line(directory);
}

// One directory on the walk's path: its listing, the entry the walk is at (and
// the result of taking it: 0, or -1 past the last one), the length of its
// directory text in the walk's text, and its progress character.
struct walk_frame {
    dos_tree_dir *dir = nullptr;
    size_t at = 0;
    int found = 0;
    size_t text_len = 0;
    uint32_t counter = 0;
};

// Where a walk stands: the directories from its top to the one it lists, the
// text of that directory ("C:\\A\\B\\"; for the top, the text its
// subdirectories' texts begin with), and the entry last taken.
struct walk_state {
    dos_tree *tree = nullptr;
    const char *top = nullptr;
    std::string drive;
    std::string text;
    std::vector<walk_frame> path;
    dos_ffblk blk;
};

// The text of the directory the walk lists.
const char *listed_text(const walk_state &w) { return w.path.size() == 1 ? w.top : w.text.c_str(); }

// Take the next entry of the directory the walk lists.
void take_next(walk_state &w, walk_frame &f)
{
    f.found = dos_tree_entry(w.tree, f.dir, ++f.at, &w.blk) ? 0 : -1;
}

// Enter subdirectory NAME of the directory the walk lists: it becomes the one
// listed, or is reported as one that cannot be read (a name without a DOS form
// among them) and left out.
void enter_subdirectory(walk_state &w, const std::string &name, const run_options *opt)
{
    walk_frame &parent = w.path.back();
    if (!has_dos_name(name)) {
        report_unreadable(w.drive, walk_host_dir(listed_text(w)) + "/" + name,
                          "a name with a backslash has no DOS form");
        take_next(w, parent);
        return;
    }
    const size_t parent_len = w.text.size();
    w.text.append(name).push_back('\\');
    dos_tree_dir *dir = open_directory(w.tree, parent.dir, name.c_str(), w.text.c_str(), w.drive);
    if (!dir) {
        w.text.resize(parent_len);
        take_next(w, parent);
        return;
    }
    show_directory(w.text.c_str(), opt);
    walk_frame f;
    f.dir = dir;
    f.text_len = w.text.size();
    f.found = dos_tree_entry(w.tree, dir, 0, &w.blk) ? 0 : -1;
    w.path.push_back(f);
}

// Walk the tree below an open top directory, depth first in each listing's
// order, one directory at a time on an explicit path (no recursion per level):
// every file a record, every subdirectory entered as it is met. The top's last
// result as the directory search gives it: -1 once past its last entry, 0 when
// the walk was stopped.
int walk_tree(walk_state &w, const run_options *opt)
{
    for (;;) {
        walk_frame &f = w.path.back();
        if (f.found != 0 || walk_stopped()) {
            dos_tree_close(w.tree, f.dir);
            const int found = f.found;
            w.path.pop_back();
            if (w.path.empty())
                return found;
            w.text.resize(w.path.back().text_len);
            take_next(w, w.path.back());
            continue;
        }
        turn_progress(" BB", &f.counter);
        const bool directory = (w.blk.attrib & FA_DIREC) != 0;
        if (directory && is_dot_entry(w.blk.name)) {
            take_next(w, f);
        } else if (!directory) {
            add_file(&w.blk, listed_text(w));
            take_next(w, f);
        } else {
            const std::string name = w.blk.name;
            enter_subdirectory(w, name, opt);
        }
    }
}

// Catalogue the directory TOP and everything below it in one tree walk, its
// records stored into db under index.
int walk_from(const char *top, isam_db *db, isam_index *index, const run_options *opt)
{
    walk_state w;
    w.top = top;
    std::string path, name, ext;
    dos_fnsplit(top, w.drive, path, name, ext);
    w.tree = dos_tree_begin(walk_enters);
    storer_begin(db, index);
    dos_tree_dir *dir = open_directory(w.tree, nullptr, top, top, w.drive);
    int found = -1;
    if (dir) {
        show_directory(top, opt);
        w.text = w.drive + path;
        walk_frame f;
        f.dir = dir;
        f.text_len = w.text.size();
        f.found = dos_tree_entry(w.tree, dir, 0, &w.blk) ? 0 : -1;
        w.path.push_back(f);
        found = walk_tree(w, opt);
    }
    // Every record handed over is in the catalogue before the walk returns.
    storer_end();
    dos_tree_end(w.tree);
    return found;
}

} // namespace

const walk_totals &walk_get_totals()
{
    const storer_counts stored = storer_get_counts();
    totals.files = stored.stored;
    totals.not_stored = stored.refused;
    totals.store_error = stored.first_error;
    return totals;
}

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
    return walk_from(directory, db, index, opt);
}
