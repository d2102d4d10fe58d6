// An object source over a PDF metadata storage: the metadata unpackers read
// the objects a document keeps beside its DOM content as they read an open
// file. Every answer comes from the storage as it is at the call; nothing
// is parsed and the storage is never changed.
//
// Threads: no lock; the thread that runs the unpackers.
// Errors (place "tulnorvo\\metadatastoreobjectsource"): 16 a null argument
// or a reference that is no page (getPageIndex), 103 a page index out of
// range or without a page record, 100 setStreamConversionFlag, 2 the rest
// (no file structure, no catalog, root or page record, "Pages" not a reference).
#pragma once

#include "pdfmetadatastorage.h"
#include "pdfobjectsource.h"

namespace TulnOrvo {

class CPDFMetadataStoreObjectSource : public IPdfObjectSource {
public:
    // Error 16 without a factory or a storage.
    static KPL::shared_ptr<CPDFMetadataStoreObjectSource> create(
        KPL::IKPLClassFactory* factory, const KPL::shared_ptr<KPL::CPDFMetadataStorage>& storage);

    // Whether the storage knows where the file's cross-reference data began.
    bool isReady() override { return m_hasFileStructure; }
    KPL::shared_ptr<IPDFObject> getObject(const KPL::shared_ptr<IPDFReference>& reference) override;
    KPL::shared_ptr<IPDFObject> resolve(const KPL::shared_ptr<IPDFObject>& object) override;
    KPL::shared_ptr<IPDFDictionary> resolveDictionary(const KPL::shared_ptr<IPDFObject>& object) override;
    KPL::shared_ptr<IPDFObject> getObjectAtPath(const KPL::shared_ptr<IPDFObject>& start,
                                                const char* const* keys) override;
    // Whether the object table holds the reference.
    bool objectExists(const KPL::shared_ptr<IPDFReference>& reference) override;
    KPL::shared_ptr<IPDFReference> getPageReference(uint32_t pageIndex) override;
    KPL::shared_ptr<IPDFObject> getObjectCached(const KPL::shared_ptr<IPDFReference>& reference) override {
        return getObject(reference);
    }
    KPL::shared_ptr<IPDFDictionary> getCatalogDictionary() override;
    KPL::shared_ptr<IPDFReference> getRootReference() override;
    KPL::shared_ptr<IPDFReference> getInfoReference() override;
    KPL::shared_ptr<IPDFReference> getEncryptReference() override;
    KPL::shared_ptr<IPDFReference> getPagesReference() override;
    // The cross-reference offset and whether it is a stream.
    void getFileState(uint64_t& packed, bool& flag) override;
    void getFreeObjectNumberRanges(KPL::CKPLVector<std::pair<uint32_t, uint32_t>, 1>& ranges) override;
    bool getFileIdentifiers(KPL::KPLSysString& first, KPL::KPLSysString& second) override;
    void setStreamConversionFlag(bool convert) override;

    bool isPage(const KPL::shared_ptr<IPDFReference>& reference);
    // The page dictionary; one without Resources whose record holds some
    // comes as a new dictionary with them.
    KPL::shared_ptr<IPDFDictionary> getPageDictionary(const KPL::shared_ptr<IPDFReference>& reference);
    int32_t getPageIndex(const KPL::shared_ptr<IPDFReference>& reference);

private:
    const KPL::CPDFMetadataStorage& storage() const;
    const KPL::CPDFMetadataStorage::FileFacts& fileFacts() const;

    bool m_hasFileStructure = false;
    KPL::shared_ptr<KPL::CPDFMetadataStorage> m_storage;
    KPL::IKPLClassFactory* m_factory = nullptr;
};

}  // namespace TulnOrvo
