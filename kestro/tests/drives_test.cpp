// The drive loop end to end: which drives are examined, classified, walked or
// left out, and the line the log shows for each decision.
#include "kestro/tests/e2e.h"

#include <gtest/gtest.h>

namespace {

// Only the drive loop's lines matter here: the catalogue is neither printed nor kept.
std::string create_log(const std::string &cfg_part, const std::string &loop)
{
    return log_head() + cfg_part + "\nCommand line: -np -q\n\n" + options_report("foo", "ynnyy") +
           phases("foo", true, false, true, loop) + LOG_TAIL;
}

// C: a local tree with WORK inside it; D: a SUBST of C:\WORK; E: a second letter
// for C:'s directory; F: a network drive; G: unassigned; H: a JOIN drive.
void many_kinds(e2e_machine &m)
{
    const std::string c = m.tree("c"), net = m.tree("net"), joined = m.tree("joined");
    make_file(c + "/WORK/w.txt");
    make_file(net + "/n.txt");
    make_file(joined + "/j.txt");
    m.map('C', c);
    m.map('D', c + "/WORK");
    m.map('E', c);
    m.map('F', "net:" + net + "=\\\\SRV\\SHARE\\");
    m.map('H', "join:" + joined);
}

const char *const MANY_KINDS_LOOP = "Adding drive C: to the drive table\n"
                                    "C: is probably a physical drive.\n"
                                    "C:\\\n"
                                    "C:\\WORK\\\n"
                                    "D: = C:\\WORK\n"
                                    "Adding drive D: to the drive table\n"
                                    "D: is a SUBSTed drive.\n"
                                    "E: = C:\\\n"
                                    "Drive E: already processed as drive C: (C:\\).\n"
                                    "F: = \\\\SRV\\SHARE\\\n"
                                    "Adding drive F: to the drive table\n"
                                    "F: is a NETWORK drive.\n"
                                    "F:\\\n"
                                    "Drive G:\\ isn't a real, live drive.\n"
                                    "Adding drive H: to the drive table\n"
                                    "H: is a JOINed drive.\n";

TEST(Drives, EveryKindOfDriveUnderEveryDosLayout)
{
    // DOS 3.0, later DOS 3 and DOS 4 on lay out the list of lists and the
    // structure differently; the decisions are the same.
    for (const char *version : {"3.0", "3.30", "4.0", "6.22"}) {
        SCOPED_TRACE(version);
        e2e_machine m;
        many_kinds(m);
        m.env("KESTRO_DOSVER", version);
        const kestro_run r = m.run({"-np", "-q"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(mask_times(r.out), create_log(NO_CFG, MANY_KINDS_LOOP));
    }
}

TEST(Drives, LastdriveBelowTheMappedLetters)
{
    // Selecting a drive reports 7 drives, but the structure ends at E:.
    e2e_machine m;
    m.map('C', m.tree("c"));
    m.map('G', m.tree("g"));
    m.env("KESTRO_LASTDRIVE", "E");
    const kestro_run r = m.run({"-np", "-q"});
    EXPECT_EQ(mask_times(r.out), create_log(NO_CFG, "Adding drive C: to the drive table\n"
                                                    "C: is probably a physical drive.\n"
                                                    "Unable to access drive C:!\n"
                                                    "Drive D:\\ isn't a real, live drive.\n"
                                                    "Drive E:\\ isn't a real, live drive.\n"
                                                    "Can't get current directory structure  for "
                                                    "F:!\n"));
}

// C:, D: and E: are local drives of their own, one file each.
void three_drives(e2e_machine &m)
{
    for (char letter : {'C', 'D', 'E'}) {
        const std::string dir = m.tree(std::string(1, letter));
        make_file(dir + "/f.txt");
        m.map(letter, dir);
    }
}

std::string walked(char letter)
{
    return std::string("Adding drive ") + letter + ": to the drive table\n" + letter +
           ": is probably a physical drive.\n" + letter + ":\\\n";
}

TEST(Drives, ExcludeAndIncludeLists)
{
    struct list_case {
        const char *cfg;
        std::string loop;
    } cases[] = {
        {"exclude D:\n", walked('C') + " Excluding drive D:\\:\n" + walked('E')},
        {"exclude d: e\n", walked('C') + " Excluding drive D:\\:\n" + walked('E')},
        {"exclude D E\n", walked('C') + walked('D') + walked('E')},
        {"include C: e:\n", walked('C') + " Excluding drive D:\\:\n" + walked('E')},
        {"include E:\n", " Excluding drive C:\\:\n Excluding drive D:\\:\n" + walked('E')},
    };
    for (const list_case &c : cases) {
        SCOPED_TRACE(c.cfg);
        e2e_machine m;
        three_drives(m);
        m.config(c.cfg);
        const kestro_run r = m.run({"-np", "-q"});
        EXPECT_EQ(mask_times(r.out), create_log(std::string(CFG_IS) + c.cfg, c.loop));
    }
}

} // namespace
