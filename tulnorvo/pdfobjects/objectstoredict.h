// The base of every object that is a view over one dictionary held as the
// root of an object store of its own (annotations and the other interactive
// objects), the far-reference value objects that name such objects, and a
// few small operations they share.
//
// Threads: each object has a re-entrant lock that its operations take; the
// store has none of its own.
// Errors: place "tulnorvo\\pdfobjects-priv"; 2 no store, a root that is no
// dictionary or stream, a malformed tree, 16 bad arguments, 19 invalid UTF-8,
// 99 getOrCreateSubDictionary without a store.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "kplhash.h"
#include "kpllock.h"
#include "kplrcobject.h"
#include "kplstring.h"
#include "kplvector.h"
#include "pdfinteractive.h"
#include "pdfobjects.h"
#include "pdfobjectstore.h"
#include "tulnorvo.h"

namespace TulnOrvo {

// The object itself when it is a dictionary or a stream, else null.
KPL::shared_ptr<IPDFDictionary> asDictionaryOrStream(const KPL::shared_ptr<IPDFObject>& object);

// The matrix [m0 m1 m2 m3 m4 m5] that turns a page of size a by b by the
// quarter turn (x' = m0 x + m2 y + m4, y' = m1 x + m3 y + m5): 90, 180 or 270
// degrees; any other angle, 0 included, is error 16.
KPL::CTransformMatrix<double> quarterTurnMatrix(uint16_t rotation, double a, double b);

// A DOM length in points at the scale (the user unit); error 16 for a scale of 0 or less.
double domToPdfLength(double length, float scale);

class CObjectStoreDictImplementation {
public:
    using NameTreeVisitor =
        std::function<void(CObjectStoreDictImplementation&, const KPL::KPLSysString&, const KPL::shared_ptr<IPDFObject>&)>;
    using NumberTreeVisitor =
        std::function<void(CObjectStoreDictImplementation&, int32_t, const KPL::shared_ptr<IPDFObject>&)>;
    // How deep a tree walk goes before it is refused with error 2.
    static constexpr int kMaxTreeDepth = 64;

    CObjectStoreDictImplementation() = default;
    virtual ~CObjectStoreDictImplementation();
    CObjectStoreDictImplementation(const CObjectStoreDictImplementation&) = delete;
    CObjectStoreDictImplementation& operator=(const CObjectStoreDictImplementation&) = delete;

    // Error 16 when either is null.
    void init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IPDFObjectStore>& store);
    const KPL::shared_ptr<ITulnOrvo>& getRootObject() const { return m_root; }
    const KPL::shared_ptr<IPDFObjectStore>& getStore() const { return m_store; }
    KPL::IKPLClassFactory* getFactory() const;

    // The store's root as a dictionary or stream.
    KPL::shared_ptr<IPDFDictionary> getDictionary();
    // The resolved value under the key when a dictionary or stream; null otherwise.
    KPL::shared_ptr<IPDFDictionary> getSubDictionary(std::string_view key);
    // As getSubDictionary, putting a new direct dictionary under the key when there is none.
    KPL::shared_ptr<IPDFDictionary> getOrCreateSubDictionary(std::string_view key);
    KPL::shared_ptr<IPDFDictionary> getDictionaryEntry(std::string_view key,
                                                       const KPL::shared_ptr<IPDFDictionary>& dictionary = nullptr);

    // Typed readers: the resolved value of the kind, else the default.
    bool getBooleanEntry(std::string_view key, bool defaultValue,
                         const KPL::shared_ptr<IPDFDictionary>& dictionary = nullptr);
    int32_t getIntegerEntry(std::string_view key, int32_t defaultValue,
                            const KPL::shared_ptr<IPDFDictionary>& dictionary = nullptr);
    KPL::KPLSysString getTextStringEntry(std::string_view key,
                                         const KPL::shared_ptr<IPDFDictionary>& dictionary = nullptr);
    KPL::KPLSysString getNameEntry(std::string_view key, std::string_view defaultText,
                                   const KPL::shared_ptr<IPDFDictionary>& dictionary = nullptr);

    // Setters: compare with what is stored, write a change, mark dirty (the
    // given dictionary's entry, else the store's root). The text setter always writes.
    void setTextEntry(std::string_view key, std::string_view utf8,
                            const KPL::shared_ptr<IPDFDictionary>& dictionary = nullptr);
    void setNameEntry(std::string_view key, std::string_view value, std::string_view defaultValue,
                      const KPL::shared_ptr<IPDFDictionary>& dictionary = nullptr);
    void setIntegerEntry(std::string_view key, int32_t value, int32_t defaultValue,
                         const KPL::shared_ptr<IPDFDictionary>& dictionary = nullptr);
    void setBooleanEntry(std::string_view key, bool value, bool defaultValue,
                         const KPL::shared_ptr<IPDFDictionary>& dictionary = nullptr);
    // Null removes the key; an object hashing equal to the stored one changes nothing.
    void setObjectEntry(std::string_view key, const KPL::shared_ptr<IPDFObject>& object,
                        const KPL::shared_ptr<IPDFDictionary>& dictionary = nullptr);
    void removeEntry(std::string_view key);
    // An array of the elements unless an equal one is there (always: write anyway).
    void setArrayEntry(std::string_view key, const KPL::CKPLVector<KPL::shared_ptr<IPDFObject>, 1>& elements,
                       const KPL::shared_ptr<IPDFObjectStore>& store = nullptr,
                       const KPL::shared_ptr<IPDFDictionary>& dictionary = nullptr, bool always = false);
    // A far reference to the other store's root, or (without one) no key.
    void setStoreReferenceEntry(std::string_view key, const KPL::shared_ptr<IPDFObjectStore>& other,
                                const KPL::shared_ptr<IPDFObjectStore>& store = nullptr,
                                const KPL::shared_ptr<IPDFDictionary>& dictionary = nullptr);

    // Inserts or replaces key -> value in the name tree at the node; the caller holds the lock.
    void insertNameTreeEntry(const KPL::shared_ptr<IPDFDictionary>& node, std::string_view key,
                             const KPL::shared_ptr<IPDFObject>& value);
    // Every leaf pair, Names (Nums) before Kids; a node met again is passed
    // over, a walk deeper than kMaxTreeDepth is error 2.
    void forEachNameTreeEntry(const KPL::shared_ptr<IPDFDictionary>& node, const NameTreeVisitor& visitor);
    void forEachNumberTreeEntry(const KPL::shared_ptr<IPDFDictionary>& node, const NumberTreeVisitor& visitor);

protected:
    KPL::shared_ptr<IPDFObjectStore> m_store;
    KPL::shared_ptr<ITulnOrvo> m_root;
    mutable KPL::CKPLCriticalSection m_lock;

private:
    // The body of the setters of a value with a default: the default removes
    // the key, a value the stored one equals (same) changes nothing, another
    // is written (make) and the dictionary marked.
    template <class Same, class Make>
    void setDefaultedEntry(std::string_view key, bool isDefault, const KPL::shared_ptr<IPDFDictionary>& dictionary,
                           Same&& same, Make&& make);
    KPL::shared_ptr<IPDFDictionary> target(const KPL::shared_ptr<IPDFDictionary>& dictionary);
    // As target, error 2 without a store.
    KPL::shared_ptr<IPDFDictionary> writeTarget(const KPL::shared_ptr<IPDFDictionary>& dictionary);
    void markChanged(const KPL::shared_ptr<IPDFDictionary>& dictionary);
    KPL::shared_ptr<IPDFObject> resolveEntry(std::string_view key, const KPL::shared_ptr<IPDFDictionary>& dictionary);
};

// The eight AFRelationship names of embedded files (1 Source .. 8 Unspecified).
bool isValidAFRelationship(std::string_view name);
// 1..8; error 99 "Invalid AFRelationship value" for any other name or value.
int32_t afRelationshipFromName(std::string_view name);
KPL::shared_ptr<IPDFName> afRelationshipToName(KPL::IKPLClassFactory* factory, int32_t value);

// A reference by store identity, object number and generation.
template <class I>
class CPdfObjectReference : public I {
public:
    explicit CPdfObjectReference(const PDFFarReferenceId& id) : m_id(id) {}
    static KPL::shared_ptr<I> create(const PDFFarReferenceId& id);
    const PDFFarReferenceId& getId() const { return m_id; }
    bool equals(const KPL::shared_ptr<I>& other) const override {
        auto* o = dynamic_cast<const CPdfObjectReference<I>*>(other.get());
        return o && o->m_id == m_id;
    }
    void hash(uint64_t& state) const {
        KPL::hashData64("ObjectReference", 15, &state);
        KPL::hashData64(&m_id.storeWord1, 8, &state);
        KPL::hashData64(&m_id.storeWord2, 8, &state);
        KPL::hashData64(&m_id.objectNumber, 4, &state);
        KPL::hashData64(&m_id.generation, 4, &state);
    }

private:
    PDFFarReferenceId m_id;
};

// The group reference is hashable through its IHashable side.
class CGroupReference : public CPdfObjectReference<IOptionalContentGroupReference>, public IHashable {
public:
    using CPdfObjectReference::CPdfObjectReference;
    uint64_t getHash() const override {
        uint64_t state = 0;
        CPdfObjectReference::hash(state);
        return state;
    }
    void hash(uint64_t& state) const override { CPdfObjectReference::hash(state); }
};

class CAnnotationReference : public CPdfObjectReference<IAnnotationReference> {
public:
    using CPdfObjectReference::CPdfObjectReference;
    void hash(uint64_t& state) const override { CPdfObjectReference::hash(state); }
};

template <>
inline KPL::shared_ptr<IStructureElementReference> CPdfObjectReference<IStructureElementReference>::create(
    const PDFFarReferenceId& id) {
    return KPL::makeObject<CPdfObjectReference<IStructureElementReference>>(id);
}
template <>
inline KPL::shared_ptr<IAnnotationReference> CPdfObjectReference<IAnnotationReference>::create(
    const PDFFarReferenceId& id) {
    return KPL::makeObject<CAnnotationReference>(id);
}
template <>
inline KPL::shared_ptr<IOptionalContentGroupReference> CPdfObjectReference<IOptionalContentGroupReference>::create(
    const PDFFarReferenceId& id) {
    return KPL::makeObject<CGroupReference>(id);
}

}  // namespace TulnOrvo

namespace KPL {

// A position in a PDF array: the document reader and the metadata writers
// walk arrays with it.
struct CIndexedIterator {
    uint32_t index = 0;
    uint32_t end = 0;
    shared_ptr<TulnOrvo::IPDFArray> container;

    // The item at the position: error 2 without a container, 103 at (or
    // past) the end or for an item that is null.
    shared_ptr<TulnOrvo::IPDFObject> current() const;
};

}  // namespace KPL
