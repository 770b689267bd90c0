// Randomized model test of interleaved insertions, deletions, modifications and
// cursor moves, over trees of several block sizes on the smallest pool. Runs
// alternate between growing a tree and draining it to empty, so that trees are
// refilled from their free chains. After every operation the cursors of four
// handles are checked against the model and the free chain against a shadow of
// it (released blocks go on its head, allocations take from its head, the file
// grows only when the chain is empty); after every batch the checker runs, the
// tree is walked both ways and the whole free chain compared with the shadow.
//
// Runs that begin with a bulk load (cbappend of keys in ascending order) go on
// from the shape it made.
//
// CBT_MIXED_SEED fixes the seed (printed with every run) and CBT_MIXED_OPS the total
// number of operations over all block sizes; the default is a short run.
#include "cbt/tests/tree_view.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <set>
#include <sstream>

namespace {

bool same_bytes(const std::string &a, const std::string &b)
{
    return cbkeycmp(a.data(), (int)a.size(), b.data(), (int)b.size()) == 0;
}

long env_long(const char *name, long fallback)
{
    const char *v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 0) : fallback;
}

const int block_sizes[] = {33, 64, 512, 32767};
const int configs = (int)std::size(block_sizes);

// Where a cursor stands: on a key (status 1), before the first (-2) or after
// the last key (-3).
struct cursor_model {
    int status = -2;
    key_item key;
};

class MixedRun : public CbtTest {
  protected:
    std::mt19937_64 rng;
    model keys;
    cbt_tree *tree = nullptr;
    std::vector<cbt_tree *> handles; // tree first
    std::vector<cursor_model> cursors;
    std::vector<std::string> byte_pool; // key bytes, reused so that equal bytes are common
    std::vector<int32_t> shadow;        // the free chain as it should be, head last
    int limit = 0;
    uint32_t next_item = 1;
    std::string op; // the operation under way, for failure messages

    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    bool chance(int percent) { return uniform(1, 100) <= percent; }

    std::string random_bytes()
    {
        int kind = uniform(0, 3);
        int len = kind == 0   ? uniform(std::max(0, limit - 10), limit)
                  : kind == 1 ? uniform(0, std::min(limit, 6))
                              : uniform(1, limit);
        std::string s((size_t)len, ' ');
        for (char &c : s)
            c = "abcdeABCDE xyz019"[uniform(0, 16)];
        return s;
    }

    key_item fresh_key()
    {
        const std::string &bytes = byte_pool[(size_t)uniform(0, (int)byte_pool.size() - 1)];
        return {bytes, (int32_t)(next_item++ * 2654435761u)};
    }

    // A key of the model, near a random probe.
    key_item some_key()
    {
        auto at = keys.lower_bound(fresh_key());
        return at == keys.end() ? *keys.begin() : *at;
    }

    // The key after k in the model, as a cursor that stood on k sees it.
    cursor_model after(const key_item &k)
    {
        auto next = keys.upper_bound(k);
        if (next == keys.end())
            return {-3, {}};
        return {1, *next};
    }

    // Cursors that stood on a key that goes move on to the key after it.
    void key_leaves(const key_item &k)
    {
        cursor_model next = after(k);
        for (cursor_model &c : cursors)
            if (c.status == 1 && !model_less()(c.key, k) && !model_less()(k, c.key))
                c = next;
    }

    bool present(const key_item &k) { return keys.count(k) != 0; }

    // Whether the tree holds the key, asked through a spare handle.
    bool tree_holds(const key_item &k)
    {
        cbt_tree *probe = cbopen("X.IDX", nullptr);
        int32_t item = k.second;
        int r = cbfinditem(probe, k.first.data(), (int)k.first.size(), &item);
        cbclose(probe);
        return r == 2;
    }

    bool other_equal_bytes(const std::string &bytes, const key_item *except)
    {
        for (auto at = keys.lower_bound({bytes, INT32_MIN});
             at != keys.end() && same_bytes(at->first, bytes); ++at)
            if (!except || at->second != except->second || !same_bytes(at->first, except->first))
                return true;
        return false;
    }

    void expect_refused(int r, int err)
    {
        ASSERT_EQ(r, -1) << op;
        ASSERT_EQ(cberrcode, err) << op << ": " << cberrcode << "/" << cbconcode;
    }

    void do_insert()
    {
        if (!keys.empty() && chance(5)) { // the same key again is always refused
            key_item k = some_key();
            op = "insert again " + std::to_string(k.second);
            return expect_refused(insert(tree, k.first, k.second, 1), CBE_DUPKEY);
        }
        key_item k = fresh_key();
        int dups = chance(75);
        op = "insert " + std::to_string(k.second) + (dups ? "" : " unique");
        int r = insert(tree, k.first, k.second, dups);
        if (r == 1) {
            keys.insert(k);
            return;
        }
        // Only the duplicate rule may refuse a new key.
        ASSERT_FALSE(dups) << op << ": " << cberrcode << "/" << cbconcode;
        ASSERT_EQ(cberrcode, CBE_DUPBYTES) << op;
        ASSERT_TRUE(other_equal_bytes(k.first, nullptr)) << op;
    }

    void do_delete()
    {
        if (keys.empty()) {
            op = "delete from an empty tree";
            return expect_refused(cbdelete(tree, "A", 1, 1), CBE_EMPTY);
        }
        key_item k = chance(5) ? fresh_key() : some_key();
        op = "delete " + std::to_string(k.second);
        int r = cbdelete(tree, k.first.data(), (int)k.first.size(), k.second);
        if (!present(k))
            return expect_refused(r, CBE_NOTFOUND);
        ASSERT_EQ(r, 1) << op << ": " << cberrcode << "/" << cbconcode;
        key_leaves(k);
        keys.erase(k);
    }

    void do_modify()
    {
        if (keys.empty())
            return do_insert();
        key_item old_key = chance(5) ? fresh_key() : some_key();
        key_item new_key;
        switch (uniform(0, 9)) {
        case 0: // a key that is there
            new_key = some_key();
            break;
        case 1: // bytes that compare equal, same item
            new_key = old_key;
            for (char &c : new_key.first)
                c = (char)(c >= 'a' && c <= 'z' ? c - 32 : c);
            break;
        case 2: // same bytes, another item
            new_key = {old_key.first, (int32_t)(next_item++ * 2654435761u)};
            break;
        default:
            new_key = fresh_key();
        }
        int dups = chance(75);
        op = "modify " + std::to_string(old_key.second) + " to " + std::to_string(new_key.second) +
             (dups ? "" : " unique");
        int r = cbmodify(tree, old_key.first.data(), (int)old_key.first.size(), old_key.second,
                         new_key.first.data(), (int)new_key.first.size(), new_key.second, dups);
        ASSERT_EQ(cbfcncode, CBF_MODIFY) << op;
        const bool equal = !model_less()(old_key, new_key) && !model_less()(new_key, old_key);
        if (equal) {
            if (!present(old_key))
                return expect_refused(r, CBE_NOTFOUND);
            ASSERT_EQ(r, 1) << op;
            return key_leaves(old_key);
        }
        if (present(new_key))
            return expect_refused(r, CBE_DUPKEY);
        if (!present(old_key)) {
            // The duplicate rule refuses before the absent old key is reported.
            const bool dup_refusal =
                !dups && cberrcode == CBE_DUPBYTES && other_equal_bytes(new_key.first, nullptr);
            return expect_refused(r, dup_refusal ? CBE_DUPBYTES : CBE_NOTFOUND);
        }
        if (r == 1) {
            key_leaves(old_key);
            keys.erase(old_key);
            keys.insert(new_key);
            return;
        }
        // Refused by the duplicate rule, before anything changed.
        ASSERT_FALSE(dups) << op << ": " << cberrcode << "/" << cbconcode;
        ASSERT_EQ(cberrcode, CBE_DUPBYTES) << op;
        ASSERT_TRUE(other_equal_bytes(new_key.first, &old_key)) << op;
        ASSERT_FALSE(tree_holds(new_key)) << op;
        ASSERT_TRUE(tree_holds(old_key)) << op;
    }

    void do_move()
    {
        size_t h = (size_t)uniform(0, (int)handles.size() - 1);
        cbt_tree *t = handles[h];
        cursor_model &c = cursors[h];
        int32_t item = 0;
        switch (keys.empty() ? uniform(0, 2) : uniform(0, 4)) {
        case 0:
            op = "cbtail";
            ASSERT_EQ(cbtail(t, &item), keys.empty() ? -2 : 1) << op;
            c = keys.empty() ? cursor_model{-2, {}} : cursor_model{1, *keys.rbegin()};
            break;
        case 1: {
            op = "cbnext";
            cursor_model next = c.status == -3   ? c
                                : c.status == -2 ? (keys.empty() ? cursor_model{-3, {}}
                                                                 : cursor_model{1, *keys.begin()})
                                                 : after(c.key);
            ASSERT_EQ(cbnext(t, &item), next.status) << op;
            c = next;
            break;
        }
        case 2: {
            op = "cbprev";
            cursor_model prev = c;
            if (c.status == -3) {
                prev = keys.empty() ? cursor_model{-2, {}} : cursor_model{1, *keys.rbegin()};
            } else if (c.status == 1) {
                auto at = keys.lower_bound(c.key);
                prev = at == keys.begin() ? cursor_model{-2, {}} : cursor_model{1, *std::prev(at)};
            }
            ASSERT_EQ(cbprev(t, &item), prev.status) << op;
            c = prev;
            break;
        }
        case 3: {
            key_item k = some_key();
            op = "cbfinditem";
            item = k.second;
            ASSERT_EQ(cbfinditem(t, k.first.data(), (int)k.first.size(), &item), 2) << op;
            c = {1, k};
            break;
        }
        default: {
            key_item probe = fresh_key();
            op = "cbfind";
            auto want = keys.lower_bound({probe.first, 0});
            int r = cbfind(t, probe.first.data(), (int)probe.first.size(), &item);
            if (want == keys.end()) {
                ASSERT_EQ(r, -3) << op;
                c = {-3, {}};
            } else {
                ASSERT_EQ(r, same_bytes(want->first, probe.first) ? 2 : 3) << op;
                c = {1, *want};
            }
        }
        }
    }

    void check_cursors()
    {
        for (size_t h = 0; h < handles.size(); h++) {
            int32_t item = 0;
            int r = cbcurr(handles[h], &item);
            ASSERT_EQ(r, cursors[h].status) << "handle " << h << " after " << op;
            if (r != 1)
                continue;
            ASSERT_EQ(item, cursors[h].key.second) << "handle " << h << " after " << op;
            ASSERT_TRUE(same_bytes(current_key(handles[h]), cursors[h].key.first))
                << "handle " << h << " after " << op;
        }
    }

    // Bring the shadow up to date after one operation: blocks released go on
    // the chain's head, blocks allocated come off its head, and the file grows
    // only once the chain is empty. Nothing in one operation is released after
    // an allocation.
    void follow_free_chain(int32_t last_blk_before)
    {
        const cbt_ctl *ctl = tree->ctl;
        std::vector<int32_t> released;
        std::vector<char> in_shadow((size_t)ctl->last_blk + 1, 0);
        for (int32_t b : shadow)
            in_shadow[(size_t)b] = 1;
        int32_t b = ctl->free_head;
        for (; b != 0 && !in_shadow[(size_t)b]; b = view(tree, b).left) {
            ASSERT_LE((int32_t)released.size(), ctl->last_blk) << "free chain loops after " << op;
            released.push_back(b);
        }
        size_t kept = shadow.size();
        if (b != 0)
            while (shadow[kept - 1] != b)
                kept--;
        else
            kept = 0;
        ASSERT_TRUE(released.empty() || kept == shadow.size())
            << "blocks released after an allocation from the chain, in " << op;
        ASSERT_TRUE(ctl->last_blk == last_blk_before || ctl->free_head == 0)
            << "file grew while the free chain had blocks, in " << op;
        shadow.resize(kept);
        shadow.insert(shadow.end(), released.rbegin(), released.rend());
    }

    void check_whole()
    {
        cbt_check_result r = cbt_check(tree);
        ASSERT_TRUE(r.ok()) << r.error << " after " << op;
        ASSERT_EQ(r.keys, (long)keys.size());
        ASSERT_EQ(root_shape_error(tree), "") << op;
        std::vector<int32_t> chain = free_chain(tree);
        ASSERT_EQ(std::vector<int32_t>(shadow.rbegin(), shadow.rend()), chain) << op;
        cbt_tree *walker = cbopen("X.IDX", nullptr);
        std::vector<key_item> forward = scan_forward(walker), backward = scan_backward(walker);
        ASSERT_EQ(cbclose(walker), 1);
        ASSERT_EQ(forward.size(), keys.size());
        ASSERT_EQ(backward.size(), keys.size());
        size_t i = 0;
        for (const key_item &k : keys) {
            ASSERT_EQ(forward[i].second, k.second) << "forward walk, key " << i;
            ASSERT_TRUE(same_bytes(forward[i].first, k.first)) << "forward walk, key " << i;
            ASSERT_EQ(backward[keys.size() - 1 - i].second, k.second) << "backward walk";
            i++;
        }
    }

    void step(int insert_weight, int delete_weight)
    {
        const int32_t last_blk = tree->ctl->last_blk;
        int pick = uniform(1, 100);
        if (pick <= insert_weight)
            ASSERT_NO_FATAL_FAILURE(do_insert());
        else if (pick <= insert_weight + delete_weight)
            ASSERT_NO_FATAL_FAILURE(do_delete());
        else if (pick <= 90)
            ASSERT_NO_FATAL_FAILURE(do_modify());
        else
            ASSERT_NO_FATAL_FAILURE(do_move());
        ASSERT_NO_FATAL_FAILURE(follow_free_chain(last_blk));
        ASSERT_NO_FATAL_FAILURE(check_cursors());
    }

    // Fill the tree by appending count keys in ascending order, as a bulk load
    // does, before the mixed operations go on from the shape it made. Cursors
    // placed before and between the appends stay where they were.
    void bulk_load(long count)
    {
        model sorted;
        while ((long)sorted.size() < count)
            sorted.insert(fresh_key());
        ASSERT_NO_FATAL_FAILURE(do_move());
        for (const key_item &k : sorted) {
            op = "append " + std::to_string(k.second);
            ASSERT_EQ(cbappend(tree, k.first.data(), (int)k.first.size(), k.second, 1), 1)
                << op << ": " << cberrcode << "/" << cbconcode;
            keys.insert(k);
            if (keys.size() % 16 == 1) {
                ASSERT_NO_FATAL_FAILURE(do_move());
            }
            ASSERT_NO_FATAL_FAILURE(check_cursors());
        }
        ASSERT_EQ(tree->ctl->free_head, 0);
        ASSERT_NO_FATAL_FAILURE(check_whole());
        cbt_check_result r = cbt_check(tree, true);
        ASSERT_TRUE(r.ok()) << r.error << " after the bulk load";
    }

    void run(int blksize, uint64_t seed, long ops, long prefill = 0)
    {
        const int bufsize = blksize > 512 ? blksize : 512;
        std::printf("cbt mixed model: seed %llu, %ld operations, block size %d\n",
                    (unsigned long long)seed, ops, blksize);
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", block size " << blksize);
        rng.seed(seed);
        ASSERT_EQ(cbinit(4, bufsize), 1);
        tree = cbcreate("X.IDX", nullptr, blksize);
        ASSERT_NE(tree, nullptr);
        limit = std::min(484, B_tree_key_limit(tree));
        for (int i = 0; i < 200; i++)
            byte_pool.push_back(random_bytes());
        handles = {tree};
        for (int i = 0; i < 3; i++)
            handles.push_back(cbopen("X.IDX", nullptr));
        cursors.assign(handles.size(), cursor_model{});

        const int most = blksize <= 64 ? 150 : blksize <= 512 ? 600 : 2000;
        if (prefill > 0) {
            ASSERT_NO_FATAL_FAILURE(bulk_load(prefill * most));
        }
        long done = 0;
        for (int cycle = 0; done < ops; cycle++) {
            // Grow to a size, then drain the tree to empty.
            const size_t target = (size_t)uniform(1, most);
            for (bool grow : {true, false}) {
                while (done < ops && (grow ? keys.size() < target : !keys.empty())) {
                    ASSERT_NO_FATAL_FAILURE(grow ? step(55, 20) : step(15, 60));
                    if (++done % 64 == 0) {
                        ASSERT_NO_FATAL_FAILURE(check_whole());
                    }
                }
            }
            ASSERT_NO_FATAL_FAILURE(check_whole());
            if (keys.empty()) {
                ASSERT_EQ(tree->ctl->root, 0);
                ASSERT_EQ((int32_t)shadow.size(), tree->ctl->last_blk);
            }
        }
        for (cbt_tree *t : handles)
            ASSERT_EQ(cbclose(t), 1);
        cbt_check_result r = cbt_check_file("X.IDX");
        ASSERT_TRUE(r.ok()) << r.error;
        ASSERT_EQ(r.keys, (long)keys.size());
        ASSERT_EQ(cbexit(), 1);
    }
};

class MixedModel : public MixedRun, public testing::WithParamInterface<int> {};

TEST_P(MixedModel, InsertsDeletesAndModificationsMatchTheModel)
{
    const int blksize = GetParam();
    const long ops = env_long("CBT_MIXED_OPS", 24000) / configs;
    const uint64_t base = (uint64_t)env_long("CBT_MIXED_SEED", (long)std::random_device()());
    run(blksize, base ^ ((uint64_t)blksize << 20), ops);
}

// The same operations on trees that began as a bulk load: twice the size a
// cycle grows to, appended in ascending order, then drained and grown again.
TEST_P(MixedModel, AfterABulkLoadTheOperationsMatchTheModel)
{
    const int blksize = GetParam();
    const long ops = env_long("CBT_MIXED_OPS", 24000) / configs / 2;
    const uint64_t base = (uint64_t)env_long("CBT_MIXED_SEED", (long)std::random_device()());
    run(blksize, base ^ ((uint64_t)blksize << 20) ^ 0xB01C, ops, 2);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MixedModel, testing::ValuesIn(block_sizes),
                         [](const testing::TestParamInfo<int> &info) {
                             return "block" + std::to_string(info.param);
                         });

} // namespace
