// CFF operands and DICTs: the growable output buffer, the number encoders
// shared by the DICT writers and the charstring flattener, the string
// identifier lookup, and the Type 1 to CFF DICT conversion of a font record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "distiller2.h"

struct DistCffBuffer {
    VmContext* ctx;
    uint8_t* start;
    uint8_t* at;
    uint8_t* end;
};

// A String INDEX of a font program: count strings, offsets of offSize bytes (count + 1 of them, from 1).
struct DistCffStrings {
    const uint8_t* offsets;
    int32_t offSize;
    int32_t count;
    const uint8_t* data;  // the byte before the first string's first byte is data[0]
    size_t dataLength;
};

// A buffer of 56 bytes to begin with; VMerror when it cannot be made.
int distCffBufferInit(VmContext* ctx, DistCffBuffer* b);
void distCffBufferFree(DistCffBuffer* b);
inline size_t distCffLength(const DistCffBuffer* b) { return size_t(b->at - b->start); }
// At least n + 4 bytes free afterwards; VMerror when it cannot grow.
int distCffReserve(DistCffBuffer* b, size_t n);
// Operators: one byte, or 12 and the second byte for 12 x (numbers of 256 and more: high byte, low byte).
int distCffPutOperator(DistCffBuffer* b, int32_t op);
// A 16.16 value as a charstring number (byte 255 and four bytes when it has a fraction).
int distCffPutFixed(DistCffBuffer* b, int32_t v);
// A DICT number: an integer, or a real (byte 30 and nibbles) when it has a fraction.
int distCffPutNumber(DistCffBuffer* b, double x);
int distCffPutDeltaInts(DistCffBuffer* b, const int32_t* values, int32_t count, int delta, int shift, int32_t op);
// The value under a key of a dictionary: an array of numbers (rounded, optionally as deltas), or a
// number or boolean written unless it equals the default.
int distCffPutKey(DistCffBuffer* b, VmDict* dict, const char* key, int delta, int32_t op, double defaultValue);
// The SID of a string appended as an operand: 0, or 10 when the string has none.
int distCffFindSid(DistCffBuffer* b, const DistCffStrings* strings, const uint8_t* bytes, size_t length);
// The Private and Top DICTs of a Type 1 font embedded as CFF, kept in the record; 0, or -1 on failure.
int distType1CffDicts(VmContext* ctx, DistContent* content, DistFont* record, VmDict* font);
