// Tests of the console writer: its destinations, the exact bytes it writes, and
// when it writes them out (newline, 100 ms, full buffer, flush, exit).
#include "dos/console.h"
#include "dos/dosint.h"
#include "dos/find.h"
#include "dos/tests/dos_test.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

long fake_now = 0;
long fake_clock() { return fake_now; }

class ConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        con_reset();
        fake_now = 1000;
        con_set_clock(fake_clock);
        path = tmp.file("console.out");
        env.set("KESTRO_CONSOLE", path);
    }
    void TearDown() override
    {
        con_reset();
        con_set_clock(nullptr);
    }
    std::string out() { return read_file(path); }
    EnvGuard env;
    TempDir tmp;
    std::string path;
};

} // namespace

TEST_F(ConsoleTest, TheFileIsCreatedOrTruncatedAndGetsTheBytesExactly)
{
    write_file(path, "old contents");
    std::string error;
    ASSERT_EQ(con_open(error), 1) << error;
    EXPECT_EQ(out(), "");
    con_printf("%c\r", 0); // the progress character may be a NUL
    con_putc('B');
    con_putc('\r');
    EXPECT_EQ(out(), ""); // no newline yet, and the last write-out is recent
    con_printf("%s\n\r", "C:\\DOS\\");
    EXPECT_EQ(out(), std::string("\0\rB\rC:\\DOS\\\n\r", 13));
}

// A text (a directory's name) cannot move the cursor or change the terminal: its
// control characters are shown escaped, every other byte as it is; the cursor's
// own moves and the progress character go out as they are.
TEST_F(ConsoleTest, ControlCharactersOfATextAreShownEscaped)
{
    con_puts("C:\\a\nC:\\FORGED\\\x1b[2J\t\r\x7f\x01\xc3\xa9\x80\\");
    con_write("\n\r", 2);
    con_putc('\x1b');
    con_flush();
    EXPECT_EQ(out(), "C:\\a\\nC:\\FORGED\\\\x1B[2J\\t\\r\\x7F\\x01\xc3\xa9\x80\\\n\r\x1b");
}

TEST_F(ConsoleTest, WrittenOutAtLeastEveryHundredMilliseconds)
{
    con_putc('a');
    fake_now += 50;
    con_putc('b');
    fake_now += 49;
    con_putc('c');
    EXPECT_EQ(out(), "");
    fake_now += 1;
    con_putc('d');
    EXPECT_EQ(out(), "abcd");
    fake_now += 99;
    con_putc('e');
    EXPECT_EQ(out(), "abcd");
    con_flush();
    EXPECT_EQ(out(), "abcde");
    con_flush();
    EXPECT_EQ(out(), "abcde");
}

namespace {
std::string console_path, seen_during_search;
} // namespace

// A run of progress characters without a newline does not wait for the next write
// when the program goes on to read a directory, which may take far longer than
// 100 ms: the search sends what the console holds before it reads.
TEST_F(ConsoleTest, WrittenOutBeforeADirectoryIsRead)
{
    ASSERT_EQ(dos_machine_single(tmp.path()), 1);
    write_file(tmp.file("FILE"), "");
    std::string progress;
    for (int i = 0; i < 50; i++)
        progress += i % 2 ? "B\r" : " \r";
    con_write(progress.data(), progress.size()); // the clock stands still meanwhile
    EXPECT_EQ(out(), "");
    console_path = path;
    seen_during_search.clear();
    dos_find_stat_hook = [](int, const char *) { seen_during_search = read_file(console_path); };
    dos_ffblk blk;
    EXPECT_EQ(dos_findfirst("C:\\*.*", &blk, 0x17), 0);
    dos_findclose(&blk);
    dos_find_stat_hook = nullptr;
    dos_machine_reset();
    EXPECT_EQ(seen_during_search, progress);
}

TEST_F(ConsoleTest, LongTextsPassWhole)
{
    std::string big(10000, 'x');
    con_write(big.data(), big.size());
    con_puts("");
    con_puts(nullptr);
    con_write(nullptr, 3);
    con_printf("%s", std::string(2000, 'y').c_str());
    con_flush();
    EXPECT_EQ(out(), big + std::string(2000, 'y'));
}

TEST_F(ConsoleTest, EmptyNameDiscards)
{
    env.set("KESTRO_CONSOLE", "");
    std::string error;
    ASSERT_EQ(con_open(error), 1);
    con_puts("gone\n");
    con_flush();
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(ConsoleTest, AFileThatCannotBeCreatedIsAStartUpError)
{
    env.set("KESTRO_CONSOLE", tmp.file("no/such/dir/console"));
    std::string error;
    EXPECT_EQ(con_open(error), -1);
    EXPECT_NE(error.find("KESTRO_CONSOLE="), std::string::npos);
    EXPECT_EQ(error.find('\n'), std::string::npos);
    con_puts("nowhere\n"); // and writing is harmless
    con_reset();
    env.set("KESTRO_DRIVES", "C:=/");
    EXPECT_EQ(dos_machine_from_env(error), -1);
    EXPECT_NE(error.find("KESTRO_CONSOLE="), std::string::npos);
    dos_machine_reset();
}

TEST_F(ConsoleTest, WithoutATerminalOutputGoesNowhere)
{
    int tty = open("/dev/tty", O_WRONLY | O_NOCTTY);
    if (tty >= 0) {
        close(tty);
        GTEST_SKIP() << "this process has a terminal";
    }
    env.unset("KESTRO_CONSOLE");
    std::string error;
    EXPECT_EQ(con_open(error), 1);
    con_puts("nowhere\n");
}

TEST_F(ConsoleTest, FlushedAtExit)
{
    EXPECT_EXIT(
        {
            con_reset();
            con_puts("tail without a newline");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(out(), "tail without a newline");
}
