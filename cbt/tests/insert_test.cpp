// Insertion: the first key, refusals, splitting and new roots, offloading with
// its results, cursor upkeep, and the two repairs of the insertion algorithm
// (a key below an interior node's low subtree at a split; offloads handed a
// stale place during the parent repair), shown on hand-built trees.
#include "cbt/tests/fixture.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

class Insert : public CbtTest {
  protected:
    std::string pad(const std::string &prefix, int len, char fill = '.')
    {
        return prefix + std::string(len - prefix.size(), fill);
    }
};

TEST_F(Insert, TheFirstKeyMakesALeafThatIsRootFirstAndLast)
{
    cbt_tree *tree = fresh();
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(insert(tree, "first", 1), 1);
    cbt_ctl *ctl = tree->ctl;
    EXPECT_EQ(ctl->root, 1);
    EXPECT_EQ(ctl->first_leaf, 1);
    EXPECT_EQ(ctl->last_leaf, 1);
    EXPECT_EQ(ctl->height, 1);
    EXPECT_EQ(ctl->last_blk, 1);
    std::vector<uint8_t> leaf = node_copy(tree, 1);
    EXPECT_TRUE(nd_is_leaf(leaf.data()));
    EXPECT_EQ(entries_of(leaf), (std::vector<key_item>{{"first", 1}}));
    EXPECT_EQ(ent_off(leaf.data(), 0), 507);
}

TEST_F(Insert, RefusesTheSameKeyAndEqualBytesWhereDuplicatesAreNotAllowed)
{
    cbt_tree *tree = fresh();
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(insert(tree, "name", 5, 0), 1);
    std::string before = disk("T.IDX");
    EXPECT_EQ(insert(tree, "name", 5, 1), -1);
    EXPECT_EQ(cberrcode, CBE_DUPKEY);
    EXPECT_EQ(cbconcode, CBC_INSNODE);
    EXPECT_EQ(insert(tree, "NAME", 9, 0), -1);
    EXPECT_EQ(cberrcode, CBE_DUPBYTES);
    EXPECT_EQ(cbconcode, CBC_INSNODE);
    EXPECT_EQ(insert(tree, "NAME", 9, 1), 1);
    EXPECT_EQ(insert(tree, "Name", -3, 1), 1);
    EXPECT_EQ(scan_forward(tree), (std::vector<key_item>{{"name", -3}, {"name", 5}, {"name", 9}}));
    std::vector<uint8_t> leaf = node_copy(tree, tree->ctl->root);
    EXPECT_EQ(nd_data_start(leaf.data()), 508); // one copy of the bytes
    EXPECT_EQ(B_calc_used_space(tree, leaf.data()), 16 + 3 * 8 + 4);
}

TEST_F(Insert, AFullRootLeafSplitsUnderANewRoot)
{
    cbt_tree *tree = fresh();
    ASSERT_NE(tree, nullptr);
    int i = 0;
    for (; tree->ctl->height < 2; i++)
        ASSERT_EQ(insert(tree, pad("k" + std::to_string(100 + i), 60), i), 1);
    cbt_ctl *ctl = tree->ctl;
    EXPECT_EQ(ctl->height, 2);
    std::vector<uint8_t> root = node_copy(tree, ctl->root);
    EXPECT_FALSE(nd_is_leaf(root.data()));
    EXPECT_EQ(nd_key_cnt(root.data()), 1); // two children
    EXPECT_EQ(nd_low_path(root.data()), ctl->first_leaf);
    EXPECT_EQ(ent_subtree(root.data(), 0), ctl->last_leaf);
    // Keys arriving in order: the new key went right with entries following it
    // until the halves were even; the old leaf kept the rest.
    std::vector<uint8_t> left = node_copy(tree, ctl->first_leaf);
    std::vector<uint8_t> right = node_copy(tree, ctl->last_leaf);
    EXPECT_EQ(nd_key_cnt(left.data()), 4);
    EXPECT_EQ(nd_key_cnt(right.data()), 4);
    EXPECT_EQ(entries_of(root)[0], entries_of(right)[0]);
    EXPECT_TRUE(cbt_check(tree, true).ok());
}

TEST_F(Insert, SplitSideFollowsTheKeySpace)
{
    struct Case {
        const char *what;
        int pos; // where the new key goes among four 96-byte keys (104 bytes each)
        int left_keys, right_keys;
        bool key_left;
    };
    for (Case c :
         {Case{"at the start", 0, 3, 2, true}, Case{"at the end", 4, 2, 3, false},
          Case{"in the middle", 2, 3, 2, true}, Case{"after the middle", 3, 2, 3, false}}) {
        SCOPED_TRACE(c.what);
        cbt_tree *tree = fresh();
        ASSERT_NE(tree, nullptr);
        std::vector<std::string> keys;
        for (int i = 0; i < 4; i++)
            keys.push_back(pad("k" + std::to_string(2 * i + 2), 96));
        int32_t leaf = new_leaf(tree, {{keys[0], 0}, {keys[1], 0}, {keys[2], 0}, {keys[3], 0}});
        set_root(tree, leaf, 1, leaf, leaf);
        std::string k = pad("k" + std::to_string(2 * c.pos + 1), 96);
        ASSERT_EQ(insert(tree, k, 7), 1);
        cbt_ctl *ctl = tree->ctl;
        std::vector<uint8_t> left = node_copy(tree, ctl->first_leaf);
        std::vector<uint8_t> right = node_copy(tree, ctl->last_leaf);
        EXPECT_EQ(nd_key_cnt(left.data()), c.left_keys);
        EXPECT_EQ(nd_key_cnt(right.data()), c.right_keys);
        bool in_left = false;
        for (const key_item &e : entries_of(left))
            in_left = in_left || e.first == k;
        EXPECT_EQ(in_left, c.key_left);
        EXPECT_TRUE(cbt_check(tree, true).ok());
        EXPECT_EQ(cbexit(), 1);
    }
}

TEST_F(Insert, ARunOfSharedBytesCutBySplitKeepsACopyInEachHalf)
{
    cbt_tree *tree = fresh(64);
    ASSERT_NE(tree, nullptr);
    for (int32_t i = 0; i < 12; i++)
        ASSERT_EQ(insert(tree, "same bytes", i), 1);
    cbt_check_result r = cbt_check(tree, true);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_GT(r.leaves, 1);
    for (int32_t leaf = tree->ctl->first_leaf; leaf != 0;) {
        std::vector<uint8_t> n = node_copy(tree, leaf);
        EXPECT_EQ(nd_data_start(n.data()), 64 - 10); // one copy per leaf
        leaf = nd_right(n.data());
    }
    EXPECT_EQ(scan_forward(tree).size(), 12u);
}

TEST_F(Insert, AWideTopLevelGetsRootAfterRootInOneInsertion)
{
    // Blocks of 64 bytes: 48 usable. A leaf of a 15- and a 17-byte key cannot
    // take a 36-byte key between them in either half: it splits into three
    // leaves, and a root over three leaves with such keys splits at once.
    cbt_tree *tree = fresh(64);
    ASSERT_NE(tree, nullptr);
    std::string a = pad("a", 15), c = pad("c", 17), b = pad("b", 36);
    ASSERT_EQ(insert(tree, a, 1), 1);
    ASSERT_EQ(insert(tree, c, 3), 1);
    ASSERT_EQ(tree->ctl->height, 1);
    ASSERT_EQ(insert(tree, b, 2), 1);
    EXPECT_EQ(tree->ctl->height, 3);
    cbt_check_result r = cbt_check(tree, true);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.leaves, 3);
    EXPECT_EQ(scan_forward(tree), (std::vector<key_item>{{a, 1}, {b, 2}, {c, 3}}));
}

// Two leaves under one root; the left one full of 60-byte keys.
class Offload : public Insert {
  protected:
    void SetUp() override
    {
        Insert::SetUp();
        tree = fresh();
        ASSERT_NE(tree, nullptr);
        std::vector<key_item> left_keys, right_keys;
        for (int i = 0; i < 7; i++) // 7 x 68 = 476 of 496 bytes
            left_keys.emplace_back(pad("m" + std::to_string(10 + 2 * i), 60), i);
        right_keys.emplace_back(pad("z", 60), 100);
        left = new_leaf(tree, left_keys);
        right = new_leaf(tree, right_keys);
        root = new_interior(tree, left, {{right_keys[0], right}});
        link_level(tree, {left, right});
        set_root(tree, root, 2, left, right);
        ASSERT_TRUE(cbt_check(tree, true).ok());
    }
    std::vector<key_item> keys_of(int32_t blkno) { return entries_of(node_copy(tree, blkno)); }
    cbt_tree *tree = nullptr;
    int32_t left = 0, right = 0, root = 0;
};

TEST_F(Offload, AFullLeafGivesItsLastEntriesToTheRightSibling)
{
    std::string k = pad("m15", 60); // between m14 and m16: position 3
    int32_t last = tree->ctl->last_blk;
    ASSERT_EQ(insert(tree, k, 50), 1);
    EXPECT_EQ(tree->ctl->last_blk, last); // no split
    std::vector<key_item> l = keys_of(left), r = keys_of(right);
    EXPECT_EQ(l.size(), 7u);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].first, pad("m22", 60));                 // exactly one entry moved
    EXPECT_EQ(entries_of(node_copy(tree, root))[0], r[0]); // separator rebuilt
    EXPECT_TRUE(cbt_check(tree, true).ok());
}

TEST_F(Offload, ResultsTellWhatMoved)
{
    std::vector<uint8_t> copy;
    auto offload = [&](bool to_right, const std::string &k, int pos) {
        cbt_key_info key = key_info(k, 1);
        auto *node = static_cast<cbt_node *>(get_blk(tree->ctl->file, to_right ? left : right));
        int r = to_right ? B_right_offload(tree, &key, left, node, pos, root, -1)
                         : B_left_offload(tree, &key, right, node, pos, root, 0);
        put_blk(tree->ctl->file, node, 0);
        return r;
    };
    // A key at the end of the full leaf goes to the front of the sibling as it
    // is: nothing moves.
    std::string end = pad("m99", 60);
    EXPECT_EQ(offload(true, end, 7), INS_PLACED);
    EXPECT_EQ(keys_of(left).size(), 7u);
    EXPECT_EQ(keys_of(right).front().first, end);
    EXPECT_EQ(nd_key_cnt(node_copy(tree, root).data()), 0); // sibling's separator removed
}

TEST_F(Offload, MovesEntriesAndLeavesTheKeyWhenItStillDoesNotFit)
{
    // Fill the right sibling so that it takes exactly one more 68-byte entry.
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(insert(tree, pad("z" + std::to_string(i), 60), 200 + i), 1);
    ASSERT_EQ(keys_of(right).size(), 6u);
    std::string big = pad("m11", 200);
    cbt_key_info key = key_info(big, 1);
    auto *node = static_cast<cbt_node *>(get_blk(tree->ctl->file, left));
    EXPECT_EQ(B_right_offload(tree, &key, left, node, 1, root, -1), INS_MOVED);
    put_blk(tree->ctl->file, node, 0);
    EXPECT_EQ(keys_of(left).size(), 6u);
    EXPECT_EQ(keys_of(right).size(), 7u);
    // Nothing can move now: 1.
    node = static_cast<cbt_node *>(get_blk(tree->ctl->file, left));
    EXPECT_EQ(B_right_offload(tree, &key, left, node, 1, root, -1), INS_DONE);
    put_blk(tree->ctl->file, node, 0);
}

TEST_F(Offload, NoOffloadPastTheParentsEnds)
{
    std::string k = pad("zz", 60);
    cbt_key_info key = key_info(k, 1);
    auto *node = static_cast<cbt_node *>(get_blk(tree->ctl->file, right));
    EXPECT_EQ(B_right_offload(tree, &key, right, node, 1, root, 0), INS_DONE); // last child
    EXPECT_EQ(B_right_offload(tree, &key, right, node, 1, 0, 0), INS_DONE);    // no parent
    put_blk(tree->ctl->file, node, 0);
    node = static_cast<cbt_node *>(get_blk(tree->ctl->file, left));
    EXPECT_EQ(B_left_offload(tree, &key, left, node, 3, root, -1), INS_DONE); // low child
    put_blk(tree->ctl->file, node, 0);
    EXPECT_EQ(keys_of(left).size(), 7u);
    EXPECT_EQ(keys_of(right).size(), 1u);
}

TEST_F(Offload, AKeyAtTheStartGoesToTheLeftSiblingWhenTheRightIsNotUsable)
{
    // Give the right leaf a key and make it full, then insert below its first key.
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(insert(tree, pad("z" + std::to_string(i), 60), 200 + i), 1);
    ASSERT_EQ(keys_of(left).size(), 7u);
    std::string k = pad("y", 9); // 17 bytes: fits in the left leaf's 20 free bytes
    int32_t last = tree->ctl->last_blk;
    ASSERT_EQ(insert(tree, k, 1), 1);
    EXPECT_EQ(tree->ctl->last_blk, last);
    EXPECT_EQ(keys_of(left).back().first, k);
    EXPECT_TRUE(cbt_check(tree, true).ok());
}

TEST_F(Offload, ACursorOnAnEntryMovedRightFollowsIt)
{
    cbt_tree *on_moved = cbopen("T.IDX", nullptr), *on_right = cbopen("T.IDX", nullptr);
    ASSERT_TRUE(on_moved && on_right);
    int32_t item;
    ASSERT_EQ(cbtail(on_right, &item), 1);          // z, in the right leaf
    B_set_cursor(on_moved, 1, left, 6);             // m22, the left leaf's last
    ASSERT_EQ(insert(tree, pad("m15", 60), 50), 1); // m22 moves right
    EXPECT_EQ(current_key(on_moved), pad("m22", 60));
    EXPECT_EQ(on_moved->block, right);
    EXPECT_EQ(on_moved->index, 0);
    EXPECT_EQ(current_key(on_right), pad("z", 60));
    EXPECT_EQ(on_right->index, 1);
}

// A full right leaf whose left neighbour has room: a key for its second place
// makes its first entry move left, and a cursor on that entry goes with it.
TEST_F(Insert, ACursorOnAnEntryMovedLeftFollowsIt)
{
    cbt_tree *tree = fresh();
    ASSERT_NE(tree, nullptr);
    std::vector<key_item> right_keys;
    for (int i = 0; i < 7; i++)
        right_keys.emplace_back(pad("n" + std::to_string(10 + 2 * i), 60), i);
    int32_t left = new_leaf(tree, {{pad("m1", 60), 100}, {pad("m2", 60), 101}});
    int32_t right = new_leaf(tree, right_keys);
    int32_t root = new_interior(tree, left, {{right_keys[0], right}});
    link_level(tree, {left, right});
    set_root(tree, root, 2, left, right);
    cbt_tree *on_first = cbopen("T.IDX", nullptr), *on_second = cbopen("T.IDX", nullptr);
    ASSERT_TRUE(on_first && on_second);
    B_set_cursor(on_first, 1, right, 0);  // n10
    B_set_cursor(on_second, 1, right, 1); // n12
    int32_t last = tree->ctl->last_blk;
    ASSERT_EQ(insert(tree, pad("n11", 60), 50), 1);
    EXPECT_EQ(tree->ctl->last_blk, last); // offloaded, not split
    EXPECT_EQ(entries_of(node_copy(tree, left)).back().first, pad("n10", 60));
    EXPECT_EQ(on_first->block, left);
    EXPECT_EQ(on_first->index, 2);
    EXPECT_EQ(current_key(on_first), pad("n10", 60));
    EXPECT_EQ(on_second->block, right);
    EXPECT_EQ(current_key(on_second), pad("n12", 60));
    cbt_check_result r = cbt_check(tree, true);
    EXPECT_TRUE(r.ok()) << r.error;
}

TEST_F(Insert, CursorsStayOnTheirKeysThroughSplits)
{
    cbt_tree *tree = fresh(64);
    ASSERT_NE(tree, nullptr);
    std::vector<cbt_tree *> cursors;
    for (int i = 0; i < 40; i++) {
        ASSERT_EQ(insert(tree, "key" + std::to_string(1000 + 7 * i % 40), i), 1);
        cbt_tree *c = cbopen("T.IDX", nullptr);
        ASSERT_NE(c, nullptr);
        int32_t item = i;
        std::string k = "key" + std::to_string(1000 + 7 * i % 40);
        ASSERT_EQ(cbfinditem(c, k.data(), (int)k.size(), &item), 2);
        cursors.push_back(c);
        for (int j = 0; j <= i; j++) {
            int32_t at;
            ASSERT_EQ(cbcurr(cursors[j], &at), 1);
            ASSERT_EQ(at, j) << "cursor " << j << " after inserting " << i;
        }
    }
    EXPECT_TRUE(cbt_check(tree, true).ok());
}

// A key below an interior node's whole low subtree, placed when the node must
// split, becomes the node's new low child: it may not go to the new right node,
// where it would sort below that node's own keys.
TEST_F(Insert, AKeyBelowTheLowSubtreeOfAFullNodeStaysInIt)
{
    cbt_tree *tree = fresh();
    ASSERT_NE(tree, nullptr);
    std::string ka(484, 'a'), kb(484, 'b'), kc(484, 'c');
    int32_t a = new_leaf(tree, {{ka, 1}}), b = new_leaf(tree, {{kb, 2}}),
            c = new_leaf(tree, {{kc, 3}});
    int32_t root = new_interior(tree, b, {{{kc, 3}, c}}); // full: 16 + 12 + 484
    link_level(tree, {a, b, c});
    set_root(tree, root, 2, a, c); // leaf a still lacks its separator
    cbt_key_info sep = key_info(ka, 1, 1, a);
    ASSERT_EQ(B_ins_node(tree, &sep, root, 0, 0), INS_SPLIT);
    ASSERT_EQ(B_make_root(tree), 1);
    cbt_check_result r = cbt_check(tree, true);
    EXPECT_TRUE(r.ok()) << r.error;
    std::vector<uint8_t> old_root = node_copy(tree, root);
    EXPECT_EQ(nd_low_path(old_root.data()), a);
    EXPECT_EQ(scan_forward(tree), (std::vector<key_item>{{ka, 1}, {kb, 2}, {kc, 3}}));
}

// The parent repair inserts one separator after another into P with P's
// parent and place. Once P has given its first children to its left neighbour
// (its own separator leaves the parent) and split, that place names another
// node; an offload trusting it would remove the separator of a child of the
// parent that is not the node's sibling, cutting its subtree off.
TEST_F(Insert, OffloadsRefuseAPlaceThatNoLongerNamesTheNode)
{
    cbt_tree *tree = fresh(64); // 48 usable bytes: three 4-byte separators fill a node
    ASSERT_NE(tree, nullptr);
    auto leaf = [&](const std::string &k) { return new_leaf(tree, {{k, 0}}); };
    int32_t l0 = leaf("a000"), l1 = leaf("a001"), l2 = leaf("a002");
    int32_t c0 = leaf("b000"), c1 = leaf("b001");
    std::string x1 = "b0010000", x2 = "b0011111111111111111";
    int32_t n1 = leaf(x1), n2 = leaf(x2); // c1 split into c1, n1, n2
    int32_t c2 = leaf("b002"), c3 = leaf("b003");
    int32_t r0 = leaf("c000"), r1 = leaf("c001"), r2 = leaf("c002"), r3 = leaf("c003");
    int32_t q0 = leaf("d000");
    int32_t L = new_interior(tree, l0, {{{"a001", 0}, l1}, {{"a002", 0}, l2}});
    int32_t P = new_interior(tree, c0, {{{"b001", 0}, c1}, {{"b002", 0}, c2}, {{"b003", 0}, c3}});
    int32_t R = new_interior(tree, r0, {{{"c001", 0}, r1}, {{"c002", 0}, r2}, {{"c003", 0}, r3}});
    int32_t Q = new_interior(tree, q0, {});
    int32_t G = new_interior(tree, L, {{{"b000", 0}, P}, {{"c000", 0}, R}, {{"d000", 0}, Q}});
    link_level(tree, {l0, l1, l2, c0, c1, n1, n2, c2, c3, r0, r1, r2, r3, q0});
    link_level(tree, {L, P, R, Q});
    set_root(tree, G, 3, l0, q0);

    // The repair of P after its child c1 (place 0) split: what B_ins_subtree
    // does on the way up from the leaves.
    int status = B_ins_fix_parent(tree, P, 0, G, 0);
    ASSERT_NE(status, INS_FAIL);
    if (status != INS_DONE)
        status = B_ins_fix_parent(tree, G, 0, 0, 0);
    ASSERT_NE(status, INS_FAIL);
    if (status != INS_DONE) {
        ASSERT_EQ(B_make_root(tree), 1);
    }
    cbt_check_result r = cbt_check(tree, true);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.keys, 14);
}

// The parent repair walks its run of children along their right links, read
// with the link accessor: a read that fails there leaves that accessor's codes.
// P (full, so that the separator it takes splits it) lacks the separator of
// X; the last read of the repair is X's right link, once X has left the pool.
TEST_F(Insert, AFailedReadOfARightLinkInTheRepairLeavesTheAccessorsCodes)
{
    cbt_tree *tree = fresh(64);
    ASSERT_NE(tree, nullptr);
    auto leaf = [&](const std::string &k) { return new_leaf(tree, {{k, 0}}); };
    int32_t l0 = leaf("l000"), l1 = leaf("l001"), l2 = leaf("l002"), l3 = leaf("l003"),
            l4 = leaf("l004");
    int32_t A = new_interior(tree, l0, {}), X = new_interior(tree, l1, {}),
            B = new_interior(tree, l2, {}), C = new_interior(tree, l3, {}),
            D = new_interior(tree, l4, {});
    int32_t P = new_interior(tree, A, {{{"l002", 0}, B}, {{"l003", 0}, C}, {{"l004", 0}, D}});
    link_level(tree, {l0, l1, l2, l3, l4});
    link_level(tree, {A, X, B, C, D});
    set_root(tree, P, 3, l0, l4);
    ASSERT_EQ(cbexit(), 1);
    const std::string file = disk("T.IDX");
    long reads = 0;
    for (bool fail : {false, true}) {
        write_host("T.IDX", file);
        ASSERT_EQ(cbinit(4, 512), 1);
        tree = cbopen("T.IDX", nullptr);
        ASSERT_NE(tree, nullptr);
        const long before = dos_call_count(FAULT_READ);
        if (fail)
            dos_fault_arm(FAULT_READ, (int)reads);
        const int status = B_ins_fix_parent(tree, P, -1, 0, 0);
        dos_fault_clear();
        if (!fail) {
            ASSERT_EQ(status, INS_SPLIT);
            reads = dos_call_count(FAULT_READ) - before;
        } else {
            EXPECT_EQ(status, INS_FAIL);
            EXPECT_EQ(cberrcode, CBE_READ);
            EXPECT_EQ(cbconcode, CBC_GETRIGHT);
            EXPECT_EQ(cbclose(tree), 1) << cberrcode << "/" << cbconcode;
        }
        ASSERT_EQ(cbexit(), 1);
    }
}

// A damaged file whose parent repair walks a chain that runs in a circle: each
// lap added the same separators again, to new nodes, so the file grew as fast as
// the walk and a bound taken from its length never stopped it. Now every
// insertion ends as damage, lengthening the file by a few blocks at most. The
// insertions run in a child given some seconds, so a repair without end fails.
TEST_F(CbtTest, ARepairAlongACircularChainEndsAsDamage)
{
    std::ifstream in(KESTRO_TEST_DATA "/circle-repair-40.IDX", std::ios::binary);
    ASSERT_TRUE(in);
    const std::string file(std::istreambuf_iterator<char>(in), {});
    write_host("C.IDX", file);
    const int keys = 20;
    EXPECT_EXIT(
        {
            alarm(20);
            if (cbinit(8, 1024) != 1)
                std::_Exit(2);
            cbt_tree *t = cbopen("C.IDX", nullptr);
            if (!t)
                std::_Exit(3);
            for (int i = 0; i < keys; i++) {
                const int r = insert(t, "K" + std::to_string(372 + 7 * i), i);
                if (r != 1 && cberrcode != CBE_DAMAGED)
                    std::_Exit(4);
            }
            std::_Exit(cbexit() == 1 ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_LE(disk("C.IDX").size(), file.size() + keys * 16 * 40);
}

// An order that looks at the first three bytes only, so keys of other lengths can
// compare equal (any order may do so).
int first_three(const void *a, int alen, const void *b, int blen)
{
    int n = std::min(3, std::min(alen, blen));
    int c = std::memcmp(a, b, (size_t)n);
    if (c != 0)
        return c < 0 ? -1 : 1;
    int la = std::min(alen, 3), lb = std::min(blen, 3);
    return la == lb ? 0 : la < lb ? -1 : 1;
}

// A key placed between two entries that share one copy of other bytes leaves
// each entry its own bytes, in a roomy leaf and in one the second copy fills.
TEST_F(CbtTest, AKeyInsideARunOfSharedBytesLeavesEveryEntryItsOwn)
{
    ASSERT_EQ(cbinit(5, 512), 1);
    for (int blksize : {512, 64}) {
        SCOPED_TRACE(blksize);
        cbt_tree *tree = cbcreate("S.IDX", first_three, blksize);
        ASSERT_NE(tree, nullptr);
        ASSERT_EQ(insert(tree, "ABCzz", 1), 1);
        ASSERT_EQ(insert(tree, "ABCzz", 3), 1);
        ASSERT_EQ(insert(tree, "ABC", 2), 1);
        EXPECT_TRUE(cbt_check(tree).ok()) << cbt_check(tree).error;
        EXPECT_EQ(scan_forward(tree),
                  (std::vector<key_item>{{"ABCzz", 1}, {"ABC", 2}, {"ABCzz", 3}}));
        ASSERT_EQ(cbclose(tree), 1);
    }

    // Many keys of one run of bytes and other lengths, in small blocks: every
    // insertion keeps the file sound, whatever splits and offloads it takes.
    cbt_tree *tree = cbcreate("M.IDX", first_three, 64);
    ASSERT_NE(tree, nullptr);
    std::vector<key_item> expected;
    uint32_t seed = 15;
    for (int i = 0; i < 300; i++) {
        seed = seed * 1103515245u + 12345u;
        std::string key = "ABC" + std::string((seed >> 16) % 4 * 2, 'z');
        int32_t item = (int32_t)((seed >> 8) % 1000) * 1000 + i;
        ASSERT_EQ(insert(tree, key, item), 1) << i;
        expected.emplace_back(key, item);
        cbt_check_result check = cbt_check(tree);
        ASSERT_TRUE(check.ok()) << i << ": " << check.error;
    }
    std::sort(expected.begin(), expected.end(),
              [](const key_item &a, const key_item &b) { return a.second < b.second; });
    EXPECT_EQ(scan_forward(tree), expected);
}

} // namespace
