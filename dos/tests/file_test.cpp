// Tests of the file service: DOS names on the host, read and write with counts,
// seeking, positioned transfers, text lines, handles, and the fault hook.
#include "dos/tests/dos_test.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using FileTest = DosTest;

// The steps share one position: the write and the reads advance it by the count they return, and a
// successful seek answers with the new offset from the start. A call inserted in the middle shifts
// the numbers expected after it.
TEST_F(FileTest, WriteSeekReadWithCounts)
{
    int fh = dos_create("DATA.DB");
    ASSERT_GE(fh, 0);
    EXPECT_LE(fh, 32767);
    EXPECT_EQ(dos_write(fh, "hello, world", 12), 12);
    EXPECT_EQ(dos_seek(fh, 0, DOS_SEEK_END), 12);
    EXPECT_EQ(dos_seek(fh, 7, DOS_SEEK_SET), 7);
    // Zero-filled because dos_read delivers bytes, not a string: the five that arrive need a NUL
    // behind them for the comparison below.
    char buf[32] = {};
    EXPECT_EQ(dos_read(fh, buf, sizeof buf), 5); // the count stops at the end
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(dos_read(fh, buf, sizeof buf), 0);
    // The first read went from 7 to 12 and the one at the end moved nothing, so five back is 7
    // again.
    EXPECT_EQ(dos_seek(fh, -5, DOS_SEEK_CUR), 7);
    EXPECT_EQ(dos_seek(fh, -1, DOS_SEEK_SET), -1);
    EXPECT_EQ(dos_seek(fh, 0, 3), -1);
    EXPECT_EQ(dos_close(fh), 0);
    EXPECT_EQ(read_file(tmp.file("DATA.DB")), "hello, world"); // relative: in C:'s directory

    // Create truncates; open does not.
    fh = dos_open("data.db");
    ASSERT_GE(fh, 0);
    EXPECT_EQ(dos_close(fh), 0);
    EXPECT_EQ(read_file(tmp.file("DATA.DB")), "hello, world");
    fh = dos_create("C:\\DATA.DB");
    ASSERT_GE(fh, 0);
    EXPECT_EQ(dos_close(fh), 0);
    EXPECT_EQ(read_file(tmp.file("DATA.DB")), "");
}

TEST_F(FileTest, PositionedTransfersLeaveThePositionAlone)
{
    int fh = dos_create("BLOCKS.IDX");
    ASSERT_GE(fh, 0);
    std::string block(512, 'x');
    EXPECT_EQ(dos_pwrite(fh, block.data(), 512, 1024), 512);
    // Asked before the seek to the end, which moves the position itself; the 0 shows that the
    // write at 1024 did not.
    EXPECT_EQ(dos_seek(fh, 0, DOS_SEEK_CUR), 0);
    EXPECT_EQ(dos_seek(fh, 0, DOS_SEEK_END), 1536);
    char buf[600];
    // The file ends at 1024 + 512 = 1536, so 600 bytes asked for at 1000 are cut to 536. The first
    // 24 of them lie in the hole, and buf[24] is file byte 1024, the first x.
    EXPECT_EQ(dos_pread(fh, buf, 600, 1000), 536);
    EXPECT_EQ(buf[0], '\0'); // the hole before the block reads as zeros
    EXPECT_EQ(buf[24], 'x');
    EXPECT_EQ(dos_pread(fh, buf, 10, 5000), 0);
    EXPECT_EQ(dos_pread(fh, buf, 10, -1), -1);
    EXPECT_EQ(dos_pwrite(fh, buf, 10, -1), -1);
    EXPECT_EQ(dos_close(fh), 0);
}

TEST_F(FileTest, OffsetsPastTwoGigabytesAreRefused)
{
    int fh = dos_create("BIG");
    ASSERT_GE(fh, 0);
    // The handle doubles as the host's descriptor here. The cast comes before the shift because 3
    // << 30 overflows a 32-bit int; the size, 3221225472, is likewise above 2147483647, the
    // largest signed 32-bit offset.
    ASSERT_EQ(ftruncate(fh, off_t(3) << 30), 0); // sparse, 3 GiB
    // A position that is neither the start nor the end, so that a refused seek which moved it
    // anyway would show.
    EXPECT_EQ(dos_seek(fh, 100, DOS_SEEK_SET), 100);
    EXPECT_EQ(dos_seek(fh, 0, DOS_SEEK_END), -1);
    EXPECT_EQ(dos_seek(fh, 0, DOS_SEEK_CUR), 100); // where it was
    EXPECT_EQ(dos_close(fh), 0);
}

TEST_F(FileTest, NamesAreFoundWithoutRegardToCase)
{
    make_dir(tmp.file("Work"));
    make_dir(tmp.file("Work/Sub"));
    write_file(tmp.file("Work/Sub/Kestro.Cfg"), "cfg");
    // With a drive and a root, relative, rooted without a drive, and relative to a drive: all four
    // reach the same file because the current directory of C: is its root here.
    for (const char *name : {"C:\\WORK\\SUB\\KESTRO.CFG", "work/sub/kestro.cfg",
                             "\\Work\\Sub\\Kestro.Cfg", "c:work\\SUB\\kestro.CFG"}) {
        int fh = dos_open(name);
        EXPECT_GE(fh, 0) << name;
        EXPECT_EQ(dos_close(fh), 0);
    }
    // A new file keeps the case it is given, in the directory found without case.
    int fh = dos_create("WORK\\SUB\\FOO.DB");
    ASSERT_GE(fh, 0);
    EXPECT_EQ(dos_close(fh), 0);
    EXPECT_EQ(access(tmp.file("Work/Sub/FOO.DB").c_str(), F_OK), 0);
    // An exact match wins over one in another case; else the first in byte order.
    write_file(tmp.file("Work/KESTRO.CFG"), "upper");
    write_file(tmp.file("Work/kestro.cfg"), "lower");
    write_file(tmp.file("Work/Kestro.cfg"), "mixed");
    char path[PATH_MAX];
    ASSERT_EQ(dos_host_path("WORK\\kestro.cfg", path, sizeof path), 0);
    EXPECT_EQ(std::string(path), tmp.file("Work/kestro.cfg"));
    // No entry is spelled like this, so byte order decides among the three: capitals sort before
    // small letters, which puts KESTRO.CFG ahead of Kestro.cfg and kestro.cfg.
    ASSERT_EQ(dos_host_path("WORK\\KeStRo.CfG", path, sizeof path), 0);
    EXPECT_EQ(std::string(path), tmp.file("Work/KESTRO.CFG"));
}

TEST_F(FileTest, DotDotNeverClimbsAboveTheDrive)
{
    make_dir(tmp.file("a"));
    char path[PATH_MAX];
    // In the second case the first .. undoes A, the next has nothing left to undo and stays at the
    // root, and the single dot is dropped, leaving B/X. In the third, A comes out as a, the
    // directory that exists.
    const struct {
        const char *dos;
        std::string host;
    } cases[] = {
        {"..\\..\\..\\X", tmp.file("X")},
        {"\\A\\..\\..\\B\\.\\X", tmp.file("B/X")},
        {"A\\..\\A\\X", tmp.file("a/X")},
        {"C:\\", tmp.path()},
        {"..", tmp.path()},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(dos_host_path(c.dos, path, sizeof path), 0) << c.dos;
        EXPECT_EQ(std::string(path), c.host) << c.dos;
    }
    std::string chain;
    for (int i = 0; i < 5000; i++)
        chain += "..\\";
    // The name given is 15001 characters long, but what it resolves to is short: the limit of the
    // output buffer applies to the result, not to the steps climbed on the way.
    ASSERT_EQ(dos_host_path((chain + "Y").c_str(), path, sizeof path), 0);
    EXPECT_EQ(std::string(path), tmp.file("Y"));
}

TEST_F(FileTest, PathsLongerThanDosAllowedWork)
{
    std::string dos = "C:", host = tmp.path();
    for (int i = 0; i < 12; i++) {
        std::string name = "Directory Number " + std::to_string(i);
        host += "/" + name;
        make_dir(host);
        dos += "\\" + name;
    }
    dos += "\\A FILE NAME FAR LONGER THAN EIGHT.AND THREE";
    // Guards the test's own premise. The drive and the twelve directories alone make 2 + 10 * 19 +
    // 2 * 20 = 232 characters.
    ASSERT_GT(dos.size(), 200u);
    int fh = dos_create(dos.c_str());
    ASSERT_GE(fh, 0);
    EXPECT_EQ(dos_write(fh, "x", 1), 1);
    EXPECT_EQ(dos_close(fh), 0);
    EXPECT_EQ(read_file(host + "/A FILE NAME FAR LONGER THAN EIGHT.AND THREE"), "x");
}

TEST_F(FileTest, OddNamesAreHandledWithoutOverrun)
{
    // An embedded NUL ends the name.
    const char name[] = "NUL\0IGNORED";
    int fh = dos_create(name);
    ASSERT_GE(fh, 0);
    EXPECT_EQ(dos_close(fh), 0);
    // The name ends up as an ordinary file in the drive's directory, although NUL is a device name
    // under DOS.
    EXPECT_EQ(access(tmp.file("NUL").c_str(), F_OK), 0);
    // Names past the host's limits fail cleanly.
    std::string long_component(5000, 'N');
    EXPECT_EQ(dos_create(long_component.c_str()), -1);
    std::string long_path;
    for (int i = 0; i < 2000; i++)
        long_path += "DIR\\";
    EXPECT_EQ(dos_open((long_path + "F").c_str()), -1);
    char small[8];
    EXPECT_EQ(dos_host_path("SOMEWHAT.LONG", small, sizeof small), -1);
    // A drive that does not exist, or no drive letter at all.
    EXPECT_EQ(dos_open("Q:\\X"), -1);
    EXPECT_EQ(dos_open("1:X"), -1);
    EXPECT_EQ(dos_open(""), -1);
    EXPECT_EQ(dos_open(nullptr), -1);
}

TEST_F(FileTest, FailuresCarryTheSystemsText)
{
    EXPECT_EQ(dos_open("MISSING.CFG"), -1);
    EXPECT_STREQ(dos_error_text(), std::strerror(ENOENT));
    EXPECT_EQ(dos_unlink("MISSING.CFG"), -1);
    write_file(tmp.file("GONE.DB"), "x");
    EXPECT_EQ(dos_unlink("gone.db"), 0);
    EXPECT_NE(access(tmp.file("GONE.DB").c_str(), F_OK), 0);
}

TEST_F(FileTest, OnlyHandlesOfThisServiceAreAccepted)
{
    int fd = open(tmp.path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char c;
    EXPECT_EQ(dos_read(fd, &c, 1), -1);
    EXPECT_EQ(dos_close(fd), -1);
    // F_GETFD fails on a closed descriptor, so this proves that the refused dos_close left a
    // descriptor it does not own alone.
    EXPECT_NE(fcntl(fd, F_GETFD), -1); // still open
    close(fd);
    int fh = dos_create("X");
    ASSERT_GE(fh, 0);
    EXPECT_EQ(dos_close(fh), 0);
    // Nothing is opened between the two closes, since the host could hand the same number out
    // again and make the stale handle valid.
    EXPECT_EQ(dos_close(fh), -1); // closed twice
    EXPECT_EQ(dos_write(fh, "x", 1), -1);
    EXPECT_EQ(dos_close(-1), -1);
    EXPECT_EQ(dos_close(40000), -1);
}

TEST_F(FileTest, TextFilesReadByLines)
{
    std::string text = "create\r\nnoprint\n" + std::string(100, 'x') + "\nlast";
    write_file(tmp.file("Kestro.Cfg"), text);
    dos_text_file *f = dos_open_text("KESTRO.CFG");
    ASSERT_NE(f, nullptr);
    char line[81];
    std::vector<std::string> lines;
    // A line longer than the buffer comes in pieces of at most 80 characters plus the NUL, and
    // only the piece that reaches the line's end carries the newline: 100 x's give 80, then 20 and
    // the newline.
    while (dos_read_line(f, line, sizeof line))
        lines.push_back(line);
    dos_close_text(f);
    std::vector<std::string> want = {"create\n", "noprint\n", std::string(80, 'x'),
                                     std::string(20, 'x') + "\n", "last"};
    EXPECT_EQ(lines, want);
    EXPECT_EQ(dos_open_text("NONE.CFG"), nullptr);
    make_dir(tmp.file("DIR.CFG"));
    EXPECT_EQ(dos_open_text("DIR.CFG"), nullptr); // a directory is not a file
    EXPECT_EQ(dos_open("DIR.CFG"), -1);
    // Nor is a FIFO or a device: opening one must neither block nor read forever.
    ASSERT_EQ(mkfifo(tmp.file("FIFO.CFG").c_str(), 0644), 0);
    EXPECT_EQ(dos_open_text("FIFO.CFG"), nullptr);
    EXPECT_EQ(dos_open("FIFO.CFG"), -1);
    EXPECT_EQ(dos_create("FIFO.CFG"), -1);
    // The name is a link in an ordinary directory, so the kind of file has to be judged by what
    // the link leads to.
    ASSERT_EQ(symlink("/dev/zero", tmp.file("ZERO.CFG").c_str()), 0);
    EXPECT_EQ(dos_open_text("ZERO.CFG"), nullptr);
    EXPECT_EQ(dos_read_line(nullptr, line, sizeof line), 0);
    dos_close_text(nullptr);

    // A carriage return alone stays; one across the buffer's edge is still joined.
    std::string edge = std::string(4095, 'y') + "\r\nz\rw\n";
    // The carriage return is byte 4096 of the file and its newline byte 4097, so a reader that
    // fills 4096 bytes at a time meets them in different fills.
    write_file(tmp.file("EDGE.TXT"), edge);
    f = dos_open_text("EDGE.TXT");
    ASSERT_NE(f, nullptr);
    std::string all;
    char big[5000];
    while (dos_read_line(f, big, sizeof big))
        all += big;
    dos_close_text(f);
    EXPECT_EQ(all, std::string(4095, 'y') + "\nz\rw\n");
}

TEST_F(FileTest, FaultHookFailsTheNthCallOnce)
{
    int fh = dos_create("F");
    ASSERT_GE(fh, 0);
    char buf[4] = {};
    struct Case {
        dos_fault_op op;
        std::function<int()> call;
    };
    // Each call performs its own operation once, so the second call is the one that fails. The
    // calls around it, such as the create and close before the unlink, count under other
    // operations and are not hit.
    std::vector<Case> cases = {
        {FAULT_READ, [&] { return dos_pread(fh, buf, 1, 0); }},
        {FAULT_READ, [&] { return dos_read(fh, buf, 1); }},
        {FAULT_WRITE, [&] { return dos_pwrite(fh, "a", 1, 0); }},
        {FAULT_WRITE, [&] { return dos_write(fh, "a", 1); }},
        {FAULT_SEEK, [&] { return int(dos_seek(fh, 0, DOS_SEEK_SET)); }},
        {FAULT_OPEN,
         [&] {
             int h = dos_open("F");
             return h < 0 ? -1 : dos_close(h);
         }},
        {FAULT_UNLINK,
         [&] {
             int h = dos_create("G");
             dos_close(h);
             return dos_unlink("G");
         }},
        {FAULT_CLOSE, [&] { return dos_close(dos_open("F")); }},
    };
    for (const Case &c : cases) {
        long before = dos_call_count(c.op);
        dos_fault_arm(c.op, 2);
        // Success is tested as 0 or more because F is still empty in the first cases, where a read
        // rightly returns 0.
        EXPECT_GE(c.call(), 0) << c.op;
        EXPECT_EQ(c.call(), -1) << c.op;
        EXPECT_STREQ(dos_error_text(), std::strerror(EIO));
        // If the failed call was the unlink, G is still there; the create in this third call
        // simply truncates it.
        EXPECT_GE(c.call(), 0) << c.op; // once only
        EXPECT_GE(dos_call_count(c.op) - before, 3) << c.op;
    }
    dos_fault_arm(FAULT_READ, 1);
    dos_fault_arm(FAULT_READ, 0); // disarmed
    EXPECT_GE(dos_pread(fh, buf, 1, 0), 0);
    dos_fault_arm(FAULT_WRITE, 1);
    dos_fault_clear();
    EXPECT_EQ(dos_pwrite(fh, "a", 1, 0), 1);
    EXPECT_EQ(dos_close(fh), 0);
}

TEST_F(FileTest, AFailedCloseStillReleasesTheHandle)
{
    int fh = dos_create("F");
    ASSERT_GE(fh, 0);
    dos_fault_arm(FAULT_CLOSE, 1);
    EXPECT_EQ(dos_close(fh), -1);
    // Asks the host directly: the descriptor is gone although the close reported failure. The
    // fault is used up by then, so the second close fails because the handle is no longer known.
    EXPECT_EQ(fcntl(fh, F_GETFD), -1);
    EXPECT_EQ(dos_close(fh), -1);
}

TEST_F(FileTest, ReadFaultShowsInTextLines)
{
    write_file(tmp.file("CFG"), "one\ntwo\n");
    dos_text_file *f = dos_open_text("CFG");
    ASSERT_NE(f, nullptr);
    // Armed after the open, so the failure falls on the first read for a line. The result is 0,
    // the same as at the end of the file, and a loop over lines just stops.
    dos_fault_arm(FAULT_READ, 1);
    char line[81];
    EXPECT_EQ(dos_read_line(f, line, sizeof line), 0);
    dos_close_text(f);
}

// A plain TEST, because the DosTest fixture would install a machine itself and leave nothing for
// the first use to do.
TEST(FileMachine, FirstUseInstallsTheEnvironmentsMachine)
{
    EnvGuard env;
    TempDir tmp;
    env.set("KESTRO_DRIVES", "C:=" + tmp.path());
    env.set("KESTRO_CONSOLE", "");
    // Drops any machine an earlier test left, so that dos_create has to build one from the
    // variables set above.
    dos_machine_reset();
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    int fh = dos_create("C:\\NEW.DB");
    EXPECT_GE(fh, 0);
    EXPECT_EQ(dos_close(fh), 0);
    EXPECT_EQ(access(tmp.file("NEW.DB").c_str(), F_OK), 0);
    // Goes back before tmp is destroyed; otherwise the process would be left in a removed
    // directory and later relative names would fail.
    ASSERT_EQ(chdir(cwd), 0);
    dos_machine_reset();
}
