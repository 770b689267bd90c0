// Tests of the directory search: order, "." and "..", symbolic links, mount points,
// attribute bytes and the mask filter, packed times and dates, sizes, patterns,
// unreadable directories and the search's lifetime; and path splitting.
#include "dos/dosint.h"
#include "dos/find.h"
#include "dos/tests/as_user.h"
#include "dos/tests/dos_test.h"

#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Runs DOS-style directory searches over files made on the host and compares what comes back with
// exact lists. A search is drained by one helper into records of name, attribute byte, packed time
// and date, and size; a second helper keeps just the names, in the order found, so the comparisons
// check sorting too. Tests put files in a temporary directory that the DOS side sees as the root
// of C:, then search it by DOS path. Tests of failure, overlap and closing call find-first,
// find-next and close themselves, because the draining helper hides the return codes.
struct Found {
    std::string name;
    uint8_t attrib;
    uint16_t time, date;
    uint64_t size;
};

// Every entry a search yields, or nothing when find-first fails.
std::vector<Found> search(const std::string &pattern, int mask = 0x17)
{
    std::vector<Found> out;
    dos_ffblk blk;
    // Find-first already fills the block with the first entry, so the body runs before the first
    // find-next. When find-first fails the body never runs, and the caller sees an empty list, the
    // same as for a pattern that matches nothing.
    for (int r = dos_findfirst(pattern.c_str(), &blk, mask); r == 0; r = dos_findnext(&blk))
        out.push_back({blk.name, blk.attrib, blk.time, blk.date, blk.size});
    // No close is called here: a search run to its end, or one that never started, must have let
    // go of its state by itself. Every test that goes through this helper checks that as well.
    EXPECT_EQ(blk.state, nullptr);
    return out;
}

std::vector<std::string> names(const std::string &pattern, int mask = 0x17)
{
    std::vector<std::string> out;
    for (const Found &f : search(pattern, mask))
        out.push_back(f.name);
    return out;
}

using Names = std::vector<std::string>;

// Sets the access and the modification time alike. The no-follow flag makes it act on the entry
// itself, and a failed assertion leaves just this helper, not the calling test.
void set_mtime(const std::string &path, time_t t)
{
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

// Goes through timegm, which ignores TZ, so the moments stay fixed while a test changes the zone.
// The fields of tm count years from 1900 and months from 0: July 1993 becomes 93 and 6.
time_t utc(int y, int mo, int d, int h, int mi, int s)
{
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

// Packs the year since 1980 above bit 9, the month in bits 5 to 8 and the day in the low five. 15
// July 1993 gives 13 * 512 + 7 * 32 + 15 = 6895. Seven bits of year end at 2107.
uint16_t dos_date(int y, int m, int d) { return uint16_t((y - 1980) << 9 | m << 5 | d); }
// Seconds are stored halved to fit five bits, so 22 and 23 both become 11; 14:30:22 packs to 28672
// + 960 + 11 = 29643.
uint16_t dos_time(int h, int m, int s) { return uint16_t(h << 11 | m << 5 | s / 2); }

class FindTest : public DosTest {
  protected:
    void TearDown() override
    {
        // The hook lives outside the fixture, so it is cleared here, where a failed assertion in a
        // test cannot skip it; left set, it would run in the searches of later tests.
        dos_find_stat_hook = nullptr;
        DosTest::TearDown();
    }
    std::string at(const std::string &rel) { return tmp.file(rel); }
};

} // namespace

// The name "\xc3\x9c" "ber ..." is one literal, split to end the \x escape.
// NOLINTBEGIN(bugprone-suspicious-missing-comma)
TEST_F(FindTest, SortedByNameBytesWithDotsFirstBelowTheRoot)
{
    // The names are chosen so that byte order shows: capitals (0x42, 0x5A), then "_" (0x5F), then
    // small letters, then 0xC3. Comparing as signed characters would put the last name first, and
    // ignoring case would mix "B" and "b".
    for (const char *f : {"b", "B", "a.txt", "_x", "Z",
                          "\xc3\x9c"
                          "ber Long Name.Jpeg"})
        write_file(at(f), "");
    make_dir(at("sub"));
    // No dots at a root; names as the host has them, bytes untouched.
    EXPECT_EQ(names("C:\\*.*"), (Names{"B", "Z", "_x", "a.txt", "b", "sub",
                                       "\xc3\x9c"
                                       "ber Long Name.Jpeg"}));
    EXPECT_EQ(names("C:\\SUB\\*.*"), (Names{".", ".."})); // an empty subdirectory is found
    EXPECT_EQ(names("C:\\SUB\\*.*", 0), Names{});         // dots are directories
    write_file(at("sub/x"), "");
    // The path has no drive letter, so it is taken from the root of the current drive, and "SUB"
    // in any case finds the host's "sub".
    EXPECT_EQ(names("\\sub\\*.*"), (Names{".", "..", "x"}));
    for (const Found &f : search("C:\\SUB\\*.*")) {
        if (f.name[0] == '.') {
            // The whole byte is compared, not one bit: the leading dot that makes other names
            // hidden must not add the hidden bit to "." and "..".
            EXPECT_EQ(f.attrib, FA_DIREC);
        }
    }
}
// NOLINTEND(bugprone-suspicious-missing-comma)

TEST_F(FindTest, AnEmptyRootFails)
{
    dos_ffblk blk;
    // A root has no dot entries, so with no files nothing matches, and find-first itself reports
    // -1 instead of starting an empty search. An empty subdirectory still succeeds, through its
    // dots.
    EXPECT_EQ(dos_findfirst("C:\\*.*", &blk, 0x17), -1);
    EXPECT_EQ(blk.state, nullptr);
}

TEST_F(FindTest, SymbolicLinksAreNeverReported)
{
    write_file(at("file"), "x");
    make_dir(at("dir"));
    write_file(at("dir/inside"), "");
    // The targets are relative to the links' own directory. The three links cover a file, a
    // directory and nothing at all, since a search that followed links would treat each
    // differently.
    ASSERT_EQ(symlink("file", at("link-to-file").c_str()), 0);
    ASSERT_EQ(symlink("dir", at("link-to-dir").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", at("dangling").c_str()), 0);
    EXPECT_EQ(names("*.*"), (Names{"dir", "file"}));
    // Naming the link exactly does not bring it out either.
    EXPECT_EQ(names("LINK-TO-FILE"), Names{});
}

TEST_F(FindTest, AttributeBytes)
{
    // The mode is set by chmod after the file is made, so the umask has no say in it and the
    // expected bits are exact.
    auto file = [&](const char *name, mode_t mode) {
        write_file(at(name), "");
        chmod(at(name).c_str(), mode);
    };
    file("plain", 0644);
    file("readonly", 0444);
    file(".hidden", 0644);
    file(".both", 0400);
    make_dir(at("dir"));
    make_dir(at("rodir"));
    chmod(at("rodir").c_str(), 0555);
    make_dir(at(".hdir"));
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(at("rofifo").c_str(), 0444), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string sock_path = at("sock");
    // The path must be shorter than the array, not just as long, because the strcpy below also
    // writes the closing zero.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock_path.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Making a device node needs privilege on Linux. The entry is expected only if the call
    // worked, so the test also runs for an ordinary user.
    bool device = mknod(at("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;

    // The bytes are sums of DOS bits: 1 read-only, 2 hidden, 4 system, 0x10 directory, 0x20
    // archive. ".both" has a leading dot and no write permission, so it gets 0x20 + 2 + 1 = 0x23;
    // a pipe without write permission gets 4 + 1 = 5 and no archive bit.
    std::map<std::string, int> want = {
        {"plain", 0x20}, {"readonly", 0x21}, {".hidden", 0x22}, {".both", 0x23},  {"dir", 0x10},
        {"rodir", 0x11}, {".hdir", 0x12},    {"fifo", 0x04},    {"rofifo", 0x05}, {"sock", 0x04}};
    if (device)
        want["null"] = 0x04;
    std::map<std::string, int> got;
    for (const Found &f : search("*.*", 0xFF))
        got[f.name] = f.attrib;
    // Comparing whole maps also catches an entry that is missing or one too many.
    EXPECT_EQ(got, want);
    close(sock);
}

TEST_F(FindTest, TheMaskAdmitsPlainEntriesAlwaysAndOthersByTheirBits)
{
    write_file(at("plain"), "");
    write_file(at("ro"), "");
    chmod(at("ro").c_str(), 0444);
    write_file(at(".hidden"), "");
    make_dir(at("dir"));
    make_dir(at(".hdir"));
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
    // An entry needs all its hidden, system and directory bits in the mask. ".hdir" carries 0x12,
    // so neither 0x02 nor 0x10 admits it, but 0x12 does. Read-only and archive bits never keep an
    // entry out, which is why masks 0, 1 and 0x20 give the same list.
    const struct {
        int mask;
        Names want;
    } cases[] = {
        {0x00, {"plain", "ro"}},
        {0x01, {"plain", "ro"}},
        {0x20, {"plain", "ro"}},
        {0x02, {".hidden", "plain", "ro"}},
        {0x04, {"fifo", "plain", "ro"}},
        {0x10, {"dir", "plain", "ro"}},
        {0x12, {".hdir", ".hidden", "dir", "plain", "ro"}},
        {0x17, {".hdir", ".hidden", "dir", "fifo", "plain", "ro"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(names("*.*", c.mask), c.want) << "mask " << c.mask;
    // The label bit alone turns even plain files away, though they pass every mask in the table
    // above.
    EXPECT_EQ(names("*.*", FA_LABEL), Names{}); // no volume labels here
}

TEST_F(FindTest, TimesAndDatesInLocalTimeClamped)
{
    const char *tz = std::getenv("TZ");
    // The text is copied before setenv, which may invalidate the pointer getenv returned. The flag
    // beside it tells an unset TZ from an empty one, so the right state can be put back.
    std::string saved = tz ? tz : "";
    bool had = tz != nullptr;
    setenv("TZ", "UTC0", 1);
    tzset();
    // Moments outside 1980 to 2107 are clamped in date and time together: the last second of 1979
    // becomes 1 January 1980 at 0:00, not 23:59, and anything from 2108 on becomes the last
    // two-second step of 2107. One second past midnight in 1980 packs to 0 because seconds are
    // halved.
    const struct {
        const char *name;
        time_t t;
        uint16_t date, time;
    } cases[] = {
        {"f1993", utc(1993, 7, 15, 14, 30, 22), dos_date(1993, 7, 15), dos_time(14, 30, 22)},
        {"f1993odd", utc(1993, 7, 15, 14, 30, 23), dos_date(1993, 7, 15), dos_time(14, 30, 22)},
        {"f1980", utc(1980, 1, 1, 0, 0, 1), dos_date(1980, 1, 1), 0},
        {"f1979", utc(1979, 12, 31, 23, 59, 59), dos_date(1980, 1, 1), 0},
        {"f1970", 0, dos_date(1980, 1, 1), 0},
        {"fneg", -86400 * 365, dos_date(1980, 1, 1), 0},
        {"f2107", utc(2107, 12, 31, 23, 59, 59), dos_date(2107, 12, 31), dos_time(23, 59, 58)},
        {"f2108", utc(2108, 1, 1, 0, 0, 0), dos_date(2107, 12, 31), dos_time(23, 59, 58)},
        {"f3000", utc(3000, 6, 1, 0, 0, 0), dos_date(2107, 12, 31), dos_time(23, 59, 58)},
    };
    for (const auto &c : cases) {
        write_file(at(c.name), "");
        set_mtime(at(c.name), c.t);
    }
    std::map<std::string, std::pair<uint16_t, uint16_t>> got;
    for (const Found &f : search("*.*"))
        got[f.name] = {f.date, f.time};
    for (const auto &c : cases) {
        // Indexing a name the search did not return makes a zero pair, and that fails here: no
        // expected date is 0, the earliest being 1 << 5 | 1 = 33.
        EXPECT_EQ(got[c.name].first, c.date) << c.name;
        EXPECT_EQ(got[c.name].second, c.time) << c.name;
    }
    // Local time: three hours east of UTC the same moment is the next day.
    setenv("TZ", "XST-3", 1);
    // POSIX offsets count westward, so "-3" lies three hours ahead of UTC: 22:00 on the 15th
    // becomes 01:00 on the 16th. The C library must be told again after TZ changes.
    tzset();
    write_file(at("late"), "");
    set_mtime(at("late"), utc(1993, 7, 15, 22, 0, 0));
    std::vector<Found> late = search("LATE");
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].date, dos_date(1993, 7, 16));
    EXPECT_EQ(late[0].time, dos_time(1, 0, 0));
    if (had)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// The memo of packed times gives what the conversion gives, for seconds that
// share its slots, far apart and negative ones, met in any order and again.
TEST(FindTime, TheMemoGivesWhatTheConversionGives)
{
    dos_time_memo memo;
    const int64_t slots = int64_t(dos_time_memo::SLOTS);
    const int64_t base[] = {0, 1, -1, 741100222, 741100223, 4354012800, -86400 * 365};
    // The second round meets slots already filled by other seconds, so an entry reused without
    // checking which second it belongs to would show up here.
    for (int round = 0; round < 2; round++)
        for (int64_t b : base)
            for (int64_t t : {b, b + slots, b - slots, b + 3 * slots + 1}) {
                // The memo's results start at 1 and the wanted ones at 0, so a call that writes
                // nothing cannot pass: a packed date of 1 would have month 0.
                uint16_t want_time = 0, want_date = 0, time = 1, date = 1;
                dos_pack_time(t, want_time, want_date);
                dos_pack_time_memo(memo, t, time, date);
                EXPECT_EQ(time, want_time) << t;
                EXPECT_EQ(date, want_date) << t;
            }
}

TEST_F(FindTest, SizesKeepAllSixtyFourBits)
{
    int fd = open(at("huge").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // The size is 5 * 2^30, past 32 bits; cut to 32 bits it would read as 2^30. The cast comes
    // before the shift because 5 << 30 overflows an int.
    ASSERT_EQ(ftruncate(fd, off_t(5) << 30), 0); // sparse
    close(fd);
    write_file(at("small"), "1234");
    std::vector<Found> f = search("*.*");
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].size, uint64_t(5) << 30);
    EXPECT_EQ(f[1].size, 4u);
}

TEST(FindPattern, DosWildcardsWithoutRegardToCase)
{
    const struct {
        const char *pattern, *name;
        bool match;
    } cases[] = {
        {"*.*", "README.TXT", true},
        {"*.*", "noext", true},
        {"*.*", ".bashrc", true},
        {"*.*", "a.b.c", true},
        {"*.*", ".", true},
        {"*.*", "..", true},
        {"*", "noext", true},
        {"*", "README.TXT", false},
        {"*.txt", "README.TXT", true},
        {"*.TXT", "a.b.txt", true},
        {"*.TXT", "txt", false},
        {"README.*", "readme", true},
        {"README.*", "Readme.md", true},
        {"read?e.txt", "README.TXT", true},
        {"R??.TXT", "RE.TXT", true},
        {"R??.TXT", "READ.TXT", false},
        {"?", "ab", false},
        {"A*C.*", "ABBBC.X", true},
        {"A*C.*", "ABBBD.X", false},
        {"FOO.", "FOO", true},
        {"FOO.", "FOO.C", false},
        {"kestro.cfg", "Kestro.Cfg", true},
        {"\xc3\xa9*", "\xc3\x89", false}, // bytes past ASCII are compared as they are
        {"*.*", "\xc3\xa9t\xc3\xa9", true},
        // In a name "*" and "?" are only characters; only the pattern's are wildcards.
        {"*.*", "*k", true},
        {"*", "*old", true},
        {"*.*", "a*b.?", true},
        {"*.*", "?", true},
        {"*k", "*k", true},
        {"k*", "*k", false},
        {"a", "*", false},
        {"a?", "?", false},
        {"?.*", "*.x", true},
        {"*.t*", "*.*", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dos_match(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

TEST_F(FindTest, PatternsThroughTheSearch)
{
    for (const char *f : {"Kestro.Cfg", "notes.txt", "NOTES.TXT.BAK", "makefile"})
        write_file(at(f), "");
    EXPECT_EQ(names("KESTRO.CFG"), Names{"Kestro.Cfg"});
    // "NOTES.TXT.BAK" stays out because its extension is what follows the last dot.
    EXPECT_EQ(names("*.TXT"), Names{"notes.txt"});
    EXPECT_EQ(names("*"), Names{"makefile"});
    // Without a backslash after the colon the pattern applies to the current directory of C:. The
    // three searches below come back empty for a missing directory, a path with no name part and
    // an empty pattern.
    EXPECT_EQ(names("C:*.BAK"), Names{"NOTES.TXT.BAK"});
    EXPECT_EQ(names("C:\\NOSUCH\\*.*"), Names{});
    EXPECT_EQ(names("C:\\"), Names{});
    EXPECT_EQ(names(""), Names{});
}

TEST_F(FindTest, NamesHoldingWildcardCharactersAreFound)
{
    make_dir(at("*old"));
    write_file(at("*old/?k"), "");
    write_file(at("*old/a*.txt"), "");
    EXPECT_EQ(names("*.*"), (Names{"*old"}));
    EXPECT_EQ(names("C:\\*old\\*.*"), (Names{".", "..", "?k", "a*.txt"}));
    // Wildcards count in the last part of the path only: "*OLD" is an ordinary directory name
    // here, matched without regard to case.
    EXPECT_EQ(names("C:\\*OLD\\*.TXT"), Names{"a*.txt"});
}

TEST_F(FindTest, MountPointsAreLeftOutExceptJoinedOnes)
{
    char buf[PATH_MAX];
    // Mount points are compared with drive directories as paths, so links in the temporary path
    // are resolved first; otherwise the table below would not line up with the directories.
    ASSERT_NE(realpath(tmp.path().c_str(), buf), nullptr);
    std::string root = buf;
    for (const char *d : {"proc", "home", "nas", "bind", "snap", "plain", "plain/deeper"})
        make_dir(root + "/" + d);
    write_file(root + "/hostname", "");
    write_file(root + "/netns", "");
    write_file(root + "/home/me.txt", "");
    dos_machine_spec spec;
    spec.cwd = root;
    spec.mounts = "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                  "2 1 0:4 / " +
                  root +
                  "/proc rw - proc proc rw\n"
                  "3 1 8:2 / " +
                  root +
                  "/home rw - ext4 /dev/sda2 rw\n"
                  "4 1 0:50 / " +
                  root +
                  "/nas rw - nfs srv:/x rw\n"
                  "5 1 8:1 /plain " +
                  root +
                  "/bind rw - ext4 /dev/sda1 rw\n"
                  "6 1 7:1 / " +
                  root +
                  "/snap rw - squashfs /dev/loop1 ro\n"
                  "7 1 8:1 /etc/hostname " +
                  root +
                  "/hostname rw - ext4 /dev/sda1 rw\n"
                  "8 1 0:60 / " +
                  root +
                  "/plain/deeper rw - tmpfs tmpfs rw\n"
                  // a namespace file: its root is no path
                  "9 1 0:4 net:[4026532281] " +
                  root + "/netns rw - nsfs nsfs rw\n";
    // This mount has no drive letter, so being listed here is what keeps it in the listing of C:.
    spec.joined = {root + "/snap"};
    auto add = [&](char letter, dos_drive_kind kind, const std::string &dir) {
        dos_drive_spec d;
        d.letter = letter;
        d.kind_given = true;
        d.kind = kind;
        d.dir = dir;
        spec.drives.push_back(d);
    };
    add('C', DRIVE_LOCAL, root);
    add('D', DRIVE_JOIN, root + "/home");
    add('F', DRIVE_NET, root + "/nas");
    add('G', DRIVE_SUBST, root + "/bind");
    std::string error;
    ASSERT_EQ(dos_machine_install(spec, error), 1) << error;
    // Left out are the mounts of proc, nas and bind and the two files that are mount points.
    // "home" stays because D: is a JOIN drive, "snap" because it is listed as joined, and "plain"
    // is no mount at all.
    EXPECT_EQ(names("C:\\*.*"), (Names{"home", "plain", "snap"}));
    EXPECT_EQ(names("C:\\HOME\\*.*"), (Names{".", "..", "me.txt"})); // entered
    EXPECT_EQ(names("C:\\PLAIN\\*.*"), (Names{".", ".."}));
    EXPECT_EQ(names("D:\\*.*"), Names{"me.txt"}); // the JOIN drive's own root
}

TEST_F(FindTest, EntriesThatVanishBeforeTheirStatAreLeftOut)
{
    for (const char *f : {"a", "doomed", "z"})
        write_file(at(f), "");
    // The hook gets the open directory and the name about to be examined, and removes the file at
    // that very moment. The search must skip the lost entry and carry on to "z".
    dos_find_stat_hook = [](int dirfd, const char *name) {
        if (std::strcmp(name, "doomed") == 0)
            unlinkat(dirfd, name, 0);
    };
    EXPECT_EQ(names("*.*"), (Names{"a", "z"}));
}

TEST_F(FindTest, AFailedDirectoryReadMakesFindFirstFail)
{
    make_dir(at("locked"));
    write_file(at("locked/inside"), "");
    dos_ffblk blk;
    dos_fault_arm(FAULT_DIR, 1);
    EXPECT_EQ(dos_findfirst("C:\\LOCKED\\*.*", &blk, 0x17), -1);
    EXPECT_EQ(blk.state, nullptr);
    // The fault was armed for one failure, so the same search now works. It has not been run to
    // its end, hence the close.
    EXPECT_EQ(dos_findfirst("C:\\LOCKED\\*.*", &blk, 0x17), 0);
    dos_findclose(&blk);
}

TEST_F(FindTest, AnUnreadableDirectoryMakesFindFirstFail)
{
    // The user without rights must be able to pass through the parent; otherwise the search could
    // fail there and say nothing about "locked".
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    make_dir(at("locked"));
    write_file(at("locked/inside"), "");
    chmod(at("locked").c_str(), 0);
    // Permissions do not stop root: the search runs as nobody then.
    const std::string found = as_user_without_rights([] {
        dos_ffblk blk;
        return std::to_string(dos_findfirst("C:\\LOCKED\\*.*", &blk, 0x17));
    });
    EXPECT_EQ(found, "-1");
    // The permissions go back so that the directory can be entered and emptied again.
    chmod(at("locked").c_str(), 0755);
}

TEST_F(FindTest, SearchesOwnTheirStateUntilTheEnd)
{
    make_dir(at("a"));
    make_dir(at("b"));
    write_file(at("a/1"), "");
    write_file(at("b/2"), "");
    // Two searches at once, as a walk keeps one per directory level.
    dos_ffblk outer, inner;
    ASSERT_EQ(dos_findfirst("*.*", &outer, 0x17), 0);
    EXPECT_EQ(outer.name, "a");
    ASSERT_EQ(dos_findfirst("A\\*.*", &inner, 0x17), 0);
    EXPECT_EQ(inner.name, ".");
    ASSERT_EQ(dos_findfirst("B\\*.*", &inner, 0x17), 0); // a new search on a live one
    // The outer search still stands where it was after two others were started on the inner block.
    EXPECT_EQ(dos_findnext(&outer), 0);
    EXPECT_EQ(outer.name, "b");
    EXPECT_EQ(dos_findnext(&outer), -1);
    EXPECT_EQ(outer.state, nullptr);
    // Asking again after the end repeats -1; the state is already gone and must not be touched.
    // The same holds below for closing a block twice and for going on after a close.
    EXPECT_EQ(dos_findnext(&outer), -1);
    dos_findclose(&inner);
    dos_findclose(&inner);
    EXPECT_EQ(dos_findnext(&inner), -1);
    EXPECT_EQ(dos_findfirst("*.*", nullptr, 0x17), -1);
}

TEST(FindSplit, DriveDirectoryNameExtension)
{
    // The four parts joined together give the path back unchanged, with its slashes as typed. The
    // extension starts at the last dot, so ".bashrc" is all extension, yet a final ".." counts as
    // a name.
    const struct {
        const char *path, *drive, *dir, *name, *ext;
    } cases[] = {
        {"C:\\DOS\\", "C:", "\\DOS\\", "", ""},
        {"C:\\DOS\\README.TXT", "C:", "\\DOS\\", "README", ".TXT"},
        {"a.b.c", "", "", "a.b", ".c"},
        {"C:FOO", "C:", "", "FOO", ""},
        {"\\", "", "\\", "", ""},
        {"..\\x\\..", "", "..\\x\\", "..", ""},
        {"dir/.bashrc", "", "dir/", "", ".bashrc"},
        {"C:\\a very long directory name\\and a longer file name.extension",
         "C:", "\\a very long directory name\\", "and a longer file name", ".extension"},
        {"", "", "", "", ""},
    };
    for (const auto &c : cases) {
        std::string drive, dir, name, ext;
        dos_fnsplit(c.path, drive, dir, name, ext);
        EXPECT_EQ(drive, c.drive) << c.path;
        EXPECT_EQ(dir, c.dir) << c.path;
        EXPECT_EQ(name, c.name) << c.path;
        EXPECT_EQ(ext, c.ext) << c.path;
    }
}
