// The storing thread: records handed over through many batches are all in the
// catalogue, in the order given, once the storing ends; refused ones are counted
// with the code of the first, and the records around them are stored. Values that
// repeat the record before's arrive as they were given.
#include "dos/machine.h"
#include "isam/isam.h"
#include "kestro/catalogue.h"
#include "kestro/storer.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace {

TEST(Storer, RecordsOfManyBatchesAreStoredInTheirOrderAndRefusalsCounted)
{
    TempDir tmp;
    ASSERT_EQ(dos_machine_single(tmp.path()), 1);
    isam_index *dsn = nullptr;
    char name[] = "FOO";
    isam_db *db = catalogue_create(name, false, &dsn);
    ASSERT_NE(db, nullptr);

    // A record with a value longer than a record may be is refused.
    const std::string too_long(40000, 'p');
    std::vector<std::string> names;
    uint64_t refusals = 0;
    const storer_counts before = storer_get_counts();
    storer_begin(db, dsn);
    for (int i = 0; i < 3000; i++) {
        names.push_back("N" + std::to_string((i * 7919) % 3000) + ".TXT");
        const bool refused = i % 700 == 350;
        const char *values[STORER_VALUES] = {names.back().c_str(),
                                             "        12",
                                             "1999/12/31",
                                             "23:59:58",
                                             "----",
                                             refused ? too_long.c_str() : "C:\\",
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr};
        if (refused) {
            names.pop_back();
            refusals++;
        }
        storer_add(values);
    }
    storer_end();
    const storer_counts after = storer_get_counts();
    EXPECT_EQ(after.stored - before.stored, names.size());
    EXPECT_EQ(after.refused - before.refused, refusals);
    // The code of the first refusal is what the record manager gives such a record.
    const char *values[] = {"X", "1", "1999/12/31", "23:59:58", "----", too_long.c_str(), nullptr};
    EXPECT_EQ(iaddrec(db, dsn, values), -1);
    if (before.refused == 0) {
        EXPECT_EQ(after.first_error, isam_errno);
    }

    // The data file holds the records in the order they were handed over.
    isam_index *physical = ihandle(db, iphysical);
    static char buffer[INT16_MAX];
    char *fields[8];
    size_t at = 0;
    for (int step = ifindhead(db, physical); step == 1; step = ifindnext(db, physical), at++) {
        ASSERT_EQ(igetrec(db, physical, fields, buffer, sizeof buffer), 1);
        ASSERT_LT(at, names.size());
        EXPECT_EQ(fields[0], names[at]);
    }
    EXPECT_EQ(at, names.size());
    EXPECT_EQ(iclose_db(db), 1);
    dos_machine_reset();
}

std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Records whose values repeat the record before's, now and then, in every place:
// a directory for several files, a value left out between two that repeat, a
// value equal to another place's value of the record before, an empty value.
// Handed to the storing thread, they make the same files as added one by one.
TEST(Storer, RepeatedValuesMakeTheFilesTheRecordsMakeAddedDirectly)
{
    TempDir tmp;
    ASSERT_EQ(dos_machine_single(tmp.path()), 1);
    isam_index *threaded_dsn = nullptr, *direct_dsn = nullptr;
    char threaded_name[] = "THREADED", direct_name[] = "DIRECT";
    isam_db *threaded = catalogue_create(threaded_name, false, &threaded_dsn);
    isam_db *direct = catalogue_create(direct_name, false, &direct_dsn);
    ASSERT_NE(threaded, nullptr);
    ASSERT_NE(direct, nullptr);

    // The engine serves one thread at a time: the records go to the storing thread
    // first, then the same ones to the other catalogue.
    std::vector<std::vector<std::string>> records;
    std::vector<std::vector<bool>> given;
    for (int i = 0; i < 2000; i++) {
        std::vector<std::string> text(7);
        text[0] = "F" + std::to_string((i * 37) % 500) + ".DAT";
        text[1] = std::to_string(i % 3);
        text[2] = i % 7 < 4 ? "1999/12/31" : "2000/01/01";
        text[3] = i % 2 ? text[1] : "0"; // now and then the size of the record before
        text[4] = i % 5 == 0 ? "" : "----";
        text[5] = "C:\\DIR" + std::to_string(i / 9) + "\\";
        text[6] = "extra";
        std::vector<bool> has(7, true);
        has[6] = i % 4 != 1; // absent between records that have it
        has[2] = i % 11 != 3;
        records.push_back(text);
        given.push_back(has);
    }
    auto values_of = [&](size_t i, const char **values) {
        for (int k = 0; k < STORER_VALUES; k++)
            values[k] = k < 7 && given[i][size_t(k)] ? records[i][size_t(k)].c_str() : nullptr;
    };
    storer_begin(threaded, threaded_dsn);
    for (size_t i = 0; i < records.size(); i++) {
        const char *values[STORER_VALUES];
        values_of(i, values);
        storer_add(values);
    }
    storer_end();
    for (size_t i = 0; i < records.size(); i++) {
        const char *values[STORER_VALUES];
        values_of(i, values);
        EXPECT_EQ(iaddrec(direct, direct_dsn, values), 1) << i;
    }
    EXPECT_EQ(iclose_db(threaded), 1);
    EXPECT_EQ(iclose_db(direct), 1);
    for (const char *ext : {".DB", ".IDX"}) {
        const std::string a = file_bytes(tmp.path() + "/THREADED" + ext);
        const std::string b = file_bytes(tmp.path() + "/DIRECT" + ext);
        EXPECT_FALSE(a.empty()) << ext;
        EXPECT_TRUE(a == b) << ext;
    }
    dos_machine_reset();
}

// A value the thread makes itself: made from its source where the walk left it
// out and the source is given, kept where the walk gave it, left out where the
// source is, or where what it makes is empty; the made value of one record is
// never another's.
TEST(Storer, ADerivedValueIsMadeByTheThreadWhereTheWalkLeftItOut)
{
    TempDir tmp;
    ASSERT_EQ(dos_machine_single(tmp.path()), 1);
    isam_index *dsn = nullptr;
    char name[] = "DERIVED";
    isam_db *db = catalogue_create(name, false, &dsn);
    ASSERT_NE(db, nullptr);
    // Field 6 (Comments) from field 0 (dsn): the name reversed, nothing for "E".
    const storer_derived reversed = {6, 0, [](const char *from, std::string &out) {
                                         const std::string name(from);
                                         if (name != "E")
                                             out.assign(name.rbegin(), name.rend());
                                     }};
    std::vector<std::string> names, want;
    for (int i = 0; i < 1500; i++) {
        names.push_back(i % 100 == 7 ? "E" : "N" + std::to_string(i));
        want.push_back(
            names.back() == "E" ? "" : std::string(names.back().rbegin(), names.back().rend()));
    }
    storer_begin(db, dsn, &reversed);
    for (size_t i = 0; i < names.size(); i++) {
        const bool given = i % 10 == 3, no_source = i % 10 == 5;
        if (given)
            want[i] = "given";
        if (no_source)
            want[i] = "";
        const char *values[STORER_VALUES] = {no_source ? nullptr : names[i].c_str(),
                                             "1",
                                             "1999/12/31",
                                             "23:59:58",
                                             "----",
                                             "C:\\",
                                             given ? "given" : nullptr};
        storer_add(values);
    }
    storer_end();
    isam_index *physical = ihandle(db, iphysical);
    static char buffer[INT16_MAX];
    char *fields[8];
    size_t at = 0;
    for (int step = ifindhead(db, physical); step == 1; step = ifindnext(db, physical), at++) {
        ASSERT_EQ(igetrec(db, physical, fields, buffer, sizeof buffer), 1);
        ASSERT_LT(at, want.size());
        EXPECT_EQ(std::string(fields[6] ? fields[6] : ""), want[at]) << at;
    }
    EXPECT_EQ(at, want.size());
    EXPECT_EQ(iclose_db(db), 1);
    dos_machine_reset();
}

} // namespace
