// The image painting step seen from the devices: a picture's own rendering
// intent holds for that picture alone.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graphics.h"
#include "pdftest.h"

using pdftest::PdfJob;

namespace {

std::vector<std::string>* gIntents = nullptr;

// The graphics state's intent when the devices are shown each image's colour record.
int noteIntent(PdfJob* job, int code, void*, size_t) {
    if (code != 0x10801 || !gIntents) return 0;
    const GsState* gs = gsCurrent(job->ctx());
    gIntents->push_back(gs && vmIsName(gs->intent) ? std::string(nameText(gs->intent)) : "none");
    return 0;
}

}  // namespace

TEST(PdfImageStep, AnImagesOwnIntentHoldsForThatImageAlone) {
    const std::string image = "/Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceGray";
    struct Case {
        const char* name;
        std::string content, intent;
        std::vector<std::string> seen;
    };
    const Case cases[] = {
        {"another intent than the content's", "/Saturation ri /A Do /B Do", "/Intent /Perceptual",
         {"Perceptual", "Saturation"}},
        {"the content's own", "/Perceptual ri /A Do /B Do", "/Intent /Perceptual", {"Perceptual", "Perceptual"}},
        {"none", "/Saturation ri /A Do /B Do", "", {"Saturation", "Saturation"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> seen;
        gIntents = &seen;
        PdfJob job(true);
        job.answer = noteIntent;
        job.runPage(pdftest::onePage(c.content, "/XObject << /A 10 0 R /B 11 0 R >>",
                                     {{10, "stream:" + image + " " + c.intent + "|\x80"}, {11, "stream:" + image + "|\x80"}}));
        gIntents = nullptr;
        EXPECT_EQ(job.lastError(), "") << job.messages();
        // Each image's record reaches the devices alike, the first image's before the second's.
        ASSERT_TRUE(!seen.empty() && seen.size() % 2 == 0) << seen.size();
        const size_t half = seen.size() / 2;
        EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + long(half)),
                  std::vector<std::string>(half, c.seen[0]));
        EXPECT_EQ(std::vector<std::string>(seen.begin() + long(half), seen.end()),
                  std::vector<std::string>(half, c.seen[1]));
    }
    // An /Intent that is no name.
    PdfJob job(true);
    job.runPage(pdftest::onePage("/A Do", "/XObject << /A 10 0 R >>", {{10, "stream:" + image + " /Intent 5|\x80"}}));
    EXPECT_EQ(job.lastError(), "/typecheck");
}
