// --keep end to end where it can go wrong: a target filesystem that fills up, links,
// FIFOs and files that are no catalogue standing at the target, a name that is a
// directory, and runs killed at random moments while they replace a catalogue.
// Where the test runs as root, a private mount namespace gives it small tmpfs
// filesystems, so the catalogue is copied across filesystems as on a USB disk.
#include "kestro/tests/e2e.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <random>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A tmpfs of the given size mounted at dir in a mount namespace of this test
// process's own (the programs it runs inherit it); gone with the process, and
// unmounted when the object goes. Only root can make one.
class private_tmpfs {
  public:
    private_tmpfs(const std::string &dir, const std::string &size) : dir_(dir)
    {
        static bool unshared = false;
        if (geteuid() != 0) {
            why_ = "needs root for a private mount namespace";
            return;
        }
        if (!unshared && (unshare(CLONE_NEWNS) != 0 ||
                          mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
            why_ = std::string("no private mount namespace: ") + std::strerror(errno);
            return;
        }
        unshared = true;
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
            why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        else
            mounted_ = true;
    }
    ~private_tmpfs()
    {
        if (mounted_)
            umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string &why() const { return why_; }

  private:
    std::string dir_, why_;
    bool mounted_ = false;
};

// n files of long names, so that their catalogue takes some room.
void many_files(const std::string &dir, int n, const std::string &stem)
{
    for (int i = 0; i < n; i++)
        make_file(dir + "/d" + std::to_string(i % 10) + "/" + stem + "-" + std::to_string(i) +
                      "-a-name-of-some-length-to-fill-the-catalogue.txt",
                  uint64_t(i));
}

} // namespace

// The target's filesystem fills while the catalogue is copied there: the run fails
// with the cause, and the catalogue kept there before is left whole.
TEST(Keep, AFullTargetFilesystemFailsTheRunAndKeepsTheOldCatalogue)
{
    e2e_machine m;
    const std::string c = m.tree("c"), usb = m.tree("usb");
    private_tmpfs small(usb, "64k");
    if (!small.mounted())
        GTEST_SKIP() << small.why();
    make_file(c + "/a.txt", 1);
    make_file(c + "/b/a.txt", 1);
    const std::string kept = usb + "/cat";
    ASSERT_EQ(m.run({"-q", "--keep=" + kept, c}).status, 0);
    const std::string data = slurp(kept + ".DB"), index = slurp(kept + ".IDX");

    many_files(c, 800, "big");
    const kestro_run full = m.run({"-q", "--keep=" + kept, c});
    EXPECT_EQ(full.status, 2);
    EXPECT_TRUE(
        has(full.err, ": No space left on device (the catalogue there is left as it was)\n"))
        << full.err;
    EXPECT_EQ(slurp(kept + ".DB"), data);
    EXPECT_EQ(slurp(kept + ".IDX"), index);
    EXPECT_EQ(names_in(usb), (std::vector<std::string>{"cat.DB", "cat.IDX"}));
    EXPECT_EQ(m.run({"--check=" + kept}).status, 0);
}

// What stands at NAME.DB or NAME.IDX is replaced only when it is a catalogue's
// file: a link is never written through (nor replaced), a FIFO never opened, any
// other file left alone; a name that is a directory is a usage error.
TEST(Keep, OnlyACatalogueIsReplacedNeverALinkAFifoOrAnotherFile)
{
    e2e_machine m;
    const std::string c = m.tree("c"), target = m.tree("target"), victims = m.tree("victims");
    make_file(c + "/a.txt", 1);
    make_file(c + "/b/a.txt", 1);
    // The private directory on another filesystem, when one can be had, so that the
    // catalogue is copied to the target.
    const std::string tmp = m.tree("tmp");
    private_tmpfs other(tmp, "16m");
    m.env("TMPDIR", tmp);
    std::ofstream(victims + "/data") << "root's data";
    std::ofstream(victims + "/index") << "root's index";

    const struct {
        const char *what;
        std::function<void(const std::string &name)> plant;
        const char *message; // after "kestro: NAME"
    } cases[] = {
        {"links to files of another's choosing",
         [&](const std::string &name) {
             fs::create_symlink(victims + "/data", name + ".DB");
             fs::create_symlink(victims + "/index", name + ".IDX");
         },
         ".DB: not a regular file: --keep replaces only a catalogue\n"},
        {"a link to a file that does not exist yet",
         [&](const std::string &name) { fs::create_symlink(victims + "/new", name + ".IDX"); },
         ".IDX: not a regular file: --keep replaces only a catalogue\n"},
        {"a FIFO", [&](const std::string &name) { mkfifo((name + ".DB").c_str(), 0644); },
         ".DB: not a regular file: --keep replaces only a catalogue\n"},
        {"a directory", [&](const std::string &name) { make_dir(name + ".IDX"); },
         ".IDX: not a regular file: --keep replaces only a catalogue\n"},
        {"a file that is not a catalogue's",
         [&](const std::string &name) { std::ofstream(name + ".DB") << "my notes\n"; },
         ".DB: not a catalogue's data file: --keep replaces only a catalogue\n"},
        {"an index file that is not a catalogue's",
         [&](const std::string &name) { std::ofstream(name + ".IDX") << std::string(512, 'x'); },
         ".IDX: not a catalogue's index file: --keep replaces only a catalogue\n"},
    };
    int n = 0;
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.what);
        const std::string dir = target + "/" + std::to_string(n++), name = dir + "/cat";
        make_dir(dir);
        cs.plant(name);
        const std::vector<std::string> before = names_in(dir);
        // A run that blocked on the FIFO is stopped after ten seconds.
        const kestro_run r =
            m.run_and_signal({"-q", "--keep=" + name, c}, SIGKILL, [] { return false; });
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "kestro: " + name + cs.message);
        EXPECT_EQ(names_in(dir), before);
        EXPECT_EQ(slurp(victims + "/data"), "root's data");
        EXPECT_EQ(slurp(victims + "/index"), "root's index");
        EXPECT_FALSE(fs::exists(victims + "/new"));
    }
    EXPECT_TRUE(names_in(tmp).empty());

    // A name ending in "/" would make hidden files ".DB" and ".IDX" in the directory.
    for (const std::string &name : {target + "/", target + "/.", target + "/.."}) {
        const kestro_run r = m.run({"-q", "--keep=" + name, c});
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_EQ(r.err, "kestro: --keep=" + name +
                             ": names a directory: give the catalogue a name in it (DIR/NAME "
                             "keeps DIR/NAME.DB and DIR/NAME.IDX)\n"
                             "Try 'kestro --help' for more information.\n");
    }
    EXPECT_FALSE(fs::exists(target + "/.DB"));

    // A catalogue of either interface is replaced.
    ASSERT_EQ(m.run({"-nd", "-np", "-q", "-bdos"}).status, 1);
    const kestro_run dos = m.run({"-q", "--keep=" + m.work() + "/DOS", c});
    EXPECT_EQ(dos.status, 0) << dos.err;
    EXPECT_TRUE(has(slurp(m.work() + "/DOS.DB"), "fold"));
    const kestro_run host = m.run({"-q", "--keep=" + m.work() + "/DOS", c});
    EXPECT_EQ(host.status, 0) << host.err;
}

// A replacement cut short at each of its steps, as a crash leaves it: the next
// --from or --check of NAME finishes it and reads the new pair whole; new files
// left before the marker was made are no replacement, and the old pair is read.
TEST(Keep, AnInterruptedReplacementIsFinishedByTheNextUse)
{
    e2e_machine m;
    const std::string one = m.tree("one"), two = m.tree("two"), dir = m.tree("kept");
    for (const std::string &t : {one, two})
        for (const char *sub : {"/x/", "/y/"})
            make_file(t + sub + t.substr(t.rfind('/') + 1) + ".txt", 1);
    ASSERT_EQ(m.run({"-q", "--keep=" + dir + "/old", one}).status, 0);
    ASSERT_EQ(m.run({"-q", "--keep=" + dir + "/new", two}).status, 0);
    const std::string old_report = m.run({"--from=" + dir + "/old"}).out,
                      new_report = m.run({"--from=" + dir + "/new"}).out;
    ASSERT_NE(old_report, new_report);

    const std::string cat = dir + "/cat", marker = cat + ".kestro-replacing";
    const auto put = [&](const std::string &from, const std::string &to) {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    };
    const struct {
        const char *what;
        bool marker, db_renamed, idx_renamed;
        bool reads_new;
    } steps[] = {
        {"new files made, no marker yet", false, false, false, false},
        {"marker made", true, false, false, true},
        {"the data file renamed", true, true, false, true},
        {"the index file renamed too", true, true, true, true},
    };
    for (const char *use : {"--from=", "--check="})
        for (const auto &st : steps) {
            SCOPED_TRACE(std::string(use) + st.what);
            for (const char *ext : {".DB", ".IDX"}) {
                put(dir + "/old" + ext, cat + ext);
                const bool renamed = std::string(ext) == ".DB" ? st.db_renamed : st.idx_renamed;
                put(dir + "/new" + ext, renamed ? cat + ext : cat + ext + ".kestro-new");
            }
            if (st.marker)
                std::ofstream(marker) << "kestro is putting ...\n";
            const kestro_run r = m.run({use + cat});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_FALSE(fs::exists(marker));
            if (std::string(use) == "--from=") {
                EXPECT_EQ(r.out, st.reads_new ? new_report : old_report);
            }
            if (st.marker) {
                EXPECT_FALSE(fs::exists(cat + ".DB.kestro-new"));
                EXPECT_FALSE(fs::exists(cat + ".IDX.kestro-new"));
            }
            for (const char *ext : {".DB", ".IDX"})
                fs::remove(cat + ext + ".kestro-new");
        }
    // Only what this user made is put in place (in a shared directory another user
    // could leave a marker and files of their own).
    if (geteuid() == 0) {
        for (const char *ext : {".DB", ".IDX"})
            put(dir + "/new" + ext, cat + ext + ".kestro-new");
        std::ofstream(marker) << "planted\n";
        ASSERT_EQ(chown((cat + ".DB.kestro-new").c_str(), 65534, 65534), 0);
        const kestro_run planted = m.run({"--from=" + cat});
        EXPECT_EQ(planted.status, 2);
        EXPECT_EQ(planted.err, "kestro: " + cat +
                                   ": a new file of the catalogue that is not one this user made "
                                   "(an interrupted --keep left it half replaced)\n");
        EXPECT_EQ(m.run({"-q", "--keep=" + cat, two}).status, 2);
        fs::remove(marker);
    }
    // The next --keep replaces new files left without a marker.
    for (const char *ext : {".DB", ".IDX"})
        put(dir + "/new" + ext, cat + ext + ".kestro-new");
    ASSERT_EQ(m.run({"-q", "--keep=" + cat, two}).status, 0);
    EXPECT_EQ(m.run({"--from=" + cat}).out, new_report);
    EXPECT_FALSE(fs::exists(cat + ".DB.kestro-new"));
}

namespace {

// A run of the program in the background with its report read from a pipe,
// standard error thrown away and the test's environment with these additions.
// It is killed delay_us microseconds after its start, or after the first bytes of
// its report (after_report), unless it ended before (delay_us < 0: never). How
// long it ran after its report, in microseconds (0 without a report).
struct kill_run {
    bool killed = false;
    long after_report_us = 0;
};

kill_run run_killed_after(const std::vector<std::string> &args,
                          const std::vector<std::string> &env_added, bool after_report,
                          long delay_us)
{
    using clock = std::chrono::steady_clock;
    std::vector<std::string> arg_text = {"kestro"};
    arg_text.insert(arg_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : arg_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int report[2];
    if (pipe(report) != 0)
        throw std::runtime_error("no pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(report[1], 1);
        dup2(null, 2);
        close(report[0]);
        for (const std::string &e : env_added)
            putenv(const_cast<char *>(e.c_str()));
        execv(KESTRO_EXE, argv.data());
        _exit(127);
    }
    close(report[1]);
    const auto pause = [](long us) {
        const struct timespec t = {us / 1000000, (us % 1000000) * 1000};
        nanosleep(&t, nullptr);
    };
    char first;
    kill_run result;
    if (!after_report && delay_us >= 0) {
        pause(delay_us);
        result.killed = kill(pid, SIGKILL) == 0;
    }
    const bool reported = read(report[0], &first, 1) == 1;
    const auto seen = clock::now();
    if (after_report && reported && delay_us >= 0) {
        pause(delay_us);
        kill(pid, SIGKILL);
    }
    char rest[4096];
    while (read(report[0], rest, sizeof rest) > 0) {
    }
    close(report[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (reported)
        result.after_report_us = long(
            std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - seen).count());
    return result;
}

// The median of three runs: how long a run takes, and how long after its report.
void measure_runs(const std::vector<std::string> &args, const std::vector<std::string> &env,
                  long *run_us, long *after_report_us)
{
    std::vector<long> runs, tails;
    for (int i = 0; i < 3; i++) {
        const auto from = std::chrono::steady_clock::now();
        tails.push_back(run_killed_after(args, env, false, -1).after_report_us);
        runs.push_back(long(std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - from)
                                .count()));
    }
    std::sort(runs.begin(), runs.end());
    std::sort(tails.begin(), tails.end());
    *run_us = runs[1];
    *after_report_us = tails[1];
}

} // namespace

// A run killed at any moment while it replaces a kept catalogue leaves the old
// pair or the new one: whole once the next use of NAME has finished what a kill
// between the renames left, never a mismatched pair or a lost catalogue. Most
// kills fall near the end of the run, where the catalogue is put in place.
// KESTRO_KILL_SEED and KESTRO_KILL_COUNT steer the loop.
TEST(Keep, AReplacementKilledAtAnyMomentLeavesTheOldPairOrTheNew)
{
    const char *seed_text = std::getenv("KESTRO_KILL_SEED");
    const char *count_text = std::getenv("KESTRO_KILL_COUNT");
    const unsigned seed = seed_text ? unsigned(std::strtoul(seed_text, nullptr, 10))
                                    : unsigned(std::random_device{}());
    const int count = count_text ? std::atoi(count_text) : 12;
    std::cout << "KESTRO_KILL_SEED=" << seed << " KESTRO_KILL_COUNT=" << count << "\n";
    SCOPED_TRACE("KESTRO_KILL_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);

    e2e_machine m;
    const std::string trees[2] = {m.tree("one"), m.tree("two")};
    many_files(trees[0], 600, "one");
    many_files(trees[1], 800, "two");
    for (int t = 0; t < 2; t++)
        for (const char *dir : {"/x/", "/y/"})
            make_file(trees[t] + dir + std::to_string(t) + "-twice.txt", 1);
    const std::string usb = m.tree("usb");
    private_tmpfs other(usb, "16m");       // copied across filesystems when root
    const std::string tmp = m.tree("tmp"); // where killed runs leave private directories
    m.env("TMPDIR", tmp);
    const std::vector<std::string> env = {"TMPDIR=" + tmp, "LC_ALL=C", "TZ=UTC"};
    const std::string kept = usb + "/cat", out = m.work() + "/report";
    m.stdout_to(out);
    std::string reports[2];
    for (int t = 0; t < 2; t++) {
        ASSERT_EQ(m.run({"--keep=" + kept, trees[t]}).status, 0);
        reports[t] = slurp(out);
    }
    long run_us = 0, tail_us = 0;
    measure_runs({"--keep=" + kept, trees[0]}, env, &run_us, &tail_us);
    tail_us = std::max(200L, tail_us * 3 / 2);

    int in_place = 0; // which tree's catalogue is kept now
    int killed = 0, finished = 0;
    for (int i = 0; i < count; i++) {
        const int next = 1 - in_place;
        // One kill in four falls anywhere in the run, the others after its report,
        // while the catalogue is put in place.
        const bool anywhere = rng() % 4 == 0;
        // After the report, more of them early, where the files are moved.
        const double u = std::uniform_real_distribution<double>(0, 1)(rng);
        const long delay_us = long(anywhere ? u * double(run_us) : u * u * double(tail_us));
        SCOPED_TRACE("run " + std::to_string(i) + " killed " + std::to_string(delay_us) +
                     " us after its " + (anywhere ? "start" : "report"));
        killed +=
            run_killed_after({"--keep=" + kept, trees[next]}, env, !anywhere, delay_us).killed;
        finished += fs::exists(kept + ".kestro-replacing"); // killed between the renames
        const kestro_run check = m.run({"--check=" + kept});
        ASSERT_EQ(check.status, 0) << slurp(out) << check.err;
        ASSERT_EQ(m.run({"--from=" + kept}).status, 0);
        const std::string now = slurp(out);
        ASSERT_TRUE(now == reports[in_place] || now == reports[next]) << now;
        in_place = now == reports[next] ? next : in_place;
        // New files a kill left before the renames began wait for the next --keep.
        for (const std::string &name : names_in(usb))
            EXPECT_TRUE(name == "cat.DB" || name == "cat.IDX" || name == "cat.DB.kestro-new" ||
                        name == "cat.IDX.kestro-new")
                << name;
    }
    std::cout << killed << " of " << count << " runs killed (runs of about " << run_us << " us, "
              << tail_us << " us after the report), " << finished
              << " of them left a replacement for the next run to finish\n";
}

// A kept catalogue's name whose files are FIFOs, or links to a device: --check and
// --from say so on standard error and end with trouble, without blocking.
TEST(Keep, FifosOrDevicesForAKeptCatalogueAreRefusedWithoutBlocking)
{
    e2e_machine m;
    const std::string fifo = m.work() + "/fifo", zero = m.work() + "/zero";
    for (const char *ext : {".DB", ".IDX"}) {
        ASSERT_EQ(mkfifo((fifo + ext).c_str(), 0600), 0);
        fs::create_symlink("/dev/zero", zero + ext);
    }
    for (const std::string &name : {fifo, zero})
        for (const char *use : {"--check=", "--from="}) {
            SCOPED_TRACE(use + name);
            const kestro_run r = m.run({use + name});
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "kestro: " + name + ".DB: not a regular file\n");
        }
}
