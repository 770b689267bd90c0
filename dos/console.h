// The direct console writer: /dev/tty when there is a terminal, the file named by
// KESTRO_CONSOLE, or nowhere when KESTRO_CONSOLE is empty. Buffered, flushed at
// each newline and at least every 100 ms.
#pragma once

#include <cstddef>
#include <string>

// Bytes as they are: the cursor's moves ("\n\r"), the progress character.
void con_putc(int c);
void con_write(const char *text, size_t len);
// A text such as a name: its control characters escaped as dos/escape.h shows them,
// so a name cannot move the cursor or change the terminal.
void con_puts(const char *text);
int con_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void con_flush();

// Open the writer's destination as the environment names it (once per process;
// later calls only report the first outcome). 1, or -1 with a one-line message when
// the KESTRO_CONSOLE file cannot be created. The writer opens itself on first use.
int con_open(std::string &error);

// For tests: flush and forget the destination, so that the next use opens it again
// from the environment; and replace the millisecond clock the writer reads (null
// restores the system's monotonic clock).
void con_reset();
void con_set_clock(long (*now_ms)());
