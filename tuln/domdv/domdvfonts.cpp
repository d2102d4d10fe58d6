// DOM fonts from interpreter fonts. The program is read as the show loop
// reads it: FreeType indices for sfnt-read data (TrueType, OpenType, bare
// CFF, embedded Type 1 files), glyph names for Type 1 charstrings. Whatever
// cannot become an OpenType font gives null, and its glyphs stay paths.
#include "domdvfonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_CID_H
#include FT_ADVANCES_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string_view>
#include <map>

#include "cfffont.h"
#include "pdfobjects.h"
#include "domclassids.h"
#include "domdvdevice.h"
#include "domdvfontcommon.h"
#include "domdvfontkinds.h"
#include "domglyphs.h"
#include "domdvtruetype.h"
#include "fontprivate.h"
#include "fonts.h"
#include "kplhash.h"
#include "fontsetup.h"
#include "glyphnames.h"
#include "kplerror.h"
#include "kplsession.h"
#include "kplstreamclasses.h"
#include "kpltempstore.h"
#include "kplbuffer.h"
#include "orvojob.h"
#include "type1font.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

using Bytes = std::vector<uint8_t>;

std::string domFontName(const std::string& name) {
    std::string n = name;
    bool subset = false;
    normaliseFontName(n, subset, "Unnamed", true);
    return n;
}

// One FreeType face over bytes the caller keeps.
struct CFace {
    FT_Face face = nullptr;
    CFace(FT_Library library, const Bytes& bytes) {
        if (library && FT_New_Memory_Face(library, bytes.data(), FT_Long(bytes.size()), 0, &face)) face = nullptr;
    }
    ~CFace() {
        if (face) FT_Done_Face(face);
    }
};

std::string glyphNameOf(FT_Face face, FT_UInt g) {
    char name[128] = {0};
    if (!FT_HAS_GLYPH_NAMES(face) || FT_Get_Glyph_Name(face, g, name, sizeof name)) return {};
    return name;
}

// The tables of a bare CFF program from what FreeType reads of it.
// The glyphs a bare CFF program holds (its CharStrings count); 0 when it cannot be read.
uint16_t cffGlyphCount(IKPLClassFactory* factory, const std::vector<uint8_t>& cff) {
    try {
        CCFFFont font(factory);
        font.init(TulnOrvo::IPDFString::create(std::string_view(reinterpret_cast<const char*>(cff.data()), cff.size()),
                                               false, false));
        return font.isInitialised() ? font.getNumGlyphs() : 0;
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        return 0;
    }
}

FontSetUp::CFFFacts factsOf(FT_Face face, const std::string& name) {
    FontSetUp::CFFFacts facts;
    facts.unitsPerEm = face->units_per_EM ? face->units_per_EM : 1000;
    const auto clamp16 = [](FT_Pos v) { return int16_t(std::max<FT_Pos>(-32768, std::min<FT_Pos>(32767, v))); };
    facts.bbox[0] = clamp16(face->bbox.xMin), facts.bbox[1] = clamp16(face->bbox.yMin);
    facts.bbox[2] = clamp16(face->bbox.xMax), facts.bbox[3] = clamp16(face->bbox.yMax);
    const FT_Long n = std::min<FT_Long>(face->num_glyphs, 0xFFFF);
    facts.advances.resize(size_t(n), 0);
    std::map<uint32_t, uint16_t> seen;
    // FreeType takes CIDs for the glyphs of a bare CID-keyed program: glyph g's advance is that of
    // its CID (the advance of CID g would give the wrapped font the widths of other glyphs).
    FT_Bool cidKeyed = 0;
    if (FT_Get_CID_Is_Internally_CID_Keyed(face, &cidKeyed)) cidKeyed = 0;
    for (FT_Long g = 0; g < n; ++g) {
        FT_Fixed advance = 0;
        FT_UInt selector = FT_UInt(g);
        if (cidKeyed) {
            FT_UInt cid = 0;
            if (FT_Get_CID_From_Glyph_Index(face, FT_UInt(g), &cid)) continue;
            selector = cid;
        }
        if (!FT_Get_Advance(face, selector, FT_LOAD_NO_SCALE, &advance))
            facts.advances[size_t(g)] = uint16_t(std::max<FT_Fixed>(0, std::min<FT_Fixed>(0xFFFF, advance)));
        uint32_t u = 0;
        const std::string glyphName = glyphNameOf(face, FT_UInt(g));
        if (!glyphName.empty() && glyphNameToUnicode(KPLSysString(glyphName), u, true, false, true, false))
            seen.emplace(u, uint16_t(g));
    }
    facts.unicodes.assign(seen.begin(), seen.end());
    facts.postScriptName = domFontName(name);
    return facts;
}

// The Unicode values of a face's glyphs: glyph names first, then the Unicode character map.
void fillUnicodes(FT_Face face, CDomDvFont& out) {
    const FT_Long n = std::min<FT_Long>(face->num_glyphs, 0xFFFF);
    out.unicodes.assign(size_t(n), 0);
    out.advances.assign(size_t(n), 0.0f);
    const double em = face->units_per_EM ? double(face->units_per_EM) : 1000.0;
    for (FT_Long g = 0; g < n; ++g) {
        FT_Fixed a = 0;
        if (!FT_Get_Advance(face, FT_UInt(g), FT_LOAD_NO_SCALE, &a)) out.advances[size_t(g)] = float(double(a) / em);
    }
    for (FT_Long g = 0; g < n && FT_HAS_GLYPH_NAMES(face); ++g) {
        uint32_t u = 0;
        const std::string name = glyphNameOf(face, FT_UInt(g));
        if (!name.empty() && glyphNameToUnicode(KPLSysString(name), u, true, true, true, true) && u <= 0xFFFF &&
            (u < 0xD800 || u > 0xDFFF))
            out.unicodes[size_t(g)] = char16_t(u);
    }
    if (FT_Select_Charmap(face, FT_ENCODING_UNICODE)) return;
    FT_UInt g = 0;
    for (FT_ULong c = FT_Get_First_Char(face, &g); g != 0; c = FT_Get_Next_Char(face, c, &g))
        if (g < out.unicodes.size() && !out.unicodes[g] && c <= 0xFFFF && (c < 0xD800 || c > 0xDFFF))
            out.unicodes[g] = char16_t(c);
}

Bytes writtenCFF(CCFFFont& font, IKPLClassFactory* factory) {
    shared_ptr<CIORAMemoryStream> sink = CIORAMemoryStream::create(factory);
    font.write(shared_ptr<IOutputStream>(sink));
    return Bytes(sink->data(), sink->data() + sink->size());
}

// The converted program of a Type 1 font, and its glyph names by CFF glyph.
Bytes convertType1(const CType1Program& program, IKPLClassFactory* factory, std::vector<std::string>& names) {
    CCFFFont cff(factory);
    Type1::convertToCFF(program, cff);
    names.clear();
    for (const auto& n : cff.getGlyphNames()) names.push_back(n ? std::string(n->getStringRef()) : std::string());
    return writtenCFF(cff, factory);
}

// The numbers of a dictionary's array (at most limit of them), or false when it is no array of numbers.
bool numbers(VmValue v, std::vector<double>& out, int64_t limit) {
    out.clear();
    if (!vmIsType(v, VT_ARRAY) || vmArr(v)->h.length > limit) return false;
    for (int64_t i = 0; i < vmArr(v)->h.length; ++i) {
        float x = 0;
        if (!objGetFloat(vmArr(v)->elems[i], &x) || !std::isfinite(x)) return false;
        out.push_back(x);
    }
    return true;
}

std::string textOf(VmValue v) {
    if (vmIsType(v, VT_STRING)) return std::string(reinterpret_cast<const char*>(vmStr(v)->chars), size_t(vmStr(v)->h.length));
    if (vmIsName(v)) return std::string(nameText(v));
    return {};
}

// The values of a Type 1 font dictionary that its converted program carries: the box, FontInfo and the Private hints. Without them a substitute's program has a box of zeros.
void dictionaryValues(VmContext* ctx, VmDict* font, CType1Program& p) {
    std::vector<double> v;
    if (numbers(dictGetSysName(ctx, font, SN_FontBBox), v, 4) && v.size() == 4) std::copy(v.begin(), v.end(), p.fontBBox);
    float x = 0;
    if (objGetFloat(dictGetSysName(ctx, font, SN_PaintType), &x) && (x == 0 || x == 2)) p.paintType = int32_t(x);
    if (objGetFloat(dictGetSysName(ctx, font, SN_StrokeWidth), &x) && std::isfinite(x) && x >= 0) p.strokeWidth = x;
    const VmValue info = dictGetSysName(ctx, font, SN_FontInfo);
    if (vmIsType(info, VT_DICT)) {
        VmDict* i = vmDictOf(info);
        p.version = textOf(dictGetSysName(ctx, i, SN_version));
        p.notice = textOf(dictGetSysName(ctx, i, SN_Notice));
        p.copyright = textOf(dictGetSysName(ctx, i, SN_Copyright));
        p.fullName = textOf(dictGetSysName(ctx, i, SN_FullName));
        p.familyName = textOf(dictGetSysName(ctx, i, SN_FamilyName));
        p.weight = textOf(dictGetSysName(ctx, i, SN_Weight));
        if (objGetFloat(dictGetSysName(ctx, i, SN_ItalicAngle), &x) && std::isfinite(x)) p.italicAngle = x;
        if (objGetFloat(dictGetSysName(ctx, i, SN_UnderlinePosition), &x) && std::isfinite(x)) p.underlinePosition = x;
        if (objGetFloat(dictGetSysName(ctx, i, SN_UnderlineThickness), &x) && std::isfinite(x)) p.underlineThickness = x;
        p.isFixedPitch = dictGetSysName(ctx, i, SN_isFixedPitch) == VM_TRUE;
    }
    const VmValue priv = dictGetSysName(ctx, font, SN_Private);
    if (!vmIsType(priv, VT_DICT)) return;
    VmDict* pd = vmDictOf(priv);
    const struct {
        int key;
        std::vector<double>* field;
        int64_t limit;
    } arrays[] = {{SN_BlueValues, &p.blueValues, 14},       {SN_OtherBlues, &p.otherBlues, 10},
                  {SN_FamilyBlues, &p.familyBlues, 14},     {SN_FamilyOtherBlues, &p.familyOtherBlues, 10},
                  {SN_StemSnapH, &p.stemSnapH, 12},         {SN_StemSnapV, &p.stemSnapV, 12}};
    for (const auto& a : arrays)
        if (!numbers(dictGetSysName(ctx, pd, a.key), *a.field, a.limit)) a.field->clear();
    const struct {
        int key;
        double* field;
    } values[] = {{SN_BlueScale, &p.blueScale}, {SN_BlueShift, &p.blueShift}, {SN_BlueFuzz, &p.blueFuzz},
                  {SN_ExpansionFactor, &p.expansionFactor}};
    for (const auto& e : values)
        if (objGetFloat(dictGetSysName(ctx, pd, e.key), &x) && std::isfinite(x) && x >= 0) *e.field = x;
    // StdHW and StdVW are arrays of one value.
    if (numbers(dictGetSysName(ctx, pd, SN_StdHW), v, 1) && v.size() == 1 && v[0] >= 0) p.stdHW = v[0];
    if (numbers(dictGetSysName(ctx, pd, SN_StdVW), v, 1) && v.size() == 1 && v[0] >= 0) p.stdVW = v[0];
    p.forceBold = dictGetSysName(ctx, pd, SN_ForceBold) == VM_TRUE;
    if (objGetFloat(dictGetSysName(ctx, pd, SN_LanguageGroup), &x) && (x == 0 || x == 1)) p.languageGroup = int32_t(x);
}

// The Type 1 program held in interpreter memory (CharStrings, Subrs, lenIV) with its dictionary's values.
bool programFromMemory(VmContext* ctx, FontRec* f, CType1Program& p) {
    const FontData* d = f->data;
    if (!vmIsType(d->charStrings, VT_DICT)) return false;
    const VmValue name = dictGetSysName(ctx, f->dict, SN_FontName);
    if (vmIsName(name)) p.fontName = nameText(name);
    if (f->dict) dictionaryValues(ctx, f->dict, p);
    // A multiple-master program converts to the instance the interpreter draws.
    p.weightVector.assign(d->weights.begin(), d->weights.end());
    p.masters = int32_t(d->weights.size());
    const VmDictStorage* st = vmDictOf(d->charStrings)->storage;
    if (!st || st->count > 65535) return false;
    for (uint32_t i = 0; i < st->capacity; ++i) {
        const VmValue k = st->keys[i], v = st->values[i];
        if (k == VM_EMPTY || k == VM_NULL || !vmIsName(k) || !vmIsType(v, VT_STRING)) continue;
        const std::string_view bytes(reinterpret_cast<const char*>(vmStr(v)->chars), size_t(vmStr(v)->h.length));
        p.charStrings.emplace_back(nameText(k), Type1::decrypt(bytes, 4330, d->lenIV));
    }
    if (vmIsType(d->subrs, VT_ARRAY)) {
        const VmArray* a = vmArr(d->subrs);
        for (int64_t i = 0; i < a->h.length && i < 65536; ++i) {
            const VmValue s = a->elems[i];
            if (!vmIsType(s, VT_STRING)) {
                p.subrs.emplace_back();
                continue;
            }
            const std::string_view bytes(reinterpret_cast<const char*>(vmStr(s)->chars), size_t(vmStr(s)->h.length));
            p.subrs.push_back(Type1::decrypt(bytes, 4330, d->lenIV));
        }
    }
    return !p.charStrings.empty();
}

// The charstrings of a Type 1 font in memory by content: every glyph's name and program.
std::string charStringsKey(VmValue charStrings) {
    const VmDictStorage* st = vmDictOf(charStrings)->storage;
    if (!st) return {};
    size_t h = st->count;
    for (uint32_t i = 0; i < st->capacity; ++i) {
        const VmValue k = st->keys[i], v = st->values[i];
        if (k == VM_EMPTY || k == VM_NULL || !vmIsName(k) || !vmIsType(v, VT_STRING)) continue;
        const size_t program = std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(vmStr(v)->chars), size_t(vmStr(v)->h.length)));
        // Order-free: the slots of equal dictionaries may differ.
        h += std::hash<std::string_view>{}(nameText(k)) * 31 + program;
    }
    return std::to_string(st->count) + ":" + std::to_string(h);
}

std::string contentKey(const Bytes& bytes) {
    const size_t h = std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return "b" + std::to_string(bytes.size()) + ":" + std::to_string(h);
}

// substituteFor: the document font's name when the program stands in for it; such a font is not
// the document's own program, and the PDF output refers to it by that name.
shared_ptr<IDOMFontOpenType> domFontOverStream(IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream,
                                               uint64_t length, const std::string& name, int32_t kind,
                                               const std::string& substituteFor) {
    if (!stream) return nullptr;
    IDOMFontOpenType::Data record;
    record.embedded = substituteFor.empty();
    record.sourceFlag1 = !substituteFor.empty();
    record.name = KPLSysString(domFontName(substituteFor.empty() ? name : substituteFor));
    record.documentFontKind = kind;
    shared_ptr<IDOMFontOpenType> font = createInstance<IDOMFontOpenType>(factory, DOMClassID::CDOMFontOpenType, &record);
    if (!font) return nullptr;
    IDOMFontSourceFromStream::Data source;
    source.stream = stream;
    source.length = length;
    shared_ptr<IDOMFontSourceFromStream> s =
        createInstance<IDOMFontSourceFromStream>(factory, DOMClassID::CDOMFontSourceFromStream, &source);
    if (!s) return nullptr;
    font->setFontSource(s);
    return font;
}

shared_ptr<IDOMFontOpenType> domFontOver(IKPLClassFactory* factory, Bytes bytes, const std::string& name, int32_t kind,
                                         const std::string& substituteFor = std::string()) {
    auto stream = IInputStream::createFromMemory(factory, bytes.data(), int32_t(bytes.size()), true, false);
    return domFontOverStream(factory, stream, bytes.size(), name, kind, substituteFor);
}

// The measures of a bare CFF program as the table makers take them, from what FreeType read of it.
CDomDvFontCommon::FontMetrics measuresOf(const FontSetUp::CFFFacts& facts) {
    CDomDvFontCommon::FontMetrics m;
    m.numGlyphs = uint16_t(facts.advances.size());
    m.unitsPerEm = facts.unitsPerEm ? facts.unitsPerEm : 1000;
    m.box[0] = facts.bbox[0], m.box[1] = facts.bbox[1];
    m.box[2] = int32_t(facts.bbox[2]) - facts.bbox[0], m.box[3] = int32_t(facts.bbox[3]) - facts.bbox[1];
    m.numberOfHMetrics = m.numGlyphs;
    uint64_t sum = 0, count = 0;
    for (const uint16_t a : facts.advances) {
        m.advanceWidthMax = std::max(m.advanceWidthMax, a);
        if (a) sum += a, ++count;
    }
    if (count) m.avgCharWidth = int16_t(std::min<uint64_t>(sum / count, 32767));
    m.xHeight = int16_t(std::min<int32_t>(facts.bbox[3], int32_t(m.unitsPerEm / 2)));
    m.capHeight = int16_t(std::min<int32_t>(facts.bbox[3], int32_t(std::min<uint32_t>(3 * m.unitsPerEm / 2, 32767))));
    return m;
}

// A bare CFF program packaged as OpenType through the session's temporary store: the program
// written into one temporary stream and read back as the "CFF " table, then the cmap of its
// characters, head, hhea, hmtx and maxp of its measures, name, OS/2 (no source OS/2 to seed it)
// and post; the package is written into a second temporary stream, which this returns.
shared_ptr<IRAInputStream> packageCFF(const shared_ptr<ISession>& session, const Bytes& program,
                                      const FontSetUp::CFFFacts& facts, const CDomDvFontCommon::FontDescription& d) {
    using namespace KPL::Font;
    const char* const kPlace = d.fontType == 9 ? "tuln\\domdv\\domdvfonttype9" : "tuln\\domdv\\domdvfonttype2";
    if (!session) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    IKPLClassFactory* factory = session->getClassFactory();
    const size_t count = facts.advances.size();
    if (!factory || count == 0 || count > 0xFFFF || program.empty() || program.size() > 0x7FFFFFFF)
        throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
    shared_ptr<IKPLTempStore> store = session->getTempStore();
    if (!store) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    shared_ptr<IRAInputStream> reader;
    shared_ptr<IOutputStream> writer;
    store->createTempStreams(reader, writer);
    if (!reader || !writer) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    writer->open();
    writer->completeWriteOrThrow(program.data(), uint32_t(program.size()));
    writer->close();
    CKPLBuffer written;
    if (!readStreamToBuffer(reader, written, 0) || written.size() != program.size())
        throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);

    const CDomDvFontCommon::FontMetrics m = measuresOf(facts);
    const uint16_t glyphs = m.numGlyphs;
    COTFPackager packager;
    auto cff = std::make_unique<TTBlobTable>(makeTag("CFF "), uint32_t(written.size()));
    cff->unpack(0, written.data(), uint32_t(written.size()));
    packager.addTable(std::move(cff));
    auto cmap = std::make_unique<TTCmapTable>();
    for (const auto& [code, glyph] : facts.unicodes)
        if (glyph < glyphs && code <= 0xFFFF) cmap->codes.emplace(code, glyph);
    if (cmap->codes.empty()) cmap->codes.emplace(0xFFFF, 0);
    if (!cmap->pack(0)) throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
    auto head = std::make_unique<TTHeadTable>();
    head->version = 0x00010000, head->magicNumber = TTHeadTable::kMagic;
    head->unitsPerEm = uint16_t(m.unitsPerEm);
    head->flags = 3;
    head->xMin = facts.bbox[0], head->yMin = facts.bbox[1], head->xMax = facts.bbox[2], head->yMax = facts.bbox[3];
    auto hhea = std::make_unique<TTHheaTable>();
    hhea->version = 0x00010000;
    hhea->ascender = facts.bbox[3], hhea->descender = facts.bbox[1];
    hhea->numberOfHMetrics = glyphs;
    hhea->advanceWidthMax = m.advanceWidthMax;
    hhea->caretSlopeRise = 1;
    auto hmtx = std::make_unique<TTHmtxTable>(glyphs, 0);
    for (uint16_t i = 0; i < glyphs; ++i) hmtx->metrics[i] = {facts.advances[i], 0};
    auto maxp = std::make_unique<TTMaxpTable>();
    maxp->version = TTMaxpTable::kVersion05, maxp->numGlyphs = glyphs;
    std::unique_ptr<TTOS2Table> os2 = CDomDvFontCommon::makeOS2Table(m, d, cmap.get(), nullptr);
    packager.addTable(std::move(cmap));
    packager.addTable(std::move(head));
    packager.addTable(std::move(hhea));
    packager.addTable(std::move(hmtx));
    packager.addTable(std::move(maxp));
    packager.addTable(CDomDvFontCommon::makeNameTable(d));
    packager.addTable(std::move(os2));
    packager.addTable(CDomDvFontCommon::newPostTable(factory, 3, d));
    return CDomDvFontCommon::writePackage(session, packager);
}

// The font library opens the font and places a glyph of it: what the
// renderer will do with every run. A font it refuses stays paths.
bool usableByTheFontLibrary(IKPLClassFactory* factory, const shared_ptr<IDOMFontOpenType>& font) {
    try {
        shared_ptr<IDOMGlyphs> probe = IDOMGlyphs::create(factory, KPLString(), 1, PointTmpl<double>(0, 0), nullptr,
                                                          font, 0, 0, CTransformMatrix<double>(), nullptr, 1.0f);
        if (!probe) return false;
        probe->setIndices(KPLSysString("0"));
        DOMGlyphDataVector records;
        probe->getGlyphs(records);
        return records.size() == 1;
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        return false;
    }
}

// The Alphabetic Presentation Forms that stand for sequences of two or more
// characters (their compatibility decompositions), sorted by the sequences;
// "st" gives U+FB05, the first of its two forms.
struct CPresentationForm {
    const char16_t* text;
    char16_t form;
};
const CPresentationForm kPresentationForms[] = {
    {u"\u0066\u0066", 0xFB00},       {u"\u0066\u0066\u0069", 0xFB03}, {u"\u0066\u0066\u006C", 0xFB04},
    {u"\u0066\u0069", 0xFB01},       {u"\u0066\u006C", 0xFB02},       {u"\u0073\u0074", 0xFB05},
    {u"\u0574\u0565", 0xFB14},       {u"\u0574\u056B", 0xFB15},       {u"\u0574\u056D", 0xFB17},
    {u"\u0574\u0576", 0xFB13},       {u"\u057E\u0576", 0xFB16},       {u"\u05D0\u05B7", 0xFB2E},
    {u"\u05D0\u05B8", 0xFB2F},       {u"\u05D0\u05BC", 0xFB30},       {u"\u05D0\u05DC", 0xFB4F},
    {u"\u05D1\u05BC", 0xFB31},       {u"\u05D1\u05BF", 0xFB4C},       {u"\u05D2\u05BC", 0xFB32},
    {u"\u05D3\u05BC", 0xFB33},       {u"\u05D4\u05BC", 0xFB34},       {u"\u05D5\u05B9", 0xFB4B},
    {u"\u05D5\u05BC", 0xFB35},       {u"\u05D6\u05BC", 0xFB36},       {u"\u05D8\u05BC", 0xFB38},
    {u"\u05D9\u05B4", 0xFB1D},       {u"\u05D9\u05BC", 0xFB39},       {u"\u05DA\u05BC", 0xFB3A},
    {u"\u05DB\u05BC", 0xFB3B},       {u"\u05DB\u05BF", 0xFB4D},       {u"\u05DC\u05BC", 0xFB3C},
    {u"\u05DE\u05BC", 0xFB3E},       {u"\u05E0\u05BC", 0xFB40},       {u"\u05E1\u05BC", 0xFB41},
    {u"\u05E3\u05BC", 0xFB43},       {u"\u05E4\u05BC", 0xFB44},       {u"\u05E4\u05BF", 0xFB4E},
    {u"\u05E6\u05BC", 0xFB46},       {u"\u05E7\u05BC", 0xFB47},       {u"\u05E8\u05BC", 0xFB48},
    {u"\u05E9\u05BC", 0xFB49},       {u"\u05E9\u05BC\u05C1", 0xFB2C}, {u"\u05E9\u05BC\u05C2", 0xFB2D},
    {u"\u05E9\u05C1", 0xFB2A},       {u"\u05E9\u05C2", 0xFB2B},       {u"\u05EA\u05BC", 0xFB4A},
    {u"\u05F2\u05B7", 0xFB1F},
};

// The one character that stands for a text of several (UTF-16BE bytes): its presentation form, or 0.
uint32_t presentationFormOf(const std::string& utf16be) {
    std::u16string text;
    for (size_t i = 0; i + 1 < utf16be.size(); i += 2)
        text += char16_t(uint8_t(utf16be[i]) << 8 | uint8_t(utf16be[i + 1]));
    const auto at = std::lower_bound(std::begin(kPresentationForms), std::end(kPresentationForms), text,
                                     [](const CPresentationForm& f, const std::u16string& t) { return f.text < t; });
    return at != std::end(kPresentationForms) && at->text == text ? at->form : 0;
}

// An embedded CID font's Unicode table: the character its document's ToUnicode map gives each CID,
// a text of several characters as the presentation form that stands for it (0 without one).
std::vector<uint32_t> embeddedCidUnicodes(const FontData* d) {
    std::vector<uint32_t> unicodes = d->sourceUnicodes;
    for (const auto& [cid, text] : d->sourceTexts)
        if (cid >= 0 && size_t(cid) < unicodes.size()) unicodes[size_t(cid)] = presentationFormOf(text);
    return unicodes;
}

// The glyph of each CID of a bare CID-keyed CFF program (its charset), and the characters of the
// CIDs whose glyphs are drawn (the document's, else a substitute's) added to unicodes.
std::vector<uint16_t> cidGlyphsOf(IKPLClassFactory* factory, const FontData* d,
                                  std::vector<std::pair<uint32_t, uint16_t>>& unicodes) {
    CCFFFont cff(factory);
    cff.init(TulnOrvo::IPDFString::create(
        std::string_view(reinterpret_cast<const char*>(d->sfnt.data()), d->sfnt.size()), false, false));
    if (!cff.isInitialised() || !cff.isCIDFont()) throwKPLError(KPL_ERR_FONT_PROCESSING, "tuln\\domdv\\domdvfonttype9", __LINE__);
    std::map<uint16_t, uint16_t> glyphToCid;
    cff.getCIDToGlyphMap(glyphToCid);
    std::vector<uint16_t> cidToGlyph = CDomDvType9Font::buildCidToGlyphMap(&glyphToCid, 0, 0, nullptr, 0);
    std::map<uint32_t, uint16_t> present(unicodes.begin(), unicodes.end());
    CDomDvType9Font::addPresentGlyphs(cff, cidToGlyph, d->substitute ? d->cidUnicodes : embeddedCidUnicodes(d), present);
    unicodes.assign(present.begin(), present.end());
    return cidToGlyph;
}

// A simple font's bare CFF program as the DOM font carries it: named as the DOM font, its Top
// DICT normalised and, when the font dictionary has a FontDescriptor, the PostScript defining it.
// Its FontMatrix stays the program's: the interpreter's FontMatrix of such a font is in em.
// A program the CFF reader cannot edit is wrapped as it is (FreeType reads more than the editor).
Bytes simpleCFFProgram(VmContext* ctx, IKPLClassFactory* factory, FontRec* f, const std::string& name) try {
    const FontData* d = f->data;
    CCFFFont cff(factory);
    cff.init(TulnOrvo::IPDFString::create(
        std::string_view(reinterpret_cast<const char*>(d->sfnt.data()), d->sfnt.size()), false, false));
    if (!cff.isInitialised() || cff.isCIDFont()) return d->sfnt;
    cff.sanitiseTopDict(false);
    cff.setFontName(IPDFName::create(factory, name));
    const VmValue descriptor = f->dict ? dictGetSysName(ctx, f->dict, SN_FontDescriptor) : VM_EMPTY;
    if (vmIsType(descriptor, VT_DICT))
        cff.setPostScriptString(IPDFString::create(CDomDvType2Font::makeFontDescriptorString(ctx, descriptor), false, false));
    return writtenCFF(cff, factory);
} catch (const IKPLError& e) {
    if (isPanic(e)) throw;
    return f->data->sfnt;
}

// What the TrueType builders take from the interpreter font.
void sourceOf(VmContext* ctx, FontRec* f, const std::string& fontName, IDomDvToUnicode* toUnicode,
              CDomDvTrueTypeSource& s) {
    const FontData* d = f->data;
    s.sfnt = d->sfnt.data();
    s.size = d->sfnt.size();
    // The interpreter took the font dictionary's sfntfileoffset already (and a program it made
    // anew from GlyphDirectory starts at 0); a value that is no offset is no font here.
    const VmValue offset = f->dict ? dictGetSysName(ctx, f->dict, SN_sfntfileoffset) : VM_EMPTY;
    if (offset != VM_EMPTY && (!vmIsInt(offset) || vmIntOf(offset) < 0 || uint64_t(vmIntOf(offset)) >= s.size))
        throwKPLError(KPL_ERR_FONT_PROCESSING, d->twoByte ? "tuln\\domdv\\domdvfonttype11" : "tuln\\domdv\\domdvfonttype42",
                      __LINE__);
    s.start = d->sfntOffset;
    s.fontName = fontName;
    s.embedded = !d->substitute;
    if (d->twoByte) {
        s.cidToGlyph = d->cidToGlyph;
        if (!d->cidOrdering.empty()) {
            s.registry = d->cidRegistry;
            s.ordering = d->cidOrdering;
            s.supplement = d->cidSupplement;
        }
        s.cmapName = d->cmapName;
        s.cidUnicodes = d->cidUnicodes;
        // An embedded font's characters come from its document: the cmap made of them tells the
        // scripts the font serves (a CJK font stays a CID font on the PDF road).
        if (s.cidUnicodes.empty() && !d->substitute) s.cidUnicodes = embeddedCidUnicodes(d);
        const OrvoDomPage* page = orvoDomPageOf(ctx);
        s.remapAllowed = page && page->remapIdentityType11;
        return;
    }
    s.codeGlyphs.assign(256, 0);
    s.codeUnicodes.assign(256, 0);
    for (int code = 0; code < 256; ++code) {
        int64_t g = 0;
        if (!d->codeToGlyph.empty()) {
            g = size_t(code) < d->codeToGlyph.size() ? d->codeToGlyph[size_t(code)] : 0;
        } else if (vmIsType(f->encoding, VT_ARRAY) && vmIsType(d->charStrings, VT_DICT)) {
            const VmValue name = fontEncodingName(ctx, f, code);
            const VmValue gi = vmIsName(name) ? dictGet(ctx, vmDictOf(d->charStrings), name) : VM_NULL;
            if (vmIsInt(gi)) g = vmIntOf(gi);
        }
        s.codeGlyphs[size_t(code)] = uint16_t(g > 0 && g <= 0xFFFF ? g : 0);
        uint32_t u = 0;
        if (toUnicode) {
            // One character, or none.
            const U32String& text = toUnicode->lookup(uint32_t(code));
            const uint32_t c = text.size() == 1 ? uint32_t(text[0]) : 0;
            if (c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF)) u = c;
        }
        if (!u && vmIsType(f->encoding, VT_ARRAY)) {
            const VmValue name = fontEncodingName(ctx, f, code);
            uint32_t v = 0;
            if (vmIsName(name) && glyphNameToUnicode(KPLSysString(nameText(name)), v, true, true, true, true)) u = v;
        }
        s.codeUnicodes[size_t(code)] = u;
    }
}

// The inputs beyond the program's bytes that shape a rebuilt font.
std::string sourceKey(const CDomDvTrueTypeSource& s) {
    auto h = [](const void* p, size_t n) {
        return std::to_string(std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(p), n)));
    };
    return h(s.codeGlyphs.data(), s.codeGlyphs.size() * 2) + ":" + h(s.codeUnicodes.data(), s.codeUnicodes.size() * 4) +
           ":" + h(s.cidToGlyph.data(), s.cidToGlyph.size() * 2) + ":" + h(s.cidUnicodes.data(), s.cidUnicodes.size() * 4) +
           ":" + s.registry + "-" + s.ordering + "-" + std::to_string(s.supplement) + ":" + s.cmapName + ":" +
           std::to_string(s.cidToGlyph.size()) + (s.embedded ? "e" : "s") + (s.remapAllowed ? "r" : "") +
           ":" + s.fontName;
}

}  // namespace

std::vector<uint8_t> cidCFFProgram(IKPLClassFactory* factory, const std::vector<uint8_t>& program,
                                   const std::string& name) try {
    CCFFFont cff(factory);
    cff.init(TulnOrvo::IPDFString::create(std::string_view(reinterpret_cast<const char*>(program.data()), program.size()),
                                          false, false));
    if (!cff.isInitialised() || !cff.isCIDFont()) return program;
    cff.setFontName(IPDFName::create(factory, name));
    cff.pushFontMatrixToFontDicts();
    return writtenCFF(cff, factory);
} catch (const IKPLError& e) {
    if (isPanic(e)) throw;
    return program;
}

void normaliseFontName(std::string& name, bool& subset, const std::string& fallback, bool removeBlanks) {
    subset = false;
    static const std::string kPrefix = "TulnEmbedded_";
    if (name.compare(0, kPrefix.size(), kPrefix) == 0) name.erase(0, kPrefix.size());
    if (name.size() > 6 && name[6] == '+' &&
        std::all_of(name.begin(), name.begin() + 6, [](char c) { return c >= 'A' && c <= 'Z'; })) {
        name.erase(0, 7);
        subset = true;
    }
    if (removeBlanks) name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
    const size_t star = name.rfind('*');
    if (star != std::string::npos && star > 0 && star + 1 < name.size() &&
        std::all_of(name.begin() + std::ptrdiff_t(star) + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        name.resize(star);
    if (name.empty()) name = fallback;
}

bool CDomDvFont::glyphFor(VmContext* ctx, FontRec* f, VmValue selector, int32_t code, uint16_t& glyph) const {
    if (mapping == eByCid) {
        glyph = code >= 0 && size_t(code) < cidMap.size() ? cidMap[size_t(code)] : 0;
        return true;
    }
    int64_t index = -1;
    if (vmIsInt(selector)) {
        index = vmIntOf(selector);
    } else if (vmIsName(selector)) {
        if (mapping == eByName) {
            auto it = byName.find(nameText(selector));
            if (it == byName.end()) it = byName.find(".notdef");
            glyph = it == byName.end() ? 0 : it->second;
            return true;
        }
        // A Type 42 program names its glyphs through CharStrings.
        const FontData* d = f->data;
        if (!vmIsType(d->charStrings, VT_DICT)) return false;
        VmValue gi = dictGet(ctx, vmDictOf(d->charStrings), selector);
        if (!vmIsInt(gi)) gi = dictGet(ctx, vmDictOf(d->charStrings), nameFromCString(ctx, ".notdef"));
        index = vmIsInt(gi) ? vmIntOf(gi) : 0;
    } else {
        return false;
    }
    if (mapping == eByName) return false;
    if (index < 0 || index > 65535) index = 0;
    if (mapping == eTable) {
        const int32_t g = size_t(index) < table.size() ? table[size_t(index)] : -1;
        glyph = uint16_t(g < 0 ? 0 : g);
        return true;
    }
    glyph = uint16_t(index < glyphCount ? index : 0);
    return true;
}

namespace {
// The selector the show loop gives a code of the record: the glyph of a
// two-byte code's CID or of a code the document mapped, else the code's name.
VmValue showSelector(VmContext* ctx, FontRec* f, int32_t code) {
    const FontData* d = f->data;
    if (d && d->twoByte) {
        int32_t gid = code;
        if (!d->cidToGlyph.empty()) gid = size_t(code) < d->cidToGlyph.size() ? d->cidToGlyph[size_t(code)] : 0;
        return vmInt(gid);
    }
    if (d && !d->codeToGlyph.empty() && size_t(code) < d->codeToGlyph.size())
        return vmInt(std::max<int32_t>(d->codeToGlyph[size_t(code)], 0));
    return fontEncodingName(ctx, f, code);
}
}  // namespace

shared_ptr<CDomDvRebuiltFont> CDomDvRebuiltFont::create(CDomDevice* device, FontRec* record,
                                                        const shared_ptr<CDomDvFont>& program) {
    if (!device || !record || !program) throwKPLError(KPL_ERR_BAD_ARGUMENTS, "tuln\\domdv\\domdvfont", __LINE__);
    shared_ptr<CDomDvRebuiltFont> out = makeObject<CDomDvRebuiltFont>();
    out->m_device = device;
    out->m_program = program;
    out->m_twoByte = record->data && record->data->twoByte;
    if (!out->m_twoByte) {
        // The glyph of every code as the record maps it: part of what makes two fonts one.
        VmContext* ctx = device->getContext();
        out->m_codeGlyphs.assign(256, -1);
        for (int32_t code = 0; code < 256 && ctx; ++code) {
            uint16_t glyph = 0;
            if (program->glyphFor(ctx, record, showSelector(ctx, record, code), code, glyph))
                out->m_codeGlyphs[size_t(code)] = glyph;
        }
    }
    return out;
}

uint64_t CDomDvRebuiltFont::computeHash() {
    uint64_t hash = 0;
    if (!m_program->font || !m_program->font->computeHash(hash))
        throwKPLError(KPL_ERR_UNDEFINED, "tuln\\domdv\\domdvfont", __LINE__);
    // The code mapping: the glyph of each code, or the CID map and table of a CID font.
    hashValue64(int32_t(m_program->mapping), &hash);
    hashValue64(uint8_t(m_twoByte), &hash);
    if (!m_codeGlyphs.empty()) hashData64(m_codeGlyphs.data(), uint32_t(m_codeGlyphs.size() * 4), &hash);
    if (!m_program->table.empty())
        hashData64(m_program->table.data(), uint32_t(std::min<size_t>(m_program->table.size(), 0x3FFFFFFF) * 4), &hash);
    if (!m_program->cidMap.empty())
        hashData64(m_program->cidMap.data(), uint32_t(std::min<size_t>(m_program->cidMap.size(), 0x7FFFFFFF) * 2), &hash);
    // The text of the codes: the ToUnicode map (maps of equal content are one object).
    hashValue64(uint64_t(uintptr_t(m_toUnicode.get())), &hash);
    return hash;
}

shared_ptr<IDOMFont> CDomDvRebuiltFont::getDOMFont() {
    if (!m_program->font) throwKPLError(KPL_ERR_UNDEFINED, "tuln\\domdv\\domdvfont", __LINE__);
    return m_program->font;
}

CTransformMatrix<double> CDomDvRebuiltFont::getFontMatrix() const {
    const double s = m_program->unitsPerEm > 0 ? 1.0 / m_program->unitsPerEm : 1.0;
    return CTransformMatrix<double>(s, 0, 0, s, 0, 0);
}

void shownCharacterText(CDomDevice* device, const CDomDvFont& program, bool twoByte, IDomDvToUnicode* toUnicode,
                        VmContext* ctx, FontRec* font, const CCharacterDetails& character, uint16_t glyph,
                        CKPLVector<uint32_t, 5>& text) {
    text.clear();
    const int32_t code = character.selector;
    ShownGlyph g{};
    g.font = font;
    g.selector = showSelector(ctx, font, code);
    g.code = code;
    if (character.codeValid) {
        g.rawCode = character.code;
        g.rawLength = twoByte ? 2 : 1;
    }
    if (!toUnicode && device) toUnicode = CDomDvFontCache::of(*device).toUnicodeFor(font);
    shared_ptr<CDomDvEncoding> encoding;
    if (device && font->dict && isValidFontIdentity(fontIdentityOf(font)) && device->hasEncoding(vmVal(font->dict)))
        encoding = device->getEncoding(vmVal(font->dict));
    const std::u16string t = unicodeOf(ctx, font, g, &program.unicodes, glyph, toUnicode, encoding.get());
    for (size_t i = 0; i < t.size(); ++i) {
        uint32_t u = t[i];
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < t.size() && t[i + 1] >= 0xDC00 && t[i + 1] < 0xE000)
            u = 0x10000 + ((u - 0xD800) << 10) + (t[++i] - 0xDC00);
        text.push_back(u);
    }
}

void CDomDvRebuiltFont::mapCharacter(VmContext* ctx, FontRec* font, const CCharacterDetails& character,
                                     CKPLVector<uint32_t, 5>& text, int32_t& glyphId) {
    text.clear();
    glyphId = -1;
    if (!ctx || !font) throwKPLError(KPL_ERR_BAD_ARGUMENTS, "tuln\\domdv\\domdvfont", __LINE__);
    const int32_t code = character.selector;
    uint16_t glyph = 0;
    if (!m_program->glyphFor(ctx, font, showSelector(ctx, font, code), code, glyph)) return;
    glyphId = glyph;
    shownCharacterText(m_device, *m_program, m_twoByte, nullptr, ctx, font, character, glyph, text);
}

void CDomDvRebuiltFont::setToUnicode(const shared_ptr<IDomDvToUnicode>& toUnicode) { m_toUnicode = toUnicode; }
shared_ptr<IDomDvToUnicode> CDomDvRebuiltFont::getToUnicode() const { return m_toUnicode; }

float CDomDvRebuiltFont::getCharWidth(uint32_t code, bool& own) {
    own = true;
    int32_t glyph = int32_t(code);
    if (!m_twoByte) glyph = code < m_codeGlyphs.size() ? m_codeGlyphs[code] : -1;
    else if (!m_program->cidMap.empty()) glyph = code < m_program->cidMap.size() ? m_program->cidMap[code] : 0;
    return glyph >= 0 && size_t(glyph) < m_program->advances.size() ? m_program->advances[size_t(glyph)] : 0.0f;
}

IDomDvToUnicode* CDomDvFontCache::toUnicodeFor(FontRec* f) {
    if (!f || !f->dict || !m_device || !isValidFontIdentity(fontIdentityOf(f))) return nullptr;
    const VmValue font = vmVal(f->dict);
    return m_device->hasToUnicode(font) ? m_device->getToUnicode(font).get() : nullptr;
}

CDomDvFont* CDomDvFontCache::fontOf(const IDOMFont* domFont) const {
    for (const auto& [id, font] : m_byIdentity)
        if (font && font->font && font->font.get() == domFont) return font.get();
    return nullptr;
}

CDomDvFontCache& CDomDvFontCache::of(CDomDevice& device) {
    shared_ptr<IRCObject>& slot = device.textFonts();
    if (!slot) {
        shared_ptr<CDomDvFontCache> made = makeObject<CDomDvFontCache>();
        made->m_session = shared_ptr<ISession>(device.getRootObject());
        made->m_device = &device;
        slot = made;
    }
    return *dynamic_cast<CDomDvFontCache*>(slot.get());
}

CDomDvFontCache::~CDomDvFontCache() {
    m_byIdentity.clear();
    m_byContent.clear();
    if (m_library) FT_Done_FreeType(m_library);
}

CDomDvFont* CDomDvFontCache::fontFor(VmContext* ctx, IKPLClassFactory* factory, FontRec* f) {
    if (!f || !f->data || !factory) return nullptr;
    const uint32_t id = fontRecIdentity(f);
    auto it = m_byIdentity.find(id);
    if (it != m_byIdentity.end()) return it->second.get();
    shared_ptr<CDomDvFont> font;
    try {
        font = make(ctx, factory, f);
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        font = nullptr;  // an unconvertible program stays paths
    }
    if (!font && (!f->data->sfnt.empty() || vmIsType(f->data->charStrings, VT_DICT))) ++m_refused;
    m_byIdentity.emplace(id, font);
    return font.get();
}

shared_ptr<CDomDvFont> CDomDvFontCache::make(VmContext* ctx, IKPLClassFactory* factory, FontRec* f) {
    FontData* d = f->data;
    if (f->fontType != 1 && f->fontType != 42) return nullptr;
    if (!m_library && FT_Init_FreeType(&m_library)) return nullptr;
    const VmValue nameValue = dictGetSysName(ctx, f->dict, SN_FontName);
    const std::string fontName = vmIsName(nameValue) ? nameText(nameValue) : std::string();

    // The content key: the program's bytes, or the charstrings of a Type 1 font in memory.
    std::string key;
    const bool trueType = !d->sfnt.empty() && FontSetUp::isSfnt(d->sfnt.data(), d->sfnt.size()) &&
                          hasTrueTypeOutlines(d->sfnt.data(), d->sfnt.size(), d->sfntOffset);
    CDomDvTrueTypeSource source;
    if (trueType) {
        sourceOf(ctx, f, fontName, toUnicodeFor(f), source);
        key = "tt:" + contentKey(d->sfnt) + ":" + sourceKey(source);
    } else if (!d->sfnt.empty()) {
        key = contentKey(d->sfnt);
        // A bare CFF program carries the font's name, and a simple font's its descriptor.
        if (FontSetUp::isBareCFF(d->sfnt.data(), d->sfnt.size())) {
            const VmValue descriptor = f->dict ? dictGetSysName(ctx, f->dict, SN_FontDescriptor) : VM_EMPTY;
            key += ":cff:" + fontName + ":" +
                   (vmIsType(descriptor, VT_DICT) ? CDomDvType2Font::makeFontDescriptorString(ctx, descriptor) : std::string());
        }
    }
    else if (vmIsType(d->charStrings, VT_DICT)) key = "t1:" + fontName + ":" + charStringsKey(d->charStrings);
    else return nullptr;
    // The fonts of one collection differ by where they start.
    if (d->sfntOffset) key += ":at" + std::to_string(d->sfntOffset);
    // Instances of one multiple-master program differ by their weights.
    for (const float w : d->weights) key += ":" + std::to_string(w);
    // One substitute program standing in for several document fonts gives one font for each.
    if (!d->substituteFor.empty()) key += ":for:" + d->substituteFor;
    auto known = m_byContent.find(key);
    if (known != m_byContent.end()) return known->second;

    shared_ptr<CDomDvFont> out = makeObject<CDomDvFont>();
    const uint8_t* bytes = d->sfnt.data();
    const size_t size = d->sfnt.size();
    // A Type 1 program converted: the DOM glyph of each glyph name.
    auto fromType1 = [&](const CType1Program& program) {
        std::vector<std::string> names;
        const Bytes cff = convertType1(program, factory, names);
        CFace face(m_library, cff);
        if (!face.face) return false;
        const Bytes otf = FontSetUp::wrapCFF(factory, cff, factsOf(face.face, program.fontName));
        out->font = domFontOver(factory, otf, program.fontName, 2, d->substituteFor);
        fillUnicodes(face.face, *out);
        for (size_t g = 0; g < names.size() && g < 0xFFFF; ++g) out->byName.emplace(names[g], uint16_t(g));
        out->glyphCount = uint16_t(std::min<size_t>(names.size(), 0xFFFF));
        return out->font != nullptr;
    };

    if (!d->sfnt.empty()) {
        if (sfntOpenFace(d) != 0) return nullptr;
        FT_Face program = reinterpret_cast<FT_Face>(d->face);
        out->unitsPerEm = 1;
        {
            CFace own(m_library, sfntFaceBytes(d));
            if (own.face) fillUnicodes(own.face, *out);
        }
        if (trueType) {
            const CDomDvTrueTypeFont built =
                d->twoByte ? buildType11Font(m_session, source) : buildType42Font(m_session, source);
            out->font = built.font;
            out->glyphCount = built.glyphCount;
            out->cidMap = built.cidToGlyph;
            out->remapped = built.remapped;
            // A substitute's glyphs are its own once remapped, compacted or expanded.
            if (d->twoByte && !source.embedded) out->mapping = CDomDvFont::eByCid;
        } else if (FontSetUp::isSfnt(bytes, size)) {
            out->font = domFontOver(factory, sfntFaceBytes(d), fontName, FT_IS_CID_KEYED(program) ? 4 : d->twoByte ? 5 : 3,
                                    d->twoByte ? std::string() : d->substituteFor);
            out->glyphCount = uint16_t(std::min<FT_Long>(program->num_glyphs, 0xFFFF));
        } else if (FontSetUp::isBareCFF(bytes, size)) {
            FontSetUp::CFFFacts facts = factsOf(program, fontName);
            FT_Bool cidKeyed = 0;
            const bool cid = !FT_Get_CID_Is_Internally_CID_Keyed(program, &cidKeyed) && cidKeyed;
            // FreeType counts a CID-keyed program's glyphs as its highest CID + 1;
            // the wrapper declares the glyphs the program holds.
            std::vector<uint16_t> cidToGlyph;
            if (cid) {
                const uint16_t held = cffGlyphCount(factory, d->sfnt);
                if (held && held < facts.advances.size()) facts.advances.resize(held);
                // The CIDs' glyphs from the program's charset, and the characters of the CIDs whose
                // glyphs are drawn for the cmap.
                cidToGlyph = cidGlyphsOf(factory, d, facts.unicodes);
            }
            // The program takes the DOM font's name; a simple font's the PostScript of its FontDescriptor
            // too, a CID-keyed one's font DICTs its whole FontMatrix.
            const std::string programName = domFontName(d->substituteFor.empty() ? fontName : d->substituteFor);
            CDomDvFontCommon::FontDescription description;
            description.fontType = cid ? 9 : 2;
            description.isEmbedded = !d->substitute && d->substituteFor.empty();
            CDomDvFontCommon::describe(programName, description);
            if (cid && !d->cidOrdering.empty()) {
                description.registry = d->cidRegistry;
                description.ordering = d->cidOrdering;
                description.supplement = d->cidSupplement;
            }
            const shared_ptr<IRAInputStream> package = packageCFF(
                m_session, cid ? cidCFFProgram(factory, d->sfnt, programName) : simpleCFFProgram(ctx, factory, f, programName),
                facts, description);
            int64_t length = 0;
            if (package->tryOpen()) {
                length = package->getLength();
                package->close();
            }
            out->font = domFontOverStream(factory, package, uint64_t(std::max<int64_t>(length, 0)), fontName,
                                          d->twoByte ? 4 : 2, d->twoByte ? std::string() : d->substituteFor);
            out->glyphCount = uint16_t(facts.advances.size());
            if (cid) {
                // FreeType takes CIDs for the glyphs of a bare CID-keyed program;
                // the OpenType font takes glyph indices.
                out->mapping = CDomDvFont::eTable;
                out->table.assign(cidToGlyph.size(), -1);
                for (size_t c = 0; c < cidToGlyph.size(); ++c)
                    if (cidToGlyph[c] || c == 0) out->table[c] = cidToGlyph[c] < out->glyphCount ? cidToGlyph[c] : -1;
            }
        } else if (FontSetUp::isType1File(bytes, size)) {
            CType1Program p = Type1::parseFont(bytes, size);
            if (p.fontName.empty()) p.fontName = fontName;
            out->unicodes.clear();
            if (!fromType1(p)) return nullptr;
            // FreeType's index of each glyph, by its name.
            out->mapping = CDomDvFont::eTable;
            const FT_Long n = std::min<FT_Long>(program->num_glyphs, 0xFFFF);
            out->table.assign(size_t(n), -1);
            for (FT_Long g = 0; g < n; ++g) {
                auto at = out->byName.find(glyphNameOf(program, FT_UInt(g)));
                if (at != out->byName.end()) out->table[size_t(g)] = at->second;
            }
            out->byName.clear();
        } else {
            return nullptr;
        }
    } else {
        CType1Program p;
        if (!programFromMemory(ctx, f, p)) return nullptr;
        if (!fromType1(p)) return nullptr;
        out->unitsPerEm = 1000;
        out->mapping = CDomDvFont::eByName;
    }
    if (!out->font || !usableByTheFontLibrary(factory, out->font)) return nullptr;
    if (d->twoByte && !trueType) {
        // CID fonts keep their CID system and CID-to-glyph map on the DOM font.
        std::string registry = "Adobe", ordering = "Identity";
        FT_Int supplement = 0;
        if (d->face) {
            const char* r = nullptr;
            const char* o = nullptr;
            if (!FT_Get_CID_Registry_Ordering_Supplement(reinterpret_cast<FT_Face>(d->face), &r, &o, &supplement) && r &&
                o) {
                registry = r;
                ordering = o;
            }
        }
        CKPLVector<uint16_t> cidToGlyph;
        if (out->mapping == CDomDvFont::eTable)
            for (int32_t g : out->table) cidToGlyph.push_back(uint16_t(g < 0 ? 0 : g));
        else if (!d->cidToGlyph.empty())
            for (uint16_t g : d->cidToGlyph) cidToGlyph.push_back(g);
        out->font->setCIDMap(IDOMFontOpenType::CCIDMap::create(KPLSysString(registry), KPLSysString(ordering),
                                                               int32_t(supplement), cidToGlyph));
    }
    // A document's own font, simple or CID, keeps its FontDescriptor's values for the writers (a substitute
    // has none).
    if (d->descriptorHas && d->substituteFor.empty() && !d->substitute) {
        IDOMFontOpenType::CDocumentDescriptor descriptor;
        descriptor.has = d->descriptorHas;
        std::copy(std::begin(d->descriptorBox), std::end(d->descriptorBox), descriptor.box);
        descriptor.ascent = d->descriptorAscent;
        descriptor.descent = d->descriptorDescent;
        descriptor.capHeight = d->descriptorCapHeight;
        descriptor.stemV = d->descriptorStemV;
        descriptor.italicAngle = d->descriptorItalicAngle;
        descriptor.flags = d->descriptorFlags;
        out->font->setDocumentDescriptor(descriptor);
    }
    m_byContent.emplace(key, out);
    return out;
}

}  // namespace TulnOrvo
