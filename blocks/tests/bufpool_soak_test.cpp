// A randomized run of the buffer pool against a model of the files' contents:
// blocks of three files with different block sizes are got, changed, given back
// in all three ways, appended, flushed, closed and reopened while the pool grows
// and shrinks. Every block got must show the model's bytes, every failure must be
// the one the model expects, and every file on disk must match the model once
// flushed. BLOCKS_SOAK_SEED and BLOCKS_SOAK_STEPS set the run (short by default).
#include "blocks/tests/fixture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

// An unset or empty variable gives the fallback. Text that does not start with a number gives 0,
// as strtol does.
long env_number(const char *name, long fallback)
{
    const char *text = std::getenv(name);
    return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

// The index into blocks is the block number. An entry changes when a block is given back changed,
// not when it reaches the disk.
struct ModelFile {
    std::string name;
    int blksize;
    std::vector<std::string> blocks; // what each block holds, on disk or in a buffer
    blk_file *file = nullptr;
};

// One get not yet given back. The same block may be held several times, each with its own entry
// and the same data pointer.
struct Hold {
    int file;
    int32_t blkno;
    uint8_t *data;
};

class BufpoolSoak : public BlocksTest {
  protected:
    void SetUp() override
    {
        BlocksTest::SetUp();
        // No size may exceed the pool's 64 bytes, or open_blks refuses the file. The smaller ones
        // make buffers pass between files of different block lengths.
        const int sizes[] = {64, 48, 33};
        for (int i = 0; i < 3; i++) {
            ModelFile m{"F" + std::to_string(i) + ".IDX", sizes[i], {}};
            for (int n = 0; n < 4; n++)
                m.blocks.push_back(block_bytes(m.blksize, n));
            make_file(m.name, m.blksize, 4);
            files.push_back(m);
        }
        // Three buffers serve twelve blocks at the start, so reuse and running out of buffers both
        // come up often.
        pool = mk_pool(64, 3);
        ASSERT_NE(pool, nullptr);
        for (ModelFile &m : files) {
            m.file = open_blks(m.name.c_str(), pool);
            ASSERT_NE(m.file, nullptr);
        }
    }

    // A number from 0 to n - 1; n must be at least 1. Every choice of the run is drawn here, so
    // the seed settles them all.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

    // Distinct blocks held: each occupies one buffer.
    int buffers_held() const
    {
        std::vector<std::pair<int, int32_t>> seen;
        for (const Hold &h : holds)
            if (std::find(seen.begin(), seen.end(), std::make_pair(h.file, h.blkno)) == seen.end())
                seen.emplace_back(h.file, h.blkno);
        return static_cast<int>(seen.size());
    }

    bool file_held(int f) const
    {
        for (const Hold &h : holds)
            if (h.file == f)
                return true;
        return false;
    }

    const uint8_t *held_data(int f, int32_t blkno) const
    {
        for (const Hold &h : holds)
            if (h.file == f && h.blkno == blkno)
                return h.data;
        return nullptr;
    }

    // Call this only right after a flush or close: before that, changed blocks may exist only in
    // buffers.
    void expect_disk_matches(int f)
    {
        std::string want;
        for (const std::string &b : files[f].blocks)
            want += b;
        EXPECT_EQ(disk(files[f].name), want) << files[f].name;
    }

    void step_get()
    {
        int f = pick(3);
        ModelFile &m = files[f];
        int32_t blkno = pick(static_cast<int>(m.blocks.size()));
        const uint8_t *shared = held_data(f, blkno);
        auto *data = static_cast<uint8_t *>(get_blk(m.file, blkno));
        if (!data) {
            // A held block is found in its buffer and needs no other, so a get may fail only for a
            // block not held, and only when every buffer is taken.
            EXPECT_EQ(shared, nullptr);
            EXPECT_EQ(bufpool_err, BP_NO_BUFFER);
            EXPECT_EQ(buffers_held(), static_cast<int>(buffers(pool).size()));
            return;
        }
        if (shared) {
            EXPECT_EQ(data, shared);
        }
        EXPECT_EQ(as_text(data, m.blksize), m.blocks[blkno]);
        holds.push_back({f, blkno, data});
    }

    void step_append()
    {
        int f = pick(3);
        ModelFile &m = files[f];
        auto blkno = static_cast<int32_t>(m.blocks.size());
        if (blkno == max_blocks) // keep files small enough to compare often
            return;
        auto *data = static_cast<uint8_t *>(empty_blk(m.file, blkno));
        if (!data) {
            EXPECT_EQ(bufpool_err, BP_NO_BUFFER);
            EXPECT_EQ(buffers_held(), static_cast<int>(buffers(pool).size()));
            return;
        }
        // The buffer may have held another block before; none of its bytes may show through.
        EXPECT_EQ(as_text(data, m.blksize), std::string(m.blksize, '\0'));
        std::memset(data, 'A' + pick(26), m.blksize);
        m.blocks.push_back(as_text(data, m.blksize));
        // The block is given back at once, written now or left dirty, so no hold is recorded for
        // it.
        EXPECT_EQ(put_blk(m.file, data, pick(2)), 1);
    }

    void step_give_back()
    {
        if (holds.empty())
            return;
        size_t i = pick(static_cast<int>(holds.size()));
        Hold h = holds[i];
        holds.erase(holds.begin() + i);
        ModelFile &m = files[h.file];
        // 0 leaves the block dirty for a later write, 1 writes it at once, and 2 releases it
        // unchanged.
        int kind = pick(3);
        if (kind == 2) {
            EXPECT_EQ(rlse_blk(m.file, h.data), 1);
            return;
        }
        int from = h.blkno == 0 ? 2 : 0; // block 0 keeps its size word
        // The changed run stays inside the block: with 33 bytes and block 0, at is 2 to 32, and at
        // 32 the length can only be 1.
        int at = from + pick(m.blksize - from);
        int len = 1 + pick(m.blksize - at);
        std::memset(h.data + at, 'a' + pick(26), len);
        m.blocks[h.blkno] = as_text(h.data, m.blksize);
        EXPECT_EQ(put_blk(m.file, h.data, kind), 1);
    }

    void step_flush()
    {
        int f = pick(3);
        // Held blocks do not spoil the comparison: the flush writes dirty buffers whether held or
        // not, and holders change bytes only just before giving them back.
        EXPECT_EQ(flush_blks(files[f].file), 1);
        expect_disk_matches(f);
    }

    void step_reopen()
    {
        int f = pick(3);
        // Closing a file with a held block returns -1, and its holds could not be given back
        // afterwards.
        if (file_held(f))
            return;
        EXPECT_EQ(close_blks(files[f].file), 1);
        expect_disk_matches(f);
        files[f].file = open_blks(files[f].name.c_str(), pool);
        ASSERT_NE(files[f].file, nullptr);
    }

    void step_resize()
    {
        int count = static_cast<int>(buffers(pool).size());
        // At six buffers the step can only shrink. The pool may also shrink to none, after which
        // gets fail until it grows again.
        if (pick(2) && count < 6) {
            EXPECT_EQ(expand_pool(pool, 1), 1);
            return;
        }
        // Only an unheld buffer can be removed, so shrinking by one must fail when all are held.
        int unheld = count - buffers_held();
        EXPECT_EQ(shrink_pool(pool, 1), unheld > 0 ? 1 : 0);
    }

    std::vector<ModelFile> files;
    std::vector<Hold> holds;
    buf_pool *pool = nullptr;
    std::mt19937 rng;
    static constexpr int32_t max_blocks = 24;
};

TEST_F(BufpoolSoak, PoolAgreesWithAModelOfTheFiles)
{
    long seed = env_number("BLOCKS_SOAK_SEED", 1);
    long steps = env_number("BLOCKS_SOAK_STEPS", 20000);
    rng.seed(static_cast<unsigned>(seed));
    SCOPED_TRACE(testing::Message() << "BLOCKS_SOAK_SEED=" << seed);
    // Stopping at the first failure keeps the traced step number that of the step that went wrong.
    for (long i = 0; i < steps && !HasFailure(); i++) {
        SCOPED_TRACE(testing::Message() << "step " << i);
        // Out of 100, 35 get, 40 give back, 7 append, 6 flush, 5 reopen and 7 resize. Giving back
        // outweighs getting, so holds do not pile up and block the pool for good.
        int what = pick(100);
        if (what < 35)
            step_get();
        else if (what < 75)
            step_give_back();
        else if (what < 82)
            step_append();
        else if (what < 88)
            step_flush();
        else if (what < 93)
            step_reopen();
        else
            step_resize();
        expect_sound(pool);
    }
    // The holds must go first, since close_blks reports a file with held blocks as failed.
    for (const Hold &h : holds)
        EXPECT_EQ(rlse_blk(files[h.file].file, h.data), 1);
    for (size_t f = 0; f < files.size(); f++) {
        EXPECT_EQ(close_blks(files[f].file), 1);
        expect_disk_matches(static_cast<int>(f));
    }
}

} // namespace
