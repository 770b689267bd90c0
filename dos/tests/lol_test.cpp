// Tests of the list of lists and the current directory structure as DOS memory:
// where the pointer and LASTDRIVE sit for each version, entry sizes, flags words,
// path texts, the "no structure" answer and the bounds of the arena.
#include "dos/lol.h"
#include "dos/tests/dos_test.h"

#include <climits>
#include <cstring>

namespace {

// Reads the list of lists and the current directory structure byte by byte, as a DOS program
// would, through far pointers that dos_far_ptr turns into host pointers. The fixture describes one
// machine with five drives of different kinds; each test installs it, some after changing the
// version or no_cds, and then looks at fixed offsets. Words are put together from single bytes,
// low byte first, so neither alignment nor the host's byte order matters.
uint16_t word(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

struct Far {
    uint16_t seg, off;
};

// A far pointer in memory has its offset first and its segment second, so the segment is read two
// bytes on.
Far far_at(const uint8_t *p) { return {word(p + 2), word(p)}; }

class LolTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char buf[PATH_MAX];
        ASSERT_NE(realpath(tmp.path().c_str(), buf), nullptr);
        root = buf;
        for (const char *d : {"c", "c/work", "c/home", "c/home/me", "net", "h"})
            make_dir(root + "/" + d);
        // The kind is given outright so that install doesn't derive it from the directories, some
        // of which lie inside others.
        auto add = [&](char letter, dos_drive_kind kind, const char *dir, const char *tn = "") {
            dos_drive_spec d;
            d.letter = letter;
            d.kind_given = true;
            d.kind = kind;
            d.dir = root + "/" + dir;
            d.truename = tn;
            spec.drives.push_back(d);
        };
        add('C', DRIVE_LOCAL, "c");
        add('D', DRIVE_NET, "net", "\\\\NAS\\VOL\\");
        add('E', DRIVE_JOIN, "c/home");
        add('F', DRIVE_SUBST, "c/work");
        add('H', DRIVE_LOCAL, "h");
        spec.lastdrive = 'I';
        spec.cwd = root + "/c/home/me";
        spec.mounts = "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n";
    }
    void TearDown() override { dos_machine_reset(); }

    // The list of lists, the structure's far pointer and LASTDRIVE for the installed version.
    const uint8_t *lol(Far &cds, int &lastdrive, bool dos30)
    {
        uint16_t seg, off;
        dos_list_of_lists(&seg, &off);
        const uint8_t *p = dos_far_ptr(seg, off, 0x40);
        if (!p)
            return nullptr;
        // DOS 3.0 lays the list out differently: the pointer sits one byte later, at 0x17, and
        // LASTDRIVE at 0x1B instead of 0x21. A wrong dos30 reads bytes of other fields.
        cds = far_at(p + (dos30 ? 0x17 : 0x16));
        lastdrive = p[dos30 ? 0x1B : 0x21];
        return p;
    }

    EnvGuard env;
    TempDir tmp;
    std::string root;
    dos_machine_spec spec;
};

} // namespace

TEST_F(LolTest, EveryVersionFindsItsStructure)
{
    const struct {
        int major, minor;
        bool dos30;
        size_t size;
    } versions[] = {{3, 0, true, 81},  {3, 10, false, 81}, {3, 30, false, 81},
                    {4, 0, false, 88}, {5, 0, false, 88},  {6, 22, false, 88}};
    // One flags word for each of A: to I:. C: and H: are local (0x4000), D: is network (0x8000),
    // E: JOIN (0x2000) and F: SUBST (0x1000). Letters without a drive have 0 but still own an
    // entry.
    const uint16_t flags[9] = {0, 0, 0x4000, 0x8000, 0x2000, 0x1000, 0, 0x4000, 0};
    for (const auto &v : versions) {
        spec.major = v.major;
        spec.minor = v.minor;
        std::string error;
        ASSERT_EQ(dos_machine_install(spec, error), 1) << error;
        Far cds{};
        int lastdrive;
        ASSERT_NE(lol(cds, lastdrive, v.dos30), nullptr);
        // LASTDRIVE is a count here: 'I' is the ninth letter.
        EXPECT_EQ(lastdrive, 9) << v.major << "." << v.minor;
        ASSERT_NE(cds.seg, 0xFFFF);
        for (int i = 0; i < 9; i++) {
            // Entries follow each other without gaps, so a wrong size goes unnoticed at A: and
            // shows from B: on. D:'s entry lies 3 * 81 = 243 bytes in for DOS 3 and 3 * 88 = 264
            // from DOS 4.
            const uint8_t *e = dos_far_ptr(cds.seg, uint16_t(cds.off + i * v.size), v.size);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(word(e + 0x43), flags[i])
                << "drive " << char('A' + i) << " in DOS " << v.major;
            // Index 3 is D:, whose text begins with two backslashes; the others begin with a
            // letter and a colon.
            EXPECT_EQ(e[1], i == 3 ? '\\' : ':') << i;
            EXPECT_NE(std::memchr(e, 0, 67), nullptr); // the path text ends inside its field
        }
    }
}

TEST_F(LolTest, EntriesHoldThePathTextAsDosDoes)
{
    std::string error;
    ASSERT_EQ(dos_machine_install(spec, error), 1) << error;
    Far cds{};
    int lastdrive;
    ASSERT_NE(lol(cds, lastdrive, false), nullptr);
    auto entry = [&](int i) { return dos_far_ptr(cds.seg, uint16_t(cds.off + i * 88), 88); };
    // Entries are 88 bytes because the fixture leaves the version at its default, which has the
    // later layout.
    const struct {
        int drive;
        const char *path;
        uint16_t root_slash;
    } cases[] = {
        {0, "A:\\", 2},     {2, "C:\\home\\me", 2}, {3, "\\\\NAS\\VOL", 9},
        {4, "C:\\home", 7}, {5, "C:\\work", 7},     {7, "H:\\", 2},
    };
    for (const auto &c : cases) {
        const uint8_t *e = entry(c.drive);
        EXPECT_STREQ(reinterpret_cast<const char *>(e), c.path);
        // This word is the index in the text where the root ends. For "C:\home\me" on C: it is 2,
        // the first backslash. For the JOIN text "C:\home" and the network text it is the length,
        // 7 and 9, as the whole text is the root.
        EXPECT_EQ(word(e + 0x4F), c.root_slash) << c.path;
    }
}

TEST_F(LolTest, NoStructureAnswersFFFF)
{
    spec.no_cds = true;
    // Minor 0 and 30 cover both list layouts. LASTDRIVE must stay right even with no structure to
    // point to.
    for (int minor : {0, 30}) {
        spec.major = 3;
        spec.minor = minor;
        std::string error;
        ASSERT_EQ(dos_machine_install(spec, error), 1);
        Far cds{};
        int lastdrive;
        ASSERT_NE(lol(cds, lastdrive, minor == 0), nullptr);
        EXPECT_EQ(cds.seg, 0xFFFF);
        EXPECT_EQ(cds.off, 0xFFFF);
        EXPECT_EQ(lastdrive, 9);
    }
}

TEST_F(LolTest, FarPointersStayInsideTheArena)
{
    std::string error;
    ASSERT_EQ(dos_machine_install(spec, error), 1);
    uint16_t seg, off;
    dos_list_of_lists(&seg, &off);
    ASSERT_GE(off, 0x10);
    const uint8_t *p = dos_far_ptr(seg, off, 1);
    ASSERT_NE(p, nullptr);
    // One segment more is 16 bytes more, which the smaller offset takes back. The check above that
    // off is at least 0x10 keeps that subtraction from wrapping.
    EXPECT_EQ(dos_far_ptr(uint16_t(seg + 1), uint16_t(off - 0x10), 1), p); // the same byte
    EXPECT_EQ(dos_far_ptr(0, 0, 1), nullptr);
    EXPECT_EQ(dos_far_ptr(0xFFFF, 0xFFFF, 1), nullptr);
    // Adding this length to a position would wrap round to a small number, so the bounds must be
    // checked without that sum. The next line asks for two bytes at the last offset of a segment,
    // where the second has none.
    EXPECT_EQ(dos_far_ptr(seg, off, size_t(-1)), nullptr);
    EXPECT_EQ(dos_far_ptr(seg, 0xFFFF, 2), nullptr);
}
