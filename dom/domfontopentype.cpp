// The DOM OpenType font: its record, the package opened on first use, the
// cached table and glyph accessors, names, format and character map.
#include <cstdio>

#include "domfontimpl.h"
#include "fontlibrary.h"
#include "kplbytes.h"
#include "kplsession.h"
#include "otffont.h"

namespace KPL {

namespace {
constexpr const char* kPlace = "dom\\domfontopentype";

[[noreturn]] void badFont(int line, const char* text) { throwKPLErrorWithMessage(KPL_ERR_BAD_FONT, kPlace, line, text); }
}  // namespace

shared_ptr<IDOMFontOpenType> IDOMFontOpenType::create(IKPLClassFactory* factory,
                                                      const shared_ptr<IInputStream>& stream) {
    if (!factory || !stream) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    IDOMFontOpenType::Data record;
    record.embedded = false;
    shared_ptr<IDOMFontOpenType> font =
        createInstance<IDOMFontOpenType>(factory, CDOMFontOpenType::classID(), &record);
    if (!font) throwKPLError(KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
    IDOMFontSourceFromStream::Data sourceRecord;
    sourceRecord.stream = stream;
    if (auto ra = objectCast<IRAInputStream>(stream)) {
        const int64_t length = ra->getLength();
        sourceRecord.length = length > 0 ? uint64_t(length) : 0;
    }
    shared_ptr<IDOMFontSourceFromStream> source =
        createInstance<IDOMFontSourceFromStream>(factory, CDOMFontSourceFromStream::classID(), &sourceRecord);
    if (!source) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    font->setFontSource(source);
    return font;
}

template <class I>
bool CDOMFontOpenTypeImpl<I>::initRecord(const IDOMFontOpenType::Data& d) {
    Base::m_source = d.fontSource;
    Base::m_fontType = eDOMFontOpenType;
    m_record = d;
    m_format.store(0);
    if (!d.obfuscated) return true;
    shared_ptr<IDOMFontSource> source = getFontSource();
    if (source->getFontSourceName().empty()) return false;
    if (dynamic_cast<CDOMFontSourceObfuscationConverter*>(source.get())) return true;
    shared_ptr<IDOMFontSourceObfuscationConverter> converter = makeObject<CDOMFontSourceObfuscationConverter>();
    converter->setClassFactory(Base::m_factory);
    IDOMFontSourceObfuscationConverter::Data convert;
    convert.source = source;
    convert.deobfuscate = 1;
    if (!converter->init(convert)) return false;
    setFontSource(converter);
    return true;
}

template <class I>
bool CDOMFontOpenTypeImpl<I>::init(const CClassParams& record) {
    const auto* d = dynamic_cast<const IDOMFontOpenType::Data*>(&record);
    return d && initRecord(*d);
}

template <class I>
int32_t CDOMFontOpenTypeImpl<I>::readFontFormat() {
    const int32_t cached = m_format.load();
    if (cached != 0) return cached;
    try {
        shared_ptr<IInputStream> stream = this->getFontStream();
        if (!stream || !stream->tryOpen()) return eFontFormatUnknown;
        uint8_t head[12];
        const bool read = stream->completeRead(head, 12);
        stream->close();
        if (!read) return eFontFormatUnknown;
        const uint32_t tag = readUInt32(head, 0);
        int32_t format = eFontFormatUnknown;
        if (tag == 0x00010000)
            format = eFontFormatTrueType;
        else if (tag == Font::makeTag("OTTO"))
            format = eFontFormatCFF;
        else if (tag == Font::makeTag("ttcf"))
            format = eFontFormatCollection;
        if (format != eFontFormatUnknown) m_format.store(format);
        return format;
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        return eFontFormatUnknown;
    }
}

template <class I>
bool CDOMFontOpenTypeImpl<I>::openFontPackage(uint32_t faceIndex) {
    CKPLLock lock(m_lock);
    if (m_package && m_packageNumber == faceIndex) return true;
    shared_ptr<IDOMFontSource> source = Base::m_source;
    if (!source) badFont(__LINE__, "Font has no Font Source");
    shared_ptr<COpenTypeFontPackage> package = makeObject<COpenTypeFontPackage>();
    if (!package->init(source, faceIndex, Base::m_factory)) return false;
    m_package = package;
    m_packageNumber = faceIndex;
    return true;
}

template <class I>
shared_ptr<IFontOpenTypeTableAccessor> CDOMFontOpenTypeImpl<I>::getFontOpenTypeTableAccessor(uint32_t faceIndex) {
    CKPLLock lock(m_lock);
    shared_ptr<IFontOpenTypeTableAccessor> result;
    if (m_tableAccessor && m_package && m_packageNumber == faceIndex) {
        shared_ptr<IKPLObject> copy;
        if (!m_tableAccessor->clone(copy, Base::m_factory)) throwKPLError(KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
        result = objectCast<IFontOpenTypeTableAccessor>(std::move(copy));
    } else {
        if (!openFontPackage(faceIndex)) badFont(__LINE__, "Failed to open font package");
        m_tableAccessor = makeObject<CFontOpenTypeTableAccessor>(m_package);
        result = m_tableAccessor;
    }
    if (!result) badFont(__LINE__, "Failed to create table accessor");
    return result;
}

template <class I>
shared_ptr<IFontTrueTypeGlyphAccessor> CDOMFontOpenTypeImpl<I>::getFontTrueTypeGlyphAccessor(uint32_t faceIndex,
                                                                                            bool strip) {
    CKPLLock lock(m_lock);
    if (m_glyphAccessor && m_package && m_packageNumber == faceIndex) {
        shared_ptr<IKPLObject> copy;
        if (!m_glyphAccessor->clone(copy, Base::m_factory))
            badFont(__LINE__, "Could not clone existing truetype glyph accessor");
        shared_ptr<IFontTrueTypeGlyphAccessor> result = objectCast<IFontTrueTypeGlyphAccessor>(std::move(copy));
        if (!result) badFont(__LINE__, "Could not clone existing truetype glyph accessor");
        return result;
    }
    shared_ptr<CFontTrueTypeGlyphAccessor> accessor = makeObject<CFontTrueTypeGlyphAccessor>();
    m_glyphAccessor = accessor;
    shared_ptr<IFontOpenTypeTableAccessor> tables = getFontOpenTypeTableAccessor(faceIndex);
    if (!tables || !accessor->load(tables, strip))
        badFont(__LINE__, "Could not create glyph accessor from OpenType table accesor");
    return m_glyphAccessor;
}

template <class I>
uint16_t CDOMFontOpenTypeImpl<I>::getFsType(uint32_t faceIndex) {
    try {
        shared_ptr<IFontOpenTypeTableAccessor> tables = getFontOpenTypeTableAccessor(faceIndex);
        const uint32_t tag = Font::makeTag("OS/2");
        const uint32_t size = tables->getTableSize(tag, false);
        if (size != 78 && size != 86 && size != 96 && size != 100) return 0;
        uint8_t bytes[100];
        if (tables->tableCopy(bytes, sizeof bytes, tag, false) != size) return 0;
        Font::TTOS2Table os2;
        return os2.unpack(0, bytes, size) ? os2.fsType : 0;
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        return 0;
    }
}

template <class I>
void CDOMFontOpenTypeImpl<I>::getCharacterMap(DOMCharacterMap& map, uint32_t faceIndex) {
    shared_ptr<IFontOpenTypeTableAccessor> tables = getFontOpenTypeTableAccessor(faceIndex);
    const uint16_t count = getGlyphCountFromMaxp(tables);
    std::unique_ptr<Font::TTCmapTable> cmap = getCmapTable(tables, count);
    for (const auto& [code, glyph] : cmap->codes)
        if (glyph < count) map[code] = glyph;
}

template <class I>
KPLSysString CDOMFontOpenTypeImpl<I>::faceName(IKPLClassFactory* factory, uint32_t faceIndex, bool postScript) {
    if (!factory) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    KPLSysString psName, fullName;
    try {
        shared_ptr<IFontLibrary> library = IFontLibrary::create(factory);
        library->getFaceNames(shared_ptr<IDOMFontSource>(this), psName, fullName, faceIndex);
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        return KPLSysString();
    }
    return postScript ? psName : fullName;
}

template <class I>
bool CDOMFontOpenTypeImpl<I>::validateInstructions(const shared_ptr<ISession>& session, uint32_t faceIndex) {
    if (!session) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (getFontFormat() == eFontFormatCFF) return true;
    shared_ptr<IFontLibrary> library = IFontLibrary::create(session->getClassFactory());
    const uint16_t count = getGlyphCountFromMaxp(getFontOpenTypeTableAccessor(faceIndex));
    shared_ptr<IDOMFontSource> self(this);
    for (uint32_t glyph = 0; glyph < count; ++glyph) {
        // A glyph that loads neither way says nothing about its hints: it is
        // reported and passed, so one broken outline does not fail the font.
        try {
            if (!library->canHintGlyph(self, faceIndex, uint16_t(glyph))) return false;
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
            reportWarning(functionName("validateInstructions"), "Failed to load glyph %u!", glyph);
        }
    }
    return true;
}

template <class I>
shared_ptr<IDOMFontOpenType> CDOMFontOpenTypeImpl<I>::makeSubsetFont(const shared_ptr<ISession>& session,
                                                                     const CKPLVector<uint16_t>& glyphs,
                                                                     const CKPLVector<uint32_t>& codes) {
    if (!session) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    shared_ptr<COTFFont> font = COTFFont::create(session, shared_ptr<IDOMFontOpenType>(this), false);
    const uint32_t count = font->getNumGlyphs();
    CKPLVector<bool> keep(count ? count : 1);
    for (uint16_t g : glyphs)
        if (g < count) keep[g] = true;
    for (uint32_t code : codes) keep[font->getGlyphIDForCode(code)] = true;
    font->subsetGlyphs(keep);
    font->finalise();
    shared_ptr<IDOMFontOpenType> result = font->getFont();
    if (!result) throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal error; bad subset font type");
    return result;
}

template <class I>
shared_ptr<IDOMFontOpenType> CDOMFontOpenTypeImpl<I>::renameFont(const shared_ptr<ISession>& session,
                                                                 const KPLSysString& name, uint32_t faceIndex) {
    if (!session || name.empty()) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    shared_ptr<COTFFont> font = COTFFont::create(session, shared_ptr<IDOMFontOpenType>(this), false, faceIndex);
    font->setFontName(name);
    font->finalise();
    shared_ptr<IDOMFontOpenType> result = font->getFont();
    if (!result) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    return result;
}

template <class I>
shared_ptr<IDOMFontOpenType> CDOMFontOpenTypeImpl<I>::stripInstructions(const shared_ptr<ISession>& session,
                                                                        uint32_t faceIndex, bool stripAll) {
    if (!session) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    shared_ptr<IDOMFontOpenType> self(this);
    if (getFontFormat() == eFontFormatCFF) return self;
    std::vector<uint16_t> failing;
    uint16_t count = 0;
    if (!stripAll) {
        shared_ptr<IFontLibrary> library = IFontLibrary::create(session->getClassFactory());
        count = getGlyphCountFromMaxp(getFontOpenTypeTableAccessor(faceIndex));
        for (uint32_t glyph = 0; glyph < count; ++glyph) {
            try {
                if (!library->canHintGlyph(self, faceIndex, uint16_t(glyph))) failing.push_back(uint16_t(glyph));
            } catch (const IKPLError& e) {
                if (isPanic(e)) throw;
                reportWarning(functionName("stripInstructions"), "Failed to load glyph %u!", glyph);
            }
        }
        if (failing.empty()) return self;
    }
    shared_ptr<COTFFont> font = COTFFont::create(session, self, false, faceIndex);
    font->stripInstructions(stripAll || failing.size() == count ? nullptr : &failing);
    shared_ptr<IDOMFontOpenType> result = font->getFont();
    if (!result) throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal error; bad font type");
    font->finalise();
    return result;
}

template <class I>
void CDOMFontOpenTypeImpl<I>::releaseCaches(bool closeStream, bool dropGlyphAccessor, bool dropTableAccessor,
                                            bool dropPackage) {
    CKPLLock lock(m_lock);
    if (closeStream && m_package) m_package->closeStream();
    if (dropGlyphAccessor) m_glyphAccessor.reset();
    if (dropTableAccessor) m_tableAccessor.reset();
    if (dropPackage) m_package.reset();
}

template <class I>
bool CDOMFontOpenTypeImpl<I>::computeHash(uint64_t& hash) {
    if (const uint64_t cached = m_hash.load()) {
        hash = cached;
        return true;
    }
    try {
        if (!hashFontSource(getFontSource(), hash)) return false;
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        return false;
    }
    const IDOMFontOpenType::Data& r = m_record;
    auto add = [&](const void* p, uint32_t n) { hashData64(p, n, &hash); };
    const uint8_t obfuscated = r.obfuscated, embedded = r.embedded, flag1 = r.sourceFlag1, flag2 = r.sourceFlag2;
    add(&r.documentFontKind, 4);
    add(&obfuscated, 1);
    add(&embedded, 1);
    add(&r.sourceByte, 1);
    if (r.cidMappingValue >= 0) add(&r.cidMappingValue, 4);
    if (!r.cidMappingBytes.empty()) add(r.cidMappingBytes.data(), r.cidMappingBytes.size());
    add(&flag1, 1);
    add(&flag2, 1);
    add(r.name.data(), uint32_t(r.name.size()));
    if (r.cidMap) {
        add(r.cidMap->registry.data(), uint32_t(r.cidMap->registry.size()));
        add(r.cidMap->ordering.data(), uint32_t(r.cidMap->ordering.size()));
        add(&r.cidMap->supplement, 4);
        if (!r.cidMap->cidToGlyph.empty()) add(r.cidMap->cidToGlyph.data(), 2 * r.cidMap->cidToGlyph.size());
    }
    // A font made the source of this one may change under it: only other sources are kept.
    if (!dynamic_cast<IDOMFont*>(getFontSource().get())) m_hash.store(hash);
    return true;
}

// --- The OpenType class ----------------------------------------------------------------

shared_ptr<IKPLObject> CDOMFontOpenType::createObject(const CClassParams*, IKPLClassFactory* factory) {
    shared_ptr<CDOMFontOpenType> font = makeObject<CDOMFontOpenType>();
    font->setClassFactory(factory);
    return font;
}

bool CDOMFontOpenType::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    if (!factory) return false;
    factory->createInstance(out, classID(), &m_record);
    auto* copy = dynamic_cast<CDOMFontOpenType*>(out.get());
    if (!copy) return false;
    CKPLLock lock(m_lock);
    copy->sharePackage(m_package, m_packageNumber);
    copy->setPermissionMark(getPermissionMark());
    return true;
}

const char* CDOMFontOpenType::functionName(const char* operation) const {
    return operation[0] == 'v' ? "KPL::CDOMFontOpenTypeImpl<class KPL::IDOMFontOpenType>::validateInstructions"
                               : "KPL::CDOMFontOpenTypeImpl<class KPL::IDOMFontOpenType>::stripInstructions";
}

template class CDOMFontOpenTypeImpl<IDOMFontOpenType>;
template class CDOMFontOpenTypeImpl<IDOMFontOpenTypeTT>;
template class CDOMFontOpenTypeImpl<IDOMFontPCL5>;
template class CDOMFontOpenTypeImpl<IDOMFontPCLXL>;

}  // namespace KPL
