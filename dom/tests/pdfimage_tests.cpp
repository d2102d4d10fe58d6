// PDF images, the DOM image filters and the images made from other images:
// records, checks, hashes and colour-space substitution.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "domderivedimages.h"
#include "domimagefilters.h"
#include "dompdfimage.h"
#include "kplhash.h"
#include "kplstreamclasses.h"
#include "paintfixture.h"

namespace KPL::test {
namespace {

using Bytes = std::vector<uint8_t>;

class ImagesTest : public PaintTest {
protected:
    shared_ptr<IInputStream> bytes(const Bytes& b) const {
        return IInputStream::createFromMemory(f(), b.data(), int32_t(b.size()), true, false);
    }
    // The tests ask PDF images for hashes and properties, not for frames, so these bytes need not
    // be valid data for the filters named.
    shared_ptr<IInputStream> data() const { return bytes({1, 2, 3, 4, 5}); }
    // The arguments of a PDF image, changed one at a time by the tests.
    struct Args {
        IDOMPDFImage::FilterList filters{eDITFlate};
        IDOMPDFImage::DecodeParamsList params;
        shared_ptr<IDOMColorSpace> space;
        uint32_t width = 4, height = 3;
        uint8_t bpc = 8;
        CKPLVector<float> decode;
        CKPLVector<uint16_t> key;
        int32_t smask = 0;
        bool decoded = false;
    };
    // Builds fresh parameters on each call, so two images made from it share no parameter object
    // and equal hashes must come from equal values. The list holds one entry for the one filter.
    Args args() const {
        Args a;
        a.params.push_back(IDOMPDFImage::FlateLZWParams::create(1, 1, 8, 1, 1));
        a.space = rgb();
        return a;
    }
    // A null stream is replaced by data(), so a test that wants an image without a stream has to
    // call create itself.
    shared_ptr<IDOMPDFImage> pdf(const Args& a, shared_ptr<IInputStream> stream = nullptr) const {
        return IDOMPDFImage::create(f(), stream ? stream : data(), a.filters, a.params, a.space, a.width, a.height,
                                    a.bpc, a.decode, a.key, a.smask, a.decoded, nullptr);
    }
    // Takes a plain pointer, so callers can pass get() of a temporary: that object lives until the
    // whole expression has been evaluated. A failed hash is recorded as a test failure and gives
    // 0.
    uint64_t hashOf(IDOMHashable* h) const {
        uint64_t v = 0;
        EXPECT_TRUE(h->computeHash(v));
        return v;
    }
    // One RGB pixel of three equal 8-bit samples, hence a row of 3 bytes. Images of different
    // values differ in their samples alone.
    shared_ptr<IDOMImage> trivial(uint8_t value = 7, int32_t type = eDITRaw) const {
        const Bytes samples = {value, value, value};
        return IDOMTrivialImage::create(f(), rgb(), 1, 1, 3, 8, samples.data(), 3, 0, type);
    }
};

// --- PDF images ----------------------------------------------------------------------------------

TEST_F(ImagesTest, PDFImageTypesAndParameters) {
    Args a = args();
    a.filters.clear();
    a.params.clear();
    // With an empty filter list the image has no encoding to report.
    EXPECT_EQ(pdf(a)->getImageType(), eDITNone);
    a = args();
    a.filters = {eDITFlate, eDITDCT};
    a.params.push_back(IDOMPDFImage::DCTParams::create(0));
    shared_ptr<IDOMPDFImage> image = pdf(a);
    // The last filter gives the type: Flate followed by DCT reports DCT.
    EXPECT_EQ(image->getImageType(), eDITDCT);
    EXPECT_TRUE(image->getDecodeParam(1));
    // An index past the last entry gives null and is not an error.
    EXPECT_FALSE(image->getDecodeParam(2));
    EXPECT_EQ(image->getFilters().size(), 2u);
    // The tool's page image: one Flate filter with default parameters, decoded data.
    shared_ptr<IDOMPDFImage> page = IDOMPDFImage::createFromFilterList(
        f(), data(), eDITFlate, IDOMPDFImage::FlateLZWParams::create(1, 1, 8, 1, 1), rgb(), 4, 3, 8, {}, {}, 0, true,
        nullptr);
    EXPECT_TRUE(page->isDecodedData());
    // The image counts as raw although a Flate filter is listed.
    EXPECT_TRUE(page->isRawImage());
    expectError([&] { IDOMPDFImage::create(nullptr, data(), {}, {}, rgb(), 1, 1, 8, {}, {}, 0, false, nullptr); },
                KPL_ERR_BAD_ARGUMENTS);
    // A record without a serial number is refused.
    IDOMPDFImage::Data record;
    EXPECT_FALSE(createInstance<IDOMPDFImage>(f(), &record));
}

TEST_F(ImagesTest, EveryPDFImageFieldAndDecodeParameterTakesPartInTheHash) {
    const uint64_t base = hashOf(pdf(args()).get());
    EXPECT_EQ(hashOf(pdf(args()).get()), base);  // equal arguments, another object
    using P = IDOMPDFImage;
    // Returns the base pointer type, so that a change can assign it straight to an entry of the
    // parameter list.
    auto flate = [](int32_t p, int32_t c, int32_t b, int32_t col, int32_t e) {
        return shared_ptr<P::IDecodeParams>(P::FlateLZWParams::create(p, c, b, col, e));
    };
    auto ccitt = [](int32_t k, bool eol, bool align, int32_t cols, int32_t rows, bool eob, bool black) {
        return shared_ptr<P::IDecodeParams>(P::CCITTFaxParams::create(k, eol, align, cols, rows, eob, black));
    };
    // Each row changes the default arguments in one place. Those that swap the decode parameters
    // replace the whole object, so they also show that the kind of parameters matters.
    const struct Change {
        const char* what;
        std::function<void(Args&)> apply;
    } changes[] = {
        {"predictor", [&](Args& a) { a.params[0] = flate(12, 1, 8, 1, 1); }},
        {"colors", [&](Args& a) { a.params[0] = flate(1, 3, 8, 1, 1); }},
        {"bits per component", [&](Args& a) { a.params[0] = flate(1, 1, 4, 1, 1); }},
        {"columns", [&](Args& a) { a.params[0] = flate(1, 1, 8, 100, 1); }},
        {"early change", [&](Args& a) { a.params[0] = flate(1, 1, 8, 1, 0); }},
        {"CCITT K", [&](Args& a) { a.params[0] = ccitt(-1, false, false, 1728, 0, true, false); }},
        {"CCITT end of line", [&](Args& a) { a.params[0] = ccitt(0, true, false, 1728, 0, true, false); }},
        {"CCITT byte align", [&](Args& a) { a.params[0] = ccitt(0, false, true, 1728, 0, true, false); }},
        {"CCITT columns", [&](Args& a) { a.params[0] = ccitt(0, false, false, 2480, 0, true, false); }},
        {"CCITT rows", [&](Args& a) { a.params[0] = ccitt(0, false, false, 1728, 7, true, false); }},
        {"CCITT end of block", [&](Args& a) { a.params[0] = ccitt(0, false, false, 1728, 0, false, false); }},
        {"CCITT black is 1", [&](Args& a) { a.params[0] = ccitt(0, false, false, 1728, 0, true, true); }},
        {"colour transform", [&](Args& a) { a.params[0] = P::DCTParams::create(1); }},
        {"JBIG2 globals", [&](Args& a) { a.params[0] = P::JBIG2Params::create(bytes({9, 9})); }},
        {"no parameters", [&](Args& a) { a.params[0].reset(); }},
        {"filter", [&](Args& a) { a.filters[0] = eDITLZW; }},
        {"colour space", [&](Args& a) { a.space = cmyk(); }},
        {"width", [&](Args& a) { a.width = 5; }},
        {"height", [&](Args& a) { a.height = 4; }},
        {"depth", [&](Args& a) { a.bpc = 16; }},
        {"soft mask in data", [&](Args& a) { a.smask = 1; }},
        {"decoded data", [&](Args& a) { a.decoded = true; }},
        {"Decode array", [&](Args& a) { a.decode = {1, 0, 1, 0, 1, 0}; }},
        {"colour key", [&](Args& a) { a.key = {0, 1, 0, 1, 0, 1}; }},
    };
    // Starting with the base hash, the list grows by one per change. A new hash is compared with
    // the base and with the earlier changes, so two changes that hash alike are found as well.
    std::vector<uint64_t> seen = {base};
    for (const Change& c : changes) {
        // Fresh arguments for each row, so that changes do not add up.
        Args a = args();
        c.apply(a);
        const uint64_t h = hashOf(pdf(a).get());
        for (uint64_t s : seen) EXPECT_NE(h, s) << c.what;
        seen.push_back(h);
    }
    // Two JBIG2 parameter sets whose globals differ; none hashes like an empty entry.
    Args g1 = args(), g2 = args();
    g1.params[0] = P::JBIG2Params::create(bytes({1}));
    g2.params[0] = P::JBIG2Params::create(bytes({2}));
    EXPECT_NE(hashOf(pdf(g1).get()), hashOf(pdf(g2).get()));
    Args none = args(), empty = args();
    none.params[0] = P::JBIG2Params::create(nullptr);
    empty.params[0].reset();
    // JBIG2 parameters without globals must add the same to the hash as an absent entry; the two
    // images differ in nothing else.
    EXPECT_EQ(hashOf(pdf(none).get()), hashOf(pdf(empty).get()));
    // The order of the filters counts.
    Args fd = args(), ld = args();
    // Both lists end in DCT and so report the same image type. Only the first filter tells them
    // apart, so the hash has to cover the list and not just the type.
    fd.filters = {eDITFlate, eDITDCT};
    ld.filters = {eDITLZW, eDITDCT};
    // A null entry keeps the parameter list as long as the filter list.
    fd.params.push_back(nullptr);
    ld.params.push_back(nullptr);
    EXPECT_NE(hashOf(pdf(fd).get()), hashOf(pdf(ld).get()));
}

TEST_F(ImagesTest, PDFImageHashNeedsItsParts) {
    // A JPX image may come without a colour space and with a depth of 0, and it must still have a
    // hash.
    Args jpx = args();
    jpx.filters = {eDITJPX};
    jpx.params = {nullptr};
    jpx.space.reset();
    jpx.bpc = 0;
    shared_ptr<IDOMPDFImage> image = pdf(jpx);
    uint64_t h = 0;
    EXPECT_TRUE(image->computeHash(h));  // the space's hash counts as 0
    Args flate = args();
    flate.space.reset();
    // For a Flate image the space is required: computeHash returns false and does not throw.
    EXPECT_FALSE(pdf(flate)->computeHash(h));
    Args noStream = args();
    // Made directly, since pdf() would put data() in place of the null stream.
    shared_ptr<IDOMPDFImage> streamless =
        IDOMPDFImage::create(f(), nullptr, noStream.filters, noStream.params, rgb(), 1, 1, 8, {}, {}, 0, false, nullptr);
    EXPECT_FALSE(streamless->computeHash(h));
    // A new stream gives a new hash.
    shared_ptr<IDOMPDFImage> changing = pdf(args());
    // The hash is taken before the stream is replaced; asking again afterwards shows that the
    // image does not keep an old result.
    const uint64_t before = hashOf(changing.get());
    changing->setStream(bytes({5, 4, 3}));
    EXPECT_NE(hashOf(changing.get()), before);
    changing->setName("renamed");
    // Two calls in a row must agree, so working out a hash may not leave behind anything that
    // changes the next one.
    EXPECT_EQ(hashOf(changing.get()), hashOf(changing.get()));
}

TEST_F(ImagesTest, PDFImageSubstitution) {
    shared_ptr<IDOMPDFImage> image = pdf(args());
    // Asking for the space the image already has gives back the image itself, not a copy.
    EXPECT_EQ(image->withSubstitutedColorSpace(f(), rgb()).get(), static_cast<IDOMImage*>(image.get()));
    // Gray has one component and the image's RGB space three, so the samples could not be read in
    // the new space.
    expectError([&] { image->withSubstitutedColorSpace(f(), gray()); }, KPL_ERR_BAD_ARGUMENTS,
                "Substitution colorspace has different number of components to the existing colorspace");
    expectError([&] { image->withSubstitutedColorSpace(nullptr, srgb()); }, KPL_ERR_BAD_ARGUMENTS);
    // A copy in the new space over the same stream and parameters.
    auto copy = objectCast<IDOMPDFImage>(image->withSubstitutedColorSpace(f(), srgb()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->getColorSpace().get(), srgb().get());
    // The copy shares the parameter object with the original, as the equal pointers show.
    EXPECT_EQ(copy->getDecodeParam(0).get(), image->getDecodeParam(0).get());
    EXPECT_EQ(copy->getImageType(), image->getImageType());
    // The space is part of the hash, so a substituted image is not mistaken for its original.
    EXPECT_NE(hashOf(copy.get()), hashOf(image.get()));
    // A DCT image without a space cannot be substituted; a JPX image gets a filtered image.
    Args dct = args();
    dct.filters = {eDITDCT};
    dct.space.reset();
    // A missing space has an error code of its own, apart from the bad-arguments code for a wrong
    // number of components.
    expectError([&] { pdf(dct)->withSubstitutedColorSpace(f(), rgb()); }, KPL_ERR_INVALID_IMAGE,
                "Non-JPX PDF Image does not have a colorspace");
}

// --- Filters -----------------------------------------------------------------------------------

TEST_F(ImagesTest, FilterCreationChecks) {
    // One call per row with the error code it must raise. The limits are tested from both sides
    // where that is cheap, such as downsampler methods 2 and 3.
    struct Case {
        const char* what;
        std::function<void()> make;
        int code;  // 0: accepted
    } cases[] = {
        {"cropper of width 0", [&] { IDOMImageCropperFilter::create(f(), {0, 0, 0, 1}); }, KPL_ERR_BAD_ARGUMENTS},
        {"cropper at x -1", [&] { IDOMImageCropperFilter::create(f(), {-1, 0, 1, 1}); }, KPL_ERR_BAD_ARGUMENTS},
        {"cropper of one pixel", [&] { IDOMImageCropperFilter::create(f(), {0, 0, 1, 1}); }, 0},
        {"colour key of 3 values", [&] { IDOMImageColorKeyFilter::create(f(), {1, 2, 3}); }, KPL_ERR_UNDEFINED},
        {"colour key of none", [&] { IDOMImageColorKeyFilter::create(f(), {}); }, KPL_ERR_UNDEFINED},
        {"Decode of 3 values", [&] { IDOMImageDecodeFilter::create(f(), {0, 1, 0}); }, KPL_ERR_UNDEFINED},
        {"downsampler method 3", [&] { IDOMImageDownsamplerFilter::create(f(), 150, 150, 3); }, KPL_ERR_UNDEFINED},
        {"downsampler method 2", [&] { IDOMImageDownsamplerFilter::create(f(), 150, 150, 2); }, 0},
        {"downsampler without resolution", [&] { IDOMImageDownsamplerFilter::create(f(), 0, 0, 0); },
         KPL_ERR_BAD_ARGUMENTS},
        {"converter black point 3", [&] { IDOMImageColorConverterFilter::create(f(), rgb(), 0, 3); },
         KPL_ERR_BAD_ARGUMENTS},
        {"converter without target", [&] { IDOMImageColorConverterFilter::create(f(), nullptr, 0, 0); },
         KPL_ERR_UNDEFINED},
        {"permute of 3 over CMYK",
         [&] {
             // Three entries cannot reorder the four components of CMYK, so the count is refused
             // whatever the entries are.
             CKPLVector<int8_t> order;
             for (int8_t i : {0, 1, 2}) order.push_back(i);
             IDOMImagePermuteFilter::create(f(), cmyk(), order);
         },
         KPL_ERR_BAD_ARGUMENTS},
        {"mask expander without colour", [&] { IDOMImageMaskExpanderFilter::create(f(), nullptr); },
         KPL_ERR_BAD_ARGUMENTS},
        {"matte remover without mask",
         [&] { IDOMImageMatteRemoverFilter::create(f(), colour(gray(), {0}), nullptr); }, KPL_ERR_BAD_ARGUMENTS},
        {"no factory", [&] { IDOMImageDeindexerFilter::create(nullptr); }, KPL_ERR_BAD_ARGUMENTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An accepted row is simply run: an exception it throws would fail the test, and the trace
        // names the row.
        if (c.code)
            expectError(c.make, c.code);
        else
            c.make();
    }
    // A y resolution of 0 takes the x resolution; a bleeder of 0 is refused with a warning.
    auto d = dynamicCast<IDOMImageDownsamplerFilter>(IDOMImageDownsamplerFilter::create(f(), 150, 0, 1));
    auto e = IDOMImageDownsamplerFilter::create(f(), 150, 150, 1);
    // The filter hash covers the resolutions, so equal hashes show that 150 x 0 was stored as 150
    // x 150.
    EXPECT_EQ(d->computeFilterHash(), e->computeFilterHash());
    std::vector<std::string> warnings;
    // The callback captures nothing, so that it can be passed as a plain function. The vector
    // reaches it through the user pointer.
    setWarningCallback(
        [](void* user, const char* fn, const char* msg) {
            static_cast<std::vector<std::string>*>(user)->push_back(std::string(fn) + ": " + msg);
            return 0;
        },
        &warnings);
    IDOMImageBleederFilter::Data bleed;
    bleed.amount = 0;
    // Unlike the create calls in the table, a record refused by init gives a null pointer and a
    // warning, not an error.
    EXPECT_FALSE(createInstance<IDOMImageBleederFilter>(f(), DOMClassID::CDOMImageBleederFilter, &bleed));
    // The callback is removed before the vector it writes to goes out of scope.
    setWarningCallback(nullptr, nullptr);
    // One refusal must warn exactly once, under the name of the class that refused it.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "KPL::CDOMImageBleederFilter::init: No params! (or incorrect type)");
}

TEST_F(ImagesTest, FilterHashesFollowTheirParameters) {
    auto h = [](const shared_ptr<IDOMImageFilter>& filter) { return filter->computeFilterHash(); };
    // Tested in pairs: a changed value must change the hash, and equal values in separate objects
    // must not.
    EXPECT_NE(h(IDOMImageBitScalerFilter::create(f(), 8)), h(IDOMImageBitScalerFilter::create(f(), 16)));
    EXPECT_EQ(h(IDOMImageBitScalerFilter::create(f(), 8)), h(IDOMImageBitScalerFilter::create(f(), 8)));
    EXPECT_EQ(h(IDOMImageCropperFilter::create(f(), {1, 2, 3, 4})), h(IDOMImageCropperFilter::create(f(), {1, 2, 3, 4})));
    EXPECT_NE(h(IDOMImageCropperFilter::create(f(), {1, 2, 3, 4})), h(IDOMImageCropperFilter::create(f(), {1, 2, 3, 5})));
    // The converter: target, intent and black point count; the defaults flag does not.
    const uint64_t converter = h(IDOMImageColorConverterFilter::create(f(), cmyk(), 0, 0));
    // The default converter equals one made with intent 0 and black point 0, which fixes what
    // those defaults are.
    EXPECT_EQ(converter, h(IDOMImageColorConverterFilter::createDefault(f(), cmyk())));
    EXPECT_NE(converter, h(IDOMImageColorConverterFilter::create(f(), rgb(), 0, 0)));
    EXPECT_NE(converter, h(IDOMImageColorConverterFilter::create(f(), cmyk(), 1, 0)));
    EXPECT_NE(converter, h(IDOMImageColorConverterFilter::create(f(), cmyk(), 0, 1)));
    // A mask expander's colour counts with its alpha: it becomes the image's opacity.
    EXPECT_NE(h(IDOMImageMaskExpanderFilter::create(f(), colour(rgb(), {1, 0, 0}, 1.0f))),
              h(IDOMImageMaskExpanderFilter::create(f(), colour(rgb(), {1, 0, 0}, 0.5f))));
    EXPECT_NE(h(IDOMImageMaskExpanderFilter::create(f(), colour(rgb(), {1, 0, 0}))),
              h(IDOMImageMaskExpanderFilter::create(f(), colour(rgb(), {0, 1, 0}))));
    // A spot merger without process space and with empty lists hashes its tags and the flag only.
    auto merger = IDOMImageSpotMergerFilter::createVariant(f(), nullptr, true, {}, {}, {}, {});
    // The expected value is built by hand, starting from 0. Every call takes the previous result
    // in and writes the next one back, so the order of the pieces matters as much as their bytes.
    uint64_t expected = 0;
    // The length leaves out the terminating zero, so only the visible characters of a tag are
    // hashed.
    auto text = [&](const char* t) { hashData64(t, uint32_t(std::strlen(t)), &expected); };
    text("ImageSpotMergerFilter");
    const int32_t zero = 0;
    hashData64(&zero, 4, &expected);  // the default conversion's two values
    hashData64(&zero, 4, &expected);
    text("SpotsToMerge");
    // The flag goes in as a single byte, between the first two list tags.
    const uint8_t one = 1;
    hashData64(&one, 1, &expected);
    // Empty lists still contribute their tags.
    text("SpotsToRetain");
    text("SpotsToDrop");
    EXPECT_EQ(h(merger), expected);
    // Hashes that cannot be made.
    IDOMImagePermuteFilter::Data noSpace;
    // Created without a record, the filter has no colour space. Its hash is then an error rather
    // than some value that other unfinished filters would share.
    auto permute = createInstance<IDOMImagePermuteFilter>(f(), DOMClassID::CDOMImagePermuteFilter);
    expectError([&] { permute->computeFilterHash(); }, KPL_ERR_GENERAL, "IDOMImagePermuteFilter colorSpace not initialized");
}

TEST_F(ImagesTest, FilterFramesNeedASource) {
    // The filter itself is valid here; only the source frame is null, and that is reported as a
    // decoding error.
    expectError([&] { IDOMImageColorKeyFilter::create(f(), {0, 1})->createFrame(f(), nullptr); },
                KPL_ERR_IMAGE_DECODE);
    expectError([&] { IDOMImageBitScalerFilter::create(f(), 8)->createFrame(f(), nullptr); }, KPL_ERR_IMAGE_DECODE);
}

// --- Images over images ---------------------------------------------------------------------------

TEST_F(ImagesTest, CachedImages) {
    shared_ptr<IDOMImage> source = trivial();
    shared_ptr<IDOMCachedImage> plain = IDOMCachedImage::create(f(), source, false, false);
    shared_ptr<IDOMCachedImage> keyed = IDOMCachedImage::create(f(), source, true, false);
    shared_ptr<IDOMCachedImage> immediate = IDOMCachedImage::create(f(), source, true, true);
    // Plain and keyed differ in the first flag, keyed and immediate in the second, so both flags
    // must count in the hash.
    EXPECT_NE(hashOf(plain.get()), hashOf(keyed.get()));
    EXPECT_NE(hashOf(keyed.get()), hashOf(immediate.get()));
    // Type and rawness are answered as for the source image.
    EXPECT_EQ(plain->getImageType(), eDITRaw);
    EXPECT_TRUE(plain->isRawImage());
    EXPECT_EQ(plain->getSourceImage().get(), source.get());
    // The same properties object, not an equal copy, so a property set through one image is seen
    // through the other.
    EXPECT_EQ(plain->getImageProperties().get(), source->getImageProperties().get());
    // A substitution its source answers with itself leaves the cached image as it is.
    EXPECT_EQ(plain->withSubstitutedColorSpace(f(), rgb()).get(), static_cast<IDOMImage*>(plain.get()));
    expectError([&] { IDOMCachedImage::create(f(), nullptr, false, false); }, KPL_ERR_BAD_ARGUMENTS);
    // Its frames come only through the SDK root object, which holds the cache.
    expectError([&] { plain->getImageFrame(f()); }, KPL_ERR_GENERAL,
                "IDOMCachedImage requires an instance of ITulnOrvo to be provided as the factory");
}

TEST_F(ImagesTest, FilteredImages) {
    shared_ptr<IDOMImage> source = trivial();
    // A null filter is accepted at creation and means an empty list, whereas appendFilter refuses
    // null further down.
    shared_ptr<IDOMFilteredImage> filtered = IDOMFilteredImage::createWithFilter(f(), source, nullptr);
    EXPECT_EQ(filtered->getFilterCount(), 0u);
    // Taken before the append, to show that the hash follows the current list of filters.
    const uint64_t bare = hashOf(filtered.get());
    filtered->appendFilter(IDOMImageInverterFilter::create(f()));
    EXPECT_NE(hashOf(filtered.get()), bare);
    expectError([&] { filtered->appendFilter(nullptr); }, KPL_ERR_BAD_ARGUMENTS);
    // One filter is in the list, so index 1 is the first one past its end.
    expectError([&] { filtered->getFilter(1); }, KPL_ERR_VECTOR_ACCESS);
    // A null entry: no hash, and asking for it is an error.
    IDOMFilteredImage::Data record;
    // The null entry has to come in through a record, because appendFilter would not take it.
    record.source = source;
    record.filters.push_back(nullptr);
    auto broken = createInstance<IDOMFilteredImage>(f(), &record);
    // Such a record still makes an image; the null entry matters only when the filter is needed.
    ASSERT_TRUE(broken);
    uint64_t h = 0;
    // computeHash reports the null entry by returning false, while getFilter below throws.
    EXPECT_FALSE(broken->computeHash(h));
    expectError([&] { broken->getFilter(0); }, KPL_ERR_INVALID_IMAGE, "Encountered a NULL image filter in our filter list");
    // Over a JPEG image of an XPS package, the "XpsJpeg" property carries over.
    shared_ptr<IDOMImage> jpeg = IDOMJPEGImage::createDefault(f(), data());
    // Set on the source before the filtered image is made from it.
    jpeg->getImageProperties()->setBool(kplStr(u"XpsJpeg"), true);
    bool xps = false;
    EXPECT_TRUE(IDOMFilteredImage::createWithFilter(f(), jpeg, nullptr)->getImageProperties()->getBool(kplStr(u"XpsJpeg"), xps));
    EXPECT_TRUE(xps);
    jpeg = IDOMJPEGImage::createDefault(f(), data());
    // Without the property on the source, the filtered image must not have it at all: getBool
    // returns false instead of finding a stored false.
    EXPECT_FALSE(IDOMFilteredImage::createWithFilter(f(), jpeg, nullptr)->getImageProperties()->getBool(kplStr(u"XpsJpeg"), xps));
}

TEST_F(ImagesTest, CompositeAndRecombinedImages) {
    shared_ptr<IDOMImage> a = trivial(1), b = trivial(2);
    CKPLVector<shared_ptr<IDOMImage>> one, ab, ba;
    one.push_back(a);
    ab.push_back(a);
    ab.push_back(b);
    ba.push_back(b);
    ba.push_back(a);
    // A composite of a single image must not hash like that image.
    EXPECT_NE(hashOf(IDOMCompositeImage::create(f(), one).get()), hashOf(dynamicCast<IDOMHashable>(a).get()));
    // The same two images in the other order make a different composite.
    EXPECT_NE(hashOf(IDOMCompositeImage::create(f(), ab).get()), hashOf(IDOMCompositeImage::create(f(), ba).get()));
    expectError([&] { IDOMCompositeImage::create(f(), {}); }, KPL_ERR_BAD_ARGUMENTS);

    const Bytes g = {9};
    // Makes a new one-pixel gray image on each call, so the channels are separate objects with
    // equal samples.
    auto plane = [&] { return shared_ptr<IDOMImage>(IDOMTrivialImage::create(f(), gray(), 1, 1, 1, 8, g.data(), 1, 0, eDITRaw)); };
    IDOMRecombineImage::Data record;
    // One record serves for several images and is changed in between. An image has to keep its own
    // values, or the hashes compared below would all follow the record's last state.
    record.colorSpace = cmyk();
    for (int i = 0; i < 3; ++i) record.channelImages.push_back(plane());
    EXPECT_FALSE(createInstance<IDOMRecombineImage>(f(), &record));  // three planes for CMYK
    // The same three planes fit RGB, so only the count was wrong before.
    record.colorSpace = rgb();
    auto plain = createInstance<IDOMRecombineImage>(f(), &record);
    ASSERT_TRUE(plain);
    record.extraImage = plane();
    auto withAlpha = createInstance<IDOMRecombineImage>(f(), &record);
    // Only the mask flag changes here; the extra plane is the same object as before.
    record.extraIsMask = true;
    auto withMask = createInstance<IDOMRecombineImage>(f(), &record);
    EXPECT_NE(hashOf(plain.get()), hashOf(withAlpha.get()));
    EXPECT_NE(hashOf(withAlpha.get()), hashOf(withMask.get()));
    auto substituted = objectCast<IDOMRecombineImage>(plain->withSubstitutedColorSpace(f(), srgb()));
    ASSERT_TRUE(substituted);
    EXPECT_NE(substituted.get(), plain.get());
    // As with PDF images, the space already in use gives back the same object, while sRGB above
    // made a new one.
    EXPECT_EQ(plain->withSubstitutedColorSpace(f(), rgb()).get(), static_cast<IDOMImage*>(plain.get()));

    shared_ptr<IDOMRecombineAlphaImage> ra = IDOMRecombineAlphaImage::create(f(), a, plane(), false);
    // The two images differ in the flag and otherwise have planes with equal content, so the flag
    // must be hashed.
    EXPECT_NE(hashOf(ra.get()), hashOf(IDOMRecombineAlphaImage::create(f(), a, plane(), true).get()));
    // A missing alpha plane fails as a creation error, not as bad arguments.
    expectError([&] { IDOMRecombineAlphaImage::create(f(), a, nullptr, false); }, KPL_ERR_DOM_CREATE);
}

TEST_F(ImagesTest, TrivialImages) {
    // A row of 65535 gray pixels at 8 bits needs 65535 bytes. That row length is accepted, and one
    // byte less is refused.
    const Bytes row(65535, 1);
    IDOMTrivialImage::create(f(), gray(), 65535, 1, 65535, 8, row.data(), row.size(), 0, eDITRaw);
    expectError([&] { IDOMTrivialImage::create(f(), gray(), 65535, 1, 65534, 8, row.data(), 65534, 0, eDITRaw); },
                KPL_ERR_BAD_ARGUMENTS);
    const Bytes one = {5, 6};
    expectError([&] { IDOMTrivialImage::create(f(), gray(), 1, 1, 1, 8, one.data(), 2, 0, eDITRaw); },
                KPL_ERR_BAD_ARGUMENTS);  // one byte too many
    // A row length of 0 is refused even though the data size of 0 agrees with it.
    expectError([&] { IDOMTrivialImage::create(f(), gray(), 1, 1, 0, 8, one.data(), 0, 0, eDITRaw); },
                KPL_ERR_BAD_ARGUMENTS);
    // 2147483647 bytes of rows are refused before any is read.
    expectError([&] { IDOMTrivialImage::create(f(), gray(), 1, 1, 2147483647u, 8, row.data(), 2147483647u, 0, eDITRaw); },
                KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<IDOMImage> image = trivial(3);
    // The image is made from samples in memory, so it has no stream to return, its stream length
    // is 0 and setting one is an error.
    EXPECT_FALSE(image->getStream());
    EXPECT_EQ(image->getStreamLength(), 0u);
    expectError([&] { image->setStream(data()); }, KPL_ERR_UNSUPPORTED);
    // The clone is a separate object with the same content, and the hash depends on the content,
    // not on the object.
    shared_ptr<IDOMImage> copy = cloneAs<IDOMImage>(image, f());
    EXPECT_NE(copy.get(), image.get());
    EXPECT_EQ(hashOf(copy.get()), hashOf(image.get()));
    // Only the sample value differs, 4 against 3, so the samples themselves take part in the hash.
    EXPECT_NE(hashOf(trivial(4).get()), hashOf(image.get()));
}

}  // namespace
}  // namespace KPL::test
