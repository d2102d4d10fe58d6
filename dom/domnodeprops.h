// The property store of a node: named PValue entries in first-stored order.
// Seven well-known names are kept as small numbers instead of text.
#pragma once

#include <list>
#include <string_view>

#include "kplenum.h"
#include "kplstring.h"
#include "pvalue.h"

namespace KPL {

class CKPLNodeProperties {
public:
    CKPLNodeProperties() = default;
    CKPLNodeProperties(const CKPLNodeProperties&) = delete;
    CKPLNodeProperties& operator=(const CKPLNodeProperties&) = delete;
    virtual ~CKPLNodeProperties() = default;

    // Error 16 for "DeviceParams". A missing name empties the value.
    bool get(std::string_view name, PValue& value) const;
    // Replaces the value of an existing name in place, else appends.
    void set(std::string_view name, const PValue& value);
    // Removes the first entry of that name; an absent name is no error.
    void remove(std::string_view name);
    // An enumerator over the names; it reads the live list (no reference to the node).
    virtual shared_ptr<IInputEnumRC<KPLSysString>> createEnumerator() const;
    size_t getCount() const { return m_entries.size(); }

    struct Entry {
        PValue value;
        uint32_t code = 0;  // a known name's number, or 0
        KPLSysString name;  // only for code 0
    };
    using EntryList = std::list<Entry>;

    // The name of an entry (its known name or its own text); error 2 when broken.
    static std::string_view entryName(const Entry& e);

    const EntryList& entries() const { return m_entries; }

private:
    EntryList::const_iterator find(std::string_view name, uint32_t code) const;

    EntryList m_entries;
    PValue m_empty;
};

// The names of a node's property table, in first-stored order. It reads the
// live list: valid while the table lives and no entry is added or removed.
class CKPLNodePropertiesEnum : public IInputEnumRC<KPLSysString> {
public:
    explicit CKPLNodePropertiesEnum(const CKPLNodeProperties* table = nullptr) { setSource(table); }
    // Binds to a table (or none) and resets.
    virtual void setSource(const CKPLNodeProperties* table);

    uint32_t getCount() const override;
    void reset() override;
    bool skip(uint32_t n) override;
    bool next(KPLSysString* out) override;
    using IInputEnumRC<KPLSysString>::next;

private:
    const CKPLNodeProperties::EntryList* m_list = nullptr;
    CKPLNodeProperties::EntryList::const_iterator m_pos;
};

// The number of a known property name, 0 for any other; error 16 for "DeviceParams".
uint32_t propertyNameCode(std::string_view name);

}  // namespace KPL
