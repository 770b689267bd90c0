// The host interface's progress line: files, directories, seconds and the
// directory being walked, redrawn over itself on standard error at most ten
// times a second, and cleared before the report or when a signal ends the run.
#include "kestro/hostui/hostout.h"
#include "kestro/stop.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

bool showing = false;
bool shown = false;
struct timespec started, last_shown;

double seconds_since(const struct timespec &t)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec - t.tv_sec) + double(now.tv_nsec - t.tv_nsec) / 1e9;
}

int terminal_width()
{
    struct winsize ws {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

// The directory shown whole when it fits, else its end after "...": never a
// control character, never more columns than there are (one per byte or
// character, which is close enough for a status line).
std::string fit(const std::string &text, size_t width)
{
    std::string safe;
    for (unsigned char c : text)
        safe += c < 0x20 || c == 0x7F ? '?' : char(c);
    if (safe.size() <= width)
        return safe;
    if (width <= 3)
        return std::string(width, '.');
    size_t from = safe.size() - (width - 3);
    while (from < safe.size() && (static_cast<unsigned char>(safe[from]) & 0xC0) == 0x80)
        from++; // not inside a character
    return "..." + safe.substr(from);
}

} // namespace

void progress_start(bool show)
{
    showing = show;
    shown = false;
    clock_gettime(CLOCK_MONOTONIC, &started);
    last_shown = started;
}

void progress_directory(const std::string &host_dir, uint64_t dirs, uint64_t files)
{
    if (!showing || (shown && seconds_since(last_shown) < 0.1))
        return;
    clock_gettime(CLOCK_MONOTONIC, &last_shown);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.0fs ", seconds_since(started));
    const std::string head = counted(files, "file", "files") + ", " +
                             counted(dirs, "directory", "directories") + ", " + seconds;
    const int width = terminal_width() - 1;
    const size_t room = size_t(width) > head.size() ? size_t(width) - head.size() : 0;
    // Marked before it is written, so that a signal that ends the run while it
    // is written still clears it.
    stop_clear_line(true);
    std::fprintf(stderr, "\r\033[K%s%s", head.c_str(), fit(host_dir, room).c_str());
    std::fflush(stderr);
    shown = true;
}

void progress_line(const std::string &text)
{
    if (!showing || (shown && seconds_since(last_shown) < 0.1))
        return;
    clock_gettime(CLOCK_MONOTONIC, &last_shown);
    const int width = terminal_width() - 1;
    stop_clear_line(true); // before it is written, as above
    std::fprintf(stderr, "\r\033[K%s", fit(text, size_t(std::max(width, 0))).c_str());
    std::fflush(stderr);
    shown = true;
}

void progress_clear()
{
    if (shown)
        std::fputs("\r\033[K", stderr);
    shown = false;
    stop_clear_line(false);
}
