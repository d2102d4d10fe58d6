// FixedPage markup into DOM nodes: one small page per rule with the DOM
// values it must give, and the refusals with their code, part and element.
#include <functional>
#include <string>
#include <vector>

#include "dombrush.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "kplerror.h"
#include "kplstream.h"
#include "roottest.h"
#include "xpspackage.h"
#include "xpspage.h"

namespace TulnOrvo::test {

namespace {

const char* const kPart = "/Documents/1/Pages/1.fpage";

class XPSPageTest : public RootTest {
protected:
    // The page's top-level nodes; pieces split the markup at the given offsets.
    // The body may use the prefix x for resource keys.
    KPL::CXPSPackage::PageInfo read(const std::string& body, bool openXps = false, std::vector<size_t> cuts = {}) {
        const std::string ns = openXps ? "http://schemas.openxps.org/oxps/v1.0" : "http://schemas.microsoft.com/xps/2005/06";
        m_markup = "<FixedPage xmlns=\"" + ns + "\" xmlns:x=\"" + ns + "/resourcedictionary-key\" Width=\"96\" Height=\"96\">" +
                   body + "</FixedPage>";
        std::vector<KPL::shared_ptr<KPL::IXPSPart>> parts;
        size_t start = 0;
        cuts.push_back(m_markup.size());
        for (size_t i = 0; i < cuts.size(); ++i) {
            const std::string entry = cuts.size() == 1 ? std::string(kPart)
                                                       : std::string(kPart) + "/[" + std::to_string(i) + "]" +
                                                             (i + 1 == cuts.size() ? ".last.piece" : ".piece");
            auto stream = KPL::IInputStream::createFromMemory(f(), m_markup.data() + start, int32_t(cuts[i] - start),
                                                              true, false);
            parts.push_back(KPL::makeObject<KPL::CXPSPart>(entry, stream));
            start = cuts[i];
        }
        return KPL::CXPSPackage::readFixedPageParts(f(), openXps, parts, kPart);
    }
    std::string m_markup;
};

KPL::shared_ptr<KPL::IDOMPathNode> pathOf(const KPL::shared_ptr<KPL::IDOMNode>& node) {
    return KPL::objectCast<KPL::IDOMPathNode>(node);
}

// The brush's colour as space type and alpha, components.
struct ColorSeen {
    int32_t space;
    float alpha, c0, c1, c2;
};
ColorSeen colorOf(const KPL::shared_ptr<KPL::IDOMBrush>& brush) {
    auto solid = KPL::objectCast<KPL::IDOMSolidColorBrush>(brush);
    if (!solid) return {-1, 0, 0, 0, 0};
    KPL::shared_ptr<KPL::IDOMColor> c = solid->getColor();
    return {c->getColorSpace()->getColorSpaceType(), c->getAlpha(), c->getComponent(0), c->getComponent(1),
            c->getComponent(2)};
}

void expectColor(const KPL::shared_ptr<KPL::IDOMBrush>& brush, ColorSeen want) {
    const ColorSeen got = colorOf(brush);
    EXPECT_EQ(got.space, want.space);
    EXPECT_NEAR(got.alpha, want.alpha, 1e-6);
    EXPECT_NEAR(got.c0, want.c0, 1e-6);
    EXPECT_NEAR(got.c1, want.c1, 1e-6);
    EXPECT_NEAR(got.c2, want.c2, 1e-6);
}

using Check = std::function<void(const KPL::CXPSPackage::PageInfo&)>;

}  // namespace

TEST_F(XPSPageTest, MarkupRulesGiveTheirDOMValues) {
    using KPL::CTransformMatrix;
    struct Row {
        const char* name;
        std::string body;
        Check check;
    };
    const int sRGB = KPL::eDOMColorSpacesRGB, scRGB = KPL::eDOMColorSpacescRGB;
    const std::vector<Row> rows = {
        {"fill colour #RRGGBB, even-odd geometry by default", R"(<Path Data="M 0,0 L 10,0 10,10 Z" Fill="#FF8000"/>)",
         [&](const auto& page) {
             auto p = pathOf(page.content.at(0));
             ASSERT_TRUE(p);
             expectColor(p->getFill(), {sRGB, 1, 1, 128 / 255.f, 0});
             EXPECT_FALSE(p->getStroke());
             EXPECT_EQ(p->getGeometry()->getFillRule(), KPL::eDOMFillEvenOdd);
             EXPECT_EQ(p->getOpacity(), 1.0f);
         }},
        {"F1 gives the non-zero rule", R"(<Path Data="F1 M 0,0 L 10,0 10,10 Z" Fill="#000000"/>)",
         [&](const auto& page) { EXPECT_EQ(pathOf(page.content.at(0))->getGeometry()->getFillRule(), KPL::eDOMFillNonZero); }},
        {"alpha of #AARRGGBB", R"(<Path Data="M 0,0 L 1,1" Stroke="#80102030"/>)",
         [&](const auto& page) {
             expectColor(pathOf(page.content.at(0))->getStroke(), {sRGB, 128 / 255.f, 16 / 255.f, 32 / 255.f, 48 / 255.f});
         }},
        {"scRGB with and without alpha", R"(<Path Data="M 0,0 L 1,1" Fill="sc#0.5,0.25,0.75" Stroke="sc# 0.5, 1,0,0.25"/>)",
         [&](const auto& page) {
             expectColor(pathOf(page.content.at(0))->getFill(), {scRGB, 1, 0.5f, 0.25f, 0.75f});
             expectColor(pathOf(page.content.at(1))->getStroke(), {scRGB, 0.5f, 1, 0, 0.25f});
         }},
        {"stroke record", R"(<Path Data="M 0,0 L 10,10" Stroke="#000000" StrokeThickness="2.5" StrokeMiterLimit="4"
             StrokeLineJoin="Bevel" StrokeStartLineCap="Round" StrokeEndLineCap="Square" StrokeDashCap="Triangle"
             StrokeDashArray="1 2,3 4" StrokeDashOffset="0.5"/>)",
         [&](const auto& page) {
             auto p = pathOf(page.content.at(0));
             EXPECT_EQ(p->getStrokeThickness(), 2.5);
             EXPECT_EQ(p->getStrokeMiterLimit(), 4);
             EXPECT_EQ(p->getStrokeLineJoin(), KPL::eDOMLineJoinBevel);
             EXPECT_EQ(p->getStrokeStartLineCap(), KPL::eDOMLineCapRound);
             EXPECT_EQ(p->getStrokeEndLineCap(), KPL::eDOMLineCapSquare);
             EXPECT_EQ(p->getStrokeDashCap(), KPL::eDOMLineCapTriangle);
             EXPECT_EQ(p->getStrokeDashOffset(), 0.5);
             const KPL::DOMDashArray& d = p->getStrokeDashArray();
             ASSERT_EQ(d.size(), 4u);
             EXPECT_EQ(d[0], 1);
             EXPECT_EQ(d[3], 4);
         }},
        {"stroke defaults and a miter limit below 1", R"(<Path Data="M 0,0 L 1,1" Stroke="#000000" StrokeMiterLimit="0.5"/>)",
         [&](const auto& page) {
             auto p = pathOf(page.content.at(0));
             EXPECT_EQ(p->getStrokeThickness(), 1);
             EXPECT_EQ(p->getStrokeMiterLimit(), 1);
             EXPECT_EQ(p->getStrokeLineJoin(), KPL::eDOMLineJoinMiter);
             EXPECT_EQ(p->getStrokeStartLineCap(), KPL::eDOMLineCapFlat);
             EXPECT_TRUE(p->getStrokeDashArray().empty());
         }},
        {"render transform, clip, opacity clamped, edge mode",
         R"(<Path Data="M 0,0 L 1,1" Fill="#000000" RenderTransform="2,0,0,3,10,-5" Clip="M 0,0 L 5,0 5,5 Z"
             Opacity="1.5" RenderOptions.EdgeMode="Aliased"/>)",
         [&](const auto& page) {
             auto p = pathOf(page.content.at(0));
             EXPECT_EQ(p->getTransform(), CTransformMatrix<double>(2, 0, 0, 3, 10, -5));
             ASSERT_TRUE(p->getClip());
             EXPECT_EQ(p->getOpacity(), 1.0f);
             EXPECT_EQ(p->getEdgeMode(), 1);
         }},
        {"property elements: brushes with their opacity and a matrix transform",
         R"(<Path Data="M 0,0 L 1,1"><Path.RenderTransform><MatrixTransform Matrix="1 0 0 1 4 5"/></Path.RenderTransform>
             <Path.Fill><SolidColorBrush Color="#00FF00" Opacity="0.25"/></Path.Fill>
             <Path.Stroke><SolidColorBrush Color="#0000FF"/></Path.Stroke></Path>)",
         [&](const auto& page) {
             // Filled and stroked: a filled node, then a stroked one with the same transform.
             ASSERT_EQ(page.content.size(), 2u);
             auto p = pathOf(page.content[0]);
             EXPECT_EQ(p->getTransform(), CTransformMatrix<double>(1, 0, 0, 1, 4, 5));
             expectColor(p->getFill(), {sRGB, 1, 0, 1, 0});
             EXPECT_EQ(p->getFill()->getOpacity(), 0.25f);
             EXPECT_FALSE(p->getStroke());
             auto s = pathOf(page.content[1]);
             EXPECT_FALSE(s->getFill());
             expectColor(s->getStroke(), {sRGB, 1, 0, 0, 1});
             EXPECT_EQ(s->getTransform(), CTransformMatrix<double>(1, 0, 0, 1, 4, 5));
             EXPECT_EQ(s->getGeometry(), p->getGeometry());
         }},
        {"filled and stroked with an opacity: both in a canvas of that opacity, dashes kept",
         R"(<Path Data="M 0,0 L 1,1" Fill="#000000" Stroke="#FF0000" StrokeThickness="3" StrokeDashArray="1 1"
             Opacity="0.5" Clip="M 0,0 L 1,0 1,1 Z"/>)",
         [&](const auto& page) {
             ASSERT_EQ(page.content.size(), 1u);
             auto canvas = KPL::objectCast<KPL::IDOMCanvas>(page.content[0]);
             ASSERT_TRUE(canvas);
             EXPECT_EQ(canvas->getOpacity(), 0.5f);
             auto p = pathOf(canvas->getFirstChild());
             ASSERT_TRUE(p);
             auto s = pathOf(p->getNextSibling());
             ASSERT_TRUE(s);
             EXPECT_EQ(p->getOpacity(), 1.0f);
             EXPECT_EQ(s->getOpacity(), 1.0f);
             EXPECT_TRUE(p->getFill() && !p->getStroke());
             EXPECT_TRUE(s->getStroke() && !s->getFill());
             EXPECT_EQ(s->getStrokeThickness(), 3);
             EXPECT_EQ(s->getStrokeDashArray().size(), 2u);
             EXPECT_TRUE(p->getClip() && s->getClip());
         }},
        {"element geometry: figures, each segment kind, fill rule, transform",
         R"(<Path Fill="#000000"><Path.Data><PathGeometry FillRule="NonZero"><PathGeometry.Transform>
             <MatrixTransform Matrix="1,0,0,1,7,8"/></PathGeometry.Transform>
             <PathFigure StartPoint="1,2" IsClosed="true" IsFilled="false"><PolyLineSegment Points="3,4 5,6"/>
               <PolyBezierSegment Points="1,1 2,2 3,3" IsStroked="false"/><PolyQuadraticBezierSegment Points="4,4 5,5"/>
               <ArcSegment Point="9,9" Size="4,3" RotationAngle="30" IsLargeArc="true" SweepDirection="Counterclockwise"/>
             </PathFigure><PathFigure StartPoint="0,0"><PolyLineSegment Points="1,0"/></PathFigure>
           </PathGeometry></Path.Data></Path>)",
         [&](const auto& page) {
             auto g = pathOf(page.content.at(0))->getGeometry();
             ASSERT_TRUE(g);
             EXPECT_EQ(g->getFillRule(), KPL::eDOMFillNonZero);
             EXPECT_EQ(g->getTransform(), CTransformMatrix<double>(1, 0, 0, 1, 7, 8));
             const KPL::DOMFigureVector figures = g->getFigures();
             ASSERT_EQ(figures.size(), 2u);
             EXPECT_EQ(figures[0]->getStartPoint(), KPL::PointTmpl<double>(1, 2));
             EXPECT_TRUE(figures[0]->isClosed());
             EXPECT_FALSE(figures[0]->isFilled());
             EXPECT_TRUE(figures[1]->isFilled());
             const KPL::DOMSegmentVector& segments = figures[0]->getSegments();
             ASSERT_EQ(segments.size(), 4u);
             auto line = KPL::objectCast<KPL::IDOMPolyLineSegment>(segments[0]);
             ASSERT_TRUE(line);
             EXPECT_EQ(line->getPoints().size(), 2u);
             auto cubic = KPL::objectCast<KPL::IDOMPolyBezierSegment>(segments[1]);
             ASSERT_TRUE(cubic);
             EXPECT_FALSE(cubic->isStroked());
             EXPECT_TRUE(KPL::objectCast<KPL::IDOMPolyQuadraticBezierSegment>(segments[2]));
             auto arc = KPL::objectCast<KPL::IDOMArcSegment>(segments[3]);
             ASSERT_TRUE(arc);
             EXPECT_EQ(arc->getPoint(), KPL::PointTmpl<double>(9, 9));
             EXPECT_EQ(arc->getXRadius(), 4);
             EXPECT_EQ(arc->getYRadius(), 3);
             EXPECT_EQ(arc->getRotationAngle(), 30);
             EXPECT_TRUE(arc->isLargeArc());
             EXPECT_EQ(arc->getSweepDirection(), KPL::eDOMSweepCounterclockwise);
         }},
        {"element geometry by Figures, even-odd by default, as path and canvas clips",
         R"(<Canvas><Canvas.Clip><PathGeometry Figures="M 0,0 L 5,0 5,5 Z"/></Canvas.Clip>
             <Path Data="M 0,0 L 1,1" Fill="#000000"><Path.Clip><PathGeometry Figures="F1 M 0,0 L 2,0 2,2 Z"/></Path.Clip></Path>
           </Canvas>)",
         [&](const auto& page) {
             auto canvas = KPL::objectCast<KPL::IDOMCanvas>(page.content.at(0));
             ASSERT_TRUE(canvas && canvas->getClip());
             EXPECT_EQ(canvas->getClip()->getFillRule(), KPL::eDOMFillEvenOdd);
             auto p = pathOf(canvas->getFirstChild());
             ASSERT_TRUE(p && p->getClip());
             EXPECT_EQ(p->getClip()->getFigures().size(), 1u);
         }},
        {"resources: innermost key first, shared objects, page and canvas dictionaries",
         R"(<FixedPage.Resources><ResourceDictionary><SolidColorBrush x:Key="ink" Color="#FF0000"/>
              <PathGeometry x:Key="box" Figures="M 0,0 L 4,0 4,4 Z"/></ResourceDictionary></FixedPage.Resources>
            <Path Data="{StaticResource box}" Fill="{StaticResource ink}"/>
            <Canvas><Canvas.Resources><ResourceDictionary><SolidColorBrush x:Key="ink" Color="#0000FF"/>
              </ResourceDictionary></Canvas.Resources>
              <Path Data="{StaticResource box}" Fill="{StaticResource ink}" Clip=" {StaticResource  box} "/></Canvas>
            <Path Data="M 0,0 L 1,1" Fill="{StaticResource ink}"/>)",
         [&](const auto& page) {
             ASSERT_EQ(page.content.size(), 3u);
             auto first = pathOf(page.content[0]);
             expectColor(first->getFill(), {sRGB, 1, 1, 0, 0});
             auto inner = pathOf(page.content[1]->getFirstChild());
             ASSERT_TRUE(inner);
             expectColor(inner->getFill(), {sRGB, 1, 0, 0, 1});
             EXPECT_EQ(inner->getGeometry(), first->getGeometry());
             EXPECT_EQ(inner->getClip(), first->getGeometry());
             // Past the canvas its dictionary is gone.
             EXPECT_EQ(pathOf(page.content[2])->getFill(), first->getFill());
         }},
        {"opacity masks as attributes and property elements",
         R"(<Canvas OpacityMask="#80000000"><Path Data="M 0,0 L 1,1" Fill="#000000"><Path.OpacityMask>
             <SolidColorBrush Color="#40FFFFFF"/></Path.OpacityMask></Path></Canvas>
            <Canvas><Canvas.OpacityMask><SolidColorBrush Color="#20000000"/></Canvas.OpacityMask></Canvas>
            <Path Data="M 0,0 L 1,1" Fill="#000000" OpacityMask="#10000000"/>)",
         [&](const auto& page) {
             ASSERT_EQ(page.content.size(), 3u);
             auto canvas = KPL::objectCast<KPL::IDOMCanvas>(page.content[0]);
             expectColor(canvas->getSoftMask(), {sRGB, 128 / 255.f, 0, 0, 0});
             expectColor(pathOf(canvas->getFirstChild())->getOpacityMask(), {sRGB, 64 / 255.f, 1, 1, 1});
             expectColor(KPL::objectCast<KPL::IDOMCanvas>(page.content[1])->getSoftMask(), {sRGB, 32 / 255.f, 0, 0, 0});
             expectColor(pathOf(page.content[2])->getOpacityMask(), {sRGB, 16 / 255.f, 0, 0, 0});
         }},
        {"canvases nest, in document order, with their own values",
         R"(<Canvas RenderTransform="1,0,0,1,5,6" Opacity="0.5" Clip="M 0,0 L 9,0 9,9 Z">
              <Path Data="M 0,0 L 1,1" Fill="#000000"/><Canvas><Canvas.RenderTransform><MatrixTransform Matrix="2,0,0,2,0,0"/>
              </Canvas.RenderTransform><Path Data="M 0,0 L 2,2" Fill="#000000"/></Canvas></Canvas>
            <Path Data="M 0,0 L 3,3" Fill="#FFFFFF"/>)",
         [&](const auto& page) {
             ASSERT_EQ(page.content.size(), 2u);
             auto outer = KPL::objectCast<KPL::IDOMCanvas>(page.content[0]);
             ASSERT_TRUE(outer);
             EXPECT_EQ(outer->getTransform(), CTransformMatrix<double>(1, 0, 0, 1, 5, 6));
             EXPECT_EQ(outer->getOpacity(), 0.5f);
             EXPECT_TRUE(outer->getClip());
             auto first = outer->getFirstChild();
             ASSERT_TRUE(pathOf(first));
             auto inner = KPL::objectCast<KPL::IDOMCanvas>(first->getNextSibling());
             ASSERT_TRUE(inner);
             EXPECT_EQ(inner->getTransform(), CTransformMatrix<double>(2, 0, 0, 2, 0, 0));
             EXPECT_TRUE(pathOf(inner->getFirstChild()));
             expectColor(pathOf(page.content[1])->getFill(), {sRGB, 1, 1, 1, 1});
         }},
    };
    for (const Row& row : rows)
        for (bool openXps : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (openXps ? " (OpenXPS)" : " (XPS)"));
            row.check(read(row.body, openXps));
        }
}

TEST_F(XPSPageTest, APageInPiecesIsThePageWhole) {
    const std::string body = R"(<Canvas Opacity="0.5"><Path Data="M 0,0 L 10,0 10,10 Z" Fill="#FF8000"/></Canvas>)";
    const auto whole = read(body);
    const std::string markup = m_markup;
    // Cut inside the namespace, an attribute value and a number.
    for (const std::string& at : {std::string("schemas"), std::string("0.5"), std::string("10,0")}) {
        SCOPED_TRACE(at);
        const size_t cut = markup.find(at) + 2;
        const auto pieces = read(body, false, {cut, cut + 3});
        ASSERT_EQ(pieces.content.size(), 1u);
        auto canvas = KPL::objectCast<KPL::IDOMCanvas>(pieces.content[0]);
        ASSERT_TRUE(canvas);
        EXPECT_EQ(canvas->getOpacity(), 0.5f);
        EXPECT_TRUE(pathOf(canvas->getFirstChild()));
    }
}

TEST_F(XPSPageTest, HostileMarkupFailsThePageNamingPartAndElement) {
    struct Row {
        const char* name;
        std::string body;
        int code;
        const char* element;  // null: only the part is checked
    };
    std::string deep, deepEnd;
    for (int i = 0; i < 1001; ++i) {
        deep += "<Canvas>";
        deepEnd += "</Canvas>";
    }
    std::string deepOk, deepOkEnd;
    const std::vector<Row> rows = {
        {"geometry that does not parse", R"(<Path Data="M 0,0 L x" Fill="#000000"/>)", 1003, "Path"},
        {"colour of five digits", R"(<Path Data="M 0,0 L 1,1" Fill="#12345"/>)", 1003, "Path"},
        {"colour with a bad digit", R"(<Path Data="M 0,0 L 1,1" Fill="#12345G"/>)", 1003, "Path"},
        {"scRGB alpha above 1", R"(<Path Data="M 0,0 L 1,1" Fill="sc#2,0,0,0"/>)", 1003, "Path"},
        {"non-finite opacity", R"(<Path Data="M 0,0 L 1,1" Opacity="inf"/>)", 1003, "Path"},
        {"NaN thickness", R"(<Path Data="M 0,0 L 1,1" StrokeThickness="nan"/>)", 1003, "Path"},
        {"negative thickness", R"(<Path Data="M 0,0 L 1,1" StrokeThickness="-1"/>)", 1003, "Path"},
        {"overflowing number", R"(<Path Data="M 0,0 L 1,1" StrokeThickness="1e999"/>)", 1003, "Path"},
        {"negative dash", R"(<Path Data="M 0,0 L 1,1" StrokeDashArray="1 -1"/>)", 1003, "Path"},
        {"matrix of five numbers", R"(<Canvas RenderTransform="1,0,0,1,0"/>)", 1003, "Canvas"},
        {"matrix with a trailing comma", R"(<Canvas RenderTransform="1,0,0,1,0,0,"/>)", 1003, "Canvas"},
        {"locale-style decimal comma", R"(<Path Data="M 0,0 L 1,1" Opacity="0,5"/>)", 1003, "Path"},
        {"unknown line join", R"(<Path Data="M 0,0 L 1,1" StrokeLineJoin="Mitre"/>)", 1003, "Path"},
        {"unknown edge mode", R"(<Canvas RenderOptions.EdgeMode="Fuzzy"/>)", 1003, "Canvas"},
        {"an undefined resource key", R"(<Path Data="{StaticResource g}" Fill="#000000"/>)", 1003, "Path"},
        {"a forward resource key: used before the canvas whose dictionary defines it",
         R"(<Path Data="M 0,0 L 1,1" Fill="{StaticResource k}"/><Canvas><Canvas.Resources><ResourceDictionary>
            <SolidColorBrush x:Key="k" Color="#000000"/></ResourceDictionary></Canvas.Resources></Canvas>)", 1003, "Path"},
        {"a key defined twice", R"(<FixedPage.Resources><ResourceDictionary><SolidColorBrush x:Key="k" Color="#000000"/>
            <SolidColorBrush x:Key="k" Color="#000000"/></ResourceDictionary></FixedPage.Resources>)", 1003,
         "SolidColorBrush"},
        {"a resource without key", R"(<FixedPage.Resources><ResourceDictionary><SolidColorBrush Color="#000000"/>
            </ResourceDictionary></FixedPage.Resources>)", 1003, "SolidColorBrush"},
        {"another markup extension", R"(<Path Data="M 0,0 L 1,1" Fill="{DynamicResource k}"/>)", 1003, "Path"},
        {"page resources after content", R"(<Path Data="M 0,0 L 1,1"/><FixedPage.Resources/>)", 1003,
         "FixedPage.Resources"},
        {"a remote dictionary (not read yet)",
         R"(<FixedPage.Resources><ResourceDictionary Source="/r.dict"/></FixedPage.Resources>)", 1003,
         "ResourceDictionary"},
        {"brush outside a property element", R"(<SolidColorBrush Color="#000000"/>)", 1003, "SolidColorBrush"},
        {"brush without colour", R"(<Path Data="M 0,0 L 1,1"><Path.Fill><SolidColorBrush/></Path.Fill></Path>)", 1003,
         "SolidColorBrush"},
        {"a second opacity mask", R"(<Path Data="M 0,0 L 1,1" OpacityMask="#000000"><Path.OpacityMask>
            <SolidColorBrush Color="#000000"/></Path.OpacityMask></Path>)", 1003, "Path.OpacityMask"},
        {"path inside a path", R"(<Path><Path.Fill><Path/></Path.Fill></Path>)", 1003, "Path"},
        {"glyphs (not read yet)", R"(<Glyphs FontUri="/f.ttf" FontRenderingEmSize="12" OriginX="0" OriginY="0"/>)",
         1003, "Glyphs"},
        {"1,001 nested canvases", deep + deepEnd, 1003, "Canvas"},
        {"figure without start point", R"(<Path><Path.Data><PathGeometry><PathFigure/></PathGeometry></Path.Data></Path>)",
         1003, "PathFigure"},
        {"poly-Bezier of four points",
         R"(<Path><Path.Data><PathGeometry><PathFigure StartPoint="0,0"><PolyBezierSegment Points="1,1 2,2 3,3 4,4"/>
            </PathFigure></PathGeometry></Path.Data></Path>)", 1003, "PolyBezierSegment"},
        {"arc of negative size",
         R"(<Path><Path.Data><PathGeometry><PathFigure StartPoint="0,0"><ArcSegment Point="1,1" Size="-1,1"
            IsLargeArc="false" SweepDirection="Clockwise"/></PathFigure></PathGeometry></Path.Data></Path>)", 1003,
         "ArcSegment"},
        {"arc without sweep direction",
         R"(<Path><Path.Data><PathGeometry><PathFigure StartPoint="0,0"><ArcSegment Point="1,1" Size="1,1"
            IsLargeArc="false"/></PathFigure></PathGeometry></Path.Data></Path>)", 1003, "ArcSegment"},
        {"boolean that is not one", R"(<Path><Path.Data><PathGeometry><PathFigure StartPoint="0,0" IsClosed="yes"/>
            </PathGeometry></Path.Data></Path>)", 1003, "PathFigure"},
        {"unknown fill rule", R"(<Path><Path.Data><PathGeometry FillRule="Winding"/></Path.Data></Path>)", 1003,
         "PathGeometry"},
        {"geometry outside a property element", R"(<PathGeometry Figures="M 0,0 L 1,1"/>)", 1003, "PathGeometry"},
        {"segment outside a figure", R"(<PolyLineSegment Points="1,1"/>)", 1003, "PolyLineSegment"},
        {"Data given twice", R"(<Path Data="M 0,0 L 1,1"><Path.Data><PathGeometry/></Path.Data></Path>)", 1003,
         "Path.Data"},
        {"an element of an unknown namespace", R"(<x:Thing xmlns:x="urn:other"/>)", 1018, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            read(row.body);
            ADD_FAILURE() << "accepted";
        } catch (const KPL::IKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), row.code);
            if (row.code == 1003) EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(0)).c_str()), std::string(kPart));
            if (row.element) EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(1)).c_str()), std::string(row.element));
        }
    }
    // A thousand levels are fine.
    std::string thousand, thousandEnd;
    for (int i = 0; i < 1000; ++i) {
        thousand += "<Canvas>";
        thousandEnd += "</Canvas>";
    }
    EXPECT_EQ(read(thousand + thousandEnd).content.size(), 1u);
}

TEST(XPSValues, NumbersAreReadLocaleFree) {
    struct Row {
        const char* text;
        bool ok;
        double value;
    };
    const Row rows[] = {{"1.5", true, 1.5}, {" -2e3 ", true, -2000}, {"+.25", true, 0.25}, {"1,5", false, 0},
                        {"", false, 0},      {"1.5x", false, 0},     {"inf", false, 0},    {"0x10", false, 0}};
    for (const Row& r : rows) {
        double v = -1;
        EXPECT_EQ(KPL::parseXPSNumber(r.text, v), r.ok) << r.text;
        if (r.ok) EXPECT_EQ(v, r.value) << r.text;
    }
}

}  // namespace TulnOrvo::test
