// Tests of the tree listings: a walk through them meets what a walk with find-first
// meets (entries, order, failures), with and without read-ahead; trees deeper than
// the host's path limit; directories that vanish or change case on the way; and
// trees wider than the descriptors a walk keeps.
#include "dos/dosint.h"
#include "dos/find.h"
#include "dos/tests/as_user.h"
#include "dos/tests/dos_test.h"
#include "dos/tree.h"
#include "tests/support/deeptree.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;

bool is_dot(const std::string &name) { return name == "." || name == ".."; }

// One entry as a line: a directory by its name and the bits a listing gives it.
std::string line_of(const std::string &dir, const dos_ffblk &b)
{
    if (b.attrib & FA_DIREC)
        return dir + b.name + " dir " + std::to_string(b.attrib & (FA_DIREC | FA_HIDDEN));
    return dir + b.name + " " + std::to_string(b.attrib) + " " + std::to_string(b.size) + " " +
           std::to_string(b.time) + " " + std::to_string(b.date) + " " + std::to_string(b.dev) +
           ":" + std::to_string(b.ino);
}

void walk_find(const std::string &dir, Lines &out)
{
    dos_ffblk blk;
    errno = 0;
    if (dos_findfirst((dir + "*.*").c_str(), &blk, 0x17) != 0) {
        out.push_back(dir + " fails " + std::to_string(errno));
        return;
    }
    do {
        out.push_back(line_of(dir, blk));
        if ((blk.attrib & FA_DIREC) && !is_dot(blk.name))
            walk_find(dir + blk.name + "\\", out);
    } while (dos_findnext(&blk) == 0);
}

void walk_tree(dos_tree *t, dos_tree_dir *parent, const std::string &dir, const char *name,
               Lines &out)
{
    errno = 0;
    dos_tree_dir *d = dos_tree_open(t, parent, name);
    if (!d) {
        out.push_back(dir + " fails " + std::to_string(errno));
        return;
    }
    dos_ffblk blk;
    for (size_t i = 0; dos_tree_entry(t, d, i, &blk); i++) {
        out.push_back(line_of(dir, blk));
        if ((blk.attrib & FA_DIREC) && !is_dot(blk.name))
            walk_tree(t, d, dir + blk.name + "\\", blk.name.c_str(), out);
    }
    dos_tree_close(t, d);
}

bool enters_all(std::string_view) { return true; }

Lines tree_lines(const std::string &top = "C:\\", dos_tree_enters enters = enters_all)
{
    Lines out;
    dos_tree *t = dos_tree_begin(enters);
    walk_tree(t, nullptr, top, top.c_str(), out);
    dos_tree_end(t);
    return out;
}

Lines find_lines(const std::string &top = "C:\\")
{
    Lines out;
    walk_find(top, out);
    return out;
}

const char *const HELPERS[] = {"0", "1", "4"};

class TreeTest : public DosTest {
  protected:
    void TearDown() override
    {
        dos_find_stat_hook = nullptr;
        unsetenv("KESTRO_READAHEAD");
        DosTest::TearDown();
    }
    std::string at(const std::string &rel) { return tmp.file(rel); }
    EnvGuard env;
};

// n directories named by a counter, spread over a few levels, with files,
// hidden names, a FIFO and symbolic links among them.
void many_directories(const std::string &root, int n)
{
    std::vector<std::string> dirs = {root};
    for (int i = 0; i < n; i++) {
        const std::string parent = dirs[size_t(i * 7 + 3) % dirs.size()];
        const std::string d = parent + "/" + (i % 5 == 0 ? "." : "") + "d" + std::to_string(i);
        make_dir(d);
        dirs.push_back(d);
        for (int f = 0; f < i % 4; f++)
            write_file(d + "/F" + std::to_string(f) + ".txt", std::string(size_t(f), 'x'));
    }
    mkfifo((root + "/pipe").c_str(), 0644);
    symlink("d1", (root + "/link").c_str());
    chmod((dirs[3] + "/F0.txt").c_str(), 0444);
}

void remove_tree_at(int parent, const char *name)
{
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0) {
        DIR *d = fdopendir(fd);
        std::vector<std::string> entries;
        while (struct dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                entries.push_back(e->d_name);
        for (const std::string &e : entries)
            if (unlinkat(fd, e.c_str(), 0) != 0)
                remove_tree_at(fd, e.c_str());
        closedir(d);
    }
    unlinkat(parent, name, AT_REMOVEDIR);
}

// A chain of directories (each name 40 bytes) deeper than PATH_MAX, made and
// removed one level at a time; a file at the bottom and one beside every tenth
// level.
struct DeepChain {
    int top = -1;
    std::string root;
    static constexpr int LEVELS = 150;
    static std::string name(int level)
    {
        std::string n = "level " + std::to_string(level) + " ";
        return n + std::string(40 - n.size(), 'x');
    }
    explicit DeepChain(const std::string &at) : root(at)
    {
        int fd = open(at.c_str(), O_RDONLY | O_DIRECTORY);
        top = fd;
        for (int level = 0; level < LEVELS; level++) {
            mkdirat(fd, name(level).c_str(), 0755);
            if (level % 10 == 0)
                close(openat(fd, "beside.txt", O_CREAT | O_WRONLY, 0644));
            int next = openat(fd, name(level).c_str(), O_RDONLY | O_DIRECTORY);
            if (fd != top)
                close(fd);
            fd = next;
        }
        close(openat(fd, "bottom.txt", O_CREAT | O_WRONLY, 0644));
        close(fd);
    }
    ~DeepChain()
    {
        remove_tree_at(top, name(0).c_str());
        close(top);
    }
};

} // namespace

TEST_F(TreeTest, AWalkMeetsWhatFindFirstMeetsWithAndWithoutReadAhead)
{
    many_directories(tmp.path(), 300);
    make_dir(at("empty"));
    const Lines expected = find_lines();
    ASSERT_GT(expected.size(), 600u);
    for (const char *helpers : HELPERS) {
        SCOPED_TRACE(std::string("helpers ") + helpers);
        env.set("KESTRO_READAHEAD", helpers);
        EXPECT_EQ(tree_lines(), expected);
        EXPECT_EQ(tree_lines("C:\\D3\\"), find_lines("C:\\D3\\")); // a subdirectory, any case
    }
}

// A search fails where find-first would, in the same order: the armed failure
// hits the same directory whatever was read ahead, and no directory below it
// is listed.
TEST_F(TreeTest, FailuresComeInTheWalksOrder)
{
    many_directories(tmp.path(), 60);
    for (int nth : {1, 2, 17, 40}) {
        dos_fault_arm(FAULT_DIR, nth);
        const Lines expected = find_lines();
        ASSERT_NE(std::find_if(expected.begin(), expected.end(),
                               [](const std::string &l) { return l.find(" fails 5") != l.npos; }),
                  expected.end());
        for (const char *helpers : HELPERS) {
            SCOPED_TRACE(std::string("helpers ") + helpers + ", failing search " +
                         std::to_string(nth));
            env.set("KESTRO_READAHEAD", helpers);
            dos_fault_arm(FAULT_DIR, nth);
            EXPECT_EQ(tree_lines(), expected);
        }
    }
    dos_fault_clear();
}

// Directories that cannot be read, searched or either, as a user without rights:
// the walk meets what find-first meets, and tells the directories it could list
// but not search (and that had entries) from the others.
TEST_F(TreeTest, UnreadableDirectoriesAsFindFirst)
{
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    for (const char *d :
         {"none", "read-only", "search-only", "dirs-only", "empty-read-only", "large-read-only"})
        make_dir(at(d));
    // Large enough to be held as its names, a directory among its files.
    for (int i = 0; i < 2100; i++)
        write_file(at("large-read-only/f" + std::to_string(i)), "");
    make_dir(at("large-read-only/sub"));
    write_file(at("none/f"), "");
    write_file(at("read-only/f"), "");
    write_file(at("search-only/f"), "");
    make_dir(at("dirs-only/sub"));
    chmod(at("none").c_str(), 0);
    chmod(at("read-only").c_str(), 0444);
    chmod(at("search-only").c_str(), 0111);
    chmod(at("dirs-only").c_str(), 0444);
    chmod(at("empty-read-only").c_str(), 0444);
    chmod(at("large-read-only").c_str(), 0444);
    const std::string seen = as_user_without_rights([] {
        std::string text;
        const Lines expected = find_lines();
        for (const char *helpers : HELPERS) {
            setenv("KESTRO_READAHEAD", helpers, 1);
            if (tree_lines() != expected)
                text += std::string("helpers ") + helpers + " differ\n";
        }
        dos_tree *t = dos_tree_begin(enters_all);
        dos_tree_dir *top = dos_tree_open(t, nullptr, "C:\\");
        for (const char *d :
             {"dirs-only", "empty-read-only", "large-read-only", "none", "read-only"}) {
            errno = 0;
            dos_tree_dir *sub = top ? dos_tree_open(t, top, d) : nullptr;
            text += std::string(d) + " " + std::to_string(sub ? 0 : errno) + " " +
                    (dos_tree_left_out_unsearchable(t) ? "unsearchable" : "-") + "\n";
            dos_tree_close(t, sub);
        }
        dos_tree_close(t, top);
        dos_tree_end(t);
        return text;
    });
    EXPECT_EQ(seen, "dirs-only " + std::to_string(ENOENT) + " unsearchable\n" + "empty-read-only " +
                        std::to_string(ENOENT) + " -\n" + "large-read-only " +
                        std::to_string(ENOENT) + " unsearchable\n" + "none " +
                        std::to_string(EACCES) + " -\n" + "read-only " + std::to_string(ENOENT) +
                        " unsearchable\n");
    for (const char *d :
         {"none", "read-only", "search-only", "dirs-only", "empty-read-only", "large-read-only"})
        chmod(at(d).c_str(), 0755);
}

TEST_F(TreeTest, ATreeDeeperThanThePathLimitIsListedWhole)
{
    DeepChain chain(tmp.path());
    for (const char *helpers : HELPERS) {
        env.set("KESTRO_READAHEAD", helpers);
        const Lines lines = tree_lines();
        std::string bottom = "C:\\";
        for (int level = 0; level < DeepChain::LEVELS; level++)
            bottom += DeepChain::name(level) + "\\";
        ASSERT_GT(bottom.size(), size_t(PATH_MAX));
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string &l) { return l.find(" fails ") != l.npos; }),
                  0);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string &l) {
                                    return l.rfind(bottom + "bottom.txt ", 0) == 0;
                                }),
                  1)
            << "helpers " << helpers;
        EXPECT_EQ(
            std::count_if(lines.begin(), lines.end(),
                          [](const std::string &l) { return l.find("\\beside.txt ") != l.npos; }),
            DeepChain::LEVELS / 10);
    }
}

// With descriptors for only a few directories, those below are reached by name
// from the nearest ancestor that keeps one.
TEST_F(TreeTest, MoreDirectoriesThanTheDescriptorsKept)
{
    std::string d = tmp.path();
    for (int level = 0; level < 40; level++) {
        make_dir(d + "/b");
        write_file(d + "/b/f", "");
        make_dir(d + "/a");
        d += "/a";
    }
    const Lines expected = find_lines();
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = 40; // room for 20 directories' descriptors
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (const char *helpers : HELPERS) {
        env.set("KESTRO_READAHEAD", helpers);
        EXPECT_EQ(tree_lines(), expected) << "helpers " << helpers;
    }
    setrlimit(RLIMIT_NOFILE, &saved);
}

// A directory that is gone when the walk comes to it fails as find-first fails on
// it (ENOENT); one whose name changed case is found by the other case, as a DOS
// name is.
TEST_F(TreeTest, DirectoriesThatVanishOrChangeCaseOnTheWay)
{
    for (const char *d : {"gone", "Moved", "stays"}) {
        make_dir(at(d));
        write_file(at(std::string(d) + "/in.txt"), "");
    }
    write_file(at("trigger"), "");
    static std::string root;
    root = tmp.path();
    dos_find_stat_hook = [](int, const char *name) {
        if (std::strcmp(name, "trigger") != 0)
            return;
        unlink((root + "/gone/in.txt").c_str());
        rmdir((root + "/gone").c_str());
        rename((root + "/Moved").c_str(), (root + "/MOVED").c_str());
    };
    for (const char *helpers : HELPERS) {
        SCOPED_TRACE(std::string("helpers ") + helpers);
        env.set("KESTRO_READAHEAD", helpers);
        const Lines lines = tree_lines();
        const Lines expected = {"C:\\Moved dir 16",     "C:\\Moved\\. dir 16",
                                "C:\\Moved\\.. dir 16", "C:\\gone dir 16",
                                "C:\\gone\\ fails 2",   "C:\\stays dir 16",
                                "C:\\stays\\. dir 16",  "C:\\stays\\.. dir 16"};
        Lines seen;
        for (const std::string &l : lines)
            if (l.find("in.txt") == l.npos && l.find("trigger") == l.npos)
                seen.push_back(l);
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(std::count_if(
                      lines.begin(), lines.end(),
                      [](const std::string &l) { return l.rfind("C:\\Moved\\in.txt", 0) == 0; }),
                  1);
        // Put the tree back for the next round.
        rename((root + "/MOVED").c_str(), (root + "/Moved").c_str());
        make_dir(at("gone"));
        write_file(at("gone/in.txt"), "");
    }
}

namespace {

// Stats of the large directory's files "f..." so far, counted by the stat hook
// (which also slows each a little, so that the listing is still being read while
// the walk takes its first entries), and how many there were when the walk took
// that directory's first entry.
std::atomic<int> big_stats{0};
int stats_at_first_entry = -1;

void walk_big(dos_tree *t, dos_tree_dir *parent, const std::string &dir, const char *name,
              Lines &out, size_t stop_after)
{
    dos_tree_dir *d = dos_tree_open(t, parent, name);
    if (!d) {
        out.push_back(dir + " fails " + std::to_string(errno));
        return;
    }
    dos_ffblk blk;
    for (size_t i = 0; i < stop_after && dos_tree_entry(t, d, i, &blk); i++) {
        if (i == 0 && std::strcmp(name, "big") == 0)
            stats_at_first_entry = big_stats;
        out.push_back(line_of(dir, blk));
        if ((blk.attrib & FA_DIREC) && !is_dot(blk.name))
            walk_big(t, d, dir + blk.name + "\\", blk.name.c_str(), out, stop_after);
    }
    dos_tree_close(t, d);
}

Lines big_lines(size_t stop_after = SIZE_MAX)
{
    Lines out;
    big_stats = 0;
    stats_at_first_entry = -1;
    dos_tree *t = dos_tree_begin(enters_all);
    walk_big(t, nullptr, "C:\\", "C:\\", out, stop_after);
    dos_tree_end(t);
    return out;
}

} // namespace

// A directory of thousands of entries that a helper reads is handed to the walk
// in parts while it is still being stat'ed: the walk takes its first entries
// before the last stat, and meets what find-first meets, subdirectories (entered
// while the rest is read), a FIFO, symbolic links and an entry that vanishes
// while the listing is streamed included. A walk that leaves the directory early
// waits for the helper before the listing goes.
TEST_F(TreeTest, ALargeDirectoryIsTakenWhileAHelperStillReadsIt)
{
    make_dir(at("a"));
    write_file(at("a/slow.txt"), "");
    make_dir(at("big"));
    constexpr int FILES = 3000;
    for (int i = 0; i < FILES; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "big/f%04d.txt", i);
        write_file(at(name), std::string(size_t(i % 7), 'x'));
    }
    for (const char *sub : {"big/e sub", "big/g sub", "big/f1500 sub"}) {
        make_dir(at(sub));
        write_file(at(std::string(sub) + "/in.txt"), "in");
    }
    mkfifo(at("big/pipe").c_str(), 0644);
    symlink("f0001.txt", at("big/link").c_str());
    symlink("e sub", at("big/f1000 link").c_str());
    static std::string vanishing;
    vanishing = at("big/f2999.txt");
    dos_find_stat_hook = [](int, const char *name) {
        if (std::strcmp(name, "slow.txt") == 0)
            usleep(20000); // the walk waits in "a" while a helper reads "big"
        if (name[0] != 'f')
            return;
        ++big_stats;
        if (std::strcmp(name, "f0009.txt") == 0) // stat'ed before any thread may reach f2999
            unlink(vanishing.c_str());
        usleep(50); // 3000 stats take longer than the wait in "a"
    };
    env.set("KESTRO_READAHEAD", "4");
    const Lines streamed = big_lines();
    EXPECT_GE(stats_at_first_entry, 0);
    EXPECT_LT(stats_at_first_entry, FILES) << "the listing came whole, not in parts";
    dos_find_stat_hook = nullptr;
    const Lines expected = find_lines();
    ASSERT_GT(expected.size(), size_t(FILES));
    EXPECT_EQ(streamed, expected);
    for (const char *helpers : HELPERS) {
        SCOPED_TRACE(std::string("helpers ") + helpers);
        env.set("KESTRO_READAHEAD", helpers);
        EXPECT_EQ(big_lines(), expected);
        big_lines(3); // left after three entries, the helpers perhaps still reading
    }
}

// The chunks of one large listing are stat'ed by several threads at once: while
// one is held in the stat of an early chunk's name, another stats a later
// chunk's, and the walk still meets every entry in find-first's order.
TEST_F(TreeTest, SeveralHelpersStatOneLargeListing)
{
    make_dir(at("big"));
    for (int i = 0; i < 3000; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "big/f%04d.txt", i);
        write_file(at(name), std::string(size_t(i % 3), 'x'));
    }
    static std::atomic<bool> later_seen{false};
    static std::atomic<bool> overlapped{false};
    later_seen = false;
    overlapped = false;
    dos_find_stat_hook = [](int, const char *name) {
        if (std::strcmp(name, "f0600.txt") == 0)
            later_seen = true;
        if (std::strcmp(name, "f0200.txt") != 0)
            return;
        for (int waited = 0; waited < 5000 && !later_seen; waited++)
            usleep(1000);
        overlapped = later_seen.load();
    };
    env.set("KESTRO_READAHEAD", "4");
    const Lines seen = big_lines();
    dos_find_stat_hook = nullptr;
    EXPECT_TRUE(overlapped) << "no other thread stat'ed a later chunk meanwhile";
    EXPECT_EQ(seen, find_lines());
}

namespace {

// The open descriptors of this process.
int open_descriptors()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n - 3; // ".", ".." and the one reading
}

// What a walk of a tree of any depth met, walked with an explicit path of open
// directories: the directories entered, the files, the failures, and the most
// descriptors open at once.
struct deep_walk {
    size_t dirs = 0, files = 0, failures = 0;
    int most_descriptors = 0;
};

deep_walk walk_deep_dos(const std::string &top)
{
    deep_walk w;
    dos_tree *t = dos_tree_begin(enters_all);
    std::vector<std::pair<dos_tree_dir *, size_t>> path;
    if (dos_tree_dir *d = dos_tree_open(t, nullptr, top.c_str()))
        path.emplace_back(d, 0);
    dos_ffblk blk;
    while (!path.empty()) {
        auto &[dir, next] = path.back();
        if (!dos_tree_entry(t, dir, next++, &blk)) {
            dos_tree_close(t, dir);
            path.pop_back();
            continue;
        }
        if (!(blk.attrib & FA_DIREC)) {
            w.files++;
        } else if (!is_dot(blk.name)) {
            dos_tree_dir *sub = dos_tree_open(t, dir, blk.name.c_str());
            w.failures += sub ? 0 : 1;
            if (sub) {
                w.dirs++;
                path.emplace_back(sub, 0);
                if (path.size() % 1000 == 0)
                    w.most_descriptors = std::max(w.most_descriptors, open_descriptors());
            }
        }
    }
    dos_tree_end(t);
    return w;
}

deep_walk walk_deep_host(const std::string &top)
{
    deep_walk w;
    dos_tree *t = dos_tree_begin_host(enters_all);
    std::vector<std::pair<dos_tree_dir *, size_t>> path;
    if (dos_tree_dir *d = dos_tree_open_host(t, nullptr, top.c_str()))
        path.emplace_back(d, 0);
    dos_host_entry e;
    while (!path.empty()) {
        auto &[dir, next] = path.back();
        if (!dos_tree_host_entry(t, dir, next++, &e)) {
            dos_tree_close(t, dir);
            path.pop_back();
            continue;
        }
        if (!S_ISDIR(e.mode)) {
            w.files++;
            continue;
        }
        dos_tree_dir *sub = dos_tree_open_host(t, dir, e.name.c_str());
        w.failures += sub ? 0 : 1;
        if (sub) {
            w.dirs++;
            path.emplace_back(sub, 0);
            if (path.size() % 1000 == 0)
                w.most_descriptors = std::max(w.most_descriptors, open_descriptors());
        }
    }
    dos_tree_end(t);
    return w;
}

} // namespace

// 20 000 levels: every directory and file met in both kinds of walk, with a few
// descriptors open at any depth (each directory's own closes once its only
// subdirectory is open).
TEST_F(TreeTest, ATwentyThousandLevelTreeIsWalkedWithFewDescriptors)
{
    constexpr int LEVELS = 20005;
    ASSERT_TRUE(make_deep_chain(tmp.path(), LEVELS, "d", 1000));
    const size_t files = LEVELS / 1000 + 2; // and bottom.txt
    for (const char *helpers : {"0", "4"}) {
        SCOPED_TRACE(helpers);
        env.set("KESTRO_READAHEAD", helpers);
        const int before = open_descriptors();
        for (const deep_walk &w : {walk_deep_dos("C:\\"), walk_deep_host(tmp.path())}) {
            EXPECT_EQ(w.dirs, size_t(LEVELS));
            EXPECT_EQ(w.files, files);
            EXPECT_EQ(w.failures, 0u);
            EXPECT_LE(w.most_descriptors - before, 8);
        }
    }
    remove_deep_tree(tmp.file("d"));
}

// Mount points that searches leave out, at the top and a few levels down, are
// left out of a walk as find-first leaves them out, with and without read-ahead.
TEST_F(TreeTest, MountPointsLeftOutAtAnyLevel)
{
    char buf[PATH_MAX];
    ASSERT_NE(realpath(tmp.path().c_str(), buf), nullptr);
    const std::string root = buf;
    for (const char *d : {"proc", "a", "a/b", "a/b/c", "a/b/c/m", "a/b/c/kept", "a/bx", "a/bx/m"})
        make_dir(root + "/" + d);
    for (const char *f : {"a/b/c/m/hidden.txt", "a/b/c/kept/seen.txt", "a/bx/m/seen.txt"})
        write_file(root + "/" + f, "");
    dos_machine_spec spec;
    spec.cwd = root;
    spec.mounts = "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                  "2 1 0:4 / " +
                  root + "/proc rw - proc proc rw\n" + "3 1 0:60 / " + root +
                  "/a/b/c/m rw - tmpfs tmpfs rw\n";
    dos_drive_spec c;
    c.letter = 'C';
    c.kind_given = true;
    c.kind = DRIVE_LOCAL;
    c.dir = root;
    spec.drives.push_back(c);
    std::string error;
    ASSERT_EQ(dos_machine_install(spec, error), 1) << error;
    const Lines expected = find_lines();
    ASSERT_TRUE(std::none_of(expected.begin(), expected.end(), [](const std::string &l) {
        return l.find("hidden.txt") != l.npos || l.find("C:\\proc") != l.npos;
    }));
    ASSERT_TRUE(std::any_of(expected.begin(), expected.end(), [](const std::string &l) {
        return l.find("C:\\a\\bx\\m\\seen.txt") != l.npos;
    }));
    for (const char *helpers : HELPERS) {
        env.set("KESTRO_READAHEAD", helpers);
        EXPECT_EQ(tree_lines(), expected) << "helpers " << helpers;
    }
}
