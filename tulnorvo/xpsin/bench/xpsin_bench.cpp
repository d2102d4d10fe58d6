// FixedPage markup to a finished DOM page: a generated page of 10,000 paths
// (abbreviated and element geometry, attribute and resource brushes, image
// brushes, strokes with dashes, nested canvases) and 2,000 glyph runs, inside
// the generated content package whose font and image every page shares (as
// the pages of one package do: they are read once). Pages per second are the
// items per second.
#include <benchmark/benchmark.h>

#include <string>

#include "dompage.h"
#include "kplstream.h"
#include "tulnorvo.h"
#include "xpspackage.h"

namespace {

// Makes the same text on each call, with no random part, so runs can be compared. The loops give
// 100 canvases of 100 paths and 20 glyph runs each, which are the 10,000 paths and 2,000 runs of
// the page.
std::string pageMarkup() {
    std::string m =
        "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" "
        "xmlns:x=\"http://schemas.microsoft.com/xps/2005/06/resourcedictionary-key\" Width=\"816\" Height=\"1056\">"
        "<FixedPage.Resources><ResourceDictionary><SolidColorBrush x:Key=\"ink\" Color=\"#204080\"/>"
        "<PathGeometry x:Key=\"box\" Figures=\"M 0,0 L 8,0 8,8 0,8 Z\"/></ResourceDictionary></FixedPage.Resources>";
    for (int c = 0; c < 100; ++c) {
        // The canvases form a grid ten wide: c = 37 is moved by 37 % 10 * 80 = 560 across and 37 /
        // 10 * 100 = 300 down.
        m += "<Canvas RenderTransform=\"1,0,0,1," + std::to_string(c % 10 * 80) + "," + std::to_string(c / 10 * 100) +
             "\" Opacity=\"0.9\">";
        for (int i = 0; i < 100; ++i) {
            // The paths of a canvas use the same scheme with smaller steps: i = 37 gives x = 56
            // and y = 30.
            const std::string x = std::to_string(i % 10 * 8), y = std::to_string(i / 10 * 10);
            // Four kinds in turn, so each canvas has 25 of each.
            switch (i % 4) {
            case 0:
                m += "<Path Data=\"M " + x + "," + y + " L " + x + ",9 C 1,2 3,4 5,6 Z\" Fill=\"#80FF0000\"/>";
                break;
            case 1:
                m += "<Path Data=\"{StaticResource box}\" Fill=\"{StaticResource ink}\" RenderTransform=\"1,0,0,1," + x +
                     "," + y + "\"/>";
                break;
            case 2:
                // Only i = 2, 22, 42, 62 and 82 pass this test, so a canvas has 5 image brushes
                // and 20 dashed strokes from this case.
                m += i % 20 == 2 ? "<Path Data=\"M 0,0 L " + x + "," + y + " 0," + y + " Z\"><Path.Fill><ImageBrush "
                                   "ImageSource=\"/Resources/Images/picture.jpg\" Viewbox=\"0,0,64,32\" Viewport=\"0,0,"
                                   "8,4\"/></Path.Fill></Path>"
                                 : "<Path Data=\"M 0,0 L " + x + "," + y + "\" Stroke=\"sc#0.5,0.2,0.4\" "
                                   "StrokeThickness=\"1.5\" StrokeDashArray=\"2 1\" StrokeLineJoin=\"Round\"/>";
                break;
            default:
                m += "<Path Fill=\"#00FF00\"><Path.Data><PathGeometry><PathFigure StartPoint=\"" + x + "," + y +
                     "\" IsClosed=\"true\"><PolyLineSegment Points=\"4,0 4,4\"/><ArcSegment Point=\"0,0\" Size=\"2,2\" "
                     "IsLargeArc=\"false\" SweepDirection=\"Clockwise\"/></PathFigure></PathGeometry></Path.Data></Path>";
            }
        }
        for (int g = 0; g < 20; ++g)
            m += "<Glyphs FontUri=\"/Resources/Fonts/DejaVuSans.ttf\" FontRenderingEmSize=\"9\" OriginX=\"0\" OriginY=\"" +
                 std::to_string(g * 5) + "\" UnicodeString=\"Glyph run " + std::to_string(g) +
                 "\" Indices=\";;,60;;;,40,0,5\" Fill=\"#000000\"/>";
        m += "</Canvas>";
    }
    return m + "</FixedPage>";
}

void BM_FixedPageToDOM(benchmark::State& state) {
    // Static, because the benchmark library may call this function several times while it settles
    // the number of iterations; the root is then made once.
    static KPL::shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    const std::string markup = pageMarkup();
    KPL::CXPSPackage package(root.get());
    package.open(KPL::IInputStream::createFromFile(root.get(), ORVO_XPS_PACKAGES "/content.xps"));
    // Lives outside the loop, like the package, so what one iteration leaves in it is there for
    // the next.
    KPL::XPSSharedResources shared;
    for (auto _ : state) {
        // The part and its stream are made anew each time, so every iteration reads the markup
        // from its start. The markup itself is built before the loop and its making is not timed.
        std::vector<KPL::shared_ptr<KPL::IXPSPart>> parts{KPL::makeObject<KPL::CXPSPart>(
            "/p.fpage", KPL::IInputStream::createFromMemory(root.get(), markup.data(), int32_t(markup.size()), false, false))};
        KPL::CXPSPackage::PageInfo info =
            KPL::CXPSPackage::readFixedPageParts(root.get(), false, parts, "/p.fpage", &package, &shared);
        KPL::shared_ptr<KPL::IDOMFixedPage> page = KPL::IDOMFixedPage::create(root.get(), info.width, info.height);
        for (const auto& node : info.content) page->appendChild(node);
        // Keeps the compiler from dropping the page as an unused result. The page is also released
        // within the iteration, so that cost is part of the time.
        benchmark::DoNotOptimize(page);
    }
    state.SetItemsProcessed(state.iterations());
    // Counts the page markup only; the bytes of the font and the image are not in this rate.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(markup.size()));
}
BENCHMARK(BM_FixedPageToDOM)->Unit(benchmark::kMillisecond);

}  // namespace
