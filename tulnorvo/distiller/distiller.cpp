/*
 * Gathers the options of a PostScript to PDF job, keeps the map of fonts added for it and runs the
 * job. Options arrive through typed setters, or as text through setOptions, and are kept in
 * m_settings under m_lock. The font scanner reads font files with FreeType and fills a map that
 * m_settings shares, so a scanned font reaches the next job without a further step. distill wraps
 * the input, copies the settings into a plain options struct and hands both to a new
 * CTulnInstance. init makes the map and the scanner, so it has to come before any font call;
 * create runs it.
 */
#include "distiller.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H
#include FT_FONT_FORMATS_H

#include <cmath>
#include <cstring>

#include "configutils.h"
#include "kplerror.h"
#include "kplstreamclasses.h"
#include "kplstring.h"
#include "tulninstanceimpl.h"
#include "tulnorvoimpl.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\distiller\\distiller";

[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

// Carries the message as parameter 0 of the error, which is also the parameter distill keeps when
// it has to rebuild a job error.
[[noreturn]] void failWith(int code, int line, std::string_view text) {
    KPL::CKPLError e(code, kPlace, line);
    e.setParameterUTF8(0, text);
    throw e;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One line of a Panose database: empty, a comment, or a name, a tab and 24 hexadecimal digits.
bool validPanoseLine(const std::string& line, bool& data) {
    data = false;
    if (line.empty() || line[0] == '#') return true;
    const size_t tab = line.find('\t');
    // The size test fixes the digit count: a tab at index 5 needs a line of 30 characters, which
    // is 5 of name, the tab and 24 digits. A tab at 0 would mean an empty name.
    if (tab == std::string::npos || tab == 0 || line.size() != tab + 25) return false;
    for (size_t i = tab + 1; i < line.size(); ++i)
        if (!isHexDigit(line[i])) return false;
    // Set only for a real entry, so that the caller can tell a database with entries from one of
    // comments and blank lines.
    data = true;
    return true;
}

// FreeType's library for one scan, released with it.
struct FtLibrary {
    FT_Library library = nullptr;
    FtLibrary() {
        // FreeType returns non-zero on failure. The null pointer records that, so the destructor
        // has nothing to release and facesOf can report the error.
        if (FT_Init_FreeType(&library)) library = nullptr;
    }
    ~FtLibrary() {
        if (library) FT_Done_FreeType(library);
    }
};

// A face's full name from its name table, when it differs from the PostScript name.
KPL::KPLSysString secondNameOf(FT_Face face, std::string_view first) {
    // Walks the name records and settles on the first full name it can use. Records in an encoding
    // not handled here leave the text empty and are passed over, as are names over 127 characters.
    // Spaces become hyphens because a PostScript name cannot hold a space: "Times New Roman" gives
    // "Times-New-Roman". An empty result means that there is no second name to add.
    const FT_UInt count = FT_Get_Sfnt_Name_Count(face);
    for (FT_UInt i = 0; i < count; ++i) {
        FT_SfntName name;
        if (FT_Get_Sfnt_Name(face, i, &name) || name.name_id != TT_NAME_ID_FULL_NAME) continue;
        std::string text;
        if (name.platform_id == TT_PLATFORM_MACINTOSH) {
            text.assign(reinterpret_cast<const char*>(name.string), name.string_len);
        } else if (name.platform_id == TT_PLATFORM_MICROSOFT) {
            // UTF-16BE: only ASCII names are kept as PostScript names.
            for (FT_UInt j = 0; j + 1 < name.string_len; j += 2) {
                // Each character takes two bytes with the high one first, so 00 41 is "A". One
                // character outside ASCII drops the whole record, since a shortened name would
                // match the wrong font.
                if (name.string[j] != 0 || name.string[j + 1] >= 0x80) {
                    text.clear();
                    break;
                }
                text += char(name.string[j + 1]);
            }
        }
        if (text.empty() || text.size() > 127) continue;
        for (char& c : text)
            if (c == ' ') c = '-';
        // Compared after the hyphens are in, because that is the form in which the name would
        // enter the map. An equal name ends the search, and later records are not tried.
        if (text == first) return {};
        return KPL::KPLSysString(text.data(), text.size());
    }
    return {};
}

}  // namespace

// removeFont refuses these names when a device is set. The list has to hold exactly
// kDistillerBuiltInFontCount names: with fewer, the array would end in null pointers, which
// removeFont cannot compare with a name.
const char* const kDistillerBuiltInFonts[kDistillerBuiltInFontCount] = {
    "AvantGarde-Book", "AvantGarde-BookOblique", "AvantGarde-Demi", "AvantGarde-DemiOblique", "Bookman-Demi",
    "Bookman-DemiItalic", "Bookman-Light", "Bookman-LightItalic", "Courier", "Courier-Bold", "Courier-BoldOblique",
    "Courier-Oblique", "Helvetica", "Helvetica-Bold", "Helvetica-BoldOblique", "Helvetica-Narrow",
    "Helvetica-Narrow-Bold", "Helvetica-Narrow-BoldOblique", "Helvetica-Narrow-Oblique", "Helvetica-Oblique",
    "NewCenturySchlbk-Bold", "NewCenturySchlbk-BoldItalic", "NewCenturySchlbk-Italic", "NewCenturySchlbk-Roman",
    "Palatino-Bold", "Palatino-BoldItalic", "Palatino-Italic", "Palatino-Roman", "Symbol", "Times-Bold",
    "Times-BoldItalic", "Times-Italic", "Times-Roman", "ZapfChancery-MediumItalic", "ZapfDingbats",
    // The interpreter's own faces that stand for them (its font aliases).
    "NimbusRoman-Regular", "NimbusRoman-Bold", "NimbusRoman-Italic", "NimbusRoman-BoldItalic", "NimbusSans-Regular",
    "NimbusSans-Bold", "NimbusSans-Italic", "NimbusSans-BoldItalic", "NimbusSansNarrow-Regular",
    "NimbusSansNarrow-Bold", "NimbusSansNarrow-Oblique", "NimbusSansNarrow-BoldOblique", "NimbusMonoPS-Regular",
    "NimbusMonoPS-Bold", "NimbusMonoPS-Italic", "NimbusMonoPS-BoldItalic", "StandardSymbolsPS", "D050000L",
    "Z003-MediumItalic", "URWGothic-Book", "URWGothic-BookOblique", "URWGothic-Demi", "URWGothic-DemiOblique",
    "URWBookman-Light", "URWBookman-LightItalic", "URWBookman-Demi", "URWBookman-DemiItalic", "C059-Roman",
    "C059-Italic", "C059-Bold", "C059-BdIta", "P052-Roman", "P052-Italic", "P052-Bold", "P052-BoldItalic"};

// --- The font scanner ------------------------------------------------------------

KPL::shared_ptr<CDistillerFonts> CDistillerFonts::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                         const KPL::shared_ptr<CDistillerFontMap>& fontMap) {
    if (!fontMap) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    auto fonts = KPL::makeObject<CDistillerFonts>();
    // The scanner holds the same map object as the caller, not a copy, so what it adds or erases
    // shows in the settings at once.
    fonts->m_root = root;
    fonts->m_fontMap = fontMap;
    return fonts;
}

// Lists the names under which a font file can be found, with the face index and kind for each. A
// face may give two entries, its PostScript name and its full name. One unsupported face makes the
// whole file fail, so the caller never gets a partial list.
std::vector<CDistillerFonts::Face> CDistillerFonts::facesOf(std::string_view path) {
    FtLibrary ft;
    if (!ft.library) failWith(KPL::KPL_ERR_IO, __LINE__, "Error creating font stream from file");
    const std::string file(path);
    FT_Face face = nullptr;
    // Index -1 asks FreeType only to recognise the file and count its faces; each face is then
    // opened by its own index in the loop below.
    if (FT_New_Face(ft.library, file.c_str(), -1, &face)) failWith(KPL::KPL_ERR_IO, __LINE__, "Error creating font stream from file");
    const FT_Long count = face->num_faces;
    FT_Done_Face(face);
    // The map keeps a face index of one digit.
    if (count < 1 || count > 10) failWith(KPL::KPL_ERR_IO, __LINE__, "Unsupported font type");
    std::vector<Face> faces;
    for (FT_Long i = 0; i < count; ++i) {
        if (FT_New_Face(ft.library, file.c_str(), i, &face)) failWith(KPL::KPL_ERR_IO, __LINE__, "Unsupported font type");
        const char* format = FT_Get_Font_Format(face);
        const char* psName = FT_Get_Postscript_Name(face);
        // Kind 1 covers TrueType and CFF, kind 2 covers Type 1. The value stays -1 for any other
        // format, and the test below refuses it together with a face that has no PostScript name.
        int32_t kind = -1;
        if (format && std::strcmp(format, "TrueType") == 0) kind = 1;
        else if (format && std::strcmp(format, "CFF") == 0) kind = 1;
        else if (format && std::strcmp(format, "Type 1") == 0) kind = 2;
        if (kind < 0 || !psName || !*psName) {
            FT_Done_Face(face);
            failWith(KPL::KPL_ERR_IO, __LINE__, "Unsupported font type");
        }
        faces.push_back({KPL::KPLSysString(psName), int32_t(i), kind});
        // Only SFNT fonts have a name table to search, so a plain Type 1 font has just its
        // PostScript name.
        KPL::KPLSysString second = FT_IS_SFNT(face) ? secondNameOf(face, psName) : KPL::KPLSysString();
        // The second name shares the index and kind of the first, so both lead to the same face in
        // the file.
        if (!second.empty()) faces.push_back({second, int32_t(i), kind});
        FT_Done_Face(face);
    }
    return faces;
}

void CDistillerFonts::scanFile(std::string_view path, const KPL::shared_ptr<CDistillerFontMap>& second) {
    // facesOf finishes before the first entry is added, so a file it refuses leaves both maps as
    // they were.
    for (const Face& face : facesOf(path)) {
        const CDistillerFontMap::Entry entry{KPL::KPLSysString(path), face.index, face.kind};
        // emplace keeps an existing entry, so the first file to bring a name wins. To replace a
        // font, its name has to be removed first.
        m_fontMap->fonts.emplace(face.name, entry);
        if (second) second->fonts.emplace(face.name, entry);
    }
}

void CDistillerFonts::removeFont(std::string_view name) { m_fontMap->fonts.erase(KPL::KPLSysString(name)); }

void CDistillerFonts::listFonts(std::string_view path, std::vector<KPL::KPLSysString>& names) {
    // An empty path lists what the map holds; any other path is read as a font file and its names
    // are listed without adding them. Names are appended, so what the caller's vector already
    // holds stays.
    if (path.empty()) {
        for (const auto& [name, entry] : m_fontMap->fonts) names.push_back(name);
        return;
    }
    for (const Face& face : facesOf(path)) names.push_back(face.name);
}

// --- The job options ---------------------------------------------------------------

KPL::DistillJobOptions distillJobOptionsFrom(const CDistillerSettings& s) {
    KPL::DistillJobOptions o;
    o.progressMonitor = s.progressMonitor;
    o.prologStream = s.prologStream;
    o.epilogStream = s.epilogStream;
    o.versionCode = s.pdfVersion;
    o.trimToBBox = s.trimToBBox;
    o.pdfCrop = s.cropToBBox;
    o.hiResBBox = s.hiResBBox;
    o.compressPages = s.compressPages;
    o.compressObjects = s.compressObjects;
    o.subsetFonts = s.subsetFonts;
    o.embedFonts = s.embedFonts;
    o.embedBase14Fonts = s.embedBase14Fonts;
    o.embedDiskBasedCidFonts = s.embedDiskBasedCIDFonts;
    o.preserveOverprint = s.preserveOverprint;
    o.overprintMode = s.overprintMode;
    o.preserveHalftones = s.preserveHalftone;
    o.preserveUCRandBG = s.preserveUCRAndBG;
    o.opi = s.opi;
    o.tulnOptimizationSwitch = s.tulnOptimizations;
    o.runDistPjl = s.runPJLProlog;
    o.runDistPrologue = s.runDistillerProlog;
    o.autoRotatePages = s.autoRotatePages;
    o.ascii85Encode = s.ascii85Encode;
    o.linearize = s.linearize;
    o.jobTicket = s.createJobTicket;
    o.convertCMYKImagesToRGB = s.convertCMYKImagesToRGB;
    o.useDeviceDependentColor = s.useDeviceDependentColor;
    o.emitViewerPreferences = s.emitViewerPreferences;
    o.resolution = s.resolution;
    o.colorQFactor = s.colorQFactor;
    o.grayQFactor = s.grayQFactor;
    o.transferFunctions = s.transfers;
    o.colorCompression = s.colorImageCompression;
    o.grayCompression = s.grayImageCompression;
    o.monoCompression = s.monoImageCompression;
    o.colorJpegQuality = uint32_t(s.colorJPEGQuality);
    o.grayJpegQuality = uint32_t(s.grayJPEGQuality);
    o.colorResolution = s.colorImageResolution;
    o.colorDownsampling = s.colorDownsampling;
    o.grayResolution = s.grayImageResolution;
    o.grayDownsampling = s.grayDownsampling;
    o.monoResolution = s.monoImageResolution;
    o.monoDownsampling = s.monoDownsampling;
    o.defaultPanoseStyle = s.defaultPanoseStyle;
    o.panoseDatabase = s.panoseStream;
    o.fontMap = s.fontMap;
    o.fontDevice = s.fontDevice;
    o.resourceDevice = s.resourceDevice;
    o.firstPage = s.pageFilterLow;
    o.lastPage = s.pageFilterHigh;
    // The order has to match the indexes setOptions passes to setDocumentInfo: 0 author, 1
    // subject, 2 title, 3 creator.
    o.author = s.documentInfo[0];
    o.subject = s.documentInfo[1];
    o.title = s.documentInfo[2];
    o.creator = s.documentInfo[3];
    o.thumbnails = s.thumbnails;
    // The signed value is kept bit for bit as unsigned: -4 becomes 0xFFFFFFFC.
    o.permissions = uint32_t(s.permissions);
    o.userPassword = s.userPassword;
    o.ownerPassword = s.ownerPassword;
    // A handler value names no object the bridge can call: comments stay unbracketed.
    return o;
}

// --- The front end ------------------------------------------------------------------

KPL::shared_ptr<IDistiller> CDistiller::create(const KPL::shared_ptr<ITulnOrvo>& root) {
    // A null root fails the cast too, so it gives the bad-arguments error here and does not reach
    // the test in init.
    if (!dynamic_cast<CTulnOrvo*>(root.get())) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    auto distiller = KPL::makeObject<CDistiller>();
    distiller->init(root);
    return distiller;
}

void CDistiller::init(const KPL::shared_ptr<ITulnOrvo>& root) {
    if (!root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::CKPLLock lock(m_lock);
    m_root = root;
    m_uelTerminated = 0;
    m_skipEPSPreview = 0;
    // The settings and the scanner have to be given the same map; with two maps, fonts added later
    // would never reach the job options.
    m_settings.fontMap = KPL::makeObject<CDistillerFontMap>();
    m_fonts = CDistillerFonts::create(root, m_settings.fontMap);
}

// Returns a copy made under the lock, so later setter calls do not change its plain values. The
// font map is held by pointer and stays shared with the distiller.
CDistillerSettings CDistiller::getSettings() {
    KPL::CKPLLock lock(m_lock);
    return m_settings;
}

void CDistiller::setResolution(float resolution) {
    // Written as a negated comparison so that NaN is refused as well, since every comparison with
    // NaN is false; configValueToDouble can return NaN for the text "nan". Zero is allowed.
    if (!(resolution >= 0)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    set(m_settings.resolution, resolution);
}

// Takes 0 to 1000000 with both ends included. As with the resolutions, the negated form also turns
// NaN away.
void CDistiller::setColorQFactor(float q) {
    if (!(q >= 0 && q <= 1000000)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    set(m_settings.colorQFactor, q);
}

void CDistiller::setGrayQFactor(float q) {
    if (!(q >= 0 && q <= 1000000)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    set(m_settings.grayQFactor, q);
}

void CDistiller::setColorImageResolution(float resolution) {
    if (!(resolution >= 0)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    set(m_settings.colorImageResolution, resolution);
}

void CDistiller::setGrayImageResolution(float resolution) {
    if (!(resolution >= 0)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    set(m_settings.grayImageResolution, resolution);
}

void CDistiller::setMonoImageResolution(float resolution) {
    if (!(resolution >= 0)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    set(m_settings.monoImageResolution, resolution);
}

void CDistiller::setDefaultPanoseStyle(std::string_view style) {
    // Either empty, which clears the style, or exactly 24 hexadecimal digits, the same length as
    // the digits of a database line.
    if (!style.empty() && style.size() != 24) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    for (char c : style)
        if (!isHexDigit(c)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    set(m_settings.defaultPanoseStyle, KPL::KPLSysString(style));
}

// Reads the whole stream once to check it before keeping it, and a null stream clears the setting.
// The setting is assigned only at the end, so a read error or a bad line leaves the previous
// database in place.
void CDistiller::setPanoseStream(const KPL::shared_ptr<KPL::IInputStream>& stream) {
    KPL::CKPLLock lock(m_lock);
    if (!stream) {
        m_settings.panoseStream = nullptr;
        return;
    }
    if (!stream->tryOpen()) fail(KPL::KPL_ERR_IO, __LINE__);
    // Closes the stream on return and on a throw alike. Exceptions from close are swallowed
    // because one leaving a destructor would end the program.
    struct Closing {
        KPL::IInputStream* s;
        ~Closing() {
            try {
                s->close();
            } catch (...) {
            }
        }
    } closing{stream.get()};
    bool anyData = false;
    std::string line;
    auto validate = [&] {
        bool data = false;
        // An empty line is valid, which is why CR LF needs no special case: CR ends the line, and
        // LF then ends an empty one.
        if (!validPanoseLine(line, data)) failWith(KPL::KPL_ERR_GENERAL, __LINE__, "Invalid Panose stream");
        anyData = anyData || data;
        line.clear();
    };
    for (;;) {
        char c = 0;
        const int32_t n = stream->read(&c, 1);
        if (n < 0) fail(KPL::KPL_ERR_IO, __LINE__);
        if (n == 0) {
            // A read of zero bytes counts as the end only when the stream agrees; otherwise it is
            // an I/O error, and a cut-off database is not taken for a whole one.
            if (!stream->atEnd()) fail(KPL::KPL_ERR_IO, __LINE__);
            break;
        }
        if (c == '\r' || c == '\n') {
            validate();
            continue;
        }
        // No line of a valid database is this long.
        if (line.size() > 4096) failWith(KPL::KPL_ERR_GENERAL, __LINE__, "Invalid Panose stream");
        line += c;
    }
    // Checks a last line that has no line break after it. If the text did end with one, the line
    // is empty and passes.
    validate();
    // A database without a single entry is stored as null, the same as having none.
    m_settings.panoseStream = anyData ? stream : nullptr;
}

void CDistiller::listFonts(std::string_view path, std::vector<KPL::KPLSysString>& names) {
    KPL::CKPLLock lock(m_lock);
    m_fonts->listFonts(path, names);
}

void CDistiller::addFonts(const std::vector<std::string>& paths) {
    KPL::CKPLLock lock(m_lock);
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // With no device set, the fonts live only in the map. With either one set, stubs have to be
    // written for them as well.
    if (m_settings.fontDevice.empty() && m_settings.resourceDevice.empty()) {
        for (const std::string& path : paths) m_fonts->scanFile(path, nullptr);
        return;
    }
    // Starts empty and collects only the fonts of this call, so the stubs cover these and not the
    // ones added earlier. The files are all scanned before the instance is made, so a refused file
    // stops the call before any stub is written.
    auto installed = KPL::makeObject<CDistillerFontMap>();
    for (const std::string& path : paths) m_fonts->scanFile(path, installed);
    KPL::shared_ptr<KPL::CTulnInstance> instance = KPL::CTulnInstance::create(m_root);
    if (!instance) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    instance->writeDistillerStubs(installed, m_settings.fontDevice, m_settings.resourceDevice);
}

void CDistiller::removeFont(std::string_view name) {
    KPL::CKPLLock lock(m_lock);
    m_fonts->removeFont(name);
    // Without a device there is nothing more to delete than the map entry, so the built-in names
    // are checked only past this point. The comparison is exact, including case.
    if (m_settings.fontDevice.empty() && m_settings.resourceDevice.empty()) return;
    for (const char* builtIn : kDistillerBuiltInFonts)
        if (name == builtIn) failWith(KPL::KPL_ERR_GENERAL, __LINE__, "Cannot remove built-in font " + std::string(name));
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<KPL::CTulnInstance> instance = KPL::CTulnInstance::create(m_root);
    if (!instance) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    instance->deleteFont(name, m_settings.fontDevice, m_settings.resourceDevice);
}

void CDistiller::setPageFilter(uint64_t low, uint64_t high) {
    // Both bounds change under one lock, so a concurrent getSettings never sees the new low with
    // the old high.
    KPL::CKPLLock lock(m_lock);
    m_settings.pageFilterLow = low;
    m_settings.pageFilterHigh = high;
}

void CDistiller::setDocumentInfo(uint32_t index, std::string_view text) {
    if (index > 3) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    set(m_settings.documentInfo[index], KPL::KPLSysString(text));
}

void CDistiller::setSecurity(std::string_view ownerPassword, std::string_view userPassword, int32_t permissions) {
    KPL::CKPLLock lock(m_lock);
    m_settings.ownerPassword = KPL::KPLSysString(ownerPassword);
    m_settings.userPassword = KPL::KPLSysString(userPassword);
    m_settings.permissions = permissions;
}

// Maps one key and its text value to a setter. Keys match in any case, and an unknown key or a
// value that does not parse throws. Setters called from here, such as setPanoseStream and
// addFonts, take m_lock again, so it has to be a lock that the same thread can enter twice.
void CDistiller::setOptions(std::string_view keyText, std::string_view valueText) {
    KPL::CKPLLock lock(m_lock);
    KPL::KPLSysString key(keyText);
    KPL::toLowerInPlace(key);
    // The lowered copy serves only the word lists. Paths, font names, passwords and document texts
    // use valueText, whose case has to survive.
    KPL::KPLSysString lowered(valueText);
    KPL::toLowerInPlace(lowered);
    const std::string_view k(key.data(), key.size());
    const std::string_view word(lowered.data(), lowered.size());
    // The position in the list is the code passed to the setter, so the order of the words
    // matters. For the downsampling keys "none" is 0 and "average" is 2, unlike
    // configValueToDownsampleMethod, where "average" is 1.
    const auto pick = [&](std::initializer_list<const char*> words) -> int32_t {
        int32_t code = 0;
        for (const char* w : words) {
            if (word == w) return code;
            ++code;
        }
        fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    };
    const auto number = [&] { return float(configValueToDouble(valueText)); };
    // Uses the value as given, not the lowered copy, so "true" is taken and "TRUE" is refused.
    const auto flag = [&] { return configValueToBool(valueText); };
    const auto fileStream = [&]() -> KPL::shared_ptr<KPL::IInputStream> {
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromFile(m_root.get(), valueText);
        if (!s) fail(29, __LINE__);
        return s;
    };
    const auto textStream = [&]() -> KPL::shared_ptr<KPL::IInputStream> {
        // An empty command clears the stream. The size limit below keeps the cast to int32_t from
        // overflowing.
        if (valueText.empty()) return nullptr;
        if (valueText.size() > 0x7FFFFFFF) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
        KPL::shared_ptr<KPL::IInputStream> s =
            KPL::IInputStream::createFromMemory(m_root.get(), valueText.data(), int32_t(valueText.size()), true, false);
        if (!s) fail(29, __LINE__);
        return s;
    };
    const std::initializer_list<const char*> compressions = {"none", "auto", "flate", "flatepredict", "dct", "lzw", "ccitt"};
    const std::initializer_list<const char*> qualities = {"low", "medium", "high", "user"};
    const std::initializer_list<const char*> downsamplings = {"none", "subsample", "average", "bicubic"};

    // Pairs a key with its setter so that one loop handles all the yes-or-no options. The keys
    // have to be in lower case, since they are compared with the lowered key.
    struct BoolKey {
        const char* key;
        void (CDistiller::*setter)(bool);
    };
    static const BoolKey kBools[] = {
        {"convertcmykimagestorgb", &CDistiller::setConvertCMYKImagesToRGB},
        {"compresspages", &CDistiller::setCompressPages},
        {"ascii85encode", &CDistiller::setASCII85Encode},
        {"compressobjects", &CDistiller::setCompressObjects},
        {"subsetfonts", &CDistiller::setSubsetFonts},
        {"embedfonts", &CDistiller::setEmbedFonts},
        {"embedbase14fonts", &CDistiller::setEmbedBase14Fonts},
        {"embeddiskbasedcidfonts", &CDistiller::setEmbedDiskBasedCIDFonts},
        {"overprint", &CDistiller::setPreserveOverprint},
        {"overprintmode", &CDistiller::setOverprintMode},
        {"halftone", &CDistiller::setPreserveHalftone},
        {"opi", &CDistiller::setOPI},
        {"linearize", &CDistiller::setLinearize},
        {"jobticket", &CDistiller::setCreateJobTicket},
        {"usedevicedependentcolor", &CDistiller::setUseDeviceDependentColor},
        {"trimtobbox", &CDistiller::setTrimToBBox},
        {"croptobbox", &CDistiller::setCropToBBox},
        {"hiresbbox", &CDistiller::setHiResBBox},
        {"autorotatepages", &CDistiller::setAutoRotatePages},
    };
    for (const BoolKey& b : kBools)
        if (k == b.key) return (this->*b.setter)(flag());

    if (k == "pdfversion") {
        // Exactly the version text: the value is not lower-cased into another.
        static const char* const kVersions[] = {"1.3", "1.4", "1.5", "1.6", "1.7"};
        for (int32_t i = 0; i < 5; ++i)
            if (valueText == kVersions[i]) return setPDFVersion(0x13 + i);
        fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    }
    if (k == "transfers") return setTransfers(pick({"apply", "remove", "preserve"}));
    if (k == "thumbnails") return setThumbnails(pick({"none", "color", "mono"}));
    if (k == "colorimagecompression") return setColorImageCompression(pick(compressions));
    if (k == "grayimagecompression") return setGrayImageCompression(pick(compressions));
    if (k == "monoimagecompression") return setMonoImageCompression(pick(compressions));
    if (k == "colorjpegquality") return setColorJPEGQuality(pick(qualities));
    if (k == "grayjpegquality") return setGrayJPEGQuality(pick(qualities));
    if (k == "colorqfactor") return setColorQFactor(number());
    if (k == "grayqfactor") return setGrayQFactor(number());
    if (k == "colorimageresolution") return setColorImageResolution(number());
    if (k == "grayimageresolution") return setGrayImageResolution(number());
    if (k == "monoimageresolution") return setMonoImageResolution(number());
    if (k == "colorimagedownsampling") return setColorImageDownsampling(pick(downsamplings));
    if (k == "grayimagedownsampling") return setGrayImageDownsampling(pick(downsamplings));
    if (k == "monoimagedownsampling") return setMonoImageDownsampling(pick(downsamplings));
    if (k == "prologfile") return setPrologStream(fileStream());
    if (k == "epilogfile") return setEpilogStream(fileStream());
    if (k == "prologcommand") return setPrologStream(textStream());
    if (k == "epilogcommand") return setEpilogStream(textStream());
    if (k == "resolution") return setResolution(number());
    if (k == "defaultpanosestyle") return setDefaultPanoseStyle(valueText);
    // An empty value clears the database; otherwise the value is a file path, and setPanoseStream
    // checks the content.
    if (k == "panose") return setPanoseStream(valueText.empty() ? nullptr : fileStream());
    if (k == "fontdevice") return setFontDevice(valueText);
    if (k == "resourcedevice") return setResourceDevice(valueText);
    if (k == "addfont") return addFont(valueText);
    if (k == "removefont") return removeFont(valueText);
    if (k == "pagefilterlow") return setPageFilterLow(configValueToUInt64(valueText));
    if (k == "pagefilterhigh") return setPageFilterHigh(configValueToUInt64(valueText));
    if (k == "author") return setDocumentInfo(0, valueText);
    if (k == "subject") return setDocumentInfo(1, valueText);
    if (k == "title") return setDocumentInfo(2, valueText);
    if (k == "creator") return setDocumentInfo(3, valueText);
    if (k == "permissions") {
        const int64_t p = configValueToInt(valueText);
        // configValueToInt clamps to 64 bits rather than throwing, and a clamped value still falls
        // outside this range. So 3000000000 and a number of thirty digits are both refused instead
        // of being cut down to 32 bits.
        if (p < INT32_MIN || p > INT32_MAX) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
        return set(m_settings.permissions, int32_t(p));
    }
    if (k == "ownerpassword") return set(m_settings.ownerPassword, KPL::KPLSysString(valueText));
    if (k == "userpassword") return set(m_settings.userPassword, KPL::KPLSysString(valueText));
    fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
}

// Picks the wrappers from two flags. With UEL handling on, the preview stream, if wanted, goes
// inside and the UEL stream outside, so the preview is dealt with before the UEL reader sees the
// data. With UEL handling off and previews skipped, the input is passed through unchanged.
KPL::shared_ptr<KPL::IInputStream> CDistiller::prepareInput(const KPL::shared_ptr<KPL::IInputStream>& input) {
    if (m_uelTerminated && !m_skipEPSPreview) {
        KPL::shared_ptr<KPL::IInputStream> eps = KPL::CEPSPreviewStream::create(m_root.get(), input, false);
        // The preview stream is opened here, before the UEL stream is made over it; in the other
        // cases the stream is returned without being opened here.
        eps->open();
        return KPL::IInputStream::createFromUELStream(m_root.get(), eps);
    }
    if (m_uelTerminated) return KPL::IInputStream::createFromUELStream(m_root.get(), input);
    if (!m_skipEPSPreview) return KPL::CEPSPreviewStream::create(m_root.get(), input, true);
    return input;
}

void CDistiller::distill(const KPL::shared_ptr<KPL::IInputStream>& input, const KPL::shared_ptr<KPL::IOutputStream>& output,
                         const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    if (!m_root || !input || !output) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<KPL::IInputStream> prepared = prepareInput(input);
    if (!prepared) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    KPL::shared_ptr<KPL::CTulnInstance> instance = KPL::CTulnInstance::create(m_root);
    if (!instance) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    // Stored before the options are built, because distillJobOptionsFrom takes the monitor from
    // the settings.
    m_settings.progressMonitor = progressMonitor;
    const KPL::DistillJobOptions options = distillJobOptionsFrom(m_settings);
    // The output is closed on every path: a failed job leaves no stream open.
    struct Closing {
        KPL::IOutputStream* stream;
        ~Closing() {
            try {
                stream->close();
            } catch (...) {
            }
        }
    } closing{output.get()};
    // Forgets the failure of an earlier job, so that m_jobError speaks only for this one.
    m_jobError.reset();
    try {
        instance->distillPostScript(prepared, output, options);
    } catch (const KPL::IKPLError& e) {
        // The PDF written before an interpreter failure stands, and the failure
        // is kept so that the job is still reported as failed.
        if (e.getErrorCode() != KPL::KPL_ERR_INTERNAL_RIP || !output->isOpen() || output->getPos() <= 0) throw;
        // A CKPLError is copied whole. Another implementation of the error interface is rebuilt
        // from its code, place, line and first parameter, so that m_jobError does not depend on
        // the caught object.
        if (const auto* error = dynamic_cast<const KPL::CKPLError*>(&e))
            m_jobError = *error;
        else
            m_jobError = KPL::CKPLError(e.getErrorCode(), e.getPlace(), e.getLine()).setParameter(0, e.getParameter(0));
    }
    // Closed here and not left to the guard, because the guard swallows exceptions; a failure
    // while closing a finished PDF has to reach the caller.
    output->close();
}

}  // namespace TulnOrvo
