// The source an input builds over a file or stream: the documents and pages
// of one job, asked for by document index and page index. The assembly, its
// documents and their pages never read the file themselves; they ask their
// source. A source may learn its documents and pages progressively:
// isComplete and scanAll tell whether everything is known and force it.
//
// Threads: a source takes its own lock in each operation.
// Errors: 104 a page and 105 a document the source does not have, 2 an
// object the source does not hold, and the source's own.
#pragma once

#include <cstdint>

#include "domcatalog.h"
#include "dompage.h"
#include "domstructure.h"
#include "kplrcobject.h"
#include "kplsession.h"
#include "kplstream.h"
#include "pdfobjects.h"
#include "tulndocmetadata.h"
#include "tulnpage.h"

namespace TulnOrvo {

class ISource : public virtual KPL::IRCObject {
public:
    // True once every document and page is known.
    virtual bool isComplete() = 0;
    // Discovers every document and page, then the source is complete.
    virtual void scanAll() = 0;
    virtual bool documentExists(uint32_t documentIndex) = 0;
    virtual bool pageExists(uint32_t documentIndex, uint32_t pageIndex) = 0;
    // The page's content, built by the source on each request.
    virtual KPL::shared_ptr<KPL::IDOMFixedPage> getFixedPage(uint32_t documentIndex, uint32_t pageIndex) = 0;
    // An object each page keeps while it lives; null for every source here.
    virtual KPL::shared_ptr<KPL::IRCObject> getPageSourceObject(uint32_t documentIndex, uint32_t pageIndex) = 0;
    // By default the identifier held by the page's page-level metadata.
    virtual uint64_t getPageId(uint32_t documentIndex, uint32_t pageIndex);
    // By default the boxes, rotation and user unit of the page-level metadata.
    virtual void getPageBoxes(uint32_t documentIndex, uint32_t pageIndex, PageBoxes& boxes);
    // Made on first request and kept: callers never change it.
    virtual KPL::shared_ptr<CPageLevelMetadata> getPageLevelMetadata(uint32_t documentIndex, uint32_t pageIndex) = 0;
    virtual KPL::shared_ptr<CDocumentLevelMetadata> getDocumentLevelMetadata(uint32_t documentIndex) = 0;
    virtual KPL::shared_ptr<KPL::ISession> getSession() = 0;
    // The job-level node: job ticket, job metadata, thumbnail, security information.
    virtual KPL::shared_ptr<KPL::IDOMDocumentSequence> getDocumentSequence() = 0;
    // The job's XMP metadata as a stream, or null.
    virtual KPL::shared_ptr<KPL::IInputStream> getJobStream() = 0;
    // The catalog shared by every page of the source; error 2 when there is none.
    virtual KPL::shared_ptr<KPL::IDOMCatalog> getCatalog() = 0;
    // The same value for every call on one opened source.
    virtual uint64_t getUniqueId() = 0;
    // A clone of the stream the source reads, or null.
    virtual KPL::shared_ptr<KPL::IInputStream> getInputStream() = 0;
    virtual uint32_t getInputFlag() = 0;
    // The object the reference names, or the document catalog for null; null
    // for sources without PDF objects.
    virtual KPL::shared_ptr<IPDFObject> getPDFObject(const KPL::shared_ptr<IPDFReference>& reference) = 0;
    // A copy of the trailer, or null.
    virtual KPL::shared_ptr<IPDFObject> getTrailer() = 0;
    // The page's raster; null for sources whose pages have none.
    virtual KPL::shared_ptr<IPageRaster> getPageRaster(uint32_t documentIndex, uint32_t pageIndex);
};

}  // namespace TulnOrvo
