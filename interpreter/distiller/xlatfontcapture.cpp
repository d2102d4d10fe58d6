// Glyph capture: the width, metrics and glyph name of each code a translated
// job shows, and for the fonts whose programs are written the glyph itself.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "devices.h"
#include "filters.h"
#include "fonts.h"
#include "fontprivate.h"
#include "fonttype2.h"
#include "graphics.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"
#include "xlatfonts.h"

namespace {

// Subrs copied from a font at most (a Type 1 program has a few hundred).
constexpr int64_t kMaxSubrs = 65536;
constexpr int64_t kMaxCharstring = 65535;

std::string textOf(VmValue v) { return std::string(::nameText(v), nameLength(v)); }

// A Type 1 charstring of the font's lenIV, as the bytes of one with lenIV 0.
bool reencrypt(const VmValue s, int32_t lenIV, std::vector<uint8_t>* out) {
    if (!vmIsType(s, VT_STRING)) return false;
    const VmString* str = vmStr(s);
    const int64_t n = str->h.length;
    if (n > kMaxCharstring) return false;
    std::vector<uint8_t> plain;
    plain.reserve(size_t(n));
    if (lenIV < 0) {
        plain.assign(str->chars, str->chars + n);
    } else {
        uint16_t r = 4330;
        for (int64_t k = 0; k < n; ++k) {
            const uint8_t c = str->chars[k];
            plain.push_back(uint8_t(c ^ (r >> 8)));
            r = uint16_t((c + r) * 52845u + 22719u);
        }
        plain.erase(plain.begin(), plain.begin() + std::min<int64_t>(lenIV, int64_t(plain.size())));
    }
    out->resize(plain.size());
    fontCharstringEncrypt(plain.data(), out->data(), plain.size());
    return true;
}


bool fixed(double v, int32_t* out) {
    if (!(std::fabs(v) < 32768)) return false;
    *out = int32_t(std::lround(v * 65536));
    return true;
}

// Delta-encoded zones as whole units, at most max of them.
void zones(const FontCffDictEntry* e, int32_t* values, uint8_t* count, int max) {
    *count = 0;
    if (!e) return;
    double at = 0;
    for (int k = 0; k < e->count && k < max; ++k) {
        at += e->operands[k];
        if (!(std::fabs(at) < 1e6)) return;
        values[(*count)++] = int32_t(std::lround(at));
    }
    if (*count & 1) --*count;  // zones come in pairs
}

// A Private DICT (size, offset from its operands) into fd, with its local Subrs.
bool readCffPrivate(const uint8_t* c, size_t n, const FontCffDictEntry* pr, XlatFontDict* fd, FontCffIndex* localSubrs) {
    if (!pr || pr->count != 2 || !(pr->operands[0] >= 0 && pr->operands[0] <= double(n)) || !(pr->operands[1] >= 0 && pr->operands[1] <= double(n)))
        return false;
    const size_t privSize = size_t(pr->operands[0]), privAt = size_t(pr->operands[1]);
    if (privSize > n - privAt) return false;
    std::vector<FontCffDictEntry> priv;
    if (!fontCffReadDict(c + privAt, privSize, &priv)) return false;
    *localSubrs = FontCffIndex{};
    if (const FontCffDictEntry* sub = fontCffDictFind(priv, 19)) {
        size_t end;
        if (sub->count != 1 || !(sub->operands[0] >= 0 && sub->operands[0] < double(n - privAt))) return false;
        if (!fontCffReadIndex(c, n, privAt + size_t(sub->operands[0]), localSubrs, &end)) return false;
    }
    if (const FontCffDictEntry* e = fontCffDictFind(priv, 20))
        if (e->count != 1 || !fixed(e->operands[0], &fd->defaultWidthX)) return false;
    if (const FontCffDictEntry* e = fontCffDictFind(priv, 21))
        if (e->count != 1 || !fixed(e->operands[0], &fd->nominalWidthX)) return false;
    XlatType1Private& v = fd->priv;
    zones(fontCffDictFind(priv, 6), v.blueValues, &v.blueCount, 14);
    zones(fontCffDictFind(priv, 7), v.otherBlues, &v.otherCount, 10);
    zones(fontCffDictFind(priv, 8), v.familyBlues, &v.familyCount, 14);
    zones(fontCffDictFind(priv, 9), v.familyOtherBlues, &v.familyOtherCount, 10);
    if (const FontCffDictEntry* e = fontCffDictFind(priv, 10); e && e->count == 1) fixed(e->operands[0], &v.stdHW);
    if (const FontCffDictEntry* e = fontCffDictFind(priv, 11); e && e->count == 1) fixed(e->operands[0], &v.stdVW);
    if (const FontCffDictEntry* e = fontCffDictFind(priv, 1209); e && e->count == 1 && e->operands[0] > 0 && e->operands[0] < 1) v.blueScale = float(e->operands[0]);
    if (const FontCffDictEntry* e = fontCffDictFind(priv, 1210); e && e->count == 1 && std::fabs(e->operands[0]) < 1000) v.blueShift = int32_t(e->operands[0]);
    if (const FontCffDictEntry* e = fontCffDictFind(priv, 1211); e && e->count == 1 && std::fabs(e->operands[0]) < 1000) v.blueFuzz = int32_t(e->operands[0]);
    for (int op : {1212, 1213}) {
        const FontCffDictEntry* e = fontCffDictFind(priv, op);
        if (!e) continue;
        int32_t* values = op == 1212 ? v.stemSnapH : v.stemSnapV;
        int32_t& count = op == 1212 ? v.stemSnapHCount : v.stemSnapVCount;
        double sum = 0;
        count = 0;
        for (int k = 0; k < e->count && k < 12; ++k) {
            sum += e->operands[k];
            if (!fixed(sum, &values[count])) break;
            ++count;
        }
    }
    if (const FontCffDictEntry* e = fontCffDictFind(priv, 1214); e && e->count == 1) v.forceBold = e->operands[0] != 0;
    if (const FontCffDictEntry* e = fontCffDictFind(priv, 1217); e && e->count == 1 && (e->operands[0] == 0 || e->operands[0] == 1))
        v.languageGroup = uint8_t(e->operands[0]);
    return true;
}

// A FontMatrix operand (identity when absent) into m; false for one that is not six numbers.
bool cffMatrix(const std::vector<FontCffDictEntry>& d, const double* absent, double* m) {
    const FontCffDictEntry* e = fontCffDictFind(d, 1207);
    if (!e) {
        for (int k = 0; k < 6; ++k) m[k] = absent[k];
        return true;
    }
    if (e->count != 6) return false;
    for (int k = 0; k < 6; ++k) m[k] = e->operands[k];
    return true;
}

// Whether a matrix is the usual thousandth of a 1000-unit em.
bool thousandth(const double* m) {
    const double want[6] = {0.001, 0, 0, 0.001, 0, 0};
    for (int k = 0; k < 6; ++k)
        if (std::fabs(m[k] - want[k]) > 1e-9) return false;
    return true;
}

bool readCffProgram(const uint8_t* data, size_t size, XlatCffProgram* out) {
    const uint8_t* c = data;
    size_t n = size;
    if (size >= 12 && std::memcmp(data, "OTTO", 4) == 0) {
        const uint32_t tables = fontReadU16BE(data + 4);
        c = nullptr;
        for (uint32_t k = 0; k < tables && 12 + 16 * size_t(k) + 16 <= size; ++k) {
            const uint8_t* rec = data + 12 + 16 * size_t(k);
            if (std::memcmp(rec, "CFF ", 4) != 0) continue;
            const uint32_t off = fontReadU32BE(rec + 8), len = fontReadU32BE(rec + 12);
            if (off > size || len > size - off) return false;
            c = data + off;
            n = len;
        }
        if (!c) return false;
    }
    if (n < 4 || c[0] != 1 || c[2] < 4 || c[2] > n) return false;
    FontCffIndex names, tops, strings;
    size_t at = c[2];
    if (!fontCffReadIndex(c, n, at, &names, &at) || !fontCffReadIndex(c, n, at, &tops, &at) ||
        !fontCffReadIndex(c, n, at, &strings, &at))
        return false;
    fontType2StateInit(&out->t2);
    out->fds.clear();
    out->fdSubrs.clear();
    out->fdSelect.clear();
    out->cidKeyed = false;
    if (!fontCffReadIndex(c, n, at, &out->t2.globalSubrs, &at)) return false;
    const uint8_t* top;
    size_t topLength;
    if (!fontCffIndexEntry(&tops, 0, &top, &topLength)) return false;
    std::vector<FontCffDictEntry> dict;
    if (!fontCffReadDict(top, topLength, &dict)) return false;
    const FontCffDictEntry* cs = fontCffDictFind(dict, 17);
    if (!cs || cs->count != 1 || !(cs->operands[0] >= 0 && cs->operands[0] < double(n))) return false;
    size_t end;
    if (!fontCffReadIndex(c, n, size_t(cs->operands[0]), &out->t2.charStrings, &end)) return false;
    const int32_t glyphs = out->t2.charStrings.count;
    const double usual[6] = {0.001, 0, 0, 0.001, 0, 0}, identity[6] = {1, 0, 0, 1, 0, 0};
    if (!fontCffDictFind(dict, 1230)) {
        // Other matrices keep the outline route: the charstrings are then not in the written units.
        double m[6];
        if (!cffMatrix(dict, usual, m) || !thousandth(m)) return false;
        XlatFontDict fd;
        FontCffIndex subrs;
        if (!readCffPrivate(c, n, fontCffDictFind(dict, 18), &fd, &subrs)) return false;
        out->fd = fd;
        out->fds.assign(1, fd);
        out->fdSubrs.assign(1, subrs);
        out->t2.localSubrs = subrs;
        return true;
    }
    // CID-keyed: each font of FDArray with its Private DICT, and the FD of each glyph from FDSelect.
    // The top matrix with each FD's must give the thousandth, as for a name-keyed program.
    double top6[6];
    if (!cffMatrix(dict, identity, top6)) return false;
    const FontCffDictEntry* fda = fontCffDictFind(dict, 1236);
    const FontCffDictEntry* fds = fontCffDictFind(dict, 1237);
    if (!fda || fda->count != 1 || !(fda->operands[0] >= 0 && fda->operands[0] < double(n)) || !fds || fds->count != 1 ||
        !(fds->operands[0] >= 0 && fds->operands[0] < double(n)))
        return false;
    FontCffIndex fdArray;
    if (!fontCffReadIndex(c, n, size_t(fda->operands[0]), &fdArray, &end)) return false;
    if (fdArray.count < 1 || fdArray.count > 256) return false;
    for (int32_t k = 0; k < fdArray.count; ++k) {
        const uint8_t* fdBytes;
        size_t fdLength;
        std::vector<FontCffDictEntry> fdDict;
        if (!fontCffIndexEntry(&fdArray, k, &fdBytes, &fdLength) || !fontCffReadDict(fdBytes, fdLength, &fdDict)) return false;
        double fm[6], product[6];
        if (!cffMatrix(fdDict, usual, fm)) return false;
        product[0] = fm[0] * top6[0] + fm[1] * top6[2];
        product[1] = fm[0] * top6[1] + fm[1] * top6[3];
        product[2] = fm[2] * top6[0] + fm[3] * top6[2];
        product[3] = fm[2] * top6[1] + fm[3] * top6[3];
        product[4] = fm[4] * top6[0] + fm[5] * top6[2] + top6[4];
        product[5] = fm[4] * top6[1] + fm[5] * top6[3] + top6[5];
        if (!thousandth(product)) return false;
        XlatFontDict fd;
        FontCffIndex subrs;
        if (!readCffPrivate(c, n, fontCffDictFind(fdDict, 18), &fd, &subrs)) return false;
        out->fds.push_back(fd);
        out->fdSubrs.push_back(subrs);
    }
    const size_t sel = size_t(fds->operands[0]);
    out->fdSelect.assign(size_t(glyphs), 0);
    if (sel >= n) return false;
    if (c[sel] == 0) {
        if (size_t(glyphs) > n - sel - 1) return false;
        for (int32_t g = 0; g < glyphs; ++g) out->fdSelect[size_t(g)] = c[sel + 1 + size_t(g)];
    } else if (c[sel] == 3) {
        if (n - sel < 3) return false;
        const uint32_t ranges = fontReadU16BE(c + sel + 1);
        // format, nRanges, the ranges of three bytes and the sentinel.
        if (ranges == 0 || n - sel < 5 + size_t(ranges) * 3) return false;
        const uint8_t* r = c + sel + 3;
        const uint32_t sentinel = fontReadU16BE(r + size_t(ranges) * 3);
        if (fontReadU16BE(r) != 0 || sentinel < uint32_t(glyphs)) return false;
        for (uint32_t k = 0; k < ranges; ++k) {
            const uint32_t first = fontReadU16BE(r + 3 * k), last = fontReadU16BE(r + 3 * (k + 1));
            if (last < first) return false;
            for (uint32_t g = first; g < last && g < uint32_t(glyphs); ++g) out->fdSelect[g] = r[3 * k + 2];
        }
    } else {
        return false;
    }
    for (uint8_t f : out->fdSelect)
        if (f >= out->fds.size()) return false;
    out->cidKeyed = true;
    out->fd = out->fds[0];
    out->t2.localSubrs = out->fdSubrs[0];
    return true;
}

// A seac component's charstring index: its CharStrings value in the interpreter's font.
struct SeacLookup {
    VmContext* ctx;
    VmValue charStrings;
};
int32_t seacIndex(void* user, const char* glyphName) {
    auto* l = static_cast<SeacLookup*>(user);
    if (!vmIsType(l->charStrings, VT_DICT)) return -1;
    const VmValue name = nameIntern(l->ctx, glyphName, std::strlen(glyphName));
    if (vmIsCode(name)) return -1;
    const VmValue v = dictGet(l->ctx, vmDictOf(l->charStrings), name);
    return vmIsInt(v) ? vmIntOf(v) : -1;
}

// Whether an encrypted Type 1 charstring (lenIV 0) calls the flex OtherSubrs (0 and 1): the last
// number before callothersubr names the one called.
bool callsFlex(const std::vector<uint8_t>& encrypted) {
    uint16_t r = 4330;
    auto next = [&](size_t k) {
        const uint8_t c = encrypted[k];
        const uint8_t v = uint8_t(c ^ (r >> 8));
        r = uint16_t((c + r) * 52845u + 22719u);
        return v;
    };
    bool number = false;
    int64_t top = 0;
    for (size_t k = 0; k < encrypted.size();) {
        const uint8_t v = next(k++);
        if (v >= 32) {
            number = true;
            if (v <= 246) {
                top = int64_t(v) - 139;
            } else if (v <= 254) {
                if (k >= encrypted.size()) return false;
                const int64_t w = next(k++);
                top = v <= 250 ? (int64_t(v) - 247) * 256 + w + 108 : -(int64_t(v) - 251) * 256 - w - 108;
            } else {
                if (k + 4 > encrypted.size()) return false;
                uint32_t u = 0;
                for (int j = 0; j < 4; ++j) u = (u << 8) | next(k++);
                top = int32_t(u);
            }
            continue;
        }
        if (v == 12) {
            if (k >= encrypted.size()) return false;
            if (next(k++) == 16 && number && (top == 0 || top == 1)) return true;
        }
        number = false;
    }
    return false;
}

// The codes of a seac in a plain Type 1 charstring (the last two operands before 12 6).
bool seacCodes(const std::vector<uint8_t>& encrypted, int32_t* base, int32_t* accent) {
    std::vector<uint8_t> p(encrypted.size());
    uint16_t r = 4330;
    for (size_t k = 0; k < encrypted.size(); ++k) {
        const uint8_t c = encrypted[k];
        p[k] = uint8_t(c ^ (r >> 8));
        r = uint16_t((c + r) * 52845u + 22719u);
    }
    std::vector<int32_t> stack;
    for (size_t k = 0; k < p.size();) {
        const uint8_t b = p[k];
        if (b >= 32) {
            int32_t v;
            if (b <= 246) v = b - 139, k += 1;
            else if (b <= 250) {
                if (k + 1 >= p.size()) return false;
                v = (b - 247) * 256 + p[k + 1] + 108, k += 2;
            } else if (b <= 254) {
                if (k + 1 >= p.size()) return false;
                v = -(b - 251) * 256 - p[k + 1] - 108, k += 2;
            } else {
                if (k + 4 >= p.size()) return false;
                v = int32_t((uint32_t(p[k + 1]) << 24) | (uint32_t(p[k + 2]) << 16) | (uint32_t(p[k + 3]) << 8) | p[k + 4]);
                k += 5;
            }
            stack.push_back(v);
            continue;
        }
        if (b == 12) {
            if (k + 1 >= p.size()) return false;
            if (p[k + 1] == 6 && stack.size() >= 2) {
                *base = stack[stack.size() - 2];
                *accent = stack.back();
                return true;
            }
            k += 2;
        } else {
            k += 1;
        }
        stack.clear();
    }
    return false;
}

bool needsMetrics(const XlatGlyphInfo& g, bool vertical) {
    if (g.w0y != 0 || g.w0x < 0 || g.llx > g.urx || g.lly > g.ury) return true;
    return vertical && (g.w1x != g.w0x || g.w1y != g.w0y || g.vx != 0 || g.vy != 0);
}

XlatMetrics metricsOf(const XlatGlyphInfo& g) {
    XlatMetrics m;
    m.w0x = g.w0x, m.w0y = g.w0y, m.llx = g.llx, m.lly = g.lly, m.w1x = g.w1x, m.w1y = g.w1y;
    m.vx = g.vx, m.vy = g.vy, m.urx = g.urx, m.ury = g.ury;
    return m;
}

// A glyph entry of the record for the key with data, as the capture counts one found. A dataless
// entry of this code stands only while a later entry of the key with data qualifies; otherwise it
// is dropped, so that the glyph captured now is the code's one entry.
bool found(XlatFontRecord& r, const XlatGlyphKey& key, int32_t code) {
    auto qualifies = [&](const XlatGlyph& g) {
        const bool sameWidth = g.code >= 0 && g.code < 256 && code >= 0 && code < 256 && r.widths[g.code] == r.widths[code];
        return g.length >= 0 && (g.code == code || r.cidKeyed || sameWidth);
    };
    for (auto it = r.glyphs.begin(); it != r.glyphs.end();) {
        if (!(it->key == key)) {
            ++it;
            continue;
        }
        if (qualifies(*it)) return true;
        if (it->length < 0 && it->code == code) {
            bool later = false;
            for (auto next = std::next(it); next != r.glyphs.end() && !later; ++next)
                later = next->key == key && qualifies(*next);
            if (later) return true;
            it = r.glyphs.erase(it);
            continue;
        }
        ++it;
    }
    return false;
}

// Glyph entries of Type 1 charstrings: the glyph's and, for a seac, its two components.
int captureType1(XlatFontTable* t, VmContext* ctx, int32_t n, FontData* fd, const XlatGlyphKey& key, int32_t code, int depth) {
    XlatFontRecord* r = &t->fonts[size_t(n)];
    if (!vmIsType(fd->charStrings, VT_DICT)) return 0;
    const VmValue name = nameIntern(ctx, key.text.data(), key.text.size());
    if (vmIsCode(name)) return int(name);
    std::vector<uint8_t> data;
    if (!reencrypt(dictGet(ctx, vmDictOf(fd->charStrings), name), fd->lenIV, &data)) return 0;
    // The program record holds the font's Subrs, copied once.
    XlatFontRecord* program = r->base >= 0 && size_t(r->base) < t->fonts.size() ? &t->fonts[size_t(r->base)] : r;
    if (program->subrs.empty() && vmIsType(fd->subrs, VT_ARRAY)) {
        const VmArray* a = vmArr(fd->subrs);
        const int64_t count = std::min<int64_t>(a->h.length, kMaxSubrs);
        program->subrs.resize(size_t(count));
        for (int64_t k = 0; k < count; ++k) {
            reencrypt(a->elems[k], fd->lenIV, &program->subrs[size_t(k)]);
            if (callsFlex(program->subrs[size_t(k)])) program->flex = true;
        }
    }
    // The flex OtherSubrs the charstrings call are written with the font (and FlxProc with the procsets).
    if (program->flex || callsFlex(data)) program->flex = r->flex = true;
    int32_t base = -1, accent = -1;
    const bool seac = depth == 0 && seacCodes(data, &base, &accent);
    XlatGlyph g;
    g.key = key;
    g.code = code;
    g.data = std::move(data);
    g.length = int32_t(g.data.size());
    r->glyphs.push_front(std::move(g));
    if (seac) {
        const VmValue std = dictStackLookupSysName(ctx, SN_StandardEncoding);
        for (int32_t c : {base, accent}) {
            if (!vmIsType(std, VT_ARRAY) || c < 0 || c >= vmArr(std)->h.length || !vmIsName(vmArr(std)->elems[c])) continue;
            const XlatGlyphKey k = XlatGlyphKey::name(textOf(vmArr(std)->elems[c]));
            if (found(t->fonts[size_t(n)], k, -1)) continue;
            bool any = false;
            for (const XlatGlyph& e : t->fonts[size_t(n)].glyphs) any = any || (e.key == k && e.length >= 0);
            if (!any)
                if (int e = captureType1(t, ctx, n, fd, k, -1, depth + 1)) return e;
        }
    }
    return 0;
}

// A plain Type 1 charstring number at p[k] (k moved past it); false at an operator or the end.
bool t1Number(const std::vector<uint8_t>& p, size_t* k, int32_t* v) {
    if (*k >= p.size() || p[*k] < 32) return false;
    const uint8_t b = p[*k];
    if (b <= 246) {
        *v = b - 139;
        *k += 1;
    } else if (b <= 254) {
        if (*k + 1 >= p.size()) return false;
        *v = b <= 250 ? (b - 247) * 256 + p[*k + 1] + 108 : -(b - 251) * 256 - p[*k + 1] - 108;
        *k += 2;
    } else {
        if (*k + 4 >= p.size()) return false;
        *v = int32_t(fontReadU32BE(p.data() + *k + 1));
        *k += 5;
    }
    return true;
}

// An encrypted Type 1 charstring (lenIV 0) with the width of its leading hsbw or sbw replaced;
// false when it does not begin with one.
bool rewidth(std::vector<uint8_t>* encrypted, float width) {
    if (!(std::fabs(width) < 32767)) return false;
    std::vector<uint8_t> p(encrypted->size());
    uint16_t r = 4330;
    for (size_t k = 0; k < encrypted->size(); ++k) {
        const uint8_t c = (*encrypted)[k];
        p[k] = uint8_t(c ^ (r >> 8));
        r = uint16_t((c + r) * 52845u + 22719u);
    }
    size_t k = 0, starts[5] = {};
    int32_t v, count = 0;
    while (count < 5) {
        starts[count] = k;
        if (!t1Number(p, &k, &v)) break;
        ++count;
    }
    // hsbw: sbx wx; sbw: sbx sby wx wy.
    int32_t at;
    if (count == 2 && k < p.size() && p[k] == 13) at = 1;
    else if (count == 4 && k + 1 < p.size() && p[k] == 12 && p[k + 1] == 7) at = 2;
    else return false;
    XlatCharOut w;
    xlatEmitNumber(&w, int32_t(std::lround(double(width) * 65536)));
    std::vector<uint8_t> out(p.begin(), p.begin() + std::ptrdiff_t(starts[at]));
    out.insert(out.end(), w.bytes.begin(), w.bytes.end());
    out.insert(out.end(), p.begin() + std::ptrdiff_t(starts[at + 1]), p.end());
    if (out.size() > size_t(kMaxCharstring)) return false;
    encrypted->resize(out.size());
    fontCharstringEncrypt(out.data(), encrypted->data(), out.size());
    return true;
}

// Whether code lies within the Widths of the font's PDF font dictionary (FirstChar and Widths).
bool withinPdfWidths(VmContext* ctx, VmDict* font, int32_t code) {
    if (!font) return false;
    const VmValue pdf = dictGetSysName(ctx, font, SN_PDFFontDict);
    if (!vmIsType(pdf, VT_DICT)) return false;
    const VmValue widths = dictGetSysName(ctx, vmDictOf(pdf), SN_Widths);
    const VmValue first = dictGetSysName(ctx, vmDictOf(pdf), SN_FirstChar);
    if (!vmIsType(widths, VT_ARRAY) || !vmIsInt(first)) return false;
    const int64_t lo = vmIntOf(first), n = vmArr(widths)->h.length;
    return n > 0 && code >= lo && code <= lo + n - 1;
}

int recaptureNotdef(XlatFontTable* t, VmContext* ctx, int32_t n, int32_t code, FontRec* fr, FontData* fd, float width) {
    XlatFontRecord& r = t->fonts[size_t(n)];
    constexpr float kUnknown = -32768.0f;
    if (r.kind != kXlatType1 || code < 1 || code > 255 || !fd || !vmIsType(fd->charStrings, VT_DICT)) return 0;
    if (r.widths[0] != kUnknown || r.widths[code] == kUnknown) return 0;
    // Code 0 stays the encoding's .notdef; a PDF font's own width for the code needs no change.
    if (!r.encoding[0].isNotdef() || withinPdfWidths(ctx, fr ? fr->dict : nullptr, code)) return 0;
    std::vector<uint8_t> data;
    if (!reencrypt(dictGet(ctx, vmDictOf(fd->charStrings), nameIntern(ctx, ".notdef", 7)), fd->lenIV, &data) ||
        !rewidth(&data, width))
        return 0;
    r.glyphs.remove_if([](const XlatGlyph& g) { return g.code == 0 && g.key.isNotdef(); });
    XlatGlyph g;
    g.key = XlatGlyphKey::name(".notdef");
    g.code = 0;
    g.data = std::move(data);
    g.length = int32_t(g.data.size());
    r.glyphs.push_front(std::move(g));
    r.widths[0] = r.widths[code];
    r.dirty = true;
    return 10;
}

// Three tables of the record's font data (a collection's member by its directory): their places, false
// when the directory or one of them is not within the data.
struct SfntTables {
    size_t at[3] = {0, 0, 0}, length[3] = {0, 0, 0};
};
bool sfntTables(const XlatFontRecord& r, const char* const (&tags)[3], SfntTables* out) {
    const std::vector<uint8_t>& d = r.sfnts;
    const size_t base = d.size() >= 4 && std::memcmp(d.data(), "ttcf", 4) == 0 ? r.collectionOffset : 0;
    if (base > d.size() || d.size() - base < 12) return false;
    const uint32_t count = fontReadU16BE(d.data() + base + 4);
    if ((d.size() - base - 12) / 16 < count) return false;
    bool have[3] = {false, false, false};
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = d.data() + base + 12 + 16 * size_t(i);
        for (int k = 0; k < 3; ++k)
            if (std::memcmp(e, tags[k], 4) == 0) {
                out->at[k] = fontReadU32BE(e + 8);
                out->length[k] = fontReadU32BE(e + 12);
                have[k] = out->at[k] <= d.size() && out->length[k] <= d.size() - out->at[k];
            }
    }
    return have[0] && have[1] && have[2];
}

// The bytes of TrueType glyph index in the record's font data (loca and glyf); false when the
// range is not within the data.
bool trueTypeGlyph(const XlatFontRecord& r, int32_t index, std::vector<uint8_t>* out) {
    const uint8_t* d = r.sfnts.data();
    SfntTables t;
    if (index < 0 || !sfntTables(r, {"head", "loca", "glyf"}, &t) || t.length[0] < 54) return false;
    if (r.glyphCount > 0 && index >= r.glyphCount) return false;
    const bool longOffsets = fontReadU16BE(d + t.at[0] + 50) == 1;
    const size_t k = size_t(index);
    size_t a, b;
    if (longOffsets) {
        if (t.length[1] < 4 * k + 8) return false;
        a = fontReadU32BE(d + t.at[1] + 4 * k);
        b = fontReadU32BE(d + t.at[1] + 4 * k + 4);
    } else {
        if (t.length[1] < 2 * k + 4) return false;
        a = 2 * size_t(fontReadU16BE(d + t.at[1] + 2 * k));
        b = 2 * size_t(fontReadU16BE(d + t.at[1] + 2 * k + 2));
    }
    if (b < a || b > t.length[2]) return false;
    out->assign(d + t.at[2] + a, d + t.at[2] + b);
    return true;
}

// The hmtx advance of a glyph index (the last long metric for an index past them) and the units per em
// of the record's font data; false when the tables are not within the data.
bool hmtxAdvance(const XlatFontRecord& r, int32_t index, int32_t* advance, int32_t* unitsPerEm) {
    const uint8_t* d = r.sfnts.data();
    SfntTables t;
    if (index < 0 || !sfntTables(r, {"head", "hhea", "hmtx"}, &t) || t.length[0] < 20 || t.length[1] < 36) return false;
    const uint32_t metrics = fontReadU16BE(d + t.at[1] + 34);
    if (metrics == 0) return false;
    const size_t k = std::min<size_t>(size_t(index), metrics - 1);
    if (t.length[2] < 4 * k + 2) return false;
    *advance = int32_t(fontReadU16BE(d + t.at[2] + 4 * k));
    *unitsPerEm = int32_t(fontReadU16BE(d + t.at[0] + 18));
    return true;
}

// A TrueType glyph entry with its composite's components; glyph 0 first in a record without glyphs.
// The glyphs' bytes from loca and glyf are kept for an embedded record, one whose glyphs come from a
// GlyphDirectory, or with the interpreter's TrueType option (keepBytes); else the entries hold none.
int captureTrueType(XlatFontRecord& r, const XlatGlyphKey& key, int32_t code, int32_t index, bool keepBytes) {
    keepBytes = keepBytes || r.embed || r.glyphDirectory;
    if (r.glyphs.empty()) {
        XlatGlyph zero;
        zero.key = r.kind == kXlatCid2 ? XlatGlyphKey::integer(0) : XlatGlyphKey::name(".notdef");
        zero.code = 0;
        zero.outIndex = 0;
        if (!trueTypeGlyph(r, 0, &zero.data)) return E_invalidfont;
        if (!keepBytes) zero.data.clear();
        zero.length = int32_t(zero.data.size());
        const std::vector<uint8_t> bytes = zero.data;
        r.glyphs.push_front(std::move(zero));
        if (xlatAddCompositeComponents(&r, bytes.data(), bytes.size()) == E_invalidfont) {
            for (XlatGlyph& e : r.glyphs)
                if (e.outIndex == 0 && e.code == 0) e.data.clear(), e.length = 0;
        }
    }
    if (index == 0) return 0;
    XlatGlyph g;
    g.key = key;
    g.code = code;
    g.outIndex = index;
    if (!trueTypeGlyph(r, index, &g.data)) return E_invalidfont;
    if (!keepBytes) g.data.clear();
    g.length = int32_t(g.data.size());
    const std::vector<uint8_t> bytes = g.data;
    r.glyphs.push_front(std::move(g));
    return xlatAddCompositeComponents(&r, bytes.data(), bytes.size());
}

int encodePath(const uint8_t* ops, int32_t opCount, const float* pts, int32_t pointCount, float width, float scale,
               std::vector<uint8_t>* encrypted, float widthY = 0) {
    XlatCharOut out;
    auto whole = [&](float v) -> int32_t {
        const double d = std::nearbyint(double(v) * double(scale));
        return d > 32000 ? 32000 : d < -32000 ? -32000 : int32_t(d);
    };
    auto number = [&](int32_t v) { xlatEmitNumber(&out, int32_t(uint32_t(v) << 16)); };
    auto op = [&](uint8_t b) { out.bytes.push_back(b); };
    // A vertical advance needs sbw; hsbw keeps it at 0.
    if (whole(widthY) == 0) {
        number(0);
        number(whole(width));
        op(13);  // hsbw
    } else {
        number(0), number(0);
        number(whole(width)), number(whole(widthY));
        op(12), op(7);  // sbw
    }
    // The shortest operator for each move, line and curve: a zero difference is not written.
    auto move = [&](int32_t dx, int32_t dy) {
        if (dx != 0 && dy == 0) number(dx), op(22);       // hmoveto
        else if (dx == 0 && dy != 0) number(dy), op(4);   // vmoveto
        else number(dx), number(dy), op(21);               // rmoveto (0 0 too)
    };
    auto line = [&](int32_t dx, int32_t dy) {
        if (dy == 0) number(dx), op(6);                    // hlineto
        else if (dx == 0) number(dy), op(7);               // vlineto
        else number(dx), number(dy), op(5);                // rlineto
    };
    auto curve = [&](const int32_t d[6]) {
        if (d[1] == 0 && d[4] == 0) number(d[0]), number(d[2]), number(d[3]), number(d[5]), op(31);       // hvcurveto
        else if (d[0] == 0 && d[5] == 0) number(d[1]), number(d[2]), number(d[3]), number(d[4]), op(30);  // vhcurveto
        else {
            for (int k = 0; k < 6; ++k) number(d[k]);
            op(8);  // rrcurveto
        }
    };
    int32_t x = 0, y = 0, startX = 0, startY = 0;  // the current point: the last one an operator reached
    bool open = false;
    int32_t at = 0;  // points used
    for (int32_t k = 0; k < opCount; ++k) {
        const uint8_t o = ops[k];
        const int32_t need = o == 'C' ? 3 : (o == 'M' || o == 'L') ? 1 : 0;
        if (o != 'M' && o != 'L' && o != 'C' && o != 'Z') return E_rangecheck;
        if (need > pointCount - at) return E_rangecheck;
        if (o == 'M') {
            if (open) op(9);
            const int32_t nx = whole(pts[2 * at]), ny = whole(pts[2 * at + 1]);
            move(nx - x, ny - y);
            x = startX = nx, y = startY = ny;
            open = true;
        } else if (o == 'L') {
            const int32_t nx = whole(pts[2 * at]), ny = whole(pts[2 * at + 1]);
            // A line back to the start is the closepath's; the current point stays where the last
            // operator left it (closepath of a charstring does not move it).
            const bool closing = nx == startX && ny == startY && (k + 1 == opCount || ops[k + 1] == 'Z' || ops[k + 1] == 'M');
            if (!closing && (nx != x || ny != y)) {
                line(nx - x, ny - y);
                x = nx, y = ny;
            }
        } else if (o == 'C') {
            int32_t px = x, py = y, d[6];
            for (int32_t p = 0; p < 3; ++p) {
                const int32_t nx = whole(pts[2 * (at + p)]), ny = whole(pts[2 * (at + p) + 1]);
                d[2 * p] = nx - px, d[2 * p + 1] = ny - py;
                px = nx, py = ny;
            }
            curve(d);
            x = px, y = py;
        } else if (open) {
            op(9);
            open = false;
        }
        at += need;
        if (out.bytes.size() > 65535) return E_limitcheck;
    }
    if (open) op(9);
    op(14);  // endchar
    if (out.bytes.size() > 65535) return E_limitcheck;
    encrypted->resize(out.bytes.size());
    fontCharstringEncrypt(out.bytes.data(), encrypted->data(), out.bytes.size());
    return 0;
}

// The outline as a path of the glyph's own space: a line or curve from the current point, an end of
// subpath before each later move, a close back to the contour's start.
PathObj* outlinePath(VmContext* ctx, const FontOutline& o) {
    PathObj* p = pathNew(ctx, 16);
    if (!p) return nullptr;
    float cur[2] = {0, 0}, start[2] = {0, 0};
    bool open = false;
    int32_t at = 0;
    for (int32_t k = 0; k < o.opCount; ++k) {
        const uint8_t op = o.ops[k];
        const float* q = o.points + 2 * at;
        PathSlot* s = nullptr;
        if (op == 'M') {
            if (open && !(s = pathAppendSegment(ctx, p, SEG_END))) break;
            cur[0] = start[0] = q[0], cur[1] = start[1] = q[1];
            open = false;
            at += 1;
            continue;
        }
        if (op == 'L') {
            if (!(s = pathAppendSegment(ctx, p, SEG_LINE))) break;
            s->p[0] = cur[0], s->p[1] = cur[1], s->p[2] = q[0], s->p[3] = q[1];
            cur[0] = q[0], cur[1] = q[1];
            open = true;
            at += 1;
        } else if (op == 'C') {
            if (!(s = pathAppendSegment(ctx, p, SEG_CURVE))) break;
            s[0].p[0] = cur[0], s[0].p[1] = cur[1], s[0].p[2] = q[0], s[0].p[3] = q[1];
            s[1].p[0] = q[2], s[1].p[1] = q[3], s[1].p[2] = q[4], s[1].p[3] = q[5];
            cur[0] = q[4], cur[1] = q[5];
            open = true;
            at += 3;
        } else if (op == 'Z') {
            if (!open) continue;
            if (!(s = pathAppendSegment(ctx, p, SEG_CLOSE))) break;
            s->p[0] = cur[0], s->p[1] = cur[1], s->p[2] = start[0], s->p[3] = start[1];
            cur[0] = start[0], cur[1] = start[1];
            open = false;
        } else {
            pathRelease(ctx, p);
            return nullptr;
        }
    }
    return p;
}

}  // namespace

int xlatDrawThroughOutlineCapture(XlatFontTable* t, VmContext* ctx, const FontOutline& o, const Xlat42Glyph& glyph) {
    PathObj* path = outlinePath(ctx, o);
    if (!path) return E_VMerror;
    GsState* gs = gsCurrent(ctx);
    DeviceNode* node = nullptr;
    DeviceNode local{};
    DeviceDescriptor localDesc{};
    int e = 0;
    if (gs && gs->chain) {
        e = devPush(ctx, xlatOutlineCaptureDescriptor());
        if (!e) node = gs->chain;
    } else {
        // A job without a device chain: the layer on its own.
        localDesc = *xlatOutlineCaptureDescriptor();
        local.refs = 1;
        local.desc = &localDesc;
        node = &local;
        e = localDesc.open(ctx, node);
    }
    if (e) {
        pathRelease(ctx, path);
        return e;
    }
    XlatFontTable* table = t;
    e = node->desc->control(ctx, kXlatControlCaptureBegin, &table, sizeof table, node);
    if (!e) e = node->desc->control(ctx, kXlatControlCaptureGlyph, const_cast<Xlat42Glyph*>(&glyph), sizeof glyph, node);
    if (!e) e = node->desc->setPath(ctx, path, 0, node);
    if (!e) e = node->desc->fill(ctx, node);
    pathRelease(ctx, path);
    int closed = 0;
    if (node == &local) closed = localDesc.close(ctx, node);
    else if (gs->chain == node) closed = devPop(ctx);
    else devRemoveNode(ctx, node);
    return e ? e : closed;
}

namespace {

int capture(XlatFontTable* t, VmContext* ctx, const XlatGlyphInfo& g, int32_t* index) {
    if (t->suppressCapture) return 0;
    XlatFontSource src;
    if (int e = xlatFontSourceOf(ctx, g.font, &src)) return e;
    const bool vertical = g.wmode == 1;
    int32_t n = -1;
    if (int e = xlatRegisterFont(t, ctx, vertical, vertical, &n, src)) return e;
    if (index) *index = n;
    // Code and key.
    int32_t code = -1;
    XlatGlyphKey key;
    auto keyOf = [](VmValue v) {
        if (vmIsName(v)) return XlatGlyphKey::name(textOf(v));
        if (vmIsInt(v)) return XlatGlyphKey::integer(vmIntOf(v));
        return XlatGlyphKey{};
    };
    if (vmIsInt(g.key)) {
        code = vmIntOf(g.key);
        key = keyOf(g.secondKey);
    } else {
        key = keyOf(g.key);
        code = t->currentCode;
        if (code < 0 && key.kind == XlatGlyphKey::Name)
            for (size_t c = 0; c < src.encoding.size() && code < 0; ++c)
                if (src.encoding[c] == key.text) code = int32_t(c);
    }
    XlatFontRecord& r = t->fonts[size_t(n)];
    // Metrics, the width transformed as a distance by the font matrix.
    const bool vert = r.hasWMode && r.vertical;
    const float wx = vert ? g.w1x : g.w0x, wy = vert ? g.w1y : g.w0y;
    const float* m = r.fontMatrix;
    const float tx = m[0] * wx + m[2] * wy, ty = m[1] * wx + m[3] * wy;
    if (!std::isfinite(tx) || !std::isfinite(ty)) return E_rangecheck;
    const bool needed = needsMetrics(g, vert);
    // A code outside the font's codes records no metrics; its glyph is still captured.
    if (r.cidKeyed) {
        if (needed && code >= 0 && !r.cidMetrics.count(code)) r.cidMetrics[code] = metricsOf(g);
    } else if (code >= 0 && code <= 255) {
        if (needed && !r.codeMetrics.count(code)) r.codeMetrics[code] = metricsOf(g);
        r.widths[code] = tx;
        // A Type 1 font takes its glyph names from its Encoding: an integer key at a code the Encoding
        // names is that glyph.
        if (key.kind == XlatGlyphKey::Integer && r.kind == kXlatType1 && vmIsType(g.font, VT_DICT)) {
            const VmValue enc = dictGetSysName(ctx, vmDictOf(g.font), SN_Encoding);
            const VmValue name = vmIsType(enc, VT_ARRAY) && code < vmArr(enc)->h.length ? vmArr(enc)->elems[code] : VM_EMPTY;
            if (vmIsName(name) && textOf(name) != ".notdef") key = XlatGlyphKey::name(textOf(name));
        }
        if (key.kind == XlatGlyphKey::Integer) {
            if (r.encoding[code].kind != XlatGlyphKey::Name || r.encoding[code].text == ".notdef") {
                char b[16];
                std::snprintf(b, sizeof b, "g%02x", unsigned(key.value));
                r.encoding[code] = XlatGlyphKey::name(b);
            }
        } else if (key.kind == XlatGlyphKey::Name) {
            r.encoding[code] = key;
        }
    }
    if (!r.embed && !(t->options & kXlatOptAllFonts)) {
        ++t->glyphCount;
        return 0;
    }
    FontRec* fr = fontRecOf(g.font);
    FontData* fd = fr ? fr->data : nullptr;
    if (r.kind == kXlatType1 && key.kind == XlatGlyphKey::Name && fd) {
        // A name without a charstring is shown as .notdef.
        if (!vmIsType(fd->charStrings, VT_DICT) ||
            vmIsType(dictGet(ctx, vmDictOf(fd->charStrings), nameIntern(ctx, key.text.data(), key.text.size())), VT_STRING) == false)
            key = XlatGlyphKey::name(".notdef");
        // With the .notdef width rule, a .notdef whose width is not code 0's is captured again, first
        // as code 0's own when that width is still unknown.
        const bool notdefRule = key.isNotdef() && xlatNotdefWidthRule(t, ctx);
        bool known = found(r, key, code);
        if (known && notdefRule && code >= 0 && code <= 255 && r.widths[code] != r.widths[0]) {
            bool atCode = false;
            for (const XlatGlyph& e : r.glyphs) atCode = atCode || (e.code == code && e.key == key && e.length >= 0);
            known = atCode;
        }
        if (known) {
            if (g.flags & 1) ++t->glyphCount;
            return 0;
        }
        if (notdefRule) {
            const int e = recaptureNotdef(t, ctx, n, code, fr, fd, g.w0x);
            if (e == 10) {
                ++t->glyphCount;
                return 0;
            }
            if (e) return e;
        }
        if (!key.isNotdef()) {
            if (int e = xlatAddSameGlyphCodes(t, n, code, key, ctx, g.font, xlatNotdefWidthRule(t, ctx))) return e;
            xlatMarkFontDirty(t, n);
        }
        if (int e = captureType1(t, ctx, n, fd, key, code, 0)) return e;
        t->fonts[size_t(n)].dirty = true;
    } else if ((r.kind == kXlatType42 || r.kind == kXlatCid2) && (t->options & kXlatOptType42) && !r.cffOutlines &&
               !r.sfnts.empty()) {
        // The glyph index: a CharStrings value of a name, else the integer key (a CID or index).
        int32_t glyph = key.kind == XlatGlyphKey::Integer ? key.value : 0;
        if (key.kind == XlatGlyphKey::Name && fr && fr->dict) {
            const VmValue cs = dictGetSysName(ctx, fr->dict, SN_CharStrings);
            const VmValue v = vmIsType(cs, VT_DICT) ? dictGet(ctx, vmDictOf(cs), nameIntern(ctx, key.text.data(), key.text.size()))
                                                    : VM_EMPTY;
            if (vmIsInt(v)) glyph = vmIntOf(v);
            else key = XlatGlyphKey::name(".notdef");
        }
        // A CID through the font's CIDMap (none: the CID is the glyph index).
        if (r.kind == kXlatCid2 && key.kind == XlatGlyphKey::Integer && fd && !fd->cidToGlyph.empty())
            glyph = key.value >= 0 && size_t(key.value) < fd->cidToGlyph.size() ? fd->cidToGlyph[size_t(key.value)] : 0;
        if (r.kind == kXlatType42 && glyph == 0) key = XlatGlyphKey::name(".notdef");
        if (found(r, key, code)) {
            if (g.flags & 1) ++t->glyphCount;
            return 0;
        }
        if (r.kind == kXlatType42 && key.kind == XlatGlyphKey::Name && !key.isNotdef()) {
            if (int e = xlatAddSameGlyphCodes(t, n, code, key, ctx, g.font, xlatNotdefWidthRule(t, ctx))) return e;
            xlatMarkFontDirty(t, n);
        }
        if (int e = captureTrueType(t->fonts[size_t(n)], key, code, glyph, ctx && (ctx->options2 & CO2_TRUETYPE_BYTES)))
            return e;
        XlatFontRecord& captured = t->fonts[size_t(n)];
        captured.dirty = true;
        // With the .notdef width rule, a glyph shown at another advance than its hmtx entry marks the hmtx.
        int32_t advance = 0, unitsPerEm = 0;
        if (captured.kind == kXlatType42 && xlatNotdefWidthRule(t, ctx) && hmtxAdvance(captured, glyph, &advance, &unitsPerEm) &&
            std::lround(double(g.w0x) * unitsPerEm) != advance)
            captured.hmtxChanged = true;
    } else if ((r.kind == kXlatType42 || r.kind == kXlatCid2) && (!(t->options & kXlatOptType42) || r.cffOutlines) && fr) {
        // Converted to Type 1: the outline the interpreter builds, encoded as a charstring.
        VmValue selector = 0;
        if (key.kind == XlatGlyphKey::Name) {
            selector = nameIntern(ctx, key.text.data(), key.text.size());
            const VmValue cs = fr->dict ? dictGetSysName(ctx, fr->dict, SN_CharStrings) : VM_EMPTY;
            if (!vmIsType(cs, VT_DICT) || !vmIsInt(dictGet(ctx, vmDictOf(cs), selector))) {
                key = XlatGlyphKey::name(".notdef");
                selector = nameIntern(ctx, ".notdef", 7);
            }
        } else if (key.kind == XlatGlyphKey::Integer) {
            int32_t glyph = key.value;
            if (r.kind == kXlatCid2 && fd && !fd->cidToGlyph.empty())
                glyph = glyph >= 0 && size_t(glyph) < fd->cidToGlyph.size() ? fd->cidToGlyph[size_t(glyph)] : 0;
            selector = vmInt(glyph);
        }
        if (!selector || vmIsCode(selector)) {
            ++t->glyphCount;
            return 0;
        }
        if (found(r, key, code)) {
            if (g.flags & 1) ++t->glyphCount;
            return 0;
        }
        if (r.kind == kXlatType42 && key.kind == XlatGlyphKey::Name && !key.isNotdef()) {
            if (int e = xlatAddSameGlyphCodes(t, n, code, key, ctx, g.font, xlatNotdefWidthRule(t, ctx))) return e;
            xlatMarkFontDirty(t, n);
        }
        // A face of CFF outlines whose charstrings are in the written units: converted with their hints
        // (a CIDFontType 2's glyph index is the charstring's, each glyph under the FD FDSelect gives it).
        XlatFontRecord& cffRec = t->fonts[size_t(n)];
        if (cffRec.cffOutlines && (cffRec.kind == kXlatType42 || cffRec.kind == kXlatCid2) && fd && !fd->sfnt.empty() &&
            std::fabs(cffRec.scale - 1000.0f) < 0.01f) {
            XlatCffProgram cff;
            const VmValue cs = fr->dict ? dictGetSysName(ctx, fr->dict, SN_CharStrings) : VM_EMPTY;
            const VmValue gid = vmIsInt(selector) ? selector : vmIsType(cs, VT_DICT) ? dictGet(ctx, vmDictOf(cs), selector) : VM_EMPTY;
            // A Type 1 font has one Private: a Type 42 font over several FDs keeps its outlines.
            if (vmIsInt(gid) && readCffProgram(fd->sfnt.data(), fd->sfnt.size(), &cff) &&
                (cffRec.kind == kXlatCid2 || cff.fds.size() == 1)) {
                XlatFontRecord* program =
                    cffRec.base >= 0 && size_t(cffRec.base) < t->fonts.size() ? &t->fonts[size_t(cffRec.base)] : &cffRec;
                SeacLookup lookup{ctx, cs};
                const XlatCharStrings seac{seacIndex, &lookup};
                // The FD of a glyph, its local Subrs made current.
                auto select = [&cff](int32_t k) {
                    const int32_t f = k >= 0 && size_t(k) < cff.fdSelect.size() ? cff.fdSelect[size_t(k)] : 0;
                    cff.t2.localSubrs = cff.fdSubrs[size_t(f)];
                    return f;
                };
                // The first glyph of a program before its first writing brings the Private values, and the whole
                // font is converted once so that its Subrs hold every hint replacement before they are
                // written (later glyphs only call them).
                if (!program->hasPrivate && !program->writtenOnce && program->glyphs.empty()) {
                    program->fds = cff.fds;
                    program->priv = cff.fds[0].priv;
                    program->hasPrivate = true;
                    if (program->cidKeyed) program->fdBytes = cff.fds.size() > 1 ? 1 : 0;
                    // A glyph that fails drops the Subrs it made (the converter rebuilds its index of the others).
                    for (int32_t k = 0; k < cff.t2.charStrings.count; ++k) {
                        const int32_t f = select(k);
                        const int e = xlatConvertCffGlyph(program, program, -1, XlatGlyphKey{}, k, -1, &cff.t2, seac, f, true);
                        if (e == E_VMerror) return e;
                    }
                }
                XlatFontRecord& rec = t->fonts[size_t(n)];
                bool holdsData = false;
                for (const XlatGlyph& e : rec.glyphs) holdsData = holdsData || e.length >= 0;
                if (rec.fds.empty() && !holdsData && !program->fds.empty()) {
                    rec.fds = program->fds;
                    if (rec.cidKeyed) rec.fdBytes = program->fdBytes;
                }
                // The FD bytes of the record's glyphs are those of the program's FDs.
                if (!program->fds.empty() && program->fds.size() == cff.fds.size() && rec.fds.size() == cff.fds.size() &&
                    (!rec.cidKeyed || rec.fdBytes == program->fdBytes)) {
                    const size_t subrs = program->subrs.size();
                    const int32_t f = select(vmIntOf(gid));
                    const int e = xlatConvertCffGlyph(&rec, program, code, key, vmIntOf(gid), -1, &cff.t2, seac, f, false);
                    if (e == E_VMerror) return e;
                    // A written program cannot take a new Subr: such a glyph goes by its outline.
                    if (e == 0 && program->writtenOnce && program->subrs.size() != subrs) {
                        program->subrs.resize(subrs);
                        program->hintSubrs.clear();  // rebuilt from the Subrs by the next conversion
                        rec.glyphs.pop_front();
                    } else if (e == 0) {
                        rec.dirty = true;
                        ++t->glyphCount;
                        return 0;
                    }
                }
            }
        }
        // The glyph's outline drawn through the outline capture layer, which keeps it as a charstring.
        FontOutline o{};
        if (int e = fontGlyphOutline(ctx, fr, selector, &o)) return e;
        Xlat42Glyph glyph;
        glyph.record = n;
        glyph.code = code;
        glyph.key = key;
        glyph.width[0] = o.w[0];
        glyph.width[1] = o.w[1];
        glyph.deviceWidthY = o.w[1];
        glyph.pass = (g.flags & 2) != 0;
        if (int e = xlatDrawThroughOutlineCapture(t, ctx, o, glyph)) return e;
    } else if (r.kind == kXlatType3 || r.kind == kXlatCid1) {
        // A procedure's glyph: captured by the layer the translator installs, as the procedure draws.
        bool known = found(r, key, code);
        for (const XlatGlyph& e : r.glyphs)
            known = known || (r.kind == kXlatType3 && key.kind == XlatGlyphKey::Integer && e.code == key.value && e.length >= 0);
        if (known) {
            if (g.flags & 1) ++t->glyphCount;
            return 0;
        }
        if (key.kind == XlatGlyphKey::Name && !key.isNotdef()) {
            if (int e = xlatAddSameGlyphCodes(t, n, code, key, ctx, g.font, xlatNotdefWidthRule(t, ctx))) return e;
            xlatMarkFontDirty(t, n);
        }
        if (t->installType3)
            if (int e = t->installType3(t->installOwner, ctx, g, n)) return e;
    } else if (r.kind == kXlatCid0 && r.fds.empty() && key.kind == XlatGlyphKey::Integer && fr && fontRecType(fr) == 9 && fd) {
        // A CIDFont of Type 1 charstrings: the CID's outline in the CIDFont's space (its FD's matrix
        // applied), so that one FD serves every glyph.
        if (found(r, key, code)) {
            if (g.flags & 1) ++t->glyphCount;
            return 0;
        }
        const GlyphShape* shape = fontDataGlyph(ctx, fd, vmInt(key.value));
        if (!shape) return E_invalidfont;
        if (shape->error) return shape->error;
        XlatFontRecord& rec = t->fonts[size_t(n)];
        XlatGlyph entry;
        entry.key = key;
        entry.code = code;
        if (int e = encodePath(shape->ops.data(), int32_t(shape->ops.size()), shape->points.data(),
                               std::numeric_limits<int32_t>::max(), shape->w[0], rec.scale, &entry.data, shape->w[1]))
            return e;
        entry.data.insert(entry.data.begin(), size_t(rec.fdBytes), uint8_t(0));
        entry.length = int32_t(entry.data.size());
        rec.glyphs.push_front(std::move(entry));
        rec.dirty = true;
    }
    ++t->glyphCount;
    return 0;
}

}  // namespace

bool xlatReadCffProgram(const uint8_t* data, size_t length, XlatCffProgram* out) {
    try {
        return readCffProgram(data, length, out);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

int xlatRecaptureNotdef(XlatFontTable* table, VmContext* ctx, int32_t n, int32_t code, VmValue font, float width) {
    if (!table || n < 0 || size_t(n) >= table->fonts.size()) return E_rangecheck;
    FontRec* fr = fontRecOf(font);
    try {
        return recaptureNotdef(table, ctx, n, code, fr, fr ? fr->data : nullptr, width);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
}

bool xlatNotdefWidthRule(const XlatFontTable* table, const VmContext* ctx) {
    return table->notdefWidths && ctx && (ctx->options2 & CO2_NOTDEF_MATCHING);
}

int xlatCaptureGlyph(XlatFontTable* table, VmContext* ctx, const XlatGlyphInfo& info, int32_t* index) {
    try {
        return capture(table, ctx, info, index);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
}

// --- CMaps -----------------------------------------------------------------------------------------

namespace {

constexpr int kMaxUseCMap = 16;

uint32_t bytesValue(const uint8_t* b, int len) {
    uint32_t v = 0;
    for (int k = 0; k < len && k < 4; ++k) v = (v << 8) | b[k];
    return v;
}

XlatCMapRange rangeOf(const CMapRange& r) {
    XlatCMapRange x;
    x.bytes = uint8_t(r.len == 1 ? 1 : r.len == 2 ? 2 : 4);
    x.first = r.lo;
    x.span = r.hi >= r.lo ? r.hi - r.lo : 0;
    x.font = r.font;
    return x;
}

int captureCMap(XlatFontTable* t, VmContext* ctx, VmValue cmap, int depth) {
    t->procsets |= kXlatProcsetCid;
    if (!vmIsType(cmap, VT_DICT) || depth > kMaxUseCMap) return 0;
    VmDict* d = vmDictOf(cmap);
    const VmValue nameValue = dictGetSysName(ctx, d, SN_CMapName);
    if (!vmIsName(nameValue)) return 0;
    const std::string name = textOf(nameValue);
    const VmValue wm = dictGetSysName(ctx, d, SN_WMode);
    const uint32_t flags = (vmIsInt(wm) ? uint32_t(kXlatCMapHasWMode) : 0u) |
                           (vmIsInt(wm) && vmIntOf(wm) == 1 ? uint32_t(kXlatCMapVertical) : 0u);
    for (const XlatCMapRecord& c : t->cmaps)
        if (c.name == name && (c.flags & (kXlatCMapHasWMode | kXlatCMapVertical)) == flags) return 0;
    // The parent first, so that the output defines it before the CMap that uses it.
    const VmValue parent = dictGetSysName(ctx, d, SN_UseCMap);
    std::string parentName;
    if (vmIsType(parent, VT_DICT)) {
        if (int e = captureCMap(t, ctx, parent, depth + 1)) return e;
        const VmValue pn = dictGetSysName(ctx, vmDictOf(parent), SN_CMapName);
        if (vmIsName(pn)) parentName = textOf(pn);
    } else if (vmIsName(parent)) {
        parentName = textOf(parent);
    }
    std::shared_ptr<CMapTable> table;
    if (int e = cmapTableBuild(ctx, d, &table)) return e;
    XlatCMapRecord c;
    c.name = name;
    c.flags = flags;
    c.hasUsecmap = !parentName.empty();
    c.usecmap = parentName;
    if (!c.hasUsecmap)
        for (const CMapSpace& s : table->spaces) {
            XlatCMapRange r;
            r.bytes = uint8_t(s.len == 1 ? 1 : s.len == 2 ? 2 : 4);
            r.first = bytesValue(s.lo, s.len);
            const uint32_t last = bytesValue(s.hi, s.len);
            r.span = last >= r.first ? last - r.first : 0;
            c.codespace.push_back(r);
        }
    if (!table->layers.empty()) {  // the CMap's own ranges; those of its parents are the parents'
        for (const CMapRange& r : table->layers[0].cids) {
            c.cidRanges.push_back(rangeOf(r));
            c.cidFirst.push_back(r.cid);
        }
        for (const CMapRange& r : table->layers[0].notdefs) {
            c.notdefRanges.push_back(rangeOf(r));
            c.notdefValues.push_back({r.cid, {}});
        }
    }
    const VmValue fi = dictGet(ctx, d, nameFromCString(ctx, "FontIndex"));
    c.usefont = vmIsInt(fi) ? vmIntOf(fi) : 0;
    const VmValue csi = dictGetSysName(ctx, d, SN_CIDSystemInfo);
    if (csi != VM_EMPTY)
        if (int e = xlatCaptureCIDSystemInfo(ctx, csi, &c)) return e;
    const VmValue matrices = dictGet(ctx, d, nameFromCString(ctx, "FontMatrices"));
    if (vmIsType(matrices, VT_DICT)) {
        VmDictStorage* st = vmDictOf(matrices)->storage;
        for (int64_t k = 0; k < int64_t(st->capacity) && c.usematrix.size() < 256; ++k) {
            const VmValue key = st->keys[k];
            if (!vmIsInt(key)) continue;
            XlatUseMatrix u;
            u.font = vmIntOf(key);
            if (!objArrayToFloats(st->values[k], u.matrix, 6)) continue;
            const float id[6] = {1, 0, 0, 1, 0, 0};
            if (std::memcmp(u.matrix, id, sizeof id) != 0) c.usematrix.push_back(u);
        }
    }
    t->cmaps.push_back(std::move(c));
    return 0;
}

}  // namespace

int xlatCaptureCMap(XlatFontTable* table, VmContext* ctx, VmValue cmap) {
    try {
        return captureCMap(table, ctx, cmap, 0);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
}

int xlatT1EncodePath(const uint8_t* ops, int32_t opCount, const float* points, int32_t pointCount, float width,
                     float scale, std::vector<uint8_t>* encrypted, float widthY) {
    try {
        return encodePath(ops, opCount, points, pointCount, width, scale, encrypted, widthY);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
}
