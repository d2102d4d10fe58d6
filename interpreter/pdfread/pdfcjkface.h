// The face behind unembedded CID fonts of the Adobe CJK orderings.
#pragma once

#include <cstdint>
#include <vector>

struct PdfCjkFace {
    const std::vector<uint8_t>* sfnt;         // the face's program, for the life of the process
    const std::vector<uint16_t>* cidToGlyph;  // by CID of the ordering; 0 where the face has nothing
};

// The face for an ordering ("Japan1", "GB1", "CNS1", "Korea1"): false for any
// other ordering, or when the face cannot be read. Built once per process.
bool pdfCjkFaceFor(const char* ordering, PdfCjkFace* out);

// The file of the face (installed with the system's fonts).
extern const char* const kPdfCjkFacePath;
