// Decoded images through the "domdv" device: rows into raw DOM images at 96
// dots per inch, image brushes and masked brushes over the current fill,
// early ends padded, identical images shared, expanded one-bit samples
// packed back, decode arrays as decode filters.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "colour.h"
#include "domderivedimages.h"
#include "domdump.h"
#include "domdvdevice.h"
#include "domdvinstance.h"
#include "domdvtest.h"
#include "vmsysnamesidx.h"
#include "graphics.h"
#include "vmcore.h"

namespace {

using namespace KPL;
using domdvtest::content;
using domdvtest::DomDvJob;
using domdvtest::pathNode;

// The tests make image records by hand and drive the device directly: devImageBegin, then rows for
// the samples, then devImageEnd. The finished page is read back as path nodes whose fill brush
// holds the image.
class DomDvImages : public ::testing::Test {
protected:
    void SetUp() override { job.beginPage(); }

    // An image record of the given kind placed over (10, 10) to (10 + w, 10 + h) in device space.
    ImageRecord record(uint8_t kind, int32_t width, int32_t height, int32_t bits = 8) {
        // Zeroing leaves the fields that are not set here empty, so a test gets no decode array or
        // sample data unless it sets one.
        ImageRecord r{};
        r.kind = kind;
        r.bitsPerComponent = bits;
        r.width[0] = width;
        r.rows[0] = height;
        const float m[6] = {1, 0, 0, 1, 10, 10};
        std::copy(m, m + 6, r.matrix);
        // This points into the graphics state, so the record follows the current colour. A test
        // that wants another colour space sets it before the image begins.
        r.colour = &gsCurrent(job.ctx())->colour;
        return r;
    }
    int rows(ImageRecord& r, int32_t first, const std::vector<uint8_t>& bytes, int32_t rowBytes) {
        r.data = bytes.data();
        r.rowBytes = rowBytes;
        r.firstRow = first;
        // The row count follows from the bytes: 8 bytes at 4 a row are 2 rows. The record holds a
        // borrowed pointer to bytes, which must outlive the call below.
        r.rowCount = int32_t(bytes.size()) / rowBytes;
        return devImageData(job.ctx(), &r);
    }
    // The raw samples of an image, row after row.
    std::vector<uint8_t> samples(const shared_ptr<IDOMImage>& image) {
        shared_ptr<IImageFrame> frame = image->getImageFrame(job.root().get());
        std::vector<uint8_t> out(size_t(frame->getRawBytesPerRow()) * frame->getHeight());
        for (uint32_t y = 0; y < frame->getHeight(); ++y)
            frame->readScanLine(out.data() + size_t(y) * frame->getRawBytesPerRow(), frame->getRawBytesPerRow());
        return out;
    }

    DomDvJob job{200, 100};
};

TEST_F(DomDvImages, RowsBecomeARawImagePaintedOverItsRectangle) {
    ImageRecord r = record(1, 4, 2);
    EXPECT_EQ(devImageBegin(job.ctx(), &r), 0);
    EXPECT_EQ(rows(r, 0, {1, 2, 3, 4, 5, 6, 7, 8}, 4), 0);
    EXPECT_EQ(devImageEnd(job.ctx()), 0);
    shared_ptr<IDOMFixedPage> page = job.endPage();
    ASSERT_TRUE(page);
    // The record puts the image at y 10 counted upward, and the page is 100 high with y downward,
    // so the matrix has 100 - 10 = 90 and a y scale of -1. The path is the image's own rectangle,
    // 4 by 2 samples, in the space before that matrix.
    EXPECT_EQ(content(page),
              "Path fill=Image(Raw viewbox=[0 0 4 2] viewport=[0 0 4 2]) matrix=[1 0 0 -1 10 90] aliased data=\"F1 M 0,0 L 4,0 4,2 0,2 Z\" {RenderingIntent=1}\n");
    auto* brush = dynamic_cast<IDOMImageBrush*>(pathNode(page, 0)->getFill().get());
    ASSERT_TRUE(brush);
    shared_ptr<IImageFrame> frame = brush->getImage()->getImageFrame(job.root().get());
    EXPECT_EQ(frame->getWidth(), 4u);
    EXPECT_EQ(frame->getHeight(), 2u);
    EXPECT_EQ(frame->getXResolution(), 96.0);
    EXPECT_EQ(samples(brush->getImage()), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(DomDvImages, AnImageThatEndsEarlyIsPaddedAndShownOverItsRows) {
    ImageRecord r = record(1, 4, 2);
    EXPECT_EQ(devImageBegin(job.ctx(), &r), 0);
    EXPECT_EQ(rows(r, 0, {1, 2, 3, 4}, 4), 0);
    // The same row again writes nothing.
    EXPECT_EQ(rows(r, 0, {9, 9, 9, 9}, 4), 0);
    EXPECT_EQ(devImageEnd(job.ctx()), 0);
    shared_ptr<IDOMFixedPage> page = job.endPage();
    ASSERT_TRUE(page);
    auto* brush = dynamic_cast<IDOMImageBrush*>(pathNode(page, 0)->getFill().get());
    ASSERT_TRUE(brush);
    // The image keeps its 2 rows, the second filled with zeros, but the viewport is 1 row high, so
    // the padding is not shown.
    EXPECT_EQ(brush->getViewport(), RectTmpl<double>(0, 0, 4, 1));
    EXPECT_EQ(samples(brush->getImage()), (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0}));
}

TEST_F(DomDvImages, OrderAndRowsAreChecked) {
    ImageRecord r = record(1, 4, 2);
    // No image open; an end before any row.
    EXPECT_EQ(devImageEnd(job.ctx()), E_undefined);
    EXPECT_EQ(rows(r, 0, {1, 2, 3, 4}, 4), E_undefined);
    EXPECT_EQ(devImageBegin(job.ctx(), &r), 0);
    // A second begin is refused while an image is open; one image must end before the next starts.
    EXPECT_EQ(devImageBegin(job.ctx(), &r), E_undefined);
    EXPECT_EQ(devImageEnd(job.ctx()), E_undefined);
    // The failed end closed the image; the page has nothing of it.
    EXPECT_EQ(devImageEnd(job.ctx()), E_undefined);
    // Kind 2 is refused at begin, so nothing of it is open when the page ends.
    ImageRecord masked = record(2, 4, 2);
    EXPECT_EQ(devImageBegin(job.ctx(), &masked), E_undefined);
    EXPECT_EQ(content(job.endPage()), "");
}

TEST_F(DomDvImages, IdenticalImagesAreShared) {
    for (int i = 0; i < 2; ++i) {
        // Each pass makes a new record with the same samples, so the sharing comes from the device
        // matching content and not from the caller reusing an object.
        ImageRecord r = record(1, 2, 1);
        EXPECT_EQ(devImageBegin(job.ctx(), &r), 0);
        EXPECT_EQ(rows(r, 0, {7, 8}, 2), 0);
        EXPECT_EQ(devImageEnd(job.ctx()), 0);
    }
    shared_ptr<IDOMFixedPage> page = job.endPage();
    auto* a = dynamic_cast<IDOMImageBrush*>(pathNode(page, 0)->getFill().get());
    auto* b = dynamic_cast<IDOMImageBrush*>(pathNode(page, 1)->getFill().get());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->getImage().get(), b->getImage().get());
}

TEST_F(DomDvImages, AnImageMaskPaintsTheCurrentFillThroughIt) {
    job.run("1 0 0 setrgbcolor");
    ImageRecord r = record(0, 8, 1, 1);
    // A mask has no colour of its own: the colour comes from the fill in force, set to red above,
    // and shows up as the through brush.
    r.colour = nullptr;
    EXPECT_EQ(devImageBegin(job.ctx(), &r), 0);
    // Eight samples of one bit fill exactly one byte, so 0xA5 must come back unchanged.
    EXPECT_EQ(rows(r, 0, {0xA5}, 1), 0);
    EXPECT_EQ(devImageEnd(job.ctx()), 0);
    shared_ptr<IDOMFixedPage> page = job.endPage();
    ASSERT_TRUE(page);
    EXPECT_EQ(content(page),
              "Path fill=Masked(Raw viewbox=[0 0 8 1] viewport=[0 0 8 1] through=SolidColor(DeviceRGB)) matrix=[1 0 0 -1 10 90] aliased data=\"F1 M 0,0 L 8,0 8,1 0,1 Z\" {RenderingIntent=1}\n");
    auto* masked = dynamic_cast<IDOMMaskedBrush*>(pathNode(page, 0)->getFill().get());
    ASSERT_TRUE(masked);
    EXPECT_EQ(masked->getImage()->getImageFrame(job.root().get())->getColorSpace()->getColorSpaceType(),
              eDOMColorSpaceDeviceGray);
    EXPECT_EQ(samples(masked->getImage()), (std::vector<uint8_t>{0xA5}));
}

TEST_F(DomDvImages, ExpandedOneBitSamplesArePackedBack) {
    job.job().clearStack();
    job.run("[/Indexed /DeviceGray 1 <00FF>]");
    ColourRecord c{};
    c.family = FAM_INDEXED | 1;
    // The space refers to the array on the operand stack, which stays there until clearStack at
    // the end so that the value remains valid while the image is made.
    c.space = vmArg(job.ctx(), 0);
    ImageRecord r = record(1, 5, 1);
    r.colour = &c;
    // The control must come before begin. It marks the next image as one whose one-bit samples
    // were spread to a byte each, although the record says 8 bits.
    EXPECT_EQ(job.control(0x10803, nullptr, 0), 0);
    EXPECT_EQ(devImageBegin(job.ctx(), &r), 0);
    EXPECT_EQ(rows(r, 0, {0x00, 0x05, 0x00, 0x00, 0xFF}, 5), 0);
    EXPECT_EQ(devImageEnd(job.ctx()), 0);
    shared_ptr<IDOMFixedPage> page = job.endPage();
    auto* brush = dynamic_cast<IDOMImageBrush*>(pathNode(page, 0)->getFill().get());
    ASSERT_TRUE(brush);
    // A byte other than 0 counts as 1, so 00 05 00 00 FF packs to 01001, and the unused low bits
    // are 0: 01001000 is 0x48.
    EXPECT_EQ(samples(brush->getImage()), (std::vector<uint8_t>{0x48}));
    // An expanded image must have one component.
    job.beginPage();
    job.run("1 0 0 setrgbcolor");
    ImageRecord rgb = record(1, 1, 1);
    EXPECT_EQ(job.control(0x10803, nullptr, 0), 0);
    // The three components of DeviceRGB make this begin fail, and the failure still uses up the
    // flag: the same record is accepted right after without a new control.
    EXPECT_EQ(devImageBegin(job.ctx(), &rgb), E_undefined);
    // The flag was spent on that image.
    EXPECT_EQ(devImageBegin(job.ctx(), &rgb), 0);
    EXPECT_EQ(rows(rgb, 0, {1, 2, 3}, 3), 0);
    EXPECT_EQ(devImageEnd(job.ctx()), 0);
    EXPECT_TRUE(job.endPage());
    job.job().clearStack();
}

TEST_F(DomDvImages, ADecodeArrayBecomesADecodeFilter) {
    // The pair is a start and a difference: sample 0 gives 1, and sample 255 gives 1 - 1 = 0.
    const float decode[2] = {1, -1};
    ImageRecord r = record(1, 2, 1);
    r.decode = decode;
    EXPECT_EQ(devImageBegin(job.ctx(), &r), 0);
    EXPECT_EQ(rows(r, 0, {0, 255}, 2), 0);
    EXPECT_EQ(devImageEnd(job.ctx()), 0);
    shared_ptr<IDOMFixedPage> page = job.endPage();
    auto* brush = dynamic_cast<IDOMImageBrush*>(pathNode(page, 0)->getFill().get());
    ASSERT_TRUE(brush);
    // The decode stays a filter around the stored image, and the samples come out inverted when a
    // frame is read.
    auto* filtered = dynamic_cast<IDOMFilteredImage*>(brush->getImage().get());
    ASSERT_TRUE(filtered);
    ASSERT_EQ(filtered->getFilterCount(), 1u);
    EXPECT_TRUE(dynamic_cast<IDOMImageDecodeFilter*>(filtered->getFilter(0).get()));
    // The pair (1, -1) is the range 1 to 0: the samples come out inverted.
    EXPECT_EQ(samples(brush->getImage()), (std::vector<uint8_t>{255, 0}));
}

}  // namespace

namespace {

// The samples of the image XObject of the pass-through's matte test (a 2 x 1
// RGB image premultiplied with the matte white over the mask 80 FF) with the
// matte taken out: c = m + (c' - m) / alpha.
const std::vector<uint8_t> kPremultiplied = {0xC0, 0x80, 0xA0, 0xFF, 0xFF, 0xFF};
// With the matte 255 and alpha 0x80 / 255, the first pixel's 0xC0 gives 255 + (192 - 255) * 255 /
// 128, about 129.5, and its 0x80 gives about 2. The second pixel has alpha 1 and stays as it is.
const std::vector<uint8_t> kMatteRemoved = {130, 2, 66, 0xFF, 0xFF, 0xFF};

TEST_F(DomDvImages, TheReadersMattePassTakesTheMatteOutOfTheImage) {
    // As the reader paints an image under its soft mask: the mask, control
    // 0x14007 and one pixel of the matte colour, the image, the end.
    auto image = [&](int32_t width, const std::vector<uint8_t>& bytes, const char* space) {
        job.run(std::string(space) + " setcolorspace");
        ImageRecord r = record(1, width, 1);
        EXPECT_EQ(devImageBegin(job.ctx(), &r), 0);
        EXPECT_EQ(rows(r, 0, bytes, int32_t(bytes.size())), 0);
        EXPECT_EQ(devImageEnd(job.ctx()), 0);
    };
    // Control 0x14006 with 1 opens the pass and with 0 closes it. In between the order matters:
    // the first image supplies the alpha, 0x14007 makes the next image the matte colour, and the
    // one after that is corrected.
    int32_t on = 1;
    job.control(0x14006, &on, sizeof on);
    image(2, {0x80, 0xFF}, "/DeviceGray");
    job.control(0x14007, nullptr, 0);
    image(1, {0xFF, 0xFF, 0xFF}, "/DeviceRGB");
    image(2, kPremultiplied, "/DeviceRGB");
    on = 0;
    job.control(0x14006, &on, sizeof on);
    // An image after the pass keeps its samples.
    image(2, kPremultiplied, "/DeviceRGB");
    shared_ptr<IDOMFixedPage> page = job.endPage();
    ASSERT_TRUE(page);
    // The matte pixel paints nothing: the mask, the image, the image after.
    ASSERT_TRUE(pathNode(page, 2));
    EXPECT_FALSE(pathNode(page, 3));
    auto* brush = dynamic_cast<IDOMImageBrush*>(pathNode(page, 1)->getFill().get());
    ASSERT_TRUE(brush);
    ASSERT_TRUE(dynamicCast<IDOMFilteredImage>(brush->getImage()));
    const std::vector<uint8_t> got = samples(brush->getImage());
    ASSERT_EQ(got.size(), kMatteRemoved.size());
    // The division by alpha is rounded, so a difference of 1 is allowed.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], kMatteRemoved[i], 1) << i;
    auto* after = dynamic_cast<IDOMImageBrush*>(pathNode(page, 2)->getFill().get());
    ASSERT_TRUE(after);
    EXPECT_EQ(samples(after->getImage()), kPremultiplied);
}

TEST_F(DomDvImages, TheHandlerAnswersThroughItsInterface) {
    shared_ptr<TulnOrvo::CDomDevice> device(job.device());
    struct Case {
        uint8_t kind;
        bool mask;
    } cases[] = {{1, false}, {0, true}};
    for (const Case& c : cases) {
        ImageRecord r = record(c.kind, 4, 2, c.kind == 0 ? 1 : 8);
        const float m[6] = {4, 0, 0, 2, 10, 10};
        std::copy(m, m + 6, r.matrix);
        shared_ptr<TulnOrvo::CDomDvImageHandler> made = makeObject<TulnOrvo::CDomDvImageHandler>();
        // The image transform first, then the inverse base matrix.
        made->init(device, KPL::CTransformMatrix<double>(2, 0, 0, -1, 0, 100), &r, false);
        shared_ptr<TulnOrvo::IDomDvImageHandler> h = made;
        double t[6] = {};
        h->getTransform(t);
        // The record's matrix [4 0 0 2 10 10] goes first: x scale 4 * 2 = 8, x offset 10 * 2 = 20,
        // y offset 10 * -1 + 100 = 90. The other order would give offsets of 10 and 210.
        const double want[6] = {8, 0, 0, -2, 20, 90};
        for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(t[i], want[i]) << int(c.kind) << " " << i;
        EXPECT_EQ(h->isImageMask(), c.mask);
        // Four bytes serve both kinds: 4 samples of 8 bits, or 4 one-bit samples with bytes to
        // spare. One row of the 2 is sent.
        const std::vector<uint8_t> row(4, 0xff);
        r.data = row.data();
        r.rowBytes = 4;
        r.firstRow = 0;
        r.rowCount = 1;
        EXPECT_EQ(h->addData(&r), 0);
        shared_ptr<IDOMBrush> brush = h->getBrush();
        ASSERT_TRUE(brush);
        // Only the row received is shown.
        RectTmpl<double> viewport;
        if (c.mask) {
            auto masked = objectCast<IDOMMaskedBrush>(brush);
            ASSERT_TRUE(masked);
            viewport = masked->getViewport();
        } else {
            auto image = objectCast<IDOMImageBrush>(brush);
            ASSERT_TRUE(image);
            viewport = image->getViewport();
        }
        EXPECT_EQ(viewport.width, 4);
        EXPECT_EQ(viewport.height, 1);
    }
}

// The code of the SDK error a call raises; 0 when it raises none.
template <class F>
int codeOf(F&& f) {
    // An exception of another type is not caught here and fails the test. The 0 returned otherwise
    // lets a table compare success and error codes in one way.
    try {
        f();
    } catch (const IKPLError& e) {
        return e.getErrorCode();
    }
    return 0;
}

TEST_F(DomDvImages, TheImageXObjectStepsCheckWhatTheyAreGiven) {
    TulnOrvo::CDomDvInstance* b = job.builder();
    ASSERT_TRUE(b);
    RectTmpl<double> natural;
    IDOMPDFImage::DecodeParamsList params;
    IDOMPDFImage::FilterList kinds;
    shared_ptr<IInputStream> data;
    bool softMask = false;
    // In the table 0 is a missing value and this integer one of the wrong type. A missing value
    // gives KPL_ERR_BAD_ARGUMENTS and a wrong type KPL_ERR_UNDEFINED, except in
    // collectImageDictionaryExtras, which answers KPL_ERR_BAD_ARGUMENTS for the integer.
    const VmValue integer = vmInt(3);
    struct Case {
        const char* name;
        std::function<void()> call;
        int code;
    };
    const std::vector<Case> cases = {
        {"no offer", [&] { b->passThroughXObject(nullptr); }, KPL_ERR_BAD_ARGUMENTS},
        {"no stream to make an image of", [&] { b->createImageFromStream(0, natural, false, false); },
         KPL_ERR_BAD_ARGUMENTS},
        {"a value that is no stream", [&] { b->createImageFromStream(integer, natural, false, false); },
         KPL_ERR_UNDEFINED},
        {"no stream to collect filters of", [&] { b->collectImageFilters(0, params, kinds, data, nullptr); },
         KPL_ERR_BAD_ARGUMENTS},
        {"no dictionary for parameters", [&] { b->getFilterParameters(integer, 0); }, KPL_ERR_UNDEFINED},
        {"no dictionary for Flate parameters", [&] { b->createFlateLZWParams(integer, 0); }, KPL_ERR_UNDEFINED},
        {"no dictionary for CCITT parameters", [&] { b->createCCITTFaxParams(integer, 0); }, KPL_ERR_UNDEFINED},
        {"no dictionary for JBIG2 parameters", [&] { b->createJBIG2Params(integer, 0); }, KPL_ERR_UNDEFINED},
        {"no data for a JPEG",
         [&] {
             b->canUseJPEGImage(nullptr, {}, false, job.device()->getDeviceGray(),
                                *IDOMPDFImage::DCTParams::create(0));
         },
         KPL_ERR_BAD_ARGUMENTS},
        {"no stream for a brush", [&] { b->createImageXObjectBrush(0, {}, softMask, false); }, KPL_ERR_BAD_ARGUMENTS},
        {"extras of a value that is no dictionary", [&] { b->collectImageDictionaryExtras(integer); },
         KPL_ERR_BAD_ARGUMENTS},
        {"no alternates value", [&] { b->createAlternateImages(0); }, KPL_ERR_BAD_ARGUMENTS},
    };
    for (const Case& c : cases) EXPECT_EQ(codeOf(c.call), c.code) << c.name;
    // Only a Do offer of a stream is taken; the others are declined.
    TulnOrvo::DomDvXObjectNotice offer{SN_BT, 0, 0, 0, integer};
    EXPECT_FALSE(b->passThroughXObject(&offer));
    // Even with the right kind the offer is declined, because its value is the integer and no
    // stream. Declining returns false, where a null offer throws.
    offer.kind = TulnOrvo::kDomDvDoNotice;
    EXPECT_FALSE(b->passThroughXObject(&offer));
    EXPECT_EQ(content(job.endPage()), "");
}

}  // namespace
