// The checks of a render request, the colorant list and the single
// buffer described channel by channel.
#include "rendertestsupport.h"

using namespace TulnOrvo;
using namespace VornRenderTest;

namespace {

// The base record that the tests bend one field at a time. Its stride of 300 is exactly 100 pixels
// of three one-byte channels, so a change that adds a channel must raise the stride as well, or
// the stride is refused too.
CFrameBufferRenderSpec validSpec() {
    CFrameBufferRenderSpec s;
    s.processColorSpace = rgb();
    s.width = 100;
    s.height = 10;
    s.sourceRect = KPL::RectTmpl<double>(0, 0, 100, 10);
    // Static, so that the pointer stays good after the return. Four bytes are far less than ten
    // rows of 300: the record is for checking and converting, and rendering with it would write
    // past the array.
    static uint8_t buffer[4];
    s.buffer = buffer;
    s.rowStride = 300;
    return s;
}

// Runs the three checks in one go; the first that throws ends the run and gives the code, and 0
// means that none threw. A 16 therefore does not tell which check refused. Taking the base type
// lets both kinds of frame-buffer record through.
int checkAll(const CRenderSpec& spec, bool initialised = true) {
    return caught([&] {
               checkRenderSpecCurves(spec);
               checkRenderSpec(spec, initialised);
               checkFrameBufferSpec(spec);
           })
        .code;
}

}  // namespace

TEST(VornRenderSpec, TheCheckTable) {
    struct CRow {
        const char* what;
        std::function<void(CFrameBufferRenderSpec&)> change;
        int code;
    } const rows[] = {
        {"valid", [](CFrameBufferRenderSpec&) {}, 0},
        {"default source rectangle", [](CFrameBufferRenderSpec& s) { s.sourceRect = {0, 0, -1, -1}; }, 16},
        {"zero source width", [](CFrameBufferRenderSpec& s) { s.sourceRect.width = 0; }, 16},
        {"zero width", [](CFrameBufferRenderSpec& s) { s.width = 0; }, 16},
        {"zero height", [](CFrameBufferRenderSpec& s) { s.height = 0; }, 16},
        {"depth 12", [](CFrameBufferRenderSpec& s) { s.depth = 12; }, 16},
        {"factor 0", [](CFrameBufferRenderSpec& s) { s.antiAliasFactor = 0; }, 16},
        {"factor 5", [](CFrameBufferRenderSpec& s) { s.antiAliasFactor = 5; }, 16},
        {"factor 4", [](CFrameBufferRenderSpec& s) { s.antiAliasFactor = 4; }, 0},
        {"no process space", [](CFrameBufferRenderSpec& s) { s.processColorSpace = nullptr; }, 16},
        {"alpha with an overprint colorant",
         [](CFrameBufferRenderSpec& s) {
             // 400 is the stride with which the plain alpha row further down passes, so alpha by
             // itself is not what is refused here.
             s.alpha = true;
             s.rowStride = 400;
             KPL::IDOMColorSpaceDeviceN::CColorantInfo info;
             info.name = "Spot";
             s.overprintColorants.push_back(info);
         },
         16},
        {"spot Cyan", [](CFrameBufferRenderSpec& s) { s.spotColorants.push_back("Cyan"); }, 16},
        {"spot cyan", [](CFrameBufferRenderSpec& s) {
             // Colorant names are told apart by case: in lower case this is an ordinary spot. It
             // adds a fourth channel, hence 100 * 4 = 400 bytes a row.
             s.spotColorants.push_back("cyan");
             s.rowStride = 400;
         }, 0},
        {"spot twice",
         [](CFrameBufferRenderSpec& s) {
             // The stride of 500 has room for both entries (three components and two spots), which
             // leaves the repeated name as the reason for the 16.
             s.spotColorants.push_back("Spot");
             s.spotColorants.push_back("Spot");
             s.rowStride = 500;
         },
         16},
        {"Lab process space",
         [](CFrameBufferRenderSpec& s) {
             // Lab has three components as RGB does, so the stride of 300 still fits and the
             // refusal is about the space itself.
             s.processColorSpace = KPL::IDOMColorSpaceLAB::create(factory(), 1, 1, 1, 0, 0, 0, -100, 100, -100, 100);
         },
         16},
        {"rgb with alpha, stride 400", [](CFrameBufferRenderSpec& s) {
             s.alpha = true;
             s.rowStride = 400;
         }, 0},
        {"rgb with alpha, stride -400", [](CFrameBufferRenderSpec& s) {
             // The size of the stride counts, not its sign: 400 bytes hold 100 pixels of four
             // channels in either direction.
             s.alpha = true;
             s.rowStride = -400;
         }, 0},
        {"rgb with alpha, stride 399", [](CFrameBufferRenderSpec& s) {
             // One byte short of the 400 that a row needs.
             s.alpha = true;
             s.rowStride = 399;
         }, 16},
        {"null buffer", [](CFrameBufferRenderSpec& s) { s.buffer = nullptr; }, 16},
        {"tone curve of 4097 values",
         [](CFrameBufferRenderSpec& s) {
             // Three curves match the three components, so their number is right. The bad one is
             // in the middle, which a check of the first or last curve alone would miss.
             for (int i = 0; i < 3; ++i) s.toneCurves.push_back(KPL::CKPLVector<float>(i == 1 ? 4097 : 2));
         },
         16},
        {"an empty tone curve",
         [](CFrameBufferRenderSpec& s) {
             // Same layout as above, with the middle curve at the other extreme of length.
             for (int i = 0; i < 3; ++i) s.toneCurves.push_back(KPL::CKPLVector<float>(i == 1 ? 0 : 2));
         },
         16},
        {"two curves for three components",
         [](CFrameBufferRenderSpec& s) {
             // Here each curve has a plain length of 2 and their number is what is wrong.
             for (int i = 0; i < 2; ++i) s.toneCurves.push_back(KPL::CKPLVector<float>(2));
         },
         16},
        {"gray final space of a CMYK process",
         [](CFrameBufferRenderSpec& s) {
             // The final space decides the channels in the buffer: gray needs 100 bytes a row,
             // where the four components of the process space would need 400.
             s.processColorSpace = cmyk();
             s.finalColorSpace = gray();
             s.rowStride = 100;
         },
         0},
    };
    // A fresh record for each row keeps one row's change out of the next.
    for (const CRow& r : rows) {
        CFrameBufferRenderSpec spec = validSpec();
        r.change(spec);
        EXPECT_EQ(checkAll(spec), r.code) << r.what;
    }
    CFrameBufferRenderSpec spec = validSpec();
    // The record is valid, so the message can come from nothing but the false flag, which the
    // table never passes.
    EXPECT_EQ(caught([&] { checkRenderSpec(spec, false); }).text, "Internal Error: Renderer not initialized");
}

// One record is edited step by step, so each expectation rests on the edits before it; moving a
// step changes what the later ones test.
TEST(VornRenderSpec, PerChannelBuffers) {
    CFrameBuffersRenderSpec spec;
    spec.processColorSpace = cmyk();
    spec.width = 4;
    spec.height = 4;
    spec.sourceRect = KPL::RectTmpl<double>(0, 0, 4, 4);
    uint8_t memory[64];
    // Four interleaved channels: channel k starts at byte k, pixels lie 4 bytes apart and rows 16,
    // so four rows fill the 64 bytes exactly.
    for (int k = 0; k < 4; ++k) spec.frameBuffers.push_back({memory, uint32_t(k), 16, 4});
    EXPECT_EQ(checkAll(spec), 0);
    // CMYK needs four buffers; three are refused.
    spec.frameBuffers.resize(3);
    EXPECT_EQ(checkAll(spec), 16);
    // The missing fourth buffer comes back with a pixel stride of 0, which is accepted as a value
    // of its own.
    spec.frameBuffers.push_back({memory, 3, 16, 0});
    EXPECT_EQ(checkAll(spec), 0);
    spec.depth = 16;
    // At depth 16 a sample takes two bytes, so pixels one byte apart would overlap. The 0 set next
    // passes at this depth too.
    spec.frameBuffers[0].pixelStride = 1;
    EXPECT_EQ(checkAll(spec), 16);
    spec.frameBuffers[0].pixelStride = 0;
    EXPECT_EQ(checkAll(spec), 0);
    // A null in the third buffer shows that the check goes beyond the first.
    spec.frameBuffers[2].buffer = nullptr;
    EXPECT_EQ(checkAll(spec), 16);
    // An image record is no frame-buffer record.
    CImageRenderSpec image;
    // Filled in like a usable record and given to the frame-buffer check alone, so that its type
    // is what gets refused.
    image.processColorSpace = rgb();
    image.width = image.height = 4;
    image.sourceRect = spec.sourceRect;
    EXPECT_EQ(caught([&] { checkFrameBufferSpec(image); }).code, 16);
}

TEST(VornRenderSpec, TheColorantListKeepsFirstOccurrences) {
    CFrameBufferRenderSpec spec = validSpec();
    for (const char* n : {"A", "B"}) spec.spotColorants.push_back(n);
    for (const char* n : {"B", "C", "C"}) spec.extraColorants.push_back(n);
    for (const char* n : {"D", "A"}) {
        KPL::IDOMColorSpaceDeviceN::CColorantInfo info;
        info.name = n;
        spec.overprintColorants.push_back(info);
    }
    // Spots come first, then extras, then overprint colorants: A, B, then B, C, C, then D, A. The
    // second B and C and the last A are dropped, leaving A, B, C, D. The order matters as much as
    // the contents, since the comparison below is by position.
    CVkRColorantNames list = makeColorantList(spec);
    std::vector<std::string> names;
    for (const KPL::KPLSysString& n : list) names.push_back(n.c_str());
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C", "D"}));
}

// Four process components, one spot and alpha make six channels. At two bytes each a pixel takes
// 12 bytes, and 100 pixels take the 1200 of the row stride.
TEST(VornRenderSpec, ASingleBufferWithSpotsIsDescribedChannelByChannel) {
    CFrameBufferRenderSpec spec = validSpec();
    spec.processColorSpace = cmyk();
    spec.spotColorants.push_back("Orange");
    spec.alpha = true;
    spec.depth = 16;
    spec.rowStride = 1200;
    CFrameBuffersRenderSpec converted = toPerChannelSpec(spec);
    // Fatal on a mismatch, because the loop below indexes six entries.
    ASSERT_EQ(converted.frameBuffers.size(), 6u);
    for (uint32_t k = 0; k < 6; ++k) {
        EXPECT_EQ(converted.frameBuffers[k].buffer, spec.buffer);
        // Every entry keeps the same base pointer and row stride; the offset alone tells the
        // channels apart. The last, k = 5, starts at byte 10 of each pixel.
        EXPECT_EQ(converted.frameBuffers[k].byteOffset, 2 * k);
        EXPECT_EQ(converted.frameBuffers[k].rowStride, 1200);
        EXPECT_EQ(converted.frameBuffers[k].pixelStride, 12);
    }
    EXPECT_EQ(converted.depth, 16);
    EXPECT_EQ(converted.spotColorants.size(), 1u);
}
