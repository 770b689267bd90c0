// Names in the log and in messages: the DOS interface's escaped control
// characters and the host interface's terminal quoting.
#include "kestro/shown.h"

#include "dos/escape.h"
#include "kestro/hostui/hostout.h"

#include <cstdio>
#include <cstring>

void log_line(const char *text)
{
    std::string store;
    const char *shown = log_shown(text, store);
    std::fwrite(shown, 1, std::strlen(shown), stdout);
    std::fputc('\n', stdout);
}

const char *log_shown(const char *text, std::string &store)
{
    if (!dos_has_controls(text))
        return text;
    store = dos_escaped(text);
    return store.c_str();
}

std::string message_shown(const std::string &name, bool host_form)
{
    // An empty name is shown as the shell writes it, so that the message names it.
    if (host_form && name.empty())
        return "''";
    return host_form ? terminal_safe(name, locale_utf8()) : dos_escaped(name);
}
