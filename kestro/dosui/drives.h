// The drive loop: which drives of the machine are catalogued, with one log line
// per decision, and the walk of each chosen drive.
#pragma once

#include "kestro/dosui/kestro.h"

#include <cstdint>

struct isam_db;
struct isam_index;

// The two drive lists of Kestro.Cfg; their words are kept in drive_text.
struct drive_lists {
    char *include[DRIVE_LIST_MAX];
    int16_t ninclude = 0;
    char *exclude[DRIVE_LIST_MAX];
    int16_t nexclude = 0;
    char drive_text[DRIVE_TEXT_SIZE];
};

// Examine every drive from C: on and walk the NETWORK and physical ones that the
// lists do not leave out and whose true name no earlier drive had.
void drive_loop(isam_db *db, isam_index *index, const run_options *opt, const drive_lists *lists);
