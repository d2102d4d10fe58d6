// Indexed spaces rebuilt over another base: the new table against the colour
// manager's conversions, its normalisation into the base's ranges, the
// refusals, and an image painted through the rebuilt space.
#include <cmath>
#include <mutex>

#include "convertindexedspace.h"
#include "domclassids.h"
#include "domderivedimages.h"
#include "domimagefilters.h"
#include "spottest.h"

namespace KPL::test {
namespace {

// Swaps the base of an indexed colour space and checks the result. A test builds a space from a
// palette or a lookup function, hands it by reference to
// convertIndexedSpaceToUseDifferentUnderlying, and then reads back the new samples, or an image's
// pixels drawn through the space. Warnings raised on the way pass through one process-wide
// callback into the list of the living fixture, so two fixtures must not be alive at once. The
// lock keeps appends from different threads apart.
std::mutex g_warningsLock;
std::vector<std::pair<std::string, std::string>>* g_warnings = nullptr;

// The callback is registered with a null context, so it finds its list through g_warnings. With no
// list set, the message is dropped.
int collect(void*, const char* function, const char* message) {
    std::lock_guard<std::mutex> g(g_warningsLock);
    if (g_warnings) g_warnings->emplace_back(function, message);
    return 0;
}

class IndexedSpaceTest : public SpotTest {
protected:
    // Members are built before this body runs, so m_warnings is ready when its address is stored.
    // The pointer is set before the callback goes in, so the first warning already has a list to
    // land in.
    IndexedSpaceTest() {
        g_warnings = &m_warnings;
        setWarningCallback(collect, nullptr);
    }
    // The reverse order of the constructor: the callback goes first, then the pointer, and
    // m_warnings itself dies only after this body has ended.
    ~IndexedSpaceTest() override {
        setWarningCallback(nullptr, nullptr);
        g_warnings = nullptr;
    }
    // The table holds one byte per component of the base, entry after entry: over RGB, {255, 0, 0,
    // 0, 0, 255} is two entries, red and blue.
    shared_ptr<IDOMColorSpace> indexed(const shared_ptr<IDOMColorSpace>& base, const std::vector<uint8_t>& table) const {
        CKPLVector<uint8_t> t;
        for (uint8_t v : table) t.push_back(v);
        return IDOMColorSpaceIndexed::createFromTable(f(), base, t);
    }
    // Works only for a space whose lookup is a sampled function. Callers keep the space alive
    // while they read through the returned reference.
    static const CKPLVector<uint8_t>& table(const shared_ptr<IDOMColorSpace>& space) {
        auto lookup = objectCast<IDOMSampledFunction>(objectCast<IDOMColorSpaceIndexed>(space)->getLookupFunction());
        EXPECT_TRUE(lookup);
        return lookup->getSamples();
    }
    // Both the function name and the text must match exactly, so rewording a warning in the
    // library means changing the tests here too.
    bool warned(const char* message) const {
        for (const auto& [function, text] : m_warnings)
            if (function == "KPL::convertIndexedSpaceToUseDifferentUnderlying" && text == message) return true;
        return false;
    }
    // Successive reads deliver successive rows, so a frame can be gathered this way only from its
    // start. Whole raw rows are joined, and the size checks in the callers would show any padding.
    std::vector<uint8_t> rows(const shared_ptr<IImageFrame>& frame) const {
        std::vector<uint8_t> all, row(frame->getRawBytesPerRow());
        for (uint32_t y = 0; y < frame->getHeight(); ++y) {
            frame->readScanLine(row.data(), row.size());
            all.insert(all.end(), row.begin(), row.end());
        }
        return all;
    }
    std::vector<std::pair<std::string, std::string>> m_warnings;
};

TEST_F(IndexedSpaceTest, EveryEntryIsTheColourManagersConversion) {
    std::vector<uint8_t> palette;
    // 256 entries fill the range of an 8-bit index. The third component wraps, which scatters the
    // colours: entry 37 gives 259, stored as 3.
    for (uint32_t i = 0; i < 256; ++i) palette.insert(palette.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
    shared_ptr<IDOMColorSpace> space = indexed(rgb(), palette);
    // Holding a second reference keeps the old space alive, so a new object can't reuse its
    // address and spoil the pointer comparison.
    const shared_ptr<IDOMColorSpace> before = space;
    ASSERT_TRUE(convertIndexedSpaceToUseDifferentUnderlying(f(), space, cmyk(), 1, 0));
    EXPECT_NE(space.get(), before.get());
    auto rebuilt = objectCast<IDOMColorSpaceIndexed>(space);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->getBaseSpace().get(), cmyk().get());
    float low = 0, high = 0;
    // The index range ends at the number of entries less one, so 255 means that none of the 256
    // was lost.
    EXPECT_TRUE(rebuilt->getComponentRange(0, low, high));
    EXPECT_EQ(high, 255.0f);
    const CKPLVector<uint8_t>& entries = table(space);
    ASSERT_EQ(entries.size(), 256u * 4);
    for (uint32_t i = 0; i < 256; ++i) {
        const float rgbValues[3] = {palette[3 * i] / 255.0f, palette[3 * i + 1] / 255.0f, palette[3 * i + 2] / 255.0f};
        float converted[4];
        cm()->transformColors(1, false, rgb(), cmyk(), 1, 0, rgbValues, converted);
        // Clamping comes before scaling because a converted value outside 0 to 1 would not fit a
        // byte. Adding 0.5 rounds to nearest: 0.3 becomes 76.5, then 77, and is stored as 77.
        for (uint32_t c = 0; c < 4; ++c)
            ASSERT_EQ(entries[i * 4 + c], uint8_t(std::clamp(converted[c], 0.0f, 1.0f) * 255.0f + 0.5f)) << i << " " << c;
    }
}

TEST_F(IndexedSpaceTest, EntriesAreNormalisedIntoTheBasesRanges) {
    // a and b from -128 to 127: a = 0 is stored as 128. Saturated colours
    // reach the ends of a narrow range.
    shared_ptr<IDOMColorSpace> lab = IDOMColorSpaceLAB::create(f(), 0.9642f, 1, 0.8249f, 0, 0, 0, -128, 127, -128, 127);
    shared_ptr<IDOMColorSpace> overGray = indexed(gray(), {0, 128, 255});
    ASSERT_TRUE(convertIndexedSpaceToUseDifferentUnderlying(f(), overGray, lab, 1, 0));
    const CKPLVector<uint8_t>& grays = table(overGray);
    ASSERT_EQ(grays.size(), 9u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(grays[3 * i + 1], 128) << i;
        EXPECT_EQ(grays[3 * i + 2], 128) << i;
    }
    // Lightness is the first of three bytes per entry, so bytes 0 and 6 belong to black and white
    // and must reach both ends of the byte.
    EXPECT_EQ(grays[0], 0);
    EXPECT_EQ(grays[6], 255);

    shared_ptr<IDOMColorSpace> narrow = IDOMColorSpaceLAB::create(f(), 0.9642f, 1, 0.8249f, 0, 0, 0, -10, 10, -10, 10);
    // Two entries of three bytes come out: bytes 0 to 2 are red, bytes 3 to 5 are blue.
    shared_ptr<IDOMColorSpace> overRGB = indexed(rgb(), {255, 0, 0, 0, 0, 255});
    ASSERT_TRUE(convertIndexedSpaceToUseDifferentUnderlying(f(), overRGB, narrow, 1, 0));
    const CKPLVector<uint8_t>& ends = table(overRGB);
    // Red: a and b far above 10; blue: a above, b far below -10.
    EXPECT_EQ(ends[1], 255);
    EXPECT_EQ(ends[2], 255);
    EXPECT_EQ(ends[5], 0);
}

TEST_F(IndexedSpaceTest, SpacesThatAreNotIndexedAreLeftAlone) {
    shared_ptr<IDOMColorSpace> space = gray();
    EXPECT_FALSE(convertIndexedSpaceToUseDifferentUnderlying(f(), space, cmyk(), 1, 0));
    EXPECT_EQ(space.get(), gray().get());
    EXPECT_TRUE(warned("Colour space wasn't indexed!"));

    // A lookup whose domain ends below 0 has no entries.
    IDOMExponentialFunction::Data d;
    d.domain = {-5, -1};
    // One output for each component of the RGB base.
    d.numOutputs = 3;
    shared_ptr<IDOMFunction> lookup = createInstance<IDOMFunction>(f(), DOMClassID::CDOMExponentialFunction, &d);
    ASSERT_TRUE(lookup);
    shared_ptr<IDOMColorSpace> empty = IDOMColorSpaceIndexed::create(f(), rgb(), lookup);
    // This case is refused by a raised error, unlike the others in this test, which return false
    // and leave a warning.
    expectError([&] { convertIndexedSpaceToUseDifferentUnderlying(f(), empty, cmyk(), 1, 0); }, KPL_ERR_VECTOR_ACCESS);
    // One reaching past what an index can address is refused before any table is made.
    d.domain = {0, 1e9f};
    shared_ptr<IDOMColorSpace> huge =
        IDOMColorSpaceIndexed::create(f(), rgb(), createInstance<IDOMFunction>(f(), DOMClassID::CDOMExponentialFunction, &d));
    const shared_ptr<IDOMColorSpace> kept = huge;
    EXPECT_FALSE(convertIndexedSpaceToUseDifferentUnderlying(f(), huge, cmyk(), 1, 0));
    EXPECT_EQ(huge.get(), kept.get());
    EXPECT_TRUE(warned("Indexed space has too many entries!"));
}

TEST_F(IndexedSpaceTest, ImagesPaintThroughTheRebuiltSpaceAsConverted) {
    std::vector<uint8_t> palette;
    for (uint32_t i = 0; i < 16; ++i) palette.insert(palette.end(), {uint8_t(i * 17), uint8_t(200 - i * 9), uint8_t(40 + i * 13)});
    std::vector<uint8_t> indices;
    // 5 and 16 share no factor, so 16 pixels in a row visit 16 different entries, and the 64
    // pixels use each entry four times.
    for (uint32_t i = 0; i < 64; ++i) indices.push_back(uint8_t((i * 5) % 16));
    shared_ptr<IDOMColorSpace> space = indexed(rgb(), palette);
    // The space is a parameter so that the same index bytes can be drawn before and after the
    // conversion: 8 by 8 pixels, 8 bytes a row, 8 bits a sample.
    auto image = [&](const shared_ptr<IDOMColorSpace>& s) {
        return IDOMTrivialImage::create(f(), s, 8, 8, 8, 8, indices.data(), indices.size(), 0, eDITNone)->getImageFrame(f());
    };
    // The de-indexed samples converted by the colour manager's float path,
    // the one the rebuilt table is made with. (Its 8- and 16-bit transforms
    // interpolate a sampled table and stray from it by 2 for some colours.)
    const std::vector<uint8_t> deindexed = rows(IDOMImageDeindexerFilter::create(f())->createFrame(f(), image(space)));
    ASSERT_EQ(deindexed.size(), 64u * 3);
    std::vector<float> in(deindexed.begin(), deindexed.end()), out(64 * 4);
    for (float& v : in) v /= 255.0f;
    cm()->transformColors(64, false, rgb(), cmyk(), 1, 0, in.data(), out.data());
    ASSERT_TRUE(convertIndexedSpaceToUseDifferentUnderlying(f(), space, cmyk(), 1, 0));
    const std::vector<uint8_t> painted = rows(IDOMImageDeindexerFilter::create(f())->createFrame(f(), image(space)));
    ASSERT_EQ(painted.size(), out.size());
    // Rounding to a byte moves a value by up to 0.5, so a tolerance of 1 admits that but not an
    // error of two steps.
    for (size_t i = 0; i < painted.size(); ++i) EXPECT_NEAR(painted[i], out[i] * 255.0f, 1.0f) << i;
}

}  // namespace
}  // namespace KPL::test
