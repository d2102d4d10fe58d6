// Packing PDF objects into 64-bit element words and back.
#include <cstring>

#include "pdfobjectsimpl.h"

namespace TulnOrvo {

namespace {

// This is a macro so that __LINE__ expands at the failing check and the error carries that line.
#define STORED_THROW(code) ::KPL::throwKPLError((code), ::TulnOrvo::pdfimpl::kStoredObjectPlace, __LINE__)

// memcpy copies the bit pattern without the aliasing problem of a pointer cast; bitsDouble is the
// inverse.
uint64_t doubleBits(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

double bitsDouble(uint64_t bits) {
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

constexpr uint64_t kLow32 = 0xFFFFFFFFull;

}  // namespace

// Adds a reference of its own and overwrites m_word without releasing what was there, so the word
// must not hold an object on entry: set and setFarReference call clear() first, and makeReal
// starts from a fresh value. The check precedes addRef, so a refused address leaks no reference.
void CStoredObject::holdObject(IPDFObject* object) {
    const int64_t word = reinterpret_cast<int64_t>(object);
    // The packed forms rely on object addresses reading as positive words.
    if (word <= 0) STORED_THROW(KPL::KPL_ERR_UNDEFINED);
    object->addRef();
    m_word = word;
}

void CStoredObject::set(const KPL::shared_ptr<IPDFObject>& object) {
    if (!object) STORED_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
    // The null case below returns without writing, so it depends on this call. A throw further
    // down therefore loses the previous value. The caller's shared_ptr keeps the object alive even
    // if this word held it too.
    clear();
    const EPDFObjectType type = object->getType();
    // The unsigned cast turns a negative type into a large number, so one comparison refuses both
    // ends of the range.
    if (static_cast<uint32_t>(type) > ePDFOperator) STORED_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
    switch (type) {
        case ePDFInteger: {
            const auto* i = dynamic_cast<const IPDFInteger*>(object.get());
            if (!i) STORED_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
            setInteger(i->getValue());
            return;
        }
        case ePDFBoolean: {
            const auto* b = dynamic_cast<const IPDFBoolean*>(object.get());
            if (!b) STORED_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
            m_word = int64_t(kBooleanTag | (b->getValue() ? 1u : 0u));
            return;
        }
        case ePDFReal: {
            const auto* r = dynamic_cast<const IPDFReal*>(object.get());
            if (!r) STORED_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
            const uint64_t bits = doubleBits(r->getValue());
            // The tag takes the top five bits, so a double packs when its low five bits are zero
            // and the shift loses nothing. 1.0 is 0x3FF0000000000000 and packs; 0.1 ends in 0x9A,
            // whose low five bits are 11010, so the object itself is held.
            if ((bits & 0x1F) == 0)
                m_word = int64_t((bits >> 5) | kRealTag);
            else
                holdObject(object.get());
            return;
        }
        case ePDFNull:
            return;
        case ePDFReference: {
            const auto* r = dynamic_cast<const IPDFReference*>(object.get());
            if (!r) STORED_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
            const PDFReferenceId id = r->getReference();
            // The generation has bits 32 to 58, so 134217727 is the largest that packs. 134217728
            // masks to 0 and -1 masks to 134217727; both differ from the original and the object
            // is held instead.
            const uint64_t generation = uint64_t(uint32_t(id.generation)) & 0x7FFFFFFull;
            if (int64_t(generation) == int64_t(id.generation))
                m_word = int64_t(kReferenceTag | (generation << 32) | uint64_t(uint32_t(id.objectNumber)));
            else
                holdObject(object.get());
            return;
        }
        case ePDFFarReference: {
            auto far = KPL::dynamicCast<IPDFFarReference>(object);
            if (!far) STORED_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
            setFarReference(far);
            return;
        }
        case ePDFOperator: {
            const auto* o = dynamic_cast<const IPDFOperator*>(object.get());
            if (!o) STORED_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
            m_word = int64_t(kOperatorTag | uint64_t(uint32_t(o->getId())));
            return;
        }
        default:  // strings, names, arrays, dictionaries, streams
            holdObject(object.get());
            // Runs after holdObject has succeeded, so a container whose address is refused is not
            // marked.
            if (pdfimpl::isContainerKind(type)) pdfimpl::markHeld(*object);
            return;
    }
}

void CStoredObject::setInteger(int32_t value) noexcept {
    clear();
    // The step through uint32_t keeps a negative value from spreading sign bits over the tag: -1
    // becomes 0xFFFFFFFF in the low half. Zero leaves the bare tag, which still differs from the
    // zero word that means null.
    m_word = int64_t(kIntegerTag | uint64_t(uint32_t(value)));
}

void CStoredObject::setReal(double value) { *this = makeReal(value); }

CStoredObject CStoredObject::makeReal(double value) {
    CStoredObject result;
    const uint64_t bits = doubleBits(value);
    if ((bits & 0x1F) == 0) {
        result.m_word = int64_t((bits >> 5) | kRealTag);
    } else {
        KPL::shared_ptr<IPDFReal> real = IPDFReal::create(value);
        // holdObject adds its own reference, so the object outlives the local pointer.
        result.holdObject(real.get());
    }
    return result;
}

void CStoredObject::setFarReference(const KPL::shared_ptr<IPDFFarReference>& object) {
    if (!object) STORED_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
    clear();
    const PDFFarReferenceId& id = object->getFarReference();
    const uint64_t number = uint64_t(uint32_t(id.objectNumber)) & 0xFFFFFFull;
    const uint64_t generation = uint64_t(uint32_t(id.generation)) & 0xFull;
    const uint64_t store = id.storeWord1 & 0x7FFFFFFFull;
    // The store goes in bits 28 to 58, the generation in 24 to 27, the number in 0 to 23. There is
    // room for one store word, so both must be equal and below 2^31. Generation 16 masks to 0,
    // fails the comparison and the object is held.
    if (int64_t(number) == int64_t(id.objectNumber) && int64_t(generation) == int64_t(id.generation) &&
        store == id.storeWord1 && id.storeWord2 == store)
        m_word = int64_t(kFarReferenceTag | (store << 28) | (generation << 24) | number);
    else
        holdObject(object.get());
}

namespace {

PDFFarReferenceId decodeFarReference(uint64_t word) {
    PDFFarReferenceId id;
    id.storeWord1 = id.storeWord2 = (word >> 28) & 0x7FFFFFFFull;
    id.objectNumber = int32_t(word & 0xFFFFFFull);
    id.generation = int32_t((word >> 24) & 0xFull);
    return id;
}

}  // namespace

KPL::shared_ptr<IPDFObject> CStoredObject::getObject() const {
    // The sign selects the form: zero is null, positive a held address, negative a packed value.
    if (m_word == 0) return IPDFNull::create();
    if (m_word > 0) return KPL::shared_ptr<IPDFObject>(heldObject(m_word));
    const uint64_t word = uint64_t(m_word);
    switch (packedKind()) {
        case ePDFInteger:
            return IPDFInteger::create(int32_t(uint32_t(word & kLow32)));
        case ePDFBoolean:
            return IPDFBoolean::create((word & kLow32) != 0);
        case ePDFReal:
            // The shift pushes out the five tag bits and brings back the five zero low bits that
            // were tested when packing.
            return IPDFReal::create(bitsDouble(word << 5));
        case ePDFReference: {
            PDFReferenceId id;
            id.objectNumber = int32_t(uint32_t(word & kLow32));
            id.generation = int32_t((word >> 32) & 0x7FFFFFFull);
            return IPDFReference::create(id);
        }
        case ePDFFarReference:
            return IPDFFarReference::create(decodeFarReference(word));
        case ePDFOperator:
            return IPDFOperator::createFromId(int32_t(uint32_t(word & kLow32)));
        default:
            pdfimpl::throwWithText(KPL::KPL_ERR_INVALID_PDF_OBJECT, pdfimpl::kStoredObjectPlace, __LINE__,
                                   "Invalid object type");
    }
}

EPDFObjectType CStoredObject::getType() const {
    if (m_word == 0) return ePDFNull;
    if (m_word > 0) return heldObject(m_word)->getType();
    return EPDFObjectType(packedKind());
}

bool CStoredObject::getBoolean() const {
    // set packs booleans and integers whatever their value, so a held object is refused without a
    // look at its type.
    if (m_word >= 0 || packedKind() != ePDFBoolean) STORED_THROW(KPL::KPL_ERR_PDF_OBJECT_TYPE);
    return (uint64_t(m_word) & kLow32) != 0;
}

int32_t CStoredObject::getInteger() const {
    if (m_word >= 0 || packedKind() != ePDFInteger) STORED_THROW(KPL::KPL_ERR_PDF_OBJECT_TYPE);
    return int32_t(uint32_t(uint64_t(m_word) & kLow32));
}

double CStoredObject::getReal() const {
    if (m_word < 0) {
        if (packedKind() != ePDFReal) STORED_THROW(KPL::KPL_ERR_PDF_OBJECT_TYPE);
        return bitsDouble(uint64_t(m_word) << 5);
    }
    // A real whose low bits did not fit is held as an object, so both forms are accepted; null
    // falls through to the throw.
    if (m_word > 0) {
        if (const auto* r = dynamic_cast<const IPDFReal*>(heldObject(m_word))) return r->getValue();
    }
    STORED_THROW(KPL::KPL_ERR_PDF_OBJECT_TYPE);
}

KPL::shared_ptr<IPDFFarReference> CStoredObject::getFarReferenceObject() const {
    if (m_word < 0) {
        if (packedKind() != ePDFFarReference) STORED_THROW(KPL::KPL_ERR_PDF_OBJECT_TYPE);
        return IPDFFarReference::create(decodeFarReference(uint64_t(m_word)));
    }
    if (m_word > 0) {
        if (auto* f = dynamic_cast<IPDFFarReference*>(heldObject(m_word))) return KPL::shared_ptr<IPDFFarReference>(f);
    }
    STORED_THROW(KPL::KPL_ERR_PDF_OBJECT_TYPE);
}

}  // namespace TulnOrvo
