// The translator's font section: at document set-up the Transfonts
// dictionary, at each page the font programs the page needs and the keys
// /F<n> by which the page selects them; the marking of used and changed
// records (which may depend on each other in cycles).
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "filters.h"
#include "vmcontext.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"
#include "xlatdevice.h"
#include "xlatfonts.h"

namespace {

constexpr auto& text = xlatFontText;
constexpr auto& format = xlatFontFormat;
// A name of more than 255 bytes fails the regular test in xlatFontNameToken and goes out as a
// string with cvn.
std::string nameToken(const std::string& name) { return xlatFontNameToken(name, 255); }

// Gives a key as the bare name that differences compares with a standard encoding. Integer key 31
// becomes "g1f", which glyphName in xlatfontt1.cpp writes with a slash in front, so the two forms
// must stay alike.
std::string keyText(const XlatGlyphKey& k) {
    if (k.kind == XlatGlyphKey::Integer) return format("g%02x", k.value);
    if (k.kind == XlatGlyphKey::None) return ".notdef";
    return k.text;
}

// The glyph names of a standard encoding the interpreter defines; false when it has none of that name.
bool standardNames(VmContext* ctx, const std::string& name, std::vector<std::string>* names) {
    // A name other than these two, a null context or a value that is no array gives false and
    // leaves names untouched; differences then passes over that encoding.
    const int sn = name == "StandardEncoding" ? SN_StandardEncoding : name == "ISOLatin1Encoding" ? SN_ISOLatin1Encoding : -1;
    if (sn < 0 || !ctx) return false;
    const VmValue a = dictStackLookupSysName(ctx, sn);
    if (!vmIsType(a, VT_ARRAY)) return false;
    const VmArray* arr = vmArr(a);
    // Filled with .notdef first, so places past the end of a short array and elements that are no
    // names read as .notdef, and the caller can index 0 to 255 without a check.
    names->assign(256, ".notdef");
    const int64_t count = std::min<int64_t>(arr->storage->count, 256);
    for (int64_t i = 0; i < count; ++i) {
        const VmValue v = arr->elems[i];
        if (vmIsName(v)) (*names)[size_t(i)] = std::string(nameText(v), nameLength(v));
    }
    return true;
}

// Marks a record and what it leads to once each.
template <class Mark, class Follow>
void walk(XlatFontTable* t, int32_t n, Mark mark, Follow follow) {
    // One flag per record ends cycles: if 2 leads to 5 and 5 back to 2, the second arrival at 2 is
    // dropped. The pending list stands in for recursion. The callbacks must not add or remove
    // records, since seen keeps the size the table had at the start.
    std::vector<uint8_t> seen(t->fonts.size(), 0);
    std::vector<int32_t> pending{n};
    while (!pending.empty()) {
        const int32_t i = pending.back();
        pending.pop_back();
        // The callbacks push indexes unchecked, such as the base of a record that has none;
        // whatever is out of range is dropped here.
        if (i < 0 || size_t(i) >= t->fonts.size() || seen[size_t(i)]) continue;
        seen[size_t(i)] = 1;
        mark(t->fonts[size_t(i)]);
        follow(i, pending);
    }
}

// Flags are added and none is cleared, so what earlier calls found stays. xlatNoteFontProcsets
// passes cid as false and so leaves the CID flag alone. The range test relies on kXlatCid0 to
// kXlatCid2 being consecutive.
void noteKind(XlatFontTable* t, const XlatFontRecord& r, bool cid) {
    if (r.kind == kXlatType3 || r.kind == kXlatCid1) t->procsets |= kXlatProcsetType3;
    if (r.flex) t->procsets |= kXlatProcsetFlex;
    if (cid && r.kind >= kXlatCid0 && r.kind <= kXlatCid2) t->procsets |= kXlatProcsetCid;
}

// A Type 1 or CIDFontType 0 record gets a .notdef (CID 0) glyph before it is written.
void ensureNotdef(XlatFontRecord& r) {
    for (const XlatGlyph& g : r.glyphs)
        if (r.cidKeyed ? (g.key.kind == XlatGlyphKey::Integer && g.key.value == 0) : (g.key.kind == XlatGlyphKey::Name && g.key.text == ".notdef"))
            return;
    XlatGlyph g;
    g.key = r.cidKeyed ? XlatGlyphKey::integer(0) : XlatGlyphKey::name(".notdef");
    g.code = 0;
    g.sourceIndex = -1;
    // A CID-keyed glyph starts with fdBytes zero bytes ahead of the encrypted charstring: with
    // fdBytes 1 its length is 5, while a name-keyed glyph has no such prefix and a length of 4.
    g.data.assign(size_t(r.cidKeyed ? r.fdBytes : 0), 0);
    const uint8_t cs[4] = {139, 139, 13, 14};
    uint8_t enc[4];
    fontCharstringEncrypt(cs, enc, 4);
    g.data.insert(g.data.end(), enc, enc + 4);
    g.length = int32_t(g.data.size());
    r.glyphs.push_front(std::move(g));
}

int fontSet(XlatFontTable* t, XlatFontOutput* out, bool atSetup) {
    if (atSetup) {
        // Made inside Transdict and left open for the fonts of the set-up; streamed output defines them page by page.
        if (int e = text(out, format("/Transfonts %d ^\n", 50))) return e;
        // In mode 2 the dictionary is closed at once and no font is written at set-up; later
        // sections open it again by name.
        if (t->mode == 2) return text(out, "end\n");
    } else {
        // A page with neither fonts nor CMaps gets no section at all.
        if (t->fonts.empty() && t->cmapCount == 0 && t->cmaps.empty()) return 0;
        if (int e = text(out, "Transfonts begin\n")) return e;
    }
    // A re-encoded variant is written as its base's program with an encoding of its own.
    xlatMergeVariants(t);
    const bool allFonts = t->options & kXlatOptAllFonts;
    const bool type42 = t->options & kXlatOptType42;
    const bool cidAllowed = t->options & kXlatOptCid;
    // writeEncrypted reads this flag for the eexec data, so it has to be set before the first
    // writer runs.
    out->binary = t->options & kXlatOptBinary;
    for (XlatFontRecord& r : t->fonts) {
        // Passed over are variants with a base, which later get just a key, records not marked as
        // used, and fonts that are not embedded unless the option asks for all fonts.
        if ((r.reencode && r.base >= 0) || !r.used || (!r.embed && !allFonts)) continue;
        const bool trueType = r.kind == kXlatType42 || r.kind == kXlatCid2;
        // TrueType records stay TrueType if the option is set and the outlines are not CFF. The
        // others fall through to the Type 1 and CIDFontType 0 writers below.
        if (trueType && type42 && !r.cffOutlines) {
            if (r.cidKeyed || r.kind == kXlatCid2) {
                if (!cidAllowed) return E_limitcheck;
                // Decided while the font is still unwritten and kept from then on, so that later
                // sections go on in the form the font was begun in.
                if (!r.writtenOnce) r.incremental = xlatCanWriteIncrementally(&r, t->mode);
                if (int e = xlatWriteCIDFontType2(out, &r)) return e;
                continue;
            }
            if (!r.writtenOnce) r.incremental = xlatCanWriteIncrementally(&r, t->mode);
            if (int e = r.incremental ? xlatWriteType42Incremental(out, &r) : xlatWriteType42Font(out, &r)) return e;
            continue;
        }
        if (r.kind == kXlatType1 || r.kind == kXlatCid0 || trueType) {
            // For a Type 1 font, fullWrite takes the Subrs from program and the glyphs from r. A
            // base index out of range falls back to the record itself.
            XlatFontRecord* program = r.base >= 0 && size_t(r.base) < t->fonts.size() ? &t->fonts[size_t(r.base)] : &r;
            ensureNotdef(r);
            if (r.cidKeyed) {
                if (!cidAllowed) return E_limitcheck;
                if (int e = xlatWriteCIDFontType0(out, &r, program)) return e;
                continue;
            }
            if (int e = xlatWriteType1Font(out, &r, program)) return e;
        }
    }
    for (XlatFontRecord& r : t->fonts) {
        if (r.reencode || !r.used || (!r.embed && !allFonts)) continue;
        if (r.kind == kXlatType3)
            if (int e = xlatWriteType3Font(out, &r)) return e;
        if (r.kind == kXlatCid1)
            if (int e = xlatWriteCIDFontType1(out, &r)) return e;
    }
    // A CMap that fails is tried again in the next section.
    for (XlatCMapRecord& c : t->cmaps) xlatWriteCMap(out, &c);
    // Composites come last because a Type 0 font is put together from fonts that are already
    // defined.
    for (size_t n = 0; n < t->fonts.size(); ++n) {
        XlatFontRecord& r = t->fonts[n];
        if (!r.used || r.kind != kXlatType0) continue;
        if (!cidAllowed) return E_limitcheck;
        // Read before the call, so that the decision does not depend on what the writer does to
        // the flag.
        const bool dirty = r.dirty;
        if (int e = xlatWriteType0Font(t, out, int32_t(n))) return e;
        if (dirty) r.keyDefined = false;
    }
    // A record written anew needs its key again, unless glyphs were only added to it.
    for (XlatFontRecord& r : t->fonts) {
        if (!r.used || r.incremental) continue;
        if (r.dirty) r.keyDefined = false;
        // A composite's key is also withdrawn when one of its descendants is still dirty, even if
        // the composite itself is not.
        if (r.kind == kXlatType0)
            for (int32_t d : r.descendants)
                if (d >= 0 && size_t(d) < t->fonts.size() && t->fonts[size_t(d)].dirty) r.keyDefined = false;
    }
    // Records whose keyDefined is still set return at once, so this writes the withdrawn keys and
    // those not yet given.
    for (size_t n = 0; n < t->fonts.size(); ++n)
        if (t->fonts[n].used) xlatDefineFontKey(t, out, int32_t(n));
    // Cleared last, because the loop that withdraws keys reads the flags of descendants as well as
    // the record's own.
    for (XlatFontRecord& r : t->fonts)
        if (r.used) r.dirty = false;
    return text(out, "end\n");
}

int defineKey(XlatFontTable* t, XlatFontOutput* out, int32_t n, int depth) {
    // A bad index or too deep a recursion counts as success, so it does not spoil the font that
    // led here.
    if (n < 0 || size_t(n) >= t->fonts.size() || depth > 8) return 0;
    XlatFontRecord& r = t->fonts[size_t(n)];
    if (!r.used || r.keyDefined) return 0;
    // Keys of descendants go out before the composite's own. keyDefined is set after this
    // recursion and cannot stop a cycle; d != n stops a record listed under itself, and the depth
    // limit stops longer ones.
    if (r.kind == kXlatType0)
        for (int32_t d : r.descendants)
            if (d != n) defineKey(t, out, d, depth + 1);
    std::string s;
    if (r.cidKeyed && r.kind != kXlatType0) {
        const char* cls = r.descriptorFlags & 2 ? "Serif" : "SanSerif";
        const bool vertical = r.hasWMode && r.vertical;
        if (!r.cmapName.empty()) {
            s = format("/F%d", n) + nameToken(r.outputName) + nameToken(r.cmapName) + " /" + cls + " ";
        } else {
            // Without a CMap name the identity CMap of the writing direction is used. Record 3
            // named Abc, horizontal, without serif flag, ordering or registry, gives:
            // /F3/Abc-Identity-H/Identity-H /SanSerif/Japan1 /Adobe [/Abc] composehfont ;
            const char* cmap = vertical ? "Identity-V" : "Identity-H";
            s = format("/F%d", n) + nameToken(r.outputName + "-" + cmap) + "/" + cmap + " /" + cls;
        }
        s += r.ordering.empty() ? "/Japan1" : nameToken(r.ordering);
        s += " ";
        s += r.registry.empty() ? "/Adobe" : nameToken(r.registry);
        s += " [" + nameToken(r.outputName) + (vertical ? "] composevfont ;\n" : "] composehfont ;\n");
        if (int e = text(out, s)) return e;
        // Set after the text has gone out, so a failed write leaves the key to be tried again.
        r.keyDefined = true;
        return 0;
    }
    // Written apart from the rest because xlatWriteEncodingDifferences sends its text straight to
    // the output, and that text must land between the key and the font name.
    if (int e = text(out, format("/F%d", n))) return e;
    // Such a record is taken as it stands: record 7 named Abc gives /F7/Abc ff. Others go by their
    // encoding; with ISOLatin1Encoding the same record gives /F7 ISOLatin1Encoding/Abc rf.
    const bool own = (r.embed && !r.reencode) || r.kind == kXlatType0 || (r.kind == kXlatType3 && !r.reencode);
    if (own) {
        s = nameToken(r.outputName) + " ff\n";
    } else if (r.standardEncoding.empty()) {
        if (r.hasEncoding)
            if (int e = xlatWriteEncodingDifferences(t, out, &r)) return e;
        s = nameToken(r.outputName) + " rf\n";
    } else if (r.standardEncoding == "StandardEncoding") {
        s = nameToken(r.outputName) + " ff\n";
    } else {
        s = " " + r.standardEncoding + nameToken(r.outputName) + " rf\n";
    }
    if (int e = text(out, s)) return e;
    r.keyDefined = true;
    return 0;
}

// Picks the standard encoding that needs the fewest changes and writes the codes that still differ
// as an array, followed by the encoding's name.
int differences(XlatFontTable* t, XlatFontOutput* out, XlatFontRecord* r) {
    std::string baseName;
    std::vector<std::string> base;
    int best = 257;
    for (const std::string& name : t->standardEncodings) {
        std::vector<std::string> names;
        if (!standardNames(out->ctx, name, &names)) continue;
        int differ = 0;
        for (int c = 0; c < 256; ++c) {
            const std::string k = keyText(r->encoding[c]);
            if (k != ".notdef" && k != names[size_t(c)]) ++differ;
        }
        // best starts at 257, above the highest possible count of 256, so the first encoding found
        // is accepted even if it fits nowhere. On a tie the earlier one stays.
        if (differ < best) {
            best = differ;
            baseName = name;
            base = std::move(names);
        }
    }
    if (baseName.empty()) {  // no standard encoding at all: every named code is written over an empty one
        baseName = "StandardEncoding";
        base.assign(256, ".notdef");
    }
    std::vector<int> matter;
    for (int c = 0; c < 256; ++c) {
        const std::string k = keyText(r->encoding[c]);
        // In a record that is no variant, a code without a width is left as the base has it;
        // -32768 marks an unset width, as in isSet of xlatfontt1.cpp.
        if (k != base[size_t(c)] && (r->reencode || r->widths[c] != -32768.0f)) matter.push_back(c);
    }
    if (matter.empty()) return text(out, " " + baseName + " ");
    std::string s = "[";
    size_t since = 1;
    // Starting at -2 makes code 0 count as the start of a run, which needs its number written.
    // Codes 65, 66 and 70 changed to A, B and C give 65 /A /B 70 /C.
    int last = -2;
    for (int c : matter) {
        std::string piece;
        if (since > 60) {
            piece += "\n";
            since = 0;
        }
        if (c != last + 1) piece += format("%d ", c);
        const std::string k = keyText(r->encoding[c]);
        if (!k.empty()) piece += nameToken(k) + " ";
        since += piece.size();
        s += piece;
        last = c;
    }
    s += "]" + baseName + " E ";
    return text(out, s);
}

}  // namespace

// Running out of memory while strings and lists are built becomes an error code here, so that
// bad_alloc does not reach the caller.
int xlatWriteFontSet(XlatFontTable* table, XlatFontOutput* out, bool atSetup) {
    try {
        return fontSet(table, out, atSetup);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
}

int xlatDefineFontKey(XlatFontTable* table, XlatFontOutput* out, int32_t n) {
    try {
        return defineKey(table, out, n, 0);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
}

int xlatWriteEncodingDifferences(XlatFontTable* table, XlatFontOutput* out, XlatFontRecord* record) {
    try {
        return differences(table, out, record);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
}

// Runs down from a record to what it needs: its dependents, its base and, if it has a CMap name,
// its descendants.
void xlatMarkFontUsed(XlatFontTable* t, int32_t n) {
    walk(
        t, n,
        [t](XlatFontRecord& r) {
            r.used = true;
            noteKind(t, r, true);
        },
        [t](int32_t i, std::vector<int32_t>& pending) {
            const XlatFontRecord& r = t->fonts[size_t(i)];
            pending.insert(pending.end(), r.dependents.begin(), r.dependents.end());
            pending.push_back(r.base);
            if (!r.cmapName.empty()) pending.insert(pending.end(), r.descendants.begin(), r.descendants.end());
        });
}

void xlatNoteFontProcsets(XlatFontTable* t, int32_t n) {
    walk(
        t, n, [t](XlatFontRecord& r) { noteKind(t, r, false); },
        [t](int32_t i, std::vector<int32_t>& pending) {
            const XlatFontRecord& r = t->fonts[size_t(i)];
            // An embedded composite without a CMap name adds its own flags, but the walk goes no
            // further from it.
            if (r.kind == kXlatType0 && r.cmapName.empty() && r.embed) return;
            pending.insert(pending.end(), r.dependents.begin(), r.dependents.end());
            pending.push_back(r.base);
            // A CID-keyed record holds no link to the composites built on it, so the table is
            // searched for those that have a CMap name and list it as a descendant.
            if (r.cidKeyed)
                for (size_t k = 0; k < t->fonts.size(); ++k) {
                    const XlatFontRecord& o = t->fonts[k];
                    if (o.cmapName.empty()) continue;
                    for (int32_t d : o.descendants)
                        if (d == i) pending.push_back(int32_t(k));
                }
        });
}

// Runs the other way from xlatMarkFontUsed, up to the users of a record. If composite 2 lists font
// 5 as a descendant, marking 5 also marks 2, and then whatever uses 2.
void xlatMarkFontDirty(XlatFontTable* t, int32_t n) {
    walk(
        t, n, [](XlatFontRecord& r) { r.dirty = true; },
        [t](int32_t i, std::vector<int32_t>& pending) {
            for (size_t k = 0; k < t->fonts.size(); ++k) {
                const XlatFontRecord& o = t->fonts[k];
                bool uses = false;
                for (int32_t d : o.descendants) uses = uses || d == i;
                for (int32_t d : o.dependents) uses = uses || d == i;
                if (uses) pending.push_back(int32_t(k));
            }
        });
}

void xlatFreeFonts(XlatFontTable* table) {
    table->fonts.clear();
    // clear alone would keep the storage; this asks for it to be given back.
    table->fonts.shrink_to_fit();
    table->cmapCount = 0;
}

// Just the pointer is handed on, without a length, so s must not contain a zero byte. Names and
// string literals meet this by writing such a byte as an octal escape.
int xlatFontText(XlatFontOutput* out, const std::string& s) {
    return xlatWriteText(out->ctx, out->file, s.c_str(), out->column);
}

std::string xlatFontFormat(const char* fmt, ...) {
    char buffer[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    if (n < 0) return {};
    // Results of up to 511 characters fit the buffer with their terminator. For longer ones n
    // already tells the size needed for a second pass.
    if (size_t(n) < sizeof buffer) return std::string(buffer, size_t(n));
    std::string s(size_t(n) + 1, '\0');
    // The first pass has used up the argument list, so it must be started again.
    va_start(ap, fmt);
    std::vsnprintf(s.data(), s.size(), fmt, ap);
    va_end(ap);
    s.resize(size_t(n));
    return s;
}

std::string xlatFontNameToken(const std::string& name, size_t maxLength) {
    bool regular = !name.empty() && (maxLength == 0 || name.size() <= maxLength);
    // Spaces, control bytes, delimiters and bytes above 126 rule out the slash form, as a scanner
    // would end the name at a space or delimiter.
    for (unsigned char b : name) regular = regular && b > 32 && b <= 126 && !std::strchr("()<>[]{}/%", b);
    if (regular) return "/" + name;
    std::string s = "(";
    for (unsigned char b : name) {
        // The escape has three digits so that a digit after it is not taken in: A(1) becomes
        // (A\0501\051)cvn.
        if (b == '(' || b == ')' || b == '\\' || b < 32 || b > 126) s += xlatFontFormat("\\%03o", b);
        else s += char(b);
    }
    return s + ")cvn";
}
