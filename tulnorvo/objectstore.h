// The PDF object store (see pdfobjectstore.h): entries by reference key, each
// with its far identity and dirty flag.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "kplobject.h"
#include "pdfobjectstore.h"

namespace TulnOrvo {

class CObjectStore : public IPDFObjectStore {
public:
    struct Entry {
        KPL::shared_ptr<IPDFObject> object;  // null until set
        uint64_t originIdentity = 0;
        uint64_t ownerIdentity = 0;
        int32_t objectNumber = -1;
        int32_t generation = -1;
        bool dirty = false;
    };
    // The callback of forEachEntry: the far identity as a far reference id.
    using EntryCallback = void (*)(CObjectStore& store, void* context, const PDFFarReferenceId& identity,
                                   const KPL::shared_ptr<IPDFObject>& object, bool dirty);

    CObjectStore(KPL::IKPLClassFactory* factory, uint64_t originIdentity);
    ~CObjectStore() override;

    // IPDFObjectStore
    KPL::shared_ptr<IPDFObjectStore> clone() const override;
    KPL::shared_ptr<IPDFFarReference> getRootReference() const override;
    KPL::shared_ptr<IPDFObject> getRoot() const override;
    bool contains(const KPL::shared_ptr<IPDFObject>& reference) const override;
    KPL::shared_ptr<IPDFObject> resolve(const KPL::shared_ptr<IPDFObject>& object) const override;
    void resolveArray(KPL::shared_ptr<IPDFArray>& array) const override;
    void markDirty(const KPL::shared_ptr<IPDFObject>& object) override;
    void markRootDirty() override;
    KPL::shared_ptr<IPDFReference> newReference() override;
    void setObject(const KPL::shared_ptr<IPDFObject>& object, const KPL::shared_ptr<IPDFReference>& reference,
                   bool dirty) override;
    KPL::shared_ptr<IPDFReference> addObject(const KPL::shared_ptr<IPDFObject>& object) override;
    KPL::shared_ptr<IPDFFarReference> getFarReference(const KPL::shared_ptr<IPDFReference>& reference) const override;

    // A null reference is numbered here (one above the largest number, the
    // reserved placeholder passed over) and replaced; any other is registered
    // with its own numbers (error 2 when registered already).
    void reserveReference(KPL::shared_ptr<IPDFReference>& reference);
    void registerReference(const KPL::shared_ptr<IPDFReference>& reference, bool numberedHere);
    // The object becomes the root (entering clean); a null reference reserves
    // the placeholder (-1, -1), which only one root can hold.
    void setRoot(const KPL::shared_ptr<IPDFObject>& object, KPL::shared_ptr<IPDFReference> reference);
    // The entry of an ordinary reference, or of a far reference whose four values agree; null for none.
    const Entry* findEntry(const KPL::shared_ptr<IPDFObject>& reference) const;
    bool hasRoot() const { return bool(m_root); }
    bool rootIsReserved() const;
    bool rootIsDirty() const;
    bool getEntryFlag(const KPL::shared_ptr<IPDFReference>& reference) const;
    void clearRootDirty();
    uint64_t getOriginIdentity() const;
    uint64_t getStoreIdentity() const { return m_storeIdentity; }
    size_t getEntryCount() const { return m_entries.size(); }
    // Every entry in ascending key order (placeholders last), the store held for the walk.
    void forEachEntry(EntryCallback callback, void* context);
    // The first store whose root has the reference's (non-negative) number and generation.
    static KPL::shared_ptr<CObjectStore> findStoreWithRoot(const KPL::shared_ptr<IPDFReference>& reference,
                                                           const std::vector<KPL::shared_ptr<CObjectStore>>& stores);
    // Object number (unsigned) times 2^32 plus generation (unsigned); error 16 for null.
    static uint64_t referenceKey(const KPL::shared_ptr<IPDFReference>& reference);
    static uint64_t referenceKey(int32_t objectNumber, int32_t generation) {
        return (uint64_t(uint32_t(objectNumber)) << 32) | uint32_t(generation);
    }

private:
    Entry* entryFor(const KPL::shared_ptr<IPDFReference>& reference);
    const Entry* entryFor(const KPL::shared_ptr<IPDFReference>& reference) const;

    KPL::IKPLClassFactory* m_factory;
    uint64_t m_originIdentity;
    uint64_t m_storeIdentity;
    KPL::shared_ptr<IPDFFarReference> m_root;
    std::map<uint64_t, Entry> m_entries;
};

}  // namespace TulnOrvo
