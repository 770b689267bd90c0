// The directory walk end to end: the order of directories in the log and on the
// console, quiet runs, and every field of the records in a kept catalogue.
#include "kestro/tests/e2e.h"

#include "dos/machine.h"
#include "isam/isam.h"
#include "isam/checkdb.h"

#include <array>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using record = std::array<std::string, 7>;

// Every record of the catalogue in the working directory, in data file order.
std::vector<record> read_catalogue(const std::string &work, const char *index_name)
{
    std::vector<record> records;
    EXPECT_EQ(dos_machine_single(work), 1);
    char name[] = "FOO";
    isam_db *db = iopen_db(name);
    EXPECT_NE(db, nullptr);
    if (!db) {
        dos_machine_reset();
        return records;
    }
    EXPECT_EQ(isam_check(db), "");  // the data file, the index file and their agreement
    isam_index *index = ihandle(db, index_name);
    EXPECT_NE(index, nullptr);
    static char buffer[INT16_MAX];
    char *fields[8];
    for (int step = ifindhead(db, index); step == 1; step = ifindnext(db, index)) {
        EXPECT_EQ(igetrec(db, index, fields, buffer, sizeof buffer), 1);
        record r;
        for (int i = 0; i < 7; i++) {
            EXPECT_NE(fields[i], nullptr) << "field " << i;
            r[i] = fields[i] ? fields[i] : "(null)";
        }
        EXPECT_EQ(fields[7], nullptr);
        records.push_back(r);
    }
    EXPECT_EQ(iclose_db(db), 1);
    dos_machine_reset();
    return records;
}

// A tree whose walk order is not the order of creation: sorted by name bytes,
// each subdirectory walked as it is met, hidden directories too.
void ordered_tree(e2e_machine &m)
{
    const std::string c = m.tree("c");
    make_file(c + "/b.txt");
    make_file(c + "/A/x/deep.txt");
    make_file(c + "/A/f.txt");
    make_file(c + "/B/g.txt");
    make_file(c + "/.hid/h.txt");
    make_dir(c + "/E");
    m.map('C', c);
    m.map('D', m.tree("empty"));
}

const char *const ORDERED_WALK = "Adding drive C: to the drive table\n"
                                 "C: is probably a physical drive.\n"
                                 "C:\\\n"
                                 "C:\\.hid\\\n"
                                 "C:\\A\\\n"
                                 "C:\\A\\x\\\n"
                                 "C:\\B\\\n"
                                 "C:\\E\\\n"
                                 "Adding drive D: to the drive table\n"
                                 "D: is probably a physical drive.\n"
                                 "Unable to access drive D:!\n"
                                 "Drive E:\\ isn't a real, live drive.\n";

TEST(Walk, DirectoriesInWalkOrderOnLogAndConsole)
{
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "not quiet");
        e2e_machine m;
        ordered_tree(m);
        std::vector<std::string> args = {"-np"};
        if (quiet)
            args.push_back("-q");
        const kestro_run r = m.run(args);
        EXPECT_EQ(r.status, 1);
        const std::string cmd = quiet ? "\nCommand line: -np -q\n\n" : "\nCommand line: -np\n\n";
        EXPECT_EQ(mask_times(r.out), log_head() + NO_CFG + cmd +
                                         options_report("foo", quiet ? "ynnyy" : "ynnny") +
                                         phases("foo", true, false, true, ORDERED_WALK) +
                                         LOG_TAIL);
        // Root: .hid A B E b.txt; a subdirectory begins with "." and "..". The
        // fourth progress character is a NUL byte.
        auto dir = [&](const char *d) { return quiet ? std::string() : d + std::string("\n\r"); };
        const std::string nul("\0\r", 2);
        const std::string console = dir("C:\\") + " \r" + dir("C:\\.hid\\") + " \rB\rB\r" +
                                    "B\r" + dir("C:\\A\\") + " \rB\rB\r" + nul +
                                    dir("C:\\A\\x\\") + " \rB\rB\r" + "B\r" + dir("C:\\B\\") +
                                    " \rB\rB\r" + nul + dir("C:\\E\\") + " \rB\r" + " \r";
        EXPECT_EQ(r.console, console);
    }
}

// A host directory whose name holds a backslash has no DOS name: "a\b" would
// name C:\a\b\ a second time and "x\.." C:\ itself, over and over.
TEST(Walk, DirectoriesWithoutADosNameAreLeftOut)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    make_file(c + "/a/b/in.txt");
    make_file(c + "/a\\b/other.txt");
    make_file(c + "/x\\../loop.txt");
    make_file(c + "/f.txt");
    m.map('C', c);
    const kestro_run r = m.run({"-np", "-q"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(mask_times(r.out),
              log_head() + NO_CFG + "\nCommand line: -np -q\n\n" + options_report("foo", "ynnyy") +
                  phases("foo", true, false, true,
                         "Adding drive C: to the drive table\n"
                         "C: is probably a physical drive.\n"
                         "C:\\\nC:\\a\\\nC:\\a\\b\\\n"
                         "Unable to access drive C:!\n"
                         "Unable to access drive C:!\n"
                         "Drive D:\\ isn't a real, live drive.\n"
                         "Drive E:\\ isn't a real, live drive.\n") +
                  LOG_TAIL);
}

TEST(Walk, RecordFieldsOfAKeptCatalogue)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    make_file(c + "/DOS/README.TXT", 1234, "1993-07-15 14:30:23");
    chmod((c + "/DOS/README.TXT").c_str(), 0444);
    make_file(c + "/.profile", 5, "1979-06-01 00:00:00");
    make_file(c + "/big.iso", 5368709120ull, "2107-12-31 23:59:59");
    make_file(c + "/huge.img", 12884901888ull, "2200-01-01 00:00:00");
    ASSERT_EQ(mkfifo((c + "/pipe").c_str(), 0644), 0);
    set_mtime(c + "/pipe", "2000-01-02 03:04:05");
    const std::string long_name = "a rather long file name, with spaces.and.dots";
    const std::string deep = "/level one directory/level two directory/level three directory/"
                             "level four directory";
    make_file(c + deep + "/" + long_name, 1, "2024-02-29 23:58:00");
    m.map('C', c);

    const kestro_run r = m.run({"-nd", "-np", "-q"});
    ASSERT_EQ(r.status, 1);
    const std::string deep_dos = "C:\\level one directory\\level two directory\\"
                                 "level three directory\\level four directory\\";
    // In walk order: the root's entries sorted by name bytes, DOS\ entered as met.
    const std::vector<record> expected = {
        {".profile", "         5", "1980/01/01", "00:00:00", "H--A", "C:\\", ""},
        {"README.TXT", "      1234", "1993/07/15", "14:30:22", "--RA", "C:\\DOS\\", ""},
        {"big.iso", "5368709120", "2107/12/31", "23:59:58", "---A", "C:\\", ""},
        {"huge.img", "12884901888", "2107/12/31", "23:59:58", "---A", "C:\\", ""},
        {long_name, "         1", "2024/02/29", "23:58:00", "---A", deep_dos, ""},
        {"pipe", "         0", "2000/01/02", "03:04:04", "-S--", "C:\\", ""},
    };
    EXPECT_EQ(read_catalogue(m.work(), "Physical Index"), expected);
}

} // namespace
