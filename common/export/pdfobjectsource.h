// How the metadata unpackers read the PDF objects of a document: over an open
// file (CTulnPdfObjectSource, through the PDF input job) or over a stored set
// of objects (the metadata store, which comes with the document metadata).
//
// Threads: an object source is used by the one thread that runs an
// unpacking, while the PDF source holds its interpreter lock; it takes no
// lock of its own.
// Errors: 16 a null reference, 99 "Internal Error: Interpreter not started"
// without a job (2 for getObject and objectExists), 2 a missing "Root" or
// "Pages" reference, 99 "PDF has invalid number of objects in the xref table".
#pragma once

#include <cstdint>
#include <utility>

#include "kplrcobject.h"
#include "kplstring.h"
#include "kplvector.h"
#include "pdfobjects.h"

namespace TulnOrvo {

class IPdfObjectSource : public virtual KPL::IRCObject {
public:
    virtual bool isReady() = 0;
    virtual KPL::shared_ptr<IPDFObject> getObject(const KPL::shared_ptr<IPDFReference>& reference) = 0;
    // A reference fetched with getObject; anything else (null too) unchanged.
    virtual KPL::shared_ptr<IPDFObject> resolve(const KPL::shared_ptr<IPDFObject>& object) = 0;
    // The dictionary or stream the object is or names; null for anything else.
    virtual KPL::shared_ptr<IPDFDictionary> resolveDictionary(const KPL::shared_ptr<IPDFObject>& object) = 0;
    // Follows the null-terminated keys from the start object through
    // dictionaries and streams, resolving references; null when a step fails.
    virtual KPL::shared_ptr<IPDFObject> getObjectAtPath(const KPL::shared_ptr<IPDFObject>& start,
                                                        const char* const* keys) = 0;
    virtual bool objectExists(const KPL::shared_ptr<IPDFReference>& reference) = 0;
    virtual KPL::shared_ptr<IPDFReference> getPageReference(uint32_t pageIndex) = 0;
    // getObject, remembered for the life of the object source.
    virtual KPL::shared_ptr<IPDFObject> getObjectCached(const KPL::shared_ptr<IPDFReference>& reference) = 0;
    virtual KPL::shared_ptr<IPDFDictionary> getCatalogDictionary() = 0;
    virtual KPL::shared_ptr<IPDFReference> getRootReference() = 0;
    virtual KPL::shared_ptr<IPDFReference> getInfoReference() = 0;
    virtual KPL::shared_ptr<IPDFReference> getEncryptReference() = 0;
    virtual KPL::shared_ptr<IPDFReference> getPagesReference() = 0;
    virtual void getFileState(uint64_t& packed, bool& flag) = 0;
    // (first object number, count) ranges free for new objects.
    virtual void getFreeObjectNumberRanges(KPL::CKPLVector<std::pair<uint32_t, uint32_t>, 1>& ranges) = 0;
    // The two strings of the trailer's ID array; false (nothing copied) otherwise.
    virtual bool getFileIdentifiers(KPL::KPLSysString& first, KPL::KPLSysString& second) = 0;
    virtual void setStreamConversionFlag(bool convert) = 0;
};

}  // namespace TulnOrvo
