// The names of PDF fonts (subset tags, anonymous names, variants, style
// suffixes, tags kept unique in a job) and the values of their descriptors.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "distfont.h"
#include "vmsysnamesidx.h"

namespace {

// Cuts toward zero, so 12.9 gives 12 and -12.9 gives -12. Casting a float outside the int32_t
// range is undefined, so values are clamped first: 2147483520 is the largest float below 2^31, and
// the next one up already takes the INT32_MAX branch. NaN and infinities give 0.
int32_t truncated(float v) {
    if (!std::isfinite(v)) return 0;
    if (v > 2147483520.0f) return INT32_MAX;
    if (v < -2147483520.0f) return INT32_MIN;
    return int32_t(v);
}

float rounded(float v) {
    if (!std::isfinite(v)) return 0;
    return std::round(v);  // halves away from zero
}

bool contains(const char* text, const char* part) { return text && std::strstr(text, part) != nullptr; }

// Takes a copy of text as the font's name. The old name is freed only once the new block is
// filled, so on E_VMerror the font still has its former name.
int replaceName(VmContext* ctx, DistFont* r, const std::string& text) {
    auto* t = static_cast<char*>(memAlloc(ctx, text.size() + 1));
    if (!t) return E_VMerror;
    std::memcpy(t, text.c_str(), text.size() + 1);
    memFree(ctx, r->baseFontName);
    r->baseFontName = t;
    return 0;
}

}  // namespace

// True for six capitals followed by '+', as in "ABCDEF+Foo"; "ABCDE+Foo" fails at the sixth
// character. The terminator is not a capital, so a short string ends the loop before anything past
// its end is read.
int distIsSubsetTag(const char* name) {
    if (!name) return 0;
    for (int k = 0; k < 6; ++k)
        if (name[k] < 'A' || name[k] > 'Z') return 0;
    return name[6] == '+';
}

// Builds the name as tag, base and variant suffix, then hands it to replaceName. Only the base has
// its spaces and underscores changed. With variant 2, "My Font" becomes a six-letter tag and '+',
// then "My-Font#2"; for fontType 42 the middle part is "MyFont".
int distBaseFontName(VmContext* ctx, DistContent* content, DistFont* r, const char* name, int replaceUnderscores,
                     int subset, int32_t variant, int raw) {
    DistState* s = content->job;
    std::string suffix;
    // A variant forces a subset tag, even when the caller passes subset as 0.
    if (variant != 0) {
        suffix = "#" + std::to_string(variant);
        subset = 1;
    }
    std::string base;
    if (!name || !*name) {
        // The counter belongs to the job and rises before use, so each unnamed font of the job
        // gets a number of its own.
        base = "Anonymous-" + std::to_string(++s->anonymousFonts);
    } else {
        base = name;
    }
    std::string tag;
    if (subset) {
        // A font marked only as a declared subset does not gain DIST_FONT_SUBSET here;
        // distUniqueSubsetName tests the two flags separately.
        if ((r->captureFlags & DIST_FONT_SUBSET) || !(r->captureFlags & DIST_FONT_DECLARED_SUBSET))
            r->captureFlags |= DIST_FONT_SUBSET;
        // A base that already starts with a tag keeps it. A caller that wants a new tag must
        // therefore strip the old one first, as distUniqueSubsetName does.
        if (!distIsSubsetTag(base.c_str())) {
            const int32_t seed = osElapsedMilliseconds(ctx, 0) ^ vmRandomNext(ctx);
            // The magnitude as an unsigned number (the most negative value stays 2^31).
            const uint32_t x = seed < 0 ? uint32_t(0) - uint32_t(seed) : uint32_t(seed);
            // Powers of 26 from 26^5 down to 1 turn x into six base-26 digits, the highest first.
            // An x of 27 gives "AAAABB"; values of 26^6 and more wrap round because of the modulo.
            static const uint32_t kPowers[6] = {11881376u, 456976u, 17576u, 676u, 26u, 1u};
            for (uint32_t p : kPowers) tag += char('A' + (x / p) % 26);
            tag += '+';
        }
    }
    const bool hasSpace = base.find(' ') != std::string::npos;
    const bool hasUnderscore = base.find('_') != std::string::npos;
    // The two replacements are independent: raw keeps the spaces, but underscores still become
    // dots when replaceUnderscores is set.
    if ((!raw && hasSpace) || (replaceUnderscores && hasUnderscore)) {
        std::string changed;
        for (char c : base) {
            if (c == ' ' && !raw) {
                if (r->fontType != 42) changed += '-';
            } else if (c == '_' && replaceUnderscores) {
                changed += '.';
            } else {
                changed += c;
            }
        }
        base = changed;
    }
    return replaceName(ctx, r, tag + base + suffix);
}

// Extends *name in a new block and frees the old one, so a pointer the caller copied from *name
// earlier is no longer valid. "Arial" with both flags becomes "Arial,BoldItalic". A null *name
// counts as empty, and on E_VMerror *name is unchanged.
int distAppendStyleSuffix(VmContext* ctx, char** name, int32_t flags) {
    const char* suffix = nullptr;
    if ((flags & DIST_FD_ITALIC) && (flags & DIST_FD_FORCEBOLD)) suffix = ",BoldItalic";
    else if (flags & DIST_FD_FORCEBOLD) suffix = ",Bold";
    else if (flags & DIST_FD_ITALIC) suffix = ",Italic";
    if (!suffix) return 0;
    const size_t n = *name ? std::strlen(*name) : 0, m = std::strlen(suffix);
    auto* t = static_cast<char*>(memAlloc(ctx, n + m + 1));
    if (!t) return E_VMerror;
    if (n) std::memcpy(t, *name, n);
    // The extra byte copies the suffix's terminator, which ends the joined string.
    std::memcpy(t + n, suffix, m + 1);
    memFree(ctx, *name);
    *name = t;
    return 0;
}

// Gives an embedded subset font a tag if it has none, and otherwise redraws the tag while another
// font of the job bears exactly the same name. Fonts captured by name take part only when they are
// declared subsets.
int distUniqueSubsetName(VmContext* ctx, DistContent* content, DistFont* r) {
    DistState* s = content->job;
    const bool embedded = (r->captureFlags & DIST_FONT_EMBED) != 0;
    if (!(embedded && (((r->captureFlags & DIST_FONT_SUBSET) && !r->byName) ||
                       (r->captureFlags & DIST_FONT_DECLARED_SUBSET))))
        return 0;
    const int replace = (s->switches & DIST_SW_REPLACE_UNDERSCORES) != 0;
    if (!distIsSubsetTag(r->baseFontName)) {
        // A null name is passed on as an empty one, for which distBaseFontName makes an anonymous
        // name.
        const std::string current = r->baseFontName ? r->baseFontName : "";
        return distBaseFontName(ctx, content, r, current.c_str(), replace, 1, 0, 0);
    }
    // A clash is rare and each new tag is drawn afresh; the bound only stops a broken generator.
    for (int round = 0; round < 1000; ++round) {
        bool clash = false;
        // The font itself may already be in the job's list, so it is skipped; otherwise it would
        // clash with its own name each round.
        for (int32_t k = 0; k < s->fontCount && !clash; ++k) {
            const DistFont* o = s->fonts[k];
            clash = o && o != r && o->baseFontName && std::strcmp(o->baseFontName, r->baseFontName) == 0;
        }
        if (!clash) return 0;
        // Drops the six letters and the '+', so "ABCDEF+Foo" leaves "Foo" and distBaseFontName
        // draws a new tag for it.
        const std::string rest = r->baseFontName + 7;
        if (rest.empty()) {
            // A bare tag: a new one with nothing after it.
            std::string fresh;
            // An empty name would turn into an anonymous one, so "x" is tagged instead and only
            // the seven tag characters of the result are kept.
            if (int e = distBaseFontName(ctx, content, r, "x", replace, 1, 0, 0)) return e;
            fresh.assign(r->baseFontName, 7);
            if (int e = replaceName(ctx, r, fresh)) return e;
            continue;
        }
        if (int e = distBaseFontName(ctx, content, r, rest.c_str(), replace, 1, 0, 0)) return e;
    }
    return 0;
}

// Sets r->fontBBox in rounded units, or to zeros when no usable box is found. The source is the
// font dictionary's array of exactly four numbers, or font->box under the rule below.
void distFontBBox(VmContext* ctx, DistContent* content, const DistInterpFont* font, DistFont* r) {
    float box[4] = {0, 0, 0, 0};
    const VmValue v = font->dict ? dictGetSysName(ctx, font->dict, SN_FontBBox) : VM_EMPTY;
    bool numbers = vmIsType(v, VT_ARRAY) && vmArr(v)->h.length == 4 && objArrayToFloats(v, box, 4);
    if (!numbers) box[0] = box[1] = box[2] = box[3] = 0;
    // A document's CID font: its box comes with the view, already in 1000 units. A TrueType-based
    // font takes its program's box, in those units too, whatever units its dictionary's box is in.
    const bool given = font->hasBox && (!numbers || r->fontType == 42);
    if (given) std::memcpy(box, font->box, sizeof box);
    const int32_t t = r->fontType;
    // Types 3, 9 and 10 keep the box in the units it came in, and a given box is already scaled,
    // so neither goes through the matrix.
    if (t != 3 && t != 9 && t != 10 && !given) {
        // Only the four linear terms are used, without a translation. With m[0] and m[3] at 1/2048
        // and the others 0, a corner at 2048 comes out as 1000.
        const float* m = font->baseMatrix;
        float out[4];
        // The corners as distances through the defined matrix scaled to 1000 units: a box in
        // glyph space, the same at every size.
        out[0] = 1000.0f * (box[0] * m[0] + box[1] * m[2]);
        out[1] = 1000.0f * (box[0] * m[1] + box[1] * m[3]);
        out[2] = 1000.0f * (box[2] * m[0] + box[3] * m[2]);
        out[3] = 1000.0f * (box[2] * m[1] + box[3] * m[3]);
        std::memcpy(box, out, sizeof box);
    }
    for (float& b : box) b = rounded(b);
    std::memcpy(r->fontBBox, box, sizeof box);
    // These two types get a zero box when it is empty, inverted or more than 100000 high, and
    // return before this call can set DIST_FONT_BBOX_UNKNOWN.
    if (t == 42 || t == 11) {
        if (box[0] >= box[2] || box[1] >= box[3] || box[3] - box[1] > 100000) {
            r->fontBBox[0] = r->fontBBox[1] = r->fontBBox[2] = r->fontBBox[3] = 0;
            return;
        }
    }
    const bool zero = box[0] == 0 && box[1] == 0 && box[2] == 0 && box[3] == 0;
    // An all-zero box counts as unknown except for fontType 0.
    if (zero) {
        if (t != 0) r->captureFlags |= DIST_FONT_BBOX_UNKNOWN;
    } else if (box[2] <= box[0] || box[3] <= box[1] ||
               (t == 3 && !(content->job->offTulnOptimizations & 536870912))) {
        r->captureFlags |= DIST_FONT_BBOX_UNKNOWN;
    }
    // The flag may also have been set before this call; the box is cleared then too, so an unknown
    // box is stored as zeros.
    if (r->captureFlags & DIST_FONT_BBOX_UNKNOWN) r->fontBBox[0] = r->fontBBox[1] = r->fontBBox[2] = r->fontBBox[3] = 0;
}

// Overrides fields of r with the entries of descriptor d that are present and have the right type.
// Other fields keep their values, so defaults must be set before the call.
void distReadFontDescriptor(VmContext* ctx, DistFont* r, VmDict* d) {
    if (!d) return;
    const VmValue flags = dictGetSysName(ctx, d, SN_Flags);
    if (vmIsInt(flags)) r->descriptorFlags = vmIntOf(flags);
    const VmValue box = dictGetSysName(ctx, d, SN_FontBBox);
    float b[4];
    if (vmIsType(box, VT_ARRAY) && vmArr(box)->h.length >= 4) {
        bool ok = true;
        // Reads into a local array first, so one bad element leaves the whole former box in place
        // instead of a mix.
        for (int k = 0; k < 4 && ok; ++k) ok = objGetFloat(vmArr(box)->elems[k], &b[k]) && std::isfinite(b[k]);
        if (ok) std::memcpy(r->fontBBox, b, sizeof b);
    }
    float v;
    if (objGetFloat(dictGetSysName(ctx, d, SN_ItalicAngle), &v) && std::isfinite(v)) r->italicAngle = v;
    const struct {
        int sysName;
        int32_t* field;
    } ints[] = {{SN_Ascent, &r->ascent},   {SN_Descent, &r->descent}, {SN_CapHeight, &r->capHeight},
                {SN_XHeight, &r->xHeight}, {SN_StemV, &r->stemV},     {SN_StemH, &r->stemH}};
    // No finiteness test is needed here, since truncated turns NaN and infinities into 0.
    for (const auto& e : ints)
        if (objGetFloat(dictGetSysName(ctx, d, e.sysName), &v)) *e.field = truncated(v);
}

// Starts the flags afresh, then fills them and the metrics. Types 2, 9, 11 and 42 use the
// interpreter font's values, overridden by its FontDescriptor if there is one, which ends the
// work. In the remaining cases the host's panose bytes and the font's name may add flags.
// r->fontBBox must be set beforehand, as it stands in for a missing ascent or descent.
void distFontDescriptorValues(VmContext* ctx, DistContent*, DistHostFontInfo* host, int symbolic,
                              const DistInterpFont* font, DistFont* r) {
    r->descriptorFlags = symbolic ? DIST_FD_SYMBOLIC : DIST_FD_NONSYMBOLIC;
    const VmValue info = font->dict ? dictGetSysName(ctx, font->dict, SN_FontInfo) : VM_EMPTY;
    if (vmIsType(info, VT_DICT)) {
        const VmValue notice = dictGetSysName(ctx, vmDictOf(info), SN_Notice);
        // A notice already stored is kept. If the allocation fails, the font simply goes without
        // one.
        if (vmIsType(notice, VT_STRING) && !r->notice) {
            const VmString* n = vmStr(notice);
            r->notice = static_cast<char*>(memAlloc(ctx, size_t(n->h.length) + 1));
            if (r->notice) {
                std::memcpy(r->notice, n->chars, size_t(n->h.length));
                r->notice[n->h.length] = 0;
            }
        }
    }
    const int32_t t = r->fontType;
    if (t == 2 || t == 9 || t == 11 || t == 42) {
        r->italicAngle = font->italicAngle;
        float a;
        if (vmIsType(info, VT_DICT) && objGetFloat(dictGetSysName(ctx, vmDictOf(info), SN_ItalicAngle), &a) &&
            std::isfinite(a))
            r->italicAngle = a;
        if (font->flags & DIST_IF_BOLD) r->descriptorFlags |= DIST_FD_FORCEBOLD;
        if (font->flags & DIST_IF_FIXED) r->descriptorFlags |= DIST_FD_FIXED;
        // Serif and italic are derived only for nonsymbolic fonts, so a slanted symbolic font
        // keeps its angle without the flag at this point.
        if (!symbolic) {
            if (!(font->flags & DIST_IF_SANS)) r->descriptorFlags |= DIST_FD_SERIF;
            if (r->italicAngle != 0) r->descriptorFlags |= DIST_FD_ITALIC;
        }
        const float upem = font->unitsPerEm > 0 ? float(font->unitsPerEm) : 1000.0f;
        float ascent = font->ascent;
        // Zero means not known. Type 11 then scales its ascender to 1000 units: 1900 at 2048 units
        // per em gives 927.7, stored as 927. If that is zero too, the top of the box is used; the
        // descent follows the same steps with the bottom.
        if (ascent == 0 && t == 11) ascent = float(font->ascender) * 1000.0f / upem;
        if (ascent == 0) ascent = r->fontBBox[3];
        float descent = font->descent;
        if (descent == 0 && t == 11) descent = float(font->descender) * 1000.0f / upem;
        if (descent == 0) descent = r->fontBBox[1];
        r->ascent = truncated(ascent);
        r->descent = truncated(descent);
        r->xHeight = truncated(font->xHeight);
        r->capHeight = truncated(font->capHeight != 0 ? font->capHeight : ascent);
        r->stemH = truncated(font->stemH);
        r->stemV = truncated(font->stemV != 0 ? font->stemV : std::fabs(font->stemV2));
        const VmValue fd = font->dict ? dictGetSysName(ctx, font->dict, SN_FontDescriptor) : VM_EMPTY;
        if (vmIsType(fd, VT_DICT)) {
            distReadFontDescriptor(ctx, r, vmDictOf(fd));
            return;
        }
    }
    if (host && host->hasPanose) {
        const uint8_t* p = host->panose;
        if (p[2] == 2) {
            if (p[3] >= 2 && p[3] <= 10) r->descriptorFlags |= DIST_FD_SERIF;
            if (p[5] == 9) r->descriptorFlags |= DIST_FD_FIXED;
            if (p[9] >= 9) r->descriptorFlags |= DIST_FD_ITALIC;
        }
        // This writes into the caller's host record, so later users of the same record see the
        // changed byte.
        if (host->panose[0] == 0 && !(r->descriptorFlags & DIST_FD_SERIF)) host->panose[0] = 8;
    }
    const char* name = r->fontName;
    const size_t length = name ? std::strlen(name) : 0;
    // The name search is case-sensitive and only adds flags; it never clears one set above.
    if (!(r->descriptorFlags & DIST_FD_FORCEBOLD) && length >= 4 && contains(name, "Bold"))
        r->descriptorFlags |= DIST_FD_FORCEBOLD;
    if (!(r->descriptorFlags & DIST_FD_ITALIC) && length >= 6 && (contains(name, "Italic") || contains(name, "Oblique")))
        r->descriptorFlags |= DIST_FD_ITALIC;
}
