// The source an input builds over a file or stream: the documents and pages
// of one job, asked for by document index and page index. Pages never read
// the file themselves; they ask their source.
//
// Threads: a source takes its own lock in each operation.
#pragma once

#include <cstdint>

#include "domcatalog.h"
#include "dompage.h"
#include "kplrcobject.h"
#include "tulnpage.h"

namespace TulnOrvo {

class ISource : public virtual KPL::IRCObject {
public:
    // The page's content, built by the source; error 104 for a page it does not have.
    virtual KPL::shared_ptr<KPL::IDOMFixedPage> getFixedPage(uint32_t documentIndex, uint32_t pageIndex) = 0;
    // The page's identifier, without building its metadata when the source can.
    virtual uint64_t getPageId(uint32_t documentIndex, uint32_t pageIndex) = 0;
    // Fills what the file gives; the rest stays as the caller preset it.
    virtual void getPageBoxes(uint32_t documentIndex, uint32_t pageIndex, PageBoxes& boxes) = 0;
    // Made on first request and kept: callers never change it.
    virtual KPL::shared_ptr<CPageLevelMetadata> getPageLevelMetadata(uint32_t documentIndex, uint32_t pageIndex) = 0;
    // The page's raster; null for sources whose pages have none.
    virtual KPL::shared_ptr<IPageRaster> getPageRaster(uint32_t documentIndex, uint32_t pageIndex) = 0;
    // The catalog shared by every page of the source; error 2 when there is none.
    virtual KPL::shared_ptr<KPL::IDOMCatalog> getCatalog() = 0;
    // The same value for every call on one opened source.
    virtual uint64_t getUniqueId() = 0;
};

}  // namespace TulnOrvo
