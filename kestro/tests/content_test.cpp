// The content engine on files it makes: copies and versions told apart by size,
// first block and whole file (with small blocks, so that files span many), empty
// files, hard links, hashes known from a catalogue, files that cannot be read or
// changed after the walk, and many groups in flight at once.
#include "kestro/catalogue.h"
#include "kestro/hostui/content.h"
#include "kestro/tests/e2e.h"
#include "tests/support/deeptree.h"
#include "tests/support/tempdir.h"

#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pty.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

namespace {

const content_options SMALL_BLOCKS = {4096, 8192, 4};

void write(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The file as the walk would list it.
content_file listed(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    content_file f;
    f.path = path;
    f.size = uint64_t(st.st_size);
    f.dev = uint64_t(st.st_dev);
    f.ino = uint64_t(st.st_ino);
    f.mtime_sec = st.st_mtim.tv_sec;
    f.mtime_nsec = uint32_t(st.st_mtim.tv_nsec);
    return f;
}

std::vector<int> classes(const content_group &g)
{
    std::vector<int> out;
    for (const auto &f : g.files)
        out.push_back(f.cls);
    return out;
}

std::string filled(size_t n, char c) { return std::string(n, c); }

// A pattern that differs from block to block, so no two blocks hash alike.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char((i * 7 + i / 4096) & 0xFF);
    return s;
}

std::string with_byte(std::string s, size_t at, char c)
{
    s[at] = c;
    return s;
}

struct content_case {
    const char *what;
    std::vector<std::string> contents;
    std::vector<int> want;
    std::vector<bool> hashed; // which files were read to the end
};

const std::string BIG = pattern(100 * 1000); // 25 first blocks, 12 blocks after the first

class ContentCases : public ::testing::TestWithParam<content_case> {};

TEST_P(ContentCases, ClassesAndReads)
{
    const content_case &c = GetParam();
    TempDir dir;
    content_group g;
    for (size_t i = 0; i < c.contents.size(); i++) {
        const std::string path = dir.file("f" + std::to_string(i));
        write(path, c.contents[i]);
        g.files.push_back(listed(path));
    }
    EXPECT_EQ(content_classify(g, SMALL_BLOCKS), 0);
    EXPECT_TRUE(g.errors.empty());
    EXPECT_EQ(classes(g), c.want);
    for (size_t i = 0; i < c.hashed.size(); i++)
        EXPECT_EQ(g.files[i].hashed, c.hashed[i]) << "file " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Engine, ContentCases,
    ::testing::Values(
        content_case{"copies", {"hello", "hello"}, {1, 1}, {true, true}},
        content_case{"versions of one size", {"hello", "world"}, {1, 2}, {true, true}},
        content_case{"sizes differ: nothing read", {"hello", "hello!"}, {1, 2}, {false, false}},
        content_case{"copies and versions", {"aa", "bb", "aa", "cc", "bb"}, {1, 2, 1, 3, 2}, {}},
        content_case{"empty files are one class, never read",
                     {"", "x", "", ""},
                     {1, 2, 1, 1},
                     {false, false, false, false}},
        content_case{
            "large copies over many blocks", {BIG, BIG, BIG}, {1, 1, 1}, {true, true, true}},
        content_case{"equal size, the last byte differs",
                     {BIG, with_byte(BIG, BIG.size() - 1, 'x')},
                     {1, 2},
                     {true, true}},
        content_case{"the first block differs: the rest not read",
                     {BIG, with_byte(BIG, 0, 'x'), BIG},
                     {1, 2, 1},
                     {true, false, true}},
        content_case{
            "a file of exactly one block", {filled(4096, 'a'), filled(4096, 'a')}, {1, 1}, {}},
        content_case{"one byte past the first block",
                     {filled(4097, 'a'), with_byte(filled(4097, 'a'), 4096, 'b')},
                     {1, 2},
                     {true, true}}),
    [](const auto &info) {
        std::string name;
        for (const char *p = info.param.what; *p; p++)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(Content, WholeHashIsXxh3OfTheFile)
{
    TempDir dir;
    content_group g;
    for (const char *name : {"a", "b"}) {
        write(dir.file(name), BIG);
        g.files.push_back(listed(dir.file(name)));
    }
    ASSERT_EQ(content_classify(g, SMALL_BLOCKS), 0);
    const XXH128_hash_t want = XXH3_128bits(BIG.data(), BIG.size());
    EXPECT_EQ(g.files[0].hash.low, want.low64);
    EXPECT_EQ(g.files[0].hash.high, want.high64);
    EXPECT_EQ(g.files[0].hash_size, BIG.size());
    EXPECT_EQ(g.files[0].hash_sec, g.files[0].mtime_sec);
    EXPECT_EQ(g.files[0].hash_nsec, g.files[0].mtime_nsec);
}

TEST(Content, HardLinksAreOneFile)
{
    TempDir dir;
    write(dir.file("a"), "same");
    ASSERT_EQ(link(dir.file("a").c_str(), dir.file("a2").c_str()), 0);
    write(dir.file("b"), "same");

    // Two paths of one inode and nothing else of their size: nothing to read.
    content_group links;
    links.files = {listed(dir.file("a")), listed(dir.file("a2"))};
    ASSERT_EQ(content_classify(links, SMALL_BLOCKS), 0);
    EXPECT_EQ(classes(links), (std::vector<int>{1, 1}));
    EXPECT_FALSE(links.files[0].hashed);
    EXPECT_EQ(content_copies(links), (std::vector<int>{0, 1}));
    EXPECT_EQ(content_reclaimable(links), 0u);

    // With a true copy: one class, two copies, one file's bytes to free.
    content_group g;
    g.files = {listed(dir.file("a")), listed(dir.file("b")), listed(dir.file("a2"))};
    ASSERT_EQ(content_classify(g, SMALL_BLOCKS), 0);
    EXPECT_EQ(classes(g), (std::vector<int>{1, 1, 1}));
    EXPECT_TRUE(g.files[2].hashed); // the link shares its inode's hash
    EXPECT_EQ(g.files[2].hash, g.files[0].hash);
    EXPECT_EQ(content_copies(g), (std::vector<int>{0, 2}));
    EXPECT_EQ(content_reclaimable(g), 4u);
}

TEST(Content, UnreadableFilesAreListedAndTheRestCompared)
{
    TempDir dir;
    for (const char *name : {"a", "b", "fifo", "gone", "link", "grown"})
        write(dir.file(name), "12345");
    content_group g;
    for (const char *name : {"a", "fifo", "gone", "b", "link", "grown"})
        g.files.push_back(listed(dir.file(name)));
    // After the walk: a FIFO in a file's place (opened, it would block), a file
    // removed, a symbolic link in its place, a file grown.
    ASSERT_EQ(unlink(dir.file("fifo").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(unlink(dir.file("gone").c_str()), 0);
    ASSERT_EQ(unlink(dir.file("link").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("a").c_str(), dir.file("link").c_str()), 0);
    write(dir.file("grown"), "123456");

    EXPECT_EQ(content_classify(g, SMALL_BLOCKS), 1);
    EXPECT_EQ(classes(g), (std::vector<int>{1, 0, 0, 1, 0, 0}));
    ASSERT_EQ(g.errors.size(), 4u);
    EXPECT_EQ(g.errors[0].path, dir.file("fifo"));
    EXPECT_EQ(g.errors[0].reason, "not a regular file");
    EXPECT_EQ(g.errors[1].path, dir.file("gone"));
    EXPECT_EQ(g.errors[1].reason, "No such file or directory");
    EXPECT_EQ(g.errors[2].reason, "not a regular file (a symbolic link)");
    EXPECT_EQ(g.errors[3].reason, "changed since it was listed");
}

// Write a file in the directory fd and take it as the walk would list it under path.
content_file listed_at(int fd, const char *name, const std::string &path, const std::string &bytes)
{
    const int f = openat(fd, name, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(f, 0);
    EXPECT_EQ(::write(f, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(f);
    struct stat st {};
    EXPECT_EQ(fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW), 0);
    content_file c;
    c.path = path + "/" + name;
    c.size = uint64_t(st.st_size);
    c.dev = uint64_t(st.st_dev);
    c.ino = uint64_t(st.st_ino);
    c.mtime_sec = st.st_mtim.tv_sec;
    c.mtime_nsec = uint32_t(st.st_mtim.tv_nsec);
    return c;
}

TEST(Content, FilesAreOpenedFromTheirDirectoriesWithoutFollowingLinks)
{
    TempDir dir;
    // Below a path longer than the host takes whole: 3 000 levels.
    constexpr int LEVELS = 3000;
    ASSERT_TRUE(make_deep_chain(dir.path(), LEVELS));
    std::string deep = dir.path();
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < LEVELS && fd >= 0; i++) {
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
        deep += "/d";
    }
    ASSERT_GE(fd, 0);
    ASSERT_GT(deep.size(), size_t(PATH_MAX));
    content_group g;
    g.files = {listed_at(fd, "x", deep, BIG), listed_at(fd, "y", deep, BIG),
               listed_at(fd, "z", deep, "other")};
    g.files.push_back(listed_at(fd, "w", deep, "OTHER"));
    close(fd);
    EXPECT_EQ(content_classify(g, SMALL_BLOCKS), 0) << (g.errors.empty() ? "" : g.errors[0].reason);
    EXPECT_EQ(classes(g), (std::vector<int>{1, 1, 2, 3}));
    // Stat'ed again as a catalogue's files are: from their directories too.
    for (content_file &f : g.files)
        f.recheck = true;
    EXPECT_EQ(content_classify(g, SMALL_BLOCKS), 0) << (g.errors.empty() ? "" : g.errors[0].reason);
    EXPECT_EQ(classes(g), (std::vector<int>{1, 1, 2, 3}));
    EXPECT_FALSE(g.files[0].changed || g.files[1].changed);
    remove_deep_tree(dir.path() + "/d");

    // A directory of the path swapped for a link to one like it after the walk:
    // not followed, though the file it leads to is the one listed.
    make_dir(dir.file("real"));
    write(dir.file("real/x"), "same");
    write(dir.file("y"), "same");
    g.files = {listed(dir.file("real/x")), listed(dir.file("y"))};
    ASSERT_EQ(rename(dir.file("real").c_str(), dir.file("moved").c_str()), 0);
    ASSERT_EQ(symlink("moved", dir.file("real").c_str()), 0);
    EXPECT_EQ(content_classify(g, SMALL_BLOCKS), 1);
    EXPECT_EQ(classes(g), (std::vector<int>{0, 1}));
    ASSERT_EQ(g.errors.size(), 1u);
    EXPECT_EQ(g.errors[0].path, dir.file("real/x"));
    EXPECT_EQ(g.errors[0].reason, "a directory of its path is a symbolic link");
}

TEST(Content, ChangedInPlaceAfterTheWalk)
{
    TempDir dir;
    write(dir.file("a"), BIG);
    write(dir.file("b"), BIG);
    content_group g;
    g.files = {listed(dir.file("a")), listed(dir.file("b"))};
    g.files[1].mtime_nsec ^= 1; // the time the walk saw is not the file's
    EXPECT_EQ(content_classify(g, SMALL_BLOCKS), 1);
    EXPECT_EQ(classes(g), (std::vector<int>{1, 0}));
    // A coarse time (a DOS catalogue's) is not held against the file.
    g.files[1].exact_mtime = false;
    EXPECT_EQ(content_classify(g, SMALL_BLOCKS), 0);
    EXPECT_EQ(classes(g), (std::vector<int>{1, 1}));
}

TEST(Content, KnownHashesSpareReads)
{
    TempDir dir;
    write(dir.file("a"), BIG);
    write(dir.file("b"), BIG);
    content_group first;
    first.files = {listed(dir.file("a")), listed(dir.file("b"))};
    ASSERT_EQ(content_classify(first, SMALL_BLOCKS), 0);

    // "a" as a catalogue holds it, its file gone: its hash stands for it while
    // the size and time it was taken at are the file's.
    content_file kept = first.files[0];
    kept.known = true;
    kept.known_hash = kept.hash;
    kept.known_size = kept.hash_size;
    kept.known_sec = kept.hash_sec;
    kept.known_nsec = kept.hash_nsec;
    ASSERT_EQ(unlink(dir.file("a").c_str()), 0);
    content_group g;
    g.files = {kept, listed(dir.file("b"))};
    EXPECT_EQ(content_classify(g, SMALL_BLOCKS), 0);
    EXPECT_EQ(classes(g), (std::vector<int>{1, 1}));

    // A hash taken at another time is not used: the file is read (and is gone).
    g.files[0].known_nsec ^= 1;
    EXPECT_EQ(content_classify(g, SMALL_BLOCKS), 1);
    EXPECT_EQ(classes(g), (std::vector<int>{0, 1}));

    // A file of another machine: never opened; known only by its hash.
    content_file remote = kept;
    remote.path = "/nonexistent/elsewhere";
    remote.local = false;
    g.files = {remote, listed(dir.file("b"))};
    EXPECT_EQ(content_classify(g, SMALL_BLOCKS), 0);
    EXPECT_EQ(classes(g), (std::vector<int>{1, 1}));
    g.files[0].known = false;
    EXPECT_EQ(content_classify(g, SMALL_BLOCKS), 0);
    EXPECT_EQ(classes(g), (std::vector<int>{0, 1}));

    // No content at all (a FIFO taken in with --all-types): never opened, its
    // class unknown, no error; not an empty file either.
    content_file fifo;
    fifo.path = "/nonexistent/fifo";
    fifo.regular = false;
    write(dir.file("empty"), "");
    g.files = {fifo, listed(dir.file("empty")), fifo};
    EXPECT_EQ(content_classify(g, SMALL_BLOCKS), 0);
    EXPECT_EQ(classes(g), (std::vector<int>{0, 1, 0}));
}

// A file's hashes as a catalogue keeps them after a run, its results cleared.
content_file as_kept(content_file f)
{
    f.known = f.hashed;
    f.known_hash = f.hash;
    f.known_first = f.first_hashed;
    f.known_first_hash = f.first_hash;
    f.known_size = f.hash_size;
    f.known_sec = f.hash_sec;
    f.known_nsec = f.hash_nsec;
    f.hashed = f.first_hashed = false;
    f.cls = 0;
    return f;
}

TEST(Content, AKeptFirstBlockHashTellsAFileFromItsTwins)
{
    TempDir dir;
    write(dir.file("a"), BIG);
    write(dir.file("b"), with_byte(BIG, 0, 'x'));
    write(dir.file("c"), BIG);
    content_group first;
    first.files = {listed(dir.file("a")), listed(dir.file("b")), listed(dir.file("c"))};
    ASSERT_EQ(content_classify(first, SMALL_BLOCKS), 0);
    EXPECT_EQ(classes(first), (std::vector<int>{1, 2, 1}));
    // The copies read whole give both hashes; b only its first block's.
    EXPECT_TRUE(first.files[0].hashed && first.files[0].first_hashed);
    EXPECT_NE(first.files[0].first_hash, first.files[0].hash);
    EXPECT_FALSE(first.files[1].hashed);
    EXPECT_TRUE(first.files[1].first_hashed);

    // From the kept hashes alone, here or on another machine: b is never opened
    // again (here it is gone) and still has a class of its own.
    ASSERT_EQ(unlink(dir.file("b").c_str()), 0);
    for (const bool local : {true, false}) {
        content_group g;
        for (const content_file &f : first.files) {
            g.files.push_back(as_kept(f));
            g.files.back().local = local;
        }
        EXPECT_EQ(content_classify(g, SMALL_BLOCKS), 0) << local;
        EXPECT_EQ(classes(g), (std::vector<int>{1, 2, 1})) << local;
        EXPECT_TRUE(g.errors.empty()) << g.errors[0].reason;
    }
    // Whole hashes kept without their first block's cannot tell b apart: it is
    // read whole (and is gone); on another machine its class is unknown.
    content_group g;
    for (const content_file &f : first.files) {
        g.files.push_back(as_kept(f));
        if (g.files.back().known)
            g.files.back().known_first = false;
    }
    EXPECT_EQ(content_classify(g, SMALL_BLOCKS), 1);
    EXPECT_EQ(classes(g), (std::vector<int>{1, 0, 1}));
    for (content_file &f : g.files)
        f.local = false;
    EXPECT_EQ(content_classify(g, SMALL_BLOCKS), 0);
    EXPECT_EQ(classes(g), (std::vector<int>{1, 0, 1}));
}

// One device and inode in two catalogues (an inode may be reused between the
// days they were made) are two files, read and counted apart.
TEST(Content, AnInodeIsOneFileOnlyWithinOneCatalogue)
{
    TempDir dir;
    write(dir.file("a"), "same");
    content_group g;
    g.files = {listed(dir.file("a")), listed(dir.file("a"))};
    g.files[1].origin = 2;
    ASSERT_EQ(content_classify(g, SMALL_BLOCKS), 0);
    EXPECT_EQ(classes(g), (std::vector<int>{1, 1}));
    EXPECT_TRUE(g.files[0].hashed && g.files[1].hashed); // compared, not taken as one
    EXPECT_EQ(content_copies(g), (std::vector<int>{0, 2}));
    g.files[1].origin = 0;
    ASSERT_EQ(content_classify(g, SMALL_BLOCKS), 0);
    EXPECT_EQ(content_copies(g), (std::vector<int>{0, 1}));
}

// A file of this machine listed by two catalogues is known by its inode as it is
// now: one file, read once, wherever it is listed.
TEST(Content, ARecheckedFileOfThisMachineIsOneFileAcrossCatalogues)
{
    TempDir dir;
    write(dir.file("a"), "same");
    write(dir.file("b"), "same");
    content_group g;
    g.files = {listed(dir.file("a")), listed(dir.file("a")), listed(dir.file("b"))};
    for (size_t i = 0; i < g.files.size(); i++) {
        g.files[i].recheck = true;
        g.files[i].origin = int(i);
    }
    ASSERT_EQ(content_classify(g, SMALL_BLOCKS), 0);
    EXPECT_EQ(classes(g), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(content_copies(g), (std::vector<int>{0, 2}));
    EXPECT_EQ(content_reclaimable(g), 4u);
}

// A catalogue's file found otherwise when it is stat'ed again: gone, or no
// longer a regular file where it was, is said and its content is not known
// (the hash kept of it stands for nothing); another inode of the same size and
// time (a copy that kept the time) is read again.
TEST(Content, ACatalogueFileIsStatedAgainWithoutFollowingLinks)
{
    struct recheck_case {
        const char *what;
        void (*change)(const TempDir &dir);
        std::vector<int> want;
        std::string reason; // "" none
    };
    const recheck_case cases[] = {
        {"gone",
         [](const TempDir &d) { ASSERT_EQ(unlink(d.file("sub/b").c_str()), 0); },
         {1, 0},
         "No such file or directory"},
        {"a FIFO",
         [](const TempDir &d) {
             ASSERT_EQ(unlink(d.file("sub/b").c_str()), 0);
             ASSERT_EQ(mkfifo(d.file("sub/b").c_str(), 0644), 0);
         },
         {1, 0},
         "not a regular file"},
        {"a link to its twin",
         [](const TempDir &d) {
             ASSERT_EQ(unlink(d.file("sub/b").c_str()), 0);
             ASSERT_EQ(symlink("../a", d.file("sub/b").c_str()), 0);
         },
         {1, 0},
         "not a regular file (a symbolic link)"},
        {"its directory a link to a copy",
         [](const TempDir &d) {
             struct stat st {};
             ASSERT_EQ(stat(d.file("sub/b").c_str(), &st), 0);
             make_dir(d.file("copy"));
             write(d.file("copy/b"), BIG);
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, d.file("copy/b").c_str(), times, 0), 0);
             ASSERT_EQ(rename(d.file("sub").c_str(), d.file("moved").c_str()), 0);
             ASSERT_EQ(symlink("copy", d.file("sub").c_str()), 0);
         },
         {1, 0},
         "a directory of its path is a symbolic link"},
        // The path leads to the very file listed, unchanged: it is that file.
        {"its directory moved, a link to it in its place",
         [](const TempDir &d) {
             ASSERT_EQ(rename(d.file("sub").c_str(), d.file("moved").c_str()), 0);
             ASSERT_EQ(symlink("moved", d.file("sub").c_str()), 0);
         },
         {1, 1},
         ""},
        {"another inode, same size and time",
         [](const TempDir &d) {
             struct stat st {};
             ASSERT_EQ(stat(d.file("sub/b").c_str(), &st), 0);
             write(d.file("new"), with_byte(BIG, 5000, '#'));
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, d.file("new").c_str(), times, 0), 0);
             ASSERT_EQ(rename(d.file("new").c_str(), d.file("sub/b").c_str()), 0);
         },
         {1, 2},
         ""},
    };
    for (const recheck_case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        make_dir(dir.file("sub"));
        write(dir.file("a"), BIG);
        write(dir.file("sub/b"), BIG);
        content_group g;
        g.files = {listed(dir.file("a")), listed(dir.file("sub/b"))};
        ASSERT_EQ(content_classify(g, SMALL_BLOCKS), 0);
        for (content_file &f : g.files) {
            f = as_kept(f);
            f.recheck = true;
        }
        c.change(dir);
        EXPECT_EQ(content_classify(g, SMALL_BLOCKS), c.reason.empty() ? 0 : 1);
        EXPECT_EQ(classes(g), c.want);
        if (c.reason.empty()) {
            EXPECT_TRUE(g.errors.empty());
            EXPECT_EQ(g.files[1].changed, c.want[1] != 1);
        } else {
            EXPECT_FALSE(g.files[1].hashed);
            ASSERT_EQ(g.errors.size(), 1u);
            EXPECT_EQ(g.errors[0].path, dir.file("sub/b"));
            EXPECT_EQ(g.errors[0].reason, c.reason);
        }
    }
}

TEST(Content, FilesOfACatalogueAreTakenAsTheyAreNow)
{
    TempDir dir;
    write(dir.file("a"), "abc");
    write(dir.file("b"), "abc");
    content_group g;
    g.files = {listed(dir.file("a")), listed(dir.file("b"))};
    for (auto &f : g.files)
        f.recheck = true;
    // b as a catalogue held it: another size and time, and a hash of then.
    g.files[1].size = 7;
    g.files[1].mtime_sec -= 100;
    g.files[1].known = true;
    g.files[1].known_size = 7;
    g.files[1].known_sec = g.files[1].mtime_sec;
    g.files[1].known_nsec = g.files[1].mtime_nsec;
    EXPECT_EQ(content_classify(g, SMALL_BLOCKS), 0);
    EXPECT_EQ(classes(g), (std::vector<int>{1, 1}));
    EXPECT_FALSE(g.files[0].changed);
    EXPECT_TRUE(g.files[1].changed);
    EXPECT_EQ(g.files[1].size, 3u);
}

TEST(Content, ACancelledEngineEndsItsReadsAtTheNextBlock)
{
    TempDir dir;
    content_engine *e = content_begin(SMALL_BLOCKS);
    ASSERT_NE(e, nullptr);
    std::vector<content_group> groups(4);
    for (size_t i = 0; i < groups.size(); i++) {
        // Two sparse files of 4 GiB each: read whole, they would take seconds.
        for (const char *n : {"a", "b"}) {
            const std::string path = dir.file(n + std::to_string(i));
            write(path, "");
            ASSERT_EQ(truncate(path.c_str(), off_t(4) << 30), 0);
            groups[i].files.push_back(listed(path));
        }
        ASSERT_EQ(content_submit(e, &groups[i]), 1);
    }
    content_cancel(e);
    for (auto &g : groups) {
        EXPECT_EQ(content_wait(e, &g), 1);
        for (const auto &err : g.errors)
            EXPECT_EQ(err.reason, "stopped");
        EXPECT_EQ(classes(g), (std::vector<int>{0, 0}));
    }
    content_end(e);
}

TEST(Content, ManyGroupsInFlightComeBackAsHandedOver)
{
    TempDir dir;
    write(dir.file("x"), BIG);
    write(dir.file("y"), BIG);
    write(dir.file("z"), with_byte(BIG, 50000, '!'));
    for (unsigned threads : {0u, 1u, 8u}) {
        content_options opt = SMALL_BLOCKS;
        opt.threads = threads;
        content_engine *e = content_begin(opt);
        ASSERT_NE(e, nullptr);
        std::vector<content_group> groups(60);
        for (size_t i = 0; i < groups.size(); i++) {
            const char *names = i % 2 ? "zxy" : "xzy";
            for (const char *n = names; *n; n++) {
                groups[i].files.push_back(listed(dir.file(std::string(1, *n))));
                groups[i].files.back().recheck = i % 3 == 0; // stat'ed first
            }
            ASSERT_EQ(content_submit(e, &groups[i]), 1);
        }
        for (size_t i = 0; i < groups.size(); i++) {
            ASSERT_EQ(content_wait(e, &groups[i]), 0);
            const std::vector<int> want =
                i % 2 ? std::vector<int>{1, 2, 2} : std::vector<int>{1, 2, 1};
            EXPECT_EQ(classes(groups[i]), want) << threads << " " << i;
        }
        content_end(e);
    }
}

// Groups handed over one after another, each after the last is done: the
// engine's state of a group done is used again for the next, and nothing of one
// group (its errors, its hard links, its reads) reaches another.
TEST(Content, EachGroupStartsCleanAfterTheOneBefore)
{
    TempDir dir;
    write(dir.file("x"), BIG);
    write(dir.file("y"), BIG);
    write(dir.file("z"), with_byte(BIG, 50000, '!'));
    write(dir.file("gone"), BIG);
    ASSERT_EQ(link(dir.file("x").c_str(), dir.file("x2").c_str()), 0);
    const content_file gone = listed(dir.file("gone"));
    ASSERT_EQ(unlink(dir.file("gone").c_str()), 0);
    struct kind {
        std::vector<const char *> names;
        bool recheck;
        std::vector<int> want;
        size_t errors;
        int copies; // distinct inodes of class 1
    };
    const std::vector<kind> kinds = {
        {{"x", "x2", "y", "z", "gone"}, false, {1, 1, 1, 2, 0}, 1, 2},
        {{"z", "x"}, false, {1, 2}, 0, 1},
        {{"y", "x"}, true, {1, 1}, 0, 2},
        {{"x2", "x"}, false, {1, 1}, 0, 1},
    };
    for (unsigned threads : {0u, 8u}) {
        content_options opt = SMALL_BLOCKS;
        opt.threads = threads;
        content_engine *e = content_begin(opt);
        ASSERT_NE(e, nullptr);
        for (size_t round = 0; round < 12; round++) {
            const kind &k = kinds[round % kinds.size()];
            content_group g;
            for (const char *n : k.names) {
                g.files.push_back(std::string(n) == "gone" ? gone : listed(dir.file(n)));
                g.files.back().recheck = k.recheck;
            }
            ASSERT_EQ(content_submit(e, &g), 1);
            EXPECT_EQ(content_wait(e, &g), k.errors ? 1 : 0) << threads << " " << round;
            EXPECT_EQ(classes(g), k.want) << threads << " " << round;
            EXPECT_EQ(g.errors.size(), k.errors) << threads << " " << round;
            ASSERT_GE(g.copies.size(), 2u);
            EXPECT_EQ(g.copies[1], k.copies) << threads << " " << round;
        }
        content_end(e);
    }
}

} // namespace

// ---- the options end to end: --content and its choices in every format,
// --stats, --sort, --across

namespace {

std::string text_line(uint64_t size, const std::string &marker, const std::string &path)
{
    char head[32];
    std::snprintf(head, sizeof head, "%10llu ", (unsigned long long)size);
    return head + std::string("1995-01-01T12:00:00+00:00 ") + marker + " " + path + "\n";
}

void dated(const std::string &path, const std::string &bytes)
{
    make_dir(path.substr(0, path.rfind('/')));
    write(path, bytes);
    set_mtime(path, "1995-01-01 12:00:00");
}

// Three operands a, b, c: copies, versions (the last byte differs), empty files,
// a hard link beside a copy, a large file over many blocks and its version.
struct content_tree {
    std::string a, b, c;
    explicit content_tree(e2e_machine &m) : a(m.tree("a")), b(m.tree("b")), c(m.tree("c"))
    {
        dated(a + "/big.bin", BIG);
        dated(b + "/big.bin", with_byte(BIG, 70000, '#'));
        dated(c + "/big.bin", BIG);
        dated(a + "/copy.txt", "same bytes");
        dated(b + "/copy.txt", "same bytes");
        dated(a + "/empty", "");
        dated(c + "/empty", "");
        dated(a + "/linked", "linked");
        EXPECT_EQ(link((a + "/linked").c_str(), (b + "/linked").c_str()), 0);
        dated(c + "/linked", "linked");
        dated(a + "/ver.txt", "version 1");
        dated(b + "/ver.txt", "version 2");
    }
};

std::vector<std::string> with_dirs(std::vector<std::string> args, const content_tree &t)
{
    for (const std::string &d : {t.a, t.b, t.c})
        args.push_back(d);
    return args;
}

} // namespace

TEST(ContentOption, ClassesInTheTextReportAndItsChoices)
{
    e2e_machine m;
    const content_tree t(m);
    const std::string big = text_line(BIG.size(), "[1]", t.a + "/big.bin") +
                            text_line(BIG.size(), "[2]", t.b + "/big.bin") +
                            text_line(BIG.size(), "[1]", t.c + "/big.bin");
    const std::string copy =
        text_line(10, "[1]", t.a + "/copy.txt") + text_line(10, "[1]", t.b + "/copy.txt");
    const std::string empty =
        text_line(0, "[1]", t.a + "/empty") + text_line(0, "[1]", t.c + "/empty");
    // The hard link marked as a further path of its file, in its file's class.
    const std::string linked = text_line(6, "[1]", t.a + "/linked") +
                               text_line(6, "[1] =", t.b + "/linked") +
                               text_line(6, "[1]", t.c + "/linked");
    const std::string ver =
        text_line(9, "[1]", t.a + "/ver.txt") + text_line(9, "[2]", t.b + "/ver.txt");

    const kestro_run all = m.run(with_dirs({"--content"}, t));
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, big + "\n" + copy + "\n" + empty + "\n" + linked + "\n" + ver);

    const kestro_run only = m.run(with_dirs({"--content=only"}, t));
    EXPECT_EQ(only.out, text_line(BIG.size(), "[1]", t.a + "/big.bin") +
                            text_line(BIG.size(), "[1]", t.c + "/big.bin") + "\n" + copy + "\n" +
                            empty + "\n" + linked);

    const kestro_run differ = m.run(with_dirs({"--content=differ"}, t));
    EXPECT_EQ(differ.out, big + "\n" + ver);

    // Without --content: no column.
    const kestro_run plain = m.run({t.a, t.b});
    EXPECT_EQ(plain.out.find('['), std::string::npos) << plain.out;
}

TEST(ContentOption, JsonAndNulFormats)
{
    e2e_machine m;
    const content_tree t(m);
    const kestro_run json = m.run(with_dirs({"--content=differ", "--format=json"}, t));
    EXPECT_EQ(json.status, 0);
    // Each group's name, then each file's path and class, as Python's json reads them.
    const std::string json_file = m.work() + "/out.json", script = m.work() + "/read.py";
    std::ofstream(json_file, std::ios::binary) << json.out;
    std::ofstream(script) << "import json, sys\n"
                             "for g in json.load(open(sys.argv[1])):\n"
                             "    print(g['name'])\n"
                             "    for f in g['files']:\n"
                             "        print(f['path'], f['content'])\n";
    FILE *p = popen(("python3 " + script + " " + json_file).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string read;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        read += buf;
    EXPECT_EQ(pclose(p), 0) << json.out;
    EXPECT_EQ(read, "big.bin\n" + t.a + "/big.bin 1\n" + t.b + "/big.bin 2\n" + t.c +
                        "/big.bin 1\nver.txt\n" + t.a + "/ver.txt 1\n" + t.b + "/ver.txt 2\n");

    // CSV: the class in its column (the catalogue column after it empty).
    const kestro_run csv = m.run(with_dirs({"--content=differ", "--format=csv"}, t));
    EXPECT_NE(csv.out.find(",2,\r\n1,big.bin," + t.c + "/big.bin,"), std::string::npos) << csv.out;
    EXPECT_NE(csv.out.find(",1,\r\n2,ver.txt," + t.a + "/ver.txt,"), std::string::npos) << csv.out;

    // NUL-ended groups: each content class a group of its own.
    const kestro_run nul = m.run(with_dirs({"--content=differ", "--format=null-groups"}, t));
    const std::string z(1, '\0');
    EXPECT_EQ(nul.out, t.a + "/big.bin" + z + t.c + "/big.bin" + z + z + t.b + "/big.bin" + z + z +
                           t.a + "/ver.txt" + z + z + t.b + "/ver.txt" + z + z);
}

TEST(ContentOption, StatsCountBytesInGroupsAndInCopies)
{
    e2e_machine m;
    const content_tree t(m);
    // Groups: big 3 x 100000, copy 2 x 10, empty, linked 6 + 6 (the link once),
    // ver 2 x 9. Copies: one big, one copy.txt, one linked.
    const kestro_run r = m.run(with_dirs({"--content", "--stats"}, t));
    EXPECT_NE(
        r.err.find(" 5 groups, 1 hard link, 300050 bytes in groups, 100016 bytes in copies, "),
        std::string::npos)
        << r.err;
    const kestro_run only = m.run(with_dirs({"--content=only", "--stats"}, t));
    EXPECT_NE(
        only.err.find(" 4 groups, 1 hard link, 200032 bytes in groups, 100016 bytes in copies, "),
        std::string::npos)
        << only.err;
}

TEST(ContentOption, SortKeysOrderTheGroups)
{
    e2e_machine m;
    const std::string d = m.tree("d"), e = m.tree("e");
    // Names in order a, b, c; sizes, counts and copies each in another order.
    for (const std::string &dir : {d, e})
        dated(dir + "/a", std::string(300, 'a'));
    dated(d + "/b", std::string(500, 'b'));
    dated(e + "/b", std::string(500, 'B'));
    for (const std::string &dir : {d, e, d + "/x"})
        dated(dir + "/c", std::string(100, 'c'));
    struct sort_case {
        const char *key;
        std::string first_names; // the group order, by each group's first file
    };
    for (const sort_case &sc : {sort_case{"name", "abc"}, sort_case{"size", "bac"},
                                sort_case{"count", "cab"}, sort_case{"space", "acb"}}) {
        const kestro_run r = m.run({"--content", std::string("--sort=") + sc.key, "-0", d, e});
        EXPECT_EQ(r.status, 0);
        // The groups' names in order (a group of versions is a NUL group per class).
        std::string order;
        std::istringstream paths(r.out);
        for (std::string path; std::getline(paths, path, '\0');)
            if (!path.empty() && (order.empty() || order.back() != path.back()))
                order += path.back();
        EXPECT_EQ(order, sc.first_names) << sc.key;
    }
    EXPECT_EQ(m.run({"--sort=big", d}).status, 2);
    EXPECT_EQ(m.run({"--content=some", d}).status, 2);
}

TEST(ContentOption, AcrossKeepsGroupsUnderTwoOrMoreOperands)
{
    e2e_machine m;
    const std::string in = m.tree("inbox"), ph = m.tree("photos"), old = m.tree("old");
    dated(in + "/p1.jpg", "one");
    dated(ph + "/p1.jpg", "one");
    dated(ph + "/2024/p2.jpg", "two");
    dated(ph + "/2025/p2.jpg", "two");
    dated(old + "/p2.jpg", "two");
    dated(in + "/p3.jpg", "three");
    dated(in + "/sub/p3.jpg", "three");
    // A group of inbox's files, one with a hard link in photos: across too.
    dated(in + "/p4.jpg", "four");
    dated(in + "/sub/p4.jpg", "four");
    make_dir(ph + "/l");
    ASSERT_EQ(link((in + "/p4.jpg").c_str(), (ph + "/l/p4.jpg").c_str()), 0);
    // A group across, whose copies all lie in inbox: none for --content=only.
    dated(in + "/p5.jpg", "five");
    dated(in + "/sub/p5.jpg", "five");
    dated(ph + "/p5.jpg", "FIVE");
    struct across_case {
        std::vector<std::string> dirs;
        std::string want; // the groups' names
        std::string only; // with --content=only
    };
    for (const across_case &ac :
         {across_case{{in, ph}, "p1.jpg\np4.jpg\np5.jpg\n", "p1.jpg\np4.jpg\n"},
          across_case{
              {in, ph, old}, "p1.jpg\np2.jpg\np4.jpg\np5.jpg\n", "p1.jpg\np2.jpg\np4.jpg\n"},
          across_case{{ph, old}, "p2.jpg\n", "p2.jpg\n"}}) {
        // The walk, and a catalogue kept of the same operands: across those.
        std::vector<std::string> args = {"--keep=" + m.work() + "/kept", "--across",
                                         "--format=json"};
        args.insert(args.end(), ac.dirs.begin(), ac.dirs.end());
        const kestro_run walked = m.run(args);
        const kestro_run from =
            m.run({"--from=" + m.work() + "/kept", "--across", "--format=json"});
        args.push_back("--content=only");
        const kestro_run walked_only = m.run(args);
        const kestro_run from_only =
            m.run({"--from=" + m.work() + "/kept", "--across", "--format=json", "--content=only"});
        for (const kestro_run *r : {&walked, &from, &walked_only, &from_only}) {
            EXPECT_EQ(r->status, 0) << r->err;
            std::string names;
            for (size_t at = 0; (at = r->out.find("{\"name\":\"", at)) != std::string::npos; at++)
                names += r->out.substr(at + 9, r->out.find('"', at + 9) - at - 9) + "\n";
            EXPECT_EQ(names, r == &walked || r == &from ? ac.want : ac.only) << r->out;
        }
    }
    const kestro_run one = m.run({"--across", "--keep=" + m.work() + "/one", in});
    EXPECT_EQ(one.status, 2);
    EXPECT_NE(one.err.find("--across needs two or more directories"), std::string::npos);
    ASSERT_EQ(m.run({"--keep=" + m.work() + "/one", in}).status, 0);
    const kestro_run one_from = m.run({"--from=" + m.work() + "/one", "--across"});
    EXPECT_EQ(one_from.status, 2);
    EXPECT_EQ(one_from.out, "");
    EXPECT_TRUE(has(one_from.err, "made from one directory: --across needs")) << one_from.err;
}

TEST(ContentOption, AFileThatCannotBeReadIsSaidAndTheRestCompared)
{
    e2e_machine m;
    const content_tree t(m);
    const std::string kept = m.work() + "/kept";
    ASSERT_EQ(m.run(with_dirs({"--keep=" + kept}, t)).status, 0);
    // Gone after the catalogue was made: said, its class unknown, exit 1.
    ASSERT_EQ(unlink((t.b + "/copy.txt").c_str()), 0);
    const kestro_run r = m.run({"--from=" + kept, "--content"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kestro: " + t.b + "/copy.txt: No such file or directory\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find(text_line(10, "[1]", t.a + "/copy.txt") +
                         text_line(10, "[?]", t.b + "/copy.txt")),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(text_line(9, "[2]", t.b + "/ver.txt")), std::string::npos) << r.out;

    // Kept with their hashes: a FIFO or a link in a file's place since is said,
    // and the hash kept of the file stands for nothing.
    const std::string hashed = m.work() + "/hashed";
    dated(t.b + "/copy.txt", "same bytes");
    ASSERT_EQ(m.run(with_dirs({"--keep=" + hashed, "--content"}, t)).status, 0);
    ASSERT_EQ(unlink((t.b + "/copy.txt").c_str()), 0);
    ASSERT_EQ(mkfifo((t.b + "/copy.txt").c_str(), 0644), 0);
    ASSERT_EQ(unlink((t.c + "/big.bin").c_str()), 0);
    ASSERT_EQ(symlink((t.a + "/big.bin").c_str(), (t.c + "/big.bin").c_str()), 0);
    const kestro_run only = m.run({"--from=" + hashed, "--content=only"});
    EXPECT_EQ(only.status, 1);
    EXPECT_TRUE(has(only.err, "kestro: " + t.b + "/copy.txt: not a regular file\n")) << only.err;
    EXPECT_TRUE(
        has(only.err, "kestro: " + t.c + "/big.bin: not a regular file (a symbolic link)\n"))
        << only.err;
    EXPECT_FALSE(has(only.out, "/copy.txt\n")) << only.out;
    EXPECT_FALSE(has(only.out, "/big.bin\n")) << only.out;
}

TEST(ContentOption, HashesKeptInTheCatalogueSpareReadsOfUnchangedFiles)
{
    e2e_machine m;
    const content_tree t(m);
    const std::string kept = m.work() + "/kept";
    const kestro_run first = m.run(with_dirs({"--keep=" + kept, "--content"}, t));
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(m.run({"--check=" + kept}).status, 0);

    // Changed since: another time, now a copy of a/ver.txt: read again.
    write(t.b + "/ver.txt", "version 1");
    // Changed in place with its size and time as they were: the kept hash stands
    // for it, so it is not read (a walk reads it and tells it apart).
    struct stat st {};
    ASSERT_EQ(stat((t.b + "/copy.txt").c_str(), &st), 0);
    write(t.b + "/copy.txt", "SAME BYTES");
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, (t.b + "/copy.txt").c_str(), times, 0), 0);

    const kestro_run from = m.run({"--from=" + kept, "--content"});
    EXPECT_EQ(from.status, 0) << from.err;
    EXPECT_NE(from.out.find(text_line(10, "[1]", t.a + "/copy.txt") +
                            text_line(10, "[1]", t.b + "/copy.txt")),
              std::string::npos)
        << from.out;
    EXPECT_NE(from.out.find(text_line(9, "[1]", t.a + "/ver.txt")), std::string::npos) << from.out;
    EXPECT_NE(from.out.find(" [1] " + t.b + "/ver.txt\n"), std::string::npos) << from.out;

    const kestro_run walked = m.run(with_dirs({"--content"}, t));
    EXPECT_NE(walked.out.find(text_line(10, "[2]", t.b + "/copy.txt")), std::string::npos)
        << walked.out;
}

// More groups than the report keeps in flight, walked and from a kept
// catalogue (each file stat'ed again first): every group comes back in order
// with its own classes, also once the earliest groups' records are used again.
TEST(ContentOption, MoreGroupsThanInFlightComeBackInOrder)
{
    e2e_machine m;
    const std::string a = m.tree("a"), b = m.tree("b");
    std::string want;
    for (int i = 0; i < 600; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "f%03d.txt", i);
        const bool copy = i % 3 == 0;
        dated(a + "/" + name, std::string(copy ? "copy " : "ver1 ") + name);
        dated(b + "/" + name, std::string(copy ? "copy " : "ver2 ") + name);
        if (copy)
            want += std::string(want.empty() ? "" : "\n") + text_line(13, "[1]", a + "/" + name) +
                    text_line(13, "[1]", b + "/" + name);
    }
    const std::string kept = m.work() + "/kept";
    const kestro_run walked = m.run({"--content=only", "--keep=" + kept, a, b});
    EXPECT_EQ(walked.status, 0) << walked.err;
    EXPECT_EQ(walked.out, want);
    const kestro_run from = m.run({"--from=" + kept, "--content=only"});
    EXPECT_EQ(from.status, 0) << from.err;
    EXPECT_EQ(from.out, want);
}

// Hashing shows a progress line on a terminal (standard error), cleared at the
// end; never with --quiet.
TEST(ContentOption, AProgressLineWhileHashingOnATerminal)
{
    if (std::system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no script(1) to give the run a terminal";
    e2e_machine m;
    const content_tree t(m);
    for (const bool quiet : {false, true}) {
        const std::string out = m.work() + "/tty", report = m.work() + "/report";
        const std::string command = std::string("script -qec '") + KESTRO_EXE + " --content " +
                                    (quiet ? "-q " : "") + t.a + " " + t.b + " >" + report + "' " +
                                    out + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
        const std::string seen = slurp(out);
        const size_t last = seen.rfind("hashing ");
        if (quiet) {
            EXPECT_EQ(last, std::string::npos) << seen;
            continue;
        }
        ASSERT_NE(last, std::string::npos) << seen;
        EXPECT_TRUE(has(seen, "\r\033[Khashing ")) << seen;
        EXPECT_TRUE(has(seen.substr(last), " files, 0 MiB")) << seen.substr(last);
        EXPECT_NE(seen.find("\r\033[K", last), std::string::npos) << seen.substr(last);
        EXPECT_TRUE(has(slurp(report), " [1] " + t.b + "/copy.txt\n"));
    }
}

// Stopped by SIGINT while it hashes on a terminal: the progress line is
// cleared before the process ends by the signal.
TEST(ContentOption, AnInterruptWhileHashingClearsTheProgressLine)
{
    e2e_machine m;
    const std::string a = m.tree("a"), b = m.tree("b");
    // Two sparse files of 4 GiB: read whole, they would take seconds.
    for (const std::string &d : {a, b}) {
        dated(d + "/big", "");
        ASSERT_EQ(truncate((d + "/big").c_str(), off_t(4) << 30), 0);
    }
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(KESTRO_EXE, "kestro", "--content", a.c_str(), b.c_str(), (char *)nullptr);
        _exit(127);
    }
    std::string seen;
    bool sent = false;
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) {
        seen.append(buf, size_t(n));
        if (!sent && has(seen, "hashing ")) {
            kill(pid, SIGINT);
            sent = true;
        }
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(sent) << seen;
    ASSERT_TRUE(WIFSIGNALED(status)) << seen;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_NE(seen.find("\r\033[K", seen.rfind("hashing ")), std::string::npos) << seen;
}

// Rewrite a file in place with its size and time as they were: only a read
// can tell it changed.
void rewrite_keeping_time(const std::string &path, const std::string &bytes)
{
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_EQ(uint64_t(st.st_size), bytes.size());
    write(path, bytes);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ContentOption, KeptHashesSpareTheReadsOfEveryUnchangedFile)
{
    e2e_machine m;
    const content_tree t(m);
    // b's first block differs from its twins': only that block's hash is kept.
    dated(t.a + "/v.bin", BIG);
    dated(t.b + "/v.bin", with_byte(BIG, 0, '#'));
    dated(t.c + "/v.bin", BIG);
    const std::string kept = m.work() + "/kept";
    ASSERT_EQ(m.run(with_dirs({"--keep=" + kept, "--content"}, t)).status, 0);
    rewrite_keeping_time(t.b + "/v.bin", BIG);
    rewrite_keeping_time(t.b + "/copy.txt", "SAME BYTES");
    const auto v_bin = [&](const char *b_class) {
        return text_line(BIG.size(), "[1]", t.a + "/v.bin") +
               text_line(BIG.size(), b_class, t.b + "/v.bin") +
               text_line(BIG.size(), "[1]", t.c + "/v.bin");
    };
    const std::string copies =
        text_line(10, "[1]", t.a + "/copy.txt") + text_line(10, "[1]", t.b + "/copy.txt");

    // From the catalogue: nothing read, b/v.bin still told apart by its first block.
    const kestro_run from = m.run({"--from=" + kept, "--content"});
    EXPECT_EQ(from.status, 0) << from.err;
    EXPECT_TRUE(has(from.out, v_bin("[2]"))) << from.out;
    EXPECT_TRUE(has(from.out, copies)) << from.out;

    // A new walk kept over the catalogue takes its hashes for the files that have
    // the device, inode, size and time they had; a file changed since is read.
    write(t.b + "/ver.txt", "version 1");
    const kestro_run again = m.run(with_dirs({"--keep=" + kept, "--content"}, t));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(has(again.out, v_bin("[2]"))) << again.out;
    EXPECT_TRUE(has(again.out, copies)) << again.out;
    EXPECT_TRUE(has(again.out, " [1] " + t.b + "/ver.txt\n")) << again.out;
    // ... and keeps them again.
    EXPECT_TRUE(has(m.run({"--from=" + kept, "--content"}).out, v_bin("[2]")));

    // A walk that keeps nothing reads every file.
    const kestro_run walked = m.run(with_dirs({"--content"}, t));
    EXPECT_TRUE(has(walked.out, v_bin("[1]"))) << walked.out;
    EXPECT_TRUE(has(walked.out, text_line(10, "[2]", t.b + "/copy.txt"))) << walked.out;
}

// One inode under two names in two groups gets two hashes kept: the whole
// file's where its group needed it, the first block's alone where that told
// the files apart. A later walk kept over the catalogue takes the one a reader
// of the catalogue finds last (two.bin's, after one.bin's), for both names.
TEST(ContentOption, AnInodeOfTwoNamesTakesTheHashKeptLastForBoth)
{
    e2e_machine m;
    const std::string a = m.tree("a"), b = m.tree("b"), c = m.tree("c");
    const std::string later = with_byte(BIG, 70000, '#');
    dated(a + "/one.bin", BIG);
    ASSERT_EQ(link((a + "/one.bin").c_str(), (b + "/two.bin").c_str()), 0);
    dated(c + "/one.bin", later);
    dated(c + "/two.bin", with_byte(BIG, 0, '#'));
    const std::string kept = m.work() + "/kept";
    const auto groups = [&](const char *one_class) {
        return text_line(BIG.size(), "[1]", a + "/one.bin") +
               text_line(BIG.size(), one_class, c + "/one.bin") + "\n" +
               text_line(BIG.size(), "[1]", b + "/two.bin") +
               text_line(BIG.size(), "[2]", c + "/two.bin");
    };
    const kestro_run first = m.run({"--keep=" + kept, "--content", a, b, c});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_TRUE(has(first.out, groups("[2]"))) << first.out;

    // Made equal to c/one.bin, its size and time kept: only a read can tell.
    rewrite_keeping_time(a + "/one.bin", later);
    const kestro_run again = m.run({"--keep=" + kept, "--content", a, b, c});
    EXPECT_EQ(again.status, 0) << again.err;
    // two.bin's first-block hash holds: one.bin's group reads the file again.
    EXPECT_TRUE(has(again.out, groups("[1]"))) << again.out;
}

// Make a kept catalogue another machine's: its header's host name changed in
// place (same length). The name it now has.
std::string as_of_another_machine(const std::string &kept)
{
    char host[256] = {};
    EXPECT_EQ(gethostname(host, sizeof host - 1), 0);
    std::ifstream in(kept + ".DB", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const size_t at = bytes.find(std::string(host) + '\0', bytes.find("Kestro host catalogue"));
    EXPECT_NE(at, std::string::npos);
    std::string other(std::strlen(host), host[0] == 'x' ? 'y' : 'x');
    if (at != std::string::npos)
        bytes.replace(at, other.size(), other);
    std::ofstream(kept + ".DB", std::ios::binary | std::ios::trunc) << bytes;
    return other;
}

// A catalogue's header made to give another machine id than this machine's (its
// host name kept); false when this machine has none.
bool as_of_a_namesake(const std::string &kept)
{
    const std::string id = catalogue_machine_id();
    if (id.empty())
        return false;
    std::ifstream in(kept + ".DB", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const size_t at = bytes.find(id, bytes.find("Kestro host catalogue"));
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos)
        return false;
    bytes[at] = bytes[at] == '0' ? '1' : '0';
    std::ofstream(kept + ".DB", std::ios::binary | std::ios::trunc) << bytes;
    return true;
}

// A machine is known by its host name and its machine id; a catalogue that
// records no id (made before catalogues held one) by its host name alone.
TEST(ContentOption, AMachineIsKnownByItsNameAndItsId)
{
    const std::string host = catalogue_host_name(), id = catalogue_machine_id();
    EXPECT_TRUE(catalogue_this_machine(host, ""));
    EXPECT_TRUE(catalogue_this_machine(host, id));
    EXPECT_FALSE(catalogue_this_machine(host + "x", id));
    if (id.empty())
        GTEST_SKIP() << "this machine has no machine id";
    EXPECT_FALSE(catalogue_this_machine(host, std::string(32, id[0] == '0' ? '1' : '0')));

    e2e_machine m;
    const std::string a = m.tree("a"), b = m.tree("b");
    dated(a + "/x", "same");
    dated(b + "/x", "same");
    const std::string kept = m.work() + "/kept";
    ASSERT_EQ(m.run({"--keep=" + kept, "--content", a, b}).status, 0);
    // The machine's own id is its secret: the catalogue holds a hash of it, never
    // the id itself.
    EXPECT_EQ(id.size(), 32u);
    for (const char *secret : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        const std::string raw = slurp(secret).substr(0, 32);
        if (raw.size() == 32) {
            EXPECT_NE(id, raw);
            EXPECT_FALSE(has(slurp(kept + ".DB"), raw)) << secret;
        }
    }
    ASSERT_TRUE(as_of_a_namesake(kept));
    ASSERT_EQ(unlink((b + "/x").c_str()), 0); // not read: it is another machine's
    const kestro_run r = m.run({"--from=" + kept, "--content"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "kestro: " + kept + ": made on " + host +
                         ", not on this machine: its files are compared by the hashes it holds, "
                         "not read\n");
    EXPECT_TRUE(has(r.out, text_line(4, "[1]", a + "/x") + text_line(4, "[1]", b + "/x"))) << r.out;
}

TEST(ContentOption, ACatalogueOfAnotherMachineIsComparedByItsHashes)
{
    e2e_machine m;
    const content_tree t(m);
    // b's told from its twins by its first block alone: that block's hash is kept.
    dated(t.a + "/v.bin", BIG);
    dated(t.b + "/v.bin", with_byte(BIG, 0, '#'));
    dated(t.c + "/v.bin", BIG);
    const std::string kept = m.work() + "/kept";
    ASSERT_EQ(m.run(with_dirs({"--keep=" + kept, "--content"}, t)).status, 0);
    const std::string other = as_of_another_machine(kept);
    // Its files are not this machine's: none is read (here they are gone).
    for (const std::string &f : {t.a + "/copy.txt", t.b + "/copy.txt", t.a + "/ver.txt"})
        ASSERT_EQ(unlink(f.c_str()), 0);

    const kestro_run r = m.run({"--from=" + kept, "--content"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "kestro: " + kept + ": made on " + other +
                         ", not on this machine: its files are compared by the hashes it holds, "
                         "not read\n");
    EXPECT_NE(r.out.find(text_line(10, "[1]", t.a + "/copy.txt") +
                         text_line(10, "[1]", t.b + "/copy.txt")),
              std::string::npos)
        << r.out;
    EXPECT_NE(
        r.out.find(text_line(9, "[1]", t.a + "/ver.txt") + text_line(9, "[2]", t.b + "/ver.txt")),
        std::string::npos)
        << r.out;
    EXPECT_TRUE(has(r.out, text_line(BIG.size(), "[1]", t.a + "/v.bin") +
                               text_line(BIG.size(), "[2]", t.b + "/v.bin") +
                               text_line(BIG.size(), "[1]", t.c + "/v.bin")))
        << r.out;
}

TEST(ContentOption, SeveralCataloguesInOneReport)
{
    e2e_machine m;
    const content_tree t(m);
    const std::string tmp = m.work() + "/tmp";
    make_dir(tmp);
    m.env("TMPDIR", tmp);
    // One catalogue a tree, as of three machines or days.
    std::vector<std::string> from;
    for (const std::string &d : {t.a, t.b, t.c}) {
        const std::string kept = m.work() + "/kept" + std::to_string(from.size() + 1);
        ASSERT_EQ(m.run({"--keep=" + kept, "--content", d}).status, 0);
        from.push_back("--from=" + kept);
    }
    // Each file marked with its catalogue's place; a group across catalogues.
    const kestro_run two = m.run({from[0], from[1], "--content"});
    EXPECT_EQ(two.status, 0) << two.err;
    EXPECT_NE(two.out.find(text_line(10, "[1] @1", t.a + "/copy.txt") +
                           text_line(10, "[1] @2", t.b + "/copy.txt")),
              std::string::npos)
        << two.out;
    EXPECT_NE(two.out.find(text_line(9, "[1] @1", t.a + "/ver.txt") +
                           text_line(9, "[2] @2", t.b + "/ver.txt")),
              std::string::npos)
        << two.out;
    // a/linked and b/linked: hard links of one file of this machine, as it is
    // now, whichever catalogues list them: no copy of itself, no group.
    EXPECT_FALSE(has(two.out, "/linked\n")) << two.out;
    // One tree's catalogues of two days, or one catalogue given twice: each file
    // one file, no copy of itself.
    const std::string day2 = m.work() + "/day2";
    ASSERT_EQ(m.run({"--keep=" + day2, "--content", t.a}).status, 0);
    for (const std::vector<std::string> &days :
         {std::vector<std::string>{from[0], "--from=" + day2}, {from[0], from[0]}}) {
        const kestro_run r = m.run({days[0], days[1], "--content=only", "--stats"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(has(r.err, " 0 groups, ") &&
                    has(r.err, " 0 bytes in groups, 0 bytes in copies"))
            << r.err;
    }
    const kestro_run csv = m.run({from[0], from[1], "--format=csv"});
    EXPECT_NE(csv.out.find("," + t.b + "/copy.txt,10,1995-01-01T12:00:00Z,file,"),
              std::string::npos)
        << csv.out;
    EXPECT_NE(csv.out.find(",,,2\r\n"), std::string::npos) << csv.out; // its catalogue
    const kestro_run json = m.run({from[0], from[2], "--format=json"});
    EXPECT_NE(json.out.find("/empty\",\"size\":0,"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"catalogue\":2}"), std::string::npos) << json.out;

    // --across: across catalogues. Within a's catalogue alone no name repeats.
    struct across_case {
        std::vector<std::string> args;
        std::string want; // the groups' names
    };
    for (const across_case &ac :
         {// a/linked and b/linked: one inode, but in two catalogues (an inode may
          // be reused between the days they were made): two files, not links.
          across_case{{from[0], from[1]}, "big.bin copy.txt linked ver.txt "},
          across_case{{from[1], from[2]}, "big.bin linked "},
          across_case{{from[0], from[1], from[2]}, "big.bin copy.txt empty linked ver.txt "}}) {
        std::vector<std::string> args = ac.args;
        args.insert(args.end(), {"--across", "--format=json"});
        const kestro_run r = m.run(args);
        EXPECT_EQ(r.status, 0);
        std::string names;
        for (size_t at = 0; (at = r.out.find("{\"name\":\"", at)) != std::string::npos; at++)
            names += r.out.substr(at + 9, r.out.find('"', at + 9) - at - 9) + " ";
        EXPECT_EQ(names, ac.want) << r.out;
    }
    // A catalogue of a and b made on another machine, with c's of this one: the
    // other machine's files are compared by the hashes their catalogue holds
    // (never read: one is gone), this machine's are read and compared with them.
    const std::string ab = m.work() + "/ab";
    ASSERT_EQ(m.run({"--keep=" + ab, "--content", t.a, t.b}).status, 0);
    const std::string other = as_of_another_machine(ab);
    ASSERT_EQ(unlink((t.b + "/copy.txt").c_str()), 0);
    const kestro_run remote = m.run({"--from=" + ab, from[2], "--content"});
    EXPECT_EQ(remote.status, 0) << remote.err;
    EXPECT_EQ(remote.err, "kestro: " + ab + ": made on " + other +
                              ", not on this machine: its files are compared by the hashes it "
                              "holds, not read\n");
    // Paths of another machine with no catalogue mark: a note, alone or not.
    const std::string note = "kestro: " + ab + ": made on " + other +
                             ": the paths written are that machine's, with no mark of their "
                             "catalogue\n";
    EXPECT_EQ(m.run({"--from=" + ab, from[2], "-0"}).err, note);
    EXPECT_EQ(m.run({"--from=" + ab, "--format=null-groups"}).err, note);
    EXPECT_EQ(m.run({"--from=" + ab, from[2], "--format=json"}).err, "");
    EXPECT_NE(remote.out.find(text_line(BIG.size(), "[1] @1", t.a + "/big.bin") +
                              text_line(BIG.size(), "[2] @1", t.b + "/big.bin") +
                              text_line(BIG.size(), "[1] @2", t.c + "/big.bin") + "\n" +
                              text_line(10, "[1] @1", t.a + "/copy.txt") +
                              text_line(10, "[1] @1", t.b + "/copy.txt")),
              std::string::npos)
        << remote.out;

    // Only host catalogues merge; the private directory is left empty.
    ASSERT_EQ(m.run({"-nd", "-np", "-q"}).status, 1); // the DOS interface keeps FOO
    const kestro_run dos = m.run({from[0], "--from=foo"});
    EXPECT_EQ(dos.status, 2);
    EXPECT_NE(dos.err.find("not a host catalogue"), std::string::npos) << dos.err;
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}
