// Tests of the lock service: advisory locks on the host file of a DOS name, and
// the identity that tells two names of one host file.
#include "dos/lock.h"
#include "dos/tests/dos_test.h"

#include <unistd.h>

using LockTest = DosTest;

TEST_F(LockTest, ALockIsExclusiveUntilReleased)
{
    write_file(tmp.file("CAT.DB"), "x");
    dos_file_id id{};
    int first = dos_lock("cat.db", &id);
    ASSERT_GE(first, 0);
    EXPECT_EQ(dos_lock("CAT.DB", nullptr), DOS_LOCK_BUSY); // another open, another lock
    // Closing some other handle of the file leaves the lock in place.
    int fh = dos_open("CAT.DB");
    ASSERT_GE(fh, 0);
    EXPECT_EQ(dos_close(fh), 0);
    EXPECT_EQ(dos_lock("CAT.DB", nullptr), DOS_LOCK_BUSY);
    EXPECT_EQ(dos_unlock(first), 0);
    EXPECT_EQ(dos_unlock(first), -1); // no longer a lock
    int again = dos_lock("CAT.DB", nullptr);
    EXPECT_GE(again, 0);
    EXPECT_EQ(dos_unlock(again), 0);
}

TEST_F(LockTest, OnlyExistingRegularFilesAreLocked)
{
    make_dir(tmp.file("DIR"));
    EXPECT_EQ(dos_lock("NONE.DB", nullptr), -1);
    EXPECT_EQ(dos_lock("DIR", nullptr), -1);
    EXPECT_EQ(dos_unlock(-1), -1);
    EXPECT_EQ(dos_unlock(0), -1); // standard input is nobody's lock
}

TEST_F(LockTest, TwoNamesOfOneFileHaveOneIdentity)
{
    make_dir(tmp.file("A"));
    make_dir(tmp.file("B"));
    write_file(tmp.file("B/CAT.DB"), "x");
    write_file(tmp.file("B/DOG.DB"), "y");
    dos_file_id a{}, b{}, c{};
    ASSERT_EQ(dos_file_identity("\\B\\CAT.DB", &a), 1);
    ASSERT_EQ(dos_file_identity("\\a\\..\\b\\cat.db", &b), 1);
    ASSERT_EQ(dos_file_identity("\\B\\DOG.DB", &c), 1);
    EXPECT_TRUE(dos_same_file(a, b));
    EXPECT_FALSE(dos_same_file(a, c));
    EXPECT_EQ(dos_file_identity("\\B\\NONE.DB", &c), 0);
}
