// The colour converters on the image slots: with four slots the rows of a wide
// image are converted on the slot threads at once and reach an image sink in
// row order; what the sink gets is byte for byte what one thread delivers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "gfxtest.h"

namespace {

// Row y, byte i of an image: no two rows alike, so a row converted into
// another slot's buffer shows.
uint8_t sampleByte(int i, int y, int bpc) {
    const uint32_t v = uint32_t(i) * 7u + uint32_t(y) * 31u + uint32_t(i * y);
    return bpc == 8 ? uint8_t(v) : uint8_t(v * 2654435761u >> 24);
}

std::string hexRows(int rowBytes, int rows, int bpc) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size_t(rowBytes) * size_t(rows) * 2);
    for (int y = 0; y < rows; ++y)
        for (int i = 0; i < rowBytes; ++i) {
            const uint8_t b = sampleByte(i, y, bpc);
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
    return hex;
}

struct Case {
    const char* name;
    const char* space;   // sets the colour space ("palette": 1024 bytes)
    const char* decode;  // the Decode entry
    int components, bpc;
    int device = 0;  // 1: it has every Separation converted; 2: it lacks every DeviceN colorant
};

// The device asks for every Separation to be converted.
int askConversion(gfxtest::TraceJob*, int code, void* block, size_t size) {
    if (code == 0x14024 && block && size >= 4) *static_cast<int32_t*>(block) = 1;
    return 0;
}
// Nobody objects to the process pick.
int noObjection(gfxtest::TraceJob*, int code, void*, size_t) { return code == 51 ? VM_NOTHANDLED : 0; }

std::string imageCode(const Case& c, int width, int height) {
    const int rowBytes = (width * c.components * c.bpc + 7) / 8;
    char head[256];
    std::snprintf(head, sizeof head,
                  " << /ImageType 1 /Width %d /Height %d /BitsPerComponent %d %s /ImageMatrix [%d 0 0 %d 0 0]"
                  " /DataSource <",
                  width, height, c.bpc, c.decode, width, height);
    std::string space = c.space;
    if (const size_t at = space.find("palette"); at != std::string::npos)
        space.replace(at, 7, "<" + hexRows(1024, 1, 1) + ">");
    return space + head + hexRows(rowBytes, height, c.bpc) + ">>> image";
}

// The sink's trace of the image, and the converters that took it.
std::string runImage(const Case& c, uint32_t slots, std::string* error) {
    // Gray, RGB and separations it does not list for the DeviceN case.
    gfxtest::TraceJob job(DEV_IMAGE_SINK, c.device == 2 ? 0x13 : 7);
    if (c.device == 1) job.extraControl = askConversion;
    if (c.device == 2) job.extraControl = noObjection;
    if (slots) {
        EXPECT_EQ(osWorkersCreate(job.ctx(), slots, 0), 0);
    }
    const std::string trace = job.run(imageCode(c, 240, 48));
    *error = job.lastError();
    return trace;
}

TEST(ConverterSlots, FourSlotsDeliverWhatOneThreadDelivers) {
    // A rendering dictionary with a table, so that CIE colours need real work.
#define CRD                                                                                                         \
    "<< /ColorRenderingType 1 /WhitePoint [0.9505 1 1.089] /TransformPQR [{5 1 roll pop pop pop pop}"              \
    " {5 1 roll pop pop pop pop} {5 1 roll pop pop pop pop}] /EncodeABC [{0.9 mul 0.05 add} {} {dup mul}]"           \
    " /RenderTable [3 2 2 [<ff0000 00ff00 0000ff ffffff> <808080 102030 f0e0d0 40ff40> <000000 ffff00 00ffff ff00ff>]" \
    " 3 {} {1 exch sub} {dup mul}] >> setcolorrendering "
    static const Case cases[] = {
        {"decoded rgb of 1 bit", "/DeviceRGB setcolorspace", "/Decode [1 0 0 1 1 0]", 3, 1},
        {"decoded rgb", "/DeviceRGB setcolorspace", "/Decode [0 0.5 1 0 0.2 0.9]", 3, 8},
        {"decoded 16-bit cmyk", "/DeviceCMYK setcolorspace", "/Decode [0 1 1 0 0 0.5 0.5 1]", 4, 16},
        {"indexed rgb", "[/Indexed /DeviceRGB 255 palette] setcolorspace", "/Decode [0 255]", 1, 8},
        {"indexed cmyk", "[/Indexed /DeviceCMYK 255 palette] setcolorspace", "/Decode [0 255]", 1, 8},
        {"cie abc", CRD "[/CIEBasedABC << /MatrixLMN [0.41 0.21 0.02 0.36 0.72 0.12 0.18 0.07 0.95]"
                        " /WhitePoint [0.9505 1 1.089] >>] setcolorspace",
         "/Decode [0 1 0 1 0 1]", 3, 8},
        {"cie abc of 4 bits", CRD "[/CIEBasedABC << /WhitePoint [0.9505 1 1.089] /DecodeLMN"
                                  " [{0.9 exp} {0.9 exp} {0.9 exp}] >>] setcolorspace",
         "/Decode [0 1 0 1 0 1]", 3, 4},
        {"cie a decoded", CRD "[/CIEBasedA << /WhitePoint [0.9505 1 1.089] >>] setcolorspace", "/Decode [1 0]", 1, 8},
        {"indexed cie", CRD "[/Indexed [/CIEBasedABC << /WhitePoint [0.9505 1 1.089] >>] 255 palette] setcolorspace",
         "/Decode [0 255]", 1, 8},
        {"separation", "[/Separation /Spot /DeviceCMYK {dup 0.3 mul exch dup 0.7 mul exch 0 exch}] setcolorspace",
         "/Decode [0 1]", 1, 8, 1},
        {"devicen", "[/DeviceN [/Spot1 /Spot2] /DeviceRGB {2 copy add 2 div 3 1 roll}] setcolorspace",
         "/Decode [0 1 1 0]", 2, 8, 2},
    };
#undef CRD
    for (const Case& c : cases) {
        std::string inlineError, slotError;
        const std::string one = runImage(c, 0, &inlineError);
        const std::string four = runImage(c, 4, &slotError);
        EXPECT_EQ(inlineError, "") << c.name;
        EXPECT_EQ(slotError, "") << c.name;
        // Every row arrived, converted.
        EXPECT_NE(one.find("imagedata rows=47+1"), std::string::npos) << c.name << "\n" << one.substr(0, 400);
        if (one != four) {
            size_t at = 0;
            while (at < one.size() && at < four.size() && one[at] == four[at]) ++at;
            const size_t line = one.rfind('\n', at);
            const size_t from = at > 40 ? at - 40 : 0;
            ADD_FAILURE() << c.name << ": the slots delivered other bytes at " << at - (line + 1) << " of\n"
                          << one.substr(line + 1, 40) << "\n" << one.substr(from, 120) << "\nslots:\n"
                          << four.substr(from, 120);
        }
    }
}

}  // namespace
