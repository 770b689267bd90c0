// The drive's entry in the DOS current directory structure.
#pragma once

#include <cstdint>

constexpr int CDS_FLAGS = 0x43; // offset of the entry's flags word
constexpr uint16_t CDS_NETWORK = 0x8000;
constexpr uint16_t CDS_JOIN = 0x2000;
constexpr uint16_t CDS_SUBST = 0x1000;

// The entry of the drive (A: = 0), or null when DOS is older than 3.0, has no
// structure, or the drive lies at or past LASTDRIVE. The structure is looked up
// on the first call and remembered for the rest of the run.
const uint8_t *currdir(int16_t drive);

// The flags word of an entry.
uint16_t cds_flags(const uint8_t *entry);

// Forget what the first call found, so that the next call looks the structure up
// again. Only tests that install another machine need it.
void currdir_forget();
