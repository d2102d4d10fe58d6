// Composite fonts: the descendants of a Type 0 font and the records that
// show them, the Identity-H wrappers of CIDFonts, the CIDFontType 2 and
// Type 0 pair of a host font shown through a CMap, CIDSystemInfo, and the
// references to the program data the font writer embeds.
#include <cstring>
#include <string>

#include "distfont.h"
#include "distiller2.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

// 9, 10 and 11 are the PostScript FontType values of CIDFontType 0, 1 and 2.
bool isCidType(int32_t t) { return t == 9 || t == 10 || t == 11; }

// Out of range gives null, so the index -1 that stands for "no record" can be passed in without a
// check first.
DistFont* recordAt(DistState* s, int32_t index) {
    return index >= 0 && index < s->fontCount ? s->fonts[index] : nullptr;
}

// The result has three forms: a literal name, VM_NULL when the value is neither a name nor a
// string, or an error code from the interning, which callers must test with vmIsCode. The string
// is passed with its length because PostScript strings are counted, not null-terminated.
VmValue nameOfString(VmContext* ctx, VmValue v) {
    if (vmIsName(v)) return vmLiteral(v);
    if (!vmIsType(v, VT_STRING)) return VM_NULL;
    return nameIntern(ctx, vmStr(v)->chars, size_t(vmStr(v)->h.length));
}

const float kIdentity[6] = {1, 0, 0, 1, 0, 0};

// The old record is released and the field cleared before the new one is requested, so a failure
// in distSharedMatrix does not leave the font holding a reference it has already given up.
int setMatrix(VmContext* ctx, DistFont* r, const float* m) {
    std::memcpy(r->fontMatrix, m, sizeof r->fontMatrix);
    objRelease(ctx, r->matrixRecord);
    r->matrixRecord = 0;
    return distSharedMatrix(ctx, m, &r->matrixRecord);
}

}  // namespace

// Makes, or finds, the Type 0 record through which a CIDFont can be shown. With a model, the
// matrix, scale and name come from it; with none, the wrapper gets the identity matrix and no
// name, and the caller fills in the rest. A CIDFont that already has a wrapper gets that one back
// whatever the model is, so a caller that wants a second one must clear type0Wrapper first, as
// distCaptureType0 does.
int distType0Wrapper(VmContext* ctx, DistContent* content, DistFont* model, DistFont* cid, DistFont** out) {
    if (cid->type0Wrapper) {
        *out = cid->type0Wrapper;
        return 0;
    }
    DistFont* w = nullptr;
    if (int e = distNewFontRecord(ctx, content, 0, &w)) return e;
    // The embedding, subset and direction bits follow the CIDFont, not the model; DIST_FONT_MADE
    // is what distHostCidPair later looks for when it searches for a pair to reuse.
    w->captureFlags |= DIST_FONT_MADE | (cid->captureFlags & (DIST_FONT_EMBED | DIST_FONT_SUBSET | DIST_FONT_VERTICAL));
    w->descendantIndex = cid->index;
    if (model) {
        std::memcpy(w->fontMatrix, model->fontMatrix, sizeof w->fontMatrix);
        // Both records now hold the same matrix value, so the wrapper needs a reference of its
        // own.
        objAddRef(model->matrixRecord);
        w->matrixRecord = model->matrixRecord;
        w->glyphScale = model->glyphScale;
        if (model->fontName) {
            const size_t n = std::strlen(model->fontName);
            w->fontName = static_cast<char*>(memAlloc(ctx, n + 1));
            if (!w->fontName) return E_VMerror;
            std::memcpy(w->fontName, model->fontName, n + 1);
        }
        if (distBaseFontName(ctx, content, w, w->fontName,
                             (content->job->switches & DIST_SW_REPLACE_UNDERSCORES) != 0,
                             (w->captureFlags & DIST_FONT_SUBSET) != 0, 0, 0))
            return E_VMerror;
    } else {
        if (int e = setMatrix(ctx, w, kIdentity)) return e;
        w->glyphScale = 1.0f;
    }
    // Name makers return either a name or an error code in the same value, hence the test before
    // it is stored. Callers that have a real CMap overwrite this default.
    const VmValue idh = nameFromCString(ctx, "Identity-H");
    if (vmIsCode(idh)) return int(idh);
    w->cmapName = idh;
    // Linked only after every step that can fail, so the CIDFont never points at a half-made
    // wrapper.
    cid->type0Wrapper = w;
    *out = w;
    return 0;
}

// Works in two passes. The first captures each descendant as a record of its own; the second
// decides which Type 0 record shows it. A PDF Type 0 font has exactly one descendant, while a
// PostScript one may have several, so the composite record itself shows the first descendant and
// each further one is shown through a wrapper.
int distCaptureType0(VmContext* ctx, DistContent* content, const DistInterpFont* font, int mode, DistFont* r,
                     const char* usedName, int raw) {
    DistState* s = content->job;
    const int32_t n = int32_t(font->descendants.size());
    // At least one entry is requested, so that a null result means lack of memory even when the
    // font has no descendants.
    r->descendants = static_cast<DistDescendant*>(memCalloc(ctx, size_t(n ? n : 1), sizeof(DistDescendant)));
    if (!r->descendants) return E_VMerror;
    r->descendantCount = n;
    for (int32_t k = 0; k < n; ++k) {
        const DistInterpFont& d = font->descendants[size_t(k)];
        // The zeroes from memCalloc would name record 0, a real font. With -1 in place, an entry
        // that is not captured yet, or never will be because an earlier capture failed, reads as
        // "none".
        r->descendants[k] = DistDescendant{-1, -1, d.identity};
    }
    for (int32_t k = 0; k < n; ++k) {
        const DistInterpFont& d = font->descendants[size_t(k)];
        // Vertical writing is decided for each descendant: the bit of the composite's mode is
        // removed and set again only when both low flag bits are on, so a flags value of 2 alone
        // stays horizontal.
        int m = mode & ~DIST_USE_VERTICAL;
        if ((d.flags & 3) == 3) m |= DIST_USE_VERTICAL;
        int32_t index = -1;
        if (int e = distFindOrCaptureFont(ctx, content, &d, m, 0, nullptr, -1, &index)) return e;
        r = s->fonts[r->index];  // the list may have grown: the record stays where it is
        r->descendants[k].record = index;
    }
    const VmValue cmap = font->dict ? dictGetSysName(ctx, font->dict, SN_CMap) : VM_EMPTY;
    // Without a CMap the capture still succeeds, but every shownBy stays -1 and no wrappers are
    // made.
    if (!font->documentCid && !vmIsType(cmap, VT_DICT)) return 0;
    // A document's font names its CMap itself.
    const VmValue cmapName = font->documentCid ? font->cmapName : dictGetSysName(ctx, vmDictOf(cmap), SN_CMapName);
    for (int32_t k = 0; k < n; ++k) {
        DistFont* d = recordAt(s, r->descendants[k].record);
        if (!d) continue;
        DistFont* shows = nullptr;
        // The record that shows a descendant writes in the composite font's direction.
        const uint32_t direction = r->captureFlags & DIST_FONT_VERTICAL;
        if (k == 0) {
            shows = r;
        } else if (d->type0Wrapper && (d->type0Wrapper->captureFlags & DIST_FONT_VERTICAL) == direction) {
            // A wrapper of the right direction is taken as it stands: the continue skips the CMap
            // and embedding updates below.
            r->descendants[k].shownBy = d->type0Wrapper->index;
            continue;
        } else {
            // A wrapper of the other direction stays the CIDFont's own; this one is not kept.
            DistFont* kept = d->type0Wrapper;
            // distType0Wrapper returns an existing wrapper at once, so the link is hidden to force
            // a new record. It is put back before the result is tested, so it survives a failure
            // too. When there was none, the new wrapper stays linked as the CIDFont's own.
            d->type0Wrapper = nullptr;
            const int made = distType0Wrapper(ctx, content, r, d, &shows);
            if (kept) d->type0Wrapper = kept;
            if (made) return made;
            // The wrapper was made with the CIDFont's direction; the composite font's replaces it.
            shows->captureFlags = (shows->captureFlags & ~DIST_FONT_VERTICAL) | direction;
            // The name copied from the model gives way to the one used for the composite font, and
            // the base name is then built again from it with this record's variant. The pointer is
            // cleared at once so that a failed allocation leaves no freed name in the record.
            memFree(ctx, shows->fontName);
            shows->fontName = nullptr;
            if (usedName) {
                const size_t len = std::strlen(usedName);
                shows->fontName = static_cast<char*>(memAlloc(ctx, len + 1));
                if (!shows->fontName) return E_VMerror;
                std::memcpy(shows->fontName, usedName, len + 1);
            }
            if (distBaseFontName(ctx, content, shows, shows->fontName, (s->switches & DIST_SW_REPLACE_UNDERSCORES) != 0,
                                 (shows->captureFlags & DIST_FONT_SUBSET) != 0, r->variant, raw))
                return E_VMerror;
        }
        r->descendants[k].shownBy = shows->index;
        // Only a CID descendant is selected through the CMap. For the first descendant these lines
        // set up the composite record itself; for a wrapper they replace its Identity-H.
        if (d->fontKindFlags & DIST_FONTKIND_CID || isCidType(d->fontType)) {
            shows->descendantIndex = d->index;
            shows->cmapName = vmIsName(cmapName) ? vmLiteral(cmapName) : VM_EMPTY;
            // Cleared first because the bit must describe the CMap just stored, not one the record
            // had before.
            shows->fontKindFlags &= ~DIST_FONTKIND_PREDEFINED_CMAP;
            if (vmIsName(cmapName) && distCMapIsPredefined(content, shows->cmapName))
                shows->fontKindFlags |= DIST_FONTKIND_PREDEFINED_CMAP;
        }
        // Whether the Type 0 record counts as embedded depends solely on the descendant it shows,
        // since that record carries the program.
        shows->captureFlags = (shows->captureFlags & ~DIST_FONT_EMBED) | (d->captureFlags & DIST_FONT_EMBED);
    }
    return 0;
}

// Fills registry, ordering and supplement from the reader's values for a document's CID font, else
// from the font's CIDSystemInfo dictionary. A registry of "Auto" becomes "Adobe" on both paths.
// Missing values differ: a document's font falls back to Adobe, Identity and 0, while a dictionary
// without a string Registry or Ordering leaves that field as it was and a non-integer Supplement
// gives -1.
int distCidSystemInfo(VmContext* ctx, const DistInterpFont* font, DistFont* r) {
    if (font->documentCid) {
        // The document's CIDSystemInfo, as the reader kept it (printable text, bounded).
        const std::string registry = font->registry.empty() ? "Adobe" : font->registry;
        const std::string ordering = font->ordering.empty() ? "Identity" : font->ordering;
        const VmValue reg = nameFromCString(ctx, registry == "Auto" ? "Adobe" : registry.c_str());
        if (vmIsCode(reg)) return int(reg);
        const VmValue ord = nameFromCString(ctx, ordering.c_str());
        if (vmIsCode(ord)) return int(ord);
        // Stored only once both names exist, so an error leaves the record's values untouched.
        r->registry = reg;
        r->ordering = ord;
        r->supplement = font->supplement >= 0 ? font->supplement : 0;
        return 0;
    }
    const VmValue csi = font->dict ? dictGetSysName(ctx, font->dict, SN_CIDSystemInfo) : VM_EMPTY;
    // A missing dictionary is an error here, unlike missing entries inside it.
    if (!vmIsType(csi, VT_DICT)) return E_invalidfont;
    VmDict* d = vmDictOf(csi);
    const VmValue reg = dictGetSysName(ctx, d, SN_Registry);
    if (vmIsType(reg, VT_STRING)) {
        const VmString* s = vmStr(reg);
        const VmValue n = s->h.length == 4 && std::memcmp(s->chars, "Auto", 4) == 0 ? nameFromCString(ctx, "Adobe")
                                                                                     : nameOfString(ctx, reg);
        if (vmIsCode(n)) return int(n);
        r->registry = n;
    }
    const VmValue ord = dictGetSysName(ctx, d, SN_Ordering);
    if (vmIsType(ord, VT_STRING)) {
        const VmValue n = nameOfString(ctx, ord);
        if (vmIsCode(n)) return int(n);
        r->ordering = n;
    }
    const VmValue sup = dictGetSysName(ctx, d, SN_Supplement);
    r->supplement = vmIsInt(sup) ? vmIntOf(sup) : -1;
    return 0;
}

namespace {

// The GDBytes-byte glyph index of a CID from the CIDMap (a string or an array of strings, read as one run).
int readCidMap(VmValue map, int64_t offset, int32_t gdBytes, uint32_t* out) {
    *out = 0;
    // Bytes are joined high byte first, and each is looked up from the start of the map, so an
    // entry may begin in one string of an array and end in the next. With strings of 4 and 6 bytes
    // and two-byte entries, CID 2 starts at offset 4: that is past the first string, so 4 is
    // subtracted and byte 0 of the second is read.
    for (int32_t b = 0; b < gdBytes; ++b) {
        int64_t at = offset + b;
        const uint8_t* byte = nullptr;
        if (vmIsType(map, VT_STRING)) {
            if (at < vmStr(map)->h.length) byte = vmStr(map)->chars + at;
        } else if (vmIsType(map, VT_ARRAY)) {
            const VmArray* a = vmArr(map);
            for (int64_t k = 0; k < a->h.length && !byte; ++k) {
                const VmValue e = a->elems[k];
                if (!vmIsType(e, VT_STRING)) return E_typecheck;
                const int64_t len = vmStr(e)->h.length;
                if (at < len) byte = vmStr(e)->chars + at;
                else at -= len;
            }
        } else {
            return E_typecheck;
        }
        if (!byte) return E_rangecheck;  // the map is shorter than CIDCount entries
        *out = (*out << 8) | *byte;
    }
    return 0;
}

// Gives the record its TrueType data, sharing one string between records that carry the same
// program. Sharing needs the same font type, definition id and font name and equal bytes; a record
// without a name never shares.
int trueTypeRefs(VmContext* ctx, DistContent* content, const DistInterpFont* font, DistFont* r) {
    r->unitsPerEm = font->unitsPerEm;
    r->afterDescender = font->lineGap;
    r->definitionId = font->definitionId;
    DistState* s = content->job;
    for (int32_t k = 0; k < s->fontCount; ++k) {
        DistFont* o = s->fonts[k];
        if (!o || o == r || o->fontType != r->fontType || o->definitionId != r->definitionId) continue;
        if (!o->fontName || !r->fontName || std::strcmp(o->fontName, r->fontName) != 0) continue;
        if (!vmIsType(o->programData, VT_STRING)) continue;
        const VmString* d = vmStr(o->programData);
        if (d->h.length != font->trueTypeLength ||
            (font->trueTypeLength && std::memcmp(d->chars, font->trueType, size_t(font->trueTypeLength)) != 0))
            continue;
        // Both sides are marked, since the record found may have been the only user until now.
        o->captureFlags |= DIST_FONT_SHARED_DATA;
        r->captureFlags |= DIST_FONT_SHARED_DATA;
        // The reference is added before the old one is released, so the string survives even if
        // both fields already hold the same value.
        objAddRef(o->programData);
        objRelease(ctx, r->programData);
        r->programData = o->programData;
        r->glyphCount = o->glyphCount;
        return 0;
    }
    // With neither a match nor data the record keeps its programData and glyphCount, and the call
    // succeeds.
    if (!font->trueType) return 0;
    VmString* data = vmNewStringFrom(ctx, font->trueType, size_t(font->trueTypeLength), 8);
    if (!data) return E_VMerror;
    objRelease(ctx, r->programData);
    r->programData = vmVal(data);
    r->glyphCount = font->glyphCount;
    return 0;
}

}  // namespace

// Moves the program data from the interpreter font, whose values are valid only while its
// dictionary lives, into values the record owns. The record's font type picks the form, and types
// not listed need nothing.
int distFontProgramRefs(VmContext* ctx, DistContent* content, const DistInterpFont* font, DistFont* r) {
    switch (r->fontType) {
    case 2: {
        const VmValue src = font->cffData;
        // A Type 1 program read from PostScript has no CFF data: the writer takes its dictionary.
        if (src == 0) return 0;
        if (vmIsType(src, VT_STRING)) {
            // A string is copied, so later changes to the interpreter's string do not reach the
            // record; a file can only be shared, by taking a reference.
            VmString* copy = vmNewStringFrom(ctx, vmStr(src)->chars, size_t(vmStr(src)->h.length), 8);
            if (!copy) return E_VMerror;
            objRelease(ctx, r->programData);
            r->programData = vmVal(copy);
        } else if (vmIsType(src, VT_FILE)) {
            objAddRef(src);
            objRelease(ctx, r->programData);
            r->programData = src;
        } else {
            return E_invalidfont;
        }
        r->cffValues[0] = font->cffValues[0];
        r->cffValues[1] = font->cffValues[1];
        r->cffInteger = font->cffInteger;
        return 0;
    }
    case 9: {
        const size_t n = font->fds.size();
        if (n == 0) return 0;
        auto* copies = static_cast<DistFdCopy*>(memCalloc(ctx, n, sizeof(DistFdCopy)));
        if (!copies) return E_VMerror;
        memFree(ctx, r->fdCopies);
        r->fdCopies = copies;
        r->fdCount = int32_t(n);
        static const float kThousandth[6] = {0.001f, 0, 0, 0.001f, 0, 0};
        for (size_t k = 0; k < n; ++k) {
            DistFdCopy& c = copies[k];
            c = font->fds[k];
            std::memcpy(c.normalisedMatrix, c.matrix, sizeof c.matrix);
            // A matrix already equal to 0.001 0 0 0.001 0 0 is left as copied, and so are all
            // matrices when this bit is set.
            if (!(content->job->offTulnOptimizations & 33554432) &&
                std::memcmp(c.matrix, kThousandth, sizeof kThousandth) != 0) {
                // The determinant tells the two usual scales apart. A matrix of 0.002 0 0 0.002
                // has 0.000004 and becomes the thousandth matrix; one of 1 0 0 1 has 1 and becomes
                // the identity. The original stays in matrix beside the replacement.
                const float det = c.matrix[0] * c.matrix[3] - c.matrix[1] * c.matrix[2];
                std::memcpy(c.normalisedMatrix, (det <= 0.001f && det >= -0.001f) ? kThousandth : kIdentity,
                            sizeof c.normalisedMatrix);
                c.normalised = 1;
            }
        }
        return 0;
    }
    case 11: {
        const int32_t count = font->cidCount, gd = font->gdBytes;
        // Dropped before the checks, so after an error the field reads 0 and not an outdated map.
        objRelease(ctx, r->cidToGidMap);
        r->cidToGidMap = 0;
        // The map written has two bytes for each CID, high byte first, whatever form the source
        // has. 65536 entries cover all two-byte CIDs, and four bytes are the most that readCidMap
        // can join in its 32-bit result.
        if (count < 0 || count > 65536 || gd < 0 || gd > 4) return E_rangecheck;
        if (font->cidGlyphs) {
            // A document's CIDToGIDMap, as the reader read it.
            const std::vector<uint16_t>& glyphs = *font->cidGlyphs;
            if (int64_t(glyphs.size()) < count) return E_rangecheck;
            VmString* map = vmNewString(ctx, int64_t(count) * 2, 8);
            if (!map) return E_VMerror;
            for (int32_t cid = 0; cid < count; ++cid) {
                // For example, glyph 258 for CID 3 puts 1 in byte 6 and 2 in byte 7.
                map->chars[2 * cid] = uint8_t(glyphs[size_t(cid)] >> 8);
                map->chars[2 * cid + 1] = uint8_t(glyphs[size_t(cid)]);
            }
            r->cidToGidMap = vmVal(map);
        } else if (vmIsType(font->cidMap, VT_STRING) && gd == 2) {
            // A string with two-byte entries already has the output layout, so it is copied whole;
            // bytes beyond count entries are left out.
            if (vmStr(font->cidMap)->h.length < int64_t(count) * 2) return E_rangecheck;
            VmString* copy = vmNewStringFrom(ctx, vmStr(font->cidMap)->chars, size_t(count) * 2, 8);
            if (!copy) return E_VMerror;
            r->cidToGidMap = vmVal(copy);
        } else if (vmIsType(font->cidMap, VT_STRING) || vmIsType(font->cidMap, VT_ARRAY)) {
            VmString* map = vmNewString(ctx, int64_t(count) * 2, 8);
            if (!map) return E_VMerror;
            for (int32_t cid = 0; cid < count; ++cid) {
                uint32_t glyph = 0;
                if (int e = readCidMap(font->cidMap, int64_t(cid) * gd, gd, &glyph)) {
                    // The new map is not yet in the record, so it has to be released here.
                    objRelease(ctx, vmVal(map));
                    return e;
                }
                map->chars[2 * cid] = uint8_t(glyph >> 8);
                map->chars[2 * cid + 1] = uint8_t(glyph);
            }
            r->cidToGidMap = vmVal(map);
        } else if (vmIsInt(font->cidMap) || vmIsType(font->cidMap, VT_DICT)) {
            // An integer is added to every CID; a dictionary maps CIDs to glyphs (0 for the others).
            VmString* map = vmNewString(ctx, int64_t(count) * 2, 8);
            if (!map) return E_VMerror;
            for (int32_t cid = 0; cid < count; ++cid) {
                int64_t glyph = 0;
                if (vmIsInt(font->cidMap)) {
                    // With 5 as the CIDMap, CID 3 gives glyph 8. With -5 it gives -2, which the
                    // range test below turns into glyph 0.
                    glyph = int64_t(cid) + vmIntOf(font->cidMap);
                } else {
                    const VmValue g = dictGet(ctx, vmDictOf(font->cidMap), vmInt(cid));
                    glyph = vmIsInt(g) ? vmIntOf(g) : 0;
                }
                if (glyph < 0 || glyph > 65535) glyph = 0;
                map->chars[2 * cid] = uint8_t(glyph >> 8);
                map->chars[2 * cid + 1] = uint8_t(glyph);
            }
            r->cidToGidMap = vmVal(map);
        }
        // A map in which every CID is its own glyph is dropped.
        if (r->cidToGidMap) {
            const VmString* m = vmStr(r->cidToGidMap);
            bool identity = true;
            // The first CID that differs ends the loop. An empty map, with count 0, also passes as
            // the identity. Dropping it matters to readers of the record, for whom 0 in
            // cidToGidMap means the identity.
            for (int32_t cid = 0; cid < count && identity; ++cid)
                identity = ((uint32_t(m->chars[2 * cid]) << 8) | m->chars[2 * cid + 1]) == uint32_t(cid);
            if (identity) {
                objRelease(ctx, r->cidToGidMap);
                r->cidToGidMap = 0;
            }
        }
        return trueTypeRefs(ctx, content, font, r);
    }
    case 42:
        return trueTypeRefs(ctx, content, font, r);
    default:
        return 0;
    }
}

// "Adobe-Japan1-6" has its hyphens at 5 and 12, giving registry "Adobe", ordering "Japan1" and
// supplement 6. None of the three parts may be empty, and a third hyphen fails the digit test. The
// outputs are written only when everything has succeeded.
int distParseCidCharset(VmContext* ctx, VmValue charset, VmValue* registry, VmValue* ordering, int32_t* supplement) {
    std::string text;
    if (vmIsName(charset)) text.assign(nameText(charset), nameLength(charset));
    else if (vmIsType(charset, VT_STRING)) text.assign(reinterpret_cast<const char*>(vmStr(charset)->chars), size_t(vmStr(charset)->h.length));
    else return E_typecheck;
    const size_t a = text.find('-');
    const size_t b = a == std::string::npos ? a : text.find('-', a + 1);
    if (a == std::string::npos || b == std::string::npos || a == 0 || b == a + 1 || b + 1 >= text.size())
        return E_typecheck;
    const std::string sup = text.substr(b + 1);
    int64_t value = 0;
    for (char c : sup) {
        // Testing the value before it is multiplied bounds the result: at most 100000000 * 10 + 9
        // = 1000000009, which fits the int32_t it is stored in.
        if (c < '0' || c > '9' || value > 100000000) return E_typecheck;
        value = value * 10 + (c - '0');
    }
    const VmValue reg = nameIntern(ctx, text.data(), a);
    if (vmIsCode(reg)) return int(reg);
    const VmValue ord = nameIntern(ctx, text.data() + a + 1, b - a - 1);
    if (vmIsCode(ord)) return int(ord);
    *registry = reg;
    *ordering = ord;
    *supplement = int32_t(value);
    return 0;
}

// Gives a host font shown through a CMap its two made records: a type 11 CIDFont and the Type 0
// wrapper over it. The caller gets the wrapper's index, while the record itself remembers the
// CIDFont in pairCidFont. Needs host information with a cidcharset, else typecheck.
int distHostCidPair(VmContext* ctx, DistContent* content, DistFont* record, int32_t* index) {
    DistState* s = content->job;
    const DistHostFontInfo* h = record->host;
    if (!h || !h->cidcharset) return E_typecheck;
    const int32_t style = DIST_FD_ITALIC | DIST_FD_FORCEBOLD;
    for (int32_t k = 0; k < s->fontCount; ++k) {
        DistFont* w = s->fonts[k];
        if (!w || w->fontType != 0 || !(w->captureFlags & DIST_FONT_MADE)) continue;
        // A pair is reused only when host font key, CMap and the italic and bold bits all agree,
        // because those bits also went into the pair's base names as a style suffix.
        if ((w->descriptorFlags & style) != (record->descriptorFlags & style)) continue;
        if (w->hostFontKey != h->hostFontKey || w->cmapName != vmLiteral(h->cmapName)) continue;
        DistFont* d = recordAt(s, w->descendantIndex);
        if (!d || d->fontType != 11 || !(d->captureFlags & DIST_FONT_MADE)) continue;
        // Only this record's link is set; the CIDFont's partnerIndex goes on naming the record the
        // pair was first made for.
        record->pairCidFont = d->index;
        *index = w->index;
        return 0;
    }
    const int32_t recordIndex = record->index;
    DistFont* d = nullptr;
    if (int e = distNewFontRecord(ctx, content, 11, &d)) return e;
    // Making a record can grow the job's list, so the record is fetched again by its index.
    record = s->fonts[recordIndex];
    d->captureFlags |= DIST_FONT_MADE;
    d->fontKindFlags |= DIST_FONTKIND_CID;
    if (int e = distParseCidCharset(ctx, record->host->cidcharset, &d->registry, &d->ordering, &d->supplement))
        return e;
    DistFont* w = nullptr;
    // No model is passed: the name, CMap, scale and style are all set below from the host's
    // information and the record.
    if (int e = distType0Wrapper(ctx, content, nullptr, d, &w)) return e;
    // The wrapper needs these flags as well, since the search above compares the style bits on the
    // Type 0 record.
    d->descriptorFlags = w->descriptorFlags = record->descriptorFlags;
    d->italicAngle = record->italicAngle;
    std::memcpy(d->fontBBox, record->fontBBox, sizeof d->fontBBox);
    d->ascent = record->ascent;
    d->descent = record->descent;
    d->capHeight = record->capHeight;
    d->xHeight = record->xHeight;
    d->stemH = record->stemH;
    d->stemV = record->stemV;
    d->captureFlags |= record->captureFlags & DIST_FONT_BBOX_UNKNOWN;
    std::string name = "unnamed";
    if (vmIsName(h->psfontname)) name.assign(nameText(h->psfontname), nameLength(h->psfontname));
    else if (vmIsType(h->psfontname, VT_STRING))
        name.assign(reinterpret_cast<const char*>(vmStr(h->psfontname)->chars), size_t(vmStr(h->psfontname)->h.length));
    w->fontName = static_cast<char*>(memAlloc(ctx, name.size() + 1));
    if (!w->fontName) return E_VMerror;
    std::memcpy(w->fontName, name.c_str(), name.size() + 1);
    const int replace = (s->switches & DIST_SW_REPLACE_UNDERSCORES) != 0;
    // The wrapper's subset flag was taken from D, which is neither embedded nor subset.
    if (int e = distBaseFontName(ctx, content, w, name.c_str(), replace, 0, 0, 0)) return e;
    if (int e = distBaseFontName(ctx, content, d, name.c_str(), replace, 0, 0, 0)) return e;
    if (record->descriptorFlags & style) {
        if (int e = distAppendStyleSuffix(ctx, &w->baseFontName, record->descriptorFlags)) return e;
        if (int e = distAppendStyleSuffix(ctx, &d->baseFontName, record->descriptorFlags)) return e;
    }
    const VmValue cmap = vmLiteral(h->cmapName);
    // Vertical CMaps are recognised by the usual naming convention: Identity-V ends in V,
    // Identity-H does not. Both records must carry the direction.
    if (vmIsName(cmap) && nameLength(cmap) > 0 && nameText(cmap)[nameLength(cmap) - 1] == 'V') {
        w->captureFlags |= DIST_FONT_VERTICAL;
        d->captureFlags |= DIST_FONT_VERTICAL;
    }
    w->descendantIndex = d->index;
    // Replaces the Identity-H set by distType0Wrapper. The literal form is stored because the
    // search above compares against a literal name.
    w->cmapName = vmIsName(cmap) ? cmap : VM_EMPTY;
    if (vmIsName(cmap) && distCMapIsPredefined(content, cmap)) w->fontKindFlags |= DIST_FONTKIND_PREDEFINED_CMAP;
    if (int e = setMatrix(ctx, d, kIdentity)) return e;
    d->glyphScale = record->glyphScale;
    if (int e = setMatrix(ctx, w, kIdentity)) return e;
    // Overrides the 1.0 that distType0Wrapper sets when it has no model.
    w->glyphScale = 0.001f;
    // Stored on the wrapper so that the next record with the same host font key and CMap finds
    // this pair instead of making another.
    objAddRef(h->hostFontKey);
    objRelease(ctx, w->hostFontKey);
    w->hostFontKey = h->hostFontKey;
    d->partnerIndex = record->index;
    record->pairCidFont = d->index;
    *index = w->index;
    return 0;
}
