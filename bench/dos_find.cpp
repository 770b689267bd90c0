// Lists a directory tree through the host layer the way the catalogue's walk does
// (depth first in name order, one listing open per directory level, the entries
// of "*.*" with mask 0x17), and prints how many entries it saw and how long it
// took. Unlike the catalogue it also enters directories whose names begin with a
// dot, so that its count is find's less the symbolic links.
//
//     bench_dos_find [--find] [DIR]   (DIR defaults to /usr; it becomes drive C:)
//
// By default it walks with the tree listings the catalogue uses (directories
// opened from their parents and read ahead; KESTRO_READAHEAD=0 reads each in
// turn); --find walks with find-first and find-next on whole DOS paths instead.
//
// Compare with: find DIR -printf '%s %T@ %p\n' > /dev/null
#include "dos/find.h"
#include "dos/machine.h"
#include "dos/tree.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Totals {
    long files = 0, dirs = 0, failed = 0;
    unsigned long long bytes = 0;
};

bool is_dot(const std::string &name) { return name == "." || name == ".."; }

void count(const dos_ffblk &blk, Totals &t)
{
    if (blk.attrib & FA_DIREC) {
        t.dirs += !is_dot(blk.name);
    } else {
        t.files++;
        t.bytes += blk.size;
    }
}

void walk_find(const std::string &dir, Totals &t)
{
    dos_ffblk blk;
    if (dos_findfirst((dir + "*.*").c_str(), &blk, 0x17) != 0) {
        t.failed++;
        return;
    }
    do {
        count(blk, t);
        if ((blk.attrib & FA_DIREC) && !is_dot(blk.name))
            walk_find(dir + blk.name + "\\", t);
    } while (dos_findnext(&blk) == 0);
}

bool not_dot(std::string_view name) { return name != "." && name != ".."; }

void walk_tree(dos_tree *tree, dos_tree_dir *parent, const char *name, Totals &t)
{
    dos_tree_dir *dir = dos_tree_open(tree, parent, name);
    if (!dir) {
        t.failed++;
        return;
    }
    dos_ffblk blk;
    for (size_t i = 0; dos_tree_entry(tree, dir, i, &blk); i++) {
        count(blk, t);
        if ((blk.attrib & FA_DIREC) && !is_dot(blk.name))
            walk_tree(tree, dir, blk.name.c_str(), t);
    }
    dos_tree_close(tree, dir);
}

} // namespace

int main(int argc, char **argv)
{
    int arg = 1;
    const bool find = argc > arg && std::strcmp(argv[arg], "--find") == 0;
    arg += find;
    const char *dir = argc > arg ? argv[arg] : "/usr";
    if (dos_machine_single(dir) < 0) {
        std::fprintf(stderr, "bench_dos_find: %s is not a directory\n", dir);
        return 1;
    }
    Totals t;
    auto start = std::chrono::steady_clock::now();
    if (find) {
        walk_find("C:\\", t);
    } else {
        dos_tree *tree = dos_tree_begin(not_dot);
        walk_tree(tree, nullptr, "C:\\", t);
        dos_tree_end(tree);
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%s: %ld entries (%ld files, %ld directories, %llu bytes), %ld unreadable, "
                "%.3f seconds\n",
                dir, t.files + t.dirs, t.files, t.dirs, t.bytes, t.failed, took.count());
    return 0;
}
