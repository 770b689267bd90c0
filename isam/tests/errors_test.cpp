// Error numbers and their messages.
#include "isam/isamint.h"

#include <gtest/gtest.h>

namespace {

// Checks the message text of each error number from 0 to 23, the fallback for numbers outside that
// range, and the printing of the message for the current isam_errno. The table is indexed by the
// number itself, so its order is part of the test.
TEST(ErrorsTest, EveryMessage)
{
    const char *expected[] = {
        "No Isam error",
        "Invalid database handle",
        "Invalid index handle",
        "Database in use; cannot perform operation",
        "No current record",
        "Out of memory",
        "Operation not allowed for this index",
        "Error reading or writing file",
        "Unknown index name",
        "Error from cbt level",
        "File not found",
        "Key too long for current buffer size",
        "Isam index file possibly corrupted",
        "Too many indexes for one database",
        "No marked record",
        "Cannot rename data base",
        "Cannot construct name of file",
        "New index name duplicates existing index name",
        "Field name is not name of existing field",
        "Cannot copy database to itself",
        "Block size too big for buffer pool",
        "Cannot overwrite existing index file",
        "isaminit already called",
        "Database in use by another process",
    };
    for (int16_t code = 0; code <= 23; code++)
        EXPECT_STREQ(isammsg(code), expected[code]) << code;
    // The numbers just outside the table and both ends of int16_t, so that neither a negative nor
    // a large number is used as an index.
    for (int16_t code : {-1, 24, 32767, -32768})
        EXPECT_STREQ(isammsg(code), "Unknown isam error number") << code;
}

TEST(ErrorsTest, PrintsTheCurrentMessage)
{
    const struct {
        int16_t code;
        const char *output;
    } cases[] = {
        {10, "File not found\n"}, {0, "No Isam error\n"}, {99, "Unknown isam error number\n"}};
    for (const auto &c : cases) {
        // iprterr takes no argument: it reads the global isam_errno and ends the message with a
        // newline.
        isam_errno = c.code;
        testing::internal::CaptureStdout();
        iprterr();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
    }
    // These tests have no fixture to reset the global, so the 99 of the last case would otherwise
    // stay set.
    isam_errno = 0;
}

} // namespace
