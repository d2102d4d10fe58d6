// The font loader's look at an embedded font program before it is opened:
// which kind of program the stream holds, whether that agrees with the font
// dictionary, and the warnings a repaired load writes about it.
#pragma once

#include <cstdint>
#include <string>

#include "pdfprivate.h"

struct PdfFontFile {
    int key = -1;                // SN_FontFile, SN_FontFile2 or SN_FontFile3; -1 none
    VmValue stream = VM_NULL;    // the font file stream (borrowed from the descriptor)
    VmValue ff3Subtype = VM_NULL;  // the FontFile3 stream's /Subtype when it is a name
    int kind = -1;               // SN_Type1, SN_PFBDecode, SN_TrueType, SN_CFF, SN_OpenType; -1 unknown
    bool cidFont = false;        // the program is to define a CIDFont
};

// The kind of program the first bytes of a font file show (the key found
// decides what bytes of no known kind are).
int pdfFontKindOfData(const uint8_t* p, size_t n, int key);

// Checks the font file of a font dictionary (the CIDFont for a descendant)
// and chooses the kind of its program: from the data with RepairBrokenPDF
// (the bytes given), from the dictionary otherwise. Answers 0, VM_NOTHANDLED
// when the font is to be loaded by its name instead, or an error.
int pdfFontFileCheck(VmContext* ctx, PdfFile* pf, VmDict* font, bool descendant, VmValue bytes, PdfFontFile* ff);

// After a font was made from its program in repair mode: a warning when the
// program is not what the dictionary declared.
void pdfFontFileReport(VmContext* ctx, PdfFile* pf, VmDict* font, const PdfFontFile& ff);

// The warning text for a font of that Subtype whose program is of that kind
// ("" when they agree).
std::string pdfFontMismatchText(const char* subtype, const char* ff3Subtype, int key, int kind);
