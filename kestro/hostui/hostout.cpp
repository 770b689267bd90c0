// The report in its formats (text lines, one JSON document, JSON Lines, CSV,
// NUL-ended paths with or without a NUL after each group; a file with several
// hard links given once, by its first path, in the last two), the quoting that
// keeps names from changing a terminal, the JSON and CSV escapers, and the
// self-overwriting progress line on standard error.
#include "kestro/hostui/hostout.h"

#include "kestro/stop.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <ctime>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utf8proc.h>

namespace {

// Length of the valid UTF-8 character at s and its code point, or 0.
size_t utf8_char(const std::string &s, size_t at, int32_t *cp)
{
    utf8proc_int32_t c;
    const utf8proc_ssize_t n =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t *>(s.data() + at),
                         utf8proc_ssize_t(s.size() - at), &c);
    if (n <= 0)
        return 0;
    *cp = c;
    return size_t(n);
}

bool is_control(int32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0); }

void hex_escape(std::string &out, const char *lead, unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%s%0*x", lead, digits, value);
    out += text;
}

void c_escape(std::string &out, unsigned char byte)
{
    switch (byte) {
    case '\n':
        out += "\\n";
        break;
    case '\t':
        out += "\\t";
        break;
    case '\r':
        out += "\\r";
        break;
    case '\x1b':
        out += "\\e";
        break;
    case '\\':
        out += "\\\\";
        break;
    case '\'':
        out += "\\'";
        break;
    default:
        hex_escape(out, "\\x", byte, 2);
    }
}

// Length of the character at i that a terminal shows as it is, or 0.
size_t shown_as_is(const std::string &path, size_t i, bool utf8)
{
    int32_t cp = 0;
    const size_t n = utf8 ? utf8_char(path, i, &cp) : 1;
    if (!utf8)
        cp = static_cast<unsigned char>(path[i]);
    if (n == 0 || is_control(cp) || (!utf8 && cp >= 0x80))
        return 0;
    return n;
}

bool needs_quoting(const std::string &path, bool utf8)
{
    for (size_t i = 0; i < path.size();) {
        const size_t n = shown_as_is(path, i, utf8);
        if (n == 0 || path[i] == '\\' || path[i] == '\'' || path[i] == '"')
            return true;
        i += n;
    }
    return false;
}

int terminal_utf8 = -1; // -1: not yet asked

// The decimal digits of v at p, at least width of them (zeros in front); the
// end of what was put.
char *put_digits(char *p, unsigned long long v, int width)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    for (; width > n; width--)
        *p++ = '0';
    while (n)
        *p++ = digits[--n];
    return p;
}

bool two_digits(int v) { return v >= 0 && v <= 99; }

// RFC 3339: the date and time of tm, the nanoseconds when there are any. The
// fields of any time gmtime or localtime gives in years 0 to 9999 are put by
// hand (a line of the report each); others as printf puts them.
std::string rfc3339(const struct tm &tm, uint32_t nsec)
{
    const long long year = (long long)tm.tm_year + 1900;
    if (year >= 0 && year <= 9999 && two_digits(tm.tm_mon + 1) && two_digits(tm.tm_mday) &&
        two_digits(tm.tm_hour) && two_digits(tm.tm_min) && two_digits(tm.tm_sec) &&
        nsec < 1000000000) {
        char text[40];
        char *p = put_digits(text, (unsigned long long)year, 4);
        *p++ = '-';
        p = put_digits(p, unsigned(tm.tm_mon + 1), 2);
        *p++ = '-';
        p = put_digits(p, unsigned(tm.tm_mday), 2);
        *p++ = 'T';
        p = put_digits(p, unsigned(tm.tm_hour), 2);
        *p++ = ':';
        p = put_digits(p, unsigned(tm.tm_min), 2);
        *p++ = ':';
        p = put_digits(p, unsigned(tm.tm_sec), 2);
        if (nsec) {
            *p++ = '.';
            p = put_digits(p, nsec, 9);
        }
        return std::string(text, p);
    }
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d", year, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = text;
    if (nsec) {
        std::snprintf(text, sizeof text, ".%09u", nsec);
        out += text;
    }
    return out;
}

// UTC with "Z", as JSON gives times.
std::string utc_time(const host_file &f)
{
    const time_t t = time_t(f.mtime_sec);
    struct tm tm;
    if (!gmtime_r(&t, &tm))
        return std::to_string(f.mtime_sec) + "s";
    return rfc3339(tm, f.mtime_nsec) + "Z";
}

// Local time with its offset from UTC, as the text report gives times.
std::string iso_time(const host_file &f)
{
    const time_t t = time_t(f.mtime_sec);
    struct tm tm;
    if (!localtime_r(&t, &tm))
        return utc_time(f);
    const long off = tm.tm_gmtoff;
    char zone[8];
    zone[0] = off < 0 ? '-' : '+';
    char *p = put_digits(zone + 1, (unsigned long long)(std::labs(off) / 3600 % 100), 2);
    *p++ = ':';
    p = put_digits(p, (unsigned long long)(std::labs(off) % 3600 / 60), 2);
    return rfc3339(tm, f.mtime_nsec).append(zone, p);
}

const char *type_name(char type)
{
    switch (type) {
    case 'f':
        return "file";
    case 'l':
        return "symlink";
    case 'p':
        return "fifo";
    case 's':
        return "socket";
    case 'c':
        return "char-device";
    case 'b':
        return "block-device";
    default:
        return "other";
    }
}

// The catalogue a file comes from, in a report from several: "@N ".
std::string source_marker(const host_file &f)
{
    return f.source > 0 ? "@" + std::to_string(f.source) + " " : "";
}

// The content class as the text shows it: "[N] ", "[?] " when not known,
// nothing when contents were not compared.
std::string content_marker(const host_file &f)
{
    if (f.content < 0)
        return "";
    return f.content == 0 ? "[?] " : "[" + std::to_string(f.content) + "] ";
}

// The type of a file that is not a regular one, as the first letter of ls -l
// shows it, in parentheses: "(l) " a symbolic link, "(p) " a FIFO, "(s) " a
// socket, "(c) " and "(b) " devices, "(?) " another; nothing for a regular file.
std::string type_marker(const host_file &f)
{
    if (f.type == 'f')
        return "";
    const char letter = std::strchr("lpscb", f.type) && f.type ? f.type : '?';
    return std::string("(") + letter + ") ";
}

void write_text(std::FILE *out, bool to_terminal, const std::vector<const host_file *> &group,
                bool first)
{
    if (!first)
        std::fputc('\n', out);
    // A line: the size right-aligned in 10 columns, the time, the markers, the
    // path; put together in one text and written at once.
    std::string line;
    for (const host_file *f : group) {
        char size[24];
        char *end = put_digits(size, f->size, 1);
        const std::string time = iso_time(*f);
        const std::string markers = content_marker(*f) + source_marker(*f) + type_marker(*f);
        // The first path of a file, then its further hard links marked "= ".
        for (size_t k = 0; k <= f->links.size(); k++) {
            const std::string &raw = k ? f->links[k - 1] : f->path;
            line.clear();
            if (end - size < 10)
                line.append(size_t(10 - (end - size)), ' ');
            line.append(size, end).append(1, ' ').append(time).append(1, ' ').append(markers);
            if (k)
                line += "= ";
            line += to_terminal ? terminal_safe(raw, locale_utf8()) : raw;
            line += '\n';
            std::fwrite(line.data(), 1, line.size(), out);
        }
    }
}

// One group as a JSON object: {"name":...,"files":[{...},...]}.
std::string json_object(const std::vector<const host_file *> &group)
{
    std::string line = "{\"name\":" + json_string(group[0]->name) + ",\"files\":[";
    for (size_t i = 0; i < group.size(); i++) {
        const host_file *f = group[i];
        if (i)
            line += ',';
        line += "{\"path\":" + json_string(f->path) + ",\"size\":" + std::to_string(f->size) +
                ",\"mtime\":" + json_string(utc_time(*f));
        if (!f->host_facts)
            line += ",\"attr\":" + json_string(f->attr);
        else {
            line += std::string(",\"type\":\"") + type_name(f->type) +
                    "\",\"dev\":" + std::to_string(f->dev) + ",\"ino\":" + std::to_string(f->ino) +
                    ",\"nlink\":" + std::to_string(f->nlink) + ",\"links\":[";
            for (size_t k = 0; k < f->links.size(); k++)
                line += (k ? "," : "") + json_string(f->links[k]);
            line += "]";
        }
        if (f->content >= 0)
            line += ",\"content\":" + (f->content ? std::to_string(f->content) : "null");
        if (f->source > 0)
            line += ",\"catalogue\":" + std::to_string(f->source);
        line += "}";
    }
    return line + "]}";
}

void put(std::FILE *out, const std::string &text) { std::fwrite(text.data(), 1, text.size(), out); }

// The JSON document is an array, one group an element on a line of its own.
void write_json(std::FILE *out, const std::vector<const host_file *> &group, uint64_t index)
{
    put(out, (index == 0 ? "[\n" : ",\n") + json_object(group));
}

constexpr const char *CSV_HEADER =
    "group,name,path,size,mtime,type,dev,ino,nlink,attr,content,catalogue\r\n";

// One row per path, with the group's number from 1 (a file's further hard links
// are rows of their own with its device and inode); rows end with CR LF. A host
// catalogue's files have no DOS attributes, a DOS catalogue's none of the host's
// facts: those fields are empty. content is the class (--content), "?" when not
// known, empty when contents were not compared; catalogue the file's catalogue
// in a report from several (--from given again), else empty.
// To a terminal, names and paths are shown as terminal_safe makes them, as in text.
std::string as_shown(const std::string &bytes, bool to_terminal)
{
    return to_terminal ? terminal_safe(bytes, locale_utf8()) : bytes;
}

void write_csv(std::FILE *out, const std::vector<const host_file *> &group, uint64_t index,
               bool to_terminal)
{
    std::string rows = index == 0 ? CSV_HEADER : "";
    for (const host_file *f : group) {
        std::string facts = ",,,,";
        if (f->host_facts)
            facts = std::string(",") + type_name(f->type) + "," + std::to_string(f->dev) + "," +
                    std::to_string(f->ino) + "," + std::to_string(f->nlink) + ",";
        else
            facts += csv_field(f->attr);
        facts += "," + (f->content < 0 ? "" : f->content == 0 ? "?" : std::to_string(f->content));
        facts += "," + (f->source > 0 ? std::to_string(f->source) : "");
        for (size_t k = 0; k <= f->links.size(); k++)
            rows += std::to_string(index + 1) + "," + csv_field(as_shown(f->name, to_terminal)) +
                    "," + csv_field(as_shown(k ? f->links[k - 1] : f->path, to_terminal)) + "," +
                    std::to_string(f->size) + "," + utc_time(*f) + facts + "\r\n";
    }
    put(out, rows);
}

// Each path ended by a NUL; with group_end one more NUL after the group.
void write_null(std::FILE *out, const std::vector<const host_file *> &group, bool group_end,
                bool to_terminal)
{
    for (const host_file *f : group) {
        const std::string path = as_shown(f->path, to_terminal);
        std::fwrite(path.c_str(), 1, path.size() + 1, out);
    }
    if (group_end)
        std::fputc('\0', out);
}

// ---- the progress line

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

std::string terminal_safe(const std::string &path, bool utf8)
{
    if (!needs_quoting(path, utf8))
        return path;
    std::string out = "$'";
    for (size_t i = 0; i < path.size();) {
        const size_t n = shown_as_is(path, i, utf8);
        if (n == 0) {
            // A control character is escaped whole, every byte of it.
            int32_t cp = 0;
            const size_t whole = utf8 ? utf8_char(path, i, &cp) : 0;
            for (size_t k = 0; k < (whole ? whole : 1); k++)
                c_escape(out, static_cast<unsigned char>(path[i + k]));
            i += whole ? whole : 1;
        } else if (path[i] == '\\' || path[i] == '\'') {
            c_escape(out, static_cast<unsigned char>(path[i]));
            i++;
        } else {
            out.append(path, i, n);
            i += n;
        }
    }
    return out + "'";
}

bool locale_utf8()
{
    if (terminal_utf8 < 0) {
        const char *set = std::setlocale(LC_CTYPE, "") ? nl_langinfo(CODESET) : "";
        terminal_utf8 = std::strcmp(set, "UTF-8") == 0;
        std::setlocale(LC_CTYPE, "C");
    }
    return terminal_utf8 == 1;
}

std::string json_string(const std::string &bytes)
{
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size();) {
        int32_t cp = 0;
        const size_t n = utf8_char(bytes, i, &cp);
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (n == 0) {
            hex_escape(out, "\\udc", b, 2);
            i++;
            continue;
        }
        if (b == '"' || b == '\\') {
            out += '\\';
            out += char(b);
        } else if (b == '\n')
            out += "\\n";
        else if (b == '\t')
            out += "\\t";
        else if (b == '\r')
            out += "\\r";
        else if (cp < 0x20 || cp == 0x7F)
            hex_escape(out, "\\u", unsigned(cp), 4);
        else
            out.append(bytes, i, n);
        i += n;
    }
    return out + "\"";
}

std::string csv_field(const std::string &bytes)
{
    if (bytes.find_first_of(",\"\r\n") == std::string::npos)
        return bytes;
    std::string out = "\"";
    for (char c : bytes) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

void write_group(std::FILE *out, host_format format, bool to_terminal,
                 const std::vector<const host_file *> &group, uint64_t index)
{
    switch (format) {
    case FORMAT_TEXT:
        write_text(out, to_terminal, group, index == 0);
        break;
    case FORMAT_JSON:
        write_json(out, group, index);
        break;
    case FORMAT_JSONL:
        put(out, json_object(group) + "\n");
        break;
    case FORMAT_CSV:
        write_csv(out, group, index, to_terminal);
        break;
    case FORMAT_NULL:
    case FORMAT_NULL_GROUPS:
        write_null(out, group, format == FORMAT_NULL_GROUPS, to_terminal);
        break;
    }
}

void write_report_end(std::FILE *out, host_format format, uint64_t count)
{
    if (format == FORMAT_JSON)
        std::fputs(count == 0 ? "[]\n" : "\n]\n", out);
    else if (format == FORMAT_CSV && count == 0)
        std::fputs(CSV_HEADER, out);
}

std::string counted(uint64_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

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

void progress_clear()
{
    if (shown)
        std::fputs("\r\033[K", stderr);
    shown = false;
    stop_clear_line(false);
}
