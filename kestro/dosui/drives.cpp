// The drive loop: each drive from C: to the last logical drive is looked up in the
// current directory structure, its root's true name taken, the drive lists
// applied, and the drive walked when it is a NETWORK or physical drive that no
// earlier letter already stood for.
#include "kestro/dosui/drives.h"

#include "dos/drive.h"
#include "dos/limits.h"
#include "kestro/dosui/currdir.h"
#include "kestro/dosui/truename.h"
#include "kestro/shown.h"
#include "kestro/stop.h"
#include "kestro/walk.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The loop's log lines.
__attribute__((format(printf, 1, 2))) void say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start is just above
    std::vprintf(format, args);
    va_end(args);
}

struct drive_entry {
    char letter;
    std::string truename; // of the drive's root, whole
};

bool in_list(char letter, char *const *words, int count)
{
    for (int i = 0; i < count; i++)
        if (words[i][0] == letter && words[i][1] == ':')
            return true;
    return false;
}

// A drive is left out when the exclude list names it, or when the include list
// has entries and does not name it.
bool left_out(char letter, const drive_lists *lists)
{
    if (in_list(letter, lists->exclude, lists->nexclude))
        return true;
    return lists->ninclude > 0 && !in_list(letter, lists->include, lists->ninclude);
}

const drive_entry *find_truename(const std::vector<drive_entry> &table, const char *name)
{
    for (const drive_entry &entry : table)
        if (entry.truename == name)
            return &entry;
    return nullptr;
}

// Report the drive's kind; true when it is to be walked.
bool walk_by_kind(char letter, uint16_t flags)
{
    if (flags & CDS_NETWORK) {
        say("%c: is a NETWORK drive.\n", letter);
        return true;
    }
    if (flags & CDS_JOIN) {
        say("%c: is a JOINed drive.\n", letter);
        return false;
    }
    if (flags & CDS_SUBST) {
        say("%c: is a SUBSTed drive.\n", letter);
        return false;
    }
    say("%c: is probably a physical drive.\n", letter);
    return true;
}

} // namespace

void drive_loop(isam_db *db, isam_index *index, const run_options *opt, const drive_lists *lists)
{
    int ndrives = dos_select_drive(dos_get_drive());
    if (ndrives > 26)
        ndrives = 26;
    std::vector<drive_entry> table;
    table.reserve(ndrives > 0 ? ndrives : 0);
    char name[DOS_PATH_MAX];

    for (int i = 2; i < ndrives; i++) {
        const char letter = char('A' + i);
        char root[4];
        std::snprintf(root, sizeof root, "%c:\\", letter);
        const uint8_t *entry = currdir(i);
        // A root that DOS cannot resolve stands for itself.
        if (!truename(root, name, sizeof name))
            std::memcpy(name, root, sizeof root);

        if (!entry) {
            say("Can't get current directory structure  for %c:!\n", letter);
            break;
        }
        const uint16_t flags = cds_flags(entry);
        if (flags == 0) {
            say("Drive %s isn't a real, live drive.\n", root);
            continue;
        }
        if (left_out(letter, lists)) {
            say(" Excluding drive %s:\n", root);
            continue;
        }
        // A true name may name a share or a directory of any bytes.
        std::string shown_store;
        if (std::strcmp(root, name) != 0)
            say("%c: = %s\n", letter, log_shown(name, shown_store));
        if (const drive_entry *seen = find_truename(table, name)) {
            say("Drive %c: already processed as drive %c: (%s).\n", letter, seen->letter,
                log_shown(seen->truename.c_str(), shown_store));
            continue;
        }
        say("Adding drive %c: to the drive table\n", letter);
        table.push_back({letter, name});
        if (walk_by_kind(letter, flags))
            do_drive(i, db, index, opt);
        if (walk_stopped())
            break;
    }
}
