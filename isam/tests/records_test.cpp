// Adding records and reading them back.
#include "isam/tests/isam_fixture.h"

#include <cstring>

namespace {

// Each test starts with db open on an empty CATALOG.DB, which is just its 42-byte header, so the
// first record's address is 42.
class RecordsTest : public CatalogueTest {};

// The values of a catalogue record for a file.
struct file_record {
    // One entry for each catalogue field and no null pointer at the end: a null here is a null
    // value, and the database's field count says where the values stop.
    const char *values[7];
};

// Only the pointers are stored, so the strings passed in must outlive the record. Leaving out
// comments makes the seventh value null.
file_record file(const char *dsn, const char *comments = nullptr)
{
    return {{dsn, "1234", "12-31-1999", "23:59:58", "A", "C:\\DOS\\", comments}};
}

// The length of the record's body: each value with its NUL, a null value being the NUL alone. For
// file("README.TXT") that is 11 + 5 + 11 + 9 + 2 + 8 + 1 = 47. The 2-byte length word in front of
// the body is not counted.
int32_t length_of(const file_record &r)
{
    int32_t n = 0;
    for (const char *v : r.values)
        n += (v ? (int32_t)std::strlen(v) : 0) + 1;
    return n;
}

TEST_F(RecordsTest, RecordsFollowTheHeader)
{
    file_record first = file("README.TXT"), second = file("AUTOEXEC.BAT", "boot");
    ASSERT_EQ(iaddrec(db, physical, first.values), 1);
    EXPECT_EQ(physical->cur_rec, 42);
    ASSERT_EQ(iaddrec(db, physical, second.values), 1);
    // 42 + 2 + 47 = 91: the second slot starts right behind the first, with no padding.
    EXPECT_EQ(physical->cur_rec, 42 + 2 + length_of(first));

    std::vector<uint8_t> data = bytes("CATALOG.DB");
    ASSERT_EQ(data.size(), (size_t)(42 + 2 + length_of(first) + 2 + length_of(second)));
    // The length word has its low byte first; 47 fits in that byte, so the other is 0.
    EXPECT_EQ(data[42], length_of(first));
    EXPECT_EQ(data[43], 0);
    // The NULs are written as three octal digits because a shorter escape would swallow the digits
    // that follow it. memcmp is needed since a string comparison would stop at the first NUL.
    EXPECT_EQ(std::memcmp(&data[44],
                          "README.TXT\0001234\00012-31-1999\00023:59:58\0A\0C:\\DOS\\\0\0",
                          length_of(first)),
              0);
}

TEST_F(RecordsTest, ReadingUnderAnIndex)
{
    file_record r = file("README.TXT");
    ASSERT_EQ(iaddrec(db, physical, r.values), 1);
    char buffer[1024];
    char *vector[8];
    // Filled with a pattern so that an entry igetrec fails to set cannot pass for a null.
    std::memset(vector, 0x55, sizeof vector);
    ASSERT_EQ(igetrec(db, physical, vector, buffer, sizeof buffer), 1);
    EXPECT_EQ(isam_errno, 0);
    for (int i = 0; i < 6; i++)
        EXPECT_STREQ(vector[i], r.values[i]) << i;
    EXPECT_STREQ(vector[6], ""); // a null value reads back empty
    EXPECT_EQ(vector[7], nullptr);

    int16_t length = 0;
    EXPECT_EQ(igetreclen(db, physical, &length), 1);
    // The length is that of the body, 47 here, without the length word.
    EXPECT_EQ(length, length_of(r));
}

TEST_F(RecordsTest, ShortBufferGetsTheFirstBytes)
{
    file_record r = file("README.TXT");
    ASSERT_EQ(iaddrec(db, physical, r.values), 1);
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    char *vector[8];
    // The size includes a closing NUL, so 10 leaves room for 9 bytes of the record. Values that
    // have no byte in the buffer get a null pointer, unlike null values, which read back as "".
    ASSERT_EQ(igetrec(db, physical, vector, buffer, 10), 1);
    EXPECT_STREQ(vector[0], "README.TX"); // cut after 9 bytes
    for (int i = 1; i < 8; i++)
        EXPECT_EQ(vector[i], nullptr) << i;
    EXPECT_EQ(buffer[10], 'x');

    // 14 bytes: "README.TXT" and its NUL take 11, which leaves 3 for the second value.
    ASSERT_EQ(igetrec(db, physical, vector, buffer, 15), 1);
    EXPECT_STREQ(vector[0], "README.TXT");
    EXPECT_STREQ(vector[1], "123");
    EXPECT_EQ(vector[2], nullptr);

    ASSERT_EQ(igetrec(db, physical, vector, buffer, 1), 1);
    EXPECT_EQ(vector[0], nullptr);
    EXPECT_EQ(buffer[0], '\0');
    // With a size of 0 there is no room even for the closing NUL, yet the call succeeds and gives
    // no values.
    ASSERT_EQ(igetrec(db, physical, vector, buffer, 0), 1);
    EXPECT_EQ(vector[0], nullptr);
}

TEST_F(RecordsTest, NotOnARecord)
{
    char buffer[64] = "untouched";
    char *vector[8] = {buffer};
    int16_t length = 5;
    // The result is the index's state: -2 before any positioning, -3 past the end. Neither counts
    // as an error, so isam_errno stays 0 and the buffer and vector are left as they were.
    EXPECT_EQ(igetrec(db, physical, vector, buffer, sizeof buffer), -2);
    EXPECT_EQ(igetreclen(db, physical, &length), -2);
    // Unlike igetrec, igetreclen does write its output here: the 5 becomes 0.
    EXPECT_EQ(length, 0);
    EXPECT_EQ(ifindhead(db, physical), -3);
    EXPECT_EQ(igetrec(db, physical, vector, buffer, sizeof buffer), -3);
    EXPECT_EQ(isam_errno, 0);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(vector[0], buffer);

    // On the Physical Index, a current record of 0 is none.
    physical->state = 1;
    physical->cur_rec = 0;
    EXPECT_EQ(igetrec(db, physical, vector, buffer, sizeof buffer), -1);
    EXPECT_EQ(isam_errno, 4);
}

TEST_F(RecordsTest, AddingPositionsTheIndexGiven)
{
    ASSERT_EQ(imkindex(db, "DSN", dsn_fields), 1);
    isam_index *dsn = ihandle(db, "DSN");
    for (const char *name : {"M", "Z", "A"}) {
        file_record r = file(name);
        // The index passed to iaddrec is left on the new record's key, so igetrec can read the
        // record back without a find.
        ASSERT_EQ(iaddrec(db, dsn, r.values), 1);
        EXPECT_EQ(dsn->state, 1);
        char buffer[256];
        char *vector[8];
        ASSERT_EQ(igetrec(db, dsn, vector, buffer, sizeof buffer), 1);
        EXPECT_STREQ(vector[0], name);
    }
    // The cursor stands on "A": the walk goes on to "M".
    EXPECT_EQ(ifindnext(db, dsn), 1);
    char buffer[256];
    char *vector[8];
    ASSERT_EQ(igetrec(db, dsn, vector, buffer, sizeof buffer), 1);
    EXPECT_STREQ(vector[0], "M");
}

TEST_F(RecordsTest, HandlesAreChecked)
{
    isam_db *other = create_catalogue("other");
    ASSERT_NE(other, nullptr);
    file_record r = file("A");
    char buffer[64];
    char *vector[8];
    int16_t length;
    // The address of a plain buffer stands for a handle that no open call returned; the functions
    // must refuse it with error 1.
    isam_db *closed = reinterpret_cast<isam_db *>(buffer);

    EXPECT_EQ(iaddrec(closed, nullptr, r.values), -1);
    EXPECT_EQ(isam_errno, 1);
    // The index handle is a valid one, but of another database, which is refused with error 2 like
    // a null index.
    EXPECT_EQ(iaddrec(db, ihandle(other, iphysical), r.values), -1);
    EXPECT_EQ(isam_errno, 2);
    // Both refusals came before any write, as the file is still the header alone.
    EXPECT_EQ(bytes("CATALOG.DB").size(), 42u);
    EXPECT_EQ(igetrec(closed, physical, vector, buffer, 64), -1);
    EXPECT_EQ(isam_errno, 1);
    EXPECT_EQ(igetrec(db, nullptr, vector, buffer, 64), -1);
    EXPECT_EQ(isam_errno, 2);
    EXPECT_EQ(igetreclen(db, ihandle(other, iphysical), &length), -1);
    EXPECT_EQ(isam_errno, 2);
    // Functions that return a pointer report a bad handle with null instead of -1, and set
    // isam_errno in the same way.
    EXPECT_EQ(igetdesc(closed, physical), nullptr);
    EXPECT_EQ(isam_errno, 1);
    EXPECT_EQ(igetdesc(db, nullptr), nullptr);
    EXPECT_EQ(isam_errno, 2);
    EXPECT_EQ(igetfldnames(closed), nullptr);
    EXPECT_EQ(isam_errno, 1);
    EXPECT_EQ(ifindhead(db, ihandle(other, iphysical)), -1);
    EXPECT_EQ(isam_errno, 2);
    EXPECT_EQ(ifindnext(closed, physical), -1);
    EXPECT_EQ(isam_errno, 1);
}

TEST_F(RecordsTest, FieldAndKeyFieldNames)
{
    char **names = igetfldnames(db);
    ASSERT_NE(names, nullptr);
    for (int i = 0; i < 7; i++)
        EXPECT_STREQ(names[i], catalogue_fields[i]);
    EXPECT_EQ(names[7], nullptr);

    // The Physical Index has no key fields of its own; its description lists all the fields of the
    // database.
    char **desc = igetdesc(db, physical);
    ASSERT_NE(desc, nullptr);
    for (int i = 0; i < 7; i++)
        EXPECT_STREQ(desc[i], catalogue_fields[i]);
    EXPECT_EQ(desc[7], nullptr);

    const char *fields[] = {"PATH", "dsn", nullptr};
    ASSERT_EQ(imkindex(db, "where", fields), 1);
    // From this call on desc shows the fields of "where", so a caller who needs an earlier
    // description must copy it first.
    char **again = igetdesc(db, ihandle(db, "where"));
    EXPECT_EQ(again, desc); // the same array, overwritten
    // The name comes back as the database spells it, not as "PATH" was given to imkindex.
    EXPECT_STREQ(again[0], "path");
    EXPECT_STREQ(again[1], "dsn");
    EXPECT_EQ(again[2], nullptr);
}

TEST_F(RecordsTest, ValuesBeyondTheSlotLimitAreRefusedBeforeWriting)
{
    // Each value would fit a slot alone; together with the others they make 40037 bytes, over the
    // limit of 32767.
    std::string big(20000, 'v');
    file_record r = file(big.c_str(), big.c_str());
    EXPECT_EQ(iaddrec(db, physical, r.values), -1);
    EXPECT_EQ(isam_errno, 7);
    EXPECT_EQ(bytes("CATALOG.DB").size(), 42u);

    // The largest body a slot can frame is accepted.
    std::string most(32767 - 7, 'v');
    // 32760 characters and seven NULs, one for each field, make 32767, the highest value of the
    // int16_t that igetreclen fills.
    const char *values[] = {most.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(iaddrec(db, physical, values), 1);
    int16_t length = 0;
    EXPECT_EQ(igetreclen(db, physical, &length), 1);
    EXPECT_EQ(length, 32767);
}

TEST_F(RecordsTest, KeyTooLongForOneIndex)
{
    const char *path[] = {"path", nullptr};
    ASSERT_EQ(imkindex(db, "DSN", dsn_fields), 1);
    ASSERT_EQ(imkindex(db, "PATH", path), 1);
    std::string long_name(600, 'n');
    file_record r = file(long_name.c_str());
    // A null index adds the record without positioning any index. The result of -1 does not mean
    // that nothing was stored: one index refused its key, and the record stays.
    EXPECT_EQ(iaddrec(db, nullptr, r.values), -1);
    EXPECT_EQ(isam_errno, 11);
    // Written to the data file, and keyed in the other index.
    EXPECT_EQ(record_at(db, 42)[0], long_name);
    isam_index *by_path = ihandle(db, "PATH");
    EXPECT_EQ(ifindhead(db, by_path), 1);
    EXPECT_EQ(ifindhead(db, ihandle(db, "DSN")), -3);
    // The longest key the tree takes is accepted.
    std::string longest(512 - 28 - 2, 'n');
    // 482 characters with the prefix byte and the NUL make 484, which is the 512-byte block less
    // 28.
    file_record fits = file(longest.c_str());
    EXPECT_EQ(iaddrec(db, nullptr, fits.values), 1);
}

// Blocks smaller than the buffers hold shorter keys: a key or a descriptor too long
// for them is too long (11), as one too long for the buffer is.
TEST_F(RecordsTest, KeysTooLongForSmallBlocks)
{
    isam_db *small = icreate_db(dbname("small"), 64, catalogue_fields);
    ASSERT_NE(small, nullptr);
    ASSERT_EQ(imkindex(small, "DSN", dsn_fields), 1);
    // A 64-byte block takes keys of 64 - 28 = 36 bytes. These 35 characters come to 37 with prefix
    // and NUL; the 34 below come to exactly 36.
    std::string name(64 - 28 - 1, 'n'); // with its prefix and NUL, one byte too long
    const char *values[] = {name.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(iaddrec(small, nullptr, values), -1);
    EXPECT_EQ(isam_errno, 11);
    std::string longest(64 - 28 - 2, 'n');
    const char *fits[] = {longest.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(iaddrec(small, nullptr, fits), 1);
    std::string index_name(40, 'i');
    // The 40 characters of the name alone exceed those 36 bytes, so the index cannot be defined.
    EXPECT_EQ(imkindex(small, index_name.c_str(), dsn_fields), -1);
    EXPECT_EQ(isam_errno, 11);
    EXPECT_EQ(iclose_db(small), 1);
}

TEST_F(RecordsTest, OneWritePerRecord)
{
    ASSERT_EQ(imkindex(db, "DSN", dsn_fields), 1);
    file_record r = file("README.TXT", "a comment");
    ASSERT_EQ(iaddrec(db, nullptr, r.values), 1);
    // The counts start after a first record, so that work needed only once is not charged to the
    // ten that follow.
    long writes = dos_call_count(FAULT_WRITE), seeks = dos_call_count(FAULT_SEEK);
    long reads = dos_call_count(FAULT_READ);
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(iaddrec(db, nullptr, r.values), 1);
    // The index blocks stay in the pool: only the data file is written.
    EXPECT_EQ(dos_call_count(FAULT_WRITE) - writes, 10);
    // Without a seek or a read, each record must go directly where the last write ended.
    EXPECT_EQ(dos_call_count(FAULT_SEEK) - seeks, 0);
    EXPECT_EQ(dos_call_count(FAULT_READ) - reads, 0);

    isam_index *dsn = ihandle(db, "DSN");
    ASSERT_EQ(ifindhead(db, dsn), 1);
    char buffer[256];
    char *vector[8];
    reads = dos_call_count(FAULT_READ);
    ASSERT_EQ(igetrec(db, dsn, vector, buffer, sizeof buffer), 1);
    EXPECT_LE(dos_call_count(FAULT_READ) - reads, 2);
}

// Records shorter and longer than what igetrec's first read takes, into buffers
// that hold them whole or cut them: each read back as it was, or its first
// size - 1 bytes; a short record in one read.
TEST_F(RecordsTest, RecordsOfEveryLengthReadBackWhole)
{
    ASSERT_EQ(imkindex(db, "DSN", dsn_fields), 1);
    isam_index *dsn = ihandle(db, "DSN");
    std::vector<char> buffer(40000);
    char *vector[8];
    // The other values and the NULs add 47 bytes, so the bodies are 47, 447, 517, 527, 2047 and
    // 30047 long. With the length word, 400 gives 449 bytes, within a first read of 512, and 470
    // gives 519, just beyond it.
    for (size_t comment : {0u, 400u, 470u, 480u, 2000u, 30000u}) {
        for (int16_t size : {int16_t(200), int16_t(600), int16_t(32767)}) {
            SCOPED_TRACE(std::to_string(comment) + " into " + std::to_string(size));
            const std::string text(comment, 'c');
            file_record r = file("README.TXT", text.c_str());
            ASSERT_EQ(iaddrec(db, dsn, r.values), 1);
            const int32_t whole = length_of(r);
            const long reads = dos_call_count(FAULT_READ);
            ASSERT_EQ(igetrec(db, dsn, vector, buffer.data(), size), 1);
            // One read is required only of a record that fits the first read and is not cut by the
            // buffer: 47 bytes at every size, 447 at sizes 600 and 32767.
            if (whole + 2 <= 512 && whole < size) {
                EXPECT_EQ(dos_call_count(FAULT_READ) - reads, 1);
            }
            std::string got;
            // The body is put together again from the vector; a cut record ends at the first null
            // pointer.
            for (int i = 0; i < 7 && vector[i]; i++)
                got += std::string(vector[i]) + '\0';
            std::string expected;
            for (const char *v : r.values)
                expected += std::string(v ? v : "") + '\0';
            // A cut value gains a NUL here that the record does not have at that place, so only
            // the first size - 1 bytes are compared. For 447 bytes into 200 that is 199.
            EXPECT_EQ(got.substr(0, size_t(std::min<int32_t>(whole, size - 1))),
                      expected.substr(0, size_t(std::min<int32_t>(whole, size - 1))));
            if (whole < size) {
                EXPECT_EQ(got, expected);
            }
        }
    }
}

TEST_F(RecordsTest, FailedWritesAreReported)
{
    file_record r = file("A");
    // The fault hits the next write and then is spent, so the second iaddrec goes through.
    dos_fault_arm(FAULT_WRITE, 1);
    EXPECT_EQ(iaddrec(db, physical, r.values), -1);
    EXPECT_EQ(isam_errno, 7);
    // The next record finds the end of the file afresh.
    EXPECT_EQ(iaddrec(db, physical, r.values), 1);
    // The failed record has not used up its place: the next one gets address 42.
    EXPECT_EQ(physical->cur_rec, 42);

    dos_fault_arm(FAULT_READ, 1);
    char buffer[64];
    char *vector[8];
    EXPECT_EQ(igetrec(db, physical, vector, buffer, sizeof buffer), -1);
    EXPECT_EQ(isam_errno, 7);
}

} // namespace

// The most fields a database can have (32767, their names short enough for the
// header, and a record of them all empty just fits a slot): records are read and
// indexed like any others.
TEST_F(RecordsTest, TheMostFieldsADatabaseCanHave)
{
    const int count = 32767;
    // Every name but the first is empty, so each takes just its NUL. The extra entry is for the
    // null pointer that ends the list.
    std::vector<const char *> names(count + 1, "");
    names[0] = "a";
    names[count] = nullptr;
    // This db hides the fixture's, which stays open, so the test has to close it itself.
    isam_db *db = icreate_db(dbname("wide"), 512, names.data());
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(db->nfields, count);
    // All values null: the body is 32767 NULs, exactly the longest a slot can frame.
    std::vector<const char *> values(count, nullptr);
    ASSERT_EQ(iaddrec(db, nullptr, values.data()), 1);
    const char *key_fields[] = {"a", nullptr};
    ASSERT_EQ(imkindex(db, "A", key_fields), 1);
    isam_index *index = ihandle(db, "A");
    ASSERT_NE(index, nullptr);
    ASSERT_EQ(ifindhead(db, index), 1);
    std::vector<char *> vector(count + 1, nullptr);
    std::vector<char> buffer(32767); // the largest buffer: all but the last value
    // A size of 32767 leaves 32766 bytes for the record, one for each value up to number 32765,
    // which is count - 2. The last value has no byte left, so its pointer is null.
    ASSERT_EQ(igetrec(db, index, vector.data(), buffer.data(), 32767), 1);
    ASSERT_NE(vector[0], nullptr);
    EXPECT_STREQ(vector[0], "");
    ASSERT_NE(vector[count - 2], nullptr);
    EXPECT_EQ(vector[count - 1], nullptr);
    EXPECT_EQ(vector[count], nullptr);
    EXPECT_EQ(ifindnext(db, index), -3);
    EXPECT_EQ(iclose_db(db), 1);
}
