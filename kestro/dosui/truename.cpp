// TRUENAME: the canonical name of a path, as DOS function 60h gives it.
#include "kestro/dosui/truename.h"

#include "dos/truename.h"

#include <cstring>
#include <string>

namespace {

bool is_white(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

char *truename(char *source, char *dest, size_t size)
{
    while (is_white(*source))
        source++;
    size_t len = std::strlen(source);
    while (len > 0 && is_white(source[len - 1]))
        source[--len] = '\0';

    std::string name;
    if (dos_truename(source, name) != 0 || name.size() + 1 > size)
        return nullptr;
    std::memcpy(dest, name.c_str(), name.size() + 1);
    return dest;
}
