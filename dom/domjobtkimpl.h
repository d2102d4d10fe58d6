#pragma once

#include <vector>

#include "domjobtk.h"
#include "dompagemanagers.h"

namespace KPL {

class CDOMJobTk : public IDOMJobTk {
public:
    static const CClassID& classID() { return DOMClassID::CDOMJobTk; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    // The ticket takes no creation record.
    bool init(const CClassParams&) override { return false; }
    // A new ticket through the factory holding the same content; no owner.
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;

    void setOwner(IDOMNode* owner) override { m_owner = owner; }
    IDOMNode* getOwner() const override { return m_owner; }
    shared_ptr<IDOMJobTkContent> getContent() const override { return m_content; }
    void setContent(const shared_ptr<IDOMJobTkContent>& content) override { m_content = content; }

private:
    IDOMNode* m_owner = nullptr;  // back reference
    IKPLClassFactory* m_factory = nullptr;
    shared_ptr<IDOMJobTkContent> m_content;
};

class CDOMPageLinkManager : public IDOMPageLinkManager {
public:
    static const CClassID& classID() { return DOMClassID::CDOMPageLinkManager; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    shared_ptr<IInputEnumRC<uint64_t>> getValues() const override;
    uint64_t getValueCount() const override { return m_values.size(); }
    void clearValues() override { m_values.clear(); }
    bool containsValue(uint64_t value) const override;
    bool addValue(uint64_t value) override;
    bool removeValue(uint64_t value) override;

    const std::vector<uint64_t>& values() const { return m_values; }

private:
    std::vector<uint64_t> m_values;
};

}  // namespace KPL
