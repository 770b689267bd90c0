// imkindex_bulk against imkindex: twin databases of the same records, one index
// defined each way, give the same result, code, key sequence (a cursor walk of
// the index with each key's record), end state and progress calls, and both pass
// the checker; in one sort area, in many runs merged, over a tree that holds
// greater keys (free areas), with records that cannot be indexed, with runs that
// cannot be written, on a full disk, and for the refusals of a definition.
#include "isam/checkdb.h"
#include "isam/tests/isam_fixture.h"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct outcome {
    int result = 0;
    int16_t code = 0;
    std::vector<std::pair<std::string, int32_t>> keys; // dsn and address, in index order
    int16_t state = 0;                                 // of the new index
    int16_t physical_state = 0;
    int32_t physical_at = 0;
    std::vector<int32_t> progress;
    std::string check;
};

std::vector<int32_t> progress_calls; // the callback cannot capture

void PrintTo(const outcome &o, std::ostream *os)
{
    *os << "result " << o.result << " code " << o.code << ", " << o.keys.size() << " keys, state "
        << o.state << ", check: " << o.check;
}

bool operator==(const outcome &a, const outcome &b)
{
    return a.result == b.result && a.code == b.code && a.keys == b.keys && a.state == b.state &&
           a.physical_state == b.physical_state && a.physical_at == b.physical_at &&
           a.progress == b.progress && a.check == b.check;
}

class BulkIndexTest : public IsamTest {
  protected:
    void TearDown() override
    {
        I_bulk_area = 1L << 20;
        I_bulk_pwrite = saved_pwrite;
        IsamTest::TearDown();
    }
    decltype(I_bulk_pwrite) saved_pwrite = I_bulk_pwrite;

    // Names that often compare equal (case folded) and share long prefixes.
    static std::vector<std::string> names(int count, uint64_t seed)
    {
        std::mt19937_64 rng(seed);
        std::vector<std::string> out;
        for (int i = 0; i < count; i++) {
            std::string s = "file" + std::to_string(rng() % (count / 3 + 1));
            if (rng() % 4 == 0)
                s[0] = 'F';
            s += rng() % 2 ? ".TXT" : ".c";
            out.push_back(s);
        }
        return out;
    }

    // The same names, some cut shorter than a word, letters of any case
    // anywhere, a byte past ASCII (never folded) here and there: the cases a
    // sort on key prefixes could get wrong.
    static std::vector<std::string> varied(std::vector<std::string> out, uint64_t seed)
    {
        std::mt19937_64 rng(seed);
        for (std::string &s : out) {
            if (rng() % 8 == 0)
                s.resize(1 + rng() % 3);
            for (char &ch : s)
                if (rng() % 8 == 0)
                    ch = (char)ascii_upper(ch);
            if (rng() % 16 == 0)
                s.insert(s.begin() + (long)(rng() % s.size()), (char)0xE9);
        }
        return out;
    }

    static isam_db *database(const char *name, const std::vector<std::string> &dsns,
                             const char **gathered = nullptr)
    {
        isam_db *db = create_catalogue(name);
        if (!db || (gathered && igather_keys(db, gathered) != 1))
            return nullptr;
        for (const std::string &dsn : dsns) {
            const char *values[] = {dsn.c_str(),     "12",    "2027-01-03", "08:00", "A",
                                    "C:\\SOME\\DIR", nullptr, nullptr};
            if (iaddrec(db, nullptr, values) != 1)
                return nullptr;
        }
        return db;
    }

    // Define the index one way or the other, then walk it.
    static outcome define(isam_db *db, bool bulk, const char *name = "DSN",
                          const char **fields = dsn_fields)
    {
        outcome o;
        progress_calls.clear();
        I_progress = [](int32_t count) {
            progress_calls.push_back(count);
            return 0;
        };
        o.result = bulk ? imkindex_bulk(db, name, fields) : imkindex(db, name, fields);
        o.code = isam_errno;
        I_progress = nullptr;
        o.progress = progress_calls;
        isam_index *index = ihandle(db, name);
        isam_index *physical = ihandle(db, iphysical);
        o.physical_state = physical ? physical->state : 0;
        o.physical_at = physical ? physical->cur_rec : 0;
        if (index) {
            o.state = index->state;
            char buffer[600];
            char *vector[9];
            for (int got = ifindhead(db, index); got == 1; got = ifindnext(db, index)) {
                int32_t address = 0;
                cbcurr(index->tree, &address);
                if (igetrec(db, index, vector, buffer, sizeof buffer) != 1)
                    break;
                o.keys.emplace_back(vector[0] ? vector[0] : "", address);
            }
        }
        o.check = isam_check(db);
        return o;
    }

    // The same records in two databases, the index made key by key in one and
    // in bulk in the other.
    void expect_same(const std::vector<std::string> &dsns, size_t want_keys)
    {
        isam_db *a = database("A", dsns);
        isam_db *b = database("B", dsns);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        const outcome by_key = define(a, false), in_bulk = define(b, true);
        EXPECT_EQ(in_bulk, by_key);
        EXPECT_EQ(in_bulk.keys.size(), want_keys);
        EXPECT_EQ(in_bulk.check, "");
        EXPECT_EQ(iclose_db(a), 1);
        EXPECT_EQ(iclose_db(b), 1);
    }
};

TEST_F(BulkIndexTest, TheSameIndexAsKeyByKey)
{
    const struct {
        const char *what;
        int records;
        long area; // bytes of the sort area
    } cases[] = {
        {"no records", 0, 1L << 20},       {"one record", 1, 1L << 20},
        {"one sort area", 2000, 1L << 20}, {"many runs merged", 3000, 4096},
        {"two runs", 300, 8192},           {"runs read through the sort area", 3000, 32768},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        I_bulk_area = c.area;
        for (bool vary : {false, true}) {
            std::vector<std::string> dsns = names(c.records, (uint64_t)c.records);
            expect_same(vary ? varied(dsns, 7) : dsns, (size_t)c.records);
            ASSERT_EQ(idestroy_db(dbname("A")), 1);
            ASSERT_EQ(idestroy_db(dbname("B")), 1);
        }
    }
}

TEST_F(BulkIndexTest, OverGreaterKeysTheKeysAreInserted)
{
    // Free areas: their keys sort after every index's, so appending is refused
    // and the keys go in by insertion.
    std::vector<std::string> dsns = names(400, 7);
    isam_db *a = database("A", dsns);
    isam_db *b = database("B", dsns);
    ASSERT_EQ(imkindex(a, "SIZE", catalogue_fields + 1), 1);
    ASSERT_EQ(imkindex(b, "SIZE", catalogue_fields + 1), 1);
    for (isam_db *db : {a, b}) {
        ASSERT_EQ(remove_record(db, db->first_rec), 1);
        int32_t third = db->first_rec;
        for (int i = 0; i < 2; i++) {
            int16_t len = 0;
            ASSERT_EQ(I_reclen(db->data_fd, third, &len), 1);
            third += 2 + (len < 0 ? -len : len);
        }
        ASSERT_EQ(remove_record(db, third), 1);
    }
    I_bulk_area = 4096;
    const outcome by_key = define(a, false), in_bulk = define(b, true);
    EXPECT_EQ(in_bulk, by_key);
    EXPECT_EQ(in_bulk.keys.size(), 398u);
    EXPECT_EQ(in_bulk.check, "");
}

TEST_F(BulkIndexTest, RecordsThatCannotBeIndexedLeaveTheRestIndexed)
{
    std::vector<std::string> dsns = names(200, 3);
    dsns[50] = std::string(600, 'x');
    dsns[120] = std::string(490, 'y');
    I_bulk_area = 4096;
    isam_db *a = database("A", dsns);
    isam_db *b = database("B", dsns);
    const outcome by_key = define(a, false), in_bulk = define(b, true);
    EXPECT_EQ(in_bulk.result, -1);
    EXPECT_EQ(in_bulk.code, IE_KEYLEN);
    EXPECT_EQ(in_bulk.keys.size(), 198u);
    EXPECT_EQ(in_bulk.keys, by_key.keys);
    EXPECT_EQ(in_bulk.progress, by_key.progress);
}

TEST_F(BulkIndexTest, ADataFileCutShortAsImkindexReadsIt)
{
    // The last slot's length word promises more than the file holds; a free area
    // and a record with an empty name come before it.
    std::vector<std::string> dsns = names(300, 9);
    dsns[7] = "";
    for (const char *name : {"A", "B"}) {
        isam_db *db = database(name, dsns);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(remove_record(db, db->first_rec), 1);
        ASSERT_EQ(iclose_db(db), 1);
        std::vector<uint8_t> data = bytes(std::string(name) + ".DB");
        for (int b : {0x64, 0x00, int('x'), int('y'), 0})
            data.push_back((uint8_t)b);
        write_bytes(std::string(name) + ".DB", data);
    }
    isam_db *a = iopen_db(dbname("A"));
    isam_db *b = iopen_db(dbname("B"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const outcome by_key = define(a, false), in_bulk = define(b, true);
    // The file ends inside the last slot: both walks end before it.
    EXPECT_EQ(in_bulk, by_key);
    EXPECT_EQ(in_bulk.result, 1);
    EXPECT_EQ(in_bulk.keys.size(), 299u);
}

TEST_F(BulkIndexTest, RunsThatCannotBeWrittenGoInByInsertion)
{
    // The scratch file fills up (ENOSPC) after a few writes, or at once.
    static int writes_left;
    I_bulk_pwrite = [](int fd, const void *buf, unsigned long n, long off) -> long {
        if (writes_left-- <= 0) {
            errno = ENOSPC;
            return -1;
        }
        return (long)pwrite(fd, buf, n, off);
    };
    for (int allowed : {0, 3}) {
        SCOPED_TRACE(allowed);
        writes_left = allowed;
        I_bulk_area = 4096;
        expect_same(names(2500, 11), 2500);
        ASSERT_EQ(idestroy_db(dbname("A")), 1);
        ASSERT_EQ(idestroy_db(dbname("B")), 1);
    }
}

// What a build on a full disk gives, run in a child whose files may grow to
// limit bytes: the build's result and code, and the close's result.
struct full_disk {
    int result = 0;
    int16_t code = 0;
    int close = 0;
};

full_disk build_on_full_disk(const char *name, bool bulk, rlim_t limit)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit small{};
        getrlimit(RLIMIT_FSIZE, &small);
        small.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &small);
        full_disk got;
        char copy[8];
        std::snprintf(copy, sizeof copy, "%s", name);
        isam_db *db = iopen_db(copy);
        got.result = bulk ? imkindex_bulk(db, "DSN", dsn_fields) : imkindex(db, "DSN", dsn_fields);
        got.code = isam_errno;
        got.close = iclose_db(db);
        ssize_t ignored = write(fds[1], &got, sizeof got);
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    full_disk got;
    if (read(fds[0], &got, sizeof got) != (ssize_t)sizeof got)
        got = {};
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return got;
}

TEST_F(BulkIndexTest, AFullDiskFailsTheBuildAsItFailsImkindex)
{
    // Files may grow to 48 KiB: the records are written, the index is not, nor
    // all the runs.
    std::vector<std::string> dsns = names(3000, 5);
    for (const char *name : {"A", "B"})
        ASSERT_EQ(iclose_db(database(name, dsns)), 1);
    I_bulk_area = 8192;
    const full_disk by_key = build_on_full_disk("A", false, 48 * 1024);
    const full_disk in_bulk = build_on_full_disk("B", true, 48 * 1024);
    EXPECT_EQ(in_bulk.result, by_key.result);
    EXPECT_EQ(in_bulk.code, by_key.code);
    EXPECT_EQ(in_bulk.close, by_key.close);
    EXPECT_TRUE(in_bulk.result == -1 || in_bulk.close == -1);
    // Nothing is left beside the database's files.
    int files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(tmp.path()))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 4);
}

TEST_F(BulkIndexTest, RefusedDefinitionsAsImkindex)
{
    isam_db *db = database("A", names(10, 1));
    ASSERT_EQ(imkindex_bulk(db, "DSN", dsn_fields), 1);
    const char *unknown[] = {"dsn", "colour", nullptr};
    const struct {
        isam_db *db;
        const char *name;
        const char **fields;
        int16_t code;
    } refusals[] = {
        {db, "dsn", dsn_fields, IE_DUPINDEX},
        {db, "OTHER", unknown, IE_NOFIELD},
        {nullptr, "OTHER", dsn_fields, IE_BADDB},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(imkindex_bulk(r.db, r.name, r.fields), -1);
        EXPECT_EQ(isam_errno, r.code);
        EXPECT_EQ(imkindex(r.db, r.name, r.fields), -1);
        EXPECT_EQ(isam_errno, r.code);
    }
    EXPECT_EQ(isam_check(db), "");
    // A second index in bulk over the first.
    ASSERT_EQ(imkindex_bulk(db, "PATH", catalogue_fields + 5), 1);
    EXPECT_EQ(ihandle(db, "PATH")->state, 1);
    EXPECT_EQ(isam_check(db), "");
}

// Keys gathered as the records are added: the same index as key by key (and the
// same index file as a bulk build that reads the data file), whether the
// gathering spilled runs while the records went in, met keys too long, lost a
// run it could not write, or a record that could not be added; a gathering of
// other fields is not used.
TEST_F(BulkIndexTest, KeysGatheredAsRecordsGoInGiveTheSameIndex)
{
    static int writes, writes_left;
    I_bulk_pwrite = [](int fd, const void *buf, unsigned long n, long off) -> long {
        writes++;
        if (writes_left-- <= 0) {
            errno = ENOSPC;
            return -1;
        }
        return (long)pwrite(fd, buf, n, off);
    };
    const char *size_field[] = {"size", nullptr};
    std::vector<std::string> long_keys = names(300, 5);
    long_keys[10] = std::string(600, 'x');
    long_keys[200] = std::string(490, 'y');
    const struct {
        const char *what;
        std::vector<std::string> dsns;
        long area;
        int writes_allowed;
        const char **gathered;
        bool spills_while_adding;
    } cases[] = {
        {"no records", {}, 1L << 20, 100, dsn_fields, false},
        {"one sort area", names(2000, 1), 1L << 20, 100, dsn_fields, false},
        {"many runs", varied(names(3000, 2), 3), 4096, 1000, dsn_fields, true},
        {"runs read through the sort area", names(3000, 4), 32768, 1000, dsn_fields, true},
        {"an area grown after many runs", names(30000, 9), 4096, 5000, dsn_fields, true},
        {"keys too long", long_keys, 4096, 1000, dsn_fields, true},
        {"a run that cannot be written", names(2500, 6), 4096, 3, dsn_fields, true},
        {"a gathering of other fields", names(500, 8), 4096, 1000, size_field, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        I_bulk_area = c.area;
        writes_left = 1 << 30;
        isam_db *a = database("A", c.dsns);
        isam_db *b = database("B", c.dsns);
        writes = 0;
        writes_left = c.writes_allowed;
        isam_db *g = database("G", c.dsns, c.gathered);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(writes > 0, c.spills_while_adding);
        writes_left = 1 << 30;
        const outcome by_key = define(a, false), in_bulk = define(b, true),
                      gathered = define(g, true);
        EXPECT_EQ(gathered, by_key);
        EXPECT_EQ(gathered, in_bulk);
        if (c.dsns.size() == long_keys.size() && c.dsns[10] == long_keys[10]) {
            EXPECT_EQ(gathered.result, -1);
            EXPECT_EQ(gathered.code, IE_KEYLEN);
        } else {
            EXPECT_EQ(gathered.check, "");
        }
        for (isam_db *db : {a, b, g})
            EXPECT_EQ(iclose_db(db), 1);
        EXPECT_EQ(bytes("G.IDX"), bytes("B.IDX"));
        EXPECT_EQ(bytes("G.DB"), bytes("B.DB"));
        for (const char *name : {"A", "B", "G"})
            ASSERT_EQ(idestroy_db(dbname(name)), 1);
    }
}

TEST_F(BulkIndexTest, AGatheringAfterAFailedAdditionReadsTheDataFile)
{
    std::vector<std::string> dsns = names(400, 12);
    I_bulk_area = 4096;
    isam_db *b = database("B", dsns);
    isam_db *g = database("G", {}, dsn_fields);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(g, nullptr);
    const std::string too_long(40000, 'v');
    for (size_t i = 0; i < dsns.size(); i++) {
        const char *values[] = {dsns[i].c_str(), "12",    "2027-01-03", "08:00", "A",
                                "C:\\SOME\\DIR", nullptr, nullptr};
        ASSERT_EQ(iaddrec(g, nullptr, values), 1);
        if (i == 100) {
            const char *refused[] = {"X", too_long.c_str(), "", "", "", "", nullptr, nullptr};
            EXPECT_EQ(iaddrec(g, nullptr, refused), -1);
        }
    }
    EXPECT_EQ(define(g, true), define(b, true));
    for (isam_db *db : {b, g})
        EXPECT_EQ(iclose_db(db), 1);
    EXPECT_EQ(bytes("G.IDX"), bytes("B.IDX"));
}

TEST_F(BulkIndexTest, AGatheringIsRefusedOnADatabaseWithRecords)
{
    isam_db *db = database("A", names(10, 1));
    isam_db *empty = database("B", {});
    const char *unknown[] = {"colour", nullptr};
    const struct {
        isam_db *db;
        const char **fields;
        int16_t code;
    } refusals[] = {
        {db, dsn_fields, IE_NOTALLOWED},
        {empty, unknown, IE_NOFIELD},
        {nullptr, dsn_fields, IE_BADDB},
    };
    for (const auto &r : refusals) {
        EXPECT_EQ(igather_keys(r.db, r.fields), -1);
        EXPECT_EQ(isam_errno, r.code);
    }
    // Refused, the build reads the data file as ever.
    ASSERT_EQ(imkindex_bulk(db, "DSN", dsn_fields), 1);
    EXPECT_EQ(isam_check(db), "");
    // A gathering the close ends leaves nothing behind.
    ASSERT_EQ(igather_keys(empty, dsn_fields), 1);
    EXPECT_EQ(iclose_db(empty), 1);
    EXPECT_EQ(iclose_db(db), 1);
}

} // namespace
