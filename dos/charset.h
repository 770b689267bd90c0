// Code page 437 characters in the host's character set.
#pragma once

// The host text of a code page 437 character: its UTF-8 form when the locale's
// character set is UTF-8, else the byte itself. The text is static.
const char *cp437_host(unsigned char c);

// For tests: forget what the locale said, so that the next call asks it again.
void cp437_reset();
