// HP-GL/2 pens in the PCL5 palette (SP, NP, PC, CR), transparency (TR),
// screened vectors (SV), fill types 10 to 22 and raster fills (RF), alone
// and through the PCL5 emulation.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "domdump.h"
#include "hpgl2state.h"
#include "kplerror.h"
#include "orvodevice.h"
#include "pcl5interp.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

const std::string E = "\x1b";

// Feeds a string to the HP-GL/2 parser one byte at a time. At the end readByte returns false and
// leaves both the position and the caller's byte alone, so it can be called again.
struct Bytes : IPcl5ByteSource {
    explicit Bytes(std::string s) : data(std::move(s)) {}
    bool readByte(uint8_t& b) override {
        if (pos >= data.size()) return false;
        b = uint8_t(data[pos++]);
        return true;
    }
    // The byte handed back is ignored, as the string still holds it; stepping the position back is
    // enough. Call it only after a successful read, because at position 0 the unsigned position
    // would wrap round.
    void unreadByte(uint8_t) override { --pos; }
    std::string data;
    size_t pos = 0;
};

// Counts matches that do not overlap, since the search resumes behind the whole match: "aa" is
// found twice in "aaaa". The searched text must not be empty, or the position would never advance.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// A colour as whole channel values from 0 to 255, so that expectations compare exactly instead of
// within a float tolerance. The value -1 in all three channels stands for no colour at all.
struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

// Lets a failed EXPECT_EQ print the three channels instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& o, const Rgb& c) { return o << c.r << "," << c.g << "," << c.b; }

// Runs HP-GL/2 text straight through CHpgl2 and then looks at three places: the plot's own state,
// the painter's state on the device, and the dump of the page. The plot goes on working on the
// device after plot() returns, as when a test calls applyFillPaint, so the device has to outlive
// it; the tests declare the device first for that reason.
class Hpgl2PaintTest : public RootTest {
protected:
    std::unique_ptr<CHpgl2> plot(COrvoDevice& device, const std::string& bytes,
                                 const CPcl5PatternCache* userPatterns = nullptr) {
        auto h = std::make_unique<CHpgl2>(device);
        // Without a first argument the plot starts with eight pens of its own. A plot entered
        // through the emulation starts with the PCL palette's two instead, which the last test
        // relies on.
        h->attachPcl5(nullptr, userPatterns);
        // The frame is in 7200ths of an inch: 72000 by 54000 is 10 by 7.5 inches, or 10160 by 7620
        // plotter units at 1016 to the inch.
        h->setFrame(0, 0, 72000, 54000, 0, 0, KPL::CTransformMatrix<double>());
        h->pictureFrameChanged();
        h->applyState();
        Bytes in(bytes);
        h->processStream(in);
        return h;
    }
    // Reads a pen from the palette, whether or not it is selected. The components are floats, so
    // 9/255 times 255 may come out just under 9; rounding to the nearest keeps it 9 where
    // truncation could give 8.
    static Rgb entry(const CHpgl2& h, int32_t pen) {
        float c[3];
        h.colorState().entryRgb(pen, c);
        return {int(std::lround(c[0] * 255)), int(std::lround(c[1] * 255)), int(std::lround(c[2] * 255))};
    }
    // The painter's current colour as bytes.
    static Rgb current(COrvoDevice& device) {
        const KPL::shared_ptr<KPL::IDOMColor>& c = device.painter().state().getColor();
        // No expected colour has negative channels, so a painter without a colour fails the
        // comparison instead of passing as black.
        if (!c) return {-1, -1, -1};
        // A gray is spread over three equal channels, so black and white compare the same whether
        // the painter holds them as gray or as RGB.
        if (c->getColorSpace()->getNumComponents() == 1) {
            const int v = int(std::lround(c->getComponent(0) * 255));
            return {v, v, v};
        }
        return {int(std::lround(c->getComponent(0) * 255)), int(std::lround(c->getComponent(1) * 255)),
                int(std::lround(c->getComponent(2) * 255))};
    }
    // Returns the raw bytes of the current paint's pattern cell, row after row, with the frame's
    // own row length. An 8 by 8 mask gives 8 bytes, a 16 by 16 one 32. A paint without an image
    // gives an empty vector, which is what the cases for plain paint expect.
    std::vector<uint8_t> cellRows(COrvoDevice& device) {
        const Pcl5PaintRecord& paint = device.painter().state().getPaint();
        std::vector<uint8_t> rows;
        if (!paint.image) return rows;
        KPL::shared_ptr<KPL::IImageFrame> frame = paint.image->getImageFrame(f());
        const uint32_t stride = frame->getRawBytesPerRow();
        rows.resize(size_t(stride) * frame->getHeight());
        for (uint32_t y = 0; y < frame->getHeight(); ++y) frame->readScanLine(rows.data() + size_t(y) * stride, stride);
        return rows;
    }
    using Point = KPL::PointTmpl<double>;
    std::string page(COrvoDevice& device) { return std::string(KPL::dumpDOMTree(device.currentPage().get())); }
};

// Each case checks the pen both in the palette and at the painter, because a command may change
// one and has to carry the other along.
TEST_F(Hpgl2PaintTest, PensInThePalette) {
    struct Case {
        const char* text;
        int32_t pens, pen;
        Rgb colour;  // of the selected pen, also the painter's colour
    };
    const Rgb white{255, 255, 255}, black{0, 0, 0}, red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255},
        cyan{0, 255, 255};
    // A pen number past the last one wraps onto pens 1 to n-1 and never onto pen 0: with 8 pens
    // SP9 gives (9-1) mod 7 + 1 = 2, with 2 pens SP5 gives pen 1. PC does not wrap; a pen outside
    // the palette is ignored, so PC8 leaves pen 1 black although SP8 then selects it. NP rounds up
    // to a power of two, 3 to 4 and 9 to 16, and stops at 256.
    const Case cases[] = {
        {"", 8, 1, black},
        {"SP0;", 8, 0, white},
        {"SP2;", 8, 2, red},
        {"SP9;", 8, 2, red},
        {"SP7;", 8, 7, cyan},
        // NP: a power of two up to 256; 1 and below ignored; new pens their defaults.
        {"NP3;SP3;", 4, 3, green},
        {"NP1;", 8, 1, black},
        {"NP0;", 8, 1, black},
        {"NP;", 8, 1, black},
        {"NP1000;", 256, 1, black},
        {"NP9;SP12;", 16, 12, black},
        {"NP2;SP5;", 2, 1, black},
        {"NP2;NP8;SP5;", 8, 5, blue},
        {"NP4;PC3,9,9,9;NP16;SP3;", 16, 3, Rgb{9, 9, 9}},
        // PC: an RGB triple, one pen's default, every pen's default.
        {"PC2,0,0,255;SP2;", 8, 2, blue},
        {"SP2;PC2,0,0,255;", 8, 2, blue},
        {"PC2,0,0,255;PC2;SP2;", 8, 2, red},
        {"PC2,0,0,255;PC;SP2;", 8, 2, red},
        {"PC7,1,2,3;PC7;SP7;", 8, 7, cyan},
        {"NP16;PC12,1,2,3;PC12;SP12;", 16, 12, black},
        {"PC2,1,2;SP2;", 8, 2, red},
        {"PC8,1,2,3;SP8;", 8, 1, black},
        {"PC-1,1,2,3;SP1;", 8, 1, black},
        // CR: 127.5 plus a half, truncated; values clamp to the range.
        {"CR0,100,0,100,0,100;PC1,50,50,50;", 8, 1, Rgb{128, 128, 128}},
        {"CR0,100,0,100,0,100;PC1,500,-5,100;", 8, 1, Rgb{255, 0, 255}},
        {"CR0,100,0,100,0,100;CR;PC1,50,50,50;", 8, 1, Rgb{50, 50, 50}},
        {"CR0,100,0,100,0,100;IN;PC1,50,50,50;", 8, 1, Rgb{50, 50, 50}},
        {"CR0,100,0,100,0,100;DF;PC1,50,50,50;", 8, 1, Rgb{128, 128, 128}},
        {"CR0,100,0,100;PC1,50,50,50;", 8, 1, Rgb{50, 50, 50}},
        // IN makes the eight default pens again.
        {"NP16;PC1,1,2,3;IN;", 8, 1, black},
    };
    for (const Case& c : cases) {
        COrvoDevice device(f());
        auto h = plot(device, c.text);
        EXPECT_EQ(h->penCount(), c.pens) << c.text;
        EXPECT_EQ(h->lineFill().pen, c.pen) << c.text;
        EXPECT_EQ(entry(*h, c.pen), c.colour) << c.text;
        // The painter has to follow a change to the selected pen without another SP: in
        // "SP2;PC2,0,0,255;" the colour changes after the selection.
        EXPECT_EQ(current(device), c.colour) << c.text;
    }
    // Widths live with the pens: kept by NP for the pens both sizes have.
    COrvoDevice device(f());
    auto h = plot(device, "PW0.5,3;NP16;SP3;");
    EXPECT_DOUBLE_EQ(h->penWidth(3), 0.5);
    // Pen 12 did not exist when PW ran, so NP gives it the default width.
    EXPECT_DOUBLE_EQ(h->penWidth(12), 0.35);
    // 0.5 mm is 20 plotter units of 0.025 mm, and 20 * 7200 / 1016 is about 141.7 page units.
    EXPECT_NEAR(device.painter().state().getStrokeParams().lineWidth, 20 * 7200.0 / 1016, 1e-9);
    // Equal references leave no colour in range.
    COrvoDevice bad(f());
    EXPECT_THROW(plot(bad, "CR0,0,0,0,0,0;PC1,5,5,5;"), KPL::CKPLError);
    // A stroke in pen 2 is red on the page.
    COrvoDevice red2(f());
    plot(red2, "SP2;PA0,0;PD1016,0;");
    EXPECT_NE(page(red2).find("Path stroke=SolidColor(DeviceRGB)"), std::string::npos) << page(red2);
}

TEST_F(Hpgl2PaintTest, TransparencyMode) {
    struct Case {
        const char* text;
        int32_t mode;
    };
    // TR0 comes before the resets because 1 is also the starting mode; a TR, IN or DF that did
    // nothing would otherwise pass. TR2 is no valid mode and leaves the 0 in place.
    const Case cases[] = {{"", 1}, {"TR0;", 0}, {"TR0;TR;", 1}, {"TR0;TR2;", 0}, {"TR0;IN;", 1}, {"TR0;DF;", 1}};
    for (const Case& c : cases) {
        COrvoDevice device(f());
        auto h = plot(device, c.text);
        EXPECT_EQ(h->lineFill().transparency, c.mode) << c.text;
        EXPECT_EQ(device.painter().getPatternTransparent(), c.mode == 1) << c.text;
        EXPECT_EQ(device.painter().getSourceTransparent(), c.mode == 1) << c.text;
    }
    // Opaque hatching whitens the area under its lines; transparent hatching leaves it.
    COrvoDevice opaque(f()), clear(f());
    plot(opaque, "TR0;FT3,100;PA0,0;RA1016,1016;");
    plot(clear, "FT3,100;PA0,0;RA1016,1016;");
    EXPECT_EQ(count(page(opaque), "PaintTransparent"), 0u) << page(opaque);
    EXPECT_EQ(count(page(clear), "PaintTransparent"), 1u) << page(clear);
}

// One byte a row for a cell of 8 by 8 pixels, as the shading levels 50 and 99.9 are expected to
// select below.
const std::vector<uint8_t> kShading5{0x44, 0x0E, 0x5F, 0x0E, 0x44, 0xE0, 0xF5, 0xE0};
const std::vector<uint8_t> kShading7{0xFF, 0xBF, 0x1F, 0xBF, 0xFF, 0xFB, 0xF1, 0xFB};

// Writes each word high byte first, so 0x8001 becomes 0x80, 0x01. For a 16-pixel cell a word is
// one row; for an 8-pixel cell it holds two rows, so 0x0606 stands for two equal rows of 0x06.
std::vector<uint8_t> words(std::initializer_list<uint16_t> rows) {
    std::vector<uint8_t> out;
    for (uint16_t r : rows) out.push_back(uint8_t(r >> 8)), out.push_back(uint8_t(r));
    return out;
}

TEST_F(Hpgl2PaintTest, FillTypesAndScreenedVectors) {
    const std::vector<uint8_t> hatch3 = words({0x8001, 0x0003, 0x0006, 0x000C, 0x0018, 0x0030, 0x0060, 0x00C0,
                                               0x0180, 0x0300, 0x0600, 0x0C00, 0x1800, 0x3000, 0x6000, 0xC000});
    const std::vector<uint8_t> hatch6 = words({0x8001, 0xC003, 0x6006, 0x300C, 0x1818, 0x0C30, 0x0660, 0x03C0,
                                               0x0180, 0x03C0, 0x0660, 0x0C30, 0x1818, 0x300C, 0x6006, 0xC003});
    // Fill and Stroke ask the plot to set that paint before the check. None looks at what the
    // commands themselves left on the painter, which shows whether drawing a fill puts the
    // stroke's paint back.
    enum Apply { None, Fill, Stroke };
    struct Case {
        const char* text;
        Apply apply;  // the paint asked for after the text
        int32_t fillType;
        int32_t kind;  // 0 the colour, 1 white, 4 a pattern
        int32_t width, height;
        std::vector<uint8_t> rows;
        Rgb colour;
    };
    const Rgb black{0, 0, 0}, red{255, 0, 0};
    // A pattern that cannot be found paints in the plain colour while the fill type stays as set,
    // as with FT21,9 and FT22,5. An unknown type such as FT7 changes nothing. Shading below 1
    // percent is white and 100 percent is the plain colour, neither with a cell. The level
    // outlives a change of type, so FT10,20;FT3;FT10 is still at 20, and IN sets it back to 50.
    const Case cases[] = {
        {"FT10,50;", Fill, 10, 4, 8, 8, kShading5, black},
        {"FT10,50,7;SP2;", Fill, 10, 4, 8, 8, kShading5, red},
        {"FT10,99.9;", Fill, 10, 4, 8, 8, kShading7, black},
        {"FT10;", Fill, 10, 4, 8, 8, kShading5, black},
        {"FT10,0.5;", Fill, 10, 1, 0, 0, {}, black},
        {"FT10,100;", Fill, 10, 0, 0, 0, {}, black},
        {"FT21,3;", Fill, 21, 4, 16, 16, hatch3, black},
        {"FT21,9;", Fill, 21, 0, 0, 0, {}, black},
        {"FT22,5;", Fill, 22, 0, 0, 0, {}, black},
        {"FT10,50;FT1;", Fill, 1, 0, 0, 0, {}, black},
        {"FT10,50;FT;", Fill, 1, 0, 0, 0, {}, black},
        {"FT10,50;FT7;", Fill, 10, 4, 8, 8, kShading5, black},
        {"FT10,20;FT3;FT10;", Fill, 10, 4, 8, 8, words({0x0000, 0x0606, 0x0000, 0x6060}), black},
        {"FT10,20;IN;FT10;", Fill, 10, 4, 8, 8, kShading5, black},
        // SV: the stroke's paint; fills keep the fill type's.
        {"SV1,50;", Stroke, 1, 4, 8, 8, kShading5, black},
        {"SV1,50;SV;", Stroke, 1, 0, 0, 0, {}, black},
        {"SV1,0;", Stroke, 1, 1, 0, 0, {}, black},
        {"SV21,3;", Stroke, 1, 4, 16, 16, hatch3, black},
        {"SV21,3;SV9,1;", Stroke, 1, 4, 16, 16, hatch3, black},
        // The screen's cross-hatch starts at 6, the fill's at 1.
        {"SV21;", Stroke, 1, 4, 16, 16, hatch6, black},
        {"FT21;", Fill, 21, 4, 16, 16, words({0, 0, 0, 0, 0, 0, 0, 0xFFFF, 0xFFFF, 0, 0, 0, 0, 0, 0, 0}), black},
        {"SV1,50;IN;", Stroke, 1, 0, 0, 0, {}, black},
        {"SV1,50;", Fill, 1, 0, 0, 0, {}, black},
        // A fill leaves the stroke paint behind it.
        {"FT10,50;PA0,0;RA100,100;", None, 10, 0, 0, 0, {}, black},
        {"SV1,50;FT21,3;PA0,0;RA100,100;", None, 21, 4, 8, 8, kShading5, black},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        COrvoDevice device(f());
        auto h = plot(device, c.text);
        EXPECT_EQ(h->lineFill().fillType, c.fillType);
        if (c.apply == Fill) h->applyFillPaint();
        if (c.apply == Stroke) h->applyStrokePaint();
        const Pcl5PaintRecord& paint = device.painter().state().getPaint();
        EXPECT_EQ(paint.kind, c.kind);
        EXPECT_EQ(current(device), c.colour);
        // Size and rows have a meaning for patterns alone; the zeros in the other cases are
        // placeholders and are not compared.
        if (c.kind == 4) {
            EXPECT_EQ(paint.width, c.width);
            EXPECT_EQ(paint.height, c.height);
            EXPECT_EQ(paint.bitsPerComponent, 1);
            EXPECT_EQ(cellRows(device), c.rows);
        }
    }
    // The fill is drawn with the tiling pattern, placed at the anchor corner.
    COrvoDevice device(f());
    plot(device, "AC1016,1016;FT10,50;PA0,0;RA2032,2032;");
    EXPECT_NE(page(device).find("TilingPattern"), std::string::npos) << page(device);
    auto h = plot(device, "AC1016,1016;SV1,50;");
    // Dividing page units by 12 gives dots at 600 to the inch, rounded to the nearest. The anchor
    // at 1016,1016 lies one inch in from the left and one inch up from the bottom of the frame:
    // 7200 / 12 = 600 across and (54000 - 7200) / 12 = 3900 down.
    const Point origin = h->plotterToPage().transform({1016, 1016});
    EXPECT_NEAR(device.painter().state().getPaint().referenceX, std::floor(origin.x / 12 + 0.5), 1e-9);
    EXPECT_NEAR(device.painter().state().getPaint().referenceY, std::floor(origin.y / 12 + 0.5), 1e-9);
    EXPECT_EQ(device.painter().state().getPaint().rotation, 0);
    auto turned = plot(device, "RO90;SV1,50;");
    // The painter's angle runs against RO's: 360 - 90 = 270.
    EXPECT_EQ(device.painter().state().getPaint().rotation, 270);
}

TEST_F(Hpgl2PaintTest, RasterFills) {
    struct Case {
        const char* text;
        int32_t index;
        bool defined;
        std::vector<uint8_t> pixels;
    };
    // The parameters are index, width, height and then one pen a pixel, row by row. Pixels that
    // never came are 0, but a foreign character such as '#' drops the definition. 300 is 0x12C,
    // whose low byte is 44. An empty first parameter is skipped, not defaulted: "RF,2,2,1,1,1;"
    // reads as index 2, 2 by 1 pixels, pens 1 and 1. An index outside 1 to 8 is ignored, and an
    // incomplete RF2,1 leaves the older pattern.
    const Case cases[] = {
        {"RF1,2,2,1,0,0,1;", 1, true, {1, 0, 0, 1}},
        {"RF1,2,2,1;", 1, true, {1, 0, 0, 0}},
        {"RF1,2,2,1,0#", 1, false, {}},
        {"RF1,2,2,1,0,0,1;RF1;", 1, false, {}},
        {"RF1,2,2,1,0,0,1;RF;", 1, false, {}},
        // A pen number is kept as its low byte.
        {"RF8,1,1,300;", 8, true, {44}},
        {"RF9,1,1,1;", 9, false, {}},
        {"RF0,1,1,1;", 0, false, {}},
        {"RF,2,2,1,1,1;", 2, true, {1, 1}},
        {"RF2,1,1,5;RF2,1;", 2, true, {5}},
    };
    for (const Case& c : cases) {
        COrvoDevice device(f());
        auto h = plot(device, c.text);
        const Pcl5PatternEntry* e = h->rasterFills().find(c.index);
        EXPECT_EQ(e != nullptr, c.defined) << c.text;
        if (e && c.defined) { EXPECT_EQ(e->pixels, c.pixels) << c.text; }
        // A pixel a device dot.
        if (e) { EXPECT_EQ(e->xResolution, 600) << c.text; }
    }
    // Unlike a bad index, a width or height outside 1 to 255 stops the job with an error.
    for (const char* text : {"RF1,256,1,0;", "RF1,0,1,0;", "RF1,1,256,0;", "RF1,1,-1,0;"}) {
        COrvoDevice device(f());
        EXPECT_THROW(plot(device, text), KPL::CKPLError) << text;
    }
    // Pen numbers of 0 and 1 only: a mask in the pen's colour (option 1) or pen 1's (option 0).
    struct Use {
        const char* text;
        // 0 marks a case with no pattern to find, which has to paint in the plain colour.
        uint8_t bits;
        Rgb colour;
        std::vector<uint8_t> rows;
    };
    // Pens 1,0 and 0,1 pack into one bit a pixel, left-aligned: 0x80 and 0x40. Option 0, which is
    // also the default, keeps pen 1's black although SP2 is in force. Pattern 3 uses pens above 1
    // and so becomes three bytes a pixel, 2 * 2 * 3 = 12 bytes.
    const Use uses[] = {
        {"RF1,2,2,1,0,0,1;FT11,1,1;SP2;", 1, {255, 0, 0}, {0x80, 0x40}},
        {"RF1,2,2,1,0,0,1;FT11,1,0;SP2;", 1, {0, 0, 0}, {0x80, 0x40}},
        {"RF1,2,2,1,0,0,1;FT11,1;SP2;", 1, {0, 0, 0}, {0x80, 0x40}},
        // More pens: the pattern's own colours (red, white; black, green) as RGB.
        {"RF3,2,2,2,0,1,3;FT11,3;", 8, {0, 0, 0}, {255, 0, 0, 255, 255, 255, 0, 0, 0, 0, 255, 0}},
        {"RF3,2,2,2,0,1,3;FT11,9;", 0, {0, 0, 0}, {}},
    };
    for (const Use& u : uses) {
        SCOPED_TRACE(u.text);
        COrvoDevice device(f());
        auto h = plot(device, u.text);
        // Selecting a fill type does not set the paint; it is asked for here, after SP2, so the
        // mask takes the pen selected by then.
        h->applyFillPaint();
        const Pcl5PaintRecord& paint = device.painter().state().getPaint();
        EXPECT_EQ(paint.kind, u.bits ? 4 : 0);
        if (u.bits) { EXPECT_EQ(paint.bitsPerComponent, u.bits); }
        EXPECT_EQ(current(device), u.colour);
        EXPECT_EQ(cellRows(device), u.rows);
    }
}

TEST_F(Hpgl2PaintTest, SymbolMode) {
    struct Case {
        const char* text;
        int32_t symbol;
    };
    // A space, a semicolon or the end of the data after SM switches symbol mode off, while ':' is
    // a symbol like others. Codes between the two printable ranges, such as 0x80, give 0. IN and
    // DF end the mode; drawing commands leave it on.
    const Case cases[] = {
        {"SM*;", '*'},   {"SM;", 0},        {"SM*;SM;", 0},     {"SM ", 0},         {"SM:", ':'},
        {"SM~", '~'},    {"SM\xa1", 161},   {"SM\xfe", 254},    {"SM\x80", 0},      {"SM*;IN;", 0},
        {"SM*;DF;", 0},  {"SM", 0},         {"SM*;AA0,0,0;", '*'}, {"SM*;EP;", '*'},
    };
    for (const Case& c : cases) {
        COrvoDevice device(f());
        auto h = plot(device, c.text);
        EXPECT_EQ(h->lineFill().symbol, c.symbol) << c.text;
        // No symbol may still be waiting to be drawn once the stream has ended.
        EXPECT_EQ(h->pendingSymbols(), 0u) << c.text;
    }
    // Counts the strokes of a plot on a fresh page, so two texts can be compared without marks
    // left over from the other.
    auto strokes = [&](const std::string& text) {
        COrvoDevice device(f());
        plot(device, text);
        return count(page(device), "Path stroke");
    };
    // A symbol at every plotted point, pen up or down; none at chord vertices or for suppressed labels.
    const size_t one = strokes("SM*;PA0,0;");
    EXPECT_GT(one, 0u);
    EXPECT_EQ(strokes("SM*;PA0,0,1016,0,2032,0;"), 3 * one);
    // Two symbols for two coordinate pairs: the place where the pen started gets none. The lines
    // themselves are counted by the same plot without SM.
    EXPECT_EQ(strokes("SM*;PD1016,0,2032,0;"), strokes("PD1016,0,2032,0;") + 2 * one);
    EXPECT_EQ(strokes("SM*;PA0,0;PD;AA0,1016,90;"), strokes("PA0,0;PD;AA0,1016,90;") + one);
    EXPECT_EQ(strokes("SM*;PA0,0;CI500;"), strokes("PA0,0;CI500;") + one);
    // The one symbol belongs to PA0,0; points stored in the polygon buffer get none, neither while
    // it is filled nor when EP draws it.
    EXPECT_EQ(strokes("SM*;PA0,0;PM0;PD1016,0,0,1016;PM2;EP;"), strokes("PA0,0;PM0;PD1016,0,0,1016;PM2;EP;") + one);
    EXPECT_EQ(strokes("SM*;SI0,0;PA0,0,1016,0;"), 0u);
    EXPECT_EQ(strokes("SM*;SM;PA0,0,1016,0;"), 0u);
    // The pen stays where the command left it.
    COrvoDevice device(f());
    auto h = plot(device, "SM*;PA1016,0,2032,508;");
    // Drawing a symbol as a character must not shift the pen by the character's advance, or the
    // next vector would start in the wrong place.
    EXPECT_NEAR(h->penPosition().x, 2032, 1e-6);
    EXPECT_NEAR(h->penPosition().y, 508, 1e-6);
}

// The cache stands in for PCL's downloaded patterns. The plot reads it again when a paint is asked
// for, after plot() has returned, so it must live as long as the plots.
TEST_F(Hpgl2PaintTest, PclUserPatterns) {
    CPcl5PatternCache user;
    Pcl5PatternEntry& mono = user.insert(7);
    mono.width = 8, mono.height = 1, mono.bytesPerRow = 1, mono.pixels = {0xAA};
    Pcl5PatternEntry& colour = user.insert(8);
    // Coloured patterns hold one pen number a byte, so two pixels need two bytes a row.
    colour.width = 2, colour.height = 1, colour.bytesPerRow = 2, colour.coloured = true, colour.bitsPerPixel = 8;
    colour.pixels = {2, 3};
    struct Case {
        const char* text;
        int32_t kind;
        uint8_t bits;
        std::vector<uint8_t> rows;
        Rgb colour;
    };
    // The pixels are pens 2 and 3, looked up when the paint is made: PC2 comes after FT22,8 and
    // still turns the first pixel from red to blue.
    const Case cases[] = {
        // Uncoloured: a mask in the pen's colour; coloured: the palette's colours of its pens.
        {"FT22,7;SP2;", 4, 1, {0xAA}, {255, 0, 0}},
        {"FT22,8;", 4, 8, {255, 0, 0, 0, 255, 0}, {0, 0, 0}},
        {"FT22,8;PC2,0,0,255;", 4, 8, {0, 0, 255, 0, 255, 0}, {0, 0, 0}},
        {"FT22,9;", 0, 0, {}, {0, 0, 0}},
        {"SV22,7;SP3;", 4, 1, {0xAA}, {0, 255, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        COrvoDevice device(f());
        auto h = plot(device, c.text, &user);
        std::string(c.text).starts_with("SV") ? h->applyStrokePaint() : h->applyFillPaint();
        const Pcl5PaintRecord& paint = device.painter().state().getPaint();
        EXPECT_EQ(paint.kind, c.kind);
        if (c.kind == 4) { EXPECT_EQ(paint.bitsPerComponent, c.bits); }
        EXPECT_EQ(cellRows(device), c.rows);
        EXPECT_EQ(current(device), c.colour);
    }
}

// --- Through the PCL5 emulation -----------------------------------------------------

class Hpgl2PaintEntryTest : public Hpgl2PaintTest {
protected:
    // Parses a whole PCL job and returns the interpreter for its state to be examined; finished
    // pages are thrown away. parsePages returns 2 while more is to come, and the device has to be
    // emptied of completed pages before the next call.
    std::unique_ptr<CPcl5Interpreter> run(const std::string& bytes) {
        // The bytes are held by the fixture because the stream is created over them and the
        // returned interpreter may still refer to it.
        jobs.push_back(std::make_unique<std::string>(bytes));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        auto interpreter = std::make_unique<CPcl5Interpreter>(f(), p, Pcl5JobDefaults());
        while (interpreter->parsePages() == 2)
            while (interpreter->device().takeCompletedPage()) {
            }
        return interpreter;
    }
    // Pointers instead of plain strings: when the vector grows, a short string stored in it
    // directly would move together with its characters, and an earlier job's address would go
    // stale.
    std::vector<std::unique_ptr<std::string>> jobs;
};

TEST_F(Hpgl2PaintEntryTest, PensShareThePcl5Palette) {
    // Without IN the pens are the PCL palette's two: SP3 wraps to pen 1.
    auto mono = run(E + "%0BSP3;PW0.5,1;" + E + "%0A");
    EXPECT_EQ(mono->hpgl2()->penCount(), 2);
    EXPECT_EQ(mono->hpgl2()->lineFill().pen, 1);
    EXPECT_DOUBLE_EQ(mono->colorState().active().penWidths[1], 0.5);
    // IN makes the active palette HP-GL/2's; PCL selects from it afterwards.
    auto colour = run(E + "%0BIN;PC2,0,0,255;NP16;" + E + "%0A" + E + "*v2S");
    const Pcl5Palette& p = colour->colorState().active();
    EXPECT_EQ(p.creator, 1);
    EXPECT_EQ(p.type, 2);
    EXPECT_EQ(p.entryCount(), 16u);
    // Entries are three bytes a pen, so pen 2 starts at 6 and its blue is at 8. NP16 after PC2
    // must have kept the changed colour.
    EXPECT_EQ(p.entries[6], 0);
    EXPECT_EQ(p.entries[8], 255);
    EXPECT_FLOAT_EQ(colour->colorInfo().components[2], 1.0f);
    // ESC * v 9 S on the eight HP-GL/2 pens wraps to pen 2, red.
    auto wrapped = run(E + "%0BIN;" + E + "%0A" + E + "*v9S");
    EXPECT_FLOAT_EQ(wrapped->colorInfo().components[0], 1.0f);
    EXPECT_FLOAT_EQ(wrapped->colorInfo().components[1], 0.0f);
    // A PCL palette pushed before the plot comes back after it.
    auto pushed = run(E + "*p0P" + E + "%0BIN;" + E + "%0A" + E + "*p1P");
    // Creator 0 marks a palette made by PCL and 1 one made by HP-GL/2, so the pop has to bring
    // back the pushed one, not the one IN made.
    EXPECT_EQ(pushed->colorState().active().creator, 0);
    // The PCL user pattern of FT22, uncoloured: a mask in the pen colour.
    const std::string pattern = E + "*c7G" + E + "*c12W" + std::string("\0\0\x01\0\0\x02\0\x10\xAA\xAA\x55\x55", 12);
    auto user = run(pattern + E + "%0BIN;FT22,7;SP2;PA0,0;RR1016,1016;FT22,8;" + E + "%0A");
    // FT22 records the number asked for even though the job defines pattern 7 alone.
    EXPECT_EQ(user->hpgl2()->lineFill().fill.userPattern, 8);
    // The transparency of PCL's marks is left as HP-GL/2 found it.
    auto tr = run(E + "%0BTR1;" + E + "%0A");
    // Inside the plot TR1 turns both flags on; leaving it has to turn them off again, or PCL marks
    // that follow would be drawn transparent.
    EXPECT_FALSE(tr->device().painter().getPatternTransparent());
    EXPECT_FALSE(tr->device().painter().getSourceTransparent());
}

}  // namespace
}  // namespace TulnOrvo::test
