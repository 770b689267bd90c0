// A database built through the file service's cache: the same files as without it,
// complete on disk after a flush, failures to write them back reported by the flush
// or close; and an index put on each new record where a search would put it.
#include "blocks/blocks.h"
#include "cbt/cbtint.h"
#include "isam/tests/isam_fixture.h"

#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class CachedTest : public IsamTest {
  protected:
    void TearDown() override
    {
        IsamTest::TearDown();
        dos_cache_configure(0); // the test programs run without it
    }

    // A name for record i: a tenth of them shared, in either case.
    static std::string name_of(std::mt19937 &rng, int i)
    {
        if (i % 10 == 0)
            return rng() % 2 ? "README.TXT" : "readme.txt";
        std::string s;
        for (int n = 1 + int(rng() % 12); n > 0; n--)
            s += char('a' + rng() % 26);
        return s + ".dat";
    }

    // A catalogue with two indexes, records added (each time checking that DSN is
    // on the new record as cbfinditem would put it), some given up and their space
    // reused. Left open.
    isam_db *build(const char *name, int records)
    {
        isam_db *db = create_catalogue(name);
        EXPECT_NE(db, nullptr);
        if (!db)
            return nullptr;
        const char *path_fields[] = {"path", "dsn", nullptr};
        EXPECT_EQ(imkindex(db, "DSN", dsn_fields), 1);
        EXPECT_EQ(imkindex(db, "PATH", path_fields), 1);
        isam_index *dsn = ihandle(db, "DSN");
        isam_index *path = ihandle(db, "PATH");
        std::mt19937 rng(7);
        std::vector<int32_t> added;
        for (int i = 0; i < records; i++) {
            const std::string dsn_value = name_of(rng, i);
            const std::string dir = "C:\\D" + std::to_string(rng() % 40) + "\\";
            const char *values[] = {dsn_value.c_str(), "1",    "2026/12/20", "18:00:00", "---A",
                                    dir.c_str(),       nullptr};
            isam_index *given = i % 3 == 2 ? path : dsn;
            EXPECT_EQ(iaddrec(db, given, values), 1);
            expect_on_new_key(given, values);
            int32_t address = 0;
            EXPECT_EQ(cbcurr(given->tree, &address), 1);
            added.push_back(address);
            if (i % 7 == 6) { // give one up: a free area for the next ones
                const size_t k = rng() % added.size();
                EXPECT_EQ(remove_record(db, added[k]), 1);
                added[k] = added.back();
                added.pop_back();
            }
        }
        return db;
    }

    // The index's cursor stands where cbfinditem of its new key puts it.
    static void expect_on_new_key(isam_index *index, const char **values)
    {
        const cbt_tree placed = *index->tree;
        uint8_t key[256];
        int len = I_mkkey(index, values, key, sizeof key);
        ASSERT_GT(len, 0);
        int32_t item = 0;
        ASSERT_EQ(cbcurr(index->tree, &item), 1);
        ASSERT_EQ(cbfinditem(index->tree, key, len, &item), 2);
        EXPECT_EQ(placed.status, index->tree->status);
        EXPECT_EQ(placed.block, index->tree->block);
        EXPECT_EQ(placed.index, index->tree->index);
    }

    struct files {
        std::vector<uint8_t> data, index;
        bool operator==(const files &) const = default;
    };
    // The files on disk; the data file's header without the mark a database
    // carries until its clean close.
    files on_disk(const std::string &base) const
    {
        files f{bytes(base + ".DB"), bytes(base + ".IDX")};
        if (f.data.size() > 3)
            f.data[3] &= 0x7F;
        return f;
    }
};

// Without the cache, with its default bound and with a bound of a few pages (so
// that pages go back and are dropped all the time) the files come out the same;
// after a flush they are complete on disk, before the close (but for the mark
// that the close takes off).
TEST_F(CachedTest, CachedAndUncachedBuildsGiveTheSameFiles)
{
    const struct {
        const char *name, *base;
        long bound;
    } builds[] = {
        {"plain", "PLAIN", 0}, {"cached", "CACHED", 4096L * 1024}, {"small", "SMALL", 8 * 4096}};
    std::vector<files> made;
    for (const auto &b : builds) {
        SCOPED_TRACE(b.name);
        dos_cache_configure(b.bound);
        isam_db *db = build(b.name, 3000);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(iflush_db(db), 1);
        const std::string base = b.base;
        const files flushed = on_disk(base);
        ASSERT_EQ(iclose_db(db), 1);
        EXPECT_TRUE(flushed == on_disk(base));
        made.push_back(on_disk(base));
        EXPECT_GT(made.back().data.size(), 42u);
    }
    EXPECT_TRUE(made[1] == made[0]);
    EXPECT_TRUE(made[2] == made[0]);
}

// Records added at the end of the data file wait in the cache's append buffer
// until the flush. A host write that fails under the cache fails the flush or
// close that needed it, with the code of the file that failed: the held-back
// records (the first host write, made when the index file's write-back puts the
// data file first) give 7, the index file's write-back 9. Nothing is lost: the
// files on disk end up as those of a build without failure.
TEST_F(CachedTest, AFailedWriteBackFailsTheFlushOrClose)
{
    dos_cache_configure(0);
    isam_db *plain = build("plain", 300);
    ASSERT_NE(plain, nullptr);
    ASSERT_EQ(iclose_db(plain), 1);
    const files expected = on_disk("PLAIN");

    const struct {
        int nth;      // the host write that fails
        int16_t code; // what the flush or close says
    } cases[] = {{1, IE_IO}, {2, IE_CBT}};
    for (const auto &c : cases)
        for (bool by_close : {false, true}) {
            SCOPED_TRACE(std::string(by_close ? "close" : "flush") + " nth " +
                         std::to_string(c.nth));
            dos_cache_configure(4096L * 1024);
            isam_db *db = build("cached", 300);
            ASSERT_NE(db, nullptr);
            EXPECT_LT(bytes("CACHED.DB").size(), expected.data.size()); // records held back
            dos_fault_arm(FAULT_HOST_WRITE, c.nth);
            EXPECT_EQ(by_close ? iclose_db(db) : iflush_db(db), -1);
            EXPECT_EQ(isam_errno, c.code);
            dos_fault_clear();
            if (!by_close) {
                // The failure was reported; the next flush writes what is left.
                EXPECT_EQ(iflush_db(db), 1);
                EXPECT_EQ(iclose_db(db), 1);
            }
            EXPECT_TRUE(on_disk("CACHED") == expected);
            ASSERT_EQ(idestroy_db(dbname("cached")), 1);
        }
}

// A node checked once is not checked again when it is read back unchanged from the
// cache; a node whose bytes changed since (here through another handle on the index
// file, as a foreign writer would damage it) is checked again and refused.
TEST_F(CachedTest, ANodeChangedAfterItWasCheckedIsCheckedAgain)
{
    dos_cache_configure(4096L * 1024);
    isam_db *db = build("marks", 600);
    ASSERT_NE(db, nullptr);
    isam_index *dsn = ihandle(db, "DSN");
    cbt_ctl *ctl = dsn->tree->ctl;
    const int32_t leaf = ctl->first_leaf;
    ASSERT_GT(ctl->last_blk, 8);
    // The pool's five buffers taken by other blocks, so that the leaf is read again.
    auto read_leaf_again = [&] {
        for (int32_t b = 1, taken = 0; taken < 5; b++)
            if (b != leaf) {
                void *block = get_blk(ctl->file, b);
                ASSERT_NE(block, nullptr);
                ASSERT_EQ(rlse_blk(ctl->file, block), 1);
                taken++;
            }
    };
    ASSERT_EQ(ifindhead(db, dsn), 1); // the first leaf checked
    read_leaf_again();
    void *block = get_blk(ctl->file, leaf);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(blk_is_checked(ctl->file, block), 1);
    ASSERT_EQ(rlse_blk(ctl->file, block), 1);

    const int other = dos_open("MARKS.IDX");
    ASSERT_GE(other, 0);
    const uint8_t many_keys[2] = {0xFF, 0x7F};
    ASSERT_EQ(dos_pwrite(other, many_keys, 2, leaf * 512 + NODE_KEY_CNT), 2);
    read_leaf_again();
    block = get_blk(ctl->file, leaf);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(blk_is_checked(ctl->file, block), 0);
    ASSERT_EQ(rlse_blk(ctl->file, block), 1);
    read_leaf_again();
    EXPECT_EQ(ifindhead(db, dsn), -1);
    EXPECT_EQ(cberrcode, CBE_DAMAGED);
    EXPECT_EQ(dos_close(other), 0);
    iclose_db(db);
}

} // namespace

// A process that dies with records still held back in the append buffer: those
// appended more than a moment before are in the host file, and the database
// opens again (marked unfinished) with them; a data file that ends inside a
// record (a write cut short) gives every whole record before it and nothing else.
TEST_F(CachedTest, RecordsBeforeADeathSurviveIt)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dos_cache_configure(4096L * 1024);
        isam_db *db = create_catalogue("died");
        if (!db || imkindex(db, "DSN", dsn_fields) != 1 || iflush_db(db) != 1)
            _exit(1);
        for (int i = 0; i < 10; i++) {
            const std::string name = "OLD" + std::to_string(i);
            const char *values[] = {name.c_str(), "1", "2", "3", "4", "5", "6"};
            iaddrec(db, nullptr, values);
        }
        usleep(250 * 1000);
        const char *last[] = {"NEW", "1", "2", "3", "4", "5", "6"};
        iaddrec(db, nullptr, last);
        raise(SIGKILL);
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    auto names_in_file_order = [] {
        std::vector<std::string> names;
        isam_db *db = iopen_db(dbname("died"));
        EXPECT_NE(db, nullptr);
        if (!db)
            return names;
        EXPECT_EQ(isam_errno, IE_OK);
        EXPECT_EQ(db->unfinished, 1);
        isam_index *physical = ihandle(db, iphysical);
        for (int got = ifindhead(db, physical); got == 1; got = ifindnext(db, physical)) {
            char buffer[512];
            char *vector[8];
            EXPECT_EQ(igetrec(db, physical, vector, buffer, sizeof buffer), 1);
            names.push_back(vector[0] ? vector[0] : "");
        }
        EXPECT_EQ(isam_errno, IE_OK);
        EXPECT_EQ(iclose_db(db), 1);
        return names;
    };
    std::vector<std::string> old;
    for (int i = 0; i < 10; i++)
        old.push_back("OLD" + std::to_string(i));
    EXPECT_EQ(names_in_file_order(), old);
    // Cut inside the last record's body: the records before it are all there.
    std::vector<uint8_t> data = bytes("DIED.DB");
    data.resize(data.size() - 3);
    write_bytes("DIED.DB", data);
    old.pop_back();
    EXPECT_EQ(names_in_file_order(), old);
}
