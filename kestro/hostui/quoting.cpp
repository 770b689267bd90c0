// How the host interface writes names: the quoting that keeps a name from
// changing a terminal, and the JSON and CSV escapers of the report's formats.
#include "kestro/hostui/hostout.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <langinfo.h>
#include <utf8proc.h>

namespace {

// Length of the valid UTF-8 character at s and its code point, or 0.
size_t utf8_char(const std::string &s, size_t at, int32_t *cp)
{
    utf8proc_int32_t c;
    const utf8proc_ssize_t n =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t *>(s.data() + at),
                         utf8proc_ssize_t(s.size() - at), &c);
    // A negative result means the bytes at this place are no valid UTF-8, and zero that none are
    // left; cp is then left as the caller set it.
    if (n <= 0)
        return 0;
    *cp = c;
    return size_t(n);
}

// The range 0x80 to 0x9F counts too: a terminal may take U+009B as the start of a control
// sequence, just like ESC [.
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
    // Without UTF-8 a byte from 0x80 up has no known look on the terminal, so it is escaped like a
    // control character.
    if (n == 0 || is_control(cp) || (!utf8 && cp >= 0x80))
        return 0;
    return n;
}

bool needs_quoting(const std::string &path, bool utf8)
{
    for (size_t i = 0; i < path.size();) {
        const size_t n = shown_as_is(path, i, utf8);
        // A double quote is harmless inside $'...' and is written there unchanged, but it still
        // makes the whole name quoted.
        if (n == 0 || path[i] == '\\' || path[i] == '\'' || path[i] == '"')
            return true;
        i += n;
    }
    return false;
}

int terminal_utf8 = -1; // -1: not yet asked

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
            // shown_as_is gives 0 both for a control character and for a byte that does not
            // decode; decoding again tells them apart. U+009B is taken whole and becomes \xc2\x9b,
            // while a stray 0xff gives 0 here and goes out alone as \xff, so the loop moves on
            // either way.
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
        // If the environment's locale can't be set, the empty name compares unequal and the answer
        // is no.
        const char *set = std::setlocale(LC_CTYPE, "") ? nl_langinfo(CODESET) : "";
        terminal_utf8 = std::strcmp(set, "UTF-8") == 0;
        // Put back only after the comparison, since another setlocale may overwrite the text
        // nl_langinfo returned. The rest of the program keeps the "C" character classes.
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
        // A quote is doubled within the field: a"b becomes "a""b".
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}
