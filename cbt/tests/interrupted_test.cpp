// Opening index files whose control block does not describe them: a run that
// ended without closing its file leaves an old record in front of newer blocks.
#include "fixture.h"

namespace {

class Interrupted : public CbtTest {
  protected:
    // A closed tree of many blocks of 64 bytes.
    void SetUp() override
    {
        CbtTest::SetUp();
        cbt_tree *tree = fresh(64);
        ASSERT_NE(tree, nullptr);
        for (int i = 0; i < 60; i++)
            ASSERT_EQ(insert(tree, "key" + std::to_string(100 + i), i), 1);
        // What the disk holds while the run is still going: block 0 as created.
        running = disk("T.IDX");
        ASSERT_GT(running.size(), 10u * 64);
        ASSERT_EQ(cbexit(), 1);
        good = disk("T.IDX");
    }

    // Block 0 of the good file with its fields changed and the parity made right.
    std::string with_ctl(int32_t root, int32_t first, int32_t last, int32_t free_head,
                         int height) const
    {
        std::string file = good;
        auto *b = reinterpret_cast<uint8_t *>(file.data());
        B_wr32(b + 2, root);
        B_wr32(b + 10, first);
        B_wr32(b + 14, last);
        B_wr32(b + 18, free_head);
        B_wr16(b + 22, height);
        B_wr16(b + CTL_PARITY, B_calc_parity(b, CTL_WORDS));
        return file;
    }

    // The good file with its root block put on the free chain.
    std::string released_root() const
    {
        std::string file = good;
        B_wr32(reinterpret_cast<uint8_t *>(file.data()) + (size_t)field(2) * 64, FREE_MARK);
        return file;
    }

    // The control record as the good file has it.
    int32_t field(int off) const
    {
        return B_rd32(reinterpret_cast<const uint8_t *>(good.data()) + off);
    }

    std::string running, good;
};

TEST_F(Interrupted, AControlBlockThatDoesNotDescribeTheFileIsRefused)
{
    struct Case {
        const char *what;
        std::string bytes;
    };
    std::vector<Case> cases = {
        {"the file of a run that was killed", running},
        {"a block more than the record names", good + std::string(64, '\0')},
        {"part of a block more", good + std::string(10, '\0')},
        {"the last block cut off", good.substr(0, good.size() - 64)},
        {"an empty tree over blocks in use", with_ctl(0, 0, 0, 0, 0)},
        {"one level whose root is not its leaf", with_ctl(field(2), field(2), field(2) + 1, 0, 1)},
        {"a leaf as the root of two levels", with_ctl(field(10), field(10), field(14), 0, 2)},
        {"an interior root of one level", with_ctl(field(2), field(2), field(2), 0, 1)},
        {"a released root", released_root()},
    };
    ASSERT_EQ(cbinit(4, 512), 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_host("T.IDX", c.bytes);
        EXPECT_EQ(cbopen("T.IDX", nullptr), nullptr);
        EXPECT_EQ(cberrcode, CBE_PARITY);
        EXPECT_EQ(cbconcode, CBC_CTLLOAD);
    }
    write_host("T.IDX", good);
    cbt_tree *t = cbopen("T.IDX", nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(scan_forward(t).size(), 60u);
    ASSERT_EQ(cbclose(t), 1);
}

// A tree that lost all its keys keeps its blocks on the free chain and opens.
TEST_F(Interrupted, AnEmptyTreeWithAllItsBlocksFreeOpens)
{
    ASSERT_EQ(cbinit(4, 512), 1);
    cbt_tree *t = cbopen("T.IDX", nullptr);
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < 60; i++)
        ASSERT_EQ(cbdelete(t, ("key" + std::to_string(100 + i)).data(), 6, i), 1);
    ASSERT_EQ(t->ctl->root, 0);
    ASSERT_EQ(cbclose(t), 1);
    t = cbopen("T.IDX", nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(cbt_check(t, true).ok());
    ASSERT_EQ(cbclose(t), 1);
}

} // namespace
