// Font capture and reuse: the records of the job's fonts, the embedding
// decision, and the search that lets a font shown or defined again share the
// record it had (merging the encodings that grow).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "distfont.h"
#include "distcff.h"
#include "fonttype2.h"
#include "distiller2.h"
#include "domadapter.h"
#include "fontprivate.h"
#include "kplplatform.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

// One more than 16777215, the largest UniqueID that distFontView accepts. An identity below this
// value was stated by the font; one at or above it was computed, and the reuse tests treat the two
// differently.
constexpr uint64_t kComputedIdentity = 16777216;

bool proper(VmValue v) { return vmIsName(v); }
bool isTrue(VmValue v) { return vmLiteral(v) == VM_TRUE; }

VmValue get(VmContext* ctx, VmDict* d, int sysName) { return d ? dictGetSysName(ctx, d, sysName) : VM_EMPTY; }
VmValue getKey(VmContext* ctx, VmDict* d, const char* key) {
    if (!d) return VM_EMPTY;
    const VmValue k = nameFromCString(ctx, key);
    return vmIsName(k) ? dictGet(ctx, d, k) : VM_EMPTY;
}

// A null text or a value that is no name matches nothing. Lengths are compared first, so memcmp
// stays inside both texts.
bool textIs(const char* text, VmValue name) {
    if (!text || !proper(name)) return false;
    const size_t n = nameLength(name);
    return std::strlen(text) == n && std::memcmp(text, nameText(name), n) == 0;
}

// Adds the terminating zero that a name's text is not assumed to have. The caller owns the copy
// and frees it with memFree.
char* copyText(VmContext* ctx, const char* bytes, size_t length) {
    auto* t = static_cast<char*>(memAlloc(ctx, length + 1));
    if (!t) return nullptr;
    std::memcpy(t, bytes, length);
    t[length] = 0;
    return t;
}

// The font name, substitute name and used name of a font.
struct FontNames {
    VmValue fontName, substName, usedName;
};
// The SubstFontName of a font: its dictionary's, else the name of the document's font a reader's
// substitute stands for.
VmValue substFontNameOf(VmContext* ctx, const DistInterpFont* f) {
    const VmValue sn = get(ctx, f->dict, SN_SubstFontName);
    return sn == VM_EMPTY && proper(f->substituteName) ? f->substituteName : sn;
}

// usedName is the first name found among NewSubstFontName, SubstFontName, FontName and the font's
// own name. With FontName A and SubstFontName B it is B. Members can end up as something other
// than a name when the font has none, so users test them with proper.
FontNames namesOf(VmContext* ctx, const DistInterpFont* f) {
    FontNames n;
    const VmValue fn = get(ctx, f->dict, SN_FontName), sn = substFontNameOf(ctx, f),
                  nn = get(ctx, f->dict, SN_NewSubstFontName);
    n.fontName = proper(fn) ? vmLiteral(fn) : f->ownName;
    // Falls back to ownName, not to FontName: distCaptureFont compares the two to see whether a
    // substitute was stated.
    n.substName = proper(sn) ? vmLiteral(sn) : f->ownName;
    n.usedName = proper(nn) ? vmLiteral(nn) : proper(sn) ? vmLiteral(sn) : n.fontName;
    return n;
}

// An encoding entry as a name: a string key becomes the name it spells; other values and codes past the
// end are .notdef.
int entryName(VmContext* ctx, const VmValue* enc, int32_t length, int32_t code, VmValue notdef, VmValue* out) {
    *out = notdef;
    // Only the upper end is tested, so code must not be negative. A null encoding reads as .notdef
    // throughout.
    if (!enc || code >= length) return 0;
    const VmValue v = enc[code];
    if (vmIsName(v)) {
        *out = vmLiteral(v);
    } else if (vmIsType(v, VT_STRING)) {
        const VmString* s = vmStr(v);
        const VmValue n = nameIntern(ctx, s->chars, size_t(s->h.length));
        if (vmIsCode(n)) return int(n);
        *out = n;
    }
    return 0;
}

// Takes -1, the mark for "none", and out-of-range indexes and answers null, so callers pass
// parents and hints without testing them.
DistFont* recordAt(DistState* s, int32_t index) {
    return index >= 0 && index < s->fontCount ? s->fonts[index] : nullptr;
}

// True at the first entry outside the Latin set. Names that are .notdef are passed over, while an
// entry that is neither name nor string counts as symbolic, as does a failure to intern. An empty
// encoding gives false.
bool symbolicOver(VmContext* ctx, VmDict* latin, const VmValue* enc, int32_t length, VmValue notdef) {
    for (int32_t k = 0; k < length; ++k) {
        VmValue n;
        if (entryName(ctx, enc, length, k, notdef, &n)) return true;
        if (n == notdef && !(vmIsName(enc[k]) || vmIsType(enc[k], VT_STRING))) return true;  // not a glyph name
        if (n == notdef) continue;
        if (dictGet(ctx, latin, n) != VM_TRUE) return true;
    }
    return false;
}

// The list ends at a zero value. Names are compared in literal form, so an executable name matches
// its literal twin.
bool inList(const VmValue* list, VmValue name) {
    if (!list || !proper(name)) return false;
    for (const VmValue* p = list; *p; ++p)
        if (vmLiteral(*p) == vmLiteral(name)) return true;
    return false;
}

bool restrictedAllowed(VmContext* ctx) {
    uint8_t allowed = 1;
    if (KPL::domJobGetAllowRestrictedFonts(ctx, &allowed)) return true;  // no SDK job: allowed
    return allowed != 0;
}

bool rawNamesWanted() { return !kplIsEnvSet("ORVO_DONT_USE_RAW_REQUESTED_FONT_NAME"); }

}  // namespace

// --- The interpreter font as read from its dictionary ---------------------------------------------

namespace {

// One FNV-1a pass that continues from h, so several pieces can be hashed in a row. Zero bytes
// leave h as it was, and the order of the calls matters.
uint64_t fnv(uint64_t h, const void* bytes, size_t n) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t k = 0; k < n; ++k) h = (h ^ p[k]) * 1099511628211ull;
    return h;
}

constexpr uint64_t kFnvBasis = 1469598103934665603ull;

// A computed identity: the same name, type and program give the same value (at least 2^24); scaled
// copies share it.
uint64_t computedIdentity(VmContext* ctx, const DistInterpFont* f, const FontRec* rec) {
    uint64_t h = kFnvBasis;
    const VmValue fn = get(ctx, f->dict, SN_FontName);
    if (proper(fn)) h = fnv(h, nameText(fn), nameLength(fn));
    // Uses the type already translated by distFontView, which must therefore set dict and fontType
    // before it asks for an identity.
    h = fnv(h, &f->fontType, sizeof f->fontType);
    if (rec && rec->data) {
        FontData* d = rec->data;
        // The sfnt bytes through their digest, taken once for the program (every show asks again).
        if (!d->sfnt.empty()) {
            // The digest stays with the font data, so code that changes sfnt must also clear
            // sfntDigested, or the font keeps its old identity.
            if (!d->sfntDigested) {
                d->sfntDigest = fnv(kFnvBasis, d->sfnt.data(), d->sfnt.size());
                d->sfntDigested = 1;
            }
            h = fnv(h, &d->sfntDigest, sizeof d->sfntDigest);
        }
        if (vmIsType(d->charStrings, VT_DICT)) {
            // The glyph programs in the dictionary's order, up to a bound that keeps a view cheap.
            const VmDictStorage* st = vmDictOf(d->charStrings)->storage;
            // Hashed ahead of the programs, so that two fonts alike up to the bound still differ
            // when their glyph counts differ.
            h = fnv(h, &st->count, sizeof st->count);
            // At most 262144 bytes of glyph programs are hashed; names and integers do not count
            // against this. With 100 bytes left, a program of 300 adds its first 100 and the loop
            // ends.
            size_t budget = size_t(1) << 18;
            for (uint32_t k = 0; k < st->capacity && budget > 0; ++k) {
                const VmValue key = st->keys[k], v = st->values[k];
                // Slots with an empty or null key hold no entry.
                if (key == VM_EMPTY || key == VM_NULL) continue;
                if (vmIsName(key)) h = fnv(h, nameText(key), nameLength(key));
                if (vmIsType(v, VT_STRING)) {
                    const size_t n = std::min(budget, size_t(vmStr(v)->h.length));
                    h = fnv(h, vmStr(v)->chars, n);
                    budget -= n;
                } else if (vmIsInt(v)) {
                    // In a Type 42 font the dictionary maps names to glyph indexes instead of
                    // programs, so the index is hashed.
                    const int32_t g = vmIntOf(v);
                    h = fnv(h, &g, sizeof g);
                }
            }
        }
    }
    // The remainder lies below 2^40, so the result runs from 2^24 up to just under 2^24 + 2^40 and
    // cannot meet a stated UniqueID.
    return kComputedIdentity + (h % (uint64_t(1) << 40));
}

// A missing dictionary or entry, a value that is no number and one that is not finite all read as
// 0.
float metric(VmContext* ctx, VmDict* d, int sysName) {
    float v = 0;
    if (!d || !objGetFloat(dictGetSysName(ctx, d, sysName), &v) || !std::isfinite(v)) return 0;
    return v;
}

// Reads n bytes, high byte first: 03 E8 gives 1000. The caller checks that they lie in the data,
// and n may be at most 4.
uint32_t be(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 8) | p[k];
    return v;
}

// The metrics of a TrueType program from its head, hhea, OS/2 and post tables (each read only within
// the data and the table's own length).
void trueTypeMetrics(const uint8_t* data, size_t size, DistInterpFont* out) {
    // An sfnt starts with a 12-byte header followed by 16-byte table records. A table that does
    // not fit in the data is treated as absent, and the fields it would give keep their earlier
    // values.
    if (size < 12) return;
    const uint32_t tables = be(data + 4, 2);
    const uint8_t *head = nullptr, *hhea = nullptr, *os2 = nullptr, *post = nullptr;
    uint32_t headLen = 0, hheaLen = 0, os2Len = 0, postLen = 0;
    for (uint32_t k = 0; k < tables && 12 + 16 * size_t(k + 1) <= size; ++k) {
        const uint8_t* e = data + 12 + 16 * k;
        const uint32_t offset = be(e + 8, 4), length = be(e + 12, 4);
        // Compared by subtraction because the 32-bit sum can wrap: offset 0xFFFFFFF0 plus length
        // 0x20 would come out as 0x10 and pass.
        if (offset > size || length > size - offset) continue;
        const uint8_t* t = data + offset;
        if (std::memcmp(e, "head", 4) == 0) head = t, headLen = length;
        else if (std::memcmp(e, "hhea", 4) == 0) hhea = t, hheaLen = length;
        else if (std::memcmp(e, "OS/2", 4) == 0) os2 = t, os2Len = length;
        else if (std::memcmp(e, "post", 4) == 0) post = t, postLen = length;
    }
    if (head && headLen >= 20) {
        // A value outside the range that TrueType allows is ignored, so a 0 in the file cannot
        // reach the division below.
        const int32_t upem = int32_t(be(head + 18, 2));
        if (upem >= 16 && upem <= 16384) out->unitsPerEm = upem;
    }
    if (hhea && hheaLen >= 10) {
        // These three stay in font units, unlike the heights taken from OS/2, which are scaled to
        // 1000 units.
        out->ascender = int16_t(be(hhea + 4, 2));
        out->descender = int16_t(be(hhea + 6, 2));
        out->lineGap = int16_t(be(hhea + 8, 2));
    }
    // With 2048 units per em the scale is about 0.488, so an x-height of 1062 becomes about 519.
    const float scale = 1000.0f / float(out->unitsPerEm);
    if (os2 && os2Len >= 64) {
        // The high byte of the family class is 8 for sans serif faces.
        if ((be(os2 + 30, 2) >> 8) == 8) out->flags |= DIST_IF_SANS;
        // Bold is told either by bit 5 of the selection flags or by a weight class of 700 or more.
        if ((be(os2 + 62, 2) & 0x20) || be(os2 + 4, 2) >= 700) out->flags |= DIST_IF_BOLD;
        // The two heights exist from version 2 of the table on and end at byte 90, so both version
        // and length are tested.
        if (be(os2, 2) >= 2 && os2Len >= 90) {
            out->xHeight = float(int16_t(be(os2 + 86, 2))) * scale;
            out->capHeight = float(int16_t(be(os2 + 88, 2))) * scale;
        }
    }
    if (post && postLen >= 16) {
        // The angle is a signed 16.16 number: 0xFFF40000 reads as -12. It replaces an angle that
        // distFontView took from FontInfo.
        out->italicAngle = float(int32_t(be(post + 4, 4))) / 65536.0f;
        if (be(post + 12, 4) != 0) out->flags |= DIST_IF_FIXED;
    }
}

// A table of an sfnt program inside the data: its bytes and length, or null.
const uint8_t* sfntTable(const uint8_t* data, size_t size, const char* tag, uint32_t* length) {
    if (size < 12) return nullptr;
    const uint32_t tables = be(data + 4, 2);
    for (uint32_t k = 0; k < tables && 12 + 16 * size_t(k + 1) <= size; ++k) {
        const uint8_t* e = data + 12 + 16 * k;
        const uint32_t offset = be(e + 8, 4), n = be(e + 12, 4);
        // A record with the right tag whose range does not fit is passed over and the search goes
        // on. The length is written only on success.
        if (std::memcmp(e, tag, 4) == 0 && offset <= size && n <= size - offset) {
            *length = n;
            return data + offset;
        }
    }
    return nullptr;
}

// The box of a TrueType program's head table in 1000 units; false without one.
bool headBox(const uint8_t* data, size_t size, float box[4]) {
    uint32_t n = 0;
    const uint8_t* head = sfntTable(data, size, "head", &n);
    // The four box values end at byte 44, but a head table shorter than its full 54 bytes is not
    // used at all.
    if (!head || n < 54) return false;
    const int32_t upem = int32_t(be(head + 18, 2));
    if (upem < 16 || upem > 16384) return false;
    for (int k = 0; k < 4; ++k) box[k] = float(int16_t(be(head + 36 + 2 * k, 2))) * 1000.0f / float(upem);
    return true;
}

// The entries of a CFF program's first Top DICT; false when it cannot be read inside the data.
bool cffTopDict(const uint8_t* d, size_t size, std::vector<FontCffDictEntry>* entries) {
    // The third byte is the header's size. The Name INDEX starts there and the Top DICT INDEX
    // follows it, which is why the end of the first read is the start of the second.
    if (!d || size < 4 || d[2] < 4 || d[2] > size) return false;
    FontCffIndex nameIndex, topIndex;
    size_t top = 0, after = 0;
    const uint8_t* dict = nullptr;
    size_t dictLength = 0;
    if (!fontCffReadIndex(d, size, d[2], &nameIndex, &top) || !fontCffReadIndex(d, size, top, &topIndex, &after) ||
        !fontCffIndexEntry(&topIndex, 0, &dict, &dictLength) || dictLength == 0)
        return false;
    return fontCffReadDict(dict, dictLength, entries);
}

// The FontBBox of a CFF program's first Top DICT in 1000 units (through its FontMatrix); false
// when it has none.
bool cffBox(const uint8_t* d, size_t size, float box[4]) {
    std::vector<FontCffDictEntry> entries;
    if (!cffTopDict(d, size, &entries)) return false;
    const FontCffDictEntry* bbox = fontCffDictFind(entries, 5);
    if (!bbox || bbox->count != 4) return false;
    // The usual FontMatrix has 0.001 on its diagonal, which makes the scale 1, so that stands when
    // no usable matrix is stated. A diagonal of 0.00048828125 gives 0.48828125, and an edge at
    // 2048 comes out as 1000.
    float scale[2] = {1, 1};
    if (const FontCffDictEntry* m = fontCffDictFind(entries, 1207);
        m && m->count == 6 && std::fabs(m->operands[0]) > 1e-7 && std::fabs(m->operands[3]) > 1e-7)
        scale[0] = float(m->operands[0] * 1000.0), scale[1] = float(m->operands[3] * 1000.0);
    // Entries 0 and 2 are x values and take the first scale; 1 and 3 are y values and take the
    // second.
    for (int k = 0; k < 4; ++k) box[k] = float(bbox->operands[k]) * scale[k % 2];
    // The box has already been written when this fails, so a caller may use it only after a true
    // result.
    for (int k = 0; k < 4; ++k)
        if (!std::isfinite(box[k]) || std::fabs(box[k]) > 1e6f) return false;
    return true;
}

// The box of a document's CID font program: the head table's, else (CFF outlines) the CFF FontBBox.
bool programBox(const std::vector<uint8_t>& p, float box[4]) {
    if (headBox(p.data(), p.size(), box)) return true;
    uint32_t n = 0;
    // For OpenType data the bounds shrink to the CFF table, since offsets in a CFF program count
    // from its own start.
    const uint8_t* cff = std::memcmp(p.data(), "OTTO", 4) == 0 ? sfntTable(p.data(), p.size(), "CFF ", &n) : nullptr;
    if (cff) return cffBox(cff, n, box);
    return cffBox(p.data(), p.size(), box);
}

// The StdHW and StdVW of the Private DICT of a CFF program's first Top DICT (bare, or the CFF table of
// OpenType data), when it states them.
void cffStems(const std::vector<uint8_t>& p, DistInterpFont* out) {
    const uint8_t* d = p.data();
    size_t size = p.size();
    uint32_t n = 0;
    if (size >= 4 && std::memcmp(d, "OTTO", 4) == 0) {
        // Without a CFF table d becomes null, which cffTopDict refuses, so the stems found earlier
        // stay.
        d = sfntTable(p.data(), p.size(), "CFF ", &n);
        size = n;
    }
    std::vector<FontCffDictEntry> entries;
    if (!cffTopDict(d, size, &entries)) return;
    const FontCffDictEntry* priv = fontCffDictFind(entries, 18);
    // The operands are the size of the Private DICT and then its offset. Written as !(x >= 0), the
    // tests also refuse a NaN. In a program of 1000 bytes, size 40 at offset 980 fails, because 40
    // is more than the 20 bytes left.
    if (!priv || priv->count != 2 || !(priv->operands[0] >= 0) || !(priv->operands[1] >= 0) ||
        priv->operands[1] > double(size) || priv->operands[0] > double(size) - priv->operands[1])
        return;
    std::vector<FontCffDictEntry> privateEntries;
    if (!fontCffReadDict(d + size_t(priv->operands[1]), size_t(priv->operands[0]), &privateEntries)) return;
    // Each stem is replaced only when the program states a finite one; otherwise a value read from
    // the font's Private dictionary stands.
    if (const FontCffDictEntry* hw = fontCffDictFind(privateEntries, 10); hw && hw->count >= 1 &&
                                                                          std::isfinite(hw->operands[0]))
        out->stemH = float(hw->operands[0]);
    if (const FontCffDictEntry* vw = fontCffDictFind(privateEntries, 11); vw && vw->count >= 1 &&
                                                                          std::isfinite(vw->operands[0]))
        out->stemV = float(vw->operands[0]);
}

// The glyph count of a TrueType program (its maxp table), 0 when it has none.
int32_t trueTypeGlyphCount(const uint8_t* data, size_t size) {
    if (size < 12) return 0;
    const uint32_t tables = be(data + 4, 2);
    for (uint32_t k = 0; k < tables && 12 + 16 * size_t(k + 1) <= size; ++k) {
        const uint8_t* e = data + 12 + 16 * k;
        const uint32_t offset = be(e + 8, 4), length = be(e + 12, 4);
        // The count is the 16-bit number at byte 4 of maxp, hence the least length of 6.
        if (std::memcmp(e, "maxp", 4) == 0 && offset <= size && length <= size - offset && length >= 6)
            return int32_t(be(data + offset + 4, 2));
    }
    return 0;
}

// Whether a program is CFF data: a bare CFF program (version 1, a header of 4 bytes or more inside
// the data, offsets of 1 to 4 bytes) or OpenType data with CFF outlines.
bool cffProgram(const std::vector<uint8_t>& p) {
    // The first byte keeps the kinds apart: a CFF program starts with 1, while the TrueType
    // signature tested elsewhere in this code starts with 0 or a letter.
    if (p.size() >= 4 && p[0] == 1 && p[2] >= 4 && p[2] <= p.size() && p[3] >= 1 && p[3] <= 4) return true;
    return p.size() >= 12 && std::memcmp(p.data(), "OTTO", 4) == 0;
}

// Whether the reader's font is a document's embedded CID font (TrueType outlines, or CFF outlines
// that the writer makes a CIDFontType 0 program of), shown through one CIDFont.
bool documentCidFont(const FontData* fd) {
    // Once this is true, the program is known to hold at least the 12 bytes of an sfnt header.
    // Substitutes and fonts put together from parts or base fonts are excluded.
    if (!fd || !fd->twoByte || fd->substitute || !fd->parts.empty() || !fd->baseFonts.empty() ||
        fd->sfnt.size() < 12)
        return false;
    const uint8_t* t = fd->sfnt.data();
    return std::memcmp(t, "\0\1\0\0", 4) == 0 || std::memcmp(t, "true", 4) == 0 || cffProgram(fd->sfnt);
}

// The values of the document's FontDescriptor the reader kept for a font program.
void documentDescriptor(const FontData* fd, DistInterpFont* out) {
    // descriptorHas has one bit per value: 21 is 1 + 4 + 16, so box, descent and vertical stem are
    // taken. Absent values leave their fields alone, so calling this after the program's values
    // were read lets the document's win.
    if (fd->descriptorHas & 1) {
        std::memcpy(out->box, fd->descriptorBox, sizeof out->box);
        out->hasBox = 1;
    }
    if (fd->descriptorHas & 2) out->ascent = fd->descriptorAscent;
    if (fd->descriptorHas & 4) out->descent = fd->descriptorDescent;
    if (fd->descriptorHas & 8) out->capHeight = fd->descriptorCapHeight;
    if (fd->descriptorHas & 16) out->stemV = fd->descriptorStemV;
    if (fd->descriptorHas & 32) out->italicAngle = fd->descriptorItalicAngle;
}

}  // namespace

// Rebuilds the view from nothing on each call. The encoding, program and glyph map in it are
// pointers into the font's own data, without references, so a view must not outlive the font or a
// change to its data. On an error the view may be half filled.
int distFontView(VmContext* ctx, VmValue font, DistInterpFont* out) {
    FontRec* rec = fontRecOf(font);
    if (!rec || !vmIsType(font, VT_DICT)) return E_invalidfont;
    *out = DistInterpFont{};
    VmDict* d = vmDictOf(font);
    out->dict = d;
    const int t = rec->fontType;
    // Type 1 is carried as 2 from here on, so later code tests for 2 and does not meet 1 in a
    // view.
    out->fontType = t == 1 ? 2 : t;
    std::memcpy(out->matrix, rec->matrix, sizeof out->matrix);
    std::memcpy(out->baseMatrix, rec->matrix, sizeof out->baseMatrix);
    {
        // Takes the scaling out of the matrix by multiplying with the inverse of the size. A
        // matrix of 0.012 at size 12 gives 0.001. If the size cannot be inverted, or the product
        // is not finite, the full matrix copied above remains.
        float inverse[6], base[6];
        if (gsMatrixInvert(inverse, rec->size) == 1) {
            gsMatrixMultiply(base, rec->matrix, inverse);
            bool finite = true;
            for (float v : base) finite = finite && std::isfinite(v);
            if (finite) std::memcpy(out->baseMatrix, base, sizeof base);
        }
    }
    // The name is the key under which a font directory holds the font; a CIDFontName serves when
    // no directory names it.
    const VmValue key = distFontDirectoryKey(ctx, d);
    out->ownName = proper(key) ? key : VM_EMPTY;
    const VmValue cidName = dictGetSysName(ctx, d, SN_CIDFontName);
    if (!proper(out->ownName) && proper(cidName)) out->ownName = vmLiteral(cidName);
    const VmValue uid = get(ctx, d, SN_UniqueID);
    // A stated UniqueID counts only within 24 bits. Otherwise the identity is computed, which
    // needs the dict and fontType set above.
    if (vmIsInt(uid) && vmIntOf(uid) >= 0 && vmIntOf(uid) <= 16777215)
        out->identity = uint64_t(vmIntOf(uid));
    else
        out->identity = computedIdentity(ctx, out, rec);
    // Composite and CID fonts have no encoding from codes to names. The length is capped before
    // the cast so that it fits 32 bits.
    if (out->fontType != 0 && out->fontType != 9 && out->fontType != 11) {
        const VmValue enc = get(ctx, d, SN_Encoding);
        if (vmIsType(enc, VT_ARRAY)) {
            out->encoding = vmArr(enc)->elems;
            out->encodingLength = int32_t(std::min<int64_t>(vmArr(enc)->h.length, 1 << 20));
            // Compares the address of the elements, not their contents: a font that holds a copy
            // of StandardEncoding gets no name here, even if the entries are equal.
            const VmValue std = dictStackLookupSysName(ctx, SN_StandardEncoding);
            const VmValue iso = dictStackLookupSysName(ctx, SN_ISOLatin1Encoding);
            if (vmIsType(std, VT_ARRAY) && vmArr(std)->elems == out->encoding)
                out->standardEncodingName = nameSystem(ctx, SN_StandardEncoding);
            else if (vmIsType(iso, VT_ARRAY) && vmArr(iso)->elems == out->encoding)
                out->standardEncodingName = nameSystem(ctx, SN_ISOLatin1Encoding);
        }
    }
    const VmValue wmode = get(ctx, d, SN_WMode);
    // Vertical writing sets both low bits, and the places that read it ask for both with (flags &
    // 3) == 3.
    if (vmIsInt(wmode) && vmIntOf(wmode) == 1) out->flags |= 3;
    const VmValue info = get(ctx, d, SN_FontInfo);
    if (vmIsType(info, VT_DICT)) {
        VmDict* fi = vmDictOf(info);
        if (isTrue(dictGetSysName(ctx, fi, SN_isFixedPitch))) out->flags |= DIST_IF_FIXED;
        const VmValue w = dictGetSysName(ctx, fi, SN_Weight);
        if (vmIsType(w, VT_STRING) && vmStr(w)->h.length >= 4) {
            const VmString* s = vmStr(w);
            // Looks for the word at any position, so "SemiBold" counts too, while "bold" in lower
            // case does not.
            for (int32_t k = 0; k + 4 <= s->h.length; ++k)
                if (std::memcmp(s->chars + k, "Bold", 4) == 0) out->flags |= DIST_IF_BOLD;
        }
        out->italicAngle = metric(ctx, fi, SN_ItalicAngle);
    }
    const VmValue priv = get(ctx, d, SN_Private);
    if (vmIsType(priv, VT_DICT)) {
        float v[1];
        if (objArrayToFloats(dictGetSysName(ctx, vmDictOf(priv), SN_StdHW), v, 1)) out->stemH = v[0];
        if (objArrayToFloats(dictGetSysName(ctx, vmDictOf(priv), SN_StdVW), v, 1)) out->stemV = v[0];
    }
    if (rec->data) {
        FontData* fd = rec->data;
        // A document's font program that the PDF reader made a font of (a Type 42 dictionary without
        // sfnts) was never defined: its pages load it again, each a new program record, so its
        // records are matched by their TrueType data instead.
        const bool documentProgram = t == 42 && !fd->sfnt.empty() && get(ctx, d, SN_sfnts) == VM_EMPTY;
        // A 0 here makes distFontIdentityMatches compare the program bytes instead of the
        // definition.
        out->definitionId = documentProgram ? 0 : int32_t(fd->identity);
        // This name is used by substFontNameOf when the dictionary has no SubstFontName.
        if (!fd->substituteFor.empty()) {
            const VmValue n = nameIntern(ctx, fd->substituteFor.data(), fd->substituteFor.size());
            if (vmIsCode(n)) return int(n);
            out->substituteName = n;
        }
        // A CIDFontType 0 font of a CFF program (PDFdefinefontset) is shown and written as a
        // document's CID font of CFF outlines: by CID, without a CIDToGIDMap.
        if (out->fontType == 9 && cffProgram(fd->sfnt)) out->fontType = 11;
        if ((out->fontType == 42 || out->fontType == 11) && !fd->sfnt.empty()) {
            out->trueType = fd->sfnt.data();
            out->trueTypeLength = int64_t(fd->sfnt.size());
            trueTypeMetrics(fd->sfnt.data(), fd->sfnt.size(), out);
        }
        // A simple font of a program: its descriptor is written from the program's own box and stems
        // (the document's descriptor values, when the reader kept them).
        if (out->fontType == 42 && !fd->sfnt.empty() && !documentCidFont(rec->data)) {
            // The order gives the precedence: box and stems of the program first, then the
            // document's descriptor, which overwrites what it states.
            out->hasBox = programBox(fd->sfnt, out->box) ? 1 : 0;
            if (cffProgram(fd->sfnt)) cffStems(fd->sfnt, out);
            documentDescriptor(fd, out);
        }
        if (out->fontType == 9) {
            for (const FontData::CidFd& e : fd->fds) {
                // Only the matrix is filled in; the rest of the copy stays zero.
                DistFdCopy c{};
                std::memcpy(c.matrix, e.matrix, sizeof c.matrix);
                out->fds.push_back(c);
            }
        }
    }
    out->glyphDirectory = vmIsHeap(get(ctx, d, SN_GlyphDirectory)) ? 1 : 0;
    if (out->fontType == 11) {
        out->cidMap = get(ctx, d, SN_CIDMap);
        const VmValue gd = get(ctx, d, SN_GDBytes), cc = get(ctx, d, SN_CIDCount);
        out->gdBytes = vmIsInt(gd) ? vmIntOf(gd) : 0;
        out->cidCount = vmIsInt(cc) ? vmIntOf(cc) : 0;
    }
    // A document's simple font: its dictionary carries no FontBBox; the document's descriptor gives
    // the values, else the program its box.
    if (rec->data && out->fontType == 42 && !documentCidFont(rec->data) &&
        !vmIsType(get(ctx, d, SN_FontBBox), VT_ARRAY)) {
        const FontData* fd = rec->data;
        documentDescriptor(fd, out);
        // A box already taken from the descriptor or the program is kept. The program is read
        // again only when it starts with a known signature.
        if (!out->hasBox && fd->sfnt.size() >= 12) {
            const uint8_t* t = fd->sfnt.data();
            const bool sfnt = std::memcmp(t, "\0\1\0\0", 4) == 0 || std::memcmp(t, "true", 4) == 0;
            if (sfnt || cffProgram(fd->sfnt)) out->hasBox = programBox(fd->sfnt, out->box) ? 1 : 0;
        }
    }
    if (out->fontType == 42 && documentCidFont(rec->data)) {
        // A Type 0 font of the document's CMap over a CIDFontType 2 of the program.
        const FontData* fd = rec->data;
        // Copied before the outer view is turned into a Type 0 font, so the descendant keeps the
        // program, the metrics and the identity. The outer view then drops its program pointers,
        // leaving the program to the descendant alone.
        DistInterpFont cid = *out;
        cid.fontType = 11;
        cid.documentCid = 1;
        if (cffProgram(fd->sfnt)) {
            // CFF outlines: every CID a code can give (the program's charset finds its glyph), no
            // CIDToGIDMap.
            cid.cidCount = 65536;
        } else {
            // CIDs by the document's map (at most 65,536), else up to the glyph count.
            cid.cidCount = fd->cidToGlyph.empty()
                               ? std::clamp(trueTypeGlyphCount(fd->sfnt.data(), fd->sfnt.size()), 1, 65536)
                               : int32_t(std::min<size_t>(fd->cidToGlyph.size(), 65536));
            // Set only when the document has a map. Without one cidCount is the program's glyph
            // count, held between 1 and 65536, so a program without a maxp table gets 1.
            if (!fd->cidToGlyph.empty()) cid.cidGlyphs = &fd->cidToGlyph;
        }
        cid.gdBytes = 2;
        // The descriptor values: the document's own, else the program's.
        documentDescriptor(fd, &cid);
        if (!cid.hasBox) cid.hasBox = programBox(fd->sfnt, cid.box) ? 1 : 0;
        cid.registry = fd->cidRegistry;
        cid.ordering = fd->cidOrdering;
        cid.supplement = fd->cidSupplement;
        if (fd->vertical) cid.flags |= 3;
        out->fontType = 0;
        out->documentCid = 1;
        out->trueType = nullptr;
        out->trueTypeLength = 0;
        if (fd->vertical) out->flags |= 3;
        // A CMap named by the document is used as it is; otherwise two-byte codes are taken as
        // CIDs through the Identity CMap for the writing direction.
        if (!fd->cmapName.empty()) {
            const VmValue n = nameFromCString(ctx, fd->cmapName.c_str());
            if (vmIsCode(n)) return int(n);
            out->cmapName = n;
        } else {
            const VmValue n = nameFromCString(ctx, fd->vertical ? "Identity-V" : "Identity-H");
            if (vmIsCode(n)) return int(n);
            out->cmapName = n;
        }
        out->descendants.push_back(std::move(cid));
        return 0;
    }
    if (out->fontType == 0) {
        const VmValue dv = get(ctx, d, SN_FDepVector);
        if (vmIsType(dv, VT_ARRAY)) {
            // At most 256 descendants are read. One that cannot be viewed fails the whole font, so
            // a view that succeeds has no gaps and descendants keep their positions.
            const int64_t n = std::min<int64_t>(vmArr(dv)->h.length, 256);
            for (int64_t k = 0; k < n; ++k) {
                DistInterpFont sub;
                const VmValue e = vmArr(dv)->elems[k];
                // A composite descendant of a composite font is not followed (no nesting loops).
                if (fontRecOf(e) && fontRecOf(e)->fontType != 0 && distFontView(ctx, e, &sub) == 0)
                    out->descendants.push_back(std::move(sub));
                else
                    return E_invalidfont;
            }
        }
    }
    return 0;
}

// --- Records --------------------------------------------------------------------------------------

int distSharedMatrix(VmContext* ctx, const float* m, VmValue* out) {
    // Keeps the six floats as the raw bytes of a VM string, in the machine's own format. The
    // caller receives the reference.
    VmString* s = vmNewStringFrom(ctx, m, sizeof(float) * 6, 8);
    if (!s) return E_VMerror;
    *out = vmVal(s);
    return 0;
}

// Appends a blank record to the job's list. The list holds pointers, so growing it moves the array
// but not the records, and a DistFont pointer stays good across further captures. If a later step
// fails, out stays null but the record is already in the list.
int distNewFontRecord(VmContext* ctx, DistContent* content, int32_t fontType, DistFont** out) {
    DistState* s = content->job;
    *out = nullptr;
    if (s->fontCount >= s->fontCapacity) {
        if (s->fontCapacity > (1 << 24)) return E_limitcheck;
        void* grown = s->fonts;
        const int32_t capacity = s->fontCapacity + 32;
        // Works on a copy of the pointer, so a failed growth leaves the old array in place.
        if (!memReallocPtr(ctx, &grown, sizeof(DistFont*) * size_t(capacity))) return E_VMerror;
        s->fonts = static_cast<DistFont**>(grown);
        for (int32_t k = s->fontCapacity; k < capacity; ++k) s->fonts[k] = nullptr;
        s->fontCapacity = capacity;
    }
    auto* f = static_cast<DistFont*>(memAllocZero(ctx, sizeof(DistFont)));
    if (!f) return E_VMerror;
    f->index = s->fontCount;
    f->fontType = fontType;
    // Index 0 is a real record, so the zeroed memory would point at it; -1 stands for none.
    f->aliasIndex = f->parentIndex = f->partnerIndex = f->descendantIndex = f->pairCidFont = -1;
    f->mergeParent = -1;
    f->emitterValue = -1.0f;
    f->emitterInteger = -1;
    f->supplement = -1;
    f->aliasName = f->fontKey = f->cmapName = f->hostFontKey = VM_EMPTY;
    f->replacingName = f->baseEncodingName = f->ordering = f->registry = VM_NULL;
    // A record's index equals its place in the list, which recordAt depends on. Records must
    // therefore not be moved or removed from the middle.
    s->fonts[s->fontCount++] = f;  // owned by the list from here on
    if (int e = distGlyphHashInit(ctx, &f->glyphTable, s->glyphTableSize < 0 ? -1 : s->glyphTableSize)) return e;
    char text[24];
    // The resource name follows from the index: the first record is F0, the next F1.
    std::snprintf(text, sizeof text, "F%d", f->index);
    const VmValue rn = nameFromCString(ctx, text);
    if (vmIsCode(rn)) return int(rn);
    f->resourceName = rn;
    // Only simple fonts get a block. Its absence is how distEncodingCompatible knows that a record
    // has no encoding to compare.
    if (fontType == 1 || fontType == 2 || fontType == 3 || fontType == 42) {
        f->encodingBlock = static_cast<DistEncodingBlock*>(memAllocZero(ctx, sizeof(DistEncodingBlock)));
        if (!f->encodingBlock) return E_VMerror;
        const VmValue notdef = nameSystem(ctx, 0);
        for (int k = 0; k < 256; ++k) f->encodingBlock->encoding[k] = f->encodingBlock->base[k] = notdef;
    }
    *out = f;
    return 0;
}

// Adds a font to the set that a Type 3 font uses. One already noted is not added again, and an
// index without a record is ignored without an error.
int distNoteType3FontUse(VmContext* ctx, DistState* state, int32_t type3, int32_t font) {
    DistFont* t = recordAt(state, type3);
    if (!t) return 0;
    for (DistFontDependency* d = t->dependencies; d; d = d->next)
        if (d->index == font) return 0;
    auto* d = static_cast<DistFontDependency*>(memAlloc(ctx, sizeof(DistFontDependency)));
    if (!d) return E_VMerror;
    d->index = font;
    d->next = t->dependencies;
    t->dependencies = d;
    return 0;
}

namespace {

// Names that do not make a font symbolic. Adding or removing one also changes embedding, since
// distCaptureFont can embed a font for being symbolic.
const char* const kLatin[] = {
    "A", "AE", "Aacute", "Acircumflex", "Adieresis", "Agrave", "Aring", "Atilde", "B", "C", "Ccedilla", "D", "E",
    "Eacute", "Ecircumflex", "Edieresis", "Egrave", "Eth", "F", "G", "H", "I", "Iacute", "Icircumflex", "Idieresis",
    "Igrave", "J", "K", "L", "Lslash", "M", "N", "Ntilde", "O", "OE", "Oacute", "Ocircumflex", "Odieresis", "Ograve",
    "Oslash", "Otilde", "P", "Q", "R", "S", "Scaron", "T", "Thorn", "U", "Uacute", "Ucircumflex", "Udieresis",
    "Ugrave", "V", "W", "X", "Y", "Yacute", "Ydieresis", "Z", "Zcaron", "a", "aacute", "acircumflex", "acute",
    "adieresis", "ae", "agrave", "ampersand", "aring", "asciicircum", "asciitilde", "asterisk", "at", "atilde", "b",
    "backslash", "bar", "braceleft", "braceright", "bracketleft", "bracketright", "breve", "brokenbar", "bullet", "c",
    "caron", "ccedilla", "cedilla", "cent", "circumflex", "colon", "comma", "copyright", "currency", "d", "dagger",
    "daggerdbl", "degree", "dieresis", "divide", "dollar", "dotaccent", "dotlessi", "e", "eacute", "ecircumflex",
    "edieresis", "egrave", "eight", "ellipsis", "emdash", "endash", "equal", "eth", "exclam", "exclamdown", "f", "fi",
    "five", "fl", "florin", "four", "fraction", "g", "germandbls", "grave", "greater", "guillemotleft",
    "guillemotright", "guilsinglleft", "guilsinglright", "h", "hungarumlaut", "hyphen", "i", "iacute", "icircumflex",
    "idieresis", "igrave", "j", "k", "l", "less", "logicalnot", "lslash", "m", "macron", "minus", "mu", "multiply",
    "n", "nine", "ntilde", "numbersign", "o", "oacute", "ocircumflex", "odieresis", "oe", "ogonek", "ograve", "one",
    "onehalf", "onequarter", "onesuperior", "ordfeminine", "ordmasculine", "oslash", "otilde", "p", "paragraph",
    "parenleft", "parenright", "percent", "period", "periodcentered", "perthousand", "plus", "plusminus", "q",
    "question", "questiondown", "quotedbl", "quotedblbase", "quotedblleft", "quotedblright", "quoteleft",
    "quoteright", "quotesinglbase", "quotesingle", "r", "registered", "ring", "s", "scaron", "section", "semicolon",
    "seven", "six", "slash", "space", "sterling", "t", "thorn", "three", "threequarters", "threesuperior", "tilde",
    "trademark", "two", "twosuperior", "u", "uacute", "ucircumflex", "udieresis", "ugrave", "underscore", "v", "w",
    "x", "y", "yacute", "ydieresis", "yen", "z", "zcaron", "zero", "nonbreakingspace", "Euro", "softhyphen"};

}  // namespace

// Built at the first call and kept in the state until distFreeFontJob. It is stored only when
// complete, so after a failure the next call starts again.
VmDict* distStandardLatinSet(VmContext* ctx, DistState* state) {
    if (state->latinSet) return state->latinSet;
    VmDict* d = vmNewDict(ctx, 231, 8);
    if (!d) return nullptr;
    for (const char* n : kLatin) {
        const VmValue name = nameFromCString(ctx, n);
        if (vmIsCode(name) || dictPut(ctx, d, name, VM_TRUE)) {
            objRelease(ctx, vmVal(d));
            return nullptr;
        }
    }
    state->latinSet = d;
    return d;
}

// An exact match, case included: "Helvetica-Bold" is one, "Arial" or a name with a subset prefix
// is not.
int distIsBase14Name(const char* name, size_t length) {
    static const char* const kBase14[] = {"Courier",     "Courier-Bold",    "Courier-Oblique",      "Courier-BoldOblique",
                                          "Helvetica",   "Helvetica-Bold",  "Helvetica-Oblique",    "Helvetica-BoldOblique",
                                          "Times-Roman", "Times-Bold",      "Times-Italic",         "Times-BoldItalic",
                                          "Symbol",      "ZapfDingbats"};
    if (!name) return 0;
    for (const char* b : kBase14)
        if (std::strlen(b) == length && std::memcmp(b, name, length) == 0) return 1;
    return 0;
}

// Looks a font up backwards by walking the slots of both directories, ctx->fontDirectory first.
// Fonts are compared by their dictionary storage. If one is defined under two names in a
// directory, the slot met first decides. VM_EMPTY means that neither directory holds it. The cost
// grows with the size of the directories.
VmValue distFontDirectoryKey(VmContext* ctx, VmDict* font) {
    if (!font) return VM_EMPTY;
    VmDict* dirs[2] = {ctx->fontDirectory, ctx->g ? ctx->g->globalFontDirectory : nullptr};
    for (VmDict* dir : dirs) {
        if (!dir) continue;
        const VmDictStorage* st = dir->storage;
        for (uint32_t k = 0; k < st->capacity; ++k)
            if (st->values && st->keys[k] != VM_EMPTY && st->keys[k] != VM_NULL && vmIsType(st->values[k], VT_DICT) &&
                vmDictOf(st->values[k])->storage == font->storage)
                return st->keys[k];
    }
    return VM_EMPTY;
}

// A null source is no error and gives a null copy. The caller owns the result and frees it with
// distFreeHostFontInfo.
int distCopyHostFontInfo(VmContext* ctx, const DistHostFontInfo* source, DistHostFontInfo** out) {
    *out = nullptr;
    if (!source) return 0;
    auto* h = static_cast<DistHostFontInfo*>(memAlloc(ctx, sizeof(DistHostFontInfo)));
    if (!h) return E_VMerror;
    *h = *source;
    // The struct copy duplicates the values without counting them, so each gets a reference here.
    // The list must stay the same as the one in distFreeHostFontInfo: a value missing from one of
    // them would leak or be released too often.
    for (VmValue v : {h->cidcharset, h->psfontname, h->osfontname, h->filename, h->gidtounicode, h->cmapName,
                      h->hostFontKey, h->unicodeCMapName, h->remapName})
        objAddRef(v);
    *out = h;
    return 0;
}

void distFreeHostFontInfo(VmContext* ctx, DistHostFontInfo* h) {
    if (!h) return;
    for (VmValue v : {h->cidcharset, h->psfontname, h->osfontname, h->filename, h->gidtounicode, h->cmapName,
                      h->hostFontKey, h->unicodeCMapName, h->remapName})
        objRelease(ctx, v);
    memFree(ctx, h);
}

// Drops the bulky parts, namely glyphs, host information, program, glyph map and Type 3 resources,
// and keeps names and encodings. The fields are cleared, so distFreeFont can call it again for the
// same record.
void distReleaseFontData(VmContext* ctx, DistFont* f) {
    if (!f) return;
    for (DistGlyphNode* g = f->glyphs; g;) {
        // The link is read before the node that holds it is freed.
        DistGlyphNode* next = g->next;
        distFreeGlyph(ctx, g);
        g = next;
    }
    f->glyphs = nullptr;
    distFreeHostFontInfo(ctx, f->host);
    f->host = nullptr;
    objRelease(ctx, f->programData);
    f->programData = 0;
    objRelease(ctx, f->cidToGidMap);
    f->cidToGidMap = 0;
    if (f->type3Resources) objRelease(ctx, vmVal(f->type3Resources));
    f->type3Resources = nullptr;
    distGlyphHashFree(ctx, &f->glyphTable);
}

// Frees the record but does not clear its slot in the job's list, which is left to the caller.
void distFreeFont(VmContext* ctx, DistFont* f) {
    if (!f) return;
    distReleaseFontData(ctx, f);
    memFree(ctx, f->encodingBlock);
    memFree(ctx, f->baseFontName);
    memFree(ctx, f->fontName);
    memFree(ctx, f->reverseCMap);
    memFree(ctx, f->notice);
    memFree(ctx, f->fdCopies);
    memFree(ctx, f->descendants);
    memFree(ctx, f->cffPrivate);
    memFree(ctx, f->cffTop);
    for (DistFontDependency* d = f->dependencies; d;) {
        DistFontDependency* next = d->next;
        memFree(ctx, d);
        d = next;
    }
    objRelease(ctx, f->matrixRecord);
    objRelease(ctx, f->style);
    objRelease(ctx, f->hostFontKey);
    memFree(ctx, f);
}

void distFreeFontRecord(VmContext* ctx, DistFont* font) { distFreeFont(ctx, font); }

void distFreeFontJob(VmContext* ctx, DistState* state) {
    if (state->latinSet) objRelease(ctx, vmVal(state->latinSet));
    state->latinSet = nullptr;
}

// --- Capture ------------------------------------------------------------------------------------------

int distUseFont(VmContext* ctx, DistContent* content, const DistInterpFont* font, int mode, int32_t* index) {
    // FORCE makes distCaptureFont skip its embedding decision, while EMBED states a wish that the
    // decision, with its neverEmbed list, can still refuse. This switch turns the first into the
    // second.
    if (content->job->switches & DIST_SW_ALWAYS_EMBED_ALL) mode = (mode & ~DIST_USE_FORCE) | DIST_USE_EMBED;
    return distFindOrCaptureFont(ctx, content, font, mode, 0, nullptr, -1, index);
}

// Like distUseFont, but passes on the host's description and the index of a record to try first.
int distUseFontRequested(VmContext* ctx, DistContent* content, const DistInterpFont* font, int mode,
                         const DistHostFontInfo* host, int32_t hint, int32_t* index) {
    if (content->job->switches & DIST_SW_ALWAYS_EMBED_ALL) mode = (mode & ~DIST_USE_FORCE) | DIST_USE_EMBED;
    return distFindOrCaptureFont(ctx, content, font, mode, 0, host, hint, index);
}

int distFindOrCaptureFont(VmContext* ctx, DistContent* content, const DistInterpFont* font, int mode, int32_t variant,
                          const DistHostFontInfo* host, int32_t hint, int32_t* index) {
    int32_t first = -1;
    // A reusable record ends the work here. If there is none, first holds a record that matched in
    // identity but not, say, in size or encoding, or -1, and becomes the parent of the new one.
    if (DistFont* r = distFindFont(ctx, content, font, variant, mode, hint, &first)) {
        // type3Capture counts from 1, with 0 meaning that no Type 3 glyph is being captured.
        // Capture notes the use itself, so this is needed for the reused record.
        if (content->type3Capture > 0)
            if (int e = distNoteType3FontUse(ctx, content->job, content->type3Capture - 1, r->index)) return e;
        *index = r->index;
        return 0;
    }
    // The record met may itself be another size of the font: the new one's parent is the root, whose
    // codes and glyphs every size shares (a chain would write one font per link).
    for (int32_t guard = 0; guard < content->job->fontCount; ++guard) {
        const DistFont* up = recordAt(content->job, first);
        if (!up || up->parentIndex < 0 || up->parentIndex == first) break;
        first = up->parentIndex;
    }
    DistFont* made = nullptr;
    if (int e = distCaptureFont(ctx, content, font, mode, variant, first, host, &made)) return e;
    *index = made->index;
    return 0;
}

namespace {

// The descriptor Flags of a by-name record and the values of step 20 (the dictionary's own Flags).
void applyDictFlags(VmContext* ctx, const DistInterpFont* font, DistFont* r) {
    const VmValue flags = get(ctx, font->dict, SN_Flags);
    if (vmIsInt(flags)) {
        // Takes fixed pitch, serif, script, italic, all cap, small cap and force bold from the
        // dictionary. The symbolic (4) and nonsymbolic (32) bits are outside the mask, so the
        // computed ones stand: computed 6 with a dictionary's 33 gives 4 | 1 = 5.
        const int32_t mask = 1 | 2 | 8 | 64 | 65536 | 131072 | 262144;
        r->descriptorFlags = (r->descriptorFlags & ~mask) | (vmIntOf(flags) & mask);
    }
    const VmValue style = get(ctx, font->dict, SN_Style);
    if (vmIsType(style, VT_DICT)) {
        // The new reference is taken before the old one is dropped, in case both are the same
        // dictionary.
        objAddRef(style);
        objRelease(ctx, r->style);
        r->style = style;
    }
}

}  // namespace

// Makes a new record without looking for one to share; distFindOrCaptureFont does that first. Up
// to step 9 an error leaves no record for this font. After it the record is in the job's list,
// even though out stays null on failure.
int distCaptureFont(VmContext* ctx, DistContent* content, const DistInterpFont* font, int mode, int32_t variant,
                    int32_t parent, const DistHostFontInfo* host, DistFont** out) {
    DistState* s = content->job;
    const float* m = font->matrix;
    *out = nullptr;
    // 1. A singular matrix cannot be inverted by a reader.
    if (!(m[3] * m[0] - m[2] * m[1] != 0)) return E_rangecheck;
    // 2. Names.
    const FontNames names = namesOf(ctx, font);
    // 0 means that the host asked for no name. A string is interned so that both forms can be
    // compared as names.
    VmValue requested = 0;
    if (host && proper(host->psfontname)) requested = vmLiteral(host->psfontname);
    else if (host && vmIsType(host->psfontname, VT_STRING)) {
        const VmString* p = vmStr(host->psfontname);
        const VmValue n = nameIntern(ctx, p->chars, size_t(p->h.length));
        if (vmIsCode(n)) return int(n);
        requested = n;
    }
    // 3. Handled types.
    const int32_t type = font->fontType;
    if (type != 0 && type != 2 && type != 3 && type != 9 && type != 10 && type != 11 && type != 42) {
        char line[96];
        // Each %% prints one sign. Type 32 with the name Foo comes out as "%%[ Error: type 32
        // fonts are not supported; font=Foo ]%%".
        std::snprintf(line, sizeof line, "%%%%[ Error: type %d fonts are not supported", type);
        osWriteMessage(ctx, line, int32_t(std::strlen(line)));
        if (proper(names.usedName)) {
            osWriteMessage(ctx, "; font=", 7);
            osWriteMessage(ctx, nameText(names.usedName), int32_t(nameLength(names.usedName)));
        }
        osWriteMessage(ctx, " ]%%\n", 5);
        return E_invalidfont;
    }
    const bool dom = KPL::domAdapterActive(ctx);
    const VmValue notdef = nameSystem(ctx, 0);
    // 4. Symbolic or not.
    bool symbolic = true;
    // Composite and CID fonts, and type 10, have no names to test and stay symbolic.
    if (type != 0 && type != 9 && type != 10 && type != 11) {
        VmDict* latin = distStandardLatinSet(ctx, s);
        if (!latin) return E_VMerror;
        if (dom) {
            symbolic = symbolicOver(ctx, latin, font->encoding, font->encodingLength, notdef);
        } else {
            // Without the DOM adapter the dictionary's own Encoding is tested, and a font that
            // lacks an array there counts as not symbolic.
            const VmValue enc = get(ctx, font->dict, SN_Encoding);
            symbolic = vmIsType(enc, VT_ARRAY) &&
                       symbolicOver(ctx, latin, vmArr(enc)->elems,
                                    int32_t(std::min<int64_t>(vmArr(enc)->h.length, 1 << 20)), notdef);
        }
    }
    // 5-7. The marker, the first wish and the identity ordering.
    const bool marked = isTrue(get(ctx, font->dict, SN_Embedded)) || font->documentCid;
    const bool embedAll = (s->switches & DIST_SW_EMBED_ALL_FONTS) != 0;
    // The first wish, which step 10 may still turn. With the adapter, the embed-all switch or the
    // marker is enough for any type. Without it, embed-all covers marked fonts and types 2, 3, 10
    // and 42, and reaches CID fonts only with a switch of their own; an unmarked Type 0 font needs
    // the mode bits.
    bool wish;
    if (dom)
        wish = embedAll || (mode & (DIST_USE_EMBED | DIST_USE_FORCE)) || marked;
    else
        wish = (mode & (DIST_USE_EMBED | DIST_USE_FORCE)) ||
               (embedAll && (marked || type == 2 || type == 3 || type == 10 || type == 42 ||
                             ((s->switches & DIST_SW_EMBED_DISK_CID) && (type == 9 || type == 11))));
    bool identityOrdered = false;
    if (type == 9 || type == 11) {
        const VmValue csi = get(ctx, font->dict, SN_CIDSystemInfo);
        if (font->documentCid) {
            identityOrdered = font->ordering == "Identity";
        } else if (vmIsType(csi, VT_DICT)) {
            const VmValue o = dictGetSysName(ctx, vmDictOf(csi), SN_Ordering);
            identityOrdered = vmIsType(o, VT_STRING) && vmStr(o)->h.length == 8 &&
                              std::memcmp(vmStr(o)->chars, "Identity", 8) == 0;
        }
    }
    // 8. An alias font is captured first.
    int32_t aliasIndex = -1;
    VmValue aliasName = VM_EMPTY;
    const VmValue alias = get(ctx, font->dict, SN_DistillerAlias);
    const VmValue reverse = get(ctx, font->dict, SN_ReverseCMap);
    bool keepReverse = vmIsType(reverse, VT_STRING);
    // A ReverseCMap that is present but null turns the alias off.
    if (alias != VM_EMPTY && reverse != VM_NULL) {
        aliasName = vmIsName(alias) ? vmLiteral(alias) : VM_EMPTY;
        VmValue found = VM_EMPTY;
        if (proper(aliasName)) {
            // The local directory is asked first, the global one only when it has no such font.
            if (ctx->fontDirectory) found = dictGet(ctx, ctx->fontDirectory, aliasName);
            if (found == VM_EMPTY && ctx->g && ctx->g->globalFontDirectory)
                found = dictGet(ctx, ctx->g->globalFontDirectory, aliasName);
        }
        DistInterpFont aliased;
        int8_t mark = 0;
        // The font must not be its own alias, directly or through another value for the same
        // dictionary; otherwise the capture below would call itself without end.
        if (found != VM_EMPTY && fontRecOf(found) && found != vmVal(font->dict) &&
            distFontView(ctx, found, &aliased) == 0 && aliased.dict != font->dict) {
            const VmValue page = get(ctx, font->dict, SN_Page);
            // The alias gets this font's wish in place of the caller's embedding bits, so both
            // start from the same intent.
            int aliasMode = mode & ~(DIST_USE_EMBED | DIST_USE_FORCE);
            if (wish) aliasMode |= DIST_USE_EMBED;
            // An alias naming a font that is itself aliased is not followed.
            if (get(ctx, aliased.dict, SN_DistillerAlias) == VM_EMPTY) {
                // Runs before this font has a record, so the alias lands at a lower index. The
                // Page number goes in as the variant, which keeps records for different pages
                // apart.
                if (int e = distFindOrCaptureFont(ctx, content, &aliased, aliasMode, vmIsInt(page) ? vmIntOf(page) : 0,
                                                  nullptr, -1, &aliasIndex))
                    return e;
                mark = aliased.trueTypeMark;
            }
        }
        const VmValue nt = dictStackLookup(ctx, nameFromCString(ctx, "distNTfont"));
        const int32_t ntFont = vmIsInt(nt) ? vmIntOf(nt) : 0;
        // With distNTfont at 1 the map is kept unless an alias was captured with a positive mark;
        // at 2 it is dropped; with another value or none it is kept.
        keepReverse = keepReverse && ((ntFont == 1 && (aliasIndex < 0 || mark <= 0)) || (ntFont != 1 && ntFont != 2));
    }
    // 9. The record.
    DistFont* r = nullptr;
    if (int e = distNewFontRecord(ctx, content, type, &r)) return e;
    r->fontKey = distFontDirectoryKey(ctx, font->dict);
    r->identity = font->identity;
    r->aliasIndex = aliasIndex;
    r->aliasName = aliasName;
    r->variant = variant;
    r->parentIndex = parent;
    r->definitionId = font->definitionId;
    // Recorded because distFindFont reuses a record only for the same writing direction, apart
    // from its last resort.
    if ((mode & DIST_USE_VERTICAL) || (font->flags & 3) == 3) r->captureFlags |= DIST_FONT_VERTICAL;
    if (marked) r->captureFlags |= DIST_FONT_EMBEDDED_MARK;
    if (type == 3 && getKey(ctx, font->dict, "T42Name") != VM_EMPTY && getKey(ctx, font->dict, "T42Font") != VM_EMPTY)
        r->captureFlags |= DIST_FONT_TYPE3_T42;
    if (type == 42 && aliasIndex < 0 && font->glyphDirectory) r->captureFlags |= DIST_FONT_GLYPHDIR;
    if (keepReverse) {
        const VmString* rs = vmStr(reverse);
        // The map is binary and may contain zeros, so its length is stored next to it and the copy
        // has no terminator.
        r->reverseCMap = static_cast<uint8_t*>(memAlloc(ctx, size_t(rs->h.length) + 1));
        if (!r->reverseCMap) return E_VMerror;
        std::memcpy(r->reverseCMap, rs->chars, size_t(rs->h.length));
        r->reverseCMapLength = rs->h.length;
    }
    if (host)
        if (int e = distCopyHostFontInfo(ctx, host, &r->host)) return e;
    std::memcpy(r->fontMatrix, m, sizeof r->fontMatrix);
    // When a substitute is stated, the matrix comes from the font that ctx->fontDirectory holds
    // under the used name, if there is one.
    if (names.substName != font->ownName && proper(names.usedName)) {
        VmValue other = ctx->fontDirectory ? dictGet(ctx, ctx->fontDirectory, names.usedName) : VM_EMPTY;
        if (other != VM_EMPTY && fontRecOf(other)) std::memcpy(r->fontMatrix, fontRecOf(other)->matrix, sizeof r->fontMatrix);
    }
    if (int e = distSharedMatrix(ctx, r->fontMatrix, &r->matrixRecord)) return e;
    // 10. The embedding decision.
    VmValue usedName = names.usedName;
    const bool standard = proper(usedName) && distIsBase14Name(nameText(usedName), nameLength(usedName));
    r->byName = standard && !(s->switches & DIST_SW_EMBED_BASE14);
    // FORCE skips this whole decision; the wish it set earlier then reaches step 12 unchanged.
    if (!(mode & DIST_USE_FORCE)) {
        // A marked CID font, or a marked type 2 font with a host character set, is looked up in
        // the lists by the name the host asked for. Others go by the used name.
        const VmValue lookup =
            (requested && marked && (type == 9 || type == 11 || (type == 2 && host && host->cidcharset))) ? requested
                                                                                                           : usedName;
        const bool embed14 = (s->switches & DIST_SW_EMBED_BASE14) != 0;
        const bool skipCheck = (s->offTulnOptimizations & 67108864) != 0;
        // The steps: 3 tests the substitute, 4 the standard fonts, 5 alwaysEmbed, 6 neverEmbed,
        // and 7 is the end. Example: an unmarked Helvetica with a wish but without
        // DIST_SW_EMBED_BASE14 goes 3, 4, loses the wish there, goes to 5, and if alwaysEmbed
        // lacks it ends at 7, referred to by name.
        int step;
        if (!wish) {
            if (standard && embed14) {
                wish = true;
                step = skipCheck ? 4 : 3;
            } else {
                step = 5;
            }
        } else {
            step = embed14 && skipCheck ? 4 : 3;
        }
        if (step == 3) {
            // The substitute name is a standard font while the used name is another: the wish is
            // dropped, and only alwaysEmbed or the symbolic rule below can bring it back within
            // this decision.
            if (names.substName != usedName && proper(names.substName) &&
                distIsBase14Name(nameText(names.substName), nameLength(names.substName))) {
                wish = false;
                step = 5;
            } else {
                step = 4;
            }
        }
        if (step == 4) {
            // A standard font that may go by name is embedded only when the document had embedded
            // it.
            if (r->byName) wish = marked;
            step = wish ? 6 : 5;
        }
        if (step == 5) {
            // Leads on to step 6, so a font found in both lists is not embedded: neverEmbed has
            // the last word between them.
            if (inList(s->alwaysEmbed, lookup)) {
                wish = true;
                step = 6;
            } else {
                step = 7;
            }
        }
        if (step == 6) {
            // The other types, 3 and 10, lose the wish here whatever the lists say; the symbolic
            // rule below can restore it.
            if (type == 0 || type == 2 || type == 9 || type == 11 || type == 42) {
                if (inList(s->neverEmbed, lookup)) wish = false;
            } else {
                wish = false;
            }
        }
        // Comes after the lists and overrides them. A symbolic font has glyphs that a reader could
        // not replace by name.
        if (!dom && !host && symbolic &&
            (type == 2 || type == 3 || type == 10 || type == 42 || ((type == 9 || type == 11) && marked)))
            wish = true;
        if (wish) r->byName = 0;
    }
    // 11. Multiple masters and Identity-ordered CID fonts.
    const bool multipleMaster = get(ctx, font->dict, SN_WeightVector) != VM_EMPTY;
    if (multipleMaster) r->captureFlags |= DIST_FONT_MM;
    // In an Identity ordering the CIDs have meaning only for this font's own program, so a reader
    // could not stand in another font. The option in the state switches this rule off.
    if (identityOrdered && !s->identityFontOption) {
        wish = true;
        r->byName = 0;
    }
    // 12-14. Restricted fonts, then the embed and subset flags.
    const bool restricted = isTrue(getKey(ctx, font->dict, "RestrictedFont")) && !restrictedAllowed(ctx);
    // Placed last among the decisions, so a restriction beats forced embedding, both lists and the
    // Identity rule.
    if (restricted) {
        r->captureFlags &= ~(DIST_FONT_EMBED | DIST_FONT_SUBSET);
    } else if (wish) {
        // With FontName A and NewSubstFontName B the record is named A and remembers B.
        // distFindFont searches with the used name B, and finds the record again through
        // replacingName.
        if (proper(get(ctx, font->dict, SN_NewSubstFontName))) {
            r->replacingName = usedName;
            const VmValue fn = get(ctx, font->dict, SN_FontName);
            if (proper(fn)) usedName = vmLiteral(fn);
        }
        r->captureFlags |= DIST_FONT_EMBED;
        r->byName = 0;  // an embedded font is never referred to by name alone, mode 2 included
        // Multiple master and CID fonts are subset even when the switch is off.
        if ((s->switches & DIST_SW_SUBSET_FONTS) || multipleMaster || type == 9 || type == 11)
            r->captureFlags |= DIST_FONT_SUBSET;
        if (!(r->captureFlags & DIST_FONT_SUBSET)) {
            const VmValue info = get(ctx, font->dict, SN_FontInfo);
            if (vmIsType(info, VT_DICT) && isTrue(getKey(ctx, vmDictOf(info), "IsSubset")))
                r->captureFlags |= DIST_FONT_DECLARED_SUBSET;
        }
    } else {
        r->captureFlags &= ~(DIST_FONT_EMBED | DIST_FONT_SUBSET);
    }
    // 15. The names.
    if (proper(usedName)) {
        r->fontName = copyText(ctx, nameText(usedName), nameLength(usedName));
        if (!r->fontName) return E_VMerror;
    }
    const bool raw = dom && !(r->captureFlags & DIST_FONT_EMBED) && usedName != names.substName && rawNamesWanted();
    const char* source = nullptr;
    // Declared outside the branch because source points into it and is still read by
    // distBaseFontName below.
    std::string requestedText;
    if (requested && !(s->offTulnOptimizations & 256)) {
        requestedText.assign(nameText(requested), nameLength(requested));
        source = requestedText.c_str();
    } else if (proper(usedName)) {
        source = r->fontName;
    }
    if (distBaseFontName(ctx, content, r, source, (s->switches & DIST_SW_REPLACE_UNDERSCORES) != 0,
                         (r->captureFlags & DIST_FONT_SUBSET) != 0, variant, raw))
        return E_VMerror;
    // 16. The glyph scale.
    r->glyphScale = type == 3 ? m[0] : 0.001f;
    if (type == 3 && (m[1] != 0 || m[2] != 0)) r->captureFlags |= DIST_FONT_TYPE3_SKEW;
    // 17. Encodings, or the descendants of a Type 0 font.
    if (type != 0) {
        // Both tables start equal. Entries of the font past code 255 are not kept, and codes its
        // encoding lacks become .notdef.
        if (DistEncodingBlock* b = r->encodingBlock) {
            std::memset(b->used, 0, sizeof b->used);
            for (int32_t k = 0; k < 256; ++k) {
                VmValue n;
                if (int e = entryName(ctx, font->encoding, font->encodingLength, k, notdef, &n)) return e;
                b->encoding[k] = b->base[k] = n;
            }
        }
        r->baseEncodingName = font->standardEncodingName;
        if (font->standardEncodingName == VM_NULL && substFontNameOf(ctx, font) != get(ctx, font->dict, SN_FontName))
            r->captureFlags |= DIST_FONT_SUBST_CUSTOM;
    } else {
        if (int e = distCaptureType0(ctx, content, font, mode, r, r->fontName, raw)) return e;
    }
    // 18. Fonts used by a Type 3 glyph procedure.
    if (content->type3Capture > 0)
        if (int e = distNoteType3FontUse(ctx, s, content->type3Capture - 1, r->index)) return e;
    // A program that starts with none of the TrueType signatures, bare CFF included, is noted as
    // having CFF outlines.
    if ((type == 42 || type == 11) && font->trueType && font->trueTypeLength >= 4) {
        const uint8_t* t = font->trueType;
        const bool glyf = std::memcmp(t, "\0\1\0\0", 4) == 0 || std::memcmp(t, "true", 4) == 0 ||
                          std::memcmp(t, "ttcf", 4) == 0;
        if (!glyf) r->fontKindFlags |= DIST_FONTKIND_CFF_OUTLINES;
    }
    // 19. Descriptor values and program references.
    if (!r->byName) {
        // A font referred to by name alone needs none of this: no box, descriptor values or
        // program.
        distFontBBox(ctx, content, font, r);
        if (type == 9 || type == 10 || type == 11) r->fontKindFlags |= DIST_FONTKIND_CID;
        distFontDescriptorValues(ctx, content, r->host, symbolic, font, r);
        // A description from the host is reason enough to collect the program references, even
        // when the font is not embedded.
        if ((r->captureFlags & DIST_FONT_EMBED) || host)
            if (int e = distFontProgramRefs(ctx, content, font, r)) return e;
        // A Type 1 font is embedded as CFF: its DICTs now, from its dictionaries. A conversion that
        // fails leaves the record without them.
        if ((r->captureFlags & DIST_FONT_EMBED) && type == 2 && !vmIsHeap(font->cffData))
            (void)distType1CffDicts(ctx, content, r, font->dict);
        if (type == 9 || type == 10 || type == 11)
            if (int e = distCidSystemInfo(ctx, font, r)) return e;
    } else if ((type == 2 || type == 9 || type == 11 || type == 42) && !symbolic && !(font->flags & DIST_IF_SANS)) {
        r->descriptorFlags = DIST_FD_SERIF;
    }
    // 20. The dictionary's own Flags and Style.
    applyDictFlags(ctx, font, r);
    *out = r;
    return 0;
}

// Finds a record in which a glyph without a usable code can be given one. Preferred is a child of
// the root that already encodes the glyph, then the oldest child with a free code, then a new
// child. The glyph is not entered here; that is left to the caller, with the index returned.
int distFontForGlyph(VmContext* ctx, DistContent* content, const DistInterpFont* font, DistFont* record,
                     VmValue glyphName, int32_t* index) {
    DistState* s = content->job;
    DistFont* root = record;
    // Climbs to the root first, because children hang directly from it. The bound stops the climb
    // if the links form a ring.
    for (int32_t guard = 0; root->parentIndex >= 0 && guard <= s->fontCount; ++guard) {
        DistFont* up = recordAt(s, root->parentIndex);
        if (!up || up == root) break;
        root = up;
    }
    const VmValue notdef = nameSystem(ctx, 0);
    const VmValue wanted = vmLiteral(glyphName);
    DistFont* withFree = nullptr;
    for (int32_t k = s->fontCount - 1; k >= 0; --k) {
        DistFont* f = s->fonts[k];
        if (!f || f == root || f->parentIndex != root->index || !f->encodingBlock) continue;
        // Code 0 is left out of this search and of the next, so a child offers the codes 1 to 255.
        for (int c = 1; c < 256; ++c)
            if (f->encodingBlock->encoding[c] == wanted) {
                *index = f->index;
                return 0;
            }
        for (int c = 1; c < 256; ++c)
            if (f->encodingBlock->encoding[c] == notdef) {
                withFree = f;  // scanning newest first, the last one met is the oldest
                break;
            }
    }
    if (withFree) {
        *index = withFree->index;
        return 0;
    }
    DistFont* made = nullptr;
    // Captured with no mode bits: the first wish then comes from the job's switches and the font
    // alone.
    if (int e = distCaptureFont(ctx, content, font, 0, 0, root->index, root->host, &made)) return e;
    // Capture filled in the font's own encoding. It is blanked so that the codes are free for the
    // glyphs to come.
    if (made->encodingBlock)
        for (int c = 0; c < 256; ++c) made->encodingBlock->encoding[c] = made->encodingBlock->base[c] = notdef;
    *index = made->index;
    return 0;
}

// --- Reuse --------------------------------------------------------------------------------------------

int distSameFontProgram(VmContext*, const DistFont* record, const DistInterpFont* font) {
    if (record->fontType != 2 || font->fontType != 2) return 0;
    const VmValue a = record->programData, b = font->cffData;
    if (!vmIsHeap(a) || !vmIsHeap(b) || vmObj(a)->type != vmObj(b)->type) return 0;
    if (a == b) return 1;
    if (vmObj(a)->type == VT_STRING) {
        const VmString *x = vmStr(a), *y = vmStr(b);
        return x->h.length == y->h.length && std::memcmp(x->chars, y->chars, size_t(x->h.length)) == 0;
    }
    return 0;  // two different files: not proven the same
}

namespace {

// The length test also guards memcmp, and an empty program is never read.
bool sameTrueType(const DistFont* record, const DistInterpFont* font) {
    if (!vmIsType(record->programData, VT_STRING)) return false;
    const VmString* s = vmStr(record->programData);
    return s->h.length == font->trueTypeLength &&
           (font->trueTypeLength == 0 || std::memcmp(s->chars, font->trueType, size_t(font->trueTypeLength)) == 0);
}

}  // namespace

// Tells whether a record may stand for the font, leaving size, name and encoding to the caller. It
// can change the record as it tests, so it is not a plain query.
int distFontIdentityMatches(VmContext* ctx, DistContent*, DistFont* r, const DistInterpFont* font) {
    if (r->identity != font->identity || r->fontType != font->fontType) return 0;
    switch (font->fontType) {
    case 2:
        // A fully embedded record that now also serves a font whose program is not proven equal is
        // turned into a subset. This happens even if the search then rejects the record for
        // another reason.
        if ((r->captureFlags & DIST_FONT_EMBED) && !(r->captureFlags & DIST_FONT_SUBSET) &&
            !distSameFontProgram(ctx, r, font))
            r->captureFlags |= DIST_FONT_SUBSET;
        return 1;
    case 42:
        // The definition is unknown for a document's own program, so the bytes decide. A record
        // that holds no program matches on its identity alone.
        if (r->definitionId == 0) return !r->programData || sameTrueType(r, font);
        return r->definitionId == font->definitionId;
    case 3:
        // Glyph procedures are no program a computed identity can read: without a UniqueID, fonts of one
        // name made by separate definitions have glyphs of their own (scaled copies share their definition).
        return font->identity < kComputedIdentity || r->definitionId == font->definitionId;
    case 0: {
        // Descendants must agree in number and order, and each must have a captured record; one
        // that is missing makes the fonts differ.
        if (r->descendantCount != int32_t(font->descendants.size())) return 0;
        for (int32_t k = 0; k < r->descendantCount; ++k)
            if (r->descendants[k].record < 0 || r->descendants[k].identity != font->descendants[size_t(k)].identity)
                return 0;
        return 1;
    }
    default:
        return 1;
    }
}

// Compared exactly, with no tolerance: 0.012 and 0.0120001 are two sizes with a record each. A NaN
// equals nothing, so it cannot match.
int distFontMatrixEqual(const DistFont* r, const DistInterpFont* font) {
    for (int k = 0; k < 6; ++k)
        if (!(r->fontMatrix[k] == font->matrix[k])) return 0;
    return 1;
}

// Compares the font's encoding with the record's base and, if the two can live together, merges
// the new codes into the record. Take a base with A at 65 and .notdef at 66. A font with A and B
// is compatible and adds B. One with .notdef and B adds B, and A stays. One with C at 65 is
// refused.
int distEncodingCompatible(VmContext* ctx, DistContent* content, const DistInterpFont* font, DistFont* r) {
    const VmValue* enc = font->encoding;
    int32_t length = font->encodingLength;
    const VmValue dictEnc = get(ctx, font->dict, SN_Encoding);
    // For simple fonts the dictionary's Encoding replaces the view's when it has at least 256
    // entries, unless the optimisation bit forbids it.
    if (!(content->job->offTulnOptimizations & 2048) && vmIsType(dictEnc, VT_ARRAY) &&
        vmArr(dictEnc)->h.length >= 256 && font->fontType != 0 && font->fontType != 9 && font->fontType != 11) {
        enc = vmArr(dictEnc)->elems;
        length = int32_t(std::min<int64_t>(vmArr(dictEnc)->h.length, 1 << 20));
    }
    DistEncodingBlock* b = r->encodingBlock;
    // Without an encoding the font fits only a record that has none either, as with composite and
    // CID fonts.
    if (!enc) return b ? 0 : 1;
    if (!b) return 0;
    const VmValue notdef = nameSystem(ctx, 0);
    VmValue mine[256];
    bool additions = false, removals = false;
    for (int32_t k = 0; k < 256; ++k) {
        // The record is not touched inside this loop, so a conflict or an interning error at any
        // code leaves it as it was.
        if (entryName(ctx, enc, length, k, notdef, &mine[k])) return 0;
        if (mine[k] == b->base[k]) continue;
        if (b->base[k] == notdef) additions = true;
        else if (mine[k] == notdef) removals = true;
        else return 0;
    }
    if (additions && !removals) {
        for (int k = 0; k < 256; ++k) b->base[k] = b->encoding[k] = mine[k];
        // Without the DOM adapter, a record whose encoding has grown is written as a subset.
        if (!KPL::domAdapterActive(ctx)) r->captureFlags |= DIST_FONT_SUBSET;
    } else if (additions) {
        // Codes that the font leaves out keep the record's glyphs, so text already shown with them
        // stays right.
        for (int32_t k = 0; k < std::min<int32_t>(length, 256); ++k)
            if (b->base[k] == notdef && mine[k] != notdef) b->base[k] = b->encoding[k] = mine[k];
    }
    return 1;
}

int distCheckFontEncoding(VmContext* ctx, DistContent* content, const DistInterpFont* font, DistFont* record) {
    return distEncodingCompatible(ctx, content, font, record);
}

// Searches in three rounds: the hinted record, the others from newest to oldest, then a looser
// pass for computed identities. first receives a record that matched in identity even if it was
// not usable, so the caller can link a new size to it. The encoding test may extend the record
// that is returned.
DistFont* distFindFont(VmContext* ctx, DistContent* content, const DistInterpFont* font, int32_t variant, int mode,
                       int32_t hint, int32_t* first) {
    DistState* s = content->job;
    *first = -1;
    const FontNames names = namesOf(ctx, font);
    const bool marked = isTrue(get(ctx, font->dict, SN_Embedded)) || font->documentCid;
    const bool vertical = (mode & DIST_USE_VERTICAL) || (font->flags & 3) == 3;
    // Names are ignored when either side is marked as embedded by the document; identity, matrix
    // and encoding then decide.
    auto nameTest = [&](const DistFont* r) {
        // A font without a name (a Type 0 font made by composefont) matches a record without one.
        return marked || (r->captureFlags & DIST_FONT_EMBEDDED_MARK) || textIs(r->fontName, names.usedName) ||
               (!r->fontName && !proper(names.usedName)) ||
               (proper(r->replacingName) && r->replacingName == names.usedName);
    };
    auto verticalAgrees = [&](const DistFont* r) { return ((r->captureFlags & DIST_FONT_VERTICAL) != 0) == vertical; };
    // A hint is only a suggestion: -1, an old index or a record that does not fit leads on to the
    // full search.
    DistFont* h = recordAt(s, hint);
    if (h && !(h->captureFlags & DIST_FONT_MADE) && h->variant == variant &&
        distFontIdentityMatches(ctx, content, h, font)) {
        *first = h->index;
        // A CID record has no code table to compare, so the encoding test is left out for it.
        if (nameTest(h) && verticalAgrees(h) && distFontMatrixEqual(h, font) &&
            ((h->fontKindFlags & DIST_FONTKIND_CID) || distEncodingCompatible(ctx, content, font, h)))
            return h;
    }
    // The newest record is the likeliest to fit. The hinted one was tested above and is passed
    // over, and records flagged DIST_FONT_MADE are not shared.
    for (int32_t k = s->fontCount - 1; k >= 0; --k) {
        DistFont* r = s->fonts[k];
        if (!r || r == h || (r->captureFlags & DIST_FONT_MADE) || r->variant != variant ||
            !distFontIdentityMatches(ctx, content, r, font))
            continue;
        // Set once, so the hinted record, or else the newest match, becomes the parent.
        if (*first < 0) *first = r->index;
        if (nameTest(r) && verticalAgrees(r) && distFontMatrixEqual(r, font) &&
            distEncodingCompatible(ctx, content, font, r))
            return r;
    }
    // A stated UniqueID settles the matter: with no match so far the font needs a new record.
    if (font->identity < kComputedIdentity) return nullptr;
    // The last resort for fonts defined again under new identities.
    const VmValue paint = get(ctx, font->dict, SN_PaintType);
    VmValue key = 0;  // the font's own FontDirectory key, looked up once when a candidate needs it
    DistFont* candidate = nullptr;
    for (int32_t k = 0; k < s->fontCount; ++k) {
        DistFont* r = s->fonts[k];
        if (!r || (r->captureFlags & DIST_FONT_MADE)) continue;
        // The paint type is compared only when the font states one.
        if (vmIsInt(paint) && r->paintType != vmIntOf(paint)) continue;
        if (r->fontType != font->fontType || r->identity != font->identity) continue;
        if (((r->captureFlags & DIST_FONT_EMBEDDED_MARK) != 0) != marked) continue;
        if (!textIs(r->fontName, names.usedName)) continue;
        // For a standard font that is not embedded the glyphs come from the reader, so name and
        // encoding are enough.
        if (!(r->captureFlags & DIST_FONT_EMBED) && distIsBase14Name(r->fontName, std::strlen(r->fontName))) {
            if (distEncodingCompatible(ctx, content, font, r)) return r;
            continue;
        }
        // Any other record must be of type 2 with a program proven to be the same.
        if (r->fontType != 2 || !distSameFontProgram(ctx, r, font)) continue;
        if (distEncodingCompatible(ctx, content, font, r)) {
            // A record without a directory key is taken at once, as is one with the same key. One
            // with another key is kept as second best while the scan goes on; if several qualify,
            // the newest is returned.
            if (r->fontKey == VM_EMPTY) return r;
            // Looking up the key walks both directories, so it is put off until a record needs it.
            if (!key) key = distFontDirectoryKey(ctx, font->dict);
            if (r->fontKey == key) return r;
            candidate = r;
        }
        if (*first < 0) *first = r->index;
    }
    return candidate;
}
