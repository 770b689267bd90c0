// The host interface's run: the command line, the private directory, the walk
// or a kept catalogue, the report on standard output, --keep, --check, the exit
// status. The steps are in build.cpp, kept.cpp, listing.cpp and private.cpp.
#include "dos/escape.h"
#include "dos/machine.h"
#include "isam/isam.h"
#include "kestro/hostui/hostout.h"
#include "kestro/hostui/run.h"
#include "kestro/shown.h"
#include "kestro/stop.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

// Standard output when it is no terminal: fully buffered, and a refused write's
// reason kept.
void buffer_standard_output()
{
    static char buffer[1 << 16];
    if (!isatty(STDOUT_FILENO))
        output_keep_errors(buffer, sizeof buffer);
}

// The reason standard output failed, on standard error.
void say_output_failed()
{
    output_failed();
    error_line("write error on standard output", std::strerror(errno ? errno : EIO));
}

// The end of a run that wrote only standard output: its status.
int flushed(int status)
{
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return status;
    say_output_failed();
    return EXIT_TROUBLE;
}

// The engine's pool is the DOS program's five buffers of 512 bytes unless
// --pool-buffers asks for more: the file service's cache below it keeps the index
// file's blocks in memory.
constexpr int16_t POOL_BUFFER_SIZE = 512;

int usage_error(const std::string &message)
{
    std::fprintf(stderr, "kestro: %s\nTry 'kestro --help' for more information.\n",
                 message.c_str());
    return EXIT_TROUBLE;
}

// A reader that went away (EPIPE, with SIGPIPE pending) ends the run silently by
// that signal, as find and the other tools of a pipeline do; any other failure is
// said.
int finish_output(host_run &run)
{
    if (std::fflush(stdout) == 0 && !output_broken())
        return 1;
    if (stop_signal() == SIGPIPE)
        return -1;
    say_output_failed();
    run.failed = true;
    run.write_failed = true;
    return -1;
}

void print_stats(const host_run &run, double seconds)
{
    const host_walk_totals &t = run.totals;
    const bool walked = run.opt.from.empty();
    // A file under several paths (hard links) counts once; its paths apart.
    const uint64_t paths = walked ? t.files : run.from_files;
    const uint64_t links = walked ? t.hard_links : run.from_hard_links;
    std::string counts = counted(paths - std::min(links, paths), "file", "files");
    if (links > 0)
        counts += " (" + counted(paths, "path", "paths") + ")";
    counts += ", " + counted(walked ? t.dirs : run.from_dirs, "directory", "directories") + ", " +
              counted(run.groups, "group", "groups") + ", " +
              counted(links, "hard link", "hard links") + ", " +
              counted(run.group_bytes, "byte in groups", "bytes in groups");
    if (run.opt.content != CONTENT_OFF)
        counts += ", " + counted(run.reclaimable, "byte in copies", "bytes in copies");
    std::fprintf(stderr, "kestro: %s, %.1f seconds\n", counts.c_str(), seconds);
}

int status_of(const host_run &run)
{
    if (run.failed)
        return EXIT_TROUBLE;
    return run.totals.unreadable > 0 || run.content_unread ? EXIT_READ_ERRORS : 0;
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
    } else if ((run.opt.from_more.empty() ? link_kept(run, run.opt.from) : merge_kept(run)) < 0)
        return EXIT_TROUBLE;
    if (stop_signal())
        return EXIT_TROUBLE;
    run.to_terminal = isatty(STDOUT_FILENO);
    if (report_catalogue(run) < 0)
        return EXIT_TROUBLE;
    write_report_end(stdout, run.opt.format, run.groups);
    if (finish_output(run) < 0 || stop_signal())
        return EXIT_TROUBLE;
    if (walking && !run.opt.keep.empty() && keep_catalogue(run) < 0)
        return EXIT_TROUBLE;
    return status_of(run);
}

} // namespace

// What the line is about is usually a path: quoted as the report quotes one on a
// terminal. The reason is the system's or the engine's text, or a message that may
// name something: its control characters are escaped.
void error_line(const std::string &what, const std::string &why)
{
    progress_clear();
    std::fprintf(stderr, "kestro: %s: %s\n", message_shown(what, true).c_str(),
                 dos_escaped(why).c_str());
}

std::string tmp_file(const host_run &run, const char *ext) { return run.tmp + "/" + DB_BASE + ext; }

std::string private_name(const char *ext) { return std::string(DB_BASE) + ext; }

int host_main(int argc, char **argv)
{
    buffer_standard_output();
    host_run run;
    std::string error;
    if (host_parse(argc, argv, &run.opt, error) < 0)
        return usage_error(error);
    if (run.opt.help) {
        host_help(stdout);
        return flushed(0);
    }
    if (run.opt.version) {
        host_version(stdout);
        return flushed(0);
    }
    if (!run.opt.keep.empty()) {
        const std::string problem = keep_name_problem(run.opt.keep);
        if (!problem.empty())
            return usage_error("--keep=" + message_shown(run.opt.keep, true) + ": " + problem);
        if (keep_replaceable(run.opt.keep) < 0)
            return EXIT_TROUBLE;
    }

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
        status = flushed(status);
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
