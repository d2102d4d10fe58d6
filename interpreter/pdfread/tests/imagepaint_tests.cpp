// Sampled images as the reader paints them through the image core: the
// devices see the image's colour record before the image (and may rewrite
// it), and the image core learns whether the reader paints a soft mask.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "colour.h"
#include "pdfcontent.h"
#include "pdftest.h"

using pdftest::onePage;
using pdftest::PdfJob;

namespace {

struct Notices {
    std::vector<uint32_t> families;   // control 0x10801, in order
    std::vector<int32_t> profiles;    // the record's profile number as it came
    int32_t give = -1;                // a profile the devices give a record without one (-1 none)
    int32_t registered = 0;           // the number the devices give an ICC profile (0 none)
};
Notices* gNotices = nullptr;

struct ProfileBlock {
    const void* bytes;
    int32_t length;
    int32_t index;
    int32_t components;
};

int answer(PdfJob*, int code, void* block, size_t size) {
    Notices& n = *gNotices;
    if (code == 0x10801 && size == sizeof(ColourRecord)) {
        auto* r = static_cast<ColourRecord*>(block);
        n.families.push_back(r->family & 0xFFFF);
        n.profiles.push_back(r->profileIndex);
        if (n.give >= 0 && r->profileIndex < 0) r->profileIndex = n.give;
    }
    if (code == 0x10601 && n.registered && size >= sizeof(uint32_t)) *static_cast<uint32_t*>(block) = 1;
    if (code == 0x10602 && n.registered && size >= sizeof(ProfileBlock)) static_cast<ProfileBlock*>(block)->index = n.registered;
    return 0;
}

struct Ran {
    std::string trace, error;
    Notices notices;
};

Ran run(const std::string& pdf, int32_t give = -1, int32_t registered = 0) {
    Ran r;
    r.notices.give = give;
    r.notices.registered = registered;
    gNotices = &r.notices;
    PdfJob job;
    job.answer = answer;
    r.trace = job.runPage(pdf);
    r.error = job.lastError();
    gNotices = nullptr;
    return r;
}

// The trace lines that begin with one of the words.
std::vector<std::string> linesWith(const std::string& trace, std::initializer_list<const char*> words) {
    std::vector<std::string> out;
    for (size_t at = 0, end; at < trace.size(); at = end + 1) {
        end = trace.find('\n', at);
        if (end == std::string::npos) end = trace.size();
        const std::string line = trace.substr(at, end - at);
        for (const char* w : words)
            if (line.rfind(w, 0) == 0) out.push_back(line.substr(0, line.find(" matrix=")));
    }
    return out;
}

}  // namespace

TEST(PdfImagePaint, TheDevicesSeeTheImageColourRecordBeforeTheImage) {
    // An XObject in DeviceRGB, then an inline image in DeviceGray: the record
    // of each image's own space goes down first, whatever the fill colour is.
    const std::string pdf =
        onePage("0 0 1 0 k /Im Do BI /W 1 /H 1 /BPC 8 /CS /G ID \x7f EI", "/XObject << /Im 10 0 R >>",
                {{10, "stream:/Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceRGB|\x10\x20\x30"}});
    const Ran r = run(pdf);
    EXPECT_EQ(r.error, "");
    ASSERT_GE(r.notices.families.size(), 2u);
    EXPECT_EQ(r.notices.families.front(), uint32_t(FAM_RGB));
    EXPECT_EQ(r.notices.families.back(), uint32_t(FAM_GRAY));
    const std::vector<std::string> images = linesWith(r.trace, {"imagebegin", "imagedata"});
    const std::vector<std::string> expected = {"imagebegin kind=1 bpc=8 size=1x1 DeviceRGB fam=0x3", "imagedata rows=0+1 102030",
                                               "imagebegin kind=1 bpc=8 size=1x1 DeviceGray fam=0x1", "imagedata rows=0+1 7f"};
    EXPECT_EQ(images, expected) << r.trace;
}

TEST(PdfImagePaint, ARecordTheDevicesGiveAProfileLeavesItsDecode) {
    // An inverting /Decode stays unless the devices gave the record a
    // profile it did not carry: the samples then come in the profile's range.
    struct Case {
        const char* name;
        std::string space;
        int32_t give, registered;
        const char* data;
    } cases[] = {
        {"no profile given", "/DeviceRGB", -1, 0, "imagedata rows=0+1 efdfcf"},
        {"a profile given", "/DeviceRGB", 9, 0, "imagedata rows=0+1 102030"},
        {"a registered profile kept", "[/ICCBased 11 0 R]", 9, 7, "imagedata rows=0+1 efdfcf"},
        {"a Separation keeps it", "[/Separation /Spot /DeviceRGB << /FunctionType 2 /Domain [0 1] /C0 [1 1 1] /C1 [0 0 0] /N 1 >>]", 9, 0, "imagedata rows=0+1 ef"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool sep = c.space.find("Separation") != std::string::npos;
        const std::string pdf = onePage(
            "/Im Do", "/XObject << /Im 10 0 R >>",
            {{10, "stream:/Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 /ColorSpace " + c.space +
                      (sep ? " /Decode [1 0]|\x10" : " /Decode [1 0 1 0 1 0]|\x10\x20\x30")},
             {11, "stream:/N 3 /Alternate /DeviceRGB|profile-bytes"}});
        const Ran r = run(pdf, c.give, c.registered);
        EXPECT_EQ(r.error, "");
        const std::vector<std::string> data = linesWith(r.trace, {"imagedata"});
        ASSERT_EQ(data.size(), 1u) << r.trace;
        EXPECT_EQ(data[0], c.data) << r.trace;
    }
}

TEST(PdfImagePaint, AnImagePaintedTwiceUnderAGivenProfileDrawsAlike) {
    // The record made for the space is kept for the next image of that
    // space with the profile the devices gave it: the second painting still
    // takes the samples in the profile's range, as the first did.
    const std::string pdf =
        onePage("/Im Do /Im Do", "/XObject << /Im 10 0 R >>",
                {{10, "stream:/Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceRGB "
                      "/Decode [1 0 1 0 1 0]|\x10\x20\x30"}});
    for (const int32_t give : {-1, 9}) {
        SCOPED_TRACE(give);
        const Ran r = run(pdf, give);
        EXPECT_EQ(r.error, "");
        const std::string data = give < 0 ? "imagedata rows=0+1 efdfcf" : "imagedata rows=0+1 102030";
        EXPECT_EQ(linesWith(r.trace, {"imagedata"}), (std::vector<std::string>{data, data})) << r.trace;
    }
}

TEST(PdfImagePaint, AnImageInASpaceThatPaintsNothingIsNotRead) {
    // Its data are not opened: data its filter cannot decode end nothing.
    // One colorant that is not /None paints, and reads them.
    const struct {
        const char* space;
        bool read;
    } cases[] = {
        {"[/DeviceN [/None /None] /DeviceGray << /FunctionType 4 /Domain [0 1 0 1] /Range [0 1] >>]", false},
        {"[/Separation /None /DeviceGray << /FunctionType 2 /Domain [0 1] /N 1 >>]", false},
        {"[/DeviceN [/None /Cyan] /DeviceCMYK << /FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1 0 1] >>]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.space);
        const Ran r = run(onePage("/Im Do", "/XObject << /Im 10 0 R >>",
                                  {{10, std::string("stream:/Subtype /Image /Width 1 /Height 1 /ColorSpace ") + c.space +
                                            " /BitsPerComponent 8 /Filter /FlateDecode|not flate data"}}));
        EXPECT_EQ(r.error.empty(), !c.read) << r.error << r.trace;
        if (!c.read) EXPECT_EQ(r.trace.find("imagebegin"), std::string::npos) << r.trace;
    }
}
