/*
 * Declares the concrete page behind IDOMFixedPage. Next to the record data it keeps a lock, two
 * managers that are filled on request, the source reference and a plain pointer to the factory.
 * Even a const method may fill a kept field, so reads need the lock as much as writes do.
 */
#pragma once

#include "dompage.h"
#include "kpllock.h"

namespace KPL {

class CDOMFixedPage : public IDOMFixedPage {
public:
    static const CClassID& classID() { return DOMClassID::CDOMFixedPage; }
    // Factory-binding creator: the page keeps the factory for what it makes on request.
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    ~CDOMFixedPage() override;

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    int32_t getNodeType() const override { return eDOMFixedPageNode; }
    // The transformed flag has no effect; clipped cuts the result to the page size.
    RectTmpl<double> getBounds(bool transformed, bool clipped) const override;

    shared_ptr<IDOMJobTk> getJobTicket() const override;
    void setJobTicket(const shared_ptr<IDOMJobTk>& ticket) override;
    void setWidth(double width) override;
    double getWidth() const override;
    void setHeight(double height) override;
    double getHeight() const override;
    RectTmpl<double> getContentBox() const override;
    void setContentBox(const RectTmpl<double>& box) override;
    RectTmpl<double> getBleedBox() const override;
    void setBleedBox(const RectTmpl<double>& box) override;
    RectTmpl<double> getCropBox() const override;
    void setCropBox(const RectTmpl<double>& box) override;
    RectTmpl<double> getTrimBox() const override;
    void setTrimBox(const RectTmpl<double>& box) override;
    KPLString getLanguage() const override;
    shared_ptr<IDOMTransparencyGroup> getPageGroup() const override;
    void setPageGroup(const shared_ptr<IDOMTransparencyGroup>& group) override;
    void setLanguage(std::u16string_view language) override;
    shared_ptr<IRCObject> getAttachedObject() const override;
    void setAttachedObject(const shared_ptr<IRCObject>& object) override;
    shared_ptr<IDOMImage> getThumbnail() const override;
    void setThumbnail(const shared_ptr<IDOMImage>& image) override;
    // Not const, since the first call may create the manager; clone therefore casts const away to
    // ask its source.
    shared_ptr<IDOMPageLinkManager> getLinkManager() override;
    shared_ptr<IDOMPageAnnotationManager> getAnnotationManager() const override;
    void setAnnotationManager(const shared_ptr<IDOMPageAnnotationManager>& manager) override;
    void setClassFactory(IKPLClassFactory* factory) override;
    shared_ptr<IDOMFixedDocument> getFixedDocument() const override;
    shared_ptr<IRCObject> getSourceReference() const override;
    void setSourceReference(const shared_ptr<IRCObject>& reference, void* userValue) override;
    void setMarker(bool marker) override;
    shared_ptr<CPDFMetadataStorage> getPDFMetadataStorage() const override;

private:
    // Has to be re-entrant: clone and getAnnotationManager call other locking methods of the page
    // while they hold it.
    mutable CKPLCriticalSection m_lock;
    shared_ptr<IDOMPageLinkManager> m_linkManager;
    mutable shared_ptr<IDOMPageAnnotationManager> m_annotationManager;  // found in the storage on request
    shared_ptr<IRCObject> m_sourceReference;
    // The factory therefore has to live for as long as getLinkManager may still have to create
    // something; setClassFactory can replace it.
    IKPLClassFactory* m_factory = nullptr;  // not counted
    // The job ticket in here has the page as its owner: change it through setJobTicket, because
    // assigning the whole record would skip the release of the old ticket.
    Data m_data;
};

}  // namespace KPL
