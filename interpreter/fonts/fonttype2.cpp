// The Type 2 charstring state and the CFF INDEX readers; every read is kept
// within the data it is given (the font data comes from the job).
#include "fonttype2.h"

#include <cstring>

void fontType2StateInit(FontType2State* s) {
    *s = FontType2State{};
    std::memset(s->stack, 0, sizeof s->stack);
    std::memset(s->transient, 0, sizeof s->transient);
    std::memset(s->registry, 0, sizeof s->registry);
}

uint32_t fontReadOffsetBE(int32_t size, const uint8_t* bytes) {
    uint32_t v = 0;
    for (int32_t i = 0; i < size && i < 4; ++i) v = (v << 8) | bytes[i];
    return v;
}

bool fontCffReadIndex(const uint8_t* data, size_t length, size_t at, FontCffIndex* out, size_t* end) {
    *out = FontCffIndex{};
    if (at > length || length - at < 2) return false;
    const int32_t count = fontReadU16BE(data + at);
    if (count == 0) {
        *end = at + 2;
        return true;
    }
    if (length - at < 3) return false;
    const int32_t offSize = data[at + 2];
    if (offSize < 1 || offSize > 4) return false;
    const size_t offsetsAt = at + 3;
    const size_t offsetBytes = size_t(count + 1) * size_t(offSize);
    if (length - offsetsAt < offsetBytes) return false;
    const uint8_t* offsets = data + offsetsAt;
    const uint32_t last = fontReadOffsetBE(offSize, offsets + size_t(count) * size_t(offSize));
    const size_t dataAt = offsetsAt + offsetBytes;  // offset 1 is data[dataAt]
    if (last < 1 || length - dataAt < size_t(last) - 1) return false;
    out->offsets = offsets;
    out->data = data + dataAt - 1;
    out->dataLength = size_t(last);
    out->count = count;
    out->offSize = offSize;
    *end = dataAt + size_t(last) - 1;
    return true;
}

uint32_t fontCffIndexOffset(const FontCffIndex* index, int32_t i) {
    return fontReadOffsetBE(index->offSize, index->offsets + size_t(i) * size_t(index->offSize));
}

bool fontCffIndexEntry(const FontCffIndex* index, int32_t i, const uint8_t** bytes, size_t* length) {
    if (i < 0 || i >= index->count) return false;
    const uint32_t a = fontCffIndexOffset(index, i), b = fontCffIndexOffset(index, i + 1);
    if (a < 1 || b < a || b > index->dataLength) return false;
    *bytes = index->data + a;
    *length = b - a;
    return true;
}
