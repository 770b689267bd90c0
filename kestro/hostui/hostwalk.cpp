// The host interface's walk. Each operand is stat'ed (links followed): a
// directory is walked, a file is a candidate itself. The walk keeps an explicit
// stack of the open directories from the top down and one path text that grows
// and shrinks with it, so neither the depth of a tree nor the length of its
// paths costs more than one frame and one name per level. A directory is
// entered once, whatever path leads to it (a second operand, a bind mount, a
// loop), by its device and inode. Each directory becomes one record of the
// catalogue and its files refer to it by number.
#include "kestro/hostui/hostwalk.h"

#include "dos/tree.h"
#include "kestro/catalogue.h"
#include "kestro/filter.h"
#include "kestro/hostui/group.h"
#include "kestro/hostui/idset.h"
#include "kestro/shown.h"
#include "kestro/stop.h"
#include "kestro/storer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <sys/stat.h>

namespace {

using host_tree = dos_tree;
using host_dir = dos_tree_dir;

// One walk's state, passed down the calls.
struct host_walker {
    host_walker(const host_walk_rules &r, host_walk_totals &t) : rules(r), totals(t) {}
    const host_walk_rules &rules;
    host_walk_totals &totals;
    host_tree *tree = nullptr;
    uint64_t next_dir = 1;
    id_set entered;                            // directories walked
    id_set linked;                             // files with more than one link, met once
    std::map<std::string, uint64_t> file_tops; // directories of file operands, by path
};

// The rules of the walk under way, for the listing's helpers: which
// subdirectories the walk will enter, so that only those are read ahead. The
// listing's callback takes a name alone, so this one pointer is the walk's only
// state outside its arguments; set while a walk runs, read only.
const host_walk_rules *reading_ahead = nullptr;

struct frame {
    host_dir *dir;
    uint64_t number;
    size_t next = 0;    // the next entry to take
    size_t path_at = 0; // the length of the path text above this directory
};

void say_error(const host_walker &w, const std::string &what, const char *why)
{
    if (w.rules.before_error)
        w.rules.before_error();
    std::fprintf(stderr, "kestro: %s: %s\n", message_shown(what, true).c_str(), why);
}

void unreadable(host_walker &w, const std::string &what, int err)
{
    w.totals.unreadable++;
    say_error(w, what, std::strerror(err));
}

std::string dir_key(uint64_t number)
{
    char text[24];
    std::snprintf(text, sizeof text, "\x01%016llX", (unsigned long long)number);
    return text;
}

// Seconds, "." and nine digits of nanoseconds ("%lld.%09u"), ended by a NUL,
// in text (40 bytes).
const char *mtime_text(char *text, int64_t sec, uint32_t nsec)
{
    if (nsec >= 1000000000) { // no host gives it; printf's form all the same
        std::snprintf(text, 40, "%lld.%09u", (long long)sec, nsec);
        return text;
    }
    char *p = std::to_chars(text, text + 20, sec).ptr;
    *p++ = '.';
    for (int k = 8; k >= 0; k--, nsec /= 10)
        p[k] = char('0' + nsec % 10);
    p[9] = '\0';
    return text;
}

void store(const std::string *values)
{
    const char *v[STORER_VALUES] = {};
    for (int i = 0; i < HOST_FIELDS; i++)
        v[i] = values[i].empty() ? nullptr : values[i].c_str();
    storer_add(v);
}

void store_header()
{
    std::string v[HOST_FIELDS];
    v[H_FOLD] = "\x01";
    v[H_NAME] = HOST_TITLE;
    v[H_TYPE] = "v";
    v[H_SIZE] = HOST_VERSION;
    v[H_HASH] = catalogue_host_name(); // the machine whose files these are
    v[H_DEV] = catalogue_machine_id();
    store(v);
}

uint64_t store_dir(host_walker &w, const std::string &name, uint64_t parent, uint64_t dev,
                   uint64_t ino)
{
    const uint64_t number = w.next_dir++;
    std::string v[HOST_FIELDS];
    v[H_FOLD] = dir_key(number);
    v[H_NAME] = name;
    v[H_TYPE] = "d";
    if (parent)
        v[H_DIR] = std::to_string(parent);
    v[H_DEV] = std::to_string(dev);
    v[H_INO] = std::to_string(ino);
    store(v);
    w.totals.dirs++;
    return number;
}

// The filters on names (kestro/filter.h): hidden names, patterns without a '/'.
bool name_left_out(const host_walk_rules &r, std::string_view name, bool is_dir)
{
    if (r.no_hidden && name[0] == '.')
        return true;
    return excluded_name(r.excludes, name, is_dir);
}

// The patterns with a '/' over an entry of the directory at path, below the top.
bool path_left_out(const host_walk_rules &r, const std::string &top, const std::string &path,
                   const dos_host_entry &e)
{
    if (!has_path_patterns(r.excludes))
        return false;
    size_t from = std::min(top.size(), path.size());
    while (from < path.size() && path[from] == '/')
        from++;
    std::string below = path.substr(from);
    if (!below.empty())
        below += '/';
    return excluded_path(r.excludes, below + e.name, S_ISDIR(e.mode));
}

bool file_left_out(const host_walker &w, const dos_host_entry &e)
{
    if (!S_ISREG(e.mode) && !w.rules.all_types)
        return true;
    if (e.size < w.rules.min_size)
        return true;
    return std::find(w.rules.skip.begin(), w.rules.skip.end(), std::make_pair(e.dev, e.ino)) !=
           w.rules.skip.end();
}

// The decimal text of v, ended by a NUL, in text (room for 21 bytes at least);
// what std::to_string gives.
const char *decimal(char *text, uint64_t v)
{
    char *end = std::to_chars(text, text + 21, v).ptr;
    *end = '\0';
    return text;
}

// A file's record. A walk counts the further paths of a file met before (hard
// links); a file operand, perhaps also met by a walk by the same path, does not.
// The values are put together without a text of their own (but the fold key):
// the storing copies them.
void store_file(host_walker &w, const dos_host_entry &e, uint64_t dir, bool count_links = true)
{
    const char type[2] = {host_type_letter(e.mode), '\0'};
    char dir_text[24], size[24], mtime[40], dev[24], ino[24], nlink[24];
    const char *v[STORER_VALUES] = {};
    // The fold key is left to the storing thread (fold_from_name).
    v[H_NAME] = e.name.empty() ? nullptr : e.name.c_str();
    v[H_TYPE] = type;
    v[H_DIR] = decimal(dir_text, dir);
    v[H_SIZE] = decimal(size, e.size);
    v[H_MTIME] = mtime_text(mtime, e.mtime_sec, e.mtime_nsec);
    v[H_DEV] = decimal(dev, e.dev);
    v[H_INO] = decimal(ino, e.ino);
    v[H_NLINK] = decimal(nlink, e.nlink);
    storer_add(v);
    w.totals.files++;
    if (count_links && e.nlink > 1 && !id_insert(w.linked, e.dev, e.ino))
        w.totals.hard_links++;
}

bool enters(std::string_view name)
{
    // Patterns of paths are left to the walk: one that leaves a directory out
    // costs only its read ahead.
    return !reading_ahead || !name_left_out(*reading_ahead, name, true);
}

void enter_path(std::string &path, const std::string &name)
{
    if (path.empty() || path.back() != '/')
        path += '/';
    path += name;
}

// Open a subdirectory met in the listing of f and push it; false when it is left
// out or cannot be opened.
bool enter_subdirectory(host_walker &w, std::vector<frame> &stack, std::string &path,
                        const dos_host_entry &e, uint64_t top_dev)
{
    if (w.rules.one_device && e.dev != top_dev)
        return false;
    if (id_contains(w.entered, e.dev, e.ino))
        return false;
    const size_t at = path.size();
    enter_path(path, e.name);
    errno = 0;
    host_dir *d = dos_tree_open_host(w.tree, stack.back().dir, e.name.c_str());
    if (!d) {
        unreadable(w, path, errno ? errno : EIO);
        path.resize(at);
        return false;
    }
    dos_host_entry self;
    dos_tree_host_self(d, &self);
    id_insert(w.entered, self.dev, self.ino);
    stack.push_back({d, store_dir(w, e.name, stack.back().number, self.dev, self.ino), 0, at});
    if (w.rules.on_dir)
        w.rules.on_dir(path, w.totals);
    return true;
}

// Walk the directory top (an absolute host path) and everything below it.
void walk_top(host_walker &w, const std::string &top)
{
    errno = 0;
    host_dir *root = dos_tree_open_host(w.tree, nullptr, top.c_str());
    if (!root) {
        unreadable(w, top, errno ? errno : EIO);
        return;
    }
    dos_host_entry self;
    dos_tree_host_self(root, &self);
    const uint64_t top_dev = self.dev, top_ino = self.ino;
    if (!id_insert(w.entered, top_dev, top_ino)) {
        dos_tree_close(w.tree, root); // walked already, as or below another operand
        return;
    }
    std::string path = top;
    std::vector<frame> stack;
    stack.push_back({root, store_dir(w, top, 0, top_dev, top_ino), 0, 0});
    if (w.rules.on_dir)
        w.rules.on_dir(path, w.totals);
    dos_host_entry e;
    while (!stack.empty() && !walk_stopped()) {
        frame &f = stack.back();
        if (!dos_tree_host_entry(w.tree, f.dir, f.next++, &e)) {
            // Entries whose stat failed (a directory listed but not searchable).
            if (const int err = dos_tree_host_error(f.dir))
                unreadable(w, path, err);
            dos_tree_close(w.tree, f.dir);
            path.resize(f.path_at);
            stack.pop_back();
            continue;
        }
        if (name_left_out(w.rules, e.name, S_ISDIR(e.mode)) || path_left_out(w.rules, top, path, e))
            continue;
        if (S_ISDIR(e.mode))
            enter_subdirectory(w, stack, path, e, top_dev);
        else if (!file_left_out(w, e))
            store_file(w, e, f.number);
    }
    for (; !stack.empty(); stack.pop_back())
        dos_tree_close(w.tree, stack.back().dir);
}

// A file operand: a candidate itself, in the directory that holds it.
void walk_file(host_walker &w, const std::string &real)
{
    const size_t slash = real.rfind('/');
    const std::string dir = slash == 0 ? "/" : real.substr(0, slash);
    dos_host_entry e;
    struct stat st;
    if (lstat(real.c_str(), &st) != 0) {
        unreadable(w, real, errno);
        return;
    }
    e.name = real.substr(slash + 1);
    dos_host_facts(st, &e);
    if (file_left_out(w, e))
        return;
    auto [at, added] = w.file_tops.emplace(dir, 0);
    if (added) {
        struct stat ds;
        const bool known = stat(dir.c_str(), &ds) == 0;
        at->second =
            store_dir(w, dir, 0, known ? uint64_t(ds.st_dev) : 0, known ? uint64_t(ds.st_ino) : 0);
        w.totals.dirs--; // not listed: only the file's place
    }
    store_file(w, e, at->second, false);
}

void walk_operand(host_walker &w, const std::string &operand)
{
    char real[PATH_MAX];
    struct stat st;
    if (stat(operand.c_str(), &st) != 0 || !realpath(operand.c_str(), real)) {
        unreadable(w, operand, errno);
        return;
    }
    if (S_ISDIR(st.st_mode))
        walk_top(w, real);
    else
        walk_file(w, real);
}

} // namespace

char host_type_letter(uint32_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return 'f';
    case S_IFLNK:
        return 'l';
    case S_IFIFO:
        return 'p';
    case S_IFSOCK:
        return 's';
    case S_IFCHR:
        return 'c';
    case S_IFBLK:
        return 'b';
    case S_IFDIR:
        return 'd';
    default:
        return '?';
    }
}

namespace {

// A file's stored fold key, made from its name by the storing thread.
void make_fold(const char *name, std::string &out) { out = stored_fold_key(name); }
const storer_derived fold_from_name = {H_FOLD, H_NAME, make_fold};

} // namespace

void host_walk(isam_db *db, const std::vector<std::string> &operands, const host_walk_rules &rules,
               host_walk_totals *totals)
{
    host_walker w(rules, *totals);
    reading_ahead = &rules;
    w.tree = dos_tree_begin_host(enters);
    storer_begin(db, nullptr, &fold_from_name);
    store_header();
    if (!w.tree) {
        totals->unreadable++;
        say_error(w, "the walk", std::strerror(ENOMEM));
    }
    for (size_t i = 0; w.tree && i < operands.size() && !walk_stopped(); i++)
        walk_operand(w, operands[i]);
    storer_end();
    if (w.tree)
        dos_tree_end(w.tree);
    reading_ahead = nullptr;
    const storer_counts counts = storer_get_counts();
    totals->not_stored = counts.refused;
    totals->store_error = counts.first_error;
    totals->store_cause = counts.first_cause;
}
