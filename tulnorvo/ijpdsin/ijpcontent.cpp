// A parsed page's DOM content: its raster as one image on a fixed page,
// with the page-level metadata built beside it (see ijpparser.h).
#include <algorithm>
#include <vector>

#include "dombrush.h"
#include "domclassids.h"
#include "domcolorspace.h"
#include "domimage.h"
#include "domjobtk.h"
#include "dommetadata.h"
#include "dompage.h"
#include "dompath.h"
#include "ijpparser.h"
#include "kplerror.h"
#include "kplimageframe.h"
#include "kpltempstore.h"
#include "tulnorvoimpl.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\ijpdsin\\ijpparser";

[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

}  // namespace

KPL::shared_ptr<KPL::IDOMFixedPage> CIJPParser::getPageContent(IParsedPage& page) {
    KPL::CKPLLock l(m_lock);
    if (page.finalised && page.fixedPage) return page.fixedPage;
    if (!page.rendered || !page.raster) renderPage(page);
    KPL::shared_ptr<ITulnOrvo> root = KPL::dynamicCast<ITulnOrvo>(m_factory);
    if (!root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    IRaster& raster = *page.raster;
    const double w = raster.getResolutionX() ? double(raster.getWidth()) / raster.getResolutionX() * 96 : 0;
    const double h = raster.getResolutionY() ? double(raster.getHeight()) / raster.getResolutionY() * 96 : 0;
    KPL::IKPLClassFactory* f = m_factory.get();
    KPL::shared_ptr<KPL::IDOMFixedPage> fixed = KPL::IDOMFixedPage::create(f, w, h);
    if (!fixed) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    fixed->setProperty("InputPageNo", KPL::PValue(int32_t(page.inputPageNumber)));
    fixed->setProperty("RipId", KPL::PValue(int32_t(page.ripNumber)));
    fixed->setProperty("ResX", KPL::PValue(int32_t(raster.getResolutionX())));
    fixed->setProperty("ResY", KPL::PValue(int32_t(raster.getResolutionY())));
    fixed->setProperty("UserOutputSignals", KPL::PValue(int32_t(page.userOutputSignals)));
    if (raster.getWidth() && raster.getHeight() && w > 0 && h > 0) {
        KPL::shared_ptr<KPL::ISession> session(root);
        KPL::shared_ptr<KPL::IRAInputStream> reader;
        KPL::shared_ptr<KPL::IOutputStream> writer;
        session->getTempStore()->createTempStreams(reader, writer);
        KPL::shared_ptr<KPL::IOutputStream> out = KPL::IOutputStream::createToLz4Compressed(f, writer, true);
        if (!out) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        out->open();
        KPL::shared_ptr<KPL::IInputStream> in = KPL::IInputStream::createFromLz4Compressed(f, reader);
        KPL::shared_ptr<KPL::IImageFrameWriter> frame;
        const bool indexed = raster.isIndexed();
        // Paper below the lowest drawn row is left unpainted: the image ends there (one row at least).
        const uint32_t rows =
            raster.isFilled() ? raster.getHeight() : std::max<uint32_t>(1, raster.getDrawnRows());
        KPL::shared_ptr<KPL::IDOMColorSpace> space;
        if (indexed)
            space = KPL::IDOMColorSpaceDeviceCMYK::create(f);
        else
            space = KPL::IDOMColorSpaceDeviceGray::create(f);
        KPL::shared_ptr<KPL::IDOMImage> image =
            KPL::IDOMRawImage::create(session, frame, space, raster.getWidth(), rows, indexed ? 8 : 1,
                                      raster.getResolutionX(), raster.getResolutionY(), KPL::eImageExtraChannelNone,
                                      in, out);
        if (!image || !frame) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
        const uint8_t* pixels = raster.getPixels();
        std::vector<uint8_t> row(indexed ? size_t(raster.getWidth()) * 4 : (raster.getWidth() + 7) / 8);
        for (uint32_t y = 0; y < rows; ++y) {
            const uint8_t* from = pixels + size_t(y) * raster.getStride();
            if (indexed) {
                // The palette: sample j is ink when bit 3 - j of the index is set.
                for (uint32_t x = 0; x < raster.getWidth(); ++x)
                    for (uint32_t j = 0; j < 4; ++j) row[size_t(x) * 4 + j] = (from[x] >> (3 - j) & 1) ? 255 : 0;
            } else {
                // Ink is 1 in the raster and black (0) in DeviceGray.
                for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(~from[i]);
            }
            frame->writeScanLine(row.data());
        }
        frame->flush();
        out->close();
        const KPL::RectTmpl<double> rect(0, 0, w, h * rows / raster.getHeight());
        KPL::shared_ptr<KPL::IDOMImageBrush> brush =
            KPL::IDOMImageBrush::create(f, image, KPL::RectTmpl<double>(0, 0, -1, -1), rect,
                                        KPL::CTransformMatrix<double>(), 1.0f, KPL::eDOMTileNone, {}, nullptr, nullptr);
        KPL::shared_ptr<KPL::IDOMPathGeometry> geometry =
            KPL::IDOMPathGeometry::createFromRect(f, rect, true, KPL::CTransformMatrix<double>());
        KPL::shared_ptr<KPL::IDOMPathNode> node = KPL::IDOMPathNode::createFilled(
            f, geometry, brush, KPL::CTransformMatrix<double>(), nullptr, 1.0f, KPL::kDOMBlendModeNormal, 0);
        if (!brush || !geometry || !node) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
        fixed->appendChild(node);
    }
    KPL::shared_ptr<CPageLevelMetadata> metadata = IPageLevelMetadata::create(root);
    if (!metadata) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    // The page's size as drawn: a page of open length was fitted to its marks.
    metadata->boxes.cropBox = KPL::RectTmpl<double>(0, 0, w, h);
    metadata->boxes.mediaBox = KPL::RectTmpl<double>(0, 0, w * 72 / 96, h * 72 / 96);
    metadata->pageId = KPL::generateUniqueID();
    // Every page carries the job's page print ticket.
    metadata->jobTicket = m_pagePrintTicket ? m_pagePrintTicket
                                            : KPL::createInstance<KPL::IDOMJobTk>(f, KPL::DOMClassID::CDOMJobTk);
    if (!metadata->jobTicket) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    // The page keeps no pixels once the image is made; a raster asked for
    // later is rendered again rather than handed out empty.
    raster.releaseBuffers();
    page.raster = nullptr;
    page.fixedPage = fixed;
    page.metadata = metadata;
    page.finalised = true;
    return fixed;
}

}  // namespace TulnOrvo
