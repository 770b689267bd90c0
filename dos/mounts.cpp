// The host's mount table (/proc/self/mountinfo) and the default drive map made
// from it: C: is "/", every other real filesystem gets the next free letter.
#include "dos/dosint.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace {

// Decode the octal escapes (\040 and the like) the kernel writes for blanks,
// newlines and backslashes in paths.
std::string unescape(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
            s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::string> split_fields(const std::string &line)
{
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        size_t sp = line.find(' ', start);
        f.push_back(line.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
        if (sp == std::string::npos)
            break;
        start = sp + 1;
    }
    return f;
}

bool parse_int(const std::string &s, long &v)
{
    if (s.empty() || s.size() > 12)
        return false;
    v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    return true;
}

bool parse_line(const std::string &line, dos_mount &m)
{
    std::vector<std::string> f = split_fields(line);
    size_t sep = 0;
    for (size_t i = 6; i < f.size(); i++)
        if (f[i] == "-") {
            sep = i;
            break;
        }
    if (sep == 0 || sep + 2 >= f.size())
        return false;
    long id, parent, major, minor;
    size_t colon = f[2].find(':');
    if (!parse_int(f[0], id) || !parse_int(f[1], parent) || colon == std::string::npos ||
        !parse_int(f[2].substr(0, colon), major) || !parse_int(f[2].substr(colon + 1), minor))
        return false;
    // The root is a path inside the filesystem, except for the files of pseudo
    // filesystems such as nsfs ("net:[4026532281]"); the mount point is always a path.
    if (f[3].empty() || f[4].empty() || f[4][0] != '/')
        return false;
    m.id = int(id);
    m.parent = int(parent);
    m.major = unsigned(major);
    m.minor = unsigned(minor);
    m.root = unescape(f[3]);
    m.point = unescape(f[4]);
    m.fstype = unescape(f[sep + 1]);
    m.source = unescape(f[sep + 2]);
    m.super_opts = sep + 3 < f.size() ? unescape(f[sep + 3]) : std::string();
    return true;
}

bool has_subvolumes(const std::string &fstype) { return fstype == "btrfs" || fstype == "bcachefs"; }

// True when mount a shows every file that mount b shows: both are of one filesystem
// (one device number, which all subvolumes of a btrfs filesystem share) and a's root
// is b's root or a directory above it. A btrfs mount of the top level holds every
// subvolume below it, and a mount of a whole filesystem holds every bind of it.
bool holds_files_of(const dos_mount &a, const dos_mount &b)
{
    return a.major == b.major && a.minor == b.minor && dos_dir_holds(a.root, b.root);
}

// How far below its filesystem's top a mount's root lies: "/" is 0, "/@" 1.
size_t root_depth(const dos_mount &m)
{
    size_t depth = 0;
    for (size_t i = 0; i < m.root.size(); i++)
        depth += m.root[i] == '/' && i + 1 < m.root.size();
    return depth;
}

// True when mount b, whose files mount a holds, sits where a walk of a shows them:
// b's mount point is a's followed by the path from a's root to b's (a directory
// mounted over itself, a nested subvolume mounted at its own place). a's walk meets
// them only through b, so they are the same files in the same place, not a copy.
bool at_own_place(const dos_mount &a, const dos_mount &b)
{
    std::string below = b.root.substr(a.root == "/" ? 0 : a.root.size());
    std::string place = a.point == "/" ? below : a.point + below;
    return place == b.point;
}

// Which of the candidate mounts show files that a walked mount of the same
// filesystem shows too. The root mount is walked whatever it holds; of the others,
// the widest root is walked first (in table order among equals), so a bind never
// takes the place of the whole filesystem however the table is ordered. A mount
// whose root holds or lies inside a walked root is marked, unless it sits at its
// own place in that mount's walk; one apart from every walked root is walked
// itself (the only way to its files).
std::vector<char> same_files_as_walked(const std::vector<dos_mount> &mounts,
                                       const std::vector<size_t> &candidates, const dos_mount *root)
{
    std::vector<size_t> order;
    for (size_t i : candidates)
        if (!dos_fs_is_network(mounts[i].fstype))
            order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&mounts](size_t a, size_t b) {
        return root_depth(mounts[a]) < root_depth(mounts[b]);
    });
    // The walked mounts by filesystem, so that a table of many filesystems stays quick.
    std::unordered_map<uint64_t, std::vector<const dos_mount *>> walked;
    auto fs_of = [](const dos_mount &m) { return uint64_t(m.major) << 32 | m.minor; };
    if (root)
        walked[fs_of(*root)].push_back(root);
    std::vector<char> same(mounts.size(), 0);
    for (size_t i : order) {
        const dos_mount &m = mounts[i];
        std::vector<const dos_mount *> &of_fs = walked[fs_of(m)];
        bool own_place = false;
        for (const dos_mount *w : of_fs) {
            if (holds_files_of(*w, m) && at_own_place(*w, m))
                own_place = true;
            else if (holds_files_of(*w, m) || holds_files_of(m, *w))
                same[i] = 1;
        }
        if (!same[i] && !own_place)
            of_fs.push_back(&m);
    }
    return same;
}

bool stat_is_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::vector<dos_mount> dos_mounts_parse(const char *text)
{
    std::vector<dos_mount> mounts;
    if (!text)
        return mounts;
    const char *p = text;
    while (*p) {
        const char *nl = std::strchr(p, '\n');
        std::string line(p, nl ? size_t(nl - p) : std::strlen(p));
        dos_mount m;
        if (parse_line(line, m))
            mounts.push_back(std::move(m));
        if (!nl)
            break;
        p = nl + 1;
    }
    return mounts;
}

std::string dos_mounts_read()
{
    std::string text;
    int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, size_t(n));
    }
    close(fd);
    return text;
}

bool dos_fs_is_network(const std::string &fstype)
{
    static const std::unordered_set<std::string> network = {
        "nfs", "nfs4",  "cifs", "smb3",   "smbfs", "smb",    "9p",       "ceph",  "glusterfs",
        "afs", "ncpfs", "coda", "lustre", "gpfs",  "beegfs", "orangefs", "pvfs2", "davfs",
    };
    static const std::unordered_set<std::string> fuse_network = {
        "sshfs",  "glusterfs", "s3fs",     "rclone",  "gcsfuse",   "goofys", "ceph-fuse", "cephfs",
        "davfs2", "curlftpfs", "smbnetfs", "juicefs", "seaweedfs", "mfs",    "lizardfs",  "moosefs",
    };
    if (fstype.compare(0, 5, "fuse.") == 0)
        return fuse_network.count(fstype.substr(5)) != 0;
    return network.count(fstype) != 0;
}

bool dos_mount_is_real(const dos_mount &m)
{
    if (dos_fs_is_network(m.fstype))
        return true;
    if (m.fstype == "zfs" || has_subvolumes(m.fstype))
        return true;
    return m.source.compare(0, 5, "/dev/") == 0;
}

std::string dos_unc_from_source(const std::string &source)
{
    std::string server, path;
    if (source.size() > 2 &&
        (source.compare(0, 2, "//") == 0 || source.compare(0, 2, "\\\\") == 0)) {
        std::string rest = source.substr(2);
        size_t sep = rest.find_first_of("/\\");
        server = rest.substr(0, sep);
        if (sep != std::string::npos)
            path = rest.substr(sep);
    } else {
        size_t colon = source.find(":/");
        if (colon == std::string::npos || colon == 0)
            return std::string();
        server = source.substr(0, colon);
        size_t at = server.rfind('@');
        if (at != std::string::npos)
            server = server.substr(at + 1);
        path = source.substr(colon + 1);
    }
    if (server.empty())
        return std::string();
    std::string unc = "\\\\" + server + "\\";
    for (char c : path) {
        if (c == '/' || c == '\\') {
            if (unc.back() != '\\')
                unc += '\\';
        } else {
            unc += c;
        }
    }
    if (unc.back() != '\\')
        unc += '\\';
    return unc;
}

const dos_mount *dos_mount_of(const std::vector<dos_mount> &mounts, const std::string &path)
{
    const dos_mount *best = nullptr;
    for (const dos_mount &m : mounts)
        if (dos_dir_holds(m.point, path) && (!best || m.point.size() >= best->point.size()))
            best = &m;
    return best;
}

int dos_default_map(const std::vector<dos_mount> &mounts, dos_machine_spec &spec,
                    bool (*is_dir)(const std::string &path))
{
    spec.drives.clear();
    spec.joined.clear();
    dos_drive_spec c;
    c.letter = 'C';
    c.dir.assign(1, '/');
    spec.drives.push_back(c);

    // A mount is hidden when a later one sits on the same mount point.
    std::unordered_map<std::string, size_t> last_at;
    for (size_t i = 0; i < mounts.size(); i++)
        last_at[mounts[i].point] = i;
    auto root_at = last_at.find("/");
    const dos_mount *root = root_at == last_at.end() ? nullptr : &mounts[root_at->second];

    std::vector<size_t> candidates; // the mounts that may get a letter
    for (size_t i = 0; i < mounts.size(); i++) {
        const dos_mount &m = mounts[i];
        if (m.point != "/" && last_at[m.point] == i && dos_mount_is_real(m) && is_dir(m.point))
            candidates.push_back(i);
    }
    std::vector<char> same = same_files_as_walked(mounts, candidates, root);

    std::unordered_set<int> walked; // mounts a walk of some drive reaches
    if (root)
        walked.insert(root->id);
    char next = 'D';
    for (size_t i : candidates) {
        const dos_mount &m = mounts[i];
        dos_drive_kind kind;
        if (dos_fs_is_network(m.fstype))
            kind = DRIVE_NET;
        else if (same[i])
            kind = DRIVE_SUBST;
        else
            // A filesystem mounted where no walk comes (below a tmpfs, say) is
            // walked on its own instead of being joined into its parent.
            kind = walked.count(m.parent) ? DRIVE_JOIN : DRIVE_LOCAL;
        if (next > 'Z') {
            // Out of letters: a filesystem that would be joined is still entered
            // by the walk of its parent, so none of it is lost.
            if (kind == DRIVE_JOIN) {
                spec.joined.push_back(m.point);
                walked.insert(m.id);
            }
            continue;
        }
        dos_drive_spec d;
        d.letter = next++;
        d.kind_given = true;
        d.kind = kind;
        d.dir = m.point;
        if (kind == DRIVE_NET) {
            d.source = m.source;
            d.source_dir = m.root;
        }
        spec.drives.push_back(d);
        if (kind != DRIVE_SUBST)
            walked.insert(m.id);
    }
    return 1;
}

int dos_parse_mountinfo(const char *text, dos_machine_spec &spec, std::string &error)
{
    error.clear();
    return dos_default_map(dos_mounts_parse(text), spec, stat_is_dir);
}
