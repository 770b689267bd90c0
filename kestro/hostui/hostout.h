// The host interface's output: the report on standard output in the three
// formats, and the progress line on standard error.
#pragma once

#include "kestro/hostui/group.h"
#include "kestro/hostui/host.h"

#include <cstdio>
#include <string>
#include <vector>

// A path as a terminal shows it safely: unchanged when every byte is printable
// UTF-8 (printable ASCII when the terminal's character set is not UTF-8), else
// quoted as $'...' with C escapes for control characters, invalid or foreign
// bytes, backslashes and quotes (as GNU ls quotes names).
std::string terminal_safe(const std::string &path, bool utf8 = true);

// Whether the locale's character set (LC_CTYPE from the environment) is UTF-8.
bool locale_utf8();

// A JSON string literal of the bytes: UTF-8 as it is (controls, quote and
// backslash escaped), and every byte that is not part of valid UTF-8 as the lone
// surrogate \udcXX (XX the byte), which Python's surrogateescape reads back.
std::string json_string(const std::string &bytes);

// Write one group (two or more files) in the format; the first group of a report
// is written with first set.
// to_terminal: quote paths with terminal_safe (in the locale's character set).
void write_group(std::FILE *out, host_format format, bool to_terminal,
                 const std::vector<const host_file *> &group, bool first);

// The progress line: shown when standard error is a terminal and not quiet.
void progress_start(bool show);
void progress_directory(const std::string &host_dir, uint64_t dirs, uint64_t files);
void progress_clear();
