// "@csd2base": the preparation puts it in front of a device when an image
// in device colour carries a Decode array. It applies the Decode to every
// sample, so the devices below get plain 8-bit (or, when they take them,
// 16-bit) device samples and no Decode. A palette coming with the image
// describes the samples before their Decode: it is not passed below. It
// leaves the chain at image end, or at image begin when no device below
// takes the image.
//
// Converted rows go to rows of its own, never over the delivered ones: a
// delivery's rows are the producer's (a display list plays its stored rows
// again at every playback).
#include <cmath>
#include <cstdint>
#include <cstring>

#include "colourops.h"
#include "graphics.h"
#include "vmcore.h"

namespace {

constexpr int kMaxComponents = 32;

struct Csd;
// Converts one row of samples (components interleaved) into out.
using RowConverter = void (*)(const Csd* s, const uint8_t* in, int64_t samples, uint8_t* out);

// One block: this record, then per component a table of 2^inBits outputs
// of the output width (each rounded up to 8 bytes), for inBits <= 8.
struct Csd {
    ImageRecord copy;      // what the devices below were given at image begin
    RowConverter convert;  // chosen for the image's input and output bits
    int32_t inBits;        // 1, 8 or 16
    int32_t outBits;       // 8 or 16
    int32_t components;
    int32_t width;         // samples per row
    float decode[2 * kMaxComponents];  // (minimum, span) per component
    uint8_t* tables;       // in this block, or none for 16-bit samples
    size_t tableBytes;     // per component
    DevRowSlices rows;     // converted rows of one delivery, per image slot
};

Csd* stateOf(DeviceNode* n) { return static_cast<Csd*>(n->priv); }

// The sample k of a b-bit source through (minimum, span), as an e-bit value.
uint16_t decodeValue(double k, double maxIn, float minimum, float span, int e) {
    double v = k * double(span) / maxIn + double(minimum);
    v = v < 0 ? 0 : v > 1 ? 1 : v;
    const double top = e == 16 ? 65535.0 : 255.0;
    return uint16_t(std::floor(v * top + 0.5));  // halves away from zero: v is never negative
}

// The chain below takes 16-bit samples when its image sink is a depth-aware
// base device or some device below converts deep samples itself.
bool belowTakesDeep(DeviceNode* below) {
    for (DeviceNode* n = below; n && n->desc; n = n->next)
        if (n->desc->imageData) {
            if ((n->flags & DEV_BASE) && (n->desc->flags & DEV_DEPTH_AWARE)) return true;
            break;
        }
    for (DeviceNode* n = below; n && n->desc; n = n->next)
        if (n->desc->state & DEVS_DEEP) return true;
    return false;
}

// The row converters: 1-bit samples (most significant bit first, continuous
// across components) and 8-bit samples through the component's table,
// 16-bit samples computed; 8 or 16 bits out.
template <typename Out>
void putSample(uint8_t* out, int64_t i, uint16_t v) {
    if constexpr (sizeof(Out) == 2)
        std::memcpy(out + 2 * i, &v, 2);
    else
        out[i] = uint8_t(v);
}

template <int InBits, typename Out>
void tableRow(const Csd* s, const uint8_t* in, int64_t samples, uint8_t* out) {
    const int c = s->components;
    int comp = 0;
    for (int64_t i = 0; i < samples; ++i) {
        const unsigned k = InBits == 8 ? in[i] : (in[i >> 3] >> (7 - (i & 7))) & 1u;
        const auto* table = reinterpret_cast<const Out*>(s->tables + size_t(comp) * s->tableBytes);
        putSample<Out>(out, i, table[k]);
        if (++comp == c) comp = 0;
    }
}

void decodeRow1To8(const Csd* s, const uint8_t* in, int64_t samples, uint8_t* out) {
    tableRow<1, uint8_t>(s, in, samples, out);
}
void decodeRow1To16(const Csd* s, const uint8_t* in, int64_t samples, uint8_t* out) {
    tableRow<1, uint16_t>(s, in, samples, out);
}
void decodeRow8To8(const Csd* s, const uint8_t* in, int64_t samples, uint8_t* out) {
    tableRow<8, uint8_t>(s, in, samples, out);
}
void decodeRow8To16(const Csd* s, const uint8_t* in, int64_t samples, uint8_t* out) {
    tableRow<8, uint16_t>(s, in, samples, out);
}
void decodeRow16(const Csd* s, const uint8_t* in, int64_t samples, uint8_t* out) {
    const int c = s->components;
    int comp = 0;
    for (int64_t i = 0; i < samples; ++i) {
        uint16_t k;
        std::memcpy(&k, in + 2 * i, 2);  // native order
        const uint16_t v = decodeValue(k, 65535.0, s->decode[2 * comp], s->decode[2 * comp + 1], s->outBits);
        if (s->outBits == 16)
            putSample<uint16_t>(out, i, v);
        else
            putSample<uint8_t>(out, i, v);
        if (++comp == c) comp = 0;
    }
}

RowConverter chooseConverter(int inBits, int outBits) {
    if (inBits == 16) return decodeRow16;
    if (inBits == 8) return outBits == 16 ? decodeRow8To16 : decodeRow8To8;
    return outBits == 16 ? decodeRow1To16 : decodeRow1To8;
}

void freeState(VmContext* ctx, DeviceNode* node) {
    if (Csd* s = stateOf(node)) {
        devSlicesFree(ctx, &s->rows);
        memFree(ctx, s);
    }
    node->priv = nullptr;
}

int decodeBaseImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    if (node->priv) return E_undefined;  // an image is already passing through
    // Nothing to decode: the image passes by unchanged; the converter leaves at
    // its end (or now, when no device below takes it).
    if (!image->decode) {
        const int r = devForwardImageBegin(ctx, image, node->next);
        if (r == VM_NOTHANDLED) devRemoveNode(ctx, node);
        return r;
    }
    const int32_t b = image->bitsPerComponent;
    const int32_t c = image->components < 1 ? 1 : image->components;
    if (c > kMaxComponents) return E_limitcheck;
    if (b != 1 && b != 8 && b != 16) return E_rangecheck;
    const int32_t e = belowTakesDeep(node->next) ? 16 : 8;
    const size_t entries = b <= 8 ? size_t(1) << b : 0;
    const size_t tableBytes = (entries * size_t(e / 8) + 7) & ~size_t(7);
    const size_t head = (sizeof(Csd) + 7) & ~size_t(7);
    auto* s = static_cast<Csd*>(memAllocZero(ctx, head + tableBytes * size_t(c)));
    if (!s) return E_VMerror;
    s->inBits = b;
    s->outBits = e;
    s->components = c;
    s->convert = chooseConverter(b, e);
    s->width = image->width[0] ? image->width[0] : image->width[1];
    std::memcpy(s->decode, image->decode, sizeof(float) * 2 * size_t(c));
    if (entries) {
        s->tables = reinterpret_cast<uint8_t*>(s) + head;
        s->tableBytes = tableBytes;
        for (int32_t i = 0; i < c; ++i)
            for (size_t k = 0; k < entries; ++k) {
                const uint16_t v = decodeValue(double(k), double(entries - 1), s->decode[2 * i], s->decode[2 * i + 1], e);
                uint8_t* t = s->tables + size_t(i) * tableBytes;
                if (e == 16)
                    putSample<uint16_t>(t, int64_t(k), v);
                else
                    putSample<uint8_t>(t, int64_t(k), v);
            }
    }
    if (devSlicesReserve(ctx, &s->rows, int64_t(s->width) * c * (e / 8))) {
        memFree(ctx, s);
        return E_VMerror;
    }
    node->priv = s;
    // The begin goes down at once, in a record of the converter's own that
    // lives as long as the image: devices that send images where no frame can
    // run (the image merger's flush) take this converter too, and devices
    // below that answer 2 read the record later.
    s->copy = *image;
    s->copy.decode = nullptr;
    s->copy.lookup = nullptr;
    s->copy.bitsPerComponent = e;
    s->copy.components = c;
    int r = devForwardImageBegin(ctx, &s->copy, node->next);
    if (r == 0 && s->copy.declined) {
        image->declined = 1;
        r = VM_NOTHANDLED;
    }
    if (r == VM_NOTHANDLED) {
        // Not taken below: the converter leaves at once and the image paints nothing.
        freeState(ctx, node);
        devRemoveNode(ctx, node);
        return image->declined ? 0 : VM_NOTHANDLED;
    }
    if (r != 0 && r != VM_PUSHED) freeState(ctx, node);
    return r;
}

int decodeBaseImageData(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    Csd* s = stateOf(node);
    if (!s || !image->decode) return devForwardImageData(ctx, image, node->next);
    // The caller's record carries the converted row down and gets its own back.
    const float* decode = image->decode;
    const uint8_t* lookup = image->lookup;
    const int32_t bits = image->bitsPerComponent;
    const uint8_t* data = image->data;
    const int32_t rowBytes = image->rowBytes;
    auto restore = [&](int r) {
        image->decode = decode;
        image->lookup = lookup;
        image->bitsPerComponent = bits;
        image->data = data;
        image->rowBytes = rowBytes;
        return r;
    };
    image->decode = nullptr;
    image->lookup = nullptr;
    image->bitsPerComponent = s->outBits;
    if (!data || rowBytes <= 0 || image->rowCount <= 0) return restore(devForwardImageData(ctx, image, node->next));
    // The samples of one row: never more than the row holds.
    const int64_t inBitsPerRow = int64_t(rowBytes) * 8;
    int64_t samples = inBitsPerRow / s->inBits;
    const int64_t wanted = int64_t(s->width) * s->components;
    if (wanted > 0 && wanted < samples) samples = wanted;
    const int64_t outRow = samples * (s->outBits / 8);
    const int64_t total = outRow * int64_t(image->rowCount);
    if (outRow <= 0 || outRow > INT32_MAX || total / image->rowCount != outRow) return restore(E_VMerror);
    uint8_t* rows = devSliceFor(ctx, &s->rows, image, total);
    if (!rows) return restore(E_VMerror);
    for (int32_t row = 0; row < image->rowCount; ++row)
        s->convert(s, data + size_t(row) * size_t(rowBytes), samples, rows + size_t(row) * size_t(outRow));
    image->data = rows;
    image->rowBytes = int32_t(outRow);
    return restore(devForwardImageData(ctx, image, node->next));
}

int colourDevImageEndOnce(VmContext* ctx, DeviceNode* node) {
    const int r = devForwardImageEnd(ctx, node->next);
    devRemoveNode(ctx, node);
    return r;
}

int csdClose(VmContext* ctx, DeviceNode* node) {
    freeState(ctx, node);
    return 0;
}

DeviceDescriptor makeCsd() {
    DeviceDescriptor d{};
    d.name = "@csd2base";
    d.flags = DEV_DEPTH_AWARE;
    d.imageBegin = decodeBaseImageBegin;
    d.imageData = decodeBaseImageData;
    d.imageEnd = colourDevImageEndOnce;
    d.close = csdClose;
    return d;
}

}  // namespace

const DeviceDescriptor kDevCsd2Base = makeCsd();
