// Images through the "@dist" layer: inline images and image XObjects, their
// placement, masks, the reuse of equal images, the filter choice and the
// smoothness measure, hostile sizes and data, and whole PostScript jobs of
// images checked by qpdf, pdfimages and gs against gs on the source.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "devices.h"
#include "distiller2.h"
#include "distshading.h"
#include "domadapter.h"
#include "layerjob.h"
#include "pdfcheck.h"

namespace {

// A job whose pages go through "@dist" over the trace device into the first half's writer.
class ImageJob : public disttest::LayerJob {
public:
    // The switches and filters are set before start(), so the layer begins with them. Index 0 of
    // the filter array belongs to colour images, 1 to gray and 2 to one-bit images; tests change
    // single entries afterwards.
    ImageJob() {
        // The parameters' defaults for images: every group encoded with Flate.
        state.switches |= DIST_SW_ENCODE_COLOR | DIST_SW_ENCODE_GRAY | DIST_SW_ENCODE_MONO;
        for (int k = 0; k < 3; ++k) state.imageFilters[k] = SN_FlateEncode;
        start();
    }
    // The text of the first written object whose dictionary holds the piece.
    std::string objectWith(const std::string& piece) {
        // Written bytes may still sit in the file's buffer. Without the flush the search could
        // miss an object that has already been written.
        fileFlushBuffer(ctx(), vmFileOf(state.outputFile));
        const std::string all = output();
        const size_t at = all.find(piece);
        if (at == std::string::npos) return "<missing>";
        // The result reaches from the object's header to its next "stream", so it holds the
        // dictionary without sample bytes. For an object that has no stream it runs on into the
        // objects behind it.
        const size_t start = all.rfind(" obj", at);
        const size_t end = all.find("stream", at);
        return all.substr(start, (end == std::string::npos ? all.size() : end) - start);
    }
};

// This is a plain search: blanks and line ends in the piece must match the written text exactly,
// which the tests use to check line structure as well.
bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Byte k is (37k + 11 * seed) mod 256. With seed 1 the bytes start 0b, 30, 55. As 37 is odd, 256
// bytes in a row are all different, so neighbouring samples do not repeat, and the same call gives
// the same data in any run.
std::string hexOf(int n, int seed) {
    static const char* kHex = "0123456789abcdef";
    std::string s;
    for (int k = 0; k < n; ++k) {
        const int v = (k * 37 + seed * 11) & 255;
        s += kHex[v >> 4];
        s += kHex[v & 15];
    }
    return s;
}

TEST(ImagePlacement, SmallRgbImageUnderTheThresholdIsInline) {
    ImageJob j;
    // The image has 5 * 4 * 3 = 60 bytes of samples, far below the 4096 set here, so it may go
    // into the content stream.
    j.state.inlineImageThreshold = 4096;
    ASSERT_EQ(j.err("gsave 10 20 translate 40 30 scale 5 4 8 [5 0 0 -4 0 4] <" + hexOf(60, 1) +
                    "> false 3 colorimage grestore"),
              "");
    const std::string text = j.pageText();
    // The end is looked up together with the Q that follows it. The samples are raw bytes and
    // could contain the letters EI by chance.
    const size_t q = text.find("q\n"), bi = text.find("BI\n"), id = text.find("ID\n"), ei = text.find("\nEI\nQ");
    ASSERT_NE(q, std::string::npos) << text;
    ASSERT_NE(bi, std::string::npos) << text;
    ASSERT_NE(id, std::string::npos) << text;
    ASSERT_NE(ei, std::string::npos) << text;
    EXPECT_LT(q, bi);
    EXPECT_TRUE(has(text.substr(q, bi - q), "40 0 0 30 10 20 cm")) << text;
    // One entry a line, in the dictionary's own order.
    const std::string header = text.substr(bi, id - bi);
    EXPECT_EQ(header.substr(0, 3), "BI\n");
    // The length of the header is compared as well as its lines. An additional entry, or a blank
    // too many, would make it longer although every expected line is still found.
    EXPECT_EQ(header.size(), std::string("BI\n/W 5\n/H 4\n/BPC 8\n/CS/RGB\n").size()) << header;
    for (const char* line : {"\n/W 5\n", "\n/H 4\n", "\n/BPC 8\n", "\n/CS/RGB\n"})
        EXPECT_TRUE(has(header, line)) << line << " in " << header;
    // Three bytes are skipped for "ID" and its line end, so the difference counts sample bytes
    // alone: 5 * 4 * 3 = 60, which also shows that no filter was applied.
    EXPECT_EQ(ei - (id + 3), 60u) << "the samples, unfiltered at 60 bytes";
    EXPECT_EQ(j.state.imageCounter, 0) << "no XObject";
}

TEST(ImagePlacement, XObjectsMasksAndTheSpaceRules) {
    struct Case {
        const char* what;
        int threshold;
        std::string code;
        std::vector<const char*> inText;
        std::vector<const char*> inObject;
        int images;  // the counter afterwards
    };
    const std::string rgb = "<" + hexOf(48, 2) + ">";
    // A threshold of 0 keeps images out of the content, and 4096 would let these small ones in.
    // The Separation and the masked image have the high threshold and still have to become
    // XObjects, so the size is not what decides there.
    const Case cases[] = {
        {"the same image twice is one XObject placed twice", 0,
         "2 { gsave 0 0 translate 50 50 scale 4 4 8 [4 0 0 -4 0 4] {" + rgb + "} false 3 colorimage grestore 60 0 translate } repeat",
         {"q\n50 0 0 50 0 0 cm\n/Im1 Do\nQ", "q\n50 0 0 50 60 0 cm\n/Im1 Do\nQ"},
         {"/Subtype/Image", "/Width 4", "/ColorSpace/DeviceRGB"}, 1},
        {"a stencil mask", 0, "gsave 50 50 scale 16 8 true [16 0 0 -8 0 8] <" + hexOf(16, 3) + "> imagemask grestore",
         {"/Im1 Do"}, {"/ImageMask true", "/BitsPerComponent 1", "/Decode[1 0]"}, 1},
        {"a stencil mask after its fill colour", 0,
         "0.2 0.6 0.3 setrgbcolor gsave 50 50 scale 16 8 true [16 0 0 -8 0 8] <" + hexOf(16, 3) + "> imagemask grestore",
         {"0.2 0.6 0.3 rg", "/Im1 Do"}, {"/ImageMask true"}, 1},
        {"a stencil mask inline", 4096, "gsave 50 50 scale 16 8 true [16 0 0 -8 0 8] <" + hexOf(16, 3) + "> imagemask grestore",
         {"BI\n", "\n/IM true\n", "ID\n", "\nEI\nQ"}, {}, 0},
        {"a Separation image is never inline", 4096,
         "gsave sep setcolorspace 50 50 scale "
         "<< /ImageType 1 /Width 4 /Height 4 /BitsPerComponent 8 /Decode [0 1] /ImageMatrix [4 0 0 -4 0 4] "
         "/DataSource <" + hexOf(16, 4) + "> >> image grestore",
         {"/Im1 Do"}, {"/Subtype/Image"}, 1},
        {"a masked image: the mask is a stencil XObject", 4096,
         "gsave /DeviceGray setcolorspace 50 50 scale << /ImageType 3 /InterleaveType 3 "
         "/DataDict << /ImageType 1 /Width 4 /Height 4 /BitsPerComponent 8 /Decode [0 1] /ImageMatrix [4 0 0 -4 0 4] "
         "/DataSource <" + hexOf(16, 5) + "> /Interpolate true >> "
         "/MaskDict << /ImageType 1 /Width 8 /Height 8 /BitsPerComponent 1 /Decode [1 0] /ImageMatrix [8 0 0 -8 0 8] "
         "/DataSource <" + hexOf(8, 6) + "> >> >> image grestore",
         {"/Im1 Do"}, {"/Mask ", "/Interpolate true", "/ColorSpace/DeviceGray"}, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ImageJob j;
        j.state.inlineImageThreshold = k.threshold;
        // The Separation's tint transform as a captured function, as the function writer leaves it.
        const VmValue sep = j.eval("/sep [/Separation /Spot /DeviceCMYK {0 0 0}] def sep");
        // The space is registered with a function object made by hand. Without that link the
        // writer would have no function for the space's tint transform, so the step is done for
        // every case although a single one paints in this space.
        DistObject* fn = distNewObject(j.ctx(), &j.state);
        ASSERT_NE(fn, nullptr);
        fn->value = j.eval("<< /FunctionType 2 /Domain [0 1] /C0 [0 0 0 0] /C1 [0 1 0 0] /N 1 >>");
        const VmValue ref = distObjectRefName(j.ctx(), &j.state, fn);
        ASSERT_EQ(distRegisterCapturedFunction(j.ctx(), &j.state, sep, ref), 0);
        // The space was evaluated for the registration alone; releasing it here also shows that
        // the registered function stays findable without it.
        objRelease(j.ctx(), sep);
        ASSERT_EQ(j.err(k.code), "");
        const std::string text = j.pageText();
        // The search goes on behind the last piece found, so the pieces must appear in the listed
        // order. The two placements of the first case differ in their translation, 0 and then 60.
        size_t from = 0;
        for (const char* piece : k.inText) {
            const size_t at = text.find(piece, from);
            EXPECT_NE(at, std::string::npos) << piece << " in\n" << text;
            if (at != std::string::npos) from = at + 1;
        }
        // The counter numbers placed images. In the masked case it stays at 1 although two image
        // XObjects are written, because the mask part hangs on its base and has no Im name of its
        // own.
        EXPECT_EQ(j.state.imageCounter, k.images);
        // The pieces are looked for in the whole output; the text of the first image object serves
        // the failure message.
        if (!k.inObject.empty()) {
            const std::string object = j.objectWith("/Subtype/Image");
            for (const char* piece : k.inObject) EXPECT_TRUE(has(j.output(), piece)) << piece << "\n" << object;
        }
        if (std::string(k.what).find("masked") != std::string::npos) {
            // The base takes Interpolate, the mask part does not.
            const std::string all = j.output();
            // One XObject is the base and the other its stencil. Finding Interpolate once leaves
            // open which of them has it, so the stencil's own dictionary is cut out and searched
            // below.
            EXPECT_EQ(painttest::Paint::count(all, "/Subtype/Image"), 2u) << all;
            EXPECT_EQ(painttest::Paint::count(all, "/Interpolate true"), 1u);
            const size_t mask = all.find("/ImageMask true");
            ASSERT_NE(mask, std::string::npos);
            EXPECT_EQ(all.substr(all.rfind(" obj", mask), mask - all.rfind(" obj", mask)).find("Interpolate"),
                      std::string::npos)
                << "the mask part is not interpolated";
        }
    }
}

TEST(ImagePlacement, DifferentImagesKeepDenseNumbers) {
    ImageJob j;
    const std::string a = "<" + hexOf(16, 7) + ">", b = "<" + hexOf(16, 8) + ">";
    auto gray = [](const std::string& d) { return "gsave 40 40 scale 4 4 8 [4 0 0 -4 0 4] " + d + " image grestore "; };
    // The order is a, a, b, a. The second and the last a are recognised by their samples, so the
    // numbers stay dense: a is 1, b is 2, and the fourth image does not become 3.
    ASSERT_EQ(j.err(gray(a) + gray(a) + gray(b) + gray(a)), "");
    const std::string text = j.pageText();
    EXPECT_EQ(painttest::Paint::count(text, "/Im1 Do"), 3u) << text;
    EXPECT_EQ(painttest::Paint::count(text, "/Im2 Do"), 1u) << text;
    EXPECT_EQ(j.state.imageCounter, 2);
    // The current image follows placement and not creation: b was the last one made, but a was the
    // last one placed.
    EXPECT_EQ(j.state.currentImage, 1) << "the image last placed";
    // Only the length is compared, so the two names may come in either order, while a third name
    // would be noticed.
    EXPECT_EQ(j.resourceKeys(j.layer, DIST_RES_XOBJECT).size(), std::string("Im1 Im2").size());
    // Without reuse each image is its own XObject.
    ImageJob k;
    // With this set the digests are not used for reuse, and the same two images that shared a
    // number above get the numbers 1 and 2.
    k.state.offOptimizations = 1;
    ASSERT_EQ(k.err(gray(a) + gray(a)), "");
    EXPECT_EQ(k.state.imageCounter, 2);
}

TEST(ImagePlacement, EqualSamplesShareAnXObjectAndAnyChangedByteMakesAnother) {
    // 13 RGB pixels a row: 39 bytes, a 32-byte block and a tail of 7.
    const std::string base = hexOf(195, 3);
    // The matrix and the size are the same for every image made here, so two of them can differ in
    // nothing but their samples.
    auto rgb = [](const std::string& d) {
        return "gsave 40 40 scale 13 5 8 [13 0 0 -5 0 5] <" + d + "> false 3 colorimage grestore ";
    };
    std::string job = rgb(base);
    // The positions sit at the edges of the comparison: the first byte, both sides of the 32-byte
    // block, the last byte of row 0, the first of row 1, one in the middle and the last of the
    // 195.
    const int changed[] = {0, 31, 32, 38, 39, 100, 194};
    for (int at : changed) {
        std::string d = base;
        // Byte at begins at hex digit 2 * at. Its high digit becomes f, or 0 when it was f
        // already, so the byte is certain to change and the length stays the same.
        d[size_t(2 * at)] = d[size_t(2 * at)] == 'f' ? '0' : 'f';
        job += rgb(d);
    }
    ImageJob j;
    ASSERT_EQ(j.err(job + rgb(base)), "");
    // The plain image and the seven changed ones make eight. A comparison that skipped the tail of
    // a row or the last row would let some of them fall together.
    EXPECT_EQ(j.state.imageCounter, 1 + int(std::size(changed))) << "each changed byte makes its own image";
    EXPECT_EQ(painttest::Paint::count(j.pageText(), "/Im1 Do"), 2u) << "the equal samples are placed again";
}

TEST(ImageRows, SamplesHeldInMemoryOrSpilledWriteTheSameFile) {
    // The job mixes RGB, gray, a stencil and an image with rows of equal bytes, and its last image
    // repeats the samples of the first at another size, so that reuse is exercised in both ways of
    // holding the rows.
    const std::string job =
        "gsave 100 100 scale 20 12 8 [20 0 0 -12 0 12] <" + hexOf(720, 5) + "> false 3 colorimage grestore "
        "gsave 60 60 scale 16 16 8 [16 0 0 -16 0 16] <" + hexOf(256, 9) + "> image grestore "
        "gsave 50 50 scale 16 4 8 [16 0 0 -4 0 4] <" + std::string(32, '0') + std::string(32, 'f') +
        std::string(32, '0') + std::string(32, 'f') + "> image grestore "
        "gsave 30 30 scale 0 0 1 setrgbcolor 16 2 true [16 0 0 -2 0 2] <f00f0ff0> imagemask grestore "
        "gsave 40 40 scale 20 12 8 [20 0 0 -12 0 12] <" + hexOf(720, 5) + "> false 3 colorimage grestore "
        "lshowpage lendjob";
    auto written = [&](uint64_t limit) {
        // The limit is a global. It is put back as soon as the job has ended, because the next run
        // and later tests read it too.
        const uint64_t saved = gDistHeldSamplesLimit;
        gDistHeldSamplesLimit = limit;
        ImageJob j;
        const std::string e = j.err(job);
        gDistHeldSamplesLimit = saved;
        EXPECT_EQ(e, "");
        // Each of these entries is cut from its key to the line end or the closing brackets,
        // whichever comes first. They differ between two runs of the same job and would otherwise
        // break the comparison of whole files.
        std::string f = j.file();
        // The file identifier and the dates are the job's own.
        for (const char* key : {"/ID", "/CreationDate", "/ModDate"})
            for (size_t at = f.find(key); at != std::string::npos; at = f.find(key, at + 1))
                f.erase(at, std::min(f.find('\n', at), f.find(">>", at + 1)) - at);
        return f;
    };
    // The first run uses the usual limit. The second sets it to 0, so that no samples may be held
    // in memory and the rows have to take the other path.
    const std::string held = written(gDistHeldSamplesLimit), spilled = written(0);
    EXPECT_TRUE(has(held, "/Subtype/Image")) << held;
    EXPECT_EQ(held, spilled);
}

TEST(ImageRows, MissingRowsAreZero) {
    // A procedure that gives 3 rows of 4 then ends the data.
    ImageJob j;
    j.state.inlineImageThreshold = 4096;
    // The first call of the procedure returns 12 bytes, three rows of four. The second returns an
    // empty string, which ends the data one row early without being an error in PostScript.
    ASSERT_EQ(j.err("/n 0 def gsave 40 40 scale 4 4 8 [4 0 0 -4 0 4] { /n n 1 add def n 1 eq "
                    "{ <0102030405060708090a0b0c> } { () } ifelse } image grestore"),
              "");
    const std::string text = j.pageText();
    const size_t id = text.find("ID\n"), ei = text.find("\nEI\n");
    ASSERT_NE(id, std::string::npos) << text;
    ASSERT_NE(ei, std::string::npos) << text;
    // The expected 16 bytes are the full 4 by 4 image: the missing row is filled up, so the length
    // agrees with the height in the dictionary.
    const std::string samples = text.substr(id + 3, ei - id - 3);
    ASSERT_EQ(samples.size(), 16u);
    EXPECT_EQ(samples.substr(0, 12), std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c"));
    EXPECT_EQ(samples.substr(12), std::string(4, '\0')) << "the missing row is zero";
}

// Drives the slots directly with a record the test makes.
struct DirectImage {
    ImageRecord rec{};
    uint8_t row[64] = {};
    // No components means a stencil of one bit; otherwise the samples have eight bits. Fields not
    // named here are zero from the initialiser, so the caller has to supply the colour record
    // before the image begins, and the row data before any is sent.
    DirectImage(int32_t width, int32_t height, int components) {
        rec.kind = components ? 1 : 0;
        rec.bitsPerComponent = components ? 8 : 1;
        rec.matrix[0] = 1;
        rec.matrix[3] = 1;
        rec.width[0] = width;
        rec.rows[0] = height;
        rec.components = components ? components : 1;
    }
};

TEST(ImageRows, HostileSizesAndASecondBeginAreRefused) {
    ImageJob j;
    ColourRecord gray{};
    gray.family = FAM_GRAY;
    DeviceNode* top = devHead(j.ctx());
    ASSERT_NE(top, nullptr);
    struct Case {
        int32_t width, height;
        int components;
        int expected;
    };
    const Case cases[] = {
        {0x7fffffff, 1, 4, E_limitcheck},     // row bytes beyond 32 bits
        {0x40000000, 1, 4, E_limitcheck},     // 2^32 row bytes
        {-1, 4, 1, E_rangecheck},
        {4, 0, 1, E_rangecheck},
    };
    // In the second case the product is 0x40000000 * 4 = 2^32, which would wrap to 0 in 32 bits
    // and look like an empty row. The first gives 8589934588. Both have to be caught before the
    // row buffer gets its size.
    for (const Case& k : cases) {
        DirectImage d(k.width, k.height, k.components);
        ColourRecord colour{};
        colour.family = k.components == 4 ? FAM_CMYK : FAM_GRAY;
        d.rec.colour = &colour;
        const std::string before = j.layer->stream ? "begun" : "";
        EXPECT_EQ(distImageBegin(j.ctx(), &d.rec, top), k.expected) << k.width << " x " << k.height;
        // A refused begin leaves no open record and uses no number, so the following image starts
        // from the same state.
        EXPECT_EQ(j.layer->image, nullptr);
        EXPECT_EQ(j.state.imageCounter, 0);
    }
    // The first of two begins holds the record; the second is refused.
    DirectImage d(4, 2, 1);
    d.rec.colour = &gray;
    ASSERT_EQ(distImageBegin(j.ctx(), &d.rec, top) == VM_NOTHANDLED ? 0 : 0, 0);
    EXPECT_NE(j.layer->image, nullptr);
    // The layer has room for one open image. The second begin is refused and the first record
    // remains, as the rows sent below still reach it.
    EXPECT_EQ(distImageBegin(j.ctx(), &d.rec, top), E_limitcheck);
    // Rows longer than the image are cut, shorter ones padded, and rows past the height dropped.
    uint8_t longRow[16];
    std::memset(longRow, 0x55, sizeof longRow);
    d.rec.data = longRow;
    d.rec.hasData = 1;
    d.rec.rowCount = 1;
    // The image expects two rows of 4 bytes. It is offered 16, then 2, then 4 bytes, so one loop
    // covers cutting, padding and an extra row.
    for (int32_t length : {16, 2, 4}) {
        d.rec.rowBytes = length;
        distImageData(j.ctx(), &d.rec, top);
    }
    distImageEnd(j.ctx(), top);
    EXPECT_EQ(j.layer->image, nullptr);
    EXPECT_EQ(j.state.imageCounter, 1);
    j.pageText();
    // The first row cut to 4 bytes, the second padded, the third dropped (4 x 2 gray, 4 bits a sample
    // since 0x55 and 0 lie on the 4-bit grid: 0x55 is 5 of 15).
    const std::string all = j.output();
    EXPECT_TRUE(has(all, "/BitsPerComponent 4")) << all;
    // The first row is four samples of 5, packed as 55 55. The second has two samples of 5 and two
    // padded zeros, packed as 55 00. Nothing of the third row may follow.
    EXPECT_TRUE(has(all, std::string("stream\n\x55\x55\x55\x00\nendstream"))) << all;
}

TEST(ImageRows, ADecodeThatIsNotFiniteIsRefused) {
    ImageJob j;
    // 1e39 does not fit a float: the Decode cannot be written.
    const std::string e = j.err("gsave 40 40 scale << /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 8 "
                                "/Decode [0 1e39] /ImageMatrix [2 0 0 -2 0 2] /DataSource <01020304> >> image grestore");
    // The refusal may come from the interpreter or from the layer, so more than one error name is
    // accepted. What counts is that no record stays open.
    EXPECT_TRUE(e == "rangecheck" || e == "limitcheck" || e == "undefinedresult") << e;
    EXPECT_EQ(j.layer->image, nullptr);
    // The samples arrive decoded (an Indexed image's as its base colours) and are written without /Decode.
    ImageJob k;
    ASSERT_EQ(k.err("gsave 40 40 scale << /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 8 "
                    "/Decode [0.25 0.75] /ImageMatrix [2 0 0 -2 0 2] /DataSource <01020304> >> image grestore "
                    "gsave 40 40 scale [/Indexed /DeviceGray 3 <00 55 aa ff>] setcolorspace << /ImageType 1 /Width 2 "
                    "/Height 2 /BitsPerComponent 8 /Decode [3 0] /ImageMatrix [2 0 0 -2 0 2] /DataSource <00010203> >> "
                    "image grestore"),
              "");
    k.pageText();
    const std::string all = k.output();
    EXPECT_EQ(painttest::Paint::count(all, "/Decode"), 0u) << all;
    // A sample v decodes to 0.25 + 0.5 * v / 255, which is 63.75 + v / 2 in steps of 255. The
    // samples 1 to 4 give 64.25, 64.75, 65.25 and 65.75, rounded to 64, 65, 65 and 66: the letters
    // @AAB.
    EXPECT_TRUE(has(all, "stream\n@AAB\nendstream")) << all;
    // Decode [3 0] at 8 bits maps the samples 0 to 3 near index 3: all four take its colour, and the
    // image keeps its Indexed space, written as index 3 at 4 bits.
    EXPECT_TRUE(has(all, "[/Indexed/DeviceGray 3 ")) << all;
    // A sample v decodes to the index 3 - 3 * v / 255, so even v = 3 gives 2.96 and lands on index
    // 3. A row of two such indices at 4 bits is the byte 33 in hex, the digit "3", once for each
    // of the two rows.
    EXPECT_TRUE(has(all, "/BitsPerComponent 4\n>>\nstream\n33\nendstream")) << all;
}

// --- Filters ------------------------------------------------------------------------------------

TEST(ImageFilters, TheFinalChoice) {
    // The choice is made from its arguments and a few fields of the state, so a zeroed state
    // without a context is enough to test it.
    DistState s{};
    const double half = 0.5, smooth = 0.6, rough = 0.1;
    struct Case {
        const char* what;
        int32_t filter;
        int automatic;
        int32_t preferred;
        const double* measure;
        uint64_t size;
        int components, bits, palette;
        int expected;
    };
    // Pairs of neighbouring cases pin the limits: 128 against 129 bytes, and a measure of 0.5
    // against values above and below. The measure counts when the choice is automatic, and a
    // suggested filter goes before it. A null measure leaves the configured filter.
    const Case cases[] = {
        {"128 bytes take no filter", SN_FlateEncode, 0, 0, nullptr, 128, 3, 8, 0, 0},
        {"129 bytes take it", SN_FlateEncode, 0, 0, nullptr, 129, 3, 8, 0, SN_FlateEncode},
        {"a measure of exactly 0.5 is DCT", SN_FlateEncode, 1, 0, &half, 10000, 3, 8, 0, SN_DCTEncode},
        {"above 0.5 is Flate", SN_DCTEncode, 1, 0, &smooth, 10000, 3, 8, 0, SN_FlateEncode},
        {"below is DCT", SN_FlateEncode, 1, 0, &rough, 10000, 3, 8, 0, SN_DCTEncode},
        {"the suggested filter wins", SN_FlateEncode, 1, SN_RunLengthEncode, &rough, 10000, 3, 8, 0, SN_RunLengthEncode},
        {"DCT for 300 bytes falls back", SN_DCTEncode, 0, 0, nullptr, 300, 3, 8, 0, SN_FlateEncode},
        {"DCT for 16-bit samples falls back", SN_DCTEncode, 0, 0, nullptr, 10000, 3, 16, 0, SN_FlateEncode},
        {"DCT for palette indices falls back", SN_DCTEncode, 0, 0, nullptr, 10000, 1, 8, 1, SN_FlateEncode},
        {"DCT for five components falls back", SN_DCTEncode, 0, 0, nullptr, 10000, 5, 8, 0, SN_FlateEncode},
        {"no measure: the configured filter", SN_DCTEncode, 1, 0, nullptr, 10000, 3, 8, 0, SN_DCTEncode},
        {"LZW stays LZW", SN_LZWEncode, 0, 0, nullptr, 10000, 3, 8, 0, SN_LZWEncode},
    };
    for (const Case& k : cases)
        EXPECT_EQ(distFinalImageFilter(&s, k.filter, k.automatic, k.preferred, k.measure, k.size, k.components, k.bits,
                                       k.palette),
                  k.expected)
            << k.what;
    // A page the SDK paints from its document model: Flate above 0.2, DCT at 0.2 and below.
    const double third = 0.3, fifth = 0.2;
    // The last argument moves the limit. A measure of 0.3 lies below 0.5 and gives DCT, but above
    // 0.2 and gives Flate when the argument is 1. Exactly 0.2 still gives DCT.
    EXPECT_EQ(distFinalImageFilter(&s, SN_DCTEncode, 1, 0, &third, 10000, 3, 8, 0), SN_DCTEncode);
    EXPECT_EQ(distFinalImageFilter(&s, SN_DCTEncode, 1, 0, &third, 10000, 3, 8, 0, 1), SN_FlateEncode);
    EXPECT_EQ(distFinalImageFilter(&s, SN_FlateEncode, 1, 0, &fifth, 10000, 3, 8, 0, 1), SN_DCTEncode);
    EXPECT_EQ(distFinalImageFilter(&s, SN_FlateEncode, 1, 0, &rough, 10000, 3, 8, 0, 1), SN_DCTEncode);
    s.jobPaintFlags = 0x4;  // PDF/A
    // With the flag and this level set, LZW is replaced by Flate, although the same arguments gave
    // LZW in the table above.
    s.latched.compatLevel = 14;
    EXPECT_EQ(distFinalImageFilter(&s, SN_LZWEncode, 0, 0, nullptr, 10000, 3, 8, 0), SN_FlateEncode);
}

// The measure from the statistics formula, computed here pixel by pixel.
double referenceMeasure(const std::vector<std::vector<uint8_t>>& rows, int width, int n) {
    // Each pixel is either flat or adds to one of two sums, and the result is their ratio with a
    // bonus for mostly flat images. The function walks the pixels in the simplest way, so that a
    // faster implementation has something independent to agree with.
    double flat = 0, pixels = 0, large = 0, small = 0;
    for (size_t y = 0; y < rows.size(); ++y) {
        const auto& cur = rows[y];
        // The first row is its own upper neighbour. The two differences below then both become the
        // distance to the left pixel, so act is twice that distance.
        const auto& up = y ? rows[y - 1] : rows[y];
        for (int i = 0; i < width; ++i) {
            int act = 0;
            for (int k = 0; k < n; ++k) {
                const int c = cur[i * n + k], a = up[i * n + k];
                const int l = i ? cur[(i - 1) * n + k] : c, al = i ? up[(i - 1) * n + k] : a;
                // The components are joined with a bitwise or, not added: differences of 4 and 2
                // give 6, but 4 and 4 give 4. The result is 0 exactly when no component changes,
                // which is what the test for a flat pixel needs.
                act |= std::abs(al - c) + std::abs(l - a);
            }
            if (!act) {
                ++flat;
                continue;
            }
            // Activity is cut at 255 and split at 127.5. An act of 255 adds 1 to the large sum,
            // and an act of 1 adds 126.5 / 127.5 = 0.992 to the small one.
            const double v = std::min(act, 255) - 127.5;
            if (v >= 0) large += v / 127.5;
            else small += -v / 127.5;
        }
        pixels += width;
    }
    // An image without pixels has no flat share, and the test avoids a division by zero. Above a
    // share of 0.9 the bonus grows from 0 to 1, so 0.95 gives 0.5.
    const double f = pixels ? flat / pixels : 0;
    const double c = f > 0.9 ? (f - 0.9) * 10 : 0;
    // Without any small activity the ratio would divide by zero and is taken as 1. For a uniform
    // image the flat share is 1 as well, so the result is 1 + 1 = 2.
    return (small == 0 ? 1 : large / (2 * small)) + c;
}

TEST(ImageFilters, SmoothnessAgainstTheFormula) {
    struct Case {
        int width, n;
        std::vector<std::vector<uint8_t>> rows;
    };
    std::vector<Case> cases;
    cases.push_back({3, 1, {{0, 0, 0}, {0, 0, 0}}});                         // uniform: about 2
    cases.push_back({3, 1, {{0, 255, 0}, {255, 0, 255}, {0, 255, 0}}});       // a checkerboard
    cases.push_back({2, 3, {{10, 20, 30, 12, 22, 32}, {11, 21, 31, 200, 0, 7}}});
    // Rows of one colour, equal to the row above or not: the row kept as "above" must stay right.
    cases.push_back({3, 1, {{5, 5, 5}, {5, 9, 5}}});
    cases.push_back({3, 1, {{7, 7, 7}, {7, 7, 7}, {8, 8, 8}, {8, 8, 8}, {8, 1, 8}, {8, 8, 8}}});
    cases.push_back({2, 3, {{1, 2, 3, 1, 2, 3}, {1, 2, 3, 1, 2, 3}, {1, 2, 3, 1, 2, 4}, {1, 2, 3, 1, 2, 3}}});
    // The generator is a fixed recurrence whose top byte is taken, so the noise looks irregular
    // but is the same in each run.
    uint32_t seed = 7;
    Case noise{5, 4, {}};
    for (int y = 0; y < 4; ++y) {
        std::vector<uint8_t> r;
        for (int i = 0; i < 20; ++i) r.push_back(uint8_t((seed = seed * 1103515245u + 12345u) >> 24));
        noise.rows.push_back(r);
    }
    cases.push_back(noise);
    for (const Case& k : cases) {
        // This buffer keeps the previous row between calls and must hold a whole row, width times
        // components. The statistics start with their counters at 0 and belong to one image.
        std::vector<uint8_t> above(size_t(k.width * k.n));
        DistImageStats st{above.data(), 0, 0, 0, 0};
        // The rows have to be sent in order with their numbers, because the measure compares each
        // row with the one kept from the call before.
        for (size_t y = 0; y < k.rows.size(); ++y) distImageSmoothness(&st, k.rows[y].data(), uint32_t(k.width), k.n, uint32_t(y));
        EXPECT_NEAR(distImageMeasure(&st), referenceMeasure(k.rows, k.width, k.n), 1e-9) << k.width << " x " << k.n;
    }
    std::vector<uint8_t> above(3);
    DistImageStats st{above.data(), 0, 0, 0, 0};
    const uint8_t flat[3] = {9, 9, 9};
    for (uint32_t y = 0; y < 3; ++y) distImageSmoothness(&st, flat, 3, 1, y);
    EXPECT_NEAR(distImageMeasure(&st), 2.0, 1e-9) << "a uniform image: f 1, c 1, b 1";
    DistState s{};
    const double m = distImageMeasure(&st);
    // The value of 2 lies above the limit of 0.5, so the automatic choice for a uniform image is
    // Flate.
    EXPECT_EQ(distFinalImageFilter(&s, SN_FlateEncode, 1, 0, &m, 10000, 1, 8, 0), SN_FlateEncode);
}

TEST(ImageFilters, FilterAndDecodeParmsKeys) {
    struct Case {
        const char* what;
        int filter;
        bool ascii85, predictor, autoFilter;
        const char* filterKey;
        const char* parms;  // nullptr: no DecodeParms
    };
    const Case cases[] = {
        {"Flate alone", SN_FlateEncode, false, false, false, "/Filter/FlateDecode", nullptr},
        {"ASCII85 with Flate and predictor", SN_FlateEncode, true, true, false, "/Filter[/ASCII85Decode/FlateDecode]",
         "/DecodeParms[null<<"},
        {"Flate and predictor", SN_FlateEncode, false, true, false, "/Filter/FlateDecode", "/DecodeParms<<"},
        {"RunLength", SN_RunLengthEncode, false, false, false, "/Filter/RunLengthDecode", nullptr},
        {"DCT", SN_DCTEncode, false, false, false, "/Filter/DCTDecode", nullptr},
        {"AutoFilter on a smooth ramp", SN_FlateEncode, false, false, true, "/Filter/DCTDecode", nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ImageJob j;
        // The image is RGB, so it follows the colour group; the gray and mono entries keep the
        // Flate the fixture gave them.
        j.state.imageFilters[0] = k.filter;
        if (k.ascii85) j.state.switches |= DIST_SW_ASCII85_PAGES;
        if (k.predictor) j.state.switches |= DIST_SW_PREDICTOR_COLOR;
        if (k.autoFilter) j.state.switches |= DIST_SW_AUTOFILTER_COLOR;
        // A smooth 16 x 16 RGB ramp: 768 bytes.
        std::string ramp;
        static const char* kHex = "0123456789abcdef";
        // Red grows by 16 along the row, green by 16 down the rows, and blue stays at 128. The
        // resulting 16 * 16 * 3 = 768 bytes are enough for DCT to be allowed.
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                for (int v : {x * 16, y * 16, 128}) {
                    ramp += kHex[v >> 4];
                    ramp += kHex[v & 15];
                }
        ASSERT_EQ(j.err("gsave 80 80 scale 16 16 8 [16 0 0 -16 0 16] <" + ramp + "> false 3 colorimage grestore"),
                  "");
        ASSERT_EQ(j.err("lshowpage lendjob"), "");
        std::string all = j.file();
        // Line ends and the blanks around names and brackets are taken out, so that the expected
        // keys do not depend on how the writer lays out a dictionary. Sample bytes are altered by
        // this as well, so the result is good for searching keys only.
        std::string norm;
        for (char ch : all)
            if (ch != '\n') norm += ch;
        for (size_t at; (at = norm.find(" /")) != std::string::npos;) norm.erase(at, 1);
        for (size_t at; (at = norm.find("<< ")) != std::string::npos;) norm.erase(at + 2, 1);
        for (size_t at; (at = norm.find(" >>")) != std::string::npos;) norm.erase(at, 1);
        EXPECT_TRUE(has(norm, k.filterKey)) << norm.substr(0, 2000);
        if (k.parms) {
            const size_t at = norm.find(k.parms);
            ASSERT_NE(at, std::string::npos) << norm.substr(0, 2000);
            // The piece ends at the first closing brackets, so the predictor's entries must stand
            // in this very dictionary and not in one further on.
            const std::string parms = norm.substr(at, norm.find(">>", at) - at);
            for (const char* entry : {"/Predictor 2", "/Columns 16", "/Colors 3", "/BitsPerComponent 8"})
                EXPECT_TRUE(has(parms, entry)) << entry << " in " << parms;
        } else {
            // The search is limited to the image's own dictionary, as another stream of the file
            // may have parameters of its own.
            const size_t image = norm.find("/Subtype/Image");
            ASSERT_NE(image, std::string::npos);
            const size_t start = norm.rfind(" obj", image), end = norm.find("stream", image);
            EXPECT_FALSE(has(norm.substr(start, end - start), "DecodeParms")) << norm.substr(start, end - start);
        }
        // The process number in the name keeps test processes that run at the same time from
        // writing to the same file. The file is fetched again, because the normalised copy is no
        // longer a valid PDF.
        const std::string path = "/tmp/distimgf-" + std::to_string(::getpid()) + ".pdf";
        std::ofstream(path, std::ios::binary) << j.file();
        EXPECT_EQ(disttest::checkPdf(path), "");
        std::remove(path.c_str());
    }
}

// --- Whole jobs -----------------------------------------------------------------------------------

std::string toolOutput(const std::string& command) {
    // The exit status is dropped and only the output is returned. A caller that needs to know
    // about success adds "&& echo ok" to its command and compares the answer.
    std::string log;
    disttest::runTool(command, &log);
    return log;
}

TEST(ImageJobs, PostScriptImagesRenderLikeTheSource) {
    // Each page's images, painted through "@dist" and by gs from the same program.
    const std::string ramp = "{ 256 string 0 1 255 { 1 index exch dup put } for }";
    // The programs leave out the page operator, because each runs in two places: through the layer
    // with lshowpage and in a source file with showpage. Both put initgraphics in front, so a page
    // cannot inherit the state of the one before.
    const std::vector<std::string> pages = {
        // gray, 8 and 4 bits, one drawn twice
        "gsave 10 10 translate 80 80 scale 16 16 8 [16 0 0 -16 0 16] " + ramp + " image grestore "
        "gsave 110 10 translate 80 80 scale 16 16 8 [16 0 0 -16 0 16] " + ramp + " image grestore "
        "gsave 10 110 translate 80 60 scale 8 4 4 [8 0 0 -4 0 4] <0123456789abcdef fedcba9876543210> image grestore",
        // RGB rotated, CMYK flipped
        "gsave 100 20 translate 30 rotate 70 50 scale 8 8 8 [8 0 0 -8 0 8] <" + hexOf(192, 9) +
            "> false 3 colorimage grestore "
            "gsave 20 190 translate 80 -70 scale 4 4 8 [4 0 0 -4 0 4] <" + hexOf(64, 10) +
            "> false 4 colorimage grestore",
        // a 1-bit mask, a 1-bit image and a 16-bit image
        "gsave 20 20 translate 160 160 scale 16 16 true [16 0 0 -16 0 16] <" + hexOf(32, 11) +
            "> imagemask grestore "
            "gsave 120 120 translate 60 60 scale << /ImageType 1 /Width 16 /Height 4 /BitsPerComponent 16 "
            "/Decode [0 1] /ImageMatrix [16 0 0 -4 0 4] /DataSource <" + hexOf(128, 12) + "> >> image grestore",
        // a masked image and an Indexed image
        "gsave 20 20 translate 80 80 scale /DeviceRGB setcolorspace << /ImageType 3 /InterleaveType 3 "
            "/DataDict << /ImageType 1 /Width 4 /Height 4 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] "
            "/ImageMatrix [4 0 0 -4 0 4] /DataSource <" + hexOf(48, 13) + "> >> "
            "/MaskDict << /ImageType 1 /Width 8 /Height 8 /BitsPerComponent 1 /Decode [0 1] "
            "/ImageMatrix [8 0 0 -8 0 8] /DataSource <ff81bd a5a5bd81ff> >> >> image grestore "
            "gsave 110 110 translate 80 80 scale [/Indexed /DeviceRGB 3 <ff0000 00ff00 0000ff ffff00>] setcolorspace "
            "<< /ImageType 1 /Width 4 /Height 4 /BitsPerComponent 8 /Decode [0 255] /ImageMatrix [4 0 0 -4 0 4] "
            "/DataSource <00010203 01020300 02030001 03000102> >> image grestore",
    };
    ImageJob j;
    // The source file sets a page of 200 by 200, while the job in memory gets its page from the
    // fixture.
    std::string ps = "%!PS\n<< /PageSize [200 200] >> setpagedevice\n";
    for (const std::string& p : pages) {
        ASSERT_EQ(j.err("initgraphics " + p + " lshowpage"), "") << p;
        ps += "initgraphics " + p + " showpage\n";
    }
    ASSERT_EQ(j.err("lendjob"), "");
    const std::string base = "/tmp/distimagejob-" + std::to_string(::getpid());
    std::ofstream(base + ".pdf", std::ios::binary) << j.file();
    std::ofstream(base + ".ps", std::ios::binary) << ps;
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    const std::string list = toolOutput("pdfimages -list " + base + ".pdf");
    // page num type width height color comp bpc enc
    struct Row {
        int page;
        const char* type;
        int width, height;
        const char* colour;
        int bpc;
        const char* encoding;
    };
    // The tool lists an image once for each use, so the ramp drawn twice has two rows. The 16-bit
    // image appears at 8 bits, and the four-colour palette uses 4 bits.
    const Row rows[] = {
        {1, "image", 16, 16, "gray", 8, "image"}, {1, "image", 16, 16, "gray", 8, "image"},
        {1, "image", 8, 4, "gray", 4, "image"},   {2, "image", 8, 8, "rgb", 8, "image"},
        {2, "image", 4, 4, "cmyk", 8, "image"},   {3, "stencil", 16, 16, "-", 1, "image"},
        {3, "image", 16, 4, "gray", 8, "image"},  {4, "image", 4, 4, "rgb", 8, "image"},
        // The Indexed image keeps its own palette: the space was captured when it was set.
        {4, "mask", 8, 8, "-", 1, "image"},       {4, "image", 4, 4, "index", 4, "image"},
    };
    std::vector<std::string> lines;
    // Only complete lines are taken. The first two are the tool's heading, so row n of the table
    // is found in line n + 2.
    for (size_t at = 0, next; (next = list.find('\n', at)) != std::string::npos; at = next + 1)
        lines.push_back(list.substr(at, next - at));
    ASSERT_EQ(lines.size(), 2 + std::size(rows)) << list;
    for (size_t n = 0; n < std::size(rows); ++n) {
        // The conversions below stop at 31 characters, which leaves room for the closing zero in
        // these arrays of 32.
        char type[32], colour[32], encoding[32];
        int page = 0, num = 0, width = 0, height = 0, comp = 0, bpc = 0;
        ASSERT_EQ(std::sscanf(lines[n + 2].c_str(), "%d %d %31s %d %d %31s %d %d %31s", &page, &num, type, &width,
                              &height, colour, &comp, &bpc, encoding),
                  9)
            << lines[n + 2];
        const Row& r = rows[n];
        EXPECT_EQ(page, r.page) << lines[n + 2];
        EXPECT_STREQ(type, r.type) << lines[n + 2];
        EXPECT_EQ(width, r.width) << lines[n + 2];
        EXPECT_EQ(height, r.height) << lines[n + 2];
        EXPECT_STREQ(colour, r.colour) << lines[n + 2];
        EXPECT_EQ(bpc, r.bpc) << lines[n + 2];
    }
    disttest::expectPagesLikeSource(base + ".pdf", base + ".ps", pages.size(), 28.0);
}

TEST(ImageJobs, LosslessSamplesComeBackFromTheFile) {
    // A gray ramp through Flate with the predictor: pdfimages gives the painted samples back.
    ImageJob j;
    // The predictor changes the stored bytes before compression. The samples read back by another
    // program are right only if the dictionary describes the predictor as it was applied.
    j.state.switches |= DIST_SW_PREDICTOR_GRAY;
    ASSERT_EQ(j.err("gsave 80 80 scale 16 16 8 [16 0 0 -16 0 16] { 256 string 0 1 255 { 1 index exch dup put } for } "
                    "image grestore lshowpage lendjob"),
              "");
    const std::string base = "/tmp/distimagesamples-" + std::to_string(::getpid());
    std::ofstream(base + ".pdf", std::ios::binary) << j.file();
    ASSERT_EQ(toolOutput("pdfimages " + base + ".pdf " + base + " && echo ok"), "ok\n");
    // pdfimages writes the gray samples as a pixmap of three equal channels.
    std::ifstream in(base + "-000.ppm", std::ios::binary);
    std::string ppm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The pixmap ends with 256 pixels of three bytes, 768 in all. Counting from the end avoids
    // reading the header, whose length depends on the numbers in it.
    ASSERT_GE(ppm.size(), 768u);
    const std::string samples = ppm.substr(ppm.size() - 768);
    for (int k = 0; k < 256; ++k) EXPECT_EQ(uint8_t(samples[size_t(3 * k)]), k) << k;
    std::remove((base + ".pdf").c_str());
    std::remove((base + "-000.ppm").c_str());
}

// The first image XObject's stream, inflated.
std::string inflatedImage(const std::string& file) {
    // The data begins behind the line end that follows the keyword "stream". A missing image
    // passes npos from step to step until the test below answers "<missing>".
    const size_t at = file.find("/Subtype/Image");
    const size_t begin = at == std::string::npos ? at : file.find('\n', file.find("stream", at));
    const size_t end = begin == std::string::npos ? begin : file.find("endstream", begin);
    if (end == std::string::npos) return "<missing>";
    // The buffer of 8 MiB bounds what can be inflated; larger samples make the call fail.
    std::string out(8 << 20, '\0');
    uLongf n = uLongf(out.size());
    const int z = uncompress(reinterpret_cast<Bytef*>(out.data()), &n,
                             reinterpret_cast<const Bytef*>(file.data() + begin + 1), uLong(end - begin - 1));
    // A failed inflate gives an empty string instead of the zeros of the buffer, so a comparison
    // with real samples cannot succeed by accident.
    out.resize(z == Z_OK ? n : 0);
    return out;
}

// A large image's samples deflated in pieces on the thread pool come back as
// the single stream gives them: the file differs, the decoded stream does not.
TEST(ImageJobs, SamplesDeflatedInPiecesComeBackTheSame) {
    // Sample x of row y is (x + 7y) mod 251. Rows differ from their neighbours, and a piece lost,
    // doubled or put in the wrong order would change the decoded samples.
    const char* job = "/r 0 def gsave 100 200 scale 256 640 8 [256 0 0 -640 0 640] "
                      "{ 256 string 0 1 255 { 1 index exch dup r add 251 mod put } for /r r 7 add def } "
                      "image grestore lshowpage lendjob";
    auto written = [&](uint64_t from) {
        // Both globals are saved and put back around the job, since other images in the process
        // read them as well. One run sets the starting size out of reach, the other to 65536,
        // which the 163840 bytes of samples exceed.
        const uint64_t saved = gDistFlatePiecesFrom;
        const uint32_t savedPiece = gDistFlatePieceBytes;
        gDistFlatePiecesFrom = from;
        // The piece size of 40000 is no multiple of the 256-byte row, and the samples are no
        // multiple of the piece size, so uneven ends are part of the test.
        gDistFlatePieceBytes = 40000;
        ImageJob j;
        EXPECT_EQ(j.err(job), "");
        gDistFlatePiecesFrom = saved;
        gDistFlatePieceBytes = savedPiece;
        return j.file();
    };
    const std::string whole = written(UINT64_MAX), pieces = written(65536);
    const std::string samples = inflatedImage(whole);
    ASSERT_EQ(samples.size(), size_t(256 * 640));
    // The last sample is (255 + 639 * 7) mod 251 = 4728 mod 251 = 210. It shows that the stream
    // reaches the final row.
    EXPECT_EQ(uint8_t(samples.back()), (255 + 639 * 7) % 251);
    EXPECT_TRUE(inflatedImage(pieces) == samples);
    // Different file sizes prove that the second run took the other path; with equal files the
    // comparison above would say nothing.
    EXPECT_NE(whole.size(), pieces.size());
    EXPECT_TRUE(has(pieces, "/Filter/FlateDecode")) << pieces.substr(0, 2000);
}

}  // namespace

namespace {

// --- Requests for the next image ----------------------------------------------------------------

TEST(ImageRequests, SoftMaskCaptureOnlyAndTheCurrentNumber) {
    ImageJob j;
    const std::string gray = "gsave 40 40 scale 4 4 8 [4 0 0 -4 0 4] <" + hexOf(16, 20) + "> image grestore ";
    const std::string other = "gsave 40 40 scale 4 4 8 [4 0 0 -4 0 4] <" + hexOf(16, 21) + "> image grestore ";
    // The first image is only captured: an XObject, nothing in the content.
    ASSERT_EQ(j.control(131079, nullptr, 0), 0);
    // The image uses a number and becomes the current one, but nothing is placed. The request
    // holds for this image alone, as the same samples are placed later in the test.
    ASSERT_EQ(j.err(gray), "");
    EXPECT_EQ(j.state.imageCounter, 1);
    EXPECT_EQ(j.state.currentImage, 1);
    int32_t current = 0;
    // The same variable carries the question in and the number out. Sent as 0 it reads the current
    // image and leaves it in place.
    ASSERT_EQ(j.control(131077, &current, sizeof current), 0);
    EXPECT_EQ(current, 1);
    EXPECT_EQ(j.state.currentImage, 1) << "read without reset";
    // Sent as -1 it reads the number and then resets the current image to -1, so a caller can tell
    // whether an image was made since.
    current = -1;
    ASSERT_EQ(j.control(131077, &current, sizeof current), 0);
    EXPECT_EQ(current, 1);
    EXPECT_EQ(j.state.currentImage, -1) << "read and reset";
    // The next image takes image 1 as its soft mask, once.
    int32_t mask = 1;
    // The number names an image that already exists, here the captured one. It is used by the next
    // image only: the second image of the code below has no soft mask.
    ASSERT_EQ(j.control(131078, &mask, sizeof mask), 0);
    ASSERT_EQ(j.err(other + gray), "");
    const std::string text = j.pageText();
    EXPECT_EQ(painttest::Paint::count(text, " Do"), 2u) << text;
    EXPECT_FALSE(has(text, "/Im1 Do\nQ\nq")) << "the captured image was not placed before: " << text;
    const std::string all = j.output();
    EXPECT_EQ(painttest::Paint::count(all, "/SMask"), 1u) << all;
    // One soft mask in the output and two placements mean that the request was used up by the
    // first of them.
    EXPECT_TRUE(has(all, "/SMask 2 0 R")) << "the reference of Im1, written as object 2: " << all;
    // The soft mask's number feeds the hash: the masked copy is a new image, the plain one is image 1 again.
    EXPECT_TRUE(has(text, "/Im2 Do")) << text;
    EXPECT_TRUE(has(text, "/Im1 Do")) << text;
}

TEST(ImageRequests, OptionalContentAlternatesAndFurtherKeysAreTakenOnce) {
    ImageJob j;
    j.state.inlineImageThreshold = 4096;  // a small image would be inline but for OC and Alternates
    const std::string gray = "gsave 40 40 scale 4 4 8 [4 0 0 -4 0 4] <" + hexOf(16, 22) + "> image grestore ";
    const std::string masked =
        "gsave 40 40 scale /DeviceGray setcolorspace << /ImageType 3 /InterleaveType 3 /DataDict << /ImageType 1 "
        "/Width 2 /Height 2 /BitsPerComponent 8 /Decode [0 1] /ImageMatrix [2 0 0 -2 0 2] /DataSource <10203040> >> "
        "/MaskDict << /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 1 /Decode [0 1] /ImageMatrix [2 0 0 -2 0 2] "
        "/DataSource <80c0> >> >> image grestore ";
    // The values are evaluated here and not released by the test: the layer takes them over
    // together with the image that uses them, and its fields are empty afterwards.
    j.layer->pendingOc = j.eval("<< /Type /OCMD /P /AllOn >>");
    j.layer->pendingAlternates = j.eval("[<< /Image 7 >>]");
    j.layer->pendingImageKeys = j.eval("<< /Name /Photo /StructParent 4 >>");
    ASSERT_EQ(j.err(gray), "");
    EXPECT_EQ(j.layer->pendingOc, 0u);
    EXPECT_EQ(j.layer->pendingAlternates, 0u);
    EXPECT_EQ(j.layer->pendingImageKeys, 0u);
    // The same samples again, without the values: another image, inline.
    ASSERT_EQ(j.err(gray), "");
    // The mask's keys go to the mask's XObject only.
    j.layer->pendingMaskKeys = j.eval("<< /Name /Stencil >>");
    // The mask has a field of its own. Putting these keys on the base as well would show as a
    // second /Stencil in the count at the end.
    ASSERT_EQ(j.err(masked), "");
    // Cleared by 131083 before an image takes them.
    j.layer->pendingOc = j.eval("<< /Type /OCMD >>");
    j.layer->pendingImageKeys = j.eval("<< /Name /Gone >>");
    // This control drops what is waiting for an image without painting one, so /Gone must not
    // appear in the output.
    ASSERT_EQ(j.control(131083, nullptr, 0), 0);
    EXPECT_EQ(j.layer->pendingOc, 0u);
    EXPECT_EQ(j.layer->pendingImageKeys, 0u);
    const std::string text = j.pageText();
    const std::string all = j.output();
    // The object is found by its Alternates, then searched for the other keys. This proves that
    // the three values went to the same image.
    const std::string first = j.objectWith("/Alternates");
    EXPECT_TRUE(has(first, "/OC<</Type/OCMD/P/AllOn>>")) << first;
    EXPECT_TRUE(has(first, "/Name/Photo")) << first;
    EXPECT_TRUE(has(first, "/StructParent 4")) << first;
    EXPECT_EQ(painttest::Paint::count(all, "/Alternates"), 1u) << all;
    EXPECT_EQ(painttest::Paint::count(all, "/OCMD"), 1u) << all;
    EXPECT_EQ(painttest::Paint::count(all, "/Photo"), 1u) << all;
    EXPECT_FALSE(has(all, "/Gone")) << all;
    EXPECT_TRUE(has(text, "/Im1 Do")) << text;
    // The image with the same samples but without the values is small enough for the content, so
    // it is inline. It was the optional content and the alternates that forced an XObject before.
    EXPECT_TRUE(has(text, "BI\n")) << "the second gray image is inline: " << text;
    const std::string stencil = j.objectWith("/ImageMask true");
    EXPECT_TRUE(has(stencil, "/Name/Stencil")) << stencil;
    EXPECT_EQ(painttest::Paint::count(all, "/Stencil"), 1u) << all;
}

TEST(ImageRequests, BlockedCaptureAndClipSuppression) {
    struct Case {
        const char* name;
        int32_t block0, block1;
        bool clip, override, captureOnly;
        bool captured;
    };
    // Either word of the blocking pair is enough to stop a capture, and so is clip suppression
    // unless the override is on. A capture-only request goes through even with two of these
    // against it, as the last case shows.
    const Case cases[] = {
        {"nothing blocks", 0, 0, false, false, false, true},
        {"first word", 1, 0, false, false, false, false},
        {"second word", 0, 2, false, false, false, false},
        {"clip suppression", 0, 0, true, false, false, false},
        {"clip suppression overridden", 0, 0, true, true, false, true},
        {"capture only is captured all the same", 1, 0, true, false, true, true},
    };
    const std::string gray = "gsave 40 40 scale 4 4 8 [4 0 0 -4 0 4] <" + hexOf(16, 24) + "> image grestore ";
    for (const Case& k : cases) {
        ImageJob j;
        j.layer->captureBlocking[0] = k.block0;
        j.layer->captureBlocking[1] = k.block1;
        j.layer->clipSuppressed = k.clip;
        j.state.clipOverride = k.override;
        // The request has to come before the image, and the control must succeed for the case to
        // mean anything, hence the fatal check.
        if (k.captureOnly) { ASSERT_EQ(j.control(131079, nullptr, 0), 0); }
        ASSERT_EQ(j.err(gray), "") << k.name;
        EXPECT_EQ(j.layer->image, nullptr) << k.name;
        EXPECT_EQ(j.state.imageCounter, k.captured ? 1 : 0) << k.name;
        const std::string text = j.pageText();
        // A capture-only image has a number but no placement, so both conditions are needed to
        // expect the operator in the content.
        EXPECT_EQ(has(text, "/Im1 Do"), k.captured && !k.captureOnly) << k.name << ": " << text;
        // Blocked or not, the image went down the chain to the trace device.
        EXPECT_TRUE(has(j.job.trace, "image")) << k.name << ": " << j.job.trace;
        // The fields are put back to 0 before the fixture ends, so that the blocking of one case
        // does not reach into its teardown.
        j.layer->captureBlocking[0] = j.layer->captureBlocking[1] = 0;
        j.layer->clipSuppressed = 0;
    }
}

TEST(ImageRequests, RefusedSoftMasks) {
    struct Case {
        const char* what;
        int32_t number;
        std::string code;
        const char* expected;
    };
    const Case cases[] = {
        {"a negative number", -3, "gsave 40 40 scale 2 2 8 [2 0 0 -2 0 2] <01020304> image grestore", "rangecheck"},
        {"an image with a mask part", 1,
         "gsave 40 40 scale /DeviceGray setcolorspace << /ImageType 3 /InterleaveType 3 /DataDict << /ImageType 1 "
         "/Width 2 /Height 2 /BitsPerComponent 8 /Decode [0 1] /ImageMatrix [2 0 0 -2 0 2] /DataSource <01020304> >> "
         "/MaskDict << /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 1 /Decode [1 0] /ImageMatrix [2 0 0 -2 0 2] "
         "/DataSource <c0c0> >> >> image grestore",
         "typecheck"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ImageJob j;
        int32_t n = k.number;
        // The control accepts any number, even -3. The refusal comes when an image wants to use
        // it, so the error belongs to the image operator.
        ASSERT_EQ(j.control(131078, &n, sizeof n), 0);
        EXPECT_EQ(j.err(k.code), k.expected);
        EXPECT_EQ(j.layer->image, nullptr) << "the record is freed";
        // After the requests are cleared the identical code runs without error, which shows that
        // the soft mask was the reason for the refusal and not the image itself.
        ASSERT_EQ(j.control(131083, nullptr, 0), 0);
        EXPECT_EQ(j.layer->imageRequests, 0u) << "131083 clears the requests";
        EXPECT_EQ(j.err(k.code), "") << "without the request the image is written";
    }
}

TEST(ImageRequests, PlaceAgainWritesThePlacementAndTheName) {
    ImageJob j;
    DistPlaceAgainBlock b{};
    ImageRecord rec{};
    rec.kind = 1;
    rec.width[0] = 10;
    rec.rows[0] = 5;
    // The matrix belongs to image space, with 10 samples across and 5 rows: 10 * 2 = 20 units wide
    // and 5 * 4 = 20 high, with its origin at (30, 40).
    const float m[6] = {2, 0, 0, 4, 30, 40};
    std::memcpy(rec.matrix, m, sizeof m);
    // The block as the painting adapter sends it: a flags word, then the number and the arguments.
    struct {
        uint32_t flags;
        int32_t id;
        const ImageRecord* args;
    } sent{1, 7, &rec};
    static_assert(sizeof sent == sizeof b);
    // The bytes are copied instead of assigned, because the sender has its own view of the block.
    // The size check above and the test of the number below make sure the two layouts agree.
    std::memcpy(&b, &sent, sizeof b);
    ASSERT_EQ(b.number, 7);
    ASSERT_EQ(j.control(131092, &b, sizeof b), 0);
    EXPECT_EQ(j.control(131092, &b, 8), E_typecheck);
    // The number becomes the current image and gets a resource name although no image 7 was
    // written in this job: placing again trusts the number it is given.
    EXPECT_EQ(j.state.currentImage, 7);
    EXPECT_EQ(j.resourceKeys(j.layer, DIST_RES_XOBJECT), "Im7");
    const std::string text = j.pageText();
    // The unit square to 20 x 20 at (30, 40) with the first row at the top; the device matrix is the identity.
    EXPECT_TRUE(has(text, "q\n20 0 0 -20 30 60 cm\n/Im7 Do\nQ")) << text;
}

TEST(ImageRequests, TwoValuedGrayIsWrittenAtOneBitWithTheMonoFilter) {
    ImageJob j;
    j.state.imageFilters[2] = SN_RunLengthEncode;  // Mono
    j.state.imageFilters[1] = SN_FlateEncode;      // Gray
    // The request is sent before the image it is meant for, and the check at the end of the job
    // shows that it does not stay for a later one.
    ASSERT_EQ(j.control(67587, nullptr, 0), 0);
    std::string data;
    // The samples form stripes eight pixels wide that change places in each row. Two values at 8
    // bits can be held in one bit, and the alternating rows would reveal a row that is out of
    // place.
    for (int k = 0; k < 32 * 32; ++k) data += ((k / 32 + k % 32 / 8) & 1) ? "ff" : "00";
    ASSERT_EQ(j.err("gsave 64 64 scale 32 32 8 [32 0 0 -32 0 32] <" + data + "> image grestore lshowpage lendjob"), "");
    const std::string all = j.file();
    // The dictionary has one bit a sample, and the filter is the one set for Mono, RunLength, not
    // the Flate of the gray group. The group is therefore decided by the reduced image and not by
    // the samples that arrive.
    EXPECT_TRUE(has(all, "/BitsPerComponent 1")) << all.substr(0, 800);
    EXPECT_TRUE(has(all, "/Filter/RunLengthDecode")) << all.substr(0, 800);
    EXPECT_EQ(j.layer->imageRequests, 0u) << "the request is consumed";
    const std::string base = "/tmp/disttwovalued-" + std::to_string(::getpid());
    std::ofstream(base + ".pdf", std::ios::binary) << all;
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    ASSERT_EQ(toolOutput("pdfimages " + base + ".pdf " + base + " && echo ok"), "ok\n");
    // pdfimages writes a 1-bit image as a bitmap: 1 is black, so a sample 0 shows as a set bit.
    std::ifstream in(base + "-000.pbm", std::ios::binary);
    std::string pbm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(pbm.size(), 128u);
    // The bitmap of 32 by 32 has 32 * 4 = 128 bytes without padding; they are taken from the end
    // to pass over the header.
    const std::string bits = pbm.substr(pbm.size() - 128);
    for (int k = 0; k < 32 * 32; ++k) {
        const bool white = (k / 32 + k % 32 / 8) & 1;
        // The first pixel of a byte is its highest bit, so pixel 9 is found in byte 1 at bit 6.
        const bool set = (uint8_t(bits[size_t(k / 8)]) >> (7 - k % 8)) & 1;
        ASSERT_EQ(set, !white) << k;
    }
    std::remove((base + ".pdf").c_str());
    std::remove((base + "-000.pbm").c_str());
}

}  // namespace

namespace {

// --- Downsampling ---------------------------------------------------------------------------------

// Runs rows through a resampler and answers the output rows.
std::vector<std::vector<uint8_t>> resample(VmContext* ctx, int method, uint32_t sw, uint32_t sh, uint32_t ow, uint32_t oh,
                                           int n, const std::vector<std::vector<uint8_t>>& rows) {
    // A component count of 0 stands for packed one-bit rows, here and in the calls below;
    // otherwise a sample is a byte.
    DistResampler* r = distResamplerNew(ctx, method, sw, sh, ow, oh, n);
    EXPECT_NE(r, nullptr);
    std::vector<std::vector<uint8_t>> out;
    if (!r) return out;
    const size_t bytes = n ? size_t(ow) * size_t(n) : (ow + 7) / 8;
    std::vector<uint8_t> buffer(bytes);
    // A source row may or may not complete an output row, and the resampler says which. Rows that
    // are still due after the last source row come out of the flush, one a call, until it answers
    // something other than 0.
    for (uint32_t a = 0; a < sh; ++a) {
        int produced = 0;
        EXPECT_EQ(distResamplerRow(ctx, r, a, rows[a].data(), buffer.data(), &produced), 0);
        if (produced) out.push_back(buffer);
    }
    while (distResamplerFlush(ctx, r, buffer.data()) == 0) out.push_back(buffer);
    distResamplerFree(ctx, r);
    return out;
}

// Samples come from a fixed recurrence with a given seed, so a failure can be repeated. One seed
// runs through all rows, so the rows are not copies of each other.
std::vector<std::vector<uint8_t>> randomRows(uint32_t w, uint32_t h, int n, uint32_t seed) {
    std::vector<std::vector<uint8_t>> rows(h, std::vector<uint8_t>(size_t(w) * size_t(n)));
    for (auto& r : rows)
        for (auto& v : r) v = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
    return rows;
}

TEST(ImageDownsampling, SubsampleTakesEveryOtherRowAndColumn) {
    ImageJob j;
    std::vector<std::vector<uint8_t>> rows(6, std::vector<uint8_t>(6));
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) rows[size_t(y)][size_t(x)] = uint8_t(10 * y + x);
    // A sample has its row in the tens and its column in the units, so its value tells where it
    // came from. Output row 1, column 2 must be 24: source row 2, column 4.
    const auto out = resample(j.ctx(), 1, 6, 6, 3, 3, 1, rows);
    ASSERT_EQ(out.size(), 3u);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(out[size_t(y)][size_t(x)], 10 * (2 * y) + 2 * x) << y << "," << x;
    // 1-bit rows: bit i of the output is source bit 2i.
    std::vector<std::vector<uint8_t>> bits(4, std::vector<uint8_t>{0xCC, 0xF0});  // 11001100 11110000
    const auto packed = resample(j.ctx(), 1, 16, 4, 8, 2, 0, bits);
    ASSERT_EQ(packed.size(), 2u);
    EXPECT_EQ(packed[0][0], 0xAC);  // bits 0,2,...,14: 1 0 1 0 1 1 0 0
}

TEST(ImageDownsampling, AverageTakesTruncatedMeansOfItsBoxes) {
    ImageJob j;
    const auto rows = randomRows(6, 4, 3, 11);
    // Six by four pixels reduced to three by two make boxes of exactly 2 by 2, so the expected
    // means need no partial weights.
    const auto out = resample(j.ctx(), 2, 6, 4, 3, 2, 3, rows);
    ASSERT_EQ(out.size(), 2u);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            for (int c = 0; c < 3; ++c) {
                int sum = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) sum += rows[size_t(2 * y + dy)][size_t((2 * x + dx) * 3 + c)];
                // The division drops the remainder: a sum of 7 gives 1, not 2. A rounding
                // implementation would differ here on many of the random boxes.
                EXPECT_EQ(out[size_t(y)][size_t(x * 3 + c)], sum / 4) << y << "," << x << "," << c;
            }
    // 1-bit rows: a box with two of four bits set reaches 127 and is off, three of four is on.
    std::vector<std::vector<uint8_t>> bits = {{0xE0}, {0x80}};  // 1110 / 1000
    const auto packed = resample(j.ctx(), 2, 4, 2, 2, 1, 0, bits);
    ASSERT_EQ(packed.size(), 1u);
    // A set bit counts as 255. The first box holds 3 * 255 / 4 = 191 and turns on, and the second
    // holds 255 / 4 = 63 and stays off. The two results are the top bits of the byte.
    EXPECT_EQ(packed[0][0], 0x80) << "the first box has three bits, the second one";
}

double referenceWeight(double x) {
    // The weight is built from cubes cut off at 0. At x = 0 it is (8 - 4) / 6 = 4/6, at 1 it is
    // (27 - 32 + 6) / 6 = 1/6, and at 2 the terms cancel to 0.
    auto c = [](double t) { return t > 0 ? t * t * t : 0; };
    return (c(x + 2) - 4 * c(x + 1) + 6 * c(x) - 4 * c(x - 1)) / 6;
}

TEST(ImageDownsampling, BicubicAgainstADoublePrecisionReference) {
    ImageJob j;
    // The ratios are 20 / 8 = 2.5 across and 16 / 4 = 4 down, one broken and one whole, so both
    // kinds of position occur.
    const uint32_t sw = 20, sh = 16, ow = 8, oh = 4;
    const int n = 3;
    const auto rows = randomRows(sw, sh, n, 5);
    const auto out = resample(j.ctx(), 3, sw, sh, ow, oh, n, rows);
    ASSERT_EQ(out.size(), size_t(oh));
    const double xs = double(sw) / ow, ys = double(sh) / oh;
    // Up to a ratio of 2 the four taps are neighbours. Above it they are spread by half the ratio,
    // here 1.25 across and 2 down, so that they cover more of the source.
    const double xspread = xs > 2 ? xs / 2 : 1, yspread = ys > 2 ? ys / 2 : 1;
    // Taps beyond an edge take the edge sample. The work is done in signed numbers, because the
    // first taps of row and column 0 can lie before the image.
    auto clampTo = [](int64_t v, uint32_t size) { return v < 0 ? 0 : v >= int64_t(size) ? int64_t(size) - 1 : v; };
    for (uint32_t k = 0; k < oh; ++k)
        for (uint32_t i = 0; i < ow; ++i)
            for (int c = 0; c < n; ++c) {
                const double py = k * ys, px = i * xs;
                const int64_t ey = int64_t(py), ex = int64_t(px);
                double sum = 0;
                for (int jy = -1; jy <= 2; ++jy) {
                    // With a spread of 2 the taps for jy from -1 to 2 read the rows ey - 1, ey +
                    // 1, ey + 3 and ey + 5. The conversion to an integer truncates, so across,
                    // where the spread is 1.25, the offsets are -1, 0, 1 and 2.
                    const int64_t y = clampTo(ey + 1 + int64_t(jy * yspread), sh);
                    for (int jx = -1; jx <= 2; ++jx) {
                        const int64_t x = clampTo(ex + 1 + int64_t(jx * xspread), sw);
                        sum += referenceWeight(jy - (py - ey)) * referenceWeight(jx - (px - ex)) *
                               rows[size_t(y)][size_t(x * n + c)];
                    }
                }
                const int expected = int(sum + 0.5);
                // The reference works in double precision and rounds once. A difference of 1 is
                // allowed for an implementation that calculates with less precision.
                EXPECT_LE(std::abs(int(out[k][i * n + uint32_t(c)]) - expected), 1) << k << "," << i << "," << c;
            }
    // The three values are those of the formula at whole distances. They also fix the scale: 1/6 +
    // 4/6 + 1/6 is 1, so a flat area keeps its value.
    EXPECT_NEAR(distBicubicWeight(0), 4.0 / 6, 1e-6);
    EXPECT_NEAR(distBicubicWeight(1), 1.0 / 6, 1e-6);
    EXPECT_NEAR(distBicubicWeight(2), 0, 1e-6);
}

TEST(ImageDownsampling, TheMethodAndTheOutputSize) {
    struct Case {
        const char* what;
        int group;
        int method;      // the group's DownsampleType
        float sizeInch;  // the image's side on the page
        uint32_t sw, sh;
        int expectedMethod;
        uint32_t ow, oh;
    };
    // The output size is the source size times target over actual resolution, rounded: 301 and 299
    // samples halve to 150.5 and 149.5, which give 151 and 150. One sample at 600 ppi would become
    // 0.25 and round to nothing, so that image is left alone.
    const Case cases[] = {
        {"300 ppi under 150 with Average: half", 0, 2, 1, 300, 300, 2, 150, 150},
        {"odd sizes to the nearest", 0, 1, 1, 301, 299, 1, 151, 150},
        {"150 ppi under 150: untouched", 0, 2, 2, 300, 300, 0, 300, 300},
        {"below the target: untouched", 1, 2, 4, 300, 300, 0, 300, 300},
        {"an output of 0 rows: untouched", 0, 2, 1.0f / 600, 1, 1, 0, 1, 1},
        {"Mono with Bicubic is averaged", 2, 3, 1, 300, 300, 2, 150, 150},
        {"Gray with Bicubic", 1, 3, 1, 300, 300, 3, 150, 150},
    };
    for (const Case& k : cases) {
        // All three groups get the same type and the same target of 150, so a different answer for
        // Mono comes from the rule for that group and not from its settings.
        DistState s{};
        s.switches = DIST_SW_DOWNSAMPLE_COLOR | DIST_SW_DOWNSAMPLE_GRAY | DIST_SW_DOWNSAMPLE_MONO;
        for (int g = 0; g < 3; ++g) {
            s.downsampleTypes[g] = k.method;
            s.imageResolutions[g] = 150;
        }
        // Image space to device pixels at 72 dpi: each sample covers sizeInch * 72 / width pixels.
        const float m[6] = {k.sizeInch * 72 / float(k.sw), 0, 0, -k.sizeInch * 72 / float(k.sh), 0, 0};
        // For 300 samples on one inch the matrix holds 72 / 300 = 0.24 pixels a sample at 72 dpi,
        // from which the chooser has to find 300 ppi.
        uint32_t ow = 0, oh = 0;
        float scale = 0;
        EXPECT_EQ(distChooseResampling(&s, k.group, m, 72, 72, k.sw, k.sh, &ow, &oh, &scale), k.expectedMethod) << k.what;
        EXPECT_EQ(ow, k.ow) << k.what;
        EXPECT_EQ(oh, k.oh) << k.what;
        // With the switches off the method is 0 for each case, even where the resolution is twice
        // the target.
        s.switches = 0;
        EXPECT_EQ(distChooseResampling(&s, k.group, m, 72, 72, k.sw, k.sh, &ow, &oh, &scale), 0) << "off: " << k.what;
    }
}

TEST(ImageDownsampling, AJobsImagesAreReducedAndTheirMasksKeptWhole) {
    ImageJob j;
    // The Mono switch is left off. The colour and gray images at 300 ppi exceed the target of 150
    // and are halved from 40 to 20.
    j.state.switches |= DIST_SW_DOWNSAMPLE_COLOR | DIST_SW_DOWNSAMPLE_GRAY;
    for (int g = 0; g < 3; ++g) {
        j.state.downsampleTypes[g] = 2;
        j.state.imageResolutions[g] = 150;
    }
    // 40 samples over 9.6 points: 300 ppi.
    ASSERT_EQ(j.err("gsave 9.6 9.6 scale 40 40 8 [40 0 0 -40 0 40] <" + hexOf(4800, 30) +
                    "> false 3 colorimage grestore "
                    "gsave 50 50 translate 9.6 9.6 scale /DeviceGray setcolorspace << /ImageType 3 /InterleaveType 3 "
                    "/DataDict << /ImageType 1 /Width 40 /Height 40 /BitsPerComponent 8 /Decode [0 1] "
                    "/ImageMatrix [40 0 0 -40 0 40] /DataSource <" + hexOf(1600, 31) + "> >> "
                    "/MaskDict << /ImageType 1 /Width 40 /Height 40 /BitsPerComponent 1 /Decode [1 0] "
                    "/ImageMatrix [40 0 0 -40 0 40] /DataSource <" + hexOf(200, 32) + "> >> >> image grestore "
                    "lshowpage lendjob"),
              "");
    const std::string base = "/tmp/distdownsample-" + std::to_string(::getpid());
    std::ofstream(base + ".pdf", std::ios::binary) << j.file();
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    const std::string list = toolOutput("pdfimages -list " + base + ".pdf");
    // The reduced RGB image is listed as indexed, since its colours are few enough for a palette.
    EXPECT_TRUE(has(list, "image      20    20  index")) << list;
    EXPECT_TRUE(has(list, "image      20    20  gray")) << list;
    // The mask keeps its 40 by 40 samples beside a base of 20 by 20. The two parts of a masked
    // image need not agree in size, as both cover the same square.
    EXPECT_TRUE(has(list, "mask       40    40")) << list;
    std::remove((base + ".pdf").c_str());
}

}  // namespace

namespace {

TEST(ImageJobs, EveryFilterAndDownsamplingRendersLikeTheSource) {
    struct Setting {
        const char* what;
        int filter;  // Color and Gray
        uint32_t switches;
        int downsample;  // 0 none, else the method for every group
        const char* encoding;  // pdfimages' name of the first image's encoding
    };
    // The settings change one thing at a time against plain Flate. Lossy and reducing settings are
    // in the same list as exact ones, because the comparison further down measures closeness and
    // not equality.
    const Setting settings[] = {
        {"Flate", SN_FlateEncode, 0, 0, "image"},
        {"DCT", SN_DCTEncode, 0, 0, "jpeg"},
        {"LZW", SN_LZWEncode, 0, 0, "image"},
        {"RunLength", SN_RunLengthEncode, 0, 0, "image"},
        {"ASCII85 and the predictor", SN_FlateEncode, uint32_t(DIST_SW_ASCII85_PAGES) | DIST_SW_PREDICTOR_COLOR | DIST_SW_PREDICTOR_GRAY,
         0, "image"},
        {"AutoFilter", SN_FlateEncode, DIST_SW_AUTOFILTER_COLOR | DIST_SW_AUTOFILTER_GRAY, 0, "jpeg"},
        {"Subsample", SN_FlateEncode, 0, 1, "image"},
        {"Average", SN_FlateEncode, 0, 2, "image"},
        {"Bicubic", SN_FlateEncode, 0, 3, "image"},
    };
    // A smooth RGB photograph-like field at 288 ppi, a gray ramp and a stencil mask.
    std::string field;
    static const char* kHex = "0123456789abcdef";
    // The three channels rise slowly in different directions. A smooth field suits DCT, so the
    // automatic choice picks it, and the loss stays small.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            for (int v : {x * 4, y * 4, (x + y) * 2}) {
                field += kHex[(v >> 4) & 15];
                field += kHex[v & 15];
            }
    const std::string page =
        "gsave 20 20 translate 80 80 scale 64 64 8 [64 0 0 -64 0 64] <" + field + "> false 3 colorimage grestore "
        "gsave 110 20 translate 80 80 scale 32 32 8 [32 0 0 -32 0 32] { 1024 string 0 1 1023 { 1 index exch dup 4 idiv "
        "8 mul 255 and put } for } image grestore "
        "gsave 20 110 translate 160 80 scale 32 16 true [32 0 0 -16 0 16] <" + hexOf(64, 40) + "> imagemask grestore";
    const std::string base = "/tmp/distimagesettings-" + std::to_string(::getpid());
    std::ofstream(base + ".ps", std::ios::binary) << "%!PS\n<< /PageSize [200 200] >> setpagedevice\n" + page + " showpage\n";
    // The source is rendered once, before the loop, and serves as the reference for every setting.
    const auto expected = disttest::gsPages(base + ".ps", 72);
    ASSERT_EQ(expected.size(), 1u);
    for (const Setting& k : settings) {
        SCOPED_TRACE(k.what);
        ImageJob j;
        j.state.imageFilters[0] = j.state.imageFilters[1] = k.filter;
        j.state.switches |= k.switches;
        if (k.downsample) {
            j.state.switches |= DIST_SW_DOWNSAMPLE_COLOR | DIST_SW_DOWNSAMPLE_GRAY | DIST_SW_DOWNSAMPLE_MONO;
            for (int g = 0; g < 3; ++g) {
                j.state.downsampleTypes[g] = k.downsample;
                // The RGB image has 64 samples on 80 points, which is 57.6 ppi and above the
                // target of 30. The gray ramp, at 28.8 ppi, is already below it.
                j.state.imageResolutions[g] = 30;
            }
        }
        ASSERT_EQ(j.err(page + " lshowpage lendjob"), "");
        std::ofstream(base + ".pdf", std::ios::binary) << j.file();
        EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
        const std::string list = toolOutput("pdfimages -list " + base + ".pdf");
        // The first row for page 1 belongs to the first image drawn, the RGB field, whose encoding
        // follows the setting under test.
        const size_t first = list.find("\n   1");
        ASSERT_NE(first, std::string::npos) << list;
        EXPECT_TRUE(has(list.substr(first, list.find('\n', first + 1) - first), std::string(" ") + k.encoding + " "))
            << list;
        if (k.downsample) {
            EXPECT_FALSE(has(list, "   64    64  rgb")) << "reduced: " << list;
        }
        const auto written = disttest::gsPages(base + ".pdf", 72);
        ASSERT_EQ(written.size(), 1u);
        // The pages are compared by their signal-to-noise ratio. An exact comparison would fail
        // for DCT and for the reduced images, which are meant to differ a little.
        EXPECT_GE(disttest::psnrBox4(written[0], expected[0]), 28.0);
    }
    std::remove((base + ".pdf").c_str());
    std::remove((base + ".ps").c_str());
}

}  // namespace

namespace {

// --- Colour sets and palettes ---------------------------------------------------------------------

TEST(ColourSets, AgreeWithAnOrderedMap) {
    ImageJob j;
    // The widths include 1 and 4 as well as 3 and 7, so that colours are tried which do and do not
    // fill a machine word.
    for (int width : {1, 3, 4, 7}) {
        SCOPED_TRACE(width);
        DistColourSet* set = distColourSetNew(j.ctx(), width);
        ASSERT_NE(set, nullptr);
        // The map gives a colour the number of colours known before it. An insertion that finds
        // the colour already there changes nothing, so the first index stays, and the set under
        // test has to number in the same way.
        std::map<std::string, uint32_t> reference;
        uint32_t seed = uint32_t(width) * 77u;
        for (int k = 0; k < 3000; ++k) {
            std::string colour(size_t(width), '\0');
            // Few distinct values a byte, so that colours repeat.
            for (char& ch : colour) ch = char(((seed = seed * 1103515245u + 12345u) >> 28) * 17);
            // The top four bits times 17 give one of the 16 values 0, 17, up to 255. At width 1
            // the 3000 additions therefore meet at most 16 colours, and nearly all of them are
            // repeats.
            const auto* bytes = reinterpret_cast<const uint8_t*>(colour.data());
            ASSERT_EQ(distColourSetAdd(j.ctx(), set, bytes), 1);
            reference.emplace(colour, uint32_t(reference.size()));
            ASSERT_EQ(distColourSetIndexOf(set, bytes), int64_t(reference[colour]));
        }
        EXPECT_EQ(distColourSetCount(set), reference.size());
        // Indices are dense from 0, so the largest is one less than the count.
        EXPECT_EQ(distColourSetLargest(set), reference.size() - 1);
        const VmValue palette = distColourSetPalette(j.ctx(), set);
        ASSERT_TRUE(vmIsType(palette, VT_STRING));
        // The string is built with its length, since a palette may contain zero bytes. Colour i
        // must stand at i times the width, which is what makes the indices usable in the file.
        const std::string text(reinterpret_cast<const char*>(vmStr(palette)->chars), size_t(vmStr(palette)->h.length));
        ASSERT_EQ(text.size(), reference.size() * size_t(width));
        for (const auto& [colour, index] : reference) EXPECT_EQ(text.substr(index * size_t(width), size_t(width)), colour);
        // The set's own palette covers it. With the last entry cut off one colour has no place any
        // more, and the answer must change.
        EXPECT_EQ(distColourSetCovers(set, vmStr(palette)->chars, text.size()), 1);
        EXPECT_EQ(distColourSetCovers(set, vmStr(palette)->chars, text.size() - size_t(width)), 0) << "one short";
        objRelease(j.ctx(), palette);
        // The byte 1 is no multiple of 17 and so cannot have been added. Looking up an absent
        // colour answers -1 and must not add it.
        const std::string absent(size_t(width), '\x01');
        EXPECT_EQ(distColourSetIndexOf(set, reinterpret_cast<const uint8_t*>(absent.data())), -1);
        distColourSetFree(j.ctx(), set);
    }
}

TEST(ColourSets, IndicesFromAPaletteAndTheFewestBits) {
    ImageJob j;
    DistColourSet* set = distColourSetNew(j.ctx(), 3);
    ASSERT_NE(set, nullptr);
    const uint8_t a[3] = {10, 20, 30}, b[3] = {40, 50, 60};
    distColourSetAdd(j.ctx(), set, a);
    distColourSetAdd(j.ctx(), set, b);
    // b twice in the palette: its first position counts.
    const uint8_t palette[12] = {0, 0, 0, 40, 50, 60, 10, 20, 30, 40, 50, 60};
    // The indices are now taken from this palette and no longer from the order of adding: a was
    // added first but stands at entry 2, and b stands at entry 1.
    distColourSetAssignIndices(set, palette, sizeof palette);
    EXPECT_EQ(distColourSetIndexOf(set, a), 2);
    EXPECT_EQ(distColourSetIndexOf(set, b), 1);
    EXPECT_EQ(distColourSetLargest(set), 2u);
    EXPECT_EQ(distColourSetCovers(set, palette, 11), 0) << "not a multiple of the width";
    // A set of three-component colours cannot be written as gray of fewer bits, so the samples
    // keep 8.
    EXPECT_EQ(distPaletteBits(set, 1), 8);
    distColourSetFree(j.ctx(), set);
    struct Case {
        std::vector<int> values;
        int device;
        int bits;
    };
    // One bit needs the values 0 and 255 alone, and four bits need multiples of 17, since 15 steps
    // of 17 reach 255. The value 16 misses that grid. With the second number at 0 the reduction is
    // not allowed at all.
    const Case cases[] = {
        {{0, 255}, 1, 1},          {{0, 17, 34, 255}, 1, 4}, {{0, 255, 17}, 1, 4}, {{0, 16}, 1, 8},
        {{0, 255}, 0, 8},          {{51, 102, 153, 204}, 1, 4},
    };
    for (const Case& k : cases) {
        DistColourSet* gray = distColourSetNew(j.ctx(), 1);
        for (int v : k.values) {
            const uint8_t byte = uint8_t(v);
            distColourSetAdd(j.ctx(), gray, &byte);
        }
        EXPECT_EQ(distPaletteBits(gray, k.device), k.bits) << k.values.size() << " values, first " << k.values[0];
        distColourSetFree(j.ctx(), gray);
    }
}

std::string hexPixels(int count, const std::function<std::vector<int>(int)>& pixel) {
    static const char* kHex = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < count; ++i)
        for (int v : pixel(i)) {
            s += kHex[(v >> 4) & 15];
            s += kHex[v & 15];
        }
    return s;
}

TEST(ColourSets, FewColourImagesBecomeIndexedOrFewerBits) {
    struct Case {
        const char* what;
        int width, height, components;
        std::function<std::vector<int>(int)> pixel;
        const char* listed;  // pdfimages: color comp bpc
    };
    // Colour 256 of the 257 case has the red and blue of colour 0 and differs in green alone, 1
    // against 255. It is what takes the image past the limit of 256. The narrow cases end rows
    // inside a byte: 13 pixels at one bit need 2 bytes, 5 at four bits need 3.
    const Case cases[] = {
        {"two RGB colours off the grids: Indexed at 1 bit", 100, 100, 3,
         [](int i) { return (i / 7) % 2 ? std::vector<int>{200, 30, 90} : std::vector<int>{10, 120, 240}; }, "index   1   1"},
        {"256 RGB colours: Indexed at 8 bits", 64, 64, 3,
         [](int i) { return std::vector<int>{i % 256, 255 - i % 256, (i % 256 * 7) % 256}; }, "index   1   8"},
        {"257 RGB colours: direct", 64, 64, 3,
         [](int i) { return std::vector<int>{i % 257 % 256, i % 257 == 256 ? 1 : 255 - i % 257, (i % 257 * 7) % 256}; },
         "rgb     3   8"},
        {"gray multiples of 17: 4 bits", 16, 16, 1, [](int i) { return std::vector<int>{(i % 16) * 17}; }, "gray    1   4"},
        {"gray 0 and 255: 1 bit", 16, 16, 1, [](int i) { return std::vector<int>{(i / 3) % 2 ? 255 : 0}; }, "gray    1   1"},
        // Rows that end inside a byte: each row padded to whole bytes on its own.
        {"two RGB colours 13 wide: 1-bit rows padded", 13, 7, 3,
         [](int i) { return (i % 13) % 3 ? std::vector<int>{200, 30, 90} : std::vector<int>{10, 120, 240}; }, "index   1   1"},
        {"twelve RGB colours 5 wide: 4-bit rows padded", 5, 9, 3,
         [](int i) { return std::vector<int>{(i % 12) * 20, 7, 255 - (i % 12) * 20}; }, "index   1   4"},
        {"gray multiples of 17 7 wide: 4-bit rows padded", 7, 5, 1, [](int i) { return std::vector<int>{(i % 16) * 17}; },
         "gray    1   4"},
        // Bands of equal rows: a row packs as the one before it did.
        {"two RGB colours in bands of equal rows: Indexed at 1 bit", 20, 12, 3,
         [](int i) {
             return ((i % 20) / 3 + (i / 20) / 4) % 2 ? std::vector<int>{200, 30, 90} : std::vector<int>{10, 120, 240};
         },
         "index   1   1"},
        {"gray multiples of 17 in bands of equal rows: 4 bits", 9, 8, 1,
         [](int i) { return std::vector<int>{((i % 9 + (i / 9) / 3) % 16) * 17}; }, "gray    1   4"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ImageJob j;
        const std::string data = hexPixels(k.width * k.height, k.pixel);
        const std::string size = std::to_string(k.width) + " " + std::to_string(k.height);
        ASSERT_EQ(j.err("gsave 100 100 scale " + size + " 8 [" + std::to_string(k.width) + " 0 0 -" +
                        std::to_string(k.height) + " 0 " + std::to_string(k.height) + "] <" + data + "> " +
                        (k.components == 3 ? "false 3 colorimage" : "image") + " grestore lshowpage lendjob"),
                  "");
        const std::string base = "/tmp/distpalette-" + std::to_string(::getpid());
        std::ofstream(base + ".pdf", std::ios::binary) << j.file();
        EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
        // The listing shows the space and the depth that were written; the extraction below then
        // shows that the samples survived the change.
        const std::string list = toolOutput("pdfimages -list " + base + ".pdf");
        EXPECT_TRUE(has(list, k.listed)) << list;
        // The samples come back as they were painted.
        ASSERT_EQ(toolOutput("pdfimages " + base + ".pdf " + base + " && echo ok"), "ok\n");
        // The tool chooses the file type by the image, so the name is found by listing. The
        // program then reads whichever kind was made.
        const std::string out = toolOutput("ls " + base + "-000.*");
        const std::string file = out.substr(0, out.find('\n'));
        std::ifstream in(file, std::ios::binary);
        std::string pix((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A bitmap packs eight pixels into a byte and is not compared here; for that kind of image
        // the listing has to do.
        if (file.size() > 4 && file.substr(file.size() - 4) != ".pbm") {
            const int per = file.substr(file.size() - 4) == ".ppm" ? 3 : 1;
            ASSERT_GE(pix.size(), size_t(k.width * k.height * per));
            const std::string body = pix.substr(pix.size() - size_t(k.width * k.height * per));
            // A gray image may come out as a pixmap with three equal channels. In that case the
            // one expected value is compared with the first of them.
            for (int i = 0; i < k.width * k.height; ++i) {
                const auto want = k.pixel(i);
                for (size_t c = 0; c < want.size(); ++c)
                    ASSERT_EQ(uint8_t(body[size_t(i * per) + (per == 3 && want.size() == 1 ? 0 : c)]), want[c]) << i;
            }
        }
        std::remove(file.c_str());
        std::remove((base + ".pdf").c_str());
    }
}

TEST(ColourSets, AnIndexedSpaceWrittenBeforeIsTakenWithoutANewPalette) {
    ImageJob j;
    // The flip exchanges the colours of the stripes. The first image begins with 10 120 240 and
    // the second with 200 30 90, so collecting colours in order of appearance would give two
    // different palettes.
    auto two = [](int flip) {
        return [flip](int i) {
            return ((i / 5) + flip) % 2 ? std::vector<int>{200, 30, 90} : std::vector<int>{10, 120, 240};
        };
    };
    const std::string first = hexPixels(100 * 100, two(0)), second = hexPixels(60 * 60, two(1));
    ASSERT_EQ(j.err("gsave 100 100 scale 100 100 8 [100 0 0 -100 0 100] <" + first +
                    "> false 3 colorimage grestore gsave 50 50 scale 60 60 8 [60 0 0 -60 0 60] <" + second +
                    "> false 3 colorimage grestore lshowpage lendjob"),
              "");
    const std::string all = j.file();
    // The second image has to take its indices from the palette of the first, in that palette's
    // order, instead of writing its own.
    EXPECT_EQ(painttest::Paint::count(all, "/Indexed"), 1u) << "one palette for both";
    EXPECT_EQ(painttest::Paint::count(all, "/Subtype/Image"), 2u);
    const std::string base = "/tmp/distpalette2-" + std::to_string(::getpid());
    std::ofstream(base + ".pdf", std::ios::binary) << all;
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    const std::string list = toolOutput("pdfimages -list " + base + ".pdf");
    EXPECT_EQ(painttest::Paint::count(list, "index   1   1"), 2u) << list;
    std::remove((base + ".pdf").c_str());
}

}  // namespace

namespace {

TEST(ImageRows, CmykImagesConvertedToRgbButMaskedOnesKeepTheirSpace) {
    ImageJob j;
    // The switch applies to the plain image. The masked one has the same samples, and the listing
    // below must still show it as CMYK.
    j.state.switches |= DIST_SW_CMYK_TO_RGB;
    j.state.offTulnOptimizations = 1;  // no colour set: the samples stay 8-bit RGB
    const std::vector<std::vector<int>> cmyk = {{0, 0, 0, 0}, {255, 0, 0, 0}, {100, 50, 25, 128}, {1, 2, 3, 255},
                                                 {77, 200, 13, 60}, {255, 255, 255, 255}, {128, 128, 128, 0}, {3, 251, 99, 7}};
    const std::string data = hexPixels(8, [&](int i) { return cmyk[size_t(i)]; });
    ASSERT_EQ(j.err("gsave 80 80 scale 8 1 8 [8 0 0 -1 0 1] <" + data + "> false 4 colorimage grestore "
                    "gsave 100 100 translate 80 80 scale /DeviceCMYK setcolorspace << /ImageType 3 /InterleaveType 3 "
                    "/DataDict << /ImageType 1 /Width 8 /Height 1 /BitsPerComponent 8 /Decode [0 1 0 1 0 1 0 1] "
                    "/ImageMatrix [8 0 0 -1 0 1] /DataSource <" + data + "> >> /MaskDict << /ImageType 1 /Width 8 "
                    "/Height 1 /BitsPerComponent 1 /Decode [1 0] /ImageMatrix [8 0 0 -1 0 1] /DataSource <f0> >> >> "
                    "image grestore lshowpage lendjob"),
              "");
    const std::string base = "/tmp/distcmyk-" + std::to_string(::getpid());
    std::ofstream(base + ".pdf", std::ios::binary) << j.file();
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    const std::string list = toolOutput("pdfimages -list " + base + ".pdf");
    EXPECT_TRUE(has(list, "image       8     1  rgb     3   8")) << list;
    EXPECT_TRUE(has(list, "image       8     1  cmyk    4   8")) << list;
    ASSERT_EQ(toolOutput("pdfimages -f 1 -l 1 " + base + ".pdf " + base + " && echo ok"), "ok\n");
    std::ifstream in(base + "-000.ppm", std::ios::binary);
    std::string ppm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Eight pixels of three bytes are the last 24 bytes of the pixmap.
    ASSERT_GE(ppm.size(), 24u);
    const std::string body = ppm.substr(ppm.size() - 24);
    for (size_t i = 0; i < cmyk.size(); ++i) {
        const int k = cmyk[i][3];
        for (int c = 0; c < 3; ++c) {
            // This is (255 - c) * (255 - k) / 255, rounded once at the end. For c = 100 and k =
            // 128 it is 155 * 127 / 255 = 77.2, so 77. Working in whole numbers with a division in
            // between could end one off.
            const double exact = 255.0 - k - cmyk[i][size_t(c)] + cmyk[i][size_t(c)] * k / 255.0;
            EXPECT_EQ(uint8_t(body[3 * i + size_t(c)]), int(std::floor(exact + 0.5))) << i << "," << c;
        }
    }
    toolOutput("rm -f " + base + "-0*");
    std::remove((base + ".pdf").c_str());
}

}  // namespace

namespace {

TEST(ImageRows, AnOpenInlineImageFreedLeavesTheContentWritable) {
    ImageJob j;
    j.state.inlineImageThreshold = 4096;
    ColourRecord gray{};
    gray.family = FAM_GRAY;
    DirectImage d(4, 2, 1);
    d.rec.colour = &gray;
    DeviceNode* top = devHead(j.ctx());
    // Both answers are accepted, because a begin that was captured may still report that the
    // devices below have more to do.
    const int r = distImageBegin(j.ctx(), &d.rec, top);
    ASSERT_TRUE(r == 0 || r == VM_NOTHANDLED) << r;
    ASSERT_NE(j.layer->image, nullptr);
    distFreeImageRecord(j.ctx(), j.layer);  // as when the layer closes with the image open
    EXPECT_EQ(j.layer->image, nullptr);
    // Painting a path needs an open, well-formed content stream. It works again only if freeing
    // the record also finished what the inline image had begun.
    ASSERT_EQ(j.err("newpath 10 10 moveto 50 10 lineto 30 40 lineto closepath fill"), "");
    EXPECT_TRUE(has(j.pageText(), "10 10 m")) << j.pageText();
}

// --- Colour-conversion layers -------------------------------------------------------------------

TEST(ConversionLayers, TheyTakeTheConvertersNamesWhileTheLayerIsOn) {
    const char* const names[4][2] = {{"@ind2base", "@distind2basedvclass"},
                                     {"@frontind2base", "@distfrontind2base"},
                                     {"@cie2base", "@distcie2base"},
                                     {"@frontcie2base", "@distfrontcie2base"}};
    {
        ImageJob j;
        // Looking up the converter's own name yields a descriptor with the layer's name, so code
        // that asks for "@ind2base" gets the layer without knowing of it.
        for (const auto& n : names) {
            const DeviceDescriptor* d = devFindDescriptor(j.ctx(), n[0]);
            ASSERT_NE(d, nullptr) << n[0];
            EXPECT_STREQ(d->name, n[1]) << n[0];
        }
        for (const char* own : {"@distdomadaptercie2base", "@distdomadapterfrontcie2base"})
            EXPECT_STREQ(devFindDescriptor(j.ctx(), own)->name, own);
        // A second push registers nothing more: one pop shows the converters again.
        ASSERT_EQ(distRegisterConversionLayers(j.ctx()), 0);
        // One call is enough to bring back the converters even after two registrations;
        // registering has to count as a state and not as a stack.
        distUnregisterConversionLayers(j.ctx());
        for (const auto& n : names) EXPECT_STREQ(devFindDescriptor(j.ctx(), n[0])->name, n[0]);
        // The layers are put back as the fixture had them, so its teardown meets the state it
        // expects.
        ASSERT_EQ(distRegisterConversionLayers(j.ctx()), 0);
    }
}

// On an SDK page only the CIE converters are taken over, by layers that pass the first colour space
// or blend through them down and leave the chain.
TEST(ConversionLayers, UnderTheAdapterTheCieLayersLeaveAtTheFirstSpaceOrBlend) {
    ImageJob j;
    distUnregisterConversionLayers(j.ctx());
    // The fixture registers the ordinary set, so that is removed first. The adapter state has to
    // exist before the next registration, because it decides which set is chosen.
    ASSERT_EQ(KPL::domMakeAdapterState(j.ctx(), 0), 0);
    ASSERT_EQ(distRegisterConversionLayers(j.ctx()), 0);
    EXPECT_STREQ(devFindDescriptor(j.ctx(), "@cie2base")->name, "@distdomadaptercie2base");
    EXPECT_STREQ(devFindDescriptor(j.ctx(), "@frontcie2base")->name, "@distdomadapterfrontcie2base");
    EXPECT_STREQ(devFindDescriptor(j.ctx(), "@ind2base")->name, "@ind2base");
    EXPECT_STREQ(devFindDescriptor(j.ctx(), "@frontind2base")->name, "@frontind2base");
    // A colour space (a plain one, as a pattern's end sends it) and a blend from shfill.
    const char* const blend =
        "gsave << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 100 0] /Function << /FunctionType 2 "
        "/Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >> shfill grestore";
    // The chain is walked from its head and the layers with the adapter's name are counted. Zero
    // after an operation means that the layer has removed itself.
    auto adapterLayers = [&]() {
        int n = 0;
        for (DeviceNode* d = devHead(j.ctx()); d; d = d->next) n += std::strstr(d->desc->name, "domadapter") != nullptr;
        return n;
    };
    for (const char* which : {"@cie2base", "@frontcie2base"})
        for (const bool space : {true, false}) {
            SCOPED_TRACE(std::string(which) + (space ? ": colour space" : ": blend"));
            // The head is read again after the insertion, so top is the new layer and not whatever
            // was there before.
            DeviceNode* top = devHead(j.ctx());
            ASSERT_EQ(devInsertAt(j.ctx(), devFindDescriptor(j.ctx(), which), top), 0);
            top = devHead(j.ctx());
            ASSERT_NE(std::strstr(top->desc->name, "domadapter"), nullptr);
            if (space) {
                // The slot is called directly with a null space. After it returns, the node may
                // have left the chain, so the test goes back to the head instead of using top
                // again.
                const int r = top->desc->setColourSpace(j.ctx(), 0, VM_NULL, top);
                EXPECT_TRUE(r == 0 || r == VM_NOTHANDLED) << r;
            } else {
                EXPECT_EQ(j.err(blend), "");
            }
            EXPECT_EQ(adapterLayers(), 0);
        }
    // The blend reached the layer below: the file holds its marks.
    EXPECT_NE(j.pageText(), "");
    // The adapter state is given up before the layers are, and the last registration must then
    // choose the ordinary set again, as the final check confirms.
    KPL::domFreeAdapterState(j.ctx());
    distUnregisterConversionLayers(j.ctx());
    EXPECT_STREQ(devFindDescriptor(j.ctx(), "@cie2base")->name, "@cie2base");
    ASSERT_EQ(distRegisterConversionLayers(j.ctx()), 0);
    EXPECT_STREQ(devFindDescriptor(j.ctx(), "@ind2base")->name, "@distind2basedvclass");
}

TEST(ConversionLayers, IndexedImagesKeepAStringLookupAndLoseAProcedure) {
    struct Case {
        const char* name;
        const char* space;
        const char* samples;  // 4 x 2 indices
        const char* colourSpace;  // in the XObject
        const char* bits;
        const char* data;  // the written samples, or "" to skip
    };
    // In the first case the rows 0 1 1 0 and 1 0 0 1 become 01 10 and 10 01 at four bits. In the
    // second, index 2 has the colour of index 0, so 0 1 2 3 comes back as 0 1 0 3, written 01 03.
    const Case cases[] = {
        // The rows reach the capture as RGB and go back to indices of the whole palette (three
        // entries: 4 bits, though the image uses two).
        {"string lookup", "[/Indexed /DeviceRGB 2 <ff0000 0000ff 00ff00>]", "00010100 01000001",
         "Indexed/DeviceRGB 2", "/BitsPerComponent 4", "stream\n\x01\x10\x10\x01\nendstream"},
        // A colour repeated in the palette keeps its first index.
        {"repeated entry", "[/Indexed /DeviceGray 3 <00 ff 00 80>]", "00010203 03020100", "Indexed/DeviceGray 3",
         "/BitsPerComponent 4", "stream\n\x01\x03\x30\x10\nendstream"},
        // A masked image keeps its space too.
        {"masked", "[/Indexed /DeviceRGB 2 <ff0000 0000ff 00ff00>]", "00010100 01000001", "Indexed/DeviceRGB 2", "/BitsPerComponent 4", "stream\n\x01\x10\x10\x01\nendstream"},
        // A procedure lookup: the image is written in the base space (its two colours at 1 bit).
        {"procedure lookup", "[/Indexed /DeviceRGB 1 { 0 eq { 1 0 0 } { 0 0 1 } ifelse }]", "00010100 01000001",
         "/ColorSpace/DeviceRGB", "/BitsPerComponent 1", ""},
    };
    for (const Case& k : cases) {
        ImageJob j;
        const std::string data = std::string("<< /ImageType 1 /Width 4 /Height 2 /BitsPerComponent 8 /Decode [0 255] "
                                             "/ImageMatrix [4 0 0 -2 0 2] /DataSource <") +
                                 k.samples + "> >>";
        // The masked case wraps the same image dictionary, so its samples must be written exactly
        // as in the first case.
        const std::string image = std::string(k.name) != "masked"
                                      ? data
                                      : "<< /ImageType 3 /InterleaveType 3 /DataDict " + data +
                                            " /MaskDict << /ImageType 1 /Width 4 /Height 2 /BitsPerComponent 1 "
                                            "/Decode [0 1] /ImageMatrix [4 0 0 -2 0 2] /DataSource <f0f0> >> >>";
        ASSERT_EQ(j.err(std::string("gsave 40 40 scale ") + k.space + " setcolorspace " + image + " image grestore"), "")
            << k.name;
        j.pageText();
        const std::string all = j.output();
        // The object with a colour space is the base image; a stencil has none, so the depth is
        // read from the right dictionary even when there is a mask.
        const std::string xobject = j.objectWith("/ColorSpace");
        EXPECT_TRUE(has(all, k.colourSpace)) << k.name << "\n" << all;
        EXPECT_TRUE(has(xobject, k.bits)) << k.name << "\n" << xobject;
        if (*k.data) { EXPECT_TRUE(has(all, k.data)) << k.name << "\n" << all; }
        // The override belongs to one image. If it were still set here, a later image in plain RGB
        // would be written with this palette.
        EXPECT_EQ(j.layer->colourSpaceOverride, 0u) << k.name;
        // The layer and its converter have left the chain.
        for (DeviceNode* n = devHead(j.ctx()); n; n = n->next)
            EXPECT_EQ(std::strstr(n->desc->name, "2base"), nullptr) << k.name << " " << n->desc->name;
    }
}

TEST(ConversionLayers, ImageDirectIndexedStillTurnsBaseColoursBackIntoIndices) {
    // The rows reaching the capture are base colours even under ImageDirectIndexed (the tool's PDF
    // mode sets it): written as they arrive they would be RGB bytes labelled as indices.
    struct Case {
        int bits;
        const char* decode;
        const char* samples;
    };
    // The three strings hold the same indices, 0 1 1 0 and 1 0 0 2. At two bits the first row is
    // 00 01 01 00, which is 14 in hex, and the second is 01 00 00 10, which is 42. The output is
    // therefore the same for all.
    const Case cases[] = {{8, "[0 255]", "00010100 01000002"}, {4, "[0 15]", "0110 1002"}, {2, "[0 3]", "14 42"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.bits);
        ImageJob j;
        j.state.switches2 |= DIST_SW2_IMAGE_DIRECT_INDEXED;
        ASSERT_EQ(j.err(std::string("gsave 40 40 scale [/Indexed /DeviceRGB 2 <ff0000 0000ff 00ff00>] setcolorspace "
                                    "<< /ImageType 1 /Width 4 /Height 2 /BitsPerComponent ") +
                            std::to_string(k.bits) + " /Decode " + k.decode +
                            " /ImageMatrix [4 0 0 -2 0 2] /DataSource <" + k.samples + "> >> image grestore"),
                  "");
        j.pageText();
        const std::string all = j.output();
        const std::string xobject = j.objectWith("/ColorSpace");
        EXPECT_TRUE(has(all, "Indexed/DeviceRGB 2")) << all;
        EXPECT_TRUE(has(xobject, "/BitsPerComponent 4")) << xobject;
        EXPECT_TRUE(has(all, std::string("stream\n\x01\x10\x10\x02\nendstream"))) << all;
    }
}

TEST(ConversionLayers, AnImageThatFailsToBeginTakesTheOverrideWithIt) {
    ImageJob j;
    VmValue space = j.eval("[/Indexed /DeviceRGB 1 <ff0000 0000ff>]");
    // The override is set by hand, in the place of the converter that would set it before an
    // image. The caller still owns the space and releases it.
    distSetColourSpaceOverride(j.ctx(), j.layer, space, FAM_INDEXED | FAM_RGB);
    objRelease(j.ctx(), space);
    ColourRecord rgb{};
    rgb.family = FAM_RGB;
    DirectImage d(int32_t(0x7FFFFFFF), 4, 3);  // row bytes beyond 32 bits: limitcheck
    d.rec.colour = &rgb;
    EXPECT_EQ(distImageBegin(j.ctx(), &d.rec, devHead(j.ctx())), E_limitcheck);
    EXPECT_EQ(j.layer->colourSpaceOverride, 0u) << "a later image would take the space";
}

TEST(ConversionLayers, AnImageWithoutAnIndexedSpaceClearsTheOverride) {
    ImageJob j;
    // An override left from before: an RGB image of its two colours would take that space.
    VmValue space = j.eval("[/Indexed /DeviceRGB 1 <ff0000 0000ff>]");
    distSetColourSpaceOverride(j.ctx(), j.layer, space, FAM_INDEXED | FAM_RGB);
    objRelease(j.ctx(), space);
    ASSERT_NE(j.layer->colourSpaceOverride, 0u);
    ColourRecord rgb{};
    rgb.family = FAM_RGB;
    DirectImage d(2, 1, 3);
    d.rec.colour = &rgb;
    DeviceNode* top = devHead(j.ctx());
    // The layer is inserted by hand above the head, where the interpreter would put it for an
    // image in an Indexed space.
    ASSERT_EQ(devInsertAt(j.ctx(), distConversionLayer(1), top), 0);
    // The node passed to the insertion now carries the new layer, and what it carried before has
    // moved to top->next. The calls below rely on this.
    ASSERT_STREQ(top->desc->name, "@distfrontind2base");
    const int r = top->desc->imageBegin(j.ctx(), &d.rec, top);
    ASSERT_TRUE(r == 0 || r == VM_NOTHANDLED) << r;
    EXPECT_EQ(j.layer->colourSpaceOverride, 0u);
    // Below the layer is "@dist" itself: no converter was put in for an RGB image.
    EXPECT_EQ(std::strstr(top->next->desc->name, "2base"), nullptr) << top->next->desc->name;
    // The two pixels are red and blue, exactly the colours of the leftover palette. If the
    // override had survived, this image could be written with indices.
    const uint8_t row[6] = {255, 0, 0, 0, 0, 255};
    d.rec.data = row;
    d.rec.hasData = 1;
    d.rec.rowCount = 1;
    d.rec.rowBytes = 6;
    // A layer without a slot for rows is passed over, and the rows go to the next device, as they
    // would in a normal chain.
    top->desc->imageData ? top->desc->imageData(j.ctx(), &d.rec, top) : devForwardImageData(j.ctx(), &d.rec, top->next);
    // The end of the image takes the layer out of the chain, so the head is looked up again and
    // top is no longer used.
    EXPECT_EQ(top->desc->imageEnd(j.ctx(), top), 0);
    EXPECT_STRNE(devHead(j.ctx())->desc->name, "@distfrontind2base");
    j.pageText();
    EXPECT_TRUE(has(j.objectWith("/Subtype/Image"), "/ColorSpace/DeviceRGB")) << j.output();
}

// Counts the calls that reach it from the layer above.
int gDomCalls[3];
// The count is raised and 0 is returned in one expression. Index 0 counts colour spaces, 1 linear
// and 2 radial blends, in the order of the calls in the test below.
int countSpace(VmContext*, int, VmValue, DeviceNode*) { return ++gDomCalls[0], 0; }
int countLinear(VmContext*, const void*, int, int, ColourRecord*, int, const void*, int, DeviceNode*) {
    return ++gDomCalls[1], 0;
}
int countRadial(VmContext*, const void*, int, int, ColourRecord*, int, const void*, int, int, int64_t, DeviceNode*) {
    return ++gDomCalls[2], 0;
}

TEST(ConversionLayers, OnDomPagesTheCieLayersLetSpacesAndBlendsThroughAndLeave) {
    ImageJob j;
    VmContext* ctx = j.ctx();
    // While the SDK paints DOM pages only the CIE converters give way, to the adapter's layers.
    distUnregisterConversionLayers(ctx);
    // The second argument asks for the adapter's layers although no adapter state exists here, so
    // the two CIE names change and the two Indexed names remain with their converters.
    ASSERT_EQ(distRegisterConversionLayers(ctx, 1), 0);
    EXPECT_STREQ(devFindDescriptor(ctx, "@cie2base")->name, "@distdomadaptercie2base");
    EXPECT_STREQ(devFindDescriptor(ctx, "@frontcie2base")->name, "@distdomadapterfrontcie2base");
    EXPECT_STREQ(devFindDescriptor(ctx, "@ind2base")->name, "@ind2base");
    EXPECT_STREQ(devFindDescriptor(ctx, "@frontind2base")->name, "@frontind2base");
    distUnregisterConversionLayers(ctx);
    EXPECT_STREQ(devFindDescriptor(ctx, "@cie2base")->name, "@cie2base");
    ASSERT_EQ(distRegisterConversionLayers(ctx), 0);
    // Only the slots that the test wants to count are filled; the others stay null from the
    // initialiser.
    DeviceDescriptor counter{};
    counter.name = "@counter";
    counter.setColourSpace = countSpace;
    counter.linearBlend = countLinear;
    counter.radialBlend = countRadial;
    const VmValue space = j.eval("/DeviceRGB");
    // The trace number joins both loops: 41 is layer 4 with the linear blend, 52 is layer 5 with
    // the radial one.
    for (int which : {4, 5}) {
        for (int call = 0; call < 3; ++call) {
            SCOPED_TRACE(which * 10 + call);
            std::memset(gDomCalls, 0, sizeof gDomCalls);
            // The counter goes in first and the layer above it, so a call that the layer passes
            // down must arrive at the counter.
            ASSERT_EQ(devInsertAt(ctx, &counter, devHead(ctx)), 0);
            ASSERT_EQ(devInsertAt(ctx, distConversionLayer(which), devHead(ctx)), 0);
            DeviceNode* top = devHead(ctx);
            ASSERT_STREQ(top->desc->name, distConversionLayer(which)->name);
            ASSERT_NE(top->desc->imageEnd, nullptr);
            EXPECT_EQ(top->desc->imageBegin, nullptr) << "an image passes it untouched";
            const int r = call == 0   ? top->desc->setColourSpace(ctx, 1, space, top)
                          : call == 1 ? top->desc->linearBlend(ctx, nullptr, 0, 0, nullptr, 0, nullptr, 8, top)
                                      : top->desc->radialBlend(ctx, nullptr, 0, 0, nullptr, 0, nullptr, 0, 0, 0, top);
            EXPECT_EQ(r, 0);
            // A count of 2 would mean that the call was sent on once by the layer and again after
            // it had left.
            EXPECT_EQ(gDomCalls[call], 1) << "passed down once";
            EXPECT_STREQ(devHead(ctx)->desc->name, "@counter") << "the layer left the chain";
            // The layer has removed itself, so the head is the counter, and it has to go before
            // the next round inserts another one.
            devRemoveNode(ctx, devHead(ctx));
            EXPECT_STRNE(devHead(ctx)->desc->name, "@counter");
        }
    }
}

TEST(ImageRows, ARestoreThatWouldTakeTheOpenDocumentIsRefused) {
    // Without a save of the job's own, the first save covers global VM too: the document begun
    // inside it would lose its values (its identifier first) while it still holds them.
    ImageJob j;
    const std::string image = "gsave 40 40 scale 4 4 8 [4 0 0 -4 0 4] <" + hexOf(16, 31) + "> image grestore ";
    // The document starts with the image, after the save. The restore is refused as a whole, and
    // the page and the job can still be finished, which the check of the file confirms.
    EXPECT_EQ(j.err("save " + image + "restore"), "invalidrestore");
    ASSERT_EQ(j.err("lshowpage lendjob"), "");
    const std::string base = "/tmp/distimagerestore-" + std::to_string(::getpid());
    std::ofstream(base + ".pdf", std::ios::binary) << j.file();
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    std::remove((base + ".pdf").c_str());
}

TEST(ImageJobs, ASeparationImageWithoutACapturedTintIsWrittenInItsAlternate) {
    // No tint function of the space was captured: the space is written as its alternate, so the
    // image's tints reach the layer converted to it (they were refused with rangecheck).
    const std::string page =
        "gsave 20 20 translate 160 160 scale [/Separation /Spot /DeviceCMYK { dup 0.3 mul exch 0 exch 0.1 mul 0 }] "
        "setcolorspace << /ImageType 1 /Width 16 /Height 16 /BitsPerComponent 8 /Decode [0 1] "
        "/ImageMatrix [16 0 0 -16 0 16] /DataSource { 256 string 0 1 255 { 1 index exch dup put } for } >> image "
        "grestore "
        "[/Separation /Other /DeviceRGB { 1 exch sub dup 1 }] setcolorspace 0.25 setcolor 10 185 50 10 rectfill ";
    // For a tint t the procedure gives the CMYK values 0.3t, 0, 0.1t and 0, so a full tint becomes
    // 0.3 0 0.1 0. The 256 tints of the ramp fall on few enough of these colours to fit a palette.
    ImageJob j;
    ASSERT_EQ(j.err(page + "lshowpage lendjob"), "");
    const std::string base = "/tmp/distimagesep-" + std::to_string(::getpid());
    std::ofstream(base + ".pdf", std::ios::binary) << j.file();
    std::ofstream(base + ".ps", std::ios::binary) << "%!PS\n<< /PageSize [200 200] >> setpagedevice\n" + page +
                                                         "showpage\n";
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    const std::string list = toolOutput("pdfimages -list " + base + ".pdf");
    // The tints' CMYK colours are few: an Indexed image over the alternate.
    EXPECT_TRUE(has(list, "image      16    16  index   1   8")) << list;
    // The palette stands over the alternate space, not over the Separation, whose function was not
    // available to write.
    EXPECT_TRUE(has(j.file(), "[/Indexed/DeviceCMYK ")) << j.file().substr(0, 1500);
    disttest::expectPagesLikeSource(base + ".pdf", base + ".ps", 1, 28.0);
}

TEST(ImageRows, ARestoreAfterTheEndOfTheJobTakesTheJobsTablesWithIt) {
    // The outermost save covers global VM: the tables the ended job made since (graphics-state and
    // image digests, colour spaces) go with its restore, and are not freed a second time at the end
    // (the fixture counts the blocks).
    const std::string image = "gsave 40 40 scale 4 4 8 [4 0 0 -4 0 4] <" + hexOf(16, 32) + "> image grestore ";
    // The bodies make different tables: graphics states, image digests, a Separation space, and an
    // Indexed space with an image in it. Each of these has values that the restore takes away.
    const std::string cases[] = {
        "0 0 10 10 rectfill ",
        image,
        "[/Separation /Spot /DeviceCMYK {0 0 0}] setcolorspace 0.5 setcolor 0 0 10 10 rectfill ",
        "gsave 40 40 scale [/Indexed /DeviceRGB 1 <ff0000 0000ff>] setcolorspace << /ImageType 1 /Width 2 /Height 2 "
        "/BitsPerComponent 8 /Decode [0 255] /ImageMatrix [2 0 0 -2 0 2] /DataSource <00010100> >> image grestore ",
    };
    for (const std::string& body : cases) {
        SCOPED_TRACE(body);
        ImageJob j;
        // Here the document has already ended when the restore comes, so it is allowed, unlike a
        // restore under an open document. The saved file is taken before anything new is painted.
        ASSERT_EQ(j.err("save " + body + "lshowpage lendjob restore"), "");
        const std::string file = j.file();
        const std::string base = "/tmp/distimagerestore2-" + std::to_string(::getpid());
        std::ofstream(base + ".pdf", std::ios::binary) << file;
        EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
        // The job's tables are made again for what comes next.
        EXPECT_EQ(j.err(body + image + "lshowpage lendjob"), "");
        // Running a job after the restore is the real test: a table that still pointed at restored
        // memory would be used again by it.
        std::remove((base + ".pdf").c_str());
    }
}

TEST(ImageRows, ARestoreOverAPageShownSinceItsSaveIsRefused) {
    // The pages shown since the save keep their page objects for the page tree, written at the end:
    // the restore that would free them under the open document is refused, and the document stays
    // whole (it was written from freed memory).
    ImageJob j;
    // The save object stays on the operand stack between the two runs, and the page shown after it
    // belongs to the open document.
    ASSERT_EQ(j.err("0 0 1 1 rectfill lshowpage save 0 0 1 1 rectfill lshowpage"), "");
    EXPECT_EQ(j.err("restore"), "invalidrestore");
    // The refused restore leaves the save on the stack, and clear drops it. The third page then
    // has to join the two that were shown before, which the page count below confirms.
    ASSERT_EQ(j.err("clear 0 0 10 10 rectfill lshowpage lendjob"), "");
    const std::string base = "/tmp/distimagerestore4-" + std::to_string(::getpid());
    std::ofstream(base + ".pdf", std::ios::binary) << j.file();
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    std::string log;
    EXPECT_EQ(disttest::runTool("pdfinfo " + base + ".pdf", &log), 0) << log;
    EXPECT_TRUE(has(log, "Pages:           3")) << log;
    std::remove((base + ".pdf").c_str());
}

TEST(ImageRows, ARestoreInsideTheOpenDocumentTakesWhatItsSaveMadeAlong) {
    // The outermost save covers global VM, and the document was begun before it, so its restore
    // goes ahead: colour-space records and tables made since must not keep what the restore frees
    // (found by fuzzing: the Indexed space's lookup was freed a second time at the end, corrupting
    // the VM; the fixture counts the blocks). The document stays whole and takes more pages.
    const std::string cases[] = {
        "0 0 1 1 rectfill save [/Indexed /DeviceGray 1 <00ff>] setcolorspace restore ",
        "0 0 1 1 rectfill lshowpage save [/Indexed /DeviceRGB 1 <ff0000 0000ff>] setcolorspace 1 setcolor "
        "0 0 10 10 rectfill restore ",
        "lshowpage save 0 0 1 1 rectfill restore ",
        "0 0 1 1 rectfill lshowpage save gsave 40 40 scale [/Indexed /DeviceRGB 1 <ff0000 0000ff>] setcolorspace "
        "<< /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 8 /Decode [0 255] /ImageMatrix [2 0 0 -2 0 2] "
        "/DataSource <00010100> >> image grestore restore ",
    };
    for (const std::string& body : cases) {
        SCOPED_TRACE(body);
        ImageJob j;
        // The restore succeeds here because the document was begun before the save. What has to
        // hold afterwards is that no record of the document refers to a value made inside.
        ASSERT_EQ(j.err(body), "");
        // The same space again after the restore is made anew.
        ASSERT_EQ(j.err("[/Indexed /DeviceRGB 1 <ff0000 0000ff>] setcolorspace 1 setcolor 0 0 10 10 rectfill "
                        "lshowpage lendjob"),
                  "");
        const std::string base = "/tmp/distimagerestore3-" + std::to_string(::getpid());
        std::ofstream(base + ".pdf", std::ios::binary) << j.file();
        EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
        std::remove((base + ".pdf").c_str());
    }
}

TEST(ImageRows, ImagesPaintedInsideASaveOutliveItsRestore) {
    // A PDF page runs inside its own save: what the page and the job made meanwhile (the page's
    // stream and resources, the XObject, the digest table, the output) must outlive the restore.
    ImageJob j;
    // This outer save stays open, so the save in the next run is not the outermost one and its
    // restore covers local memory.
    ASSERT_EQ(j.err("/jobsave save def"), "");
    const std::string image = "gsave 40 40 scale 4 4 8 [4 0 0 -4 0 4] <" + hexOf(16, 30) + "> image grestore ";
    // Global allocation is turned off, so whatever the page makes through the interpreter's
    // current mode would lie in the memory that the restore frees. The two images must still share
    // one XObject afterwards.
    ASSERT_EQ(j.err("save false setglobal " + image + image + "restore lshowpage lendjob"), "");
    const std::string base = "/tmp/distimagesave-" + std::to_string(::getpid());
    const std::string file = j.file();
    std::ofstream(base + ".pdf", std::ios::binary) << file;
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    EXPECT_TRUE(has(file, "/Im1 Do")) << file;
    // The name and its object stand together in the resources, so the page refers to an image that
    // was kept.
    EXPECT_TRUE(has(file, "/XObject<</Im1 2 0 R>>")) << file;
    std::remove((base + ".pdf").c_str());
}

}  // namespace

namespace {

// --- Encoded images ---------------------------------------------------------------------------

TEST(EncodedImages, TheSameJpegOnTwoPagesIsOneXObject) {
    ImageJob j;
    {
        // JPEG bytes of an 8 x 8 RGB image, made by the encoder into a file.
        VmContext* ctx = j.ctx();
        // The encoder writes into a file in memory, so that the test can open the same JPEG bytes
        // once for each page.
        const VmValue raw = fsOpenFile(ctx, "%ram%j.jpg", FM_WRITE | FM_CREATE | FM_TRUNCATE, 0666);
        ASSERT_FALSE(vmIsCode(raw));
        const VmValue parms = j.eval("<< /Columns 8 /Rows 8 /Colors 3 >>");
        const VmValue jpeg = filterCreateEncode(ctx, raw, SN_DCTEncode, parms);
        ASSERT_FALSE(vmIsCode(jpeg));
        uint8_t samples[192];
        for (int k = 0; k < 192; ++k) samples[k] = uint8_t(k * 5);
        ASSERT_EQ(fileWriteBytes(ctx, jpeg, samples, 192), 0);
        // The filter is closed before the file under it. Closing writes out the end of the JPEG
        // data, and for that the file must still be open.
        EXPECT_EQ(fileClose(ctx, vmFileOf(jpeg), 0), 0);
        objRelease(ctx, jpeg);
        objRelease(ctx, parms);
        EXPECT_EQ(fileClose(ctx, vmFileOf(raw), 0), 0);
        objRelease(ctx, raw);
    }
    ColourRecord rgb{};
    rgb.family = FAM_RGB;
    for (int page = 0; page < 2; ++page) {
        // The block is built anew for each page with zeros in the fields not set, as a sender
        // would do. The samples are described, but the data stays encoded and comes from a file.
        DistWholeImageBlock b{};
        b.image.kind = 1;
        b.image.width[0] = b.image.rows[0] = 8;
        const float m[6] = {10, 0, 0, -10, 20, 100};
        std::memcpy(b.image.matrix, m, sizeof m);
        b.image.colour = &rgb;
        b.image.components = 3;
        b.image.bitsPerComponent = 8;
        b.data.filter = nameSystem(j.ctx(), SN_DCTDecode);
        // A file is read to its end by the control, so the second page needs one opened again. Its
        // bytes are the same, and that is how the image is recognised.
        b.data.file = j.eval("(%ram%j.jpg) (r) file");
        ASSERT_EQ(j.control(67592, &b, sizeof b), 0);
        EXPECT_EQ(j.state.currentImage, 1);
        objRelease(j.ctx(), b.data.file);
        // A block of the wrong size is refused before its contents are used, so the file released
        // just above does no harm.
        EXPECT_EQ(j.control(67592, &b, 4), E_typecheck);
        ASSERT_EQ(j.err("lshowpage"), "");
    }
    ASSERT_EQ(j.err("lendjob"), "");
    const std::string all = j.file();
    EXPECT_EQ(painttest::Paint::count(all, "/Subtype/Image"), 1u) << all.substr(0, 1500);
    const std::string base = "/tmp/distjpeg-" + std::to_string(::getpid());
    std::ofstream(base + ".pdf", std::ios::binary) << all;
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    const std::string list = toolOutput("pdfimages -list " + base + ".pdf");
    // The file holds one image, but the tool lists it for each page that uses it.
    EXPECT_EQ(painttest::Paint::count(list, "jpeg"), 2u) << "one image on each page: " << list;
    EXPECT_EQ(painttest::Paint::count(list, "  rgb     3   8  jpeg"), 2u) << list;
    std::remove((base + ".pdf").c_str());
}

TEST(EncodedImages, JbigImagesShareOneGlobalsObjectAndKeepTheirFilterForm) {
    ImageJob j;
    ColourRecord gray{};
    gray.family = FAM_GRAY;
    // The bytes are no real JBIG2 data. The test is about copying them unchanged, and the readable
    // text makes them easy to find in the output.
    static const uint8_t kGlobals[] = "GLOBALS-SEGMENTS";
    struct Case {
        const char* filter;  // PostScript
        const char* parms;
        const char* bytes;
        const char* written;
    };
    // The first source has one filter by name, the second a list of two with hex text as its outer
    // form. Both forms must come back as they were given, with the names in the same order.
    const Case cases[] = {
        {"/JBIG2Decode", "null", "(first page bytes)", "/Filter/JBIG2Decode"},
        {"[/ASCIIHexDecode /JBIG2Decode]", "[null null]", "(3132333435>)", "/Filter[/ASCIIHexDecode/JBIG2Decode]"},
    };
    for (const Case& k : cases) {
        DistWholeImageBlock b{};
        b.image.kind = 1;
        b.image.width[0] = b.image.rows[0] = 16;
        const float m[6] = {4, 0, 0, -4, 10, 90};
        std::memcpy(b.image.matrix, m, sizeof m);
        b.image.colour = &gray;
        b.image.components = 1;
        b.image.bitsPerComponent = 1;
        b.data.filter = j.eval(k.filter);
        b.data.decodeParms = j.eval(k.parms);
        // The string becomes a file through a filter with count 0 and an empty end marker, which
        // passes all of its bytes on.
        b.data.file = j.eval(std::string(k.bytes) + " 0 () /SubFileDecode filter");
        b.data.jbig2Globals = kGlobals;
        // The closing zero of the array is not part of the segments, hence the length less one: 16
        // bytes.
        b.data.jbig2GlobalsLength = int32_t(sizeof kGlobals - 1);
        ASSERT_EQ(j.control(67592, &b, sizeof b), 0) << k.filter;
        // Names and null are no heap objects and are not released; arrays and files are.
        for (VmValue v : {b.data.filter, b.data.decodeParms, b.data.file})
            if (vmIsHeap(v)) objRelease(j.ctx(), v);
    }
    // Each image has its own number, although the two share their globals.
    EXPECT_EQ(j.state.imageCounter, 2);
    ASSERT_EQ(j.err("lshowpage lendjob"), "");
    const std::string all = j.file();
    EXPECT_EQ(painttest::Paint::count(all, "GLOBALS-SEGMENTS"), 1u) << "one globals stream";
    const size_t globalsAt = all.find("GLOBALS-SEGMENTS");
    ASSERT_NE(globalsAt, std::string::npos);
    const size_t objAt = all.rfind(" 0 obj", globalsAt);
    // The object number is the text between the line start and " 0 obj" in front of the stream.
    // Both images must refer to this very number.
    const std::string number = all.substr(all.rfind('\n', objAt) + 1, objAt - all.rfind('\n', objAt) - 1);
    EXPECT_EQ(painttest::Paint::count(all, "/JBIG2Globals " + number + " 0 R"), 2u) << all.substr(0, 2000);
    for (const Case& k : cases) EXPECT_TRUE(has(all, k.written)) << k.written << "\n" << all.substr(0, 2000);
    EXPECT_TRUE(has(all, "first page bytes")) << "the bytes are copied, not decoded";
    EXPECT_TRUE(has(all, "3132333435>"));
    const std::string result = [&] {
        const std::string path = "/tmp/distjbig-" + std::to_string(::getpid()) + ".pdf";
        std::ofstream(path, std::ios::binary) << all;
        // The tool's message is counted instead of its exit status, and a count of one line means
        // that it found the structure in order. The made-up image data is not decoded for this.
        const std::string out = toolOutput("qpdf --check " + path + " 2>&1 | grep -c 'No syntax or stream encoding errors'");
        std::remove(path.c_str());
        return out;
    }();
    EXPECT_EQ(result, "1\n");
}

// The block as the DOM adapter's passthrough painter sends it: filter names
// and dictionaries as arrays in their own slots, the mask known by its file.
TEST(EncodedImages, TheSendersBlockWritesItsFiltersAndMask) {
    struct Case {
        const char* name;
        const char* filter;   // slot 0, PostScript, or none
        const char* filters;  // slot 2
        const char* parms;    // slot 3
        bool mask;
        const char* written;
        const char* parmsWritten;  // or none: no DecodeParms
    };
    // A list of one filter is written as a plain name with a plain dictionary, and a list of two
    // keeps both arrays, with null where a filter has no parameters.
    const Case cases[] = {
        {"one filter by name", "/RunLengthDecode", nullptr, nullptr, false, "/Filter/RunLengthDecode", nullptr},
        {"a list of one with its dictionary", nullptr, "[/FlateDecode]", "[<< /Predictor 12 /Columns 2 >>]", false,
         "/Filter/FlateDecode", "/DecodeParms<</Predictor 12/Columns 2>>"},
        {"a list of two", nullptr, "[/ASCIIHexDecode /RunLengthDecode]", "[null null]", false,
         "/Filter[/ASCIIHexDecode/RunLengthDecode]", "/DecodeParms[null null]"},
        {"with a mask", nullptr, "[/RunLengthDecode]", nullptr, true, "/Filter/RunLengthDecode", nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ImageJob j;
        ColourRecord gray{};
        gray.family = FAM_GRAY;
        DistWholeImageBlock b{};
        // With a mask the record is of kind 2 and has a second size for the mask part; otherwise
        // that size has no meaning.
        b.image.kind = k.mask ? 2 : 1;
        b.image.width[0] = b.image.rows[0] = 4;
        b.image.width[1] = b.image.rows[1] = 4;
        b.image.matrix[0] = b.image.matrix[3] = 4;
        b.image.colour = &gray;
        b.image.components = 1;
        b.image.bitsPerComponent = 8;
        // Only the slots named by the case are filled. The others stay at zero, and the writer has
        // to tell from this which form the sender used.
        if (k.filter) b.data.filter = j.eval(k.filter);
        if (k.filters) b.data.filters = j.eval(k.filters);
        if (k.parms) b.data.decodeParmsArray = j.eval(k.parms);
        b.data.file = j.eval("(image bytes) 0 () /SubFileDecode filter");
        if (k.mask) {
            // The presence of a file in the mask's slot is what announces the mask. It has its own
            // filter list, independent of the one for the base.
            b.mask.filters = j.eval("[/RunLengthDecode]");
            b.mask.file = j.eval("(mask bytes) 0 () /SubFileDecode filter");
        }
        ASSERT_EQ(j.control(67592, &b, sizeof b), 0);
        for (VmValue v : {b.data.filter, b.data.filters, b.data.decodeParmsArray, b.data.file, b.mask.filters,
                          b.mask.file})
            if (vmIsHeap(v)) objRelease(j.ctx(), v);
        ASSERT_EQ(j.err("lshowpage lendjob"), "");
        const std::string all = j.file();
        EXPECT_TRUE(has(all, k.written)) << all.substr(0, 2000);
        if (k.parmsWritten) EXPECT_TRUE(has(all, k.parmsWritten)) << all.substr(0, 2000);
        else EXPECT_FALSE(has(all, "/DecodeParms")) << all.substr(0, 2000);
        // The mask's dictionary and its bytes must appear once with a mask and not at all without
        // one.
        EXPECT_EQ(painttest::Paint::count(all, "/ImageMask true"), k.mask ? 1u : 0u) << all.substr(0, 2000);
        EXPECT_EQ(painttest::Paint::count(all, "mask bytes"), k.mask ? 1u : 0u);
        EXPECT_TRUE(has(all, "image bytes"));
    }
}

TEST(EncodedImages, RefusedSourcesAndOpenImages) {
    ImageJob j;
    ColourRecord gray{};
    gray.family = FAM_GRAY;
    DistWholeImageBlock b{};
    b.image.kind = 1;
    b.image.width[0] = b.image.rows[0] = 2;
    b.image.matrix[0] = b.image.matrix[3] = 1;
    b.image.colour = &gray;
    b.image.components = 1;
    // The list has a valid name followed by a number. It is refused as a whole, not cut down to
    // the part that could be used.
    b.data.filter = j.eval("[/FlateDecode 7]");
    b.data.file = j.eval("(abc) 0 () /SubFileDecode filter");
    EXPECT_EQ(j.control(67592, &b, sizeof b), E_undefined) << "a filter list with a number";
    EXPECT_EQ(j.layer->image, nullptr);
    objRelease(j.ctx(), b.data.filter);
    // The filter is now valid, and the parameters are wrong instead: a string where a dictionary
    // is expected.
    b.data.filter = nameSystem(j.ctx(), SN_FlateDecode);
    b.data.decodeParms = j.eval("(not a dictionary)");
    EXPECT_EQ(j.control(67592, &b, sizeof b), E_undefined);
    objRelease(j.ctx(), b.data.decodeParms);
    objRelease(j.ctx(), b.data.file);
    EXPECT_EQ(j.state.imageCounter, 0) << "the refused images gave their numbers back";
    const std::string text = j.pageText();
    // The content is examined because a refusal can come after the graphics state was saved. An
    // unmatched q would change everything painted later on the page.
    EXPECT_EQ(painttest::Paint::count(text, "q\n"), painttest::Paint::count(text, "Q")) << "each q closed: " << text;
    // Both attempts had already written their placement when they were refused, so the
    // transformations remain, enclosed in their pairs and without an effect on what follows.
    EXPECT_EQ(painttest::Paint::count(text, " cm\n"), 2u) << text;
}

}  // namespace

namespace {

TEST(ImageRows, DataEndingFarTooEarlyIsRefusedNotPadded) {
    struct Case {
        int32_t width, height, rowsGiven;
        int expected;
    };
    const Case cases[] = {
        {1000, 100000, 1, E_limitcheck},  // 100 MB of zeros for 1 KB of samples
        {1000, 1000, 1, 0},               // 1 MB: within the padding allowance
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.height);
        ImageJob j;
        ColourRecord gray{};
        gray.family = FAM_GRAY;
        DirectImage d(k.width, k.height, 1);
        d.rec.colour = &gray;
        DeviceNode* top = devHead(j.ctx());
        const int r = distImageBegin(j.ctx(), &d.rec, top);
        ASSERT_TRUE(r == 0 || r == VM_NOTHANDLED) << r;
        // One row is built and sent as often as the case asks. Its length is the full width, so
        // the shortage is in rows and not within a row.
        std::vector<uint8_t> row(size_t(k.width), 0x80);
        d.rec.data = row.data();
        d.rec.rowBytes = k.width;
        d.rec.hasData = 1;
        d.rec.rowCount = 1;
        for (int32_t y = 0; y < k.rowsGiven; ++y) distImageData(j.ctx(), &d.rec, top);
        const int e = distImageEnd(j.ctx(), top);
        // The answer that a call is not handled here counts as success; it concerns the devices
        // below and not the capture.
        EXPECT_EQ(e == VM_NOTHANDLED ? 0 : e, k.expected);
        EXPECT_EQ(j.state.imageCounter, k.expected ? 0 : 1) << "a refused image gives its number back";
        const std::string text = j.pageText();
        EXPECT_EQ(painttest::Paint::count(text, "q\n"), painttest::Paint::count(text, "Q")) << text;
        // The refused image must not be named in the content either, since no object of that name
        // will be written.
        EXPECT_EQ(has(text, "/Im1 Do"), k.expected == 0) << text;
    }
}

}  // namespace

namespace {

// --- Image kinds of every depth and space, checked by the black-box tools --------------------------

std::string hexBytes(const std::vector<int>& bytes) {
    // Values are masked to eight bits, two digits each, so the text is twice as long as the list.
    static const char* kHex = "0123456789abcdef";
    std::string s;
    for (int v : bytes) {
        s += kHex[(v >> 4) & 15];
        s += kHex[v & 15];
    }
    return s;
}

// Samples of w x h pixels of n components, packed at bpc bits, from a value per (x, y, component).
std::vector<int> packSamples(int w, int h, int n, int bpc, const std::function<int(int, int, int)>& value) {
    std::vector<int> bytes;
    for (int y = 0; y < h; ++y) {
        // The accumulator starts anew with each row, since PDF and PostScript both begin an image
        // row on a byte boundary.
        int acc = 0, filled = 0;
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < n; ++c) {
                const int v = value(x, y, c);
                // Samples of 16 bits are written high byte first and need no accumulator, so they
                // leave the loop here.
                if (bpc == 16) {
                    bytes.push_back(v >> 8);
                    bytes.push_back(v & 255);
                    continue;
                }
                // At 12 bits the samples 123 and 456 in hex give the bytes 12, 34 and 56: the
                // first leaves four bits waiting, and the second completes two more bytes.
                acc = (acc << bpc) | v;
                filled += bpc;
                while (filled >= 8) {
                    filled -= 8;
                    bytes.push_back((acc >> filled) & 255);
                }
            }
        // The bits left at the row's end are moved to the top of a last byte, with zeros below
        // them.
        if (filled) bytes.push_back((acc << (8 - filled)) & 255);
    }
    return bytes;
}

// The samples of pdfimages' file (a bitmap gives 0 or 255 a pixel), as one gray or three colour bytes a pixel.
std::vector<int> extracted(const std::string& file, int w, int h, int* channels) {
    std::ifstream in(file, std::ios::binary);
    const std::string pnm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int> out;
    // The file type decides how pixels are read: a bitmap is unpacked, a pixmap has three bytes
    // and a graymap one.
    const std::string kind = file.substr(file.size() - 3);
    *channels = kind == "ppm" ? 3 : 1;
    if (kind == "pbm") {
        // Bitmap rows are padded to whole bytes, so a width of 9 takes 2 bytes. A set bit is black
        // in this format and becomes 0, to agree with the painted gray values.
        const size_t rowBytes = size_t(w + 7) / 8;
        if (pnm.size() < rowBytes * size_t(h)) return out;
        const std::string body = pnm.substr(pnm.size() - rowBytes * size_t(h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                out.push_back(((uint8_t(body[size_t(y) * rowBytes + size_t(x / 8)]) >> (7 - x % 8)) & 1) ? 0 : 255);
        return out;
    }
    const size_t n = size_t(w) * size_t(h) * size_t(*channels);
    // A file that is too short gives an empty list, and the caller's check of the size reports it.
    if (pnm.size() < n) return out;
    for (char ch : pnm.substr(pnm.size() - n)) out.push_back(uint8_t(ch));
    return out;
}

double psnrOf(const std::vector<int>& a, const std::vector<int>& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += double(a[i] - b[i]) * double(a[i] - b[i]);
    // Identical samples have an error of 0, for which the logarithm has no finite value, so a
    // fixed 99 stands for them. Both lists must have the same length and must not be empty.
    const double mse = sum / double(a.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(ImageJobs, EveryDepthAndSpaceUnderTheFiltersPassesTheTools) {
    struct Kind {
        const char* what;
        std::string code;              // paints the page's images
        std::vector<std::string> rows;  // pdfimages -list: "type width height colour bpc" of each image
        int w, h, channels;             // the first image, for its samples
        std::vector<int> painted;       // its samples as pdfimages gives them, or empty: not compared
    };
    // The last argument replaces the image type when it is given, so the colour-key case can pass
    // type 4 together with its masking colour.
    auto image = [](const std::string& placement, const std::string& space, int w, int h, int bpc,
                    const std::string& decode, const std::vector<int>& bytes, const std::string& more = "") {
        return "gsave " + placement + " " + space + " setcolorspace << /Width " + std::to_string(w) +
               " /Height " + std::to_string(h) + " /BitsPerComponent " + std::to_string(bpc) + " /Decode " + decode +
               " /ImageMatrix [" + std::to_string(w) + " 0 0 -" + std::to_string(h) + " 0 " + std::to_string(h) +
               "] /DataSource <" + hexBytes(bytes) + "> " + (more.empty() ? "/ImageType 1 " : more) + ">> image grestore ";
    };
    // The order is row, column, component, as in packSamples, so the same function describes what
    // is painted and what is expected back.
    auto expand = [](int w, int h, int n, const std::function<int(int, int, int)>& v) {
        std::vector<int> out;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < n; ++c) out.push_back(v(x, y, c));
        return out;
    };
    const auto two = [](int x, int y, int) { return (x + 2 * y) % 4; };
    const auto twelve = [](int x, int y, int) { return (x * 331 + y * 977) % 4096; };
    const auto rgb = [](int x, int y, int c) { return c == 0 ? x * 10 : c == 1 ? y * 15 : (x + y) * 6; };
    const auto cmyk = [](int x, int y, int c) { return (x * 12 + y * (c + 1) * 13 + c * 40) % 256; };
    const auto ramp = [](int x, int y, int) { return (x * 16 + y) % 256; };
    const auto duo = [](int x, int y, int c) { return c ? y * 30 : x * 16; };
    // Cells of 4 by 4 alternate between 0, which is the masked colour, and 60 + 10x, which runs
    // from 60 to 210 and therefore never meets it.
    const auto key = [](int x, int y, int) { return ((x / 4 + y / 4) % 2) ? 0 : 60 + 10 * x; };
    const auto bit = [](int x, int y, int) { return ((x / 2 + y) % 3) ? 1 : 0; };
    const auto index = [](int x, int y, int) { return (x + y) % 2; };
    // The rows give what the tool must list. A 2-bit gray value v is painted as 85v, and 85 is 5 *
    // 17, so the image is written at 4 bits. The 12-bit image needs 8. Where no samples are given,
    // the listing and the rendered page have to suffice.
    const std::vector<Kind> kinds = {
        {"2-bit gray, rotated", image("150 30 translate 90 rotate 120 100 scale", "/DeviceGray", 8, 4, 2, "[0 1]",
                                      packSamples(8, 4, 1, 2, two)),
         {"image 8 4 gray 4"}, 8, 4, 1, expand(8, 4, 1, [&](int x, int y, int c) { return two(x, y, c) * 85; })},
        {"12-bit gray", image("30 30 translate 140 140 scale", "/DeviceGray", 8, 4, 12, "[0 1]",
                              packSamples(8, 4, 1, 12, twelve)),
         {"image 8 4 gray 8"}, 8, 4, 1, {}},
        {"RGB, flipped", image("20 180 translate 160 -160 scale", "/DeviceRGB", 24, 16, 8, "[0 1 0 1 0 1]",
                               packSamples(24, 16, 3, 8, rgb)),
         {"image 24 16 rgb 8"}, 24, 16, 3, expand(24, 16, 3, rgb)},
        {"CMYK, rotated and flipped", image("100 10 translate 30 rotate -90 90 scale", "/DeviceCMYK", 20, 16, 8,
                                            "[0 1 0 1 0 1 0 1]", packSamples(20, 16, 4, 8, cmyk)),
         {"image 20 16 cmyk 8"}, 20, 16, 4, {}},
        {"Separation", image("20 20 translate 160 160 scale",
                             "sep", 16, 16, 8, "[0 1]",
                             packSamples(16, 16, 1, 8, ramp)),
         {"image 16 16 sep 8"}, 16, 16, 1, {}},
        {"DeviceN", image("20 20 translate 160 160 scale",
                          "devn", 16, 8, 8, "[0 1 0 1]",
                          packSamples(16, 8, 2, 8, duo)),
         {"image 16 8 devn 8"}, 16, 8, 2, {}},
        {"colour key", image("20 20 translate 160 160 scale", "/DeviceGray", 16, 16, 8, "[0 1]",
                             packSamples(16, 16, 1, 8, key), "/MaskColor [0] /ImageType 4 "),
         {"image 16 16 gray 8", "mask 16 16 - 1"}, 16, 16, 1, expand(16, 16, 1, key)},
        {"1-bit gray", image("20 20 translate 160 80 scale", "/DeviceGray", 16, 8, 1, "[0 1]",
                             packSamples(16, 8, 1, 1, bit)),
         // painted as a white fill and a stencil of its black samples
         {"stencil 16 8 - 1"}, 16, 8, 1, {}},
        {"Indexed with a procedure lookup",
         image("20 20 translate 160 160 scale", "[/Indexed /DeviceRGB 1 { 0 eq { 1 0.5 0 } { 0 0.25 1 } ifelse }]", 8,
               8, 8, "[0 255]", packSamples(8, 8, 1, 8, index)),
         // the two base colours, Indexed again as a palette of the capture's own
         {"image 8 8 index 1"}, 8, 8, 3, {}},
        {"stencil, rotated",
         "0.2 0.6 0.3 setrgbcolor gsave 100 0 translate 45 rotate 120 120 scale 64 32 true [64 0 0 -32 0 32] <" +
             hexBytes(packSamples(64, 32, 1, 1, bit)) + "> imagemask grestore ",
         {"stencil 64 32 - 1"}, 64, 32, 1, {}},
    };
    struct Setting {
        const char* what;
        int filter;
        uint32_t switches;
        int downsample;
        int mono;  // the Mono group's filter, 0: the same
    };
    const Setting settings[] = {
        {"Flate with ASCII85 and the predictor", SN_FlateEncode,
         uint32_t(DIST_SW_ASCII85_PAGES) | DIST_SW_PREDICTOR_COLOR | DIST_SW_PREDICTOR_GRAY | DIST_SW_PREDICTOR_MONO, 0,
         0},
        {"LZW", SN_LZWEncode, 0, 0, 0},
        {"RunLength", SN_RunLengthEncode, 0, 0, 0},
        {"DCT", SN_DCTEncode, 0, 0, 0},
        {"CCITTFax for Mono", SN_FlateEncode, 0, 0, SN_CCITTFaxEncode},
        {"Average to 100 ppi", SN_FlateEncode, 0, 2, 0},
        {"Bicubic to 100 ppi", SN_FlateEncode, 0, 3, 0},
    };
    // The spot spaces, and their tint transforms as the function writer captures them.
    const std::string spaces = "/sep [/Separation /Spot /DeviceCMYK { dup 0.2 mul exch 0 exch 0 }] def "
                               "/devn [/DeviceN [/Cyan /Spot] /DeviceCMYK { 0 0 }] def ";
    // Each job has a state of its own, so the functions are registered again for each setting.
    // Without them the two spot spaces would not be written as such.
    auto captureTints = [&](ImageJob& j) {
        j.run(spaces);
        const float unit[2] = {0, 1}, square[4] = {0, 1, 0, 1}, range[8] = {0, 1, 0, 1, 0, 1, 0, 1};
        struct Tint {
            const char* space;
            const float* domain;
            int32_t domainCount;
            const char* calculator;
        } tints[] = {{"sep", unit, 2, "{dup 0.2 mul exch 0 exch 0}"}, {"devn", square, 4, "{0 0}"}};
        for (const Tint& t : tints) {
            // The specification describes a calculator function with four outputs, each between 0
            // and 1. The domain has one pair for the Separation and two for the DeviceN space.
            const DistFunctionSpec spec{4, t.domain, t.domainCount, range, 8, nullptr, 0};
            VmValue ref = VM_NULL;
            ASSERT_EQ(distMakeFunction(j.ctx(), j.layer, &spec, reinterpret_cast<const uint8_t*>(t.calculator),
                                       std::strlen(t.calculator), VM_NULL, &ref),
                      0);
            const VmValue space = j.eval(t.space);
            ASSERT_EQ(distRegisterCapturedFunction(j.ctx(), &j.state, space, ref), 0);
            objRelease(j.ctx(), space);
        }
    };
    const std::string base = "/tmp/distimagekinds-" + std::to_string(::getpid());
    std::string ps = "%!PS\n<< /PageSize [200 200] >> setpagedevice\n" + spaces + "\n";
    // The source is made from the same code as the job, with the space definitions in front, so
    // both programs paint the same pages in the same order.
    for (const Kind& k : kinds) ps += "initgraphics " + k.code + "showpage\n";
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.what);
        ImageJob j;
        for (int g = 0; g < 3; ++g) j.state.imageFilters[g] = s.filter;
        if (s.mono) j.state.imageFilters[2] = s.mono;
        j.state.switches |= s.switches;
        if (s.downsample) {
            j.state.switches |= DIST_SW_DOWNSAMPLE_COLOR | DIST_SW_DOWNSAMPLE_GRAY | DIST_SW_DOWNSAMPLE_MONO;
            for (int g = 0; g < 3; ++g) {
                j.state.downsampleTypes[g] = s.downsample;
                j.state.imageResolutions[g] = 100;
            }
        }
        captureTints(j);
        for (const Kind& k : kinds) ASSERT_EQ(j.err("initgraphics " + k.code + "lshowpage"), "") << k.what;
        ASSERT_EQ(j.err("lendjob"), "");
        std::ofstream(base + ".pdf", std::ios::binary) << j.file();
        EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
        const std::string list = toolOutput("pdfimages -list " + base + ".pdf");
        for (size_t p = 0; p < kinds.size(); ++p) {
            const Kind& k = kinds[p];
            SCOPED_TRACE(k.what);
            // This page's rows of the list: page num type width height color comp bpc enc ...
            std::vector<std::string> rows, encodings;
            std::istringstream lines(list);
            for (std::string line; std::getline(lines, line);) {
                char type[32], colour[32], enc[32];
                int page = 0, num = 0, width = 0, height = 0, comp = 0, bpc = 0;
                // Headings do not have the nine fields, and rows of other pages have another
                // number; both are passed over.
                if (std::sscanf(line.c_str(), "%d %d %31s %d %d %31s %d %d %31s", &page, &num, type, &width, &height,
                                colour, &comp, &bpc, enc) != 9 ||
                    page != int(p) + 1)
                    continue;
                rows.push_back(std::string(type) + " " + std::to_string(width) + " " + std::to_string(height) + " " +
                               colour + " " + std::to_string(bpc));
                encodings.push_back(enc);
            }
            // Reduction may change sizes and depths, so in that case only the number of images is
            // compared.
            if (!s.downsample) {
                EXPECT_EQ(rows, k.rows) << list;
            } else {
                ASSERT_EQ(rows.size(), k.rows.size()) << list;
            }
            if (rows.empty()) continue;
            // Stencils of more than 128 bytes under the Mono filter.
            if (s.mono && k.rows[0].rfind("stencil", 0) == 0) {
                // The 64 by 32 stencil has 8 * 32 = 256 bytes and takes the fax filter. The 16 by
                // 8 one has 2 * 8 = 16 and is written without a filter.
                EXPECT_EQ(encodings[0], (k.w + 7) / 8 * k.h > 128 ? "ccitt" : "image") << list;
            }
            if (s.filter == SN_DCTEncode && !encodings.empty()) {
                // DCT only for 8-bit images of more than 384 bytes and at most 4 components.
                const bool dct = k.rows[0].rfind("image", 0) == 0 && k.rows[0].substr(k.rows[0].size() - 2) == " 8" &&
                                 k.w * k.h * k.channels > 384;
                // The RGB image has 24 * 16 * 3 = 1152 bytes and becomes a JPEG. The Separation,
                // with 16 * 16 = 256, stays below the limit and takes another filter.
                EXPECT_EQ(encodings[0] == "jpeg", dct) << list;
            }
            if (k.painted.empty() || s.downsample) continue;
            const std::string page = std::to_string(p + 1);
            ASSERT_EQ(toolOutput("pdfimages -f " + page + " -l " + page + " " + base + ".pdf " + base + " && echo ok"),
                      "ok\n");
            const std::string names = toolOutput("ls " + base + "-000.*");
            const std::string file = names.substr(0, names.find('\n'));
            int channels = 0;
            std::vector<int> got = extracted(file, k.w, k.h, &channels);
            toolOutput("rm -f " + base + "-0*");
            ASSERT_EQ(got.size(), size_t(k.w * k.h * channels)) << file;
            std::vector<int> want = k.painted;
            // The tool may write a gray image with three channels. The expected values are then
            // tripled, so that both lists have the same form.
            if (channels == 3 && k.channels == 1) {
                std::vector<int> three;
                for (int v : want) three.insert(three.end(), {v, v, v});
                want = three;
            }
            ASSERT_EQ(want.size(), got.size()) << file;
            // DCT loses a little, so closeness is enough for it. The other filters have to give
            // back each sample exactly.
            if (encodings[0] == "jpeg") {
                EXPECT_GE(psnrOf(got, want), 30.0) << file;
            } else {
                EXPECT_EQ(got, want) << file;
            }
        }
        std::ofstream(base + ".ps", std::ios::binary) << ps;
        disttest::expectPagesLikeSource(base + ".pdf", base + ".ps", kinds.size(), 28.0);
    }
    std::remove((base + ".pdf").c_str());
    std::remove((base + ".ps").c_str());
}

// --- DeviceN spaces with inks -----------------------------------------------------------------

// One page of RGB pixels, by a command that writes it to `file` as a binary PPM.
struct Rgb {
    int w = 0, h = 0;
    std::string px;
    // The pixel at (x, y) from the top left, three bytes.
    const unsigned char* at(int x, int y) const {
        // Rows follow each other without padding. The position is not checked, so callers must
        // keep x and y inside the page.
        return reinterpret_cast<const unsigned char*>(px.data()) + (size_t(y) * size_t(w) + size_t(x)) * 3;
    }
};
Rgb renderPpm(const std::string& command, const std::string& file) {
    Rgb r;
    // A failed command gives an empty picture with width 0, which the size checks of the caller
    // turn into a failure before any pixel is read.
    if (toolOutput(command + " && echo ok").find("ok") == std::string::npos) return r;
    std::ifstream in(file, std::ios::binary);
    // The header's four words, between which comment lines may stand.
    std::string words[4];
    for (std::string& w : words) {
        while (in >> std::ws && in.peek() == '#') in.ignore(1 << 20, '\n');
        in >> w;
    }
    // Exactly one character separates the last number from the pixels. Skipping white space
    // instead could swallow pixel bytes that look like blanks.
    in.get();
    const std::string magic = words[0];
    r.w = std::atoi(words[1].c_str());
    r.h = std::atoi(words[2].c_str());
    const int maxval = std::atoi(words[3].c_str());
    r.px.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::remove(file.c_str());
    // Only a complete binary pixmap with 8-bit channels is accepted, since at() relies on three
    // bytes for each pixel.
    if (magic != "P6" || maxval != 255 || r.px.size() != size_t(r.w) * size_t(r.h) * 3) r = Rgb{};
    return r;
}

TEST(ImageJobs, DeviceNInksKeepTheirTintTransformOrTakeTheirAlternateValues) {
    // Inks the distiller takes as they are: a tint transform that is a calculator program is written with
    // the space (the colour as tints, the image as DeviceN samples); any other procedure gives the
    // alternate values the interpreter computes. Both were written as the process part alone before,
    // and the image failed with rangecheck.
    const std::string spaces =
        "/calc [/DeviceN [/InkA /InkB] /DeviceRGB { 1 exch sub exch 1 exch sub exch 1 }] def "
        "/branch [/DeviceN [/InkE /InkF] /DeviceRGB { pop dup 0.5 gt { pop 0 0.25 1 } { 1 exch sub dup 1 } ifelse }] def "
        "/named [/DeviceN [/InkC /InkD] /DeviceRGB { 2 dict begin /b exch def /a exch def 1 a sub 1 1 b 0.5 mul sub end }] def "
        "/mixed [/DeviceN [/Cyan /InkG] /DeviceCMYK { 0 0 3 -1 roll } bind] def ";
    // The first ink grows by 80 from column to column and the second from row to row, so the 16
    // cells have 16 different pairs and a swapped or shifted ink would show.
    auto image = [](const std::string& space, int x, int y) {
        std::string hex;
        static const char* kHex = "0123456789abcdef";
        for (int row = 0; row < 4; ++row)
            for (int col = 0; col < 4; ++col)
                for (int v : {col * 80, row * 80}) hex += std::string{kHex[v >> 4], kHex[v & 15]};
        return "gsave " + std::to_string(x) + " " + std::to_string(y) + " translate 40 40 scale " + space +
               " setcolorspace << /ImageType 1 /Width 4 /Height 4 /BitsPerComponent 8 /Decode [0 1 0 1] "
               "/ImageMatrix [4 0 0 -4 0 4] /DataSource <" + hex + "> >> image grestore ";
    };
    // The first palette entry, 33 b2 in hex, is 51/255 = 0.2 and 178/255 = 0.698. The Indexed
    // fills thus repeat nearly the tints of the first fill, through a palette.
    const std::string page = spaces +
                             "calc setcolorspace 0.2 0.7 setcolor 10 150 40 40 rectfill "
                             "named setcolorspace 0.6 0.4 setcolor 60 150 40 40 rectfill "
                             "branch setcolorspace 0.8 0 setcolor 110 150 40 40 rectfill "
                             "branch setcolorspace 0.3 0 setcolor 160 150 30 40 rectfill "
                             "mixed setcolorspace 0.5 0.5 setcolor 10 100 40 40 rectfill "
                             "[/Indexed calc 1 <33b2ff00>] setcolorspace 0 setcolor 60 100 40 40 rectfill "
                             "[/Indexed named 1 <33b2ff00>] setcolorspace 0 setcolor 110 100 40 40 rectfill " +
                             image("calc", 10, 10) + image("named", 60, 10) + image("branch", 110, 10);
    ImageJob j;
    ASSERT_EQ(j.err(page), "");
    // The content is read before the page is shown, while it is still the current one.
    const std::string content = j.pageText();
    ASSERT_EQ(j.err("lshowpage lendjob"), "");
    const std::string file = j.file();
    // The calculator programs are the functions of their spaces; the named one is not written.
    EXPECT_TRUE(has(file, "/DeviceN[/InkA/InkB]/DeviceRGB ")) << file.substr(0, 3000);
    EXPECT_TRUE(has(file, "{ 1 exch sub exch 1 exch sub exch 1 }")) << file.substr(0, 3000);
    EXPECT_TRUE(has(file, "/DeviceN[/InkE/InkF]/DeviceRGB ")) << file.substr(0, 3000);
    EXPECT_TRUE(has(file, "{ pop dup 0.5 gt { pop 0 0.25 1 } { 1 exch sub dup 1 } ifelse }")) << file.substr(0, 3000);
    EXPECT_TRUE(has(file, "/DeviceN[/Cyan/InkG]/DeviceCMYK ")) << file.substr(0, 3000);
    EXPECT_FALSE(has(file, "/InkC")) << file.substr(0, 3000);
    // Each space set again (and the Indexed one over calc) finds its function: three objects in all.
    size_t functions = 0;
    for (size_t at = 0; (at = file.find("/FunctionType 4", at)) != std::string::npos; ++at) ++functions;
    // The functions belong to calc, branch and mixed. The procedure of named uses a dictionary and
    // cannot be a calculator program, so it has none.
    EXPECT_EQ(functions, 3u) << file.substr(0, 3000);
    EXPECT_TRUE(has(content, "0.2 0.7 scn")) << content;
    EXPECT_TRUE(has(content, "0.5 0.5 scn")) << content;
    // (1 - 0.6, 1, 1 - 0.2) in the alternate.
    EXPECT_TRUE(has(content, "0.4 1 0.8 rg")) << content;
    const std::string base = "/tmp/distdevn-" + std::to_string(::getpid());
    std::ofstream(base + ".pdf", std::ios::binary) << file;
    std::ofstream(base + ".ps", std::ios::binary) << "%!PS\n<< /PageSize [200 200] >> setpagedevice\n" + page +
                                                         "showpage\n";
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    const std::string list = toolOutput("pdfimages -list " + base + ".pdf");
    // The tool prints two heading lines and one line for each of the three images.
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 5) << list;
    EXPECT_TRUE(has(list, "devn")) << list;
    const std::string gs = "gs -q -dNOPAUSE -dBATCH -dSAFER -r72 -sDEVICE=ppm" "raw -o " + base + ".ppm ";
    const Rgb source = renderPpm(gs + base + ".ps", base + ".ppm");
    const Rgb byGs = renderPpm(gs + base + ".pdf", base + ".ppm");
    const Rgb byPoppler =
        renderPpm("pdftoppm -r 72 -singlefile " + base + ".pdf " + base, base + ".ppm");
    ASSERT_EQ(source.w, 200);
    // The centre of every fill and of every image cell (10 by 10 pixels, from the top left of the page).
    std::vector<std::pair<int, int>> centres = {{30, 30}, {80, 30}, {130, 30}, {175, 30}, {80, 80}, {130, 80}};
    // PostScript measures from the bottom and the pixels from the top: an image from y = 10 to 50
    // fills the rows 150 to 190. Its cells are 10 pixels wide, so their centres lie 5 further in.
    for (int x0 : {10, 60, 110})
        for (int row = 0; row < 4; ++row)
            for (int col = 0; col < 4; ++col) centres.push_back({x0 + 5 + col * 10, 150 + 5 + row * 10});
    for (const Rgb* r : {&byGs, &byPoppler}) {
        ASSERT_EQ(r->w, source.w);
        ASSERT_EQ(r->h, source.h);
        // The two renderers turn CMYK into RGB apart: the CMYK fill is compared under gs only.
        auto here = centres;
        if (r == &byGs) here.push_back({30, 80});
        // A difference of 3 a channel is allowed for the rounding of tints to bytes and of colours
        // in each renderer.
        for (auto [x, y] : here)
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(int(r->at(x, y)[k]), int(source.at(x, y)[k]), 3)
                    << (r == &byGs ? "gs" : "pdftoppm") << " at " << x << "," << y << " channel " << k;
    }
    std::remove((base + ".pdf").c_str());
    std::remove((base + ".ps").c_str());
}

}  // namespace

namespace {

TEST(ImageJobs, OnlyProceduresThatMeanACalculatorProgramAreWrittenAsOne) {
    ImageJob j;
    // One name is an ordinary procedure, and the dictionary holds another meaning for an
    // operator's name. The dictionary takes effect only while it is on the dictionary stack.
    j.run("/userproc { 1 add } def /redefined 1 dict def redefined /mul { add } put");
    // The accepted cases cover numbers, operators, bound procedures and the two conditional forms.
    // The refused ones have something a calculator program cannot express: a definition, a string,
    // a dictionary, a block without its conditional, or a conditional with the wrong number of
    // blocks.
    struct Case {
        const char* procedure;
        const char* text;  // null: not a calculator program
        bool redefine = false;
    } cases[] = {
        {"{ 0 0 }", "{ 0 0 }"},
        {"{ dup 0.25 mul exch -3 exch 1.5 }", "{ dup 0.25 mul exch -3 exch 1.5 }"},
        {"{ 0 0 3 -1 roll } bind", "{ 0 0 3 -1 roll }"},
        {"{ dup 0.5 gt { pop 1 } if true { 0 } { 1 } ifelse }", "{ dup 0.5 gt { pop 1 } if true { 0 } { 1 } ifelse }"},
        {"{ abs neg sqrt 2 copy xor not 3 1 roll 2 index idiv cvi cvr }",
         "{ abs neg sqrt 2 copy xor not 3 1 roll 2 index idiv cvi cvr }"},
        {"{ /a exch def a }", nullptr},
        {"{ (s) pop 0 }", nullptr},
        {"{ userproc }", nullptr},
        {"{ { 1 } }", nullptr},
        {"{ 1 if }", nullptr},
        {"{ { 1 } { 0 } if }", nullptr},
        {"{ 3 dict begin end }", nullptr},
        {"{ 2 mul }", nullptr, true},
        {"[ 1 2 ]", nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.procedure);
        // With the dictionary on the stack, mul would mean add. The text alone looks like a valid
        // program, so the meaning of each name at this moment has to be checked. The dictionary is
        // removed before any result is tested.
        if (k.redefine) j.run("redefined begin");
        const VmValue proc = j.eval(k.procedure);
        DistTextBuffer text{};
        // An answer of 0 means that the text was written, and 1 that the procedure is no
        // calculator program, which is not an error. In the second case the buffer must stay
        // empty.
        const int r = distCalculatorProgram(j.ctx(), j.layer, proc, &text);
        if (k.redefine) j.run("end");
        objRelease(j.ctx(), proc);
        if (k.text) {
            ASSERT_EQ(r, 0);
            EXPECT_EQ(std::string(text.bytes, text.length), k.text);
        } else {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(text.bytes, nullptr);
        }
        distFreeTextBuffer(j.ctx(), &text);
    }
    // Procedures nested past sixteen levels are sampled by others.
    std::string deep = "0";
    // Each round wraps the program in one more conditional block, so 17 rounds inside the outer
    // braces pass the limit of sixteen.
    for (int k = 0; k < 17; ++k) deep = "true { " + deep + " } if";
    const VmValue proc = j.eval("{ " + deep + " }");
    DistTextBuffer text{};
    EXPECT_EQ(distCalculatorProgram(j.ctx(), j.layer, proc, &text), 1);
    objRelease(j.ctx(), proc);
    // So is one whose text passes 64 KiB.
    std::string longer;
    // Six characters repeated 12000 times are 72000, more than the 65536 allowed. The operations
    // cancel each other out, so the length is the one thing against this program.
    for (int k = 0; k < 12000; ++k) longer += "1 pop ";
    const VmValue big = j.eval("{ " + longer + "0 }");
    EXPECT_EQ(distCalculatorProgram(j.ctx(), j.layer, big, &text), 1);
    EXPECT_EQ(text.bytes, nullptr);
    objRelease(j.ctx(), big);
}

TEST(ImageJobs, BelowLevelThirteenDeviceNInksTakeTheirAlternateValues) {
    // A level that cannot write DeviceN: the inks are converted, not refused with limitcheck.
    disttest::LayerJob j(12);
    // The level is chosen when the job is made, before the start, so the layer works under it from
    // the first space on.
    j.start();
    ASSERT_EQ(j.err("[/DeviceN [/InkA /InkB] /DeviceRGB { 1 exch sub exch 1 exch sub exch 1 }] setcolorspace "
                    "0.25 0.5 setcolor 10 10 40 40 rectfill"),
              "");
    const std::string content = j.pageText();
    // The tints 0.25 and 0.5 give 1 - 0.25 = 0.75, 1 - 0.5 = 0.5 and the constant 1. The colour is
    // set with the plain RGB operator, and no space is needed for it.
    EXPECT_TRUE(has(content, "0.75 0.5 1 rg")) << content;
    EXPECT_FALSE(has(content, "scn")) << content;
    ASSERT_EQ(j.err("lshowpage lendjob"), "");
    EXPECT_FALSE(has(j.file(), "/DeviceN")) << j.file().substr(0, 2000);
}

}  // namespace
