// The PCL XL output: factory, options, the chain and its own cropper call,
// and the writer against a band renderer double, read back by the test
// reader of the binary stream.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>

#include "assembly.h"
#include "domgroup.h"
#include "kplerror.h"
#include "page.h"
#include "pclxldecoder.h"
#include "pclxloutput.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// Returns 0 when nothing is thrown, so 0 stands for success in the tables below. An exception of
// another type passes through and fails the test.
int errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const KPL::IKPLError& e) {
        return e.getErrorCode();
    }
    return 0;
}

// Lets a test raise the abort at a chosen point between two calls to the writer.
class CTestAbort : public IAbort {
public:
    bool isAborted() override { return aborted.load(); }
    std::atomic<bool> aborted{false};
};

// Keeps everything written in bytes, which stays readable after close. It starts out open, so
// tests can hand it to a writer without calling open.
class CBytesStream : public KPL::IOutputStream {
public:
    KPL::CClassID getClassID() const override { return {}; }
    bool init(const KPL::CClassParams&) override { return false; }
    bool clone(KPL::shared_ptr<KPL::IKPLObject>&, KPL::IKPLClassFactory*) const override { return false; }
    void open() override { opened = true; }
    void close() override { opened = false; }
    bool isOpen() const override { return opened; }
    int64_t getPos() const override { return int64_t(bytes.size()); }
    int32_t write(const void* data, uint32_t length) override {
        bytes.append(static_cast<const char*>(data), length);
        return int32_t(length);
    }
    void flush() override {}
    bool opened = true;
    std::string bytes;
};

// Paints from a function of page coordinates that returns 0xRRGGBB. With an empty function the
// buffer is left as the caller filled it, so such a page shows the writer's own background.
class CDoubleRenderer : public IPCLBandRenderer {
public:
    explicit CDoubleRenderer(std::function<uint32_t(uint32_t, uint32_t)> paint) : m_paint(std::move(paint)) {}
    void renderBand(const KPL::shared_ptr<KPL::IDOMFixedPage>&, uint32_t width, uint32_t, uint32_t top, uint32_t rows,
                    uint8_t* buffer, size_t stride) override {
        if (!m_paint) return;
        for (uint32_t r = 0; r < rows; ++r)
            for (uint32_t x = 0; x < width; ++x) {
                // top + r is the line on the page, so a pattern carries on across bands and a band
                // placed wrongly shows up as wrong pixels.
                const uint32_t c = m_paint(x, top + r);
                uint8_t* p = buffer + r * stride + x * 3;
                p[0] = uint8_t(c >> 16);
                p[1] = uint8_t(c >> 8);
                p[2] = uint8_t(c);
            }
    }

private:
    std::function<uint32_t(uint32_t, uint32_t)> m_paint;
};

class PCLXLTest : public RootTest {
protected:
    // Starts with the renderer that paints nothing; tests that need content call usePaint again,
    // which replaces the factory.
    PCLXLTest() : output(CPCLXLOutput::create(root, nullptr)) { usePaint({}); }
    // The factory is set outside this object and would outlive it, so it is cleared for the tests
    // that follow.
    ~PCLXLTest() override { setPCLBandRendererFactory({}); }

    // paint is captured by value, so each renderer the factory makes has its own copy and does not
    // depend on the caller's variable.
    void usePaint(std::function<uint32_t(uint32_t, uint32_t)> paint) {
        setPCLBandRendererFactory(
            [paint](const KPL::shared_ptr<ITulnOrvo>&) { return std::make_unique<CDoubleRenderer>(paint); });
    }
    // Takes points. The content is measured in 1/96 inch, so 144 points become 192 there, while
    // the media box keeps points.
    KPL::shared_ptr<IPage> pageOf(double w, double h) {
        KPL::shared_ptr<IPage> page = IPage::create(root);
        KPL::shared_ptr<KPL::IDOMFixedPage> content = page->edit();
        content->setWidth(w * 96 / 72);
        content->setHeight(h * 96 / 72);
        content->appendChild(KPL::IDOMGroup::create(f(), {}, nullptr));
        dynamic_cast<CPage*>(page.get())->getWritablePageLevelMetadata()->boxes.mediaBox = {0, 0, w, h};
        return page;
    }
    // An empty list gives a document without pages, enough to open a writer that is then handed
    // single pages.
    KPL::shared_ptr<IDocument> documentOf(std::vector<std::pair<double, double>> sizes) {
        KPL::shared_ptr<IDocument> d = IDocument::create(root, nullptr);
        for (auto [w, h] : sizes) d->appendPage(pageOf(w, h), nullptr);
        return d;
    }
    KPL::shared_ptr<IDocumentAssembly> assemblyOf(const KPL::CKPLVector<KPL::shared_ptr<IDocument>, 1>& documents) {
        KPL::shared_ptr<CDocAssembly> a = KPL::makeObject<CDocAssembly>();
        a->initFromDocuments(root, nullptr, nullptr, documents, nullptr, nullptr);
        return a;
    }
    // Runs a complete job into a fresh stream, so calls within one test do not add to each other's
    // bytes.
    std::string write(const KPL::shared_ptr<IDocumentAssembly>& assembly) {
        auto stream = KPL::makeObject<CBytesStream>();
        output->writeAssembly(assembly, stream);
        return stream->bytes;
    }

    KPL::shared_ptr<CPCLXLOutput> output;
};

// Each int becomes one byte, so zeros can be listed freely; a string literal would end at the
// first one.
std::string hex(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += char(b);
    return s;
}

TEST_F(PCLXLTest, FactoryMakesTheOutputForCode6AndRefusesAForeignRoot) {
    KPL::shared_ptr<IOutput> made = IOutput::create(root, eFormatPCLXL, nullptr);
    EXPECT_TRUE(dynamic_cast<CPCLXLOutput*>(made.get()));
    EXPECT_EQ(errorOf([&] { CPCLXLOutput::create(nullptr, nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    // Parameter names match whatever their case. 72 and 301 are refused as resolutions and colour
    // as a name.
    for (auto [key, value, error] : std::vector<std::tuple<const char*, const char*, int>>{
             {"Resolution", "600", 0}, {"resolution", "72", 110}, {"resolution", "301", 110},
             {"ALLOWEDPERMISSIONS", "2052", 0}, {"colour", "rgb", 110}}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(errorOf([&] { output->setParameter(key, value); }), error);
    }
    // Still 600 after the two refused resolutions: a refused value leaves the setting alone.
    EXPECT_EQ(output->snapshot().resolution, 600u);
    EXPECT_EQ(output->snapshot().allowedPermissions, 2052u);
    EXPECT_EQ(errorOf([&] { output->setPreset("Preserve"); }), KPL::KPL_ERR_CONFIGURATION);
}

TEST_F(PCLXLTest, TwoByTwoPageIsByteExactAndDecodes) {
    // Four different colours, so swapped rows, columns or channels would each change the bytes.
    usePaint([](uint32_t x, uint32_t y) {
        static const uint32_t c[2][2] = {{0xFF0000, 0x00FF00}, {0x0000FF, 0xFFFFFF}};
        return c[y][x];
    });
    output->setParameter("resolution", "75");
    // 1.92 points at 75 dpi are 1.92 / 72 * 75 = 2 pixels.
    const std::string bytes = write(assemblyOf({documentOf({{1.92, 1.92}})}));
    // Ends with the type tag of the media size. The 8 bytes after it are two floats, compared with
    // a tolerance further down instead of byte by byte.
    const std::string session = ") HP-PCL XL;2;0\n" +
                                hex({0xD1, 75, 0, 75, 0, 0xF8, 0x89, 0xC0, 0, 0xF8, 0x86, 0xC0, 0, 0xF8, 0x8F, 0x41,
                                     0xC0, 0, 0xF8, 0x88, 0xC0, 1, 0xF8, 0x82, 0x48, 0xC0, 0, 0xF8, 0x28, 0xD5});
    // Picks up right after the two floats, with the attribute id that names them. The data length
    // of 16 is the two encoded rows of 8 bytes each.
    const std::string page =
        hex({0xF8, 0x2F, 0xC0, 0, 0xF8, 0x30, 0x43, 0xC0, 2, 0xF8, 0x03, 0x6A, 0xD3, 0, 0, 0, 0, 0xF8, 0x4C, 0x6B,
             0xC0, 0, 0xF8, 0x64, 0xC0, 2, 0xF8, 0x62, 0xC1, 2, 0, 0xF8, 0x6C, 0xC1, 2, 0, 0xF8, 0x6B, 0xD1, 2, 0, 2,
             0, 0xF8, 0x67, 0xB0, 0xC1, 0, 0, 0xF8, 0x6D, 0xC1, 2, 0, 0xF8, 0x63, 0xC0, 1, 0xF8, 0x65, 0xB1, 0xFA, 16,
             0, 0, 0,
             // Red, green and two padding bytes: literal, run of three zeros, literal, run.
             0x00, 0xFF, 0xFE, 0x00, 0x00, 0xFF, 0xFE, 0x00,
             // Blue, white and padding: two zeros, a run of four 0xFF, two zeros.
             0x01, 0x00, 0x00, 0xFD, 0xFF, 0x01, 0x00, 0x00,
             // EndImage, EndPage, CloseDataSource, EndSession.
             0xB2, 0x44, 0x49, 0x42});
    // Must hold before the substr calls, which throw when the start lies past the end.
    ASSERT_EQ(bytes.size(), session.size() + 8 + page.size());
    EXPECT_EQ(bytes.substr(0, session.size()), session);
    EXPECT_EQ(bytes.substr(session.size() + 8), page);
    float media[2];
    std::memcpy(media, bytes.data() + session.size(), 8);
    EXPECT_NEAR(media[0], 1.92 / 72, 1e-6);
    EXPECT_NEAR(media[1], 1.92 / 72, 1e-6);

    // The same bytes go through the decoder too, which ties the expected listing to the reader the
    // other tests rely on.
    const CPCLXLJob job = decodePCLXL(bytes);
    ASSERT_EQ(job.error, "");
    EXPECT_EQ(job.resolution, 75u);
    ASSERT_EQ(job.pages.size(), 1u);
    EXPECT_EQ(job.pages[0].rgb, std::vector<uint8_t>({255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}));
}

// Rows at the run and literal limits of the RLE blocks: 129 equal pixels (a
// padded row of 388 bytes) and 128 alternating ones, each read back exactly.
TEST_F(PCLXLTest, RowsAtTheRunLimitsReadBackExactly) {
    output->setParameter("resolution", "75");
    // Both painters are declared as std::function because the tuples in the list below need one
    // common type; two lambdas would have two.
    const std::function<uint32_t(uint32_t, uint32_t)> equal = [](uint32_t, uint32_t) { return 0x111111u; };
    // No two neighbouring bytes are equal, within a pixel or across pixels, so the row offers no
    // run. Its 384 bytes need no padding and fill three literals of 128.
    const std::function<uint32_t(uint32_t, uint32_t)> alternating = [](uint32_t x, uint32_t) {
        return x % 2 ? 0x040506u : 0x010203u;
    };
    // At 75 dpi 123.84 points are 129 pixels, 122.88 are 128 and 0.96 is one row. The equal row
    // has 387 bytes of 0x11, three more than three full runs of 128, and then one zero of padding.
    for (auto [points, pixels, paint] : {std::make_tuple(123.84, 129u, equal), std::make_tuple(122.88, 128u, alternating)}) {
        SCOPED_TRACE(pixels);
        usePaint(paint);
        const CPCLXLJob job = decodePCLXL(write(assemblyOf({documentOf({{points, 0.96}})})));
        ASSERT_EQ(job.error, "");
        ASSERT_EQ(job.pages.size(), 1u);
        ASSERT_EQ(job.pages[0].width, pixels);
        // Checked before the loop, which indexes rgb directly.
        ASSERT_EQ(job.pages[0].rgb.size(), size_t(pixels) * 3);
        for (uint32_t x = 0; x < pixels; ++x) {
            const uint8_t* p = &job.pages[0].rgb[size_t(x) * 3];
            ASSERT_EQ(uint32_t(p[0] << 16 | p[1] << 8 | p[2]), paint(x, 0)) << x;
        }
    }
}

TEST_F(PCLXLTest, CustomMediaSizesAndTwoDocumentsInOneJob) {
    // The value changes along both axes, so a shifted row, column or block gives wrong pixels.
    usePaint([](uint32_t x, uint32_t y) { return (x * 5 + y * 11) & 0xFFFFFF; });
    output->setParameter("resolution", "100");
    const std::string bytes = write(assemblyOf({documentOf({{612, 792}, {595.28, 841.89}}), documentOf({{300, 144}})}));
    const CPCLXLJob job = decodePCLXL(bytes);
    ASSERT_EQ(job.error, "");
    ASSERT_EQ(job.pages.size(), 3u);
    struct Want {
        double w, h;
        uint32_t pw, ph;
    };
    // Pixel sizes are rounded to the nearest: 595.28 points at 100 dpi are 826.8 and become 827,
    // 841.89 are 1169.3 and become 1169. The media size is expected unrounded.
    const Want want[] = {{612, 792, 850, 1100}, {595.28, 841.89, 827, 1169}, {300, 144, 417, 200}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const CPCLXLPage& p = job.pages[i];
        EXPECT_NEAR(p.mediaWidth, want[i].w / 72, 1e-4);
        EXPECT_NEAR(p.mediaHeight, want[i].h / 72, 1e-4);
        ASSERT_EQ(p.width, want[i].pw);
        ASSERT_EQ(p.height, want[i].ph);
        // Counting gives one failure a page at most; an expectation for each pixel could report
        // close to a million.
        size_t wrong = 0;
        for (uint32_t y = 0; y < p.height; ++y)
            for (uint32_t x = 0; x < p.width; ++x) {
                const uint8_t* px = p.rgb.data() + (size_t(y) * p.width + x) * 3;
                const uint32_t c = (x * 5 + y * 11) & 0xFFFFFF;
                wrong += px[0] != uint8_t(c >> 16) || px[1] != uint8_t(c >> 8) || px[2] != uint8_t(c);
            }
        EXPECT_EQ(wrong, 0u);
    }
}

// Nothing is painted, so the white must come from the writer. At 600 dpi a row takes 15300 bytes
// and a block holds 68 rows, so the 12000 rows need at least 177 blocks, and every join between
// them is checked by the decoder.
TEST_F(PCLXLTest, TallEmptyPageIsWhiteAcrossBlocks) {
    output->setParameter("resolution", "600");
    const CPCLXLJob job = decodePCLXL(write(assemblyOf({documentOf({{612, 1440}})})));
    ASSERT_EQ(job.error, "");
    ASSERT_EQ(job.pages.size(), 1u);
    EXPECT_EQ(job.pages[0].width, 5100u);
    EXPECT_EQ(job.pages[0].height, 12000u);
    EXPECT_TRUE(std::all_of(job.pages[0].rgb.begin(), job.pages[0].rgb.end(), [](uint8_t v) { return v == 255; }));
}

// Sizes go into 16-bit fields, so 65535 is the largest that fits. At 600 dpi 7864.32 points are
// 65536 pixels and must be refused; 7864.2 are 65535 and must pass.
TEST_F(PCLXLTest, PageWiderOrTallerThan65535PixelsIsRefusedByBothWriters) {
    struct Case {
        KPL::shared_ptr<IOutput> output;
        double w, h;
        int error;
    };
    KPL::shared_ptr<IOutput> pcl5 = IOutput::create(root, eFormatPCL5, nullptr);
    pcl5->setParameter("resolution", "600");
    output->setParameter("resolution", "600");
    // The accepted case is 1 point high, about 8 rows, which keeps the widest possible page small.
    for (const Case& c : {Case{output, 7864.32, 100, KPL::KPL_ERR_PAGE_TOO_LARGE},
                          Case{output, 100, 7864.32, KPL::KPL_ERR_PAGE_TOO_LARGE}, Case{output, 7864.2, 1, 0},
                          Case{pcl5, 7864.32, 100, KPL::KPL_ERR_PAGE_TOO_LARGE},
                          Case{pcl5, 1, 7864.32, KPL::KPL_ERR_PAGE_TOO_LARGE}}) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        auto stream = KPL::makeObject<CBytesStream>();
        // Each case gets its own stream and writer, so a refused page cannot affect the next case.
        KPL::shared_ptr<IOutputWriter> writer = c.output->openWriter(assemblyOf({documentOf({})}), stream);
        // The document is empty; the page under test is passed straight to writePage.
        writer->beginDocument(documentOf({}));
        EXPECT_EQ(errorOf([&] { writer->writePage(pageOf(c.w, c.h)); }), c.error);
    }
}

TEST_F(PCLXLTest, AbortBetweenPagesKeepsThePagesWritten) {
    auto abort = KPL::makeObject<CTestAbort>();
    // The monitor is given at creation, so the fixture's output, made without one, is replaced.
    output = CPCLXLOutput::create(root, IProgressMonitor::create(abort));
    output->setParameter("resolution", "75");
    auto stream = KPL::makeObject<CBytesStream>();
    KPL::shared_ptr<IDocument> d = documentOf({{72, 72}, {72, 72}});
    KPL::shared_ptr<IOutputWriter> writer = output->openWriter(assemblyOf({d}), stream);
    writer->beginDocument(d);
    writer->writePage(d->getPage(0));
    // Set after the first page is complete, so the second call is the one that has to notice it.
    abort->aborted = true;
    EXPECT_EQ(errorOf([&] { writer->writePage(d->getPage(1)); }), KPL::KPL_ERR_JOB_ABORTED);
    // finish is not called, so the stream still lacks its end. Adding CloseDataSource and
    // EndSession by hand gives a valid job, which shows that the refused page left no bytes
    // behind.
    const CPCLXLJob job = decodePCLXL(stream->bytes + hex({0x49, 0x42}));
    ASSERT_EQ(job.error, "");
    EXPECT_EQ(job.pages.size(), 1u);
}

TEST_F(PCLXLTest, ChainWithoutTheCropperWhichTheWriterCallsItself) {
    output->setParameter("resolution", "200");
    auto stream = KPL::makeObject<CBytesStream>();
    KPL::shared_ptr<IOutputWriter> w = output->openWriter(assemblyOf({documentOf({})}), stream);
    auto* writer = dynamic_cast<CPCLXLOutputWriter*>(w.get());
    ASSERT_TRUE(writer);
    CTransformList list = writer->transformChain()->getTransforms();
    // Three transforms and no cropper among them: image merger, stroker, colour converter, in that
    // order.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(dynamic_cast<IImageMergerTransform*>(list[0].get()));
    // The chain must hold the very stroker the writer exposes, not another instance of the same
    // type.
    EXPECT_EQ(list[1].get(), writer->stroker().get());
    EXPECT_TRUE(dynamic_cast<IColorConverterTransform*>(list[2].get()));
    ASSERT_TRUE(writer->cropper());
    // The cropper's own call makes the crop box the page: a page whose crop
    // box is a quarter of it comes out a quarter of the size.
    KPL::shared_ptr<IDocument> d = IDocument::create(root, nullptr);
    KPL::shared_ptr<IPage> page = pageOf(144, 144);
    // The crop box is in 1/96 inch: 96 units of a 192-unit page are one inch, so 75 pixels at 75
    // dpi.
    page->edit()->setCropBox(KPL::RectTmpl<double>(0, 0, 96, 96));
    d->appendPage(page, nullptr);
    // The writer opened above was made at 200 dpi; the new value is for the job written next.
    output->setParameter("resolution", "75");
    const CPCLXLJob job = decodePCLXL(write(assemblyOf({d})));
    ASSERT_EQ(job.error, "");
    ASSERT_EQ(job.pages.size(), 1u);
    EXPECT_EQ(job.pages[0].width, 75u);
    EXPECT_EQ(job.pages[0].height, 75u);
    // The media size follows the crop as well, one inch instead of two.
    EXPECT_NEAR(job.pages[0].mediaWidth, 1.0, 1e-4);
}

// The writer's own cropper behind a recorder of every call that reaches it.
class CSpyCropper : public IPageCropperTransform {
public:
    // Every call is passed on to the real cropper, so the pages come out as they would without the
    // spy.
    explicit CSpyCropper(KPL::shared_ptr<IPageCropperTransform> inner) : m_inner(std::move(inner)) {}
    void setCropBoxType(int32_t type) override {
        ++settings;
        m_inner->setCropBoxType(type);
    }
    void setClipToBox(int32_t clip) override {
        ++settings;
        m_inner->setClipToBox(clip);
    }
    void transform(KPL::shared_ptr<KPL::IDOMNode>& out, const KPL::shared_ptr<KPL::IDOMNode>& node, bool* changed,
                   bool walkChildren, const CTransformState& state) override {
        // Recorded before the call is passed on, so the width is the one the page had before
        // cropping.
        states.push_back(state);
        walked.push_back(walkChildren);
        auto page = KPL::dynamicCast<KPL::IDOMFixedPage>(node);
        // -1 marks a node that is not a fixed page; it matches none of the expected widths.
        widths.push_back(page ? page->getWidth() : -1);
        m_inner->transform(out, node, changed, walkChildren, state);
    }
    void transformColorSpace(KPL::shared_ptr<KPL::IDOMColorSpace>& out, const KPL::shared_ptr<KPL::IDOMColorSpace>& s,
                             const CTransformState& state) override {
        // others counts calls by any route but the node transform above; the test expects none.
        ++others;
        m_inner->transformColorSpace(out, s, state);
    }
    void transformColor(KPL::shared_ptr<KPL::IDOMColor>& out, const KPL::shared_ptr<KPL::IDOMColor>& c,
                        const CTransformState& state) override {
        ++others;
        m_inner->transformColor(out, c, state);
    }
    void transformImage(KPL::shared_ptr<KPL::IDOMImage>& out, const KPL::shared_ptr<KPL::IDOMImage>& i,
                        const CTransformState& state) override {
        ++others;
        m_inner->transformImage(out, i, state);
    }
    void transformBrush(KPL::shared_ptr<KPL::IDOMBrush>& out, const KPL::shared_ptr<KPL::IDOMBrush>& b, int32_t usage,
                        const CTransformState& state) override {
        ++others;
        m_inner->transformBrush(out, b, usage, state);
    }
    void transformPage(const KPL::shared_ptr<IPage>& page, bool content, bool annotations) override {
        ++others;
        m_inner->transformPage(page, content, annotations);
    }
    // Passed on without counting, like the monitor below: neither changes a setting nor transforms
    // content.
    void flushCaches() override { m_inner->flushCaches(); }
    void setProgressMonitor(const KPL::shared_ptr<IProgressMonitor>& monitor) override {
        m_inner->setProgressMonitor(monitor);
    }

    // These three lists grow together, one entry for each transform call, so index i describes the
    // same call in all of them.
    std::vector<CTransformState> states;
    std::vector<bool> walked;
    std::vector<double> widths;
    int settings = 0, others = 0;

private:
    KPL::shared_ptr<IPageCropperTransform> m_inner;
};

// Uses the writer's own hook for making its cropper, so the rest of the writer runs unchanged.
class CSpyCropperWriter : public CPCLXLOutputWriter {
public:
    // Empty until init has run, since makePageCropper fills it; the test checks it before use.
    KPL::shared_ptr<CSpyCropper> spy;

protected:
    KPL::shared_ptr<IPageCropperTransform> makePageCropper(const KPL::shared_ptr<ITulnOrvo>& root,
                                                           const KPL::shared_ptr<IAbort>& abort) override {
        // The qualified call makes the real cropper. Without the class name the function would
        // call itself without end.
        spy = KPL::makeObject<CSpyCropper>(CPCLXLOutputWriter::makePageCropper(root, abort));
        return spy;
    }
};

TEST_F(PCLXLTest, CropperCalledOncePerPageWithTheDefaultState) {
    // Three pages in two documents, each with a crop box inside its page.
    std::vector<KPL::shared_ptr<IDocument>> documents;
    for (int n : {2, 1}) {
        KPL::shared_ptr<IDocument> d = IDocument::create(root, nullptr);
        for (int i = 0; i < n; ++i) {
            // Widths are 144 and 216 points in the first document and 144 in the second, so a page
            // handed over twice or out of turn shows in the recorded widths.
            KPL::shared_ptr<IPage> page = pageOf(144 + 72 * i, 144);
            page->edit()->setCropBox(KPL::RectTmpl<double>(0, 0, 96, 96));
            d->appendPage(page, nullptr);
        }
        documents.push_back(d);
    }
    auto stream = KPL::makeObject<CBytesStream>();
    // Built and initialised directly, because the output's openWriter makes the plain writer
    // class, not this one.
    auto writer = KPL::makeObject<CSpyCropperWriter>();
    CPCLOutputOptions options;
    options.resolution = 75;
    writer->init(root, nullptr, assemblyOf({documents[0], documents[1]}), options, stream);
    ASSERT_TRUE(writer->spy);
    EXPECT_EQ(writer->cropper().get(), writer->spy.get());
    for (const KPL::shared_ptr<IDocument>& d : documents) {
        writer->beginDocument(d);
        for (uint32_t j = 0; d->pageExists(j); ++j) {
            writer->writePage(d->getPage(j));
            // Compared after every page, not just at the end, so two calls for one page and none
            // for another cannot cancel out.
            EXPECT_EQ(writer->spy->states.size(), size_t(writer->pagesWritten())) << "one call a page";
        }
        writer->endDocument();
    }
    // The decoder refuses a job whose session is still open, so the stream is read after finish.
    writer->finish();
    const CPCLXLJob job = decodePCLXL(stream->bytes);
    ASSERT_EQ(job.error, "");
    ASSERT_EQ(job.pages.size(), 3u);
    CSpyCropper& spy = *writer->spy;
    // Must hold before the loop below indexes the three lists.
    ASSERT_EQ(spy.states.size(), 3u);
    // The cropper's defaults: nothing set on it, and only its node call made.
    EXPECT_EQ(spy.settings, 0);
    EXPECT_EQ(spy.others, 0);
    // The page widths in 1/96 inch: 144 points are 192 and 216 are 288.
    const double before[] = {192, 288, 192};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The whole page content after the chain, before its crop.
        EXPECT_DOUBLE_EQ(spy.widths[i], before[i]);
        // The cropper gets the page node itself and is not asked to walk its children.
        EXPECT_FALSE(spy.walked[i]);
        const CTransformState& s = spy.states[i];
        // Each field is compared with its default, so state carried over from the chain or from an
        // earlier page would show here.
        EXPECT_TRUE(s.transform == KPL::CTransformMatrix<double>());
        EXPECT_FALSE(s.hasClip);
        EXPECT_TRUE(s.clipRect.isEmpty());
        EXPECT_FALSE(s.groupColorSpace);
        EXPECT_FALSE(s.renderingIntentSet);
        EXPECT_EQ(s.renderingIntent, 1);
        EXPECT_EQ(s.blackPointCompensation, 0);
        EXPECT_EQ(s.aliased, 0);
        EXPECT_EQ(s.brushUsage, int32_t(eBrushUsageNone));
        EXPECT_FALSE(s.uncolouredPattern);
        EXPECT_EQ(s.userValue, 0u);
        EXPECT_EQ(s.extra, nullptr);
        // Cropped to the crop box and clipped: one inch at 75 dpi.
        EXPECT_EQ(job.pages[i].width, 75u);
        EXPECT_EQ(job.pages[i].height, 75u);
    }
}

}  // namespace
}  // namespace TulnOrvo::test
