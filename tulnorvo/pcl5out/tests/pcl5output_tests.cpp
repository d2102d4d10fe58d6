// The PCL5 output: factory, options, permissions, the chain, PackBits, and
// the writer against a band renderer double, read back by the test decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "assembly.h"
#include "domgroup.h"
#include "kplerror.h"
#include "page.h"
#include "pcl5decoder.h"
#include "pcl5output.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

int errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const KPL::IKPLError& e) {
        return e.getErrorCode();
    }
    return 0;
}

class CTestAbort : public IAbort {
public:
    bool isAborted() override { return aborted.load(); }
    std::atomic<bool> aborted{false};
};


// Keeps every byte written.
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

// Paints pixel (x, y) of a page with the colour the test's function gives,
// and records the bands it was asked for.
struct PaintLog {
    std::vector<std::pair<uint32_t, uint32_t>> bands;  // top, rows
};
class CDoubleRenderer : public IPCLBandRenderer {
public:
    CDoubleRenderer(std::function<uint32_t(uint32_t, uint32_t)> paint, PaintLog* log) : m_paint(paint), m_log(log) {}
    void renderBand(const KPL::shared_ptr<KPL::IDOMFixedPage>&, uint32_t width, uint32_t, uint32_t top, uint32_t rows,
                    uint8_t* buffer, size_t stride) override {
        if (m_log) m_log->bands.push_back({top, rows});
        if (!m_paint) return;
        for (uint32_t r = 0; r < rows; ++r)
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t c = m_paint(x, top + r);
                uint8_t* p = buffer + r * stride + x * 3;
                p[0] = uint8_t(c >> 16);
                p[1] = uint8_t(c >> 8);
                p[2] = uint8_t(c);
            }
    }

private:
    std::function<uint32_t(uint32_t, uint32_t)> m_paint;
    PaintLog* m_log;
};

class PCL5Test : public RootTest {
protected:
    PCL5Test() : output(CPCL5Output::create(root, nullptr)) { usePaint({}); }
    ~PCL5Test() override { setPCLBandRendererFactory({}); }

    void usePaint(std::function<uint32_t(uint32_t, uint32_t)> paint) {
        setPCLBandRendererFactory([paint, this](const KPL::shared_ptr<ITulnOrvo>&) {
            return std::make_unique<CDoubleRenderer>(paint, &log);
        });
    }
    // A page of w x h points with an empty group.
    KPL::shared_ptr<IPage> pageOf(double w, double h) {
        KPL::shared_ptr<IPage> page = IPage::create(root);
        KPL::shared_ptr<KPL::IDOMFixedPage> content = page->edit();
        content->setWidth(w * 96 / 72);
        content->setHeight(h * 96 / 72);
        content->appendChild(KPL::IDOMGroup::create(f(), {}, nullptr));
        dynamic_cast<CPage*>(page.get())->getWritablePageLevelMetadata()->boxes.mediaBox = {0, 0, w, h};
        return page;
    }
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
    std::string write(const KPL::shared_ptr<IDocumentAssembly>& assembly) {
        auto stream = KPL::makeObject<CBytesStream>();
        output->writeAssembly(assembly, stream);
        return stream->bytes;
    }

    KPL::shared_ptr<CPCL5Output> output;
    PaintLog log;
};

const std::string kEsc = "\x1b";

TEST_F(PCL5Test, FactoryMakesTheOutputForCode5AndRefusesAForeignRoot) {
    KPL::shared_ptr<IOutput> made = IOutput::create(root, eFormatPCL5, nullptr);
    EXPECT_TRUE(dynamic_cast<CPCL5Output*>(made.get()));
    EXPECT_EQ(errorOf([&] { CPCL5Output::create(nullptr, nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorOf([&] { IOutput::create(nullptr, eFormatPCL5, nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(PCL5Test, OptionTable) {
    struct Case {
        const char* key;
        const char* value;
        int error;
        uint32_t resolution, allowed;
    };
    const Case cases[] = {
        {"resolution", "75", 0, 75, 0},       {"resolution", "100", 0, 100, 0},
        {"resolution", "150", 0, 150, 0},     {"resolution", "200", 0, 200, 0},
        {"resolution", "300", 0, 300, 0},     {"RESOLUTION", "600", 0, 600, 0},
        {"resolution", "72", 110, 300, 0},    {"resolution", "301", 110, 300, 0},
        {"resolution", "-300", 110, 300, 0},  {"resolution", "300dpi", 110, 300, 0},
        {"AllowedPermissions", "4", 0, 300, 4}, {"allowedpermissions", "x", 110, 300, 0},
        {"compression", "2", 110, 300, 0},    {"", "", 110, 300, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        KPL::shared_ptr<CPCL5Output> o = CPCL5Output::create(root, nullptr);
        EXPECT_EQ(o->snapshot().resolution, 300u);
        EXPECT_EQ(errorOf([&] { o->setParameter(c.key, c.value); }), c.error);
        EXPECT_EQ(o->snapshot().resolution, c.resolution);
        EXPECT_EQ(o->snapshot().allowedPermissions, c.allowed);
    }
    for (const char* preset : {"Preserve", "", "Default"})
        EXPECT_EQ(errorOf([&] { output->setPreset(preset); }), KPL::KPL_ERR_CONFIGURATION) << preset;
}

TEST(PCL5PackBits, RunAndLiteralLimits) {
    struct Case {
        std::string name, row, packed;
    };
    const std::string equal129(129 * 3, '\x11');
    std::string alternating;
    for (int i = 0; i < 128; ++i) alternating += (i % 2) ? std::string("\x04\x05\x06", 3) : std::string("\x01\x02\x03", 3);
    const std::string lit = alternating.substr(0, 128);
    const Case cases[] = {
        {"129 equal pixels", equal129,
         std::string("\x81\x11\x81\x11\x81\x11\xfe\x11", 8)},
        {"128 alternating pixels", alternating,
         "\x7f" + alternating.substr(0, 128) + "\x7f" + alternating.substr(128, 128) + "\x7f" + alternating.substr(256)},
        {"one byte", "\x09", std::string("\x00\x09", 2)},
        {"two equal bytes stay literal", "\x09\x09", std::string("\x01\x09\x09", 3)},
        {"literal then run", std::string("\x01\x02\x07\x07\x07", 5), std::string("\x01\x01\x02\xfe\x07", 5)},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        packBitsEncode(reinterpret_cast<const uint8_t*>(c.row.data()), c.row.size(), out);
        EXPECT_EQ(out, c.packed);
    }
}

TEST(PCL5PageSize, StandardSizesAndTheSmallestHolding) {
    struct Case {
        double w, h;
        int code;
    };
    const Case cases[] = {{612, 792, 2},  {595.3, 841.9, 26}, {610.5, 793.9, 2}, {612, 1008, 3}, {522, 756, 1},
                          {792, 1224, 6}, {841.9, 1190.6, 27}, {420, 595, 25},   {300, 300, 25}, {600, 790, 2}, {600, 800, 3},
                          {700, 1100, 6}, {2000, 2000, 27}};
    for (const Case& c : cases) {
        EXPECT_EQ(pcl5PageSizeFor(c.w, c.h).code, c.code) << c.w << " x " << c.h;
        EXPECT_FALSE(pcl5PageSizeFor(c.w, c.h).landscape) << c.w << " x " << c.h;
    }
    // Pages wider than tall that no portrait sheet holds go on a turned
    // sheet, its extents given as the page lies on it.
    const Case turned[] = {{1224, 792, 6}, {961, 541, 3}, {842, 595, 26}, {1190.6, 841.9, 27}, {1100, 820, 27},
                           {2000, 1000, 27}};
    for (const Case& c : turned) {
        const CPCL5PageSize size = pcl5PageSizeFor(c.w, c.h);
        EXPECT_EQ(size.code, c.code) << c.w << " x " << c.h;
        EXPECT_TRUE(size.landscape) << c.w << " x " << c.h;
        EXPECT_GT(size.width, size.height) << c.w << " x " << c.h;
    }
}

// The columns a raster holds: from the page's column where the logical
// page's left edge lies (0.25 inch in on letter, 170.4 decipoints on the A
// sizes), as many as the logical page is wide and the page has; upright
// and turned sheets alike.
TEST(PCL5RasterColumns, FromTheLogicalPagesEdgeAsWideAsItIs) {
    struct Case {
        double w, h;
        uint32_t dpi, pageWidth, first, count;
    };
    const Case cases[] = {
        {612, 792, 300, 2550, 75, 2400},   {612, 792, 600, 5100, 150, 4800}, {612, 792, 75, 638, 18, 600},
        {612, 792, 150, 1275, 37, 1200},   {595.28, 841.89, 300, 2480, 71, 2337}, {595.28, 841.89, 150, 1240, 35, 1168},
        {792, 612, 300, 3300, 75, 3150},   {420, 595, 75, 10, 17, 0},        {420, 595, 75, 18, 17, 1},
        {300, 300, 75, 313, 17, 296},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + " at " + std::to_string(c.dpi));
        const CPCL5RasterColumns columns = pcl5RasterColumns(pcl5PageSizeFor(c.w, c.h), c.dpi, c.pageWidth);
        EXPECT_EQ(columns.first, c.first);
        EXPECT_EQ(columns.count, c.count);
    }
}

// A page that ends before the logical page starts prints nothing, yet its
// sheet still comes out: one white column.
TEST_F(PCL5Test, APageInsideTheUnprintedStripComesOutWhite) {
    usePaint([](uint32_t, uint32_t) { return 0u; });
    output->setParameter("resolution", "75");
    const CPCL5Job job = decodePCL5(write(assemblyOf({documentOf({{9.6, 9.6}})})));
    ASSERT_EQ(job.error, "");
    ASSERT_EQ(job.pages.size(), 1u);
    EXPECT_EQ(job.pages[0].width, 1u);
    EXPECT_EQ(job.pages[0].height, 10u);
    EXPECT_TRUE(std::all_of(job.pages[0].rgb.begin(), job.pages[0].rgb.end(), [](uint8_t v) { return v == 255; }));
}

// The test reader puts a raster where a printer does: at the logical page's
// offset on the sheet, moved by the offset registration.
TEST(PCL5ReaderSheet, RasterAtTheLogicalPageMovedByTheRegistration) {
    struct Case {
        std::string setup;
        int64_t x, y, right;
        std::string error;
    };
    const Case cases[] = {
        // Letter: a quarter inch in, 18.75 pixels at 75 dpi.
        {kEsc + "&l2A" + kEsc + "&l0E", 19, 0, 619, ""},
        {kEsc + "&l2A" + kEsc + "&l-180u36Z" + kEsc + "&l0E", 0, 4, 600, ""},
        // A4's logical page is 170.4 decipoints in.
        {kEsc + "&l26A" + kEsc + "&l-170.4U" + kEsc + "&l0E", 0, 0, 585, ""},
        // Outside the range: ignored.
        {kEsc + "&l2A" + kEsc + "&l-40000U" + kEsc + "&l0E", 19, 0, 619, ""},
        // A page size brings back the default top margin.
        {kEsc + "&l0E" + kEsc + "&l2A", 0, 0, 0, "raster under the default top margin"},
        {kEsc + "&l0E", 0, 0, 0, "raster without a page size"},
        {kEsc + "&l999A", 0, 0, 0, "unknown page size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setup.substr(1));
        const std::string job = kEsc + "E" + c.setup + kEsc + "*p0x0Y" + kEsc + "*t75R" + kEsc + "*v6W" +
                                std::string("\x00\x03\x00\x08\x08\x08", 6) + kEsc + "*r2S" + kEsc + "*r1T" + kEsc +
                                "*r1A" + kEsc + "*b0M" + kEsc + "*b6W" + std::string("\x00\x00\xff\xff\x00\x00", 6) +
                                kEsc + "*rC\f" + kEsc + "E";
        const CPCL5Job read = decodePCL5(job);
        if (!c.error.empty()) {
            EXPECT_EQ(read.error.substr(0, c.error.size()), c.error);
            continue;
        }
        ASSERT_EQ(read.error, "");
        ASSERT_EQ(read.pages.size(), 1u);
        const CPCL5Page& page = read.pages[0];
        EXPECT_EQ(page.sheetX, c.x);
        EXPECT_EQ(page.sheetY, c.y);
        EXPECT_EQ(page.logicalRight, c.right);
        const std::vector<uint8_t> sheet = sheetImage(page);
        ASSERT_EQ(sheet.size(), size_t(page.sheetWidth) * page.sheetHeight * 3);
        const size_t at = (size_t(c.y) * page.sheetWidth + size_t(c.x)) * 3;
        EXPECT_EQ(std::vector<uint8_t>(sheet.begin() + at, sheet.begin() + at + 6),
                  std::vector<uint8_t>({0, 0, 255, 255, 0, 0}));
    }
}

// Jobs of other producers send rows in delta-row form against the seed row,
// skip rows with a row offset, and leave the width to the widest row; the
// test reader reads each as the format defines it.
TEST(PCL5ReaderRows, DeltaRowsRowOffsetsAndRastersWithoutAWidth) {
    auto row = [](const std::string& method, const std::string& data) {
        return kEsc + "*b" + method + "m" + std::to_string(data.size()) + "W" + data;
    };
    const std::string red = std::string("\xff\x00\x00", 3), green = std::string("\x00\xff\x00", 3);
    const std::string white = std::string(3, '\xff');
    struct Case {
        const char* name;
        std::string size, rows;
        uint32_t width, height;
        std::string rgb, error;
    };
    const Case cases[] = {
        // A replaced byte at offset 3; an empty delta row repeats the seed.
        {"delta rows", "*r2s3T", row("0", red + green) + row("3", std::string("\x03\x80", 2)) + row("3", ""), 2, 3,
         red + green + red + std::string("\x80\xff\x00", 3) + red + std::string("\x80\xff\x00", 3), ""},
        // Two bytes from offset 1 in one command.
        {"delta count", "*r1s2T", row("0", red) + row("3", std::string("\x21\x10\x20", 3)), 1, 2,
         red + std::string("\xff\x10\x20", 3), ""},
        // An offset of 31 takes the next byte too: 31 + 2 = 33, the third byte of pixel 11.
        {"delta offset past 30", "*r12s1T", row("3", std::string("\x1f\x02\x42", 3)), 12, 1,
         std::string(33, '\0') + std::string("\x42\x00\x00", 3), ""},
        // A row offset leaves rows white and clears the seed.
        {"row offset", "*r1s3T", row("0", green) + kEsc + "*b1Y" + row("3", std::string("\x00\x11", 2)), 1, 3,
         green + white + std::string("\x11\x00\x00", 3), ""},
        // Without a width or a height: the widest row and the rows sent.
        {"no size", "", row("2", std::string("\x05", 1) + red + green) + row("2", std::string("\xfb\x07", 2)), 2, 2,
         red + green + std::string(6, '\x07'), ""},
        {"delta count past the data", "*r2s1T", row("3", std::string("\x21\x10", 2)), 0, 0, "", "bad delta row"},
        {"delta offset past the data", "*r12s1T", row("3", std::string("\x1f\xff", 2)), 0, 0, "", "bad delta row"},
        {"unknown method", "*r1s1T", row("1", red), 0, 0, "", "unknown compression method"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string job = kEsc + "E" + kEsc + "&l2A" + kEsc + "&l0E" + kEsc + "*p0x0Y" + kEsc + "*t75R" + kEsc +
                                "*v6W" + std::string("\x00\x03\x00\x08\x08\x08", 6) +
                                (c.size.empty() ? "" : kEsc + c.size) + kEsc + "*r1A" + c.rows + kEsc + "*rC\f" + kEsc +
                                "E";
        const CPCL5Job read = decodePCL5(job);
        if (!c.error.empty()) {
            EXPECT_EQ(read.error.substr(0, c.error.size()), c.error);
            continue;
        }
        ASSERT_EQ(read.error, "");
        ASSERT_EQ(read.pages.size(), 1u);
        EXPECT_EQ(read.pages[0].width, c.width);
        EXPECT_EQ(read.pages[0].height, c.height);
        EXPECT_EQ(std::string(read.pages[0].rgb.begin(), read.pages[0].rgb.end()), c.rgb);
    }
}

TEST(PCLRasterSide, SizesAreCheckedBeforeUse) {
    struct Case {
        double extent;
        uint32_t dpi, pixels;
        int error;
    };
    const Case cases[] = {
        {96, 300, 300, 0},          {0, 300, 1, 0},          {0.1, 75, 1, 0},
        {83886.08, 75, 65536, 20},  {83884.8, 75, 65535, 0}, {-1, 300, 0, 20},
        {std::nan(""), 300, 0, 20}, {1e300, 600, 0, 20},     {HUGE_VAL, 75, 0, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extent);
        uint32_t got = 0;
        EXPECT_EQ(errorOf([&] { got = pclRasterSide(c.extent, c.dpi, "test", 0); }), c.error);
        if (!c.error) { EXPECT_EQ(got, c.pixels); }
    }
}

TEST_F(PCL5Test, TheChainsCropperMakesTheCropBoxThePage) {
    output->setParameter("resolution", "75");
    KPL::shared_ptr<IDocument> d = IDocument::create(root, nullptr);
    KPL::shared_ptr<IPage> page = pageOf(144, 144);
    page->edit()->setCropBox(KPL::RectTmpl<double>(0, 0, 96, 48));
    d->appendPage(page, nullptr);
    const CPCL5Job job = decodePCL5(write(assemblyOf({d})));
    ASSERT_EQ(job.error, "");
    ASSERT_EQ(job.pages.size(), 1u);
    // 75 x 38 pixels on an A5 sheet, whose logical page starts in pixel 17.
    EXPECT_EQ(job.pages[0].width, 75u - 17u);
    EXPECT_EQ(job.pages[0].height, 38u);
    // The caller's page keeps its size.
    EXPECT_DOUBLE_EQ(page->getContent()->getWidth(), 192.0);
}

// The bytes of one page as the writer writes them: the raster at the
// logical page's left edge, w its width in pixels.
std::string pageBytes(int size, uint32_t dpi, uint32_t w, uint32_t h, const std::vector<std::string>& packedRows) {
    std::string s = kEsc + "&l" + std::to_string(size) + "A" + kEsc + "&l0O" + kEsc + "&l0E" + kEsc + "&a0L" + kEsc +
                    "*p0x0Y" + kEsc + "*t" + std::to_string(dpi) + "R" + kEsc + "*r0F" + kEsc + "*v6W" +
                    std::string("\x00\x03\x00\x08\x08\x08", 6) + kEsc + "*r" + std::to_string(w) + "S" + kEsc + "*r" +
                    std::to_string(h) + "T" + kEsc + "*r1A" + kEsc + "*b2M";
    for (const std::string& row : packedRows) s += kEsc + "*b" + std::to_string(row.size()) + "W" + row;
    return s + kEsc + "*rC\f";
}

// An A5 sheet's logical page starts 170.4 decipoints in: 17.75 pixels at
// 75 dpi, in the page's column 17, where the raster starts. The page's
// columns before it are not printed.
constexpr uint32_t kA5First = 17;

TEST_F(PCL5Test, TwoByTwoPageIsByteExactAndDecodes) {
    usePaint([](uint32_t x, uint32_t y) {
        static const uint32_t c[2][2] = {{0xFF0000, 0x00FF00}, {0x0000FF, 0xFFFFFF}};
        return x < kA5First ? 0x808080u : c[y][x - kA5First];
    });
    output->setParameter("resolution", "75");
    // 2 pixels from the logical page's edge at 75 dpi: 19 pixels, 18.24 points.
    const std::string bytes = write(assemblyOf({documentOf({{18.24, 1.92}})}));
    const std::string expected =
        kEsc + "E" +
        pageBytes(25, 75, 2, 2,
                  // Red, green: a literal, the run of three zeros, a literal.
                  {std::string("\x00\xff\xfe\x00\x01\xff\x00", 7),
                   // Blue, white: two literal zeros, the run of four 0xFF.
                   std::string("\x01\x00\x00\xfd\xff", 5)}) +
        kEsc + "E";
    EXPECT_EQ(bytes, expected);
    const CPCL5Job job = decodePCL5(bytes);
    ASSERT_EQ(job.error, "");
    ASSERT_EQ(job.pages.size(), 1u);
    EXPECT_EQ(job.pages[0].rgb, std::vector<uint8_t>({255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}));
    // The raster lies where its columns lie on the page: at the logical
    // page's edge, which the reader rounds to pixel 18.
    EXPECT_EQ(job.pages[0].sheetX, 18);
    EXPECT_EQ(job.pages[0].sheetY, 0);
    EXPECT_EQ(job.pages[0].sheetWidth, 439u);
    EXPECT_EQ(job.pages[0].sheetHeight, 620u);
}

// The PackBits limits through the writer: a row of 129 equal pixels is three
// runs of 128 bytes and one of 3; a row of 128 alternating pixels is three
// literals of 128 bytes.
TEST_F(PCL5Test, RowsAtThePackBitsLimitsThroughTheWriter) {
    output->setParameter("resolution", "75");
    std::string alternating;
    for (int i = 0; i < 128; ++i) alternating += (i % 2) ? std::string("\x04\x05\x06", 3) : std::string("\x01\x02\x03", 3);
    struct Case {
        double points;
        uint32_t pixels;
        std::function<uint32_t(uint32_t, uint32_t)> paint;
        std::string packed;
    };
    // Pages 17 pixels wider, the columns before the logical page's edge not printed.
    const Case cases[] = {
        {140.16, 129, [](uint32_t, uint32_t) { return 0x111111u; }, "\x81\x11\x81\x11\x81\x11\xfe\x11"},
        {139.2, 128, [](uint32_t x, uint32_t) { return x % 2 ? 0x040506u : 0x010203u; },
         "\x7f" + alternating.substr(0, 128) + "\x7f" + alternating.substr(128, 128) + "\x7f" + alternating.substr(256)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pixels);
        usePaint([&c](uint32_t x, uint32_t y) { return x < kA5First ? 0x808080u : c.paint(x - kA5First, y); });
        // One row: 0.96 points at 75 dpi.
        const std::string bytes = write(assemblyOf({documentOf({{c.points, 0.96}})}));
        EXPECT_EQ(bytes, kEsc + "E" + pageBytes(25, 75, c.pixels, 1, {c.packed}) + kEsc + "E");
        const CPCL5Job job = decodePCL5(bytes);
        ASSERT_EQ(job.error, "");
        ASSERT_EQ(job.pages.size(), 1u);
        ASSERT_EQ(job.pages[0].rgb.size(), size_t(c.pixels) * 3);
        for (uint32_t x = 0; x < c.pixels; ++x) {
            const uint32_t want = c.paint(x, 0);
            const uint8_t* p = &job.pages[0].rgb[size_t(x) * 3];
            ASSERT_EQ(uint32_t(p[0] << 16 | p[1] << 8 | p[2]), want) << x;
        }
    }
}

TEST_F(PCL5Test, PageSizesRasterSizesAndTwoDocumentsInOneJob) {
    usePaint([](uint32_t x, uint32_t y) { return (x * 7 + y * 13) & 0xFFFFFF; });
    output->setParameter("resolution", "75");
    const std::string bytes =
        write(assemblyOf({documentOf({{612, 792}, {595.28, 841.89}}), documentOf({{300, 144}})}));
    const CPCL5Job job = decodePCL5(bytes);
    ASSERT_EQ(job.error, "");
    ASSERT_EQ(job.pages.size(), 3u);
    // Pages of 638, 620 and 313 pixels: letter's logical page is 600
    // pixels wide from 18.75 in (the page's column 18), A4's 584 from 17.75,
    // A5's 402 from 17.75 (the page's own 296 from there); the reader puts
    // each raster at the edge rounded.
    struct Want {
        int code;
        uint32_t first, w, h;
    };
    const Want want[] = {{2, 18, 600, 825}, {26, 17, 584, 877}, {25, 17, 296, 150}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(job.pages[i].sizeCode, want[i].code);
        EXPECT_EQ(job.pages[i].sheetX, int64_t(want[i].first) + 1);
        EXPECT_GE(job.pages[i].logicalRight, job.pages[i].sheetX + int64_t(want[i].w));
        EXPECT_EQ(job.pages[i].resolution, 75u);
        ASSERT_EQ(job.pages[i].width, want[i].w);
        ASSERT_EQ(job.pages[i].height, want[i].h);
        bool same = true;
        for (uint32_t y = 0; y < want[i].h && same; ++y)
            for (uint32_t x = 0; x < want[i].w && same; ++x) {
                const uint8_t* p = job.pages[i].rgb.data() + (size_t(y) * want[i].w + x) * 3;
                const uint32_t c = ((x + want[i].first) * 7 + y * 13) & 0xFFFFFF;
                same = p[0] == uint8_t(c >> 16) && p[1] == uint8_t(c >> 8) && p[2] == uint8_t(c);
            }
        EXPECT_TRUE(same);
    }
}

TEST_F(PCL5Test, EmptyPageIsWhiteAndTallPagesRenderInBoundedBands) {
    output->setParameter("resolution", "600");
    // 20 inches tall, 8.5 wide at 600 dpi: 5100 x 12000 pixels, on an A3
    // sheet whose logical page starts 142 pixels in.
    const std::string bytes = write(assemblyOf({documentOf({{612, 1440}})}));
    const CPCL5Job job = decodePCL5(bytes);
    ASSERT_EQ(job.error, "");
    ASSERT_EQ(job.pages.size(), 1u);
    EXPECT_EQ(job.pages[0].width, 5100u - 142u);
    EXPECT_EQ(job.pages[0].height, 12000u);
    EXPECT_TRUE(std::all_of(job.pages[0].rgb.begin(), job.pages[0].rgb.end(), [](uint8_t v) { return v == 255; }));
    ASSERT_GT(log.bands.size(), 1u);
    uint32_t next = 0;
    for (auto [top, rows] : log.bands) {
        EXPECT_EQ(top, next);
        EXPECT_LE(uint64_t(rows) * 5100 * 3, uint64_t(4) << 20);
        next = top + rows;
    }
    EXPECT_EQ(next, 12000u);
}

TEST_F(PCL5Test, PageWiderOrTallerThan65535PixelsIsRefused) {
    output->setParameter("resolution", "600");
    // 65,536 pixels at 600 dpi: 7864.32 points; 65,535 pixels still fit.
    for (auto [w, h, error] : std::vector<std::tuple<double, double, int>>{
             {7864.32, 100, KPL::KPL_ERR_PAGE_TOO_LARGE}, {100, 7864.32, KPL::KPL_ERR_PAGE_TOO_LARGE}, {7864.2, 1, 0}}) {
        SCOPED_TRACE(w);
        auto stream = KPL::makeObject<CBytesStream>();
        KPL::shared_ptr<IOutputWriter> writer = output->openWriter(assemblyOf({documentOf({})}), stream);
        writer->beginDocument(documentOf({}));
        EXPECT_EQ(errorOf([&] { writer->writePage(pageOf(w, h)); }), error);
    }
}

TEST_F(PCL5Test, AbortBetweenPagesKeepsThePagesWritten) {
    auto abort = KPL::makeObject<CTestAbort>();
    output = CPCL5Output::create(root, IProgressMonitor::create(abort));
    output->setParameter("resolution", "75");
    auto stream = KPL::makeObject<CBytesStream>();
    KPL::shared_ptr<IDocument> d = documentOf({{72, 72}, {72, 72}});
    KPL::shared_ptr<IOutputWriter> writer = output->openWriter(assemblyOf({d}), stream);
    writer->beginDocument(d);
    writer->writePage(d->getPage(0));
    abort->aborted = true;
    EXPECT_EQ(errorOf([&] { writer->writePage(d->getPage(1)); }), KPL::KPL_ERR_JOB_ABORTED);
    const CPCL5Job job = decodePCL5(stream->bytes + kEsc + "E");
    ASSERT_EQ(job.error, "");
    EXPECT_EQ(job.pages.size(), 1u);
}

TEST_F(PCL5Test, CallsOutOfOrderAreRefused) {
    auto stream = KPL::makeObject<CBytesStream>();
    KPL::shared_ptr<IDocument> d = documentOf({{72, 72}});
    KPL::shared_ptr<IOutputWriter> writer = output->openWriter(assemblyOf({d}), stream);
    EXPECT_EQ(errorOf([&] { writer->writePage(d->getPage(0)); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorOf([&] { writer->endDocument(); }), KPL::KPL_ERR_UNDEFINED);
    writer->beginDocument(d);
    EXPECT_EQ(errorOf([&] { writer->beginDocument(d); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorOf([&] { writer->finish(); }), KPL::KPL_ERR_UNDEFINED);
    writer->endDocument();
    writer->finish();
    EXPECT_EQ(errorOf([&] { writer->finish(); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorOf([&] { output->openWriter(nullptr, stream); }), KPL::KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(PCL5Test, ChainInOrderWithTheStrokerPresetAndResolution) {
    output->setParameter("resolution", "150");
    auto stream = KPL::makeObject<CBytesStream>();
    KPL::shared_ptr<IOutputWriter> w = output->openWriter(assemblyOf({documentOf({})}), stream);
    auto* writer = dynamic_cast<CPCL5OutputWriter*>(w.get());
    ASSERT_TRUE(writer);
    CTransformList list = writer->transformChain()->getTransforms();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_TRUE(dynamic_cast<IImageMergerTransform*>(list[0].get()));
    EXPECT_TRUE(dynamic_cast<IStrokerTransform*>(list[1].get()));
    EXPECT_EQ(list[1].get(), writer->stroker().get());
    EXPECT_TRUE(dynamic_cast<IColorConverterTransform*>(list[2].get()));
    EXPECT_TRUE(dynamic_cast<IPageCropperTransform*>(list[3].get()));
}

TEST_F(PCL5Test, SourcePermissionsAreCheckedWithTheSetting) {
    const std::string plain = std::string(ORVO_TESTFILES) + "/pdf-suite/radial-shading.pdf";
    const std::string encrypted = scratch.sub("encrypted.pdf");
    // Printing allowed, everything else refused, no user password.
    const std::string command = "qpdf --encrypt '' owner 256 --modify=none --extract=n --annotate=n -- '" +
                                plain + "' '" + encrypted + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command << " (qpdf comes with scripts/install-deps.sh)";
    output->setParameter("resolution", "75");
    struct Case {
        const char* allowed;
        int error;
    };
    for (const Case& c : {Case{"0", KPL::KPL_ERR_SECURITY_PERMISSIONS}, Case{"8", KPL::KPL_ERR_SECURITY_PERMISSIONS},
                          Case{"4", 0}}) {
        SCOPED_TRACE(c.allowed);
        output->setParameter("allowedpermissions", c.allowed);
        KPL::shared_ptr<IDocumentAssembly> assembly =
            IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(encrypted));
        std::string bytes;
        EXPECT_EQ(errorOf([&] { bytes = write(assembly); }), c.error);
        if (c.error) continue;
        const CPCL5Job job = decodePCL5(bytes);
        EXPECT_EQ(job.error, "");
        EXPECT_EQ(job.pages.size(), 1u);
    }
}

}  // namespace
}  // namespace TulnOrvo::test
