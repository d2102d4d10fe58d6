// Embedded font programs: the kind a font file holds, checked against the
// font dictionary's Subtype, and the warnings of a repaired load.
#include "pdffontfile.h"

#include <cstdio>
#include <cstring>

#include "pdfread.h"
#include "vmsysnamesidx.h"

namespace {

const char* kindText(int kind) {
    switch (kind) {
    case SN_Type1: return "Type1";
    case SN_PFBDecode: return "PFBDecode";
    case SN_TrueType: return "TrueType";
    case SN_CFF: return "CFF";
    case SN_OpenType: return "OpenType";
    case SN_FontFile: return "FontFile";
    case SN_FontFile2: return "FontFile2";
    case SN_FontFile3: return "FontFile3";
    default: return "";
    }
}

bool is(const char* s, const char* text) { return s && std::strcmp(s, text) == 0; }

uint32_t bigEndian(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The FontFile key and CIDFont-ness a font of that Subtype should have.
void expected(const char* subtype, const char* ff3, int* key, bool* cid) {
    *key = -1;
    *cid = false;
    const bool type1 = is(subtype, "Type1") || is(subtype, "MMType1");
    if (is(ff3, "Type1C")) {
        if (type1) *key = SN_FontFile3;
    } else if (is(ff3, "CIDFontType0C")) {
        if (is(subtype, "CIDFontType0")) *key = SN_FontFile3, *cid = true;
    } else if (is(ff3, "OpenType")) {
        if (is(subtype, "Type1") || is(subtype, "TrueType")) *key = SN_FontFile3;
        else if (is(subtype, "CIDFontType0") || is(subtype, "CIDFontType2")) *key = SN_FontFile3, *cid = true;
    } else if (type1) {
        *key = SN_FontFile;
    } else if (is(subtype, "TrueType")) {
        *key = SN_FontFile2;
    } else if (is(subtype, "CIDFontType2")) {
        *key = SN_FontFile2, *cid = true;
    }
}

// The kind the dictionary declares (-1 when the combination declares none).
int declaredKind(const char* subtype, const char* ff3, int key) {
    const bool type1 = is(subtype, "Type1") || is(subtype, "MMType1");
    if (key == SN_FontFile) return type1 ? SN_Type1 : -1;
    if (key == SN_FontFile2) return is(subtype, "TrueType") || is(subtype, "CIDFontType2") ? SN_TrueType : -1;
    if (key != SN_FontFile3 || !ff3) return -1;
    if (is(ff3, "Type1C")) return type1 ? SN_CFF : -1;
    if (is(ff3, "CIDFontType0C")) return is(subtype, "CIDFontType0") ? SN_CFF : -1;
    if (is(ff3, "OpenType")) {
        if (is(subtype, "Type1") || is(subtype, "CIDFontType0")) return SN_OpenType;
        if (is(subtype, "TrueType") || is(subtype, "CIDFontType2")) return SN_TrueType;
    }
    return -1;
}

const char* textOf(VmValue v) { return vmIsName(v) ? nameText(v) : nullptr; }

}  // namespace

int pdfFontKindOfData(const uint8_t* p, size_t n, int key) {
    if (n < 4) return -1;
    const uint32_t tag = bigEndian(p);
    if (tag == 0x00010000u || std::memcmp(p, "true", 4) == 0) return SN_TrueType;
    if (std::memcmp(p, "OTTO", 4) == 0) return SN_OpenType;
    if (std::memcmp(p, "ttcf", 4) == 0) {
        // A collection is OpenType when its first font is; anything short keeps TrueType.
        if (n < 16 || bigEndian(p + 8) == 0) return SN_TrueType;
        const uint32_t first = bigEndian(p + 12);
        if (first > n - 4 || first < 16) return SN_TrueType;
        return std::memcmp(p + first, "OTTO", 4) == 0 ? SN_OpenType : SN_TrueType;
    }
    if (p[0] == '%' && p[1] == '!') return SN_Type1;
    if (p[0] == 0x80 && p[1] == 0x01) return SN_PFBDecode;
    if (p[0] == 1 && p[1] == 0 && p[2] == 4) return SN_CFF;
    return key == SN_FontFile ? SN_Type1 : SN_CFF;
}

int pdfFontFileCheck(VmContext* ctx, PdfFile* pf, VmDict* font, bool descendant, VmValue bytes, PdfFontFile* ff) {
    const VmValue subtypeValue = pdfDictGetResolvedStore(ctx, pf, font, nameSystem(ctx, SN_Subtype));
    if (vmIsCode(subtypeValue) && subtypeValue != VM_EMPTY) return int(subtypeValue);
    const char* subtype = textOf(subtypeValue);
    const char* ff3 = textOf(ff->ff3Subtype);
    int key;
    bool cid;
    expected(subtype, ff3, &key, &cid);
    if (cid != descendant || key != ff->key) {
        if (!pdfRepairOn(ctx)) return E_invalidfont;
        pdfMessage(ctx, "%%[ Warning: PDF Font dictionary Subtype is not consistent with FontFile ]%%\n");
    }
    if (!pdfIsStream(ff->stream)) return E_typecheck;
    ff->kind = -1;
    if (pdfRepairOn(ctx)) {
        const bool read = vmIsType(bytes, VT_STRING) && vmStr(bytes)->h.length >= 4;
        if (!read) {
            if (pdfParamOn(ctx, "BlockFontFallback"))
                return vmIsCode(bytes) && bytes != VM_EMPTY && int(bytes) != 0 ? int(bytes) : E_invalidfont;
            pdfMessage(ctx, "%%[ Warning, font has invalid /FontFile stream.  Attempting to load font by name... ]%%\n");
            return VM_NOTHANDLED;
        }
        ff->kind = pdfFontKindOfData(vmStr(bytes)->chars, size_t(vmStr(bytes)->h.length), ff->key);
        ff->cidFont = descendant;
    } else {
        ff->kind = declaredKind(subtype, ff3, ff->key);
        ff->cidFont = is(subtype, "CIDFontType0") || is(subtype, "CIDFontType2");
    }
    if (ff->kind == -1) {
        if (pdfParamOn(ctx, "BlockFontFallback")) {
            pdfMessage(ctx, "%%[ Unknown font type.  Rejecting... ]%%\n");
            return E_invalidfont;
        }
        return VM_NOTHANDLED;
    }
    return 0;
}

std::string pdfFontMismatchText(const char* subtype, const char* ff3, int key, int kind) {
    const bool type1 = is(subtype, "Type1") || is(subtype, "MMType1");
    int verdict = 0;
    switch (kind) {
    case SN_Type1:
        verdict = type1 ? (key == SN_FontFile ? 0 : 2) : 1;
        break;
    case SN_TrueType:
        if (!is(subtype, "TrueType") && !is(subtype, "CIDFontType2")) verdict = 1;
        else if (key == SN_FontFile2) verdict = 0;
        else if (key == SN_FontFile3) verdict = is(ff3, "OpenType") ? 0 : 3;
        else verdict = 2;
        break;
    case SN_CFF: {
        const char* wanted = type1 ? "Type1C" : is(subtype, "CIDFontType0") ? "CIDFontType0C" : nullptr;
        if (!wanted) verdict = 1;
        else if (key == SN_FontFile3) verdict = is(ff3, wanted) ? 0 : 3;
        else verdict = 2;
        break;
    }
    case SN_OpenType:
        if (!is(subtype, "Type1") && !is(subtype, "CIDFontType0")) verdict = 1;
        else if (key == SN_FontFile3) verdict = is(ff3, "OpenType") ? 0 : 3;
        else verdict = 2;
        break;
    default:
        break;
    }
    char text[512];
    const char* st = subtype ? subtype : "";
    if (verdict == 1 || (verdict == 3 && ff3)) {
        if (ff3) std::snprintf(text, sizeof text, "%%%%[ Warning: PDF font type is %.100s/%.100s, but font data is %s ]%%%%\n", st, ff3, kindText(kind));
        else std::snprintf(text, sizeof text, "%%%%[ Warning: PDF font type is %.100s, but font data is %s ]%%%%\n", st, kindText(kind));
    } else if (verdict == 2) {
        std::snprintf(text, sizeof text, "%%%%[ Warning: PDF font defines %s, but font data is %s ]%%%%\n", kindText(key), kindText(kind));
    } else if (verdict == 3) {
        std::snprintf(text, sizeof text, "%%%%[ Warning: PDF %s SubType is not defined ]%%%%\n", kindText(key));
    } else {
        return "";
    }
    return text;
}

void pdfFontFileReport(VmContext* ctx, PdfFile* pf, VmDict* font, const PdfFontFile& ff) {
    if (!pdfRepairOn(ctx)) return;
    if (ff.kind == SN_PFBDecode) {
        pdfMessage(ctx, "%%[ Warning: Invalid PFB font embedded in PDF ]%%\n");
        return;
    }
    const VmValue subtype = pdfDictGetResolvedStore(ctx, pf, font, nameSystem(ctx, SN_Subtype));
    const std::string text = pdfFontMismatchText(textOf(subtype), textOf(ff.ff3Subtype), ff.key, ff.kind);
    if (!text.empty()) pdfMessage(ctx, text.c_str());
}
