// The face behind unembedded CID fonts of every ordering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct PdfCjkFace {
    const std::vector<uint8_t>* sfnt;  // the face's program, for the life of the process
    // The ordering's own CID-to-Unicode map through the face: the glyph and
    // the Unicode value of each CID (0 where it has none), up to the last
    // CID that has a glyph; null when the ordering has no such map.
    const std::vector<uint16_t>* cidToGlyph;
    const std::vector<uint32_t>* cidUnicodes;
};

// The face, and the map of the ordering when %tounicode% holds an
// "Adobe-<ordering>-UCS2" map; false when the face cannot be read. Built
// once per process (each map once per ordering).
bool pdfCjkFaceFor(const char* ordering, PdfCjkFace* out);

// The face's glyph for a Unicode value (0 for none); the face must have been
// found by pdfCjkFaceFor.
uint16_t pdfCjkGlyphOf(uint32_t unicode);

// Each code of the bfchar and bfrange sections of a ToUnicode (or
// CID-to-Unicode) map: its bytes as a big-endian number, their count (1 to
// 4) and the first code point of its text. Read as text, never run; at most
// 2^20 codes in all, ranges of at most 65536 codes; what does not fit is skipped.
void pdfToUnicodeEach(const uint8_t* data, size_t size,
                      const std::function<void(uint32_t code, int length, uint32_t unicode)>& each);
// The same, with the destination's bytes (UTF-16BE) when it spells more than one code point (a
// ligature's letters; at most 64 bytes), else an empty text.
void pdfToUnicodeTextEach(
    const uint8_t* data, size_t size,
    const std::function<void(uint32_t code, int length, uint32_t unicode, const std::string& text)>& each);

// The file of the face (installed with the system's fonts).
extern const char* const kPdfCjkFacePath;
