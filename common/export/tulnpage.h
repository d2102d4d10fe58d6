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
// page too large, 103 an annotation index out of range, 112 an annotation not
// on the page, and the source's own errors (104 for a page it does not have).
#pragma once

#include <cstdint>
#include <utility>

#include "domjobtk.h"
#include "dompage.h"
#include "kplgeometry.h"
#include "kplrcobject.h"
#include "kplstring.h"
#include "kplvector.h"
#include "pdfinteractive.h"
#include "pdfobjectstore.h"

namespace KPL {
class IDOMCatalog;
class IDOMGlyphs;
}  // namespace KPL

namespace TulnOrvo {

class ITulnOrvo;
class IDocument;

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

// One glyphs node of a page's content as text: its Unicode text, where it
// sits on the page and the measures that group runs into words and lines.
// The run holds its glyphs node, so it outlives the page's content.
// Coordinates: the glyphs node's own space unless said otherwise; the
// transform maps them to the page (DOM units).
//
// Threads: any; the caches fill under the run's re-entrant lock.
// Errors: place "tulnorvo\\pagetext"; 1 a run without glyphs, 2 a split
// that gives no glyphs, 19 text that is not valid Unicode.
class ITextRun : public virtual KPL::IRCObject {
public:
    virtual const KPL::KPLString& getText() = 0;
    virtual KPL::KPLSysString getTextUTF8() = 0;
    // a, b, c, d, e, f: x' = a x + c y + e, y' = b x + d y + f.
    virtual void getTransform(double matrix[6]) = 0;
    virtual void getOrigin(double& x, double& y) = 0;
    // The glyphs' own bounds with glyphBounds set; otherwise, when the font
    // has metrics, the box of the font's line height on the baseline.
    virtual void getBounds(double& x, double& y, double& width, double& height, bool glyphBounds) = 0;
    // The box of getBounds on the page: top-left, top-right, bottom-right, bottom-left.
    virtual void getCorners(KPL::PointTmpl<double> corners[4], bool glyphBounds) = 0;
    // One run per glyph cluster; the run itself when it is one cluster.
    virtual KPL::CKPLVector<KPL::shared_ptr<ITextRun>, 1> split() = 0;
    // In ems.
    virtual double getSpaceWidth() = 0;
    // Page units along the text direction.
    virtual double getScaledSpaceWidth() = 0;
    // The em size in page units along the run's vertical axis.
    virtual double getFontSize() = 0;
    virtual KPL::shared_ptr<KPL::IDOMGlyphs> getGlyphs() = 0;
};

using TextRuns = KPL::CKPLVector<KPL::shared_ptr<ITextRun>, 1>;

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

    // Page-level objects. Reads that hand out changeable objects and every
    // write go through the page's own copy of the metadata.
    // The annotations in page order (the objects themselves).
    virtual KPL::CKPLVector<KPL::shared_ptr<IAnnotation>, 1> getAnnotations() = 0;
    virtual void addAnnotation(const KPL::shared_ptr<IAnnotation>& annotation) = 0;
    // The first annotation whose reference equals the given one; error 112 for none.
    virtual KPL::shared_ptr<IAnnotation> getAnnotation(const KPL::shared_ptr<IAnnotationReference>& reference) = 0;
    // That very object; error 16 for null, 112 when it is not on the page.
    virtual void removeAnnotation(const KPL::shared_ptr<IAnnotation>& annotation) = 0;
    // Error 103 for an index not below the count.
    virtual void removeAnnotationAt(uint32_t index) = 0;
    virtual void removeAllAnnotations() = 0;
    // Fills the vector (emptied first) with the runs of the content in walk
    // order; content loaded for this is released again.
    virtual void getTextRuns(TextRuns& textRuns) = 0;
    // Error 2 for a page without one.
    virtual KPL::shared_ptr<KPL::IDOMCatalog> getCatalog() = 0;
    virtual uint64_t getPageId() = 0;
    virtual KPL::CKPLVector<KPL::shared_ptr<IOutputIntent>, 1> getOutputIntents() = 0;
    // May be null. Setting it sets the loaded content's ticket too.
    virtual KPL::shared_ptr<KPL::IDOMJobTk> getJobTicket() = 0;
    virtual void setJobTicket(const KPL::shared_ptr<KPL::IDOMJobTk>& ticket) = 0;
    virtual KPL::shared_ptr<IPageLabel> getPageLabel() = 0;
    virtual void setPageLabel(const KPL::shared_ptr<IPageLabel>& label) = 0;
    // Made on first use, with an empty root dictionary.
    virtual KPL::shared_ptr<IPDFObjectStore> getObjectStore() = 0;
    // The reference in the page's store, else in the document when one is
    // given (out null and storeOut untouched without one).
    virtual void resolveObject(KPL::shared_ptr<IPDFObject>& out, const KPL::shared_ptr<IPDFObject>& reference,
                               KPL::shared_ptr<IPDFObjectStore>& storeOut,
                               const KPL::shared_ptr<IDocument>& document) = 0;
    // Null for pages without a raster; error 2 without a source when none is held.
    virtual KPL::shared_ptr<IPageRaster> getRaster() = 0;

    // A page without source, edited from the start, over an empty fixed page.
    // The root must be the SDK's root object (error 2 otherwise).
    static KPL::shared_ptr<IPage> create(const KPL::shared_ptr<ITulnOrvo>& root);
};

}  // namespace TulnOrvo
