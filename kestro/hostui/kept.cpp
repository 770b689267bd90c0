// Kept catalogues: --from and --check make one readable as the private
// directory's database, --keep moves a new one into place, and --check verifies
// one.
#include "kestro/hostui/run.h"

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
#include <fstream>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The host files of a kept catalogue NAME: NAME.DB and NAME.IDX, or the same
// names without regard to ASCII case in NAME's directory (as the DOS interface
// writes them, FOO.DB for foo).
bool find_kept(const std::string &name, std::string &data, std::string &index)
{
    data = name + ".DB";
    index = name + ".IDX";
    if (access(data.c_str(), F_OK) == 0)
        return access(index.c_str(), F_OK) == 0;
    const size_t slash = name.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : name.substr(0, slash ? slash : 1);
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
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

int move_file(const std::string &from, const std::string &to)
{
    if (rename(from.c_str(), to.c_str()) == 0)
        return 1;
    if (errno != EXDEV)
        return -1;
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    if (!in || !out)
        return -1;
    unlink(from.c_str());
    return 1;
}

// An existing file that another run holds locked (it is working on that
// catalogue): replacing it would pull the files from under that run.
bool held_by_another_run(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

} // namespace

// Make a kept catalogue readable as the private directory's database.
int link_kept(host_run &run, const std::string &name)
{
    std::string data, index;
    if (!find_kept(name, data, index)) {
        error_line(name, "no catalogue NAME.DB and NAME.IDX there");
        return -1;
    }
    char real_data[PATH_MAX], real_index[PATH_MAX];
    if (!realpath(data.c_str(), real_data) || !realpath(index.c_str(), real_index) ||
        symlink(real_data, tmp_file(run, ".DB").c_str()) != 0 ||
        symlink(real_index, tmp_file(run, ".IDX").c_str()) != 0) {
        error_line(name, std::strerror(errno));
        return -1;
    }
    // A signal removes the links, never the kept files.
    return 1;
}

int keep_catalogue(host_run &run)
{
    for (const char *ext : {".DB", ".IDX"})
        if (held_by_another_run(run.opt.keep + ext)) {
            error_line(run.opt.keep + ext, isammsg(IE_LOCKED));
            return -1;
        }
    for (const char *ext : {".DB", ".IDX"})
        if (move_file(tmp_file(run, ext), run.opt.keep + ext) != 1) {
            error_line(run.opt.keep + ext, std::strerror(errno));
            return -1;
        }
    return 1;
}

bool keep_dir_exists(const std::string &name)
{
    const size_t slash = name.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : name.substr(0, slash ? slash : 1);
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
