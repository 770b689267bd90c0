// A drive whose directory is held open: its files are made, created, opened,
// locked, identified and removed relative to the descriptor, so a directory renamed away
// and replaced by a link to another one behind its path is never the one used.
#include "dos/dosint.h"
#include "dos/lock.h"
#include "dos/tests/dos_test.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

class HeldDirTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        held = tmp.file("held");
        make_dir(held);
        make_dir(tmp.file("elsewhere"));
        fd = open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        dos_machine_spec spec;
        dos_drive_spec a;
        a.letter = 'A';
        a.dir = held;
        a.dir_fd = fd;
        spec.drives.push_back(a);
        spec.cwd = held;
        std::string error;
        ASSERT_EQ(dos_machine_install(spec, error), 1) << error;
        // Whoever owns the parent swaps the directory for a link to another one.
        ASSERT_EQ(rename(held.c_str(), tmp.file("moved").c_str()), 0);
        ASSERT_EQ(symlink(tmp.file("elsewhere").c_str(), held.c_str()), 0);
    }
    void TearDown() override
    {
        dos_machine_reset();
        close(fd);
    }
    EnvGuard env;
    TempDir tmp;
    std::string held;
    int fd = -1;
};

} // namespace

TEST_F(HeldDirTest, FilesAreUsedThroughTheDescriptorNeverThroughThePath)
{
    const int fh = dos_create("A:\\CAT.DB");
    ASSERT_GE(fh, 0);
    ASSERT_EQ(dos_write(fh, "abc", 3), 3);
    ASSERT_EQ(dos_close(fh), 0);
    EXPECT_EQ(read_file(tmp.file("moved/CAT.DB")), "abc");
    EXPECT_FALSE(std::ifstream(tmp.file("elsewhere/CAT.DB")).good());

    // Found again in another case, relative to the descriptor.
    const int again = dos_open("a:\\cat.db");
    ASSERT_GE(again, 0);
    char buf[4] = {};
    EXPECT_EQ(dos_read(again, buf, 3), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(dos_close(again), 0);

    // The message names it by the path the drive was given.
    char path[256];
    ASSERT_EQ(dos_host_path("A:\\CAT.DB", path, sizeof path), 0);
    EXPECT_EQ(std::string(path), held + "/CAT.DB");

    dos_file_id id{}, moved{};
    ASSERT_EQ(dos_file_identity("A:\\CAT.DB", &id), 1);
    struct stat st;
    ASSERT_EQ(stat(tmp.file("moved/CAT.DB").c_str(), &st), 0);
    moved.dev = uint64_t(st.st_dev);
    moved.ino = uint64_t(st.st_ino);
    EXPECT_EQ(id.dev, moved.dev);
    EXPECT_EQ(id.ino, moved.ino);
    const int lock = dos_lock("A:\\CAT.DB", nullptr);
    EXPECT_GE(lock, 0);
    dos_unlock(lock);

    ASSERT_EQ(dos_make("A:\\CAT.IDX"), 0);
    EXPECT_TRUE(std::ifstream(tmp.file("moved/CAT.IDX")).good());
    EXPECT_FALSE(std::ifstream(tmp.file("elsewhere/CAT.IDX")).good());

    // A file planted in the link's target is not the drive's.
    write_file(tmp.file("elsewhere/ROOT.DB"), "root's");
    EXPECT_LT(dos_open("A:\\ROOT.DB"), 0);
    EXPECT_EQ(dos_unlink("A:\\ROOT.DB"), -1);
    EXPECT_EQ(read_file(tmp.file("elsewhere/ROOT.DB")), "root's");

    EXPECT_EQ(dos_unlink("A:\\CAT.DB"), 0);
    EXPECT_FALSE(std::ifstream(tmp.file("moved/CAT.DB")).good());
}
