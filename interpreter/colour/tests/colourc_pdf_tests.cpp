// The suite files through the PDF reader with "@colourc" above the recording
// device: embedded profiles are registered once each and image rows are Little
// CMS's conversion of the decoded samples.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <set>
#include <string>
#include <vector>

#include "colourc.h"
#include "pdfbuilder.h"
#include "icctest.h"
#include "pdftest.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

// Filled by recordingAdd and emptied once the profile setup is done, so what a test finds here
// came from the page. Repeated bytes are kept as repeated entries, which expectEachProfileOnce
// relies on.
std::vector<std::string> gRegistered;  // the bytes of every profile handed to the set
// Each conversion of image samples overwrites this, so after a page with several images it holds
// the intent of the last one converted.
VmValue gImageIntent = 0;
// Notes the bytes before passing the call on, so a profile is recorded whatever the real function
// answers. Calls without bytes are passed on unrecorded.
int recordingAdd(VmContext* ctx, const iccModule* m, iccProfileSet* set, const uint8_t* bytes, int32_t size,
                 int32_t channels, int32_t* index) {
    if (bytes && size > 0) gRegistered.emplace_back(reinterpret_cast<const char*>(bytes), size_t(size));
    return iccAddProfileFromMemory(ctx, m, set, bytes, size, channels, index);
}
// Requests without the image-samples flag are left out, otherwise converting a plain colour after
// the image would replace the intent the tests ask about.
int recordingConvert(VmContext* ctx, const iccModule* m, iccProfileSet* set, iccRequest* r) {
    if (r->flags & ICC_IMAGE_SAMPLES) gImageIntent = r->intent;
    return iccConvert(ctx, m, set, r);
}
// A copy of the Little CMS module with two entries replaced; everything else still goes to the
// module's own functions. It has static lifetime because iccModulePointer keeps its address after
// a job has ended.
const iccModule kRecording = [] {
    iccModule m = *iccLittleCMSModule();
    m.addProfileFromMemory = recordingAdd;
    m.convert = recordingConvert;
    return m;
}();

// The rows of the sampled images (not of image masks), in order.
std::vector<std::string> imageRows(const std::string& trace) {
    std::vector<std::string> rows;
    // Carries the kind of the latest imagebegin line over to the imagedata lines that follow it;
    // kind=1 switches collecting on and any other kind switches it off.
    bool sampled = false;
    size_t at = 0;
    while (at < trace.size()) {
        size_t end = trace.find('\n', at);
        // A last line without a newline runs to the end of the trace, and the step past it then
        // ends the loop.
        if (end == std::string::npos) end = trace.size();
        const std::string line = trace.substr(at, end - at);
        if (line.rfind("imagebegin ", 0) == 0) sampled = line.rfind("imagebegin kind=1", 0) == 0;
        // The search starts at index 10, just after "imagedata ", so it finds the space behind the
        // row count: "imagedata rows=1 c81e3c" yields "c81e3c". One entry is one delivery, which
        // may hold several rows.
        if (sampled && line.rfind("imagedata rows=", 0) == 0) rows.push_back(line.substr(line.find(' ', 10) + 1));
        at = end + 1;
    }
    return rows;
}

// Reads pairs of hex digits and steps over slashes. A slash has to stand between two pairs; inside
// a pair it would cut the number short.
std::vector<uint8_t> unhex(const std::string& s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        if (s[i] == '/') {
            // Together with the loop's step of two this moves on by one character. In "c81e/3c"
            // the slash is at 4, i becomes 3 and then 5, where "3c" is read.
            --i;
            continue;
        }
        out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Lower-case digits without separators, so the result can be compared with trace text once its
// slashes are removed.
std::string hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}

// Compares against the context's system names, so it has to run while the job that recorded the
// intent still exists. Any value other than the three tested names counts as relative
// colorimetric.
int lcmsIntent(VmContext* ctx, VmValue intent) {
    if (intent == nameSystem(ctx, SN_Perceptual)) return INTENT_PERCEPTUAL;
    if (intent == nameSystem(ctx, SN_Saturation)) return INTENT_SATURATION;
    if (intent == nameSystem(ctx, SN_AbsoluteColorimetric)) return INTENT_ABSOLUTE_COLORIMETRIC;
    return INTENT_RELATIVE_COLORIMETRIC;
}

// Holds only strings and a Little CMS intent number, so it stays usable after runManaged has
// destroyed its job.
struct Managed {
    std::string trace, error;
    int intent = INTENT_RELATIVE_COLORIMETRIC;
};

Managed runManaged(const std::string& pdf) {
    pdftest::PdfJob job(true);
    iccModulePointer = &kRecording;
    // EXPECT rather than ASSERT, because an ASSERT macro can't be used in a function that returns
    // a value.
    EXPECT_EQ(devPush(job.ctx(), &kDevColourConverter), 0);
    devShareChainWithSaved(job.ctx(), 0, nullptr);
    icctest::putFile(job.ctx(), "%ram%cmyk.icc", icctest::builtInCMYK());
    icctest::putFile(job.ctx(), "%ram%srgb.icc", icctest::builtInRGB());
    icctest::putFile(job.ctx(), "%ram%gray.icc", icctest::builtInGray());
    // The dictionary is left on the operand stack, where iccApplyProfileSetup's argument is taken
    // from; the stack is cleared only after that call. The names in the string are those of the
    // files put just before.
    job.job().run("<< /ProfileSetup (InputRGB=%ram%srgb.icc;InputGrey=%ram%gray.icc;InputCMYK=%ram%cmyk.icc;"
                  "OutputCMYK=%ram%cmyk.icc) >>");
    int32_t out[4];
    EXPECT_EQ(iccApplyProfileSetup(job.ctx(), vmDictOf(vmArg(job.ctx(), 0)), &out[0], &out[1], &out[2], &out[3], 0), 0);
    job.job().clearStack();
    // Must come after the setup and before the page: profiles registered for the setup would
    // otherwise be counted as embedded ones.
    gRegistered.clear();
    gImageIntent = 0;
    Managed m;
    m.trace = job.runPage(pdf);
    m.error = job.lastError();
    m.intent = lcmsIntent(job.ctx(), gImageIntent);
    return m;
}

// The set drops byte-identical entries, so equal sizes mean that no profile was handed over twice.
// The check for an empty list keeps a page that registered nothing from passing.
void expectEachProfileOnce() {
    EXPECT_FALSE(gRegistered.empty());
    const std::set<std::string> distinct(gRegistered.begin(), gRegistered.end());
    EXPECT_EQ(distinct.size(), gRegistered.size());
}

// Each converted delivery equals Little CMS's conversion of the decoded one
// from the embedded RGB profile to the output profile.
void expectRowsFromProfile(const std::vector<std::string>& decoded, const std::vector<std::string>& converted,
                           const std::string& embedded, int intent) {
    // Deliveries are compared by index, so a different count ends the comparison here.
    ASSERT_EQ(converted.size(), decoded.size());
    const std::vector<uint8_t> cmyk = icctest::builtInCMYK();
    cmsHPROFILE a = cmsOpenProfileFromMem(embedded.data(), cmsUInt32Number(embedded.size()));
    cmsHPROFILE b = cmsOpenProfileFromMem(cmyk.data(), cmsUInt32Number(cmyk.size()));
    ASSERT_TRUE(a && b);
    // The transform and the divisions by 3 below take three channels per pixel for granted.
    ASSERT_EQ(cmsGetColorSpace(a), cmsSigRgbData);
    cmsHTRANSFORM t = cmsCreateTransform(a, TYPE_RGB_16, b, TYPE_CMYK_16, cmsUInt32Number(intent), 0);
    ASSERT_TRUE(t);
    size_t mismatches = 0;
    for (size_t i = 0; i < decoded.size(); ++i) {
        const std::vector<uint8_t> rgb = unhex(decoded[i]);
        // Three input samples become four ink values: 6 bytes of RGB are 2 pixels and give 8 CMYK
        // values.
        std::vector<uint16_t> in(rgb.size()), out(rgb.size() / 3 * 4);
        // Multiplying by 257 repeats the byte in both halves, so 200 (0xc8) becomes 0xc8c8 and 255
        // becomes exactly 65535.
        for (size_t k = 0; k < rgb.size(); ++k) in[k] = uint16_t(rgb[k] * 257);
        cmsDoTransform(t, in.data(), out.data(), cmsUInt32Number(rgb.size() / 3));
        std::vector<uint8_t> want;
        // The high byte is taken without rounding: 0x80ff gives 80, not 81.
        for (uint16_t v : out) want.push_back(uint8_t(std::min<uint16_t>(v, 65534) >> 8));
        std::string got = converted[i];
        got.erase(std::remove(got.begin(), got.end(), '/'), got.end());
        // The counter goes up for each differing delivery, but only the first one is printed in
        // detail.
        if (got != hex(want) && mismatches++ == 0) {
            size_t d = 0;
            const std::string w = hex(want);
            while (d < got.size() && d < w.size() && got[d] == w[d]) ++d;
            // A CMYK pixel is 8 hex digits and an RGB pixel 6, so the offsets are rounded down to
            // a pixel. A difference at digit 19 is in pixel 2, shown from digit 16 of the output
            // and digit 12 of an input without slashes. Four pixels of each are printed.
            ADD_FAILURE() << "row " << i << " at " << d << " got " << got.substr(d / 8 * 8, 32) << " want "
                          << w.substr(d / 8 * 8, 32) << " input " << decoded[i].substr(d / 8 * 6, 24) << " sizes " << got.size() << " " << w.size();
        }
    }
    cmsDeleteTransform(t);
    cmsCloseProfile(a);
    cmsCloseProfile(b);
    EXPECT_EQ(mismatches, 0u) << "of " << decoded.size() << " deliveries";
}

// The page runs twice, first without the converter to get the decoded samples, then with it. The
// embedded profile is taken from the recording, not from the PDF.
TEST(ColourcPdf, EmbeddedRGBProfileConvertsTheImageRows) {
    const std::string pdf = pdftest::readFile(pdftest::testFile("pdf-suite/poster-icc-cmyk-smask-rtl.pdf"));
    pdftest::PdfJob plain(true);
    const std::vector<std::string> decoded = imageRows(plain.runPage(pdf));
    ASSERT_EQ(plain.lastError(), "");
    ASSERT_FALSE(decoded.empty());
    const Managed managed = runManaged(pdf);
    ASSERT_EQ(managed.error, "");
    expectEachProfileOnce();
    // Fatal, because gRegistered[0] is used below.
    ASSERT_EQ(gRegistered.size(), 1u);
    EXPECT_NE(managed.trace.find("DeviceCMYK fam=0x4"), std::string::npos);
    // Little CMS from the embedded profile to the output profile.
    expectRowsFromProfile(decoded, imageRows(managed.trace), gRegistered[0], managed.intent);
}

TEST(ColourcPdf, IndexedICCImageRegistersItsProfileOnceAndConvertsItsRows) {
    // The indexed image goes through the indexed-to-base converter above the
    // colour converter: its palette's RGB rows, decoded as without "@colourc",
    // arrive converted from the palette's base profile.
    const std::string pdf = pdftest::readFile(pdftest::testFile("pdf-suite/icc-indexed-image.pdf"));
    pdftest::PdfJob plain(true);
    const std::vector<std::string> decoded = imageRows(plain.runPage(pdf));
    ASSERT_EQ(plain.lastError(), "");
    ASSERT_FALSE(decoded.empty());
    const Managed managed = runManaged(pdf);
    EXPECT_EQ(managed.error, "");
    expectEachProfileOnce();
    ASSERT_EQ(gRegistered.size(), 1u);
    // The converter has to receive direct 8-bit samples, not palette indexes, and announce the
    // image to the device below as CMYK.
    EXPECT_NE(managed.trace.find("imagebegin kind=1 bpc=8 size=364x464 DeviceCMYK fam=0x4"), std::string::npos);
    expectRowsFromProfile(decoded, imageRows(managed.trace), gRegistered[0], managed.intent);
}

// Rows of an RGB image through Little CMS from the profile to the built-in CMYK profile.
std::string convertedRows(const std::vector<uint8_t>& profile, const std::vector<uint8_t>& rgb, int intent) {
    // The same arithmetic as in expectRowsFromProfile, but starting from raw bytes, for tests that
    // build their own image and need no run without the converter.
    const std::vector<uint8_t> cmyk = icctest::builtInCMYK();
    cmsHPROFILE a = cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size()));
    cmsHPROFILE b = cmsOpenProfileFromMem(cmyk.data(), cmsUInt32Number(cmyk.size()));
    cmsHTRANSFORM t = cmsCreateTransform(a, TYPE_RGB_16, b, TYPE_CMYK_16, cmsUInt32Number(intent), 0);
    std::vector<uint16_t> in(rgb.size()), out(rgb.size() / 3 * 4);
    for (size_t k = 0; k < rgb.size(); ++k) in[k] = uint16_t(rgb[k] * 257);
    cmsDoTransform(t, in.data(), out.data(), cmsUInt32Number(rgb.size() / 3));
    cmsDeleteTransform(t);
    cmsCloseProfile(a);
    cmsCloseProfile(b);
    std::vector<uint8_t> want;
    for (uint16_t v : out) want.push_back(uint8_t(std::min<uint16_t>(v, 65534) >> 8));
    return hex(want);
}

TEST(ColourcPdf, EveryPageConvertsFromTheEmbeddedProfile) {
    // Two pages share one ICC-based image; each page runs under its own VM
    // save, and the reader hands the profile over once per file.
    const std::vector<uint8_t> profile = icctest::gammaRGB(1.8);
    const std::vector<uint8_t> rgb = {200, 30, 60, 10, 220, 90};
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Count 2 /Kids [3 0 R 4 0 R] >>");
    // Both page objects name the same contents and the same image, so a second registration could
    // only come from painting the second page.
    for (int page : {3, 4})
        b.object(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 20 20] /Resources << /XObject << /Im 10 0 R >> "
                       ">> /Contents 5 0 R >>");
    b.stream(5, "", "q 10 0 0 10 0 0 cm /Im Do Q");
    b.stream(10, "/Type /XObject /Subtype /Image /Width 2 /Height 1 /BitsPerComponent 8 /ColorSpace [/ICCBased 11 0 R]",
             std::string(rgb.begin(), rgb.end()));
    b.stream(11, "/N 3", std::string(profile.begin(), profile.end()));
    b.trailer = "/Root 1 0 R";
    const std::string pdf = b.build();
    pdftest::PdfJob job(true);
    iccModulePointer = &kRecording;
    ASSERT_EQ(devPush(job.ctx(), &kDevColourConverter), 0);
    devShareChainWithSaved(job.ctx(), 0, nullptr);
    icctest::putFile(job.ctx(), "%ram%cmyk.icc", icctest::builtInCMYK());
    icctest::putFile(job.ctx(), "%ram%srgb.icc", icctest::builtInRGB());
    job.job().run("<< /ProfileSetup (InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc) >>");
    int32_t out[4];
    ASSERT_EQ(iccApplyProfileSetup(job.ctx(), vmDictOf(vmArg(job.ctx(), 0)), &out[0], &out[1], &out[2], &out[3], 0), 0);
    job.job().clearStack();
    // Drops the setup's profiles, as runManaged does; this test sets up its own job because both
    // pages must run in one.
    gRegistered.clear();
    job.job().clearStack();
    job.pushBytes(pdf);
    // The dup keeps a copy of the opened file on the stack for the second PDFpage.
    const std::string trace = job.run("PDFfile dup 1 PDFpage 2 PDFpage");
    ASSERT_EQ(job.lastError(), "");
    EXPECT_EQ(gRegistered.size(), 1u);
    const std::vector<std::string> rows = imageRows(trace);
    ASSERT_EQ(rows.size(), 2u) << trace;
    const std::string want = convertedRows(profile, rgb, lcmsIntent(job.ctx(), gImageIntent));
    EXPECT_EQ(rows[0], want);
    EXPECT_EQ(rows[1], want);
}

// An image's /Intent is the intent its rows are converted with, in its own
// painting only: the content's intent (ri) holds for the images without one.
TEST(ColourcPdf, AnImagesIntentConvertsItsRows) {
    const std::string profile = [] {
        const std::vector<uint8_t> p = icctest::gammaRGB(1.8);
        return std::string(p.begin(), p.end());
    }();
    // The casts are needed: 200 and 220 don't fit a signed char, and a braced list refuses
    // narrowing.
    const std::string rgb = {char(200), char(30), char(60), char(10), char(220), char(90)};
    // In the third case /Im asks for Saturation and /Im2 for nothing. Only the last image's intent
    // is recorded, so Perceptual shows that the first image's entry ended with its painting.
    const struct {
        const char* name;
        const char* content;
        const char* intent;  // the image's /Intent entry
        int converted;       // the last image's intent, -1: the page fails
    } cases[] = {
        {"the image's own", "q 10 0 0 10 0 0 cm /Im Do Q", "/Intent /Saturation", INTENT_SATURATION},
        {"over the content's", "/Perceptual ri q 10 0 0 10 0 0 cm /Im Do Q", "/Intent /Saturation", INTENT_SATURATION},
        {"the content's after it", "/Perceptual ri q 10 0 0 10 0 0 cm /Im Do Q q 10 0 0 10 0 0 cm /Im2 Do Q",
         "/Intent /Saturation", INTENT_PERCEPTUAL},
        {"none", "/Perceptual ri q 10 0 0 10 0 0 cm /Im Do Q", "", INTENT_PERCEPTUAL},
        {"not a name", "q 10 0 0 10 0 0 cm /Im Do Q", "/Intent 5", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pdftest::PdfBuilder b;
        b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.object(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
        b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 20 20] /Resources << /XObject << /Im 10 0 R /Im2 12 0 R >> "
                    ">> /Contents 5 0 R >>");
        b.stream(5, "", c.content);
        const std::string image = "/Type /XObject /Subtype /Image /Width 2 /Height 1 /BitsPerComponent 8 /ColorSpace [/ICCBased 11 0 R]";
        b.stream(10, image + " " + c.intent, rgb);
        b.stream(11, "/N 3", profile);
        // The same image without an intent entry. It is in every case's resources, but only the
        // third case paints it.
        b.stream(12, image, rgb);
        b.trailer = "/Root 1 0 R";
        // A new job for each case, so no intent carries over from the one before.
        const Managed managed = runManaged(b.build());
        // A failing page has no intent to compare; only its error is checked.
        if (c.converted < 0) {
            EXPECT_NE(managed.error.find("typecheck"), std::string::npos) << managed.error;
            continue;
        }
        EXPECT_EQ(managed.error, "");
        EXPECT_EQ(managed.intent, c.converted);
    }
}

}  // namespace
