// The direct console writer: /dev/tty when there is a terminal, the file named by
// KESTRO_CONSOLE, or nowhere when KESTRO_CONSOLE is empty. Buffered, flushed at
// each newline and at least every 100 ms.
#pragma once

#include <cstddef>

void con_putc(int c);
void con_write(const char *text, size_t len);
void con_puts(const char *text);
int con_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void con_flush();
