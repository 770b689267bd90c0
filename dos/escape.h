// How the DOS side shows a text that may hold control characters (a file name on
// the console or in the log, a variable in a message): every byte as it is but the
// control characters 0x00 to 0x1F and 0x7F, which are shown as \n, \r, \t or \xHH.
// A printable name keeps every byte, so the log of such names is unchanged; a name
// can no longer move the cursor, change the terminal's state or forge a line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Whether the text holds a byte that is shown escaped.
bool dos_has_controls(std::string_view text);

// The text as shown: a copy with each control character escaped.
std::string dos_escaped(std::string_view text);
