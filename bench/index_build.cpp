// Benchmark: an index built key by key (imkindex) against one built in bulk
// (imkindex_bulk) over the same records, and against one whose keys were gathered
// as the records went in (igather_keys, then imkindex_bulk). For each record count (100 000 and
// 1 000 000 by default) a database of host-catalogue records (nine fields,
// realistic file names, about a tenth of them shared by two to four files) is
// made once without an index; then, ROUNDS times (3 by default) and alternating
// the two, a child process copies it, opens it, defines the index DSN over the
// name, closes the database (every block written) and walks the index. Prints the
// medians of the build (definition and close), the ratio, the peak memory of the
// children, the size of the index file and a checksum of the walk (each key's
// bytes, case folded, and record address in index order), which is the same for
// all. The gathered build's child adds the records to a new database (not timed:
// a walk's storing thread does that) and times the definition and close that
// follow.
//
//   bench_index_build [-n ROUNDS] [-b BUFFERS] [RECORDS...]
//
// KESTRO_BULK_AREA=KIB sets the bulk build's sort area (1024 KiB by default).
// BUFFERS is the engine's pool (5 buffers of 512 bytes, as the program has by
// default). The databases live in a temporary directory, removed at the end.
#include "cbt/cbt.h"
#include "dos/machine.h"
#include "isam/isamint.h"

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

enum build_way { BY_KEY, IN_BULK, GATHERED };

// A new database WORK with from's records, its keys over dsn gathered as they go
// in; null when it cannot be made.
isam_db *gathered_copy(const char *from)
{
    char source_name[64], name[] = "work";
    std::snprintf(source_name, sizeof source_name, "%s", from);
    isam_db *source = iopen_db(source_name);
    isam_db *db = source ? icreate_db(name, 512, host_fields) : nullptr;
    if (!db || igather_keys(db, dsn_fields) != 1) {
        if (source)
            iclose_db(source);
        return nullptr;
    }
    isam_index *physical = ihandle(source, iphysical);
    static char buffer[INT16_MAX];
    char *values[16];
    bool ok = physical != nullptr;
    for (int got = ok ? ifindhead(source, physical) : -1; ok && got == 1;
         got = ifindnext(source, physical))
        ok = igetrec(source, physical, values, buffer, sizeof buffer) == 1 &&
             iaddrec(db, nullptr, const_cast<const char **>(values)) == 1;
    iclose_db(source);
    return ok ? db : nullptr;
}

// In a child: copy the database, build the index one way, close it, walk it.
build_result build(const std::string &dir, const char *from, build_way way, int buffers)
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
            isam_db *gathered = way == GATHERED ? gathered_copy(from) : nullptr;
            const double start = now();
            isam_db *db = way == GATHERED ? gathered : iopen_db(name);
            int made = !db             ? -1
                       : way == BY_KEY ? imkindex(db, "DSN", dsn_fields)
                                       : imkindex_bulk(db, "DSN", dsn_fields);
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
    std::printf("%10s  %10s %10s %10s %6s  %9s %9s %9s  %9s %9s  %s\n", "records", "key by key",
                "in bulk", "gathered", "ratio", "peak kbk", "peak blk", "peak gth", "idx kbk",
                "idx blk", "walk checksums (key by key, bulk, gathered)");
    for (long count : counts) {
        const std::string base = "R" + std::to_string(count);
        if (isaminit((int16_t)buffers, 512) != 1 || !make_records(base.c_str(), count, buffers)) {
            std::fprintf(stderr, "cannot make %ld records\n", count);
            return 1;
        }
        isamexit();
        std::vector<double> seconds[3];
        build_result last[3];
        long peak[3] = {};
        for (int round = 0; round < rounds; round++) {
            for (build_way way : {BY_KEY, IN_BULK, GATHERED}) {
                build_result r = build(dir, base.c_str(), way, buffers);
                ok = ok && r.ok;
                seconds[way].push_back(r.seconds);
                peak[way] = std::max(peak[way], r.peak_kib);
                last[way] = r;
            }
        }
        const double k = median(seconds[BY_KEY]), b = median(seconds[IN_BULK]),
                     g = median(seconds[GATHERED]);
        std::printf("%10ld  %9.3fs %9.3fs %9.3fs %6.3f  %6ldKiB %6ldKiB %6ldKiB  %6ldKiB %6ldKiB  "
                    "%016llx %016llx %016llx (%ld, %ld, %ld keys)\n",
                    count, k, b, g, k > 0 ? b / k : 0.0, peak[BY_KEY], peak[IN_BULK],
                    peak[GATHERED], last[BY_KEY].index_bytes / 1024,
                    last[IN_BULK].index_bytes / 1024, (unsigned long long)last[BY_KEY].checksum,
                    (unsigned long long)last[IN_BULK].checksum,
                    (unsigned long long)last[GATHERED].checksum, last[BY_KEY].keys,
                    last[IN_BULK].keys, last[GATHERED].keys);
        ok = ok && last[BY_KEY].checksum == last[IN_BULK].checksum &&
             last[GATHERED].checksum == last[IN_BULK].checksum && last[BY_KEY].keys == count;
        std::error_code ec;
        for (const char *ext : {".DB", ".IDX"})
            std::filesystem::remove(dir + "/" + base + ext, ec);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return ok ? 0 : 1;
}
