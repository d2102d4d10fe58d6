// Optional content through the tool: one page built once, rendered for each
// optionalcontentevent. Four regions, each drawn by optional content of one
// kind: marked content naming a group through the page's Properties, a form
// XObject and an image XObject with /OC, and marked content naming a
// membership dictionary with a visibility expression.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "imagedecode.h"
#include "toolmain.h"
#include "tooldoubles.h"
#include "tulntest.h"

namespace tooltest {
namespace {

// Group 10 is not printed, group 11 is printed only (hidden on screen), group
// 12 is not exported; membership 17 shows exactly when group 10 is hidden.
std::string layeredPage() {
    const std::string content =
        "/OC /NoPrint BDC 1 0 0 rg 0 0 100 100 re f EMC\n"
        "/Fv Do\n"
        "q 100 0 0 100 200 0 cm /Ie Do Q\n"
        "/OC /WhenNotPrinted BDC 0 0 0 rg 300 0 100 100 re f EMC\n";
    const std::map<int, std::string> objects = {
        {1, "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [10 0 R 11 0 R 12 0 R] /D 13 0 R >> >>"},
        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
        {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 100] /Contents 4 0 R /Resources << "
            "/Properties << /NoPrint 10 0 R /WhenNotPrinted 17 0 R >> /XObject << /Fv 5 0 R /Ie 6 0 R >> >> >>"},
        {4, KPL::test::pdfStream("", content)},
        {5, KPL::test::pdfStream("/Type /XObject /Subtype /Form /BBox [100 0 200 100] /OC 11 0 R",
                                 "0 1 0 rg 100 0 100 100 re f")},
        {6, KPL::test::pdfStream("/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceRGB "
                                 "/BitsPerComponent 8 /OC 12 0 R",
                                 std::string("\x00\x00\xff", 3))},
        // The tool renders the suite's files only.
        {7, std::string("<< /Title (") + kSuiteTitle + ") >>"},
        {10, "<< /Type /OCG /Name (Not printed) /Usage 14 0 R >>"},
        {11, "<< /Type /OCG /Name (Printed only) /Usage 15 0 R >>"},
        {12, "<< /Type /OCG /Name (Not exported) /Usage 16 0 R >>"},
        {13, "<< /Order [10 0 R 11 0 R 12 0 R] /AS [20 0 R 21 0 R 22 0 R] >>"},
        {14, "<< /Print << /PrintState /OFF >> >>"},
        {15, "<< /View << /ViewState /OFF >> /Print << /PrintState /ON >> >>"},
        {16, "<< /Export << /ExportState /OFF >> >>"},
        {17, "<< /Type /OCMD /VE [/Not 10 0 R] >>"},
        {20, "<< /Event /View /Category [/View] /OCGs [10 0 R 11 0 R 12 0 R] >>"},
        {21, "<< /Event /Print /Category [/Print] /OCGs [10 0 R 11 0 R 12 0 R] >>"},
        {22, "<< /Event /Export /Category [/Export] /OCGs [10 0 R 11 0 R 12 0 R] >>"},
    };
    return KPL::test::pdfWithTable(objects, "/Root 1 0 R /Info 7 0 R");
}

// The sample at a pixel as 8-bit RGB.
std::vector<int> rgbAt(const CDecodedImage& image, uint32_t x, uint32_t y) {
    const size_t at = (size_t(y) * image.width + x) * image.channels;
    std::vector<int> out;
    for (uint32_t c = 0; c < 3; ++c) {
        const int v = image.samples[at + c];
        out.push_back(image.depth > 8 ? v >> 8 : v);
    }
    return out;
}

TEST(OptionalContentToolTest, EachEventShowsItsLayers) {
    CTempDir dir;
    const std::string pdf = dir.file("layers.pdf");
    std::ofstream(pdf, std::ios::binary) << layeredPage();
    const std::vector<int> white{255, 255, 255}, red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, black{0, 0, 0};
    struct Case {
        const char* event;
        std::vector<std::vector<int>> regions;  // not printed, printed only, not exported, when not printed
    };
    const Case cases[] = {
        // No event: the default configuration alone, usages unapplied.
        {nullptr, {red, green, blue, white}},
        {"none", {red, green, blue, white}},
        {"view", {red, white, blue, white}},
        {"print", {white, green, blue, black}},
        // Print and export start from the view state: the layer hidden on screen
        // prints because its usage turns it on for printing, and is not exported.
        {"export", {red, white, white, white}},
    };
    for (const Case& c : cases) {
        const std::string name = c.event ? c.event : "default";
        std::vector<std::string> arguments{pdf, dir.file(name + "-%u.png"), "res=36"};
        if (c.event) arguments.push_back(std::string("optionalcontentevent=") + c.event);
        const CRunResult run = runSdk(arguments);
        ASSERT_EQ(run.code, 0) << name << ": " << run.err << run.out;
        const CDecodedImage image = decodePNG(dir.file(name + "-1.png"));
        ASSERT_TRUE(image.ok) << image.error;
        ASSERT_EQ(image.width, 200u);
        ASSERT_EQ(image.height, 50u);
        for (uint32_t r = 0; r < 4; ++r) {
            const std::vector<int> got = rgbAt(image, 25 + 50 * r, 25);
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(got[size_t(k)], c.regions[r][size_t(k)], 2) << name << " region " << r << " channel " << k;
        }
    }
}

// Images with optional content of their own, decided by the renderer for
// each event: image 5 (red) is off for print and on for view; image 6 (green)
// is off for print, and its alternate 7 (blue) is on only for print; image 9
// (black) is off in the default configuration.
std::string imagesWithOptionalContent() {
    auto image = [](const std::string& entries, const char* rgb) {
        return KPL::test::pdfStream("/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceRGB "
                                    "/BitsPerComponent 8 " + entries,
                                    std::string(rgb, 3));
    };
    const std::map<int, std::string> objects = {
        {1, "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [10 0 R 11 0 R 12 0 R] /D 13 0 R >> >>"},
        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
        {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Contents 4 0 R /Resources << "
            "/XObject << /A 5 0 R /B 6 0 R /C 9 0 R >> >> >>"},
        {4, KPL::test::pdfStream("", "q 100 0 0 100 0 0 cm /A Do Q q 100 0 0 100 100 0 cm /B Do Q "
                                     "q 100 0 0 100 200 0 cm /C Do Q")},
        {5, image("/OC 10 0 R", "\xff\x00\x00")},
        {6, image("/OC 10 0 R /Alternates [<< /Image 7 0 R /OC 11 0 R >>]", "\x00\xff\x00")},
        {7, image("", "\x00\x00\xff")},
        {8, std::string("<< /Title (") + kSuiteTitle + ") >>"},
        {9, image("/OC 12 0 R", "\x00\x00\x00")},
        {12, "<< /Type /OCG /Name (Off) >>"},
        {10, "<< /Type /OCG /Name (Not printed) /Usage << /Print << /PrintState /OFF >> >> >>"},
        {11, "<< /Type /OCG /Name (Printed only) /Usage << /View << /ViewState /OFF >> /Print << /PrintState /ON >> >> >>"},
        {13, "<< /Order [10 0 R 11 0 R 12 0 R] /OFF [12 0 R] /AS [<< /Event /View /Category [/View] /OCGs [10 0 R 11 0 R] >> "
             "<< /Event /Print /Category [/Print] /OCGs [10 0 R 11 0 R] >>] >>"},
    };
    return KPL::test::pdfWithTable(objects, "/Root 1 0 R /Info 8 0 R");
}

TEST(OptionalContentToolTest, ImagesWithTheirOwnOptionalContentFollowTheEvent) {
    CTempDir dir;
    const std::string pdf = dir.file("images.pdf");
    std::ofstream(pdf, std::ios::binary) << imagesWithOptionalContent();
    const std::vector<int> white{255, 255, 255}, red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255};
    struct Case {
        const char* event;
        std::vector<std::vector<int>> regions;  // images A, B and C
    };
    const Case cases[] = {
        // No event: the default configuration hides C; alternates are for events.
        {"none", {red, green, white}},
        {"view", {red, green, white}},
        // Hidden for print: A is not drawn, B gives way to its alternate.
        {"print", {white, blue, white}},
    };
    for (const Case& c : cases) {
        const CRunResult run =
            runSdk({pdf, dir.file(std::string(c.event) + "-%u.png"), "res=36", std::string("optionalcontentevent=") + c.event});
        ASSERT_EQ(run.code, 0) << c.event << ": " << run.err << run.out;
        const CDecodedImage image = decodePNG(dir.file(std::string(c.event) + "-1.png"));
        ASSERT_TRUE(image.ok) << image.error;
        for (uint32_t r = 0; r < 3; ++r) {
            const std::vector<int> got = rgbAt(image, 25 + 50 * r, 25);
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(got[size_t(k)], c.regions[r][size_t(k)], 2) << c.event << " image " << r << " channel " << k;
        }
    }
}

}  // namespace
}  // namespace tooltest
