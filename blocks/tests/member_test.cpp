// Membership lists: adding in front, finding by identity, removing from any place.
#include "blocks/blocks.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// Checks add_member, is_member and del_member on records held in local variables. Each list starts
// as a null head, is built through the calls and is read back by members, which follows link
// itself, so order and loss show without relying on the calls under test.
struct rec {
    rec *link;
    int value;
};

std::vector<rec *> members(rec *list)
{
    std::vector<rec *> out;
    for (rec *r = list; r; r = r->link)
        out.push_back(r);
    return out;
}

TEST(Member, AddPutsInFrontAndIsMemberFindsByIdentity)
{
    rec a{nullptr, 1}, b{nullptr, 1}, c{nullptr, 1}, stranger{nullptr, 1};
    rec *list = nullptr;
    EXPECT_EQ(is_member(&list, &a), 0);
    add_member(&list, &a);
    add_member(&list, &b);
    add_member(&list, &c);
    EXPECT_EQ(members(list), (std::vector<rec *>{&c, &b, &a}));
    for (rec *r : {&a, &b, &c})
        EXPECT_EQ(is_member(&list, r), 1);
    EXPECT_EQ(is_member(&list, &stranger), 0); // equal contents, other record
    EXPECT_EQ(is_member(&list, nullptr), 0);
}

TEST(Member, DelRemovesFromAnyPlaceAndLeavesTheListAsItWasWhenAbsent)
{
    struct Case {
        int victim; // index into {c, b, a} as listed; 3: not in the list
        std::vector<int> left;
    };
    // Victims 0, 1 and 2 are head, middle and tail; taking out 1, for example, must leave r[0],
    // r[2].
    for (const Case &t : std::vector<Case>{{0, {1, 2}}, {1, {0, 2}}, {2, {0, 1}}, {3, {0, 1, 2}}}) {
        SCOPED_TRACE(t.victim);
        rec r[4] = {};
        rec *list = nullptr;
        // Adding goes in front, so counting down puts r[0] at the head and makes index equal list
        // position.
        for (int i = 2; i >= 0; i--)
            add_member(&list, &r[i]);
        r[3].link = &r[0]; // an outsider whose link must stay untouched
        rec *before = r[3].link;

        int removed = del_member(&list, &r[t.victim]);

        std::vector<rec *> left;
        for (int i : t.left)
            left.push_back(&r[i]);
        EXPECT_EQ(members(list), left);
        if (t.victim < 3) {
            EXPECT_EQ(removed, 1);
            // A removed record must not still lead into the list.
            EXPECT_EQ(r[t.victim].link, nullptr);
            EXPECT_EQ(is_member(&list, &r[t.victim]), 0);
        } else {
            EXPECT_EQ(removed, 0);
            EXPECT_EQ(r[3].link, before);
        }
    }
    // Removing the sole record must bring the head back to null.
    rec lone{nullptr, 0};
    rec *empty = nullptr;
    EXPECT_EQ(del_member(&empty, &lone), 0);
    add_member(&empty, &lone);
    EXPECT_EQ(del_member(&empty, &lone), 1);
    EXPECT_EQ(empty, nullptr);
}

} // namespace
