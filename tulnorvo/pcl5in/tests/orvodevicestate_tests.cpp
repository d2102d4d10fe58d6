// The PCL5 DOM device's set-up defaults and checks, the graphics-state stack
// ending pending marks, and pattern cells made into shared DOM images.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "dombrush.h"
#include "domcolorspace.h"
#include "dompath.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "domimage.h"
#include "kplerror.h"
#include "kplimageframe.h"
#include "orvodevice.h"
#include "orvoimage.h"
#include "orvopaint.h"
#include "pcl5input.h"
#include "pcl5interp.h"
#include "progressmonitor.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// The escape character that starts a PCL command. It stands apart from the letters after it
// because E is a hex digit: written in one literal, "\x1bE" would be read as a single, longer hex
// escape. As a std::string it also lets the jobs be joined with +.
const std::string E = "\x1b";

// Gives "code parameter" for an SDK error and an empty string when nothing is thrown. Tests that
// care only about the code compare the start, such as "2 ", where the space keeps codes like 20
// from matching.
std::string messageOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const KPL::IKPLError& e) {
        return std::to_string(e.getErrorCode()) + " " + std::string(KPL::toUTF8SysString(e.getParameter(0)));
    }
    return "";
}

// Counts the ticks a monitor passes on. The tests read pages, which must agree with the number of
// pages the job delivers; the total is ignored.
class PageTicks : public IProgressTick {
public:
    void setTotal(uint64_t) override {}
    void tick() override { ++ticks; }
    void tickPage() override { ++pages; }
    int ticks = 0, pages = 0;
};

// Asks for an abort from the first query on, so work that polls it stops at once and work that
// does not poll it is seen to finish.
class StopNow : public IAbort {
public:
    bool isAborted() override { return true; }
};

class OrvoDeviceStateTest : public RootTest {
protected:
    // Runs a whole job and leaves its completed pages in the pages member. The interpreter is
    // returned because its device, with the painter, the paint records and the image cache, can be
    // examined only while the interpreter lives.
    std::unique_ptr<CPcl5Interpreter> run(const std::string& bytes,
                                          const KPL::shared_ptr<IProgressMonitor>& monitor = nullptr) {
        // The stream below is given a pointer into this string, so the string has to outlast the
        // interpreter. Each one is held by a unique_ptr: when the vector grows, the pointers move
        // but the characters, even those of a short string, stay where they are.
        jobs.push_back(std::make_unique<std::string>(bytes));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        auto interpreter = std::make_unique<CPcl5Interpreter>(f(), p, Pcl5JobDefaults(), monitor);
        // Drops the pages of an earlier run, so that a test with several cases counts only those
        // of the last job.
        pages.clear();
        // While parsePages returns 2, the device is emptied of completed pages before parsing goes
        // on, which keeps the pages in job order. Any other result ends the job.
        while (interpreter->parsePages() == 2)
            while (KPL::shared_ptr<KPL::IDOMFixedPage> page = interpreter->device().takeCompletedPage(nullptr))
                pages.push_back(page);
        return interpreter;
    }
    // Reads the raw samples of an image, row after row without gaps. A null image or one without a
    // frame gives an empty vector, so a comparison fails instead of the test crashing.
    std::vector<uint8_t> pixels(const KPL::shared_ptr<KPL::IDOMImage>& image) {
        std::vector<uint8_t> out;
        KPL::shared_ptr<KPL::IImageFrame> frame = image ? image->getImageFrame(f()) : nullptr;
        if (!frame) return out;
        // The stride counts bytes, not pixels: a row of two pixels has two bytes at 8 bits but one
        // byte at 1 bit.
        const uint32_t stride = frame->getRawBytesPerRow();
        out.resize(size_t(stride) * frame->getHeight());
        for (uint32_t y = 0; y < frame->getHeight(); ++y) frame->readScanLine(out.data() + size_t(y) * stride, stride);
        return out;
    }
    // A paint record for a pattern cell at 300 dots an inch. Kind 4 is needed: makePatternImage
    // refuses kind 2 with error 99. Tests change the kind or the resolutions after the call.
    static Pcl5PaintRecord cell(int32_t width, int32_t height) {
        Pcl5PaintRecord r;
        r.kind = 4;
        r.width = width, r.height = height, r.xResolution = 300, r.yResolution = 300;
        return r;
    }
    KPL::shared_ptr<KPL::IDOMColorSpace> gray() { return KPL::IDOMColorSpaceDeviceGray::create(f()); }
    KPL::shared_ptr<KPL::IDOMColor> rgb(double r, double g, double b) {
        return KPL::IDOMColor::createWith3Components(f(), KPL::IDOMColorSpaceDeviceRGB::create(f()), 1.0, r, g, b);
    }
    // The bytes of the jobs run so far, kept until the fixture is destroyed. Members of a derived
    // fixture, such as its interpreter, are destroyed before these.
    std::vector<std::unique_ptr<std::string>> jobs;
    std::vector<KPL::shared_ptr<KPL::IDOMFixedPage>> pages;
};

TEST_F(OrvoDeviceStateTest, SetUpDefaults) {
    COrvoDevice device(f());
    // Automatic selection until a job names a paper source.
    EXPECT_EQ(device.paperSource(), 7);
    EXPECT_EQ(device.customWidth(), 3500);
    EXPECT_EQ(device.customHeight(), 7000);
    // The custom size before the job gives one.
    device.setPageSize(101);
    // The custom size counts tenths of a point, so the defaults 3500 and 7000 give 350 by 700
    // points.
    EXPECT_DOUBLE_EQ(device.widthPoints(), 350);
    EXPECT_DOUBLE_EQ(device.heightPoints(), 700);
}

TEST_F(OrvoDeviceStateTest, SettersAndMargins) {
    COrvoDevice device(f());
    struct Case {
        const char* name;
        int32_t code;
    };
    // Known names are found without regard to case, yet the name is kept as it was written. An
    // unknown name and the empty one both get code 13.
    const Case names[] = {{"GLOSSY", 3}, {"Letterhead", 12}, {"plain", 0}, {"", 13}, {"cardboard", 13}};
    for (const Case& c : names) {
        device.setMediaTypeName(c.name);
        EXPECT_EQ(device.mediaType(), c.code) << c.name;
        EXPECT_EQ(device.mediaName(), c.name);
    }
    // The code alone leaves the name.
    device.setMediaType(5);
    EXPECT_EQ(device.mediaType(), 5);
    EXPECT_EQ(device.mediaName(), "cardboard");
    device.setPaperSource(4);
    EXPECT_EQ(device.paperSource(), 4);
    // Stored only: the page keeps its set-up until the next one.
    device.setOrientation(1);
    EXPECT_EQ(device.orientation(), 1);
    EXPECT_DOUBLE_EQ(device.widthPoints(), 595.2755905511812);
    for (int32_t code : {2, 101, 26}) {
        device.setPageSize(code);
        // The zeros make sure that the values compared were written by the call. The four margins
        // are the same for a standard size, the custom size 101 and A4.
        double m[4] = {0, 0, 0, 0};
        device.getPrintableMargins(m);
        for (double v : m) EXPECT_DOUBLE_EQ(v, 12.000024) << code;
    }
}

TEST_F(OrvoDeviceStateTest, EveryPageEndReachesTheMonitor) {
    struct Case {
        const char* what;
        std::string job;
        int pages;
    };
    const Case cases[] = {
        {"two pages", "A\fB\f", 2},
        {"an empty job", "", 0},
        {"a monochrome page, converted to gray", E + "&b1M" + "A\f", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // New counters for each case, since the expected number is that of one job.
        auto ticks = KPL::makeObject<PageTicks>();
        run(E + "E" + c.job + E + "E", IProgressMonitor::createWithContext(ticks, nullptr));
        // Both counts are checked: pages is what the device delivered, ticks->pages what the
        // monitor was told. The empty job must give no page and no tick.
        EXPECT_EQ(int(pages.size()), c.pages);
        EXPECT_EQ(ticks->pages, c.pages);
    }
    // The abort object reaches the gray conversion; a colour page is not converted.
    auto stop = KPL::makeObject<StopNow>();
    auto ticks = KPL::makeObject<PageTicks>();
    // The abort ends the job with error 15 while the monochrome page is being converted. Only the
    // code is compared, with its space.
    EXPECT_EQ(messageOf([&] { run(E + "E" + E + "&b1MA\f" + E + "E", IProgressMonitor::createWithContext(ticks, stop)); })
                  .substr(0, 3),
              "15 ");
    // The same abort object with a colour page: nothing is converted, so the request is not acted
    // on and the job ends without an error.
    EXPECT_EQ(messageOf([&] { run(E + "EA\f" + E + "E", IProgressMonitor::createWithContext(ticks, stop)); }), "");
    // Without a monitor the pages come all the same.
    run(E + "EA\fB\f" + E + "E");
    EXPECT_EQ(pages.size(), 2u);
}

TEST_F(OrvoDeviceStateTest, VerticalMotionIndex) {
    COrvoDevice device(f());
    // Zero is a valid index; only values below it are refused.
    EXPECT_EQ(messageOf([&] { device.setVMI(0); }), "");
    EXPECT_EQ(device.vmi(), 0.0f);
    EXPECT_EQ(messageOf([&] { device.setVMI(6.25); }), "");
    EXPECT_EQ(device.vmi(), 6.25f);
    // The check comes before the value is stored, so after the error the index is still 6.25. That
    // number is exact in a float, so the comparison with 6.25f needs no tolerance.
    EXPECT_EQ(messageOf([&] { device.setVMI(-0.5); }), "124 Negative vertical motion index encountered");
    EXPECT_EQ(device.vmi(), 6.25f);
}

TEST_F(OrvoDeviceStateTest, LogicalPageOffsetsFollowTheOrientation) {
    COrvoDevice device(f());
    for (int32_t orientation : {0, 1, 2, 3}) {
        SCOPED_TRACE(orientation);
        device.setPageDevice("<</PCL5PageSize 2/PCLOrientation " + std::to_string(orientation) + ">>setpagedevice");
        // Starts at -1 so that the two zeros expected below are known to have been written. The
        // offsets are the same in the four orientations: 18 points in the first two places,
        // nothing in the last two.
        double o[4] = {-1, -1, -1, -1};
        device.getLogicalPageOffsets(o);
        EXPECT_DOUBLE_EQ(o[0], 18);
        EXPECT_DOUBLE_EQ(o[1], 18);
        EXPECT_DOUBLE_EQ(o[2], 0);
        EXPECT_DOUBLE_EQ(o[3], 0);
    }
}

TEST_F(OrvoDeviceStateTest, StackChangesEndTheGlyphRun) {
    // Characters on one line join one run unless a graphics-state change comes between them.
    struct Case {
        const char* what;
        std::string between;
        int runs;
    };
    // The plot is empty and draws nothing, so what splits the run is the state exchange alone: AB
    // and CD would otherwise be one run, as the first case shows.
    const Case cases[] = {
        {"nothing", "", 1},
        {"a plot entered and left (state exchanged twice)", E + "%0B" + E + "%0A", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cursor is placed once, before AB. CD follows without a new position, so a second run
        // cannot come from a jump on the page.
        run(E + "E" + E + "&l0E" + E + "*p300x300Y" + "AB" + c.between + "CD" + E + "E");
        ASSERT_EQ(pages.size(), 1u);
        int runs = 0;
        // Goes through siblings in a loop and through groups by calling itself, since runs may lie
        // at any depth. A std::function is used because a lambda held in auto could not name
        // itself.
        std::function<void(const KPL::shared_ptr<KPL::IDOMNode>&)> walk = [&](const KPL::shared_ptr<KPL::IDOMNode>& n0) {
            for (auto n = n0; n; n = n->getNextSibling()) {
                if (KPL::dynamicCast<KPL::IDOMGlyphs>(n)) ++runs;
                if (auto g = KPL::dynamicCast<KPL::IDOMGroup>(n)) walk(g->getFirstChild());
            }
        };
        walk(pages[0]->getFirstChild());
        EXPECT_EQ(runs, c.runs);
    }
}

TEST_F(OrvoDeviceStateTest, RestoreWithNothingSavedFailsFirst) {
    COrvoDevice device(f());
    COrvoPainter& painter = device.painter();
    // A new device allows one restore. This call uses it up, so that the next restore finds
    // nothing saved.
    EXPECT_EQ(messageOf([&] { painter.restoreGraphicsState(); }), "");
    // Nothing saved: error 2, and the pending image stays pending.
    CPCL5Image image;
    image.resolution = 300;
    device.beginImage(image);
    // The image is pending from beginImage on, before any strip is added. The test relies on this
    // to see whether a failing call has ended it.
    ASSERT_TRUE(device.pendingImage());
    EXPECT_EQ(messageOf([&] { painter.restoreGraphicsState(); }).substr(0, 2), "2 ");
    EXPECT_TRUE(device.pendingImage());
    // The exchange follows the same order as the restore: it fails with error 2 before it touches
    // the pending image.
    EXPECT_EQ(messageOf([&] { painter.exchangeGraphicsState(1, 2); }).substr(0, 2), "2 ");
    EXPECT_TRUE(device.pendingImage());
}

TEST_F(OrvoDeviceStateTest, FillModeTakesTheOverrideColour) {
    COrvoDevice device(f());
    IPcl5GraphicsState& state = device.painter().state();
    const KPL::shared_ptr<KPL::IDOMColor> red = rgb(1, 0, 0), blue = rgb(0, 0, 1);
    EXPECT_EQ(device.getFillMode(), 0);
    EXPECT_FALSE(device.overrideColor());
    struct Step {
        KPL::shared_ptr<KPL::IDOMColor> colour;
        uint8_t mode;
        KPL::IDOMColor* expected;
    };
    // Modes 1 and 2 take the colour current at the call, mode 0 clears the override, and the other
    // modes tried here leave it. Blue with mode 7 therefore still gives the red of the first step,
    // and after mode 0 the last step has to take red anew.
    const Step steps[] = {
        {red, 1, red.get()},
        {blue, 7, red.get()},    // only stored
        {blue, 255, red.get()},  // only stored
        {blue, 2, blue.get()},
        {red, 0, nullptr},
        {red, 2, red.get()},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(int(s.mode));
        // The colour must be set before the mode, because the override is taken inside
        // setFillMode; a later setColor alone does not reach it.
        state.setColor(s.colour);
        device.setFillMode(s.mode);
        EXPECT_EQ(device.getFillMode(), s.mode);
        // Pointers are compared: the override is the very colour object of the state, not an equal
        // one.
        EXPECT_EQ(device.overrideColor().get(), s.expected);
    }
}

TEST_F(OrvoDeviceStateTest, MasksPaintInTheOverrideColour) {
    struct Case {
        const char* what;
        uint8_t mode;
        bool later;  // the fill mode set again in blue while the mask is pending
        int red;     // -1: the null brush
    };
    // Modes 0 and 3 both give the null brush, but for different reasons: 0 has cleared the
    // override, while 3 keeps the red one and still does not paint with it.
    const Case cases[] = {
        {"mode 1", 1, false, 255},
        {"mode 2", 2, false, 255},
        {"mode 0", 0, false, -1},
        {"mode 3", 3, false, -1},
        {"the colour the mask became pending with", 2, true, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        COrvoDevice device(f());
        device.painter().state().setColor(rgb(1, 0, 0));
        // Mode 1 first puts red in the override. Without it mode 3 would have no colour at all,
        // and the case could not show that the mode itself decides.
        device.setFillMode(1);
        device.setFillMode(c.mode);
        CPCL5Image image;
        image.kind = 1;
        image.resolution = 300;
        image.components = 1;
        device.beginImage(image);
        CPCL5ImageStrip strip;
        strip.colorSpace = gray();
        // One row of one pixel at one bit, with the bit set; the rest of the byte is padding.
        strip.bytes = {0x80};
        strip.width = 1, strip.rows = 1, strip.bitsPerComponent = 1, strip.components = 1;
        device.addImageStrip(strip);
        // Changes the override to blue while the mask is still pending. The mask must stay red, so
        // its colour has to be fixed before this point and not when endImage places it.
        if (c.later) {
            device.painter().state().setColor(rgb(0, 0, 1));
            device.setFillMode(1);
        }
        device.endImage();
        // endImage places the mask as the last node of the current page, as a path filled with a
        // masked brush. The paint is the brush inside that one.
        auto node = KPL::dynamicCast<KPL::IDOMPathNode>(device.currentPage()->getLastChild());
        ASSERT_TRUE(node);
        auto* masked = dynamic_cast<KPL::IDOMMaskedBrush*>(node->getFill().get());
        ASSERT_TRUE(masked);
        KPL::shared_ptr<KPL::IDOMBrush> paint = masked->getSubBrush();
        ASSERT_TRUE(paint);
        // The null brush has no colour to read, so these cases end here.
        if (c.red < 0) {
            EXPECT_TRUE(dynamic_cast<KPL::IDOMNullBrush*>(paint.get()));
            continue;
        }
        auto* solid = dynamic_cast<KPL::IDOMSolidColorBrush*>(paint.get());
        ASSERT_TRUE(solid);
        // Components run from 0 to 1; rounding them to 0..255 avoids comparing floating-point
        // values exactly. Blue must be 0, which tells the red override from the later blue one.
        EXPECT_EQ(int(std::lround(solid->getColor()->getComponent(0) * 255)), c.red);
        EXPECT_EQ(int(std::lround(solid->getColor()->getComponent(2) * 255)), 0);
    }
}

TEST_F(OrvoDeviceStateTest, ImageStripErrors) {
    COrvoDevice device(f());
    CPCL5ImageStrip strip;
    strip.colorSpace = gray();
    strip.bytes = {0};
    strip.width = 1, strip.rows = 1, strip.bitsPerComponent = 8, strip.components = 1;
    // No pending image.
    EXPECT_EQ(messageOf([&] { device.addImageStrip(strip); }).substr(0, 2), "2 ");
    // A pending image of no resolution cannot say where its rows end.
    CPCL5Image image;
    image.resolution = 0;
    device.beginImage(image);
    EXPECT_EQ(messageOf([&] { device.needsNewImage(image); }).substr(0, 2), "2 ");
}

// The image a raster leaves on the page: its frame's width and first row.
struct PlacedImage {
    uint32_t width = 0;
    std::vector<uint8_t> row;
};

TEST_F(OrvoDeviceStateTest, DecodeArraysAndValidWidths) {
    struct Case {
        const char* what;
        bool cmyk;
        std::vector<float> decode;
        bool declared;
        int32_t validWidth;
        PlacedImage placed;
    };
    // A pair 1, 0 inverts its component: 0x40 is 64, and 255 - 64 is 191, 0xBF. With three pairs
    // for four components the last has no pair and keeps its 0xFF. Without a declared width the
    // image takes the strip's valid width where one is given: three of four pixels remain.
    const Case cases[] = {
        {"plain", false, {}, false, 0, {4, {0x00, 0x40, 0x80, 0xFF}}},
        {"gray decoded", false, {1, 0}, false, 0, {4, {0xFF, 0xBF, 0x7F, 0x00}}},
        {"CMYK with three pairs: K as it is", true, {1, 0, 1, 0, 1, 0}, false, 0,
         {1, {0xFF, 0xBF, 0x7F, 0xFF}}},
        {"data ends after three pixels", false, {}, false, 3, {3, {0x00, 0x40, 0x80}}},
        {"a declared width shows every pixel", false, {}, true, 3, {4, {0x00, 0x40, 0x80, 0xFF}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        COrvoDevice device(f());
        CPCL5Image image;
        image.resolution = 300;
        image.components = c.cmyk ? 4 : 1;
        image.decode = c.decode;
        image.widthDeclared = c.declared;
        // Without a declared width this is only 1, yet the plain case comes out four pixels wide:
        // the strip decides the width then.
        image.width = c.declared ? (c.cmyk ? 1 : 4) : 1;
        device.beginImage(image);
        CPCL5ImageStrip strip;
        strip.colorSpace = c.cmyk ? KPL::shared_ptr<KPL::IDOMColorSpace>(KPL::IDOMColorSpaceDeviceCMYK::create(f()))
                                  : gray();
        // The same four bytes are four gray pixels or one CMYK pixel, so the row has equal length
        // in both readings.
        strip.bytes = {0x00, 0x40, 0x80, 0xFF};
        strip.width = c.cmyk ? 1 : 4, strip.rows = 1, strip.bitsPerComponent = 8;
        strip.components = c.cmyk ? 4 : 1;
        strip.validWidth = c.declared ? 0 : c.validWidth;
        device.addImageStrip(strip);
        device.endImage();
        auto node = KPL::dynamicCast<KPL::IDOMPathNode>(device.currentPage()->getLastChild());
        ASSERT_TRUE(node);
        auto* brush = dynamic_cast<KPL::IDOMImageBrush*>(node->getFill().get());
        ASSERT_TRUE(brush);
        KPL::shared_ptr<KPL::IImageFrame> frame = brush->getImage()->getImageFrame(f());
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->getWidth(), c.placed.width);
        // The row is sized from the frame and compared as a whole, so a pixel too many fails as
        // well as a wrong value.
        std::vector<uint8_t> row(frame->getRawBytesPerRow());
        frame->readScanLine(row.data(), uint32_t(row.size()));
        EXPECT_EQ(row, c.placed.row);
        // The image spans its shown pixels at 300 dots an inch (24 page units each; 0.32 on the DOM page).
        EXPECT_NEAR(node->getTransform().xx, 0.32 * c.placed.width / (c.cmyk ? 1 : 1), 1e-9);
    }
    // Another decode array starts another image.
    COrvoDevice device(f());
    CPCL5Image a;
    a.resolution = 300;
    device.beginImage(a);
    CPCL5Image b = a;
    // An equal image continues the pending one. With the decode array as the only difference it
    // cannot, because the samples of one image share one decoding.
    EXPECT_FALSE(device.needsNewImage(b));
    b.decode = {1, 0};
    EXPECT_TRUE(device.needsNewImage(b));
}

TEST_F(OrvoDeviceStateTest, PatternIndicesReducedToThePalette) {
    const uint8_t indices[5] = {0, 1, 3, 4, 5};
    struct Case {
        uint32_t colours;
        bool wrap;
        std::vector<uint8_t> expected;
    };
    // With wrap, indices past the palette start again at entry 1 and never at 0: of 4 colours, 4
    // becomes 1 and 5 becomes 2. Without it they are taken modulo the size, giving 0 and 1. A size
    // of 0 leaves the indices alone, and with a single colour entry 0 is all there is.
    const Case cases[] = {
        {4, true, {0, 1, 3, 1, 2}},
        {4, false, {0, 1, 3, 0, 1}},
        {0, false, {0, 1, 3, 4, 5}},
        {1, true, {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.colours) + (c.wrap ? " wrapped" : ""));
        COrvoDevice device(f());
        Pcl5PaintRecord record = cell(5, 1);
        KPL::shared_ptr<KPL::IDOMImage> image =
            device.makePatternImage(record, indices, sizeof indices, 8, 5, gray(), c.colours, c.wrap);
        ASSERT_TRUE(image);
        // The image is returned and also stored in the record, and both must be the same object.
        EXPECT_EQ(record.image.get(), image.get());
        EXPECT_EQ(pixels(image), c.expected);
    }
}

TEST_F(OrvoDeviceStateTest, PatternImagesSharedByContent) {
    COrvoDevice device(f());
    // Two rows of three bytes for a cell two pixels wide: the third byte of each row is not part
    // of the picture. The arrays differ in one visible pixel, 4 against 5.
    const std::vector<uint8_t> a = {1, 2, 3, 4, 0, 0}, b = {1, 2, 3, 5, 0, 0};
    // Builds a new record for each call, so a shared image can come only from the device and not
    // from the record.
    auto make = [&](const std::vector<uint8_t>& bytes, bool wrap, int32_t resolution = 300,
                    uint32_t colours = 8) {
        Pcl5PaintRecord r = cell(2, 2);
        r.xResolution = resolution;
        return device.makePatternImage(r, bytes.data(), bytes.size(), 8, 3, gray(), colours, wrap);
    };
    const KPL::shared_ptr<KPL::IDOMImage> first = make(a, false);
    EXPECT_EQ(make(a, false).get(), first.get());
    // The wrap flag makes no difference here: the indices go up to 4, below the 8 colours, so
    // nothing is reduced and the cell is the same.
    EXPECT_EQ(make(a, true).get(), first.get());
    EXPECT_NE(make(b, false).get(), first.get());
    EXPECT_NE(make(a, false, 150).get(), first.get());
    // With 4 colours index 4 becomes 0, so the same bytes make another picture.
    EXPECT_NE(make(a, false, 300, 4).get(), first.get());
    // The four are a, b, a at 150 dots an inch and a with 4 colours; the two repeated requests
    // added none.
    EXPECT_EQ(device.cachedPatternImages(), 4u);
    // Rows of three bytes give two-pixel rows.
    EXPECT_EQ(pixels(first), (std::vector<uint8_t>{1, 2, 4, 0}));
    // At most 100 cells are kept.
    for (uint8_t v = 0; v < 120; ++v) {
        // 120 different cells: a palette size of 0 leaves v as it is. With the four from before
        // that makes 124, past the limit of 100.
        const std::vector<uint8_t> bytes = {v, 0, 0, 0, 0, 0};
        make(bytes, false, 300, 0);
    }
    EXPECT_EQ(device.cachedPatternImages(), 100u);
}

TEST_F(OrvoDeviceStateTest, PatternImagesCarryTheCellsResolutions) {
    COrvoDevice device(f());
    struct Case {
        int32_t x, y;
        uint8_t bits;
        // At one bit the second byte of each source row is not needed for two pixels, so the image
        // has one byte a row. At eight bits both bytes are pixels.
        std::vector<uint8_t> bytes;  // two rows of two bytes
        std::vector<uint8_t> pixels;
    } const cases[] = {
        {300, 150, 8, {7, 9, 1, 2}, {7, 9, 1, 2}},
        {600, 75, 1, {0x80, 0, 0x40, 0}, {0x80, 0x40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        Pcl5PaintRecord r = cell(2, 2);
        // The two resolutions differ in each case, so an image that used one of them for both
        // directions would fail.
        r.xResolution = c.x, r.yResolution = c.y;
        const KPL::shared_ptr<KPL::IDOMImage> image =
            device.makePatternImage(r, c.bytes.data(), c.bytes.size(), c.bits, 2, gray(), 0, false);
        ASSERT_TRUE(image);
        EXPECT_EQ(r.image.get(), image.get());
        KPL::shared_ptr<KPL::IImageFrame> frame = image->getImageFrame(f());
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->getWidth(), 2u);
        EXPECT_EQ(frame->getHeight(), 2u);
        EXPECT_EQ(frame->getBPC(), c.bits);
        EXPECT_EQ(frame->getXResolution(), double(c.x));
        EXPECT_EQ(frame->getYResolution(), double(c.y));
        EXPECT_EQ(pixels(image), c.pixels);
    }
}

TEST_F(OrvoDeviceStateTest, PatternImageErrors) {
    COrvoDevice device(f());
    const uint8_t bytes[4] = {0, 1, 2, 3};
    struct Case {
        const char* what;
        // The calls are run later, inside messageOf, and hold device and bytes by reference; both
        // must stay alive until the loop is done.
        std::function<void()> call;
        const char* error;
    };
    // Four bytes in rows of two: a cell of 2 by 3 needs 3 * 2 = 6 bytes. A cell of 4 by 1 would
    // fit the total of four, but its row needs four bytes and has two, so the row length is
    // checked by itself. A width of 0 is refused too.
    const Case cases[] = {
        {"not a pattern",
         [&] {
             Pcl5PaintRecord r = cell(2, 2);
             r.kind = 2;
             device.makePatternImage(r, bytes, 4, 8, 2, gray(), 0, false);
         },
         "99 Invalid pattern type"},
        {"fewer bytes than the rows",
         [&] {
             Pcl5PaintRecord r = cell(2, 3);
             device.makePatternImage(r, bytes, 4, 8, 2, gray(), 0, false);
         },
         "16"},
        {"rows shorter than the width",
         [&] {
             Pcl5PaintRecord r = cell(4, 1);
             device.makePatternImage(r, bytes, 4, 8, 2, gray(), 0, false);
         },
         "16"},
        {"no size",
         [&] {
             Pcl5PaintRecord r = cell(0, 1);
             device.makePatternImage(r, bytes, 4, 8, 2, gray(), 0, false);
         },
         "16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string m = messageOf(c.call);
        // Compares only as much as the case gives: the full text for error 99, the code alone for
        // 16.
        EXPECT_EQ(m.substr(0, std::string(c.error).size()), c.error) << m;
    }
}

TEST_F(OrvoDeviceStateTest, FillsOfOneCellShareItsImage) {
    // The 9 of the command is the byte count: eight header bytes and one byte of bits. The length
    // 8 is passed to the string because its zero bytes would otherwise end it at the first.
    const auto define = [](int id, char bits) {
        return E + "*c" + std::to_string(id) + "G" + E + "*c9W" +
               std::string("\x00\x00\x01\x00\x00\x01\x00\x08", 8) + bits;
    };
    // Selects the pattern by its number, fills 30 by 30 dots with it and moves 100 dots to the
    // right, so that a second fill lies beside the first and not on it.
    const auto fill = [](int id) {
        return E + "*c" + std::to_string(id) + "G" + E + "*v4T" + E + "*c30a30b5P" + E + "*p+100X";
    };
    struct Case {
        const char* what;
        std::string job;
        size_t images;
    };
    // Cells are shared by their bits and not by their number: 6 and 7 with equal bits need one
    // image. 0x80 and 0x81 differ in one pixel and need two.
    const Case cases[] = {
        {"one cell twice", define(6, '\x80') + fill(6) + fill(6), 1},
        {"two equal cells", define(6, '\x80') + define(7, '\x80') + fill(6) + fill(7), 1},
        {"two cells", define(6, '\x80') + define(7, '\x81') + fill(6) + fill(7), 2},
        {"coloured cells", E + "*r3U" + define(6, '\x80') + fill(6) + fill(6), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The interpreter is kept in i because the cache belongs to its device.
        auto i = run(E + "E" + c.job);
        EXPECT_EQ(i->device().cachedPatternImages(), c.images);
    }
}

TEST_F(OrvoDeviceStateTest, ColouredCellIndicesPastThePaletteWrap) {
    // An 8-entry palette: 9 and 15 are entries 1 and 7; 8 and 16 both black.
    const auto cell8 = [](uint8_t a, uint8_t b) {
        return E + "*c5G" + E + "*c10W" + std::string("\x01\x00\x08\x00\x00\x01\x00\x02", 8) + char(a) + char(b);
    };
    const std::string fill = E + "*v4T" + E + "*c30a30b5P";
    struct Case {
        const char* what;
        uint8_t a, b;
        std::vector<uint8_t> pixels;
        int32_t base;
    };
    // 9 and 15 modulo 8 are 1 and 7, so the second case must give the pixels of the first. 8 and
    // 16 are both 0; a cell that uses black alone gets a gray base instead of RGB.
    const Case cases[] = {
        {"within the palette", 1, 7, {1, 7}, KPL::eDOMColorSpaceDeviceRGB},
        {"past it", 9, 15, {1, 7}, KPL::eDOMColorSpaceDeviceRGB},
        {"past it, black only", 8, 16, {0, 0}, KPL::eDOMColorSpaceDeviceGray},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto i = run(E + "*r3U" + cell8(c.a, c.b) + fill);
        // A reference into the painter, valid only while i lives. The job does not end its page;
        // the paint is read straight from the last fill.
        const Pcl5PaintRecord& paint = i->device().painter().lastFillPaint();
        ASSERT_EQ(paint.kind, 4);
        ASSERT_TRUE(paint.image);
        EXPECT_EQ(pixels(paint.image), c.pixels);
        KPL::shared_ptr<KPL::IImageFrame> frame = paint.image->getImageFrame(f());
        ASSERT_TRUE(frame);
        // The image keeps palette indices as its samples, so its colour space is an indexed one,
        // and the base space tells whether the entries are RGB or gray.
        auto* indexed = dynamic_cast<KPL::IDOMColorSpaceIndexed*>(frame->getColorSpace().get());
        ASSERT_TRUE(indexed);
        EXPECT_EQ(indexed->getBaseSpace()->getColorSpaceType(), c.base);
    }
}

// The default font, installed by a character printed at the start of a job.
class OrvoDeviceCharacterTest : public OrvoDeviceStateTest {
protected:
    // Prints one character so that the state holds a font, then replaces the font matrix by a
    // plain 12-point one: 1200 units, with y negated because y runs down the page. The page stays
    // unfinished and marked by that character. The current point is set to (1000, 2000), which the
    // tests below count from.
    void SetUp() override {
        interpreter = run(E + "E" + "A");
        state = &interpreter->device().painter().state();
        ASSERT_EQ(messageOf([&] { state->getFont(); }), "");
        state->setFont(state->getFont(), Matrix(1200, 0, 0, -1200, 0, 0));
        state->newPath();
        state->getPath()->moveTo({1000, 2000}, state->getTransform(), true);
    }
    COrvoDevice& device() { return interpreter->device(); }
    // The current point in user units, the units in which SetUp placed it, so the two can be
    // compared directly.
    KPL::PointTmpl<double> currentPoint() { return state->getPath()->getCurrentPoint(state->getTransform()); }
    using Matrix = KPL::CTransformMatrix<double>;
    // Owns the device and the painter that state points into, so it must not be replaced or
    // released while state is in use.
    std::unique_ptr<CPcl5Interpreter> interpreter;
    IPcl5GraphicsState* state = nullptr;
};

TEST_F(OrvoDeviceCharacterTest, AdvancesThroughTheFontMatrix) {
    struct Case {
        const char* what;
        Matrix fontMatrix;
        uint16_t code;
        double dx, dy;
    };
    // Courier's characters are 0.6 em wide: 720 units at 12 points.
    const Case cases[] = {
        {"upright", Matrix(1200, 0, 0, -1200, 0, 0), 'A', 720, 0},
        {"turned a quarter", Matrix(0, 1200, 1200, 0, 0, 0), 'A', 0, 720},
        {"turned the other way", Matrix(0, -1200, -1200, 0, 0, 0), 'A', 0, -720},
        {"a code the font lacks", Matrix(1200, 0, 0, -1200, 0, 0), 0xF8FF, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state->setFont(state->getFont(), c.fontMatrix);
        // Both start at -1 so that an expected 0 must have been written by the call.
        double dx = -1, dy = -1;
        device().getCharacterAdvance(c.code, dx, dy);
        EXPECT_NEAR(dx, c.dx, 1e-3);
        EXPECT_NEAR(dy, c.dy, 1e-3);
    }
}

TEST_F(OrvoDeviceCharacterTest, BoundsStandOnTheCurrentPoint) {
    KPL::RectTmpl<double> a;
    device().getCharacterBounds(a, 'A');
    // The tolerance of 12 units is a hundredth of the character size, for an outline that does not
    // end exactly on the baseline.
    EXPECT_NEAR(a.y + a.height, 2000, 12);  // on the baseline, y down the page
    EXPECT_GT(a.height, 600);
    EXPECT_GE(a.x, 1000 - 1e-6);
    // The box lies within the character's own advance, from 1000 to 1720.
    EXPECT_LT(a.x + a.width, 1000 + 720 + 1e-6);
    // No glyph box: the empty box at the current point.
    KPL::RectTmpl<double> space;
    device().getCharacterBounds(space, ' ');
    EXPECT_EQ(space, KPL::RectTmpl<double>(1000, 2000, 0, 0));
}

TEST_F(OrvoDeviceCharacterTest, OutlineJoinsTheCurrentPathAndKeepsItsPoint) {
    const size_t before = state->getPath()->elements().size();
    double dx = 0, dy = 0;
    device().appendCharacterPath('A', dx, dy);
    EXPECT_NEAR(dx, 720, 1e-3);
    // More than four new elements means that a real outline was added and not merely a box or a
    // move.
    EXPECT_GT(state->getPath()->elements().size(), before + 4);
    // The advance is only reported: the current point stays at (1000, 2000), and moving on by dx
    // and dy is left to the caller.
    const KPL::PointTmpl<double> p = currentPoint();
    EXPECT_NEAR(p.x, 1000, 1e-6);
    EXPECT_NEAR(p.y, 2000, 1e-6);
    // Within the glyph's box.
    KPL::RectTmpl<double> box;
    device().getCharacterBounds(box, 'A');
    // Starts a path with nothing but the current point and one outline, since the bounds below
    // cover the whole path and would otherwise include the first copy.
    state->newPath();
    state->getPath()->moveTo({1000, 2000}, state->getTransform(), true);
    device().appendCharacterPath('A', dx, dy);
    KPL::RectTmpl<double> ink = state->getPath()->getBounds(true);
    // The path keeps its points already transformed, so its bounds are brought back to user units
    // with the inverse before they are compared with the box.
    Matrix toUser = state->getTransform();
    ASSERT_TRUE(toUser.invert());
    toUser.transformRect(ink);
    EXPECT_NEAR(ink.x, box.x, 15);
    EXPECT_NEAR(ink.y, box.y, 15);
    EXPECT_NEAR(ink.width, box.width, 30);
    EXPECT_NEAR(ink.height, box.height, 30);
    // Nothing drawn: the outline is only in the path.
    EXPECT_TRUE(device().pageMarked());
}

TEST_F(OrvoDeviceCharacterTest, ShownAtTheCurrentPoint) {
    // Ends the page that SetUp marked, so that the mark tested below comes from the characters
    // shown here.
    device().finishPage();
    ASSERT_FALSE(device().pageMarked());
    double dx = 0, dy = 0;
    device().showCharacter(uint16_t('A'), dx, dy, true);
    // Showing a character does not move the current point either, so B lands on top of A. dx and
    // dy are overwritten with the advance of B.
    device().showCharacter(uint16_t('B'), dx, dy, true);
    EXPECT_NEAR(dx, 720, 1e-3);
    EXPECT_TRUE(device().pageMarked());
    device().finishPage();
    // Two pages are complete by now, the one from SetUp and this one. The loop keeps the last it
    // is given, which is the page with both characters.
    KPL::shared_ptr<KPL::IDOMFixedPage> page;
    while (KPL::shared_ptr<KPL::IDOMFixedPage> p = device().takeCompletedPage()) page = p;
    ASSERT_TRUE(page);
    std::vector<KPL::shared_ptr<KPL::IDOMGlyphs>> runs;
    std::function<void(const KPL::shared_ptr<KPL::IDOMNode>&)> walk = [&](const KPL::shared_ptr<KPL::IDOMNode>& n0) {
        for (auto n = n0; n; n = n->getNextSibling()) {
            if (auto g = KPL::dynamicCast<KPL::IDOMGlyphs>(n)) runs.push_back(g);
            if (auto g = KPL::dynamicCast<KPL::IDOMGroup>(n)) walk(g->getFirstChild());
        }
    };
    walk(page->getFirstChild());
    // Both characters at one point join one run, whose ink lies at the current point on the page.
    ASSERT_EQ(runs.size(), 1u);
    const KPL::RectTmpl<double> ink = runs[0]->getBounds(true, false);
    // Two steps lead from user units to the DOM page: first the state's transform, then the page
    // transformation, in that order.
    const KPL::PointTmpl<double> at =
        Matrix::product(state->getTransform(), state->getPageTransformation()).transform({1000, 2000});
    EXPECT_NEAR(ink.x, at.x, 2);
    // The lower edge of the ink is compared, because the characters stand on the baseline that
    // runs through the point.
    EXPECT_NEAR(ink.y + ink.height, at.y, 2);
}

TEST_F(OrvoDeviceStateTest, VerticalMotionIndexKeepsItsDigits) {
    COrvoDevice device(f());
    device.setVMI(0.1);
    // Compared with the double 0.1: a value that had passed through a float would be about
    // 0.1000000015 and fail. The set-up string must keep the same precision.
    EXPECT_EQ(device.vmi(), 0.1);
    device.setPageDevice("<</PCL5VMI 7.3>>setpagedevice");
    EXPECT_EQ(device.vmi(), 7.3);
}

TEST_F(OrvoDeviceStateTest, TrivialImageLimitIsTheWholeValue) {
    struct Case {
        const char* value;  // null: unset
        uint32_t limit;
    } const cases[] = {
        {nullptr, 4096}, {"0", 0}, {"16", 16}, {" 16", 4096}, {"16 ", 4096}, {"-1", 4096}, {"x", 4096}, {"", 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? std::string("'") + c.value + "'" : "unset");
        if (c.value)
            setenv("ORVO_PCL5_MAX_TRIVIAL_IMAGE_PIXELS", c.value, 1);
        else
            unsetenv("ORVO_PCL5_MAX_TRIVIAL_IMAGE_PIXELS");
        COrvoDevice device(f());
        // Cleared before the check: the device must have read the limit when it was made, and the
        // setting does not reach the next case or another test.
        unsetenv("ORVO_PCL5_MAX_TRIVIAL_IMAGE_PIXELS");
        EXPECT_EQ(device.maxTrivialImagePixels(), c.limit);
    }
}

TEST_F(OrvoDeviceStateTest, AnImageThatTurnsFromTheLogicalPageIsAnother) {
    COrvoDevice device(f());
    CPCL5Image image;
    image.resolution = 300;
    image.components = 1;
    image.followsLogicalPage = true;
    device.beginImage(image);
    CPCL5ImageStrip strip;
    strip.colorSpace = gray();
    strip.bytes = {0};
    strip.width = 1, strip.rows = 1, strip.bitsPerComponent = 8, strip.components = 1;
    device.addImageStrip(strip);
    // A copy, so that each check below differs from the pending image only in what is changed
    // here.
    CPCL5Image next = image;
    next.y = 24;  // one row further down: it continues the pending image
    EXPECT_FALSE(device.needsNewImage(next));
    // The position still fits; the flag alone makes it another image.
    next.followsLogicalPage = false;
    EXPECT_TRUE(device.needsNewImage(next));
}

}  // namespace
}  // namespace TulnOrvo::test
