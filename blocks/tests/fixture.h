// Shared set-up of the block layer's tests: the host set-up of every engine test
// (C: a fresh temporary directory, files read and written straight on the host),
// block files made there, and views of a pool's buffer list.
#pragma once

#include "blocks/blocks.h"
#include "tests/support/hostdir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

// The bytes block n of a test file starts out with (block 0 begins with the
// size word).
inline std::string block_bytes(int blksize, int n)
{
    std::string bytes(blksize, static_cast<char>('a' + n % 26));
    if (n == 0) {
        bytes[0] = static_cast<char>(blksize & 0xff);
        bytes[1] = static_cast<char>(blksize >> 8 & 0xff);
    }
    return bytes;
}

inline std::string as_text(const void *block, int size)
{
    return std::string(static_cast<const char *>(block), size);
}

// Number of file descriptors the process has open.
inline int open_fds()
{
    int count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
         it != std::filesystem::directory_iterator(); ++it)
        count++;
    return count;
}

// The buffers from head (least recently used) to tail.
inline std::vector<blk_buf *> buffers(const buf_pool *pool)
{
    std::vector<blk_buf *> list;
    for (blk_buf *buf = pool->head; buf; buf = buf->next)
        list.push_back(buf);
    return list;
}

inline blk_buf *buf_of(const buf_pool *pool, const void *block)
{
    for (blk_buf *buf : buffers(pool))
        if (buf->data == block)
            return buf;
    return nullptr;
}

// The list invariants of a pool.
inline void expect_sound(const buf_pool *pool)
{
    EXPECT_EQ(pool->head == nullptr, pool->tail == nullptr);
    const blk_buf *prev = nullptr;
    for (const blk_buf *buf = pool->head; buf; prev = buf, buf = buf->next) {
        EXPECT_EQ(buf->prev, prev);
        EXPECT_GE(buf->users, 0);
        EXPECT_EQ(buf->data, reinterpret_cast<const uint8_t *>(buf + 1));
        if (buf->fh == -1) {
            EXPECT_EQ(buf->blkno, -1);
            EXPECT_EQ(buf->dirty, 0);
        }
    }
    EXPECT_EQ(pool->tail, prev);
}

class BlocksTest : public HostDirTest {
  protected:
    void TearDown() override
    {
        HostDirTest::TearDown();
        while (blkfile_list)
            close_blks(blkfile_list);
        while (pool_list)
            free_pool(pool_list);
    }

    // A block file of nblocks blocks, block n as block_bytes gives it.
    void make_file(const std::string &name, int blksize, int nblocks)
    {
        std::string bytes;
        for (int n = 0; n < nblocks; n++)
            bytes += block_bytes(blksize, n);
        write_host(name, bytes);
    }

    std::string disk_block(const std::string &name, int blksize, int n)
    {
        return disk(name).substr(static_cast<size_t>(n) * blksize, blksize);
    }
};
