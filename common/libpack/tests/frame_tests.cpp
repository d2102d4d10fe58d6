// The frame model: the shared frame bodies, the filter frame base and what
// every frame writer answers alike.
#include "jpegpack.h"
#include "kplimagefilter.h"
#include "packtest.h"
#include "pngpack.h"
#include "tiffpack.h"

using namespace KPL;
using namespace KPL::packtest;

namespace {

// A source of height rows, each filled with its row number.
class CRowSource : public IImageFrame {
public:
    // The object is complete once constructed, so init and clone simply refuse. An extra of 0
    // means no extra channel.
    CRowSource(shared_ptr<IDOMColorSpace> space, uint32_t width, uint32_t height, int32_t extra = 0)
        : m_space(std::move(space)), m_width(width), m_height(height), m_extra(extra) {}
    CClassID getClassID() const override { return CClassID(9, 9, 9, 9); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    uint32_t getWidth() const override { return m_width; }
    uint32_t getHeight() const override { return m_height; }
    uint8_t getBPC() const override { return 8; }
    shared_ptr<IDOMColorSpace> getColorSpace() const override { return m_space; }
    int32_t getExtraChannelType() const override { return m_extra; }
    // The two resolutions differ so that a filter which mixes up X and Y is caught.
    double getXResolution() const override { return 72; }
    double getYResolution() const override { return 144; }
    uint32_t getRawBytesPerRow() const override { return uint32_t(imageScanLineSize(m_width, getNumChannels(), 8)); }
    void readScanLine(uint8_t* buffer, uint64_t size) override {
        // The check comes before the write, so a read past the last row leaves the buffer and
        // m_next as they were.
        if (m_next >= m_height) throwKPLError(2602, "test", __LINE__);
        // The post-increment makes the first row all zeros, the second all ones, and so on, which
        // lets a test tell from the bytes which row it got.
        std::memset(buffer, int(m_next++), size_t(size));
    }
    // Public so that a test can see how many rows have been consumed.
    uint32_t m_next = 0;

private:
    shared_ptr<IDOMColorSpace> m_space;
    uint32_t m_width, m_height;
    int32_t m_extra;
};

// A filter that adds a constant to every byte; its set-up refuses an addend of 0
// and raises the error it is told to.
class CAddFilterParams : public CImageFilterClassParams {
public:
    using CImageFilterClassParams::CImageFilterClassParams;
    uint8_t addend = 1;
    // An error number for setUp to throw; 0 throws nothing.
    int raise = 0;
};

class CAddFilter : public CImageFilterFrame {
public:
    CClassID getClassID() const override { return CClassID(7, 7, 7, 7); }
    // The source's row is read into the caller's own buffer and changed in place. The sum wraps at
    // 256: 250 with an addend of 10 becomes 4.
    void readScanLine(uint8_t* buffer, uint64_t size) override {
        source()->readScanLine(buffer, size);
        for (uint64_t i = 0; i < size; ++i) buffer[i] = uint8_t(buffer[i] + m_addend);
    }

protected:
    // Gives null for a record of another type, which init is expected to turn into a warning and
    // false.
    const CImageFilterClassParams* castRecord(const CClassParams& r) const override {
        return dynamic_cast<const CAddFilterParams*>(&r);
    }
    bool setUp(const CImageFilterClassParams& record) override {
        // The static cast is valid only for a record that castRecord has accepted.
        const auto& p = static_cast<const CAddFilterParams&>(record);
        // Tested before the addend, so a record that asks for both an error and an addend of 0
        // throws.
        if (p.raise) throwKPLError(p.raise, "test", __LINE__);
        if (p.addend == 0) return reportFailure("Nothing to add!");
        m_addend = p.addend;
        return true;
    }
    const char* initName() const override { return "KPL::CAddFilter::init"; }
    const char* noSourceText() const override { return "Add filter frame has no source frame"; }
    const char* errorPlace() const override { return "common\\libpack\\addfilterpack"; }

private:
    uint8_t m_addend = 0;
};

// Packs the arguments into a record and leaves the making of the frame to createFilterFrame.
// Ordinary failures come back as false with out still set, while error 1 is thrown through to the
// caller.
bool createAddImageFrame(IKPLClassFactory* f, const shared_ptr<IImageFrame>& source, uint8_t addend,
                         shared_ptr<IImageFrame>& out, int raise = 0) {
    CAddFilterParams record(f, source);
    record.addend = addend;
    record.raise = raise;
    return createFilterFrame<CAddFilter>("KPL::createAddImageFrame", record, out);
}

class FrameTest : public PackTest {};

TEST_F(FrameTest, SharedBodiesFollowTheExtraChannelKind) {
    struct Case {
        int32_t kind;
        bool extra, alpha, mask, inverted;
        uint8_t channels;
    };
    const Case cases[] = {
        {0, false, false, false, false, 3}, {1, true, true, false, false, 4}, {2, true, true, false, false, 4},
        {3, true, false, true, false, 4},   {4, true, false, true, true, 4},
    };
    for (const Case& c : cases) {
        auto frame = makeObject<CRowSource>(rgb(), 2, 2, c.kind);
        // Starts as the opposite of the expected answer, so hasMask must write it for every kind,
        // even where there is no mask.
        bool inverted = !c.inverted;
        EXPECT_EQ(frame->hasExtraChannel(), c.extra) << c.kind;
        EXPECT_EQ(frame->hasAlpha(), c.alpha) << c.kind;
        EXPECT_EQ(frame->hasMask(inverted), c.mask) << c.kind;
        EXPECT_EQ(inverted, c.inverted) << c.kind;
        // Three colour channels of RGB, plus one when there is an extra channel of whatever kind.
        EXPECT_EQ(frame->getNumChannels(), c.channels) << c.kind;
    }
}

TEST_F(FrameTest, DefaultSkipReadsRowsAndStopsAtTheEnd) {
    auto frame = makeObject<CRowSource>(gray(), 5, 3);
    frame->skipScanLines(0);
    EXPECT_EQ(frame->m_next, 0u);
    frame->skipScanLines(2);
    EXPECT_EQ(frame->m_next, 2u);
    // Two of the three rows are gone, so the first step of this skip succeeds and the second runs
    // past the end.
    expectError([&] { frame->skipScanLines(2); }, 2602);
}

TEST_F(FrameTest, FilterForwardsAndChangesRows) {
    auto source = makeObject<CRowSource>(rgb(), 4, 3, 1);
    shared_ptr<IImageFrame> filtered;
    ASSERT_TRUE(createAddImageFrame(f(), source, 10, filtered));
    EXPECT_EQ(filtered->getWidth(), 4u);
    EXPECT_EQ(filtered->getHeight(), 3u);
    // Compares pointers: the filter must hand out the source's own colour space object, not an
    // equal one.
    EXPECT_EQ(filtered->getColorSpace().get(), rgb().get());
    EXPECT_EQ(filtered->getExtraChannelType(), 1);
    EXPECT_EQ(filtered->getNumChannels(), 4);
    EXPECT_EQ(filtered->getXResolution(), 72);
    EXPECT_EQ(filtered->getYResolution(), 144);
    // 4 pixels of 3 colour channels and 1 alpha channel, one byte each.
    EXPECT_EQ(filtered->getRawBytesPerRow(), 16u);
    Bytes row(16);
    // The skip must move the source on by one row. The next row is then filled with 1, and the
    // addend of 10 makes it 11.
    filtered->skipScanLines(1);
    filtered->readScanLine(row.data(), row.size());
    EXPECT_EQ(row, Bytes(16, 11));
    shared_ptr<IKPLObject> copy;
    EXPECT_FALSE(filtered->clone(copy, f()));
}

TEST_F(FrameTest, FilterCreationFailuresWarnAndAnswerFalse) {
    auto source = makeObject<CRowSource>(gray(), 4, 3);
    struct Case {
        const char* name;
        shared_ptr<IImageFrame> source;
        IKPLClassFactory* factory;
        uint8_t addend;
        int raise;
        const char* warning;  // under KPL::CAddFilter::init, or none
    };
    const Case cases[] = {
        {"no source", nullptr, f(), 1, 0, "Missing source image frame or factory!"},
        {"no factory", source, nullptr, 1, 0, "Missing source image frame or factory!"},
        {"own check", source, f(), 0, 0, "Nothing to add!"},
        {"SDK error", source, f(), 1, 2500, nullptr},
    };
    for (const Case& c : cases) {
        CWarnings warnings;
        shared_ptr<IImageFrame> out;
        EXPECT_FALSE(createAddImageFrame(c.factory, c.source, c.addend, out, c.raise)) << c.name;
        ASSERT_TRUE(out) << "the holder keeps the object: " << c.name;
        EXPECT_TRUE(warnings.has("KPL::createAddImageFrame", "Could not create frame!")) << c.name;
        // The case with error 2500 names no inner warning, as setUp throws instead of reporting;
        // only the outer warning is checked for it.
        if (c.warning) {
            EXPECT_TRUE(warnings.has("KPL::CAddFilter::init", c.warning)) << c.name;
        }
        // The failed frame can still be called but must hold no source, even in the cases where a
        // source was given and setUp turned it down.
        expectError([&] { out->getWidth(); }, 1028, "Add filter frame has no source frame");
    }
}

TEST_F(FrameTest, FilterInitRefusesOtherRecordsAndPassesThePanic) {
    CWarnings warnings;
    auto filter = makeObject<CAddFilter>();
    // Source and factory are both present, so the plain base record's type is the only reason for
    // the refusal.
    EXPECT_FALSE(filter->init(CImageFilterClassParams(f(), makeObject<CRowSource>(gray(), 1, 1))));
    EXPECT_TRUE(warnings.has("KPL::CAddFilter::init", "No params! (or incorrect type)"));
    shared_ptr<IImageFrame> out;
    // Unlike 2500 above, error 1 must not be turned into a warning and false.
    expectError([&] { createAddImageFrame(f(), makeObject<CRowSource>(gray(), 1, 1), 1, out, 1); }, 1);
}

// --- What every frame writer answers alike ----------------------------------------

struct WriterKind {
    const char* name;
    EncoderMaker make;
};

// The same tests run once for each WriterKind, which GetParam returns.
class WriterCommonTest : public PackTest, public ::testing::WithParamInterface<WriterKind> {
protected:
    shared_ptr<IImageFrameWriter> writer() { return makeWriter(GetParam().make, CMemoryOutput(f()).stream()); }
};

TEST_P(WriterCommonTest, RefusesBadSettingsAndReading) {
    shared_ptr<IImageFrameWriter> w = writer();
    Bytes row(64);
    expectError([&] { w->readScanLine(row.data(), row.size()); }, 100);
    expectError([&] { w->skipScanLines(1); }, 100);
    EXPECT_FALSE(w->isRandomAccess());
    expectError([&] { w->setWidth(0); }, 16);
    expectError([&] { w->setHeight(0); }, 16);
    expectError([&] { w->setBPC(0); }, 16);
    expectError([&] { w->setXResolution(0.0); }, 16);
    expectError([&] { w->setYResolution(-1.0); }, 16);
    // NaN compares false with everything, so a test for values of 0 or less would let it through.
    expectError([&] { w->setXResolution(std::nan("")); }, 16);
    expectError([&] { w->setColorSpace(nullptr); }, 16);
    // The refused null above must not count as a colour space, so the getter still finds none.
    expectError([&] { w->getColorSpace(); }, 1028, "Missing image color space");
    expectError([&] { w->writeScanLine(nullptr); }, 16);
    shared_ptr<IKPLObject> copy;
    EXPECT_FALSE(w->clone(copy, f()));
}

TEST_P(WriterCommonTest, RowSizeFollowsTheSettings) {
    shared_ptr<IImageFrameWriter> w = writer();
    w->setWidth(10);
    w->setHeight(2);
    w->setBPC(8);
    w->setColorSpace(rgb());
    // 10 pixels of 3 eight-bit channels; the height plays no part.
    EXPECT_EQ(w->getRawBytesPerRow(), 30u);
    EXPECT_EQ(w->getNumChannels(), 3);
}

// The lambda ends the test names with PNG, TIFF or JPEG. GoogleTest wants these endings unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Writers, WriterCommonTest,
                         ::testing::Values(WriterKind{"PNG", &CPNGImageEncoder::create},
                                           WriterKind{"TIFF", &CTIFFImageEncoder::create},
                                           WriterKind{"JPEG", &CJPEGImageEncoder::create}),
                         [](const ::testing::TestParamInfo<WriterKind>& i) { return std::string(i.param.name); });

TEST_F(FrameTest, RowSizesOfTheFrameModel) {
    shared_ptr<IImageFrameWriter> w = makeWriter(&CPNGImageEncoder::create, CMemoryOutput(f()).stream());
    w->setWidth(9);
    w->setBPC(1);
    w->setColorSpace(gray());
    EXPECT_EQ(w->getRawBytesPerRow(), 2u);  // 9 one-bit samples
    // The same writer gets new settings, so the row size has to follow the current ones and not a
    // value kept from the first call.
    w->setWidth(3);
    w->setBPC(16);
    w->setExtraChannelType(1);
    w->setColorSpace(rgb());
    EXPECT_EQ(w->getRawBytesPerRow(), 24u);  // 3 pixels of 4 sixteen-bit samples
}

}  // namespace
