// Shared set-up of the B+tree library's tests: the host set-up of every engine
// test (C: a fresh temporary directory, files read and written straight on the
// host), and small helpers to insert keys and walk a tree.
#pragma once

#include "cbt/cbcheck.h"
#include "cbt/cbtint.h"
#include "tests/support/hostdir.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

using key_item = std::pair<std::string, int32_t>;

// The order of a tree that uses cbkeycmp, for the models the randomized tests
// keep beside the tree.
struct model_less {
    bool operator()(const key_item &a, const key_item &b) const
    {
        int c = cbkeycmp(a.first.data(), (int)a.first.size(), b.first.data(), (int)b.first.size());
        return c != 0 ? c < 0 : a.second < b.second;
    }
};
using model = std::set<key_item, model_less>;

class CbtTest : public HostDirTest {
  protected:
    void TearDown() override
    {
        HostDirTest::TearDown();
        if (B_cbtpool)
            cbexit();
    }

    // A new library with a pool of count buffers of size bytes and a new file.
    cbt_tree *fresh(int blksize = 512, int count = 5, int size = 512, const char *name = "T.IDX")
    {
        if (cbinit(count, size) != 1)
            return nullptr;
        return cbcreate(name, nullptr, blksize);
    }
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
inline std::vector<key_item> scan_forward(cbt_tree *tree)
{
    std::vector<key_item> keys;
    B_set_cursor(tree, -2, -1, -1);
    int32_t item;
    while (cbnext(tree, &item) == 1)
        keys.emplace_back(current_key(tree), item);
    return keys;
}

inline std::vector<key_item> scan_backward(cbt_tree *tree)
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

// Hand-built trees: nodes made block by block, for tests that need an exact shape.
inline int32_t new_leaf(cbt_tree *tree, const std::vector<key_item> &keys)
{
    int32_t blkno = 0;
    cbt_node *node = B_get_empty_block(tree, &blkno);
    if (!node)
        return 0;
    B_init_leaf(node, 0, 0, tree->ctl->blksize);
    for (const key_item &k : keys) {
        cbt_key_info info{reinterpret_cast<const uint8_t *>(k.first.data()), (int)k.first.size(),
                          k.second, 1, 0};
        B_addkey_here(tree, &info, node, nd_key_cnt(node));
    }
    put_blk(tree->ctl->file, node, 0);
    return blkno;
}

struct separator {
    key_item key;
    int32_t child;
};

inline int32_t new_interior(cbt_tree *tree, int32_t low, const std::vector<separator> &entries)
{
    int32_t blkno = 0;
    cbt_node *node = B_get_empty_block(tree, &blkno);
    if (!node)
        return 0;
    B_init_node(node, low, 0, 0, tree->ctl->blksize);
    nd_set_key_cnt(node, 0);
    for (const separator &s : entries) {
        cbt_key_info info{reinterpret_cast<const uint8_t *>(s.key.first.data()),
                          (int)s.key.first.size(), s.key.second, 1, s.child};
        B_addkey_here(tree, &info, node, nd_key_cnt(node));
    }
    put_blk(tree->ctl->file, node, 0);
    return blkno;
}

// Link the nodes of one level left to right.
inline void link_level(cbt_tree *tree, const std::vector<int32_t> &nodes)
{
    for (size_t i = 0; i < nodes.size(); i++) {
        B_fix_left(tree, nodes[i], i > 0 ? nodes[i - 1] : 0);
        B_fix_right(tree, nodes[i], i + 1 < nodes.size() ? nodes[i + 1] : 0);
    }
}

inline void set_root(cbt_tree *tree, int32_t root, int height, int32_t first, int32_t last)
{
    tree->ctl->root = root;
    tree->ctl->height = (int16_t)height;
    tree->ctl->first_leaf = first;
    tree->ctl->last_leaf = last;
}

// A descriptor of bytes that outlive it (a named string, or a literal).
inline cbt_key_info key_info(const std::string &bytes, int32_t item, int dups = 1,
                             int32_t subtree = 0)
{
    return cbt_key_info{reinterpret_cast<const uint8_t *>(bytes.data()), (int)bytes.size(), item,
                        dups, subtree};
}
inline cbt_key_info key_info(const char *literal, int32_t item, int dups = 1, int32_t subtree = 0)
{
    return cbt_key_info{reinterpret_cast<const uint8_t *>(literal), (int)std::strlen(literal), item,
                        dups, subtree};
}
cbt_key_info key_info(std::string &&, int32_t, int = 1, int32_t = 0) = delete;

// The entries of a node as (key, item) pairs.
inline std::vector<key_item> entries_of(const std::vector<uint8_t> &node)
{
    std::vector<key_item> keys;
    for (int i = 0; i < nd_key_cnt(node.data()); i++)
        keys.emplace_back(std::string(reinterpret_cast<const char *>(ent_key(node.data(), i)),
                                      ent_len(node.data(), i)),
                          ent_item(node.data(), i));
    return keys;
}
