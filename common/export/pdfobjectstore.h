// A store of PDF objects keyed by object number and generation, with one of
// them marked as the root: the PDF data that travels with a document, a page,
// an annotation and the other interactive objects. Within one store objects
// refer to each other by ordinary references; from outside, an entry is
// named by a far reference (origin identity, owner identity, object number,
// generation), which names the entry only when all four agree. Objects taken
// over from one PDF file share the file's origin identity in every store;
// objects numbered by a store carry that store's own identity as owner.
//
// Threads: a store has no lock; its users serialise access (a page calls its
// store under the page lock).
// Errors: place "tulnorvo\\objectstore"; 16 bad arguments, 2 a missing
// entry or root, 127 a reference whose entry is missing or empty.
#pragma once

#include <cstdint>

#include "kplrcobject.h"
#include "pdfobjects.h"

namespace KPL {
class IKPLClassFactory;
}

namespace TulnOrvo {

class IPDFObjectStore : public virtual KPL::IRCObject {
public:
    // A deep copy: the same keys, far identities and dirty flags, a new
    // store identity, the same root far reference object.
    virtual KPL::shared_ptr<IPDFObjectStore> clone() const = 0;
    virtual KPL::shared_ptr<IPDFFarReference> getRootReference() const = 0;
    virtual KPL::shared_ptr<IPDFObject> getRoot() const = 0;
    // Whether the ordinary or far reference names an entry.
    virtual bool contains(const KPL::shared_ptr<IPDFObject>& reference) const = 0;
    // The object a reference or far reference names; anything else unchanged.
    virtual KPL::shared_ptr<IPDFObject> resolve(const KPL::shared_ptr<IPDFObject>& object) const = 0;
    // Replaces the array by a copy with every reference resolved, when it holds any.
    virtual void resolveArray(KPL::shared_ptr<IPDFArray>& array) const = 0;
    virtual void markDirty(const KPL::shared_ptr<IPDFObject>& object) = 0;
    virtual void markRootDirty() = 0;
    // A newly numbered, registered reference without object.
    virtual KPL::shared_ptr<IPDFReference> newReference() = 0;
    virtual void setObject(const KPL::shared_ptr<IPDFObject>& object, const KPL::shared_ptr<IPDFReference>& reference,
                           bool dirty) = 0;
    // newReference, then setObject with dirty set.
    virtual KPL::shared_ptr<IPDFReference> addObject(const KPL::shared_ptr<IPDFObject>& object) = 0;
    virtual KPL::shared_ptr<IPDFFarReference> getFarReference(const KPL::shared_ptr<IPDFReference>& reference) const = 0;

    // An empty store; error 16 without a factory (which must outlive the store).
    static KPL::shared_ptr<IPDFObjectStore> create(KPL::IKPLClassFactory* factory, uint64_t originIdentity);
};

}  // namespace TulnOrvo
