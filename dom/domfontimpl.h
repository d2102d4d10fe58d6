// The DOM font classes: the plain font, the OpenType font and its TrueType
// kind, built from template layers that every font interface shares.
#pragma once

#include <atomic>

#include "domclassids.h"
#include "domfont.h"
#include "kpllock.h"
#include "domfonttruetype.h"
#include "otfpackage.h"

namespace KPL {

// The bytes of any font source: a stream filter's or stream source's stream,
// or (for a font) its own source's, followed iteratively. Error 511 "Unknown
// font source type", and "Font sources deeply nested" for a chain of fonts
// that does not end.
shared_ptr<IInputStream> fontSourceStream(const shared_ptr<IDOMFontSource>& source);
// The structural hash of a font source; false when it has none. A chain of
// fonts that does not end cannot be hashed.
bool hashFontSource(const shared_ptr<IDOMFontSource>& source, uint64_t& hash);

// Enters the DOM Type 3 font class (part of registerDOMFontClasses).
void registerDOMType3FontClass(IKPLClassFactory* factory);
// Enters the PCL5 and PCL XL font classes (the same).
void registerDOMPCLFontClasses(IKPLClassFactory* factory);

// What every font has: a font source, a font type and the class factory.
template <class I>
class CDOMFontImpl : public I {
public:
    int32_t getFontSourceType() const override { return eFontSourceFont; }
    // The source outlives the call: the font holds it.
    const KPLSysString& getFontSourceName() const override { return getFontSource()->getFontSourceName(); }
    int32_t getFontType() const override { return m_fontType; }
    shared_ptr<IDOMFontSource> getFontSource() const override {
        if (!m_source) throwKPLErrorWithMessage(511, "dom\\domfont", __LINE__, "Font has no Font Source");
        return m_source;
    }
    void setFontSource(const shared_ptr<IDOMFontSource>& source) override {
        if (!source) throwKPLError(KPL_ERR_BAD_ARGUMENTS, "dom\\domfont", __LINE__);
        m_source = source;
    }
    shared_ptr<IInputStream> getFontStream() const override {
        return fontSourceStream(shared_ptr<IDOMFontSource>(const_cast<CDOMFontImpl*>(this)));
    }
    bool computeHash(uint64_t& hash) override {
        try {
            return hashFontSource(getFontSource(), hash);
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
            return false;
        }
    }
    void setClassFactory(IKPLClassFactory* factory) { m_factory = factory; }
    IKPLClassFactory* getClassFactory() const { return m_factory; }

protected:
    shared_ptr<IDOMFontSource> m_source;
    int32_t m_fontType = eDOMFontPlain;
    IKPLClassFactory* m_factory = nullptr;
};

class CDOMFont : public CDOMFontImpl<IDOMFont> {
public:
    static const CClassID& classID() { return DOMClassID::CDOMFont; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);
    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    void getCharacterMap(DOMCharacterMap& map, uint32_t faceIndex) override;
};

// Everything of an OpenType font read through its font source.
template <class I>
class CDOMFontOpenTypeImpl : public CDOMFontImpl<I> {
public:
    using Base = CDOMFontImpl<I>;

    bool init(const CClassParams& record) override;
    void setFontSource(const shared_ptr<IDOMFontSource>& source) override {
        if (!source) throwKPLError(KPL_ERR_BAD_ARGUMENTS, "dom\\domfontopentype", __LINE__);
        Base::m_source = source;
        m_record.fontSource = source;
        m_hash.store(0);
    }
    shared_ptr<IDOMFontSource> getFontSource() const override {
        if (!m_record.fontSource)
            throwKPLErrorWithMessage(511, "dom\\domfontopentype", __LINE__, "Font has no Font Source");
        return m_record.fontSource;
    }
    void getCharacterMap(DOMCharacterMap& map, uint32_t faceIndex) override;

    bool isObfuscated() const override { return m_record.obfuscated; }
    bool getSourceFlag1() const override { return m_record.sourceFlag1; }
    bool getSourceFlag2() const override { return m_record.sourceFlag2; }
    bool isEmbedded() const override { return m_record.embedded; }
    void setEmbedded(bool embedded) override {
        m_record.embedded = embedded;
        m_hash.store(0);
    }
    uint8_t getSourceByte() const override { return m_record.sourceByte; }
    bool getPermissionMark() const override { return m_permissionMark.load(); }
    void setPermissionMark(bool mark) override { m_permissionMark.store(mark); }
    KPLSysString getName() const override { return m_record.name; }
    KPLSysString getPostScriptName(IKPLClassFactory* factory, uint32_t faceIndex) override {
        return faceName(factory, faceIndex, true);
    }
    KPLSysString getFullName(IKPLClassFactory* factory, uint32_t faceIndex) override {
        return faceName(factory, faceIndex, false);
    }
    int32_t getFontFormat() override { return readFontFormat(); }
    int32_t getDocumentFontKind() const override { return m_record.documentFontKind; }
    shared_ptr<IFontOpenTypeTableAccessor> getFontOpenTypeTableAccessor(uint32_t faceIndex) override;
    shared_ptr<IFontTrueTypeGlyphAccessor> getFontTrueTypeGlyphAccessor(uint32_t faceIndex, bool strip) override;
    uint16_t getFsType(uint32_t faceIndex) override;
    bool isEmbeddingRestricted(uint32_t faceIndex) override {
        const uint16_t fs = getFsType(faceIndex);
        return (fs & 0x000F) == 2 || (fs & 0x0200) != 0;
    }
    const CKPLBuffer* getTableData() const override { return &m_record.tableData; }
    shared_ptr<IDOMFontOpenType::CCIDMap> getCIDMap() const override { return m_record.cidMap; }
    int32_t getCIDMappingValue() const override { return m_record.cidMappingValue; }
    const CKPLBuffer* getCIDMappingBytes() const override { return &m_record.cidMappingBytes; }
    void setCIDMap(const shared_ptr<IDOMFontOpenType::CCIDMap>& map) override {
        m_record.cidMap = map;
        m_hash.store(0);
    }
    IDOMFontOpenType::CDocumentDescriptor getDocumentDescriptor() const override { return m_record.documentDescriptor; }
    void setDocumentDescriptor(const IDOMFontOpenType::CDocumentDescriptor& descriptor) override {
        m_record.documentDescriptor = descriptor;
    }
    bool validateInstructions(const shared_ptr<ISession>& session, uint32_t faceIndex) override;
    shared_ptr<IDOMFontOpenType> makeSubsetFont(const shared_ptr<ISession>& session,
                                                const CKPLVector<uint16_t>& glyphs,
                                                const CKPLVector<uint32_t>& codes) override;
    shared_ptr<IDOMFontOpenType> renameFont(const shared_ptr<ISession>& session, const KPLSysString& name,
                                            uint32_t faceIndex) override;
    shared_ptr<IDOMFontOpenType> stripInstructions(const shared_ptr<ISession>& session, uint32_t faceIndex,
                                                   bool stripAll) override;
    void releaseCaches(bool closeStream, bool dropGlyphAccessor, bool dropTableAccessor, bool dropPackage) override;
    bool openFontPackage(uint32_t faceIndex) override;
    bool computeHash(uint64_t& hash) override;

    const IDOMFontOpenType::Data& record() const { return m_record; }
    // Shares the package (not copied) with a clone.
    void sharePackage(const shared_ptr<COpenTypeFontPackage>& package, uint32_t number) {
        CKPLLock lock(m_lock);
        m_package = package;
        m_packageNumber = number;
    }

protected:
    // The sfnt signature of the data: cached once recognised.
    int32_t readFontFormat();
    KPLSysString faceName(IKPLClassFactory* factory, uint32_t faceIndex, bool postScript);
    bool initRecord(const IDOMFontOpenType::Data& record);
    virtual const char* functionName(const char* operation) const = 0;

    IDOMFontOpenType::Data m_record;
    std::atomic<int32_t> m_format{0};
    std::atomic<bool> m_permissionMark{false};
    // The hash, once made (0: not yet): a CID map of 65,536 entries costs
    // 128 KB of hashing, and the font library asks once per glyph.
    std::atomic<uint64_t> m_hash{0};
    shared_ptr<COpenTypeFontPackage> m_package;
    uint32_t m_packageNumber = 0;
    mutable CKPLCriticalSection m_lock;
    shared_ptr<IFontOpenTypeTableAccessor> m_tableAccessor;
    shared_ptr<IFontTrueTypeGlyphAccessor> m_glyphAccessor;
};

class CDOMFontOpenType : public CDOMFontOpenTypeImpl<IDOMFontOpenType> {
public:
    static const CClassID& classID() { return DOMClassID::CDOMFontOpenType; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);
    CClassID getClassID() const override { return classID(); }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;

protected:
    const char* functionName(const char* operation) const override;
};

// The TrueType-rendered kind: the face index comes from its record.
template <class I>
class CDOMFontOpenTypeTTImpl : public CDOMFontOpenTypeImpl<I> {
public:
    bool init(const CClassParams& record) override;
    int32_t getFontFormat() override {
        const int32_t f = this->readFontFormat();
        return f == eFontFormatCFF ? eFontFormatTrueType : f;
    }
    int32_t getSourceFontFormat() override { return this->readFontFormat(); }
    int32_t queryTrueTypeReserved() const override { return -1; }
    int32_t writeTrueTypeFont(const shared_ptr<IOutputStream>& stream) override;
    // Error 511 "Invalid font index" for a face index other than 0.
    void getCharacterMap(DOMCharacterMap& map, uint32_t faceIndex) override;
    // Also drops the TrueType table set with the package.
    void releaseCaches(bool closeStream, bool dropGlyphAccessor, bool dropTableAccessor, bool dropPackage) override;

    // Makes the TrueType table set once; false (with a warning) when it cannot.
    bool makeTrueTypeFontTablePackage();
    const shared_ptr<CTrueTypeFontTablePackage>& trueTypePackage() const { return m_ttPackage; }
    // The accessors over the TrueType view, for the PCL downloads (the
    // OpenType getters keep serving the source font). The first glyph
    // accessor fixes the strip flag for the font's life.
    bool getTrueTypeViewTableAccessor(shared_ptr<IFontOpenTypeTableAccessor>& out);
    bool getTrueTypeViewGlyphAccessor(shared_ptr<IFontTrueTypeGlyphAccessor>& out, bool stripInstructions);

protected:
    int32_t m_faceIndex = 0;
    shared_ptr<CTrueTypeFontTablePackage> m_ttPackage;
    shared_ptr<CFontOpenTypeTTTableAccessor> m_ttTableAccessor;
    shared_ptr<CDOMFontOpenTypeTTGlyphAccessor> m_ttGlyphAccessor;
};

class CDOMFontOpenTypeTT : public CDOMFontOpenTypeTTImpl<IDOMFontOpenTypeTT> {
public:
    // Registered, made and cloned under its own identifier, while it reports
    // the OpenType font's: to its users it is an OpenType font.
    static const CClassID& classID() { return DOMClassID::CDOMFontOpenTypeTT; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);
    CClassID getClassID() const override { return DOMClassID::CDOMFontOpenType; }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;

protected:
    const char* functionName(const char* operation) const override;
};

// --- Font sources ------------------------------------------------------------------

class CDOMFontSourceFromStream : public IDOMFontSourceFromStream {
public:
    static const CClassID& classID() { return DOMClassID::CDOMFontSourceFromStream; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);
    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    int32_t getFontSourceType() const override { return eFontSourceStream; }
    const KPLSysString& getFontSourceName() const override { return m_record.name; }
    shared_ptr<IInputStream> getStream() override;
    uint64_t getStreamLength() const override;
    bool getStreamFlag() const override { return m_record.streamFlag; }
    void setClassFactory(IKPLClassFactory* factory) override { m_factory = factory; }
    bool computeHash(uint64_t& hash) override;

private:
    Data m_record;
    std::atomic<uint64_t> m_hash{0};
    IKPLClassFactory* m_factory = nullptr;
};

class CDOMFontSourceObfuscationConverter : public IDOMFontSourceObfuscationConverter {
public:
    static const CClassID& classID() { return DOMClassID::CDOMFontSourceObfuscationConverter; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);
    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    int32_t getFontSourceType() const override { return eFontSourceStreamFilter; }
    const KPLSysString& getFontSourceName() const override;
    shared_ptr<IInputStream> getStream() override;
    shared_ptr<IDOMFontSource> getSource() const override;
    void setClassFactory(IKPLClassFactory* factory) override { m_factory = factory; }
    bool computeHash(uint64_t& hash) override;

private:
    Data m_record;
    shared_ptr<IInputStream> m_converting;
    IKPLClassFactory* m_factory = nullptr;
};

}  // namespace KPL
