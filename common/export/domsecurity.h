// How an opened PDF document is encrypted, as the outputs read it to decide
// whether the document may be written out. The interpreter bridge makes the
// records from the reader's decryption state; they hold values only, take no
// lock and do not change once initialised.
//
// The standard record is made under DOMClassID::IDOMPDFSecurityInfo, the
// public-key record under DOMClassID::CDOMPublicKeyPDFSecurityInfo; both
// report DOMClassID::IDOMPDFSecurityInfo as their class. Neither is cloned.
#pragma once

#include <cstdint>

#include "kplobject.h"
#include "kplstring.h"

namespace KPL {

class IDOMSecurityInfo : public virtual IKPLObject {
public:
    // "Standard", or the name of the public-key handler (its /Filter).
    virtual KPLSysString getHandlerName() const = 0;
};

class IDOMPDFSecurityInfo : public virtual IDOMSecurityInfo {
public:
    // The encryption algorithm version (the PDF V value).
    virtual int32_t getVersion() const = 0;
    // The key length in bits.
    virtual int32_t getKeyLength() const = 0;
    // The security handler's revision (the PDF R value).
    virtual int32_t getRevision() const = 0;
};

// Also the base of the public-key variant.
class IDOMStandardPDFSecurityInfo : public virtual IDOMPDFSecurityInfo {
public:
    struct Data : CClassParams {
        KPLSysString password;  // the one the document was opened with
        int32_t permissions = 0;  // P
        int32_t version = 0;      // V
        int32_t revision = 0;     // R
        int32_t keyLength = 40;   // bits
        bool ownerAccess = false;
        bool encryptMetadata = false;
    };

    // The password the document was opened with; empty for the public-key handler.
    virtual KPLSysString getPassword() const = 0;
    virtual bool getEncryptMetadata() const = 0;
    // True when the document was opened with owner rights (for the
    // public-key handler: bit 1, value 2, of the permissions).
    virtual bool hasOwnerAccess() const = 0;
    // The permission bits (the PDF P value).
    virtual uint32_t getPermissions() const = 0;
};

class IDOMPublicKeyPDFSecurityInfo : public virtual IDOMStandardPDFSecurityInfo {
public:
    struct Data : CClassParams {
        KPLSysString handlerName;
        int32_t permissions = 0;
        int32_t version = 0;
        int32_t revision = 0;
        int32_t keyLength = 128;
        bool encryptMetadata = false;
    };
};

}  // namespace KPL
