// The escaped form of control characters in texts the DOS side shows.
#include "dos/escape.h"

namespace {

// Taken as unsigned: a byte from 0x80 up, as in UTF-8 names, would be negative in a signed char
// and pass for a control.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

} // namespace

bool dos_has_controls(std::string_view text)
{
    for (const char ch : text)
        if (is_control(static_cast<unsigned char>(ch)))
            return true;
    return false;
}

std::string dos_escaped(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Only a lower bound, since an escape puts two or four characters in place of one.
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!is_control(c))
            out += ch;
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else {
            out += "\\x";
            // High digit first: 0x1B gives 1, then B; c being unsigned keeps the index within 0 to
            // 15.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
