// The path geometry builder and the abbreviated path syntax.
#include <string>

#include "domtesthelpers.h"
#include "kplnumbers.h"

namespace KPL::test {
namespace {

using Pt = PointTmpl<double>;

std::string fmt(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// The elements as text: one letter per kind (M Z L C Q A E), the point, and
// "!" for an element that is not stroked.
std::string elementsOf(const shared_ptr<IDOMPathGeometry>& g) {
    auto* c = dynamic_cast<CDOMPointsListPathGeometry*>(g.get());
    if (!c) return "<not compact>";
    static const char letters[] = "MZLCQAE";
    std::string s;
    for (const CDOMPointsListElement& e : c->getData().elements) {
        if (!s.empty()) s += ' ';
        s += e.type >= 0 && e.type <= 6 ? letters[e.type] : '?';
        if (!e.isStroked) s += '!';
        if (e.type != eEndPath) s += fmt(e.x) + "," + fmt(e.y);
    }
    return s;
}

class PathSyntaxTest : public DOMTest {
protected:
    shared_ptr<IDOMPathGeometry> parse(const char* text) {
        return IDOMPathGeometry::createFromAbbreviatedSyntax(f(), text, {});
    }
};

TEST_F(PathSyntaxTest, TextsBecomeElements) {
    struct Case {
        const char* text;
        const char* elements;
        int32_t fillRule;
    };
    const Case cases[] = {
        {"M 0,0 L 10,0 L 10,10 Z", "M0,0 L10,0 L10,10 Z0,0 E", 0},
        {"F1 M 0,0 10,0", "M10,0 E", 1},
        {"F0 M0,0", "M0,0 E", 0},
        {"M 0,0 L 10,0 20,0", "M0,0 L10,0 L20,0 E", 0},
        {"M1,1", "M1,1 E", 0},
        {"M 0,0 C 0,10 10,10 10,0 S 20,-10 20,0", "M0,0 C0,10 C10,10 C10,0 C10,-10 C20,-10 C20,0 E", 0},
        {"M 0,0 c 0,10 10,10 10,0 s 10,-10 10,0", "M0,0 C0,10 C10,10 C10,0 C10,-10 C20,-10 C20,0 E", 0},
        // Without a cubic before it, S starts at the current point.
        {"M 5,5 S 10,0 20,5", "M5,5 C5,5 C10,0 C20,5 E", 0},
        {"M 0,0 A 5,5 0 1 0 10,0", "M0,0 A5,5 A0,2 A10,0 E", 0},
        {"M 0,0 A 5,5 30 0 1 10,0", "M0,0 A5,5 A30,1 A10,0 E", 0},
        {"M 0,0 a 5,5 0 1 1 10,0", "M0,0 A5,5 A0,3 A10,0 E", 0},
        {"M 1,1 l 2,0 v 3 h -1 z", "M1,1 L3,1 L3,4 L2,4 Z1,1 E", 0},
        {"M 0,0 H 5 V 7", "M0,0 L5,0 L5,7 E", 0},
        {"M 0,0 Q 5,5 10,0 q 5,5 10,0", "M0,0 Q5,5 Q10,0 Q15,5 Q20,0 E", 0},
        {"M 0,0 L 1,1 Z M 5,5 L 6,6 Z", "M0,0 L1,1 Z0,0 M5,5 L6,6 Z5,5 E", 0},
        {"M 0,0 L 1,1 Z Z", "M0,0 L1,1 Z0,0 E", 0},
        {" \t\r\nM 1e1,-2.5E-1 L+3 , .5 ", "M10,-0.25 L3,0.5 E", 0},
        {"M0,0L1,0L1,1z", "M0,0 L1,0 L1,1 Z0,0 E", 0},
        {"", "E", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        shared_ptr<IDOMPathGeometry> g = parse(c.text);
        EXPECT_EQ(elementsOf(g), c.elements);
        EXPECT_EQ(g->getFillRule(), c.fillRule);
    }
    // What the text draws: the square comes back as one closed figure.
    DOMFigureVector figs = parse("M 0,0 L 10,0 L 10,10 L 0,10 Z")->getFigures();
    ASSERT_EQ(figs.size(), 1u);
    EXPECT_TRUE(figs[0]->isClosed());
    EXPECT_EQ(dynamic_cast<IDOMPolyLineSegment*>(figs[0]->getSegments()[0].get())->getNumPoints(), 3u);
    Pt c0, c1;
    bool horizontal, closed;
    EXPECT_TRUE(parse("M 0,0 L 10,0 L 10,10 L 0,10 Z")->isRectangle(c0, c1, horizontal, closed));
}

TEST_F(PathSyntaxTest, MalformedTextsAreRefused) {
    const char* kBad = "Failed to create geometry from abbreviated string";
    struct Case {
        const char* text;
        int code;
        const char* message;
        int line;  // where the error is reported
    };
    const Case cases[] = {
        {"m 1,1", 2, nullptr, 111},
        {"L 1,1", 2, nullptr, 140},
        {"A 1,1 0 0 0 1,1", 2, nullptr, 162},
        {"C 0,0 1,1 2,2", 2, nullptr, 198},
        {"Q 1,1 2,2", 2, nullptr, 227},
        {"Z", 2, nullptr, 252},
        {"H 5", 2, nullptr, 343},
        {"V 5", 2, nullptr, 350},
        {"c 0,0 1,1 2,2", 2, nullptr, 368},
        {"S 1,1 2,2", 2, nullptr, 379},
        {"X", 512, kBad, 611},
        {"1,1", 512, kBad, 611},
        {"M 0,0 A 5,5 0 1,0 10,0", 512, kBad, 427},
        {"M 0,0 A 5,5 0 2 0 10,0", 512, kBad, 427},
        {"M 0,0 L 10 20", 512, "Failed to convert point", 462},
        {"M 0,0 L a,b", 512, "Failed to convert coordinate", 443},
        {"M 0,0 L 1,nan", 512, "Failed to convert coordinate", 443},
        {"M 0,0 L 1,1e999", 512, "Failed to convert coordinate", 443},
        {"M 0,0 L 1,", 512, kBad, 440},
        {"M 0,0 H", 512, kBad, 440},
        // A vertical tab is white space to the number reader, not to the parser.
        {"M 0,0 H\v5", 512, kBad, 434},
        {"M 0,0 F1", 512, kBad, 490},
        {"F1 F1", 512, kBad, 490},
        // A number after the fill rule repeats it, and it is no longer first.
        {"F1 0", 512, kBad, 490},
        {"F0 1 M 0,0", 512, kBad, 490},
        {"F2", 512, kBad, 427},
        {"F", 512, kBad, 427},
        // A close takes no numbers: a number after it must not repeat it.
        {"M 0,0 L 1,1 Z 5,5", 512, kBad, 611},
        {"M 0,0 L 1,1 z5", 512, kBad, 611},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        expectKPLError([&] { parse(c.text); }, c.code, c.message, "dom\\dompathbuilder", c.line);
    }
    expectKPLError([&] { IDOMPathGeometry::createFromAbbreviatedSyntax(nullptr, "M 0,0", {}); }, 16, nullptr,
                   "dom\\dompath", 268);
    // A builder keeps its fill rule: a second text that sets one is refused.
    shared_ptr<CDOMAbbreviatedPathGeometryBuilder> b = makeObject<CDOMAbbreviatedPathGeometryBuilder>();
    ASSERT_TRUE(b->init(CClassParams()));
    shared_ptr<IDOMPathGeometry> g;
    b->parse(g, f(), "F1 M0,0", {});
    expectKPLError([&] { b->parse(g, f(), "F0 M0,0", {}); }, 512, kBad, "dom\\dompathbuilder", 321);
    // A refused text leaves what was read before the fault in the builder.
    shared_ptr<CDOMAbbreviatedPathGeometryBuilder> partial = makeObject<CDOMAbbreviatedPathGeometryBuilder>();
    ASSERT_TRUE(partial->init(CClassParams()));
    shared_ptr<IDOMPathGeometry> none;
    expectKPLError([&] { partial->parse(none, f(), "M 0,0 L 5,5 L 1,", {}); }, 512, kBad, "dom\\dompathbuilder", 440);
    EXPECT_FALSE(none);
    partial->createGeometry(none, f(), 0, false, {});
    EXPECT_EQ(elementsOf(none), "M0,0 L5,5 E");
    // The compact geometry cannot be made by a factory without its class.
    shared_ptr<IDOMPathGeometryBuilder> plain = IDOMPathGeometryBuilder::create(f());
    plain->moveTo({0, 0}, true);
    expectKPLError([&] { plain->createGeometry(g, makeEmptyFactory().get(), 0, false, {}); }, 504, nullptr,
                   "dom\\dompathbuilder", 104);
}

TEST_F(PathSyntaxTest, BuilderOperations) {
    shared_ptr<IDOMPathGeometryBuilder> b = IDOMPathGeometryBuilder::create(f());
    ASSERT_TRUE(b);
    expectKPLError([&] { b->moveTo({1, 1}, false); }, 2, nullptr, "dom\\dompathbuilder");
    expectKPLError([&] { b->lineTo({1, 1}, true, true); }, 2);
    expectKPLError([&] { b->getFigureStart(); }, 512, "Failed to get last subpath start point");
    b->moveTo({1, 1}, true);
    b->moveTo({2, 2}, true);  // collapses
    b->arcTo({3, 4}, 0, false, eDOMSweepClockwise, {5, 5}, true, true);
    b->arcTo({3, 4}, 0, true, eDOMSweepClockwise, {1, 1}, false, false);
    b->closeFigure(true);
    b->closeFigure(true);
    shared_ptr<IDOMPathGeometry> g1, g2;
    b->createGeometry(g1, f(), 1, false, {});
    EXPECT_EQ(elementsOf(g1), "M2,2 A3,4 A0,1 A5,5 A!3,4 A!0,3 A!6,6 Z2,2 E");
    // The builder keeps its elements and may go on.
    b->lineTo({9, 9}, true, false);
    b->createGeometry(g2, f(), 0, true, CTransformMatrix<double>(2, 0, 0, 2, 0, 0));
    EXPECT_EQ(elementsOf(g2), "M2,2 A3,4 A0,1 A5,5 A!3,4 A!0,3 A!6,6 Z2,2 L!9,9 E");
    EXPECT_EQ(elementsOf(g1), "M2,2 A3,4 A0,1 A5,5 A!3,4 A!0,3 A!6,6 Z2,2 E");
    EXPECT_EQ(g2->getTransform().xx, 2);
    // A copy of a builder is empty.
    shared_ptr<IDOMPathGeometryBuilder> copy = cloneAs<IDOMPathGeometryBuilder>(b, f());
    shared_ptr<IDOMPathGeometry> g3;
    copy->createGeometry(g3, f(), 0, false, {});
    EXPECT_EQ(elementsOf(g3), "E");
    expectKPLError([&] { copy->parse(g3, f(), "M 0,0", {}); }, 100);
    expectKPLError([&] { b->createGeometry(g3, makeEmptyFactory().get(), 0, false, {}); }, 504);
}

}  // namespace
}  // namespace KPL::test
