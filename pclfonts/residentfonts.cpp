// Opening the resident PCL fonts by name or alias.
#include <algorithm>

#include "kplerror.h"
#include "kplstream.h"
#include "pclfonts.h"
#include "residentfonts.h"

namespace TulnOrvo {

namespace ResidentFonts {

// Turns a font name into a stream that delivers the font file's bytes. openResidentFont searches
// kFonts first and kAliases second; an alias record holds no font data, only the name under which
// kFonts is searched again. The record found points to compressed bytes in memory, which are
// wrapped in a memory stream and then in an inflating one. Both tables are searched by bisection,
// so their rows must stay in ascending byte order. Nothing is remembered between calls.
const AliasRecord kAliases[kAliasCount] = {
    {"Albertus      Md", "Algiers-Medium"},
    {"Albertus      Xb", "Algiers-ExtraBold"},
    {"Albertus Extra Bold", "Algiers-ExtraBold"},
    {"Albertus Medium", "Algiers-Medium"},
    {"AntiqOlive      ", "AntiqueOlive-Regular"},
    {"AntiqOlive    Bd", "AntiqueOlive-Bold"},
    {"AntiqOlive    It", "AntiqueOlive-Italic"},
    {"Antique Olive", "AntiqueOlive-Regular"},
    {"Antique Olive Bold", "AntiqueOlive-Bold"},
    {"Antique Olive Italic", "AntiqueOlive-Italic"},
    {"Arial", "NimbusSansNo2-Regular"},
    {"Arial           ", "NimbusSansNo2-Regular"},
    {"Arial         Bd", "NimbusSansNo2-Bold"},
    {"Arial         It", "NimbusSansNo2-Italic"},
    {"Arial       BdIt", "NimbusSansNo2-BoldItalic"},
    {"Arial Bold", "NimbusSansNo2-Bold"},
    {"Arial Bold Italic", "NimbusSansNo2-BoldItalic"},
    {"Arial Italic", "NimbusSansNo2-Italic"},
    {"CG Omega", "URWClassico-Regular"},
    {"CG Omega        ", "URWClassico-Regular"},
    {"CG Omega      Bd", "URWClassico-Bold"},
    {"CG Omega      It", "URWClassico-Italic"},
    {"CG Omega    BdIt", "URWClassico-BoldItalic"},
    {"CG Omega Bold", "URWClassico-Bold"},
    {"CG Omega Bold Italic", "URWClassico-BoldItalic"},
    {"CG Omega Italic", "URWClassico-Italic"},
    {"CG Times", "NimbusRomanNo4-Regular"},
    {"CG Times        ", "NimbusRomanNo4-Regular"},
    {"CG Times      Bd", "NimbusRomanNo4-Bold"},
    {"CG Times      It", "NimbusRomanNo4-Italic"},
    {"CG Times    BdIt", "NimbusRomanNo4-BoldItalic"},
    {"CG Times Bold", "NimbusRomanNo4-Bold"},
    {"CG Times Bold Italic", "NimbusRomanNo4-BoldItalic"},
    {"CG Times Italic", "NimbusRomanNo4-Italic"},
    {"Clarendon   CdBd", "URWClarendonCondensed-Bold"},
    {"Clarendon Condensed", "URWClarendonCondensed-Bold"},
    {"Coronet", "URWCorsica-Regular"},
    {"Coronet         ", "URWCorsica-Regular"},
    {"Courier", "NimbusMono-Regular"},
    {"Courier         ", "NimbusMono-Regular"},
    {"Courier       Bd", "NimbusMono-Bold"},
    {"Courier       It", "NimbusMono-Italic"},
    {"Courier     BdIt", "NimbusMono-BoldItalic"},
    {"Courier Bold", "NimbusMono-Bold"},
    {"Courier Bold Italic", "NimbusMono-BoldItalic"},
    {"Courier Bold Oblique", "NimbusMonoPS-BoldItalic"},
    {"Courier Italic", "NimbusMono-Italic"},
    {"Courier Oblique", "NimbusMonoPS-Italic"},
    {"Garamond     Hlb", "Garamond-Halbfett"},
    {"Garamond    Krsv", "Garamond-Kursiv"},
    {"Garamond Antiqua", "Garamond-Antiqua"},
    {"Garamond Halbfett", "Garamond-Halbfett"},
    {"Garamond Halbfett Kursiv", "Garamond-KursivHalbfett"},
    {"Garamond KrsvHlb", "Garamond-KursivHalbfett"},
    {"Garamond Kursiv", "Garamond-Kursiv"},
    {"Helvetica", "NimbusSans-Regular"},
    {"Helvetica Bold", "NimbusSans-Bold"},
    {"Helvetica Bold Oblique", "NimbusSans-BoldOblique"},
    {"Helvetica Narrow", "NimbusSansNarrow-Regular"},
    {"Helvetica Narrow Bold", "NimbusSansNarrow-Bold"},
    {"Helvetica Narrow Bold Oblique", "NimbusSansNarrow-BdOblique"},
    {"Helvetica Narrow Oblique", "NimbusSansNarrow-Oblique"},
    {"Helvetica Oblique", "NimbusSans-Oblique"},
    {"ITC Avant Garde Gothic Book", "URWGothic-Book"},
    {"ITC Avant Garde Gothic Book Oblique", "URWGothic-BookOblique"},
    {"ITC Avant Garde Gothic Demi", "URWGothic-Demi"},
    {"ITC Avant Garde Gothic Demi Oblique", "URWGothic-DemiOblique"},
    {"ITC Bookman Demi", "URWBookman-Demi"},
    {"ITC Bookman Demi Italic", "URWBookman-DemiItalic"},
    {"ITC Bookman Light", "URWBookman-Light"},
    {"ITC Bookman Light Italic", "URWBookman-LightItalic"},
    {"ITC Zapf Chancery Medium Italic", "URWChancery-MediumItalic"},
    {"ITC Zapf Dingbats", "Dingbats"},
    {"Letter Gothic", "LetterGothic-Regular"},
    {"Letter Gothic Bold", "LetterGothic-Bold"},
    {"Letter Gothic Italic", "LetterGothic-Italic"},
    {"LetterGothic    ", "LetterGothic-Regular"},
    {"LetterGothic  Bd", "LetterGothic-Bold"},
    {"LetterGothic  It", "LetterGothic-Italic"},
    {"Marigold", "Mauritius-Regular"},
    {"Marigold        ", "Mauritius-Regular"},
    {"New Century Schoolbook Bold", "URWCentury-Bold"},
    {"New Century Schoolbook Bold Italic", "URWCentury-BdIta"},
    {"New Century Schoolbook Italic", "URWCentury-Italic"},
    {"New Century Schoolbook Roman", "URWCentury-Roman"},
    {"Palatino", "URWPalladio-Roman"},
    {"Palatino Bold", "URWPalladio-Bold"},
    {"Palatino Bold Italic", "URWPalladio-BoldItalic"},
    {"Palatino Italic", "URWPalladio-Italic"},
    {"Symbol", "Symbols"},
    {"Symbol          ", "Symbols"},
    {"TimeNewRmn      ", "NimbusRomanNo9-Regular"},
    {"TimeNewRmn    Bd", "NimbusRomanNo9-Bold"},
    {"TimeNewRmn    It", "NimbusRomanNo9-Italic"},
    {"TimeNewRmn  BdIt", "NimbusRomanNo9-BoldItalic"},
    {"Times Bold", "NimbusRoman-Bold"},
    {"Times Bold Italic", "NimbusRoman-BoldItalic"},
    {"Times Italic", "NimbusRoman-Italic"},
    {"Times New Roman", "NimbusRomanNo9-Regular"},
    {"Times New Roman Bold", "NimbusRomanNo9-Bold"},
    {"Times New Roman Bold Italic", "NimbusRomanNo9-BoldItalic"},
    {"Times New Roman Italic", "NimbusRomanNo9-Italic"},
    {"Times Roman", "NimbusRoman-Regular"},
    {"TimesNewRmn     ", "NimbusRomanNo9-Regular"},
    {"TimesNewRmn   Bd", "NimbusRomanNo9-Bold"},
    {"TimesNewRmn   It", "NimbusRomanNo9-Italic"},
    {"TimesNewRmn BdIt", "NimbusRomanNo9-BoldItalic"},
    {"Univers       Bd", "URWClassicSans-Bold"},
    {"Univers       Md", "URWClassicSans-Regular"},
    {"Univers     BdIt", "URWClassicSans-BoldItalic"},
    {"Univers     CdBt", "URWClassicSansCond-Bold"},
    {"Univers     CdMd", "URWClassicSansCond-Regular"},
    {"Univers     MdIt", "URWClassicSans-RegularIt"},
    {"Univers   CdBdIt", "URWClassicSansCond-BdItalic"},
    {"Univers   CdMdIt", "URWClassicSansCond-Italic"},
    {"Univers Bold", "URWClassicSans-Bold"},
    {"Univers Bold Condensed", "URWClassicSansCond-Bold"},
    {"Univers Bold Condensed Italic", "URWClassicSansCond-BdItalic"},
    {"Univers Bold Italic", "URWClassicSans-BoldItalic"},
    {"Univers Medium", "URWClassicSans-Regular"},
    {"Univers Medium Condensed", "URWClassicSansCond-Regular"},
    {"Univers Medium Condensed Italic", "URWClassicSansCond-Italic"},
    {"Univers Medium Italic", "URWClassicSans-RegularIt"},
    {"Wingdings", "URWDings"},
    {"Wingdings       ", "URWDings"},
};

}  // namespace ResidentFonts

namespace {

// The errors thrown here carry this text as their place, with a single backslash at run time; the
// tests compare it literally.
constexpr const char* kPlace = "pclfonts\\pclfonts";

// Gives null for an unknown name. The comparison is exact, byte by byte, so case, trailing spaces
// and embedded zero bytes all count.
const ResidentFonts::FontRecord* findFont(std::string_view name) {
    using ResidentFonts::FontRecord;
    const FontRecord* end = ResidentFonts::kFonts + ResidentFonts::kFontCount;
    // Bisection relies on kFonts being ascending under string_view comparison; a record out of
    // order could be missed although it is in the table.
    const FontRecord* it = std::lower_bound(ResidentFonts::kFonts, end, name,
                                            [](const FontRecord& r, std::string_view n) { return r.name < n; });
    // For a missing name lower_bound stops at the next greater record or at the end, so the end
    // must be ruled out before the record is read, and the name compared after that.
    return it != end && it->name == name ? it : nullptr;
}

// The result points into the static table, so the caller has nothing to free.
const ResidentFonts::AliasRecord* findAlias(std::string_view name) {
    using ResidentFonts::AliasRecord;
    const AliasRecord* end = ResidentFonts::kAliases + ResidentFonts::kAliasCount;
    // A string sorts before any longer one that begins with it, and a space sorts before letters.
    // Hence the rows run "Arial", then the name padded to 16 characters, then the padded form
    // ending in "Bd", then "Arial Bold". A new alias has to be inserted by this rule.
    const AliasRecord* it = std::lower_bound(ResidentFonts::kAliases, end, name,
                                             [](const AliasRecord& r, std::string_view n) { return r.alias < n; });
    // Searching for "Courie" stops at "Courier", the first alias not less than it; this comparison
    // turns that near hit into null.
    return it != end && it->alias == name ? it : nullptr;
}

}  // namespace

// The order of the checks decides the error: an unknown name reports font not found even when the
// factory is null, and a null factory is reported only for a known name. The caller's stream keeps
// its old value when one of the checks throws.
void openResidentFont(KPL::shared_ptr<KPL::IInputStream>& stream, KPL::IKPLClassFactory* factory,
                      std::string_view name) {
    const ResidentFonts::FontRecord* font = findFont(name);
    if (!font) {
        // Aliases are followed for one step only. "Courier Oblique" leads to
        // "NimbusMonoPS-Italic", which is then looked up in kFonts; an alias naming another alias
        // would end as font not found. Because kFonts is asked first, a real font name wins over
        // an equal alias.
        if (const ResidentFonts::AliasRecord* alias = findAlias(name)) font = findFont(alias->font);
    }
    if (!font) KPL_THROW(KPL::KPL_ERR_FONT_NOT_FOUND, kPlace);
    // The size is passed on as int32_t, so a value above 2147483647 would turn negative; it is
    // refused here together with a missing factory and a record without data.
    if (!factory || !font->data || font->size == 0 || font->size > uint32_t(INT32_MAX))
        KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    // The stream reads the record's compressed bytes, and the check above guarantees that the cast
    // keeps the size unchanged.
    KPL::shared_ptr<KPL::IInputStream> packed =
        KPL::IInputStream::createFromMemory(factory, font->data, int32_t(font->size), false, false);
    // A memory stream that could not be made is reported with the same code as bad arguments,
    // before the inflating stream is built on it.
    if (!packed) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    // This is the only assignment to the output parameter. Reading from the result yields the
    // inflated font, while the packed stream serves as its source.
    stream = KPL::IInputStream::createFromFlateCompressed(factory, packed, false);
}

}  // namespace TulnOrvo
