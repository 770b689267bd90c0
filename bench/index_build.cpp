// Benchmark: an index built key by key (imkindex) against one built in bulk
// (imkindex_bulk) over the same records. For each record count (100 000 and
// 1 000 000 by default) a database of host-catalogue records (nine fields,
// realistic file names, about a tenth of them shared by two to four files) is
// made once without an index; then, ROUNDS times (3 by default) and alternating
// the two, a child process copies it, opens it, defines the index DSN over the
// name, closes the database (every block written) and walks the index. Prints the
// medians of the build (definition and close), the ratio, the peak memory of the
// children, the size of the index file and a checksum of the walk (each key's
// bytes, case folded, and record address in index order), which is the same for
// both.
//
//   bench_index_build [-n ROUNDS] [-b BUFFERS] [RECORDS...]
//
// KESTRO_BULK_AREA=KIB sets the bulk build's sort area (1024 KiB by default).
// BUFFERS is the engine's pool (5 buffers of 512 bytes, as the program has by
// default). The databases live in a temporary directory, removed at the end.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "cbt/cbt.h"
#include "dos/machine.h"
#include "isam/isamint.h"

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

const char *host_fields[] = {"dsn",  "size",     "date", "time", "attr",
                             "path", "Comments", "fold", "host", nullptr};
const char *dsn_fields[] = {"dsn", nullptr};

// Records in the order a walk meets files: names of words and numbers, some
// names given again to a few files.
bool make_records(const char *name, long count, int buffers)
{
    char copy[64];
    std::snprintf(copy, sizeof copy, "%s", name);
    isam_db *db = icreate_db(copy, 512, host_fields);
    if (!db)
        return false;
    std::mt19937 rng(42);
    std::vector<std::string> recent;
    char size[24], path[96], host[128];
    for (long i = 0; i < count; i++) {
        std::string file;
        if (!recent.empty() && rng() % 10 == 0) {
            file = recent[rng() % recent.size()];
        } else {
            file = std::string(WORDS[rng() % std::size(WORDS)]) + "_" +
                   std::to_string(rng() % (count + 1)) + EXTS[rng() % std::size(EXTS)];
            if (recent.size() < 1000)
                recent.push_back(file);
            else
                recent[rng() % recent.size()] = file;
        }
        std::string fold = file;
        for (char &c : fold)
            c = (char)(c >= 'A' && c <= 'Z' ? c + 32 : c);
        std::snprintf(size, sizeof size, "%u", (unsigned)(rng() % 10000000));
        std::snprintf(path, sizeof path, "C:\\TREE\\D%04u\\S%03u\\", (unsigned)(i / 4000),
                      (unsigned)(i / 40 % 100));
        std::snprintf(host, sizeof host, "/tree/d%04u/s%03u/%s", (unsigned)(i / 4000),
                      (unsigned)(i / 40 % 100), file.c_str());
        const char *values[] = {file.c_str(), size,    "2027-01-03", "08:00:00", "A",
                                path,         nullptr, fold.c_str(), host};
        if (iaddrec(db, nullptr, values) != 1)
            return false;
    }
    (void)buffers;
    return iclose_db(db) == 1;
}

struct build_result {
    double seconds = 0;
    long peak_kib = 0;
    uint64_t checksum = 0;
    long keys = 0;
    long index_bytes = 0;
    int ok = 0;
};

// In a child: copy the database, build the index one way, close it, walk it.
build_result build(const std::string &dir, const char *from, bool bulk, int buffers)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        build_result r;
        std::error_code ec;
        for (const char *ext : {".DB", ".IDX"})
            std::filesystem::copy_file(dir + "/" + from + ext, dir + "/WORK" + ext,
                                       std::filesystem::copy_options::overwrite_existing, ec);
        char name[] = "work";
        if (!ec && isaminit((int16_t)buffers, 512) == 1) {
            const double start = now();
            isam_db *db = iopen_db(name);
            int made =
                db ? (bulk ? imkindex_bulk(db, "DSN", dsn_fields) : imkindex(db, "DSN", dsn_fields))
                   : -1;
            const int closed = db ? iclose_db(db) : -1;
            r.seconds = now() - start;
            r.ok = made == 1 && closed == 1;
            db = iopen_db(name);
            isam_index *dsn = db ? ihandle(db, "DSN") : nullptr;
            uint64_t sum = 1469598103934665603ull;
            for (int got = dsn ? ifindhead(db, dsn) : -1; got == 1; got = ifindnext(db, dsn)) {
                int32_t address = 0;
                char key[512];
                int len = 0;
                cbcurr(dsn->tree, &address);
                cbkeylen(dsn->tree, &len);
                cbkey(dsn->tree, key, sizeof key);
                // Keys that compare equal share one stored copy of their bytes,
                // whose case depends on which came first: the bytes folded.
                for (int i = 0; i < len && i < (int)sizeof key; i++) {
                    const uint8_t c = (uint8_t)key[i];
                    sum = (sum ^ (c >= 'a' && c <= 'z' ? c - 32 : c)) * 1099511628211ull;
                }
                sum = (sum ^ (uint32_t)address) * 1099511628211ull;
                r.keys++;
            }
            r.checksum = sum;
            if (db)
                iclose_db(db);
            r.index_bytes = (long)std::filesystem::file_size(dir + "/WORK.IDX", ec);
        }
        ssize_t ignored = write(fds[1], &r, sizeof r);
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    build_result r;
    if (read(fds[0], &r, sizeof r) != (ssize_t)sizeof r)
        r = {};
    close(fds[0]);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    r.peak_kib = usage.ru_maxrss;
    return r;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    if (v.empty())
        return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 3, buffers = 5, arg = 1;
    while (argc > arg + 1 && argv[arg][0] == '-') {
        if (std::strcmp(argv[arg], "-n") == 0)
            rounds = std::max(1, std::atoi(argv[arg + 1]));
        else if (std::strcmp(argv[arg], "-b") == 0)
            buffers = std::max(4, std::atoi(argv[arg + 1]));
        arg += 2;
    }
    std::vector<long> counts;
    for (int i = arg; i < argc; i++)
        counts.push_back(std::atol(argv[i]));
    if (counts.empty())
        counts = {100000, 1000000};
    if (const char *area = std::getenv("KESTRO_BULK_AREA"))
        I_bulk_area = std::atol(area) * 1024;
    const char *tmp = std::getenv("TMPDIR");
    std::string dir_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/index-build-XXXXXX";
    if (!mkdtemp(dir_template.data()) || dos_machine_single(dir_template.c_str()) != 1) {
        std::fprintf(stderr, "cannot set up a temporary drive\n");
        return 1;
    }
    const std::string dir = dir_template;
    bool ok = true;
    std::printf("%d rounds, %d buffers of 512 bytes; build = define the index and close\n", rounds,
                buffers);
    std::printf("%10s  %10s %10s %6s  %9s %9s  %9s %9s  %s\n", "records", "key by key", "in bulk",
                "ratio", "peak kbk", "peak blk", "idx kbk", "idx blk", "walk checksums");
    for (long count : counts) {
        const std::string base = "R" + std::to_string(count);
        if (isaminit((int16_t)buffers, 512) != 1 || !make_records(base.c_str(), count, buffers)) {
            std::fprintf(stderr, "cannot make %ld records\n", count);
            return 1;
        }
        isamexit();
        std::vector<double> by_key, in_bulk;
        build_result last_key, last_bulk;
        long peak_key = 0, peak_bulk = 0;
        for (int round = 0; round < rounds; round++) {
            for (bool bulk : {false, true}) {
                build_result r = build(dir, base.c_str(), bulk, buffers);
                ok = ok && r.ok;
                (bulk ? in_bulk : by_key).push_back(r.seconds);
                long &peak = bulk ? peak_bulk : peak_key;
                peak = std::max(peak, r.peak_kib);
                (bulk ? last_bulk : last_key) = r;
            }
        }
        const double k = median(by_key), b = median(in_bulk);
        std::printf("%10ld  %9.3fs %9.3fs %6.3f  %6ldKiB %6ldKiB  %6ldKiB %6ldKiB  %016llx %016llx "
                    "(%ld, %ld keys)\n",
                    count, k, b, k > 0 ? b / k : 0.0, peak_key, peak_bulk,
                    last_key.index_bytes / 1024, last_bulk.index_bytes / 1024,
                    (unsigned long long)last_key.checksum, (unsigned long long)last_bulk.checksum,
                    last_key.keys, last_bulk.keys);
        ok = ok && last_key.checksum == last_bulk.checksum && last_key.keys == count;
        std::error_code ec;
        for (const char *ext : {".DB", ".IDX"})
            std::filesystem::remove(dir + "/" + base + ext, ec);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return ok ? 0 : 1;
}
