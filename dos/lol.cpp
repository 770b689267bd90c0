// The DOS list of lists and the current directory structure, laid out byte for byte
// as DOS keeps them, in an emulated memory arena addressed by segment:offset.
#include "dos/lol.h"

#include "dos/bytes.h"
#include "dos/dosint.h"

#include <cstring>

namespace {

// The arena is DOS memory from linear address ARENA_SEG:0000 on.
constexpr uint16_t ARENA_SEG = 0x1000;
constexpr size_t ARENA_SIZE = 0x1000;
constexpr uint16_t LOL_OFF = 0x0100; // room below it for the fields DOS keeps there
constexpr uint16_t CDS_OFF = 0x0200;
constexpr size_t CDS_PATH = 67; // path text with its NUL

void put16(std::vector<uint8_t> &a, size_t at, uint16_t v) { put_le16(&a[at], v); }

void put_far(std::vector<uint8_t> &a, size_t at, uint16_t seg, uint16_t off)
{
    put16(a, at, off);
    put16(a, at + 2, seg);
}

void put_none(std::vector<uint8_t> &a, size_t at) { put_far(a, at, 0xFFFF, 0xFFFF); }

// A device header for NUL: no next device, character device, the NUL bit.
void put_nul_device(std::vector<uint8_t> &a, size_t at)
{
    put_none(a, at);
    put16(a, at + 4, 0x8004);
    put16(a, at + 6, 0);
    put16(a, at + 8, 0);
    std::memcpy(&a[at + 10], "NUL     ", 8);
}

uint16_t flags_of(const dos_drive &d)
{
    if (!d.mapped)
        return 0;
    switch (d.kind) {
    case DRIVE_NET:
        return 0x8000;
    case DRIVE_JOIN:
        return 0x2000;
    case DRIVE_SUBST:
        return 0x1000;
    case DRIVE_LOCAL:
        break;
    }
    return 0x4000;
}

// The entry's path text: the drive's current directory as DOS keeps it (C:\WORK for a
// local drive, \\SRV\SHARE\DIR for a network one, the directory it stands for, such
// as C:\WORK\SUB, for a SUBST or JOIN drive); and the offset of the root's
// backslash, above which a change of directory never goes.
std::string entry_path(const dos_machine &m, int i, uint16_t &root_slash)
{
    const dos_drive &d = m.drives[i];
    if (d.kind == DRIVE_JOIN || d.kind == DRIVE_SUBST) {
        std::string root = dos_truename_of(m, i, d.dir);
        root_slash = uint16_t(root.back() == '\\' ? root.size() - 1 : root.size());
        return dos_truename_of(m, i, dos_join_host(d.dir, d.cwd));
    }
    // A root is kept as C:\ but as \\SRV\SHARE, without its last backslash.
    std::string path = d.base;
    bool drive_root = path.size() == 3 && path[1] == ':';
    if (!drive_root && path.back() == '\\')
        path.pop_back();
    root_slash = uint16_t(drive_root ? 2 : path.size());
    for (const std::string &c : d.cwd)
        path += (path.back() == '\\' ? "" : "\\") + c;
    return path;
}

void put_entry(std::vector<uint8_t> &a, size_t at, const dos_machine &m, int i)
{
    const dos_drive &d = m.drives[i];
    uint16_t root_slash = 2;
    std::string path =
        d.mapped ? entry_path(m, i, root_slash) : std::string(1, char('A' + i)) + ":\\";
    // The text is cut to the field; longer host paths do not fit a DOS entry.
    std::memcpy(&a[at], path.data(), path.size() < CDS_PATH - 1 ? path.size() : CDS_PATH - 1);
    put16(a, at + 0x43, flags_of(d));
    put_far(a, at + 0x45, 0, 0);                                 // no drive parameter block
    put16(a, at + 0x49, d.mapped && d.cwd.empty() ? 0 : 0xFFFF); // cluster: 0 at the root
    put16(a, at + 0x4B, d.mapped ? 0xFFFF : 0);
    put16(a, at + 0x4D, 0);
    put16(a, at + 0x4F, root_slash);
}

} // namespace

void dos_lol_build(dos_machine &m)
{
    std::vector<uint8_t> &a = m.arena;
    a.assign(ARENA_SIZE, 0);
    const bool dos30 = m.major == 3 && m.minor == 0;
    const size_t entry_size = m.major >= 4 ? 88 : 81;
    const int entries = m.lastdrive - 'A' + 1;
    int block_devices = 0, joined = 0;
    for (const dos_drive &d : m.drives) {
        block_devices += d.mapped && d.kind != DRIVE_NET;
        joined += d.mapped && d.kind == DRIVE_JOIN;
    }

    size_t lol = LOL_OFF;
    put16(a, lol - 2, 0xFFFF); // no memory control blocks are kept here
    for (size_t off = 0; off < 0x10; off += 4)
        put_none(a, lol + off); // drive parameter blocks, files, CLOCK$, CON
    if (dos30) {
        a[lol + 0x10] = uint8_t(block_devices);
        put16(a, lol + 0x11, 512);
        put_none(a, lol + 0x13);
        if (m.no_cds)
            put_none(a, lol + 0x17);
        else
            put_far(a, lol + 0x17, ARENA_SEG, CDS_OFF);
        a[lol + 0x1B] = uint8_t(entries);
        put_none(a, lol + 0x1C);
        put16(a, lol + 0x20, 0);
        put_none(a, lol + 0x22);
        put16(a, lol + 0x26, 0);
        put_nul_device(a, lol + 0x28);
    } else {
        put16(a, lol + 0x10, 512);
        put_none(a, lol + 0x12);
        if (m.no_cds)
            put_none(a, lol + 0x16);
        else
            put_far(a, lol + 0x16, ARENA_SEG, CDS_OFF);
        put_none(a, lol + 0x1A);
        put16(a, lol + 0x1E, 0);
        a[lol + 0x20] = uint8_t(block_devices);
        a[lol + 0x21] = uint8_t(entries);
        put_nul_device(a, lol + 0x22);
        a[lol + 0x34] = uint8_t(joined);
    }
    if (m.no_cds)
        return;
    for (int i = 0; i < entries; i++)
        put_entry(a, CDS_OFF + size_t(i) * entry_size, m, i);
}

void dos_list_of_lists(uint16_t *segment, uint16_t *offset)
{
    dos_machine *m = dos_machine_get();
    uint16_t seg = m ? ARENA_SEG : 0xFFFF, off = m ? LOL_OFF : 0xFFFF;
    if (segment)
        *segment = seg;
    if (offset)
        *offset = off;
}

const uint8_t *dos_far_ptr(uint16_t segment, uint16_t offset, size_t len)
{
    dos_machine *m = dos_machine_get();
    if (!m || m->arena.empty())
        return nullptr;
    size_t linear = size_t(segment) * 16 + offset;
    size_t base = size_t(ARENA_SEG) * 16;
    if (linear < base || linear - base > m->arena.size() || len > m->arena.size() - (linear - base))
        return nullptr;
    return m->arena.data() + (linear - base);
}
