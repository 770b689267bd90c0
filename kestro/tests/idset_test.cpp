// The host walk's set of files by device and inode agrees with a standard set
// through its tables' growth, across devices, for inode 0 and for inode numbers
// that land on the same slots.
#include "kestro/hostui/idset.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

TEST(IdSet, AgreesWithAStandardSetThroughGrowthAndCollisions)
{
    std::vector<std::pair<uint64_t, uint64_t>> ids;
    // Inode 0 and the largest, one inode on several devices, device 0.
    for (uint64_t dev : {0ULL, 1ULL, 0xFFFFFFFFFFFFFFFFULL})
        for (uint64_t ino : {0ULL, 1ULL, 2ULL, 0xFFFFFFFFFFFFFFFFULL})
            ids.emplace_back(dev, ino);
    // Numbers differing only above the bits that choose a slot, which probe
    // past each other, and a dense run of consecutive inodes.
    for (uint64_t k = 1; k <= 200; k++)
        ids.emplace_back(7, k << 40);
    for (uint64_t k = 1000; k < 6000; k++)
        ids.emplace_back(8, k);
    std::mt19937_64 random(25);
    for (int k = 0; k < 20000; k++)
        ids.emplace_back(random() % 3 + 7, random() % 30000);
    // Every one twice, the second time in another order.
    std::vector<std::pair<uint64_t, uint64_t>> again = ids;
    std::shuffle(again.begin(), again.end(), random);
    ids.insert(ids.end(), again.begin(), again.end());

    id_set set;
    std::set<std::pair<uint64_t, uint64_t>> model;
    for (const auto &[dev, ino] : ids) {
        ASSERT_EQ(id_contains(set, dev, ino), model.count({dev, ino}) == 1) << dev << " " << ino;
        ASSERT_EQ(id_insert(set, dev, ino), model.insert({dev, ino}).second) << dev << " " << ino;
        ASSERT_TRUE(id_contains(set, dev, ino));
    }
    EXPECT_EQ(set.members, model.size());
    for (uint64_t dev : {2ULL, 7ULL, 8ULL})
        for (uint64_t ino : {3ULL, 30000ULL, 1ULL << 39, 999ULL, 6000ULL})
            EXPECT_EQ(id_contains(set, dev, ino), model.count({dev, ino}) == 1)
                << dev << " " << ino;
}

} // namespace
