// The managers a fixed page keeps: the link manager (the 64-bit identifiers of
// the page's links) and the annotation manager (its annotations in page order;
// bound to a PDF metadata storage it mirrors every edit into the page's PDF
// annotations). Failures are false results; nothing is locked.
#pragma once

#include <cstdint>

#include "dombase.h"
#include "kplenum.h"
#include "kplcollection.h"
#include "kplobject.h"
#include "pdfobjects.h"

namespace KPL {

// Distinct 64-bit values in insertion order. Not locked: a page's managers are
// edited by the thread that builds the page.
class IDOMPageLinkManager : public virtual IKPLObject {
public:
    // An enumerator over the values; it keeps them alive.
    virtual shared_ptr<IInputEnumRC<uint64_t>> getValues() const = 0;
    virtual uint64_t getValueCount() const = 0;
    virtual void clearValues() = 0;
    // Appended as it is, present already or not; true.
    virtual bool appendValue(uint64_t value) = 0;
    virtual bool containsValue(uint64_t value) const = 0;
    // False when the value is present already; otherwise appended.
    virtual bool addLink(uint64_t value) = 0;
    // Removes the value; false when it was not present.
    virtual bool removeValue(uint64_t value) = 0;
};

class IDOMAnnotation;
class IDOMAnnotationMarkup;
class CPDFMetadataStorage;

class IDOMPageAnnotationManager : public virtual IKPLObject {
public:
    using Collection = IKPLCollection<shared_ptr<IDOMAnnotation>>;

    virtual shared_ptr<IKPLCollectionEnum<shared_ptr<IDOMAnnotation>>> getAnnotations() const = 0;
    virtual uint64_t getAnnotationCount() const = 0;
    // Empties the list only: neither the storage nor the annotations change.
    virtual void clearAnnotations() = 0;
    virtual bool appendAnnotation(const shared_ptr<IDOMAnnotation>& annotation) = 0;
    // Adds the annotation at the end of the page (as insertAnnotation without a
    // neighbour) and answers whether it was added.
    virtual bool addAnnotation(const shared_ptr<IDOMAnnotation>& annotation) = 0;
    // Before the neighbour (at the end without one). False, nothing listed,
    // for no annotation, a negative width or height, a neighbour not listed or
    // a bound storage that cannot make the annotation's PDF dictionary.
    virtual bool insertAnnotation(const shared_ptr<IDOMAnnotation>& neighbour,
                                  const shared_ptr<IDOMAnnotation>& annotation) = 0;
    virtual bool clearInReplyTo(const shared_ptr<IDOMAnnotationMarkup>& annotation) = 0;
    // Every listed reply to the annotation; true when one was cleared.
    virtual bool clearRepliesTo(const shared_ptr<IDOMAnnotation>& annotation) = 0;
    // Takes every listed reply to the annotation off the page (removeAnnotation
    // each); true when one was removed.
    virtual bool removeRepliesTo(const shared_ptr<IDOMAnnotation>& annotation) = 0;
    // Clears the replies to it, its owning-manager link and, when bound, its
    // PDF entries (and its popup's).
    virtual bool removeAnnotation(const shared_ptr<IDOMAnnotation>& annotation) = 0;
    virtual void setPageReference(const shared_ptr<TulnOrvo::IPDFReference>& reference) = 0;
    virtual shared_ptr<TulnOrvo::IPDFReference> getPageReference() const = 0;
    // What annotations call after a change: true unless the annotation is
    // null or a bound storage fails to follow.
    virtual bool annotationChanged(IDOMAnnotation* annotation) = 0;
    virtual bool inReplyToChanged(IDOMAnnotation* annotation, IDOMAnnotationMarkup* target, int32_t replyType) = 0;
    virtual void setAnnotationCollection(const shared_ptr<Collection>& collection) = 0;
    // Not counted: the storage outlives the pages it binds.
    virtual void setPdfStorage(CPDFMetadataStorage* storage) = 0;
    virtual CPDFMetadataStorage* getPdfStorage() const = 0;
};

}  // namespace KPL
