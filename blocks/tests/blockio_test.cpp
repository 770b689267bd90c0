// Whole-block transfers: offsets, short files, bad offsets and host failures.
#include "blocks/tests/fixture.h"

namespace {

// The 100-byte file holds block 0 of 64 bytes whole but only part of block 1, which would cover
// bytes 64 to 127.
class BlockIo : public BlocksTest {
  protected:
    void SetUp() override
    {
        BlocksTest::SetUp();
        write_host("F.DAT", std::string(100, 'x'));
        fh = dos_open("F.DAT");
        ASSERT_GE(fh, 0);
    }
    void TearDown() override
    {
        dos_close(fh);
        BlocksTest::TearDown();
    }
    int fh = -1;
};

TEST_F(BlockIo, WritesAndReadsBlocksAtTheirOffsetsAndLengthensTheFile)
{
    std::string block(64, 'B');
    long writes = dos_call_count(FAULT_WRITE);
    // Block 3 starts at 3 * 64 = 192 and ends at 256, so a single write takes the file from 100 to
    // 256 bytes.
    EXPECT_EQ(writeblk(fh, 3, 64, block.data()), 1);
    EXPECT_EQ(dos_call_count(FAULT_WRITE), writes + 1);
    std::string bytes = disk("F.DAT");
    ASSERT_EQ(bytes.size(), 256u);
    EXPECT_EQ(bytes.substr(0, 100), std::string(100, 'x'));
    EXPECT_EQ(bytes.substr(192), block);

    char back[64];
    long reads = dos_call_count(FAULT_READ);
    EXPECT_EQ(readblk(fh, 3, 64, back), 1);
    EXPECT_EQ(dos_call_count(FAULT_READ), reads + 1);
    EXPECT_EQ(as_text(back, 64), block);
    // Block 1 is whole now that the file reaches past byte 127. Its first 36 bytes are the old
    // ones at 64 to 99; the rest lie in the gap before block 3 and are not compared.
    EXPECT_EQ(readblk(fh, 1, 64, back), 1);
    EXPECT_EQ(as_text(back, 36), std::string(36, 'x'));
}

TEST_F(BlockIo, ReadOfABlockPartlyOrWhollyPastTheEndFails)
{
    char buf[101];
    EXPECT_EQ(readblk(fh, 0, 64, buf), 1);
    EXPECT_EQ(readblk(fh, 1, 64, buf), -1); // bytes 64..127 of a 100-byte file
    EXPECT_EQ(readblk(fh, 2, 64, buf), -1);
    // A block may end exactly at the end of the file; one byte more must fail.
    EXPECT_EQ(readblk(fh, 0, 100, buf), 1);
    EXPECT_EQ(readblk(fh, 0, 101, buf), -1);
}

TEST_F(BlockIo, OffsetsThatAreNegativeOrOverflowFailWithoutTouchingTheFile)
{
    struct Case {
        int32_t blkno;
        int size;
    };
    char buf[16] = {};
    // 0x10000 * 0x8000 is 2^31, one more than an int32_t holds. INT32_MIN * 16 would come out as 0
    // if cut to 32 bits, and -1 * -16 gives a harmless looking 16, so testing the product alone is
    // not enough.
    for (Case t : {Case{-1, 16}, Case{INT32_MIN, 16}, Case{0x10000, 0x8000}, Case{INT32_MAX, 2},
                   Case{0, -1}, Case{-1, -16}}) {
        SCOPED_TRACE(testing::Message() << t.blkno << " x " << t.size);
        long calls =
            dos_call_count(FAULT_READ) + dos_call_count(FAULT_WRITE) + dos_call_count(FAULT_SEEK);
        EXPECT_EQ(readblk(fh, t.blkno, t.size, buf), -1);
        EXPECT_EQ(writeblk(fh, t.blkno, t.size, buf), -1);
        EXPECT_EQ(dos_call_count(FAULT_READ) + dos_call_count(FAULT_WRITE) +
                      dos_call_count(FAULT_SEEK),
                  calls);
    }
    EXPECT_EQ(disk("F.DAT"), std::string(100, 'x'));
}

TEST_F(BlockIo, HostFailuresAndBadHandlesFail)
{
    char buf[16] = {};
    dos_fault_arm(FAULT_READ, 1);
    EXPECT_EQ(readblk(fh, 0, 16, buf), -1);
    dos_fault_arm(FAULT_WRITE, 1);
    EXPECT_EQ(writeblk(fh, 0, 16, buf), -1);
    EXPECT_EQ(disk("F.DAT"), std::string(100, 'x'));
    EXPECT_EQ(readblk(fh, 0, 16, buf), 1); // the faults were one-shot
    EXPECT_EQ(readblk(-1, 0, 16, buf), -1);
    EXPECT_EQ(writeblk(9999, 0, 16, buf), -1);
}

} // namespace
