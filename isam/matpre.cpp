// Key format: the prefixes that tell the kinds of key apart, the name of the
// Physical Index, the order of keys (I_compare) and the test of which index a
// tree's current key belongs to (I_mat_prefix).
#include "cbt/cbt.h"
#include "isam/isamint.h"

#include <bit>
#include <cstdint>
#include <cstring>

uint8_t I_pfx_index = 0x00;
uint8_t I_pfx_offset = 0xFE;
uint8_t I_pfx_size = 0xFF;

const char *iphysical = "Physical Index";

namespace {

// Eight key bytes as one word, the first byte lowest, whatever the host's order.
uint64_t eight_bytes(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}

// The eight bytes of a word with a to z upper-cased, as ascii_upper does each.
uint64_t upper_eight(uint64_t v)
{
    constexpr uint64_t ones = 0x0101010101010101u;
    constexpr uint64_t highs = 0x8080808080808080u;
    const uint64_t low7 = v & ~highs;
    const uint64_t from_a = low7 + (0x80 - 'a') * ones;     // high bit: low7 >= 'a'
    const uint64_t past_z = low7 + (0x80 - 'z' - 1) * ones; // high bit: low7 > 'z'
    const uint64_t lower = from_a & ~past_z & ~v & highs;   // and the byte below 0x80
    return v - (lower >> 2);                                // 0x80 >> 2 is 'a' - 'A'
}

// Byte k of a word (the first byte is byte 0).
int byte_of(uint64_t v, int k) { return int(v >> (8 * k) & 0xFF); }

} // namespace

int I_compare(const void *a, int alen, const void *b, int blen)
{
    const uint8_t *x = static_cast<const uint8_t *>(a);
    const uint8_t *y = static_cast<const uint8_t *>(b);
    if (alen <= 0)
        return blen <= 0 ? 0 : -1;
    if (blen <= 0)
        return 1;

    // Free-space keys hold binary numbers: plain bytes. Every other key holds
    // text: compared without regard to case.
    const bool binary = x[0] == I_pfx_offset || x[0] == I_pfx_size;
    const int n = alen < blen ? alen : blen;
    int i = 0;
    // Eight bytes at a time, upper-cased together; the first byte that differs
    // then decides, as it does in the loop below.
    for (; i + 8 <= n; i += 8) {
        uint64_t p = eight_bytes(x + i), q = eight_bytes(y + i);
        if (p == q)
            continue;
        if (!binary) {
            p = upper_eight(p);
            q = upper_eight(q);
            if (p == q)
                continue;
        }
        const int k = std::countr_zero(p ^ q) / 8;
        return byte_of(p, k) < byte_of(q, k) ? -1 : 1;
    }
    // The last bytes of a key of eight or more as one more word, ending where the
    // shorter key ends: the bytes it shares with the word before were found equal,
    // so the first byte that differs in it is the first that differs at all.
    if (i < n && n >= 8) {
        uint64_t p = eight_bytes(x + n - 8), q = eight_bytes(y + n - 8);
        if (p != q && !binary) {
            p = upper_eight(p);
            q = upper_eight(q);
        }
        if (p != q) {
            const int k = std::countr_zero(p ^ q) / 8;
            return byte_of(p, k) < byte_of(q, k) ? -1 : 1;
        }
        i = n;
    }
    for (; i < n; i++) {
        if (x[i] == y[i])
            continue;
        int p = binary ? x[i] : ascii_upper(x[i]);
        int q = binary ? y[i] : ascii_upper(y[i]);
        if (p != q)
            return p < q ? -1 : 1;
    }
    if (alen == blen)
        return 0;
    return alen < blen ? -1 : 1;
}

int I_mat_prefix(cbt_tree *tree, int16_t number)
{
    uint8_t first = 0;
    int got = cbkey(tree, &first, 1);
    if (got != 1) {
        isam_errno = got == -1 ? IE_CBT : IE_NOCURRENT;
        return -1;
    }
    return first == (uint8_t)number ? 1 : 0;
}
