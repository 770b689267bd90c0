// Key format: the prefixes that tell the kinds of key apart, the name of the
// Physical Index, the order of keys (I_compare) and the test of which index a
// tree's current key belongs to (I_mat_prefix).
#include <cstring>

#include "cbt/cbt.h"
#include "isam/isamint.h"

uint8_t I_pfx_index = 0x00;
uint8_t I_pfx_offset = 0xFE;
uint8_t I_pfx_size = 0xFF;

const char *iphysical = "Physical Index";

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
    int binary = x[0] == I_pfx_offset || x[0] == I_pfx_size;
    int n = alen < blen ? alen : blen;
    for (int i = 0; i < n; i++) {
        // Equal bytes are equal either way: step over them eight at a time.
        while (i + 8 <= n && std::memcmp(x + i, y + i, 8) == 0)
            i += 8;
        if (i == n)
            break;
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
