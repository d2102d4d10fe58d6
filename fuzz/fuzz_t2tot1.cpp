// The translator's Type 2 to Type 1 charstring converter over a CFF font
// program: its INDEXes read as a font reader would, then every glyph (at most
// 300) converted into a Type 1 record with the font's Subrs, each seac
// component found by its StandardEncoding code as a glyph index. The first
// byte picks the caller's width (bit 0), the masters of a blend (bits 1-2)
// and whether the component lookup finds anything (bit 3); the rest is the
// CFF program. A converted glyph must decrypt to a charstring ending in
// endchar, and the Subrs it made must be the five standard ones and then
// distinct hint sets. The capture's reader then reads the program (a CID-keyed one with its FDs)
// and converts each glyph under its FD, its FD byte first.
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "filters.h"
#include "xlatfonts.h"

namespace {

// Operands of a DICT's operators (integers only, enough for offsets and widths).
std::map<int, std::vector<int32_t>> dictOf(const uint8_t* p, size_t n) {
    std::map<int, std::vector<int32_t>> out;
    std::vector<int32_t> operands;
    for (size_t i = 0; i < n;) {
        const uint8_t b = p[i++];
        if (b <= 21) {
            int op = b;
            if (b == 12 && i < n) op = 1200 + p[i++];
            out[op] = operands;
            operands.clear();
        } else if (b == 28 && n - i >= 2) {
            operands.push_back(int16_t((p[i] << 8) | p[i + 1]));
            i += 2;
        } else if (b == 29 && n - i >= 4) {
            operands.push_back(int32_t(fontReadU32BE(p + i)));
            i += 4;
        } else if (b == 30) {
            while (i < n && (p[i] & 0x0F) != 0x0F && (p[i] & 0xF0) != 0xF0) ++i;
            if (i < n) ++i;
            operands.push_back(0);
        } else if (b >= 32 && b <= 246) {
            operands.push_back(b - 139);
        } else if (b >= 247 && b <= 250 && i < n) {
            operands.push_back((b - 247) * 256 + p[i++] + 108);
        } else if (b >= 251 && b <= 254 && i < n) {
            operands.push_back(-(b - 251) * 256 - p[i++] - 108);
        }
        if (operands.size() > 48) operands.clear();
    }
    return out;
}

int32_t byCode(void* user, const char* name) {
    // Any name finds glyph 1, so the components run.
    return user && name ? 1 : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const uint8_t mode = data[0];
    const uint8_t* c = data + 1;
    const size_t n = size - 1;
    FontType2State t2;
    fontType2StateInit(&t2);
    t2.masters = 1 + ((mode >> 1) & 3);
    t2.registryLength[0] = 4;
    for (int k = 0; k < 4; ++k) t2.registry[0][k] = 0.25f;
    FontCffIndex names, tops, strings;
    size_t at = c[2];
    if (!fontCffReadIndex(c, n, at, &names, &at) || !fontCffReadIndex(c, n, at, &tops, &at) ||
        !fontCffReadIndex(c, n, at, &strings, &at) || !fontCffReadIndex(c, n, at, &t2.globalSubrs, &at))
        return 0;
    const uint8_t* top;
    size_t topLength;
    if (!fontCffIndexEntry(&tops, 0, &top, &topLength)) return 0;
    auto dict = dictOf(top, topLength);
    size_t end;
    if (dict[17].size() != 1 || dict[17][0] < 0 ||
        !fontCffReadIndex(c, n, size_t(dict[17][0]), &t2.charStrings, &end))
        return 0;
    XlatFontRecord r;
    r.fds.resize(1);
    if (dict[18].size() == 2 && dict[18][0] >= 0 && dict[18][1] >= 0 && size_t(dict[18][1]) <= n &&
        size_t(dict[18][0]) <= n - size_t(dict[18][1])) {
        const size_t privAt = size_t(dict[18][1]);
        auto priv = dictOf(c + privAt, size_t(dict[18][0]));
        if (priv[19].size() == 1 && priv[19][0] >= 0)
            fontCffReadIndex(c, n, privAt + size_t(priv[19][0]), &t2.localSubrs, &end);
        if (priv[20].size() == 1) r.fds[0].defaultWidthX = int32_t(uint32_t(priv[20][0]) << 16);
        if (priv[21].size() == 1) r.fds[0].nominalWidthX = int32_t(uint32_t(priv[21][0]) << 16);
    }
    int dummy = 0;
    const XlatCharStrings lookup{byCode, mode & 8 ? &dummy : nullptr};
    const int32_t glyphs = t2.charStrings.count < 300 ? t2.charStrings.count : 300;
    for (int32_t g = 0; g < glyphs; ++g) {
        const size_t before = r.glyphs.size();
        const int e = xlatConvertCffGlyph(&r, &r, g & 0xFF, XlatGlyphKey::integer(g), g, mode & 1 ? 500 : -1, &t2, lookup, 0,
                                          false);
        if (e) {
            if (r.glyphs.size() != before) std::abort();
            continue;
        }
        std::vector<uint8_t> plain = r.glyphs.front().data;
        uint16_t key = 4330;
        filterType1Decrypt(&key, r.glyphs.front().data.data(), plain.data(), plain.size());
        if (plain.empty() || plain.back() != 14) std::abort();
    }
    for (size_t j = 5; j < r.subrs.size(); ++j)
        for (size_t k = j + 1; k < r.subrs.size(); ++k)
            if (r.subrs[j] == r.subrs[k]) std::abort();
    // The capture's reader of the same program (a CID-keyed one with its FDs and FDSelect): every
    // glyph under its FD, with that FD's local Subrs.
    XlatCffProgram cff;
    if (!xlatReadCffProgram(c, n, &cff)) return 0;
    if (cff.fds.empty() || cff.fds.size() != cff.fdSubrs.size()) std::abort();
    if (cff.cidKeyed && cff.fdSelect.size() != size_t(cff.t2.charStrings.count)) std::abort();
    XlatFontRecord program;
    program.cidKeyed = cff.cidKeyed;
    program.fds = cff.fds;
    program.fdBytes = cff.fds.size() > 1 ? 1 : 0;
    const int32_t all = cff.t2.charStrings.count < 300 ? cff.t2.charStrings.count : 300;
    for (int32_t g = 0; g < all; ++g) {
        const int32_t fd = cff.fdSelect.empty() ? 0 : cff.fdSelect[size_t(g)];
        if (size_t(fd) >= cff.fds.size()) std::abort();
        cff.t2.localSubrs = cff.fdSubrs[size_t(fd)];
        const size_t before = program.glyphs.size();
        if (xlatConvertCffGlyph(&program, &program, g & 0xFF, XlatGlyphKey::integer(g), g, -1, &cff.t2, lookup, fd, false)) {
            if (program.glyphs.size() != before) std::abort();
            continue;
        }
        const std::vector<uint8_t>& d = program.glyphs.front().data;
        if (d.size() <= size_t(program.fdBytes) || (program.fdBytes && d[0] != fd)) std::abort();
    }
    return 0;
}
