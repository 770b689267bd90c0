// What the report's groups are chosen and ordered by: the operands or the
// catalogues their files lie under (--across), their bytes with each inode once
// (--stats), and the values --sort orders them by.
#include "kestro/hostui/content_report.h"
#include "kestro/hostui/run.h"

#include <algorithm>
#include <tuple>

namespace {

// The operand a path lies under: the longest root that holds it, or -1.
int operand_of(const std::vector<std::string> &roots, const std::string &path)
{
    int best = -1;
    size_t best_length = 0;
    for (size_t i = 0; i < roots.size(); i++) {
        const std::string &r = roots[i];
        const bool under =
            r == "/" || path == r ||
            (path.size() > r.size() && path.compare(0, r.size(), r) == 0 && path[r.size()] == '/');
        if (under && (best < 0 || r.size() > best_length)) {
            best = int(i);
            best_length = r.size();
        }
    }
    return best;
}

} // namespace

// Whether the group's paths (hard links too) lie under two or more operands (a
// path under none counts for none).
bool across_operands(const std::vector<std::string> &roots, const std::vector<host_file> &group)
{
    int first = -1;
    const auto another = [&](const std::string &path) {
        const int op = operand_of(roots, path);
        if (first < 0)
            first = op;
        return op >= 0 && op != first;
    };
    for (const host_file &f : group) {
        if (another(f.path))
            return true;
        for (const std::string &link : f.links)
            if (another(link))
                return true;
    }
    return false;
}

// Whether the group's files come from two or more catalogues.
bool across_sources(const std::vector<host_file> &group)
{
    for (const host_file &f : group)
        if (f.source != group[0].source)
            return true;
    return false;
}

// A file of an inode met before in the group does not count again; the inodes
// are told apart in one sorted table (32 bytes a file, not a tree's node).
group_space space_of(const std::vector<host_file> &group)
{
    group_space s;
    std::vector<std::tuple<int, uint64_t, uint64_t, size_t>> inodes; // catalogue, dev, ino, place
    for (size_t i = 0; i < group.size(); i++)
        if (group[i].ino)
            inodes.emplace_back(group[i].source, group[i].dev, group[i].ino, i);
    std::sort(inodes.begin(), inodes.end());
    std::vector<bool> again(group.size());
    for (size_t k = 1; k < inodes.size(); k++)
        if (std::get<0>(inodes[k]) == std::get<0>(inodes[k - 1]) &&
            std::get<1>(inodes[k]) == std::get<1>(inodes[k - 1]) &&
            std::get<2>(inodes[k]) == std::get<2>(inodes[k - 1]))
            again[std::get<3>(inodes[k])] = true;
    for (size_t i = 0; i < group.size(); i++) {
        if (again[i])
            continue;
        s.bytes += group[i].size;
        s.largest = std::max(s.largest, group[i].size);
    }
    return s;
}

// The bytes --sort=space orders by: what removing all but one copy of each
// class frees; without --content, all but the largest file.
uint64_t freeable(const std::vector<host_file> &group, uint64_t reclaim, bool content)
{
    if (content)
        return reclaim;
    const group_space s = space_of(group);
    return s.bytes - s.largest;
}

uint64_t sort_value(const host_run &run, const std::vector<host_file> &group, uint64_t reclaim)
{
    switch (run.opt.sort) {
    case SORT_SIZE:
        return space_of(group).largest;
    case SORT_COUNT:
        return group.size();
    case SORT_SPACE:
        return freeable(group, reclaim, run.opt.content != CONTENT_OFF);
    case SORT_NAME:
        break;
    }
    return 0;
}
