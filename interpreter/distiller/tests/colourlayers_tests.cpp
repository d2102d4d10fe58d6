// The translator's colour-decode layers over the recording device: a fake
// translator state answers the state control, and the trace shows whether an
// image or blend reached the device in its own CIE-based family or decoded.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "colour.h"
#include "devices.h"
#include "gfxtest.h"
#include "xlatcolourlayers.h"
#include "xlatdevice.h"

namespace {

const std::string kCrd =
    "<< /ColorRenderingType 1 /WhitePoint [0.9642 1 0.8249] "
    "/TransformPQR [{5 1 roll pop pop pop pop} {5 1 roll pop pop pop pop} {5 1 roll pop pop pop pop}] >> "
    "setcolorrendering ";
const std::string kAbc = "[/CIEBasedABC <</WhitePoint [0.9642 1 0.8249] /DecodeABC [{1.8 exp} {1.8 exp} {1.8 exp}] "
                         "/MatrixABC [0.4361 0.2225 0.0139 0.3851 0.7169 0.0971 0.1431 0.0606 0.7141]>>]";
const std::string kDefg =
    "[/CIEBasedDEFG <</WhitePoint [0.9642 1 0.8249] /RangeDEFG [0 1 0 1 0 1 0 1] "
    "/DecodeDEFG [{} {dup mul} {} {1 exch sub 1 exch sub}] /RangeHIJK [0 1 0 1 0 1 0 1] "
    "/Table [2 2 2 2 [[<ffffff00000080808040c0ff> <c0c0c0101010ff0000000000>] "
    "[<00ff00ffff00404040c08040> <ffffff804020a0a0a0000000>]]] /DecodeABC [{0.9642 mul} {} {0.8249 mul}]>>]";

std::string image(int components) {
    std::string data;
    for (int i = 0; i < components; ++i) data += "80";
    std::string decode;
    for (int i = 0; i < components; ++i) decode += "0 1 ";
    return "<</ImageType 1 /Width 1 /Height 1 /BitsPerComponent 8 /Decode [" + decode +
           "] /ImageMatrix [1 0 0 1 0 0] /DataSource <" + data + ">>> image";
}

// The family word of the first image that reached the recording device ("" when none).
std::string imageFamily(const std::string& trace) {
    const size_t at = trace.find("imagebegin");
    if (at == std::string::npos) return "";
    const size_t f = trace.find("fam=", at);
    return f == std::string::npos ? "?" : trace.substr(f + 4, trace.find_first_of(" \n", f) - f - 4);
}

class Layers : public ::testing::Test {
protected:
    Layers() {
        std::memset(&jobState, 0, sizeof jobState);
        std::memset(&dev, 0, sizeof dev);
        dev.job = &jobState;
        dev.ctx = job.ctx();
        job.extraControl = [](gfxtest::TraceJob* t, int code, void* block, size_t size) {
            if (code == 0x12006 && size == sizeof(XlatDevice*)) {
                *static_cast<XlatDevice**>(block) = current;
                (void)t;
            }
            return 0;
        };
        current = &dev;
        EXPECT_EQ(xlatRegisterColourLayers(job.ctx(), &dev), 0);
        job.run(kCrd);
    }
    ~Layers() override { current = nullptr; }
    std::string run(const std::string& code) {
        const std::string t = job.run(code);
        EXPECT_EQ(job.lastError(), "") << code;
        return t;
    }
    VmContext* ctx() { return job.ctx(); }
    bool chainHas(const char* name) {
        for (DeviceNode* n = job.gs()->chain; n && n->desc; n = n->next)
            if (n->desc->name && std::string(n->desc->name) == name) return true;
        return false;
    }
    static XlatDevice* current;
    gfxtest::TraceJob job;
    XlatJob jobState;
    XlatDevice dev;
};
XlatDevice* Layers::current = nullptr;

TEST_F(Layers, CieImagesAreDecodedOnlyWhereTheOutputLevelNeedsIt) {
    struct Case {
        uint32_t levelBits;
        int32_t noCie, noIcc;
        const std::string* space;
        int components;
        bool decoded;
    };
    const Case cases[] = {
        {XLAT_OPT_LEVEL2 | XLAT_OPT_LEVEL3, 0, 0, &kAbc, 3, false},
        {XLAT_OPT_LEVEL2 | XLAT_OPT_LEVEL3, 0, 0, &kDefg, 4, false},
        {XLAT_OPT_LEVEL2, 0, 0, &kAbc, 3, false},
        {XLAT_OPT_LEVEL2, 0, 0, &kDefg, 4, true},
        {0, 0, 0, &kAbc, 3, true},
        {0, 0, 0, &kDefg, 4, true},
        // Either conversion switch asks for the standard decoder at any level.
        {XLAT_OPT_LEVEL2 | XLAT_OPT_LEVEL3, 1, 0, &kAbc, 3, true},
        {XLAT_OPT_LEVEL2 | XLAT_OPT_LEVEL3, 0, 1, &kAbc, 3, true},
    };
    for (const Case& k : cases) {
        jobState.options = k.levelBits;
        jobState.noCie = k.noCie;
        jobState.noIcc = k.noIcc;
        run("gsave " + *k.space + " setcolorspace");
        const std::string trace = run(image(k.components) + " grestore");
        const std::string family = imageFamily(trace);
        const std::string tag = *k.space + " level bits " + std::to_string(k.levelBits);
        ASSERT_NE(family, "") << tag << "\n" << trace;
        const uint32_t f = uint32_t(std::stoul(family, nullptr, 16));
        EXPECT_EQ((f & 0xFF) <= 128, k.decoded) << tag << "\n" << trace;
        EXPECT_FALSE(chainHas("@xlat_cie2base")) << tag;
        EXPECT_FALSE(chainHas("@xlat_frontcie2base")) << tag;
        EXPECT_FALSE(chainHas("@cie2base")) << tag;
    }
}

TEST_F(Layers, WithoutATranslatorBelowTheStandardDecoderIsUsed) {
    current = nullptr;
    jobState.options = XLAT_OPT_LEVEL2 | XLAT_OPT_LEVEL3;
    run("gsave " + kAbc + " setcolorspace");
    const std::string trace = run(image(3) + " grestore");
    EXPECT_LE(std::stoul(imageFamily(trace), nullptr, 16) & 0xFF, 128u) << trace;
}

TEST_F(Layers, IndexedImagesKeptOrExpanded) {
    const std::string indexed = "[/Indexed /DeviceRGB 1 <ff000000ff00>] setcolorspace ";
    const std::string img =
        "<</ImageType 1 /Width 2 /Height 1 /BitsPerComponent 8 /Decode [0 255] /ImageMatrix [2 0 0 1 0 0] "
        "/DataSource <0001>>> image";
    jobState.options = XLAT_OPT_LEVEL2 | XLAT_OPT_LEVEL3;
    dev.keepImages = 1;
    std::string trace = run("gsave " + indexed + img + " grestore");
    EXPECT_NE(trace.find("imagebegin kind=1 bpc=8 size=2x1 [Indexed"), std::string::npos) << trace;
    EXPECT_FALSE(chainHas("@xlat_ind2base"));
    dev.keepImages = 0;
    trace = run("gsave " + indexed + img + " grestore");
    EXPECT_EQ(trace.find("imagebegin kind=1 bpc=8 size=2x1 [Indexed"), std::string::npos) << trace;
    EXPECT_NE(trace.find("imagebegin"), std::string::npos) << trace;
    EXPECT_NE(trace.find("ff0000"), std::string::npos) << trace;
}

TEST_F(Layers, DecodeImagesPassWithKeepImagesElseTheStandardLayerDecodes) {
    // A DeviceGray image with an inverting Decode: the standard layer applies it to the samples.
    const std::string img =
        "/DeviceRGB setcolorspace <</ImageType 1 /Width 1 /Height 1 /BitsPerComponent 8 /Decode [0 0.5 0 0.5 0 0.5] "
        "/ImageMatrix [1 0 0 1 0 0] /DataSource <ff8000>>> image";
    jobState.options = XLAT_OPT_LEVEL2 | XLAT_OPT_LEVEL3;
    dev.keepImages = 1;
    const std::string kept = run("gsave " + img + " grestore");
    dev.keepImages = 0;
    const std::string decoded = run("gsave " + img + " grestore");
    ASSERT_NE(kept.find("imagedata"), std::string::npos) << kept;
    ASSERT_NE(decoded.find("imagedata"), std::string::npos) << decoded;
    EXPECT_NE(kept.find(" ff8000"), std::string::npos) << kept;
    EXPECT_NE(decoded.find(" 804000"), std::string::npos) << decoded;
    EXPECT_FALSE(chainHas("@xlat_csd2base"));
    EXPECT_EQ(dev.savedImageValue, nullptr);
}

TEST_F(Layers, ColourSpaceCallsWithoutAShadingArePassedOn) {
    // The front layer at the head of the chain: a call with no colour-space
    // object, or one that is no shading pattern, goes on to the device as it came.
    jobState.options = 0;  // level 1: a CIE-based shading would be decoded
    const VmValue spaces[] = {VM_NULL, vmInt(3)};
    for (VmValue space : spaces) {
        // Inserted in place at the head, as the translator installs its layers: a layer that removes
        // itself gives its node back to the device below, which states saved earlier still name.
        ASSERT_EQ(devInsertAt(ctx(), &kXlatFrontCie2Base, job.gs()->chain), 0);
        ASSERT_TRUE(chainHas("@xlat_frontcie2base"));
        job.trace.clear();
        EXPECT_EQ(devSetColourSpaceObject(ctx(), 1, space), 0);
        EXPECT_FALSE(chainHas("@xlat_frontcie2base"));
        EXPECT_NE(job.trace.find("setcolourspace 1"), std::string::npos) << job.trace;
    }
}

}  // namespace
