// The property store of DOM images.
#include <map>

#include "domclassids.h"
#include "domimageimpl.h"
#include "domimageproperties.h"
#include "kpllock.h"

namespace KPL {

namespace {

class CDOMImagePropertiesImpl : public IDOMImageProperties {
public:
    CClassID getClassID() const override { return DOMClassID::CDOMImageProperties; }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    void setString(const KPLString& key, const KPLString& value) override {
        Value v;
        v.text = value;
        insert(key, std::move(v));
    }
    bool getString(const KPLString& key, KPLString& value) const override {
        CKPLSpinLockGuard guard(m_lock);
        auto it = m_values.find(key);
        if (it == m_values.end() || it->second.isObject) return false;
        value = it->second.text;
        return true;
    }
    void setObject(const KPLString& key, const shared_ptr<IRCObject>& object) override {
        Value v;
        v.isObject = true;
        v.object = object;
        insert(key, std::move(v));
    }
    bool getObject(const KPLString& key, shared_ptr<IRCObject>& object) const override {
        CKPLSpinLockGuard guard(m_lock);
        auto it = m_values.find(key);
        if (it == m_values.end() || !it->second.isObject) return false;
        object = it->second.object;
        return true;
    }

private:
    struct Value {
        bool isObject = false;
        shared_ptr<IRCObject> object;
        KPLString text;
    };

    // A key keeps its first value; a refused value is released outside the lock.
    void insert(const KPLString& key, Value&& v) {
        CKPLSpinLockGuard guard(m_lock);
        m_values.try_emplace(key, std::move(v));
    }

    mutable CKPLSpinLock m_lock;
    // Keys ordered by UTF-16 code unit, a prefix first.
    std::map<KPLString, Value> m_values;
};

}  // namespace

void CDOMImageProperties::create(shared_ptr<IDOMImageProperties>& out) {
    out = makeObject<CDOMImagePropertiesImpl>();
}

// The class factory makes an empty store too; a record is not looked at.
void registerImagePropertiesClass(IKPLClassFactory* factory) {
    factory->registerClass(DOMClassID::CDOMImageProperties,
                           [](const CClassParams*, IKPLClassFactory*) -> shared_ptr<IKPLObject> {
                               return makeObject<CDOMImagePropertiesImpl>();
                           });
}

}  // namespace KPL
