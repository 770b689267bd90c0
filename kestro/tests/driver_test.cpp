// The run driver end to end: the whole log of an ordinary run, Kestro.Cfg and
// command-line messages, the phases, the usage text, old DOS versions and a
// database that cannot be created.
#include "kestro/tests/e2e.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

// C: with two files named A.TXT and one B.TXT.
void small_tree(e2e_machine &m)
{
    // The two A.TXT files share a name but differ in size (3 and 7 bytes), while B.TXT is empty,
    // has a date of its own and occurs once. SMALL_TREE_WALK and SMALL_TREE_REPORT spell out this
    // tree, so a change here must be made in both.
    const std::string c = m.tree("c");
    make_file(c + "/A.TXT", 3);
    make_file(c + "/B.TXT", 0, "2001-02-03 04:05:06");
    make_file(c + "/sub/A.TXT", 7);
    m.map('C', c);
}

// What the drive loop logs for small_tree. Only C: is mapped besides the A: that the harness adds,
// so D: and E: are reported as not real.
const char *const SMALL_TREE_WALK = "Adding drive C: to the drive table\n"
                                    "C: is probably a physical drive.\n"
                                    "C:\\\n"
                                    "C:\\sub\\\n"
                                    "Drive D:\\ isn't a real, live drive.\n"
                                    "Drive E:\\ isn't a real, live drive.\n";

// Only names that occur more than once are listed, so B.TXT is absent although it was catalogued.
// The dates are the ones make_file gives when the caller passes none.
const char *const SMALL_TREE_REPORT =
    "\n"
    " 0 A.TXT                 3 1995/01/01 12:00:00 ---A C:\\\n"
    " 1 A.TXT                 7 1995/01/01 12:00:00 ---A C:\\sub\\\n";

// The reference run: with neither Kestro.Cfg nor arguments all three phases run under the name
// foo, and log, error stream and console are each compared in full.
TEST(Driver, OrdinaryRunWithoutConfigurationOrArguments)
{
    e2e_machine m;
    small_tree(m);
    const kestro_run r = m.run();
    // A full run ends with status 1, not 0. The configuration cases below, with every phase turned
    // off, show when 0 is expected.
    EXPECT_EQ(r.status, 1);
    // The start, end and run times differ from run to run, so the log is masked before it is
    // compared; the expected text is already in masked form.
    EXPECT_EQ(mask_times(r.out),
              log_head() + NO_CFG + NO_ARGS + options_report() +
                  phases("foo", true, true, true, SMALL_TREE_WALK, SMALL_TREE_REPORT) + LOG_TAIL);
    EXPECT_EQ(mask_times(r.err), err_of_full_run());
    // Each directory, then one turn of the progress character per entry; the
    // report turns it once per record after the first.
    const std::string console = std::string("C:\\\n\r") + " \rB\rB\r" + "C:\\sub\\\n\r" +
                                std::string(" \rB\rB\r") + " \rP\r";
    // The last piece belongs to the report: three files make three records, and one turn for each
    // after the first gives the two turns seen there.
    EXPECT_EQ(r.console, console);
    // The database was working storage of the run.
    EXPECT_FALSE(std::filesystem::exists(m.work() + "/FOO.DB"));
    EXPECT_FALSE(std::filesystem::exists(m.work() + "/FOO.IDX"));
}

// One run of the program: the configuration file and arguments that go in, and the messages,
// options and exit status that must come out.
struct config_case {
    const char *what;
    // A std::string rather than a C string because one case holds a NUL byte. That case passes its
    // length by hand: 13 + 9 + 9 = 31 bytes for its three lines, which must be recounted if the
    // text changes.
    std::string cfg;
    std::vector<std::string> args;
    std::string messages; // the log between the "Run on" line and the options report
    // The name expected in the options report and in the phase lines, foo when none was given. A
    // name from the file keeps its case (Short), one from -b comes out in lower case, cut to 8
    // characters: -bABCDEFGHIJK gives abcdefgh.
    std::string name;
    // One letter, y or n, per option in the order options_report prints them; "nnnyn" means that
    // only quiet is on.
    const char *flags; // create, update, print, quiet, delete
    // Rejected command-line arguments make the status 1, while words of the file answered with
    // "What?" leave it at 0.
    int status;
};

// Used both as file text and as part of the expected echo, so it ends with a newline. It must stay
// above config_cases: both are initialised at run time, in the order they are defined, and the
// table copies this string.
const std::string ALL_OFF = "nocreate noprint nodelete\n";

// Every case turns the three phases off, so the log ends after the options.
const config_case config_cases[] = {
    {"keywords, no prefix, comments, db",
     "* never shown\n"
     "; shown and ignored\n"
     "\n"
     "nocreate NoPrint\n"
     "NODELETE update\tquiet\n"
     "noupdate frob no\n"
     "db ABCDEFGHIJ noquiet\n"
     "nodb Short\n"
     "db\n",
     {},
     std::string(CFG_IS) +
         "; shown and ignored\n\nnocreate NoPrint\nNODELETE update\tquiet\n"
         "noupdate frob no\nWhat?\nWhat?\ndb ABCDEFGHIJ noquiet\nnodb Short\n"
         "db\n    Unspecified data base name!\n" +
         NO_ARGS,
     "Short",
     "nnnnn",
     0},
    {"exclude, then include",
     ALL_OFF + "exclude D: e: Z: 1:\ninclude C:\n",
     {},
     std::string(CFG_IS) + ALL_OFF +
         "exclude D: e: Z: 1:\nUh, you don't have a Z: drive to exclude!\n"
         "Uh, you don't have a 1: drive to exclude!\n"
         "include C:\nCan't have exclude and include in the same run!\nWhat?\n" +
         NO_ARGS,
     "foo",
     "nnnnn",
     0},
    {"include, then exclude",
     ALL_OFF + "noinclude c: x:\nexclude D: quiet\n",
     {},
     std::string(CFG_IS) + ALL_OFF +
         "noinclude c: x:\nUh, you don't have a x: drive to include!\n"
         "exclude D: quiet\nCan't have include and exclude in the same run!\nWhat?\n" +
         NO_ARGS,
     "foo",
     "nnnyn",
     0},
    {"long lines are read in pieces of 80, carriage returns dropped",
     "noprint" + std::string(73, ' ') + "nodelete\n" + "quiet" + std::string(75, ' ') + "\n" +
         "nocreate\r\n",
     {},
     std::string(CFG_IS) + "noprint" + std::string(73, ' ') + "\nnodelete\n" + "quiet" +
         std::string(75, ' ') + "\nnocreate\n" + NO_ARGS,
     "foo",
     "nnnyn",
     0},
    {"a NUL byte ends the text of its line, not the line",
     std::string("noprint\0junk\nnocreate\nnodelete\n", 31),
     {},
     std::string(CFG_IS) + "noprint\nnocreate\nnodelete\n" + NO_ARGS,
     "foo",
     "nnnnn",
     0},
    {"more than 30 drive words",
     ALL_OFF + "exclude C: C: C: C: C: C: C: C: C: C:\nexclude C: C: C: C: C: C: C: C: C: C:\n"
               "exclude C: C: C: C: C: C: C: C: C: C:\nexclude C: d:\n",
     {},
     std::string(CFG_IS) + ALL_OFF + "exclude C: C: C: C: C: C: C: C: C: C:\n" +
         "exclude C: C: C: C: C: C: C: C: C: C:\n" + "exclude C: C: C: C: C: C: C: C: C: C:\n" +
         "exclude C: d:\nNo room to exclude drive C:!\nNo room to exclude drive d:!\n" + NO_ARGS,
     "foo",
     "nnnnn",
     0},
    {"command line messages",
     "",
     {"-bMyBase", "-cxyz", "-x", "foo", "-nc", "-NP", "-nd", "-Q", "-n"},
     std::string(CFG_IS) + "\nCommand line: -bMyBase -cxyz -xWhat is 'x'?\n"
                           " fooCommand-line arguments must start with a '-'\n"
                           " -nc -NP -nd -Q -nWhat is ''?\n\n\n",
     "mybase",
     "nnnyn",
     1},
    {"command line overrides the file; -b keeps 8 characters",
     "create print delete noquiet\n",
     {"-bABCDEFGHIJK", "-nc", "-np", "-nd", "-u"},
     std::string(CFG_IS) + "create print delete noquiet\n" +
         "\nCommand line: -bABCDEFGHIJK -nc -np -nd -u\n\n",
     "abcdefgh",
     "nynnn",
     0},
};

// Runs each row on a machine of its own, so no configuration file or database is carried over from
// one case to the next.
TEST(Driver, ConfigurationAndCommandLineMessages)
{
    for (const config_case &c : config_cases) {
        SCOPED_TRACE(c.what);
        e2e_machine m;
        m.map('C', m.tree("c"));
        // Called even when the text is empty: the file then still exists, and the log is expected
        // to show CFG_IS instead of NO_CFG.
        m.config(c.cfg);
        const kestro_run r = m.run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(mask_times(r.out), log_head() + c.messages + options_report(c.name, c.flags) +
                                         phases(c.name, false, false, false) + LOG_TAIL);
    }
}

// Turns off one phase at a time and checks the log, the status and whether the database files
// remain. The -nc row leaves none because none were made, the -np row because the delete phase
// still runs.
TEST(Driver, EachPhaseTurnedOff)
{
    struct phase_case {
        std::vector<std::string> args;
        bool create, print, del;
        // In options_report order: create, update, print, quiet, delete. The letters for create,
        // print and delete must agree with the three bools of the row.
        const char *flags;
        int status;
        bool files_left;
    } cases[] = {
        // Printing and deleting a catalogue that does not exist both fail.
        {{"-nc"}, false, true, true, "nnyny", 255, false},
        {{"-np"}, true, false, true, "ynnny", 1, false},
        {{"-nd"}, true, true, false, "ynynn", 1, true},
    };
    for (const phase_case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        e2e_machine m;
        small_tree(m);
        const kestro_run r = m.run(c.args);
        EXPECT_EQ(r.status, c.status);
        const std::string cmd = "\nCommand line: " + c.args[0] + "\n\n";
        // The walk text can be passed in every row, since phases drops it when create is false.
        // The report has to be chosen here: with -nc printing is still on, but there is no
        // catalogue to list.
        EXPECT_EQ(mask_times(r.out), log_head() + NO_CFG + cmd + options_report("foo", c.flags) +
                                         phases("foo", c.create, c.print, c.del, SMALL_TREE_WALK,
                                                c.create ? SMALL_TREE_REPORT : "") +
                                         LOG_TAIL);
        // The files carry the name in capitals, although the log shows it as foo.
        EXPECT_EQ(std::filesystem::exists(m.work() + "/FOO.DB"), c.files_left);
        EXPECT_EQ(std::filesystem::exists(m.work() + "/FOO.IDX"), c.files_left);
    }
}

// A question mark as first argument, with or without text after it, yields only the usage text on
// the error stream. The -nc that follows has no effect, and the log does not even get a banner.
TEST(Driver, UsageTextOnly)
{
    for (const char *arg : {"?", "?help"}) {
        e2e_machine m;
        small_tree(m);
        const kestro_run r = m.run({arg, "-nc"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "usage: kestro [-bxxx -c -d -p -u]\n"
                         "where: (options can start with 'n' to reverse meaning (-nc = do not "
                         "create)\n"
                         "    b - use data base xxx (1-8 char name)\n"
                         "    c - create database\n"
                         "    d - delete database\n"
                         "    p - print  database\n"
                         "    u - update database\n");
        EXPECT_EQ(r.console, "");
    }
}

// With version 2.11 the run stops right after the head of the log: no configuration, argument or
// options lines follow, and the error stream holds the banner without LOG_TAIL.
TEST(Driver, DosOlderThanThree)
{
    e2e_machine m;
    small_tree(m);
    m.env("KESTRO_DOSVER", "2.11");
    const kestro_run r = m.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(mask_times(r.out), log_head() + "Must have DOS 3.0 or greater!\n");
    EXPECT_EQ(r.err, banner_cp437());
}

// Two ways for creation to fail: a directory that does not exist under the working directory, and
// a name from which no file name can be built.
TEST(Driver, DatabaseThatCannotBeCreated)
{
    struct create_case {
        const char *cfg, *name, *message;
    } cases[] = {
        {"db nodir\\x\n", "nodir\\x", "Error reading or writing file\n"},
        {"db ab:c\n", "ab:c", "Cannot construct name of file\n"},
    };
    for (const create_case &c : cases) {
        SCOPED_TRACE(c.name);
        e2e_machine m;
        small_tree(m);
        m.config(c.cfg);
        const kestro_run r = m.run();
        EXPECT_EQ(r.status, 1);
        // The options are still reported, but the log ends with the error message: no walk, no
        // later phase and no LOG_TAIL.
        EXPECT_EQ(mask_times(r.out), log_head() + CFG_IS + c.cfg + NO_ARGS +
                                         options_report(c.name) + "    Creating the \"" + c.name +
                                         "\" data base.\n" + c.message);
        EXPECT_EQ(r.err, banner_cp437());
    }
}

// Maps C: to a directory that does not exist, so the program must fail at start-up and name the
// drive on the error stream.
TEST(Driver, MachineThatCannotBeBuilt)
{
    e2e_machine m;
    // Variables set with env() are applied last in start(), so this replaces the whole drive list
    // the harness would have built.
    m.env("KESTRO_DRIVES", "C:=" + m.work() + "/no/such/dir");
    // "?" is answered before the machine is built (dos_test.cpp), so a run
    // that needs the machine shows the start-up error.
    const kestro_run r = m.run({"-nc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("C:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("usage"), std::string::npos) << r.err;
}

// Under a UTF-8 locale the box characters of the banner must come out as UTF-8, in the log as well
// as on the error stream.
TEST(Driver, BannerInUtf8)
{
    e2e_machine m;
    small_tree(m);
    // Overrides the LC_ALL=C that the harness sets by default.
    m.env("LC_ALL", "C.UTF-8");
    const kestro_run r = m.run({"-nc", "-np", "-nd"});
    const std::string top = "\n" + std::string(15, ' ') + "\u2554";
    std::string edge;
    for (int i = 0; i < 30; i++)
        edge += "\u2550";
    // Sizes are in bytes: each box character takes three, so the edge is 90 bytes long, and the
    // closing corner with its newline accounts for the 4.
    EXPECT_EQ(r.err.substr(0, top.size() + edge.size() + 4), top + edge + "\u2557\n");
    EXPECT_NE(r.out.find(std::string(15, ' ') + "\u2551            Kestro            \u2551\n"),
              std::string::npos);
    EXPECT_EQ(r.status, 0);
}

} // namespace
