// Fonts at the end of the job: duplicate records folded into their merge
// parents, then each used record written as a font dictionary. Simple fonts
// (Type 1 and TrueType) get their encoding, widths, descriptor, metadata and
// ToUnicode here.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "distfonts.h"
#include "distprivate.h"
#include "vmnames.h"

namespace {

// Set by the text emission: the font must be embedded whatever the settings said.
constexpr uint32_t kForceEmbed = 0x40000;
// Identified through the host-font resources by its OrigFontName.
constexpr uint32_t kFoundByOrigName = 0x80000;

// Null stands for an index out of range as well as for an empty slot, so callers need one test for
// both.
DistFont* fontAt(DistState* s, int32_t index) {
    return index >= 0 && index < s->fontCount ? s->fonts[index] : nullptr;
}

bool isNotdef(VmValue v) { return vmIsName(v) && nameLength(v) == 7 && std::memcmp(nameText(v), ".notdef", 7) == 0; }

bool nameIs(VmValue v, const char* text) {
    const size_t n = std::strlen(text);
    return vmIsName(v) && nameLength(v) == n && std::memcmp(nameText(v), text, n) == 0;
}

bool embedded(const DistFont* f) { return (f->captureFlags & DIST_FONT_EMBED) != 0; }
bool simpleKind(const DistFont* f) { return f->fontType == 1 || f->fontType == 2 || f->fontType == 42; }

// Gives an empty string and not null when the record has no name, so the result can go straight to
// strlen() and the name functions.
const char* baseName(const DistFont* f) {
    if (f->baseFontName) return f->baseFontName;
    return f->fontName ? f->fontName : "";
}

// One of the 14 standard fonts written by name alone.
bool standardFont(const DistFont* f) {
    const char* n = baseName(f);
    return !embedded(f) && f->fontType != 3 && distIsBase14Name(n, std::strlen(n));
}

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3. Infinite and NaN values become 0, and
// the rest is limited to plus or minus 2147483647 before the conversion.
int32_t roundAway(double v) {
    if (!std::isfinite(v)) return 0;
    v = std::round(v);
    if (v > 2147483647.0) return 2147483647;
    if (v < -2147483647.0) return -2147483647;
    return int32_t(v);
}

int putName(VmContext* ctx, VmDict* d, const char* key, const char* value) {
    const VmValue v = nameFromCString(ctx, value);
    // A failed name creation comes back as an error code inside the value, and it must not be
    // stored in the dictionary.
    if (vmIsCode(v)) return int(v);
    return dictPut(ctx, d, nameFromCString(ctx, key), v);
}

int putInt(VmContext* ctx, VmDict* d, const char* key, int32_t value) {
    return dictPut(ctx, d, nameFromCString(ctx, key), vmInt(value));
}

int putReal(VmContext* ctx, VmDict* d, const char* key, float value) {
    VmReal* r = vmNewReal(ctx, value);
    if (!r) return E_VMerror;
    const int e = dictPut(ctx, d, nameFromCString(ctx, key), vmVal(r));
    // The new real is released only when the dictionary did not take it.
    if (e) objRelease(ctx, vmVal(r));
    return e;
}

// Uses up the caller's reference in both outcomes: the dictionary keeps it, or it is released
// here. A caller must not release the value afterwards, and must add a reference first if it wants
// to keep its own.
int putValue(VmContext* ctx, VmDict* d, const char* key, VmValue value) {
    const int e = dictPut(ctx, d, nameFromCString(ctx, key), value);
    if (e) objRelease(ctx, value);
    return e;
}

// Null can mean a null input or lack of memory. Callers tell the two apart by looking at the input
// again.
char* copyText(VmContext* ctx, const char* text) {
    if (!text) return nullptr;
    const size_t n = std::strlen(text);
    auto* t = static_cast<char*>(memAlloc(ctx, n + 1));
    if (t) std::memcpy(t, text, n + 1);
    return t;
}

// A null text equals an empty one.
bool sameText(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : "") == 0; }

// The document's candidate encodings, zero-terminated.
void candidates(DistState* s, const char** out, std::string* store) {
    // The pointers in out lead into the strings in store, so store must live as long as the list
    // is used. out needs three places: two names and the terminator.
    int n = 0;
    for (int k = 0; k < 2; ++k) {
        const VmValue v = s->device.encodings[k];
        if (vmIsName(v)) {
            store[n].assign(nameText(v), nameLength(v));
            out[n] = store[n].c_str();
            ++n;
        }
    }
    // Reached when the document names no encoding at all; a single named one is used alone.
    if (n == 0) {
        out[n++] = "MacRomanEncoding";
        out[n++] = "WinAnsiEncoding";
    }
    out[n] = nullptr;
}

}  // namespace

int distFontWriterBegin(VmContext* ctx, DistContent* content, VmDict* systemParams, DistFontWriter* w) {
    *w = DistFontWriter{content, systemParams, nullptr, content->job->fontCount};
    // Without fonts out stays null, which is why the functions that may meet this state test
    // w->out before they index it.
    if (w->count <= 0) return 0;
    // One zeroed entry for each record, at the record's own index. Zero means that no object,
    // descriptor or font file has been made for it yet.
    w->out = static_cast<DistFontOut*>(memCalloc(ctx, size_t(w->count), sizeof(DistFontOut)));
    return w->out ? 0 : E_VMerror;
}

void distFontWriterEnd(VmContext* ctx, DistFontWriter* w) {
    memFree(ctx, w->out);
    w->out = nullptr;
    w->count = 0;
}

DistFont* distFontRoot(DistState* s, DistFont* f) {
    // The guard ends the walk if the parent links form a ring, and a missing parent ends it at the
    // last record found. A record without a parent is its own root.
    for (int32_t guard = 0; f && f->mergeParent >= 0 && guard <= s->fontCount; ++guard) {
        DistFont* p = fontAt(s, f->mergeParent);
        if (!p || p == f) break;
        f = p;
    }
    return f;
}

// Works in two passes. The first moves glyphs of embedded, complete fonts into their direct
// parent; the second uses the glyphs gathered there to fill in codes and widths of every record
// that has a parent.
int distMergeFontRecords(VmContext* ctx, DistFontWriter* w) {
    DistContent* c = w->content;
    DistState* s = c->job;
    for (int32_t i = 0; i < s->fontCount; ++i) {
        DistFont* r = s->fonts[i];
        if (!r || !embedded(r) || (r->captureFlags & DIST_FONT_SUBSET) || r->mergeParent < 0) continue;
        DistFont* p = fontAt(s, r->mergeParent);
        if (!p || p == r) continue;
        // Taken over before the conflict test, so a record that stays separate still has its
        // parent's subset marks.
        r->captureFlags |= p->captureFlags & (DIST_FONT_SUBSET | DIST_FONT_DECLARED_SUBSET);
        bool conflict = false;
        // Looks at all glyphs before one is moved: a single name with different charstrings in the
        // two records leaves the whole record as it is, never half folded.
        for (DistGlyphNode* g = r->glyphs; g && !conflict; g = g->next) {
            const DistGlyphNode* o = distFontFindGlyph(c, p, g->glyphKey, g->fontKey, 0);
            conflict = o && (o->charstringLength != g->charstringLength ||
                             std::memcmp(distGlyphCharstring(const_cast<DistGlyphNode*>(o)), distGlyphCharstring(g),
                                         size_t(g->charstringLength)) != 0);
        }
        if (conflict) continue;
        while (DistGlyphNode* g = r->glyphs) {
            r->glyphs = g->next;
            // From here until it joins the parent's list the node is in no list, so each early
            // exit has to free it.
            g->next = nullptr;
            if (int e = distGlyphHashRemove(ctx, &r->glyphTable, g)) {
                distFreeGlyph(ctx, g);
                return e;
            }
            // The test above showed that both copies have the same charstring, so the second one
            // can go.
            if (distFontFindGlyph(c, p, g->glyphKey, g->fontKey, 0)) {
                distFreeGlyph(ctx, g);
                continue;
            }
            g->next = p->glyphs;
            p->glyphs = g;
            // The node is already on the parent's list at this point, so a failure here does not
            // lose it.
            if (int e = distGlyphHashInsert(ctx, &p->glyphTable, g)) return e;
        }
        if (w->out && i < w->count) w->out[i].merged = 1;
        if (embedded(p)) {
            // The record takes its parent's names so that both are written under one. The copy is
            // made before the old text is freed, which leaves the record intact if memory runs
            // out.
            if (!sameText(r->baseFontName, p->baseFontName)) {
                char* t = copyText(ctx, p->baseFontName);
                if (p->baseFontName && !t) return E_VMerror;
                memFree(ctx, r->baseFontName);
                r->baseFontName = t;
            }
            if (!sameText(r->fontName, p->fontName)) {
                char* t = copyText(ctx, p->fontName);
                if (p->fontName && !t) return E_VMerror;
                memFree(ctx, r->fontName);
                r->fontName = t;
            }
        }
    }
    for (int32_t i = 0; i < s->fontCount; ++i) {
        DistFont* r = s->fonts[i];
        if (!r || r->mergeParent < 0 || !r->encodingBlock) continue;
        DistFont* q = distFontRoot(s, r);
        if (!q || q == r) continue;
        DistEncodingBlock* b = r->encodingBlock;
        for (int k = 0; k < 256; ++k) {
            // Looks for codes that were not shown but have a real glyph name. This pass depends on
            // those names still being there; distWriteFonts() clears them later.
            if (b->used[k] || isNotdef(b->encoding[k]) || !vmIsName(b->encoding[k])) continue;
            const DistGlyphNode* n = distFontFindGlyphOfKey(c, q, b->encoding[k], 0);
            if (!n) continue;
            // The nodes hold widths in the record's thousandths already.
            const float width = float(n->advance);
            // Handles every later code with the same name in one go, k included, so each name
            // found needs one lookup.
            for (int m = k; m < 256; ++m)
                if (!b->used[m] && b->encoding[m] == b->encoding[k]) {
                    b->advanceX[m] = width;
                    b->used[m] = 1;
                }
        }
        if (q->stemV > 0) r->stemV = q->stemV;
        // The serif mark stays only when the root has it too.
        if (!(q->descriptorFlags & DIST_FD_SERIF)) r->descriptorFlags &= ~DIST_FD_SERIF;
    }
    return 0;
}

int distFontObjectOf(VmContext* ctx, DistFontWriter* w, DistFont* r, DistObject** out) {
    *out = nullptr;
    DistFontOut* o = w->out && r->index >= 0 && r->index < w->count ? &w->out[r->index] : nullptr;
    if (!o) return E_rangecheck;
    // Created at the first request and kept, so every later request for the record gets the same
    // object.
    if (!o->object) {
        // The resource name is the record's own: records of one FontDirectory key stay apart.
        if (int e = distNamedObject(ctx, w->content, r->resourceName, &o->object)) return e;
        if (!o->object) return E_VMerror;
    }
    *out = o->object;
    return 0;
}

// Gives two answers. bestOut is the nearest standard encoding even if some codes differ, for use
// as a base; baseEncodingName is set only when every used code with a real glyph agrees.
void distFontMatchStandardEncoding(VmContext* ctx, DistFontWriter* w, DistFont* r, VmValue* bestOut) {
    r->baseEncodingName = VM_NULL;
    if (bestOut) *bestOut = VM_NULL;
    DistEncodingBlock* b = r->encodingBlock;
    if (!b) return;
    VmArray* names = vmNewArray(ctx, 256, 8);
    if (!names) return;
    const VmValue notdef = nameFromCString(ctx, ".notdef");
    // Unused codes are entered as .notdef, so names left at them do not sway the choice.
    for (int k = 0; k < 256; ++k) names->elems[k] = b->used[k] && vmIsName(b->encoding[k]) ? b->encoding[k] : notdef;
    const char* list[3];
    std::string store[2];
    candidates(w->content->job, list, store);
    VmValue instance = VM_NULL;
    const VmValue best = encBestStandardEncoding(ctx, names, &instance, list);
    objRelease(ctx, vmVal(names));
    if (!vmIsName(best) || !vmIsType(instance, VT_ARRAY) || vmArr(instance)->h.length != 256) return;
    if (bestOut) *bestOut = best;
    const VmArray* a = vmArr(instance);
    // One used code with another name is enough to leave baseEncodingName null. Codes showing
    // .notdef do not count against the match.
    for (int k = 0; k < 256; ++k)
        if (b->used[k] && !isNotdef(b->encoding[k]) && a->elems[k] != b->encoding[k]) return;
    r->baseEncodingName = best;
}

int distWriteEncodingDict(VmContext* ctx, DistFontWriter* w, DistFont* r, int allCodes, VmValue* ref) {
    *ref = VM_NULL;
    DistEncodingBlock* b = r->encodingBlock;
    if (!b) return E_invalidfont;
    VmValue best = VM_NULL;
    // The matching call overwrites the record's baseEncodingName. The caller's value is put back,
    // so writing the dictionary does not change the record.
    const VmValue kept = r->baseEncodingName;
    distFontMatchStandardEncoding(ctx, w, r, &best);
    r->baseEncodingName = kept;
    const VmValue instance = encodingInstance(ctx, best);
    // Without a standard encoding to start from, every used code is listed on the font's own.
    const VmArray* base = vmIsName(best) && vmIsType(instance, VT_ARRAY) && vmArr(instance)->h.length == 256
                              ? vmArr(instance)
                              : nullptr;
    // Also keeps the conditions below from reading through a null base, since they look at base
    // only when allCodes is 0.
    if (!base) allCodes = 1;
    // Each run of neighbouring codes costs one number plus its names: codes 65, 66 and 70 need 2 +
    // 1 + 2 = 5 entries. Starting previous at -2 makes code 0 open a run; -1 would make it look
    // like a continuation.
    int32_t count = 0, previous = -2;
    for (int k = 0; k < 256; ++k)
        if (b->used[k] && (allCodes || base->elems[k] != b->encoding[k])) {
            count += k == previous + 1 ? 1 : 2;
            previous = k;
        }
    DistObject* object = nullptr;
    VmDict* d = nullptr;
    if (int e = distNewObjectWithDict(ctx, w->content->job, &object, 3, &d)) return e;
    if (int e = putName(ctx, d, "Type", "Encoding")) return e;
    if (base)
        if (int e = dictPut(ctx, d, nameFromCString(ctx, "BaseEncoding"), best)) return e;
    if (count > 0) {
        // Has exactly the counted length, so the loop below must select codes by the same
        // condition as the one above.
        VmArray* diff = vmNewArray(ctx, count, 8);
        if (!diff) return E_VMerror;
        int32_t at = 0;
        previous = -2;
        for (int k = 0; k < 256; ++k)
            if (b->used[k] && (allCodes || base->elems[k] != b->encoding[k])) {
                if (k != previous + 1) diff->elems[at++] = vmInt(k);
                diff->elems[at++] = vmIsName(b->encoding[k]) ? vmLiteral(b->encoding[k]) : nameFromCString(ctx, ".notdef");
                previous = k;
            }
        if (int e = putValue(ctx, d, "Differences", vmVal(diff))) return e;
    }
    const VmValue name = distObjectRefName(ctx, w->content->job, object);
    if (vmIsCode(name)) return int(name);
    if (int e = distWriteObject(ctx, w->content, object)) return e;
    *ref = name;
    return 0;
}

int distPutWidths(VmContext* ctx, DistFont* r, VmDict* d) {
    const DistEncodingBlock* b = r->encodingBlock;
    int32_t first = -1, last = -1;
    for (int k = 0; b && k < 256; ++k)
        if (b->used[k]) {
            if (first < 0) first = k;
            last = k;
        }
    const bool reals = r->fontType == 3;
    // Spans the first to the last used code: 65 and 67 give three widths with 0 in the middle.
    // With no code used, a single 0 is written and both FirstChar and LastChar are 0.
    const int32_t count = first < 0 ? 1 : last - first + 1;
    VmArray* widths = vmNewArray(ctx, count, 8);
    if (!widths) return E_VMerror;
    // Fills the array with integers first, so it is whole if it has to be released halfway and
    // unused codes already have their width.
    for (int32_t i = 0; i < count; ++i) widths->elems[i] = vmInt(0);
    for (int32_t i = 0; first >= 0 && i < count; ++i) {
        const int k = first + i;
        if (!b->used[k]) continue;
        // Type 3 widths keep their fractions; those of the other fonts are rounded to integers.
        if (reals) {
            VmReal* v = vmNewReal(ctx, b->advanceX[k]);
            if (!v) {
                objRelease(ctx, vmVal(widths));
                return E_VMerror;
            }
            widths->elems[i] = vmVal(v);
        } else {
            widths->elems[i] = vmInt(roundAway(double(b->advanceX[k])));
        }
    }
    // The array belongs to this function until putValue() takes it, so both failures before that
    // release it.
    if (int e = putInt(ctx, d, "FirstChar", first < 0 ? 0 : first)) {
        objRelease(ctx, vmVal(widths));
        return e;
    }
    if (int e = putInt(ctx, d, "LastChar", first < 0 ? 0 : last)) {
        objRelease(ctx, vmVal(widths));
        return e;
    }
    return putValue(ctx, d, "Widths", vmVal(widths));
}

int distFillFontDescriptor(VmContext* ctx, DistFontWriter*, VmDict* d, DistFont* r) {
    VmArray* box = vmNewArray(ctx, 4, 8);
    if (!box) return E_VMerror;
    for (int k = 0; k < 4; ++k) box->elems[k] = vmInt(roundAway(double(r->fontBBox[k])));
    if (int e = putValue(ctx, d, "FontBBox", vmVal(box))) return e;
    if (int e = putName(ctx, d, "FontName", baseName(r))) return e;
    // Changes the record and not just the dictionary, and has to come before Flags is written.
    if (r->stemV > 120) r->descriptorFlags |= DIST_FD_FORCEBOLD;
    if (int e = putInt(ctx, d, "Flags", r->descriptorFlags)) return e;
    if (vmIsType(r->style, VT_DICT)) {
        // putValue() uses up one reference, and the record goes on holding its own.
        objAddRef(r->style);
        if (int e = putValue(ctx, d, "Style", r->style)) return e;
    }
    if (int e = putReal(ctx, d, "ItalicAngle", r->italicAngle)) return e;
    const bool embed = embedded(r);
    // A zero StemH, and likewise a zero XHeight below, is left out unless the font is embedded.
    if (embed || r->stemH != 0)
        if (int e = putInt(ctx, d, "StemH", r->stemH)) return e;
    if (int e = putInt(ctx, d, "StemV", r->stemV)) return e;
    if (int e = putInt(ctx, d, "Ascent", r->ascent)) return e;
    if (int e = putInt(ctx, d, "Descent", r->descent)) return e;
    if (int e = putInt(ctx, d, "CapHeight", r->capHeight)) return e;
    if (embed || r->xHeight != 0)
        if (int e = putInt(ctx, d, "XHeight", r->xHeight)) return e;
    return putName(ctx, d, "Type", "FontDescriptor");
}

// With a null descriptor argument only the font dictionary is begun. Otherwise a descriptor is
// made and linked by reference, but not written: filling and writing it is left to the caller.
int distNewFontObject(VmContext* ctx, DistFontWriter* w, DistFont* r, DistObject** object, VmDict** dict,
                      DistObject** descriptor) {
    if (descriptor) *descriptor = nullptr;
    if (int e = distFontObjectOf(ctx, w, r, object)) return e;
    VmDict* d = distObjectDict(ctx, *object, 10);
    if (!d) return E_VMerror;
    *dict = d;
    if (int e = putName(ctx, d, "Type", "Font")) return e;
    if (!descriptor) return 0;
    DistObject* o = nullptr;
    VmDict* od = nullptr;
    if (int e = distNewObjectWithDict(ctx, w->content->job, &o, 10, &od)) return e;
    if (int e = putName(ctx, od, "Type", "FontDescriptor")) return e;
    const VmValue ref = distObjectRefName(ctx, w->content->job, o);
    if (vmIsCode(ref)) return int(ref);
    if (int e = dictPut(ctx, d, nameFromCString(ctx, "FontDescriptor"), ref)) return e;
    *descriptor = o;
    return 0;
}

int distWriteXmlEscaped(VmContext* ctx, DistContent* content, VmValue file, const char* text) {
    // Null text writes nothing.
    for (const auto* p = reinterpret_cast<const uint8_t*>(text); p && *p; ++p) {
        const uint8_t ch = *p;
        int e;
        // Bytes from 128 up are written as the character of the same number, so byte A9 becomes
        // &#xA9; and the output stays ASCII. Other control characters are dropped, since XML 1.0
        // does not allow them even as references. The line buffer of content is used as scratch
        // space and loses what it held.
        if (ch >= 128 || ch == 9 || ch == 10 || ch == 13 || ch == '"' || ch == '&' || ch == '\'' || ch == '<' ||
            ch == '>') {
            std::snprintf(content->line, sizeof content->line, "&#x%02X;", unsigned(ch));
            e = fileWriteString(ctx, file, content->line);
        } else if (ch < 32) {
            continue;
        } else {
            e = fileWriteByte(ctx, file, ch);
        }
        if (e) return e;
    }
    return 0;
}

int distWriteFontMetadata(VmContext* ctx, DistFontWriter* w, DistFont* r, DistObject** out) {
    *out = nullptr;
    DistState* s = w->content->job;
    DistObject* o = distNewObject(ctx, s);
    if (!o) return E_VMerror;
    // The packet stays readable: no filters of the document's streams.
    o->flags |= DIST_OBJ_NO_COMPRESS | DIST_OBJ_NO_ASCII85;
    if (int e = distBeginStream(ctx, s, o)) return e;
    VmDict* d = distObjectDict(ctx, o, 2);
    if (!d) return E_VMerror;
    if (int e = putName(ctx, d, "Type", "Metadata")) return e;
    if (int e = putName(ctx, d, "Subtype", "XML")) return e;
    const VmValue f = o->dataFile;
    auto line = [&](const char* text) { return fileWriteString(ctx, f, text); };
    static const char kNotice[] = "\xA9";
    // Each step runs only if all before it succeeded, so the first error is the one returned.
    int e = line("<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?> \n");
    if (!e) e = line("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"3.1-701\"> \n");
    if (!e) e = line("  <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"> \n");
    if (!e) e = line("    <rdf:Description rdf:about=\"\"\n");
    if (!e) e = line("      xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n");
    if (!e) e = line("      xmlns:xmpRights=\"http://ns.adobe.com/xap/1.0/rights/\"\n");
    if (!e) e = line("      >\n");
    if (!e) e = line("      <dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">");
    if (!e) e = distWriteXmlEscaped(ctx, w->content, f, r->fontName ? r->fontName : baseName(r));
    if (!e) e = line("</rdf:li></rdf:Alt></dc:title>\n");
    if (!e) e = line("      <dc:rights><rdf:Alt><rdf:li xml:lang=\"x-default\">");
    if (!e) e = distWriteXmlEscaped(ctx, w->content, f, r->notice ? r->notice : kNotice);
    if (!e) e = line("</rdf:li></rdf:Alt></dc:rights>\n");
    if (!e) e = line("      <xmpRights:Marked>True</xmpRights:Marked>\n");
    if (!e) e = line("    </rdf:Description>\n");
    if (!e) e = line("  </rdf:RDF>\n");
    if (!e) e = line("</x:xmpmeta>\n");
    if (!e) e = line("<?xpacket end=\"w\"?>\n");
    if (e) return e;
    if (int r2 = distWriteObject(ctx, w->content, o)) return r2;
    *out = o;
    return 0;
}

// Tells whether r can use the descriptor and program of its direct parent q. The answer depends on
// the order of writing: it is 0 as long as q has no descriptor yet.
int distSameFontProgramRecord(VmContext*, DistFontWriter* w, DistFont* r, DistFont* q) {
    if (!q || q == r || r->mergeParent != q->index) return 0;
    if (!w->out || q->index < 0 || q->index >= w->count || !w->out[q->index].descriptor) return 0;
    // Written as a negated equality so that a NaN in either matrix counts as a difference.
    for (int k = 0; k < 6; ++k)
        if (!(r->fontMatrix[k] == q->fontMatrix[k])) return 0;
    if (r->fontType != 42) return 1;
    const DistEncodingBlock *rb = r->encodingBlock, *qb = q->encodingBlock;
    if (!rb || !qb) return 1;
    // Type 42 records must also reach the same glyph index at each code that r names. Codes for
    // which r has no glyph, or index 0, do not matter.
    for (int k = 0; k < 256; ++k) {
        if (!vmIsName(rb->encoding[k]) || isNotdef(rb->encoding[k])) continue;
        const DistGlyphNode* mine = distFontFindGlyph(w->content, r, rb->encoding[k], 0, 1);
        if (!mine || mine->glyphIndex <= 0) continue;
        const DistGlyphNode* theirs =
            vmIsName(qb->encoding[k]) ? distFontFindGlyph(w->content, q, qb->encoding[k], 0, 1) : nullptr;
        if (!theirs || theirs->glyphIndex != mine->glyphIndex) return 0;
    }
    return 1;
}

namespace {

bool cffOpenType(const DistFont* r) {
    if (!vmIsType(r->programData, VT_STRING)) return false;
    const VmString* data = vmStr(r->programData);
    const uint8_t* cff = nullptr;
    size_t length = 0;
    int32_t unitsPerEm = 0;
    return distSfntCffTable(data->chars, size_t(data->h.length), &cff, &length, &unitsPerEm);
}

// Program data of a document's font that is neither an sfnt nor CFF (a Type 1 program): no writer
// takes it, so the font stays by name.
bool foreignProgram(const DistFont* r) {
    // The CFF test belongs before the signature test, because OpenType data with CFF outlines
    // starts with a tag that is not in the list below.
    if (!vmIsType(r->programData, VT_STRING) || cffOpenType(r)) return false;
    const VmString* data = vmStr(r->programData);
    const uint8_t* d = data->chars;
    // Too short to hold a signature, so it counts as foreign and is not compared.
    if (data->h.length < 4) return true;
    return !(std::memcmp(d, "\0\1\0\0", 4) == 0 || std::memcmp(d, "true", 4) == 0 || std::memcmp(d, "ttcf", 4) == 0);
}

}  // namespace

// Expects w->out to exist and r->index to lie inside it. Encoding and widths always come from r
// itself, while the name, descriptor and program may come from its root q.
int distWriteSimpleFont(VmContext* ctx, DistFontWriter* w, DistFont* r) {
    DistContent* c = w->content;
    DistState* s = c->job;
    DistFont* q = distFontRoot(s, r);
    DistFontOut* ro = &w->out[r->index];
    if (int e = distUniqueSubsetName(ctx, c, r)) return e;
    DistObject* object = nullptr;
    VmDict* d = nullptr;
    if (int e = distNewFontObject(ctx, w, r, &object, &d, nullptr)) return e;
    // OpenType data with CFF outlines are written as a Type 1 font with a CFF program.
    // A Type 1 program whose DICTs the capture took is written as CFF as well, else by name.
    const bool foreign = r->fontType == 42 && foreignProgram(r);
    const bool cffOutlines = r->fontType == 42 && (cffOpenType(r) || (foreign && r->cffTop && r->cffPrivate) ||
                                                   (!embedded(r) && (r->fontKindFlags & DIST_FONTKIND_CFF_OUTLINES)));
    // Such a font is written as Type1 and gets no font file, even if it is marked for embedding.
    const bool type1Program = foreign && !cffOutlines;
    if (int e = putName(ctx, d, "Subtype", r->fontType == 42 && !cffOutlines && !type1Program ? "TrueType" : "Type1"))
        return e;
    char text[24];
    std::snprintf(text, sizeof text, "F%d", r->index);
    if (int e = putName(ctx, d, "Name", text)) return e;
    // The encoding.
    VmValue encoding = VM_NULL;
    const bool standard = standardFont(r);
    // An embedded TrueType font gets either the name of a standard encoding that fits exactly or
    // no Encoding at all. In the second case it is marked symbolic and asks for a ToUnicode map,
    // since its codes have no names in the file.
    if (r->fontType == 42 && !cffOutlines && !type1Program && embedded(r)) {
        distFontMatchStandardEncoding(ctx, w, r, nullptr);
        if (vmIsName(r->baseEncodingName)) {
            encoding = r->baseEncodingName;
        } else {
            r->descriptorFlags = (r->descriptorFlags & ~DIST_FD_NONSYMBOLIC) | DIST_FD_SYMBOLIC;
            ro->wantsToUnicode = 1;
        }
    } else {
        distFontMatchStandardEncoding(ctx, w, r, nullptr);
        if (standard && vmIsName(r->baseEncodingName)) {
            encoding = r->baseEncodingName;
        } else {
            // Clears an exact match too: a font outside the 14 standard ones lists all its used
            // codes in an encoding dictionary.
            if (!standard) r->baseEncodingName = VM_NULL;
            // Standard fonts list only the codes that differ from the base encoding.
            if (int e = distWriteEncodingDict(ctx, w, r, standard ? 0 : 1, &encoding)) return e;
        }
    }
    if (encoding != VM_NULL)
        if (int e = dictPut(ctx, d, nameFromCString(ctx, "Encoding"), encoding)) return e;
    // The record that gives the name, the descriptor and the program.
    bool sharing = (q && standardFont(q)) || distSameFontProgramRecord(ctx, w, r, q);
    DistFont* naming;
    // If one of the two is not embedded and their names or keys differ, r stands for itself and
    // shares nothing.
    if (q && r != q && !(embedded(r) && embedded(q)) &&
        (!sameText(r->fontName, q->fontName) || r->fontKey != q->fontKey)) {
        naming = r;
        sharing = false;
    } else {
        naming = sharing && q ? q : r;
    }
    DistFontOut* no = &w->out[naming->index];
    if (int e = putName(ctx, d, "BaseFont", baseName(naming))) return e;
    // Done before the font file is written, because the writers below are given the reference in
    // no->metadata.
    if (distPdfAMode(s) != 0) {
        DistObject* m = nullptr;
        if (int e = distWriteFontMetadata(ctx, w, r, &m)) return e;
        const VmValue ref = distObjectRefName(ctx, s, m);
        if (vmIsCode(ref)) return int(ref);
        no->metadata = ref;
    }
    // One of the 14 standard fonts gets no descriptor and no ToUnicode map, so its dictionary is
    // complete after the widths.
    if (standard || standardFont(naming)) {
        if (int e = distPutWidths(ctx, r, d)) return e;
        return distWriteObject(ctx, c, object);
    }
    // Made once for each naming record. Later records that share it skip this block and refer to
    // the finished descriptor.
    if (!no->descriptor) {
        DistObject* fd = nullptr;
        VmDict* fdd = nullptr;
        if (int e = distNewObjectWithDict(ctx, s, &fd, 10, &fdd)) return e;
        if (int e = distFillFontDescriptor(ctx, w, fdd, r)) return e;
        DistFontOut* programOwner = &w->out[(sharing && q ? q : r)->index];
        // Without every used glyph's charstring the program would lose glyphs: the font stays by name then.
        const bool trueType = r->fontType == 42 && !cffOutlines;
        // The program is written once for its owner, and only if the check that fits the kind of
        // outlines says it is complete.
        if (embedded(r) && !programOwner->fontFile && !type1Program &&
            (trueType ? distTrueTypeProgramComplete(c, r) : distCffProgramComplete(c, r))) {
            VmValue file = 0;
            // A program that cannot be made from the font's data leaves the font by name: the document is
            // not lost for one font.
            const int e = trueType ? distWriteTrueTypeFontFile(ctx, c, r, no->metadata, &file)
                                   : distWriteCffFontFile(ctx, c, r, no->metadata, &file);
            // Any error other than invalidfont, such as lack of memory, still ends the job.
            if (e && e != E_invalidfont) return e;
            if (!e) programOwner->fontFile = file;
        }
        if (programOwner->fontFile)
            if (int e = dictPut(ctx, fdd, nameFromCString(ctx, trueType ? "FontFile2" : "FontFile3"),
                                programOwner->fontFile))
                return e;
        // A font left by name is no subset: its name loses the prefix.
        if (!programOwner->fontFile && distHasSubsetPrefix(baseName(r)))
            if (int e = putName(ctx, fdd, "FontName", baseName(r) + 7)) return e;
        // Leaves out TrueType programs, and lists the root's glyphs, since merging moved them
        // there.
        if (!trueType && distPdfAMode(s) == 1 && r->encodingBlock) {
            // CharSet: the glyph names of the subset, each after a slash.
            std::string set;
            for (DistGlyphNode* g = q ? q->glyphs : r->glyphs; g; g = g->next) {
                if (!vmIsName(g->glyphKey)) continue;
                const std::string n(nameText(g->glyphKey), nameLength(g->glyphKey));
                // .notdef and every beginning of it stay out.
                if (n.size() <= 7 && std::strncmp(".notdef", n.c_str(), n.size()) == 0) continue;
                set += "/" + n;
            }
            VmString* str = vmNewStringFrom(ctx, set.data(), set.size(), 8);
            if (!str) return E_VMerror;
            if (int e = putValue(ctx, fdd, "CharSet", vmVal(str))) return e;
        }
        const VmValue ref = distObjectRefName(ctx, s, fd);
        if (vmIsCode(ref)) return int(ref);
        if (int e = distWriteObject(ctx, c, fd)) return e;
        // Set only after the descriptor has been written, because distSameFontProgramRecord()
        // takes a value here as leave to share it.
        no->descriptor = ref;
    }
    if (int e = dictPut(ctx, d, nameFromCString(ctx, "FontDescriptor"), no->descriptor)) return e;
    // A subset prefix is six letters and a plus sign, so ABCDEF+Name becomes Name. This replaces
    // the BaseFont entered above, as it is known only now whether a program was written.
    if (!w->out[(sharing && q ? q : r)->index].fontFile && distHasSubsetPrefix(baseName(naming)))
        if (int e = putName(ctx, d, "BaseFont", baseName(naming) + 7)) return e;
    if (int e = distPutWidths(ctx, r, d)) return e;
    // ToUnicode.
    const bool values = (q ? q->captureFlags : r->captureFlags) & DIST_FONT_GLYPHNAMES2UNICODE;
    // Starts as set by the encoding step. The pass over glyphs may change it, and the pass over
    // glyph names follows when it is set.
    int marked = ro->wantsToUnicode;
    // Goes by the font type alone, unlike the variable of the same name above, so OpenType data
    // with CFF outlines counts as TrueType here.
    const bool trueType = r->fontType == 42;
    const VmValue base = encoding;
    int e = 0;
    if (!trueType && values) {
        e = distToUnicodeFromGlyphs(ctx, c, d, r, q, &marked);
        if (!e && marked) e = distToUnicodeFromGlyphNames(ctx, c, r, q, d, base);
    } else if (!trueType && (r->captureFlags & kFoundByOrigName) && r->host) {
        e = distToUnicodeFromHostGids(ctx, c, d, r, r->firstGlyphIndex);
    } else if (trueType && !(s->offTulnOptimizations & 0x400)) {
        // With one of these two encodings the codes already have known characters, so the pass
        // over glyphs is left out unless the record has glyph name values.
        if ((!nameIs(base, "MacRomanEncoding") && !nameIs(base, "WinAnsiEncoding")) || values)
            e = distToUnicodeFromGlyphs(ctx, c, d, r, q, &marked);
        if (!e && marked) e = distToUnicodeFromGlyphNames(ctx, c, r, q, d, base);
    } else {
        e = distToUnicodeFromGlyphNames(ctx, c, r, q, d, base);
    }
    if (e) return e;
    return distWriteObject(ctx, c, object);
}

// Folds duplicates first, then writes the records in index order, each by the writer for its type.
// The merge has to be finished before the first font is written, since it changes names, glyph
// lists, widths and used codes.
int distWriteFonts(VmContext* ctx, DistContent* content, VmDict* systemParams) {
    DistState* s = content->job;
    DistFontWriter w;
    if (int e = distFontWriterBegin(ctx, content, systemParams, &w)) return e;
    int e = distMergeFontRecords(ctx, &w);
    for (int32_t i = 0; !e && i < s->fontCount; ++i) {
        DistFont* r = s->fonts[i];
        if (!r) continue;
        // Comes after the merge, so a font embedded only because of this mark was treated as not
        // embedded there.
        if ((r->captureFlags & kForceEmbed) && !embedded(r)) r->captureFlags |= DIST_FONT_EMBED | DIST_FONT_SUBSET;
        if (!(r->captureFlags & DIST_FONT_USED)) {
            bool parentOfUsed = false;
            // An unused record is still written if it holds glyphs and is the direct parent of a
            // used one, because the used one may refer to its descriptor and program.
            for (int32_t k = 0; k < s->fontCount && !parentOfUsed; ++k) {
                const DistFont* o = s->fonts[k];
                parentOfUsed = o && o != r && o->mergeParent == r->index && (o->captureFlags & DIST_FONT_USED);
            }
            if (!r->glyphs || !parentOfUsed) continue;
        }
        // CIDFonts are written with their composite font.
        if (!simpleKind(r) && r->fontType != 0 && r->fontType != 3) continue;
        if (DistEncodingBlock* b = r->encodingBlock) {
            const VmValue notdef = nameFromCString(ctx, ".notdef");
            // Clears names at unused codes so that they cannot enter the encoding or the
            // comparison of records. The merge needs those names, so this cannot be done earlier.
            for (int k = 0; k < 256; ++k)
                if (!b->used[k]) b->encoding[k] = notdef;
        }
        e = r->fontType == 0   ? distWriteCompositeFont(ctx, &w, r)
            : r->fontType == 3 ? distWriteType3Font(ctx, &w, r)
                               : distWriteSimpleFont(ctx, &w, r);
    }
    // Runs after success and failure alike; the entries are needed up to the last font because
    // records share them.
    distFontWriterEnd(ctx, &w);
    if (e) return e;
    // Reached only on success, so after an error the font records are still in place.
    distFreeFontRecords(ctx, content);
    return 0;
}
