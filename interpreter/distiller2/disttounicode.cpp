// ToUnicode CMaps: the one-byte writer of simple fonts with its ranges, the
// two-byte writer of CIDFonts with its single and range passes, the CMap
// file of a known collection copied from the resources, and the three ways a
// simple font's 256 values are gathered (glyph names, the glyph nodes'
// values, a host font's glyph-to-Unicode table).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "distfonts.h"
#include "distprivate.h"
#include "vmnames.h"

namespace {

// Gives a font dictionary a ToUnicode entry: a reference to a stream object holding a CMap from
// character codes to Unicode. For simple fonts, three gatherers fill an array of 256 values, and
// distWriteToUnicode8 turns it into ranges; for CIDFonts, distWriteToUnicode16 reads the glyph
// nodes directly, or copies a resource file when no node has a usable value. A value is an integer
// for one 16-bit unit, a string of units with the high byte first for several, or kDistNoUnicode
// for none. The public writers answer 0 both when a CMap was written and when none was called for,
// so a caller learns only of errors.
constexpr int kBlock = 100;

// Not the exact opposite of isUnicode: a value of some other type, such as a dictionary, is
// neither. This test recognises the markers for "nothing found"; isUnicode decides what may be
// written.
bool isNoUnicode(VmValue v) { return v == VM_EMPTY || v == 0 || (vmIsInt(v) && vmIntOf(v) == kDistNoUnicode); }
bool isUnicode(VmValue v) { return vmIsInt(v) ? vmIntOf(v) != kDistNoUnicode : vmIsType(v, VT_STRING); }

bool nameIs(VmValue v, const char* text) {
    const size_t n = std::strlen(text);
    return vmIsName(v) && nameLength(v) == n && std::memcmp(nameText(v), text, n) == 0;
}

// The text of a name or string value.
bool textOf(VmValue v, const char** p, size_t* n) {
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

// Null when the entry is missing or is no dictionary; the callers treat a missing list as a case
// of its own, not as an error.
VmDict* systemDictEntry(VmContext* ctx, int sysName) {
    const VmValue v = dictGetSysName(ctx, ctx->g->systemdict, sysName);
    return vmIsType(v, VT_DICT) ? vmDictOf(v) : nullptr;
}

int write(VmContext* ctx, VmValue file, const char* text) { return fileWriteString(ctx, file, text); }

// The header lines every CMap of this writer starts with.
int writeHeader(VmContext* ctx, VmValue file, const char* name, bool twoByte) {
    // The name goes into two of the lines; the callers pass "F" and a record index, which fits
    // easily. After the first failed write the later ones are skipped and that error is returned.
    char line[160];
    int e = write(ctx, file, "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CIDSystemInfo <<\n");
    std::snprintf(line, sizeof line, "/Registry (%s) /Ordering (T42UV) /Supplement 0 >> def\n", name);
    if (!e) e = write(ctx, file, line);
    std::snprintf(line, sizeof line, "/CMapName /%s def\n", name);
    if (!e) e = write(ctx, file, line);
    if (!e) e = write(ctx, file, "/CMapType 2 def\n");
    // The code space fixes how many bytes a code has, so it must agree with the digits the writers
    // put in their entries: two for one-byte codes, four for two-byte codes.
    if (!e)
        e = write(ctx, file, twoByte ? "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
                                     : "1 begincodespacerange <00> <FF> endcodespacerange\n");
    return e;
}

// The common end of both writers. The font dictionary gets its entry last, so a failure while the
// object is written leaves the font without a reference to it.
int finish(VmContext* ctx, DistContent* content, VmDict* fontDict, DistObject* object, VmValue file) {
    if (int e = write(ctx, file, "endcmap CMapName currentdict /CMap defineresource pop end end\n")) return e;
    const VmValue ref = distObjectRefName(ctx, content->job, object);
    // An error comes back in place of the reference, as a code inside the value, and has to be
    // sorted out before the value is used.
    if (vmIsCode(ref)) return int(ref);
    if (int e = distWriteObject(ctx, content, object)) return e;
    return dictPut(ctx, fontDict, nameFromCString(ctx, "ToUnicode"), ref);
}

// Codes first to last, both included. Kind 0 writes the first code's value alone and the reader
// counts up from it; kind 1 writes an array with one value a code.
struct Range {
    int32_t first, last, kind;
};

// A glyph node's code when it is one of the two-byte writer's, else -1.
int32_t codeOf(const DistGlyphNode* g) {
    if (!vmIsInt(g->code)) return -1;
    const int64_t c = vmIntOf(g->code);
    return c >= 0 && c <= 0xFFFF ? int32_t(c) : -1;
}

// Capital letters only, so "uni00e9" spells no value while "uni00E9" does.
bool hexDigits(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'A' && p[i] <= 'F'))) return false;
    return true;
}

// Relies on hexDigits having passed the text, and is called for four digits at a time, so the
// result stays within 0xFFFF: "20AC" gives 8364.
int32_t hexValue(const char* p, size_t n) {
    int32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 16 + (p[i] <= '9' ? p[i] - '0' : p[i] - 'A' + 10);
    return v;
}

// Half of a surrogate pair is no character by itself, so names that spell one are refused.
bool surrogate(int32_t u) { return u >= 0xD800 && u <= 0xDFFF; }

// Stores two bytes a unit, high byte first, the order distWriteUnicodeHex prints them in. When
// memory runs out the result is an error code inside the value, which callers must test with
// vmIsCode.
VmValue newUnits(VmContext* ctx, const std::vector<int32_t>& units) {
    std::vector<uint8_t> bytes;
    for (int32_t u : units) {
        bytes.push_back(uint8_t(u >> 8));
        bytes.push_back(uint8_t(u));
    }
    VmString* s = vmNewStringFrom(ctx, bytes.data(), bytes.size(), 8);
    return s ? vmVal(s) : VmValue(E_VMerror);
}

// The AdobeGlyphList value of a name: an integer, a new string for an array of integers, or U+FFFD.
VmValue glyphListValue(VmContext* ctx, VmDict* list, VmValue name) {
    // Without the list the answer is "none", which lets distUnicodeOfGlyphName go on to the
    // spelling of the name.
    if (!list) return vmInt(kDistNoUnicode);
    const VmValue v = dictGet(ctx, list, name);
    if (vmIsInt(v)) return v;
    if (!vmIsType(v, VT_ARRAY)) return vmInt(kDistNoUnicode);
    const VmArray* a = vmArr(v);
    // An empty array or one of more than 64 units counts as no value, and so does an array with a
    // single element that is no integer.
    if (a->h.length <= 0 || a->h.length > 64) return vmInt(kDistNoUnicode);
    std::vector<int32_t> units;
    for (int64_t i = 0; i < a->h.length; ++i) {
        if (!vmIsInt(a->elems[i])) return vmInt(kDistNoUnicode);
        units.push_back(int32_t(vmIntOf(a->elems[i]) & 0xFFFF));
    }
    return newUnits(ctx, units);
}

// "uXXXX" and "uniXXXX...": U+FFFD when the name spells none.
VmValue unicodeFromName(VmContext* ctx, const char* p, size_t n) {
    const char* digits = nullptr;
    size_t count = 0;
    // The "u" form takes exactly four digits, so "u1F600" is not read. The "uni" form takes groups
    // of four: "uni20AC" has 7 - 3 = 4 digits, one unit; "uni00660069" has eight, two units. The
    // length test comes before the memcmp and keeps it within the name.
    if (n == 5 && p[0] == 'u' && hexDigits(p + 1, 4)) {
        digits = p + 1;
        count = 4;
    } else if (n > 3 && std::memcmp(p, "uni", 3) == 0 && (n - 3) % 4 == 0 && hexDigits(p + 3, n - 3)) {
        digits = p + 3;
        count = n - 3;
    }
    if (!digits) return vmInt(kDistNoUnicode);
    // One unit becomes an integer and not a string of two bytes, so that distUnicodeFollows can
    // compare it with the integers from the glyph list.
    if (count == 4) {
        const int32_t u = hexValue(digits, 4);
        return surrogate(u) ? vmInt(kDistNoUnicode) : vmInt(u);
    }
    std::vector<int32_t> units;
    for (size_t at = 0; at < count; at += 4) {
        const int32_t u = hexValue(digits + at, 4);
        // One surrogate among the units refuses the whole name, not just that unit.
        if (surrogate(u)) return vmInt(kDistNoUnicode);
        units.push_back(u);
    }
    return newUnits(ctx, units);
}

}  // namespace

// Whether b is what a CMap reader gets by adding one to a. Only the last byte may count up,
// without a carry: 0x0041 and 0x0042 follow, 0x00FF and 0x0100 do not. An integer and a string
// never follow each other.
bool distUnicodeFollows(VmValue a, VmValue b) {
    if (vmIsInt(a) && vmIsInt(b)) {
        const int64_t x = vmIntOf(a), y = vmIntOf(b);
        return ((x >> 8) & 0xFF) == ((y >> 8) & 0xFF) && y == x + 1;
    }
    if (vmIsType(a, VT_STRING) && vmIsType(b, VT_STRING)) {
        const VmString *s = vmStr(a), *t = vmStr(b);
        const int64_t n = s->h.length;
        if (n < 1 || t->h.length != n) return false;
        if (n > 1 && std::memcmp(s->chars, t->chars, size_t(n - 1)) != 0) return false;
        // Compared as int, so a last byte of 0xFF would need 256 after it and no byte matches.
        return int(t->chars[n - 1]) == int(s->chars[n - 1]) + 1;
    }
    return false;
}

// The length of the run beginning at start, with end excluded; 0 for an empty stretch, else at
// least 1. The value at start itself is not tested, so callers check it first. Values 0x41, 0x42,
// 0x44 give 2.
int32_t distUnicodeRunLength(const VmValue* codes, int32_t start, int32_t end) {
    if (start >= end) return 0;
    int32_t n = 1;
    while (start + n < end && isUnicode(codes[start + n]) && distUnicodeFollows(codes[start + n - 1], codes[start + n]))
        ++n;
    return n;
}

// An integer is cut to 16 bits and printed as four digits, 0x41 as <0041>; a string is printed
// byte by byte between one pair of brackets. Other types are refused, so callers filter with
// isUnicode first.
int distWriteUnicodeHex(VmContext* ctx, DistContent*, VmValue file, VmValue value) {
    char text[16];
    if (vmIsInt(value)) {
        std::snprintf(text, sizeof text, "<%04x>", unsigned(vmIntOf(value) & 0xFFFF));
        return write(ctx, file, text);
    }
    if (!vmIsType(value, VT_STRING)) return E_typecheck;
    const VmString* s = vmStr(value);
    int e = write(ctx, file, "<");
    for (int64_t i = 0; !e && i < s->h.length; ++i) {
        std::snprintf(text, sizeof text, "%02x", unsigned(s->chars[i]));
        e = write(ctx, file, text);
    }
    return e ? e : write(ctx, file, ">");
}

// Expects 256 values in codes. With no usable value among them it returns 0 before any object is
// made.
int distWriteToUnicode8(VmContext* ctx, DistContent* content, VmDict* fontDict, DistFont* record,
                        const VmValue* codes) {
    int32_t last = -1, first = -1;
    for (int32_t c = 255; c >= 0 && last < 0; --c)
        if (isUnicode(codes[c])) last = c;
    if (last < 0) return 0;
    for (int32_t c = 0; c <= last && first < 0; ++c)
        if (isUnicode(codes[c])) first = c;
    std::vector<Range> ranges;
    // Splits the codes into ranges, leaving out those without a value. Say 65 to 67 hold 0x41 to
    // 0x43, 68 holds 0x2022 and 69 holds 0xE9: the first three become a counting range, the other
    // two an array range.
    for (int32_t c = first; c <= last;) {
        if (!isUnicode(codes[c])) {
            ++c;
            continue;
        }
        const int32_t n = distUnicodeRunLength(codes, c, last + 1);
        if (n >= 2) {
            ranges.push_back({c, c + n - 1, 0});
            c += n;
            continue;
        }
        // Gathers neighbouring codes whose values do not follow each other into one array range.
        // It stops before a code that begins a run of two or more, since that run is shorter as a
        // range of its own.
        int32_t e = c;
        while (e + 1 <= last && isUnicode(codes[e + 1]) && distUnicodeRunLength(codes, e + 1, last + 1) < 2) ++e;
        // A single code needs no array: a range from the code to itself with one value says the
        // same.
        ranges.push_back({c, e, e == c ? 0 : 1});
        c = e + 1;
    }
    DistObject* object = nullptr;
    VmDict* dict = nullptr;
    VmValue file = 0;
    if (int e = distNewStreamObject(ctx, content->job, &object, 1, &dict, &file)) return e;
    char name[24], line[64];
    std::snprintf(name, sizeof name, "F%d", record->index);
    if (int e = writeHeader(ctx, file, name, false)) return e;
    // The CMap format allows at most 100 entries between a begin and its end. With every second
    // code used there can be 128 ranges, written as blocks of 100 and 28.
    for (size_t at = 0; at < ranges.size(); at += kBlock) {
        const size_t end = std::min(ranges.size(), at + kBlock);
        std::snprintf(line, sizeof line, "%d beginbfrange\n", int(end - at));
        if (int e = write(ctx, file, line)) return e;
        for (size_t r = at; r < end; ++r) {
            const Range& g = ranges[r];
            std::snprintf(line, sizeof line, "<%02x><%02x>", unsigned(g.first), unsigned(g.last));
            if (int e = write(ctx, file, line)) return e;
            if (g.kind == 0) {
                if (int e = distWriteUnicodeHex(ctx, content, file, codes[g.first])) return e;
            } else {
                if (int e = write(ctx, file, "[")) return e;
                for (int32_t c = g.first; c <= g.last; ++c) {
                    if (int e = distWriteUnicodeHex(ctx, content, file, codes[c])) return e;
                    // A new line after each eighth value, but not after the last, keeps the lines
                    // of long arrays short.
                    if ((c - g.first) % 8 == 7 && c != g.last)
                        if (int e = write(ctx, file, "\n ")) return e;
                }
                if (int e = write(ctx, file, "]")) return e;
            }
            if (int e = write(ctx, file, "\n")) return e;
        }
        if (int e = write(ctx, file, "endbfrange\n")) return e;
    }
    return finish(ctx, content, fontDict, object, file);
}

// Reorders the record's own list by relinking its nodes; none is copied or moved, so pointers to
// them stay good. Nodes with equal codes keep their order.
int distSortGlyphsByCode(VmContext* ctx, DistFont* record) {
    std::vector<DistGlyphNode*> nodes;
    for (DistGlyphNode* g = record->glyphs; g; g = g->next) nodes.push_back(g);
    (void)ctx;
    // Nodes without a code go last.
    std::stable_sort(nodes.begin(), nodes.end(), [](const DistGlyphNode* a, const DistGlyphNode* b) {
        const int64_t x = vmIsInt(a->code) ? vmIntOf(a->code) : INT64_MAX;
        const int64_t y = vmIsInt(b->code) ? vmIntOf(b->code) : INT64_MAX;
        return x < y;
    });
    // Going through a pointer to the link spares a special case for the head. The null stored
    // after the loop is needed: the node now last may still point at one that comes earlier.
    DistGlyphNode** link = &record->glyphs;
    for (DistGlyphNode* g : nodes) {
        *link = g;
        link = &g->next;
    }
    *link = nullptr;
    return 0;
}

namespace {

struct Entry {
    int32_t code;
    VmValue value;
};

// The resource CMap of a known collection, copied byte for byte.
int copyCollectionCMap(VmContext* ctx, DistContent* content, VmDict* fontDict, DistFont* cid, VmDict* params) {
    // Reached when no glyph node has both a value and a two-byte code. Without a registry and
    // ordering there is no file to look for, and the font simply gets no ToUnicode.
    const char *reg, *ord;
    size_t regLength, ordLength;
    if (!textOf(cid->registry, &reg, &regLength) || !textOf(cid->ordering, &ord, &ordLength)) return 0;
    if (regLength == 5 && std::memcmp(reg, "Adobe", 5) == 0) {
        // Collections that get no CMap: the level must be at least the row's and the supplement
        // exactly the row's. At level 15, Japan1 with supplement 4 matches the row of level 14 and
        // nothing is written; at level 13 it matches no row and the file is looked for.
        static const struct {
            int32_t level;
            const char* ordering;
            int32_t supplement;
        } kKnown[] = {{13, "GB1", 2}, {13, "CNS1", 0}, {13, "Japan1", 2}, {13, "Korea1", 1},
                      {14, "GB1", 4}, {14, "CNS1", 3}, {14, "Japan1", 4}, {14, "Korea1", 2},
                      {15, "GB1", 4}, {15, "CNS1", 4}, {15, "Japan1", 5}, {15, "Korea1", 2}};
        const int32_t level = distLevel(content->job);
        for (const auto& k : kKnown)
            if (level >= k.level && cid->supplement == k.supplement && std::strlen(k.ordering) == ordLength &&
                std::memcmp(k.ordering, ord, ordLength) == 0)
                return 0;
    }
    // Tested only here, so a known collection passes without parameters.
    if (!params) return E_typecheck;
    const VmValue dir = dictGet(ctx, params, nameFromCString(ctx, "GenericResourceDir"));
    const VmValue sep = dictGet(ctx, params, nameFromCString(ctx, "GenericResourcePathSep"));
    if (!vmIsType(dir, VT_STRING) || !vmIsType(sep, VT_STRING)) return E_typecheck;
    const std::string d(reinterpret_cast<const char*>(vmStr(dir)->chars), size_t(vmStr(dir)->h.length));
    const std::string s(reinterpret_cast<const char*>(vmStr(sep)->chars), size_t(vmStr(sep)->h.length));
    // Three digits, as in the file name: supplement 6 of Adobe and Japan1 gives "Adobe-Japan1-006"
    // in the CMap directory.
    char supplement[16];
    std::snprintf(supplement, sizeof supplement, "%03d", int(cid->supplement));
    const std::string path = d + s + "CMap" + s + std::string(reg, regLength) + "-" + std::string(ord, ordLength) +
                             "-" + supplement;
    // The path is handed over as a C string, so a NUL from the font's registry or ordering would
    // cut it short and name another file.
    if (path.find('\0') != std::string::npos) return 0;
    const VmValue in = fsOpenFile(ctx, path.c_str(), FM_READ, 0);
    // A file that cannot be opened is no error; the font goes without ToUnicode.
    if (vmIsCode(in) || !vmIsType(in, VT_FILE)) return 0;
    DistObject* object = nullptr;
    VmDict* dict = nullptr;
    VmValue file = 0;
    // The input is open from here on, so errors are kept in e and not returned until it has been
    // closed and released.
    int e = distNewStreamObject(ctx, content->job, &object, 1, &dict, &file);
    // A device that cannot tell its size is read to its end.
    const int64_t available = e ? 0 : fileBytesAvailable(ctx, vmFileOf(in));
    uint8_t piece[256];
    if (available >= 0) {
        for (int64_t left = available; !e && left > 0;) {
            const int32_t want = int32_t(std::min<int64_t>(left, sizeof piece));
            e = fileReadBytes(ctx, in, piece, want);
            if (!e) e = fileWriteBytes(ctx, file, piece, want);
            left -= want;
        }
    } else {
        // A piece that comes back short marks the end. When the length is a multiple of 256, a
        // last round reads nothing and writes nothing. The count is tested before the read, so no
        // byte is taken from the file without room for it.
        for (bool end = false; !e && !end;) {
            int32_t n = 0;
            for (int ch; n < int32_t(sizeof piece) && (ch = fileGetc(ctx, vmFileOf(in))) >= 0;) piece[n++] = uint8_t(ch);
            end = n < int32_t(sizeof piece);
            if (n > 0) e = fileWriteBytes(ctx, file, piece, n);
        }
    }
    fileClose(ctx, vmFileOf(in), 0);
    objRelease(ctx, in);
    if (e) return e;
    const VmValue ref = distObjectRefName(ctx, content->job, object);
    if (vmIsCode(ref)) return int(ref);
    if (int r = distWriteObject(ctx, content, object)) return r;
    return dictPut(ctx, fontDict, nameFromCString(ctx, "ToUnicode"), ref);
}

// Each run is an index into all and a count. One call writes either the single codes as bfchar or
// the longer runs as bfrange, since the two cannot share a block; when none is picked, no empty
// block is written.
int writeEntries(VmContext* ctx, DistContent* content, VmValue file, const std::vector<Entry>& all,
                 const std::vector<std::pair<size_t, size_t>>& runs, bool ranges) {
    std::vector<std::pair<size_t, size_t>> picked;
    for (const auto& r : runs)
        if ((r.second > 1) == ranges) picked.push_back(r);
    char line[64];
    for (size_t at = 0; at < picked.size(); at += kBlock) {
        const size_t end = std::min(picked.size(), at + kBlock);
        std::snprintf(line, sizeof line, ranges ? "%d beginbfrange\n" : "%d beginbfchar\n", int(end - at));
        if (int e = write(ctx, file, line)) return e;
        for (size_t k = at; k < end; ++k) {
            // The value of the run's first entry is enough: the caller joined only entries whose
            // values count up from it.
            const Entry& head = all[picked[k].first];
            if (ranges)
                std::snprintf(line, sizeof line, "<%04x><%04x>", unsigned(head.code),
                              unsigned(all[picked[k].first + picked[k].second - 1].code));
            else
                std::snprintf(line, sizeof line, "<%04x>", unsigned(head.code));
            if (int e = write(ctx, file, line)) return e;
            if (int e = distWriteUnicodeHex(ctx, content, file, head.value)) return e;
            if (int e = write(ctx, file, "\n")) return e;
        }
        if (int e = write(ctx, file, ranges ? "endbfrange\n" : "endbfchar\n")) return e;
    }
    return 0;
}

}  // namespace

int distWriteToUnicode16(VmContext* ctx, DistContent* content, VmDict* fontDict, DistFont* cid, VmDict* params) {
    bool any = false;
    // A node counts only with both a value and a code from 0 to 0xFFFF. The loop that fills all
    // applies the same test, so all is not empty later.
    for (DistGlyphNode* g = cid->glyphs; g && !any; g = g->next) any = isUnicode(g->unicode) && codeOf(g) >= 0;
    if (!any) return copyCollectionCMap(ctx, content, fontDict, cid, params);
    // The runs below are found by comparing neighbours, which works only in code order. The
    // record's list stays in this order afterwards.
    if (int e = distSortGlyphsByCode(ctx, cid)) return e;
    std::vector<Entry> all;
    for (DistGlyphNode* g = cid->glyphs; g; g = g->next)
        if (isUnicode(g->unicode) && codeOf(g) >= 0) all.push_back({codeOf(g), g->unicode});
    // Runs: codes one apart under one high byte whose values follow each other.
    std::vector<std::pair<size_t, size_t>> runs;
    // Codes 0x41, 0x42 and 0x44 with values that follow suit give the runs {0, 2} and {2, 1}.
    // Codes 0x00FF and 0x0100 are split by the high byte, and two nodes with the same code do not
    // join.
    for (size_t i = 0; i < all.size();) {
        size_t n = 1;
        while (i + n < all.size() && all[i + n].code == all[i + n - 1].code + 1 &&
               (all[i + n].code >> 8) == (all[i].code >> 8) && distUnicodeFollows(all[i + n - 1].value, all[i + n].value))
            ++n;
        runs.push_back({i, n});
        i += n;
    }
    DistObject* object = nullptr;
    VmDict* dict = nullptr;
    VmValue file = 0;
    if (int e = distNewStreamObject(ctx, content->job, &object, 1, &dict, &file)) return e;
    char name[24];
    std::snprintf(name, sizeof name, "F%d", cid->index);
    if (int e = writeHeader(ctx, file, name, true)) return e;
    if (int e = writeEntries(ctx, content, file, all, runs, false)) return e;
    if (int e = writeEntries(ctx, content, file, all, runs, true)) return e;
    return finish(ctx, content, fontDict, object, file);
}

// For a font whose code c shows host glyph firstGlyph + c. Without a host table nothing is
// written.
int distToUnicodeFromHostGids(VmContext* ctx, DistContent* content, VmDict* fontDict, DistFont* record,
                              int32_t firstGlyph) {
    if (!record->host || !vmIsType(record->host->gidtounicode, VT_STRING)) return 0;
    const VmString* t = vmStr(record->host->gidtounicode);
    // Two bytes a glyph, high byte first; an odd byte at the end is ignored. With firstGlyph 256,
    // code 65 means glyph 321, at bytes 642 and 643.
    const int64_t entries = t->h.length / 2;
    VmValue codes[256];
    for (int32_t c = 0; c < 256; ++c) {
        // Added in 64 bits so that a large firstGlyph cannot overflow; glyphs outside the table
        // get no value.
        const int64_t g = int64_t(firstGlyph) + c;
        codes[c] = g >= 0 && g < entries ? vmInt(t->chars[2 * g] * 256 + t->chars[2 * g + 1]) : vmInt(kDistNoUnicode);
    }
    return distWriteToUnicode8(ctx, content, fontDict, record, codes);
}

// Uses the values the glyph nodes already hold and looks none up. A CMap is written only when a
// reader could not work out the same text from the glyph names.
int distToUnicodeFromGlyphs(VmContext* ctx, DistContent* content, VmDict* fontDict, DistFont* record, DistFont* root,
                            int* wanted) {
    DistEncodingBlock* b = record->encodingBlock;
    if (!b || !root) return 0;
    bool any = false;
    for (DistGlyphNode* g = root->glyphs; g && !any; g = g->next) any = isUnicode(g->unicode);
    if (!any) return 0;
    VmDict* list = systemDictEntry(ctx, SN_AdobeGlyphList);
    VmDict* iso = systemDictEntry(ctx, SN_ISOAdobeCharSet);
    VmValue codes[256];
    // Without both dictionaries nothing can show that the names suffice, so the CMap counts as
    // needed from the start.
    bool needed = !list || !iso;
    bool found = false;
    for (int32_t c = 0; c < 256; ++c) {
        codes[c] = vmInt(kDistNoUnicode);
        const VmValue name = b->encoding[c];
        if (!vmIsName(name) || nameIs(name, ".notdef")) continue;
        const DistGlyphNode* n = distFontFindGlyphOfKey(content, root, name, 0);
        if (!n || !isUnicode(n->unicode)) continue;
        codes[c] = n->unicode;
        found = true;
        // The question is settled, but the loop goes on: the CMap lists every value found, not
        // just those that made it necessary.
        if (needed) continue;
        const VmValue listed = dictGet(ctx, list, name);
        // A name suffices when it is in ISOAdobeCharSet and the glyph list gives the node's own
        // value. "A" with 0x41 needs nothing; "A" with 0x0391, or with a string, makes the CMap
        // necessary.
        if (!vmIsInt(n->unicode) || dictGet(ctx, iso, name) == VM_EMPTY || !vmIsInt(listed) ||
            vmIntOf(listed) != vmIntOf(n->unicode))
            needed = true;
    }
    if (!found || !needed) return 0;
    // Cleared before the writing, so it is 0 even when the writer then fails; on the earlier
    // returns it is left as it was.
    if (wanted) *wanted = 0;
    return distWriteToUnicode8(ctx, content, fontDict, record, codes);
}

// The glyph list goes first and the spelling is tried only when the list has no value. The result
// may be an error code, so test it with vmIsCode before taking it for a value.
VmValue distUnicodeOfGlyphName(VmContext* ctx, const char* name, size_t length) {
    VmDict* list = systemDictEntry(ctx, SN_AdobeGlyphList);
    if (list) {
        const VmValue key = nameIntern(ctx, name, length);
        if (vmIsCode(key)) return key;
        const VmValue v = glyphListValue(ctx, list, key);
        if (vmIsCode(v) || !isNoUnicode(v)) return v;
    }
    return unicodeFromName(ctx, name, length);
}

int distToUnicodeFromGlyphNames(VmContext* ctx, DistContent* content, DistFont* record, DistFont* root,
                                VmDict* fontDict, VmValue baseEncoding) {
    DistEncodingBlock* b = record->encodingBlock;
    // The flag 0x800000 turns this way of gathering off altogether.
    if ((content->job->offTulnOptimizations & 0x800000) || !b || !root) return 0;
    if (nameIs(baseEncoding, "MacRomanEncoding") || nameIs(baseEncoding, "WinAnsiEncoding")) return 0;
    VmDict* iso = systemDictEntry(ctx, SN_ISOAdobeCharSet);
    // The entry in systemdict need not be an array yet; encodingInstance is then asked for it.
    VmValue winAnsiValue = dictGetSysName(ctx, ctx->g->systemdict, SN_WinAnsiEncoding);
    if (!vmIsType(winAnsiValue, VT_ARRAY)) winAnsiValue = encodingInstance(ctx, nameSystem(ctx, SN_WinAnsiEncoding));
    // Only an array of exactly 256 is taken, as it is indexed by code below. Otherwise the
    // comparison with it is left out.
    const VmArray* winAnsi =
        vmIsType(winAnsiValue, VT_ARRAY) && vmArr(winAnsiValue)->h.length == 256 ? vmArr(winAnsiValue) : nullptr;
    // A reference names an Encoding dictionary, not a base encoding.
    const bool namedBase = vmIsName(baseEncoding) && vmLiteral(baseEncoding) == baseEncoding;
    VmValue codes[256];
    bool needed = false;
    for (int32_t c = 0; c < 256; ++c) {
        codes[c] = vmInt(kDistNoUnicode);
        const VmValue name = b->encoding[c];
        if (!vmIsName(name) || nameIs(name, ".notdef")) continue;
        DistGlyphNode* n = distFontFindGlyphOfKey(content, root, name, 0);
        if (!n) continue;
        const char* text = nameText(name);
        size_t length = nameLength(name);
        // The lookup uses the part before the first dot, so "A.sc" gets the value of "A". The node
        // is still found by the full name.
        const char* dot = static_cast<const char*>(std::memchr(text, '.', length));
        const bool suffix = dot != nullptr;
        if (dot) length = size_t(dot - text);
        const VmValue lookup = nameIntern(ctx, text, length);
        if (vmIsCode(lookup)) return int(lookup);
        // Only a node without any entry yet is looked up. A value found is kept in the node, where
        // other codes and later calls see it, even if no CMap is written in the end; when none is
        // found the node stays as it was.
        if (n->unicode == VM_EMPTY) {
            const VmValue v = distUnicodeOfGlyphName(ctx, text, length);
            if (vmIsCode(v)) return int(v);
            if (!isNoUnicode(v)) n->unicode = v;
        }
        if (!isUnicode(n->unicode)) continue;
        codes[c] = n->unicode;
        // A suffixed name, or one outside ISOAdobeCharSet, is not left to the reader to interpret.
        // For a plain name without a named base encoding, a used code counts when WinAnsiEncoding
        // has another name there: "A" at 65 is no reason, "A" at 66 is.
        if (!iso || dictGet(ctx, iso, lookup) == VM_EMPTY || suffix)
            needed = true;
        else if (!namedBase && b->used[c] && winAnsi && winAnsi->elems[c] != name)
            needed = true;
    }
    if (!needed) return 0;
    return distWriteToUnicode8(ctx, content, fontDict, record, codes);
}
