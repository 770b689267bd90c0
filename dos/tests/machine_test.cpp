// Tests of the machine: KESTRO_DRIVES, the default map from the mount table, kinds,
// true names, LASTDRIVE and the number of logical drives, the current drive and
// directories, KESTRO_DOSVER, and the start-up errors.
#include "dos/dosint.h"
#include "dos/drive.h"
#include "dos/tests/dos_test.h"
#include "dos/truename.h"
#include "dos/version.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace {

// Builds descriptions of a DOS machine, installs them and asks the installed machine about its
// drives. A description comes from drive text, from a mount table, from environment variables or
// straight from code, and the early tests check the parsed description before anything is
// installed. Installing checks it, fills in what was left out and replaces the one machine that
// the query calls then use. An install must therefore come before the queries, and the fixture
// resets that shared machine around each of its tests. Small helpers turn failures into text, so a
// failed call shows up in a plain comparison.
std::string real(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// The kind is left ungiven here, so installing has to work it out from the directory, the other
// drives and the mount table.
dos_drive_spec drive(char letter, const std::string &dir)
{
    dos_drive_spec d;
    d.letter = letter;
    d.dir = dir;
    return d;
}

// Fixes the kind, so that nothing is derived for it. An empty true name means that none was given.
dos_drive_spec drive(char letter, dos_drive_kind kind, const std::string &dir,
                     const std::string &truename = "")
{
    dos_drive_spec d = drive(letter, dir);
    d.kind_given = true;
    d.kind = kind;
    d.truename = truename;
    return d;
}

// The failure text cannot be mistaken for a result, since a true name starts with a drive letter
// or two backslashes.
std::string truename(const char *path)
{
    std::string t;
    return dos_truename(path, t) == 0 ? t : "(failed)";
}

// Numbers here count from 1 for A:, with 0 for the current drive, while dos_get_drive and
// dos_select_drive count A: as 0. An empty result is a drive's root and so differs from "(none)".
std::string curdir(int drive)
{
    std::string d;
    return dos_get_curdir(drive, d) == 0 ? d : "(none)";
}

class MachineTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dos_machine_reset();
        // The path is resolved because drives, mount points and the working directory are matched
        // as paths, and the temporary directory may itself be reached through a link.
        root = real(tmp.path());
        spec.cwd = root;
        // A table with just a root mount keeps the real mounts of the host out of the tests; those
        // that need more append lines to it.
        spec.mounts = "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n";
    }
    void TearDown() override { dos_machine_reset(); }
    int install() { return dos_machine_install(spec, error); }
    // Makes each missing level in turn: the loop stops at every "/" after the root and at the end,
    // so "c/work" makes "c" and then "c/work". Tests call it with overlapping paths, so a level
    // that exists already must be accepted.
    std::string sub(const std::string &rel)
    {
        std::string p = root + "/" + rel;
        for (size_t i = root.size() + 1; i <= p.size(); i++)
            if (i == p.size() || p[i] == '/')
                make_dir(p.substr(0, i));
        return p;
    }
    EnvGuard env;
    TempDir tmp;
    std::string root, error;
    dos_machine_spec spec;
};

} // namespace

// ---- KESTRO_DRIVES

TEST(DrivesText, ParsesEntriesKindsAndTrueNames)
{
    dos_machine_spec spec;
    std::string error;
    // One text covers the whole grammar: small letters, blanks around an entry, empty entries
    // between semicolons, an optional kind before the directory and an optional true name after a
    // second "=". The true name is kept as written; its closing backslash is settled at install.
    ASSERT_EQ(
        dos_parse_drives(" c:=/home/me/photos ;D:=/media/usb;;F:=NET:/mnt/nas=\\\\NAS\\SHARE\\;"
                         "g:=subst:rel/dir;H:=join:/x;I:=local:/y=C:\\Y",
                         spec, error),
        1)
        << error;
    ASSERT_EQ(spec.drives.size(), 6u);
    const struct {
        char letter;
        bool kind_given;
        dos_drive_kind kind;
        const char *dir, *truename;
    } want[] = {
        {'C', false, DRIVE_LOCAL, "/home/me/photos", ""},
        {'D', false, DRIVE_LOCAL, "/media/usb", ""},
        {'F', true, DRIVE_NET, "/mnt/nas", "\\\\NAS\\SHARE\\"},
        {'G', true, DRIVE_SUBST, "rel/dir", ""},
        {'H', true, DRIVE_JOIN, "/x", ""},
        {'I', true, DRIVE_LOCAL, "/y", "C:\\Y"},
    };
    for (size_t i = 0; i < 6; i++) {
        EXPECT_EQ(spec.drives[i].letter, want[i].letter);
        EXPECT_EQ(spec.drives[i].kind_given, want[i].kind_given) << want[i].letter;
        // The kind means something only when it was given, so for the other entries it is not
        // compared.
        if (want[i].kind_given) {
            EXPECT_EQ(spec.drives[i].kind, want[i].kind) << want[i].letter;
        }
        EXPECT_EQ(spec.drives[i].dir, want[i].dir);
        EXPECT_EQ(spec.drives[i].truename, want[i].truename);
    }
}

TEST(DrivesText, EveryMalformedEntryGetsAOneLineMessageNamingIt)
{
    // Each row holds the text, the entry the message must quote and part of the reason. In
    // "C=net:/x" the colon comes after the "=", so it does not count as the drive's colon. A true
    // name has to start like a drive path or a network name, so "NAS" is refused, and so is an
    // empty one.
    const struct {
        const char *text, *entry, *why;
    } cases[] = {
        {"C=/x", "C=/x", "no colon"},
        {"C/x", "C/x", "no colon"},
        {"C=net:/x", "C=net:/x", "no colon"},
        {"C:/x", "C:/x", "no \"=\""},
        {"C:", "C:", "no \"=\""},
        {"1:=/x", "1:=/x", "not a drive letter"},
        {"CD:=/x", "CD:=/x", "not a drive letter"},
        {"\xc3\x84:=/x", "\xc3\x84:=/x", "not a drive letter"},
        {":=/x", ":=/x", "no drive letter"},
        {"C:=foo:/x", "C:=foo:/x", "unknown kind \"foo\""},
        {"C:=", "C:=", "no directory"},
        {"C:=net:", "C:=net:", "no directory"},
        {"C:==\\\\A\\B", "C:==\\\\A\\B", "no directory"},
        {"C:=/x=", "C:=/x=", "true name"},
        {"C:=/x=NAS", "C:=/x=NAS", "true name"},
        {"C:=/a;D:=/b;c:=/c", "c:=/c", "already mapped"},
        {"C:=/a;;bad", "bad", "no colon"},
        // Control characters inside an entry are shown escaped, on the one line.
        {"C:=/x\ny=NAS", "C:=/x\\ny=NAS", "true name"},
        {"C\t:=/x", "C\\t:=/x", "\"C\\t\" is not a drive letter"},
        {"C:=/a\r\x01\x7f=b", "C:=/a\\r\\x01\\x7F=b", "true name"},
    };
    for (const auto &c : cases) {
        dos_machine_spec spec;
        std::string error;
        EXPECT_EQ(dos_parse_drives(c.text, spec, error), -1) << c.text;
        // The quotes are part of the search, so the message must hold the faulty entry alone, not
        // the whole text: for "C:=/a;;bad" it is "bad".
        EXPECT_NE(error.find(std::string("\"") + c.entry + "\""), std::string::npos) << error;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    dos_machine_spec spec;
    std::string error;
    // Blanks and separators alone are an error too; they do not fall back to a default map.
    EXPECT_EQ(dos_parse_drives(" ; ", spec, error), -1);
    EXPECT_NE(error.find("maps no drive"), std::string::npos);
}

// ---- the default map from the mount table

namespace {

// The root mount deliberately is not the first line. Among the real disks stand pseudo
// filesystems, a bind of a single file, an escaped blank in a path and, at the end, two broken
// lines: one is no mount line, the other lacks the "-" field.
const char *const fixture =
    "22 1 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:5 - proc proc rw\n"
    "23 1 0:22 / /sys rw,nosuid,nodev,noexec,relatime shared:6 - sysfs sysfs rw\n"
    "24 23 0:23 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 rw\n"
    "25 23 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "1 0 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
    "26 1 0:5 / /dev rw,nosuid,relatime shared:2 - devtmpfs udev rw,size=8g,mode=755\n"
    "27 1 0:25 / /run rw,nosuid,nodev,noexec,relatime shared:12 - tmpfs tmpfs rw,mode=755\n"
    "28 1 0:26 / /tmp rw,nosuid,nodev shared:13 - tmpfs tmpfs rw\n"
    "29 1 8:2 / /home rw,relatime shared:30 - ext4 /dev/sda2 rw\n"
    "30 1 0:50 / /mnt/nas rw,relatime shared:40 - nfs4 nas.example:/export/photos rw,vers=4.2\n"
    "31 1 0:51 / /mnt/share rw,relatime shared:41 - cifs //fileserver/public rw,vers=3.1.1\n"
    "32 29 8:2 /me/projects /srv/projects rw,relatime shared:30 - ext4 /dev/sda2 rw\n"
    "33 1 8:1 / /mnt/again rw,relatime - ext4 /dev/sda1 rw\n"
    "34 27 8:17 / /run/media/me/USB\\040STICK rw,nosuid,nodev - vfat /dev/sdb1 rw\n"
    "35 1 8:3 / /boot/efi rw,relatime shared:31 - vfat /dev/sda3 rw,fmask=0077\n"
    "36 1 0:60 / /var/lib/docker/overlay2/abc/merged rw - overlay overlay rw,lowerdir=/l\n"
    "37 1 8:1 /etc/hostname /etc/hostname rw - ext4 /dev/sda1 rw\n"
    "38 1 0:70 / /media/backup rw - zfs tank/backup rw\n"
    "39 1 0:71 / /mnt/ssh rw - fuse.sshfs me@host.example:/srv rw\n"
    "40 1 0:72 / /mnt/pseudo rw - fuse.portal portal rw\n"
    "not a mount line at all\n"
    "41 1 8:9 / /incomplete rw\n";

// Takes the place of the look at the disk, so the map does not depend on which directories the
// host has. It refuses just the one file that is bound in the tables.
bool every_path_is_dir(const std::string &path) { return path != "/etc/hostname"; }

std::string map_text(const dos_machine_spec &spec)
{
    // Indexed by the kind's value, so the order here must follow the enumeration. A drive whose
    // kind was not given prints "?", because its kind is not yet known.
    static const char *kinds[] = {"local", "net", "join", "subst"};
    std::string out;
    for (const dos_drive_spec &d : spec.drives) {
        out += std::string(1, d.letter) + ":=" + (d.kind_given ? kinds[d.kind] : "?") + ":" + d.dir;
        if (!d.source.empty())
            out += "<" + d.source + ">";
        out += ";";
    }
    return out;
}

} // namespace

TEST(DefaultMap, RealFilesystemsGetLettersInMountTableOrder)
{
    dos_machine_spec spec;
    ASSERT_EQ(dos_default_map(dos_mounts_parse(fixture), spec, every_path_is_dir), 1);
    // The root gets C: wherever it stands in the table, and the rest get letters in table order.
    // The temporary, overlay and portal mounts get none. "/srv/projects" shows a directory of the
    // filesystem already mounted at "/home", so it becomes a SUBST and not a second copy of the
    // files.
    EXPECT_EQ(map_text(spec),
              "C:=?:/;"
              "D:=join:/home;"
              "E:=net:/mnt/nas<nas.example:/export/photos>;"
              "F:=net:/mnt/share<//fileserver/public>;"
              "G:=subst:/srv/projects;"           // a bind mount of a subdirectory
              "H:=subst:/mnt/again;"              // the root filesystem mounted again
              "I:=local:/run/media/me/USB STICK;" // below a tmpfs: no walk reaches it
              "J:=join:/boot/efi;"
              "K:=join:/media/backup;"
              "L:=net:/mnt/ssh<me@host.example:/srv>;");
    // This list is for mounts that found no letter; here there were letters enough.
    EXPECT_TRUE(spec.joined.empty());
}

TEST(DefaultMap, BtrfsSubvolumesAreFilesystemsOfTheirOwn)
{
    // All four lines carry device 0:35, so the device alone cannot tell them apart; the mount's
    // root has to. "/@home" is not inside "/@", although it starts with the same characters:
    // containment ends at a slash. "/@home/me/music" is inside "/@home" and becomes a SUBST.
    const char *btrfs =
        "40 1 0:35 /@ / rw,relatime - btrfs /dev/nvme0n1p2 rw,ssd,subvol=/@\n"
        "41 40 0:35 /@home /home rw,relatime - btrfs /dev/nvme0n1p2 "
        "rw,ssd,subvolid=257,subvol=/@home\n"
        "42 41 0:35 /@home/me/music /srv/music rw - btrfs /dev/nvme0n1p2 rw,subvol=/@home\n"
        "43 40 0:35 /@ /mnt/again rw - btrfs /dev/nvme0n1p2 rw,subvol=/@\n";
    dos_machine_spec spec;
    ASSERT_EQ(dos_default_map(dos_mounts_parse(btrfs), spec, every_path_is_dir), 1);
    EXPECT_EQ(map_text(spec), "C:=?:/;D:=join:/home;E:=subst:/srv/music;F:=subst:/mnt/again;");
}

TEST(DefaultMap, OnlyOneMountOfTheSameFilesIsWalked)
{
    // Mounts of one filesystem whose roots hold one another show the same files: the
    // widest root is walked (the root mount always), whatever the order of the table;
    // the rest are SUBSTs of it. Roots apart from each other are walked each.
    const struct {
        // In the pool layout "/data/photos" is met first, but the mount of "/" on the same device
        // holds it, so the later one is joined and the earlier one becomes a SUBST; the letters
        // still follow the table. In the container "/work" and "/other" have separate roots and
        // are both joined, while "/cache" lies inside the first of them.
        const char *layout, *table, *map;
    } cases[] = {
        {"btrfs: the top level mounted beside its subvolumes, a snapshot under /run",
         "40 1 0:35 /@ / rw - btrfs /dev/nvme0n1p2 rw,subvolid=256,subvol=/@\n"
         "41 40 0:35 /@home /home rw - btrfs /dev/nvme0n1p2 rw,subvolid=257,subvol=/@home\n"
         "42 40 0:35 / /top rw - btrfs /dev/nvme0n1p2 rw,subvolid=5,subvol=/\n"
         "43 40 0:26 / /run rw - tmpfs tmpfs rw\n"
         "44 43 0:35 /@/.snapshots/1/snapshot /run/snap rw - btrfs /dev/nvme0n1p2 "
         "rw,subvol=/@/.snapshots/1/snapshot\n",
         "C:=?:/;D:=join:/home;E:=subst:/top;F:=subst:/run/snap;"},
        {"btrfs: the root a snapshot, the snapshots' subvolume mounted too",
         "40 1 0:35 /@/.snapshots/1/snapshot / rw - btrfs /dev/vda2 "
         "rw,subvol=/@/.snapshots/1/snapshot\n"
         "41 40 0:35 /@/.snapshots /.snapshots rw - btrfs /dev/vda2 rw,subvol=/@/.snapshots\n"
         "42 40 0:35 /@/home /home rw - btrfs /dev/vda2 rw,subvol=/@/home\n",
         "C:=?:/;D:=subst:/.snapshots;E:=join:/home;"},
        {"btrfs: a pool under /mnt, one of its subvolumes mounted before it",
         "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
         "2 1 0:40 /data/photos /srv/photos rw - btrfs /dev/sdb rw,subvol=/data/photos\n"
         "3 1 0:40 / /mnt/pool rw - btrfs /dev/sdb rw,subvolid=5,subvol=/\n"
         "4 1 0:40 /backup /mnt/backup rw - btrfs /dev/sdb rw,subvol=/backup\n",
         "C:=?:/;D:=subst:/srv/photos;E:=join:/mnt/pool;F:=subst:/mnt/backup;"},
        {"a bind of a subdirectory before the whole filesystem",
         "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
         "2 1 7:0 /www /var/www rw - ext4 /dev/loop0 rw\n"
         "3 1 7:0 / /data rw - ext4 /dev/loop0 rw\n"
         "4 1 7:0 /www/img /srv/img rw - ext4 /dev/loop0 rw\n",
         "C:=?:/;D:=subst:/var/www;E:=join:/data;F:=subst:/srv/img;"},
        {"a container: overlay root, volumes bound from a filesystem mounted nowhere else",
         "500 480 0:60 / / rw - overlay overlay rw,lowerdir=/l,upperdir=/u,workdir=/w\n"
         "501 500 0:61 / /proc rw - proc proc rw\n"
         "502 500 254:1 /var/lib/docker/volumes/w/_data /work rw - ext4 /dev/vda1 rw\n"
         "503 500 254:1 /var/lib/docker/containers/abc/hostname /etc/hostname rw - ext4 /dev/vda1 "
         "rw\n"
         "504 500 254:1 /var/lib/docker/volumes/w/_data/cache /cache rw - ext4 /dev/vda1 rw\n"
         "505 500 254:1 /var/lib/docker/volumes/o/_data /other rw - ext4 /dev/vda1 rw\n",
         "C:=?:/;D:=join:/work;E:=subst:/cache;F:=join:/other;"},
        {"directories mounted at their own place: the same files, not a copy",
         "40 1 0:35 /@ / rw - btrfs /dev/nvme0n1p2 rw,subvol=/@\n"
         "41 40 0:35 /@/var/lib/machines /var/lib/machines rw - btrfs /dev/nvme0n1p2 "
         "rw,subvol=/@/var/lib/machines\n"
         "42 40 0:35 /@/srv /srv rw - btrfs /dev/nvme0n1p2 rw,subvol=/@\n"
         "43 40 0:35 /@/srv /mnt/srv rw - btrfs /dev/nvme0n1p2 rw,subvol=/@\n"
         "44 40 7:0 / /data rw - ext4 /dev/loop0 rw\n"
         "45 44 7:0 /www /data/www rw - ext4 /dev/loop0 rw\n",
         "C:=?:/;D:=join:/var/lib/machines;E:=join:/srv;F:=subst:/mnt/srv;G:=join:/data;"
         "H:=join:/data/www;"},
    };
    for (const auto &c : cases) {
        dos_machine_spec spec;
        // The last layout turns on place: "/@/srv" mounted at "/srv" sits where the root mount
        // would show it anyway and is joined, but the same directory at "/mnt/srv" is a second
        // view and becomes a SUBST.
        ASSERT_EQ(dos_default_map(dos_mounts_parse(c.table), spec, every_path_is_dir), 1);
        EXPECT_EQ(map_text(spec), c.map) << c.layout;
    }
}

TEST(DefaultMap, OvermountedEntriesAndLettersPastZ)
{
    std::string text = "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                       "2 1 8:2 / /data rw - ext4 /dev/sda2 rw\n"
                       "3 1 8:3 / /data rw - xfs /dev/sda3 rw\n"; // hides the mount below it
    // Thirty mounts on thirty devices are more than the letters left. C: and D: are taken by "/"
    // and "/data", so E: to Z: hold 22 of them, numbers 0 to 21.
    for (int i = 0; i < 30; i++)
        text += std::to_string(10 + i) + " 1 7:" + std::to_string(i) + " / /snap/app/" +
                std::to_string(i) + " ro - squashfs /dev/loop" + std::to_string(i) + " ro\n";
    text += "50 1 7:25 / /mnt/again rw - squashfs /dev/loop25 ro\n"; // joined once already
    dos_machine_spec spec;
    ASSERT_EQ(dos_default_map(dos_mounts_parse(text.c_str()), spec, every_path_is_dir), 1);
    ASSERT_EQ(spec.drives.size(), 24u); // C: to Z:
    // "/data" appears once, though two lines mount something there: the later mount covers the
    // earlier.
    EXPECT_EQ(spec.drives[1].dir, "/data");
    EXPECT_EQ(spec.drives[2].dir, "/snap/app/0");
    EXPECT_EQ(spec.drives.back().letter, 'Z');
    EXPECT_EQ(spec.drives.back().dir, "/snap/app/21");
    // The rest are still joined into the walk of C:, without a letter.
    ASSERT_EQ(spec.joined.size(), 8u);
    EXPECT_EQ(spec.joined[0], "/snap/app/22");
    EXPECT_EQ(spec.joined.back(), "/snap/app/29");
}

TEST(DefaultMap, MountPointsThatAreNotDirectoriesGetNoLetter)
{
    TempDir tmp;
    make_dir(tmp.file("disk"));
    write_file(tmp.file("file"), "");
    std::string text = "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                       "2 1 8:2 / " +
                       tmp.file("file") +
                       " rw - ext4 /dev/sda2 rw\n"
                       "3 1 8:3 / " +
                       tmp.file("disk") +
                       " rw - ext4 /dev/sda3 rw\n"
                       "4 1 8:4 / " +
                       tmp.file("missing") + " rw - ext4 /dev/sda4 rw\n";
    dos_machine_spec spec;
    std::string error;
    // No directory check is passed in here, so the real disk decides. A file and a missing path
    // use up no letter: "disk" gets D:, though it stands third in the table.
    ASSERT_EQ(dos_parse_mountinfo(text.c_str(), spec, error), 1);
    ASSERT_EQ(spec.drives.size(), 2u);
    EXPECT_EQ(spec.drives[1].dir, tmp.file("disk"));
    // An empty or unreadable table still gives C: = /.
    ASSERT_EQ(dos_parse_mountinfo("", spec, error), 1);
    EXPECT_EQ(map_text(spec), "C:=?:/;");
}

TEST(MountTable, FieldsAndEscapes)
{
    // The number of optional fields before the "-" varies, so the type and source must be found
    // from the "-" and not by position. An escape is a backslash and exactly three octal digits:
    // "\0402" is a blank followed by "2". 134 is a backslash and 011 a tab.
    auto m =
        dos_mounts_parse("36 35 98:0 /mnt1 /mnt\\0402 rw,noatime master:1 propagate_from:2 - ext3 "
                         "/dev/root rw,errors=continue\n"
                         "37 35 0:40 / /a\\134b\\011c rw - nfs srv:/x rw\n");
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].id, 36);
    EXPECT_EQ(m[0].parent, 35);
    EXPECT_EQ(m[0].major, 98u);
    EXPECT_EQ(m[0].minor, 0u);
    EXPECT_EQ(m[0].root, "/mnt1");
    EXPECT_EQ(m[0].point, "/mnt 2");
    EXPECT_EQ(m[0].fstype, "ext3");
    EXPECT_EQ(m[0].source, "/dev/root");
    EXPECT_EQ(m[0].super_opts, "rw,errors=continue");
    EXPECT_EQ(m[1].point, "/a\\b\tc");
}

TEST(MountTable, UncNamesFromNetworkSources)
{
    // Both styles of source end up alike: slashes turned, a user name before "@" dropped, and one
    // backslash at the end. Brackets around an address protect its colons, so the host ends at the
    // ":" after them. Without a host the result is empty.
    const struct {
        const char *source, *unc;
    } cases[] = {
        {"//srv/share", "\\\\srv\\share\\"},
        {"//srv/share/sub/", "\\\\srv\\share\\sub\\"},
        {"\\\\SRV\\SHARE", "\\\\SRV\\SHARE\\"},
        {"srv:/export", "\\\\srv\\export\\"},
        {"srv:/export/photos", "\\\\srv\\export\\photos\\"},
        {"srv:/", "\\\\srv\\"},
        {"me@host:/srv", "\\\\host\\srv\\"},
        {"[fe80::1]:/x", "\\\\[fe80::1]\\x\\"},
        {"drvfs", ""},
        {"//", ""},
        {":/x", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dos_unc_from_source(c.source), c.unc) << c.source;
}

// ---- installing a machine: kinds, true names, drives

TEST_F(MachineTest, KindsAreDerivedWhenLeftOut)
{
    std::string nas = sub("nas"), work = sub("c/work"), usb = sub("usb"), disk = sub("c/disk");
    spec.mounts += "30 1 0:50 / " + nas + " rw - nfs srv:/export rw\n";
    spec.mounts += "31 1 8:17 / " + disk + " rw - ext4 /dev/sdb1 rw\n";
    // C: and G: share one directory, D: and H: lie below it, E: lies beside it, and F: is a
    // network mount. Their order in the list is their order in the machine's table only because
    // the letters happen to run on.
    spec.drives = {drive('C', root + "/c"), drive('D', work),        drive('E', usb),
                   drive('F', nas),         drive('G', root + "/c"), drive('H', disk)};
    spec.cwd = root + "/c";
    ASSERT_EQ(install(), 1) << error;
    // The machine's table is indexed by letter, with A: as 0, so 2 is C: and 7 is H:.
    dos_machine *m = dos_machine_get();
    EXPECT_EQ(m->drives[2].kind, DRIVE_LOCAL);
    EXPECT_EQ(m->drives[3].kind, DRIVE_SUBST); // strictly inside C:
    EXPECT_EQ(m->drives[4].kind, DRIVE_LOCAL);
    EXPECT_EQ(m->drives[5].kind, DRIVE_NET);   // on an NFS mount
    EXPECT_EQ(m->drives[6].kind, DRIVE_LOCAL); // the same directory is not inside
    EXPECT_EQ(m->drives[7].kind, DRIVE_LOCAL); // a filesystem of its own, not on C:'s walk
    EXPECT_EQ(truename("H:\\X"), "H:\\X");
    // "disk" is a filesystem of its own with its own letter, so a path that enters it through C:
    // is named by H:. One file thus has one true name by either way.
    EXPECT_EQ(truename("C:\\DISK\\X"), "H:\\X");
}

TEST_F(MachineTest, TrueNames)
{
    std::string nas = sub("nas"), work = sub("c/work");
    sub("c/work/Sub");
    sub("explicit");
    spec.mounts += "30 1 0:50 / " + nas + " rw - cifs //server/share rw\n";
    // J: and D: are the same directory under different kinds, and N: and A: share another, so the
    // table can show that the kind and an explicit true name decide the result and not the
    // directory alone.
    spec.drives = {drive('C', root + "/c"),
                   drive('D', DRIVE_SUBST, work),
                   drive('E', root + "/c"), // an ASSIGN of C:
                   drive('F', nas),
                   drive('N', DRIVE_NET, root + "/explicit", "\\\\NAS\\VOL"),
                   drive('J', DRIVE_JOIN, work),
                   drive('A', DRIVE_LOCAL, root + "/explicit"),
                   drive('S', DRIVE_SUBST, work, "C:\\WORK"),
                   drive('T', DRIVE_SUBST, work, "C:\\WORK\\"),
                   drive('R', DRIVE_SUBST, work, "C:\\")};
    spec.cwd = root + "/c";
    ASSERT_EQ(install(), 1) << error;
    // Parts that exist take the spelling of the disk, and missing ones stay as typed: "sub"
    // becomes "Sub", "NEW.DB" is kept. A drive's root ends in a backslash, as does the root of a
    // share, but any other directory does not. ".." at the root stays there.
    const struct {
        const char *path, *truename;
    } cases[] = {
        {"C:\\", "C:\\"},
        {"C:\\WORK", "C:\\work"},
        {"C:\\work\\sub\\NEW.DB", "C:\\work\\Sub\\NEW.DB"},
        {"D:\\", "C:\\work"},
        {"D:\\SUB\\..\\SUB\\.", "C:\\work\\Sub"},
        {"E:\\", "C:\\"},
        {"E:\\WORK\\", "C:\\work"},
        {"F:\\", "\\\\server\\share\\"},
        {"F:\\DIR\\FILE", "\\\\server\\share\\DIR\\FILE"},
        {"N:\\", "\\\\NAS\\VOL\\"}, // an explicit true name wins over A:
        {"N:\\X", "\\\\NAS\\VOL\\X"},
        {"A:\\X", "A:\\X"},
        {"J:\\", "C:\\work"},
        {"C:\\..\\..", "C:\\"},
        {"c:/work/", "C:\\work"},
        // An explicit drive path is written as a derived one: C:\WORK, C:\ for a root.
        {"S:\\", "C:\\WORK"},
        {"S:\\SUB", "C:\\WORK\\Sub"},
        {"T:\\", "C:\\WORK"},
        {"R:\\", "C:\\"},
        {"R:\\SUB", "C:\\Sub"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(truename(c.path), c.truename) << c.path;
    // These letters have no drive, so the call fails instead of echoing the path.
    std::string t;
    EXPECT_EQ(dos_truename("Q:\\", t), -1);
    EXPECT_EQ(dos_truename("B:\\", t), -1);
}

TEST_F(MachineTest, NetworkTrueNameOfADirectoryInsideTheShare)
{
    std::string nas = sub("nas");
    std::string photos = sub("nas/photos");
    sub("nas/photos/Sub");
    spec.mounts += "30 1 0:50 / " + nas + " rw - nfs4 srv:/export rw\n";
    // One place has one text, whether or not the share has a letter of its own, and
    // whichever letter comes first: only the share ends in a backslash.
    const struct {
        std::vector<dos_drive_spec> drives;
    } maps[] = {
        {{drive('C', root), drive('F', photos)}},
        {{drive('C', root), drive('E', nas), drive('F', photos)}},
        {{drive('C', root), drive('F', photos), drive('G', nas)}},
    };
    for (const auto &map : maps) {
        spec.drives = map.drives;
        ASSERT_EQ(install(), 1) << error;
        // Just "\\srv\export" is the share, so a directory inside it is written without a closing
        // backslash even when it is the root of a drive.
        EXPECT_EQ(truename("F:\\"), "\\\\srv\\export\\photos");
        EXPECT_EQ(truename("F:\\SUB\\X"), "\\\\srv\\export\\photos\\Sub\\X");
        EXPECT_EQ(truename("C:\\NAS\\PHOTOS\\X"), "\\\\srv\\export\\photos\\X"); // not on C:'s walk
    }
}

TEST_F(MachineTest, NetworkTrueNameOfABindOfTheShare)
{
    // The default map of a share and a bind of one of its directories elsewhere: the
    // bind's root is the same place as the share's directory.
    std::string nas = sub("nas"), bind = sub("bind");
    sub("nas/dir");
    // The second line has the same device and source but "/dir" as its root. Both the source and
    // that root are needed to name the bind, because its own path says nothing of the share.
    spec.mounts += "30 1 0:50 / " + nas +
                   " rw - nfs4 nas.local:/export/data rw\n"
                   "31 1 0:50 /dir " +
                   bind + " rw - nfs4 nas.local:/export/data rw\n";
    // The table is kept aside and put back once the map is built, so the install works from the
    // same mounts whatever the call does to the description.
    std::string mounts = spec.mounts;
    ASSERT_EQ(dos_default_map(dos_mounts_parse(mounts.c_str()), spec, every_path_is_dir), 1);
    spec.mounts = mounts;
    ASSERT_EQ(install(), 1) << error;
    EXPECT_EQ(truename("D:\\DIR"), "\\\\nas.local\\export\\data\\dir");
    EXPECT_EQ(truename("E:\\"), "\\\\nas.local\\export\\data\\dir");
    EXPECT_EQ(truename("D:\\"), "\\\\nas.local\\export\\data\\");
    // The same through a spec built in code, with the source and the bind's root.
    dos_drive_spec d = drive('F', DRIVE_NET, bind);
    // With the mount table cleared below, the name can come from these two fields alone: the
    // source gives "\\nas.local\export\data" and the directory adds "dir", its closing slash
    // dropped.
    d.source = "nas.local:/export/data";
    d.source_dir = "dir/";
    spec.drives = {drive('C', sub("c")), d};
    spec.cwd = root + "/c";
    spec.mounts.clear();
    ASSERT_EQ(install(), 1) << error;
    EXPECT_EQ(truename("F:\\"), "\\\\nas.local\\export\\data\\dir");
}

TEST_F(MachineTest, ExplicitTrueNamesAreWrittenAsDerivedOnes)
{
    sub("x");
    // The closing backslash depends on depth, not on how it was typed: a server, or a server and
    // share, ends in exactly one, anything deeper in none. A bare drive root such as "C:\" keeps
    // its own.
    const struct {
        const char *given, *want;
    } cases[] = {
        {"\\\\NAS\\VOL", "\\\\NAS\\VOL\\"},
        {"\\\\NAS\\VOL\\\\", "\\\\NAS\\VOL\\"},
        {"\\\\NAS", "\\\\NAS\\"},
        {"\\\\NAS\\", "\\\\NAS\\"},
        {"\\\\NAS\\VOL\\DIR\\", "\\\\NAS\\VOL\\DIR"},
        {"\\\\NAS\\VOL\\DIR", "\\\\NAS\\VOL\\DIR"},
        {"C:\\WORK\\\\", "C:\\WORK"},
        {"C:\\", "C:\\"},
    };
    for (const auto &c : cases) {
        spec.drives = {drive('C', root), drive('N', DRIVE_NET, root + "/x", c.given)};
        ASSERT_EQ(install(), 1) << error;
        EXPECT_EQ(truename("N:\\"), c.want) << c.given;
    }
}

TEST_F(MachineTest, LastDriveAndTheNumberOfLogicalDrives)
{
    spec.cwd = sub("x");
    // Without a given last drive the count is at least 5, up to E:, and grows to the highest
    // mapped letter: H: makes it 8. With LASTDRIVE at D: the table has 4 entries, but F: is
    // mapped, so 6 logical drives are reported.
    const struct {
        std::vector<char> letters;
        char lastdrive;
        int entries, logical;
    } cases[] = {
        {{'C'}, 0, 5, 5},     {{'A', 'C'}, 0, 5, 5},   {{'C', 'H'}, 0, 8, 8},
        {{'C'}, 'Z', 26, 26}, {{'C', 'F'}, 'D', 4, 6}, // F: exists past LASTDRIVE
        {{'C'}, 'c', 3, 3},
    };
    for (const auto &c : cases) {
        spec.drives.clear();
        for (char l : c.letters)
            spec.drives.push_back(drive(l, root + "/x"));
        spec.lastdrive = c.lastdrive;
        ASSERT_EQ(install(), 1) << error;
        dos_machine *m = dos_machine_get();
        EXPECT_EQ(m->lastdrive - 'A' + 1, c.entries);
        // Selecting the drive that is current already changes nothing; the call is made for the
        // count it returns.
        EXPECT_EQ(dos_select_drive(dos_get_drive()), c.logical);
    }
    spec.lastdrive = '9';
    EXPECT_EQ(install(), -1);
}

TEST_F(MachineTest, CurrentDriveAndDirectories)
{
    std::string deep = sub("c/home/me/work");
    sub("e");
    spec.drives = {drive('C', root + "/c"), drive('D', DRIVE_JOIN, root + "/c/home"),
                   drive('E', root + "/e"), drive('S', DRIVE_SUBST, root + "/c/home/me")};
    spec.cwd = deep;
    ASSERT_EQ(install(), 1) << error;
    EXPECT_EQ(dos_get_drive(), 2); // not the JOIN or SUBST drive, though their paths are longer
    // The result has neither a drive letter nor a leading backslash. 0 and 3 agree because C: is
    // the current drive.
    EXPECT_EQ(curdir(0), "home\\me\\work");
    EXPECT_EQ(curdir(3), "home\\me\\work");
    // D: contains the working directory too, but only the drive chosen at install starts inside
    // it; the others start at their root.
    EXPECT_EQ(curdir(4), "");
    EXPECT_EQ(curdir(5), "");
    EXPECT_EQ(curdir(2), "(none)");
    EXPECT_EQ(curdir(27), "(none)");
    // Relative names are taken from the current directory of their drive.
    char path[PATH_MAX];
    ASSERT_EQ(dos_host_path("KESTRO.CFG", path, sizeof path), 0);
    EXPECT_EQ(std::string(path), deep + "/KESTRO.CFG");
    ASSERT_EQ(dos_host_path("E:X", path, sizeof path), 0);
    EXPECT_EQ(std::string(path), root + "/e/X");
    ASSERT_EQ(dos_host_path("\\X", path, sizeof path), 0);
    EXPECT_EQ(std::string(path), root + "/c/X");
    // Selecting a drive; one that does not exist changes nothing.
    EXPECT_EQ(dos_select_drive(4), 19);
    EXPECT_EQ(dos_get_drive(), 4);
    EXPECT_EQ(curdir(0), "");
    EXPECT_EQ(dos_select_drive(7), 19);
    EXPECT_EQ(dos_select_drive(-1), 19);
    EXPECT_EQ(dos_select_drive(99), 19);
    EXPECT_EQ(dos_get_drive(), 4);
}

TEST_F(MachineTest, TheLongestDriveHoldsTheWorkingDirectory)
{
    std::string a = sub("a/b");
    spec.drives = {drive('C', root), drive('E', DRIVE_LOCAL, root + "/a")};
    spec.cwd = a;
    ASSERT_EQ(install(), 1) << error;
    // Both drives hold the directory; E: wins because its own directory is the longer, which
    // leaves just "b" as the current directory.
    EXPECT_EQ(dos_get_drive(), 4);
    EXPECT_EQ(curdir(0), "b");
    // Held only by a SUBST drive: that drive it is.
    spec.drives = {drive('S', DRIVE_SUBST, root + "/a")};
    ASSERT_EQ(install(), 1) << error;
    // A SUBST drive is passed over only while another kind holds the directory. S: is number 18
    // counted from A: as 0.
    EXPECT_EQ(dos_get_drive(), 18);
}

TEST_F(MachineTest, StartUpErrors)
{
    write_file(root + "/plain", "");
    sub("x");
    // Each row breaks one rule. "c" collides with "C" because letters are compared without regard
    // to case, and "@" is the character just before "A". The last two map nothing that holds the
    // working directory, the final one having no drives at all.
    const struct {
        std::vector<dos_drive_spec> drives;
        std::string cwd;
        const char *want;
    } cases[] = {
        {{drive('C', root + "/missing")}, root, "No such file or directory"},
        {{drive('C', root + "/plain")}, root, "is not a directory"},
        {{drive('C', "")}, root, "no directory"},
        {{drive('C', root), drive('c', root + "/x")}, root, "already mapped"},
        {{drive('@', root)}, root, "not a drive letter"},
        {{drive('C', root + "/x")}, root, "no drive holds the working directory"},
        {{}, root, "no drive holds the working directory"},
    };
    for (const auto &c : cases) {
        spec.drives = c.drives;
        spec.cwd = c.cwd;
        EXPECT_EQ(install(), -1);
        EXPECT_NE(error.find(c.want), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
    // The text is still the one from the last row. It must tell the user both ways out: map such a
    // drive, or start somewhere else.
    EXPECT_NE(error.find("map a drive that holds it"), std::string::npos) << error;
    EXPECT_NE(error.find("run Kestro from inside"), std::string::npos) << error;
    spec.major = 256;
    EXPECT_EQ(install(), -1);
}

TEST_F(MachineTest, AFailedInstallKeepsTheMachineBefore)
{
    spec.drives = {drive('C', root)};
    ASSERT_EQ(install(), 1);
    spec.drives = {drive('C', root + "/missing")};
    EXPECT_EQ(install(), -1);
    // The drive from the first install still answers, so a new machine replaces the old one only
    // after it has passed its checks. Drive 3 is unmapped and 26 lies past Z:; both give null.
    EXPECT_STREQ(dos_drive_dir(2), root.c_str());
    EXPECT_EQ(dos_drive_dir(3), nullptr);
    EXPECT_EQ(dos_drive_dir(26), nullptr);
}

TEST_F(MachineTest, VersionBuiltInCode)
{
    spec.drives = {drive('C', root)};
    spec.major = 3;
    spec.minor = 30;
    ASSERT_EQ(install(), 1);
    int major, minor;
    dos_version(&major, &minor);
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, 30);
}

// ---- the environment

TEST_F(MachineTest, EnvironmentDescribesTheMachine)
{
    sub("photos");
    sub("db");
    sub("nas");
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    // The map uses "." and "../photos", so the working directory must be known. It is restored
    // right after the call and before the result is asserted, because a failed assertion would
    // leave the whole test program in the temporary directory.
    ASSERT_EQ(chdir((root + "/db").c_str()), 0);
    env.set("KESTRO_DRIVES", "A:=.;C:=../photos;F:=net:" + root + "/nas=\\\\NAS\\SHARE\\");
    env.set("KESTRO_DOSVER", "3.0");
    env.set("KESTRO_LASTDRIVE", "g:");
    env.set("KESTRO_CONSOLE", "");
    int r = dos_machine_from_env(error);
    ASSERT_EQ(chdir(here), 0);
    ASSERT_EQ(r, 1) << error;
    EXPECT_STREQ(dos_drive_dir(0), (root + "/db").c_str()); // relative to the working directory
    EXPECT_STREQ(dos_drive_dir(2), (root + "/photos").c_str());
    // A: is current because "." put the working directory on it.
    EXPECT_EQ(dos_get_drive(), 0);
    EXPECT_EQ(truename("F:\\"), "\\\\NAS\\SHARE\\");
    int major, minor;
    dos_version(&major, &minor);
    EXPECT_EQ(major * 100 + minor, 300);
    // LASTDRIVE was given as "g:", so a small letter and a colon are accepted; G: is the 7th.
    EXPECT_EQ(dos_select_drive(0), 7);
}

TEST_F(MachineTest, EnvironmentErrors)
{
    env.set("KESTRO_CONSOLE", "");
    write_file(root + "/plain", "");
    std::string not_dir = "C:=" + root + "/plain";
    // The rows look for the variable and its value in the message, so the user can tell which
    // setting to change. A version needs digits after its dot, nothing behind them and a major
    // number in range, so "6.", "6.22x" and "300.1" are refused.
    const struct {
        std::string name, value, want;
    } cases[] = {
        {"KESTRO_DRIVES", not_dir,
         "KESTRO_DRIVES entry \"" + not_dir + "\": " + root + "/plain is not a directory"},
        {"KESTRO_DOSVER", "six", "KESTRO_DOSVER=\"six\""},
        {"KESTRO_DOSVER", "6.", "KESTRO_DOSVER"},
        {"KESTRO_DOSVER", "6.22x", "KESTRO_DOSVER"},
        {"KESTRO_DOSVER", "300.1", "KESTRO_DOSVER"},
        {"KESTRO_LASTDRIVE", "AB", "KESTRO_LASTDRIVE=\"AB\""},
        {"KESTRO_LASTDRIVE", "5", "KESTRO_LASTDRIVE"},
        {"KESTRO_DRIVES", "C:/x", "KESTRO_DRIVES entry \"C:/x\""},
        {"KESTRO_DRIVES", "C:=/no/such/dir/here", "KESTRO_DRIVES entry \"C:=/no/such/dir/here\""},
        {"KESTRO_DRIVES", "", "maps no drive"},
        // A directory that does not exist, its name holding a newline: one line still.
        {"KESTRO_DRIVES", "C:=/no/such\ndir",
         "KESTRO_DRIVES entry \"C:=/no/such\\ndir\": /no/such\\ndir: "},
        {"KESTRO_DOSVER", "6\n22", "KESTRO_DOSVER=\"6\\n22\""},
    };
    for (const auto &c : cases) {
        // A guard for each row keeps its bad value from reaching the next.
        EnvGuard inner;
        // A good map is set first, so rows for other variables fail by their own value; rows for
        // this variable overwrite it.
        inner.set("KESTRO_DRIVES", "C:=/");
        inner.set(c.name.c_str(), c.value);
        EXPECT_EQ(dos_machine_from_env(error), -1) << c.name << "=" << c.value;
        EXPECT_NE(error.find(c.want), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
    // Services used without a machine the environment can give fail cleanly.
    env.set("KESTRO_DRIVES", "C:/x");
    // The reset takes away the machine left from before, so the calls below have to cope without
    // one. Each answers with its own failure value: -1, null and -1.
    dos_machine_reset();
    EXPECT_EQ(dos_open("X"), -1);
    EXPECT_EQ(dos_drive_dir(2), nullptr);
    std::string d;
    EXPECT_EQ(dos_get_curdir(0, d), -1);
}

TEST_F(MachineTest, EnvironmentVersionForms)
{
    env.set("KESTRO_DRIVES", "C:=/");
    env.set("KESTRO_CONSOLE", "");
    // The part after the dot is read as a whole number and not as a fraction: "3.10" is minor 10,
    // not 1. Without a dot the minor number is 0.
    const struct {
        const char *text;
        int major, minor;
    } cases[] = {{"6.22", 6, 22}, {"3.0", 3, 0}, {"3.10", 3, 10}, {"2.11", 2, 11}, {"5", 5, 0}};
    for (const auto &c : cases) {
        env.set("KESTRO_DOSVER", c.text);
        ASSERT_EQ(dos_machine_from_env(error), 1) << error;
        int major, minor;
        dos_version(&major, &minor);
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(minor, c.minor);
    }
    env.unset("KESTRO_DOSVER");
    ASSERT_EQ(dos_machine_from_env(error), 1);
    int major, minor;
    dos_version(&major, &minor);
    // With the variable unset the version is 6.22. Major times 100 plus minor checks both numbers
    // in one comparison.
    EXPECT_EQ(major * 100 + minor, 622);
}

TEST_F(MachineTest, DefaultMapOfThisHost)
{
    env.unset("KESTRO_DRIVES");
    env.set("KESTRO_CONSOLE", "");
    // This uses the real mount table of the machine running the tests, so only what holds on any
    // Linux host is checked: C: is "/", which also holds any working directory.
    ASSERT_EQ(dos_machine_from_env(error), 1) << error;
    EXPECT_STREQ(dos_drive_dir(2), "/");
    EXPECT_EQ(truename("C:\\"), "C:\\");
    // Files under a pseudo filesystem still belong to the drive that holds their path.
    EXPECT_EQ(truename("C:\\PROC\\SELF"), "C:\\proc\\self");
}
