// Names as the program's messages and logs show them, so that a name of any bytes
// never reaches a terminal raw. The DOS interface's log and standard error keep
// every byte of a printable name and escape control characters (dos/escape.h); the
// host interface's messages on standard error quote a name as its report does on a
// terminal ($'...', hostout.h).
#pragma once

#include <string>

// A line of the DOS interface's log: the text (a directory) with its control
// characters escaped, and a newline, on standard output.
void log_line(const char *text);

// A field of a log line: text itself when it holds no control character, else its
// escaped form, kept in store.
const char *log_shown(const char *text, std::string &store);

// A name in a message on standard error: quoted as the host interface's report
// quotes it (host_form; the empty name as ''), else escaped as the DOS interface's log shows it.
std::string message_shown(const std::string &name, bool host_form);
