// The host interface's filters on names and paths (--exclude, --no-hidden,
// --min-size), shared by the walk and by the report of a kept catalogue, which
// applies them to its records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Patterns are fnmatch(3) globs matched in the character set of the locale the
// environment names (LC_ALL, LC_CTYPE, LANG): characters in a UTF-8 locale, bytes
// where a name is not valid UTF-8 and in other locales. A pattern ending in '/'
// matches directories only (the '/' is not part of it). A pattern that holds a
// '/' besides is matched against the path below the walk's root (the DIRECTORY,
// or the drive's root), its components joined by '/' and with none leading:
// "*", "?" and "[...]" never match a '/', a leading '/' changes nothing, and a
// component "**" matches any number of components. Any other pattern is matched
// against the name alone, wherever it lies.

// Whether a file or directory of this name is left out by a pattern that holds
// no '/' (threads may ask at once).
bool excluded_name(const std::vector<std::string> &patterns, std::string_view name, bool is_dir);

// Whether any pattern is matched against paths.
bool has_path_patterns(const std::vector<std::string> &patterns);

// Whether the entry whose path below the root is BELOW ("a/b/name") is left out
// by a pattern that holds a '/'.
bool excluded_path(const std::vector<std::string> &patterns, std::string_view below, bool is_dir);

// The path below the root that a DOS directory text names ("C:\a\b\" gives
// "a/b/", a root "").
std::string path_below_root(const char *dos_dir);

// Every filter over one file a catalogue holds: its name, its directory's path
// below the root ("a/b/", "" for the root itself), its size. True when the walk
// with these filters would not have catalogued it.
bool record_left_out(const std::vector<std::string> &patterns, bool no_hidden, uint64_t min_size,
                     const std::string &name, const std::string &below, uint64_t size);
