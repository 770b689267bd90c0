// Signals and the database's files: the handler removes the files (and the host
// interface's private directory) with async-signal-safe calls only and ends the
// process by the signal, or, when the database is to be kept, leaves a note that
// the walk and the report read at every record.
#include "kestro/stop.h"

#include "dos/file.h"
#include "isam/isam.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

namespace {

char guarded[3][PATH_MAX]; // data file, index file, directory; empty: none
int guarded_at = AT_FDCWD; // what the two files' names are relative to
// Set by the handler and by the main thread, read by every thread (the walk's
// readers, the storing thread, the content engine's): lock-free atomics, which
// a handler may touch and other threads see without a race.
std::atomic<int> pending{0};
std::atomic<bool> keeping{false};
std::atomic<bool> line_shown{false}; // a progress line stands on standard error
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
int out_errno = 0; // why standard output failed; 0 while it works
// The reason of the first write to standard output the host refused; written and
// read by the thread that writes standard output, the main one.
int write_errno = 0;

void say(const char *text) { (void)!write(STDERR_FILENO, text, std::strlen(text)); }

void remove_guarded()
{
    unlinkat(guarded_at, guarded[0], 0);
    unlinkat(guarded_at, guarded[1], 0);
    if (guarded[2][0])
        rmdir(guarded[2]);
}

// The default action of the signal, which the handler's own mask would hold back.
[[noreturn]] void die_by(int sig)
{
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void on_signal(int sig)
{
    if (sig == SIGPIPE || (keeping && !pending)) {
        int none = 0;
        pending.compare_exchange_strong(none, sig);
        return;
    }
    if (line_shown)
        say("\r\033[K");
    if (keeping) {
        say("kestro: stopped again; the data base is left as it is and may be incomplete\n");
        die_by(sig);
    }
    if (guarded[0][0])
        remove_guarded();
    die_by(sig);
}

void set_path(char *dest, const char *path)
{
    dest[0] = '\0';
    if (path && std::strlen(path) < PATH_MAX)
        std::strcpy(dest, path);
}

// Change the guarded names with the signals held, so the handler never sees half.
struct signals_held {
    sigset_t old;
    signals_held()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
            sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~signals_held() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

} // namespace

void stop_install()
{
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&sa.sa_mask, sig);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaction(sig, &sa, nullptr);
}

void stop_guard(const char *data, const char *index, const char *dir)
{
    stop_guard_held(AT_FDCWD, data, index, dir);
}

void stop_guard_held(int dir_fd, const char *data, const char *index, const char *dir_path)
{
    signals_held held;
    guarded_at = dir_fd;
    set_path(guarded[0], data);
    set_path(guarded[1], index);
    set_path(guarded[2], dir_path);
}

void stop_guard_db(isam_db *db)
{
    char data[PATH_MAX], index[PATH_MAX];
    if (!db || !db->data_name || dos_host_path(db->data_name, data, sizeof data) != 0)
        return;
    if (!db->index_name || dos_host_path(db->index_name, index, sizeof index) != 0)
        index[0] = '\0';
    stop_guard(data, index, nullptr);
}

void stop_keep(bool keep) { keeping = keep; }

void stop_clear_line(bool shown) { line_shown = shown; }

int stop_signal() { return pending; }

namespace {

// The writes of the stream standard output becomes: all of the bytes, or as many
// as the host took with the reason it refused the rest kept.
ssize_t write_standard_output(void *, const char *buf, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(STDOUT_FILENO, buf + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (!write_errno)
                write_errno = n < 0 ? errno : EIO;
            break;
        }
        done += size_t(n);
    }
    return ssize_t(done);
}

} // namespace

bool output_keep_errors(char *buffer, size_t size)
{
    cookie_io_functions_t io{};
    io.write = write_standard_output;
    std::FILE *out = fopencookie(nullptr, "w", io);
    if (!out)
        return false;
    std::fflush(stdout);
    std::setvbuf(out, buffer, _IOFBF, size);
    stdout = out;
    return true;
}

bool output_failed()
{
    if (!out_errno && std::ferror(stdout)) {
        // The refused write tells why; else one more try does (the stream may
        // have dropped what it held, and a later flush then fails without a
        // reason). A failure seen once stays.
        std::clearerr(stdout);
        const bool flushed = std::fflush(stdout) == 0;
        out_errno = write_errno ? write_errno : !flushed && errno ? errno : EIO;
    }
    if (out_errno)
        errno = out_errno;
    return out_errno != 0;
}

// Asked at every entry of the walk and the report. Standard output is written by
// this thread only, so its error mark is read without taking the stream's lock.
bool walk_stopped() { return pending != 0 || out_errno != 0 || ferror_unlocked(stdout) != 0; }

void stop_by_signal()
{
    std::fflush(nullptr);
    const int sig = pending.load();
    die_by(sig ? sig : SIGTERM);
}
