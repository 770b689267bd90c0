// Tests of the block cache below the file service: what reads, seeks and the host
// file show through it, its write-back at commit, close and its bound, and how a
// failed write-back is reported.
#include "dos/tests/dos_test.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <string>

namespace {

class CacheTest : public DosTest {
  protected:
    void SetUp() override
    {
        DosTest::SetUp();
        dos_cache_configure(64 * 1024);
    }
    void TearDown() override
    {
        dos_cache_configure(0); // the test programs run without it
        DosTest::TearDown();
    }
    std::string host(const char *name) { return read_file(tmp.file(name)); }
    void transfers_agree_with_the_file(unsigned block);
};

// Write bytes at offset into a model of the file, holes reading as zeros.
void model_write(std::string &model, size_t offset, const std::string &bytes)
{
    if (model.size() < offset + bytes.size())
        model.resize(offset + bytes.size(), '\0');
    model.replace(offset, bytes.size(), bytes);
}

std::string pattern(std::mt19937 &rng, size_t n)
{
    std::string s(n, '\0');
    for (char &c : s)
        c = char('a' + rng() % 26);
    return s;
}

} // namespace

// Random transfers through two handles on one file, with a bound of a few pages so
// that pages are written back and dropped on the way: every read, every length and,
// after each commit, the host file agree with a model of the file.
// With pages of the default size, and of the smallest a file may ask for (given
// midway, with changes held in the old pages).
TEST_F(CacheTest, TransfersThroughTwoHandlesAgreeWithTheFile)
{
    for (const unsigned block : {0u, 512u})
        transfers_agree_with_the_file(block);
}

void CacheTest::transfers_agree_with_the_file(unsigned block)
{
    SCOPED_TRACE(block ? "pages of the file's block size" : "default pages");
    dos_cache_configure(4 * 4096);
    std::mt19937 rng(12);
    int a = dos_create("DATA.DB");
    ASSERT_GE(a, 0);
    int b = dos_open("DATA.DB");
    ASSERT_GE(b, 0);
    std::string model;
    for (int step = 0; step < 3000; step++) {
        if (block && step == 1500) {
            ASSERT_EQ(dos_block_size(a, block), 0);
        }
        const int fh = rng() % 2 ? a : b;
        const size_t at = rng() % 60000, n = 1 + rng() % 9000;
        switch (rng() % 7) {
        case 0:
        case 1: {
            const std::string bytes = pattern(rng, n);
            ASSERT_EQ(dos_pwrite(fh, bytes.data(), unsigned(n), int32_t(at)), int(n));
            model_write(model, at, bytes);
            break;
        }
        case 2: { // appended with the position, as a data file is written
            const std::string bytes = pattern(rng, n % 200 + 1);
            ASSERT_EQ(dos_seek(fh, 0, DOS_SEEK_END), int32_t(model.size()));
            ASSERT_EQ(dos_write(fh, bytes.data(), unsigned(bytes.size())), int(bytes.size()));
            model_write(model, model.size(), bytes);
            ASSERT_EQ(dos_seek(fh, 0, DOS_SEEK_CUR), int32_t(model.size()));
            break;
        }
        case 3:
        case 4: {
            std::string got(n, '\x55');
            const size_t want = at < model.size() ? std::min(n, model.size() - at) : 0;
            ASSERT_EQ(dos_pread(fh, got.data(), unsigned(n), int32_t(at)), int(want)) << step;
            ASSERT_EQ(got.substr(0, want), model.substr(at < model.size() ? at : 0, want)) << step;
            break;
        }
        case 5:
            ASSERT_EQ(dos_commit(fh), 0);
            ASSERT_EQ(host("DATA.DB"), model) << step;
            break;
        case 6: { // records added at the end, held back in the append buffer
            const std::string bytes = pattern(rng, n % 300 + 1);
            ASSERT_EQ(dos_pappend(fh, bytes.data(), unsigned(bytes.size()), int32_t(model.size())),
                      int(bytes.size()));
            model_write(model, model.size(), bytes);
            break;
        }
        }
    }
    EXPECT_EQ(dos_close(a), 0);
    EXPECT_EQ(host("DATA.DB"), model); // the close wrote everything back
    EXPECT_EQ(dos_close(b), 0);
    EXPECT_EQ(host("DATA.DB"), model);

    // Reopened, the file is read from the host again.
    int c = dos_open("DATA.DB");
    ASSERT_GE(c, 0);
    EXPECT_EQ(dos_seek(c, 0, DOS_SEEK_END), int32_t(model.size()));
    std::string got(model.size(), '\0');
    EXPECT_EQ(dos_pread(c, got.data(), unsigned(got.size()), 0), int(got.size()));
    EXPECT_EQ(got, model);
    EXPECT_EQ(dos_close(c), 0);
}

// Blocks of three files at random, many more than the bound holds: pages come and
// go in the page index all the time, and every read agrees with a model of its
// file, as does each file once written back.
TEST_F(CacheTest, BlocksOfSeveralFilesComeAndGoAndAgreeWithTheFiles)
{
    dos_cache_configure(256 * 1024);
    std::mt19937 rng(7);
    const char *names[] = {"A.IDX", "B.IDX", "C.IDX"};
    int fh[3];
    std::string model[3];
    for (int k = 0; k < 3; k++) {
        fh[k] = dos_create(names[k]);
        ASSERT_GE(fh[k], 0);
        ASSERT_EQ(dos_block_size(fh[k], 512), 0);
    }
    constexpr size_t BLOCKS = 4096;
    for (int step = 0; step < 30000; step++) {
        const int k = int(rng() % 3);
        const size_t at = (rng() % BLOCKS) * 512;
        if (rng() % 2) {
            const std::string block = pattern(rng, 512);
            ASSERT_EQ(dos_pwrite(fh[k], block.data(), 512, int32_t(at)), 512);
            model_write(model[k], at, block);
        } else {
            char got[512];
            const size_t want =
                at < model[k].size() ? std::min<size_t>(512, model[k].size() - at) : 0;
            ASSERT_EQ(dos_pread(fh[k], got, 512, int32_t(at)), int(want)) << step;
            ASSERT_EQ(std::string(got, want), model[k].substr(at < model[k].size() ? at : 0, want))
                << step;
        }
        if (step % 5000 == 4999) {
            ASSERT_EQ(dos_commit(fh[k]), 0);
            ASSERT_EQ(host(names[k]), model[k]) << step;
        }
    }
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(dos_close(fh[k]), 0);
        EXPECT_EQ(host(names[k]), model[k]);
    }
}

// A file read in 512-byte blocks asks for pages of that size: the same bound then
// holds about seven times as many blocks scattered over the file. The pages held when it
// asks are written back first.
TEST_F(CacheTest, PagesOfAFilesBlockSizeHoldMoreOfItsBlocks)
{
    write_file(tmp.file("TREE.IDX"), std::string(64 * 4096, 'b'));
    dos_cache_configure(40 * 1024);
    int fh = dos_open("TREE.IDX");
    ASSERT_GE(fh, 0);
    ASSERT_EQ(dos_pwrite(fh, "changed", 7, 100), 7);
    ASSERT_EQ(dos_block_size(fh, 512), 0);
    EXPECT_EQ(host("TREE.IDX").substr(100, 7), "changed");
    char block[512];
    // Blocks 4 KiB apart: one page each. Sixty-four 512-byte pages fit in 40 KiB,
    // nine of 4 KiB.
    for (int round = 0; round < 2; round++) {
        const long reads = dos_call_count(FAULT_HOST_READ);
        for (int i = 0; i < 64; i++)
            ASSERT_EQ(dos_pread(fh, block, 512, i * 4096), 512);
        EXPECT_EQ(dos_call_count(FAULT_HOST_READ) - reads, round == 0 ? 64 : 0) << round;
    }
    EXPECT_EQ(std::string(block, 4), "bbbb");
    // Sizes that are not a power of two from 512 to 4096 change nothing.
    for (unsigned size : {0u, 64u, 768u, 8192u})
        EXPECT_EQ(dos_block_size(fh, size), 0);
    const long reads = dos_call_count(FAULT_HOST_READ);
    ASSERT_EQ(dos_pread(fh, block, 7, 100), 7);
    EXPECT_EQ(std::string(block, 7), "changed");
    EXPECT_EQ(dos_call_count(FAULT_HOST_READ), reads);
    // When the pages held cannot be written back, they stay as they were.
    ASSERT_EQ(dos_pwrite(fh, "again", 5, 8000), 5);
    dos_fault_arm(FAULT_HOST_WRITE, 1);
    EXPECT_EQ(dos_block_size(fh, 4096), -1);
    ASSERT_EQ(dos_pread(fh, block, 5, 8000), 5);
    EXPECT_EQ(std::string(block, 5), "again");
    EXPECT_EQ(dos_close(fh), 0);
    EXPECT_EQ(host("TREE.IDX").substr(8000, 5), "again");
    EXPECT_EQ(dos_block_size(fh, 512), -1); // a closed handle
}

// A file read in order is read ahead, many pages in one host read, and every byte
// comes as the file holds it: changed pages not yet written back and appends not
// yet written are never read over from the host. A read ahead that fails leaves
// the pages to be read when they are asked for.
TEST_F(CacheTest, AFileReadInOrderIsReadAheadWithoutReadingOverChanges)
{
    std::mt19937 rng(5);
    std::string model = pattern(rng, 64 * 4096);
    write_file(tmp.file("SCAN.DB"), model);
    dos_cache_configure(1024 * 1024);
    for (const int failing : {0, 4}) {
        SCOPED_TRACE(failing ? "the first read ahead fails" : "every read succeeds");
        int fh = dos_open("SCAN.DB");
        ASSERT_GE(fh, 0);
        char got[2];
        ASSERT_EQ(dos_pread(fh, got, 2, 20 * 4096 + 98), 2);
        const std::string changed = "changed" + std::to_string(failing);
        ASSERT_EQ(dos_pwrite(fh, changed.data(), unsigned(changed.size()), 20 * 4096 + 100),
                  int(changed.size()));
        model_write(model, 20 * 4096 + 100, changed);
        const std::string appended = pattern(rng, 3000);
        ASSERT_EQ(dos_pappend(fh, appended.data(), 3000, int32_t(model.size())), 3000);
        model += appended;

        const long reads = dos_call_count(FAULT_HOST_READ);
        dos_fault_arm(FAULT_HOST_READ, failing);
        std::string read;
        for (size_t at = 0; at < model.size(); at += 2) {
            const int n = dos_pread(fh, got, 2, int32_t(at));
            ASSERT_EQ(n, int(std::min<size_t>(2, model.size() - at))) << at;
            read.append(got, size_t(n));
        }
        dos_fault_clear();
        EXPECT_EQ(read, model);
        // 66 pages, one of them cached already: without reading ahead, 65 reads.
        EXPECT_LE(dos_call_count(FAULT_HOST_READ) - reads, 20 + (failing ? 15 : 0));
        EXPECT_EQ(dos_close(fh), 0);
        EXPECT_EQ(host("SCAN.DB"), model);
    }
}

// Writes are held back until a commit or close, gathered: adjacent changes go
// to the host in one write, and reads of cached pages read nothing from it.
TEST_F(CacheTest, WritesWaitForACommitAndGoBackGathered)
{
    write_file(tmp.file("OLD.DB"), "old contents");
    int fh = dos_open("OLD.DB");
    ASSERT_GE(fh, 0);
    const long host_writes = dos_call_count(FAULT_HOST_WRITE);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(dos_pwrite(fh, "0123456789", 10, 12 + 10 * i), 10);
    EXPECT_EQ(host("OLD.DB"), "old contents");
    EXPECT_EQ(dos_seek(fh, 0, DOS_SEEK_END), 1012); // counts what is not yet written
    const long host_reads = dos_call_count(FAULT_HOST_READ);
    char buf[16] = {};
    EXPECT_EQ(dos_pread(fh, buf, 15, 0), 15);
    EXPECT_STREQ(buf, "old contents012");
    EXPECT_EQ(dos_call_count(FAULT_HOST_READ), host_reads);
    EXPECT_EQ(dos_commit(fh), 0);
    EXPECT_EQ(dos_call_count(FAULT_HOST_WRITE), host_writes + 1);
    EXPECT_EQ(host("OLD.DB").size(), 1012u);
    EXPECT_EQ(dos_commit(fh), 0); // nothing left to write
    EXPECT_EQ(dos_call_count(FAULT_HOST_WRITE), host_writes + 1);

    // A write made to reach the file at once is there before any commit.
    EXPECT_EQ(dos_pwrite_now(fh, "NEW", 3, 0), 3);
    EXPECT_EQ(host("OLD.DB").substr(0, 12), "NEW contents");
    EXPECT_EQ(dos_close(fh), 0);
}

// Appends wait in one buffer until a commit, a read that reaches them, a write made
// at once, or 64 KiB of them; each time they go to the host in one write, before
// what follows them.
TEST_F(CacheTest, AppendsWaitAndGoBeforeWhatFollowsThem)
{
    int fh = dos_create("REC.DB");
    ASSERT_GE(fh, 0);
    ASSERT_EQ(dos_pwrite_now(fh, "head", 4, 0), 4);
    const long host_writes = dos_call_count(FAULT_HOST_WRITE);
    std::string model = "head";
    for (int i = 0; i < 50; i++) {
        const std::string record = "record" + std::to_string(i) + ";";
        ASSERT_EQ(dos_pappend(fh, record.data(), unsigned(record.size()), int32_t(model.size())),
                  int(record.size()));
        model += record;
    }
    EXPECT_EQ(host("REC.DB"), "head");
    EXPECT_EQ(dos_seek(fh, 0, DOS_SEEK_END), int32_t(model.size()));
    EXPECT_EQ(dos_call_count(FAULT_HOST_WRITE), host_writes);
    // A write made at once into them goes behind them, not under them.
    ASSERT_EQ(dos_pwrite_now(fh, "R", 1, 4), 1);
    model[4] = 'R';
    EXPECT_EQ(host("REC.DB"), model);
    EXPECT_EQ(dos_call_count(FAULT_HOST_WRITE), host_writes + 2);
    // A read that reaches held-back appends sees them.
    ASSERT_EQ(dos_pappend(fh, "tail", 4, int32_t(model.size())), 4);
    model += "tail";
    char got[8] = {};
    EXPECT_EQ(dos_pread(fh, got, 8, int32_t(model.size()) - 6), 6);
    EXPECT_EQ(std::string(got, 6), "9;tail");
    EXPECT_EQ(host("REC.DB"), model);
    // More than the buffer holds: the first part reaches the host on the way.
    const std::string block(1000, 'x');
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(dos_pappend(fh, block.data(), 1000, int32_t(model.size())), 1000);
        model += block;
    }
    EXPECT_GE(host("REC.DB").size(), model.size() - 64 * 1024);
    EXPECT_LT(host("REC.DB").size(), model.size());
    EXPECT_EQ(dos_commit(fh), 0);
    EXPECT_EQ(host("REC.DB"), model);
    // One that is no append (a hole before it) goes at once.
    ASSERT_EQ(dos_pappend(fh, "far", 3, int32_t(model.size()) + 10), 3);
    EXPECT_EQ(host("REC.DB").size(), model.size() + 13);
    EXPECT_EQ(dos_close(fh), 0);
}

// Held-back appends whose write fails are reported by the commit, and kept for the
// next one.
TEST_F(CacheTest, AFailedWriteOfAppendsIsReportedAndTriedAgain)
{
    int fh = dos_create("REC.DB");
    ASSERT_GE(fh, 0);
    ASSERT_EQ(dos_pappend(fh, "abc", 3, 0), 3);
    ASSERT_EQ(dos_pappend(fh, "def", 3, 3), 3);
    dos_fault_arm(FAULT_HOST_WRITE, 1);
    EXPECT_EQ(dos_commit(fh), -1);
    EXPECT_STREQ(dos_error_text(), std::strerror(EIO));
    EXPECT_EQ(host("REC.DB"), "");
    EXPECT_EQ(dos_commit(fh), 0);
    EXPECT_EQ(host("REC.DB"), "abcdef");
    EXPECT_EQ(dos_close(fh), 0);
}

// A write-back that fails is reported by the commit or close that needed it,
// with EIO, and what it was to write is not lost: the next try writes it.
TEST_F(CacheTest, AFailedWriteBackIsReportedByTheCommitOrClose)
{
    for (bool by_close : {false, true}) {
        SCOPED_TRACE(by_close ? "close" : "commit");
        int fh = dos_create("F.DB");
        ASSERT_GE(fh, 0);
        ASSERT_EQ(dos_pwrite(fh, "abc", 3, 0), 3);
        dos_fault_arm(FAULT_HOST_WRITE, 1);
        errno = 0;
        EXPECT_EQ(by_close ? dos_close(fh) : dos_commit(fh), -1);
        EXPECT_STREQ(dos_error_text(), std::strerror(EIO));
        if (by_close) {
            EXPECT_EQ(host("F.DB"), ""); // the handle is gone, and so are its pages
            continue;
        }
        EXPECT_EQ(host("F.DB"), "");
        EXPECT_EQ(dos_commit(fh), 0);
        EXPECT_EQ(host("F.DB"), "abc");
        EXPECT_EQ(dos_close(fh), 0);
    }
}

// A write-back that fails while the cache makes room is reported by the next
// commit, though a later try succeeded; until then writes go straight to the host.
TEST_F(CacheTest, AFailureWhileMakingRoomIsReportedByTheNextCommit)
{
    dos_cache_configure(2 * 4096 + 256); // two pages with their records
    int fh = dos_create("F.DB");
    ASSERT_GE(fh, 0);
    const std::string page(4096, 'p');
    ASSERT_EQ(dos_pwrite(fh, page.data(), 4096, 0), 4096);
    ASSERT_EQ(dos_pwrite(fh, page.data(), 4096, 4096), 4096);
    dos_fault_arm(FAULT_HOST_WRITE, 1);
    // Making room writes the file back: the first try fails, the second works.
    ASSERT_EQ(dos_pwrite(fh, page.data(), 4096, 8192), 4096);
    EXPECT_EQ(host("F.DB"), page + page);
    ASSERT_EQ(dos_pwrite(fh, "q", 1, 12288), 1);
    EXPECT_EQ(host("F.DB").size(), 12289u); // straight to the host, behind a hole
    EXPECT_EQ(dos_commit(fh), -1);
    EXPECT_EQ(host("F.DB"), page + page + page + "q");
    EXPECT_EQ(dos_commit(fh), 0);
    EXPECT_EQ(dos_close(fh), 0);
}

// A file truncated by a create while another handle has it open loses what that
// handle had written and not yet written back.
TEST_F(CacheTest, ACreateEmptiesTheFileForEveryHandle)
{
    int a = dos_create("T.DB");
    ASSERT_GE(a, 0);
    ASSERT_EQ(dos_pwrite(a, "first", 5, 0), 5);
    int b = dos_create("T.DB");
    ASSERT_GE(b, 0);
    EXPECT_EQ(dos_seek(a, 0, DOS_SEEK_END), 0);
    char buf[8];
    EXPECT_EQ(dos_pread(a, buf, 8, 0), 0);
    ASSERT_EQ(dos_pwrite(b, "xy", 2, 0), 2);
    EXPECT_EQ(dos_close(a), 0);
    EXPECT_EQ(dos_close(b), 0);
    EXPECT_EQ(host("T.DB"), "xy");
}

// A block marked as checked stays so while the cache holds its bytes unchanged: a
// write through any handle, a write straight to the host and the page leaving the
// cache clear the mark; bytes other than the page's, or a range that is not one
// whole page, are never marked. Marking touches neither errno nor the host.
TEST_F(CacheTest, ACheckedMarkLastsWhileThePageIsUnchanged)
{
    write_file(tmp.file("TREE.IDX"), std::string(16 * 512, 'b'));
    dos_cache_configure(4 * 1024); // seven pages of 512 bytes
    const int fh = dos_open("TREE.IDX"), other = dos_open("TREE.IDX");
    ASSERT_GE(fh, 0);
    ASSERT_GE(other, 0);
    ASSERT_EQ(dos_block_size(fh, 512), 0);
    char block[512], changed[512];
    std::memset(changed, 'c', sizeof changed);
    auto read_and_mark = [&](int32_t at) {
        ASSERT_EQ(dos_pread(fh, block, 512, at), 512);
        dos_mark_checked(fh, at, block, 512);
    };
    read_and_mark(1024);
    errno = 0;
    dos_mark_checked(fh, 2048, changed, 512); // not the bytes the page holds
    dos_mark_checked(fh, 3072, block, 512);   // a page not cached
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(dos_block_checked(fh, 1024, 512), 1);
    EXPECT_EQ(dos_block_checked(other, 1024, 512), 1); // one file, one page
    EXPECT_EQ(dos_block_checked(fh, 2048, 512), 0);
    EXPECT_EQ(dos_block_checked(fh, 3072, 512), 0);
    EXPECT_EQ(dos_block_checked(fh, 1024, 256), 0); // not a whole page
    EXPECT_EQ(dos_block_checked(fh, 1280, 512), 0); // not on a page's start
    EXPECT_EQ(dos_block_checked(99, 1024, 512), 0); // not a handle
    EXPECT_EQ(dos_commit(fh), 0);                   // nothing to write back
    EXPECT_EQ(dos_block_checked(fh, 1024, 512), 1);

    const struct {
        const char *what;
        std::function<void()> change;
    } changes[] = {
        {"a write through another handle",
         [&] { ASSERT_EQ(dos_pwrite(other, "x", 1, 1024 + 100), 1); }},
        {"a write of the same bytes", [&] { ASSERT_EQ(dos_pwrite(fh, block, 512, 1024), 512); }},
        {"a write straight to the host", [&] { ASSERT_EQ(dos_pwrite_now(fh, "y", 1, 1024), 1); }},
        {"the page leaving the cache",
         [&] {
             for (int32_t at = 4096; at < 16 * 512; at += 512)
                 ASSERT_EQ(dos_pread(fh, block, 512, at), 512);
         }},
    };
    for (const auto &c : changes) {
        SCOPED_TRACE(c.what);
        read_and_mark(1024);
        ASSERT_EQ(dos_block_checked(fh, 1024, 512), 1);
        ASSERT_EQ(dos_pwrite(fh, "z", 1, 1536), 1); // the next page: no change of this one
        ASSERT_EQ(dos_block_checked(fh, 1024, 512), 1);
        c.change();
        EXPECT_EQ(dos_block_checked(fh, 1024, 512), 0);
    }
    EXPECT_EQ(dos_close(other), 0);
    EXPECT_EQ(dos_close(fh), 0);
    EXPECT_EQ(dos_block_checked(fh, 1024, 512), 0); // a closed handle
}

// A block's transfers that carry its mark: a checked write of one whole page
// leaves it marked, as a write and a mark would; any other write does not; a read
// of one whole page tells its mark, as dos_block_checked does after it.
TEST_F(CacheTest, TransfersOfCheckedBlocksCarryTheMark)
{
    write_file(tmp.file("TREE.IDX"), std::string(16 * 512, 'b'));
    dos_cache_configure(4 * 1024);
    const int fh = dos_open("TREE.IDX");
    ASSERT_GE(fh, 0);
    ASSERT_EQ(dos_block_size(fh, 512), 0);
    char block[512], got[512];
    std::memset(block, 'k', sizeof block);
    int checked = -1;
    EXPECT_EQ(dos_pread_checked(fh, got, 512, 1024, &checked), 512);
    EXPECT_EQ(checked, 0); // read from the host: not checked

    ASSERT_EQ(dos_pwrite_checked(fh, block, 512, 1024), 512);
    EXPECT_EQ(dos_block_checked(fh, 1024, 512), 1);
    EXPECT_EQ(dos_pread_checked(fh, got, 512, 1024, &checked), 512);
    EXPECT_EQ(checked, 1);
    EXPECT_EQ(std::memcmp(got, block, 512), 0);
    EXPECT_EQ(dos_pread_checked(fh, got, 256, 1024, &checked), 256);
    EXPECT_EQ(checked, 0); // not the whole page
    EXPECT_EQ(dos_pread_checked(fh, got, 512, 1024 + 256, &checked), 512);
    EXPECT_EQ(checked, 0); // across two pages

    // Not one whole page: no mark, and what was marked loses it.
    ASSERT_EQ(dos_pwrite_checked(fh, block, 256, 1024), 256);
    EXPECT_EQ(dos_block_checked(fh, 1024, 512), 0);
    ASSERT_EQ(dos_pwrite_checked(fh, block, 512, 2048 + 256), 512);
    EXPECT_EQ(dos_block_checked(fh, 2048, 512), 0);
    EXPECT_EQ(dos_block_checked(fh, 2560, 512), 0);
    // A plain write after a checked one clears the mark.
    ASSERT_EQ(dos_pwrite_checked(fh, block, 512, 3072), 512);
    ASSERT_EQ(dos_pwrite(fh, block, 512, 3072), 512);
    EXPECT_EQ(dos_block_checked(fh, 3072, 512), 0);

    // A failed read leaves no mark; the written bytes reach the file at the close.
    EXPECT_EQ(dos_pread_checked(fh, got, 512, -1, &checked), -1);
    EXPECT_EQ(checked, 0);
    EXPECT_EQ(dos_pread_checked(99, got, 512, 0, &checked), -1);
    EXPECT_EQ(checked, 0);
    EXPECT_EQ(dos_close(fh), 0);
    EXPECT_EQ(host("TREE.IDX").substr(1024, 512), std::string(512, 'k'));

    // Without the cache the transfers are plain ones, and nothing is marked.
    dos_cache_configure(0);
    const int plain = dos_open("TREE.IDX");
    ASSERT_GE(plain, 0);
    ASSERT_EQ(dos_pwrite_checked(plain, block, 512, 0), 512);
    EXPECT_EQ(dos_pread_checked(plain, got, 512, 0, &checked), 512);
    EXPECT_EQ(checked, 0);
    EXPECT_EQ(host("TREE.IDX").substr(0, 512), std::string(512, 'k'));
    EXPECT_EQ(dos_close(plain), 0);
}

// Turned off, every transfer goes to the host at once.
TEST_F(CacheTest, WithoutTheCacheWritesReachTheFileAtOnce)
{
    dos_cache_configure(0);
    int fh = dos_create("U.DB");
    ASSERT_GE(fh, 0);
    ASSERT_EQ(dos_pwrite(fh, "now", 3, 0), 3);
    EXPECT_EQ(host("U.DB"), "now");
    EXPECT_EQ(dos_commit(fh), 0);
    EXPECT_EQ(dos_close(fh), 0);
}
