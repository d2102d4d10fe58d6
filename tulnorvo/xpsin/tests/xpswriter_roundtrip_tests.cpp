// Packages written by the XPS package writer, and packages it copied from
// them, read back by the XPS input: documents, pages, sizes and content.
#include <string>
#include <vector>

#include "dompath.h"
#include "kplstream.h"
#include "roottest.h"
#include "tulnio.h"
#include "xpsinput.h"
#include "xpsoutpackage.h"

namespace TulnOrvo::test {

namespace {

// Writes small XPS and OpenXPS packages with the package writer and checks that the XPS input
// reads back the same documents and pages. The write helper builds a package from lists of page
// widths and commits it; the read helper opens that file and returns the widths it finds, checking
// height and stroke on the way. Each page has its own width within a package, so comparing the
// nested lists also proves page order and which document a page belongs to.
class XPSWriterRoundTripTest : public RootTest {
protected:
    // Documents of the given page widths; each page is 200 high and strokes one line.
    void write(const std::string& path, bool openXps, const std::vector<std::vector<int>>& documents) {
        KPL::shared_ptr<IXPSPackage> package =
            CXPSPackage::create(root, openXps, KPL::IOutputStream::createToFile(f(), path, 0));
        const std::string ns = openXps ? "http://schemas.openxps.org/oxps/v1.0" : "http://schemas.microsoft.com/xps/2005/06";
        for (const std::vector<int>& widths : documents) {
            KPL::shared_ptr<IXPSFixedDocumentPart> document = package->getDocumentSequence()->addDocument();
            for (int width : widths) {
                KPL::shared_ptr<IXPSFixedPagePart> page = document->addPage(nullptr);
                std::string markup = "<FixedPage xmlns=\"" + ns + "\" Width=\"" + std::to_string(width) +
                                     "\" Height=\"200\" xml:lang=\"und\">\n\t<Path Data=\"M 10,10 L 100,100\" "
                                     "Stroke=\"#FF000000\" StrokeThickness=\"2\"/>\n</FixedPage>\n";
                // A failed assertion leaves this helper alone, not the calling test, so the
                // package stays uncommitted and the comparison after it still runs.
                ASSERT_TRUE(page->getOutputStream()->completeWrite(markup.data(), uint32_t(markup.size())));
                page->releaseOutputStream();
                // The ampersand makes the name one that must be escaped wherever it is written
                // into XML.
                page->addLinkTarget("target&1");
            }
        }
        package->commit();
    }
    std::vector<std::vector<double>> read(const std::string& path, bool openXps) {
        KPL::shared_ptr<IInput> input = IInput::create(root, openXps ? eFormatOpenXPS : eFormatXPS, nullptr);
        KPL::shared_ptr<IDocumentAssembly> assembly = input->open(std::string_view(path));
        std::vector<std::vector<double>> out;
        for (uint32_t d = 0; d < assembly->getNumDocuments(); ++d) {
            KPL::shared_ptr<IDocument> document = assembly->getDocument(d);
            // The row is added before the pages are visited, so a document without pages would
            // show up as an empty list instead of vanishing.
            out.emplace_back();
            for (uint32_t p = 0; p < document->getNumPages(); ++p) {
                KPL::shared_ptr<IPage> page = document->getPage(p);
                EXPECT_EQ(page->getHeight(), 200);
                auto line = KPL::objectCast<KPL::IDOMPathNode>(page->getContent()->getFirstChild());
                EXPECT_TRUE(line && line->getStroke()) << d << "/" << p;
                out.back().push_back(page->getWidth());
            }
        }
        return out;
    }
};

}  // namespace

TEST_F(XPSWriterRoundTripTest, WrittenPackagesReadBack) {
    for (bool openXps : {false, true}) {
        SCOPED_TRACE(openXps ? "OpenXPS" : "XPS");
        const std::string path = scratch.sub(openXps ? "written.oxps" : "written.xps");
        write(path, openXps, {{300, 310}, {320}});
        EXPECT_EQ(read(path, openXps), (std::vector<std::vector<double>>{{300, 310}, {320}}));
    }
}

TEST_F(XPSWriterRoundTripTest, CopiedPackagesReadBack) {
    for (bool openXps : {false, true}) {
        for (bool inPlace : {false, true}) {
            SCOPED_TRACE(std::string(openXps ? "OpenXPS" : "XPS") + (inPlace ? " in place" : ""));
            // Both names are reused in each of the four rounds, so every round writes its source
            // and copy anew.
            const std::string source = scratch.sub("source.xps"), copy = scratch.sub("copy.xps");
            write(source, openXps, {{300, 310, 330}, {320}});
            {
                // The block ends the package's lifetime here before the copy is opened for
                // reading.
                KPL::shared_ptr<IXPSPackage> package =
                    CXPSPackage::createFromPackage(root, openXps, KPL::IInputStream::createFromFile(f(), source),
                                                   KPL::IOutputStream::createToFile(f(), copy, 0), inPlace);
                KPL::shared_ptr<IXPSFixedDocumentPart> first = package->getDocumentSequence()->getDocument(0);
                first->removePage(1);
                // Indexes count from 0 and follow the removal: 300, 310, 330 becomes 300, 330 once
                // page 1 is gone, and moving page 1 to 0 gives 330, 300. The second document is
                // left alone and must come through as 320.
                first->movePage(1, 0);
                package->commit();
            }
            EXPECT_EQ(read(copy, openXps), (std::vector<std::vector<double>>{{330, 300}, {320}}));
        }
    }
}

}  // namespace TulnOrvo::test
