// The storing thread: records handed over through many batches are all in the
// catalogue, in the order given, once the storing ends; refused ones are counted
// with the code of the first, and the records around them are stored.
#include "kestro/catalogue.h"
#include "kestro/storer.h"

#include "dos/machine.h"
#include "isam/isam.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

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

} // namespace
