// Benchmark: catalogue and report a large real tree with the kestro program, and
// compare its time with find listing the same fields and sort ordering them.
//
//   bench_kestro_run [-n ROUNDS] [--cold] [DIR [KESTRO...]]
//
// DIR (default /usr) is mapped as C:; a fresh temporary directory is A:, the
// working directory that holds the database. KESTRO defaults to the program
// built beside this benchmark; several programs (an older build, say) are run
// side by side. The tree is listed once first so that every run sees a warm
// cache. Each of ROUNDS rounds (default 5) runs, in turn: the pipeline
//
//   find DIR -xdev -printf '%f\t%s\t%T@\t%h\n' | sort -f
//
// and for each program a default run of the DOS interface (create, print,
// delete; -q), the host interface (kestro -q DIR, its database under TMPDIR=A:)
// and the program's bare walk, bench_dos_find of the same build over DIR; and
// the floor, bench_floor_walk beside this benchmark (getdents64 + statx on 8
// threads). Prints the median times, their ratios to the pipeline's, the ratio of
// each run to its bare walk and to the floor, and the peak memory of each.
//
// With --cold every run starts from a cold cache instead: the benchmark syncs
// and writes 3 to /proc/sys/vm/drop_caches before each (as root; where that is
// refused it says so and measures with a warm cache).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// Whether each run starts from a cold cache (--cold, and the host allowed it).
bool cold = false;

// Write back and drop the host's page, dentry and inode caches: true, or false
// (with a message) when the host refuses.
bool drop_caches()
{
    sync();
    const int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    const bool dropped = fd >= 0 && write(fd, "3\n", 2) == 2;
    const int err = errno;
    if (fd >= 0)
        close(fd);
    if (!dropped)
        std::fprintf(stderr, "bench_kestro_run: cannot drop the caches (%s): measuring warm\n",
                     std::strerror(err));
    return dropped;
}

struct child_result {
    int status = -1;
    double seconds = 0;
    long peak_kib = 0;
};

// The times and peak memories of one kind of run over the rounds.
struct series {
    std::string name;
    std::vector<double> seconds;
    std::vector<long> peak_kib;
    int last_status = -1;
    void add(const child_result &r)
    {
        seconds.push_back(r.seconds);
        peak_kib.push_back(r.peak_kib);
        last_status = r.status;
    }
    double median() const
    {
        std::vector<double> s = seconds;
        std::sort(s.begin(), s.end());
        if (s.empty())
            return 0;
        return s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
    }
    long peak() const
    {
        return peak_kib.empty() ? 0 : *std::max_element(peak_kib.begin(), peak_kib.end());
    }
};

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Run argv in dir with the given environment, standard output to out_path.
child_result run(const std::vector<std::string> &args, const std::vector<std::string> &env,
                 const std::string &dir, const std::string &out_path)
{
    std::vector<char *> argv, envp;
    std::vector<std::string> a = args, e = env;
    for (std::string &s : a)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    for (std::string &s : e)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    child_result result;
    if (cold && !drop_caches())
        cold = false;
    const double start = now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = open("/dev/null", O_RDWR);
        if (out < 0 || null < 0 || chdir(dir.c_str()) != 0)
            _exit(127);
        dup2(null, 0);
        dup2(out, 1);
        dup2(null, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.seconds = now() - start;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.peak_kib = usage.ru_maxrss;
    return result;
}

std::string program_beside_this_one()
{
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path().parent_path() / "kestro" / "kestro").string();
}

// A line of the report: a number right-aligned in at least two columns, a space.
bool is_report_line(const std::string &line)
{
    size_t i = 0;
    while (i < line.size() && line[i] == ' ')
        i++;
    const size_t digits = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9')
        i++;
    return i > digits && i >= 2 && i < line.size() && line[i] == ' ';
}

// Directories walked and report lines, read from the log.
void count_log(const std::string &path, long *dirs, long *lines)
{
    std::ifstream in(path);
    std::string line;
    *dirs = *lines = 0;
    while (std::getline(in, line)) {
        if (line.rfind("C:\\", 0) == 0 && line.back() == '\\')
            ++*dirs;
        else if (is_report_line(line))
            ++*lines;
    }
}

} // namespace

int main(int argc, char **argv)
{
    int arg = 1;
    int rounds = 5;
    bool want_cold = false;
    for (bool option = true; option;) {
        option = false;
        if (argc > arg + 1 && std::strcmp(argv[arg], "-n") == 0) {
            rounds = std::max(1, std::atoi(argv[arg + 1]));
            arg += 2;
            option = true;
        } else if (argc > arg && std::strcmp(argv[arg], "--cold") == 0) {
            want_cold = true;
            arg++;
            option = true;
        }
    }
    const std::string tree = std::filesystem::absolute(argc > arg ? argv[arg] : "/usr").string();
    std::vector<std::string> programs;
    for (int i = arg + 1; i < argc; i++)
        programs.push_back(std::filesystem::absolute(argv[i]).string());
    if (programs.empty())
        programs.push_back(program_beside_this_one());
    char work_template[] = "/tmp/kestro-bench-XXXXXX";
    if (!mkdtemp(work_template)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string work = work_template;
    const std::string log = work + "/kestro.log";

    const std::string find =
        "find '" + tree + "' -xdev -printf '%f\\t%s\\t%T@\\t%h\\n' | sort -f > /dev/null";
    const char *tz = std::getenv("TZ");
    const std::string tz_var = std::string("TZ=") + (tz ? tz : "UTC");
    const std::vector<std::string> shell_env = {"PATH=/usr/bin:/bin", "LC_ALL=C", tz_var};
    run({"/bin/sh", "-c", find}, shell_env, work, "/dev/null"); // warm the cache
    cold = want_cold && drop_caches();

    std::vector<std::string> passed = {"LC_ALL=C", tz_var};
    if (const char *readahead = std::getenv("KESTRO_READAHEAD"))
        passed.push_back(std::string("KESTRO_READAHEAD=") + readahead);
    std::vector<std::string> kestro_env = passed, host_env = passed;
    kestro_env.push_back("KESTRO_DRIVES=A:=" + work + ";C:=" + tree);
    kestro_env.push_back("KESTRO_CONSOLE=");
    host_env.push_back("TMPDIR=" + work);
    const std::string host_report = work + "/host.txt";

    series pipeline, floor;
    pipeline.name = "find | sort -f";
    floor.name = "floor          bench_floor_walk (8 threads)";
    std::error_code self_ec;
    const std::string floor_walk =
        (std::filesystem::read_symlink("/proc/self/exe", self_ec).parent_path() /
         "bench_floor_walk")
            .string();
    std::vector<series> dos(programs.size()), host(programs.size()), walk(programs.size());
    for (size_t p = 0; p < programs.size(); p++) {
        dos[p].name = "kestro -q      " + programs[p];
        host[p].name = "kestro -q DIR  " + programs[p];
        walk[p].name = "bare walk      bench_dos_find beside it";
    }
    long dirs = 0, lines = 0, host_lines = 0;
    for (int round = 0; round < rounds; round++) {
        pipeline.add(run({"/bin/sh", "-c", find}, shell_env, work, "/dev/null"));
        floor.add(run({floor_walk, tree}, passed, work, "/dev/null"));
        for (size_t p = 0; p < programs.size(); p++) {
            dos[p].add(run({programs[p], "-q"}, kestro_env, work, log));
            host[p].add(run({programs[p], "-q", tree}, host_env, work, host_report));
            const std::string bench_find =
                (std::filesystem::path(programs[p]).parent_path().parent_path() / "bench" /
                 "bench_dos_find")
                    .string();
            walk[p].add(run({bench_find, tree}, passed, work, "/dev/null"));
        }
    }
    count_log(log, &dirs, &lines);
    std::ifstream host_in(host_report);
    for (std::string l; std::getline(host_in, l);)
        host_lines += !l.empty();

    std::printf("tree           %s, %d rounds, medians%s\n", tree.c_str(), rounds,
                cold ? ", each run from a cold cache" : "");
    std::printf(
        "               last run: %ld directories walked, %ld report lines, host %ld lines\n", dirs,
        lines, host_lines);
    const double base = pipeline.median(), least = floor.median();
    std::printf("%-60s %7.2f s  peak %ld KiB\n", pipeline.name.c_str(), base, pipeline.peak());
    std::printf("%-60s %7.2f s  %5.2fx find|sort\n", floor.name.c_str(), least,
                base > 0 ? least / base : 0.0);
    bool ok = true;
    for (size_t p = 0; p < programs.size(); p++) {
        const double w = walk[p].median();
        for (const series *s : {&dos[p], &host[p]})
            std::printf("%-60s %7.2f s  %5.2fx find|sort  %5.2fx bare walk  %5.2fx floor  peak %ld "
                        "KiB  status %d\n",
                        s->name.c_str(), s->median(), base > 0 ? s->median() / base : 0.0,
                        w > 0 ? s->median() / w : 0.0, least > 0 ? s->median() / least : 0.0,
                        s->peak(), s->last_status);
        std::printf("%-60s %7.2f s  %5.2fx find|sort\n", walk[p].name.c_str(), w,
                    base > 0 ? w / base : 0.0);
        ok = ok && dos[p].last_status == 1 && host[p].last_status == 0;
    }

    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    return ok ? 0 : 1;
}
