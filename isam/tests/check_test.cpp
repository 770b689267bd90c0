// The file checker: one line per kind of damage with its count, and memory that
// does not grow with the data file (a sparse data file of almost 2 GiB checked
// under an address-space limit).
#include "isam/checkdb.h"
#include "isam_fixture.h"

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class CheckTest : public IsamTest {
  protected:
    // A closed catalogue with the index DSN and n records; the end of its data file.
    uintmax_t make_catalogue(int n)
    {
        isam_db *db = create_catalogue();
        EXPECT_EQ(imkindex(db, "DSN", dsn_fields), 1);
        for (int i = 0; i < n; i++) {
            const std::string name = "F" + std::to_string(i) + ".TXT";
            const char *values[] = {name.c_str(), "1", "2", "3", "4", "5", "6"};
            EXPECT_EQ(iaddrec(db, nullptr, values), 1);
        }
        EXPECT_EQ(iclose_db(db), 1);
        return fs::file_size(tmp.file("CATALOG.DB"));
    }

    // The checker's report of the catalogue, run in a child process whose address
    // space may grow by at most limit bytes past what it has when it starts.
    std::string check_limited(long limit)
    {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(out[0]);
            rlimit as{};
            as.rlim_cur = as.rlim_max = rlim_t(address_space() + limit);
            setrlimit(RLIMIT_AS, &as);
            isam_db *db = iopen_db(dbname("catalog"));
            std::string text = db ? isam_check(db) : "not opened\n";
            (void)!write(out[1], text.data(), text.size());
            _exit(0);
        }
        close(out[1]);
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0)
            text.append(buf, size_t(n));
        close(out[0]);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the checker died";
        return text;
    }

    // The process's address space now (VmSize), in bytes.
    static long address_space()
    {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmSize:", 0) == 0)
                return std::stol(line.substr(7)) * 1024;
        return 0;
    }
};

// A data file grown with zeros, as a host may leave it after a crash: a sparse
// one of almost 2 GiB and one whose tail of 16 MiB is written. Each is one line,
// and the checker's memory stays within 64 MiB of the address space.
TEST_F(CheckTest, AZeroTailIsOneLineInBoundedMemory)
{
    const struct {
        const char *what;
        uintmax_t tail;
        bool sparse;
    } cases[] = {
        {"sparse", (uintmax_t(1) << 31) - 4096 * 2, true},
        {"written", 16u << 20, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const uintmax_t end = make_catalogue(40);
        if (c.sparse) {
            fs::resize_file(tmp.file("CATALOG.DB"), end + c.tail);
        } else {
            std::ofstream data(tmp.file("CATALOG.DB"), std::ios::binary | std::ios::app);
            const std::string zeros(1 << 20, '\0');
            for (uintmax_t i = 0; i < c.tail; i += zeros.size())
                data.write(zeros.data(), std::streamsize(zeros.size()));
        }
        std::ostringstream expected;
        expected << "data file: slots of length 0 in a database of fields: " << c.tail / 2
                 << " (the first at " << end << ")\n";
        EXPECT_EQ(check_limited(64l << 20), expected.str());
    }
}

// A data file of 2 GiB or more: the part a record's 32-bit offset can name is
// checked as any other, in bounded memory, and what lies past it is one line.
TEST_F(CheckTest, BytesPastTheLargestOffsetAreOneLine)
{
    for (const uintmax_t length : {uintmax_t(2) << 30, uintmax_t(3) << 30}) {
        SCOPED_TRACE(length);
        const uintmax_t end = make_catalogue(40);
        fs::resize_file(tmp.file("CATALOG.DB"), length);
        const uintmax_t limit = INT32_MAX;
        std::ostringstream expected;
        expected << "data file: " << length - limit
                 << " bytes past the largest offset a record can have\n"
                 << "data file: slots of length 0 in a database of fields: " << (limit - end) / 2
                 << " (the first at " << end << ")\n";
        EXPECT_EQ(check_limited(64l << 20), expected.str());
    }
}

// In a database of no fields a length word 0 is a record: a sparse file of them
// is a sound database of a billion records, checked in runs, not one by one.
TEST_F(CheckTest, RecordsWithoutValuesAreCheckedInRuns)
{
    isam_db *db = icreate_db(dbname("catalog"), 512, nullptr);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(iclose_db(db), 1);
    fs::resize_file(tmp.file("CATALOG.DB"), (uintmax_t(1) << 31) - 4096 * 2);
    EXPECT_EQ(check_limited(64l << 20), "");
}

// Several kinds of damage at once: each one line with its count.
TEST_F(CheckTest, EachKindOfDamageIsOneLineWithItsCount)
{
    make_catalogue(30);
    isam_db *db = iopen_db(dbname("catalog"));
    ASSERT_NE(db, nullptr);
    isam_index *dsn = ihandle(db, "DSN");
    ASSERT_NE(dsn, nullptr);
    // Four records lose their key; five keys name no record.
    ASSERT_EQ(ifindhead(db, dsn), 1);
    std::vector<std::pair<std::vector<uint8_t>, int32_t>> keys;
    for (int i = 0; i < 5; i++) {
        int32_t item = 0;
        int len = 0;
        ASSERT_EQ(cbcurr(dsn->tree, &item), 1);
        ASSERT_EQ(cbkeylen(dsn->tree, &len), 1);
        std::vector<uint8_t> key = std::vector<uint8_t>(size_t(len));
        ASSERT_EQ(cbkey(dsn->tree, key.data(), len), 1);
        keys.push_back({key, item});
        ASSERT_EQ(ifindnext(db, dsn), 1);
    }
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(cbdelete(db->desc_tree, keys[size_t(i)].first.data(),
                           int(keys[size_t(i)].first.size()), keys[size_t(i)].second),
                  1);
    for (int32_t item : {1, 3, 5, 7, 9}) {
        const uint8_t key[] = {1, 'X', 0};
        ASSERT_EQ(cbinsert(db->desc_tree, key, 3, item, 1), 1);
    }
    ASSERT_EQ(iclose_db(db), 1);
    // A free area the index file does not list, at the end of the data file.
    {
        std::ofstream data(tmp.file("CATALOG.DB"), std::ios::binary | std::ios::app);
        const char area[] = {char(0xFA), char(0xFF), 'o', 'l', 'd', ' ', 'b', 'y'};
        data.write(area, sizeof area);
    }
    std::ostringstream expected;
    expected << "index DSN: records without their key: 4\n"
             << "index DSN: keys without their record: 5 (the first for 1)\n"
             << "free areas without their offset key: 1\n"
             << "free areas without their size key: 1\n";
    EXPECT_EQ(check_limited(64l << 20), expected.str());
}

} // namespace
