// The host interface's output: the report on standard output in its formats
// (hostout.cpp), the quoting of names in it (quoting.cpp), and the progress line
// on standard error (progress.cpp).
#pragma once

#include "kestro/hostui/group.h"
#include "kestro/hostui/host.h"

#include <cstdio>
#include <string>
#include <vector>

// A path as a terminal shows it safely: unchanged when every byte is printable
// UTF-8 (printable ASCII when the terminal's character set is not UTF-8) and
// holds no backslash or quote, else quoted as $'...' with C escapes for control
// characters, invalid or foreign bytes, backslashes and single quotes (as GNU ls
// quotes names), so that the text pasted into a shell names the file.
std::string terminal_safe(const std::string &path, bool utf8 = true);

// Whether the locale's character set (LC_CTYPE from the environment) is UTF-8.
bool locale_utf8();

// A JSON string literal of the bytes: UTF-8 as it is (controls, quote and
// backslash escaped), and every byte that is not part of valid UTF-8 as the lone
// surrogate \udcXX (XX the byte), which Python's surrogateescape reads back.
std::string json_string(const std::string &bytes);

// A CSV field (RFC 4180): as it is, or in double quotes (inner ones doubled)
// when it holds a comma, a quote, a carriage return or a line feed.
std::string csv_field(const std::string &bytes);

// Write one group (two or more files) in the format; index counts the groups
// written before it (0 for the first of the report).
// to_terminal: quote names and paths of text, CSV and NUL-ended output with
// terminal_safe (in the locale's character set); JSON escapes control characters
// itself.
void write_group(std::FILE *out, host_format format, bool to_terminal,
                 const std::vector<const host_file *> &group, uint64_t index);
// Close the report once its groups (count of them) are written: the end of the
// JSON array, the CSV header of a report without groups.
void write_report_end(std::FILE *out, host_format format, uint64_t count);

// "1 file", "2 files": a count and its noun.
std::string counted(uint64_t n, const char *one, const char *many);

// The progress line: shown when standard error is a terminal and not quiet.
void progress_start(bool show);
void progress_directory(const std::string &host_dir, uint64_t dirs, uint64_t files);
// Any other line of progress (the content engine's), fitted to the terminal.
void progress_line(const std::string &text);
void progress_clear();
