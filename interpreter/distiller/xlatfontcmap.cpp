// The CMaps the translator captured, as CMap resources, and the Type 0 fonts
// of FMapType 9 that select CIDFonts through them.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "vmcore.h"
#include "vmsysnamesidx.h"
#include "xlatdevice.h"
#include "xlatfonts.h"

namespace {

// usecmap chains are followed this far at most (a chain may loop back on itself).
constexpr int kMaxUsecmap = 32;

// Both helpers are shared with the other font writers. text returns a nonzero error code when
// output fails, so each call here is checked and passed up at once.
constexpr auto& text = xlatFontText;
constexpr auto& format = xlatFontFormat;
std::string nameToken(const std::string& name) { return xlatFontNameToken(name, 127); }

// Builds a PostScript string in pure printable ASCII: backslash and parentheses get a backslash,
// other unprintable bytes an octal escape. The escape always has three digits, so a digit that
// follows cannot be read as part of it: byte 10 followed by "7" gives \0127. Looping over unsigned
// char keeps bytes above 127 positive, so 0xE9 becomes \351.
std::string stringLiteral(const std::string& bytes) {
    std::string s = "(";
    for (unsigned char b : bytes) {
        if (b == '\\' || b == '(' || b == ')') s += std::string("\\") + char(b);
        else if (b < 32 || b > 126) s += format("\\%03o", b);
        else s += char(b);
    }
    return s + ")";
}

std::string g(double v) { return format("%g", v); }

std::string matrix(const float* m) {
    std::string s = "[";
    for (int k = 0; k < 6; ++k) s += (k ? " " : "") + g(m[k]);
    return s + "]";
}

// Codes of four bytes are written whole in every kind of range.
std::string codes(const XlatCMapRange& r) {
    // span counts the codes after the first, so last is inclusive: first 0x20 with span 0x5e gives
    // <20> <7e>, and span 0 names a single code. The zero padding matters, because the number of
    // hex digits tells the reader the code length: <20> is a one-byte code, <0020> a two-byte one.
    const uint32_t last = r.first + r.span;
    if (r.bytes == 4) return format("   <%08x> <%08x> ", r.first, last);
    if (r.bytes >= 2) return format("   <%04x> <%04x> ", r.first & 0xffff, last & 0xffff);
    return format("   <%02x> <%02x> ", r.first & 0xff, last & 0xff);
}

// Ranges in blocks of at most 100.
template <class Line>
std::string blocks(size_t first, size_t count, const char* begin, const char* end, Line line) {
    // count is an end index, not a length: the entries written are first up to count - 1, and line
    // receives the absolute index. From 0 to 250 this makes blocks of 100, 100 and 50, each headed
    // by its own size. An empty stretch yields an empty string, so no block of zero entries
    // appears.
    std::string s;
    for (size_t from = first; from < count; from += 100) {
        const size_t n = std::min<size_t>(100, count - from);
        s += format("%zu %s\n", n, begin);
        for (size_t k = from; k < from + n; ++k) s += line(k);
        s += std::string(end) + "\n";
    }
    return s;
}
template <class Line>
std::string blocks(size_t count, const char* begin, const char* end, Line line) {
    return blocks(0, count, begin, end, line);
}

// Mapping ranges in blocks, each stretch of ranges of one font after a usefont naming it
// when the font in use (*font) is another.
template <class Line>
std::string fontBlocks(const std::vector<XlatCMapRange>& ranges, size_t count, int32_t* font, const char* begin,
                       const char* end, Line line) {
    // Only neighbouring ranges are grouped, so the captured order is kept. With *font 0 and ranges
    // of fonts 0, 0, 1, 0 the result is a block of two, "1 usefont", a block of one, "0 usefont",
    // a block of one. The caller's *font is updated, so the next kind of range carries on from the
    // font this one ended with.
    std::string s;
    for (size_t from = 0; from < count;) {
        // to is tested against count before ranges is indexed, as count may be smaller than the
        // vector.
        size_t to = from + 1;
        while (to < count && ranges[to].font == ranges[from].font) ++to;
        if (ranges[from].font != *font) {
            *font = ranges[from].font;
            s += format("%d usefont\n", *font);
        }
        std::string part = blocks(from, to, begin, end, line);
        s += part;
        from = to;
    }
    return s;
}

// The text stops right after the closing >> with no newline, so that a caller can add either "
// def" or a line break inside an array.
std::string cidSystemInfoLines(const XlatCidSystemInfo& c, const char* indent) {
    return format("%s<<\n", indent) + "  /Registry " + stringLiteral(c.registry) + "\n  /Ordering " +
           stringLiteral(c.ordering) + format("\n  /Supplement %d\n%s>>", c.supplement, indent);
}

int writeCMap(XlatFontOutput* out, XlatCMapRecord* c) {
    // A CMap may be reached through several fonts but is defined once. The flag is set only after
    // the last piece of text went out, so a failed write leaves it unset.
    if (c->written) return 0;
    std::string s = "%%BeginResource: CMap " + stringLiteral(c->name) + "\n";
    // Two dictionaries are opened here, the CIDInit procset and the new 12-entry one. The two
    // "end" lines at the bottom close them, and the CMap is defined from currentdict before they
    // do.
    s += "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n";
    // usecmap has to come before this CMap's own ranges, which then add to what the parent
    // supplies. The codespace ranges are taken over from the parent too, which is why they are
    // left out further down.
    if (c->hasUsecmap) s += nameToken(c->usecmap) + " usecmap\n";
    const auto& info = c->cidSystemInfo;
    // Three forms are possible: no entries gives [null], one complete entry a plain dictionary,
    // anything else an array. In the array an entry without both strings is written as null rather
    // than skipped, since an element's position is the font number it belongs to.
    if (info.empty()) {
        s += "/CIDSystemInfo [null] def\n";
    } else if (info.size() == 1 && info[0].hasRegistry && info[0].hasOrdering) {
        s += "/CIDSystemInfo\n" + cidSystemInfoLines(info[0], "") + " def\n";
    } else {
        s += "/CIDSystemInfo\n[\n";
        for (const XlatCidSystemInfo& e : info)
            s += e.hasRegistry && e.hasOrdering ? cidSystemInfoLines(e, "") + "\n" : std::string("  null\n");
        s += "] def\n";
    }
    s += "/CMapName " + nameToken(c->name) + " def\n/CMapType 0 def\n";
    // The writing mode is stated only if the source stated it; without kXlatCMapHasWMode the
    // vertical flag has no effect on the output.
    if (c->flags & kXlatCMapHasWMode) s += format("/WMode %d def\n", (c->flags & kXlatCMapVertical) ? 1 : 0);
    for (const XlatUseMatrix& u : c->usematrix) s += format("%d beginusematrix ", u.font) + matrix(u.matrix) + " endusematrix\n";
    // Font 0 is in use by default, so it needs no usefont.
    if (c->usefont > 0) s += format("%d usefont\n", c->usefont);
    if (int e = text(out, s)) return e;
    if (!c->hasUsecmap) {
        s = blocks(c->codespace.size(), "begincodespacerange", "endcodespacerange", [&](size_t k) {
            // codes ends its text with a space meant for a value. A codespace range has no value,
            // so that last character is turned into the line end.
            std::string line = codes(c->codespace[k]);
            line.back() = '\n';
            return line;
        });
        if (int e = text(out, s)) return e;
    }
    // Must agree with the usefont written in the header above, or fontBlocks would leave out a
    // needed switch. It is then shared by the three calls below in the order they are written.
    int32_t font = c->usefont > 0 ? c->usefont : 0;
    // The ranges and their values are parallel vectors; the smaller size is the bound, so the
    // callback never indexes past either.
    s = fontBlocks(c->notdefRanges, std::min(c->notdefRanges.size(), c->notdefValues.size()), &font, "beginnotdefrange",
                   "endnotdefrange", [&](size_t k) {
        const XlatCMapValue& v = c->notdefValues[k];
        return codes(c->notdefRanges[k]) + (v.name.empty() ? format("%d\n", v.value) : nameToken(v.name) + "\n");
    });
    if (int e = text(out, s)) return e;
    s = fontBlocks(c->bfRanges, std::min(c->bfRanges.size(), c->bfValues.size()), &font, "beginbfrange", "endbfrange",
                   [&](size_t k) {
        const XlatCMapValue& v = c->bfValues[k];
        // A glyph name goes in brackets because bfrange takes names only inside an array. A
        // character code is written as a hex string of at least four digits: 65 becomes <0041>.
        return codes(c->bfRanges[k]) + (v.name.empty() ? format("<%04x>\n", unsigned(v.value)) : "[" + nameToken(v.name) + "]\n");
    });
    if (int e = text(out, s)) return e;
    s = fontBlocks(c->cidRanges, std::min(c->cidRanges.size(), c->cidFirst.size()), &font, "begincidrange",
                   "endcidrange", [&](size_t k) {
        // The value is the CID of the first code and the rest of the range counts up from it: <20>
        // <7e> with 1 maps 0x21 to 2.
        const XlatCMapRange& r = c->cidRanges[k];
        return codes(r) + format(r.bytes >= 2 ? "%d \n" : "%d\n", c->cidFirst[k]);
    });
    if (int e = text(out, s)) return e;
    if (int e = text(out, "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n%%EndResource\n")) return e;
    c->written = true;
    return 0;
}

void multiply(float* m, const float* b) {  // m = m x b
    // The result is built apart because each element needs the old values of m. The order matters:
    // m is applied first, then b. Scaling by 2 and then moving by 10 gives [2 0 0 2 10 0], while
    // moving first and then scaling gives [2 0 0 2 20 0].
    const float r[6] = {m[0] * b[0] + m[1] * b[2],        m[0] * b[1] + m[1] * b[3],
                        m[2] * b[0] + m[3] * b[2],        m[2] * b[1] + m[3] * b[3],
                        m[4] * b[0] + m[5] * b[2] + b[4], m[4] * b[1] + m[5] * b[3] + b[5]};
    std::memcpy(m, r, sizeof r);
}

int writeType0(XlatFontTable* t, XlatFontOutput* out, int32_t n) {
    // A record is written only while dirty, and dirty is cleared after the last text succeeded, so
    // a failed write is not taken for a finished one.
    if (n < 0 || size_t(n) >= t->fonts.size()) return E_rangecheck;
    XlatFontRecord& r = t->fonts[size_t(n)];
    if (!r.dirty) return 0;
    // This text passes through format, so every percent sign is doubled: the output starts with
    // %%BeginFont and %!PS-AdobeFont-1.0. The short tokens in the lines below, such as ; and R,
    // are not PostScript operators and must be defined before this font is read.
    std::string s = format("%%%%BeginFont: %s\n%%!PS-AdobeFont-1.0\n14 dict begin\n", r.outputName.c_str());
    s += "/FontName " + nameToken(r.outputName) + " ;\n/FontType 0 ;\n";
    // The matrix is divided by the scale and the box multiplied by it, so the two together
    // describe the same size. With scale 1000 a matrix element of 1 becomes 0.001 and a box edge
    // of 0.75 becomes 750. A scale of 0 counts as 1 to avoid dividing by zero.
    const float sc = r.scale != 0 ? r.scale : 1.0f;
    s += "/FontMatrix[";
    for (int k = 0; k < 6; ++k) s += (k ? " " : "") + g(r.fontMatrix[k] / sc);
    s += "]R ;\n";
    auto rounded = [&](float v) { return int32_t(std::round(double(v) * sc)); };
    s += format("/FontBBox {%d %d %d %d}R ;\n", rounded(r.fontBBox[0]), rounded(r.fontBBox[1]), rounded(r.fontBBox[2]),
                rounded(r.fontBBox[3]));
    if (int e = text(out, s)) return e;
    if (int e = xlatWriteFontInfo(out, &r, 0)) return e;
    // The CMaps whose usematrix lists apply: the font's own, and for several descendants its usecmap chain.
    std::vector<const XlatCMapRecord*> chain;
    if (const XlatCMapRecord* c = xlatFindCMapRecord(t, r.cmapName)) {
        chain.push_back(c);
        // With a single descendant only the font's own CMap counts. The walk also ends at a parent
        // that was not captured or is already in the chain: A using B using A yields just A and B.
        while (r.descendants.size() > 1 && chain.back()->hasUsecmap && chain.size() < size_t(kMaxUsecmap)) {
            const XlatCMapRecord* parent = xlatFindCMapRecord(t, chain.back()->usecmap);
            if (!parent || std::find(chain.begin(), chain.end(), parent) != chain.end()) break;
            chain.push_back(parent);
        }
    }
    // Writes the PostScript that finds one descendant. A descendant index outside the table still
    // produces a complete call, from the fallbacks SanSerif, Japan1 and Adobe and an empty font
    // name.
    auto descendant = [&](size_t i, bool leadingSlash) {
        const int32_t d = r.descendants[i];
        const XlatFontRecord* dr = d >= 0 && size_t(d) < t->fonts.size() ? &t->fonts[size_t(d)] : nullptr;
        // 2 is the Serif bit of a PDF font descriptor's Flags.
        const bool serif = dr && (dr->descriptorFlags & 2);
        std::string s2 = std::string(leadingSlash ? "/" : "") + (serif ? "Serif " : "SanSerif ");
        s2 += dr && !dr->ordering.empty() ? nameToken(dr->ordering) : "/Japan1";
        s2 += " ";
        s2 += dr && !dr->registry.empty() ? nameToken(dr->registry) : "/Adobe";
        s2 += " " + nameToken(dr ? dr->outputName : std::string()) + " findnearestcidfontresource ";
        float m[6] = {1, 0, 0, 1, 0, 0};
        // The font's own CMap comes first in the chain, so its matrices are applied before those
        // of its parents. u.font is the position in descendants, not an index into the font table.
        for (const XlatCMapRecord* c : chain)
            for (const XlatUseMatrix& u : c->usematrix)
                if (u.font == int32_t(i)) multiply(m, u.matrix);
        const float id[6] = {1, 0, 0, 1, 0, 0};
        // makefont is left out for an identity matrix. The comparison is by bytes, so a negative
        // zero counts as a difference.
        if (std::memcmp(m, id, sizeof m) != 0) s2 += matrix(m) + " makefont ";
        return s2;
    };
    if (r.descendants.size() == 1) {
        s = "/FDepVector " + descendant(0, true) + "1 array astore ;\n/Encoding [0] ;\n";
    } else {
        s = "/FDepVector ";
        for (size_t i = 0; i < r.descendants.size(); ++i) s += "\n" + descendant(i, true);
        s += format("%zu array astore ;\n/Encoding [", r.descendants.size());
        for (size_t i = 0; i < r.descendants.size(); ++i) s += format("%zu ", i);
        s += "] ;\n";
    }
    s = "/FMapType 9 ;\n" + s;
    // The CMap is looked up by name when the font is read, so its resource has to be defined ahead
    // of this text.
    s += "/CMap " + nameToken(r.cmapName) + " /CMap findresource ;\n";
    s += format("/WMode %d ;\n", r.vertical ? 1 : 0);
    s += "currentdict end " + nameToken(r.outputName) + " $ definefont p\n%%EndFont\n";
    if (int e = text(out, s)) return e;
    r.dirty = false;
    return 0;
}

bool stringOf(VmValue v, std::string* out) {
    // On a value that is not a string *out keeps what it held.
    if (!vmIsType(v, VT_STRING)) return false;
    const VmString* s = vmStr(v);
    out->assign(reinterpret_cast<const char*>(s->chars), size_t(std::min<int64_t>(s->h.length, 65535)));
    return true;
}

}  // namespace

int xlatWriteCMap(XlatFontOutput* out, XlatCMapRecord* cmap) {
    try {
        return writeCMap(out, cmap);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
}

int xlatWriteType0Font(XlatFontTable* table, XlatFontOutput* out, int32_t n) {
    try {
        return writeType0(table, out, n);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
}

// The search is by exact name and the result points into the table, which keeps ownership; nullptr
// means that no CMap of that name was captured.
XlatCMapRecord* xlatFindCMapRecord(XlatFontTable* t, const std::string& name) {
    for (XlatCMapRecord& c : t->cmaps)
        if (c.name == name) return &c;
    return nullptr;
}

int xlatReadCIDSystemInfo(VmContext* ctx, VmValue v, XlatCidSystemInfo* out) {
    *out = XlatCidSystemInfo{};
    // A null entry is legal and leaves both has flags false, which writeCMap later turns back into
    // null.
    if (vmLiteral(v) == VM_NULL) return 0;
    if (!vmIsType(v, VT_DICT)) return E_invalidfont;
    VmDict* d = vmDictOf(v);
    try {
        out->hasRegistry = stringOf(dictGetSysName(ctx, d, SN_Registry), &out->registry);
        out->hasOrdering = stringOf(dictGetSysName(ctx, d, SN_Ordering), &out->ordering);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
    const VmValue sup = dictGetSysName(ctx, d, SN_Supplement);
    out->supplement = vmIsInt(sup) ? vmIntOf(sup) : 0;
    // A missing, non-string or "any" value is replaced and its flag set, here and for Ordering
    // below. After a dictionary both flags are therefore true, and only null leaves them false.
    if (!out->hasRegistry || out->registry == "any") {
        out->hasRegistry = true;
        out->registry = "Adobe";
    }
    if (!out->hasOrdering || out->ordering == "any") {
        out->hasOrdering = true;
        out->ordering = "Identity";
    }
    return 0;
}

int xlatCaptureCIDSystemInfo(VmContext* ctx, VmValue v, XlatCMapRecord* cmap) {
    // Entries are collected apart and moved in at the end, so an error on the way leaves the
    // CMap's earlier list untouched.
    std::vector<XlatCidSystemInfo> entries;
    try {
        if (vmIsType(v, VT_ARRAY)) {
            const int64_t n = std::min<int64_t>(vmArr(v)->h.length, 65536);
            for (int64_t k = 0; k < n; ++k) {
                entries.emplace_back();
                if (int e = xlatReadCIDSystemInfo(ctx, vmArr(v)->elems[k], &entries.back())) return e;
            }
        } else {
            entries.emplace_back();
            if (int e = xlatReadCIDSystemInfo(ctx, v, &entries.back())) return e;
            // Only null gets here with the flags unset: it is accepted as an element of an array
            // but not as the whole value.
            if (!entries.back().hasRegistry || !entries.back().hasOrdering) return E_invalidfont;
        }
        cmap->cidSystemInfo = std::move(entries);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
    return 0;
}
