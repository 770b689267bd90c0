// The host interface's run: the command line, a private directory for the
// database, the machine (each DIRECTORY a drive, else the default map), the walk
// under the host rules, the grouping, the report on standard output, --keep,
// --from and --check, and the exit status.
#include "kestro/host.h"

#include "dos/bytes.h"
#include "dos/find.h"
#include "dos/machine.h"
#include "isam/checkdb.h"
#include "isam/isam.h"
#include "kestro/catalogue.h"
#include "kestro/drives.h"
#include "kestro/hostout.h"
#include "kestro/stop.h"
#include "kestro/walk.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int EXIT_READ_ERRORS = 1;
constexpr int EXIT_TROUBLE = 2;
constexpr const char *DB_BASE = "CAT"; // the database's name in the private directory
// The engine's pool is the DOS program's five buffers of 512 bytes unless
// --pool-buffers asks for more: the file service's cache below it keeps the index
// file's blocks in memory.
constexpr int16_t POOL_BUFFER_SIZE = 512;

// What one run holds: the private directory and the database's names in it.
struct host_run {
    host_options opt;
    std::string tmp;      // private directory; empty until made
    char db_letter = 'A'; // the drive that maps it
    std::string db_name;  // DOS name of the database ("A:\CAT")
    bool to_terminal = false;
    uint64_t groups = 0;
    bool failed = false;       // a failure the exit status must show
    bool write_failed = false; // standard output failed (a closed pipe's SIGPIPE is that)
};

void error_line(const std::string &what, const std::string &why)
{
    progress_clear();
    std::fprintf(stderr, "kestro: %s: %s\n", what.c_str(), why.c_str());
}

std::string tmp_file(const host_run &run, const char *ext) { return run.tmp + "/" + DB_BASE + ext; }

// Remove what the run made in its private directory, then the directory.
void remove_private(host_run &run)
{
    if (run.tmp.empty())
        return;
    stop_guard(nullptr, nullptr, nullptr);
    unlink(tmp_file(run, ".DB").c_str());
    unlink(tmp_file(run, ".IDX").c_str());
    rmdir(run.tmp.c_str());
    run.tmp.clear();
}

int make_private(host_run &run)
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestro.XXXXXX";
    if (!mkdtemp(pattern.data())) {
        error_line(pattern, std::strerror(errno));
        return -1;
    }
    char real[PATH_MAX];
    run.tmp = realpath(pattern.c_str(), real) ? real : pattern;
    stop_guard(tmp_file(run, ".DB").c_str(), tmp_file(run, ".IDX").c_str(), run.tmp.c_str());
    return 1;
}

// ---- the machine

int resolve_dirs(const std::vector<std::string> &dirs, std::vector<std::string> &out)
{
    for (const std::string &d : dirs) {
        char real[PATH_MAX];
        struct stat st;
        if (!realpath(d.c_str(), real)) {
            error_line(d, std::strerror(errno));
            return -1;
        }
        if (stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
            error_line(d, std::strerror(ENOTDIR));
            return -1;
        }
        out.push_back(real);
    }
    if (out.size() > 24) {
        error_line("too many directories",
                   std::to_string(out.size()) + " given, at most 24 (drives C: to Z:)");
        return -1;
    }
    return 1;
}

std::string read_mountinfo()
{
    std::ifstream in("/proc/self/mountinfo");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The map the environment describes: KESTRO_DRIVES, else the mount table.
int env_spec(dos_machine_spec &spec, std::string &error)
{
    const char *drives = std::getenv("KESTRO_DRIVES");
    if (drives) {
        if (dos_parse_drives(drives, spec, error) < 0)
            return -1;
        char here[PATH_MAX];
        if (getcwd(here, sizeof here))
            for (dos_drive_spec &d : spec.drives)
                if (!d.dir.empty() && d.dir[0] != '/')
                    d.dir = std::string(here) + "/" + d.dir;
        return 1;
    }
    const std::string mounts = read_mountinfo();
    return dos_parse_mountinfo(mounts.c_str(), spec, error);
}

// The database's drive: A: or B: when free, else a free letter the drive loop
// passes over (a SUBST).
int add_db_drive(host_run &run, dos_machine_spec &spec)
{
    bool used[26] = {};
    for (const dos_drive_spec &d : spec.drives)
        if (d.letter >= 'A' && d.letter <= 'Z')
            used[d.letter - 'A'] = true;
        else if (d.letter >= 'a' && d.letter <= 'z')
            used[d.letter - 'a'] = true;
    int pick = -1;
    for (int i = 0; i < 26 && pick < 0; i++)
        if (!used[i])
            pick = i;
    if (pick < 0) {
        error_line("no free drive letter", "every letter A: to Z: is mapped");
        return -1;
    }
    dos_drive_spec db;
    db.letter = char('A' + pick);
    db.kind_given = true;
    db.kind = pick < 2 ? DRIVE_LOCAL : DRIVE_SUBST;
    db.dir = run.tmp;
    db.entry = "the database's directory";
    spec.drives.push_back(db);
    spec.cwd = run.tmp;
    run.db_letter = db.letter;
    run.db_name = std::string(1, db.letter) + ":\\" + DB_BASE;
    return 1;
}

int install_machine(host_run &run, bool walking)
{
    dos_machine_spec spec;
    std::string error;
    if (!run.opt.dirs.empty()) {
        std::vector<std::string> dirs;
        if (resolve_dirs(run.opt.dirs, dirs) < 0)
            return -1;
        for (size_t i = 0; i < dirs.size(); i++) {
            dos_drive_spec d;
            d.letter = char('C' + i);
            d.dir = dirs[i];
            d.entry = run.opt.dirs[i];
            spec.drives.push_back(d);
        }
    } else if (env_spec(spec, error) < 0) {
        if (walking) {
            error_line("the drive map", error);
            return -1;
        }
        spec = dos_machine_spec(); // a report needs only the database's drive
    }
    if (add_db_drive(run, spec) < 0)
        return -1;
    if (dos_machine_install(spec, error) == 1)
        return 1;
    if (!walking) {
        dos_machine_spec alone;
        if (add_db_drive(run, alone) == 1 && dos_machine_install(alone, error) == 1)
            return 1;
    }
    error_line("the drive map", error);
    return -1;
}

// ---- the walk

std::string fold_value, host_value, last_directory;

void extra_values(const dos_ffblk *blk, const char *directory, const char **values)
{
    fold_value = stored_fold_key(blk->name);
    if (last_directory != directory) {
        last_directory = directory;
        host_value = walk_host_dir(directory);
    }
    values[F_FOLD] = fold_value.c_str();
    values[F_HOST] = host_value.c_str();
}

bool show_progress = false;
struct timespec last_progress;

void on_directory(const char *directory)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long ms = (now.tv_sec - last_progress.tv_sec) * 1000 +
                    (now.tv_nsec - last_progress.tv_nsec) / 1000000;
    if (!show_progress || ms < 100)
        return;
    last_progress = now;
    const walk_totals &t = walk_get_totals();
    progress_directory(walk_host_dir(directory), t.dirs, t.files);
}

void file_id(const std::string &path, std::vector<std::pair<uint64_t, uint64_t>> &ids)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        ids.emplace_back(uint64_t(st.st_dev), uint64_t(st.st_ino));
}

// Create the catalogue and walk every chosen drive into it. 1, or -1.
int build_catalogue(host_run &run)
{
    isam_index *dsn = nullptr;
    isam_db *db = catalogue_create(run.db_name.c_str(), true, &dsn);
    if (!db) {
        error_line("cannot create the catalogue", isammsg(isam_errno));
        return -1;
    }
    walk_rules rules;
    rules.host = true;
    rules.no_hidden = run.opt.no_hidden;
    rules.min_size = run.opt.min_size;
    rules.excludes = run.opt.excludes;
    file_id(tmp_file(run, ".DB"), rules.skip);
    file_id(tmp_file(run, ".IDX"), rules.skip);
    rules.on_dir = on_directory;
    rules.before_error = progress_clear;
    walk_set_rules(&rules);
    walk_extra_values = extra_values;
    show_progress = !run.opt.quiet && isatty(STDERR_FILENO);
    clock_gettime(CLOCK_MONOTONIC, &last_progress);
    last_progress.tv_sec -= 1;
    progress_start(show_progress);

    run_options dos_opt{};
    dos_opt.quiet = 'y';
    drive_lists lists;
    drive_loop(db, dsn, &dos_opt, &lists);
    progress_clear();
    walk_extra_values = nullptr;
    walk_set_rules(nullptr);
    const int closed = iclose_db(db);
    if (closed != 1) {
        error_line("cannot close the catalogue", isammsg(isam_errno));
        return -1;
    }
    return 1;
}

// ---- kept catalogues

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

// ---- the report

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

void write_run(host_run &run, const std::vector<host_file> &files)
{
    for (const auto &group : split_run(files, run.opt.mode)) {
        write_group(stdout, run.opt.format, run.to_terminal, group, run.groups == 0);
        run.groups++;
    }
}

// Standard output is written by this thread only: its error mark is read
// without the stream's lock.
bool output_broken() { return ferror_unlocked(stdout) != 0; }

// Read the catalogue in the order of FOLD, one run of equal stored keys at a time;
// a catalogue without FOLD (the DOS interface's) is read whole and sorted.
int report(host_run &run)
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
    int step;
    while ((step = catalogue_next(&reader, &area)) == 1 && !output_broken() && !stop_signal()) {
        host_file f = to_host_file(area, fields, run.opt.mode);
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

// ---- --check

int check_kept(host_run &run)
{
    if (link_kept(run, run.opt.check) < 0)
        return EXIT_TROUBLE;
    std::vector<char> name(run.db_name.begin(), run.db_name.end());
    name.push_back('\0');
    isam_db *db = iopen_db(name.data());
    std::string faults;
    if (!db)
        faults = std::string("cannot open the catalogue: ") + isammsg(isam_errno) + "\n";
    else {
        faults = isam_check(db);
        // Sound as a database, but no catalogue without the index its report
        // reads (the index file of a run killed before its first flush).
        if (faults.empty() && !ihandle(db, "DSN"))
            faults = "index file: no index DSN: not a finished catalogue\n";
        iclose_db(db);
    }
    if (!faults.empty() && faults.back() != '\n')
        faults += '\n';
    std::fputs(faults.c_str(), stdout);
    return faults.empty() ? 0 : 1;
}

// ---- the run

int usage_error(const std::string &message)
{
    std::fprintf(stderr, "kestro: %s\nTry 'kestro --help' for more information.\n",
                 message.c_str());
    return EXIT_TROUBLE;
}

int finish_output(host_run &run)
{
    if (std::fflush(stdout) == 0 && !output_broken())
        return 1;
    error_line("write error on standard output", std::strerror(errno ? errno : EIO));
    run.failed = true;
    run.write_failed = true;
    return -1;
}

void print_stats(const host_run &run, double seconds)
{
    const walk_totals &t = walk_get_totals();
    std::fprintf(stderr, "kestro: %llu files, %llu directories, %llu groups, %.1f seconds\n",
                 (unsigned long long)t.files, (unsigned long long)t.dirs,
                 (unsigned long long)run.groups, seconds);
}

int status_of(const host_run &run)
{
    if (run.failed)
        return EXIT_TROUBLE;
    return walk_get_totals().unreadable > 0 ? EXIT_READ_ERRORS : 0;
}

// Walk (or link a kept catalogue), report, keep. The status.
int catalogue_and_report(host_run &run)
{
    const bool walking = run.opt.from.empty();
    if (install_machine(run, walking) < 0)
        return EXIT_TROUBLE;
    if (walking) {
        if (build_catalogue(run) < 0)
            return EXIT_TROUBLE;
        const walk_totals &t = walk_get_totals();
        if (t.not_stored > 0) {
            error_line(std::to_string(t.not_stored) + " records could not be stored",
                       isammsg(t.store_error));
            run.failed = true;
        }
    } else if (link_kept(run, run.opt.from) < 0)
        return EXIT_TROUBLE;
    if (stop_signal())
        return EXIT_TROUBLE;
    run.to_terminal = isatty(STDOUT_FILENO);
    if (report(run) < 0)
        return EXIT_TROUBLE;
    if (finish_output(run) < 0 || stop_signal())
        return EXIT_TROUBLE;
    if (walking && !run.opt.keep.empty() && keep_catalogue(run) < 0)
        return EXIT_TROUBLE;
    return status_of(run);
}

} // namespace

int host_main(int argc, char **argv)
{
    host_run run;
    std::string error;
    if (host_parse(argc, argv, &run.opt, error) < 0)
        return usage_error(error);
    if (run.opt.help) {
        host_help(stdout);
        return std::fflush(stdout) == 0 ? 0 : EXIT_TROUBLE;
    }
    if (run.opt.version) {
        host_version(stdout);
        return std::fflush(stdout) == 0 ? 0 : EXIT_TROUBLE;
    }
    if (!run.opt.keep.empty() && !keep_dir_exists(run.opt.keep))
        return usage_error("--keep=" + run.opt.keep + ": " + std::strerror(ENOENT));

    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    stop_install();
    stop_keep(false);
    if (make_private(run) < 0)
        return EXIT_TROUBLE;
    isaminit(int16_t(run.opt.pool_buffers), POOL_BUFFER_SIZE);
    int status;
    if (!run.opt.check.empty()) {
        dos_machine_spec spec;
        add_db_drive(run, spec);
        status = dos_machine_install(spec, error) == 1 ? check_kept(run) : EXIT_TROUBLE;
        if (status == EXIT_TROUBLE && !error.empty())
            error_line("the drive map", error);
        if (std::fflush(stdout) != 0)
            status = EXIT_TROUBLE;
    } else
        status = catalogue_and_report(run);
    isamexit();
    const int sig = stop_signal();
    remove_private(run);
    if (sig && !(sig == SIGPIPE && run.write_failed))
        stop_by_signal();
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (run.opt.stats)
        print_stats(run,
                    double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9);
    return status;
}
