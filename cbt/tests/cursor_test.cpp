// Cursors: finding keys, stepping both ways across leaves, the item and bytes
// under the cursor, and what the cursor operations do on damaged files.
#include "cbt/tests/fixture.h"

#include <cstring>

namespace {

// Result codes the tests rely on: 1 is success, 2 from a find is an exact match, 3 is a landing on
// the next higher entry, -2 means before the first key, -3 past the last, and -1 an error with its
// details in cberrcode and cbconcode.
class Cursor : public CbtTest {};

TEST_F(Cursor, AnEmptyTreeHasNoKeyToStandOn)
{
    cbt_tree *tree = fresh();
    ASSERT_NE(tree, nullptr);
    // The outputs start with marker values, so the checks at the end prove that a call without a
    // key under the cursor writes none of them.
    int32_t item = 42;
    int len = 42;
    char buf[4] = "xyz";
    EXPECT_EQ(cbcurr(tree, &item), -2);
    EXPECT_EQ(cbfcncode, CBF_CURR);
    EXPECT_EQ(cbkey(tree, buf, 4), -2);
    EXPECT_EQ(cbkeylen(tree, &len), -2);
    EXPECT_EQ(cbkeyitem(tree, buf, 4, &len, &item), -2);
    // Stepping back and asking for the tail both end before the first key, giving -2. cbnext comes
    // after them because it runs off the other end, and from there the answer is -3.
    EXPECT_EQ(cbprev(tree, &item), -2);
    EXPECT_EQ(cbtail(tree, &item), -2);
    EXPECT_EQ(cbfcncode, CBF_TAIL);
    EXPECT_EQ(cbnext(tree, &item), -3);
    EXPECT_EQ(cbfcncode, CBF_NEXT);
    EXPECT_EQ(cbfind(tree, "A", 1, &item), -3);
    EXPECT_EQ(cbfcncode, CBF_FIND);
    EXPECT_EQ(item, 42);
    EXPECT_EQ(len, 42);
    EXPECT_STREQ(buf, "xyz");
}

TEST_F(Cursor, FindsKeysAndStepsFromThem)
{
    cbt_tree *tree = fresh();
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(insert(tree, "A", 1), 1);
    ASSERT_EQ(insert(tree, "B", 2), 1);
    ASSERT_EQ(insert(tree, "C", 3), 1);
    int32_t item = 0;
    EXPECT_EQ(cbfind(tree, "B", 1, &item), 2);
    EXPECT_EQ(item, 2);
    EXPECT_EQ(cbfind(tree, "b", 1, &item), 2); // folded
    // "BB" sorts between "B" and "C", so the find returns 3 and the cursor stands on "C", with
    // that entry's item 3 written back.
    EXPECT_EQ(cbfind(tree, "BB", 2, &item), 3);
    EXPECT_EQ(item, 3);
    EXPECT_EQ(current_key(tree), "C");
    // No key is at or above "D", so the cursor is left past the end. A further cbnext stays there,
    // while cbprev comes back onto the last key, "C".
    EXPECT_EQ(cbfind(tree, "D", 1, &item), -3);
    EXPECT_EQ(cbnext(tree, &item), -3);
    EXPECT_EQ(cbprev(tree, &item), 1);
    EXPECT_EQ(item, 3);
    EXPECT_EQ(cbprev(tree, &item), 1);
    EXPECT_EQ(cbprev(tree, &item), 1);
    EXPECT_EQ(item, 1);
    // Running off the front is stable too: a second cbprev still gives -2, and one cbnext then
    // returns to the first key, "A", however many steps back were tried.
    EXPECT_EQ(cbprev(tree, &item), -2);
    EXPECT_EQ(cbprev(tree, &item), -2);
    EXPECT_EQ(cbnext(tree, &item), 1);
    EXPECT_EQ(item, 1);
    EXPECT_EQ(cbtail(tree, &item), 1);
    EXPECT_EQ(item, 3);
    EXPECT_EQ(cbcurr(tree, &item), 1);
    EXPECT_EQ(item, 3);
}

TEST_F(Cursor, FindItemTellsTheExactKeyFromItsNeighbours)
{
    cbt_tree *tree = fresh();
    ASSERT_NE(tree, nullptr);
    // Equal keys are told apart by item, in signed order whatever the order of insertion, so these
    // three stand as -4, 7, 9.
    ASSERT_EQ(insert(tree, "K", 7), 1);
    ASSERT_EQ(insert(tree, "K", 9), 1);
    ASSERT_EQ(insert(tree, "K", -4), 1);
    int32_t item = 0;
    EXPECT_EQ(cbfind(tree, "K", 1, &item), 2);
    EXPECT_EQ(item, 7); // the first with an item of 0 or more
    // For cbfinditem the item is both input and output. 9 is matched exactly, 8 lies between 7 and
    // 9 and so returns 3 with 9 written back, and 10 is above them all, giving -3 with the
    // caller's value unchanged.
    item = 9;
    EXPECT_EQ(cbfinditem(tree, "K", 1, &item), 2);
    EXPECT_EQ(cbfcncode, CBF_FINDITEM);
    EXPECT_EQ(item, 9);
    item = 8;
    EXPECT_EQ(cbfinditem(tree, "K", 1, &item), 3);
    EXPECT_EQ(item, 9);
    item = -4;
    EXPECT_EQ(cbfinditem(tree, "k", 1, &item), 2);
    item = 10;
    EXPECT_EQ(cbfinditem(tree, "K", 1, &item), -3);
    EXPECT_EQ(item, 10);
}

TEST_F(Cursor, StepsCrossLeavesBothWays)
{
    // Blocks of 64 bytes hold few entries, so 30 short keys already spread over several leaves.
    cbt_tree *tree = fresh(64);
    ASSERT_NE(tree, nullptr);
    std::vector<key_item> want;
    for (int i = 0; i < 30; i++) {
        // Counting from 100 keeps the numbers equally long, so insertion order is also key order
        // and want can be compared with the scan directly.
        std::string k = "key " + std::to_string(100 + i);
        ASSERT_EQ(insert(tree, k, i), 1);
        want.emplace_back(k, i);
    }
    ASSERT_GT(cbt_check(tree, true).leaves, 3);
    EXPECT_EQ(scan_forward(tree), want);
    std::vector<key_item> back(want.rbegin(), want.rend());
    EXPECT_EQ(scan_backward(tree), back);

    // From the last key of a leaf to entry 0 of its right neighbour.
    int32_t first = tree->ctl->first_leaf;
    int cnt = nd_key_cnt(node_copy(tree, first).data());
    // Entries are indexed from 0, so cnt - 1 is the last one in the first leaf, and the next step
    // has to follow the right link.
    B_set_cursor(tree, 1, first, cnt - 1);
    int32_t item;
    // The step gets the leaf it leaves and its right neighbour, each once: the
    // pool is used by two gets and their two releases.
    const uint64_t uses = B_cbtpool->uses;
    // The node copies are made before the counter is read and after it is compared, so only the
    // work of cbnext falls into the difference.
    ASSERT_EQ(cbnext(tree, &item), 1);
    EXPECT_EQ(B_cbtpool->uses - uses, 4u);
    EXPECT_EQ(tree->block, nd_right(node_copy(tree, first).data()));
    EXPECT_EQ(tree->index, 0);
    // Items were numbered from 0 in key order, so the first leaf holds 0 to cnt - 1 and its
    // neighbour begins with item cnt.
    EXPECT_EQ(item, cnt);
}

TEST_F(Cursor, KeyBytesAreCopiedUpToTheBufferSize)
{
    cbt_tree *tree = fresh();
    ASSERT_NE(tree, nullptr);
    struct Case {
        std::string key;
        std::string want; // what lands in a 10-byte buffer full of '#'
    };
    // The short key gets a terminating zero and leaves the rest of the buffer alone. A key of 10
    // bytes fills it with no terminator, and one of 12 is cut to its first 10. The explicit length
    // 10 keeps the bytes after the embedded zero in the expected string.
    for (const Case &c : {Case{"abcd", std::string("abcd\0#####", 10)},
                          Case{"0123456789", "0123456789"}, Case{"0123456789xy", "0123456789"}}) {
        SCOPED_TRACE(c.key);
        ASSERT_EQ(insert(tree, c.key, (int32_t)c.key.size()), 1);
        int32_t item = (int32_t)c.key.size();
        ASSERT_EQ(cbfinditem(tree, c.key.data(), (int)c.key.size(), &item), 2);
        char buf[10];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(cbkey(tree, buf, 10), 1);
        EXPECT_EQ(cbfcncode, CBF_KEY);
        EXPECT_EQ(std::string(buf, 10), c.want);
        int len = 0;
        // The length reported is that of the stored key, not of the copy: 12 for the last case,
        // although only 10 bytes reached the buffer.
        EXPECT_EQ(cbkeylen(tree, &len), 1);
        EXPECT_EQ(cbfcncode, CBF_KEYLEN);
        EXPECT_EQ(len, (int)c.key.size());
        // All three from one look at the leaf.
        std::memset(buf, '#', sizeof buf);
        len = 0;
        item = 0;
        EXPECT_EQ(cbkeyitem(tree, buf, 10, &len, &item), 1);
        EXPECT_EQ(cbfcncode, CBF_KEYITEM);
        EXPECT_EQ(std::string(buf, 10), c.want);
        EXPECT_EQ(len, (int)c.key.size());
        EXPECT_EQ(item, (int32_t)c.key.size());
    }
    int len = 0;
    int32_t item = 0;
    char buf[4];
    ASSERT_EQ(cbtail(tree, &item), 1);
    EXPECT_EQ(cbnext(tree, &item), -3);
    EXPECT_EQ(cbkeyitem(tree, buf, 4, &len, &item), -3);
}

TEST_F(Cursor, ACursorOutsideItsLeafIsRefused)
{
    cbt_tree *tree = fresh();
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(insert(tree, "only", 1), 1);
    // With one key the root is itself the leaf, and its only entry has index 0. Index 1 is
    // therefore the first position outside it.
    B_set_cursor(tree, 1, tree->ctl->root, 1);
    int32_t item;
    int len;
    char buf[8];
    struct Case {
        const char *what;
        int result, step;
    };
    // All five calls run while this list is being built, before the loop body starts, so the loop
    // can compare their results but not the global error codes, which each call may overwrite.
    for (Case c :
         {Case{"cbcurr", cbcurr(tree, &item), CBC_CURITEM},
          Case{"cbkey", cbkey(tree, buf, 8), CBC_KEY},
          Case{"cbkeylen", cbkeylen(tree, &len), CBC_KEY},
          Case{"cbkeyitem", cbkeyitem(tree, buf, 8, &len, &item), CBC_KEY},
          Case{"key match", B_cur_key_match(tree, (const uint8_t *)"only", 4), CBC_KEYMATCH}}) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result, -1);
    }
    // Called once more so that the error and step codes checked next belong to this call.
    EXPECT_EQ(cbcurr(tree, &item), -1);
    EXPECT_EQ(cberrcode, CBE_INDEX);
    EXPECT_EQ(cbconcode, CBC_CURITEM);
}

TEST_F(Cursor, FailedReadsLeaveTheCursorWhereItWas)
{
    cbt_tree *tree = fresh(64);
    ASSERT_NE(tree, nullptr);
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(insert(tree, "key" + std::to_string(10 + i), i), 1);
    // The fault can only strike a call that really reads the file, so the tree is closed here and
    // each case opens it afresh.
    ASSERT_EQ(cbclose(tree), 1);
    struct Case {
        const char *what;
        int step;
        int (*call)(cbt_tree *);
    };
    for (Case c :
         {Case{"cbnext", CBC_NEXTKEY,
               [](cbt_tree *t) {
                   int32_t i;
                   return cbnext(t, &i);
               }},
          Case{"cbprev", CBC_PREVKEY,
               [](cbt_tree *t) {
                   int32_t i;
                   return cbprev(t, &i);
               }},
          Case{"cbtail", CBC_LASTKEY,
               [](cbt_tree *t) {
                   int32_t i;
                   return cbtail(t, &i);
               }},
          Case{"cbfind", CBC_LOCLEAF,
               [](cbt_tree *t) {
                   int32_t i;
                   return cbfind(t, "key15", 5, &i);
               }},
          Case{"cbinsert", CBC_LOWPATH, [](cbt_tree *t) { return cbinsert(t, "new", 3, 1, 1); }}}) {
        SCOPED_TRACE(c.what);
        cbt_tree *t = cbopen("T.IDX", nullptr);
        ASSERT_NE(t, nullptr);
        B_set_cursor(t, 1, t->ctl->first_leaf, 0);
        // A step back from entry 0 of the first leaf has nowhere to go, so cbprev starts past the
        // end instead. It then has to fetch the last leaf, which changes the step expected to
        // fail. c is a copy, so the table itself keeps its value.
        if (c.step == CBC_PREVKEY)
            B_set_cursor(t, -3, -1, -1), c.step = CBC_LASTKEY; // from the end: the last leaf
        // Taken after the cursor is placed and before the fault is armed, so it holds exactly the
        // position the failed call has to preserve.
        cbt_tree before = *t;
        dos_fault_arm(FAULT_READ, 1);
        EXPECT_EQ(c.call(t), -1);
        // The fault is cleared before the tree is used again, so that the close does not run into
        // it.
        dos_fault_clear();
        EXPECT_EQ(cberrcode, CBE_READ);
        EXPECT_EQ(cbconcode, c.step);
        EXPECT_EQ(t->status, before.status);
        EXPECT_EQ(t->block, before.block);
        EXPECT_EQ(t->index, before.index);
        ASSERT_EQ(cbclose(t), 1);
    }
}

// A two-level tree on disk, damaged in one place: the library reports a damaged
// tree and never reads or writes outside its buffers or runs in circles.
class Damaged : public CbtTest {
  protected:
    void SetUp() override
    {
        CbtTest::SetUp();
        cbt_tree *tree = fresh(64);
        ASSERT_NE(tree, nullptr);
        // Grows the tree until it has a second level and at least six keys. The keys run upward
        // from key10, so key10 is the lowest and lives in the first leaf.
        for (int i = 0; tree->ctl->height < 2 || i < 6; i++)
            ASSERT_EQ(insert(tree, "key" + std::to_string(10 + i), i), 1);
        root = tree->ctl->root;
        first = tree->ctl->first_leaf;
        second = nd_right(node_copy(tree, first).data());
        ASSERT_EQ(tree->ctl->height, 2);
        // The image is taken only after the library has shut down, so it holds the finished tree.
        // Tests that open the file therefore call cbinit again themselves.
        ASSERT_EQ(cbexit(), 1);
        good = disk("T.IDX");
    }

    // Each call starts again from the good image, so damage never adds up: a second call undoes
    // the first. Block n begins at byte n * 64, which ties this to the block size used in SetUp;
    // offset 8 in block 2 is byte 136.
    void damage(int32_t blkno, int off, const std::string &bytes)
    {
        std::string file = good;
        file.replace((size_t)blkno * 64 + off, bytes.size(), bytes);
        write_host("T.IDX", file);
    }

    static int32_t le32_at(const std::string &bytes, size_t off)
    {
        // The casts to uint8_t stop a byte of 0x80 or more from being sign-extended over the
        // others, and the top byte is widened to unsigned before it is shifted into the sign bit.
        return (int32_t)((uint8_t)bytes[off] | (uint8_t)bytes[off + 1] << 8 |
                         (uint8_t)bytes[off + 2] << 16 | (uint32_t)(uint8_t)bytes[off + 3] << 24);
    }

    static std::string le32(int32_t v)
    {
        std::string s(4, '\0');
        // Lowest byte first: 5000 is 0x1388 and becomes 88 13 00 00. Shifting the unsigned value
        // makes negative numbers come out in two's complement.
        for (int i = 0; i < 4; i++)
            s[i] = (char)((uint32_t)v >> (8 * i));
        return s;
    }

    int32_t root = 0, first = 0, second = 0;
    std::string good;
};

TEST_F(Damaged, NodesThatCannotBeTheTreesAreReportedNotFollowed)
{
    struct Case {
        const char *what;
        bool in_root;
        int off;
        std::string bytes;
    };
    // Two-byte fields are written low byte first, so the counts read 127 and 64 and the data start
    // 1024, none of which fits a block of 64 bytes. The string lengths are given because the bytes
    // include zeros.
    std::vector<Case> cases = {
        {"key count too large", true, NODE_KEY_CNT, std::string("\x7f\x00", 2)},
        {"data start past the block", true, NODE_DATA_START, std::string("\x00\x04", 2)},
        {"entry offset past the block", true, NODE_HEADER + (int)ENT_OFF,
         std::string("\xff\x00", 2)},
        {"child outside the file", true, NODE_LOW_PATH, le32(5000)},
        {"child that is the root itself", true, NODE_LOW_PATH, le32(0)}, // filled in below
        {"leaf turned free", false, NODE_LOW_PATH, le32(0)},
        {"leaf key count too large", false, NODE_KEY_CNT, std::string("\x40\x00", 2)},
    };
    // The index picks the root entry by its position, so a case added above it means changing this
    // number.
    cases[4].bytes = le32(root);
    ASSERT_EQ(cbinit(4, 512), 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        damage(c.in_root ? root : first, c.off, c.bytes);
        cbt_tree *t = cbopen("T.IDX", nullptr);
        // Opening succeeds, since the damage sits in a node and is reported only when a call
        // reaches that node.
        ASSERT_NE(t, nullptr);
        int32_t item;
        // key10 is the lowest key and key0 sorts before it, so both the find and the insert go
        // down the leftmost path, through the root to the first leaf, and meet the damage in
        // either place.
        EXPECT_EQ(cbfind(t, "key10", 5, &item), -1);
        EXPECT_EQ(cberrcode, CBE_DAMAGED);
        EXPECT_EQ(insert(t, "key0", 1), -1);
        EXPECT_EQ(cberrcode, CBE_DAMAGED);
        ASSERT_EQ(cbclose(t), 1);
    }
}

TEST_F(Damaged, ALeafChainThatDoesNotLinkBackEndsAWalk)
{
    ASSERT_EQ(cbinit(4, 512), 1);
    damage(second, NODE_RIGHT, le32(first)); // a circle: first -> second -> first
    cbt_tree *t = cbopen("T.IDX", nullptr);
    ASSERT_NE(t, nullptr);
    int32_t item;
    int r, steps = 0;
    // The step limit turns an endless walk into a failed test instead of a hang.
    while ((r = cbnext(t, &item)) == 1)
        ASSERT_LT(++steps, 100);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(cberrcode, CBE_DAMAGED);
    EXPECT_EQ(cbconcode, CBC_NEXTKEY);

    // This also restores the right link damaged above, leaving the left link as the only fault.
    // The tree is then reopened to read the new bytes.
    damage(second, NODE_LEFT, le32(second)); // a left link that leads nowhere sound
    ASSERT_EQ(cbclose(t), 1);
    t = cbopen("T.IDX", nullptr);
    ASSERT_NE(t, nullptr);
    // From entry 0 the very first cbprev has to use the left link.
    B_set_cursor(t, 1, second, 0);
    EXPECT_EQ(cbprev(t, &item), -1);
    EXPECT_EQ(cberrcode, CBE_DAMAGED);
    EXPECT_EQ(cbconcode, CBC_PREVKEY);
}

// Links that lead back into the walk: a leaf naming itself, two leaves naming each
// other both ways. Each walk ends with a damaged tree, in either direction.
TEST_F(Damaged, ACircleOfLeavesEndsEveryWalk)
{
    ASSERT_EQ(cbinit(4, 512), 1);
    // A failed ASSERT leaves only this lambda, not the test around it, and needs the lambda to
    // return nothing.
    auto walk_ends = [&](bool forward) {
        cbt_tree *t = cbopen("T.IDX", nullptr);
        ASSERT_NE(t, nullptr);
        // -2 starts before the first key and -3 past the last, so each direction walks the chain
        // from its own end.
        B_set_cursor(t, forward ? -2 : -3, -1, -1);
        int32_t item;
        int r, steps = 0;
        while ((r = forward ? cbnext(t, &item) : cbprev(t, &item)) == 1)
            ASSERT_LT(++steps, 100);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(cberrcode, CBE_DAMAGED);
        ASSERT_EQ(cbclose(t), 1);
    };
    {
        SCOPED_TRACE("a leaf whose right link names itself");
        damage(first, NODE_RIGHT, le32(first));
        walk_ends(true);
    }
    {
        SCOPED_TRACE("a leaf whose left link names itself");
        damage(second, NODE_LEFT, le32(second));
        walk_ends(false);
    }
    SCOPED_TRACE("two leaves that name each other both ways");
    // Edited by hand because damage() can change only one place. Here first and second name each
    // other on both sides, so comparing a link with the neighbour's link back finds nothing wrong,
    // and the circle has to be noticed some other way.
    std::string file = good;
    file.replace((size_t)second * 64 + NODE_RIGHT, 4, le32(first));
    file.replace((size_t)first * 64 + NODE_LEFT, 4, le32(second));
    write_host("T.IDX", file);
    walk_ends(true);
    walk_ends(false);
}

// The fixture file of one leaf linked to itself: the walk stops at once.
TEST_F(CbtTest, AFileWithASelfLinkedLeafIsReportedDamaged)
{
    std::ifstream in(KESTRO_TEST_DATA "/selfloop-80.IDX", std::ios::binary);
    ASSERT_TRUE(in);
    write_host("S.IDX", std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_EQ(cbinit(4, 512), 1);
    cbt_tree *t = cbopen("S.IDX", nullptr);
    ASSERT_NE(t, nullptr);
    int32_t item;
    int steps = 0;
    while (cbnext(t, &item) == 1 && current_key(t) != "<none>") {
        ASSERT_LT(++steps, 10);
    }
    EXPECT_EQ(cberrcode, CBE_DAMAGED);
    EXPECT_EQ(cbclose(t), 1);
}

// A right link beyond the last block is refused before the block it names is
// allocated: otherwise a split would make that block a leaf linked to itself.
TEST_F(Damaged, ALinkBeyondTheFileIsNeverFollowedNorKept)
{
    ASSERT_EQ(cbinit(4, 512), 1);
    cbt_tree *t = cbopen("T.IDX", nullptr);
    ASSERT_NE(t, nullptr);
    // The tree is opened once just to learn its last block, since the bad link must name the block
    // directly after it.
    int32_t last = t->ctl->last_blk;
    ASSERT_EQ(cbclose(t), 1);
    int32_t last_leaf = le32_at(good, 14);
    damage(last_leaf, NODE_RIGHT, le32(last + 1));
    t = cbopen("T.IDX", nullptr);
    ASSERT_NE(t, nullptr);
    // These keys sort after those from SetUp, so the inserts head for the last leaf, the one with
    // the bad link, and fill it until it would have to split.
    for (int i = 0; i < 40; i++) {
        // An insert may still succeed while the leaf has room; if it is refused, the reason has to
        // be the damage.
        if (insert(t, "key9" + std::to_string(i), i) != 1) {
            EXPECT_EQ(cberrcode, CBE_DAMAGED);
        }
    }
    ASSERT_EQ(cbflush(t), 1);
    int32_t item;
    int r, steps = 0;
    B_set_cursor(t, -2, -1, -1);
    while ((r = cbnext(t, &item)) == 1)
        ASSERT_LT(++steps, 200);
    // The walk must end with an error and not with -3, because the bad link is still in the last
    // leaf after all the inserts.
    EXPECT_EQ(r, -1);
    EXPECT_EQ(cberrcode, CBE_DAMAGED);
    // Goes through the blocks one by one rather than along the chain, so a leaf linked to itself
    // shows up even if no walk reaches it. Block 0 holds the file header and is left out.
    for (int32_t b = 1; b <= t->ctl->last_blk; b++)
        EXPECT_NE(nd_right(node_copy(t, b).data()), b) << "block " << b;
    ASSERT_EQ(cbclose(t), 1);
}

// A walk whose tree changes on the way may pass more leaves than the file has
// blocks (released leaves come back ahead of it): it is no circle.
TEST_F(CbtTest, AWalkOverAChangingTreeIsNoCircle)
{
    cbt_tree *tree = fresh(64);
    ASSERT_NE(tree, nullptr);
    auto name = [](int i) {
        char buf[16];
        // Zero padding makes byte order equal number order and every name 6 bytes long, the length
        // passed to cbdelete below.
        std::snprintf(buf, sizeof buf, "k%05d", i);
        return std::string(buf);
    };
    for (int i = 0; i < 60; i++)
        ASSERT_EQ(insert(tree, name(i), i), 1);
    // A second handle on the same file has its own cursor, so the walk goes on while the other
    // handle changes the tree.
    cbt_tree *walk = cbopen("T.IDX", nullptr);
    ASSERT_NE(walk, nullptr);
    int32_t item;
    ASSERT_EQ(cbnext(walk, &item), 1);
    // Each round keeps 60 keys in the tree: after i = 1 they are 1 to 60, after i = 2 they are 2
    // to 61. The walk must therefore see item i next, with none skipped or repeated.
    for (int i = 1; i <= 1000; i++) {
        ASSERT_EQ(cbnext(walk, &item), 1) << i << ": " << cberrcode;
        ASSERT_EQ(item, i);
        // Take the key behind the cursor out and put a new one far ahead.
        ASSERT_EQ(cbdelete(tree, name(i - 1).data(), 6, i - 1), 1) << i;
        ASSERT_EQ(insert(tree, name(i + 59), i + 59), 1) << i;
    }
    // Over a thousand keys have passed through by now, and the bound on the file's size shows that
    // emptied leaves were used again.
    EXPECT_LT(tree->ctl->last_blk, 300);
    ASSERT_EQ(cbclose(walk), 1);
}

} // namespace
