// The host layer's own records, shared by its modules and by its tests: the
// installed machine, the mount table, DOS name resolution. Other layers use the
// public headers (machine.h, file.h, find.h, ...) instead.
#pragma once

#include "dos/bytes.h"
#include "dos/file.h"
#include "dos/machine.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <dirent.h> // getdents64
#include <fcntl.h>  // AT_FDCWD
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

inline bool dos_is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline char dos_upper(char c) { return ascii_upper(c); }
inline char dos_lower(char c) { return ascii_lower(c); }

// One drive letter of the installed machine.
struct dos_drive {
    bool mapped = false;
    dos_drive_kind kind = DRIVE_LOCAL;
    std::string dir;              // absolute host directory, no trailing "/" except for "/"
    std::string base;             // true name of the root: C:\, \\SRV\SHARE\ or an explicit C:\WORK
    bool base_explicit = false;   // base was given as the drive's truename
    std::vector<std::string> cwd; // host names of the current directory below dir
    int dir_fd = -1;              // the directory held open (dos_drive_spec::dir_fd), or -1
};

// The installed machine.
struct dos_machine {
    int major = 6, minor = 22;
    char lastdrive = 'E';   // the structure has entries A: .. lastdrive
    int logical_drives = 5; // what selecting a drive reports
    bool no_cds = false;
    int current = 2; // current drive, A: = 0
    dos_drive drives[26];
    // Mount points that directory searches leave out, by parent host directory.
    std::unordered_map<std::string, std::vector<std::string>> hidden_mounts;
    std::unordered_set<std::string> hidden_points; // the same, as whole paths
    std::vector<uint8_t> arena; // emulated DOS memory: list of lists and the structure
};

// The installed machine; when none is installed, the environment's is installed
// first. Null when that fails.
dos_machine *dos_machine_get();

// Lay out the list of lists and the current directory structure in m.arena.
void dos_lol_build(dos_machine &m);

// True when host directory dir is path or one of its ancestors.
bool dos_dir_holds(const std::string &dir, const std::string &path);
// True when dir holds path and a walk from dir reaches it: no mount point that
// searches leave out lies between them.
bool dos_dir_reaches(const dos_machine &m, const std::string &dir, const std::string &path);

// ---- mount table

struct dos_mount {
    int id = 0, parent = 0;
    unsigned major = 0, minor = 0;
    std::string root;  // path inside the filesystem that is mounted
    std::string point; // mount point
    std::string fstype;
    std::string source;
    std::string super_opts;
};

// The lines of a /proc/self/mountinfo text that parse, octal escapes decoded.
std::vector<dos_mount> dos_mounts_parse(const char *text);
// The whole text of /proc/self/mountinfo; empty when it cannot be read.
std::string dos_mounts_read();
bool dos_fs_is_network(const std::string &fstype);
// True for a real filesystem: a network one, or one backed by a block device.
bool dos_mount_is_real(const dos_mount &m);
// The UNC name (\\SERVER\SHARE\) of a network mount source, or empty.
std::string dos_unc_from_source(const std::string &source);
// The mount whose mount point is the deepest ancestor of path (the last such entry
// of the table), or null.
const dos_mount *dos_mount_of(const std::vector<dos_mount> &mounts, const std::string &path);

// The default map from parsed mount entries; is_dir tells whether a mount point is
// a directory (the real check stats it).
int dos_default_map(const std::vector<dos_mount> &mounts, dos_machine_spec &spec,
                    bool (*is_dir)(const std::string &path));

// ---- DOS names

struct dos_resolved {
    int drive = -1;                 // A: = 0
    std::vector<std::string> comps; // host names below the drive's directory
    std::string host;               // the host path
    // What the host calls are given: at_path relative to at_fd (the host path and
    // AT_FDCWD, or the names below a drive held open and its descriptor).
    int at_fd = AT_FDCWD;
    std::string at_path;
};

// Resolve a DOS name (drive, absolute or relative path) to a host path, looking
// each component up without regard to case. 0, or -1 with errno set (ENOENT for a
// drive that does not exist).
int dos_resolve(const char *name, dos_resolved &out);
int dos_resolve_on(const dos_machine &m, const char *name, dos_resolved &out);
// The two steps of it: the drive and the components as written ("." and ".." taken
// out), with the host path they spell; and the lookup of each component.
int dos_parse_name(const dos_machine &m, const char *name, dos_resolved &out);
void dos_lookup(const dos_machine &m, dos_resolved &r);

// The true name of host path `host`, reached through drive `drive` of m (which holds it).
std::string dos_truename_of(const dos_machine &m, int drive, const std::string &host);

// The names of host path below its ancestor dir.
std::vector<std::string> dos_components_below(const std::string &dir, const std::string &path);

// Host path of drive dir plus components.
std::string dos_join_host(const std::string &dir, const std::vector<std::string> &comps);

// ---- directory entries through DOS eyes

struct stat;
// A name against a DOS wildcard pattern, without regard to ASCII case.
bool dos_match(std::string_view pattern, std::string_view name);
// A modification time packed as DOS packs it, in local time, clamped to 1980..2107.
void dos_pack_time(int64_t t, uint16_t &time, uint16_t &date);
// The packed times of the seconds met lately, so that a walk that meets the same
// second many times (the files of one installation, of one copy) converts it
// once: a table by second, owned by one thread.
struct dos_time_memo {
    static constexpr size_t SLOTS = 1024;
    struct slot {
        int64_t t = 0;
        uint16_t time = 0, date = 0;
        bool used = false;
    };
    slot slots[SLOTS];
};
// dos_pack_time through a memo: the same result.
void dos_pack_time_memo(dos_time_memo &memo, int64_t t, uint16_t &time, uint16_t &date);
// The attribute byte of a host entry.
uint8_t dos_attrib(const struct stat &st, std::string_view name);
// A directory's listing as both searches keep it: every name back to back, and an
// entry per name with what its directory entry tells.
struct dos_listing {
    struct entry {
        uint32_t name; // offset of the name in names
        uint32_t len;
        uint8_t attrib;
        uint16_t time, date;
        uint64_t size;
        uint64_t dev, ino;
    };
    std::string names;
    std::vector<entry> entries;
};
// Add an entry with its attribute byte; st gives its size, time and identity (null:
// they stay 0, for a directory the walk needs only the name of).
void dos_listing_add(dos_listing &l, std::string_view name, uint8_t attrib, const struct stat *st);
// The entry dos_listing_add makes, for a name already in the listing's names at
// offset name.
dos_listing::entry dos_listing_make(uint32_t name, uint32_t len, uint8_t attrib,
                                    const struct stat *st, dos_time_memo *memo = nullptr);
struct dos_ffblk;
// Entry i of a listing as a search gives it back.
void dos_listing_entry(const dos_listing &l, size_t i, dos_ffblk *blk);

// Every entry of the directory at dfd but "." and "..", read with getdents64
// through buf, handed to each(entry); each batch getdents64 gives goes to
// batch(buf, bytes) before its entries. 0 at the end of the directory, -1 (errno)
// when it cannot be read.
template <class Each, class Batch>
int dos_each_dirent(int dfd, char *buf, size_t size, Each each, Batch batch)
{
    for (;;) {
        ssize_t n = getdents64(dfd, buf, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            return 0;
        batch(static_cast<const char *>(buf), size_t(n));
        for (ssize_t at = 0; at < n;) {
            const struct dirent64 *e = reinterpret_cast<const struct dirent64 *>(buf + at);
            at += e->d_reclen;
            std::string_view name = e->d_name;
            if (name != "." && name != "..")
                each(e);
        }
    }
}

// The entries dos_each_dirent gives but symbolic links (as the entry's type
// tells) and the names in hidden (the mount points searches leave out; may be
// null).
template <class Each, class Batch>
int dos_each_entry(int dfd, char *buf, size_t size, const std::vector<std::string> *hidden,
                   Each each, Batch batch)
{
    return dos_each_dirent(
        dfd, buf, size,
        [&](const struct dirent64 *e) {
            if (e->d_type == DT_LNK)
                return;
            if (hidden && std::find(hidden->begin(), hidden->end(), std::string_view(e->d_name)) !=
                              hidden->end())
                return;
            each(e);
        },
        batch);
}
template <class Each>
int dos_each_entry(int dfd, char *buf, size_t size, const std::vector<std::string> *hidden,
                   Each each)
{
    return dos_each_entry(dfd, buf, size, hidden, each, [](const char *, size_t) {});
}
// For tests: called with the directory and the name just before a listed entry is
// stat'ed (to make entries vanish in between).
extern void (*dos_find_stat_hook)(int dirfd, const char *name);

// ---- fault injection

// Count one call of op; true (errno EIO) when this call is the one armed to fail.
bool dos_fault_hit(dos_fault_op op);
