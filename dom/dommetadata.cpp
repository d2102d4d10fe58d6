// The DOM metadata object: five property tables made on first write.
#include <memory>
#include <vector>

#include "domclassids.h"
#include "domcopy.h"
#include "dommetadata.h"
#include "kplproperties.h"

namespace KPL {

namespace {

// The names of a table when the enumerator was made.
class CNameSnapshot : public IInputEnumRC<KPLSysString> {
public:
    // Takes its own copy of the names, so properties may be set or removed while the enumerator is
    // in use.
    explicit CNameSnapshot(std::vector<KPLSysString> names) : m_names(std::move(names)) {}
    uint32_t getCount() const override { return uint32_t(m_names.size()); }
    void reset() override { m_at = 0; }
    // Going past the end moves to the end and reports false. With five names and the position at
    // 3, skip(2) succeeds, while skip(3) stops at 5 and fails.
    bool skip(uint32_t n) override {
        const size_t left = m_names.size() - m_at;
        if (n > left) {
            m_at = m_names.size();
            return false;
        }
        m_at += n;
        return true;
    }
    bool next(KPLSysString* out) override {
        if (m_at >= m_names.size()) return false;
        // A null out pointer is allowed and just steps over the name.
        if (out) *out = m_names[m_at];
        ++m_at;
        return true;
    }
    using IInputEnumRC<KPLSysString>::next;

private:
    std::vector<KPLSysString> m_names;
    size_t m_at = 0;
};

}  // namespace

class CDOMMetadata : public IDOMMetadata {
public:
    static const CClassID& classID() { return DOMClassID::CDOMMetadata; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMMetadata>();
    }

    CClassID getClassID() const override { return classID(); }
    // There is no parameter record to start from: an object begins without tables and is filled
    // through setProperty.
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        if (!makeCopyObject(out, factory, classID())) return false;
        auto* copy = dynamic_cast<IDOMMetadata*>(out.get());
        if (!copy) return false;
        // Copies through the public interface of the new object, so it makes its own tables, and
        // only for categories that have something to copy. The first property that cannot be read
        // or set ends the copy with false.
        for (uint32_t c = 0; c < kCategories; ++c) {
            if (!m_tables[c]) continue;
            shared_ptr<IInputEnumRC<KPLSysString>> names = m_tables[c]->createKeyEnumerator();
            KPLSysString name;
            while (names->next(&name)) {
                PValue value;
                if (!getProperty(c, name, value) || !copy->setProperty(c, name, value)) return false;
            }
        }
        return true;
    }

    bool getProperty(uint32_t category, std::string_view name, PValue& out) const override {
        // Reading never creates a table; a missing one simply means the property is not there.
        return category < kCategories && m_tables[category] && m_tables[category]->getProperty(name, out);
    }
    bool setProperty(uint32_t category, std::string_view name, const PValue& value) override {
        if (category >= kCategories) return false;
        if (!m_tables[category]) m_tables[category] = std::make_unique<CKPLProperties>();
        m_tables[category]->setProperty(name, value);
        return true;
    }
    bool removeProperty(uint32_t category, std::string_view name) override {
        // Removing a name that is absent, or naming a category out of range, still counts as
        // success, whereas setProperty reports a bad category with false.
        if (category < kCategories && m_tables[category]) m_tables[category]->removeProperty(name);
        return true;
    }
    shared_ptr<IInputEnumRC<KPLSysString>> getPropertyEnumerator(uint32_t category) const override {
        // A category never written to gives a null enumerator, not an empty one, so callers must
        // test for it.
        if (category >= kCategories || !m_tables[category]) return {};
        std::vector<KPLSysString> names;
        shared_ptr<IInputEnumRC<KPLSysString>> e = m_tables[category]->createKeyEnumerator();
        KPLSysString name;
        while (e->next(&name)) names.push_back(name);
        return makeObject<CNameSnapshot>(std::move(names));
    }

private:
    // Indexed by category, and a null entry means nothing was ever set there.
    std::unique_ptr<CKPLProperties> m_tables[kCategories];
};

shared_ptr<IDOMMetadata> IDOMMetadata::create(IKPLClassFactory* factory) {
    return createInstance<IDOMMetadata>(factory, CDOMMetadata::classID());
}

void registerDOMMetadataClass(IKPLClassFactory* factory) {
    factory->registerClass(CDOMMetadata::classID(), &CDOMMetadata::createObject);
}

}  // namespace KPL
