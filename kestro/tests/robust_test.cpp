// Runs that go wrong, end to end: the usage text without a machine, records the
// record manager could not store, a report cut short by a damaged catalogue, a
// log that cannot be written, and signals sent to a running walk in both
// interfaces.
#include "dos/machine.h"
#include "isam/checkdb.h"
#include "isam/isam.h"
#include "kestro/tests/e2e.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const char *const USAGE = "usage: kestro [-bxxx -c -d -p -u]\n"
                          "where: (options can start with 'n' to reverse meaning (-nc = do not "
                          "create)\n"
                          "    b - use data base xxx (1-8 char name)\n"
                          "    c - create database\n"
                          "    d - delete database\n"
                          "    p - print  database\n"
                          "    u - update database\n";

TEST(Robust, UsageTextNeedsNoMachine)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    const struct {
        const char *what, *variable;
        std::string value;
    } cases[] = {
        {"a missing directory", "KESTRO_DRIVES", "C:=" + m.work() + "/no/such/dir"},
        {"no drive holds the working directory", "KESTRO_DRIVES", "C:=" + c},
        {"an uncreatable console", "KESTRO_CONSOLE", m.work() + "/no/such/dir/console"},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.what);
        e2e_machine run;
        run.env(cs.variable, cs.value);
        const kestro_run r = run.run({"?"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, USAGE);
    }
}

// n directories of files named alike, so the catalogue grows with every file.
std::string many_files(e2e_machine &m, int dirs, int files)
{
    std::string c = m.tree("c");
    for (int d = 0; d < dirs; d++) {
        const std::string dir = c + "/d" + std::to_string(d);
        make_dir(dir);
        for (int f = 0; f < files; f++)
            make_file(dir + "/file" + std::to_string(f) + ".txt");
    }
    return c;
}

constexpr const char *NOT_FINISHED =
    "database not finished: the run that made it stopped before its end\n";

TEST(Robust, RecordsThatCouldNotBeStoredFailTheRun)
{
    e2e_machine m;
    m.map('C', many_files(m, 2, 400));
    // The data file stops growing at 16 KiB: most records cannot be stored.
    m.file_size_limit(16384);
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-q"}, {"-q", "-nd"}}) {
        const kestro_run r = m.run(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(has(r.out, " records could not be stored: Error reading or writing file\n"))
            << r.out;
        EXPECT_TRUE(has(r.err, " records could not be stored: Error reading or writing file\n"))
            << r.err;
    }
    // The host interface says the same, with the host's reason, and ends with 2.
    const kestro_run host = m.run({m.tree("c")});
    EXPECT_EQ(host.status, 2);
    EXPECT_TRUE(has(host.err, " records could not be stored: Error reading or writing file: "
                              "File too large\n"))
        << host.err;
}

TEST(Robust, AReportCutShortFailsTheRun)
{
    e2e_machine m;
    m.map('C', many_files(m, 20, 5));
    ASSERT_EQ(m.run({"-nd", "-np", "-q"}).status, 1);
    const std::string data = m.work() + "/FOO.DB";
    fs::resize_file(data, fs::file_size(data) / 2);
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-nc", "-nd"}, {"-nc"}}) {
        fs::copy_file(data, m.work() + "/copy.db", fs::copy_options::overwrite_existing);
        fs::copy_file(m.work() + "/FOO.IDX", m.work() + "/copy.idx",
                      fs::copy_options::overwrite_existing);
        const kestro_run r = m.run(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(has(r.out, "The report ends early: ")) << r.out;
        if (!fs::exists(data)) {
            fs::rename(m.work() + "/copy.db", data);
            fs::rename(m.work() + "/copy.idx", m.work() + "/FOO.IDX");
        }
    }
    const kestro_run host = m.run({"--from=foo"});
    EXPECT_EQ(host.status, 2);
    EXPECT_TRUE(has(host.err, "kestro: the report ends early: ")) << host.err;
}

TEST(Robust, AnUnreadableDirectoryIsNamedOnStandardError)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    make_file(c + "/back\\slash/x.txt");
    make_file(c + "/ok/y.txt");
    m.map('C', c);
    const kestro_run r = m.run({"-q", "-np"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "C:\\\nUnable to access drive C:!\nC:\\ok\\\n")) << r.out;
    EXPECT_TRUE(
        has(r.err, "kestro: " + c + "/back\\slash: a name with a backslash has no DOS form\n"))
        << r.err;
}

// A leaf linked to itself would repeat its keys for ever: the report stops once
// the index gave more records than the data file holds.
TEST(Robust, AReportOfALoopingIndexEnds)
{
    const std::string fixture = std::string(KESTRO_FIXTURES) + "/selfloop-db/";
    e2e_machine m;
    for (const char *file : {"FOO.DB", "FOO.IDX"})
        fs::copy_file(fixture + file, m.work() + "/" + file);
    const kestro_run dos = m.run({"-nc", "-p", "-nd", "-q"});
    EXPECT_EQ(dos.status, 255);
    EXPECT_TRUE(has(dos.out, "The report ends early: Isam index file possibly corrupted\n"))
        << dos.out;
    const kestro_run host = m.run({"--from=foo"});
    EXPECT_EQ(host.status, 2);
    EXPECT_TRUE(
        has(host.err, "kestro: the report ends early: Isam index file possibly corrupted\n"))
        << host.err;
}

TEST(Robust, ALogThatCannotBeWrittenEndsTheRun)
{
    e2e_machine m;
    m.map('C', many_files(m, 3, 3));
    m.stdout_to("/dev/full");
    const kestro_run r = m.run({"-q"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.err, "kestro: cannot write the log: No space left on device\n")) << r.err;
    EXPECT_FALSE(fs::exists(m.work() + "/FOO.DB"));
    EXPECT_FALSE(fs::exists(m.work() + "/FOO.IDX"));
}

TEST(Robust, ALogToAPipeThatClosesEndsTheRun)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    for (int i = 0; i < 1500; i++)
        for (const char *dir : {"/a/", "/b/"})
            make_file(c + dir + "NAME" + std::to_string(i) + ".TXT");
    m.map('C', c);
    const std::string err = m.work() + "/../err", status = m.work() + "/../status";
    const std::string run = "cd " + m.work() +
                            " && KESTRO_CONSOLE= ASAN_OPTIONS=exitcode=86 KESTRO_DRIVES=\"" +
                            m.drives() + "\" " + KESTRO_EXE + " -q 2>" + err +
                            " | head -c 10 >/dev/null; echo ${PIPESTATUS[0]} >" + status;
    ASSERT_EQ(std::system(("bash -c '" + run + "'").c_str()), 0);
    std::ifstream st(status), er(err);
    std::stringstream code, message;
    code << st.rdbuf();
    message << er.rdbuf();
    EXPECT_EQ(code.str(), "255\n");
    EXPECT_TRUE(has(message.str(), "kestro: cannot write the log: Broken pipe\n")) << message.str();
    EXPECT_FALSE(fs::exists(m.work() + "/FOO.DB"));
}

uintmax_t size_or_zero(const std::string &path)
{
    std::error_code ec;
    const uintmax_t n = fs::file_size(path, ec);
    return ec ? 0 : n;
}

TEST(Robust, SignalsDuringTheWalkRemoveOrCloseTheDatabase)
{
    e2e_machine m;
    const std::string c = many_files(m, 60, 150);
    m.map('C', c);
    const std::string console = m.work() + "/../console";
    // Caught once the walk has met a thousand entries.
    auto walking = [&] { return size_or_zero(console) > 2000; };
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        const kestro_run r = m.run_and_signal({"-q"}, sig, walking);
        EXPECT_EQ(r.signal, sig);
        EXPECT_FALSE(fs::exists(m.work() + "/FOO.DB"));
        EXPECT_FALSE(fs::exists(m.work() + "/FOO.IDX"));
    }
    // Kept: closed at the next record, sound but for the mark of a catalogue
    // not finished, and said so; a check says it is not finished.
    const kestro_run kept = m.run_and_signal({"-q", "-nd"}, SIGINT, walking);
    EXPECT_EQ(kept.signal, SIGINT);
    EXPECT_TRUE(
        has(kept.err, "kestro: stopped; the \"foo\" data base is closed and may be incomplete\n"))
        << kept.err;
    ASSERT_EQ(dos_machine_single(m.work()), 1);
    char name[] = "FOO";
    isam_db *db = iopen_db(name);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(isam_check(db), NOT_FINISHED);
    EXPECT_EQ(iclose_db(db), 1);
    dos_machine_reset();
    const kestro_run check = m.run({"--check=" + m.work() + "/FOO"});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, NOT_FINISHED);
    // Reporting from it with delete on: a signal during the report removes it.
    ASSERT_EQ(m.run({"-q", "-nd", "-np"}).status, 1);
    const kestro_run report = m.run_and_signal({"-nc", "-q"}, SIGTERM, walking);
    EXPECT_EQ(report.signal, SIGTERM);
    EXPECT_FALSE(fs::exists(m.work() + "/FOO.DB"));
    EXPECT_FALSE(fs::exists(m.work() + "/FOO.IDX"));

    // The host interface's private directory goes too, SIGPIPE included.
    const std::string tmp = m.tree("tmp");
    m.env("TMPDIR", tmp);
    auto cataloguing = [&] {
        for (const auto &e : fs::directory_iterator(tmp))
            if (size_or_zero(e.path().string() + "/CAT.DB") > 20000)
                return true;
        return false;
    };
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(sig);
        const kestro_run r = m.run_and_signal({c}, sig, cataloguing);
        EXPECT_EQ(r.signal, sig);
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

} // namespace

// A run killed outright leaves no index its records can be reached by (the
// index file is written at its flush and close): reading and checking it say so.
TEST(Robust, ACatalogueCutShortByAKillIsReportedUnreadable)
{
    e2e_machine m;
    m.map('C', many_files(m, 60, 150));
    const std::string data = m.work() + "/FOO.DB";
    const kestro_run killed =
        m.run_and_signal({"-q", "-nd", "-np"}, SIGKILL, [&] { return size_or_zero(data) > 20000; });
    ASSERT_EQ(killed.signal, SIGKILL);
    const kestro_run from = m.run({"--from=" + m.work() + "/FOO"});
    EXPECT_EQ(from.status, 2);
    EXPECT_EQ(from.err, "kestro: cannot read the catalogue: Isam index file possibly corrupted "
                        "(it is not finished: the run that made it stopped before its end)\n");
    // The kill may also have cut the data file inside the last records written
    // (in the middle of one write of held-back records); the check finds that first.
    // It is marked unfinished, whatever else the kill left.
    const kestro_run check = m.run({"--check=" + m.work() + "/FOO"});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out.rfind(NOT_FINISHED, 0), 0u) << check.out;
}

// A database that another process holds is refused: the run says so on standard
// error, ends as a failed phase does, and leaves the holder's files untouched,
// also when the delete phase is on.
TEST(Robust, ADatabaseHeldByAnotherRunIsLeftAlone)
{
    e2e_machine m;
    m.map('C', m.tree("c"));
    ASSERT_EQ(m.run({"-nd", "-q"}).status, 1);
    const std::string data = m.work() + "/FOO.DB", index = m.work() + "/FOO.IDX";
    const std::string data_before = slurp(data), index_before = slurp(index);
    const int held = ::open(data.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    for (const char *delete_switch : {"-nd", "-d"}) {
        const kestro_run r = m.run({delete_switch, "-q"});
        EXPECT_EQ(r.status, 255) << delete_switch;
        EXPECT_TRUE(has(r.out, "Database in use by another process\n")) << r.out;
        EXPECT_TRUE(has(r.err, "kestro: foo: Database in use by another process\n")) << r.err;
        EXPECT_EQ(slurp(data), data_before);
        EXPECT_EQ(slurp(index), index_before);
    }
    ::close(held);
}

TEST(Robust, KeepingOverACatalogueAnotherRunHoldsIsRefused)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    const std::string kept = m.work() + "/kept";
    ASSERT_EQ(m.run({"-q", "--keep=" + kept, c}).status, 0);
    const std::string data_before = slurp(kept + ".DB"), index_before = slurp(kept + ".IDX");
    make_file(c + "/new.txt");
    const int held = ::open((kept + ".IDX").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const kestro_run r = m.run({"-q", "--keep=" + kept, c});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.err, "kestro: " + kept + ".IDX: Database in use by another process\n"))
        << r.err;
    EXPECT_EQ(slurp(kept + ".DB"), data_before);
    EXPECT_EQ(slurp(kept + ".IDX"), index_before);
    ::close(held);
}
