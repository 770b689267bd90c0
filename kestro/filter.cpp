// The host interface's filters: glob patterns matched in the environment's
// character set against names or against paths below the walk's root, hidden
// names, small files; and all of them over one record of a catalogue.
#include "kestro/filter.h"

#include <algorithm>
#include <clocale>
#include <fnmatch.h>
#include <locale.h>

namespace {

// The environment's LC_CTYPE, made once and only used by the matching: the
// process itself stays in the C locale. Null when the environment names none
// that exists (then bytes are matched).
locale_t match_locale()
{
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "", locale_t(nullptr));
    return loc;
}

bool glob_matches(const char *pattern, const char *text)
{
    const locale_t loc = match_locale();
    const locale_t old = loc ? uselocale(loc) : locale_t(nullptr);
    const bool match = fnmatch(pattern, text, 0) == 0;
    if (loc)
        uselocale(old);
    return match;
}

// A pattern without its trailing '/' (which asks for directories only).
std::string_view body_of(const std::string &pattern)
{
    std::string_view body = pattern;
    if (body.size() > 1 && body.back() == '/')
        body.remove_suffix(1);
    return body;
}

bool for_directories_only(const std::string &pattern)
{
    return pattern.size() > 1 && pattern.back() == '/';
}

bool is_path_pattern(const std::string &pattern)
{
    return body_of(pattern).find('/') != std::string_view::npos;
}

// The components of a path or pattern, empty ones left out.
std::vector<std::string> components(std::string_view text)
{
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t slash = std::min(text.find('/', at), text.size());
        if (slash > at)
            parts.emplace_back(text.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

// Whether the components match, "**" standing for any number of them: matched[i][j]
// holds whether pattern components from i match path components from j.
bool components_match(const std::vector<std::string> &pattern, const std::vector<std::string> &path)
{
    const size_t np = pattern.size(), nt = path.size();
    std::vector<std::vector<char>> matched(np + 1, std::vector<char>(nt + 1, 0));
    matched[np][nt] = 1;
    for (size_t i = np; i-- > 0;)
        for (size_t j = nt + 1; j-- > 0;) {
            if (pattern[i] == "**")
                matched[i][j] = matched[i + 1][j] || (j < nt && matched[i][j + 1]);
            else
                matched[i][j] = j < nt && matched[i + 1][j + 1] &&
                                glob_matches(pattern[i].c_str(), path[j].c_str());
        }
    return matched[0][0] != 0;
}

} // namespace

bool excluded_name(const std::vector<std::string> &patterns, std::string_view name, bool is_dir)
{
    if (patterns.empty())
        return false;
    const std::string text(name);
    for (const std::string &pattern : patterns) {
        if (is_path_pattern(pattern) || (for_directories_only(pattern) && !is_dir))
            continue;
        const bool whole = !for_directories_only(pattern);
        if (glob_matches(whole ? pattern.c_str() : std::string(body_of(pattern)).c_str(),
                         text.c_str()))
            return true;
    }
    return false;
}

bool has_path_patterns(const std::vector<std::string> &patterns)
{
    for (const std::string &pattern : patterns)
        if (is_path_pattern(pattern))
            return true;
    return false;
}

bool excluded_path(const std::vector<std::string> &patterns, std::string_view below, bool is_dir)
{
    std::vector<std::string> path;
    for (const std::string &pattern : patterns) {
        if (!is_path_pattern(pattern) || (for_directories_only(pattern) && !is_dir))
            continue;
        if (path.empty())
            path = components(below);
        if (components_match(components(body_of(pattern)), path))
            return true;
    }
    return false;
}

std::string path_below_root(const char *dos_dir)
{
    const char *p = dos_dir;
    if (p[0] && p[1] == ':')
        p += 2;
    while (*p == '\\')
        p++;
    std::string below;
    for (; *p; p++)
        below += *p == '\\' ? '/' : *p;
    if (!below.empty() && below.back() != '/')
        below += '/';
    return below;
}

bool record_left_out(const std::vector<std::string> &patterns, bool no_hidden, uint64_t min_size,
                     const std::string &name, const std::string &below, uint64_t size)
{
    if (size < min_size || (no_hidden && name[0] == '.'))
        return true;
    const bool paths = has_path_patterns(patterns);
    // Each directory above the file, as the walk would have met it.
    for (size_t at = 0; at < below.size();) {
        const size_t slash = std::min(below.find('/', at), below.size());
        const std::string_view dir = std::string_view(below).substr(at, slash - at);
        if (dir.empty()) {
            at = slash + 1;
            continue;
        }
        if ((no_hidden && dir[0] == '.') || excluded_name(patterns, dir, true) ||
            (paths && excluded_path(patterns, std::string_view(below).substr(0, slash), true)))
            return true;
        at = slash + 1;
    }
    const std::string path =
        below.empty() || below.back() == '/' ? below + name : below + "/" + name;
    return excluded_name(patterns, name, false) || (paths && excluded_path(patterns, path, false));
}
