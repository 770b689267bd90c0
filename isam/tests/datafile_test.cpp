// The data file: its header of field names, and the slots of records and free
// areas, read and written without the index file.
#include "isam/tests/isam_fixture.h"

#include <cstring>

namespace {

// Calls the low-level data file routines directly and compares what they leave on disk byte by
// byte. A header is two 16-bit words, low byte first, then the field names with their NULs: here
// 0x26 = 38 bytes of names and 7 fields, so the first record lies at 4 + 38 = 42. From there on
// come slots, a length word and a body each, where a negative length marks a free area. Tests work
// on T.DB, through a database record or a bare file descriptor.
const std::vector<uint8_t> catalogue_header = {
    0x26, 0x00, 0x07, 0x00, 'd', 's', 'n', 0,   's', 'i', 'z', 'e', 0,   'd',
    'a',  't',  'e',  0,    't', 'i', 'm', 'e', 0,   'a', 't', 't', 'r', 0,
    'p',  'a',  't',  'h',  0,   'C', 'o', 'm', 'm', 'e', 'n', 't', 's', 0};

class DataFileTest : public IsamTest {
  protected:
    // Open the data file C:\T.DB into a database record of its own.
    isam_db *open_data(int *result)
    {
        // The database record is returned even when the open fails, so the caller has to give it
        // to I_dfclose in both cases.
        isam_db *db = I_dballoc();
        *result = I_dfopen(db, "C:\\T.DB");
        return db;
    }
};

// The header as made carries the unfinished mark in its field count (0x8000),
// which a clean close takes off.
TEST_F(DataFileTest, CatalogueHeaderIsFortyTwoBytes)
{
    ASSERT_EQ(I_dfcreate("C:\\T.DB", catalogue_fields), 1);
    // The count is the second word, so byte 3 is its high half: 07 00 becomes 07 80, which reads
    // as 0x8007.
    std::vector<uint8_t> marked = catalogue_header;
    marked[3] = 0x80;
    EXPECT_EQ(bytes("T.DB"), marked);

    int result = 0;
    isam_db *db = open_data(&result);
    ASSERT_EQ(result, 1);
    // Opening splits the marked count in two: the top bit goes to unfinished and the remaining 7
    // to nfields.
    EXPECT_EQ(db->unfinished, 1);
    EXPECT_EQ(db->nfields, 7);
    EXPECT_EQ(db->first_rec, 42);
    for (int i = 0; i < 7; i++)
        EXPECT_STREQ(db->field_names[i], catalogue_fields[i]);
    EXPECT_EQ(db->field_names[7], nullptr);
    EXPECT_EQ(I_dfclose(db), 1);
    EXPECT_EQ(I_db_objs, nullptr);

    // The same file made through the full create and close: T.DB from above is replaced, and
    // iclose_db leaves the count without its mark.
    db = create_catalogue("t");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(iclose_db(db), 1);
    EXPECT_EQ(bytes("T.DB"), catalogue_header);
}

TEST_F(DataFileTest, NoFieldsIsAFourByteHeader)
{
    ASSERT_EQ(I_dfcreate("C:\\T.DB", nullptr), 1);
    EXPECT_EQ(bytes("T.DB"), (std::vector<uint8_t>{0, 0, 0, 0x80}));
    int result = 0;
    isam_db *db = open_data(&result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(db->nfields, 0);
    EXPECT_EQ(db->first_rec, 4);
    I_dfclose(db);
}

TEST_F(DataFileTest, DamagedHeadersAreRefused)
{
    // Each case breaks one agreement between the two words and the bytes behind them. For example,
    // a length of 0x10 promises 16 bytes of names where 2 follow, and 0xFFFF + 4 = 65539 no longer
    // fits in 16 bits.
    const struct {
        const char *what;
        std::vector<uint8_t> data;
    } cases[] = {
        {"empty", {}},
        {"short header", {0x04, 0x00, 0x01}},
        {"names run past the end", {0x10, 0x00, 0x01, 0x00, 'a', 0}},
        {"more names than fields", {0x04, 0x00, 0x01, 0x00, 'a', 0, 'b', 0}},
        {"fewer names than fields", {0x04, 0x00, 0x03, 0x00, 'a', 0, 'b', 0}},
        {"last name without its NUL", {0x04, 0x00, 0x02, 0x00, 'a', 0, 'b', 'c'}},
        {"negative field count", {0x00, 0x00, 0xFF, 0xFF}},
        {"header beyond 16 bits", {0xFF, 0xFF, 0x00, 0x00}},
    };
    for (const auto &c : cases) {
        write_bytes("T.DB", c.data);
        int result = 0;
        // Cleared each time, so that the 7 checked below comes from this case and not from the one
        // before.
        isam_errno = 0;
        isam_db *db = open_data(&result);
        EXPECT_EQ(result, -1) << c.what;
        EXPECT_EQ(isam_errno, 7) << c.what;
        I_dfclose(db);
    }
}

TEST_F(DataFileTest, MissingDataFileIsNotFound)
{
    int result = 0;
    isam_db *db = open_data(&result);
    EXPECT_EQ(result, -1);
    // A missing file has its own number, 10, apart from the 7 of a file that exists but cannot be
    // read as a database.
    EXPECT_EQ(isam_errno, 10);
    I_dfclose(db);
}

TEST_F(DataFileTest, TooManyNamesForTheHeaderAreRefused)
{
    // 70 names of 1001 bytes with their NULs make 70070 bytes, more than the 65535 a 16-bit length
    // word can state. The refusal must leave no file behind.
    std::string name(1000, 'n');
    std::vector<const char *> fields(70, name.c_str());
    fields.push_back(nullptr);
    EXPECT_EQ(I_dfcreate("C:\\T.DB", fields.data()), -1);
    EXPECT_EQ(isam_errno, 7);
    EXPECT_FALSE(exists("T.DB"));
}

TEST_F(DataFileTest, LengthWords)
{
    ASSERT_EQ(I_dfcreate("C:\\T.DB", catalogue_fields), 1);
    int fd = dos_open("C:\\T.DB");
    ASSERT_GE(fd, 0);
    // Offset 42 is the end of the file, so the word extends it to 44 bytes. -10 is 0xFFF6, stored
    // as F6 FF.
    EXPECT_EQ(I_putlen(fd, 42, -10), 1);
    std::vector<uint8_t> data = bytes("T.DB");
    ASSERT_EQ(data.size(), 44u);
    EXPECT_EQ(data[42], 0xF6);
    EXPECT_EQ(data[43], 0xFF);

    int16_t word = 99;
    EXPECT_EQ(I_reclen(fd, 42, &word), 1);
    EXPECT_EQ(word, -10);
    EXPECT_EQ(I_reclen(fd, 0, &word), 1);
    EXPECT_EQ(word, 0x26);
    isam_errno = 0;
    EXPECT_EQ(I_reclen(fd, 44, &word), -1); // at the end of the file
    // The word held 0x26 from the read before, so 0 shows that a failed read clears it.
    EXPECT_EQ(word, 0);
    EXPECT_EQ(isam_errno, 7);
    EXPECT_EQ(I_reclen(fd, 43, &word), -1); // one byte left
    dos_close(fd);
}

TEST_F(DataFileTest, SlotOfARecordAndReadingItBack)
{
    // Two names of 2 bytes each put the first slot at 4 + 4 = 8.
    const char *fields[] = {"a", "b", nullptr};
    ASSERT_EQ(I_dfcreate("C:\\T.DB", fields), 1);
    int fd = dos_open("C:\\T.DB");
    // A null value is stored as an empty string and still takes a byte for its NUL: 3 + 1 = 4.
    const char *values[] = {"AB", nullptr};
    int16_t lengths[2];
    I_calc_fieldlens(values, 2, lengths);
    EXPECT_EQ(lengths[0], 3);
    EXPECT_EQ(lengths[1], 1);
    EXPECT_EQ(I_calc_reclen(lengths, 2), 4);
    ASSERT_EQ(I_putrec(fd, 8, 4, 2, values, lengths), 1);
    std::vector<uint8_t> data = bytes("T.DB");
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + 8, data.end()),
              (std::vector<uint8_t>{0x04, 0x00, 'A', 'B', 0, 0}));

    // A record placed into a free area 2 bytes larger: the slack keeps its bytes.
    const uint8_t old[9] = {0xF9, 0xFF, 1, 2, 3, 4, 5, 6, 7};
    // F9 FF is -7, a free area of 7 bytes. It starts at 14 because the first slot takes 2 + 4
    // bytes from 8.
    ASSERT_EQ(dos_pwrite(fd, old, 9, 14), 9);
    const char *more[] = {"X", "YZ"};
    I_calc_fieldlens(more, 2, lengths);
    // The values need only 2 + 3 = 5 bytes, but the length word gets the slot's 7, so that a walk
    // through the file still lands on the next slot.
    ASSERT_EQ(I_putrec(fd, 14, 7, 2, more, lengths), 1);
    data = bytes("T.DB");
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + 14, data.end()),
              (std::vector<uint8_t>{0x07, 0x00, 'X', 0, 'Y', 'Z', 0, 6, 7}));

    isam_rec *rec = I_fetchrec(fd, 14, 2);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->len, 7);
    EXPECT_STREQ(rec->values[0], "X");
    EXPECT_STREQ(rec->values[1], "YZ");
    EXPECT_EQ(rec->values[2], nullptr);
    EXPECT_EQ(I_rlserec(rec), 1);
    // Releasing twice succeeds, and rec itself may still be read afterwards.
    EXPECT_EQ(I_rlserec(rec), 1);
    EXPECT_EQ(rec->text, nullptr);
    dos_close(fd);
}

TEST_F(DataFileTest, SplittingABody)
{
    char body[] = "AB\0\0CDE"; // three values, the last one cut short
    char *vector[5];
    // The filler makes entries that were never set visible. The vector needs one entry more than
    // the 4 values asked for, for the closing null.
    std::memset(vector, 0x55, sizeof vector);
    // A length of 7 leaves out the literal's own NUL, so CDE has no end within the body.
    I_splitrec(body, 7, vector, 4);
    EXPECT_STREQ(vector[0], "AB");
    EXPECT_STREQ(vector[1], "");
    EXPECT_STREQ(vector[2], "CDE");
    EXPECT_EQ(vector[3], nullptr);
    EXPECT_EQ(vector[4], nullptr);
}

TEST_F(DataFileTest, BodiesBeyondTheSlotLimitAreRefused)
{
    std::string big(I_SLOT_MAX - 1, 'v'); // 32767 with its NUL: the most a slot holds
    const char *one[] = {big.c_str()};
    int16_t lengths[2];
    I_calc_fieldlens(one, 1, lengths);
    EXPECT_EQ(I_calc_reclen(lengths, 1), I_SLOT_MAX);
    // The null value's single NUL brings the body to 32768, one more than a slot holds.
    const char *two[] = {big.c_str(), nullptr};
    I_calc_fieldlens(two, 2, lengths);
    EXPECT_EQ(I_calc_reclen(lengths, 2), -1);
    // 40001 bytes do not fit in an int16_t length, so a single oversized value must be refused
    // too, not wrapped into a plausible length.
    std::string huge(40000, 'v');
    const char *three[] = {huge.c_str()};
    I_calc_fieldlens(three, 1, lengths);
    EXPECT_EQ(I_calc_reclen(lengths, 1), -1);
}

} // namespace
