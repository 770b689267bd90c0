// Placing and removing entries in one node, and the measures of node space:
// exact offsets, shared bytes, zeroed free space, the low-path case.
#include "cbt/tests/fixture.h"

#include <algorithm>

namespace {

// Exercises adding to and removing from a single node held in a plain buffer, then checks exact
// byte offsets and space totals. The tree supplies the context the calls need, while the leaf
// buffer is never linked into it. Entries grow up from the 16-byte header and key bytes are packed
// down from the block end, so the free gap between them must stay zeroed. The interior test also
// writes real leaves to the tree's file, because a change of low child needs a key from one.
class Here : public CbtTest {
  protected:
    void SetUp() override
    {
        CbtTest::SetUp();
        tree = fresh();
        ASSERT_NE(tree, nullptr);
        B_init_leaf(leaf, 0, 0, 512);
    }

    void add(const std::string &key, int32_t item, int pos)
    {
        // The descriptor only points at the bytes of key, which live until the call returns; the
        // node receives its own copy.
        cbt_key_info info = key_info(key, item);
        ASSERT_EQ(B_addkey_here(tree, &info, leaf, pos), 1);
    }

    bool free_space_zero(const cbt_node *node) const
    {
        // An interior node without a child has key count -1, so the count is raised to 0 to keep
        // the scan from starting inside the header.
        int from = NODE_HEADER + std::max(nd_key_cnt(node), 0) * nd_entry_size(node);
        return std::all_of(node + from, node + nd_data_start(node),
                           [](uint8_t b) { return b == 0; });
    }

    cbt_tree *tree = nullptr;
    uint8_t leaf[512] = {};
};

TEST_F(Here, PlacesKeysPackedAgainstTheBlockEnd)
{
    add("0123456789", 1, 0);
    EXPECT_EQ(ent_off(leaf, 0), 502);
    EXPECT_EQ(ent_len(leaf, 0), 10);
    EXPECT_EQ(nd_data_start(leaf), 502);
    // 16 header bytes, one 8-byte leaf entry and 10 key bytes make 34, leaving 512 - 34 = 478
    // free.
    EXPECT_EQ(B_calc_used_space(tree, leaf), 34);
    EXPECT_EQ(B_calc_free_space(tree, leaf), 478);

    add("abcdef", 2, 1);
    EXPECT_EQ(ent_off(leaf, 1), 506);
    // Key bytes lie in entry order, so the 6 new bytes take the block end and entry 0's move down
    // from 502 to 496.
    EXPECT_EQ(ent_off(leaf, 0), 496);
    EXPECT_EQ(nd_data_start(leaf), 496);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(leaf) + 496, 16), "0123456789abcdef");

    add("ABCDEF", 3, 2); // equal bytes: shares entry 1's copy
    EXPECT_EQ(ent_off(leaf, 2), 506);
    EXPECT_EQ(nd_data_start(leaf), 496);
    EXPECT_EQ(B_calc_used_space(tree, leaf), 16 + 3 * 8 + 16);
    EXPECT_EQ(B_calc_key_space(leaf, 0, 2), B_calc_used_space(tree, leaf) - 16);
    // Entries 1 and 2 cost 8 bytes each, but their shared 6 bytes count once.
    EXPECT_EQ(B_calc_key_space(leaf, 1, 2), 16 + 6);
    // A range that ends before it starts measures 0, and a negative start is taken as entry 0.
    EXPECT_EQ(B_calc_key_space(leaf, 2, 1), 0);
    EXPECT_EQ(B_calc_key_space(leaf, -4, 0), 8 + 10);

    add("!", 0, 0); // in front: every other key's bytes move down
    EXPECT_EQ(ent_off(leaf, 0), 495);
    EXPECT_EQ(ent_off(leaf, 1), 496);
    EXPECT_EQ(nd_data_start(leaf), 495);
    EXPECT_TRUE(free_space_zero(leaf));
}

TEST_F(Here, RemovesEntriesAndZeroesWhatTheyFreed)
{
    add("same", 1, 0);
    add("same", 2, 1);
    add("tail", 3, 2);
    EXPECT_EQ(nd_data_start(leaf), 504);
    B_rmvkey_here(leaf, 0); // shared: only the entry goes
    EXPECT_EQ(nd_key_cnt(leaf), 2);
    EXPECT_EQ(nd_data_start(leaf), 504);
    EXPECT_EQ(ent_item(leaf, 0), 2);
    EXPECT_EQ(ent_off(leaf, 0), 504);
    B_rmvkey_here(leaf, 0); // the last user of the bytes: they go too
    EXPECT_EQ(nd_key_cnt(leaf), 1);
    // Only "tail" is left, at 512 - 4 = 508; it already lay against the block end and did not
    // move.
    EXPECT_EQ(nd_data_start(leaf), 508);
    EXPECT_EQ(ent_off(leaf, 0), 508);
    EXPECT_TRUE(free_space_zero(leaf));

    uint8_t before[512];
    std::copy(leaf, leaf + 512, before);
    B_rmvkey_here(leaf, 1); // past the end
    B_rmvkey_here(leaf, 5);
    EXPECT_TRUE(std::equal(leaf, leaf + 512, before));
    B_rmvkey_here(leaf, 0);
    EXPECT_EQ(nd_key_cnt(leaf), 0);
    EXPECT_EQ(nd_data_start(leaf), 512);
    // The header is left out because it still holds live fields such as the data start.
    EXPECT_TRUE(std::all_of(leaf + 16, leaf + 512, [](uint8_t b) { return b == 0; }));
    B_rmvkey_here(leaf, 0); // empty node
    EXPECT_EQ(nd_key_cnt(leaf), 0);
}

TEST_F(Here, AnEmptyKeyBesideAnotherKeyIsNotTakenForShared)
{
    add("", 1, 0);
    add("key", 2, 1);
    EXPECT_EQ(ent_off(leaf, 0), ent_off(leaf, 1)); // zero bytes at the next key's place
    // Both offsets are 509, yet the three bytes of "key" must be freed and the empty key's offset
    // moved up to 512.
    B_rmvkey_here(leaf, 1);
    EXPECT_EQ(nd_data_start(leaf), 512);
    EXPECT_EQ(ent_off(leaf, 0), 512);
    EXPECT_TRUE(B_node_sound(tree, leaf));
}

TEST_F(Here, FitCountsSharedBytesOnce)
{
    std::string big(480, 'b');
    add(big, 1, 0); // 16 + 8 + 480 = 504 used, 8 free
    // Descriptors keep a pointer to the bytes, so these strings are named; key_info refuses a
    // temporary string.
    std::string upper(480, 'B'), x = "x";
    cbt_key_info same = key_info(upper, 2);
    cbt_key_info other = key_info(x, 2);
    // Keys equal but for case share bytes, so this needs just the 8-byte entry and fills the free
    // space exactly; "x" needs 8 + 1 = 9 and fails.
    EXPECT_EQ(B_key_fit(tree, &same, leaf, 1, 0, 0), 1);
    EXPECT_EQ(B_key_fit(tree, &same, leaf, 0, 0, 0), 1);
    EXPECT_EQ(B_key_fit(tree, &other, leaf, 1, 0, 0), 0);
    EXPECT_EQ(B_key_fit(tree, &other, leaf, 0, 1, 0), 1); // entry 0 not kept
}

TEST_F(Here, InteriorLowPathComesAndGoes)
{
    // This leaf has to be readable through the tree, since its first key, "first" with item 10, is
    // fetched later when it stops being the low child.
    int32_t low = new_leaf(tree, {{"first", 10}, {"second", 11}});
    int32_t next = new_leaf(tree, {{"third", 12}});
    tree->ctl->height = 2; // the node stands above leaves
    uint8_t node[512] = {};
    // The 999 is a placeholder child number, replaced by the first add at position -1.
    B_init_node(node, 999, 0, 0, 512);
    cbt_key_info low_key = key_info("ignored", 0, 1, low);
    ASSERT_EQ(B_addkey_here(tree, &low_key, node, -1), 1); // no child yet
    // The low child has no entry of its own, so the bytes "ignored" are not stored and the count
    // only goes from -1 to 0.
    EXPECT_EQ(nd_low_path(node), low);
    EXPECT_EQ(nd_key_cnt(node), 0);
    cbt_key_info sep = key_info("third", 12, 1, next);
    ASSERT_EQ(B_addkey_here(tree, &sep, node, 0), 1);
    EXPECT_EQ(ent_off(node, 0), 507);
    // Interior entries take 12 bytes, 4 more than a leaf's, for the child's block number.
    EXPECT_EQ(B_calc_used_space(tree, node), 16 + 12 + 5);

    // A new low child: the old one returns as entry 0 under its first key.
    int32_t lower = new_leaf(tree, {{"aaa", 1}});
    cbt_key_info lower_key = key_info("aaa", 1, 1, lower);
    ASSERT_EQ(B_addkey_here(tree, &lower_key, node, -1), 1);
    EXPECT_EQ(nd_low_path(node), lower);
    ASSERT_EQ(nd_key_cnt(node), 2);
    EXPECT_EQ(ent_subtree(node, 0), low);
    EXPECT_EQ(ent_item(node, 0), 10);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ent_key(node, 0)), 5), "first");
    EXPECT_EQ(ent_subtree(node, 1), next);
    EXPECT_TRUE(B_node_sound(tree, node));

    B_rmvkey_here(node, -1); // entry 0's child becomes the low child
    EXPECT_EQ(nd_low_path(node), low);
    EXPECT_EQ(nd_key_cnt(node), 1);
    EXPECT_EQ(ent_subtree(node, 0), next);
    // The last entry goes along with its key bytes, leaving a node with one child and no keys,
    // which is count 0 and not -1.
    B_rmvkey_here(node, -1);
    EXPECT_EQ(nd_low_path(node), next);
    EXPECT_EQ(nd_key_cnt(node), 0);
    EXPECT_EQ(nd_data_start(node), 512);
    B_rmvkey_here(node, -1); // the last child goes: no child at all
    EXPECT_EQ(nd_key_cnt(node), -1);
    EXPECT_TRUE(free_space_zero(node));
}

TEST_F(Here, SoundnessRefusesNodesThatWouldLeadOutsideTheBlock)
{
    add("abc", 1, 0);
    add("def", 2, 1);
    ASSERT_TRUE(B_node_sound(tree, leaf));
    struct Case {
        const char *what;
        int off, value;
    };
    // The sound leaf has two entries ending at 32, data from 506, "abc" at 506 and "def" at 509.
    // So offset 510 with length 3 ends at 513, and length 40 from 509 ends at 549, both past 512.
    // Count -1 is refused here although an interior node may hold it.
    for (Case c : {Case{"key count too large", NODE_KEY_CNT, 70},
                   Case{"key count negative", NODE_KEY_CNT, -1},
                   Case{"data start past the block", NODE_DATA_START, 600},
                   Case{"data start inside the entries", NODE_DATA_START, 20},
                   Case{"offset past the block", NODE_HEADER + (int)ENT_OFF, 510},
                   Case{"negative length", NODE_HEADER + (int)ENT_LEN, -3},
                   Case{"length past the block", NODE_HEADER + 8 + (int)ENT_LEN, 40}}) {
        SCOPED_TRACE(c.what);
        // A new copy for each case keeps the damage to one 16-bit field, so a refusal can be put
        // down to that field alone.
        uint8_t bad[512];
        std::copy(leaf, leaf + 512, bad);
        B_wr16(bad + c.off, c.value);
        EXPECT_EQ(B_node_sound(tree, bad), 0);
    }
}

} // namespace
