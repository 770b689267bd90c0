// Benchmark of B+tree insertion: 1,000,000 keys shaped like file names (8 to 30
// bytes, random order, many names repeated, duplicates allowed) inserted into a
// new index file, once with the default pool (5 buffers of 512 bytes) and once
// with 64 buffers. Reports keys per second and block reads and writes per key.
//
// Usage: bench_cbt_insert [keys] [seed]
#include "cbt/cbt.h"
#include "dos/file.h"
#include "dos/machine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

// Names like README.TXT or setup_helper_2.dll: 8 to 30 bytes.
std::vector<std::string> make_names(long count, std::mt19937_64 &rng)
{
    static const char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
    static const char *exts[] = {".TXT", ".EXE", ".DLL", ".c", ".h", ".cpp", ".JPG", ".pdf", ""};
    std::vector<std::string> names;
    names.reserve(count);
    for (long i = 0; i < count; i++) {
        const char *ext = exts[rng() % 9];
        size_t len = 8 + rng() % 23;
        std::string s;
        while (s.size() + std::char_traits<char>::length(ext) < len)
            s += letters[rng() % (sizeof letters - 1)];
        s += ext;
        s.resize(len, 'x');
        names.push_back(s);
    }
    return names;
}

bool run(const char *file, const std::string &host_file, int buffers,
         const std::vector<std::string> &pool, long keys, std::mt19937_64 &rng)
{
    if (cbinit(buffers, 512) != 1)
        return false;
    cbt_tree *tree = cbcreate(file, nullptr, 512);
    if (!tree)
        return false;
    std::vector<const std::string *> order(keys);
    for (long i = 0; i < keys; i++)
        order[i] = &pool[rng() % pool.size()];
    long reads = dos_call_count(FAULT_READ), writes = dos_call_count(FAULT_WRITE);
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < keys; i++) {
        // Items are record offsets: increasing, so equal names stay apart.
        if (cbinsert(tree, order[i]->data(), (int)order[i]->size(), (int32_t)(i * 64), 1) != 1) {
            std::fprintf(stderr, "cbinsert failed: %d/%d\n", cberrcode, cbconcode);
            return false;
        }
    }
    if (cbclose(tree) != 1)
        return false;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    reads = dos_call_count(FAULT_READ) - reads;
    writes = dos_call_count(FAULT_WRITE) - writes;
    std::printf("%2d buffers: %ld keys in %.2f s, %.0f keys/s, %.3f reads and %.3f writes per key, "
                "index %ju bytes\n",
                buffers, keys, seconds, keys / seconds, (double)reads / keys, (double)writes / keys,
                (uintmax_t)std::filesystem::file_size(host_file));
    return cbexit() == 1;
}

} // namespace

int main(int argc, char **argv)
{
    long keys = argc > 1 ? std::atol(argv[1]) : 1000000;
    uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 1;
    char dir[] = "/tmp/kestro-bench-XXXXXX";
    if (!mkdtemp(dir) || dos_machine_single(dir) != 1) {
        std::fprintf(stderr, "cannot set up a temporary drive\n");
        return 1;
    }
    std::mt19937_64 rng(seed);
    std::vector<std::string> pool = make_names(keys / 3 + 1, rng);
    std::printf("cbt insert: %ld keys, %zu distinct names of 8 to 30 bytes, seed %llu\n", keys,
                pool.size(), (unsigned long long)seed);
    bool ok = true;
    for (int buffers : {5, 64}) {
        std::string host_file = std::string(dir) + "/BENCH.IDX";
        ok = ok && run("BENCH.IDX", host_file, buffers, pool, keys, rng);
        std::filesystem::remove(host_file);
    }
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
