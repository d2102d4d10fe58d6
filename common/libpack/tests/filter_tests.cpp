// The filter frames of the DOM image filters, over small frames held in
// memory, against rows worked out by hand or by the colour libraries.
#include <lcms2.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "domderivedimages.h"
#include "domfunction.h"
#include "domimagefilters.h"
#include "imagefilterframes.h"
#include "kplcolormanager.h"
#include "packtest.h"
#include "pdfobjects.h"
#include "samplefunction.h"

namespace KPL {
namespace {

using namespace packtest;

// Shared builders for the filter tests. A test wraps literal bytes in a memory frame, passes it
// through one filter and compares all rows that come out.
class FilterTest : public PackTest {
protected:
    // Rows are packed bytes with the extra channel interleaved after the colour samples of each
    // pixel. In these tests extra is 0 for none, 1 for straight alpha, 2 for premultiplied alpha
    // and 3 for a mask.
    shared_ptr<CMemoryFrame> frame(shared_ptr<IDOMColorSpace> space, uint32_t width, uint32_t height, uint8_t bpc,
                                   int32_t extra, Bytes rows) const {
        return makeObject<CMemoryFrame>(std::move(space), width, height, bpc, extra, std::move(rows));
    }
    // The DOM filter's frame over source.
    static shared_ptr<IImageFrame> through(const shared_ptr<IDOMImageFilter>& filter, IKPLClassFactory* f,
                                           const shared_ptr<IImageFrame>& source) {
        // Goes through the DOM filter object, so the settings given at its creation are covered as
        // well; other tests call the frame functions directly with a data record.
        return filter->createFrame(f, source);
    }
    // Accepts at most 4 colorants, the length of the name table. The first CMYK value grows with
    // the index (0.1 for Orange, 0.2 for Green), so swapped colorants change the result.
    shared_ptr<IDOMColorSpace> deviceN(uint32_t colorants) const {
        CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo> infos;
        const char* names[] = {"Orange", "Green", "Violet", "Gold"};
        for (uint32_t i = 0; i < colorants; ++i) {
            IDOMColorSpaceDeviceN::CColorantInfo info;
            info.name = names[i];
            for (float v : {0.1f * float(i + 1), 0.5f, 0.0f, 0.25f}) info.values.push_back(v);
            infos.push_back(info);
        }
        return IDOMColorSpaceDeviceN::createFromColorantInfo(f(), infos, cmyk(), nullptr);
    }
    // A calculator tint transform of one input: (t, t / 2, 1 - t).
    shared_ptr<IDOMFunction> calculatorTint() const {
        auto op = [](const char* name) { return TulnOrvo::IPDFOperator::create(name); };
        shared_ptr<TulnOrvo::IPDFArray> program = TulnOrvo::IPDFArray::create(0, true);
        // The stack for t = 0.5: dup gives 0.5 0.5, then 2 div gives 0.5 0.25. After 1 and 2,
        // index copies the entry two below the top, giving 0.5 0.25 1 0.5, and sub leaves 0.5 0.25
        // 0.5.
        program->append(op("dup"));
        program->append(TulnOrvo::IPDFInteger::create(2));
        program->append(op("div"));
        program->append(TulnOrvo::IPDFInteger::create(1));
        program->append(TulnOrvo::IPDFInteger::create(2));
        program->append(op("index"));
        program->append(op("sub"));
        IDOMPostScriptCalculatorFunction::Data d;
        d.domain = {0.0f, 1.0f};
        d.numInputs = 1;
        d.numOutputs = 3;
        d.program = program;
        d.factory = f();
        shared_ptr<IDOMFunction> fn = createInstance<IDOMPostScriptCalculatorFunction>(f(), &d);
        EXPECT_TRUE(fn);
        return fn;
    }
};

// --- Deindexer -------------------------------------------------------------------------------

TEST_F(FilterTest, DeindexerLooksUpAndClampsIndicesPastThePalette) {
    // Four entries; indices 4 and 200 take the last entry (the lookup clips to its domain).
    const Bytes palette = {0, 0, 0, 255, 0, 0, 0, 255, 0, 10, 20, 30};
    // An RGB palette takes 3 bytes an entry, so these 12 bytes give indices 0 to 3.
    shared_ptr<IDOMColorSpace> space = indexed(rgb(), palette);
    shared_ptr<IImageFrame> out;
    ASSERT_TRUE(createImageDeindexerImageFrame(f(), frame(space, 5, 1, 8, 0, {0, 1, 3, 4, 200}), out, {}));
    EXPECT_EQ(out->getBPC(), 8);
    // Compared by pointer: the output must carry the palette's own base space object, not an equal
    // one.
    EXPECT_EQ(out->getColorSpace().get(), rgb().get());
    EXPECT_EQ(out->getRawBytesPerRow(), 15u);
    EXPECT_EQ(readAllRows(*out), (Bytes{0, 0, 0, 255, 0, 0, 10, 20, 30, 10, 20, 30, 10, 20, 30}));

    // A 1-bit image with a mask: N bytes and a mask byte of 0 or 255 a pixel.
    ASSERT_TRUE(createImageDeindexerImageFrame(f(), frame(space, 4, 1, 1, 3, {0b01101100}), out, {}));
    EXPECT_EQ(out->getExtraChannelType(), 3);
    // The byte 01101100 splits into (index, mask) pairs 01 10 11 00. Index 1 with mask 0 becomes
    // 255 0 0 with mask byte 0, so a masked-out pixel still gets its palette colour.
    EXPECT_EQ(readAllRows(*out), (Bytes{0, 0, 0, 255, 255, 0, 0, 0, 255, 0, 0, 255, 0, 0, 0, 0}));
}

TEST_F(FilterTest, DeindexerTruncatesAndPassesOtherSpaces) {
    // A lookup giving 0.5 gives 127, 1.0 gives 255.
    shared_ptr<IDOMColorSpace> ramp = indexedOverDomain(gray(), 0, 2);
    shared_ptr<IImageFrame> out;
    ASSERT_TRUE(createImageDeindexerImageFrame(f(), frame(ramp, 3, 1, 8, 0, {0, 1, 2}), out, {}));
    // The exponential lookup maps 0 to 0, 1 to 1 and clips 2 to its range (none: 2 -> 255).
    EXPECT_EQ(readAllRows(*out), (Bytes{0, 255, 255}));

    // RGB has no palette to resolve, so the function succeeds and hands back the source frame
    // itself, without a wrapper around it.
    shared_ptr<CMemoryFrame> plain = frame(rgb(), 2, 1, 8, 0, pattern(6));
    ASSERT_TRUE(createImageDeindexerImageFrame(f(), plain, out, {}));
    EXPECT_EQ(out.get(), static_cast<IImageFrame*>(plain.get()));
}

// Converting NaN to an integer type is undefined in C++, and NaN fails ordinary comparisons, so a
// clamp alone need not catch it. The filters have to give a defined 0 instead.
TEST_F(FilterTest, LookupsAndTintsGivingNaNGiveZeroSamples) {
    // An exponential function whose ends are NaN answers NaN for every input.
    IDOMExponentialFunction::Data record;
    record.domain = {0, 1};
    record.numOutputs = 1;
    record.c0 = {std::numeric_limits<float>::quiet_NaN()};
    record.c1 = {std::numeric_limits<float>::quiet_NaN()};
    shared_ptr<IDOMFunction> nan = createInstance<IDOMExponentialFunction>(f(), &record);
    ASSERT_TRUE(nan);
    float probe = 0.5f, v = 0;
    nan->evaluate(&probe, &v);
    // Confirms the premise first: if the function answered a number, the zero rows below would
    // prove nothing.
    ASSERT_TRUE(std::isnan(v));

    shared_ptr<IImageFrame> out;
    ASSERT_TRUE(createImageDeindexerImageFrame(f(), frame(IDOMColorSpaceIndexed::create(f(), gray(), nan), 2, 1, 8, 0, {0, 1}),
                                               out, {}));
    EXPECT_EQ(readAllRows(*out), (Bytes{0, 0}));

    IDOMDeviceNColorant::Data cd;
    cd.name = "Spot";
    CKPLVector<shared_ptr<IDOMDeviceNColorant>> colorants;
    colorants.push_back(createInstance<IDOMDeviceNColorant>(f(), &cd));
    // The same NaN function now serves as the tint transform, taking the DeviceN path into a gray
    // base with one output byte a pixel.
    shared_ptr<IDOMColorSpace> space = IDOMColorSpaceDeviceN::create(f(), colorants, gray(), nan, nullptr, {}, {}, false);
    ASSERT_TRUE(space);
    ASSERT_TRUE(createImageDeviceNToBaseImageFrame(f(), frame(space, 3, 1, 8, 0, {0, 128, 255}), out, {}));
    EXPECT_EQ(readAllRows(*out), (Bytes{0, 0, 0}));
}

// --- DeviceN to base ------------------------------------------------------------------------

TEST_F(FilterTest, DeviceNToBaseEqualsDirectTintEvaluation) {
    // Two colorants mean two source bytes a pixel and four CMYK bytes out, so pixel p is read at
    // 2p and written at 4p.
    shared_ptr<IDOMColorSpace> space = deviceN(2);
    auto dn = dynamicCast<IDOMColorSpaceDeviceN>(space);
    shared_ptr<IDOMFunction> tint = dn->getTintTransform();
    const uint32_t w = 37, h = 3;
    // Pseudo-image data over an odd width and several rows, so an error in row stepping shows up
    // as shifted pixels.
    const Bytes rows = pattern(size_t(w) * h * 2, 11);
    shared_ptr<IImageFrame> out;
    ASSERT_TRUE(createImageDeviceNToBaseImageFrame(f(), frame(space, w, h, 8, 0, rows), out, {}));
    EXPECT_EQ(out->getColorSpace().get(), cmyk().get());
    EXPECT_EQ(out->getRawBytesPerRow(), w * 4);
    const Bytes got = readAllRows(*out);
    for (size_t p = 0; p < size_t(w) * h; ++p) {
        const float tints[2] = {rows[2 * p] / 255.0f, rows[2 * p + 1] / 255.0f};
        float v[4];
        tint->evaluate(tints, v);
        for (int k = 0; k < 4; ++k) {
            // Clamp first, then truncate by the cast: a value of 0.5 is 127.5 and becomes 127. The
            // comparison is exact, so the filter must round the same way when no lookup is
            // allowed.
            const float b = std::min(std::max(v[k] * 255.0f, 0.0f), 255.0f);
            ASSERT_EQ(got[p * 4 + k], uint8_t(b)) << "pixel " << p << " channel " << k;
        }
    }
}

TEST_F(FilterTest, DeviceNToBaseCalculatorRowsAndAlpha) {
    IDOMDeviceNColorant::Data cd;
    cd.name = "Spot";
    shared_ptr<IDOMDeviceNColorant> colorant = createInstance<IDOMDeviceNColorant>(f(), &cd);
    CKPLVector<shared_ptr<IDOMDeviceNColorant>> colorants;
    colorants.push_back(colorant);
    shared_ptr<IDOMColorSpace> space =
        IDOMColorSpaceDeviceN::create(f(), colorants, rgb(), calculatorTint(), nullptr, {}, {}, false);
    // Without alpha the calculator converts whole rows; with it, pixel by pixel.
    for (int32_t extra : {0, 1}) {
        SCOPED_TRACE(extra);
        // With alpha the bytes alternate tint and alpha: tints 0, 128, 255 over alphas 9, 90, 200.
        // Both passes therefore expect the same colours.
        const Bytes rows = extra ? Bytes{0, 9, 128, 90, 255, 200} : Bytes{0, 128, 255};
        shared_ptr<IImageFrame> out;
        ASSERT_TRUE(createImageDeviceNToBaseImageFrame(f(), frame(space, 3, 1, 8, extra, rows), out, {}));
        const Bytes got = readAllRows(*out);
        const uint32_t n = extra ? 4 : 3;
        ASSERT_EQ(got.size(), 3u * n);
        for (int p = 0; p < 3; ++p) {
            // The stride is 1 byte without alpha and 2 with it, so this picks the tint of pixel p
            // in either layout.
            const float t = rows[size_t(p) * (1 + extra)] / 255.0f;
            const float expected[3] = {t * 255.0f, t / 2 * 255.0f, (1 - t) * 255.0f};
            // Tint 128 expects 128, 64 and 127. One step of tolerance absorbs truncation of values
            // that land just under a whole number.
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[size_t(p) * n + k], expected[k], 1.0) << p << " " << k;
            if (extra) {
                // Alpha is copied as it stands and never goes through the tint transform.
                EXPECT_EQ(got[size_t(p) * n + 3], rows[size_t(p) * 2 + 1]);
            }
        }
    }
    shared_ptr<IImageFrame> out;
    CWarnings warnings;
    // An RGB source is refused with false rather than an exception, and two warnings are left: the
    // reason from the filter's init and the general one from the creating function.
    EXPECT_FALSE(createImageDeviceNToBaseImageFrame(f(), frame(rgb(), 1, 1, 8, 0, {1, 2, 3}), out, {}));
    EXPECT_TRUE(warnings.has("KPL::CDeviceNToBaseFilter::init", "Source frame does not use a DeviceN color space!"));
    EXPECT_TRUE(warnings.has("KPL::createImageDeviceNToBaseImageFrame", "Could not create frame!"));
}

TEST_F(FilterTest, DeviceNToBaseTableInterpolatesAndRounds) {
    // An 8-bit sampled tint transform of one input, 2 grid points, into gray:
    // sample 0 -> 100, sample 255 -> 101 (decode 0 to 1 as the gray range).
    IDOMSampledFunction::Data d;
    d.numInputs = 1;
    d.domain = {0, 1};
    d.numOutputs = 1;
    d.range = {0, 1};
    // One input with two grid points needs exactly two samples, and any tint between them is
    // interpolated linearly.
    d.size.push_back(2);
    d.bitsPerSample = 8;
    d.samples.push_back(100);
    d.samples.push_back(101);
    shared_ptr<IDOMFunction> tint = createInstance<IDOMSampledFunction>(f(), &d);
    ASSERT_TRUE(tint);
    IDOMDeviceNColorant::Data cd;
    cd.name = "Spot";
    CKPLVector<shared_ptr<IDOMDeviceNColorant>> colorants;
    colorants.push_back(createInstance<IDOMDeviceNColorant>(f(), &cd));
    shared_ptr<IDOMColorSpace> space = IDOMColorSpaceDeviceN::create(f(), colorants, gray(), tint, nullptr, {}, {}, false);
    // Midway: the table rounds 100.5 up, the function path truncates.
    IDOMImageDeviceNToBaseFilter::Data table;
    table.lookupAllowed = true;
    shared_ptr<IImageFrame> out;
    ASSERT_TRUE(createImageDeviceNToBaseImageFrame(f(), frame(space, 3, 1, 8, 0, {0, 128, 255}), out, table));
    // The rows are read before out is reassigned to the second frame, so both paths can be
    // compared below.
    const Bytes viaTable = readAllRows(*out);
    ASSERT_TRUE(createImageDeviceNToBaseImageFrame(f(), frame(space, 3, 1, 8, 0, {0, 128, 255}), out, {}));
    const Bytes viaFunction = readAllRows(*out);
    // At the ends no interpolation takes place, so rounding plays no part. In the middle the tint
    // is 128 / 255 = 0.502, which gives 100.502: 101 when rounded, 100 when truncated.
    EXPECT_EQ(viaTable[0], 100);
    EXPECT_EQ(viaTable[2], 101);
    EXPECT_EQ(viaFunction[0], 100);
    EXPECT_EQ(viaTable[1], 101);
    EXPECT_EQ(viaFunction[1], 100);
}

// Calculator tint transforms of images above 2000 pixels are sampled at the
// first row: the rows are then the sampled function's (per pixel, or through
// its table when allowed); at 2000 pixels the calculator itself converts.
TEST_F(FilterTest, DeviceNToBaseSamplesLargeCalculatorImages) {
    // (t0, t1) -> (t0 t0, t1, t0 t1, 0): curved, so a grid differs from the program.
    auto op = [](const char* name) { return TulnOrvo::IPDFOperator::create(name); };
    shared_ptr<TulnOrvo::IPDFArray> plain = TulnOrvo::IPDFArray::create(0, true);
    // t0 t1 -> t0 t1 1 index -> t0 t1 t0; dup mul -> t0 t1 t0^2; 3 1 roll -> t0^2 t0 t1;
    // dup 3 1 roll -> t0^2 t1 t0 t1; mul -> t0^2 t1 t0t1; 0.
    plain->append(TulnOrvo::IPDFInteger::create(1));
    plain->append(op("index"));
    plain->append(op("dup"));
    plain->append(op("mul"));
    plain->append(TulnOrvo::IPDFInteger::create(3));
    plain->append(TulnOrvo::IPDFInteger::create(1));
    plain->append(op("roll"));
    plain->append(op("dup"));
    plain->append(TulnOrvo::IPDFInteger::create(3));
    plain->append(TulnOrvo::IPDFInteger::create(1));
    plain->append(op("roll"));
    plain->append(op("mul"));
    // The constant 0 is the black channel. For t0 = 0.5 and t1 = 0.8 the whole program leaves
    // 0.25, 0.8, 0.4, 0.
    plain->append(TulnOrvo::IPDFInteger::create(0));
    IDOMPostScriptCalculatorFunction::Data d;
    // Two inputs need two domain pairs, each 0 to 1, in the order of the colorant names below.
    d.domain = {0, 1, 0, 1};
    d.numInputs = 2;
    d.numOutputs = 4;
    d.program = plain;
    d.factory = f();
    shared_ptr<IDOMFunction> tint = createInstance<IDOMPostScriptCalculatorFunction>(f(), &d);
    ASSERT_TRUE(tint);
    CKPLVector<KPLSysString> names;
    names.push_back("Orange");
    names.push_back("Green");
    shared_ptr<IDOMColorSpace> space = IDOMColorSpaceDeviceN::createFromColorantNames(f(), names, cmyk(), tint, nullptr);
    // Sampled here with the same function and base space, giving the reference that the large
    // image must match byte for byte.
    shared_ptr<IDOMFunction> sampled = sampleFunction(f(), tint, cmyk());

    // Bytes of a function at each pixel's tints, truncated.
    auto through = [&](const shared_ptr<IDOMFunction>& fn, const Bytes& rows) {
        // Reads two tint bytes a pixel and appends four output bytes, in the layout the filter's
        // rows have, so whole buffers can be compared.
        Bytes out;
        for (size_t p = 0; p < rows.size() / 2; ++p) {
            const float t[2] = {rows[2 * p] / 255.0f, rows[2 * p + 1] / 255.0f};
            float v[4];
            fn->evaluate(t, v);
            for (float x : v) out.push_back(uint8_t(std::min(std::max(x * 255.0f, 0.0f), 255.0f)));
        }
        return out;
    };
    // 100 x 100 is 10000 pixels, well above the limit, at two tints a pixel.
    const Bytes large = pattern(100 * 100 * 2, 4);
    shared_ptr<IImageFrame> out;
    ASSERT_TRUE(createImageDeviceNToBaseImageFrame(f(), frame(space, 100, 100, 8, 0, large), out, {}));
    const Bytes viaSampled = readAllRows(*out);
    EXPECT_EQ(viaSampled, through(sampled, large));
    // Guards the check above: if grid and program gave the same bytes here, the test could not
    // tell which of them had run.
    EXPECT_NE(viaSampled, through(tint, large));
    // With lookup allowed the table is read: within a step of the sampled function.
    IDOMImageDeviceNToBaseFilter::Data table;
    table.lookupAllowed = true;
    ASSERT_TRUE(createImageDeviceNToBaseImageFrame(f(), frame(space, 100, 100, 8, 0, large), out, table));
    const Bytes viaTable = readAllRows(*out);
    ASSERT_EQ(viaTable.size(), viaSampled.size());
    // The table rounds where the function path truncates, so a difference of one step is accepted.
    // The sizes are asserted equal first, which keeps the indexing within both buffers.
    for (size_t i = 0; i < viaTable.size(); ++i) ASSERT_NEAR(viaTable[i], viaSampled[i], 1) << i;
    // 40 x 50 = 2000 pixels: the calculator converts.
    const Bytes small(large.begin(), large.begin() + 40 * 50 * 2);
    // The 4000 bytes are the beginning of the large image, reread as rows of 40 pixels. The count
    // sits exactly on the limit, so moving the limit down or making it inclusive would bring the
    // grid in.
    ASSERT_TRUE(createImageDeviceNToBaseImageFrame(f(), frame(space, 40, 50, 8, 0, small), out, {}));
    const Bytes direct = readAllRows(*out);
    const Bytes expected = through(tint, small);
    ASSERT_EQ(direct.size(), expected.size());
    // Whole-row conversion may differ from single evaluations in the last float digits, which
    // truncation can turn into one step.
    for (size_t i = 0; i < direct.size(); ++i) ASSERT_NEAR(direct[i], expected[i], 1) << i;
}

// --- Colour converter -----------------------------------------------------------------------

class ColourConverterTest : public FilterTest {
protected:
    // The built-in sRGB and CMYK profiles, for direct transforms.
    cmsHPROFILE srgbProfile() const {
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        getBuiltInsRGBProfile(data, length);
        // The handle belongs to the caller, who has to close it; direct() does so after each
        // transform.
        return cmsOpenProfileFromMem(data, length);
    }
    cmsHPROFILE cmykProfile() const {
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        getBuiltInCMYKProfile(data, length);
        return cmsOpenProfileFromMem(data, length);
    }
    // Converts sRGB to CMYK with the colour library alone, without any filter code. outBytes must
    // be at least pixels times the output pixel size, since the library is given a pixel count and
    // no buffer length.
    Bytes direct(cmsUInt32Number inType, cmsUInt32Number outType, const Bytes& in, uint32_t pixels, size_t outBytes) {
        cmsHPROFILE a = srgbProfile(), b = cmykProfile();
        // The intent and the zero flags, which leave black-point compensation off, correspond to
        // the arguments 1 and 0 the tests give the filter. Changing one side alone would break the
        // exact comparisons.
        cmsHTRANSFORM t = cmsCreateTransform(a, inType, b, outType, INTENT_RELATIVE_COLORIMETRIC, 0);
        Bytes out(outBytes);
        cmsDoTransform(t, in.data(), out.data(), pixels);
        cmsDeleteTransform(t);
        cmsCloseProfile(a);
        cmsCloseProfile(b);
        return out;
    }
};

TEST_F(ColourConverterTest, RowsEqualADirectTransformWithAlphaKept) {
    const uint32_t w = 64, h = 2;
    // Four bytes a pixel, with the alpha as varied as the colours, so an alpha that was converted
    // or set to a constant would be noticed.
    const Bytes rgba = pattern(size_t(w) * h * 4, 3);
    shared_ptr<IImageFrame> out = through(IDOMImageColorConverterFilter::create(f(), cmyk(), 1, 0), f(),
                                          frame(rgb(), w, h, 8, 1, rgba));
    EXPECT_EQ(out->getBPC(), 8);
    EXPECT_EQ(out->getExtraChannelType(), 1);
    // Four CMYK bytes and one alpha byte: 64 x 5 = 320 bytes a row.
    EXPECT_EQ(out->getRawBytesPerRow(), w * 5);
    const Bytes got = readAllRows(*out);
    Bytes rgbOnly, alpha;
    for (size_t p = 0; p < size_t(w) * h; ++p) {
        // The reference transform takes colour only, so RGB and alpha are split here and checked
        // separately against the five-byte output pixels.
        rgbOnly.insert(rgbOnly.end(), rgba.begin() + std::ptrdiff_t(p * 4), rgba.begin() + std::ptrdiff_t(p * 4 + 3));
        alpha.push_back(rgba[p * 4 + 3]);
    }
    const Bytes expected = direct(TYPE_RGB_8, TYPE_CMYK_8, rgbOnly, w * h, size_t(w) * h * 4);
    // Output pixel p starts at 5p and reference pixel p at 4p, since only the filter's rows carry
    // alpha.
    for (size_t p = 0; p < size_t(w) * h; ++p) {
        for (int k = 0; k < 4; ++k) ASSERT_EQ(got[p * 5 + k], expected[p * 4 + k]) << p;
        ASSERT_EQ(got[p * 5 + 4], alpha[p]) << p;
    }
}

TEST_F(ColourConverterTest, SixteenBitRowsEqualADirectTransform) {
    const uint32_t w = 16, h = 1;
    const Bytes rows = pattern(size_t(w) * 6, 5);  // big-endian 16-bit RGB
    shared_ptr<IImageFrame> out =
        through(IDOMImageColorConverterFilter::create(f(), cmyk(), 1, 0), f(), frame(rgb(), w, h, 16, 0, rows));
    EXPECT_EQ(out->getBPC(), 16);
    const Bytes got = readAllRows(*out);
    // The SE formats swap the bytes of each sample, which on a little-endian host reads and writes
    // the high byte first, as the frames do. An output pixel takes 4 x 2 = 8 bytes, so the row is
    // 128 bytes.
    const Bytes expected = direct(TYPE_RGB_16_SE, TYPE_CMYK_16_SE, rows, w, size_t(w) * 8);
    EXPECT_EQ(got, expected);
}

TEST_F(ColourConverterTest, DepthsKindsAndRefusals) {
    // 1-bit gray to RGB: 8-bit rows of width x 3.
    shared_ptr<IImageFrame> out =
        through(IDOMImageColorConverterFilter::create(f(), rgb(), 1, 0), f(), frame(gray(), 9, 1, 1, 0, {0xFF, 0x00}));
    EXPECT_EQ(out->getBPC(), 8);
    EXPECT_EQ(out->getRawBytesPerRow(), 27u);
    const Bytes row = readAllRows(*out);
    // The first 8 pixels are the set bits of 0xFF, and the ninth is the top bit of 0x00. Byte 0 is
    // thus white, and byte 26, the last sample of the ninth pixel, is black.
    EXPECT_EQ(row[0], 255);
    EXPECT_EQ(row[26], 0);
    // 4 bits give 8, 12 bits give 16.
    out = through(IDOMImageColorConverterFilter::create(f(), rgb(), 1, 0), f(), frame(gray(), 2, 1, 4, 0, {0xF0}));
    EXPECT_EQ(out->getBPC(), 8);
    // Two 12-bit samples fill exactly 3 bytes, so this row has no padding.
    out = through(IDOMImageColorConverterFilter::create(f(), rgb(), 1, 0), f(), frame(gray(), 2, 1, 12, 0, {1, 2, 3}));
    EXPECT_EQ(out->getBPC(), 16);
    // Premultiplied alpha comes out straight, kind 1.
    out = through(IDOMImageColorConverterFilter::create(f(), rgb(), 1, 0), f(),
                  frame(rgb(), 1, 1, 8, 2, {100, 50, 0, 128}));
    EXPECT_EQ(out->getExtraChannelType(), 1);
    // 100 x 255 / 128 = 199.2 and 50 x 255 / 128 = 99.6 are truncated to 199 and 99; the alpha
    // itself stays 128.
    EXPECT_EQ(readAllRows(*out), (Bytes{199, 99, 0, 128}));
    // Indexed sources convert from their base space.
    out = through(IDOMImageColorConverterFilter::create(f(), rgb(), 1, 0), f(),
                  frame(indexed(rgb(), {10, 20, 30, 40, 50, 60}), 2, 1, 8, 0, {1, 0}));
    // The six palette bytes are two RGB entries and the indices are 1, 0, so the entries come out
    // in reverse order.
    EXPECT_EQ(readAllRows(*out), (Bytes{40, 50, 60, 10, 20, 30}));

    // A black-point mode of 3 is refused by the filter and by the frame.
    expectError([&] { IDOMImageColorConverterFilter::create(f(), rgb(), 1, 3); }, KPL_ERR_BAD_ARGUMENTS);
    IDOMImageColorConverterFilter::Data bad;
    bad.target = rgb();
    bad.blackPointMode = 3;
    shared_ptr<IImageFrame> none;
    // The same bad mode throws from the DOM filter but only gives false from the frame function,
    // so callers have to handle both ways of failing.
    EXPECT_FALSE(createImageColourConverterImageFrame(f(), frame(gray(), 1, 1, 8, 0, {1}), none, bad));
    // Naive conversion: Lab sources are refused; RGB to RGB passes creation
    // and the first row fails in the converter.
    shared_ptr<IDOMColorSpace> lab = IDOMColorSpaceLAB::create(f(), 0.9642f, 1, 0.8249f, 0, 0, 0, -100, 100, -100, 100);
    IDOMImageColorConverterFilter::Data naive;
    naive.target = rgb();
    // This flag selects the naive conversion, which supports fewer source spaces than the
    // profile-based one.
    naive.useDefaults = true;
    EXPECT_FALSE(createImageColourConverterImageFrame(f(), frame(lab, 1, 1, 8, 0, {1, 2, 3}), none, naive));
    // Success here does not mean that the pair of spaces can be converted: the converter is first
    // used when a row is read, so the error appears only there.
    ASSERT_TRUE(createImageColourConverterImageFrame(f(), frame(rgb(), 1, 1, 8, 0, {1, 2, 3}), none, naive));
    Bytes buffer(3);
    expectError([&] { none->readScanLine(buffer.data(), buffer.size()); }, KPL_ERR_BAD_ARGUMENTS);
    // A buffer one byte short is refused before the source is read.
    shared_ptr<CMemoryFrame> source = frame(gray(), 4, 1, 8, 0, {1, 2, 3, 4});
    out = through(IDOMImageColorConverterFilter::create(f(), rgb(), 1, 0), f(), source);
    // Four RGB pixels need 12 bytes.
    Bytes shortRow(11);
    expectError([&] { out->readScanLine(shortRow.data(), shortRow.size()); }, KPL_ERR_GENERAL,
                "Buffer passed to readScanLine is not large enough for the image data");
    // The refused call must not use up a source row; otherwise a retry with a larger buffer would
    // begin at the second row.
    EXPECT_EQ(source->rowsRead, 0u);
}

// --- De-premultiplier and matte remover -------------------------------------------------------

TEST_F(FilterTest, DePremultiplierTable) {
    // Each case is a single pixel of kind 2, with its alpha as the last sample. Colour c over
    // alpha a becomes c times the maximum over a, truncated and limited to the maximum.
    struct Case {
        uint8_t bpc;
        shared_ptr<IDOMColorSpace> space;
        Bytes in, out;
    } cases[] = {
        {8, rgb(), {100, 50, 0, 128}, {199, 99, 0, 128}},
        {8, rgb(), {200, 10, 10, 100}, {255, 25, 25, 100}},
        {8, rgb(), {77, 66, 55, 0}, {77, 66, 55, 0}},
        {16, gray(), {0x80, 0x00, 0x80, 0x00}, {0xFF, 0xFF, 0x80, 0x00}},
        {16, gray(), {0x80, 0x00, 0x00, 0x00}, {0x80, 0x00, 0x00, 0x00}},
        // 4 bits: gray 4 over alpha 8 is 7 (through 16 bits and back, narrowed by a shift).
        {4, gray(), {0x48}, {0x78}},
    };
    // In the 8-bit rows, 200 over alpha 100 would be 510 and stops at 255, while 10 over 100 is
    // 25.5 and gives 25. With alpha 0 there is nothing to divide by, so the colour is kept.
    for (const Case& c : cases) {
        shared_ptr<IImageFrame> out;
        ASSERT_TRUE(createDePremultiplyImageFrame(f(), frame(c.space, 1, 1, c.bpc, 2, c.in), out, {}));
        EXPECT_EQ(out->getExtraChannelType(), 1);
        // The 4-bit case widens 4 and 8 to 0x4444 and 0x8888; the quotient is 0x7FFF, and its top
        // four bits are 7. The alpha nibble 8 returns unchanged.
        EXPECT_EQ(readAllRows(*out), c.out) << int(c.bpc);
    }
    // Kind 2 is the only one with work to do, so for these the source frame itself comes back,
    // checked by pointer.
    for (int32_t kind : {0, 1, 3, 4}) {
        shared_ptr<CMemoryFrame> source = frame(gray(), 1, 1, 8, kind, kind ? Bytes{1, 2} : Bytes{1});
        shared_ptr<IImageFrame> out;
        ASSERT_TRUE(createDePremultiplyImageFrame(f(), source, out, {}));
        EXPECT_EQ(out.get(), static_cast<IImageFrame*>(source.get()));
    }
    shared_ptr<IImageFrame> out;
    // A missing source gives false and does not throw.
    EXPECT_FALSE(createDePremultiplyImageFrame(f(), nullptr, out, {}));
}

TEST_F(FilterTest, MatteRemoverTable) {
    // Makes a mask one row high, so its bytes per row equal the size of the whole buffer. The
    // width is passed separately, because the byte count alone does not tell it at other depths.
    auto maskImage = [&](const Bytes& rows, uint8_t bpc, uint16_t width) {
        return IDOMTrivialImage::create(f(), gray(), width, 1, uint32_t(rows.size()), bpc, rows.data(), rows.size(),
                                        0, eDITRaw);
    };
    // Runs one 16-bit gray pixel. The result is m + (c - m) x f, where m is the matte scaled to
    // 65535 and f is 65535 / mask; values are split and joined high byte first.
    auto run = [&](float matte, uint16_t mask, uint16_t c) {
        IDOMImageMatteRemoverFilter::Data d;
        d.matte = IDOMColor::createWith1Component(f(), gray(), 1, matte);
        d.mask = maskImage({uint8_t(mask >> 8), uint8_t(mask)}, 16, 1);
        shared_ptr<IImageFrame> out;
        EXPECT_TRUE(createMatteRemoverImageFrame(f(), frame(gray(), 1, 1, 16, 0, {uint8_t(c >> 8), uint8_t(c)}), out, d));
        const Bytes row = readAllRows(*out);
        return uint16_t(row[0] << 8 | row[1]);
    };
    EXPECT_EQ(run(0.5f, 0, 1234), 1234);  // mask 0: f = 1
    // With a black matte, 16384 x 65535 / 32768 = 32767.5, truncated to 32767.
    EXPECT_EQ(run(0.0f, 32768, 16384), 32767);
    // With a white matte, f is just under 2, and 65535 - 65535 x f falls below zero, so the result
    // is clamped to 0.
    EXPECT_EQ(run(1.0f, 32768, 0), 0);
    // A sample equal to the matte has no difference to scale and stays as it is.
    EXPECT_EQ(run(1.0f, 32768, 65535), 65535);

    // 4 bits in, 8 bits out, no extra channel; 12 bits in, 16 out.
    IDOMImageMatteRemoverFilter::Data d;
    d.matte = IDOMColor::createWith1Component(f(), gray(), 1, 0);
    // A full mask gives f = 1, so the cases below show the change of depth alone.
    d.mask = maskImage({0xFF}, 8, 1);
    shared_ptr<IImageFrame> out;
    ASSERT_TRUE(createMatteRemoverImageFrame(f(), frame(gray(), 1, 1, 4, 0, {0x50}), out, d));
    EXPECT_EQ(out->getBPC(), 8);
    EXPECT_EQ(out->getExtraChannelType(), 0);
    // The pixel is the high nibble 5, and widening repeats it: 5 x 17 = 0x55. The low nibble of
    // the source byte is padding.
    EXPECT_EQ(readAllRows(*out), Bytes{0x55});
    ASSERT_TRUE(createMatteRemoverImageFrame(f(), frame(gray(), 1, 1, 12, 0, {0x12, 0x30}), out, d));
    EXPECT_EQ(out->getBPC(), 16);

    // Refused: a mask of another size, a mask with an extra channel, a matte in another space.
    IDOMImageMatteRemoverFilter::Data wide = d;
    // Each refusal starts from the working record d and changes one field, so nothing else can be
    // the cause.
    wide.mask = maskImage({1, 2}, 8, 2);
    EXPECT_FALSE(createMatteRemoverImageFrame(f(), frame(gray(), 1, 1, 8, 0, {1}), out, wide));
    IDOMImageMatteRemoverFilter::Data alpha = d;
    alpha.mask = IDOMTrivialImage::create(f(), gray(), 1, 1, 2, 8, Bytes{1, 2}.data(), 2, 1, eDITRaw);
    EXPECT_FALSE(createMatteRemoverImageFrame(f(), frame(gray(), 1, 1, 8, 0, {1}), out, alpha));
    IDOMImageMatteRemoverFilter::Data other = d;
    // An RGB matte has three components where the gray frame has one sample to correct.
    other.matte = IDOMColor::createWith3Components(f(), rgb(), 1, 0, 0, 0);
    EXPECT_FALSE(createMatteRemoverImageFrame(f(), frame(gray(), 1, 1, 8, 0, {1}), out, other));
}

// --- Colour key -------------------------------------------------------------------------------

TEST_F(FilterTest, ColourKeyOnBoundaryValues) {
    IDOMImageColorKeyFilter::Data key;
    // One low and high pair for each channel, both ends included.
    for (uint16_t v : {0, 10, 0, 10, 0, 10}) key.keyRanges.push_back(v);
    shared_ptr<IImageFrame> out;
    // Five pixels: inside, green just above, all at the low end, all at the high end, blue just
    // above. A single channel outside its range is enough to keep a pixel visible.
    const Bytes rgbRows = {5, 5, 5, 5, 11, 5, 0, 0, 0, 10, 10, 10, 10, 10, 11};
    ASSERT_TRUE(createColourKeyImageFrame(f(), frame(rgb(), 5, 1, 8, 0, rgbRows), out, key));
    EXPECT_EQ(out->getExtraChannelType(), 3);
    EXPECT_EQ(out->getRawBytesPerRow(), 20u);
    // The mask byte is 0 where the key matches and 255 elsewhere, while the colour samples are
    // kept even in masked pixels.
    EXPECT_EQ(readAllRows(*out), (Bytes{5, 5, 5, 0, 5, 11, 5, 255, 0, 0, 0, 0, 10, 10, 10, 0, 10, 10, 11, 255}));

    // 1-bit gray keyed on [1, 1]: 9 pixels, 3 bytes a row.
    IDOMImageColorKeyFilter::Data ones;
    ones.keyRanges = {1, 1};
    ASSERT_TRUE(createColourKeyImageFrame(f(), frame(gray(), 9, 1, 1, 0, {0b10100000, 0b10000000}), out, ones));
    // A sample bit and a mask bit make 9 x 2 = 18 bits, rounded up to 3 bytes.
    EXPECT_EQ(out->getRawBytesPerRow(), 3u);
    // Pairs (sample, mask): 1 0, 0 1, 1 0, 0 1, 0 1, 0 1, 0 1, 0 1, 1 0.
    EXPECT_EQ(readAllRows(*out), (Bytes{0b10011001, 0b01010101, 0b10000000}));

    // 16 bits: the mask of a pixel outside is 65535; a gray key of two pairs uses the first.
    IDOMImageColorKeyFilter::Data two;
    two.keyRanges = {0, 0, 5, 5};
    ASSERT_TRUE(createColourKeyImageFrame(f(), frame(gray(), 2, 1, 16, 0, {0, 0, 0, 5}), out, two));
    // Sample 5 lies in the second pair [5, 5] but outside the first pair [0, 0], so it stays
    // visible with mask 0xFFFF.
    EXPECT_EQ(readAllRows(*out), (Bytes{0, 0, 0, 0, 0, 5, 0xFF, 0xFF}));

    // Refused: a source with alpha, an empty key, a key of odd length.
    IDOMImageColorKeyFilter::Data odd;
    odd.keyRanges = {1, 2, 3};
    // The key here is the valid one from the 1-bit case, which leaves the alpha channel as the
    // only reason to refuse.
    EXPECT_FALSE(createColourKeyImageFrame(f(), frame(gray(), 1, 1, 8, 1, {1, 2}), out, ones));
    EXPECT_FALSE(createColourKeyImageFrame(f(), frame(gray(), 1, 1, 8, 0, {1}), out, {}));
    EXPECT_FALSE(createColourKeyImageFrame(f(), frame(gray(), 1, 1, 8, 0, {1}), out, odd));
    // The DOM filter refuses them at creation already.
    expectError([&] { IDOMImageColorKeyFilter::create(f(), odd.keyRanges); }, KPL_ERR_UNDEFINED);
}

// --- Decode -------------------------------------------------------------------------------------

TEST_F(FilterTest, DecodeTable) {
    // Each case is one row of packed input. A sample s becomes low + s x (high - low) / maximum,
    // scaled to the output depth and clamped; 200 under [1 0] gives 55.
    struct Case {
        const char* what;
        shared_ptr<IDOMColorSpace> space;
        uint32_t width;
        uint8_t bpc;
        int32_t extra;
        // Holds a low and high pair for each colour channel. The extra channel has no pair: the
        // RGB case with alpha has six entries, not eight.
        CKPLVector<float> decode;
        Bytes in;
        // The depth may change: 1-bit gray stays at 1 bit under [1 0] but needs 8 for [0 0.5], and
        // the 4-bit case widens to 8, while the 12-bit and 16-bit cases keep theirs.
        uint8_t outBPC;
        Bytes out;
    } cases[] = {
        {"pass-through", gray(), 3, 8, 0, {0, 1}, {0, 77, 255}, 8, {0, 77, 255}},
        {"inversion", gray(), 3, 8, 0, {1, 0}, {0, 200, 255}, 8, {255, 55, 0}},
        {"1-bit inversion keeps its padding", gray(), 3, 1, 0, {1, 0}, {0b10100000}, 1, {0b01000000}},
        {"1-bit to 8 bits", gray(), 3, 1, 0, {0, 0.5f}, {0b01000000}, 8, {0, 128, 0}},
        {"narrowed range", gray(), 2, 8, 0, {0.2f, 0.8f}, {0, 255}, 8, {51, 204}},
        {"4-bit RGB with alpha", rgb(), 1, 4, 1, {1, 0, 0, 1, 0, 1}, {0xF0, 0x0F}, 8, {0, 0, 0, 255}},
        {"16 bits clamped", rgb(), 1, 16, 0, {0, 2, 0, 1, 0, 1}, {0x9C, 0x40, 0, 0, 0, 0}, 16, {0xFF, 0xFF, 0, 0, 0, 0}},
        {"12 bits clamped", gray(), 1, 12, 0, {0, 2}, {0xC0, 0x00}, 12, {0xFF, 0xF0}},
        {"1-bit with a mask", gray(), 2, 1, 3, {1, 0}, {0b10010000}, 1, {0b00110000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IDOMImageDecodeFilter::Data d;
        d.decode = c.decode;
        shared_ptr<IImageFrame> out;
        ASSERT_TRUE(createDecodeImageFrame(f(), frame(c.space, c.width, 1, c.bpc, c.extra, c.in), out, d));
        EXPECT_EQ(out->getBPC(), c.outBPC);
        // Worked values: 0.5 x 255 = 127.5 is rounded up to 128, unlike the truncating filters
        // above. 0x9C40 is 40000, doubled and clamped to 0xFFFF. The masked row 10 01 becomes 00
        // 11: the samples are inverted and the mask bits are left alone.
        EXPECT_EQ(readAllRows(*out), c.out);
    }
    // Indexed: [255 0] over a range of 0 to 255 inverts the indices.
    IDOMImageDecodeFilter::Data inv;
    inv.decode = {255, 0};
    shared_ptr<IImageFrame> out;
    // 256 entries make the index range 0 to 255. The colours are all black because only the
    // indices are compared.
    Bytes palette(256 * 3, 0);
    ASSERT_TRUE(createDecodeImageFrame(f(), frame(indexed(rgb(), palette), 3, 1, 8, 0, {0, 1, 255}), out, inv));
    // For indexed frames the decode entries are index values rather than fractions of 1, and the
    // output is still indices: 0 gives 255 and 1 gives 254.
    EXPECT_EQ(readAllRows(*out), (Bytes{255, 254, 0}));
    // Refused: 3 entries, 4 entries for RGB.
    IDOMImageDecodeFilter::Data three, four;
    // The length must be two entries per colour channel: 2 for gray and 6 for RGB, so an even
    // length of 4 is still refused for RGB.
    three.decode = {0, 1, 0};
    four.decode = {0, 1, 0, 1};
    EXPECT_FALSE(createDecodeImageFrame(f(), frame(gray(), 1, 1, 8, 0, {1}), out, three));
    EXPECT_FALSE(createDecodeImageFrame(f(), frame(rgb(), 1, 1, 8, 0, {1, 2, 3}), out, four));
}

// A record without source or factory: most filters warn "Missing source image
// frame or factory!"; these refuse it without a word of their own, and the
// downsamplers name what is missing under their own functions.
TEST_F(FilterTest, RecordsWithoutSourceOrFactory) {
    // The source and all the records below are filled with usable values, so a failure can only
    // come from the argument left out.
    shared_ptr<IImageFrame> source = frame(rgb(), 2, 1, 8, 0, pattern(6));
    IDOMImageColorConverterFilter::Data converter;
    converter.target = gray();
    IDOMImagePermuteFilter::Data permute;
    permute.space = rgb();
    permute.order = {0, 1, 2};
    IDOMImageColorKeyFilter::Data key;
    key.keyRanges = {0, 1, 0, 1, 0, 1};
    IDOMImageDecodeFilter::Data decode;
    decode.decode = {1, 0, 1, 0, 1, 0};
    IDOMImageCropperFilter::Data crop;
    // A 1 x 1 crop fits inside the 2 x 1 source.
    crop.width = crop.height = 1;
    IDOMImageDownsamplerFilter::Data down;
    const struct {
        const char* name;
        // The function type hides the different record types. The lambdas capture the records by
        // reference, so the records have to outlive this table.
        std::function<bool(IKPLClassFactory*, const shared_ptr<IImageFrame>&, shared_ptr<IImageFrame>&)> create;
        const char* function;
    } silent[] = {
        {"KPL::CImageColourConverterFilter::init", [&](auto* fy, auto& s, auto& o) { return createImageColourConverterImageFrame(fy, s, o, converter); }, "KPL::createImageColourConverterImageFrame"},
        {"KPL::CImagePermuteFilter::init", [&](auto* fy, auto& s, auto& o) { return createImagePermuteImageFrame(fy, s, o, permute); }, "KPL::createImagePermuteImageFrame"},
        {"KPL::CImageColourKeyFilter::init", [&](auto* fy, auto& s, auto& o) { return createColourKeyImageFrame(fy, s, o, key); }, "KPL::createColourKeyImageFrame"},
        {"KPL::CImageDecodeFilter::init", [&](auto* fy, auto& s, auto& o) { return createDecodeImageFrame(fy, s, o, decode); }, "KPL::createDecodeImageFrame"},
        {"KPL::CImageCropperFilter::init", [&](auto* fy, auto& s, auto& o) { return createCropperImageFrame(fy, s, o, crop); }, "KPL::createCropperImageFrame"},
    };
    for (const auto& c : silent) {
        SCOPED_TRACE(c.name);
        // Exactly one argument is missing in each pass: the source in the first, the factory in
        // the second.
        for (bool withSource : {false, true}) {
            // A new collector for each pass, so a warning from the pass before cannot satisfy the
            // checks.
            CWarnings warnings;
            shared_ptr<IImageFrame> out;
            EXPECT_FALSE(c.create(withSource ? nullptr : f(), withSource ? source : nullptr, out));
            EXPECT_FALSE(warnings.has(c.name, "Missing source image frame or factory!"));
            // The silence concerns init only; the creating function still reports that it gave no
            // frame.
            EXPECT_TRUE(warnings.has(c.function, "Could not create frame!"));
        }
    }
    // The method number picks the filter class, and with it the name under which a missing source
    // is reported.
    for (int32_t method : {0, 1, 2}) {
        SCOPED_TRACE(method);
        const char* init = method == 0 ? "KPL::CImageSubsamplerFilter::init"
                                       : method == 1 ? "KPL::CImageAveragerFilter::init"
                                                     : "KPL::CImageBicubicDownsamplerFilter::init";
        down.method = method;
        CWarnings noSource;
        shared_ptr<IImageFrame> out;
        EXPECT_FALSE(createImageDownsamplerImageFrame(f(), nullptr, out, down));
        // A missing source is reported by the chosen filter's own init, worded as missing
        // parameters.
        EXPECT_TRUE(noSource.has(init, "No params! (or incorrect type)"));
        CWarnings noFactory;
        EXPECT_FALSE(createImageDownsamplerImageFrame(nullptr, source, out, down));
        // With a source present the call gets as far as the shared initialisation, which reports
        // the missing factory under its own name for all three methods.
        EXPECT_TRUE(noFactory.has("KPL::CImageDownsamplerFilterCommon::commonInit", "Missing source image frame or factory!"));
        // The message must carry the shared function's name only, not be repeated under the
        // filter's init.
        EXPECT_FALSE(noFactory.has(init, "Missing source image frame or factory!"));
    }
}

}  // namespace
}  // namespace KPL
