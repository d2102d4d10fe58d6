// The raster-operation wrapping: the group shape and child order for
// filled, stroked and split paths, glyph runs and images handed over
// directly, with the transparency flags; and SetROP and the transfer modes.
#include <gtest/gtest.h>

#include <string>

#include "domfont.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompath.h"
#include "fonttesthelpers.h"
#include "pxlrop.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

using M = KPL::CTransformMatrix<double>;
using Brush = KPL::shared_ptr<KPL::IDOMBrush>;

// Builds small path and glyph nodes, hands them to the raster-operation functions and compares the
// returned tree as text. The helpers supply brushes and nodes, and shape() turns a tree into one
// line, so each case table can state a whole result as a string.
class PxlRopTest : public RootTest {
protected:
    Brush gray(double v) {
        return KPL::IDOMSolidColorBrush::create(f(), KPL::IDOMColorSpaceDeviceGray::create(f()), 1.0,
                                                KPL::CKPLVector<double>{v});
    }
    Brush rgb(double r, double g, double b) {
        return KPL::IDOMSolidColorBrush::create(f(), KPL::IDOMColorSpaceDeviceRGB::create(f()), 1.0,
                                                KPL::CKPLVector<double>{r, g, b});
    }
    // A stroked node is created without a fill, which is then set on it when both brushes are
    // given. With neither brush the result is a filled node whose fill is null.
    KPL::shared_ptr<KPL::IDOMNode> path(const Brush& fill, const Brush& stroke) {
        KPL::CDOMRectPathGeometryData d;
        d.factory = f();
        d.corner1 = {10, 10};
        KPL::shared_ptr<KPL::IDOMPathGeometry> g =
            KPL::createInstance<KPL::IDOMPathGeometry>(f(), KPL::DOMClassID::CDOMRectPathGeometry, &d);
        KPL::shared_ptr<KPL::IDOMPathNode> n =
            stroke ? KPL::IDOMPathNode::createStroked(f(), g, stroke, M(), nullptr, 1, 10, 0, 0, 0, 0, 1, 0, {}, false,
                                                      1.0f, KPL::kDOMBlendModeNormal, 0)
                   : KPL::IDOMPathNode::createFilled(f(), g, fill, M(), nullptr, 1.0f, KPL::kDOMBlendModeNormal, 0);
        if (stroke && fill) n->setFill(fill);
        return n;
    }
    // The font is loaded on first use and kept for the later runs of the same test. A null fill is
    // passed on as it is, which the cases without a fill depend on.
    KPL::shared_ptr<KPL::IDOMNode> glyphs(const Brush& fill) {
        if (!font) font = KPL::IDOMFontOpenType::create(f(), KPL::IInputStream::createFromFile(f(), KPL::test::dejaVuSans()));
        return KPL::IDOMGlyphs::create(f(), KPL::KPLString(u"A"), 10, {5, 20}, fill, font, 0, 0, M(), nullptr, 1.0f);
    }
    KPL::shared_ptr<KPL::IDOMFont> font;
};

// The node and its children: kind, ROP properties, and fill/stroke as
// "black", "paint" (another brush) or absent.
std::string shape(const KPL::shared_ptr<KPL::IDOMNode>& n) {
    // Any brush that is not solid black reads as "paint", so the text tells the black source copy
    // from the painted one but not one colour from another.
    auto paint = [](const Brush& b) -> std::string {
        if (!b) return "";
        return isSolidBlackBrush(b) ? "black" : "paint";
    };
    std::string out;
    if (auto* p = dynamic_cast<KPL::IDOMPathNode*>(n.get())) {
        out = "Path";
        if (p->getFill()) out += " fill=" + paint(p->getFill());
        if (p->getStroke()) out += " stroke=" + paint(p->getStroke());
    } else if (auto* g = dynamic_cast<KPL::IDOMGlyphs*>(n.get())) {
        out = "Glyphs";
        if (g->getFill()) out += " fill=" + paint(g->getFill());
    } else {
        // Whatever is neither a path nor a glyph run is reported as a group.
        out = "Group";
    }
    KPL::PValue v;
    // RopGroup is printed with its value in decimal, so 0x66 appears as 102. The other properties
    // count by presence alone and their values are not looked at.
    if (n->getProperty("RopGroup", v)) out += " RopGroup=" + std::to_string(v.getInt());
    if (n->getProperty("SourceTransparent", v)) out += " SourceTransparent";
    if (n->getProperty("PaintTransparent", v)) out += " PaintTransparent";
    if (n->getProperty("RopSource", v)) out += " RopSource";
    if (n->getProperty("RopPaint", v)) out += " RopPaint";
    std::string children;
    // Children are listed in tree order, so a swapped source and paint copy fails the comparison.
    for (KPL::shared_ptr<KPL::IDOMNode> c = n->getFirstChild(); c; c = c->getNextSibling())
        children += (children.empty() ? "" : ", ") + shape(c);
    return children.empty() ? out : out + " [" + children + "]";
}

// A wrapped path holds a black copy marked RopSource, then the original paint marked RopPaint.
// With both fill and stroke, a plain outer group holds the two parts, fill first, and each is
// wrapped on its own: 0x66 wraps the fill but leaves the stroke bare, while 0xFA wraps both.
TEST_F(PxlRopTest, Paths) {
    struct Case {
        const char* name;
        uint8_t rop;
        bool transparent;
        bool fill, stroke;
        bool blackBrush;
        std::string result;
    };
    const Case cases[] = {
        {"default fill", 252, false, true, false, true, "Path fill=paint"},
        {"default, red brush", 252, false, true, false, false, "Path fill=paint"},
        {"copy 204", 204, false, true, false, false,
         "Group RopGroup=204 [Path fill=black RopSource, Path fill=paint RopPaint]"},
        {"240 transparent red", 240, true, true, false, false,
         "Group RopGroup=240 PaintTransparent [Path fill=black RopSource, Path fill=paint RopPaint]"},
        {"240 transparent black", 240, true, true, false, true, "Path fill=paint"},
        {"252 transparent red", 252, true, true, false, false,
         "Group RopGroup=252 PaintTransparent [Path fill=black RopSource, Path fill=paint RopPaint]"},
        {"stroke 0x66", 0x66, false, false, true, false, "Path stroke=paint"},
        {"stroke 0xA0", 0xA0, false, false, true, false,
         "Group RopGroup=160 [Path stroke=black RopSource, Path stroke=paint RopPaint]"},
        {"split 0x66", 0x66, false, true, true, false,
         "Group [Group RopGroup=102 [Path fill=black RopSource, Path fill=paint RopPaint], Path stroke=paint]"},
        {"split 0xFA", 0xFA, false, true, true, false,
         "Group [Group RopGroup=250 [Path fill=black RopSource, Path fill=paint RopPaint], "
         "Group RopGroup=250 [Path stroke=black RopSource, Path stroke=paint RopPaint]]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPxlRopState state;
        state.rop3 = c.rop;
        state.paintTransparent = c.transparent;
        // The current brush is passed apart from the node's own paint. It decides the transparent
        // 240 cases: red gives a group with PaintTransparent, black returns the path unwrapped.
        const Brush brush = c.blackBrush ? rgb(0, 0, 0) : rgb(1, 0, 0);
        // The node's own paint is always red, so "black" in a result can only come from a copy
        // made by the wrapping.
        const Brush mark = rgb(1, 0, 0);
        EXPECT_EQ(shape(applyPathRop(f(), path(c.fill ? mark : nullptr, c.stroke ? mark : nullptr), state, brush)),
                  c.result);
    }
    EXPECT_EQ(errorCodeOf([&] { applyPathRop(f(), nullptr, CPxlRopState(), nullptr); }), 16);
}

// Without a fill the result depends on the code: 0xF0 returns the run unchanged, 0x5A gives an
// empty group, and 0xCC gives a group with only the black source copy. With a fill and a brush,
// 0xCC also gets the paint copy.
TEST_F(PxlRopTest, GlyphRuns) {
    struct Case {
        const char* name;
        uint8_t rop;
        bool fill, brush;
        std::string result;
    };
    const Case cases[] = {
        {"default", 252, true, true, "Glyphs fill=paint"},
        {"0xF0 without fill", 0xF0, false, true, "Glyphs"},
        {"0x5A without fill", 0x5A, false, true, "Group"},
        {"0xCC without fill", 0xCC, false, false, "Group RopGroup=204 [Glyphs fill=black RopSource]"},
        {"0xCC with brush", 0xCC, true, true,
         "Group RopGroup=204 [Glyphs fill=black RopSource, Glyphs fill=paint RopPaint]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPxlRopState state;
        state.rop3 = c.rop;
        EXPECT_EQ(shape(applyTextRop(f(), glyphs(c.fill ? rgb(1, 0, 0) : nullptr), state, c.brush ? rgb(1, 0, 0) : nullptr)),
                  c.result);
    }
}

// The image itself is the source here, so no black copy is made, and the paint child comes before
// it, the reverse of paths and glyph runs. Without a brush there is no paint child: 0x88 keeps
// only the source, and 0xF0 leaves an empty group.
TEST_F(PxlRopTest, Images) {
    struct Case {
        const char* name;
        uint8_t rop;
        bool sourceTransparent;
        int brush;  // 0 none, 1 black, 2 red
        std::string result;
    };
    const Case cases[] = {
        {"default, black brush", 252, false, 1, "Path fill=paint"},
        {"default, red brush", 252, false, 2, "Group RopGroup=252 [Path fill=paint RopPaint, Path fill=paint RopSource]"},
        {"copy 204", 204, false, 2, "Path fill=paint"},
        {"copy 204, source transparent", 204, true, 2,
         "Group RopGroup=204 SourceTransparent [Path fill=paint RopPaint, Path fill=paint RopSource]"},
        {"0xF0 without brush", 0xF0, false, 0, "Group"},
        {"0x88 without brush", 0x88, false, 0, "Group RopGroup=136 [Path fill=paint RopSource]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPxlRopState state;
        state.rop3 = c.rop;
        state.sourceTransparent = c.sourceTransparent;
        // The three brush choices matter most for 252: black returns the image node as it is,
        // while red needs a group.
        const Brush brush = c.brush == 1 ? gray(0) : c.brush == 2 ? rgb(1, 0, 0) : nullptr;
        // The image node is a path filled with a brush of its own, as an image brush fills it.
        EXPECT_EQ(shape(applyImageRop(f(), path(rgb(0, 1, 0), nullptr), state, brush, brush)), c.result);
    }
}

TEST_F(PxlRopTest, SolidBlack) {
    EXPECT_TRUE(isSolidBlackBrush(gray(0)));
    EXPECT_TRUE(isSolidBlackBrush(rgb(0, 0, 0)));
    // The match is exact: 0.01 in a single channel is enough to fail it.
    EXPECT_FALSE(isSolidBlackBrush(rgb(0, 0, 0.01)));
    EXPECT_FALSE(isSolidBlackBrush(gray(0.5)));
    EXPECT_FALSE(isSolidBlackBrush(nullptr));
    // Full K in CMYK does not count as solid black, although gray 0 and RGB 0, 0, 0 do.
    EXPECT_FALSE(isSolidBlackBrush(KPL::IDOMSolidColorBrush::create(
        f(), KPL::IDOMColorSpaceDeviceCMYK::create(f()), 1.0, KPL::CKPLVector<double>{0, 0, 0, 1})));
}

// Each case parses its bytes into an attribute list and passes the list to one of three setters. A
// new state starts at 252 with both flags clear, so the mode setters must leave 252 alone and
// change only their own flag.
TEST_F(PxlRopTest, Operators) {
    struct Case {
        std::string attributes;
        int which;  // 0 SetROP, 1 SetPaintTxMode, 2 SetSourceTxMode
        int rop;
        bool paint, source;
        std::string error;
    };
    // The byte strings are given with explicit lengths because one of them contains zero bytes,
    // which would otherwise end it early.
    const Case cases[] = {
        {std::string("\xc0\xcc\xf8\x2c", 4), 0, 204, false, false, ""},
        {std::string("\xc1\x2c\x01\xf8\x2c", 5), 0, 44, false, false, ""},
        {std::string("\xc0\x01\xf8\x2d", 4), 1, 252, true, false, ""},
        {std::string("\xc0\x02\xf8\x2d", 4), 1, 252, false, false, ""},
        {std::string("\xc0\x01\xf8\x2d", 4), 2, 252, false, true, ""},
        {std::string("\xc5\x00\x00\x80\x3f\xf8\x2d", 7), 1, 252, false, false, "IllegalAttributeDataType"},
        {"", 0, 252, false, false, "MissingAttribute"},
        {std::string("\xc0\xcc\xf8\x2c\xc0\x01\xf8\x10", 8), 0, 204, false, false, "SetROP: IllegalAttribute"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // The same final byte closes every case, so it does not select the setter; the which field
        // does. The string is a named local, so its buffer outlives the stream that is given a
        // pointer to it.
        const std::string bytes = c.attributes + "\x7b";
        KPL::shared_ptr<KPL::IInputPushbackStream> s = KPL::IInputPushbackStream::create(
            f(), KPL::IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true, false), true);
        s->open();
        KPL::shared_ptr<CPxlStream> reader = KPL::makeObject<CPxlStream>();
        reader->open(root, s, true);
        CPxlAttributeList list;
        // The list has to be filled from the stream first, since the setters take their attributes
        // from it.
        list.readOperator(*reader);
        CPxlRopState state;
        std::string error;
        try {
            if (c.which == 0) setPxlRop(list, *reader, state);
            if (c.which == 1) setPxlPaintTxMode(list, *reader, state);
            if (c.which == 2) setPxlSourceTxMode(list, *reader, state);
        } catch (const KPL::IKPLError& e) {
            // Parameter 0 carries the error text. When nothing is thrown the string stays empty,
            // which is what the successful cases expect.
            error = std::string(KPL::toUTF8SysString(e.getParameter(0)));
        }
        EXPECT_EQ(error, c.error);
        // The code is stored before the left-over check fails.
        EXPECT_EQ(state.rop3, c.error == "SetROP: IllegalAttribute" ? 252 : c.rop);
        // Both flags are checked in every case, so a setter that changed the other mode's flag, or
        // a failing call that set one, would show up here.
        EXPECT_EQ(state.paintTransparent, c.paint);
        EXPECT_EQ(state.sourceTransparent, c.source);
    }
}

}  // namespace
}  // namespace TulnOrvo::test
