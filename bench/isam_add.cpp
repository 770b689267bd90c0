// Benchmark of the record manager: add catalogue-like records with the index DSN
// defined, then walk them back in index order. Usage: bench_isam_add [records
// [buffers]]: 1,000,000 records and the program's own pool of 5 buffers of 512
// bytes by default. The database lives in a temporary directory.
#include "dos/machine.h"
#include "isam/isam.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    // The steady clock never steps backwards, so a change of the system time during a run cannot
    // distort the result.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000000;
    int buffers = argc > 2 ? (int)std::strtol(argv[2], nullptr, 10) : 5;
    char dir[] = "/tmp/isam_bench_XXXXXX";
    // mkdtemp overwrites the X's in place, so dir must be a writable array; from here on it holds
    // the real path.
    if (!mkdtemp(dir) || dos_machine_single(dir) != 1) {
        std::fprintf(stderr, "cannot set up a temporary drive\n");
        return 1;
    }
    const char *fields[] = {"dsn", "size", "date", "time", "attr", "path", "Comments", nullptr};
    const char *dsn_field[] = {"dsn", nullptr};
    char name[] = "bench";
    if (isaminit((int16_t)buffers, 512) != 1) {
        std::fprintf(stderr, "cannot set up the record manager\n");
        return 1;
    }
    isam_db *db = icreate_db(name, 512, fields);
    // The index is defined while the database is still empty, so its upkeep falls inside the timed
    // add loop.
    if (!db || imkindex(db, "DSN", dsn_field) != 1) {
        std::fprintf(stderr, "cannot create the database: %s\n", isammsg(isam_errno));
        return 1;
    }
    isam_index *dsn = ihandle(db, "DSN");

    // The fixed seed gives each run the same records, which keeps timings comparable.
    std::mt19937 rng(42);
    char dsn_text[32], size_text[16], date_text[16], time_text[16], path_text[64];
    // The pointers stay fixed while the loop rewrites the buffers behind them. Their order must
    // match fields; the null stands for Comments, which gets no value.
    const char *values[] = {dsn_text, size_text, date_text, time_text, "A", path_text, nullptr};
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; i++) {
        unsigned r = rng();
        // One random number drives every field: r = 5000003 gives F0000003.TXT, being odd, and
        // below it the date 12-16-1983. Names can repeat, since only 5,000,000 numbers exist.
        std::snprintf(dsn_text, sizeof dsn_text, "F%07u.%s", r % 5000000, (r & 1) ? "TXT" : "exe");
        std::snprintf(size_text, sizeof size_text, "%10u", r % 100000000);
        // Days stop at 28, so the date is valid in any month.
        std::snprintf(date_text, sizeof date_text, "%02u-%02u-%04u", r % 12 + 1, r % 28 + 1,
                      1980 + r % 40);
        std::snprintf(time_text, sizeof time_text, "%02u:%02u:%02u", r % 24, r % 60, r % 30 * 2);
        std::snprintf(path_text, sizeof path_text, "C:\\DATA\\DIR%04u\\SUB%02u\\", r % 2000,
                      r % 50);
        if (iaddrec(db, dsn, values) != 1) {
            std::fprintf(stderr, "record %ld: %s\n", i, isammsg(isam_errno));
            return 1;
        }
    }
    // Flushing before the clock is read charges its cost to the add rate.
    if (iflush_db(db) != 1) {
        std::fprintf(stderr, "flush: %s\n", isammsg(isam_errno));
        return 1;
    }
    double add_time = seconds_since(start);

    start = std::chrono::steady_clock::now();
    char buffer[1024];
    char *vector[8];
    long walked = 0;
    // Any result but 1 ends the walk, the end of the index and an error alike; the comparison of
    // walked with count at the end tells them apart.
    for (int got = ifindhead(db, dsn); got == 1; got = ifindnext(db, dsn)) {
        if (igetrec(db, dsn, vector, buffer, sizeof buffer) != 1)
            break;
        walked++;
    }
    double walk_time = seconds_since(start);

    std::printf("%d buffers of 512 bytes\n", buffers);
    std::printf("added  %ld records in %.2f s: %.0f records/s\n", count, add_time,
                count / add_time);
    std::printf("walked %ld records in %.2f s: %.0f records/s\n", walked, walk_time,
                walked / walk_time);
    iclose_db(db);
    idestroy_db(name);
    // rmdir removes only an empty directory, so the database must be destroyed first.
    rmdir(dir);
    return walked == count ? 0 : 1;
}
