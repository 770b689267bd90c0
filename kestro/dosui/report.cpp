// The DOS interface's duplicate report: the catalogue read in the order of the
// index DSN, and each run of records whose names are equal without regard to ASCII
// case printed as one group numbered from 0.
#include "kestro/dosui/report.h"

#include "isam/isam.h"
#include "kestro/catalogue.h"
#include "kestro/dosui/kestro.h"
#include "kestro/shown.h"
#include "kestro/stop.h"
#include "kestro/text.h"
#include "kestro/walk.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace {

bool same_name(const record_area *a, const record_area *b)
{
    return a->fields[F_DSN] && b->fields[F_DSN] &&
           same_text_any_case(a->fields[F_DSN], b->fields[F_DSN]);
}

// A line put together in a buffer of its own and written in one call; one too long
// for the buffer goes through printf, which gives the same bytes.
class line_buffer {
  public:
    bool put(const char *text) { return put(text, std::strlen(text)); }
    bool put(const char *text, size_t len)
    {
        if (len > sizeof bytes_ - used_)
            return false;
        std::memcpy(bytes_ + used_, text, len);
        used_ += len;
        return true;
    }
    // text left-justified in width columns, as "%-12s" puts it.
    bool put_left(const char *text, size_t width)
    {
        const size_t len = std::strlen(text);
        return put(text, len) && pad(len, width);
    }
    // number right-justified in width columns, as "%2d" puts it.
    bool put_right(int32_t number, size_t width)
    {
        char digits[16];
        const char *end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        const size_t len = size_t(end - digits);
        return pad(len, width) && put(digits, len);
    }
    void write() const { std::fwrite(bytes_, 1, used_, stdout); }

  private:
    // Spaces that fill width columns after len of them are taken.
    bool pad(size_t len, size_t width)
    {
        for (; len < width; len++)
            if (!put(" ", 1))
                return false;
        return true;
    }

    char bytes_[512];
    size_t used_ = 0;
};

// The name and the directory are shown with their control characters escaped,
// so that a name cannot forge a line of the log.
void report_line(const char *lead, int32_t number, const record_area *area)
{
    std::string name_store, path_store;
    const char *name = log_shown(area->field(F_DSN), name_store);
    const char *path = log_shown(area->field(F_PATH), path_store);
    line_buffer line;
    bool fits =
        line.put(lead) && line.put_right(number, 2) && line.put(" ") && line.put_left(name, 12);
    for (int field : {F_SIZE, F_DATE, F_TIME, F_ATTR})
        fits = fits && line.put(" ") && line.put(area->field(field));
    if (fits && line.put(" ") && line.put(path) && line.put("\n")) {
        line.write();
        return;
    }
    std::printf("%s%2d %-12s %s %s %s %s %s\n", lead, int(number), name, area->field(F_SIZE),
                area->field(F_DATE), area->field(F_TIME), area->field(F_ATTR), path);
}

} // namespace

int print_report(const run_options *opt, bool *failed)
{
    catalogue_reader reader;
    if (catalogue_open(&reader, opt->dbname, "DSN") != 1) {
        // A catalogue of the host interface's own format: no DOS program made it,
        // and its records are not the ones this report lists.
        if (catalogue_is_host(reader.db)) {
            std::printf("\"%s\" is a catalogue of the host interface: report it with "
                        "kestro --from.\n",
                        opt->dbname);
            *failed = true;
            return catalogue_close(&reader);
        }
        // A database that is not there (or no database) fails the phase with
        // nothing more in the log. One that another run holds, or one that opened
        // without its index file, is said in the log, as a report that ended
        // early is, and fails the phase even though the database opened.
        if (reader.db || reader.error == IE_LOCKED)
            std::printf("The report cannot start: %s\n", isammsg(reader.error));
        catalogue_close(&reader);
        return -1;
    }
    // A signal removes the files the delete phase would remove.
    stop_guard_db(reader.db);
    record_area areas[2];
    for (record_area &area : areas)
        catalogue_area(&reader, &area);
    record_area *prev = &areas[0], *cur = &areas[1];

    int step = catalogue_next(&reader, prev);
    int32_t group = 0;
    uint32_t counter = 0;
    while (step == 1 && !walk_stopped()) {
        step = catalogue_next(&reader, cur);
        if (step != 1)
            break;
        turn_progress(" PP", &counter);
        if (same_name(prev, cur)) {
            if (group == 0)
                report_line("\n", 0, prev);
            report_line("", ++group, cur);
        } else
            group = 0;
        std::swap(prev, cur);
    }
    if (step == -1) {
        std::printf("The report ends early: %s\n", isammsg(reader.error));
        *failed = true;
    }
    const int status = catalogue_close(&reader);
    return status;
}
