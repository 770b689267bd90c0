// Directory search: host directory entries seen through DOS eyes (attribute byte,
// packed local time and date, size, name), found by DOS wildcard pattern and
// attribute mask; and the splitting of a path into drive, directory, name, extension.
//
// find-first reads the directory once and stats each entry whose name matches, once
// (without following symbolic links); the search then holds that one listing until it
// ends or is closed.
#include "dos/find.h"

#include "dos/console.h"
#include "dos/dosint.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <dirent.h> // getdents64
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

void (*dos_find_stat_hook)(int dirfd, const char *name) = nullptr;

struct dos_find_state : dos_listing {
    size_t next = 0;
};

namespace {

// One part (base name or extension) against its pattern: "*" matches any run of
// characters, "?" one character, or none at the end of the part. Only the pattern's
// "*" and "?" are wildcards: in the name they are characters like any other, so a
// pattern's "*" is taken as a wildcard before it is compared with the name.
bool match_part(std::string_view pat, std::string_view s)
{
    size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
    while (i < s.size()) {
        if (p < pat.size() && pat[p] == '*') {
            star = p++;
            mark = i;
        } else if (p < pat.size() && (pat[p] == '?' || dos_lower(pat[p]) == dos_lower(s[i]))) {
            p++;
            i++;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            i = ++mark;
        } else {
            return false;
        }
    }
    while (p < pat.size() && (pat[p] == '*' || pat[p] == '?'))
        p++;
    return p == pat.size();
}

// Base name and extension at the last dot; "." and ".." are base names.
void split_name(std::string_view s, std::string_view &base, std::string_view &ext)
{
    size_t dot = s == "." || s == ".." ? std::string_view::npos : s.rfind('.');
    base = s.substr(0, dot);
    ext = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
}

} // namespace

bool dos_match(std::string_view pattern, std::string_view name)
{
    std::string_view pb, pe, nb, ne;
    split_name(pattern, pb, pe);
    split_name(name, nb, ne);
    return match_part(pb, nb) && match_part(pe, ne);
}

void dos_pack_time(int64_t t, uint16_t &time, uint16_t &date)
{
    std::time_t when = std::time_t(t);
    struct std::tm tm;
    bool ok = localtime_r(&when, &tm) != nullptr;
    long year = ok ? long(tm.tm_year) + 1900 : (t < 0 ? 0 : 9999);
    if (year < 1980) {
        date = (1 << 5) | 1; // 1980-01-01 00:00:00
        time = 0;
    } else if (year > 2107) {
        date = uint16_t((127 << 9) | (12 << 5) | 31); // 2107-12-31 23:59:58
        time = uint16_t((23 << 11) | (59 << 5) | 29);
    } else {
        date = uint16_t(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
        time = uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    }
}

void dos_pack_time_memo(dos_time_memo &memo, int64_t t, uint16_t &time, uint16_t &date)
{
    dos_time_memo::slot &s = memo.slots[uint64_t(t) % dos_time_memo::SLOTS];
    if (!s.used || s.t != t) {
        dos_pack_time(t, s.time, s.date);
        s.t = t;
        s.used = true;
    }
    time = s.time;
    date = s.date;
}

uint8_t dos_attrib(const struct stat &st, std::string_view name)
{
    uint8_t a = 0;
    if (S_ISDIR(st.st_mode))
        a |= FA_DIREC;
    else if (S_ISREG(st.st_mode))
        a |= FA_ARCH;
    else
        a |= FA_SYSTEM; // devices, FIFOs, sockets
    if ((st.st_mode & 0222) == 0)
        a |= FA_RDONLY;
    if (!name.empty() && name[0] == '.' && name != "." && name != "..")
        a |= FA_HIDDEN;
    return a;
}

namespace {

// DOS's mask rule: plain entries always match; hidden, system and directory entries
// only when each of those bits they carry is in the mask.
bool mask_admits(uint8_t attrib, int mask)
{
    return (attrib & (FA_HIDDEN | FA_SYSTEM | FA_DIREC) & ~mask) == 0;
}

void add_entry(dos_find_state &s, std::string_view name, const struct stat &st)
{
    dos_listing_add(s, name, dos_attrib(st, name), &st);
}

// Read the directory at dfd: every entry matching the pattern and the mask, except
// symbolic links, mount points in hidden, and entries that vanished. -1 when the
// directory cannot be read.
int list_directory(int dfd, const std::string &pattern, int mask,
                   const std::vector<std::string> *hidden, dos_find_state &s)
{
    // The listing is taken whole before find-first returns, so one buffer serves
    // every search.
    alignas(struct dirent64) static char buf[32768];
    return dos_each_entry(dfd, buf, sizeof buf, hidden, [&](const struct dirent64 *e) {
        std::string_view name = e->d_name;
        if (!dos_match(pattern, name))
            return;
        if (dos_find_stat_hook)
            dos_find_stat_hook(dfd, e->d_name);
        struct stat st;
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
            return;
        if (mask_admits(dos_attrib(st, name), mask))
            add_entry(s, name, st);
    });
}

// Open the directory a search names: as written when it exists so, else with each
// component looked up without regard to case.
int open_directory(const dos_machine &m, const std::string &dirpart, dos_resolved &r)
{
    if (dos_parse_name(m, dirpart.c_str(), r) < 0)
        return -1;
    int dfd = open(r.host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 && (errno == ENOENT || errno == ENOTDIR) && !r.comps.empty()) {
        dos_lookup(m, r);
        dfd = open(r.host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    return dfd;
}

} // namespace

dos_listing::entry dos_listing_make(uint32_t name, uint32_t len, uint8_t attrib,
                                    const struct stat *st, dos_time_memo *memo)
{
    dos_listing::entry e{};
    e.name = name;
    e.len = len;
    e.attrib = attrib;
    if (st) {
        e.size = uint64_t(st->st_size);
        e.dev = uint64_t(st->st_dev);
        e.ino = uint64_t(st->st_ino);
        if (memo)
            dos_pack_time_memo(*memo, int64_t(st->st_mtime), e.time, e.date);
        else
            dos_pack_time(int64_t(st->st_mtime), e.time, e.date);
    }
    return e;
}

void dos_listing_add(dos_listing &l, std::string_view name, uint8_t attrib, const struct stat *st)
{
    const auto at = uint32_t(l.names.size());
    l.names.append(name);
    l.entries.push_back(dos_listing_make(at, uint32_t(name.size()), attrib, st));
}

void dos_listing_entry(const dos_listing &l, size_t i, dos_ffblk *blk)
{
    const dos_listing::entry &e = l.entries[i];
    blk->attrib = e.attrib;
    blk->time = e.time;
    blk->date = e.date;
    blk->size = e.size;
    blk->dev = e.dev;
    blk->ino = e.ino;
    blk->name.assign(l.names, e.name, e.len);
}

int dos_findfirst(const char *pattern, dos_ffblk *blk, int attrib)
{
    if (!blk)
        return -1;
    dos_findclose(blk);
    std::string text = pattern ? pattern : "";
    size_t cut = text.find_last_of("\\/");
    if (cut == std::string::npos)
        cut = text.size() >= 2 && text[1] == ':' ? 1 : std::string::npos;
    std::string dirpart = cut == std::string::npos ? std::string() : text.substr(0, cut + 1);
    std::string last = cut == std::string::npos ? text : text.substr(cut + 1);

    dos_machine *m = dos_machine_get();
    if (!m || last.empty() || attrib == FA_LABEL) {
        errno = ENOENT;
        return -1; // there are no volume labels on this machine
    }
    // Reading a directory may take long (a large one, a slow network): what the
    // console holds goes out first rather than waiting for the next console write.
    con_flush();
    if (dos_fault_hit(FAULT_DIR))
        return -1;
    dos_resolved r;
    int dfd = open_directory(*m, dirpart, r);
    if (dfd < 0)
        return -1;

    auto *s = new dos_find_state;
    // "." and ".." lead every directory but a drive's root.
    if (!r.comps.empty() && (attrib & FA_DIREC))
        for (const char *dot : {".", ".."}) {
            struct stat st;
            if (dos_match(last, dot) && fstatat(dfd, dot, &st, 0) == 0)
                add_entry(*s, dot, st);
        }
    size_t dots = s->entries.size();
    auto hidden = m->hidden_mounts.find(r.host);
    int listed = list_directory(dfd, last, attrib,
                                hidden == m->hidden_mounts.end() ? nullptr : &hidden->second, *s);
    int err = errno;
    close(dfd);
    if (listed < 0 || s->entries.empty()) {
        delete s;
        errno = listed < 0 ? err : ENOENT;
        return -1;
    }
    const std::string &names = s->names;
    std::sort(s->entries.begin() + long(dots), s->entries.end(),
              [&names](const dos_find_state::entry &a, const dos_find_state::entry &b) {
                  return std::string_view(names.data() + a.name, a.len) <
                         std::string_view(names.data() + b.name, b.len);
              });
    blk->state = s;
    return dos_findnext(blk);
}

int dos_findnext(dos_ffblk *blk)
{
    if (!blk || !blk->state)
        return -1;
    dos_find_state *s = blk->state;
    if (s->next >= s->entries.size()) {
        dos_findclose(blk);
        errno = ENOENT;
        return -1;
    }
    dos_listing_entry(*s, s->next++, blk);
    return 0;
}

void dos_findclose(dos_ffblk *blk)
{
    if (!blk)
        return;
    delete blk->state;
    blk->state = nullptr;
}

void dos_fnsplit(const char *path, std::string &drive, std::string &dir, std::string &name,
                 std::string &ext)
{
    std::string_view p = path ? path : "";
    drive.clear();
    if (p.size() >= 2 && p[1] == ':') {
        drive.assign(p.substr(0, 2));
        p.remove_prefix(2);
    }
    size_t slash = p.find_last_of("\\/");
    dir.assign(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
    std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    std::string_view base, extension;
    split_name(last, base, extension);
    name.assign(base);
    ext.assign(last.size() > base.size() ? last.substr(base.size()) : std::string_view());
}
