// Type 1 glyphs of embedded fonts: the charstring is decrypted, run with the
// font's subroutines into one Type 2 charstring by the font library's
// converter, then flattened as every CFF glyph is.
#include "distt1glyphs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "distcff.h"
#include "distflatten.h"
#include "distfonts.h"
#include "distprivate.h"
#include "fonts.h"
#include "type1font.h"
#include "vmnames.h"

namespace {

constexpr int32_t kMaxSubrs = 65536;
constexpr int32_t kMaxMasters = 16;

// A null dictionary reads as one without the entry, so a font lacking Private falls through to the
// defaults below.
VmValue entry(VmContext* ctx, VmDict* d, const char* name) {
    return d ? dictGet(ctx, d, nameFromCString(ctx, name)) : VM_EMPTY;
}

// The view points into the string's own memory and must not outlive it.
std::string_view bytesOf(VmValue v) {
    const VmString* s = vmStr(v);
    return {reinterpret_cast<const char*>(s->chars), size_t(s->h.length)};
}

// The Type 1 charstring of the key, with what it runs with.
struct Type1Glyph {
    std::string charString;
    std::vector<std::string> subrs;
    std::vector<double> weights;
};

// False when the font has no string charstring for the key (nor for /.notdef).
bool readGlyph(VmContext* ctx, VmDict* font, VmValue key, Type1Glyph* g) {
    const VmValue cs = entry(ctx, font, "CharStrings");
    if (!vmIsType(cs, VT_DICT)) return false;
    // A key that is not a name looks nothing up and goes straight to /.notdef.
    VmValue v = vmIsName(key) ? dictGet(ctx, vmDictOf(cs), key) : VM_EMPTY;
    // An array entry blocks the /.notdef fallback and then fails the string test below, so the
    // glyph is reported as absent instead of being drawn as /.notdef.
    if (!vmIsType(v, VT_STRING) && !vmIsType(v, VT_ARRAY)) v = dictGet(ctx, vmDictOf(cs), nameFromCString(ctx, ".notdef"));
    if (!vmIsType(v, VT_STRING)) return false;
    const VmValue pv = entry(ctx, font, "Private");
    VmDict* priv = vmIsType(pv, VT_DICT) ? vmDictOf(pv) : nullptr;
    // The font machinery's rule: a negative lenIV means plain charstrings, at most 64 bytes are skipped.
    int32_t lenIV = 4;
    const VmValue l = entry(ctx, priv, "lenIV");
    if (vmIsInt(l)) lenIV = vmIntOf(l) < 0 ? -1 : int32_t(std::min<int64_t>(vmIntOf(l), 64));
    // 4330 is the starting key the Type 1 format defines for charstrings; the subroutines below
    // use the same key and the same lenIV.
    g->charString = Type1::decrypt(bytesOf(v), 4330, lenIV);
    const VmValue subrs = entry(ctx, priv, "Subrs");
    if (vmIsType(subrs, VT_ARRAY)) {
        VmArray* a = vmArr(subrs);
        const int32_t n = int32_t(std::min<int64_t>(a->h.length, kMaxSubrs));
        g->subrs.reserve(size_t(n));
        for (int32_t i = 0; i < n; ++i) {
            const VmValue s = objArrayGet(a, i);
            // An entry that is not a string still takes its place as an empty one, because
            // charstrings call subroutines by index and a gap would shift all later numbers.
            g->subrs.push_back(vmIsType(s, VT_STRING) ? Type1::decrypt(bytesOf(s), 4330, lenIV) : std::string());
        }
    }
    const VmValue wv = entry(ctx, font, "WeightVector");
    // A vector of one weight, or of more than kMaxMasters, is ignored and the glyph is converted
    // without weights.
    if (vmIsType(wv, VT_ARRAY) && vmArr(wv)->h.length > 1 && vmArr(wv)->h.length <= kMaxMasters) {
        VmArray* a = vmArr(wv);
        for (int32_t i = 0; i < a->h.length; ++i) {
            const VmValue w = objArrayGet(a, i);
            // One bad weight drops the whole vector, as a partial one would no longer match the
            // masters; the glyph itself is still read.
            if (!vmIsNumber(w)) {
                g->weights.clear();
                break;
            }
            g->weights.push_back(double(objToFloat(w)));
        }
    }
    return true;
}

bool isNotdef(VmValue v) { return vmIsName(v) && nameLength(v) == 7 && std::memcmp(nameText(v), ".notdef", 7) == 0; }

}  // namespace

// Success with a null *out means there is no glyph to embed, which callers must test apart from
// the error code. Exceptions of the converter and of the containers end here as interpreter
// errors. When base and accent are given they start as VM_NULL, so a caller can tell whether the
// flattening named the components of an accented character.
int distType1GlyphProgram(VmContext* ctx, DistContent* content, const DistFont* record, VmDict* font, VmValue key,
                          double width,
                          uint8_t** out, int32_t* outLength, VmValue* base, VmValue* accent) {
    *out = nullptr;
    *outLength = 0;
    if (base) *base = VM_NULL;
    if (accent) *accent = VM_NULL;
    std::string type2;
    try {
        Type1Glyph g;
        if (!readGlyph(ctx, font, key, &g)) return 0;
        type2 = Type1::convertCharString(g.charString, g.subrs, g.weights);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    } catch (...) {
        return E_invalidfont;
    }
    // The converter states the width absolutely; the flattening states it against the nominal width of the
    // record's Private DICT.
    DistFlattenOptions o{};
    // A width of 499.6 is stated as 500. A NaN or an infinity becomes -1, the same value
    // distType1AccentNodes passes when it has no width to state.
    o.targetWidth = std::isfinite(width) ? std::round(width) : -1;
    o.nominalWidth = record->nominalWidth;
    o.collapse = (content->job->jobFlags & DIST_JOB_REMOVE_DUP_CNTRMASK) != 0;
    // The weights have already gone into convertCharString, so the flattening is told of a single
    // master.
    o.masters = 1;
    return distFlattenCharstring(ctx, reinterpret_cast<const uint8_t*>(type2.data()), type2.size(), &o, out,
                                 outLength, base, accent);
}

// The CID counterpart of distType1GlyphProgram: the font record supplies the charstring, its lenIV
// and the subroutines of the font dictionary that the CID selects. No .notdef is substituted here.
int distCidType1GlyphProgram(VmContext* ctx, DistContent* content, const FontRec* font, int32_t cid, uint8_t** out,
                             int32_t* outLength, int32_t* fd) {
    *out = nullptr;
    *outLength = 0;
    *fd = 0;
    FontCidCharstring c;
    if (int e = fontRecCidCharstring(font, cid, &c)) return e;
    *fd = c.fd;
    // An empty charstring is no error: *fd is already set, and *out stays null.
    if (c.length == 0) return 0;
    std::string type2;
    try {
        const std::string charString =
            Type1::decrypt(std::string_view(reinterpret_cast<const char*>(c.bytes), size_t(c.length)), 4330, c.lenIV);
        std::vector<std::string> subrs;
        const int32_t n = std::min(c.subrCount, kMaxSubrs);
        subrs.reserve(size_t(n));
        for (int32_t i = 0; i < n; ++i) {
            int32_t length = 0;
            const uint8_t* s = fontRecCidSubr(font, c.fd, i, &length);
            // A subroutine the font record does not return becomes an empty string, keeping the
            // later indexes in place.
            subrs.push_back(s ? Type1::decrypt(std::string_view(reinterpret_cast<const char*>(s), size_t(length)), 4330,
                                               c.lenIV)
                              : std::string());
        }
        type2 = Type1::convertCharString(charString, subrs, {});
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    } catch (...) {
        return E_invalidfont;
    }
    // The CID CFF's Private DICTs have no nominal width: the width is stated whole.
    DistFlattenOptions o{};
    o.targetWidth = -1;
    o.nominalWidth = 0;
    o.collapse = (content->job->jobFlags & DIST_JOB_REMOVE_DUP_CNTRMASK) != 0;
    o.masters = 1;
    // No base or accent is asked for, since component glyphs are stored by name and a CID glyph
    // has none to give.
    return distFlattenCharstring(ctx, reinterpret_cast<const uint8_t*>(type2.data()), type2.size(), &o, out, outLength,
                                 nullptr, nullptr);
}

namespace {

// A component glyph of an accented character as a node of its own; the
// charstring's bytes are the caller's allocation and are freed here.
int addComponentNode(VmContext* ctx, DistFont* root, VmValue name, uint8_t* bytes, int32_t length,
                     int32_t index = 0) {
    // The caller gives up bytes whatever the result: they are freed both when the node cannot be
    // made and once they are copied into it, so a caller must not free or reuse them after the
    // call.
    DistGlyphNode* n = distFontNewGlyph(ctx, root, length);
    if (!n) {
        memFree(ctx, bytes);
        return E_VMerror;
    }
    std::memcpy(distGlyphCharstring(n), bytes, size_t(length));
    memFree(ctx, bytes);
    n->glyphKey = name;
    n->fontKey = 0;
    n->glyphIndex = index;
    // No metrics are known for a component here, so the advances and the vertical origin are set
    // to -1 instead of being left unset.
    n->advance = n->yAdvance = n->verticalAdvance = -1;
    n->verticalOrigin[0] = n->verticalOrigin[1] = -1;
    return distGlyphHashInsert(ctx, &root->glyphTable, n);
}

}  // namespace

// Run with the base and accent names that a glyph program reported, to put both components into
// the root font. Names already present are skipped, so repeating the call for another accented
// character with the same base adds no second node. A name missing from CharStrings gets the
// outline of /.notdef, because readGlyph falls back to it.
int distType1AccentNodes(VmContext* ctx, DistContent* content, const DistFont* record, DistFont* root, VmDict* font,
                         VmValue base, VmValue accent) {
    for (const VmValue name : {base, accent}) {
        if (!vmIsName(name) || isNotdef(name) || distFontFindGlyph(content, root, name, 0, 1)) continue;
        uint8_t* bytes = nullptr;
        int32_t length = 0;
        // With null for base and accent, a component that is itself composed is not followed
        // further.
        if (int e = distType1GlyphProgram(ctx, content, record, font, name, -1, &bytes, &length, nullptr, nullptr)) return e;
        if (!bytes) continue;
        if (int e = addComponentNode(ctx, root, name, bytes, length)) return e;
    }
    return 0;
}

namespace {

// Takes over v in every case: an error code in the word is returned as it is, and a value the
// dictionary refuses is released. That lets callers pass the result of realArray or textValue
// directly, without testing it first.
int putOwned(VmContext* ctx, VmDict* d, const char* name, VmValue v) {
    if (vmIsCode(v)) return int(v);
    const int e = dictPut(ctx, d, nameFromCString(ctx, name), v);
    if (e) objRelease(ctx, v);
    return e;
}

// The value is narrowed from double to float here.
VmValue realValue(VmContext* ctx, double x) {
    VmReal* r = vmNewReal(ctx, float(x));
    return r ? vmVal(r) : VmValue(E_VMerror);
}

VmValue realArray(VmContext* ctx, const double* values, size_t n) {
    VmArray* a = vmNewArray(ctx, int32_t(n), 8);
    if (!a) return VmValue(E_VMerror);
    // Every element gets a valid value first, so that releasing the array after a failure halfway
    // does not meet uninitialised words.
    for (size_t i = 0; i < n; ++i) a->elems[i] = vmInt(0);
    for (size_t i = 0; i < n; ++i) {
        const VmValue v = realValue(ctx, values[i]);
        if (vmIsCode(v)) {
            objRelease(ctx, vmVal(a));
            return v;
        }
        a->elems[i] = v;
    }
    return vmVal(a);
}

VmValue textValue(VmContext* ctx, const std::string& text) {
    VmString* s = vmNewStringFrom(ctx, text.data(), text.size(), 8);
    return s ? vmVal(s) : VmValue(E_VMerror);
}

// The dictionary values the DICT writer reads, from the parsed program.
int programDictionary(VmContext* ctx, const CType1Program& p, VmDict** out) {
    *out = nullptr;
    VmDict* font = vmNewDict(ctx, 8, 8);
    VmDict* info = font ? vmNewDict(ctx, 10, 8) : nullptr;
    VmDict* priv = info ? vmNewDict(ctx, 20, 8) : nullptr;
    // Each dictionary is requested only if the one before it was made, so a null priv covers all
    // three failures. From here on, e carries the first error and the later puts are skipped once
    // it is set.
    if (!priv) {
        if (info) objRelease(ctx, vmVal(info));
        if (font) objRelease(ctx, vmVal(font));
        return E_VMerror;
    }
    int e = putOwned(ctx, font, "FontMatrix", realArray(ctx, p.fontMatrix, 6));
    if (!e) e = putOwned(ctx, font, "FontBBox", realArray(ctx, p.fontBBox, 4));
    if (!e) e = dictPut(ctx, font, nameFromCString(ctx, "PaintType"), vmInt(p.paintType));
    if (!e && p.strokeWidth != 0) e = putOwned(ctx, font, "StrokeWidth", realValue(ctx, p.strokeWidth));
    const std::pair<const char*, const std::string*> texts[] = {{"version", &p.version},     {"Notice", &p.notice},
                                                                {"Copyright", &p.copyright}, {"FullName", &p.fullName},
                                                                {"FamilyName", &p.familyName}, {"Weight", &p.weight}};
    // Empty texts are left out, so the DICT writer finds no entry instead of an empty string.
    for (const auto& [name, text] : texts)
        if (!e && !text->empty()) e = putOwned(ctx, info, name, textValue(ctx, *text));
    if (!e) e = dictPut(ctx, info, nameFromCString(ctx, "isFixedPitch"), vmBool(p.isFixedPitch));
    if (!e) e = putOwned(ctx, info, "ItalicAngle", realValue(ctx, p.italicAngle));
    if (!e) e = putOwned(ctx, info, "UnderlinePosition", realValue(ctx, p.underlinePosition));
    if (!e) e = putOwned(ctx, info, "UnderlineThickness", realValue(ctx, p.underlineThickness));
    const std::pair<const char*, const std::vector<double>*> arrays[] = {
        {"BlueValues", &p.blueValues},   {"OtherBlues", &p.otherBlues}, {"FamilyBlues", &p.familyBlues},
        {"FamilyOtherBlues", &p.familyOtherBlues}, {"StemSnapH", &p.stemSnapH}, {"StemSnapV", &p.stemSnapV}};
    for (const auto& [name, values] : arrays)
        if (!e && !values->empty()) e = putOwned(ctx, priv, name, realArray(ctx, values->data(), values->size()));
    // A negative value stands for an entry the program did not have, while 0 is written. StdHW and
    // StdVW are arrays of one number in a Type 1 Private dictionary, hence the count of 1.
    if (!e && p.stdHW >= 0) e = putOwned(ctx, priv, "StdHW", realArray(ctx, &p.stdHW, 1));
    if (!e && p.stdVW >= 0) e = putOwned(ctx, priv, "StdVW", realArray(ctx, &p.stdVW, 1));
    const std::pair<const char*, double> numbers[] = {{"BlueScale", p.blueScale}, {"BlueShift", p.blueShift},
                                                      {"BlueFuzz", p.blueFuzz}, {"ExpansionFactor", p.expansionFactor}};
    for (const auto& [name, value] : numbers)
        if (!e && value >= 0) e = putOwned(ctx, priv, name, realValue(ctx, value));
    if (!e) e = dictPut(ctx, priv, nameFromCString(ctx, "ForceBold"), vmBool(p.forceBold));
    if (!e) e = dictPut(ctx, priv, nameFromCString(ctx, "LanguageGroup"), vmInt(p.languageGroup));
    // info and priv must each be given up exactly once. If an earlier step failed, the else branch
    // releases them; if this put fails, putOwned has released info already, and priv then goes
    // through its own else branch.
    if (!e) e = putOwned(ctx, font, "FontInfo", vmVal(info));
    else objRelease(ctx, vmVal(info));
    if (!e) e = putOwned(ctx, font, "Private", vmVal(priv));
    else objRelease(ctx, vmVal(priv));
    if (e) {
        objRelease(ctx, vmVal(font));
        return e;
    }
    *out = font;
    return 0;
}

}  // namespace

// Looks at the first two bytes alone: "%!" begins a plain text program, and 0x80 0x01 is the
// header of an ASCII segment in the segmented PFB form. Passing says nothing about whether the
// rest parses.
bool distIsType1Program(const uint8_t* data, size_t length) {
    if (!data || length < 2) return false;
    return (data[0] == '%' && data[1] == '!') || (data[0] == 0x80 && data[1] == 1);
}

// Works from the bytes of a font program instead of a font dictionary, and parses the whole
// program on every call. A key that is not a name, or a name the program lacks, gives 0 with a
// null *out; unlike distType1GlyphProgram there is no fallback to .notdef.
int distType1DataGlyph(VmContext* ctx, DistContent* content, DistFont* record, const uint8_t* data, size_t length,
                       VmValue key, uint8_t** out, int32_t* outLength, VmValue* base, VmValue* accent) {
    *out = nullptr;
    *outLength = 0;
    if (base) *base = VM_NULL;
    if (accent) *accent = VM_NULL;
    if (!vmIsName(key)) return 0;
    std::string type2;
    VmDict* font = nullptr;
    try {
        const CType1Program p = Type1::parseFont(data, length);
        // Multiple master programs are refused, which is why the conversion below can pass an
        // empty weight list.
        if (p.masters > 0 || !p.weightVector.empty()) return E_invalidfont;
        // The dictionaries are built only while the record lacks one of the two. This happens
        // before the glyph is looked up, so they are written even when the glyph turns out to be
        // missing.
        if (!record->cffTop || !record->cffPrivate) {
            if (int e = programDictionary(ctx, p, &font)) return e;
        }
        const std::string_view name(nameText(key), nameLength(key));
        const std::string* charString = nullptr;
        // The names are compared byte for byte, and the first match ends the search.
        for (const auto& [glyph, bytes] : p.charStrings)
            if (glyph == name) {
                charString = &bytes;
                break;
            }
        // charString points into p, which ends with the try block, so the conversion has to happen
        // inside it.
        if (charString) type2 = Type1::convertCharString(*charString, p.subrs, {});
    } catch (const std::bad_alloc&) {
        // font is a plain reference that unwinding does not release, so both handlers do it; it is
        // still null when the parse itself threw.
        if (font) objRelease(ctx, vmVal(font));
        return E_VMerror;
    } catch (...) {
        if (font) objRelease(ctx, vmVal(font));
        return E_invalidfont;
    }
    // Done before record->nominalWidth is read below, because distType1CffDicts is given the
    // record and the width must be stated against the Private DICT the record ends up with.
    if (font) {
        const int e = distType1CffDicts(ctx, content, record, font);
        objRelease(ctx, vmVal(font));
        if (e) return E_invalidfont;
    }
    // Reached with nothing converted when the name was not found.
    if (type2.empty()) return 0;
    DistFlattenOptions o{};
    o.targetWidth = -1;
    o.nominalWidth = record->nominalWidth;
    o.collapse = (content->job->jobFlags & DIST_JOB_REMOVE_DUP_CNTRMASK) != 0;
    o.masters = 1;
    return distFlattenCharstring(ctx, reinterpret_cast<const uint8_t*>(type2.data()), type2.size(), &o, out,
                                 outLength, base, accent);
}

// As distType1AccentNodes, but each component parses the program again, and one the program lacks
// is skipped instead of being stored with the .notdef outline.
int distType1DataAccentNodes(VmContext* ctx, DistContent* content, DistFont* record, DistFont* root,
                             const uint8_t* data, size_t length, VmValue base, VmValue accent) {
    for (const VmValue name : {base, accent}) {
        if (!vmIsName(name) || isNotdef(name) || distFontFindGlyph(content, root, name, 0, 1)) continue;
        uint8_t* bytes = nullptr;
        int32_t size = 0;
        if (int e = distType1DataGlyph(ctx, content, record, data, length, name, &bytes, &size, nullptr, nullptr))
            return e;
        if (!bytes) continue;
        if (int e = addComponentNode(ctx, root, name, bytes, size)) return e;
    }
    return 0;
}

// The same step for a bare CFF program, where the component names are first turned into glyph
// indexes.
int distCffAccentNodes(VmContext* ctx, DistContent* content, DistFont* root, const uint8_t* cff, size_t length,
                       VmValue base, VmValue accent) {
    const int collapse = (content->job->jobFlags & DIST_JOB_REMOVE_DUP_CNTRMASK) != 0;
    for (const VmValue name : {base, accent}) {
        if (!vmIsName(name) || isNotdef(name) || distFontFindGlyph(content, root, name, 0, 1)) continue;
        const int32_t glyph = distCffGlyphOfName(ctx, cff, length, name);
        // Index 0 is .notdef in a CFF font, so it counts as not found just as a negative result
        // does.
        if (glyph <= 0) continue;
        uint8_t* bytes = nullptr;
        int32_t size = 0, fd = 0, fds = 0;
        const int e = distCffGlyphProgram(ctx, cff, length, glyph, -1, collapse, &bytes, &size, &fd, &fds);
        // A component that is malformed or over a limit is left out and the other one is still
        // tried; other errors, such as running out of memory, end the call.
        if (e == E_invalidfont || e == E_limitcheck) continue;
        if (e) return e;
        if (!bytes) continue;
        // The glyph index is kept in the node here; the Type 1 callers have none and leave it 0.
        if (int r = addComponentNode(ctx, root, name, bytes, size, glyph)) return r;
    }
    return 0;
}
