// The metadata packer: the reverse of the object unpackers. It packs a
// document's metadata (catalog entries, document information, XMP, form,
// optional content, structure, page labels, embedded files, threads), its
// pages with their boxes and annotations, the links a link scanner found,
// the outline and the named destinations into one PDF metadata storage, and
// makes one DOM fixed page per packed page carrying the page's PDF reference,
// DOMid and DOM annotations.
//
// Objects of the source document keep their object numbers; anything else
// is numbered from the storage's free ranges. Each indirect object is entered
// once (a null placeholder ends cycles) and copied through a work list, so a
// chain of references never deepens the stack; direct nesting beyond
// kMaxNesting containers is error 128.
//
// Threads: one caller at a time; the packer locks nothing.
// Errors: place "tulnorvo\\metadatapacker"; 2 a missing or mistyped object,
// 6 an object that cannot be made, 16 a null argument, 99 with a message,
// 128 nesting too deep. Nothing is undone after a failure.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string_view>

#include "domcatalog.h"
#include "dommetadata.h"
#include "dommetadatahelper.h"
#include "domoutline.h"
#include "dompage.h"
#include "domtarget.h"
#include "kplgeometry.h"
#include "kplvector.h"
#include "kplxmp.h"
#include "linkscanner.h"
#include "pdfinteractive.h"
#include "pdfmetadatastorage.h"
#include "pdfobjects.h"
#include "pdfobjectstore.h"
#include "tulndocmetadata.h"
#include "tulnpage.h"

namespace TulnOrvo {

class CObjectStore;

class CMetadataPacker {
public:
    using LinkLists = ILinkScannerTransform::PageLinks;
    using InternalTargets = std::map<uint64_t, ILinkScannerTransform::CTargetInfo>;
    using Rect = KPL::RectTmpl<double>;
    static constexpr int kMaxNesting = 1000;

    CMetadataPacker();
    virtual ~CMetadataPacker();
    CMetadataPacker(const CMetadataPacker&) = delete;
    CMetadataPacker& operator=(const CMetadataPacker&) = delete;

    // The packing, in calling order.
    void packDocumentStart(const KPL::shared_ptr<KPL::IKPLClassFactory>& factory,
                           const KPL::shared_ptr<CDocumentLevelMetadata>& metadata,
                           const KPL::shared_ptr<KPL::IDOMMetadata>& domMetadata,
                           const KPL::shared_ptr<KPL::IXmp>& xmp, bool packOutlines, bool keepUTF8TextStrings);
    void packPage(const KPL::shared_constptr<CPageLevelMetadata>& page, bool refreshOptionalContent);
    void addMarkedContentReferences(const KPL::CKPLVector<KPL::shared_ptr<IPDFFarReference>, 1>& references);
    void setPageStructParents(uint32_t packingIndex, int32_t value);
    void packMarkedContentObjects(const KPL::shared_ptr<IPDFObjectStore>& pageStore,
                                  const KPL::CKPLVector<KPL::shared_ptr<IPDFFarReference>, 1>& references);
    void setLinkInfo(const LinkLists& links, const InternalTargets& targets);
    void setAssociatedFileStore(const KPL::shared_ptr<IPDFObjectStore>& store);
    void packDocumentEnd();

    // What the owning output reads.
    const KPL::shared_ptr<KPL::CPDFMetadataStorage>& getStorage() const { return m_storage; }
    const KPL::shared_ptr<KPL::IDOMCatalog>& getCatalog() const { return m_catalog; }
    size_t getFixedPageCount() const { return m_fixedPages.size(); }
    // Null past the packed pages.
    KPL::shared_ptr<KPL::IDOMFixedPage> getFixedPage(size_t packingIndex) const;
    uint64_t getOutputIdentity() const { return m_outputIdentity; }

    // Coordinates: DOM units (1/96 inch, y down) against a page box (x, y,
    // width, height in PDF units already divided by UserUnit).
    static double domUnitsToPoints(double value, float unit);
    static KPL::PointTmpl<double> domPointToPdf(const KPL::PointTmpl<double>& point, const Rect& pageBox,
                                                float userUnit);
    static Rect domRectToPdf(const Rect& rect, const Rect& pageBox, float userUnit);
    static KPL::shared_ptr<IPDFArray> makeRectArray(const Rect& rect);
    static KPL::shared_ptr<IPDFObject> pdfXCoordinate(const KPL::DOMOptionalValue& x, const Rect& pageBox,
                                                      float userUnit);
    static KPL::shared_ptr<IPDFObject> pdfYCoordinate(const KPL::DOMOptionalValue& y, const Rect& pageBox,
                                                      float userUnit);
    float pageUserUnit(const PDFReferenceId& page) const;

    // Object translation into the storage.
    KPL::shared_ptr<IPDFObject> translateObject(const KPL::shared_ptr<IPDFObject>& object,
                                                const KPL::shared_ptr<IPDFObjectStore>& source,
                                                const KPL::shared_ptr<IPDFName>& key);
    KPL::shared_ptr<IPDFObject> packStoreRoot(const KPL::shared_ptr<IPDFObjectStore>& store, bool keepReference);
    KPL::shared_ptr<IPDFReference> mapFarReference(const PDFFarReferenceId& identity);
    void putStoreRoot(const KPL::shared_ptr<IPDFDictionary>& dictionary, std::string_view key,
                      const KPL::shared_ptr<IPDFObjectStore>& store);
    bool storageHasObject(int32_t objectNumber, int32_t generation) const;
    // Copies what is pending until a pass copies nothing.
    void drainPendingCopies();
    size_t getPendingCopyCount() const { return m_pending.size(); }

    // Destinations and actions.
    KPL::shared_ptr<IPDFDictionary> makeAction(std::string_view uri, bool isMap);
    KPL::shared_ptr<IPDFArray> makeInternalTargetDestination(uint64_t identifier);
    KPL::shared_ptr<IPDFArray> makePageDestination(int32_t pageNumber);
    KPL::shared_ptr<IPDFArray> makePageRectDestination(const KPL::shared_ptr<KPL::IDOMPageRectTarget>& target);

    // Annotations and links; the page box is left, bottom, top, right.
    KPL::shared_ptr<IPDFObject> packAnnotation(const KPL::shared_ptr<IAnnotation>& annotation, const PDFRect& pageBox,
                                               float userUnit,
                                               const KPL::CKPLVector<KPL::shared_ptr<IAnnotation>, 1>& annotations);
    void packLinkAnnotations();
    void checkOpenAction();

    // Outline, named destinations, associated files.
    KPL::shared_ptr<IPDFReference> packOutlines();
    KPL::shared_ptr<IPDFArray> collectAssociatedFiles(const KPL::shared_ptr<IPDFArray>& files);
    void packNamedDestinations();

private:
    struct WorkItem {
        KPL::shared_ptr<IPDFReference> output;
        KPL::shared_ptr<IPDFObject> reference;
        KPL::shared_ptr<IPDFObjectStore> store;
        KPL::shared_ptr<IPDFName> key;
        PDFFarReferenceId identity;
    };
    struct WalkContext;

    void requireStarted(int line) const;
    KPL::shared_ptr<IPDFObject> translateValue(const KPL::shared_ptr<IPDFObject>& object,
                                               const KPL::shared_ptr<IPDFObjectStore>& source,
                                               const KPL::shared_ptr<IPDFName>& key, int depth);
    void drainWork();
    void walkStore(const KPL::shared_ptr<IPDFObjectStore>& store);
    static void queueStoreEntry(CObjectStore& store, void* context, const PDFFarReferenceId& identity,
                                const KPL::shared_ptr<IPDFObject>& object, bool dirty);
    void collectFormFields();
    void collectFormField(const KPL::shared_ptr<IFormField>& field, const KPL::shared_ptr<IPDFObject>& parent,
                          int depth);
    void packViewerSettings(const KPL::shared_ptr<KPL::IDOMMetadata>& metadata);
    void packDocumentInformation(const KPL::shared_ptr<KPL::IDOMMetadata>& metadata);
    void mapOptionalContentGroups(bool onlyNew);
    void recordPage(int32_t pageNumber, const KPL::CPDFMetadataStorage::PageEntry& record,
                    const PDFReferenceId& reference);
    void recordStructureReference(const PDFFarReferenceId& identity, const KPL::shared_ptr<IPDFReference>& output);
    void packOutlineItem(const KPL::shared_ptr<KPL::IDOMOutlineTreeNode>& node,
                         const KPL::shared_ptr<IPDFReference>& self, const KPL::shared_ptr<IPDFReference>& previous,
                         const KPL::shared_ptr<IPDFReference>& next, const KPL::shared_ptr<IPDFReference>& parent,
                         int32_t& count, int depth);
    KPL::shared_ptr<IPDFObject> targetValue(const KPL::shared_ptr<KPL::IDOMTarget>& target, bool& isAction);
    KPL::shared_ptr<IPDFReference> newReference(int line, int code);
    KPL::shared_ptr<IPDFDictionary> catalogNamesDictionary();
    // An explicit destination (or a dictionary's D) whose page reference is no packed page.
    bool namesUnpackedPage(const KPL::shared_ptr<IPDFObject>& value) const;

    KPL::shared_ptr<KPL::CPDFMetadataStorage> m_storage;
    KPL::shared_ptr<KPL::IDOMCatalog> m_catalog;
    KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMFixedPage>, 1> m_fixedPages;
    KPL::shared_ptr<KPL::IKPLClassFactory> m_factory;
    uint64_t m_outputIdentity = 0;
    KPL::shared_ptr<CDocumentLevelMetadata> m_metadata;
    KPL::CKPLVector<KPL::shared_constptr<CPageLevelMetadata>, 1> m_pages;
    KPL::shared_ptr<IPageLabels> m_pageLabels;
    bool m_packOutlines = false;
    bool m_keepUTF8 = false;
    LinkLists m_links;
    InternalTargets m_targets;
    KPL::CDOMMetadataHelper m_helper;
    std::map<PDFFarReferenceId, PDFReferenceId> m_farReferences;
    KPL::shared_ptr<IPDFObjectStore> m_acroFormStore;
    std::list<KPL::shared_ptr<IPDFObjectStore>> m_fieldStores;
    std::map<PDFFarReferenceId, KPL::shared_ptr<IPDFObjectStore>> m_pending;
    KPL::shared_ptr<IPDFObjectStore> m_associatedFileStore;
    // Indirect objects placed in the table and still to be translated.
    std::deque<WorkItem> m_work;
    bool m_draining = false;
};

}  // namespace TulnOrvo
