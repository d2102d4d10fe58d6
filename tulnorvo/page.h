// The page of the document API (see tulnpage.h): its content life cycle, the
// source's metadata and the page's private copy, and its geometry.
#pragma once

#include <atomic>
#include <cstdint>

#include "domcatalog.h"
#include "kpllock.h"
#include "pdfstructure.h"
#include "tulnorvo.h"
#include "tulnpage.h"
#include "tulnsource.h"

namespace TulnOrvo {

class CTulnOrvo;

class CPage : public IPage, public IPageReferenceSource {
public:
    // The largest page side in DOM space (200 inches).
    static constexpr double kMaxPageSide = 19200.0;

    CPage();
    ~CPage() override;

    // Binds a new page to the root with an empty fixed page (edited, no source).
    void initEmpty(const KPL::shared_ptr<ITulnOrvo>& root);
    // Binds a new page to the root with the given content (edited, no source).
    void initWithContent(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<KPL::IDOMFixedPage>& content);
    // Binds a page to its source; the page registers with the root, so that
    // the root's flushCaches reaches it.
    void initFromSource(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<ISource>& source,
                        uint32_t documentIndex, uint32_t pageIndex);

    // IPage
    double getWidth() override;
    double getHeight() override;
    KPL::RectTmpl<double> getCropBox() override;
    KPL::RectTmpl<double> getBleedBox() override;
    KPL::RectTmpl<double> getTrimBox() override;
    KPL::RectTmpl<double> getArtBox() override;
    int32_t getRotate() override;
    void setRotate(int32_t degrees) override;
    KPL::shared_ptr<KPL::IDOMFixedPage> getContent() override;
    KPL::shared_ptr<KPL::IDOMFixedPage> edit() override;
    void revert() override;
    bool isLoaded() override;
    bool isEdited() override;
    void invalidateMetadata() override { m_metadataStale.store(true); }
    void setContent(const KPL::shared_ptr<KPL::IDOMFixedPage>& content) override;
    void releaseContent() override;
    KPL::shared_ptr<IPage> clone() override;
    PDFBox getMediaBox() override;
    void setMediaBox(const PDFBox& box) override;
    float getUserUnit(bool noScaling) override;
    void flushContent() override;

    // The current metadata: read it, never write into it.
    KPL::shared_ptr<CPageLevelMetadata> getPageLevelMetadata();
    // The page's own copy, which callers may change.
    KPL::shared_ptr<CPageLevelMetadata> getWritablePageLevelMetadata();
    // Error 99 when the private copy is not the current metadata.
    void checkMetadataPointers() const;
    // Error 2 for a page without source.
    uint32_t getDocumentIndex();
    uint32_t getPageIndex();
    // The source's identity, 0 without a source.
    uint64_t getSourceIdentity();
    // The boxes of the metadata, else the source's (the metadata is not fetched for this).
    PageBoxes getPageBoxes();
    // Moves and resizes the content after a media-box change (DOM space).
    void updateContentForMediaBoxChange(double dx, double dy, double width, double height);
    // The root reference of the page's own store; a page without one gets a
    // store whose root is a new empty dictionary.
    KPL::shared_ptr<IPDFFarReference> getPageReference() override;
    // The catalog of the page's resources (the source's, shared by its pages).
    KPL::shared_ptr<KPL::IDOMCatalog> getCatalog();

private:
    CTulnOrvo* rootImpl() const;
    void makeCatalog();

    mutable KPL::CKPLCriticalSection m_lock;
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<ISource> m_source;
    uint32_t m_documentIndex = 0;
    uint32_t m_pageIndex = 0;
    KPL::shared_ptr<KPL::IDOMFixedPage> m_content;
    KPL::shared_ptr<IPageRaster> m_raster;
    bool m_edited = false;
    KPL::shared_ptr<KPL::IDOMCatalog> m_catalog;
    std::atomic<bool> m_metadataStale{false};
    KPL::shared_ptr<CPageLevelMetadata> m_metadata;
    KPL::shared_ptr<CPageLevelMetadata> m_privateMetadata;
    bool m_registered = false;
};

}  // namespace TulnOrvo
