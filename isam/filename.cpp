// The absolute, upper-case names of a database's two files.
#include "isam/isamint.h"

#include <cstring>

// Drive, directory, base name and ".IDX" must fit the name buffer however the
// extension is replaced.
static_assert(2 + I_DIR_ABSOLUTE + I_BASE_MAX + 4 + 1 <= I_NAME_BUF);

namespace {

// Append part (n characters) to dst at its end, or fail when n + 1 exceeds what is
// left of the limit.
int append_part(char *dst, int *left, const char *part, int n)
{
    if (n < 0 || n + 1 > *left)
        return -1;
    std::strcat(dst, part);
    *left -= n;
    return 0;
}

} // namespace

char *abs_filename(char *name, char *dst, int limit)
{
    for (char *p = name; *p; p++)
        if (*p == '/')
            *p = '\\';

    char work[I_PART_BUF];
    char drive[3];
    char dir[I_DIR_ABSOLUTE + 1];
    char base[I_BASE_MAX + 1];
    char ext[I_EXT_MAX + 1];
    int left = limit;

    if (limit < 1)
        return nullptr;
    dst[0] = '\0';
    if (pick_drive(name, work, sizeof work) < 0)
        return nullptr;
    if (append_part(dst, &left, drive, expanddrive(work, drive, sizeof drive)) < 0)
        return nullptr;
    if (pick_path(name, work, sizeof work) < 0)
        return nullptr;
    if (append_part(dst, &left, dir, expandpath(drive, work, dir, sizeof dir)) < 0)
        return nullptr;
    if (append_part(dst, &left, base, pick_name(name, base, sizeof base)) < 0)
        return nullptr;
    if (append_part(dst, &left, ext, pick_extent(name, ext, sizeof ext)) < 0)
        return nullptr;
    return dst;
}

char *I_mkdata_filename(char *name, char *dst, int limit)
{
    if (!abs_filename(name, dst, limit))
        return nullptr;
    return chg_extent(dst, ".DB");
}

char *I_mkindex_filename(char *name, char *dst, int limit)
{
    if (!abs_filename(name, dst, limit))
        return nullptr;
    return chg_extent(dst, ".IDX");
}

int I_mkfilenames(char *name, char *data_name, char *index_name)
{
    if (!I_mkdata_filename(name, data_name, I_NAME_LIMIT) ||
        !I_mkindex_filename(name, index_name, I_NAME_LIMIT)) {
        return I_fail(IE_NAME);
    }
    return 1;
}
