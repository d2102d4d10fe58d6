// Glyph capture: every glyph the font machinery builds for a text run is
// announced by control 0x10401 (and 0x10402 when it is done); the first of a
// nesting leaves a glyph node with its metrics in the run's font record and
// the width of its code in the record's width table.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "disttextrun.h"
#include "distfonts.h"
#include "distt1glyphs.h"
#include "distttglyphs.h"
#include "distprivate.h"
#include "domadapter.h"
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

DistFont* rootOf(DistContent* c, DistFont* f) {
    for (int guard = 0; f && f->mergeParent >= 0 && guard < 64; ++guard) {
        DistFont* p = distRunFont(c, f->mergeParent);
        if (!p || p == f) break;
        f = p;
    }
    return f;
}

bool isNotdef(VmValue v) { return vmIsName(v) && nameLength(v) == 7 && std::memcmp(nameText(v), ".notdef", 7) == 0; }

}  // namespace

// A glyph's value in the font's FontInfo GlyphNames2Unicode: two bytes an integer, an even four or
// more a UTF-16 string (a global copy); any string lists the glyph.
int distGlyphNamesUnicode(VmContext* ctx, VmValue font, VmValue key, VmValue* unicode, bool* listed) {
    *unicode = VM_EMPTY;
    *listed = false;
    if (!vmIsType(font, VT_DICT)) return 0;
    const VmValue info = dictGet(ctx, vmDictOf(font), nameFromCString(ctx, "FontInfo"));
    if (!vmIsType(info, VT_DICT)) return 0;
    const VmValue map = dictGet(ctx, vmDictOf(info), nameFromCString(ctx, "GlyphNames2Unicode"));
    if (!vmIsType(map, VT_DICT)) return 0;
    const VmValue v = dictGet(ctx, vmDictOf(map), key);
    if (!vmIsType(v, VT_STRING)) return 0;
    const VmString* s = vmStr(v);
    *listed = true;
    if (s->h.length == 2) {
        *unicode = vmInt(s->chars[0] * 256 + s->chars[1]);
    } else if (s->h.length >= 4 && s->h.length % 2 == 0) {
        VmString* copy = vmNewStringFrom(ctx, s->chars, size_t(s->h.length), 8);
        if (!copy) return E_VMerror;
        *unicode = vmVal(copy);
    }
    return 0;
}

// The value a document's ToUnicode map gives: an integer, or a string of UTF-16 units (a global
// copy) for a text of several code points and above U+FFFF; the node keeps a value it already has.
int distSourceUnicode(VmContext* ctx, uint32_t u, const uint8_t* text, size_t textLength, DistGlyphNode* node) {
    if (!u || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF) || node->unicode != VM_EMPTY) return 0;
    if (text && textLength >= 2 && textLength % 2 == 0) {
        VmString* copy = vmNewStringFrom(ctx, text, textLength, 8);
        if (!copy) return E_VMerror;
        node->unicode = vmVal(copy);
        return 0;
    }
    if (u <= 0xFFFF) {
        node->unicode = vmInt(int32_t(u));
        return 0;
    }
    const uint32_t v = u - 0x10000, high = 0xD800 + (v >> 10), low = 0xDC00 + (v & 0x3FF);
    const uint8_t units[4] = {uint8_t(high >> 8), uint8_t(high), uint8_t(low >> 8), uint8_t(low)};
    VmString* pair = vmNewStringFrom(ctx, units, 4, 8);
    if (!pair) return E_VMerror;
    node->unicode = vmVal(pair);
    return 0;
}

// The node takes that value, and a listed glyph marks the record.
int distGlyphNamesToUnicode(VmContext* ctx, DistFont* record, VmValue font, DistGlyphNode* node) {
    VmValue unicode;
    bool listed;
    if (int e = distGlyphNamesUnicode(ctx, font, node->glyphKey, &unicode, &listed)) return e;
    if (listed) record->captureFlags |= DIST_FONT_GLYPHNAMES2UNICODE;
    if (node->unicode == VM_EMPTY) node->unicode = unicode;
    else objRelease(ctx, unicode);
    return 0;
}

namespace {

// The glyph index of a TrueType-based glyph: its CharStrings entry, else .notdef's, else 0; -1
// for a glyph known by its code alone.
int32_t trueTypeIndex(VmContext* ctx, VmValue font, VmValue key) {
    if (!vmIsName(key)) return -1;
    if (!vmIsType(font, VT_DICT)) return 0;
    const VmValue cs = dictGet(ctx, vmDictOf(font), nameFromCString(ctx, "CharStrings"));
    if (!vmIsType(cs, VT_DICT)) return 0;
    VmValue v = dictGet(ctx, vmDictOf(cs), key);
    if (!vmIsInt(v)) v = dictGet(ctx, vmDictOf(cs), nameFromCString(ctx, ".notdef"));
    if (!vmIsInt(v) || vmIntOf(v) < 0 || vmIntOf(v) > 65535) return 0;
    return int32_t(vmIntOf(v));
}

// The GlyphDirectory entry of a glyph index (entry 0 when it has none): a
// string, VM_EMPTY without a GlyphDirectory, or VM_NULL for an entry of any
// other type.
VmValue directoryEntry(VmContext* ctx, VmValue directory, int32_t index) {
    VmValue v = VM_EMPTY;
    if (vmIsType(directory, VT_ARRAY)) {
        VmArray* a = vmArr(directory);
        v = index >= 0 && index < a->h.length ? objArrayGet(a, index) : VM_EMPTY;
        if ((v == VM_EMPTY || v == VM_NULL) && a->h.length > 0) v = objArrayGet(a, 0);
    } else if (vmIsType(directory, VT_DICT)) {
        v = dictGet(ctx, vmDictOf(directory), vmInt(index));
        if (v == VM_EMPTY || v == VM_NULL) v = dictGet(ctx, vmDictOf(directory), vmInt(0));
    } else {
        return VM_EMPTY;
    }
    return vmIsType(v, VT_STRING) ? v : VM_NULL;
}

// A node made only as a component of other glyphs: every metric -1.
bool componentNode(const DistGlyphNode* n) { return distComponentGlyph(n); }

// Takes out the node (the one given, or the component node of that glyph index) made for a
// component only, so that the glyph is captured afresh with its metrics.
int dropComponentNode(VmContext* ctx, DistFont* q, const DistGlyphNode* node, int32_t index) {
    for (DistGlyphNode** at = &q->glyphs; *at; at = &(*at)->next) {
        DistGlyphNode* n = *at;
        if (!componentNode(n) || (node ? n != node : (index < 0 || n->glyphIndex != index))) continue;
        if (int e = distGlyphHashRemove(ctx, &q->glyphTable, n)) return e;
        *at = n->next;
        distFreeGlyph(ctx, n);
        return 0;
    }
    return 0;
}

// The glyph's setcachedevice box in the record's units (thousandths of an em for Type 1 and
// TrueType-based records: through the font's matrix, times 1000) widens the box of a record that
// makes its box from its glyphs; the first glyph sets its x extent, and its y extent where the
// glyph passes the baseline.
void updateFontBBox(const GlyphRecord* g, DistFont* r, DistFont* q) {
    if (!(r->captureFlags & DIST_FONT_BBOX_UNKNOWN) || !q) return;
    float b[4] = {g->bbox[0], g->bbox[1], g->bbox[2], g->bbox[3]};
    if (b[0] == b[2] && b[1] == b[3]) return;  // a glyph that marks nothing
    const int32_t kind = r->fontType;
    if (kind == 1 || kind == 2 || kind == 42 || kind == 11) {
        float m[6] = {0.001f, 0, 0, 0.001f, 0, 0};
        if (g->font) distFontBaseMatrix(g->font, m);
        const float x0 = b[0], y0 = b[1], x1 = b[2], y1 = b[3];
        b[0] = 1000 * (x0 * m[0] + y0 * m[2]);
        b[1] = 1000 * (x0 * m[1] + y0 * m[3]);
        b[2] = 1000 * (x1 * m[0] + y1 * m[2]);
        b[3] = 1000 * (x1 * m[1] + y1 * m[3]);
    }
    for (float v : b)
        if (!std::isfinite(v)) return;
    if (b[0] > b[2]) std::swap(b[0], b[2]);
    if (b[1] > b[3]) std::swap(b[1], b[3]);
    float* box = q->fontBBox;
    if (q->captureFlags & DIST_FONT_BBOX_VALID) {
        box[0] = std::fmin(box[0], b[0]);
        box[1] = std::fmin(box[1], b[1]);
        box[2] = std::fmax(box[2], b[2]);
        box[3] = std::fmax(box[3], b[3]);
        return;
    }
    box[0] = b[0];
    box[2] = b[2];
    if (b[1] < 0) box[1] = b[1];
    if (b[3] > 0) box[3] = b[3];
    q->captureFlags |= DIST_FONT_BBOX_VALID;
}

// The box of the record that shares R's (a CIDFont made from R), when it makes its box from its glyphs
// too, widened by Q's.
void shareFontBBox(DistState* s, const DistFont* r, const DistFont* q) {
    if (r->pairCidFont < 0 || r->pairCidFont >= s->fontCount || !(q->captureFlags & DIST_FONT_BBOX_VALID)) return;
    DistFont* p = s->fonts[r->pairCidFont];
    if (!p || p == q || !(p->captureFlags & DIST_FONT_BBOX_UNKNOWN)) return;
    distWidenFontBBox(p, q->fontBBox);
}

}  // namespace

int distCaptureGlyph(VmContext* ctx, DistContent* c, const void* record, DeviceNode* node) {
    const auto* g = static_cast<const GlyphRecord*>(record);
    DistTextRuns* R = c->textRuns;
    if (!R || !R->pendingSet || R->suppressed) return 0;
    int32_t index = R->pending.font;
    if (index < 0 && R->segments && R->segmentCount > 0) index = R->segments[0].font;
    DistFont* f = distRunFont(c, index);
    if (f && f->fontType == 0) return distCaptureCompositeGlyph(ctx, c, f, g);
    if (f && f->fontType == 3) return distCaptureType3Glyph(ctx, c, f, g, node);
    if (!f) return 0;
    DistFont* q = rootOf(c, f);
    VmValue key;
    int32_t code = -1;
    if (vmIsInt(g->selector)) {
        code = int32_t(vmIntOf(g->selector));
        key = vmIsName(g->glyphName) ? g->glyphName : g->selector;
    } else {
        key = vmLiteral(g->selector);
        if (R->glyphshowCode >= 0) {
            code = R->glyphshowCode;
        } else if (DistEncodingBlock* b = f->encodingBlock) {
            for (int k = 0; k < 256 && code < 0; ++k)
                if (b->base[k] == key) code = k;
        }
    }
    if (code > 255) return E_invalidfont;
    updateFontBBox(g, f, q);
    if (f->captureFlags & DIST_FONT_BBOX_UNKNOWN) shareFontBBox(c->job, f, q);
    DistEncodingBlock* b = f->encodingBlock;
    if (b && code >= 0 && isNotdef(b->encoding[code])) key = b->encoding[code];
    // A document's simple font knows its glyphs by code: the glyph index its program maps the code to,
    // named by the encoding, else by the program, else after the index (the encoding takes the name).
    const int32_t mappedIndex = code >= 0 && g->font && !vmIsName(g->glyphName) ? fontRecCodeGlyph(g->font, code) : -1;
    if (mappedIndex == 0) {
        key = nameFromCString(ctx, ".notdef");
    } else if (mappedIndex > 0) {
        VmValue name = b && vmIsName(b->encoding[code]) ? b->encoding[code] : VM_NULL;
        if (!vmIsName(name) || isNotdef(name)) {
            char text[64];
            if (!fontRecGlyphName(g->font, mappedIndex, text, sizeof text) || std::strcmp(text, ".notdef") == 0)
                std::snprintf(text, sizeof text, "g%d", int(mappedIndex));
            name = nameFromCString(ctx, text);
            if (vmIsCode(name)) return int(name);
            if (b) b->encoding[code] = name;
        }
        key = name;
    }
    // Metrics in thousandths of the text space of the runs (ems: the font's defined matrix).
    float base[6] = {0.001f, 0, 0, 0.001f, 0, 0};
    if (g->font) distFontBaseMatrix(g->font, base);
    const double m0 = double(base[0]), m3 = double(base[3]);
    if (b && code >= 0 && !b->used[code] &&
        (b->encoding[code] == key || ((c->job->offTulnOptimizations & 0x10000000) && isNotdef(key)))) {
        b->advanceX[code] = float(roundMetric(double(g->w0[0]) * 1000 * m0));
        b->advanceY[code] = float(roundMetric(double(g->w0[1]) * 1000 * m3));
        b->used[code] = 1;
    }
    // The first node of a glyph is kept: a glyph is built at every show.
    if (DistGlyphNode* n = distFontFindGlyph(c, q, key, 0, 1)) {
        if (!componentNode(n)) return 0;
        if (int e = dropComponentNode(ctx, q, n, -1)) return e;
    }
    // TrueType-based glyphs carry their index; embedded from a GlyphDirectory, their data too.
    GsState* gs = gsCurrent(ctx);
    const VmValue fontDict = gs ? gs->font : VM_NULL;
    const bool trueType = f->fontType == 42;
    int32_t glyphIndex = -1;
    VmValue data = VM_EMPTY;
    DistTrueTypeGlyphs directory{0, nullptr, 0, nullptr, 0};
    const uint8_t* bytes = nullptr;
    size_t length = 0, sfntLength = 0, cffLength = 0;
    const uint8_t* cff = nullptr;
    int32_t unitsPerEm = 1000;
    uint8_t* flat = nullptr;
    VmValue accentBase = VM_NULL, accent = VM_NULL;
    bool type1Data = false;
    if (trueType) {
        glyphIndex = mappedIndex >= 0 ? mappedIndex : trueTypeIndex(ctx, fontDict, key);
        if (int e = dropComponentNode(ctx, q, nullptr, glyphIndex)) return e;
        if ((f->captureFlags & DIST_FONT_EMBED) && glyphIndex >= 0 && vmIsType(fontDict, VT_DICT)) {
            data = directoryEntry(ctx, dictGet(ctx, vmDictOf(fontDict), nameFromCString(ctx, "GlyphDirectory")),
                                  glyphIndex);
            if (data == VM_NULL) return E_invalidfont;
            if (data != VM_EMPTY) {
                f->captureFlags |= DIST_FONT_GLYPHDIR | DIST_FONT_SUBSET;
                q->captureFlags |= DIST_FONT_GLYPHDIR | DIST_FONT_SUBSET;
                directory.glyphDirectory = dictGet(ctx, vmDictOf(fontDict), nameFromCString(ctx, "GlyphDirectory"));
                bytes = vmStr(data)->chars;
                length = size_t(vmStr(data)->h.length);
            } else if (const uint8_t* sfnt = fontRecSfnt(g->font, &sfntLength);
                       sfnt && distSfntCffTable(sfnt, sfntLength, &cff, &cffLength, &unitsPerEm)) {
                // CFF outlines: the charstring flattened with its own width, for the CFF subset.
                int32_t flatLength = 0, fd = 0, fds = 0;
                const int collapse = (c->job->jobFlags & DIST_JOB_REMOVE_DUP_CNTRMASK) != 0;
                const int e = distCffGlyphProgram(ctx, cff, cffLength, glyphIndex, -1, collapse, &flat, &flatLength,
                                                  &fd, &fds, &accentBase, &accent);
                if (e && e != E_invalidfont && e != E_limitcheck) return e;
                if (!e) {
                    bytes = flat;
                    length = size_t(flatLength);
                    f->captureFlags |= DIST_FONT_SUBSET;
                    q->captureFlags |= DIST_FONT_SUBSET;
                }
            } else if (sfnt && distIsType1Program(sfnt, sfntLength)) {
                // A document's Type 1 program: the charstring converted by name, for the CFF subset.
                int32_t flatLength = 0;
                const int e = distType1DataGlyph(ctx, c, f, sfnt, sfntLength, key, &flat, &flatLength, &accentBase,
                                                 &accent);
                if (e && e != E_invalidfont) return e;
                type1Data = true;
                if (!e && flat) {
                    bytes = flat;
                    length = size_t(flatLength);
                    f->captureFlags |= DIST_FONT_SUBSET;
                    q->captureFlags |= DIST_FONT_SUBSET;
                }
            } else if (sfnt) {
                // From the program's glyf table; a program whose tables cannot be read gives none.
                const int e = distSfntGlyphs(sfnt, sfntLength, &directory);
                if (!e && !distTrueTypeGlyph(ctx, &directory, glyphIndex, &bytes, &length)) length = 0;
                if (!e) {
                    f->captureFlags |= DIST_FONT_SUBSET;
                    q->captureFlags |= DIST_FONT_SUBSET;
                }
            }
        }
    }
    // Embedded Type 1 glyphs carry their Type 2 charstring for the CFF subset; a glyph without one
    // makes no node.
    const bool type1 = f->fontType == 2 && (f->captureFlags & DIST_FONT_EMBED) && f->cffTop && f->cffPrivate &&
                       !vmIsHeap(f->programData) && vmIsType(fontDict, VT_DICT);
    if (type1) {
        int32_t flatLength = 0;
        if (int e = distType1GlyphProgram(ctx, c, f, vmDictOf(fontDict), key, double(g->w0[0]), &flat, &flatLength,
                                          &accentBase, &accent))
            return e;
        if (!flat) return 0;
        bytes = flat;
        length = size_t(flatLength);
        glyphIndex = 0;
        f->captureFlags |= DIST_FONT_SUBSET;
        q->captureFlags |= DIST_FONT_SUBSET;
    }
    const int32_t dataLength = length <= size_t(INT32_MAX) ? int32_t(length) : 0;
    DistGlyphNode* n = distFontNewGlyph(ctx, q, dataLength);
    if (!n) {
        memFree(ctx, flat);
        return E_VMerror;
    }
    if (dataLength) std::memcpy(distGlyphCharstring(n), bytes, size_t(dataLength));
    memFree(ctx, flat);
    n->glyphKey = key;
    n->fontKey = 0;
    n->glyphIndex = glyphIndex;
    n->advance = roundMetric(double(g->w0[0]) * 1000 * m0);
    n->yAdvance = roundMetric(double(g->w0[1]) * 1000 * m3);
    n->verticalOrigin[0] = roundMetric(double(g->vx) * 1000 * m0);
    n->verticalOrigin[1] = roundMetric(double(g->vy) * 1000 * m3);
    n->verticalAdvance = roundMetric(double(g->w1y) * 1000 * m3);
    if (code >= 0) n->code = vmInt(code);
    int e = distGlyphHashInsert(ctx, &q->glyphTable, n);
    // Type 42 glyphs may be asked to keep no Unicode value.
    const bool noUnicode = (trueType && (c->job->offTulnOptimizations & 0x400)) ||
                           (type1 && (c->job->offTulnOptimizations & 0x1000000));
    if (!e && gs && !noUnicode) e = distGlyphNamesToUnicode(ctx, q, gs->font, n);
    // A document's simple font: the text its ToUnicode map gives the code, which the font written
    // again carries in a ToUnicode map of its own.
    const bool byCode = vmIsInt(g->selector) && g->font;
    if (const uint32_t u = !e && !noUnicode && byCode ? fontRecCodeUnicode(g->font, code) : 0; u && n->unicode == VM_EMPTY) {
        size_t textLength = 0;
        const uint8_t* text = fontRecSourceText(g->font, code, &textLength);
        e = distSourceUnicode(ctx, u, text, textLength, n);
        if (!e && n->unicode != VM_EMPTY) q->captureFlags |= DIST_FONT_GLYPHNAMES2UNICODE;
    }
    if (!e && type1) e = distType1AccentNodes(ctx, c, f, q, vmDictOf(fontDict), accentBase, accent);
    if (!e && type1Data && (accentBase != VM_NULL || accent != VM_NULL)) {
        size_t sfntBytes = 0;
        const uint8_t* program = fontRecSfnt(g->font, &sfntBytes);
        e = distType1DataAccentNodes(ctx, c, f, q, program, sfntBytes, accentBase, accent);
    }
    // The base and accent glyphs of an endchar with accent operands go into the subset with it.
    if (!e && cff && (accentBase != VM_NULL || accent != VM_NULL))
        e = distCffAccentNodes(ctx, c, q, cff, cffLength, accentBase, accent);
    if (!e && trueType && !cff && !type1Data && dataLength && (f->captureFlags & DIST_FONT_SUBSET))
        e = distCaptureGlyphComponents(ctx, c, f, q, &directory, glyphIndex);
    return e;
}

int distGlyphNotice(VmContext* ctx, DistContent* c, int code, void* block, size_t size, DeviceNode* node) {
    // A procedure painting in place outside a text run: its marks are the page's own.
    if (block && size == sizeof(GlyphRecord) && (static_cast<const GlyphRecord*>(block)->flags & kGlyphRecordInPlace))
        return devForwardControl(ctx, code, block, size, node->next);
    if (code == 0x10402 && c && c->job && c->job->type3Captures) {
        // The end of a glyph whose capture layer is no longer on the chain: that capture ends with it
        // (and takes back the parent's count of it).
        int32_t ended = 0;
        if (int e = distT3EndLeftCaptures(ctx, c, &ended)) return e;
        if (ended > 0) return devForwardControl(ctx, code, block, size, node->next);
    }
    // At a glyph's end the device clip is worked out again below, unless the SDK's page is painted
    // without thumbnails (its raster is not made here).
    if (code == 0x10402 && c && !c->passThrough && c->job &&
        (!KPL::domAdapterActive(ctx) || (c->job->switches & DIST_SW_DO_THUMBNAILS))) {
        const int r = devForwardControl(ctx, 0x10501, nullptr, 0, node->next);
        if (r && r != VM_NOTHANDLED) return r;
    }
    DistTextRuns* R = c ? c->textRuns : nullptr;
    if (R && !c->passThrough && block && size == sizeof(GlyphRecord)) {
        if (code == 0x10401) {
            if (R->glyphNesting++ == 0)
                if (int e = distCaptureGlyph(ctx, c, block, node)) {
                    --R->glyphNesting;
                    return e;
                }
        } else if (R->glyphNesting > 0) {
            --R->glyphNesting;
        }
    }
    return devForwardControl(ctx, code, block, size, node->next);
}
