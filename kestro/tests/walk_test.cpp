// The directory walk end to end: the order of directories in the log and on the
// console, quiet runs, every field of the records in a kept catalogue, the same
// run with and without directories read ahead, and trees deeper than the host's
// path limit.
#include "dos/machine.h"
#include "isam/checkdb.h"
#include "isam/isam.h"
#include "kestro/tests/e2e.h"
#include "kestro/walk.h"
#include "tests/support/deeptree.h"

#include <array>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
    EXPECT_EQ(isam_check(db), ""); // the data file, the index file and their agreement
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
                                         phases("foo", true, false, true, ORDERED_WALK) + LOG_TAIL);
        // Root: .hid A B E b.txt; a subdirectory begins with "." and "..". The
        // fourth progress character is a NUL byte.
        auto dir = [&](const char *d) { return quiet ? std::string() : d + std::string("\n\r"); };
        const std::string nul("\0\r", 2);
        const std::string console = dir("C:\\") + " \r" + dir("C:\\.hid\\") + " \rB\rB\r" + "B\r" +
                                    dir("C:\\A\\") + " \rB\rB\r" + nul + dir("C:\\A\\x\\") +
                                    " \rB\rB\r" + "B\r" + dir("C:\\B\\") + " \rB\rB\r" + nul +
                                    dir("C:\\E\\") + " \rB\r" + " \r";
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
    EXPECT_EQ(mask_times(r.out), log_head() + NO_CFG + "\nCommand line: -np -q\n\n" +
                                     options_report("foo", "ynnyy") +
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

// The record's date and time texts for every packed value, as printf's formats
// give them.
TEST(Walk, DateAndTimeTextsOfEveryPackedValue)
{
    for (uint32_t v = 0; v <= 0xFFFF; v++) {
        char got[11], want[16];
        std::snprintf(want, sizeof want, "%04d/%02d/%02d", 1980 + int(v >> 9), int(v >> 5) & 0x0F,
                      int(v) & 0x1F);
        ASSERT_STREQ(fd(uint16_t(v), got), want) << v;
        std::snprintf(want, sizeof want, "%02d:%02d:%02d", int(v >> 11), int(v >> 5) & 0x3F,
                      (int(v) & 0x1F) * 2);
        ASSERT_STREQ(ft(uint16_t(v), got), want) << v;
    }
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

std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Many directories in a shape of some depth and fan-out, names repeated across
// them, hidden and excluded directories among them.
void many_directories(const std::string &root)
{
    std::vector<std::string> dirs = {root};
    for (int i = 0; i < 400; i++) {
        const std::string parent = dirs[size_t(i * 13 + 5) % dirs.size()];
        const char *kind = i % 17 == 0 ? ".cache" : i % 23 == 0 ? "skip" : "dir";
        const std::string d = parent + "/" + kind + std::to_string(i % 50);
        if (std::filesystem::exists(d))
            continue;
        dirs.push_back(d);
        for (int f = 0; f < i % 5; f++)
            make_file(d + "/file" + std::to_string((i + f) % 30) + ".txt", uint64_t(f) * 100);
    }
}

// Read-ahead only changes when directories are read: every byte of the log, the
// console, standard error and the kept catalogue of both interfaces is that of a
// walk that reads each directory in turn.
TEST(Walk, ReadAheadGivesTheWalkOfOneDirectoryAtATime)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    many_directories(c);
    m.map('C', c);
    m.env("TMPDIR", m.tree("tmp"));
    struct outcome {
        kestro_run dos, host;
        std::string db, idx, kept_db, kept_idx;
    };
    auto run_with = [&](const char *helpers) {
        m.env("KESTRO_READAHEAD", helpers);
        outcome o;
        o.dos = m.run({"-nd"});
        o.db = file_bytes(m.work() + "/FOO.DB");
        o.idx = file_bytes(m.work() + "/FOO.IDX");
        o.host = m.run({"--keep=" + m.work() + "/kept", "--exclude=skip*", "--no-hidden", c});
        o.kept_db = file_bytes(m.work() + "/kept.DB");
        o.kept_idx = file_bytes(m.work() + "/kept.IDX");
        return o;
    };
    const outcome one_at_a_time = run_with("0");
    ASSERT_EQ(one_at_a_time.dos.status, 1);
    ASSERT_EQ(one_at_a_time.host.status, 0) << one_at_a_time.host.err;
    ASSERT_GT(one_at_a_time.db.size(), 10000u);
    for (const char *helpers : {"1", "8", ""}) {
        SCOPED_TRACE(std::string("KESTRO_READAHEAD=") + helpers);
        const outcome o = run_with(helpers);
        EXPECT_EQ(mask_times(o.dos.out), mask_times(one_at_a_time.dos.out));
        EXPECT_EQ(o.dos.console, one_at_a_time.dos.console);
        EXPECT_EQ(mask_times(o.dos.err), mask_times(one_at_a_time.dos.err));
        EXPECT_TRUE(o.db == one_at_a_time.db && o.idx == one_at_a_time.idx);
        EXPECT_EQ(o.host.out, one_at_a_time.host.out);
        EXPECT_EQ(o.host.err, one_at_a_time.host.err);
        EXPECT_TRUE(o.kept_db == one_at_a_time.kept_db && o.kept_idx == one_at_a_time.kept_idx);
    }
}

// A chain of directories (each name 60 bytes) deeper than PATH_MAX, made and
// removed one level at a time, with a file "same.txt" at the top and at the
// bottom.
class DeepTree {
  public:
    static constexpr int LEVELS = 100;
    static std::string name(int level)
    {
        std::string n = "level " + std::to_string(level) + " ";
        return n + std::string(60 - n.size(), 'x');
    }
    explicit DeepTree(const std::string &root) : top_(open(root.c_str(), O_RDONLY | O_DIRECTORY))
    {
        close(openat(top_, "same.txt", O_CREAT | O_WRONLY, 0644));
        int dir_fd = top_;
        for (int level = 0; level < LEVELS; level++) {
            mkdirat(dir_fd, name(level).c_str(), 0755);
            const int next = openat(dir_fd, name(level).c_str(), O_RDONLY | O_DIRECTORY);
            if (dir_fd != top_)
                close(dir_fd);
            dir_fd = next;
        }
        close(openat(dir_fd, "same.txt", O_CREAT | O_WRONLY, 0644));
        close(dir_fd);
    }
    ~DeepTree()
    {
        remove_at(top_, name(0).c_str());
        close(top_);
    }
    // The bottom directory below the top, each level joined with sep.
    static std::string below(char sep)
    {
        std::string path;
        for (int level = 0; level < LEVELS; level++)
            path += sep + name(level);
        return path;
    }

  private:
    static void remove_at(int parent, const char *name)
    {
        const int dir_fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (DIR *d = dir_fd < 0 ? nullptr : fdopendir(dir_fd)) {
            std::vector<std::string> entries;
            while (const struct dirent *e = readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    entries.push_back(e->d_name);
            for (const std::string &e : entries)
                if (unlinkat(dir_fd, e.c_str(), 0) != 0)
                    remove_at(dir_fd, e.c_str());
            closedir(d);
        }
        unlinkat(parent, name, AT_REMOVEDIR);
    }
    int top_;
};

TEST(Walk, ATreeDeeperThanThePathLimitIsCataloguedWhole)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    DeepTree deep(c);
    const std::string bottom_dos = "C:" + DeepTree::below('\\') + "\\";
    ASSERT_GT(bottom_dos.size(), size_t(PATH_MAX));
    m.map('C', c);
    const kestro_run r = m.run({"-nd", "-np", "-q"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\n" + bottom_dos + "\n"), std::string::npos);
    EXPECT_EQ(r.out.find("Unable to access"), std::string::npos);
    EXPECT_EQ(r.err.find(": File name too long"), std::string::npos) << r.err;
    const std::vector<record> records = read_catalogue(m.work(), "Physical Index");
    ASSERT_EQ(records.size(), 2u);
    // In walk order: the chain (sorted before same.txt) down to its bottom first.
    EXPECT_TRUE(records[0][5] == bottom_dos) << records[0][5].substr(0, 200);
    EXPECT_EQ(records[1][5], "C:\\");

    // The host interface finds the two files the same.
    const kestro_run host = m.run({c});
    EXPECT_EQ(host.status, 0) << host.err;
    EXPECT_NE(host.out.find(c + DeepTree::below('/') + "/same.txt"), std::string::npos);
    EXPECT_NE(host.out.find(c + "/same.txt"), std::string::npos);
}

// More than 20 000 levels, in the default whole-machine run (a drive map naming
// the tree): the walk goes down and back up without recursion. The files deeper
// than about 16 000 levels have a directory text too long for a record, which the
// record manager refuses, and the run says so as for any record it cannot store.
TEST(Walk, TwentyThousandLevelsInTheWholeMachineRun)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    constexpr int LEVELS = 20005;
    ASSERT_TRUE(make_deep_chain(c, LEVELS, "d", 1000));
    m.map('C', c);
    m.env("KESTRO_CONSOLE", "");
    m.stdout_to("/dev/null"); // every directory's text: 400 MB of log

    const kestro_run whole = m.run();
    EXPECT_EQ(whole.signal, 0);
    EXPECT_EQ(whole.status, 255) << whole.err;
    EXPECT_NE(
        whole.err.find("kestro: 5 records could not be stored: Error reading or writing file\n"),
        std::string::npos)
        << whole.err;

    const kestro_run kept = m.run({"-q", "-nd", "-np"});
    EXPECT_EQ(kept.status, 255) << kept.err;
    const std::vector<record> records = read_catalogue(m.work(), "Physical Index");
    ASSERT_EQ(records.size(), size_t(LEVELS / 1000 + 2 - 5));
    std::string deepest = "C:\\";
    for (int level = 0; level < 16000; level++)
        deepest += "d\\";
    // In walk order, the deepest first.
    EXPECT_TRUE(records[0][0] == "f16000.txt" && records[0][5] == deepest);
    EXPECT_EQ(records[16][0], "f0.txt");

    // The host interface catalogues every file (no two alike: no report).
    const kestro_run host = m.run({c});
    EXPECT_EQ(host.signal, 0);
    EXPECT_EQ(host.status, 0) << host.err;
    EXPECT_EQ(host.out, "");
    remove_deep_tree(c);
}

// A directory that can be listed but not searched (mode 0644), as a user without
// rights (nobody when the tests run as root; the owner is bound by the mode too):
// the DOS interface has it as find-first does, a directory without entries
// ("Unable to access drive"); the host interface names it on standard error and
// ends with 1. An empty one leaves nothing out and is not named.
TEST(Walk, ADirectoryListedButNotSearchable)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    make_file(c + "/ok/a.txt");
    make_file(c + "/locked/f1.txt");
    make_file(c + "/locked/sub/g.txt");
    make_dir(c + "/shut");
    ASSERT_EQ(chmod((c + "/locked").c_str(), 0644), 0);
    ASSERT_EQ(chmod((c + "/shut").c_str(), 0644), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chmod((m.work() + "/..").c_str(), 0755), 0);
        ASSERT_EQ(chmod(m.work().c_str(), 0777), 0);
        m.as_user(65534, 65534);
    }
    m.map('C', c);
    m.env("KESTRO_CONSOLE", "");

    const kestro_run dos = m.run({"-q", "-nd", "-np"});
    EXPECT_EQ(dos.status, 1) << dos.err;
    EXPECT_NE(
        dos.out.find("C:\\\nUnable to access drive C:!\nC:\\ok\\\nUnable to access drive C:!\n"),
        std::string::npos)
        << dos.out;
    EXPECT_EQ(dos.err.find("Permission denied"), std::string::npos) << dos.err;

    const kestro_run host = m.run({c});
    EXPECT_EQ(host.status, 1) << host.err;
    EXPECT_NE(host.err.find("kestro: " + c + "/locked: Permission denied\n"), std::string::npos)
        << host.err;
    EXPECT_EQ(host.err.find("/shut"), std::string::npos) << host.err;
    chmod((c + "/locked").c_str(), 0755);
    chmod((c + "/shut").c_str(), 0755);
}

} // namespace
