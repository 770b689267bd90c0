// The DOS interface's duplicate report: the catalogue read in the order of the
// index DSN, and each run of records whose names are equal without regard to ASCII
// case printed as one group numbered from 0.
#include "kestro/report.h"

#include "isam/isam.h"
#include "kestro/catalogue.h"
#include "kestro/kestro.h"
#include "kestro/stop.h"
#include "kestro/text.h"
#include "kestro/walk.h"

#include <cstdio>
#include <utility>

namespace {

bool same_name(const record_area *a, const record_area *b)
{
    return a->fields[F_DSN] && b->fields[F_DSN] &&
           same_text_any_case(a->fields[F_DSN], b->fields[F_DSN]);
}

void report_line(const char *lead, int32_t number, const record_area *area)
{
    std::printf("%s%2d %-12s %s %s %s %s %s\n", lead, int(number), area->field(F_DSN),
                area->field(F_SIZE), area->field(F_DATE), area->field(F_TIME), area->field(F_ATTR),
                area->field(F_PATH));
}

} // namespace

int print_report(const run_options *opt, bool *failed)
{
    catalogue_reader reader;
    if (catalogue_open(&reader, opt->dbname, "DSN") != 1)
        return catalogue_close(&reader);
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
