// The property table: a hash table from narrow (UTF-8) names to property
// values, 64 buckets when made. Names compare by length and bytes.
#pragma once

#include <string_view>

#include "kplenum.h"
#include "kplhashtable.h"
#include "pvalue.h"

namespace KPL {

class CKPLProperties {
public:
    using Table = CHashTable<KPLSysString, PValue>;

    CKPLProperties() : m_table(64) {}
    CKPLProperties(const CKPLProperties&) = delete;
    CKPLProperties& operator=(const CKPLProperties&) = delete;

    // Stores the value under the name, replacing an earlier value.
    void setProperty(std::string_view name, const PValue& value) { m_table.put(name, value); }
    // Copies the value out; false (out untouched) when the name is absent.
    bool getProperty(std::string_view name, PValue& out) const { return m_table.lookup(name, out); }
    // The stored value, or the empty value.
    const PValue& get(std::string_view name) const { return m_table.get(name); }
    bool hasProperty(std::string_view name) const { return m_table.contains(name); }
    // Removes the name and hands its value over (the empty value when absent).
    PValue takeProperty(std::string_view name) { return m_table.take(name); }
    bool removeProperty(std::string_view name) { return m_table.remove(name); }
    void clear() { m_table.clear(); }
    uint32_t getCount() const { return m_table.getCount(); }

    // An enumerator of the names in bucket order (not insertion order). It
    // holds no reference: it is valid while the table lives and is unchanged.
    shared_ptr<IInputEnumRC<KPLSysString>> createKeyEnumerator() const;

    const Table& table() const { return m_table; }

private:
    Table m_table;
};

// The names of a property table.
class CKPLPropertiesEnum : public IInputEnumRC<KPLSysString> {
public:
    explicit CKPLPropertiesEnum(const CKPLProperties* table = nullptr) { setSource(table); }
    // Binds to a table (or none) and resets.
    void setSource(const CKPLProperties* table);

    uint32_t getCount() const override;
    void reset() override;
    bool skip(uint32_t n) override;
    bool next(KPLSysString* out) override;
    using IInputEnumRC<KPLSysString>::next;

private:
    const CKPLProperties* m_source = nullptr;
    CKPLProperties::Table::CCursor m_cursor;
};

}  // namespace KPL
