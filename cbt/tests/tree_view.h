// Looking into a tree from the deletion and modification tests: one node's
// header, keys and children, the free chain, and the shape rule that a root is
// a leaf or has two children at least.
#pragma once

#include "cbt/tests/fixture.h"

#include <cstdio>
#include <cstring>
#include <functional>

struct node_view {
    int32_t blk = 0;
    bool leaf = false;
    int32_t left = 0, right = 0;
    int cnt = 0;                   // key_cnt as stored
    std::vector<key_item> keys;    // entries in order
    std::vector<int32_t> children; // interior: low child first
    int used = 0;                  // bytes in use
};

inline node_view view(cbt_tree *tree, int32_t blkno)
{
    node_view v;
    std::vector<uint8_t> n = node_copy(tree, blkno);
    if (n.empty())
        return v;
    v.blk = blkno;
    v.leaf = nd_is_leaf(n.data());
    v.left = nd_left(n.data());
    v.right = nd_right(n.data());
    v.cnt = nd_key_cnt(n.data());
    v.used = B_calc_used_space(tree, n.data());
    if (!v.leaf && v.cnt >= 0)
        v.children.push_back(nd_low_path(n.data()));
    for (int i = 0; i < v.cnt; i++) {
        v.keys.emplace_back(std::string(reinterpret_cast<const char *>(ent_key(n.data(), i)),
                                        (size_t)ent_len(n.data(), i)),
                            ent_item(n.data(), i));
        if (!v.leaf)
            v.children.push_back(ent_subtree(n.data(), i));
    }
    return v;
}

// A new handle on the file whose cursor stands on the key.
inline cbt_tree *cursor_on(const char *file, const std::string &key, int32_t item)
{
    cbt_tree *h = cbopen(file, nullptr);
    EXPECT_EQ(cbfinditem(h, key.data(), (int)key.size(), &item), 2);
    return h;
}

// The free chain from its head, at most as long as the file.
inline std::vector<int32_t> free_chain(cbt_tree *tree)
{
    std::vector<int32_t> chain;
    for (int32_t b = tree->ctl->free_head;
         b != 0 && (int32_t)chain.size() <= tree->ctl->last_blk;) {
        chain.push_back(b);
        b = view(tree, b).left;
    }
    return chain;
}

// "" when the root is empty, a leaf, or an interior node of two children at
// least; else what is wrong.
inline std::string root_shape_error(cbt_tree *tree)
{
    const cbt_ctl *ctl = tree->ctl;
    if (ctl->root == 0)
        return ctl->height == 0 && ctl->first_leaf == 0 && ctl->last_leaf == 0
                   ? ""
                   : "no root, but height or leaves";
    node_view root = view(tree, ctl->root);
    if (root.leaf || root.children.size() >= 2)
        return "";
    return "root " + std::to_string(root.blk) + " has " + std::to_string(root.children.size()) +
           " children at height " + std::to_string(ctl->height);
}

inline std::string padded(const std::string &head, size_t len, char fill = '.')
{
    std::string key = head;
    key.resize(len, fill);
    return key;
}

inline std::string numbered(const char *prefix, int n, size_t len)
{
    char head[32];
    std::snprintf(head, sizeof head, "%s%04d", prefix, n);
    return padded(head, len);
}

// For n = 1, 2, ... make the nth call of op fail during the scenario, until a
// run no longer reaches the nth call. A run whose scenario fails must fail with
// the code of a block that could not be read, written or given back, and must
// have given back every block it held: its handle then closes cleanly.
inline void fail_each_call(dos_fault_op op, const std::function<cbt_tree *()> &build,
                           const std::function<int(cbt_tree *)> &scenario)
{
    for (int nth = 1;; nth++) {
        SCOPED_TRACE(nth);
        cbt_tree *tree = build();
        ASSERT_NE(tree, nullptr);
        ASSERT_EQ(cbflush(tree), 1);
        const long calls = dos_call_count(op);
        dos_fault_arm(op, nth);
        const int result = scenario(tree);
        const bool reached = dos_call_count(op) - calls >= nth;
        dos_fault_clear();
        if (result != 1) {
            EXPECT_TRUE(cberrcode == CBE_READ || cberrcode == CBE_NOBUF || cberrcode == CBE_WRITE ||
                        cberrcode == CBE_RELEASE)
                << cberrcode << "/" << cbconcode;
        }
        EXPECT_EQ(cbclose(tree), 1) << cberrcode << "/" << cbconcode;
        ASSERT_EQ(cbexit(), 1);
        if (!reached)
            return;
    }
}
