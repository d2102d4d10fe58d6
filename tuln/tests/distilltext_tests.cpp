// The distill job's set-up texts: PDF text strings in hexadecimal and the
// JPEG dictionaries of the quality classes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "distilltext.h"
#include "kplerror.h"

namespace {

// Turns an exception into a number so that a table row can name the error it expects. An f that
// returns normally gives 0, which differs from the codes the tables expect, so a call that wrongly
// succeeds fails the comparison.
int errorOf(const std::function<void()>& f) {
    try {
        // Caught by reference to the base type, so derived errors keep their code. Any other
        // exception passes through to the test framework and fails the test.
        f();
    } catch (const KPL::IKPLError& e) {
        return e.getErrorCode();
    }
    return 0;
}

TEST(DistillText, HexPdfTextStrings) {
    // One input and its expected hexadecimal digits.
    struct Case {
        const char* utf8;
        // A null pointer differs from "": the empty string is a valid input whose result is empty,
        // so the loop tests the pointer and not the length.
        const char* hex;  // null: error 19
    };
    // Text whose characters all have a one-byte code stays in single bytes; otherwise it becomes
    // UTF-16BE behind the mark feff. Text whose single bytes would begin like a byte order mark
    // takes UTF-16BE too. The pair is worked out as U+1F600 - 0x10000 = 0xF600, whose upper ten
    // bits 0x3D give d83d and lower ten bits 0x200 give de00. The literal before "a" is split
    // because a hex escape would otherwise take the letter as another digit.
    const Case cases[] = {
        {"Doe", "446f65"},
        {"", ""},
        {"\xCE\x91\xCE\xB2", "feff039103b2"},                      // Greek: UTF-16BE
        {"\xE2\x82\xAC", "a0"},                                     // the euro sign has a PDFDocEncoding byte
        {"\xC3\xBE\xC3\xBFx", "feff00fe00ff0078"},                  // bytes that would read as FE FF
        {"\xC3\xAF\xC2\xBB\xC2\xBF" "a", "feff00ef00bb00bf0061"},   // and as EF BB BF
        {"\xF0\x9F\x98\x80", "feffd83dde00"},                       // beyond the BMP: a surrogate pair
        {"\xFF", nullptr},
        {"a\xC3", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        if (!c.hex) {
            // The result is dropped, as only the thrown code counts: a stray byte and a sequence
            // cut short must both be refused.
            EXPECT_EQ(errorOf([&] { KPL::hexPdfTextString(c.utf8); }), KPL::KPL_ERR_INVALID_UNICODE);
            continue;
        }
        const KPL::KPLSysString s = KPL::hexPdfTextString(c.utf8);
        // Built from pointer and size, so the whole length is compared without relying on a
        // terminating zero.
        EXPECT_EQ(std::string(s.data(), s.size()), c.hex);
    }
}

TEST(DistillText, JpegDictionariesOfTheQualityClasses) {
    struct Case {
        int32_t quality;
        // Classes 0 to 2 have fixed texts. The 9 passed with them must not show up in the output,
        // which proves that the argument is ignored there.
        double qFactor;
        const char* text;  // null: error 110
    };
    // Only class 3 prints the caller's factor, with six decimals (0.25 becomes 0.250000), and it
    // writes no sampling arrays. A factor that is not a number is refused for it, as are classes
    // on either side of 0 to 3.
    const Case cases[] = {
        {0, 9, "<<\n    /QFactor 0.1\n    /HSamples[1 1 1 1]\n    /VSamples[1 1 1 1]\n /Blend 1\n>>\n"},
        {1, 9, "<<\n    /QFactor 0.5\n    /HSamples[2 1 1 2]\n    /VSamples[2 1 1 2]\n /Blend 1\n>>\n"},
        {2, 9, "<<\n    /QFactor 1.3\n    /HSamples[2 1 1 2]\n    /VSamples[2 1 1 2]\n /Blend 1\n>>\n"},
        {3, 0.25, "<<\n/QFactor 0.250000\n /Blend 1\n>>\n"},
        {3, NAN, nullptr},
        {4, 0.25, nullptr},
        {-1, 0.25, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quality);
        if (!c.text) {
            EXPECT_EQ(errorOf([&] { KPL::jpegImageDictText(c.quality, c.qFactor); }), KPL::KPL_ERR_CONFIGURATION);
            continue;
        }
        const KPL::KPLSysString s = KPL::jpegImageDictText(c.quality, c.qFactor);
        EXPECT_EQ(std::string(s.data(), s.size()), c.text);
    }
}

std::string str(const KPL::KPLSysString& s) { return std::string(s.data(), s.size()); }

// The date is handed in rather than read from the clock, so the expected text can be a constant.
const char* const kDate = "D:20261230120000Z";

TEST(DistillText, TheSetUpTextOfTheDefaults) {
    KPL::DistillJobOptions o;
    // The whole text is compared, so a change of order, indentation or line end fails here, while
    // the next test looks only at fragments. Unset title and author are left out of the pdfmark
    // dictionary but are still defined as <> in the lines after it.
    const std::string expected =
        "<< /TrueTypeNotDef true >> setuserparams\n"
        "<<\n"
        " /OffTulnOptimizations 268435456\n"
        " /EncodeColorImages false\n"
        " /EncodeGrayImages false\n"
        " /EncodeMonoImages false\n"
        "  /DownsampleColorImages false\n"
        "  /DownsampleGrayImages false\n"
        "  /DownsampleMonoImages false\n"
        "  /ConvertCMYKImagesToRGB false\n"
        "  /CompressPages true\n"
        "  /CompressObjects /Off\n"
        "  /SubsetFonts true\n"
        " /EmbedAllFonts true\n"
        " /EmbedBase14Fonts false\n"
        " /EmbedDiskBasedCidFonts false\n"
        " /AutoRotatePages false\n"
        " /ASCII85EncodePages false\n"
        " /Optimize false\n"
        " /CreateJobTicket false\n"
        "  /UCRandBGInfo /Remove\n"
        "  /PreserveOverprintSettings false\n"
        "  /OPM 0\n"
        "  /PreserveHalftoneInfo false\n"
        "  /ColorConversionStrategy /LeaveColorUnchanged\n"
        "  /TransferFunctionInfo /Apply\n"
        "  /DoThumbnails false\n"
        "  /MonoThumbnails false\n"
        " /CompatibilityLevel 1.4\n"
        ">> setdistillerparams\n"
        "$error /SubstituteFont{pop /Courier} bind put\n"
        "currentglobal true setglobal systemdict /TarvikDict get begin\n"
        "/TrimToBBox false def\n"
        "/PDFCrop false def\n"
        "/HiResBBox false def\n"
        "[ {DocInfo} << /Producer (Orvo V8.0.0)\n"
        "/Creator <>\n"
        "/CreationDate (D:20261230120000Z)\n"
        "/ModDate (D:20261230120000Z)\n"
        ">> /PUT pdfmark\n"
        "/TitleString <> def\n"
        "/AuthorString <> def\n"
        "/DateString (D:20261230120000Z) def\n"
        "/CreatorString <> def\n"
        "/ProducerString (Orvo V8.0.0) def\n"
        "end setglobal\n";
    EXPECT_EQ(str(KPL::distillSetupText(o, kDate, false)), expected);
}

// Each row changes a few fields of otherwise default options, then checks either the fragments
// this produces or the error it raises.
TEST(DistillText, TheSetUpTextOfEachOption) {
    struct Case {
        const char* what;
        std::function<void(KPL::DistillJobOptions&)> set;
        // Lines joined in one piece must be adjacent in the output; separate pieces may have other
        // lines between them.
        std::vector<std::string> present;  // in this order
        // Any value but 0 makes the row an error row, and its list of pieces is not looked at.
        int error = 0;
        // Passed on as the last argument of distillSetupText. The rows with a malformed style
        // leave it false and still expect the error, so the style is checked either way.
        bool panose = false;
    };
    using O = KPL::DistillJobOptions;
    // A downsampling type counts only together with a resolution: type 7 without one is accepted,
    // type 4 at 72 is refused. The accepted panose style has 24 hexadecimal digits. The row that
    // closes its string is also 24 characters long, so its length alone cannot be the reason for
    // refusal. The version code holds major and minor in its two hex digits: 0x17 gives 1.7, while
    // 0x2A has a minor of 10 and is refused.
    const std::vector<Case> cases = {
        {"resolution", [](O& o) { o.resolution = 600; },
         {"<<\n  /HWResolution [ 600.00 600.00]\n>> setpagedevice\n<< /TrueTypeNotDef true >> setuserparams\n"}},
        {"procsets", [](O& o) { o.runDistPjl = o.runDistPrologue = 1; },
         {"setuserparams\n(%lib%distpjl.ps) run\n(%lib%distprologue.ps) run\n<<\n"}},
        {"security", [](O& o) { o.ownerPassword = "own"; o.userPassword = "\xCE\xB1"; o.permissions = 0x800; },
         {" /Security <<\n  /OwnerPassword <6f776e>\n  /UserPassword <feff03b1>\n"
          "  /Permissions [ /CanPrint /CanPrintHiRes ]\n >>\n /OffTulnOptimizations"}},
        {"all permissions", [](O& o) { o.userPassword = "u"; o.permissions = 0xFFF; },
         {"[ /CanPrint /CanChange /CanCopy /CanNotes /CanFillInFormFields /CanExtractTextAndGraphics /CanAssemble "
          "/CanPrintHiRes ]"}},
        {"optimisations off", [](O& o) { o.tulnOptimizationSwitch = 0; }, {" /OffTulnOptimizations 268435457\n"}},
        {"colour auto, user quality", [](O& o) { o.colorCompression = 1; o.colorJpegQuality = 3; o.colorQFactor = 0.25f; },
         {" /EncodeColorImages true\n /AutoFilterColorImages true\n /ColorACSImageDict <<\n/QFactor 0.250000\n"
          " /Blend 1\n>>\n /EncodeGrayImages false\n"}},
        {"colour dct", [](O& o) { o.colorCompression = 4; o.colorJpegQuality = 1; },
         {" /ColorImageFilter /DCTEncode\n /ColorImageDict <<\n    /QFactor 0.5\n"}},
        {"colour flate predictor", [](O& o) { o.colorCompression = 3; },
         {" /EncodeColorImages true\n /ColorImageFilter /FlateEncode\n/ColorImagePredictor true\n"}},
        {"colour lzw", [](O& o) { o.colorCompression = 5; }, {" /EncodeColorImages true\n /ColorImageFilter /LZWEncode\n"}},
        {"gray flate", [](O& o) { o.grayCompression = 2; },
         {" /EncodeGrayImages true\n /GrayImageFilter /FlateEncode\n/GrayImagePredictor false\n"}},
        {"gray lzw", [](O& o) { o.grayCompression = 5; }, {" /EncodeGrayImages true\n /GrayImageFilter /LZWEncode\n"}},
        {"mono ccitt", [](O& o) { o.monoCompression = 6; },
         {" /EncodeMonoImages true /MonoImageFilter /CCITTFaxEncode\n  /MonoImageDict << /K -1 >>\n"}},
        {"downsampling", [](O& o) { o.colorResolution = 150; o.colorDownsampling = 3; o.monoResolution = 300; o.monoDownsampling = 1; },
         {"  /ColorImageResolution 150.000000\n  /DownsampleColorImages true\n /ColorImageDownsampleType /Bicubic\n"
          "  /DownsampleGrayImages false\n"
          "  /MonoImageResolution 300.000000\n  /DownsampleMonoImages true\n /MonoImageDownsampleType /Subsample\n"}},
        {"a type without a resolution", [](O& o) { o.grayDownsampling = 7; }, {"  /DownsampleGrayImages false\n"}},
        {"booleans", [](O& o) { o.compressObjects = o.preserveUCRandBG = o.overprintMode = o.useDeviceDependentColor = 1; o.transferFunctions = 2; },
         {"  /CompressObjects /All\n", "  /UCRandBGInfo /Preserve\n", "  /OPM 1\n",
          "  /ColorConversionStrategy /UseDeviceDependentColor\n  /TransferFunctionInfo /Preserve\n"}},
        {"mono thumbnails", [](O& o) { o.thumbnails = 2; }, {"  /DoThumbnails true\n  /MonoThumbnails true\n"}},
        {"panose", [](O& o) { o.defaultPanoseStyle = "0123456789abcdefABCDEF00"; o.emitViewerPreferences = 1; },
         {"/DefaultPanoseStyle <0123456789abcdefABCDEF00>\n/PanoseDB (%kpl%panose.db)\n/EmitViewerPreferences true\n"},
         0, true},
        {"viewer preferences and level", [](O& o) { o.emitViewerPreferences = 1; o.versionCode = 0x17; },
         {"/EmitViewerPreferences true\n /CompatibilityLevel 1.7\n>> setdistillerparams\n"}},
        {"boxes", [](O& o) { o.trimToBBox = o.hiResBBox = 1; },
         {"/TrimToBBox true def\n/PDFCrop false def\n/HiResBBox true def\n"}},
        {"document information", [](O& o) { o.author = "Doe"; o.title = "\xCE\x91"; o.creator = "c"; },
         {"/Creator <63>\n", "/Author <446f65>\n/Title <feff0391>\n>> /PUT pdfmark\n/TitleString <feff0391> def\n"
          "/AuthorString <446f65> def\n"}},
        {"colour compression 7", [](O& o) { o.colorCompression = 7; }, {}, KPL::KPL_ERR_CONFIGURATION},
        {"gray compression 6", [](O& o) { o.grayCompression = 6; }, {}, KPL::KPL_ERR_CONFIGURATION},
        {"mono compression 1", [](O& o) { o.monoCompression = 1; }, {}, KPL::KPL_ERR_CONFIGURATION},
        {"mono compression 4", [](O& o) { o.monoCompression = 4; }, {}, KPL::KPL_ERR_CONFIGURATION},
        {"jpeg class 4", [](O& o) { o.colorCompression = 1; o.colorJpegQuality = 4; }, {}, KPL::KPL_ERR_CONFIGURATION},
        {"downsampling type 4", [](O& o) { o.colorResolution = 72; o.colorDownsampling = 4; }, {}, KPL::KPL_ERR_CONFIGURATION},
        {"transfers 3", [](O& o) { o.transferFunctions = 3; }, {}, KPL::KPL_ERR_CONFIGURATION},
        {"thumbnails 3", [](O& o) { o.thumbnails = 3; }, {}, KPL::KPL_ERR_CONFIGURATION},
        {"panose of 20 digits", [](O& o) { o.defaultPanoseStyle = "01234567890123456789"; }, {}, KPL::KPL_ERR_CONFIGURATION},
        {"panose closing its string", [](O& o) { o.defaultPanoseStyle = "0123456789ab> quit <0123"; }, {},
         KPL::KPL_ERR_CONFIGURATION},
        {"level 2.10", [](O& o) { o.versionCode = 0x2A; }, {}, KPL::KPL_ERR_CONFIGURATION},
        {"resolution not a number", [](O& o) { o.resolution = NAN; }, {}, KPL::KPL_ERR_CONFIGURATION},
        {"author not UTF-8", [](O& o) { o.author = "\xFF"; }, {}, KPL::KPL_ERR_INVALID_UNICODE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each row, so no setting carries over into the next.
        KPL::DistillJobOptions o;
        c.set(o);
        if (c.error) {
            // An error row must end here, since the same call below would throw outside errorOf
            // and stop the remaining rows.
            EXPECT_EQ(errorOf([&] { KPL::distillSetupText(o, kDate, c.panose); }), c.error);
            continue;
        }
        const std::string text = str(KPL::distillSetupText(o, kDate, c.panose));
        // Where the next search starts, just behind the last piece found. This enforces the order
        // of the pieces and keeps them from overlapping.
        size_t at = 0;
        for (const std::string& piece : c.present) {
            const size_t found = text.find(piece, at);
            // A missing piece is reported with the full text, and the loop goes on to check the
            // others.
            EXPECT_NE(found, std::string::npos) << piece << "\nin\n" << text;
            // Moves on only after a hit. Adding to npos would wrap around: with a piece of 10
            // characters the next search would start at 9.
            if (found != std::string::npos) at = found + piece.size();
        }
    }
}

}  // namespace
