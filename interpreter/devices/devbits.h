// Runs of set bits in 1-bit rows (most significant bit first), shared by the
// image devices that walk masks.
#pragma once

#include <cstdint>

// The next run of set bits at or after *position (forward) or ending at or
// before it (backward), within [0, width): 1 with [*start, end) where end is
// left in *position (forward) or *start is (backward); 0 when none is left.
int maskFindNextRun(const uint8_t* row, int32_t* start, int32_t* position, int forward, int32_t width);
// Sets (or clears) bits [start, end) of the row.
void bitsSetRun(uint8_t* row, int32_t start, int32_t end, int set);
