// Visual brushes and soft-mask brushes: records, checks and caches.
#include "dombrush.h"
#include "dombrushimpl.h"
#include "domgroup.h"
#include "domhashing.h"
#include "dompaint.h"
#include "dompath.h"

namespace KPL {

using namespace paint;

namespace {

// Callers pass their own __LINE__, because taking it in here would report this helper for every
// failure. The place is the same for both brush classes.
[[noreturn]] void brushFail(int code, int line, const char* text = nullptr) { domFail(code, kBrushPlace, line, text); }

// --- Visual brush --------------------------------------------------------------------------------

class CDOMVisualBrush : public CDOMTransformableBrushBase<IDOMVisualBrush>, public TulnOrvo::IInternalHashable {
public:
    static const CClassID& classID() { return DOMClassID::CDOMVisualBrush; }
    // Both arguments are ignored: the object starts with a default record and gets its real one
    // through init.
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMVisualBrush>();
    }
    CClassID getClassID() const override { return classID(); }
    // Takes the whole record at once, or returns false and changes nothing when the record is of
    // another type. The visual is not checked here, so a brush can exist without one until
    // getVisual refuses it.
    bool init(const CClassParams& record) override {
        const auto* r = dynamic_cast<const Data*>(&record);
        if (!r) return false;
        // Declared before the lock, so it is destroyed after it: the old tiling brush is released
        // once m_lock is free again.
        shared_ptr<IDOMTilingPatternBrush> dropped;
        CKPLLock lock(m_lock);
        m_data = *r;
        dropped = std::move(m_tiling);
        return true;
    }
    // The copy is made from m_data alone. It shares the visual node instead of cloning it, and it
    // starts without a cached tiling equivalent, which is not part of the record.
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        out.reset();
        return factory && factory->createInstance(out, classID(), &m_data) && out;
    }

    int32_t getBrushType() const override { return eDOMVisualBrush; }
    float getOpacity() const override { return locked(m_data.opacity); }
    void setOpacity(float opacity) override {
        // Checked before anything is stored, so a refused value leaves both the opacity and the
        // cached tiling brush as they were.
        if (!isUnitInterval(opacity)) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        set(m_data.opacity, opacity);
    }
    const CDOMBrushMatrix& getBrushTransform() const override {
        { CKPLLock lock(m_lock); }
        return m_data.transform;
    }
    void setBrushTransform(const CDOMBrushMatrix& m) override { set(m_data.transform, m); }
    shared_ptr<IDOMNode> getVisual() const override {
        CKPLLock lock(m_lock);
        // Throws instead of returning null, so callers can use the result without a test. Since
        // setVisual refuses null, this happens only when the record itself came without a visual.
        if (!m_data.visual) brushFail(KPL_ERR_BAD_BRUSH, __LINE__, "Visual Brush has no visual");
        return m_data.visual;
    }
    void setVisual(const shared_ptr<IDOMNode>& visual) override {
        if (!visual) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        set(m_data.visual, visual);
    }
    int32_t getTileMode() const override { return locked(m_data.tileMode); }
    void setTileMode(int32_t mode) override { set(m_data.tileMode, mode); }
    int32_t getViewboxUnits() const override { return locked(m_data.viewboxUnits); }
    void setViewboxUnits(int32_t units) override { set(m_data.viewboxUnits, units); }
    int32_t getViewportUnits() const override { return locked(m_data.viewportUnits); }
    void setViewportUnits(int32_t units) override { set(m_data.viewportUnits, units); }
    const RectTmpl<double>& getViewbox() const override {
        { CKPLLock lock(m_lock); }
        return m_data.viewbox;
    }
    void setViewbox(const RectTmpl<double>& viewbox) override { set(m_data.viewbox, viewbox); }
    const RectTmpl<double>& getViewport() const override {
        { CKPLLock lock(m_lock); }
        return m_data.viewport;
    }
    void setViewport(const RectTmpl<double>& viewport) override { set(m_data.viewport, viewport); }
    // Builds the tiling form on first use and keeps it in m_tiling until a setter or init drops
    // it. Until then each call returns the same object, made with the factory of the first call.
    shared_ptr<IDOMTilingPatternBrush> getEquivalentTilingBrush(IKPLClassFactory* factory) override {
        if (!factory) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        // Held over the check, the build and the store, so two threads cannot both build the
        // equivalent, nor can a setter change the record halfway.
        CKPLLock lock(m_lock);
        if (m_data.tileMode == eDOMTileNone)
            brushFail(KPL_ERR_GENERAL, __LINE__,
                      "Attempting to get an equivalent tiling brush where the visual brush is not tiling");
        if (m_tiling) return m_tiling;
        shared_ptr<IDOMGroup> tile;
        CTransformMatrix<double> v;
        RectTmpl<double> cell;
        createSimpleTile(factory, tile, v, cell);
        // The product applies its left matrix first: v takes the unit square to the viewport, then
        // the brush transform places it. The opacity goes to the new brush, as the tile group does
        // not carry it.
        m_tiling = tiles::tilingOfCell(factory, m_data.opacity, m_data.tileMode,
                                       CTransformMatrix<double>::product(v, m_data.transform), tile);
        return m_tiling;
    }
    // Gives a brush that repeats plainly and looks like this mirroring one, by drawing the
    // mirrored copies into a larger tile. Unlike the tiling equivalent it is not cached, so each
    // call on a mirroring brush builds a new one.
    shared_ptr<IDOMVisualBrush> getEquivalentUnflippedBrush(IKPLClassFactory* factory) override {
        if (!factory) brushFail(KPL_ERR_UNDEFINED, __LINE__);
        CKPLLock lock(m_lock);
        // Without mirroring there is nothing to unfold and the caller gets this very brush, not a
        // copy; later changes to it show through the result.
        if (m_data.tileMode == eDOMTileNone || m_data.tileMode == eDOMTileTile)
            return shared_ptr<IDOMVisualBrush>(this);
        shared_ptr<IDOMGroup> tile;
        CTransformMatrix<double> v;
        RectTmpl<double> cell;
        createSimpleTile(factory, tile, v, cell);
        if (!tile) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        Data record;
        record.opacity = m_data.opacity;
        // Viewbox and viewport are the same cell, so the new brush neither scales nor shifts its
        // visual. The whole placing lies in the transform set below.
        record.viewbox = cell;
        record.viewport = cell;
        record.tileMode = eDOMTileTile;
        record.transform = CTransformMatrix<double>::product(v, m_data.transform);
        record.visual = tile;
        shared_ptr<IDOMVisualBrush> brush = createInstance<IDOMVisualBrush>(factory, classID(), &record);
        if (!brush) brushFail(KPL_ERR_DOM_CREATE, __LINE__);
        return brush;
    }

    // One repetition of a mirroring tile in unit-square coordinates: the
    // visual mapped from the viewbox onto the unit square (clipped to the
    // viewbox when it differs from the viewport), and a mirrored copy for
    // each flipped axis. matrix maps the unit square onto the viewport; cell
    // is (0, 0, fx, fy).
    void createSimpleTile(IKPLClassFactory* factory, shared_ptr<IDOMGroup>& tile, CTransformMatrix<double>& matrix,
                          RectTmpl<double>& cell) {
        if (!factory) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        // Both equivalents call in here with m_lock already held, and getVisual takes it once more
        // below, so this relies on a lock that the same thread may enter again.
        CKPLLock lock(m_lock);
        if (m_data.tileMode == eDOMTileNone) brushFail(KPL_ERR_UNDEFINED, __LINE__);
        const RectTmpl<double>& box = m_data.viewbox;
        const RectTmpl<double>& port = m_data.viewport;
        matrix = tiles::viewportMatrix(port);
        cell = RectTmpl<double>(0, 0, tiles::flipX(m_data.tileMode), tiles::flipY(m_data.tileMode));
        double sx = 1, sy = 1, tx = 0, ty = 0;
        // With an empty viewbox or viewport the scale stays 1 and the offset 0, which also keeps
        // the divisions away from zero. Otherwise a viewbox (0, 0, 100, 50) and a viewport (10,
        // 20, 50, 50) give sx = 0.5, sy = 1, tx = 10, ty = 20: x = 100 lands on 0.5 * 100 + 10 =
        // 60, the right edge of the viewport.
        if (box.width > 0 && port.width > 0 && box.height > 0 && port.height > 0) {
            sx = port.width / box.width;
            sy = port.height / box.height;
            tx = port.x - sx * box.x;
            ty = port.y - sy * box.y;
        }
        // Inverted in a copy, because matrix is also a result and must go on mapping the unit
        // square onto the viewport.
        CTransformMatrix<double> inverse = matrix;
        // A viewport without area cannot be inverted. That is only worth a warning: the tile is
        // still built, with a default matrix in place of the inverse.
        if (!inverse.invert()) {
            reportWarningMessage("KPL::CDOMVisualBrush::createSimpleTile", "Invisible visual brush!");
            inverse = CTransformMatrix<double>();
        }
        // Viewbox to viewport first, then viewport to unit square. In the example above x = 100
        // goes to 60 and then to (60 - 10) / 50 = 1.
        const CTransformMatrix<double> content =
            CTransformMatrix<double>::product(CTransformMatrix<double>(sx, 0, 0, sy, tx, ty), inverse);
        shared_ptr<IDOMPathGeometry> clip;
        // The clip is given in viewbox coordinates, the space of the visual before content is
        // applied.
        if (!tiles::sameRect(port, box)) clip = tiles::rectangle(factory, box);
        shared_ptr<IDOMNode> visual = getVisual();
        shared_ptr<IDOMGroup> first = tiles::group(factory, content, clip);
        // A deep copy goes into the tile, so the brush's own visual is not moved into another tree
        // and later edits to it do not reach a tile already built.
        first->appendChild(visual->cloneDeep(factory));
        first->setCompleted();
        tile = tiles::group(factory, {}, nullptr);
        tile->appendChild(first);
        // The mirror sits on a group around the copy, so it acts after the content matrix, in
        // unit-square coordinates. Each copy brings the content matrix and the clip of the first
        // group with it.
        for (const auto& mirror : tiles::mirrors(m_data.tileMode)) {
            shared_ptr<IDOMGroup> copy = tiles::group(factory, mirror, nullptr);
            copy->appendChild(first->cloneDeep(factory));
            tile->appendChild(copy);
        }
        tile->setCompleted();
    }

    // Feeds the record into the running hash in a fixed order; changing the order or leaving out a
    // field changes every hash. The leading text keeps other brush kinds with equal numbers apart.
    // The cached tiling brush is left out, since it follows from the record.
    bool addToHash(uint64_t* state) override {
        hashText("VisualBrush", *state);
        hashPod(m_data.opacity, *state);
        for (const RectTmpl<double>* r : {&m_data.viewbox, &m_data.viewport})
            for (double v : {r->x, r->y, r->width, r->height}) hashPod(v, *state);
        hashPod(m_data.tileMode, *state);
        hashPod(m_data.viewboxUnits, *state);
        hashPod(m_data.viewportUnits, *state);
        hashMatrix(m_data.transform, state);
        // False when there is no visual or it cannot be hashed. The state has already taken in the
        // fields above by then, so a caller must discard it.
        return m_data.visual && hashDOMNode(m_data.visual, true, true, state);
    }

private:
    template <class T>
    T locked(const T& field) const {
        // The copy to return is made before the lock is released, so the caller never sees a
        // half-written field.
        CKPLLock lock(m_lock);
        return field;
    }
    // Every change drops the tiling equivalent.
    template <class T>
    void set(T& field, const T& value) {
        // Outlives the lock below, so the dropped brush is released outside it.
        shared_ptr<IDOMTilingPatternBrush> dropped;
        CKPLLock lock(m_lock);
        field = value;
        dropped = std::move(m_tiling);
    }

    Data m_data;
    // Null until getEquivalentTilingBrush builds it. It is valid only for the present m_data, so
    // code that writes a field without going through set must clear it too.
    shared_ptr<IDOMTilingPatternBrush> m_tiling;
};

// --- Soft-mask brush -------------------------------------------------------------------------------

class CDOMSoftMaskBrush : public CDOMTransformableBrushBase<IDOMSoftMaskBrush>, public TulnOrvo::IInternalHashable {
public:
    static const CClassID& classID() { return DOMClassID::CDOMSoftMaskBrush; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMSoftMaskBrush>();
    }
    CClassID getClassID() const override { return classID(); }
    // The record is kept, then checked; each refusal says why.
    bool init(const CClassParams& record) override {
        const auto* r = dynamic_cast<const Data*>(&record);
        if (!r) return false;
        CKPLLock lock(m_lock);
        // Stored ahead of the checks, so after a refusal the object holds the refused record and
        // should not be used.
        m_data = *r;
        constexpr const char* name = "KPL::CDOMSoftMaskBrush::init";
        // The type comes first because the later checks branch on it.
        if (m_data.type != eAlpha && m_data.type != eLuminosity) return refuse(name, "Type out of range!");
        if (!m_data.group) return refuse(name, "No group!");
        if (m_data.type == eAlpha && m_data.backdrop)
            return refuse(name, "Backdrop colour specified for eAlpha type mask!");
        // Only a luminosity mask needs a colour space on its group; an alpha mask is accepted
        // without one.
        if (m_data.type == eLuminosity) {
            shared_ptr<IDOMColorSpace> groupSpace = m_data.group->getColorSpace();
            if (!groupSpace) return refuse(name, "No group colorspace specified for Luminosity soft mask group!");
            if (m_data.backdrop) {
                shared_ptr<IDOMColorSpace> backdropSpace = m_data.backdrop->getColorSpace();
                if (!(backdropSpace->getClassID() == groupSpace->getClassID()))
                    return refuse(name, "Backdrop colour does not have the same colourspace type as the group!");
                // Spaces of the same class can still differ in size: a backdrop of 4 components
                // does not fit a group of 3, so the class test alone is not enough.
                if (backdropSpace->getNumComponents() != groupSpace->getNumComponents())
                    return refuse(name, "Backdrop colour does not have the same number of colourants type as the group!");
            }
        }
        return true;
    }
    // The new brush shares the group, backdrop and transfer function with this one, as the record
    // holds only pointers to them.
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        CKPLLock lock(m_lock);
        out.reset();
        return factory && factory->createInstance(out, classID(), &m_data) && out;
    }

    int32_t getBrushType() const override { return eDOMSoftMaskBrush; }
    float getOpacity() const override {
        CKPLLock lock(m_lock);
        return m_data.opacity;
    }
    void setOpacity(float opacity) override {
        if (!isUnitInterval(opacity)) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        CKPLLock lock(m_lock);
        m_data.opacity = opacity;
    }
    const CDOMBrushMatrix& getBrushTransform() const override {
        { CKPLLock lock(m_lock); }
        return m_data.transform;
    }
    void setBrushTransform(const CDOMBrushMatrix& m) override {
        CKPLLock lock(m_lock);
        m_data.transform = m;
    }
    int32_t getType() const override {
        CKPLLock lock(m_lock);
        return m_data.type;
    }
    shared_ptr<IDOMTransparencyGroup> getGroup() const override {
        CKPLLock lock(m_lock);
        // A missing group throws, while a missing backdrop or transfer function is an ordinary
        // null result of the getters below.
        if (!m_data.group) brushFail(KPL_ERR_BAD_BRUSH, __LINE__, "Soft mask brush has no transparency group");
        return m_data.group;
    }
    shared_ptr<IDOMColor> getBackdropColor() const override {
        CKPLLock lock(m_lock);
        return m_data.backdrop;
    }
    shared_ptr<IDOMFunction> getTransferFunction() const override {
        CKPLLock lock(m_lock);
        return m_data.transferFunction;
    }

    // Feeds the mask into the running hash, with the group last. A false result can come after
    // some fields have gone in, so the state is then of no use.
    bool addToHash(uint64_t* state) override {
        hashText("SoftMask", *state);
        hashPod(m_data.type, *state);
        hashPod(m_data.opacity, *state);
        // The backdrop adds a word only when there is one; the transfer
        // function's word is 0 without one.
        if (m_data.backdrop) {
            uint64_t b = 0;
            // The colour is hashed by itself and enters as one word; if it has no hash, the whole
            // brush has none.
            if (!tryHashOf(m_data.backdrop.get(), b)) return false;
            hashPod(b, *state);
        }
        uint64_t transfer = 0;
        if (!tryHashOfOptional(m_data.transferFunction.get(), transfer)) return false;
        hashPod(transfer, *state);
        hashMatrix(m_data.transform, state);
        shared_ptr<IDOMNode> group = m_data.group;
        return group && hashDOMNode(group, true, true, state);
    }

private:
    // Always returns false, so a check in init can warn and leave in one statement.
    static bool refuse(const char* name, const char* why) {
        reportWarningMessage(name, why);
        return false;
    }

    Data m_data;
};

}  // namespace

// Refuses a null factory or visual by throwing, and never returns null. The units are not
// parameters: they keep the defaults of the record.
shared_ptr<IDOMVisualBrush> IDOMVisualBrush::create(IKPLClassFactory* factory, const shared_ptr<IDOMNode>& visual,
                                                    const RectTmpl<double>& viewbox, const RectTmpl<double>& viewport,
                                                    const CDOMBrushMatrix& transform, float opacity, int32_t tileMode) {
    if (!factory || !visual) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    Data record;
    record.opacity = opacity;
    record.viewbox = viewbox;
    record.viewport = viewport;
    record.tileMode = tileMode;
    record.visual = visual;
    record.transform = transform;
    shared_ptr<IDOMVisualBrush> brush = createInstance<IDOMVisualBrush>(factory, DOMClassID::CDOMVisualBrush, &record);
    if (!brush) brushFail(KPL_ERR_DOM_CREATE, __LINE__);
    return brush;
}

// Only the factory is checked here. The rules on type, group and backdrop are those of init, and a
// null result from the factory becomes an error below.
shared_ptr<IDOMSoftMaskBrush> IDOMSoftMaskBrush::create(IKPLClassFactory* factory,
                                                        const shared_ptr<IDOMTransparencyGroup>& group, int32_t type,
                                                        const CDOMBrushMatrix& transform,
                                                        const shared_ptr<IDOMColor>& backdrop,
                                                        const shared_ptr<IDOMFunction>& transferFunction) {
    if (!factory) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    Data record;
    record.type = type;
    // Opacity is not a parameter; a mask starts opaque and setOpacity can change it later.
    record.opacity = 1.0f;
    record.group = group;
    record.backdrop = backdrop;
    record.transferFunction = transferFunction;
    record.transform = transform;
    shared_ptr<IDOMSoftMaskBrush> brush =
        createInstance<IDOMSoftMaskBrush>(factory, DOMClassID::CDOMSoftMaskBrush, &record);
    if (!brush) brushFail(KPL_ERR_DOM_CREATE, __LINE__);
    return brush;
}

// The same as getGroup, so it too throws when the brush has no group.
shared_ptr<IDOMTransparencyGroup> IDOMSoftMaskBrush::getTransparencyGroup() const { return getGroup(); }

// Must run on a factory before it can make these brushes: create, clone and the unflipped
// equivalent all ask the factory for them by class ID. The factory must not be null.
void registerContentBrushClasses(IKPLClassFactory* factory) {
    factory->registerClass(CDOMVisualBrush::classID(), &CDOMVisualBrush::createObject);
    factory->registerClass(CDOMSoftMaskBrush::classID(), &CDOMSoftMaskBrush::createObject);
}

}  // namespace KPL
