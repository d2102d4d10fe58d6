// "MRQEmulateFont": a stand-in for a simple PDF font that is not embedded and
// that nothing installed replaces. One of four emulation fonts of the
// "PXOFonts" resources is blended to the weight the font descriptor (or the
// font's name) asks for and given the PDF font's widths, so the text keeps
// its layout. The substitution procedure calls it under stopped: any error
// here ends in Helvetica.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domadapter.h"
#include "kplhash.h"
#include "pdfcontent.h"
#include "pdfread.h"
#include "vmcore.h"
#include "vmnames.h"

namespace KPL {

namespace {

// The emulation fonts' glyphs, in the order of their places in Widths.
constexpr const char* kGlyphList =
    ".notdef space breve dotaccent ring hungarumlaut ogonek caron dotlessi fraction fi fl Lslash lslash Zcaron "
    "zcaron exclam quotedbl numbersign dollar percent ampersand quotesingle parenleft parenright asterisk plus "
    "comma hyphen period slash zero one two three four five six seven eight nine colon semicolon less equal "
    "greater question at A B C D E F G H I J K L M N O P Q R S T U V W X Y Z bracketleft backslash bracketright "
    "asciicircum underscore grave a b c d e f g h i j k l m n o p q r s t u v w x y z braceleft bar braceright "
    "asciitilde Euro quotesinglbase florin quotedblbase ellipsis dagger daggerdbl circumflex perthousand Scaron "
    "guilsinglleft OE quoteleft quoteright quotedblleft quotedblright bullet endash emdash tilde trademark scaron "
    "guilsinglright oe Ydieresis uni00A0 exclamdown cent sterling currency yen brokenbar section dieresis "
    "copyright ordfeminine guillemotleft logicalnot minus registered macron degree plusminus twosuperior "
    "threesuperior acute mu paragraph periodcentered cedilla onesuperior ordmasculine guillemotright onequarter "
    "onehalf threequarters questiondown Agrave Aacute Acircumflex Atilde Adieresis Aring AE Ccedilla Egrave "
    "Eacute Ecircumflex Edieresis Igrave Iacute Icircumflex Idieresis Eth Ntilde Ograve Oacute Ocircumflex "
    "Otilde Odieresis multiply Oslash Ugrave Uacute Ucircumflex Udieresis Yacute Thorn germandbls agrave aacute "
    "acircumflex atilde adieresis aring ae ccedilla egrave eacute ecircumflex edieresis igrave iacute icircumflex "
    "idieresis eth ntilde ograve oacute ocircumflex otilde odieresis divide oslash ugrave uacute ucircumflex "
    "udieresis yacute thorn ydieresis AEsmall Aacutesmall Abreve Abrevesmall Acircumflexsmall Adieresissmall "
    "Agravesmall Aogonek Aogoneksmall Aringsmall Asmall Atildesmall Bsmall Cacute Cacutesmall Ccaron Ccaronsmall "
    "Ccedillasmall Csmall Dcaron Dcroat Dcroatsmall Dsmall Eacutesmall Ecaron Ecaronsmall Ecircumflexsmall "
    "Edieresissmall Egravesmall Eogonek Eogoneksmall Esmall Ethsmall FF FFI FFIsmall FFL FFLsmall FFsmall FI "
    "FIsmall FL FLsmall Fsmall Gsmall Hsmall Iacutesmall Icircumflexsmall Idieresissmall Idotaccent Igravesmall "
    "Ismall Jalt Jsmall Ksmall Lacute Lacutesmall Lcaron Lcaronsmall Lslashsmall Lsmall Msmall Nacute "
    "Nacutesmall Ncaron Ncaronsmall Nsmall Ntildesmall OEsmall Oacutesmall Ocircumflexsmall Odieresissmall "
    "Ogravesmall Ohungarumlaut Ohungarumlautsmall Oslashsmall Osmall Otildesmall Psmall Qsmall Racute "
    "Racutesmall Rcaron Rcaronsmall Rsmall SS SSsmall Sacute Sacutesmall Scaronsmall Scommaaccent "
    "Scommaaccentsmall Ssmall Tcaron Tcaronsmall Tcommaaccent Tcommaaccentsmall Thornsmall Tsmall Uacutesmall "
    "Ucircumflexsmall Udieresissmall Ugravesmall Uhungarumlaut Uhungarumlautsmall Uring Uringsmall Usmall "
    "Vsmall Wacute Wcircumflex Wdieresis Wgrave Wsmall Xsmall Yacutesmall Ycircumflex Ydieresissmall Ygrave "
    "Ysmall Zacute Zacutesmall Zcaronsmall Zsmall abreve ampersandsmall aogonek asuperior bsuperior cacute "
    "ccaron centinferior centoldstyle centsuperior colonmonetary commaaccent commainferior commasuperior dcaron "
    "dcroat dollaralt dollarinferior dollaroldstyle dollarsuperior dsuperior ecaron eightalt eightinferior "
    "eightoldstyle eightsuperior eogonek esuperior exclamdownsmall exclamsmall ff ffi ffl figuredash fivealt "
    "fiveeighths fiveinferior fiveoldstyle fivesuperior fj fouralt fourinferior fouroldstyle foursuperior "
    "hypheninferior hyphensuperior isuperior lacute lcaron longdbls longsi longsl lsuperior msuperior nacute "
    "ncaron ninealt nineinferior nineoldstyle ninesuperior nsuperior onealt onealtfitted onedotenleader "
    "oneeighth onefitted oneinferior oneoldstyle onethird oogonek osuperior parenleftinferior parenleftsuperior "
    "parenrightinferior parenrightsuperior periodinferior periodsuperior questiondownsmall questionsmall "
    "quotealtdblleft quotealtleft racute rcaron rsuperior rupiah sacute scommaaccent sevenalt seveneighths "
    "seveninferior sevenoldstyle sevensuperior sixalt sixinferior sixoldstyle sixsuperior slong ssuperior st "
    "sterlingalt tcaron tcommaaccent threealt threeeighths threeinferior threeoldstyle threequartersemdash "
    "tsuperior twoalt twodotenleader twoinferior twooldstyle twothirds uhungarumlaut uring wacute wcircumflex "
    "wdieresis wgrave ycircumflex ygrave zacute zeroalt zeroinferior zerooldstyle zerosuperior Gravesmall "
    "Acutesmall Circumflexsmall Tildesmall Ringsmall Caronsmall Hungarumlautsmall Brevesmall Dotaccentsmall "
    "Macronsmall Ogoneksmall Cedillasmall Dieresissmall";

// The name is a view into kGlyphList, which lives as long as the program, so nothing is copied.
// The position is the glyph's place in that list and also its index in EmulateStep::widths:
// .notdef is 0, space is 1.
struct GlyphEntry {
    std::string_view name;
    int position;
};

// The list sorted by name (byte order), for binary search.
const std::vector<GlyphEntry>& sortedGlyphs() {
    // Built on the first call and then shared by later ones.
    static const std::vector<GlyphEntry> sorted = [] {
        std::vector<GlyphEntry> v;
        std::string_view all(kGlyphList);
        size_t at = 0;
        while (at < all.size()) {
            size_t end = all.find(' ', at);
            if (end == std::string_view::npos) end = all.size();
            // The position is taken from the size before the push, so it keeps the list order that
            // the sort below destroys.
            v.push_back({all.substr(at, end - at), int(v.size())});
            at = end + 1;
        }
        std::sort(v.begin(), v.end(), [](const GlyphEntry& a, const GlyphEntry& b) { return a.name < b.name; });
        return v;
    }();
    return sorted;
}

// Ties the end of a font name to a stem weight, on the same scale as StemV. Several rows can match
// one name, so weightFromFontName decides by length, not by the order of the rows.
struct WeightRow {
    int weight;
    const char* suffix;
};
constexpr WeightRow kWeights[49] = {
    {40, "UL"},          {40, "ULt"},        {40, "UltraLight"}, {40, "Ultralight"}, {50, "XL"},
    {50, "EL"},          {50, "Xlt"},        {50, "ExLt"},       {50, "ExtraLight"}, {50, "Extralight"},
    {60, "Lt"},          {60, "Light"},      {75, "SM"},         {75, "SMd"},        {75, "SeMd"},
    {75, "SemiMedium"},  {75, "Semimedium"}, {90, "Md"},         {90, "Rg"},         {90, "Medium"},
    {90, "Regular"},     {90, "Roman"},      {90, "Normal"},     {100, "Bk"},        {100, "Book"},
    {110, "SB"},         {110, "SBd"},       {110, "SeBd"},      {110, "Semi"},      {110, "SemiBold"},
    {110, "Semibold"},   {120, "DB"},        {120, "DBd"},       {120, "DeBd"},      {120, "Demi"},
    {120, "DemiBold"},   {120, "Demibold"},  {130, "Bd"},        {130, "Bold"},      {140, "Heavy"},
    {160, "EB"},         {160, "XB"},        {160, "ExtraBold"}, {160, "Extrabold"}, {180, "UB"},
    {180, "UltraBold"},  {180, "Ultrabold"}, {200, "Bk"},        {200, "Black"},
};
// Endings that say nothing about weight but can hide one that does; they are cut off before
// kWeights is searched.
constexpr const char* kStyleSuffixes[6] = {"BT", "It", "Italic", "Ob", "Oblique", "MT"};

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The size of the widths array, which is indexed by glyph position without a further check. It
// must not be smaller than the number of names in kGlyphList, so the two have to be changed
// together.
constexpr int kGlyphCount = 494;

// The step record. Its frame is named after definefont.
struct EmulateStep {
    int32_t stage;
    VmValue font;      // the new font dictionary G (counted)
    VmValue baseFont;  // the BaseFont name
    float stem;
    float widths[kGlyphCount];
    int32_t caseKind;  // 0 normal, 1 all capitals, 2 small capitals
    VmValue name;      // the emulated font's name
    char chosen[32];   // the emulation font's name
    float low, high;   // its design range
    // A program of the step runs: the dictionary-stack depth and VM mode it
    // started from, for an error to put back (it begins a dictionary and
    // sets global VM, and ends both only when it ends).
    bool programRunning;
    uint32_t dictDepth;
    int global;
};

// Runs the program on the stack; its state is noted first.
int runProgram(VmContext* ctx, EmulateStep* r) {
    r->programRunning = true;
    r->dictDepth = ctx->ddepth;
    r->global = ctx->allocMode ? 1 : 0;
    return opExec(ctx, nullptr);
}

// A null dictionary reads as one without the key, so the callers need no separate path for a font
// that has no descriptor.
VmValue dictValue(VmContext* ctx, PdfFile* pf, VmDict* d, int sysName) {
    return d ? pdfDictGetResolved(ctx, pf, d, sysName) : VM_EMPTY;
}

// A value read from a document and let go of at the end of the scope.
struct Held {
    VmContext* ctx;
    VmValue v;
    Held(VmContext* c, VmValue value) : ctx(c), v(vmIsCode(value) ? VM_EMPTY : value) {}
    ~Held() {
        if (vmIsHeap(v)) objRelease(ctx, v);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

// A number that is not positive is still written to out, with false as the result; another type
// leaves out untouched. stageZero ignores the result, which works because emulatedStem tests the
// stems for being above 0 itself.
bool positiveNumber(VmValue v, float* out) {
    if (!vmIsNumber(v)) return false;
    *out = objToFloat(v);
    return *out > 0;
}

// The view points at the name's own text, so it must not be used after that name is gone.
std::string_view nameView(VmValue v) { return std::string_view(nameText(v), nameLength(v)); }

VmDict* dictOrNull(VmValue v) { return vmIsType(v, VT_DICT) ? vmDictOf(v) : nullptr; }

// A new array of reals (global VM), or null.
VmArray* realArray(VmContext* ctx, const float* values, int count) {
    VmArray* a = vmNewArray(ctx, count, 1);
    if (!a) return nullptr;
    for (int i = 0; i < count; ++i) {
        VmReal* r = vmNewReal(ctx, values[i]);
        if (!r) {
            objRelease(ctx, vmVal(a));
            return nullptr;
        }
        a->elems[i] = vmVal(r);
    }
    return a;
}

}  // namespace

// Returns 0 when the name gives no hint, and also for names of 128 characters or more. The
// comparison is case-sensitive: "Bold" counts and "bold" does not.
int weightFromFontName(std::string_view name) {
    if (name.size() >= 128) return 0;
    // A subset tag: Name+ABCDEF.
    if (name.size() > 8 && name[name.size() - 7] == '+') name = name.substr(0, name.size() - 7);
    // The passes repeat because endings can be stacked in an order other than the table's.
    // "Sample-BoldItalicMT" loses "MT" at the end of the first pass and "Italic" in the second;
    // the third finds nothing and ends the loop, leaving "Sample-Bold".
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (const char* s : kStyleSuffixes) {
            const std::string_view suffix(s);
            // Strictly longer, so that a name is never cut down to nothing.
            if (name.size() > suffix.size() && endsWith(name, suffix)) {
                name.remove_suffix(suffix.size());
                stripped = true;
            }
        }
    }
    int weight = 0;
    size_t longest = 0;
    for (const WeightRow& row : kWeights) {
        const std::string_view suffix(row.suffix);
        // The longest match wins: "Sample-SemiBold" ends in both "Bold" (130) and "SemiBold" (110)
        // and gets 110. Between matches of equal length the earlier row stays.
        if (suffix.size() > longest && endsWith(name, suffix)) {
            weight = row.weight;
            longest = suffix.size();
        }
    }
    return weight;
}

// Returns -1 for a glyph the emulation fonts do not have. The search relies on sortedGlyphs using
// the same byte order as the comparison here.
int emulationGlyphPosition(std::string_view glyph) {
    const auto& v = sortedGlyphs();
    auto it = std::lower_bound(v.begin(), v.end(), glyph,
                               [](const GlyphEntry& e, std::string_view g) { return e.name < g; });
    return it != v.end() && it->name == glyph ? it->position : -1;
}

int emulationGlyphCount() { return int(sortedGlyphs().size()); }

// Settles on one stem from the descriptor and the font name. The descriptor's stems come first,
// then its FontWeight, then the weight from the name, and 75 if all of these are missing.
float emulatedStem(const EmulatedFontMetrics& m, int nameWeight, bool preferDescriptor) {
    float s = 0;
    if (m.haveDescriptor) {
        const bool v = m.stemV > 0, h = m.stemH > 0;
        // With both stems present their mean is used: 80 and 60 give 70.
        if (v && h)
            s = (m.stemV + m.stemH) * 0.5f;
        else if (v)
            s = m.stemV;
        else if (h)
            s = m.stemH;
        // FontWeight counts only when there is no usable stem. It is scaled so that 400 gives 90,
        // the weight of "Regular" in kWeights; 700 gives 157.5.
        if (s == 0 && m.haveFontWeight) s = m.fontWeight / 400.0f * 90.0f;
    }
    const float n = float(nameWeight);
    // Without a stem the name decides. With one, the name overrides it only when the two clearly
    // disagree and the descriptor is not preferred: stem 80 with name weight 130 gives 130, and
    // 120 with 60 gives 60, but 100 with 110 stays 100.
    if (s <= 0)
        s = n;
    else if (!preferDescriptor && n > 0 && ((s < 110 && n > 110) || (s > 90 && n < 90)))
        s = n;
    if (s <= 0) s = 75;
    return s;
}

// Maps a stem to a place on the font's weight axis, 0 at low and 1 at high. For the range 64 to
// 178 a stem of 121 gives 57 / 114 = 0.5. The range must not be empty, as its length is the
// divisor.
float emulatedWeightPosition(float stem, float low, float high) {
    float x = (stem - low) / (high - low);
    // Written as a negation so that a NaN also ends as 0.
    if (!(x > 0)) x = 0;
    // Values above 1 extrapolate past the heaviest design, up to a limit: for the range 25 to 135
    // a stem of 200 gives 1.59 and is cut to 1.4.
    if (x > 1.4f) x = 1.4f;
    return x;
}

namespace {

// Tests the Flags bits of the PDF font descriptor: 8 is script, 2 serif and 64 italic. Script is
// tested first and takes the italic face whatever the other bits say. The range set with each name
// belongs to that font and feeds emulatedWeightPosition, so name and range must change together.
void chooseEmulationFont(EmulateStep* r, int32_t flags, bool italicAngle) {
    const char* name;
    if (flags & 8) {
        name = "ZIZoded-Italic";
        r->low = 25, r->high = 135;
    } else {
        const bool italic = (flags & 64) || italicAngle;
        if (flags & 2) {
            name = italic ? "ZIZoded-Italic" : "ZIZoded";
            r->low = 25, r->high = 135;
        } else {
            name = italic ? "RIRova-Oblique" : "RIRova";
            r->low = 64, r->high = 178;
        }
    }
    std::snprintf(r->chosen, sizeof r->chosen, "%s", name);
}

// The names a base encoding may be; any other name is StandardEncoding.
bool knownEncoding(VmValue name) {
    static const char* const kNames[] = {"ExpertEncoding",   "ExpertSubsetEncoding", "ISOLatin1Encoding",
                                         "MacRomanEncoding", "MacExpertEncoding",    "StandardEncoding",
                                         "WinAnsiEncoding",  "NotDefEncoding"};
    for (const char* n : kNames)
        if (nameView(name) == n) return true;
    return false;
}

// Leaves the encoding name on the operand stack and hands back findencoding in next. The step
// returns that value to be executed, and stageOne then finds the encoding array on the stack.
int stageZero(VmContext* ctx, EmulateStep* r, PdfFile* pf, VmDict* F, VmDict* D, VmValue* next) {
    const VmValue base = dictValue(ctx, pf, F, SN_BaseFont);
    if (!vmIsName(base) || nameLength(base) == 0) {
        if (vmIsHeap(base)) objRelease(ctx, base);
        return E_typecheck;
    }
    // Stored at once, so that emulateFontCleanup releases it on every later error.
    r->baseFont = base;
    EmulatedFontMetrics m{};
    if (D) {
        m.haveDescriptor = true;
        Held v(ctx, dictValue(ctx, pf, D, SN_StemV)), h(ctx, dictValue(ctx, pf, D, SN_StemH));
        Held w(ctx, dictValue(ctx, pf, D, SN_FontWeight));
        positiveNumber(v.v, &m.stemV);
        positiveNumber(h.v, &m.stemH);
        if (vmIsNumber(w.v)) {
            m.haveFontWeight = true;
            m.fontWeight = objToFloat(w.v);
        }
    }
    // Only the presence of the variable counts; its value is not looked at.
    const bool prefer = std::getenv("Q_EMUFONT_PREFER_FONTDESCRIPTOR_METRICS_OVER_FONTNAME_WEIGHT") != nullptr;
    r->stem = emulatedStem(m, weightFromFontName(nameView(base)), prefer);
    // The base encoding, found by findencoding.
    Held enc(ctx, dictValue(ctx, pf, F, SN_Encoding));
    VmValue e = enc.v;
    Held baseEnc(ctx, vmIsType(e, VT_DICT) ? dictValue(ctx, pf, vmDictOf(e), SN_BaseEncoding) : VM_EMPTY);
    // A dictionary is replaced by its BaseEncoding. If it has none, e is empty here and
    // StandardEncoding follows; the Differences are applied later, in stageOne.
    if (vmIsType(e, VT_DICT)) e = baseEnc.v;
    if (e == VM_EMPTY || (vmIsName(e) && !knownEncoding(e))) e = nameSystem(ctx, SN_StandardEncoding);
    // The stack needs a reference of its own, because enc and baseEnc release theirs when this
    // function returns.
    if (vmIsHeap(e)) objAddRef(e);
    if (int err = vmPush(ctx, e)) {
        if (vmIsHeap(e)) objRelease(ctx, e);
        return err;
    }
    *next = dictGetSysName(ctx, ctx->g->systemdict, SN_findencoding);
    return *next == VM_EMPTY ? E_undefined : 0;
}

// Needs the 256-element array that findencoding left on the stack. It goes from code to glyph name
// to position to fill the widths, then chooses the font, names the result and pushes the program
// that loads it.
int stageOne(VmContext* ctx, EmulateStep* r, PdfFile* pf, VmDict* F, VmDict* D) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue table = vmArg(ctx, 0);
    if (!vmIsType(table, VT_ARRAY) || vmObj(table)->length != 256) return E_typecheck;
    VmValue codes[256];
    for (int c = 0; c < 256; ++c) codes[c] = objArrayGet(vmArr(table), c);
    // Names are not counted: the copy outlives the popped array.
    vmPop(ctx, 1);
    Held enc(ctx, dictValue(ctx, pf, F, SN_Encoding));
    if (vmIsType(enc.v, VT_DICT)) {
        Held diffs(ctx, dictValue(ctx, pf, vmDictOf(enc.v), SN_Differences));
        if (vmIsType(diffs.v, VT_ARRAY)) {
            // An integer sets the current code, and each name takes that code and moves on by one.
            // [65 /A /B 97 /a] sets codes 65, 66 and 97. The range is tested only when a name is
            // stored, so a stray number without a name after it does no harm.
            int64_t c = 0;
            VmArray* a = vmArr(diffs.v);
            for (int64_t i = 0; i < a->h.length; ++i) {
                const VmValue el = objArrayGet(a, i);
                if (vmIsInt(el)) {
                    c = vmIntOf(el);
                } else if (vmIsName(el)) {
                    if (c < 0 || c > 255) return E_rangecheck;
                    codes[c++] = el;
                } else {
                    ++c;
                }
            }
        }
    }
    float missing = 500;
    Held mw(ctx, dictValue(ctx, pf, D, SN_MissingWidth));
    if (vmIsNumber(mw.v)) missing = objToFloat(mw.v);
    // Each glyph starts with the missing width, so those the PDF font does not mention still have
    // a defined one. Without a descriptor that is 500.
    for (float& w : r->widths) w = missing;
    Held first(ctx, dictValue(ctx, pf, F, SN_FirstChar));
    // FirstChar is required even if Widths turns out not to be an array. Being non-negative, it
    // keeps the index into codes below from falling under 0.
    if (!vmIsInt(first.v) || vmIntOf(first.v) < 0) return E_typecheck;
    const int64_t firstChar = vmIntOf(first.v);
    Held widths(ctx, dictValue(ctx, pf, F, SN_Widths));
    if (vmIsType(widths.v, VT_ARRAY)) {
        VmArray* a = vmArr(widths.v);
        for (int64_t j = 0; j < a->h.length; ++j) {
            const int64_t code = firstChar + j;
            if (code > 255) break;
            Held el(ctx, pdfResolve(ctx, pf, objArrayGet(a, j)));
            // An entry that is not a number, or a code without a glyph name, is skipped and the
            // glyph keeps its width. With FirstChar 32, entry 33 belongs to code 65; if that is
            // /A, its width goes to position 48. If two codes share a glyph, the later one wins.
            if (!vmIsNumber(el.v) || !vmIsName(codes[code])) continue;
            const int at = emulationGlyphPosition(nameView(codes[code]));
            if (at >= 0) r->widths[at] = objToFloat(el.v);
        }
    }
    int32_t flags = 0;
    bool angled = false;
    if (D) {
        Held fl(ctx, dictValue(ctx, pf, D, SN_Flags));
        // A descriptor must have integer Flags, although a font with no descriptor at all is
        // accepted with flags 0.
        if (!vmIsInt(fl.v)) return E_undefined;
        flags = vmIntOf(fl.v);
        Held angle(ctx, dictValue(ctx, pf, D, SN_ItalicAngle));
        angled = vmIsNumber(angle.v) && objToFloat(angle.v) != 0;
    }
    chooseEmulationFont(r, flags, angled);
    // Small capitals win if both bits are set.
    r->caseKind = (flags & 0x20000) ? 2 : (flags & 0x10000) ? 1 : 0;
    // One name for each distinct base name, stem, case and widths.
    uint64_t h = 0;
    const uint64_t baseValue = uint64_t(r->baseFont);
    hashData64(&baseValue, 8, &h);
    hashData64(&r->stem, 4, &h);
    hashData64(&r->caseKind, 4, &h);
    hashData64(r->widths, uint32_t(sizeof r->widths), &h);
    char name[160];
    // The font name in front keeps upright and italic results apart, since the choice of font is
    // not part of the hash.
    const int length = std::snprintf(name, sizeof name, "%s-%llx", r->chosen, static_cast<unsigned long long>(h));
    if (length < 0 || length >= 128) return E_rangecheck;
    r->name = nameFromCString(ctx, name);
    // The font program runs with definefont and closefile of its own: it
    // leaves its dictionary above a second file object on the same file.
    char program[512];
    // The doubled percent signs are for snprintf; the program itself reads %resource%. The file
    // opened first stays on the stack under the font dictionary, and stageTwo reads the
    // charstrings through it.
    const int size = std::snprintf(program, sizeof program,
                                   "currentglobal true setglobal\n3 dict begin\n    /Global exch def"
                                   "    /definefont { exch } def\n    /closefile { flushfile } def\n"
                                   "    (%%resource%%PXOFonts/%s) (r) file\n"
                                   "    (%%resource%%PXOFonts/%s) (r) file cvx exec\n    Global setglobal\nend\n",
                                   r->chosen, r->chosen);
    if (size < 0 || size >= 512) return E_rangecheck;
    VmString* s = vmNewStringFrom(ctx, program, size_t(size), 0);
    if (!s) return E_VMerror;
    // The string must be executable for opExec to run it as a program.
    const VmValue text = objSetAttributes(ctx, vmVal(s), A_EXEC, 0);
    if (int e = vmPush(ctx, text)) {
        objRelease(ctx, text);
        return e;
    }
    return 0;
}

}  // namespace

// Turns the font's numeric glyph references into real charstrings. On entry CharStrings maps names
// to identifiers and Subrs in Private is a number; FontFile and FontOffset say where the data
// lies. On success both hold strings and the two file keys are gone, so a second call on the same
// font fails. After an error G may be partly converted and must not be used.
int loadEmulatedCharStrings(VmContext* ctx, VmDict* G) {
    const VmValue file = dictGetSysName(ctx, G, SN_FontFile), offset = dictGetSysName(ctx, G, SN_FontOffset);
    if (!vmIsType(file, VT_FILE) || !vmIsInt(offset) || vmIntOf(offset) < 0) return E_invalidfont;
    const int64_t base = vmIntOf(offset);
    uint8_t head[104];
    if (fileSeek(ctx, vmFileOf(file), base) || fileReadBytes(ctx, file, head, 104)) return E_invalidfont;
    if (std::memcmp(head, "hoff", 4) != 0 || head[4] != 0 || (head[5] != 1 && head[5] != 2)) return E_invalidfont;
    // The count is stored high byte first, so the bytes 1 and 2 mean 258.
    const int n = (head[6] << 8) | head[7];
    // All identifiers come first, two bytes each, followed by all offsets, four bytes each. With n
    // = 3 the identifiers fill bytes 0 to 5 and the offsets bytes 6 to 17.
    std::vector<uint8_t> index(size_t(n) * 6);
    if (n && fileReadBytes(ctx, file, index.data(), int32_t(index.size()))) return E_invalidfont;
    // The map keeps one reference to each string until releaseAll. Every place that stores a
    // string adds its own, so the final release is right on success and on failure.
    std::unordered_map<uint32_t, VmValue> entries;  // counted strings by identifier
    uint32_t largest = 0;
    auto releaseAll = [&] {
        for (auto& [id, s] : entries) objRelease(ctx, s);
    };
    for (int i = 0; i < n; ++i) {
        const uint8_t* idp = index.data() + 2 * i;
        const uint8_t* op = index.data() + 2 * size_t(n) + 4 * i;
        const uint32_t id = uint32_t(idp[0] << 8 | idp[1]);
        const uint32_t at = uint32_t(op[0]) << 24 | uint32_t(op[1]) << 16 | uint32_t(op[2]) << 8 | op[3];
        uint8_t len[2];
        // Offsets count from the start of the header, not of the file. Each string begins with a
        // two-byte length, and 0 gives an empty string.
        if (fileSeek(ctx, vmFileOf(file), base + at) || fileReadBytes(ctx, file, len, 2)) {
            releaseAll();
            return E_invalidfont;
        }
        const int32_t L = len[0] << 8 | len[1];
        VmString* s = vmNewString(ctx, L, 1);
        if (!s) {
            releaseAll();
            return E_VMerror;
        }
        if (L && fileReadBytes(ctx, file, s->chars, L)) {
            objRelease(ctx, vmVal(s));
            releaseAll();
            return E_invalidfont;
        }
        auto [it, fresh] = entries.emplace(id, vmVal(s));
        if (!fresh) objRelease(ctx, vmVal(s));  // the first entry of an identifier holds
        largest = std::max(largest, id);
    }
    int e = 0;
    // Glyph names to their charstrings.
    const VmValue old = dictGetSysName(ctx, G, SN_CharStrings);
    VmDict* charStrings = nullptr;
    if (!vmIsType(old, VT_DICT)) e = E_typecheck;
    if (!e) {
        // A new dictionary is filled while the old one is read, so the storage being walked does
        // not change under the loop.
        VmDictStorage* st = vmDictOf(old)->storage;
        charStrings = vmNewDict(ctx, st->count ? st->count : 1, 1);
        if (!charStrings) e = E_VMerror;
        for (uint32_t i = 0; !e && i < st->capacity; ++i) {
            const VmValue k = st->keys[i], v = st->values[i];
            // Unused slots of the storage are passed over.
            if (k == VM_EMPTY || k == 0) continue;
            if (!vmIsName(k) || !vmIsInt(v)) {
                e = E_typecheck;
                break;
            }
            auto it = vmIntOf(v) >= 0 ? entries.find(uint32_t(vmIntOf(v))) : entries.end();
            if (it == entries.end()) {
                e = E_invalidfont;
                break;
            }
            // The added reference goes to the dictionary. Callers here treat dictPut and
            // dictPutSysName as taking it whatever they return, which is why a failed put is not
            // followed by a release of the value.
            objAddRef(it->second);
            e = dictPut(ctx, charStrings, k, it->second);
        }
        if (!e) {
            e = dictPutSysName(ctx, G, SN_CharStrings, vmVal(charStrings));
            // Handed over to G, so the release below applies only when the loop failed.
            charStrings = nullptr;
        }
        if (charStrings) objRelease(ctx, vmVal(charStrings));
    }
    // The subroutines: identifiers from Subrs up to the largest.
    const VmValue priv = dictGetSysName(ctx, G, SN_Private);
    if (!e && !vmIsType(priv, VT_DICT)) e = E_invalidfont;
    // priv is known to be a dictionary only while e is 0.
    const VmValue subrs = e ? VM_NULL : dictGetSysName(ctx, vmDictOf(priv), SN_Subrs);
    if (!e && (!vmIsInt(subrs) || vmIntOf(subrs) < 0)) e = E_invalidfont;
    // Subrs may be at most one past the largest identifier, which means no subroutines; anything
    // higher would make the count negative.
    if (!e && int64_t(largest) + 1 < vmIntOf(subrs)) e = E_invalidfont;
    if (!e) {
        // With Subrs 500 and a largest identifier of 519 there are 20 subroutines, and subroutine
        // 0 is string 500. Every identifier in between must exist, because subroutines are called
        // by index and a gap cannot be left.
        const int64_t S = vmIntOf(subrs), count = n ? int64_t(largest) - S + 1 : 0;
        VmArray* a = vmNewArray(ctx, count > 0 ? count : 0, 1);
        if (!a) e = E_VMerror;
        for (int64_t i = 0; !e && i < count; ++i) {
            auto it = entries.find(uint32_t(S + i));
            if (it == entries.end()) {
                e = E_invalidfont;
                break;
            }
            objAddRef(it->second);
            a->elems[i] = it->second;
        }
        if (a && e) objRelease(ctx, vmVal(a));
        if (a && !e) e = dictPutSysName(ctx, vmDictOf(priv), SN_Subrs, vmVal(a));
    }
    releaseAll();
    if (e) return e;
    // Removed only after everything has succeeded; the strings are in memory and the file is no
    // longer needed.
    dictUndef(ctx, G, nameSystem(ctx, SN_FontFile));
    dictUndef(ctx, G, nameSystem(ctx, SN_FontOffset));
    return 0;
}

namespace {

// Fixes the font at one weight. Values in Blend come as one number per master design and are
// interpolated with x into plain numbers in G and its Private dictionary; then the PDF font's
// widths, the case and the new name are added.
int blendEmulatedFont(VmContext* ctx, VmDict* G, const EmulateStep* r) {
    const float x = emulatedWeightPosition(r->stem, r->low, r->high);
    VmDict* blend = dictOrNull(dictGetSysName(ctx, G, SN_Blend));
    if (!blend) return E_invalidfont;
    const VmValue box = dictGetSysName(ctx, blend, SN_FontBBox);
    if (!vmIsType(box, VT_ARRAY) || vmObj(box)->length != 4) return E_invalidfont;
    float a[4], b[4];
    for (int i = 0; i < 4; ++i) {
        float m[4];
        const VmValue c = objArrayGet(vmArr(box), i);
        if (!vmIsType(c, VT_ARRAY) || !objArrayToFloats(c, m, 4)) return E_invalidfont;
        // Masters 0 and 1 are the light and heavy end of one pair, 2 and 3 of the other. At x =
        // 0.5 the values 10 and 30 give 20.
        a[i] = m[0] + (m[1] - m[0]) * x;
        b[i] = m[2] + (m[3] - m[2]) * x;
    }
    const float blended[4] = {std::min(a[0], b[0]), std::max(a[1], b[1]), std::min(a[2], b[2]),
                              std::max(a[3], b[3])};
    VmArray* bbox = realArray(ctx, blended, 4);
    if (!bbox) return E_VMerror;
    if (int e = dictPutSysName(ctx, G, SN_FontBBox, vmVal(bbox))) return e;
    VmDict* priv = dictOrNull(dictGetSysName(ctx, G, SN_Private));
    VmDict* blendPriv = dictOrNull(dictGetSysName(ctx, blend, SN_Private));
    if (!priv || !blendPriv) return E_invalidfont;
    static const int kKeys[6] = {SN_BlueValues, SN_OtherBlues, SN_StdHW, SN_StdVW, SN_StemSnapH, SN_StemSnapV};
    // All six keys must be present as arrays, or the font is refused. Of each element only the
    // first two masters are used: [60 140] at x = 0.25 gives 80. An empty array stays empty.
    for (int key : kKeys) {
        const VmValue v = dictGetSysName(ctx, blendPriv, key);
        if (!vmIsType(v, VT_ARRAY)) return E_invalidfont;
        const int64_t count = vmObj(v)->length;
        std::vector<float> values(static_cast<size_t>(count));
        for (int64_t i = 0; i < count; ++i) {
            const VmValue el = objArrayGet(vmArr(v), i);
            float m[2];
            if (!vmIsType(el, VT_ARRAY) || vmObj(el)->length < 2 || !objGetFloat(objArrayGet(vmArr(el), 0), &m[0]) ||
                !objGetFloat(objArrayGet(vmArr(el), 1), &m[1]))
                return E_invalidfont;
            values[size_t(i)] = m[0] + (m[1] - m[0]) * x;
        }
        VmArray* out = realArray(ctx, values.data(), int(count));
        if (!out) return E_VMerror;
        if (int e = dictPutSysName(ctx, priv, key, vmVal(out))) return e;
    }
    VmArray* widths = realArray(ctx, r->widths, kGlyphCount);
    if (!widths) return E_VMerror;
    if (int e = dictPutSysName(ctx, G, SN_Widths, vmVal(widths))) return e;
    if (int e = dictPutSysName(ctx, G, SN_dollar_Case, vmInt(r->caseKind))) return e;
    const VmValue weights = dictGetSysName(ctx, G, SN_Weights);
    if (!vmIsType(weights, VT_ARRAY) || vmObj(weights)->length < 1) return E_invalidfont;
    VmReal* wx = vmNewReal(ctx, x);
    if (!wx) return E_VMerror;
    VmArray* wa = vmArr(weights);
    // The old element is released before it is overwritten, as the array owns it. The array is
    // changed in place, so the rest of Weights stays as the font program set it.
    objRelease(ctx, wa->elems[0]);
    wa->elems[0] = vmVal(wx);
    return dictPutSysName(ctx, G, SN_OriginalFontName, r->name);
}

// Gives the new font a descriptor of its own. Entries that are missing or not numbers are left out
// without an error; only a failure to allocate or store ends the copy.
int copyEmulatedFontDescriptor(VmContext* ctx, VmDict* G, PdfFile* pf, VmDict* D) {
    VmDict* copy = vmNewDict(ctx, 10, 1);
    if (!copy) return E_VMerror;
    static const int kKeys[9] = {SN_Flags,     SN_ItalicAngle, SN_Ascent, SN_Descent, SN_Leading,
                                 SN_CapHeight, SN_XHeight,     SN_StemV,  SN_StemH};
    int e = 0;
    for (int key : kKeys) {
        Held v(ctx, dictValue(ctx, pf, D, key));
        if (!vmIsNumber(v.v)) continue;
        // v releases the document's value at the end of each turn, so the new dictionary gets a
        // separate copy.
        const VmValue c = objDeepCopy(ctx, v.v);
        if (vmIsCode(c)) {
            e = int(c);
            break;
        }
        if ((e = dictPutSysName(ctx, copy, key, c))) break;
    }
    Held box(ctx, dictValue(ctx, pf, D, SN_FontBBox));
    if (!e && vmIsType(box.v, VT_ARRAY) && vmObj(box.v)->length == 4) {
        float values[4];
        bool numbers = true;
        for (int i = 0; i < 4 && numbers; ++i) {
            // Elements may be references to other objects and are resolved one by one. A single
            // one that is not a number drops the whole box, not just that edge.
            Held el(ctx, pdfResolve(ctx, pf, objArrayGet(vmArr(box.v), i)));
            numbers = vmIsNumber(el.v);
            if (numbers) values[i] = objToFloat(el.v);
        }
        if (numbers) {
            VmArray* a = realArray(ctx, values, 4);
            e = a ? dictPutSysName(ctx, copy, SN_FontBBox, vmVal(a)) : E_VMerror;
        }
    }
    if (e) {
        objRelease(ctx, vmVal(copy));
        return e;
    }
    return dictPutSysName(ctx, G, SN_FontDescriptor, vmVal(copy));
}

// Expects the font dictionary on top of the stack and the open file below it. The order matters:
// the charstrings are read through FontFile, so that key must be in place first, and the font is
// defined only when it is complete.
int stageTwo(VmContext* ctx, EmulateStep* r, PdfFile* pf, VmDict* D) {
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    const VmValue g = vmArg(ctx, 0), file = vmArg(ctx, 1);
    if (!vmIsType(g, VT_DICT) || !vmIsType(file, VT_FILE)) return E_typecheck;
    // Both values get a reference before the pop gives up the stack's. The one for the font stays
    // in the record until cleanup; the one for the file goes to G with FontFile.
    objAddRef(g);
    r->font = g;
    objAddRef(file);
    vmPop(ctx, 2);
    VmDict* G = vmDictOf(g);
    if (int e = dictPutSysName(ctx, G, SN_FontFile, file)) return e;
    if (int e = loadEmulatedCharStrings(ctx, G)) return e;
    if (int e = blendEmulatedFont(ctx, G, r)) return e;
    if (D)
        if (int e = copyEmulatedFontDescriptor(ctx, G, pf, D)) return e;
    static const char kDefine[] =
        "currentglobal true setglobal\n2 dict begin\n    /Global exch def    definefont pop    Global setglobal\nend\n";
    VmString* s = vmNewStringFrom(ctx, kDefine, sizeof kDefine - 1, 0);
    if (!s) return E_VMerror;
    // Room for all four pushes is made at once, so none of them can fail halfway and leave a part
    // of the operands behind.
    if (ctx->top + 4 > ctx->limit && !vmGrowOperandStack(ctx, 4)) {
        objRelease(ctx, vmVal(s));
        return ctx->growError;
    }
    // The name is pushed twice: definefont uses up one together with the font, and the program
    // pops the font it returns. The other name stays on the stack as the result of the operator.
    vmPush(ctx, r->name);
    vmPush(ctx, r->name);
    objAddRef(g);
    vmPush(ctx, g);
    vmPush(ctx, objSetAttributes(ctx, vmVal(s), A_EXEC, 0));
    return 0;
}

// Entered once at the start and again after each procedure or program it started. The font and its
// descriptor are looked up afresh each time, since D is only borrowed from descriptor, which lets
// go of it at every return.
VmValue emulateFontFetch(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<EmulateStep>(f);
    PdfContentState* cs = pdfCurrentState(ctx);
    PdfFile* pf = cs ? pdfStateFile(cs) : nullptr;
    const VmValue font = pdfLoadingFontDict(ctx);
    if (!pf || !font || font == VM_NULL) return VmValue(E_undefined);
    if (!vmIsType(font, VT_DICT)) return VmValue(E_typecheck);
    VmDict* F = vmDictOf(font);
    Held descriptor(ctx, dictValue(ctx, pf, F, SN_FontDescriptor));
    VmDict* D = dictOrNull(descriptor.v);
    r->programRunning = false;  // it ended by itself
    switch (r->stage) {
    case 0: {
        VmValue next = VM_NULL;
        if (int e = stageZero(ctx, r, pf, F, D, &next)) return VmValue(e);
        r->stage = 1;
        return next;
    }
    case 1:
        if (int e = stageOne(ctx, r, pf, F, D)) return VmValue(e);
        r->stage = 2;
        return VmValue(runProgram(ctx, r));
    case 2:
        if (int e = stageTwo(ctx, r, pf, D)) return VmValue(e);
        // Set before the program starts, so that the next entry finds stage 3 and ends, leaving
        // the font's name on the stack.
        r->stage = 3;
        return VmValue(runProgram(ctx, r));
    case 3: return 0;
    default: return VmValue(E_rangecheck);
    }
}

// Runs for a normal end as well as for an error. Code 2 keeps the record as it is; otherwise the
// references are given back and the fields set to VM_NULL, so they no longer name released values.
int emulateFontCleanup(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* r = vmFrameDataAs<EmulateStep>(f);
    if (r->programRunning) {
        // Unwound inside a program (a missing emulation font, say): the
        // substitution goes on with the dictionaries and VM mode it had.
        dictStackPopTo(f->ctx, r->dictDepth);
        pdfSetVMGlobal(f->ctx, r->global);
        r->programRunning = false;
    }
    objRelease(f->ctx, r->font);
    r->font = VM_NULL;
    if (vmIsHeap(r->baseFont)) objRelease(f->ctx, r->baseFont);
    r->baseFont = VM_NULL;
    return 1;
}

// Takes no operands: the font comes from pdfLoadingFontDict. The frame is pushed first and the
// record prepared before VM_PUSHED is returned, so the first entry finds stage 0 and no program
// running, and a cleanup finds no stray references.
int opEmulateFont(VmContext* ctx, VmOperator*) {
    VmFrame* f = vmPushFrameNamed(ctx, emulateFontFetch, emulateFontCleanup, 0, SN_definefont, sizeof(EmulateStep));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* r = vmFrameDataAs<EmulateStep>(f);
    std::memset(r, 0, sizeof *r);
    r->font = VM_NULL;
    r->baseFont = VM_NULL;
    r->name = VM_NULL;
    return VM_PUSHED;
}

}  // namespace

bool registerEmulateFontOperator(VmContext* ctx) {
    return vmDefineHostOperator(ctx, "MRQEmulateFont", opEmulateFont, VM_NULL) == 0;
}

}  // namespace KPL
