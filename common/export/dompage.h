// The fixed page: the root of one page's content tree (node type 5). Its
// children are the page's marks in painting order.
//
// Threads: the page's own attributes are guarded by its (re-entrant) lock; the
// tree operations follow the node rules (domnode.h).
#pragma once

#include "domgroup.h"
#include "domimage.h"
#include "domjobtk.h"
#include "domnode.h"
#include "dompagemanagers.h"
#include "kplgeometry.h"
#include "kplstring.h"

namespace KPL {

class CPDFMetadataStorage;

class IDOMFixedPage : public IDOMJobTkOwner {
public:
    // The page record. Boxes are {x, y, width, height} in 1/96 inch; a negative
    // width or height means "not set".
    struct Data : CClassParams {
        double width = 0;
        double height = 0;
        RectTmpl<double> bleedBox;
        RectTmpl<double> contentBox;
        RectTmpl<double> cropBox;
        RectTmpl<double> trimBox;
        KPLString language;
        bool marker = false;
        shared_ptr<IRCObject> attachedObject;
        shared_ptr<IDOMJobTk> jobTicket;
        shared_ptr<IDOMImage> thumbnail;
        shared_ptr<IDOMTransparencyGroup> pageGroup;
    };

    // A detached page of the given size. Error 501 (place "dom\\dompage") when
    // the width or height is not above 0 (or not a number), 16 for a null
    // factory, 6 when the factory makes no page.
    static shared_ptr<IDOMFixedPage> create(IKPLClassFactory* factory, double width, double height);

    // Error 16 with "Width cannot be negative" / "Height cannot be negative"
    // below 0; 0 is accepted.
    virtual void setWidth(double width) = 0;
    virtual double getWidth() const = 0;
    virtual void setHeight(double height) = 0;
    virtual double getHeight() const = 0;
    virtual RectTmpl<double> getContentBox() const = 0;
    virtual void setContentBox(const RectTmpl<double>& box) = 0;
    virtual RectTmpl<double> getBleedBox() const = 0;
    virtual void setBleedBox(const RectTmpl<double>& box) = 0;
    virtual RectTmpl<double> getCropBox() const = 0;
    virtual void setCropBox(const RectTmpl<double>& box) = 0;
    virtual RectTmpl<double> getTrimBox() const = 0;
    virtual void setTrimBox(const RectTmpl<double>& box) = 0;
    virtual KPLString getLanguage() const = 0;
    virtual shared_ptr<IDOMTransparencyGroup> getPageGroup() const = 0;
    virtual void setPageGroup(const shared_ptr<IDOMTransparencyGroup>& group) = 0;
    virtual void setLanguage(std::u16string_view language) = 0;
    // An object stored with the page and handed back; the page does not use it.
    virtual shared_ptr<IRCObject> getAttachedObject() const = 0;
    virtual void setAttachedObject(const shared_ptr<IRCObject>& object) = 0;
    virtual shared_ptr<IDOMImage> getThumbnail() const = 0;
    virtual void setThumbnail(const shared_ptr<IDOMImage>& image) = 0;
    // Made through the page's class factory on first request, then kept;
    // null when the page has no factory or the factory makes none.
    virtual shared_ptr<IDOMPageLinkManager> getLinkManager() = 0;
    // The manager set on the page; else the one the document's PDF metadata
    // storage keeps for the page's source reference (then kept); else null.
    virtual shared_ptr<IDOMPageAnnotationManager> getAnnotationManager() const = 0;
    virtual void setAnnotationManager(const shared_ptr<IDOMPageAnnotationManager>& manager) = 0;
    // The factory the page uses for what it makes on request (not counted).
    virtual void setClassFactory(IKPLClassFactory* factory) = 0;
    // The parent when it is a fixed document, else null.
    virtual shared_ptr<IDOMFixedDocument> getFixedDocument() const = 0;
    // The object identifying the page in its source; setting it also sets the
    // node's user value.
    virtual shared_ptr<IRCObject> getSourceReference() const = 0;
    virtual void setSourceReference(const shared_ptr<IRCObject>& reference, void* userValue) = 0;
    virtual void setMarker(bool marker) = 0;
    // The PDF metadata storage of the page's fixed document (its "PDFMETADATA" property), or null.
    virtual shared_ptr<CPDFMetadataStorage> getPDFMetadataStorage() const = 0;
};

}  // namespace KPL
