// The PCL5 and PCL XL fonts: TrueType fonts with a PCL font name and, for
// PCL5, a symbol set.
#include <cstdio>

#include "domfontimpl.h"

namespace KPL {

namespace {

// The record of the copy: the TrueType layer's, in the class's own record type.
template <class D>
D copyRecord(const IDOMFontOpenType::Data& record, int32_t faceIndex) {
    // The cast limits this assignment to the base part of the record, so fields that D adds keep
    // what D's own construction gives them. The face index is then replaced by the one the font
    // itself holds.
    D d;
    static_cast<IDOMFontOpenType::Data&>(d) = record;
    d.faceIndex = faceIndex;
    return d;
}

// Shared body of both clone methods: the factory builds an object from a copied record, then the
// package and the permission mark are handed over directly. C has to supply Record, classID,
// faceIndex and sharePackageWith, so a new font class needs all four before it can use this.
template <class C>
bool cloneFont(const C& font, shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) {
    if (!factory) return false;
    const auto record = copyRecord<typename C::Record>(font.record(), font.faceIndex());
    // The record is a local passed by address, valid only until this function returns. Success is
    // judged by what arrives in out, not by a return value.
    factory->createInstance(out, C::classID(), &record);
    // The cast gives null both for an empty out and for an object of another class, so one test
    // covers both failures.
    auto* copy = dynamic_cast<C*>(out.get());
    if (!copy) return false;
    font.sharePackageWith(*copy);
    copy->setPermissionMark(font.getPermissionMark());
    return true;
}

// Adds a lazily set font name and a symbol set to the shared TrueType implementation. The download
// itself is done by separate enumerator and accessor objects, which this class creates and
// connects to the TrueType view.
class CDOMFontPCL5 : public CDOMFontOpenTypeTTImpl<IDOMFontPCL5> {
public:
    using Record = IDOMFontPCL5::Data;
    static const CClassID& classID() { return DOMClassID::CDOMFontPCL5; }
    // The class parameters are ignored here: the object comes back with its factory set but
    // without a record, which it receives through init.
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory* factory) {
        shared_ptr<CDOMFontPCL5> font = makeObject<CDOMFontPCL5>();
        font->setClassFactory(factory);
        return font;
    }
    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override {
        // The record type is tested first, so a record of another kind is refused before the base
        // class has changed anything.
        if (!dynamic_cast<const Record*>(&record) || !CDOMFontOpenTypeTTImpl<IDOMFontPCL5>::init(record)) return false;
        // This has to follow the base init, because the OpenType layer sets a font kind of its
        // own, which would otherwise replace this one.
        m_fontType = eDOMFontPCL5;
        // Clearing the flag makes the next name request run determineHeader again for the new
        // record.
        m_headerDetermined = false;
        return true;
    }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        return cloneFont(*this, out, factory);
    }

    int32_t getPCL5Value() const override { return 0; }
    bool getPCLFontName(KPLSysString& name) override {
        if (!m_headerDetermined && !determineHeader()) return false;
        // The test allows m_fontName itself to be passed as the destination without a
        // self-assignment.
        if (&name != &m_fontName) name = m_fontName;
        return true;
    }
    bool setSymbolSet(uint16_t symbolSet) override {
        m_symbolSet = symbolSet;
        return true;
    }
    uint16_t getSymbolSet() const override { return m_symbolSet; }
    bool getSymbolSetString(KPLSysString& out) const override {
        char text[1024];
        // The upper 11 bits are the number and the lower 5 bits the letter, with 64 added to reach
        // the ASCII capitals. For 277, 277 >> 5 is 8 and 277 & 31 is 21, and 21 | 64 is 85, 'U',
        // so the text is "8U".
        std::snprintf(text, sizeof text, "%d%c", m_symbolSet >> 5, char((m_symbolSet & 31) | 64));
        out = text;
        return true;
    }
    bool getFontHeaderWriteSegmentBlockEnumerator(shared_ptr<IFontPCL5WriteSegmentBlockEnumerator>& out) override {
        return makeEnumerator(out, 15);
    }
    bool getUniversalFontHeaderWriteSegmentBlockEnumerator(
        shared_ptr<IFontPCL5WriteSegmentBlockEnumerator>& out) override {
        return makeEnumerator(out, 16);
    }
    // Simple glyphs go without their hinting instructions.
    bool getFontPCL5TrueTypeGlyphAccessor(shared_ptr<IFontPCL5TrueTypeGlyphAccessor>& out) override {
        shared_ptr<CFontPCL5TrueTypeGlyphAccessor> accessor = makeObject<CFontPCL5TrueTypeGlyphAccessor>();
        // The result is assigned before the glyph source is known, so after a false return the
        // caller may hold an accessor with no glyphs behind it. Test the return value, not the
        // pointer.
        out = accessor;
        shared_ptr<IFontTrueTypeGlyphAccessor> glyphs;
        if (!getTrueTypeViewGlyphAccessor(glyphs, true) || !glyphs) return false;
        accessor->setGlyphAccessor(glyphs);
        return true;
    }
    bool determineHeader() override {
        if (m_headerDetermined) return true;
        // The length is given explicitly: eight letters and digits, a tab and three spaces make 12
        // characters. The name is the same for every font of this class.
        m_fontName = KPLSysString("PCL5Font\t   ", 12);
        m_symbolSet = 0;
        m_headerDetermined = true;
        return true;
    }

    int32_t faceIndex() const { return m_faceIndex; }
    // Clone helper. The package and its number belong together, so both are read under one hold of
    // this font's lock.
    void sharePackageWith(CDOMFontPCL5& copy) const {
        CKPLLock lock(m_lock);
        copy.sharePackage(m_package, m_packageNumber);
    }

protected:
    // Common path for both header formats, 15 and 16. As with the glyph accessor, out is filled
    // even when false is returned.
    bool makeEnumerator(shared_ptr<IFontPCL5WriteSegmentBlockEnumerator>& out, int32_t format) {
        shared_ptr<CFontPCL5WriteSegmentBlockEnumerator> enumerator = makeObject<CFontPCL5WriteSegmentBlockEnumerator>();
        out = enumerator;
        shared_ptr<IFontOpenTypeTableAccessor> tables;
        if (!getTrueTypeViewTableAccessor(tables)) return false;
        // The symbol set is passed by value, so a later setSymbolSet doesn't reach an enumerator
        // that already exists.
        return enumerator->initialise(tables, m_symbolSet, format);
    }

    // Only the first letter of the operation is looked at: 'v' selects the validate name and
    // anything else the strip name. A further operation would need a real comparison.
    const char* functionName(const char* operation) const override {
        return operation[0] == 'v' ? "KPL::CDOMFontOpenTypeImpl<class KPL::IDOMFontPCL5>::validateInstructions"
                                   : "KPL::CDOMFontOpenTypeImpl<class KPL::IDOMFontPCL5>::stripInstructions";
    }

private:
    KPLSysString m_fontName;
    uint16_t m_symbolSet = 0;
    // Guards the name: while false, getPCLFontName calls determineHeader first.
    bool m_headerDetermined = false;
};

// The PCL XL counterpart has no symbol set and a single header enumerator, whose blocks carry the
// byte order chosen at write time.
class CDOMFontPCLXL : public CDOMFontOpenTypeTTImpl<IDOMFontPCLXL> {
public:
    using Record = IDOMFontPCLXL::Data;
    static const CClassID& classID() { return DOMClassID::CDOMFontPCLXL; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory* factory) {
        shared_ptr<CDOMFontPCLXL> font = makeObject<CDOMFontPCLXL>();
        font->setClassFactory(factory);
        return font;
    }
    CClassID getClassID() const override { return classID(); }
    // The OpenType layer's font kind (1) stays.
    bool init(const CClassParams& record) override {
        if (!dynamic_cast<const Record*>(&record) || !CDOMFontOpenTypeTTImpl<IDOMFontPCLXL>::init(record)) return false;
        m_value = 0;
        return true;
    }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        return cloneFont(*this, out, factory);
    }

    int32_t getPCLXLValue() const override { return m_value; }
    bool getPCLFontName(KPLSysString& name) override {
        if (!m_headerDetermined && !determineHeader()) return false;
        if (&name != &m_fontName) name = m_fontName;
        return true;
    }
    bool getFontHeaderWriteSegmentBlockEnumerator(shared_ptr<IFontHeaderWriteSegmentBlockEnumerator>& out) override {
        shared_ptr<CFontHeaderWriteSegmentBlockEnumerator> enumerator =
            makeObject<CFontHeaderWriteSegmentBlockEnumerator>();
        out = enumerator;
        shared_ptr<IFontOpenTypeTableAccessor> tables;
        // A failure here leaves out holding an enumerator that was never initialised, so only a
        // true result makes it usable.
        if (!getTrueTypeViewTableAccessor(tables)) return false;
        return enumerator->initialise(tables);
    }
    // Hinting instructions stay in the glyphs sent.
    bool getFontPCLXLTrueTypeGlyphAccessor(shared_ptr<IFontPCLXLTrueTypeGlyphAccessor>& out) override {
        shared_ptr<CFontPCLXLTrueTypeGlyphAccessor> accessor = makeObject<CFontPCLXLTrueTypeGlyphAccessor>();
        out = accessor;
        shared_ptr<IFontTrueTypeGlyphAccessor> glyphs;
        if (!getTrueTypeViewGlyphAccessor(glyphs, false) || !glyphs) return false;
        accessor->setGlyphAccessor(glyphs);
        return true;
    }
    bool determineHeader() override {
        if (m_headerDetermined) return true;
        // Nine characters and seven spaces give the 16 passed as the length, so the padding is
        // part of the name.
        m_fontName = KPLSysString("PCLXLFont       ", 16);
        m_headerValue = 0;
        m_headerDetermined = true;
        return true;
    }

    int32_t faceIndex() const { return m_faceIndex; }
    void sharePackageWith(CDOMFontPCLXL& copy) const {
        CKPLLock lock(m_lock);
        copy.sharePackage(m_package, m_packageNumber);
    }

protected:
    const char* functionName(const char* operation) const override {
        return operation[0] == 'v' ? "KPL::CDOMFontOpenTypeImpl<class KPL::IDOMFontPCLXL>::validateInstructions"
                                   : "KPL::CDOMFontOpenTypeImpl<class KPL::IDOMFontPCLXL>::stripInstructions";
    }

private:
    int32_t m_value = 0;
    KPLSysString m_fontName;
    uint16_t m_headerValue = 0;
    bool m_headerDetermined = false;
};

}  // namespace

// Makes both classes available to the factory by class ID, which cloneFont relies on when it asks
// for a copy. The factory is used without a null test, so the caller must pass a real one.
void registerDOMPCLFontClasses(IKPLClassFactory* factory) {
    factory->registerClass(CDOMFontPCL5::classID(), &CDOMFontPCL5::createObject);
    factory->registerClass(CDOMFontPCLXL::classID(), &CDOMFontPCLXL::createObject);
}

}  // namespace KPL
