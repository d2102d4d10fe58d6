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
    KPL::CKPLVector<KPL::shared_ptr<IAnnotation>, 1> getAnnotations() override;
    void addAnnotation(const KPL::shared_ptr<IAnnotation>& annotation) override;
    KPL::shared_ptr<IAnnotation> getAnnotation(const KPL::shared_ptr<IAnnotationReference>& reference) override;
    void removeAnnotation(const KPL::shared_ptr<IAnnotation>& annotation) override;
    void removeAnnotationAt(uint32_t index) override;
    void removeAllAnnotations() override;
    void getTextRuns(TextRuns& textRuns) override;
    KPL::shared_ptr<KPL::IDOMCatalog> getCatalog() override;
    uint64_t getPageId() override;
    KPL::CKPLVector<KPL::shared_ptr<IOutputIntent>, 1> getOutputIntents() override;
    KPL::shared_ptr<KPL::IDOMJobTk> getJobTicket() override;
    void setJobTicket(const KPL::shared_ptr<KPL::IDOMJobTk>& ticket) override;
    KPL::shared_ptr<IPageLabel> getPageLabel() override;
    void setPageLabel(const KPL::shared_ptr<IPageLabel>& label) override;
    KPL::shared_ptr<IPDFObjectStore> getObjectStore() override;
    void resolveObject(KPL::shared_ptr<IPDFObject>& out, const KPL::shared_ptr<IPDFObject>& reference,
                       KPL::shared_ptr<IPDFObjectStore>& storeOut, const KPL::shared_ptr<IDocument>& document) override;
    KPL::shared_ptr<IPageRaster> getRaster() override;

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
    // The root reference of the page's store, made on first use.
    KPL::shared_ptr<IPDFFarReference> getObjectStoreRootReference();
    // The DOM ids on the page: the source's list for an unedited source
    // page, else those of the loaded content (a node's id is its user
    // value, the value an internal target holds); empty without content.
    KPL::CKPLVector<uint64_t, 1> getDOMIds();
    // Walk callback of getDOMIds: userData is the list (error 2 when null).
    static bool collectDOMId(void* list, const KPL::shared_ptr<KPL::IDOMNode>& node);

private:
    CTulnOrvo* rootImpl() const;
    void makeCatalog();
    KPL::shared_ptr<IPDFObjectStore> makeObjectStore();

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
