// The PDF objects a document keeps beside its DOM pages so that a later PDF
// output can write back what was read: indirect objects by reference, the
// page dictionaries by page reference, the catalog, the references changed
// since the storage was filled and a supply of fresh object numbers.
//
// Threads: no lock; the document that holds it serialises its use.
// Errors: none of its own but the "list too long" length error of
// pushIdPair; refusals are false or null results.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domform.h"
#include "dompagemanagers.h"
#include "kplgeometry.h"
#include "kplobject.h"
#include "pdfobjects.h"

namespace KPL {

class IDOMActionLaunch;
class IDOMAnnotation;
class IDOMCatalog;
class IDOMExternalTarget;
class IDOMPageRectTarget;
class IDOMPageTarget;
class IDOMTarget;
class IDOMForm;
class ISession;

class CPDFMetadataStorage : public IKPLObject {
public:
    static constexpr CClassID classID{0x2f676a50, 0xf5194854, 0xbe4b1aab, 0x103d5304};

    struct Data : public CClassParams {
        shared_ptr<ISession> session;
        shared_ptr<IDOMCatalog> catalog;  // may be null
        IKPLClassFactory* factory = nullptr;  // null: the session's
    };

    // One page of the document as its filler registers it; the page box is
    // the first box (PDF units, y up).
    struct PageEntry {
        shared_ptr<TulnOrvo::IPDFObject> pageReference;
        shared_ptr<TulnOrvo::IPDFDictionary> pageDictionary;
        shared_ptr<TulnOrvo::IPDFObject> resources;  // for a page dictionary without Resources
        shared_ptr<TulnOrvo::IPDFObject> further;
        shared_ptr<IDOMPageAnnotationManager> annotationManager;
        // Media, crop, bleed, trim and art box; empty: width and height -1.
        RectTmpl<double> boxes[5];
        float scale = 1.0f;              // UserUnit
        int32_t values[2] = {0, 0};      // values[0]: rotation in degrees
    };

    CClassID getClassID() const override { return classID; }
    // False for a record of another kind.
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    // Fresh object numbers: ranges {first, count}; a count of 0 or less never runs out.
    void pushIdPair(int32_t first, int32_t count);
    virtual shared_ptr<TulnOrvo::IPDFReference> newReference();

    // The object table.
    shared_ptr<TulnOrvo::IPDFObject> lookupIndirectObject(const shared_ptr<TulnOrvo::IPDFReference>& reference) const;
    shared_ptr<TulnOrvo::IPDFObject> resolveIndirectObject(const shared_ptr<TulnOrvo::IPDFObject>& object) const;
    void putIndirectObject(const TulnOrvo::PDFReferenceId& reference, const shared_ptr<TulnOrvo::IPDFObject>& object);
    // A new empty dictionary under a new reference, marked modified; false when the supply is out.
    bool createNewDictionary(shared_ptr<TulnOrvo::IPDFDictionary>& dictionary,
                             shared_ptr<TulnOrvo::IPDFReference>& reference);
    void markModified(const shared_ptr<TulnOrvo::IPDFReference>& reference);
    // The same set: the references an output writes.
    void markChanged(const shared_ptr<TulnOrvo::IPDFReference>& reference) { markModified(reference); }
    const std::set<TulnOrvo::PDFReferenceId>& getModified() const { return m_modified; }
    bool hasIndirectObject(const TulnOrvo::PDFReferenceId& reference) const {
        return m_objects.find(reference) != m_objects.end();
    }

    // Pages, counted from 1.
    void registerPage(int32_t pageNumber, const TulnOrvo::PDFReferenceId& reference, const PageEntry& entry);
    shared_ptr<TulnOrvo::IPDFObject> getPageReference(int32_t pageNumber) const;
    RectTmpl<double> getPageBox(const TulnOrvo::PDFReferenceId& page) const;
    shared_ptr<TulnOrvo::IPDFArray> getPageAnnotsArray(const TulnOrvo::PDFReferenceId& page) const;
    // Element `index` of the page's Annots when it is a dictionary or stream;
    // a reference element also gives its reference.
    shared_ptr<TulnOrvo::IPDFDictionary> getPageAnnotation(const TulnOrvo::PDFReferenceId& page, uint32_t index,
                                                           TulnOrvo::PDFReferenceId& reference) const;
    void markPageAnnotsModified(const TulnOrvo::PDFReferenceId& page);
    // The annotation manager of a registered page; false (nothing kept) for another page.
    bool setPageAnnotationManager(const TulnOrvo::PDFReferenceId& page,
                                  const shared_ptr<IDOMPageAnnotationManager>& manager);
    shared_ptr<IDOMPageAnnotationManager> getPageAnnotationManager(const TulnOrvo::PDFReferenceId& page) const;

    // What a bound annotation manager asks of the storage to mirror its
    // edits into the PDF objects (virtual, so that tests can watch them).
    virtual bool createAnnotationDictionary(const shared_ptr<TulnOrvo::IPDFReference>& page,
                                            const shared_ptr<TulnOrvo::IPDFReference>& neighbour,
                                            IDOMAnnotation* annotation, IDOMAnnotation* popup,
                                            shared_ptr<TulnOrvo::IPDFReference>& annotationOut,
                                            shared_ptr<TulnOrvo::IPDFReference>& popupOut);
    virtual bool createPopupDictionary(const shared_ptr<TulnOrvo::IPDFReference>& page, IDOMAnnotation* parent,
                                       const shared_ptr<TulnOrvo::IPDFReference>& parentReference,
                                       shared_ptr<TulnOrvo::IPDFReference>& popupOut);
    // Moves the entry before the neighbour's (to the end without one).
    virtual bool moveAnnotationEntry(const shared_ptr<TulnOrvo::IPDFReference>& page,
                                     const shared_ptr<TulnOrvo::IPDFReference>& annotation,
                                     const shared_ptr<TulnOrvo::IPDFReference>& neighbour);
    virtual bool removeAnnotationEntry(const shared_ptr<TulnOrvo::IPDFReference>& page,
                                       const shared_ptr<TulnOrvo::IPDFReference>& annotation);
    virtual bool updateAnnotationDictionary(IDOMAnnotation* annotation,
                                            const shared_ptr<TulnOrvo::IPDFReference>& reference);
    virtual bool writeInReplyTo(const shared_ptr<TulnOrvo::IPDFReference>& annotation,
                                const shared_ptr<TulnOrvo::IPDFReference>& target, int32_t replyType);
    virtual bool removeInReplyTo(const shared_ptr<TulnOrvo::IPDFReference>& annotation);
    // Records an appearance's form as the object under the reference.
    virtual bool writeAppearanceForm(const shared_ptr<TulnOrvo::IPDFReference>& reference, IDOMForm* form);
    shared_ptr<IDOMForm> getAppearanceForm(const TulnOrvo::PDFReferenceId& reference) const;

    // The annotation dictionary of a DOM annotation on a page box (PDF units,
    // y up): false for a kind that has none, a negative size or a rectangle
    // that cannot be made (the dictionary may hold "Type" then).
    bool packAnnotation(const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary, IDOMAnnotation* annotation,
                        const RectTmpl<double>& pageBox);
    // A DOM target as an action (or destination) under the key; false for a
    // kind that cannot be written. Sequences chain under "Next".
    static constexpr int kMaxTargetDepth = 64;
    bool packTarget(const shared_ptr<IDOMTarget>& target, const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary,
                    std::string_view key, int depth = 0);

    // The page's Annots kept in step (the page must be registered; false otherwise).
    // A null annotation reference makes a new dictionary and gives its reference.
    bool addPageAnnotation(const shared_ptr<TulnOrvo::IPDFReference>& page,
                           const shared_ptr<TulnOrvo::IPDFReference>& insertBefore, IDOMAnnotation* annotation,
                           shared_ptr<TulnOrvo::IPDFReference>& reference, IDOMAnnotation* popup,
                           shared_ptr<TulnOrvo::IPDFReference>& popupReference,
                           const shared_ptr<TulnOrvo::IPDFReference>& inReplyTo);
    bool removePageAnnotation(const shared_ptr<TulnOrvo::IPDFReference>& page,
                              const shared_ptr<TulnOrvo::IPDFReference>& reference);
    bool replacePageAnnotation(const shared_ptr<TulnOrvo::IPDFReference>& page,
                               const shared_ptr<TulnOrvo::IPDFReference>& oldReference,
                               const shared_ptr<TulnOrvo::IPDFReference>& newReference);
    // A new dictionary from the DOM; entries the DOM does not model are kept.
    bool updatePageAnnotation(const shared_ptr<TulnOrvo::IPDFReference>& page, IDOMAnnotation* annotation,
                              const shared_ptr<TulnOrvo::IPDFReference>& reference);
    bool setAnnotationInReplyTo(const shared_ptr<TulnOrvo::IPDFReference>& page,
                                const shared_ptr<TulnOrvo::IPDFReference>& reference, int32_t replyType,
                                const shared_ptr<TulnOrvo::IPDFReference>& inReplyTo);
    bool clearAnnotationInReplyTo(const shared_ptr<TulnOrvo::IPDFReference>& page,
                                  const shared_ptr<TulnOrvo::IPDFReference>& reference);

    const std::vector<TulnOrvo::PDFReferenceId>& getPageOrder() const { return m_pageOrder; }
    // The page list holds exactly `count` entries; new ones are none (-1, -1).
    void resizePageList(size_t count) { m_pageOrder.resize(count); }
    // The media box of the page's record, or of the default record (empty) for an unrecorded page.
    RectTmpl<double> getPageMediaBox(const TulnOrvo::PDFReferenceId& page) const;
    const PageEntry& getDefaultPage() const { return m_defaultPage; }
    // The page a packing recorded last (number from 1) and the page an output writes.
    void setCurrentPage(int32_t pageNumber, const TulnOrvo::PDFReferenceId& page) {
        m_currentPageNumber = pageNumber;
        m_currentPage = page;
    }
    int32_t getCurrentPageNumber() const { return m_currentPageNumber; }
    const TulnOrvo::PDFReferenceId& getCurrentPage() const { return m_currentPage; }
    void setCurrentOutputPage(const TulnOrvo::PDFReferenceId& page) { m_currentOutputPage = page; }
    const TulnOrvo::PDFReferenceId& getCurrentOutputPage() const { return m_currentOutputPage; }
    // Null when the page index has no entry for the reference.
    const PageEntry* findPage(const TulnOrvo::PDFReferenceId& page) const;
    const std::vector<std::pair<int32_t, int32_t>>& getIdRanges() const { return m_idRanges; }

    // What the file the objects came from said of itself: its trailer's
    // references, its identifiers and where its cross-reference data began.
    struct FileFacts {
        shared_ptr<TulnOrvo::IPDFReference> root, info, encrypt;
        std::string identifiers[2];
        uint32_t crossReferenceHigh = 0, crossReferenceLow = 0;
        bool crossReferenceStream = false;
    };
    void setFileFacts(const FileFacts& facts) { m_facts = facts; }
    const FileFacts& getFileFacts() const { return m_facts; }

    // The catalog and what hangs from it.
    void setCatalog(const shared_ptr<TulnOrvo::IPDFDictionary>& catalog) { m_catalog = catalog; }
    shared_ptr<TulnOrvo::IPDFDictionary> getCatalog() const { return m_catalog; }
    void setCatalogModified() { m_catalogModified = true; }
    bool isCatalogModified() const { return m_catalogModified; }
    // Puts the value under the key, or removes the key for none; marks the catalog changed.
    void setCatalogEntry(std::string_view key, const shared_ptr<TulnOrvo::IPDFObject>& value);
    // The same for "OpenAction"; SDK errors inside other than code 1 are absorbed.
    void setFixedEntry(const shared_ptr<TulnOrvo::IPDFObject>& value);
    // The document information dictionary and whether it changed.
    void setInfoDictionary(const shared_ptr<TulnOrvo::IPDFDictionary>& info) { m_info = info; }
    shared_ptr<TulnOrvo::IPDFDictionary> getInfoDictionary() const { return m_info; }
    void setInfoModified() { m_infoModified = true; }
    bool isInfoModified() const { return m_infoModified; }

    // Far-reference identities of a packing against the references they were given.
    using IdentityMap = std::map<TulnOrvo::PDFFarReferenceId, TulnOrvo::PDFReferenceId>;
    IdentityMap& getOptionalContentMap() { return m_optionalContent; }
    IdentityMap& getMarkedContentReferences() { return m_markedContentReferences; }
    std::map<TulnOrvo::PDFReferenceId, TulnOrvo::PDFFarReferenceId>& getMarkedContentIdentities() {
        return m_markedContentIdentities;
    }
    std::map<TulnOrvo::PDFFarReferenceId, shared_ptr<TulnOrvo::IPDFObject>>& getMarkedContentObjects() {
        return m_markedContentObjects;
    }
    // The objects of the file an incremental update extends, by reference.
    using BaseFileObjects = std::map<TulnOrvo::PDFReferenceId, shared_ptr<TulnOrvo::IPDFObject>>;
    BaseFileObjects& getBaseFileObjects() { return m_baseFileObjects; }
    const BaseFileObjects& getBaseFileObjects() const { return m_baseFileObjects; }
    // Objects of other stores, by far reference, and the object of this storage that stands for each.
    using FarReferences = std::map<TulnOrvo::PDFFarReferenceId, shared_ptr<TulnOrvo::IPDFObject>>;
    FarReferences& getFarReferences() { return m_farReferences; }
    const FarReferences& getFarReferences() const { return m_farReferences; }
    // The appearance forms an incremental update paints, each with the appearance stream it replaces.
    struct NewForm {
        shared_ptr<IDOMForm> form;
        int32_t objectNumber = 0;
        int32_t generation = 0;
    };
    std::vector<NewForm>& getNewForms() { return m_newForms; }
    // Forms of other stores, by far reference, and the object (a reference) that stands for each here.
    FarReferences& getFormTable() { return m_formTable; }
    const FarReferences& getFormTable() const { return m_formTable; }
    // Registers the form under the reference unless one is registered.
    void addAppearanceForm(const shared_ptr<IDOMForm>& form, int32_t objectNumber, int32_t generation);
    // False without a catalog.
    bool setOpenAction(const shared_ptr<TulnOrvo::IPDFObject>& action);
    // A DOM document's open action: none removes the catalog's; a target
    // becomes the catalog's OpenAction (false, nothing changed, for one that
    // cannot be written).
    bool setOpenActionFromDOM(const shared_ptr<IRCObject>& target);
    // One step of a pre-order walk of the outline; null at its end. `depth`
    // counts the levels below the root.
    shared_ptr<TulnOrvo::IPDFReference> nextOutlineItem(const shared_ptr<TulnOrvo::IPDFReference>& current,
                                                        int32_t& depth);
    // The value under the key in the name tree at the node, unresolved; null when absent.
    shared_ptr<TulnOrvo::IPDFObject> lookupNameTree(const shared_ptr<TulnOrvo::IPDFString>& key,
                                                    const shared_ptr<TulnOrvo::IPDFDictionary>& node);
    // The reference a DOM identifier of the form "KPLDOMid_<object>_<generation>" names.
    bool referenceFromDOMId(uint64_t domId, TulnOrvo::PDFReferenceId& reference) const;
    // The same, SDK errors other than code 1 giving false.
    bool referenceForPageId(uint64_t domId, TulnOrvo::PDFReferenceId& reference) const;

private:
    bool writeGoToAction(const shared_ptr<TulnOrvo::IPDFArray>& destination,
                         const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary, std::string_view key);
    shared_ptr<TulnOrvo::IPDFArray> pageTargetToDestination(const IDOMPageTarget& target);
    shared_ptr<TulnOrvo::IPDFArray> pageRectTargetToDestination(const IDOMPageRectTarget& target);
    bool writeExternalTargetAction(const IDOMExternalTarget& target,
                                   const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary, std::string_view key);
    bool writeLaunchAction(const IDOMActionLaunch& launch, const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary,
                           std::string_view key);
    // The page's Annots, made direct when missing; marks what changes.
    shared_ptr<TulnOrvo::IPDFArray> findOrMakeAnnots(const TulnOrvo::PDFReferenceId& page);
    // Marks (in out) the keys packAnnotation owns for the annotation's kind.
    static void writtenKeys(IDOMAnnotation* annotation, const shared_ptr<TulnOrvo::IPDFDictionary>& out);

    // Appearance forms by object identity: chains of entry indexes hashed by
    // object number, the entries (index = position + 1) in recording order.
    class CFormRegistry {
    public:
        // False, nothing changed, when (n, g) is recorded already.
        bool record(const shared_ptr<IDOMForm>& form, int32_t objectNumber, int32_t generation);
        shared_ptr<IDOMForm> find(int32_t objectNumber, int32_t generation) const;

    private:
        struct Entry {
            shared_ptr<IDOMForm> form;
            int32_t objectNumber = 0;
            int32_t generation = 0;
        };
        const Entry* lookup(int32_t objectNumber, int32_t generation) const;
        void rehash(size_t buckets);

        std::vector<std::vector<size_t>> m_buckets;
        size_t m_mask = 0;
        size_t m_count = 0;
        std::vector<Entry> m_entries;
    };
    CFormRegistry m_appearanceForms;
    struct ReferenceHash {
        size_t operator()(const TulnOrvo::PDFReferenceId& r) const { return size_t(uint32_t(r.objectNumber)); }
    };
    struct NameTable {
        shared_ptr<TulnOrvo::IPDFObject> names;  // keeps the cache key alive
        std::unordered_map<std::string, shared_ptr<TulnOrvo::IPDFObject>> entries;
    };

    shared_ptr<TulnOrvo::IPDFObject> lookupName(const std::string& key, const shared_ptr<TulnOrvo::IPDFDictionary>& node,
                                                std::set<const TulnOrvo::IPDFObject*>& visited, int depth);
    shared_ptr<TulnOrvo::IPDFObject> lookedUp(const shared_ptr<TulnOrvo::IPDFObject>& object) const;

    std::vector<std::pair<int32_t, int32_t>> m_idRanges;
    FileFacts m_facts;
    shared_ptr<TulnOrvo::IPDFObject> m_outlineRoot;
    shared_ptr<TulnOrvo::IPDFReference> m_outlineRootReference;
    bool m_outlineRead = false;
    // Items the current outline walk returned: files link items in cycles.
    std::set<TulnOrvo::PDFReferenceId> m_outlineWalked;
    shared_ptr<TulnOrvo::IPDFDictionary> m_catalog;
    bool m_catalogModified = false;
    shared_ptr<TulnOrvo::IPDFDictionary> m_info;
    bool m_infoModified = false;
    PageEntry m_defaultPage;
    int32_t m_currentPageNumber = 0;
    TulnOrvo::PDFReferenceId m_currentPage, m_currentOutputPage;
    IdentityMap m_optionalContent;
    IdentityMap m_markedContentReferences;
    std::map<TulnOrvo::PDFReferenceId, TulnOrvo::PDFFarReferenceId> m_markedContentIdentities;
    std::map<TulnOrvo::PDFFarReferenceId, shared_ptr<TulnOrvo::IPDFObject>> m_markedContentObjects;
    BaseFileObjects m_baseFileObjects;
    FarReferences m_farReferences;
    FarReferences m_formTable;
    std::vector<NewForm> m_newForms;
    std::vector<TulnOrvo::PDFReferenceId> m_pageOrder;
    std::map<TulnOrvo::PDFReferenceId, PageEntry> m_pageIndex;
    std::unordered_map<TulnOrvo::PDFReferenceId, shared_ptr<TulnOrvo::IPDFObject>, ReferenceHash> m_objects;
    std::set<TulnOrvo::PDFReferenceId> m_modified;
    std::unordered_map<const TulnOrvo::IPDFObject*, NameTable> m_nameTrees;
    IKPLClassFactory* m_factory = nullptr;
    shared_ptr<IDOMCatalog> m_domCatalog;
    shared_ptr<ISession> m_session;
};

shared_ptr<IKPLObject> createPDFMetadataStorage(const CClassParams* record, IKPLClassFactory* factory);

}  // namespace KPL

namespace TulnOrvo {

// The object the storage holds under the reference's number and generation
// (null when none, or for a null argument). Chains are not followed.
inline KPL::shared_ptr<IPDFObject> lookupIndirectObject(const KPL::CPDFMetadataStorage& storage,
                                                        const KPL::shared_ptr<IPDFReference>& reference) {
    return storage.lookupIndirectObject(reference);
}
// A reference resolved as lookupIndirectObject does; any other object, null included, is itself.
inline KPL::shared_ptr<IPDFObject> resolveIndirectObject(const KPL::CPDFMetadataStorage& storage,
                                                         const KPL::shared_ptr<IPDFObject>& object) {
    return storage.resolveIndirectObject(object);
}

}  // namespace TulnOrvo

