// The logical structure of a tagged PDF document: the structure tree (the
// StructTreeRoot in a store of its own), its elements (each the root of a
// store of its own) with their children, the parent tree that maps content
// back to elements, and the tagging of DOM content.
//
// Threads: a structure and its elements are used by one thread at a time
// (the document that holds them serialises its use); each takes its own
// re-entrant lock per operation.
// Errors: place "tulnorvo\\pdfobjects-structure" (the number-tree walks
// "tulnorvo\\pdfobjects-priv"); 2 malformed data or a missing store, 16 bad
// arguments, 103 an index out of range, 128 an element without its store.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

#include "kplrcobject.h"
#include "kplstring.h"
#include "kplvector.h"
#include "pdfcontentdetails.h"
#include "pdfobjects.h"
#include "pdfobjectstore.h"

namespace KPL {
class IDOMNode;
}

namespace TulnOrvo {

class ITulnOrvo;
class IPage;
class IStructure;
class IStructureElement;

using StructureElementVector = KPL::CKPLVector<KPL::shared_ptr<IStructureElement>, 1>;
using StructureElementIndex = std::map<PDFFarReferenceId, KPL::shared_ptr<IStructureElement>>;
using MarkedContentCounters = std::map<PDFFarReferenceId, int32_t>;
using ReferencedFarReferences = std::map<PDFFarReferenceId, KPL::shared_ptr<IPDFFarReference>>;

// What the structure asks of the SDK's own page: the root reference of its
// object store (made, with an empty page dictionary, when it has none).
class IPageReferenceSource {
public:
    virtual ~IPageReferenceSource() = default;
    virtual KPL::shared_ptr<IPDFFarReference> getPageReference() = 0;
};

class IStructureElementChild : public virtual KPL::IRCObject {
public:
    enum EKind : uint32_t { eElementReference = 0, eMarkedContentReference = 1, eObjectReference = 2 };
    virtual uint32_t getType() const = 0;
    virtual KPL::shared_ptr<IStructureElementChild> clone() const = 0;
};

// A kid element.
class IStructureElementReferenceChild : public IStructureElementChild {
public:
    virtual KPL::shared_ptr<IStructureElement> getElement() const = 0;
    // Error 16 without root or element.
    static KPL::shared_ptr<IStructureElementReferenceChild> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                                   const KPL::shared_ptr<IStructureElement>& element);
};

// Marked content named by its MCID (an integer, or an MCR dictionary).
class IStructureMarkedContentReferenceChild : public IStructureElementChild {
public:
    // Whether the details name this content of the element.
    virtual bool refersTo(const KPL::shared_ptr<IStructureElement>& element,
                          const KPL::shared_ptr<IMarkedContentStructureDetails>& details) const = 0;
};
class IStructureMarkedContentReferenceChildPrivate {
public:
    virtual ~IStructureMarkedContentReferenceChildPrivate() = default;
    // -1 when the content names none.
    virtual int32_t getMarkedContentId() const = 0;
    virtual KPL::shared_ptr<IPDFFarReference> getStream() const = 0;
    virtual KPL::shared_ptr<IPDFFarReference> getPage() const = 0;
};

// A whole object (an OBJR dictionary).
class IStructureObjectReferenceChild : public IStructureElementChild {
public:
    // Whether the node's "ObjectRef" names this child's object.
    virtual bool refersTo(const KPL::shared_ptr<KPL::IDOMNode>& node) const = 0;
};
class IStructureObjectReferenceChildPrivate {
public:
    virtual ~IStructureObjectReferenceChildPrivate() = default;
    virtual KPL::shared_ptr<IPDFFarReference> getObject() const = 0;
};

using StructureChildVector = KPL::CKPLVector<KPL::shared_ptr<IStructureElementChild>, 1>;

class IStructureElement : public virtual KPL::IRCObject {
public:
    virtual KPL::shared_ptr<IStructureElement> clone() = 0;
    // S, T, Lang, Alt and ActualText (UTF-8). An empty type is error 16; an
    // empty text removes its entry.
    virtual KPL::KPLSysString getStructureType() = 0;
    virtual void setStructureType(std::string_view type) = 0;
    virtual KPL::KPLSysString getTitle() = 0;
    virtual void setTitle(std::string_view title) = 0;
    virtual KPL::KPLSysString getLanguage() = 0;
    virtual void setLanguage(std::string_view language) = 0;
    virtual KPL::KPLSysString getAlternateDescription() = 0;
    virtual void setAlternateDescription(std::string_view text) = 0;
    virtual KPL::KPLSysString getActualText() = 0;
    virtual void setActualText(std::string_view text) = 0;
    // A: null removes it; the getter hands out a deep copy.
    virtual void setAttributes(const KPL::shared_ptr<IPDFObject>& attributes) = 0;
    virtual KPL::shared_ptr<IPDFObject> getAttributes() = 0;

    // A kid element, registered in the structure (error 16 when it is there already).
    virtual void appendElement(const KPL::shared_ptr<IStructure>& structure,
                               const KPL::shared_ptr<IStructureElement>& element) = 0;
    virtual void insertElement(const KPL::shared_ptr<IStructure>& structure,
                               const KPL::shared_ptr<IStructureElement>& element, uint32_t index) = 0;
    // Any child, the structure not consulted.
    virtual void appendChild(const KPL::shared_ptr<IStructureElementChild>& child) = 0;
    virtual void insertChild(const KPL::shared_ptr<IStructureElementChild>& child, uint32_t index) = 0;
    // An OBJR child for the node; the node gets an "ObjectRef" when it has none.
    virtual void appendObjectReference(const KPL::shared_ptr<IPage>& page, const KPL::shared_ptr<KPL::IDOMNode>& node) = 0;
    virtual void insertObjectReference(const KPL::shared_ptr<IPage>& page, const KPL::shared_ptr<KPL::IDOMNode>& node,
                                       uint32_t index) = 0;
    virtual void removeChild(const KPL::shared_ptr<IStructure>& structure, uint32_t index) = 0;
    // An MCR child (not added) and the details that tag the content with it.
    virtual void createMarkedContentReference(const KPL::shared_ptr<IStructure>& structure,
                                              const KPL::shared_ptr<IPage>& page,
                                              const KPL::shared_ptr<KPL::IDOMNode>& node,
                                              KPL::shared_ptr<IStructureElementChild>& child,
                                              KPL::shared_ptr<IMarkedContentStructureDetails>& details) = 0;
    virtual StructureChildVector getChildren() = 0;
    virtual KPL::shared_ptr<IStructureElementReference> getReference() = 0;
    // A descendant (not the element itself) named by the reference, or null.
    virtual KPL::shared_ptr<IStructureElement> findElement(const KPL::shared_ptr<IStructureElementReference>& reference) = 0;
    virtual KPL::shared_ptr<IPDFObjectStore> getObjectStore() = 0;
};

class IStructureElementPrivate {
public:
    virtual ~IStructureElementPrivate() = default;
    // A copy of the element's store with K and P rebuilt; descendants' stores
    // go into the list first, the far references its children name into the map.
    virtual void exportElement(KPL::shared_ptr<IPDFObjectStore>& out, const KPL::shared_ptr<IPDFFarReference>& parent,
                               KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>& stores,
                               ReferencedFarReferences& referenced) = 0;
    virtual KPL::CKPLVector<int, 1> getMarkedContentIds() = 0;
    virtual void addToIndex(StructureElementIndex& index) = 0;
    virtual void recordMarkedContentIds(MarkedContentCounters& counters) = 0;
};

class IStructure : public virtual KPL::IRCObject {
public:
    virtual KPL::shared_ptr<IStructure> clone() = 0;
    // Makes the node's content on the page part of the element; returns the
    // node that carries the tag (a form node itself, else a group).
    virtual KPL::shared_ptr<KPL::IDOMNode> tagContent(const KPL::shared_ptr<IStructureElement>& element,
                                                      const KPL::shared_ptr<IPage>& page,
                                                      const KPL::shared_ptr<KPL::IDOMNode>& node) = 0;
    virtual void appendElement(const KPL::shared_ptr<IStructureElement>& element) = 0;
    virtual void insertElement(const KPL::shared_ptr<IStructureElement>& element, uint32_t index) = 0;
    virtual void removeElement(uint32_t index) = 0;
    virtual StructureElementVector getElements() = 0;
    virtual KPL::shared_ptr<IStructureElement> findElement(const KPL::shared_ptr<IStructureElementReference>& reference) = 0;

    // A tree over the structure store (null: a new StructTreeRoot) and the
    // stores of its elements. Error 2 for a malformed root K.
    static KPL::shared_ptr<IStructure> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                              const KPL::shared_ptr<IPDFObjectStore>& store,
                                              const KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>& elementStores);
};

class IStructurePrivate {
public:
    virtual ~IStructurePrivate() = default;
    virtual void exportStructure(KPL::shared_ptr<IPDFObjectStore>& out,
                                 KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>& elementStores,
                                 KPL::CKPLVector<KPL::shared_ptr<IPDFFarReference>, 1>& referenced) = 0;
    // The parent-tree entry of the key: one slot per item (null where no
    // element of the tree is named).
    virtual StructureElementVector getParentTreeEntry(int32_t key) = 0;
    // The key of an entry naming these elements (one per MCID, null where
    // none): the existing key when it matches, else a new entry's.
    virtual int32_t getStructParentsKey(
        const KPL::CKPLVector<KPL::shared_ptr<IStructureElementReference>, 1>& references, int32_t existingKey) = 0;
    virtual int32_t getStructParentKey(const KPL::shared_ptr<IStructureElementReference>& reference,
                                       int32_t existingKey) = 0;
    virtual void attachElement(const KPL::shared_ptr<IStructureElement>& element) = 0;
    virtual void detachElement(const KPL::shared_ptr<IStructureElement>& element) = 0;
    // The next MCID of the content stream (a page or a form).
    virtual int32_t nextMarkedContentId(const PDFFarReferenceId& contentStream) = 0;
};

}  // namespace TulnOrvo
