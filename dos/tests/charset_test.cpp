// Tests of the code page 437 characters in the host's character set.
#include "dos/charset.h"
#include "dos/tests/dos_test.h"

#include <clocale>

namespace {

class CharsetTest : public ::testing::Test {
  protected:
    void TearDown() override { cp437_reset(); }
    // LC_ALL overrides LC_CTYPE and LANG, so it alone decides the locale. It is set before the
    // reset so that the next cp437_host() call sees it.
    void locale(const char *name)
    {
        env.set("LC_ALL", name);
        cp437_reset();
    }
    EnvGuard env;
};

} // namespace

TEST_F(CharsetTest, FrameCharactersInUtf8)
{
    // This only finds out whether the host has the locale. Success also switches the program to
    // it, so "C" is put back before the characters are asked for.
    if (!std::setlocale(LC_CTYPE, "C.UTF-8"))
        GTEST_SKIP() << "no C.UTF-8 locale";
    std::setlocale(LC_CTYPE, "C");
    locale("C.UTF-8");
    const struct {
        unsigned char cp437;
        const char *utf8;
    } cases[] = {
        {0xC9, "\u2554"}, {0xCD, "\u2550"}, {0xBB, "\u2557"}, {0xBA, "\u2551"},
        {0xC8, "\u255A"}, {0xBC, "\u255D"}, {0x80, "\u00C7"}, {0xFF, "\u00A0"},
        {0xE1, "\u00DF"}, {'A', "A"},       {' ', " "},
    };
    // The cast prints the failing code as a number rather than as a raw byte.
    for (const auto &c : cases)
        EXPECT_STREQ(cp437_host(c.cp437), c.utf8) << int(c.cp437);
    // The question leaves the program's own locale as it was.
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
}

TEST_F(CharsetTest, TheBytesThemselvesElsewhere)
{
    locale("C");
    EXPECT_STREQ(cp437_host(0xC9), "\xC9");
    EXPECT_STREQ(cp437_host(0xCD), "\xCD");
    EXPECT_STREQ(cp437_host('x'), "x");
    EXPECT_EQ(cp437_host(0)[0], '\0');
}
