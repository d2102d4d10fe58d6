// A PDF's output intent through the tool: with useoutputintent=true the
// intent's CMYK profile becomes the process space of the render.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <cstdio>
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

// A CMYK output profile that prints everything with black ink alone, so
// that a render through it cannot be mistaken for one through the default.
struct Transforms {
    // Passed as cargo to both samplers. The transforms have to exist until the last table has been
    // sampled.
    cmsHTRANSFORM toLab, fromLab;
};

// Fills the table from device to Lab. Cyan, magenta and yellow are ignored: black ink of 0 gives
// white paper, 65535 gives black, and values between give the sRGB gray of 1 - k. Returning 0
// would make Little CMS stop sampling.
cmsInt32Number cmykToLab(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
    const double k = in[3] / 65535.0;
    const cmsUInt16Number gray[3] = {cmsUInt16Number((1 - k) * 65535), cmsUInt16Number((1 - k) * 65535),
                                     cmsUInt16Number((1 - k) * 65535)};
    cmsDoTransform(static_cast<Transforms*>(cargo)->toLab, gray, out, 1);
    return 1;
}

// The opposite direction, which decides the inks of the render. The weights add up to 1, so white
// gets no ink and black gets all of it. Pure sRGB red has a luminance of 0.3 and so gets about 70%
// black, roughly 178 in 8 bits.
cmsInt32Number labToCmyk(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
    cmsUInt16Number rgb[3];
    cmsDoTransform(static_cast<Transforms*>(cargo)->fromLab, in, rgb, 1);
    const double luminance = (0.3 * rgb[0] + 0.59 * rgb[1] + 0.11 * rgb[2]) / 65535.0;
    out[0] = out[1] = out[2] = 0;
    out[3] = cmsUInt16Number((1 - luminance) * 65535);
    return 1;
}

std::string blackOnlyProfile() {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile(), lab = cmsCreateLab4Profile(nullptr);
    Transforms t{cmsCreateTransform(srgb, TYPE_RGB_16, lab, TYPE_Lab_16, INTENT_RELATIVE_COLORIMETRIC, 0),
                 cmsCreateTransform(lab, TYPE_Lab_16, srgb, TYPE_RGB_16, INTENT_RELATIVE_COLORIMETRIC, 0)};
    cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
    // Has to be set before the tags are written: Little CMS picks the form of a table tag from the
    // profile's version, and version 4 gives the lutAtoB and lutBtoA forms.
    cmsSetProfileVersion(p, 4.3);
    cmsSetDeviceClass(p, cmsSigOutputClass);
    cmsSetColorSpace(p, cmsSigCmykData);
    cmsSetPCS(p, cmsSigLabData);
    cmsPipeline* a2b = cmsPipelineAlloc(nullptr, 4, 3);
    // Five grid points for each of four inks make 625 nodes. The table starts without data and is
    // filled by the sampler on the next line. The pipeline takes over the stage when it is
    // inserted, so stages aren't freed separately.
    cmsStage* clutA = cmsStageAllocCLut16bit(nullptr, 5, 4, 3, nullptr);
    cmsStageSampleCLut16bit(clutA, cmykToLab, &t, 0);
    // The lutAtoB form wants curves on both sides of the table.
    cmsPipelineInsertStage(a2b, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
    cmsPipelineInsertStage(a2b, cmsAT_END, clutA);
    cmsPipelineInsertStage(a2b, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsPipeline* b2a = cmsPipelineAlloc(nullptr, 3, 4);
    cmsStage* clutB = cmsStageAllocCLut16bit(nullptr, 17, 3, 4, nullptr);
    cmsStageSampleCLut16bit(clutB, labToCmyk, &t, 0);
    cmsPipelineInsertStage(b2a, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsPipelineInsertStage(b2a, cmsAT_END, clutB);
    cmsPipelineInsertStage(b2a, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
    cmsWriteTag(p, cmsSigAToB0Tag, a2b);
    cmsWriteTag(p, cmsSigBToA0Tag, b2a);
    cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsMLU* description = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(description, "en", "US", "Black only");
    cmsWriteTag(p, cmsSigProfileDescriptionTag, description);
    cmsUInt32Number size = 0;
    // The first call only reports the size needed; the second, below, writes into a string of that
    // size.
    cmsSaveProfileToMem(p, nullptr, &size);
    std::string bytes(size, '\0');
    cmsSaveProfileToMem(p, bytes.data(), &size);
    cmsMLUfree(description);
    cmsPipelineFree(a2b);
    cmsPipelineFree(b2a);
    cmsDeleteTransform(t.toLab);
    cmsDeleteTransform(t.fromLab);
    cmsCloseProfile(p);
    cmsCloseProfile(srgb);
    cmsCloseProfile(lab);
    return bytes;
}

std::string buildPdf(const std::map<int, std::string>& objects) {
    // The trailer names objects 1 and 7, so a map passed in must hold the catalog and the
    // information dictionary under those numbers.
    return KPL::test::pdfWithTable(objects, "/Root 1 0 R /Info 7 0 R");
}

std::string redPage(bool withIntent, const std::string& profile) {
    const std::string content = "1 0 0 rg 0 0 72 72 re f";
    std::map<int, std::string> objects = {
        {1, std::string("<< /Type /Catalog /Pages 2 0 R") + (withIntent ? " /OutputIntents [5 0 R]" : "") + " >>"},
        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
        {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 72] /Resources << >> /Contents 4 0 R >>"},
        {4, "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"},
        // The tool renders the suite's files only.
        {7, std::string("<< /Title (") + kSuiteTitle + ") >>"},
    };
    if (withIntent) {
        objects[5] = "<< /Type /OutputIntent /S /GTS_PDFX /OutputConditionIdentifier (Black only) "
                     "/DestOutputProfile 6 0 R >>";
        // The profile is binary and goes in as it is, so /Length must be its exact size in bytes.
        // /N 4 matches its four inks.
        objects[6] = "<< /N 4 /Length " + std::to_string(profile.size()) + " >>\nstream\n" + profile +
                     "\nendstream";
    }
    return buildPdf(objects);
}

std::vector<uint16_t> centre(const CDecodedImage& image) {
    // At 36 dpi the 72-point page is 36 by 36 pixels: (18 * 36 + 18) * 4 puts the centre's first
    // sample at 2664. The red fills the page, so no edge comes near it.
    const size_t at = (size_t(image.height / 2) * image.width + image.width / 2) * image.channels;
    return std::vector<uint16_t>(image.samples.begin() + at, image.samples.begin() + at + image.channels);
}

// Renders the page with and without an intent, and with the switch off and on. Of the four results
// only "intent-true" may differ from the rest.
TEST(OutputIntentTest, TheIntentsProfileBecomesTheProcessSpace) {
    const std::string profile = blackOnlyProfile();
    // An ICC header alone takes 128 bytes, so a profile no longer than that has no tags.
    ASSERT_GT(profile.size(), 128u);
    CTempDir dir;
    std::map<std::string, std::vector<uint16_t>> results;
    for (bool withIntent : {false, true}) {
        const std::string pdf = dir.file(withIntent ? "intent.pdf" : "plain.pdf");
        // The stream is a temporary, so the file is closed at the end of this statement, before
        // the tool reads it.
        std::ofstream(pdf, std::ios::binary) << redPage(withIntent, profile);
        for (const char* use : {"false", "true"}) {
            const std::string name = std::string(withIntent ? "intent" : "plain") + "-" + use;
            // Both spaces are CMYK so that the samples read back are the ink amounts themselves.
            const CRunResult run = runSdk({pdf, dir.file(name + "-%u.tif"), "res=36", "processspace=cmyk",
                                           "finalspace=cmyk", std::string("useoutputintent=") + use});
            ASSERT_EQ(run.code, 0) << run.err << run.out;
            const CDecodedImage image = decodeTIFF(dir.file(name + "-1.tif"));
            ASSERT_TRUE(image.ok) << image.error;
            ASSERT_EQ(image.channels, 4u);
            results[name] = centre(image);
        }
    }
    // Without an intent, or without the switch, the default CMYK space: red is magenta and yellow.
    EXPECT_EQ(results["plain-true"], results["plain-false"]);
    EXPECT_EQ(results["intent-false"], results["plain-false"]);
    // Samples are 8-bit, in the order cyan, magenta, yellow, black.
    EXPECT_GT(results["plain-false"][1], 200);
    EXPECT_LT(results["plain-false"][3], 30);
    // Through the intent's profile red is printed with black alone.
    const std::vector<uint16_t>& black = results["intent-true"];
    EXPECT_LT(black[0] + black[1] + black[2], 10) << black[0] << " " << black[1] << " " << black[2];
    EXPECT_GT(black[3], 60);
}

}  // namespace
}  // namespace tooltest
