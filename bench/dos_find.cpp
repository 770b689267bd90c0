// Lists a directory tree through the host layer's directory search, the way the
// catalogue's walk does (one search open per directory level, pattern *.*, mask
// 0x17), and prints how many entries it saw and how long it took. Unlike the
// catalogue it also enters directories whose names begin with a dot, so that its
// count is find's less the symbolic links.
//
//     bench_dos_find [DIR]      (DIR defaults to /usr; it becomes drive C:)
//
// Compare with: find DIR -printf '%s %T@ %p\n' > /dev/null
#include "dos/find.h"
#include "dos/machine.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace {

struct Totals {
    long files = 0, dirs = 0, failed = 0;
    unsigned long long bytes = 0;
};

void walk(const std::string &dir, Totals &t) {
    dos_ffblk blk;
    if (dos_findfirst((dir + "*.*").c_str(), &blk, 0x17) != 0) {
        t.failed++;
        return;
    }
    do {
        if (blk.attrib & FA_DIREC) {
            if (blk.name != "." && blk.name != "..") {
                t.dirs++;
                walk(dir + blk.name + "\\", t);
            }
        } else {
            t.files++;
            t.bytes += blk.size;
        }
    } while (dos_findnext(&blk) == 0);
}

} // namespace

int main(int argc, char **argv) {
    const char *dir = argc > 1 ? argv[1] : "/usr";
    if (dos_machine_single(dir) < 0) {
        std::fprintf(stderr, "bench_dos_find: %s is not a directory\n", dir);
        return 1;
    }
    Totals t;
    auto start = std::chrono::steady_clock::now();
    walk("C:\\", t);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%s: %ld entries (%ld files, %ld directories, %llu bytes), %ld unreadable, "
                "%.3f seconds\n",
                dir, t.files + t.dirs, t.files, t.dirs, t.bytes, t.failed, took.count());
    return 0;
}
