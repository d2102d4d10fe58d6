// The spot merger frame over DOM images held in memory: which frame it hands
// back, the sources it de-indexes or scales first, its rows against the spot
// merging conversion applied here to the same samples, its refusals, and a
// filtered image written to TIFF.
#include <string>

#include "complexcolour.h"
#include "domderivedimages.h"
#include "domimage.h"
#include "domimagefilters.h"
#include "imagefilterframes.h"
#include "packtest.h"

namespace KPL {
namespace {

using namespace packtest;
using Settings = IDOMImageSpotMergerFilter::Data;
// Warnings are looked up by reporting function and text. In the refusals below kInit carries the
// specific cause, while kCreate carries the general failure, so a test can tell whether a source
// got as far as the filter's own checks.
constexpr const char* kCreate = "KPL::createImageSpotMergerImageFrame";
constexpr const char* kInit = "KPL::CSpotMergerFilter::init";

// Expected rows come from running the spot conversion directly on the samples, not from stored
// bytes. A row test therefore checks that the frame feeds and lays out its data correctly, and
// would not notice a change in the conversion's own colour results.
class SpotMergerTest : public PackTest {
protected:
    using Info = IDOMColorSpaceDeviceN::CColorantInfo;

    // The values are the colorant's full-strength colour in the alternate space. With cmyk() as
    // alternate, {0, 0.5, 1, 0} is an Orange made of half magenta and full yellow, so four values
    // are needed per ink.
    static Info info(const std::string& name, std::initializer_list<float> values) {
        Info i;
        i.name = name.c_str();
        for (float v : values) i.values.push_back(v);
        return i;
    }
    // DeviceN over DeviceCMYK of the process colorants, Orange and Green.
    shared_ptr<IDOMColorSpaceDeviceN> sixInks() const {
        // The order of this list is the order of the samples in a pixel: bytes 0 to 3 are the
        // process inks, byte 4 is Orange and byte 5 is Green. The hand-written palettes further
        // down depend on it.
        CKPLVector<Info> infos;
        for (const Info& i : {info("Cyan", {1, 0, 0, 0}), info("Magenta", {0, 1, 0, 0}), info("Yellow", {0, 0, 1, 0}),
                              info("Black", {0, 0, 0, 1}), info("Orange", {0, 0.5f, 1, 0}),
                              info("Green", {1, 0, 1, 0})})
            infos.push_back(i);
        return IDOMColorSpaceDeviceN::createFromColorantInfo(f(), infos, cmyk(), nullptr);
    }
    // The frame of a DOM image held in memory.
    shared_ptr<IImageFrame> image(const shared_ptr<IDOMColorSpace>& space, uint16_t width, uint16_t height,
                                  uint8_t bpc, int32_t extra, const Bytes& rows) const {
        return imageObject(space, width, height, bpc, extra, rows)->getImageFrame(f());
    }
    shared_ptr<IDOMImage> imageObject(const shared_ptr<IDOMColorSpace>& space, uint16_t width, uint16_t height,
                                      uint8_t bpc, int32_t extra, const Bytes& rows) const {
        // The row stride is worked out from the data, so rows must hold whole, equal rows and
        // height must not be zero. A 37 x 3 image of six 8-bit inks has 666 bytes, which gives 222
        // per row.
        return IDOMTrivialImage::create(f(), space, width, height, uint32_t(rows.size() / height), bpc, rows.data(),
                                        rows.size(), extra, eDITNone);
    }
    static Settings settings(bool merge, std::initializer_list<const char*> keep,
                             std::initializer_list<const char*> drop, const shared_ptr<IDOMColorSpace>& output,
                             const shared_ptr<IDOMColorSpace>& process = nullptr) {
        // spotsToMerge is left empty here. A test that wants to name the spots to merge adds them
        // to the returned object, as the 32-spot case does.
        Settings s;
        s.processSpace = process;
        s.merge = merge;
        for (const char* n : keep) s.spotsToRetain.push_back(n);
        for (const char* n : drop) s.spotsToDrop.push_back(n);
        IDOMImageSpotMergerFilter::CProcessConversion step;
        step.outputSpace = output;
        step.value1 = 1;
        s.conversions.push_back(step);
        return s;
    }
    // The rows the conversion itself makes of the 8-bit samples given.
    Bytes expected(const shared_ptr<IDOMColorSpaceDeviceN>& space, const Settings& s, const Bytes& samples,
                   uint32_t pixels, bool extra) const {
        // Samples must already be 8-bit DeviceN, whatever the source frame held, so callers
        // de-index or scale them by hand first. The settings must be the very ones given to the
        // frame, or the two results are not comparable.
        CComplexColourConversion r;
        buildSpotToProcessConversions(r, f(), space, s.processSpace, s.merge, s.spotsToMerge, s.spotsToRetain,
                                      s.spotsToDrop, s.conversions, false);
        // All pixels are converted as one long row, which matches the frame's rows only because
        // they carry no padding. For 111 pixels, five target components and alpha the buffer is
        // 111 * 6 = 666 bytes.
        Bytes out(size_t(pixels) * (r.getTargetColorSpace()->getNumComponents() + (extra ? 1 : 0)));
        complexColourConvertRow(r, pixels, samples.data(), samples.size(), out.data(), out.size(), extra);
        return out;
    }
};

TEST_F(SpotMergerTest, ConversionThatChangesNothingHandsBackTheSource) {
    CKPLVector<Info> infos;
    for (const Info& i : {info("Cyan", {1, 0, 0, 0}), info("Magenta", {0, 1, 0, 0}), info("Orange", {0, 0.5f, 1, 0})})
        infos.push_back(i);
    shared_ptr<IDOMColorSpace> space = IDOMColorSpaceDeviceN::createFromColorantInfo(f(), infos, cmyk(), nullptr);
    shared_ptr<IImageFrame> source = image(space, 2, 1, 8, 0, {1, 2, 3, 4, 5, 6}), out;
    ASSERT_TRUE(createImageSpotMergerImageFrame(f(), source, out, settings(false, {}, {}, cmyk(), cmyk())));
    // Pointers are compared, not rows: with no spot merged or dropped and the output equal to the
    // process space, the caller must get the source object itself and not an equal copy.
    EXPECT_EQ(out.get(), source.get());
}

TEST_F(SpotMergerTest, SourcesThatAreNotDeviceNAreRefused) {
    CWarnings warnings;
    shared_ptr<IImageFrame> out;
    EXPECT_FALSE(createImageSpotMergerImageFrame(f(), image(rgb(), 1, 1, 8, 0, {1, 2, 3}), out,
                                                 settings(true, {}, {}, cmyk())));
    EXPECT_TRUE(warnings.has(kCreate, "Could not create frame!"));
    // Plain RGB is turned away without a word from the filter's init. This loop has to run before
    // the Indexed case, which adds an init warning to the same list.
    for (const auto& w : warnings.list) EXPECT_NE(w.first, kInit) << w.second;

    // An Indexed space over RGB is named.
    EXPECT_FALSE(createImageSpotMergerImageFrame(f(), image(indexed(rgb(), {1, 2, 3}), 1, 1, 8, 0, {0}), out,
                                                 settings(true, {}, {}, cmyk())));
    EXPECT_TRUE(warnings.has(kInit, "Source frame does not use a DeviceN color space!"));
}

TEST_F(SpotMergerTest, RowsAreTheConversionsOfTheSamples) {
    const shared_ptr<IDOMColorSpaceDeviceN> space = sixInks();
    const uint32_t w = 37, h = 3;
    // Orange goes into the process inks and Green stays a channel of its own, so the target has 4
    // + 1 = 5 components. The RGB settings drop Orange without merging it and keep Green, which
    // gives 3 + 1 = 4.
    const Settings merging = settings(true, {"Green"}, {}, cmyk());
    const Settings toRGB = settings(false, {}, {"Orange"}, rgb());
    struct Case {
        const char* name;
        Settings settings;
        bool extra;
        uint32_t components;  // of the target
    } cases[] = {
        {"Orange merged, Green kept", merging, false, 5},
        {"with alpha", merging, true, 5},
        {"to RGB, Orange dropped, Green kept", toRGB, false, 4},
        {"to RGB with alpha", toRGB, true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Alpha travels as a seventh sample after the six inks, but is not counted in the colour
        // space. That is why the checks below compare components and the extra channel type
        // separately, and add one to the row size: 37 * (5 + 1) = 222 bytes.
        const uint32_t channels = 6 + (c.extra ? 1 : 0);
        const Bytes samples = pattern(size_t(w) * h * channels, 11);
        shared_ptr<IImageFrame> out;
        ASSERT_TRUE(createImageSpotMergerImageFrame(f(), image(space, w, h, 8, c.extra ? 1 : 0, samples), out,
                                                    c.settings));
        EXPECT_EQ(out->getBPC(), 8);
        EXPECT_EQ(out->getColorSpace()->getNumComponents(), c.components);
        EXPECT_EQ(out->getExtraChannelType(), c.extra ? 1 : 0);
        EXPECT_EQ(out->getRawBytesPerRow(), w * (c.components + (c.extra ? 1 : 0)));
        EXPECT_EQ(readAllRows(*out), expected(space, c.settings, samples, w * h, c.extra));
    }
}

TEST_F(SpotMergerTest, IndexedAndSixteenBitSourcesAreMadeEightBitDeviceNFirst) {
    const shared_ptr<IDOMColorSpaceDeviceN> space = sixInks();
    // With merging on and no spot retained, both Orange and Green go into the process inks. What
    // is left is the plain output space, so the frame is expected to report the cmyk() object
    // itself and not a DeviceN space.
    const Settings s = settings(true, {}, {}, cmyk());
    // Three palette entries of six inks, indices past the end held to the last.
    const Bytes palette{10, 20, 30, 40, 50, 60, 255, 0, 0, 0, 128, 0, 0, 0, 0, 0, 0, 255};
    shared_ptr<IImageFrame> out;
    ASSERT_TRUE(
        createImageSpotMergerImageFrame(f(), image(indexed(space, palette), 4, 1, 8, 0, {2, 0, 1, 2}), out, s));
    EXPECT_EQ(out->getBPC(), 8);
    EXPECT_EQ(out->getColorSpace().get(), cmyk().get());
    Bytes deindexed;
    // Each index picks six consecutive bytes: index 2 starts at byte 12 and gives 0, 0, 0, 0, 0,
    // 255, a pixel of Green alone.
    for (uint8_t i : {2, 0, 1, 2}) deindexed.insert(deindexed.end(), palette.begin() + i * 6, palette.begin() + i * 6 + 6);
    EXPECT_EQ(readAllRows(*out), expected(space, s, deindexed, 4, false));

    // 16-bit samples v * 257 are the 8-bit v.
    const Bytes eight = pattern(3 * 6, 5);
    Bytes sixteen;
    // Writing the byte twice gives v * 256 + v, so 5 becomes 0x0505 = 1285 = 5 * 257. Both halves
    // are equal, so the byte order of the 16-bit samples cannot affect this test.
    for (uint8_t v : eight) sixteen.insert(sixteen.end(), {v, v});
    ASSERT_TRUE(createImageSpotMergerImageFrame(f(), image(space, 3, 1, 16, 0, sixteen), out, s));
    EXPECT_EQ(out->getBPC(), 8);
    EXPECT_EQ(out->getRawBytesPerRow(), 12u);
    EXPECT_EQ(readAllRows(*out), expected(space, s, eight, 3, false));
}

TEST_F(SpotMergerTest, NothingLeftOrTooManyComponentsAreRefused) {
    CWarnings warnings;
    shared_ptr<IImageFrame> out;
    // Process colorants are never dropped: only a source of spots can lose them all.
    CKPLVector<Info> spots;
    for (const Info& i : {info("Orange", {0, 0.5f, 1, 0}), info("Green", {1, 0, 1, 0})}) spots.push_back(i);
    shared_ptr<IDOMColorSpace> two = IDOMColorSpaceDeviceN::createFromColorantInfo(f(), spots, cmyk(), nullptr);
    EXPECT_FALSE(createImageSpotMergerImageFrame(f(), image(two, 1, 1, 8, 0, {1, 2}), out,
                                                 settings(true, {}, {"Orange", "Green"}, cmyk())));
    EXPECT_TRUE(warnings.has(kInit, "Null conversion detected - aborting"));
    EXPECT_TRUE(warnings.has(kCreate, "Could not create frame!"));

    // 32 spots, one merged: four process colorants and 31 spots, 35
    // components, more than a DeviceN space holds: no frame.
    CKPLVector<Info> infos;
    // Every ink gets its own cyan strength, from 0 for Ink0 to 0.31 for Ink31.
    for (int i = 0; i < 32; ++i) infos.push_back(info("Ink" + std::to_string(i), {0.01f * float(i), 0, 0, 0}));
    shared_ptr<IDOMColorSpaceDeviceN> wide = IDOMColorSpaceDeviceN::createFromColorantInfo(f(), infos, cmyk(), nullptr);
    Settings merging = settings(true, {}, {}, cmyk());
    // An empty merge list with merging on takes in every spot that is not retained, as the tests
    // above show. Naming Ink0 limits the merge to that one, which is what leaves 31 spots and
    // pushes the count over the limit.
    merging.spotsToMerge.push_back(info("Ink0", {0, 0, 0, 1}));
    // The first refusal has already put the same kCreate warning in the list. Without clearing it,
    // the check below would pass even if the wide image raised no warning.
    warnings.list.clear();
    EXPECT_FALSE(createImageSpotMergerImageFrame(f(), image(wide, 1, 1, 8, 0, Bytes(32, 1)), out, merging));
    EXPECT_TRUE(warnings.has(kCreate, "Could not create frame!"));

    EXPECT_FALSE(createImageSpotMergerImageFrame(f(), nullptr, out, settings(true, {}, {}, cmyk())));
    EXPECT_TRUE(warnings.has(kInit, "Missing source image frame or factory!"));
}

TEST_F(SpotMergerTest, FilteredImageWrittenToTIFFHoldsTheMergedRows) {
    const shared_ptr<IDOMColorSpaceDeviceN> space = sixInks();
    const uint32_t w = 16, h = 4;
    const Bytes samples = pattern(size_t(w) * h * 6, 3);
    CKPLVector<Info, 1> none;
    // The filter is made here from separate arguments, not from a Settings object. They have to
    // describe the same conversion as the settings used for the expected rows at the end: CMYK
    // output, merging on and no spot named.
    shared_ptr<IDOMImageFilter> filter =
        IDOMImageSpotMergerFilter::create(f(), nullptr, cmyk(), true, none, {}, {}, 1, 0);
    shared_ptr<IDOMImage> filtered =
        IDOMFilteredImage::createWithFilter(f(), imageObject(space, w, h, 8, 0, samples), filter);
    CMemoryOutput file(f());
    IDOMTIFFImage::encodeImage(m_session, filtered->getImageFrame(f()), file.stream(), 0, 1, false);
    const TIFFInfo tiff = readTIFF(file.bytes(), m_dir);
    // A failed read stops the test here, so the fields below are not compared against a
    // half-filled result.
    ASSERT_EQ(tiff.error, "");
    EXPECT_EQ(tiff.samples, 4);
    EXPECT_EQ(tiff.bits, 8);
    // The 64 pixels go in with six samples each, 384 bytes, and must come out of the file with
    // four each, 256 bytes.
    EXPECT_EQ(tiff.rows, expected(space, settings(true, {}, {}, cmyk()), samples, w * h, false));
}

}  // namespace
}  // namespace KPL
