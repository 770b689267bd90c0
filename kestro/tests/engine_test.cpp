// What the engine's failures look like to the user, end to end: a report that
// cannot start, a database another run holds, a disk that fills at the last
// write-back, a catalogue on a read-only filesystem. The filesystem cases run in
// a private mount namespace when the tests run as root, and are skipped with the
// reason otherwise.
#include "kestro/tests/e2e.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Two directories of files named alike: a report with groups.
std::string alike_tree(e2e_machine &m, int files)
{
    std::string c = m.tree("c");
    for (const char *dir : {"/a/", "/b/"})
        for (int i = 0; i < files; i++)
            make_file(c + dir + "NAME" + std::to_string(i) + ".TXT");
    return c;
}

// A lock on a host file, held by this process through a descriptor of its own,
// as another run holds the files it works on.
class held_file {
  public:
    explicit held_file(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY))
    {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
    }
    ~held_file() { ::close(fd_); }
    held_file(const held_file &) = delete;
    held_file &operator=(const held_file &) = delete;

  private:
    int fd_;
};

TEST(Engine, AReportWithoutItsIndexFileFails)
{
    e2e_machine m;
    m.map('C', alike_tree(m, 3));
    ASSERT_EQ(m.run({"-nd", "-np", "-q"}).status, 1);
    // The index file refused at open (it is no index file at all): the database
    // opens with its records but without the index the report reads.
    std::ofstream(m.work() + "/FOO.IDX", std::ios::trunc) << std::string(600, 'x');
    const kestro_run r = m.run({"-nc", "-p", "-nd", "-q"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.out, "    Printing the \"foo\" data base.\n"
                           "The report cannot start: Isam index file possibly corrupted\n"))
        << r.out;
}

TEST(Engine, AHeldDatabaseIsSaidToBeHeld)
{
    e2e_machine m;
    m.map('C', alike_tree(m, 3));
    ASSERT_EQ(m.run({"-nd", "-np", "-q"}).status, 1);
    const std::string kept = m.work() + "/FOO";
    held_file held(kept + ".DB");
    const kestro_run dos = m.run({"-nc", "-p", "-nd", "-q"});
    EXPECT_EQ(dos.status, 255);
    EXPECT_TRUE(has(dos.out, "The report cannot start: Database in use by another process\n"))
        << dos.out;
    const kestro_run from = m.run({"--from=" + kept});
    EXPECT_EQ(from.status, 2);
    EXPECT_EQ(from.err, "kestro: cannot read the catalogue: Database in use by another process\n");
    // Held is no verdict on its soundness: trouble (2), not "not sound" (1).
    const kestro_run check = m.run({"--check=" + kept});
    EXPECT_EQ(check.status, 2);
    EXPECT_EQ(check.out, "");
    EXPECT_EQ(check.err, "kestro: " + kept + ": Database in use by another process\n");
}

// ---- Real filesystems in a private mount namespace

constexpr int NO_NAMESPACE = 77;

// The runs body makes, each as status, out and err, passed back from the child
// process that made them in a private mount namespace with mount() done first.
// Empty when the namespace could not be had.
std::vector<kestro_run> in_namespace(const std::function<bool()> &mount_it,
                                     const std::function<std::vector<kestro_run>()> &body)
{
    int pipefd[2];
    EXPECT_EQ(pipe(pipefd), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(pipefd[0]);
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !mount_it())
            _exit(NO_NAMESPACE);
        std::string text;
        for (const kestro_run &r : body())
            for (const std::string &part : {std::to_string(r.status), r.out, r.err})
                text += std::to_string(part.size()) + ":" + part;
        (void)!write(pipefd[1], text.data(), text.size());
        _exit(0);
    }
    close(pipefd[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(child, &status, 0);
    std::vector<kestro_run> runs;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return runs;
    std::vector<std::string> parts;
    for (size_t at = 0; at < text.size();) {
        const size_t colon = text.find(':', at);
        const size_t len = std::stoul(text.substr(at, colon - at));
        parts.push_back(text.substr(colon + 1, len));
        at = colon + 1 + len;
    }
    for (size_t i = 0; i + 2 < parts.size(); i += 3) {
        kestro_run r;
        r.status = std::stoi(parts[i]);
        r.out = parts[i + 1];
        r.err = parts[i + 2];
        runs.push_back(r);
    }
    return runs;
}

// The disk fills only when the database is written back at its close: what the
// walk stored waits in the cache until then. The run says so, with the reason.
TEST(Engine, ADiskThatFillsAtTheLastWriteBackIsSaid)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small tmpfs in a private mount namespace";
    e2e_machine m;
    m.map('C', alike_tree(m, 60));
    const std::string work = m.work();
    const std::vector<kestro_run> runs =
        in_namespace([&] { return mount("tmpfs", work.c_str(), "tmpfs", 0, "size=8k") == 0; },
                     [&] {
                         return std::vector<kestro_run>{m.run({"-nd", "-np", "-q"})};
                     });
    if (runs.empty())
        GTEST_SKIP() << "no private mount namespace here (unshare, mount)";
    const kestro_run &r = runs[0];
    EXPECT_EQ(r.status, 255);
    const std::string said = "data base could not be written: Error reading or writing file: "
                             "No space left on device\n";
    EXPECT_TRUE(has(r.out, "The \"foo\" " + said)) << r.out;
    EXPECT_TRUE(has(r.err, "kestro: the \"foo\" " + said)) << r.err;
    EXPECT_FALSE(has(r.out, "could not be stored")) << r.out; // the walk stored every record
}

// A full $TMPDIR: the host interface names the reason.
TEST(Engine, AFullTemporaryDirectoryIsNamedAsTheCause)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small tmpfs in a private mount namespace";
    e2e_machine m;
    const std::string c = alike_tree(m, 60), tmp = m.tree("tmp");
    m.env("TMPDIR", tmp);
    const std::vector<kestro_run> runs =
        in_namespace([&] { return mount("tmpfs", tmp.c_str(), "tmpfs", 0, "size=8k") == 0; },
                     [&] {
                         return std::vector<kestro_run>{m.run({"-q", c})};
                     });
    if (runs.empty())
        GTEST_SKIP() << "no private mount namespace here (unshare, mount)";
    EXPECT_EQ(runs[0].status, 2);
    EXPECT_TRUE(has(runs[0].err, "Error reading or writing file: No space left on device\n"))
        << runs[0].err;
}

// A log (or report) that fills its disk part-way: the reason is the full disk,
// in both interfaces; also when the log's buffer, refused, is dropped by the
// stream and the run's last flush then fails without a reason of its own.
TEST(Engine, AFullDiskUnderTheLogIsNamed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small tmpfs in a private mount namespace";
    const struct {
        const char *size;
        int dirs;
        std::vector<std::string> args;
    } cases[] = {
        {"size=64k", 2000, {"-nd", "-np"}},
        {"size=16k", 1000, {"-nd"}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.size);
        e2e_machine m;
        const std::string c = m.tree("c"), out = m.tree("out");
        for (int d = 0; d < k.dirs; d++)
            make_file(c + "/directory_with_a_long_name_" + std::to_string(d) + "/SAME.TXT");
        m.map('C', c);
        m.stdout_to(out + "/log");
        const std::vector<kestro_run> runs =
            in_namespace([&] { return mount("tmpfs", out.c_str(), "tmpfs", 0, k.size) == 0; },
                         [&] {
                             return std::vector<kestro_run>{m.run(k.args), m.run({c})};
                         });
        if (runs.empty())
            GTEST_SKIP() << "no private mount namespace here (unshare, mount)";
        EXPECT_EQ(runs[0].status, 255);
        EXPECT_TRUE(has(runs[0].err, "kestro: cannot write the log: No space left on device\n"))
            << runs[0].err;
        EXPECT_EQ(runs[1].status, 2);
        EXPECT_TRUE(has(runs[1].err, "No space left on device\n")) << runs[1].err;
    }
}

// A catalogue on a read-only filesystem is opened read-only: reported from by
// both interfaces, and checked.
TEST(Engine, ACatalogueOnAReadOnlyFilesystemCanBeReadAndChecked)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount read-only in a private mount namespace";
    e2e_machine m;
    m.map('C', alike_tree(m, 3));
    ASSERT_EQ(m.run({"-nd", "-np", "-q"}).status, 1);
    const kestro_run rw = m.run({"-nc", "-nd", "-q"});
    ASSERT_EQ(rw.status, 1);
    const std::string work = m.work();
    const std::vector<kestro_run> runs = in_namespace(
        [&] {
            return mount(work.c_str(), work.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                   mount(nullptr, work.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                         nullptr) == 0;
        },
        [&] {
            return std::vector<kestro_run>{m.run({"-nc", "-nd", "-q"}),
                                           m.run({"--from=" + work + "/FOO"}),
                                           m.run({"--check=" + work + "/FOO"})};
        });
    if (runs.empty())
        GTEST_SKIP() << "no private mount namespace here (unshare, mount)";
    EXPECT_EQ(runs[0].status, 1) << runs[0].out;
    EXPECT_EQ(mask_times(runs[0].out), mask_times(rw.out));
    EXPECT_EQ(runs[1].status, 0) << runs[1].err;
    EXPECT_TRUE(has(runs[1].out, "NAME0.TXT")) << runs[1].out;
    EXPECT_EQ(runs[2].status, 0) << runs[2].out << runs[2].err;
    EXPECT_EQ(runs[2].out, "");
}

} // namespace
