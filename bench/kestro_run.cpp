// Benchmark: catalogue and report a large real tree with the kestro program, and
// compare its time with find listing the same fields and sort ordering them.
//
//   bench_kestro_run [DIR [KESTRO]]
//
// DIR (default /usr) is mapped as C:; a fresh temporary directory is A:, the
// working directory that holds the database. KESTRO defaults to the program
// built beside this benchmark. The tree is listed once first so that both runs
// see a warm cache. Prints both times, their ratio and kestro's peak memory, and
// the same for the host interface (kestro -q DIR, its database under TMPDIR=A:).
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

struct child_result {
    int status = -1;
    double seconds = 0;
    long peak_kib = 0;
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
    const std::string tree = std::filesystem::absolute(argc > 1 ? argv[1] : "/usr").string();
    const std::string kestro =
        std::filesystem::absolute(argc > 2 ? argv[2] : program_beside_this_one()).string();
    char work_template[] = "/tmp/kestro-bench-XXXXXX";
    if (!mkdtemp(work_template)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string work = work_template;
    const std::string log = work + "/kestro.log";

    const std::string find = "find '" + tree +
                             "' -printf '%f %s %TY/%Tm/%Td %TH:%TM:%TS %h\\n' | sort > /dev/null";
    const char *tz = std::getenv("TZ");
    const std::vector<std::string> shell_env = {"PATH=/usr/bin:/bin", "LC_ALL=C",
                                                std::string("TZ=") + (tz ? tz : "UTC")};
    run({"/bin/sh", "-c", find}, shell_env, work, "/dev/null");  // warm the cache

    const std::vector<std::string> kestro_env = {"KESTRO_DRIVES=A:=" + work + ";C:=" + tree,
                                                 "KESTRO_CONSOLE=", "LC_ALL=C",
                                                 std::string("TZ=") + (tz ? tz : "UTC")};
    const child_result k = run({kestro, "-q"}, kestro_env, work, log);
    const child_result f = run({"/bin/sh", "-c", find}, shell_env, work, "/dev/null");
    const std::vector<std::string> host_env = {"TMPDIR=" + work, "LC_ALL=C",
                                               std::string("TZ=") + (tz ? tz : "UTC")};
    const std::string host_report = work + "/host.txt";
    const child_result h = run({kestro, "-q", tree}, host_env, work, host_report);

    long dirs = 0, lines = 0;
    count_log(log, &dirs, &lines);
    std::printf("tree           %s\n", tree.c_str());
    std::printf("kestro         %.2f s, exit status %d, peak memory %ld KiB\n", k.seconds, k.status,
                k.peak_kib);
    std::printf("               %ld directories walked, %ld report lines\n", dirs, lines);
    std::ifstream host_in(host_report);
    long host_lines = 0;
    for (std::string l; std::getline(host_in, l);)
        host_lines += !l.empty();
    std::printf("kestro DIR     %.2f s, exit status %d, peak memory %ld KiB, %ld report lines\n",
                h.seconds, h.status, h.peak_kib, host_lines);
    std::printf("find | sort    %.2f s\n", f.seconds);
    std::printf("ratio          %.2f\n", f.seconds > 0 ? k.seconds / f.seconds : 0.0);

    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    return k.status == 1 && h.status == 0 ? 0 : 1;
}
