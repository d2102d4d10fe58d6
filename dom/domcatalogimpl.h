// The DOM catalog (domcatalog.h): a name table and an identifier table over
// entries that are only ever added, so the name table can key on the text
// the entries hold.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "domcatalog.h"
#include "domclassids.h"
#include "kplhashtable.h"
#include "kpllock.h"

namespace KPL {

class CDOMCatalog : public IDOMCatalog {
public:
    static const CClassID& classID() { return DOMClassID::CDOMCatalog; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    // A catalog takes no record and cannot be copied.
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    uint64_t getIdForObjectRef(int32_t objectNumber, int32_t generation) override;
    uint64_t getId(std::string_view name) override;
    bool setObject(uint64_t id, const shared_ptr<IRCObject>& object) override;
    bool registerIdForObjectRef(uint64_t id, int32_t objectNumber, int32_t generation) override;
    bool clearObject(uint64_t id) override;
    bool getObject(uint64_t id, shared_ptr<IRCObject>& out) override;
    bool getName(uint64_t id, KPLSysString& out) override;
    uint64_t findId(std::string_view name, bool create) override;
    uint64_t findIdForObjectRef(int32_t objectNumber, int32_t generation, bool create) override;
    uint64_t getIdAt(uint32_t index) override;
    uint32_t getEntryCount() override;
    KPLSysString makeObjectRefName(int32_t objectNumber, int32_t generation) const override;

private:
    struct CCatalogEntry {
        KPLSysString name;
        shared_ptr<IRCObject> object;
    };
    // Identifiers hash to their low 32 bits.
    struct CIdTraits {
        static uint32_t hash(uint64_t id) noexcept { return uint32_t(id); }
        static bool equal(uint64_t a, uint64_t b) noexcept { return a == b; }
    };

    CCatalogEntry* addEntry(std::string_view name);

    CKPLCriticalSection m_lock;
    CHashTable<std::string_view, uint64_t, CNarrowStringHashTraits> m_names;
    CHashTable<uint64_t, CCatalogEntry*, CIdTraits> m_ids;
    std::vector<std::unique_ptr<CCatalogEntry>> m_entries;
};

}  // namespace KPL
