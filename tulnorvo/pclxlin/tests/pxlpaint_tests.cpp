// Colour spaces, palettes and the brush and pen sources: every colour form,
// null paints, unknown pattern ids, and the refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "domcolor.h"
#include "domderivedimages.h"
#include "pxlpaint.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// The string is built from a list of characters and not from a literal, so a value of 0 stays in
// it. The value comes first, then F8 and the attribute id.
std::string ubyte(int id, int v) { return std::string{'\xc0', char(v), '\xf8', char(id)}; }
std::string real(int id, float v) {
    std::string s = "\xc5";
    s.append(reinterpret_cast<const char*>(&v), 4);
    return s + '\xf8' + char(id);
}
// The count is one byte, so at most 255 values fit. Values with zero bytes among them have to come
// in a string built with its length.
std::string ubytes(int id, const std::string& values) {
    return std::string{'\xc8', '\xc0', char(values.size())} + values + '\xf8' + char(id);
}

// Gives a brush as text that a table can hold: "none" for null, "other" for one that is not solid,
// else the colour space and its components. The byte 128 in gray reads "gray:0.501961", which is
// 128 / 255.
std::string describe(const KPL::shared_ptr<KPL::IDOMBrush>& brush) {
    if (!brush) return "none";
    auto* s = dynamic_cast<KPL::IDOMSolidColorBrush*>(brush.get());
    if (!s) return "other";
    KPL::shared_ptr<KPL::IDOMColor> c = s->getColor();
    const int32_t type = c->getColorSpace()->getColorSpaceType();
    std::string out = type == KPL::eDOMColorSpaceDeviceRGB ? "rgb" : type == KPL::eDOMColorSpaceDeviceGray ? "gray"
                      : type == KPL::eDOMColorSpacesRGB    ? "srgb"
                                                           : "?";
    for (uint8_t i = 0; i < c->getColorSpace()->getNumComponents(); ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s%.6g", i ? "," : ":", c->getComponent(i));
        out += buf;
    }
    return out;
}

class PxlPaintTest : public RootTest {
protected:
    // Runs fn over the attributes read in front of an operator; the error text or "".
    std::string apply(const std::string& attributes, const std::function<void(CPxlAttributeList&, CPxlStream&)>& fn) {
        // 0x63 is there to end the attribute list, whichever operator is tested; the tag under
        // test reaches the setter from fn. bytes is declared before the stream that gets its
        // address, so it outlives it.
        const std::string bytes = attributes + "\x63";
        KPL::shared_ptr<KPL::IInputPushbackStream> s = KPL::IInputPushbackStream::create(
            f(), KPL::IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true, false), true);
        s->open();
        KPL::shared_ptr<CPxlStream> reader = KPL::makeObject<CPxlStream>();
        reader->open(root, s, true);
        CPxlAttributeList list;
        try {
            // This gathers the attributes in front of the operator into list, so it must run
            // before fn. An error from either step becomes the returned text.
            list.readOperator(*reader);
            fn(list, *reader);
        } catch (const KPL::IKPLError& e) {
            return std::string(KPL::toUTF8SysString(e.getParameter(0)));
        }
        return "";
    }
};

TEST_F(PxlPaintTest, ColorSpacesAndPalettes) {
    struct Case {
        std::string attributes;
        // A refused palette can still leave the new space behind: four bytes over RGB give an
        // error, with the space already rgb and the old palette kept.
        std::string space;  // the space's kind after the operator
        // Nine bytes are in place before the call, so 9 means untouched, 0 means emptied by an
        // operator without a palette, and 4 or 6 is the size of the new one.
        size_t palette;
        std::string error;
    };
    // A palette is taken as bytes with a depth of 2, and must hold whole entries: six bytes make
    // two RGB colours, while four are refused. The 16-bit colour space 0x0102 counts as its low
    // byte 2, which is RGB.
    const Case cases[] = {
        {ubyte(0x03, 1), "gray", 0, ""},
        {ubyte(0x03, 2), "rgb", 0, ""},
        {ubyte(0x03, 6), "srgb", 0, ""},
        {std::string("\xc1\x02\x01\xf8\x03", 5), "rgb", 0, ""},  // the low eight bits count
        {ubyte(0x03, 3), "", 9, "SetColorSpace: UnsupportedColorSpace"},
        {"", "", 9, "SetColorSpace: MissingAttributeColorSpace"},
        {ubyte(0x03, 1) + ubyte(0x02, 2) + ubytes(0x06, "\x01\x02\x03\x04"), "gray", 4, ""},
        {ubyte(0x03, 2) + ubyte(0x02, 2) + ubytes(0x06, "\x01\x02\x03\x04\x05\x06"), "rgb", 6, ""},
        {ubyte(0x03, 2) + ubyte(0x02, 2) + ubytes(0x06, "\x01\x02\x03\x04"), "rgb", 9, "SetColorSpace: IllegalAttributeValue"},
        {ubyte(0x03, 1) + ubyte(0x02, 1) + ubytes(0x06, "\x01"), "gray", 9, "SetColorSpace: IllegalAttributeValue"},
        {ubyte(0x03, 1) + ubytes(0x06, "\x01"), "gray", 9, "SetColorSpace: IllegalAttributeValue"},
        {ubyte(0x03, 1) + ubyte(0x02, 2), "gray", 9, "MissingAttribute"},
        {ubyte(0x03, 1) + ubyte(0x02, 2) + std::string("\xc9\xc0\x01\x00\x01\xf8\x06", 7), "gray", 9,
         "SetColorSpace: IllegalAttributeValue"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error + " " + c.space);
        CPxlColorState state;
        state.palette = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        EXPECT_EQ(apply(c.attributes, [&](CPxlAttributeList& a, CPxlStream& s) { setPxlColorSpace(a, s, f(), state); }),
                  c.error);
        std::string space;
        if (state.colorSpace) {
            const int32_t t = state.colorSpace->getColorSpaceType();
            // A type other than the two device spaces reads as srgb here.
            space = t == KPL::eDOMColorSpaceDeviceGray ? "gray" : t == KPL::eDOMColorSpaceDeviceRGB ? "rgb" : "srgb";
        }
        EXPECT_EQ(space, c.space);
        EXPECT_EQ(state.palette.size(), c.palette);
    }
}

TEST_F(PxlPaintTest, BrushAndPenSources) {
    struct Case {
        std::string attributes;
        uint32_t tag;
        int space;  // 0 none, 1 gray, 2 rgb
        // "keep" stands for the gray 0.25 that the source starts with: a refused call must leave
        // the old brush in place.
        std::string brush;
        std::string error;
    };
    // Bytes are divided by 255; reals are taken as they are, and 1.5 is refused. With a primary
    // array the current space sets the number of components: FF 80 in RGB gets 0 for blue, and the
    // surplus bytes in gray are passed over. With no lookup given, a pattern id selects white.
    const Case cases[] = {
        {ubytes(0x0B, std::string("\xff\x00\x00", 3)), 0x63, 0, "rgb:1,0,0", ""},
        {std::string("\xcd\xc0\x03") + std::string("\x00\x00\x80\x3f\x00\x00\x00\x00\x00\x00\x00\x00", 12) + "\xf8\x0b",
         0x63, 0, "rgb:1,0,0", ""},
        {ubytes(0x0B, std::string("\xff\x00", 2)), 0x63, 0, "keep", "SetBrushOrPenSource: IllegalAttribute"},
        {ubyte(0x09, 128), 0x79, 0, "gray:0.501961", ""},
        {real(0x09, 1.5f), 0x63, 0, "keep", "SetBrushOrPenSource: IllegalColorValue"},
        {ubyte(0x04, 0), 0x63, 0, "none", ""},
        // NullPen means nothing to a brush: no colour attribute is white.
        {ubyte(0x05, 0), 0x63, 0, "gray:1", ""},
        {ubyte(0x05, 0), 0x79, 0, "none", ""},
        {ubytes(0x0E, std::string("\x00", 1)) + ubyte(0x0F, 2), 0x63, 1, "gray:0", ""},
        {ubytes(0x0E, std::string("\x00\xff\xff", 3)) + ubyte(0x0F, 2), 0x63, 1, "gray:0", ""},
        {ubytes(0x0E, std::string("\xff\x80", 2)) + ubyte(0x0F, 2), 0x63, 2, "rgb:1,0.501961,0", ""},
        {ubytes(0x0E, "\x10"), 0x63, 2, "keep", "SetBrushOrPenSource: MissingAttributePrimaryDepth"},
        {ubyte(0x0F, 2), 0x63, 2, "keep", "SetBrushOrPenSource: MissingAttributePrimaryArray"},
        {ubytes(0x0E, "\x10") + ubyte(0x0F, 2), 0x63, 0, "keep", "SetBrushOrPenSource: NoCurrentColorSpace"},
        {ubyte(0x08, 7), 0x63, 0, "gray:1", ""},
        {"", 0x79, 0, "gray:1", ""},
        {"", 0x64, 0, "keep", "SetBrushOrPenSource: IllegalOperator"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.brush + " " + c.error);
        CPxlColorState colors;
        if (c.space == 1) colors.colorSpace = KPL::IDOMColorSpaceDeviceGray::create(f());
        if (c.space == 2) colors.colorSpace = KPL::IDOMColorSpaceDeviceRGB::create(f());
        CPxlPaintSource source;
        source.brush = KPL::IDOMSolidColorBrush::create(f(), KPL::IDOMColorSpaceDeviceGray::create(f()), 1.0,
                                                        KPL::CKPLVector<double>{0.25});
        // Set beforehand, so that finding it false afterwards shows that the setter cleared it.
        source.isPattern = true;
        const KPL::CTransformMatrix<double> ctm(2, 0, 0, 2, 5, 5);
        EXPECT_EQ(apply(c.attributes,
                        [&](CPxlAttributeList& a, CPxlStream& s) {
                            setPxlBrushOrPenSource(a, s, f(), c.tag, colors, ctm, source);
                        }),
                  c.error);
        EXPECT_EQ(describe(source.brush), c.brush == "keep" ? "gray:0.25" : c.brush);
        // The pattern flag and the matrix change even when the attributes are refused, as in the
        // "keep" rows for these two tags. The row with the tag 0x64 is left out of this check.
        if (c.tag == 0x63 || c.tag == 0x79) {
            EXPECT_FALSE(source.isPattern);
            EXPECT_EQ(source.matrix, ctm);
        }
    }
}

}  // namespace
}  // namespace TulnOrvo::test

namespace TulnOrvo::test {
namespace {

TEST_F(PxlPaintTest, PatternIdsSelectDownloadedPatterns) {
    const uint8_t samples[4] = {0, 255, 255, 0};
    KPL::shared_ptr<CPxlRastPattern> pattern = KPL::makeObject<CPxlRastPattern>();
    pattern->image = KPL::IDOMTrivialImage::create(f(), KPL::IDOMColorSpaceDeviceGray::create(f()), 2, 2, 2, 8, samples,
                                                   sizeof samples, 0, KPL::eDITRaw);
    // The size on the page differs from the 2 by 2 samples, so the viewport shows which of the two
    // the brush uses.
    pattern->width = 16;
    pattern->height = 8;
    // Id 5 is the one hit; null tells the setter that a pattern is unknown.
    const CPxlPatternLookup lookup = [&](int64_t id) { return id == 5 ? pattern : nullptr; };
    // The pair 3, 4 as 16-bit numbers, low byte first, still without an attribute id. The second
    // case uses it for both size and origin, which gives the viewport 3, 4, 3, 4.
    const std::string xy = [] {
        std::string s = "\xd1";
        for (uint16_t v : {3, 4}) s += std::string{char(v & 255), char(v >> 8)};
        return s;
    }();
    struct Case {
        const char* name;
        std::string attributes;
        bool image;
        KPL::RectTmpl<double> viewport;
    };
    const Case cases[] = {
        {"found", ubyte(0x08, 5), true, {0, 0, 16, 8}},
        {"new size and origin", ubyte(0x08, 5) + xy + "\xf8\x0d" + xy + "\xf8\x0c", true, {3, 4, 3, 4}},
        {"unknown", ubyte(0x08, 6), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPxlPaintSource source;
        CPxlColorState colors;
        EXPECT_EQ(apply(c.attributes,
                        [&](CPxlAttributeList& a, CPxlStream& s) {
                            setPxlBrushOrPenSource(a, s, f(), 0x63, colors, KPL::CTransformMatrix<double>(), source,
                                                   lookup);
                        }),
                  "");
        // An unknown id is no error: the source becomes plain white and is not marked as a
        // pattern.
        EXPECT_EQ(source.isPattern, c.image);
        auto* brush = dynamic_cast<KPL::IDOMImageBrush*>(source.brush.get());
        if (!c.image) {
            EXPECT_EQ(describe(source.brush), "gray:1");
            continue;
        }
        ASSERT_TRUE(brush);
        EXPECT_EQ(brush->getViewport(), c.viewport);
        EXPECT_EQ(brush->getTileMode(), 1);
    }
}

TEST_F(PxlPaintTest, PatternBrushesStayWithTheirUserSpace) {
    KPL::shared_ptr<KPL::IInputPushbackStream> s = KPL::IInputPushbackStream::create(
        f(), KPL::IInputStream::createFromMemory(f(), "-", 1, true, false), true);
    s->open();
    KPL::shared_ptr<CPxlStream> reader = KPL::makeObject<CPxlStream>();
    reader->open(root, s, true);
    const uint8_t samples[4] = {0, 255, 255, 0};
    KPL::shared_ptr<KPL::IDOMImage> image = KPL::IDOMTrivialImage::create(
        f(), KPL::IDOMColorSpaceDeviceGray::create(f()), 2, 2, 2, 8, samples, sizeof samples, 0, KPL::eDITRaw);
    ASSERT_TRUE(image);
    CPxlPaintSource source;
    source.brush = KPL::IDOMImageBrush::create(f(), image, KPL::RectTmpl<double>::emptyRect(), {0, 0, 8, 8}, {}, 1.0f,
                                               1, {}, nullptr, nullptr);
    // The matrix from the time of selection scales by 2; painting happens under a CTM that scales
    // by 4 and moves by 10.
    source.matrix = KPL::CTransformMatrix<double>(2, 0, 0, 2, 0, 0);
    const KPL::CTransformMatrix<double> ctm(4, 0, 0, 4, 10, 0);
    // Not from a pattern: the brush itself.
    EXPECT_EQ(source.makeBrush(f(), ctm, *reader), source.brush);
    source.isPattern = true;
    // The inverse of the CTM scales by 1 / 4 and moves by -10 / 4 = -2.5. After the selection's
    // scale of 2 this gives 0.5 and -2.5, which cancels the current CTM and leaves the pattern in
    // the space where it was selected.
    KPL::shared_ptr<KPL::IDOMBrush> painted = source.makeBrush(f(), ctm, *reader);
    ASSERT_NE(painted, source.brush);
    auto* brush = dynamic_cast<KPL::IDOMImageBrush*>(painted.get());
    ASSERT_TRUE(brush);
    // The selection's matrix, then the inverse of today's CTM.
    EXPECT_EQ(brush->getBrushTransform(), KPL::CTransformMatrix<double>(0.5, 0, 0, 0.5, -2.5, 0));
    // The source keeps its own brush; a CTM without inverse paints it as it is.
    EXPECT_EQ(static_cast<KPL::IDOMImageBrush*>(source.brush.get())->getBrushTransform(), KPL::CTransformMatrix<double>());
    EXPECT_EQ(source.makeBrush(f(), KPL::CTransformMatrix<double>(0, 0, 0, 0, 0, 0), *reader), source.brush);
    // No paint stays no paint.
    source.brush.reset();
    EXPECT_FALSE(source.makeBrush(f(), ctm, *reader));
}

}  // namespace
}  // namespace TulnOrvo::test
