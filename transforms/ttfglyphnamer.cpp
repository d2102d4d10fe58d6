// The TrueType glyph namer: fonts without glyph names rebuilt with a
// version 2.0 'post' table.
#include "ttfglyphnamer.h"

#include <memory>
#include <vector>

#include "domclassids.h"
#include "font_opentype.h"
#include "fontlibrary.h"
#include "glyphnames.h"
#include "kplnumbers.h"
#include "kplstream.h"
#include "kpltempstore.h"
#include "otffont.h"
#include "pdfobjects.h"
#include "transformspriv.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

// Gives TrueType faces without glyph names a rebuilt font whose 'post' table names each glyph.
// transformOpenTypeFont asks needsNames whether a face qualifies; rebuild then copies the tables
// to keep, takes names from the cmap and fills the gaps with numbered ones, and writeFont packs
// the tables into a temporary object and wraps it as a new font. A font that does not qualify, or
// whose rebuild ends in a font processing error, is passed on unchanged. setUp has to run first,
// because the font library it fetches is later used without a check.
constexpr const char* kPlace = "transforms\\ttfglyphnamer";
// A face with exactly this many glyphs still qualifies; needsNames turns away larger ones.
constexpr uint16_t kMaxGlyphs = 32418;
// OS/2 Unicode range bits of CJK scripts, symbols and forms.
constexpr int kCJKRangeBits[] = {48, 49, 50, 51, 52, 54, 55, 56, 59, 61, 65, 68};

// The default argument is evaluated where fail is called, so the error carries the caller's line,
// not this one.
[[noreturn]] void fail(int code, int line = __builtin_LINE()) { transformFail(code, kPlace, line); }

using Tables = std::vector<std::unique_ptr<Font::TTTable>>;

class CTrueTypeGlyphNamer : public CTransformCommon<ITrueTypeGlyphNamerTransform> {
    using Base = CTransformCommon<ITrueTypeGlyphNamerTransform>;

public:
    // Completes the object after makeObject and before create hands it out. The state is kept out
    // of the cache key and the dependency flags are off because transformOpenTypeFont ignores its
    // CTransformState; code that starts to read the state has to turn the matching flags on, or
    // results cached under one state would be served under another.
    void setUp(const shared_ptr<ITulnOrvo>& sdk, const shared_ptr<IAbort>& abort) {
        if (!sdk) fail(KPL_ERR_BAD_ARGUMENTS);
        Base::init(shared_ptr<ISession>(sdk.get()), abort);
        changesOpenTypeFonts = changesType3Fonts = true;
        stateInCacheKey = false;
        dependsOnClip = dependsOnGroupColorSpace = dependsOnRenderingIntent = dependsOnScale = false;
        dependsOnTranslation = dependsOnBrushUsage = dependsOnEdgeMode = dependsOnUncolouredPattern = false;
        // The seed has to be set before updateIdentityHash, which follows from it.
        identitySeed = transformIdentitySeed("ITrueTypeGlyphNamer");
        updateIdentityHash();
        shared_ptr<IKPLObject> shared;
        // Fetched once here, so that a missing library fails the creation of the transform and not
        // the first font.
        if (classFactory) classFactory->getSharedInstance(shared, IFontLibrary::classID);
        m_fontLibrary = objectCast<IFontLibrary>(std::move(shared));
        if (!m_fontLibrary) fail(KPL_ERR_UNDEFINED);
    }

    void transformOpenTypeFont(shared_ptr<IDOMFont>& out, const shared_ptr<IDOMFontOpenType>& font, int32_t* fontIndex,
                               const CTransformState&) override {
        poll(kPlace);
        if (!font || !fontIndex) fail(KPL_ERR_BAD_ARGUMENTS);
        // Set before the check, so the early return below hands back the font as it came, with its
        // index untouched.
        out = font;
        const uint32_t face = uint32_t(*fontIndex);
        if (!needsNames(font, face)) return;
        try {
            // The new file holds just the one face, hence index 0 afterwards; the index is changed
            // only once rebuild has succeeded, so it still fits the original font if rebuild
            // throws.
            out = rebuild(font, face);
            *fontIndex = 0;
        } catch (const IKPLError& e) {
            // Missing or unreadable tables fall back to the original font; other errors, such as a
            // failed temporary store, go on to the caller.
            if (e.getErrorCode() != KPL_ERR_FONT_PROCESSING) throw;
            out = font;
        }
    }

private:
    // A required table the face lacks is 2402; an optional one gives null.
    static std::unique_ptr<Font::TTBlobTable> readTable(const shared_ptr<IFontOpenTypeTableAccessor>& accessor,
                                                        uint32_t tag, bool required) {
        if (!accessor) fail(KPL_ERR_BAD_ARGUMENTS);
        if (!accessor->hasTable(tag)) {
            if (required) fail(KPL_ERR_FONT_PROCESSING);
            return nullptr;
        }
        // Sizes beyond the signed 32-bit range are refused before memory is allocated for them.
        const uint32_t size = accessor->getTableSize(tag, false);
        if (size == 0xFFFFFFFF || size > 0x7FFFFFFF) fail(KPL_ERR_UNDEFINED);
        auto table = std::make_unique<Font::TTBlobTable>(tag, size);
        // A table that is present but empty comes back as an object of size 0, not as null. An
        // optional one is thus copied as it is, while parse refuses it.
        if (size == 0) return table;
        if (!table->data()) fail(KPL_ERR_UNDEFINED);
        // A short copy would leave the tail of the buffer without font data, so it counts as a
        // failure.
        if (accessor->tableCopy(table->data(), size, tag, false) != size) fail(KPL_ERR_UNDEFINED);
        return table;
    }

    // Expects a table that readTable returned as required, as a null one cannot be passed by
    // reference. The parsed object is filled beside the raw bytes, which rebuild may still move
    // into the new font.
    template <class T>
    static void parse(T& into, Font::TTBlobTable& bytes) {
        if (bytes.size() == 0 || !into.unpack(0, bytes.data(), bytes.size())) fail(KPL_ERR_FONT_PROCESSING);
    }

    // The four words form one field of 128 bits, so bit must lie in 0 to 127. Bit 59 is bit 27 of
    // the second word (59 / 32 = 1, remainder 27); bit 68 is bit 4 of the third.
    static bool rangeBit(const Font::TTOS2Table& os2, int bit) {
        const uint32_t words[4] = {os2.ulUnicodeRange1, os2.ulUnicodeRange2, os2.ulUnicodeRange3,
                                   os2.ulUnicodeRange4};
        return (words[bit / 32] >> (bit % 32)) & 1;
    }

    // Goes from cheap tests to dearer ones, and the first reason against naming ends the check. It
    // changes nothing, so a false leaves the font untouched.
    bool needsNames(const shared_ptr<IDOMFontOpenType>& font, uint32_t face) {
        const int32_t kind = font->getFontFormat();
        if (kind != eFontFormatTrueType && kind != eFontFormatCollection) return false;
        // A face the font library cannot open cannot be checked for names: it is left as it came.
        try {
            if (m_fontLibrary->hasGlyphNames(font, face)) return false;
        } catch (const IKPLError& e) {
            if (e.getErrorCode() != KPL_ERR_FONT_PROCESSING) throw;
            return false;
        }
        const shared_ptr<IFontOpenTypeTableAccessor> accessor = font->getFontOpenTypeTableAccessor(face);
        std::unique_ptr<Font::TTBlobTable> bytes = readTable(accessor, Font::makeTag("OS/2"), true);
        Font::TTOS2Table os2;
        parse(os2, *bytes);
        if (os2.panose[0] == 5) return false;
        // A single matching bit is enough to leave the face alone, even if it covers other scripts
        // too.
        for (int bit : kCJKRangeBits)
            if (rangeBit(os2, bit)) return false;
        bytes = readTable(accessor, Font::makeTag("maxp"), true);
        Font::TTMaxpTable maxp;
        parse(maxp, *bytes);
        if (maxp.numGlyphs > kMaxGlyphs) return false;
        if (font->getDocumentFontKind() == 5) {
            // A CIDFontType 2 font whose glyph 0 draws something shows it on purpose.
            try {
                shared_ptr<IDOMPathNode> outline;
                m_fontLibrary->getGlyphOutline(outline, font, face, 0);
                if (outline) {
                    const RectTmpl<double> bounds = outline->getBounds(false, false);
                    // A zero width or height still counts as something drawn; only a negative size
                    // is taken as an empty outline.
                    if (bounds.width >= 0 && bounds.height >= 0) return false;
                }
            } catch (const IKPLError& e) {
                // A glyph 0 whose outline cannot be processed is no reason against naming, so the
                // check carries on.
                if (e.getErrorCode() != KPL_ERR_FONT_PROCESSING) throw;
            }
        }
        return true;
    }

    // Builds the table list for the new font. Tables that are not named in this method, such as
    // kern or GSUB, are not carried over. maxp and cmap are parsed for what they say but copied as
    // raw bytes, whereas head and post go in as parsed objects.
    shared_ptr<IDOMFontOpenType> rebuild(const shared_ptr<IDOMFontOpenType>& font, uint32_t face) {
        const shared_ptr<IFontOpenTypeTableAccessor> accessor = font->getFontOpenTypeTableAccessor(face);
        if (!accessor) fail(KPL_ERR_FONT_PROCESSING);
        Tables tables;
        static constexpr struct {
            uint32_t tag;
            bool required;
        } kCopied[] = {{Font::makeTag("hhea"), true},  {Font::makeTag("hmtx"), true},  {Font::makeTag("name"), true},
                       {Font::makeTag("cvt "), false}, {Font::makeTag("fpgm"), false}, {Font::makeTag("prep"), false},
                       {Font::makeTag("glyf"), true},  {Font::makeTag("loca"), true},  {Font::makeTag("OS/2"), true},
                       {Font::makeTag("vhea"), false}, {Font::makeTag("vmtx"), false}};
        for (const auto& t : kCopied)
            if (std::unique_ptr<Font::TTBlobTable> table = readTable(accessor, t.tag, t.required))
                tables.push_back(std::move(table));

        std::unique_ptr<Font::TTBlobTable> bytes = readTable(accessor, Font::makeTag("head"), true);
        auto head = std::make_unique<Font::TTHeadTable>();
        parse(*head, *bytes);
        tables.push_back(std::move(head));
        bytes = readTable(accessor, Font::makeTag("maxp"), true);
        Font::TTMaxpTable maxp;
        parse(maxp, *bytes);
        // maxp has to be read before cmap and post: the count is needed to unpack the cmap and
        // sets how many names are written.
        const uint16_t count = maxp.numGlyphs;
        // Moved only after parsing, because parse reads these bytes; the variable is then refilled
        // with the next table.
        tables.push_back(std::move(bytes));
        bytes = readTable(accessor, Font::makeTag("cmap"), true);
        Font::TTCmapTable cmap;
        if (bytes->size() == 0 || !cmap.unpack(0, count, bytes->data(), bytes->size())) fail(KPL_ERR_FONT_PROCESSING);
        tables.push_back(std::move(bytes));
        bytes = readTable(accessor, Font::makeTag("post"), true);
        auto post = std::make_unique<Font::TTPostTable>(classFactory);
        parse(*post, *bytes);

        post->version = Font::TTPostTable::kVersion2;
        // Version 2.0 holds one name per glyph, so the list has to match the glyph count exactly.
        // The remaining fields of the parsed table stay as they were.
        post->glyphNames.resize(count);
        if (count > 0) post->glyphNames[0] = IPDFName::create(classFactory, ".notdef");
        for (const auto& [code, glyph] : cmap.codes) {
            // Glyph 0 already has its name, and an index at or past count would run off the list.
            // The first code to reach a glyph names it: if a space and a no-break space share
            // glyph 3, the one met first in the cmap wins.
            if (glyph == 0 || glyph >= count || code == 0 || post->glyphNames[glyph]) continue;
            KPLSysString name;
            // This error is not the font processing one, so it is not turned into the original
            // font by transformOpenTypeFont.
            if (!unicodeToGlyphName(code, name, false) || name.empty()) fail(KPL_ERR_UNDEFINED);
            post->glyphNames[glyph] = IPDFName::create(classFactory, std::string_view(name.data(), name.size()));
        }
        // Glyphs that no code reaches, such as ligatures or parts of composites, are named by
        // number: glyph 7 becomes vdxg7. The longest such name has nine characters, well within
        // the buffer.
        for (uint32_t glyph = 1; glyph < count; ++glyph) {
            if (post->glyphNames[glyph]) continue;
            char name[16];
            kplSnprintf(name, sizeof name, "vdxg%u", glyph);
            post->glyphNames[glyph] = IPDFName::create(classFactory, name);
        }
        tables.push_back(std::move(post));
        return writeFont(font, tables);
    }

    // Takes the tables over: each pointer in the list is moved into the packager and is null
    // afterwards.
    shared_ptr<IDOMFontOpenType> writeFont(const shared_ptr<IDOMFontOpenType>& font, Tables& tables) {
        shared_ptr<IKPLTempStore> store = session->getTempStore();
        if (!store) fail(KPL_ERR_UNDEFINED);
        shared_ptr<IKPLTempStoreObject> object = store->createTempObject();
        if (!object) fail(KPL_ERR_UNDEFINED);
        {
            // The inner block ends the lives of packager and writer before a reader is made on the
            // same object.
            COTFPackager packager;
            for (std::unique_ptr<Font::TTTable>& table : tables) packager.addTable(std::move(table));
            shared_ptr<IOutputStream> writer(object->createWriter().get());
            if (!writer) fail(KPL_ERR_UNDEFINED);
            packager.write(writer);
        }
        shared_ptr<IRAInputStream> reader = object->createReader();
        if (!reader) fail(KPL_ERR_IO);
        try {
            // Opened just to learn the length and closed again, so the font source receives a
            // closed stream.
            reader->open();
        } catch (const IKPLError& e) {
            // A panic is passed on as it is; other errors are reported as a plain I/O failure.
            if (e.getErrorCode() == KPL_ERR_PANIC) throw;
            fail(KPL_ERR_IO);
        }
        const int64_t length = reader->getLength();
        reader->close();

        IDOMFontSourceFromStream::Data sourceRecord;
        sourceRecord.stream = shared_ptr<IInputStream>(reader.get());
        // The record's length is unsigned, so a negative length is stored as 0 and not as a huge
        // number.
        sourceRecord.length = length > 0 ? uint64_t(length) : 0;
        try {
            // The name is optional: if the old source cannot give one, the new source goes without
            // it.
            sourceRecord.name = font->getFontSource()->getFontSourceName();
        } catch (const IKPLError& e) {
            if (e.getErrorCode() == KPL_ERR_PANIC) throw;
        }
        shared_ptr<IDOMFontSourceFromStream> source =
            createInstance<IDOMFontSourceFromStream>(classFactory, DOMClassID::CDOMFontSourceFromStream, &sourceRecord);
        if (!source) fail(KPL_ERR_DOM_CREATE);

        // Name, embedding and document details come from the old font, so the new one can take its
        // place in the document; only the source behind it differs.
        IDOMFontOpenType::Data record;
        record.embedded = font->isEmbedded();
        record.name = font->getName();
        record.sourceFlag1 = font->getSourceFlag1();
        record.sourceFlag2 = font->getSourceFlag2();
        record.sourceByte = font->getSourceByte();
        record.documentFontKind = font->getDocumentFontKind();
        record.documentDescriptor = font->getDocumentDescriptor();
        shared_ptr<IDOMFontOpenType> result =
            createInstance<IDOMFontOpenType>(classFactory, DOMClassID::CDOMFontOpenType, &record);
        if (!result) fail(KPL_ERR_DOM_CREATE);
        result->setFontSource(source);
        return result;
    }

    shared_ptr<IFontLibrary> m_fontLibrary;
};

}  // namespace

// Construction takes two steps because makeObject passes no arguments here. If setUp throws, no
// half-made transform reaches the caller.
shared_ptr<ITrueTypeGlyphNamerTransform> ITrueTypeGlyphNamerTransform::create(const shared_ptr<ITulnOrvo>& sdk,
                                                                              const shared_ptr<IAbort>& abort) {
    shared_ptr<CTrueTypeGlyphNamer> t = makeObject<CTrueTypeGlyphNamer>();
    t->setUp(sdk, abort);
    return t;
}

}  // namespace TulnOrvo
