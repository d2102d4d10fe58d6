// Host fonts behind converted fonts: the TrueType signature, the remap
// tables of CJK fonts and the "distreversecmap" request.
#pragma once

#include <cstddef>
#include <cstdint>

#include "distiller2.h"

// The request "distreversecmap": array dict -> a 256-byte string whose byte j is the index, among the
// first 256 elements of the array, of the dictionary's value for the integer key j (0 when none).
int distReverseCMap(VmContext* ctx);

// The signature name of sfnt data ("%08x" five times: the checksums of hmtx, head, hhea and maxp, then
// head's checkSumAdjustment): 10 with *out, 0 when none can be made (data of 76 bytes or fewer, a table
// missing, a directory or head table outside the data). A collection ("ttcf") is read at the table
// directory at `directory`; table offsets count from the start of the data.
int distTrueTypeSignatureOf(VmContext* ctx, const uint8_t* data, size_t length, uint64_t directory, VmValue* out);

// Entry `index` of a remap table: its value (big-endian) and its byte count; 0 and 0 when there is none.
void distRemapEntry(const uint8_t* table, size_t length, int64_t index, uint32_t* value, int32_t* bytes);
