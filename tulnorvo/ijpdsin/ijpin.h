// The IJPDS input (format code 7): a job of records for up to 16 RIPs,
// opened as a document assembly of one document whose pages are the RIP
// page rasters in the collator's order. Pages are scanned only as far as a
// request reaches; a page's fixed page (its raster as one image, DeviceGray
// 1-bit or DeviceCMYK 8-bit for composite pages) and page metadata are built
// together; the metadata stays with the page, while a fixed page (handed out
// as a deep copy) or a raster resets the page, which the next request
// renders again.
//
// Parameters (setParameters): "ripsetup", "riporder", "debugcollator",
// "resourcedirectory" and "stitch" in any case (stored lowered);
// "dumprecord", "collation", "stitchhorizontal" and "riprotate" exactly.
//
// Threads: the source's lock, then the document's, then the parser's.
// Errors: place "tulnorvo\\ijpdsin\\ijpin"; 16 a root that is not the SDK's
// or a null stream; 110 an unknown parameter key; 104 a page and 105 a
// document the job lacks; 117 a page count before the end of the job; 130
// the parser's errors with the record position.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "ijpparser.h"
#include "kpllock.h"
#include "kplvector.h"
#include "tulnio.h"
#include "tulnsource.h"

namespace TulnOrvo {

class ITulnOrvo;

class IIJPDSInput : public IInput {
public:
    virtual void setParameters(std::string_view key, std::string_view value) = 0;
};

class CIJPInput : public IIJPDSInput {
public:
    static KPL::shared_ptr<IIJPDSInput> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                               const KPL::shared_ptr<IProgressMonitor>& progressMonitor);

    KPL::shared_ptr<IDocumentAssembly> open(const KPL::shared_ptr<KPL::IInputStream>& stream) override;
    KPL::shared_ptr<IDocumentAssembly> open(std::u16string_view path) override;
    KPL::shared_ptr<IDocumentAssembly> open(std::string_view utf8Path) override;
    void setFlag(bool) override {}
    KPL::shared_ptr<KPL::IRCObject> getParameterObject() override { return m_parameters; }
    void setParameters(std::string_view key, std::string_view value) override;
    const KPL::shared_ptr<IJPConfig>& parameters() const { return m_parameters; }

private:
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IProgressMonitor> m_progressMonitor;
    KPL::shared_ptr<IJPConfig> m_parameters;
};

class CIJPDocument : public virtual KPL::IRCObject {
public:
    static KPL::shared_ptr<CIJPDocument> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                const KPL::shared_ptr<CIJPParser>& parser);
    bool isComplete();
    void scanAll();
    uint32_t getNumPages();
    bool pageExists(uint32_t page);
    KPL::shared_ptr<KPL::IDOMFixedPage> getFixedPage(uint32_t page);
    KPL::shared_ptr<IRaster> getPageRaster(uint32_t page);
    KPL::shared_ptr<CPageLevelMetadata> getPageLevelMetadata(uint32_t page);
    const KPL::shared_ptr<CDocumentLevelMetadata>& metadata() const { return m_metadata; }

private:
    void scanPages();
    IParsedPage& lookUp(uint32_t page);
    static void resetPage(IParsedPage& page);

    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::CKPLCriticalSection m_lock;
    KPL::shared_ptr<CIJPParser> m_parser;
    std::shared_ptr<IRasterFrameBuffer> m_frameBuffer;
    KPL::shared_ptr<CDocumentLevelMetadata> m_metadata;
    IJPPages m_pages;
};

class CIJPSource : public ISource {
public:
    static KPL::shared_ptr<CIJPSource> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                              const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                                              const KPL::shared_ptr<KPL::IInputStream>& stream,
                                              const KPL::shared_ptr<IJPConfig>& parameters);
    ~CIJPSource() override;

    bool isComplete() override;
    void scanAll() override;
    bool documentExists(uint32_t documentIndex) override;
    bool pageExists(uint32_t documentIndex, uint32_t pageIndex) override;
    KPL::shared_ptr<KPL::IDOMFixedPage> getFixedPage(uint32_t documentIndex, uint32_t pageIndex) override;
    KPL::shared_ptr<IPageRaster> getPageRaster(uint32_t documentIndex, uint32_t pageIndex) override;
    KPL::shared_ptr<KPL::IRCObject> getPageSourceObject(uint32_t, uint32_t) override { return nullptr; }
    KPL::shared_ptr<CPageLevelMetadata> getPageLevelMetadata(uint32_t documentIndex, uint32_t pageIndex) override;
    KPL::shared_ptr<CDocumentLevelMetadata> getDocumentLevelMetadata(uint32_t documentIndex) override;
    KPL::shared_ptr<KPL::ISession> getSession() override;
    KPL::shared_ptr<KPL::IDOMDocumentSequence> getDocumentSequence() override;
    KPL::shared_ptr<KPL::IInputStream> getJobStream() override { return nullptr; }
    KPL::shared_ptr<KPL::IDOMCatalog> getCatalog() override;
    uint64_t getUniqueId() override { return m_uniqueId; }
    KPL::shared_ptr<KPL::IInputStream> getInputStream() override;
    uint32_t getInputFlag() override { return 7; }
    KPL::shared_ptr<IPDFObject> getPDFObject(const KPL::shared_ptr<IPDFReference>&) override { return nullptr; }
    KPL::shared_ptr<IPDFObject> getTrailer() override { return nullptr; }

    KPL::shared_ptr<CIJPDocument> document(uint32_t documentIndex);
    uint32_t documentCount();

private:
    bool documentExistsLocked(uint32_t documentIndex);

    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IProgressMonitor> m_progressMonitor;
    uint64_t m_uniqueId = 0;
    KPL::CKPLCriticalSection m_lock;
    KPL::CKPLVector<KPL::shared_ptr<CIJPDocument>, 1> m_documents;
    KPL::shared_ptr<KPL::IDOMCatalog> m_catalog;
    KPL::shared_ptr<KPL::IDOMDocumentSequence> m_documentSequence;
    KPL::shared_ptr<CIJPParser> m_parser;
    bool m_registered = false;
    KPL::shared_ptr<KPL::IInputStream> m_stream;
};

}  // namespace TulnOrvo
