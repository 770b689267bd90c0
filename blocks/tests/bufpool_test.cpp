// The buffer pool: making and resizing pools, opening block files, getting and
// giving back blocks, reuse in least-recently-used order with write-back,
// flushing and closing, and the error code of every failure a test can provoke.
#include "blocks/tests/fixture.h"

#include <cstring>
#include <functional>
#include <tuple>

namespace {

// Drives the buffer pool through small scenarios and checks each against three things: the return
// value with bufpool_err, the fields and order of the pool's buffers, and the bytes that reached
// the disk file. Pools are kept to a few buffers so that the order of gets and releases decides
// exactly which buffer is reused next. The helpers here report a failure without ending the test
// and hand the null on, so a test that uses the pointer itself has to assert it. dirty and touch
// give back the hold they take; get leaves the hold with the caller.
class Pool : public BlocksTest {
  protected:
    // The code in the message is the one open_blks left behind, so a failed setup shows its cause
    // at once.
    blk_file *open_ok(const char *name, buf_pool *pool)
    {
        blk_file *file = open_blks(name, pool);
        EXPECT_NE(file, nullptr) << name << ": code " << bufpool_err;
        return file;
    }

    // Each success adds one hold, to be paired with one rlse_blk or put_blk unless the test wants
    // the buffer kept out of reuse.
    uint8_t *get(blk_file *file, int32_t blkno)
    {
        auto *block = static_cast<uint8_t *>(get_blk(file, blkno));
        EXPECT_NE(block, nullptr) << "block " << blkno << ": code " << bufpool_err;
        return block;
    }

    // Get a block, overwrite its bytes from offset 2 on with c, and give it back
    // changed with the write deferred. The changed block.
    std::string dirty(blk_file *file, int32_t blkno, char c)
    {
        uint8_t *block = get(file, blkno);
        // The check in get does not stop the test, so without this return the memset below would
        // write through a null pointer.
        if (!block)
            return {};
        // The first two bytes are left alone because in block 0 they are the block size that
        // open_blks reads. The length comes from the file, not the pool: a 32-byte block in a
        // 64-byte buffer gets 30 bytes of c.
        std::memset(block + 2, c, file->blksize - 2);
        // The copy is taken while the block is still held; once it is given back, its buffer may
        // be reused for another block.
        std::string bytes = as_text(block, file->blksize);
        EXPECT_EQ(put_blk(file, block, 0), 1);
        return bytes;
    }

    // Get and release a block, leaving it cached clean.
    void touch(blk_file *file, int32_t blkno)
    {
        if (uint8_t *block = get(file, blkno)) {
            EXPECT_EQ(rlse_blk(file, block), 1);
        }
    }
};

using BufState = std::tuple<blk_buf *, int16_t, int16_t, int32_t, int16_t>;

// Copies the fields, so a snapshot taken before a call can be compared with one taken after it.
// The address comes first in each entry, which makes a change of order show up even when the other
// fields match. Tests use front() for the head of the pool and back() for its tail.
std::vector<BufState> states(const buf_pool *pool)
{
    std::vector<BufState> out;
    for (blk_buf *buf : buffers(pool))
        out.emplace_back(buf, buf->users, buf->fh, buf->blkno, buf->dirty);
    return out;
}

// Block numbers from the least to the most recently used buffer. A buffer that holds no block
// shows as -1.
std::vector<int32_t> blknos(const buf_pool *pool)
{
    std::vector<int32_t> out;
    for (blk_buf *buf : buffers(pool))
        out.push_back(buf->blkno);
    return out;
}

// ---- Pools

TEST_F(Pool, MkPoolMakesEmptyZeroFilledBuffers)
{
    // A value other than success is planted first, so the check below proves that the call stores
    // its code rather than leaving the old one.
    bufpool_err = 99;
    buf_pool *pool = mk_pool(64, 3);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(bufpool_err, BP_OK);
    EXPECT_EQ(is_member(&pool_list, pool), 1);
    EXPECT_EQ(pool->blksize, 64);
    ASSERT_EQ(buffers(pool).size(), 3u);
    for (blk_buf *buf : buffers(pool)) {
        // A handle and block number of -1 mark a buffer as empty. Zero would not do, since 0 is a
        // valid block number.
        EXPECT_EQ(std::make_tuple(buf->users, buf->fh, buf->blkno, buf->dirty),
                  std::make_tuple(0, -1, -1, 0));
        EXPECT_EQ(as_text(buf->data, 64), std::string(64, '\0'));
    }
    expect_sound(pool);
}

TEST_F(Pool, APoolWithoutBuffersIsLiveButHasNoBufferToGive)
{
    make_file("F.IDX", 64, 2);
    buf_pool *pool = mk_pool(64, 0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->head, nullptr);
    EXPECT_EQ(pool->tail, nullptr);
    // Opening works even here, so reading the size word does not depend on a free buffer; the
    // shortage appears at the first get_blk or empty_blk.
    blk_file *f = open_ok("F.IDX", pool);
    EXPECT_EQ(get_blk(f, 0), nullptr);
    EXPECT_EQ(bufpool_err, BP_NO_BUFFER);
    EXPECT_EQ(empty_blk(f, 2), nullptr);
    EXPECT_EQ(bufpool_err, BP_NO_BUFFER);
}

TEST_F(Pool, MkPoolRefusesBlockSizesNoBufferCanHave)
{
    // 32768 is one past the largest signed 16-bit value, so it is the first size refused at the
    // upper end; -1 is the first refused below zero.
    for (int size : {-1, -512, 32768, 100000}) {
        EXPECT_EQ(mk_pool(size, 2), nullptr) << size;
        EXPECT_EQ(bufpool_err, BP_NO_MEMORY);
    }
    EXPECT_EQ(pool_list, nullptr);
}

TEST_F(Pool, ExpandedBuffersAreTheFirstToBeChosen)
{
    make_file("F.IDX", 64, 2);
    buf_pool *pool = mk_pool(64, 1);
    blk_file *f = open_ok("F.IDX", pool);
    // Fills the only buffer, so that the pool has something cached to lose if the new buffer were
    // put in the wrong place.
    touch(f, 0);
    blk_buf *old = pool->head;

    EXPECT_EQ(expand_pool(pool, 1), 1);
    EXPECT_EQ(bufpool_err, BP_OK);
    EXPECT_NE(pool->head, old);
    EXPECT_EQ(pool->head->fh, -1);
    // The new empty buffer is at the head, so block 1 goes there and moves to the tail. Had the
    // old buffer been taken instead, the list would read -1, 1.
    touch(f, 1);
    EXPECT_EQ(blknos(pool), (std::vector<int32_t>{0, 1})); // block 0 stayed cached
    expect_sound(pool);
}

TEST_F(Pool, ShrinkRemovesOnlyUnheldBuffersAndWritesDirtyOnesFirst)
{
    make_file("F.IDX", 64, 4);
    // The four buffers end up as one held (block 0), one dirty (block 1), one clean (block 2) and
    // one still empty. Asking for 10 can therefore remove 3.
    buf_pool *pool = mk_pool(64, 4);
    blk_file *f = open_ok("F.IDX", pool);
    uint8_t *held = get(f, 0);
    std::string changed = dirty(f, 1, 'D');
    touch(f, 2);

    EXPECT_EQ(shrink_pool(pool, 10), 3);
    EXPECT_EQ(bufpool_err, BP_OK);
    ASSERT_EQ(buffers(pool).size(), 1u);
    EXPECT_EQ(pool->head->data, held);
    EXPECT_EQ(disk_block("F.IDX", 64, 1), changed);
    expect_sound(pool);
}

TEST_F(Pool, ShrinkingTheMostRecentlyUsedBufferLeavesTailOnItsPredecessor)
{
    make_file("F.IDX", 64, 4);
    buf_pool *pool = mk_pool(64, 3);
    blk_file *f = open_ok("F.IDX", pool);
    uint8_t *a = get(f, 0), *b = get(f, 1);
    touch(f, 2); // the only unheld buffer, at tail
    blk_buf *before = buf_of(pool, b);

    // Taking out the last buffer has to move tail back to the one before it, or the pool would
    // keep pointing at a buffer that is no longer in its list.
    EXPECT_EQ(shrink_pool(pool, 1), 1);
    EXPECT_EQ(pool->tail, before);
    expect_sound(pool);

    rlse_blk(f, a);
    rlse_blk(f, b);
    // With both holds gone the request for 5 stops at the 2 buffers left, and both ends of the
    // list must become null.
    EXPECT_EQ(shrink_pool(pool, 5), 2);
    EXPECT_EQ(pool->head, nullptr);
    EXPECT_EQ(pool->tail, nullptr);
    // Growing from an empty list has to set head and tail alike; the get below then shows that the
    // rebuilt list is usable.
    EXPECT_EQ(expand_pool(pool, 2), 2);
    uint8_t *c = get(f, 3);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(as_text(c, 64), block_bytes(64, 3));
    expect_sound(pool);
}

TEST_F(Pool, FreePoolWritesBackEveryDirtyBlockHeldOrNot)
{
    make_file("F.IDX", 64, 4);
    make_file("G.IDX", 32, 4);
    buf_pool *pool = mk_pool(64, 3);
    blk_file *f = open_ok("F.IDX", pool), *g = open_ok("G.IDX", pool);
    std::string f1 = dirty(f, 1, 'F');
    std::string g2 = dirty(g, 2, 'G');
    get(g, 2); // held again, still dirty

    // Freeing ends every hold, so a held dirty block gets its last chance to be written here.
    EXPECT_EQ(free_pool(pool), 1);
    EXPECT_EQ(bufpool_err, BP_OK);
    EXPECT_EQ(pool_list, nullptr);
    EXPECT_EQ(disk_block("F.IDX", 64, 1), f1);
    EXPECT_EQ(disk_block("G.IDX", 32, 2), g2);
    // Four blocks of 32 bytes. A write placed by the pool's block size would start at 2 * 64 = 128
    // and lengthen the file.
    EXPECT_EQ(disk("G.IDX").size(), 128u);
}

TEST_F(Pool, FreePoolThatCannotWriteBackStillFreesThePool)
{
    make_file("F.IDX", 64, 2);
    buf_pool *pool = mk_pool(64, 2);
    blk_file *f = open_ok("F.IDX", pool);
    dirty(f, 1, 'F');
    dos_fault_arm(FAULT_WRITE, 1);
    EXPECT_EQ(free_pool(pool), -1);
    EXPECT_EQ(bufpool_err, BP_IO);
    EXPECT_EQ(pool_list, nullptr);
    // The change is lost with the pool: the file still has its old block, and the return value is
    // the only notice the caller gets.
    EXPECT_EQ(disk_block("F.IDX", 64, 1), block_bytes(64, 1));
}

// ---- Opening block files

TEST_F(Pool, OpenLearnsTheBlockSizeFromTheFilesFirstWord)
{
    buf_pool *pool = mk_pool(512, 2);
    // 512 fills the pool's buffers exactly, 256 leaves part of each unused, and 2 is the smallest
    // size accepted, a block that is nothing but its own size word.
    for (int size : {512, 256, 2}) {
        SCOPED_TRACE(size);
        make_file("F.IDX", size, 1);
        bufpool_err = 99;
        blk_file *f = open_ok("C:\\F.IDX", pool);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(bufpool_err, BP_OK);
        EXPECT_EQ(f->blksize, size);
        EXPECT_EQ(f->pool, pool);
        EXPECT_EQ(is_member(&blkfile_list, f), 1);
        // Closed in each round so that the next one can remake the same file under the same name.
        EXPECT_EQ(close_blks(f), 1);
    }
}

TEST_F(Pool, OpenFailuresLeaveNoFileOpenOrListed)
{
    buf_pool *pool = mk_pool(512, 2);
    // Filled with zeros and not made by mk_pool, so it is absent from pool_list although it is a
    // readable record.
    buf_pool not_a_pool{};
    const std::string good = block_bytes(512, 0);
    struct Case {
        const char *what;
        const char *name;
        std::string bytes;
        int fault; // a dos_fault_op to arm, or -1
        buf_pool *pool;
        int16_t code;
    };
    // The size word is stored low byte first and read as signed: ff 7f is 32767, 01 00 is 1 and ff
    // ff is -1. Sizes below 2 give BP_IO, as unreadable files do, while a proper size too large
    // for the pool's 512 gives BP_BLKSIZE. The explicit lengths are needed because a string
    // literal would end at its first zero byte.
    const Case cases[] = {
        {"missing file", "NONE.IDX", good, -1, pool, BP_IO},
        {"no name", nullptr, good, -1, pool, BP_IO},
        {"empty file", "F.IDX", "", -1, pool, BP_IO},
        {"one byte", "F.IDX", std::string(1, '\0'), -1, pool, BP_IO},
        {"block size above the pool's", "F.IDX", block_bytes(1024, 0), -1, pool, BP_BLKSIZE},
        {"block size 32767", "F.IDX", std::string("\xff\x7f", 2), -1, pool, BP_BLKSIZE},
        {"block size 0", "F.IDX", std::string(512, '\0'), -1, pool, BP_IO},
        {"block size 1", "F.IDX", std::string("\x01\x00", 2), -1, pool, BP_IO},
        {"negative block size", "F.IDX", std::string("\xff\xff", 2) + std::string(510, 'x'), -1,
         pool, BP_IO},
        {"open fails", "F.IDX", good, FAULT_OPEN, pool, BP_IO},
        {"size word unreadable", "F.IDX", good, FAULT_READ, pool, BP_IO},
        {"pool not live", "F.IDX", good, -1, &not_a_pool, BP_NOT_POOL},
        {"no pool", "F.IDX", good, -1, nullptr, BP_NOT_POOL},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.what);
        write_host("F.IDX", t.bytes);
        int fds = open_fds();
        // Armed last, so that the fault meets open_blks and not the preparation of the case.
        if (t.fault >= 0)
            dos_fault_arm(static_cast<dos_fault_op>(t.fault), 1);
        EXPECT_EQ(open_blks(t.name, t.pool), nullptr);
        EXPECT_EQ(bufpool_err, t.code);
        EXPECT_EQ(blkfile_list, nullptr);
        // In the size cases the file is already open when the fault is found, so the failing path
        // has to close it again.
        EXPECT_EQ(open_fds(), fds);
        // A fault that was not used up would otherwise strike in the next case.
        dos_fault_clear();
    }
}

// ---- Getting and giving back blocks

TEST_F(Pool, GetReadsABlockOnceAndSharesItWhileHeld)
{
    make_file("F.IDX", 64, 4);
    buf_pool *pool = mk_pool(64, 3);
    blk_file *f = open_ok("F.IDX", pool);
    // Counted from here because opening the file has already read its size word.
    long reads = dos_call_count(FAULT_READ);

    uint8_t *b2 = get(f, 2);
    ASSERT_NE(b2, nullptr);
    EXPECT_EQ(bufpool_err, BP_OK);
    EXPECT_EQ(as_text(b2, 64), block_bytes(64, 2));
    EXPECT_EQ(get_blk(f, 2), b2);
    blk_buf *buf = buf_of(pool, b2);
    EXPECT_EQ(std::make_tuple(buf->users, buf->fh, buf->blkno, buf->len, buf->dirty),
              std::make_tuple(2, f->fh, 2, 64, 0));
    // Getting a block moves its buffer to the tail, the most recently used end.
    EXPECT_EQ(pool->tail, buf);

    EXPECT_EQ(rlse_blk(f, b2), 1);
    EXPECT_EQ(rlse_blk(f, b2), 1);
    EXPECT_EQ(buf->users, 0);
    EXPECT_EQ(get_blk(f, 2), b2); // still cached
    // Three gets so far and one read: the second found the block held, the third found it unheld
    // but still cached.
    EXPECT_EQ(dos_call_count(FAULT_READ), reads + 1);
    EXPECT_EQ(rlse_blk(f, b2), 1);
    EXPECT_EQ(rlse_blk(f, b2), -1); // one release too many
    EXPECT_EQ(bufpool_err, BP_NOT_FILE);
    // The refused release must not take the count to -1, which would upset the next hold.
    EXPECT_EQ(buf->users, 0);
    expect_sound(pool);
}

// The holder's mark on a block lasts while the block stays in its buffer, changed
// or not, and is gone once the buffer holds a block read or emptied anew; it is
// given only on held blocks.
TEST_F(Pool, TheCheckedMarkLastsWhileTheBlockStaysInItsBuffer)
{
    make_file("F.IDX", 64, 4);
    buf_pool *pool = mk_pool(64, 2);
    blk_file *f = open_ok("F.IDX", pool);
    uint8_t *b1 = get(f, 1);
    EXPECT_EQ(blk_is_checked(f, b1), 0);
    blk_mark_checked(f, b1);
    EXPECT_EQ(blk_is_checked(f, b1), 1);
    EXPECT_EQ(put_blk(f, b1, 0), 1);
    EXPECT_EQ(blk_is_checked(f, b1), 0); // not held
    ASSERT_EQ(get(f, 1), b1);
    EXPECT_EQ(blk_is_checked(f, b1), 1);
    EXPECT_EQ(rlse_blk(f, b1), 1);
    // Block 2 takes the unused buffer, which leaves block 1's as the least recently used, so block
    // 3 takes that one. Block 1 then comes back in the buffer that held block 2.
    touch(f, 2);
    touch(f, 3);                // block 1's buffer taken for block 3
    uint8_t *again = get(f, 1); // read again, into the other buffer
    EXPECT_EQ(blk_is_checked(f, again), 0);
    EXPECT_EQ(rlse_blk(f, again), 1);
    blk_mark_checked(f, again); // given back: refused
    // The block is still cached and is not read again, so a mark wrongly stored by the refused
    // call would show up here.
    ASSERT_EQ(get(f, 1), again);
    EXPECT_EQ(blk_is_checked(f, again), 0);
    blk_mark_checked(f, again);
    EXPECT_EQ(rlse_blk(f, again), 1);
    touch(f, 3); // the other buffer used last: block 1's is the one to reuse
    // empty_blk reads nothing, so the mark has to be cleared on this path as well as on the one
    // that reads a block in.
    uint8_t *emptied = static_cast<uint8_t *>(empty_blk(f, 0));
    EXPECT_EQ(emptied, again);
    EXPECT_EQ(blk_is_checked(f, emptied), 0);
    EXPECT_EQ(rlse_blk(f, emptied), 1);
    expect_sound(pool);
}

TEST_F(Pool, AFailedReadLeavesTheChosenBufferEmptyAndUnheld)
{
    // Two whole blocks and 10 bytes more: block 2 starts at 128, and only 10 of its 64 bytes
    // exist.
    write_host("F.IDX", block_bytes(64, 0) + block_bytes(64, 1) + std::string(10, 'p'));
    buf_pool *pool = mk_pool(64, 2);
    blk_file *f = open_ok("F.IDX", pool);
    // Puts block 0 at the tail and leaves the empty buffer at the head, where each failing case
    // below picks it again.
    touch(f, 0);
    struct Case {
        const char *what;
        int32_t blkno;
        bool fault;
    };
    // 0x2000000 * 64 is 2 to the power 31, one more than a signed 32-bit offset can hold.
    for (Case t : {Case{"partly past the end", 2, false}, Case{"wholly past the end", 5, false},
                   Case{"negative block number", -1, false},
                   Case{"offset beyond 32 bits", 0x2000000, false}, Case{"read fails", 1, true}}) {
        SCOPED_TRACE(t.what);
        if (t.fault)
            dos_fault_arm(FAULT_READ, 1);
        EXPECT_EQ(get_blk(f, t.blkno), nullptr);
        EXPECT_EQ(bufpool_err, BP_IO);
        // The buffer must not keep the number of the block it failed to read, or a later get would
        // find it as cached and hand out wrong bytes.
        EXPECT_EQ(states(pool).front(), BufState(pool->head, 0, -1, -1, 0));
        EXPECT_EQ(pool->tail->blkno, 0); // the cached block was not the one chosen
        expect_sound(pool);
    }
}

TEST_F(Pool, UseOrderDecidesWhichBufferIsReused)
{
    make_file("F.IDX", 64, 5);
    buf_pool *pool = mk_pool(64, 3);
    blk_file *f = open_ok("F.IDX", pool);
    touch(f, 0);
    touch(f, 1);
    touch(f, 2);
    touch(f, 0); // found again: now the most recently used
    EXPECT_EQ(blknos(pool), (std::vector<int32_t>{1, 2, 0}));
    // Block 1 heads the list, so its buffer is taken. Had finding block 0 again not moved it,
    // block 0 would have been dropped instead.
    touch(f, 3);
    EXPECT_EQ(blknos(pool), (std::vector<int32_t>{2, 0, 3}));
    // A get that finds its block cached moves it too: 2, 0, 3 becomes 0, 3, 2.
    uint8_t *b2 = get(f, 2);
    EXPECT_EQ(blknos(pool), (std::vector<int32_t>{0, 3, 2}));
    touch(f, 4); // block 0's buffer, the least recently used unheld one
    EXPECT_EQ(blknos(pool), (std::vector<int32_t>{3, 2, 4}));
    rlse_blk(f, b2);
    expect_sound(pool);
}

TEST_F(Pool, ADirtyBlockIsWrittenToItsOwnFileAndBlockBeforeItsBufferIsReused)
{
    make_file("F.IDX", 64, 4);
    make_file("G.IDX", 32, 4);
    buf_pool *pool = mk_pool(64, 2);
    blk_file *f = open_ok("F.IDX", pool), *g = open_ok("G.IDX", pool);
    std::string f1 = dirty(f, 1, 'F');
    std::string g3 = dirty(g, 3, 'G');
    long writes = dos_call_count(FAULT_WRITE);

    uint8_t *f2 = get(f, 2); // takes F1's buffer, the least recently used
    ASSERT_NE(f2, nullptr);
    EXPECT_EQ(bufpool_err, BP_OK);
    EXPECT_EQ(as_text(f2, 64), block_bytes(64, 2));
    // One write only: the block whose buffer is needed goes out, and G's dirty block stays
    // deferred.
    EXPECT_EQ(dos_call_count(FAULT_WRITE), writes + 1);
    // The write must use the file and block number the buffer had before it was given to block 2.
    EXPECT_EQ(disk_block("F.IDX", 64, 1), f1);
    EXPECT_EQ(disk_block("F.IDX", 64, 2), block_bytes(64, 2));
    EXPECT_EQ(disk("G.IDX"),
              block_bytes(32, 0) + block_bytes(32, 1) + block_bytes(32, 2) + block_bytes(32, 3));
    rlse_blk(f, f2);

    // G3 is next: written as G's 32-byte block 3, nothing past it.
    touch(f, 0);
    // Block 3 of G covers bytes 96 to 127. Writing the whole 64-byte buffer would run to 160 and
    // lengthen the file.
    EXPECT_EQ(disk("G.IDX"), block_bytes(32, 0) + block_bytes(32, 1) + block_bytes(32, 2) + g3);
    EXPECT_EQ(disk("F.IDX").size(), 256u);
}

TEST_F(Pool, HeldBuffersAreNeverReused)
{
    make_file("F.IDX", 64, 4);
    buf_pool *pool = mk_pool(64, 2);
    blk_file *f = open_ok("F.IDX", pool);
    get(f, 0);
    uint8_t *b1 = get(f, 1);
    auto before = states(pool);

    EXPECT_EQ(get_blk(f, 2), nullptr);
    EXPECT_EQ(bufpool_err, BP_NO_BUFFER);
    EXPECT_EQ(empty_blk(f, 4), nullptr);
    EXPECT_EQ(bufpool_err, BP_NO_BUFFER);
    EXPECT_EQ(shrink_pool(pool, 2), 0);
    // The refused calls may not even change the use order, which the addresses in the snapshot
    // would reveal.
    EXPECT_EQ(states(pool), before);

    // A full pool refuses only blocks that need a buffer; one already cached can still be shared.
    EXPECT_EQ(get_blk(f, 1), b1);
    EXPECT_EQ(buf_of(pool, b1)->users, 2);
}

TEST_F(Pool, AFailedWriteBackKeepsTheBlockDirtyAndTheNextBufferIsTaken)
{
    make_file("F.IDX", 64, 4);
    buf_pool *pool = mk_pool(64, 2);
    blk_file *f = open_ok("F.IDX", pool);
    std::string b0 = dirty(f, 0, 'x');
    std::string b1 = dirty(f, 1, 'y');
    blk_buf *first = pool->head;

    // The fault covers one write. Block 0, at the head, fails and is passed over; block 1 is then
    // written and its buffer used for block 2.
    dos_fault_arm(FAULT_WRITE, 1);
    uint8_t *b2 = get(f, 2);
    EXPECT_EQ(bufpool_err, BP_IO); // the block was got, but a write-back failed
    EXPECT_EQ(states(pool).front(), BufState(first, 0, f->fh, 0, 1));
    EXPECT_EQ(as_text(first->data, 64), b0);
    EXPECT_EQ(disk_block("F.IDX", 64, 0), block_bytes(64, 0));
    EXPECT_EQ(disk_block("F.IDX", 64, 1), b1);

    // Block 2 is held now, so block 0's buffer is the sole candidate, and with its write failing
    // there is nothing left to take.
    dos_fault_arm(FAULT_WRITE, 1); // the only unheld buffer fails again
    EXPECT_EQ(get_blk(f, 3), nullptr);
    EXPECT_EQ(bufpool_err, BP_NO_BUFFER);
    EXPECT_EQ(states(pool).front(), BufState(first, 0, f->fh, 0, 1));

    rlse_blk(f, b2);
    EXPECT_EQ(flush_blks(f), 1); // and a flush tries again
    EXPECT_EQ(disk_block("F.IDX", 64, 0), b0);
}

TEST_F(Pool, PutWithWriteNowWritesAtOnceAndLeavesTheBufferClean)
{
    make_file("F.IDX", 64, 4);
    buf_pool *pool = mk_pool(64, 2);
    blk_file *f = open_ok("F.IDX", pool);
    uint8_t *b1 = get(f, 1);
    // Overwriting the first two bytes is harmless here, since only block 0 carries the size word
    // that open_blks reads.
    std::memset(b1, 'n', 64);
    long writes = dos_call_count(FAULT_WRITE);
    EXPECT_EQ(put_blk(f, b1, 1), 1);
    EXPECT_EQ(bufpool_err, BP_OK);
    EXPECT_EQ(dos_call_count(FAULT_WRITE), writes + 1);
    EXPECT_EQ(disk_block("F.IDX", 64, 1), std::string(64, 'n'));
    EXPECT_EQ(states(pool).back(), BufState(buf_of(pool, b1), 0, f->fh, 1, 0));

    uint8_t *again = get(f, 1); // deferred: nothing written yet
    std::memset(again, 'd', 64);
    EXPECT_EQ(put_blk(f, again, 0), 1);
    EXPECT_EQ(dos_call_count(FAULT_WRITE), writes + 1);
    EXPECT_EQ(buf_of(pool, b1)->dirty, 1);
}

TEST_F(Pool, PutWhoseWriteFailsGivesUpTheHoldAndKeepsTheChangeForALaterWrite)
{
    make_file("F.IDX", 64, 4);
    buf_pool *pool = mk_pool(64, 2);
    blk_file *f = open_ok("F.IDX", pool);
    uint8_t *b1 = get(f, 1);
    // Used after block 1, so block 1's buffer is at the head and any move caused by the failed put
    // would be seen.
    touch(f, 2);
    std::memset(b1, 'w', 64);

    dos_fault_arm(FAULT_WRITE, 1);
    EXPECT_EQ(put_blk(f, b1, 1), -1);
    EXPECT_EQ(bufpool_err, BP_IO);
    // The hold is gone in spite of the -1, so the caller must not release the block again; the
    // dirty flag is what carries the change to the next flush.
    EXPECT_EQ(states(pool).front(), BufState(buf_of(pool, b1), 0, f->fh, 1, 1)); // same place
    EXPECT_EQ(disk_block("F.IDX", 64, 1), block_bytes(64, 1));
    EXPECT_EQ(flush_blks(f), 1);
    EXPECT_EQ(disk_block("F.IDX", 64, 1), std::string(64, 'w'));
}

TEST_F(Pool, EmptyBlkGivesAZeroFilledBufferAndReadsNothing)
{
    make_file("F.IDX", 32, 2);
    buf_pool *pool = mk_pool(64, 1);
    blk_file *f = open_ok("F.IDX", pool);
    touch(f, 1); // the buffer holds bytes
    long reads = dos_call_count(FAULT_READ);

    auto *b2 = static_cast<uint8_t *>(empty_blk(f, 2));
    ASSERT_NE(b2, nullptr);
    EXPECT_EQ(bufpool_err, BP_OK);
    EXPECT_EQ(dos_call_count(FAULT_READ), reads);
    // The whole 64-byte buffer is cleared, not just the file's 32 bytes, so nothing of block 1 is
    // left behind.
    EXPECT_EQ(as_text(b2, 64), std::string(64, '\0'));
    blk_buf *buf = buf_of(pool, b2);
    EXPECT_EQ(std::make_tuple(buf->users, buf->fh, buf->blkno, buf->len, buf->dirty),
              std::make_tuple(1, f->fh, 2, 32, 0));

    std::memset(b2, 'N', 32);
    EXPECT_EQ(put_blk(f, b2, 0), 1);
    EXPECT_EQ(disk("F.IDX").size(), 64u); // nothing reaches the disk yet
    EXPECT_EQ(flush_blks(f), 1);
    // Writing block 2 extends the file from 64 to 96 bytes; this is how a file gains a block.
    EXPECT_EQ(disk("F.IDX"), block_bytes(32, 0) + block_bytes(32, 1) + std::string(32, 'N'));
}

TEST_F(Pool, GivingBackAPointerNotHeldThroughTheFileIsRefused)
{
    make_file("F.IDX", 64, 2);
    make_file("G.IDX", 64, 2);
    buf_pool *pool = mk_pool(64, 3);
    blk_file *f = open_ok("F.IDX", pool), *g = open_ok("G.IDX", pool);
    uint8_t *held = get(f, 0);
    uint8_t local[64] = {};
    struct Case {
        const char *what;
        blk_file *file;
        void *block;
    };
    // A block is known by the exact start of a buffer's data together with the file that holds it,
    // so one byte further in, or the right address through the wrong file, is refused.
    for (Case t : {Case{"not a buffer", f, local}, Case{"inside a buffer", f, held + 1},
                   Case{"held through another file", g, held}, Case{"null", f, nullptr}}) {
        SCOPED_TRACE(t.what);
        // Asks for an immediate write, so a put wrongly accepted through g would show in G's file
        // below.
        EXPECT_EQ(put_blk(t.file, t.block, 1), -1);
        EXPECT_EQ(bufpool_err, BP_NOT_FILE);
        EXPECT_EQ(rlse_blk(t.file, t.block), -1);
        EXPECT_EQ(bufpool_err, BP_NOT_FILE);
    }
    EXPECT_EQ(states(pool).back(), BufState(buf_of(pool, held), 1, f->fh, 0, 0));
    EXPECT_EQ(disk("G.IDX"), block_bytes(64, 0) + block_bytes(64, 1));
}

// ---- Flushing and closing

TEST_F(Pool, FlushWritesEachDirtyBlockOfTheFileOnce)
{
    make_file("F.IDX", 64, 4);
    make_file("G.IDX", 64, 2);
    buf_pool *pool = mk_pool(64, 4);
    blk_file *f = open_ok("F.IDX", pool), *g = open_ok("G.IDX", pool);
    std::string f0 = dirty(f, 0, 'a');
    uint8_t *held = get(f, 0); // dirty and held
    std::string f1 = dirty(f, 1, 'b');
    touch(f, 2);
    dirty(g, 1, 'g');
    long writes = dos_call_count(FAULT_WRITE);

    bufpool_err = 99;
    EXPECT_EQ(flush_blks(f), 1);
    EXPECT_EQ(bufpool_err, BP_OK);
    // Two writes for F's blocks 0 and 1. Block 2 is clean, and G's dirty block belongs to another
    // file in the same pool.
    EXPECT_EQ(dos_call_count(FAULT_WRITE), writes + 2);
    EXPECT_EQ(disk("F.IDX"), f0 + f1 + block_bytes(64, 2) + block_bytes(64, 3));
    EXPECT_EQ(disk("G.IDX"), block_bytes(64, 0) + block_bytes(64, 1));
    // Flushing writes a held block but leaves the hold in place.
    EXPECT_EQ(buf_of(pool, held)->users, 1);

    // The first flush cleared the dirty flags, so this one succeeds without writing.
    EXPECT_EQ(flush_blks(f), 1);
    EXPECT_EQ(dos_call_count(FAULT_WRITE), writes + 2);
}

TEST_F(Pool, FlushGoesOnPastAFailedWrite)
{
    make_file("F.IDX", 64, 2);
    buf_pool *pool = mk_pool(64, 2);
    blk_file *f = open_ok("F.IDX", pool);
    dirty(f, 0, 'a');
    std::string b1 = dirty(f, 1, 'b');
    dos_fault_arm(FAULT_WRITE, 1);
    EXPECT_EQ(flush_blks(f), -1);
    EXPECT_EQ(bufpool_err, BP_IO);
    // Fixes which buffer is which for the next checks: block 0, whose write failed, is at the head
    // and stays dirty; block 1 is at the tail and was written.
    EXPECT_EQ(blknos(pool), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(pool->head->dirty, 1);
    EXPECT_EQ(pool->tail->dirty, 0);
    EXPECT_EQ(disk_block("F.IDX", 64, 1), b1);
}

TEST_F(Pool, CloseWritesDirtyBlocksAndEmptiesTheFilesBuffers)
{
    make_file("F.IDX", 64, 4);
    make_file("G.IDX", 64, 2);
    buf_pool *pool = mk_pool(64, 4);
    int fds = open_fds();
    blk_file *f = open_ok("F.IDX", pool), *g = open_ok("G.IDX", pool);
    std::string f1 = dirty(f, 1, 'c');
    touch(f, 2);
    // Used last, so G's block sits at the tail, where the loop below leaves it out.
    touch(g, 0);

    EXPECT_EQ(close_blks(f), 1);
    EXPECT_EQ(bufpool_err, BP_OK);
    EXPECT_EQ(disk_block("F.IDX", 64, 1), f1);
    EXPECT_EQ(blkfile_list, g);
    // The count was taken before both opens, so one more than that means G's handle is still open
    // and F's is not.
    EXPECT_EQ(open_fds(), fds + 1);
    for (blk_buf *buf : buffers(pool))
        if (buf != pool->tail) {
            EXPECT_EQ(std::make_tuple(buf->fh, buf->blkno, buf->dirty), std::make_tuple(-1, -1, 0));
        }
    EXPECT_EQ(pool->tail->fh, g->fh); // G's block stays cached
    expect_sound(pool);
}

TEST_F(Pool, CloseWithAHeldBufferFailsButClosesAndTheBufferIsNeverFoundAgain)
{
    make_file("F.IDX", 64, 4);
    write_host("G.IDX", block_bytes(64, 0) + std::string(3 * 64, 'Z'));
    buf_pool *pool = mk_pool(64, 3);
    int fds = open_fds();
    blk_file *f = open_ok("F.IDX", pool);
    uint8_t *held = get(f, 1);
    touch(f, 2);
    // Saved now because f is no longer a live handle after the close.
    int16_t fh = f->fh;

    EXPECT_EQ(close_blks(f), -1);
    EXPECT_EQ(bufpool_err, BP_HELD);
    EXPECT_EQ(blkfile_list, nullptr);
    EXPECT_EQ(open_fds(), fds);
    // The held buffer keeps its one user, so it cannot be picked for reuse, yet it loses its file
    // and block number, so no get can match it.
    for (blk_buf *buf : buffers(pool))
        EXPECT_EQ(std::make_tuple(buf->users, buf->fh, buf->blkno),
                  std::make_tuple(int{buf->data == held}, -1, -1));

    // The host hands the same handle to the next file opened.
    blk_file *g = open_ok("G.IDX", pool);
    // The rest depends on this: only with the same handle number could a leftover of F's block 1
    // be mistaken for G's block 1.
    ASSERT_EQ(g->fh, fh);
    uint8_t *g1 = get(g, 1);
    EXPECT_NE(g1, held);
    EXPECT_EQ(as_text(g1, 64), std::string(64, 'Z'));
    EXPECT_EQ(rlse_blk(g, held), -1);
    EXPECT_EQ(bufpool_err, BP_NOT_FILE);
    get(g, 2); // the last free buffer: the stale one is never taken
    // Of three buffers, one is still held from the closed file and two hold G's blocks 1 and 2.
    EXPECT_EQ(get_blk(g, 3), nullptr);
    EXPECT_EQ(bufpool_err, BP_NO_BUFFER);
    expect_sound(pool);
}

TEST_F(Pool, CloseWhoseFlushFailsStillClosesAndNoStaleBlockReachesTheNextFile)
{
    make_file("F.IDX", 64, 2);
    make_file("G.IDX", 64, 2);
    buf_pool *pool = mk_pool(64, 2);
    int fds = open_fds();
    blk_file *f = open_ok("F.IDX", pool);
    dirty(f, 1, 'f');
    int16_t fh = f->fh;

    dos_fault_arm(FAULT_WRITE, 1);
    EXPECT_EQ(close_blks(f), -1);
    EXPECT_EQ(bufpool_err, BP_IO);
    EXPECT_EQ(blkfile_list, nullptr);
    EXPECT_EQ(open_fds(), fds);
    // The dirty flag is dropped although the write failed. The change is lost, but it cannot be
    // written later to whichever file receives this handle number.
    for (blk_buf *buf : buffers(pool))
        EXPECT_EQ(std::make_tuple(buf->fh, buf->dirty), std::make_tuple(-1, 0));

    blk_file *g = open_ok("G.IDX", pool);
    ASSERT_EQ(g->fh, fh);
    uint8_t *g1 = get(g, 1);
    EXPECT_EQ(as_text(g1, 64), block_bytes(64, 1));
    rlse_blk(g, g1);
    // Freeing the pool writes whatever is still dirty, so a leftover block of F would end up in G
    // here.
    EXPECT_EQ(free_pool(pool), 1);
    EXPECT_EQ(disk("G.IDX"), block_bytes(64, 0) + block_bytes(64, 1));
}

TEST_F(Pool, CloseReportsAHandleThatFailsToClose)
{
    make_file("F.IDX", 64, 2);
    buf_pool *pool = mk_pool(64, 2);
    blk_file *f = open_ok("F.IDX", pool);
    dos_fault_arm(FAULT_CLOSE, 1);
    EXPECT_EQ(close_blks(f), -1);
    EXPECT_EQ(bufpool_err, BP_IO);
    // The file leaves the list even when its handle fails to close, so the caller cannot use f
    // again or retry the close.
    EXPECT_EQ(blkfile_list, nullptr);
}

// ---- Handles that are not live

TEST_F(Pool, OperationsOnABlockFileThatIsNotLiveFailWithCode8)
{
    make_file("F.IDX", 64, 2);
    buf_pool *pool = mk_pool(64, 2);
    blk_file *f = open_ok("F.IDX", pool);
    uint8_t *held = get(f, 0);
    blk_file copy = *f; // same contents, but not a live handle
    // Keeps the copy from carrying a link into the real list, so it is in no way a member.
    copy.link = nullptr;
    for (blk_file *file : {&copy, static_cast<blk_file *>(nullptr)}) {
        // Each entry knows its call's own sign of failure, null for those returning a block and -1
        // for the others. The lambdas refer to the loop's file and are run within the same round.
        const std::pair<const char *, std::function<bool()>> ops[] = {
            {"get_blk", [&] { return get_blk(file, 0) == nullptr; }},
            {"empty_blk", [&] { return empty_blk(file, 2) == nullptr; }},
            {"put_blk", [&] { return put_blk(file, held, 0) == -1; }},
            {"rlse_blk", [&] { return rlse_blk(file, held) == -1; }},
            {"flush_blks", [&] { return flush_blks(file) == -1; }},
            {"close_blks", [&] { return close_blks(file) == -1; }},
        };
        for (const auto &[what, fails] : ops) {
            SCOPED_TRACE(what);
            bufpool_err = 0;
            EXPECT_TRUE(fails());
            EXPECT_EQ(bufpool_err, BP_NOT_FILE);
        }
    }
    EXPECT_EQ(states(pool).back(), BufState(buf_of(pool, held), 1, f->fh, 0, 0));
    // The refused close_blks on the copy has not unlinked the original.
    EXPECT_EQ(blkfile_list, f);
}

TEST_F(Pool, ABlockFileWhosePoolWasFreedFailsWithCode1AndCanStillBeClosed)
{
    make_file("F.IDX", 64, 2);
    buf_pool *pool = mk_pool(64, 2);
    int fds = open_fds();
    blk_file *f = open_ok("F.IDX", pool);
    get(f, 0);
    EXPECT_EQ(free_pool(pool), 1);
    mk_pool(64, 2); // a new pool, perhaps at the old address, does not serve the file
    // The blocks went away with the pool, so a local array is passed in place of a pointer that
    // may no longer be used.
    uint8_t stale[64] = {};
    const std::pair<const char *, std::function<bool()>> ops[] = {
        {"get_blk", [&] { return get_blk(f, 0) == nullptr; }},
        {"empty_blk", [&] { return empty_blk(f, 2) == nullptr; }},
        {"put_blk", [&] { return put_blk(f, stale, 1) == -1; }},
        {"rlse_blk", [&] { return rlse_blk(f, stale) == -1; }},
        {"flush_blks", [&] { return flush_blks(f) == -1; }},
    };
    for (const auto &[what, fails] : ops) {
        SCOPED_TRACE(what);
        bufpool_err = 0;
        EXPECT_TRUE(fails());
        EXPECT_EQ(bufpool_err, BP_NOT_POOL);
    }
    // Kept out of the table because it does its work in spite of the -1: the handle is closed and
    // f is dropped from the list, so nothing may use f afterwards.
    EXPECT_EQ(close_blks(f), -1);
    EXPECT_EQ(bufpool_err, BP_NOT_POOL);
    EXPECT_EQ(blkfile_list, nullptr);
    EXPECT_EQ(open_fds(), fds);
}

TEST_F(Pool, OperationsOnAPoolThatIsNotLiveFailWithCode1)
{
    buf_pool not_a_pool{};
    for (buf_pool *pool : {&not_a_pool, static_cast<buf_pool *>(nullptr)}) {
        bufpool_err = 0;
        EXPECT_EQ(free_pool(pool), -1);
        EXPECT_EQ(bufpool_err, BP_NOT_POOL);
        bufpool_err = 0;
        // expand_pool and shrink_pool return a count of buffers, so their failure is 0, not -1.
        // shrink_pool also returns 0 when every buffer is held, and bufpool_err is what tells a
        // bad pool apart.
        EXPECT_EQ(expand_pool(pool, 2), 0);
        EXPECT_EQ(bufpool_err, BP_NOT_POOL);
        bufpool_err = 0;
        EXPECT_EQ(shrink_pool(pool, 1), 0);
        EXPECT_EQ(bufpool_err, BP_NOT_POOL);
    }
}

} // namespace
