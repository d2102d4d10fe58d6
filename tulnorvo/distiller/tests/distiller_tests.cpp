// The distiller front end: a fresh object's settings, the option table, the
// range checks of the setters, the Panose database check, the font map with
// the built-in list, and the input preparation of the four flag combinations.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "configutils.h"
#include "distiller.h"
#include "kplerror.h"
#include "kplstream.h"
#include "kpltempstore.h"
#include "tulnorvo.h"
#include "tulntest.h"

namespace TulnOrvo::test {
namespace {

using KPL::test::errorCodeOf;

class DistillerTest : public ::testing::Test {
protected:
    KPL::shared_ptr<ITulnOrvo> root = ITulnOrvo::create("", "", {});
    KPL::shared_ptr<IDistiller> made = CDistiller::create(root);
    CDistiller& d = dynamic_cast<CDistiller&>(*made);

    KPL::shared_ptr<KPL::IInputStream> memory(const std::string& bytes) const {
        return KPL::IInputStream::createFromMemory(root.get(), bytes.data(), int32_t(bytes.size()), true, false);
    }
    static std::string readAll(const KPL::shared_ptr<KPL::IInputStream>& s) {
        if (!s->isOpen()) s->open();
        std::string out;
        char buffer[512];
        for (int32_t n; (n = s->read(buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
        return out;
    }
};

TEST_F(DistillerTest, AFreshFrontEndHasTheDefaults) {
    const CDistillerSettings s = d.getSettings();
    EXPECT_EQ(s.pdfVersion, 0x13);
    EXPECT_EQ(s.colorImageCompression, 2);
    EXPECT_EQ(s.grayImageCompression, 2);
    EXPECT_EQ(s.monoImageCompression, 6);
    EXPECT_EQ(s.colorDownsampling, 0);
    EXPECT_FLOAT_EQ(s.colorImageResolution, 72);
    EXPECT_FLOAT_EQ(s.grayImageResolution, 72);
    EXPECT_FLOAT_EQ(s.monoImageResolution, 72);
    EXPECT_FLOAT_EQ(s.resolution, 288);
    EXPECT_EQ(s.compressPages, 1);
    EXPECT_EQ(s.subsetFonts, 1);
    EXPECT_EQ(s.embedFonts, 1);
    EXPECT_EQ(s.overprintMode, 1);
    EXPECT_EQ(std::string(s.documentInfo[3]), "Orvo V8.0.0");
    ASSERT_TRUE(s.fontMap);
    EXPECT_FALSE(d.isUELTerminated());
    EXPECT_FALSE(d.skipsEPSPreview());
    // The job options carry the record across.
    const KPL::DistillJobOptions o = distillJobOptionsFrom(s);
    EXPECT_EQ(o.versionCode, 0x13);
    EXPECT_EQ(o.monoCompression, 6);
    EXPECT_FLOAT_EQ(o.resolution, 288);
    EXPECT_EQ(std::string(o.creator), "Orvo V8.0.0");
    EXPECT_EQ(o.fontMap, s.fontMap);
    EXPECT_EQ(errorCodeOf([&] { CDistiller::create(nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(DistillerTest, TheOptionTable) {
    struct Case {
        const char* key;
        const char* value;
        int code;
        std::function<bool(const CDistillerSettings&)> holds;
    };
    const Case cases[] = {
        {"PDFVersion", "1.6", 0, [](auto& s) { return s.pdfVersion == 0x16; }},
        {"pdfversion", "1.7", 0, [](auto& s) { return s.pdfVersion == 0x17; }},
        {"pdfversion", "2.0", KPL::KPL_ERR_CONFIGURATION, nullptr},
        {"pdfversion", "1.60", KPL::KPL_ERR_CONFIGURATION, nullptr},
        {"compresspages", "false", 0, [](auto& s) { return s.compressPages == 0; }},
        {"compresspages", "TRUE", KPL::KPL_ERR_CONFIGURATION, nullptr},
        {"ColorImageCompression", "DCT", 0, [](auto& s) { return s.colorImageCompression == 4; }},
        {"grayimagecompression", "flatepredict", 0, [](auto& s) { return s.grayImageCompression == 3; }},
        {"monoimagecompression", "none", 0, [](auto& s) { return s.monoImageCompression == 0; }},
        {"monoimagecompression", "jbig2", KPL::KPL_ERR_CONFIGURATION, nullptr},
        {"transfers", "Preserve", 0, [](auto& s) { return s.transfers == 2; }},
        {"thumbnails", "mono", 0, [](auto& s) { return s.thumbnails == 2; }},
        {"colorjpegquality", "user", 0, [](auto& s) { return s.colorJPEGQuality == 3; }},
        {"grayimagedownsampling", "Bicubic", 0, [](auto& s) { return s.grayDownsampling == 3; }},
        {"colorqfactor", "1000000", 0, [](auto& s) { return s.colorQFactor == 1000000.0f; }},
        {"colorqfactor", "1000000.5", KPL::KPL_ERR_BAD_ARGUMENTS, nullptr},
        {"grayqfactor", "x", KPL::KPL_ERR_CONFIGURATION, nullptr},
        {"resolution", "600", 0, [](auto& s) { return s.resolution == 600.0f; }},
        {"resolution", "-1", KPL::KPL_ERR_BAD_ARGUMENTS, nullptr},
        {"pagefilterlow", "12", 0, [](auto& s) { return s.pageFilterLow == 12; }},
        {"pagefilterhigh", "18446744073709551615", 0, [](auto& s) { return s.pageFilterHigh == UINT64_MAX; }},
        {"pagefilterhigh", "18446744073709551616", KPL::KPL_ERR_CONFIGURATION, nullptr},
        {"pagefilterlow", "-1", KPL::KPL_ERR_CONFIGURATION, nullptr},
        {"pagefilterlow", "", KPL::KPL_ERR_CONFIGURATION, nullptr},
        {"pagefilterlow", "12x", KPL::KPL_ERR_CONFIGURATION, nullptr},
        {"Title", "A Title", 0, [](auto& s) { return std::string(s.documentInfo[2]) == "A Title"; }},
        {"author", "Me", 0, [](auto& s) { return std::string(s.documentInfo[0]) == "Me"; }},
        {"permissions", "-4", 0, [](auto& s) { return s.permissions == -4; }},
        {"permissions", "4x", KPL::KPL_ERR_CONFIGURATION, nullptr},
        {"ownerpassword", "Secret", 0, [](auto& s) { return std::string(s.ownerPassword) == "Secret"; }},
        {"prologcommand", "/x 1 def", 0, [](auto& s) { return s.prologStream != nullptr; }},
        {"prologcommand", "", 0, [](auto& s) { return s.prologStream == nullptr; }},
        {"trimtobbox", "true", 0, [](auto& s) { return s.trimToBBox == 1; }},
        {"defaultpanosestyle", "0123456789abcdefABCDEF01", 0,
         [](auto& s) { return std::string(s.defaultPanoseStyle) == "0123456789abcdefABCDEF01"; }},
        {"fontdevice", "%myfonts%", 0, [](auto& s) { return std::string(s.fontDevice) == "%myfonts%"; }},
        {"nosuchkey", "true", KPL::KPL_ERR_CONFIGURATION, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        EXPECT_EQ(errorCodeOf([&] { d.setOptions(c.key, c.value); }), c.code);
        if (c.holds) { EXPECT_TRUE(c.holds(d.getSettings())); }
    }
}

TEST_F(DistillerTest, TheSettersRangeChecks) {
    struct Case {
        const char* what;
        std::function<void()> call;
        int code;
    };
    const Case cases[] = {
        {"resolution -0.5", [&] { d.setResolution(-0.5f); }, 16},
        {"resolution NaN", [&] { d.setResolution(std::nanf("")); }, 16},
        {"resolution 0", [&] { d.setResolution(0); }, 0},
        {"colour QFactor 1000000", [&] { d.setColorQFactor(1000000.0f); }, 0},
        {"colour QFactor 1000000.5", [&] { d.setColorQFactor(1000000.5f); }, 16},
        {"gray QFactor -1", [&] { d.setGrayQFactor(-1); }, 16},
        {"colour image resolution -1", [&] { d.setColorImageResolution(-1); }, 16},
        {"gray image resolution -1", [&] { d.setGrayImageResolution(-1); }, 16},
        {"mono image resolution -1", [&] { d.setMonoImageResolution(-1); }, 16},
        {"Panose style of 23", [&] { d.setDefaultPanoseStyle("0123456789abcdef0123456"); }, 16},
        {"Panose style not hex", [&] { d.setDefaultPanoseStyle("0123456789abcdef0123456g"); }, 16},
        {"Panose style empty", [&] { d.setDefaultPanoseStyle(""); }, 0},
        {"document information 4", [&] { d.setDocumentInfo(4, "x"); }, 16},
        {"document information 3", [&] { d.setDocumentInfo(3, "x"); }, 0},
        {"colour compression 6 is stored", [&] { d.setColorImageCompression(6); }, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(errorCodeOf(c.call), c.code) << c.what;
}

TEST_F(DistillerTest, PanoseStreams) {
    const std::string line = "Times-Roman\t0123456789abcdef01234567";
    struct Case {
        const char* what;
        std::string bytes;
        int code;
        bool stored;
    };
    const Case cases[] = {
        {"comments and empty lines only", "# a comment\n\n#another\r\n", 0, false},
        {"one valid line", "# fonts\n" + line + "\n", 0, true},
        {"a last line without its end", line, 0, true},
        {"CR LF lines", line + "\r\n" + line + "\r\n", 0, true},
        {"23 digits", "Times-Roman\t0123456789abcdef0123456\n", 99, false},
        {"25 digits", "Times-Roman\t0123456789abcdef012345678\n", 99, false},
        {"a leading tab", "\t0123456789abcdef01234567\n", 99, false},
        {"no tab", "Times-Roman 0123456789abcdef01234567\n", 99, false},
        {"a digit that is not hex", "Times-Roman\t0123456789abcdef0123456x\n", 99, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        d.setPanoseStream(nullptr);
        std::string text;
        EXPECT_EQ(errorCodeOf([&] { d.setPanoseStream(memory(c.bytes)); }, &text), c.code);
        if (c.code == 99) { EXPECT_NE(text.find("Invalid Panose stream"), std::string::npos) << text; }
        EXPECT_EQ(d.getSettings().panoseStream != nullptr, c.stored);
    }
}

TEST_F(DistillerTest, TheFontMapAndTheBuiltInList) {
    const std::string dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    ASSERT_EQ(::access(dejavu.c_str(), R_OK), 0) << "fonts-dejavu-core comes with scripts/install-deps.sh";
    std::vector<KPL::KPLSysString> inFile;
    d.listFonts(dejavu, inFile);
    ASSERT_FALSE(inFile.empty());
    EXPECT_EQ(std::string(inFile[0]), "DejaVuSans");
    d.addFont(dejavu);
    std::vector<KPL::KPLSysString> inMap;
    d.listFonts("", inMap);
    EXPECT_EQ(inMap.size(), inFile.size());
    const auto& fonts = d.getSettings().fontMap->fonts;
    ASSERT_EQ(fonts.count("DejaVuSans"), 1u);
    EXPECT_EQ(std::string(fonts.at("DejaVuSans").fontFile), dejavu);
    EXPECT_EQ(fonts.at("DejaVuSans").fontType, 0);
    // A second file of the same face keeps the first entry.
    EXPECT_EQ(errorCodeOf([&] { d.addFont(dejavu); }), 0);
    EXPECT_EQ(d.getSettings().fontMap->fonts.size(), inFile.size());

    EXPECT_EQ(errorCodeOf([&] { d.removeFont("DejaVuSans"); }), 0);
    EXPECT_EQ(d.getSettings().fontMap->fonts.count("DejaVuSans"), 0u);
    // Without a device a built-in name only leaves the map.
    EXPECT_EQ(errorCodeOf([&] { d.removeFont("Courier"); }), 0);
    d.setFontDevice("%fonts%");
    for (const char* name : {"Courier", "Times-Roman", "ZapfDingbats", "NimbusSans-Regular", "C059-BdIta"}) {
        std::string text;
        EXPECT_EQ(errorCodeOf([&] { d.removeFont(name); }, &text), 99) << name;
        EXPECT_NE(text.find(std::string("Cannot remove built-in font ") + name), std::string::npos) << text;
    }
    // Compared exactly: a longer or differently cased name is not built in.
    EXPECT_NE(errorCodeOf([&] { d.removeFont("courier"); }), 99);

    const std::string notAFont = "/tmp/orvo-distiller-notafont-" + std::to_string(::getpid());
    std::FILE* f = std::fopen(notAFont.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fputs("not a font at all", f);
    std::fclose(f);
    std::string text;
    EXPECT_EQ(errorCodeOf([&] { d.listFonts(notAFont, inFile); }, &text), 11);
    EXPECT_NE(text.find("Error creating font stream from file"), std::string::npos) << text;
    std::remove(notAFont.c_str());
    EXPECT_EQ(kDistillerBuiltInFontCount, 70u);
}

// A DOS EPS header before a PostScript section, then a preview.
std::string dosEps(const std::string& postscript, const std::string& preview) {
    std::string h(30, '\0');
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) h[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
    };
    put(0, 0xC6D3D0C5);
    put(4, 30);
    put(8, uint32_t(postscript.size()));
    put(20, uint32_t(30 + postscript.size()));
    put(24, uint32_t(preview.size()));
    h[28] = h[29] = char(0xFF);
    return h + postscript + preview;
}

TEST_F(DistillerTest, TheInputIsPreparedFromTheTwoFlags) {
    const std::string uel = "\x1b%-12345X";
    const std::string job = "%!PS\n1 1 moveto\n" + uel + "@PJL\n";
    const std::string eps = dosEps(job, std::string(40, '\x01'));
    // Bytes of the source consumed once the prepared stream is read to its
    // end: a UEL stream leaves the source at its UEL for the next reader, the
    // preview stripper leaves the preview section. Over the stripper, which
    // takes no bytes back, the UEL itself is consumed but nothing after it.
    const int64_t atUel = int64_t(job.find(uel));
    struct Case {
        bool uelTerminated, skipPreview;
        std::string input, expected;
        bool unchanged;
        int inputOpenAfterClose;  // -1: the UEL stream's own affair
        int64_t consumed;
    };
    const Case cases[] = {
        {false, true, eps, eps, true, -1, int64_t(eps.size())},
        {true, true, job, "%!PS\n1 1 moveto\n", false, -1, atUel},
        // The preview stripper closes the input with it, unless a UEL stream is over it.
        {false, false, eps, job, false, 0, 30 + int64_t(job.size())},
        {true, false, eps, "%!PS\n1 1 moveto\n", false, 1, 30 + atUel + int64_t(uel.size())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("UEL ") + (c.uelTerminated ? "on" : "off") + ", skip preview " +
                     (c.skipPreview ? "on" : "off"));
        d.setUELTerminated(c.uelTerminated);
        d.setSkipEPSPreview(c.skipPreview);
        KPL::shared_ptr<KPL::IInputStream> input = memory(c.input);
        KPL::shared_ptr<KPL::IInputStream> prepared = d.prepareInput(input);
        ASSERT_TRUE(prepared);
        EXPECT_EQ(prepared == input, c.unchanged);
        EXPECT_EQ(readAll(prepared), c.expected);
        EXPECT_EQ(input->getPos(), c.consumed);
        if (c.inputOpenAfterClose < 0) continue;
        prepared->close();
        EXPECT_EQ(input->isOpen(), c.inputOpenAfterClose == 1);
    }
}

TEST(ConfigValueToUInt64, TakesUnsignedDecimalAlone) {
    EXPECT_EQ(configValueToUInt64("0"), 0u);
    EXPECT_EQ(configValueToUInt64(" +42"), 42u);
    EXPECT_EQ(configValueToUInt64("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "-1", "1-", "12x", "x", "18446744073709551616", " ", "1 "})
        EXPECT_EQ(errorCodeOf([&] { configValueToUInt64(bad); }), KPL::KPL_ERR_CONFIGURATION) << "'" << bad << "'";
    EXPECT_EQ(errorCodeOf([&] { configValueToUInt64(std::string_view("1\0" "2", 3)); }), KPL::KPL_ERR_CONFIGURATION);
}

}  // namespace
}  // namespace TulnOrvo::test

namespace TulnOrvo::test {
namespace {

class DistillJobTest : public DistillerTest {
protected:
    // Distils the job; the error code, and the PDF written in pdf.
    int distil(const std::string& job, std::string& pdf) {
        KPL::shared_ptr<KPL::IRAInputStream> reader;
        KPL::shared_ptr<KPL::IOutputStream> writer;
        root->getTempStore()->createTempStreams(reader, writer);
        const int code = errorCodeOf([&] { d.distill(memory(job), writer, nullptr); });
        EXPECT_FALSE(writer->isOpen());
        pdf = readAll(KPL::shared_ptr<KPL::IInputStream>(reader));
        return code;
    }
};

TEST_F(DistillJobTest, AnInterpreterErrorAfterOutputLeavesThePdfWritten) {
    d.setRunPJLProlog(false);
    d.setRunDistillerProlog(false);
    d.setCompressPages(false);
    const std::string failing = "%!PS\n0 0 1 setrgbcolor 10 10 50 50 rectfill showpage\n1 0 div\n";
    std::string pdf;
    EXPECT_EQ(distil(failing, pdf), 0);
    EXPECT_EQ(pdf.compare(0, 5, "%PDF-"), 0);
    EXPECT_NE(pdf.find("10 10 50 50 re"), std::string::npos);
    EXPECT_NE(pdf.find("%%EOF"), std::string::npos);
    KPL::shared_ptr<KPL::IRAInputStream> reader;
    KPL::shared_ptr<KPL::IOutputStream> writer;
    // Other errors propagate whatever was written.
    root->getTempStore()->createTempStreams(reader, writer);
    writer->open();
    writer->completeWriteOrThrow("%PDF-1.6\n");
    d.setColorImageCompression(6);
    EXPECT_EQ(errorCodeOf([&] { d.distill(memory(failing), writer, nullptr); }), KPL::KPL_ERR_CONFIGURATION);
    d.setColorImageCompression(2);
    // Without a root, an input or an output nothing runs.
    EXPECT_EQ(errorCodeOf([&] { d.distill(nullptr, writer, nullptr); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { d.distill(memory("%!PS\n"), nullptr, nullptr); }), KPL::KPL_ERR_UNDEFINED);
}

// Only output already written makes an interpreter failure stand as a PDF:
// a job failing before it writes anything reports its error.
TEST_F(DistillJobTest, AnInterpreterErrorBeforeAnyOutputPropagates) {
    d.setRunPJLProlog(false);
    d.setRunDistillerProlog(false);
    std::string pdf;
    EXPECT_EQ(distil("%!PS\n1 0 div\n", pdf), KPL::KPL_ERR_INTERNAL_RIP);
    EXPECT_EQ(pdf.find("%%EOF"), std::string::npos);
    EXPECT_FALSE(d.getJobError());
}

TEST_F(DistillJobTest, ImageCompressionCodesTheJobRefuses) {
    struct Case {
        const char* what;
        void (CDistiller::*setter)(int32_t);
        int32_t code;
        int expected;
    };
    const Case cases[] = {
        {"colour CCITT", &CDistiller::setColorImageCompression, 6, KPL::KPL_ERR_CONFIGURATION},
        {"gray CCITT", &CDistiller::setGrayImageCompression, 6, KPL::KPL_ERR_CONFIGURATION},
        {"mono DCT", &CDistiller::setMonoImageCompression, 4, KPL::KPL_ERR_CONFIGURATION},
        {"mono auto", &CDistiller::setMonoImageCompression, 1, KPL::KPL_ERR_CONFIGURATION},
        {"mono flate", &CDistiller::setMonoImageCompression, 2, 0},
        {"colour LZW", &CDistiller::setColorImageCompression, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        d.init(root);
        d.setColorImageCompression(2);
        d.setGrayImageCompression(2);
        d.setMonoImageCompression(6);
        (d.*c.setter)(c.code);
        std::string pdf;
        EXPECT_EQ(distil("%!PS\n10 10 50 50 rectfill showpage\n", pdf), c.expected);
    }
}

// The media box of the first page object, as written.
std::string mediaBoxOf(const std::string& pdf) {
    const size_t at = pdf.find("/MediaBox");
    return at == std::string::npos ? std::string() : pdf.substr(at + 9, pdf.find(']', at) - at - 8);
}

// A fresh front end runs both library procsets: the PJL of a printer job is
// skipped, and the paper-size procedures set the page.
TEST_F(DistillJobTest, AFreshFrontEndRunsThePjlAndDistillerProcsets) {
    const std::string printerJob =
        "\x1b%-12345X@PJL JOB NAME=\"job\"\r\n@PJL SET RESOLUTION=600\n@PJL ENTER LANGUAGE=POSTSCRIPT\n"
        "%!PS\na4 10 10 50 50 rectfill showpage\nstatusdict /legal get exec 10 10 50 50 rectfill showpage\n"
        "\x1b%-12345X@PJL EOJ\n\x1b%-12345X";
    std::string pdf;
    ASSERT_EQ(distil(printerJob, pdf), 0);
    const size_t second = pdf.find("/MediaBox", pdf.find("/MediaBox") + 1);
    ASSERT_NE(second, std::string::npos) << pdf;
    EXPECT_NE(pdf.find("/Count 2"), std::string::npos);
    const std::string first = mediaBoxOf(pdf), last = mediaBoxOf(pdf.substr(second));
    EXPECT_TRUE(first == "[0 0 595 842]" || last == "[0 0 595 842]") << first << " " << last;
    EXPECT_TRUE(first == "[0 0 612 1008]" || last == "[0 0 612 1008]") << first << " " << last;
    // Without the procsets the same names are the job's errors; the PDF holds no page of them.
    d.setRunPJLProlog(false);
    d.setRunDistillerProlog(false);
    distil(printerJob, pdf);
    EXPECT_EQ(pdf.find("[0 0 595 842]"), std::string::npos);
}

// The page of a job: US Letter when the job sets none; with trimming the
// job's first %%BoundingBox (its %%HiResBoundingBox with HiResBBox) outside
// embedded documents, with PDFCrop a crop box of it.
TEST_F(DistillJobTest, TheBoundingBoxMakesThePageWhenAsked) {
    const std::string header = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 50 40 171 121\n"
                               "%%HiResBoundingBox: 50.5 40.25 170.5 120.25\n%%EndComments\n";
    const std::string body = "%%BeginDocument: inner.eps\n%%BoundingBox: 0 0 10 10\n%%EndDocument\n"
                             "60 50 100 60 rectfill\n%%Trailer\n%%BoundingBox: 0 0 20 20\nshowpage\n";
    struct Case {
        const char* what;
        std::string job;
        bool trim, crop, hires;
        const char* media;
        const char* cropBox;  // null: none
        const char* content;  // null: not checked
    };
    const Case cases[] = {
        {"no setting", header + body, false, false, false, "[0 0 612 792]", nullptr, "60 50 100 60 re"},
        {"trim", header + body, true, false, false, "[0 0 121 81]", nullptr, "10 10 100 60 re"},
        {"trim, hi-res", header + body, true, false, true, "[0 0 120 80]", nullptr, "9.5 9.75 100 60 re"},
        {"crop", header + body, false, true, false, "[0 0 612 792]", "[50 40 171 121]", "60 50 100 60 re"},
        {"trim and crop", header + body, true, true, false, "[0 0 121 81]", nullptr, nullptr},
        {"box at the end", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: (atend)\n" + body, true, false, false,
         "[0 0 612 792]", nullptr, nullptr},
        {"no box", "%!PS\n" + body, true, false, true, "[0 0 612 792]", nullptr, nullptr},
        {"box that does not read", "%!PS\n%%BoundingBox: 0 0 (x) 10\n%%BoundingBox: 0 0 10 10\n" + body, true, false,
         false, "[0 0 612 792]", nullptr, nullptr},
        {"empty box", "%!PS\n%%BoundingBox: 10 10 10 50\n" + body, true, false, false, "[0 0 612 792]", nullptr,
         nullptr},
        {"the job's own page size wins", header + "<< /PageSize [300 200] >> setpagedevice\n" + body, true, false, false,
         "[0 0 300 200]", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        d.init(root);
        d.setCompressPages(false);
        d.setTrimToBBox(c.trim);
        d.setCropToBBox(c.crop);
        d.setHiResBBox(c.hires);
        std::string pdf;
        ASSERT_EQ(distil(c.job, pdf), 0);
        EXPECT_EQ(mediaBoxOf(pdf), c.media) << pdf;
        const size_t crop = pdf.find("/CropBox");
        if (c.cropBox) EXPECT_EQ(pdf.substr(crop + 8, pdf.find(']', crop) - crop - 7), c.cropBox) << pdf;
        else EXPECT_EQ(crop, std::string::npos) << pdf;
        if (c.content) { EXPECT_NE(pdf.find(c.content), std::string::npos) << pdf; }
        EXPECT_NE(pdf.find("/Count 1"), std::string::npos) << pdf;
    }
}

}  // namespace
}  // namespace TulnOrvo::test
