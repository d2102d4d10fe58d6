// What the page builder stamps on the nodes of a PDF page, through the PDF
// input job: the rendering intent (the content's, else the job's default),
// black point compensation from PDF 2.0 on, and the page's StructParents.
#include <string>
#include <vector>

#include "domdump.h"
#include "dompage.h"
#include "dompath.h"
#include "pdffixture.h"
#include "tulntest.h"

namespace KPL::test {
namespace {

class PdfBuilderTest : public PdfFixtureTest {
protected:
    // The path nodes of the page in document order.
    std::vector<shared_ptr<IDOMPathNode>> paths(const PdfFixture& fixture) {
        std::vector<shared_ptr<IDOMPathNode>> out;
        shared_ptr<IDOMFixedPage> p = page(fixture);
        if (!p) return out;
        DOMNodeVector nodes;
        p->findChildrenOfType(eDOMPathNode, nodes, false);
        for (const auto& n : nodes) out.push_back(objectCast<IDOMPathNode>(n));
        return out;
    }
};

TEST_F(PdfBuilderTest, TheRenderingIntentIsTheContentsElseTheJobsDefault) {
    struct Case {
        const char* content;
        int32_t jobDefault;
        int32_t intent;
    };
    const Case cases[] = {
        {"0 0 10 10 re f", 1, 1},
        {"0 0 10 10 re f", 0, 0},
        {"0 0 10 10 re f", 3, 3},
        {"/Perceptual ri 0 0 10 10 re f", 1, 0},
        {"/Saturation ri 0 0 10 10 re f", 3, 2},
        {"/AbsoluteColorimetric ri 0 0 10 10 re f", 0, 3},
        {"/G gs 0 0 10 10 re f", 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.content) + " / " + std::to_string(c.jobDefault));
        PdfFixture fx;
        fx.content = c.content;
        fx.resources = "/ExtGState << /G << /RI /Saturation >> >>";
        defaultRenderingIntent = c.jobDefault;
        std::vector<shared_ptr<IDOMPathNode>> p = paths(fx);
        ASSERT_EQ(p.size(), 1u) << instance->getMessageLog();
        EXPECT_EQ(p[0]->getRenderingIntent(), c.intent);
    }
    defaultRenderingIntent = 1;
}

// Black point compensation is a PDF 2.0 entry: an older file's nodes never
// carry it, whatever the content says.
TEST_F(PdfBuilderTest, BlackPointCompensationComesWithPdf20Files) {
    struct Case {
        const char* header;
        const char* mode;
        int32_t compensation;
    };
    const Case cases[] = {
        {"%PDF-1.7\n", "/ON", -1},
        {"%PDF-1.7\n", "/OFF", -1},
        {"%PDF-2.0\n", "/ON", 1},
        {"%PDF-2.0\n", "/OFF", 2},
        {"%PDF-2.0\n", "/Default", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.header) + c.mode);
        PdfFixture fx;
        fx.header = c.header;
        fx.content = "/G gs 0 0 10 10 re f 1 0 0 RG 0 0 m 5 5 l S";
        fx.resources = std::string("/ExtGState << /G << /UseBlackPtComp ") + c.mode + " >> >>";
        std::vector<shared_ptr<IDOMPathNode>> p = paths(fx);
        ASSERT_EQ(p.size(), 2u) << instance->getMessageLog();
        for (const auto& node : p) EXPECT_EQ(node->getBlackPointCompensation(), c.compensation);
    }
}

// A page's StructParents, once its marked content has looked it up, is the
// fixed page's "StructParents"; there is no need of a structure tree for that.
TEST_F(PdfBuilderTest, ThePagesStructParentsBecomesItsProperty) {
    struct Case {
        const char* entries;
        const char* content;
        int32_t property;  // -1: none
    };
    const Case cases[] = {
        {"/StructParents 0", "/P <</MCID 0>> BDC 0 0 10 10 re f EMC", 0},
        {"/StructParents 3", "/P <</MCID 0>> BDC 0 0 10 10 re f EMC", 3},
        {"", "/P <</MCID 0>> BDC 0 0 10 10 re f EMC", -1},
        {"/StructParents 2.5", "/P <</MCID 0>> BDC 0 0 10 10 re f EMC", -1},
        {"/StructParents -4", "/P <</MCID 0>> BDC 0 0 10 10 re f EMC", -1},
        // Nothing asked for the keys: they are not read.
        {"/StructParents 2", "/P BMC 0 0 10 10 re f EMC", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entries) + " " + c.content);
        PdfFixture fx;
        fx.pageEntries = c.entries;
        fx.content = c.content;
        shared_ptr<IDOMFixedPage> p = page(fx);
        ASSERT_TRUE(p);
        PValue v;
        const bool has = p->getProperty("StructParents", v) && v.getTag() == PValue::kInt;
        EXPECT_EQ(has ? v.getInt() : -1, c.property);
    }
}

// A text object or marked content the content never closes ends with the
// page: what it painted stays.
TEST_F(PdfBuilderTest, ContentLeftOpenEndsWithThePage) {
    const char* const kContents[] = {
        "BT /F1 12 Tf 10 10 Td (Hi) Tj",
        "/P BMC 0 0 10 10 re f",
        "/P BMC BT /F1 12 Tf 10 10 Td (Hi) Tj",
    };
    for (const char* content : kContents) {
        SCOPED_TRACE(content);
        PdfFixture fx;
        fx.content = content;
        fx.resources = "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >>";
        shared_ptr<IDOMFixedPage> p = page(fx);
        ASSERT_TRUE(p) << instance->getMessageLog();
        DOMNodeVector marks, glyphs;
        p->findChildrenOfType(eDOMPathNode, marks, false);
        p->findChildrenOfType(eDOMGlyphsNode, glyphs, false);
        EXPECT_EQ(marks.size() + glyphs.size(), 1u) << dumpDOMTree(p.get());
    }
}

}  // namespace
}  // namespace KPL::test
