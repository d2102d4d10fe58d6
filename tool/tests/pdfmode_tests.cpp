// The PDF mode over the doubles: the writer's calls per document, the image
// pages it is given, the 16-bit re-encoding and the refusals.
#include "dombrush.h"
#include "dompath.h"
#include "dompdfimage.h"
#include "kplimageframe.h"
#include "tooldoubles.h"
#include "tulnorvo.h"

namespace tooltest {
namespace {

// The SDK root whose factory and session the 16-bit pages need (their PDF
// images decode only through it).
const KPL::shared_ptr<TulnOrvo::ITulnOrvo>& sdkRoot() {
    static const KPL::shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create({}, {}, {});
    return root;
}

KPL::shared_ptr<CFakeRoot> suiteRoot(std::vector<CFakeDocument> documents) {
    KPL::shared_ptr<CFakeRoot> root = KPL::makeObject<CFakeRoot>();
    root->factory = sdkRoot().get();
    root->session = sdkRoot();
    root->job.title = kSuiteTitle;
    root->job.documents = std::move(documents);
    return root;
}

struct CImagePage {
    KPL::shared_ptr<KPL::IDOMPathNode> path;
    KPL::shared_ptr<KPL::IDOMImageBrush> brush;
    KPL::shared_ptr<KPL::IDOMImage> image;
};

CImagePage parts(const KPL::shared_ptr<KPL::IDOMFixedPage>& page) {
    CImagePage p;
    p.path = KPL::dynamicCast<KPL::IDOMPathNode>(page->getFirstChild());
    EXPECT_TRUE(p.path);
    EXPECT_FALSE(p.path && p.path->getNextSibling());  // one node only
    if (p.path) p.brush = KPL::dynamicCast<KPL::IDOMImageBrush>(p.path->getFill());
    EXPECT_TRUE(p.brush);
    if (p.brush) p.image = p.brush->getImage();
    return p;
}

TEST(PDFModeTest, DocumentsAndTheirFirstTenPages) {
    KPL::shared_ptr<CFakeRoot> root = suiteRoot({pages(12), pages(3)});
    CTempDir dir;
    const CRunResult run = runWith(root, {"in.pdf", dir.file("out.pdf"), "res=10"});
    ASSERT_EQ(run.code, 0) << run.err;
    std::vector<std::string> expected{"open " + dir.file("out.pdf"), "begin 0"};
    for (int i = 0; i < 10; ++i) expected.push_back("page");
    expected.insert(expected.end(), {"end", "begin 1", "page", "page", "page", "end", "finish"});
    EXPECT_EQ(root->writerCalls(), expected);
    EXPECT_EQ(root->writtenPages().size(), 13u);
    EXPECT_EQ(root->renderCalls().size(), 13u);
    EXPECT_EQ(root->releasedPages(), 13u);
    // One renderer on the automatic device; no timing lines.
    EXPECT_EQ(root->createdRenderers(), std::vector<int32_t>{-1});
    EXPECT_EQ(run.out.find("Render"), std::string::npos) << run.out;
}

TEST(PDFModeTest, LetterPageAt72Dpi) {
    const Rect letter{0, 0, 816, 1056};
    KPL::shared_ptr<CFakeRoot> root = suiteRoot({pages(1, letter)});
    CTempDir dir;
    ASSERT_EQ(runWith(root, {"in.pdf", dir.file("OUT.PDF"), "res=72"}).code, 0);  // upper case too
    ASSERT_EQ(root->renderCalls().size(), 1u);
    const CRenderCall call = root->renderCalls()[0];
    EXPECT_EQ(call.width, 612u);
    EXPECT_EQ(call.height, 792u);
    EXPECT_EQ(call.depth, 8);
    EXPECT_EQ(call.sourceRect, letter);
    ASSERT_EQ(root->writtenPages().size(), 1u);
    const KPL::shared_ptr<KPL::IDOMFixedPage> page = root->writtenPages()[0];
    // The content's size (the fake content is 816 x 1056) and the crop box.
    EXPECT_DOUBLE_EQ(page->getWidth(), 816);
    EXPECT_DOUBLE_EQ(page->getHeight(), 1056);
    EXPECT_EQ(page->getCropBox(), letter);
    const CImagePage p = parts(page);
    ASSERT_TRUE(p.image);
    // Depth 8: the rendered image itself, over exactly the crop box.
    ASSERT_EQ(root->renderedImages().size(), 1u);
    EXPECT_EQ(p.image.get(), root->renderedImages()[0].get());
    EXPECT_EQ(p.brush->getViewport(), letter);
    KPL::RectTmpl<double> bounds;
    p.path->getGeometry()->getBounds(bounds, true);
    EXPECT_EQ(bounds, letter);
    EXPECT_FLOAT_EQ(p.path->getOpacity(), 1.0f);
}

TEST(PDFModeTest, SixteenBitRowsAreReencoded) {
    struct Case {
        const char* space;
        uint32_t components;
    } cases[] = {{"cmyk", 4}, {"rgb", 3}, {"gray", 1}};
    for (const Case& c : cases) {
        KPL::shared_ptr<CFakeRoot> root = suiteRoot({pages(1, {0, 0, 96, 48})});
        CTempDir dir;
        const CRunResult run = runWith(root, {"in.pdf", dir.file("out.pdf"), "res=30", "depth=16",
                                              std::string("processspace=") + c.space});
        ASSERT_EQ(run.code, 0) << run.err;
        ASSERT_EQ(root->writtenPages().size(), 1u);
        const CImagePage p = parts(root->writtenPages()[0]);
        auto pdf = KPL::dynamicCast<KPL::IDOMPDFImage>(p.image);
        ASSERT_TRUE(pdf) << c.space;
        EXPECT_EQ(pdf->getBitsPerComponent(), 16);
        EXPECT_EQ(pdf->getColorSpace()->getNumComponents(), c.components);
        // Read back: components x width x 2 bytes a row, the rendered samples high byte first.
        KPL::shared_ptr<KPL::IImageFrame> frame = pdf->getImageFrame(root->getClassFactory());
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->getWidth(), 30u);
        ASSERT_EQ(frame->getHeight(), 15u);
        ASSERT_EQ(frame->getRawBytesPerRow(), c.components * 30 * 2);
        std::vector<uint8_t> row(frame->getRawBytesPerRow());
        for (uint32_t y = 0; y < 15; ++y) {
            frame->readScanLine(row.data(), row.size());
            for (uint32_t x = 0; x < 30; ++x)
                for (uint32_t k = 0; k < c.components; ++k) {
                    const uint16_t v = CFakeRoot::sample(0, x, y, k);
                    const size_t at = (size_t(x) * c.components + k) * 2;
                    ASSERT_EQ(row[at] << 8 | row[at + 1], v) << c.space << " " << x << "," << y << "," << k;
                }
        }
    }
}

TEST(PDFModeTest, SixteenBitsWithAlphaAreRefused) {
    KPL::shared_ptr<CFakeRoot> root = suiteRoot({pages(2)});
    CTempDir dir;
    const CRunResult run = runWith(root, {"in.pdf", dir.file("out.pdf"), "depth=16", "alpha=true"});
    EXPECT_EQ(run.code, 99);
    EXPECT_NE(run.err.find("Can't write a 16 bit PDF with an alpha channel"), std::string::npos) << run.err;
    // Before the file is made and the first page is rendered.
    EXPECT_TRUE(root->writerCalls().empty());
    EXPECT_TRUE(root->renderCalls().empty());
    // Alpha at 8 bits and 16 bits without alpha are written.
    for (const char* depth : {"depth=8", "depth=16"}) {
        KPL::shared_ptr<CFakeRoot> other = suiteRoot({pages(1)});
        const bool alpha = std::string(depth) == "depth=8";
        EXPECT_EQ(runWith(other, {"in.pdf", dir.file("out.pdf"), depth, alpha ? "alpha=true" : "alpha=false"}).code, 0)
            << depth;
        EXPECT_EQ(other->writtenPages().size(), 1u) << depth;
    }
}

TEST(PDFModeTest, AFailingPageEndsTheMode) {
    KPL::shared_ptr<CFakeRoot> root = suiteRoot({pages(3)});
    root->failingPages = {1};
    CTempDir dir;
    const CRunResult run = runWith(root, {"in.pdf", dir.file("out.pdf"), "res=10"});
    EXPECT_EQ(run.code, 99);
    // No recovery per page: the writer is left unfinished.
    EXPECT_EQ(root->writerCalls(), (std::vector<std::string>{"open " + dir.file("out.pdf"), "begin 0", "page"}));
}

}  // namespace
}  // namespace tooltest
