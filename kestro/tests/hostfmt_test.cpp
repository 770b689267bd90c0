// The host interface's pieces in-process: which interface a command line
// chooses, the option parser, sizes, name folding and keys, terminal quoting,
// the JSON and CSV escapers, glob patterns over names and paths.
#include "kestro/filter.h"
#include "kestro/hostui/group.h"
#include "kestro/hostui/host.h"
#include "kestro/hostui/hostout.h"

#include <gtest/gtest.h>

namespace {

// Each pointer leads into a string of args, so args must outlive the result and stay unchanged
// meanwhile. It is taken by non-const reference because argv needs writable characters. The
// closing null follows the C convention for argv, so callers pass args.size() as the count, not
// argv.size(), which is one more.
std::vector<char *> argv_of(std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

TEST(HostPieces, WordsThatChooseAnInterface)
{
    const struct {
        std::vector<std::string> args;
        bool host;
    } cases[] = {
        {{"kestro"}, false},
        {{"kestro", "-nc", "-p"}, false},
        {{"kestro", "?", "--help"}, false},
        {{"kestro", "-q"}, false},
        {{"kestro", "-"}, true}, // a word DOS would refuse, no Kestro.Cfg here
        {{"kestro", "-bMyBase", "-nc", "-nq"}, false},
        {{"kestro", "-bMyBase", "foo", "-nc"}, true},
        {{"kestro", "-h"}, true},
        {{"kestro", "-V"}, true},
        {{"kestro", "-h", "-q"}, true},
        {{"kestro", "-v"}, true},
        {{"kestro", "-d", "/home/x"}, true},
        {{"kestro", "--stats"}, true},
        {{"kestro", "-0"}, true},
        {{"kestro", "dir"}, true},
        {{"kestro", "-q", "dir"}, true},
        {{"kestro", "-x", "dir"}, true},
        {{"kestro", "-nd", "dir", "--stats"}, true},
    };
    for (auto c : cases) {
        std::vector<char *> argv = argv_of(c.args);
        EXPECT_EQ(host_interface_chosen(int(c.args.size()), argv.data()), c.host) << c.args.back();
    }
}

TEST(HostPieces, ParserTakesGnuFormsAndRunsNothing)
{
    // One line mixes the accepted forms: a value in the next word or after "=", the cluster -q0
    // setting both quiet and the NUL format, options after a directory, and "--", which turns
    // "--odd" into a directory.
    std::vector<std::string> args = {
        "kestro",    "a",   "--min-size",  "2M", "-q0",  "--exclude=*.o",
        "--exclude", "tmp", "--same-size", "--", "--odd"};
    std::vector<char *> argv = argv_of(args);
    host_options opt;
    std::string error;
    ASSERT_EQ(host_parse(int(args.size()), argv.data(), &opt, error), 1) << error;
    EXPECT_EQ(opt.dirs, (std::vector<std::string>{"a", "--odd"}));
    EXPECT_EQ(opt.min_size, 2u << 20);
    EXPECT_TRUE(opt.quiet);
    EXPECT_EQ(opt.format, FORMAT_NULL);
    EXPECT_EQ(opt.excludes, (std::vector<std::string>{"*.o", "tmp"}));
    EXPECT_TRUE(opt.mode.same_size);
    EXPECT_FALSE(opt.mode.case_sensitive);
    // A second parse starts afresh.
    std::vector<std::string> again = {"kestro", "--from=x"};
    // The same opt is passed again on purpose: the directories "a" and "--odd" from the first
    // parse must be gone.
    std::vector<char *> argv2 = argv_of(again);
    ASSERT_EQ(host_parse(int(again.size()), argv2.data(), &opt, error), 1) << error;
    EXPECT_EQ(opt.from, "x");
    EXPECT_TRUE(opt.dirs.empty());
}

TEST(HostPieces, UsageErrorsStayOnOneLineWhateverTheArgumentHolds)
{
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"kestro", "--bogus\nline"}, "unrecognized option '--bogus\\nline'"},
        {{"kestro", "--min-size=1\r\n"},
         "invalid size '1\\r\\n' (a number, perhaps with k, M, G or T)"},
        {{"kestro", "--format=a\tb"},
         "invalid format 'a\\tb' (text, json, jsonl, csv, null or null-groups)"},
        {{"kestro", "-\x01"}, "invalid option -- '\\x01'"},
        {{"kestro", "--stats=\x7f"}, "option '--stats=\\x7F' takes no value"},
    };
    for (auto c : cases) {
        std::vector<char *> argv = argv_of(c.args);
        host_options opt;
        std::string error;
        EXPECT_EQ(host_parse(int(c.args.size()), argv.data(), &opt, error), -1);
        EXPECT_EQ(error, c.message);
    }
}

TEST(HostPieces, Sizes)
{
    const struct {
        const char *text;
        int result;
        uint64_t size;
    } cases[] = {
        {"0", 1, 0},
        {"10", 1, 10},
        {"2k", 1, 2048},
        {"3M", 1, 3u << 20},
        {"1G", 1, 1u << 30},
        {"10K", 1, 10240},
        {"1T", 1, uint64_t(1) << 40},
        {"16777215T", 1, uint64_t(16777215) << 40},
        {"", -1, 0},
        {"k", -1, 0},
        {"1kb", -1, 0},
        {"1m", -1, 0},
        {"1P", -1, 0},
        {"-1", -1, 0},
        {"99999999999999999999", -1, 0},
        {"17179869184G", -1, 0},
        {"16777216T", -1, 0},
    };
    for (const auto &c : cases) {
        uint64_t size = 0;
        EXPECT_EQ(parse_size(c.text, &size), c.result) << c.text;
        if (c.result == 1) {
            EXPECT_EQ(size, c.size) << c.text;
        }
    }
}

TEST(HostPieces, FoldingAndKeys)
{
    EXPECT_EQ(fold_name("\xc3\x89t\xc3\xa9"), fold_name("e\xcc\x81TE\xcc\x81")); // Été, ÉTÉ
    // The literal is split because a hex escape swallows every hex digit after it, and "e" is one.
    EXPECT_EQ(fold_name("Stra\xc3\x9f"
                        "e"),
              "strasse");
    EXPECT_EQ(fold_name("AB\xff"
                        "C"),
              "ab\xff"
              "c"); // invalid bytes kept, the rest folded
    EXPECT_NE(fold_name("a\xff"), fold_name("a\xfe"));
    // A name of ASCII alone folds as the library folds it inside a longer name.
    std::string ascii;
    for (int c = 1; c < 0x80; c++)
        ascii += char(c);
    EXPECT_EQ(fold_name(ascii) + "\xc3\xa9", fold_name(ascii + "\xc3\x89"));
    const struct {
        const char *name;
        size_t stem;
    } stems[] = {
        {"IMG_1.JPG", 5}, {"archive.tar.gz", 11}, {".profile", 8}, {"notes.", 6}, {"x", 1}};
    // The last dot splits the name, so "archive.tar.gz" keeps 11 characters. A leading dot, or one
    // with nothing after it, starts no extension and the whole name is the stem.
    for (const auto &s : stems)
        EXPECT_EQ(stem_length(s.name), s.stem) << s.name;
    EXPECT_EQ(fold_key("IMG_1.JPG"), std::string("img_1\x01jpg"));
    EXPECT_EQ(key_part(fold_key("IMG_1.JPG"), true), key_part(fold_key("img_1.jpeg"), true));
    // Bytes 1 and 2 of a name are escaped, so they never pass for the separator.
    EXPECT_EQ(fold_key(std::string("a\x01"
                                   "b.c")),
              std::string("a\x02\x01"
                          "b\x01"
                          "c"));
    // The cut must pass over the escaped byte 1 after "a" and stop at the real separator before
    // "c".
    EXPECT_EQ(key_part(fold_key(std::string("a\x01"
                                            "b.c")),
                       true),
              std::string("a\x02\x01"
                          "b"));
    const std::string long_name(300, '\xc5'); // not UTF-8: kept whole, then cut
    EXPECT_LE(stored_fold_key(long_name).size(), FOLD_KEY_MAX);
}

TEST(HostPieces, TerminalQuotingAndJsonStrings)
{
    const struct {
        std::string raw, terminal, json;
    } cases[] = {
        {"/a/plain name", "/a/plain name", "\"/a/plain name\""},
        {"/a/caf\xc3\xa9", "/a/caf\xc3\xa9", "\"/a/caf\xc3\xa9\""},
        {"/a/new\nline", "$'/a/new\\nline'", "\"/a/new\\nline\""},
        {"/a/\x1b[31mred", "$'/a/\\e[31mred'", "\"/a/\\u001b[31mred\""},
        {"/a/bad\xff", "$'/a/bad\\xff'", "\"/a/bad\\udcff\""},
        {"/a/it's\\", "$'/a/it\\'s\\\\'", "\"/a/it's\\\\\""},
        {"/a/say \"hi\"", "$'/a/say \"hi\"'", "\"/a/say \\\"hi\\\"\""},
        {"/a/\xc2\x9b"
         "c1",
         "$'/a/\\xc2\\x9bc1'",
         "\"/a/\xc2\x9b"
         "c1\""},
        {"/a/q\"\t'\\\x7f", "$'/a/q\"\\t\\'\\\\\\x7f'", "\"/a/q\\\"\\t'\\\\\\u007f\""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(terminal_safe(c.raw), c.terminal) << c.raw;
        EXPECT_EQ(json_string(c.raw), c.json) << c.raw;
    }
    // A terminal of another character set sees every byte above ASCII escaped.
    EXPECT_EQ(terminal_safe("/a/caf\xc3\xa9", false), "$'/a/caf\\xc3\\xa9'");
    EXPECT_EQ(terminal_safe("/a/plain", false), "/a/plain");
    // CSV fields quoted only when they must be.
    EXPECT_EQ(csv_field("/a/plain name"), "/a/plain name");
    EXPECT_EQ(csv_field("a,b"), "\"a,b\"");
    EXPECT_EQ(csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(csv_field("new\nline\r"), "\"new\nline\r\"");
    EXPECT_EQ(csv_field("bad\xff"), "bad\xff");
}

TEST(HostPieces, FormatsAndNull)
{
    const struct {
        std::vector<std::string> args;
        int result;
        host_format format;
    } cases[] = {
        {{"kestro", "-0"}, 1, FORMAT_NULL},
        {{"kestro", "--format=null", "-0"}, 1, FORMAT_NULL},
        {{"kestro", "--format=null-groups"}, 1, FORMAT_NULL_GROUPS},
        {{"kestro", "--format=jsonl"}, 1, FORMAT_JSONL},
        {{"kestro", "--format", "csv"}, 1, FORMAT_CSV},
        {{"kestro", "--format=json"}, 1, FORMAT_JSON},
        {{"kestro", "--null", "--format=null-groups"}, -1, FORMAT_TEXT},
        {{"kestro", "--format=JSON"}, -1, FORMAT_TEXT},
    };
    for (auto c : cases) {
        std::vector<char *> argv = argv_of(c.args);
        host_options opt;
        std::string error;
        EXPECT_EQ(host_parse(int(c.args.size()), argv.data(), &opt, error), c.result) << c.args[1];
        if (c.result == 1) {
            EXPECT_EQ(opt.format, c.format) << c.args[1];
        }
    }
}

// Patterns of names and of paths below the root, in the C locale (bytes) and
// in a UTF-8 one (characters).
TEST(HostPieces, ExcludePatterns)
{
    const std::vector<std::string> dirs_only = {"build/"};
    EXPECT_TRUE(excluded_name(dirs_only, "build", true));
    EXPECT_FALSE(excluded_name(dirs_only, "build", false));
    EXPECT_FALSE(has_path_patterns(dirs_only));
    const struct {
        const char *pattern, *below;
        bool is_dir, excluded;
    } paths[] = {
        {"src/*.o", "src/x.o", false, true},
        {"src/*.o", "a/src/x.o", false, false},
        {"src/*.o", "src/sub/x.o", false, false},
        {"/src/*.o", "src/x.o", false, true},
        {"**/gen", "a/b/gen", true, true},
        {"**/gen", "gen", true, true},
        {"src/**", "src/a/b/c.txt", false, true},
        {"a/**/z", "a/z", false, true},
        {"a/**/z", "a/b/c/z", false, true},
        {"a/**/z", "b/a/z", false, false},
        {"a/b/", "a/b", false, false},
        {"a/b/", "a/b", true, true},
        {"*/x", "a/b/x", false, false},
    };
    for (const auto &p : paths) {
        const std::vector<std::string> one = {p.pattern};
        EXPECT_TRUE(has_path_patterns(one));
        EXPECT_FALSE(excluded_name(one, "x.o", false)) << p.pattern;
        EXPECT_EQ(excluded_path(one, p.below, p.is_dir), p.excluded) << p.pattern << " " << p.below;
    }
    EXPECT_EQ(path_below_root("C:\\"), "");
    EXPECT_EQ(path_below_root("C:\\a\\b c\\"), "a/b c/");
    // A record left out by its directory, its name or its size.
    const std::vector<std::string> patterns = {"*.tmp", "cache/", "src/gen/**"};
    EXPECT_FALSE(record_left_out(patterns, false, 0, "x.c", "src/", 1));
    EXPECT_TRUE(record_left_out(patterns, false, 0, "x.tmp", "src/", 1));
    EXPECT_TRUE(record_left_out(patterns, false, 0, "x.c", "a/cache/b", 1));
    EXPECT_TRUE(record_left_out(patterns, false, 0, "x.c", "src/gen/deep/", 1));
    EXPECT_TRUE(record_left_out(patterns, true, 0, "x.c", "a/.git/", 1));
    EXPECT_TRUE(record_left_out(patterns, true, 0, ".x", "a/", 1));
    EXPECT_TRUE(record_left_out(patterns, false, 2, "x.c", "", 1));
    EXPECT_FALSE(record_left_out(patterns, false, 1, "x.c", "", 1));
}

} // namespace
