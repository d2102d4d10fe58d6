// The component glyphs of composite TrueType glyphs, followed from the glyph
// data into glyph nodes of a font record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "distiller2.h"

// Where a TrueType font's glyph data are: its GlyphDirectory (an array or a dictionary of strings
// by glyph index), else its loca offsets into the glyf bytes.
struct DistTrueTypeGlyphs {
    VmValue glyphDirectory;  // 0 when none
    const int64_t* loca;     // count + 1 offsets, or null
    int32_t locaCount;
    const uint8_t* glyf;
    size_t glyfLength;
    // Or, without loca, a font's own loca table: count + 1 entries of 4 bytes (long) or of 2
    // (words of 2 bytes).
    const uint8_t* locaTable = nullptr;
    uint8_t locaLong = 0;
};

// Nodes of the root record for every component of the glyph, followed at most 16 levels down and
// never into a glyph already on the path; 0, VMerror, or the error of the glyph hash.
int distCaptureGlyphComponents(VmContext* ctx, DistContent* content, DistFont* record, DistFont* root,
                               const DistTrueTypeGlyphs* glyphs, int32_t glyphIndex);

// The data of a glyph index (GlyphDirectory entry 0 for a missing one): false when there are none.
bool distTrueTypeGlyph(VmContext* ctx, const DistTrueTypeGlyphs* glyphs, int32_t glyphIndex, const uint8_t** bytes,
                       size_t* length);

// The loca and glyf tables of an sfnt program (pointing into it), read only inside its bytes: 0, or
// invalidfont when its head, loca or glyf table is missing or passes the end (out then holds none).
int distSfntGlyphs(const uint8_t* sfnt, size_t length, DistTrueTypeGlyphs* out);
