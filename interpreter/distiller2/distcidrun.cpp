// Composite runs on the "@dist" layer: a string shown in a Type 0 font over
// a CIDFont becomes glyph entries (the code as shown, the CID, the code the
// PDF string carries), and each glyph built leaves its node, keyed by CID,
// in the CIDFont's record, whose widths and glyphs the font writer reads.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "disttextrun.h"
#include "distfonts.h"
#include "distprivate.h"
#include "distt1glyphs.h"
#include "distttglyphs.h"
#include "fonts.h"
#include "graphics.h"
#include "vmnames.h"

namespace {

int32_t roundMetric(double v) {
    if (!std::isfinite(v)) return 0;
    v = std::round(v);
    if (v > 2147483647.0) return 2147483647;
    if (v < -2147483647.0) return -2147483647;
    return int32_t(v);
}

// The CIDFont record behind a Type 0 record, followed through merges; null when it has none.
DistFont* descendantOf(DistContent* c, DistFont* t) {
    if (!t || t->fontType != 0) return nullptr;
    DistFont* d = distRunFont(c, t->descendantIndex);
    if (!d) return nullptr;
    return distFontRoot(c->job, d);
}

// The PDF string carries the code as shown only when the font keeps the document's CMap:
// an unembedded CIDFont under a predefined CMap. Otherwise the font is written with an
// Identity CMap and the string holds CIDs.
bool codesAsShown(DistContent* c, DistFont* t, DistFont* cid) {
    if (!(t->fontKindFlags & DIST_FONTKIND_PREDEFINED_CMAP) || !vmIsName(t->cmapName)) return false;
    return !(cid->captureFlags & DIST_FONT_EMBED) && distCMapIsPredefined(c, t->cmapName);
}

}  // namespace

DistFont* distPickFontRecord(DistContent* content, DistFont* runFont) {
    if (DistFont* d = descendantOf(content, runFont)) return d;
    return runFont;
}

void distFillGlyphEntry(DistGlyphEntry* entry, const FontStringGlyph& g, int32_t cidCount, bool asShown) {
    std::memset(entry, 0, sizeof *entry);
    int32_t cid = g.cid;
    int32_t glyph = g.glyph;
    // A CID past the font's count (or past what a CID can be) is shown as CID 0.
    if (cid < 0 || cid > 65535 || (cidCount > 0 && cid >= cidCount)) cid = glyph = 0;
    entry->glyphKey = vmInt(cid);
    entry->sourceKey = 0;
    entry->inputCode = int32_t(g.code);
    entry->inputLength = g.length;
    entry->unicode = 0;
    entry->simpleCode = -1;
    entry->simpleFont = -1;
    entry->glyphIndex = glyph;
    if (asShown) {
        entry->outputCode = int32_t(g.code);
        entry->outputLength = g.length;
    } else {
        entry->outputCode = cid;
        entry->outputLength = 2;
    }
}

int distPendingCompositeRun(VmContext* ctx, DistContent* c, DistTextRuns* R, FontRec* font,
                            const DistInterpFont* view, DistFont* record, VmValue text, VmValue selector) {
    DistFont* cid = distPickFontRecord(c, record);
    if (!cid || cid == record) return E_invalidfont;
    R->cidCount = 0;
    R->entryCursor = 0;
    if (!view->descendants.empty() && view->descendants[0].fontType == 11 && view->descendants[0].cidCount > 0)
        R->cidCount = view->descendants[0].cidCount;
    const bool asShown = codesAsShown(c, record, cid);
    DistRun& p = R->pending;
    if (!vmIsType(text, VT_STRING)) {
        // glyphshow of a CID: one entry, written as the CID.
        if (!vmIsInt(selector)) return E_typecheck;
        const int64_t v = vmIntOf(selector);
        FontStringGlyph g{};
        g.cid = v >= 0 && v <= 65535 ? int32_t(v) : 0;
        g.glyph = g.cid;
        g.code = uint32_t(g.cid);
        g.length = 2;
        auto* e = static_cast<DistGlyphEntry*>(memAlloc(ctx, sizeof(DistGlyphEntry)));
        if (!e) return E_VMerror;
        distFillGlyphEntry(e, g, R->cidCount, false);
        p.entries = e;
        p.entryCount = 1;
        p.ownEntries = 1;
        return 0;
    }
    const VmString* s = vmStr(text);
    const int32_t n = int32_t(s->h.length);
    if (n <= 0) return 0;
    // A character takes at least one byte: the string's length bounds the count.
    auto* glyphs = static_cast<FontStringGlyph*>(memAlloc(ctx, sizeof(FontStringGlyph) * size_t(n)));
    if (!glyphs) return E_VMerror;
    const int32_t count = fontStringToGlyphs(font, s->chars, n, glyphs, n);
    if (count <= 0) {
        memFree(ctx, glyphs);
        return count < 0 ? E_invalidfont : 0;
    }
    auto* entries = static_cast<DistGlyphEntry*>(memAlloc(ctx, sizeof(DistGlyphEntry) * size_t(count)));
    if (!entries) {
        memFree(ctx, glyphs);
        return E_VMerror;
    }
    const int32_t parts = fontRecDescendantCount(font);
    if (parts <= 1) {
        for (int32_t k = 0; k < count; ++k) distFillGlyphEntry(&entries[k], glyphs[k], R->cidCount, asShown);
        memFree(ctx, glyphs);
        p.entries = entries;
        p.entryCount = count;
        p.ownEntries = 1;
        return 0;
    }
    // Several descendants: a segment for each stretch of glyphs of one descendant, shown by the
    // descendant's record in its own text space, always by CID (each record has its own font).
    R->cidCount = 0;
    int32_t segments = 0;
    for (int32_t k = 0; k < count; ++k) {
        distFillGlyphEntry(&entries[k], glyphs[k], 0, false);
        if (k == 0 || glyphs[k].font != glyphs[k - 1].font) ++segments;
    }
    auto* list = static_cast<DistSplitSegment*>(memAllocZero(ctx, sizeof(DistSplitSegment) * size_t(segments)));
    float inner0[6], inverse0[6];
    fontRecDescendantMatrix(font, 0, inner0);
    int e = list ? 0 : E_VMerror;
    if (!e && gsMatrixInvert(inverse0, inner0) != 1) e = E_rangecheck;
    for (int32_t k = 0, at = 0; !e && k < count; ++at) {
        int32_t j = k + 1;
        while (j < count && glyphs[j].font == glyphs[k].font) ++j;
        const int32_t part = glyphs[k].font;
        if (part < 0 || part >= record->descendantCount || record->descendants[part].shownBy < 0) {
            e = E_invalidfont;
            break;
        }
        DistSplitSegment& g = list[at];
        g.font = record->descendants[part].shownBy;
        float inner[6];
        fontRecDescendantMatrix(font, part, inner);
        gsMatrixMultiply(g.matrix, inner, inverse0);
        g.matrix[4] = g.matrix[5] = 0;
        g.count = j - k;
        g.flags = DIST_SEGMENT_ENTRIES;
        g.entries = entries + k;
        k = j;
    }
    memFree(ctx, glyphs);
    if (e) {
        memFree(ctx, list);
        distFreeGlyphEntries(ctx, entries, count);
        return e;
    }
    R->segments = list;
    R->segmentCount = segments;
    R->segmentEntries = entries;
    R->segmentEntryCount = count;
    // The capture finds each glyph's entry in the run.
    p.entries = entries;
    p.entryCount = count;
    p.ownEntries = 0;
    return 0;
}

int distCaptureCompositeGlyph(VmContext* ctx, DistContent* c, DistFont* runFont, const GlyphRecord* g) {
    // The glyph of a composite font over several descendants is its descendant's.
    const int32_t part = g->font ? fontRecDescendant(g->font) : 0;
    DistFont* q = distPickFontRecord(c, runFont);
    if (part > 0) {
        q = nullptr;
        if (runFont->descendants && part < runFont->descendantCount)
            if (DistFont* d = distRunFont(c, runFont->descendants[part].record)) q = distFontRoot(c->job, d);
    }
    if (!q || q == runFont) return 0;
    DistTextRuns* R = c->textRuns;
    int32_t cid = vmIsInt(g->selector) && vmIntOf(g->selector) >= 0 && vmIntOf(g->selector) <= 65535
                      ? int32_t(vmIntOf(g->selector))
                      : 0;
    if (R && R->cidCount > 0 && cid >= R->cidCount) cid = 0;
    const VmValue key = vmInt(cid);
    if (distFontFindGlyph(c, q, key, 0, 1)) return 0;  // the first build of a glyph is kept
    // The glyph the CID selects, as the run's entries say: the glyphs are built in the string's order, so
    // the search goes on from the last one found and a string is walked once.
    int32_t glyphIndex = -1;
    if (R && R->pending.entries)
        for (int32_t k = R->entryCursor; k >= 0 && k < R->pending.entryCount; ++k)
            if (R->pending.entries[k].glyphKey == key) {
                glyphIndex = R->pending.entries[k].glyphIndex;
                R->entryCursor = k + 1;
                break;
            }
    float base[6] = {0.001f, 0, 0, 0.001f, 0, 0};
    if (g->font) distFontBaseMatrix(g->font, base);
    const double m0 = double(base[0]), m3 = double(base[3]);
    // An embedded CIDFontType 2 glyph keeps its data (from the descendant's GlyphDirectory, else the
    // program's glyf table) and brings the glyphs it is made of.
    const bool program = q->fontType == 11 && (q->captureFlags & DIST_FONT_EMBED) && glyphIndex >= 0;
    // The descendant's dictionary: its GlyphDirectory, and the Unicode values of its CIDs.
    VmValue descendant = VM_NULL;
    if (GsState* gs = gsCurrent(ctx); gs && vmIsType(gs->font, VT_DICT)) {
        const VmValue deps = dictGet(ctx, vmDictOf(gs->font), nameFromCString(ctx, "FDepVector"));
        if (vmIsType(deps, VT_ARRAY) && vmArr(deps)->h.length > part) descendant = objArrayGet(vmArr(deps), part);
    }
    DistTrueTypeGlyphs source{0, nullptr, 0, nullptr, 0};
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    bool haveSource = false;
    if (program) {
        VmValue directory = VM_EMPTY;
        if (vmIsType(descendant, VT_DICT))
            directory = dictGet(ctx, vmDictOf(descendant), nameFromCString(ctx, "GlyphDirectory"));
        size_t sfntLength = 0;
        if (vmIsType(directory, VT_ARRAY) || vmIsType(directory, VT_DICT)) {
            source.glyphDirectory = directory;
            haveSource = true;
        } else if (const uint8_t* sfnt = g->font ? fontRecSfnt(g->font, &sfntLength) : nullptr) {
            haveSource = distSfntGlyphs(sfnt, sfntLength, &source) == 0;
        }
        if (haveSource && !distTrueTypeGlyph(ctx, &source, glyphIndex, &bytes, &length)) length = 0;
        if (length > size_t(INT32_MAX)) length = 0;
    }
    // A document's CID font is shown by its W widths, which the program's own widths need not match.
    float documentWidth = 0;
    const bool byDocument = g->font && !g->vertical && fontRecCidWidth(g->font, cid, &documentWidth);
    const int32_t advance = roundMetric(double(byDocument ? documentWidth : g->w0[0]) * 1000 * m0);
    // OpenType data with CFF outlines: the glyph's charstring, flattened, and its font dictionary.
    uint8_t* flat = nullptr;
    int32_t flatLength = 0, fd = 0;
    if (program && !haveSource && g->font) {
        size_t sfntLength = 0;
        const uint8_t* sfnt = fontRecSfnt(g->font, &sfntLength);
        const uint8_t* cff = nullptr;
        size_t cffLength = 0;
        int32_t unitsPerEm = 1000, fdCount = 1;
        if (distSfntCffTable(sfnt, sfntLength, &cff, &cffLength, &unitsPerEm)) {
            // A bare program (a document's FontFile3) is shown by CID, as its charset keys the glyphs;
            // OpenType data by glyph position.
            if (cff == sfnt) glyphIndex = distCffGlyphOfCid(cff, cffLength, glyphIndex);
            const int collapse = (c->job->jobFlags & DIST_JOB_REMOVE_DUP_CNTRMASK) != 0;
            const int e = distCffGlyphProgram(ctx, cff, cffLength, glyphIndex, std::max(0.0, double(advance) * unitsPerEm / 1000),
                                              collapse, &flat, &flatLength, &fd, &fdCount);
            // A glyph that cannot be read gets a node without a program: the font then stays by name.
            if (e && e != E_invalidfont && e != E_limitcheck) return e;
            if (!e && !q->fdCopies) {
                fdCount = std::clamp(fdCount, 1, 256);
                auto* copies = static_cast<DistFdCopy*>(memCalloc(ctx, size_t(fdCount), sizeof(DistFdCopy)));
                if (!copies) {
                    memFree(ctx, flat);
                    return E_VMerror;
                }
                // The matrix each font DICT draws with, when the program states one; else the font's own
                // units per em (the writer states it under the Top DICT's 0.001).
                std::vector<float> stated(6 * size_t(fdCount));
                const int32_t known = distCffFontMatrices(cff, cffLength, stated.data(), fdCount);
                const float scale = 1.0f / float(unitsPerEm);
                for (int32_t k = 0; k < fdCount; ++k) {
                    float m[6] = {scale, 0, 0, scale, 0, 0};
                    if (k < known) {
                        const float* f = stated.data() + 6 * size_t(k);
                        const double det = double(f[0]) * f[3] - double(f[1]) * f[2];
                        // A matrix that draws nothing, or glyphs past any page, is not taken.
                        if (std::fabs(det) >= 1e-12 && std::fabs(det) <= 1.0) std::memcpy(m, f, sizeof m);
                    }
                    std::memcpy(copies[k].matrix, m, sizeof m);
                    std::memcpy(copies[k].normalisedMatrix, m, sizeof m);
                }
                q->fdCopies = copies;
                q->fdCount = fdCount;
            }
            if (!e && fd >= q->fdCount) fd = 0;
        }
    }
    // An embedded CID font of Type 1 charstrings: the CID's charstring, converted and flattened, and its
    // font dictionary.
    if (q->fontType == 9 && (q->captureFlags & DIST_FONT_EMBED) && g->font && !flat) {
        size_t sfntLength = 0;
        if (!fontRecSfnt(g->font, &sfntLength)) {
            const int e = distCidType1GlyphProgram(ctx, c, g->font, cid, &flat, &flatLength, &fd);
            // A glyph that cannot be read gets a node without a program: the font then stays by name.
            if (e && e != E_invalidfont && e != E_limitcheck) return e;
            if (e) {
                memFree(ctx, flat);
                flat = nullptr;
                flatLength = 0;
                fd = 0;
            }
            if (fd < 0 || fd >= q->fdCount) fd = 0;
        }
    }
    if (flat) {
        bytes = flat;
        length = size_t(flatLength);
    }
    DistGlyphNode* n = distFontNewGlyph(ctx, q, int32_t(length));
    if (!n) {
        memFree(ctx, flat);
        return E_VMerror;
    }
    if (length) std::memcpy(distGlyphCharstring(n), bytes, length);
    n->fdIndex = fd;
    memFree(ctx, flat);
    n->glyphKey = key;
    n->fontKey = 0;
    n->code = key;
    n->glyphIndex = q->fontType == 11 ? glyphIndex : -1;
    n->advance = advance;
    n->yAdvance = roundMetric(double(g->w0[1]) * 1000 * m3);
    n->verticalOrigin[0] = roundMetric(double(g->vx) * 1000 * m0);
    n->verticalOrigin[1] = roundMetric(double(g->vy) * 1000 * m3);
    n->verticalAdvance = roundMetric(double(g->w1y) * 1000 * m3);
    // An embedded CID font's program is a subset of the glyphs shown.
    if ((q->fontType == 9 || q->fontType == 11) && (q->captureFlags & DIST_FONT_EMBED)) q->captureFlags |= DIST_FONT_SUBSET;
    if (int e = distGlyphHashInsert(ctx, &q->glyphTable, n)) return e;
    if (int e = distGlyphNamesToUnicode(ctx, q, descendant, n)) return e;
    // A document's CID font: the text its ToUnicode map gives the CID.
    size_t textLength = 0;
    const uint8_t* text = g->font ? fontRecSourceText(g->font, cid, &textLength) : nullptr;
    if (int e = distSourceUnicode(ctx, g->font ? fontRecCidUnicode(g->font, cid) : 0, text, textLength, n)) return e;
    if (haveSource && length) return distCaptureGlyphComponents(ctx, c, q, q, &source, glyphIndex);
    return 0;
}
