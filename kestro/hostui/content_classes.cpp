// A compared group's classes applied to its files: entries the engine found to
// be one file of this machine merged as hard links are, then what --content's
// choice (=only, =differ) and --across keep of the group.
#include "kestro/hostui/content.h"
#include "kestro/hostui/content_report.h"
#include "kestro/hostui/run.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// Whether two entries of the group are one file of this machine as it is now
// (rare): each pair compared in a small group, the identities sorted in a
// large one.
bool any_same_file(const content_group &g)
{
    constexpr size_t SMALL = 32;
    const auto now_known = [](const content_file &f) { return f.ino && f.local && f.recheck; };
    const std::vector<content_file> &files = g.files;
    if (files.size() > SMALL) {
        std::vector<std::pair<uint64_t, uint64_t>> ids;
        ids.reserve(files.size());
        for (const content_file &f : files)
            if (now_known(f))
                ids.emplace_back(f.dev, f.ino);
        std::sort(ids.begin(), ids.end());
        return std::adjacent_find(ids.begin(), ids.end()) != ids.end();
    }
    for (size_t i = 0; i < files.size(); i++)
        for (size_t j = i + 1; j < files.size() && now_known(files[i]); j++)
            if (now_known(files[j]) && files[j].ino == files[i].ino && files[j].dev == files[i].dev)
                return true;
    return false;
}

// Whether a class's files lie under two or more operands, or catalogues.
bool class_across(const host_run &run, const report_queue &q, const std::vector<host_file> &group,
                  int cls)
{
    std::vector<host_file> of_class;
    for (const host_file &f : group)
        if (f.content == cls)
            of_class.push_back(f);
    return run.sources.empty() ? across_operands(q.roots, of_class) : across_sources(of_class);
}

} // namespace

// Entries the engine found to be one file (a file of this machine listed by
// two catalogues, as it is now) made one entry with its further paths, as hard
// links are. False when one file is all that is left: no duplicate of itself.
bool merge_same_files(content_group &g, std::vector<host_file> &group)
{
    if (!any_same_file(g))
        return group.size() >= 2;
    std::map<std::tuple<int, uint64_t, uint64_t>, size_t> first;
    size_t kept = 0;
    for (size_t i = 0; i < group.size(); i++) {
        const content_file &f = g.files[i];
        if (f.ino && f.local && f.recheck) {
            const auto [at, added] = first.emplace(content_identity(f), kept);
            if (!added) {
                host_file &same = group[at->second];
                const auto add = [&](const std::string &path) {
                    if (path != same.path &&
                        std::find(same.links.begin(), same.links.end(), path) == same.links.end())
                        same.links.push_back(path);
                };
                add(group[i].path);
                for (const std::string &link : group[i].links)
                    add(link);
                continue;
            }
        }
        if (kept != i) {
            group[kept] = std::move(group[i]);
            g.files[kept] = std::move(g.files[i]);
        }
        kept++;
    }
    group.resize(kept);
    g.files.resize(kept);
    return kept >= 2;
}

// The classes of a compared group applied to its files; false when --content's
// choice leaves it out. With --across, --content=only keeps a class only when
// its files lie under two or more operands (or catalogues).
bool apply_classes(const host_run &run, const report_queue &q, const content_group &g,
                   std::vector<host_file> &group)
{
    int known = 0; // a class of the group, or -1 once two are met
    for (size_t i = 0; i < group.size(); i++) {
        const int cls = g.files[i].cls;
        group[i].content = cls;
        if (cls > 0 && known != -1)
            known = known == 0 || known == cls ? cls : -1;
    }
    if (run.opt.content == CONTENT_DIFFER)
        return known == -1;
    if (run.opt.content == CONTENT_ONLY) {
        const std::vector<int> &count = g.copies;
        const auto alone = [&](const host_file &f) {
            return f.content <= 0 || size_t(f.content) >= count.size() ||
                   count[size_t(f.content)] < 2;
        };
        group.erase(std::remove_if(group.begin(), group.end(), alone), group.end());
        if (run.opt.across) {
            std::map<int, bool> across;
            for (const host_file &f : group)
                if (!across.count(f.content))
                    across[f.content] = class_across(run, q, group, f.content);
            group.erase(std::remove_if(group.begin(), group.end(),
                                       [&](const host_file &f) { return !across[f.content]; }),
                        group.end());
        }
        return !group.empty();
    }
    return true;
}
