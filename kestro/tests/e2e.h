// End-to-end runs of the built kestro program: fixture trees on the host, a
// machine mapped onto them with KESTRO_DRIVES, the program run in a controlled
// environment, and the expected log pieced together from its standard parts.
#pragma once

#include "tests/support/tempdir.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

// What one run of the program gave.
struct kestro_run {
    int status = -1;     // exit status, or -1 when it did not exit normally
    std::string out;     // standard output, the log
    std::string err;     // standard error
    std::string console; // what went to KESTRO_CONSOLE
    int signal = 0;      // the signal that ended it, or 0
};

// A working directory (mapped as A:, holding Kestro.Cfg and the database) and
// any number of fixture trees beside it.
class e2e_machine {
  public:
    e2e_machine();

    const std::string &work() const { return work_; }
    // Host path of a fixture tree (made when first asked for).
    std::string tree(const std::string &name);
    // Map a drive: "C:=" + spec; spec is a directory, or any KESTRO_DRIVES form.
    void map(char letter, const std::string &spec);
    // The KESTRO_DRIVES text: A: is the working directory, then the mapped drives.
    std::string drives() const;
    // Write Kestro.Cfg in the working directory.
    void config(const std::string &text);
    // Extra environment for the run (KESTRO_DOSVER, KESTRO_LASTDRIVE, LC_ALL ...).
    void env(const std::string &name, const std::string &value) { env_[name] = value; }
    // Run the program with these arguments.
    kestro_run run(const std::vector<std::string> &args = {});
    // Run it and send it sig as soon as ready() holds (asked every millisecond).
    kestro_run run_and_signal(const std::vector<std::string> &args, int sig,
                              const std::function<bool()> &ready);
    // Send standard output of later runs to this file (/dev/full) instead of capturing it.
    void stdout_to(const std::string &path) { stdout_to_ = path; }
    // Limit the size of every file later runs write (RLIMIT_FSIZE), SIGXFSZ ignored.
    void file_size_limit(long bytes) { fsize_ = bytes; }
    // Run later runs as this user and group, with no supplementary groups (the
    // tests must run as root to ask it).
    void as_user(uid_t uid, gid_t gid)
    {
        uid_ = uid;
        gid_ = gid;
    }

  private:
    pid_t start(const std::vector<std::string> &args);
    kestro_run collect(pid_t pid);
    std::string stdout_to_;
    long fsize_ = 0;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    TempDir tmp_;
    std::string work_;
    std::map<char, std::string> drives_;
    std::map<std::string, std::string> env_;
};

// A file's whole contents ("" when it cannot be read), and whether a text holds a part.
std::string slurp(const std::string &path);
bool has(const std::string &text, const std::string &part);

// Fixtures.
void make_dir(const std::string &path);
// A file of the given size (sparse) and modification time (UTC "YYYY-MM-DD HH:MM:SS").
void make_file(const std::string &path, uint64_t size = 0,
               const char *mtime = "1995-01-01 12:00:00");
void set_mtime(const std::string &path, const char *mtime);

// The log with its three time lines masked: "Run on <time>", "Ended at <time>",
// "Run time was <n> seconds.".
std::string mask_times(const std::string &log);

// Pieces of the expected log.
std::string banner_cp437(); // the banner as LC_ALL=C writes it
std::string log_head();     // banner and the masked "Run on" line
constexpr const char *NO_CFG =
    "Unable to open configuration file \"Kestro.Cfg\": No such file or directory\n";
constexpr const char *CFG_IS = "Configuration file is \"Kestro.Cfg\".\n";
constexpr const char *NO_ARGS = "No command-line arguments to process.\n\n";
// The options report; flags in the order create, update, print, quiet, delete.
std::string options_report(const std::string &name = "foo", const char *flags = "ynyny");
std::string phases(const std::string &name, bool create, bool print, bool del,
                   const std::string &create_body = "", const std::string &report = "");
constexpr const char *LOG_TAIL = "Ended at <time>\nRun time was <n> seconds.\n";
// Standard error of a run that got to its end.
std::string err_of_full_run();
