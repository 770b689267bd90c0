// The layout of keys and descriptors, and their order under I_compare.
#include "isam/tests/isam_fixture.h"

#include <cstring>
#include <random>

namespace {

std::vector<uint8_t> key(std::initializer_list<int> prefix, const char *text = "")
{
    std::vector<uint8_t> k(prefix.begin(), prefix.end());
    // Byte by byte: a range insert here draws a false out-of-bounds warning from
    // g++ 12 at -O2.
    for (const char *p = text; *p; p++)
        k.push_back((uint8_t)*p);
    return k;
}

int compare(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    return I_compare(a.data(), (int)a.size(), b.data(), (int)b.size());
}

TEST(KeysTest, Order)
{
    uint8_t off255[5], off256[5], size255[3], size256[3];
    I_offset_key(255, off255);
    I_offset_key(256, off256);
    I_size_key(255, size255);
    I_size_key(256, size256);
    auto o255 = std::vector<uint8_t>(off255, off255 + 5),
         o256 = std::vector<uint8_t>(off256, off256 + 5);
    auto s255 = std::vector<uint8_t>(size255, size255 + 3),
         s256 = std::vector<uint8_t>(size256, size256 + 3);
    EXPECT_EQ(o256, (std::vector<uint8_t>{0xFE, 0, 0, 1, 0}));
    EXPECT_EQ(s256, (std::vector<uint8_t>{0xFF, 1, 0}));

    const struct {
        std::vector<uint8_t> a, b;
        int expected;
    } cases[] = {
        {{}, {}, 0},
        {{}, key({1}, "A"), -1},
        {key({1}, "A"), {}, 1},
        {key({1}, "readme.txt"), key({1}, "README.TXT"), 0},
        {key({1}, "AB"), key({1}, "ABC"), -1},
        {{1, 'A', 'B', 0}, {1, 'A', 'B', 'C', 0}, -1}, // a shorter first field first
        {key({1}, "["), key({1}, "a"), 1},             // '[' is above 'A' once a is folded
        {key({0}, "Physical Index"), key({1}), -1},
        {key({1}, "zzz"), key({2}), -1},
        {key({0x60}, "zzz"), o255, -1},
        {o255, o256, -1},
        {o256, s255, -1},
        {s255, s256, -1},
        {key({0xFE}, "a"), key({0xFE}, "A"), 1}, // free-space keys: plain bytes
        {key({1}, "\xE9"), key({1}, "\xC9"), 1}, // only a to z are folded
        // Long keys: equal stretches, case differences and the first real difference
        // before, at and past the eighth byte.
        {key({1}, "Same-Prefix-Long-Name"), key({1}, "same-prefix-long-name"), 0},
        {key({1}, "same-prefix-long-x"), key({1}, "same-prefix-long-y"), -1},
        {key({1}, "abcdefghijklmnop"), key({1}, "ABCDEFGHIJKLMNOQ"), -1},
        {key({1}, "abcdefg["), key({1}, "ABCDEFGa"), 1},
        {key({1}, "abcdefgh"), key({1}, "abcdefgh-and-more"), -1},
        {key({0xFE}, "same-prefix-a"), key({0xFE}, "same-prefix-B"), 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(compare(c.a, c.b), c.expected);
        EXPECT_EQ(compare(c.b, c.a), -c.expected);
    }
}

// The order byte by byte, as the keys are defined to compare.
int reference_compare(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    if (a.empty() || b.empty())
        return a.empty() ? (b.empty() ? 0 : -1) : 1;
    const bool binary = a[0] == 0xFE || a[0] == 0xFF;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) {
        int p = binary ? a[i] : ascii_upper(a[i]), q = binary ? b[i] : ascii_upper(b[i]);
        if (p != q)
            return p < q ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

TEST(KeysTest, OrderOfRandomKeysIsTheByteByByteOrder)
{
    // Pairs that share a stretch of up to 40 bytes (in either case) and then differ
    // in one byte of any value, near the letters' edges most of all.
    std::mt19937 rng(12);
    const uint8_t edges[] = {0,   '@', 'A',  'Z',  '[',  '`',  'a',
                             'z', '{', 0x7F, 0x80, 0xC1, 0xE1, 0xFF};
    auto any_byte = [&] { return rng() % 2 ? edges[rng() % sizeof edges] : uint8_t(rng() % 256); };
    for (int round = 0; round < 50000; round++) {
        std::vector<uint8_t> a, b;
        const uint8_t prefix = rng() % 4 == 0 ? uint8_t(0xFE + rng() % 2) : uint8_t(rng() % 0x61);
        a.push_back(prefix);
        b.push_back(prefix);
        const size_t shared = rng() % 41;
        for (size_t i = 0; i < shared; i++) {
            const uint8_t c = any_byte();
            a.push_back(c);
            b.push_back(uint8_t(rng() % 2 ? ascii_lower(c) : ascii_upper(c)));
        }
        for (size_t i = rng() % 10; i > 0; i--)
            a.push_back(any_byte());
        for (size_t i = rng() % 10; i > 0; i--)
            b.push_back(any_byte());
        ASSERT_EQ(compare(a, b), reference_compare(a, b)) << "round " << round;
        ASSERT_EQ(compare(b, a), reference_compare(b, a)) << "round " << round;
    }
}

TEST(KeysTest, Descriptors)
{
    uint8_t buf[32];
    EXPECT_EQ(I_mkdesc(iphysical, nullptr, buf, sizeof buf), 16);
    EXPECT_EQ(std::memcmp(buf, "\0Physical Index\0", 16), 0);
    const char *fields[] = {"dsn", nullptr};
    EXPECT_EQ(I_mkdesc("DSN", fields, buf, sizeof buf), 9);
    EXPECT_EQ(std::memcmp(buf, "\0DSN\0dsn\0", 9), 0);
    EXPECT_EQ(I_mkdesc("DSN", fields, buf, 9), 9);
    isam_errno = 0;
    EXPECT_EQ(I_mkdesc("DSN", fields, buf, 8), -1);
    EXPECT_EQ(isam_errno, 11);
    EXPECT_EQ(I_mkdesc("DSN", nullptr, buf, 4), -1);
}

TEST(KeysTest, RecordKeys)
{
    int16_t fields[] = {5, 0};
    isam_index index = {};
    index.number = 3;
    index.nkeyfields = 2;
    index.keyfields = fields;
    const char *values[] = {"README.TXT", "1", "2", "3", "4", "C:\\DOS\\", nullptr};
    uint8_t buf[64];
    EXPECT_EQ(I_mkkey(&index, values, buf, sizeof buf), 1 + 8 + 11);
    EXPECT_EQ(std::memcmp(buf, "\003C:\\DOS\\\0README.TXT\0", 20), 0);
    EXPECT_EQ(I_mkkey(&index, values, buf, 20), 20);
    EXPECT_EQ(I_mkkey(&index, values, buf, 19), -1);
    EXPECT_EQ(isam_errno, 11);

    // An empty value, null or "", ends the key: the data file stores both alike.
    values[0] = "";
    EXPECT_EQ(I_mkkey(&index, values, buf, sizeof buf), 1 + 8);
    values[5] = nullptr;
    EXPECT_EQ(I_mkkey(&index, values, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 3);
}

} // namespace
