// The canonical name of a path.
#pragma once

#include <cstddef>

// Cut white space off both ends of source (its end in place) and put the true
// name of the rest into dest (size bytes). dest, or null when DOS cannot resolve
// the path or the name does not fit.
char *truename(char *source, char *dest, size_t size);
