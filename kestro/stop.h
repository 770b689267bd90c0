// Stopping a run: SIGINT, SIGTERM and SIGHUP remove the database's files at once
// when the run would delete them anyway, or else stop the walk and the report at
// their next record so the database can be closed; SIGPIPE always waits for such a
// point. A log or report that can no longer be written stops the run too.
#pragma once

#include <cstddef>

struct isam_db;

// Install the handlers. Standard output's write errors are then reported by the
// writes themselves (EPIPE), never by a signal that ends the run.
void stop_install();
// The host files a signal removes: the database's two files and, when given, the
// private directory that holds them. Null for none.
void stop_guard(const char *data, const char *index, const char *dir);
// The same for files named relative to a directory held open (dir_fd), the
// directory itself named by dir_path.
void stop_guard_held(int dir_fd, const char *data, const char *index, const char *dir_path);
// The same for an open database, from its file names.
void stop_guard_db(isam_db *db);
// keep: the database is kept at the end, so a signal only asks the run to stop.
void stop_keep(bool keep);
// Whether a progress line stands on standard error: a signal that ends the run
// clears it first.
void stop_clear_line(bool shown);
// The signal that asked the run to stop, or 0.
int stop_signal();
// True once the run should stop: a signal, or standard output that failed.
bool walk_stopped();
// Standard output failed; errno then holds the reason: that of the write the
// host refused, or of a last try to write.
bool output_failed();
// Make standard output a stream fully buffered in buffer that keeps the reason
// of a refused write for output_failed; false (standard output as it was) when
// it cannot be made.
bool output_keep_errors(char *buffer, size_t size);
// End the process with the pending signal's own status.
[[noreturn]] void stop_by_signal();
