// Names compared without regard to case, and the small text helpers of the record
// manager.
#include "isam/isamint.h"

#include <cstdlib>
#include <cstring>

int I_same_name(const char *a, const char *b)
{
    for (;; a++, b++) {
        if (ascii_upper((unsigned char)*a) != ascii_upper((unsigned char)*b))
            return 0;
        if (*a == '\0')
            return 1;
    }
}

char *I_strdup(const char *text)
{
    size_t n = std::strlen(text) + 1;
    char *copy = static_cast<char *>(std::malloc(n));
    if (copy)
        std::memcpy(copy, text, n);
    return copy;
}

char *match_namelist(const char *name, char **list)
{
    if (!list)
        return nullptr;
    for (; *list; list++)
        if (I_same_name(*list, name))
            return *list;
    return nullptr;
}
