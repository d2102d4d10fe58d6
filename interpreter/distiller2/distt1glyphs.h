// The glyph programs of embedded Type 1 fonts: each glyph shown becomes a
// self-contained Type 2 charstring for the font's CFF subset.
#pragma once

#include <cstdint>

#include "distiller2.h"
#include "fonts.h"

// The glyph's Type 2 charstring, converted from the font dictionary's Type 1
// charstring (CharStrings entry of the key, else of /.notdef; lenIV and Subrs
// of its Private dictionary; the WeightVector of a multiple-master font) and
// flattened with the target width (negative: its own) against the record's
// nominal width. No bytes (*out null)
// when the entry is not a string; invalidfont for a malformed charstring.
int distType1GlyphProgram(VmContext* ctx, DistContent* content, const DistFont* record, VmDict* font, VmValue key,
                          double width,
                          uint8_t** out, int32_t* outLength, VmValue* base, VmValue* accent);

// The Type 2 charstring of a CID of an embedded CID font of Type 1 charstrings (font type 9), from
// the interpreter font's GlyphData (decrypted with its font dictionary's lenIV, run with its Subrs),
// flattened at its own width, and the font dictionary it uses. No bytes (*out null) for a CID without
// a glyph; invalidfont for a malformed charstring or CID map.
int distCidType1GlyphProgram(VmContext* ctx, DistContent* content, const FontRec* font, int32_t cid, uint8_t** out,
                             int32_t* outLength, int32_t* fd);

// Component nodes (metrics -1) in the root record for the base and accent
// glyphs of an accented glyph that have no node yet.
int distType1AccentNodes(VmContext* ctx, DistContent* content, const DistFont* record, DistFont* root, VmDict* font,
                         VmValue base, VmValue accent);

// Whether the bytes are a Type 1 font program (PFA text or PFB segments), as a document's FontFile.
bool distIsType1Program(const uint8_t* data, size_t length);

// A glyph of a document's Type 1 program (the bytes the font's data hold): the record takes the Top and
// Private DICTs of the program once, then the glyph of the name is converted and flattened at its own
// width as distType1GlyphProgram does. No bytes (*out null) for a name the program lacks; invalidfont
// for a program that cannot be read or is a multiple-master one. *base and *accent name the components
// of an accented glyph.
int distType1DataGlyph(VmContext* ctx, DistContent* content, DistFont* record, const uint8_t* data, size_t length,
                       VmValue key, uint8_t** out, int32_t* outLength, VmValue* base, VmValue* accent);

// Component nodes (metrics -1) in the root record for the base and accent glyphs of an accented glyph of
// such a program that have no node yet.
int distType1DataAccentNodes(VmContext* ctx, DistContent* content, DistFont* record, DistFont* root,
                             const uint8_t* data, size_t length, VmValue base, VmValue accent);

// Component nodes (metrics -1, the glyph's position as index) in the root record for the base and accent
// glyphs of an accented glyph of a name-keyed CFF program that have no node yet.
int distCffAccentNodes(VmContext* ctx, DistContent* content, DistFont* root, const uint8_t* cff, size_t length,
                       VmValue base, VmValue accent);
