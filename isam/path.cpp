// Taking a DOS file name apart: drive, directory, base name and extension, each
// checked against the DOS limits and upper-cased; drive and directory made
// absolute from the system's current drive and directories (which keep the case
// the system gives them).
#include "dos/drive.h"
#include "isam/isamint.h"

#include <cstring>
#include <string>

namespace {

// Copy n bytes of src to dst, upper-cased, and terminate.
void copy_upper(char *dst, const char *src, size_t n)
{
    for (size_t i = 0; i < n; i++)
        dst[i] = (char)ascii_upper((unsigned char)src[i]);
    dst[n] = '\0';
}

// The part of a name after its drive (after the first colon, when there is one).
const char *after_drive(const char *name)
{
    const char *colon = std::strchr(name, ':');
    return colon ? colon + 1 : name;
}

int is_dots(const char *text)
{
    return std::strcmp(text, ".") == 0 || std::strcmp(text, "..") == 0;
}

} // namespace

int pick_drive(const char *name, char *dst, int limit)
{
    const char *colon = std::strchr(name, ':');
    if (!colon) {
        if (limit < 1)
            return -1;
        dst[0] = '\0';
        return 0;
    }
    if (colon != name + 1 || limit < 3)
        return -1;
    int letter = ascii_upper((unsigned char)name[0]);
    if (letter < 'A' || letter > 'Z')
        return -1;
    copy_upper(dst, name, 2);
    return 2;
}

int expanddrive(const char *drive, char *dst, int limit)
{
    if (limit < 3)
        return -1;
    size_t len = std::strlen(drive);
    if (len > 0) {
        if ((int)len + 1 > limit)
            return -1;
        std::memcpy(dst, drive, len + 1);
        return (int)len;
    }
    int current = dos_get_drive();
    if (current < 0 || current > 25)
        return -1;
    dst[0] = (char)('A' + current);
    dst[1] = ':';
    dst[2] = '\0';
    return 2;
}

int pick_path(const char *name, char *dst, int limit)
{
    const char *rest = after_drive(name);
    const char *last = std::strrchr(rest, '\\');
    if (!last) {
        if (limit < 1)
            return -1;
        dst[0] = '\0';
        return 0;
    }
    size_t len = (size_t)(last - rest) + 1;
    if (is_dots(last + 1))
        len += std::strlen(last + 1);
    if (len > (size_t)I_DIR_WRITTEN || (int)len + 2 > limit)
        return -1;
    copy_upper(dst, rest, len);
    return (int)len;
}

namespace {

// Cut an absolute directory prefix ("\A\B\") back by its last name ("\A\").
// 0, or -1 at the root.
int cut_last_dir(std::string &prefix)
{
    if (prefix.size() <= 1)
        return -1;
    size_t before = prefix.rfind('\\', prefix.size() - 2);
    prefix.resize(before + 1);
    return 0;
}

} // namespace

int expandpath(const char *drive, const char *dir, char *dst, int limit)
{
    size_t len = std::strlen(dir);
    if (dir[0] == '\\') {
        if ((int)len + 1 > limit)
            return -1;
        std::memcpy(dst, dir, len + 1);
        return (int)len;
    }

    int number = drive[0] ? ascii_upper((unsigned char)drive[0]) - 'A' + 1 : 0;
    std::string current;
    if (number < 0 || number > 26 || dos_get_curdir(number, current) != 0)
        return -1;
    // The system's directory keeps the case the host has: upper-cased, it could
    // name a sibling that differs only in case. Names are compared without regard
    // to case wherever two writings of one database meet.
    std::string prefix = "\\" + current;
    if (current.size() > 0)
        prefix += '\\';

    const char *rest = dir;
    for (;;) {
        if (std::strncmp(rest, ".\\", 2) == 0) {
            rest += 2;
        } else if (std::strncmp(rest, "..\\", 3) == 0) {
            if (cut_last_dir(prefix) != 0)
                return -1;
            rest += 3;
        } else {
            break;
        }
    }

    size_t rest_len = std::strlen(rest);
    if (prefix.size() + rest_len + 1 > (size_t)limit)
        return -1;
    // The NUL comes with rest, copied behind the prefix.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(dst, prefix.data(), prefix.size());
    std::memcpy(dst + prefix.size(), rest, rest_len + 1);
    return (int)(prefix.size() + rest_len);
}

int pick_name(const char *name, char *dst, int limit)
{
    if (limit < 1)
        return -1;
    const char *component = after_drive(name);
    const char *last = std::strrchr(component, '\\');
    if (last)
        component = last + 1;
    if (is_dots(component)) {
        dst[0] = '\0';
        return 0;
    }
    const char *dot = std::strrchr(component, '.');
    size_t len = dot ? (size_t)(dot - component) : std::strlen(component);
    if (len > (size_t)I_BASE_MAX || (int)len + 1 > limit)
        return -1;
    copy_upper(dst, component, len);
    return (int)len;
}

int pick_extent(const char *name, char *dst, int limit)
{
    if (limit < 1)
        return -1;
    dst[0] = '\0';
    for (size_t i = std::strlen(name); i-- > 1;) {
        char c = name[i];
        if (c == '\\' || c == ':')
            return 0;
        if (c == '.') {
            size_t len = std::strlen(name + i);
            if (len == 1)
                return 0;
            if (len > (size_t)I_EXT_MAX || (int)len + 1 > limit)
                return -1;
            copy_upper(dst, name + i, len);
            return (int)len;
        }
    }
    return 0;
}
