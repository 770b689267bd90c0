// The default drive map on real mounts: loop-mounted btrfs and ext4 images, bind
// mounts, a tmpfs and a proc made by the test in a private mount namespace, mapped
// from the kernel's own mount table and walked through the find service. Needs
// root, a private mount namespace and the filesystem tools; skipped otherwise.
#include "dos/dosint.h"
#include "dos/find.h"
#include "dos/tests/dos_test.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const int no_namespace = 77, setup_failed = 78;

bool have_tool(const char *name)
{
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Images and mounts below dir: one btrfs filesystem with the subvolumes @ and @home,
// mounted as a system would (@, @home inside it) and again whole (the top level),
// with a bind of one of its directories; one ext4 filesystem whose bind of a
// subdirectory is mounted before the whole filesystem, and a directory of it mounted
// over itself; one ext4 filesystem mounted only as a bind of a directory (a
// container's volume); a tmpfs and a proc.
std::string setup_script(const std::string &dir)
{
    return "set -e\n"
           "cd '" +
           dir +
           "'\n"
           "mkdir -p m/top m/root m/www m/data m/var-www m/work m/tmpfs m/proc setup\n"
           "truncate -s 160M b.img\n"
           "mkfs.btrfs -q b.img\n"
           "LB=$(losetup -f --show b.img)\n"
           "mount \"$LB\" setup\n"
           "btrfs subvolume create setup/@ >/dev/null\n"
           "btrfs subvolume create setup/@home >/dev/null\n"
           "mkdir setup/@/home setup/@/www\n"
           "echo a > setup/@/A.TXT; echo h > setup/@home/H.TXT\n"
           "echo t > setup/T.TXT; echo w > setup/@/www/W.TXT\n"
           "umount setup\n"
           "mount -o subvol=@ \"$LB\" m/root\n"
           "mount -o subvol=@home \"$LB\" m/root/home\n"
           "mount -o subvolid=5 \"$LB\" m/top\n"
           "mount --bind m/root/www m/www\n"
           "truncate -s 32M e.img\n"
           "mkfs.ext4 -q -F e.img\n"
           "LE=$(losetup -f --show e.img)\n"
           "mount \"$LE\" setup\n"
           "mkdir setup/www; echo d > setup/D.TXT; echo w2 > setup/www/W2.TXT\n"
           "mount --bind setup/www m/var-www\n"
           "mount \"$LE\" m/data\n"
           "umount setup\n"
           "mount --bind m/data/www m/data/www\n"
           "truncate -s 32M f.img\n"
           "mkfs.ext4 -q -F f.img\n"
           "LF=$(losetup -f --show f.img)\n"
           "mount \"$LF\" setup\n"
           "mkdir setup/vol; echo v > setup/vol/V.TXT; echo o > setup/O.TXT\n"
           "mount --bind setup/vol m/work\n"
           "umount setup\n"
           "mount -t tmpfs tmpfs m/tmpfs; echo x > m/tmpfs/TMP.TXT\n"
           "mount -t proc proc m/proc\n";
}

// Every file a walk from prefix (a directory text ending in a backslash, or empty
// for the current directory) catalogues, by name.
void walk(const std::string &prefix, std::vector<std::string> &files)
{
    dos_ffblk blk;
    for (int r = dos_findfirst((prefix + "*.*").c_str(), &blk, 0x17); r == 0;
         r = dos_findnext(&blk)) {
        if (!(blk.attrib & FA_DIREC))
            files.push_back(blk.name);
        else if (blk.name[0] != '.')
            walk(prefix + blk.name + "\\", files);
    }
    dos_findclose(&blk);
}

// In the private namespace: the default map of the kernel's mount table, and what
// a walk catalogues of dir (from the drive that holds it and from every drive below
// it that is walked on its own), written to dir/result.
int map_and_walk(const std::string &dir)
{
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return no_namespace;
    std::string script = setup_script(dir);
    std::string cmd = "sh -c \"$KESTRO_TEST_SCRIPT\" >'" + dir + "/log' 2>&1";
    setenv("KESTRO_TEST_SCRIPT", script.c_str(), 1);
    if (std::system(cmd.c_str()) != 0)
        return setup_failed;

    dos_machine_spec spec;
    std::string error;
    spec.mounts = dos_mounts_read();
    if (dos_parse_mountinfo(spec.mounts.c_str(), spec, error) < 0)
        return setup_failed;
    spec.cwd = dir;
    if (dos_machine_install(spec, error) < 0) {
        write_file(dir + "/log", error);
        return setup_failed;
    }
    std::vector<std::string> lines, files;
    walk("", files);
    for (const dos_drive_spec &d : spec.drives) {
        if (!dos_dir_holds(dir, d.dir))
            continue;
        const char *kind = d.kind == DRIVE_SUBST ? "subst" : d.kind == DRIVE_NET ? "net" : "walked";
        lines.push_back(std::string("drive ") + kind + " " + d.dir.substr(dir.size() + 1));
        if (d.kind == DRIVE_LOCAL)
            walk(std::string(1, d.letter) + ":\\", files);
    }
    for (const std::string &f : files)
        if (f.size() > 4 && f.compare(f.size() - 4, 4, ".TXT") == 0)
            lines.push_back("file " + f);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    write_file(dir + "/result", out);
    std::system(("umount -R '" + dir + "/m/www' '" + dir + "/m/root' '" + dir + "/m/top' '" + dir +
                 "/m/var-www' '" + dir + "/m/data' '" + dir + "/m/work' '" + dir + "/m/tmpfs' '" +
                 dir + "/m/proc' 2>/dev/null")
                    .c_str());
    return 0;
}

// Loop devices outlive the namespace: detach those of the images.
void detach_loops(const std::string &dir)
{
    for (const char *img : {"b.img", "e.img", "f.img"})
        std::system(("losetup -j '" + dir + "/" + img +
                     "' -n -O NAME 2>/dev/null | "
                     "xargs -r -n1 losetup -d 2>/dev/null")
                        .c_str());
}

} // namespace

TEST(RealMounts, EveryFileOfTheMountedFilesystemsIsWalkedOnce)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount";
    for (const char *tool : {"mkfs.btrfs", "btrfs", "mkfs.ext4", "losetup", "mount", "umount"})
        if (!have_tool(tool))
            GTEST_SKIP() << tool
                         << " is not installed (mkfs.btrfs and btrfs: apt-get install btrfs-progs)";
    TempDir tmp;
    char buf[PATH_MAX];
    ASSERT_NE(realpath(tmp.path().c_str(), buf), nullptr);
    std::string dir = buf;

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(map_and_walk(dir));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    detach_loops(dir);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == no_namespace)
        GTEST_SKIP() << "no private mount namespace can be made here";
    ASSERT_EQ(WEXITSTATUS(status), 0) << read_file(dir + "/log");

    // The btrfs top level holds @ and @home: it alone is walked, and the subvolume
    // mounts and the bind are SUBSTs of it. The whole ext4 filesystem is walked, not
    // the bind of its subdirectory that comes first; its directory mounted over
    // itself is walked as part of it. The volume is the only way to its files and is
    // walked (O.TXT lies outside it). The tmpfs and proc get no letter.
    EXPECT_EQ(read_file(dir + "/result"), "drive subst m/root\n"
                                          "drive subst m/root/home\n"
                                          "drive subst m/var-www\n"
                                          "drive subst m/www\n"
                                          "drive walked m/data\n"
                                          "drive walked m/data/www\n"
                                          "drive walked m/top\n"
                                          "drive walked m/work\n"
                                          "file A.TXT\n"
                                          "file D.TXT\n"
                                          "file H.TXT\n"
                                          "file T.TXT\n"
                                          "file V.TXT\n"
                                          "file W.TXT\n"
                                          "file W2.TXT\n");
}
