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

// The signature a FontNameToSignature dictionary gives a font name (its fontname_4, fontname_6 and
// fontname_1 dictionaries in this order), or VM_EMPTY.
VmValue distFontNameToSignature(VmContext* ctx, VmDict* names, const char* text, size_t length);

// What the OrigFontName of an "MSTT" font names.
struct DistOrigFontName {
    VmValue signature;  // a name, or VM_EMPTY
    int32_t charset;    // the code row of the name's last two hex digits, times 256
    uint8_t found, remap, italic, bold;
};
// 10 when found, 0 when not, or the error of making a name. `outline`: the font is a Type 1 or CFF
// outline font (a font named without '@' may then be remapped).
int distLookupOrigFontName(VmContext* ctx, VmDict* font, int outline, VmDict* names, DistOrigFontName* out);

// The predefined CMap of a host font's character collection ("Adobe-<ordering>-<supplement>"), its
// Unicode CMap and its remap name: 1 when one is chosen. `proportion`: PANOSE byte 3, or -1 unknown.
int distChooseHostCMaps(VmContext* ctx, VmValue collection, int vertical, int32_t proportion, VmValue* cmap,
                        VmValue* unicodeCMap, VmValue* remap);

// A host-font record (made, *out) from a HostFontInfo dictionary found under the signature: cidcharset
// (a name), ttcindex (an integer), filename, osfontname, psfontname and gidtounicode (strings, copied), and
// the OS/2 class and PANOSE bytes when os2_panose holds 10 bytes and os2_familyclass is an integer.
int distReadHostFontInfo(VmContext* ctx, VmValue signature, VmDict* info, DistHostFontInfo** out);

// The Unicode value of glyph index *glyph of a record with a host font: its glyph-to-Unicode entry, else
// the font's GlyphNames2Unicode value for the index (a 2-byte string an integer, longer even ones UTF-16BE
// strings, new references). An unembedded record remapping through its CJK tables (`remapCache`: remap
// name to table string) turns the value into a CID (*glyph, its byte count *cidLength) and the CID into a
// code of its CMap (*code, *codeLength): 10 when a code was made, else 0. Out places may be null.
int distGlyphUnicode(VmContext* ctx, DistFont* record, VmDict* font, VmDict* remapCache, VmValue* unicode,
                     int32_t* code, int32_t* codeLength, int32_t* glyph, int32_t* cidLength);

// The request "dist_definefont" (a font dictionary on the operand stack, left there): for a font made by
// definefont, the "@dist_definefont" frame that looks up its host font through the HostFontInfo and
// CIDRemap resources and attaches what it finds to the font's record (VM_PUSHED); 0 for another dictionary.
int distDefineFontRequest(VmContext* ctx, DistContent* content);
