// Which interface a command line chooses: the host interface for GNU-style
// words and directory operands, the DOS interface for its switches alone, and a
// Kestro.Cfg in the working directory for a command line either could refuse.
#include "kestro/hostui/host.h"

#include <cstring>
#include <dirent.h>
#include <strings.h>

namespace {

// A switch only the DOS interface has: -b..., -c, -d, -p, -u, each perhaps after n.
bool dos_only_switch(const char *arg)
{
    if (arg[0] != '-' || arg[1] == '-' || arg[1] == '\0')
        return false;
    const char *p = arg + 1;
    if (*p == 'n' || *p == 'N')
        p++;
    return *p && std::strchr("bcdpuBCDPU", *p) != nullptr;
}

// What the command line says by itself, before Kestro.Cfg is looked for.
bool host_words(int argc, char **argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "-V") == 0))
        return true;
    bool operand = false, dos_only = false;
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "--", 2) == 0)
            return true;
        if (argv[i][0] != '-')
            operand = true;
        // A switch that is no DOS switch ("-0"): only the host interface has it.
        const char first = argv[i][0] == '-' ? argv[i][1] : 'a';
        if (first && !((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')))
            return true;
        dos_only = dos_only || dos_only_switch(argv[i]);
    }
    return operand && !dos_only;
}

// A switch the DOS interface takes without a word: "-" and, perhaps after n,
// one of b, c, d, p, q, u (any case; what follows the letter is the switch's).
bool dos_switch(const char *arg)
{
    if (arg[0] != '-')
        return false;
    const char *p = arg + 1;
    if (*p == 'n' || *p == 'N')
        p++;
    return *p && std::strchr("bcdpquBCDPQU", *p) != nullptr;
}

// Whether the working directory holds the DOS interface's configuration file
// (its name in any case, as the DOS interface finds it).
bool dos_config_here()
{
    DIR *d = opendir(".");
    if (!d)
        return false;
    bool found = false;
    while (const struct dirent *e = readdir(d))
        if (strcasecmp(e->d_name, "Kestro.Cfg") == 0) {
            found = true;
            break;
        }
    closedir(d);
    return found;
}

} // namespace

bool host_interface_chosen(int argc, char **argv)
{
    if (argc < 2 || argv[1][0] == '?')
        return false;
    if (host_words(argc, argv))
        return true;
    bool dos_only = true;
    for (int i = 1; i < argc; i++)
        dos_only = dos_only && dos_switch(argv[i]);
    // A word the DOS interface would refuse ("What is 'v'?", an argument without
    // "-"): a usage error of the host interface, unless a Kestro.Cfg says the
    // DOS interface is meant.
    return !dos_only && !dos_config_here();
}
