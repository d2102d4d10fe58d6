// The file output devices: their option strings against the formats and
// chains they declare, PostScript pages written through filepage and fileband
// and read back with libtiff, and pages copied into a registered buffer by
// filebanddirect.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "antialias.h"
#include "bandpage.h"
#include "colourc.h"
#include "disclist.h"
#include "devnewfdn.h"
#include "fileoutput.h"
#include "filters.h"
#include "fonttest.h"
#include "forms.h"
#include "gfxtest.h"
#include "iccmodule.h"
#include "kplcolormanager.h"
#include "rasterout.h"
#include "vmcore.h"
#include "vmpar.h"

namespace {

std::string readRam(VmContext* ctx, const char* name) {
    int64_t bytes = -1;
    if (fsFileStatus(ctx, name, &bytes, nullptr, nullptr, nullptr, nullptr) != 0 || bytes < 0) return "";
    const VmValue f = fsOpenFile(ctx, name, FM_READ, 0);
    if (vmIsCode(f)) return "";
    std::string s(size_t(bytes), '\0');
    const int e = fileReadBytes(ctx, f, reinterpret_cast<uint8_t*>(s.data()), int32_t(bytes));
    fileClose(ctx, vmFileOf(f), 0);
    objRelease(ctx, f);
    return e ? "" : s;
}

// A TIFF file decoded by libtiff: its size, depth and rows (top row first).
struct Tiff {
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, samples = 0;
    std::string rows;
    size_t rowBytes = 0;
    int at(uint32_t x, uint32_t y) const { return uint8_t(rows[y * rowBytes + x]); }
};
Tiff decode(const std::string& file) {
    Tiff t;
    const std::string path = "/tmp/tulnoutput-" + std::to_string(::getpid()) + ".tif";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
    }
    if (TIFF* tif = TIFFOpen(path.c_str(), "r")) {
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t.width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t.height);
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &t.bits);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &t.samples);
        t.rowBytes = size_t(TIFFScanlineSize(tif));
        std::string row(t.rowBytes, '\0');
        for (uint32_t y = 0; y < t.height && TIFFReadScanline(tif, row.data(), y, 0) >= 0; ++y) t.rows += row;
        TIFFClose(tif);
    }
    std::remove(path.c_str());
    return t;
}

class OutputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool once = [] {
            gfxtest::registerOnce();
            colourConverterRegister();
            filterInstall();
            formsRegister();
            disclistRegister();
            pageRasterRegister();
            rasterOutRegister();
            fileOutputRegister();
            return true;
        }();
        (void)once;
    }
    void SetUp() override { job = std::make_unique<fonttest::FontJob>(); }
    void TearDown() override {
        fileOutputFailBandForTests(-1);
        rasterOutUnregisterAll(ctx());
        job.reset();
    }
    VmContext* ctx() { return job->ctx(); }
    std::string run(const std::string& code) {
        job->run(code);
        return job->lastError();
    }
    std::string select(const std::string& options) {
        return run("<< /OutputDevice (" + options + ") /EndPage {exch pop 2 ne} bind >> setpagedevice");
    }
    // The device names of the chain from the top.
    std::string chain() {
        std::string names;
        for (DeviceNode* n = job->gs()->chain; n; n = n->next) names += std::string(names.empty() ? "" : " ") + n->desc->name;
        return names;
    }
    std::string address(const void* p) {
        char text[64];
        std::snprintf(text, sizeof text, "%p", p);
        return text;
    }
    std::unique_ptr<fonttest::FontJob> job;
};

TEST_F(OutputTest, ConstructorsDeclareTheirFormatsAndChains) {
    std::vector<uint8_t> memory(4096);
    ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), memory.data(), memory.size()));
    const std::string buffer = ";buffer=" + address(memory.data()) + ";stride=64";
    const struct {
        std::string options;
        uint32_t format;
        uint8_t model;
        const char* chain;
    } cases[] = {
        {"filepage", 0x801422, 2, "@page"},
        {"filepage;bits=8", 0x4001022, 2, "@page"},
        {"filepage;bits=16", 0x8001022, 2, "@page"},
        {"filepage;bits=16;palette", 0x8001484, 4, "@page"},
        {"filepage;bits=24", 0xC001041, 1, "@page"},
        {"filepage;bits=32", 0x10001484, 4, "@page"},
        {"fileband", 0x801422, 2, "@disclist @page"},
        {"fileband;bits=2", 0x1001484, 4, "@disclist @page"},
        {"fileband;bits=48", 0x18001041, 1, "@disclist @page"},
        {"filepage;cc;bits=24", 0xC001041, 1, "@colourc @page"},
        {"fileband;cc;bits=8", 0x4001022, 2, "@disclist @colourc @page"},
        {"filebanddirect" + buffer, 0x801022, 2, "@disclist @page"},
        {"filebanddirect;bits=24" + buffer, 0xC001041, 1, "@disclist @page"},
        {"filebanddirect;bits=32" + buffer, 0x10001484, 4, "@disclist @page"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        OutputDeviceCtor ctor = c.options.rfind("filebanddirect", 0) == 0 ? fileBandDirectCtor
                                : c.options.rfind("fileband", 0) == 0   ? fileBandCtor
                                                                        : filePageCtor;
        const VmValue d = ctor(ctx(), c.options.c_str());
        ASSERT_FALSE(vmIsCode(d));
        ASSERT_NE(pageRecordOf(d), nullptr);
        EXPECT_EQ(pageRecordOf(d)->compositeModels, c.model);
        PageState* s = pageStateOf(ctx());
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->out.formatCount, 1);
        EXPECT_EQ(s->out.formats[0].format, c.format);
        EXPECT_EQ(chain(), c.chain);
        objRelease(ctx(), d);
    }
    // Refused strings: unknown items, numbers out of range, buffers nobody registered.
    std::vector<uint8_t> unregistered(64);
    const struct {
        OutputDeviceCtor ctor;
        std::string options;
    } refused[] = {
        {filePageCtor, "filepage;bogus"},
        {filePageCtor, "filepage;dpi=0"},
        {filePageCtor, "filepage;bits=65"},
        {fileBandCtor, "fileband;bits=0"},
        {filePageCtor, "filepage;width=20000000p"},
        {fileBandCtor, "fileband;dpi=1e30"},
        {fileBandCtor, "fileband;width=0.0000001;dpi=100000"},
        {fileBandDirectCtor, "filebanddirect;bogus" + buffer},
        {fileBandDirectCtor, "filebanddirect;stride=64"},
        {fileBandDirectCtor, "filebanddirect;buffer=" + address(memory.data())},
        {fileBandDirectCtor, "filebanddirect;buffer=" + address(unregistered.data()) + ";stride=8"},
        {fileBandDirectCtor, "filebanddirect" + buffer + ";pixelstride=99999999999"},
        {fileBandDirectCtor, "filebanddirect;buffer=0xffffffffffffffffff;stride=64"},
    };
    for (const auto& r : refused) EXPECT_EQ(r.ctor(ctx(), r.options.c_str()), VmValue(0)) << r.options;
    EXPECT_EQ(select("filebanddirect;buffer=" + address(unregistered.data()) + ";stride=8"), "configurationerror");
}

// A fake of the six-colour device that passes everything on, so that
// the planes named by the page set-up reach "@page" as they are.
const DeviceDescriptor kSixColour = [] {
    DeviceDescriptor d = kDevNullFilter;
    d.name = "@newfdn";
    return d;
}();

TEST_F(OutputTest, NewfilednDeclaresSeparatedPlanesOverItsColourDevice) {
    const struct {
        const char* options;
        uint32_t format;
        const char* chain;
    } cases[] = {
        {"newfiledn", 0xF8142F, "@disclist @newfdn @page"},
        {"newfiledn;bits=8", 0x478102F, "@disclist @newfdn @page"},
        {"newfiledn;parallel", 0xF8942F, "@disclist @newfdn @page"},
        {"newfiledn;cc;bits=8", 0x478102F, "@disclist @colourc @newfdn @page"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const VmValue d = newFileDnCtor(ctx(), c.options);
        ASSERT_FALSE(vmIsCode(d));
        ASSERT_NE(pageRecordOf(d), nullptr);
        EXPECT_EQ(pageRecordOf(d)->separationModels, 16);
        EXPECT_EQ(pageRecordOf(d)->compositeModels, 0);
        EXPECT_EQ(pageStateOf(ctx())->out.formats[0].format, c.format);
        EXPECT_EQ(chain(), c.chain);
        objRelease(ctx(), d);
    }
    EXPECT_EQ(newFileDnCtor(ctx(), "newfiledn;bogus"), VmValue(0));
}

TEST_F(OutputTest, NewfilednWritesOneFilePerSeparationNamedFromTheTemplate) {
    ASSERT_EQ(devRegisterDescriptor(ctx(), "@newfdn", &kSixColour), 0);
    const std::string separations =
        " /Separations true /ProcessColorModel /DeviceN /SeparationColorNames [/Cyan /Spot]"
        " /SeparationOrder [/Cyan /Spot]";
    const char* const page = "[/Separation /Cyan /DeviceCMYK {0 0 0}] setcolorspace 1 setcolor 0 0 20 30 rectfill "
                             "[/Separation /Spot /DeviceCMYK {pop 0 0 0 0}] setcolorspace 1 setcolor 30 0 10 30 rectfill "
                             "showpage";
    for (const char* parallel : {"", ";parallel"}) {
        SCOPED_TRACE(parallel);
        const std::string name = *parallel ? "par" : "seq";
        ASSERT_EQ(run("<< /OutputDevice (newfiledn;bits=8;dpi=72;width=40p;height=30p;bandsize=400" +
                      std::string(parallel) + ";filename=%%ram%%" + name + "%d.%s) /EndPage {exch pop 2 ne}" +
                      separations + " >> setpagedevice"),
                  "");
        EXPECT_EQ(pageStateOf(ctx())->out.targetCount, *parallel ? 2 : 1);
        ASSERT_EQ(run(page), "");
        const Tiff cyan = decode(readRam(ctx(), ("%ram%" + name + "1.Cyan").c_str()));
        const Tiff spot = decode(readRam(ctx(), ("%ram%" + name + "1.Spot").c_str()));
        ASSERT_EQ(cyan.width, 40u);
        ASSERT_EQ(spot.height, 30u);
        EXPECT_EQ(cyan.at(5, 15), 0);
        EXPECT_EQ(cyan.at(35, 15), 255);
        EXPECT_EQ(spot.at(5, 15), 255);
        EXPECT_EQ(spot.at(35, 15), 0);
    }
}

// With ";cc" the device takes the profile set-up of the request; without it
// the key is one nobody takes.
TEST_F(OutputTest, TheColourConverterTakesTheProfileSetup) {
    const std::string request = " /ProfileSetup (InputRGB=%ram%none.icc) /EndPage {exch pop 2 ne} >> setpagedevice";
    EXPECT_EQ(run("<< /OutputDevice (filepage;cc;bits=24;dpi=72;width=20p;height=20p)" + request), "");
    EXPECT_EQ(chain(), "@colourc @page");
    EXPECT_EQ(run("<< /OutputDevice (fileband;cc;bits=24;dpi=72;width=20p;height=20p)" + request), "");
    EXPECT_EQ(run("<< /OutputDevice (filepage;bits=24;dpi=72;width=20p;height=20p)" + request), "configurationerror");
}

// A built-in profile of the colour manager into a "%ram%" file.
void putProfile(VmContext* ctx, const char* name, bool (*profile)(const uint8_t*&, uint32_t&)) {
    const uint8_t* bytes = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(profile(bytes, size));
    VmValue f = fsOpenFile(ctx, name, FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
    ASSERT_FALSE(vmIsCode(f));
    ASSERT_EQ(fileWriteBytes(ctx, f, bytes, int32_t(size)), 0);
    fileClose(ctx, vmFileOf(f), 0);
    objRelease(ctx, f);
}

// Gray output needs a gray output profile: setpagedevice of a gray ";cc"
// device whose set-up names none fails.
TEST_F(OutputTest, GrayConvertedOutputWithoutAGrayProfileFailsSetpagedevice) {
    iccModulePointer = iccLittleCMSModule();
    putProfile(ctx(), "%ram%srgb.icc", KPL::getBuiltInsRGBProfile);
    putProfile(ctx(), "%ram%cmyk.icc", KPL::getBuiltInCMYKProfile);
    putProfile(ctx(), "%ram%gray.icc", KPL::getBuiltInGrayProfile);
    const std::string device = "<< /OutputDevice (filepage;cc;bits=8;dpi=72;width=20p;height=20p) /EndPage "
                               "{exch pop 2 ne} bind /ProfileSetup (InputRGB=%ram%srgb.icc;";
    EXPECT_EQ(run(device + "OutputCMYK=%ram%cmyk.icc) >> setpagedevice"), "configurationerror");
    EXPECT_EQ(run(device + "OutputGrey=%ram%gray.icc) >> setpagedevice"), "");
    EXPECT_EQ(chain(), "@colourc @page");
    // RGB output needs none.
    EXPECT_EQ(run("<< /OutputDevice (filepage;cc;bits=24;dpi=72;width=20p;height=20p) /EndPage {exch pop 2 ne} bind "
                  "/ProfileSetup (InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc) >> setpagedevice"),
              "");
}

// An uncoloured pattern on a page whose colours are converted: the pattern
// device paints below "@colourc", so its cells take the converted colour of
// the pattern's underlying colour, the pixels of the same squares filled flat.
TEST_F(OutputTest, ConvertedUncolouredPatternCellsMatchTheSameSquaresFilledFlat) {
    iccModulePointer = iccLittleCMSModule();
    putProfile(ctx(), "%ram%srgb.icc", KPL::getBuiltInsRGBProfile);
    putProfile(ctx(), "%ram%cmyk.icc", KPL::getBuiltInCMYKProfile);
    ASSERT_EQ(run("<< /OutputDevice (filepage;cc;bits=32;dpi=72;width=40p;height=40p;filename=%%ram%%cc%d.tif) "
                  "/ProfileSetup (InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc) /EndPage {exch pop 2 ne} bind "
                  ">> setpagedevice"),
              "");
    ASSERT_EQ(chain(), "@colourc @page");
    ASSERT_EQ(run("/P << /PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 10 10] /XStep 10 /YStep 10 "
                  "/PaintProc { pop 0 0 5 5 rectfill } >> matrix makepattern def "
                  "[/Pattern /DeviceRGB] setcolorspace 1 0.5 0 P setcolor"),
              "");
    EXPECT_EQ(chain(), "@colourc @pattern @page");
    ASSERT_EQ(run("0 0 40 40 rectfill showpage"), "");
    ASSERT_EQ(run("1 0.5 0 setrgbcolor 0 10 30 { /y exch def 0 10 30 { y 5 5 rectfill } for } for showpage"), "");
    const Tiff pattern = decode(readRam(ctx(), "%ram%cc1.tif")), flat = decode(readRam(ctx(), "%ram%cc2.tif"));
    ASSERT_EQ(pattern.samples, 4);
    ASSERT_EQ(pattern.height, 40u);
    EXPECT_TRUE(pattern.rows == flat.rows);
    // Ink where a cell lies (device y is file row 39 - y), none between the
    // cells: there the pixel is the unpainted corner's.
    const std::string blank = pattern.rows.substr(size_t(39 - 39) * pattern.rowBytes + 39 * 4, 4);
    EXPECT_NE(pattern.rows.substr(size_t(39 - 2) * pattern.rowBytes + 2 * 4, 4), blank);
    EXPECT_EQ(pattern.rows.substr(size_t(39 - 7) * pattern.rowBytes + 7 * 4, 4), blank);
}

// A colour-managed composite page lists no output colorants of its own (the
// page device's "SeparationColorNames" is empty, or names spots only): it
// takes the process colorants and renders its converted colours.
TEST_F(OutputTest, AColourManagedCompositePageRendersWithoutOutputColorantNames) {
    iccModulePointer = iccLittleCMSModule();
    putProfile(ctx(), "%ram%srgb.icc", KPL::getBuiltInsRGBProfile);
    putProfile(ctx(), "%ram%cmyk.icc", KPL::getBuiltInCMYKProfile);
    for (const char* names : {"", "/SeparationColorNames [] ", "/SeparationColorNames [/Orange] "}) {
        SCOPED_TRACE(names);
        ASSERT_EQ(run(std::string("<< /OutputDevice (filepage;cc;bits=32;dpi=72;width=20p;height=20p;"
                                  "filename=%%ram%%names.tif) /ProfileSetup (InputRGB=%ram%srgb.icc;"
                                  "OutputCMYK=%ram%cmyk.icc) ") +
                      names + "/EndPage {exch pop 2 ne} bind >> setpagedevice"),
                  "");
        EXPECT_EQ(run("currentpagedevice /SeparationColorNames get length 1 gt {/wrong} if"), "");
        ASSERT_EQ(run("1 0 0 setrgbcolor 0 0 10 20 rectfill showpage"), "");
        const Tiff page = decode(readRam(ctx(), "%ram%names.tif"));
        ASSERT_EQ(page.samples, 4);
        // Red is magenta and yellow ink on the left, paper on the right.
        const std::string red = page.rows.substr(size_t(10) * page.rowBytes + 2 * 4, 4);
        EXPECT_GT(uint8_t(red[1]), 128) << names;
        EXPECT_GT(uint8_t(red[2]), 128) << names;
        EXPECT_EQ(page.rows.substr(size_t(10) * page.rowBytes + 15 * 4, 4), std::string(4, '\0')) << names;
    }
}

// A PDF file drawn by pdftoppm at 10 dpi: its PPM (or what failed).
std::string pdfAsPpm(const std::string& pdf) {
    const std::string path = "/tmp/tulnoutput-" + std::to_string(::getpid()) + ".pdf";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(pdf.data(), 1, pdf.size(), f);
        std::fclose(f);
    }
    std::string ppm;
    if (FILE* p = ::popen(("pdftoppm -r 10 " + path + " 2>&1").c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) ppm.append(buf, n);
        if (::pclose(p) != 0) ppm = "pdftoppm failed: " + ppm;
    }
    std::remove(path.c_str());
    return ppm;
}

// CMYK pages hold ink in the files (0 is no ink), though the band keeps its
// complement: cyan over the left half of the page, paper on the right.
TEST_F(OutputTest, CmykFilesHoldInkPaperWhiteAndCyanAsCyan) {
    const std::string page = "1 0 0 0 setcmykcolor 0 0 10 20 rectfill showpage";
    for (const int bits : {32, 64})
        for (const char* format : {"tiff", "tifflzw", "libtiff", "pdfraster"}) {
            SCOPED_TRACE(std::string(format) + " at " + std::to_string(bits));
            const bool pdf = std::string(format) == "pdfraster";
            const std::string name = pdf ? "%ram%ink.pdf" : "%ram%ink.tif";
            ASSERT_EQ(select("filepage;bits=" + std::to_string(bits) + ";dpi=72;width=20p;height=20p;format=" + format +
                             ";filename=%%ram%%ink." + (pdf ? "pdf" : "tif")),
                      "");
            ASSERT_EQ(run(page), "");
            const std::string file = readRam(ctx(), name.c_str());
            ASSERT_FALSE(file.empty());
            if (!pdf) {
                const Tiff t = decode(file);
                ASSERT_EQ(t.samples, 4);
                ASSERT_EQ(t.bits, bits / 4);
                ASSERT_EQ(t.width, 20u);
                const size_t cell = size_t(bits / 8);
                for (uint32_t y : {0u, 10u, 19u}) {
                    const std::string cyan = t.rows.substr(y * t.rowBytes + 5 * cell, cell);
                    const std::string paper = t.rows.substr(y * t.rowBytes + 15 * cell, cell);
                    EXPECT_EQ(paper, std::string(cell, '\0')) << y;
                    EXPECT_EQ(cyan, bits == 32 ? std::string("\xff\0\0\0", 4) : std::string("\xff\xff\0\0\0\0\0\0", 8))
                        << y;
                }
                continue;
            }
            // The square image lies at the foot of the file's page, the whole width.
            const std::string ppm = pdfAsPpm(file);
            ASSERT_EQ(ppm.compare(0, 3, "P6\n"), 0) << ppm.substr(0, 200);
            int w = 0, h = 0, max = 0, header = 0;
            ASSERT_EQ(std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &w, &h, &max, &header), 3);
            ASSERT_EQ(max, 255);
            const size_t data = size_t(header) + 1;
            ASSERT_EQ(ppm.size(), data + size_t(w) * size_t(h) * 3);
            auto at = [&](int x, int y) {
                const size_t i = data + (size_t(y) * size_t(w) + size_t(x)) * 3;
                return std::vector<int>{uint8_t(ppm[i]), uint8_t(ppm[i + 1]), uint8_t(ppm[i + 2])};
            };
            const int y = h - w / 2;
            const std::vector<int> paper = at(w * 3 / 4, y), cyan = at(w / 4, y);
            EXPECT_GE(*std::min_element(paper.begin(), paper.end()), 250);
            EXPECT_LT(cyan[0], 60);
            EXPECT_GT(cyan[1], 120);
            EXPECT_GT(cyan[2], 200);
        }
}

// Marks over a CIE-based space whose Range is not 0 to 1 paint the colour
// their components give, as the same colour filled flat beside them (the
// right half). A CIEBasedA over [0 100]: an image sample of 255 under a
// given Decode [0 1] is A = 1 (that Decode is not the space's default, which
// spreads the samples over the Range; A = 100 would be white); a DeviceN
// selection over the space hands its tint down as A; an Indexed mesh's
// entry 3 is spread over the Range (A = 300 / 255).
TEST_F(OutputTest, MarksOverRangedCieSpacesPaintTheirComponents) {
    const std::string space = "[/CIEBasedA << /RangeA [0 100] /DecodeA {10 div} /MatrixA [0.9505 1 1.089] "
                              "/WhitePoint [0.9505 1 1.089] >>]";
    const std::string image = " setcolorspace gsave 10 10 scale << /ImageType 1 /Width 1 /Height 1 "
                              "/BitsPerComponent 8 /Decode [0 1] /ImageMatrix [1 0 0 1 0 0] /DataSource <ff> >> image "
                              "grestore ";
    const struct {
        std::string name, marks, flat;
        uint32_t x, row;  // a pixel of the marks (rows from the top)
    } cases[] = {
        {"image", space + image, "1", 5, 5},
        {"DeviceN selection", "[/DeviceN [/Spot] " + space + " {}]" + image, "1", 5, 5},
        {"Indexed mesh", "<< /ShadingType 4 /ColorSpace [/Indexed " + space + " 0 <03>] "
                         "/DataSource [0 0 0 0  0 10 0 0  0 0 10 0] >> shfill ",
         "300 255 div", 2, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(select("filepage;bits=24;dpi=72;width=20p;height=10p;filename=%%ram%%cie.tif"), "");
        ASSERT_EQ(run(c.marks + space + " setcolorspace " + c.flat + " setcolor 10 0 10 10 rectfill showpage"), "");
        const Tiff t = decode(readRam(ctx(), "%ram%cie.tif"));
        ASSERT_EQ(t.samples, 3);
        ASSERT_EQ(t.width, 20u);
        for (int k = 0; k < 3; ++k) {
            const int painted = uint8_t(t.rows[c.row * t.rowBytes + c.x * 3 + size_t(k)]);
            const int flat = uint8_t(t.rows[5 * t.rowBytes + 15 * 3 + size_t(k)]);
            EXPECT_LT(flat, 200) << k;
            EXPECT_NEAR(painted, flat, 3) << k;
        }
    }
}

// A mesh shading in an Indexed space whose lookup is a procedure paints the
// procedure's colour of its entry, as the same colour filled flat beside it;
// through shfill and through a shading pattern, over device and CIE-based
// bases (3 over [0 100] on a CIE-based one, as a byte of 3 is read), and over
// Separation and DeviceN bases, whose entries are tints the chain converts
// (by lookup strings too).
TEST_F(OutputTest, MeshesWithALookupProcedurePaintTheirEntries) {
    const std::string cie = "[/CIEBasedA << /RangeA [0 100] /DecodeA {10 div} /MatrixA [0.9505 1 1.089] "
                            "/WhitePoint [0.9505 1 1.089] >>]";
    const std::string sep = "[/Separation /Spot /DeviceRGB {dup 0.5 mul exch 0.2 mul 0.1 exch}]";
    const std::string dn = "[/DeviceN [/SpotA /SpotB] /DeviceRGB {0.3}]";
    struct Case {
        const char* name;
        std::string base, lookup, flat;
        bool pattern;
    };
    const Case cases[] = {
        {"RGB, shfill", "/DeviceRGB", "{0 eq {0.2 0.4 0.8} {1 0 0} ifelse}", "0.2 0.4 0.8 setrgbcolor", false},
        {"RGB, a pattern", "/DeviceRGB", "{0 eq {0.2 0.4 0.8} {1 0 0} ifelse}", "0.2 0.4 0.8 setrgbcolor", true},
        {"CIE-based, shfill", cie, "{pop 300 255 div}", cie + " setcolorspace 300 255 div setcolor", false},
        {"Separation, shfill", sep, "{pop 0.75}", sep + " setcolorspace 191 255 div setcolor", false},
        {"Separation, a string", sep, "<c000>", sep + " setcolorspace 192 255 div setcolor", false},
        {"Separation, a pattern", sep, "<c000>", sep + " setcolorspace 192 255 div setcolor", true},
        {"DeviceN, shfill", dn, "{pop 0.75 0.25}", dn + " setcolorspace 191 255 div 64 255 div setcolor", false},
        {"DeviceN, a string", dn, "<c0400000>", dn + " setcolorspace 192 255 div 64 255 div setcolor", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(select("filepage;bits=24;dpi=72;width=20p;height=10p;filename=%%ram%%mesh.tif"), "");
        const std::string shading = "<< /ShadingType 4 /ColorSpace [/Indexed " + c.base + " 1 " + c.lookup +
                                    "] /DataSource [0 0 0 0  0 10 0 0  0 0 10 0] >>";
        const std::string paint = c.pattern ? "<< /PatternType 2 /Shading " + shading +
                                                  " >> matrix makepattern setpattern 0 0 10 10 rectfill "
                                            : shading + " shfill ";
        ASSERT_EQ(run("/stack count def " + paint + c.flat + " 10 0 10 10 rectfill count stack ne {stop} if showpage"),
                  "");
        const Tiff t = decode(readRam(ctx(), "%ram%mesh.tif"));
        ASSERT_EQ(t.samples, 3);
        ASSERT_EQ(t.width, 20u);
        for (int k = 0; k < 3; ++k) {
            const int painted = uint8_t(t.rows[7 * t.rowBytes + 2 * 3 + size_t(k)]);
            const int flat = uint8_t(t.rows[5 * t.rowBytes + 15 * 3 + size_t(k)]);
            EXPECT_LT(flat, 250) << k;
            EXPECT_NEAR(painted, flat, 3) << k;
        }
    }
    // A procedure that leaves too few results or a non-number fails the
    // shading, as the same lookup of an image does.
    const struct {
        std::string space, error;
    } failing[] = {{"[/Indexed /DeviceRGB 1 {pop 0 0}]", "stackunderflow"},
                   {"[/Indexed /DeviceRGB 1 {pop 0 (a) 0}]", "typecheck"}};
    for (const auto& f : failing) {
        SCOPED_TRACE(f.space);
        ASSERT_EQ(select("filepage;bits=24;dpi=72;width=20p;height=10p;filename=%%ram%%mesh.tif"), "");
        EXPECT_EQ(run("<< /ShadingType 4 /ColorSpace " + f.space +
                      " /DataSource [0 0 0 0  0 10 0 0  0 0 10 0] >> shfill showpage"),
                  f.error);
    }
}

// A blend no device takes, painted by the default painter: its colour
// parameters are a start and an increment per component, red to blue.
TEST_F(OutputTest, DefaultPaintedBlendsRunBetweenTheirColours) {
    ASSERT_EQ(select("filepage;bits=24;dpi=72;width=20p;height=10p;filename=%%ram%%blend.tif"), "");
    ASSERT_EQ(run("/DeviceRGB setcolorspace [1 -0.1 0 0 0 0.1] 11 /linear 3 0 [20 0 0 10 0 0] /linear "
                  "##_tulnblend_## showpage"),
              "");
    const Tiff t = decode(readRam(ctx(), "%ram%blend.tif"));
    ASSERT_EQ(t.samples, 3);
    ASSERT_EQ(t.width, 20u);
    auto at = [&](uint32_t x) {
        const size_t i = 5 * t.rowBytes + x * 3;
        return std::vector<int>{uint8_t(t.rows[i]), uint8_t(t.rows[i + 1]), uint8_t(t.rows[i + 2])};
    };
    EXPECT_EQ(at(0), (std::vector<int>{255, 0, 0}));
    EXPECT_EQ(at(19), (std::vector<int>{0, 0, 255}));
    const std::vector<int> middle = at(10);
    EXPECT_NEAR(middle[0], 127, 16);
    EXPECT_EQ(middle[1], 0);
    EXPECT_NEAR(middle[2], 127, 16);
}

// Blends in a space whose colours a converter makes by running procedures
// (a tint transform, a CIE-based space's decodes): no device of the page
// takes linear blends, so the default painter sends the ramp as an image,
// whose begin waits for the converter's procedures. A custom colour of
// Transspots whose tint runs 0 to 0.9 over 11 samples, in a Separation (the
// issue's spot, and /Cyan on RGB) or a DeviceN space of one ink, is a cyan
// ramp; a CMYK ramp through a CIEBasedDEFG DefaultCMYK paints at its ends
// what its end colours paint flat (beside it: 0 at x 20 to 30, 0.9 at 30 to 40).
TEST_F(OutputTest, BlendsThroughProcedureConvertersArePaintedAsRamps) {
    auto custom = [](const std::string& space) {
        return "userdict /Transspots << /S [1 0 0 0 (S)] >> put userdict /setcustomimagecolorspace { pop " + space +
               " setcolorspace } put ";
    };
    const std::string spot = "[/Separation /Spot /DeviceCMYK {dup 0 0 0}]";
    const std::string cyan = "[/Separation /Cyan /DeviceCMYK {dup 0 0 0}]";
    const std::string dn = "[/DeviceN [/Spot] /DeviceCMYK {dup 0 0 0}]";
    const std::string defg =
        "[/CIEBasedDEFG <</WhitePoint [0.9642 1 0.8249] /RangeDEFG [0 1 0 1 0 1 0 1] "
        "/DecodeDEFG [{} {dup mul} {} {1 exch sub 1 exch sub}] /RangeHIJK [0 1 0 1 0 1 0 1] "
        "/Table [2 2 2 2 [[<ffffff00000080808040c0ff> <c0c0c0101010ff0000000000>] "
        "[<00ff00ffff00404040c08040> <ffffff804020a0a0a0000000>]]] /DecodeABC [{0.9642 mul} {} {0.8249 mul}]>>]";
    const std::string tintBlend = "[0 0.09] 11 /linear (S) 0 [20 0 0 10 0 0] /linear ##_tulnblend_## ";
    struct Case {
        const char* name;
        std::string setup, blend, flat, bits;
        bool ramp;      // a cyan ramp: channel 0 the ink (inverted on RGB)
    };
    const Case cases[] = {
        {"a spot of Transspots", custom(spot), tintBlend, spot + " setcolorspace 0 setcolor 20 0 10 10 rectfill 0.9 setcolor",
         "32", true},
        {"/Cyan at 24 bits", custom(cyan), tintBlend, cyan + " setcolorspace 0 setcolor 20 0 10 10 rectfill 0.9 setcolor",
         "24", true},
        {"DeviceN", custom(dn), tintBlend, dn + " setcolorspace 0 setcolor 20 0 10 10 rectfill 0.9 setcolor", "32", true},
        {"CIEBasedDEFG", "/DefaultCMYK " + defg + " /ColorSpace defineresource pop << /UseCIEColor true >> setpagedevice ",
         "/DeviceCMYK setcolorspace [0 0.09 0 0 0 0 0 0] 11 /linear 4 0 [20 0 0 10 0 0] /linear ##_tulnblend_## ",
         "0 0 0 0 setcmykcolor 20 0 10 10 rectfill 0.9 0 0 0 setcmykcolor", "24", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(select("filepage;bits=" + c.bits + ";dpi=72;width=40p;height=10p;filename=%%ram%%spot.tif"), "");
        ASSERT_EQ(run(c.setup + c.blend + c.flat + " 30 0 10 10 rectfill showpage"), "");
        const Tiff t = decode(readRam(ctx(), "%ram%spot.tif"));
        ASSERT_EQ(t.width, 40u);
        const int n = t.samples;
        auto at = [&](uint32_t x, int k) { return int(uint8_t(t.rows[5 * t.rowBytes + x * size_t(n) + size_t(k)])); };
        for (int k = 0; k < n; ++k) {
            EXPECT_NEAR(at(0, k), at(25, k), 3) << k;
            EXPECT_NEAR(at(19, k), at(35, k), 3) << k;
        }
        if (!c.ramp) {
            EXPECT_GT(std::abs(at(0, 0) - at(19, 0)) + std::abs(at(0, 1) - at(19, 1)) + std::abs(at(0, 2) - at(19, 2)), 30);
            continue;
        }
        const bool rgb = n == 3;
        auto ink = [&](uint32_t x) { return rgb ? 255 - at(x, 0) : at(x, 0); };
        // Sample i covers columns 20 i / 11 to 20 (i + 1) / 11: 0 at the left, 0.9 at the right.
        EXPECT_NEAR(ink(0), 0, 3);
        EXPECT_NEAR(ink(10), int(0.45 * 255 + 0.5), 16);
        EXPECT_NEAR(ink(19), int(0.9 * 255 + 0.5), 3);
        for (uint32_t x = 1; x < 20; ++x) EXPECT_GE(ink(x) + 1, ink(x - 1)) << x;
        for (int k = 1; k < n; ++k) EXPECT_NEAR(at(10, k), rgb ? 255 : 0, 3) << k;
    }
}

// Radial blends: the page device paints them itself, the banded page through
// the display list's image of the rings; the files show the same rings, gray
// and RGB.
TEST_F(OutputTest, RadialBlendsOnAWholePageWriteWhatTheBandedPageWrites) {
    const char* const blends[] = {
        "/DeviceGray setcolorspace [0 0.05] 20 /linear 1 0 [90 0 0 70 10 5] /radial ##_tulnblend_## ",
        "/DeviceGray setcolorspace [1 -0.04] 25 /linear 1 0 [60 40 -40 60 60 10] /diamond ##_tulnblend_## ",
        "<< /ShadingType 3 /ColorSpace /DeviceRGB /Coords [60 45 5 60 45 40] /Extend [true false] /Function << "
        "/FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >> shfill ",
    };
    int n = 0;
    for (const char* blend : blends) {
        for (const char* bits : {"8", "24"}) {
            SCOPED_TRACE(std::string(blend) + bits);
            const std::string tag = std::to_string(++n);
            ASSERT_EQ(select(std::string("filepage;bits=") + bits + ";dpi=72;width=120p;height=90p;filename=%%ram%%rw" +
                             tag + ".tif"),
                      "");
            ASSERT_EQ(run(std::string(blend) + "showpage"), "");
            const Tiff whole = decode(readRam(ctx(), ("%ram%rw" + tag + ".tif").c_str()));
            ASSERT_EQ(select(std::string("fileband;bits=") + bits +
                             ";dpi=72;width=120p;height=90p;bandsize=7200;filename=%%ram%%rb" + tag + ".tif"),
                      "");
            ASSERT_EQ(chain().find("@disclist"), 0u);
            ASSERT_EQ(run(std::string(blend) + "showpage"), "");
            const Tiff banded = decode(readRam(ctx(), ("%ram%rb" + tag + ".tif").c_str()));
            ASSERT_GE(whole.height, 90u);
            ASSERT_EQ(banded.height, 90u);
            // The same rings but where a pixel's centre lies in the overlap of
            // two rows of the raster: the page device sends them in pairs.
            size_t differ = 0, far = 0;
            for (size_t i = 0; i < whole.rows.size(); ++i) {
                const int d = std::abs(int(uint8_t(whole.rows[i])) - int(uint8_t(banded.rows[i])));
                differ += d != 0;
                far += d > 16;
            }
            EXPECT_EQ(far, 0u);
            EXPECT_LE(differ * 50, whole.rows.size()) << differ;
            EXPECT_NE(whole.rows.find_first_not_of(char(255)), std::string::npos);
        }
    }
}

const char* const kPage = "0 setgray 10 10 50 30 rectfill 0.5 setgray 60 50 40 30 rectfill "
                          "0 setgray 0 setlinewidth 5 85 moveto 115 85 lineto stroke ";

// Rows of the page as filepage writes it, against the same page in 20-row bands.
TEST_F(OutputTest, FilebandWritesBandByBandWhatFilepageWritesWhole) {
    ASSERT_EQ(select("filepage;bits=8;dpi=72;width=120p;height=90p;filename=%%ram%%page%d.tif"), "");
    ASSERT_EQ(chain(), "@page");
    ASSERT_EQ(run(std::string(kPage) + "showpage"), "");
    const Tiff whole = decode(readRam(ctx(), "%ram%page1.tif"));
    ASSERT_EQ(whole.width, 120u);
    ASSERT_EQ(whole.height, 90u);
    EXPECT_EQ(whole.bits, 8);
    EXPECT_EQ(whole.samples, 1);
    // Device row y is file row 89 - y.
    EXPECT_EQ(whole.at(20, 89 - 20), 0);
    EXPECT_NEAR(whole.at(80, 89 - 60), 127, 1);
    EXPECT_EQ(whole.at(110, 89 - 20), 255);
    EXPECT_EQ(whole.at(50, 89 - 85), 0);

    ASSERT_EQ(select("fileband;bits=8;dpi=72;width=120p;height=90p;bandsize=2400;filename=%%ram%%band%d.tif"), "");
    ASSERT_EQ(chain(), "@disclist @page");
    ASSERT_EQ(pageStateOf(ctx())->bandRows, 20);
    // A banded page never holds the whole page, not even at its first page.
    ASSERT_EQ(select("fileband;bits=32;dpi=600;width=20;height=20;filename=%%ram%%big%d.tif"), "");
    EXPECT_LE(pageStateOf(ctx())->memorySize, uint64_t(2000000));
    ASSERT_EQ(select("fileband;bits=8;dpi=72;width=120p;height=90p;bandsize=2400;filename=%%ram%%band%d.tif"), "");
    ASSERT_EQ(run(std::string(kPage) + "showpage"), "");
    const Tiff banded = decode(readRam(ctx(), "%ram%band1.tif"));
    ASSERT_EQ(banded.width, 120u);
    ASSERT_EQ(banded.height, 90u);
    EXPECT_TRUE(banded.rows == whole.rows);
    // The next page starts empty.
    ASSERT_EQ(run("0 setgray 0 0 5 5 rectfill showpage"), "");
    const Tiff second = decode(readRam(ctx(), "%ram%band2.tif"));
    ASSERT_EQ(second.height, 90u);
    EXPECT_EQ(second.at(2, 87), 0);
    EXPECT_EQ(second.at(20, 89 - 20), 255);
}

// Error diffusion: the page is rendered in 8-bit gray and written as drops.

// erasepage starts the page afresh: the marks recorded before it never play,
// those after it do, banded or whole, also when erasepage runs inside a
// save and between the grestores of the marks around it.
TEST_F(OutputTest, MarksBeforeErasepageLeaveNoTraceOnTheBandedPage) {
    const char* pages[] = {
        "0 setgray 0 0 120 90 rectfill erasepage 0.5 setgray 60 50 40 30 rectfill showpage",
        "gsave 0 setgray 0 0 120 90 rectfill 10 10 20 20 rectclip erasepage grestore "
        "0 setgray 5 5 10 10 rectfill showpage",
        "0 setgray 0 0 60 90 rectfill save erasepage restore 1 0 0 setrgbcolor 70 0 40 40 rectfill showpage",
        "0 setgray 0 0 120 90 rectfill erasepage erasepage showpage",
    };
    int n = 0;
    for (const char* page : pages) {
        SCOPED_TRACE(page);
        ++n;
        ASSERT_EQ(select("filepage;bits=24;dpi=72;width=120p;height=90p;filename=%%ram%%ew" + std::to_string(n) +
                         "-%d.tif"),
                  "");
        ASSERT_EQ(run(page), "");
        const Tiff whole = decode(readRam(ctx(), ("%ram%ew" + std::to_string(n) + "-1.tif").c_str()));
        ASSERT_GE(whole.height, 90u);
        // No black is left of the first fill where the page was erased.
        EXPECT_EQ(whole.at(3 * 115, 89 - 85), 255);
        ASSERT_EQ(select("fileband;bits=24;dpi=72;width=120p;height=90p;bandsize=7200;filename=%%ram%%eb" +
                         std::to_string(n) + "-%d.tif"),
                  "");
        ASSERT_EQ(chain(), "@disclist @page");
        ASSERT_EQ(run(page), "");
        const Tiff banded = decode(readRam(ctx(), ("%ram%eb" + std::to_string(n) + "-1.tif").c_str()));
        ASSERT_EQ(banded.height, 90u);
        EXPECT_TRUE(banded.rows == whole.rows);
    }
}
TEST_F(OutputTest, FilebandDiffusesAnEightBitBandIntoDrops) {
    EXPECT_EQ(fileBandCtor(ctx(), "fileband;eds;bits=16"), VmValue(E_configurationerror));
    const VmValue d = fileBandCtor(ctx(), "fileband;eds;bits=2");
    ASSERT_FALSE(vmIsCode(d));
    EXPECT_EQ(pageStateOf(ctx())->out.formats[0].format, 0x4001022u);
    objRelease(ctx(), d);
    // Without "EDSParams" the page cannot be output.
    ASSERT_EQ(select("fileband;eds;bits=1;dpi=72;width=64p;height=40p;bandsize=1024;filename=%%ram%%eds%d.tif"), "");
    EXPECT_EQ(run("showpage"), "configurationerror");
    // One weight to the right, one drop size: 1-bit drops, a set bit where ink falls.
    ASSERT_EQ(run("<< /EDSParams << /WeightRows 1 /WeightColumns 2 /PixelColumn 0 /Denominator 1 "
                  "/Weights [0 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0] /UseSerpentine 0 /Perturbation 0.0 "
                  "/DropSizes 1 >> >> setuserparams"),
              "");
    ASSERT_EQ(select("fileband;eds;bits=1;dpi=72;width=64p;height=40p;bandsize=1024;filename=%%ram%%eds%d.tif"), "");
    ASSERT_EQ(pageStateOf(ctx())->out.targets[0]->bitsPerPixel, 8);
    ASSERT_EQ(run("0.5 setgray 0 0 32 40 rectfill 0 setgray 48 0 16 40 rectfill showpage"), "");
    const Tiff t = decode(readRam(ctx(), "%ram%eds1.tif"));
    ASSERT_EQ(t.width, 64u);
    ASSERT_EQ(t.height, 40u);
    ASSERT_EQ(t.bits, 1);
    for (uint32_t y : {0u, 20u, 39u}) {
        int half = 0, white = 0, black = 0;
        for (uint32_t x = 0; x < 64; ++x) {
            const int bit = (t.at(x / 8, y) >> (7 - x % 8)) & 1;
            (x < 32 ? half : x < 48 ? white : black) += bit;
        }
        EXPECT_NEAR(half, 16, 2) << y;
        EXPECT_TRUE((white == 0 && black == 16) || (white == 16 && black == 0)) << white << " " << black;
    }
}

TEST_F(OutputTest, APageRetainedAfterOutputKeepsItsRows) {
    for (const char* bits : {"1", "8", "24"}) {
        SCOPED_TRACE(bits);
        ASSERT_EQ(select(std::string("filepage;bits=") + bits + ";dpi=72;width=64p;height=32p;filename=%%ram%%kept%d"), "");
        ASSERT_EQ(run("0 setgray 8 8 16 8 rectfill"), "");
        const BandBuffer* b = pageStateOf(ctx())->out.targets[0];
        const std::vector<uint8_t> before(bandRow(b, b->y1 - 1), bandRow(b, b->y0) + b->stride);
        // The output of a page the device keeps (the record's keep-page flag, as copypage sets it).
        job->gs()->pd->pageFlags |= PDF_KEEP_PAGE;
        ASSERT_EQ(devControl(ctx(), 2, nullptr, 0), 0);
        job->gs()->pd->pageFlags &= ~PDF_KEEP_PAGE;
        const std::vector<uint8_t> after(bandRow(b, b->y1 - 1), bandRow(b, b->y0) + b->stride);
        EXPECT_TRUE(before == after);
        ASSERT_EQ(run("showpage"), "");
        const Tiff first = decode(readRam(ctx(), "%ram%kept1")), second = decode(readRam(ctx(), "%ram%kept2"));
        ASSERT_EQ(first.height, 32u);
        EXPECT_TRUE(first.rows == second.rows);
        EXPECT_NE(first.rows.substr(first.rowBytes * 20, first.rowBytes), first.rows.substr(0, first.rowBytes));
    }
}

// ";autobbox" limits the page to its marks (0x400) on roll-fed media
// (0x180); ";roll" alone gives only the latter.
TEST_F(OutputTest, AutomaticBoundingBoxSetsItsPageFlags) {
    std::vector<uint8_t> memory(4096);
    ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), memory.data(), memory.size()));
    const std::string buffer = ";buffer=" + address(memory.data()) + ";stride=64";
    const struct {
        OutputDeviceCtor ctor;
        std::string options;
        uint32_t flags;
    } cases[] = {
        {fileBandCtor, "fileband;autobbox", 0x580},
        {fileBandCtor, "fileband;bits=24;autobbox", 0x580},
        {fileBandCtor, "fileband;roll", 0x180},
        {fileBandCtor, "fileband", 0},
        {fileBandDirectCtor, "filebanddirect;autobbox" + buffer, 0x580},
        {fileBandDirectCtor, "filebanddirect" + buffer, 0},
        {fileBandSeparationCtor, "filebandseparation;autobbox", 0x580},
        {newFileDnCtor, "newfiledn;autobbox", 0x580},
        {ditherCtor, "dither;autobbox", 0x580},
        {antialiasedCtor, "antialiased;autobbox", 0x580},
        {ditherCtor, "dither", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const VmValue d = c.ctor(ctx(), c.options.c_str());
        ASSERT_FALSE(vmIsCode(d));
        ASSERT_NE(pageRecordOf(d), nullptr);
        EXPECT_EQ(pageRecordOf(d)->pageFlags & 0x780u, c.flags);
        objRelease(ctx(), d);
    }
}

// A page limited to its marks: the file holds the marks' rows (a row beyond
// their box on either side) at the page's width; a page without marks
// writes no file and still takes its page number.
TEST_F(OutputTest, FilebandWithAutobboxWritesOnlyTheMarksRows) {
    for (const char* bits : {"8", "24"}) {
        SCOPED_TRACE(bits);
        const std::string stem = std::string("ab") + bits + "_";
        ASSERT_EQ(select(std::string("fileband;autobbox;bits=") + bits +
                         ";dpi=72;width=120p;height=90p;bandsize=2400;filename=%%ram%%" + stem + "%d.tif"),
                  "");
        // Black over device rows 30 to 49, columns 20 to 59.
        ASSERT_EQ(run("0 setgray 20 30 40 20 rectfill showpage"), "");
        const Tiff t = decode(readRam(ctx(), ("%ram%" + stem + "1.tif").c_str()));
        ASSERT_EQ(t.width, 120u);
        ASSERT_EQ(t.height, 22u);
        ASSERT_EQ(t.rows.size(), t.rowBytes * 22);
        const size_t pixel = std::string(bits) == "8" ? 1 : 3;
        // File row 0 is device row 50, above the marks; row 21 is device row 29, below them.
        for (uint32_t y : {0u, 21u}) EXPECT_EQ(t.at(uint32_t(30 * pixel), y), 255) << y;
        for (uint32_t y : {1u, 10u, 20u}) {
            EXPECT_EQ(t.at(uint32_t(30 * pixel), y), 0) << y;
            EXPECT_EQ(t.at(uint32_t(10 * pixel), y), 255) << y;
            EXPECT_EQ(t.at(uint32_t(70 * pixel), y), 255) << y;
        }
        // A blank page: no file, and the next page is the third.
        ASSERT_EQ(run("showpage"), "");
        EXPECT_EQ(readRam(ctx(), ("%ram%" + stem + "2.tif").c_str()), "");
        ASSERT_EQ(run("0 setgray 0 80 120 10 rectfill showpage"), "");
        const Tiff third = decode(readRam(ctx(), ("%ram%" + stem + "3.tif").c_str()));
        EXPECT_EQ(third.width, 120u);
        EXPECT_EQ(third.height, 11u);  // rows 79 to 89: the page ends at its top row
    }
    // The screened device writes its one-bit plane over the same rows.
    ASSERT_EQ(select("dither;autobbox;dpi=72;width=120p;height=90p;filename=%%ram%%abd%d.tif"), "");
    ASSERT_EQ(run("0 setgray 20 30 40 20 rectfill showpage"), "");
    const Tiff t = decode(readRam(ctx(), "%ram%abd1.tif"));
    EXPECT_EQ(t.width, 120u);
    EXPECT_EQ(t.height, 22u);
    EXPECT_EQ(t.bits, 1);
}

// A page limited to its marks under a vertical alignment above 1, in bands
// of a few rows: the bands start from the aligned extent, yet the file holds
// the rows of the marks' box and each is the whole page's row.
TEST_F(OutputTest, AutobboxUnderAnAlignmentWritesTheWholePagesRows) {
    const struct {
        const char* device;
        const char* options;
    } cases[] = {
        {"dither", ""},
        {"dither", ";granularity=8"},
        {"dither", ";granularity=7"},
        {"dither", ";granularity=8;bandsize=2400"},
        {"dither", ";granularity=7;bandsize=1600"},
        {"fileband", ";bits=8;bandsize=1200"},
    };
    const std::string marks = "0.5 setgray 20 29 40 21 rectfill 0 setgray 25 41 3 3 rectfill showpage";
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device) + c.options);
        const std::string stem = "aba" + std::to_string(++serial);
        const std::string base = std::string(c.device) + c.options + ";dpi=72;width=120p;height=90p";
        ASSERT_EQ(select(base + ";filename=%%ram%%" + stem + "w%d.tif"), "");
        ASSERT_EQ(run(marks), "");
        const Tiff whole = decode(readRam(ctx(), ("%ram%" + stem + "w1.tif").c_str()));
        ASSERT_GE(whole.height, 90u);
        ASSERT_EQ(select(base + ";autobbox;filename=%%ram%%" + stem + "l%d.tif"), "");
        ASSERT_EQ(run(marks), "");
        const Tiff limited = decode(readRam(ctx(), ("%ram%" + stem + "l1.tif").c_str()));
        ASSERT_EQ(limited.width, whole.width);
        // Device rows 28 to 50 (a row beyond the marks either side), from the
        // top: the aligned page may be taller than asked.
        ASSERT_EQ(limited.height, 23u);
        const uint32_t first = whole.height - 51;
        // Rows compared by their pixels: a one-bit row's pad bits are no pixels.
        auto pixels = [](const Tiff& t, uint32_t y) {
            if (t.bits == 8) return t.rows.substr(y * t.rowBytes, t.width);
            std::string r;
            for (uint32_t x = 0; x < t.width; ++x) r += char('0' + ((t.rows[y * t.rowBytes + x / 8] >> (7 - x % 8)) & 1));
            return r;
        };
        for (uint32_t y = 0; y < 23; ++y) EXPECT_EQ(pixels(limited, y), pixels(whole, first + y)) << y;
        EXPECT_NE(pixels(limited, 8), pixels(limited, 0));
    }
}

// Anti-aliased, a page limited to its marks writes the output rows whose
// blocks the marks' rows meet, the same rows as the whole page's, at the
// page's width; a blank page writes no file.
TEST_F(OutputTest, AntialiasedWithAutobboxWritesTheOutputRowsOfTheMarks) {
    const struct {
        const char* filter;
        int32_t factor;
        uint32_t first, rows;
    } cases[] = {
        // At 288 dpi the marks are sample rows 40 to 59 from the bottom (120 rows): from the
        // top 60 to 79, 59 to 80 with the row beyond on either side; blocks 14 to 20.
        {"box", 4, 14, 7},
        // At 144 dpi rows 29 to 40 from the top; windows of 4 rows from 2K - 1:
        // output rows 14 to 20.
        {"triangle", 2, 14, 7},
        // At 216 dpi rows 44 to 60; windows of 6 rows from 3K - 2: output rows 14 to 20.
        {"triangle", 3, 14, 7},
    };
    const std::string marks = "0 setgray 10 10 8 5 rectfill showpage";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " " + std::to_string(c.factor));
        const std::string size = std::string(";bits=8;dpi=72;width=40p;height=30p;filter=") + c.filter +
                                 ";supersample=" + std::to_string(c.factor);
        const std::string stem = std::string("aab") + c.filter + std::to_string(c.factor);
        ASSERT_EQ(select("antialiased" + size + ";filename=%%ram%%" + stem + "w%d.tif"), "");
        ASSERT_EQ(run(marks), "");
        const Tiff whole = decode(readRam(ctx(), ("%ram%" + stem + "w1.tif").c_str()));
        ASSERT_EQ(whole.width, 40u);
        ASSERT_EQ(whole.height, 30u);
        ASSERT_EQ(select("antialiased;autobbox" + size + ";filename=%%ram%%" + stem + "l%d.tif"), "");
        ASSERT_EQ(run(marks), "");
        const Tiff limited = decode(readRam(ctx(), ("%ram%" + stem + "l1.tif").c_str()));
        ASSERT_EQ(limited.width, 40u);
        ASSERT_EQ(limited.height, c.rows);
        EXPECT_TRUE(limited.rows == whole.rows.substr(c.first * whole.rowBytes, c.rows * whole.rowBytes));
        // The rows beyond them are white in the whole page.
        for (uint32_t x = 0; x < 40; ++x) {
            EXPECT_EQ(whole.at(x, c.first - 1), 255) << x;
            EXPECT_EQ(whole.at(x, c.first + c.rows), 255) << x;
        }
        EXPECT_EQ(limited.at(12, c.rows / 2), 0);
        ASSERT_EQ(run("showpage"), "");
        EXPECT_EQ(readRam(ctx(), ("%ram%" + stem + "l2.tif").c_str()), "");
        ASSERT_EQ(run(marks), "");
        EXPECT_EQ(decode(readRam(ctx(), ("%ram%" + stem + "l3.tif").c_str())).height, c.rows);
        // Marks along the page's top: its first four output rows.
        ASSERT_EQ(run("0 setgray 0 27 40 3 rectfill showpage"), "");
        const Tiff top = decode(readRam(ctx(), ("%ram%" + stem + "l4.tif").c_str()));
        EXPECT_EQ(top.height, 4u);
        EXPECT_EQ(top.at(20, 0), 0);
    }
}

// Into a buffer, a page limited to its marks stores their rows in their
// places and leaves every other row as it was; a blank page stores none.
TEST_F(OutputTest, FilebanddirectWithAutobboxStoresOnlyTheMarksRows) {
    constexpr int W = 24, H = 20;
    std::vector<uint8_t> m(size_t(W) * H, 0xEE);
    ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), m.data(), m.size()));
    ASSERT_EQ(select("filebanddirect;autobbox;bits=8;buffer=" + address(m.data()) + ";stride=" + std::to_string(W) +
                     ";dpi=72;width=24p;height=20p;bufsize=1000"),
              "");
    ASSERT_EQ(run("showpage"), "");
    EXPECT_EQ(size_t(std::count(m.begin(), m.end(), 0xEE)), m.size());
    // Black over device rows 8 to 11: buffer rows 8 to 11 (the top row first), 7 and 12 white.
    ASSERT_EQ(run("0 setgray 4 8 6 4 rectfill showpage"), "");
    for (int y = 0; y < H; ++y) {
        SCOPED_TRACE(y);
        const uint8_t* row = &m[size_t(y) * W];
        if (y < 7 || y > 12) {
            EXPECT_EQ(size_t(std::count(row, row + W, 0xEE)), size_t(W));
        } else if (y == 7 || y == 12) {
            EXPECT_EQ(size_t(std::count(row, row + W, 255)), size_t(W));
        } else {
            EXPECT_EQ(row[5], 0);
            EXPECT_EQ(row[1], 255);
            EXPECT_EQ(row[12], 255);
        }
    }
}

TEST_F(OutputTest, FilebanddirectCopiesBandsIntoTheRegisteredBuffer) {
    constexpr int W = 24, H = 20;
    const std::string size = ";dpi=72;width=" + std::to_string(W) + "p;height=" + std::to_string(H) + "p";
    // A red square at the page's top left (device rows 14 to 19), white elsewhere.
    std::string page = "1 0 0 setrgbcolor 0 14 6 6 rectfill showpage";
    auto render = [&](const std::string& items, uint32_t stride, std::vector<uint8_t>& memory) {
        memory.assign(size_t(H) * stride, 0xEE);
        rasterOutUnregisterAll(ctx());
        EXPECT_TRUE(rasterOutRegisterBuffer(ctx(), memory.data(), memory.size()));
        const std::string options = "filebanddirect;buffer=" + address(memory.data()) + ";stride=" +
                                    std::to_string(stride) + items + size + ";bufsize=1000";
        EXPECT_EQ(select(options), "") << options;
        return run(page);
    };
    std::vector<uint8_t> m;
    // 24 bits with a pixel stride of 4: three bytes a pixel, the fourth untouched.
    ASSERT_EQ(render(";bits=24;pixelstride=4", W * 4, m), "");
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const uint8_t* p = &m[size_t(y * W * 4 + x * 4)];
            ASSERT_EQ(p[3], 0xEE) << x << "," << y;
            const bool red = x < 6 && y < 6;
            EXPECT_EQ(p[0], 255) << x << "," << y;
            EXPECT_EQ(p[1], red ? 0 : 255) << x << "," << y;
            EXPECT_EQ(p[2], red ? 0 : 255) << x << "," << y;
        }
    // Reversed components: blue, green, red.
    ASSERT_EQ(render(";bits=24;pixelstride=3;reversecomponents=1", W * 3, m), "");
    EXPECT_EQ(m[2], 255);
    EXPECT_EQ(m[0], 0);
    EXPECT_EQ(m[size_t(10 * W * 3 + 10 * 3)], 255);
    // 32 bits: reversal reverses each pixel's four bytes.
    std::vector<uint8_t> plain, reversed;
    const std::string rgbPage = page;
    page = "0.2 0.4 0.6 0.8 setcmykcolor 0 14 6 6 rectfill showpage";
    ASSERT_EQ(render(";bits=32", W * 4, plain), "");
    ASSERT_EQ(render(";bits=32;reversecomponents=1", W * 4, reversed), "");
    page = rgbPage;
    for (size_t i = 0; i < plain.size(); i += 4)
        for (int k = 0; k < 4; ++k) ASSERT_EQ(plain[i + size_t(k)], reversed[i + 3 - size_t(k)]) << i;
    EXPECT_NE(plain[0], plain[size_t(10 * W * 4 + 40)]);
    // The samples are ink: none outside the square, the colour's inside.
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(plain[size_t(10 * W * 4 + 40 + k)], 0) << k;
        EXPECT_NEAR(plain[size_t(k)], 51 * (k + 1), 1) << k;
    }
    // 8 bits into a stride narrower than the page: only the stride's bytes of each row.
    ASSERT_EQ(render(";bits=8", 16, m), "");
    EXPECT_EQ(m.size(), size_t(H * 16));
    EXPECT_EQ(m[0], m[16]);  // both rows start red, as gray
    EXPECT_EQ(m[size_t(10 * 16 + 10)], 255);
    // 1 bit: the leftmost pixel in the most significant bit of the row's first byte.
    page = "0 setgray 0 14 6 6 rectfill showpage";  // solid: no screen is needed
    ASSERT_EQ(render(";bits=1", 8, m), "");
    page = rgbPage;
    const bool leftInk = (m[0] & 0x80) != 0, farInk = (m[2] & 0x01) != 0;
    EXPECT_NE(leftInk, farInk);
    EXPECT_EQ((m[0] >> 7) & 1, (m[0] >> 2) & 1);  // pixels 0 and 5 are both in the square
    EXPECT_NE((m[0] >> 7) & 1, (m[0] >> 1) & 1);  // pixel 6 is not
    // A depth it cannot copy ends the page with configurationerror.
    EXPECT_EQ(render(";bits=16", W * 2, m), "configurationerror");
    // A registered buffer smaller than the page fails the page.
    m.assign(size_t(H - 1) * W, 0);
    rasterOutUnregisterAll(ctx());
    ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), m.data(), m.size()));
    ASSERT_EQ(select("filebanddirect;bits=8;buffer=" + address(m.data()) + ";stride=" + std::to_string(W) + size), "");
    EXPECT_EQ(run(page), "configurationerror");
}

// Packed 24-bit rows are copied a word at a time: the last pixel of a row must
// not reach the row's padding, and reversal must hold at both ends of a row.
TEST_F(OutputTest, FilebanddirectPackedRowsStopAtTheirLastPixel) {
    constexpr int W = 24, H = 12;
    constexpr uint32_t stride = W * 3 + 2;
    const std::string size = ";dpi=72;width=" + std::to_string(W) + "p;height=" + std::to_string(H) + "p";
    // 255 102 0 in the top right corner (device rows 6 to 11, columns 18 to 23), white elsewhere.
    const std::string page = "1 0.4 0 setrgbcolor 18 6 6 6 rectfill showpage";
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed);
        std::vector<uint8_t> m(size_t(H) * stride, 0xEE);
        rasterOutUnregisterAll(ctx());
        ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), m.data(), m.size()));
        const std::string options = "filebanddirect;buffer=" + address(m.data()) + ";stride=" + std::to_string(stride) +
                                    ";bits=24;pixelstride=3" + (reversed ? ";reversecomponents=1" : "") + size +
                                    ";bufsize=1000";
        ASSERT_EQ(select(options), "") << options;
        ASSERT_EQ(run(page), "");
        for (int y = 0; y < H; ++y) {
            const uint8_t* row = &m[size_t(y) * stride];
            EXPECT_EQ(row[W * 3], 0xEE) << y;
            EXPECT_EQ(row[W * 3 + 1], 0xEE) << y;
            for (int x = 0; x < W; ++x) {
                const bool square = x >= 18 && y < 6;
                const uint8_t r = 255, g = square ? 102 : 255, b = square ? 0 : 255;
                ASSERT_EQ(row[x * 3 + 0], reversed ? b : r) << x << "," << y;
                ASSERT_EQ(row[x * 3 + 1], g) << x << "," << y;
                ASSERT_EQ(row[x * 3 + 2], reversed ? r : b) << x << "," << y;
            }
        }
    }
}

// A page's list opens before the page's graphics start, when the clip in
// force is the last page's or the previous device's: the bands were cut to
// it, and a page larger than the device before it painted only its bottom
// rows.
TEST_F(OutputTest, EveryBandOfAPagePaintsWhateverClipTheLastPageLeft) {
    // Larger than the job's first device (200 x 200) and in more than one band.
    constexpr int W = 1000, H = 3000;
    const struct {
        const char* name;
        const char* before;  // pages run first, after the device is selected
        const char* page;
    } cases[] = {
        {"first page at a new size", "", "0 setgray 0 0 1000 3000 rectfill showpage"},
        {"after a page that ended clipped", "0 0 10 10 rectclip showpage", "0 setgray 0 0 1000 3000 rectfill showpage"},
        {"clipped after its marks", "", "0 setgray 0 0 1000 3000 rectfill 0 0 10 10 rectclip showpage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rasterOutUnregisterAll(ctx());
        job = std::make_unique<fonttest::FontJob>();
        std::vector<uint8_t> m(size_t(W) * H, 0x80);
        ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), m.data(), m.size()));
        ASSERT_EQ(select("filebanddirect;bits=8;buffer=" + address(m.data()) + ";stride=" + std::to_string(W) +
                         ";dpi=72;width=1000p;height=3000p"),
                  "");
        ASSERT_EQ(run(c.before), "");
        ASSERT_EQ(run(c.page), "");
        int unpainted = 0, firstRow = -1;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                if (m[size_t(y) * W + size_t(x)] != 0 && !unpainted++) firstRow = y;
        EXPECT_EQ(unpainted, 0) << "first unpainted row " << firstRow;
    }
}

// A page of fills, strokes, an image and text through filebanddirect at 24
// bits, and one in gray through fileband, against the peer renderer's
// rasters of the same programs.
TEST_F(OutputTest, FilebanddirectPagesMatchThePeer) {
    constexpr int W = 300, H = 200;
    const std::string program =
        "1 0 0 setrgbcolor 20 20 100 60 rectfill 0 0.5 1 setrgbcolor newpath 220 100 50 0 360 arc fill "
        "0 setgray 3 setlinewidth newpath 10 190 moveto 290 120 lineto 150 10 lineto stroke "
        "gsave 140 40 translate 60 40 scale 2 2 8 [2 0 0 2 0 0] <FF000000FF000000FFFFFF00> false 3 colorimage grestore "
        "/Helvetica findfont 24 scalefont setfont 0 0.4 0 setrgbcolor 20 150 moveto (Bands) show";
    std::vector<uint8_t> memory(size_t(W) * H * 3, 0);
    ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), memory.data(), memory.size()));
    ASSERT_EQ(select("filebanddirect;bits=24;pixelstride=3;stride=" + std::to_string(W * 3) +
                     ";dpi=100;width=" + std::to_string(W) + "p;height=" + std::to_string(H) + "p;bufsize=20000;buffer=" +
                     address(memory.data())),
              "");
    ASSERT_EQ(run(program + " showpage"), "");
    const std::string ours = "P6\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n" +
                             std::string(memory.begin(), memory.end());
    const std::string peer = rastertest::peerRender(program, "ppmraw", 100, W, H);
    ASSERT_FALSE(peer.empty()) << "the peer renderer (gs, scripts/install-deps.sh) did not render the page";
    const rastertest::Comparison c = rastertest::compareImages(ours, peer);
    ASSERT_EQ(c.error, "");
    std::printf("filebanddirect against the peer: PSNR %.2f dB, after a 4 x 4 box average %.2f dB\n", c.psnr,
                c.psnrBoxed);
    EXPECT_GE(c.psnrBoxed, 28.0);

    // A page in gray (the peer converts colour to gray through its own colour
    // management) through fileband's bands and its TIFF file.
    const std::string grayProgram =
        "0.3 setgray 20 20 100 60 rectfill 0.7 setgray newpath 220 100 50 0 360 arc fill "
        "0 setgray 3 setlinewidth newpath 10 190 moveto 290 120 lineto 150 10 lineto stroke "
        "gsave 140 40 translate 60 40 scale 4 2 8 [4 0 0 2 0 0] <00406080FFC0A020> image grestore "
        "/Helvetica findfont 24 scalefont setfont 0.2 setgray 20 150 moveto (Bands) show";
    ASSERT_EQ(select("fileband;bits=8;dpi=100;width=" + std::to_string(W) + "p;height=" + std::to_string(H) +
                     "p;bandsize=6000;filename=%%ram%%peer%d.tif"),
              "");
    ASSERT_EQ(run(grayProgram + " showpage"), "");
    const Tiff t = decode(readRam(ctx(), "%ram%peer1.tif"));
    ASSERT_EQ(t.width, uint32_t(W));
    ASSERT_EQ(t.height, uint32_t(H));
    const std::string gray = "P5\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n" + t.rows;
    const std::string peerGray = rastertest::peerRender(grayProgram, "pgmraw", 100, W, H);
    ASSERT_FALSE(peerGray.empty());
    const rastertest::Comparison g = rastertest::compareImages(gray, peerGray);
    ASSERT_EQ(g.error, "");
    std::printf("fileband against the peer: PSNR %.2f dB, after a 4 x 4 box average %.2f dB\n", g.psnr, g.psnrBoxed);
    EXPECT_GE(g.psnrBoxed, 28.0);
}

}  // namespace

// The separation devices: option strings against format words and models.
TEST_F(OutputTest, SeparationDevicesDeclareTheirFormats) {
    const struct {
        OutputDeviceCtor ctor;
        const char* options;
        uint32_t format;
        uint8_t separated;
        const char* chain;
    } cases[] = {
        {filePageSeparationCtor, "filepageseparation", 0xF8942F, 7, "@page"},
        {filePageSeparationCtor, "filepageseparation;bits=8;cc", 0x478902F, 7, "@colourc @page"},
        {fileBandSeparationCtor, "filebandseparation", 0xF8142F, 7, "@disclist @page"},
        {fileBandSeparationCtor, "filebandseparation;bits=24;palette", 0xC001041, 7, "@disclist @page"},
        {fileBandSeparationCtor, "filebandseparation;bits=32;palette", 0x10001084, 7, "@disclist @page"},
        {fileBandSeparationCtor, "filebandseparation;bits=8;parallel;interleaved", 0x47C902F, 7, "@disclist @page"},
        {fileBandSeparationCtor, "filebandseparation;bits=8;dn", 0x478102F, 16, "@disclist @page"},
        {fileBandSeparationCtor, "filebandseparation;cc;bits=8", 0x478102F, 7, "@disclist @colourc @page"},
        // An item no key matches is skipped; the others still apply.
        {fileBandSeparationCtor, "filebandseparation;bogus;bits=8", 0x478102F, 7, "@disclist @page"},
        // ";eds" renders 1-bit planes at 8 bits.
        {fileBandSeparationCtor, "filebandseparation;eds", 0x478102F, 7, "@disclist @page"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const VmValue d = c.ctor(ctx(), c.options);
        ASSERT_FALSE(vmIsCode(d));
        ASSERT_NE(pageRecordOf(d), nullptr);
        EXPECT_EQ(pageRecordOf(d)->separationModels, c.separated);
        EXPECT_EQ(pageRecordOf(d)->compositeModels, 2);
        EXPECT_EQ(pageStateOf(ctx())->out.formats[0].format, c.format);
        EXPECT_EQ(chain(), c.chain);
        objRelease(ctx(), d);
    }
    EXPECT_EQ(filePageSeparationCtor(ctx(), "filepageseparation;bogus"), VmValue(0));
    EXPECT_EQ(fileBandSeparationCtor(ctx(), "filebandseparation;eds;bits=24;palette"), VmValue(E_configurationerror));
    EXPECT_EQ(fileBandSeparationCtor(ctx(), "filebandseparation;eds;bits=16"), VmValue(E_configurationerror));
}

// A CMYK page through each separation device: one file per colourant, named
// from the template, holding that colourant's marks.
TEST_F(OutputTest, SeparationDevicesWriteOneFilePerColourant) {
    const std::string separations =
        " /Separations true /ProcessColorModel /DeviceCMYK /SeparationColorNames [/Cyan /Magenta /Yellow /Black]"
        " /SeparationOrder [/Cyan /Magenta /Yellow /Black]";
    // Cyan on the left, black on the right, nothing in the middle.
    const char* const page = "1 0 0 0 setcmykcolor 0 0 10 30 rectfill 0 0 0 1 setcmykcolor 30 0 10 30 rectfill showpage";
    const char* const devices[] = {"filepageseparation", "filebandseparation", "filebandseparation;parallel"};
    for (const char* device : devices) {
        SCOPED_TRACE(device);
        const std::string stem = device[4] == 'p' ? "p" : std::strchr(device, ';') ? "q" : "b";
        const std::string prefix = "%ram%" + stem;
        ASSERT_EQ(run("<< /OutputDevice (" + std::string(device) + ";bits=8;dpi=72;width=40p;height=30p" +
                      (stem == "p" ? "" : ";bandsize=400") + ";filename=%%ram%%" + stem + "%d.%s) /EndPage {exch pop 2 ne}" + separations + " >> setpagedevice"),
                  "");
        ASSERT_EQ(run(page), "");
        const struct {
            const char* name;
            int left, middle, right;  // 0: full ink
        } planes[] = {{"Cyan", 0, 255, 255}, {"Magenta", 255, 255, 255}, {"Yellow", 255, 255, 255}, {"Black", 255, 255, 0}};
        for (const auto& p : planes) {
            SCOPED_TRACE(p.name);
            const Tiff t = decode(readRam(ctx(), (prefix + "1." + p.name).c_str()));
            ASSERT_EQ(t.width, 40u);
            ASSERT_EQ(t.height, 30u);
            ASSERT_EQ(t.bits, 8);
            EXPECT_EQ(t.at(5, 15), p.left);
            EXPECT_EQ(t.at(20, 15), p.middle);
            EXPECT_EQ(t.at(35, 15), p.right);
        }
        EXPECT_EQ(readRam(ctx(), (prefix + "2.Cyan").c_str()), "");
    }
}

// A page, or a band, of more than a megabyte a plane goes to its writer in
// runs of rows: the runs keep the page's rows in order from the top down (a
// mark at the bottom left, one at the top right).
TEST_F(OutputTest, RowsOfLargePagesAndBandsStayInOrder) {
    const std::string separations =
        " /Separations true /ProcessColorModel /DeviceCMYK /SeparationColorNames [/Cyan /Magenta /Yellow /Black]"
        " /SeparationOrder [/Cyan /Magenta /Yellow /Black]";
    const struct {
        const char* device;
        const char* extra;
        const char* colour;
        const char* file;
    } cases[] = {
        {"filepage;bits=8;filename=%%ram%%lp%d.tif", "", "0 setgray", "%ram%lp1.tif"},
        {"filebandseparation;parallel;bits=8;bandsize=20000000;filename=%%ram%%lb%d.%s", separations.c_str(),
         "0 0 0 1 setcmykcolor", "%ram%lb1.Black"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        ASSERT_EQ(run("<< /OutputDevice (" + std::string(c.device) + ";dpi=72;width=1200p;height=1000p)" +
                      " /EndPage {exch pop 2 ne}" + c.extra + " >> setpagedevice"),
                  "");
        // The band holds more rows than one run of a megabyte.
        if (pageStateOf(ctx())->band) { ASSERT_GT(pageStateOf(ctx())->bandRows, (1 << 20) / 1200); }
        ASSERT_EQ(run(std::string(c.colour) + " 0 0 100 50 rectfill 200 950 100 50 rectfill showpage"), "");
        const Tiff t = decode(readRam(ctx(), c.file));
        ASSERT_EQ(t.width, 1200u);
        ASSERT_EQ(t.height, 1000u);
        // Device row y is file row 999 - y.
        for (int row : {950, 975, 999}) {
            EXPECT_EQ(t.at(50, row), 0) << row;
            EXPECT_EQ(t.at(250, row), 255) << row;
        }
        for (int row : {0, 25, 49}) {
            EXPECT_EQ(t.at(50, row), 255) << row;
            EXPECT_EQ(t.at(250, row), 0) << row;
        }
        EXPECT_EQ(t.at(50, 500), 255);
        EXPECT_EQ(t.at(250, 500), 255);
    }
}

// Separations diffused: every 8-bit plane becomes 1-bit drops of its own error rows.
TEST_F(OutputTest, FilebandseparationDiffusesEveryPlane) {
    ASSERT_EQ(run("<< /EDSParams << /WeightRows 1 /WeightColumns 2 /PixelColumn 0 /Denominator 1 "
                  "/Weights [0 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0] /UseSerpentine 0 /Perturbation 0.0 "
                  "/DropSizes 1 >> >> setuserparams"),
              "");
    ASSERT_EQ(run("<< /OutputDevice (filebandseparation;eds;dpi=72;width=64p;height=40p;bandsize=1024;"
                  "filename=%%ram%%sepeds%d.%s) /EndPage {exch pop 2 ne} /Separations true /ProcessColorModel "
                  "/DeviceCMYK /SeparationColorNames [/Cyan /Magenta /Yellow /Black] "
                  "/SeparationOrder [/Cyan /Magenta /Yellow /Black] >> setpagedevice"),
              "");
    ASSERT_EQ(run("0.5 0 0 1 setcmykcolor 0 0 64 40 rectfill showpage"), "");
    const Tiff cyan = decode(readRam(ctx(), "%ram%sepeds1.Cyan")), black = decode(readRam(ctx(), "%ram%sepeds1.Black"));
    ASSERT_EQ(cyan.bits, 1);
    ASSERT_EQ(cyan.width, 64u);
    ASSERT_EQ(black.height, 40u);
    int cyanBits = 0, blackBits = 0;
    for (uint32_t y = 0; y < 40; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            cyanBits += (cyan.at(x / 8, y) >> (7 - x % 8)) & 1;
            blackBits += (black.at(x / 8, y) >> (7 - x % 8)) & 1;
        }
    // Half of the cyan pixels take a drop, every black one (or, inverted, none).
    EXPECT_NEAR(cyanBits, 64 * 40 / 2, 64);
    EXPECT_TRUE(blackBits == 0 || blackBits == 64 * 40) << blackBits;
}

// File names take the job's page numbers: from its base, one more per page
// kept, and from the base again once a new output is installed.
TEST_F(OutputTest, FileNamesTakeTheJobsPageNumbers) {
    VmJobRecord* j = jobRecord(ctx());
    ASSERT_NE(j, nullptr);
    j->basePage = 7;
    for (const char* device : {"filepage", "fileband"}) {
        SCOPED_TRACE(device);
        const std::string select = "<< /OutputDevice (" + std::string(device) +
                                   ";bits=8;dpi=72;width=8p;height=8p;filename=%%ram%%" + device +
                                   "%d) /EndPage {exch pop 2 ne} >> setpagedevice";
        ASSERT_EQ(run(select + " showpage showpage"), "");
        EXPECT_NE(readRam(ctx(), (std::string("%ram%") + device + "7").c_str()), "");
        EXPECT_NE(readRam(ctx(), (std::string("%ram%") + device + "8").c_str()), "");
        EXPECT_EQ(readRam(ctx(), (std::string("%ram%") + device + "9").c_str()), "");
        ASSERT_EQ(run("(%ram%" + std::string(device) + "7) deletefile (%ram%" + device + "8) deletefile " + select +
                      " showpage"),
                  "");
        EXPECT_NE(readRam(ctx(), (std::string("%ram%") + device + "7").c_str()), "");
        EXPECT_EQ(readRam(ctx(), (std::string("%ram%") + device + "8").c_str()), "");
    }
}

// dither writes no page that the job gives no number, and goes on.
TEST_F(OutputTest, DitherWritesNothingForAPageWithoutANumber) {
    VmJobRecord* j = jobRecord(ctx());
    ASSERT_NE(j, nullptr);
    j->basePage = -1;
    const std::string select =
        "<< /OutputDevice (dither;dpi=72;width=8p;height=8p;filename=%%ram%%dith%d) /EndPage {exch pop 2 ne} >> "
        "setpagedevice";
    ASSERT_EQ(run(select + " 0 0 4 4 rectfill showpage"), "");
    EXPECT_EQ(readRam(ctx(), "%ram%dith-1"), "");
    j->numbering = 0;
    j->basePage = 3;
    ASSERT_EQ(run("0 0 4 4 rectfill showpage"), "");
    EXPECT_NE(readRam(ctx(), "%ram%dith3"), "");
}

// Hostile page-device requests through setpagedevice: resolutions not above
// 0 or above 10^7, sides past 2^24 pixels and depths outside 1 to 64 refuse
// the string; sizes of no or negative pixels take the default or their
// magnitude, a number that does not read leaves the default. Either way the page device left behind still prints.
TEST_F(OutputTest, HostileRequestsAreRefused) {
    const char* const devices[] = {"filepage", "fileband", "filebanddirect", "newfiledn", "filepageseparation",
                                   "filebandseparation", "antialiased", "dither", "filebandseparationaa;aafactor=2"};
    const struct {
        const char* item;
        bool refused;
    } items[] = {
        {";dpi=-72", true}, {";dpi=1e30", true}, {";dpi=nan", false}, {";width=20000000p", true},
        {";bits=-8", true}, {";bits=65", true},  {";width=0p", false}, {";width=-5p;height=-3p", false},
        {";bits=64;width=100000p;height=100000p", false},
    };
    std::vector<uint8_t> memory(4096);
    ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), memory.data(), memory.size()));
    const std::string buffer = ";buffer=" + address(memory.data()) + ";stride=64";
    for (const char* device : devices) {
        for (const auto& item : items) {
            SCOPED_TRACE(std::string(device) + item.item);
            ASSERT_EQ(select("filepage;bits=8;dpi=72;width=8p;height=8p;filename=%%ram%%safe%d"), "");
            const std::string options = std::string(device) + (std::strcmp(device, "filebanddirect") ? "" : buffer) +
                                        ";filename=%%ram%%hostile%d.%s" + item.item;
            const std::string refusal = select(options);
            if (item.refused) { EXPECT_NE(refusal, ""); }
            // What was accepted renders or fails the page with an error, never more.
            if (refusal.empty()) run("0 0 4 4 rectfill showpage");
            ASSERT_EQ(select("filepage;bits=8;dpi=72;width=8p;height=8p;filename=%%ram%%safe%d"), "");
            ASSERT_EQ(run("0 0 4 4 rectfill showpage"), "");
            EXPECT_NE(readRam(ctx(), "%ram%safe1"), "");
            ASSERT_EQ(run("(%ram%safe1) deletefile"), "");
        }
    }
    // Separation lists: lists past the page device's MaxSeparations (250)
    // are refused there, below the devices' own bound of 4096.
    for (const char* device : {"filepageseparation", "filebandseparation"}) {
        for (int count : {8, 251, 4097}) {
            SCOPED_TRACE(std::string(device) + " " + std::to_string(count));
            std::string names = "[";
            for (int i = 0; i < count; ++i) names += " /S" + std::to_string(i);
            names += "]";
            const std::string request = "<< /OutputDevice (" + std::string(device) +
                                        ";bits=8;dpi=72;width=8p;height=8p;filename=%%ram%%many%d.%s) "
                                        "/EndPage {exch pop 2 ne} bind /Separations true /ProcessColorModel /DeviceCMYK /SeparationColorNames " +
                                        names + " /SeparationOrder " + names + " >> setpagedevice";
            const std::string e = run(request);
            EXPECT_EQ(e, count == 8 ? "" : "configurationerror");
        }
    }
}

// --- antialiased ---------------------------------------------------------------------------------

TEST_F(OutputTest, AntialiasedDeclaresItsFormatsAndRefusesWhatItCannotReduce) {
    const struct {
        const char* options;
        uint32_t format;
        float resolution;
        const char* chain;
    } cases[] = {
        {"antialiased", 0xC00104F, 288, "@disclist @page"},
        {"antialiased;bits=8;dpi=100;supersample=2", 0x478102F, 200, "@disclist @page"},
        {"antialiased;bits=16;filter=box;supersample=3", 0x878102F, 216, "@disclist @page"},
        {"antialiased;bits=16;palette;supersample=2", 0x800148F, 144, "@disclist @page"},
        {"antialiased;bits=32", 0x1000148F, 288, "@disclist @page"},
        {"antialiased;bits=48;supersample=4", 0x1800104F, 288, "@disclist @page"},
        {"antialiased;cc;bits=24", 0xC00104F, 288, "@disclist @colourc @page"},
        // Any other filter name keeps the triangle filter.
        {"antialiased;filter=gauss;supersample=3", 0xC00104F, 216, "@disclist @page"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const VmValue d = antialiasedCtor(ctx(), c.options);
        ASSERT_FALSE(vmIsCode(d));
        ASSERT_NE(pageRecordOf(d), nullptr);
        EXPECT_EQ(pageRecordOf(d)->xres, c.resolution);
        EXPECT_EQ(pageStateOf(ctx())->out.formats[0].format, c.format);
        EXPECT_EQ(chain(), c.chain);
        objRelease(ctx(), d);
    }
    for (const char* refused : {"antialiased;bogus", "antialiased;dpi=0", "antialiased;bits=12", "antialiased;bits=1",
                                "antialiased;bits=16;supersample=3", "antialiased;bits=64;supersample=3;filter=tri",
                                "antialiased;supersample=0", "antialiased;supersample=1000",
                                "antialiased;width=100000p;supersample=200"})
        EXPECT_EQ(antialiasedCtor(ctx(), refused), VmValue(0)) << refused;
}

// The anti-aliased page set-up: an HWResolution of the output resolution is
// the device's own (the page stays at f times it); at 32 bits the format
// takes three colour components and alpha on an RGB page, four otherwise.
TEST_F(OutputTest, AntialiasedSetUpTakesItsOwnResolutionAndTheModelsComponents) {
    ASSERT_EQ(select("antialiased;bits=32;dpi=72;supersample=4;width=8p;height=8p"), "");
    EXPECT_EQ(pageStateOf(ctx())->out.formats[0].format, 0x1000148Fu);
    ASSERT_EQ(run("<< /HWResolution [72 72] >> setpagedevice"), "");
    EXPECT_EQ(job->gs()->pd->xres, 288);
    EXPECT_EQ(job->gs()->pd->pageRect[1] - job->gs()->pd->pageRect[0], 32);
    ASSERT_EQ(run("<< /ProcessColorModel /DeviceRGB >> setpagedevice"), "");
    EXPECT_EQ(pageStateOf(ctx())->out.formats[0].format, 0x1000144Fu);
    ASSERT_EQ(run("<< /ProcessColorModel /DeviceCMYK >> setpagedevice"), "");
    EXPECT_EQ(pageStateOf(ctx())->out.formats[0].format, 0x1000148Fu);
}

// A page with edges at fractions of the output pixels.
const char* const kAaPage = "0 setgray 3.3 4.1 17.2 11.7 rectfill 0.5 setgray newpath 17 13 6.5 0 360 arc fill "
                            "0 setgray 0.4 setlinewidth 1 22 moveto 29 19 lineto stroke showpage";

class AntialiasTest : public OutputTest {
protected:
    // The page through antialiased at 72 dpi; the same page through filepage at f x 72 dpi.
    Tiff render(const std::string& items, int width, int height, const char* name) {
        const std::string file = std::string("%%ram%%") + name + "%d.tif";
        EXPECT_EQ(select("antialiased;dpi=72;width=" + std::to_string(width) + "p;height=" + std::to_string(height) +
                         "p;bandsize=20000;filename=" + file + items),
                  "");
        EXPECT_EQ(run(kAaPage), "");
        return decode(readRam(ctx(), (std::string("%ram%") + name + "1.tif").c_str()));
    }
    Tiff samples(int f, int width, int height, const std::string& bits) {
        EXPECT_EQ(select("filepage;bits=" + bits + ";dpi=" + std::to_string(72 * f) + ";width=" +
                         std::to_string(width * f) + "p;height=" + std::to_string(height * f) +
                         "p;filename=%%ram%%super%d.tif"),
                  "");
        EXPECT_EQ(run(kAaPage), "");
        return decode(readRam(ctx(), "%ram%super1.tif"));
    }
};

// The box filter gives the truncated mean of every f x f block; the triangle
// filter a tent over 2f x 2f samples (edge samples repeated beyond the page),
// computed here in double precision.
TEST_F(AntialiasTest, ReducesTheSupersampledPage) {
    const int width = 30, height = 24;
    for (int f : {2, 3, 4}) {
        SCOPED_TRACE(f);
        const Tiff s = samples(f, width, height, "8");
        ASSERT_EQ(s.width, uint32_t(width * f));
        ASSERT_EQ(s.height, uint32_t(height * f));
        const Tiff box = render(";bits=8;filter=box;supersample=" + std::to_string(f), width, height, "box");
        const Tiff tent = render(";bits=8;filter=triangle;supersample=" + std::to_string(f), width, height, "tent");
        ASSERT_EQ(box.width, uint32_t(width));
        ASSERT_EQ(box.height, uint32_t(height));
        ASSERT_EQ(box.bits, 8);
        ASSERT_EQ(tent.width, uint32_t(width));
        ASSERT_EQ(tent.height, uint32_t(height));
        const int m = (f + 1) / 2;
        auto at = [&](int x, int y) { return s.at(uint32_t(std::clamp(x, 0, width * f - 1)), uint32_t(std::clamp(y, 0, height * f - 1))); };
        auto a = [&](int r) { return double(2 * std::min(r, 2 * f - 1 - r) + 1) / (2.0 * f * f); };
        int grey = 0, boxOff = 0, tentOff = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                int sum = 0;
                for (int r = 0; r < f; ++r)
                    for (int c = 0; c < f; ++c) sum += at(x * f + c, y * f + r);
                boxOff += box.at(uint32_t(x), uint32_t(y)) != sum / (f * f);
                double t = 0;
                for (int r = 0; r < 2 * f; ++r)
                    for (int c = 0; c < 2 * f; ++c) t += a(r) * a(c) * at(x * f - m + c, y * f - m + r);
                tentOff += std::abs(tent.at(uint32_t(x), uint32_t(y)) - t) > 1.0;
                grey += sum % 255 != 0;
            }
        EXPECT_EQ(boxOff, 0);
        EXPECT_EQ(tentOff, 0);
        EXPECT_GT(grey, 20);  // the page has edges to smooth
    }
}

// Rows reduced on the worker slots are the rows reduced here.
TEST_F(AntialiasTest, WorkerSlotsReduceTheSameRows) {
    const Tiff alone = render(";bits=24;supersample=3", 30, 24, "alone");
    ASSERT_EQ(alone.height, 24u);
    ASSERT_EQ(osWorkersCreate(ctx(), 4, 0), 0);
    const Tiff slots = render(";bits=24;supersample=3", 30, 24, "slots");
    osWorkersDestroy(ctx());
    EXPECT_TRUE(slots.rows == alone.rows);
}

// Every depth, filter and factor the device takes, on a page of odd sides in
// bands that do not hold whole filter windows (rows and windows cross band
// edges): reduced on one, two and four worker slots, the bytes of the
// context's own reduction, and the slots took rows.
TEST_F(AntialiasTest, WorkerSlotsReduceEveryFilterAndFactorAsTheContextDoes) {
    struct Case {
        int bits;
        const char* filter;
        int factor;
    };
    std::vector<Case> cases;
    for (int bits : {8, 16, 24, 32, 48, 64}) {
        const bool wide = bits == 16 || bits == 48 || bits == 64;
        for (int f : {1, 2, 3, 4, 5, 7}) cases.push_back({bits, "box", f});
        for (int f : {1, 2, 3, 4, 5, 7})
            if (!wide || f == 2 || f == 4) cases.push_back({bits, "triangle", f});
    }
    const int width = 31, height = 23;
    auto page = [&](const Case& c, const char* name) {
        const int cell = c.bits <= 16 ? c.bits / 8 : c.bits <= 32 ? 4 : 8;
        // About two and a half filter windows a band.
        const int64_t rowBytes = int64_t(width + 2) * c.factor * cell;
        const int64_t bandBytes = std::max<int64_t>(rowBytes * (5 * c.factor + 1) / 2, rowBytes);
        const std::string file = std::string("%%ram%%") + name + "%d.tif";
        EXPECT_EQ(select("antialiased;dpi=72;width=" + std::to_string(width) + "p;height=" + std::to_string(height) +
                         "p;bandsize=" + std::to_string(bandBytes) + ";filename=" + file + ";bits=" +
                         std::to_string(c.bits) + ";filter=" + c.filter + ";supersample=" + std::to_string(c.factor)),
                  "");
        EXPECT_EQ(run(kAaPage), "");
        const PageState* s = pageStateOf(ctx());
        if (s && c.factor > 1) { EXPECT_LT(s->bandRows, height * c.factor); }
        return decode(readRam(ctx(), (std::string("%ram%") + name + "1.tif").c_str()));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits " + c.filter + " " + std::to_string(c.factor));
        const Tiff alone = page(c, "alone");
        ASSERT_EQ(alone.width, uint32_t(width));
        ASSERT_EQ(alone.height, uint32_t(height));
        for (uint32_t slots : {1u, 2u, 4u}) {
            SCOPED_TRACE(slots);
            ASSERT_EQ(osWorkersCreate(ctx(), slots, 0), 0);
            const int64_t before = fileOutputPooledRows();
            const Tiff pooled = page(c, "pooled");
            const int64_t taken = fileOutputPooledRows() - before;
            osWorkersDestroy(ctx());
            EXPECT_GT(taken, 0);
            EXPECT_LE(taken, height);
            ASSERT_EQ(pooled.rows.size(), alone.rows.size());
            EXPECT_TRUE(pooled.rows == alone.rows);
        }
    }
}

// A page of one colour reduces to that colour; no items give 612 x 792 pixels
// from a page rendered at 288 dpi.
TEST_F(AntialiasTest, OneColourAndTheDefaultPage) {
    ASSERT_EQ(select("filepage;bits=24;dpi=288;width=64p;height=48p;filename=%%ram%%solid%d.tif"), "");
    ASSERT_EQ(run("0.2 0.6 0.9 setrgbcolor clippath fill showpage"), "");
    const Tiff sample = decode(readRam(ctx(), "%ram%solid1.tif"));
    ASSERT_EQ(sample.samples, 3);
    ASSERT_EQ(select("antialiased;filter=box;width=16p;height=12p;filename=%%ram%%flat%d.tif"), "");
    ASSERT_EQ(run("0.2 0.6 0.9 setrgbcolor clippath fill showpage"), "");
    const Tiff flat = decode(readRam(ctx(), "%ram%flat1.tif"));
    ASSERT_EQ(flat.width, 16u);
    ASSERT_EQ(flat.height, 12u);
    ASSERT_EQ(flat.samples, 3);
    for (size_t i = 0; i < flat.rows.size(); ++i) ASSERT_EQ(flat.rows[i], sample.rows[i % 3]) << i;

    ASSERT_EQ(select("antialiased;filename=%%ram%%letter%d.tif"), "");
    EXPECT_EQ(job->gs()->pd->pageRect[1] - job->gs()->pd->pageRect[0], 2448);
    EXPECT_EQ(job->gs()->pd->pageRect[3] - job->gs()->pd->pageRect[2], 3168);
    ASSERT_EQ(run("0 setgray 0 0 306 396 rectfill showpage"), "");
    const Tiff letter = decode(readRam(ctx(), "%ram%letter1.tif"));
    EXPECT_EQ(letter.width, 612u);
    EXPECT_EQ(letter.height, 792u);
    EXPECT_EQ(letter.at(0, 791), 0);
    EXPECT_EQ(letter.at(611 * 3, 0), 255);
}

// The triangle filter's window reaches m samples past the page: the pixels of
// the page's edges are reduced from the page's own samples (its edge rows and
// columns repeated), as peers render them: a fill of the whole page stays
// solid to its edges, and marks wholly outside the page do not show.
TEST_F(AntialiasTest, PageEdgesAreReducedFromThePagesOwnSamples) {
    const struct {
        const char* marks;
        int edge;  // every pixel of the edge rows and columns
    } cases[] = {
        {"0 setgray clippath fill", 0},
        {"0 setgray -0.5 0 0.5 48 rectfill 64 0 0.5 48 rectfill 0 -0.5 64 0.5 rectfill 0 48 64 0.5 rectfill", 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marks);
        ASSERT_EQ(select("antialiased;bits=8;width=64p;height=48p;filename=%%ram%%edge%d.tif"), "");
        ASSERT_EQ(job->gs()->pd->pageRect[1] - job->gs()->pd->pageRect[0], 256);
        ASSERT_EQ(run(std::string(c.marks) + " showpage"), "");
        const Tiff t = decode(readRam(ctx(), "%ram%edge1.tif"));
        ASSERT_EQ(t.width, 64u);
        ASSERT_EQ(t.height, 48u);
        for (uint32_t x = 0; x < 64; ++x) {
            EXPECT_EQ(t.at(x, 0), c.edge) << x;
            EXPECT_EQ(t.at(x, 47), c.edge) << x;
        }
        for (uint32_t y = 0; y < 48; ++y) {
            EXPECT_EQ(t.at(0, y), c.edge) << y;
            EXPECT_EQ(t.at(63, y), c.edge) << y;
        }
    }
}

// The band layout for shared pages: heights in whole output rows clear of the
// margin (one output row at least), neighbouring bands overlapping by 2m rows.
TEST_F(OutputTest, AntialiasedLaysOutBandsInWholeOutputRows) {
    const struct {
        const char* filter;
        int32_t proposed, index;
        int32_t rows, low, high;  // 0 rows: refused
    } cases[] = {
        {"triangle", 20, 0, 16, 78, 96},  // m 2: 24 output rows, 4 a band
        {"triangle", 20, 1, 16, 62, 82},
        {"triangle", 20, 5, 16, -2, 18},
        {"triangle", 3, 0, 4, 90, 96},  // below 2m + f: one output row
        {"box", 20, 0, 20, 76, 96},
        {"box", 20, 1, 20, 56, 76},
        {"box", 0, 2, 4, 84, 88},
        {"box", 20, -1, 0, 0, 0},
        {"box", 20, 0x7fffffff, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " " + std::to_string(c.proposed) + " " + std::to_string(c.index));
        ASSERT_EQ(select(std::string("antialiased;bits=8;supersample=4;dpi=72;width=30p;height=24p;filter=") + c.filter), "");
        PageState* s = pageStateOf(ctx());
        ASSERT_NE(s, nullptr);
        ASSERT_NE(s->out.bandLayout, nullptr);
        PageBandRecord band{};
        band.left = 0, band.right = 120, band.bottom = 0, band.top = 96;
        int32_t rows = c.proposed, region[2] = {-7, -7};
        const int e = s->out.bandLayout(ctx(), &band, c.index, &rows, region);
        if (c.rows == 0) {
            EXPECT_EQ(e, E_rangecheck);
            continue;
        }
        ASSERT_EQ(e, 0);
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(region[0], c.low);
        EXPECT_EQ(region[1], c.high);
    }
    // Only antialiased lays out bands.
    ASSERT_EQ(select("fileband;bits=8;dpi=72;width=30p;height=24p"), "");
    EXPECT_EQ(pageStateOf(ctx())->out.bandLayout, nullptr);
}

// The filters on rows made here: the triangle's weights add up to one unit,
// and a transparent pixel of a premultiplied page has no colour.
TEST(AntialiasFilter, WeightsAndAlpha) {
    fonttest::FontJob job;
    for (int f : {1, 2, 3, 4, 5}) {
        AaFilter filter;
        ASSERT_EQ(aaFilterInit(job.ctx(), &filter, f, 1, 8), 0);
        for (int value : {0, 1, 77, 128, 254, 255}) {
            std::vector<uint8_t> row(size_t(4 * f), uint8_t(value));
            std::vector<const uint8_t*> rows(size_t(2 * f), row.data());
            uint8_t out[2] = {};
            aaReduceRow(&filter, rows.data(), 4 * f, out, 2);
            EXPECT_EQ(out[0], value) << f;
            EXPECT_EQ(out[1], value) << f;
        }
        aaFilterFree(job.ctx(), &filter);
    }
    const struct {
        int bits, kind, factor;
    } alphas[] = {{32, 0, 2}, {32, 0, 4}, {32, 0, 3}, {32, 1, 3}, {64, 0, 2}, {64, 1, 4}};
    for (const auto& c : alphas) {
        SCOPED_TRACE(c.bits * 100 + c.kind * 10 + c.factor);
        AaFilter filter;
        ASSERT_EQ(aaFilterInit(job.ctx(), &filter, c.factor, c.kind, c.bits), 0);
        filter.premultiply = true;
        const int cell = c.bits / 8, f = c.factor;
        // Colour at full strength, alpha 0 under the left pixel (the triangle's
        // window reaches the right one, so there all of the row) and full on the right one.
        std::vector<uint8_t> row(size_t(cell * 2 * f), 0xFF);
        for (int x = 0; x < (c.kind ? 2 * f : f); ++x) {
            if (c.bits == 32) row[size_t(x * 4 + 3)] = 0;
            else row[size_t(x * 8 + 6)] = row[size_t(x * 8 + 7)] = 0;
        }
        std::vector<const uint8_t*> rows(size_t(2 * f), row.data());
        std::vector<uint8_t> out(size_t(cell * 2), 0x55);
        aaReduceRow(&filter, rows.data(), 2 * f, out.data(), c.kind ? 1 : 2);
        for (int k = 0; k < cell; ++k) EXPECT_EQ(out[size_t(k)], 0) << k;
        if (!c.kind) {
            for (int k = 0; k < cell; ++k) EXPECT_EQ(out[size_t(cell + k)], 0xFF) << k;
        }
        aaFilterFree(job.ctx(), &filter);
    }
    AaFilter filter;
    for (int bits : {1, 2, 4, 12, 40})
        EXPECT_EQ(aaFilterInit(job.ctx(), &filter, 2, 0, bits), 1) << bits;
}

// The box filter gives each output sample the floor of its block's mean, at
// every factor and for one- and four-byte cells, on rows of varied samples
// (rows of 11 pixels take every form of factors 2 and 4: four pixels a step,
// two, and one).
TEST(AntialiasFilter, BoxMeansOfVariedRows) {
    fonttest::FontJob job;
    for (int bits : {8, 24, 32})
        for (int f : {1, 2, 3, 4, 5, 8, 16})
            for (int outWidth : {3, 11}) {
                SCOPED_TRACE(std::to_string(bits) + " bits, factor " + std::to_string(f) + ", " +
                             std::to_string(outWidth) + " pixels");
                AaFilter filter;
                ASSERT_EQ(aaFilterInit(job.ctx(), &filter, f, 0, bits), 0);
                const int cell = bits == 8 ? 1 : 4;
                std::vector<std::vector<uint8_t>> rows(size_t(f), std::vector<uint8_t>(size_t(cell * f * outWidth)));
                uint32_t seed = 12345;
                for (auto& row : rows)
                    for (uint8_t& v : row) v = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
                std::vector<const uint8_t*> pointers;
                for (const auto& row : rows) pointers.push_back(row.data());
                std::vector<uint8_t> out(size_t(cell * outWidth), 0x55);
                aaReduceRow(&filter, pointers.data(), f * outWidth, out.data(), outWidth);
                for (int i = 0; i < outWidth; ++i)
                    for (int c = 0; c < cell; ++c) {
                        uint32_t sum = 0;
                        for (int r = 0; r < f; ++r)
                            for (int k = 0; k < f; ++k) sum += rows[size_t(r)][size_t((i * f + k) * cell + c)];
                        EXPECT_EQ(out[size_t(i * cell + c)], sum / uint32_t(f * f)) << i << "," << c;
                    }
                aaFilterFree(job.ctx(), &filter);
            }
}

// --- dither --------------------------------------------------------------------------------------

TEST_F(OutputTest, DitherDeclaresTwoPlanesAndRefusesWhatItCannotReserve) {
    const VmValue d = ditherCtor(ctx(), "dither");
    ASSERT_FALSE(vmIsCode(d));
    PageState* s = pageStateOf(ctx());
    ASSERT_EQ(s->out.formatCount, 2);
    EXPECT_EQ(s->out.formats[0].format, 0xF8142Fu);
    EXPECT_EQ(s->out.formats[1].format, 0x478182Fu);
    EXPECT_EQ(chain(), "@disclist @dither @page");
    EXPECT_EQ(pageRecordOf(d)->xres, 300);
    objRelease(ctx(), d);
    ASSERT_EQ(select("dither;roll;dpi=10"), "");
    EXPECT_EQ(job->gs()->pd->pageRect[1] - job->gs()->pd->pageRect[0], 360);  // 36 inches
    for (const char* refused : {"dither;totalsize=3000000000", "dither;bandsize=2147483648", "dither;bits=8",
                                "dither;dpi=0", "dither;bogus"})
        EXPECT_EQ(ditherCtor(ctx(), refused), VmValue(0)) << refused;
}

// An HWResolution unlike the device's is taken on roll-fed media (the page
// keeps its size in points, in more pixels) and left to the page device's
// policies otherwise; resolutions
// giving pages past the limits are refused.
TEST_F(OutputTest, DitherTakesANewResolutionOnlyOnRollFedMedia) {
    const struct {
        const char* items;
        const char* resolution;
        const char* error;
        float xres, yres;
        int32_t width, height;  // pixels of the written page
    } cases[] = {
        {";roll", "[144 96]", "", 144, 96, 96, 40},
        {";roll", "[72 72]", "", 72, 72, 48, 30},
        // Left for the page device: refused, unless its policy ignores it.
        {"", "[144 96]", "configurationerror", 72, 72, 0, 0},
        {"", "[144 96] /Policies << /HWResolution 1 >>", "", 72, 72, 48, 30},
        {";roll", "[1e30 72]", "rangecheck", 72, 72, 0, 0},
        {";roll", "[72 3e7]", "rangecheck", 72, 72, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.items) + " " + c.resolution);
        ASSERT_EQ(select(std::string("dither;dpi=72;width=48p;height=30p;filename=%%ram%%res%d.tif") + c.items), "");
        EXPECT_EQ(run(std::string("<< /HWResolution ") + c.resolution + " >> setpagedevice"), c.error);
        EXPECT_EQ(job->gs()->pd->xres, c.xres);
        EXPECT_EQ(job->gs()->pd->yres, c.yres);
        if (*c.error) continue;
        ASSERT_EQ(run("0 setgray 0 0 10 10 rectfill showpage"), "");
        const Tiff t = decode(readRam(ctx(), "%ram%res1.tif"));
        EXPECT_EQ(t.width, uint32_t(c.width));
        EXPECT_EQ(t.height, uint32_t(c.height));
        EXPECT_EQ(t.bits, 1);
        ASSERT_EQ(run("(%ram%res1.tif) deletefile"), "");
    }
}

// Images of 255, 0 and 128 diffused into the one-bit page beside line art:
// every pixel light, none, about half; an image mask painted straight into
// the one-bit plane; nothing diffused outside the clip.
TEST_F(OutputTest, DitherDiffusesSampledImagesIntoTheOneBitPage) {
    ASSERT_EQ(select("dither;dpi=72;width=96p;height=40p;bandsize=600;filename=%%ram%%dither%d.tif"), "");
    ASSERT_EQ(pageStateOf(ctx())->out.targetCount, 2);
    ASSERT_EQ(run("0 setgray 0 0 8 40 rectfill "
                  "gsave 8 0 translate 24 40 scale 1 1 8 [1 0 0 1 0 0] <ff> image grestore "
                  "gsave 32 0 translate 24 40 scale 1 1 8 [1 0 0 1 0 0] <00> image grestore "
                  "gsave 56 0 20 40 rectclip 56 0 translate 32 40 scale 1 1 8 [1 0 0 1 0 0] <80> image grestore "
                  "0 setgray gsave 88 0 translate 8 40 scale 8 1 true [8 0 0 1 0 0] <ff> imagemask grestore "
                  "showpage"),
              "");
    const Tiff t = decode(readRam(ctx(), "%ram%dither1.tif"));
    ASSERT_EQ(t.width, 96u);
    ASSERT_EQ(t.height, 40u);
    ASSERT_EQ(t.bits, 1);
    // Ink is any pixel unlike the blank paper right of the clip (x 80).
    auto bit = [&](uint32_t x, uint32_t y) { return (t.at(x / 8, y) >> (7 - x % 8)) & 1; };
    auto ink = [&](uint32_t x, uint32_t y) { return bit(x, y) != bit(80, y); };
    auto count = [&](uint32_t x0, uint32_t x1) {
        int n = 0;
        for (uint32_t y = 0; y < 40; ++y)
            for (uint32_t x = x0; x < x1; ++x) n += ink(x, y);
        return n;
    };
    EXPECT_EQ(count(0, 8), 8 * 40);  // line art beside an image keeps its pixels
    EXPECT_EQ(count(8, 32), 0);
    EXPECT_EQ(count(32, 56), 24 * 40);
    EXPECT_NEAR(count(56, 76), 20 * 40 / 2, 40);
    EXPECT_EQ(count(76, 88), 0);  // outside the clip the page stays blank
    EXPECT_EQ(count(88, 96), 8 * 40);
}

// --- filebandseparationaa ------------------------------------------------------------------------

TEST_F(OutputTest, AntialiasedSeparationsDeclareTheirFormats) {
    const struct {
        const char* options;
        uint32_t format;
        float resolution;
        uint8_t separated;
    } cases[] = {
        {"filebandseparationaa;aafactor=2;bits=8", 0x478102F, 600, 7},
        {"filebandseparationaa;aafactor=3;bits=16;dpi=100", 0x878102F, 300, 7},
        {"filebandseparationaa;aafactor=2;bits=8;parallel", 0x478902F, 600, 7},
        {"filebandseparationaa;aafactor=2;bits=8;dn;bogus", 0x478102F, 600, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const VmValue d = fileBandSeparationAaCtor(ctx(), c.options);
        ASSERT_FALSE(vmIsCode(d));
        ASSERT_NE(pageRecordOf(d), nullptr);
        EXPECT_EQ(pageRecordOf(d)->xres, c.resolution);
        EXPECT_EQ(pageRecordOf(d)->separationModels, c.separated);
        EXPECT_EQ(pageStateOf(ctx())->out.formats[0].format, c.format);
        EXPECT_EQ(chain(), "@disclist @page");
        objRelease(ctx(), d);
    }
    EXPECT_EQ(fileBandSeparationAaCtor(ctx(), "filebandseparationaa;bits=8"), VmValue(0));
    EXPECT_EQ(fileBandSeparationAaCtor(ctx(), "filebandseparationaa;aafactor=0;bits=8"), VmValue(0));
    EXPECT_EQ(fileBandSeparationAaCtor(ctx(), "filebandseparationaa;aafactor=2"), VmValue(E_configurationerror));
    EXPECT_EQ(fileBandSeparationAaCtor(ctx(), "filebandseparationaa;aafactor=2;bits=24"), VmValue(E_configurationerror));
    // Pixel sizes are multiplied by the factor; inches keep the physical size.
    ASSERT_EQ(select("filebandseparationaa;aafactor=2;bits=8;width=1000p;height=800p;dpi=300"), "");
    EXPECT_EQ(job->gs()->pd->pageRect[1] - job->gs()->pd->pageRect[0], 2000);
    EXPECT_EQ(job->gs()->pd->pageRect[3] - job->gs()->pd->pageRect[2], 1600);
    ASSERT_EQ(select("filebandseparationaa;aafactor=2;bits=8;width=2;height=1"), "");
    EXPECT_EQ(job->gs()->pd->pageRect[1] - job->gs()->pd->pageRect[0], 1200);
    EXPECT_FLOAT_EQ(job->gs()->pd->pageSize[0], 144);
}

// The page records of antialiased, filebanddirect, dither and
// filebandseparationaa: their granularity, the SeparationOrder flags
// (0x40000 taken, 0x20000 honoured, 0x10000 names honoured).
TEST_F(OutputTest, PageRecordsTakeTheGranularityAndTheSeparationOrderFlags) {
    std::vector<uint8_t> memory(1 << 16);
    ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), memory.data(), memory.size()));
    const std::string buffer = ";buffer=" + address(memory.data()) + ";stride=64";
    const struct {
        OutputDeviceCtor ctor;
        std::string options;
        uint32_t flags;
        int32_t granularity;
    } cases[] = {
        {antialiasedCtor, "antialiased", 0x40000, 0},
        {antialiasedCtor, "antialiased;granularity=8", 0x40000, 8},
        {fileBandDirectCtor, "filebanddirect;granularity=4" + buffer, 0x60000, 4},
        {fileBandDirectCtor, "filebanddirect;granularity=-4" + buffer, 0x60000, 0},
        {ditherCtor, "dither;granularity=16", 0x40000, 16},
        {fileBandSeparationAaCtor, "filebandseparationaa;aafactor=3;bits=8", 0x50000, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const VmValue d = c.ctor(ctx(), c.options.c_str());
        ASSERT_FALSE(vmIsCode(d));
        ASSERT_NE(pageRecordOf(d), nullptr);
        EXPECT_EQ(pageRecordOf(d)->pageFlags & 0x70000u, c.flags);
        EXPECT_EQ(pageRecordOf(d)->granularity[0], c.granularity);
        EXPECT_EQ(pageRecordOf(d)->granularity[1], c.granularity);
        objRelease(ctx(), d);
    }
    // The page's extents are whole steps: 20 x 10 samples at factor 2 become 32 x 16.
    ASSERT_EQ(select("antialiased;width=10p;height=5p;supersample=2;filter=box;granularity=16"), "");
    EXPECT_EQ(job->gs()->pd->pageRect[1] - job->gs()->pd->pageRect[0], 32);
    EXPECT_EQ(job->gs()->pd->pageRect[3] - job->gs()->pd->pageRect[2], 16);
    // A granularity past the page side limit refuses the string.
    EXPECT_EQ(antialiasedCtor(ctx(), "antialiased;granularity=20000000"), VmValue(0));
    EXPECT_EQ(ditherCtor(ctx(), "dither;granularity=2147483647"), VmValue(0));
}

// Q_AA_LPICONTROL sets the blend reference resolution and step divisor of the
// record made at dpi 300 and factor 4 (render resolution 1200).
TEST_F(OutputTest, AntialiasedSeparationsReadTheBlendStepControl) {
    const struct {
        const char* value;  // none: unset
        float reference, divisor;
    } cases[] = {
        {nullptr, 0, 0},     {"UNSCALED", 150, 8}, {"600", 600, 2}, {"599.9", 599, 1200.f / 599},
        {"1200", 0, 0},      {"5000", 0, 0},       {"600a", 0, 0},  {"0", 0, 0},
        {"-600", 0, 0},      {"", 0, 0},           {"unscaled", 0, 0}, {"1e300", 0, 0},
        {"nan", 0, 0},
    };
    const char* const saved = std::getenv("Q_AA_LPICONTROL");
    const std::string keep = saved ? saved : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) setenv("Q_AA_LPICONTROL", c.value, 1);
        else unsetenv("Q_AA_LPICONTROL");
        const VmValue d = fileBandSeparationAaCtor(ctx(), "filebandseparationaa;aafactor=4;bits=8;dpi=300");
        ASSERT_FALSE(vmIsCode(d));
        ASSERT_NE(pageRecordOf(d), nullptr);
        EXPECT_EQ(pageRecordOf(d)->xres, 1200);
        EXPECT_FLOAT_EQ(pageRecordOf(d)->blendReference, c.reference);
        EXPECT_FLOAT_EQ(pageRecordOf(d)->blendDivisor, c.divisor);
        objRelease(ctx(), d);
    }
    if (saved) setenv("Q_AA_LPICONTROL", keep.c_str(), 1);
    else unsetenv("Q_AA_LPICONTROL");
    // Other devices leave the fields clear.
    setenv("Q_AA_LPICONTROL", "UNSCALED", 1);
    const VmValue d = fileBandSeparationCtor(ctx(), "filebandseparation;bits=8;dpi=300");
    ASSERT_FALSE(vmIsCode(d));
    EXPECT_EQ(pageRecordOf(d)->blendDivisor, 0);
    objRelease(ctx(), d);
    if (saved) setenv("Q_AA_LPICONTROL", keep.c_str(), 1);
    else unsetenv("Q_AA_LPICONTROL");
}

// Every plane's file holds the f x f block means of the page rendered at f
// times the resolution in the same bands (through filebandseparation), also
// where bands of 5 rows leave a row to the next.
TEST_F(OutputTest, AntialiasedSeparationsReduceEveryPlane) {
    const std::string separations =
        " /Separations true /ProcessColorModel /DeviceCMYK /SeparationColorNames [/Cyan /Magenta /Yellow /Black]"
        " /SeparationOrder [/Cyan /Magenta /Yellow /Black] >> setpagedevice";
    const char* const page = "0.7 0 0 0 setcmykcolor 3.3 4.1 17.2 11.7 rectfill 0 0 0 1 setcmykcolor "
                             "newpath 17 13 6.5 0 360 arc fill showpage";
    const struct {
        const char* items;
        int bandRows;
    } cases[] = {{";bandsize=300", 4}, {";bandsize=320", 5}, {";bandsize=1280;parallel", 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.items);
        ASSERT_EQ(run("<< /OutputDevice (filebandseparation;bits=8;dpi=144;width=60p;height=48p" + std::string(c.items) +
                      ";filename=%%ram%%full%d.%s) /EndPage {exch pop 2 ne}" + separations),
                  "");
        ASSERT_EQ(run(page), "");
        ASSERT_EQ(run("<< /OutputDevice (filebandseparationaa;aafactor=2;bits=8;dpi=72;width=30p;height=24p" +
                      std::string(c.items) + ";filename=%%ram%%aa%d.%s) /EndPage {exch pop 2 ne}" + separations),
                  "");
        EXPECT_EQ(pageStateOf(ctx())->bandRows, c.bandRows);
        ASSERT_EQ(run(page), "");
        for (const char* name : {"Cyan", "Magenta", "Black"}) {
            SCOPED_TRACE(name);
            const Tiff full = decode(readRam(ctx(), (std::string("%ram%full1.") + name).c_str()));
            const Tiff aa = decode(readRam(ctx(), (std::string("%ram%aa1.") + name).c_str()));
            ASSERT_EQ(full.width, 60u);
            ASSERT_EQ(aa.width, 30u);
            ASSERT_EQ(aa.height, 24u);
            int off = 0, partial = 0;
            for (uint32_t y = 0; y < 24; ++y)
                for (uint32_t x = 0; x < 30; ++x) {
                    const int sum = full.at(2 * x, 2 * y) + full.at(2 * x + 1, 2 * y) + full.at(2 * x, 2 * y + 1) +
                                    full.at(2 * x + 1, 2 * y + 1);
                    off += aa.at(x, y) != sum / 4;
                    partial += sum % 1020 != 0;
                }
            EXPECT_EQ(off, 0);
            if (std::strcmp(name, "Magenta") != 0) { EXPECT_GT(partial, 10); }
        }
    }
}

// The page record's chosen process model is CMYK (DeviceN with ";dn"): a
// request that names no model separates into the four process inks.
TEST_F(OutputTest, AntialiasedSeparationsSeparateIntoCmykByDefault) {
    const VmValue d = fileBandSeparationAaCtor(ctx(), "filebandseparationaa;aafactor=2;bits=8");
    ASSERT_FALSE(vmIsCode(d));
    EXPECT_EQ(pageRecordOf(d)->separationModels, 7);
    EXPECT_EQ(pageRecordOf(d)->compositeModels, 2);
    EXPECT_EQ(pageRecordOf(d)->chosenModel, 4);
    objRelease(ctx(), d);
    const VmValue n = fileBandSeparationAaCtor(ctx(), "filebandseparationaa;aafactor=2;bits=8;dn");
    ASSERT_FALSE(vmIsCode(n));
    EXPECT_EQ(pageRecordOf(n)->separationModels, 16);
    EXPECT_EQ(pageRecordOf(n)->chosenModel, 16);
    objRelease(ctx(), n);
    ASSERT_EQ(run("<< /OutputDevice (filebandseparationaa;aafactor=2;bits=8;dpi=72;width=8p;height=8p;"
                  "filename=%%ram%%sep%d.%s) /EndPage {exch pop 2 ne} >> setpagedevice "
                  "0 0 1 0 setcmykcolor 0 0 4 4 rectfill showpage"),
              "");
    for (const char* name : {"Cyan", "Magenta", "Yellow", "Black"})
        EXPECT_NE(readRam(ctx(), (std::string("%ram%sep1.") + name).c_str()), "") << name;
    const Tiff yellow = decode(readRam(ctx(), "%ram%sep1.Yellow"));
    ASSERT_EQ(yellow.width, 8u);
    EXPECT_NE(yellow.at(0, 7), yellow.at(7, 0));
}

// 16-bit components are averaged as words: gray at 16 bits and RGB at 48,
// against the block means of the page rendered at twice the resolution.
TEST_F(AntialiasTest, SixteenBitComponentsAreReducedAsWords) {
    const int width = 30, height = 24, f = 2;
    for (const char* bits : {"16", "48"}) {
        SCOPED_TRACE(bits);
        const Tiff s = samples(f, width, height, bits);
        const Tiff box = render(std::string(";filter=box;supersample=2;bits=") + bits, width, height, "wide");
        ASSERT_EQ(box.width, uint32_t(width));
        ASSERT_EQ(box.bits, 16);
        ASSERT_EQ(s.bits, 16);
        const int channels = box.samples;
        ASSERT_EQ(channels, std::strcmp(bits, "16") == 0 ? 1 : 3);
        auto word = [](const Tiff& t, size_t x, size_t y, int c, int n) {
            uint16_t v;
            std::memcpy(&v, t.rows.data() + y * t.rowBytes + (x * size_t(n) + size_t(c)) * 2, 2);
            return int(v);
        };
        int off = 0, partial = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < channels; ++c) {
                    int sum = 0;
                    for (int r = 0; r < f; ++r)
                        for (int k = 0; k < f; ++k) sum += word(s, size_t(x * f + k), size_t(y * f + r), c, channels);
                    off += word(box, size_t(x), size_t(y), c, channels) != sum / 4;
                    partial += sum % (4 * 65535) != 0;
                }
        EXPECT_EQ(off, 0);
        EXPECT_GT(partial, 20);
    }
}

namespace {
// Render polls on this context: the first after the watched file exists
// (its writer page has begun) interrupts the page.
const char* g_watchFile = nullptr;
bool g_interrupted = false;
void interruptOnceBegun(VmContext* ctx, VmConfig*) {
    int64_t bytes = -1;
    if (g_interrupted || !g_watchFile || fsFileStatus(ctx, g_watchFile, &bytes, nullptr, nullptr, nullptr, nullptr) != 0)
        return;
    ctx->interrupt = uint32_t(E_interrupt);
    g_interrupted = true;
}
}  // namespace

// A page that fails at its top, middle or bottom rows, or is interrupted
// while its bands are written, reports its error and leaves no file (nor any
// separation of it) that could pass for output; the next page is whole. A
// file of the same name the failed page opened over goes with it; one it
// never opened stays.
TEST_F(OutputTest, AFailedPageOnOneContextLeavesNoFile) {
    const std::string separations =
        " /Separations true /ProcessColorModel /DeviceCMYK /SeparationColorNames [/Cyan /Magenta /Yellow /Black]"
        " /SeparationOrder [/Cyan /Magenta /Yellow /Black]";
    // Marks down the whole page, enough in every band for its playback to poll.
    const std::string page = "0 0.25 59.75 { dup 60 div 0 1 index 0.5 mul 0.2 setcmykcolor 5 exch 30 0.25 rectfill } for "
                             "showpage";
    const std::string size = ";bits=8;dpi=72;width=40p;height=60p";
    const std::vector<std::string> cmyk = {"Cyan", "Magenta", "Yellow", "Black"};
    const struct Case {
        const char* device;
        bool separated, banded;
    } cases[] = {
        {"filepage;filename=%%ram%%fp.tif", false, false},
        {"fileband;bandsize=400;filename=%%ram%%fb.tif", false, true},
        {"fileband;bandsize=400;format=pdfraster;filename=%%ram%%fb.pdf", false, true},
        {"fileband;bandsize=400;format=orvoraw;filename=%%ram%%fb.raw", false, true},
        {"fileband;bandsize=400;format=jfif;filename=%%ram%%fb.jpg", false, true},
        {"filepageseparation;filename=%%ram%%fq.%s", true, false},
        {"filebandseparation;bandsize=400;filename=%%ram%%fr.%s", true, true},
        {"filebandseparation;parallel;bandsize=400;filename=%%ram%%fu.%s", true, true},
    };
    VmConfig* config = ctx()->g->config;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        const std::string device = c.device;
        const size_t at = device.find("%%ram%%");
        std::string stem = "%ram%" + device.substr(at + 7);
        std::vector<std::string> files;
        if (c.separated)
            for (const std::string& n : cmyk) files.push_back(stem.substr(0, stem.size() - 2) + n);
        else
            files.push_back(stem);
        ASSERT_EQ(run("<< /OutputDevice (" + device + size + ") /EndPage {exch pop 2 ne} bind" +
                      (c.separated ? separations : "") + " >> setpagedevice"),
                  "");
        ASSERT_EQ(run(page), "");
        std::vector<std::string> want;
        for (const std::string& f : files) {
            want.push_back(readRam(ctx(), f.c_str()));
            ASSERT_FALSE(want.back().empty()) << f;
        }
        auto noFiles = [&] {
            for (const std::string& f : files) EXPECT_EQ(readRam(ctx(), f.c_str()).size(), 0u) << f;
        };
        auto removeAll = [&] {
            for (const std::string& f : files) fsDeleteFile(ctx(), f.c_str());
        };
        auto wholeAgain = [&] {
            ASSERT_EQ(run(page), "");
            for (size_t i = 0; i < files.size(); ++i) EXPECT_TRUE(readRam(ctx(), files[i].c_str()) == want[i]) << files[i];
        };
        for (int32_t row : {59, 30, 0}) {
            SCOPED_TRACE(row);
            removeAll();
            fileOutputFailBandForTests(row);
            EXPECT_EQ(run(page), "ioerror");
            fileOutputFailBandForTests(-1);
            noFiles();
            wholeAgain();
        }
        // Over the last page's files: the one the page opened goes, the
        // separations it never reached stay as they were.
        fileOutputFailBandForTests(30);
        EXPECT_EQ(run(page), "ioerror");
        fileOutputFailBandForTests(-1);
        EXPECT_EQ(readRam(ctx(), files[0].c_str()).size(), 0u);
        for (size_t i = 1; i < files.size(); ++i)
            EXPECT_TRUE(readRam(ctx(), files[i].c_str()) == want[i] || !device.starts_with("filepageseparation")) << files[i];
        wholeAgain();
        if (!c.banded) continue;
        removeAll();
        auto* saved = config->renderPollHook;
        config->renderPollHook = interruptOnceBegun;
        g_watchFile = files[0].c_str();
        g_interrupted = false;
        EXPECT_EQ(run(page), "interrupt");
        config->renderPollHook = saved;
        g_watchFile = nullptr;
        EXPECT_TRUE(g_interrupted);
        EXPECT_EQ(ctx()->interrupt, 0u);
        noFiles();
        wholeAgain();
    }
}

// filebanddirect writes no file: a failed band reports its error, and the
// next page fills the whole buffer again.
TEST_F(OutputTest, AFailedFilebanddirectPageReportsItsErrorAndTheNextIsWhole) {
    constexpr int W = 40, H = 60;
    std::vector<uint8_t> memory(size_t(W) * H * 3, 0);
    ASSERT_TRUE(rasterOutRegisterBuffer(ctx(), memory.data(), memory.size()));
    ASSERT_EQ(select("filebanddirect;buffer=" + address(memory.data()) + ";stride=" + std::to_string(W * 3) +
                     ";bits=24;pixelstride=3;dpi=72;width=40p;height=60p;bufsize=1000"),
              "");
    const std::string page = "0 0.25 59.75 { dup 60 div 0 1 index setrgbcolor 5 exch 30 0.25 rectfill } for showpage";
    ASSERT_EQ(run(page), "");
    const std::vector<uint8_t> want = memory;
    for (int32_t row : {H - 1, 30, 0}) {
        SCOPED_TRACE(row);
        fileOutputFailBandForTests(row);
        EXPECT_EQ(run(page), "ioerror");
        fileOutputFailBandForTests(-1);
        std::fill(memory.begin(), memory.end(), uint8_t(0xEE));
        ASSERT_EQ(run(page), "");
        EXPECT_TRUE(memory == want);
    }
}
// Separations played one pass apiece: the second page starts again at the
// first separation (it was written under the last one's name, and its first
// file was missing).
TEST_F(OutputTest, EveryPageOfSeparationPassesWritesEverySeparation) {
    const std::string separations =
        " /Separations true /ProcessColorModel /DeviceCMYK /SeparationColorNames [/Cyan /Magenta /Yellow /Black]"
        " /SeparationOrder [/Cyan /Magenta /Yellow /Black]";
    const std::string page = "0 0.25 59.75 { dup 60 div 0 1 index 0.5 mul 0.2 setcmykcolor 5 exch 30 0.25 rectfill } for "
                             "showpage";
    ASSERT_EQ(run("<< /OutputDevice (filebandseparation;bandsize=400;filename=%%ram%%pp%d.%s;bits=8;dpi=72;width=40p;"
                  "height=60p) /EndPage {exch pop 2 ne} bind" + separations + " >> setpagedevice"),
              "");
    ASSERT_EQ(run(page + " " + page), "");
    for (const char* n : {"Cyan", "Magenta", "Yellow", "Black"}) {
        SCOPED_TRACE(n);
        const std::string first = readRam(ctx(), (std::string("%ram%pp1.") + n).c_str());
        ASSERT_FALSE(first.empty());
        EXPECT_TRUE(readRam(ctx(), (std::string("%ram%pp2.") + n).c_str()) == first);
    }
}

// The banded devices hold their band memory from the construction on: the
// total exactly, the band alone (a total below it dropped), 2,000,000 bytes
// without either, the configured default shrunk until it can be had; a
// string asking for memory that cannot be had is refused.
TEST_F(OutputTest, BandedDevicesReserveTheirBandMemoryOrRefuseTheString) {
    VmGlobals* g = ctx()->g;
    const struct {
        OutputDeviceCtor ctor;
        const char* options;
        uint64_t defaultMemory;
        uint64_t given;
    } cases[] = {
        {fileBandCtor, "fileband;totalsize=1000000;bandsize=2000000", 0, 2000000},
        {fileBandCtor, "fileband;totalsize=50000000", 0, 50000000},
        {fileBandCtor, "fileband", 0, 2000000},
        {fileBandCtor, "fileband;bandsize=300000", 0, 300000},
        {fileBandCtor, "fileband", 30000000, 30000000},
        {fileBandSeparationCtor, "filebandseparation;bits=8;totalsize=4000000;bandsize=100000", 0, 4000000},
        {newFileDnCtor, "newfiledn;bandsize=400000", 0, 400000},
        // antialiased starts a configured default at f / (f + 1) of it; dither's own band is 4,000,000.
        {antialiasedCtor, "antialiased;supersample=4", 30000000, 24000000},
        {antialiasedCtor, "antialiased", 0, 2000000},
        {ditherCtor, "dither", 0, 4000000},
        {ditherCtor, "dither", 30000000, 30000000},
        {fileBandSeparationAaCtor, "filebandseparationaa;aafactor=2;bits=8", 0, 2000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        g->defaultListMemory = c.defaultMemory;
        const VmValue d = c.ctor(ctx(), c.options);
        g->defaultListMemory = 0;
        ASSERT_FALSE(vmIsCode(d));
        ASSERT_NE(d, VmValue(0));
        // What was reserved (the page device the new one replaces gives back,
        // when it closes, what no display list or band holds).
        EXPECT_EQ(g->bandMemoryRequested, c.given);
        objRelease(ctx(), d);
    }
    // The configuration the display list is made from: (total, band) or (band, list buffer).
    const struct {
        const char* options;
        uint64_t defaultMemory, first, second;
        bool bufferForm;
    } configs[] = {
        {"fileband;totalsize=50000000;temp=%ram%spill", 0, 50000000, 10000000, false},
        {"fileband;bandsize=300000;bufsize=65536;temp=%ram%spill", 0, 300000, 65536, true},
        {"fileband;totalsize=1000000;bandsize=2000000;bufsize=7;temp=%ram%spill", 0, 2000000, 7, true},
        {"fileband;temp=%ram%spill", 30000000, 30000000, 6000000, false},
    };
    for (const auto& c : configs) {
        SCOPED_TRACE(c.options);
        DevOptions o;
        ASSERT_EQ(devParseOptions(ctx(), "fileband", c.options, &o), 1);
        DevListConfig list{};
        g->defaultListMemory = c.defaultMemory;
        ASSERT_EQ(devReserveBandMemory(ctx(), &o, &list), 1);
        g->defaultListMemory = 0;
        EXPECT_EQ(list.arena, g->bandMemoryBase);
        EXPECT_STREQ(list.spillPath, "%ram%spill");
        EXPECT_EQ(list.first, c.first);
        EXPECT_EQ(list.second, c.second);
        EXPECT_EQ(list.bufferForm, c.bufferForm);
        EXPECT_EQ(o.bandSize, c.bufferForm ? c.first : c.second);
    }
    // A default the allocator cannot give is shrunk in 32 steps of (D - 10,000,000) / 32:
    // the last comes down to 10,000,000 bytes and the remainder of the division.
    const uint64_t huge = uint64_t(1) << 62, step = (huge - 10000000) / 32;
    g->defaultListMemory = huge;
    const VmValue shrunk = fileBandCtor(ctx(), "fileband");
    g->defaultListMemory = 0;
    ASSERT_FALSE(vmIsCode(shrunk));
    ASSERT_NE(shrunk, VmValue(0));
    EXPECT_EQ(g->bandMemoryRequested, huge - 32 * step);
    objRelease(ctx(), shrunk);
    for (const char* refused : {"fileband;totalsize=4611686018427387904", "fileband;bandsize=4611686018427387904",
                                "filebandseparation;bits=8;totalsize=4611686018427387904"}) {
        SCOPED_TRACE(refused);
        const OutputDeviceCtor ctor = std::strncmp(refused, "filebandsep", 11) == 0 ? fileBandSeparationCtor : fileBandCtor;
        EXPECT_EQ(ctor(ctx(), refused), VmValue(0));
    }
    EXPECT_EQ(select("fileband;totalsize=4611686018427387904"), "configurationerror");
    // filepage holds no band memory.
    const uint64_t before = g->bandMemoryGiven;
    const VmValue page = filePageCtor(ctx(), "filepage;totalsize=4611686018427387904");
    EXPECT_EQ(page, VmValue(0));  // not one of its keys: refused by the scan, not by memory
    EXPECT_EQ(g->bandMemoryGiven, before);
}

namespace {

class OutputRecordTest : public OutputTest {};

// The page device record each file device makes: the separation flags, the
// colour models (separated, composite, chosen), the granularity and the
// write-white value.
TEST_F(OutputRecordTest, FileDevicesFillTheirPageRecords) {
    ASSERT_EQ(devRegisterDescriptor(ctx(), "@newfdn", &kSixColour), 0);
    const struct {
        OutputDeviceCtor ctor;
        const char* options;
        uint32_t flags;  // pageFlags & 0xF8000
        uint8_t separated, composite, chosen;
        int32_t granularity;
        float writeWhite;
    } cases[] = {
        {newFileDnCtor, "newfiledn;granularity=16", 0xD0000, 16, 0, 16, 16, 0},
        {newFileDnCtor, "newfiledn;parallel", 0xD8000, 16, 0, 16, 0, 0},
        {filePageCtor, "filepage;granularity=8;writewhite=0.25", 0x80000, 0, 2, 2, 8, 0.25f},
        {filePageCtor, "filepage;bits=24", 0x80000, 0, 1, 1, 0, 0},
        {fileBandCtor, "fileband;bits=32;granularity=4", 0xE0000, 0, 4, 4, 4, 0},
        {filePageSeparationCtor, "filepageseparation;granularity=2", 0xD8000, 7, 2, 4, 2, 0},
        {fileBandSeparationCtor, "filebandseparation", 0xD0000, 7, 2, 4, 0, 0},
        {fileBandSeparationCtor, "filebandseparation;parallel;dn", 0xD8000, 16, 2, 16, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const VmValue d = c.ctor(ctx(), c.options);
        ASSERT_FALSE(vmIsCode(d));
        const PageDeviceRecord* r = pageRecordOf(d);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->pageFlags & 0xF8000u, c.flags);
        EXPECT_EQ(r->separationModels, c.separated);
        EXPECT_EQ(r->compositeModels, c.composite);
        EXPECT_EQ(r->chosenModel, c.chosen);
        EXPECT_EQ(r->granularity[0], c.granularity);
        EXPECT_EQ(r->granularity[1], c.granularity);
        EXPECT_EQ(r->writeWhite, c.writeWhite);
        objRelease(ctx(), d);
    }
}

// The granularity rounds the page's pixels up; a separation device asked for
// no colour model separates CMYK.
TEST_F(OutputRecordTest, GranularityAndTheDefaultSeparatedModelReachThePage) {
    for (const char* device : {"filepage", "fileband", "filepageseparation", "filebandseparation"}) {
        SCOPED_TRACE(device);
        ASSERT_EQ(select(std::string(device) + ";bits=8;dpi=72;width=40p;height=30p;granularity=16"), "");
        const PageDeviceRecord* pd = job->gs()->pd;
        EXPECT_EQ(pd->pageRect[1] - pd->pageRect[0], 48);
        EXPECT_EQ(pd->pageRect[3] - pd->pageRect[2], 32);
    }
    for (const char* device : {"filepageseparation", "filebandseparation"}) {
        SCOPED_TRACE(device);
        ASSERT_EQ(select(std::string(device) + ";bits=8;dpi=72;width=40p;height=30p;filename=%%ram%%dm%d.%s"), "");
        ASSERT_EQ(run("currentpagedevice dup /ProcessColorModel get /DeviceCMYK ne {/wrongmodel} if "
                      "/Separations get not {/notseparated} if"),
                  "");
        ASSERT_EQ(run("0 0 0 1 setcmykcolor 0 0 10 10 rectfill showpage"), "");
        for (const char* ink : {"Cyan", "Magenta", "Yellow", "Black"}) {
            const std::string name = std::string("%ram%dm1.") + ink;
            const Tiff t = decode(readRam(ctx(), name.c_str()));
            EXPECT_EQ(t.width, 40u) << ink;
            if (t.width == 40u) EXPECT_EQ(t.at(5, 25), std::strcmp(ink, "Black") == 0 ? 0 : 255) << ink;
            ASSERT_EQ(run("(" + name + ") deletefile"), "");
        }
    }
}

// A new HWResolution is taken by the banded devices on roll-fed media (the
// page keeps its size in points, in more pixels) and left for the page device
// otherwise, which keeps its own.
TEST_F(OutputRecordTest, BandedDevicesTakeANewResolutionOnlyOnRollFedMedia) {
    ASSERT_EQ(devRegisterDescriptor(ctx(), "@newfdn", &kSixColour), 0);
    const struct {
        const char* device;
        const char* items;
        const char* resolution;
        float xres, yres;
        int32_t width, height;  // pixels of the page
    } cases[] = {
        {"fileband", ";roll", "[144 96]", 144, 96, 96, 40},
        {"fileband", "", "[144 96]", 72, 72, 48, 30},
        {"fileband", ";roll", "[72 72]", 72, 72, 48, 30},
        {"filebandseparation", ";roll", "[144 96]", 144, 96, 96, 40},
        {"filebandseparation", "", "[144 96]", 72, 72, 48, 30},
        {"newfiledn", ";autobbox", "[144 96]", 144, 96, 96, 40},
        {"newfiledn", "", "[144 96]", 72, 72, 48, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device) + c.items + " " + c.resolution);
        const std::string dn = c.device[0] == 'n' ? " /SeparationColorNames [/Cyan /Spot] /SeparationOrder [/Cyan /Spot]" : "";
        ASSERT_EQ(run("<< /OutputDevice (" + std::string(c.device) + ";bits=8;dpi=72;width=48p;height=30p" + c.items +
                      ") /EndPage {exch pop 2 ne}" + dn + " >> setpagedevice"),
                  "");
        // Left for the page device, a resolution it cannot take is refused by its default policy.
        EXPECT_EQ(run(std::string("<< /HWResolution ") + c.resolution + " >> setpagedevice"),
                  *c.items || std::strcmp(c.resolution, "[72 72]") == 0 ? "" : "configurationerror");
        const PageDeviceRecord* pd = job->gs()->pd;
        EXPECT_EQ(pd->xres, c.xres);
        EXPECT_EQ(pd->yres, c.yres);
        EXPECT_EQ(pd->pageRect[1] - pd->pageRect[0], c.width);
        EXPECT_EQ(pd->pageRect[3] - pd->pageRect[2], c.height);
    }
    ASSERT_EQ(select("fileband;bits=8;dpi=72;width=48p;height=30p;roll"), "");
    EXPECT_EQ(run("<< /HWResolution [1e30 72] >> setpagedevice"), "rangecheck");
}

// newfiledn's set-up gives its six-colour device the thresholds of the
// option string: a light cyan (RGB 200 255 255, 55 of cyan) goes to the light
// ink below the lower threshold (16384 by default) and stays cyan with a
// threshold of 0.
TEST_F(OutputRecordTest, NewfilednGivesItsColourDeviceTheThresholds) {
    const std::string separations =
        " /Separations true /ProcessColorModel /DeviceN"
        " /SeparationColorNames [/Black /Cyan /Magenta /Yellow /LightCyan /LightMagenta]"
        " /SeparationOrder [/Black /Cyan /Magenta /Yellow /LightCyan /LightMagenta]";
    const struct {
        const char* items;
        int cyan, light;  // file samples, 255 no ink
    } cases[] = {
        {"", 255, 255 - 220},
        {";color_thresh_lo=0", 255 - 55, 255},
        {";color_thresh_lo=30000", 255, 255 - 220},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.items);
        ASSERT_EQ(run("<< /OutputDevice (newfiledn;parallel;bits=8;dpi=72;width=20p;height=20p" + std::string(c.items) +
                      ";filename=%%ram%%th%d.%s) /EndPage {exch pop 2 ne}" + separations + " >> setpagedevice"),
                  "");
        EXPECT_EQ(chain(), "@disclist @newfdn @page");
        ASSERT_EQ(run("/DeviceRGB setcolorspace 20 20 scale 1 1 8 [1 0 0 1 0 0] <c8ffff> false 3 colorimage showpage"), "");
        const Tiff cyan = decode(readRam(ctx(), "%ram%th1.Cyan"));
        const Tiff light = decode(readRam(ctx(), "%ram%th1.LightCyan"));
        ASSERT_EQ(cyan.width, 20u);
        ASSERT_EQ(light.width, 20u);
        EXPECT_EQ(cyan.at(10, 10), c.cyan);
        EXPECT_EQ(light.at(10, 10), c.light);
        for (const char* ink : {"Black", "Cyan", "Magenta", "Yellow", "LightCyan", "LightMagenta"})
            ASSERT_EQ(run(std::string("(%ram%th1.") + ink + ") deletefile"), "") << ink;
    }
}

// With ";cc" newfiledn runs the colour set-up: a final output profile leaves
// the colour to the converter and puts the six-colour device into
// pass-through, a set-up without one takes it out again. Without ";cc" the
// profile keys are left to setpagedevice, which refuses them.
TEST_F(OutputRecordTest, NewfilednWithColourConversionPassesThroughUnderAFinalProfile) {
    iccModulePointer = iccLittleCMSModule();
    putProfile(ctx(), "%ram%srgb.icc", KPL::getBuiltInsRGBProfile);
    putProfile(ctx(), "%ram%cmyk.icc", KPL::getBuiltInCMYKProfile);
    const std::string separations =
        " /Separations true /ProcessColorModel /DeviceN /EndPage {exch pop 2 ne}"
        " /SeparationColorNames [/Black /Cyan /Magenta /Yellow /LightCyan /LightMagenta]"
        " /SeparationOrder [/Black /Cyan /Magenta /Yellow /LightCyan /LightMagenta]";
    const std::string device = "<< /OutputDevice (newfiledn;cc;parallel;bits=8;dpi=72;width=20p;height=20p)" + separations;
    auto sixColour = [&] {
        DeviceNode* n = job->gs()->chain;
        while (n && std::strcmp(n->desc->name, "@newfdn") != 0) n = n->next;
        return n;
    };
    ASSERT_EQ(run(device + " /ProfileSetup (InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc;OutputFinal=%ram%cmyk.icc)"
                           " >> setpagedevice"),
              "");
    EXPECT_EQ(chain(), "@disclist @colourc @newfdn @page");
    EXPECT_EQ(newfdnPassThrough(sixColour()), 1);
    ASSERT_EQ(run("<< /ProfileSetup (InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc) >> setpagedevice"), "");
    EXPECT_EQ(newfdnPassThrough(sixColour()), 0);
    EXPECT_EQ(run("<< /OutputDevice (newfiledn;parallel;bits=8;dpi=72;width=20p;height=20p)" + separations +
                  " /ProfileSetup (InputRGB=%ram%srgb.icc) >> setpagedevice"),
              "configurationerror");
}

// Shadings and patterns on newfiledn reach the page in its six inks: red
// (magenta and yellow) painted by shfill, by a shading pattern filled and
// stroked, and by uncoloured and coloured tiling patterns.
TEST_F(OutputRecordTest, NewfilednConvertsShadingsAndPatterns) {
    const std::string separations =
        " /Separations true /ProcessColorModel /DeviceN"
        " /SeparationColorNames [/Black /Cyan /Magenta /Yellow /LightCyan /LightMagenta]"
        " /SeparationOrder [/Black /Cyan /Magenta /Yellow /LightCyan /LightMagenta]";
    const std::string shading = "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 20 0] /Extend [true true]"
                                " /Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [1 0 0] /N 1 >> >>";
    const std::string pattern = "<< /PatternType 2 /Shading " + shading + " >> matrix makepattern setpattern ";
    const struct {
        const char* name;
        std::string page;
    } cases[] = {
        {"shfill", shading + " shfill"},
        {"pattern fill", pattern + "0 0 20 20 rectfill"},
        {"pattern stroke", pattern + "20 setlinewidth 0 10 moveto 20 10 lineto stroke"},
        {"uncoloured tiling pattern",
         "<< /PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 4 4] /XStep 4 /YStep 4 "
         "/PaintProc {pop 0 0 4 4 rectfill} >> matrix makepattern [/Pattern /DeviceRGB] setcolorspace "
         "1 0 0 4 -1 roll setcolor 0 0 20 20 rectfill"},
        {"coloured tiling pattern",
         "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 4 4] /XStep 4 /YStep 4 "
         "/PaintProc {pop 1 0 0 setrgbcolor 0 0 4 4 rectfill} >> matrix makepattern setpattern 0 0 20 20 rectfill"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run("<< /OutputDevice (newfiledn;parallel;bits=8;dpi=72;width=20p;height=20p"
                      ";filename=%%ram%%sh%d.%s) /EndPage {exch pop 2 ne}" + separations + " >> setpagedevice"),
                  "");
        ASSERT_EQ(run(c.page + " showpage"), "");
        const struct {
            const char* ink;
            int sample;  // 255 no ink
        } inks[] = {{"Black", 255}, {"Cyan", 255}, {"Magenta", 0}, {"Yellow", 0}, {"LightCyan", 255}, {"LightMagenta", 255}};
        for (const auto& k : inks) {
            const std::string name = std::string("%ram%sh1.") + k.ink;
            const Tiff t = decode(readRam(ctx(), name.c_str()));
            ASSERT_EQ(t.width, 20u) << k.ink;
            EXPECT_EQ(t.at(10, 10), k.sample) << k.ink;
            ASSERT_EQ(run("(" + name + ") deletefile"), "");
        }
    }
}

// Banded devices write every copy of a page: each copy plays the list again
// into a new set of files (one writer page a plane a copy); page mode writes
// the page once. The count is bounded.
TEST_F(OutputRecordTest, BandedDevicesWriteEveryCopy) {
    ASSERT_EQ(devRegisterDescriptor(ctx(), "@newfdn", &kSixColour), 0);
    const std::string separations =
        " /Separations true /ProcessColorModel /DeviceCMYK /SeparationColorNames [/Cyan /Magenta /Yellow /Black]"
        " /SeparationOrder [/Cyan /Black]";
    const std::string spot = " /Separations true /ProcessColorModel /DeviceN /SeparationColorNames [/Cyan /Spot]"
                             " /SeparationOrder [/Cyan /Spot]";
    ASSERT_EQ(run("<< /EDSParams << /WeightRows 1 /WeightColumns 2 /PixelColumn 0 /Denominator 1 "
                  "/Weights [0 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0] /UseSerpentine 0 /Perturbation 0.0 "
                  "/DropSizes 1 >> >> setuserparams"),
              "");
    const struct {
        const char* device;
        std::string keys;
        const char* copies;
        int64_t pages;  // writer pages begun
    } cases[] = {
        {"fileband", "", "2", 2},
        {"fileband;eds", "", "3", 3},
        {"filepage", "", "3", 1},
        {"filebandseparation", separations, "2", 4},
        {"filebandseparation;parallel", separations, "2", 4},
        {"newfiledn", spot, "3", 6},
        {"newfiledn;parallel", spot, "1", 2},
        {"filepageseparation", separations, "2", 2},
        {"fileband", "", "0", 0},
        {"fileband", "", "2000000000", 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + c.copies);
        ASSERT_EQ(run("<< /OutputDevice (" + std::string(c.device) +
                      ";bits=8;dpi=72;width=8p;height=8p;filename=%%ram%%cp%d.%s) /EndPage {exch pop 2 ne}" + c.keys +
                      " >> setpagedevice"),
                  "");
        const int64_t before = fileOutputWriterPages();
        ASSERT_EQ(run(std::string("<< /NumCopies ") + c.copies + " >> setpagedevice 0 0 1 0 setcmykcolor 0 0 4 4 rectfill showpage"), "");
        EXPECT_EQ(fileOutputWriterPages() - before, c.pages);
    }
    // The last copy's file is the page.
    ASSERT_EQ(run("<< /OutputDevice (fileband;bits=8;dpi=72;width=8p;height=8p;filename=%%ram%%cq%d) /EndPage "
                  "{exch pop 2 ne} /NumCopies 2 >> setpagedevice 0 setgray 0 0 4 4 rectfill showpage"),
              "");
    const Tiff t = decode(readRam(ctx(), "%ram%cq1"));
    ASSERT_EQ(t.width, 8u);
    EXPECT_EQ(t.at(1, 6), 0);
    EXPECT_EQ(t.at(6, 1), 255);
}

// Images of every depth and colour space reach newfiledn's page in its six
// inks: red (magenta and yellow ink).
TEST_F(OutputRecordTest, NewfilednConvertsImagesOfEveryDepth) {
    const std::string separations =
        " /Separations true /ProcessColorModel /DeviceN"
        " /SeparationColorNames [/Black /Cyan /Magenta /Yellow /LightCyan /LightMagenta]"
        " /SeparationOrder [/Black /Cyan /Magenta /Yellow /LightCyan /LightMagenta]";
    const struct {
        const char* name;
        const char* page;
    } cases[] = {
        {"8-bit RGB", "/DeviceRGB setcolorspace 20 20 scale 1 1 8 [1 0 0 1 0 0] <ff0000> false 3 colorimage"},
        {"4-bit RGB", "/DeviceRGB setcolorspace 20 20 scale 1 1 4 [1 0 0 1 0 0] <f000> false 3 colorimage"},
        {"1-bit RGB", "/DeviceRGB setcolorspace 20 20 scale 1 1 1 [1 0 0 1 0 0] <80> false 3 colorimage"},
        {"2-bit CMYK", "/DeviceCMYK setcolorspace 20 20 scale 1 1 2 [1 0 0 1 0 0] <3c> false 4 colorimage"},
        {"12-bit RGB", "/DeviceRGB setcolorspace 20 20 scale 1 1 12 [1 0 0 1 0 0] <fff000000> false 3 colorimage"},
        {"indexed", "[/Indexed /DeviceRGB 1 <000000ff0000>] setcolorspace 20 20 scale "
                    "<< /ImageType 1 /Width 1 /Height 1 /BitsPerComponent 8 /Decode [0 1] /ImageMatrix [1 0 0 1 0 0] "
                    "/DataSource <01> >> image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run("<< /OutputDevice (newfiledn;parallel;bits=8;dpi=72;width=20p;height=20p"
                      ";filename=%%ram%%im%d.%s) /EndPage {exch pop 2 ne}" + separations + " >> setpagedevice"),
                  "");
        ASSERT_EQ(run(std::string(c.page) + " showpage"), "");
        const struct {
            const char* ink;
            int sample;  // 255 no ink
        } inks[] = {{"Black", 255}, {"Cyan", 255}, {"Magenta", 0}, {"Yellow", 0}, {"LightCyan", 255}, {"LightMagenta", 255}};
        for (const auto& k : inks) {
            const std::string name = std::string("%ram%im1.") + k.ink;
            const Tiff t = decode(readRam(ctx(), name.c_str()));
            ASSERT_EQ(t.width, 20u) << k.ink;
            EXPECT_EQ(t.at(10, 10), k.sample) << k.ink;
            ASSERT_EQ(run("(" + name + ") deletefile"), "");
        }
    }
}

// The depth of diffused files by the drop sizes: fileband writes 1-bit drops
// for one size, 4-bit drops for two to four and the diffused 8-bit band for
// more; filebandseparation 1-bit drops for one size and 4-bit drops for any
// other count.
TEST_F(OutputRecordTest, DiffusedFilesTakeTheirDepthFromTheDropSizes) {
    const std::string separations =
        " /Separations true /ProcessColorModel /DeviceCMYK /SeparationColorNames [/Cyan /Magenta /Yellow /Black]"
        " /SeparationOrder [/Black]";
    const struct {
        const char* device;
        int drops;
        uint16_t bits;
    } cases[] = {
        {"fileband", 1, 1}, {"fileband", 3, 4}, {"fileband", 6, 8},
        {"filebandseparation", 1, 1}, {"filebandseparation", 3, 4}, {"filebandseparation", 6, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + std::to_string(c.drops));
        ASSERT_EQ(run("<< /EDSParams << /WeightRows 1 /WeightColumns 2 /PixelColumn 0 /Denominator 1 "
                      "/Weights [0 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0] /UseSerpentine 0 /Perturbation 0.0 "
                      "/DropSizes " + std::to_string(c.drops) + " >> >> setuserparams"),
                  "");
        const bool sep = c.device[8] == 's';
        ASSERT_EQ(run("<< /OutputDevice (" + std::string(c.device) +
                      ";eds;bits=1;dpi=72;width=16p;height=8p;filename=%%ram%%dr%d" + (sep ? ".%s" : "") +
                      ") /EndPage {exch pop 2 ne}" + (sep ? separations : std::string()) + " >> setpagedevice"),
                  "");
        ASSERT_EQ(run("0.5 setgray 0 0 16 8 rectfill showpage"), "");
        const std::string name = sep ? "%ram%dr1.Black" : "%ram%dr1";
        const Tiff t = decode(readRam(ctx(), name.c_str()));
        EXPECT_EQ(t.width, 16u);
        EXPECT_EQ(t.bits, c.bits);
        ASSERT_EQ(run("(" + name + ") deletefile"), "");
    }
}

}  // namespace
