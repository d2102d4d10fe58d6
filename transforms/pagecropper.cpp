// The page cropper: a fixed page cropped in place to one of its boxes.
#include "pagecropper.h"

#include <algorithm>

#include "dompage.h"
#include "dompath.h"
#include "transformspriv.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

// Crops a fixed page in place: its content moves under one group that shifts the chosen box to the
// origin, and the page takes the box's size. One rectangle, worked out from the box type and cut
// to the page, drives both the content and the annotations. Annotations have to move before the
// content is cropped, because cropping clears the boxes that the rectangle is read from. Colours,
// images, brushes and other kinds of node pass through unchanged, with only a check for an abort.
constexpr const char* kPlace = "transforms\\pagecropper";

[[noreturn]] void fail(int code, int line = __builtin_LINE()) { transformFail(code, kPlace, line); }

class CPageCropperTransform : public IPageCropperTransform {
public:
    explicit CPageCropperTransform(IKPLClassFactory* factory) : m_factory(factory) {}
    ~CPageCropperTransform() override {
        // The abort and the tick were obtained from the monitor, so they are let go before it.
        m_abort.reset();
        m_tick.reset();
        m_monitor.reset();
    }

    // Neither the walk flag nor the state is used: a page is handled as a whole and its children
    // are moved, not visited.
    void transform(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMNode>& node, bool* changed, bool,
                   const CTransformState&) override {
        bool ignored = false;
        if (!changed) changed = &ignored;
        poll();
        if (!node) fail(KPL_ERR_BAD_ARGUMENTS);
        if (!m_factory) fail(KPL_ERR_UNDEFINED);
        *changed = false;
        // Keeps the node alive by its own reference, as out may be the same variable as node.
        const shared_ptr<IDOMNode> n = node;
        out = n;
        // Other nodes go back as they came, with changed left false.
        if (n->getNodeType() != eDOMFixedPageNode) return;
        shared_ptr<IDOMFixedPage> page = objectCast<IDOMFixedPage>(n);
        if (!page) fail(KPL_ERR_UNDEFINED);
        const RectTmpl<double> r = cropRect(*page);
        // Checked before anything changes: a box outside the page leaves it as it was.
        if (r.width < 0)
            transformFail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__, "Width cannot be negative");
        if (r.height < 0)
            transformFail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__, "Height cannot be negative");
        const CTransformMatrix<double> identity;
        shared_ptr<IDOMGroup> group;
        // Compared exactly. When the box is the whole page, no group is needed and only the boxes
        // are cleared.
        const bool whole = r == RectTmpl<double>(0, 0, page->getWidth(), page->getHeight());
        if (!whole) {
            shared_ptr<IDOMPathGeometry> clip;
            if (m_clip) clip = IDOMPathGeometry::createFromRect(m_factory, r, true, identity);
            // The shift brings the box's corner to the origin: with a box at (50, 20), content at
            // (50, 20) lands at (0, 0). The clip rectangle is given in the old page coordinates,
            // before the shift. Without clipping, content outside the box stays in the tree and
            // may reach past the new edges.
            group = IDOMGroup::create(m_factory, CTransformMatrix<double>(1, 0, 0, 1, -r.x, -r.y), clip);
        }
        const RectTmpl<double> unset = RectTmpl<double>::emptyRect();
        // The old boxes are in coordinates that no longer hold after the shift. With them cleared,
        // a second crop finds the whole page and moves nothing.
        page->setCropBox(unset);
        page->setBleedBox(unset);
        page->setTrimBox(unset);
        page->setContentBox(unset);
        *changed = true;
        if (whole) return;
        page->setWidth(r.width);
        page->setHeight(r.height);
        while (shared_ptr<IDOMNode> child = page->extractChild(nullptr)) group->appendChild(child);
        // The group joins the page only when the page has been emptied; added earlier, it would be
        // extracted by the loop and appended to itself.
        page->appendChild(group);
    }

    void transformColorSpace(shared_ptr<IDOMColorSpace>& out, const shared_ptr<IDOMColorSpace>& space,
                             const CTransformState&) override {
        poll();
        out = space;
    }
    void transformColor(shared_ptr<IDOMColor>& out, const shared_ptr<IDOMColor>& color,
                        const CTransformState&) override {
        poll();
        out = color;
    }
    void transformImage(shared_ptr<IDOMImage>& out, const shared_ptr<IDOMImage>& image,
                        const CTransformState&) override {
        poll();
        out = image;
    }
    void transformBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMBrush>& brush, int32_t,
                        const CTransformState&) override {
        poll();
        out = brush;
    }

    void transformPage(const shared_ptr<IPage>& page, bool content, bool annotations) override {
        if (!page) fail(KPL_ERR_BAD_ARGUMENTS);
        // The annotations first: they move by the uncropped content's crop rectangle.
        if (annotations) {
            // Read before the page is edited. After the crop the rectangle would start at the
            // origin, and the annotations would stay where they were.
            const shared_ptr<IDOMFixedPage> uncropped = page->getContent();
            if (!uncropped) fail(KPL_ERR_UNDEFINED);
            const RectTmpl<double> r = cropRect(*uncropped);
            for (const shared_ptr<IAnnotation>& a : page->getAnnotations()) {
                if (!a) continue;
                RectTmpl<double> moved = a->getRect();
                // The same shift as the content gets, with the size kept: with a crop at (50, 20),
                // an annotation at (70, 100) moves to (50, 80). Annotations outside the box are
                // moved too, not removed.
                moved.x -= r.x;
                moved.y -= r.y;
                a->setRect(moved);
            }
        }
        if (!content) return;
        shared_ptr<IDOMFixedPage> root = page->edit();
        if (!root) fail(KPL_ERR_UNDEFINED);
        shared_ptr<IDOMNode> result;
        bool changed = false;
        transform(result, root, &changed, true, CTransformState());
        // The crop works on the page's own root, so any other node coming back means that the edit
        // would be lost.
        if (result.get() != static_cast<IDOMNode*>(root.get())) fail(KPL_ERR_UNDEFINED);
    }

    void flushCaches() override {}

    void setProgressMonitor(const shared_ptr<IProgressMonitor>& monitor) override {
        // Both parts are fetched before any member is written, so a getter that throws leaves the
        // earlier monitor in use. A null monitor clears all three, and polling then never aborts.
        shared_ptr<IAbort> abort;
        shared_ptr<IProgressTick> tick;
        if (monitor) {
            abort = monitor->getAbort();
            tick = monitor->getProgressTick();
        }
        m_monitor = monitor;
        m_abort = std::move(abort);
        m_tick = std::move(tick);
    }

    void setCropBoxType(int32_t type) override {
        // The check relies on the box types being consecutive values from the crop box to the
        // bleed box.
        if (type < eCropBox || type > eBleedBox) fail(KPL_ERR_UNDEFINED);
        m_boxType = type;
    }
    void setClipToBox(int32_t clip) override { m_clip = clip; }

private:
    void poll() const {
        if (m_abort && m_abort->isAborted()) fail(KPL_ERR_JOB_ABORTED);
    }

    // The chosen box, else the crop box, else the page, cut to the page.
    RectTmpl<double> cropRect(const IDOMFixedPage& page) const {
        RectTmpl<double> box;
        switch (m_boxType) {
            case eArtBox: box = page.getContentBox(); break;
            case eTrimBox: box = page.getTrimBox(); break;
            case eBleedBox: box = page.getBleedBox(); break;
            default: box = page.getCropBox(); break;
        }
        const double w = page.getWidth(), h = page.getHeight();
        // An empty box falls back in two steps, so a page without any boxes is cropped to itself.
        if (box.isEmpty()) box = page.getCropBox();
        if (box.isEmpty()) box = RectTmpl<double>(0, 0, w, h);
        if (w < 0 || h < 0) return RectTmpl<double>::emptyRect();
        // Cuts the box to the page by its edges. On a 600 by 800 page, a box at (-10, 20) sized
        // 300 by 900 gives edges 0, 20, 290 and 800, so the result is 290 by 780 at (0, 20). A box
        // wholly to the right, at x 700 and 50 wide, gives 600 - 700 = -100; the negative width is
        // kept here for the transform to refuse.
        const double left = std::max(box.x, 0.0), top = std::max(box.y, 0.0);
        const double right = std::min(w, box.x + box.width), bottom = std::min(h, box.y + box.height);
        return RectTmpl<double>(left, top, right - left, bottom - top);
    }

    IKPLClassFactory* m_factory;  // not counted: the root object lives longer
    shared_ptr<IProgressMonitor> m_monitor;
    shared_ptr<IProgressTick> m_tick;
    shared_ptr<IAbort> m_abort;
    int32_t m_boxType = eCropBox;
    int32_t m_clip = 1;
};

}  // namespace

shared_ptr<IPageCropperTransform> IPageCropperTransform::create(const shared_ptr<ITulnOrvo>& sdk,
                                                                const shared_ptr<IAbort>& abort) {
    if (!sdk) fail(KPL_ERR_UNDEFINED);
    shared_ptr<CPageCropperTransform> cropper = makeObject<CPageCropperTransform>(sdk->getClassFactory());
    // The abort reaches the cropper through a monitor, so a later call that sets another monitor
    // replaces it too.
    cropper->setProgressMonitor(IProgressMonitor::create(abort));
    return cropper;
}

}  // namespace TulnOrvo
