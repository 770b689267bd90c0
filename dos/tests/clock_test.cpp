// Tests of the clock: whole seconds and the 24-character text in local time.
#include "dos/clock.h"
#include "dos/tests/dos_test.h"

#include <cstring>
#include <ctime>

namespace {

class ClockTest : public ::testing::Test {
  protected:
    void TearDown() override { tzset(); }
    // The new TZ must be in the environment before tzset() reads it.
    void zone(const char *tz)
    {
        env.set("TZ", tz);
        tzset();
    }
    EnvGuard env;
};

} // namespace

TEST_F(ClockTest, TextWithATwoDigitDayInLocalTime)
{
    // Room for 24 characters, the newline and the NUL, hence the length of 25 below.
    char buf[26];
    zone("UTC0");
    // 788961600 is 9131 whole days of 86400 seconds plus 43200, which is noon.
    EXPECT_STREQ(dos_ctime(788961600, buf), "Sun Jan 01 12:00:00 1995\n");
    EXPECT_EQ(std::strlen(buf), 25u);
    EXPECT_STREQ(dos_ctime(0, buf), "Thu Jan 01 00:00:00 1970\n");
    EXPECT_STREQ(dos_ctime(742746622, buf), "Thu Jul 15 14:30:22 1993\n");
    EXPECT_STREQ(dos_ctime(INT32_MAX, buf), "Tue Jan 19 03:14:07 2038\n");
    // POSIX offsets count westward, so -3 lies three hours ahead of UTC and noon becomes 15:00.
    zone("XST-3");
    EXPECT_STREQ(dos_ctime(788961600, buf), "Sun Jan 01 15:00:00 1995\n");
}

TEST_F(ClockTest, WholeSecondsOfNow)
{
    // Clock readings on both sides allow for a second that ticks over during the test.
    int32_t before = int32_t(std::time(nullptr));
    int32_t now = dos_time();
    EXPECT_GE(now, before);
    EXPECT_LE(now, int32_t(std::time(nullptr)));
}
