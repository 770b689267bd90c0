// The host interface's walk into a new catalogue: a host catalogue in the
// private directory, the operands (or the whole machine's directories) walked
// into it with no index, its one index made once the walk has ended.
#include "dos/file.h"
#include "dos/machine.h"
#include "isam/isam.h"
#include "kestro/catalogue.h"
#include "kestro/hostui/hostout.h"
#include "kestro/hostui/hostwalk.h"
#include "kestro/hostui/run.h"
#include "kestro/stop.h"
#include "kestro/storer.h"

#include <cstring>
#include <ctime>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h> // malloc_trim
#endif
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

void on_directory(const std::string &path, const host_walk_totals &t)
{
    progress_directory(path, t.dirs, t.files);
}

// The record manager's message, and the host's reason behind it when the file
// service met one (a full $TMPDIR: "No space left on device").
std::string with_cause(const char *message, int cause)
{
    return cause ? std::string(message) + ": " + std::strerror(cause) : std::string(message);
}

// A file of the private directory, by its name there.
void file_id(const host_run &run, const char *ext, std::vector<std::pair<uint64_t, uint64_t>> &ids)
{
    struct stat st;
    if (fstatat(run.tmp_fd, private_name(ext).c_str(), &st, 0) == 0)
        ids.emplace_back(uint64_t(st.st_dev), uint64_t(st.st_ino));
}

// The walk's listings and batches were freed into the heaps of the threads that
// made them, which have ended: that memory goes back to the system before the
// index is built, so that the two are never held at once.
void give_back_walk_memory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

} // namespace

int build_catalogue(host_run &run)
{
    dos_error_clear();
    isam_db *db = catalogue_create_host(run.db_name.c_str());
    if (!db) {
        error_line("cannot create the catalogue",
                   with_cause(isammsg(isam_errno), dos_error_code()));
        return -1;
    }
    host_walk_rules rules;
    rules.no_hidden = run.opt.no_hidden;
    rules.min_size = run.opt.min_size;
    rules.excludes = run.opt.excludes;
    rules.all_types = run.opt.all_types;
    rules.one_device = run.opt.dirs.empty();
    file_id(run, ".DB", rules.skip);
    file_id(run, ".IDX", rules.skip);
    rules.on_dir = on_directory;
    rules.before_error = progress_clear;
    progress_start(!run.opt.quiet && isatty(STDERR_FILENO));
    const storer_counts before = storer_get_counts();
    host_walk(db, run.roots, rules, &run.totals);
    const storer_counts after = storer_get_counts();
    run.records_made = long(after.stored - before.stored + after.refused - before.refused);
    give_back_walk_memory();
    progress_clear();
    const host_walk_totals &t = run.totals;
    if (t.not_stored > 0) {
        error_line(std::to_string(t.not_stored) + " records could not be stored",
                   with_cause(isammsg(t.store_error), t.store_cause));
        run.failed = true;
    }
    // A run stopped by a signal reports nothing: its catalogue needs no index.
    dos_error_clear();
    if (!stop_signal() && catalogue_index_host(db) != 1) {
        error_line("cannot index the catalogue", with_cause(isammsg(isam_errno), dos_error_code()));
        iclose_db(db);
        return -1;
    }
    if (iclose_db(db) != 1) {
        error_line("cannot close the catalogue", with_cause(isammsg(isam_errno), dos_error_code()));
        return -1;
    }
    return 1;
}
