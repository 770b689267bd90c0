// The record manager's error code and the message of each code.
#include "isam/isamint.h"

// Operations such as ihandle and isamexit reset this on entry, so a caller must read a failure's
// code before its next call.
int16_t isam_errno = IE_OK;

namespace {

// The position is the code: messages[8], "Unknown index name", belongs to IE_NOINDEX = 8. A new
// code needs its text at the matching place.
const char *const messages[] = {
    "No Isam error",
    "Invalid database handle",
    "Invalid index handle",
    "Database in use; cannot perform operation",
    "No current record",
    "Out of memory",
    "Operation not allowed for this index",
    "Error reading or writing file",
    "Unknown index name",
    "Error from cbt level",
    "File not found",
    "Key too long for current buffer size",
    "Isam index file possibly corrupted",
    "Too many indexes for one database",
    "No marked record",
    "Cannot rename data base",
    "Cannot construct name of file",
    "New index name duplicates existing index name",
    "Field name is not name of existing field",
    "Cannot copy database to itself",
    "Block size too big for buffer pool",
    "Cannot overwrite existing index file",
    "isaminit already called",
    "Database in use by another process",
};

constexpr int message_count = sizeof messages / sizeof messages[0];
// One message for every code of isam_error, the last being IE_LOCKED; every other
// number is unknown.
static_assert(message_count == IE_LOCKED + 1, "a message for each code");

} // namespace

// Never returns null; the text is a constant that the caller must not free.
const char *isammsg(int16_t code)
{
    // With 24 entries, 23 is the last valid code; -1 and 24 get the fallback text.
    if (code < 0 || code >= message_count)
        return "Unknown isam error number";
    return messages[code];
}
