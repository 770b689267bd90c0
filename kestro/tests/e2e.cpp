// End-to-end harness: fixture trees, the controlled environment, and running the
// built program with fork and exec.
#include "kestro/tests/e2e.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef KESTRO_EXE
#error "KESTRO_EXE must name the built program"
#endif

namespace {

// A file that does not exist or cannot be opened gives an empty string, not an exception, so
// collect still returns a result when the child never got as far as making its output files.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// Environment variables of the test run that the child keeps.
const char *const passed_on[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"};

// The text is read as UTC whatever zone the test process runs in, matching the TZ=UTC that start
// gives the child: "1995-01-01 12:00:00" gives 788961600. The struct starts zeroed because
// strptime sets only the fields its format names.
time_t utc_time(const char *text)
{
    struct tm tm {};
    if (!strptime(text, "%Y-%m-%d %H:%M:%S", &tm))
        throw std::runtime_error(std::string("bad time ") + text);
    return timegm(&tm);
}

// With a start position of 0, rfind can match only at the beginning, so the rest of the string is
// not searched.
bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

} // namespace

// The constructor makes the directory because config writes into it and the child changes to it
// before exec. Since work_ is built from tmp_, tmp_ has to be declared first in the class.
e2e_machine::e2e_machine() : work_(tmp_.file("work")) { make_dir(work_); }

std::string e2e_machine::tree(const std::string &name)
{
    std::string path = tmp_.file(name);
    std::filesystem::create_directories(path);
    return path;
}

void e2e_machine::map(char letter, const std::string &spec) { drives_[letter] = spec; }

// The work directory always comes first, as A:. After map('C', "/x") the text is
// "A:=<work>;C:=/x".
std::string e2e_machine::drives() const
{
    std::string text = "A:=" + work_;
    for (const auto &[letter, spec] : drives_)
        text += std::string(";") + letter + ":=" + spec;
    return text;
}

void e2e_machine::config(const std::string &text) { write_file(work_ + "/Kestro.Cfg", text); }

// The caller must hand the returned pid to collect, which reaps the child and reads the files
// named here.
pid_t e2e_machine::start(const std::vector<std::string> &args)
{
    const std::string out_path = stdout_to_.empty() ? tmp_.file("stdout") : stdout_to_;
    const std::string err_path = tmp_.file("stderr");
    const std::string con_path = tmp_.file("console");

    // The child sees only this map, not the test run's whole environment. Later steps override
    // earlier ones: fixed values, then the passed-on variables, then the sanitizer exit code, and
    // last the test's own env_ settings. For example, "a=1" in ASAN_OPTIONS becomes
    // "a=1:exitcode=86".
    std::map<std::string, std::string> env = {
        {"TZ", "UTC"}, {"LC_ALL", "C"}, {"KESTRO_CONSOLE", con_path}, {"KESTRO_DRIVES", drives()}};
    for (const char *name : passed_on)
        if (const char *value = std::getenv(name))
            env[name] = value;
    // A sanitizer's report must not pass for the program's own status 1.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        env[name] = (env.count(name) ? env[name] + ":" : std::string()) + "exitcode=86";
    for (const auto &[name, value] : env_)
        env[name] = value;

    std::vector<std::string> env_text, arg_text = {"kestro"};
    for (const auto &[name, value] : env)
        env_text.push_back(name + "=" + value);
    arg_text.insert(arg_text.end(), args.begin(), args.end());
    // These arrays point into the strings of env_text and arg_text, so both vectors must be
    // complete first; a later push_back could move the strings and leave the pointers dangling.
    std::vector<char *> envp, argv;
    for (std::string &s : env_text)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    for (std::string &s : arg_text)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    // The console file exists before the run, so a test can watch it.
    write_file(con_path, "");
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The child leaves by _exit when its setup fails, so the test process's exit handlers and
        // buffered output are not run a second time. Status 127 then marks a program that never
        // started.
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || chdir(work_.c_str()) != 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (fsize_ > 0) {
            // Ignoring SIGXFSZ, which carries over exec, makes a write beyond the limit fail with
            // EFBIG instead of killing the program.
            signal(SIGXFSZ, SIG_IGN);
            const struct rlimit limit = {rlim_t(fsize_), rlim_t(fsize_)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        // Supplementary groups and the group id go before the user id, because a process that has
        // given up root may no longer change them. The output files are already open by now, so
        // the new user needs no right to create them.
        if (uid_ != 0 && (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0))
            _exit(127);
        // No controlling terminal: the console goes only where KESTRO_CONSOLE says.
        setsid();
        execve(KESTRO_EXE, argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// Status is -1 when a signal ended the child, and signal is 0 when it exited by itself. If
// standard output was sent elsewhere, out stays empty.
kestro_run e2e_machine::collect(pid_t pid)
{
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    kestro_run result;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    result.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    result.out = stdout_to_.empty() ? read_file(tmp_.file("stdout")) : std::string();
    result.err = read_file(tmp_.file("stderr"));
    result.console = read_file(tmp_.file("console"));
    return result;
}

kestro_run e2e_machine::run(const std::vector<std::string> &args) { return collect(start(args)); }

kestro_run e2e_machine::run_and_signal(const std::vector<std::string> &args, int sig,
                                       const std::function<bool()> &ready)
{
    const pid_t pid = start(args);
    // At most ten seconds of waiting; a run that ended first is collected as it is.
    for (int i = 0; i < 10000; i++) {
        // WNOWAIT leaves an ended child unreaped, so its pid cannot be reused before the kill
        // below and collect can still fetch its status. With WNOHANG, waitid also returns 0 while
        // the child runs, leaving si_pid at 0, hence the comparison.
        siginfo_t info{};
        if (ready() || (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                        info.si_pid == pid))
            break;
        usleep(1000);
    }
    kill(pid, sig);
    return collect(pid);
}

void make_dir(const std::string &path) { std::filesystem::create_directories(path); }

void make_file(const std::string &path, uint64_t size, const char *mtime)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path);
    // Extending by ftruncate writes no data: the content reads as zeros, and large sizes need
    // little disk space on file systems with sparse files.
    if (size && ftruncate(fd, off_t(size)) != 0)
        throw std::runtime_error("cannot size " + path);
    close(fd);
    // The time is set last, since creating and sizing the file would change it.
    set_mtime(path, mtime);
}

void set_mtime(const std::string &path, const char *mtime)
{
    const struct timespec times[2] = {{utc_time(mtime), 0}, {utc_time(mtime), 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        throw std::runtime_error("cannot date " + path);
}

std::string slurp(const std::string &path) { return read_file(path); }

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Only lines of the exact expected shape are masked, so a malformed time still shows up in a
// comparison. The run time line needs more than 22 characters, 13 before the number and 9 after
// it: "Run time was 3 seconds." has 23.
std::string mask_times(const std::string &log)
{
    std::istringstream in(log);
    std::string line, out;
    while (std::getline(in, line)) {
        // A time text is 24 characters: "Sun Jan 01 12:00:00 1995".
        if (starts_with(line, "Run on ") && line.size() == 7 + 24)
            line = "Run on <time>";
        else if (starts_with(line, "Ended at ") && line.size() == 9 + 24)
            line = "Ended at <time>";
        else if (starts_with(line, "Run time was ") && line.size() > 22 &&
                 line.compare(line.size() - 9, 9, " seconds.") == 0)
            line = "Run time was <n> seconds.";
        // getline reaches the end of input only on a last line without a newline, so a missing
        // final newline stays missing.
        out += line;
        if (!in.eof())
            out += '\n';
    }
    return out;
}

std::string banner_cp437()
{
    const std::string indent(15, ' ');
    auto edge = [&](char left, char right) {
        return indent + left + std::string(30, '\xCD') + right + "\n";
    };
    // Each text must be exactly 30 characters wide to meet the edges.
    auto line = [&](const char *text) { return indent + "\xBA" + text + "\xBA\n"; };
    const char *blank = "                              ";
    return "\n" + edge('\xC9', '\xBB') + line(blank) + line("            Kestro            ") +
           line(blank) + line("     duplicate file finder    ") + line(blank) +
           line("          Version 1.01        ") + line(blank) + edge('\xC8', '\xBC') + "\n";
}

std::string log_head() { return banner_cp437() + "Run on <time>\n\n"; }

// flags needs five characters, in the order create, update, print, quiet, delete.
std::string options_report(const std::string &name, const char *flags)
{
    return std::string("Options:\n    Data base name: ") + name +
           "\n            create: " + flags[0] + "\n            update: " + flags[1] +
           "\n             print: " + flags[2] + "\n             quiet: " + flags[3] +
           "\n            delete: " + flags[4] + "\n\n";
}

// create_body and report are used only when their phase is on; otherwise they are ignored.
std::string phases(const std::string &name, bool create, bool print, bool del,
                   const std::string &create_body, const std::string &report)
{
    const std::string q = "\"" + name + "\" data base.\n";
    std::string text;
    text += create ? "    Creating the " + q + create_body : "Not creating the " + q;
    text += print ? "    Printing the " + q + report : "Not printing the " + q;
    text += del ? "    Deleting the " + q : "Not deleting the " + q;
    return text;
}

std::string err_of_full_run() { return banner_cp437() + LOG_TAIL; }
