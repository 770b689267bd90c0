// The host interface's own walk end to end: operands of every kind and number,
// directories reached twice, names and depths the DOS machine could not hold,
// the host's facts (types, hard links, times), and the command lines the DOS
// interface would refuse.
#include "kestro/tests/e2e.h"
#include "tests/support/deeptree.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The time column as the default reports show it for a file fresh from make_file, with the UTC
// offset and the space that parts it from the path. line() adds no separator after the time, so a
// time passed to it has to end in a space, as this one does.
constexpr const char *T1995 = "1995-01-01T12:00:00+00:00 ";

// Builds the text report's line as the tests expect it: the size right-aligned in ten columns, a
// space, the time, the path, a newline. A size of 1 gives nine spaces, "1" and a space. A further
// hard link's line comes from passing "= " and the path as the path. The buffer holds the longest
// 64-bit size, 20 digits, with its space and the closing NUL.
std::string line(uint64_t size, const std::string &time, const std::string &path)
{
    char head[32];
    std::snprintf(head, sizeof head, "%10llu ", (unsigned long long)size);
    return head + time + path + "\n";
}

// Each search starts one byte past the last match rather than past its end, so overlapping matches
// count too: "aa" is found twice in "aaa". The JSON fragments passed here cannot overlap
// themselves, so for them it is a plain count.
size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

TEST(NativeWalk, ThirtyFiveOperandsAMissingOneAndFileOperands)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    std::vector<std::string> dirs;
    std::string expected;
    for (int i = 0; i < 35; i++) {
        // Counting from 100 keeps the numbers at three digits, d100 to d134, so the order of the
        // operands is also the order of the names and the expected text can be built in the loop.
        const std::string d = c + "/d" + std::to_string(100 + i);
        make_file(d + "/same.txt", 1);
        dirs.push_back(d);
        expected += line(1, T1995, d + "/same.txt");
    }
    const kestro_run all = m.run(dirs);
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, expected);

    // A missing operand is said, the others walked: status 1. A file operand is a
    // candidate itself, and one also met by a walk is listed once.
    make_file(c + "/lone/same.txt", 1);
    // The first directory is walked before its own same.txt is named as an operand, so the file is
    // met twice and must still give one line. The lone file comes first in the report, as it does
    // among the operands.
    const kestro_run mixed =
        m.run({c + "/nothere", c + "/lone/same.txt", dirs[0], dirs[0] + "/same.txt", dirs[1]});
    EXPECT_EQ(mixed.status, 1);
    EXPECT_EQ(mixed.err, "kestro: " + c + "/nothere: No such file or directory\n");
    EXPECT_EQ(mixed.out, line(1, T1995, c + "/lone/same.txt") +
                             line(1, T1995, dirs[0] + "/same.txt") +
                             line(1, T1995, dirs[1] + "/same.txt"));
}

TEST(NativeWalk, EachDirectoryOnceByDeviceAndInode)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    make_file(c + "/a/x.txt", 1);
    make_file(c + "/b/x.txt", 1);
    make_file(c + "/.h/x.txt", 1);
    make_file(c + "/ex/x.txt", 1);
    fs::create_directory_symlink(c + "/a", c + "/link");
    fs::create_directory_symlink("..", c + "/a/up"); // a loop a walk never follows
    const std::string two = line(1, T1995, c + "/a/x.txt") + line(1, T1995, c + "/b/x.txt");
    const struct {
        // In the first case /a, the link to it and /a/../a are one directory under three
        // spellings, and its file is reported under the first. Options stand between the operands
        // there, so they must be accepted after an operand too. In the last case /ex is walked
        // although --exclude names it, since it is an operand itself.
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{c + "/a", c + "/link", c + "/a/../a", "--no-hidden", "--exclude=ex", c + "/b"}, two},
        // An operand inside another whose walk leaves it out is walked all the same.
        {{"--no-hidden", c, c + "/.h"},
         line(1, T1995, c + "/a/x.txt") + line(1, T1995, c + "/b/x.txt") +
             line(1, T1995, c + "/ex/x.txt") + line(1, T1995, c + "/.h/x.txt")},
        {{"--exclude=ex", c + "/ex", c + "/a"},
         line(1, T1995, c + "/ex/x.txt") + line(1, T1995, c + "/a/x.txt")},
    };
    for (const auto &cs : cases) {
        // The second argument differs in each case (/link, the tree's root, /ex), so it tells
        // which one failed. A new case needs at least two arguments.
        SCOPED_TRACE(cs.args[1]);
        const kestro_run r = m.run(cs.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, cs.out);
    }
}

// Thousands of directories, their names more than one block of the report's
// table: each file's path whole, and an operand inside an earlier one's walk
// (found among the many directories entered) passed over.
TEST(NativeWalk, ThousandsOfDirectoriesKeepTheirPathsAndAreEnteredOnce)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    std::vector<std::string> expected;
    for (int g = 0; g < 60; g++)
        for (int d = 0; d < 50; d++) {
            // The number is unique across the 3000 directories because g stays below 60: d * 60 +
            // g never repeats. The operand ending in 101781 below is d = 29, g = 41 (29 * 60 + 41
            // = 1781), which lies under g51 because the group names start at 10.
            const std::string dir = c + "/g" + std::to_string(10 + g) +
                                    "/a-directory-name-long-enough-for-three-blocks-" +
                                    std::to_string(100000 + d * 60 + g);
            fs::create_directories(dir);
            // The first, a middle and the last directory made get the file, so paths from far
            // apart in the table of names must each come out whole: the numbers are 100000, 101051
            // and 102999.
            if ((g == 0 && d == 0) || (g == 31 && d == 17) || (g == 59 && d == 49)) {
                make_file(dir + "/same.txt", 1);
                expected.push_back(line(1, T1995, dir + "/same.txt"));
            }
        }
    const kestro_run r =
        m.run({c, c + "/g51/a-directory-name-long-enough-for-three-blocks-101781", c});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream out(r.out);
    // getline drops the newline that line() puts at the end of each expected string, so it is
    // added back before comparing.
    for (std::string l; std::getline(out, l);)
        lines.push_back(l + "\n");
    // Both lists are sorted, so the check is on which paths are reported and how often, not on
    // their order. A path listed twice still fails it.
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

// A bind mount of a directory beside the directory itself, and one of a tree
// inside itself: each directory walked once.
TEST(NativeWalk, ABindMountedTwinIsWalkedOnce)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a bind mount needs root (unshare -m)";
    // Being root is not enough everywhere, in a container for instance, so a harmless command is
    // tried in a new mount namespace first.
    if (std::system("unshare -m true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "unshare -m is not allowed here";
    e2e_machine m;
    const std::string c = m.tree("c");
    make_file(c + "/tree/a/x.txt", 1);
    make_file(c + "/tree/b/x.txt", 1);
    make_dir(c + "/bindmnt");
    make_dir(c + "/tree/b/loop");
    const std::string out = m.work() + "/out";
    // bindmnt is a twin of tree/a; tree/b/loop shows tree itself again, a loop.
    const std::string cmd = "unshare -m sh -c 'mount --make-rprivate / && mount --bind " + c +
                            "/tree/a " + c + "/bindmnt && mount --bind " + c + "/tree " + c +
                            "/tree/b/loop && TZ=UTC " + KESTRO_EXE + " " + c + "/bindmnt " + c +
                            "/tree' >" + out + " 2>&1";
    // The steps are joined with &&, so status 0 means both mounts and the run itself succeeded.
    // The mounts belong to the namespace of that shell and go with it, and rprivate keeps them
    // from spreading to the host. Standard error goes to the same file, so a stray message would
    // break the comparison below.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    // bindmnt is the first operand, so the shared directory is reported under that name and passed
    // over as tree/a. The loop under tree/b adds no lines.
    EXPECT_EQ(text.str(),
              line(1, T1995, c + "/bindmnt/x.txt") + line(1, T1995, c + "/tree/b/x.txt"));
}

TEST(NativeWalk, AnUnreadableDirectoryIsSaidAndTheRestWalked)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    make_file(c + "/a/x.txt", 1);
    make_file(c + "/b/x.txt", 1);
    make_file(c + "/shut/x.txt", 1);
    make_file(c + "/listed/x.txt", 1);
    // Mode 0 stops the directory from being opened at all. Mode 0644 on the next one lets its
    // names be read but not its entries be looked up, so the failure comes at a later step, yet
    // the message must be the same.
    ASSERT_EQ(chmod((c + "/shut").c_str(), 0), 0);
    ASSERT_EQ(chmod((c + "/listed").c_str(), 0644), 0); // listed, not searchable
    // Root reads every directory: the run is nobody's then.
    if (geteuid() == 0) {
        // The unprivileged user must be able to pass through the directory above the work
        // directory to reach the tree, and the work directory itself is opened to that user as
        // well.
        ASSERT_EQ(chmod((m.work() + "/..").c_str(), 0755), 0);
        ASSERT_EQ(chmod(m.work().c_str(), 0777), 0);
        m.as_user(65534, 65534);
    }
    const kestro_run r = m.run({c});
    // The modes are given back before the checks, because without them a user who is not root
    // could not empty these directories.
    chmod((c + "/shut").c_str(), 0755);
    chmod((c + "/listed").c_str(), 0755);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, line(1, T1995, c + "/a/x.txt") + line(1, T1995, c + "/b/x.txt"));
    // The messages come in name order, listed before shut, although the directories were made the
    // other way round.
    EXPECT_EQ(r.err, "kestro: " + c + "/listed: Permission denied\nkestro: " + c +
                         "/shut: Permission denied\n");
}

TEST(NativeWalk, NamesOfAnyBytesAndNFC)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    const std::string composed = "\xe1\xbe\x80";               // U+1F80
    // The two marks stand in the reverse of their canonical order, U+0345 before U+0313.
    // Normalising must first sort them by combining class and then compose them to reach U+1F80,
    // so joining neighbouring characters alone would not match the two names.
    const std::string decomposed = "\xce\xb1\xcd\x85\xcc\x93"; // U+03B1 U+0345 U+0313
    make_file(c + "/back\\dir/x.txt", 1);
    make_file(c + "/x.txt", 1);
    make_file(c + "/g/" + composed, 2);
    make_file(c + "/" + decomposed, 2);
    const kestro_run r = m.run({c});
    EXPECT_EQ(r.status, 0) << r.err;
    // The blank line parts the two groups. Names are compared in normalised form, but each path is
    // printed with the bytes it has on disk, and the backslash is an ordinary byte of a name.
    EXPECT_EQ(r.out, line(1, T1995, c + "/back\\dir/x.txt") + line(1, T1995, c + "/x.txt") + "\n" +
                         line(2, T1995, c + "/g/" + composed) +
                         line(2, T1995, c + "/" + decomposed));
}

TEST(NativeWalk, ATreeDeeperThanTwentyThousandLevelsIsCataloguedWhole)
{
    e2e_machine m;
    const std::string c = m.tree("deep");
    constexpr int LEVELS = 20500;
    make_dir(c + "/chain");
    ASSERT_TRUE(make_deep_chain(c + "/chain", LEVELS));
    make_file(c + "/bottom.txt");
    const kestro_run r = m.run({"--stats", c});
    // Removed straight after the run, before any check. At two bytes a level the deepest path is
    // over 41000 bytes, far beyond the 4096 of Linux's PATH_MAX, so no single call can take it
    // whole.
    remove_deep_tree(c + "/chain");
    EXPECT_EQ(r.status, 0) << r.err;
    // The directories are the tree's root, chain and the 20500 levels below it, 20502 in all. The
    // two files are the bottom.txt made above and the one at the end of the chain.
    EXPECT_TRUE(
        has(r.err, "kestro: 2 files, " + std::to_string(LEVELS + 2) + " directories, 1 group, "))
        << r.err;
    // The deepest file's path: every level's name.
    std::string deepest = c + "/chain";
    for (int i = 0; i < LEVELS; i++)
        deepest += "/d";
    // rfind with position 0 can match at the start alone, so this tests how the report begins. A
    // failure prints 200 bytes, and the next check just the length, since the report holds a path
    // of some 41000 bytes.
    EXPECT_EQ(r.out.rfind(line(0, T1995, c + "/bottom.txt"), 0), 0u) << r.out.substr(0, 200);
    EXPECT_TRUE(has(r.out, " " + deepest + "/bottom.txt\n")) << r.out.size();
}

TEST(NativeWalk, HardLinksAreOneFileWithSeveralPaths)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    make_file(c + "/a/x.txt", 1);
    make_file(c + "/c/x.txt", 1);
    make_dir(c + "/b");
    fs::create_hard_link(c + "/a/x.txt", c + "/b/x.txt");
    make_file(c + "/a/y.txt", 1); // its only twin is a link of itself: no group
    fs::create_hard_link(c + "/a/y.txt", c + "/c/y.txt");
    const kestro_run text = m.run({"--stats", c});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, line(1, T1995, c + "/a/x.txt") + line(1, T1995, "= " + c + "/b/x.txt") +
                            line(1, T1995, c + "/c/x.txt"));
    // Five names lead to three inodes: a/x.txt with b/x.txt, c/x.txt, and a/y.txt with c/y.txt.
    // The two names beyond the first of their inode are the 2 hard links, and the four directories
    // include the root.
    EXPECT_TRUE(has(text.err, " 3 files (5 paths), 4 directories, 1 group, 2 hard links, "))
        << text.err;
    const kestro_run json = m.run({"--format=json", c});
    EXPECT_TRUE(has(json.out, "\"path\":\"" + c + "/a/x.txt\",\"size\":1,\"mtime\":\"" +
                                  "1995-01-01T12:00:00Z\",\"type\":\"file\","))
        << json.out;
    EXPECT_TRUE(has(json.out, ",\"nlink\":2,\"links\":[\"" + c + "/b/x.txt\"]}")) << json.out;
    EXPECT_TRUE(has(json.out, ",\"nlink\":1,\"links\":[]}")) << json.out;
    const kestro_run nul = m.run({"-0", c});
    // With -0 a file gives one path and its further links are left out. The terminator is added as
    // a character, because a "\0" string literal would append nothing.
    EXPECT_EQ(nul.out, c + "/a/x.txt" + '\0' + c + "/c/x.txt" + '\0');
}

// Two special files of each kind in two directories: FIFOs, and device nodes
// as root or sockets otherwise.
TEST(NativeWalk, OnlyRegularFilesUnlessAllTypes)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    make_dir(c + "/a");
    make_dir(c + "/b");
    const bool root = geteuid() == 0;
    for (const char *d : {"/a/", "/b/"}) {
        ASSERT_EQ(mkfifo((c + d + "pipe").c_str(), 0644), 0);
        if (root)
            ASSERT_EQ(mknod((c + d + "node").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
        else {
            const int s = socket(AF_UNIX, SOCK_STREAM, 0);
            struct sockaddr_un addr {};
            addr.sun_family = AF_UNIX;
            const std::string path = c + d + "node";
            // A socket's address has a small fixed room for the path, 108 bytes on Linux, and
            // snprintf would cut a longer one without a word. The strict comparison leaves a byte
            // for the closing NUL.
            ASSERT_LT(path.size(), sizeof addr.sun_path);
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
            ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
            // Closing the descriptor does not remove the name that bind made, so the socket file
            // is still there for the walk.
            close(s);
        }
    }
    const kestro_run plain = m.run({c});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, "");
    const kestro_run all = m.run({"--all-types", "--format=json", c});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(count_of(all.out, "\"type\":\"fifo\""), 2u) << all.out;
    EXPECT_EQ(count_of(all.out, root ? "\"type\":\"char-device\"" : "\"type\":\"socket\""), 2u)
        << all.out;
}

// Sets access and modification time alike. ASSERT_EQ returns from the function it stands in, so
// this helper must be void, and a failure here does not by itself stop the calling test.
void set_time(const std::string &path, int64_t sec, long nsec)
{
    const struct timespec times[2] = {{time_t(sec), nsec}, {time_t(sec), nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(NativeWalk, TimesAsTheHostGivesThem)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    const struct {
        const char *name;
        int64_t sec;
        long nsec;
        const char *utc, *local; // JSON, and text with TZ two hours east
    } cases[] = {
        {"old", -315619200, 0, "1960-01-01T00:00:00Z", "1960-01-01T02:00:00+02:00"},
        {"late", 7258118400, 0, "2200-01-01T00:00:00Z", "2200-01-01T02:00:00+02:00"},
        {"fine", 1700000000, 123456789, "2023-11-14T22:13:20.123456789Z",
         "2023-11-15T00:13:20.123456789+02:00"},
    };
    for (const auto &cs : cases)
        for (const char *d : {"/a/", "/b/"}) {
            make_file(c + d + cs.name, 1);
            set_time(c + d + cs.name, cs.sec, cs.nsec);
        }
    const kestro_run json = m.run({"--format=json", c});
    // In a POSIX TZ string the sign counts westward, so -2 is two hours east, printed as +02:00.
    // 22:13:20 UTC thus becomes 00:13:20 on the next day. It is set after the JSON run, whose
    // times are in UTC.
    m.env("TZ", "XST-2");
    const kestro_run text = m.run({c});
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        EXPECT_EQ(count_of(json.out, std::string("\"mtime\":\"") + cs.utc + "\""), 2u) << json.out;
        EXPECT_TRUE(has(text.out, line(1, std::string(cs.local) + " ", c + "/a/" + cs.name)))
            << text.out;
    }
}

TEST(NativeWalk, KeptCatalogueReadBackCheckedAndRefusedByTheDosReport)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    make_file(c + "/a/x.txt", 1);
    make_file(c + "/b/x.txt", 1);
    fs::create_hard_link(c + "/a/x.txt", c + "/b/y.txt");
    fs::create_hard_link(c + "/a/x.txt", c + "/a/y.txt");
    const kestro_run walked = m.run({"--keep=" + m.work() + "/kept", c});
    ASSERT_EQ(walked.status, 0) << walked.err;
    const kestro_run from = m.run({"--from=" + m.work() + "/kept"});
    EXPECT_EQ(from.status, 0) << from.err;
    // The kept catalogue must give back the walk's report byte for byte, with the three links of
    // one file (a/x.txt, a/y.txt, b/y.txt) and its twin b/x.txt.
    EXPECT_EQ(from.out, walked.out);
    EXPECT_EQ(m.run({"--check=" + m.work() + "/kept"}).status, 0);
    const kestro_run dos = m.run({"-nc", "-p", "-nd", "-bkept"});
    EXPECT_EQ(dos.status, 255);
    EXPECT_TRUE(has(dos.out, "\"kept\" is a catalogue of the host interface: report it with "
                             "kestro --from.\n"))
        << dos.out;

    // A format this version does not know (the header's version byte changed in
    // place) is refused, not misread.
    const std::string data = m.work() + "/kept.DB";
    std::ifstream in(data, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    // The length is given because the text holds NULs: 21 letters and spaces, a NUL, "v" and two
    // more NULs make 25. Without it the string would end at the first NUL. The format digit is the
    // byte right after, at + 25.
    const size_t at = bytes.find(std::string("Kestro host catalogue\0v\0\0", 25));
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes[at + 25], '2');
    bytes[at + 25] = '9';
    // The stream is a temporary, flushed and closed at the end of this statement, so the run below
    // reads the changed file. One byte is swapped for another, so sizes and offsets stay as they
    // were.
    std::ofstream(data, std::ios::binary | std::ios::trunc) << bytes;
    const kestro_run future = m.run({"--from=" + m.work() + "/kept"});
    EXPECT_EQ(future.status, 2);
    EXPECT_EQ(future.out, "");
    EXPECT_EQ(future.err,
              "kestro: cannot read the catalogue: its format 9 is not format 2 of this version\n");
}

// The command lines a user of GNU tools types by mistake: with no Kestro.Cfg
// they are usage errors of the host interface, and nothing is walked or made.
TEST(NativeWalk, TyposAreUsageErrorsOfTheHostInterface)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    make_file(c + "/x.txt", 1);
    const std::string tmp = m.tree("tmp");
    m.env("TMPDIR", tmp);
    // The letter is the first one the option parser does not know. For -help that is 'e', because
    // 'h' is accepted before it. The cases with a directory show that the refusal comes before any
    // walk, as nothing is printed for it.
    const struct {
        std::vector<std::string> args;
        char letter;
    } cases[] = {
        {{"-v"}, 'v'},       {{"-l"}, 'l'},    {{"-r"}, 'r'},    {{"-help"}, 'e'},
        {{"-version"}, 'v'}, {{"-d", c}, 'd'}, {{"-p", c}, 'p'}, {{"-c", c}, 'c'},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.args[0]);
        const kestro_run r = m.run(cs.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("kestro: invalid option -- '") + cs.letter +
                             "'\nTry 'kestro --help' for more information.\n");
        // TMPDIR and the work directory are both still empty, so the command line was refused
        // before a temporary or a log was left in either.
        EXPECT_TRUE(fs::is_empty(tmp));
        EXPECT_TRUE(fs::is_empty(m.work()));
    }
    // With Kestro.Cfg there the DOS interface answers: "What is 'v'?" and its log.
    m.config("noprint\nnocreate\nnodelete\n");
    const kestro_run dos = m.run({"-v"});
    EXPECT_EQ(dos.status, 1);
    EXPECT_TRUE(has(dos.out, "What is 'v'?\n")) << dos.out;
}

} // namespace
