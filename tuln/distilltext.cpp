// The distill job's set-up texts.
#include "distilltext.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "kplerror.h"
#include "pdfdocencoding.h"

namespace KPL {

namespace {

const char* const kPlace = "tuln\\distilltext";

}  // namespace

KPLSysString hexPdfTextString(std::string_view utf8) {
    KPLString wide;
    if (!convertUTF8SysStringToKPLString(utf8, wide)) throwKPLError(KPL_ERR_INVALID_UNICODE, kPlace, __LINE__);
    std::string bytes;
    bool pdfDoc = true;
    for (char16_t unit : wide) {
        unsigned char b = 0;
        if (!pdfDocEncodingByte(unit, b)) {
            pdfDoc = false;
            break;
        }
        bytes += char(b);
    }
    // Bytes that would read as a byte-order mark take the UTF-16 form.
    if (pdfDoc && (bytes.rfind("\xFE\xFF", 0) == 0 || bytes.rfind("\xEF\xBB\xBF", 0) == 0)) pdfDoc = false;
    if (!pdfDoc) {
        bytes = "\xFE\xFF";
        for (char16_t unit : wide) {
            bytes += char(unit >> 8);
            bytes += char(unit & 0xFF);
        }
    }
    static const char kHex[] = "0123456789abcdef";
    KPLSysString out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

KPLSysString jpegImageDictText(int32_t quality, double qFactor) {
    KPLSysString text = "<<\n";
    switch (quality) {
    case 0: text += "    /QFactor 0.1\n    /HSamples[1 1 1 1]\n    /VSamples[1 1 1 1]\n"; break;
    case 1: text += "    /QFactor 0.5\n    /HSamples[2 1 1 2]\n    /VSamples[2 1 1 2]\n"; break;
    case 2: text += "    /QFactor 1.3\n    /HSamples[2 1 1 2]\n    /VSamples[2 1 1 2]\n"; break;
    case 3: {
        // The value is the caller's: a number PostScript cannot read is refused.
        if (!std::isfinite(qFactor)) throwKPLError(KPL_ERR_CONFIGURATION, kPlace, __LINE__);
        char line[64];
        std::snprintf(line, sizeof line, "/QFactor %f\n", qFactor);
        text += line;
        break;
    }
    default: throwKPLError(KPL_ERR_CONFIGURATION, kPlace, __LINE__);
    }
    text += " /Blend 1\n>>\n";
    return text;
}

KPLSysString distillPermissionNames(uint32_t p) {
    KPLSysString names;
    if (p & 0x804) names += "/CanPrint ";
    if (p & 0x8) names += "/CanChange ";
    if (p & 0x10) names += "/CanCopy ";
    if (p & 0x20) names += "/CanNotes ";
    if (p & 0x100) names += "/CanFillInFormFields ";
    if (p & 0x200) names += "/CanExtractTextAndGraphics ";
    if (p & 0x400) names += "/CanAssemble ";
    if (p & 0x800) names += "/CanPrintHiRes ";
    return names;
}

namespace {

[[noreturn]] void outOfRange(int line) { throwKPLError(KPL_ERR_CONFIGURATION, kPlace, line); }

const char* boolText(bool b) { return b ? "true\n" : "false\n"; }

std::string formatted(const char* format, double value) {
    if (!std::isfinite(value)) outOfRange(__LINE__);
    char text[512];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The downsampling entries of one image kind.
void downsampling(KPLSysString& t, const char* kind, float resolution, int32_t type) {
    static const char* const kTypes[] = {"Subsample", "Average", "Bicubic"};
    if (resolution != 0 && type >= 1 && type <= 3) {
        t += std::string("  /") + kind + "ImageResolution " + formatted("%f\n", resolution);
        t += std::string("  /Downsample") + kind + "Images true\n";
        t += std::string(" /") + kind + "ImageDownsampleType /" + kTypes[type - 1] + "\n";
        return;
    }
    if (resolution != 0 && type != 0) outOfRange(__LINE__);
    t += std::string("  /Downsample") + kind + "Images false\n";
}

bool isHexDigits(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace

KPLSysString distillSetupText(const DistillJobOptions& o, std::string_view date, bool panoseBound) {
    KPLSysString t;
    if (o.resolution != 0) {
        const double r = o.resolution;
        if (!std::isfinite(r)) outOfRange(__LINE__);
        char line[128];
        std::snprintf(line, sizeof line, " %0.2f %0.2f", r, r);
        t += std::string("<<\n  /HWResolution [") + line + "]\n>> setpagedevice\n";
    }
    t += "<< /TrueTypeNotDef true >> setuserparams\n";
    if (o.runDistPjl) t += "(%lib%distpjl.ps) run\n";
    if (o.runDistPrologue) t += "(%lib%distprologue.ps) run\n";
    t += "<<\n";
    if (!o.ownerPassword.empty() || !o.userPassword.empty()) {
        t += " /Security <<\n";
        if (!o.ownerPassword.empty()) t += "  /OwnerPassword <" + hexPdfTextString(o.ownerPassword) + ">\n";
        if (!o.userPassword.empty()) t += "  /UserPassword <" + hexPdfTextString(o.userPassword) + ">\n";
        t += "  /Permissions [ " + distillPermissionNames(o.permissions) + "]\n >>\n";
    }
    char word[32];
    std::snprintf(word, sizeof word, "%d\n", int(0x10000000 | (o.tulnOptimizationSwitch ? 0 : 1)));
    t += std::string(" /OffTulnOptimizations ") + word;

    switch (o.colorCompression) {
    case 0: t += " /EncodeColorImages false\n"; break;
    case 5: t += " /EncodeColorImages true\n /ColorImageFilter /LZWEncode\n"; break;
    case 1:
        t += " /EncodeColorImages true\n /AutoFilterColorImages true\n /ColorACSImageDict " +
             jpegImageDictText(int32_t(o.colorJpegQuality), o.colorQFactor);
        break;
    case 2: t += " /EncodeColorImages true\n /ColorImageFilter /FlateEncode\n/ColorImagePredictor false\n"; break;
    case 3: t += " /EncodeColorImages true\n /ColorImageFilter /FlateEncode\n/ColorImagePredictor true\n"; break;
    case 4:
        t += " /EncodeColorImages true\n /ColorImageFilter /DCTEncode\n /ColorImageDict " +
             jpegImageDictText(int32_t(o.colorJpegQuality), o.colorQFactor);
        break;
    default: outOfRange(__LINE__);
    }

    KPLSysString gray;
    switch (o.grayCompression) {
    case 0: break;
    case 1:
        gray = " /AutoFilterGrayImages true\n /GrayACSImageDict " + jpegImageDictText(int32_t(o.grayJpegQuality), o.grayQFactor);
        break;
    case 2: gray = " /GrayImageFilter /FlateEncode\n/GrayImagePredictor false\n"; break;
    case 3: gray = " /GrayImageFilter /FlateEncode\n/GrayImagePredictor true\n"; break;
    case 4: gray = " /GrayImageFilter /DCTEncode\n /GrayImageDict " + jpegImageDictText(int32_t(o.grayJpegQuality), o.grayQFactor); break;
    case 5: gray = " /GrayImageFilter /LZWEncode\n"; break;
    default: outOfRange(__LINE__);
    }
    t += gray.empty() ? KPLSysString(" /EncodeGrayImages false\n") : " /EncodeGrayImages true\n" + gray;

    KPLSysString mono;
    switch (o.monoCompression) {
    case 0: break;
    case 2: mono = " /MonoImageFilter /FlateEncode\n/MonoImagePredictor false\n"; break;
    case 3: mono = " /MonoImageFilter /FlateEncode\n/MonoImagePredictor true\n"; break;
    case 5: mono = " /MonoImageFilter /LZWEncode\n"; break;
    case 6: mono = " /MonoImageFilter /CCITTFaxEncode\n  /MonoImageDict << /K -1 >>\n"; break;
    default: outOfRange(__LINE__);
    }
    t += mono.empty() ? KPLSysString(" /EncodeMonoImages false\n") : " /EncodeMonoImages true" + mono;

    downsampling(t, "Color", o.colorResolution, o.colorDownsampling);
    downsampling(t, "Gray", o.grayResolution, o.grayDownsampling);
    downsampling(t, "Mono", o.monoResolution, o.monoDownsampling);

    t += std::string("  /ConvertCMYKImagesToRGB ") + boolText(o.convertCMYKImagesToRGB);
    t += std::string("  /CompressPages ") + boolText(o.compressPages);
    t += std::string("  /CompressObjects ") + (o.compressObjects ? "/All\n" : "/Off\n");
    t += std::string("  /SubsetFonts ") + boolText(o.subsetFonts);
    t += std::string(" /EmbedAllFonts ") + boolText(o.embedFonts);
    t += std::string(" /EmbedBase14Fonts ") + boolText(o.embedBase14Fonts);
    t += std::string(" /EmbedDiskBasedCidFonts ") + boolText(o.embedDiskBasedCidFonts);
    t += std::string(" /AutoRotatePages ") + boolText(o.autoRotatePages);
    t += std::string(" /ASCII85EncodePages ") + boolText(o.ascii85Encode);
    t += std::string(" /Optimize ") + boolText(o.linearize);
    t += std::string(" /CreateJobTicket ") + boolText(o.jobTicket);
    t += std::string("  /UCRandBGInfo ") + (o.preserveUCRandBG ? "/Preserve\n" : "/Remove\n");
    t += std::string("  /PreserveOverprintSettings ") + boolText(o.preserveOverprint);
    t += std::string("  /OPM ") + (o.overprintMode ? "1\n" : "0\n");
    t += std::string("  /PreserveHalftoneInfo ") + boolText(o.preserveHalftones);
    t += std::string("  /ColorConversionStrategy ") +
         (o.useDeviceDependentColor ? "/UseDeviceDependentColor\n" : "/LeaveColorUnchanged\n");
    static const char* const kTransfers[] = {"/Apply\n", "/Remove\n", "/Preserve\n"};
    if (o.transferFunctions < 0 || o.transferFunctions > 2) outOfRange(__LINE__);
    t += std::string("  /TransferFunctionInfo ") + kTransfers[o.transferFunctions];

    switch (o.thumbnails) {
    case 0: t += "  /DoThumbnails false\n  /MonoThumbnails false\n"; break;
    case 1: t += "  /DoThumbnails true\n  /MonoThumbnails false\n"; break;
    case 2: t += "  /DoThumbnails true\n  /MonoThumbnails true\n"; break;
    default: outOfRange(__LINE__);
    }
    if (!o.defaultPanoseStyle.empty()) {
        // Written inside a hexadecimal string: anything but its digits would end it.
        if (o.defaultPanoseStyle.size() != 24 || !isHexDigits(o.defaultPanoseStyle)) outOfRange(__LINE__);
        t += "/DefaultPanoseStyle <" + o.defaultPanoseStyle + ">\n";
    }
    if (panoseBound) t += "/PanoseDB (%kpl%panose.db)\n";
    if (o.emitViewerPreferences) t += "/EmitViewerPreferences true\n";
    const int32_t major = o.versionCode >> 4, minor = o.versionCode & 15;
    if (major < 1 || major > 9 || minor > 9) outOfRange(__LINE__);
    t += " /CompatibilityLevel " + std::to_string(major) + "." + std::to_string(minor) + "\n";
    t += ">> setdistillerparams\n$error /SubstituteFont{pop /Courier} bind put\n";

    t += "currentglobal true setglobal systemdict /TarvikDict get begin\n";
    t += std::string("/TrimToBBox ") + (o.trimToBBox ? "true" : "false") + " def\n";
    t += std::string("/PDFCrop ") + (o.pdfCrop ? "true" : "false") + " def\n";
    t += std::string("/HiResBBox ") + (o.hiResBBox ? "true" : "false") + " def\n";

    const KPLSysString author = hexPdfTextString(o.author), subject = hexPdfTextString(o.subject),
                       title = hexPdfTextString(o.title), creator = hexPdfTextString(o.creator);
    const std::string d(date);
    t += "[ {DocInfo} << /Producer (Orvo V8.0.0)\n";
    t += "/Creator <" + creator + ">\n";
    t += "/CreationDate (" + d + ")\n";
    t += "/ModDate (" + d + ")\n";
    if (!author.empty()) t += "/Author <" + author + ">\n";
    if (!title.empty()) t += "/Title <" + title + ">\n";
    if (!subject.empty()) t += "/Subject <" + subject + ">\n";
    t += ">> /PUT pdfmark\n";
    t += "/TitleString <" + title + "> def\n";
    t += "/AuthorString <" + author + "> def\n";
    t += "/DateString (" + d + ") def\n";
    t += "/CreatorString <" + creator + "> def\n";
    t += "/ProducerString (Orvo V8.0.0) def\n";
    t += "end setglobal\n";
    return t;
}

std::string lowerHexOf(std::string_view bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        s += kDigits[c >> 4];
        s += kDigits[c & 15];
    }
    return s;
}

std::string psLiteralBody(std::string_view text) {
    std::string s;
    for (unsigned char c : text) {
        if (c == '(' || c == ')' || c == '\\' || c < ' ' || c > '~') {
            char oct[8];
            std::snprintf(oct, sizeof oct, "\\%03o", c);
            s += oct;
        } else {
            s += char(c);
        }
    }
    return s;
}

std::string distillerFontLines(const TulnOrvo::CDistillerFontMap& fontMap, bool fontDevice, bool resourceDevice) {
    std::string text;
    for (const auto& [name, entry] : fontMap.fonts) {
        if (entry.fontType < 0 || entry.fontType > 9) throwKPLError(KPL_ERR_BAD_ARGUMENTS, "tuln\\distilltext", __LINE__);
        text += fontDevice ? "true " : "false ";
        text += resourceDevice ? "true " : "false ";
        text += char('0' + entry.fontType);
        const std::string_view n(name.data(), name.size());
        // A name travels as a string when it could not be read back as one name.
        bool plain = !n.empty();
        for (unsigned char c : n)
            if (c <= ' ' || c > '~' || std::strchr("()<>[]{}/%", c)) plain = false;
        if (plain) {
            text += " /" + std::string(n);
        } else {
            text += " (" + psLiteralBody(n) + ")";
        }
        text += " <" + lowerHexOf(std::string_view(entry.fontFile.data(), entry.fontFile.size())) + ">";
        text += entry.fontKind == 2 ? "true " : "false ";
        text += " writedistillerstub\n";
    }
    return text;
}

}  // namespace KPL
