// Benchmark: how the cost per file grows with the tree. Generates trees of
// (by default) 10 000, 100 000 and 1 000 000 files with realistic names (words,
// numbers and the common extensions; about a tenth of the files in groups of two
// to four that share a name), realistic depth and fan-out (4 to 16 files and 0 to
// 4 subdirectories a directory, at most 12 levels) and sparse sizes. On each,
// ROUNDS times (3 by default), alternating: the pipeline
// find DIR -xdev -printf '%f\t%s\t%T@\t%h\n' | sort -f, the kestro program's
// default run of the DOS interface (create, print, delete; -q) and its host
// interface (kestro -q DIR), both in a child that calls the program's own entry
// point, the program's bare walk (bench_dos_find beside this benchmark) and the
// floor (bench_floor_walk, getdents64 + statx on 8 threads). Prints for each tree
// the medians and their ratios to the pipeline, the engine's cost per file (a
// run less the bare walk, over the files), the peak memories, and for the DOS
// run the block reads and writes per file (host read and write system calls of
// the run from /proc/self/io, and the calls into the host layer's reads and
// writes).
//
//   bench_tree_scale [-n ROUNDS] [-k KESTRO]... [FILES...]
//
// Each -k KESTRO (an older build, say) is run as well, in the same rounds, as a
// program of its own (no system call counts), with the bare walk beside it.
//
// Trees are made under $TMPDIR (or /tmp) as kestro-scale-FILES/tree and kept for
// later runs (a 1 000 000-file tree takes a minute or two to make and 1.1 million
// inodes); remove them by hand.
#include "dos/file.h"
#include "kestro/dosui/kestro.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

const char *const WORDS[] = {
    "report", "photo",  "IMG",     "invoice", "notes",  "backup",   "draft",  "main",    "index",
    "readme", "config", "data",    "test",    "util",   "Makefile", "setup",  "summary", "holiday",
    "scan",   "track",  "lecture", "budget",  "letter", "module",   "kernel", "page"};
const char *const EXTS[] = {".txt",  ".jpg",  ".JPG", ".png", ".pdf",  ".c",   ".h",  ".py",
                            ".html", ".json", ".so",  ".mp3", ".docx", ".xml", ".gz", ""};

// A name no other file has: words and the file's number.
std::string unique_name(std::mt19937 &rng, long n)
{
    const auto &w = WORDS;
    std::string name = w[rng() % std::size(w)];
    if (rng() % 2) {
        name += rng() % 3 ? '_' : ' ';
        name += w[rng() % std::size(w)];
    }
    name += '-';
    name += std::to_string(n);
    name += EXTS[rng() % std::size(EXTS)];
    return name;
}

struct generated {
    long files = 0, dirs = 0, duplicates = 0;
};

// The tree at root with `files` files, breadth first.
generated make_tree(const std::string &root, long files)
{
    std::mt19937 rng(12345);
    generated g;
    std::vector<std::pair<std::string, int>> queue = {{root, 0}};
    std::vector<std::string> shared; // names of the groups, each used 2 to 4 times
    std::vector<int> uses;
    std::filesystem::create_directories(root);
    for (size_t at = 0; g.files < files; at++) {
        if (at == queue.size())
            queue.push_back({root + "/more" + std::to_string(at), 1});
        const auto [dir, depth] = queue[at];
        mkdir(dir.c_str(), 0755);
        g.dirs++;
        const int here = 4 + int(rng() % 13);
        for (int i = 0; i < here && g.files < files; i++) {
            std::string name;
            if (!shared.empty() && rng() % 20 == 0) { // a further member of a group
                const size_t k = rng() % shared.size();
                name = shared[k];
                if (--uses[k] == 0) {
                    shared[k] = shared.back();
                    uses[k] = uses.back();
                    shared.pop_back();
                    uses.pop_back();
                }
                g.duplicates++;
            } else {
                name = unique_name(rng, g.files);
                if (rng() % 20 == 0) { // the first of a group
                    shared.push_back(name);
                    uses.push_back(1 + int(rng() % 3));
                    g.duplicates++;
                }
            }
            const std::string path = dir + "/" + name;
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0)
                continue; // a group's name met again in the same directory
            if (ftruncate(fd, off_t(rng() % (1u << (rng() % 24)))) != 0) {
            }
            close(fd);
            g.files++;
        }
        const int subdirs = depth < 12 ? int(rng() % 5) : 0;
        for (int s = 0; s < subdirs; s++)
            queue.push_back(
                {dir + "/" + WORDS[rng() % std::size(WORDS)] + "." + std::to_string(s), depth + 1});
    }
    return g;
}

struct io_counts {
    long long syscr = 0, syscw = 0;
};

io_counts read_io()
{
    io_counts c;
    std::ifstream in("/proc/self/io");
    std::string key;
    long long value;
    while (in >> key >> value) {
        if (key == "syscr:")
            c.syscr = value;
        else if (key == "syscw:")
            c.syscw = value;
    }
    return c;
}

struct run_result {
    double seconds = 0;
    long long syscr = 0, syscw = 0, dos_reads = 0, dos_writes = 0;
    int status = -1;
    long peak_kib = 0;
};

// In a child about to run the program on tree: the machine maps work as A: and
// tree as C:, the database goes to work, the log to work/../kestro.log, standard
// error nowhere. Ends the child when that cannot be set up.
void enter_run(const std::string &tree, const std::string &work)
{
    setenv("KESTRO_DRIVES", ("A:=" + work + ";C:=" + tree).c_str(), 1);
    setenv("KESTRO_CONSOLE", "", 1);
    setenv("LC_ALL", "C", 1);
    setenv("TMPDIR", work.c_str(), 1);
    const int out = open((work + "/../kestro.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = open("/dev/null", O_WRONLY);
    if (out < 0 || null < 0 || chdir(work.c_str()) != 0)
        _exit(127);
    dup2(out, 1);
    dup2(null, 2);
}

// One default run of the program in a child, on tree with work as A: (the DOS
// interface), or of its host interface on tree with its database in work.
run_result run_kestro(const std::string &tree, const std::string &work, bool host)
{
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    int fds[2];
    run_result r;
    if (pipe(fds) != 0)
        return r;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        enter_run(tree, work);
        std::string dir_arg = tree;
        char arg0[] = "kestro", arg1[] = "-q";
        char *argv[] = {arg0, arg1, host ? dir_arg.data() : nullptr, nullptr};
        run_result c;
        const long reads = dos_call_count(FAULT_READ), writes = dos_call_count(FAULT_WRITE);
        const io_counts before = read_io();
        const double start = now();
        c.status = kestro_main(host ? 3 : 2, argv);
        std::fflush(stdout);
        c.seconds = now() - start;
        const io_counts after = read_io();
        c.syscr = after.syscr - before.syscr;
        c.syscw = after.syscw - before.syscw;
        c.dos_reads = dos_call_count(FAULT_READ) - reads;
        c.dos_writes = dos_call_count(FAULT_WRITE) - writes;
        if (write(fds[1], &c, sizeof c) != sizeof c)
            _exit(126);
        _exit(0);
    }
    close(fds[1]);
    if (read(fds[0], &r, sizeof r) != sizeof r)
        r.status = -1;
    close(fds[0]);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    r.peak_kib = usage.ru_maxrss;
    return r;
}

// A program of another build on tree: the DOS interface with work as A:, or the
// host interface with its database in work.
run_result run_other(const std::string &kestro, const std::string &tree, const std::string &work,
                     bool host)
{
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    run_result r;
    const double start = now();
    const pid_t pid = fork();
    if (pid == 0) {
        enter_run(tree, work);
        if (host)
            execl(kestro.c_str(), "kestro", "-q", tree.c_str(), (char *)nullptr);
        else
            execl(kestro.c_str(), "kestro", "-q", (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    r.seconds = now() - start;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.peak_kib = usage.ru_maxrss;
    return r;
}

std::string beside_this_one(const char *program)
{
    std::error_code ec;
    return (std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / program).string();
}

// A program on tree, its output thrown away.
run_result run_beside(const std::string &path, const std::string &tree)
{
    const char *program = path.c_str();
    run_result r;
    const double start = now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(path.c_str(), program, tree.c_str(), (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    r.seconds = now() - start;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.peak_kib = usage.ru_maxrss;
    return r;
}

run_result run_pipeline(const std::string &tree)
{
    run_result r;
    const std::string cmd =
        "find '" + tree + "' -xdev -printf '%f\\t%s\\t%T@\\t%h\\n' | LC_ALL=C sort -f > /dev/null";
    const double start = now();
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    r.seconds = now() - start;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.peak_kib = usage.ru_maxrss;
    return r;
}

} // namespace

// The runs of one kind over the rounds.
struct series {
    std::vector<run_result> runs;
    double median() const
    {
        std::vector<double> v;
        for (const run_result &r : runs)
            v.push_back(r.seconds);
        std::sort(v.begin(), v.end());
        if (v.empty())
            return 0;
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    long peak() const
    {
        long p = 0;
        for (const run_result &r : runs)
            p = std::max(p, r.peak_kib);
        return p;
    }
};

int main(int argc, char **argv)
{
    int rounds = 3, arg = 1;
    std::vector<std::string> others;
    while (argc > arg + 1 && argv[arg][0] == '-') {
        if (std::strcmp(argv[arg], "-n") == 0)
            rounds = std::max(1, std::atoi(argv[arg + 1]));
        else if (std::strcmp(argv[arg], "-k") == 0)
            others.push_back(std::filesystem::absolute(argv[arg + 1]).string());
        arg += 2;
    }
    std::vector<long> sizes;
    for (int i = arg; i < argc; i++)
        sizes.push_back(std::atol(argv[i]));
    if (sizes.empty())
        sizes = {10000, 100000, 1000000};
    const char *tmp = std::getenv("TMPDIR");
    const std::string base = tmp && *tmp ? tmp : "/tmp";
    std::printf(
        "%d rounds, medians; x: ratio to find | sort -f; engine: (run - bare walk) / files\n",
        rounds);
    std::printf("%9s %7s %8s %13s %13s %7s %7s %10s %10s %9s %9s %9s %8s %8s\n", "files", "dirs",
                "find s", "DOS s (x)", "host s (x)", "walk s", "floor s", "DOS us/f", "host us/f",
                "DOS KiB", "host KiB", "find KiB", "reads/f", "writes/f");
    for (long n : sizes) {
        const std::string dir = base + "/kestro-scale-" + std::to_string(n);
        const std::string tree = dir + "/tree";
        generated g;
        std::ifstream stamp(dir + "/made");
        if (!(stamp >> g.files >> g.dirs >> g.duplicates)) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
            g = make_tree(tree, n);
            std::ofstream(dir + "/made") << g.files << " " << g.dirs << " " << g.duplicates << "\n";
        }
        run_pipeline(tree); // a warm cache for all
        // Program 0 is this build's, called in a child; the others are run.
        const size_t programs = 1 + others.size();
        series find, floor;
        std::vector<series> dos(programs), host(programs), walk(programs);
        const std::string work = dir + "/work-" + std::to_string(getpid());
        for (int round = 0; round < rounds; round++) {
            find.runs.push_back(run_pipeline(tree));
            for (size_t p = 0; p < programs; p++) {
                const std::string bench_dir =
                    p == 0 ? beside_this_one("")
                           : (std::filesystem::path(others[p - 1]).parent_path().parent_path() /
                              "bench/")
                                 .string();
                dos[p].runs.push_back(p == 0 ? run_kestro(tree, work, false)
                                             : run_other(others[p - 1], tree, work, false));
                host[p].runs.push_back(p == 0 ? run_kestro(tree, work, true)
                                              : run_other(others[p - 1], tree, work, true));
                walk[p].runs.push_back(run_beside(bench_dir + "bench_dos_find", tree));
            }
            floor.runs.push_back(run_beside(beside_this_one("bench_floor_walk"), tree));
        }
        std::error_code ec;
        std::filesystem::remove_all(work, ec);
        const double per = double(std::max(1L, g.files));
        const double f = find.median();
        for (size_t p = 0; p < programs; p++) {
            const double w = walk[p].median(), d = dos[p].median(), h = host[p].median();
            const run_result &last = dos[p].runs.back();
            const bool well = last.status == 1 && host[p].runs.back().status == 0;
            std::printf("%9ld %7ld %8.2f %7.2f %5.2f %7.2f %5.2f %7.2f %7.3f %10.2f %10.2f %9ld "
                        "%9ld %9ld %8.2f %8.2f%s\n",
                        g.files, g.dirs, f, d, d / f, h, h / f, w, floor.median(),
                        1e6 * (d - w) / per, 1e6 * (h - w) / per, dos[p].peak(), host[p].peak(),
                        find.peak(), double(last.syscr) / per, double(last.syscw) / per,
                        well ? "" : "  (a run did not end well)");
            if (p > 0)
                std::printf("          ^ %s\n", others[p - 1].c_str());
        }
        std::fflush(stdout);
    }
    return 0;
}
