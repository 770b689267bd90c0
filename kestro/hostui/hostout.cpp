// The report in its formats: text lines, one JSON document, JSON Lines, CSV,
// NUL-ended paths with or without a NUL after each group (a file with several
// hard links given once, by its first path, in the last two). The quoting of
// names is in quoting.cpp, the progress line in progress.cpp.
#include "kestro/hostui/hostout.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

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

} // namespace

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
