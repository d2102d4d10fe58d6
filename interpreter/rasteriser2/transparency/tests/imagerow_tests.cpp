// The blending spaces' image-row procedures: rows converted by the sample
// converters from the region's first column, coverage pixels from the
// stencil mask, the separation short cut to the gray procedure, rows
// converted by a test device below, and the region engine's conversion of
// image rows of another model.
#include <cstring>
#include <vector>

#include "colour.h"
#include "devices.h"
#include "graphics.h"
#include "transdevcomp.h"
#include "transtest.h"

using transtest::TransTest;

namespace {

// The device below: keeps the requests and answers with every destination
// sample the request's first source sample plus its position.
struct RowConverter {
    std::vector<ChainConvertRequest> requests;
    int answer = 0;
};
RowConverter* g_conv = nullptr;

int convControl(VmContext*, int code, void* block, size_t size, DeviceNode*) {
    if (code != kControlChainConvert || size != sizeof(ChainConvertRequest) || !g_conv) return VM_NOTHANDLED;
    auto* req = static_cast<ChainConvertRequest*>(block);
    g_conv->requests.push_back(*req);
    if (g_conv->answer) return g_conv->answer;
    const uint32_t n = req->destinationModel & 0x1f;
    auto* out = static_cast<uint8_t*>(req->destinationSamples);
    const uint8_t first = static_cast<const uint8_t*>(req->sourceSamples)[0];
    for (uint64_t i = 0; i < req->pixelCount * n; ++i) out[i] = uint8_t(first + i);
    return 0;
}

}  // namespace

class ImageRowTest : public TransTest {
protected:
    void SetUp() override {
        TransTest::SetUp();
        ASSERT_EQ(transBlendSpaceInitBuiltins(ctx(), st), 0);
        desc.name = "rowconverter";
        desc.control = convControl;
        below.desc = &desc;
        top.next = &below;
        st->node = &top;
        g_conv = &conv;
        st->maskMode = 1;
    }
    void TearDown() override {
        g_conv = nullptr;
        TransTest::TearDown();
    }
    // An image of one row of the given samples.
    void image(uint32_t family, int32_t components, int32_t width, std::vector<uint8_t> samples) {
        colour = ColourRecord{};
        colour.family = family;
        row = std::move(samples);
        record = ImageRecord{};
        record.kind = 1;
        record.colour = &colour;
        record.components = components;
        record.width[0] = width;
        record.data = row.data();
        record.rowBytes = int32_t(row.size());
        state = BlendImageState{};
        state.pixels = width;
        args = BlendImageArgs{&record, width, 1, 0, nullptr, 0};
    }
    void mask(int32_t width, std::vector<uint8_t> bits) {
        maskRow = std::move(bits);
        record.width[1] = width;
        record.maskData = maskRow.data();
        record.maskRowBytes = int32_t(maskRow.size());
    }
    using RowProc = int (*)(VmContext*, TransState*, BlendImageArgs*, void*, void*);
    std::vector<uint8_t> run(RowProc proc, size_t outBytes, int expect = 0) {
        std::vector<uint8_t> out(outBytes, 0xaa);
        EXPECT_EQ(proc(ctx(), st, &args, &state, out.data()), expect);
        return out;
    }
    DeviceDescriptor desc{};
    DeviceNode below{}, top{};
    RowConverter conv;
    ColourRecord colour{};
    ImageRecord record{};
    BlendImageState state{};
    BlendImageArgs args{};
    std::vector<uint8_t> row, maskRow;
};

TEST_F(ImageRowTest, RowsAreConvertedFromTheFirstImageColumn) {
    using V = std::vector<uint8_t>;
    struct Case {
        const char* what;
        uint32_t family;
        int32_t components;
        V samples;  // three pixels
        RowProc proc;
        V want;  // the two pixels from column 1, then the untouched rest
    };
    const Case cases[] = {
        {"gray", 1, 1, {0x10, 0x80, 0xf0}, transGrayImageRow8, {0x80, 0xf0, 0xaa}},
        {"rgb", 3, 3, {1, 2, 3, 0x40, 0x80, 0xc0, 7, 8, 9}, transRgbImageRow8, {0x40, 0x80, 0xc0, 7, 8, 9, 0xaa}},
        {"cmyk", 4, 4, {0, 0, 0, 0, 0x00, 0x40, 0x80, 0xff, 1, 2, 3, 4}, transCmykImageRow8,
         {0xff, 0xbf, 0x7f, 0x00, 0xfe, 0xfd, 0xfc, 0xfb, 0xaa}},
        {"gray into cmyk", 1, 1, {0, 0x30, 0x60}, transCmykImageRow8, {0xff, 0xff, 0xff, 0x30, 0xff, 0xff, 0xff, 0x60, 0xaa}},
        {"cmyk into rgb", 4, 4, {0, 0, 0, 0, 0x40, 0, 0x10, 0x10, 0, 0, 0, 0xff}, transRgbImageRow8,
         {0xaf, 0xef, 0xdf, 0, 0, 0, 0xaa}},
        {"n-colour", 4, 4, {0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0xff, 0, 0, 0}, transNColourImageRow8,
         {0xfe, 0xfd, 0xfc, 0xfb, 0x00, 0xff, 0xff, 0xff, 0xaa}},
    };
    for (const Case& c : cases) {
        image(c.family, c.components, 3, c.samples);
        state.pixels = 5;  // more than the image has from column 1
        st->firstImageColumn = 1;
        EXPECT_EQ(run(c.proc, c.want.size()), c.want) << c.what;
    }
    // Past the image's width nothing is converted.
    image(1, 1, 3, {1, 2, 3});
    st->firstImageColumn = 3;
    EXPECT_EQ(run(transGrayImageRow8, 2), (V{0xaa, 0xaa}));
    // A row that holds fewer pixels than the image is wide is read no further,
    // a pixel being as many samples as its colour has.
    image(4, 1, 3, {1, 2, 3, 4, 5, 6, 7, 8});
    st->firstImageColumn = 1;
    EXPECT_EQ(run(transCmykImageRow8, 5), (V{0xfa, 0xf9, 0xf8, 0xf7, 0xaa}));
}

TEST_F(ImageRowTest, SixteenBitRowsAndTheSpacesSlots) {
    // A gray row of 16-bit samples is copied as it is.
    image(1, 1, 2, {0x34, 0x12, 0xcd, 0xab});
    const std::vector<uint8_t> out = run(st->builtIn[1]->imageRow16, 4);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x34, 0x12, 0xcd, 0xab}));
    EXPECT_EQ(st->builtIn[1]->imageRow8, transGrayImageRow8);
    EXPECT_EQ(st->builtIn[3]->imageRow8, transRgbImageRow8);
    EXPECT_EQ(st->builtIn[4]->imageRow16, transCmykImageRow16);
    // A 16-bit CMYK row: every colourant complemented.
    image(4, 4, 1, {0x00, 0x00, 0xff, 0xff, 0x34, 0x12, 0x00, 0x80});
    std::vector<uint16_t> words(4, 0);
    ASSERT_EQ(transCmykImageRow16(ctx(), st, &args, &state, words.data()), 0);
    EXPECT_EQ(words[0], 0xffff);
    EXPECT_EQ(words[1], 0x0000);
}

TEST_F(ImageRowTest, AProcessDeviceNImageIsADeviceImageForTheRgbSet) {
    const VmValue cmyk[4] = {nameFromCString(ctx(), "Cyan"), nameFromCString(ctx(), "Magenta"),
                             nameFromCString(ctx(), "Yellow"), nameFromCString(ctx(), "Black")};
    image(FAM_DEVICEN | 4, 4, 1, {0x40, 0, 0x10, 0x10});
    colour.colorantCount = 4;
    colour.names = const_cast<VmValue*>(cmyk);
    EXPECT_EQ(run(transRgbImageRow8, 3), (std::vector<uint8_t>{0xaf, 0xef, 0xdf}));
    EXPECT_EQ(colour.family, uint32_t(FAM_DEVICEN | 4)) << "its family is put back";
    // Other colourants are not.
    const VmValue spots[4] = {cmyk[0], cmyk[1], cmyk[2], nameFromCString(ctx(), "Orange")};
    colour.names = const_cast<VmValue*>(spots);
    EXPECT_EQ(run(transRgbImageRow8, 3), (std::vector<uint8_t>{0xff, 0xff, 0xff}));
}

TEST_F(ImageRowTest, ASeparationGroupTakesTheGrayProcedure) {
    st->tileX1 = st->tileY1 = 16;
    TransGroup* g = transGroupNew(ctx(), st, st->builtIn[4], 4, 0, GR_PAGE);
    ASSERT_NE(g, nullptr);
    st->currentGroup = g;
    g->separationChannel = 0;
    g->separationName = VM_NULL;
    GsState* gs = gsCurrent(ctx());
    const uint32_t saved = gs->sp.paintFlags;
    gs->sp.paintFlags |= PF_OVERPRINT;
    image(1, 1, 2, {0x11, 0x22});
    for (RowProc p : {transCmykImageRow8, transRgbImageRow8, transNColourImageRow8})
        EXPECT_EQ(run(p, 4), (std::vector<uint8_t>{0x11, 0x22, 0xaa, 0xaa})) << "one sample a pixel";
    EXPECT_TRUE(gs->sp.paintFlags & PF_OVERPRINT) << "the overprint bit is put back";
    gs->sp.paintFlags = saved;
    st->currentGroup = nullptr;
}

TEST_F(ImageRowTest, CoveragePixelsFollowTheStencilMask) {
    st->maskMode = 2;
    struct Case {
        int32_t imageWidth, maskWidth, firstMask;
        std::vector<uint8_t> maskBits;
        std::vector<uint8_t> want;  // gray: coverage, sample
    };
    const Case cases[] = {
        // As wide as the image: one mask bit a pixel.
        {4, 4, 0, {0xa0}, {255, 1, 0, 0, 255, 3, 0, 0}},
        // From the region's first mask column.
        {4, 4, 1, {0xa0}, {0, 0, 255, 2, 0, 0, 0, 0}},
        // Half as wide: each mask bit covers two pixels.
        {4, 2, 0, {0x80}, {255, 1, 255, 2, 0, 0, 0, 0}},
        // Twice as wide: each pixel its even mask bit, the samples from pixel i / 2.
        {2, 4, 0, {0x60}, {0, 0, 255, 1, 255, 2, 0, 0}},
    };
    for (const Case& c : cases) {
        image(1, 1, c.imageWidth, {1, 2, 3, 4});
        state.pixels = 4;
        mask(c.maskWidth, c.maskBits);
        st->firstMaskColumn = c.firstMask;
        std::vector<uint8_t> out = run(transGrayImageRow8, c.want.size() + 1);
        out.resize(c.want.size());
        if (c.imageWidth < 4) out.resize(size_t(c.imageWidth) * 2);
        std::vector<uint8_t> want = c.want;
        want.resize(out.size());
        EXPECT_EQ(out, want) << c.imageWidth << " over " << c.maskWidth << " from " << c.firstMask;
    }
    // CMYK pixels are five samples, 16-bit coverage is 0xffff.
    image(4, 4, 1, {0, 0x40, 0x80, 0xff});
    mask(1, {0x80});
    st->firstMaskColumn = 0;
    EXPECT_EQ(run(transCmykImageRow8, 5), (std::vector<uint8_t>{255, 0xff, 0xbf, 0x7f, 0}));
    image(1, 1, 1, {0x34, 0x12});
    mask(1, {0x80});
    std::vector<uint16_t> words(2, 0);
    ASSERT_EQ(transGrayImageRow16(ctx(), st, &args, &state, words.data()), 0);
    EXPECT_EQ(words[0], 0xffff);
    EXPECT_EQ(words[1], 0x1234);
    // Another mode converts into the scratch row alone.
    st->maskMode = 0;
    image(1, 1, 2, {5, 6});
    EXPECT_EQ(run(transGrayImageRow8, 2), (std::vector<uint8_t>{0xaa, 0xaa}));
    ASSERT_NE(st->scratchRow, nullptr);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(st->scratchRow)[1], 6);
}

TEST_F(ImageRowTest, RowsGoThroughTheDeviceBelowWhenTheChainConverts) {
    st->roleIndex[5] = 9;  // 0x10A08 answered
    image(4, 4, 3, {0, 0, 0, 0, 10, 20, 30, 40, 50, 60, 70, 80});
    colour.profileIndex = 3;
    state.components = 4;
    state.converterIndex = 6;
    state.family = 4;
    st->firstImageColumn = 1;
    // Destinations of four colourants come back complemented.
    std::vector<uint8_t> out = run(transCmykImageRow8, 8);
    ASSERT_EQ(conv.requests.size(), 1u);
    const ChainConvertRequest& r = conv.requests[0];
    EXPECT_EQ(r.sourceModel, 4u);
    EXPECT_EQ(r.sourceIndex, 3);
    EXPECT_EQ(r.sourceSamples, row.data() + 4);
    EXPECT_EQ(r.sourceBits, 8u);
    EXPECT_EQ(r.destinationIndex, 6);
    EXPECT_EQ(r.destinationModel, 4u);
    EXPECT_EQ(r.destinationBits, 8u);
    EXPECT_EQ(r.flags, 1u);
    EXPECT_EQ(r.pixelCount, 2u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], uint8_t(~(10 + i))) << i;
    // An interpolating image says so.
    record.interpolate[0] = 1;
    run(transCmykImageRow8, 8);
    EXPECT_EQ(conv.requests.back().flags, 3u);
    record.interpolate[0] = 0;
    // The same index both ways: the samples are copied without a request.
    colour.profileIndex = 6;
    conv.requests.clear();
    out = run(transCmykImageRow8, 8);
    EXPECT_TRUE(conv.requests.empty());
    EXPECT_EQ(out[0], uint8_t(~10));
    // Three colourants come back as they are; the device's error is returned.
    colour.profileIndex = 3;
    state.components = 3;
    state.family = 3;
    image(3, 3, 1, {7, 8, 9});
    colour.profileIndex = 3;
    state.components = 3;
    state.converterIndex = 6;
    st->firstImageColumn = 0;
    st->roleIndex[4] = 9;
    EXPECT_EQ(run(transRgbImageRow8, 3), (std::vector<uint8_t>{7, 8, 9}));
    conv.answer = E_ioerror;
    run(transRgbImageRow8, 3, E_ioerror);
    conv.answer = 0;
    // Coverage pixels need the conversion buffer; inside a soft mask the chain is not used.
    st->maskMode = 2;
    run(transRgbImageRow8, 4, E_VMerror);
    std::vector<uint8_t> buffer(64);
    state.conversion = buffer.data();
    state.conversionBytes = buffer.size();
    mask(1, {0x80});
    EXPECT_EQ(run(transRgbImageRow8, 4), (std::vector<uint8_t>{255, 7, 8, 9}));
    st->softMaskDepth = 1;
    conv.requests.clear();
    run(transRgbImageRow8, 4);
    EXPECT_TRUE(conv.requests.empty());
    st->softMaskDepth = 0;
}

TEST_F(ImageRowTest, ASeparationRowThroughTheChainTakesTheTintShortCut) {
    job->run("[/Separation /Spot /DeviceCMYK [<< /FunctionType 2 /Domain [0 1] /C0 [0 0 0 0] /C1 [1 0.5 0 0.25] "
             "/N 1 >> /execfunction cvx] cvx]");
    ASSERT_GE(ctx()->top - ctx()->base, 0);
    const VmValue space = *ctx()->top;
    objAddRef(space);
    job->run("clear");
    st->roleIndex[5] = 9;
    st->roleIndex[8] = 12;  // 0x10A0B: converted four-colourant samples
    st->scratchRow = static_cast<uint16_t*>(memAlloc(ctx(), 64));
    ASSERT_NE(st->scratchRow, nullptr);
    st->scratchRowBytes = 64;
    image(FAM_SEPARATION | 1, 1, 1, {255});
    colour.space = space;
    state.components = 4;
    state.converterIndex = 6;
    state.family = 4;
    std::vector<uint8_t> buffer(16, 0x55);
    state.conversion = buffer.data();
    state.conversionBytes = buffer.size();
    const std::vector<uint8_t> out = run(transCmykImageRow8, 4);
    ASSERT_EQ(conv.requests.size(), 1u);
    EXPECT_EQ(conv.requests[0].sourceIndex, 12);
    EXPECT_EQ(conv.requests[0].sourceModel, 4u);
    EXPECT_EQ(conv.requests[0].sourceSamples, buffer.data());
    // The tint (1, 0.5, 0, 0.25) as converted samples, 255 where there is no ink.
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4), (std::vector<uint8_t>{0, 128, 255, 192}));
    EXPECT_EQ(out, (std::vector<uint8_t>{255, 254, 253, 252}));
    EXPECT_EQ(colour.family, uint32_t(FAM_SEPARATION | 1)) << "the image's family is put back";
    // Without the short cut's buffer the row answers VMerror rather than success.
    bool vmError = false;
    for (int fail = 0; fail < 8 && !vmError; ++fail) {
        std::vector<uint8_t> o(4);
        gMemFailAfter = fail;
        const int r = transCmykImageRow8(ctx(), st, &args, &state, o.data());
        gMemFailAfter = -1;
        EXPECT_TRUE(r == 0 || r == E_VMerror) << r;
        vmError = r == E_VMerror;
    }
    EXPECT_TRUE(vmError);
    EXPECT_EQ(colour.family, uint32_t(FAM_SEPARATION | 1));
    colour.space = VM_NULL;
    objRelease(ctx(), space);
}

TEST_F(ImageRowTest, AScratchRowThatCannotGrowIsVMerror) {
    st->maskMode = 2;
    image(4, 4, 2, {0, 0, 0, 0, 1, 1, 1, 1});
    mask(2, {0xc0});
    for (RowProc p : {transCmykImageRow8, transRgbImageRow8, transGrayImageRow16}) {
        gMemFailAfter = 0;
        std::vector<uint8_t> o(32);
        const int r = p(ctx(), st, &args, &state, o.data());
        gMemFailAfter = -1;
        EXPECT_EQ(r, E_VMerror);
        EXPECT_EQ(st->scratchRow, nullptr);
    }
    EXPECT_EQ(run(transCmykImageRow8, 10), (std::vector<uint8_t>{255, 255, 255, 255, 255, 255, 254, 254, 254, 254}));
}

TEST_F(ImageRowTest, OverprintSimulationNotesWhetherFourColourantRowsHoldInk) {
    job->run("<</SimulateOverprint true>> setuserparams");
    st->roleIndex[5] = 9;
    st->alpha.fillAlpha = 1.0f;
    st->cumulativeFill = 1.0f;
    struct Step {
        std::vector<uint8_t> samples;  // one CMYK pixel, copied as the indices agree
        uint32_t overprint;
        uint32_t flagsBefore, flagsAfter;
    };
    const Step steps[] = {
        {{0, 0, 0, 0}, 0x3, 0, 0x2},       // no ink anywhere yet: the empty flag
        {{0, 9, 0, 0}, 0x3, 0x2, 0x4},     // ink: seen, no longer empty
        {{0, 0, 0, 0}, 0x3, 0x4, 0x4},     // an empty row after ink changes nothing
        {{0, 9, 0, 0}, 0x1, 0, 0},         // without overprint mode 1 nothing is noted
    };
    for (const Step& s : steps) {
        image(4, 4, 1, s.samples);
        colour.profileIndex = 6;
        state.components = 4;
        state.converterIndex = 6;
        state.ink.overprintFlags = s.overprint;
        st->inkFlags = s.flagsBefore;
        run(transCmykImageRow8, 4);
        EXPECT_EQ(st->inkFlags, s.flagsAfter) << s.flagsBefore << " " << int(s.samples[1]);
    }
    EXPECT_TRUE(conv.requests.empty());
    job->run("<</SimulateOverprint false>> setuserparams");
}

TEST_F(ImageRowTest, TheSameIndexWithAnotherColourantCountIsStillConverted) {
    st->roleIndex[5] = 9;
    // Three samples a pixel can not be copied as four.
    image(3, 3, 1, {1, 2, 3});
    colour.profileIndex = 6;
    state.components = 4;
    state.converterIndex = 6;
    const std::vector<uint8_t> out = run(transCmykImageRow8, 4);
    ASSERT_EQ(conv.requests.size(), 1u);
    EXPECT_EQ(conv.requests[0].sourceModel, 3u);
    EXPECT_EQ(out, (std::vector<uint8_t>{254, 253, 252, 251}));
}

namespace {

// Rows of another model than the raster's, at 8 and 16 bits (16-bit ones in
// native order: a low byte alone stays low), with the colour layer's
// formulas; CMYK rasters hold inverted words (no ink high).
TEST(EngineRowConversion, RowsOfEachModelInEveryOtherModel) {
    const struct {
        const char* name;
        int32_t m, n, bytes;
        std::vector<uint16_t> in, want;
    } cases[] = {
        {"red RGB as CMYK", 3, 4, 1, {255, 0, 0}, {255, 0, 0, 255}},
        {"RGB as CMYK: k = 1 - max", 3, 4, 1, {64, 128, 192}, {127, 191, 255, 192}},
        {"gray as CMYK: K alone", 1, 4, 1, {0x40}, {255, 255, 255, 0x40}},
        {"CMYK as RGB: (1 - c)(1 - k)", 4, 3, 1, {128, 0, 0, 128}, {63, 127, 127}},
        {"CMYK as gray, through RGB", 4, 1, 1, {0, 255, 255, 0}, {77}},
        {"RGB as gray", 3, 1, 1, {64, 128, 192}, {116}},
        {"gray as RGB", 1, 3, 1, {0x40}, {0x40, 0x40, 0x40}},
        {"16-bit red RGB as CMYK", 3, 4, 2, {0xffff, 0, 0}, {0xffff, 0, 0, 0xffff}},
        {"16-bit CMYK as RGB", 4, 3, 2, {0x8000, 0, 0, 0x4000}, {24575, 49151, 49151}},
        {"16-bit gray of a low byte as RGB", 1, 3, 2, {0x00ff}, {0x00ff, 0x00ff, 0x00ff}},
        {"16-bit gray as CMYK", 1, 4, 2, {0x1234}, {0xffff, 0xffff, 0xffff, 0x1234}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t pixels = c.in.size() / size_t(c.m);
        std::vector<uint8_t> in(c.in.size() * size_t(c.bytes)), out(c.want.size() * size_t(c.bytes), 0xaa);
        for (size_t i = 0; i < c.in.size(); ++i) {
            if (c.bytes == 1) in[i] = uint8_t(c.in[i]);
            else std::memcpy(&in[2 * i], &c.in[i], 2);
        }
        compEngineConvertRow(in.data(), c.m, out.data(), c.n, c.bytes, pixels);
        for (size_t i = 0; i < c.want.size(); ++i) {
            uint16_t v = out[i];
            if (c.bytes == 2) std::memcpy(&v, &out[2 * i], 2);
            EXPECT_EQ(v, c.want[i]) << "sample " << i;
        }
    }
}

}  // namespace
