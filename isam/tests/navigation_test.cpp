// Walking indexes: defined indexes in key order, the Physical Index in file order.
#include "dos/bytes.h"
#include "isam/tests/isam_fixture.h"

#include <cstring>

namespace {

std::string upper(std::string text)
{
    for (char &c : text)
        c = ascii_upper(c);
    return text;
}

class NavigationTest : public CatalogueTest {
  protected:
    int32_t add(const char *dsn, const char *path = "C:\\")
    {
        const char *values[] = {dsn, "1", "2", "3", "4", path, nullptr};
        EXPECT_EQ(iaddrec(db, physical, values), 1);
        return physical->cur_rec;
    }

    // The dsn values of a whole walk of index, and the records' addresses.
    std::vector<std::string> walk(isam_index *index, std::vector<int32_t> *addresses = nullptr)
    {
        std::vector<std::string> seen;
        char buffer[2048];
        char *vector[8];
        int got;
        for (got = ifindhead(db, index); got == 1; got = ifindnext(db, index)) {
            EXPECT_EQ(igetrec(db, index, vector, buffer, sizeof buffer), 1);
            seen.push_back(vector[0] ? vector[0] : "(null)");
            if (addresses) {
                int32_t item = index->cur_rec;
                if (index->number != 0)
                    cbcurr(index->tree, &item);
                addresses->push_back(item);
            }
        }
        EXPECT_EQ(got, -3);
        EXPECT_EQ(index->state, -3);
        return seen;
    }
};

TEST_F(NavigationTest, EmptyDatabase)
{
    ASSERT_EQ(imkindex(db, "DSN", dsn_fields), 1);
    for (isam_index *index : {physical, ihandle(db, "DSN")}) {
        EXPECT_EQ(ifindhead(db, index), -3);
        EXPECT_EQ(isam_errno, 0);
        EXPECT_EQ(ifindnext(db, index), -3);
        EXPECT_EQ(ifindnext(db, index), -3);
    }
    EXPECT_EQ(physical->cur_rec, 0);
}

TEST_F(NavigationTest, NeverPositionedStartsAtTheFirstRecord)
{
    ASSERT_EQ(imkindex(db, "DSN", dsn_fields), 1);
    add("B");
    add("A");
    ASSERT_EQ(iclose_db(db), 1);
    db = iopen_db(dbname("catalog"));
    ASSERT_NE(db, nullptr);
    physical = ihandle(db, iphysical);
    isam_index *dsn = ihandle(db, "dsn");
    EXPECT_EQ(physical->state, -2);
    EXPECT_EQ(dsn->state, -2);
    char buffer[64];
    char *vector[8];
    ASSERT_EQ(ifindnext(db, dsn), 1);
    ASSERT_EQ(igetrec(db, dsn, vector, buffer, sizeof buffer), 1);
    EXPECT_STREQ(vector[0], "A");
    ASSERT_EQ(ifindnext(db, physical), 1);
    ASSERT_EQ(igetrec(db, physical, vector, buffer, sizeof buffer), 1);
    EXPECT_STREQ(vector[0], "B");
}

TEST_F(NavigationTest, EqualNamesInAddressOrder)
{
    ASSERT_EQ(imkindex(db, "DSN", dsn_fields), 1);
    add("zeta");
    int32_t upper = add("README.TXT", "C:\\A\\");
    add("AUTOEXEC.BAT");
    int32_t lower = add("readme.txt", "C:\\B\\");
    add("READ");
    std::vector<int32_t> addresses;
    EXPECT_EQ(
        walk(ihandle(db, "DSN"), &addresses),
        (std::vector<std::string>{"AUTOEXEC.BAT", "READ", "README.TXT", "readme.txt", "zeta"}));
    EXPECT_EQ(addresses[2], upper);
    EXPECT_EQ(addresses[3], lower);
    EXPECT_EQ(walk(physical), (std::vector<std::string>{"zeta", "README.TXT", "AUTOEXEC.BAT",
                                                        "readme.txt", "READ"}));
}

// A walk by keys alone: each key's values and its record's address, as the
// index holds them, and the record read at that address as igetrec reads it,
// on an index filled key by key and on one built in bulk.
TEST_F(NavigationTest, KeysWithoutTheirRecordsAndRecordsByAddress)
{
    const char *path[] = {"path", nullptr};
    ASSERT_EQ(imkindex(db, "DSN", dsn_fields), 1);
    add("zeta", "C:\\Z\\");
    add("README.TXT", "C:\\A\\");
    add("readme.txt", "C:\\B\\");
    add("AUTOEXEC.BAT");
    ASSERT_EQ(imkindex_bulk(db, "PATH", path), 1);
    for (const char *name : {"DSN", "PATH"}) {
        SCOPED_TRACE(name);
        isam_index *index = ihandle(db, name);
        std::vector<int32_t> addresses;
        const std::vector<std::string> values = walk(index, &addresses);
        char key[64], buffer[2048];
        char *vector[8];
        int16_t length = 0;
        int32_t address = 0;
        size_t i = 0;
        for (int got = ifindhead(db, index); got == 1; got = ifindnext(db, index), i++) {
            ASSERT_LT(i, values.size());
            ASSERT_EQ(igetkey(db, index, key, sizeof key, &length, &address), 1);
            EXPECT_EQ(address, addresses[i]);
            EXPECT_EQ(length, int16_t(std::strlen(key) + 1)); // the value and its NUL
            ASSERT_EQ(igetrecat(db, address, vector, buffer, sizeof buffer), 1);
            EXPECT_STREQ(vector[0], values[i].c_str());
            // The key is the record's value, or an equal one's in another case.
            const int field = std::string(name) == "DSN" ? 0 : 5;
            EXPECT_EQ(upper(key), upper(vector[field]));
        }
        EXPECT_EQ(i, values.size());
        // Past the end, and never positioned.
        EXPECT_EQ(igetkey(db, index, key, sizeof key, &length, &address), -3);
        // The same keys stepping and reading at once, from an index not positioned
        // to past its last key (DSN's end where PATH's keys begin).
        index->state = -2;
        i = 0;
        for (; inextkey(db, index, key, sizeof key, &length, &address) == 1; i++) {
            ASSERT_LT(i, values.size());
            EXPECT_EQ(address, addresses[i]);
            EXPECT_EQ(index->state, 1);
        }
        EXPECT_EQ(i, values.size());
        EXPECT_EQ(index->state, -3);
        EXPECT_EQ(inextkey(db, index, key, sizeof key, &length, &address), -3);
    }
    ASSERT_EQ(iclose_db(db), 1);
    db = iopen_db(dbname("catalog"));
    ASSERT_NE(db, nullptr);
    isam_index *dsn = ihandle(db, "DSN");
    physical = ihandle(db, iphysical);
    char key[64], buffer[64];
    char *vector[8];
    int16_t length = 0;
    int32_t address = 0;
    EXPECT_EQ(igetkey(db, dsn, key, sizeof key, &length, &address), -2);
    ASSERT_EQ(ifindhead(db, dsn), 1);
    // Refusals: the Physical Index has no keys, a buffer too small for the key,
    // an address inside the header, a database that is not open.
    ASSERT_EQ(ifindhead(db, physical), 1);
    EXPECT_EQ(igetkey(db, physical, key, sizeof key, &length, &address), -1);
    EXPECT_EQ(isam_errno, IE_NOTALLOWED);
    EXPECT_EQ(inextkey(db, physical, key, sizeof key, &length, &address), -1);
    EXPECT_EQ(isam_errno, IE_NOTALLOWED);
    EXPECT_EQ(igetkey(db, dsn, key, 5, &length, &address), -1); // "AUTOEXEC.BAT"
    EXPECT_EQ(isam_errno, IE_KEYLEN);
    EXPECT_EQ(igetkey(db, dsn, key, sizeof key, &length, &address), 1);
    EXPECT_STREQ(key, "AUTOEXEC.BAT");
    EXPECT_EQ(igetrecat(db, db->first_rec - 1, vector, buffer, sizeof buffer), -1);
    EXPECT_EQ(isam_errno, IE_IO);
    EXPECT_EQ(igetrecat(db, address, vector, buffer, sizeof buffer), 1);
    EXPECT_STREQ(vector[0], "AUTOEXEC.BAT");
    EXPECT_EQ(igetrecat(nullptr, address, vector, buffer, sizeof buffer), -1);
    EXPECT_EQ(isam_errno, IE_BADDB);
}

TEST_F(NavigationTest, AnIndexEndsWhereItsKeysEnd)
{
    const char *path[] = {"path", nullptr};
    ASSERT_EQ(imkindex(db, "DSN", dsn_fields), 1);
    ASSERT_EQ(imkindex(db, "PATH", path), 1);
    isam_index *dsn = ihandle(db, "DSN"), *by_path = ihandle(db, "PATH");
    ASSERT_EQ(dsn->number, 1);
    ASSERT_EQ(by_path->number, 2);
    // Index 1 without keys while index 2 has some (a name too long for a key):
    // index 1 is empty.
    std::string long_name(600, 'n');
    const char *too_long[] = {long_name.c_str(), "1", "2", "3", "4", "C:\\", nullptr};
    ASSERT_EQ(iaddrec(db, nullptr, too_long), -1);
    EXPECT_EQ(isam_errno, 11);
    EXPECT_EQ(ifindhead(db, dsn), -3);
    EXPECT_EQ(walk(by_path), (std::vector<std::string>{long_name}));
    ASSERT_EQ(remove_record(db, 42), -1); // it has no DSN key to remove
    ASSERT_EQ(ifindhead(db, physical), -3);

    const char *values[] = {nullptr, "1", "2", "3", "4", "C:\\", nullptr};
    ASSERT_EQ(iaddrec(db, nullptr, values), 1);
    // The record's dsn is null: its key in DSN is the prefix byte alone.
    int32_t item = 0;
    uint8_t probe = 1;
    ASSERT_EQ(cbfind(dsn->tree, &probe, 1, &item), 2);
    int len = 0;
    EXPECT_EQ(cbkeylen(dsn->tree, &len), 1);
    EXPECT_EQ(len, 1);
    EXPECT_EQ(walk(dsn), (std::vector<std::string>{""}));

    // A walk of index 1 stops before the keys of index 2.
    add("X", "C:\\Y\\");
    EXPECT_EQ(walk(dsn), (std::vector<std::string>{"", "X"}));
    EXPECT_EQ(walk(by_path), (std::vector<std::string>{"", "X"}));
}

TEST_F(NavigationTest, PhysicalWalkSkipsFreeAreas)
{
    int32_t first = add("A");
    int32_t second = add("B");
    add("C");
    ASSERT_EQ(first, 42);
    ASSERT_EQ(remove_record(db, second), 1);
    EXPECT_EQ(walk(physical), (std::vector<std::string>{"A", "C"}));
    ASSERT_EQ(remove_record(db, first), 1); // merges with the area behind it
    EXPECT_EQ(walk(physical), (std::vector<std::string>{"C"}));

    // Freeing the last record leaves only free space: nothing to walk, and the
    // walk's end at the end of the file is not an error.
    ASSERT_EQ(ifindhead(db, physical), 1);
    ASSERT_EQ(remove_record(db, physical->cur_rec), 1);
    EXPECT_EQ(ifindhead(db, physical), -3);
    EXPECT_EQ(isam_errno, 0);
    EXPECT_EQ(physical->cur_rec, 0);
}

TEST_F(NavigationTest, NextAfterTheLastRecord)
{
    add("A");
    ASSERT_EQ(ifindhead(db, physical), 1);
    EXPECT_EQ(ifindnext(db, physical), -3);
    EXPECT_EQ(isam_errno, 0);
    EXPECT_EQ(physical->state, -3);
    EXPECT_GT(physical->cur_rec, 42); // past the last slot
    EXPECT_EQ(ifindnext(db, physical), -3);
    EXPECT_EQ(ifindhead(db, physical), 1);
    EXPECT_EQ(physical->cur_rec, 42);
}

TEST_F(NavigationTest, DatabaseWithoutFields)
{
    ASSERT_EQ(iclose_db(db), 1);
    db = icreate_db(dbname("empty"), 512, nullptr);
    ASSERT_NE(db, nullptr);
    physical = ihandle(db, iphysical);
    // Its records have no values: length words of 0, and they are records.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(iaddrec(db, physical, nullptr), 1);
    // (the field count carries the unfinished mark until the close)
    EXPECT_EQ(bytes("EMPTY.DB"), (std::vector<uint8_t>{0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0}));
    int count = 0;
    for (int got = ifindhead(db, physical); got == 1; got = ifindnext(db, physical)) {
        char buffer[4];
        char *vector[1];
        EXPECT_EQ(igetrec(db, physical, vector, buffer, sizeof buffer), 1);
        EXPECT_EQ(vector[0], nullptr);
        count++;
    }
    EXPECT_EQ(count, 3);
}

TEST_F(NavigationTest, ReadFailuresDuringAWalk)
{
    add("A");
    add("B");
    ASSERT_EQ(ifindhead(db, physical), 1);
    dos_fault_arm(FAULT_READ, 1);
    int32_t at = physical->cur_rec;
    EXPECT_EQ(ifindnext(db, physical), -1);
    EXPECT_EQ(isam_errno, 7);
    EXPECT_EQ(physical->state, 1);
    EXPECT_EQ(physical->cur_rec, at);
    EXPECT_EQ(ifindnext(db, physical), 1);
}

// The count of records is the number of steps a walk in file order makes, over
// many large reads, free areas, a file cut short and a length word pointing past
// the end; counting moves no index.
TEST_F(NavigationTest, ACountIsWhatAWalkInFileOrderSteps)
{
    auto walk_count = [this] {
        int32_t n = 0;
        for (int got = ifindhead(db, physical); got == 1; got = ifindnext(db, physical))
            n++;
        return n;
    };
    auto count = [this] {
        int32_t n = -1;
        EXPECT_EQ(icountrecs(db, &n), 1);
        EXPECT_EQ(isam_errno, 0);
        return n;
    };
    EXPECT_EQ(count(), 0);

    // Records of many lengths, enough for several of the count's reads, some freed.
    std::vector<int32_t> at;
    for (int i = 0; i < 1500; i++)
        at.push_back(add(std::string(size_t(1 + i * 7 % 300), char('A' + i % 26)).c_str()));
    for (size_t i = 3; i < at.size(); i += 97)
        ASSERT_EQ(remove_record(db, at[i]), 1);
    ASSERT_EQ(ifindhead(db, physical), 1);
    ASSERT_EQ(ifindnext(db, physical), 1);
    const int32_t positioned = physical->cur_rec;
    EXPECT_EQ(count(), walk_count());
    EXPECT_EQ(count(), 1500 - 16);
    ASSERT_EQ(ifindhead(db, physical), 1);
    ASSERT_EQ(ifindnext(db, physical), 1);
    EXPECT_EQ(count(), 1500 - 16);
    EXPECT_EQ(physical->cur_rec, positioned);
    EXPECT_EQ(physical->state, 1);
    ASSERT_EQ(iclose_db(db), 1);

    std::vector<uint8_t> whole = bytes("CATALOG.DB");
    auto reopened_with = [this](const std::vector<uint8_t> &data) {
        write_bytes("CATALOG.DB", data);
        db = iopen_db(dbname("catalog"));
        ASSERT_NE(db, nullptr);
        physical = ihandle(db, iphysical);
    };
    // Cut inside a record's body, and inside a length word.
    for (size_t cut : {whole.size() - 5, size_t(at[700]) + 1, size_t(at[900]) + 4}) {
        reopened_with(std::vector<uint8_t>(whole.begin(), whole.begin() + long(cut)));
        EXPECT_EQ(count(), walk_count()) << cut;
        ASSERT_EQ(iclose_db(db), 1);
    }
    // A length word that leads past the end of the file: the file ends inside
    // that slot, which is where the walk ends (no record is read from it).
    std::vector<uint8_t> damaged = whole;
    damaged[size_t(at[1490])] = 0xFF;
    damaged[size_t(at[1490]) + 1] = 0x7F;
    reopened_with(damaged);
    EXPECT_EQ(count(), walk_count());
    EXPECT_EQ(count(), 1490 - 16);
}

} // namespace

// A kept catalogue whose index file has a leaf linked to itself: the walk of DSN
// ends with an error of the tree instead of repeating its names without end.
TEST_F(NavigationTest, AWalkOverASelfLinkedLeafEnds)
{
    for (const char *name : {"FOO.DB", "FOO.IDX"}) {
        std::ifstream in(std::string(KESTRO_TEST_DATA "/selfloop-db/") + name, std::ios::binary);
        ASSERT_TRUE(in) << name;
        write_bytes(name, std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
    }
    isam_db *db = iopen_db(dbname("foo"));
    ASSERT_NE(db, nullptr);
    isam_index *dsn = ihandle(db, "DSN");
    ASSERT_NE(dsn, nullptr);
    int r = ifindhead(db, dsn);
    for (int steps = 0; r == 1; steps++) {
        ASSERT_LT(steps, 1000);
        r = ifindnext(db, dsn);
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(isam_errno, 9);
    EXPECT_EQ(cberrcode, 20);
    EXPECT_EQ(iclose_db(db), 1);
}
