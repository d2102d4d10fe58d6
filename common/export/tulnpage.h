// Pages of the document API. A page a document makes from its source fetches
// its content (a fixed page) and its page-level metadata from the source on
// first request and keeps them until told to let go; writes go to a private
// copy of the metadata, so the source's record is never changed. A page made
// by IPage::create has no source: it starts edited, with an empty fixed page.
//
// Units: DOM space is 1/96 inch from the top-left corner, y down; only the
// MediaBox is in PDF space (points, y up, the PDF values times UserUnit). The
// crop, bleed, trim and art boxes are in DOM space relative to the MediaBox's
// top-left corner. A box with a negative width or height is not set.
//
// Threads: each page runs each operation under its own recursive lock.
// Errors: place "tulnorvo\\page"; 2 a missing source, metadata or content,
// 16 bad arguments, 99 a broken invariant, 101 revert without a source, 20 a
// page too large, and the source's own errors (104 for a page it does not have).
#pragma once

#include <cstdint>
#include <utility>

#include "domjobtk.h"
#include "dompage.h"
#include "kplgeometry.h"
#include "kplrcobject.h"
#include "kplvector.h"
#include "pdfinteractive.h"
#include "pdfobjectstore.h"

namespace TulnOrvo {

class ITulnOrvo;

// The box part of a page's metadata, as a source fills it.
struct PageBoxes {
    KPL::RectTmpl<double> mediaBox;  // PDF space
    KPL::RectTmpl<double> cropBox;   // DOM space from here on
    KPL::RectTmpl<double> bleedBox;
    KPL::RectTmpl<double> trimBox;
    KPL::RectTmpl<double> artBox;
    int32_t rotate = 0;
    float userUnit = 1.0f;
};

// A media box as left, bottom, top, right in PDF space.
struct PDFBox {
    double left = 0;
    double bottom = 0;
    double top = 0;
    double right = 0;
    // Orders the pairs (left, right) and (bottom, top).
    void normalise() {
        if (left > right) std::swap(left, right);
        if (bottom > top) std::swap(bottom, top);
    }
};

// The raster of a page of a raster input (null for the others).
class IPageRaster : public virtual KPL::IRCObject {
public:
    virtual void releaseData() = 0;
};

// Everything a page knows besides its content. Public data: its maker and
// readers set and read the members directly. A record a source has handed
// out is never changed afterwards; holders that change one work on a clone.
class CPageLevelMetadata : public virtual KPL::IRCObject {
public:
    uint64_t pageId = 0;
    PageBoxes boxes;
    KPL::shared_ptr<KPL::IDOMJobTk> jobTicket;
    KPL::shared_ptr<IPDFObjectStore> objectStore;
    KPL::CKPLVector<KPL::shared_ptr<IAnnotation>, 1> annotations;
    KPL::CKPLVector<uint64_t, 1> domIds;
    KPL::CKPLVector<KPL::shared_ptr<IOutputIntent>, 1> outputIntents;
    KPL::shared_ptr<IPageLabel> pageLabel;
    KPL::shared_ptr<ITulnOrvo> root;

    // An independent record of the same root: the job ticket cloned through
    // the root (error 2 when that fails), the store, annotations and output
    // intents cloned, the label shared. Error 16 without a root.
    KPL::shared_ptr<CPageLevelMetadata> clone() const;
};

class IPageLevelMetadata {
public:
    // A new record (every box unset, rotate 0, user unit 1); error 16 without a root.
    static KPL::shared_ptr<CPageLevelMetadata> create(const KPL::shared_ptr<ITulnOrvo>& root);
};

class IPage : public virtual KPL::IRCObject {
public:
    // Geometry: DOM space, the content's values when it is loaded.
    virtual double getWidth() = 0;
    virtual double getHeight() = 0;
    // Never empty: an unset crop box is the page's size, the other boxes fall back to the crop box.
    virtual KPL::RectTmpl<double> getCropBox() = 0;
    virtual KPL::RectTmpl<double> getBleedBox() = 0;
    virtual KPL::RectTmpl<double> getTrimBox() = 0;
    virtual KPL::RectTmpl<double> getArtBox() = 0;
    virtual int32_t getRotate() = 0;
    // A multiple of 90 (error 16 otherwise), stored as 0, 90, 180 or 270.
    virtual void setRotate(int32_t degrees) = 0;

    // The content, fetched from the source once; never null.
    virtual KPL::shared_ptr<KPL::IDOMFixedPage> getContent() = 0;
    // The content, marked as the page's own (its completed flags cleared the first time).
    virtual KPL::shared_ptr<KPL::IDOMFixedPage> edit() = 0;
    // Back to the source's state: error 101 without a source.
    virtual void revert() = 0;
    virtual bool isLoaded() = 0;
    virtual bool isEdited() = 0;
    // The next write of the metadata makes a fresh private copy.
    virtual void invalidateMetadata() = 0;
    // Replaces the content (null accepted) and marks the page edited.
    virtual void setContent(const KPL::shared_ptr<KPL::IDOMFixedPage>& content) = 0;
    // Drops the cached content of an unedited page with a source, and any raster.
    virtual void releaseContent() = 0;
    virtual KPL::shared_ptr<IPage> clone() = 0;
    virtual PDFBox getMediaBox() = 0;
    // Moves the annotations, boxes and content with the top-left corner; error
    // 16 with "Empty media box passed to IPage::setMediaBox()" for an empty box.
    virtual void setMediaBox(const PDFBox& box) = 0;
    // The scale factor that keeps the page within 200 inches a side.
    virtual float getUserUnit(bool noScaling) = 0;
    // Drops the cached content of an unedited page with a source.
    virtual void flushContent() = 0;

    // A page without source, edited from the start, over an empty fixed page.
    // The root must be the SDK's root object (error 2 otherwise).
    static KPL::shared_ptr<IPage> create(const KPL::shared_ptr<ITulnOrvo>& root);
};

}  // namespace TulnOrvo
