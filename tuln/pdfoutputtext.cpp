// The PDF output job's paint flags and set-up text.
#include "pdfoutputtext.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "distilltext.h"
#include "kplerror.h"

namespace KPL {

namespace {

const char* const kPlace = "tuln\\pdfoutputtext";

// The codes pack several numbers. 0x4116214, for one, splits into 0x41 ('A'), part 1, 0x62 ('b')
// and version 1.4.
constexpr int32_t kPdfA1b = 0x4116214, kPdfA2b = 0x4126217, kPdfA3b = 0x4136217, kPdfX1a = 0x5816114,
                  kPdfX4 = 0x5840016;

struct Version {
    int32_t major, minor, part;
    char family;
};
// The letter in bits 8 to 15 is left out, so tests that depend on it compare the whole code
// instead. 0x5840016 gives major 1, minor 6, part 4, family 'X'; a plain 0x17 gives part 0 and a
// zero family.
Version versionOf(int32_t code) {
    return {(code >> 4) & 15, code & 15, (code >> 16) & 15, char((code >> 20) & 0xFF)};
}

const char* b(bool v) { return v ? "true" : "false"; }

// Two lower-case digits per byte, high half first: 0xE9 becomes "e9". The unsigned loop variable
// keeps bytes from 0x80 up from becoming negative indices.
std::string hexBytes(std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        s += kHex[c >> 4];
        s += kHex[c & 15];
    }
    return s;
}

// The key brings the opening bracket and the closing one is added here, so an empty list has to
// write nothing at all. A name "Arial" is written as <417269616c> cvn, which keeps spaces and
// delimiters in a name from splitting it.
void nameList(KPLSysString& t, const char* key, const std::vector<KPLSysString>& names) {
    if (names.empty()) return;
    t += key;
    for (const KPLSysString& n : names) t += " <" + hexBytes(n) + "> cvn";
    t += "]";
}

}  // namespace

// Plain 0x17 with all options at their defaults gives 0xF1; 0x4116214 gives 0x9D, losing 0x20 and
// 0x40 but gaining 0x8 and 0x4. pdfOutputSetupText tests bits 0x8 and 0x6 of the result, so a
// change here also changes its text.
uint32_t pdfOutputPaintFlags(const PDFOutputJobOptions& o) {
    const Version v = versionOf(o.versionCode);
    const bool a = v.family == 'A', x = v.family == 'X';
    // The major version has to be tested too: 2.0 has minor 0 and would otherwise count as older
    // than 1.4.
    const bool atLeast14 = v.major > 1 || v.minor >= 4;
    const bool atLeast15 = v.major > 1 || v.minor >= 5;
    uint32_t f = 0x1;
    if (!o.reencodeImages) {
        f |= 0x80;
        if (atLeast14 && !(x && v.part == 1)) f |= 0x10;
        if (atLeast15) f |= 0x20;
        if (!a && !x) f |= 0x40;
    }
    // Part 1 of either family gets this bit although its codes say 1.4, because those standards
    // forbid transparency.
    if ((v.major == 1 && v.minor <= 3) || ((a || x) && v.part == 1)) f |= 0x8;
    if (a) f |= 0x4;
    if (x) f |= 0x2;
    // This mask and the next share bit 0x200, so both together give 0x700, and 0x200 alone does
    // not tell which condition set it.
    if ((a && (v.part == 2 || v.part == 3)) || (x && v.part == 4)) f |= 0x300;
    if (o.blockNotdefGlyphs) f |= 0x600;
    return f;
}

// Builds PostScript in the order it is to run: page device, font substitution, user parameters,
// one large distiller dictionary, then the document information. The checks sit between the
// appends, but the text is local, so a throw hands the caller nothing.
KPLSysString pdfOutputSetupText(const PDFOutputJobOptions& o) {
    const int32_t code = o.versionCode;
    const Version v = versionOf(code);
    const uint32_t paint = pdfOutputPaintFlags(o);
    KPLSysString t = "<</OutputDevice (dist;filename=%kpl%out.pdf)>> setpagedevice\n";
    // The procedure drops the font name it is given and leaves /Courier in its place.
    t += "$error /SubstituteFont{pop /Courier} bind put\n";

    bool notDef;
    // Whole codes are compared here, so a standard code with another conformance letter falls to
    // the last branch along with the plain versions. Only that branch lets blockNotdefGlyphs
    // switch the setting on.
    if (code == kPdfA2b || code == kPdfA3b || code == kPdfX4) notDef = true;
    else if (code == kPdfA1b || code == kPdfX1a) notDef = o.enableTrueTypeNotDef;
    else notDef = o.blockNotdefGlyphs || o.enableTrueTypeNotDef;
    t += std::string("<< /DisableType42Hints true /TrueTypeNotDef ") + b(notDef) + " /AllowUnembeddedIdentityCidFonts " +
         (o.embedIdentityCidFonts ? "false" : "true") + ">> setuserparams\n";

    // Opens the dictionary that setdistillerparams takes at the end. Everything appended until
    // then must be complete key and value pairs.
    t += "<<";
    if (o.forceEmitPageGroup && !(paint & 0x8)) t += " /ForceEmitPageGroup true";
    t += " /UCRandBGInfo /Preserve /OPM 0 /PreserveOverprintSettings true /TransferFunctionInfo /Preserve"
         " /ASCII85EncodePages false /ImageMemory 8 1024 1024 mul mul";
    t += std::string(" /SubsetFonts ") + b(o.subsetFonts) + " /EmbedBase14Fonts " + b(o.embedBase14Fonts) +
         " /EmbedAllFonts " + b(o.embedFonts) + " /CompressPages " + b(o.compressPages) + " /CompressObjects " +
         (o.compressObjects ? "/All" : "/Off") + " /AutoRotatePages " + b(o.autoRotatePages) + " /Optimize " +
         b(o.linearize);
    // Both keys carry the opening bracket that nameList closes.
    nameList(t, " /AlwaysEmbed [", o.alwaysEmbed);
    nameList(t, " /NeverEmbed [", o.neverEmbed);
    // Each half of the version byte can reach 15, but one character is written for it: a 10 would
    // come out as ":" instead of a digit.
    if (v.major > 9 || v.minor > 9) throwKPLError(KPL_ERR_CONFIGURATION, kPlace, __LINE__);
    t += " /CompatibilityLevel ";
    t += char('0' + v.major);
    t += '.';
    t += char('0' + v.minor);

    uint32_t base;
    if (code == kPdfA1b || code == kPdfA2b || code == kPdfA3b || code == kPdfX4) base = 0x10000;
    else if (code == kPdfX1a) base = 0;
    else base = o.emit30CmapSubtable ? 0 : 0x10000;
    // Bits 0x6 are the two family bits, so this applies only to 'A' and 'X' codes.
    if (o.embedBase14Fonts && (paint & 0x6)) base |= 0x4000000;
    // Written in decimal: a base of 0x10000 becomes 0x12004, that is 73732.
    t += " /OffTulnOptimizations " + std::to_string(base | 0x2004);

    // A higher quality picks a smaller factor: 1 gives "2.0", 3 gives "0.60", 5 gives "0.15". The
    // range check must stay ahead of the lookup, since quality 0 would index before the table.
    static const char* const kQ[] = {"2.0", "1.25", "0.60", "0.4", "0.15"};
    if (o.jpegQuality < 1 || o.jpegQuality > 5) throwKPLError(KPL_ERR_CONFIGURATION, kPlace, __LINE__);
    const std::string q = kQ[o.jpegQuality - 1];
    const std::string s = b(o.jpegChromaSubsampling);
    const std::string blend = o.jpegChromaSubsampling ? " /Blend 1" : "";
    t += " /ColorACSImageDict <</QFactor " + q + " /SubSampleChroma " + s + blend + ">>\n";
    t += " /GrayACSImageDict <</QFactor " + q + ">>\n";
    t += " /ColorImageDict <</QFactor " + q + " /SubSampleChroma " + s + blend + ">>\n";
    t += " /GrayImageDict <</QFactor " + q + ">>\n";
    t += " /RenderedImageDict <</QFactor " + q + blend + ">>\n";

    // A null result covers both "auto" and unknown words; the callers tell them apart.
    auto filterOf = [](std::string_view c) -> const char* {
        if (c == "flate") return "/FlateEncode";
        if (c == "lzw") return "/LZWEncode";
        if (c == "dct") return "/DCTEncode";
        if (c == "rle") return "/RunLengthEncode";
        return nullptr;
    };
    // "dct" for Color writes /EncodeColorImages true /ColorImageFilter /DCTEncode. "auto" names no
    // filter, and any other word, the empty one included, turns encoding off.
    for (const auto& [kind, compression] : {std::pair<const char*, const KPLSysString*>{"Color", &o.colorImageCompression},
                                            {"Gray", &o.grayImageCompression}}) {
        const std::string_view c(*compression);
        if (const char* f = filterOf(c))
            t += std::string(" /Encode") + kind + "Images true /" + kind + "ImageFilter " + f;
        else if (c == "auto")
            t += std::string(" /Encode") + kind + "Images true /AutoFilter" + kind + "Images true";
        else
            t += std::string(" /Encode") + kind + "Images false";
    }
    const std::string_view mono(o.monoImageCompression);
    // Mono images have their own list: "ccitt" is added, while "dct" and "auto" count as unknown
    // and turn encoding off.
    const char* monoFilter = mono == "flate" ? "/FlateEncode" : mono == "lzw" ? "/LZWEncode"
                             : mono == "rle"  ? "/RunLengthEncode" : mono == "ccitt" ? "/CCITTFaxEncode" : nullptr;
    t += monoFilter ? std::string(" /EncodeMonoImages true /MonoImageFilter ") + monoFilter : " /EncodeMonoImages false";
    // An unknown word leaves the key out here, as there is no on or off switch to write.
    if (const char* f = filterOf(std::string_view(o.renderedImageCompression)))
        t += std::string(" /RenderedImageFilter ") + f;
    if (o.allowTransparency) t += " /AllowTransparency true";

    // With a key length of 0, passwords, permissions and recipients are all ignored.
    if (o.keyLength != 0) {
        char number[32];
        // Recipients take precedence: once there is one set, the passwords and the job-wide
        // permissions are not written, and each set brings its own permissions.
        if (!o.recipients.empty()) {
            std::snprintf(number, sizeof number, "%u ", o.keyLength);
            t += std::string(" /Security <<\n/KeyLength ") + number + "/EncryptMetadata " +
                 (o.encryptMetadata ? "true " : "false ") + "/Recipients [ ";
            for (const PDFOutputJobOptions::RecipientSet& set : o.recipients) {
                if (set.certificates.empty())
                    throwKPLErrorWithMessage(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__,
                                             "No certificates supplied for a set of recipients");
                // A set becomes an array of its certificates followed by its signed permissions:
                // two certificates with -4 give [ [ <..> <..> ] -4 ].
                t += "[ [ ";
                for (const shared_ptr<IInputStream>& c : set.certificates) {
                    KPLSysString bytes;
                    if (!c || !readStreamToString(c, bytes, 0))
                        throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__,
                                                 "Unable to load certificate for a recipient");
                    t += "<" + hexBytes(bytes) + "> ";
                }
                std::snprintf(number, sizeof number, "%d ", set.permissions);
                t += std::string("] ") + number + "] ";
            }
            t += "] >> ";
        } else {
            t += " /Security << ";
            // Hex form lets a password hold any byte, parentheses included. An empty password
            // leaves its key out.
            if (!o.userPassword.empty()) t += "/UserPassword <" + hexBytes(o.userPassword) + "> ";
            if (!o.ownerPassword.empty()) t += "/OwnerPassword <" + hexBytes(o.ownerPassword) + "> ";
            t += "/Permissions [ " + distillPermissionNames(o.permissions) + "] ";
            std::snprintf(number, sizeof number, "%u", o.keyLength);
            t += std::string("/EncryptMetadata ") + (o.encryptMetadata ? "true " : "false ") + "/KeyLength " + number +
                 " >>";
        }
    }
    // The leading slash ends the token before it, so no space is needed here.
    t += "/ImageDirectIndexed true >> setdistillerparams\n";
    t += o.docInfoPdfmark;
    return t;
}

// A random-access stream stays open. Any other is read to its end and closed, so the caller must
// open it again before reading.
int64_t getInputStreamLength(const shared_ptr<IInputStream>& stream) {
    if (!stream || (!stream->isOpen() && !stream->tryOpen())) throwKPLError(KPL_ERR_IO, kPlace, __LINE__);
    int64_t length;
    if (auto* ra = dynamic_cast<IRAInputStream*>(stream.get())) {
        length = ra->getLength();
    } else {
        length = stream->skip(INT64_MAX);
        stream->close();
    }
    if (length < 0) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    return length;
}

// One tick for each started block of 4096 bytes and two more: 1 gives 3, 4096 gives 3, 4097 gives
// 4.
int64_t distillTickCount(int64_t length) { return length <= 0 ? 2 : (length + 4095) / 4096 + 2; }

KPLSysString psOutputSetupText(const PSOutputJobOptions& o) {
    // The names go into the option string as items: a ";" or ")" would make others.
    for (const KPLSysString* c : {&o.monoImageCompression, &o.colorImageCompression, &o.grayImageCompression,
                                  &o.renderedImageCompression})
        for (unsigned char ch : *c)
            if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')))
                throwKPLError(KPL_ERR_CONFIGURATION, kPlace, __LINE__);
    char text[512];
    const double dpi = o.resolution;
    // The doubled percent signs come out single, as %kpl%out.ps. A resolution of 300 is written as
    // 300.000000.
    const int n = std::snprintf(
        text, sizeof text,
        "<<\n   /OutputDevice\n   (xlat;level3;injectioncallback=%p;injectioncallbackusr=%p;type42;embedallfonts;"
        "usebmask;%s_m;%s_c;%s_g;%s_s;jpegquality=%u;subsample_m;bicubic_c;bicubic_g;dpi=%f;res=%f;%s%s"
        "filename=%%kpl%%out.ps)\n>> setpagedevice\n",
        reinterpret_cast<void*>(o.injectionCallback), o.injectionCallbackUser, o.monoImageCompression.c_str(),
        o.colorImageCompression.c_str(), o.grayImageCompression.c_str(), o.renderedImageCompression.c_str(),
        unsigned(o.jpegQuality), dpi, dpi, o.streamable ? "streamable;" : "", o.reusableImages ? "reusableimages;" : "");
    // snprintf returns the length the text needed, so 512 or more means it was cut short; 511 is
    // the longest that fits beside the terminator.
    if (n < 0 || size_t(n) >= sizeof text) throwKPLError(KPL_ERR_CONFIGURATION, kPlace, __LINE__);
    return KPLSysString(text, size_t(n));
}

}  // namespace KPL
