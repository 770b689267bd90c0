// The content engine on files it makes: copies and versions told apart by size,
// first block and whole file (with small blocks, so that files span many), empty
// files, hard links, hashes known from a catalogue, files that cannot be read or
// changed after the walk, and many groups in flight at once.
#include "kestro/hostui/content.h"

#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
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
    EXPECT_EQ(content_copies(links, 1), 1);
    EXPECT_EQ(content_reclaimable(links), 0u);

    // With a true copy: one class, two copies, one file's bytes to free.
    content_group g;
    g.files = {listed(dir.file("a")), listed(dir.file("b")), listed(dir.file("a2"))};
    ASSERT_EQ(content_classify(g, SMALL_BLOCKS), 0);
    EXPECT_EQ(classes(g), (std::vector<int>{1, 1, 1}));
    EXPECT_TRUE(g.files[2].hashed); // the link shares its inode's hash
    EXPECT_EQ(g.files[2].hash, g.files[0].hash);
    EXPECT_EQ(content_copies(g, 1), 2);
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
            for (const char *n = names; *n; n++)
                groups[i].files.push_back(listed(dir.file(std::string(1, *n))));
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

} // namespace
