// Benchmark: the floor of a walk. Lists a tree with getdents64 and asks statx of
// every entry (size, modification time, type: what a catalogue records), on
// THREADS threads (8 by default) sharing a stack of directories to read; stays on
// the tree's file system (as find -xdev) and follows no symbolic link. Nothing is
// stored or sorted: this is the least any catalogue of the tree can cost.
//
//   bench_floor_walk [-t THREADS] [DIR]
//
// Prints the time, the entries and directories seen and the entries a second.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <thread>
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

struct linux_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// The directories still to read; shared by the threads under its mutex.
struct work_stack {
    std::mutex lock;
    std::condition_variable ready;
    std::vector<std::string> dirs;
    int busy = 0; // threads reading a directory now
    bool done = false;
};

struct counts {
    std::atomic<long> entries{0}, dirs{0}, stat_failures{0}, unreadable{0};
};

// Read one directory: every entry statx'ed, subdirectories on this device pushed.
void read_dir(const std::string &path, dev_t dev, work_stack &work, counts &seen,
              std::vector<char> &buf)
{
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        seen.unreadable++;
        return;
    }
    seen.dirs++;
    std::vector<std::string> found;
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, buf.data(), buf.size());
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            auto *d = reinterpret_cast<linux_dirent64 *>(buf.data() + off);
            off += d->d_reclen;
            const char *name = d->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            struct statx sx;
            if (statx(fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                      STATX_TYPE | STATX_SIZE | STATX_MTIME, &sx) != 0) {
                seen.stat_failures++;
                continue;
            }
            seen.entries++;
            if (S_ISDIR(sx.stx_mode) && makedev(sx.stx_dev_major, sx.stx_dev_minor) == dev)
                found.push_back(path + "/" + name);
        }
    }
    close(fd);
    if (found.empty())
        return;
    std::lock_guard<std::mutex> hold(work.lock);
    for (std::string &f : found)
        work.dirs.push_back(std::move(f));
    work.ready.notify_all();
}

void worker(dev_t dev, work_stack &work, counts &seen)
{
    std::vector<char> buf(64 * 1024);
    std::unique_lock<std::mutex> hold(work.lock);
    for (;;) {
        work.ready.wait(hold, [&] { return work.done || !work.dirs.empty(); });
        if (work.done)
            return;
        std::string dir = std::move(work.dirs.back());
        work.dirs.pop_back();
        work.busy++;
        hold.unlock();
        read_dir(dir, dev, work, seen, buf);
        hold.lock();
        work.busy--;
        if (work.busy == 0 && work.dirs.empty()) {
            work.done = true;
            work.ready.notify_all();
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    int arg = 1;
    int threads = 8;
    if (argc > arg + 1 && std::strcmp(argv[arg], "-t") == 0) {
        threads = std::max(1, std::atoi(argv[arg + 1]));
        arg += 2;
    }
    std::string root = argc > arg ? argv[arg] : "/usr";
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    struct stat st;
    if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "bench_floor_walk: %s: not a directory\n", root.c_str());
        return 1;
    }
    work_stack work;
    counts seen;
    work.dirs.push_back(root);
    const double start = now();
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++)
        pool.emplace_back(worker, st.st_dev, std::ref(work), std::ref(seen));
    for (std::thread &t : pool)
        t.join();
    const double took = now() - start;
    std::printf("%s: %ld entries, %ld directories (%ld unreadable, %ld not statx'ed) in %.3f s on "
                "%d threads, %.0f entries/s\n",
                root.c_str(), seen.entries.load(), seen.dirs.load(), seen.unreadable.load(),
                seen.stat_failures.load(), took, threads, took > 0 ? seen.entries / took : 0.0);
    return 0;
}
