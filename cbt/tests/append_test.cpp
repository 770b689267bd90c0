// Bulk loading with cbappend: trees of every shape it makes (empty, one leaf,
// many levels; the smallest blocks to large ones; keys of every length, equal
// bytes) pass the checker with exact separators, hold full leaves, and answer
// walks and searches as a tree built key by key does; keys appended after keys
// that were inserted; refusals; failures of the block layer part-way.
#include "cbt/tests/tree_view.h"

#include <algorithm>
#include <random>

namespace {

struct shape {
    const char *name;
    int blksize;
    int count;
    int min_len; // key lengths, clamped to the tree's limit
    int max_len;
    bool equal_bytes; // every key has the same bytes (items differ)
    int height;       // of the tree made
};

void PrintTo(const shape &s, std::ostream *os) { *os << s.name; }

const shape shapes[] = {
    {"empty", 512, 0, 1, 10, false, 0},
    {"one_key", 512, 1, 5, 5, false, 1},
    {"one_leaf", 512, 12, 4, 20, false, 1},
    {"smallest_blocks", 33, 300, 1, 5, false, 10},
    {"smallest_blocks_empty_keys", 33, 40, 0, 1, false, 6},
    {"small_blocks_long_keys", 64, 400, 30, 36, false, 10},
    {"many_levels", 512, 3000, 1, 484, false, 12},
    {"longest_keys", 512, 300, 484, 484, false, 10},
    {"short_keys", 512, 5000, 1, 3, false, 3},
    {"equal_bytes", 512, 2000, 12, 12, true, 2},
    {"large_blocks", 4096, 20000, 8, 60, false, 3},
    {"largest_blocks", 32767, 3000, 1, 200, false, 2},
};

// Distinct keys in the tree's order: random bytes of lengths from min to max,
// items that also sort some equal bytes apart.
std::vector<key_item> sorted_keys(const shape &s, int limit, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int lo = std::min(s.min_len, limit), hi = std::min(s.max_len, limit);
    model keys;
    const std::string same(lo, 'k');
    while ((int)keys.size() < s.count) {
        std::string bytes = same;
        if (!s.equal_bytes) {
            bytes.assign((size_t)uniform(lo, hi), ' ');
            for (char &c : bytes)
                c = "abcABC xyz09"[uniform(0, 11)];
        }
        keys.insert({bytes, (int32_t)uniform(-1000000, 1000000)});
    }
    return {keys.begin(), keys.end()};
}

bool same_keys(const std::vector<key_item> &a, const std::vector<key_item> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].second != b[i].second || cbkeycmp(a[i].first.data(), (int)a[i].first.size(),
                                                   b[i].first.data(), (int)b[i].first.size()) != 0)
            return false;
    return true;
}

int append(cbt_tree *tree, const key_item &k, int dups = 1)
{
    return cbappend(tree, k.first.data(), (int)k.first.size(), k.second, dups);
}

// Every leaf but the last is full: the first key of the leaf after it does not
// fit into it.
std::string unfilled_leaf(cbt_tree *tree)
{
    for (int32_t b = tree->ctl->first_leaf; b != 0 && b != tree->ctl->last_leaf;) {
        std::vector<uint8_t> leaf = node_copy(tree, b),
                             next = node_copy(tree, nd_right(leaf.data()));
        cbt_key_info first = B_entry_key(next.data(), 0, 1);
        const int cnt = nd_key_cnt(leaf.data());
        if (B_key_fit(tree, &first, leaf.data(), cnt, 0, cnt - 1))
            return "leaf " + std::to_string(b) + " has room for the next leaf's first key";
        b = nd_right(leaf.data());
    }
    return "";
}

class AppendShapes : public CbtTest, public testing::WithParamInterface<shape> {};

TEST_P(AppendShapes, BuildsASoundFullTreeThatAnswersAsOneBuiltKeyByKey)
{
    const shape &s = GetParam();
    const int bufsize = std::max(512, s.blksize);
    cbt_tree *tree = fresh(s.blksize, 4, bufsize, "B.IDX");
    ASSERT_NE(tree, nullptr);
    const int limit = std::min(bufsize - 28, B_tree_key_limit(tree));
    const std::vector<key_item> keys = sorted_keys(s, limit, (uint64_t)s.blksize * 7919 + s.count);
    for (const key_item &k : keys)
        ASSERT_EQ(append(tree, k), 1) << cberrcode << "/" << cbconcode;

    cbt_check_result r = cbt_check(tree, true);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.keys, (long)keys.size());
    EXPECT_EQ(r.free_blocks, 0);
    EXPECT_EQ(root_shape_error(tree), "");
    EXPECT_EQ(unfilled_leaf(tree), "");
    EXPECT_EQ(tree->ctl->height, s.height);

    // The same keys inserted one by one, in random order, into another file.
    cbt_tree *other = cbcreate("K.IDX", nullptr, s.blksize);
    ASSERT_NE(other, nullptr);
    std::vector<key_item> shuffled = keys;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(1));
    for (const key_item &k : shuffled)
        ASSERT_EQ(insert(other, k.first, k.second), 1);
    const std::vector<key_item> forward = scan_forward(tree);
    EXPECT_TRUE(same_keys(forward, keys));
    EXPECT_TRUE(same_keys(forward, scan_forward(other)));
    std::vector<key_item> backward = scan_backward(tree);
    std::reverse(backward.begin(), backward.end());
    EXPECT_TRUE(same_keys(backward, keys));

    // Every key found by bytes and item; probes between keys land where they do
    // in the other tree.
    for (size_t i = 0; i < keys.size(); i += 1 + keys.size() / 300) {
        const key_item &k = keys[i];
        int32_t item = k.second;
        ASSERT_EQ(cbfinditem(tree, k.first.data(), (int)k.first.size(), &item), 2);
        const std::string probe = k.first + "~";
        int32_t a = 0, b = 0;
        ASSERT_EQ(cbfind(tree, probe.data(), (int)probe.size(), &a),
                  cbfind(other, probe.data(), (int)probe.size(), &b));
        EXPECT_EQ(a, b);
    }
    int32_t item = 0;
    EXPECT_EQ(cbtail(tree, &item), keys.empty() ? -2 : 1);
    if (!keys.empty()) {
        EXPECT_EQ(item, keys.back().second);
    }
    ASSERT_EQ(cbclose(other), 1);
    ASSERT_EQ(cbclose(tree), 1);
    r = cbt_check_file("B.IDX", true);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.keys, (long)keys.size());
}

INSTANTIATE_TEST_SUITE_P(Shapes, AppendShapes, testing::ValuesIn(shapes),
                         [](const testing::TestParamInfo<shape> &info) {
                             return std::string(info.param.name);
                         });

class AppendTest : public CbtTest {};

TEST_F(AppendTest, KeysAfterThoseInsertedGoOnTheRightEdge)
{
    cbt_tree *tree = fresh(64, 4, 512);
    ASSERT_NE(tree, nullptr);
    model keys;
    std::mt19937_64 rng(5);
    for (int i = 0; i < 400; i++) {
        key_item k{numbered("A", (int)(rng() % 5000), 6 + rng() % 20), (int32_t)i};
        if (insert(tree, k.first, k.second) == 1)
            keys.insert(k);
    }
    // A cursor on the last key inserted, another after the end: appends move neither.
    cbt_tree *on_last = cbopen("T.IDX", nullptr);
    int32_t item = 0;
    ASSERT_EQ(cbtail(on_last, &item), 1);
    cbt_tree *past_end = cbopen("T.IDX", nullptr);
    ASSERT_EQ(cbtail(past_end, &item), 1);
    ASSERT_EQ(cbnext(past_end, &item), -3);
    for (int i = 0; i < 600; i++) {
        key_item k{numbered("B", i, 6 + i % 30), 1000 + i};
        ASSERT_EQ(append(tree, k), 1) << i << ": " << cberrcode << "/" << cbconcode;
        keys.insert(k);
    }
    cbt_check_result r = cbt_check(tree);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.keys, (long)keys.size());
    EXPECT_TRUE(same_keys(scan_forward(tree), {keys.begin(), keys.end()}));
    ASSERT_EQ(cbcurr(on_last, &item), 1);
    EXPECT_EQ(item, std::prev(keys.find({numbered("B", 0, 6), 1000}))->second);
    EXPECT_EQ(cbcurr(past_end, &item), -3);
    ASSERT_EQ(cbprev(past_end, &item), 1);
    EXPECT_EQ(item, 1599);
    // Insertions and deletions carry on from the shape appending made.
    for (int i = 0; i < 600; i += 2) {
        key_item k{numbered("B", i, 6 + i % 30), 1000 + i};
        ASSERT_EQ(cbdelete(tree, k.first.data(), (int)k.first.size(), k.second), 1);
        keys.erase(k);
        key_item n{numbered("C", 600 - i, 10), i};
        ASSERT_EQ(insert(tree, n.first, n.second), 1);
        keys.insert(n);
    }
    r = cbt_check(tree);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(same_keys(scan_forward(tree), {keys.begin(), keys.end()}));
}

TEST_F(AppendTest, RefusesKeysOutOfOrderAndChangesNothing)
{
    cbt_tree *tree = fresh(512, 4, 512);
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(append(tree, {"M", 5}), 1);
    ASSERT_EQ(cbflush(tree), 1);
    const std::string before = disk("T.IDX");
    struct refusal {
        key_item key;
        int dups;
        int err;
    };
    const refusal refusals[] = {
        {{"A", 9}, 1, CBE_ORDER},    // bytes below the last key's
        {{"m", 4}, 1, CBE_ORDER},    // equal bytes, a smaller item
        {{"M", 5}, 1, CBE_DUPKEY},   // the last key itself
        {{"m", 6}, 0, CBE_DUPBYTES}, // equal bytes where duplicates are refused
        {{std::string(485, 'z'), 1}, 1, CBE_KEYLEN},
    };
    for (const refusal &f : refusals) {
        EXPECT_EQ(append(tree, f.key, f.dups), -1) << f.key.first;
        EXPECT_EQ(cberrcode, f.err) << f.key.first;
        EXPECT_EQ(cbfcncode, CBF_APPEND);
    }
    EXPECT_EQ(cbappend(nullptr, "Z", 1, 1, 1), -1);
    EXPECT_EQ(cberrcode, CBE_BADTREE);
    ASSERT_EQ(cbflush(tree), 1);
    EXPECT_EQ(disk("T.IDX"), before);
    // Equal bytes with a greater item are welcome when duplicates are allowed.
    EXPECT_EQ(append(tree, {"m", 6}, 1), 1);
    EXPECT_TRUE(same_keys(scan_forward(tree), {{"M", 5}, {"m", 6}}));
}

TEST_F(AppendTest, BlockFailuresPartWayReportTheirCodes)
{
    for (dos_fault_op op : {FAULT_READ, FAULT_WRITE}) {
        SCOPED_TRACE(op);
        int next = 0;
        fail_each_call(
            op,
            [&] {
                cbt_tree *t = fresh(64, 4, 512);
                for (next = 0; next < 60; next++)
                    append(t, {numbered("K", next, 20), next});
                return t;
            },
            [&](cbt_tree *t) {
                for (int i = next; i < next + 40; i++)
                    if (append(t, {numbered("K", i, 20), i}) != 1)
                        return -1;
                return 1;
            });
    }
}

} // namespace
