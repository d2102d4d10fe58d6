// Registration of the fonts a translated job shows: the record that already
// stands for a font with its encoding and writing mode, or a new one with
// its embedding, output name, encoding, widths and program values.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "fonts.h"
#include "vmcore.h"
#include "xlatfonts.h"

namespace {

// Registration of a Type 0 font goes through its descendants, which are CIDFonts; a bound keeps a
// hostile source from recursing deeply.
constexpr int kMaxDepth = 8;

bool standard35(const std::string& name) { return fontIsBase35Name(name); }

// Type 3 fonts and CIDFonts of type 1 count as one kind, in either order.
bool sameKind(int32_t a, int32_t b) {
    auto t3 = [](int32_t k) { return k == kXlatType3 || k == kXlatCid1; };
    return a == b || (t3(a) && t3(b));
}

bool cidKind(int32_t k) { return k == kXlatCid0 || k == kXlatCid1 || k == kXlatCid2; }

// Gives each key the text form that encodings use, so that keys and encoding entries can be
// compared as strings. Integer 10 becomes "g0a" and 300 becomes "g12c"; an empty key reads as
// .notdef.
std::string entryText(const XlatGlyphKey& k) {
    if (k.kind == XlatGlyphKey::Integer) {
        char b[16];
        std::snprintf(b, sizeof b, "g%02x", unsigned(k.value) & 0xffffffffu);
        return b;
    }
    if (k.kind == XlatGlyphKey::None) return ".notdef";
    return k.text;
}

// Asks whether a record stands for the same font program, whatever its encoding or writing mode.
// registerFont takes the first such record of the same kind as base, and matches then decides
// whether it can be reused as it is.
bool candidate(const XlatFontRecord& r, const XlatFontSource& f) {
    if (r.definitionId != f.definitionId) return false;
    bool same = r.identity == f.identity;
    // A different identity can still match by name, unless the source insists on its identity.
    // Outside Type 0 both fonts need a FontName, compared without subset prefixes, and a Type 1
    // source can opt out through noNameMatch.
    if (!same && !f.exactIdentity) {
        if (f.kind != kXlatType0) {
            same = !(f.kind == kXlatType1 && f.noNameMatch) && r.hasFontName && f.hasFontName &&
                   xlatFontNamesEqual(r.fontName, f.fontName);
        } else {
            // A Type 0 font is compared by the record's output name, and only if both carry 0x20,
            // the Nonsymbolic bit of a PDF descriptor's Flags.
            same = f.hasDescriptorFlags && f.hasFontName && r.outputName == f.fontName && (r.descriptorFlags & 0x20) &&
                   (f.descriptorFlags & 0x20);
        }
    }
    if (!same) return false;
    // Another program of that name: the same TrueType data or no match (one identity is one program).
    if ((f.kind == kXlatType42 || f.kind == kXlatCid2) && f.sfntsIsString && !r.sfnts.empty() && r.identity != f.identity)
        return r.sfnts.size() == f.sfntsLength && std::memcmp(r.sfnts.data(), f.sfnts, f.sfntsLength) == 0;
    return true;
}

bool matches(const XlatFontRecord& r, const XlatFontSource& f, bool hasWMode, bool vertical) {
    if (!sameKind(r.kind, f.kind)) return false;
    if (r.hasFontName != f.hasFontName || (f.hasFontName && !xlatFontNamesEqual(r.fontName, f.fontName))) return false;
    // How the writing mode was given matters only for vertical fonts; two horizontal fonts match
    // even if just one of them stated its WMode.
    if (r.vertical != vertical || (vertical && r.hasWMode != hasWMode)) return false;
    // A .notdef in the source matches whatever the record holds, so a record may encode more than
    // the source asks for. With A at 65 and B at 66 in the record, a source with A and .notdef
    // matches, while one with A and C does not. Codes beyond the end of the source's array are not
    // compared.
    if (f.hasEncoding) {
        const size_t n = std::min<size_t>(f.encoding.size(), 256);
        for (size_t c = 0; c < n; ++c)
            if (f.encoding[c] != ".notdef" && entryText(r.encoding[c]) != f.encoding[c]) return false;
    }
    return true;
}

// Stricter than matches: a .notdef in the source against a real name in the record counts as a
// difference too.
bool encodingDiffers(const XlatFontRecord& r, const XlatFontSource& f) {
    if (!f.hasEncoding) return false;
    const size_t n = std::min<size_t>(f.encoding.size(), 256);
    for (size_t c = 0; c < n; ++c)
        if (entryText(r.encoding[c]) != f.encoding[c]) return true;
    return false;
}

int32_t bytesFor(size_t count) {
    // limit runs through 255, 65535 and 16777215, so 255 gives 1 byte, 256 gives 2 and 65536 gives
    // 3. The result stops at 4.
    int32_t b = 1;
    for (size_t limit = 255; count > limit && b < 4; limit = limit * 256 + 255) ++b;
    return b;
}

// Searches the table first and appends a record only if none fits. A Type 0 font calls this again
// for each descendant, so the table can grow during the call; *index is set only on the two
// successful ways out.
int registerFont(XlatFontTable* t, VmContext* ctx, bool hasWMode, bool vertical, int32_t* index,
                 const XlatFontSource& f, int depth) {
    if (depth > kMaxDepth) return E_invalidfont;
    const bool cidAllowed = t->options & kXlatOptCid;
    const bool allFonts = t->options & kXlatOptAllFonts;
    // A program of CFF outlines has no glyf for a Type 42 font: its outlines become Type 1 charstrings.
    const bool cff = (f.kind == kXlatType42 || f.kind == kXlatCid2) && xlatHasCffOutlines(f.sfnts, f.sfntsLength, f.collectionOffset);
    // Says whether TrueType data may go out as a Type 42 font. If not, the outlines are converted,
    // which changes the scale and the values kept further down.
    const bool type42 = (t->options & kXlatOptType42) && !cff;
    // A composite font of another FMapType than 9 has no CMap dictionary; the printer could not build
    // what would be written for it.
    if (f.kind == kXlatType0 && !cidAllowed) return E_limitcheck;
    if (f.kind == kXlatType0 && !f.cmapIsDict) return E_invalidfont;
    int32_t base = -1;
    for (size_t k = 0; k < t->fonts.size(); ++k) {
        XlatFontRecord& r = t->fonts[k];
        if (!candidate(r, f)) continue;
        // The first record with the same program is remembered even if its encoding or writing
        // mode does not fit. A font shown under two encodings thus gets a second record whose base
        // is the first, and xlatMergeVariants uses that link.
        if (base < 0 && sameKind(r.kind, f.kind)) base = int32_t(k);
        if (!matches(r, f, hasWMode, vertical)) continue;
        // While a Type 3 font is being captured, every font it shows is noted as its dependent,
        // whether found here or newly added below.
        if (t->type3Capture >= 0)
            if (int e = xlatAddDependent(t, t->type3Capture, int32_t(k))) return e;
        // matches lets .notdef differences through, so a font that is not embedded may be reused
        // with another encoding; marking it dirty has it written again.
        if (!r.embed && encodingDiffers(r, f)) r.dirty = true;
        xlatNoteFontProcsets(t, int32_t(k));
        *index = int32_t(k);
        return 0;
    }

    // The new record's index is fixed here and used from now on, because adding descendants later
    // may move the records and leave r dangling.
    const int32_t n = int32_t(t->fonts.size());
    t->fonts.emplace_back();
    XlatFontRecord& r = t->fonts.back();
    r.index = n;
    r.identity = f.identity;
    r.definitionId = f.definitionId;
    r.hasWMode = hasWMode;
    r.vertical = vertical;
    r.base = base;
    r.dirty = true;
    r.kind = f.kind;
    r.cffOutlines = cff;
    r.scale = 1.0f;
    r.paintType = f.paintType;
    // A stroke width has a meaning only for outlined fonts, PaintType 2.
    r.strokeWidth = f.paintType == 2 && f.hasStrokeWidth ? f.strokeWidth : 0;
    std::memcpy(r.fontMatrix, f.matrix, sizeof r.fontMatrix);
    if (t->type3Capture >= 0)
        if (int e = xlatAddDependent(t, t->type3Capture, n)) return e;
    // Embedding.
    const bool symbolic = t->notdefWidths && f.kind == kXlatType42 &&
                          ((f.hasDescriptorFlags && (f.descriptorFlags & 4)) || f.symbolicCmap);
    // Collects the reasons that lie in the font itself. They are kept apart from the option below,
    // because only an embedding caused by the option can be taken back.
    const bool ownEmbed = f.embedded || f.cdevProc || f.paintType != 0 || symbolic;
    r.embed = ownEmbed;
    r.hasFontName = f.hasFontName;
    r.fontName = f.fontName;
    // A substituted font takes the matrix of the font directory's entry instead of its own, if
    // there is one.
    if (!f.substFontName.empty() && f.substFontName != f.fontName && f.hasDirectoryMatrix)
        std::memcpy(r.fontMatrix, f.directoryMatrix, sizeof r.fontMatrix);
    if (t->options & kXlatOptEmbedAllFonts) r.embed = true;
    // Even with every font to be embedded, one whose new substitute is a base 35 font is left to
    // the printer, unless the font itself demands embedding.
    if (r.embed && !ownEmbed && standard35(f.newSubstFontName)) r.embed = false;
    const bool written = r.embed || allFonts;
    // Naming.
    std::string source;
    // An embedded font is named after itself. One that is not has to be found on the printer, so
    // the newest substitute name wins, then the older one, then its own.
    if (r.embed) source = f.hasFontName ? f.fontName : std::string();
    else if (!f.newSubstFontName.empty()) source = f.newSubstFontName;
    else if (!f.substFontName.empty()) source = f.substFontName;
    else source = f.fontName;
    // Naming reads the record's kind and embed, so both must be set by now.
    if (int e = xlatNameFontRecord(t, ctx, n, source)) return e;
    // An output name of nothing usable: a name the output can select.
    if (t->fonts[size_t(n)].outputName.empty() || t->fonts[size_t(n)].outputName.size() > 4096) {
        char anonymous[32];
        std::snprintf(anonymous, sizeof anonymous, "Anonymous-%d", ++t->anonymous);
        t->fonts[size_t(n)].outputName = anonymous;
    }
    XlatFontRecord& rec = t->fonts[size_t(n)];
    // Encoding and widths.
    if (f.kind != kXlatType0) {
        rec.standardEncoding.clear();
        // A font that is not embedded can refer to a standard encoding by name. If it has none and
        // stands in for another font, it is marked for re-encoding instead.
        if (!rec.embed) {
            for (const std::string& s : t->standardEncodings)
                if (!f.encodingName.empty() && s == f.encodingName) rec.standardEncoding = s;
            if (rec.standardEncoding.empty() && f.substFontName != f.fontName && !f.substFontName.empty())
                rec.reencode = true;
        }
        rec.hasEncoding = f.hasEncoding;
        for (float& w : rec.widths) w = -32768.0f;
        if (f.hasEncoding) {
            // All 256 codes are filled first, so that an Encoding shorter than that leaves the
            // remaining codes at .notdef.
            for (int c = 0; c < 256; ++c) rec.encoding[c] = XlatGlyphKey::name(".notdef");
            const size_t count = std::min<size_t>(f.encoding.size(), 256);
            for (size_t c = 0; c < count; ++c) rec.encoding[c] = XlatGlyphKey::name(f.encoding[c]);
        } else {
            // Without an Encoding each code gets the name that entryText makes of an integer key,
            // such as g41 for code 65. Glyphs keyed by number can then be found through the
            // encoding.
            rec.encoding[0] = XlatGlyphKey::name(".notdef");
            for (int c = 1; c < 256; ++c) {
                char b[8];
                std::snprintf(b, sizeof b, "g%02x", c);
                rec.encoding[c] = XlatGlyphKey::name(b);
            }
        }
    } else {
        rec.cmapName = f.cmapName;
        rec.cidKeyed = true;
        const std::vector<XlatFontSource> descendants = f.descendants;
        const int32_t flags = f.hasDescriptorFlags ? f.descriptorFlags : 0;
        for (const XlatFontSource& d : descendants) {
            // A composite font below another one is refused; only CIDFonts may be descendants.
            if (d.kind == kXlatType0) return E_invalidfont;
            int32_t di = -1;
            // Descendants take over the writing mode of the composite font, so the same CIDFont
            // used both ways gets two records.
            if (int e = registerFont(t, ctx, hasWMode, vertical, &di, d, depth + 1)) return e;
            t->fonts[size_t(n)].descendants.push_back(di);
            // The composite font's flags replace those the descendant was just registered with,
            // since the descendant may have none of its own.
            if (f.hasDescriptorFlags) t->fonts[size_t(di)].descriptorFlags = flags;
        }
        if (f.hasDescriptorFlags) t->fonts[size_t(n)].descriptorFlags = flags;
        t->procsets |= kXlatProcsetCid;
        if (ctx && f.cmap)
            if (int e = xlatCaptureCMap(t, ctx, f.cmap)) return e;
    }
    // Fetched again, as registering descendants may have moved the record.
    XlatFontRecord& r2 = t->fonts[size_t(n)];
    // FontBBox; a TrueType box taller than 100 units of a 1-unit em is not a box of this font.
    if (f.hasBBox) std::memcpy(r2.fontBBox, f.bbox, sizeof r2.fontBBox);
    if (f.kind == kXlatType42) {
        // An empty or inverted box is set to zeros as well. With a matrix of 1, a box from -200 to
        // 800 is 1000 high and is cleared; with a matrix of 0.001 it is kept.
        const bool unitEm = std::fabs(r2.fontMatrix[0]) == 1.0f || std::fabs(r2.fontMatrix[3]) == 1.0f;
        const float* b = r2.fontBBox;
        if (b[0] >= b[2] || b[1] >= b[3] || (unitEm && b[3] - b[1] > 100)) std::fill(r2.fontBBox, r2.fontBBox + 4, 0.0f);
    }
    if (cidKind(f.kind)) {
        // A CIDFont can also be registered directly, without a Type 0 font above it, so the option
        // is tested here too.
        if (!cidAllowed) return E_limitcheck;
        {
            if (!f.cidSystemInfoIsDict) return E_invalidfont;
            // substr cuts "Auto" to the registry's length, so every leading part of it, the empty
            // string and "Aut" included, becomes Adobe. A longer registry is compared with the
            // whole of "Auto" and stays as it is.
            r2.registry = !f.hasRegistry || f.registry == std::string("Auto").substr(0, f.registry.size()) ? "Adobe" : f.registry;
            r2.ordering = f.hasOrdering ? f.ordering : "Japan1";
            r2.supplement = f.supplement;
        }
        // The default 2 is the Serif bit, which makes writeType0 ask for a Serif font when nothing
        // better is known.
        r2.descriptorFlags = f.hasDescriptorFlags ? f.descriptorFlags : 2;
        r2.cidKeyed = true;
        t->procsets |= kXlatProcsetCid;
        if (f.kind == kXlatCid0) {
            // The scale is the inverse of the first FD's matrix: 0.001 gives 1000, and a box edge
            // of 1000 is stored as 1. The finiteness test excludes an element so small that its
            // inverse overflows.
            const float a = !f.fds.empty() ? f.fds[0].fontMatrix[0] : 0.0f;
            if (a != 0 && std::isfinite(1.0f / a)) {
                r2.scale = 1.0f / a;
                for (float& v : r2.fontBBox) v /= r2.scale;
            }
        }
    }
    if ((f.kind == kXlatType42 || f.kind == kXlatCid2) && !type42 && written) {
        // Converted outlines are scaled to thousandths of the font's space: a unit matrix gives
        // 1000. For a matrix turned by 90 degrees the diagonal is zero, so the other two elements
        // are used.
        const float* m = r2.fontMatrix;
        const float ad = std::max(std::fabs(m[0]), std::fabs(m[3])), bc = std::max(std::fabs(m[1]), std::fabs(m[2]));
        r2.scale = 1000.0f * (ad != 0 ? ad : bc);
    }
    // A CIDFont of Type 1 charstrings is written from the outlines the interpreter builds (each FD's
    // matrix applied): whole thousandths of its space under one FD; its FontBBox stays in the FDs' units.
    if (f.kind == kXlatCid0 && f.fds.empty() && written) {
        const float* m = r2.fontMatrix;
        const float ad = std::max(std::fabs(m[0]), std::fabs(m[3])), bc = std::max(std::fabs(m[1]), std::fabs(m[2]));
        const float scale = 1000.0f * (ad != 0 ? ad : bc);
        // A zero or overflowing matrix leaves the scale as it was, which also keeps the box from
        // being divided by zero.
        if (scale > 0 && std::isfinite(scale)) {
            r2.scale = scale;
            for (float& v : r2.fontBBox) v /= scale;
        }
    }
    // The program's values are copied only if the font goes into the output; otherwise the record
    // keeps its name, encoding and metrics alone.
    if (written) {
        if (f.kind == kXlatType1) {
            r2.priv = f.priv;
            r2.hasPrivate = f.hasPrivate;
            r2.fdBytes = 0;
        }
        if (f.kind == kXlatCid0) {
            r2.fds = f.fds;
            // With one FD there is nothing to select, so no index bytes are needed; three FDs take
            // one byte per glyph.
            r2.fdBytes = f.fds.size() <= 1 ? 0 : bytesFor(f.fds.size());
            r2.hasPrivate = !f.fds.empty();
        }
        if ((f.kind == kXlatType1 || f.kind == kXlatCid0) && f.hasFontInfo) {
            r2.version = f.version;
            r2.notice = f.notice;
            r2.fullName = f.fullName;
            r2.familyName = f.familyName;
            r2.weight = f.weight;
            r2.fsType = f.fsType;
        }
        if (f.kind == kXlatType42 || f.kind == kXlatCid2) {
            r2.glyphCount = f.glyphCount;
            r2.glyphDirectory = f.glyphDirectory;
            // The data is copied only when it will be written as Type 42. A converted font leaves
            // sfnts empty, and candidate then skips its byte comparison. Copying also frees the
            // record from the source's pointer.
            if (type42) {
                if (f.sfnts) r2.sfnts.assign(f.sfnts, f.sfnts + f.sfntsLength);
                r2.collectionOffset = f.collectionOffset;
            }
        }
    }
    *index = n;
    return 0;
}

}  // namespace

bool xlatHasCffOutlines(const uint8_t* data, size_t length, uint32_t offset) {
    // The offset is checked before the subtraction, which would otherwise wrap around and let an
    // offset beyond the data pass.
    if (!data || offset > length || length - offset < 4) return false;
    const uint8_t* s = data + offset;
    // "OTTO", or a bare CFF header (major version 1; an sfnt starts with 0 or a letter).
    return std::memcmp(s, "OTTO", 4) == 0 || s[0] == 1;
}

// At most one prefix is dropped from each side, so "ABCDEF+Foo" equals "GHIJKL+Foo" and also
// "Foo". The result is an int because -1 reports that memory ran out.
int xlatFontNamesEqual(const std::string& a, const std::string& b) {
    auto drop = [](const std::string& s) { return xlatHasSubsetPrefix(s) ? s.substr(7) : s; };
    try {
        return drop(a) == drop(b) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int xlatRegisterFont(XlatFontTable* table, VmContext* ctx, bool hasWMode, bool vertical, int32_t* index,
                     const XlatFontSource& font) {
    *index = -1;
    // *index was set to -1 beforehand and registerFont fills it only on success, so after an error
    // the caller finds -1.
    try {
        return registerFont(table, ctx, hasWMode, vertical, index, font, 0);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
}

int xlatAddDependent(XlatFontTable* t, int32_t a, int32_t b) {
    // A font does not depend on itself, and an invalid owner is ignored without an error.
    if (a == b || a < 0 || size_t(a) >= t->fonts.size()) return 0;
    std::vector<int32_t>& d = t->fonts[size_t(a)].dependents;
    // Each dependent is listed once, in the order of first use.
    if (std::find(d.begin(), d.end(), b) != d.end() || std::find(d.begin(), d.end(), a) != d.end()) return 0;
    try {
        d.push_back(b);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
    return 0;
}

int xlatAddSameGlyphCodes(XlatFontTable* t, int32_t n, int32_t code, const XlatGlyphKey& key, VmContext* ctx,
                          VmValue font, bool notdefRule) {
    // Arguments out of range are not an error: there is simply nothing to add.
    if (n < 0 || size_t(n) >= t->fonts.size() || code < 0 || code > 255) return 0;
    // The PDF font dictionary's Widths, read once: a code's entry, or none outside FirstChar .. its end.
    const VmArray* widths = nullptr;
    int64_t first = 0;
    if (notdefRule && ctx && vmIsType(font, VT_DICT)) {
        const VmValue pdf = dictGetSysName(ctx, vmDictOf(font), SN_PDFFontDict);
        const VmValue w = vmIsType(pdf, VT_DICT) ? dictGetSysName(ctx, vmDictOf(pdf), SN_Widths) : VM_EMPTY;
        const VmValue fc = vmIsType(pdf, VT_DICT) ? dictGetSysName(ctx, vmDictOf(pdf), SN_FirstChar) : VM_EMPTY;
        // Both values are needed: the Widths array says nothing without the code its first entry
        // belongs to.
        if (vmIsType(w, VT_ARRAY) && vmIsInt(fc)) widths = vmArr(w), first = vmIntOf(fc);
    }
    auto pdfWidth = [&](int32_t c, double* v) {
        // With FirstChar 32 and 95 entries the codes 32 to 126 have a width. An entry that is not
        // a number counts as present but becomes NaN, which equals nothing, so no width is shared
        // through it.
        if (!widths || c < first || c - first >= widths->h.length) return false;
        const VmValue e = widths->elems[c - first];
        *v = vmIsNumber(e) ? double(objToFloat(e)) : std::nan("");
        return true;
    };
    // Another code may take over the width only if the PDF gives both codes the same width or
    // gives neither one. Without a Widths array nothing speaks against it.
    auto takesWidth = [&](int32_t i) {
        if (!widths) return true;
        double wi = 0, wc = 0;
        const bool hasI = pdfWidth(i, &wi), hasC = pdfWidth(code, &wc);
        return hasI ? hasC && wi == wc : !hasC;
    };
    try {
        XlatFontRecord& r = t->fonts[size_t(n)];
        // The comparison is by text, so an integer key of 65 also finds an encoding entry named
        // g41.
        const std::string k = entryText(key);
        auto has = [](const XlatFontRecord& rec, int32_t c, const XlatGlyphKey& g, bool anyCode) {
            for (const XlatGlyph& e : rec.glyphs)
                if (e.key == g && (anyCode || e.code == c)) return true;
            return false;
        };
        auto dataless = [&](int32_t c) {
            XlatGlyph g;
            g.key = key;
            g.code = c;
            return g;
        };
        for (int32_t i = 0; i < 256; ++i) {
            // Only other codes that show the same glyph and have no entry for it yet are
            // completed.
            if (i == code || entryText(r.encoding[i]) != k || has(r, i, key, false)) continue;
            if (takesWidth(i)) r.widths[i] = r.widths[code];
            // New entries go right behind the first one, which therefore stays in front. Codes
            // added as 3 and then 5 end up in the order first, 5, 3.
            auto at = r.glyphs.empty() ? r.glyphs.end() : std::next(r.glyphs.begin());
            r.glyphs.insert(at, dataless(i));
        }
        if (r.base >= 0 && size_t(r.base) < t->fonts.size() && r.base != n) {
            XlatFontRecord& b = t->fonts[size_t(r.base)];
            // The base record is completed only if it lacks this glyph under every code. It then
            // gets an entry for each code of its own encoding, which may differ from the codes of
            // record n.
            if (!has(b, -1, key, true))
                for (int32_t i = 0; i < 256; ++i)
                    if (entryText(b.encoding[i]) == k) b.glyphs.push_back(dataless(i));
        }
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
    return 0;
}

void xlatMergeVariants(XlatFontTable* t) {
    const bool allFonts = t->options & kXlatOptAllFonts;
    // Folds each variant into its base: the base receives the glyphs it lacks, and the variant
    // becomes a re-encoded font under the base's output name.
    for (size_t v = 0; v < t->fonts.size(); ++v) {
        XlatFontRecord& vr = t->fonts[v];
        if (vr.base < 0 || size_t(vr.base) >= t->fonts.size() || size_t(vr.base) == v) continue;
        XlatFontRecord& br = t->fonts[size_t(vr.base)];
        // Fonts that state opposite writing modes remain separate.
        if (vr.hasWMode && br.hasWMode && vr.vertical != br.vertical) continue;
        // A variant that is not written has no glyph data to hand over, so only its name and
        // re-encoding change.
        if (vr.embed || allFonts) {
            bool differ = false;
            for (const XlatGlyph& g : vr.glyphs) {
                if (g.length < 0) continue;
                // The same key with different data in both records means two different subsets or
                // programs; the variant then stays a font of its own. Entries without data, whose
                // length is negative, cannot conflict.
                for (const XlatGlyph& h : br.glyphs)
                    if (h.length >= 0 && h.key == g.key && h.data != g.data) differ = true;
            }
            if (differ) continue;
            std::list<XlatGlyph> moved;
            for (XlatGlyph& g : vr.glyphs) {
                bool held = false;
                for (const XlatGlyph& h : br.glyphs) held = held || (h.length >= 0 && h.key == g.key);
                if (held) continue;
                // The code belonged to the variant's encoding and would be wrong in the base, so
                // the glyph moves without one.
                g.code = -1;
                moved.push_back(std::move(g));
            }
            // This has to be tested before the splice, which empties moved.
            if (!moved.empty()) br.dirty = true;
            br.glyphs.splice(br.glyphs.begin(), moved);
            // What is left are glyphs the base already holds with data, and the shells of those
            // moved out.
            vr.glyphs.clear();
        }
        vr.reencode = true;
        vr.outputName = br.outputName;
    }
}

// --- The source of an interpreter font ----------------------------------------------------------

#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

constexpr int64_t kMaxText = 65535;

bool nameOf(VmValue v, std::string* out) {
    // On a value that is not a name *out stays as it was. The encoding loop below relies on this
    // to keep .notdef for such elements.
    if (!vmIsName(v)) return false;
    out->assign(nameText(v), size_t(std::min<int64_t>(nameLength(v), kMaxText)));
    return true;
}

bool stringOf(VmValue v, std::string* out) {
    if (!vmIsType(v, VT_STRING)) return false;
    const VmString* s = vmStr(v);
    out->assign(reinterpret_cast<const char*>(s->chars), size_t(std::min<int64_t>(s->h.length, kMaxText)));
    return true;
}

bool intOf(VmValue v, int32_t* out) {
    // A value that is not an integer leaves *out alone, so callers keep their default.
    if (!vmIsInt(v)) return false;
    *out = int32_t(vmIntOf(v));
    return true;
}

void readSource(VmContext* ctx, VmValue font, FontRec* rec, XlatFontSource* out, int depth) {
    VmDict* d = vmDictOf(font);
    const int t = fontRecType(rec);
    out->kind = t == 1 ? kXlatType1 : t;
    out->identity = fontRecIdentity(rec);
    out->definitionId = int32_t(fontRecIdentity(rec));
    // The matrix the font was defined with: a scaled copy is the same program at another size.
    std::memcpy(out->matrix, fontRecMatrix(rec), sizeof out->matrix);
    float inverse[6];
    // The size is divided out of the current matrix: 0.012 at size 12 gives 0.001. If the size
    // cannot be inverted or the result is not finite, the matrix copied above remains.
    if (gsMatrixInvert(inverse, fontRecSize(rec))) {
        float defined[6];
        gsMatrixMultiply(defined, fontRecMatrix(rec), inverse);
        bool finite = true;
        for (float v : defined) finite = finite && std::isfinite(v);
        if (finite) std::memcpy(out->matrix, defined, sizeof out->matrix);
    }
    out->hasFontName = nameOf(dictGetSysName(ctx, d, SN_FontName), &out->fontName);
    // CIDFonts may carry only a CIDFontName, so it is tried second.
    if (!out->hasFontName) out->hasFontName = nameOf(dictGetSysName(ctx, d, SN_CIDFontName), &out->fontName);
    const VmValue enc = dictGetSysName(ctx, d, SN_Encoding);
    // The Encoding of a Type 0 font holds descendant numbers instead of glyph names and is not
    // read here.
    if (out->kind != kXlatType0 && vmIsType(enc, VT_ARRAY)) {
        out->hasEncoding = true;
        const VmArray* a = vmArr(enc);
        const int64_t n = std::min<int64_t>(a->h.length, 256);
        out->encoding.assign(size_t(n), ".notdef");
        for (int64_t c = 0; c < n; ++c) nameOf(a->elems[c], &out->encoding[size_t(c)]);
        for (int sn : {SN_StandardEncoding, SN_ISOLatin1Encoding}) {
            const VmValue s = dictStackLookupSysName(ctx, sn);
            // Compares the storage, not the contents: only a font that uses the very array of the
            // standard encoding gets its name, while an equal copy does not.
            if (vmIsType(s, VT_ARRAY) && vmArr(s)->elems == a->elems) nameOf(nameSystem(ctx, sn), &out->encodingName);
        }
    }
    float box[4];
    if (objArrayToFloats(dictGetSysName(ctx, d, SN_FontBBox), box, 4)) {
        out->hasBBox = true;
        std::memcpy(out->bbox, box, sizeof box);
    }
    intOf(dictGetSysName(ctx, d, SN_PaintType), &out->paintType);
    const VmValue stroke = dictGetSysName(ctx, d, SN_StrokeWidth);
    out->hasStrokeWidth = vmIsNumber(stroke);
    if (out->hasStrokeWidth) out->strokeWidth = objToFloat(stroke);
    const VmValue embedded = dictGetSysName(ctx, d, SN_Embedded);
    out->embedded = vmLiteral(embedded) == VM_TRUE;
    // The mere presence of CDevProc counts, whatever its value; registration embeds such a font.
    out->cdevProc = dictGetSysName(ctx, d, SN_CDevProc) != VM_EMPTY;
    nameOf(dictGetSysName(ctx, d, SN_SubstFontName), &out->substFontName);
    nameOf(dictGetSysName(ctx, d, SN_NewSubstFontName), &out->newSubstFontName);
    const VmValue descriptor = dictGetSysName(ctx, d, SN_FontDescriptor);
    if (vmIsType(descriptor, VT_DICT))
        out->hasDescriptorFlags = intOf(dictGetSysName(ctx, vmDictOf(descriptor), SN_Flags), &out->descriptorFlags);
    const VmValue info = dictGetSysName(ctx, d, SN_FontInfo);
    if (vmIsType(info, VT_DICT)) {
        VmDict* fi = vmDictOf(info);
        out->hasFontInfo = true;
        stringOf(dictGetSysName(ctx, fi, SN_version), &out->version);
        stringOf(dictGetSysName(ctx, fi, SN_Notice), &out->notice);
        stringOf(dictGetSysName(ctx, fi, SN_FullName), &out->fullName);
        stringOf(dictGetSysName(ctx, fi, SN_FamilyName), &out->familyName);
        stringOf(dictGetSysName(ctx, fi, SN_Weight), &out->weight);
        intOf(dictGetSysName(ctx, fi, SN_FSType), &out->fsType);
    }
    const VmValue csi = dictGetSysName(ctx, d, SN_CIDSystemInfo);
    // Presence and type are recorded apart. Registration refuses a CIDFont whose entry is not a
    // dictionary.
    out->hasCidSystemInfo = csi != VM_EMPTY;
    if (vmIsType(csi, VT_DICT)) {
        VmDict* c = vmDictOf(csi);
        out->cidSystemInfoIsDict = true;
        out->hasRegistry = stringOf(dictGetSysName(ctx, c, SN_Registry), &out->registry);
        out->hasOrdering = stringOf(dictGetSysName(ctx, c, SN_Ordering), &out->ordering);
        // A missing Supplement is marked with -1 here, so that it can be told from a real 0.
        if (!intOf(dictGetSysName(ctx, c, SN_Supplement), &out->supplement)) out->supplement = -1;
    }
    size_t length = 0;
    if (const uint8_t* sfnt = fontRecSfnt(rec, &length)) {
        out->sfntsIsString = true;
        // Only the pointer is kept, so the font's data must stay in place until registration has
        // used this source.
        out->sfnts = sfnt;
        out->sfntsLength = length;
        if (length >= 12) {
            // numGlyphs of maxp, read from the table directory within the data.
            const uint32_t tables = (uint32_t(sfnt[4]) << 8) | sfnt[5];
            // An entry is read only if its 16 bytes lie within the data; the first one needs a
            // length of at least 28. A table count that is too large therefore just ends the loop
            // early.
            for (uint32_t k = 0; k < tables && 12 + 16 * size_t(k) + 16 <= length; ++k) {
                const uint8_t* e = sfnt + 12 + 16 * k;
                const uint32_t off = (uint32_t(e[8]) << 24) | (uint32_t(e[9]) << 16) | (uint32_t(e[10]) << 8) | e[11];
                // The count is a big-endian number at bytes 4 and 5 of maxp, so 01 2C means 300
                // glyphs. The widened offset keeps the bounds test from wrapping where size_t has
                // 64 bits.
                if (std::memcmp(e, "maxp", 4) == 0 && size_t(off) + 6 <= length)
                    out->glyphCount = (int32_t(sfnt[off + 4]) << 8) | sfnt[off + 5];
            }
        }
    }
    out->glyphDirectory = vmIsType(dictGetSysName(ctx, d, SN_GlyphDirectory), VT_DICT) ||
                          vmIsType(dictGetSysName(ctx, d, SN_GlyphDirectory), VT_ARRAY);
    if (out->kind == kXlatType0) {
        const VmValue cmap = dictGetSysName(ctx, d, SN_CMap);
        out->cmapIsDict = vmIsType(cmap, VT_DICT);
        if (out->cmapIsDict) {
            nameOf(dictGetSysName(ctx, vmDictOf(cmap), SN_CMapName), &out->cmapName);
            out->cmap = cmap;
        }
        const VmValue dv = dictGetSysName(ctx, d, SN_FDepVector);
        // Descendants are CIDFonts: a composite among them is kept unread (registration refuses it),
        // so that fonts repeating themselves at every level cannot multiply the walk.
        if (vmIsType(dv, VT_ARRAY) && depth < kMaxDepth) {
            const int64_t n = std::min<int64_t>(vmArr(dv)->h.length, 256);
            for (int64_t k = 0; k < n; ++k) {
                const VmValue e = vmArr(dv)->elems[k];
                FontRec* sub = fontRecOf(e);
                if (!sub || !vmIsType(e, VT_DICT)) continue;
                out->descendants.emplace_back();
                // Only the kind of a nested composite is filled in; registration needs no more to
                // refuse it.
                if (fontRecType(sub) == 0) out->descendants.back().kind = kXlatType0;
                else readSource(ctx, e, sub, &out->descendants.back(), depth + 1);
            }
        }
    }
}

}  // namespace

int xlatFontSourceOf(VmContext* ctx, VmValue font, XlatFontSource* out) {
    // The value must be a dictionary with a font record behind it. *out is reset only after this
    // test, so a rejected value leaves it unchanged.
    FontRec* rec = fontRecOf(font);
    if (!rec || !vmIsType(font, VT_DICT)) return E_invalidfont;
    *out = XlatFontSource{};
    try {
        readSource(ctx, font, rec, out, 0);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
    return 0;
}
