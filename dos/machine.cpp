// The DOS machine: the drive map (KESTRO_DRIVES or the mount table), kinds, true
// names, LASTDRIVE, the current drive and directories, and the installed machine
// every other service of the layer reads.
#include "dos/console.h"
#include "dos/dosint.h"
#include "dos/escape.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The one machine that dos_machine_get hands out. install_machine replaces it after every step of
// its own has succeeded, and dos_machine_reset drops it; either way, pointers into the old machine
// die with it.
std::unique_ptr<dos_machine> installed;

std::string lower(const std::string &s)
{
    std::string out = s;
    for (char &c : out)
        c = dos_lower(c);
    return out;
}

// Text made of blanks alone gives an empty string, which parse_drives takes as an entry to skip.
std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The word matches in either case, so NET and net are one kind. On false, kind is left as it was.
bool parse_kind(const std::string &word, dos_drive_kind &kind)
{
    static const struct {
        const char *name;
        dos_drive_kind kind;
    } kinds[] = {
        {"local", DRIVE_LOCAL}, {"net", DRIVE_NET}, {"join", DRIVE_JOIN}, {"subst", DRIVE_SUBST}};
    for (const auto &k : kinds)
        if (lower(word) == k.name) {
            kind = k.kind;
            return true;
        }
    return false;
}

// A true name is a UNC name (\\SERVER\...) or a drive path (C:\...).
bool truename_well_formed(const std::string &t)
{
    if (t.size() > 2 && t[0] == '\\' && t[1] == '\\' && t[2] != '\\')
        return true;
    return t.size() >= 3 && dos_is_letter(t[0]) && t[1] == ':' && t[2] == '\\';
}

// Parse one KESTRO_DRIVES entry: letter ":" "=" [kind ":"] directory ["=" truename].
int parse_entry(const std::string &entry, dos_drive_spec &d, std::string &why)
{
    size_t colon = entry.find(':');
    size_t eq = entry.find('=');
    // An equals sign ahead of the first colon means that the colon belongs to a later part, as in
    // C=/a:b, so the letter has no colon of its own.
    if (colon == std::string::npos || (eq != std::string::npos && eq < colon)) {
        why = "no colon after the drive letter (write C:=DIRECTORY)";
        return -1;
    }
    std::string letter = entry.substr(0, colon);
    if (letter.size() != 1 || !dos_is_letter(letter[0])) {
        why = letter.empty() ? std::string("no drive letter before the colon")
                             : "\"" + letter + "\" is not a drive letter A to Z";
        return -1;
    }
    if (colon + 1 >= entry.size() || entry[colon + 1] != '=') {
        why = std::string("no \"=\" after \"") + dos_upper(letter[0]) + ":\" (write " +
              dos_upper(letter[0]) + ":=DIRECTORY)";
        return -1;
    }
    // Start from the defaults, so that a kind or true name left out of the entry does not keep a
    // value from an earlier use of d.
    d = dos_drive_spec();
    d.letter = dos_upper(letter[0]);
    d.entry = entry;
    std::string rest = entry.substr(colon + 2);

    // A leading word of letters followed by a colon names the kind.
    size_t kc = rest.find(':');
    if (kc != std::string::npos && kc > 0) {
        std::string word = rest.substr(0, kc);
        bool letters = true;
        for (char c : word)
            letters = letters && dos_is_letter(c);
        // A colon deeper in the text does not make a kind: in /mnt/a:b the word before it is
        // /mnt/a, whose slashes are not letters. A relative directory of letters followed by a
        // colon is read as a kind, and refused when it is not one of the four.
        if (letters) {
            if (!parse_kind(word, d.kind)) {
                why = "unknown kind \"" + word + "\" (local, net, join or subst)";
                return -1;
            }
            d.kind_given = true;
            rest = rest.substr(kc + 1);
        }
    }
    // The first equals sign after the kind ends the directory, so a directory name with one in it
    // cannot be written here. With none, teq is npos and substr takes the whole rest.
    size_t teq = rest.find('=');
    d.dir = rest.substr(0, teq);
    if (d.dir.empty()) {
        why = "no directory after \"=\"";
        return -1;
    }
    if (teq != std::string::npos) {
        d.truename = rest.substr(teq + 1);
        if (!truename_well_formed(d.truename)) {
            why = "true name \"" + d.truename +
                  "\" is neither a UNC name (\\\\SERVER\\SHARE\\) nor a drive path (C:\\DIR)";
            return -1;
        }
    }
    return 1;
}

// Names a drive in error messages. A specification built in code, as in dos_machine_single, has no
// entry text and is shown by letter and directory instead.
std::string describe(const dos_drive_spec &d)
{
    if (!d.entry.empty())
        return "KESTRO_DRIVES entry \"" + d.entry + "\"";
    return std::string("drive ") + d.letter + ":=" + d.dir;
}

std::string process_cwd()
{
    std::string buf(256, '\0');
    // The buffer doubles from 256 bytes while getcwd reports ERANGE; the last try is at 2 MiB. An
    // empty result leaves errno for the caller's message.
    for (;;) {
        if (getcwd(buf.data(), buf.size()))
            return std::string(buf.c_str());
        if (errno != ERANGE || buf.size() > (1u << 20))
            return std::string();
        buf.resize(buf.size() * 2);
    }
}

// The canonical absolute form of a host directory; empty with errno set on failure.
std::string canonical(const std::string &dir, const std::string &base)
{
    // A relative directory is taken from base, not from the process's directory. realpath also
    // resolves symbolic links, which the prefix comparisons of dos_dir_holds depend on: two
    // spellings of one directory must give one text.
    std::string abs = dir[0] == '/' ? dir : base + "/" + dir;
    char *real = realpath(abs.c_str(), nullptr);
    if (!real)
        return std::string();
    std::string out = real;
    free(real);
    return out;
}

// The name of a directory held open: absolute as given, without a trailing "/"
// (empty with errno set when it is not absolute). Its path is never resolved, since
// what it names may have been replaced.
std::string held_dir_name(std::string dir)
{
    if (dir.empty() || dir[0] != '/') {
        errno = EINVAL;
        return std::string();
    }
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// The working directory a machine is given: a drive's directory held open stands
// as it is named, any other is made canonical.
std::string working_dir(const dos_machine_spec &spec, const std::string &here)
{
    if (spec.cwd.empty())
        return here;
    for (const dos_drive_spec &d : spec.drives)
        if (d.dir_fd >= 0 && !d.dir.empty() && d.dir == spec.cwd)
            return held_dir_name(d.dir);
    return canonical(spec.cwd, here);
}

// The UNC name of a share followed by directories below it. Only the share itself
// ends in a backslash (\\SRV\SHARE\); a directory below it is written as C:\WORK is
// (\\SRV\SHARE\DIR), so one place has one text whichever drive it is reached by.
std::string unc_below(std::string unc, const std::vector<std::string> &dirs)
{
    for (const std::string &c : dirs) {
        if (unc.back() != '\\')
            unc += '\\';
        unc += c;
    }
    return unc;
}

// The names of a path inside a filesystem (a mount's root: /dir/sub), "/" or empty
// giving none.
std::vector<std::string> path_names(const std::string &path)
{
    std::vector<std::string> names;
    // Empty names are dropped, so /dir//sub/ gives dir and sub.
    for (size_t pos = 0; pos < path.size();) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > pos)
            names.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return names;
}

// The true-name base of a network drive: the UNC name of the mount source, then the
// directories of the mount's root (a bind of a directory of the share) and those
// from the mount point down to the drive's directory.
std::string network_base(const std::vector<dos_mount> &mounts, const std::string &dir)
{
    const dos_mount *m = dos_mount_of(mounts, dir);
    if (!m || !dos_fs_is_network(m->fstype))
        return std::string();
    std::string unc = dos_unc_from_source(m->source);
    if (unc.empty())
        return unc;
    unc = unc_below(unc, path_names(m->root));
    return unc_below(unc, dos_components_below(m->point, dir));
}

// Letters and directories; kinds as given (the rest are derived later).
int map_drives(dos_machine &m, const dos_machine_spec &spec, const std::string &cwd,
               const dos_drive_spec *by_letter[26], std::string &error)
{
    for (const dos_drive_spec &d : spec.drives) {
        char letter = dos_upper(d.letter);
        if (letter < 'A' || letter > 'Z') {
            error = describe(d) + ": not a drive letter A to Z";
            return -1;
        }
        int i = letter - 'A';
        if (by_letter[i]) {
            error =
                describe(d) + ": " + letter + ": is already mapped by " + describe(*by_letter[i]);
            return -1;
        }
        by_letter[i] = &d;
        if (d.dir.empty()) {
            error = describe(d) + ": no directory";
            return -1;
        }
        std::string dir = d.dir_fd >= 0 ? held_dir_name(d.dir) : canonical(d.dir, cwd);
        if (dir.empty()) {
            error = describe(d) + ": " + d.dir + ": " + std::strerror(errno);
            return -1;
        }
        struct stat st;
        if ((d.dir_fd >= 0 ? fstat(d.dir_fd, &st) : stat(dir.c_str(), &st)) != 0 ||
            !S_ISDIR(st.st_mode)) {
            error = describe(d) + ": " + d.dir + " is not a directory";
            return -1;
        }
        m.drives[i].mapped = true;
        m.drives[i].dir = dir;
        m.drives[i].dir_fd = d.dir_fd;
        m.drives[i].kind = d.kind_given ? d.kind : DRIVE_LOCAL;
    }
    return 1;
}

// Mount points that searches leave out: every entry of the mount table except the
// mount points of JOIN drives and those joined without a letter.
void set_hidden_mounts(dos_machine &m, const dos_machine_spec &spec,
                       const std::vector<dos_mount> &mounts)
{
    for (const dos_mount &mt : mounts) {
        // The root is not hidden, since every path lies below it. A point already entered is
        // skipped, so that mounts stacked on one directory give its name once in hidden_mounts.
        if (mt.point == "/" || m.hidden_points.count(mt.point))
            continue;
        // JOIN has to be given in the specification: this runs before derive_kinds, which does not
        // derive that kind.
        bool entered = false;
        for (const dos_drive &d : m.drives)
            entered = entered || (d.mapped && d.kind == DRIVE_JOIN && d.dir == mt.point);
        for (const std::string &j : spec.joined)
            entered = entered || j == mt.point;
        if (entered)
            continue;
        m.hidden_points.insert(mt.point);
        // The name is filed under its parent directory: /mnt/usb puts usb under /mnt, and /boot
        // puts boot under the root.
        size_t slash = mt.point.rfind('/');
        std::string parent = slash == 0 ? "/" : mt.point.substr(0, slash);
        m.hidden_mounts[parent].push_back(mt.point.substr(slash + 1));
    }
}

// The base of an explicit true name, written as a derived one is: a share ends in a
// backslash (\\NAS\SHARE\), a directory below it does not (\\NAS\SHARE\DIR), and a
// drive path ends in one only at its root (C:\, C:\WORK).
std::string explicit_base(std::string t)
{
    if (t[0] == '\\') {
        t.resize(t.find_last_not_of('\\') + 1); // a well-formed name has a server
        // The search starts past the two leading backslashes. In \\NAS\SHARE it finds the one at
        // offset 5 and no other after it, so the text is a share and gets its last backslash;
        // \\NAS\SHARE\DIR has a second one and stays as it is.
        size_t server_end = t.find('\\', 2);
        if (server_end == std::string::npos || t.find('\\', server_end + 1) == std::string::npos)
            t += '\\';
        return t;
    }
    while (t.size() > 3 && t.back() == '\\')
        t.pop_back();
    return t;
}

// Kinds left out, and the true-name base of every drive.
void derive_kinds(dos_machine &m, const dos_drive_spec *by_letter[26],
                  const std::vector<dos_mount> &mounts)
{
    for (int i = 0; i < 26; i++) {
        dos_drive &dr = m.drives[i];
        if (!dr.mapped)
            continue;
        const dos_drive_spec &d = *by_letter[i];
        if (!d.kind_given) {
            const dos_mount *mt = dos_mount_of(mounts, dr.dir);
            if (mt && dos_fs_is_network(mt->fstype))
                dr.kind = DRIVE_NET;
            else
                for (int j = 0; j < 26; j++)
                    if (j != i && m.drives[j].mapped && m.drives[j].dir != dr.dir &&
                        dos_dir_reaches(m, m.drives[j].dir, dr.dir))
                        dr.kind = DRIVE_SUBST;
        }
        dr.base = std::string(1, char('A' + i)) + ":\\";
        if (!d.truename.empty()) {
            dr.base = explicit_base(d.truename);
            dr.base_explicit = true;
        } else if (dr.kind == DRIVE_NET) {
            std::string unc =
                d.source.empty() ? network_base(mounts, dr.dir) : dos_unc_from_source(d.source);
            if (!unc.empty() && !d.source.empty())
                unc = unc_below(unc, path_names(d.source_dir));
            if (!unc.empty())
                dr.base = unc;
        }
    }
}

int set_current(dos_machine &m, const std::string &cwd, std::string &error)
{
    int best = -1;
    // Local and network drives first; a JOIN or SUBST drive only when no other holds it.
    for (int pass = 0; pass < 2 && best < 0; pass++)
        for (int i = 0; i < 26; i++) {
            const dos_drive &d = m.drives[i];
            if (!d.mapped || !dos_dir_holds(d.dir, cwd))
                continue;
            if (pass == 0 && (d.kind == DRIVE_JOIN || d.kind == DRIVE_SUBST))
                continue;
            // The deepest directory wins, as it leaves the shortest path below the drive. The
            // comparison is strict, so of two drives on the same directory the earlier letter is
            // taken.
            if (best < 0 || d.dir.size() > m.drives[best].dir.size())
                best = i;
        }
    if (best < 0) {
        error = "no drive holds the working directory " + cwd +
                ": map a drive that holds it in KESTRO_DRIVES (for example C:=" + cwd +
                "), or run Kestro from inside a mapped drive";
        return -1;
    }
    m.current = best;
    m.drives[best].cwd = dos_components_below(m.drives[best].dir, cwd);
    return 1;
}

// "M.N" (or "M") with numbers 0 to 255.
bool parse_version(const char *text, int &major, int &minor)
{
    char *end;
    errno = 0;
    // strtol would accept leading blanks and a sign, so a digit is required first, and again after
    // the point.
    if (!(*text >= '0' && *text <= '9'))
        return false;
    long ma = std::strtol(text, &end, 10);
    long mi = 0;
    if (*end == '.') {
        const char *m = end + 1;
        if (!(*m >= '0' && *m <= '9'))
            return false;
        mi = std::strtol(m, &end, 10);
    }
    // Text left over, a number too large for long (seen in errno) and a part above 255 all fail
    // before major and minor are written, so the caller's defaults survive. The parts are plain
    // integers: 6.22 gives 6 and 22, and 3.3 gives minor 3, not 30.
    if (*end || errno || ma > 255 || mi > 255)
        return false;
    major = int(ma);
    minor = int(mi);
    return true;
}

} // namespace

std::string dos_one_line(const std::string &s) { return dos_escaped(s); }

bool dos_dir_holds(const std::string &dir, const std::string &path)
{
    if (dir == "/")
        return !path.empty() && path[0] == '/';
    // The next character must be a slash or the end: /home/u holds /home/u and /home/u/x but not
    // /home/user. The root is handled above because its text already ends in the slash.
    return path.compare(0, dir.size(), dir) == 0 &&
           (path.size() == dir.size() || path[dir.size()] == '/');
}

bool dos_dir_reaches(const dos_machine &m, const std::string &dir, const std::string &path)
{
    if (!dos_dir_holds(dir, path))
        return false;
    for (size_t end = dir == "/" ? 0 : dir.size(); end < path.size();) {
        end = path.find('/', end + 1);
        if (end == std::string::npos)
            end = path.size();
        if (m.hidden_points.count(path.substr(0, end)))
            return false;
    }
    return true;
}

namespace {

int parse_drives(const char *text, dos_machine_spec &spec, std::string &error)
{
    spec.drives.clear();
    std::string all = text ? text : "";
    size_t pos = 0;
    // When the last entry has no semicolon after it, semi is the text's size and pos moves one
    // past that, which ends the loop. Empty entries, as from a trailing semicolon, are passed
    // over.
    while (pos <= all.size()) {
        size_t semi = all.find(';', pos);
        if (semi == std::string::npos)
            semi = all.size();
        std::string entry = trim(all.substr(pos, semi - pos));
        pos = semi + 1;
        if (entry.empty())
            continue;
        dos_drive_spec d;
        std::string why;
        if (parse_entry(entry, d, why) < 0) {
            error = "KESTRO_DRIVES entry \"" + entry + "\": " + why;
            return -1;
        }
        for (const dos_drive_spec &o : spec.drives)
            if (o.letter == d.letter) {
                error = "KESTRO_DRIVES entry \"" + entry + "\": " + d.letter +
                        ": is already mapped by entry \"" + o.entry + "\"";
                return -1;
            }
        spec.drives.push_back(d);
    }
    if (spec.drives.empty()) {
        error = "KESTRO_DRIVES maps no drive (unset it to use the drives of the mount table)";
        return -1;
    }
    return 1;
}

int install_machine(const dos_machine_spec &spec, std::string &error)
{
    auto m = std::make_unique<dos_machine>();
    if (spec.major < 0 || spec.major > 255 || spec.minor < 0 || spec.minor > 255) {
        error = "DOS version " + std::to_string(spec.major) + "." + std::to_string(spec.minor) +
                " is out of range";
        return -1;
    }
    m->major = spec.major;
    m->minor = spec.minor;
    m->no_cds = spec.no_cds;

    std::string here = process_cwd();
    std::string cwd = working_dir(spec, here);
    if (cwd.empty()) {
        error = "the working directory " + (spec.cwd.empty() ? std::string() : spec.cwd + " ") +
                "cannot be found: " + std::strerror(errno);
        return -1;
    }
    std::string table = spec.mounts.empty() ? dos_mounts_read() : spec.mounts;
    std::vector<dos_mount> mounts = dos_mounts_parse(table.c_str());

    const dos_drive_spec *by_letter[26] = {};
    if (map_drives(*m, spec, cwd, by_letter, error) < 0)
        return -1;
    set_hidden_mounts(*m, spec, mounts);
    derive_kinds(*m, by_letter, mounts);

    int highest = -1;
    for (int i = 0; i < 26; i++)
        if (m->drives[i].mapped)
            highest = i;
    if (spec.lastdrive) {
        char l = dos_upper(spec.lastdrive);
        if (l < 'A' || l > 'Z') {
            error = std::string("LASTDRIVE ") + spec.lastdrive + " is not a drive letter A to Z";
            return -1;
        }
        m->lastdrive = l;
    } else {
        m->lastdrive = char('A' + (highest > 4 ? highest : 4));
    }
    m->logical_drives = m->lastdrive - 'A' + 1;
    if (highest + 1 > m->logical_drives)
        m->logical_drives = highest + 1;

    if (set_current(*m, cwd, error) < 0)
        return -1;
    dos_lol_build(*m);
    installed = std::move(m);
    return 1;
}

// The machine the environment describes, as a spec. 1, or -1.
int env_spec(dos_machine_spec &spec, std::string &error)
{
    const char *ver = std::getenv("KESTRO_DOSVER");
    if (ver && *ver && !parse_version(ver, spec.major, spec.minor)) {
        error = std::string("KESTRO_DOSVER=\"") + ver +
                "\": expected a DOS version as MAJOR.MINOR, such as 6.22";
        return -1;
    }
    const char *last = std::getenv("KESTRO_LASTDRIVE");
    if (last && *last) {
        if (!dos_is_letter(last[0]) || (last[1] && !(last[1] == ':' && !last[2]))) {
            error = std::string("KESTRO_LASTDRIVE=\"") + last +
                    "\": expected one drive letter A to Z, such as E";
            return -1;
        }
        spec.lastdrive = dos_upper(last[0]);
    }
    spec.mounts = dos_mounts_read();
    const char *drives = std::getenv("KESTRO_DRIVES");
    return drives ? parse_drives(drives, spec, error)
                  : dos_parse_mountinfo(spec.mounts.c_str(), spec, error);
}

int machine_from_env(std::string &error)
{
    dos_machine_spec spec;
    if (env_spec(spec, error) < 0 || install_machine(spec, error) < 0)
        return -1;
    return con_open(error) < 0 ? -1 : 1;
}

} // namespace

// Replaces spec.drives and leaves the other fields of spec alone. The error is empty on success.
int dos_parse_drives(const char *text, dos_machine_spec &spec, std::string &error)
{
    error.clear();
    int r = parse_drives(text, spec, error);
    error = dos_one_line(error);
    return r;
}

int dos_machine_install(const dos_machine_spec &spec, std::string &error)
{
    error.clear();
    int r = install_machine(spec, error);
    error = dos_one_line(error);
    return r;
}

int dos_machine_from_env(std::string &error)
{
    error.clear();
    int r = machine_from_env(error);
    error = dos_one_line(error);
    return r;
}

// One local drive C: with the current directory at its root. The kind is given so that a directory
// on a network mount does not turn the drive into a network one. The process's own working
// directory is not changed.
int dos_machine_single(const std::string &dir)
{
    dos_machine_spec spec;
    dos_drive_spec c;
    c.letter = 'C';
    c.kind_given = true;
    c.kind = DRIVE_LOCAL;
    c.dir = dir;
    spec.drives.push_back(c);
    spec.cwd = dir;
    std::string error;
    return dos_machine_install(spec, error);
}

int dos_machine_env_spec(dos_machine_spec &spec, std::string &error)
{
    error.clear();
    spec = dos_machine_spec();
    if (env_spec(spec, error) < 0) {
        error = dos_one_line(error);
        return -1;
    }
    const std::string here = process_cwd();
    for (dos_drive_spec &d : spec.drives)
        if (!d.dir.empty() && d.dir[0] != '/' && !here.empty())
            d.dir = here + "/" + d.dir;
    return 1;
}

int dos_machine_host_roots(std::vector<std::string> &dirs, std::string &error)
{
    error.clear();
    dos_machine_spec spec;
    if (env_spec(spec, error) < 0 || install_machine(spec, error) < 0) {
        error = dos_one_line(error);
        return -1;
    }
    for (int i = 2; i < 26; i++) {
        const auto &d = installed->drives[i];
        if (d.mapped && (d.kind == DRIVE_LOCAL || d.kind == DRIVE_NET) &&
            std::find(dirs.begin(), dirs.end(), d.dir) == dirs.end())
            dirs.push_back(d.dir);
    }
    return 1;
}

void dos_machine_reset() { installed.reset(); }

dos_machine *dos_machine_get()
{
    // The first use installs the machine from the environment. If that fails with nothing
    // installed, the result is null, the message is dropped and the next call tries again.
    if (!installed) {
        std::string error;
        dos_machine_from_env(error); // on failure nothing is installed, or only the console failed
    }
    return installed.get();
}

// Drives count from 0 for A. The text belongs to the installed machine, so it must not be kept
// across an install or a reset.
const char *dos_drive_dir(int drive)
{
    dos_machine *m = dos_machine_get();
    if (!m || drive < 0 || drive >= 26 || !m->drives[drive].mapped)
        return nullptr;
    return m->drives[drive].dir.c_str();
}
