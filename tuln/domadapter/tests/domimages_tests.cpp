// Images: frames and keys, the image record's preparation, the rows of every
// image style, and image fills painted through the recording device.
#include <algorithm>
#include <sstream>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lcms2.h>

#include "dombrush.h"
#include "domcolorspace.h"
#include "domderivedimages.h"
#include "domimagefilters.h"
#include "domimagedata.h"
#include "domimagepaint.h"
#include "dompassthrough.h"
#include "dompdfimage.h"
#include "dompage.h"
#include "dompagejob.h"
#include "devrecord.h"
#include "dompaint.h"
#include "domdvtest.h"
#include "gfxtest.h"
#include "dompath.h"
#include "domtesthelpers.h"
#include "kplimageframe.h"
#include "kplstreamclasses.h"
#include "pdfobjects.h"
#include "pvalue.h"
#include "tulnimageservices.h"
#include "colour.h"
#include "graphics.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

using namespace KPL;
using domadaptertest::linesWith;
using domadaptertest::PageJob;

namespace {

// A root object as the SDK has one: its image cache answers that nothing is
// cached yet, so cached images read their source.
class CacheRoot : public IKPLClassFactory, public TulnOrvo::IImageCacheProvider {
public:
    // The wrapped factory is kept as a plain pointer and not owned, so it has to outlive this
    // root.
    explicit CacheRoot(IKPLClassFactory* real) : m_real(real) {}
    bool registerClass(const CClassID& id, KPLCreatorFn creator) override { return m_real->registerClass(id, creator); }
    void setDefaultCreator(KPLCreatorFn creator) override { m_real->setDefaultCreator(creator); }
    bool registerClassName(std::string_view name, const CClassID& id) override {
        return m_real->registerClassName(name, id);
    }
    bool getClassIDFromName(std::string_view name, CClassID& out) const override {
        return m_real->getClassIDFromName(name, out);
    }
    // Creation is forwarded with this root as the last argument, so the wrapped factory is told
    // which root the object is made for. The other methods forward their arguments unchanged.
    bool createInstance(shared_ptr<IKPLObject>& out, const CClassID& id, const CClassParams* record) override {
        return m_real->createInstance(out, id, record, this);
    }
    void registerSharedClass(const CClassID& id) override { m_real->registerSharedClass(id); }
    void setSharedInstance(const CClassID& id, const shared_ptr<IKPLObject>& object) override {
        m_real->setSharedInstance(id, object);
    }
    bool getSharedInstance(shared_ptr<IKPLObject>& out, const CClassID& id) override {
        return m_real->getSharedInstance(out, id);
    }
    shared_ptr<TulnOrvo::IPDFImageDecompressor> getPDFImageDecompressor(const IDOMPDFImage::Data&) override {
        return nullptr;
    }
    // Returning null means there is no cached copy, and the counter records that the question was
    // put. The renderer cache test uses it to tell an image read through the caching wrapper from
    // one read directly.
    shared_ptr<TulnOrvo::ICachedImage> getCachedImage(uint64_t, const shared_ptr<IDOMImage>&, bool) override {
        ++asked;
        return nullptr;
    }
    int asked = 0;

private:
    IKPLClassFactory* m_real;
};

class DomImageTest : public ::testing::Test {
protected:
    IKPLClassFactory* f() const { return factory.get(); }
    shared_ptr<IDOMColorSpace> rgb() const { return IDOMColorSpaceDeviceRGB::create(f()); }
    shared_ptr<IDOMColorSpace> gray() const { return IDOMColorSpaceDeviceGray::create(f()); }
    // Makes an image from packed samples. The extra channel, if there is one, is interleaved after
    // the colour samples of each pixel and counts in the row length: 9 gray pixels of 8 bits with
    // a mask take 18 bytes. The samples must hold h such rows, each starting on a byte.
    shared_ptr<IDOMImage> trivial(const shared_ptr<IDOMColorSpace>& space, uint16_t w, uint16_t h, uint8_t bpc,
                                  const std::vector<uint8_t>& samples, int32_t extra = eImageExtraChannelNone) const {
        const uint32_t channels = space->getNumComponents() + (extra ? 1 : 0);
        const uint32_t rowBytes = uint32_t(imageScanLineSize(w, channels, bpc));
        auto image = IDOMTrivialImage::create(f(), space, w, h, rowBytes, bpc, samples.data(), samples.size(), extra,
                                              eDITNone);
        EXPECT_TRUE(image);
        return image;
    }
    // The viewbox selects a part of the image and the viewport says where that part lands, both as
    // x, y, width and height. The brush has opacity 1 and does not tile, so the image is laid down
    // once.
    shared_ptr<IDOMImageBrush> brush(const shared_ptr<IDOMImage>& image, RectTmpl<double> viewbox,
                                     RectTmpl<double> viewport, const CDOMBrushMatrix& m = {}) const {
        return IDOMImageBrush::create(f(), image, viewbox, viewport, m, 1, eDOMTileNone, {}, nullptr, nullptr);
    }
    shared_ptr<IDOMPathNode> filled(const shared_ptr<IDOMBrush>& b, RectTmpl<double> area = {10, 20, 30, 40}) const {
        return IDOMPathNode::createFilled(f(), IDOMPathGeometry::createFromRect(f(), area, true, {}), b, {}, nullptr, 1,
                                          kDOMBlendModeNormal, 0);
    }
    // Paints the nodes, in the order given, on a page of 96 by 192 units, which is 72 by 144
    // points. The job's error goes into paintError, which every call overwrites, so a test must
    // check it before painting again.
    std::string paint(PageJob& j, const std::vector<shared_ptr<IDOMNode>>& nodes) {
        auto page = IDOMFixedPage::create(f(), 96, 192);
        page->setProperty("MediaBoxOriginX", PValue(0.0));  // the PDF output's page origin
        page->setProperty("MediaBoxOriginY", PValue(0.0));
        for (auto& n : nodes) page->appendChild(n);
        const std::string t = j.paint(page);
        paintError = j.error();
        return t;
    }
    static std::string images(const std::string& t) { return linesWith(t, {"imagebegin", "imagedata", "imageend"}); }

    std::string paintError;
    shared_ptr<IKPLClassFactory> factory = [] {
        shared_ptr<IKPLClassFactory> fac = test::makeFactory();
        registerStreamClasses(fac.get());
        return fac;
    }();
};

// A sample of a packed row, right-aligned at its depth.
uint32_t sampleOf(const std::vector<uint8_t>& row, size_t index, int bpc) {
    // Bits are taken from the top of each byte down and a sample may cross byte boundaries. For
    // the row 6c at 2 bits, which is 01 10 11 00, indexes 0, 1 and 2 give 1, 2 and 3. At 12 bits,
    // index 1 starts at bit 12, in the middle of the second byte.
    uint32_t v = 0;
    for (int b = 0; b < bpc; ++b) {
        const size_t bit = index * size_t(bpc) + size_t(b);
        v = (v << 1) | ((row[bit >> 3] >> (7 - (bit & 7))) & 1);
    }
    return v;
}

// Two lowercase digits a byte without separators, the form in which the recorded trace writes its
// rows, so that the strings can be compared directly.
std::string hexOf(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// One image for the row comparison. The samples are the packed rows one after the other, each
// padded to a whole byte, with the extra channel's sample last in each pixel. An extra of 0 means
// there is no such channel.
struct RowCase {
    const char* name;
    int components;  // 1 gray, 3 RGB
    int bpc;
    int32_t extra;
    uint16_t width, height;
    std::vector<uint8_t> samples;
};

// The rows the recording device sees for a whole-frame image: samples at 8
// bits (the chain narrows 16-bit rows for a device that takes only 8, so a
// wrong byte order shows), pixels masked out zero when their samples had to
// be converted, mask bits from the extra channel.
std::vector<std::string> expectedRows(const RowCase& c) {
    const int channels = c.components + (c.extra ? 1 : 0);
    // Rows are rounded up to whole bytes: 10 pixels of 1 bit take 2 bytes, and the 6 bits left
    // over are padding that sampleOf is never asked for.
    const size_t rowBytes = (size_t(c.width) * channels * c.bpc + 7) / 8;
    // Depths above 8 are widened to 16 bits first and cut to their high byte at the end, following
    // the two steps of the real path. The 12-bit sample 001 becomes 16 and then 0, and fff becomes
    // ffff and then ff.
    const int out = c.bpc > 8 ? 16 : 8;
    // Samples of 8 bits pass through unconverted, so a masked-out pixel keeps its value in the
    // expected row. At other depths the conversion writes 0 for it.
    const bool zeroMasked = c.bpc != 8;
    std::vector<std::string> rows;
    for (int y = 0; y < c.height; ++y) {
        const std::vector<uint8_t> line(c.samples.begin() + y * rowBytes, c.samples.begin() + (y + 1) * rowBytes);
        std::vector<uint8_t> data, mask((c.width + 7) / 8, 0);
        for (int x = 0; x < c.width; ++x) {
            // A mask bit is set where the extra sample is not 0, for the plain and the inverted
            // mask alike, since the inversion is told to the device by a control and not by
            // changed bits. The 8-bit gray case has extra samples 1, 0, 7, 0, 1, 1, 0, 1 and 1,
            // which pack to ad 80.
            const bool on = !c.extra || sampleOf(line, size_t(x) * channels + c.components, c.bpc) != 0;
            if (on) mask[x >> 3] |= uint8_t(0x80 >> (x & 7));
            for (int k = 0; k < c.components; ++k) {
                const uint32_t v = sampleOf(line, size_t(x) * channels + k, c.bpc);
                const uint32_t top = (1u << c.bpc) - 1, full = (1u << out) - 1;
                // Scales v from 0..top to 0..full, rounding to nearest by adding half the divisor
                // in doubled integers. For 2 bits, v = 1 gives (1 * 255 * 2 + 3) / 6 = 85, hex 55.
                // The product is taken in 64 bits because 65535 * 65535 * 2 does not fit in 32.
                const uint32_t w = on || !zeroMasked ? uint32_t((uint64_t(v) * full * 2 + top) / (2 * top)) : 0;
                data.push_back(uint8_t(out == 8 ? w : w >> 8));
            }
        }
        std::string row = "imagedata rows=" + std::to_string(y) + "+1 " + hexOf(data);
        // Images without an extra channel have no mask part in their line, although the bits were
        // gathered above. Adding it would make the comparison fail for every plain image.
        if (c.extra) row += " mask=" + std::to_string(y) + ":" + hexOf(mask);
        rows.push_back(row);
    }
    return rows;
}

TEST_F(DomImageTest, RowsOfEveryPlainStyleMatchTheFrameSamples) {
    const std::vector<RowCase> cases = {
        {"8-bit RGB", 3, 8, 0, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"1-bit gray widened to bytes", 1, 1, 0, 10, 2, {0xa5, 0x40, 0x0f, 0xc0}},
        {"2-bit gray", 1, 2, 0, 3, 1, {0x6c}},
        {"4-bit RGB", 3, 4, 0, 3, 1, {0x01, 0x23, 0x45, 0x67, 0x89}},
        {"12-bit gray", 1, 12, 0, 2, 1, {0xfff >> 4, 0xf0 | 0x0, 0x01}},
        {"16-bit RGB in host order", 3, 16, 0, 1, 2, {0x12, 0x34, 0xab, 0xcd, 0, 1, 0xff, 0xff, 0, 0, 0x80, 0}},
        {"8-bit gray with its own mask", 1, 8, eImageExtraChannelMask, 9, 1,
         {10, 1, 20, 0, 30, 7, 40, 0, 50, 1, 60, 1, 70, 0, 80, 1, 90, 1}},
        {"4-bit RGB with its own mask", 3, 4, eImageExtraChannelMask, 2, 1, {0x12, 0x30, 0x45, 0x61}},
        {"16-bit gray with an inverted mask", 1, 16, eImageExtraChannelInvertedMask, 2, 1,
         {0x01, 0x02, 0, 0, 0xa0, 0x0b, 0, 5}},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob j(DOM_PAINT_RENDER, f());
        auto img = trivial(c.components == 3 ? rgb() : gray(), c.width, c.height, uint8_t(c.bpc), c.samples, c.extra);
        // The viewbox covers the whole frame, so no row or column is cropped and each row of the
        // samples must turn up.
        const std::string t = paint(j, {filled(brush(img, {0, 0, double(c.width), double(c.height)}, {10, 20, 30, 40}))});
        EXPECT_EQ(paintError, "");
        const std::string want = "imagebegin kind=" + std::string(c.extra ? "2" : "1") + " bpc=8 size=" +
                                 std::to_string(c.width) + "x" + std::to_string(c.height);
        const std::string got = images(t);
        EXPECT_NE(got.find(want), std::string::npos) << got;
        // The newline is part of the search text: without it a row with surplus bytes or an
        // unexpected mask after the right data would still match.
        for (const std::string& row : expectedRows(c)) EXPECT_NE(got.find(row + "\n"), std::string::npos) << row << "\n" << got;
        EXPECT_NE(got.find("imageend"), std::string::npos);
        const bool polarity = c.extra == eImageExtraChannelInvertedMask;
        // The polarity of the mask shows in which of two controls is sent, 0x10806 for an inverted
        // mask and 0x10807 for everything else, images without a mask included.
        EXPECT_NE(j.controls.find(polarity ? "0x10806" : "0x10807"), std::string::npos) << j.controls;
    }
}

TEST_F(DomImageTest, ViewboxPlacementCropsAndOffsetsTheRows) {
    // 4 x 2 gray pixels at 96 ppi: one pixel per 1/96 inch.
    const std::vector<uint8_t> px = {1, 2, 3, 4, 5, 6, 7, 8};
    // The box is widened outward to whole pixels and then cut to the frame. From x = 2.5 with
    // width 1 it reaches 3.5, so columns 2 and 3 are sent, giving 0304 and 0708. From x = -2 with
    // width 4 it covers columns -2 to 1, of which 0 and 1 exist, giving 0102.
    struct Case {
        const char* name;
        RectTmpl<double> viewbox;
        const char* rows;  // the imagedata lines, or "" for no image
    };
    const Case cases[] = {
        {"whole frame", {0, 0, 4, 2}, "imagedata rows=0+1 01020304\nimagedata rows=1+1 05060708\n"},
        {"columns 1 and 2 of row 1", {1, 1, 2, 1}, "imagedata rows=0+1 0607\n"},
        {"negative origin paints from column 0", {-2, 0, 4, 1}, "imagedata rows=0+1 0102\n"},
        {"a fractional box takes every touched pixel", {2.5, 0.5, 1, 1}, "imagedata rows=0+1 0304\nimagedata rows=1+1 0708\n"},
        {"wholly outside the frame", {5, 0, 2, 2}, ""},
        {"above the frame", {0, -3, 2, 2}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob j(DOM_PAINT_RENDER, f());
        const std::string t = paint(j, {filled(brush(trivial(gray(), 4, 2, 8, px), c.viewbox, {10, 20, 30, 40}))});
        EXPECT_EQ(paintError, "");
        EXPECT_EQ(linesWith(t, {"imagedata"}), c.rows);
        // A box that misses the frame must not start an image at all, which is more than merely
        // sending no rows. The empty string in the table stands for this.
        EXPECT_EQ(t.find("imagebegin") != std::string::npos, *c.rows != 0);
    }
}

TEST_F(DomImageTest, MatrixMapsThePaintedPixelsOntoTheViewport) {
    // The PDF road is used because the render road shifts edges that fall on half a device pixel,
    // which would disturb the exact offset checked here. The next test covers that shift.
    PageJob j(DOM_PAINT_PDFOUT, f());
    auto img = trivial(gray(), 4, 2, 8, {1, 2, 3, 4, 5, 6, 7, 8});
    // Columns 1 to 2 of a box starting half a pixel in: the matrix keeps the half pixel out.
    const std::string t = paint(j, {filled(brush(img, {1.5, 0, 2, 2}, {0, 0, 40, 40}))});
    EXPECT_EQ(paintError, "");
    const std::string begin = linesWith(t, {"imagebegin"});
    // 20 user units a pixel, 0.75 points a user unit; columns 1..3 painted, column 1 starts at -0.5 pixels.
    EXPECT_NE(begin.find("size=3x2"), std::string::npos) << begin;
    // The scale is per pixel and not for the whole image: 15 stands for one column, whatever the
    // size. The second 15 is negative because image rows run downward while y grows upward.
    EXPECT_NE(begin.find("matrix=[15 0 0 -15 -7.5 "), std::string::npos) << begin;
}

// The nudge moves an edge lying within about a thousandth of half a device pixel outward by 0.001:
// the left edge to the left and the right edge to the right. An image from 7.5 to 17.5 becomes
// 7.499 to 17.501, so the x scale grows from 10 to 10.002 along with the changed offset.
TEST_F(DomImageTest, NudgeMovesHalfPixelEdgesOutwardOffThePdfRoad) {
    struct Case {
        float x0;       // device x of the left edge
        float expect0;  // after the nudge
        float expect1;  // the right edge (x0 + 10)
    };
    const Case cases[] = {
        {7.4995f, 7.4985f, 17.5005f},  // both ends near .4995
        {7.5f, 7.499f, 17.501f},       // within 0.001
        {7.502f, 7.502f, 17.502f},     // too far: untouched
        {7.0f, 7.0f, 17.0f},
    };
    for (const Case& c : cases) {
        // With a box of one by one the matrix gives the edges directly: the left one is m[4] and
        // the right one is m[0] + m[4].
        float m[6] = {10, 0, 0, 1, c.x0, 0};
        domNudgeImageMatrix(m, 0, 0, 1, 1);
        EXPECT_NEAR(m[4], c.expect0, 1e-4) << c.x0;
        EXPECT_NEAR(m[0] + m[4], c.expect1, 1e-4) << c.x0;
    }
    // A rotated matrix is left alone; a quarter turn moves its edges too.
    float skew[6] = {1, 1, 0, 1, 7.5f, 0};
    domNudgeImageMatrix(skew, 0, 0, 1, 1);
    EXPECT_EQ(skew[4], 7.5f);
    // In a quarter turn the x extent comes from the third element instead of the first, so the
    // edges are 7.5 and 17.5 as before. Code that looked at the first element alone would see a
    // width of 0.
    float turned[6] = {0, 10, 10, 0, 7.5f, 0};
    domNudgeImageMatrix(turned, 0, 0, 1, 1);
    EXPECT_NEAR(turned[4], 7.499f, 1e-4);

    // Through a page: the left edge at 7.5 points moves on the render road only.
    for (const uint32_t road : {DOM_PAINT_RENDER, DOM_PAINT_PDFOUT}) {
        PageJob j(road, f());
        const std::string t = paint(j, {filled(brush(trivial(gray(), 1, 1, 8, {9}), {0, 0, 1, 1}, {10, 20, 30, 40}))});
        const std::string begin = linesWith(t, {"imagebegin"});
        EXPECT_NE(begin.find(road == DOM_PAINT_RENDER ? " 7.499 " : " 7.5 "), std::string::npos) << begin;
    }
}

// Simulates the feeding loop for an image and a mask of different heights. From the two heights
// and the rows already fed, the plan answers whether the next call takes an image row, a mask row
// or both. The taller of the two sets the number of calls, and the shorter one's rows are spread
// evenly over them.
TEST_F(DomImageTest, MaskedRowsInterleaveImagesAndMasksOfOtherHeights) {
    struct Case {
        int32_t image, mask;
        int calls;
        std::vector<int> bothAt;  // calls (from 1) that feed a row of each
    };
    const Case cases[] = {
        {100, 50, 100, {}},
        {50, 100, 100, {}},
        {300, 3, 300, {1, 101, 201}},
        {3, 300, 300, {1, 101, 201}},
        {7, 7, 7, {1, 2, 3, 4, 5, 6, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.image) + " over " + std::to_string(c.mask));
        int32_t ri = 0, rm = 0;
        int calls = 0;
        std::vector<int> both;
        for (; ri < c.image || rm < c.mask; ++calls) {
            bool image = false, mask = false;
            ASSERT_TRUE(domMaskedRowPlan(c.image, c.mask, ri, rm, &image, &mask));
            // Each call has to feed something. A plan that answered neither would leave both
            // counters where they are and this loop would not end.
            ASSERT_TRUE(image || mask);
            if (image && mask) both.push_back(calls + 1);
            ri += image;
            rm += mask;
            ASSERT_LE(ri, c.image);
            ASSERT_LE(rm, c.mask);
        }
        EXPECT_EQ(calls, c.calls);
        // When one height is twice the other, the joint calls are computed as 1, 3, 5 and so on,
        // and the table's empty bothAt is not consulted. For 300 against 3 the table is used: one
        // short row for each 100 tall ones, at calls 1, 101 and 201.
        if (c.image == 2 * c.mask || c.mask == 2 * c.image) {
            // The first call feeds both, then the taller one alone, alternately.
            ASSERT_GE(both.size(), 1u);
            EXPECT_EQ(both.size(), size_t(std::min(c.image, c.mask)));
            for (size_t k = 0; k < both.size(); ++k) EXPECT_EQ(both[k], int(2 * k + 1));
        } else {
            EXPECT_EQ(both, c.bothAt);
        }
    }
    bool image = false, mask = false;
    // Heights of zero or below are refused by returning false, so a caller must check the answer
    // before it uses the two flags.
    EXPECT_FALSE(domMaskedRowPlan(0, 5, 0, 0, &image, &mask));
    EXPECT_FALSE(domMaskedRowPlan(5, -1, 0, 0, &image, &mask));
}

// The content of the masked brush decides the kind of image. A solid colour needs only the mask's
// bits, which go out as a 1-bit stencil of kind 0. A picture with the same geometry as its mask is
// sent as one image of kind 2, where each data call can carry a picture row and a mask row.
TEST_F(DomImageTest, MaskedBrushesPaintAsStencilsOrAsOneMaskedImage) {
    // A 1-bit 4 x 2 mask and a 4 x 2 gray picture at 96 ppi.
    auto mask = trivial(gray(), 4, 2, 1, {0xa0, 0x50});
    auto picture = trivial(gray(), 4, 2, 8, {1, 2, 3, 4, 5, 6, 7, 8});
    const float red[3] = {1, 0, 0};
    auto solid = IDOMSolidColorBrush::create(f(), rgb(), 1, red);
    auto masked = [&](const shared_ptr<IDOMBrush>& sub) {
        return IDOMMaskedBrush::create(f(), mask, sub, {0, 0, 4, 2}, {10, 20, 40, 20}, {}, 1, {}, nullptr, nullptr);
    };
    struct Case {
        const char* name;
        shared_ptr<IDOMBrush> sub;
        const char* begin;
        const char* rows;
    };
    const Case cases[] = {
        {"a solid sub-brush fills the stencil", solid, "imagebegin kind=0 bpc=1 size=4x2",
         "imagedata rows=0+1 a0\nimagedata rows=1+1 50\n"},
        {"an image of the mask's geometry is one masked image",
         brush(picture, {0, 0, 4, 2}, {10, 20, 40, 20}), "imagebegin kind=2 bpc=8 size=4x2 mask=4x2",
         "imagedata rows=0+1 01020304 mask=0:a0\nimagedata rows=1+1 05060708 mask=1:50\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob j(DOM_PAINT_RENDER, f());
        const std::string t = paint(j, {filled(masked(c.sub))});
        EXPECT_EQ(paintError, "");
        const std::string got = images(t);
        EXPECT_NE(got.find(c.begin), std::string::npos) << got;
        EXPECT_EQ(linesWith(t, {"imagedata"}), c.rows) << t;
    }
    // A mask of unequal height: each image row comes with the mask row that covers it.
    auto tall = trivial(gray(), 4, 4, 1, {0x80, 0x40, 0x20, 0x10});
    // The mask has 4 rows and the picture 2 over the same area, so each picture row belongs to two
    // mask rows. A line with a count of +0 is a call that brings a mask row and no picture row,
    // and the picture row goes with the first mask row of its pair.
    auto pair = IDOMMaskedBrush::create(f(), tall, brush(picture, {0, 0, 4, 2}, {10, 20, 40, 20}), {0, 0, 4, 4},
                                        {10, 20, 40, 20}, {}, 1, {}, nullptr, nullptr);
    PageJob j(DOM_PAINT_RENDER, f());
    const std::string t = paint(j, {filled(pair)});
    EXPECT_EQ(paintError, "");
    EXPECT_EQ(linesWith(t, {"imagedata"}),
              "imagedata rows=0+1 01020304 mask=0:80\nimagedata rows=1+0 mask=1:40\n"
              "imagedata rows=1+1 05060708 mask=2:20\nimagedata rows=3+0 mask=3:10\n")
        << t;
}

// On the render road an 8-bit gray soft mask masks its image through a
// luminosity soft-mask group and the image is painted whole: made a stencil
// it would paint each sample that is not 0 solid.
TEST_F(DomImageTest, SoftMasksOnTheRenderRoadMaskThroughAGroup) {
    // The samples 0, 85, 170 and 255 appear as 00 55 aa ff in the rows. The levels in between
    // matter: if the mask were cut to one bit, 85 and 170 could not come through unchanged.
    auto ramp = trivial(gray(), 4, 2, 8, {0, 85, 170, 255, 0, 85, 170, 255});
    auto picture = trivial(gray(), 4, 2, 8, {1, 2, 3, 4, 5, 6, 7, 8});
    auto masked = IDOMMaskedBrush::create(f(), ramp, brush(picture, {0, 0, 4, 2}, {10, 20, 40, 20}), {0, 0, 4, 2},
                                          {10, 20, 40, 20}, {}, 1, {}, nullptr, nullptr);
    PageJob j(DOM_PAINT_RENDER, f());
    const std::string t = paint(j, {filled(masked)});
    EXPECT_EQ(paintError, "");
    // The mask's gray image inside the luminosity group (flag 8), then the picture alone.
    EXPECT_NE(linesWith(j.controls, {"0x14003"}).find(",10\n"), std::string::npos) << j.controls;
    const std::string got = images(t);
    // The mask must not go out as a stencil (kind 0), nor travel beside the picture as mask bits.
    // Both are painted as plain images, the mask's being the one inside the group.
    EXPECT_EQ(got.find("kind=0"), std::string::npos) << got;
    EXPECT_EQ(got.find("mask="), std::string::npos) << got;
    EXPECT_NE(got.find("imagedata rows=0+1 0055aaff\n"), std::string::npos) << got;
    EXPECT_NE(got.find("imagedata rows=0+1 01020304\n"), std::string::npos) << got;
    // The group opened for the mask must be closed again when painting ends, or later content of
    // the page would land in it.
    EXPECT_EQ(j.state()->groupDepth, 0);
}

TEST_F(DomImageTest, MaskFramesOfTooManyChannelsAreRefused) {
    // A mask frame should have a single channel, and this one has three. The refusal has to come
    // before the image is begun, so the page ends with typecheck, a warning, and no imagebegin in
    // the trace.
    auto mask = trivial(rgb(), 2, 1, 8, {1, 2, 3, 4, 5, 6});
    auto picture = trivial(gray(), 2, 1, 1, {0x80});
    auto masked = IDOMMaskedBrush::create(f(), mask, brush(picture, {0, 0, 2, 1}, {10, 20, 20, 10}), {0, 0, 2, 1},
                                          {10, 20, 20, 10}, {}, 1, {}, nullptr, nullptr);
    PageJob j(DOM_PAINT_RENDER, f());
    const std::string t = paint(j, {filled(masked)});
    EXPECT_EQ(paintError, "typecheck");
    EXPECT_EQ(t.find("imagebegin"), std::string::npos);
    bool warned = false;
    for (const auto& w : j.warnings) warned = warned || w.find("Too many channels in image mask!") != std::string::npos;
    EXPECT_TRUE(warned);
}

// The key says whether two brushes paint the same image, so that an earlier one can be used again.
// It depends on the picture, the viewbox and the seed, and leaves out where the brush's transform
// moves the image. A key of 0 means that the brush has none and must not be reused.
TEST_F(DomImageTest, KeysIgnorePlacementAndTellSoftMasksApart) {
    auto picture = trivial(gray(), 4, 2, 8, {1, 2, 3, 4, 5, 6, 7, 8});
    auto mask = trivial(gray(), 4, 2, 1, {0xa0, 0x50});
    // A move by 30 and 5 without scaling, so it changes the position of the image and nothing else
    // about it.
    const CDOMBrushMatrix shifted(1, 0, 0, 1, 30, 5);
    const uint64_t base = domGetImageBrushKey(f(), brush(picture, {0, 0, 4, 2}, {0, 0, 4, 2}), 0);
    EXPECT_NE(base, 0u);
    EXPECT_EQ(domGetImageBrushKey(f(), brush(picture, {0, 0, 4, 2}, {0, 0, 4, 2}, shifted), 0), base);
    EXPECT_NE(domGetImageBrushKey(f(), brush(picture, {0, 0, 4, 2}, {0, 0, 4, 2}), 1), base) << "the soft-mask seed";
    EXPECT_NE(domGetImageBrushKey(f(), brush(picture, {0, 0, 2, 2}, {0, 0, 4, 2}), 0), base) << "another viewbox";
    auto masked = [&](const CDOMBrushMatrix& outer, const CDOMBrushMatrix& inner) {
        return IDOMMaskedBrush::create(f(), mask, brush(picture, {0, 0, 4, 2}, {0, 0, 4, 2}, inner), {0, 0, 4, 2},
                                       {0, 0, 4, 2}, outer, 1, {}, nullptr, nullptr);
    };
    const uint64_t pairKey = domGetImageBrushKey(f(), masked({}, {}), 0);
    EXPECT_NE(pairKey, 0u);
    // Moving mask and content together keeps their relation, so the pair has the same key. Moving
    // one without the other changes which content pixels the mask lets through, and the next check
    // expects 0 for that.
    EXPECT_EQ(domGetImageBrushKey(f(), masked(shifted, shifted), 0), pairKey);
    EXPECT_EQ(domGetImageBrushKey(f(), masked(shifted, {}), 0), 0u) << "a sub-brush placed apart is never reused";
    // A masked sub-brush is an image brush too: the pair keys as any other.
    const uint64_t nestedKey = domGetImageBrushKey(
        f(), IDOMMaskedBrush::create(f(), mask, masked({}, {}), {0, 0, 4, 2}, {0, 0, 4, 2}, {}, 1, {}, nullptr, nullptr),
        0);
    EXPECT_NE(nestedKey, 0u);
    EXPECT_NE(nestedKey, pairKey);
    const float red[3] = {1, 0, 0};
    auto stencil = IDOMMaskedBrush::create(f(), mask, IDOMSolidColorBrush::create(f(), rgb(), 1, red), {0, 0, 4, 2},
                                           {0, 0, 4, 2}, {}, 1, {}, nullptr, nullptr);
    // A mask over a solid colour has no image as its content and gets no key. The call after it
    // expects an exception for a null factory, not a key of 0.
    EXPECT_EQ(domGetImageBrushKey(f(), stencil, 0), 0u);
    EXPECT_THROW(domGetImageBrushKey(nullptr, stencil, 0), IKPLError);
}

// On the render road a filtered image is wrapped in a cached one unless the environment variable
// is set to a non-empty text. The text is not interpreted, so "no" turns caching off just as "1"
// does, while an empty value counts as unset. The PDF output does not wrap at all.
TEST_F(DomImageTest, RendererCachesFilteredImagesUnlessTurnedOff) {
    auto picture = trivial(gray(), 4, 2, 8, {1, 2, 3, 4, 5, 6, 7, 8});
    auto filtered = [&] {
        return shared_ptr<IDOMImage>(IDOMFilteredImage::createWithFilter(f(), picture, nullptr));
    };
    struct Case {
        uint32_t road;
        const char* env;  // null: unset
        bool cached;
    };
    const Case cases[] = {
        {DOM_PAINT_RENDER, nullptr, true},
        {DOM_PAINT_RENDER, "", true},
        {DOM_PAINT_RENDER, "1", false},
        {DOM_PAINT_RENDER, "no", false},
        {DOM_PAINT_PDFOUT, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.road) + " " + (c.env ? c.env : "unset"));
        if (c.env) setenv("ORVO_DONT_CACHE_IMAGES_IN_RENDERER", c.env, 1);
        else unsetenv("ORVO_DONT_CACHE_IMAGES_IN_RENDERER");
        // The root is declared before the job that works with its plain pointer, so it is
        // destroyed after it. Each case has a root of its own and so starts counting at 0.
        shared_ptr<CacheRoot> root = makeObject<CacheRoot>(f());
        PageJob j(c.road, root.get());
        shared_ptr<IDOMImage> image = filtered();
        // The image goes in by reference and comes back replaced by the cached wrapper when
        // caching applies. That is why the checks below look at image again, and why the brush
        // painted later contains the wrapper.
        shared_ptr<IImageFrame> frame = domOpenImageFrame(j.ctx(), image);
        ASSERT_TRUE(frame) << j.trace.job().messages;
        EXPECT_EQ(frame->getWidth(), 4u);
        EXPECT_EQ(dynamic_cast<IDOMCachedImage*>(image.get()) != nullptr, c.cached);
        // A cached image is not wrapped again.
        shared_ptr<IDOMImage> again = image;
        // Opening the wrapper a second time must give the same object. Otherwise each opening
        // would add another layer around the image.
        ASSERT_TRUE(domOpenImageFrame(j.ctx(), again));
        EXPECT_EQ(again.get(), image.get());
        // The rows come through the wrapper.
        const std::string t = paint(j, {filled(brush(image, {0, 0, 4, 2}, {10, 20, 30, 40}))});
        EXPECT_EQ(linesWith(t, {"imagedata"}), "imagedata rows=0+1 01020304\nimagedata rows=1+1 05060708\n");
        EXPECT_EQ(root->asked > 0, c.cached);
    }
    // Without an image cache the wrapper cannot read: the image is read uncached.
    {
        // This job runs on the bare factory, which provides no image cache. The frame must still
        // open, and the image must be the unwrapped one, although this is the render road with
        // caching allowed.
        PageJob j(DOM_PAINT_RENDER, f());
        shared_ptr<IDOMImage> image = filtered();
        ASSERT_TRUE(domOpenImageFrame(j.ctx(), image));
        EXPECT_FALSE(dynamic_cast<IDOMCachedImage*>(image.get()));
    }
    // The environment belongs to the whole process, so the variable is removed again before other
    // tests run.
    unsetenv("ORVO_DONT_CACHE_IMAGES_IN_RENDERER");
    PageJob j(DOM_PAINT_RENDER, f());
    shared_ptr<IDOMImage> none;
    // A null image gives a null frame and no exception, which callers have to check for.
    EXPECT_FALSE(domOpenImageFrame(j.ctx(), none));
}

TEST_F(DomImageTest, ZeroOpacityPaintsNothingAndAnImageInsideItsRectangleNeedsNoClip) {
    auto picture = trivial(gray(), 2, 2, 8, {1, 2, 3, 4});
    {
        PageJob j(DOM_PAINT_RENDER, f());
        auto b = brush(picture, {0, 0, 2, 2}, {10, 20, 30, 40});
        b->setOpacity(0);
        EXPECT_EQ(j.trace.run(""), "");
        EXPECT_EQ(domPaintImage(j.ctx(), b, false, false), 0);
        // The third argument asks for a nested image, which the render road otherwise refuses with
        // configurationerror. The answer 0 shows that zero opacity is looked at before that
        // refusal.
        EXPECT_EQ(domPaintImage(j.ctx(), b, true, false), 0);
    }
    // The filled rectangle spans x from 10 to 40 and y from 20 to 60. A viewport equal to it or
    // inside it, such as 12 to 32, cannot paint outside, so the clip is saved. One that starts at
    // 5 would show to the left of the rectangle and has to be clipped.
    struct Case {
        RectTmpl<double> viewport;
        bool clipped;
    };
    for (const Case c : {Case{{10, 20, 30, 40}, false}, Case{{12, 22, 20, 20}, false}, Case{{5, 20, 30, 40}, true}}) {
        PageJob j(DOM_PAINT_RENDER, f());
        const std::string t = paint(j, {filled(brush(picture, {0, 0, 2, 2}, c.viewport))});
        EXPECT_EQ(paintError, "");
        EXPECT_NE(t.find("imagebegin"), std::string::npos);
        EXPECT_EQ(linesWith(t, {"clip"}).empty(), !c.clipped) << t;
    }
}

// Cropping to the clip pays only when enough of the image falls away. Of 100 columns, keeping 74
// leads to a crop and keeping 75 does not, and with grossClipImages off even 10 visible columns
// leave the image whole.
TEST_F(DomImageTest, RendererCropsImagesMostlyOutsideTheClip) {
    // 100 x 100 pixels over 100 x 100 units; the clip keeps a share of the columns.
    std::vector<uint8_t> px(100 * 100, 7);
    struct Case {
        uint32_t road;
        int clipLeft, clipWidth;
        bool grossClip;
        bool cropped;
        int width;
    };
    const Case cases[] = {
        {DOM_PAINT_RENDER, 0, 74, true, true, 74},
        {DOM_PAINT_RENDER, 0, 75, true, false, 100},
        {DOM_PAINT_RENDER, 0, 100, true, false, 100},
        {DOM_PAINT_RENDER, 0, 10, false, false, 100},
        {DOM_PAINT_RENDER, 200, 50, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.clipWidth) + (c.grossClip ? " gross clip" : ""));
        PageJob j(c.road, f());
        j.state()->grossClipImages = c.grossClip;
        const std::string x0 = std::to_string(c.clipLeft), x1 = std::to_string(c.clipLeft + c.clipWidth);
        // The identity matrix makes one unit one device pixel, so the clip's x range is at the
        // same time the range of image columns it leaves visible.
        j.trace.run("[1 0 0 1 0 0] setmatrix newpath " + x0 + " 0 moveto " + x1 + " 0 lineto " + x1 + " 100 lineto " +
                    x0 + " 100 lineto closepath clip newpath");
        GsState* gs = gsCurrent(j.ctx());
        gs->devFlags |= DEV_CLIP_TEST;
        shared_ptr<IDOMImage> image = trivial(gray(), 100, 100, 8, px);
        // The step is filled by hand in the way a painting would do it. It starts zeroed, and
        // detach passes the references of the brush and the frame to it as plain pointers, so
        // domReleaseImageStep has to be called once the checks are done.
        DomImageStep r{};
        r.brush = brush(image, {0, 0, 100, 100}, {0, 0, 100, 100}).detach();
        r.imageFrame = domOpenImageFrame(j.ctx(), image).detach();
        r.paintFlags = c.road;
        r.colour = static_cast<ColourRecord*>(memAllocZero(j.ctx(), sizeof(ColourRecord)));
        ASSERT_EQ(colourCopy(j.ctx(), r.colour, 0, &gs->colour), 0);
        const int e = domPrepareIargsForImageBrush(j.ctx(), &r);
        // A clip from 200 to 250 misses the image, which ends at 100. Nothing is left to paint and
        // the answer is VM_NOTHANDLED instead of an image with no columns, with the cropped flag
        // set all the same.
        EXPECT_EQ(e, c.width ? 0 : VM_NOTHANDLED);
        EXPECT_EQ(r.cropped != 0, c.cropped);
        if (c.width) {
            EXPECT_EQ(r.args.width[0], c.width);
            EXPECT_EQ(r.args.rows[0], 100);
            // The kept columns still land where they were.
            EXPECT_FLOAT_EQ(r.args.matrix[0], 1.0f);
            EXPECT_FLOAT_EQ(r.args.matrix[4], float(c.clipLeft));
        }
        domReleaseImageStep(j.ctx(), &r);
    }
}

// Images the DOM device makes from interpreter content, painted through the
// adapter, reach the device with the samples of the content run directly.
TEST(DomImageRoundTrip, SamplesMatchTheDirectRun) {
    // Each snippet is run twice: once into a DOM page that the adapter then paints, and once
    // directly into a tracing job. The sample rows of both must be the same text, so a change of
    // depth, order or polarity on the way through the DOM shows.
    const struct {
        const char* name;
        const char* code;
    } cases[] = {
        {"8-bit gray", "10 10 translate 80 40 scale 4 2 8 [4 0 0 -2 0 2] <0102030405060708> image"},
        {"4-bit RGB", "20 20 translate 60 30 scale 2 2 4 [2 0 0 -2 0 2] <0123456789abcdef> false 3 colorimage"},
        {"a stencil", "1 0 0 setrgbcolor 30 10 translate 40 40 scale 8 2 true [8 0 0 -2 0 2] <f00f> imagemask"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        domdvtest::DomDvJob source(200, 100);
        source.beginPage();
        source.run(c.code);
        shared_ptr<IDOMFixedPage> page = source.endPage();
        ASSERT_TRUE(page);
        ASSERT_EQ(source.messages(), "");
        std::string direct;
        {
            gfxtest::TraceJob job(0, 7, 200, 100);
            direct = linesWith(job.run(c.code), {"imagedata"});
        }
        // The painting job uses the root of the source job that made the page, so source has to
        // stay alive until the painting is done.
        PageJob job(DOM_PAINT_RENDER, source.root().get(), 200, 100);
        const std::string t = job.paint(page);
        EXPECT_EQ(job.error(), "") << job.trace.job().messages;
        // Two empty strings would be equal too, so the direct run has to have produced rows before
        // the comparison means anything.
        EXPECT_FALSE(direct.empty());
        EXPECT_EQ(linesWith(t, {"imagedata"}), direct) << t;
    }
}

// The PDF output's devices report the identifier of each image they emit.
void giveImageIdentifiers(PageJob& j) {
    // Stands in for a device that numbers its images. Control 0x20005 carries one 4-byte number,
    // which is replaced: -1 asks for an identifier and gets 7, then 8 and so on, and another value
    // is answered with -1. The counter lives in the handler, so each job starts at 7 again.
    j.onControl = [next = 7](int code, void* block, size_t size, int* answer) mutable {
        // False means the control was not dealt with here. The size is checked before the block is
        // read as one 32-bit number.
        if (code != 0x20005 || size != 4) return false;
        int32_t& id = *static_cast<int32_t*>(block);
        id = id == -1 ? next++ : -1;
        *answer = 10;
        return true;
    };
}

TEST_F(DomImageTest, PdfOutputPaintsTheSoftMaskFirstAndNamesItForTheImage) {
    // 2 x 1 gray pixels of alpha 200 and 100.
    auto withAlpha = trivial(gray(), 2, 1, 8, {10, 200, 20, 100}, eImageExtraChannelAlpha);
    auto deepMask = trivial(gray(), 2, 1, 8, {200, 100});
    auto picture = trivial(gray(), 2, 1, 8, {10, 20});
    // Two ways to the same output: the alpha is a channel of the image itself, or a separate 8-bit
    // mask image around the picture. In both the alpha samples 200 and 100 go first as the gray
    // row c8 64, and the picture 10 and 20 follows as 0a 14.
    const struct {
        const char* name;
        shared_ptr<IDOMBrush> brush;
    } cases[] = {
        {"an image with alpha", brush(withAlpha, {0, 0, 2, 1}, {10, 20, 20, 10})},
        {"a soft-masked image", IDOMMaskedBrush::create(f(), deepMask, brush(picture, {0, 0, 2, 1}, {10, 20, 20, 10}),
                                                         {0, 0, 2, 1}, {10, 20, 20, 10}, {}, 1, {}, nullptr, nullptr)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob j(DOM_PAINT_PDFOUT, f());
        giveImageIdentifiers(j);
        const std::string t = paint(j, {filled(c.brush)});
        EXPECT_EQ(paintError, "") << j.trace.job().messages;
        // The mask's rows, then the image's.
        EXPECT_EQ(linesWith(t, {"imagedata"}), "imagedata rows=0+1 c864\nimagedata rows=0+1 0a14\n") << t;
        // The number that links the two images can be followed here: 0x20005 sent with -1 is given
        // 7 by the handler above, and the same 7 is passed on in 0x20006 ahead of the main image.
        // In the other order the main image would have no number to name.
        const std::string controls = linesWith(j.controls, {"0x20005", "0x20006", "0x20007", "0x20008", "0x2000b"});
        // The nested mask (its own settings ended), its identifier, then the image naming it.
        EXPECT_EQ(controls,
                  "0x20008\n0x20007\n0x20005 -2->-1\n0x2000b\n"
                  "0x20005 -1->7\n0x20006 7\n0x20005 -2->-1\n0x2000b\n");
    }
}

// A mask can serve as the soft mask of an image on the PDF output only if its pixels and those of
// the content cover each other. The function answers this for a brush without painting it.
TEST_F(DomImageTest, SoftMaskedBrushesMustLineUpPixelForPixel) {
    auto mask = [&](uint16_t w) { return trivial(gray(), w, 1, 8, std::vector<uint8_t>(w, 128)); };
    auto picture = trivial(gray(), 100, 1, 8, std::vector<uint8_t>(100, 9));
    auto withAlpha = trivial(gray(), 100, 1, 8, std::vector<uint8_t>(200, 9), eImageExtraChannelAlpha);
    // Content and mask are both 100 pixels wide over a viewport of 100 units. The box width
    // stretches the mask against the content, and dx moves the content sideways.
    auto masked = [&](const shared_ptr<IDOMImage>& m, double boxWidth, const shared_ptr<IDOMImage>& content,
                      double dx = 0) {
        return IDOMMaskedBrush::create(f(), m, brush(content, {0, 0, 100, 1}, {10 + dx, 20, 100, 1}),
                                       {0, 0, boxWidth, 1}, {10, 20, 100, 1}, {}, 1, {}, nullptr, nullptr);
    };
    // A box of 100.5 over 100 units makes a mask pixel slightly narrower than a picture pixel, and
    // by the right edge they are half a pixel apart, which is too much. With 100.0005 the drift
    // stays at 0.0005 of a pixel and is accepted. The other refusals concern the kind of mask or
    // content, or the road.
    const struct {
        const char* name;
        uint32_t road;
        shared_ptr<IDOMBrush> brush;
        bool ok;
    } cases[] = {
        {"lined up", DOM_PAINT_PDFOUT, masked(mask(100), 100, picture), true},
        {"within a thousandth of a pixel", DOM_PAINT_PDFOUT, masked(mask(100), 100.0005, picture), true},
        {"half a pixel short", DOM_PAINT_PDFOUT, masked(mask(100), 100.5, picture), false},
        {"placed apart", DOM_PAINT_PDFOUT, masked(mask(100), 100, picture, 2), false},
        {"content with its own alpha", DOM_PAINT_PDFOUT, masked(mask(100), 100, withAlpha), false},
        {"a one-bit mask", DOM_PAINT_PDFOUT,
         IDOMMaskedBrush::create(f(), trivial(gray(), 100, 1, 1, std::vector<uint8_t>(13, 0xff)),
                                 brush(picture, {0, 0, 100, 1}, {10, 20, 100, 1}), {0, 0, 100, 1}, {10, 20, 100, 1}, {},
                                 1, {}, nullptr, nullptr),
         false},
        {"off the PDF output", DOM_PAINT_RENDER, masked(mask(100), 100, picture), false},
    };
    for (const auto& c : cases) {
        PageJob j(c.road, f());
        EXPECT_EQ(domMaskedBrushCanBeProcessedAsSMaskedImage(j.ctx(), c.brush), c.ok) << c.name;
    }
    // A soft mask that cannot be an image's is refused on the PDF output.
    PageJob j(DOM_PAINT_PDFOUT, f());
    // Painting the same half-pixel case on a page shows what the negative answer leads to: the
    // page ends with typecheck, not with a misplaced mask.
    paint(j, {filled(masked(mask(100), 100.5, picture))});
    EXPECT_EQ(paintError, "typecheck");
}

// With the PDF output's switch on, an 8-bit frame with a mask channel opens
// dilated: a masked-out pixel takes its painted neighbour's colour (16-bit
// frames and frames without a mask never).
TEST_F(DomImageTest, MaskedFramesAreDilatedOnlyWithTheSwitch) {
    // 3 x 1 gray with a mask: painted 10, masked-out 99, painted 30.
    const std::vector<uint8_t> samples{10, 255, 99, 0, 30, 255};
    // The masked-out pixel has painted neighbours on both sides, 10 and 30, and takes the left
    // one's 10. Only its colour sample changes; its mask sample stays 0, so the pixel is still not
    // painted.
    struct Case {
        const char* name;
        int32_t extra;
        uint8_t bpc;
        bool on;
        std::vector<uint8_t> row;
    } cases[] = {
        {"mask, switch on", eImageExtraChannelMask, 8, true, {10, 255, 10, 0, 30, 255}},
        {"inverted mask, switch on", eImageExtraChannelInvertedMask, 8, true, {10, 255, 10, 0, 30, 255}},
        {"mask, switch off", eImageExtraChannelMask, 8, false, samples},
        {"no mask, switch on", eImageExtraChannelNone, 8, true, {10, 255, 99}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob j(DOM_PAINT_PDFOUT, f());
        // The switch has to be set before the frame is opened, because the dilation is a property
        // of the frame that domOpenImageFrame returns.
        domAdapterStateOf(j.ctx())->dilateMaskedImages = c.on ? 1 : 0;
        std::vector<uint8_t> given = samples;
        // Without an extra channel the three bytes are a single RGB pixel. They must come back
        // unchanged, since no sample in them can mark a pixel as masked out.
        if (c.extra == eImageExtraChannelNone) given = {10, 255, 99};
        shared_ptr<IDOMImage> image = c.extra == eImageExtraChannelNone ? trivial(rgb(), 1, 1, 8, given)
                                                                        : trivial(gray(), 3, 1, 8, given, c.extra);
        shared_ptr<IImageFrame> frame = domOpenImageFrame(j.ctx(), image);
        ASSERT_TRUE(frame) << j.trace.job().messages;
        std::vector<uint8_t> row(frame->getRawBytesPerRow());
        frame->readScanLine(row.data(), row.size());
        EXPECT_EQ(row, c.row);
    }
    // A 16-bit masked frame is left as it is.
    PageJob j(DOM_PAINT_PDFOUT, f());
    domAdapterStateOf(j.ctx())->dilateMaskedImages = 1;
    // Two 16-bit pixels, the first painted with 10 and the second masked out with 99. At 8 bits
    // the 99 would give way to its neighbour's 10, but here the bytes have to stay the same.
    shared_ptr<IDOMImage> deep = trivial(gray(), 2, 1, 16, {0, 10, 255, 255, 0, 99, 0, 0}, eImageExtraChannelMask);
    shared_ptr<IImageFrame> frame = domOpenImageFrame(j.ctx(), deep);
    ASSERT_TRUE(frame);
    std::vector<uint8_t> row(frame->getRawBytesPerRow());
    frame->readScanLine(row.data(), row.size());
    EXPECT_EQ(row, (std::vector<uint8_t>{0, 10, 255, 255, 0, 99, 0, 0}));
}

// A five-colorant output profile made by Little CMS: the first four inks
// act as cyan, magenta, yellow and black, the fifth takes away half the red.
std::vector<uint8_t> fiveColourProfile() {
    // The profile is computed, not loaded: each node of a table from five inks to Lab is worked
    // out as an sRGB colour and converted by the toLab transform. That transform is needed until
    // the sampling is over and is deleted afterwards.
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr), srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM toLab = cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
    cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(p, 2.1);
    cmsSetDeviceClass(p, cmsSigOutputClass);
    cmsSetColorSpace(p, cmsSig5colorData);
    cmsSetPCS(p, cmsSigLabData);
    cmsPipeline* lut = cmsPipelineAlloc(nullptr, 5, 3);
    // Three grid points for each of the five inputs make 3 to the 5th, 243 nodes, with three
    // output values each. Few points keep the profile small, and values between them are
    // interpolated.
    cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 3, 5, 3, nullptr);
    cmsStageSampleCLut16bit(
        clut,
        [](const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) -> cmsInt32Number {
            double c[5];
            for (int k = 0; k < 5; ++k) c[k] = in[k] / 65535.0;
            // The fourth ink darkens all three channels by the same factor. With the fifth ink
            // alone at full strength the colour is red 0.5, green 1 and blue 1, and with no ink at
            // all it is white.
            const double keep = 1 - c[3];
            const double rgb[3] = {(1 - c[0]) * keep * (1 - 0.5 * c[4]), (1 - c[1]) * keep, (1 - c[2]) * keep};
            cmsCIELab l;
            cmsDoTransform(static_cast<cmsHTRANSFORM>(cargo), rgb, &l, 1);
            cmsFloat2LabEncoded(out, &l);
            return 1;
        },
        toLab, 0);
    // Inserting the stage gives it to the pipeline, so freeing the pipeline frees the table as
    // well and clut needs no call of its own. The tag keeps its own copy, which is why the
    // pipeline may go before the profile is saved.
    cmsPipelineInsertStage(lut, cmsAT_BEGIN, clut);
    cmsWriteTag(p, cmsSigAToB0Tag, lut);
    cmsPipelineFree(lut);
    cmsUInt32Number n = 0;
    // Saving takes two calls: with a null buffer the first one only reports the size in n, and the
    // second one writes into a buffer of that size.
    cmsSaveProfileToMem(p, nullptr, &n);
    std::vector<uint8_t> bytes(n);
    cmsSaveProfileToMem(p, bytes.data(), &n);
    cmsCloseProfile(p);
    cmsDeleteTransform(toLab);
    cmsCloseProfile(lab);
    cmsCloseProfile(srgb);
    return bytes;
}

// A picture in a five-colorant ICC space reaches the chain as RGB wherever
// it sits: painted alone, as the picture of a masked brush and as the
// colours split from an image with alpha. Converted before the masked pair
// was sorted out, the mask would be looked at and the picture left in its
// five channels: the rows would not be the ones the picture paints alone.
TEST_F(DomImageTest, FiveColourPicturesReachTheChainAsRgbUnderMasksAndAlpha) {
    // Built once and static, so the bytes remain in place for the streams that are opened over
    // them.
    static const std::vector<uint8_t> profileBytes = fiveColourProfile();
    auto profile = IDOMICCProfile::create(
        f(), IInputStream::createFromMemory(f(), profileBytes.data(), int32_t(profileBytes.size()), false, false), 0,
        "5CLR");
    ASSERT_TRUE(profile);
    shared_ptr<IDOMColorSpace> space = IDOMColorSpaceICCBased::create(f(), profile, nullptr);
    ASSERT_TRUE(space);
    ASSERT_EQ(space->getNumComponents(), 5u);
    // 4 x 2 pixels of five inks, and the same with an alpha sample after each.
    const std::vector<uint8_t> inks = {255, 0, 0, 0, 0,   0, 255, 0, 0, 0,   0, 0, 255, 0, 0,   0, 0, 0, 0, 255,
                                       0, 0, 0, 128, 0,   60, 120, 0, 0, 200, 0, 0, 0, 0, 0,   30, 30, 30, 30, 30};
    std::vector<uint8_t> withAlpha;
    // Each pixel's five inks are copied and followed by an alpha of i * 7, where i steps by 5. The
    // alphas are 0, 35, 70 and so on up to 245, a different one for each pixel.
    for (size_t i = 0; i < inks.size(); i += 5) {
        withAlpha.insert(withAlpha.end(), inks.begin() + std::ptrdiff_t(i), inks.begin() + std::ptrdiff_t(i + 5));
        withAlpha.push_back(uint8_t(i * 7));
    }
    auto picture = trivial(space, 4, 2, 8, inks);
    auto alphaPicture = trivial(space, 4, 2, 8, withAlpha, eImageExtraChannelAlpha);
    auto mask = trivial(gray(), 4, 2, 1, {0xa0, 0x50});
    auto placed = [&](const shared_ptr<IDOMImage>& image) { return brush(image, {0, 0, 4, 2}, {10, 20, 40, 20}); };
    auto masked = IDOMMaskedBrush::create(f(), mask, placed(picture), {0, 0, 4, 2}, {10, 20, 40, 20}, {}, 1, {},
                                          nullptr, nullptr);
    // The conversion alone: a copy of the brush reading its picture in DeviceRGB.
    {
        PageJob j(DOM_PAINT_RENDER, f());
        // The conversion replaces the pointer it is given. The second pointer keeps hold of the
        // first brush, so the test can see that a new brush was made and that the old one still
        // has its five-channel picture.
        shared_ptr<IDOMImageBrush> original = placed(picture), converted = original;
        ASSERT_EQ(domConvertImageBrushToRGB(j.ctx(), converted), 0) << j.trace.job().messages;
        ASSERT_TRUE(converted);
        EXPECT_NE(converted.get(), original.get());
        EXPECT_EQ(original->getImageSource().get(), picture.get()) << "the brush given is left as it was";
        shared_ptr<IImageFrame> frame = converted->getImageSource()->getImageFrame(f());
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceRGB);
        EXPECT_EQ(converted->getViewport(), original->getViewport());
    }
    // The colour part of the rows of an image's painting, and its image lines.
    auto colourRows = [](const std::string& t) {
        // The mask part is cut off so that a masked painting can be compared with a plain one.
        // When a line has no mask part, find returns npos and substr keeps the whole line.
        std::string rows;
        std::istringstream in(linesWith(t, {"imagedata"}));
        for (std::string line; std::getline(in, line);) {
            const size_t mask = line.find(" mask=");
            rows += line.substr(0, mask) + "\n";
        }
        return rows;
    };
    for (const uint32_t road : {uint32_t(DOM_PAINT_RENDER), uint32_t(DOM_PAINT_PDFOUT)}) {
        SCOPED_TRACE(road == DOM_PAINT_RENDER ? "render road" : "PDF output");
        PageJob alone(road, f());
        const std::string plain = paint(alone, {filled(placed(picture))});
        ASSERT_EQ(paintError, "");
        EXPECT_NE(images(plain).find("size=4x2 DeviceRGB"), std::string::npos) << images(plain);
        const std::string want = colourRows(plain);
        // Two rows are expected from the picture painted alone. They are the reference for the
        // masked and the alpha painting, so an empty or short reference has to stop the test here.
        ASSERT_EQ(std::count(want.begin(), want.end(), '\n'), 2) << plain;

        PageJob j(road, f());
        const std::string t = paint(j, {filled(masked)});
        ASSERT_EQ(paintError, "") << j.trace.job().messages;
        const std::string got = images(t);
        EXPECT_NE(got.find("kind=2 bpc=8 size=4x2 mask=4x2 DeviceRGB"), std::string::npos) << got;
        EXPECT_EQ(colourRows(t), want) << t;
        if (road != DOM_PAINT_PDFOUT) continue;

        // On the PDF output the alpha goes first as a gray image of its own.
        PageJob a(road, f());
        // The handler is needed for this job because the alpha is painted as an image of its own,
        // which the colour image then has to name by its identifier.
        giveImageIdentifiers(a);
        const std::string split = paint(a, {filled(placed(alphaPicture))});
        ASSERT_EQ(paintError, "") << a.trace.job().messages;
        const std::string begins = linesWith(split, {"imagebegin"});
        EXPECT_NE(begins.find("DeviceGray"), std::string::npos) << begins;
        EXPECT_NE(begins.find("size=4x2 DeviceRGB"), std::string::npos) << begins;
        const std::string rows = colourRows(split);
        // The alpha's gray rows come before the colour rows, so the reference is looked for inside
        // the text and not compared with all of it.
        EXPECT_NE(rows.find(want), std::string::npos) << split;
    }
}

// The refusals answer configurationerror: a nested image off the PDF output
// (also through the passthrough road), and an image with alpha in a masked or
// tiled brush on the PDF output.
TEST_F(DomImageTest, RefusedImagesAnswerConfigurationError) {
    auto picture = trivial(gray(), 2, 1, 8, {10, 20});
    auto withAlpha = trivial(gray(), 2, 1, 8, {10, 200, 20, 100}, eImageExtraChannelAlpha);
    auto tiled = IDOMImageBrush::create(f(), withAlpha, {0, 0, 2, 1}, {10, 20, 20, 10}, {}, 1, eDOMTileTile, {},
                                        nullptr, nullptr);
    auto masked = IDOMMaskedBrush::create(f(), withAlpha, brush(picture, {0, 0, 2, 1}, {10, 20, 20, 10}),
                                          {0, 0, 2, 1}, {10, 20, 20, 10}, {}, 1, {}, nullptr, nullptr);
    {
        PageJob j(DOM_PAINT_RENDER, f());
        // True in the third argument makes the image a nested one. The functions are called
        // directly, without a page, so the error code itself can be checked.
        EXPECT_EQ(domPaintImage(j.ctx(), brush(picture, {0, 0, 2, 1}, {10, 20, 20, 10}), true, false),
                  E_configurationerror);
        EXPECT_EQ(domPaintPassthroughImage(j.ctx(), brush(picture, {0, 0, 2, 1}, {10, 20, 20, 10}), true),
                  E_configurationerror);
    }
    // A masked brush is also an image brush, so both can go through the same call. In the first
    // the alpha belongs to the tiled image and in the second to the image used as the mask, and
    // the PDF output refuses both.
    for (const shared_ptr<IDOMImageBrush>& b : {tiled, shared_ptr<IDOMImageBrush>(masked)}) {
        PageJob j(DOM_PAINT_PDFOUT, f());
        EXPECT_EQ(domPaintImage(j.ctx(), b, false, false), E_configurationerror);
    }
}

TEST_F(DomImageTest, PdfOutputPaintsAlternatesFirstAndPassesTheirRecords) {
    // Makes an alternate from a single pixel of the given level. The level identifies the image in
    // the trace, as 11 or 22 against the main image's 33.
    auto alternateOf = [&](uint8_t level, bool printing) {
        auto b = brush(trivial(gray(), 1, 1, 8, {level}), {0, 0, 1, 1}, {10, 20, 20, 10});
        return IDOMPDFAlternateImage::create(f(), b, printing, nullptr);
    };
    CKPLVector<shared_ptr<IDOMPDFAlternateImage>> alternates;
    alternates.push_back(alternateOf(0x11, false));
    alternates.push_back(alternateOf(0x22, true));
    auto main = IDOMImageBrush::create(f(), trivial(gray(), 1, 1, 8, {0x33}), {0, 0, 1, 1}, {10, 20, 20, 10}, {}, 1,
                                       eDOMTileNone, alternates, nullptr, nullptr);
    PageJob j(DOM_PAINT_PDFOUT, f());
    giveImageIdentifiers(j);
    std::vector<DomImageStep::AlternateRecord> seen;
    // The handler installed before is copied first, because the new one replaces it in onControl
    // and passes each control on to it. It still hands out the identifiers, 7 for the first image
    // and 8 for the second.
    auto ids = j.onControl;
    j.onControl = [&](int code, void* block, size_t size, int* answer) {
        if (code == 0x20013) {
            // The block is an array of records without a count, so the number comes from the
            // block's size. The records are copied out because the test looks at them after the
            // painting is over.
            const auto* records = static_cast<const DomImageStep::AlternateRecord*>(block);
            seen.assign(records, records + size / sizeof *records);
        }
        return ids(code, block, size, answer);
    };
    const std::string t = paint(j, {filled(main)});
    EXPECT_EQ(paintError, "") << j.trace.job().messages;
    EXPECT_EQ(linesWith(t, {"imagedata"}), "imagedata rows=0+1 11\nimagedata rows=0+1 22\nimagedata rows=0+1 33\n");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].id, 7);
    EXPECT_EQ(seen[0].defaultForPrinting, 0);
    EXPECT_EQ(seen[1].id, 8);
    // The identifiers follow the painting order, and the printing flag stays with its own
    // alternate: 7 was made with false and 8 with true.
    EXPECT_EQ(seen[1].defaultForPrinting, 1);
    // The alternates are nested images; the main one is not.
    EXPECT_EQ(linesWith(j.controls, {"0x20007", "0x20013"}), "0x20007\n0x20007\n0x20013\n");
}

TEST_F(DomImageTest, OpiEntriesAreDroppedForPdfxAndPdfaOnly) {
    // The values 1 and 2 are fillers and only the presence of the keys is examined. With more set
    // there is a second key, which makes the difference between a dictionary that becomes empty
    // and one that keeps something.
    auto dictionary = [&](bool more) {
        auto d = TulnOrvo::IPDFDictionary::create(f(), 4);
        d->put("OPI", TulnOrvo::IPDFInteger::create(1));
        if (more) d->put("Name", TulnOrvo::IPDFInteger::create(2));
        return d;
    };
    const struct {
        uint32_t flags;
        bool more;
        const char* left;  // "none", "copy" or "same"
    } cases[] = {
        {DOM_PAINT_PDFOUT, true, "same"},
        {DOM_PAINT_PDFOUT | DOM_PAINT_PDFX, false, "none"},
        {DOM_PAINT_PDFOUT | DOM_PAINT_PDFA, true, "copy"},
    };
    for (const auto& c : cases) {
        PageJob j(c.flags, f());
        auto original = dictionary(c.more);
        shared_ptr<TulnOrvo::IPDFDictionary> d = original;
        // The pointer is passed by reference and is what changes. On the plain PDF output it stays
        // as it was, it becomes null when OPI was the only entry, and otherwise it points to a
        // copy without OPI. The brush's dictionary may be shared, so it must not be edited in
        // place.
        domStripOPI(j.ctx(), d);
        const std::string left = !d ? "none" : d.get() == original.get() ? "same" : "copy";
        EXPECT_EQ(left, c.left) << c.flags;
        if (d && d != original) {
            EXPECT_FALSE(d->get("OPI"));
            EXPECT_TRUE(d->get("Name"));
        }
        EXPECT_TRUE(original->get("OPI")) << "the brush's own dictionary stays whole";
    }
}

// A frame that claims any size and is never read.
class CHugeFrame : public IImageFrame {
public:
    CHugeFrame(uint32_t w, uint32_t h, shared_ptr<IDOMColorSpace> space) : m_w(w), m_h(h), m_space(std::move(space)) {}
    CClassID getClassID() const override { return CClassID(1, 2, 3, 4); }
    bool init(const CClassParams&) override { return true; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    uint32_t getWidth() const override { return m_w; }
    uint32_t getHeight() const override { return m_h; }
    uint8_t getBPC() const override { return 8; }
    shared_ptr<IDOMColorSpace> getColorSpace() const override { return m_space; }
    int32_t getExtraChannelType() const override { return eImageExtraChannelNone; }
    double getXResolution() const override { return 96; }
    double getYResolution() const override { return 96; }
    uint32_t getRawBytesPerRow() const override { return 0; }
    // The frame has no samples to give, so a read counts as a failure of the test. That also
    // covers the 4 by 2 case, which is accepted: preparing the record must not read rows.
    void readScanLine(uint8_t*, uint64_t) override { ADD_FAILURE() << "a refused frame was read"; }

private:
    uint32_t m_w, m_h;
    shared_ptr<IDOMColorSpace> m_space;
};

TEST_F(DomImageTest, FramesTooLargeForTheChainAreRefusedBeforeAnyAllocation) {
    // A width of 0x40000000 fits a signed 32-bit count, but as RGB at 8 bits a row takes three
    // times that, 3221225472 bytes, which does not. So it passes the check of the pixel count and
    // fails the one of the row size, with a different error.
    const struct {
        uint32_t width, height;
        int result;
    } cases[] = {
        {0x80000000u, 1, E_limitcheck},  // more pixels than 32 bits count
        {1, 0xffffffffu, E_limitcheck},
        {0x40000000u, 1, E_rangecheck},  // a row of 3 GiB
        {4, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        PageJob j(DOM_PAINT_RENDER, f());
        DomImageStep r{};
        const double w = double(c.width), h = double(c.height);
        // The brush holds a real image of one pixel, and the claimed size comes from the frame
        // given separately. The viewbox is as large as the claim, so cropping to it cannot shrink
        // the image below the limits.
        r.brush = brush(trivial(rgb(), 1, 1, 8, {1, 2, 3}), {0, 0, w, h}, {0, 0, 10, 10}).detach();
        r.imageFrame = makeObject<CHugeFrame>(c.width, c.height, rgb()).detach();
        r.paintFlags = DOM_PAINT_RENDER;
        // The current colour space is set to match the frame's RGB before the colour is copied
        // into the step.
        j.trace.run("/DeviceRGB setcolorspace");
        r.colour = static_cast<ColourRecord*>(memAllocZero(j.ctx(), sizeof(ColourRecord)));
        ASSERT_EQ(colourCopy(j.ctx(), r.colour, 0, &gsCurrent(j.ctx())->colour), 0);
        EXPECT_EQ(domPrepareIargsForImageBrush(j.ctx(), &r), c.result);
        domReleaseImageStep(j.ctx(), &r);
    }
}

TEST_F(DomImageTest, IndexedSamplesTravelAsIndexesNotAsLevels) {
    // A 1-bit and a 2-bit image over a four-entry palette (black, red, green,
    // blue): the rows hold the indexes themselves, never widened to 0..255
    // (which would pick the last entry); the chain looks them up.
    CKPLVector<uint8_t> table;
    for (uint8_t v : {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}) table.push_back(v);
    auto palette = IDOMColorSpaceIndexed::createFromTable(f(), rgb(), table);
    // At 1 bit, a0 is 1 0 1 0, so the row is red, black, red, black. At 2 bits, 1b is 00 01 10 11,
    // which runs through the palette from black to blue. Widened to 0..255, an index of 1 would
    // become 255 and miss its red entry.
    const struct {
        uint8_t bpc;
        std::vector<uint8_t> samples;
        const char* row;
    } cases[] = {
        {1, {0xa0}, "imagedata rows=0+1 ff0000000000ff0000000000\n"},
        {2, {0x1b}, "imagedata rows=0+1 000000ff000000ff000000ff\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.bpc));
        PageJob j(DOM_PAINT_RENDER, f());
        auto img = IDOMTrivialImage::create(f(), palette, 4, 1, 1, c.bpc, c.samples.data(), c.samples.size(),
                                            eImageExtraChannelNone, eDITNone);
        const std::string t = paint(j, {filled(brush(img, {0, 0, 4, 1}, {10, 20, 40, 10}))});
        EXPECT_EQ(paintError, "") << j.trace.job().messages;
        EXPECT_EQ(linesWith(t, {"imagedata"}), c.row) << t;
    }
}

TEST_F(DomImageTest, DecodeArraysOnlyForRangesOtherThanZeroToOne) {
    CKPLVector<uint8_t> table;
    for (uint8_t v : {0, 0, 0, 255, 255, 255}) table.push_back(v);
    // The array holds a minimum and a span for each component, not a minimum and a maximum. For
    // Lab, the a range of -128 to 127 becomes -128 and 255, and the b range of -50 to 50 becomes
    // -50 and 100.
    const struct {
        const char* name;
        shared_ptr<IDOMColorSpace> space;
        std::vector<float> decode;  // empty: none
    } cases[] = {
        {"RGB", rgb(), {}},
        {"CMYK", IDOMColorSpaceDeviceCMYK::create(f()), {}},
        {"Indexed", IDOMColorSpaceIndexed::createFromTable(f(), rgb(), table), {}},
        {"Lab", IDOMColorSpaceLAB::create(f(), 0.9505f, 1, 1.089f, 0, 0, 0, -128, 127, -50, 50),
         {0, 100, -128, 255, -50, 100}},
    };
    PageJob j(DOM_PAINT_RENDER, f());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as null so that a null afterwards is meaningful: success without an array tells
        // the caller that the default range applies. An array that is returned belongs to the
        // caller and is freed with memFree.
        float* d = nullptr;
        ASSERT_EQ(domMakeImageDecode(j.ctx(), c.space, c.space->getNumComponents(), &d), 0);
        if (c.decode.empty()) {
            EXPECT_EQ(d, nullptr);
        } else {
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(std::vector<float>(d, d + c.decode.size()), c.decode);
            memFree(j.ctx(), d);
        }
    }
}

}  // namespace

namespace {

// The PostScript output's devices name each image they emit, and paint an
// earlier one again when asked (0x20014).
void giveImageIdentifiersForReuse(PageJob& j) {
    // Each request for an identifier is answered with the same 5, as if the device had just one
    // image to report. A declined image would get this 5 too, so the number alone cannot show
    // whether the image was really emitted.
    j.onControl = [](int code, void* block, size_t size, int* answer) {
        if (code == 0x20014) {
            *answer = 0;
            return true;
        }
        if (code != 0x20005 || size != 4) return false;
        *static_cast<int32_t*>(block) = 5;
        *answer = 0;
        return true;
    };
}

// The identifier a device reports is that of the last image it emitted: an
// image it declined must not be recorded under that identifier, or a later
// use of the image would paint the other one again.
TEST_F(DomImageTest, AnImageTheDeviceDeclinedIsNotRecordedForReuse) {
    auto image = trivial(gray(), 2, 1, 8, {10, 20});
    for (const bool decline : {false, true}) {
        SCOPED_TRACE(decline ? "declined" : "taken");
        PageJob j(DOM_PAINT_PDFOUT, f());
        giveImageIdentifiersForReuse(j);
        if (decline) {
            // The job's recording options are copied and changed in one point, then the recording
            // device is installed again so that the change takes effect before the page is
            // painted.
            DevRecordOptions options = j.trace.options;
            options.declineImages = true;
            ASSERT_EQ(devRecordInstall(j.ctx(), &options), 0);
        }
        const std::string t = paint(j, {filled(brush(image, {0, 0, 2, 1}, {10, 20, 20, 10})),
                                        filled(brush(image, {0, 0, 2, 1}, {10, 20, 20, 10}))});
        EXPECT_EQ(paintError, "") << j.trace.job().messages;
        EXPECT_EQ(linesWith(j.controls, {"0x20014"}).empty(), decline) << j.controls;
        const std::string begins = linesWith(t, {"imagebegin"});
        // When the device takes the image, the second painting is done with 0x20014 and one
        // imagebegin is left. When it declines, nothing may be reused and both paintings begin an
        // image.
        EXPECT_EQ(std::count(begins.begin(), begins.end(), '\n'), decline ? 2 : 1) << t;
        // Every image ends its settings, emitted or not.
        const std::string ends = linesWith(j.controls, {"0x2000b"});
        EXPECT_EQ(std::count(ends.begin(), ends.end(), '\n'), 2) << j.controls;
    }
}

TEST_F(DomImageTest, WithAUseTableOnlyImagesCountedTwiceAreReused) {
    // The use table is filled before painting, and an image is kept for reuse only if at least two
    // uses were counted. With one use or none both paintings send their rows, although the page
    // does paint the image twice.
    const struct {
        const char* name;
        int counted;  // uses the pre-pass saw
        bool reused;
    } cases[] = {
        {"not counted", 0, false},
        {"counted once", 1, false},
        {"counted twice", 2, true},
    };
    auto image = trivial(gray(), 2, 1, 8, {10, 20});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob j(DOM_PAINT_PSOUT, f());
        giveImageIdentifiersForReuse(j);
        // The PostScript output is asked to keep an image only while the data total is below the
        // budget, so a budget above 0 is needed for a reuse to be possible.
        domAdapterStateOf(j.ctx())->imageDataBudget = 1 << 20;
        // The pre-pass counts placement-free: a brush moved by its transform is the same image.
        for (int i = 0; i < c.counted; ++i)
            ASSERT_EQ(domCountImageUse(j.ctx(), brush(image, {0, 0, 2, 1}, {10, 20, 20, 10}, {1, 0, 0, 1, 40, 0})),
                      0);
        const std::string t = paint(j, {filled(brush(image, {0, 0, 2, 1}, {10, 20, 20, 10})),
                                        filled(brush(image, {0, 0, 2, 1}, {10, 20, 20, 10}))});
        EXPECT_EQ(paintError, "") << j.trace.job().messages;
        EXPECT_EQ(linesWith(j.controls, {"0x20014"}).empty(), !c.reused) << j.controls << t;
        // A reused image is painted by the device, not by rows.
        const std::string begins = linesWith(t, {"imagebegin"});
        EXPECT_EQ(std::count(begins.begin(), begins.end(), '\n'), c.reused ? 1 : 2) << t;
    }
}

TEST_F(DomImageTest, ThePostScriptOutputIsAskedToKeepAnImageWhileTheDataAreBelowTheirBudget) {
    // The comparison is strict: with 10 of 11 the device is asked, and with 11 of 11 it is not. An
    // answer of 0 means the image is kept and 10 is an ordinary refusal. The other two answers, 2
    // and 178, end the page with an error.
    const struct {
        const char* name;
        uint64_t total, budget;
        int keepAnswer;      // the translator's answer to 0x20019
        bool asked, reused;  // 0x20019 sent; the second painting reuses the first
        const char* error;
    } cases[] = {
        {"below the budget, kept", 10, 11, 0, true, true, ""},
        {"below the budget, declined", 10, 11, 10, true, false, ""},
        {"at the budget", 11, 11, 0, false, false, ""},
        {"over the budget", 12, 11, 0, false, false, ""},
        {"an answer of frames pushed", 0, 11, 2, true, false, "undefinedresult"},
        {"an error", 0, 11, 178, true, false, "typecheck"},
    };
    auto image = trivial(gray(), 2, 1, 8, {10, 20});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob j(DOM_PAINT_PSOUT, f());
        std::vector<uint32_t> asked;  // the flags word and the zero of each request
        j.onControl = [&](int code, void* block, size_t size, int* answer) {
            if (code == 0x20019) {
                const auto* words = static_cast<const uint32_t*>(block);
                // Two 32-bit words are read from the block, so the size is checked first. A
                // shorter block would leave asked empty and fail the check that the request was
                // made.
                if (size >= 8) asked.insert(asked.end(), {words[0], words[1]});
                *answer = c.keepAnswer;
                return true;
            }
            if (code == 0x20014) {
                *answer = 0;
                return true;
            }
            if (code != 0x20005 || size != 4) return false;
            *static_cast<int32_t*>(block) = 5;
            *answer = 0;
            return true;
        };
        DomAdapterState* s = domAdapterStateOf(j.ctx());
        s->imageDataTotal = c.total;
        s->imageDataBudget = c.budget;
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(domCountImageUse(j.ctx(), brush(image, {0, 0, 2, 1}, {10, 20, 20, 10})), 0);
        const std::string t = paint(j, {filled(brush(image, {0, 0, 2, 1}, {10, 20, 20, 10})),
                                        filled(brush(image, {0, 0, 2, 1}, {10, 20, 20, 10}))});
        EXPECT_EQ(paintError, c.error) << j.trace.job().messages;
        EXPECT_EQ(!asked.empty(), c.asked) << j.controls;
        // A plain gray image asks with no flag, and the second word is 0.
        for (uint32_t w : asked) EXPECT_EQ(w, 0u);
        // A page that ended with an error did not reach its second painting in the normal way, so
        // the counts below say nothing about it.
        if (*c.error) continue;
        EXPECT_EQ(linesWith(j.controls, {"0x20014"}).empty(), !c.reused) << j.controls << t;
        const std::string begins = linesWith(t, {"imagebegin"});
        EXPECT_EQ(std::count(begins.begin(), begins.end(), '\n'), c.reused ? 1 : 2) << t;
    }
}

TEST_F(DomImageTest, TheReuseFlagTellsTheTranslatorARenderedImageCarriesItsOwnMask) {
    // The flag needs both conditions: content of type eDITRaw and a mask channel that is not
    // inverted. Each of the last three rows of the table changes one condition and expects 0.
    const struct {
        const char* name;
        int32_t extra;
        int32_t type;
        uint32_t flags;
    } cases[] = {
        {"a rendered image with its mask", eImageExtraChannelMask, eDITRaw, 1},
        {"a rendered image with its mask inverted", eImageExtraChannelInvertedMask, eDITRaw, 0},
        {"an image with its mask, not rendered", eImageExtraChannelMask, eDITNone, 0},
        {"a rendered image without mask", eImageExtraChannelNone, eDITRaw, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t channels = c.extra ? 2 : 1;
        // Two pixels with one byte for each channel, so the same size also serves as the row
        // length of the single row. The sample values play no part in the flag.
        const std::vector<uint8_t> samples(2 * channels, 0x80);
        auto image = IDOMTrivialImage::create(f(), gray(), 2, 1, 2 * channels, 8, samples.data(), samples.size(),
                                              c.extra, c.type);
        PageJob j(DOM_PAINT_PSOUT, f());
        domAdapterStateOf(j.ctx())->imageDataBudget = 1 << 20;
        std::vector<uint32_t> flags;  // of 0x20019, then of 0x20014
        j.onControl = [&](int code, void* block, size_t, int* answer) {
            if (code == 0x20019 || code == 0x20014) {
                // The flags are the first word of the block in both controls, so one handler can
                // collect them. The first painting sends 0x20019 and the second 0x20014, which is
                // why two equal values are expected at the end.
                flags.push_back(*static_cast<uint32_t*>(block));
                *answer = 0;
                return true;
            }
            if (code != 0x20005) return false;
            *static_cast<int32_t*>(block) = 5;
            *answer = 0;
            return true;
        };
        for (int i = 0; i < 2; ++i) ASSERT_EQ(domCountImageUse(j.ctx(), brush(image, {0, 0, 2, 1}, {10, 20, 20, 10})), 0);
        paint(j, {filled(brush(image, {0, 0, 2, 1}, {10, 20, 20, 10})), filled(brush(image, {0, 0, 2, 1}, {10, 20, 20, 10}))});
        EXPECT_EQ(paintError, "") << j.trace.job().messages;
        EXPECT_EQ(flags, (std::vector<uint32_t>{c.flags, c.flags})) << j.controls;
    }
}

TEST_F(DomImageTest, ThePrePassCountsOnlyInAJobWithAUseTable) {
    auto b = brush(trivial(gray(), 2, 1, 8, {10, 20}), {0, 0, 2, 1}, {10, 20, 20, 10});
    for (const uint32_t road : {uint32_t(DOM_PAINT_PDFOUT), uint32_t(DOM_PAINT_RENDER)}) {
        PageJob j(road, f());
        // On these two roads the count is answered with 2 in place of the 0 that stands for a
        // counted use.
        EXPECT_EQ(domCountImageUse(j.ctx(), b), 2);
        // Without a table every key may be reused.
        EXPECT_TRUE(domImageKeyMayBeReused(j.ctx(), 1234));
    }
    PageJob j(DOM_PAINT_PSOUT, f());
    const uint64_t key = domGetImageBrushKey(f(), b, 0);
    ASSERT_NE(key, 0u);
    // An image that was not counted has 0 uses and is not an error. Two calls with the same brush
    // then bring the same key to 2, the number from which reuse is allowed.
    EXPECT_EQ(domImageUseCount(j.ctx(), key), 0u);
    ASSERT_EQ(domCountImageUse(j.ctx(), b), 0);
    ASSERT_EQ(domCountImageUse(j.ctx(), b), 0);
    EXPECT_EQ(domImageUseCount(j.ctx(), key), 2u);
    // The soft-mask seed makes another key, never counted.
    EXPECT_FALSE(domImageKeyMayBeReused(j.ctx(), domGetImageBrushKey(f(), b, 1)));
}

TEST_F(DomImageTest, ThePreferredFilterFollowsTheContentsEncoding) {
    // The filter follows the encoding the content came in. The fax filter is chosen for 1-bit
    // content only, so a CCITT type on an RGB frame gives 0, no preference. LZW and run-length
    // fall back to Flate unless their environment variable exists.
    const struct {
        const char* name;
        int32_t type;
        bool oneBit;  // a 1-bit gray frame, else 8-bit RGB
        const char* env;
        int32_t filter;
    } cases[] = {
        {"DCT", eDITDCT, false, nullptr, SN_DCTEncode},
        {"JPX", eDITJPX, false, nullptr, SN_DCTEncode},
        {"JBIG2 of one bit", eDITJBIG2, true, nullptr, SN_CCITTFaxEncode},
        {"CCITT of one bit", eDITCCITTFax, true, nullptr, SN_CCITTFaxEncode},
        {"CCITT of colour", eDITCCITTFax, false, nullptr, 0},
        {"PNG", eDITPNG, false, nullptr, SN_FlateEncode},
        {"Flate", eDITFlate, false, nullptr, SN_FlateEncode},
        {"LZW", eDITLZW, false, nullptr, SN_FlateEncode},
        {"LZW allowed", eDITLZW, false, "ORVO_ALLOW_LZW_PREFERRED", SN_LZWEncode},
        {"run-length", eDITRunLength, false, nullptr, SN_FlateEncode},
        {"run-length allowed", eDITRunLength, false, "ORVO_ALLOW_RLE_PREFERRED", SN_RunLengthEncode},
        {"raw", eDITRaw, false, nullptr, 0},
        {"none", eDITNone, false, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set even when empty: the variable's existence is what counts.
        if (c.env) setenv(c.env, "", 1);
        shared_ptr<IDOMColorSpace> space = c.oneBit ? gray() : rgb();
        const std::vector<uint8_t> px(c.oneBit ? 1 : 6, 0x80);
        auto image = IDOMTrivialImage::create(f(), space, 2, 1, c.oneBit ? 1 : 6, c.oneBit ? 1 : 8, px.data(),
                                              px.size(), eImageExtraChannelNone, c.type);
        ASSERT_TRUE(image);
        shared_ptr<IDOMImage> opened = image;
        shared_ptr<IImageFrame> frame = opened->getImageFrame(f());
        EXPECT_EQ(domPreferredFilter(image.get(), frame.get()), c.filter);
        if (c.env) unsetenv(c.env);
    }
    // The same type on an RGB frame had no preference in the table above. With no frame there is
    // no depth or colour to contradict the fax filter, so it is chosen from the type alone.
    shared_ptr<IDOMImage> ccitt = IDOMTrivialImage::create(f(), rgb(), 2, 1, 6, 8, std::vector<uint8_t>(6).data(), 6,
                                                           eImageExtraChannelNone, eDITCCITTFax);
    // Without a frame (a stencil's content) the fax filter still fits.
    EXPECT_EQ(domPreferredFilter(ccitt.get(), nullptr), SN_CCITTFaxEncode);
    EXPECT_EQ(domPreferredFilter(nullptr, nullptr), 0);

    // The step's filter reaches the image record the chain sees.
    PageJob j(DOM_PAINT_PDFOUT, f());
    shared_ptr<IDOMImage> image = trivial(gray(), 2, 1, 8, {1, 2});
    DomImageStep r{};
    r.brush = brush(image, {0, 0, 2, 1}, {0, 0, 20, 10}).detach();
    r.imageFrame = domOpenImageFrame(j.ctx(), image).detach();
    r.paintFlags = DOM_PAINT_PDFOUT;
    // The filter is set on the step by hand, and the preparation has to copy it into args, the
    // record that travels on to the image chain.
    r.preferredFilter = SN_FlateEncode;
    r.colour = static_cast<ColourRecord*>(memAllocZero(j.ctx(), sizeof(ColourRecord)));
    ASSERT_EQ(colourCopy(j.ctx(), r.colour, 0, &gsCurrent(j.ctx())->colour), 0);
    ASSERT_EQ(domPrepareIargsForImageBrush(j.ctx(), &r), 0);
    EXPECT_EQ(r.args.preferredFilter, SN_FlateEncode);
    domReleaseImageStep(j.ctx(), &r);
}

}  // namespace

namespace {

class DomPassthroughTest : public DomImageTest {
protected:
    // Describes a 2 by 2 gray image with the given filters in order. The parameter list gets one
    // null for each filter so that both lists have the same length. The four bytes are no real
    // encoded data, which is enough because these tests ask whether an image may pass and do not
    // decode it.
    shared_ptr<IDOMImage> pdfImage(IDOMPDFImage::FilterList filters, bool decoded = false,
                                   CKPLVector<float> decode = {}) const {
        static const uint8_t bytes[4] = {1, 2, 3, 4};
        IDOMPDFImage::DecodeParamsList params;
        for (size_t i = 0; i < filters.size(); ++i) params.push_back(nullptr);
        return IDOMPDFImage::create(f(), IInputStream::createFromMemory(f(), bytes, 4, true, true), filters, params,
                                    gray(), 2, 2, 8, decode, {}, 0, decoded, nullptr);
    }
};

TEST_F(DomPassthroughTest, PdfImagesPassWhenTheirFiltersArePermitted) {
    // The permission bits as the table shows them: 0x10 covers JBIG2, 0x20 JPX and 0x40 LZW, each
    // on its own, while 0x80 covers DCT and CCITT fax and is not enough for the other three.
    const uint32_t all = 0x10 | 0x20 | 0x40 | 0x80;
    // Each filter in a chain needs its permission, not just the last one: LZW then DCT fails under
    // 0x80 alone, while Flate then DCT passes. An image without a filter is not passed through
    // even with all bits set.
    const struct {
        const char* name;
        IDOMPDFImage::FilterList filters;
        uint32_t permissions;
        int answer;
    } cases[] = {
        {"DCT", {eDITDCT}, 0x80, 0},
        {"DCT without permission", {eDITDCT}, 0x10 | 0x20 | 0x40, VM_NOTHANDLED},
        {"JBIG2 with its own permission", {eDITJBIG2}, 0x10, 0},
        {"JBIG2 under the general one only", {eDITJBIG2}, 0x80, VM_NOTHANDLED},
        {"JPX", {eDITJPX}, 0x20, 0},
        {"JPX without permission", {eDITJPX}, 0x80 | 0x10, VM_NOTHANDLED},
        {"LZW needs its own", {eDITLZW}, 0x80, VM_NOTHANDLED},
        {"LZW", {eDITLZW}, 0x40, 0},
        {"Flate then DCT", {eDITFlate, eDITDCT}, 0x80, 0},
        {"LZW then DCT missing LZW", {eDITLZW, eDITDCT}, 0x80, VM_NOTHANDLED},
        {"CCITT fax", {eDITCCITTFax}, 0x80, 0},
        {"run-length", {eDITRunLength}, all, 0},
        {"no filter", {}, all, VM_NOTHANDLED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The permissions share the paint flags with the road, so they are combined with it when
        // the job is made.
        PageJob j(DOM_PAINT_PDFOUT | c.permissions, f());
        auto b = brush(pdfImage(c.filters), {0, 0, 2, 2}, {10, 20, 20, 20});
        EXPECT_EQ(domImageBrushCanBePassedThrough(j.ctx(), b, false), c.answer);
    }
}

TEST_F(DomPassthroughTest, OtherRoadsAndDecodedImagesAreNeverPassedThrough) {
    const uint32_t all = 0x10 | 0x20 | 0x40 | 0x80;
    auto dct = brush(pdfImage({eDITDCT}), {0, 0, 2, 2}, {10, 20, 20, 20});
    // All permissions are given here, so the road alone is the reason for the refusal. The same
    // DCT brush is accepted on the PDF output in the test before.
    for (const uint32_t road : {uint32_t(DOM_PAINT_RENDER), uint32_t(DOM_PAINT_PSOUT)}) {
        PageJob j(road | all, f());
        EXPECT_EQ(domImageBrushCanBePassedThrough(j.ctx(), dct, false), VM_NOTHANDLED);
    }
    PageJob j(DOM_PAINT_PDFOUT | all, f());
    // Samples the SDK decoded, and raw trivial images, go through the rows.
    EXPECT_EQ(domImageBrushCanBePassedThrough(j.ctx(), brush(pdfImage({}, true), {0, 0, 2, 2}, {0, 0, 2, 2}), false),
              VM_NOTHANDLED);
    EXPECT_EQ(domImageBrushCanBePassedThrough(
                  j.ctx(), brush(trivial(gray(), 2, 2, 8, {1, 2, 3, 4}), {0, 0, 2, 2}, {0, 0, 2, 2}), false),
              VM_NOTHANDLED);
    // A brush that is no image brush is answered with VM_NOTHANDLED and not with an error, so the
    // caller can put the question for any brush and go on to paint it in the usual way.
    const float red[3] = {1, 0, 0};
    EXPECT_EQ(domImageBrushCanBePassedThrough(j.ctx(), IDOMSolidColorBrush::create(f(), rgb(), 1, red), false),
              VM_NOTHANDLED);
}

}  // namespace
