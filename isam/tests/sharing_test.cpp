// One database and its host files: a database another process has open is refused
// untouched, one host file is one database however its name is written, and the
// working directory's own spelling names the files.
#include "isam_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class SharingTest : public IsamTest {
  protected:
    // Hold the database open in a child process until release().
    void hold_in_other_process(const char *name)
    {
        // The child reports on ready once it has tried to open the database; done carries no data,
        // and its closing tells the child to end.
        int ready[2], done[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(done), 0);
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            // If the child kept its own copy of this end, its read on done would never see the end
            // of the pipe.
            close(done[1]);
            char ok = iopen_db(dbname(name)) && isam_errno == 0 ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            (void)!read(done[0], &ok, 1); // until the parent closes its end
            // Ends the child without running the test program's exit handlers or flushing output
            // buffers copied from the parent.
            _exit(0);
        }
        // With this end closed, a child that dies early gives the read below an end of file
        // instead of leaving it waiting.
        close(ready[1]);
        close(done[0]);
        release_fd = done[1];
        char ok = 0;
        ASSERT_EQ(read(ready[0], &ok, 1), 1);
        close(ready[0]);
        ASSERT_EQ(ok, 'y');
    }

    // Closing the pipe lets the child's read return. Waiting for its exit makes sure that its hold
    // on the files is gone before the test goes on.
    void release()
    {
        close(release_fd);
        int status = 0;
        waitpid(child, &status, 0);
        child = -1;
    }

    void TearDown() override
    {
        // A test that stopped at a failed assertion may still have its child running; it must end
        // before the base class cleans up.
        if (child > 0)
            release();
        IsamTest::TearDown();
    }

    pid_t child = -1;
    int release_fd = -1;
};

TEST_F(SharingTest, ADatabaseOpenInAnotherProcessIsRefusedUntouched)
{
    isam_db *db = create_catalogue();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(imkindex(db, "DSN", dsn_fields), 1);
    const char *values[] = {"A.TXT", "1", "2", "3", "4", "5", "6"};
    ASSERT_EQ(iaddrec(db, nullptr, values), 1);
    ASSERT_EQ(iclose_db(db), 1);
    // Taken after the close, when the files are complete, to compare with what the refused calls
    // leave behind.
    std::vector<uint8_t> data = bytes("CATALOG.DB"), index = bytes("CATALOG.IDX");

    hold_in_other_process("catalog");
    EXPECT_EQ(iopen_db(dbname("catalog")), nullptr);
    EXPECT_EQ(isam_errno, 23);
    EXPECT_STREQ(isammsg(isam_errno), "Database in use by another process");
    // Creating and destroying must be refused as opening is, or they would overwrite or delete
    // files that the child is using.
    EXPECT_EQ(create_catalogue(), nullptr);
    EXPECT_EQ(isam_errno, 23);
    EXPECT_EQ(idestroy_db(dbname("catalog")), -1);
    EXPECT_EQ(isam_errno, 23);
    EXPECT_EQ(bytes("CATALOG.DB"), data);
    EXPECT_EQ(bytes("CATALOG.IDX"), index);
    // The refused calls must not leave a database object behind in this process.
    EXPECT_EQ(I_db_objs, nullptr);

    release();
    db = iopen_db(dbname("catalog"));
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(isam_errno, 0);
    ASSERT_EQ(iclose_db(db), 1);
    EXPECT_EQ(idestroy_db(dbname("catalog")), 1);
    EXPECT_FALSE(exists("CATALOG.DB"));
}

// A creator that cannot take the lock of a file another process holds (it lost
// the race for the name: the file was not there when it looked) leaves that
// file as it is: nothing is emptied before both locks are held.
TEST_F(SharingTest, ACreatorWithoutTheLockTruncatesNothing)
{
    isam_db *db = create_catalogue();
    ASSERT_NE(db, nullptr);
    const char *values[] = {"A.TXT", "1", "2", "3", "4", "5", "6"};
    ASSERT_EQ(iaddrec(db, nullptr, values), 1);
    ASSERT_EQ(iclose_db(db), 1);
    const std::vector<uint8_t> data = bytes("CATALOG.DB"), index = bytes("CATALOG.IDX");
    hold_in_other_process("catalog");
    dos_fault_arm(FAULT_LOCK, 1); // the data file's lock
    EXPECT_EQ(create_catalogue(), nullptr);
    EXPECT_EQ(isam_errno, IE_IO);
    EXPECT_EQ(bytes("CATALOG.DB"), data);
    EXPECT_EQ(bytes("CATALOG.IDX"), index);
    release();
    dos_fault_arm(FAULT_LOCK, 2); // the index file's, with the data file's held
    EXPECT_EQ(create_catalogue(), nullptr);
    EXPECT_EQ(isam_errno, IE_IO);
    EXPECT_EQ(bytes("CATALOG.DB"), data);
    EXPECT_EQ(bytes("CATALOG.IDX"), index);
    // A creator that made a file itself and then met the other's lock held
    // removes what it made.
    ASSERT_EQ(std::remove(tmp.file("CATALOG.IDX").c_str()), 0);
    const int held = ::open(tmp.file("CATALOG.DB").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_EQ(create_catalogue(), nullptr);
    EXPECT_EQ(isam_errno, IE_LOCKED);
    EXPECT_FALSE(exists("CATALOG.IDX"));
    EXPECT_EQ(bytes("CATALOG.DB"), data);
    ::close(held);
}

// Closing a database gives its files free again, in this process and others.
TEST_F(SharingTest, ClosingGivesTheFilesFree)
{
    isam_db *db = create_catalogue();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(iclose_db(db), 1);
    // The child can only report success if the close above gave up the files; the open after
    // release tests the same in the other direction.
    hold_in_other_process("catalog");
    release();
    db = iopen_db(dbname("catalog"));
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(iclose_db(db), 1);
}

TEST_F(SharingTest, OneHostFileIsOneDatabaseHoweverItIsNamed)
{
    ASSERT_EQ(::mkdir(tmp.file("A").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tmp.file("B").c_str(), 0755), 0);
    isam_db *db = icreate_db(dbname("\\B\\CAT"), 512, catalogue_fields);
    ASSERT_NE(db, nullptr);
    // Both spellings lead to \B\CAT. As this same process has it open, the code is 3, not the 23
    // given for another process.
    for (const char *other : {"\\A\\..\\B\\CAT", "\\B\\.\\CAT"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(iopen_db(dbname(other)), nullptr);
        EXPECT_EQ(isam_errno, 3);
        EXPECT_EQ(icreate_db(dbname(other), 512, catalogue_fields), nullptr);
        EXPECT_EQ(isam_errno, 3);
        EXPECT_EQ(idestroy_db(dbname(other)), -1);
        EXPECT_EQ(isam_errno, 3);
    }
    // Records added through the one open database all stay.
    for (int i = 0; i < 6; i++) {
        std::string name = "F" + std::to_string(i);
        const char *values[] = {name.c_str(), "1", "2", "3", "4", "5", "6"};
        ASSERT_EQ(iaddrec(db, nullptr, values), 1);
    }
    ASSERT_EQ(iclose_db(db), 1);
    // Opened by the other spelling, it must show the six records added under the first.
    db = iopen_db(dbname("\\A\\..\\B\\CAT"));
    ASSERT_NE(db, nullptr);
    isam_index *physical = ihandle(db, iphysical);
    int found = 0;
    for (int got = ifindhead(db, physical); got == 1; got = ifindnext(db, physical))
        found++;
    EXPECT_EQ(found, 6);
    ASSERT_EQ(iclose_db(db), 1);
}

// The working directory a/Sub beside a/SUB: a relative name means a/Sub.
TEST_F(SharingTest, TheWorkingDirectoryKeepsItsCase)
{
    ASSERT_EQ(::mkdir(tmp.file("a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tmp.file("a/Sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tmp.file("a/SUB").c_str(), 0755), 0);
    // A file that would be overwritten if the directory's name were put in upper case like the
    // file's.
    write_bytes("a/SUB/CAT.DB", {'k', 'e', 'e', 'p'});
    std::string error;
    // The test directory becomes drive C, with a/Sub as its working directory.
    ASSERT_EQ(install_c_with_cwd(tmp.path(), tmp.file("a/Sub"), error), 1) << error;

    isam_db *db = icreate_db(dbname("cat"), 512, catalogue_fields);
    ASSERT_NE(db, nullptr);
    // The directories keep the spelling they have on the host, and only the file's own name is in
    // upper case.
    EXPECT_STREQ(db->data_name, "C:\\a\\Sub\\CAT.DB");
    EXPECT_EQ(idbhandle(dbname("C:\\A\\SUB\\cat")), db); // one name, any case
    ASSERT_EQ(iclose_db(db), 1);
    EXPECT_TRUE(exists("a/Sub/CAT.DB"));
    EXPECT_TRUE(exists("a/Sub/CAT.IDX"));
    // The file in the other directory is unchanged, and no index file has appeared beside it.
    EXPECT_EQ(bytes("a/SUB/CAT.DB"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_FALSE(exists("a/SUB/CAT.IDX"));
}

} // namespace
