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
#include "isam/checkdb.h"
#include "isam/isam.h"
#include "kestro/catalogue.h"
#include "kestro/hostui/kept_place.h"
#include "kestro/hostui/run.h"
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
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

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
