// Key modification and reading the current key: cbkey's truncation and NUL,
// cbmodify in place, across leaves and through a full leaf, its refusals, keys
// that compare equal, and the cursors on a modified key.
#include "cbt/tests/tree_view.h"

#include <set>

namespace {

class Modify : public CbtTest {
  protected:
    // Two leaves of 13 keys k0000.. (30 bytes each), items 0 up.
    void SetUp() override
    {
        CbtTest::SetUp();
        tree = fresh(512);
        ASSERT_NE(tree, nullptr);
        for (int i = 0; i < 26; i++)
            ASSERT_EQ(insert(tree, key(i), i), 1);
        node_view top = view(tree, tree->ctl->root);
        ASSERT_EQ(top.children.size(), 2u);
        low = view(tree, top.children[0]);
        right = view(tree, top.children[1]);
        ASSERT_EQ(low.cnt, 13);
    }

    static std::string key(int n) { return numbered("k", n, 30); }

    int modify(const std::string &old_key, int32_t old_item, const std::string &new_key,
               int32_t new_item, int dups = 1)
    {
        return cbmodify(tree, old_key.data(), (int)old_key.size(), old_item, new_key.data(),
                        (int)new_key.size(), new_item, dups);
    }

    cbt_tree *on(const std::string &k, int32_t item) { return cursor_on("T.IDX", k, item); }

    // Blocks of the file whose buffers are newer than the disk.
    std::set<int32_t> dirty_blocks()
    {
        std::set<int32_t> blocks;
        for (blk_buf *b = B_cbtpool->head; b; b = b->next)
            if (b->dirty && b->fh == tree->ctl->file->fh)
                blocks.insert(b->blkno);
        return blocks;
    }

    void expect_sound()
    {
        cbt_check_result r = cbt_check(tree);
        EXPECT_TRUE(r.ok()) << r.error;
    }

    cbt_tree *tree = nullptr;
    node_view low, right;
};

TEST_F(Modify, CbkeyCopiesAtMostTheBufferAndTerminatesShorterKeys)
{
    struct {
        std::string key;
        std::string copied; // the buffer's first 11 bytes afterwards
    } cases[] = {
        {"ABCD", std::string("ABCD\0", 5) + "######"},
        {"ABCDEFGHIJ", "ABCDEFGHIJ#"},
        {"ABCDEFGHIJKL", "ABCDEFGHIJ#"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(insert(tree, c.key, 500), 1);
        int32_t item = 500;
        ASSERT_EQ(cbfinditem(tree, c.key.data(), (int)c.key.size(), &item), 2);
        char buf[11];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(cbkey(tree, buf, 10), 1);
        EXPECT_EQ(std::string(buf, 11), c.copied) << c.key;
        int len = 0;
        EXPECT_EQ(cbkeylen(tree, &len), 1);
        EXPECT_EQ(len, (int)c.key.size());
    }

    cbt_tree *fresh_handle = cbopen("T.IDX", nullptr);
    char buf[4] = {'#', '#', '#', '#'};
    int len = -7;
    EXPECT_EQ(cbkey(fresh_handle, buf, 4), -2);
    EXPECT_EQ(cbkeylen(fresh_handle, &len), -2);
    int32_t item;
    ASSERT_EQ(cbtail(fresh_handle, &item), 1);
    ASSERT_EQ(cbnext(fresh_handle, &item), -3);
    EXPECT_EQ(cbkey(fresh_handle, buf, 4), -3);
    EXPECT_EQ(cbkeylen(fresh_handle, &len), -3);
    EXPECT_EQ(std::string(buf, 4), "####");
    EXPECT_EQ(len, -7);
}

TEST_F(Modify, WithinALeafOnlyThatLeafIsWritten)
{
    ASSERT_EQ(cbflush(tree), 1);
    const int32_t last_blk = tree->ctl->last_blk;
    const std::string new_key = key(4) + "x";
    ASSERT_EQ(modify(key(2), 2, new_key, 77), 1);
    EXPECT_EQ(dirty_blocks(), std::set<int32_t>{low.blk});
    EXPECT_EQ(tree->ctl->last_blk, last_blk);
    node_view leaf = view(tree, low.blk);
    ASSERT_EQ(leaf.cnt, 13);
    EXPECT_EQ(leaf.keys[2], key_item(key(3), 3));
    EXPECT_EQ(leaf.keys[4], key_item(new_key, 77));
    expect_sound();
}

TEST_F(Modify, AcrossLeavesTheKeyMovesToItsNewLeaf)
{
    const std::string new_key = key(20) + "x";
    ASSERT_EQ(modify(key(2), 2, new_key, 77), 1);
    EXPECT_EQ(cbfcncode, CBF_MODIFY);
    std::vector<key_item> keys = scan_forward(tree);
    ASSERT_EQ(keys.size(), 26u);
    EXPECT_EQ(keys[2], key_item(key(3), 3));
    EXPECT_EQ(keys[20], key_item(new_key, 77));
    expect_sound();
}

TEST_F(Modify, AKeyThatNoLongerFitsItsFullLeafGoesThroughInsertion)
{
    const std::string long_key = key(5) + std::string(100, 'x');
    ASSERT_EQ(modify(key(5), 5, long_key, 5), 1);
    EXPECT_EQ(cbfcncode, CBF_MODIFY);
    std::vector<key_item> keys = scan_forward(tree);
    ASSERT_EQ(keys.size(), 26u);
    EXPECT_EQ(keys[5], key_item(long_key, 5));
    expect_sound();
}

TEST_F(Modify, RefusalsChangeNothing)
{
    struct {
        const char *what;
        std::string old_key;
        int32_t old_item;
        std::string new_key;
        int32_t new_item;
        int dups;
        int err, step;
    } cases[] = {
        {"new key present", key(2), 2, key(9), 9, 1, CBE_DUPKEY, CBC_INSNODE},
        {"equal bytes beside it", key(2), 2, key(9), 90, 0, CBE_DUPBYTES, CBC_INSNODE},
        {"old key absent", key(2), 3, key(9) + "x", 9, 1, CBE_NOTFOUND, CBC_LOCLEAF},
        {"old key absent, equal bytes beside", key(2), 3, key(9), 90, 0, CBE_DUPBYTES, CBC_INSNODE},
        {"old bytes absent", "nothing", 2, key(9) + "x", 9, 1, CBE_NOTFOUND, CBC_LOCLEAF},
        {"new key too long", key(2), 2, std::string(485, 'k'), 2, 1, CBE_KEYLEN, CBC_INSNODE},
        // An old key the tree could never hold is absent, yet judged after the new one.
        {"old key too long", std::string(485, 'k'), 2, key(9) + "x", 9, 1, CBE_NOTFOUND,
         CBC_LOCLEAF},
        {"old key too long, new key present", std::string(485, 'k'), 2, key(9), 9, 1, CBE_DUPKEY,
         CBC_INSNODE},
        {"old key too long, equal bytes beside", std::string(485, 'k'), 2, key(9), 90, 0,
         CBE_DUPBYTES, CBC_INSNODE},
    };
    const std::vector<key_item> before = scan_forward(tree);
    for (const auto &c : cases) {
        cberrcode = cbconcode = 0;
        EXPECT_EQ(modify(c.old_key, c.old_item, c.new_key, c.new_item, c.dups), -1) << c.what;
        EXPECT_EQ(cberrcode, c.err) << c.what;
        EXPECT_EQ(cbconcode, c.step) << c.what;
        EXPECT_EQ(cbfcncode, CBF_MODIFY) << c.what;
        EXPECT_EQ(scan_forward(tree), before) << c.what;
    }
    // The same equal bytes are accepted when duplicates are allowed.
    ASSERT_EQ(modify(key(2), 2, key(9), 90, 1), 1);
    expect_sound();

    cbt_tree *empty = cbcreate("E.IDX", nullptr, 512);
    EXPECT_EQ(cbmodify(empty, "A", 1, 1, "B", 1, 1, 1), -1);
    EXPECT_EQ(cberrcode, CBE_EMPTY);
}

// The duplicate rule refuses before the old key is looked up: a refusal reads
// nothing beyond the new key's leaf, so a read of the old key's leaf that would
// fail is never made.
TEST_F(Modify, TheDuplicateRuleRefusesBeforeTheOldKeyIsRead)
{
    ASSERT_EQ(cbexit(), 1);
    ASSERT_EQ(cbinit(4, 512), 1); // fewer buffers than blocks
    tree = cbcreate("T.IDX", nullptr, 512);
    ASSERT_NE(tree, nullptr);
    for (int i = 0; i < 80; i++)
        ASSERT_EQ(insert(tree, key(i), i), 1);
    ASSERT_EQ(cbflush(tree), 1);
    int32_t item = 9;
    ASSERT_EQ(cbfinditem(tree, key(9).data(), (int)key(9).size(), &item), 2); // the new key's path
    dos_fault_arm(FAULT_READ, 1);
    const long reads = dos_call_count(FAULT_READ);
    EXPECT_EQ(modify(key(30), 30, key(9), 90, 0), -1);
    EXPECT_EQ(dos_call_count(FAULT_READ), reads);
    dos_fault_clear();
    EXPECT_EQ(cberrcode, CBE_DUPBYTES);
    EXPECT_EQ(cbconcode, CBC_INSNODE);
    expect_sound();
}

// The duplicate rule looks at the new key's leaf only. Deleting the old key
// from the next leaf joins that leaf into the new key's, bringing equal bytes
// beside it; the modification the rule let pass goes through all the same,
// rather than failing with the old key already gone.
TEST_F(Modify, AKeyTheDuplicateRuleLetPassIsPlacedAfterTheDeletionsJoins)
{
    ASSERT_EQ(cbexit(), 1);
    tree = fresh(512);
    ASSERT_NE(tree, nullptr);
    int32_t n = new_leaf(tree, {{"a", 1}, {"b", 1}}), o = new_leaf(tree, {{"c", 9}, {"d", 1}});
    int32_t root = new_interior(tree, n, {{{"c", 9}, o}});
    link_level(tree, {n, o});
    set_root(tree, root, 2, n, o);
    ASSERT_EQ(modify("d", 1, "c", 5, 0), 1) << cberrcode << "/" << cbconcode;
    EXPECT_EQ(scan_forward(tree), (std::vector<key_item>{{"a", 1}, {"b", 1}, {"c", 5}, {"c", 9}}));
    EXPECT_EQ(tree->ctl->root, n); // joined: the leaf is the root
    expect_sound();
}

TEST_F(Modify, TheItemOfAKeyChangesEvenWhereDuplicatesAreRefused)
{
    // The old key is the only one with these bytes: once it is gone, nothing
    // stands beside the new key with equal bytes.
    ASSERT_EQ(modify(key(4), 4, key(4), 40, 0), 1) << cberrcode << "/" << cbconcode;
    EXPECT_EQ(view(tree, low.blk).keys[4], key_item(key(4), 40));
    ASSERT_EQ(modify(key(4), 40, key(4), -1, 0), 1);
    EXPECT_EQ(view(tree, low.blk).keys[4], key_item(key(4), -1));
    expect_sound();
}

TEST_F(Modify, KeysThatCompareEqualChangeNothingButMoveTheCursorsOn)
{
    const std::string lower = key(6);
    std::string upper = lower;
    upper[0] = 'K';
    cbt_tree *first = on(lower, 6), *second = on(lower, 6), *elsewhere = on(key(7), 7);
    ASSERT_EQ(cbflush(tree), 1);
    ASSERT_EQ(modify(lower, 6, upper, 6, 0), 1);
    EXPECT_TRUE(dirty_blocks().empty());
    EXPECT_EQ(view(tree, low.blk).keys[6], key_item(lower, 6));
    for (cbt_tree *h : {first, second, elsewhere}) {
        EXPECT_EQ(current_key(h), key(7));
    }

    // The last key: the cursor ends after it.
    cbt_tree *last = on(key(25), 25);
    ASSERT_EQ(modify(key(25), 25, key(25), 25), 1);
    int32_t item;
    EXPECT_EQ(cbcurr(last, &item), -3);

    EXPECT_EQ(modify(key(25), 26, key(25), 26), -1);
    EXPECT_EQ(cberrcode, CBE_NOTFOUND);
}

// A cursor on the modified key reads the key that followed it; one after the
// last key when the old key was last. Other cursors stay on their keys.
TEST_F(Modify, CursorsOnTheModifiedKeyEndOnTheKeyThatFollowedIt)
{
    struct {
        const char *path;
        int old_n;
        std::string new_key;
        int follower; // -1: after the last key
    } cases[] = {
        {"in place, moving up", 2, key(4) + "x", 3},
        {"in place, moving down", 8, key(1) + "x", 9},
        {"in place, last of its leaf", 12, key(11) + "x", 13},
        {"across leaves", 3, key(20) + "x", 4},
        {"the last key", 25, key(0) + "x", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(cbexit(), 1);
        SetUp();
        cbt_tree *cursor = on(key(c.old_n), c.old_n), *bystander = on(key(10), 10);
        ASSERT_EQ(modify(key(c.old_n), c.old_n, c.new_key, 1000), 1);
        int32_t item;
        if (c.follower < 0) {
            EXPECT_EQ(cbcurr(cursor, &item), -3);
        } else {
            EXPECT_EQ(cbcurr(cursor, &item), 1);
            EXPECT_EQ(item, c.follower);
            EXPECT_EQ(current_key(cursor), key(c.follower));
        }
        EXPECT_EQ(cbcurr(bystander, &item), 1);
        EXPECT_EQ(item, 10);
        expect_sound();
    }
}

// Every read and every write that modifications make fails in turn: in place,
// across leaves, through insertion, and keys that compare equal.
TEST_F(Modify, FailedBlocksAreReportedAndEveryHeldBlockIsGivenBack)
{
    ASSERT_EQ(cbexit(), 1);
    auto build = [&] {
        tree = cbinit(4, 512) == 1 ? cbcreate("T.IDX", nullptr, 512) : nullptr;
        for (int i = 0; tree && i < 80; i++) // more blocks than buffers
            insert(tree, key(i), i);
        return tree;
    };
    auto changes = [&](cbt_tree *) {
        std::string upper = key(6);
        upper[0] = 'K';
        int32_t item = 6;
        if (modify(key(2), 2, key(4) + "x", 77) != 1 || modify(key(3), 3, key(60) + "x", 78) != 1 ||
            modify(key(5), 5, key(5) + std::string(100, 'x'), 5) != 1 ||
            cbfinditem(tree, key(6).data(), 30, &item) != 2)
            return -1;
        return modify(key(6), 6, upper, 6); // the cursor moves on
    };
    fail_each_call(FAULT_READ, build, changes);
    fail_each_call(FAULT_WRITE, build, changes);
}

} // namespace
