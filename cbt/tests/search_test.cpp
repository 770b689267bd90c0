// Key order and search: cbkeycmp, keys ordered by bytes and then item, the
// binary search inside a node, the choice of child, the duplicate rule.
#include "cbt/tests/fixture.h"

#include <cstring>

namespace {

// Builds tiny nodes by hand in a fresh tree and calls the engine's comparison and search routines
// on them directly, so that expected positions and block numbers are known exactly. The tests go
// from the bottom up: byte comparison, then byte-and-item comparison, then the position in one
// node, the step from parent to child, and the duplicate check at a position. The case tables
// trace their key, so a failure names the row.
class Search : public CbtTest {};

TEST(KeyCompare, FoldsLettersAndSortsPrefixesFirst)
{
    struct Case {
        const char *a;
        int alen;
        const char *b;
        int blen;
        int want;
    };
    // "[" against "a" pins the direction of folding: "a" becomes 0x41, below "[" at 0x5B, whereas
    // folding to lower case would reverse the result. The "\xff" row needs unsigned bytes, and the
    // "a\0b" row needs the lengths to be used, not the terminator.
    for (Case c : {Case{"", 0, "", 0, 0}, Case{"", 0, "A", 1, -1}, Case{"A", 1, "", 0, 1},
                   Case{"abc", 3, "ABD", 3, -1}, Case{"ABC", 3, "abc", 3, 0},
                   Case{"AB", 2, "ABC", 3, -1}, Case{"ABC", 3, "AB", 2, 1}, Case{"[", 1, "a", 1, 1},
                   Case{"\xff", 1, "\x01", 1, 1}, Case{"a\0b", 3, "a\0c", 3, -1}}) {
        SCOPED_TRACE(testing::Message() << c.a << " / " << c.b);
        EXPECT_EQ(cbkeycmp(c.a, c.alen, c.b, c.blen), c.want);
    }
}

TEST_F(Search, KeysOrderByBytesThenBySignedItem)
{
    cbt_tree *tree = fresh();
    ASSERT_NE(tree, nullptr);
    auto k = reinterpret_cast<const uint8_t *>("K");
    EXPECT_EQ(B_key_item_cmp(tree, k, 1, -5, k, 1, 5), -1);
    EXPECT_EQ(B_key_item_cmp(tree, k, 1, 5, k, 1, -5), 1);
    EXPECT_EQ(B_key_item_cmp(tree, k, 1, 5, k, 1, 5), 0);
    // The extreme items oppose the key order, so this passes only if the item is looked at after
    // the bytes tie.
    EXPECT_EQ(
        B_key_item_cmp(tree, k, 1, INT32_MAX, reinterpret_cast<const uint8_t *>("L"), 1, INT32_MIN),
        -1);
}

TEST_F(Search, LocatesKeysInsideANode)
{
    cbt_tree *tree = fresh();
    ASSERT_NE(tree, nullptr);
    int32_t leaf = new_leaf(tree, {{"K1", 1}, {"K2", 2}, {"K3", 3}});
    std::vector<uint8_t> node = node_copy(tree, leaf);
    struct Case {
        const char *key;
        int32_t item;
        int result, pos;
    };
    // Result 0 is a match at pos; -1 means pos is the first greater entry; 1 means past the last,
    // with pos equal to the count. K2 with item 1 sorts before (K2, 2), giving -1 and 1.
    for (Case c : {Case{"K2", 2, 0, 1}, Case{"K2", 1, -1, 1}, Case{"K15", 0, -1, 1},
                   Case{"K0", 9, -1, 0}, Case{"K1", 0, -1, 0}, Case{"K4", 0, 1, 3},
                   Case{"K3", 4, 1, 3}, Case{"K1", 1, 0, 0}, Case{"K3", 3, 0, 2}}) {
        SCOPED_TRACE(testing::Message() << c.key << " " << c.item);
        // No valid position is -7, so a call that leaves pos unset fails.
        int pos = -7;
        EXPECT_EQ(B_loc_key(tree, reinterpret_cast<const uint8_t *>(c.key), (int)strlen(c.key),
                            c.item, node.data(), &pos),
                  c.result);
        EXPECT_EQ(pos, c.pos);
    }
    uint8_t empty[512];
    B_init_leaf(empty, 0, 0, 512);
    int pos = -7;
    EXPECT_EQ(B_loc_key(tree, reinterpret_cast<const uint8_t *>("x"), 1, 0, empty, &pos), 1);
    EXPECT_EQ(pos, 0);
}

TEST_F(Search, ChoosesTheChildBySeparators)
{
    cbt_tree *tree = fresh();
    ASSERT_NE(tree, nullptr);
    int32_t a = new_leaf(tree, {{"A", 1}}), c = new_leaf(tree, {{"C", 1}}),
            e = new_leaf(tree, {{"E", 1}}), g = new_leaf(tree, {{"G", 1}});
    int32_t root = new_interior(tree, a, {{{"C", 1}, c}, {{"E", 1}, e}, {{"G", 1}, g}});
    link_level(tree, {a, c, e, g});
    set_root(tree, root, 2, a, g);
    struct Case {
        const char *key;
        int32_t item, child;
        int pos;
    };
    // An equal separator leads to its right child: (C, 1) goes to c at 0, but (C, 0) is smaller
    // and goes to the low child, whose position is -1.
    for (Case t :
         {Case{"B", 0, a, -1}, Case{"0", 0, a, -1}, Case{"C", 1, c, 0}, Case{"C", 0, a, -1},
          Case{"D", 9, c, 0}, Case{"G", 1, g, 2}, Case{"E", 1, e, 1}, Case{"Z", 0, g, 2}}) {
        SCOPED_TRACE(t.key);
        cbt_key_info key = key_info(t.key, t.item);
        int pos = -7;
        EXPECT_EQ(B_loc_subtree(tree, &key, root, &pos), t.child);
        EXPECT_EQ(pos, t.pos);
    }
    int32_t leaf = 0;
    EXPECT_EQ(B_loc_low_blk(tree, root, &leaf), 1);
    EXPECT_EQ(leaf, a);
    // A leaf given as the start is its own lowest block.
    EXPECT_EQ(B_loc_low_blk(tree, e, &leaf), 1);
    EXPECT_EQ(leaf, e);
    EXPECT_TRUE(cbt_check(tree, true).ok());
}

TEST_F(Search, DuplicateRuleLooksAtTheTwoNeighboursOnly)
{
    cbt_tree *tree = fresh();
    ASSERT_NE(tree, nullptr);
    std::vector<uint8_t> node = node_copy(tree, new_leaf(tree, {{"abc", 5}, {"xyz", 1}}));
    struct Case {
        const char *key;
        int pos, dups, refused;
    };
    // Item 9 matches neither entry, so only the folded bytes can cause a refusal. Position 2 has
    // entry 1 as its sole neighbour, so "abc" passes there although entry 0 holds it.
    for (Case c :
         {Case{"ABC", 1, 0, 1}, Case{"abc", 0, 0, 1}, Case{"ABC", 1, 1, 0}, Case{"abc", 0, 1, 0},
          Case{"abd", 1, 0, 0}, Case{"XYZ", 2, 0, 1}, Case{"XYZ", 1, 0, 1}, Case{"abc", 2, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.key << " at " << c.pos);
        cbt_key_info key = key_info(c.key, 9, c.dups);
        EXPECT_EQ(B_is_dup_error(tree, &key, node.data(), c.pos), c.refused);
    }
    int off = -1;
    cbt_key_info key = key_info("ABC", 9);
    EXPECT_EQ(B_is_k_info_dup(tree, &key, node.data(), 1, &off), 1);
    EXPECT_EQ(off, ent_off(node.data(), 0));
    EXPECT_EQ(B_is_k_info_dup(tree, &key, node.data(), 2, &off), 0);
}

} // namespace
