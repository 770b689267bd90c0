// Shared set-up of the B+tree library's tests: a DOS machine whose C: is a fresh
// temporary directory, files read and written straight on the host, and small
// helpers to insert keys and walk a tree.
#pragma once

#include "cbt/cbtint.h"
#include "dos/file.h"
#include "dos/machine.h"
#include "tests/support/cbtcheck.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

using key_item = std::pair<std::string, int32_t>;

class CbtTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(dos_machine_single(dir.path()), 1);
        dos_fault_clear();
    }

    void TearDown() override
    {
        dos_fault_clear();
        if (B_cbtpool)
            cbexit();
    }

    std::string disk(const std::string &name)
    {
        std::ifstream in(dir.file(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void write_host(const std::string &name, const std::string &bytes)
    {
        std::ofstream(dir.file(name), std::ios::binary | std::ios::trunc) << bytes;
    }

    // A new library with a pool of count buffers of size bytes and a new file.
    cbt_tree *fresh(int blksize = 512, int count = 5, int size = 512,
                    const char *name = "T.IDX")
    {
        if (cbinit(count, size) != 1)
            return nullptr;
        return cbcreate(name, nullptr, blksize);
    }

    TempDir dir;
};

inline int insert(cbt_tree *tree, const std::string &key, int32_t item, int dups = 1)
{
    return cbinsert(tree, key.data(), (int)key.size(), item, dups);
}

inline std::string current_key(cbt_tree *tree)
{
    int len = 0;
    if (cbkeylen(tree, &len) != 1)
        return "<none>";
    std::string key(len, '\0');
    cbkey(tree, key.data(), len);
    return key;
}

// Every key from the first to the last with cbnext, from a new cursor state.
inline std::vector<key_item> walk_forward(cbt_tree *tree)
{
    std::vector<key_item> keys;
    B_set_cursor(tree, -2, -1, -1);
    int32_t item;
    while (cbnext(tree, &item) == 1)
        keys.emplace_back(current_key(tree), item);
    return keys;
}

inline std::vector<key_item> walk_backward(cbt_tree *tree)
{
    std::vector<key_item> keys;
    B_set_cursor(tree, -3, -1, -1);
    int32_t item;
    while (cbprev(tree, &item) == 1)
        keys.emplace_back(current_key(tree), item);
    return keys;
}

// A copy of a held node for looking at after it was given back.
inline std::vector<uint8_t> node_copy(cbt_tree *tree, int32_t blkno)
{
    auto *p = static_cast<uint8_t *>(get_blk(tree->ctl->file, blkno));
    if (!p)
        return {};
    std::vector<uint8_t> copy(p, p + tree->ctl->blksize);
    rlse_blk(tree->ctl->file, p);
    return copy;
}

inline int le16(const std::string &bytes, size_t off)
{
    return (int16_t)((uint8_t)bytes[off] | (uint8_t)bytes[off + 1] << 8);
}
