// The TrueType-rendered kind of the OpenType font.
#include "domfontimpl.h"

namespace KPL {

template <class I>
bool CDOMFontOpenTypeTTImpl<I>::init(const CClassParams& record) {
    const auto* d = dynamic_cast<const IDOMFontOpenTypeTT::Data*>(&record);
    if (!d || !this->initRecord(*d)) return false;
    m_faceIndex = d->faceIndex;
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
    return true;
}

const char* CDOMFontOpenTypeTT::functionName(const char* operation) const {
    return operation[0] == 'v' ? "KPL::CDOMFontOpenTypeImpl<class KPL::IDOMFontOpenTypeTT>::validateInstructions"
                               : "KPL::CDOMFontOpenTypeImpl<class KPL::IDOMFontOpenTypeTT>::stripInstructions";
}

}  // namespace KPL
