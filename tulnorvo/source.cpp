// The default bodies of the source interface.
#include "kplerror.h"
#include "tulnsource.h"

namespace TulnOrvo {

uint64_t ISource::getPageId(uint32_t documentIndex, uint32_t pageIndex) {
    KPL::shared_ptr<CPageLevelMetadata> metadata = getPageLevelMetadata(documentIndex, pageIndex);
    if (!metadata) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, "tulnorvo\\source", __LINE__);
    return metadata->pageId;
}

void ISource::getPageBoxes(uint32_t documentIndex, uint32_t pageIndex, PageBoxes& boxes) {
    KPL::shared_ptr<CPageLevelMetadata> metadata = getPageLevelMetadata(documentIndex, pageIndex);
    if (!metadata) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, "tulnorvo\\source", __LINE__);
    boxes = metadata->boxes;
}

KPL::shared_ptr<IPageRaster> ISource::getPageRaster(uint32_t, uint32_t) { return nullptr; }

}  // namespace TulnOrvo
