// The Type 2 charstring state and the CFF INDEX readers; every read is kept
// within the data it is given (the font data comes from the job).
#include "fonttype2.h"

#include <cmath>
#include <cstring>

// Assigns the defaults first and zeroes the three arrays after, so nothing an earlier run left in
// the state can be read again.
void fontType2StateInit(FontType2State* s) {
    *s = FontType2State{};
    std::memset(s->stack, 0, sizeof s->stack);
    std::memset(s->transient, 0, sizeof s->transient);
    std::memset(s->registry, 0, sizeof s->registry);
}

// Shifts the bytes in from the most significant end: 01 02 with size 2 gives 258. The bounds are
// the caller's to check; a size of 0 or less gives 0, and bytes past the fourth are ignored.
uint32_t fontReadOffsetBE(int32_t size, const uint8_t* bytes) {
    uint32_t v = 0;
    for (int32_t i = 0; i < size && i < 4; ++i) v = (v << 8) | bytes[i];
    return v;
}

// Checks the header, the offset array and the extent of the data before filling the view, which
// points into the caller's bytes and copies nothing. Example: at 0 with count 2, offSize 1 and
// offsets 1, 4, 6, the offsets start at 3, the data at 6, and *end becomes 11.
bool fontCffReadIndex(const uint8_t* data, size_t length, size_t at, FontCffIndex* out, size_t* end) {
    *out = FontCffIndex{};
    // The first test must precede the subtraction, which would wrap in size_t.
    if (at > length || length - at < 2) return false;
    const int32_t count = fontReadU16BE(data + at);
    // An empty INDEX is its count alone, with no offSize or offsets to read.
    if (count == 0) {
        *end = at + 2;
        return true;
    }
    if (length - at < 3) return false;
    const int32_t offSize = data[at + 2];
    if (offSize < 1 || offSize > 4) return false;
    const size_t offsetsAt = at + 3;
    // There is one offset more than entries, the extra one marking the end of the last entry.
    const size_t offsetBytes = size_t(count + 1) * size_t(offSize);
    if (length - offsetsAt < offsetBytes) return false;
    const uint8_t* offsets = data + offsetsAt;
    // Only the final offset is checked here; fontCffIndexEntry checks the others when an entry is
    // asked for.
    const uint32_t last = fontReadOffsetBE(offSize, offsets + size_t(count) * size_t(offSize));
    const size_t dataAt = offsetsAt + offsetBytes;  // offset 1 is data[dataAt]
    if (last < 1 || length - dataAt < size_t(last) - 1) return false;
    out->offsets = offsets;
    // Offsets count from 1, so the base sits one byte before the data and an offset can be added
    // to it directly.
    out->data = data + dataAt - 1;
    out->dataLength = size_t(last);
    out->count = count;
    out->offSize = offSize;
    *end = dataAt + size_t(last) - 1;
    return true;
}

// Does no range check: i may run from 0 to count inclusive, count giving the end of the last
// entry.
uint32_t fontCffIndexOffset(const FontCffIndex* index, int32_t i) {
    return fontReadOffsetBE(index->offSize, index->offsets + size_t(i) * size_t(index->offSize));
}

bool fontCffIndexEntry(const FontCffIndex* index, int32_t i, const uint8_t** bytes, size_t* length) {
    if (i < 0 || i >= index->count) return false;
    const uint32_t a = fontCffIndexOffset(index, i), b = fontCffIndexOffset(index, i + 1);
    // Offsets that run backwards or past the last one are refused; equal offsets give a valid
    // entry of length 0.
    if (a < 1 || b < a || b > index->dataLength) return false;
    *bytes = index->data + a;
    *length = b - a;
    return true;
}

namespace {

// A real operand's text (digits, ".", "E", "E-", "-") as its value, whatever the locale.
bool realValue(const char* t, double* out) {
    double mantissa = 0, scale = 1;
    bool negative = false, point = false, digits = false;
    if (*t == '-') negative = true, ++t;
    for (; (*t >= '0' && *t <= '9') || *t == '.'; ++t) {
        if (*t == '.') {
            if (point) return false;
            point = true;
            continue;
        }
        digits = true;
        mantissa = mantissa * 10 + (*t - '0');
        // "12.5" gathers mantissa 125 and scale 0.1.
        if (point) scale /= 10;
    }
    if (!digits) return false;
    int exponent = 0;
    if (*t == 'E') {
        ++t;
        const bool down = *t == '-';
        if (down) ++t;
        if (*t < '0' || *t > '9') return false;
        // The cap stops the int from overflowing on a long run of digits.
        for (; *t >= '0' && *t <= '9'; ++t)
            if ((exponent = exponent * 10 + (*t - '0')) > 400) return false;
        if (down) exponent = -exponent;
    }
    if (*t) return false;
    const double v = (negative ? -1 : 1) * mantissa * scale * std::pow(10.0, exponent);
    if (!std::isfinite(v)) return false;
    *out = v;
    return true;
}

// The real at data[*i] (after its 30 byte) as its value; *i moves past its last nibble.
bool readReal(const uint8_t* data, size_t length, size_t* i, double* v) {
    char text[64];
    size_t len = 0;
    for (;;) {
        if (*i >= length) return false;
        const uint8_t c = data[(*i)++];
        for (int nib : {c >> 4, c & 15}) {
            // Nibble 15 ends the number, even in the high half of a byte, whose low half is then
            // ignored.
            if (nib == 15) {
                text[len] = 0;
                return realValue(text, v);
            }
            const char digit[2] = {char('0' + nib), 0};
            const char* piece = nib <= 9 ? digit : nib == 10 ? "." : nib == 11 ? "E" : nib == 12 ? "E-" : nib == 14 ? "-" : "";
            for (const char* q = piece; *q; ++q) {
                // Keeps one place for the terminating zero, so text over 63 characters fails.
                if (len + 1 >= sizeof text) return false;
                text[len++] = *q;
            }
        }
    }
}

}  // namespace

// Operands gather in e until an operator byte closes the entry. On failure, out may hold the
// entries read so far.
bool fontCffReadDict(const uint8_t* data, size_t length, std::vector<FontCffDictEntry>* out) {
    out->clear();
    FontCffDictEntry e;
    for (size_t i = 0; i < length;) {
        const size_t here = i;
        const uint8_t b = data[i++];
        double v = 0;
        bool real = false;
        if (b <= 21) {
            e.at = here;
            e.op = b;
            if (b == 12) {
                if (i >= length) return false;
                // Two-byte operators map to 1200 plus the second byte, clear of the one-byte
                // values 0 to 21: 12 7 becomes 1207.
                e.op = 1200 + data[i++];
            }
            if (out->size() >= kFontCffDictEntries) return false;
            e.next = i;
            out->push_back(e);
            e.count = 0;
            e.reals = 0;
            e.start = i;
            continue;
        }
        if (b == 28) {
            if (length - i < 2) return false;
            v = int16_t(fontReadU16BE(data + i));
            i += 2;
        } else if (b == 29) {
            if (length - i < 4) return false;
            v = int32_t(fontReadU32BE(data + i));
            i += 4;
        } else if (b == 30) {
            if (!readReal(data, length, &i, &v)) return false;
            real = true;
        } else if (b >= 32 && b <= 246) {
            v = int(b) - 139;
        } else if (b >= 247 && b <= 254) {
            if (i >= length) return false;
            // Covers 108 to 1131 and -108 to -1131: bytes 247 0 give 108, and 251 0 give -108.
            v = b <= 250 ? (int(b) - 247) * 256 + data[i] + 108 : -(int(b) - 251) * 256 - data[i] - 108;
            ++i;
        } else {
            return false;
        }
        if (e.count >= kFontCffDictOperands) return false;
        // Bit k marks operand k as written as a real, which fontCffDictIntegers refuses even when
        // its value is whole.
        if (real) e.reals |= uint64_t(1) << e.count;
        e.operands[e.count++] = v;
    }
    // Operands left without an operator make the dictionary invalid.
    return e.count == 0;
}

// Searches from the back, so the last of repeated operators wins. The pointer lives only as long
// as the vector is unchanged.
const FontCffDictEntry* fontCffDictFind(const std::vector<FontCffDictEntry>& dict, int32_t op) {
    for (auto e = dict.rbegin(); e != dict.rend(); ++e)
        if (e->op == op) return &*e;
    return nullptr;
}

// Takes the first count operands and ignores extras. Values before a refused real are already
// written when it returns false.
bool fontCffDictIntegers(const FontCffDictEntry* entry, int32_t count, int64_t* values) {
    if (!entry || count < 0 || entry->count < count) return false;
    for (int32_t k = 0; k < count; ++k) {
        if (entry->reals >> k & 1) return false;
        values[k] = int64_t(entry->operands[k]);
    }
    return true;
}
