// Texts of the distill job's set-up: PDF text strings in hexadecimal and the
// JPEG image dictionaries of the quality classes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "distcomments.h"
#include "kplrcobject.h"
#include "kplstream.h"
#include "kplstring.h"
#include "progressmonitor.h"

namespace TulnOrvo {

// The fonts a distill job adds, by name in key order: each a font file, the
// face index (one digit) and its kind (2 a PFB file).
class CDistillerFontMap : public virtual KPL::IRCObject {
public:
    struct Entry {
        KPL::KPLSysString fontFile;
        int32_t fontType = 0;
        int32_t fontKind = 0;
    };
    std::map<KPL::KPLSysString, Entry> fonts;
};

}  // namespace TulnOrvo

namespace KPL {

// The UTF-8 text as a PDF text string in lowercase hexadecimal: its
// PDFDocEncoding bytes when every character has one and they do not begin
// like a byte-order mark, else FE FF and UTF-16BE. Error 19 for text that is
// not UTF-8.
KPLSysString hexPdfTextString(std::string_view utf8);
// The JPEG image dictionary of a quality class (0 to 2, or 3 with the
// QFactor given); error 110 for another class.
KPLSysString jpegImageDictText(int32_t quality, double qFactor);

// The options of a distill job (the distiller front end fills them).
struct DistillJobOptions {
    shared_ptr<TulnOrvo::IProgressMonitor> progressMonitor;
    shared_ptr<IInputStream> prologStream;
    shared_ptr<IInputStream> epilogStream;
    int32_t versionCode = 0x14;  // 0x13 to 0x17
    uint8_t trimToBBox = 0, pdfCrop = 0, hiResBBox = 0;
    uint8_t compressPages = 1, compressObjects = 0, subsetFonts = 1, embedFonts = 1, embedBase14Fonts = 0,
            embedDiskBasedCidFonts = 0;
    uint8_t preserveOverprint = 0, overprintMode = 0, preserveHalftones = 0, preserveUCRandBG = 0, opi = 0;
    uint8_t tulnOptimizationSwitch = 1, runDistPjl = 0, runDistPrologue = 0;
    uint8_t autoRotatePages = 0, ascii85Encode = 0, linearize = 0, jobTicket = 0, convertCMYKImagesToRGB = 0,
            useDeviceDependentColor = 0, emitViewerPreferences = 0;
    float resolution = 0;
    float colorQFactor = 0, grayQFactor = 0;
    int32_t transferFunctions = 0;  // 0 apply, 1 remove, 2 preserve
    // 0 none, 1 auto, 2 flate, 3 flate with predictor, 4 dct, 5 lzw, 6 ccitt
    int32_t colorCompression = 0, grayCompression = 0, monoCompression = 0;
    uint32_t colorJpegQuality = 0, grayJpegQuality = 0;
    // Downsampling: the target resolution (0 none) and 0 none, 1 subsample, 2 average, 3 bicubic.
    float colorResolution = 0;
    int32_t colorDownsampling = 0;
    float grayResolution = 0;
    int32_t grayDownsampling = 0;
    float monoResolution = 0;
    int32_t monoDownsampling = 0;
    KPLSysString defaultPanoseStyle;  // 24 hexadecimal digits, or empty
    shared_ptr<IInputStream> panoseDatabase;
    shared_ptr<TulnOrvo::CDistillerFontMap> fontMap;  // or null
    KPLSysString fontDevice, resourceDevice;
    uint64_t firstPage = 0, lastPage = 0;
    KPLSysString author, subject, title, creator;  // UTF-8
    int32_t thumbnails = 0;  // 0 none, 1 colour, 2 monochrome
    uint32_t permissions = 0;
    KPLSysString userPassword, ownerPassword;  // UTF-8
    shared_ptr<DeziRoze::IDistCommentCallback> commentHandler;
};

// The permission names of the standard security handler's bits, each with its blank.
KPLSysString distillPermissionNames(uint32_t permissions);
// The job's set-up text but the font map's: the device resolution, the user
// parameters and procsets, the distiller parameters (with "/PanoseDB" when
// the job bound the database), the TarvikDict switches and the document
// information with the PDF date text given. Error 110 for a value out of its
// range, 19 for text that is not UTF-8.
KPLSysString distillSetupText(const DistillJobOptions& options, std::string_view pdfDate, bool panoseBound);

// The lines of writedistillerstub calls for the map's fonts, in key order
// (a name that is not one plain PostScript name travels as a string). Error
// 16 for a face index that is not one digit.
std::string distillerFontLines(const TulnOrvo::CDistillerFontMap& fontMap, bool fontDevice, bool resourceDevice);

// The bytes in lowercase hexadecimal, two digits each.
std::string lowerHexOf(std::string_view bytes);
// The body of a PostScript string literal of the text: every byte that could end it or be read
// otherwise ("(", ")", "\\", and those outside space to "~") as an octal escape.
std::string psLiteralBody(std::string_view text);

}  // namespace KPL
