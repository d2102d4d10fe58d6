// JPXDecode over code streams written by opj_compress from PNG, PNM and raw
// samples (tests/support/jpxfixtures.h): the rows equal the source samples
// scaled to the filter's depth (or are within 1 of opj_decompress's output
// where the coding is lossy), and /JPXVals says what the data are.
#include <gtest/gtest.h>

#include <cmath>

#include "filtertest.h"
#include "jpxfixtures.h"

using namespace ftest;
namespace fx = KPL::test::jpx;

namespace {

// One run's result, kept as plain text and numbers so that it outlives the VM objects, which
// decodeJpx releases before it returns. With an error set nothing was read, so end and rows keep
// their initial values.
struct Decoded {
    int error = 0;     // filterCreate's error, or 0
    int end = 0;       // the read's end
    std::string rows;  // the filter's bytes
    std::string vals;  // /JPXVals shown
    VmValue valsDict = 0;
};

// Decodes through JPXDecode with the parameters given as PostScript text;
// the source a string, or a file giving `piece` bytes a refill.
Decoded decodeJpx(FilterJob& job, const std::string& data, const std::string& params = "<< >>", int piece = 0) {
    // The parameter dictionary is both input and output: the filter puts /JPXVals into it, so it
    // is held until the end while the source is dropped as soon as the filter exists. Piece 0
    // selects the string source.
    Decoded out;
    VmContext* ctx = job.ctx;
    const VmValue p = job.eval(params);
    const VmValue src = piece ? trickleFile(ctx, data, piece, false) : job.string(data);
    const VmValue f = filterCreate(ctx, src, SN_JPXDecode, p);
    objRelease(ctx, src);
    // filterCreate returns either a filter or an error code in the same value, so the test has to
    // come before the drain and the release.
    if (vmIsCode(f)) {
        out.error = int(f);
    } else {
        const Drained d = drain(ctx, f);
        out.end = d.end;
        out.rows = d.bytes;
        objRelease(ctx, f);
    }
    // Looked up after a failure too, and only when the parameters are a dictionary. VM_EMPTY means
    // the key is absent, which leaves vals as the empty string.
    if (vmIsType(p, VT_DICT)) {
        const VmValue v = dictGetSysName(ctx, vmDictOf(p), SN_JPXVals);
        if (v != VM_EMPTY) out.vals = describe(ctx, v);
    }
    objRelease(ctx, p);
    return out;
}

// The samples scaled as the filter scales them: to 8 bits, or 16 when deeper than 8.
std::string scaled(const fx::Samples& s, int depth, const std::vector<uint32_t>& comps) {
    // The expected rows: row by row, and within a pixel the components in the order of comps.
    // Naming fewer components than the samples have leaves the others out, as the soft mask test
    // does to part colours from alpha.
    std::string out;
    // Scaling maps the largest input value to the largest output value, with rounding to nearest.
    // A 4-bit 15 becomes 255 and a 4-bit 7 becomes 7 * 255 / 15 = 119; a 12-bit 1 becomes 16 in 16
    // bits. At equal depths the value is unchanged.
    const double top = double((1u << depth) - 1), in = double((1u << s.depth) - 1);
    for (uint32_t y = 0; y < s.height; ++y)
        for (uint32_t x = 0; x < s.width; ++x)
            for (uint32_t c : comps) {
                // Signed samples are moved up by half their range first, so at 8 bits -128 becomes
                // 0 and 127 becomes 255.
                int64_t v = s.at(x, y, c) + (s.sgnd ? int64_t(1) << (s.depth - 1) : 0);
                const uint32_t r = uint32_t(std::floor(double(v) * top / in + 0.5));
                // A 16-bit sample takes two bytes, the high one first.
                if (depth == 16) out += char(r >> 8);
                out += char(r);
            }
    return out;
}

// The component indices 0 to n - 1, for scaled when no component is left out.
std::vector<uint32_t> first(uint32_t n) {
    std::vector<uint32_t> c;
    for (uint32_t i = 0; i < n; ++i) c.push_back(i);
    return c;
}

// The largest difference between the filter's 8-bit rows and samples.
int maxDifference(const std::string& rows, const fx::Samples& s) {
    // Rows of the wrong size give a number far above any 8-bit difference, so a check for at most
    // 1 fails and the loop never indexes past the samples. A check for a minimum difference would
    // pass on it, so the size has to be established before such a check.
    if (rows.size() != s.v.size()) return 9999;
    int worst = 0;
    for (size_t i = 0; i < rows.size(); ++i) worst = std::max(worst, std::abs(int(uint8_t(rows[i])) - s.v[i]));
    return worst;
}

// Compares binary rows but reports only sizes and a position, which keeps failure messages
// readable; equal strings give the empty string. When one string is the start of the other, the
// position is the shorter length: "abc" against "abcd" differs at 3.
std::string firstDifference(const std::string& got, const std::string& expected) {
    if (got == expected) return "";
    size_t i = 0;
    while (i < got.size() && i < expected.size() && got[i] == expected[i]) ++i;
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(expected.size()) + ", first difference at " +
           std::to_string(i);
}

}  // namespace

// Each case writes its samples in the format opj_compress is to read, compresses them without loss
// and expects the exact samples back. The cases vary depth, container, tiling, progression order,
// precincts, layers and image offset, none of which may change the rows.
TEST(Jpx, LosslessCodeStreamsGiveTheSourceSamples) {
    fx::TempDir dir;
    struct Case {
        const char* name;
        fx::Samples samples;
        // The extension also decides how the samples are written below: PNG, raw, or PNM for the
        // others.
        const char* input;  // the file opj_compress reads
        const char* out;
        // Raw input has no header, so for in.raw the -F option must repeat the width, height,
        // component count and depth given to the pattern.
        std::string options;
        const char* space;
        // The filter's output depth, not the source's: 8 for samples of up to 8 bits, 16 for the
        // deeper ones, such as 10 and 12.
        int depth;
    };
    const std::vector<Case> cases = {
        {"gray 8, PGM, J2K", fx::pattern(37, 23, 1, 8, 1), "in.pgm", "out.j2k", "-n 3", "/DeviceGray", 8},
        {"gray 8, JP2", fx::pattern(37, 23, 1, 8, 2), "in.pgm", "out.jp2", "-n 3", "/DeviceGray", 8},
        {"RGB 8, PPM, JP2", fx::pattern(41, 19, 3, 8, 3), "in.ppm", "out.jp2", "-n 3", "/DeviceRGB", 8},
        {"RGB 8, PNG, raw J2K", fx::pattern(41, 19, 3, 8, 4), "in.png", "out.j2k", "-n 3", "/DeviceRGB", 8},
        {"RGB 16, PPM", fx::pattern(33, 17, 3, 16, 5), "in.ppm", "out.jp2", "-n 2", "/DeviceRGB", 16},
        {"gray 12, PGM", fx::pattern(35, 21, 1, 12, 6), "in.pgm", "out.jp2", "-n 3", "/DeviceGray", 16},
        {"gray 4, raw", fx::pattern(35, 21, 1, 4, 12), "in.raw", "out.j2k", "-F 35,21,1,4,u -n 2", "/DeviceGray", 8},
        {"RGB 10, raw", fx::pattern(19, 13, 3, 10, 13), "in.raw", "out.jp2", "-F 19,13,3,10,u -n 2", "/DeviceRGB", 16},
        {"tiles of 16 x 16", fx::pattern(45, 39, 3, 8, 7), "in.ppm", "out.jp2", "-t 16,16 -n 2", "/DeviceRGB", 8},
        {"six resolutions, RPCL", fx::pattern(70, 66, 3, 8, 8), "in.ppm", "out.jp2", "-n 6 -p RPCL", "/DeviceRGB", 8},
        {"PCRL, precincts, code blocks", fx::pattern(64, 48, 1, 8, 9), "in.pgm", "out.j2k",
         "-n 4 -p PCRL -c [32,32],[16,16] -b 16,16", "/DeviceGray", 8},
        {"CPRL, layers, SOP and EPH", fx::pattern(50, 30, 3, 8, 10), "in.ppm", "out.jp2", "-p CPRL -r 8,4,1 -SOP -EPH -n 3",
         "/DeviceRGB", 8},
        {"an image offset", fx::pattern(31, 27, 3, 8, 11), "in.ppm", "out.j2k", "-d 5,3 -n 2", "/DeviceRGB", 8},
    };
    FilterJob job;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = c.input;
        const std::string in = input == "in.png" ? fx::pngOf(c.samples) : input == "in.raw" ? fx::rawOf(c.samples) : fx::pnmOf(c.samples);
        std::string log;
        const std::string code = fx::compress(dir, c.input, in, c.out, c.options, &log);
        ASSERT_FALSE(code.empty()) << log;
        const std::string expected = scaled(c.samples, c.depth, first(c.samples.components));
        // Piece 0 decodes from a string, piece 1 from a file that gives one byte a refill; both
        // must give the same rows and values.
        for (int piece : {0, 1}) {
            const Decoded d = decodeJpx(job, code, "<< >>", piece);
            ASSERT_EQ(d.error, 0);
            EXPECT_EQ(d.end, -1);
            EXPECT_EQ(firstDifference(d.rows, expected), "") << "piece " << piece;
            // The description lists the keys in alphabetical order, so the expected text has to do
            // so as well.
            EXPECT_EQ(d.vals, std::string("<< /BitsPerComponent ") + std::to_string(c.depth) + " /ColorSpace " + c.space + " >>");
        }
    }
}

TEST(Jpx, SignedAndSubsampledComponents) {
    fx::TempDir dir;
    FilterJob job;
    // Signed 8-bit samples are shifted to unsigned.
    {
        // The pattern's last argument makes the samples signed, which scaled sees through the sgnd
        // field and undoes by adding 128.
        const fx::Samples s = fx::pattern(29, 13, 1, 8, 21, true);
        std::string raw;
        for (int32_t v : s.v) raw += char(int8_t(v));
        std::string log;
        const std::string code = fx::compress(dir, "in.raw", raw, "out.j2k", "-F 29,13,1,8,s -n 2", &log);
        ASSERT_FALSE(code.empty()) << log;
        const Decoded d = decodeJpx(job, code);
        EXPECT_EQ(firstDifference(d.rows, scaled(s, 8, {0})), "");
    }
    // 4:2:0: the chroma samples cover 2 x 2 pixels each.
    {
        // Chroma planes are half as wide and half as high: 12 x 8 samples against 24 x 16 for the
        // first component.
        const uint32_t w = 24, h = 16, cw = w / 2, ch = h / 2;
        const fx::Samples y = fx::pattern(w, h, 1, 8, 22), cb = fx::pattern(cw, ch, 1, 8, 23), cr = fx::pattern(cw, ch, 1, 8, 24);
        std::string raw;
        // The raw input is planar, one whole component after another, while the filter's rows are
        // interleaved by pixel.
        for (const fx::Samples* p : {&y, &cb, &cr})
            for (int32_t v : p->v) raw += char(v);
        std::string log;
        // The three pairs after @ give each component's subsampling. The multiple component
        // transform is turned off because it combines samples position by position and so needs
        // components of equal size.
        const std::string code =
            fx::compress(dir, "in.raw", raw, "out.j2k", "-F 24,16,3,8,u@1x1:2x2:2x2 -n 2 -mct 0", &log);
        ASSERT_FALSE(code.empty()) << log;
        std::string expected;
        // Each chroma sample is repeated, not interpolated: pixels (0,0), (1,0), (0,1) and (1,1)
        // all take chroma sample (0,0).
        for (uint32_t j = 0; j < h; ++j)
            for (uint32_t i = 0; i < w; ++i) {
                expected += char(y.at(i, j, 0));
                expected += char(cb.at(i / 2, j / 2, 0));
                expected += char(cr.at(i / 2, j / 2, 0));
            }
        const Decoded d = decodeJpx(job, code);
        // A bare code stream has no colour box, so three components are named DeviceRGB and their
        // values pass through without conversion.
        EXPECT_EQ(d.vals, "<< /BitsPerComponent 8 /ColorSpace /DeviceRGB >>");
        EXPECT_EQ(firstDifference(d.rows, expected), "");
    }
}

// Lossy coding does not give the source samples back, so opj_decompress's output for the same file
// is the reference. One case only limits the rate; the other also uses the irreversible transform,
// with tiles.
TEST(Jpx, LossyDataAgreeWithOpjDecompress) {
    fx::TempDir dir;
    FilterJob job;
    for (const char* options : {"-r 20 -n 4", "-I -r 10 -n 3 -t 32,32"}) {
        SCOPED_TRACE(options);
        const fx::Samples s = fx::pattern(67, 45, 3, 8, 31);
        const std::string code = fx::compress(dir, "in.ppm", fx::pnmOf(s), "out.jp2", options);
        ASSERT_FALSE(code.empty());
        const fx::Samples reference = fx::decompress(dir, code, "jp2", 3);
        // Checked first, so that a failed or misread decompression is not taken for a fault of the
        // filter.
        ASSERT_EQ(reference.v.size(), s.v.size());
        const Decoded d = decodeJpx(job, code);
        EXPECT_LE(maxDifference(d.rows, reference), 1);
    }
}

TEST(Jpx, ColourBoxesNameTheSpace) {
    fx::TempDir dir;
    FilterJob job;
    const fx::Samples rgb = fx::pattern(21, 11, 3, 8, 41);
    // One file is compressed and only its colour box is exchanged from case to case, so the coded
    // samples stay the same and differences in the result come from the box alone.
    const std::string jp2 = fx::compress(dir, "in.ppm", fx::pnmOf(rgb), "out.jp2", "-n 2");
    ASSERT_FALSE(jp2.empty());
    const std::string profile = fx::iccHeader("RGB ");
    const std::string iccText = "<< /N 3 /P (" + std::string(profile.size(), '?') + ") >>";
    struct Case {
        const char* name;
        std::string file;
        std::string vals;  // with the profile's bytes shown as ?
    };
    // An unknown enumerated space falls back to the device space for three components. The ICC
    // case has no expected text here; its dictionary is taken apart further down.
    const Case cases[] = {
        {"sRGB", jp2, "<< /BitsPerComponent 8 /ColorSpace /DeviceRGB >>"},
        {"an ICC profile", fx::withColourBox(jp2, fx::iccColour(profile)), ""},
        {"CIELab", fx::withColourBox(jp2, fx::enumeratedColour(14)),
         "<< /BitsPerComponent 8 /ColorSpace [/Lab << /Range [-128 127 -128 127] /WhitePoint [0.9505 1 1.089] >>] "
         "/Decode [0 100 -128 127 -128 127] >>"},
        {"an unknown space", fx::withColourBox(jp2, fx::enumeratedColour(99)),
         "<< /BitsPerComponent 8 /ColorSpace /DeviceRGB >>"},
    };
    // The same bytes are expected even for CIELab: the filter leaves them alone and /Decode
    // carries the mapping. For the a component, byte 128 maps to -128 + 128 * 255 / 255 = 0.
    const std::string samples = scaled(rgb, 8, {0, 1, 2});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decodeJpx(job, c.file);
        ASSERT_EQ(d.error, 0);
        EXPECT_EQ(firstDifference(d.rows, samples), "");
        if (!c.vals.empty()) { EXPECT_EQ(d.vals, c.vals); }
    }
    // The ICC profile's bytes come back as /P.
    {
        // Done by hand rather than through decodeJpx, which keeps only a description, where string
        // bytes show as question marks. The values are there once the filter is made; nothing is
        // read from it.
        VmContext* ctx = job.ctx;
        const VmValue p = job.eval("<< >>");
        const std::string file = fx::withColourBox(jp2, fx::iccColour(profile));
        const VmValue src = job.string(file);
        const VmValue f = filterCreate(ctx, src, SN_JPXDecode, p);
        ASSERT_FALSE(vmIsCode(f));
        const VmValue vals = dictGetSysName(ctx, vmDictOf(p), SN_JPXVals);
        ASSERT_TRUE(vmIsType(vals, VT_DICT));
        const VmValue cs = dictGetSysName(ctx, vmDictOf(vals), SN_ColorSpace);
        ASSERT_TRUE(vmIsType(cs, VT_ARRAY));
        EXPECT_EQ(vmtest::show(ctx, objArrayGet(vmArr(cs), 0)), "/ICCBased");
        const VmValue d = objArrayGet(vmArr(cs), 1);
        ASSERT_TRUE(vmIsType(d, VT_DICT));
        EXPECT_EQ(vmtest::show(ctx, dictGetSysName(ctx, vmDictOf(d), SN_N)), "3");
        const VmValue bytes = dictGetSysName(ctx, vmDictOf(d), SN_P);
        ASSERT_TRUE(vmIsType(bytes, VT_STRING));
        // Built with an explicit length, because a profile holds zero bytes that would end a C
        // string early.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(vmStr(bytes)->chars), size_t(vmObj(bytes)->length)), profile);
        // One pair 0 1 for each of the profile's three components.
        EXPECT_EQ(describe(ctx, dictGetSysName(ctx, vmDictOf(vals), SN_Decode)), "[0 1 0 1 0 1]");
        objRelease(ctx, f);
        objRelease(ctx, src);
        objRelease(ctx, p);
    }
    // sYCC: the samples are taken as Y, Cb, Cr and turned into RGB.
    {
        // The same RGB file is relabelled as sYCC, so its samples are now read as luma and chroma
        // and the rows must differ from the stored ones.
        const Decoded d = decodeJpx(job, fx::withColourBox(jp2, fx::enumeratedColour(18)));
        EXPECT_EQ(d.vals, "<< /BitsPerComponent 8 /ColorSpace /DeviceRGB >>");
        // The loop below indexes the rows by the samples' size, so unequal sizes must stop the
        // test here.
        ASSERT_EQ(d.rows.size(), samples.size());
        int worst = 0;
        for (size_t i = 0; i < samples.size(); i += 3) {
            const double Y = uint8_t(samples[i]), cb = uint8_t(samples[i + 1]) - 128.0, cr = uint8_t(samples[i + 2]) - 128.0;
            // The standard YCbCr to RGB equations, with chroma centred on 128. For Y 100, Cb 128
            // and Cr 228 they give 240.2, 28.6 and 100, rounded to 240, 29 and 100. Results
            // outside 0 to 255 are clamped before rounding.
            const double want[3] = {Y + 1.402 * cr, Y - 0.344136 * cb - 0.714136 * cr, Y + 1.772 * cb};
            for (int k = 0; k < 3; ++k)
                worst = std::max(worst, std::abs(int(uint8_t(d.rows[i + k])) - int(std::clamp(want[k], 0.0, 255.0) + 0.5)));
        }
        EXPECT_LE(worst, 1);
    }
    // CMYK: four components under an enumerated CMYK box.
    {
        const fx::Samples cmyk = fx::pattern(19, 9, 4, 8, 42);
        std::string raw;
        // The component loop is outermost because raw input is planar; scaled then gives the
        // interleaved order expected from the filter.
        for (uint32_t c = 0; c < 4; ++c)
            for (uint32_t y = 0; y < 9; ++y)
                for (uint32_t x = 0; x < 19; ++x) raw += char(cmyk.at(x, y, c));
        const std::string code = fx::compress(dir, "in.raw", raw, "out.jp2", "-F 19,9,4,8,u -n 2");
        ASSERT_FALSE(code.empty());
        const Decoded d = decodeJpx(job, fx::withColourBox(code, fx::enumeratedColour(12)));
        EXPECT_EQ(d.vals, "<< /BitsPerComponent 8 /ColorSpace /DeviceCMYK >>");
        EXPECT_EQ(firstDifference(d.rows, scaled(cmyk, 8, {0, 1, 2, 3})), "");
    }
}

// With /SMaskInData the alpha component leaves the filter as an image dictionary under /SMask in
// /JPXVals. Whether or not a mask is asked for, alpha stays out of the rows.
TEST(Jpx, SoftMaskInData) {
    fx::TempDir dir;
    FilterJob job;
    const fx::Samples rgba = fx::pattern(25, 14, 4, 8, 51);
    const std::string code = fx::compress(dir, "in.png", fx::pngOf(rgba), "out.jp2", "-n 2");
    ASSERT_FALSE(code.empty());
    const std::string colours = scaled(rgba, 8, {0, 1, 2});
    const std::string alpha = scaled(rgba, 8, {3});
    // The description shows each string byte as a question mark, here 25 * 14 = 350 of them, so
    // this text checks the mask's length and keys; its bytes are compared separately.
    const std::string maskKeys = "/BitsPerComponent 8 /ColorSpace /DeviceGray /DataSource (" +
                                 std::string(alpha.size(), '?') + ") /Height 14 ";
    struct Case {
        const char* params;
        // Only the values 1 and 2 give a mask; 0, 3 and an absent key give none.
        bool mask;
        // Value 2 stands for colours premultiplied with alpha, which the mask records as /Matte,
        // one zero for each colour component.
        const char* matte;
    } cases[] = {
        {"<< >>", false, ""},
        {"<< /SMaskInData 0 >>", false, ""},
        {"<< /SMaskInData 1 >>", true, ""},
        {"<< /SMaskInData 2 >>", true, "/Matte [0 0 0] "},
        {"<< /SMaskInData 3 >>", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        VmContext* ctx = job.ctx;
        const VmValue p = job.eval(c.params);
        const VmValue src = job.string(code);
        const VmValue f = filterCreate(ctx, src, SN_JPXDecode, p);
        objRelease(ctx, src);
        ASSERT_FALSE(vmIsCode(f));
        // Only the colour components are the filter's rows.
        EXPECT_EQ(firstDifference(drain(ctx, f).bytes, colours), "");
        // The mask is looked up after the filter is gone: it belongs to the parameter dictionary,
        // which is released last.
        objRelease(ctx, f);
        const VmValue vals = dictGetSysName(ctx, vmDictOf(p), SN_JPXVals);
        ASSERT_TRUE(vmIsType(vals, VT_DICT));
        const VmValue m = dictGetSysName(ctx, vmDictOf(vals), SN_SMask);
        EXPECT_EQ(m != VM_EMPTY, c.mask);
        if (c.mask) {
            ASSERT_TRUE(vmIsType(m, VT_DICT));
            // The matte text sits between /Height and /Subtype because the keys are shown in
            // alphabetical order.
            EXPECT_EQ(describe(ctx, m), "<< " + maskKeys + c.matte + "/Subtype /Image /Type /XObject /Width 25 >>");
            const VmValue data = dictGetSysName(ctx, vmDictOf(m), SN_DataSource);
            ASSERT_TRUE(vmIsType(data, VT_STRING));
            EXPECT_EQ(firstDifference(std::string(reinterpret_cast<char*>(vmStr(data)->chars), size_t(vmObj(data)->length)),
                                      alpha),
                      "");
        }
        objRelease(ctx, p);
    }
    // Data without alpha give an opaque mask; gray with alpha a gray image.
    {
        const fx::Samples rgb = fx::pattern(9, 4, 3, 8, 52);
        // A mask was asked for but the file has no alpha, so one is made up: 9 * 4 = 36 bytes for
        // 8-bit samples.
        const Decoded d = decodeJpx(job, fx::compress(dir, "in.ppm", fx::pnmOf(rgb), "out.jp2", "-n 2"), "<< /SMaskInData 1 >>");
        EXPECT_EQ(d.vals, "<< /BitsPerComponent 8 /ColorSpace /DeviceRGB /SMask << /BitsPerComponent 8 /ColorSpace "
                          "/DeviceGray /DataSource (" + std::string(36, '?') +
                              ") /Height 4 /Subtype /Image /Type /XObject /Width 9 >> >>");
        // Decoded a second time to reach the mask's bytes, since the description above hides them;
        // opaque means each byte is 0xFF.
        const VmValue p = job.eval("<< /SMaskInData 1 >>");
        const std::string file = fx::compress(dir, "in.ppm", fx::pnmOf(rgb), "out.jp2", "-n 2");
        const VmValue src = job.string(file);
        const VmValue f = filterCreate(job.ctx, src, SN_JPXDecode, p);
        const VmValue m = dictGetSysName(job.ctx, vmDictOf(dictGetSysName(job.ctx, vmDictOf(p), SN_JPXVals)), SN_SMask);
        const VmValue data = dictGetSysName(job.ctx, vmDictOf(m), SN_DataSource);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(vmStr(data)->chars), size_t(vmObj(data)->length)), std::string(36, '\xff'));
        objRelease(job.ctx, f);
        objRelease(job.ctx, src);
        objRelease(job.ctx, p);

        // Two components are gray and alpha. At 16 bits the mask keeps the image's depth, and
        // /Matte has a single zero for the one colour component.
        const fx::Samples ga = fx::pattern(11, 6, 2, 16, 53);
        const Decoded g = decodeJpx(job, fx::compress(dir, "in.png", fx::pngOf(ga), "out.jp2", "-n 2"), "<< /SMaskInData 2 >>");
        EXPECT_EQ(firstDifference(g.rows, scaled(ga, 16, {0})), "");
        EXPECT_NE(g.vals.find("/Matte [0] "), std::string::npos) << g.vals;
        EXPECT_NE(g.vals.find("/BitsPerComponent 16 /ColorSpace /DeviceGray /DataSource"), std::string::npos) << g.vals;
    }
}

TEST(Jpx, IndexedParameterGivesRawIndices) {
    fx::TempDir dir;
    FilterJob job;
    fx::Samples idx = fx::pattern(17, 9, 1, 8, 61);
    // Keeps each index from 0 to 5, inside the palette of six entries.
    for (int32_t& v : idx.v) v %= 6;
    const std::vector<uint32_t> palette = {0xFF0000, 0x00FF00, 0x0000FF, 0x808080, 0xFFFFFF, 0x102030};
    const std::string plain = fx::compress(dir, "in.pgm", fx::pnmOf(idx), "out.jp2", "-n 2");
    ASSERT_FALSE(plain.empty());
    const std::string file = fx::withPalette(plain, palette);
    // Without the parameter the palette applies: RGB samples.
    std::string rgb;
    // Each index becomes the three bytes of its entry, red first: index 5, 0x102030, gives 0x10,
    // 0x20, 0x30. The braces build the string from three characters, so zero bytes are kept.
    for (int32_t v : idx.v) rgb += std::string{char(palette[v] >> 16), char(palette[v] >> 8), char(palette[v])};
    Decoded d = decodeJpx(job, file);
    EXPECT_EQ(firstDifference(d.rows, rgb), "");
    EXPECT_EQ(d.vals, "<< /BitsPerComponent 8 /ColorSpace /DeviceRGB >>");
    // With an Indexed space the indices come as they are.
    for (const char* params : {"<< /ColorSpace [/Indexed /DeviceRGB 5 <ff0000>] >>", "<< /ColorSpace [/I /DeviceGray 255 256 string] >>"}) {
        SCOPED_TRACE(params);
        // The same file as above; only the /ColorSpace parameter makes the filter pass over the
        // palette. The long and the short name of the Indexed space must both be recognised.
        d = decodeJpx(job, file, params);
        EXPECT_EQ(firstDifference(d.rows, scaled(idx, 8, {0})), "");
        EXPECT_NE(d.vals.find("/BitsPerComponent 8 "), std::string::npos);
    }
    // An index deeper than 8 bits has no 8-bit reading.
    const std::string deep = fx::compress(dir, "in.pgm", fx::pnmOf(fx::pattern(9, 5, 1, 10, 62)), "out.j2k", "-n 2");
    // Scaling an index as a sample is scaled would select another entry: a 10-bit index 4 would
    // become 1 in 8 bits. The filter answers with a rangecheck instead.
    EXPECT_EQ(decodeJpx(job, deep, "<< /ColorSpace [/Indexed /DeviceGray 255 256 string] >>").error, E_rangecheck);
}

TEST(Jpx, TruncatedBadAndOversizedData) {
    fx::TempDir dir;
    FilterJob job;
    const fx::Samples s = fx::pattern(64, 64, 1, 8, 71);
    // RLCP order stores the lower resolutions first, so cutting off the end loses the finer ones
    // and leaves a coarse image that can still be decoded.
    const std::string code = fx::compress(dir, "in.pgm", fx::pnmOf(s), "out.j2k", "-n 4 -p RLCP");
    ASSERT_FALSE(code.empty());
    // A code stream cut short decodes what it can: every row comes, the
    // lower resolutions of the image; opj_decompress reads it the same way.
    {
        const std::string cut = code.substr(0, code.size() * 2 / 3);
        const Decoded d = decodeJpx(job, cut);
        ASSERT_EQ(d.error, 0);
        EXPECT_EQ(d.end, -1);
        // The tool decodes the same cut data, which fixes how much of the image is expected to
        // survive.
        const fx::Samples reference = fx::decompress(dir, cut, "j2k", 1);
        ASSERT_EQ(reference.v.size(), s.v.size());
        EXPECT_LE(maxDifference(d.rows, reference), 1);
        // The two checks before this one have settled that the rows have the right size, so a
        // large difference here comes from lost detail and not from the 9999 for unequal sizes.
        EXPECT_GT(maxDifference(d.rows, s), 1);  // not the whole image
    }
    // Data that are no JPEG 2000 at all; a header only; no data yet.
    EXPECT_EQ(decodeJpx(job, "GIF89a...").error, E_ioerror);
    // Twenty bytes end inside the SIZ segment, before the image's description is complete.
    EXPECT_EQ(decodeJpx(job, code.substr(0, 20)).error, E_ioerror);
    EXPECT_EQ(decodeJpx(job, "").error, E_ioerror);
    {
        const VmValue p = job.eval("<< >>");
        // The last argument makes the file wait between refills. The filter needs its data when it
        // is created, so a source that is not ready is an ioerror and not a wait.
        const VmValue src = trickleFile(job.ctx, code, 64, true);
        EXPECT_EQ(filterCreate(job.ctx, src, SN_JPXDecode, p), VmValue(E_ioerror));
        objRelease(job.ctx, src);
        objRelease(job.ctx, p);
    }
    // A header claiming 40000 x 40000 samples: OpenJPEG's buffers would pass 1 GiB.
    {
        std::string big = code;
        // 0xFF51 is the SIZ marker. Counted from it, marker, length and capabilities take 2 bytes
        // each, so the image size starts at 6; the two image offsets fill 14 to 21, and the tile
        // size follows at 22.
        const size_t siz = big.find("\xff\x51");
        ASSERT_NE(siz, std::string::npos);
        // The tile size is raised with the image size, so that the image remains a single tile.
        // 0x9C40 is 40000, and the explicit length 4 keeps the leading zero bytes.
        for (size_t at : {siz + 6, siz + 10, siz + 22, siz + 26})  // Xsiz, Ysiz, XTsiz, YTsiz
            big.replace(at, 4, std::string("\x00\x00\x9c\x40", 4));
        EXPECT_EQ(decodeJpx(job, big).error, E_limitcheck);
    }
    // A tile-part length past the end of the stream (OpenJPEG sized its buffer
    // by it: gigabytes) is read as the rest of the stream.
    {
        std::string longer = code;
        // 0xFF90 is the SOT marker. Its length and tile index take the bytes from 2 to 5, so the
        // tile-part length is the 4 bytes at 6; the new value is nearly 3 * 10^9.
        const size_t sot = longer.find("\xff\x90");
        ASSERT_NE(sot, std::string::npos);
        longer.replace(sot + 6, 4, std::string("\xb0\x00\x00\x07", 4));
        const Decoded d = decodeJpx(job, longer);
        ASSERT_EQ(d.error, 0);
        // Nothing of the tile's data was removed, so the full lossless samples are expected.
        EXPECT_EQ(firstDifference(d.rows, scaled(s, 8, {0})), "");
    }
    // A read-only parameter dictionary cannot take /JPXVals.
    EXPECT_EQ(decodeJpx(job, code, "<< >> readonly").error, E_invalidaccess);
    // Without parameters the rows come all the same.
    {
        // With a null in place of the dictionary there is nowhere to put /JPXVals, and that must
        // not stop the decoding.
        const VmValue src = job.string(code);
        const VmValue f = filterCreate(job.ctx, src, SN_JPXDecode, VM_NULL);
        ASSERT_FALSE(vmIsCode(f));
        EXPECT_EQ(firstDifference(drain(job.ctx, f).bytes, scaled(s, 8, {0})), "");
        objRelease(job.ctx, f);
        objRelease(job.ctx, src);
    }
    // A procedure source has no data when the filter is made: ioerror, and the procedure does not run after it.
    job.run("/n 0 def { /n n 1 add def (xyz) } << >> /JPXDecode filter");
    EXPECT_NE(job.messages.find("ioerror"), std::string::npos) << job.messages;
    // Emptied so that the next check sees only the value of n, which stays 0 if the procedure was
    // not called.
    job.clearStack();
    job.run("n");
    EXPECT_EQ(job.stack(), "0");
    job.clearStack();
    // The earlier ioerror has to go, or the last check would find it and pass whatever the
    // operator did.
    job.messages.clear();
    // Through the operator, as PostScript reads it.
    job.run("/p << /SMaskInData 1 >> def (" + std::string("x") + ") p /JPXDecode filter");
    // The source string holds one byte, x, which is no JPEG 2000 data, so the operator reports the
    // failure when the filter is created.
    EXPECT_NE(job.messages.find("ioerror"), std::string::npos) << job.messages;
}
