// The TrueType-rendered kind of the OpenType font.
#include "domfontimpl.h"

namespace KPL {

namespace {

template <class I>
const char* ttName(const char* operation);
template <>
const char* ttName<IDOMFontOpenTypeTT>(const char* operation) {
    return operation[0] == 'i' ? "KPL::CDOMFontOpenTypeTTImpl<class KPL::IDOMFontOpenTypeTT>::init"
                               : "KPL::CDOMFontOpenTypeTTImpl<class KPL::IDOMFontOpenTypeTT>::makeTrueTypeFontTablePackage";
}
template <>
const char* ttName<IDOMFontPCL5>(const char* operation) {
    return operation[0] == 'i' ? "KPL::CDOMFontOpenTypeTTImpl<class KPL::IDOMFontPCL5>::init"
                               : "KPL::CDOMFontOpenTypeTTImpl<class KPL::IDOMFontPCL5>::makeTrueTypeFontTablePackage";
}
template <>
const char* ttName<IDOMFontPCLXL>(const char* operation) {
    return operation[0] == 'i' ? "KPL::CDOMFontOpenTypeTTImpl<class KPL::IDOMFontPCLXL>::init"
                               : "KPL::CDOMFontOpenTypeTTImpl<class KPL::IDOMFontPCLXL>::makeTrueTypeFontTablePackage";
}

}  // namespace

template <class I>
bool CDOMFontOpenTypeTTImpl<I>::init(const CClassParams& record) {
    const auto* d = dynamic_cast<const IDOMFontOpenTypeTT::Data*>(&record);
    if (!d) return false;
    const char* fn = ttName<I>("init");
    m_faceIndex = d->faceIndex;
    const shared_ptr<IDOMFontSource>& source = d->fontSource;
    const int32_t kind = source ? source->getFontSourceType() : -1;
    if (kind == eFontSourceFont) {
        auto font = objectCast<IDOMFont>(source);
        if (!font) {
            reportWarningMessage(fn, "PCL5 font initalisation: could not get font source, font file");
            return false;
        }
        if (font->getFontType() != eDOMFontOpenType) {
            reportWarningMessage(fn, "PCL5 font can only be derived from opentype fonts");
            return false;
        }
        auto openType = objectCast<IDOMFontOpenType>(font);
        if (!openType) {
            reportWarningMessage(fn, "PCL5 font cannot get underlying opentype font");
            return false;
        }
        const int32_t format = openType->getFontFormat();
        if (format != eFontFormatTrueType && format != eFontFormatCFF && format != eFontFormatCollection) {
            reportWarningMessage(fn, "OpenType-TrueType font can only be derived font an opentype TrueType or CFF font");
            return false;
        }
    } else if (kind != eFontSourceStreamFilter && kind != eFontSourceStream) {
        reportWarningMessage(fn, "IDOMOpenTypeTT cannot be derived from the font source");
        return false;
    }
    if (!this->initRecord(*d)) {
        reportWarningMessage(fn, "Could not init OpenType-TrueType font\n");
        return false;
    }
    return true;
}

template <class I>
bool CDOMFontOpenTypeTTImpl<I>::makeTrueTypeFontTablePackage() {
    CKPLLock lock(this->m_lock);
    if (m_ttPackage) return true;
    const char* fn = ttName<I>("make");
    if (!this->openFontPackage(uint32_t(m_faceIndex))) {
        reportWarningMessage(fn, "Could not make OpenType font package");
        return false;
    }
    shared_ptr<CTrueTypeFontTablePackage> package = makeObject<CTrueTypeFontTablePackage>();
    // The package takes the source's own type: a CFF font is converted.
    if (!package->init(this->readFontFormat(), this->m_package)) {
        reportWarningMessage(fn, "Could not init CTrueTypeFontTablePackage\n");
        return false;
    }
    package->setFontSource(this->m_source, this->m_factory);
    m_ttPackage = package;
    return true;
}

template <class I>
int32_t CDOMFontOpenTypeTTImpl<I>::writeTrueTypeFont(const shared_ptr<IOutputStream>& stream) {
    if (!makeTrueTypeFontTablePackage()) return -1;
    return m_ttPackage->writeFont(stream);
}

template <class I>
void CDOMFontOpenTypeTTImpl<I>::releaseCaches(bool closeStream, bool dropGlyphAccessor, bool dropTableAccessor,
                                              bool dropPackage) {
    CDOMFontOpenTypeImpl<I>::releaseCaches(closeStream, dropGlyphAccessor, dropTableAccessor, dropPackage);
    CKPLLock lock(this->m_lock);
    if (dropTableAccessor) m_ttTableAccessor.reset();
    if (dropGlyphAccessor) m_ttGlyphAccessor.reset();
    if (dropPackage) {
        m_ttPackage.reset();
        m_ttTableAccessor.reset();
        m_ttGlyphAccessor.reset();
    }
}

template <class I>
bool CDOMFontOpenTypeTTImpl<I>::getTrueTypeViewTableAccessor(shared_ptr<IFontOpenTypeTableAccessor>& out) {
    if (m_ttTableAccessor) {
        shared_ptr<IKPLObject> copy;
        if (!m_ttTableAccessor->clone(copy, this->m_factory)) return false;
        out = objectCast<IFontOpenTypeTableAccessor>(std::move(copy));
        return bool(out);
    }
    if (!makeTrueTypeFontTablePackage()) {
        reportWarningMessage("KPL::CDOMFontOpenTypeTTImpl::getFontOpenTypeTableAccessor", "FontPackage not initialised\n");
        return false;
    }
    m_ttTableAccessor = makeObject<CFontOpenTypeTTTableAccessor>(m_ttPackage);
    out = m_ttTableAccessor;
    return true;
}

template <class I>
bool CDOMFontOpenTypeTTImpl<I>::getTrueTypeViewGlyphAccessor(shared_ptr<IFontTrueTypeGlyphAccessor>& out,
                                                             bool stripInstructions) {
    if (m_ttGlyphAccessor) {
        shared_ptr<IKPLObject> copy;
        if (!m_ttGlyphAccessor->clone(copy, this->m_factory)) return false;
        out = objectCast<IFontTrueTypeGlyphAccessor>(std::move(copy));
        return bool(out);
    }
    if (!makeTrueTypeFontTablePackage()) {
        reportWarningMessage("KPL::CDOMFontOpenTypeTTImpl::getFontTrueTypeGlyphAccessor",
                             "Could not make custom FontPackage for OpenType-TrueType font\n");
        return false;
    }
    shared_ptr<CDOMFontOpenTypeTTGlyphAccessor> accessor = makeObject<CDOMFontOpenTypeTTGlyphAccessor>();
    if (!accessor->initialise(m_ttPackage, stripInstructions)) return false;
    m_ttGlyphAccessor = accessor;
    out = accessor;
    return true;
}

template <class I>
void CDOMFontOpenTypeTTImpl<I>::getCharacterMap(DOMCharacterMap& map, uint32_t faceIndex) {
    if (faceIndex != 0) throwKPLErrorWithMessage(KPL_ERR_BAD_FONT, "dom\\domfonttruetype", __LINE__, "Invalid font index");
    CDOMFontOpenTypeImpl<I>::getCharacterMap(map, uint32_t(m_faceIndex));
}

template class CDOMFontOpenTypeTTImpl<IDOMFontOpenTypeTT>;
template class CDOMFontOpenTypeTTImpl<IDOMFontPCL5>;
template class CDOMFontOpenTypeTTImpl<IDOMFontPCLXL>;

shared_ptr<IKPLObject> CDOMFontOpenTypeTT::createObject(const CClassParams*, IKPLClassFactory* factory) {
    shared_ptr<CDOMFontOpenTypeTT> font = makeObject<CDOMFontOpenTypeTT>();
    font->setClassFactory(factory);
    return font;
}

bool CDOMFontOpenTypeTT::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    if (!factory) return false;
    IDOMFontOpenTypeTT::Data record;
    static_cast<IDOMFontOpenType::Data&>(record) = m_record;
    record.faceIndex = m_faceIndex;
    factory->createInstance(out, classID(), &record);
    auto* copy = dynamic_cast<CDOMFontOpenTypeTT*>(out.get());
    if (!copy) return false;
    CKPLLock lock(m_lock);
    copy->sharePackage(m_package, m_packageNumber);
    copy->setPermissionMark(getPermissionMark());
    return true;
}

const char* CDOMFontOpenTypeTT::functionName(const char* operation) const {
    return operation[0] == 'v' ? "KPL::CDOMFontOpenTypeImpl<class KPL::IDOMFontOpenTypeTT>::validateInstructions"
                               : "KPL::CDOMFontOpenTypeImpl<class KPL::IDOMFontOpenTypeTT>::stripInstructions";
}

}  // namespace KPL
