// Free space: where new records go (worst fit), and freed slots merging with the
// free areas beside them.
#include "isam/tests/isam_fixture.h"

#include <algorithm>
#include <cstring>

namespace {

// Adds and frees records in databases with one field, then compares the free areas with the
// expected list of offsets and sizes. A size leaves out the slot's 2-byte length word, which is
// why sums here carry an extra 2 per slot. A free area is recorded three times: under an offset
// key, under a size key and as a negative length word in the data file; free_areas reads all three
// and requires them to agree. Tests get addresses from add, free slots with remove_record or
// I_add_hole, and look at the result through free_areas.
struct area {
    int32_t offset;
    int16_t size;
    bool operator==(const area &) const = default;
};

// Lets a failed comparison print an area as offset+size, such as 18+20.
std::ostream &operator<<(std::ostream &out, const area &a)
{
    return out << a.offset << "+" << a.size;
}

class HolesTest : public IsamTest {
  protected:
    isam_db *db = nullptr;
    isam_index *physical = nullptr;

    void SetUp() override
    {
        IsamTest::SetUp();
        open_new("holes");
    }

    void open_new(const char *name)
    {
        // A test may call this again for a fresh database; the old physical handle and addresses
        // then no longer apply.
        if (db)
            iclose_db(db);
        const char *fields[] = {"v", nullptr};
        db = icreate_db(dbname(name), 512, fields);
        ASSERT_NE(db, nullptr);
        // 4 bytes of header words and "v" with its NUL: the addresses computed in the tests start
        // from this 6.
        ASSERT_EQ(db->first_rec, 6);
        physical = ihandle(db, iphysical);
    }

    // Add a record whose body is body bytes; its address.
    int32_t add(int body)
    {
        // The value's NUL is part of the body, so body must be at least 1, and add(1) stores an
        // empty string.
        std::string value(body - 1, 'r');
        const char *values[] = {value.c_str()};
        EXPECT_EQ(iaddrec(db, physical, values), 1);
        return physical->cur_rec;
    }

    int16_t word_at(int32_t address)
    {
        int16_t word = 0;
        I_reclen(db->data_fd, address, &word);
        return word;
    }

    // The free areas by their offset keys, checked against their size keys and
    // their length words in the data file.
    std::vector<area> free_areas()
    {
        std::vector<area> by_offset, by_size;
        // A tree handle of its own, so that this walk does not disturb the positions of the
        // handles db holds.
        cbt_tree *tree = cbopen(db->index_name, I_compare);
        int32_t item = 0;
        while (cbnext(tree, &item) == 1) {
            uint8_t key[8];
            cbkey(tree, key, sizeof key);
            // An offset key is 0xFE and the offset, high byte first, with the size as its item; a
            // size key is 0xFF and the size, with the offset as its item. Offset 6 with size 20
            // gives FE 00 00 00 06 and FF 00 14.
            if (key[0] == 0xFE)
                by_offset.push_back(
                    {(int32_t)(key[1] << 24 | key[2] << 16 | key[3] << 8 | key[4]), (int16_t)item});
            else if (key[0] == 0xFF)
                by_size.push_back({item, (int16_t)(key[1] << 8 | key[2])});
        }
        cbclose(tree);
        // Size keys arrive in order of size, so they are sorted by offset to match the other list.
        std::sort(by_size.begin(), by_size.end(),
                  [](area a, area b) { return a.offset < b.offset; });
        EXPECT_EQ(by_offset, by_size);
        for (const area &a : by_offset)
            EXPECT_EQ(word_at(a.offset), -a.size) << a;
        return by_offset;
    }

    // Names the file outright, so it holds only while the database from SetUp is the one in use.
    int32_t file_size() { return (int32_t)bytes("HOLES.DB").size(); }
};

TEST_F(HolesTest, WithoutFreeAreasRecordsAreAppended)
{
    // Each address is the one before plus 2 and the body: 6 + 12 = 18, 18 + 7 = 25, and the file
    // ends at 25 + 3 = 28.
    EXPECT_EQ(add(10), 6);
    EXPECT_EQ(add(5), 18);
    EXPECT_EQ(add(1), 25);
    EXPECT_EQ(file_size(), 28);
    EXPECT_TRUE(free_areas().empty());
}

TEST_F(HolesTest, FreeingASlotWithoutNeighbours)
{
    add(10);
    int32_t a = add(20);
    add(10);
    std::vector<uint8_t> before = bytes("HOLES.DB");
    ASSERT_EQ(I_add_hole(db, a, 20), 1);
    EXPECT_EQ(free_areas(), (std::vector<area>{{a, 20}}));
    std::vector<uint8_t> after = bytes("HOLES.DB");
    // -20 is 0xFFEC, low byte first. Putting these two bytes back must give the old file again.
    EXPECT_EQ(after[a], 0xEC);
    EXPECT_EQ(after[a + 1], 0xFF);
    after[a] = before[a];
    after[a + 1] = before[a + 1];
    EXPECT_EQ(after, before); // the body keeps its old bytes
}

TEST_F(HolesTest, ARecordTakesTheFrontOfALargerArea)
{
    int32_t a = add(20);
    add(10);
    ASSERT_EQ(remove_record(db, a), 1);
    EXPECT_EQ(add(10), a);
    EXPECT_EQ(word_at(a), 10);
    // The new record's 10 bytes and the length word of the remainder come out of the 20: 20 - 10 -
    // 2 = 8, starting 2 + 10 bytes after a.
    EXPECT_EQ(free_areas(), (std::vector<area>{{a + 12, 8}}));
}

TEST_F(HolesTest, ARecordTakesAWholeAreaThatLeavesTwoBytesOrLess)
{
    int n = 0;
    // What is left over, 2, 1 or 0 bytes, cannot hold a length word and at least one byte of body,
    // so the record keeps the whole slot of 20.
    for (int body : {18, 19, 20}) {
        open_new(("w" + std::to_string(n++)).c_str());
        int32_t a = add(20);
        add(10);
        // The + 3 skips the drive and backslash of the DOS name, because bytes expects a name
        // within the temporary directory.
        int32_t end = (int32_t)bytes(std::string(db->data_name + 3)).size();
        ASSERT_EQ(remove_record(db, a), 1);
        EXPECT_EQ(add(body), a) << body;
        EXPECT_EQ(word_at(a), 20) << body;
        EXPECT_TRUE(free_areas().empty()) << body;
        char buffer[64];
        char *vector[2];
        ASSERT_EQ(igetrec(db, physical, vector, buffer, sizeof buffer), 1);
        EXPECT_EQ(std::strlen(vector[0]), (size_t)body - 1);
        int16_t length = 0;
        // The length reported is the slot's, 20, even where the value is shorter.
        EXPECT_EQ(igetreclen(db, physical, &length), 1);
        EXPECT_EQ(length, 20);
        EXPECT_EQ((int32_t)bytes(std::string(db->data_name + 3)).size(), end) << body;
    }
    // One byte too many: appended.
    open_new("w21");
    int32_t a = add(20);
    add(10);
    ASSERT_EQ(remove_record(db, a), 1);
    // The end of the file is the header's 6, the slot of 2 + 20 and the slot of 2 + 10, so 40.
    EXPECT_EQ(add(21), 6 + 22 + 12);
    EXPECT_EQ(free_areas(), (std::vector<area>{{a, 20}}));
}

TEST_F(HolesTest, TheLargestAreaIsUsed)
{
    int32_t small = add(20);
    // The one-byte records keep the two areas from touching; without them the freed slots would
    // merge.
    add(1);
    int32_t large = add(50);
    add(1);
    ASSERT_EQ(remove_record(db, small), 1);
    ASSERT_EQ(remove_record(db, large), 1);
    // The area of 20 would also do, but the one of 50 is taken and leaves 50 - 10 - 2 = 38.
    EXPECT_EQ(add(10), large);
    EXPECT_EQ(free_areas(), (std::vector<area>{{small, 20}, {large + 12, 38}}));
}

TEST_F(HolesTest, AmongEqualAreasTheHighestOffsetFirst)
{
    int32_t low = add(50);
    add(1);
    int32_t high = add(50);
    add(1);
    ASSERT_EQ(remove_record(db, low), 1);
    ASSERT_EQ(remove_record(db, high), 1);
    // The area freed last is also the highest here, and the second add shows that the lower one
    // stays available.
    EXPECT_EQ(add(50), high);
    EXPECT_EQ(add(50), low);
    EXPECT_TRUE(free_areas().empty());
}

TEST_F(HolesTest, MergingWithOneNeighbour)
{
    int32_t p = add(30);
    int32_t o = add(10);
    add(20);
    add(1);
    ASSERT_EQ(remove_record(db, p), 1);
    ASSERT_EQ(I_add_hole(db, o, 10), 1); // right behind the area of 30
    // The freed slot's length word becomes part of the area: 30 + 2 + 10 = 42. The record of 20
    // behind it is in use and stops the merge there.
    EXPECT_EQ(free_areas(), (std::vector<area>{{p, 42}}));
    EXPECT_EQ(word_at(p), -42);

    open_new("next");
    o = add(10);
    int32_t n = add(20);
    add(1);
    ASSERT_EQ(remove_record(db, n), 1);
    ASSERT_EQ(I_add_hole(db, o, 10), 1); // right before the area of 20
    // Merging forward moves the start of the area down to o, and the old keys for n must go: 10 +
    // 2 + 20 = 32.
    EXPECT_EQ(free_areas(), (std::vector<area>{{o, 32}}));
}

TEST_F(HolesTest, MergingWithBothNeighbours)
{
    int32_t p = add(30);
    int32_t o = add(10);
    int32_t n = add(20);
    int32_t last = add(1);
    ASSERT_EQ(remove_record(db, p), 1);
    ASSERT_EQ(remove_record(db, n), 1);
    ASSERT_EQ(I_add_hole(db, o, 10), 1);
    // The 4 are the length words of o and n, swallowed by the merge.
    EXPECT_EQ(free_areas(), (std::vector<area>{{p, 30 + 10 + 20 + 4}}));
    // A walk in physical order has to step over the merged area to reach the one record left.
    EXPECT_EQ(ifindhead(db, physical), 1);
    EXPECT_EQ(physical->cur_rec, last);
}

TEST_F(HolesTest, MergesBeyondTheSlotLimitKeepAreasApart)
{
    int32_t p = add(20000);
    int32_t o = add(5000);
    int32_t n = add(10000);
    add(1);
    ASSERT_EQ(remove_record(db, p), 1);
    ASSERT_EQ(remove_record(db, n), 1);
    // All three would be 35004 bytes: the freed slot joins the area before it only.
    ASSERT_EQ(I_add_hole(db, o, 5000), 1);
    // 20000 + 2 + 5000 = 25002 still fits in a slot's 32767. The area at n begins right behind it
    // but stays separate.
    EXPECT_EQ(free_areas(), (std::vector<area>{{p, 25002}, {n, 10000}}));

    open_new("apart");
    p = add(20000);
    o = add(20000);
    add(1);
    ASSERT_EQ(remove_record(db, p), 1);
    ASSERT_EQ(remove_record(db, o), 1);
    EXPECT_EQ(free_areas(), (std::vector<area>{{p, 20000}, {o, 20000}}));
    EXPECT_EQ(ifindhead(db, physical), 1);
    // Two free areas in a row: the walk must skip both, the second being 2 + 20000 bytes long.
    EXPECT_EQ(physical->cur_rec, o + 20002);
}

TEST_F(HolesTest, SlotsThatCannotBeFreed)
{
    int32_t a = add(10);
    add(10);
    EXPECT_EQ(I_add_hole(db, a, 0), -1);  // would read as a record of no values
    EXPECT_EQ(I_add_hole(db, 2, 10), -1); // inside the header
    ASSERT_EQ(I_add_hole(db, a, 10), 1);
    // The first call turned the length word negative, so a second one must not enter the slot
    // again.
    EXPECT_EQ(I_add_hole(db, a, 10), -1); // free already
    EXPECT_EQ(free_areas(), (std::vector<area>{{a, 10}}));
}

TEST_F(HolesTest, AFreeAreaTheDataFileDoesNotHaveIsNeverUsed)
{
    int32_t a = add(30);
    add(10);
    // A damaged index file: a free-space key for a slot that holds a record.
    uint8_t size_key[3], offset_key[5];
    // Only the keys are made. The length word at a stays 30, not -30, and so contradicts them.
    I_size_key(30, size_key);
    I_offset_key(a, offset_key);
    ASSERT_EQ(cbinsert(db->free_tree, size_key, 3, a, 1), 1);
    ASSERT_EQ(cbinsert(db->free_tree, offset_key, 5, 30, 0), 1);
    std::vector<uint8_t> before = bytes("HOLES.DB");
    const char *values[] = {"new"};
    EXPECT_EQ(iaddrec(db, nullptr, values), -1);
    EXPECT_EQ(isam_errno, 12);
    // The add picks the area of 30 by its key and fails with the number for a corrupted index
    // file. The unchanged bytes show that the record at a was not overwritten.
    EXPECT_EQ(bytes("HOLES.DB"), before);
}

TEST_F(HolesTest, FreeSpaceIsKeptAcrossClosing)
{
    int32_t a = add(30);
    add(10);
    ASSERT_EQ(remove_record(db, a), 1);
    ASSERT_EQ(iclose_db(db), 1);
    db = iopen_db(dbname("holes"));
    ASSERT_NE(db, nullptr);
    // The handle belonged to the closed database, so add needs a new one.
    physical = ihandle(db, iphysical);
    EXPECT_EQ(free_areas(), (std::vector<area>{{a, 30}}));
    EXPECT_EQ(add(30), a);
}

TEST_F(HolesTest, AreasAreUsedWhetherIndexesExistOrNot)
{
    const char *fields[] = {"v", nullptr};
    ASSERT_EQ(imkindex(db, "V", fields), 1);
    int32_t a = add(40);
    add(10);
    ASSERT_EQ(remove_record(db, a), 1);
    EXPECT_EQ(add(20), a);
    isam_index *v = ihandle(db, "V");
    int count = 0;
    for (int got = ifindhead(db, v); got == 1; got = ifindnext(db, v))
        count++;
    // The records of 10 and 20 bytes. A key left behind by the removed record would make it 3.
    EXPECT_EQ(count, 2);
}

} // namespace
