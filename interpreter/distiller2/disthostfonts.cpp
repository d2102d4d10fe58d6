// Host-font identification: what a converted font tells of the host font it
// came from. Every read stays inside the data it is given.
#include "disthostfonts.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "distprivate.h"
#include "fonts.h"
#include "vmnames.h"

namespace {

// The casts come before the shifts, so a first byte of 0x80 or more does not shift into an int's
// sign bit. The caller must have four readable bytes at p.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

// The dictionary is the top operand and the array lies beneath it. A 0 byte in the result is
// ambiguous: it stands for element 0 of the array as well as for no match.
int distReverseCMap(VmContext* ctx) {
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    const VmValue map = vmArg(ctx, 0), array = vmArg(ctx, 1);
    if (!vmIsType(map, VT_DICT) || !vmIsType(array, VT_ARRAY)) return E_typecheck;
    VmString* out = vmNewString(ctx, 256, vmObjIsGlobal(map) ? 8 : 0);
    if (!out) return E_VMerror;
    std::memset(out->chars, 0, 256);
    VmArray* a = vmArr(array);
    // An index has to fit in one byte of the result, so elements from 256 onward are never
    // compared.
    const int64_t n = a->h.length < 256 ? a->h.length : 256;
    for (int32_t j = 1; j < 256; ++j) {
        const VmValue v = dictGet(ctx, vmDictOf(map), vmInt(j));
        if (v == VM_EMPTY) continue;
        // The first equal element wins. With the array [a b a] and a dictionary that maps 5 to a,
        // byte 5 becomes 0, not 2.
        for (int64_t i = 0; i < n; ++i)
            if (objArrayGet(a, i) == v) {
                out->chars[j] = uint8_t(i);
                break;
            }
    }
    // The operands leave the stack only after the result is complete, so the earlier error returns
    // keep both in place. If the push fails, nothing else holds the string and it is released
    // here.
    vmPop(ctx, 2);
    const int e = vmPush(ctx, vmVal(out));
    if (e) objRelease(ctx, vmVal(out));
    return e;
}

int distTrueTypeSignatureOf(VmContext* ctx, const uint8_t* d, size_t n, uint64_t directory, VmValue* out) {
    *out = VM_EMPTY;
    // 76 is the 12-byte header plus four 16-byte directory entries, the space that the four
    // required tables take up at the least.
    if (!d || n <= 76) return 0;
    const uint64_t at = n >= 4 && std::memcmp(d, "ttcf", 4) == 0 ? directory : 0;
    // Testing at > n first keeps the unsigned n - at from wrapping around.
    if (at > n || n - at < 12) return 0;
    const uint32_t tables = uint32_t(d[at + 4]) << 8 | d[at + 5];
    // The table count is checked against the room left, which bounds every entry read in the loop
    // below. With n = 100 and at = 0, 88 / 16 allows five tables, and a count of six gives 0.
    if ((n - at - 12) / 16 < tables) return 0;
    const char* tags[4] = {"hmtx", "head", "hhea", "maxp"};
    const uint8_t* entry[4] = {nullptr, nullptr, nullptr, nullptr};
    for (uint32_t t = 0; t < tables; ++t) {
        const uint8_t* e = d + at + 12 + 16 * uint64_t(t);
        // If a tag occurs twice in the directory, the later entry replaces the earlier one.
        for (int k = 0; k < 4; ++k)
            if (std::memcmp(e, tags[k], 4) == 0) entry[k] = e;
    }
    for (const uint8_t* e : entry)
        if (!e) return 0;
    // head's checkSumAdjustment at byte 8 of the table, inside the data.
    const uint64_t head = be32(entry[1] + 8), headLength = be32(entry[1] + 12);
    // Twelve bytes of head are needed because its bytes 8 to 11 are read below. Only head's place
    // is checked: the other three tables contribute the checksum in their directory entry, and
    // their own data is not read.
    if (head > n || headLength < 12 || n - head < headLength) return 0;
    char text[48];
    // Five groups of eight hex digits and the terminator take 41 of the 48 bytes.
    std::snprintf(text, sizeof text, "%08x%08x%08x%08x%08x", unsigned(be32(entry[0] + 4)), unsigned(be32(entry[1] + 4)),
                  unsigned(be32(entry[2] + 4)), unsigned(be32(entry[3] + 4)), unsigned(be32(d + head + 8)));
    const VmValue name = nameFromCString(ctx, text);
    if (vmIsCode(name)) return int(name);
    *out = name;
    return 10;
}

// The table has a four-byte header, of which byte 0 (bit 0) and byte 3 (entry size) are used,
// followed by fixed-size entries. Both outputs are cleared first, so a caller can take a byte
// count of 0 as no entry.
void distRemapEntry(const uint8_t* t, size_t n, int64_t index, uint32_t* value, int32_t* bytes) {
    *value = 0;
    *bytes = 0;
    if (!t || n < 4 || index < 0) return;
    const uint32_t size = t[3];
    // A table of entry size 0 has no entries.
    if (size == 0 || uint64_t(index) >= (n - 4) / size) return;
    // With n = 10 and an entry size of 2 there are (10 - 4) / 2 = 3 entries, and index 2 reads
    // bytes 8 and 9.
    const uint8_t* e = t + 4 + uint64_t(index) * size;
    uint32_t count = size, skip = 0;
    // With bit 0 set, each entry starts with its own length and the rest is padded to the entry
    // size. At size 3, the entry 02 81 40 gives the value 0x8140 and a count of 2.
    if (t[0] & 1) {
        // An entry's own length past its size gives no value.
        count = e[0];
        skip = 1;
        if (count > size - 1) count = 0;
    }
    uint32_t v = 0;
    // An entry of more than four bytes keeps only its last four in the value, while the count
    // still reports them all.
    for (uint32_t k = 0; k < count; ++k) v = v << 8 | e[skip + k];
    *value = v;
    *bytes = int32_t(count);
}

namespace {

// A name's or a string's text (a FontName that is a dictionary is looked up once more inside it).
bool fontNameText(VmContext* ctx, VmDict* font, const char* key, const char** p, size_t* n) {
    // The result points into the name or string object itself, without a copy, and must be used
    // together with the length. An inner dictionary is followed one level only.
    VmValue v = dictGet(ctx, font, nameFromCString(ctx, key));
    if (vmIsType(v, VT_DICT)) v = dictGet(ctx, vmDictOf(v), nameFromCString(ctx, key));
    if (vmIsName(v)) {
        *p = nameText(v);
        *n = nameLength(v);
        return true;
    }
    if (vmIsType(v, VT_STRING)) {
        *p = reinterpret_cast<const char*>(vmStr(v)->chars);
        *n = size_t(vmStr(v)->h.length);
        return true;
    }
    return false;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

VmValue lookup(VmContext* ctx, VmDict* names, const std::string& text) {
    return distFontNameToSignature(ctx, names, text.data(), text.size());
}

}  // namespace

// A name that cannot be interned is answered like an unknown one, so callers see VM_EMPTY and not
// an error code.
VmValue distFontNameToSignature(VmContext* ctx, VmDict* names, const char* text, size_t length) {
    if (!names) return VM_EMPTY;
    const VmValue key = nameIntern(ctx, text, length);
    if (!vmIsName(key)) return VM_EMPTY;
    for (const char* table : {"fontname_4", "fontname_6", "fontname_1"}) {
        const VmValue d = dictGet(ctx, names, nameFromCString(ctx, table));
        if (!vmIsType(d, VT_DICT)) continue;
        const VmValue v = dictGet(ctx, vmDictOf(d), key);
        // An entry that is not a name does not end the search; the next table is still tried.
        if (vmIsName(v)) return vmLiteral(v);
    }
    return VM_EMPTY;
}

// The charset and the style flags are filled in as they are learned, so they may be set even when
// 0 is returned. Only `found` and `signature` tell that the lookup succeeded.
int distLookupOrigFontName(VmContext* ctx, VmDict* font, int outline, VmDict* names, DistOrigFontName* out) {
    *out = DistOrigFontName{VM_EMPTY, 0, 0, 0, 0, 0};
    const char* p = nullptr;
    size_t n = 0;
    // The exact length of 12 is what makes reading p[10] and p[11] valid.
    if (!fontNameText(ctx, font, "FontName", &p, &n) || n != 12 || std::memcmp(p, "MSTT", 4) != 0) return 0;
    const int high = hexValue(p[10]), low = hexValue(p[11]);
    if (high < 0 || low < 0) return 0;
    // A name that ends in 1F gives 31 * 256 = 7936.
    out->charset = (high * 16 + low) * 256;
    if (!fontNameText(ctx, font, "OrigFontName", &p, &n) || n == 0) return 0;
    const std::string orig(p, n);
    // The most specific spelling goes first. For "@Foo,Bold" the names tried are "@Foo,Bold",
    // "Foo,Bold", "@Foo" and "Foo", and the style flag is set only when the first two fail.
    VmValue found = lookup(ctx, names, orig);
    if (found == VM_EMPTY && orig[0] == '@') found = lookup(ctx, names, orig.substr(1));
    if (found == VM_EMPTY) {
        struct Suffix {
            const char* text;
            uint8_t italic, bold;
        } const suffixes[] = {{",Italic", 1, 0}, {",Bold", 0, 1}, {",BoldItalic", 1, 1}};
        // The comma is part of each suffix, so ",BoldItalic" does not also match ",Italic". At
        // most one suffix fits and the order of the table does not matter.
        for (const Suffix& s : suffixes) {
            const size_t k = std::strlen(s.text);
            if (orig.size() < k || orig.compare(orig.size() - k, k, s.text) != 0) continue;
            out->italic = s.italic;
            out->bold = s.bold;
            const std::string bare = orig.substr(0, orig.size() - k);
            found = lookup(ctx, names, bare);
            if (found == VM_EMPTY && bare.size() > 1 && bare[0] == '@') found = lookup(ctx, names, bare.substr(1));
            break;
        }
    }
    if (found == VM_EMPTY) return 0;
    out->signature = found;
    out->found = 1;
    // This is only a proposal: attach clears it again when the host font has no cidcharset.
    out->remap = orig[0] != '@' && outline;
    return 10;
}

int distChooseHostCMaps(VmContext* ctx, VmValue collection, int vertical, int32_t proportion, VmValue* cmap,
                        VmValue* unicodeCMap, VmValue* remap) {
    *cmap = *unicodeCMap = *remap = VM_EMPTY;
    if (!vmIsName(collection)) return 0;
    const std::string text(nameText(collection), nameLength(collection));
    const size_t first = text.find('-');
    const size_t second = first == std::string::npos ? first : text.find('-', first + 1);
    // Exactly two hyphens are accepted. "Adobe-Japan1-2" splits into "Adobe", "Japan1" and "2";
    // the last part must not be empty but is otherwise ignored.
    if (second == std::string::npos || text.find('-', second + 1) != std::string::npos) return 0;
    const std::string registry = text.substr(0, first), ordering = text.substr(first + 1, second - first - 1);
    if (registry != "Adobe" || ordering.empty() || second + 1 >= text.size()) return 0;
    struct Choice {
        const char* ordering;
        int monospaced;  // -1 either
        const char* cmap[2];
        const char* unicode[2];
        const char* remap;
    } static const choices[] = {
        {"Japan1", 1, {"90ms-RKSJ-H", "90ms-RKSJ-V"}, {"UniJIS-UCS2-HW-H", "UniJIS-UCS2-HW-V"}, "Adobe-Japan1-90ms-RKSJ"},
        {"Japan1", 0, {"90msp-RKSJ-H", "90msp-RKSJ-V"}, {"UniJIS-UCS2-H", "UniJIS-UCS2-V"}, "Adobe-Japan1-90ms-RKSJ"},
        {"Korea1", -1, {"KSCms-UHC-H", "KSCms-UHC-V"}, {"UniKS-UCS2-H", "UniKS-UCS2-V"}, "Adobe-Korea1-KSCms-UHC"},
        {"CNS1", -1, {"ETen-B5-H", "ETen-B5-V"}, {"UniCNS-UCS2-H", "UniCNS-UCS2-V"}, "Adobe-CNS1-ETen-B5"},
        {"GB1", -1, {"GBK-EUC-H", "GBK-EUC-V"}, {"UniGB-UCS2-H", "UniGB-UCS2-V"}, "Adobe-GB1-GBK-EUC"},
    };
    // An unknown proportion (-1) counts as proportional, so Japan1 then takes the 90msp row. The
    // other orderings have a single row and ignore this value.
    const int monospaced = proportion == 9 ? 1 : 0;
    for (const Choice& c : choices) {
        if (ordering != c.ordering || (c.monospaced >= 0 && c.monospaced != monospaced)) continue;
        const int v = vertical ? 1 : 0;
        const VmValue a = nameFromCString(ctx, c.cmap[v]), b = nameFromCString(ctx, c.unicode[v]),
                      r = nameFromCString(ctx, c.remap);
        // All three names are checked before any output is written, so on an error the outputs are
        // still VM_EMPTY.
        for (const VmValue x : {a, b, r})
            if (vmIsCode(x)) return int(x);
        *cmap = a;
        *unicodeCMap = b;
        *remap = r;
        return 1;
    }
    return 0;
}

namespace {

// Set in a record's captureFlags once distGlyphUnicode has handed out a Unicode value for one of
// its glyphs.
constexpr uint32_t kHasUnicode = 0x200000;

// A null dictionary reads like one without the key, which spares callers a separate test.
VmValue entryOf(VmContext* ctx, VmDict* d, const char* key) {
    return d ? dictGet(ctx, d, nameFromCString(ctx, key)) : VM_EMPTY;
}

// A copy of a string value, or 0 when it is none; VMerror in *e.
VmValue copyString(VmContext* ctx, VmValue v, int* e) {
    if (!vmIsType(v, VT_STRING)) return 0;
    VmString* s = vmNewStringFrom(ctx, vmStr(v)->chars, size_t(vmStr(v)->h.length), 8);
    // *e is set on failure and never cleared, so one test after several copies catches a failure
    // in any of them.
    if (!s) *e = E_VMerror;
    return s ? vmVal(s) : 0;
}

// Entry `index` of the remap table the cache holds under `name`.
void remapThrough(VmContext* ctx, VmDict* cache, VmValue name, int64_t index, uint32_t* value, int32_t* bytes) {
    *value = 0;
    *bytes = 0;
    const VmValue t = cache && vmIsName(name) ? dictGet(ctx, cache, name) : VM_EMPTY;
    if (!vmIsType(t, VT_STRING)) return;
    distRemapEntry(vmStr(t)->chars, size_t(vmStr(t)->h.length), index, value, bytes);
}

}  // namespace

int distReadHostFontInfo(VmContext* ctx, VmValue signature, VmDict* info, DistHostFontInfo** out) {
    *out = nullptr;
    // The zeroed memory matters: an entry that is absent or of the wrong type leaves its field 0,
    // and later steps test cidcharset for exactly that.
    auto* h = static_cast<DistHostFontInfo*>(memAllocZero(ctx, sizeof(DistHostFontInfo)));
    if (!h) return E_VMerror;
    const VmValue charset = entryOf(ctx, info, "cidcharset");
    if (vmIsName(charset)) h->cidcharset = vmLiteral(charset);
    const VmValue index = entryOf(ctx, info, "ttcindex");
    if (vmIsInt(index)) h->ttcindex = int32_t(vmIntOf(index));
    int e = 0;
    h->filename = copyString(ctx, entryOf(ctx, info, "filename"), &e);
    h->osfontname = copyString(ctx, entryOf(ctx, info, "osfontname"), &e);
    h->psfontname = copyString(ctx, entryOf(ctx, info, "psfontname"), &e);
    h->gidtounicode = copyString(ctx, entryOf(ctx, info, "gidtounicode"), &e);
    const VmValue panose = entryOf(ctx, info, "os2_panose"), family = entryOf(ctx, info, "os2_familyclass");
    if (vmIsType(panose, VT_STRING) && vmStr(panose)->h.length >= 10 && vmIsInt(family)) {
        // The family class takes the first two bytes, high byte first, and the ten PANOSE bytes
        // follow. PANOSE byte 3 therefore sits at panose[5], where step 15 of defineFontStep reads
        // it.
        h->panose[0] = uint8_t(vmIntOf(family) >> 8);
        h->panose[1] = uint8_t(vmIntOf(family));
        std::memcpy(h->panose + 2, vmStr(panose)->chars, 10);
        h->hasPanose = 1;
    }
    h->hostFontKey = vmIsName(signature) ? vmLiteral(signature) : 0;
    // A failed copy is noticed only here, after all four were tried. The partly filled record is
    // given up and *out stays null.
    if (e) {
        distFreeHostFontInfo(ctx, h);
        return e;
    }
    *out = h;
    return 0;
}

// The work runs in two stages: find a Unicode value, then, for unembedded records with CJK tables,
// go from Unicode to CID to code. A return of 0 can still come with a valid *unicode, and *glyph
// changes only in the second stage.
int distGlyphUnicode(VmContext* ctx, DistFont* record, VmDict* font, VmDict* remapCache, VmValue* unicode,
                     int32_t* code, int32_t* codeLength, int32_t* glyph, int32_t* cidLength) {
    if (unicode) *unicode = VM_EMPTY;
    if (code) *code = 0;
    if (codeLength) *codeLength = 0;
    if (cidLength) *cidLength = 0;
    if (!record || !glyph) return 0;
    const DistHostFontInfo* host = record->host;
    const int32_t g = *glyph;
    VmValue value = VM_EMPTY;
    bool owned = false;
    if (host && vmIsType(host->gidtounicode, VT_STRING)) {
        const VmString* t = vmStr(host->gidtounicode);
        const int64_t units = t->h.length / 2;
        // Glyph 5 reads bytes 10 and 11. 0xFFFD counts as no mapping, as does an index outside the
        // table, and both lead on to the font's own GlyphNames2Unicode.
        const int32_t u = g >= 0 && g < units ? t->chars[2 * g] << 8 | t->chars[2 * g + 1] : 0xFFFD;
        if (u != 0xFFFD) value = vmInt(u);
    }
    if (value == VM_EMPTY && font) {
        const VmValue info = entryOf(ctx, font, "FontInfo");
        const VmValue map = vmIsType(info, VT_DICT) ? entryOf(ctx, vmDictOf(info), "GlyphNames2Unicode") : VM_EMPTY;
        const VmValue v = vmIsType(map, VT_DICT) ? dictGet(ctx, vmDictOf(map), vmInt(g)) : VM_EMPTY;
        // Empty strings and strings of odd length cannot be whole UTF-16 units and are treated as
        // no value.
        if (vmIsType(v, VT_STRING) && vmStr(v)->h.length >= 2 && vmStr(v)->h.length % 2 == 0) {
            const VmString* s = vmStr(v);
            if (s->h.length == 2) {
                value = vmInt(s->chars[0] << 8 | s->chars[1]);
            } else {
                // The caller receives a reference of its own, so a longer string is copied and not
                // handed out from the font's dictionary.
                VmString* copy = vmNewStringFrom(ctx, s->chars, size_t(s->h.length), 8);
                if (!copy) return E_VMerror;
                value = vmVal(copy);
                owned = true;
            }
        }
    }
    if (value == VM_EMPTY) return 0;
    if (unicode) {
        *unicode = value;
        record->captureFlags |= kHasUnicode;
    } else if (owned) {
        // Without an out place nobody would take over the copy made above, so it is released here.
        objRelease(ctx, value);
    }
    // Only a single 16-bit value can index the remap table; a string of several units stops here
    // with *unicode set and *glyph untouched.
    if ((record->captureFlags & DIST_FONT_EMBED) || !vmIsInt(value) || !host || !vmIsName(host->unicodeCMapName) ||
        !vmIsName(host->remapName))
        return 0;
    uint32_t cid = 0, mapped = 0;
    int32_t cidBytes = 0, mappedBytes = 0;
    // The first table is indexed by the Unicode value and yields the CID. When it has no entry,
    // *glyph becomes 0 and not the old glyph index.
    remapThrough(ctx, remapCache, host->unicodeCMapName, vmIntOf(value), &cid, &cidBytes);
    *glyph = int32_t(cid);
    if (cidLength) *cidLength = cidBytes;
    if (cid == 0 || cidBytes == 0) return 0;
    // The second table is indexed by the CID and yields the character code together with its
    // length in bytes.
    remapThrough(ctx, remapCache, host->remapName, int64_t(cid), &mapped, &mappedBytes);
    if (code) *code = int32_t(mapped);
    if (codeLength) *codeLength = mappedBytes;
    return mappedBytes != 0 ? 10 : 0;
}

namespace {

// State that must outlive the return to the interpreter while a resource operator runs. `step` is
// the next case to execute; `returnStep` is where the shared resource lookup (steps 6 to 12)
// continues, and `savedStep` is where step 4 goes on.
struct DefineFontFrame {
    DistContent* content;
    int32_t step, returnStep, savedStep, remapCounter, result;
    VmValue font;   // counted
    VmValue key;    // the resource key (a name)
    VmValue found;  // the found resource (counted), or 0
    VmValue names;  // the FontNameToSignature dictionary (counted), or 0
    // Owned by the frame until attach moves it into the font's record.
    DistHostFontInfo* host;
    DistOrigFontName orig;
    int32_t fontType;
    uint8_t vertical, byOrigName;
};

constexpr uint32_t kFoundByOrigName = 0x80000, kCjkRemap = 0x20000;

bool hexDigit(char c) { return hexValue(c) >= 0; }

bool trueFlag(VmContext* ctx, VmDict* d, const char* key) { return vmLiteral(entryOf(ctx, d, key)) == VM_TRUE; }

// Pushes two operands and answers the operator to run.
VmValue run(VmContext* ctx, VmValue a, VmValue b, int op) {
    // The second operand ends up on top. Callers set d->step before this call, because the step
    // function is entered again at that step once the returned operator has run.
    if (ctx->top + 2 > ctx->limit)
        if (int e = vmGrowOperandStack(ctx, 2)) return VmValue(e);
    if (int e = vmPush(ctx, a)) return VmValue(e);
    if (int e = vmPush(ctx, b)) return VmValue(e);
    return nameSystem(ctx, op) | VM_EXECBIT;
}

// The boolean of a resourcestatus on top: 1 true (3 operands popped), 0 false (1 popped), or an error.
int status(VmContext* ctx) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue v = vmLiteral(vmArg(ctx, 0));
    if (v != VM_TRUE && v != VM_FALSE) return E_typecheck;
    // For a resource that exists, resourcestatus leaves status, size and true, hence three
    // operands; otherwise it leaves just false.
    if (v == VM_TRUE) {
        if (!vmHas(ctx, 3)) return E_stackunderflow;
        vmPop(ctx, 3);
        return 1;
    }
    vmPop(ctx, 1);
    return 0;
}

// The record of the font found or made with the host information; the first host record it gets stays.
int attach(VmContext* ctx, DefineFontFrame* d) {
    DistContent* c = d->content;
    // Without a character collection no CMaps were chosen, so a remap proposed by the name lookup
    // cannot be carried out.
    if (!d->host->cidcharset) d->orig.remap = 0;
    DistInterpFont view;
    if (int e = distFontView(ctx, d->font, &view)) return e;
    int32_t index = -1;
    if (int e = distUseFontRequested(ctx, c, &view, d->vertical ? DIST_USE_VERTICAL : 0, d->host, -1, &index)) return e;
    DistState* s = c->job;
    DistFont* r = index >= 0 && index < s->fontCount ? s->fonts[index] : nullptr;
    if (!r) return 0;
    // Ownership moves to the record, and clearing d->host keeps the cleanup from freeing it. If
    // the record already has a host, this one stays with the frame and is freed there.
    if (!r->host) {
        r->host = d->host;
        d->host = nullptr;
    }
    if (d->byOrigName) {
        r->captureFlags |= kFoundByOrigName;
        // Code 0 of the font is this row of the host's glyph-to-Unicode table.
        r->firstGlyphIndex = d->orig.charset;
    }
    if (d->orig.remap) r->captureFlags |= kCjkRemap;
    // A font found by name but not remapped is marked for embedding, which also makes
    // distGlyphUnicode stop after the Unicode value.
    if (d->byOrigName && !d->orig.remap) r->captureFlags |= DIST_FONT_EMBED;
    if (d->orig.italic) r->descriptorFlags |= DIST_FD_NONSYMBOLIC;
    if (d->orig.bold) r->descriptorFlags |= DIST_FD_FORCEBOLD;
    return 0;
}

// A state machine that either returns an operator for the interpreter to run or ends with 0 or an
// error. Steps 1 to 5 get a signature from the font data or the original name, 6 to 12 fetch a
// HostFontInfo resource, 13 and 15 build the host record, 16 to 20 load the remap tables and 14
// attaches the result.
VmValue defineFontStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<DefineFontFrame>(f);
    DistState* s = d->content->job;
    VmDict* font = vmDictOf(d->font);
    const VmValue category = nameFromCString(ctx, "HostFontInfo");
    for (;;) {
        switch (d->step) {
        case 1: {
            const char* p = nullptr;
            size_t n = 0;
            // The TrueType route computes the signature from the font's own data. It needs a name
            // that starts with TT and a hex digit; n >= 3 is tested before those characters are
            // read.
            const bool tt = !(s->offTulnOptimizations & 0x80) && (d->fontType == 11 || d->fontType == 42) &&
                            trueFlag(ctx, font, "Embedded") && fontNameText(ctx, font, "FontName", &p, &n) && n >= 3 &&
                            p[0] == 'T' && p[1] == 'T' && hexDigit(p[2]);
            if (tt) {
                d->step = 2;
                continue;
            }
            const bool kind = (d->fontType == 2 && !(s->offTulnOptimizations & 0x20)) ||
                              (d->fontType == 3 && !(s->offTulnOptimizations & 0x40));
            const VmValue origType = vmLiteral(entryOf(ctx, font, "OrigFontType"));
            const bool orig = kind && trueFlag(ctx, font, "Embedded") && entryOf(ctx, font, "OrigFontName") != VM_EMPTY &&
                              vmIsName(origType) && nameLength(origType) == 8 &&
                              std::memcmp(nameText(origType), "TrueType", 8) == 0;
            d->step = orig ? 3 : 22;
            d->savedStep = 5;
            continue;
        }
        case 2: {
            size_t length = 0;
            const uint8_t* data = fontRecSfnt(fontRecOf(d->font), &length);
            VmValue signature = VM_EMPTY;
            const int r = distTrueTypeSignatureOf(ctx, data, length, 0, &signature);
            if (r < 0 || (r != 0 && r != 10)) return VmValue(r);
            if (r == 10) {
                d->key = signature;
                d->returnStep = 13;
                d->step = 6;
            } else {
                d->step = 22;
            }
            continue;
        }
        case 3:
            // The name table is itself fetched as a HostFontInfo resource, through the same steps
            // that later fetch the host font's entry.
            d->key = nameFromCString(ctx, "FontNameToSignature");
            d->returnStep = 4;
            d->step = 6;
            continue;
        case 4:
            // The reference moves from `found` to `names`. Clearing `found` keeps step 12 from
            // releasing the dictionary when it stores the next one.
            d->names = d->found;
            d->found = 0;
            d->step = d->savedStep;
            continue;
        case 5: {
            const int r = distLookupOrigFontName(ctx, font, d->fontType == 2,
                                                 vmIsType(d->names, VT_DICT) ? vmDictOf(d->names) : nullptr, &d->orig);
            if (r != 0 && r != 10) return VmValue(r);
            if (r == 10) {
                d->byOrigName = 1;
                d->key = d->orig.signature;
                d->returnStep = 13;
                d->step = 6;
            } else {
                d->step = 22;
            }
            continue;
        }
        case 6:
            // Bit 0 says that the category was asked for, bit 1 that it exists. The answer is kept
            // on the job, so later fonts skip steps 7 and 8, and a value of 1 ends the search at
            // once.
            d->step = !(s->hostFontInfoStatus & 1) ? 7 : (s->hostFontInfoStatus & 2) ? 9 : 22;
            continue;
        case 7:
            d->step = 8;
            return run(ctx, category, nameSystem(ctx, SN_Category), SN_resourcestatus);
        case 8: {
            const int r = status(ctx);
            if (r < 0 || r > 1) return VmValue(r);
            s->hostFontInfoStatus = uint8_t(1 | (r ? 2 : 0));
            d->step = r ? 9 : 21;
            continue;
        }
        case 9:
            d->step = 10;
            return run(ctx, d->key, category, SN_resourcestatus);
        case 10: {
            const int r = status(ctx);
            if (r < 0 || r > 1) return VmValue(r);
            d->step = r ? 11 : 21;
            continue;
        }
        case 11:
            d->step = 12;
            return run(ctx, d->key, category, SN_findresource);
        case 12: {
            if (!vmHas(ctx, 1)) return VmValue(E_stackunderflow);
            const VmValue v = vmArg(ctx, 0);
            if (!vmIsType(v, VT_DICT)) return VmValue(E_typecheck);
            // The frame takes its own reference before the pop drops the one on the operand stack.
            objAddRef(v);
            if (d->found) objRelease(ctx, d->found);
            d->found = v;
            vmPop(ctx, 1);
            d->step = d->returnStep;
            continue;
        }
        case 13: {
            distFreeHostFontInfo(ctx, d->host);
            d->host = nullptr;
            const int e = distReadHostFontInfo(ctx, d->key, vmDictOf(d->found), &d->host);
            if (e) {
                d->result = e;
                d->step = 22;
            } else {
                d->step = 15;
            }
            continue;
        }
        case 14:
            d->result = attach(ctx, d);
            if (d->found) objRelease(ctx, d->found);
            d->found = 0;
            d->step = 22;
            continue;
        case 15: {
            const int32_t proportion = d->host->hasPanose ? d->host->panose[5] : -1;
            VmValue cmap, unicode, remap;
            const int r = distChooseHostCMaps(ctx, d->host->cidcharset, d->vertical, proportion, &cmap, &unicode, &remap);
            if (r < 0 || r > 1) return VmValue(r);
            if (r) {
                d->host->cmapName = cmap;
                d->host->unicodeCMapName = unicode;
                d->host->remapName = remap;
                d->remapCounter = 0;
                d->step = 16;
            } else {
                // With no CMaps chosen, the host is attached only if it was found by name and has
                // no cidcharset. Otherwise the request ends without one.
                d->step = !d->host->cidcharset && d->byOrigName ? 14 : 21;
            }
            continue;
        }
        case 16: {
            d->key = 0;
            // The counter survives the trips through steps 17 to 20, so each table is considered
            // once. If neither is cached, the first pass loads remapName, the second loads
            // unicodeCMapName, and the third goes on to step 14.
            while (d->remapCounter < 2 && !d->key) {
                const VmValue name = d->remapCounter++ == 0 ? d->host->remapName : d->host->unicodeCMapName;
                const VmValue have = s->hostRemapCache ? dictGet(ctx, s->hostRemapCache, name) : VM_EMPTY;
                if (have == VM_EMPTY || have == 0) d->key = name;
            }
            d->step = d->key ? 17 : 14;
            continue;
        }
        case 17:
            d->step = 18;
            return run(ctx, d->key, nameSystem(ctx, SN_CIDRemap), SN_resourcestatus);
        case 18: {
            const int r = status(ctx);
            if (r < 0 || r > 1) return VmValue(r);
            // If either table is missing, the host is not attached; a table loaded before it stays
            // in the cache.
            d->step = r ? 19 : 21;
            continue;
        }
        case 19:
            d->step = 20;
            return run(ctx, d->key, nameSystem(ctx, SN_CIDRemap), SN_findresource);
        case 20: {
            if (!vmHas(ctx, 1)) return VmValue(E_stackunderflow);
            const VmValue v = vmArg(ctx, 0);
            if (!vmIsType(v, VT_STRING)) return VmValue(E_typecheck);
            // The cache is created on first need and belongs to the job, so fonts that share a
            // collection load its tables once.
            if (!s->hostRemapCache) s->hostRemapCache = vmNewDict(ctx, 8, 8);
            if (!s->hostRemapCache) return VmValue(E_VMerror);
            // This reference is meant for the cache and is given back if dictPut fails.
            objAddRef(v);
            if (int e = dictPut(ctx, s->hostRemapCache, d->key, v)) {
                objRelease(ctx, v);
                return VmValue(e);
            }
            vmPop(ctx, 1);
            d->step = 16;
            continue;
        }
        case 21:
            d->step = 22;
            continue;
        case 22:
            return d->result ? VmValue(d->result) : 0;
        default:
            return VmValue(E_VMerror);
        }
    }
}

int defineFontCleanup(VmFrame* f, int mode) {
    // Only mode 0 releases anything. Each slot is zeroed after its release, so running the cleanup
    // twice does not release a reference twice.
    if (mode != 0) return 1;
    auto* d = vmFrameDataAs<DefineFontFrame>(f);
    for (VmValue* v : {&d->found, &d->names, &d->font}) {
        if (*v) objRelease(f->ctx, *v);
        *v = 0;
    }
    distFreeHostFontInfo(f->ctx, d->host);
    d->host = nullptr;
    return 1;
}

}  // namespace

int distDefineFontRequest(VmContext* ctx, DistContent* content) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue font = vmArg(ctx, 0);
    if (!vmIsType(font, VT_DICT)) return E_typecheck;
    DistInterpFont view;
    // A dictionary without a font record, or one that gives no view, is not an error: the request
    // does nothing.
    if (!fontRecOf(font) || distFontView(ctx, font, &view) != 0) return 0;
    VmFrame* f = vmPushFrameValue(ctx, defineFontStep, defineFontCleanup, 0, nameFromCString(ctx, "@dist_definefont"),
                                  sizeof(DefineFontFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<DefineFontFrame>(f);
    // Zeroed fields tell the cleanup which references are not held yet, so this comes before the
    // first reference is stored.
    std::memset(d, 0, sizeof *d);
    d->content = content;
    d->step = 1;
    // The frame keeps its own reference because the resource operators work on the same operand
    // stack while the font is still needed.
    objAddRef(font);
    d->font = font;
    d->fontType = view.fontType;
    d->vertical = view.flags & DIST_IF_VERTICAL ? 1 : 0;
    d->orig = DistOrigFontName{VM_EMPTY, 0, 0, 0, 0, 0};
    return VM_PUSHED;
}
