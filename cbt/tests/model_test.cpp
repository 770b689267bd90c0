// Randomized model test: keys of random lengths inserted in ascending,
// descending and random order, with and without duplicates, into trees of
// several block sizes over the smallest pool, checked against an ordered model.
// After each batch the checker runs and full walks both ways are compared with
// the model; several handles on the file keep cursors that are checked after
// every insertion and moved now and then.
//
// CBT_MODEL_SEED fixes the seed (printed with every run) and CBT_MODEL_COUNT the
// number of keys per run; the default is a short run.
#include "cbt/tests/fixture.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <set>

namespace {

enum order { ASCENDING, DESCENDING, RANDOM };
const char *order_name(order o)
{
    return o == ASCENDING ? "ascending" : o == DESCENDING ? "descending" : "random";
}

struct config {
    int blksize;
    int bufsize;
    order keys_in;
    bool dups;
};

long env_long(const char *name, long fallback)
{
    const char *v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 0) : fallback;
}

bool same_bytes(const std::string &a, const std::string &b)
{
    return cbkeycmp(a.data(), (int)a.size(), b.data(), (int)b.size()) == 0;
}

class ModelRun : public CbtTest {
  protected:
    std::mt19937_64 rng;
    model keys;
    std::vector<key_item> present; // the keys of the model in insertion order, to pick from
    cbt_tree *tree = nullptr;
    std::vector<cbt_tree *> handles;         // cursors, tree among them
    std::vector<std::optional<key_item>> on; // the key each cursor stands on
    int limit = 0;

    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

    // Lengths: mostly anything, often near the limit (long keys split and
    // offload the hard way), sometimes very short.
    std::string random_bytes()
    {
        int kind = uniform(0, 5);
        int len = kind == 0   ? limit
                  : kind == 1 ? uniform(std::max(1, limit - 10), limit)
                  : kind == 2 ? uniform(1, std::min(limit, 8))
                              : uniform(1, limit);
        std::string s(len, ' ');
        for (char &c : s)
            c = "abcdeABCDE xyz019"[uniform(0, 16)];
        return s;
    }

    // Keys to insert: a pool of byte strings reused with fresh items, so that
    // equal bytes are common, in the order the run asks for.
    std::vector<key_item> make_keys(long count, order in)
    {
        std::vector<std::string> pool;
        long distinct = std::max(1L, count / 3);
        for (long i = 0; i < distinct; i++)
            pool.push_back(random_bytes());
        std::vector<key_item> list;
        for (long i = 0; i < count; i++)
            list.emplace_back(pool[uniform(0, (int)pool.size() - 1)],
                              (int32_t)(uint32_t)((uint64_t)(i + 1) * 2654435761u));
        if (in != RANDOM) {
            std::sort(list.begin(), list.end(), model_less());
            if (in == DESCENDING)
                std::reverse(list.begin(), list.end());
        }
        return list;
    }

    void check_cursors(const char *after)
    {
        for (size_t h = 0; h < handles.size(); h++) {
            if (!on[h])
                continue;
            int32_t item = 0;
            ASSERT_EQ(cbcurr(handles[h], &item), 1) << "handle " << h << " after " << after;
            ASSERT_EQ(item, on[h]->second) << "handle " << h << " lost its key after " << after;
            ASSERT_TRUE(same_bytes(current_key(handles[h]), on[h]->first));
        }
    }

    // Move one cursor by one of the positioning operations and check where it
    // lands against the model.
    void move_cursor(size_t h)
    {
        cbt_tree *t = handles[h];
        int32_t item = 0;
        int how = keys.empty() ? 0 : uniform(0, 4);
        if (how == 0) {
            int r = cbtail(t, &item);
            if (keys.empty()) {
                ASSERT_EQ(r, -2);
                on[h].reset();
            } else {
                ASSERT_EQ(r, 1);
                ASSERT_EQ(item, std::prev(keys.end())->second);
                on[h] = *std::prev(keys.end());
            }
            return;
        }
        auto pick = keys.find(present[uniform(0, (int)present.size() - 1)]);
        if (how == 1) {
            item = pick->second;
            ASSERT_EQ(cbfinditem(t, pick->first.data(), (int)pick->first.size(), &item), 2);
            ASSERT_EQ(item, pick->second);
            on[h] = *pick;
        } else if (how == 2) {
            auto want = keys.lower_bound({pick->first, 0});
            int r = cbfind(t, pick->first.data(), (int)pick->first.size(), &item);
            if (want == keys.end()) {
                ASSERT_EQ(r, -3);
                on[h].reset();
            } else {
                ASSERT_EQ(r, same_bytes(want->first, pick->first) ? 2 : 3);
                ASSERT_EQ(item, want->second);
                on[h] = *want;
            }
        } else if (on[h]) {
            auto at = keys.find(*on[h]);
            ASSERT_NE(at, keys.end());
            if (how == 3) {
                auto next = std::next(at);
                int r = cbnext(t, &item);
                ASSERT_EQ(r, next == keys.end() ? -3 : 1);
                if (next == keys.end()) {
                    on[h].reset();
                } else {
                    ASSERT_EQ(item, next->second);
                    on[h] = *next;
                }
            } else {
                int r = cbprev(t, &item);
                ASSERT_EQ(r, at == keys.begin() ? -2 : 1);
                if (at == keys.begin()) {
                    on[h].reset();
                } else {
                    ASSERT_EQ(item, std::prev(at)->second);
                    on[h] = *std::prev(at);
                }
            }
        }
    }

    void check_whole(const char *when)
    {
        cbt_check_result r = cbt_check(tree, true);
        ASSERT_TRUE(r.ok()) << r.error << " (" << when << ")";
        ASSERT_EQ(r.keys, (long)keys.size());
        // Walk with a spare handle so that the checked cursors stay put.
        cbt_tree *walker = cbopen("M.IDX", nullptr);
        ASSERT_NE(walker, nullptr);
        std::vector<key_item> forward = scan_forward(walker), backward = scan_backward(walker);
        ASSERT_EQ(cbclose(walker), 1);
        ASSERT_EQ(forward.size(), keys.size());
        ASSERT_EQ(backward.size(), keys.size());
        size_t i = 0;
        for (const key_item &k : keys) {
            ASSERT_EQ(forward[i].second, k.second) << "forward walk, key " << i;
            ASSERT_TRUE(same_bytes(forward[i].first, k.first));
            ASSERT_EQ(backward[keys.size() - 1 - i].second, k.second) << "backward walk";
            i++;
        }
    }

    void insert_one(const key_item &k, int dups, size_t step)
    {
        auto same = keys.lower_bound({k.first, INT32_MIN});
        bool equal_bytes_present = same != keys.end() && same_bytes(same->first, k.first);
        int r = insert(tree, k.first, k.second, dups);
        if (r == 1) {
            keys.insert(k);
            present.push_back(k);
        } else {
            // Only the duplicate rule may refuse a new key.
            ASSERT_FALSE(dups) << "insertion failed with " << cberrcode << "/" << cbconcode;
            ASSERT_EQ(cberrcode, CBE_DUPBYTES) << cbconcode;
            ASSERT_TRUE(equal_bytes_present);
        }
        ASSERT_NO_FATAL_FAILURE(check_cursors("an insertion"));
        if (step % 13 == 0 && !keys.empty()) { // the same key again is always refused
            const key_item &again = present[uniform(0, (int)present.size() - 1)];
            ASSERT_EQ(insert(tree, again.first, again.second, 1), -1);
            ASSERT_EQ(cberrcode, CBE_DUPKEY);
        }
        if (step % 7 == 0) {
            ASSERT_NO_FATAL_FAILURE(move_cursor(uniform(0, (int)handles.size() - 1)));
        }
    }

    void run(const config &c, uint64_t seed, long count)
    {
        std::printf("cbt model: seed %llu, %ld keys, block size %d, pool buffers %d, %s, %s\n",
                    (unsigned long long)seed, count, c.blksize, c.bufsize, order_name(c.keys_in),
                    c.dups ? "duplicates allowed" : "no duplicates");
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", block size " << c.blksize);
        rng.seed(seed);
        ASSERT_EQ(cbinit(4, c.bufsize), 1);
        tree = cbcreate("M.IDX", nullptr, c.blksize);
        ASSERT_NE(tree, nullptr);
        limit = std::min(484, B_tree_key_limit(tree));
        handles = {tree};
        for (int i = 0; i < 3; i++)
            handles.push_back(cbopen("M.IDX", nullptr));
        on.assign(handles.size(), std::nullopt);

        std::vector<key_item> list = make_keys(count, c.keys_in);
        const size_t batch = std::max<size_t>(1, list.size() / 8);
        for (size_t i = 0; i < list.size(); i++) {
            ASSERT_NO_FATAL_FAILURE(insert_one(list[i], c.dups ? 1 : 0, i));
            if ((i + 1) % batch == 0 || i + 1 == list.size()) {
                ASSERT_NO_FATAL_FAILURE(check_whole("after a batch"));
            }
        }
        for (cbt_tree *t : handles)
            ASSERT_EQ(cbclose(t), 1);
        cbt_check_result r = cbt_check_file("M.IDX", true);
        ASSERT_TRUE(r.ok()) << r.error;
        ASSERT_EQ(r.keys, (long)keys.size());
        ASSERT_EQ(cbexit(), 1);
    }
};

class ModelTest : public ModelRun, public testing::WithParamInterface<config> {};

TEST_P(ModelTest, TreeMatchesTheModel)
{
    const config &c = GetParam();
    long count = env_long("CBT_MODEL_COUNT", c.blksize <= 64 ? 300 : 600);
    uint64_t base = (uint64_t)env_long("CBT_MODEL_SEED", (long)std::random_device()());
    uint64_t seed = base ^ ((uint64_t)c.blksize << 20) ^ ((uint64_t)c.keys_in << 8) ^ c.dups;
    run(c, seed, count);
}

std::vector<config> configs()
{
    std::vector<config> list;
    for (int blksize : {33, 64, 512, 32767})
        for (order o : {ASCENDING, DESCENDING, RANDOM})
            for (bool dups : {true, false})
                list.push_back({blksize, blksize == 32767 ? 32767 : 512, o, dups});
    return list;
}

std::string config_text(const config &c)
{
    return "block" + std::to_string(c.blksize) + "_" + order_name(c.keys_in) +
           (c.dups ? "_dups" : "_unique");
}

std::string config_name(const testing::TestParamInfo<config> &info)
{
    return config_text(info.param);
}

void PrintTo(const config &c, std::ostream *out) { *out << config_text(c); }

INSTANTIATE_TEST_SUITE_P(Sizes, ModelTest, testing::ValuesIn(configs()), config_name);

} // namespace
