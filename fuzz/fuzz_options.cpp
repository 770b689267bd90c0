// Fuzz target: Kestro.Cfg and the command line of both interfaces.
//
// Input: one byte of switches, then text.
//   bit 0 clear: the text is the configuration file, read by the DOS interface.
//   bit 0 set:   the text is a command line, one argument per NUL-ended piece,
//                given to the interface choice, the DOS interface's reader and
//                the host interface's parser.
// The machine has C: (a private directory, also the working directory) and the
// DOS default of five drives.
#include "dos/machine.h"
#include "fuzz/fuzz.h"
#include "kestro/dosui/kestro.h"
#include "kestro/hostui/host.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int ARGS_MAX = 64;

void setup() { fuzz_once(fuzz_single_machine); }

bool is_flag(char c) { return c == 'y' || c == 'n'; }

void check_options(const run_options &opt)
{
    if (!is_flag(opt.create) || !is_flag(opt.del) || !is_flag(opt.print) || !is_flag(opt.quiet) ||
        !is_flag(opt.update))
        fuzz_fail("an option flag is neither y nor n");
    if (!std::memchr(opt.dbname, 0, sizeof opt.dbname))
        fuzz_fail("the database name is not terminated");
}

void check_list(char **words, int16_t n, const char *text)
{
    if (n < 0 || n > DRIVE_LIST_MAX)
        fuzz_fail("drive list count out of range", std::to_string(n));
    for (int i = 0; i < n; i++) {
        const char *w = words[i];
        if (w < text || w >= text + DRIVE_TEXT_SIZE)
            fuzz_fail("a drive word lies outside the drive text");
        if (!std::memchr(w, 0, size_t(text + DRIVE_TEXT_SIZE - w)))
            fuzz_fail("a drive word is not terminated");
        if (w[0] < 'A' || w[0] > 'E')
            fuzz_fail("a drive word names no drive of the machine", w);
    }
}

void read_cfg(const std::string &text)
{
    fuzz_write(fuzz_dir() + "/KESTRO.CFG", text.data(), text.size());
    run_options opt;
    char *include[DRIVE_LIST_MAX];
    char *exclude[DRIVE_LIST_MAX];
    int16_t ninclude = -1, nexclude = -1;
    char drive_text[DRIVE_TEXT_SIZE];
    get_cfg("Kestro.Cfg", &opt, include, &ninclude, exclude, &nexclude, drive_text);
    check_options(opt);
    check_list(include, ninclude, drive_text);
    check_list(exclude, nexclude, drive_text);
    if (ninclude > 0 && nexclude > 0)
        fuzz_fail("both an include and an exclude list");
}

// argv as the program gets it: writable strings, argv[argc] null.
struct arguments {
    std::vector<std::string> text;
    std::vector<char *> argv;

    explicit arguments(const std::vector<std::string> &args) : text(args)
    {
        for (std::string &s : text)
            argv.push_back(s.data());
        argv.push_back(nullptr);
    }
    int argc() const { return int(argv.size()) - 1; }
};

void read_command_line(fuzz_reader &in)
{
    std::vector<std::string> args{"kestro"};
    while (!in.done() && args.size() < ARGS_MAX)
        args.push_back(in.text());

    arguments chooser(args);
    host_interface_chosen(chooser.argc(), chooser.argv.data());

    arguments dos(args);
    run_options opt;
    char *none[DRIVE_LIST_MAX];
    int16_t ninclude, nexclude;
    char drive_text[DRIVE_TEXT_SIZE];
    get_cfg("NO-SUCH.CFG", &opt, none, &ninclude, none, &nexclude, drive_text);
    int r = get_arg(&opt, dos.argc(), dos.argv.data());
    if (r != 0 && r != 1)
        fuzz_fail("get_arg result neither 0 nor 1");
    check_options(opt);

    arguments host(args);
    host_options hopt;
    std::string error;
    r = host_parse(host.argc(), host.argv.data(), &hopt, error);
    if (r != 1 && r != -1)
        fuzz_fail("host_parse result neither 1 nor -1");
    if (r == -1 && (error.empty() || error.find('\n') != std::string::npos))
        fuzz_fail("a usage error without a one-line message", error);
    for (const std::string &dir : hopt.dirs)
        if (dir.empty())
            fuzz_fail("an empty directory operand was taken");
    for (size_t i = 1; i < args.size(); i++) {
        uint64_t n;
        parse_size(args[i].c_str(), &n);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    if (size == 0)
        return 0;
    fuzz_reader in{data, size};
    if (in.byte() & 1)
        read_command_line(in);
    else
        read_cfg(in.bytes(size));
    return 0;
}
