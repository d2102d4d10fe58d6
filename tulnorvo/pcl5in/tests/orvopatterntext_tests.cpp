// Characters painted with a pattern: each holds a run of its own, and the
// runs on one set of axes carry one and the same brush, so that the
// pattern's phase is the page's from one character to the next and an
// output that shares equal patterns can share it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dombrush.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompath.h"
#include "orvodevice.h"
#include "pcl5input.h"
#include "pcl5interp.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

const std::string E = "\x1b";

class OrvoPatternTextTest : public RootTest {
protected:
    struct Mark {
        KPL::shared_ptr<KPL::IDOMGlyphs> glyphs;
        KPL::shared_ptr<KPL::IDOMPathNode> cells;  // the white cells under it, in the opaque source mode
    };
    std::vector<Mark> run(const std::string& bytes) {
        jobs.push_back(std::make_unique<std::string>(bytes));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        CPcl5Interpreter interpreter(f(), p, Pcl5JobDefaults());
        interpreter.parsePages();
        std::vector<Mark> marks;
        auto page = interpreter.device().takeCompletedPage();
        if (!page) return marks;
        KPL::shared_ptr<KPL::IDOMPathNode> cells;
        std::function<void(const KPL::shared_ptr<KPL::IDOMNode>&)> walk = [&](const KPL::shared_ptr<KPL::IDOMNode>& first) {
            for (auto n = first; n; n = n->getNextSibling()) {
                if (auto c = KPL::dynamicCast<KPL::IDOMPathNode>(n)) cells = c;
                if (auto g = KPL::dynamicCast<KPL::IDOMGlyphs>(n)) {
                    marks.push_back({g, cells});
                    cells = nullptr;
                }
                if (auto g = KPL::dynamicCast<KPL::IDOMGroup>(n)) walk(g->getFirstChild());
            }
        };
        walk(page->getFirstChild());
        return marks;
    }
    std::vector<std::unique_ptr<std::string>> jobs;
};

KPL::CTransformMatrix<double> brushTransformOf(const KPL::shared_ptr<KPL::IDOMGlyphs>& g) {
    auto* t = dynamic_cast<KPL::IDOMTransformableBrush*>(g->getFill().get());
    return t ? t->getBrushTransform() : KPL::CTransformMatrix<double>();
}

TEST_F(OrvoPatternTextTest, RunsOnOneSetOfAxesShareTheirBrush) {
    const std::string user = E + "*c7G" + E + "*c16W" + std::string("\x00\x00\x01\x00\x00\x08\x00\x08", 8) +
                             std::string("\xF0\xF0\xF0\xF0\x0F\x0F\x0F\x0F", 8);
    struct Case {
        const char* what;
        std::string setup;
        bool cells;
    };
    const Case cases[] = {
        {"shading", E + "*c25G" + E + "*v2T", false},
        {"cross-hatch", E + "*c3G" + E + "*v3T", false},
        {"user pattern", user + E + "*v4T", false},
        {"shading, rotated print direction", E + "&a90P" + E + "*c25G" + E + "*v2T", false},
        {"shading in the opaque source mode", E + "*c25G" + E + "*v2T" + E + "*v1N", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Mark> marks = run(E + "E" + E + "*p300x300Y" + c.setup + "BAH" + E + "E");
        ASSERT_EQ(marks.size(), 3u);
        const KPL::CTransformMatrix<double> t0 = marks[0].glyphs->getTransform();
        const KPL::CTransformMatrix<double> b0 = brushTransformOf(marks[0].glyphs);
        ASSERT_TRUE(dynamic_cast<KPL::IDOMTransformableBrush*>(marks[0].glyphs->getFill().get()));
        std::vector<KPL::RectTmpl<double>> boxes;
        for (const Mark& m : marks) {
            // One transform and one brush, exactly; the characters apart by their origins.
            EXPECT_TRUE(m.glyphs->getTransform() == t0);
            EXPECT_TRUE(brushTransformOf(m.glyphs) == b0);
            const KPL::RectTmpl<double> box = m.glyphs->getBounds(true, false);
            for (const KPL::RectTmpl<double>& b : boxes) EXPECT_FALSE(b.x == box.x && b.y == box.y);
            boxes.push_back(box);
            ASSERT_EQ(bool(m.cells), c.cells);
            if (!c.cells) continue;
            // The white cells lie under their character.
            const KPL::RectTmpl<double> cell = m.cells->getBounds(true, false);
            EXPECT_LT(cell.x, box.x + box.width);
            EXPECT_GT(cell.x + cell.width, box.x);
            EXPECT_LT(cell.y, box.y + box.height);
            EXPECT_GT(cell.y + cell.height, box.y);
        }
    }
}

}  // namespace
}  // namespace TulnOrvo::test
