// Forming database file names from what the caller writes.
#include "dos/machine.h"
#include "isam/isamint.h"
#include "tests/support/hostdir.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace {

// Forms names against a known drive and working directory. Two small helpers turn the char buffers
// of the library into strings that can be compared.
class NamesTest : public ::testing::Test {
  protected:
    TempDir tmp;

    void SetUp() override
    {
        // C: is the temporary directory, the working directory its work/sub (lower
        // case on the host, as the system reports it); D: does not exist.
        ::mkdir(tmp.file("work").c_str(), 0755);
        ::mkdir(tmp.file("work/sub").c_str(), 0755);
        std::string error;
        ASSERT_EQ(install_c_with_cwd(tmp.path(), tmp.file("work/sub"), error), 1) << error;
    }

    std::string data_name(const char *name, int limit = I_NAME_LIMIT)
    {
        // The name is copied because forming a file name rewrites slashes in the caller's string,
        // which a literal would not allow.
        char in[I_NAME_BUF];
        char out[I_NAME_BUF];
        std::snprintf(in, sizeof in, "%s", name);
        // A refused name becomes "(null)", which no result can equal, since each begins with a
        // drive.
        return I_mkdata_filename(in, out, limit) ? out : "(null)";
    }
    std::string index_name(const char *name)
    {
        char in[I_NAME_BUF];
        char out[I_NAME_BUF];
        std::snprintf(in, sizeof in, "%s", name);
        return I_mkindex_filename(in, out, I_NAME_LIMIT) ? out : "(null)";
    }
};

TEST_F(NamesTest, DataFileNames)
{
    // What the caller writes is put in upper case, while the working directory keeps the case of
    // the host. Leading dots are resolved against that directory, but those after a root stay as
    // written. Only the last extension is replaced, so a.b.c gives A.B.DB. The name d:cat fails
    // because it needs a working directory on D:, which d:\cat does not.
    const struct {
        const char *name;
        const char *data;
    } cases[] = {
        {"catalog", "C:\\work\\sub\\CATALOG.DB"},
        {"..\\cat", "C:\\work\\CAT.DB"},
        {".\\.\\cat", "C:\\work\\sub\\CAT.DB"},
        {"..\\..\\cat", "C:\\CAT.DB"},
        {"..\\..\\..\\cat", "(null)"},
        {"\\data\\cat.dat", "C:\\DATA\\CAT.DB"},
        {"\\a\\..\\b\\cat", "C:\\A\\..\\B\\CAT.DB"},
        {"sub2\\cat", "C:\\work\\sub\\SUB2\\CAT.DB"},
        {"q:\\x\\cat", "Q:\\X\\CAT.DB"},
        {"d:cat", "(null)"},
        {"d:\\cat", "D:\\CAT.DB"},
        {"c:cat", "C:\\work\\sub\\CAT.DB"},
        {"a.b.c", "C:\\work\\sub\\A.B.DB"},
        {"cat.", "C:\\work\\sub\\CAT.DB"},
        {"cat.x", "C:\\work\\sub\\CAT.DB"},
        {"Cat.Idx", "C:\\work\\sub\\CAT.DB"},
        {"12345678", "C:\\work\\sub\\12345678.DB"},
        {"123456789", "(null)"},
        {"cat.dat", "C:\\work\\sub\\CAT.DB"},
        {"cat.data", "(null)"},
        {"xy:cat", "(null)"},
        {":cat", "(null)"},
        {"1:cat", "(null)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(data_name(c.name), c.data) << c.name;
}

TEST_F(NamesTest, IndexFileNameSharesDirectoryAndBase)
{
    EXPECT_EQ(index_name("catalog"), "C:\\work\\sub\\CATALOG.IDX");
    EXPECT_EQ(index_name("cat.x"), "C:\\work\\sub\\CAT.IDX");
    EXPECT_EQ(index_name("\\data\\cat.dat"), "C:\\DATA\\CAT.IDX");
}

TEST_F(NamesTest, SlashesAreRewrittenInTheCallersString)
{
    // An array, since the call writes to it. Only the slashes change in the caller's string; the
    // upper case appears in the output alone.
    char name[] = "c:/data/cat";
    char out[I_NAME_BUF];
    ASSERT_NE(I_mkdata_filename(name, out, I_NAME_LIMIT), nullptr);
    EXPECT_STREQ(out, "C:\\DATA\\CAT.DB");
    EXPECT_STREQ(name, "c:\\data\\cat");
}

TEST_F(NamesTest, LimitsFollowTheHostNotDos)
{
    // A directory beyond DOS's 63 characters is fine on this host ...
    std::string dir = "\\" + std::string(100, 'd') + "\\cat";
    EXPECT_EQ(data_name(dir.c_str()), "C:\\" + std::string(100, 'D') + "\\CAT.DB");
    // ... up to the host's own directory limit.
    std::string too_long = "\\" + std::string(I_DIR_WRITTEN, 'd') + "\\cat";
    EXPECT_EQ(data_name(too_long.c_str()), "(null)");
    // A name whose absolute form does not fit the limit given fails.
    EXPECT_EQ(data_name("catalog", 10), "(null)");
    // The limit counts the name before its extension, and a NUL. C:\X\CATALOG has 12 characters,
    // so 13 is enough and 12 is not, though the finished name is 15 long. The output buffer needs
    // room for the extension beyond the limit.
    EXPECT_EQ(data_name("\\x\\catalog", 13), "C:\\X\\CATALOG.DB");
    EXPECT_EQ(data_name("\\x\\catalog", 12), "(null)");
}

TEST_F(NamesTest, Components)
{
    char out[I_NAME_BUF];
    // These functions return the length without the NUL, while the size passed in includes it: C:
    // returns 2 and needs 3. Nothing found is 0, and too little room is -1.
    EXPECT_EQ(pick_drive("c:x", out, 3), 2);
    EXPECT_STREQ(out, "C:");
    EXPECT_EQ(pick_drive("c:x", out, 2), -1);
    EXPECT_EQ(pick_drive("x", out, 1), 0);
    EXPECT_STREQ(out, "");

    EXPECT_EQ(expanddrive("", out, 3), 2);
    EXPECT_STREQ(out, "C:");
    EXPECT_EQ(expanddrive("", out, 2), -1);

    // A final .. belongs to the path, not to the name, which is why pick_name below finds no name
    // in such a string.
    EXPECT_EQ(pick_path("c:\\a\\..", out, I_PART_BUF), 5);
    EXPECT_STREQ(out, "\\A\\..");
    EXPECT_EQ(pick_path("a\\b\\c.x", out, I_PART_BUF), 4);
    EXPECT_STREQ(out, "A\\B\\");
    // The result has four characters and would fit in five with its NUL, yet 5 is refused:
    // pick_path wants more room than the result takes.
    EXPECT_EQ(pick_path("a\\b\\c.x", out, 5), -1);

    // The .. takes sub off the working directory \work\sub, and X is added to what remains.
    EXPECT_EQ(expandpath("C:", "..\\X\\", out, I_DIR_ABSOLUTE + 1), 8);
    EXPECT_STREQ(out, "\\work\\X\\");
    EXPECT_EQ(expandpath("C:", "", out, 10), -1);
    EXPECT_EQ(expandpath("C:", "", out, 11), 10);
    EXPECT_STREQ(out, "\\work\\sub\\");

    EXPECT_EQ(pick_name("c:\\x\\..", out, 9), 0);
    EXPECT_EQ(pick_name("x\\abc.d", out, 4), 3);
    EXPECT_STREQ(out, "ABC");
    EXPECT_EQ(pick_name("x\\abc.d", out, 3), -1);

    // A dot in a directory name does not start an extension.
    EXPECT_EQ(pick_extent("x.y\\abc", out, 5), 0);
    EXPECT_EQ(pick_extent("abc.txt", out, 5), 4);
    EXPECT_STREQ(out, ".TXT");
    EXPECT_EQ(pick_extent(".txt", out, 5), 0); // the first character is never looked at

    // The array is larger than the name because chg_extent works in place and makes it longer when
    // there is no extension to replace. The dot in A.B is passed over.
    char name[32] = "C:\\A.B\\CAT";
    EXPECT_STREQ(chg_extent(name, ".IDX"), "C:\\A.B\\CAT.IDX");
    std::strcpy(name, "C:\\X\\CAT.DB");
    EXPECT_STREQ(chg_extent(name, ".IDX"), "C:\\X\\CAT.IDX");
}

} // namespace
