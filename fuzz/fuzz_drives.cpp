// Fuzz target: the KESTRO_DRIVES parser and the mount-table reader with the
// default map, each followed by installing the machine they describe and asking
// it the questions the program asks (drives, current directories, true names,
// the list of lists).
//
// Input: one byte of switches, then text.
//   bit 0 clear: the text is KESTRO_DRIVES; bit 1 then picks the mount table the
//                install consults (this process's own, or a small made-up one).
//   bit 0 set:   the text is a mount table; the default map is made from it and
//                installed against the same table.
// The process works in a private directory holding A/, B/C/ and a file F, so
// that relative directories in the text can name something.
#include "dos/drive.h"
#include "dos/lol.h"
#include "dos/machine.h"
#include "dos/truename.h"
#include "fuzz/fuzz.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

const char made_up_table[] = "21 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
                             "22 21 0:40 / /tmp rw - tmpfs tmpfs rw\n"
                             "23 21 0:50 /share /mnt/nas rw - cifs //nas/share rw\n";

void prepare()
{
    const std::string &dir = fuzz_dir();
    std::filesystem::create_directories(dir + "/A");
    std::filesystem::create_directories(dir + "/B/C");
    fuzz_write(dir + "/F", "f", 1);
    if (chdir(dir.c_str()) != 0)
        fuzz_fail("cannot enter", dir);
}

void setup() { fuzz_once(prepare); }

// What the program asks of an installed machine, with the answers' own limits
// checked.
void ask_machine()
{
    int drives = dos_select_drive(dos_get_drive());
    if (drives < 1 || drives > 26)
        fuzz_fail("logical drive count out of range", std::to_string(drives));
    for (int d = 0; d < 26; d++) {
        std::string cwd;
        if (dos_get_curdir(d + 1, cwd) == 0 && !cwd.empty() && cwd[0] == '\\')
            fuzz_fail("current directory begins with a backslash", cwd);
        if (!dos_drive_dir(d))
            continue;
        char root[] = "?:\\";
        root[0] = char('A' + d);
        std::string name;
        if (dos_truename(root, name) == 0 && name.size() < 3)
            fuzz_fail("true name too short", name);
        char rel[] = "?:..\\X.Y";
        rel[0] = char('A' + d);
        dos_truename(rel, name);
    }
    uint16_t seg = 0, off = 0;
    dos_list_of_lists(&seg, &off);
    if (!dos_far_ptr(seg, off, 0x30))
        fuzz_fail("the list of lists lies outside the arena");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    if (size == 0)
        return 0;
    fuzz_reader in{data, size};
    uint8_t mode = in.byte();
    std::string text = in.bytes(size);
    dos_machine_spec spec;
    std::string error;
    int parsed;
    if (mode & 1) {
        parsed = dos_parse_mountinfo(text.c_str(), spec, error);
        spec.mounts = text.empty() ? std::string("\n") : text;
    } else {
        parsed = dos_parse_drives(text.c_str(), spec, error);
        if (mode & 2)
            spec.mounts = made_up_table;
    }
    if (parsed != 1 && parsed != -1)
        fuzz_fail("parse result neither 1 nor -1");
    if (parsed == -1 && (error.empty() || error.find('\n') != std::string::npos))
        fuzz_fail("a parse error without a one-line message", error);
    if (parsed == 1) {
        spec.cwd = fuzz_dir();
        if (dos_machine_install(spec, error) == 1)
            ask_machine();
        else if (error.empty() || error.find('\n') != std::string::npos)
            fuzz_fail("an install error without a one-line message", error);
    }
    dos_machine_reset();
    return 0;
}
