// Setting the library up and sizing its pool: cbinit, cbbufsize, cbbufcnt,
// cbaddbufs, cbrmbufs.
#include "cbt/cbtint.h"

#include <cstdint>

namespace {

constexpr int MIN_BUFFERS = 4;

} // namespace

int cbinit(int count, int size)
{
    cbfcncode = CBF_INIT;
    if (B_cbtpool)
        return B_fail(CBE_INITED, CBC_BUFS);
    // Zero asks for the default of 5, while 1 to 3 and negative counts are raised to the minimum
    // of 4.
    if (count == 0)
        count = 5;
    if (size == 0)
        size = DEFAULT_BLKSIZE;
    if (count < MIN_BUFFERS)
        count = MIN_BUFFERS;
    // A size below 26, negative ones included, is replaced by the default and not raised to 26.
    if (size < 26)
        size = DEFAULT_BLKSIZE;
    // Offsets inside a block are 16-bit: no buffer can be larger.
    if (size > INT16_MAX)
        return B_fail(CBE_NOMEM, CBC_BUFS);
    B_cbtpool = mk_pool(size, count);
    if (!B_cbtpool)
        return B_fail(CBE_NOMEM, CBC_BUFS);
    B_bufsize = size;
    B_bufcnt = count;
    return 1;
}

int cbbufsize()
{
    cbfcncode = CBF_BUFSIZE;
    return B_bufsize;
}

int cbbufcnt()
{
    cbfcncode = CBF_BUFCNT;
    return B_bufcnt;
}

int cbaddbufs(int n)
{
    cbfcncode = CBF_ADDBUFS;
    if (!B_cbtpool) {
        B_fail(CBE_NOINIT, CBC_BUFS);
        return 0;
    }
    if (n <= 0)
        return 0;
    int added = expand_pool(B_cbtpool, n);
    if (added < n)
        B_fail(CBE_NOMEM, CBC_BUFS);
    // The pool may grow by less than was asked, so the count follows what was really added, even
    // when an error is set.
    B_bufcnt += added;
    return added;
}

int cbrmbufs(int n)
{
    cbfcncode = CBF_RMBUFS;
    if (!B_cbtpool) {
        B_fail(CBE_NOINIT, CBC_BUFS);
        return 0;
    }
    // The request is cut so that the minimum remains: with 10 buffers, removing 8 becomes removing
    // 6; with 4, nothing is removed.
    if (B_bufcnt - n < MIN_BUFFERS)
        n = B_bufcnt - MIN_BUFFERS;
    if (n <= 0)
        return 0;
    int removed = shrink_pool(B_cbtpool, n);
    B_bufcnt -= removed;
    return removed;
}
