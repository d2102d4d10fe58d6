// Composite fonts at the end of the job: the Type 0 dictionary with its CMap
// name and BaseFont, and, the first time, its CIDFont with CIDSystemInfo,
// DW and W, the descriptor, CIDSet and PANOSE style.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "distfonts.h"
#include "distprivate.h"
#include "vmnames.h"

namespace {

// A VmValue can carry an error code in place of a name, so the result of nameIntern is tested
// before it goes into the dictionary. The code comes back as the int result.
int putName(VmContext* ctx, VmDict* d, const char* key, const std::string& value) {
    const VmValue v = nameIntern(ctx, value.data(), value.size());
    if (vmIsCode(v)) return int(v);
    return dictPut(ctx, d, nameFromCString(ctx, key), v);
}

// Consumes the caller's reference whatever happens: on success it passes to the dictionary, on
// failure it is released here. A caller must therefore not release the value after an error.
int putOwned(VmContext* ctx, VmDict* d, const char* key, VmValue value) {
    const int e = dictPut(ctx, d, nameFromCString(ctx, key), value);
    if (e) objRelease(ctx, value);
    return e;
}

// Takes the length from the object, not from a terminator, so zero bytes inside a string survive.
// A value that is neither name nor string gives empty text.
std::string textOf(VmValue v) {
    if (vmIsName(v)) return std::string(nameText(v), nameLength(v));
    if (vmIsType(v, VT_STRING)) return std::string(reinterpret_cast<const char*>(vmStr(v)->chars), size_t(vmStr(v)->h.length));
    return "";
}

// Running out of memory is reported inside the returned value as E_VMerror, so callers test it
// with vmIsCode before storing it.
VmValue stringOf(VmContext* ctx, const std::string& s) {
    VmString* v = vmNewStringFrom(ctx, s.data(), s.size(), 8);
    return v ? vmVal(v) : VmValue(E_VMerror);
}

// A subset prefix is six characters and a plus sign, hence the seven skipped: "ABCDEF+Foo" gives
// "Foo". Null and shorter names come back as they are.
const char* withoutPrefix(const char* name) {
    return name && distHasSubsetPrefix(name) && std::strlen(name) >= 7 ? name + 7 : name;
}

// Looks just at the plus sign in seventh place, not at the six characters before it. The length
// test comes first so that n[6] is inside the text.
bool hasPrefix(const char* n) { return n && std::strlen(n) >= 7 && n[6] == '+'; }

// "ABCDEF+Foo" matches both "Foo" and "GHIJKL+Foo". Neither argument may be null, since both reach
// strcmp.
bool sameIgnoringPrefix(const char* a, const char* b) {
    if (hasPrefix(a)) a += 7;
    if (hasPrefix(b)) b += 7;
    return std::strcmp(a, b) == 0;
}

}  // namespace

// Builds the W array in its two forms: "first last width" for a run of equal widths and "first [w1
// w2 ...]" for consecutive CIDs. With dw 1000 and CIDs 1 to 4 of widths 500, 500, 600 and 700 the
// result is 1 2 500 3 [600 700]. Glyphs of width dw are left out, so the DW entry must hold the
// same number.
int distPutCidWidths(VmContext* ctx, DistContent*, VmDict* d, int, DistFont* c, int32_t dw) {
    // The steps below compare a CID with its neighbour in the list alone, so both the duplicate
    // test and the search for consecutive CIDs rely on this order.
    if (int e = distSortGlyphsByCode(ctx, c)) return e;
    struct Glyph {
        int64_t cid;
        int32_t width;
    };
    std::vector<Glyph> list;
    for (const DistGlyphNode* g = c->glyphs; g; g = g->next) {
        if (!vmIsInt(g->code)) continue;
        const int64_t cid = vmIntOf(g->code);
        // When several nodes share a CID, the first one in sorted order gives the width.
        if (!list.empty() && list.back().cid == cid) continue;
        list.push_back({cid, g->advance});
    }
    std::vector<VmValue> elements;  // integers and arrays made here
    // Until the outer array exists nothing else holds the inner arrays, so each failure before
    // that point has to give them back through this.
    auto release = [&]() {
        for (VmValue v : elements) objRelease(ctx, v);
    };
    for (size_t i = 0; i < list.size();) {
        if (list[i].width == dw) {
            ++i;
            continue;
        }
        // The run compares widths, not CIDs, and may step over numbers without a glyph node: CIDs
        // 5 and 9, neighbours in the list and both 500 wide, give 5 9 500.
        size_t run = 1;
        while (i + run < list.size() && list[i + run].width == list[i].width) ++run;
        if (run >= 2) {
            elements.push_back(vmInt(int32_t(list[i].cid)));
            elements.push_back(vmInt(int32_t(list[i + run - 1].cid)));
            elements.push_back(vmInt(list[i].width));
            i += run;
            continue;
        }
        // The list ends at a default width, at a gap in the CIDs, or where three equal widths
        // begin, which a range states in less space. Widths 600, 700, 500, 500, 500 at CIDs 1 to 5
        // give 1 [600 700] 3 5 500. A pair of equal widths inside the list does not end it.
        size_t end = i + 1;
        while (end < list.size() && list[end].width != dw && list[end].cid == list[end - 1].cid + 1 &&
               !(end + 2 < list.size() && list[end].width == list[end + 1].width &&
                 list[end].width == list[end + 2].width))
            ++end;
        VmArray* a = vmNewArray(ctx, int64_t(end - i), 8);
        if (!a) {
            release();
            return E_VMerror;
        }
        for (size_t k = i; k < end; ++k) a->elems[k - i] = vmInt(list[k].width);
        elements.push_back(vmInt(int32_t(list[i].cid)));
        elements.push_back(vmVal(a));
        i = end;
    }
    // Without elements the W key is left out, and DW alone gives the widths.
    if (elements.empty()) return 0;
    VmArray* w = vmNewArray(ctx, int64_t(elements.size()), 8);
    if (!w) {
        release();
        return E_VMerror;
    }
    // From here the outer array holds the inner ones, so release() must no longer be called.
    // putOwned frees the whole if the dictionary refuses it.
    for (size_t k = 0; k < elements.size(); ++k) w->elems[k] = elements[k];
    return putOwned(ctx, d, "W", vmVal(w));
}

// Tries four sources in falling order: the host font's own numbers, a table entry with the font's
// name, the job's default, and the table entry "DefaultPanoseStyle". Style is optional, so finding
// no source or failing to build the dictionary returns 0 and leaves the descriptor without it.
int distPutPanoseStyle(VmContext* ctx, DistContent* content, DistFont* c, VmDict* descriptor) {
    const uint8_t* style = nullptr;
    if (c->host && c->host->hasPanose) style = c->host->panose;
    const char* own = c->fontName ? c->fontName : (c->baseFontName ? c->baseFontName : "");
    for (const DistPanose* p = content->panose; !style && p; p = p->next)
        if (sameIgnoringPrefix(p->name, own)) style = p->number;
    if (!style) {
        bool zero = true;
        // A default made up of zeros counts as not set, which lets the search go on to the named
        // default entry.
        for (uint8_t v : content->defaultPanose) zero = zero && v == 0;
        if (!zero) style = content->defaultPanose;
    }
    for (const DistPanose* p = content->panose; !style && p; p = p->next)
        if (std::strcmp(p->name, "DefaultPanoseStyle") == 0) style = p->number;
    if (!style) return 0;
    // Twelve bytes are copied, so whichever source was chosen must hold at least that many.
    VmString* s = vmNewStringFrom(ctx, style, 12, 8);
    if (!s) return 0;
    VmDict* d = vmNewDict(ctx, 1, 8);
    if (!d) {
        objRelease(ctx, vmVal(s));
        return 0;
    }
    // If the put fails, the string still belongs to this method and is released along with the
    // dictionary. After it succeeds the dictionary alone is handed on.
    if (dictPut(ctx, d, nameFromCString(ctx, "Panose"), vmVal(s))) {
        objRelease(ctx, vmVal(s));
        objRelease(ctx, vmVal(d));
        return 0;
    }
    return putOwned(ctx, descriptor, "Style", vmVal(d));
}

// Joins boxes given as left, bottom, right, top. After 50 -20 600 700, the box 0 0 500 800 gives 0
// -20 600 800. A box with one infinite or undefined number is dropped whole, since it would spoil
// the union for good.
void distWidenFontBBox(DistFont* r, const float* box) {
    for (int k = 0; k < 4; ++k)
        if (!std::isfinite(box[k])) return;
    float* b = r->fontBBox;
    // The first box of a font whose own box is unknown replaces the stored numbers. Joining it
    // with them would let values that were not measured into the result.
    if ((r->captureFlags & DIST_FONT_BBOX_UNKNOWN) && !(r->captureFlags & DIST_FONT_BBOX_VALID)) {
        std::memcpy(b, box, 4 * sizeof(float));
        r->captureFlags |= DIST_FONT_BBOX_VALID;
        return;
    }
    b[0] = std::fmin(b[0], box[0]);
    b[1] = std::fmin(b[1], box[1]);
    b[2] = std::fmax(b[2], box[2]);
    b[3] = std::fmax(b[3], box[3]);
}

// Writes the Type 0 font, and the CIDFont below it unless an earlier composite font has already
// done so. A font without a CMap name, over a type 10 descendant or without captured glyphs
// returns 0 with nothing written, while a missing or unsuitable descendant is E_invalidfont.
int distWriteCompositeFont(VmContext* ctx, DistFontWriter* w, DistFont* t) {
    DistContent* content = w->content;
    DistState* s = content->job;
    if (!vmIsName(t->cmapName)) return 0;
    if (t->descendantIndex < 0 || t->descendantIndex >= s->fontCount || !s->fonts[t->descendantIndex])
        return E_invalidfont;
    DistFont* c = distFontRoot(s, s->fonts[t->descendantIndex]);
    if (!c || !(c->fontType == 9 || c->fontType == 10 || c->fontType == 11)) return E_invalidfont;
    if (c->fontType == 10 || !c->glyphs) return 0;
    // A CIDFont that makes its box from its glyphs takes in the box of the record it is linked to.
    if ((c->captureFlags & DIST_FONT_BBOX_UNKNOWN) && c->partnerIndex >= 0 && c->partnerIndex < s->fontCount)
        if (const DistFont* o = s->fonts[c->partnerIndex]; o && o != c)
            if (!(o->captureFlags & DIST_FONT_BBOX_UNKNOWN) || (o->captureFlags & DIST_FONT_BBOX_VALID))
                distWidenFontBBox(c, o->fontBBox);
    const bool vertical = (t->captureFlags & DIST_FONT_VERTICAL) != 0;
    const bool embed = (c->captureFlags & DIST_FONT_EMBED) != 0;
    // A CID font over OpenType data with CFF outlines keeps them: it is written as a CIDFontType 0
    // font whose program is made of the flattened charstrings its glyph nodes hold.
    int32_t kind = c->fontType;
    if (kind == 11 && vmIsType(c->programData, VT_STRING)) {
        const uint8_t* cff = nullptr;
        size_t cffLength = 0;
        int32_t unitsPerEm = 0;
        const VmString* data = vmStr(c->programData);
        if (distLevel(s) >= 13 && distSfntCffTable(data->chars, size_t(data->h.length), &cff, &cffLength, &unitsPerEm))
            kind = 9;
    }
    // Written by name, a CID font of CFF outlines is a CIDFontType 0 font at any level.
    if (kind == 11 && !embed && (c->fontKindFlags & DIST_FONTKIND_CFF_OUTLINES)) kind = 9;
    // The encoding CMap.
    std::string cmap;
    // A font written by name keeps a real CMap name, the host font's first and then its own
    // predefined one. An embedded font is written with an Identity CMap.
    if (!embed && c->host && vmIsName(c->host->cmapName))
        cmap = textOf(c->host->cmapName);
    else if (!embed && (t->fontKindFlags & DIST_FONTKIND_PREDEFINED_CMAP))
        cmap = textOf(t->cmapName);
    else
        cmap = vertical ? "Identity-V" : "Identity-H";
    if (!cmap.empty()) {
        // The last letter must agree with the writing mode, so a vertical font with
        // "UniJIS-UCS2-H" is written with "UniJIS-UCS2-V".
        if (vertical && cmap.back() == 'H') cmap.back() = 'V';
        if (!vertical && cmap.back() == 'V') cmap.back() = 'H';
    }
    DistObject* object = nullptr;
    VmDict* d = nullptr;
    if (int e = distNewFontObject(ctx, w, t, &object, &d, nullptr)) return e;
    // The names.
    const char* cName = c->baseFontName ? c->baseFontName : (c->fontName ? c->fontName : "");
    std::string cidBase, typeBase;
    // Over CFF outlines the Type 0 name is the CIDFont's name, a hyphen and the CMap: "ABCDEF+Foo"
    // becomes "Foo-Identity-H", or keeps its prefix when the switch below is set. For the TrueType
    // kind both dictionaries carry the same name.
    if (kind == 9) {
        cidBase = cName;
        const bool keep = (s->offTulnOptimizations & 0x8000000) != 0;
        typeBase = std::string(keep ? cName : withoutPrefix(cName)) + "-" + cmap;
    } else {
        cidBase = !embed && c->host && vmIsType(c->host->psfontname, VT_STRING) ? textOf(c->host->psfontname) : cName;
        typeBase = cidBase;
    }
    if (int e = putName(ctx, d, "Subtype", "Type0")) return e;
    if (int e = putName(ctx, d, "Encoding", cmap)) return e;
    if (int e = putName(ctx, d, "BaseFont", typeBase)) return e;
    DistObject* cidObject = nullptr;
    if (int e = distFontObjectOf(ctx, w, c, &cidObject)) return e;
    const VmValue cidRef = distObjectRefName(ctx, s, cidObject);
    if (vmIsCode(cidRef)) return int(cidRef);
    VmArray* descendants = vmNewArray(ctx, 1, 8);
    if (!descendants) return E_VMerror;
    descendants->elems[0] = cidRef;
    if (int e = putOwned(ctx, d, "DescendantFonts", vmVal(descendants))) return e;
    const VmValue cmapName = nameIntern(ctx, cmap.data(), cmap.size());
    if (vmIsCode(cmapName)) return int(cmapName);
    if (!distCMapIsPredefined(content, cmapName))
        if (int e = distWriteToUnicode16(ctx, content, d, c, w->systemParams)) return e;
    // Several composite fonts can share one CIDFont. The written flag lets the first of them fill
    // and write it, and later ones just refer to it.
    if (!(cidObject->flags & DIST_OBJ_WRITTEN)) {
        if (kind != 9 && kind != 11) return E_invalidfont;
        if (embed && kind == 9 && distLevel(s) < 13) return E_invalidfont;
        DistObject* cidAgain = nullptr;
        VmDict* cd = nullptr;
        DistObject* fd = nullptr;
        if (int e = distNewFontObject(ctx, w, c, &cidAgain, &cd, &fd)) return e;
        if (int e = putName(ctx, cd, "Subtype", kind == 9 ? "CIDFontType0" : "CIDFontType2")) return e;
        if (int e = putName(ctx, cd, "BaseFont", cidBase)) return e;
        VmValue registry = c->registry, ordering = c->ordering;
        int32_t supplement = c->supplement;
        if (!embed && c->host && vmIsName(c->host->cidcharset))
            if (!distParseCharacterCollection(ctx, c->host->cidcharset, &registry, &ordering, &supplement))
                return E_typecheck;
        VmDict* info = vmNewDict(ctx, 3, 8);
        if (!info) return E_VMerror;
        int e = 0;
        const VmValue reg = stringOf(ctx, textOf(registry)), ord = stringOf(ctx, textOf(ordering));
        if (vmIsCode(reg) || vmIsCode(ord)) e = E_VMerror;
        if (!e) e = putOwned(ctx, info, "Registry", reg);
        if (!e) e = putOwned(ctx, info, "Ordering", ord);
        // A negative supplement is written as 0.
        if (!e) e = dictPut(ctx, info, nameFromCString(ctx, "Supplement"), vmInt(supplement < 0 ? 0 : supplement));
        if (e) {
            objRelease(ctx, vmVal(info));
            return e;
        }
        if (int r = putOwned(ctx, cd, "CIDSystemInfo", vmVal(info))) return r;
        // Must equal the dw passed to distPutCidWidths on the next line, which omits glyphs of
        // that width from W.
        if (int r = dictPut(ctx, cd, nameFromCString(ctx, "DW"), vmInt(1000))) return r;
        if (int r = distPutCidWidths(ctx, content, cd, vertical, c, 1000)) return r;
        VmDict* fdd = distObjectDict(ctx, fd, 10);
        if (!fdd) return E_VMerror;
        if (int r = distFillFontDescriptor(ctx, w, fdd, c)) return r;
        // Put in after the descriptor is filled, so that FontName is the same text as the
        // CIDFont's BaseFont.
        if (int r = putName(ctx, fdd, "FontName", cidBase)) return r;
        if (embed && (c->captureFlags & DIST_FONT_SUBSET) && distPdfAMode(s) != 2) {
            // 8192 bytes hold one bit for each CID from 0 to 65535, highest bit first: CID 10 is
            // byte 1, bit 0x20. CID 0 is marked at once, whether or not the glyph list has it.
            std::vector<uint8_t> bits(8192, 0);
            bits[0] = 0x80;
            size_t last = 0;
            for (const DistGlyphNode* g = c->glyphs; g; g = g->next) {
                if (!vmIsInt(g->code)) continue;
                const int64_t cid = vmIntOf(g->code);
                if (cid < 0 || cid > 65535) continue;
                bits[size_t(cid) / 8] |= uint8_t(0x80 >> (cid % 8));
                last = std::max(last, size_t(cid) / 8);
            }
            DistObject* set = nullptr;
            VmDict* sd = nullptr;
            VmValue data = 0;
            if (int r = distNewStreamObject(ctx, s, &set, 1, &sd, &data)) return r;
            // The stream stops at the last byte with a bit set, so a highest CID of 10 needs two
            // bytes.
            if (int r = fileWriteBytes(ctx, data, bits.data(), int32_t(last + 1))) return r;
            const VmValue ref = distObjectRefName(ctx, s, set);
            if (vmIsCode(ref)) return int(ref);
            if (int r = distWriteObject(ctx, content, set)) return r;
            if (int r = dictPut(ctx, fdd, nameFromCString(ctx, "CIDSet"), ref)) return r;
        }
        // This has to come before the font programs, because both writers below are handed the
        // metadata reference stored here.
        if (embed && distPdfAMode(s) != 0) {
            DistObject* m = nullptr;
            if (int r = distWriteFontMetadata(ctx, w, c, &m)) return r;
            const VmValue ref = distObjectRefName(ctx, s, m);
            if (vmIsCode(ref)) return int(ref);
            w->out[c->index].metadata = ref;
        }
        // A CIDFontType 2 program needs every glyph's index; without them the font stays by name.
        bool indices = kind == 11 && vmIsType(c->programData, VT_STRING);
        for (const DistGlyphNode* g = c->glyphs; g && indices; g = g->next) indices = g->glyphIndex >= 0;
        // CID 0 may lack a charstring without stopping the embedding. Another glyph without one
        // keeps the program out.
        bool charstrings = kind == 9;
        for (const DistGlyphNode* g = c->glyphs; g && charstrings; g = g->next)
            charstrings = g->charstringLength > 0 || (vmIsInt(g->code) && vmIntOf(g->code) == 0);
        // A program that cannot be made from the captured data leaves the font by name, as a
        // font without every glyph's data does: the document is not lost for one font.
        if (embed && charstrings) {
            VmValue file = 0;
            const int r = distWriteCidFontFile(ctx, content, c, w->out[c->index].metadata, &file);
            // E_invalidfont leaves out FontFile3 and the font goes on by name. Other errors, such
            // as lack of memory, end the job's font writing here.
            if (r && r != E_invalidfont) return r;
            if (!r)
                if (int p = dictPut(ctx, fdd, nameFromCString(ctx, "FontFile3"), file)) return p;
        }
        if (embed && indices) {
            VmValue file = 0;
            const int r = distWriteCidTrueTypeFontFile(ctx, content, c, cd, w->out[c->index].metadata, &file);
            if (r && r != E_invalidfont) return r;
            if (!r)
                if (int p = dictPut(ctx, fdd, nameFromCString(ctx, "FontFile2"), file)) return p;
        }
        if (content->panoseSupport)
            if (int r = distPutPanoseStyle(ctx, content, c, fdd)) return r;
        // Written last, once the widths, descriptor entries and font program references are in
        // place, since writing fixes the contents of both dictionaries.
        if (int r = distWriteObject(ctx, content, cidObject)) return r;
        if (int r = distWriteObject(ctx, content, fd)) return r;
    }
    return distWriteObject(ctx, content, object);
}
