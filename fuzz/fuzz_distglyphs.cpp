// The distiller's charstring flattener, and (first byte with bit 2) the
// component walk of composite TrueType glyphs over a GlyphDirectory made of
// the input (entries of a length byte and their bytes; each entry walked in
// turn), or (bit 3) over the loca and glyf tables of the input read as an
// sfnt program. Otherwise the first byte picks the flattener's mode (its
// width kept, a target width, collapsed counter masks with two blended
// masters, or a DICT operand); then a charstring (a 16-bit length and its
// bytes), a local and a global Subrs INDEX in the CFF layout (count, offset
// size, offsets, data). The INDEXes are read here as a font reader would,
// so the flattener sees offsets that may point anywhere in their data.
#include <cstring>

#include "distflatten.h"
#include "distttglyphs.h"
#include "fuzzinterp.h"
#include "graphics.h"
#include "vmcore.h"

namespace {

struct Reader {
    const uint8_t* p;
    size_t left;
};

// A CFF INDEX: its view, or an empty one when the bytes do not hold its offsets.
DistCffIndexView readIndex(Reader& r) {
    DistCffIndexView v{0, 1, nullptr, nullptr, 0};
    if (r.left < 2) return v;
    const int32_t count = int32_t(r.p[0] << 8 | r.p[1]);
    r.p += 2;
    r.left -= 2;
    if (count == 0 || r.left < 1) return v;
    const int32_t offSize = r.p[0];
    r.p += 1;
    r.left -= 1;
    if (offSize < 1 || offSize > 4) return v;
    const size_t offsetBytes = size_t(count + 1) * size_t(offSize);
    if (offsetBytes > r.left) return v;
    uint32_t last = 0;
    for (int32_t b = 0; b < offSize; ++b) last = last << 8 | r.p[size_t(count) * size_t(offSize) + size_t(b)];
    v.count = count;
    v.offSize = offSize;
    v.offsets = r.p;
    r.p += offsetBytes;
    r.left -= offsetBytes;
    // data[0] is the byte before the first entry: the last offset byte.
    v.data = r.p - 1;
    const size_t length = last >= 1 ? std::min<size_t>(r.left, last - 1) : 0;
    v.dataLength = length;
    r.p += length;
    r.left -= length;
    return v;
}

}  // namespace

// Each entry of a GlyphDirectory made of the input walked for its components.
void walkComponents(const uint8_t* data, size_t size) {
    fuzz::interpreterJob(nullptr, [&](VmContext* ctx) {
        VmArray* directory = vmNewArray(ctx, 64, 0);
        if (!directory) return;
        int64_t count = 0;
        for (size_t at = 0; at < size && count < 64; ++count) {
            const size_t length = std::min<size_t>(data[at], size - at - 1);
            VmString* s = vmNewStringFrom(ctx, data + at + 1, length, 0);
            if (!s) break;
            directory->elems[count] = vmVal(s);
            at += 1 + length;
        }
        DistTrueTypeGlyphs glyphs{vmVal(directory), nullptr, 0, nullptr, 0};
        DistFont record{};
        for (int32_t g = 0; g < int32_t(count); ++g)
            if (distCaptureGlyphComponents(ctx, nullptr, &record, &record, &glyphs, g) != 0) break;
        for (DistGlyphNode* n = record.glyphs; n;) {
            DistGlyphNode* next = n->next;
            distFreeGlyph(ctx, n);
            n = next;
        }
        distGlyphHashFree(ctx, &record.glyphTable);
        objRelease(ctx, vmVal(directory));
    });
}

// The input as an sfnt program: its loca and glyf tables, every glyph walked for its components.
void walkSfnt(const uint8_t* data, size_t size) {
    fuzz::interpreterJob(nullptr, [&](VmContext* ctx) {
        DistTrueTypeGlyphs glyphs{};
        if (distSfntGlyphs(data, size, &glyphs) != 0) return;
        DistFont record{};
        for (int32_t g = 0; g < glyphs.locaCount && g < 512; ++g) {
            const uint8_t* bytes = nullptr;
            size_t length = 0;
            // Glyph data never lie outside the glyf table.
            if (distTrueTypeGlyph(ctx, &glyphs, g, &bytes, &length) && length &&
                (bytes < glyphs.glyf || bytes + length > glyphs.glyf + glyphs.glyfLength))
                std::abort();
            if (distCaptureGlyphComponents(ctx, nullptr, &record, &record, &glyphs, g) != 0) break;
        }
        for (DistGlyphNode* n = record.glyphs; n;) {
            DistGlyphNode* next = n->next;
            distFreeGlyph(ctx, n);
            n = next;
        }
        distGlyphHashFree(ctx, &record.glyphTable);
    });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || !fuzz::processReady()) return 0;
    if (data[0] & 8) {
        walkSfnt(data + 1, size - 1);
        return 0;
    }
    if (data[0] & 4) {
        walkComponents(data + 1, size - 1);
        return 0;
    }
    const int mode = data[0] & 3;
    Reader r{data + 1, size - 1};
    const size_t length = std::min<size_t>(r.left - 2, size_t(r.p[0] << 8 | r.p[1]));
    const uint8_t* charstring = r.p + 2;
    r.p += 2 + length;
    r.left -= 2 + length;
    const DistCffIndexView local = readIndex(r), global = readIndex(r);
    static const float kWeights[2] = {0.6f, 0.4f};
    DistFlattenOptions o{-1, 0, &local, &global, 0, 0, 1, nullptr};
    if (mode == 1) {
        o.targetWidth = 500;
        o.nominalWidth = 200;
    } else if (mode == 2) {
        o.collapse = 1;
        o.masters = 2;
        o.weights = kWeights;
        o.targetWidth = 0;
    } else if (mode == 3) {
        o.dictMode = 1;
    }
    fuzz::interpreterJob(nullptr, [&](VmContext* ctx) {
        uint8_t* out = nullptr;
        int32_t outLength = 0;
        VmValue base = 0, accent = 0;
        if (distFlattenCharstring(ctx, charstring, length, &o, &out, &outLength, &base, &accent) == 0) {
            // A flattened charstring flattens to itself: nothing is left to inline or evaluate.
            DistFlattenOptions again{-1, 0, nullptr, nullptr, 0, o.dictMode, 1, nullptr};
            uint8_t* twice = nullptr;
            int32_t twiceLength = 0;
            if (distFlattenCharstring(ctx, out, size_t(outLength), &again, &twice, &twiceLength, nullptr,
                                      nullptr) == 0) {
                if (twiceLength != outLength || std::memcmp(out, twice, size_t(outLength)) != 0) std::abort();
                memFree(ctx, twice);
            }
            memFree(ctx, out);
        }
    });
    return 0;
}
