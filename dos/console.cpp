// The direct console writer. Output goes to /dev/tty when the process has a
// terminal, to the file KESTRO_CONSOLE names, or nowhere (KESTRO_CONSOLE empty, or no
// terminal). It is buffered and written out at each newline, when the last write-out
// is 100 ms old, when the buffer is full, on con_flush (which a directory search
// calls before it reads, so a tail never waits behind a slow read) and at exit.
// A text written with con_puts (a directory's name) shows its control characters
// escaped; con_putc and con_write put their bytes as they are (the cursor's moves).
#include "dos/console.h"

#include "dos/escape.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr long FLUSH_MS = 100;

bool opened = false;
int open_result = 1;
std::string open_error;
int sink = -1; // -1: output is discarded
bool exit_hook = false;
char buffer[4096];
size_t used = 0;
long last_flush = 0;
long (*test_clock)() = nullptr;

long now_ms()
{
    if (test_clock)
        return test_clock();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void drain()
{
    size_t done = 0;
    while (sink >= 0 && done < used) {
        ssize_t n = write(sink, buffer + done, used - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // a console that cannot be written loses the text
        done += size_t(n);
    }
    used = 0;
    last_flush = now_ms();
}

void ensure_open()
{
    if (!opened) {
        std::string ignored;
        con_open(ignored);
    }
}

} // namespace

int con_open(std::string &error)
{
    if (!opened) {
        opened = true;
        open_result = 1;
        open_error.clear();
        const char *name = std::getenv("KESTRO_CONSOLE");
        if (!name) {
            sink = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        } else if (*name) {
            sink = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (sink < 0) {
                open_error = std::string("KESTRO_CONSOLE=") + name +
                             ": cannot create the console file: " + std::strerror(errno);
                open_result = -1;
            }
        }
        if (!exit_hook)
            exit_hook = std::atexit(con_flush) == 0;
        last_flush = now_ms();
    }
    error = open_error;
    return open_result;
}

void con_write(const char *text, size_t len)
{
    ensure_open();
    if (sink < 0 || !text)
        return;
    bool newline = std::memchr(text, '\n', len) != nullptr;
    while (len > 0) {
        size_t room = sizeof buffer - used;
        size_t n = len < room ? len : room;
        std::memcpy(buffer + used, text, n);
        used += n;
        text += n;
        len -= n;
        if (used == sizeof buffer)
            drain();
    }
    if (used > 0 && (newline || now_ms() - last_flush >= FLUSH_MS))
        drain();
}

void con_putc(int c)
{
    char ch = char(c);
    con_write(&ch, 1);
}

void con_puts(const char *text)
{
    if (!text)
        return;
    const std::string_view view(text);
    if (!dos_has_controls(view)) {
        con_write(text, view.size());
        return;
    }
    const std::string shown = dos_escaped(view);
    con_write(shown.data(), shown.size());
}

int con_printf(const char *format, ...)
{
    char local[512];
    va_list args;
    va_start(args, format);
    // clang-tidy, given several files at once, may carry another file's state of
    // the analyzer into this one and take the list started above for unstarted.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    int n = std::vsnprintf(local, sizeof local, format, args);
    va_end(args);
    if (n >= 0 && size_t(n) < sizeof local) {
        con_write(local, size_t(n)); // the count, not strlen: "%c" may write a NUL
    } else if (n >= 0) {
        // Too long for the local area: format again into one of the right size.
        std::vector<char> big(size_t(n) + 1);
        va_list again;
        va_start(again, format);
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): as above
        std::vsnprintf(big.data(), big.size(), format, again);
        va_end(again);
        con_write(big.data(), size_t(n));
    }
    return n;
}

void con_flush()
{
    if (used > 0)
        drain();
}

void con_reset()
{
    con_flush();
    if (sink >= 0)
        close(sink);
    sink = -1;
    opened = false;
}

void con_set_clock(long (*now)()) { test_clock = now; }
