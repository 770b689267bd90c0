// Replacing (or appending) the extension of a file name.
#include "isam/isamint.h"

#include <cstring>

char *chg_extent(char *name, const char *ext)
{
    for (size_t i = std::strlen(name); i-- > 1;) {
        char c = name[i];
        if (c == '/' || c == '\\')
            break;
        if (c == ext[0]) {
            std::strcpy(name + i, ext);
            return name;
        }
    }
    std::strcat(name, ext);
    return name;
}
