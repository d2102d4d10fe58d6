// The embedded program of a Type 1 or CFF font: a self-contained CFF
// program of the glyphs the document used (flattened charstrings, no
// subroutines, a String INDEX of only what it needs), written as a FontFile3
// stream. Every read of the source program stays inside its bytes.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "distcff.h"
#include "distflatten.h"
#include "distfonts.h"
#include "distprivate.h"
#include "fonttype2.h"
#include "vmnames.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An INDEX as the fonts module reads it, and where the bytes after it start.
struct Index {
    // The entry pointers in here refer to the buffer the INDEX was read from, so that buffer must
    // stay alive and unmoved while this struct is in use.
    FontCffIndex ix;
    size_t end = 0;
    int32_t count = 0;
};

// An INDEX at `at`, inside n bytes; false when it is not one.
bool readIndex(const uint8_t* d, size_t n, size_t at, Index* x) {
    // INDEXes in a CFF program follow one another with no directory, so callers chain reads by
    // passing the end of one as the start of the next.
    if (!fontCffReadIndex(d, n, at, &x->ix, &x->end)) return false;
    x->count = x->ix.count;
    return true;
}

// Entry i's position in d and its length; false when its offsets are out of order or outside the INDEX.
bool entryOf(const uint8_t* d, const Index& x, int32_t i, size_t* at, size_t* length) {
    // The position is found by subtracting d from the entry's pointer, so d must be the same
    // buffer that x was read from.
    const uint8_t* bytes = nullptr;
    if (!fontCffIndexEntry(&x.ix, i, &bytes, length)) return false;
    *at = size_t(bytes - d);
    return true;
}

// Hands the flattener a borrowed view of an INDEX; nothing is copied, so both the Index and its
// source bytes must outlive the view. A count of 0 gives null pointers and length 0, which also
// keeps the subtraction of 1 away from an empty INDEX.
DistCffIndexView viewOf(const Index& x) {
    DistCffIndexView v{};
    v.count = x.ix.count;
    v.offSize = x.ix.offSize;
    v.offsets = x.ix.count ? x.ix.offsets : nullptr;
    v.data = x.ix.count ? x.ix.data : nullptr;
    v.dataLength = x.ix.count ? x.ix.dataLength - 1 : 0;
    return v;
}

// The integer operands of the last entry of an operator (up to two; b takes 0 when there is one),
// in the entries before any damage.
bool operands(const uint8_t* d, size_t n, int32_t oper, int64_t* a, int64_t* b) {
    // The reader's result is not tested, so entries read before damage can still answer. On false
    // neither *a nor *b is written, and callers rely on this to keep a default they set
    // beforehand.
    std::vector<FontCffDictEntry> dict;
    fontCffReadDict(d, n, &dict);
    const FontCffDictEntry* e = fontCffDictFind(dict, oper);
    int64_t v[2] = {0, 0};
    if (!fontCffDictIntegers(e, 1, v)) return false;
    // Asking for two operands may fail when the entry has just one; v[1] then stays 0 and the call
    // as a whole still succeeds.
    fontCffDictIntegers(e, 2, v);
    *a = v[0];
    if (b) *b = v[1];
    return true;
}

// Writes an integer operand in the shortest DICT form that holds it. For example 1000 becomes 892
// after taking off 108, giving bytes 250 (247 + 3) and 124; -500 becomes 392, giving 252 (251 + 1)
// and 136.
void putInteger(Bytes& out, int64_t v) {
    if (v >= -107 && v <= 107) {
        out.push_back(uint8_t(v + 139));
    } else if (v >= 108 && v <= 1131) {
        v -= 108;
        out.push_back(uint8_t(247 + v / 256));
        out.push_back(uint8_t(v % 256));
    } else if (v >= -1131 && v <= -108) {
        v = -v - 108;
        out.push_back(uint8_t(251 + v / 256));
        out.push_back(uint8_t(v % 256));
    } else if (v >= -32768 && v <= 32767) {
        // Prefix 28 announces a 16-bit big-endian value and prefix 29 below a 32-bit one; a value
        // wider than 32 bits would lose its upper bits there.
        out.push_back(28);
        out.push_back(uint8_t(v >> 8));
        out.push_back(uint8_t(v));
    } else {
        out.push_back(29);
        for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(uint32_t(v) >> s));
    }
}

// An operator numbered as the DICT reader numbers them (an escaped one as 1200 + its second byte).
void putOperator(Bytes& out, int32_t oper) {
    // Operator 1207 is written as the two bytes 12 and 7, while 17 is written as the single byte
    // 17.
    if (oper >= 1200) out.push_back(12);
    out.push_back(uint8_t(oper >= 1200 ? oper - 1200 : oper));
}

// An absolute offset operand of four bytes, filled once the program is laid out; its position is answered.
size_t putOffsetSlot(Bytes& out, int32_t oper) {
    const size_t at = out.size();
    // The five-byte form is used whatever the value turns out to be, so the DICT's size is settled
    // before the offsets are known. A shorter form would shift everything after it when the slot
    // is filled.
    out.push_back(29);
    for (int k = 0; k < 4; ++k) out.push_back(0);
    putOperator(out, oper);
    return at;
}

void fill(Bytes& out, size_t at, uint32_t v) {
    // `at` is the position of the prefix byte 29, so the value starts one byte later, most
    // significant byte first: 300 is stored as 0, 0, 1, 44.
    for (int k = 0; k < 4; ++k) out[at + 1 + size_t(k)] = uint8_t(v >> (24 - 8 * k));
}

// The strings of the new String INDEX, in SID order. Glyph names and DICT strings share one
// instance, so a text used by both is stored once.
struct Strings {
    std::vector<std::string> list;
    // SIDs 0 to 390 belong to the standard strings, so entry i has SID 391 + i. The first text
    // added makes the list one long and returns 390 + 1 = 391; asking for it again finds it and
    // returns the same number.
    int32_t sidOf(const std::string& s) {
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i] == s) return int32_t(391 + i);
        list.push_back(s);
        return int32_t(390 + list.size());
    }
};

bool isNotdef(VmValue v) { return vmIsName(v) && nameLength(v) == 7 && std::memcmp(nameText(v), ".notdef", 7) == 0; }

// The source program, when the record holds one (a string, or a file read whole); of OpenType data
// with CFF outlines, the CFF table.
int sourceBytes(VmContext* ctx, DistFont* r, Bytes* out) {
    // When the data is neither a string nor a file, 0 is returned with *out left empty, and the
    // size test in readSource then turns that into E_invalidfont.
    const VmValue data = r->programData;
    if (vmIsType(data, VT_STRING)) {
        const VmString* s = vmStr(data);
        const uint8_t* cff = nullptr;
        size_t length = 0;
        int32_t unitsPerEm = 0;
        // The bytes are copied into *out, so later reads do not depend on the VM string staying
        // where it is.
        if (distSfntCffTable(s->chars, size_t(s->h.length), &cff, &length, &unitsPerEm)) out->assign(cff, cff + length);
        else out->assign(s->chars, s->chars + s->h.length);
        return 0;
    }
    if (!vmIsType(data, VT_FILE)) return 0;
    VmFile* f = vmFileOf(data);
    // The file may have been read before, so it goes back to its start before the available bytes
    // are counted and read.
    if (int e = fileRewind(ctx, f)) return e;
    const int64_t n = fileBytesAvailable(ctx, f);
    // A negative count is refused together with anything above 1 GiB; this also keeps the cast to
    // int32_t in the read below exact.
    if (n < 0 || n > (int64_t(1) << 30)) return E_limitcheck;
    out->resize(size_t(n));
    return n ? fileReadBytes(ctx, data, out->data(), int32_t(n)) : 0;
}

// The parsed source program. The Index members point into `data`, so `data` must not be resized or
// reassigned once they are read; `top` and `priv` are separate copies of the two DICTs.
struct Source {
    Bytes data;
    Index strings, globals, charStrings, subrs;
    Bytes top, priv;
    bool hasStrings = false, hasSubrs = false, hasCharStrings = false;
};

// Walks the program in file order: header, Name, Top DICT, String and Global Subr INDEXes, then
// follows the Top DICT's offsets to CharStrings, Private DICT and local subroutines.
int readSource(VmContext* ctx, DistFont* r, Source* s) {
    if (int e = sourceBytes(ctx, r, &s->data)) return e;
    const uint8_t* d = s->data.data();
    const size_t n = s->data.size();
    // Byte 2 is the header size, which is where the Name INDEX starts; it must cover the four
    // header bytes and stay inside the data.
    if (n < 4 || d[2] < 4 || d[2] > n) return E_invalidfont;
    Index names, tops;
    if (!readIndex(d, n, d[2], &names) || !readIndex(d, n, names.end, &tops) ||
        !readIndex(d, n, tops.end, &s->strings) || !readIndex(d, n, s->strings.end, &s->globals))
        return E_invalidfont;
    size_t at, length;
    if (!entryOf(d, tops, 0, &at, &length)) return E_invalidfont;
    s->top.assign(d + at, d + at + length);
    s->hasStrings = true;
    int64_t offset = 0, size = 0;
    // A program without a CharStrings operator is still accepted: hasCharStrings stays false and
    // the rebuild then makes its own .notdef.
    if (operands(s->top.data(), s->top.size(), 17, &offset, nullptr)) {
        if (offset < 0 || !readIndex(d, n, size_t(offset), &s->charStrings)) return E_invalidfont;
        s->hasCharStrings = true;
    }
    // Operator 18 carries the Private DICT's size first and its offset second, hence the order of
    // the two outputs.
    if (!operands(s->top.data(), s->top.size(), 18, &size, &offset)) return E_invalidfont;
    // The size is compared with what remains after the offset instead of adding the two, so large
    // operands cannot wrap past the test.
    if (size < 0 || offset < 0 || uint64_t(offset) > n || uint64_t(size) > n - uint64_t(offset)) return E_invalidfont;
    s->priv.assign(d + offset, d + offset + size);
    int64_t subrs = 0;
    // The Subrs offset counts from the start of the Private DICT, not from the start of the
    // program, so both offsets are added before reading.
    if (operands(s->priv.data(), s->priv.size(), 19, &subrs, nullptr)) {
        if (subrs < 0 || uint64_t(offset) + uint64_t(subrs) > n ||
            !readIndex(d, n, size_t(offset + subrs), &s->subrs))
            return E_invalidfont;
        s->hasSubrs = true;
    }
    return 0;
}

// The source string of a SID of 391 and more.
bool sourceString(const Source& s, int64_t sid, std::string* out) {
    // The font's own strings start at SID 391, so SID 393 is entry 2 of the String INDEX. Smaller
    // SIDs are standard strings and have no entry there.
    if (!s.hasStrings || sid < 391) return false;
    size_t at, length;
    if (!entryOf(s.data.data(), s.strings, int32_t(sid - 391), &at, &length)) return false;
    out->assign(reinterpret_cast<const char*>(s.data.data() + at), length);
    return true;
}

// The DICT copied entry by entry under the rules of the rebuilt program.
int rebuildDict(DistState* state, const Bytes& in, bool top, const Source* source, Strings* strings, Bytes* out) {
    const uint8_t* d = in.data();
    const size_t n = in.size();
    std::vector<FontCffDictEntry> dict;
    // Unlike operands(), a DICT that does not read to its end is refused here, because its entries
    // are copied into the new program.
    if (!fontCffReadDict(d, n, &dict)) return E_invalidfont;
    for (const FontCffDictEntry& e : dict) {
        const int32_t o = e.op;
        // keep decides whether the entry is copied at all; remap marks operators whose operand is
        // a SID and so must be renumbered for the new String INDEX.
        bool keep = true, remap = false;
        if (top) {
            if (o == 1200) {
                keep = (state->offTulnOptimizations & 0x8) != 0;
                remap = true;
            } else if (o == 1207) {
                // A CFF program's own matrix stays, and so does a converted font's (its own, written only
                // when it is not the usual one).
            } else if (o == 1223 || o == 1224 || o == 1225 || o == 1226) {
                keep = false;
            } else if (o == 1221 || o == 1222 || o == 1238 || (o >= 0 && o <= 4)) {
                remap = true;
            } else if (o >= 1230 && o <= 1237) {
                return E_invalidfont;  // CID-keyed: not a simple font's program
            } else if (o == 13 || o == 14) {
                keep = (state->offTulnOptimizations & 0x1000) != 0;
            } else if (o == 15 || o == 16 || o == 17 || o == 18 || o == 19) {
                // Charset, Encoding, CharStrings and Private hold offsets into the old layout; the
                // caller appends fresh ones after this copy.
                keep = false;  // written anew
            }
        } else if (o == 19) {
            // In the Private DICT operator 19 points to local subroutines, which the rebuilt
            // program does not have.
            keep = false;
        }
        if (!keep) continue;
        int64_t sid;
        // Standard SIDs below 391 mean the same in each CFF program, so those entries fall through
        // to the plain copy below.
        if (remap && fontCffDictIntegers(&e, 1, &sid) && sid >= 391) {
            std::string text;
            // A converted font passes no source, so an entry with a SID of 391 or more is dropped
            // for it as well, instead of pointing at an unrelated new string.
            if (!source || !sourceString(*source, sid, &text)) continue;  // a string that is not there
            putInteger(*out, strings->sidOf(text));
            putOperator(*out, o);
            continue;
        }
        // Copies operands and operator as raw bytes, so numbers keep their exact encoding and are
        // not rounded by a decode and re-encode.
        out->insert(out->end(), d + e.start, d + e.next);
    }
    return 0;
}

// Writes a complete INDEX. The count has 16 bits, so callers must keep the number of entries
// within 65535.
void putIndex(Bytes& out, const std::vector<Bytes>& entries) {
    size_t total = 0;
    for (const Bytes& b : entries) total += b.size();
    out.push_back(uint8_t(entries.size() >> 8));
    out.push_back(uint8_t(entries.size()));
    // An empty INDEX is just the two count bytes, with no offset size and no offsets.
    if (entries.empty()) return;
    // The largest value to store is the end offset, total + 1, since offsets count from 1. With
    // 254 data bytes it is 255 and fits one byte; with 255 it is 256 and needs two.
    const int size = total + 1 <= 255 ? 1 : total + 1 <= 65535 ? 2 : total + 1 <= 0xFFFFFF ? 3 : 4;
    out.push_back(uint8_t(size));
    uint32_t offset = 1;
    auto put = [&](uint32_t v) {
        for (int k = size - 1; k >= 0; --k) out.push_back(uint8_t(v >> (8 * k)));
    };
    put(offset);
    // Each offset is the end of one entry and the start of the next: entries of 3 and 5 bytes give
    // 1, 4, 9.
    for (const Bytes& b : entries) put(offset += uint32_t(b.size()));
    for (const Bytes& b : entries) out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

// Glyphs and DICTs are gathered first, then laid out, and last the four offsets in the Top DICT
// are filled. On success the caller owns *program and releases it with memFree; on failure it
// stays null and the length 0.
int distRebuildCffFont(VmContext* ctx, DistContent* content, DistFont* r, uint8_t** program, int32_t* programLength) {
    *program = nullptr;
    *programLength = 0;
    DistState* state = content->job;
    // The glyph list is taken from the root font, while the flags, the DICTs and the program data
    // come from r itself.
    DistFont* root = distFontRoot(state, r);
    // Converted: DICTs made from a Type 1 font's values (its dictionary, or a document's Type 1 program).
    const bool converted = r->cffTop && r->cffPrivate;
    Source source;
    if (!converted)
        if (int e = readSource(ctx, r, &source)) return e;
    if (!(r->captureFlags & DIST_FONT_SUBSET)) return E_invalidfont;  // only the used glyphs are held
    // The glyphs: .notdef, then the nodes in capture order.
    std::vector<const DistGlyphNode*> glyphs;
    // Nodes without a charstring or with a key that is not a name are passed over. A .notdef at
    // glyph index 0 is also left out, because glyph 0 is made separately below.
    for (const DistGlyphNode* g = root->glyphs; g; g = g->next)
        if (g->charstringLength > 0 && vmIsName(g->glyphKey) && (!isNotdef(g->glyphKey) || g->glyphIndex != 0))
            glyphs.push_back(g);
    if (glyphs.size() > 255) return E_limitcheck;  // the built-in encoding has one byte a code
    // The count includes .notdef, so it is at most 256 and the glyphs after .notdef use codes 1 to
    // 255.
    const int32_t n = int32_t(glyphs.size()) + 1;
    std::vector<Bytes> charstrings;
    Bytes notdef;
    if (converted) {
        DistCffBuffer b{};
        if (distCffBufferInit(ctx, &b)) return E_VMerror;
        // A Type 2 charstring states its width as the difference from nominalWidthX, here as a
        // 16.16 number. With a nominal width of 500 in the Private DICT, the operand -500 gives
        // .notdef a width of 0.
        int e = distCffPutFixed(&b, int32_t(uint32_t(-r->nominalWidth) << 16));
        // Operator 14 is endchar, so the glyph has a width and no outline.
        if (!e) e = distCffPutOperator(&b, 14);
        if (!e) notdef.assign(b.start, b.at);
        // The bytes are copied to notdef before this, and the buffer is released ahead of the
        // error test so that both outcomes free it.
        distCffBufferFree(&b);
        if (e) return e;
    } else {
        size_t at = 0, length = 0;
        // Glyph 0 of the source is kept when it can be found and is not empty.
        if (source.hasCharStrings && entryOf(source.data.data(), source.charStrings, 0, &at, &length) && length > 0) {
            int64_t nominal = 0;
            // Operator 21 is nominalWidthX; when the Private DICT lacks it, nominal keeps the 0
            // set above, which is also the format's default.
            operands(source.priv.data(), source.priv.size(), 21, &nominal, nullptr);
            const DistCffIndexView local = viewOf(source.subrs);
            const DistCffIndexView global = viewOf(source.globals);
            DistFlattenOptions o{};
            o.targetWidth = -1;
            o.nominalWidth = int32_t(nominal);
            // A null pointer tells apart a program without local subroutines from one whose
            // subroutine INDEX was read.
            o.local = source.hasSubrs ? &local : nullptr;
            o.global = &global;
            o.collapse = (state->jobFlags & DIST_JOB_REMOVE_DUP_CNTRMASK) != 0;
            o.masters = 1;
            uint8_t* flat = nullptr;
            int32_t flatLength = 0;
            VmValue base = VM_NULL, accent = VM_NULL;
            if (int e = distFlattenCharstring(ctx, source.data.data() + at, length, &o, &flat, &flatLength, &base,
                                              &accent))
                return e;
            notdef.assign(flat, flat + flatLength);
            // The flattener allocates its result, so it is released once copied into notdef.
            memFree(ctx, flat);
        } else {
            // A lone endchar still makes a valid charstring, so glyph 0 exists in the CharStrings
            // INDEX.
            notdef.push_back(14);
        }
    }
    // .notdef must go in first, because charset and encoding both take it to be glyph 0 and start
    // with glyph 1.
    charstrings.push_back(notdef);
    // Charset format 0 and the new strings.
    Strings strings;
    // The format byte 0 comes first, then one two-byte SID for each glyph after .notdef, in the
    // same order as the charstrings.
    Bytes charset{0};
    for (const DistGlyphNode* g : glyphs) {
        const DistGlyphNode* node = g;
        charstrings.emplace_back(distGlyphCharstring(const_cast<DistGlyphNode*>(node)),
                                 distGlyphCharstring(const_cast<DistGlyphNode*>(node)) + node->charstringLength);
        // System names 0 to 390 stand in the order of the CFF standard strings, so the index
        // serves directly as the SID; other names get a SID of their own.
        const int32_t system = nameSystemIndex(ctx, g->glyphKey);
        const int32_t sid = system >= 0 && system <= 390
                                ? system
                                : strings.sidOf(std::string(nameText(g->glyphKey), nameLength(g->glyphKey)));
        charset.push_back(uint8_t(sid >> 8));
        charset.push_back(uint8_t(sid));
    }
    // The built-in encoding: glyph i at code i, format 1 when strictly smaller.
    Bytes encoding;
    // Format 1 takes 4 bytes for a single range, format 0 takes n + 1. With n = 3 both need 4 and
    // format 0 is used; from n = 4 the range is smaller.
    if (n >= 4) {
        // Format 1, one range, first code 1, and the number of codes that follow it. For n = 10
        // there are nine glyphs on codes 1 to 9, so that number is 8.
        encoding = {1, 1, 1, uint8_t(n - 2)};
    } else {
        encoding = {0, uint8_t(n - 1)};
        for (int32_t i = 1; i < n; ++i) encoding.push_back(uint8_t(i));
    }
    // The DICTs.
    Bytes priv, top;
    const Bytes privSource = converted ? Bytes(r->cffPrivate, r->cffPrivate + r->cffPrivateLength) : source.priv;
    const Bytes topSource = converted ? Bytes(r->cffTop, r->cffTop + r->cffTopLength) : source.top;
    // Both DICTs are copied before the String INDEX is built, since this can add strings to the
    // list.
    if (int e = rebuildDict(state, privSource, false, converted ? nullptr : &source, &strings, &priv)) return e;
    if (int e = rebuildDict(state, topSource, true, converted ? nullptr : &source, &strings, &top)) return e;
    const size_t charsetAt = putOffsetSlot(top, 15);
    const size_t encodingAt = putOffsetSlot(top, 16);
    const size_t charStringsAt = putOffsetSlot(top, 17);
    // Private takes two operands, size then offset, so the size is written just before the slot
    // that holds the offset and the operator.
    putInteger(top, int64_t(priv.size()));
    const size_t privateAt = putOffsetSlot(top, 18);
    // The name.
    const char* name = r->fontName ? r->fontName : (r->baseFontName ? r->baseFontName : "");
    // The prefix is six letters and a plus sign, 7 characters. The length test keeps a name made
    // of the prefix alone from becoming empty.
    if (distHasSubsetPrefix(name) && std::strlen(name) > 7) name += 7;
    const size_t nameLength = std::strlen(name);
    // 254 bytes of name end at offset 255, the largest a one-byte offset can hold. The Top DICT
    // INDEX below has two-byte offsets, so 65534 is its limit for the same reason.
    if (nameLength > 254 || top.size() > 65534) return E_limitcheck;
    std::vector<Bytes> stringEntries;
    for (const std::string& s : strings.list) stringEntries.emplace_back(s.begin(), s.end());
    // Assembly.
    Bytes out{1, 0, 4, 2};
    putIndex(out, {Bytes(name, name + nameLength)});
    // A hand-written INDEX with one entry: count 1, offset size 2, offsets 1 and top.size() + 1.
    out.insert(out.end(), {0, 1, 2, 0, 1, uint8_t((top.size() + 1) >> 8), uint8_t(top.size() + 1)});
    const size_t topStart = out.size();
    out.insert(out.end(), top.begin(), top.end());
    putIndex(out, stringEntries);
    // A count of 0 is the whole Global Subr INDEX; it must be present because readers find it by
    // its place after the String INDEX.
    out.insert(out.end(), {0, 0});
    const size_t encodingPos = out.size();
    out.insert(out.end(), encoding.begin(), encoding.end());
    const size_t charsetPos = out.size();
    out.insert(out.end(), charset.begin(), charset.end());
    const size_t charStringsPos = out.size();
    putIndex(out, charstrings);
    const size_t privatePos = out.size();
    out.insert(out.end(), priv.begin(), priv.end());
    // The length is returned as an int32_t, so a larger program is refused before any offset is
    // narrowed.
    if (out.size() > 0x7FFFFFFF) return E_limitcheck;
    // Slot positions were counted within the Top DICT, so topStart moves them to their place in
    // the whole program.
    fill(out, topStart + charsetAt, uint32_t(charsetPos));
    fill(out, topStart + encodingAt, uint32_t(encodingPos));
    fill(out, topStart + charStringsAt, uint32_t(charStringsPos));
    fill(out, topStart + privateAt, uint32_t(privatePos));
    auto* bytes = static_cast<uint8_t*>(memAlloc(ctx, out.size()));
    if (!bytes) return E_VMerror;
    std::memcpy(bytes, out.data(), out.size());
    *program = bytes;
    *programLength = int32_t(out.size());
    return 0;
}

// Tells whether distRebuildCffFont has what it needs: at least one named glyph besides .notdef, a
// charstring for each such glyph, the subset flag, and either both converted DICTs or program data
// on the heap.
int distCffProgramComplete(DistContent* content, DistFont* r) {
    const DistFont* root = distFontRoot(content->job, r);
    bool any = false;
    for (const DistGlyphNode* g = root->glyphs; g; g = g->next) {
        if (!vmIsName(g->glyphKey) || isNotdef(g->glyphKey)) continue;
        // One used glyph without a charstring is enough to answer no, since the rebuild would
        // leave it out of the program.
        if (g->charstringLength <= 0) return 0;
        any = true;
    }
    return any && (r->captureFlags & DIST_FONT_SUBSET) && ((r->cffTop && r->cffPrivate) || vmIsHeap(r->programData));
}

// Rebuilds the program, stores it in a new stream object and answers its reference name. *ref
// stays 0 unless the object was written.
int distWriteCffFontFile(VmContext* ctx, DistContent* content, DistFont* r, VmValue metadata, VmValue* ref) {
    *ref = 0;
    uint8_t* program = nullptr;
    int32_t length = 0;
    if (int e = distRebuildCffFont(ctx, content, r, &program, &length)) return e;
    DistObject* o = nullptr;
    VmDict* d = nullptr;
    VmValue data = 0;
    int e = distNewStreamObject(ctx, content->job, &o, 3, &d, &data);
    if (!e) e = fileWriteBytes(ctx, data, program, length);
    // Runs whether or not the stream was made and written, so the program buffer is released on
    // each path; the tests on e below then skip the remaining steps after a failure.
    memFree(ctx, program);
    if (!e) e = dictPut(ctx, d, nameFromCString(ctx, "Length1"), vmInt(length));
    if (!e) e = dictPutSysName(ctx, d, SN_Subtype, nameFromCString(ctx, "Type1C"));
    if (!e && metadata && distPdfAMode(content->job)) e = dictPut(ctx, d, nameFromCString(ctx, "Metadata"), metadata);
    if (e) return e;
    // The result is either a name or an error code in the same value, so it is tested before use.
    const VmValue name = distObjectRefName(ctx, content->job, o);
    if (vmIsCode(name)) return int(name);
    if (int r2 = distWriteObject(ctx, content, o)) return r2;
    *ref = name;
    return 0;
}

// Finds the CFF bytes within font data and the units per em. *cff points into sfnt and is not a
// copy. The return value decides: *cff may already be set when a later directory record turns out
// to be cut off.
bool distSfntCffTable(const uint8_t* sfnt, size_t length, const uint8_t** cff, size_t* cffLength, int32_t* unitsPerEm) {
    *cff = nullptr;
    *cffLength = 0;
    *unitsPerEm = 1000;
    // A bare CFF program (a document's FontFile3): version 1, a header of 4 bytes or more, offsets of 1 to 4.
    if (sfnt && length >= 4 && sfnt[0] == 1 && sfnt[2] >= 4 && sfnt[2] <= length && sfnt[3] >= 1 && sfnt[3] <= 4) {
        *cff = sfnt;
        *cffLength = length;
        return true;
    }
    if (!sfnt || length < 12 || std::memcmp(sfnt, "OTTO", 4) != 0) return false;
    // The table count is a big-endian 16-bit number; the records start at byte 12 and take 16
    // bytes each, with tag first, offset at 8 and length at 12.
    const size_t tables = size_t(sfnt[4]) << 8 | sfnt[5];
    bool found = false;
    for (size_t t = 0; t < tables; ++t) {
        const size_t at = 12 + 16 * t;
        if (at + 16 > length) return false;
        const size_t offset = fontReadU32BE(sfnt + at + 8), size = fontReadU32BE(sfnt + at + 12);
        // A table reaching outside the data is passed over, not treated as fatal, so damage in an
        // unrelated table does not hide the CFF one.
        if (offset > length || size > length - offset) continue;
        if (std::memcmp(sfnt + at, "CFF ", 4) == 0) {
            *cff = sfnt + offset;
            *cffLength = size;
            found = true;
        } else if (std::memcmp(sfnt + at, "head", 4) == 0 && size >= 20) {
            const int32_t em = int32_t(fontReadU16BE(sfnt + offset + 18));
            if (em >= 16 && em <= 16384) *unitsPerEm = em;
        }
    }
    return found;
}

namespace {

// The six numbers of a DICT's FontMatrix, when it states one.
bool fontMatrixOf(const uint8_t* d, size_t n, double m[6]) {
    std::vector<FontCffDictEntry> dict;
    fontCffReadDict(d, n, &dict);
    const FontCffDictEntry* e = fontCffDictFind(dict, 1207);
    // On false m is untouched, so the identity matrices that distCffFontMatrices prepares remain
    // in force.
    if (!e || e->count != 6) return false;
    std::memcpy(m, e->operands, 6 * sizeof(double));
    return true;
}

// The position of the glyph a charset (formats 0 to 2, at `charset`) gives a SID or CID, -1 when
// it gives none inside the data and the glyph count.
int32_t charsetGlyph(const uint8_t* d, size_t n, size_t charset, int32_t glyphs, int32_t id) {
    if (charset >= n) return -1;
    size_t p = charset + 1;
    switch (d[charset]) {
    case 0:
        // Glyph 0 is .notdef and is not listed in a charset, so the first SID or CID belongs to
        // glyph 1.
        for (int32_t g = 1; g < glyphs && p + 2 <= n; ++g, p += 2)
            if ((d[p] << 8 | d[p + 1]) == id) return g;
        return -1;
    case 1:
    case 2: {
        // A range is a two-byte first id followed by the number of ids after it, held in one byte
        // in format 1 and in two bytes in format 2.
        const size_t step = d[charset] == 1 ? 3 : 4;
        for (int32_t g = 1; g < glyphs && p + step <= n; p += step) {
            const int32_t first = d[p] << 8 | d[p + 1];
            const int32_t left = step == 3 ? d[p + 2] : (d[p + 2] << 8 | d[p + 3]);
            if (id >= first && id <= first + left) {
                // With g = 1 and a range of first 34 and 25 more, id 40 is glyph 1 + 6 = 7. A
                // position at or beyond the glyph count is refused.
                const int64_t glyph = int64_t(g) + (id - first);
                return glyph < glyphs ? int32_t(glyph) : -1;
            }
            // The range covers first and `left` more ids, so in the example above the next range
            // starts at glyph 27.
            g += left + 1;
        }
        return -1;
    }
    default:
        return -1;
    }
}

}  // namespace

// Writes six floats for each font DICT, or for the one Top DICT of a name-keyed program, and
// answers how many matrices there are. out needs room for 6 * max floats; 0 means unreadable data
// or no matrix stated.
int32_t distCffFontMatrices(const uint8_t* d, size_t n, float* out, int32_t max) {
    if (!d || n < 4 || d[2] < 4 || d[2] > n || max <= 0) return 0;
    Index names, tops, fds;
    size_t at = 0, length = 0;
    if (!readIndex(d, n, d[2], &names) || !readIndex(d, n, names.end, &tops) || !entryOf(d, tops, 0, &at, &length))
        return 0;
    const uint8_t* top = d + at;
    const size_t topLength = length;
    // The identity stands in for a matrix that is not stated, so the product below then equals the
    // other matrix.
    double t[6] = {1, 0, 0, 1, 0, 0};
    const bool topStated = fontMatrixOf(top, topLength, t);
    int64_t fdArray = 0;
    const bool cidKeyed = operands(top, topLength, 1236, &fdArray, nullptr);
    if (cidKeyed && (fdArray < 0 || !readIndex(d, n, size_t(fdArray), &fds))) return 0;
    // Operator 1236 is FDArray, which marks a CID-keyed program; without it there is a single
    // matrix.
    const int32_t count = cidKeyed ? std::min(fds.count, max) : 1;
    bool stated = topStated;
    std::vector<std::array<double, 6>> own(size_t(count), {1, 0, 0, 1, 0, 0});
    for (int32_t k = 0; cidKeyed && k < count; ++k)
        if (entryOf(d, fds, k, &at, &length) && fontMatrixOf(d + at, length, own[size_t(k)].data())) stated = true;
    // A program that states no matrix keeps the usual one.
    if (!stated) return 0;
    for (int32_t k = 0; k < count; ++k) {
        const double* f = own[size_t(k)].data();
        // The font DICT's matrix is applied first and the Top DICT's after it. An identity in one
        // and a scale of 0.001 in the other gives 0.001 either way.
        const double m[6] = {f[0] * t[0] + f[1] * t[2], f[0] * t[1] + f[1] * t[3], f[2] * t[0] + f[3] * t[2],
                             f[2] * t[1] + f[3] * t[3], f[4] * t[0] + f[5] * t[2] + t[4], f[4] * t[1] + f[5] * t[3] + t[5]};
        for (int i = 0; i < 6; ++i) out[6 * k + i] = std::isfinite(m[i]) ? float(m[i]) : 0.0f;
    }
    return count;
}

// Answers the glyph position for a CID, with 0, the .notdef glyph, for unreadable data, a CID that
// is not there, or a CID of 0 or less.
int32_t distCffGlyphOfCid(const uint8_t* d, size_t n, int32_t cid) {
    if (!d || n < 4 || d[2] < 4 || d[2] > n || cid <= 0) return 0;
    Index names, tops, charStrings;
    size_t at = 0, length = 0;
    if (!readIndex(d, n, d[2], &names) || !readIndex(d, n, names.end, &tops) || !entryOf(d, tops, 0, &at, &length))
        return 0;
    const uint8_t* top = d + at;
    int64_t registry = 0, ordering = 0, charset = 0, offset = 0;
    // A name-keyed program is shown by glyph position.
    if (!operands(top, length, 1230, &registry, &ordering)) return cid;
    if (!operands(top, length, 17, &offset, nullptr) || offset < 0 || !readIndex(d, n, size_t(offset), &charStrings))
        return 0;
    // The predefined charsets (0 to 2) name glyphs, they hold no CIDs.
    if (!operands(top, length, 15, &charset, nullptr) || charset <= 2 || uint64_t(charset) >= n) return 0;
    const int32_t glyph = charsetGlyph(d, n, size_t(charset), charStrings.count, cid);
    return glyph > 0 ? glyph : 0;
}

// Answers the glyph position for a glyph name, or -1 when there is none; distCffGlyphOfCid differs
// in answering 0 there.
int32_t distCffGlyphOfName(VmContext* ctx, const uint8_t* d, size_t n, VmValue name) {
    if (!d || !vmIsName(name) || n < 4 || d[2] < 4 || d[2] > n) return -1;
    Index names, tops, strings, charStrings;
    if (!readIndex(d, n, d[2], &names) || !readIndex(d, n, names.end, &tops) || !readIndex(d, n, tops.end, &strings))
        return -1;
    size_t at = 0, length = 0;
    if (!entryOf(d, tops, 0, &at, &length)) return -1;
    const uint8_t* top = d + at;
    int64_t offset = 0, charset = 0;
    if (operands(top, length, 1230, &offset, nullptr)) return -1;  // CID-keyed: glyphs have no names
    if (!operands(top, length, 17, &offset, nullptr) || offset < 0 || !readIndex(d, n, size_t(offset), &charStrings))
        return -1;
    // The name's SID: a standard string (the system names in their order), else one of the font's strings.
    int64_t sid = nameSystemIndex(ctx, name);
    if (sid < 0 || sid > 390) {
        sid = -1;
        // The font's strings are searched in order and the first match wins; lengths are compared
        // first, so memcmp stays within the entry.
        for (int32_t i = 0; i < strings.count && sid < 0; ++i)
            if (size_t p = 0, l = 0; entryOf(d, strings, i, &p, &l) && l == nameLength(name) &&
                                     std::memcmp(d + p, nameText(name), l) == 0)
                sid = 391 + i;
        if (sid < 0) return -1;
    }
    const int32_t glyphs = charStrings.count;
    // A missing charset operator means the default, predefined charset 0.
    if (!operands(top, length, 15, &charset, nullptr)) charset = 0;
    if (charset == 0) return sid > 0 && sid < glyphs && sid <= 228 ? int32_t(sid) : -1;  // ISOAdobe: glyph i has SID i
    if (charset < 3 || uint64_t(charset) >= n) return -1;  // the expert charsets name no standard glyphs
    return charsetGlyph(d, n, size_t(charset), glyphs, int32_t(sid));
}

// Flattens one glyph of a CFF program, name-keyed or CID-keyed, and tells which font DICT it
// belongs to and how many there are. base and accent may be null.
int distCffGlyphProgram(VmContext* ctx, const uint8_t* d, size_t n, int32_t glyph, double width, int collapse,
                        uint8_t** out, int32_t* outLength, int32_t* fd, int32_t* fdCount, VmValue* base,
                        VmValue* accent) {
    if (base) *base = VM_NULL;
    if (accent) *accent = VM_NULL;
    *out = nullptr;
    *outLength = 0;
    *fd = 0;
    *fdCount = 1;
    if (!d || n < 4 || d[2] < 4 || d[2] > n) return E_invalidfont;
    Index names, tops, strings, globals, charStrings, subrs;
    if (!readIndex(d, n, d[2], &names) || !readIndex(d, n, names.end, &tops) ||
        !readIndex(d, n, tops.end, &strings) || !readIndex(d, n, strings.end, &globals))
        return E_invalidfont;
    size_t at = 0, length = 0;
    if (!entryOf(d, tops, 0, &at, &length)) return E_invalidfont;
    const uint8_t* top = d + at;
    const size_t topLength = length;
    int64_t offset = 0, size = 0;
    if (!operands(top, topLength, 17, &offset, nullptr) || offset < 0 || !readIndex(d, n, size_t(offset), &charStrings))
        return E_invalidfont;
    size_t glyphAt = 0, glyphLength = 0;
    if (!entryOf(d, charStrings, glyph, &glyphAt, &glyphLength) || glyphLength == 0) return E_invalidfont;
    // The Private DICT: the font DICT's that FDSelect gives a CID-keyed program, else the Top DICT's.
    const uint8_t* dict = top;
    size_t dictLength = topLength;
    int64_t fdArray = 0, fdSelect = 0;
    if (operands(top, topLength, 1236, &fdArray, nullptr)) {
        Index fds;
        if (fdArray < 0 || !readIndex(d, n, size_t(fdArray), &fds) || fds.count == 0) return E_invalidfont;
        if (!operands(top, topLength, 1237, &fdSelect, nullptr) || fdSelect < 0 || uint64_t(fdSelect) >= n)
            return E_invalidfont;
        const size_t s = size_t(fdSelect);
        // Stays -1 when no range covers the glyph, the table is too short or the FDSelect format
        // is neither 0 nor 3; the test after this refuses it.
        int32_t which = -1;
        if (d[s] == 0) {
            // Format 0 holds one font DICT number a glyph, right after the format byte.
            if (n - s - 1 > size_t(glyph)) which = d[s + 1 + size_t(glyph)];
        } else if (d[s] == 3 && n - s >= 3) {
            const size_t ranges = size_t(d[s + 1]) << 8 | d[s + 2];
            // After the three header bytes come three bytes a range and a two-byte sentinel. The
            // first test keeps the subtraction in the second from wrapping, and together they make
            // d[p + 4] readable for the last range.
            if ((n - s - 3) / 3 < ranges || n - s - 3 - 3 * ranges < 2) return E_invalidfont;
            for (size_t r = 0; r < ranges; ++r) {
                const size_t p = s + 3 + 3 * r;
                const int32_t first = d[p] << 8 | d[p + 1];
                const int32_t next = d[p + 3] << 8 | d[p + 4];  // the next range's first, or the sentinel
                // With ranges starting at 0 for DICT 0 and at 5 for DICT 1 and a sentinel of 9,
                // glyph 6 falls in 5 to 8 and takes DICT 1.
                if (glyph >= first && glyph < next) {
                    which = d[p + 2];
                    break;
                }
            }
        }
        if (which < 0 || which >= fds.count || !entryOf(d, fds, which, &at, &length)) return E_invalidfont;
        *fd = which;
        *fdCount = fds.count;
        dict = d + at;
        dictLength = length;
    }
    if (!operands(dict, dictLength, 18, &size, &offset)) return E_invalidfont;
    if (size < 0 || offset < 0 || uint64_t(offset) > n || uint64_t(size) > n - uint64_t(offset)) return E_invalidfont;
    int64_t local = 0;
    bool hasSubrs = false;
    if (operands(d + offset, size_t(size), 19, &local, nullptr)) {
        // As in readSource, the subroutine offset is relative to the Private DICT.
        if (local < 0 || uint64_t(offset) + uint64_t(local) > n || !readIndex(d, n, size_t(offset + local), &subrs))
            return E_invalidfont;
        hasSubrs = true;
    }
    const DistCffIndexView localView = viewOf(subrs), globalView = viewOf(globals);
    DistFlattenOptions o{};
    o.targetWidth = !std::isfinite(width) ? 0 : width < 0 ? -1 : width;
    // Zero here, whereas distRebuildCffFont passes the value from the Private DICT that it also
    // copies into its program.
    o.nominalWidth = 0;
    o.local = hasSubrs ? &localView : nullptr;
    o.global = &globalView;
    o.collapse = collapse;
    o.masters = 1;
    // Local values receive the components, so the flattener gets real addresses even when the
    // caller passed null; they are handed on only on success.
    VmValue components[2] = {VM_NULL, VM_NULL};
    const int e = distFlattenCharstring(ctx, d + glyphAt, glyphLength, &o, out, outLength, &components[0],
                                        &components[1]);
    if (!e && base) *base = components[0];
    if (!e && accent) *accent = components[1];
    return e;
}
