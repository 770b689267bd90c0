// CURRDIR: find a drive's entry in the DOS current directory structure, through
// the far pointer and the LASTDRIVE byte of the list of lists.
#include "kestro/dosui/currdir.h"

#include "dos/bytes.h"
#include "dos/lol.h"
#include "dos/version.h"

namespace {

struct cds_lookup {
    int state = -1;          // -1 not yet looked up, 0 not available, 1 available
    uint32_t base = 0;       // linear address of the structure
    uint8_t lastdrive = 0;   // number of entries
    uint16_t entry_size = 0; // 81 under DOS 3, 88 from DOS 4 on
};

cds_lookup cds;

// Read the list of lists once: where the structure lies, how many entries it has
// and how large they are.
void look_up_structure()
{
    int major = 0, minor = 0;
    dos_version(&major, &minor);
    cds.state = 0;
    if (major < 3)
        return;
    const bool dos30 = major == 3 && minor == 0;
    const uint16_t ptr_at = dos30 ? 0x17 : 0x16;
    const uint16_t lastdrive_at = dos30 ? 0x1B : 0x21;

    uint16_t seg = 0, off = 0;
    dos_list_of_lists(&seg, &off);
    const uint8_t *lol = dos_far_ptr(seg, off, lastdrive_at + 1u);
    if (!lol)
        return;
    const uint16_t cds_off = get_le16(lol + ptr_at);
    const uint16_t cds_seg = get_le16(lol + ptr_at + 2);
    if (cds_off == 0xFFFF && cds_seg == 0xFFFF)
        return;
    cds.base = uint32_t(cds_seg) * 16 + cds_off;
    cds.lastdrive = lol[lastdrive_at];
    cds.entry_size = major >= 4 ? 88 : 81;
    cds.state = 1;
}

} // namespace

const uint8_t *currdir(int16_t drive)
{
    if (cds.state == -1)
        look_up_structure();
    if (cds.state == 0 || uint16_t(drive) >= cds.lastdrive)
        return nullptr;
    // A normalised far pointer to the entry: segment from the linear address,
    // offset below 16, so that no offset arithmetic wraps.
    const uint32_t linear = cds.base + uint32_t(drive) * cds.entry_size;
    return dos_far_ptr(uint16_t(linear >> 4), uint16_t(linear & 0xF), cds.entry_size);
}

uint16_t cds_flags(const uint8_t *entry) { return get_le16(entry + CDS_FLAGS); }

void currdir_forget() { cds = cds_lookup(); }
