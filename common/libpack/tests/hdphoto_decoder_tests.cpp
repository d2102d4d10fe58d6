// The HD Photo decoder over files written by JxrEncApp, compared with
// JxrDecApp's decoding of the same files (written as TIFF, read by libtiff).
#include <cmath>
#include <cstring>

#include "decodertest.h"
#include "domcolorspace.h"
#include "hdphotopack.h"

namespace KPL::packtest {
namespace {

class HDPhotoDecoderTest : public PackTest {
protected:
    // Errors from opening the file or getting the frame pass to the caller. The decoder is
    // released on return, so the frame has to stay usable without this reference to it.
    shared_ptr<IImageFrame> frameOf(const Bytes& file) {
        shared_ptr<IImageDecoder> decoder;
        CWMPImageDecoder::create(decoder, f(), nullptr, memoryInput(f(), file));
        shared_ptr<IImageFrame> frame;
        decoder->getFrame(frame, 0);
        return frame;
    }
    // Runs the command-line decoder into the test's directory. A failed run is recorded with
    // EXPECT, since ASSERT cannot leave a function that returns a value, and callers check the
    // result's ok flag. The paths stand in single quotes, so they must not contain one.
    tooltest::CDecodedImage reference(const std::string& name) {
        const std::string out = m_dir + "/" + name + ".tif";
        EXPECT_EQ(runCommand("JxrDecApp -i '" + fixture("hdphoto", name + ".jxr") + "' -o '" + out + "' >/dev/null"),
                  0)
            << "JxrDecApp could not decode " << name;
        return tooltest::decodeTIFF(out);
    }
};

TEST_F(HDPhotoDecoderTest, IntegerFormatsEqualJxrDecAppDecoding) {
    const struct {
        const char* name;
        int32_t spaceType;
        uint8_t bpc;
        int32_t extra;
    } cases[] = {
        {"gray8", eDOMColorSpacesGray, 8, eImageExtraChannelNone},
        {"gray16", eDOMColorSpacesGray, 16, eImageExtraChannelNone},
        {"rgb24", eDOMColorSpacesRGB, 8, eImageExtraChannelNone},
        // BGR order is exchanged into RGB.
        {"bgr24", eDOMColorSpacesRGB, 8, eImageExtraChannelNone},
        {"bgr32", eDOMColorSpacesRGB, 8, eImageExtraChannelNone},
        // 48-bit samples most significant byte first.
        {"rgb48", eDOMColorSpacesRGB, 16, eImageExtraChannelNone},
        // Planar (JxrEncApp's default) and interleaved alpha.
        {"bgra32", eDOMColorSpacesRGB, 8, eImageExtraChannelAlpha},
        {"bgra32-interleaved", eDOMColorSpacesRGB, 8, eImageExtraChannelAlpha},
        {"rgba64", eDOMColorSpacesRGB, 16, eImageExtraChannelAlpha},
        {"rgba64-interleaved", eDOMColorSpacesRGB, 16, eImageExtraChannelAlpha},
        {"cmyka40", eDOMColorSpaceDeviceCMYK, 8, eImageExtraChannelAlpha},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const tooltest::CDecodedImage ref = reference(c.name);
        // Without a reference there is nothing to compare, so this ends the whole test, while an
        // error of our own decoder below is recorded and the loop goes on to the next format.
        ASSERT_TRUE(ref.ok) << ref.error;
        shared_ptr<IImageFrame> frame;
        try {
            frame = frameOf(readFile(fixture("hdphoto", std::string(c.name) + ".jxr")));
        } catch (const IKPLError& e) {
            ADD_FAILURE() << "error " << e.getErrorCode();
            continue;
        }
        EXPECT_EQ(frame->getWidth(), ref.width);
        EXPECT_EQ(frame->getHeight(), ref.height);
        EXPECT_EQ(frame->getBPC(), c.bpc);
        EXPECT_EQ(frame->getColorSpace()->getColorSpaceType(), c.spaceType);
        EXPECT_EQ(frame->getExtraChannelType(), c.extra);
        // Compares the whole image byte for byte, with no tolerance, since these formats need no
        // change of value.
        EXPECT_EQ(packedRows(*frame), sampleBytes(ref.samples, ref.depth));
    }
}

// JxrDecApp's pixels as it writes them to an uncompressed TIFF: the bytes of
// its strips, little-endian words.
struct CRawPixels {
    uint32_t width = 0, height = 0;
    uint16_t samples = 0, bits = 0;
    Bytes data;
};

// Takes the highest byte first and shifts it up: the bytes 0x34 0x12 give 0x12, then 0x1234. There
// is no bounds check, so the caller must know that n bytes lie at that place, and n may be at most
// 4.
uint32_t le(const Bytes& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + size_t(i)];
    return v;
}

// Read by hand: libtiff refuses the 5-6-5 file's differing sample sizes.
CRawPixels rawReference(const std::string& path) {
    CRawPixels r;
    const Bytes file = readFile(path);
    if (file.size() < 8 || file[0] != 'I') {
        ADD_FAILURE() << "not a little-endian TIFF: " << path;
        return r;
    }
    // A read that would pass the end of the file gives 0, so a cut or odd file leads to zero
    // entries or values and not to a read outside the buffer.
    auto at = [&](size_t o, int n) { return o + size_t(n) <= file.size() ? le(file, o, n) : 0u; };
    const size_t ifd = at(4, 4), entries = at(ifd, 2);
    std::vector<uint32_t> offsets, counts;
    for (size_t i = 0; i < entries; ++i) {
        // The directory is a two-byte count followed by entries of 12 bytes, so the second entry
        // starts at ifd + 14.
        const size_t e = ifd + 2 + 12 * i;
        const uint32_t tag = at(e, 2), type = at(e + 2, 2), count = at(e + 4, 4);
        // Type 3 is TIFF's two-byte SHORT; the other types are read as four-byte values, which
        // suits the tags picked out below.
        const int size = type == 3 ? 2 : 4;
        // Values that fit into four bytes stand in the entry itself, otherwise the entry holds
        // their offset. One LONG strip offset is inline, but the bit depths of three samples take
        // 6 bytes and lie elsewhere.
        const size_t values = count * size <= 4 ? e + 8 : at(e + 8, 4);
        auto value = [&](uint32_t k) { return at(values + size_t(k) * size, size); };
        if (tag == 256) r.width = value(0);
        if (tag == 257) r.height = value(0);
        if (tag == 277) r.samples = uint16_t(value(0));
        if (tag == 258) r.bits = uint16_t(value(0));
        // The tag is part of the loop condition, so the loop runs only for strip offsets (273) and
        // strip byte counts (279). Both lists are gathered first and joined after the whole
        // directory is read.
        for (uint32_t k = 0; k < count && (tag == 273 || tag == 279); ++k)
            (tag == 273 ? offsets : counts).push_back(value(k));
    }
    for (size_t k = 0; k < offsets.size() && k < counts.size(); ++k) {
        // EXPECT only records the failure, so the condition is tested again before copying. The
        // sum is made in size_t because two 32-bit values could wrap.
        EXPECT_LE(size_t(offsets[k]) + counts[k], file.size());
        if (size_t(offsets[k]) + counts[k] <= file.size())
            r.data.insert(r.data.end(), file.begin() + offsets[k], file.begin() + offsets[k] + counts[k]);
    }
    return r;
}

// Maps 0..1 to 0..65535, clamping first and then rounding by adding a half: 0.5 gives 32767.5 and
// so 32768. The order of the arguments to std::max matters, as a NaN in second place yields 0.0.
uint16_t unit16(double v) { return uint16_t(std::min(65535.0, std::max(0.0, v * 65535.0)) + 0.5); }

// Exponent 0 means a subnormal without the hidden bit. Otherwise 1024 is added as that bit: 0x3C00
// has e = 15 and m = 0, giving 1024 * 2^-10 = 1.0. Exponent 31 has no case of its own; it comes
// out as 65536 or more in size, which unit16 clamps.
double halfValue(uint16_t h) {
    const int e = (h >> 10) & 31, m = h & 1023;
    const double v = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
    return h & 0x8000 ? -v : v;
}

// How a format's decoded words become the frame's samples.
enum class Conv { Fixed16, Half, Float, Bits555, Bits565, Bits101010, RGBE };

// The frame's samples from JxrDecApp's words by the conversion table, as
// 16-bit values (8-bit formats give 0..255).
std::vector<uint16_t> converted(const CRawPixels& r, Conv conv) {
    std::vector<uint16_t> out;
    const size_t pixels = size_t(r.width) * r.height;
    for (size_t i = 0; i < pixels; ++i) {
        switch (conv) {
            case Conv::Fixed16:
                for (uint16_t c = 0; c < r.samples; ++c) {
                    // The word is signed and 8192 stands for 1.0. 4096 gives 32767, as the
                    // division drops the half, where rounding would give 32768; the tolerance of 1
                    // covers this. Negative values clamp to 0 and those above 1.0 to 65535.
                    const int64_t v = int16_t(le(r.data, 2 * (i * r.samples + c), 2)) * int64_t(65535) / 8192;
                    out.push_back(uint16_t(std::clamp<int64_t>(v, 0, 65535)));
                }
                break;
            case Conv::Half:
                for (uint16_t c = 0; c < r.samples; ++c)
                    out.push_back(unit16(halfValue(uint16_t(le(r.data, 2 * (i * r.samples + c), 2)))));
                break;
            case Conv::Float:
                for (uint16_t c = 0; c < r.samples; ++c) {
                    const uint32_t bits = le(r.data, 4 * (i * r.samples + c), 4);
                    float f;
                    // Copies the bits unchanged into a float; a cast would convert the integer's
                    // value instead.
                    std::memcpy(&f, &bits, 4);
                    out.push_back(unit16(f));
                }
                break;
            case Conv::Bits555:
            case Conv::Bits565: {
                const uint32_t v = le(r.data, 2 * i, 2);
                const bool six = conv == Conv::Bits565;
                // The highest field is red. With 5-5-5 it starts at bit 10 and green has 5 bits;
                // with 5-6-5 it starts at bit 11 and green has 6, so green is scaled by 63 and not
                // 31.
                const uint32_t hi = six ? (v >> 11) & 31 : (v >> 10) & 31, mid = six ? (v >> 5) & 63 : (v >> 5) & 31;
                // Scales to the full range, so 31 gives 255 and 16 gives 131.6, rounded to 132.
                out.push_back(uint16_t(std::lround(hi * 255.0 / 31)));
                out.push_back(uint16_t(std::lround(mid * 255.0 / (six ? 63 : 31))));
                out.push_back(uint16_t(std::lround((v & 31) * 255.0 / 31)));
                break;
            }
            case Conv::RGBE: {
                const int e = r.data[4 * i + 3];
                for (size_t c = 0; c < 3; ++c) {
                    // The three mantissas share the exponent in the fourth byte. A mantissa of 128
                    // with exponent 129 is 128 * 2^-7 = 1.0 and gives 255; with exponent 128 it is
                    // 0.5, and 127.5 rounds to 128.
                    const double v = std::ldexp(double(r.data[4 * i + c]), e - 136) * 255.0;
                    out.push_back(uint16_t(std::min(255.0, std::max(0.0, v)) + 0.5));
                }
                break;
            }
            case Conv::Bits101010: {
                const uint32_t v = le(r.data, 4 * i, 4);
                // Highest field first. Float arithmetic is part of the expected result: 820 *
                // 65535 / 1023 is about 52530.4985, which the nearest float holds as 52530.5, so
                // adding a half gives 52531. In double it would be 52530, and this format has a
                // tolerance of 0.
                for (int s : {20, 10, 0}) out.push_back(uint16_t(float((v >> s) & 1023) * 65535.0f / 1023.0f + 0.5f));
                break;
            }
        }
    }
    return out;
}

// Formats the frame converts: JxrDecApp's own words turned by the table
// (fixed-point, half and float within one 16-bit step).
TEST_F(HDPhotoDecoderTest, ConvertedFormatsFollowTheTable) {
    const struct {
        const char* name;
        Conv conv;
        uint8_t bpc;
        int32_t spaceType;
        int tolerance;
    } cases[] = {
        {"gray-fixed16", Conv::Fixed16, 16, eDOMColorSpacesGray, 1},
        {"rgb-fixed48", Conv::Fixed16, 16, eDOMColorSpacescRGB, 1},
        {"rgb-half48", Conv::Half, 16, eDOMColorSpacescRGB, 1},
        {"rgb-float128", Conv::Float, 16, eDOMColorSpacescRGB, 1},
        {"bgr555", Conv::Bits555, 8, eDOMColorSpacesRGB, 0},
        {"bgr565", Conv::Bits565, 8, eDOMColorSpacesRGB, 0},
        {"bgr101010", Conv::Bits101010, 16, eDOMColorSpacesRGB, 0},
        {"rgbe", Conv::RGBE, 8, eDOMColorSpacescRGB, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = m_dir + "/" + c.name + ".tif";
        ASSERT_EQ(runCommand("JxrDecApp -i '" + fixture("hdphoto", std::string(c.name) + ".jxr") + "' -o '" + out +
                             "' >/dev/null"),
                  0);
        const CRawPixels ref = rawReference(out);
        const std::vector<uint16_t> expected = converted(ref, c.conv);
        shared_ptr<IImageFrame> frame = frameOf(readFile(fixture("hdphoto", std::string(c.name) + ".jxr")));
        EXPECT_EQ(frame->getBPC(), c.bpc);
        EXPECT_EQ(frame->getColorSpace()->getColorSpaceType(), c.spaceType);
        const Bytes rows = packedRows(*frame);
        // Must hold before the loop, which indexes rows by the expected count. It also shows that
        // both sides have the same number of samples per pixel.
        ASSERT_EQ(rows.size(), expected.size() * (c.bpc / 8));
        int worst = 0;
        for (size_t i = 0; i < expected.size(); ++i) {
            // The frame gives 16-bit samples high byte first, unlike the little-endian words of
            // the reference.
            const int got = c.bpc == 16 ? rows[2 * i] << 8 | rows[2 * i + 1] : rows[i];
            // Keeps the largest difference, so a bad format gives one failure with its size and
            // not one for every sample.
            worst = std::max(worst, std::abs(got - int(expected[i])));
        }
        EXPECT_LE(worst, c.tolerance);
    }
}

// Fixed numbers, so this test does not depend on JxrDecApp or on the conversion functions above,
// which could share a mistake with the decoder.
TEST_F(HDPhotoDecoderTest, SampleValuesOfThePartsCases) {
    // Half 1.0 and 0.5 in the first pixel.
    shared_ptr<IImageFrame> half = frameOf(readFile(fixture("hdphoto", "rgb-half48.jxr")));
    Bytes row(half->getRawBytesPerRow());
    half->readScanLine(row.data(), row.size());
    EXPECT_EQ(row[0] << 8 | row[1], 65535);
    EXPECT_EQ(row[2] << 8 | row[3], 32768);
    EXPECT_EQ(row[4] << 8 | row[5], 0);
    // 10-bit 820, 0 and 1023.
    shared_ptr<IImageFrame> ten = frameOf(readFile(fixture("hdphoto", "bgr101010.jxr")));
    // Sizes the buffer anew for the other image's rows and clears the earlier samples.
    row.assign(ten->getRawBytesPerRow(), 0);
    ten->readScanLine(row.data(), row.size());
    EXPECT_EQ(row[0] << 8 | row[1], 52531);
    EXPECT_EQ(row[2] << 8 | row[3], 0);
    EXPECT_EQ(row[4] << 8 | row[5], 65535);
}

// The container rewritten to carry an ICC profile: its spatial transform
// entry (0, none) becomes the profile's, the bytes appended at the end.
Bytes withProfile(Bytes file, const Bytes& profile) {
    const size_t ifd = le(file, 4, 4), entries = le(file, ifd, 2);
    for (size_t i = 0; i < entries; ++i) {
        uint8_t* e = &file[ifd + 2 + 12 * i];
        if (le(file, ifd + 2 + 12 * i, 2) != 0xBC02) continue;
        // The offset is the size before the profile is appended, which is where its first byte
        // will land. The entry has to be patched before the insert, as growing the vector may move
        // its bytes and leave e dangling.
        const uint32_t count = uint32_t(profile.size()), offset = uint32_t(file.size());
        // Little-endian: tag 0x8773 (the ICC profile), type 7 (undefined bytes), then the count
        // and the offset.
        const uint8_t entry[12] = {0x73, 0x87, 7, 0, uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16),
                                   uint8_t(count >> 24), uint8_t(offset), uint8_t(offset >> 8), uint8_t(offset >> 16),
                                   uint8_t(offset >> 24)};
        std::memcpy(e, entry, 12);
    }
    file.insert(file.end(), profile.begin(), profile.end());
    return file;
}

// An RGB profile gives its ICC-based space; a gray one in an RGB image is
// passed over for sRGB.
TEST_F(HDPhotoDecoderTest, EmbeddedProfiles) {
    const Bytes plain = readFile(fixture("hdphoto", "rgb24.jxr"));
    const Bytes rgbRows = readAllRows(*frameOf(plain));
    const struct {
        const char* what;
        Bytes profile;
        int32_t spaceType;
    } cases[] = {{"RGB profile", srgbProfile(), eDOMColorSpaceICCBased}, {"gray profile", grayProfile(), eDOMColorSpacesRGB}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        shared_ptr<IImageFrame> frame = frameOf(withProfile(plain, c.profile));
        EXPECT_EQ(frame->getColorSpace()->getColorSpaceType(), c.spaceType);
        // The profile changes only the colour space that is reported; the samples must be the same
        // as without it.
        EXPECT_EQ(readAllRows(*frame), rgbRows);
    }
    // Float RGB is scRGB whatever profile it carries.
    const Bytes floats = readFile(fixture("hdphoto", "rgb-float128.jxr"));
    shared_ptr<IImageFrame> frame = frameOf(withProfile(floats, srgbProfile()));
    EXPECT_EQ(frame->getColorSpace()->getColorSpaceType(), eDOMColorSpacescRGB);
    EXPECT_EQ(readAllRows(*frame), readAllRows(*frameOf(floats)));
}

// The container's header: "II", 0xBC and a version below 2.
TEST_F(HDPhotoDecoderTest, ForeignHeadersAreRefused) {
    const Bytes good = readFile(fixture("hdphoto", "rgb24.jxr"));
    for (const auto& [at, value] : {std::pair<size_t, uint8_t>{0, 'M'}, {1, 'M'}, {2, 0xBD}, {3, 2}}) {
        SCOPED_TRACE(at);
        // A fresh copy for every case, so only one header byte is wrong at a time.
        Bytes bad = good;
        bad[at] = value;
        // The lambda covers opening as well as reading, so the refusal may come at either step.
        expectError([&] { readAllRows(*frameOf(bad)); }, 2602);
    }
}

// Damaged files fail with 2602, never with a crash; a planar alpha plane
// cut short (at its start, inside it) as well.
TEST_F(HDPhotoDecoderTest, TruncatedFiles) {
    const Bytes rgb = readFile(fixture("hdphoto", "rgb24.jxr"));
    const Bytes alpha = readFile(fixture("hdphoto", "bgra32.jxr"));
    // The alpha plane's offset: the container's tag 0xBCC2.
    size_t alphaOffset = 0;
    const size_t ifd = size_t(le(alpha, 4, 4));
    for (size_t i = 0; i < le(alpha, ifd, 2); ++i)
        if (le(alpha, ifd + 2 + 12 * i, 2) == 0xBCC2) alphaOffset = le(alpha, ifd + 2 + 12 * i + 8, 4);
    // With an offset left at 0 the alpha cases below would cut at the wrong places and still fail
    // as expected, proving nothing about the alpha plane.
    ASSERT_GT(alphaOffset, 0u);
    const struct {
        // A reference to one of the two files above, so the cases share them without a copy.
        const Bytes& file;
        size_t keep;
    } cases[] = {{rgb, 0}, {rgb, 4}, {rgb, 40}, {rgb, rgb.size() / 2}, {rgb, rgb.size() - 1},
                 {alpha, alphaOffset}, {alpha, alphaOffset + 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep);
        try {
            // A file cut where its alpha plane starts must be refused too, not returned as colour
            // alone.
            readAllRows(*frameOf(Bytes(c.file.begin(), c.file.begin() + c.keep)));
            ADD_FAILURE() << "a cut file decoded";
        } catch (const IKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), 2602);
        }
    }
}

// Entropy data on which jxrlib reads out of its tables (a crash inside the
// library under the sanitizers), and a container on which it asserts: the
// container is first read and the rows are decoded in child processes, so
// such a file is undecodable (2602) or gives rows, and the caller lives on.
TEST_F(HDPhotoDecoderTest, DataThatCrashTheLibraryLeaveTheCallerWhole) {
    for (const char* name : {"crashes-jxrlib-1.jxr", "crashes-jxrlib-2.jxr", "crashes-jxrlib-container.jxr"}) {
        SCOPED_TRACE(name);
        const Bytes file = readFile(fixture("hdphoto", name));
        // An empty file also gives 2602, so without this check an empty fixture would pass
        // unnoticed.
        ASSERT_FALSE(file.empty());
        try {
            // Rows and error 2602 are both accepted. What is tested is that this process survives
            // and that no other error code comes out.
            readAllRows(*frameOf(file));
        } catch (const IKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), 2602);
        }
    }
    // A good file after them still decodes.
    EXPECT_NO_THROW(readAllRows(*frameOf(readFile(fixture("hdphoto", "gray8.jxr")))));
}

TEST_F(HDPhotoDecoderTest, Identifiers) {
    shared_ptr<IImageDecoder> decoder;
    // Calls create directly because frameOf does not hand out the decoder, whose class and frame
    // count are checked here.
    CWMPImageDecoder::create(decoder, f(), nullptr, memoryInput(f(), readFile(fixture("hdphoto", "gray8.jxr"))));
    EXPECT_EQ(decoder->getClassID(), CWMPImageDecoder::classID);
    EXPECT_EQ(decoder->getNumFrames(), 1u);
    shared_ptr<IImageFrame> frame;
    decoder->getFrame(frame, 0);
    EXPECT_EQ(frame->getClassID(), CWMPImageFrameReader::classID);
}

}  // namespace
}  // namespace KPL::packtest
