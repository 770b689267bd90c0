// Clock service: the time in whole seconds and its 24-character text.
#pragma once

#include <cstdint>

int32_t dos_time();
// "Sun Jan 01 12:00:00 1995\n" in local time, two-digit day; out holds 26 bytes.
char *dos_ctime(int32_t t, char *out);
