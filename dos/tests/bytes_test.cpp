// Tests of the byte codec: the byte order of each width and the full range of
// values, signed fields included, through a write and a read.
#include "dos/bytes.h"

#include <cstring>
#include <gtest/gtest.h>

TEST(Bytes, EachWidthAndOrderPutsItsBytesWhereTheFormatSays)
{
    uint8_t b[4];
    put_le16(b, 0x1234);
    EXPECT_EQ(0, std::memcmp(b, "\x34\x12", 2));
    put_be16(b, 0x1234);
    EXPECT_EQ(0, std::memcmp(b, "\x12\x34", 2));
    put_le32(b, 0x89ABCDEFu);
    EXPECT_EQ(0, std::memcmp(b, "\xEF\xCD\xAB\x89", 4));
    put_be32(b, 0x89ABCDEFu);
    EXPECT_EQ(0, std::memcmp(b, "\x89\xAB\xCD\xEF", 4));
}

TEST(Bytes, WordsReadBackAsWrittenOverTheirWholeRange)
{
    const uint32_t values[] = {0,      1,      0x7F,    0x80,       0xFF,        0x100,      0x7FFF,
                               0x8000, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
    for (uint32_t v : values) {
        uint8_t b[4];
        put_le32(b, v);
        EXPECT_EQ(v, get_le32(b));
        put_be32(b, v);
        EXPECT_EQ(v, get_be32(b));
        put_le16(b, (uint16_t)v);
        EXPECT_EQ((uint16_t)v, get_le16(b));
        put_be16(b, (uint16_t)v);
        EXPECT_EQ((uint16_t)v, get_be16(b));
    }
    // A signed field comes back signed through the cast its reader makes.
    uint8_t b[4];
    put_le16(b, (uint16_t)(int16_t)-2);
    EXPECT_EQ(-2, (int16_t)get_le16(b));
    put_le32(b, (uint32_t)(int32_t)-70000);
    EXPECT_EQ(-70000, (int32_t)get_le32(b));
}

TEST(Bytes, BigEndianKeysSortAsTheirNumbers)
{
    uint8_t lo[4], hi[4];
    put_be32(lo, 0x000000FF);
    put_be32(hi, 0x00000100);
    EXPECT_LT(std::memcmp(lo, hi, 4), 0);
}

TEST(Bytes, CaseChangesOnlyAsciiLetters)
{
    for (int c = 0; c < 256; c++) {
        int up = c >= 'a' && c <= 'z' ? c - 32 : c;
        int down = c >= 'A' && c <= 'Z' ? c + 32 : c;
        EXPECT_EQ(up, ascii_upper(c)) << c;
        EXPECT_EQ(down, ascii_lower(c)) << c;
        EXPECT_EQ((char)up, ascii_upper((char)c)) << c;
        EXPECT_EQ((char)down, ascii_lower((char)c)) << c;
    }
}
