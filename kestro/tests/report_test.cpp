// The duplicate report end to end: groups and their numbering, names of every
// length and case, lines of every length, a catalogue without duplicates, and a
// kept catalogue printed again by a later run.
#include "dos/machine.h"
#include "isam/checkdb.h"
#include "isam/isam.h"
#include "kestro/tests/e2e.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

// Duplicates across directories and drives; X.TXT and Y.TXT occur once.
void duplicates_tree(e2e_machine &m)
{
    const std::string c = m.tree("c"), d = m.tree("d");
    const struct {
        std::string path;
        uint64_t size;
    } files[] = {
        {c + "/A.BAT", 10},
        {c + "/ABCDEFGH.TXT", 1},
        {c + "/B.BAT", 20},
        {c + "/X.TXT", 0},
        {c + "/a_long_name_here.text", 2},
        {c + "/readme.txt", 5},
        {c + "/sub/A.BAT", 11},
        {c + "/sub/B.BAT", 21},
        {c + "/sub/a_long_name_here.text", 3},
        {c + "/sub2/A.BAT", 12},
        {c + "/sub2/ABCDEFGH.TXT", 4},
        {d + "/DOC/README.TXT", 6},
        {d + "/DOC/Y.TXT", 0},
    };
    for (const auto &f : files)
        make_file(f.path, f.size);
    m.map('C', c);
    m.map('D', d);
}

constexpr int DUPLICATES_TREE_FILES = 13;

// Groups in the order of the names without regard to case; within a group, in
// walk order. A 12-character name fills its column; a longer one is whole.
const char *const DUPLICATES_REPORT =
    "\n"
    " 0 A.BAT                10 1995/01/01 12:00:00 ---A C:\\\n"
    " 1 A.BAT                11 1995/01/01 12:00:00 ---A C:\\sub\\\n"
    " 2 A.BAT                12 1995/01/01 12:00:00 ---A C:\\sub2\\\n"
    "\n"
    " 0 ABCDEFGH.TXT          1 1995/01/01 12:00:00 ---A C:\\\n"
    " 1 ABCDEFGH.TXT          4 1995/01/01 12:00:00 ---A C:\\sub2\\\n"
    "\n"
    " 0 a_long_name_here.text          2 1995/01/01 12:00:00 ---A C:\\\n"
    " 1 a_long_name_here.text          3 1995/01/01 12:00:00 ---A C:\\sub\\\n"
    "\n"
    " 0 B.BAT                20 1995/01/01 12:00:00 ---A C:\\\n"
    " 1 B.BAT                21 1995/01/01 12:00:00 ---A C:\\sub\\\n"
    "\n"
    " 0 readme.txt            5 1995/01/01 12:00:00 ---A C:\\\n"
    " 1 README.TXT            6 1995/01/01 12:00:00 ---A D:\\DOC\\\n";

// The log from "Printing" on.
std::string report_part(const std::string &log)
{
    const size_t from = log.find("    Printing the ");
    const size_t to = log.find("Not deleting the ");
    const size_t to2 = log.find("    Deleting the ");
    if (from == std::string::npos)
        return "(no report)";
    return log.substr(from, (to != std::string::npos ? to : to2) - from);
}

TEST(Report, GroupsNumberedInIndexOrder)
{
    e2e_machine m;
    duplicates_tree(m);
    const kestro_run r = m.run({"-q"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(report_part(r.out),
              std::string("    Printing the \"foo\" data base.\n") + DUPLICATES_REPORT);
}

TEST(Report, CatalogueWithoutDuplicates)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    for (const char *name : {"one", "two", "three", "four"})
        make_file(c + "/" + name);
    m.map('C', c);
    const kestro_run r = m.run({"-q"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(report_part(r.out), "    Printing the \"foo\" data base.\n");
    // Four records: the walk's four turns, then three for the report.
    EXPECT_EQ(r.console, std::string(" \rB\rB\r") + std::string("\0\r", 2) + " \rP\rP\r");
}

// Lines longer than any buffer the report keeps (paths of up to some 600
// characters) come out whole, and numbers of two digits fill their column, as
// those of one digit do.
TEST(Report, LinesOfEveryLengthAreWhole)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    std::string host = c, dos = "C:\\";
    std::string expected = "    Printing the \"foo\" data base.\n\n";
    for (int level = 0; level <= 30; level++) {
        make_file(host + "/DUP.TXT", uint64_t(level));
        expected += (level < 10 ? " " : "") + std::to_string(level) + " DUP.TXT     " +
                    std::string(11 - std::to_string(level).size(), ' ') + std::to_string(level) +
                    " 1995/01/01 12:00:00 ---A " + dos + "\n";
        const std::string name = "directory_level_" + std::to_string(10 + level);
        host += "/" + name;
        dos += name + "\\";
    }
    m.map('C', c);
    const kestro_run r = m.run({"-q"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(report_part(r.out), expected);
}

TEST(Report, KeptCatalogueHoldsEveryFileAndPrintsAgain)
{
    e2e_machine m;
    duplicates_tree(m);
    const kestro_run first = m.run({"-nd", "-q"});
    ASSERT_EQ(first.status, 1);

    // A sound catalogue: one record per file walked, each under the index DSN too.
    ASSERT_EQ(dos_machine_single(m.work()), 1);
    char name[] = "foo";
    isam_db *db = iopen_db(name);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(isam_check(db), "");
    for (const char *index_name : {"Physical Index", "DSN"}) {
        isam_index *index = ihandle(db, index_name);
        ASSERT_NE(index, nullptr) << index_name;
        int records = 0;
        for (int step = ifindhead(db, index); step == 1; step = ifindnext(db, index))
            records++;
        EXPECT_EQ(records, DUPLICATES_TREE_FILES) << index_name;
    }
    EXPECT_EQ(iclose_db(db), 1);
    dos_machine_reset();

    const kestro_run second = m.run({"-nc", "-p"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(report_part(second.out), report_part(first.out));
    EXPECT_EQ(mask_times(second.out),
              log_head() + NO_CFG + "\nCommand line: -nc -p\n\n" + options_report("foo", "nnyny") +
                  phases("foo", false, true, true, "", DUPLICATES_REPORT) + LOG_TAIL);
}

// A kept catalogue damaged or replaced: the report reads what it can, never
// crashes, and the run ends normally.
TEST(Report, DamagedCatalogue)
{
    const struct {
        const char *what, *file;
        uintmax_t keep; // bytes kept; 0: the file is overwritten with text
    } cases[] = {
        {"data file cut short", "FOO.DB", 400},
        {"data file replaced by text", "FOO.DB", 0},
        {"index file cut to one block", "FOO.IDX", 512},
        {"index file replaced by text", "FOO.IDX", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        e2e_machine m;
        duplicates_tree(m);
        ASSERT_EQ(m.run({"-nd", "-np"}).status, 1);
        const std::string path = m.work() + "/" + c.file;
        if (c.keep)
            std::filesystem::resize_file(path, c.keep);
        else
            std::ofstream(path, std::ios::trunc) << std::string(3000, 'x') << "\n";
        const kestro_run r = m.run({"-nc", "-nd"});
        EXPECT_TRUE(r.status == 1 || r.status == 255) << r.status << "\n" << r.err;
        EXPECT_NE(r.out.find("    Printing the \"foo\" data base.\n"), std::string::npos);
        EXPECT_EQ(mask_times(r.err), err_of_full_run());
    }
}

} // namespace
