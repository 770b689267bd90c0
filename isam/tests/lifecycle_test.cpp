// Creating, opening, flushing, closing and destroying databases, and setting the
// record manager up and ending it.
#include "isam/tests/isam_fixture.h"

#include <algorithm>
#include <cstring>

namespace {

// Every key of an index file, in order, with its item.
struct stored_key {
    // Equality is memberwise, so two lists of stored keys compare equal just when bytes, items and
    // order all agree.
    std::vector<uint8_t> bytes;
    int32_t item;
    bool operator==(const stored_key &) const = default;
};

// Reads the tree directly through the cb functions, without opening the database, so a test sees
// what was really stored. Both callers close the database first. A file that will not open gives
// an empty list, which then fails the caller's comparison.
std::vector<stored_key> keys_of(const char *index_file)
{
    std::vector<stored_key> keys;
    cbt_tree *tree = cbopen(index_file, I_compare);
    if (!tree)
        return keys;
    int32_t item = 0;
    // The walk ends on whatever is not 1, so an error part-way shows up as a list that is too
    // short.
    while (cbnext(tree, &item) == 1) {
        // The length is asked for first, since keys vary in size and cbkey needs a buffer that
        // holds the whole key.
        int len = 0;
        cbkeylen(tree, &len);
        std::vector<uint8_t> bytes(len);
        cbkey(tree, bytes.data(), len);
        keys.push_back({bytes, item});
    }
    cbclose(tree);
    return keys;
}

// Builds the key under which the Physical Index is described: a zero byte, the 14 letters of the
// name and a NUL, 16 bytes in all.
std::vector<uint8_t> physical_descriptor()
{
    // The braces give one element of value 0, not an empty vector.
    std::vector<uint8_t> d = {0};
    for (const char *p = "Physical Index"; *p; p++)
        d.push_back((uint8_t)*p);
    d.push_back(0);
    return d;
}

using LifecycleTest = IsamTest;

TEST_F(LifecycleTest, NewCatalogueFiles)
{
    isam_db *db = create_catalogue();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(isam_errno, 0);
    EXPECT_STREQ(db->data_name, "C:\\CATALOG.DB");
    EXPECT_STREQ(db->index_name, "C:\\CATALOG.IDX");
    EXPECT_EQ(db->nindexes, 1);
    ASSERT_NE(db->indexes, nullptr);
    EXPECT_STREQ(db->indexes->name, "Physical Index");
    EXPECT_EQ(db->indexes->number, 0);
    EXPECT_EQ(db->indexes->nkeyfields, 7);
    // Records start right after the header: 4 bytes, then 38 bytes of field names with their NULs,
    // which makes 42.
    EXPECT_EQ(db->first_rec, 42);
    EXPECT_EQ(cbbufsize(), 512);
    // The key buffer is as large as a block, so the block size also bounds the keys that can be
    // built.
    EXPECT_EQ(I_db_key.capacity, 512);
    // Closing comes before the files are read, so that everything held in memory has reached them.
    ASSERT_EQ(iclose_db(db), 1);

    std::vector<uint8_t> data = bytes("CATALOG.DB");
    ASSERT_EQ(data.size(), 42u);
    // 0x26 is 38, the number of bytes the field names take. The 7 two bytes later is the number of
    // fields.
    EXPECT_EQ(data[0], 0x26);
    EXPECT_EQ(data[2], 0x07);
    // The 38 bytes include the NUL after Comments, which the string literal supplies itself.
    EXPECT_EQ(std::memcmp(data.data() + 4, "dsn\0size\0date\0time\0attr\0path\0Comments", 38), 0);

    std::vector<stored_key> expected = {{physical_descriptor(), 0}};
    EXPECT_EQ(keys_of("C:\\CATALOG.IDX"), expected);
}

TEST_F(LifecycleTest, CreateReplacesExistingFiles)
{
    isam_db *db = create_catalogue();
    ASSERT_EQ(imkindex(db, "DSN", dsn_fields), 1);
    const char *values[] = {"README.TXT", "1", "2", "3", "4", "C:\\", nullptr};
    ASSERT_EQ(iaddrec(db, nullptr, values), 1);
    ASSERT_EQ(iclose_db(db), 1);
    // Makes sure that the first database really stored a record. Otherwise the size of 42 at the
    // end would prove nothing about replacement.
    ASSERT_GT(bytes("CATALOG.DB").size(), 42u);

    db = create_catalogue();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->nindexes, 1);
    // -3 is the answer for an index without records, as opposed to -1 for an error.
    EXPECT_EQ(ifindhead(db, ihandle(db, iphysical)), -3);
    ASSERT_EQ(iclose_db(db), 1);
    EXPECT_EQ(bytes("CATALOG.DB").size(), 42u);
    // The one key left is the descriptor of the Physical Index. The descriptor of DSN and the key
    // of its record are gone with the old file.
    EXPECT_EQ(keys_of("C:\\CATALOG.IDX").size(), 1u);
}

TEST_F(LifecycleTest, OneDatabaseHoweverItIsNamed)
{
    isam_db *db = create_catalogue();
    ASSERT_NE(db, nullptr);
    // Names are compared in their finished form. Slashes, letter case, a missing directory and the
    // extension make no difference, since each of these spellings becomes C:\CATALOG.DB.
    EXPECT_EQ(idbhandle(dbname("C:/CATALOG")), db);
    EXPECT_EQ(idbhandle(dbname("c:\\catalog.db")), db);
    EXPECT_EQ(idbhandle(dbname("other")), nullptr);

    for (const char *name : {"catalog", "C:\\Catalog.x"}) {
        // Opening, creating and destroying an open database are all refused with code 3. For
        // create and destroy this must happen before a file is touched, which the checks after the
        // loop confirm.
        EXPECT_EQ(iopen_db(dbname(name)), nullptr) << name;
        EXPECT_EQ(isam_errno, 3) << name;
        EXPECT_EQ(icreate_db(dbname(name), 512, catalogue_fields), nullptr) << name;
        EXPECT_EQ(isam_errno, 3) << name;
        EXPECT_EQ(idestroy_db(dbname(name)), -1) << name;
        EXPECT_EQ(isam_errno, 3) << name;
    }
    EXPECT_TRUE(exists("CATALOG.DB"));
    EXPECT_TRUE(exists("CATALOG.IDX"));
    EXPECT_EQ(I_db_objs, db);
    // The refused calls have left no half-made object in the list of open databases.
    EXPECT_EQ(db->link, nullptr);
}

TEST_F(LifecycleTest, OpenAndClose)
{
    ASSERT_EQ(iclose_db(create_catalogue()), 1);
    // A stale code is planted so that the 0 below shows the open clearing it.
    isam_errno = 5;
    isam_db *db = iopen_db(dbname("catalog"));
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(isam_errno, 0);
    EXPECT_EQ(db->nfields, 7);
    EXPECT_EQ(iflush_db(db), 1);
    EXPECT_EQ(iclose_db(db), 1);
    // A handle that has already been closed is refused with code 1, by close and flush alike.
    EXPECT_EQ(iclose_db(db), -1);
    EXPECT_EQ(isam_errno, 1);
    EXPECT_EQ(iflush_db(db), -1);
    EXPECT_EQ(isam_errno, 1);
    EXPECT_EQ(I_db_objs, nullptr);
}

TEST_F(LifecycleTest, OpenWithoutDataFile)
{
    EXPECT_EQ(iopen_db(dbname("nothing")), nullptr);
    EXPECT_EQ(isam_errno, 10);
    // Output must be captured before iprterr runs, because it prints the text for the current
    // isam_errno to standard output.
    testing::internal::CaptureStdout();
    iprterr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "File not found\n");
    EXPECT_EQ(I_db_objs, nullptr);
}

TEST_F(LifecycleTest, NamesThatCannotBeFilesAreRefused)
{
    // The three names have a base of eleven characters, a second colon and an extension of four
    // letters. Each gives code 16 rather than the code for a file that is not found.
    EXPECT_EQ(icreate_db(dbname("toolongname"), 512, catalogue_fields), nullptr);
    EXPECT_EQ(isam_errno, 16);
    EXPECT_EQ(iopen_db(dbname("x:y:z")), nullptr);
    EXPECT_EQ(isam_errno, 16);
    EXPECT_EQ(idestroy_db(dbname("cat.long")), -1);
    EXPECT_EQ(isam_errno, 16);
    EXPECT_EQ(idbhandle(dbname("cat.long")), nullptr);
    EXPECT_EQ(isam_errno, 16);
}

TEST_F(LifecycleTest, OpenWithoutIndexFileGivesThePhysicalIndexOnly)
{
    ASSERT_EQ(iclose_db(create_catalogue()), 1);
    ASSERT_EQ(dos_unlink("C:\\CATALOG.IDX"), 0);
    isam_db *db = iopen_db(dbname("catalog"));
    ASSERT_NE(db, nullptr);
    // The open succeeds and still leaves a code. Callers must judge success by the handle and read
    // 12 as word that the indexes are not available.
    EXPECT_EQ(isam_errno, 12);
    EXPECT_EQ(db->nindexes, 1);
    // These members stay null for as long as the database is open this way, so code that uses the
    // index file's name or trees has to allow for it.
    EXPECT_EQ(db->index_name, nullptr);
    EXPECT_EQ(db->desc_tree, nullptr);
    EXPECT_EQ(db->free_tree, nullptr);
    EXPECT_NE(ihandle(db, "physical index"), nullptr);
    EXPECT_EQ(ihandle(db, "DSN"), nullptr);
    // With its index file present, a database gives 8 for an unknown index name; without it the
    // code is 12.
    EXPECT_EQ(isam_errno, 12);
    char **names = igetindexnames(db);
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names[0], "Physical Index");
    EXPECT_EQ(names[1], nullptr);
    EXPECT_EQ(imkindex(db, "DSN", dsn_fields), -1);
    EXPECT_EQ(isam_errno, 9); // the tree that would take the descriptor fails

    // Records still go in, at the end of the data file.
    const char *values[] = {"A", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(iaddrec(db, nullptr, values), 1);
    EXPECT_EQ(iclose_db(db), 1);
    // The record takes 2 bytes ahead of its text and 8 of text: the letter A with its NUL, and a
    // lone NUL for each of the six null values.
    EXPECT_EQ(bytes("CATALOG.DB").size(), 42u + 2 + 8);
}

TEST_F(LifecycleTest, OversizeBlockLeavesNoFiles)
{
    // The buffers are set to 512 bytes first, so a block of 1024 cannot fit in one and the create
    // fails with code 20.
    ASSERT_EQ(isaminit(5, 512), 1);
    EXPECT_EQ(icreate_db(dbname("catalog"), 1024, catalogue_fields), nullptr);
    EXPECT_EQ(isam_errno, 20);
    // A create that fails over the index file must take the data file away as well.
    EXPECT_FALSE(exists("CATALOG.DB"));
    EXPECT_FALSE(exists("CATALOG.IDX"));
    EXPECT_EQ(I_db_objs, nullptr);
}

TEST_F(LifecycleTest, SettingUpTwiceIsRefused)
{
    EXPECT_EQ(isaminit(6, 1024), 1);
    EXPECT_EQ(isam_errno, 0);
    EXPECT_EQ(isaminit(6, 1024), -1);
    EXPECT_EQ(isam_errno, 22);
    // The refused second call leaves the buffers of the first in place.
    EXPECT_EQ(cbbufsize(), 1024);
    // Create and open keep the library as it was set up.
    isam_db *db = icreate_db(dbname("catalog"), 1024, catalogue_fields);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(I_db_key.capacity, 1024);
    EXPECT_EQ(bytes("CATALOG.IDX").size() % 1024, 0u);
}

TEST_F(LifecycleTest, DestroyDeletesBothFiles)
{
    ASSERT_EQ(iclose_db(create_catalogue()), 1);
    EXPECT_EQ(idestroy_db(dbname("catalog")), 1);
    EXPECT_EQ(isam_errno, 0);
    EXPECT_FALSE(exists("CATALOG.DB"));
    EXPECT_FALSE(exists("CATALOG.IDX"));
    // The second attempt finds no data file and reports code 10, the same as opening a name that
    // does not exist.
    EXPECT_EQ(idestroy_db(dbname("catalog")), -1);
    EXPECT_EQ(isam_errno, 10);
}

TEST_F(LifecycleTest, DestroyWithOnlyTheDataFile)
{
    ASSERT_EQ(iclose_db(create_catalogue()), 1);
    ASSERT_EQ(dos_unlink("C:\\CATALOG.IDX"), 0);
    // Failure does not mean that nothing was done: the call reports the missing index file, but
    // the data file has been deleted.
    EXPECT_EQ(idestroy_db(dbname("catalog")), -1);
    EXPECT_EQ(isam_errno, 10);
    EXPECT_FALSE(exists("CATALOG.DB"));
}

TEST_F(LifecycleTest, ExitClosesWhatIsOpen)
{
    isam_db *a = create_catalogue("a");
    isam_db *b = create_catalogue("b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(imkindex(b, "DSN", dsn_fields), 1);
    const char *values[] = {"X.TXT", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(iaddrec(b, nullptr, values), 1);
    // The list of names and the descriptor are left with the database, so that isamexit meets a
    // database on which these calls have been made.
    ASSERT_NE(igetindexnames(b), nullptr);
    ASSERT_NE(igetdesc(b, b->indexes), nullptr);

    // Both handles are dead after this call, which is why b is opened again before it is used.
    EXPECT_EQ(isamexit(), 1);
    EXPECT_EQ(isam_errno, 0);
    EXPECT_EQ(I_db_objs, nullptr);
    EXPECT_EQ(cbbufsize(), 0);
    EXPECT_EQ(I_db_key.buf, nullptr);

    // What b held was written back: its index and record are there on reopening.
    b = iopen_db(dbname("b"));
    ASSERT_NE(b, nullptr);
    isam_index *dsn = ihandle(b, "dsn");
    ASSERT_NE(dsn, nullptr);
    EXPECT_EQ(ifindhead(b, dsn), 1);
    // 42 is the offset just past the header, so this is the first record of the file.
    EXPECT_EQ(record_at(b, 42)[0], "X.TXT");
}

TEST_F(LifecycleTest, FailedDataFileCreateLeavesNothing)
{
    ASSERT_EQ(isaminit(5, 512), 1);
    // Armed right before the create, after the library has been set up, so that the write that
    // fails belongs to the create.
    dos_fault_arm(FAULT_WRITE, 1);
    EXPECT_EQ(create_catalogue(), nullptr);
    EXPECT_EQ(isam_errno, 7);
    EXPECT_FALSE(exists("CATALOG.DB"));
    EXPECT_FALSE(exists("CATALOG.IDX"));
}

// ---- Damaged and foreign index files

class DamagedIndexTest : public IsamTest {
  protected:
    // A catalogue with the index DSN and three records, closed.
    void make_catalogue()
    {
        isam_db *db = create_catalogue();
        ASSERT_EQ(imkindex(db, "DSN", dsn_fields), 1);
        // The names go in out of order, so the order of the DSN index differs from that of the
        // data file.
        for (const char *name : {"B", "A", "C"}) {
            const char *values[] = {name, "1", "2", "3", "4", "5", "6"};
            ASSERT_EQ(iaddrec(db, nullptr, values), 1);
        }
        ASSERT_EQ(iclose_db(db), 1);
    }

    // Open it and check that it is open with the Physical Index only, and that
    // its records can still be walked.
    void expect_physical_only(const char *what, std::initializer_list<int> codes = {12})
    {
        // A failed ASSERT returns from this helper only, and the calling test goes on with its
        // next case. The text in what tells the cases apart in the output.
        isam_db *db = iopen_db(dbname("catalog"));
        ASSERT_NE(db, nullptr) << what;
        EXPECT_NE(std::find(codes.begin(), codes.end(), isam_errno), codes.end())
            << what << ": " << isam_errno;
        EXPECT_EQ(db->nindexes, 1) << what;
        EXPECT_EQ(db->index_name, nullptr) << what;
        isam_index *physical = ihandle(db, iphysical);
        int found = 0;
        // The walk uses the Physical Index, which works without the index file, so the records
        // stay within reach when every other index is lost.
        for (int got = ifindhead(db, physical); got == 1; got = ifindnext(db, physical))
            found++;
        EXPECT_EQ(found, 3) << what;
        // Closing matters to the callers' loops: the next case rewrites the files and opens the
        // same name, which is refused while it is open.
        EXPECT_EQ(iclose_db(db), 1) << what;
    }
};

TEST_F(DamagedIndexTest, ForeignFiles)
{
    make_catalogue();
    std::vector<uint8_t> good = bytes("CATALOG.IDX");
    // The noise comes from a fixed formula, beginning 7, 138, so a failure can be repeated
    // exactly.
    std::vector<uint8_t> noise(2048);
    for (size_t i = 0; i < noise.size(); i++)
        noise[i] = (uint8_t)(i * 131 + 7);
    const struct {
        const char *what;
        std::vector<uint8_t> data;
    } cases[] = {
        {"empty", {}},
        {"one byte", {0x02}},
        {"text", {'h', 'e', 'l', 'l', 'o', '\n'}},
        {"noise", noise},
        {"control block only", std::vector<uint8_t>(good.begin(), good.begin() + 512)},
        {"block size beyond the pool",
         [&] {
             auto d = good;
             // The first two bytes hold the block size, low byte first: 0x00, 0x10 is 4096, while
             // the buffers hold 512.
             d[0] = 0x00;
             d[1] = 0x10;
             return d;
         }()},
    };
    for (const auto &c : cases) {
        write_bytes("CATALOG.IDX", c.data);
        expect_physical_only(c.what, {12, 9});
    }
}

TEST_F(DamagedIndexTest, DamagedBlocks)
{
    make_catalogue();
    std::vector<uint8_t> good = bytes("CATALOG.IDX");
    // Guarantees a control block and at least one node after it, so that the offsets below, up to
    // 1000 plus 8 bytes, lie inside the file.
    ASSERT_GE(good.size(), 1024u);
    // Overwrite parts of the first node in several ways; whatever the library makes
    // of it, the database opens and nothing crashes.
    for (size_t at : {512u, 514u, 520u, 528u, 540u, 600u, 1000u}) {
        // Read as signed 16-bit numbers these fills give 0, -1 and 32639, so counts and offsets in
        // the node turn zero, negative or far too large.
        for (uint8_t fill : {0x00, 0xFF, 0x7F}) {
            // Each round starts from the sound file, so that damage does not add up.
            std::vector<uint8_t> data = good;
            for (size_t i = at; i < at + 8 && i < data.size(); i++)
                data[i] = fill;
            write_bytes("CATALOG.IDX", data);
            isam_db *db = iopen_db(dbname("catalog"));
            ASSERT_NE(db, nullptr) << at;
            // The result is not checked, as damage may make the close fail. The call is still
            // needed, since an open database could not be opened again in the next round.
            iclose_db(db);
        }
    }
}

TEST_F(DamagedIndexTest, DescriptorNamingAnUnknownField)
{
    make_catalogue();
    // The same index file beside a data file whose fields have other names.
    const char *other[] = {"name", "size", "date", "time", "attr", "path", "Comments", nullptr};
    // Read before I_dfcreate replaces the file, which would otherwise take the records with it.
    std::vector<uint8_t> records = bytes("CATALOG.DB");
    ASSERT_EQ(I_dfcreate("C:\\CATALOG.DB", other), 1);
    std::vector<uint8_t> data = bytes("CATALOG.DB");
    // The old header ends at 42. The new one is a byte longer, as "name" has one letter more than
    // "dsn", so the records are appended to it rather than copied to their old offset.
    data.insert(data.end(), records.begin() + 42, records.end());
    write_bytes("CATALOG.DB", data);
    expect_physical_only("unknown field");
}

TEST_F(DamagedIndexTest, ImpossibleDescriptors)
{
    // Builds a descriptor key: a zero byte, then each piece with its NUL. The pieces BIG and dsn
    // give 9 bytes, an index name followed by its field.
    auto desc = [](std::initializer_list<const char *> pieces) {
        std::vector<uint8_t> d = {0};
        for (const char *p : pieces) {
            d.insert(d.end(), p, p + std::strlen(p));
            d.push_back(0);
        }
        return d;
    };
    // The catalogue already has DSN as number 1. TWIN therefore clashes by number, while "dsn"
    // clashes by name alone: its field is size, so its key differs and the tree accepts it.
    const struct {
        const char *what;
        std::vector<uint8_t> insert;
        int32_t number;
        bool drop_physical;
    } cases[] = {
        {"number beyond the highest", desc({"BIG", "dsn"}), 200, false},
        {"negative number", desc({"NEG", "dsn"}), -1, false},
        {"two indexes of one number", desc({"TWIN", "dsn"}), 1, false},
        {"name without its NUL", {0, 'X', 'Y'}, 2, false},
        {"field name without its NUL", {0, 'X', 0, 'd', 's', 'n'}, 2, false},
        {"no Physical Index", {}, 0, true},
        {"Physical Index under another name", desc({"Physical Indey"}), 0, true},
        {"a second Physical Index", desc({"physical index", "dsn"}), 2, false},
        {"two indexes of one name", desc({"dsn", "size"}), 2, false},
    };
    for (const auto &c : cases) {
        make_catalogue();
        // The tree is changed beneath the database library, which would itself refuse such
        // definitions.
        cbt_tree *tree = cbopen("C:\\CATALOG.IDX", I_compare);
        ASSERT_NE(tree, nullptr);
        if (!c.insert.empty()) {
            ASSERT_EQ(cbinsert(tree, c.insert.data(), (int)c.insert.size(), c.number, 0), 1)
                << c.what;
        }
        // Where a case also inserts a key, number 0 ends up described under the wrong name only.
        if (c.drop_physical) {
            std::vector<uint8_t> physical = desc({"Physical Index"});
            ASSERT_EQ(cbdelete(tree, physical.data(), (int)physical.size(), 0), 1);
        }
        ASSERT_EQ(cbclose(tree), 1);
        // One bad descriptor costs the whole index file: even the sound DSN is not offered.
        expect_physical_only(c.what);
    }
}

// The files of a catalogue whose run was killed part-way: the index file's control
// block still describes the empty tree of its creation. The index file is refused
// as damaged; the records stored so far can still be walked.
TEST_F(DamagedIndexTest, AnInterruptedCatalogueIsNotTakenForASoundOne)
{
    isam_db *db = create_catalogue();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(imkindex(db, "DSN", dsn_fields), 1);
    for (int i = 0; i < 500; i++) {
        std::string name = "FILE" + std::to_string(i) + ".TXT";
        const char *values[] = {name.c_str(), "1", "2", "3", "4", "5", "6"};
        ASSERT_EQ(iaddrec(db, nullptr, values), 1);
    }
    // The files are copied while the database is still open, which is the state a killed run
    // leaves behind.
    std::vector<uint8_t> index = bytes("CATALOG.IDX"), data = bytes("CATALOG.DB");
    // More than ten blocks show that the tree has outgrown what its control block says.
    ASSERT_GT(index.size(), 512u * 10);
    isamexit();
    // The copies go back after isamexit, because the exit writes the finished tree and would
    // overwrite them.
    write_bytes("CATALOG.IDX", index);
    write_bytes("CATALOG.DB", data);
    db = iopen_db(dbname("catalog"));
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(isam_errno, 12);
    EXPECT_EQ(db->nindexes, 1);
    EXPECT_EQ(ihandle(db, "DSN"), nullptr);
    isam_index *physical = ihandle(db, iphysical);
    int found = 0;
    for (int got = ifindhead(db, physical); got == 1; got = ifindnext(db, physical))
        found++;
    EXPECT_EQ(found, 500);
    EXPECT_EQ(iclose_db(db), 1);
}

} // namespace
