// Small text helpers of the program: the equality of names without regard to
// ASCII case (the case itself comes from the byte codec).
#pragma once

#include "dos/bytes.h"

inline bool same_text_any_case(const char *a, const char *b)
{
    for (; *a && *b; a++, b++)
        if (ascii_upper(*a) != ascii_upper(*b))
            return false;
    return *a == *b;
}
