// The CID-keyed CFF program of an embedded CIDFontType 0 font: the used
// CIDs' flattened charstrings with a charset, FDSelect and one font DICT and
// Private DICT a font dictionary, and no subroutines.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "distfonts.h"
#include "distprivate.h"
#include "vmnames.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Big-endian, keeping only the low 16 bits, so callers must hold v within 65535.
void putU16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// Reserves an offset operand in the fixed five-byte form, so filling it later does not change the
// DICT's size. The answer is the position of the prefix byte 29, which fill() steps over.
size_t putSlot(Bytes& b, int32_t op) {
    const size_t at = b.size();
    b.insert(b.end(), {29, 0, 0, 0, 0});
    distCffPutEscOp(b, op);
    return at;
}

void fill(Bytes& b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + 1 + size_t(k)] = uint8_t(v >> (24 - 8 * k));
}

}  // namespace

// An escaped operator is passed as 0x0C00 with its second byte in the low bits: 0x0C00 | 30 gives
// the bytes 12 and 30, and a plain 17 gives just 17.
void distCffPutEscOp(Bytes& b, int32_t op) {
    if (op >= 0x0C00) b.push_back(12);
    b.push_back(uint8_t(op & 0xFF));
}

// Picks the shortest DICT integer form. For -200, 200 - 108 = 92 gives bytes 251 and 92; 5000
// needs the prefix 28 and two bytes.
void distCffPutInt(Bytes& b, int64_t v) {
    if (v >= -107 && v <= 107) {
        b.push_back(uint8_t(v + 139));
    } else if (v >= 108 && v <= 1131) {
        b.push_back(uint8_t((v - 108) / 256 + 247));
        b.push_back(uint8_t((v - 108) % 256));
    } else if (v >= -1131 && v <= -108) {
        b.push_back(uint8_t((-v - 108) / 256 + 251));
        b.push_back(uint8_t((-v - 108) % 256));
    } else if (v >= -32768 && v <= 32767) {
        b.push_back(28);
        putU16(b, uint32_t(v) & 0xFFFF);
    } else {
        b.push_back(29);
        for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(uint32_t(v) >> s));
    }
}

void distCffPutReal(Bytes& b, double x) {
    // A DICT number cannot express infinity or NaN, so either one becomes 0.
    if (!std::isfinite(x)) x = 0;
    const double r = x < 0 ? -std::floor(-x + 0.5) : std::floor(x + 0.5);
    // Whole numbers take the shorter integer form; the magnitude test keeps them within the 32
    // bits that distCffPutInt can write.
    if (x == r && std::fabs(r) < 2147483647.0) {
        distCffPutInt(b, int64_t(r));
        return;
    }
    char text[32];
    // Four significant digits are kept, so a value such as 0.123456 is stored as 0.1235.
    const int n = std::snprintf(text, sizeof text, "%.4g", x);
    // A real is packed as half-bytes: digits as themselves, 10 for the point, 11 for E, 12 for E
    // with a minus, 14 for a minus sign and 15 as the end mark.
    std::vector<uint8_t> nibbles;
    for (int k = 0; k < n; ++k) {
        const char ch = text[k];
        if (ch >= '0' && ch <= '9') nibbles.push_back(uint8_t(ch - '0'));
        else if (ch == '.') nibbles.push_back(10);
        else if (ch == '-') nibbles.push_back(14);
        else if (ch == 'e') {
            if (k + 1 < n && text[k + 1] == '-') {
                nibbles.push_back(12);
                ++k;
            } else {
                nibbles.push_back(11);
                if (k + 1 < n && text[k + 1] == '+') ++k;
            }
        }
    }
    b.push_back(30);
    // 0.001 has the five nibbles 0, 10, 0, 0, 1, and the end mark fills the last byte: 0A 00 1F.
    // An even count such as 0.25 leaves no room for it, so 0A 25 is followed by a byte FF.
    for (size_t k = 0; k < nibbles.size(); k += 2)
        b.push_back(uint8_t(nibbles[k] << 4 | (k + 1 < nibbles.size() ? nibbles[k + 1] : 15)));
    if (nibbles.size() % 2 == 0) b.push_back(0xFF);
}

void distCffIndexBytes(const std::vector<Bytes>& objects, Bytes& out) {
    size_t total = 0;
    for (const Bytes& o : objects) total += o.size();
    if (objects.empty()) {
        out.insert(out.end(), {0, 0});
        return;
    }
    // Offsets start at 1, so the last one is total + 1: 254 bytes of data still fit one-byte
    // offsets. distBuildCidCff repeats this choice to locate its font DICTs, and the two must stay
    // the same.
    const int size = total <= 254 ? 1 : total <= 65534 ? 2 : total < 16777215 ? 3 : 4;
    putU16(out, uint32_t(objects.size()));
    out.push_back(uint8_t(size));
    uint32_t at = 1;
    auto put = [&](uint32_t v) {
        for (int k = size - 1; k >= 0; --k) out.push_back(uint8_t(v >> (8 * k)));
    };
    put(at);
    for (const Bytes& o : objects) put(at += uint32_t(o.size()));
    for (const Bytes& o : objects) out.insert(out.end(), o.begin(), o.end());
}

// Sorts and selects the glyphs, builds the DICTs with empty offset slots, then lays out the
// program and fills the slots as positions become known. It also changes c: its glyph list is
// sorted and may gain a .notdef.
int distBuildCidCff(VmContext* ctx, DistContent* content, DistFont* c, Bytes* out) {
    out->clear();
    // The order by CID is needed three times: to find CID 0 at the head, to see duplicates as
    // neighbours, and to form charset ranges.
    if (int e = distSortGlyphsByCode(ctx, c)) return e;
    // .notdef first.
    if (!c->glyphs || !vmIsInt(c->glyphs->code) || vmIntOf(c->glyphs->code) != 0) {
        // Room for one byte, the endchar operator 14, which makes an empty glyph.
        DistGlyphNode* n = distFontNewGlyph(ctx, c, 1);
        if (!n) return E_VMerror;
        distGlyphCharstring(n)[0] = 14;
        n->glyphKey = vmInt(0);
        n->code = vmInt(0);
        n->glyphIndex = 0;
        // Taken off the tail, put at the head.
        DistGlyphNode** link = &c->glyphs;
        while (*link != n) link = &(*link)->next;
        *link = nullptr;
        n->next = c->glyphs;
        c->glyphs = n;
        // The new node is also entered in the hash table, so that lookups by code agree with the
        // list.
        if (int e = distGlyphHashInsert(ctx, &c->glyphTable, n)) return e;
    }
    std::vector<const DistGlyphNode*> glyphs;
    for (const DistGlyphNode* g = c->glyphs; g; g = g->next)
        if (vmIsInt(g->code) && vmIntOf(g->code) >= 0 && vmIntOf(g->code) <= 65535) {
            // Of several nodes with one CID the first is kept, since a charset may give each CID
            // to one glyph only.
            if (!glyphs.empty() && vmIntOf(glyphs.back()->code) == vmIntOf(g->code)) continue;
            glyphs.push_back(g);
        }
    // The glyph count goes into 16-bit fields, in the CharStrings INDEX and as the FDSelect
    // sentinel.
    if (glyphs.size() > 65535) return E_limitcheck;
    // The list is sorted, so its last CID is the largest; it is not empty because CID 0 is present
    // by now.
    const int64_t largest = vmIntOf(glyphs.back()->code);
    // Strings.
    std::vector<std::string> strings;
    // With `standard` set, the 391 standard strings are tried first; otherwise, or without a
    // match, the text gets a SID from 391 up, and a repeated text gets its earlier one.
    auto sidOf = [&](const std::string& s, bool standard) -> int32_t {
        if (standard)
            for (int i = 0; i < 391; ++i) {
                const VmValue n = nameSystem(ctx, i);
                if (vmIsName(n) && nameLength(n) == s.size() && std::memcmp(nameText(n), s.data(), s.size()) == 0)
                    return i;
            }
        for (size_t i = 0; i < strings.size(); ++i)
            if (strings[i] == s) return int32_t(391 + i);
        strings.push_back(s);
        return int32_t(390 + strings.size());
    };
    auto textOf = [](VmValue v) {
        if (vmIsName(v)) return std::string(nameText(v), nameLength(v));
        if (vmIsType(v, VT_STRING)) return std::string(reinterpret_cast<const char*>(vmStr(v)->chars), size_t(vmStr(v)->h.length));
        return std::string();
    };
    const std::string name = c->baseFontName ? c->baseFontName : (c->fontName ? c->fontName : "");
    if (name.size() > 254) return E_limitcheck;  // one-byte offsets in the Name INDEX
    Bytes top;
    // Registry, ordering and supplement form the ROS operator, which must come first in the Top
    // DICT of a CID-keyed program.
    distCffPutInt(top, sidOf(textOf(c->registry), true));
    distCffPutInt(top, sidOf(textOf(c->ordering), true));
    distCffPutInt(top, c->supplement < 0 ? 0 : c->supplement);
    distCffPutEscOp(top, 0x0C00 | 30);
    const size_t charStringsAt = putSlot(top, 17);
    // Operator 12 34 is CIDCount, one more than the largest CID. 8720 is its default in the
    // format, so that value need not be written.
    if (largest + 1 != 8720) {
        distCffPutInt(top, largest + 1);
        distCffPutEscOp(top, 0x0C00 | 34);
    }
    const size_t fdArrayAt = putSlot(top, 0x0C00 | 36);
    const size_t fdSelectAt = putSlot(top, 0x0C00 | 37);
    distCffPutInt(top, sidOf(name, false));
    distCffPutEscOp(top, 0x0C00 | 38);
    for (double v : {0.001, 0.0, 0.0, 0.001, 0.0, 0.0}) distCffPutReal(top, v);
    distCffPutEscOp(top, 0x0C00 | 7);
    // The box is cut toward zero to whole numbers: 12.7 becomes 12 and -3.9 becomes -3.
    for (float v : c->fontBBox) distCffPutInt(top, int64_t(std::trunc(double(v))));
    distCffPutEscOp(top, 5);
    const size_t charsetAt = putSlot(top, 15);
    // Font DICTs and their Private DICTs; the hinting values of the font dictionaries are the interpreter's
    // and only their matrices are kept, so each Private holds its standard stems.
    const int32_t fds = c->fdCount > 0 && c->fdCopies ? c->fdCount : 1;
    std::vector<Bytes> fontDicts, privates;
    std::vector<size_t> privateSlots;
    for (int32_t f = 0; f < fds; ++f) {
        Bytes priv;
        distCffPutReal(priv, 0);
        distCffPutEscOp(priv, 10);
        distCffPutReal(priv, 0);
        distCffPutEscOp(priv, 11);
        Bytes fd;
        static const float kDefault[6] = {0.001f, 0, 0, 0.001f, 0, 0};
        const float* m = c->fdCount > 0 && c->fdCopies ? c->fdCopies[f].matrix : kDefault;
        // A font DICT's matrix follows the Top DICT's [0.001 0 0 0.001 0 0]: the dictionary's own matrix
        // times 1000 (the identity for the usual one; the two would otherwise scale the glyphs twice).
        // (Rounded to a millionth, so that a float's 0.001 gives a whole 1.)
        for (int k = 0; k < 6; ++k) distCffPutReal(fd, std::round(double(m[k]) * 1e9) / 1e6);
        distCffPutEscOp(fd, 0x0C00 | 7);
        // Operator 18 wants size then offset. The slot's position is relative to this font DICT
        // and is turned into an absolute one during layout.
        distCffPutInt(fd, int64_t(priv.size()));
        privateSlots.push_back(putSlot(fd, 18));
        fontDicts.push_back(fd);
        privates.push_back(priv);
    }
    // charset by CID: the smallest of the three formats.
    size_t ranges1 = 0, ranges2 = 0;
    // Counts the ranges each format would need, from glyph 1 on. The test i > 1 keeps CID 1 from
    // joining .notdef, which a charset does not list.
    for (size_t i = 1, run = 0; i < glyphs.size(); ++i) {
        const bool follows = i > 1 && vmIntOf(glyphs[i]->code) == vmIntOf(glyphs[i - 1]->code) + 1;
        if (!follows) {
            ++ranges2;
            ++ranges1;
            // A format 1 range holds 256 glyphs at most, so the 257th glyph of a run opens
            // another; format 2 needs no such split.
            run = 1;
        } else if (++run % 256 == 1) {
            ++ranges1;
        }
    }
    const size_t f0 = 2 * (glyphs.size() - 1), f1 = 3 * ranges1, f2 = 4 * ranges2;
    // CIDs 10 to 19 cost 20, 3 and 4 bytes, so format 1 is chosen; 300 in a row cost 600, 6 and 4,
    // giving format 2; three scattered ones cost 6, 9 and 12, giving format 0.
    const int format = f2 < f1 ? (f0 < f2 ? 0 : 2) : (f0 >= f1 ? 1 : 0);
    Bytes charset{uint8_t(format)};
    if (format == 0) {
        for (size_t i = 1; i < glyphs.size(); ++i) putU16(charset, uint32_t(vmIntOf(glyphs[i]->code)));
    } else {
        const size_t limit = format == 1 ? 256 : 65536;
        for (size_t i = 1; i < glyphs.size();) {
            size_t n = 1;
            // Extends the range while CIDs run on by one and the format allows it. CIDs 10 to 19
            // in format 1 become 00 0A 09: the first CID and nine more.
            while (i + n < glyphs.size() && n < limit && vmIntOf(glyphs[i + n]->code) == vmIntOf(glyphs[i + n - 1]->code) + 1)
                ++n;
            putU16(charset, uint32_t(vmIntOf(glyphs[i]->code)));
            if (format == 1) charset.push_back(uint8_t(n - 1));
            else putU16(charset, uint32_t(n - 1));
            i += n;
        }
    }
    // CharStrings and FDSelect.
    std::vector<Bytes> charstrings;
    // FDSelect format 3; the two zero bytes are the range count, which is set after the loop.
    Bytes fdSelect{3, 0, 0};
    uint32_t rangeCount = 0;
    // No font DICT has number -1, so the first glyph opens a range at 0, as the format requires.
    int32_t previous = -1;
    for (size_t i = 0; i < glyphs.size(); ++i) {
        const DistGlyphNode* g = glyphs[i];
        const uint8_t* cs = distGlyphCharstring(const_cast<DistGlyphNode*>(g));
        charstrings.emplace_back(cs, cs + g->charstringLength);
        // Each glyph needs a charstring, since charset and FDSelect go by its position; an empty
        // one gets an endchar.
        if (g->charstringLength == 0) charstrings.back().push_back(14);
        const int32_t fd = g->fdIndex >= 0 && g->fdIndex < fds ? g->fdIndex : 0;
        // Only a change of font DICT opens a range: glyphs with 0, 0, 1 give ranges at 0 and 2,
        // and the sentinel 3 closes the last.
        if (fd != previous) {
            putU16(fdSelect, uint32_t(i));
            fdSelect.push_back(uint8_t(fd));
            ++rangeCount;
            previous = fd;
        }
    }
    fdSelect[1] = uint8_t(rangeCount >> 8);
    fdSelect[2] = uint8_t(rangeCount);
    putU16(fdSelect, uint32_t(glyphs.size()));
    // Layout.
    std::vector<Bytes> stringObjects;
    for (const std::string& s : strings) stringObjects.emplace_back(s.begin(), s.end());
    Bytes& o = *out;
    // The header followed by a one-entry Name INDEX with one-byte offsets 1 and name.size() + 1.
    o = {1, 0, 4, 2, 0, 1, 1, 1, uint8_t(name.size() + 1)};
    o.insert(o.end(), name.begin(), name.end());
    if (top.size() + 1 > 0xFFFF) return E_limitcheck;
    o.insert(o.end(), {0, 1, 2, 0, 1, uint8_t((top.size() + 1) >> 8), uint8_t(top.size() + 1)});
    const size_t topStart = o.size();
    o.insert(o.end(), top.begin(), top.end());
    distCffIndexBytes(stringObjects, o);
    o.insert(o.end(), {0, 0});
    // The offset is taken from the current size, so each fill must come right before its table is
    // appended.
    fill(o, topStart + charsetAt, uint32_t(o.size()));
    o.insert(o.end(), charset.begin(), charset.end());
    fill(o, topStart + fdSelectAt, uint32_t(o.size()));
    o.insert(o.end(), fdSelect.begin(), fdSelect.end());
    fill(o, topStart + charStringsAt, uint32_t(o.size()));
    distCffIndexBytes(charstrings, o);
    fill(o, topStart + fdArrayAt, uint32_t(o.size()));
    const size_t fdArrayStart = o.size();
    distCffIndexBytes(fontDicts, o);
    // Where each font DICT sits inside the FDArray INDEX.
    const int size = [&] {
        size_t total = 0;
        for (const Bytes& d : fontDicts) total += d.size();
        return total <= 254 ? 1 : total <= 65534 ? 2 : total < 16777215 ? 3 : 4;
    }();
    // The entries follow the two count bytes, the offset size byte and one offset more than there
    // are DICTs. With two DICTs and one-byte offsets that is 3 + 3 = 6 bytes in.
    size_t dictAt = fdArrayStart + 3 + size_t(fontDicts.size() + 1) * size_t(size);
    for (size_t f = 0; f < fontDicts.size(); ++f) {
        // Each Private goes at the end of the program, and its position is written into the font
        // DICT already laid out; dictAt then steps on by that DICT's length.
        fill(o, dictAt + privateSlots[f], uint32_t(o.size()));
        o.insert(o.end(), privates[f].begin(), privates[f].end());
        dictAt += fontDicts[f].size();
    }
    (void)content;
    // The caller passes the size on as an int32_t, so a larger program is an error.
    return o.size() > 0x7FFFFFFF ? E_limitcheck : 0;
}

// Builds the program, puts it in a new stream object and writes that out; *ref is set only after
// the write succeeds, and is 0 after a failure.
int distWriteCidFontFile(VmContext* ctx, DistContent* content, DistFont* c, VmValue metadata, VmValue* ref) {
    *ref = 0;
    Bytes program;
    if (int e = distBuildCidCff(ctx, content, c, &program)) return e;
    DistObject* o = nullptr;
    VmDict* d = nullptr;
    VmValue data = 0;
    if (int e = distNewStreamObject(ctx, content->job, &o, 5, &d, &data)) return e;
    if (int e = fileWriteBytes(ctx, data, program.data(), int32_t(program.size()))) return e;
    if (int e = dictPutSysName(ctx, d, SN_Subtype, nameFromCString(ctx, "CIDFontType0C"))) return e;
    // The metadata reference is added only when the caller gave one and the job is in a PDF/A
    // mode.
    if (metadata && distPdfAMode(content->job))
        if (int e = dictPut(ctx, d, nameFromCString(ctx, "Metadata"), metadata)) return e;
    const VmValue name = distObjectRefName(ctx, content->job, o);
    if (vmIsCode(name)) return int(name);
    if (int e = distWriteObject(ctx, content, o)) return e;
    *ref = name;
    return 0;
}
