// Unicode for the PDF output: the clusters of the DOM glyphs recorded in the
// /FontInfo /GlyphNames2Unicode dictionaries of the fonts the adapter
// defines, by glyph name or by CID; a job that requires Unicode blocks text
// for which none can be found.
#include <cstring>

#include "domtext.h"
#include "glyphnames.h"
#include "kplerror.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace KPL {

namespace {

// Shared by the named and the CID way, so the job shows the same message whichever kind of font
// blocked it.
constexpr char kBlocking[] = "PDF/A: Unable to generate Unicode information for DOM text. Blocking output.";

// U+FFFD alone is the replacement character and says nothing about the glyph, so it counts as no
// Unicode. A longer cluster that contains it still counts.
bool carriesUnicode(const U32String& cluster) { return !cluster.empty() && !(cluster.size() == 1 && cluster[0] == 0xFFFD); }

// Whether the glyph name by itself leads to a character. A missing name and a code of 0 both count
// as no.
bool nameMaps(const IDOMGlyph::Data& g) {
    if (!g.glyphName) return false;
    uint32_t code = 0;
    return glyphNameToUnicode(g.glyphName->getName(), code, true, true, true, false) && code != 0;
}

// Accepts a null dictionary, so lookups can be nested and checked once at the end; an entry of
// another type also gives null.
VmDict* subDict(VmContext* ctx, VmDict* d, int sysName) {
    if (!d) return nullptr;
    const VmValue v = dictGetSysName(ctx, d, sysName);
    return vmIsType(v, VT_DICT) ? vmDictOf(v) : nullptr;
}

// Writes the requirement in every case, also when it answers false. Without an adapter state both
// are false.
bool pdfRoad(VmContext* ctx, bool* required) {
    const DomAdapterState* s = domAdapterStateOf(ctx);
    *required = s && s->unicodeRequired;
    return s && (s->paintFlags & DOM_PAINT_PDFOUT);
}

}  // namespace

// Encodes the cluster as UTF-16, high byte first and with no byte order mark. VM_NULL stands for a
// code point that can't be encoded as well as for a failed allocation, and callers treat both as
// failure.
VmValue domMakeUnicodeString(VmContext* ctx, const U32String& cluster) {
    std::basic_string<uint16_t> units;
    for (char32_t c : cluster) {
        // Surrogate values are not characters, and nothing above 0x10FFFF fits into a surrogate
        // pair.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return VM_NULL;
        if (c <= 0xFFFF) {
            units.push_back(uint16_t(c));
        } else {
            // For U+1F600 the upper part is 0x7D, less 0x40 is 0x3D, giving 0xD83D; the low ten
            // bits are 0x200, giving 0xDE00.
            units.push_back(uint16_t(0xD800 | (((c >> 10) - 0x40) & 0x3FF)));
            units.push_back(uint16_t(0xDC00 | (c & 0x3FF)));
        }
    }
    VmString* s = vmNewString(ctx, int64_t(units.size()) * 2, 1);
    if (!s) return VM_NULL;
    for (size_t i = 0; i < units.size(); ++i) {
        s->chars[2 * i] = uint8_t(units[i] >> 8);
        s->chars[2 * i + 1] = uint8_t(units[i]);
    }
    return vmVal(s);
}

// Returns true when there is nothing to do or all went well, and false when the text must not go
// on. Entries added before a failure stay in the dictionary.
bool updateGlyphNames2Unicode(VmContext* ctx, VmValue font, const DOMGlyphDataVector& list) {
    bool required = false;
    if (!pdfRoad(ctx, &required)) return true;
    if (!vmIsType(font, VT_DICT)) return false;
    VmDict* f = vmDictOf(font);
    try {
        const VmValue type = dictGetSysName(ctx, f, SN_FontType);
        // For a Type 3 font nothing is recorded. When Unicode is required, each glyph's name has
        // to map by itself, whatever cluster it carries.
        if (vmIsInt(type) && vmIntOf(type) == 3) {
            if (!required) return true;
            for (uint32_t i = 0; i < list.size(); ++i) {
                if (!list[i].glyphName) return false;
                if (!nameMaps(list[i])) {
                    domJobSetMessage(ctx, kBlocking);
                    return false;
                }
            }
            return true;
        }
        // A missing FontInfo and a missing map both arrive here as null.
        VmDict* map = subDict(ctx, subDict(ctx, f, SN_FontInfo), SN_GlyphNames2Unicode);
        if (!map) return false;
        for (uint32_t i = 0; i < list.size(); ++i) {
            const IDOMGlyph::Data& g = list[i];
            if (!g.glyphName) return false;
            const bool has = carriesUnicode(g.unicode);
            // Blocks only if both sources fail: a usable name makes up for a missing cluster.
            if (required && !has && !nameMaps(g)) {
                domJobSetMessage(ctx, kBlocking);
                return false;
            }
            if (!has) continue;
            const KPLSysString& text = g.glyphName->getName();
            const VmValue name = nameIntern(ctx, reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()));
            if (!vmIsName(name)) return false;
            if (dictGet(ctx, map, name) != VM_EMPTY) continue;  // the first cluster of a name wins
            const VmValue u = domMakeUnicodeString(ctx, g.unicode);
            if (u == VM_NULL) return false;
            if (dictPut(ctx, map, name, u)) {
                // The dictionary did not take the string, so it is given back here.
                objRelease(ctx, u);
                return false;
            }
        }
    } catch (const IKPLError& error) {
        domConvertSdkError(ctx, error, E_undefined);
        return false;
    }
    return true;
}

// Records the clusters by character code in every descendant font that can place the glyph. A
// glyph needs only one descendant to cover it, so the requirement is judged after all of them have
// been visited.
bool updateGlyphNames2UnicodeCid(VmContext* ctx, VmValue font, const DOMGlyphDataVector& list) {
    bool required = false;
    if (!pdfRoad(ctx, &required) || list.size() == 0) return true;
    if (!vmIsType(font, VT_DICT)) return false;
    const VmValue deps = dictGetSysName(ctx, vmDictOf(font), SN_FDepVector);
    if (!vmIsType(deps, VT_ARRAY)) return false;
    // One mark per glyph of the list; it stays empty when Unicode isn't required, which is why
    // each write below is under that condition.
    std::vector<uint8_t> covered(required ? list.size() : 0, 0);
    for (int64_t k = 0; k < vmArr(deps)->h.length; ++k) {
        const VmValue cid = vmArr(deps)->elems[k];
        if (!vmIsType(cid, VT_DICT)) return false;
        VmDict* csi = subDict(ctx, vmDictOf(cid), SN_CIDSystemInfo);
        if (!csi) {
            reportWarningMessage("updateGlyphNames2UnicodeCid", "No CIDSystemInfo in base font!");
            return false;
        }
        VmDict* inv = subDict(ctx, csi, SN_InvCIDMap);
        const VmValue ordering = dictGetSysName(ctx, csi, SN_Ordering);
        if (!vmIsType(ordering, VT_STRING)) {
            reportWarningMessage("updateGlyphNames2UnicodeCid", "No ordering in CIDSystemInfo");
            return false;
        }
        // The length is compared first, so memcmp never reads past a shorter string and a longer
        // one with the same start doesn't match.
        const bool identity = vmStr(ordering)->h.length == 8 && std::memcmp(vmStr(ordering)->chars, "Identity", 8) == 0;
        // With neither Identity ordering nor an inverse map, glyph indices can't be turned into
        // codes. This descendant is passed over and another may still cover the glyphs.
        if (!identity && !inv) continue;
        VmDict* map = subDict(ctx, subDict(ctx, vmDictOf(cid), SN_FontInfo), SN_GlyphNames2Unicode);
        if (!map) return false;
        for (uint32_t i = 0; i < list.size(); ++i) {
            const IDOMGlyph::Data& g = list[i];
            VmValue code = vmInt(g.glyphIndex);
            // Under Identity the glyph index is the code itself; otherwise the inverse map gives
            // it, and a result that is not an integer means the glyph is unknown here.
            if (!identity) code = dictGet(ctx, inv, vmInt(g.glyphIndex));
            const bool known = vmIsInt(code);
            // In a named ordering a known code is accepted without a cluster, though nothing is
            // recorded. A cluster of just U+FFFD is not empty, so it isn't accepted this way.
            if (required && g.unicode.empty() && !identity && known) covered[i] = 1;
            if (!carriesUnicode(g.unicode) || !known) continue;
            const VmValue u = domMakeUnicodeString(ctx, g.unicode);
            if (u == VM_NULL) return false;
            // No earlier entry is looked for, unlike the first-wins rule for glyph names.
            if (dictPut(ctx, map, code, u)) {
                objRelease(ctx, u);
                return false;
            }
            if (required) covered[i] = 1;
        }
    }
    if (required)
        for (uint8_t c : covered)
            if (!c) {
                domJobSetMessage(ctx, kBlocking);
                return false;
            }
    return true;
}

}  // namespace KPL
