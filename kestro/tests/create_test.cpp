// Making a catalogue: whichever host call fails while its files and indexes are
// made, the maker either hands back a catalogue with its index or nothing, with
// the failure's code kept for the caller to report.
#include "dos/file.h"
#include "dos/machine.h"
#include "isam/isam.h"
#include "kestro/catalogue.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(CatalogueCreate, AFailedHostCallGivesNoCatalogueOrOneWithItsIndexes)
{
    for (bool host : {false, true})
        for (dos_fault_op op : {FAULT_OPEN, FAULT_READ, FAULT_WRITE, FAULT_SEEK, FAULT_CLOSE}) {
            int refused = 0;
            for (int nth = 1; nth <= 12; nth++) {
                TempDir tmp;
                ASSERT_EQ(dos_machine_single(tmp.path()), 1);
                const std::string name = "C" + std::to_string(nth);
                dos_fault_arm(op, nth);
                isam_index *dsn = nullptr;
                isam_db *db = catalogue_create(name.c_str(), host, &dsn);
                const int16_t code = isam_errno;
                dos_fault_clear();
                SCOPED_TRACE(std::string(host ? "host" : "dos") + " op " + std::to_string(op) +
                             " call " + std::to_string(nth));
                if (db) {
                    EXPECT_NE(dsn, nullptr);
                    if (host) {
                        EXPECT_NE(ihandle(db, "FOLD"), nullptr);
                    }
                    EXPECT_EQ(iclose_db(db), 1);
                } else {
                    EXPECT_NE(code, IE_OK);
                    refused++;
                }
            }
            EXPECT_GT(refused, 0) << (host ? "host" : "dos");
        }
}

} // namespace
