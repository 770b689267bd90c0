// The DOS list of lists and the current directory structure, as bytes in an
// emulated memory arena addressed by real-mode segment:offset far pointers.
#pragma once

#include <cstddef>
#include <cstdint>

// Far pointer to the list of lists (what DOS function 52h returns in ES:BX).
void dos_list_of_lists(uint16_t *segment, uint16_t *offset);

// Host address of len bytes at segment:offset of the arena, or null when any of
// them lies outside it.
const uint8_t *dos_far_ptr(uint16_t segment, uint16_t offset, size_t len);
