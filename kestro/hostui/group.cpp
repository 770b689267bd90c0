// Folding names with utf8proc (NFC and Unicode case folding), the fold key the
// host interface stores and indexes, and the splitting of a run of files with
// equal keys into the groups the command line asks for.
#include "kestro/hostui/group.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utf8proc.h>

namespace {

// Length of the valid UTF-8 character at s, or 0 when the bytes are not one.
size_t valid_char(const uint8_t *s, size_t left)
{
    utf8proc_int32_t cp;
    const utf8proc_ssize_t n = utf8proc_iterate(s, utf8proc_ssize_t(left), &cp);
    return n > 0 ? size_t(n) : 0;
}

// The text mapped by utf8proc with the options; false when it cannot be.
bool map_text(const std::string &in, utf8proc_option_t options, std::string &out)
{
    utf8proc_uint8_t *mapped = nullptr;
    const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t *>(in.data()),
                                            utf8proc_ssize_t(in.size()), &mapped, options);
    const bool ok = n >= 0 && mapped;
    if (ok)
        out.assign(reinterpret_cast<const char *>(mapped), size_t(n));
    std::free(mapped);
    return ok;
}

// NFC first, so that combining marks are in canonical order before folding
// changes any of them (U+0345 folds to a letter that is no combining mark),
// then case folding, composed again.
void fold_run(const std::string &run, std::string &out)
{
    std::string nfc, folded;
    if (map_text(run, utf8proc_option_t(UTF8PROC_COMPOSE | UTF8PROC_STABLE), nfc) &&
        map_text(nfc, utf8proc_option_t(UTF8PROC_CASEFOLD | UTF8PROC_COMPOSE | UTF8PROC_STABLE),
                 folded))
        out += folded;
    else
        out += run; // cannot happen for valid UTF-8; keep the bytes
}

void escape_into(const std::string &text, std::string &out)
{
    for (char c : text) {
        if (c == '\x01' || c == '\x02')
            out += '\x02';
        out += c;
    }
}

} // namespace

size_t stem_length(const std::string &name)
{
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size())
        return name.size();
    return dot;
}

std::string fold_name(const std::string &name)
{
    // Most names are ASCII alone, and fold without the library: NFC leaves ASCII
    // as it is, and case folding changes only the letters A to Z among it.
    if (std::all_of(name.begin(), name.end(), [](char c) { return (unsigned char)c < 0x80; })) {
        std::string lower(name);
        for (char &c : lower)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        return lower;
    }
    std::string out, run;
    const uint8_t *s = reinterpret_cast<const uint8_t *>(name.data());
    for (size_t i = 0; i < name.size();) {
        const size_t n = valid_char(s + i, name.size() - i);
        if (n == 0) {
            fold_run(run, out);
            run.clear();
            out += name[i++]; // not UTF-8: the byte as it is
            continue;
        }
        run.append(name, i, n);
        i += n;
    }
    if (!run.empty())
        fold_run(run, out);
    return out;
}

std::string fold_key(const std::string &name)
{
    const size_t stem = stem_length(name);
    std::string key;
    escape_into(fold_name(name.substr(0, stem)), key);
    key += '\x01';
    if (stem < name.size())
        escape_into(fold_name(name.substr(stem + 1)), key);
    return key;
}

std::string stored_fold_key(const std::string &name)
{
    std::string key = fold_key(name);
    if (key.size() <= FOLD_KEY_MAX)
        return key;
    size_t cut = 0;
    for (size_t i = 0; i < FOLD_KEY_MAX; i++) {
        if (key[i] == '\x02') {
            if (i + 1 >= FOLD_KEY_MAX)
                break;
            i++;
        }
        cut = i + 1;
    }
    key.resize(cut);
    return key;
}

std::string key_part(const std::string &key, bool ignore_ext)
{
    if (!ignore_ext)
        return key;
    for (size_t i = 0; i < key.size(); i++) {
        if (key[i] == '\x02')
            i++;
        else if (key[i] == '\x01')
            return key.substr(0, i);
    }
    return key;
}

std::vector<std::vector<const host_file *>> split_run(const std::vector<host_file> &run,
                                                      const group_mode &mode)
{
    // Files of the run told apart by what the mode adds to the key.
    std::map<std::string, size_t> slot;
    std::vector<std::vector<const host_file *>> groups;
    for (const host_file &f : run) {
        std::string sub = f.coarse + '\0';
        if (mode.case_sensitive)
            sub = mode.ignore_ext ? f.name.substr(0, stem_length(f.name)) : f.name;
        if (mode.same_size)
            sub += '\0' + std::to_string(f.size);
        auto [at, added] = slot.emplace(sub, groups.size());
        if (added)
            groups.emplace_back();
        groups[at->second].push_back(&f);
    }
    groups.erase(
        std::remove_if(groups.begin(), groups.end(), [](const auto &g) { return g.size() < 2; }),
        groups.end());
    return groups;
}
