// A kept catalogue's place: NAME's directory held open and locked, what stands
// at NAME.DB and NAME.IDX checked to be a catalogue's files, and a replacement a
// crash interrupted finished (see kept.cpp for the steps of a replacement).
#include "kestro/hostui/kept_place.h"

#include "dos/bytes.h"
#include "isam/isam.h"
#include "kestro/catalogue.h"
#include "kestro/hostui/run.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// NAME split into its directory and its last component.
void split_name(const std::string &name, std::string &dir, std::string &base)
{
    const size_t slash = name.rfind('/');
    dir = slash == std::string::npos ? "." : name.substr(0, slash ? slash : 1);
    base = slash == std::string::npos ? name : name.substr(slash + 1);
}

kept_place::~kept_place()
{
    if (dir >= 0)
        close(dir);
}

int fail_with(std::string &why, const char *text)
{
    why = text ? text : std::strerror(errno);
    return -1;
}

namespace {

int open_place(const std::string &name, kept_place &p, std::string &why)
{
    std::string dir;
    split_name(name, dir, p.base);
    p.dir = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return p.dir < 0 ? fail_with(why) : 1;
}

// One run at a time replaces the catalogues of a directory, or finishes their
// replacement.
int lock_place(const kept_place &p, std::string &why)
{
    int got;
    do
        got = flock(p.dir, LOCK_EX | LOCK_NB);
    while (got != 0 && errno == EINTR);
    if (got == 0)
        return 1;
    return fail_with(why, errno == EWOULDBLOCK ? isammsg(IE_LOCKED) : nullptr);
}

bool read_exactly(int fd, void *buf, size_t size, off_t at)
{
    return pread(fd, buf, size, at) == ssize_t(size);
}

// A data file whose header names a catalogue's fields.
bool is_catalogue_data(int fd)
{
    uint8_t head[4];
    if (!read_exactly(fd, head, sizeof head, 0))
        return false;
    const uint16_t names_len = get_le16(head);
    const auto nfields = int16_t(get_le16(head + 2));
    if (nfields <= 0 || names_len > UINT16_MAX - 4)
        return false;
    std::vector<char> text(size_t(names_len) + 1, '\0');
    if (!read_exactly(fd, text.data(), names_len, 4))
        return false;
    std::vector<std::string> names;
    for (size_t at = 0; at < names_len && names.size() < size_t(nfields);
         at += names.back().size() + 1)
        names.emplace_back(text.data() + at);
    return names.size() == size_t(nfields) && catalogue_fields_known(names);
}

// An index file whose control block is sound: a block size the tree library
// accepts and the parity of its twelve words.
bool is_catalogue_index(int fd)
{
    uint8_t block[26];
    if (!read_exactly(fd, block, sizeof block, 0))
        return false;
    const auto blksize = int16_t(get_le16(block));
    uint16_t parity = 0;
    for (int i = 0; i < 12; i++)
        parity ^= get_le16(block + 2 * i);
    return blksize >= 33 && parity == get_le16(block + 24);
}

} // namespace

int replaceable(const kept_place &p, const char *ext, std::string &why)
{
    const std::string file = p.file(ext);
    struct stat st;
    if (fstatat(p.dir, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 1 : fail_with(why);
    if (!S_ISREG(st.st_mode)) {
        why = std::string("not a regular file: ") + ONLY_A_CATALOGUE;
        return -1;
    }
    const int fd = openat(p.dir, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail_with(why);
    const bool data = std::strcmp(ext, ".DB") == 0;
    const bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      (data ? is_catalogue_data(fd) : is_catalogue_index(fd));
    const bool held = ours && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    if (!ours) {
        why = std::string("not a catalogue's ") + (data ? "data" : "index") +
              " file: " + ONLY_A_CATALOGUE;
        return -1;
    }
    // Another run that holds it is working on that catalogue.
    return held ? fail_with(why, isammsg(IE_LOCKED)) : 1;
}

int sync_dir(const kept_place &p, std::string &why)
{
    return fsync(p.dir) == 0 ? 1 : fail_with(why);
}

int finish_replacement(const kept_place &p, std::string &why)
{
    struct stat st;
    if (fstatat(p.dir, p.marker().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 1 : fail_with(why);
    // Only what a run of this user made is put in place.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid())
        return fail_with(why, "a replacement marker this user did not make");
    for (const char *ext : EXTENSIONS) {
        const std::string made = p.new_file(ext);
        if (fstatat(p.dir, made.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return fail_with(why);
            continue; // renamed before the crash
        }
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid())
            return fail_with(why, "a new file of the catalogue that is not one this user made");
        if (renameat(p.dir, made.c_str(), p.dir, p.file(ext).c_str()) != 0)
            return fail_with(why);
    }
    if (sync_dir(p, why) < 0)
        return -1;
    if (unlinkat(p.dir, p.marker().c_str(), 0) != 0)
        return fail_with(why);
    return sync_dir(p, why);
}

void remove_new_files(const kept_place &p)
{
    for (const char *ext : EXTENSIONS)
        unlinkat(p.dir, p.new_file(ext).c_str(), 0);
}

int ready_place(const std::string &name, kept_place &p)
{
    std::string why;
    if (open_place(name, p, why) == 1 && lock_place(p, why) == 1 && finish_replacement(p, why) == 1)
        return 1;
    error_line(name, why);
    return -1;
}

int finish_before_reading(const std::string &name)
{
    kept_place p;
    std::string why;
    struct stat st;
    if (open_place(name, p, why) < 0 ||
        fstatat(p.dir, p.marker().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 1; // nothing to finish; a missing catalogue is said later
    if (lock_place(p, why) == 1 && finish_replacement(p, why) == 1)
        return 1;
    error_line(name, why + " (an interrupted --keep left it half replaced)");
    return -1;
}
