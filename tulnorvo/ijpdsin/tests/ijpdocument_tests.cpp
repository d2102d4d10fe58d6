// The IJPDS document's page content and page metadata: both built
// together by the parser, the metadata kept with the page until its next
// fixed page, and a fixed page handed out as a copy.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "domdump.h"
#include "ijpin.h"
#include "kplerror.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

class IjpdsDocumentTest : public RootTest {
protected:
    KPL::shared_ptr<CIJPSource> open(const std::string& job) {
        std::ifstream in(std::string(ORVO_IJPDS_JOBS) + "/" + job + ".ijp", std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        bytes.push_back(std::make_unique<std::string>(s.str()));
        EXPECT_FALSE(bytes.back()->empty()) << job;
        KPL::shared_ptr<KPL::IInputStream> stream =
            KPL::IInputStream::createFromMemory(f(), bytes.back()->data(), int32_t(bytes.back()->size()), false, false);
        return CIJPSource::create(root, nullptr, stream, IJPConfig::create());
    }
    std::vector<std::unique_ptr<std::string>> bytes;
};

// Page 0 of the job leaves its length open: drawn, it is 180 rows, not 3300.
TEST_F(IjpdsDocumentTest, PageMetadataDescribesThePageAsDrawn) {
    KPL::shared_ptr<CIJPSource> source = open("fit");
    KPL::shared_ptr<CPageLevelMetadata> metadata = source->getPageLevelMetadata(0, 0);
    ASSERT_TRUE(metadata);
    KPL::shared_ptr<KPL::IDOMFixedPage> page = source->getFixedPage(0, 0);
    ASSERT_TRUE(page);
    EXPECT_DOUBLE_EQ(page->getHeight(), 180.0 / 300 * 96);
    EXPECT_DOUBLE_EQ(metadata->boxes.cropBox.width, page->getWidth());
    EXPECT_DOUBLE_EQ(metadata->boxes.cropBox.height, page->getHeight());
    EXPECT_DOUBLE_EQ(metadata->boxes.mediaBox.height, page->getHeight() * 72 / 96);
    EXPECT_TRUE(metadata->jobTicket);
}

TEST_F(IjpdsDocumentTest, PageMetadataStaysWithThePageUntilItsNextFixedPage) {
    KPL::shared_ptr<CIJPSource> source = open("marks");
    KPL::shared_ptr<CPageLevelMetadata> first = source->getPageLevelMetadata(0, 0);
    // Built once: asked again, the same metadata (and the same page id).
    EXPECT_EQ(source->getPageLevelMetadata(0, 0).get(), first.get());
    // The fixed page after it is the content built with that metadata.
    KPL::shared_ptr<KPL::IDOMFixedPage> a = source->getFixedPage(0, 0);
    ASSERT_TRUE(a);
    // Handing the page out resets it: its metadata is built afresh with the next content.
    KPL::shared_ptr<CPageLevelMetadata> again = source->getPageLevelMetadata(0, 0);
    ASSERT_TRUE(again);
    EXPECT_NE(again.get(), first.get());
    EXPECT_NE(again->pageId, first->pageId);
    KPL::shared_ptr<KPL::IDOMFixedPage> b = source->getFixedPage(0, 0);
    ASSERT_TRUE(b);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(std::string(KPL::dumpDOMTree(a.get())), std::string(KPL::dumpDOMTree(b.get())));
    // A raster asked for after the metadata is drawn, not the dropped one.
    KPL::shared_ptr<CPageLevelMetadata> third = source->getPageLevelMetadata(0, 1);
    ASSERT_TRUE(third);
    KPL::shared_ptr<IRaster> r = KPL::dynamicCast<IRaster>(source->getPageRaster(0, 1));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->isBlank());
}

TEST_F(IjpdsDocumentTest, TheDocumentTicketOfDeclarationsAloneIsNotAttached) {
    KPL::shared_ptr<CIJPSource> source = open("marks");
    KPL::shared_ptr<CDocumentLevelMetadata> metadata = source->getDocumentLevelMetadata(0);
    ASSERT_TRUE(metadata);
    EXPECT_FALSE(metadata->jobTicket);
}

TEST_F(IjpdsDocumentTest, PageMetadataOfAPageTheJobLacksIsRefused) {
    KPL::shared_ptr<CIJPSource> source = open("marks");
    int code = 0;
    try {
        source->getPageLevelMetadata(0, 5);
    } catch (const KPL::IKPLError& e) {
        code = e.getErrorCode();
    }
    EXPECT_EQ(code, KPL::KPL_ERR_PAGE_NOT_FOUND);
}

}  // namespace
}  // namespace TulnOrvo::test
