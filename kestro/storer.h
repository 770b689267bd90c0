// The records of a walk on their way to the record manager. The walk hands each
// file's values over and goes on with the next entry while a thread of this module
// adds the records, one after the other in the order they came, to the catalogue.
// Nothing else touches the catalogue until the walk ends the storing, which
// waits for every record handed over.
#pragma once

#include <cstdint>
#include <string>

struct isam_db;
struct isam_index;

// The most values a record is handed over with.
constexpr int STORER_VALUES = 10;

// What the storing of this run has done: records added and refused (with the
// record manager's code of the first refusal).
struct storer_counts {
    uint64_t stored = 0;
    uint64_t refused = 0;
    int16_t first_error = 0;
    int first_cause = 0; // the host's errno behind it (file service), 0 when none
};

// A value the storing thread makes itself, off the walk's thread: value `to` of
// a record handed over without it is made from its value `from`, when that is
// given, by make (an empty result leaves it not given). make must be safe to
// call from another thread.
struct storer_derived {
    int to, from;
    void (*make)(const char *from, std::string &out);
};

// Begin storing records into db under index, with a derived value or none. Without
// a thread (none can be started) every record is added at once by the caller's
// thread.
void storer_begin(isam_db *db, isam_index *index, const storer_derived *derived = nullptr);
// Hand over one record: values[0..STORER_VALUES), a null one standing for a value
// not given. The values are copied.
void storer_add(const char *const *values);
// Wait until every record handed over has been added, and end the storing.
void storer_end();
// The counts so far (records still on their way are not counted yet).
storer_counts storer_get_counts();
