// The host interface's command line: the options parsed with getopt_long into a
// host_options record, sizes, and the help and version texts. Which interface a
// command line chooses is in choose.cpp.
#include "dos/machine.h"
#include "kestro/hostui/host.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <initializer_list>
#include <iterator>

namespace {

// Turns the command line into a host_options record and supplies the help and version texts.
// host_parse calls parse_options, which loops over getopt_long, hands each option to take_option,
// collects the operands and ends with check_combination, where rules that span several options are
// tested. These steps return 1 on success and -1 to end the parse. The flags format_given and null
// travel beside the record, so --format and --null may come in either order. The scan works
// through getopt's global variables (optarg, optind, optopt), so two parses must not run at the
// same time.
enum long_only {
    // Starting at 256 keeps these values above every character code, so none can be taken for 'h',
    // 'V', 'q', '0' or getopt_long's own '?' and ':'.
    OPT_KEEP = 256,
    OPT_FROM,
    OPT_CHECK,
    OPT_CASE,
    OPT_SAME_SIZE,
    OPT_IGNORE_EXT,
    OPT_MIN_SIZE,
    OPT_EXCLUDE,
    OPT_NO_HIDDEN,
    OPT_FORMAT,
    OPT_STATS,
    OPT_POOL_BUFFERS,
    OPT_CONTENT,
    OPT_SORT,
    OPT_ACROSS,
    OPT_ALL_TYPES,
};

// With a null third field getopt_long returns the fourth, so a long name with a letter shares that
// letter's case in take_option. An optional_argument value must be joined on: '--content=only' has
// one, while in '--content only' the word becomes an operand. Unique abbreviations are accepted
// too ('--st' is --stats), so a new name can make an old abbreviation ambiguous. The zero row ends
// the table.
const struct option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"keep", required_argument, nullptr, OPT_KEEP},
    {"from", required_argument, nullptr, OPT_FROM},
    {"check", required_argument, nullptr, OPT_CHECK},
    {"case-sensitive", no_argument, nullptr, OPT_CASE},
    {"same-size", no_argument, nullptr, OPT_SAME_SIZE},
    {"ignore-ext", no_argument, nullptr, OPT_IGNORE_EXT},
    {"min-size", required_argument, nullptr, OPT_MIN_SIZE},
    {"exclude", required_argument, nullptr, OPT_EXCLUDE},
    {"no-hidden", no_argument, nullptr, OPT_NO_HIDDEN},
    {"format", required_argument, nullptr, OPT_FORMAT},
    {"null", no_argument, nullptr, '0'},
    {"quiet", no_argument, nullptr, 'q'},
    {"stats", no_argument, nullptr, OPT_STATS},
    {"pool-buffers", required_argument, nullptr, OPT_POOL_BUFFERS},
    {"content", optional_argument, nullptr, OPT_CONTENT},
    {"sort", required_argument, nullptr, OPT_SORT},
    {"across", no_argument, nullptr, OPT_ACROSS},
    {"all-types", no_argument, nullptr, OPT_ALL_TYPES},
    {nullptr, 0, nullptr, 0},
};

// One of the words of a choice: its index, or -1.
int choice(const char *value, std::initializer_list<const char *> words)
{
    int i = 0;
    for (const char *w : words) {
        // The match is exact and sensitive to case, so 'Only' is not 'only'.
        if (std::strcmp(value, w) == 0)
            return i;
        i++;
    }
    return -1;
}

// A NAME option's value: any text but the empty one (a later one replaces it).
bool set_name(std::string &dest, const char *value, const char *name, std::string &error)
{
    // An empty string in host_options means the option was not given. Without this refusal
    // '--from=' would pass unnoticed and start a walk instead of a report from a catalogue.
    if (!*value) {
        error = std::string("option '--") + name + "' needs a name";
        return false;
    }
    dest = value;
    return true;
}

// The names --format takes, in the order of host_format.
const char *const format_names[] = {"text", "json", "jsonl", "csv", "null", "null-groups"};

int take_format(const char *name, host_options *opt, bool *format_given, std::string &error)
{
    for (size_t i = 0; i < std::size(format_names); i++)
        if (std::strcmp(name, format_names[i]) == 0) {
            // The index becomes the enumerator: 'csv' is at 3, which is FORMAT_CSV. A new format
            // needs the same place in both lists.
            opt->format = host_format(i);
            *format_given = true;
            return 1;
        }
    error =
        std::string("invalid format '") + name + "' (text, json, jsonl, csv, null or null-groups)";
    return -1;
}

// Applies one option to the record. Repeating a flag changes nothing and a repeated value replaces
// the earlier one, except for --from and --exclude, which accumulate.
int take_option(int c, host_options *opt, bool *format_given, bool *null, std::string &error)
{
    switch (c) {
    case 'h':
        // Only recorded: the scan goes on, so a bad option further along is reported instead of
        // the help.
        opt->help = true;
        break;
    case 'V':
        opt->version = true;
        break;
    case 'q':
        opt->quiet = true;
        break;
    // Noted here and applied in check_combination, when it is known whether --format was given as
    // well.
    case '0':
        *null = true;
        break;
    case OPT_KEEP:
        return set_name(opt->keep, optarg, "keep", error) ? 1 : -1;
    case OPT_FROM:
        // The first name goes to from and later ones to from_more: a, b, c give from = a and
        // from_more = {b, c}. As empty names are refused, an empty from means that from_more is
        // empty too, and later tests look at from alone.
        if (opt->from.empty())
            return set_name(opt->from, optarg, "from", error) ? 1 : -1;
        // Several catalogues in one report.
        if (!set_name(opt->from_more.emplace_back(), optarg, "from", error))
            return -1;
        break;
    case OPT_CHECK:
        return set_name(opt->check, optarg, "check", error) ? 1 : -1;
    case OPT_CASE:
        opt->mode.case_sensitive = true;
        break;
    case OPT_SAME_SIZE:
        opt->mode.same_size = true;
        break;
    case OPT_IGNORE_EXT:
        opt->mode.ignore_ext = true;
        break;
    case OPT_NO_HIDDEN:
        opt->no_hidden = true;
        break;
    case OPT_STATS:
        opt->stats = true;
        break;
    case OPT_ACROSS:
        opt->across = true;
        break;
    case OPT_CONTENT: {
        // -2 stands for no value at all, which is valid, and must stay distinct from the -1 that
        // choice returns for an unknown word.
        const int c = optarg ? choice(optarg, {"only", "differ"}) : -2;
        if (c == -1) {
            error = std::string("invalid content choice '") + optarg + "' (only or differ)";
            return -1;
        }
        // 'only' is 0 and 'differ' is 1; what remains here is -2, the bare --content, which takes
        // every file.
        opt->content = c == 0 ? CONTENT_ONLY : c == 1 ? CONTENT_DIFFER : CONTENT_ALL;
        break;
    }
    case OPT_SORT: {
        const int s = choice(optarg, {"name", "size", "count", "space"});
        if (s < 0) {
            error = std::string("invalid sort key '") + optarg + "' (name, size, count or space)";
            return -1;
        }
        // The words above stand in the order of sort_key, so 'count' gives 2, SORT_COUNT.
        opt->sort = sort_key(s);
        break;
    }
    case OPT_ALL_TYPES:
        opt->all_types = true;
        break;
    case OPT_EXCLUDE:
        if (!*optarg) {
            error = "option '--exclude' needs a pattern";
            return -1;
        }
        opt->excludes.push_back(optarg);
        break;
    case OPT_MIN_SIZE:
        if (parse_size(optarg, &opt->min_size) != 1) {
            error =
                std::string("invalid size '") + optarg + "' (a number, perhaps with k, M, G or T)";
            return -1;
        }
        break;
    case OPT_FORMAT:
        return take_format(optarg, opt, format_given, error);
    case OPT_POOL_BUFFERS: {
        // The engine's pool: at least its four buffers, at most what its counts hold.
        char *end = nullptr;
        // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
        // refuse a good number.
        errno = 0;
        // The test of the first character keeps out blanks and signs, which strtol would accept.
        // When it fails, n is -1 and end stays null.
        const long n = optarg[0] >= '0' && optarg[0] <= '9' ? std::strtol(optarg, &end, 10) : -1;
        // A null end is never read, because n < 4 has already decided. '64k' fails on the 'k' left
        // at end. The upper limit matters to host_main, which narrows the number to int16_t for
        // isaminit.
        if (n < 4 || n > 32767 || errno == ERANGE || !end || *end) {
            error = std::string("invalid number of pool buffers '") + optarg + "' (4 to 32767)";
            return -1;
        }
        opt->pool_buffers = int(n);
        break;
    }
    default:
        return -1; // getopt_long has said what is wrong
    }
    return 1;
}

// Options that cannot go together.
int check_combination(host_options *opt, bool format_given, bool null, std::string &error)
{
    // format_given is needed because FORMAT_TEXT is also the default: '--format=text -0' is a
    // conflict, '-0' alone is not. '--format=null -0' agrees with itself and passes.
    if (null && format_given && opt->format != FORMAT_NULL) {
        error = std::string("--format=") + format_names[opt->format] +
                " and --null cannot be given together";
        return -1;
    }
    if (null)
        opt->format = FORMAT_NULL;
    // Each test adds 0 or 1, so several --from or several directories still count as one source. A
    // sum of 0 is allowed: with no operands the whole machine is catalogued.
    const int sources = !opt->from.empty() + !opt->check.empty() + !opt->dirs.empty();
    if (sources > 1) {
        // With --check empty, a sum above 1 can only come from --from together with directories,
        // so the second message fits.
        error = !opt->check.empty() ? "--check takes no directories and no --from"
                                    : "--from reports a kept catalogue: no directories to walk";
        return -1;
    }
    // With one --from, across the operands that catalogue was made from.
    if (opt->across && opt->dirs.size() < 2 && opt->from.empty()) {
        error = "--across needs two or more directories or catalogues";
        return -1;
    }
    // host_main's run keeps a catalogue only after a walk, so with --from or --check the name
    // would have no effect.
    if (!opt->keep.empty() && (!opt->from.empty() || !opt->check.empty())) {
        error = "--keep cannot be given with --from or --check";
        return -1;
    }
    return 1;
}

// The parse itself; the message as it comes.
int parse_options(int argc, char **argv, host_options *opt, std::string &error)
{
    *opt = host_options();
    error.clear();
    bool format_given = false, null = false;
    optind = 0; // a full new scan, also when called more than once
    // Silences getopt_long's own messages; the texts are built below and returned in error.
    opterr = 0;
    for (;;) {
        int index = 0;
        // The leading ':' makes a missing value come back as ':' rather than '?', which lets the
        // two be told apart below.
        const int c = getopt_long(argc, argv, ":hVq0", long_options, &index);
        if (c == -1)
            break;
        if (c == '?' || c == ':') {
            const char *arg = optind > 0 && optind <= argc ? argv[optind - 1] : "";
            // For a long option optopt tells the cases apart: '--quiet=yes' leaves the option's
            // value there, so it takes no value, while an unknown '--foo' leaves 0 and is
            // unrecognized.
            const bool is_long = std::strncmp(arg, "--", 2) == 0;
            if (c == ':')
                error = std::string("option '") + arg + "' needs a value";
            else if (!is_long)
                error = std::string("invalid option -- '") + char(optopt) + "'";
            else if (optopt)
                error = std::string("option '") + arg + "' takes no value";
            else
                error = std::string("unrecognized option '") + arg + "'";
            return -1;
        }
        if (take_option(c, opt, &format_given, &null, error) != 1)
            return -1;
    }
    // An empty operand names no file: the walk reports it as missing, as find does.
    for (int i = optind; i < argc; i++)
        opt->dirs.push_back(argv[i]);
    // This must follow the loop above, since the rules count the operands in dirs.
    return check_combination(opt, format_given, null, error);
}

} // namespace

// Takes decimal digits and at most one suffix letter. *size is written only on success, so a
// refused text leaves the caller's value as it was.
int parse_size(const char *text, uint64_t *size)
{
    // strtoull would skip leading blanks and accept a sign, turning '-1' into a huge number.
    if (!text || *text < '0' || *text > '9')
        return -1;
    errno = 0;
    char *end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (errno == ERANGE)
        return -1;
    unsigned shift = 0;
    if (*end) {
        const char *suffixes = "KMGT";
        // Only k has a lower-case form; 'm' is refused. The test of *end matters because strchr
        // also finds the NUL that ends a string.
        const char *at = *end ? std::strchr(suffixes, *end == 'k' ? 'K' : *end) : nullptr;
        // Nothing may follow the suffix, so '10MB' is refused.
        if (!at || end[1])
            return -1;
        // K is at 0 and gives 10, G is at 2 and gives 30.
        shift = 10 * unsigned(at - suffixes + 1);
    }
    // Tested before shifting, as high bits would be lost silently. For T the limit is UINT64_MAX
    // >> 40 = 16777215, so '16777215T' passes and '16777216T' does not.
    if (shift && n > (UINT64_MAX >> shift))
        return -1;
    *size = uint64_t(n) << shift;
    return 1;
}

int host_parse(int argc, char **argv, host_options *opt, std::string &error)
{
    const int result = parse_options(argc, argv, opt, error);
    // A message may quote an argument, which can contain a line break. Treating it here covers
    // each message built above.
    if (result != 1)
        error = dos_one_line(error);
    return result;
}

void host_help(std::FILE *out)
{
    // The choices, limits and defaults are repeated here by hand, such as the 5 of
    // host_options::pool_buffers, and must be changed together with the code.
    std::fputs("Usage: kestro [OPTION]... [DIRECTORY]...\n"
               "Find files that share a name in the DIRECTORYs (a file given is a candidate\n"
               "itself); with none, catalogue the whole machine (every local and network file\n"
               "system).\n"
               "\n"
               "  -h, --help            show this help and exit\n"
               "  -V, --version         show the version and the database format, and exit\n"
               "      --case-sensitive  group exact names only\n"
               "      --same-size       group files whose names and sizes are both equal\n"
               "      --ignore-ext      compare names without their last extension\n"
               "      --min-size=SIZE   leave out files smaller than SIZE (suffixes k or K, M,\n"
               "                        G, T: powers of 1024)\n"
               "      --exclude=GLOB    leave out files and directories whose name matches GLOB,\n"
               "                        or, when GLOB holds a '/', whose path below the\n"
               "                        DIRECTORY does (repeatable; an excluded directory is\n"
               "                        not entered)\n"
               "      --no-hidden       leave out names beginning with a dot\n"
               "      --all-types       take in links, FIFOs, sockets and devices, not only\n"
               "                        regular files\n"
               "      --format=FORMAT   text (default), json (one array of groups), jsonl (JSON\n"
               "                        Lines, a group a line), csv (a row per path with its\n"
               "                        group's number), null (as -0), null-groups (as -0,\n"
               "                        and one more NUL after each group)\n"
               "  -0, --null            each path ended by a NUL, nothing else (for xargs -0)\n"
               "  -q, --quiet           no progress line on standard error\n"
               "      --content[=WHICH] tell copies from versions within each group: the files'\n"
               "                        content classes (same class, same bytes); WHICH is\n"
               "                        only (just the copies) or differ (just the groups\n"
               "                        whose files are not all the same)\n"
               "      --across          only groups with files under two or more DIRECTORYs\n"
               "                        (or catalogues, or the directories one catalogue\n"
               "                        was made from); with --content=only, only copies\n"
               "                        that lie under two or more\n"
               "      --sort=KEY        order groups by name (default), size (largest file),\n"
               "                        count (files) or space (bytes freed by removing copies)\n"
               "      --stats           a summary line on standard error at the end: files,\n"
               "                        groups, bytes in groups (and in copies, with --content)\n"
               "      --keep=NAME       keep the catalogue as NAME.DB and NAME.IDX\n"
               "      --from=NAME       report from a kept catalogue without walking; given\n"
               "                        again, from several (each file marked @N, its\n"
               "                        catalogue's place on the command line)\n"
               "      --check=NAME      verify a kept catalogue; exit 0 when sound, 1 when not\n"
               "      --pool-buffers=N  give the engine N block buffers of 512 bytes (default 5)\n"
               "\n"
               "Examples:\n"
               "  kestro ~/photos /media/usb\n"
               "  kestro --format=json ~/photos | jq '.[].files[0].path'\n"
               "  kestro -0 --min-size=1M ~/photos | xargs -0 ls -l\n"
               "  kestro --keep=/tmp/cat ~/photos && kestro --from=/tmp/cat --same-size\n"
               "  kestro --content=only --sort=space --stats ~/photos ~/inbox\n"
               "  kestro --across --content ~/inbox ~/photos\n"
               "\n"
               "Exit status: 0 success, 1 some files or directories could not be read,\n"
               "2 a usage error or a failure that prevented the report.\n"
               "Hard links of one file are one file: its further paths are marked '= '.\n"
               "Times: local with their offset in text, UTC in JSON.\n"
               "\n"
               "A command line of DOS switches alone (-c, -nd, -bNAME, ...) runs the DOS\n"
               "interface, and so does one it would refuse (-v, -d DIR) when Kestro.Cfg is in\n"
               "the working directory; without it that is a usage error here.\n"
               "Run 'kestro ?' for the DOS interface's usage; see kestro(1).\n",
               out);
}

void host_version(std::FILE *out)
{
    // The result of the write is not looked at here: host_main calls flushed afterwards, which
    // reports a failure and sets the exit status.
    std::fputs("kestro 1.01\n"
               "database format: Kestro catalogue 2 (data file NAME.DB, index file NAME.IDX)\n",
               out);
}
