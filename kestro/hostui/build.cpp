// The host interface's walk: a new catalogue in the private directory, the drive
// loop under the host rules (filters, errors on standard error, progress), and
// the two fields the host catalogue adds to each record.
#include "kestro/hostui/run.h"

#include "dos/find.h"
#include "isam/isam.h"
#include "kestro/catalogue.h"
#include "kestro/dosui/drives.h"
#include "kestro/hostui/group.h"
#include "kestro/hostui/hostout.h"
#include "kestro/walk.h"

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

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

// A file of the private directory, by its name there.
void file_id(const host_run &run, const char *ext, std::vector<std::pair<uint64_t, uint64_t>> &ids)
{
    struct stat st;
    if (fstatat(run.tmp_fd, private_name(ext).c_str(), &st, 0) == 0)
        ids.emplace_back(uint64_t(st.st_dev), uint64_t(st.st_ino));
}

} // namespace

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
    file_id(run, ".DB", rules.skip);
    file_id(run, ".IDX", rules.skip);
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
