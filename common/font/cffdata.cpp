// The standard strings of CFF (SID 0 to 390) and the predefined charsets.
#include <algorithm>
#include <array>
#include <cstring>

#include "cfffont.h"

namespace CFFData {

namespace {

// Maps between CFF string identifiers, glyph names and character codes using fixed tables. An SID
// is simply an index into the string table, so going from SID to text is a bounds check and a
// load, while the reverse runs a binary search over a second array of SIDs ordered by text, built
// on first use. The charset tables and the standard encoding hold or compute SIDs too, so their
// results can be passed to standardString for a name. Reordering the strings would therefore
// change every one of these mappings at once.
constexpr const char* kStandardStrings[kStandardStringCount] = {
    ".notdef", "space", "exclam", "quotedbl", "numbersign", "dollar", "percent", "ampersand", "quoteright",
    "parenleft", "parenright", "asterisk", "plus", "comma", "hyphen", "period", "slash", "zero", "one", "two",
    "three", "four", "five", "six", "seven", "eight", "nine", "colon", "semicolon", "less", "equal", "greater",
    "question", "at", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R", "S",
    "T", "U", "V", "W", "X", "Y", "Z", "bracketleft", "backslash", "bracketright", "asciicircum", "underscore",
    "quoteleft", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r", "s", "t",
    "u", "v", "w", "x", "y", "z", "braceleft", "bar", "braceright", "asciitilde", "exclamdown", "cent", "sterling",
    "fraction", "yen", "florin", "section", "currency", "quotesingle", "quotedblleft", "guillemotleft",
    "guilsinglleft", "guilsinglright", "fi", "fl", "endash", "dagger", "daggerdbl", "periodcentered", "paragraph",
    "bullet", "quotesinglbase", "quotedblbase", "quotedblright", "guillemotright", "ellipsis", "perthousand",
    "questiondown", "grave", "acute", "circumflex", "tilde", "macron", "breve", "dotaccent", "dieresis", "ring",
    "cedilla", "hungarumlaut", "ogonek", "caron", "emdash", "AE", "ordfeminine", "Lslash", "Oslash", "OE",
    "ordmasculine", "ae", "dotlessi", "lslash", "oslash", "oe", "germandbls", "onesuperior", "logicalnot", "mu",
    "trademark", "Eth", "onehalf", "plusminus", "Thorn", "onequarter", "divide", "brokenbar", "degree", "thorn",
    "threequarters", "twosuperior", "registered", "minus", "eth", "multiply", "threesuperior", "copyright", "Aacute",
    "Acircumflex", "Adieresis", "Agrave", "Aring", "Atilde", "Ccedilla", "Eacute", "Ecircumflex", "Edieresis",
    "Egrave", "Iacute", "Icircumflex", "Idieresis", "Igrave", "Ntilde", "Oacute", "Ocircumflex", "Odieresis",
    "Ograve", "Otilde", "Scaron", "Uacute", "Ucircumflex", "Udieresis", "Ugrave", "Yacute", "Ydieresis", "Zcaron",
    "aacute", "acircumflex", "adieresis", "agrave", "aring", "atilde", "ccedilla", "eacute", "ecircumflex",
    "edieresis", "egrave", "iacute", "icircumflex", "idieresis", "igrave", "ntilde", "oacute", "ocircumflex",
    "odieresis", "ograve", "otilde", "scaron", "uacute", "ucircumflex", "udieresis", "ugrave", "yacute", "ydieresis",
    "zcaron", "exclamsmall", "Hungarumlautsmall", "dollaroldstyle", "dollarsuperior", "ampersandsmall", "Acutesmall",
    "parenleftsuperior", "parenrightsuperior", "twodotenleader", "onedotenleader", "zerooldstyle", "oneoldstyle",
    "twooldstyle", "threeoldstyle", "fouroldstyle", "fiveoldstyle", "sixoldstyle", "sevenoldstyle", "eightoldstyle",
    "nineoldstyle", "commasuperior", "threequartersemdash", "periodsuperior", "questionsmall", "asuperior",
    "bsuperior", "centsuperior", "dsuperior", "esuperior", "isuperior", "lsuperior", "msuperior", "nsuperior",
    "osuperior", "rsuperior", "ssuperior", "tsuperior", "ff", "ffi", "ffl", "parenleftinferior", "parenrightinferior",
    "Circumflexsmall", "hyphensuperior", "Gravesmall", "Asmall", "Bsmall", "Csmall", "Dsmall", "Esmall", "Fsmall",
    "Gsmall", "Hsmall", "Ismall", "Jsmall", "Ksmall", "Lsmall", "Msmall", "Nsmall", "Osmall", "Psmall", "Qsmall",
    "Rsmall", "Ssmall", "Tsmall", "Usmall", "Vsmall", "Wsmall", "Xsmall", "Ysmall", "Zsmall", "colonmonetary",
    "onefitted", "rupiah", "Tildesmall", "exclamdownsmall", "centoldstyle", "Lslashsmall", "Scaronsmall",
    "Zcaronsmall", "Dieresissmall", "Brevesmall", "Caronsmall", "Dotaccentsmall", "Macronsmall", "figuredash",
    "hypheninferior", "Ogoneksmall", "Ringsmall", "Cedillasmall", "questiondownsmall", "oneeighth", "threeeighths",
    "fiveeighths", "seveneighths", "onethird", "twothirds", "zerosuperior", "foursuperior", "fivesuperior",
    "sixsuperior", "sevensuperior", "eightsuperior", "ninesuperior", "zeroinferior", "oneinferior", "twoinferior",
    "threeinferior", "fourinferior", "fiveinferior", "sixinferior", "seveninferior", "eightinferior", "nineinferior",
    "centinferior", "dollarinferior", "periodinferior", "commainferior", "Agravesmall", "Aacutesmall",
    "Acircumflexsmall", "Atildesmall", "Adieresissmall", "Aringsmall", "AEsmall", "Ccedillasmall", "Egravesmall",
    "Eacutesmall", "Ecircumflexsmall", "Edieresissmall", "Igravesmall", "Iacutesmall", "Icircumflexsmall",
    "Idieresissmall", "Ethsmall", "Ntildesmall", "Ogravesmall", "Oacutesmall", "Ocircumflexsmall", "Otildesmall",
    "Odieresissmall", "OEsmall", "Oslashsmall", "Ugravesmall", "Uacutesmall", "Ucircumflexsmall", "Udieresissmall",
    "Yacutesmall", "Thornsmall", "Ydieresissmall", "001.000", "001.001", "001.002", "001.003", "Black", "Bold",
    "Book", "Light", "Medium", "Regular", "Roman", "Semibold",
};

// SIDs sorted by their strings, for the binary search (made once).
const std::array<uint16_t, kStandardStringCount>& sortedSIDs() {
    // A function-local static is initialised on the first call only, and C++ makes concurrent
    // first calls wait for it. The strings themselves stay in SID order; only this array of
    // indices is sorted.
    static const std::array<uint16_t, kStandardStringCount> sorted = [] {
        std::array<uint16_t, kStandardStringCount> s{};
        // Start from the identity order, so that each SID is present exactly once before the sort
        // moves them about.
        for (uint16_t i = 0; i < kStandardStringCount; ++i) s[i] = i;
        // strcmp orders by unsigned byte, as string_view::compare does in standardSID. The two
        // orders must agree, or the binary search would turn the wrong way and miss names that are
        // present. Uppercase therefore sorts before lowercase, with "Zcaron" ahead of "a".
        std::sort(s.begin(), s.end(),
                  [](uint16_t a, uint16_t b) { return std::strcmp(kStandardStrings[a], kStandardStrings[b]) < 0; });
        return s;
    }();
    // The reference stays valid until the program ends, so callers need no copy.
    return sorted;
}

}  // namespace

// Returns null for an SID beyond the table, so callers must test the result. In CFF, SIDs from 391
// upwards number the strings of the font's own String INDEX, starting with its element 0.
const char* standardString(uint16_t sid) noexcept { return sid < kStandardStringCount ? kStandardStrings[sid] : nullptr; }

// Finds the SID of a standard string by exact, case-sensitive match. The text needs no terminating
// zero, since the view carries its length.
bool standardSID(std::string_view text, uint16_t& sid) noexcept {
    const auto& sorted = sortedSIDs();
    // The candidates are the half-open range from lo up to but not including hi. With 391 strings
    // the first probe is at (0 + 391) / 2 = 195.
    size_t lo = 0, hi = sorted.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        // The whole view is compared, so a mere prefix such as "Bol" does not match "Bold".
        const int c = text.compare(kStandardStrings[sorted[mid]]);
        if (c == 0) {
            // mid is only a rank in the sorted order; the SID is the value stored there.
            sid = sorted[mid];
            return true;
        }
        // The probe at mid is already ruled out, so both branches leave it outside the range. This
        // shrinks the range on each pass and ends the loop.
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    // On a miss sid keeps whatever the caller had in it, so only the return value tells whether it
    // is usable.
    return false;
}

// Indexed by glyph number, giving that glyph's SID. Glyph 0 is .notdef, and glyph 12 has SID 13,
// "comma". There is no end marker, so an index must be checked against 166 first.
const uint16_t kExpertCharset[166] = {
    0, 1, 229, 230, 231, 232, 233, 234, 235, 236, 237, 238, 13, 14, 15, 99, 239, 240, 241, 242, 243, 244, 245, 246,
    247, 248, 27, 28, 249, 250, 251, 252, 253, 254, 255, 256, 257, 258, 259, 260, 261, 262, 263, 264, 265, 266, 109,
    110, 267, 268, 269, 270, 271, 272, 273, 274, 275, 276, 277, 278, 279, 280, 281, 282, 283, 284, 285, 286, 287, 288,
    289, 290, 291, 292, 293, 294, 295, 296, 297, 298, 299, 300, 301, 302, 303, 304, 305, 306, 307, 308, 309, 310, 311,
    312, 313, 314, 315, 316, 317, 318, 158, 155, 163, 319, 320, 321, 322, 323, 324, 325, 326, 150, 164, 169, 327, 328,
    329, 330, 331, 332, 333, 334, 335, 336, 337, 338, 339, 340, 341, 342, 343, 344, 345, 346, 347, 348, 349, 350, 351,
    352, 353, 354, 355, 356, 357, 358, 359, 360, 361, 362, 363, 364, 365, 366, 367, 368, 369, 370, 371, 372, 373, 374,
    375, 376, 377, 378,
};

// Also indexed by glyph number, but with fewer glyphs, so positions differ from the table above:
// SID 13 is glyph 8 here and glyph 12 there. Valid indices end at 86.
const uint16_t kExpertSubsetCharset[87] = {
    0, 1, 231, 232, 235, 236, 237, 238, 13, 14, 15, 99, 239, 240, 241, 242, 243, 244, 245, 246, 247, 248, 27, 28, 249,
    250, 251, 253, 254, 255, 256, 257, 258, 259, 260, 261, 262, 263, 264, 265, 266, 109, 110, 267, 268, 269, 270, 272,
    300, 301, 302, 305, 314, 315, 158, 155, 163, 320, 321, 322, 323, 324, 325, 326, 150, 164, 169, 327, 328, 329, 330,
    331, 332, 333, 334, 335, 336, 337, 338, 339, 340, 341, 342, 343, 344, 345, 346,
};

// Gives the SID that the Adobe standard encoding assigns to a character code. Codes outside the
// known ranges, negative ones included, give 0.
uint16_t standardEncodingSID(int32_t code) noexcept {
    // The printable ASCII codes follow the string table without gaps: 32 gives SID 1 (space), 65
    // gives 34 (A) and 126 gives 95 (asciitilde).
    if (code >= 32 && code <= 126) return uint16_t(code - 31);
    // A stretch of consecutive codes, both ends included, whose SIDs are consecutive too; sid
    // belongs to first.
    struct Run {
        int32_t first, last;
        uint16_t sid;
    };
    // Only the codes have gaps. The SIDs carry on from run to run, so 161 to 175 take 96 to 110
    // and 177 goes on with 111.
    static constexpr Run kRuns[] = {{161, 175, 96}, {177, 180, 111}, {182, 189, 115}, {191, 191, 123},
                                    {193, 200, 124}, {202, 203, 132}, {205, 208, 134}, {225, 225, 138},
                                    {227, 227, 139}, {232, 235, 140}, {241, 241, 144}, {245, 245, 145},
                                    {248, 251, 146}};
    // The runs do not overlap, so at most one matches. Code 200 lies in the run starting at 193
    // and gives 124 + 7 = 131, "dieresis".
    for (const Run& r : kRuns)
        if (code >= r.first && code <= r.last) return uint16_t(r.sid + (code - r.first));
    // SID 0 is .notdef, which none of the encoded codes yields, so 0 can be read as "not encoded".
    return 0;
}

}  // namespace CFFData
