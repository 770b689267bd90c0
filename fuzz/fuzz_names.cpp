// Fuzz target: DOS names, wildcard patterns and path forming on a small machine.
//
// Input: a pattern, a NUL, a name, a NUL, one byte of attributes for a search.
// The machine: C: is a private directory (the working one), D: a network drive on
// its Docs folder, E: a local drive on Docs/Sub. The folders hold a few files
// whose names mix case, dots and extensions.
#include "dos/dosint.h"
#include "dos/drive.h"
#include "dos/file.h"
#include "dos/find.h"
#include "dos/truename.h"
#include "fuzz/fuzz.h"
#include "kestro/dosui/truename.h"

#include <cstring>
#include <filesystem>
#include <string>

namespace {

constexpr int SEARCH_MAX = 32; // entries taken from one search

void prepare()
{
    const std::string &dir = fuzz_dir();
    std::filesystem::create_directories(dir + "/Docs/Sub");
    for (const char *f : {"Report.TXT", "x.y.z", "noext", ".hidden", "Docs/READ.ME", "Docs/a b.c",
                          "Docs/Sub/deep.c", "Docs/Sub/LONGNAME.TEXT"})
        fuzz_write(dir + "/" + f, f, std::strlen(f));
    dos_machine_spec spec;
    std::string error;
    if (dos_parse_drives("C:=.;D:=net:Docs=\\\\NAS\\DOCS\\;E:=local:Docs/Sub", spec, error) != 1)
        fuzz_fail("cannot parse the drives", error);
    for (dos_drive_spec &d : spec.drives)
        d.dir = dir + "/" + d.dir;
    spec.cwd = dir;
    if (dos_machine_install(spec, error) != 1)
        fuzz_fail("cannot install the machine", error);
}

void setup() { fuzz_once(prepare); }

std::string upper(std::string s)
{
    for (char &c : s)
        c = dos_upper(c);
    return s;
}

// Matching takes no notice of ASCII case, on either side.
void match(const std::string &pattern, const std::string &name)
{
    bool m = dos_match(pattern, name);
    if (dos_match(upper(pattern), name) != m || dos_match(pattern, upper(name)) != m)
        fuzz_fail("a match depends on case", pattern + " / " + name);
}

void split(const std::string &path)
{
    std::string drive, dir, name, ext;
    dos_fnsplit(path.c_str(), drive, dir, name, ext);
    if (drive + dir + name + ext != path)
        fuzz_fail("the parts of a split do not make the path", path);
    if (!ext.empty() && ext[0] != '.')
        fuzz_fail("an extension without its dot", path);
}

void resolve(const std::string &name)
{
    dos_machine *m = dos_machine_get();
    dos_resolved r;
    if (dos_parse_name(*m, name.c_str(), r) == 0 && r.drive >= 0 &&
        !dos_dir_holds(m->drives[r.drive].dir, r.host))
        fuzz_fail("a name climbs above its drive", name);
    dos_resolved full;
    if (dos_resolve(name.c_str(), full) == 0 &&
        !dos_dir_holds(m->drives[full.drive].dir, full.host))
        fuzz_fail("a resolved name lies outside its drive", name);
    std::string t;
    dos_truename(name.c_str(), t);
    for (size_t size : {size_t(1), size_t(8), size_t(300)}) {
        char host[300];
        if (dos_host_path(name.c_str(), host, size) == 0 && std::strlen(host) >= size)
            fuzz_fail("a host path overruns its buffer", name);
    }
    for (size_t size : {size_t(4), size_t(16), size_t(260)}) {
        std::string source = name;
        char dest[260];
        if (truename(source.data(), dest, size) && std::strlen(dest) >= size)
            fuzz_fail("a true name overruns its buffer", name);
    }
    int fh = dos_open(name.c_str());
    if (fh >= 0)
        dos_close(fh);
}

void search(const std::string &pattern, int attrib)
{
    dos_ffblk blk;
    if (dos_findfirst(pattern.c_str(), &blk, attrib) != 0)
        return;
    for (int n = 1; n < SEARCH_MAX; n++) {
        if (blk.name.empty())
            fuzz_fail("a search gave an empty name", pattern);
        if (dos_findnext(&blk) != 0)
            return;
    }
    dos_findclose(&blk);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    if (size == 0)
        return 0;
    fuzz_reader in{data, size};
    std::string pattern = in.text();
    std::string name = in.text();
    int attrib = in.byte();
    match(pattern, name);
    split(pattern);
    split(name);
    resolve(name);
    search(pattern, attrib);
    dos_select_drive(2);
    return 0;
}
