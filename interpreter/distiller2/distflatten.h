// Type 2 charstrings made self-contained (subroutines inlined, computed
// operands evaluated, the width stated, stem hints split at 48 operands).
#pragma once

#include <cstddef>
#include <cstdint>

#include "distcff.h"

// A CFF INDEX in memory: count entries, count + 1 offsets of offSize bytes (from 1); data[0] is
// the byte before the first entry, dataLength the bytes after it.
struct DistCffIndexView {
    int32_t count;
    int32_t offSize;
    const uint8_t* offsets;
    const uint8_t* data;
    size_t dataLength;
};

struct DistFlattenOptions {
    double targetWidth;     // negative: the charstring keeps its own width
    int32_t nominalWidth;   // nominalWidthX of the output font
    const DistCffIndexView* local;   // Subrs, or null
    const DistCffIndexView* global;  // Global Subrs, or null
    int collapse;           // repeated identical cntrmasks survive once
    int dictMode;           // a DICT operand: drawing, hint and call operators are invalid
    int32_t masters;        // master designs of the instance (1 without blends)
    const float* weights;   // their weight vector, or null
};

// A new block of exactly *outLength bytes, and the base and accent glyph names of an endchar
// with accent operands (VM_NULL otherwise). On an error nothing is returned.
int distFlattenCharstring(VmContext* ctx, const uint8_t* charstring, size_t length, const DistFlattenOptions* options,
                          uint8_t** out, int32_t* outLength, VmValue* base, VmValue* accent);
