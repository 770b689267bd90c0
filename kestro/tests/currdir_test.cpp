// currdir over the emulated list of lists and current directory structure, and
// truename over the canonical-name service, on machines installed in the test.
#include "dos/machine.h"
#include "kestro/dosui/currdir.h"
#include "kestro/dosui/truename.h"
#include "tests/support/tempdir.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

dos_drive_spec drive(char letter, const std::string &dir, dos_drive_kind kind)
{
    dos_drive_spec d;
    d.letter = letter;
    d.dir = dir;
    d.kind = kind;
    d.kind_given = true;
    if (kind == DRIVE_NET)
        d.truename = "\\\\SRV\\SHARE\\";
    return d;
}

// C: local, D: net, F: join, G: subst; E: unmapped; LASTDRIVE as given.
dos_machine_spec machine(const TempDir &tmp, int major, int minor, char lastdrive = 0)
{
    for (const char *sub : {"c", "d", "f", "g"})
        std::filesystem::create_directories(tmp.file(sub));
    dos_machine_spec spec;
    spec.major = major;
    spec.minor = minor;
    spec.lastdrive = lastdrive;
    spec.cwd = tmp.file("c");
    spec.drives = {drive('C', tmp.file("c"), DRIVE_LOCAL), drive('D', tmp.file("d"), DRIVE_NET),
                   drive('F', tmp.file("f"), DRIVE_JOIN), drive('G', tmp.file("g"), DRIVE_SUBST)};
    return spec;
}

void install(const dos_machine_spec &spec)
{
    std::string error;
    ASSERT_EQ(dos_machine_install(spec, error), 1) << error;
    currdir_forget();
}

TEST(Currdir, FlagsOfEveryDriveUnderEachLayout)
{
    TempDir tmp;
    for (auto [major, minor] : {std::pair{3, 0}, {3, 30}, {4, 0}, {6, 22}}) {
        SCOPED_TRACE(std::to_string(major) + "." + std::to_string(minor));
        install(machine(tmp, major, minor));
        const uint16_t expected[] = {0, 0, 0x4000, CDS_NETWORK, 0, CDS_JOIN, CDS_SUBST};
        for (int16_t i = 0; i < 7; i++) {
            const uint8_t *entry = currdir(i);
            ASSERT_NE(entry, nullptr) << "drive " << i;
            EXPECT_EQ(cds_flags(entry), expected[i]) << "drive " << i;
        }
        // Entries follow one another at the layout's entry size.
        EXPECT_EQ(currdir(3) - currdir(2), major >= 4 ? 88 : 81);
        EXPECT_EQ(currdir(7), nullptr);  // past LASTDRIVE (G:)
        EXPECT_EQ(currdir(-1), nullptr); // compared unsigned
    }
    dos_machine_reset();
}

TEST(Currdir, NoStructure)
{
    TempDir tmp;
    // LASTDRIVE below the mapped letters: entries stop there.
    install(machine(tmp, 6, 22, 'E'));
    EXPECT_NE(currdir(4), nullptr);
    EXPECT_EQ(currdir(5), nullptr);
    // DOS 2 has no such structure.
    install(machine(tmp, 2, 11));
    EXPECT_EQ(currdir(2), nullptr);
    // A list of lists whose pointer is FFFF:FFFF.
    dos_machine_spec spec = machine(tmp, 6, 22);
    spec.no_cds = true;
    install(spec);
    EXPECT_EQ(currdir(2), nullptr);
    dos_machine_reset();
}

TEST(Currdir, LooksTheStructureUpOnce)
{
    TempDir tmp;
    install(machine(tmp, 6, 22));
    ASSERT_NE(currdir(2), nullptr);
    // Another machine without a structure: the first look-up still holds.
    dos_machine_spec spec = machine(tmp, 6, 22);
    spec.no_cds = true;
    std::string error;
    ASSERT_EQ(dos_machine_install(spec, error), 1) << error;
    EXPECT_NE(currdir(2), nullptr);
    currdir_forget();
    dos_machine_reset();
}

TEST(Truename, TrimsWhiteSpaceAndReportsFailure)
{
    TempDir tmp;
    std::filesystem::create_directories(tmp.file("c/WORK"));
    dos_machine_spec spec = machine(tmp, 6, 22);
    spec.drives.push_back(drive('H', tmp.file("c/WORK"), DRIVE_SUBST));
    install(spec);

    char dest[128];
    char padded[] = " \tH:\\  \n";
    EXPECT_EQ(truename(padded, dest, sizeof dest), dest);
    EXPECT_STREQ(dest, "C:\\WORK");
    EXPECT_STREQ(padded, " \tH:\\"); // the end is cut in the caller's text

    char net[] = "D:\\";
    ASSERT_NE(truename(net, dest, sizeof dest), nullptr);
    EXPECT_STREQ(dest, "\\\\SRV\\SHARE\\");

    char missing[] = "Q:\\";
    EXPECT_EQ(truename(missing, dest, sizeof dest), nullptr);
    char small[] = "H:\\";
    EXPECT_EQ(truename(small, dest, 7), nullptr); // "C:\WORK" needs 8 bytes
    dos_machine_reset();
}

} // namespace
