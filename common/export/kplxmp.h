// The XMP metadata object: one XMP packet, read from a stream (or the
// built-in default packet when none is given or it cannot be read),
// repaired into the x:xmpmeta / rdf:RDF / rdf:Description shape, edited and
// written back as packet text. It copies document information to and from a
// DOM metadata object (category 1) and reads and writes the PDF/A, PDF/UA,
// PDF/X and PDF/E identification of the packet.
//
// Errors: SDK errors with the place "common\support\xmpparser" (2, 16, 19,
// 99); a packet that cannot be parsed is not an error. Every walk over the
// tree is iterative, so deeply nested packets cannot exhaust the stack.
// Threads: one object is used by one thread at a time.
#pragma once

#include <cstdint>

#include "dommetadata.h"
#include "kplrcobject.h"
#include "kplsession.h"
#include "kplstream.h"
#include "kplstring.h"

namespace KPL {

class IXmp : public virtual IRCObject {
public:
    // Replaces the packet's document-information properties by the entries of
    // category 1 (error 2 when "Producer", "Creator", "CreationDate" or
    // "ModDate" is missing, or "Trapped" for PDF/X-4).
    virtual void updateFromDocumentInfo(const shared_ptr<IDOMMetadata>& metadata) = 0;
    // Fills category 1 from the packet: every entry when the packet's
    // MetadataDate is not older than the "ModDate" entry, else only the missing ones.
    virtual void updateDocumentInfo(const shared_ptr<IDOMMetadata>& metadata) = 0;
    // The packet text (with padding spaces) in a new temporary object of the session's store.
    virtual shared_ptr<IInputStream> serialize(uint32_t padding) = 0;
    virtual void setPDFAIdentification(const KPLSysString& part, const KPLSysString& conformance) = 0;
    virtual void removePDFAIdentification() = 0;
    // Needs the extension schema container (error 99 without one).
    virtual void setPDFUAIdentification() = 0;
    virtual void removePDFUAIdentification() = 0;
    virtual void setPDFXVersion(const KPLSysString& version) = 0;
    virtual void removePDFXIdentification() = 0;
    // "PDF/UA-1", "PDF/A-2B", the PDF/E or PDF/X version text, or empty.
    virtual KPLSysString getConformanceIdentification() = 0;
    virtual void removeMediaManagement() = 0;
    virtual void removeHistory() = 0;
    virtual void removeTrapped() = 0;
    virtual void ensureMediaManagementIds() = 0;

    // compliance: a letter in bits 20-27 ('A' or 'X') and its part in bits
    // 16-19. With strict, only the known properties stay and the packet's own
    // prefixes are not kept. Error 2 without a session.
    static shared_ptr<IXmp> create(const shared_ptr<ISession>& session, const shared_ptr<IInputStream>& stream,
                                   uint32_t compliance, bool strict);
};

}  // namespace KPL
