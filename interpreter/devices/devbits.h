// Runs of set bits in 1-bit rows (most significant bit first), shared by the
// image devices that walk masks.
#pragma once

#include <cstdint>

// The next run of set bits within [0, width), most significant bit first.
// Forward (forward > 0): the first run at or after *position; its first bit
// goes to *edge and one past its last (at most width) to *position. Backward:
// the last run below *position; one past its last bit goes to *edge and its
// first bit to *position. 1 when a run was found, else 0.
int maskFindNextRun(const uint8_t* row, int32_t* edge, int32_t* position, int forward, int32_t width);
// Sets (or clears) bits [start, end) of the row.
void bitsSetRun(uint8_t* row, int32_t start, int32_t end, int set);
