// The PPML page composition: one PPML page to one DOM fixed page (see
// ppmlinput.h). PPML measures in points with y up from the page's bottom;
// the DOM in 1/96 inch with y down.
#include <array>

#include "dombrush.h"
#include "domgroup.h"
#include "domimage.h"
#include "domnode.h"
#include "dompage.h"
#include "kplerror.h"
#include "pcl5input.h"
#include "ppmlinput.h"
#include "psinput.h"
#include "pxlinput.h"
#include "tulnorvo.h"
#include "tulnpdfin.h"

namespace TulnOrvo {

namespace {

// Turns one parsed PPML page into a DOM fixed page and appends it to the target document.
// processPage resolves what each mark draws, gathers its clips, matrices and positions in a
// placement record, and hands that to addMark. addMark reads the mark's data and either opens it
// with the input for its format, grafting the resulting pages, or decodes it as images. Both ways
// build a fresh chain of nested groups under the page and put their content in the innermost one.
// The placement points into the parsed job and into buffers local to processPage, so it must not
// outlive that call.
const char* const kPlace = "tulnorvo\\ppmlin\\ppmlpage";
// DOM units per point: 72 points become 96 units.
constexpr double k = 96.0 / 72.0;

using Matrix = KPL::CTransformMatrix<double>;

[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

[[noreturn]] void failText(const char* text, int line) {
    KPL::CKPLError e(KPL::KPL_ERR_GENERAL, kPlace, line);
    e.setParameterUTF8(0, text);
    throw e;
}

Matrix translate(double x, double y) { return Matrix(1, 0, 0, 1, x, y); }

// Every required resource at 0; codes 1 to 5 with the resources of that format.
using ResourceBuffers = std::array<std::vector<uint8_t>, 6>;

// A name that is present but has another scope counts as not found, so the caller's search goes on
// to the next map. Scope 6 matches at every level.
const PPMLDefinition* findIn(const PPMLDefinitionMap& map, const std::string& name, int32_t level) {
    const auto it = map.find(name);
    if (it == map.end()) return nullptr;
    return it->second.scope == level || it->second.scope == 6 ? &it->second : nullptr;
}

// The mark's occurrence reference through the four levels: marks of the
// page, pages of the document, documents of the set, sets of the job (and
// the job's own definitions), each walked from the current one back.
const PPMLDefinition* findOccurrence(const PPMLParams& params, uint32_t markIndex, const std::string& name) {
    // The unsigned index is tested before it is decremented, so the loop includes 0 and does not
    // wrap: for markIndex 2 it visits 2, 1, 0. The nearest definition wins, and those of later
    // marks are not seen. The three loops below work the same way.
    const PPMLPage& page = *params.page;
    for (uint32_t i = markIndex + 1; i-- > 0;)
        if (const PPMLDefinition* d = findIn(page.marks[i].definitions, name, 4)) return d;
    const PPMLDocument& document = *params.document;
    for (uint32_t i = params.pageIndex + 1; i-- > 0;)
        if (const PPMLDefinition* d = findIn(document.pages[i].definitions, name, 3)) return d;
    const PPMLDocumentSet& set = *params.documentSet;
    for (uint32_t i = params.documentIndex + 1; i-- > 0;)
        if (const PPMLDefinition* d = findIn(set.documents[i].definitions, name, 2)) return d;
    const PPMLJob& job = *params.job;
    for (uint32_t i = params.setIndex + 1; i-- > 0;)
        if (const PPMLDefinition* d = findIn(job.sets[i].definitions, name, 1)) return d;
    // The job's own definitions share level 1 with those of the sets, so a set's definition of the
    // same name hides the job's.
    return findIn(job.definitions, name, 1);
}

// Taking arrays by reference deduces one N for both sides, so copying a four-number clip into a
// six-number matrix does not compile.
template <size_t N>
void copyOf(double (&to)[N], const double (&from)[N]) {
    for (size_t i = 0; i < N; ++i) to[i] = from[i];
}

// The content stands on the origin and extends upwards, which is negative y in the DOM. A size of
// 72 by 144 points gives x 0, y -192, width 96, height 192.
KPL::RectTmpl<double> contentRect(const PPMLMarkPlacement& p) {
    if (p.contentSize[0] == 0 && p.contentSize[1] == 0) return KPL::RectTmpl<double>::emptyRect();
    return KPL::RectTmpl<double>(0, -p.contentSize[1] * k, p.contentSize[0] * k, p.contentSize[1] * k);
}

// Covers codes 1 to 5. addMark turns away code 6 before it reads any data, so that code does not
// get as far as this switch.
KPL::shared_ptr<IInput> pageDescriptionInput(const KPL::shared_ptr<ITulnOrvo>& root, int32_t code) {
    switch (code) {
    case 1: return CPSInput::create(root, false, nullptr);
    case 2: return CPSInput::create(root, true, nullptr);
    case 3: return IPDFInput::create(root, nullptr);
    case 4: return CPcl5Input::create(root, nullptr);
    case 5: return CPxlInput::create(root, nullptr);
    default: failText("unsupported PPML Mark mime type", __LINE__);
    }
}

}  // namespace

// PPML gives two corners, the DOM rectangle a top-left corner with width and height. Negating y
// makes the upper edge the smaller value, so y comes from ury: (72, 72, 216, 144) becomes x 96, y
// -192, width 192, height 96.
KPL::RectTmpl<double> ppmlRectToDOM(const double* r) {
    if (r[0] == 0 && r[1] == 0 && r[2] == 0 && r[3] == 0) return KPL::RectTmpl<double>::emptyRect();
    return KPL::RectTmpl<double>(r[0] * k, -r[3] * k, (r[2] - r[0]) * k, (r[3] - r[1]) * k);
}

// Flipping y on both sides of the matrix changes the sign of the two off-diagonal terms and of the
// y offset. The unit scale cancels in the linear part and remains only in the offsets: (1, 0, 0,
// 1, 36, 72) becomes an offset of (48, -96). The identity is returned directly, which also avoids
// negative zeros.
KPL::CTransformMatrix<double> ppmlMatrixToDOM(const double* m) {
    if (m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1 && m[4] == 0 && m[5] == 0) return Matrix();
    return Matrix(m[0], -m[1], -m[2], m[3], m[4] * k, -m[5] * k);
}

// Null stands for "no clip" in the groups built from it, so a PPML clip of four zeros leaves its
// content unclipped.
KPL::shared_ptr<KPL::IDOMPathGeometry> makeRectClip(KPL::IKPLClassFactory* factory, const KPL::RectTmpl<double>& rect) {
    if (rect.isEmpty()) return nullptr;
    return KPL::IDOMPathGeometry::createFromRect(factory, rect, true, Matrix());
}

// The page size is the trim box's upper right corner: 612 by 792 points gives 816 by 1056. Marks
// are added in order, later ones after earlier ones. The page joins the target document only at
// the end, so an error in any mark leaves no half-composed page there.
void CPPMLSource::processPage(PPMLParams& params) {
    if (!params.page || !params.targetDocument) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::IKPLClassFactory* f = m_root.get();
    KPL::shared_ptr<KPL::IDOMFixedPage> fixedPage =
        KPL::IDOMFixedPage::create(f, params.trimBox[2] * k, params.trimBox[3] * k);
    // Kept per call, so sources making pages on several threads share nothing.
    ResourceBuffers resources;
    for (int32_t code = 0; code <= 5; ++code) params.collectRequiredResources(resources[code], code);
    KPL::shared_ptr<IPage> page = IPage::create(m_root);
    const PPMLPage& ppmlPage = *params.page;
    for (uint32_t i = 0; i < ppmlPage.marks.size(); ++i) {
        const PPMLMark& mark = ppmlPage.marks[i];
        if (mark.segmentRef) failText("Unexpected SEGMENT_REF", __LINE__);
        // Declared inside the loop so that each mark starts from zero clips and identity matrices;
        // the inner clip and matrix keep these defaults unless an occurrence sets them.
        PPMLMarkPlacement p;
        copyOf(p.markPosition, mark.position);
        copyOf(p.objectPosition, mark.object.position);
        copyOf(p.objectClip, mark.object.view.clip);
        copyOf(p.objectMatrix, mark.object.view.matrix);
        copyOf(p.outerClip, mark.view.clip);
        copyOf(p.outerMatrix, mark.view.matrix);
        p.resources = resources.data();
        if (!mark.occurrenceRef.empty()) {
            const PPMLDefinition* d = findOccurrence(params, i, mark.occurrenceRef);
            // An unresolved reference draws nothing.
            if (!d) continue;
            // The reusable object replaces the values copied from the mark above, except
            // markPosition. That is how one definition can be drawn at several places: the mark
            // says where, the definition says what and with which views.
            const PPMLObject& o = d->reusable->object;
            copyOf(p.contentSize, o.source.dimensions);
            copyOf(p.objectPosition, o.position);
            copyOf(p.contentClip, o.source.clippingBox);
            copyOf(p.objectClip, o.view.clip);
            copyOf(p.objectMatrix, o.view.matrix);
            copyOf(p.outerClip, d->reusable->view.clip);
            copyOf(p.outerMatrix, d->reusable->view.matrix);
            copyOf(p.innerClip, d->occurrence->view.clip);
            copyOf(p.innerMatrix, d->occurrence->view.matrix);
            p.source = &o.source;
        } else if (mark.hasObject) {
            copyOf(p.contentSize, mark.object.source.dimensions);
            copyOf(p.contentClip, mark.object.source.clippingBox);
            p.source = &mark.object.source;
        } else {
            // A mark with neither a reference nor an object has no source, and addMark
            // dereferences p.source without a test, so it has to be skipped here.
            continue;
        }
        addMark(params, *fixedPage, p);
    }
    page->setContent(fixedPage);
    params.targetDocument->appendPage(page, nullptr);
}

void CPPMLSource::addMark(const PPMLParams& params, KPL::IDOMNode& parent, const PPMLMarkPlacement& p) {
    const PPMLSourceRecord& source = *p.source;
    const int32_t code = ppmlFormatCode(source.format);
    KPL::IKPLClassFactory* f = m_root.get();
    if (ppmlIsPageDescription(code)) {
        if (code == 6) failText("unsupported PPML Mark mime type", __LINE__);
        // Checked before the resources are copied; otherwise the buffer would hold resources
        // alone, pass the empty test below and be opened as if it were the mark's data.
        if (source.items.empty()) return;
        // Every resource goes in front of PostScript and PDF data (PDF is read
        // past them); PCL data takes only those of its format, as PostScript
        // in front of it would be printed as text.
        const bool pcl = code == 4 || code == 5;
        // A copy, because the mark's data is read in behind the resources and the page's other
        // marks need the buffer unchanged.
        std::vector<uint8_t> data = p.resources[pcl ? code : 0];
        m_parser.readSource(params.zip, source, data);
        if (data.empty()) return;
        // The memory stream takes its length as a signed 32-bit number, so anything above
        // 2147483647 bytes would be cut by the cast.
        if (data.size() > 0x7FFFFFFF) failText("invalid PPML stream", __LINE__);
        KPL::shared_ptr<KPL::IInputStream> stream =
            KPL::IInputStream::createFromMemory(f, data.data(), int32_t(data.size()), true, false);
        if (!stream) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
        KPL::shared_ptr<IInput> input = pageDescriptionInput(m_root, code);
        KPL::shared_ptr<IDocumentAssembly> assembly = input->open(stream);
        // PostScript that fails after making pages keeps them on this page;
        // the failure waits for the input's throwJobError.
        if (const auto* ps = dynamic_cast<const IPSInput*>(input.get()); ps && m_jobErrors) m_jobErrors->keep(*ps);
        // Index 0 means that no single page was named, and all pages of the data are drawn; any
        // other value is a page number counted from 1.
        if (source.index != 0) {
            placeIndexedPage(params, parent, p, assembly, source.index);
        } else {
            placeAllPages(params, parent, p, assembly);
        }
        return;
    }
    // Each item is an image of its own, drawn into the same rectangle in list order. Resources are
    // not put in front of image data, and an empty item is an error here, whereas empty
    // page-description data is skipped.
    for (const PPMLDataItem& item : source.items) {
        std::vector<uint8_t> data;
        m_parser.readItem(params.zip, item, data);
        if (data.empty() || data.size() > 0x7FFFFFFF) failText("invalid PPML stream", __LINE__);
        KPL::shared_ptr<KPL::IInputStream> stream =
            KPL::IInputStream::createFromMemory(f, data.data(), int32_t(data.size()), true, false);
        if (!stream) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
        KPL::shared_ptr<KPL::IDOMImage> image;
        switch (code) {
        case 7: {
            // Array indexes count from 1, TIFF frames from 0: index 3 selects frame 2. Index 0 and
            // items of other kinds take the first frame. The range test that follows is needed
            // because the frame is passed on as 16 bits.
            const uint32_t frame =
                item.kind == PPMLDataItem::eExternalArray && item.index > 0 ? item.index - 1 : 0;
            if (frame > 0xFFFF) failText("invalid PPML stream", __LINE__);
            image = KPL::IDOMTIFFImage::create(f, stream, uint16_t(frame), 0);
            break;
        }
        case 8: image = KPL::IDOMJPEGImage::createDefault(f, stream); break;
        case 10: image = KPL::IDOMPNGImage::createDefault(f, stream); break;
        default: failText("unsupported PPML Mark mime type", __LINE__);
        }
        if (!image) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        drawImageContent(params, parent, p, image);
    }
}

void CPPMLSource::placeAllPages(const PPMLParams& params, KPL::IDOMNode& parent, const PPMLMarkPlacement& p,
                                const KPL::shared_ptr<IDocumentAssembly>& assembly) {
    KPL::shared_ptr<IDocument> document;
    try {
        // Data that holds no document draws nothing and is no error.
        if (!assembly->documentExists(0)) return;
        document = assembly->getDocument(0);
    } catch (const KPL::IKPLError& e) {
        if (e.getErrorCode() == KPL::KPL_ERR_PAGE_NOT_FOUND) return;
        fail(KPL::KPL_ERR_GENERAL, __LINE__);
    }
    // Every page of the data lands in the same place.
    for (uint32_t i = 0;; ++i) {
        KPL::shared_ptr<IPage> page;
        // Both a false answer and a page-not-found error end the loop normally, and the pages
        // drawn so far stay. Any other library error is replaced by a general one raised here, so
        // its own code does not reach the caller.
        try {
            if (!document->pageExists(i)) return;
            page = document->getPage(i);
        } catch (const KPL::IKPLError& e) {
            if (e.getErrorCode() == KPL::KPL_ERR_PAGE_NOT_FOUND) return;
            fail(KPL::KPL_ERR_GENERAL, __LINE__);
        }
        drawPageContent(params, parent, p, page);
    }
}

void CPPMLSource::placeIndexedPage(const PPMLParams& params, KPL::IDOMNode& parent, const PPMLMarkPlacement& p,
                                   const KPL::shared_ptr<IDocumentAssembly>& assembly, uint32_t index) {
    KPL::shared_ptr<IDocument> document = assembly->getDocument(0);
    // The index counts from 1, so index 1 is page 0; addMark sends only non-zero values, as 0
    // would wrap around in the subtraction. A page that is missing is an error here, because the
    // mark named it, and errors of the sub-input pass through unchanged.
    if (!document->pageExists(index - 1)) fail(KPL::KPL_ERR_PAGE_NOT_FOUND, __LINE__);
    drawPageContent(params, parent, p, document->getPage(index - 1));
}

// Every call adds a new chain to the parent, so several pages or images of one mark become
// siblings with equal placement. The order of nesting matters: mark position, outer view, inner
// view, object position, object view, from the outside in.
KPL::shared_ptr<KPL::IDOMGroup> CPPMLSource::placementChain(const PPMLParams& params, KPL::IDOMNode& parent,
                                                            const PPMLMarkPlacement& p) {
    KPL::IKPLClassFactory* f = m_root.get();
    const double ury = params.trimBox[3];
    // The mark position is measured from the page's bottom, so y is taken from the trim box's
    // upper edge: on a page 792 points high, a mark at (72, 72) moves to (96, 960). The inner
    // groups work relative to that point and only negate y.
    const Matrix transforms[6] = {translate(p.markPosition[0] * k, (ury - p.markPosition[1]) * k),
                                  ppmlMatrixToDOM(p.outerMatrix),
                                  Matrix(),
                                  ppmlMatrixToDOM(p.innerMatrix),
                                  translate(p.objectPosition[0] * k, -p.objectPosition[1] * k),
                                  ppmlMatrixToDOM(p.objectMatrix)};
    // Each clip sits one group outside the matrix of its own view, so that matrix does not
    // transform it. The third group has no transform of its own and exists to carry the inner
    // clip.
    const double* clips[6] = {p.outerClip, nullptr, p.innerClip, nullptr, p.objectClip, nullptr};
    KPL::shared_ptr<KPL::IDOMGroup> last;
    for (int i = 0; i < 6; ++i) {
        KPL::shared_ptr<KPL::IDOMPathGeometry> clip = clips[i] ? makeRectClip(f, ppmlRectToDOM(clips[i])) : nullptr;
        KPL::shared_ptr<KPL::IDOMGroup> group = KPL::IDOMGroup::create(f, transforms[i], clip);
        if (last) {
            last->appendChild(group);
        } else {
            parent.appendChild(group);
        }
        last = group;
    }
    return last;
}

// Both rectangles are in DOM units from the same origin, so they can be intersected directly. A
// clipping box of (0, 0, 72, 72) on content of 144 by 72 points leaves x 0, y -96, width 96,
// height 96.
KPL::shared_ptr<KPL::IDOMPathGeometry> CPPMLSource::contentClip(const PPMLMarkPlacement& p) {
    KPL::RectTmpl<double> clip = ppmlRectToDOM(p.contentClip);
    clip.intersect(contentRect(p));
    return makeRectClip(m_root.get(), clip);
}

// Grafts one page of the mark's data under a new chain. The content clip gets a group of its own
// outside the one that shifts the page, so the clip stays in the object's coordinates and does not
// move with the page.
void CPPMLSource::drawPageContent(const PPMLParams& params, KPL::IDOMNode& parent, const PPMLMarkPlacement& p,
                                  const KPL::shared_ptr<IPage>& page) {
    KPL::IKPLClassFactory* f = m_root.get();
    KPL::shared_ptr<KPL::IDOMGroup> innermost = placementChain(params, parent, p);
    KPL::shared_ptr<KPL::IDOMGroup> clipGroup = KPL::IDOMGroup::create(f, Matrix(), contentClip(p));
    innermost->appendChild(clipGroup);
    KPL::shared_ptr<KPL::IDOMGroup> inner = KPL::IDOMGroup::create(f, Matrix(), nullptr);
    KPL::shared_ptr<KPL::IDOMFixedPage> content = page->edit();
    // The height is in DOM units already and is not scaled by k. On a page 1056 high, y 1056 moves
    // to 0 and y 0 to -1056, which matches the upward extent of contentRect.
    const double height = content->getHeight();
    // The nodes are moved, not copied.
    while (KPL::shared_ptr<KPL::IDOMNode> child = content->getFirstChild()) {
        // Taking the node out of its old parent is also what advances the loop, since it always
        // asks for the first child. Appending in that order keeps the drawing order.
        content->extractChild(child);
        inner->appendChild(child);
    }
    // The page's bottom-left corner lands on the object's origin.
    inner->setTransform(translate(0, -height));
    clipGroup->appendChild(inner);
    // Done only after the nodes have moved to the group, so the content given up here no longer
    // holds them.
    page->revert();
    page->releaseContent();
}

void CPPMLSource::drawImageContent(const PPMLParams& params, KPL::IDOMNode& parent, const PPMLMarkPlacement& p,
                                   const KPL::shared_ptr<KPL::IDOMImage>& image) {
    KPL::IKPLClassFactory* f = m_root.get();
    KPL::shared_ptr<KPL::IDOMGroup> innermost = placementChain(params, parent, p);
    // One rectangle serves both the brush and the filled path, so the image covers the mark's
    // stated dimensions whatever its pixel size: 72 by 36 points gives x 0, y -48, width 96,
    // height 48.
    const KPL::RectTmpl<double> rect(0, -p.contentSize[1] * k, p.contentSize[0] * k, p.contentSize[1] * k);
    KPL::shared_ptr<KPL::IDOMImageBrush> brush = KPL::IDOMImageBrush::create(
        f, image, KPL::RectTmpl<double>(0, 0, -1, -1), rect, Matrix(), 1.0f, KPL::eDOMTileNone, {}, nullptr, nullptr);
    KPL::shared_ptr<KPL::IDOMPathGeometry> geometry = KPL::IDOMPathGeometry::createFromRect(f, rect, true, Matrix());
    // The content clip goes on the path node itself; with a single node there is no need for the
    // extra clip group that drawPageContent builds.
    innermost->appendChild(KPL::IDOMPathNode::createFilled(f, geometry, brush, Matrix(), contentClip(p), 1.0f,
                                                           KPL::kDOMBlendModeNormal, 0));
}

}  // namespace TulnOrvo
