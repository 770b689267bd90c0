// Deletion: emptying a tree and reusing its block, absent keys, the join
// threshold, joins only under one parent, the double join, roots giving way
// across chains of single-child nodes, and cursors on deleted and joined keys.
#include "cbt/tests/tree_view.h"

#include <algorithm>
#include <random>

namespace {

class Delete : public CbtTest {
  protected:
    int del(const std::string &key, int32_t item)
    {
        return cbdelete(tree, key.data(), (int)key.size(), item);
    }

    // Delete a leaf's key by its entry number.
    void del_entry(int32_t leaf, int i)
    {
        node_view v = view(tree, leaf);
        ASSERT_LT(i, v.cnt);
        ASSERT_EQ(del(v.keys[i].first, v.keys[i].second), 1) << cberrcode << "/" << cbconcode;
    }

    // Shrink a leaf to count keys, deleting from its end.
    void shrink(int32_t leaf, int count)
    {
        while (view(tree, leaf).cnt > count)
            del_entry(leaf, view(tree, leaf).cnt - 1);
    }

    void expect_sound()
    {
        cbt_check_result r = cbt_check(tree);
        EXPECT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(root_shape_error(tree), "");
    }

    // A tree of count ascending keys of len bytes, items 0 up.
    void build(int blksize, int count, size_t len)
    {
        tree = fresh(blksize);
        ASSERT_NE(tree, nullptr);
        for (int i = 0; i < count; i++)
            ASSERT_EQ(insert(tree, numbered("k", i, len), i), 1);
    }

    cbt_tree *handle() { return cbopen("T.IDX", nullptr); }

    cbt_tree *on(const std::string &key, int32_t item) { return cursor_on("T.IDX", key, item); }

    cbt_tree *tree = nullptr;
};

TEST_F(Delete, DeletingTheOnlyKeyEmptiesTheTreeAndTheNextInsertReusesItsBlock)
{
    tree = fresh();
    ASSERT_EQ(insert(tree, "ONLY", 7), 1);
    const int32_t leaf = tree->ctl->root;
    int32_t item;
    ASSERT_EQ(cbfind(tree, "ONLY", 4, &item), 2);

    ASSERT_EQ(del("ONLY", 7), 1);
    const cbt_ctl *ctl = tree->ctl;
    EXPECT_EQ(ctl->root, 0);
    EXPECT_EQ(ctl->first_leaf, 0);
    EXPECT_EQ(ctl->last_leaf, 0);
    EXPECT_EQ(ctl->height, 0);
    EXPECT_EQ(ctl->free_head, leaf);
    EXPECT_EQ(tree->status, -3);
    EXPECT_EQ(cbtail(tree, &item), -2);
    cbt_check_result r = cbt_check(tree);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.free_blocks, 1);

    ASSERT_EQ(insert(tree, "NEXT", 8), 1);
    EXPECT_EQ(ctl->root, leaf);
    EXPECT_EQ(ctl->free_head, 0);
    EXPECT_EQ(ctl->last_blk, leaf);
    expect_sound();
}

TEST_F(Delete, AbsentKeysFailWith21AndChangeNothing)
{
    build(512, 40, 30);
    const std::vector<key_item> before = scan_forward(tree);
    const int32_t last_blk = tree->ctl->last_blk, root = tree->ctl->root;
    const key_item absent[] = {
        {numbered("k", 5, 30), 6},  // present bytes, another item
        {numbered("k", 5, 29), 5},  // a prefix of a present key
        {"zzz", 0},                 // above every key
        {"", 0},                    // below every key
        {std::string(485, 'k'), 1}, // longer than any key can be
    };
    for (const auto &[key, item] : absent) {
        cberrcode = cbconcode = 0;
        EXPECT_EQ(del(key, item), -1) << key.size();
        EXPECT_EQ(cberrcode, CBE_NOTFOUND);
        EXPECT_EQ(cbconcode, CBC_DELNODE);
        EXPECT_EQ(cbfcncode, CBF_DELETE);
    }
    EXPECT_EQ(scan_forward(tree), before);
    EXPECT_EQ(tree->ctl->last_blk, last_blk);
    EXPECT_EQ(tree->ctl->root, root);
    EXPECT_EQ(tree->ctl->free_head, 0);
    expect_sound();
}

TEST_F(Delete, AnEmptyTreeFailsWith19)
{
    tree = fresh();
    EXPECT_EQ(del("A", 1), -1);
    EXPECT_EQ(cberrcode, CBE_EMPTY);
    EXPECT_EQ(cbconcode, CBC_DELEMPTY);
    ASSERT_EQ(insert(tree, "A", 1), 1);
    ASSERT_EQ(del("A", 1), 1);
    EXPECT_EQ(del("A", 1), -1);
    EXPECT_EQ(cberrcode, CBE_EMPTY);
}

// Two leaves under one root, brought to a combined space of exactly `combined`
// bytes by the last deletion, made from the low child or from its right
// neighbour. Below 372 bytes (512-byte blocks) the right leaf joins the left,
// and the root, left with one child, gives way to it.
struct threshold_case {
    int combined;
    bool from_low_child;
    bool joins;
};

// "combined372_fromright_stays": the bytes the two leaves use together, the leaf
// the last deletion takes from, the outcome.
std::string threshold_name(const threshold_case &c)
{
    return "combined" + std::to_string(c.combined) +
           (c.from_low_child ? "_fromlow" : "_fromright") + (c.joins ? "_joins" : "_stays");
}

void PrintTo(const threshold_case &c, std::ostream *out) { *out << threshold_name(c); }

class DeleteThreshold : public Delete, public ::testing::WithParamInterface<threshold_case> {};

TEST_P(DeleteThreshold, TwoLeavesJoinOnlyBelowTheThreshold)
{
    const threshold_case c = GetParam();
    build(512, 26, 30); // 38 bytes a key
    const int32_t root = tree->ctl->root;
    node_view top = view(tree, root);
    ASSERT_EQ(top.children.size(), 2u);
    const int32_t low = top.children[0], right = top.children[1];
    auto combined = [&] { return view(tree, low).used + view(tree, right).used - NODE_HEADER; };

    // Room in the right leaf, then a key whose length sets the combined space so
    // that whole keys can be taken off down to the target: every step stays well
    // above the threshold.
    shrink(right, view(tree, right).cnt - 3);
    const int pad = ((c.combined + 38 - (combined() + 8)) % 38 + 38) % 38 + 38;
    ASSERT_EQ(insert(tree, padded("z", (size_t)pad), 99), 1);
    ASSERT_EQ(view(tree, right).keys.back().first[0], 'z');
    for (bool from_low = true; combined() > c.combined + 38; from_low = !from_low)
        del_entry(from_low ? low : right, 0);
    ASSERT_EQ(combined(), c.combined + 38);
    ASSERT_EQ(tree->ctl->root, root);

    del_entry(c.from_low_child ? low : right, 0);
    expect_sound();
    if (!c.joins) {
        EXPECT_EQ(tree->ctl->root, root);
        EXPECT_EQ(tree->ctl->height, 2);
        EXPECT_EQ(combined(), c.combined);
        return;
    }
    EXPECT_EQ(tree->ctl->root, low);
    EXPECT_EQ(tree->ctl->height, 1);
    EXPECT_EQ(view(tree, low).used, c.combined);
    EXPECT_EQ(free_chain(tree), (std::vector<int32_t>{root, right}));
}

INSTANTIATE_TEST_SUITE_P(Bytes, DeleteThreshold,
                         ::testing::Values(threshold_case{372, false, false},
                                           threshold_case{371, false, true},
                                           threshold_case{372, true, false},
                                           threshold_case{371, true, true}),
                         [](const ::testing::TestParamInfo<threshold_case> &info) {
                             return threshold_name(info.param);
                         });

TEST_F(Delete, ALowChildNeverJoinsLeftwardsButItsRightNeighbourJoinsIt)
{
    build(256, 80, 30); // six keys a leaf, three levels
    ASSERT_EQ(tree->ctl->height, 3);
    node_view top = view(tree, tree->ctl->root);
    node_view p1 = view(tree, top.children[0]), p2 = view(tree, top.children[1]);
    ASSERT_GE(p1.children.size(), 3u);
    ASSERT_GE(p2.children.size(), 3u);
    const int32_t w = p1.children.back(), x = p2.children[0], y = p2.children[1];
    ASSERT_EQ(view(tree, x).left, w);

    // W, the last child of one parent, and X, the low child of the next, shrink
    // to one key each: together they would fit far below the threshold, yet X
    // has no left neighbour under its own parent.
    shrink(w, 1);
    shrink(x, 1);
    expect_sound();
    EXPECT_EQ(view(tree, x).cnt, 1);
    EXPECT_EQ(view(tree, w).cnt, 1);
    EXPECT_EQ(view(tree, x).left, w);
    EXPECT_EQ(tree->ctl->free_head, 0);

    // Y, the next child, joins into X once the two fit.
    const key_item x_key = view(tree, x).keys[0];
    const std::vector<key_item> y_keys = view(tree, y).keys;
    while (tree->ctl->free_head == 0)
        del_entry(y, view(tree, y).cnt - 1);
    expect_sound();
    EXPECT_EQ(tree->ctl->free_head, y);
    node_view joined = view(tree, x);
    ASSERT_GE(joined.keys.size(), 2u);
    EXPECT_EQ(joined.keys[0], x_key);
    EXPECT_EQ(joined.keys[1], y_keys.front());
    EXPECT_EQ(view(tree, p2.blk).children[0], x);
}

TEST_F(Delete, AJoinIsFollowedByJoiningTheFormerRightNeighbourToo)
{
    build(512, 40, 30);
    node_view top = view(tree, tree->ctl->root);
    ASSERT_EQ(top.children.size(), 4u);
    const int32_t a = top.children[0], b = top.children[1], c = top.children[2];
    ASSERT_GE(view(tree, b).cnt, 8);

    // A and C small, B holding a long key and two short ones: B does not fit
    // with A until the long key goes, then A, B and C fit in one leaf.
    shrink(c, 2);
    shrink(b, 7);
    const std::string big = padded(view(tree, b).keys[1].first.substr(0, 5) + "~", 200);
    ASSERT_EQ(insert(tree, big, 1000), 1);
    ASSERT_EQ(view(tree, b).keys[2].first, big);
    while (view(tree, b).cnt > 3)
        del_entry(b, view(tree, b).cnt - 1);
    shrink(a, 2);
    ASSERT_EQ(tree->ctl->free_head, 0);
    const std::vector<key_item> expected = [&] {
        std::vector<key_item> keys = view(tree, a).keys;
        for (int32_t leaf : {b, c})
            for (const key_item &k : view(tree, leaf).keys)
                if (k.first != big)
                    keys.push_back(k);
        return keys;
    }();

    // Cursors: on the long key, on a key of C, and on A's first key.
    const key_item c_last = view(tree, c).keys.back();
    cbt_tree *on_big = on(big, 1000), *on_c = on(c_last.first, c_last.second), *on_a = handle();
    int32_t item;
    ASSERT_EQ(cbnext(on_a, &item), 1);

    ASSERT_EQ(del(big, 1000), 1);
    expect_sound();
    EXPECT_EQ(free_chain(tree), (std::vector<int32_t>{c, b}));
    EXPECT_EQ(view(tree, a).keys, expected);
    EXPECT_EQ(view(tree, tree->ctl->root).children.size(), 2u);

    // The cursor on the long key stands on the key after it, now in A.
    EXPECT_EQ(on_big->block, a);
    EXPECT_EQ(current_key(on_big), expected[4].first);
    EXPECT_EQ(on_c->block, a);
    EXPECT_EQ(on_c->index, (int)expected.size() - 1);
    EXPECT_EQ(cbcurr(on_c, &item), 1);
    EXPECT_EQ(item, c_last.second);
    EXPECT_EQ(cbcurr(on_a, &item), 1);
    EXPECT_EQ(item, expected[0].second);
}

TEST_F(Delete, CursorsOnADeletedKeyMoveToTheKeyThatFollowedIt)
{
    build(512, 26, 30);
    node_view top = view(tree, tree->ctl->root);
    ASSERT_EQ(top.children.size(), 2u);
    const node_view low = view(tree, top.children[0]), right = view(tree, top.children[1]);
    const key_item separator = top.keys[0];
    auto on_key = [&](const key_item &k) { return on(k.first, k.second); };
    cbt_tree *mid = on_key(low.keys[3]), *end_of_leaf = on_key(low.keys.back()),
             *last = on_key(right.keys.back()), *other = on_key(low.keys[5]);

    int32_t item;
    ASSERT_EQ(del(low.keys[3].first, low.keys[3].second), 1);
    EXPECT_EQ(cbcurr(mid, &item), 1);
    EXPECT_EQ(item, low.keys[4].second);
    EXPECT_EQ(cbcurr(other, &item), 1);
    EXPECT_EQ(item, low.keys[5].second);

    ASSERT_EQ(del(low.keys.back().first, low.keys.back().second), 1);
    EXPECT_EQ(end_of_leaf->block, right.blk);
    EXPECT_EQ(end_of_leaf->index, 0);
    EXPECT_EQ(cbcurr(end_of_leaf, &item), 1);
    EXPECT_EQ(item, right.keys[0].second);

    ASSERT_EQ(del(right.keys.back().first, right.keys.back().second), 1);
    EXPECT_EQ(cbcurr(last, &item), -3);
    EXPECT_EQ(cbprev(last, &item), 1);
    EXPECT_EQ(item, right.keys[right.keys.size() - 2].second);

    // The first key of a leaf goes; its separator stays.
    ASSERT_EQ(del(right.keys[0].first, right.keys[0].second), 1);
    EXPECT_EQ(view(tree, tree->ctl->root).keys[0], separator);
    EXPECT_EQ(cbcurr(end_of_leaf, &item), 1);
    EXPECT_EQ(item, right.keys[1].second);
    expect_sound();
}

// Keys as long as a 128-byte block allows: one key a leaf, at most two children
// an interior node, and interior splits that leave nodes with a single child.
// In these sequences a deletion leaves the root with one child whose only child
// is in turn the root's sole descendant on its level; the root must give way
// again and again, and the last deletion must leave an empty tree whose blocks
// are all free and are used again by the next insertions.
struct chain_case {
    std::vector<int> inserted, deleted;
};

std::string digits(const std::vector<int> &numbers)
{
    std::string text;
    for (int n : numbers)
        text += std::to_string(n);
    return text;
}

// Cases are named, and printed, by their sequences: "insert312054_delete102534".
std::string chain_name(const chain_case &c)
{
    return "insert" + digits(c.inserted) + "_delete" + digits(c.deleted);
}

void PrintTo(const chain_case &c, std::ostream *out) { *out << chain_name(c); }

class DeleteChains : public Delete, public ::testing::WithParamInterface<chain_case> {};

TEST_P(DeleteChains, RootsWithASingleChildGiveWayDownToTheEmptyTree)
{
    tree = fresh(128);
    ASSERT_NE(tree, nullptr);
    for (int i : GetParam().inserted)
        ASSERT_EQ(insert(tree, numbered("k", i, 100), i), 1);
    cbt_tree *cursor = handle();
    int32_t item;
    ASSERT_EQ(cbnext(cursor, &item), 1);
    const std::vector<int> &deleted = GetParam().deleted;
    for (size_t n = 0; n < deleted.size(); n++) {
        SCOPED_TRACE(n);
        ASSERT_EQ(del(numbered("k", deleted[n], 100), deleted[n]), 1)
            << cberrcode << "/" << cbconcode;
        expect_sound();
        EXPECT_EQ(scan_forward(tree).size(), deleted.size() - n - 1);
    }
    EXPECT_EQ(tree->ctl->root, 0);
    EXPECT_EQ(cbcurr(cursor, &item), -3);
    EXPECT_EQ(cbprev(cursor, &item), -2);
    EXPECT_EQ(cbfind(cursor, "k", 1, &item), -3);
    const int32_t last_blk = tree->ctl->last_blk;
    EXPECT_EQ((int32_t)free_chain(tree).size(), last_blk);

    for (int i : GetParam().inserted)
        ASSERT_EQ(insert(tree, numbered("k", i, 100), i), 1);
    EXPECT_EQ(tree->ctl->last_blk, last_blk);
    expect_sound();
}

INSTANTIATE_TEST_SUITE_P(Sequences, DeleteChains,
                         ::testing::Values(chain_case{{3, 1, 2, 0, 5, 4}, {1, 0, 2, 5, 3, 4}},
                                           chain_case{{1, 3, 2, 0, 5, 4}, {0, 1, 2, 5, 3, 4}},
                                           chain_case{{3, 4, 5, 0, 1, 2}, {5, 3, 2, 1, 4, 0}}),
                         [](const ::testing::TestParamInfo<chain_case> &info) {
                             return chain_name(info.param);
                         });

// Every read and every write that a deletion makes fails in turn, through
// joins, released nodes and roots giving way.
TEST_F(Delete, FailedBlocksAreReportedAndEveryHeldBlockIsGivenBack)
{
    const struct {
        int blksize, count;
        size_t len;
    } trees[] = {{512, 60, 30}, {128, 12, 100}};
    for (const auto &t : trees) {
        SCOPED_TRACE(t.blksize);
        auto build = [&] {
            cbt_tree *h = cbinit(4, 512) == 1 ? cbcreate("T.IDX", nullptr, t.blksize) : nullptr;
            for (int i = 0; h && i < t.count; i++)
                insert(h, numbered("k", i, t.len), i);
            return h;
        };
        auto drain = [&](cbt_tree *h) {
            for (int i = 0; i < t.count; i++) {
                int n = (i * 7) % t.count;
                std::string key = numbered("k", n, t.len);
                if (cbdelete(h, key.data(), (int)key.size(), n) != 1)
                    return -1;
            }
            return 1;
        };
        fail_each_call(FAULT_READ, build, drain);
        fail_each_call(FAULT_WRITE, build, drain);
    }
}

// A two-level tree on disk, damaged where deletion and modification look:
// links and children that joins follow. Every call either works or reports a
// damaged tree (or a key it could not reach), and nothing is read or written
// outside a buffer.
TEST_F(Delete, DamagedLinksAndChildrenAreReportedNotFollowed)
{
    tree = fresh(128);
    for (int i = 0; i < 24; i++)
        ASSERT_EQ(insert(tree, "key" + std::to_string(10 + i), i), 1);
    ASSERT_EQ(tree->ctl->height, 2);
    const node_view root = view(tree, tree->ctl->root);
    ASSERT_GE(root.children.size(), 3u);
    const int32_t second = root.children[1], third = root.children[2];
    ASSERT_EQ(cbexit(), 1);
    const std::string good = disk("T.IDX");
    auto le32 = [](int32_t v) {
        std::string s(4, '\0');
        for (int i = 0; i < 4; i++)
            s[i] = (char)((uint32_t)v >> (8 * i));
        return s;
    };
    // met: the calls read what was damaged and must report it; a right link is
    // only written through when its leaf goes.
    const struct {
        const char *what;
        int32_t blkno;
        int off;
        std::string bytes;
        bool met;
    } cases[] = {
        {"left link to the root", second, NODE_LEFT, le32(root.blk), true},
        {"left link to itself", second, NODE_LEFT, le32(second), true},
        {"left link outside the file", second, NODE_LEFT, le32(4000), true},
        {"right link to the root", third, NODE_RIGHT, le32(root.blk), false},
        {"two entries naming one child", root.blk,
         int(NODE_HEADER) + int(NODE_ENTRY) + int(ENT_SUBTREE), le32(second), true},
        {"root key count out of range", root.blk, NODE_KEY_CNT, std::string("\xfe\xff", 2), true},
    };
    ASSERT_EQ(cbinit(4, 512), 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = good;
        file.replace((size_t)c.blkno * 128 + c.off, c.bytes.size(), c.bytes);
        write_host("T.IDX", file);
        cbt_tree *t = cbopen("T.IDX", nullptr);
        ASSERT_NE(t, nullptr);
        // An insertion whose parent repair follows a link into the wrong level
        // finds the separator it makes already there (18).
        bool damage_met = false;
        auto refused = [&] {
            damage_met = damage_met || cberrcode == CBE_DAMAGED;
            return cberrcode == CBE_DAMAGED || cberrcode == CBE_NOTFOUND ||
                   (cbfcncode == CBF_MODIFY && cberrcode == CBE_DUPKEY);
        };
        for (int i = 0; i < 24; i++) {
            std::string key = "key" + std::to_string(10 + (i * 5) % 24);
            if (i % 4 == 3 && cbmodify(t, key.data(), 5, (i * 5) % 24, "key99", 5, i, 1) != 1) {
                EXPECT_TRUE(refused()) << cberrcode;
            } else if (i % 4 != 3 && cbdelete(t, key.data(), 5, (i * 5) % 24) != 1) {
                EXPECT_TRUE(refused()) << cberrcode;
            }
        }
        EXPECT_TRUE(damage_met || !c.met);
        ASSERT_EQ(cbclose(t), 1);
    }
}

} // namespace
