// Kept catalogues: --from and --check make one readable as the private
// directory's database, --keep puts a new one in place of NAME.DB and NAME.IDX,
// and --check verifies one.
//
// --keep replaces only a catalogue, never writes through a link or into anything
// but a regular file, and leaves after a crash at any moment either the old pair or
// the new one. The new files are made beside the targets (NAME.DB.kestro-new and
// NAME.IDX.kestro-new: moved there from the private directory, or copied into files
// made with O_EXCL | O_NOFOLLOW when it lies on another filesystem) and synced;
// then a marker NAME.kestro-replacing is made, the two are renamed into place and
// the marker is removed. A marker found later says that the new pair was whole
// when the renames began: whichever use of NAME comes next (--keep, --from,
// --check) renames what is left and removes it. A lock on NAME's directory keeps
// two runs from replacing the same catalogue at once.
#include "kestro/hostui/run.h"

#include "dos/bytes.h"
#include "isam/checkdb.h"
#include "isam/isam.h"
#include "kestro/catalogue.h"
#include "kestro/stop.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *NEW_SUFFIX = ".kestro-new";
constexpr const char *MARKER_SUFFIX = ".kestro-replacing";
constexpr const char *EXTENSIONS[] = {".DB", ".IDX"};
constexpr const char *ONLY_A_CATALOGUE = "--keep replaces only a catalogue";

// NAME split into its directory and its last component.
void split_name(const std::string &name, std::string &dir, std::string &base)
{
    const size_t slash = name.rfind('/');
    dir = slash == std::string::npos ? "." : name.substr(0, slash ? slash : 1);
    base = slash == std::string::npos ? name : name.substr(slash + 1);
}

// The directory of a kept catalogue, open, and the catalogue's name in it.
struct kept_place {
    std::string base;
    int dir = -1;
    kept_place() = default;
    kept_place(const kept_place &) = delete;
    kept_place &operator=(const kept_place &) = delete;
    ~kept_place()
    {
        if (dir >= 0)
            close(dir);
    }
    std::string file(const char *ext) const { return base + ext; }
    std::string new_file(const char *ext) const { return base + ext + NEW_SUFFIX; }
    std::string marker() const { return base + MARKER_SUFFIX; }
};

int fail_with(std::string &why, const char *text = nullptr)
{
    why = text ? text : std::strerror(errno);
    return -1;
}

int open_place(const std::string &name, kept_place &p, std::string &why)
{
    std::string dir;
    split_name(name, dir, p.base);
    p.dir = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return p.dir < 0 ? fail_with(why) : 1;
}

// One run at a time replaces the catalogues of a directory, or finishes their
// replacement.
int lock_place(const kept_place &p, std::string &why)
{
    int got;
    do
        got = flock(p.dir, LOCK_EX | LOCK_NB);
    while (got != 0 && errno == EINTR);
    if (got == 0)
        return 1;
    return fail_with(why, errno == EWOULDBLOCK ? isammsg(IE_LOCKED) : nullptr);
}

bool read_exactly(int fd, void *buf, size_t size, off_t at)
{
    return pread(fd, buf, size, at) == ssize_t(size);
}

// A data file whose header names a catalogue's fields.
bool is_catalogue_data(int fd)
{
    uint8_t head[4];
    if (!read_exactly(fd, head, sizeof head, 0))
        return false;
    const uint16_t names_len = get_le16(head);
    const auto nfields = int16_t(get_le16(head + 2));
    if (nfields <= 0 || names_len > UINT16_MAX - 4)
        return false;
    std::vector<char> text(size_t(names_len) + 1, '\0');
    if (!read_exactly(fd, text.data(), names_len, 4))
        return false;
    std::vector<std::string> names;
    for (size_t at = 0; at < names_len && names.size() < size_t(nfields);
         at += names.back().size() + 1)
        names.emplace_back(text.data() + at);
    return names.size() == size_t(nfields) && catalogue_fields_known(names);
}

// An index file whose control block is sound: a block size the tree library
// accepts and the parity of its twelve words.
bool is_catalogue_index(int fd)
{
    uint8_t block[26];
    if (!read_exactly(fd, block, sizeof block, 0))
        return false;
    const auto blksize = int16_t(get_le16(block));
    uint16_t parity = 0;
    for (int i = 0; i < 12; i++)
        parity ^= get_le16(block + 2 * i);
    return blksize >= 33 && parity == get_le16(block + 24);
}

// An existing file of the catalogue that --keep may replace: a regular file (never
// opened when it is not, so a FIFO cannot block the run), of a catalogue, and held
// by no other run. Absent is as good. 1, or -1 with the reason.
int replaceable(const kept_place &p, const char *ext, std::string &why)
{
    const std::string file = p.file(ext);
    struct stat st;
    if (fstatat(p.dir, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 1 : fail_with(why);
    if (!S_ISREG(st.st_mode)) {
        why = std::string("not a regular file: ") + ONLY_A_CATALOGUE;
        return -1;
    }
    const int fd = openat(p.dir, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail_with(why);
    const bool data = std::strcmp(ext, ".DB") == 0;
    const bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      (data ? is_catalogue_data(fd) : is_catalogue_index(fd));
    const bool held = ours && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    if (!ours) {
        why = std::string("not a catalogue's ") + (data ? "data" : "index") +
              " file: " + ONLY_A_CATALOGUE;
        return -1;
    }
    // Another run that holds it is working on that catalogue.
    return held ? fail_with(why, isammsg(IE_LOCKED)) : 1;
}

int sync_dir(const kept_place &p, std::string &why)
{
    return fsync(p.dir) == 0 ? 1 : fail_with(why);
}

// Finish a replacement a crash interrupted: rename the new files that are still
// beside their targets, then remove the marker. Without a marker, nothing to do.
int finish_replacement(const kept_place &p, std::string &why)
{
    struct stat st;
    if (fstatat(p.dir, p.marker().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 1 : fail_with(why);
    // Only what a run of this user made is put in place.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid())
        return fail_with(why, "a replacement marker this user did not make");
    for (const char *ext : EXTENSIONS) {
        const std::string made = p.new_file(ext);
        if (fstatat(p.dir, made.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return fail_with(why);
            continue; // renamed before the crash
        }
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid())
            return fail_with(why, "a new file of the catalogue that is not one this user made");
        if (renameat(p.dir, made.c_str(), p.dir, p.file(ext).c_str()) != 0)
            return fail_with(why);
    }
    if (sync_dir(p, why) < 0)
        return -1;
    if (unlinkat(p.dir, p.marker().c_str(), 0) != 0)
        return fail_with(why);
    return sync_dir(p, why);
}

// Remove what a replacement that did not get to its marker left beside the targets.
void remove_new_files(const kept_place &p)
{
    for (const char *ext : EXTENSIONS)
        unlinkat(p.dir, p.new_file(ext).c_str(), 0);
}

int write_all(int fd, const char *bytes, size_t size, std::string &why)
{
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            errno = n == 0 ? ENOSPC : errno;
            return fail_with(why);
        }
        bytes += n;
        size -= size_t(n);
    }
    return 1;
}

// Copy the private directory's file into a new file made beside the target:
// every byte written (a short write is one that failed), synced and closed.
int copy_beside(const host_run &run, const kept_place &p, const char *ext, std::string &why)
{
    const int in = openat(run.tmp_fd, private_name(ext).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return fail_with(why);
    const int out = openat(p.dir, p.new_file(ext).c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0) {
        close(in);
        return fail_with(why);
    }
    std::vector<char> buffer(size_t(1) << 16);
    int result = 1;
    while (result == 1) {
        const ssize_t n = read(in, buffer.data(), buffer.size());
        if (n == 0)
            break;
        if (n < 0)
            result = errno == EINTR ? 1 : fail_with(why);
        else
            result = write_all(out, buffer.data(), size_t(n), why);
    }
    close(in);
    if (result == 1 && fsync(out) != 0)
        result = fail_with(why);
    if (close(out) != 0 && result == 1)
        result = fail_with(why);
    return result;
}

// The new file beside its target, whole and synced: moved from the private
// directory when it lies on the same filesystem, else copied.
int place_beside(const host_run &run, const kept_place &p, const char *ext, std::string &why)
{
    const std::string made = p.new_file(ext);
    if (unlinkat(p.dir, made.c_str(), 0) != 0 && errno != ENOENT)
        return fail_with(why);
    if (renameat(run.tmp_fd, private_name(ext).c_str(), p.dir, made.c_str()) != 0)
        return errno == EXDEV ? copy_beside(run, p, ext, why) : fail_with(why);
    const int fd = openat(p.dir, made.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fail_with(why);
    const int synced = fsync(fd) == 0 ? 1 : fail_with(why);
    close(fd);
    return synced;
}

// The marker that a replacement is under way, made once both new files are whole.
int make_marker(const kept_place &p, std::string &why)
{
    const int fd = openat(p.dir, p.marker().c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return fail_with(why);
    const std::string text = "kestro is putting " + p.new_file(".DB") + " and " +
                             p.new_file(".IDX") + " in place of " + p.file(".DB") + " and " +
                             p.file(".IDX") + "; the next kestro --keep, --from or --check of " +
                             p.base + " finishes it\n";
    int result = write_all(fd, text.data(), text.size(), why);
    if (result == 1 && fsync(fd) != 0)
        result = fail_with(why);
    if (close(fd) != 0 && result == 1)
        result = fail_with(why);
    return result == 1 ? sync_dir(p, why) : -1;
}

// The directory of NAME open and locked, any interrupted replacement finished.
// 1, or -1 with the line said.
int ready_place(const std::string &name, kept_place &p)
{
    std::string why;
    if (open_place(name, p, why) == 1 && lock_place(p, why) == 1 && finish_replacement(p, why) == 1)
        return 1;
    error_line(name, why);
    return -1;
}

// The host files of a kept catalogue NAME: NAME.DB and NAME.IDX, or the same
// names without regard to ASCII case in NAME's directory (as the DOS interface
// writes them, FOO.DB for foo).
bool find_kept(const std::string &name, std::string &data, std::string &index)
{
    data = name + ".DB";
    index = name + ".IDX";
    if (access(data.c_str(), F_OK) == 0)
        return access(index.c_str(), F_OK) == 0;
    std::string dir, base;
    split_name(name, dir, base);
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    bool found_data = false, found_index = false;
    while (const struct dirent *e = readdir(d)) {
        if (strcasecmp(e->d_name, (base + ".DB").c_str()) == 0 && !found_data) {
            data = dir + "/" + e->d_name;
            found_data = true;
        } else if (strcasecmp(e->d_name, (base + ".IDX").c_str()) == 0 && !found_index) {
            index = dir + "/" + e->d_name;
            found_index = true;
        }
    }
    closedir(d);
    return found_data && found_index;
}

// A replacement a crash interrupted is finished before the catalogue is read.
int finish_before_reading(const std::string &name)
{
    kept_place p;
    std::string why;
    struct stat st;
    if (open_place(name, p, why) < 0 ||
        fstatat(p.dir, p.marker().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 1; // nothing to finish; a missing catalogue is said later
    if (lock_place(p, why) == 1 && finish_replacement(p, why) == 1)
        return 1;
    error_line(name, why + " (an interrupted --keep left it half replaced)");
    return -1;
}

} // namespace

// Make a kept catalogue readable as the private directory's database.
int link_kept(host_run &run, const std::string &name, const std::string &base)
{
    if (finish_before_reading(name) < 0)
        return -1;
    std::string data, index;
    if (!find_kept(name, data, index)) {
        error_line(name, "no catalogue NAME.DB and NAME.IDX there");
        return -1;
    }
    // Asked of the files without opening them, so a FIFO never holds the run.
    for (const std::string *file : {&data, &index}) {
        struct stat st;
        const bool found = stat(file->c_str(), &st) == 0;
        if (!found || !S_ISREG(st.st_mode)) {
            error_line(*file, found ? "not a regular file" : std::strerror(errno));
            return -1;
        }
    }
    char real_data[PATH_MAX], real_index[PATH_MAX];
    if (!realpath(data.c_str(), real_data) || !realpath(index.c_str(), real_index) ||
        symlinkat(real_data, run.tmp_fd, (base + ".DB").c_str()) != 0 ||
        symlinkat(real_index, run.tmp_fd, (base + ".IDX").c_str()) != 0) {
        error_line(name, std::strerror(errno));
        return -1;
    }
    // A signal removes the links, never the kept files.
    return 1;
}

std::string keep_name_problem(const std::string &name)
{
    std::string dir, base;
    split_name(name, dir, base);
    if (base.empty() || base == "." || base == "..")
        return "names a directory: give the catalogue a name in it (DIR/NAME keeps DIR/NAME.DB "
               "and DIR/NAME.IDX)";
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return std::strerror(errno);
    return S_ISDIR(st.st_mode) ? std::string() : std::strerror(ENOTDIR);
}

namespace {

// NAME's place made ready, and what stands at NAME.DB and NAME.IDX one that may be
// replaced (nothing, or a catalogue's file no other run holds). 1, or -1 said.
int ready_to_replace(const std::string &name, kept_place &p)
{
    if (ready_place(name, p) < 0)
        return -1;
    std::string why;
    for (const char *ext : EXTENSIONS)
        if (replaceable(p, ext, why) < 0) {
            error_line(name + ext, why);
            return -1;
        }
    return 1;
}

} // namespace

int keep_replaceable(const std::string &name)
{
    kept_place p;
    return ready_to_replace(name, p);
}

int keep_catalogue(host_run &run)
{
    const std::string &name = run.opt.keep;
    kept_place p;
    if (ready_to_replace(name, p) < 0)
        return -1;
    std::string why;
    for (const char *ext : EXTENSIONS)
        if (place_beside(run, p, ext, why) < 0) {
            error_line(name + ext, why + " (the catalogue there is left as it was)");
            remove_new_files(p);
            return -1;
        }
    if (sync_dir(p, why) < 0 || make_marker(p, why) < 0) {
        error_line(name, why + " (the catalogue there is left as it was)");
        unlinkat(p.dir, p.marker().c_str(), 0);
        remove_new_files(p);
        return -1;
    }
    // From here a crash leaves the marker, and the next use of NAME finishes.
    if (finish_replacement(p, why) < 0) {
        error_line(name, why + " (half replaced: the next --keep, --from or --check of it "
                               "finishes the replacement)");
        return -1;
    }
    return 1;
}

int check_kept(host_run &run)
{
    if (link_kept(run, run.opt.check) < 0)
        return EXIT_TROUBLE;
    std::vector<char> name(run.db_name.begin(), run.db_name.end());
    name.push_back('\0');
    isam_db *db = iopen_db(name.data());
    if (!db && isam_errno == IE_LOCKED) {
        // Held by another run: it cannot be checked now, which says nothing of
        // its soundness.
        error_line(run.opt.check, isammsg(IE_LOCKED));
        return EXIT_TROUBLE;
    }
    std::string faults;
    if (!db)
        faults = std::string("cannot open the catalogue: ") + isammsg(isam_errno) + "\n";
    else {
        faults = isam_check(db);
        // Sound as a database, but no catalogue without the index its report
        // reads (the index file of a run killed before its first flush).
        if (faults.empty() && !ihandle(db, catalogue_is_host(db) ? "FOLD" : "DSN"))
            faults = std::string("index file: no index ") +
                     (catalogue_is_host(db) ? "FOLD" : "DSN") + ": not a finished catalogue\n";
        iclose_db(db);
    }
    if (!faults.empty() && faults.back() != '\n')
        faults += '\n';
    std::fputs(faults.c_str(), stdout);
    return faults.empty() ? 0 : 1;
}
