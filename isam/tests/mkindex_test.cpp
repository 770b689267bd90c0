// Defining indexes, finding them by name and listing them.
#include "isam/tests/isam_fixture.h"

#include <cstring>

namespace {

// Gives each test an open catalogue with no records and no index but the Physical Index. Tests
// define indexes through db and then check the result both in memory and in the index file.
class IndexDefinitionTest : public IsamTest {
  protected:
    isam_db *db = nullptr;

    void SetUp() override
    {
        // The base class goes first, since the catalogue is created in the surroundings it
        // prepares.
        IsamTest::SetUp();
        db = create_catalogue();
        ASSERT_NE(db, nullptr);
    }

    void add(const char *dsn)
    {
        const char *values[] = {dsn, "1", "2", "3", "4", "C:\\", nullptr};
        ASSERT_EQ(iaddrec(db, nullptr, values), 1);
    }

    // The descriptor keys of the index file, with their index numbers.
    std::vector<std::pair<std::string, int32_t>> descriptors()
    {
        std::vector<std::pair<std::string, int32_t>> found;
        // Opens the index file a second time, beside the open database, so the walk has a position
        // of its own and does not move the database's trees.
        cbt_tree *tree = cbopen(db->index_name, I_compare);
        int32_t item = 0;
        while (cbnext(tree, &item) == 1) {
            int len = 0;
            cbkeylen(tree, &len);
            // The string is made with its length because descriptors contain NULs, and a C string
            // would end at the very first byte.
            std::string key(len, '\0');
            cbkey(tree, key.data(), len);
            // A first byte of 0 marks a descriptor. Keys of records begin with the number of their
            // index, which is 1 or more for the indexes defined here.
            if (key[0] == 0)
                found.push_back({key, item});
        }
        cbclose(tree);
        return found;
    }
};

// Gives the expected form of a descriptor. DSN on the field dsn becomes a zero byte, "DSN" and
// "dsn", each with its NUL, 9 bytes in all.
std::string bytes_of(std::initializer_list<const char *> pieces)
{
    std::string s(1, '\0');
    for (const char *p : pieces) {
        s += p;
        s += '\0';
    }
    return s;
}

TEST_F(IndexDefinitionTest, DescriptorOfTheCatalogueIndex)
{
    ASSERT_EQ(imkindex(db, "DSN", dsn_fields), 1);
    EXPECT_EQ(isam_errno, 0);
    auto found = descriptors();
    ASSERT_EQ(found.size(), 2u);
    // DSN comes first because keys are sorted by their bytes after the prefix, and D is below P.
    // The order of definition plays no part.
    EXPECT_EQ(found[0], std::make_pair(bytes_of({"DSN", "dsn"}), 1));
    EXPECT_EQ(found[1], std::make_pair(bytes_of({"Physical Index"}), 0));

    isam_index *dsn = ihandle(db, "DSN");
    ASSERT_NE(dsn, nullptr);
    EXPECT_EQ(dsn->number, 1);
    EXPECT_EQ(dsn->nkeyfields, 1);
    EXPECT_EQ(dsn->keyfields[0], 0);
    EXPECT_EQ(db->nindexes, 2);
    // A new index is put at the head of the list, ahead of the Physical Index.
    EXPECT_EQ(db->indexes, dsn);

    // Its key of README.TXT is the prefix 1, the name and a NUL.
    add("README.TXT");
    ASSERT_EQ(ifindhead(db, dsn), 1);
    uint8_t key[32];
    int len = 0;
    ASSERT_EQ(cbkeylen(dsn->tree, &len), 1);
    // One byte of prefix, ten characters of name and the NUL make 12.
    ASSERT_EQ(len, 12);
    ASSERT_EQ(cbkey(dsn->tree, key, sizeof key), 1);
    EXPECT_EQ(std::memcmp(key, "\001README.TXT", 12), 0);
}

TEST_F(IndexDefinitionTest, RefusedDefinitionsWriteNothing)
{
    ASSERT_EQ(imkindex(db, "DSN", dsn_fields), 1);
    const char *unknown[] = {"dsn", "owner", nullptr};
    // 600 characters cannot fit the key buffer of 512 bytes, so the descriptor cannot be built and
    // the code is 11.
    std::string long_name(600, 'x');
    const struct {
        const char *name;
        const char **fields;
        int16_t code;
    } cases[] = {
        {"dsn", dsn_fields, 17},
        {"PHYSICAL INDEX", dsn_fields, 17},
        {"BYOWNER", unknown, 18},
        {long_name.c_str(), dsn_fields, 11},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(imkindex(db, c.name, c.fields), -1) << c.name;
        EXPECT_EQ(isam_errno, c.code) << c.name;
    }
    // Still DSN and the Physical Index, so no refused definition has reached the file.
    EXPECT_EQ(descriptors().size(), 2u);
    EXPECT_EQ(db->nindexes, 2);
    // A pointer that is not the handle of an open database is refused with code 1.
    EXPECT_EQ(imkindex(reinterpret_cast<isam_db *>(&long_name), "X", dsn_fields), -1);
    EXPECT_EQ(isam_errno, 1);
}

TEST_F(IndexDefinitionTest, FieldNamesWithoutRegardToCase)
{
    const char *fields[] = {"PATH", "Dsn", nullptr};
    ASSERT_EQ(imkindex(db, "where", fields), 1);
    isam_index *where = ihandle(db, "WHERE");
    ASSERT_NE(where, nullptr);
    EXPECT_EQ(where->nkeyfields, 2);
    // The key fields keep the order in which they were named, not that of the record: path, number
    // 5, leads and dsn, number 0, follows.
    EXPECT_EQ(where->keyfields[0], 5);
    EXPECT_EQ(where->keyfields[1], 0);
}

TEST_F(IndexDefinitionTest, FindingIndexesByName)
{
    ASSERT_EQ(imkindex(db, "DSN", dsn_fields), 1);
    EXPECT_EQ(ihandle(db, "physical index"), ihandle(db, iphysical));
    // Needed beside the check above, which would also hold if both calls returned null.
    EXPECT_NE(ihandle(db, "physical index"), nullptr);
    EXPECT_EQ(ihandle(db, "Dsn")->number, 1);
    EXPECT_EQ(ihandle(db, "none"), nullptr);
    EXPECT_EQ(isam_errno, 8);
    EXPECT_EQ(ihandle(nullptr, "DSN"), nullptr);
    EXPECT_EQ(isam_errno, 1);

    char **names = igetindexnames(db);
    ASSERT_NE(names, nullptr);
    // The names come in list order, newest index first, and a null ends them.
    EXPECT_STREQ(names[0], "DSN");
    EXPECT_STREQ(names[1], "Physical Index");
    EXPECT_EQ(names[2], nullptr);
    EXPECT_EQ(igetindexnames(reinterpret_cast<isam_db *>(names)), nullptr);
    EXPECT_EQ(isam_errno, 1);
    // Null also returns null but leaves code 0, so the code tells this call from one with a bad
    // handle.
    EXPECT_EQ(igetindexnames(nullptr), nullptr);
    EXPECT_EQ(isam_errno, 0);

    char *list[] = {(char *)"Alpha", (char *)"beta", nullptr};
    // The result is the list's own pointer, not a copy.
    EXPECT_EQ(match_namelist("BETA", list), list[1]);
    EXPECT_EQ(match_namelist("gamma", list), nullptr);
    EXPECT_EQ(match_namelist("alpha", nullptr), nullptr);
}

TEST_F(IndexDefinitionTest, FillingAnIndexOverExistingRecords)
{
    for (const char *name : {"c", "a", "b", "a"})
        add(name);
    static std::vector<int32_t> counts; // the callback cannot capture
    // The vector is static and outlives the test, so counts from an earlier run in the same
    // process must go.
    counts.clear();
    I_progress = [](int32_t count) {
        counts.push_back(count);
        return 0;
    };
    ASSERT_EQ(imkindex(db, "DSN", dsn_fields), 1);
    // The callback is global and would otherwise be called by later tests.
    I_progress = nullptr;
    EXPECT_EQ(counts, (std::vector<int32_t>{1, 2, 3, 4}));

    isam_index *dsn = ihandle(db, "DSN");
    EXPECT_EQ(dsn->state, 1); // on its first record
    std::vector<std::string> order;
    char buffer[64];
    char *vector[8];
    // There is no ifindhead: imkindex has left the index on its first record, so the walk can
    // start by reading.
    for (int got = 1; got == 1; got = ifindnext(db, dsn)) {
        ASSERT_EQ(igetrec(db, dsn, vector, buffer, sizeof buffer), 1);
        // Copied into a string, because the next igetrec reuses the buffer that vector points
        // into.
        order.push_back(vector[0]);
    }
    // The two records with the same value each keep a key of their own.
    EXPECT_EQ(order, (std::vector<std::string>{"a", "a", "b", "c"}));
}

TEST_F(IndexDefinitionTest, RecordsThatCannotBeIndexedLeaveTheRestIndexed)
{
    std::string long_name(600, 'x');
    add("a");
    const char *values[] = {long_name.c_str(), nullptr, nullptr, nullptr,
                            nullptr,           nullptr, nullptr};
    // The record itself is stored; its value is too long only as a key.
    ASSERT_EQ(iaddrec(db, nullptr, values), 1);
    add("b");
    // The call fails and yet the index exists. A caller that sees code 11 must not conclude that
    // the name is still free.
    EXPECT_EQ(imkindex(db, "DSN", dsn_fields), -1);
    EXPECT_EQ(isam_errno, 11);
    isam_index *dsn = ihandle(db, "DSN");
    ASSERT_NE(dsn, nullptr);
    int count = 0;
    for (int got = ifindhead(db, dsn); got == 1; got = ifindnext(db, dsn))
        count++;
    // The record b comes after the one that failed, so filling went on past it.
    EXPECT_EQ(count, 2);
}

TEST_F(IndexDefinitionTest, NumbersAreTheLowestFree)
{
    const char *path[] = {"path", nullptr};
    for (const char *name : {"one", "two", "three"})
        ASSERT_EQ(imkindex(db, name, path), 1);
    EXPECT_EQ(ihandle(db, "one")->number, 1);
    EXPECT_EQ(ihandle(db, "two")->number, 2);
    EXPECT_EQ(ihandle(db, "three")->number, 3);
    // 0 belongs to the Physical Index and 1 to 3 are taken, which leaves 4.
    EXPECT_EQ(I_free_indexno(db), 4);

    // A database opened again has the same indexes with the same numbers.
    ASSERT_EQ(iclose_db(db), 1);
    db = iopen_db(dbname("catalog"));
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(isam_errno, 0);
    EXPECT_EQ(db->nindexes, 4);
    EXPECT_EQ(ihandle(db, "two")->number, 2);
    EXPECT_EQ(ihandle(db, "three")->keyfields[0], 5);
}

TEST_F(IndexDefinitionTest, TheHighestIndexNumber)
{
    const char *path[] = {"path", nullptr};
    for (int i = 1; i <= I_INDEX_MAX; i++)
        ASSERT_EQ(imkindex(db, ("i" + std::to_string(i)).c_str(), path), 1) << i;
    EXPECT_EQ(imkindex(db, "onemore", path), -1);
    EXPECT_EQ(isam_errno, 13);
    // The numbers run from 0, the Physical Index, to I_INDEX_MAX, hence one more index than the
    // highest number.
    EXPECT_EQ(db->nindexes, I_INDEX_MAX + 1);

    // Every index's keys stay its own: each walk finds exactly the one record.
    add("r");
    for (isam_index *index = db->indexes; index; index = index->link) {
        int count = 0;
        for (int got = ifindhead(db, index); got == 1; got = ifindnext(db, index))
            count++;
        EXPECT_EQ(count, 1) << index->name;
    }
}

TEST_F(IndexDefinitionTest, PrefixesStayApartUnderCaseFolding)
{
    // Numbers 0x41 and 0x61 would fold to the same prefix: they are never given.
    EXPECT_LT(I_INDEX_MAX, 0x61);
    // 0x41 and 0x61 are A and a, which I_compare treats as equal even in the prefix. Two such
    // indexes would mix their keys.
    uint8_t a[] = {0x41, 'x'}, b[] = {0x61, 'x'};
    EXPECT_EQ(I_compare(a, 2, b, 2), 0);
    // Comparing neighbours is enough: if each prefix sorts before the next, the whole range is in
    // order.
    for (int n = 0; n < I_INDEX_MAX; n++) {
        uint8_t key[] = {(uint8_t)n}, next[] = {(uint8_t)(n + 1)};
        EXPECT_EQ(I_compare(key, 1, next, 1), -1) << n;
    }
}

// Without a Physical Index to walk, an index cannot be filled: nothing of its
// definition is stored, and the next open knows nothing of it.
TEST_F(IndexDefinitionTest, ADefinitionThatCannotBeFilledLeavesNoDescriptor)
{
    add("A");
    isam_index *physical = ihandle(db, iphysical);
    ASSERT_NE(physical, nullptr);
    // Changes the last letter in memory only. The file keeps the right descriptor.
    physical->name[13] = 'y'; // "Physical Indey": no longer found by its name
    EXPECT_EQ(imkindex(db, "DSN", dsn_fields), -1);
    EXPECT_EQ(isam_errno, 8);
    EXPECT_EQ(db->nindexes, 1);
    // The name is put back before the database is used further and closed.
    physical->name[13] = 'x';
    EXPECT_EQ(descriptors(),
              (std::vector<std::pair<std::string, int32_t>>{{bytes_of({"Physical Index"}), 0}}));
    ASSERT_EQ(iclose_db(db), 1);

    db = iopen_db(dbname("catalog"));
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(isam_errno, 0);
    EXPECT_EQ(db->nindexes, 1);
    EXPECT_EQ(ihandle(db, "DSN"), nullptr);
    // The failed attempt has not used up the name: the same definition now succeeds.
    EXPECT_EQ(imkindex(db, "DSN", dsn_fields), 1);
    ASSERT_EQ(iclose_db(db), 1);
}

} // namespace
