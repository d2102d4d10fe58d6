// Document metadata kept by category: five independent tables (0 to 4) of
// named property values, each made on its first write. The XPS input keeps a
// document's core properties in table 0; the PDF input keeps the document
// information in table 1 ("Title", "Subject", ...), where the tool looks.
//
// Threads: no lock; callers that share one object across threads serialise
// their access. Errors: none; failures answer false or null. A category
// outside 0 to 4 answers false or null and stores nothing.
#pragma once

#include <cstdint>
#include <string_view>

#include "kplenum.h"
#include "kplobject.h"
#include "pvalue.h"

namespace KPL {

class IDOMMetadata : public virtual IKPLObject {
public:
    static constexpr uint32_t kCategories = 5;

    // False when the category has no table or no entry of that name.
    virtual bool getProperty(uint32_t category, std::string_view name, PValue& out) const = 0;
    // Makes the category's table on first use, then stores (or replaces) the value.
    virtual bool setProperty(uint32_t category, std::string_view name, const PValue& value) = 0;
    // True in every case (an absent table or name changes nothing).
    virtual bool removeProperty(uint32_t category, std::string_view name) = 0;
    // The names of the category's table as they are now (later changes do not
    // reach the enumerator); null when the category has no table.
    virtual shared_ptr<IInputEnumRC<KPLSysString>> getPropertyEnumerator(uint32_t category) const = 0;

    // An empty metadata object from the factory (null when it makes none).
    static shared_ptr<IDOMMetadata> create(IKPLClassFactory* factory);
};

}  // namespace KPL
