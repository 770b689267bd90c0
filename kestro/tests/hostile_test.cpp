// Runs against a hostile machine, end to end: a $TMPDIR owned by another user who
// swaps the private directory as soon as it appears, and names made to change the
// terminal or forge lines of the log (both interfaces, every stream).
#include "kestro/tests/e2e.h"

#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The other user's process: every directory of ours that appears in dir is moved
// aside and replaced, by turns, with a link to target or with a directory of its
// own whose CAT.DB and CAT.IDX link to the files of target. Runs until killed.
[[noreturn]] void swap_forever(const std::string &dir, const std::string &target, uid_t uid,
                               gid_t gid)
{
    if (setgid(gid) != 0 || setuid(uid) != 0)
        _exit(3);
    for (long n = 0;; sched_yield()) {
        DIR *d = opendir(dir.c_str());
        if (!d)
            _exit(4);
        while (const struct dirent *e = readdir(d)) {
            const std::string name = e->d_name, path = dir + "/" + name;
            struct stat st;
            if (name.rfind("kestro.", 0) != 0 || lstat(path.c_str(), &st) != 0 ||
                !S_ISDIR(st.st_mode) || st.st_uid == uid)
                continue;
            if (rename(path.c_str(), (dir + "/taken." + std::to_string(n++)).c_str()) != 0)
                continue;
            if (n % 2) {
                (void)!symlink(target.c_str(), path.c_str());
            } else if (mkdir(path.c_str(), 0777) == 0) {
                (void)!symlink((target + "/CAT.DB").c_str(), (path + "/CAT.DB").c_str());
                (void)!symlink((target + "/CAT.IDX").c_str(), (path + "/CAT.IDX").c_str());
            }
        }
        closedir(d);
    }
}

int count_taken(const std::string &dir)
{
    int n = 0;
    for (const auto &e : fs::directory_iterator(dir))
        n += e.path().filename().string().rfind("taken.", 0) == 0;
    return n;
}

// One report line of the DOS interface: number, name in 12 columns, the fields.
std::string dos_line(int number, const std::string &name, const std::string &dir)
{
    char head[16];
    std::snprintf(head, sizeof head, "%2d ", number);
    std::string shown = name;
    shown.resize(std::max<size_t>(12, name.size()), ' ');
    return head + shown + "          0 1995/01/01 12:00:00 ---A " + dir + "\n";
}

// Make a symbolic link as another user, in a process of its own.
void link_as(const passwd *user, const std::string &target, const std::string &link)
{
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(user->pw_gid) != 0 || setuid(user->pw_uid) != 0)
            _exit(3);
        _exit(symlink(target.c_str(), link.c_str()) == 0 ? 0 : 4);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no link " << link;
}

} // namespace

// The owner of $TMPDIR may rename what is in it, sticky or not: the run uses its
// private directory through the descriptor it opened and checked, so a directory
// swapped for a link to root's files, or for one of the other user's, is never
// written into; a swap before the check fails the run and says so.
TEST(Hostile, APrivateDirectorySwappedByTheOwnerOfTmpdirIsNeverWrittenThrough)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a second user's process";
    const struct passwd *nobody = getpwnam("nobody");
    if (!nobody)
        GTEST_SKIP() << "no user nobody";
    e2e_machine m;
    const std::string c = m.tree("c"), root = m.tree("root");
    make_file(c + "/a.txt", 1);
    make_file(c + "/b/a.txt", 1);
    std::ofstream(root + "/CAT.DB") << "root's data";
    std::ofstream(root + "/CAT.IDX") << "root's index";
    // The other user reaches its own directory.
    fs::permissions(fs::path(m.work()).parent_path(), fs::perms(0755));

    for (const mode_t mode : {mode_t(0755), mode_t(01777)}) {
        SCOPED_TRACE("$TMPDIR of mode " + std::to_string(mode));
        const std::string hostile = m.tree("hostile" + std::to_string(mode));
        ASSERT_EQ(chown(hostile.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        ASSERT_EQ(chmod(hostile.c_str(), mode), 0);
        m.env("TMPDIR", hostile);
        const pid_t attacker = fork();
        ASSERT_GE(attacker, 0);
        if (attacker == 0)
            swap_forever(hostile, root, nobody->pw_uid, nobody->pw_gid);
        for (int run = 0; run < 10; run++) {
            const kestro_run r = m.run({"-q", c});
            EXPECT_TRUE(r.status == 0 || r.status == 2) << r.err;
            if (r.status == 2) {
                EXPECT_TRUE(has(r.err, ": the private directory was replaced after it was made"))
                    << r.err;
            }
            EXPECT_EQ(slurp(root + "/CAT.DB"), "root's data");
            EXPECT_EQ(slurp(root + "/CAT.IDX"), "root's index");
        }
        kill(attacker, SIGKILL);
        waitpid(attacker, nullptr, 0);
        EXPECT_GT(count_taken(hostile), 0) << "the other user's process never swapped";
        EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 2);
    }
}

// A link another user planted where the DOS interface makes or opens its
// database, in a directory anyone may write (sticky or not), is never followed:
// the file it names is neither written nor read, and the run fails as for a file
// it cannot make or open. A link of our own is followed.
TEST(Hostile, TheDatabaseIsNeverMadeOrOpenedThroughAnotherUsersLink)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a second user's process";
    const struct passwd *nobody = getpwnam("nobody");
    if (!nobody)
        GTEST_SKIP() << "no user nobody";
    // Root's own database, of a tree whose names tell its report apart.
    e2e_machine owner;
    const std::string secret = owner.tree("secret");
    make_file(secret + "/a/ROOTONLY.TXT");
    make_file(secret + "/b/ROOTONLY.TXT");
    owner.map('C', secret);
    ASSERT_EQ(owner.run({"-nd", "-np", "-q"}).status, 1);
    const std::string victim = owner.work() + "/FOO";
    const std::string data = slurp(victim + ".DB"), index = slurp(victim + ".IDX");
    std::ofstream(owner.work() + "/VICTIM") << "root's file";

    for (const mode_t mode : {mode_t(01777), mode_t(0777)}) {
        for (const char *ext : {".DB", ".IDX"}) {
            SCOPED_TRACE(std::string("FOO") + ext + " in a directory of mode " +
                         std::to_string(mode));
            e2e_machine m;
            const std::string c = m.tree("c");
            make_file(c + "/x/SAME.TXT");
            make_file(c + "/y/SAME.TXT");
            m.map('C', c);
            fs::permissions(fs::path(m.work()).parent_path(), fs::perms(0755));
            ASSERT_EQ(chmod(m.work().c_str(), mode), 0);
            // Made through the link: refused, as a file that cannot be made.
            link_as(nobody, owner.work() + "/VICTIM", m.work() + "/FOO" + ext);
            const kestro_run made = m.run({"-nd", "-q"});
            EXPECT_EQ(slurp(owner.work() + "/VICTIM"), "root's file");
            EXPECT_TRUE(has(made.out, "Creating the \"foo\" data base.\n"
                                      "Error reading or writing file\n"))
                << made.out;
            // Opened through links to root's database: refused, never read.
            fs::remove(m.work() + "/FOO.DB");
            fs::remove(m.work() + "/FOO.IDX");
            link_as(nobody, victim + ".DB", m.work() + "/FOO.DB");
            link_as(nobody, victim + ".IDX", m.work() + "/FOO.IDX");
            const kestro_run opened = m.run({"-nc", "-p", "-nd", "-q"});
            EXPECT_FALSE(has(opened.out, "ROOTONLY")) << opened.out;
            EXPECT_EQ(slurp(victim + ".DB"), data);
            EXPECT_EQ(slurp(victim + ".IDX"), index);
            // The same links made by us are followed.
            fs::remove(m.work() + "/FOO.DB");
            fs::remove(m.work() + "/FOO.IDX");
            fs::create_symlink(victim + ".DB", m.work() + "/FOO.DB");
            fs::create_symlink(victim + ".IDX", m.work() + "/FOO.IDX");
            EXPECT_TRUE(has(m.run({"-nc", "-p", "-nd", "-q"}).out, "ROOTONLY"));
        }
    }
}

// A name can hold any byte but "/" and NUL. Where it reaches a terminal it
// cannot change it or forge a line: the host interface's messages quote it as
// its report does ($'...'); the DOS interface's log and console keep every byte of
// a printable name and show control characters escaped (\n, \r, \t, \xHH).
TEST(Hostile, ControlCharactersInNamesAreEscapedOnEveryStream)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    make_file(c + "/ok.txt", 1);
    const kestro_run host = m.run({"-q", c, c + "/no\x1b[31m\nkestro: forged"});
    EXPECT_EQ(host.status, 1);
    EXPECT_EQ(host.err,
              "kestro: $'" + c + "/no\\e[31m\\nkestro: forged': No such file or directory\n");

    const std::string d = m.tree("d"), dup = "d\x1b[2Jx";
    make_file(d + "/" + dup);
    make_file(d + "/a\nUnable to access drive Z:!\t\x7f/" + dup);
    make_file(d + "/caf\xc3\xa9/" + dup);
    make_dir(d + "/z\\\x1b");
    m.map('C', d);
    m.map('D', "net:" + m.tree("share") + "=\\\\SRV\\S\x1b[2J\\");
    const kestro_run dos = m.run({});
    EXPECT_TRUE(has(dos.out, "\nD: = \\\\SRV\\S\\x1B[2J\\\n")) << dos.out;
    EXPECT_EQ(dos.status, 1);
    EXPECT_TRUE(
        has(dos.err, "kestro: " + d + "/z\\\\x1B: a name with a backslash has no DOS form\n"))
        << dos.err;
    const std::string forged = "C:\\a\\nUnable to access drive Z:!\\t\\x7F\\";
    EXPECT_TRUE(has(dos.out, "\nC:\\\n" + forged + "\nC:\\caf\xc3\xa9\\\n")) << dos.out;
    // In the order of the walk: each subdirectory as it is met, before the files after it.
    EXPECT_TRUE(has(dos.out, "\n" + dos_line(0, "d\\x1B[2Jx", forged) +
                                 dos_line(1, "d\\x1B[2Jx", "C:\\caf\xc3\xa9\\") +
                                 dos_line(2, "d\\x1B[2Jx", "C:\\")))
        << dos.out;
    EXPECT_FALSE(has(dos.out, "\nUnable to access drive Z:!"));
    EXPECT_FALSE(has(dos.out, "\x1b"));
    EXPECT_TRUE(has(dos.console, forged + "\n\r")) << dos.console;
    EXPECT_FALSE(has(dos.console, "\x1b"));
}
