// The DOM Type 3 font.
#include <atomic>
#include <map>

#include "domclassids.h"
#include "domfonttype3.h"
#include "kplerror.h"
#include "kplhash.h"
#include "kpllock.h"
#include "kplnumbers.h"
#include "kpltempstore.h"
#include "pdfobjects.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "dom\\domfonttype3";

// Names of anonymous fonts; a plain counter as the font code has always had.
std::atomic<int32_t> g_anonymousFonts{0};

class CDOMType3Font : public IDOMType3Font {
public:
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMType3Font>();
    }
    ~CDOMType3Font() override {
        CKPLLock lock(m_lock);
        m_glyphs.clear();
        m_byCode.clear();
        m_byID.clear();
        m_program.reset();
    }

    CClassID getClassID() const override { return DOMClassID::CDOMType3Font; }

    bool init(const CClassParams& params) override {
        const auto* record = dynamic_cast<const IDOMType3Font::Data*>(&params);
        if (!record || !record->fontDictionary || !record->tempStore || !record->factory) return false;
        CKPLLock lock(m_lock);
        try {
            const shared_ptr<TulnOrvo::IPDFDictionary>& dict = record->fontDictionary;
            shared_ptr<TulnOrvo::IPDFObject> entry = dict->get("FontName");
            if (!entry) {
                char name[32];
                kplSnprintf(name, sizeof name, "Type3Anon-%d", int(g_anonymousFonts.fetch_add(1)));
                entry = TulnOrvo::IPDFString::create(name, false, false);
                dict->put("FontName", entry);
            }
            KPLSysString text;
            if (entry->getType() == TulnOrvo::ePDFString || entry->getType() == TulnOrvo::ePDFName) {
                entry->getString(text);
                m_name = text;
            }
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
            return false;
        }
        m_record = *record;
        m_program.reset();
        m_uniqueID = generateUniqueID();
        return true;
    }

    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        CKPLLock lock(m_lock);
        IDOMType3Font::Data record = m_record;
        if (!record.fontDictionary) return false;
        shared_ptr<TulnOrvo::IPDFObject> copy = record.fontDictionary->deepClone();
        if (!copy || (copy->getType() != TulnOrvo::ePDFDictionary && copy->getType() != TulnOrvo::ePDFStream))
            return false;
        record.fontDictionary = objectCast<TulnOrvo::IPDFDictionary>(std::move(copy));
        if (!record.fontDictionary || !factory) return false;
        factory->createInstance(out, DOMClassID::CDOMType3Font, nullptr);
        if (!out || !out->init(record)) return false;
        auto* font = dynamic_cast<IDOMType3Font*>(out.get());
        if (!font) return false;
        for (const auto& [name, glyph] : m_glyphs) font->addGlyph(glyph);
        return true;
    }

    // --- Font source and font ---
    int32_t getFontSourceType() const override { return 0; }
    const KPLSysString& getFontSourceName() const override { return m_name; }
    int32_t getFontType() const override { return eDOMFontType3; }
    shared_ptr<IDOMFontSource> getFontSource() const override {
        throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__,
                                 "Attempt made to get the Type 3 font source; invalid operation for this font type");
    }
    void setFontSource(const shared_ptr<IDOMFontSource>&) override {
        throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__,
                                 "Attempt made to set the Type 3 font source; invalid operation for this font type");
    }

    shared_ptr<IInputStream> getFontStream() const override {
        CKPLLock lock(m_lock);
        if (!m_program && m_record.tempStore && m_record.fontDictionary) {
            shared_ptr<IRAInputStream> reader;
            shared_ptr<IOutputStream> writer;
            m_record.tempStore->createTempStreams(reader, writer);
            if (writer && reader) {
                writer->open();
                if (writer->writeFormatted("%%!PS-AdobeFont-3.0\n") < 0) throwKPLError(KPL_ERR_WRITE, kPlace, __LINE__);
                m_record.fontDictionary->writePostScript(writer);
                if (writer->writeFormatted("begin /FontType 3 def /InternalFont (%p) def /OrigFontMatrix FontMatrix def "
                                           "/BuildGlyph { dombuildglyph } bind def currentdict end\n",
                                           static_cast<const void*>(this)) < 0)
                    throwKPLError(KPL_ERR_WRITE, kPlace, __LINE__);
                writer->close();
                writer.reset();
                m_program = reader;
            }
        }
        if (!m_program)
            throwKPLErrorWithMessage(KPL_ERR_BAD_FONT, kPlace, __LINE__,
                                     "Failed to generate PostScript stream for a Type 3 font");
        shared_ptr<IKPLObject> copy;
        if (!m_record.factory || !m_program->clone(copy, m_record.factory) || !copy)
            throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        shared_ptr<IInputStream> stream = objectCast<IInputStream>(std::move(copy));
        if (!stream) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        return stream;
    }

    void getCharacterMap(DOMCharacterMap& map, uint32_t faceIndex) override {
        if (faceIndex != 0) throwKPLErrorWithMessage(KPL_ERR_BAD_FONT, kPlace, __LINE__, "Invalid Type 3 font index");
        CKPLLock lock(m_lock);
        for (const auto& [name, glyph] : m_glyphs) {
            uint32_t code = 0;
            if (glyph->getCodePoint(code)) map[code] = glyph->getGlyphIndex();
        }
    }

    bool computeHash(uint64_t& hash) override {
        uint64_t state = 0;
        hashData64("IDOMType3Font", 13, &state);
        const uint64_t id = m_uniqueID, changes = m_changes.load();
        hashData64(&id, 8, &state);
        hashData64(&changes, 8, &state);
        hash = state;
        return true;
    }

    // --- Glyphs ---
    uint64_t getUniqueID() const override { return m_uniqueID; }
    bool hasGlyphWithID(uint16_t glyph) override { return bool(findGlyphByID(glyph)); }
    bool hasGlyphForCodePoint(uint32_t code) override { return bool(findGlyphByCodePoint(code)); }
    bool hasGlyphNamed(const KPLSysString& name) override { return bool(findGlyphByName(name)); }

    shared_ptr<IDOMGlyph> getGlyphByID(uint16_t id) override {
        shared_ptr<IDOMGlyph> glyph = findGlyphByID(id);
        if (!glyph) notFound("Glyph ID %u", id, __LINE__);
        return glyph;
    }
    shared_ptr<IDOMGlyph> getGlyphByCodePoint(uint32_t code) override {
        shared_ptr<IDOMGlyph> glyph = findGlyphByCodePoint(code);
        if (!glyph) notFound("Code Point %u", code, __LINE__);
        return glyph;
    }
    shared_ptr<IDOMGlyph> getGlyphByName(const KPLSysString& name) override {
        shared_ptr<IDOMGlyph> glyph = findGlyphByName(name);
        if (!glyph) throwKPLErrorWithMessage(KPL_ERR_TYPE3_GLYPH_NOT_FOUND, kPlace, __LINE__, name);
        return glyph;
    }

    CKPLVector<shared_ptr<IDOMGlyph>> getGlyphs() override {
        CKPLLock lock(m_lock);
        CKPLVector<shared_ptr<IDOMGlyph>> out;
        out.reserve(uint32_t(m_glyphs.size()));
        for (const auto& [name, glyph] : m_glyphs) out.push_back(glyph);
        return out;
    }

    void clearGlyphs() override {
        CKPLLock lock(m_lock);
        m_byCode.clear();
        m_byID.clear();
        if (!m_glyphs.empty()) {
            m_glyphs.clear();
            ++m_changes;
        }
    }

    void addGlyph(const shared_ptr<IDOMGlyph>& glyph) override {
        if (!glyph) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        CKPLLock lock(m_lock);
        KPLSysString name;
        if (!glyph->getGlyphNameString(name)) throwKPLError(KPL_ERR_INVALID_TYPE3_GLYPH, kPlace, __LINE__);
        auto it = m_glyphs.find(name);
        if (it != m_glyphs.end() && it->second.get() == glyph.get()) return;
        if (it != m_glyphs.end()) {
            // The cache entries of a replaced glyph would still match their keys.
            const IDOMGlyph* old = it->second.get();
            std::erase_if(m_byID, [old](const auto& e) { return e.second.get() == old; });
            std::erase_if(m_byCode, [old](const auto& e) { return e.second.get() == old; });
        }
        m_glyphs[name] = glyph;
        ++m_changes;
    }

    RectTmpl<double> getBounds() override {
        CKPLLock lock(m_lock);
        if (!m_record.fontDictionary)
            throwKPLErrorWithMessage(KPL_ERR_BAD_FONT, kPlace, __LINE__,
                                     "Attempting to get a bounding box from a Type 3 font that has no font dictionary");
        shared_ptr<TulnOrvo::IPDFObject> entry = m_record.fontDictionary->get("FontBBox");
        if (auto* box = dynamic_cast<TulnOrvo::IPDFArray*>(entry.get()); box && box->getSize() == 4) {
            double v[4];
            bool numbers = true;
            for (uint32_t i = 0; i < 4 && numbers; ++i) {
                shared_ptr<TulnOrvo::IPDFObject> e = box->get(i);
                numbers = e && e->getDouble(v[i]);
            }
            if (numbers && (v[0] != 0 || v[1] != 0 || v[2] != 0 || v[3] != 0))
                return RectTmpl<double>(v[0], v[1], v[2] - v[0], v[3] - v[1]);
        }
        RectTmpl<double> all(0, 0, -1, -1);
        for (const auto& [name, glyph] : m_glyphs) {
            RectTmpl<double> r = glyph->getBox();
            r.x += glyph->getOffsetX();
            r.y -= glyph->getOffsetY();
            if (all.width < 0 || all.height < 0) {
                all = r;
            } else if (r.width >= 0 && r.height >= 0) {
                const double x0 = std::min(all.x, r.x), y0 = std::min(all.y, r.y);
                const double x1 = std::max(all.x + all.width, r.x + r.width);
                const double y1 = std::max(all.y + all.height, r.y + r.height);
                all = RectTmpl<double>(x0, y0, x1 - x0, y1 - y0);
            }
        }
        if (all.width < 0 || all.height < 0)
            throwKPLErrorWithMessage(KPL_ERR_BAD_FONT, kPlace, __LINE__, "Type 3 font has not bounds");
        return RectTmpl<double>(all.x * 1000, all.y * 1000, all.width * 1000, all.height * 1000);
    }

    shared_ptr<TulnOrvo::IPDFDictionary> getFontDictionary() const override {
        CKPLLock lock(m_lock);
        if (!m_record.fontDictionary)
            throwKPLErrorWithMessage(KPL_ERR_BAD_FONT, kPlace, __LINE__, "Missing Type 3 Font Dictionary");
        return m_record.fontDictionary;
    }

    shared_ptr<IDOMGlyph> findGlyphByID(uint16_t id) override {
        CKPLLock lock(m_lock);
        auto cached = m_byID.find(id);
        if (cached != m_byID.end() && cached->second->getGlyphIndex() == id) return cached->second;
        for (const auto& [name, glyph] : m_glyphs) {
            if (glyph->getGlyphIndex() != id) continue;
            m_byID[id] = glyph;
            return glyph;
        }
        return nullptr;
    }

    shared_ptr<IDOMGlyph> findGlyphByCodePoint(uint32_t code) override {
        CKPLLock lock(m_lock);
        uint32_t found = 0;
        auto cached = m_byCode.find(code);
        if (cached != m_byCode.end() && cached->second->getCodePoint(found) && found == code)
            return cached->second;
        for (const auto& [name, glyph] : m_glyphs) {
            if (!glyph->getCodePoint(found) || found != code) continue;
            m_byCode[code] = glyph;
            return glyph;
        }
        return nullptr;
    }

    shared_ptr<IDOMGlyph> findGlyphByName(const KPLSysString& name) override {
        CKPLLock lock(m_lock);
        auto it = m_glyphs.find(name);
        return it == m_glyphs.end() ? nullptr : it->second;
    }

private:
    [[noreturn]] static void notFound(const char* format, uint32_t value, int line) {
        char text[64];
        kplSnprintf(text, sizeof text, format, value);
        throwKPLErrorWithMessage(KPL_ERR_TYPE3_GLYPH_NOT_FOUND, kPlace, line, text);
    }

    mutable CKPLCriticalSection m_lock;
    IDOMType3Font::Data m_record;
    mutable shared_ptr<IRAInputStream> m_program;
    KPLSysString m_name;
    std::map<KPLSysString, shared_ptr<IDOMGlyph>> m_glyphs;
    std::map<uint32_t, shared_ptr<IDOMGlyph>> m_byCode;
    std::map<uint16_t, shared_ptr<IDOMGlyph>> m_byID;
    uint64_t m_uniqueID = generateUniqueID();
    std::atomic<uint64_t> m_changes{0};
};

}  // namespace

void registerDOMType3FontClass(IKPLClassFactory* factory) {
    if (factory) factory->registerClass(DOMClassID::CDOMType3Font, &CDOMType3Font::createObject);
}

}  // namespace KPL
