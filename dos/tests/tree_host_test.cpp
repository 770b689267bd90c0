// Tests of the host walk's listings: every entry as lstat tells it (links, FIFOs,
// odd bytes, hard links, nanoseconds), with and without read-ahead; operands and
// subdirectories that cannot be opened; and a directory that can be listed but
// not searched, as a user without rights.
#include "dos/dosint.h"
#include "dos/tests/as_user.h"
#include "dos/tests/dos_test.h"
#include "dos/tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;

std::string fact_line(const std::string &path, const struct stat &st)
{
    return path + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
           std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " " +
           std::to_string(st.st_nlink);
}

std::string fact_line(const std::string &path, const dos_host_entry &e)
{
    return path + " " + std::to_string(e.mode) + " " + std::to_string(e.size) + " " +
           std::to_string(e.mtime_sec) + "." + std::to_string(e.mtime_nsec) + " " +
           std::to_string(e.dev) + ":" + std::to_string(e.ino) + " " + std::to_string(e.nlink);
}

// What a walk by path with opendir and lstat meets, in byte order of names.
void walk_by_path(const std::string &dir, Lines &out)
{
    DIR *d = opendir(dir.c_str());
    if (!d) {
        out.push_back(dir + " fails " + std::to_string(errno));
        return;
    }
    Lines names;
    while (struct dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        struct stat st;
        ASSERT_EQ(lstat((dir + "/" + name).c_str(), &st), 0);
        out.push_back(fact_line(dir + "/" + name, st));
        if (S_ISDIR(st.st_mode))
            walk_by_path(dir + "/" + name, out);
    }
}

void walk_host(dos_tree *t, dos_tree_dir *parent, const std::string &path, const char *name,
               Lines &out)
{
    errno = 0;
    dos_tree_dir *d = dos_tree_open_host(t, parent, name);
    if (!d) {
        out.push_back(path + " fails " + std::to_string(errno));
        return;
    }
    dos_host_entry e;
    for (size_t i = 0; dos_tree_host_entry(t, d, i, &e); i++) {
        out.push_back(fact_line(path + "/" + e.name, e));
        if (S_ISDIR(e.mode)) {
            const std::string sub = e.name;
            walk_host(t, d, path + "/" + sub, sub.c_str(), out);
        }
    }
    if (dos_tree_host_error(d) != 0)
        out.push_back(path + " left out " + std::to_string(dos_tree_host_left_out(d)) + " " +
                      std::to_string(dos_tree_host_error(d)));
    dos_tree_close(t, d);
}

bool enters_all(std::string_view) { return true; }
bool enters_no_skip(std::string_view name) { return name.substr(0, 4) != "skip"; }

Lines host_lines(const std::string &top, dos_tree_enters enters = enters_all)
{
    Lines out;
    dos_tree *t = dos_tree_begin_host(enters);
    walk_host(t, nullptr, top, top.c_str(), out);
    dos_tree_end(t);
    return out;
}

class HostTreeTest : public ::testing::Test {
  protected:
    void TearDown() override
    {
        dos_find_stat_hook = nullptr;
        unsetenv("KESTRO_READAHEAD");
    }
    std::string at(const std::string &rel) const { return tmp.file(rel); }
    EnvGuard env;
    TempDir tmp;
};

const char *const HELPERS[] = {"0", "1", "4"};

} // namespace

TEST_F(HostTreeTest, AHostWalkGivesEveryEntryAsLstatDoes)
{
    for (const char *d : {"a", "a/b", "a/b/c", "back\\dir", "empty", ".hidden", "skip me",
                          "skip me/below", "\x01odd\xff"})
        make_dir(at(d));
    write_file(at("a/one.txt"), "1");
    write_file(at("a/b/c/deep.bin"), std::string(1000, 'x'));
    write_file(at("back\\dir/x\\y"), "xy");
    write_file(at("\x01odd\xff/\n\t"), "nl");
    write_file(at("skip me/below/f"), "f");
    write_file(at(".hidden/.h"), "h");
    ASSERT_EQ(link(at("a/one.txt").c_str(), at("a/b/hard.txt").c_str()), 0);
    ASSERT_EQ(symlink("a", at("to_a").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", at("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(at("a/pipe").c_str(), 0600), 0);
    // Times the DOS form cannot hold: before 1980, after 2107, nanoseconds.
    const struct timespec old_time[2] = {{0, 0}, {86400, 0}};
    const struct timespec late_time[2] = {{0, 0}, {7258118400, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, at("a/one.txt").c_str(), old_time, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, at("a/b/c/deep.bin").c_str(), late_time, 0), 0);

    Lines expected;
    walk_by_path(tmp.path(), expected);
    ASSERT_GT(expected.size(), 15u);
    for (const char *helpers : HELPERS) {
        SCOPED_TRACE(helpers);
        setenv("KESTRO_READAHEAD", helpers, 1);
        EXPECT_EQ(host_lines(tmp.path()), expected);
        // Directories not read ahead are still opened when the walk asks.
        EXPECT_EQ(host_lines(tmp.path(), enters_no_skip), expected);
    }

    // The directory's own facts, and links reported but not followed.
    dos_tree *t = dos_tree_begin_host(enters_all);
    dos_tree_dir *d = dos_tree_open_host(t, nullptr, tmp.path().c_str());
    ASSERT_NE(d, nullptr);
    dos_host_entry self;
    dos_tree_host_self(d, &self);
    struct stat st;
    ASSERT_EQ(stat(tmp.path().c_str(), &st), 0);
    EXPECT_EQ(self.dev, uint64_t(st.st_dev));
    EXPECT_EQ(self.ino, uint64_t(st.st_ino));
    EXPECT_TRUE(S_ISDIR(self.mode));
    EXPECT_TRUE(self.name.empty());
    dos_host_entry e;
    size_t links = 0;
    for (size_t i = 0; dos_tree_host_entry(t, d, i, &e); i++)
        links += S_ISLNK(e.mode) ? 1 : 0;
    EXPECT_EQ(links, 2u);
    EXPECT_EQ(dos_tree_host_error(d), 0);
    // A DOS call on a host walk is refused.
    EXPECT_EQ(dos_tree_open(t, d, "a"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    dos_tree_close(t, d);
    dos_tree_end(t);
}

// A directory of more entries than the walk keeps the facts of at once: as an
// operand and below one, its chunks stat'ed by the helpers and the walk no
// further ahead than the slots allow, with and without helpers, it gives every
// entry as lstat does, in order, an entry that vanishes part-way left out; a
// walk that leaves it after a few entries waits for the helpers stat'ing it.
TEST_F(HostTreeTest, ALargeDirectoryGivesEveryEntryInOrderAsItIsTaken)
{
    make_dir(at("a"));
    write_file(at("a/slow"), "");
    make_dir(at("big"));
    constexpr int FILES = 5000;
    for (int i = FILES - 1; i >= 0; i--) {
        char name[32];
        std::snprintf(name, sizeof name, "big/f%04d", i);
        write_file(at(name), std::string(size_t(i % 5), 'x'));
    }
    for (const char *sub : {"big/e sub", "big/f2500 sub"}) {
        make_dir(at(sub));
        write_file(at(std::string(sub) + "/in"), "in");
    }
    ASSERT_EQ(symlink("f0001", at("big/link").c_str()), 0);
    static std::string vanishing;
    vanishing = at("big/f4000");
    static struct timespec big_times[2];
    struct stat big_st;
    ASSERT_EQ(stat(at("big").c_str(), &big_st), 0);
    big_times[0].tv_nsec = UTIME_OMIT;
    big_times[1] = big_st.st_mtim;
    dos_find_stat_hook = [](int dfd, const char *name) {
        if (std::strcmp(name, "slow") == 0)
            usleep(20000); // the walk waits in "a" while a helper reads "big"
        // f1500's chunk is stat'ed before any thread may begin f4000's (the
        // slots hold 2048 entries).
        if (std::strcmp(name, "f1500") == 0) {
            unlink(vanishing.c_str());
            futimens(dfd, big_times); // as its parent's listing gave it
        }
    };
    setenv("KESTRO_READAHEAD", "4", 1);
    const Lines streamed = host_lines(tmp.path());
    dos_find_stat_hook = nullptr;
    Lines expected;
    walk_by_path(tmp.path(), expected);
    ASSERT_GT(expected.size(), size_t(FILES));
    EXPECT_EQ(streamed, expected);
    Lines big;
    walk_by_path(at("big"), big);
    for (const char *helpers : HELPERS) {
        SCOPED_TRACE(helpers);
        setenv("KESTRO_READAHEAD", helpers, 1);
        EXPECT_EQ(host_lines(tmp.path()), expected);
        EXPECT_EQ(host_lines(at("big")), big);
        // Left after three entries, a helper perhaps waiting to stream the rest.
        dos_tree *t = dos_tree_begin_host(enters_all);
        dos_tree_dir *top = dos_tree_open_host(t, nullptr, tmp.path().c_str());
        ASSERT_NE(top, nullptr);
        dos_tree_dir *d = dos_tree_open_host(t, top, "big");
        ASSERT_NE(d, nullptr);
        dos_host_entry e;
        for (size_t i = 0; i < 3; i++)
            EXPECT_TRUE(dos_tree_host_entry(t, d, i, &e));
        usleep(2000);
        dos_tree_close(t, d);
        dos_tree_close(t, top);
        dos_tree_end(t);
    }
}

TEST_F(HostTreeTest, OperandsAndSubdirectoriesThatCannotBeOpened)
{
    make_dir(at("top"));
    make_dir(at("top/gone"));
    make_dir(at("top/swapped"));
    make_dir(at("elsewhere"));
    write_file(at("elsewhere/f"), "f");
    write_file(at("file"), "x");
    ASSERT_EQ(symlink("elsewhere", at("operand_link").c_str()), 0);
    setenv("KESTRO_READAHEAD", "0", 1); // the changes below come before any reading

    dos_tree *t = dos_tree_begin_host(enters_all);
    errno = 0;
    EXPECT_EQ(dos_tree_open_host(t, nullptr, at("missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(dos_tree_open_host(t, nullptr, at("file").c_str()), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(dos_tree_open_host(t, nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);

    // An operand that is a link to a directory is followed.
    dos_tree_dir *linked = dos_tree_open_host(t, nullptr, at("operand_link").c_str());
    ASSERT_NE(linked, nullptr);
    dos_host_entry e;
    ASSERT_TRUE(dos_tree_host_entry(t, linked, 0, &e));
    EXPECT_EQ(e.name, "f");
    EXPECT_FALSE(dos_tree_host_entry(t, linked, 1, &e));
    dos_tree_close(t, linked);

    // Below an operand: a directory that vanished, one swapped for a link.
    dos_tree_dir *top = dos_tree_open_host(t, nullptr, at("top").c_str());
    ASSERT_NE(top, nullptr);
    ASSERT_EQ(rmdir(at("top/gone").c_str()), 0);
    ASSERT_EQ(rmdir(at("top/swapped").c_str()), 0);
    ASSERT_EQ(symlink("../elsewhere", at("top/swapped").c_str()), 0);
    EXPECT_EQ(dos_tree_open_host(t, top, "gone"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(dos_tree_open_host(t, top, "swapped"), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
    dos_tree_close(t, top);
    dos_tree_end(t);
}

TEST_F(HostTreeTest, AListedButUnsearchableDirectorySaysSo)
{
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    for (const char *d : {"top", "top/locked", "top/locked/sub", "top/empty", "top/unreadable"})
        make_dir(at(d));
    for (const char *f : {"top/locked/a", "top/locked/b", "top/unreadable/c", "top/ok"})
        write_file(at(f), "x");
    ASSERT_EQ(chmod(at("top/locked").c_str(), 0644), 0);
    ASSERT_EQ(chmod(at("top/empty").c_str(), 0644), 0);
    ASSERT_EQ(chmod(at("top/unreadable").c_str(), 0311), 0);

    for (const char *helpers : HELPERS) {
        SCOPED_TRACE(helpers);
        setenv("KESTRO_READAHEAD", helpers, 1);
        const std::string seen = as_user_without_rights([this] {
            std::string text;
            for (const std::string &line : host_lines(at("top")))
                text += line.substr(line.find("/top")) + "\n";
            return text;
        });
        // The locked directory's three entries are left out and said so; the empty
        // one has nothing to leave out; the unreadable one cannot be listed.
        EXPECT_NE(seen.find("/top/locked left out 3 " + std::to_string(EACCES) + "\n"),
                  std::string::npos)
            << seen;
        EXPECT_EQ(seen.find("/top/empty left out"), std::string::npos) << seen;
        EXPECT_NE(seen.find("/top/unreadable fails " + std::to_string(EACCES) + "\n"),
                  std::string::npos)
            << seen;
        EXPECT_NE(seen.find("/top/ok "), std::string::npos) << seen;
        EXPECT_EQ(seen.find("/top/locked/"), std::string::npos) << seen;
    }
    chmod(at("top/locked").c_str(), 0755);
    chmod(at("top/empty").c_str(), 0755);
    chmod(at("top/unreadable").c_str(), 0755);
}
