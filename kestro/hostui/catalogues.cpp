// Several kept catalogues in one report (--from given more than once): each is
// linked into the private directory, and its records are copied into one new
// host catalogue there, its directories renumbered after those of the
// catalogues before it, so that the report reads one index as for one catalogue
// and tells each file's catalogue by its directory's number.
#include "isam/isam.h"
#include "kestro/catalogue.h"
#include "kestro/hostui/run.h"
#include "kestro/stop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string dir_key(uint64_t number)
{
    char text[24];
    std::snprintf(text, sizeof text, "\x01%016llX", (unsigned long long)number);
    return text;
}

uint64_t number_of(const char *text) { return std::strtoull(text, nullptr, 10); }

std::string shifted(const char *number, uint64_t offset)
{
    return *number ? std::to_string(number_of(number) + offset) : std::string();
}

int add(isam_db *db, const std::string *values)
{
    const char *v[HOST_FIELDS];
    for (int i = 0; i < HOST_FIELDS; i++)
        v[i] = values[i].empty() ? nullptr : values[i].c_str();
    return iaddrec(db, nullptr, v);
}

// Copy one linked catalogue's records into db, its directories numbered from
// offset + 1. 1, or -1 (said).
int copy_catalogue(host_run &run, isam_db *db, const std::string &base, kept_source &source,
                   uint64_t offset)
{
    const std::string name = std::string(1, run.db_letter) + ":\\" + base;
    catalogue_reader r;
    if (catalogue_open(&r, name.c_str(), "FOLD") != 1 || !catalogue_is_host(r.db)) {
        error_line(source.name, "not a host catalogue: --from given more than once takes host "
                                "catalogues only");
        catalogue_close(&r);
        return -1;
    }
    record_area a;
    catalogue_area(&r, &a);
    uint64_t last = offset;
    int step;
    while ((step = catalogue_next(&r, &a)) == 1 && !stop_signal()) {
        std::string v[HOST_FIELDS];
        for (int i = 0; i < HOST_FIELDS; i++)
            v[i] = a.field(i);
        if (v[H_TYPE] == "v") {
            source.host = v[H_HASH];
            source.id = v[H_DEV];
            continue; // the merged catalogue has a header of its own
        }
        if (v[H_TYPE] == "d") {
            const uint64_t n = std::strtoull(v[H_FOLD].c_str() + 1, nullptr, 16);
            if (n == 0 || n > uint64_t(r.records))
                continue; // not a number this catalogue can hold
            v[H_FOLD] = dir_key(offset + n);
            last = std::max(last, offset + n);
        }
        v[H_DIR] = shifted(v[H_DIR].c_str(), offset);
        if (add(db, v) != 1) {
            error_line(source.name, isammsg(isam_errno));
            catalogue_close(&r);
            return -1;
        }
    }
    if (step == -1)
        error_line(source.name, isammsg(r.error));
    catalogue_close(&r);
    source.first_dir = offset + 1;
    source.last_dir = last;
    return step == -1 ? -1 : 1;
}

void unlink_base(host_run &run, const std::string &base)
{
    for (const char *ext : {".DB", ".IDX"})
        unlinkat(run.tmp_fd, (base + ext).c_str(), 0);
}

} // namespace

int merge_kept(host_run &run)
{
    std::vector<std::string> names = {run.opt.from};
    names.insert(names.end(), run.opt.from_more.begin(), run.opt.from_more.end());
    isam_db *db = catalogue_create_host(run.db_name.c_str());
    if (!db) {
        error_line("cannot create the catalogue", isammsg(isam_errno));
        return -1;
    }
    std::string header[HOST_FIELDS];
    header[H_FOLD] = "\x01";
    header[H_NAME] = HOST_TITLE;
    header[H_TYPE] = "v";
    header[H_SIZE] = HOST_VERSION;
    int result = add(db, header);
    uint64_t offset = 0;
    for (size_t i = 0; i < names.size() && result == 1 && !stop_signal(); i++) {
        const std::string base = std::string(DB_BASE) + std::to_string(i + 1);
        kept_source source;
        source.name = names[i];
        result = link_kept(run, names[i], base);
        if (result == 1)
            result = copy_catalogue(run, db, base, source, offset);
        unlink_base(run, base);
        offset = source.last_dir;
        run.sources.push_back(source);
    }
    if (result == 1 && catalogue_index_host(db) != 1) {
        error_line("cannot index the catalogue", isammsg(isam_errno));
        result = -1;
    }
    if (iclose_db(db) != 1 && result == 1) {
        error_line("cannot close the catalogue", isammsg(isam_errno));
        result = -1;
    }
    return stop_signal() ? -1 : result;
}

int source_of(const host_run &run, uint64_t dir)
{
    for (size_t i = 0; i < run.sources.size(); i++)
        if (dir >= run.sources[i].first_dir && dir <= run.sources[i].last_dir)
            return int(i) + 1;
    return 0;
}
