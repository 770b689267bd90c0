// KESTRO: the DOS interface's run driver (the usage text, the banner, the options
// report, the create, print and delete phases and the closing lines), and
// kestro_main, which chooses the interface a command line asks for. The options
// themselves, Kestro.Cfg and the command line, are read in options.cpp.
//
// The log goes to standard output; the usage text, the banner and the closing
// lines go to standard error as well; progress goes straight to the console.
#include "kestro/dosui/kestro.h"

#include "dos/charset.h"
#include "dos/clock.h"
#include "dos/console.h"
#include "dos/file.h"
#include "dos/machine.h"
#include "dos/version.h"
#include "isam/isam.h"
#include "kestro/catalogue.h"
#include "kestro/dosui/drives.h"
#include "kestro/dosui/report.h"
#include "kestro/hostui/host.h"
#include "kestro/stop.h"
#include "kestro/text.h"
#include "kestro/walk.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// The record manager may rewrite the name it is given ("/" to "\"), so every
// call gets a copy and the options keep the name as the user wrote it.
struct db_name_copy {
    char text[sizeof run_options::dbname];
    explicit db_name_copy(const run_options *opt) { std::memcpy(text, opt->dbname, sizeof text); }
};

// ---- the banner

constexpr int BANNER_WIDTH = 30;
constexpr const char *BANNER_INDENT = "               "; // 15 spaces

void frame_line(std::string &out, unsigned char left, unsigned char fill, unsigned char right)
{
    out += BANNER_INDENT;
    out += cp437_host(left);
    for (int i = 0; i < BANNER_WIDTH; i++)
        out += cp437_host(fill);
    out += cp437_host(right);
    out += '\n';
}

void content_line(std::string &out, const char *text)
{
    out += BANNER_INDENT;
    out += cp437_host(0xBA);
    out += text;
    out += cp437_host(0xBA);
    out += '\n';
}

std::string banner()
{
    static const char *const lines[] = {
        "                              ", "            Kestro            ",
        "                              ", "     duplicate file finder    ",
        "                              ", "          Version 1.01        ",
        "                              ",
    };
    std::string out = "\n";
    frame_line(out, 0xC9, 0xCD, 0xBB);
    for (const char *line : lines)
        content_line(out, line);
    frame_line(out, 0xC8, 0xCD, 0xBC);
    out += '\n';
    return out;
}

void print_usage(const char *program)
{
    std::fprintf(stderr, "usage: %s [-bxxx -c -d -p -u]\n", program);
    std::fputs("where: (options can start with 'n' to reverse meaning (-nc = do not create)\n"
               "    b - use data base xxx (1-8 char name)\n"
               "    c - create database\n"
               "    d - delete database\n"
               "    p - print  database\n"
               "    u - update database\n",
               stderr);
}

void print_options(const run_options *opt)
{
    std::printf("Options:\n"
                "    Data base name: %s\n"
                "            create: %c\n"
                "            update: %c\n"
                "             print: %c\n"
                "             quiet: %c\n"
                "            delete: %c\n\n",
                opt->dbname, opt->create, opt->update, opt->print, opt->quiet, opt->del);
}

// ---- the phases

// Records the walk could not store: said in the log and on standard error.
bool report_unstored()
{
    const walk_totals &t = walk_get_totals();
    if (t.not_stored == 0)
        return false;
    const char *why = isammsg(t.store_error);
    std::printf("%llu records could not be stored: %s\n", (unsigned long long)t.not_stored, why);
    std::fflush(stdout);
    std::fprintf(stderr, "kestro: %llu records could not be stored: %s\n",
                 (unsigned long long)t.not_stored, why);
    return true;
}

// A close that failed (the final write-back: a full disk) is said in the log and
// on standard error with the host's reason, so that status 255 does not come alone.
void report_failed_close(const run_options *opt, int16_t code)
{
    const int err = dos_error_code();
    const char *why = isammsg(code), *sep = err ? ": " : "", *cause = err ? std::strerror(err) : "";
    std::printf("The \"%s\" data base could not be written: %s%s%s\n", opt->dbname, why, sep,
                cause);
    std::fflush(stdout);
    std::fprintf(stderr, "kestro: the \"%s\" data base could not be written: %s%s%s\n", opt->dbname,
                 why, sep, cause);
}

// The create phase. Its result is that of closing the new database; when the
// database cannot be created the run ends with the result (1, or -1 when another
// run holds the files) and *fatal is set; *failed when records
// could not be stored.
int create_phase(const run_options *opt, const drive_lists *lists, bool *fatal, bool *failed)
{
    std::printf("    Creating the \"%s\" data base.\n", opt->dbname);
    isam_index *dsn = nullptr;
    isam_db *db;
    {
        // The files are guarded as soon as they exist.
        sigset_t set, old;
        sigfillset(&set);
        sigprocmask(SIG_BLOCK, &set, &old);
        db = catalogue_create(opt->dbname, false, &dsn);
        stop_guard_db(db);
        sigprocmask(SIG_SETMASK, &old, nullptr);
    }
    if (!db) {
        iprterr();
        *fatal = true;
        if (isam_errno != IE_LOCKED)
            return 1;
        // Another run holds the files: a status of 1 would read as success,
        // so this refusal ends as a failed phase does.
        std::fflush(stdout);
        std::fprintf(stderr, "kestro: %s: %s\n", opt->dbname, isammsg(isam_errno));
        return -1;
    }
    drive_loop(db, dsn, opt, lists);
    *failed = report_unstored();
    // A walk cut short (a signal, a log that cannot be written) leaves the
    // catalogue marked unfinished: a check or a later reader can tell.
    if (walk_stopped())
        imark_unfinished(db);
    dos_error_clear();
    const int closed = iclose_db(db);
    if (closed != 1)
        report_failed_close(opt, isam_errno);
    return closed;
}

void closing_lines(std::FILE *out, const char *end_text, int32_t run_time)
{
    std::fprintf(out, "Ended at %s", end_text);
    std::fprintf(out, "Run time was %ld seconds.\n", long(run_time));
}

// The log is written in large blocks when it goes to a file or a pipe.
void buffer_standard_output()
{
    static char buffer[1 << 16];
    if (!isatty(STDOUT_FILENO) && !output_keep_errors(buffer, sizeof buffer))
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

int finish(int status)
{
    std::fflush(stdout);
    con_flush();
    return status;
}

// A log that can no longer be written ends the run: the database goes when the
// run would delete it, and the reason is told on standard error.
int end_with_broken_log(const run_options *opt)
{
    const int err = errno;
    if (opt->del == 'y') {
        db_name_copy name(opt);
        idestroy_db(name.text);
    }
    stop_guard(nullptr, nullptr, nullptr);
    std::fprintf(stderr, "kestro: cannot write the log: %s\n", std::strerror(err));
    con_flush();
    return -1;
}

// A signal that waited for the database to be closed ends the run now; a walk it
// cut short left the catalogue incomplete.
void stopped_by_signal(const run_options *opt, bool walk_cut)
{
    if (!stop_signal())
        return;
    if (opt->del == 'y') {
        db_name_copy name(opt);
        idestroy_db(name.text);
    }
    std::fflush(stdout);
    std::fprintf(stderr, "kestro: stopped; the \"%s\" data base is closed%s\n", opt->dbname,
                 opt->del == 'y' ? " and deleted"
                 : walk_cut      ? " and may be incomplete"
                                 : "");
    con_flush();
    stop_by_signal();
}

// The three phases of a DOS run; the exit status. *fatal when the run ends
// without its closing lines.
int dos_phases(run_options *opt, const drive_lists *lists, int status, bool *fatal)
{
    bool failed = false;
    stop_keep(opt->del != 'y');
    if (opt->create == 'y') {
        status = create_phase(opt, lists, fatal, &failed);
        if (*fatal)
            return finish(status);
    } else
        std::printf("Not creating the \"%s\" data base.\n", opt->dbname);
    if (output_failed()) {
        *fatal = true;
        return end_with_broken_log(opt);
    }
    stopped_by_signal(opt, opt->create == 'y');

    if (opt->print == 'y') {
        std::printf("    Printing the \"%s\" data base.\n", opt->dbname);
        status = print_report(opt, &failed);
    } else
        std::printf("Not printing the \"%s\" data base.\n", opt->dbname);
    if (output_failed()) {
        *fatal = true;
        return end_with_broken_log(opt);
    }
    stopped_by_signal(opt, false);

    if (opt->del == 'y') {
        db_name_copy name(opt);
        status = idestroy_db(name.text);
        std::printf("    Deleting the \"%s\" data base.\n", opt->dbname);
    } else
        std::printf("Not deleting the \"%s\" data base.\n", opt->dbname);
    stop_guard(nullptr, nullptr, nullptr);
    return failed ? -1 : status;
}

// The DOS interface: the whole run, from the machine's set-up to the deletion of
// the database.
int dos_main(int argc, char **argv)
{
    buffer_standard_output();
    std::string error;
    if (dos_machine_from_env(error) != 1) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    stop_install();

    char time_text[26];
    const int32_t start = dos_time();
    dos_ctime(start, time_text);
    const std::string head = banner();
    std::fputs(head.c_str(), stderr);
    std::fputs(head.c_str(), stdout);
    std::printf("Run on %s\n", time_text);

    int major = 0, minor = 0;
    dos_version(&major, &minor);
    if (major < 3) {
        std::printf("Must have DOS 3.0 or greater!\n");
        return finish(1);
    }

    run_options opt;
    drive_lists lists;
    get_cfg("Kestro.Cfg", &opt, lists.include, &lists.ninclude, lists.exclude, &lists.nexclude,
            lists.drive_text);
    int status = get_arg(&opt, argc, argv);
    print_options(&opt);
    bool fatal = false;
    status = dos_phases(&opt, &lists, status, &fatal);
    if (fatal)
        return status;

    const int32_t end = dos_time();
    dos_ctime(end, time_text);
    closing_lines(stdout, time_text, end - start);
    if (std::fflush(stdout) != 0 || output_failed())
        return end_with_broken_log(&opt);
    closing_lines(stderr, time_text, end - start);
    return finish(status);
}

} // namespace

// ---- public operations

int kestro_main(int argc, char **argv)
{
    // The usage request needs nothing of the machine: it is answered first.
    if (argc > 1 && argv[1][0] == '?') {
        print_usage(argv[0]);
        return 0;
    }
    if (host_interface_chosen(argc, argv))
        return host_main(argc, argv);
    return dos_main(argc, argv);
}
