// The host interface end to end: which words choose it, grouping in every mode,
// the output formats (JSON and CSV read back by Python's modules), filters,
// walked and over a kept catalogue,
// directories given twice or nested, the private database, --keep, --from and
// --check across both interfaces, usage errors and exit statuses.
#include "kestro/tests/e2e.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <pty.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string NFC_ETE = "\xc3\x89T\xc3\x89";   // ÉTÉ, composed
const std::string NFD_ETE = "e\xcc\x81te\xcc\x81"; // été, decomposed

// c/ holds names that group differently under each mode.
std::string grouping_tree(e2e_machine &m)
{
    std::string c = m.tree("c");
    make_file(c + "/IMG_1.JPG", 3);
    make_file(c + "/sub/img_1.jpg", 3);
    make_file(c + "/sub/img_1.jpeg", 5);
    make_file(c + "/x/IMG_1.JPG", 4);
    make_file(c + "/" + NFC_ETE, 1);
    make_file(c + "/sub/" + NFD_ETE, 2);
    make_file(c + "/single.txt", 9);
    return c;
}

std::string line(uint64_t size, const std::string &path)
{
    char head[32];
    std::snprintf(head, sizeof head, "%10llu ", (unsigned long long)size);
    return head + std::string("1995-01-01T12:00:00+00:00 ") + path + "\n";
}

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.push_back(e.path().filename());
    return names;
}

// The report as a set: the lines of each group sorted, the groups sorted.
std::string as_set(const std::string &report)
{
    std::vector<std::string> groups;
    std::istringstream in(report);
    std::string l, group;
    std::vector<std::string> lines;
    auto flush = [&] {
        std::sort(lines.begin(), lines.end());
        std::string g;
        for (const auto &x : lines)
            g += x + "\n";
        if (!g.empty())
            groups.push_back(g);
        lines.clear();
    };
    while (std::getline(in, l))
        if (l.empty())
            flush();
        else
            lines.push_back(l);
    flush();
    std::sort(groups.begin(), groups.end());
    std::string out;
    for (const auto &g : groups)
        out += g + "\n";
    return out;
}

struct mode_case {
    const char *what;
    std::vector<std::string> options;
    std::vector<std::vector<std::pair<uint64_t, const char *>>> groups; // size, path below c
};

const std::string E1 = "/sub/" + NFD_ETE, E2 = "/" + NFC_ETE;
const mode_case mode_cases[] = {
    {"Unicode folding and normalisation by default",
     {},
     {{{3, "/IMG_1.JPG"}, {3, "/sub/img_1.jpg"}, {4, "/x/IMG_1.JPG"}},
      {{2, E1.c_str()}, {1, E2.c_str()}}}},
    {"exact names", {"--case-sensitive"}, {{{3, "/IMG_1.JPG"}, {4, "/x/IMG_1.JPG"}}}},
    {"names and sizes", {"--same-size"}, {{{3, "/IMG_1.JPG"}, {3, "/sub/img_1.jpg"}}}},
    {"names without their last extension",
     {"--ignore-ext"},
     {{{5, "/sub/img_1.jpeg"}, {3, "/IMG_1.JPG"}, {3, "/sub/img_1.jpg"}, {4, "/x/IMG_1.JPG"}},
      {{2, E1.c_str()}, {1, E2.c_str()}}}},
    {"exact stems",
     {"--ignore-ext", "--case-sensitive"},
     {{{5, "/sub/img_1.jpeg"}, {3, "/sub/img_1.jpg"}}, {{3, "/IMG_1.JPG"}, {4, "/x/IMG_1.JPG"}}}},
};

std::string expected_report(const std::string &c, const mode_case &mc)
{
    std::string text;
    for (size_t g = 0; g < mc.groups.size(); g++) {
        if (g)
            text += "\n";
        for (const auto &[size, path] : mc.groups[g])
            text += line(size, c + path);
    }
    return text;
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(HostInterface, GroupingModesWalkedAndFromAKeptCatalogue)
{
    e2e_machine m;
    const std::string c = grouping_tree(m);
    const std::string tmp = m.tree("tmp");
    m.env("TMPDIR", tmp);
    const std::string kept = m.work() + "/kept";
    ASSERT_EQ(m.run({"--keep=" + kept, c}).status, 0);
    // The DOS interface keeps a catalogue of the same tree as FOO.
    m.map('C', c);
    ASSERT_EQ(m.run({"-nd", "-np", "-q"}).status, 1);
    for (const mode_case &mc : mode_cases) {
        SCOPED_TRACE(mc.what);
        const kestro_run walked = m.run(with(mc.options, {c}));
        EXPECT_EQ(walked.status, 0) << walked.err;
        EXPECT_EQ(walked.out, expected_report(c, mc));
        EXPECT_EQ(walked.err, "");
        const kestro_run from = m.run(with(mc.options, {"--from=" + kept}));
        EXPECT_EQ(from.status, 0) << from.err;
        EXPECT_EQ(from.out, walked.out);
        // The DOS catalogue (paths C:\...) read through the same map, any case of its name.
        const kestro_run from_dos = m.run(with(mc.options, {"--from=foo"}));
        EXPECT_EQ(from_dos.status, 0) << from_dos.err;
        EXPECT_EQ(as_set(from_dos.out), as_set(walked.out));
    }
    EXPECT_TRUE(entries(tmp).empty());
}

// Names with a newline, an escape sequence and bytes that are not UTF-8, each twice.
std::vector<std::string> odd_names_tree(e2e_machine &m, std::string *c_out, std::string *d_out)
{
    const std::string c = m.tree("c"), d = m.tree("d");
    std::vector<std::string> names = {"new\nline", "esc\x1b[31mred", "bad\xff\xfe", "plain"};
    for (const std::string &n : names) {
        make_file(c + "/" + n, 1);
        make_file(d + "/" + n, 1);
    }
    *c_out = c;
    *d_out = d;
    return names;
}

std::string hex(const std::string &bytes)
{
    std::string out;
    char two[3];
    for (unsigned char b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

TEST(HostInterface, OutputFormatsKeepEveryByteOfANameWhereItIsSafe)
{
    e2e_machine m;
    std::string c, d;
    odd_names_tree(m, &c, &d);
    // Groups in the order of their folded names: bad, esc, new, plain.
    const std::vector<std::string> order = {"bad\xff\xfe", "esc\x1b[31mred", "new\nline", "plain"};

    // Text to a file or pipe: raw bytes.
    const kestro_run text = m.run({c, d});
    std::string expected;
    for (size_t i = 0; i < order.size(); i++)
        expected += (i ? "\n" : "") + line(1, c + "/" + order[i]) + line(1, d + "/" + order[i]);
    EXPECT_EQ(text.out, expected);

    // -0: each path ended by a NUL and nothing else; null-groups: one more NUL
    // after each group.
    std::string expected_nul, expected_groups;
    for (const std::string &n : order) {
        expected_nul += c + "/" + n + '\0' + d + "/" + n + '\0';
        expected_groups += c + "/" + n + '\0' + d + "/" + n + '\0' + '\0';
    }
    for (const char *option : {"-0", "--null", "--format=null"})
        EXPECT_EQ(m.run({option, c, d}).out, expected_nul) << option;
    EXPECT_EQ(m.run({"--format=null-groups", c, d}).out, expected_groups);

    // One JSON document, JSON Lines and CSV, each read back with Python's own
    // module: every group in order, every path restored byte for byte with
    // surrogateescape.
    std::string expected_hex;
    for (size_t g = 0; g < order.size(); g++)
        for (const std::string &dir : {c, d})
            expected_hex += std::to_string(g + 1) + " " + hex(dir + "/" + order[g]) + "\n";
    const std::string check = "def check(group, f):\n"
                              "    assert f['size'] == 1 and f['mtime'] == '1995-01-01T12:00:00Z'\n"
                              "    assert f['type'] == 'file' and int(f['nlink']) == 1\n"
                              "    print(group, os.fsencode(f['path']).hex())\n";
    const struct {
        const char *format, *reader;
    } readers[] = {
        {"json", "for g, group in enumerate(json.load(open(sys.argv[1], encoding='utf-8'))):\n"
                 "    assert len(group['files']) == 2\n"
                 "    for f in group['files']:\n"
                 "        check(g + 1, f)\n"},
        {"jsonl", "for g, text in enumerate(open(sys.argv[1], encoding='utf-8')):\n"
                  "    for f in json.loads(text)['files']:\n"
                  "        check(g + 1, f)\n"},
        {"csv", "rows = list(csv.DictReader(open(sys.argv[1], encoding='utf-8',\n"
                "                                    errors='surrogateescape', newline='')))\n"
                "for f in rows:\n"
                "    f['size'] = int(f['size'])\n"
                "    check(int(f['group']), f)\n"},
    };
    for (const auto &r : readers) {
        SCOPED_TRACE(r.format);
        const kestro_run run = m.run({std::string("--format=") + r.format, c, d});
        ASSERT_EQ(run.status, 0);
        const std::string file = m.work() + "/out", script = m.work() + "/read.py";
        std::ofstream(file, std::ios::binary) << run.out;
        std::ofstream(script) << "import csv, json, os, sys\n" << check << r.reader;
        FILE *p = popen(("python3 " + script + " " + file).c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string hexes;
        char buf[512];
        while (fgets(buf, sizeof buf, p))
            hexes += buf;
        EXPECT_EQ(pclose(p), 0) << run.out;
        EXPECT_EQ(hexes, expected_hex);
    }
}

// The shapes of the formats byte for byte: an empty report, and one group of a
// name that needs quoting, one of its files with a further hard link.
TEST(HostInterface, FormatsOfAReportWithoutGroupsAndTheirShapes)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    const std::string name = "x,\"y\"", a = c + "/a/" + name, b = c + "/b/" + name;
    const std::string b2 = c + "/d/" + name;
    make_file(a, 2);
    make_file(b, 2);
    make_dir(c + "/d");
    fs::create_hard_link(b, b2);
    const std::string lone = m.tree("lone");
    make_file(lone + "/only", 1);
    struct stat sa, sb;
    ASSERT_EQ(stat(a.c_str(), &sa), 0);
    ASSERT_EQ(stat(b.c_str(), &sb), 0);
    const std::string id_a = std::to_string(sa.st_dev) + "," + std::to_string(sa.st_ino);
    const std::string id_b = std::to_string(sb.st_dev) + "," + std::to_string(sb.st_ino);
    const std::string json_name = "x,\\\"y\\\"";
    auto json_file = [&](const std::string &dir, const struct stat &st, const std::string &links) {
        return "{\"path\":\"" + c + dir + json_name +
               "\",\"size\":2,\"mtime\":\"1995-01-01T12:00:00Z\",\"type\":\"file\",\"dev\":" +
               std::to_string(st.st_dev) + ",\"ino\":" + std::to_string(st.st_ino) +
               ",\"nlink\":" + std::to_string(st.st_nlink) + ",\"links\":[" + links + "]}";
    };
    const std::string group = "{\"name\":\"" + json_name + "\",\"files\":[" +
                              json_file("/a/", sa, "") + "," +
                              json_file("/b/", sb, "\"" + c + "/d/" + json_name + "\"") + "]}";
    const std::string header =
        "group,name,path,size,mtime,type,dev,ino,nlink,attr,content,catalogue\r\n";
    const std::string csv_name = "\"x,\"\"y\"\"\"";
    auto csv_row = [&](const std::string &dir, const std::string &id, int nlink) {
        return "1," + csv_name + ",\"" + c + dir + "x,\"\"y\"\"\",2,1995-01-01T12:00:00Z,file," +
               id + "," + std::to_string(nlink) + ",,,\r\n";
    };
    const struct {
        const char *format, *none;
        std::string one;
    } cases[] = {
        {"json", "[]\n", "[\n" + group + "\n]\n"},
        {"jsonl", "", group + "\n"},
        {"csv", header.c_str(),
         header + csv_row("/a/", id_a, 1) + csv_row("/b/", id_b, 2) + csv_row("/d/", id_b, 2)},
        {"null-groups", "", a + '\0' + b + '\0' + '\0'},
        {"null", "", a + '\0' + b + '\0'},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.format);
        const std::string format = std::string("--format=") + cs.format;
        const kestro_run none = m.run({format, lone});
        EXPECT_EQ(none.status, 0);
        EXPECT_EQ(none.out, cs.none);
        const kestro_run one = m.run({format, c});
        EXPECT_EQ(one.status, 0);
        EXPECT_EQ(one.out, cs.one);
    }
}

// Each filter walked, and over the records of a catalogue kept without filters:
// the same report either way.
TEST(HostInterface, FiltersLeaveOutSmallExcludedAndHiddenNames)
{
    e2e_machine m;
    m.env("LC_ALL", "C.UTF-8");
    const std::string c = m.tree("c");
    const struct {
        const char *path;
        uint64_t size;
    } files[] = {
        {"/.git/x.dat", 2048},       {"/a/.hidden", 4096},        {"/a/small.dat", 10},
        {"/a/x.dat", 2048},          {"/a/y.tmp", 4096},          {"/b/.hidden", 4096},
        {"/b/small.dat", 10},        {"/b/x.dat", 2048},          {"/b/y.tmp", 4096},
        {"/skip/x.dat", 2048},       {"/a/caf\xc3\xa9", 1},       {"/b/caf\xc3\xa9", 1},
        {"/a/\xc3\x89t\xc3\xa9", 1}, {"/b/\xc3\x89t\xc3\xa9", 1},
    };
    for (const auto &f : files)
        make_file(c + f.path, f.size);
    const struct {
        std::vector<std::string> options;
        std::vector<std::vector<const char *>> groups; // paths below c
    } cases[] = {
        {{},
         {{"/a/.hidden", "/b/.hidden"},
          {"/a/caf\xc3\xa9", "/b/caf\xc3\xa9"},
          {"/a/small.dat", "/b/small.dat"},
          {"/.git/x.dat", "/a/x.dat", "/b/x.dat", "/skip/x.dat"},
          {"/a/y.tmp", "/b/y.tmp"},
          {"/a/\xc3\x89t\xc3\xa9", "/b/\xc3\x89t\xc3\xa9"}}},
        // Characters, not bytes, in a UTF-8 locale.
        {{"--exclude=caf?", "--exclude=[[:upper:]]*", "--min-size=1"},
         {{"/a/.hidden", "/b/.hidden"},
          {"/a/small.dat", "/b/small.dat"},
          {"/.git/x.dat", "/a/x.dat", "/b/x.dat", "/skip/x.dat"},
          {"/a/y.tmp", "/b/y.tmp"}}},
        // A pattern with a '/' matches the path below the DIRECTORY.
        {{"--exclude=a/*.dat", "--exclude=/skip/", "--exclude=**/.git", "--min-size=2K"},
         {{"/a/.hidden", "/b/.hidden"}, {"/a/y.tmp", "/b/y.tmp"}}},
        {{"--exclude=c/*/x.dat", "--exclude=b/x.dat", "--exclude=*/y.tmp", "--min-size=2K"},
         {{"/a/.hidden", "/b/.hidden"}, {"/.git/x.dat", "/a/x.dat", "/skip/x.dat"}}},
        {{"--min-size=2k"},
         {{"/a/.hidden", "/b/.hidden"},
          {"/.git/x.dat", "/a/x.dat", "/b/x.dat", "/skip/x.dat"},
          {"/a/y.tmp", "/b/y.tmp"}}},
        // An excluded or hidden directory is not entered.
        {{"--exclude=skip", "--exclude=*.tmp", "--no-hidden", "--min-size=2"},
         {{"/a/small.dat", "/b/small.dat"}, {"/a/x.dat", "/b/x.dat"}}},
        {{"--min-size", "3k", "--exclude", ".*"}, {{"/a/y.tmp", "/b/y.tmp"}}},
        {{"--min-size=4K"}, {{"/a/.hidden", "/b/.hidden"}, {"/a/y.tmp", "/b/y.tmp"}}},
        {{"--min-size=1T"}, {}},
        // A larger pool changes nothing the report shows.
        {{"--pool-buffers=4096", "--min-size=1"},
         {{"/a/.hidden", "/b/.hidden"},
          {"/a/caf\xc3\xa9", "/b/caf\xc3\xa9"},
          {"/a/small.dat", "/b/small.dat"},
          {"/.git/x.dat", "/a/x.dat", "/b/x.dat", "/skip/x.dat"},
          {"/a/y.tmp", "/b/y.tmp"},
          {"/a/\xc3\x89t\xc3\xa9", "/b/\xc3\x89t\xc3\xa9"}}},
    };
    const std::string kept = m.work() + "/kept";
    ASSERT_EQ(m.run({"--keep=" + kept, c}).status, 0);
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.options.empty() ? "no filter" : cs.options[0]);
        std::string expected;
        for (size_t g = 0; g < cs.groups.size(); g++) {
            expected += g ? "\n" : "";
            for (const char *path : cs.groups[g])
                expected += line(fs::file_size(c + path), c + path);
        }
        const kestro_run r = m.run(with(cs.options, {c}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected);
        const kestro_run from = m.run(with(cs.options, {"--from=" + kept}));
        ASSERT_EQ(from.status, 0) << from.err;
        EXPECT_EQ(from.out, expected);
    }
    // --stats of a kept catalogue: its records and the directories that hold them.
    const kestro_run all = m.run({"--stats", "--from=" + kept});
    EXPECT_NE(all.err.find("kestro: 14 files, 4 directories, 6 groups, "), std::string::npos)
        << all.err;
    const kestro_run few = m.run({"--stats", "--exclude=[ab]", "--from=" + kept});
    EXPECT_NE(few.err.find("kestro: 2 files, 2 directories, 1 group, "), std::string::npos)
        << few.err;
}

// With --all-types the text report marks each file that is not a regular one
// with its type, as ls -l's first letter; regular files carry no mark.
TEST(HostInterface, TheTextReportMarksTheTypeOfFilesThatAreNotRegular)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    make_file(c + "/a/x");
    make_dir(c + "/b");
    make_dir(c + "/p");
    ASSERT_EQ(symlink("../a/x", (c + "/b/x").c_str()), 0);
    ASSERT_EQ(mkfifo((c + "/p/x").c_str(), 0644), 0);
    const kestro_run r = m.run({"--all-types", c});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string &tail :
         {"00 " + c + "/a/x\n", "00 (l) " + c + "/b/x\n", "00 (p) " + c + "/p/x\n"})
        EXPECT_NE(r.out.find(tail), std::string::npos) << tail << " in\n" << r.out;
    EXPECT_EQ(r.out.find("(f)"), std::string::npos) << r.out;
}

TEST(HostInterface, DirectoriesGivenTwiceOrNestedAreWalkedOnce)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    make_file(c + "/a/one.txt", 1);
    make_file(c + "/two.txt", 2);
    make_file(c + "/a/two.txt", 2);
    for (const std::vector<std::string> &dirs :
         {std::vector<std::string>{c, c}, {c + "/a", c}, {c, c + "/a", c + "/../c"}}) {
        const kestro_run r = m.run(with({"--stats"}, dirs));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, line(2, c + "/a/two.txt") + line(2, c + "/two.txt"));
        EXPECT_NE(r.err.find("kestro: 3 files, 2 directories, 1 group, "), std::string::npos)
            << r.err;
    }
}

TEST(HostInterface, TheDatabaseLivesOutsideTheWalkAndIsRemoved)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    // The private directory lies inside the walked tree; files of the database's
    // own names elsewhere in the tree must not meet the database itself.
    make_dir(c + "/tmp");
    make_file(c + "/other/CAT.DB", 1);
    make_file(c + "/other/CAT.IDX", 1);
    m.env("TMPDIR", c + "/tmp");
    const kestro_run r = m.run({"--format=json", c});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[]\n");
    EXPECT_TRUE(entries(c + "/tmp").empty());
    // Without a directory the map of the environment is walked, here C: = c.
    m.map('C', c);
    make_file(c + "/again/CAT.DB", 1);
    const kestro_run all = m.run({"-0"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, c + "/again/CAT.DB" + '\0' + c + "/other/CAT.DB" + '\0');
    EXPECT_TRUE(entries(c + "/tmp").empty());
}

TEST(HostInterface, UsageErrorsAndFailuresBeforeAnyWalk)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    make_file(c + "/a.txt");
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--bogus", c}, "kestro: unrecognized option '--bogus'\n"},
        {{"-x", c}, "kestro: invalid option -- 'x'\n"},
        {{"--min-size=12q", c},
         "kestro: invalid size '12q' (a number, perhaps with k, M, G or T)\n"},
        {{"--format=xml", c},
         "kestro: invalid format 'xml' (text, json, jsonl, csv, null or null-groups)\n"},
        {{"-0", "--format=csv", c}, "kestro: --format=csv and --null cannot be given together\n"},
        {{"--pool-buffers=3", c}, "kestro: invalid number of pool buffers '3' (4 to 32767)\n"},
        {{"--pool-buffers=9x", c}, "kestro: invalid number of pool buffers '9x' (4 to 32767)\n"},
        {{c, "--keep"}, "kestro: option '--keep' needs a value\n"},
        {{"--stats=1", c}, "kestro: option '--stats=1' takes no value\n"},
        {{"--from=x", c}, "kestro: --from reports a kept catalogue: no directories to walk\n"},
        {{"--null", "--format=json", c},
         "kestro: --format=json and --null cannot be given together\n"},
        {{"--keep=" + c + "/no/such/cat", c}, nullptr},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.args[0]);
        const kestro_run r = m.run(cs.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        if (cs.message) {
            EXPECT_EQ(r.err,
                      std::string(cs.message) + "Try 'kestro --help' for more information.\n");
        }
        EXPECT_NE(r.err.find("--help"), std::string::npos);
    }
    // A failure that prevents the report: status 2, one line.
    const kestro_run no_kept = m.run({"--from=" + c + "/nothing"});
    EXPECT_EQ(no_kept.status, 2);
    EXPECT_EQ(no_kept.err, "kestro: " + c + "/nothing: no catalogue NAME.DB and NAME.IDX there\n");
}

TEST(HostInterface, ExitStatusesOfRunsThatMadeAReport)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    make_file(c + "/a/same.txt");
    make_file(c + "/b/same.txt");
    // No duplicates is a success too.
    const std::string lone = m.tree("lone");
    make_file(lone + "/only.txt");
    const kestro_run none = m.run({lone});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");
    // An operand that cannot be walked is said and the others are walked: status 1.
    const kestro_run partial = m.run({c, c + "/nothere"});
    EXPECT_EQ(partial.status, 1);
    EXPECT_EQ(partial.out, line(0, c + "/a/same.txt") + line(0, c + "/b/same.txt"));
    EXPECT_EQ(partial.err, "kestro: " + c + "/nothere: No such file or directory\n");
    // An empty operand names no file: said as missing, as find says it, and the
    // others walked.
    const kestro_run empty = m.run({"", c + "/a", c + "/b"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.out, line(0, c + "/a/same.txt") + line(0, c + "/b/same.txt"));
    EXPECT_EQ(empty.err, "kestro: '': No such file or directory\n");
    // A report that cannot be written ends with a message and status 2.
    make_dir(m.work() + "/tmp");
    m.env("TMPDIR", m.work() + "/tmp");
    m.stdout_to("/dev/full");
    const kestro_run full = m.run({"--format=json", c + "/a", c + "/b"});
    EXPECT_EQ(full.status, 2);
    EXPECT_EQ(full.err, "kestro: write error on standard output: No space left on device\n");
    EXPECT_TRUE(entries(m.work() + "/tmp").empty());
    // So are the help and the version texts.
    for (const char *arg : {"--help", "--version"}) {
        SCOPED_TRACE(arg);
        const kestro_run text = m.run({arg});
        EXPECT_EQ(text.status, 2);
        EXPECT_EQ(text.err, "kestro: write error on standard output: No space left on device\n");
    }
}

TEST(HostInterface, KeptCataloguesAcrossBothInterfacesAndTheirCheck)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    make_file(c + "/README.TXT", 5);
    make_file(c + "/doc/readme.txt", 6);
    // Kept by the host interface, refused by the DOS interface's -nc -p.
    ASSERT_EQ(m.run({"--keep=" + m.work() + "/FOO", c}).status, 0);
    m.map('C', c);
    const kestro_run dos = m.run({"-nc", "-p", "-nd", "-q"});
    EXPECT_EQ(dos.status, 255);
    EXPECT_NE(dos.out.find("\"foo\" is a catalogue of the host interface: report it with "
                           "kestro --from.\n"),
              std::string::npos)
        << dos.out;
    // Both kinds of kept catalogue pass the check; a damaged one does not.
    const kestro_run sound = m.run({"--check=" + m.work() + "/FOO"});
    EXPECT_EQ(sound.status, 0);
    EXPECT_EQ(sound.out, "");
    ASSERT_EQ(m.run({"-nd", "-np", "-bdos"}).status, 1);
    EXPECT_EQ(m.run({"--check=" + m.work() + "/dos"}).status, 0);
    fs::resize_file(m.work() + "/DOS.DB", 100);
    const kestro_run damaged = m.run({"--check=dos"});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_FALSE(damaged.out.empty());
    EXPECT_EQ(damaged.out.back(), '\n');
    // A leaf linked to itself is found by the tree's check and never walked.
    const std::string fixture = std::string(KESTRO_FIXTURES) + "/selfloop-db/";
    for (const char *file : {"FOO.DB", "FOO.IDX"})
        fs::copy_file(fixture + file, m.work() + "/loop" + (file + 3),
                      fs::copy_options::overwrite_existing);
    const kestro_run loop = m.run({"--check=loop"});
    EXPECT_EQ(loop.status, 1);
    EXPECT_EQ(loop.out, "index file: block 2: sibling links of level 1 out of key order\n");
}

TEST(HostInterface, HelpVersionAndTheWordsThatChooseAnInterface)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    m.map('C', c);
    for (const char *arg : {"-h", "--help"}) {
        const kestro_run r = m.run({arg});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("Usage: kestro [OPTION]... [DIRECTORY]...\n", 0), 0u);
        EXPECT_NE(r.out.find("--format=FORMAT"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
    for (const char *arg : {"-V", "--version"}) {
        const kestro_run r = m.run({arg});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("kestro 1.01\n", 0), 0u);
    }
    // DOS switches alone: the DOS interface and its log. A word the DOS interface
    // would refuse is a usage error of the host interface, unless Kestro.Cfg is
    // there to say the DOS interface is meant.
    const std::vector<std::string> with_word = {"-bx", "word", "-nc", "-np", "-nd"};
    const kestro_run dos = m.run({"-nc", "-np", "-nd"});
    EXPECT_NE(dos.out.find("Options:\n"), std::string::npos);
    const kestro_run refused = m.run(with_word);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err,
              "kestro: invalid option -- 'b'\nTry 'kestro --help' for more information.\n");
    m.config("");
    const kestro_run with_cfg = m.run(with_word);
    EXPECT_NE(with_cfg.out.find("Command-line arguments must start with a '-'"), std::string::npos);
    // A directory with host options: the host interface.
    const kestro_run host = m.run({"-q", c});
    EXPECT_EQ(host.status, 0);
    EXPECT_EQ(host.out, "");
}

// A report to a pipe that closes early ends silently by SIGPIPE in every format,
// as find does; a progress line on a terminal.
TEST(HostInterface, AClosedPipeAndATerminal)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    for (int i = 0; i < 1500; i++)
        for (const char *dir : {"/a/", "/b/"})
            make_file(c + dir + "name-of-some-length-" + std::to_string(i));
    const std::string err = m.work() + "/err", status = m.work() + "/status";
    for (const char *options : {"", "--format=json", "--format=jsonl", "--format=csv", "-0",
                                "--format=null-groups", "--stats"}) {
        SCOPED_TRACE(options);
        const std::string run = std::string("ASAN_OPTIONS=exitcode=86 ") + KESTRO_EXE + " " +
                                options + " " + c + " 2>" + err +
                                " | head -c 10 >/dev/null; echo ${PIPESTATUS[0]} >" + status;
        ASSERT_EQ(std::system(("bash -c '" + run + "'").c_str()), 0);
        std::ifstream st(status), er(err);
        std::string code, message;
        std::getline(st, code);
        std::getline(er, message);
        EXPECT_EQ(code, "141");
        EXPECT_EQ(message, "");
    }

    if (std::system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no script(1) to give the run a terminal";
    const std::string out = m.work() + "/tty";
    const std::string tty_run = std::string("script -qec '") + KESTRO_EXE + " --stats " + c +
                                "/a " + c + "/b' " + out + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(tty_run.c_str()), 0);
    std::ifstream in(out, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The status line, overwritten in place and cleared before the report; the
    // counts in the order and words of --stats.
    EXPECT_NE(text.str().find("\r\033[K0 files, 1 directory, 0s " + c + "/a"), std::string::npos)
        << text.str().substr(0, 300);
    EXPECT_NE(text.str().find("kestro: 3000 files, 2 directories, 1500 groups, "),
              std::string::npos);
}

// The program on a terminal of its own (a pseudo-terminal as its standard
// input, output and error), with these variables set: what the terminal got and
// the wait status. react sees the output so far as it comes.
struct tty_run {
    std::string seen;
    int wstatus = 0;
};

tty_run run_on_terminal(const std::vector<std::string> &args,
                        const std::vector<std::pair<const char *, const char *>> &env,
                        const std::function<void(const std::string &, pid_t)> &react = nullptr)
{
    tty_run r;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return r;
    if (pid == 0) {
        for (const auto &[name, value] : env)
            setenv(name, value, 1);
        std::vector<char *> argv = {const_cast<char *>("kestro")};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(KESTRO_EXE, argv.data());
        _exit(127);
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        r.seen.append(buf, size_t(n));
        if (react)
            react(r.seen, pid);
    }
    close(master);
    waitpid(pid, &r.wstatus, 0);
    return r;
}

// Stopped by SIGINT once its progress line shows: the line is cleared before
// the process ends by the signal.
TEST(HostInterface, AnInterruptClearsTheProgressLine)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    for (int d = 0; d < 40; d++)
        for (int i = 0; i < 100; i++)
            make_file(c + "/d" + std::to_string(d) + "/f" + std::to_string(i));
    for (int attempt = 0; attempt < 3; attempt++) {
        bool sent = false;
        const tty_run r = run_on_terminal(
            {c, c}, {{"KESTRO_READAHEAD", "0"}}, [&](const std::string &seen, pid_t pid) {
                if (!sent && seen.find(" files, ") != std::string::npos) {
                    kill(pid, SIGINT);
                    sent = true;
                }
            });
        if (WIFEXITED(r.wstatus) && WEXITSTATUS(r.wstatus) == 0)
            continue; // the walk was over before the signal came
        ASSERT_TRUE(WIFSIGNALED(r.wstatus)) << r.seen;
        EXPECT_EQ(WTERMSIG(r.wstatus), SIGINT);
        const size_t last_line = r.seen.rfind(" files, ");
        ASSERT_NE(last_line, std::string::npos);
        EXPECT_NE(r.seen.find("\r\033[K", last_line), std::string::npos)
            << r.seen.substr(last_line);
        return;
    }
    GTEST_SKIP() << "every walk ended before the signal came";
}

// On a terminal a path with a backslash or a quote is written as $'...', so
// that pasted into a shell it names the file; a plain one as it is.
TEST(HostInterface, TerminalQuotingOfBackslashesAndQuotes)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    for (const char *dir : {"/a/", "/b/"})
        for (const char *name : {"it's\\x", "say \"hi\"", "caf\xc3\xa9"})
            make_file(c + dir + name, 1);
    const tty_run r = run_on_terminal({"-q", c}, {{"LC_ALL", "C.UTF-8"}, {"TZ", "UTC"}});
    ASSERT_TRUE(WIFEXITED(r.wstatus) && WEXITSTATUS(r.wstatus) == 0) << r.seen;
    for (const char *dir : {"/a/", "/b/"}) {
        EXPECT_NE(r.seen.find(" $'" + c + dir + "it\\'s\\\\x'\r\n"), std::string::npos) << r.seen;
        EXPECT_NE(r.seen.find(" $'" + c + dir + "say \"hi\"'\r\n"), std::string::npos) << r.seen;
        EXPECT_NE(r.seen.find(" " + c + dir + "caf\xc3\xa9\r\n"), std::string::npos) << r.seen;
    }
    // CSV and NUL-ended paths to a terminal are quoted the same way: no escape
    // sequence of a name reaches it.
    for (const char *dir : {"/a/", "/b/"})
        make_file(c + dir + "esc\x1b[2Jx", 1);
    for (const char *format : {"--format=csv", "-0"}) {
        const tty_run q =
            run_on_terminal({"-q", format, c}, {{"LC_ALL", "C.UTF-8"}, {"TZ", "UTC"}});
        EXPECT_EQ(q.seen.find('\x1b'), std::string::npos) << format;
        EXPECT_NE(q.seen.find("$'" + c + "/a/esc\\e[2Jx'"), std::string::npos) << q.seen;
    }
}

} // namespace

// Directory names that fill several of the report's blocks of names, some
// directories below others: every path is put together from the right names.
TEST(HostInterface, PathsOfDirectoriesWhoseNamesFillSeveralBlocks)
{
    e2e_machine m;
    const std::string c = m.tree("c");
    std::vector<std::string> paths;
    for (int i = 0; i < 400; i++) {
        std::string dir = c + "/" + std::to_string(i) + std::string(200, 'n');
        if (i % 3 == 0)
            dir += "/" + std::string(250, char('a' + i % 26));
        paths.push_back(dir + "/same.txt");
        make_file(paths.back(), 1);
    }
    const kestro_run r = m.run({c});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string &path : paths)
        EXPECT_NE(r.out.find(line(1, path)), std::string::npos) << path;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 400); // one group
}
