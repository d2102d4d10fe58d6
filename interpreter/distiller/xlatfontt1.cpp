// Type 1 fonts of the translator's output: the clear-text dictionary, the
// eexec part with Private, Subrs and CharStrings (charstrings already
// encrypted for lenIV 0), later additions of new glyphs, the Encoding with
// its renaming of names shared by different glyphs, Metrics and FontInfo.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "filters.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"
#include "xlatdevice.h"
#include "xlatfonts.h"

namespace {

// The fixed starting key of eexec encryption. Each encrypted section starts from it afresh, which
// is why writeEncrypted works on a copy.
constexpr uint16_t kEexecKey = 55665;

constexpr auto& text = xlatFontText;
constexpr auto& format = xlatFontFormat;
std::string nameToken(const std::string& name) { return xlatFontNameToken(name); }

// "/name", or a string and cvn when a byte is not a regular name character.
std::string glyphName(const XlatGlyphKey& key) {
    if (key.kind == XlatGlyphKey::Integer) return format("/g%02x", key.value);
    return nameToken(key.text);
}

// PostScript string literal of bytes (parentheses escaped whatever their balance).
std::string stringLiteral(const std::string& bytes) {
    // Besides keeping the literal well formed, the escapes keep zero bytes out of text that
    // xlatFontText passes on without a length. The bytes a(b and a newline become (a\(b\n).
    std::string s = "(";
    for (unsigned char b : bytes) {
        if (b == '\r') s += "\\r";
        else if (b == '\n') s += "\\n";
        else if (b == '\\') s += "\\\\";
        else if (b == '(' || b == ')') s += std::string("\\") + char(b);
        else if (b < 32 || b > 126) s += format("\\%03o", b);
        else s += char(b);
    }
    return s + ")";
}

// A shift of 16 keeps the whole part of a 16.16 fixed-point value, so 5242880 prints as 80; a
// shift of 0 prints the value as it is.
std::string intList(const int32_t* values, int count, int shift) {
    std::string s;
    for (int i = 0; i < count; ++i) s += format(i ? " %d" : "%d", values[i] >> shift);
    return s;
}

// The bytes through the eexec cipher to the file, directly with `binary`,
// else in hexadecimal without the end marker.
int writeEncrypted(XlatFontOutput* out, const std::vector<uint8_t>& plain) {
    VmContext* ctx = out->ctx;
    uint16_t key = kEexecKey;
    // Without an output file this counts as success, and the callers keep their glyphs marked as
    // written.
    if (!out->file) return 0;
    if (out->binary) {
        // Tells the owner of the output, if it asked to know, that raw binary bytes are now in it.
        if (out->binaryWritten) *out->binaryWritten = 1;
        return xlatEexecWrite(out, out->file, plain.data(), plain.size(), &key);
    }
    VmDict* params = vmNewDict(ctx, 1, 0);
    if (!params) return E_VMerror;
    const VmValue paramsValue = vmVal(params);
    int e = dictPutSysName(ctx, params, SN_EOD, VM_FALSE);
    const VmValue filter = e ? VmValue(0) : filterCreateEncode(ctx, out->file, SN_ASCIIHexEncode, paramsValue);
    // Released ahead of both error returns, so neither of them leaves the dictionary behind.
    objRelease(ctx, paramsValue);
    if (e) return e;
    if (vmIsCode(filter)) return int(filter);
    e = xlatEexecWrite(out, filter, plain.data(), plain.size(), &key);
    // Closing pushes out what the filter still holds, so it happens after a failed write too. The
    // first error is the one reported, and an error of the close counts if the write went well.
    const int closed = fileClose(ctx, vmFileOf(filter), 0);
    objRelease(ctx, filter);
    return e ? e : closed;
}

// The 512 zeros are the usual trailer of a Type 1 font: they take up what eexec may have read
// ahead when its file is closed. cleartomark then removes them together with the mark both callers
// push at the end of the encrypted part.
int zerosAndCleartomark(XlatFontOutput* out) {
    std::string s = "\n";
    for (int k = 0; k < 8; ++k) s += "0000000000000000000000000000000000000000000000000000000000000000\n";
    s += "cleartomark\n";
    return text(out, s);
}

void appendText(std::vector<uint8_t>& v, const std::string& s) { v.insert(v.end(), s.begin(), s.end()); }

// The -| procedure reads exactly g.length bytes after the one space that follows it, so length
// must match the data and the spacing must not change. written is set before anything reaches the
// file; whoever fails to send the buffer has to clear it again.
void appendGlyph(std::vector<uint8_t>& v, XlatGlyph& g) {
    appendText(v, format("%s %d -| ", glyphName(g.key).c_str(), g.length));
    v.insert(v.end(), g.data.begin(), g.data.end());
    appendText(v, " |-\n");
    g.written = true;
}

// Entries of length 0 do not call for an addition by themselves, but go along when another glyph
// does. A negative length marks an entry without data of its own.
bool hasUnwritten(const XlatFontRecord* r) {
    for (const XlatGlyph& g : r->glyphs)
        if (g.length > 0 && !g.written) return true;
    return false;
}

// -32768 stands for a code whose width was not given; other negative values count as set.
bool isSet(float w) { return w != -32768.0f; }

// Every later entry with the old key and no data at a code of the old key
// and the width of code i takes the new key.
void renameShared(XlatFontRecord* r, std::list<XlatGlyph>::iterator from, const XlatGlyphKey& old,
                  const XlatGlyphKey& renamed, int32_t i) {
    for (auto it = from; it != r->glyphs.end(); ++it) {
        // The code is checked before it is used as an index into the 256 entries of encoding and
        // widths. Entries with data are left to the search in encoding, which gives each its own
        // new name.
        if (it->length >= 0 || !(it->key == old) || it->code < 0 || it->code > 255) continue;
        if (!(r->encoding[it->code] == old) || r->widths[it->code] != r->widths[i]) continue;
        it->key = renamed;
        r->encoding[it->code] = renamed;
    }
}

// Writes one entry per glyph not yet marked as written, and renames keys on the way. It must
// therefore run before appendGlyph, which sets the mark, and before anything that writes glyph
// names, such as CharStrings and Metrics.
int encoding(XlatFontOutput* out, XlatFontRecord* r, bool additions) {
    if (int e = text(out, additions ? "Encoding " : "/Encoding 256 array\n0 1 255 {/.notdef ,,} for")) return e;
    // Starts beyond the limit of 76, so the first entry opens a new line.
    int32_t col = 80;
    for (auto it = r->glyphs.begin(); it != r->glyphs.end(); ++it) {
        XlatGlyph& g = *it;
        if (g.code < 0 || g.code > 255 || g.written) continue;
        // A .notdef entry needs no line, as the array is filled with .notdef. Where widths of
        // .notdef matter, a code whose width differs from that of code 0 gets a name of its own,
        // since Metrics holds one width per name: code 32 becomes g20.
        if (g.key.isNotdef()) {
            bool own = false;
            if (g.code >= 1 && out->notdefWidths) {
                for (auto later = std::next(it); later != r->glyphs.end(); ++later)
                    if (later->code == 0 && later->key == g.key) {
                        own = r->widths[g.code] != r->widths[0];
                        break;
                    }
            }
            if (!own) continue;
            g.key = XlatGlyphKey::name(format("g%02x", g.code));
            r->encoding[g.code] = g.key;
            r->encodingRenamed = true;
        }
        std::string entry;
        if (g.key.kind == XlatGlyphKey::Integer) {
            // No space is needed between code and name because the slash ends the number: 65/A ,,
            entry = format("%d/g%02x ,,", g.code, g.key.value);
        } else if (g.key.kind == XlatGlyphKey::Name) {
            entry = format("%d", g.code) + nameToken(g.key.text) + " ,,";
        } else {
            entry = format(" %d", g.code) + stringLiteral(g.key.text) + "cvn ,,";
        }
        const int32_t len = int32_t(entry.size());
        std::string lead;
        if (col + len > 76) {
            lead = "\n";
            col = len;
        } else {
            lead = " ";
            col += len + 1;
        }
        if (int e = text(out, lead + entry)) return e;
        // One name at two codes with two different glyphs: the later one is renamed.
        const XlatGlyphKey old = g.key;
        // If A stands for different glyphs at codes 65 and 97, then after 65/A the entry for 97 is
        // renamed to A97. Looking just at later list entries means the new name is in place before
        // that entry is written. An integer key takes the code as its new value, so g41 at code 97
        // becomes g61.
        for (int32_t i = 0; i < 256; ++i) {
            if (i == g.code || !(r->encoding[i] == old)) continue;
            for (auto later = std::next(it); later != r->glyphs.end(); ++later) {
                if (later->code != i || !(later->key == old) || later->length < 0) continue;
                XlatGlyphKey renamed;
                if (old.kind == XlatGlyphKey::Integer) renamed = XlatGlyphKey::integer(i);
                else if (old.kind == XlatGlyphKey::Name || old.kind == XlatGlyphKey::String)
                    renamed = XlatGlyphKey::name(old.text + format("%d", i));
                else return E_typecheck;
                later->key = renamed;
                r->encoding[i] = renamed;
                r->encodingRenamed = true;
                // Entries without data that pointed to the renamed glyph must follow it, or their
                // codes would show the glyph that kept the old name.
                renameShared(r, std::next(later), old, renamed, i);
                break;
            }
        }
    }
    return text(out, additions ? " p\n" : " ;\n");
}

// A number as %g does, for the metric and matrix entries.
std::string g(double v) { return format("%g", v); }

// Sends the clear-text part piece by piece, collects the encrypted part in one buffer and sends
// that at the end. The glyphs come from r and the Subrs from program, which may be another record.
int fullWrite(XlatFontOutput* out, XlatFontRecord* r, XlatFontRecord* program) {
    const char* name = r->outputName.c_str();
    std::string s = format("%%%%BeginFont: %s\n%%!PS-AdobeFont-1.0\n14 dict begin\n", name);
    s += "/FontName " + nameToken(r->outputName) + " ;\n";
    s += format("/FontType 1 ;\n/PaintType %d ;\n", r->paintType);
    if (r->vertical) s += "/WMode 1 ;\n";
    if (r->paintType == 2 && r->strokeWidth != 0) s += "/StrokeWidth " + g(r->strokeWidth) + " ;\n";
    // The matrix is divided by the scale and the box multiplied by it, so the glyph size stays the
    // same: with scale 1000 a matrix entry of 1 becomes 0.001 and a box edge of 0.75 becomes 750.
    // A scale of 0 counts as 1.
    const float sc = r->scale != 0 ? r->scale : 1.0f;
    s += "/FontMatrix[";
    for (int k = 0; k < 6; ++k) s += (k ? " " : "") + g(r->fontMatrix[k] / sc);
    s += "]R ;\n";
    auto rounded = [&](float v) { return int32_t(std::round(double(v) * sc)); };
    s += format("/FontBBox {%d %d %d %d}R ;\n", rounded(r->fontBBox[0]), rounded(r->fontBBox[1]), rounded(r->fontBBox[2]),
                rounded(r->fontBBox[3]));
    if (int e = text(out, s)) return e;
    if (int e = xlatWriteFontInfo(out, r, int32_t(r->glyphs.size()))) return e;
    // Must precede the metrics and the CharStrings, as it may rename glyphs, and xlatWriteMetrics
    // looks at encodingRenamed to decide whether widths are needed.
    if (int e = encoding(out, r, false)) return e;
    // Turns a width into glyph space units: a matrix entry of 0.001 gives the factor 1000. A zero
    // entry must not be divided by, so it gives 1000 too, as does Type 42.
    const float widthFactor = r->kind == kXlatType42 ? 1000.0f : r->fontMatrix[0] != 0 ? 1.0f / r->fontMatrix[0] : 1000.0f;
    if (int e = xlatWriteMetrics(out, r, widthFactor)) return e;
    if (int e = text(out, "currentdict end\ncurrentfile eexec\n")) return e;

    std::vector<uint8_t> p;
    // eexec throws away the first four decrypted bytes, so xxxx stands in front. The procedures
    // -|, |- and | defined here are used for the Subrs and CharStrings below. The BlueValues array
    // is left open, and both branches that follow close it.
    appendText(p, "xxxx_ /Private 23 dict _ begin\n/-|{string currentfile exch readstring pop}bind executeonly def\n"
                  "/|-{noaccess def}bind executeonly def\n/|{noaccess put}bind executeonly def\n/BlueValues[");
    const XlatType1Private& v = r->priv;
    if (r->hasPrivate) {
        appendText(p, intList(v.blueValues, v.blueCount, 0) + "];\n");
        if (v.otherCount) appendText(p, "/OtherBlues[" + intList(v.otherBlues, v.otherCount, 0) + "];\n");
        if (v.familyCount) appendText(p, "/FamilyBlues[" + intList(v.familyBlues, v.familyCount, 0) + "];\n");
        if (v.familyOtherCount)
            appendText(p, "/FamilyOtherBlues[" + intList(v.familyOtherBlues, v.familyOtherCount, 0) + "];\n");
        // BlueScale, BlueShift and BlueFuzz are written just when they differ from the defaults of
        // the Type 1 format.
        if (v.blueScale != 0.039625f) appendText(p, format("/BlueScale %8.6f ;\n", double(v.blueScale)));
        if (v.blueShift != 7) appendText(p, format("/BlueShift %d ;\n", v.blueShift));
        if (v.blueFuzz != 1) appendText(p, format("/BlueFuzz %d ;\n", v.blueFuzz));
        // The stem widths are 16.16 fixed point; a value whose whole part is 0 is left out.
        if (v.stdHW >> 16) appendText(p, format("/StdHW[%d];\n", v.stdHW >> 16));
        if (v.stdVW >> 16) appendText(p, format("/StdVW[%d];\n", v.stdVW >> 16));
        // The format allows at most 12 stem snap values, and a higher count is cut to that.
        if (v.stemSnapHCount > 0)
            appendText(p, "/StemSnapH[" + intList(v.stemSnapH, std::min(v.stemSnapHCount, 12), 16) + "];\n");
        if (v.stemSnapVCount > 0)
            appendText(p, "/StemSnapV[" + intList(v.stemSnapV, std::min(v.stemSnapVCount, 12), 16) + "];\n");
        if (v.forceBold) appendText(p, "/ForceBold true ;\n");
    } else {
        appendText(p, "];\n");
    }
    appendText(p, "/password 5839 ;\n/lenIV 0 ;\n/OtherSubrs[");
    // Both forms supply three procedures, so the one appended next has index 3, where Type 1
    // charstrings expect hint replacement.
    appendText(p, r->flex ? "{Transdict/FlxProc get +}{q cp n m}{cp Q q cp n m}\n" : "{}{}{}\n");
    appendText(p, "{systemdict/internaldict known not{p 3}{1183615869\n    systemdict/internaldict get + _/startlock known{/startlock get +}{\n"
                  "    _/strtlck known{/strtlck get +}{p 3}?}?}?}\n];\n");
    if (!program->subrs.empty()) {
        appendText(p, format("/Subrs %d array\n", int(program->subrs.size())));
        // Charstrings call Subrs by number, so an empty one is skipped without moving the others
        // up: its place in the array stays null.
        for (size_t j = 0; j < program->subrs.size(); ++j) {
            const auto& b = program->subrs[j];
            if (b.empty()) continue;
            appendText(p, format("_ %d %d -| ", int(j), int(b.size())));
            p.insert(p.end(), b.begin(), b.end());
            appendText(p, " |\n");
        }
        appendText(p, " |-\n");
    }
    // The dictionary gets room for four entries more than there are glyphs; later additions are
    // put into this same dictionary.
    appendText(p, format("2 index /CharStrings %d dict _ begin\n", int(r->glyphs.size()) + 4));
    for (XlatGlyph& gl : r->glyphs)
        if (gl.length >= 0) appendGlyph(p, gl);
    appendText(p, "end end put put\n_ /FontName get $ definefont p\nmark currentfile closefile\n");
    if (int e = writeEncrypted(out, p)) return e;
    if (int e = zerosAndCleartomark(out)) return e;
    if (int e = text(out, "%%EndFont\n")) return e;
    // Set after everything has gone out, so a failure on the way makes the next section write the
    // whole font again.
    r->writtenOnce = true;
    return 0;
}

// Also runs straight after a full write, where it normally finds nothing left and just clears
// dirty. Otherwise it reopens the font by name and adds the new Encoding entries in clear text and
// the new glyphs in a second eexec part.
int additions(XlatFontOutput* out, XlatFontRecord* r) {
    if (!hasUnwritten(r)) {
        r->dirty = false;
        return 0;
    }
    const std::string name = nameToken(r->outputName);
    if (int e = text(out, name + " findfont begin\n")) return e;
    if (int e = encoding(out, r, true)) return e;
    if (int e = text(out, "end\ncurrentfile eexec\n")) return e;
    std::vector<uint8_t> p;
    appendText(p, "xxxx\n" + name + " findfont begin Private begin CharStrings begin\n");
    // Remembers which marks this call set, so that a failure takes back just these and glyphs from
    // earlier sections stay marked. dirty then stays set, and the next section tries again.
    std::vector<XlatGlyph*> marked;
    for (XlatGlyph& gl : r->glyphs)
        if (gl.length >= 0 && !gl.written) {
            appendGlyph(p, gl);
            marked.push_back(&gl);
        }
    appendText(p, "end end end mark currentfile closefile\n");
    int e = writeEncrypted(out, p);
    if (!e) e = zerosAndCleartomark(out);
    if (e) {
        for (XlatGlyph* gl : marked) gl->written = false;
        return e;
    }
    r->dirty = false;
    return 0;
}

}  // namespace

// Encrypts in pieces through a local buffer, so the caller's bytes stay unchanged. The key goes in
// and out by pointer, letting a later call continue the same stream; after an error it still holds
// its old value, although some bytes may have been sent.
int xlatEexecWrite(XlatFontOutput* out, VmValue file, const uint8_t* bytes, size_t length, uint16_t* key) {
    uint8_t buffer[1024];
    uint16_t r = *key;
    for (size_t at = 0; at < length;) {
        const size_t n = std::min(sizeof buffer, length - at);
        for (size_t i = 0; i < n; ++i) {
            // The high byte of the key masks the plain byte. With the starting key 55665 that byte
            // is 0xD9, so a leading x (0x78) becomes 0xA1.
            const uint8_t c = uint8_t(bytes[at + i] ^ (r >> 8));
            // The next key depends on the cipher byte, so the order of bytes matters. The unsigned
            // constants are needed: the product can reach about 3.48 billion, too much for a
            // 32-bit int, and the cast then keeps the low 16 bits.
            r = uint16_t((c + r) * 52845u + 22719u);
            buffer[i] = c;
        }
        if (const int e = fileWriteBytes(out->ctx, file, buffer, int32_t(n))) return e;
        at += n;
    }
    *key = r;
    return 0;
}

int xlatWriteEncoding(XlatFontOutput* out, XlatFontRecord* record, bool additions) {
    try {
        return encoding(out, record, additions);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
}

namespace {

// Picks glyphs with a vertical advance, a negative width or a box whose corners are swapped; the
// others get no Metrics entry.
bool needsMetrics(const XlatMetrics& m) { return m.w0y != 0 || m.w0x < 0 || m.llx > m.urx || m.lly > m.ury; }
bool inverted(const XlatMetrics& m) { return m.llx > m.urx || m.lly > m.ury; }
// An entry is needed when the vertical advance differs from the horizontal one or the origin is
// moved.
bool needsMetrics2(const XlatMetrics& m) { return m.w1x != m.w0x || m.w1y != m.w0y || m.vx != 0 || m.vy != 0; }

const char kLongCDevProc[] =
    "/CDevProc{currentfont/CDevMetrics 2 copy known{get $ 2 copy known{get aload p 8 -2 @ p2 6 2 @}{p2}?}{p3}?}!\n";

// The Metrics, Metrics2 and CDevMetrics dictionaries of (name, metrics) pairs, and the CDevProc.
std::string metricDicts(const std::vector<std::pair<std::string, const XlatMetrics*>>& glyphs, bool vertical, float s,
                        bool cdevForMetrics) {
    // Each dictionary is made large enough for the whole list, although it may receive fewer
    // entries.
    const size_t n = glyphs.size();
    bool anyMetrics = false, anyMetrics2 = false, anyInverted = false;
    for (const auto& [name, m] : glyphs) {
        anyMetrics = anyMetrics || needsMetrics(*m);
        anyMetrics2 = anyMetrics2 || (vertical && needsMetrics2(*m));
        anyInverted = anyInverted || inverted(*m);
    }
    // The same scale that fullWrite applies to FontBBox: with 1000, a value of 0.5 is written as
    // 500.
    auto v = [s](float x) { return g(double(x) * double(s)); };
    std::string out;
    if (anyMetrics) {
        out += format("/Metrics %d ^\n", int(n));
        for (const auto& [name, m] : glyphs)
            if (needsMetrics(*m)) out += name + " [" + v(m->llx) + " " + v(m->lly) + " " + v(m->w0x) + " " + v(m->w0y) + "];\n";
        out += "end\n";
    }
    if (anyMetrics2) {
        out += format("/Metrics2 %d ^\n", int(n));
        for (const auto& [name, m] : glyphs)
            if (needsMetrics2(*m)) out += name + " [" + v(m->w1x) + " " + v(m->w1y) + " " + v(m->vx) + " " + v(m->vy) + "];\n";
        out += "end\n";
    }
    // Written when at least one box is inverted. With cdevForMetrics the glyphs that have a
    // Metrics entry get one here too, even if their own box is not inverted.
    if (anyInverted) {
        out += format("/CDevMetrics %d ^\n", int(n));
        for (const auto& [name, m] : glyphs)
            if (cdevForMetrics ? needsMetrics(*m) : inverted(*m)) out += name + " [" + v(m->urx) + " " + v(m->ury) + "];\n";
        out += "end\n";
    }
    // The long CDevProc looks the glyph up in CDevMetrics, so it goes with that dictionary;
    // otherwise the short form is enough.
    out += anyInverted ? kLongCDevProc : "/CDevProc{p}!\n";
    return out;
}

}  // namespace

int xlatWriteMetrics(XlatFontOutput* out, XlatFontRecord* r, float widthFactor) {
    try {
        const bool vertical = r->hasWMode && r->vertical;
        const float s = r->scale != 0 ? r->scale : 1.0f;
        if (r->cidKeyed) {
            // A vertical CID font gets a CDevProc even when it has no metrics to list; a
            // horizontal one needs nothing.
            if (r->cidMetrics.empty()) return vertical ? text(out, "/CDevProc{pop}!\n") : 0;
            std::vector<std::pair<std::string, const XlatMetrics*>> glyphs;
            // The pairs point into cidMetrics itself, so the map must not change before
            // metricDicts has run.
            for (const auto& [cid, m] : r->cidMetrics) glyphs.push_back({format("%d", cid), &m});
            return text(out, metricDicts(glyphs, vertical, s, false));
        }
        std::vector<std::pair<std::string, const XlatMetrics*>> glyphs;
        for (const XlatGlyph& gl : r->glyphs) {
            // A glyph is listed if it has a key, data of its own and a code that can index the 256
            // widths.
            if (gl.key.kind == XlatGlyphKey::None || gl.length < 0 || gl.code < 0 || gl.code > 255) continue;
            // Metrics are found by code but written under the glyph's name, which encoding may
            // have changed by now.
            const auto it = r->codeMetrics.find(gl.code);
            if (it != r->codeMetrics.end()) glyphs.push_back({glyphName(gl.key), &it->second});
        }
        if (!glyphs.empty()) return text(out, metricDicts(glyphs, vertical, s, true));
        // Without metrics entries: widths only when the Encoding renamed glyphs.
        if (!r->encodingRenamed) return 0;
        std::string body;
        int32_t n = 0, since = 0;
        for (const XlatGlyph& gl : r->glyphs) {
            if (gl.key.kind == XlatGlyphKey::None || gl.length < 0 || gl.code < 0 || gl.code > 255) continue;
            const float w = r->widths[gl.code];
            // Codes without a width and those with a negative one are left out, and the glyph
            // keeps the width in its charstring. A width of 0.5 at g41 with factor 1000 gives /g41
            // 500 ;
            if (!isSet(w) || w < 0) continue;
            const std::string entry = " " + glyphName(gl.key) + " " + g(double(w) * widthFactor) + " ;";
            if (since > 60) {
                body += "\n";
                since = 0;
            }
            body += entry;
            since += int32_t(entry.size());
            ++n;
        }
        // n becomes the size of the dictionary, so the entries are collected first and nothing is
        // written when none remain.
        if (n == 0) return 0;
        return text(out, format("/Metrics %d ^\n", n) + body + " end\n");
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
}

int xlatWriteFontInfo(XlatFontOutput* out, XlatFontRecord* r, int32_t glyphCount) {
    const std::pair<const char*, const std::string*> strings[] = {
        {"/version", &r->version}, {"/Notice", &r->notice}, {"/FullName", &r->fullName},
        {"/FamilyName", &r->familyName}, {"/Weight", &r->weight}};
    // An upper bound for the dictionary size: GlyphNames2Unicode is counted here even if it turns
    // out below to have no usable entries.
    int32_t n = (r->cidKeyed ? 1 : 0) + (r->hasGlyphNames2Unicode ? 1 : 0);
    for (const auto& [key, value] : strings) n += value->empty() ? 0 : 1;
    if (n == 0) return 0;
    std::string s = format("/FontInfo %d ^\n", n);
    for (const auto& [key, value] : strings) {
        if (value->empty()) continue;
        // 65535 bytes is the length limit of a PostScript string. As the text is still being
        // collected, this return leaves nothing half written.
        if (value->size() > 65535) return E_limitcheck;
        s += key + std::string(" ") + stringLiteral(*value) + "R ;\n";
    }
    if (r->cidKeyed) s += format("/FSType %d ;\n", r->fsType);
    if (r->hasGlyphNames2Unicode && glyphCount > 0 && !r->glyphNames2Unicode.empty()) {
        // Used for both the count and the entries, so the two cannot disagree. A name is enough by
        // itself; without one, the values 0 and -1 count as no mapping.
        auto valueOf = [r](const XlatGlyph& gl) -> const XlatUnicode* {
            if (gl.length < 0 || (gl.key.kind != XlatGlyphKey::Integer && gl.key.kind != XlatGlyphKey::Name)) return nullptr;
            const auto it = r->glyphNames2Unicode.find(gl.code);
            if (it == r->glyphNames2Unicode.end()) return nullptr;
            const XlatUnicode& u = it->second;
            return !u.name.empty() || (u.value != 0 && u.value != -1) ? &u : nullptr;
        };
        int32_t m = 0;
        for (const XlatGlyph& gl : r->glyphs) m += valueOf(gl) != nullptr;
        if (m > 0) {
            s += format("/GlyphNames2Unicode %d ^\n", m);
            for (const XlatGlyph& gl : r->glyphs) {
                const XlatUnicode* u = valueOf(gl);
                if (!u) continue;
                const std::string key = gl.key.kind == XlatGlyphKey::Integer ? format("%d", gl.key.value) : "/" + gl.key.text;
                if (u->name.empty()) {
                    // Four hex digits up to 0xFFFF and eight above: under an integer key 0x20AC
                    // gives <20AC> and 0x1F600 gives <0001F600>. Under a glyph name the digits are
                    // in lower case.
                    const int width = uint32_t(u->value) > 0xFFFF ? 8 : 4;
                    s += key + format(gl.key.kind == XlatGlyphKey::Integer ? " <%0*X> ;\n" : " <%0*x> ;\n", width, u->value);
                } else {
                    s += key + " <";
                    for (unsigned char c : u->name) s += format("%02X", c);
                    s += "> ;\n";
                }
            }
            s += "end\n";
        }
    }
    s += "end\n";
    return text(out, s);
}

int xlatWriteType1Font(XlatFontOutput* out, XlatFontRecord* record, XlatFontRecord* program) {
    // Without a separate program the record supplies its own Subrs.
    if (!program) program = record;
    try {
        // A record that has not changed since it was last written costs no output.
        if (!record->dirty) return 0;
        if (!record->writtenOnce) {
            // appendGlyph has marked the glyphs before the data was sent. If the marks stayed
            // after a failure, encoding would leave those glyphs out of the next full write.
            if (int e = fullWrite(out, record, program)) {
                // Written again in full in the next section.
                for (XlatGlyph& gl : record->glyphs) gl.written = false;
                return e;
            }
        }
        return additions(out, record);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
}
