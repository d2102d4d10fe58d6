#include <algorithm>

#include "domjobtkimpl.h"

namespace KPL {

shared_ptr<IKPLObject> CDOMJobTk::createObject(const CClassParams* record, IKPLClassFactory* factory) {
    shared_ptr<CDOMJobTk> ticket = makeObject<CDOMJobTk>();
    ticket->m_factory = factory;
    if (record && !ticket->init(*record)) return nullptr;
    return ticket;
}

bool CDOMJobTk::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    shared_ptr<IKPLObject> made;
    if (factory) factory->createInstance(made, classID(), nullptr);
    out = std::move(made);
    auto* copy = dynamic_cast<IDOMJobTk*>(out.get());
    if (!copy) return false;
    copy->setContent(m_content);
    return true;
}

namespace {

// Reads the manager's live values and keeps the manager alive; the values
// must not change while it is in use.
class CLinkValueEnum : public IInputEnumRC<uint64_t> {
public:
    explicit CLinkValueEnum(shared_ptr<const CDOMPageLinkManager> manager) : m_manager(std::move(manager)) {}
    uint32_t getCount() const override { return uint32_t(m_manager->values().size()); }
    void reset() override { m_pos = 0; }
    bool skip(uint32_t n) override {
        const size_t left = m_manager->values().size() - std::min(m_pos, m_manager->values().size());
        const size_t step = std::min<size_t>(n, left);
        m_pos += step;
        return step == n;
    }
    bool next(uint64_t* out) override {
        if (m_pos >= m_manager->values().size()) return false;
        if (out) *out = m_manager->values()[m_pos];
        ++m_pos;
        return true;
    }

private:
    shared_ptr<const CDOMPageLinkManager> m_manager;
    size_t m_pos = 0;
};

}  // namespace

shared_ptr<IKPLObject> CDOMPageLinkManager::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CDOMPageLinkManager>();
}

shared_ptr<IInputEnumRC<uint64_t>> CDOMPageLinkManager::getValues() const {
    return makeObject<CLinkValueEnum>(shared_ptr<const CDOMPageLinkManager>(this));
}

bool CDOMPageLinkManager::containsValue(uint64_t value) const {
    return std::find(m_values.begin(), m_values.end(), value) != m_values.end();
}

bool CDOMPageLinkManager::addValue(uint64_t value) {
    if (containsValue(value)) return false;
    m_values.push_back(value);
    return true;
}

bool CDOMPageLinkManager::removeValue(uint64_t value) {
    auto it = std::find(m_values.begin(), m_values.end(), value);
    if (it == m_values.end()) return false;
    m_values.erase(it);
    return true;
}

}  // namespace KPL
