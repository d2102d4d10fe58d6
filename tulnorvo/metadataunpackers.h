// The document-metadata unpackers: copy descriptors, the independent object
// copy, and the document and page unpackers that copy what a PDF catalog and
// its pages carry into object stores and read output intents and optional
// content from them.
//
// Threads: an unpacker is used by one thread for its whole life, under the
// lock of the source that made it. Descriptors are built once per process
// and then only read.
// Errors: place "tulnorvo\\metadataunpackers".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "domcatalog.h"
#include "objectstore.h"
#include "optionalcontent.h"
#include "pdfinteractive.h"
#include "pdfobjectsource.h"
#include "progressmonitor.h"
#include "tulndocmetadata.h"

namespace TulnOrvo {

class ITulnOrvo;

// Decides, entry by entry and below, which references of a copied object
// are copied afresh into the target store.
class IIndependentCopyDescriptor {
public:
    virtual ~IIndependentCopyDescriptor() = default;
    virtual bool isIndependent(std::string_view key) const = 0;
    bool isElementIndependent() const { return isIndependent("@"); }
    virtual const IIndependentCopyDescriptor* getChild(std::string_view key) const = 0;
    const IIndependentCopyDescriptor* getElementChild() const { return getChild("@"); }
};

// A key list ("Dest;+BS;*;-BS;", "**;") parsed into a tree.
class CIndependentCopyDescriptor : public IIndependentCopyDescriptor {
public:
    // Fills the descriptor from *position, leaving it where parsing stopped.
    // Error 16 for a null position, 2 for a malformed list.
    static void parse(CIndependentCopyDescriptor& descriptor, const char** position);
    // The process-wide descriptor of a fixed key list, parsed on first use.
    static const IIndependentCopyDescriptor& forKeyList(const char* keyList);

    bool isIndependent(std::string_view key) const override;
    const IIndependentCopyDescriptor* getChild(std::string_view key) const override;

private:
    std::map<std::string, std::unique_ptr<CIndependentCopyDescriptor>, std::less<>> m_keys;
    bool m_star = false;
    bool m_doubleStar = false;
};

// Name and number trees: their structure independent, the leaves kept.
class CNameNumberTreeCopyDescriptor : public IIndependentCopyDescriptor {
public:
    bool isIndependent(std::string_view) const override { return true; }
    const IIndependentCopyDescriptor* getChild(std::string_view key) const override {
        return key == "Names" || key == "Nums" ? nullptr : this;
    }
};

class CObjectStoreUnpackerCommon {
public:
    virtual ~CObjectStoreUnpackerCommon() = default;

    static bool isDirectValue(const KPL::shared_ptr<IPDFObject>& object);
    static bool isAnnotation(const KPL::shared_ptr<IPDFDictionary>& dictionary);

    // Copies breadth-first through one queue; referenced objects keep their
    // numbers. A reference met again finds its placeholder, so cycles end.
    KPL::shared_ptr<IPDFObject> copyObject(const KPL::shared_ptr<IPDFObject>& object,
                                           const KPL::shared_ptr<CObjectStore>& store, bool follow, bool independent,
                                           const IIndependentCopyDescriptor* descriptor);
    void copyEntry(const KPL::shared_ptr<IPDFDictionary>& destination, const KPL::shared_ptr<IPDFDictionary>& source,
                   std::string_view key, const KPL::shared_ptr<CObjectStore>& store, bool follow, bool independent,
                   const IIndependentCopyDescriptor* descriptor);
    void unpackRootObject(const KPL::shared_ptr<IPDFObject>& object, const KPL::shared_ptr<CObjectStore>& store,
                          const IIndependentCopyDescriptor* descriptor);
    void unpackOutputIntents(const KPL::shared_ptr<IPDFObject>& entry,
                             KPL::CKPLVector<KPL::shared_ptr<IOutputIntent>, 1>& intents);
    // A PDF file dictionary (or a reference to one) as a URL, embedded
    // data or a file reference; error 2 for anything unusable.
    KPL::shared_ptr<KPL::IFileSpec> unpackFileSpec(const KPL::shared_ptr<IPDFObject>& object);
    KPL::shared_ptr<KPL::IFileSpec> unpackEmbeddedFileSpec(const KPL::shared_ptr<IPDFDictionary>& dictionary);
    // The stream a value is or names, fetched with its data decoded; null for anything else.
    KPL::shared_ptr<IPDFStream> decodedStream(const KPL::shared_ptr<IPDFObject>& value);
    // Copies into the store what the DOM keeps no place for: property lists
    // and the extra entries of XObjects, down nested resources. `visited`
    // holds the reference keys met; nesting deeper than 64 is error 2.
    void unpackResources(const KPL::shared_ptr<IPDFDictionary>& resources, const KPL::shared_ptr<CObjectStore>& store,
                         std::set<uint64_t>& visited, int depth = 0);
    void unpackFormXObjectExtras(const KPL::shared_ptr<IPDFDictionary>& form, const KPL::shared_ptr<CObjectStore>& store);
    // A mask met again through a reference is not walked again.
    void unpackImageXObjectExtras(const KPL::shared_ptr<IPDFDictionary>& image,
                                  const KPL::shared_ptr<CObjectStore>& store, std::set<uint64_t>* masks = nullptr,
                                  int depth = 0);

    struct Item;

protected:
    void init(const KPL::shared_ptr<ITulnOrvo>& factory, const KPL::shared_ptr<IAbort>& abort,
              const KPL::shared_ptr<IPdfObjectSource>& objectSource, uint64_t documentContext);
    void checkAbort() const;
    KPL::shared_ptr<CObjectStore> newStore() const;
    // The object source's object, null for one missing from the file.
    KPL::shared_ptr<IPDFObject> fetch(const KPL::shared_ptr<IPDFReference>& reference);
    // The object of the reference with a stream's data decoded.
    KPL::shared_ptr<IPDFObject> decodedObject(const KPL::shared_ptr<IPDFReference>& reference);
    // A reference to an object the file does not hold.
    bool isMissingObject(const KPL::shared_ptr<IPDFObject>& entry);
    KPL::shared_ptr<IPDFObject> resolve(const KPL::shared_ptr<IPDFObject>& object);
    KPL::shared_ptr<IPDFObject> copyReference(const KPL::shared_ptr<IPDFReference>& reference, bool follow,
                                              const KPL::shared_ptr<CObjectStore>& store, void* queue,
                                              bool independent, const IIndependentCopyDescriptor* descriptor);
    KPL::shared_ptr<IPDFFarReference> documentFarReference(const KPL::shared_ptr<IPDFReference>& reference) const;

    virtual KPL::shared_ptr<IPDFObject> findUnpackedReference(const KPL::shared_ptr<IPDFReference>& reference,
                                                              const KPL::shared_ptr<CObjectStore>& store) = 0;
    virtual KPL::shared_ptr<CObjectStore> chooseTargetStore(const KPL::shared_ptr<IPDFReference>& reference,
                                                            const KPL::shared_ptr<CObjectStore>& defaultStore,
                                                            bool& isNew) = 0;
    // What storeByReference names: the reference itself in the target store, else a far reference.
    KPL::shared_ptr<IPDFObject> fromStoreMap(const KPL::shared_ptr<IPDFReference>& reference,
                                             const KPL::shared_ptr<CObjectStore>& store) const;

    KPL::shared_ptr<ITulnOrvo> factory;
    KPL::shared_ptr<IAbort> abortMonitor;
    KPL::shared_ptr<IPdfObjectSource> objectSource;
    KPL::shared_ptr<IPDFObject> sharedNull;
    uint64_t documentContext = 0;
    std::map<uint64_t, KPL::shared_ptr<CObjectStore>> storeByReference;

private:
    std::map<uint64_t, KPL::shared_ptr<IPDFObject>> m_fetched;
};

// The objects a walk has met: references by number, direct objects by identity.
class CVisitedObjects {
public:
    // False when the entry was met before.
    bool firstVisit(const KPL::shared_ptr<IPDFObject>& entry);

private:
    std::set<uint64_t> m_references;
    std::map<const void*, KPL::shared_ptr<IPDFObject>> m_direct;
};

class CDocumentObjectUnpacker : public CObjectStoreUnpackerCommon {
public:
    CDocumentObjectUnpacker(const KPL::shared_ptr<ITulnOrvo>& factory, const KPL::shared_ptr<IAbort>& abort,
                            const KPL::shared_ptr<IPdfObjectSource>& objectSource,
                            const KPL::shared_ptr<KPL::IDOMCatalog>& catalog, uint64_t documentContext);

    KPL::shared_ptr<CObjectStore> catalogStore;
    KPL::CKPLVector<KPL::shared_ptr<IOutputIntent>, 1> outputIntents;
    KPL::shared_ptr<CObjectStore> pageLabelsStore, threadsStore, formStore, outlineStore, structureStore;
    std::map<std::string, KPL::shared_ptr<CObjectStore>> dictionaryDestinations;
    // The Dests name tree: key bytes to (store, the key is a UTF-8 text string).
    std::map<std::string, std::pair<KPL::shared_ptr<CObjectStore>, bool>> nameTreeDestinations;
    KPL::shared_ptr<CObjectStore> embeddedFilesStore;
    KPL::CKPLVector<KPL::shared_ptr<CObjectStore>, 1> annotationStores;
    // The interactive form: the AcroForm into formStore, each field that is
    // no widget into a store of its own (depth first, parent before kids),
    // widgets into their field's store.
    KPL::CKPLVector<KPL::shared_ptr<CObjectStore>, 1> formFieldStores;
    void unpackAcroForm(const KPL::shared_ptr<IPDFObject>& entry);
    KPL::shared_ptr<IPDFObject> unpackFormField(const KPL::shared_ptr<IPDFObject>& entry,
                                                const KPL::shared_ptr<CObjectStore>& target, int depth = 0);
    // Optional content.
    KPL::shared_ptr<CObjectStore> optionalContentStore;
    KPL::CKPLVector<KPL::shared_ptr<CObjectStore>, 1> groupStores, usageStores, usageApplicationStores,
        configurationStores;
    // Made from the stores above; none when the file has no usable optional content.
    KPL::shared_ptr<IOptionalContent> optionalContent;

    // What the source hands on.
    KPL::shared_ptr<IPDFObjectStore> objectStore;
    KPL::shared_ptr<IPageLabels> pageLabels;

    // The structure tree: its root into structureStore, each element into
    // a store of its own (in the order first met, depth first).
    KPL::CKPLVector<KPL::shared_ptr<CObjectStore>, 1> structureElementStores;
    void unpackLogicalStructure(const KPL::shared_ptr<IPDFDictionary>& catalog,
                                const KPL::shared_ptr<IPDFObject>& entry);
    KPL::shared_ptr<IPDFObject> unpackStructElement(const KPL::shared_ptr<IPDFDictionary>& catalog,
                                                    const KPL::shared_ptr<IPDFObject>& entry, int depth = 0);
    KPL::shared_ptr<IPDFObject> unpackStructKid(const KPL::shared_ptr<IPDFObject>& kid,
                                                const KPL::shared_ptr<CObjectStore>& store,
                                                const KPL::shared_ptr<IPDFDictionary>& catalog, int depth);
    KPL::shared_ptr<IPDFObject> unpackMarkedContentReference(const KPL::shared_ptr<IPDFObject>& kid,
                                                             const KPL::shared_ptr<CObjectStore>& store,
                                                             const KPL::shared_ptr<IPDFDictionary>& catalog,
                                                             bool objectReference);
    // Parent-tree values that name arrays held by element stores get copies of their own.
    void fixParentTree(const KPL::shared_ptr<IPDFDictionary>& node, int depth = 0);

    void unpackOptionalContent(const KPL::shared_ptr<IPDFObject>& entry);

    // The outline rebuilt as DOM, and the page targets of the named
    // destinations by key (both made before the outline, which refers to them).
    KPL::shared_ptr<KPL::IDOMOutline> outline;
    std::map<std::string, KPL::shared_ptr<KPL::IDOMPageRectTarget>> dictionaryDestinationTargets,
        nameTreeDestinationTargets;
    // Items met again end their chain; nesting past kMaxOutlineDepth is error 128.
    static constexpr int kMaxOutlineDepth = 1000;
    void unpackOutlines(const KPL::shared_ptr<KPL::IDOMCatalog>& domCatalog, const KPL::shared_ptr<IPDFObject>& entry);
    void unpackOutlineItem(const KPL::shared_ptr<KPL::IDOMCatalog>& domCatalog,
                           const KPL::shared_ptr<IPDFDictionary>& item,
                           const KPL::shared_ptr<KPL::IDOMOutlineTreeNode>& parent, int depth = 0);
    // The DOM target of the Dest or A entry of the dictionary, or none.
    KPL::shared_ptr<KPL::IDOMTarget> createTarget(const KPL::shared_ptr<KPL::IDOMCatalog>& domCatalog,
                                                  const KPL::shared_ptr<IPDFDictionary>& dictionary);
    // GoTo, URI and Launch actions and their Next chain (an action met again ends it).
    KPL::shared_ptr<KPL::IDOMTarget> createActionTarget(const KPL::shared_ptr<KPL::IDOMCatalog>& domCatalog,
                                                        const KPL::shared_ptr<IPDFDictionary>& action);
    // A destination name, string or explicit array.
    KPL::shared_ptr<KPL::IDOMTarget> createDestinationTarget(const KPL::shared_ptr<KPL::IDOMCatalog>& domCatalog,
                                                             const KPL::shared_ptr<IPDFObject>& destination);
    // A named destination's value: an array, or a dictionary with D.
    KPL::shared_ptr<KPL::IDOMPageRectTarget> createNamedDestinationTarget(
        const KPL::shared_ptr<KPL::IDOMCatalog>& domCatalog, const KPL::shared_ptr<IPDFObject>& value);

    void unpackNames(const KPL::shared_ptr<IPDFDictionary>& newCatalog, const KPL::shared_ptr<IPDFObject>& entry);
    // Kids met again end the walk, so does nesting deeper than 64 (error 2).
    void unpackDestsNameTree(const KPL::shared_ptr<IPDFDictionary>& node, std::set<uint64_t>& visited, int depth);

protected:
    KPL::shared_ptr<IPDFObject> findUnpackedReference(const KPL::shared_ptr<IPDFReference>& reference,
                                                      const KPL::shared_ptr<CObjectStore>& store) override;
    KPL::shared_ptr<CObjectStore> chooseTargetStore(const KPL::shared_ptr<IPDFReference>& reference,
                                                    const KPL::shared_ptr<CObjectStore>& defaultStore,
                                                    bool& isNew) override;

private:
    // The dictionary the entry names (fetched through a reference), with an
    // empty copy made the root of a new store under the entry's reference;
    // null, with the warning, when it names no dictionary.
    KPL::shared_ptr<IPDFDictionary> rootedCopy(const KPL::shared_ptr<IPDFObject>& entry, const char* function,
                                               const char* warning, KPL::shared_ptr<CObjectStore>& store,
                                               KPL::shared_ptr<IPDFDictionary>& copy);
    // A new store whose root is a new empty dictionary (room for length
    // entries) under the reference, recorded by it.
    KPL::shared_ptr<CObjectStore> rootedStore(const KPL::shared_ptr<IPDFReference>& reference, uint32_t length,
                                              KPL::shared_ptr<IPDFDictionary>& copy);
    // Forgets the form's stores (and what storeByReference says of them).
    void dropFormStores();
    KPL::shared_ptr<IPDFObject> unpackOptionalContentGroup(const KPL::shared_ptr<IPDFObject>& element);
    KPL::shared_ptr<IPDFObject> unpackOptionalContentConfig(const KPL::shared_ptr<IPDFObject>& entry);
    KPL::shared_ptr<IPDFObject> unpackIntoList(const KPL::shared_ptr<IPDFObject>& entry,
                                               KPL::CKPLVector<KPL::shared_ptr<CObjectStore>, 1>& list,
                                               const char* keyList);
    // A raw array, or a reference fetched to one, copied element by element.
    template <class F>
    bool copyArray(const KPL::shared_ptr<IPDFObject>& entry, const KPL::shared_ptr<CObjectStore>& store,
                   KPL::shared_ptr<IPDFObject>& out, F&& element);
    void unpackIntoOwnStore(const KPL::shared_ptr<IPDFObject>& entry, KPL::shared_ptr<CObjectStore>& store);

    KPL::shared_ptr<KPL::IDOMCatalog> m_domCatalog;
    // The outline items built so far while unpackOutlines runs.
    CVisitedObjects* m_outlineItems = nullptr;
    // The named destination's target, or none with a warning naming the key.
    KPL::shared_ptr<KPL::IDOMPageRectTarget> namedTargetOf(const KPL::shared_ptr<IPDFObject>& value,
                                                           const std::string& key);

    // The store of a list made for a reference, by (list, reference key): files
    // give thousands of groups, and a search of the list for each would be quadratic.
    std::map<std::pair<const void*, uint64_t>, KPL::shared_ptr<CObjectStore>> m_storeForReference;
};

class CPageObjectUnpacker : public CObjectStoreUnpackerCommon {
public:
    CPageObjectUnpacker(const KPL::shared_ptr<ITulnOrvo>& factory, const KPL::shared_ptr<IAbort>& abort,
                        const KPL::shared_ptr<IPdfObjectSource>& objectSource,
                        const KPL::shared_ptr<KPL::IDOMCatalog>& catalog,
                        const KPL::shared_ptr<CDocumentLevelMetadata>& documentMetadata, uint32_t pageIndex,
                        uint64_t documentContext);

    uint64_t pageId = 0;
    float userUnit = 1;
    KPL::shared_ptr<CObjectStore> pageStore;
    KPL::CKPLVector<KPL::shared_ptr<CObjectStore>, 1> annotationStores;
    KPL::CKPLVector<KPL::shared_ptr<IOutputIntent>, 1> outputIntents;
    KPL::shared_ptr<IPDFObjectStore> objectStore;

    void unpackAnnotations(const KPL::shared_ptr<IPDFDictionary>& newPage, const KPL::shared_ptr<IPDFDictionary>& page);

protected:
    KPL::shared_ptr<IPDFObject> findUnpackedReference(const KPL::shared_ptr<IPDFReference>& reference,
                                                      const KPL::shared_ptr<CObjectStore>& store) override;
    KPL::shared_ptr<CObjectStore> chooseTargetStore(const KPL::shared_ptr<IPDFReference>& reference,
                                                    const KPL::shared_ptr<CObjectStore>& defaultStore,
                                                    bool& isNew) override;

private:
    KPL::shared_ptr<CDocumentLevelMetadata> m_documentMetadata;
    std::set<uint64_t> m_pageAnnotationReferences;
};

// The annotation objects of a page's annotation stores, in order, made
// against the media box (PDF units; an empty box counts as its corner)
// divided by the user unit. One that cannot be made is left out with a
// warning from `function` naming the page; the others are kept. A user unit
// of 0 or less makes none.
// The document's structure tree made from the unpacker's stores; null when
// there is none, and null with a warning when the tree cannot be read.
KPL::shared_ptr<IStructure> makeDocumentStructure(const KPL::shared_ptr<ITulnOrvo>& root,
                                                  const CDocumentObjectUnpacker& unpacker);

// The document's form made from the unpacker's stores; null when there is
// none, and null with a warning when it cannot be read.
KPL::shared_ptr<IForm> makeDocumentForm(const KPL::shared_ptr<ITulnOrvo>& root, const CDocumentObjectUnpacker& unpacker);

void makePageAnnotations(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<KPL::IDOMCatalog>& catalog,
                         const KPL::CKPLVector<KPL::shared_ptr<CObjectStore>, 1>& stores,
                         const KPL::RectTmpl<double>& mediaBox, float userUnit, uint32_t pageIndex,
                         const char* function, KPL::CKPLVector<KPL::shared_ptr<IAnnotation>, 1>& out);

}  // namespace TulnOrvo
