// The groups of a report between the catalogue and standard output: kept to
// those whose files lie under two or more operands (--across), handed to the
// content engine a window at a time and given their classes as they come back
// in order (--content, =only, =differ), held and sorted (--sort), counted for
// --stats, and written.
#include "kestro/hostui/content_report.h"

#include "isam/isam.h"
#include "kestro/catalogue.h"
#include "kestro/hostui/content.h"
#include "kestro/hostui/hostout.h"
#include "kestro/hostui/run.h"
#include "kestro/stop.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Groups handed to the engine at once: enough to keep every thread reading
// while the oldest is written, few enough to hold little memory.
constexpr size_t WINDOW = 256;
// Groups handed over at once: one taking of the engine's lock, one wake-up of
// its threads, for so many (most groups take microseconds to compare).
constexpr size_t BATCH = 32;

// The formats that mark no catalogue: a note says when paths of another
// machine are among them.
bool nul_separated(const host_run &run)
{
    return run.opt.format == FORMAT_NULL || run.opt.format == FORMAT_NULL_GROUPS;
}

const char *const NUL_NOTE =
    ": the paths written are that machine's, with no mark of their catalogue";

// What the engine needs of a file: its identity and time as the walk saw them,
// or as the host gives them now when the catalogue does not hold them (a
// catalogue of the DOS interface, whose times are coarse). The file's path is
// moved into it, and back when the group is done.
content_file to_content_file(const host_run &run, const report_queue &q, host_file &f)
{
    content_file c;
    c.local = !q.remote && (f.machine.empty() || catalogue_this_machine(f.machine, f.machine_id));
    c.origin = f.source;
    c.size = f.size;
    if (f.host_facts) {
        c.regular = f.type == 'f';
        c.dev = f.dev;
        c.ino = f.ino;
        c.mtime_sec = f.mtime_sec;
        c.mtime_nsec = f.mtime_nsec;
        c.recheck = !run.opt.from.empty(); // it may have changed since
        if (run.opt.from.empty())
            give_previous_hash(q, f, c);
        else
            give_kept_hash(f.kept_hash, f.kept_size, f.kept_sec, f.kept_nsec, c);
        c.path = std::move(f.path);
        return c;
    }
    struct stat st {};
    if (lstat(f.path.c_str(), &st) == 0) {
        c.dev = uint64_t(st.st_dev);
        c.ino = uint64_t(st.st_ino);
        c.mtime_sec = st.st_mtim.tv_sec;
        c.mtime_nsec = uint32_t(st.st_mtim.tv_nsec);
    }
    c.exact_mtime = false;
    c.path = std::move(f.path);
    return c;
}

void write_classes(host_run &run, const std::vector<host_file> &group)
{
    // NUL-ended groups: each content class a group of its own, in the order of
    // the classes, then each file of unknown content alone, the last first.
    std::vector<const host_file *> known, unknown;
    for (const host_file &f : group)
        (f.content > 0 ? known : unknown).push_back(&f);
    std::stable_sort(known.begin(), known.end(), [](const host_file *a, const host_file *b) {
        return a->content < b->content;
    });
    std::vector<const host_file *> files;
    for (size_t i = 0; i < known.size(); i++) {
        files.push_back(known[i]);
        if (i + 1 == known.size() || known[i + 1]->content != known[i]->content) {
            write_group(stdout, run.opt.format, run.to_terminal, files, run.groups);
            files.clear();
        }
    }
    for (auto it = unknown.rbegin(); it != unknown.rend(); ++it)
        write_group(stdout, run.opt.format, run.to_terminal, {*it}, run.groups);
}

void emit(host_run &run, const std::vector<host_file> &group, uint64_t reclaim)
{
    if (run.to_terminal)
        progress_clear(); // the report's lines never run into the progress line
    run.group_bytes += space_of(group).bytes;
    run.reclaimable += reclaim;
    if (run.opt.content != CONTENT_OFF && run.opt.format == FORMAT_NULL_GROUPS)
        write_classes(run, group);
    else {
        std::vector<const host_file *> files;
        for (const host_file &f : group)
            files.push_back(&f);
        write_group(stdout, run.opt.format, run.to_terminal, files, run.groups);
    }
    run.groups++;
}

// A group ready to be written: now, or held for sorting.
void deliver(host_run &run, report_queue &q, std::vector<host_file> group, uint64_t reclaim)
{
    if (run.opt.sort == SORT_NAME) {
        emit(run, group, reclaim);
        return;
    }
    q.held.push_back(std::move(group));
    q.reclaim.push_back(reclaim);
}

// "hashing N of M files, X MiB" on the progress line (a terminal's only).
void show_progress(const report_queue &q)
{
    const content_progress p = content_progress_of(q.engine);
    char text[96];
    std::snprintf(text, sizeof text, "hashing %llu of %llu files, %llu MiB",
                  (unsigned long long)p.read, (unsigned long long)p.files,
                  (unsigned long long)(p.bytes >> 20));
    progress_line(text);
}

// The groups made since the last hand-over handed to the engine; those it
// refuses (no memory) are marked so, and their files' contents said unknown.
void hand_over(report_queue &q)
{
    if (q.unsubmitted == 0)
        return;
    std::vector<content_group *> groups;
    try {
        for (size_t i = q.comparing.size() - q.unsubmitted; i < q.comparing.size(); i++)
            groups.push_back(q.comparing[i].get());
    } catch (const std::bad_alloc &) {
        groups.clear();
    }
    const size_t taken = content_submit_many(q.engine, groups.data(), groups.size());
    for (size_t i = q.comparing.size() - q.unsubmitted + taken; i < q.comparing.size(); i++)
        q.comparing[i]->refused = true;
    q.unsubmitted = 0;
    show_progress(q);
}

// A group done with kept for the next one (its vectors' room with it), unless
// it is large.
void recycle(report_queue &q, std::unique_ptr<content_group> g)
{
    constexpr size_t KEPT_FILES = 16;
    if (g->files.capacity() > KEPT_FILES || q.spare.size() >= WINDOW + BATCH)
        return;
    g->files.clear();
    g->errors.clear();
    g->copies.clear();
    g->classes = 0;
    g->reclaimable = 0;
    g->refused = false;
    try {
        q.spare.push_back(std::move(g));
    } catch (const std::bad_alloc &) {
    }
}

void finish_oldest(host_run &run, report_queue &q)
{
    // Handed over in batches: the oldest group may be one of the last not yet.
    if (q.unsubmitted == q.comparing.size())
        hand_over(q);
    std::unique_ptr<content_group> g = std::move(q.comparing.front());
    std::vector<host_file> group = std::move(q.waiting.front());
    q.comparing.pop_front();
    q.waiting.pop_front();
    if (stop_signal() && !q.cancelled) {
        content_cancel(q.engine); // the run ends: no more reads
        q.cancelled = true;
    }
    while (!q.cancelled && !content_ready(q.engine, g.get(), 100))
        show_progress(q);
    const int status = content_wait(q.engine, g.get());
    if (q.cancelled)
        return; // nothing more is written
    for (const content_error &e : g->errors)
        error_line(e.path, e.reason);
    if (status != 0)
        run.content_unread = true;
    if (status < 0) {
        error_line("cannot compare contents", std::strerror(ENOMEM));
        run.failed = true;
        for (auto &f : g->files)
            f.cls = 0;
    }
    for (size_t i = 0; i < group.size(); i++)
        group[i].path = std::move(g->files[i].path);
    for (size_t i = 0; i < group.size(); i++)
        if (g->files[i].changed) { // reported as it is now
            group[i].size = g->files[i].size;
            group[i].mtime_sec = g->files[i].mtime_sec;
            group[i].mtime_nsec = g->files[i].mtime_nsec;
            group[i].dev = g->files[i].dev;
            group[i].ino = g->files[i].ino;
        }
    if (q.keep_hashes)
        hashes_to_keep(q, *g, group);
    if (!merge_same_files(*g, group)) {
        recycle(q, std::move(g));
        return;
    }
    const uint64_t reclaimable = g->reclaimable;
    const bool chosen = apply_classes(run, q, *g, group);
    recycle(q, std::move(g));
    if (chosen)
        deliver(run, q, std::move(group), reclaimable);
}

void compare(host_run &run, report_queue &q, std::vector<host_file> group)
{
    std::unique_ptr<content_group> g;
    if (q.spare.empty())
        g = std::make_unique<content_group>();
    else {
        g = std::move(q.spare.back());
        q.spare.pop_back();
    }
    g->files.reserve(group.size());
    for (host_file &f : group)
        g->files.push_back(to_content_file(run, q, f));
    for (size_t i = 0; i < group.size(); i++)
        if (!group[i].host_facts) {
            group[i].dev = g->files[i].dev;
            group[i].ino = g->files[i].ino;
        }
    q.comparing.push_back(std::move(g));
    q.waiting.push_back(std::move(group));
    if (++q.unsubmitted >= BATCH)
        hand_over(q);
    if (q.comparing.size() > WINDOW)
        finish_oldest(run, q);
}

} // namespace

int report_begin(host_run &run, report_queue &q)
{
    if (run.opt.across)
        for (const std::string &d : run.opt.dirs) {
            char real[PATH_MAX];
            q.roots.push_back(realpath(d.c_str(), real) ? real : d);
        }
    if (nul_separated(run))
        for (const kept_source &s : run.sources)
            if (!s.host.empty() && !catalogue_this_machine(s.host, s.id))
                error_line(s.name, "made on " + s.host + NUL_NOTE);
    if (run.opt.content == CONTENT_OFF)
        return 1;
    for (const kept_source &s : run.sources)
        if (!s.host.empty() && !catalogue_this_machine(s.host, s.id))
            error_line(s.name, "made on " + s.host +
                                   ", not on this machine: its files are compared by the hashes "
                                   "it holds, not read");
    q.keep_hashes = !run.opt.keep.empty() && run.opt.from.empty();
    if (q.keep_hashes)
        load_previous_hashes(run, q);
    progress_start(!run.opt.quiet && isatty(STDERR_FILENO));
    q.engine = content_begin(content_options{});
    if (!q.engine) {
        error_line("cannot compare contents", std::strerror(ENOMEM));
        return -1;
    }
    return 1;
}

void report_group(host_run &run, report_queue &q, std::vector<host_file> group)
{
    if (run.opt.across &&
        !(run.sources.empty() ? across_operands(q.roots, group) : across_sources(group)))
        return;
    if (q.engine)
        compare(run, q, std::move(group));
    else
        deliver(run, q, std::move(group), 0);
}

void report_end(host_run &run, report_queue &q)
{
    while (!q.comparing.empty())
        finish_oldest(run, q);
    content_end(q.engine);
    q.engine = nullptr;
    progress_clear();
    if (run.opt.across && !run.opt.from.empty() && run.sources.empty() && q.roots.size() < 2) {
        error_line(run.opt.from, "made from one directory: --across needs a catalogue made from "
                                 "two or more, or several catalogues");
        run.failed = true;
    }
    if (q.held.empty() || q.cancelled || stop_signal())
        return;
    // Largest first; groups of one value in the order of their names.
    std::vector<std::pair<uint64_t, size_t>> order;
    for (size_t i = 0; i < q.held.size(); i++)
        order.emplace_back(sort_value(run, q.held[i], q.reclaim[i]), i);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    for (const auto &[value, i] : order)
        emit(run, q.held[i], q.reclaim[i]);
    q.held.clear();
    q.reclaim.clear();
}

void report_top(host_run &run, report_queue &q, const std::string &top)
{
    if (run.opt.across && !run.opt.from.empty() && run.sources.empty())
        q.roots.push_back(top);
}

void report_catalogue_host(host_run &run, report_queue &q, const std::string &host,
                           const std::string &id)
{
    if (run.opt.from.empty() || host.empty() || catalogue_this_machine(host, id))
        return;
    q.remote = true;
    if (nul_separated(run))
        error_line(run.opt.from, "made on " + host + NUL_NOTE);
    if (run.opt.content != CONTENT_OFF)
        error_line(run.opt.from, "made on " + host +
                                     ", not on this machine: its files are compared by the "
                                     "hashes it holds, not read");
}
