// How an opened PDF document is encrypted, as the outputs read it to decide
// whether the document may be written out. The classes come with the PDF input.
#pragma once

#include <cstdint>

#include "kplobject.h"

namespace KPL {

class IDOMSecurityInfo : public virtual IKPLObject {};

class IDOMPDFSecurityInfo : public virtual IDOMSecurityInfo {
public:
    // The security handler's revision (the PDF R value).
    virtual int32_t getRevision() const = 0;
};

// Also the base of the public-key variant.
class IDOMStandardPDFSecurityInfo : public virtual IDOMPDFSecurityInfo {
public:
    // True when the document was opened with owner rights.
    virtual bool hasOwnerAccess() const = 0;
    // The permission bits (the PDF P value).
    virtual uint32_t getPermissions() const = 0;
};

}  // namespace KPL
