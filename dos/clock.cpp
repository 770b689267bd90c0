// The clock: the time in whole seconds and its text in local time,
// "Sun Jan 01 12:00:00 1995\n" (the day of the month always in two digits).
#include "dos/clock.h"

#include <cstdio>
#include <cstring>
#include <ctime>

int32_t dos_time() { return int32_t(std::time(nullptr)); }

char *dos_ctime(int32_t t, char *out)
{
    static const char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t when = t;
    struct std::tm tm;
    if (!localtime_r(&when, &tm)) {
        std::snprintf(out, 26, "??? ??? ?? ??:??:?? ????\n");
        return out;
    }
    char text[64]; // room for any year; a 32-bit time stays within 1901 and 2038
    int n = std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %04d\n",
                          days[tm.tm_wday % 7], months[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour,
                          tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
    size_t len = n > 0 && n < 25 ? size_t(n) : 25;
    std::memcpy(out, text, len);
    out[len] = '\0';
    return out;
}
