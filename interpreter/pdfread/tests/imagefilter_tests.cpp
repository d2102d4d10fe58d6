// Images whose data need the JPX and JBIG2 filters, through the recording
// device: a JPX image takes its depth (and, without /ColorSpace, its space
// and Decode) from /JPXVals, its in-data soft mask goes through the same
// dialogue with the transparency devices as an /SMask stream, an Indexed
// space gets the raw indices; JBIG2 images and image masks read their
// /JBIG2Globals stream as a file, afresh at every use.
#include <gtest/gtest.h>

#include <cstring>

#include "colourops.h"
#include "faxfixtures.h"
#include "graphics.h"
#include "jbig2gen.h"
#include "jpxfixtures.h"
#include "pdftest.h"
#include "testbytes.h"

using pdftest::onePage;
using pdftest::PdfJob;
namespace fx = KPL::test::jpx;
namespace jb = KPL::test::jbig2;
namespace fax = KPL::test::fax;

namespace {

// Runs one-page PDFs through a recording device and compares the image lines of the trace with
// samples known beforehand. Each test builds image data from a known bitmap or pattern, wraps it
// in a page, and hands it to runPage or, in the damage test, to a PdfJob of its own; imagesOf then
// cuts the trace into one record per painted image. What the reader asks of the devices goes to
// record, which answers and takes notes through the globals gSeen and gAnswer. Both must be set
// before the page runs, and gSeen must point to a live Seen until it has finished.
struct Image {
    std::string begin;  // the imagebegin line
    std::string rows;   // every imagedata row, hexadecimal, concatenated
};
// The images of a trace, in order.
std::vector<Image> imagesOf(const std::string& trace) {
    // The scan relies on the trace's order: an imagebegin line, then imagedata lines, then
    // imageend. Rows are taken only from positions before the imageend, so they can't be credited
    // to the image before.
    std::vector<Image> out;
    size_t at = 0;
    while ((at = trace.find("imagebegin ", at)) != std::string::npos) {
        Image im;
        const size_t eol = trace.find('\n', at);
        im.begin = trace.substr(at, eol - at);
        size_t end = trace.find("imageend", eol);
        // An image the trace never closes takes everything up to the end of the trace, and the
        // outer loop then stops because nothing is left to search.
        if (end == std::string::npos) end = trace.size();
        for (size_t d = trace.find("imagedata rows=", eol); d != std::string::npos && d < end;
             d = trace.find("imagedata rows=", d + 1)) {
            // 15 is the length of "imagedata rows=", so the search starts at the row count and
            // finds the space after it, where the hexadecimal begins. If that space lies beyond
            // the line's end, the line has no data and is skipped.
            const size_t sp = trace.find(' ', d + 15);
            const size_t le = trace.find('\n', d);
            if (sp == std::string::npos || sp > le) continue;
            // Keeping only hexadecimal digits drops separators between the bytes or rows, so the
            // result can be compared with hexOf output as one string.
            for (char c : trace.substr(sp + 1, le - sp - 1))
                if (std::isxdigit(uint8_t(c))) im.rows += c;
        }
        out.push_back(im);
        // Going on from the imageend, not from the next character, lets each image be counted
        // once.
        at = end;
    }
    return out;
}

std::string hexOf(const std::string& bytes) { return KPL::test::hexOf(bytes); }

// What record noted during one page: how often code 0x1400B came, and the values sent with code
// 0x14006 in order of arrival.
struct Seen {
    int asked = 0;
    std::vector<int32_t> notices;
};
// A plain pointer and an int, because record has no parameter for a test's own state. record
// dereferences gSeen without a test, so a job that uses record has to run between setting it and
// clearing it.
Seen* gSeen = nullptr;
int gAnswer = 0;
// Stands in for the devices' side of the dialogue. Code 0x1400B gets the answer the test chose,
// which decides whether the reader goes on to paint a soft mask itself; other codes get 0.
int record(PdfJob*, int code, void* block, size_t size) {
    if (code == 0x1400B) {
        ++gSeen->asked;
        return gAnswer;
    }
    // A block that is not four bytes long is not read; it is noted as -99, a value no test
    // expects, so a wrong size shows up as a mismatch in the notices.
    if (code == 0x14006) gSeen->notices.push_back(size == 4 ? *static_cast<int32_t*>(block) : -99);
    return 0;
}

// Holds copies of the trace and the error text, so that they can be checked after runPage has
// destroyed its job.
struct Ran {
    std::string trace, error;
    Seen seen;
};
// Page 1 through the recording device, with the transparency devices when asked.
Ran runPage(const std::string& pdf, bool transparency = false, int answer = 0) {
    Ran r;
    // Set before the job exists, so anything record notes lands in the result being built.
    gSeen = &r.seen;
    gAnswer = answer;
    PdfJob job;
    job.installShfillTracer();
    // The bridge's colour converters pass the samples on (Indexed images need one).
    for (const char* n : {"@frontcie2base", "@cie2base", "@csd2base", "@ind2base", "@frontind2base"})
        EXPECT_EQ(devRegisterDescriptor(job.ctx(), n, &kDevDomPassThrough2Base), 0);
    if (transparency) {
        // The three names are registered with the descriptor of @nullfilter. Here it is their
        // presence that matters: the soft mask test expects no question at all when they are
        // absent.
        for (const char* n : {"@transparencyfront", "@transparency", "@transparencyfront2"})
            EXPECT_EQ(devRegisterDescriptor(job.ctx(), n, devFindDescriptor(job.ctx(), "@nullfilter")), 0);
    }
    // Must be in place before the page runs, or the questions would not reach record.
    job.answer = record;
    job.runPage(pdf);
    r.trace = job.trace;
    r.error = job.lastError();
    // The failing command is added only when there is an error, so tests can still compare with an
    // empty string for success.
    if (!r.error.empty()) r.error += " in " + job.job().errorEntry("command");
    // r is a local, so the global must not go on pointing into it after the return.
    gSeen = nullptr;
    return r;
}

// 8-bit samples as the filter gives them (depth 8), hexadecimal.
std::string samplesHex(const fx::Samples& s, const std::vector<uint32_t>& comps) {
    // Samples are interleaved row by row, in the order of comps: {0, 1, 2} gives the colour of an
    // RGBA pattern and {3} its alpha alone. The cast to char keeps one byte a sample, so this
    // holds for depths up to 8.
    std::string b;
    for (uint32_t y = 0; y < s.height; ++y)
        for (uint32_t x = 0; x < s.width; ++x)
            for (uint32_t c : comps) b += char(s.at(x, y, c));
    return hexOf(b);
}

}  // namespace

// Each file is compressed from samples the test keeps, so the traced rows can be compared byte for
// byte with what went in. One dictionary says 4 bits where the data have 8, and 8 is expected in
// the trace.
TEST(PdfImageFilters, JpxImagesTakeTheirDepthAndSpaceFromTheData) {
    fx::TempDir dir;
    const fx::Samples rgb = fx::pattern(13, 5, 3, 8, 1);
    const std::string rgbFile = fx::compress(dir, "in.ppm", fx::pnmOf(rgb), "out.jp2", "-n 2");
    const fx::Samples gray = fx::pattern(11, 4, 1, 8, 2);
    const std::string grayFile = fx::compress(dir, "in.pgm", fx::pnmOf(gray), "out.j2k", "-n 2");
    fx::Samples idx = fx::pattern(9, 3, 1, 8, 3);
    // Brings the samples into 0 to 3, since the palette added below has four entries and the
    // Indexed spaces have a high value of 3.
    for (int32_t& v : idx.v) v %= 4;
    const std::string paletteFile = fx::withPalette(fx::compress(dir, "in.pgm", fx::pnmOf(idx), "out.jp2", "-n 2"),
                                                    {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF});
    const std::string labFile = fx::withColourBox(rgbFile, fx::enumeratedColour(14));
    // The cases embed these files as stream data, so the test stops here if one could not be made.
    ASSERT_FALSE(rgbFile.empty() || grayFile.empty() || paletteFile.empty());
    struct Case {
        const char* name;
        std::string entries;
        std::string data;
        std::string begin;  // the start of the imagebegin line
        std::string rows;
    };
    // The Indexed lookup string holds the same four colours as the file's palette: red, green,
    // blue, white. With /ColorSpace the rows must be the one-byte indices; without it the space
    // must be DeviceRGB, three bytes a pixel.
    const Case cases[] = {
        {"no /ColorSpace, no /BitsPerComponent", "/Width 13 /Height 5", rgbFile, "imagebegin kind=1 bpc=8 size=13x5 DeviceRGB",
         samplesHex(rgb, {0, 1, 2})},
        {"a depth of its own is replaced", "/Width 11 /Height 4 /ColorSpace /DeviceGray /BitsPerComponent 4", grayFile,
         "imagebegin kind=1 bpc=8 size=11x4 DeviceGray", samplesHex(gray, {0})},
        {"an Indexed space gets the indices",
         "/Width 9 /Height 3 /ColorSpace [/Indexed /DeviceRGB 3 <ff000000ff000000ffffffff>]", paletteFile,
         "imagebegin kind=1 bpc=8 size=9x3 [Indexed", samplesHex(idx, {0})},
        {"a /DecodeParms of the file's does not take the painting's parameters",
         "/Width 9 /Height 3 /ColorSpace [/Indexed /DeviceRGB 3 <ff000000ff000000ffffffff>] /DecodeParms << /Colors 3 >>",
         paletteFile, "imagebegin kind=1 bpc=8 size=9x3 [Indexed", samplesHex(idx, {0})},
        {"without the space the palette applies", "/Width 9 /Height 3", paletteFile,
         "imagebegin kind=1 bpc=8 size=9x3 DeviceRGB", ""},
        {"a Lab space of the data", "/Width 13 /Height 5", labFile, "imagebegin kind=1 bpc=8 size=13x5", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In these object strings the dictionary's entries stand before the bar and the raw data
        // after it.
        const Ran r = runPage(onePage("q 13 0 0 5 0 0 cm /Im Do Q", "/XObject << /Im 10 0 R >>",
                                      {{10, "stream:/Type /XObject /Subtype /Image /Filter /JPXDecode " + c.entries + "|" + c.data}}));
        EXPECT_EQ(r.error, "") << r.trace;
        const std::vector<Image> images = imagesOf(r.trace);
        ASSERT_EQ(images.size(), 1u) << r.trace;
        // rfind with position 0 can match only at the start, so this tests for a prefix; the rest
        // of the imagebegin line is left open.
        EXPECT_EQ(images[0].begin.rfind(c.begin, 0), 0u) << images[0].begin;
        // Empty rows mean the case checks the imagebegin line only. The palette's rows are checked
        // below; those of the Lab image are not.
        if (!c.rows.empty()) { EXPECT_EQ(images[0].rows, c.rows); }
    }
    // The palette applied: each index's colour.
    {
        const Ran r = runPage(onePage("/Im Do", "/XObject << /Im 10 0 R >>",
                                      {{10, "stream:/Subtype /Image /Width 9 /Height 3 /Filter [/JPXDecode]|" + paletteFile}}));
        static const char* const kColours[] = {"ff0000", "00ff00", "0000ff", "ffffff"};
        std::string expected;
        // Each index becomes six digits: the indices 2, 0 give "0000ffff0000". A palette that was
        // skipped would give two digits an index instead.
        for (int32_t v : idx.v) expected += kColours[v];
        const std::vector<Image> images = imagesOf(r.trace);
        ASSERT_EQ(images.size(), 1u) << r.trace;
        EXPECT_EQ(images[0].rows, expected);
    }
}

// The same RGBA file is painted under each setting, so differences in the questions, notices and
// images come from /SMaskInData, the registered devices and the answer alone.
TEST(PdfImageFilters, AJpxSoftMaskInTheDataTakesTheSoftMaskDialogue) {
    fx::TempDir dir;
    const fx::Samples rgba = fx::pattern(7, 3, 4, 8, 5);
    // The source is a PNG because the fourth component has to reach the file as alpha.
    const std::string file = fx::compress(dir, "in.png", fx::pngOf(rgba), "out.jp2", "-n 1");
    ASSERT_FALSE(file.empty());
    struct Case {
        const char* name;
        std::string entries;
        bool transparency;
        // What record returns to the question: VM_NOTHANDLED leaves the mask to the reader, and 0
        // means the devices take it, so that only the colour image is painted. Where nothing is
        // asked the value has no effect.
        int answer;
        int asked;
        // The values 1 and then 0 are expected only where the reader paints the mask; in the other
        // cases the list stays empty.
        std::vector<int32_t> notices;
        size_t images;  // the mask painted by the reader as an image before the image (and the matte colour)
    };
    const Case cases[] = {
        {"the reader paints it", "/SMaskInData 1", true, VM_NOTHANDLED, 1, {1, 0}, 2},
        // Premultiplied samples: one pixel of the matte colour comes between the mask and the image.
        {"premultiplied, the reader paints it", "/SMaskInData 2", true, VM_NOTHANDLED, 1, {1, 0}, 3},
        {"the devices take it", "/SMaskInData 1", true, 0, 1, {}, 1},
        {"no transparency devices", "/SMaskInData 1", false, VM_NOTHANDLED, 0, {}, 1},
        {"no soft mask in the data", "", true, VM_NOTHANDLED, 0, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ran r = runPage(onePage("q 7 0 0 3 0 0 cm /Im Do Q", "/XObject << /Im 10 0 R >>",
                                      {{10, "stream:/Subtype /Image /Width 7 /Height 3 /Filter /JPXDecode " + c.entries +
                                                "|" + file}}),
                              c.transparency, c.answer);
        EXPECT_EQ(r.error, "") << r.trace;
        EXPECT_EQ(r.seen.asked, c.asked);
        EXPECT_EQ(r.seen.notices, c.notices);
        const std::vector<Image> images = imagesOf(r.trace);
        // An assertion that stops the test, because the checks below index into images by the
        // expected count.
        ASSERT_EQ(images.size(), c.images) << r.trace;
        // The colour image is the last; the mask, when painted here, is gray with the alpha samples.
        EXPECT_EQ(images.back().rows, samplesHex(rgba, {0, 1, 2}));
        // The order is fixed: the mask first, then for premultiplied data the 1x1 matte image,
        // then the colour image. The colour rows are the stored samples in all cases, with no
        // division by alpha even under /SMaskInData 2.
        if (c.images >= 2) {
            EXPECT_EQ(images[0].begin.rfind("imagebegin kind=1 bpc=8 size=7x3 DeviceGray", 0), 0u) << images[0].begin;
            EXPECT_EQ(images[0].rows, samplesHex(rgba, {3}));
        }
        if (c.images == 3) { EXPECT_EQ(images[1].begin.rfind("imagebegin kind=1 bpc=8 size=1x1 DeviceRGB", 0), 0u) << images[1].begin; }
    }
}

// The same expected bitmap serves for an image and for a mask, with /DecodeParms once as a
// dictionary and once as an array of one.
TEST(PdfImageFilters, Jbig2ImagesAndMasksReadTheirGlobals) {
    const std::vector<jb::Case> cases = jb::cases();
    const jb::Case* withGlobals = nullptr;
    const jb::Case* mmr = nullptr;
    for (const jb::Case& c : cases) {
        // There is no break, so the last case with globals wins. Both pointers refer into the
        // vector cases, which therefore has to outlive the table.
        if (!c.globals.empty()) withGlobals = &c;
        if (c.name == "mmr") mmr = &c;
    }
    ASSERT_TRUE(withGlobals && mmr);
    struct Case {
        const char* name;
        const jb::Case* stream;
        std::string entries;
    };
    // A 1-bit gray image paints as a mask of its black pixels, as a mask
    // does: the trace's mask rows have 1 where black goes, JBIG2's own bits.
    const Case table[] = {
        {"an image with globals", withGlobals, "/ColorSpace /DeviceGray /BitsPerComponent 1 /DecodeParms << /JBIG2Globals 11 0 R >>"},
        {"a mask with globals", withGlobals, "/ImageMask true /DecodeParms [<< /JBIG2Globals 11 0 R >>]"},
        {"an image, MMR data", mmr, "/ColorSpace /DeviceGray /BitsPerComponent 1"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        const jb::Bitmap& b = c.stream->expected;
        // Carries the /Height key between the two numbers, as the text is pasted in after "/Width
        // ".
        const std::string size = std::to_string(b.width) + " /Height " + std::to_string(b.height);
        // Twice: the globals are read again for the second use.
        const Ran r = runPage(onePage("/Im Do /Im Do", "/XObject << /Im 10 0 R >>",
                                      {{10, "stream:/Subtype /Image /Width " + size + " /Filter /JBIG2Decode " + c.entries +
                                                "|" + c.stream->page},
                                       {11, "stream:|" + c.stream->globals}}));
        EXPECT_EQ(r.error, "") << r.trace;
        const std::vector<Image> images = imagesOf(r.trace);
        ASSERT_EQ(images.size(), 2u) << r.trace;
        for (const Image& im : images) {
            EXPECT_EQ(im.begin.rfind("imagebegin kind=0 bpc=1 ", 0), 0u) << im.begin;
            // Both uses must give the full bitmap. If the second found the globals stream already
            // read to its end, its rows would differ or the page would report an error.
            EXPECT_EQ(im.rows, hexOf(b.packed()));
        }
    }
    // Globals that are Flate-compressed are read decoded.
    {
        const jb::Bitmap& b = withGlobals->expected;
        const Ran r = runPage(onePage(
            "/Im Do", "/XObject << /Im 10 0 R >>",
            {{10, "stream:/Subtype /Image /Width " + std::to_string(b.width) + " /Height " + std::to_string(b.height) +
                      " /ImageMask true /Filter /JBIG2Decode /DecodeParms << /JBIG2Globals 11 0 R >>|" + withGlobals->page},
             {11, "stream:/Filter /FlateDecode|" + KPL::test::zlibCompress(withGlobals->globals)}}));
        EXPECT_EQ(r.error, "") << r.trace;
        const std::vector<Image> images = imagesOf(r.trace);
        ASSERT_EQ(images.size(), 1u) << r.trace;
        EXPECT_EQ(images[0].rows, hexOf(b.packed()));
    }
    // A globals stream whose own parameters name itself ends, with an error.
    {
        // To read object 11 its filter needs object 11 again, without end unless the reader
        // notices. The test asks only that the page finishes with some error, not which one.
        const Ran r = runPage(onePage("/Im Do", "/XObject << /Im 10 0 R >>",
                                      {{10, "stream:/Subtype /Image /Width 8 /Height 8 /ImageMask true /Filter /JBIG2Decode "
                                            "/DecodeParms << /JBIG2Globals 11 0 R >>|x"},
                                       {11, "stream:/Filter /JBIG2Decode /DecodeParms << /JBIG2Globals 11 0 R >>|y"}}));
        EXPECT_NE(r.error, "");
    }
}

// One bitmap is encoded in four ways, then painted from XObjects and from inline images. A row of
// 29 pixels leaves 3 bits of its fourth byte over, so handling of the row ends is covered too.
TEST(PdfImageFilters, CcittImagesAndInlineImagesGiveTheirRows) {
    const fax::Bitmap b = fax::patterns(29);
    // The results are used by position, codes[0] to codes[3], and each dictionary below has to
    // describe the parameters given here at the same position. /K may be left out for the second,
    // as its default is 0; /Columns may not, as its default is 1728.
    const std::vector<std::string> codes =
        fax::libtiffEncode(b, {"/K -1", "/K 0 /EndOfLine true /EncodedByteAlign true", "/K 4 /BlackIs1 true",
                                   "/K 0 /EndOfBlock false /Rows 16"});
    const std::string size = "/Width 29 /Height 16";
    // The trace's rows of a 1-bit image have 1 where black goes, as a mask's do.
    fax::Bitmap flipped = b;
    // With /BlackIs1 true a black pixel decodes to 1, which DeviceGray paints white, so the trace
    // has 0 there. Flipping the pixels before packing, instead of the packed bytes, leaves the
    // spare bits at the end of a row to packed() in both strings.
    for (uint8_t& px : flipped.px) px ^= 1;
    const std::string black = hexOf(b.packed()), inverted = hexOf(flipped.packed());
    struct Case {
        const char* name;
        std::string content;
        std::string image;  // the XObject, or empty
        std::string rows;
    };
    const Case cases[] = {
        {"an image, G4", "/Im Do",
         "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 29 /Rows 16 >>|" +
             codes[0],
         black},
        {"a mask, G3 with aligned EOLs", "/Im Do",
         "/ImageMask true /Filter [/CCITTFaxDecode] /DecodeParms [<< /Columns 29 /EndOfLine true /EncodedByteAlign true >>]|" +
             codes[1],
         black},
        {"an image, the abbreviation, 1 for black", "/Im Do",
         "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCF /DecodeParms << /K 4 /BlackIs1 true /Columns 29 >>|" +
             codes[2],
         inverted},
        {"an inline mask", "BI /W 29 /H 16 /IM true /F /CCF /DP << /K -1 /Columns 29 >> ID " + codes[0] + "\nEI 0 0 5 5 re f",
         "", black},
        {"an inline image without an end of block", "BI /W 29 /H 16 /CS /G /BPC 1 /F [/CCF] /DP [<< /Columns 29 /Rows 16 "
         "/EndOfBlock false >>] ID " + codes[3] + " EI 0 0 5 5 re f",
         "", black},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<int, std::string>> objects;
        // Only the XObject needs the size and an object of its own; an inline image carries /W and
        // /H in the content.
        if (!c.image.empty()) objects.push_back({10, "stream:/Subtype /Image " + size + " " + c.image});
        const Ran r = runPage(onePage(c.content, c.image.empty() ? "" : "/XObject << /Im 10 0 R >>", objects));
        EXPECT_EQ(r.error, "") << r.trace;
        const std::vector<Image> images = imagesOf(r.trace);
        ASSERT_EQ(images.size(), 1u) << r.trace;
        EXPECT_EQ(images[0].begin.rfind("imagebegin kind=", 0), 0u) << images[0].begin;
        EXPECT_EQ(images[0].rows, c.rows);
        // After EI the content goes on.
        if (c.image.empty()) { EXPECT_NE(r.trace.find("fill", r.trace.find("imageend")), std::string::npos) << r.trace; }
    }
}

// Every case runs twice, with repair and without, so the warning and the strict error are tied to
// the same damaged objects.
TEST(PdfImageFilters, ADamagedImageIsLeftOutOrDrawnFromWhatDecodes) {
    // With RepairBrokenPDF a square is painted before and after the image
    // whatever its damage: the image is drawn from what can be made of it or
    // left out, and a warning names it and its fault. Without, the reader
    // stays strict.
    const std::string rgb(8 * 8 * 3, '\x60');
    std::string lookup;
    // 256 RGB entries, 768 bytes, as many as a high value of 255 needs; 256 would ask for 771. The
    // image's samples are all 0xFF, the last index that exists.
    for (int i = 0; i < 256 * 3; ++i) lookup += char(i * 7);
    std::string samples;
    // The low byte of i * 37 alone repeats every 256 bytes; i >> 7 changes every 128, so the data
    // don't compress as one repeated block.
    for (int i = 0; i < 64 * 64 * 3; ++i) samples += char((i * 37) ^ (i >> 7));
    // The ASCII85 text is cut after compression, so both the Flate data and the text's end marker
    // are missing.
    const std::string cut = KPL::test::ascii85(KPL::test::zlibCompress(samples)).substr(0, 1751);
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> objects;
        int images;  // imagebegin lines: the soft mask's and the image's
        // Only the message itself; the check adds the "%%[ Warning: " and " ]%%" around it.
        const char* warning;
        // The error's name without its slash, which the comparison adds.
        const char* strictError;
    };
    const std::vector<Case> cases = {
        {"a Matte of two for an RGB image",
         {{10, "stream:/Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceRGB /BitsPerComponent 8 /SMask 11 0 R|" + rgb},
          {11, "stream:/Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceGray /BitsPerComponent 8 /Matte [0.5 0.5]|" +
                   std::string(64, '\x80')}},
         2, "Image 10 0 R: its soft mask's /Matte has 2 values where its colour space has 3; the /Matte is ignored",
         "typecheck"},
        {"an Indexed high value of 256",
         {{10, "stream:/Subtype /Image /Width 8 /Height 8 /ColorSpace [/Indexed /DeviceRGB 256 11 0 R] "
               "/BitsPerComponent 8|" + std::string(64, '\xFF')},
          {11, "stream:|" + lookup}},
         1, "Image 10 0 R: its Indexed colour space's high value is 256 where 255 is the most; 255 is used",
         "typecheck"},
        {"Flate data cut short inside an ASCII85 stage without its end",
         {{10, "stream:/Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
               "/Filter [/ASCII85Decode /FlateDecode]|" + cut}},
         1, "Image 10 0 R: its data fail in their ASCII85Decode filter; what decodes before the fault is painted",
         "ioerror"},
        {"a width that is no whole number",
         {{10, "stream:/Subtype /Image /Width 1.5 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8|\x80"}}, 0,
         "Image 10 0 R cannot be drawn (typecheck); it is left out", "typecheck"},
    };
    for (const Case& c : cases) {
        for (bool repair : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (repair ? "" : ", strict"));
            Seen seen;
            gSeen = &seen;
            gAnswer = 10;  // the reader paints soft masks
            // A new job for each run, so the user parameter set for the repair run can't carry
            // over to the strict one. runPage above doesn't serve here, as the parameter has to be
            // set before the page and the messages read after it.
            PdfJob job;
            for (const char* n : {"@frontcie2base", "@cie2base", "@csd2base", "@ind2base", "@frontind2base"})
                EXPECT_EQ(devRegisterDescriptor(job.ctx(), n, &kDevDomPassThrough2Base), 0);
            for (const char* n : {"@transparencyfront", "@transparency", "@transparencyfront2"})
                EXPECT_EQ(devRegisterDescriptor(job.ctx(), n, devFindDescriptor(job.ctx(), "@nullfilter")), 0);
            job.answer = record;
            if (repair) job.run("<< /RepairBrokenPDF true >> setuserparams");
            // Q restores the matrix before the second square. That square shows that the page went
            // on after the image, even when the image was left out.
            job.runPage(onePage("0 0 1 rg 0 0 10 10 re f q 50 0 0 50 20 20 cm /Im Do Q 1 0 0 rg 90 90 10 10 re f",
                                "/XObject << /Im 10 0 R >>", c.objects));
            gSeen = nullptr;
            // In strict mode only the error is checked; what was painted before the page stopped
            // is left open.
            if (!repair) {
                EXPECT_EQ(job.lastError(), std::string("/") + c.strictError);
                continue;
            }
            EXPECT_EQ(job.lastError(), "");
            // The newline in the pattern counts only lines that begin with fill, here the two
            // squares.
            EXPECT_EQ(pdftest::count(job.trace, "\nfill"), 2) << job.trace;
            EXPECT_EQ(pdftest::count(job.trace, "imagebegin"), c.images);
            EXPECT_NE(job.messages().find(std::string("%%[ Warning: ") + c.warning + " ]%%"), std::string::npos)
                << job.messages();
        }
    }
}
