// Transfer functions in translated pages: selections kept by the output
// survive the Q of a clip, and the transfers the output does not keep are
// applied to the colours it writes; gs renders the pages (and a separated
// page's plates) as it renders the job.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "xlatjobfixture.h"
#include "xlatrender.h"

namespace {

using xlattest::Instance;

const char* const kOut = xlattest::kLetterOutput;

std::string translate(const std::string& job, const std::string& items, const char* device = "xlat") {
    return xlattest::translateJob(job, items, device);
}
using xlattest::pageBody;

// A shfill under a clip, a shading pattern fill and plain fills in grey and
// CMYK, all under the job's transfers.
const char* const kShades =
    "gsave 50 50 200 200 rectclip << /ShadingType 2 /ColorSpace /DeviceGray /Coords [50 0 250 0] "
    "/Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >> shfill grestore "
    "<< /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [300 0 500 0] "
    "/Function << /FunctionType 2 /Domain [0 1] /C0 [1 0.5 0] /C1 [0 0.5 1] /N 1 >> >> >> matrix makepattern setpattern "
    "300 50 200 200 rectfill ";
const char* const kFills =
    "0.5 setgray 50 300 200 100 rectfill 0.5 0.2 0.1 0.3 setcmykcolor 300 300 200 100 rectfill "
    "0.8 setgray 50 450 200 100 rectfill ";

// With ";preservetransfers" the page selects the job's transfer again after
// the Q that ended the clip it was first selected under (the printer's
// state went back to the q's): the fills after it keep the transfer.
TEST(XlatTransfers, KeptTransfersAreSelectedAgainAfterAQ) {
    for (const char* transfer : {"{dup mul} settransfer ", "{dup mul} {} {0.5 mul} {1 exch sub} setcolortransfer "}) {
        for (const char* level : {"level3", "level2"}) {
            SCOPED_TRACE(std::string(transfer) + level);
            const std::string job = std::string(transfer) + kShades + kFills + "showpage";
            const std::string doc = translate(job, std::string(level) + ";preservetransfers");
            const std::string body = pageBody(doc);
            const size_t q = body.find("Q\n");
            ASSERT_NE(q, std::string::npos) << body;
            const size_t fill = body.find("0.5 g\n");
            ASSERT_NE(fill, std::string::npos) << body;
            // The last selection before the grey fill is after the clip's Q.
            const size_t selected = body.rfind("Transtransfers /TR0 get exec\n", fill);
            ASSERT_NE(selected, std::string::npos) << body;
            EXPECT_GT(selected, body.rfind("Q\n", fill)) << body;
            xlattest::expectValidDocument(doc);
            // gs paints a shading without the transfer: level 3 writes the shadings
            // for gs to paint so, level 2 as the interpreter's image, which takes it.
            if (std::string(level) == "level3") xlattest::expectRendersLikeTheJob(job, doc);
            // A fill under the clip in place of the shadings: the same Q.
            const std::string clipped = std::string(transfer) + "gsave 50 50 200 200 rectclip 0.3 setgray 0 0 300 300 "
                                        "rectfill grestore " + kFills + "showpage";
            xlattest::expectRendersLikeTheJob(clipped, translate(clipped, std::string(level) + ";preservetransfers"));
        }
    }
}

// Without the option the output applies the transfers to grey and CMYK
// colours itself (the printer's transfers stay the printer's own); with it
// the colours are written as the job set them and the selection applies.
TEST(XlatTransfers, FillsTakeTheTransfersTheOutputDoesNotCarry) {
    const struct {
        const char* name;
        const char* items;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"applied at level 3", "level3", {"0.25 g\n", "0.75 0.36 0.19 0.51 k\n", "0.64 g\n"}, {"Transtransfers", "0.5 g\n"}},
        {"applied at level 2", "level2", {"0.25 g\n", "0.75 0.36 0.19 0.51 k\n"}, {"Transtransfers"}},
        {"carried", "level3;preservetransfers", {"0.5 g\n", "0.5 0.2 0.1 0.3 k\n", "Transtransfers /TR0 get exec\n"},
         {"0.25 g\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string job = std::string("{dup mul} settransfer ") + kFills + "showpage";
        const std::string doc = translate(job, c.items);
        const std::string body = pageBody(doc);
        for (const auto& t : c.present) EXPECT_NE(body.find(t), std::string::npos) << t << "\n---\n" << body;
        for (const auto& t : c.absent) EXPECT_EQ(doc.find(t), std::string::npos) << t << "\n---\n" << body;
        xlattest::expectValidDocument(doc);
        // Grey alone: gs's own RGB page takes CMYK under a transfer otherwise.
        const std::string grey = std::string("{dup mul} settransfer 0.5 setgray 50 300 200 100 rectfill "
                                             "0.8 setgray 50 450 200 100 rectfill showpage");
        xlattest::expectRendersLikeTheJob(grey, translate(grey, c.items));
    }
    // No transfer in the state: the colours as set.
    const std::string plain = pageBody(translate(std::string(kFills) + "showpage", "level3"));
    EXPECT_NE(plain.find("0.5 g\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("0.5 0.2 0.1 0.3 k\n"), std::string::npos) << plain;
}

// RGB fills as the state's red, green and blue transfers made them (the
// output does not carry them); equal components after the transfers are
// grey. With the transfers kept the colours are the job's.
TEST(XlatTransfers, RgbFillsTakeTheirComponentsTransfers) {
    const std::string colour = "{dup mul} {} {0.5 mul} {1 exch sub} setcolortransfer ";
    const std::string fills = "0.5 0.6 0.8 setrgbcolor 50 50 100 100 rectfill 0.6 0.36 0.72 setrgbcolor 200 50 100 100 rectfill "
                              "showpage";
    const struct {
        const char* name;
        std::string transfer, items;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"one transfer, level 3", "{dup mul} settransfer ", "level3", {"0.25 0.36 0.64 r\n"}, {"0.5 0.6 0.8 r\n", "Transtransfers"}},
        {"four transfers, level 2", colour, "level2", {"0.25 0.6 0.4 r\n", "0.36 g\n"}, {"0.5 0.6 0.8 r\n", "0.6 0.36 0.72 r\n"}},
        {"kept", colour, "level3;preservetransfers", {"0.5 0.6 0.8 r\n", "0.6 0.36 0.72 r\n"}, {"0.25 0.6 0.4 r\n", "0.36 g\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string doc = translate(c.transfer + fills, c.items);
        const std::string body = pageBody(doc);
        for (const auto& t : c.present) EXPECT_NE(body.find(t), std::string::npos) << t << "\n---\n" << body;
        for (const auto& t : c.absent) EXPECT_EQ(doc.find(t), std::string::npos) << t << "\n---\n" << body;
        xlattest::expectValidDocument(doc);
    }
}

// A separated page: each process plate's fills take the plate's transfer
// (setcolortransfer's red for cyan ... gray for black), which the output
// cannot carry there.
TEST(XlatTransfers, PlatesTakeTheirInksTransfers) {
    Instance in;
    EXPECT_EQ(in.translate(std::string("xlatsep;") + kOut + ";level2;preservetransfers",
                           "<< /Separations true /ProcessColorModel /DeviceCMYK /SeparationOrder [/Cyan /Magenta /Yellow /Black] "
                           ">> setpagedevice {dup mul} {} {0.5 mul} {1 exch sub} setcolortransfer "
                           "0.5 0.2 0.1 0.3 setcmykcolor 300 300 200 100 rectfill 0.5 setgray 50 300 200 100 rectfill showpage"),
              "");
    const std::string doc = in.file("out.ps");
    xlattest::expectValidDocument(doc);
    EXPECT_EQ(doc.find("Transtransfers"), std::string::npos);
    // The plates' light levels: cyan 0.5 squared, magenta 0.8 as it is,
    // yellow 0.9 halved, black 0.7 inverted; the grey 0.5 is black's alone (inverted).
    const std::vector<std::string> plates = {"0.25 g\n", "0.8 g\n", "0.45 g\n", "0.3 g\n"};
    size_t at = 0;
    for (size_t k = 0; k < plates.size(); ++k) {
        SCOPED_TRACE(k);
        at = doc.find("%%EndPageSetup\n", at);
        ASSERT_NE(at, std::string::npos);
        const std::string body = doc.substr(at, doc.find("pr\n", at) - at);
        EXPECT_NE(body.find(plates[k]), std::string::npos) << body;
        if (k == 3) { EXPECT_NE(body.find("0.5 g\n"), std::string::npos) << body; }
        ++at;
    }
}

// The bytes of the page's first image data block ("img" and its ASCII85 data).
std::vector<int> imageSamples(const std::string& body) {
    std::vector<int> out;
    size_t at = body.find("img\n");
    if (at == std::string::npos) return out;
    const size_t end = body.find("~>", at);
    if (end == std::string::npos) return out;
    uint32_t group = 0;
    int count = 0;
    for (size_t k = at + 4; k < end; ++k) {
        const char c = body[k];
        if (c == 'z' && count == 0) {
            out.insert(out.end(), 4, 0);
            continue;
        }
        if (c < '!' || c > 'u') continue;
        group = group * 85 + uint32_t(c - '!');
        if (++count == 5) {
            for (int b = 3; b >= 0; --b) out.push_back(int((group >> (8 * b)) & 0xff));
            group = 0;
            count = 0;
        }
    }
    if (count > 1) {
        const int bytes = count - 1;
        for (; count < 5; ++count) group = group * 85 + 84;
        for (int b = 3; b >= 4 - bytes; --b) out.push_back(int((group >> (8 * b)) & 0xff));
    }
    return out;
}

// Shadings the interpreter paints for the output under a transfer it does
// not carry: a shfill and a shading pattern (at level 3 too, where the
// shading would be written as a pattern that cannot hold the transfer) are
// written as images whose samples went through the state's transfer: each
// sample is the transfer of the sample written without one. With the
// transfers kept, the samples (level 2) or the pattern (level 3) are the
// job's and the selection applies. (gs paints shadings without the
// transfer, so the expected samples are computed here, not rendered.)
TEST(XlatTransfers, ShadingsTakeTheTransfersTheOutputDoesNotCarry) {
    const std::string grey =
        "gsave 50 50 200 200 rectclip << /ShadingType 2 /ColorSpace /DeviceGray /Coords [50 0 250 0] "
        "/Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >> shfill grestore showpage";
    const std::string rgb =
        "<< /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [300 0 500 0] "
        "/Function << /FunctionType 2 /Domain [0 1] /C0 [1 0.5 0] /C1 [0 0.5 1] /N 1 >> >> >> matrix makepattern "
        "setpattern 300 50 200 200 rectfill showpage";
    // Concentric circles: the interpreter's radial painting, not the axial row.
    const std::string radial =
        "<< /ShadingType 3 /ColorSpace /DeviceGray /Coords [100 500 0 100 500 60] "
        "/Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >> shfill showpage";
    const std::string square = "{dup mul} settransfer ";
    const std::string colour = "{dup mul} {} {0.5 mul} {1 exch sub} setcolortransfer ";
    auto squared = [](int v, int) { return int(std::lround(v * v / 255.0)); };
    auto perComponent = [](int v, int c) { return c == 0 ? int(std::lround(v * v / 255.0)) : c == 1 ? v : int(std::lround(v * 0.5)); };
    const struct {
        const char* name;
        std::string transfer, job, items;
        int components;
        int (*expected)(int, int);
        bool kept;
    } cases[] = {
        {"grey shfill, level 2", square, grey, "level2", 1, squared, false},
        {"grey shfill, level 3", square, grey, "level3", 1, squared, false},
        {"RGB pattern, level 3", colour, rgb, "level3", 3, perComponent, false},
        {"RGB pattern, level 2", colour, rgb, "level2", 3, perComponent, false},
        {"radial shfill, level 2", square, radial, "level2", 1, squared, false},
        {"kept, level 2", square, grey, "level2;preservetransfers", 1, nullptr, true},
        {"kept, level 3", colour, rgb, "level3;preservetransfers", 3, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int> plain = imageSamples(pageBody(translate(c.job, "level2")));
        ASSERT_GT(plain.size(), size_t(100 * c.components));
        // The plain samples run through the whole ramp.
        EXPECT_LE(*std::min_element(plain.begin(), plain.end()), 2);
        EXPECT_GE(*std::max_element(plain.begin(), plain.end()), 253);
        const std::string doc = translate(c.transfer + c.job, c.items);
        const std::string body = pageBody(doc);
        xlattest::expectValidDocument(doc);
        const bool level3 = c.items.find("level3") != std::string::npos;
        if (c.kept) {
            EXPECT_NE(body.find("Transtransfers /TR0 get exec\n"), std::string::npos) << body;
            if (level3) {
                EXPECT_NE(body.find(" /P0 msp1"), std::string::npos) << body;
                EXPECT_EQ(body.find("img\n"), std::string::npos) << body;
            } else {
                EXPECT_EQ(imageSamples(body), plain);
            }
            continue;
        }
        EXPECT_EQ(doc.find("Transtransfers"), std::string::npos);
        EXPECT_EQ(doc.find("/PatternType 2"), std::string::npos);
        EXPECT_EQ(body.find("msp1"), std::string::npos) << body;
        const std::vector<int> applied = imageSamples(body);
        ASSERT_EQ(applied.size(), plain.size()) << body.substr(0, 400);
        int worst = 0;
        for (size_t k = 0; k < plain.size(); ++k)
            worst = std::max(worst, std::abs(applied[k] - c.expected(plain[k], int(k % size_t(c.components)))));
        EXPECT_LE(worst, 1);
    }
}

}  // namespace
