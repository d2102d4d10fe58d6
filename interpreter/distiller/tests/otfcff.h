// The CFF program of an OpenType font read for the conversion tests and the
// benchmark: the Type 2 state over its INDEXes, the widths and blue values
// of its Private DICT.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "t2fixture.h"
#include "xlatfonts.h"

namespace t2test {

// A file that can't be opened gives an empty buffer, not an error; loadOtf then refuses it as
// shorter than the 12-byte header.
inline Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The operands and operators of a CFF DICT: operator -> operands.
inline std::map<int, std::vector<double>> parseDict(const uint8_t* p, size_t n) {
    // Operands come before their operator, so they collect until a byte of 21 or less ends the
    // entry and takes them. A repeated operator keeps its last operands.
    std::map<int, std::vector<double>> out;
    std::vector<double> operands;
    for (size_t i = 0; i < n;) {
        const uint8_t b = p[i++];
        if (b <= 21) {
            int op = b;
            // Two-byte operators get keys from 1200 up: 12 7 becomes 1207, which can't collide
            // with the one-byte operators.
            if (b == 12 && i < n) op = 1200 + p[i++];
            out[op] = operands;
            operands.clear();
        } else if (b == 28 && i + 1 < n) {
            // The 16-bit cast restores the sign: FF F6 reads as -10, not 65526.
            operands.push_back(int16_t((p[i] << 8) | p[i + 1]));
            i += 2;
        } else if (b == 29 && i + 3 < n) {
            operands.push_back(int32_t(fontReadU32BE(p + i)));
            i += 4;
        } else if (b == 30) {
            // Reals are packed two nibbles to a byte until a nibble of 15: E2 A2 5F spells -2.25.
            // If the end mark is the high nibble, the low one is dropped.
            std::string s;
            bool done = false;
            while (i < n && !done) {
                const uint8_t v = p[i++];
                for (int nib : {v >> 4, v & 15}) {
                    if (nib <= 9) s += char('0' + nib);
                    else if (nib == 10) s += '.';
                    else if (nib == 11) s += 'E';
                    else if (nib == 12) s += "E-";
                    else if (nib == 14) s += '-';
                    else if (nib == 15) {
                        done = true;
                        break;
                    }
                }
            }
            operands.push_back(std::atof(s.c_str()));
        } else if (b >= 32 && b <= 246) {
            operands.push_back(b - 139);
        } else if (b >= 247 && b <= 250 && i < n) {
            // Two-byte integers go on where the one-byte range of -107 to 107 stops: 247 0 is 108
            // and 250 255 is 1131. The next branch mirrors them below zero.
            operands.push_back((b - 247) * 256 + p[i++] + 108);
        } else if (b >= 251 && b <= 254 && i < n) {
            operands.push_back(-(b - 251) * 256 - p[i++] - 108);
        }
    }
    return out;
}

struct OtfFont {
    Bytes file;
    Bytes cff;
    FontType2State t2;
    XlatFontDict fd;
    XlatType1Private priv;
    bool ok = false;
};

inline bool loadOtf(const std::string& path, OtfFont& f) {
    f.file = readFile(path);
    const Bytes& d = f.file;
    if (d.size() < 12) return false;
    const int tables = fontReadU16BE(d.data() + 4);
    for (int k = 0; k < tables && 12 + 16 * size_t(k) + 16 <= d.size(); ++k) {
        const uint8_t* rec = d.data() + 12 + 16 * k;
        if (std::memcmp(rec, "CFF ", 4)) continue;
        const uint32_t off = fontReadU32BE(rec + 8), len = fontReadU32BE(rec + 12);
        // Comparing len with what is left after off avoids the sum off + len, which could wrap in
        // 32 bits.
        if (off > d.size() || len > d.size() - off) return false;
        f.cff.assign(d.begin() + off, d.begin() + off + len);
    }
    const Bytes& c = f.cff;
    if (c.size() < 4) return false;
    FontCffIndex names, tops, strings;
    // Byte 2 is the header's size, where the first INDEX starts. The four INDEXes lie end to end,
    // so each read moves at to the start of the next and their order is fixed.
    size_t at = c[2];
    if (!fontCffReadIndex(c.data(), c.size(), at, &names, &at)) return false;
    if (!fontCffReadIndex(c.data(), c.size(), at, &tops, &at)) return false;
    if (!fontCffReadIndex(c.data(), c.size(), at, &strings, &at)) return false;
    fontType2StateInit(&f.t2);
    if (!fontCffReadIndex(c.data(), c.size(), at, &f.t2.globalSubrs, &at)) return false;
    const uint8_t* top;
    size_t topLength;
    if (!fontCffIndexEntry(&tops, 0, &top, &topLength)) return false;
    auto dict = parseDict(top, topLength);
    if (!dict.count(17) || !dict.count(18) || dict[18].size() != 2) return false;
    size_t end;
    if (!fontCffReadIndex(c.data(), c.size(), size_t(dict[17][0]), &f.t2.charStrings, &end)) return false;
    const size_t privSize = size_t(dict[18][0]), privAt = size_t(dict[18][1]);
    if (privAt > c.size() || privSize > c.size() - privAt) return false;
    auto priv = parseDict(c.data() + privAt, privSize);
    // The local subroutine offset counts from the start of the Private DICT, while the offsets of
    // operators 17 and 18 count from the start of the CFF data.
    if (priv.count(19) && !fontCffReadIndex(c.data(), c.size(), privAt + size_t(priv[19][0]), &f.t2.localSubrs, &end))
        return false;
    // Widths and stems are kept as 16.16 fixed point, so 500 becomes 32768000; an absent width is
    // zero.
    f.fd.defaultWidthX = priv.count(20) ? int32_t(priv[20][0] * 65536) : 0;
    f.fd.nominalWidthX = priv.count(21) ? int32_t(priv[21][0] * 65536) : 0;
    if (priv.count(6)) {
        int32_t v = 0;
        // Blue values are stored as differences and summed here, in whole units: -15 15 700 15
        // gives -15, 0, 700, 715. They are appended at blueCount, so pass a fresh OtfFont.
        for (double x : priv[6])
            if (f.priv.blueCount < 14) f.priv.blueValues[f.priv.blueCount++] = v += int32_t(x);
    }
    if (priv.count(10)) f.priv.stdHW = int32_t(priv[10][0] * 65536);
    if (priv.count(11)) f.priv.stdVW = int32_t(priv[11][0] * 65536);
    f.ok = true;
    return true;
}

}  // namespace t2test
