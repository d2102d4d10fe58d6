// Image brushes, masked brushes and PDF alternate images: records, checks,
// caches, hashes and the masked brush's simplifications.
#include <cmath>

#include "dombrush.h"
#include "dombrushimpl.h"
#include "domgroup.h"
#include "domderivedimages.h"
#include "domimagefilters.h"
#include "dompaint.h"
#include "dompath.h"
#include "pdfobjects.h"

namespace KPL {

using namespace paint;

namespace {

// Callers pass __LINE__ themselves, so the error names the failing check and not this helper.
// Since it never returns, code after a failed check can rely on the condition, and a method whose
// whole body is a call to it needs no return statement.
[[noreturn]] void brushFail(int code, int line, const char* text = nullptr) { domFail(code, kBrushPlace, line, text); }

using Alternates = CKPLVector<shared_ptr<IDOMPDFAlternateImage>>;

// Every alternate's brush has exactly this viewport and the identity
// transform; an error while reading one makes the list invalid.
bool alternatesMatch(const Alternates& alternates, const RectTmpl<double>& viewport) {
    // An empty list passes, so a brush without alternates is always accepted. Both the init
    // methods and the setAlternates methods of the two brush classes rely on this check.
    for (const auto& alternate : alternates) {
        // The reads run inside falseOnError because the alternate and its brush are reached
        // through interfaces whose getters may fail. Such a failure counts as a mismatch and does
        // not leave this function as an error.
        const bool ok = falseOnError([&] {
            if (!alternate) return false;
            shared_ptr<IDOMImageBrush> brush = alternate->getImageBrush();
            if (!brush) return false;
            // The four values are compared exactly, with no tolerance. A viewport width of
            // 100.0001 against 100 makes the whole list invalid.
            const RectTmpl<double>& v = brush->getViewport();
            return v.x == viewport.x && v.y == viewport.y && v.width == viewport.width &&
                   v.height == viewport.height && brush->getBrushTransform().isIdentity();
        });
        if (!ok) return false;
    }
    return true;
}

// The whole image at its resolution, in DOM units.
RectTmpl<double> naturalViewbox(IKPLClassFactory* factory, const shared_ptr<IDOMImage>& image) {
    shared_ptr<IImageFrame> frame = image->getImageFrame(factory);
    // Pixels divided by dots per inch give inches, and 96 units make an inch. A frame 600 pixels
    // wide at 300 dpi gives 600 * 96.0 / 300 = 192 units; the factor 96.0 also keeps the division
    // in floating point.
    return RectTmpl<double>(0, 0, frame->getWidth() * 96.0 / frame->getXResolution(),
                            frame->getHeight() * 96.0 / frame->getYResolution());
}

void hashRectangle(const RectTmpl<double>& r, uint64_t& h) {
    hashPod(r.x, h);
    hashPod(r.y, h);
    hashPod(r.width, h);
    hashPod(r.height, h);
}
void hashTransform(const CDOMBrushMatrix& m, uint64_t& h) {
    // The six matrix elements go in by index, so two transforms add the same to a hash only when
    // they agree element by element in this order.
    for (int i = 0; i < 6; ++i) hashPod(m[i], h);
}

// The hashes that follow the attributes: each alternate's, then the optional
// content's and the image dictionary's own.
bool hashTail(const Alternates& alternates, const shared_ptr<TulnOrvo::IOptionalContentDetails>& optional,
              const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary, uint64_t& h) {
    // Each alternate is hashed on its own from zero and the result is then mixed into h, so the
    // order of the list counts. One alternate that is null or cannot be hashed makes the whole
    // hash fail.
    for (const auto& alternate : alternates) {
        uint64_t a = 0;
        if (!alternate || !tryHashOf(alternate.get(), a)) return false;
        hashPod(a, h);
    }
    // On failure h may already hold part of the input. Both computeHash callers work on a local
    // value and return false without storing it, so a half-made hash is not cached or handed out.
    return falseOnError([&] {
        for (IRCObject* o : {static_cast<IRCObject*>(optional.get()), static_cast<IRCObject*>(dictionary.get())}) {
            // An absent object adds nothing to the hash and is no failure. An object that is
            // present but does not offer IHashable is one, because leaving it out would give the
            // same hash to brushes that differ in it.
            if (!o) continue;
            auto* hashable = dynamic_cast<TulnOrvo::IHashable*>(o);
            if (!hashable) return false;
            hashable->hash(h);
        }
        return true;
    });
}

// --- Image brush ---------------------------------------------------------------------------------

class CDOMImageBrush : public CDOMTransformableBrushBase<IDOMImageBrush>, public IDOMHashable {
public:
    static const CClassID& classID() { return DOMClassID::CDOMImageBrush; }
    // The parameters are ignored here: the new object starts with a default record, and init takes
    // in the real one.
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMImageBrush>();
    }
    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override {
        const auto* r = dynamic_cast<const Data*>(&record);
        // The checks come before the lock and before any member changes, so a refused record
        // leaves the brush as it was. A missing image is accepted at this point; getImageSource
        // reports it when the image is asked for.
        if (!r || !alternatesMatch(r->alternates, r->viewport)) return false;
        CKPLLock lock(m_lock);
        m_data = *r;
        // The cached hash and tiling brush belong to the previous record and must go with it, or a
        // second init would go on handing out results for the old data.
        m_hash = 0;
        m_tiling.reset();
        return true;
    }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        CKPLLock lock(m_lock);
        out.reset();
        // The copy is built from the record alone, so it shares the image, the profile and the
        // alternates with this brush but starts without a cached hash or tiling brush. With a null
        // factory, out comes back empty and the result is false.
        return factory && factory->createInstance(out, classID(), &m_data) && out;
    }

    int32_t getBrushType() const override { return eDOMImageBrush; }
    float getOpacity() const override { return locked(m_data.opacity); }
    void setOpacity(float opacity) override {
        // An opacity outside the accepted interval is refused before anything is stored, so the
        // old value and both caches survive a failed call.
        if (!isUnitInterval(opacity)) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        set(m_data.opacity, opacity, true);
    }
    const CDOMBrushMatrix& getBrushTransform() const override {
        { CKPLLock lock(m_lock); }
        return m_data.transform;
    }
    void setBrushTransform(const CDOMBrushMatrix& m) override { set(m_data.transform, m, true); }

    int32_t getTileMode() const override { return locked(m_data.tileMode); }
    void setTileMode(int32_t mode) override { set(m_data.tileMode, mode, true); }
    int32_t getViewboxUnits() const override { return locked(m_data.viewboxUnits); }
    void setViewboxUnits(int32_t units) override { set(m_data.viewboxUnits, units, true); }
    int32_t getViewportUnits() const override { return locked(m_data.viewportUnits); }
    void setViewportUnits(int32_t units) override { set(m_data.viewportUnits, units, true); }
    const RectTmpl<double>& getViewbox() const override {
        { CKPLLock lock(m_lock); }
        return m_data.viewbox;
    }
    void setViewbox(const RectTmpl<double>& viewbox) override { set(m_data.viewbox, viewbox, true); }
    const RectTmpl<double>& getViewport() const override {
        { CKPLLock lock(m_lock); }
        return m_data.viewport;
    }
    void setViewport(const RectTmpl<double>& viewport) override { set(m_data.viewport, viewport, true); }
    shared_ptr<IDOMICCProfile> getColorProfile() const override { return locked(m_data.colorProfile); }
    void setColorProfile(const shared_ptr<IDOMICCProfile>& profile) override {
        set(m_data.colorProfile, profile, true);
    }
    shared_ptr<IDOMImage> getImageSource() const override {
        CKPLLock lock(m_lock);
        // init lets a brush exist without an image, so the absence is reported here and callers
        // need not test for null.
        if (!m_data.image) brushFail(KPL_ERR_BAD_BRUSH, __LINE__, "Image brush has no image source");
        return m_data.image;
    }
    void setImageSource(const shared_ptr<IDOMImage>& image) override {
        if (!image) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        set(m_data.image, image, true);
    }
    Alternates getAlternates() const override { return locked(m_data.alternates); }
    void setAlternates(const Alternates& alternates) override {
        // The lock covers both the check and the store, so the list is compared with the same
        // viewport it is stored beside. While it is held, the getters of the alternates' brushes
        // are called.
        CKPLLock lock(m_lock);
        if (!alternatesMatch(alternates, m_data.viewport)) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        m_data.alternates = alternates;
        // Only the hash is dropped. The tiling equivalent is built without the alternates, so a
        // cached one stays valid.
        m_hash = 0;
    }
    shared_ptr<TulnOrvo::IOptionalContentDetails> getOptionalContentDetails() const override {
        return locked(m_data.optionalContent);
    }
    void setOptionalContentDetails(const shared_ptr<TulnOrvo::IOptionalContentDetails>& details) override {
        set(m_data.optionalContent, details, false);
    }
    shared_ptr<TulnOrvo::IPDFDictionary> getImageDictionary() const override { return locked(m_data.imageDictionary); }
    void setImageDictionary(const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary) override {
        set(m_data.imageDictionary, dictionary, false);
    }
    shared_ptr<IDOMTilingPatternBrush> getEquivalentTilingBrush(IKPLClassFactory* factory) override;
    shared_ptr<IDOMVisualBrush> getEquivalentVisualBrush(IKPLClassFactory* factory) override;

    bool computeHash(uint64_t& hash) override {
        CKPLLock lock(m_lock);
        // Zero stands for "not computed". Should the inputs really hash to zero, the value is
        // still correct but is worked out again on every call.
        if (m_hash) {
            hash = m_hash;
            return true;
        }
        uint64_t h = 0;
        // The image's hash is the starting value for everything that follows; without an image the
        // start is zero. An image that cannot be hashed leaves the brush without a hash, and the
        // caller's variable is not touched.
        if (m_data.image && !tryHashOf(m_data.image.get(), h)) return false;
        // The type name keeps an image brush and a masked brush with the same image and placement
        // from feeding identical input to the hash.
        hashText("ImageBrush", h);
        hashPod(m_data.opacity, h);
        hashRectangle(m_data.viewbox, h);
        hashRectangle(m_data.viewport, h);
        hashPod(m_data.tileMode, h);
        hashPod(m_data.viewboxUnits, h);
        hashPod(m_data.viewportUnits, h);
        hashTransform(m_data.transform, h);
        // The profile takes its place in the sequence whether it is set or not, so the fields
        // after it are mixed in at the same position for both cases.
        uint64_t profile = 0;
        if (!tryHashOfOptional(m_data.colorProfile.get(), profile)) return false;
        hashPod(profile, h);
        if (!hashTail(m_data.alternates, m_data.optionalContent, m_data.imageDictionary, h)) return false;
        // Both the cache and the result are set only here, after every part has succeeded.
        hash = m_hash = h;
        return true;
    }

private:
    template <class T>
    T locked(const T& field) const {
        // The copy for the return value is made while the lock is held, so a caller gets a whole
        // value even if a setter runs at the same time in another thread.
        CKPLLock lock(m_lock);
        return field;
    }
    // Stores a value; every change drops the hash, and those the tiling
    // equivalent was made from drop it too.
    template <class T>
    void set(T& field, const T& value, bool dropsTiling) {
        // Declared before the lock on purpose: locals are destroyed in reverse order, so the lock
        // is released first and the old tiling brush is let go after that. Swapping the two lines
        // would run its destruction with the lock held.
        shared_ptr<IDOMTilingPatternBrush> dropped;
        CKPLLock lock(m_lock);
        field = value;
        // The hash is dropped even when the new value equals the old one, as no comparison is
        // made. A new field that takes part in computeHash has to be stored through here, or its
        // setter must clear m_hash itself.
        m_hash = 0;
        if (dropsTiling) dropped = std::move(m_tiling);
    }

    Data m_data;
    // Zero means that no hash is cached.
    uint64_t m_hash = 0;
    // Made on the first request and then shared by later callers until init or a setter that
    // affects it drops it.
    shared_ptr<IDOMTilingPatternBrush> m_tiling;
};

// One cell of unit squares filled with the untiled image, mirrored as the
// tile mode asks, repeated by a tiling pattern placed by the viewport.
shared_ptr<IDOMTilingPatternBrush> CDOMImageBrush::getEquivalentTilingBrush(IKPLClassFactory* factory) {
    if (!factory) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    CKPLLock lock(m_lock);
    // An untiled brush has no repeating equivalent, so this is an error and not a null result.
    // Callers have to look at the tile mode first.
    if (m_data.tileMode == eDOMTileNone)
        brushFail(KPL_ERR_GENERAL, __LINE__, "Attempting to get an equivalent tiling brush where the image brush is not tiling");
    // A cached brush is returned whatever factory is passed; the factory matters only when the
    // tiling is built.
    if (m_tiling) return m_tiling;
    Data cellRecord;
    cellRecord.viewbox = m_data.viewbox;
    // The cell is drawn in unit coordinates: the viewbox still picks the part of the image, but it
    // is mapped onto the square from 0,0 to 1,1. The real position and size come in later through
    // the viewport matrix.
    cellRecord.viewport = RectTmpl<double>(0, 0, 1, 1);
    cellRecord.image = m_data.image;
    cellRecord.colorProfile = m_data.colorProfile;
    // The opacity is not copied into the cell's record, because it is handed to the pattern below.
    // Setting it in both places would apply it twice, so that 0.5 would come out as 0.25.
    shared_ptr<IDOMImageBrush> cellBrush = createInstance<IDOMImageBrush>(factory, classID(), &cellRecord);
    if (!cellBrush) brushFail(KPL_ERR_DOM_CREATE, __LINE__);
    shared_ptr<IDOMGroup> cell = tiles::group(factory, {}, nullptr);
    const RectTmpl<double> unit(0, 0, 1, 1);
    cell->appendChild(tiles::filledRect(factory, unit, cellBrush, {}));
    // The plain square is already in the cell; this adds one more square for each mirror matrix
    // the tile mode calls for. The same brush is used for all of them, so the reflection comes
    // from the matrix alone.
    for (const auto& mirror : tiles::mirrors(m_data.tileMode))
        cell->appendChild(tiles::filledRect(factory, unit, cellBrush, mirror));
    // The cell is marked complete only after its last child is in and before the pattern takes it
    // over.
    cell->setCompleted();
    // The member is assigned after the whole construction has succeeded. If a step fails, nothing
    // is cached and the next call starts afresh.
    m_tiling = tiles::tilingOfCell(
        factory, m_data.opacity, m_data.tileMode,
        CTransformMatrix<double>::product(tiles::viewportMatrix(m_data.viewport), m_data.transform), cell);
    return m_tiling;
}

// A visual of one path filling the viewport with an untiled copy of the brush.
shared_ptr<IDOMVisualBrush> CDOMImageBrush::getEquivalentVisualBrush(IKPLClassFactory* factory) {
    if (!factory) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    CKPLLock lock(m_lock);
    // Unlike the tiling variant, the result is not cached: each call builds a new visual brush.
    if (m_data.tileMode == eDOMTileNone) brushFail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IKPLObject> copied;
    // clone takes the same lock again, so m_lock must allow a thread that already holds it to
    // enter once more.
    if (!clone(copied, factory)) brushFail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IDOMImageBrush> copy = objectCast<IDOMImageBrush>(std::move(copied));
    if (!copy) brushFail(KPL_ERR_UNDEFINED, __LINE__);
    // Tile mode and transform move from the copy to the visual brush. If the copy kept them, the
    // image would be tiled inside each tile and transformed a second time.
    copy->setTileMode(eDOMTileNone);
    copy->setBrushTransform(CDOMBrushMatrix());
    shared_ptr<IDOMPathNode> node = tiles::filledRect(factory, m_data.viewport, copy, {});
    // The visual brush gets opacity 1.0 because the copied image brush still carries the real one.
    // Using the viewport as the viewbox too shows the path at its own size in each tile.
    return IDOMVisualBrush::create(factory, node, m_data.viewport, m_data.viewport, m_data.transform, 1.0f,
                                   m_data.tileMode);
}

// --- Masked brush --------------------------------------------------------------------------------

class CDOMMaskedBrush : public CDOMTransformableBrushBase<IDOMMaskedBrush>, public IDOMHashable {
public:
    static const CClassID& classID() { return DOMClassID::CDOMMaskedBrush; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMMaskedBrush>();
    }
    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override {
        const auto* r = dynamic_cast<const Data*>(&record);
        // As with the image brush, a refused record changes nothing. Neither a missing mask nor a
        // missing sub-brush is refused here; the methods that need them report it.
        if (!r || !alternatesMatch(r->alternates, r->viewport)) return false;
        CKPLLock lock(m_lock);
        m_data = *r;
        m_hash = 0;
        // The simplified brush was made from the old mask, sub-brush and placement, so it cannot
        // outlive them.
        m_simplified.reset();
        return true;
    }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        CKPLLock lock(m_lock);
        out.reset();
        // Mask and sub-brush are shared with the copy, not duplicated. The caches are not part of
        // the record, so the copy builds its own.
        return factory && factory->createInstance(out, classID(), &m_data) && out;
    }

    int32_t getBrushType() const override {
        CKPLLock lock(m_lock);
        return eDOMMaskedBrush;
    }
    float getOpacity() const override { return locked(m_data.opacity); }
    void setOpacity(float opacity) override {
        if (!isUnitInterval(opacity)) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        set(m_data.opacity, opacity, true);
    }
    const CDOMBrushMatrix& getBrushTransform() const override {
        { CKPLLock lock(m_lock); }
        return m_data.transform;
    }
    void setBrushTransform(const CDOMBrushMatrix& m) override { set(m_data.transform, m, true); }

    // No tile mode and no colour profile: only the values they have are taken.
    int32_t getTileMode() const override { return eDOMTileNone; }
    void setTileMode(int32_t mode) override {
        // The one accepted value changes nothing, so neither the hash nor the simplified brush is
        // dropped. As the mode cannot vary, computeHash leaves it out; the same holds for the
        // colour profile.
        if (mode != eDOMTileNone) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    }
    shared_ptr<IDOMICCProfile> getColorProfile() const override { return nullptr; }
    void setColorProfile(const shared_ptr<IDOMICCProfile>& profile) override {
        if (profile) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    }
    int32_t getViewboxUnits() const override { return locked(m_data.viewboxUnits); }
    void setViewboxUnits(int32_t units) override { set(m_data.viewboxUnits, units, true); }
    int32_t getViewportUnits() const override { return locked(m_data.viewportUnits); }
    void setViewportUnits(int32_t units) override { set(m_data.viewportUnits, units, true); }
    const RectTmpl<double>& getViewbox() const override {
        { CKPLLock lock(m_lock); }
        return m_data.viewbox;
    }
    void setViewbox(const RectTmpl<double>& viewbox) override { set(m_data.viewbox, viewbox, true); }
    const RectTmpl<double>& getViewport() const override {
        { CKPLLock lock(m_lock); }
        return m_data.viewport;
    }
    void setViewport(const RectTmpl<double>& viewport) override { set(m_data.viewport, viewport, true); }
    shared_ptr<IDOMImage> getImageSource() const override {
        CKPLLock lock(m_lock);
        if (!m_data.image) brushFail(KPL_ERR_BAD_BRUSH, __LINE__, "Masked brush has no image source");
        return m_data.image;
    }
    void setImageSource(const shared_ptr<IDOMImage>& image) override {
        if (!image) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        set(m_data.image, image, true);
    }
    Alternates getAlternates() const override { return locked(m_data.alternates); }
    void setAlternates(const Alternates& alternates) override {
        CKPLLock lock(m_lock);
        if (!alternatesMatch(alternates, m_data.viewport)) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        m_data.alternates = alternates;
        // The simplified brush stays: placedImageBrush builds without alternates, optional content
        // or image dictionary, so none of the three can make it stale.
        m_hash = 0;
    }
    shared_ptr<TulnOrvo::IOptionalContentDetails> getOptionalContentDetails() const override {
        return locked(m_data.optionalContent);
    }
    void setOptionalContentDetails(const shared_ptr<TulnOrvo::IOptionalContentDetails>& details) override {
        set(m_data.optionalContent, details, false);
    }
    shared_ptr<TulnOrvo::IPDFDictionary> getImageDictionary() const override { return locked(m_data.imageDictionary); }
    void setImageDictionary(const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary) override {
        set(m_data.imageDictionary, dictionary, false);
    }
    shared_ptr<IDOMTilingPatternBrush> getEquivalentTilingBrush(IKPLClassFactory*) override {
        brushFail(KPL_ERR_UNSUPPORTED, __LINE__);
    }
    shared_ptr<IDOMVisualBrush> getEquivalentVisualBrush(IKPLClassFactory*) override {
        brushFail(KPL_ERR_UNSUPPORTED, __LINE__);
    }

    shared_ptr<IDOMBrush> getSubBrush() const override {
        CKPLLock lock(m_lock);
        // The creation function accepts a null sub-brush, so a masked brush may exist without one.
        // The error comes when it is first needed.
        if (!m_data.subBrush) brushFail(KPL_ERR_BAD_BRUSH, __LINE__, "Masked brush has no sub-brush");
        return m_data.subBrush;
    }
    void setSubBrush(const shared_ptr<IDOMBrush>& brush) override {
        if (!brush) brushFail(KPL_ERR_UNDEFINED, __LINE__);
        set(m_data.subBrush, brush, true);
    }
    bool hasSoftMask(IKPLClassFactory* factory) override {
        if (!factory) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        // Works on its own reference to the mask, so the lock is not held while the frame is
        // opened and a setter in another thread cannot take the image away meanwhile.
        shared_ptr<IDOMImage> mask = locked(m_data.image);
        if (!mask) brushFail(KPL_ERR_UNDEFINED, __LINE__);
        // One bit per component is a hard mask, where a pixel is either in or out; any other
        // depth, such as 8, counts as soft.
        return mask->getImageFrame(factory)->getBPC() != 1;
    }
    shared_ptr<IDOMBrush> getEquivalentVisualBrushForArea(IKPLClassFactory* factory,
                                                          const RectTmpl<double>& area) override;
    shared_ptr<IDOMBrush> getSimplifiedBrush(IKPLClassFactory* factory) override;

    bool computeHash(uint64_t& hash) override {
        CKPLLock lock(m_lock);
        if (m_hash) {
            hash = m_hash;
            return true;
        }
        uint64_t h = 0;
        if (m_data.image && !tryHashOf(m_data.image.get(), h)) return false;
        hashText("MaskedBrush", h);
        hashPod(m_data.opacity, h);
        hashRectangle(m_data.viewbox, h);
        hashRectangle(m_data.viewport, h);
        hashPod(m_data.viewboxUnits, h);
        hashPod(m_data.viewportUnits, h);
        hashTransform(m_data.transform, h);
        // Only brushes of their own hash can be the sub-brush of a hashed masked brush.
        uint64_t sub = 0;
        // The cast is tested before tryHashOf is called, so a sub-brush without IDOMHashable makes
        // the hash fail at once. A missing sub-brush is no failure and is mixed in as zero.
        if (m_data.subBrush && (!dynamic_cast<IDOMHashable*>(m_data.subBrush.get()) ||
                                !tryHashOf(m_data.subBrush.get(), sub)))
            return false;
        hashPod(sub, h);
        if (!hashTail(m_data.alternates, m_data.optionalContent, m_data.imageDictionary, h)) return false;
        hash = m_hash = h;
        return true;
    }

    // The mask as an image brush of colour (the mask expanded in it, its
    // coverage the alpha), with this brush's placement.
    shared_ptr<IDOMImageBrush> createMaskImageBrush(IKPLClassFactory* factory, const shared_ptr<IDOMColor>& color);
    // The mask as an opacity brush: the mask image itself when it carries an
    // extra channel, else expanded in opaque black.
    shared_ptr<IDOMImageBrush> getMaskImageBrush(IKPLClassFactory* factory);

private:
    template <class T>
    T locked(const T& field) const {
        CKPLLock lock(m_lock);
        return field;
    }
    template <class T>
    void set(T& field, const T& value, bool dropsSimplified) {
        // Must stay above the lock, so that the old simplified brush is released after the lock
        // is. It can own images and filters of its own.
        shared_ptr<IDOMBrush> dropped;
        CKPLLock lock(m_lock);
        field = value;
        m_hash = 0;
        if (dropsSimplified) dropped = std::move(m_simplified);
    }
    shared_ptr<IDOMImageBrush> placedImageBrush(IKPLClassFactory* factory, const shared_ptr<IDOMImage>& image) {
        // Reads the record without locking, so it may be called only while m_lock is held, as its
        // callers do. This is where the masked brush's own opacity enters each brush derived from
        // the mask.
        return IDOMImageBrush::create(factory, image, m_data.viewbox, m_data.viewport, m_data.transform,
                                      m_data.opacity, eDOMTileNone, {}, nullptr, nullptr);
    }

    Data m_data;
    // Zero means that no hash is cached.
    uint64_t m_hash = 0;
    // Holds only a successful simplification. An empty pointer can mean "not tried yet" as well as
    // "not possible".
    shared_ptr<IDOMBrush> m_simplified;
};

shared_ptr<IDOMImageBrush> CDOMMaskedBrush::createMaskImageBrush(IKPLClassFactory* factory,
                                                                 const shared_ptr<IDOMColor>& color) {
    // Takes the lock although getSimplifiedBrush and getMaskImageBrush already hold it when they
    // call, so this too depends on a lock the same thread can enter again.
    CKPLLock lock(m_lock);
    if (!factory || !color || !m_data.image) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The mask stays as it is: the expansion is a filtered image laid over it, and a new one is
    // made on each call.
    shared_ptr<IDOMImage> expanded = IDOMFilteredImage::createWithFilter(
        factory, m_data.image, IDOMImageMaskExpanderFilter::create(factory, color));
    return placedImageBrush(factory, expanded);
}

shared_ptr<IDOMImageBrush> CDOMMaskedBrush::getMaskImageBrush(IKPLClassFactory* factory) {
    if (!factory) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    CKPLLock lock(m_lock);
    if (!m_data.image) brushFail(KPL_ERR_BAD_BRUSH, __LINE__, "Masked brush has no image data source");
    // A mask with an extra channel already brings its own coverage, so it is used directly.
    // Expanding it as well would treat it as a plain mask.
    if (m_data.image->getImageFrame(factory)->hasExtraChannel()) return placedImageBrush(factory, m_data.image);
    return createMaskImageBrush(
        factory, IDOMColor::createWith1Component(factory, IDOMColorSpaceDeviceGray::create(factory), 1.0, 0.0));
}

shared_ptr<IDOMBrush> CDOMMaskedBrush::getSimplifiedBrush(IKPLClassFactory* factory) {
    if (!factory) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    CKPLLock lock(m_lock);
    // Both parts are checked before the cache is looked at. getEquivalentVisualBrushForArea
    // depends on this, as it uses the sub-brush afterwards without a check of its own.
    if (!m_data.subBrush || !m_data.image) brushFail(KPL_ERR_UNDEFINED, __LINE__);
    if (m_simplified) return m_simplified;
    const shared_ptr<IDOMBrush>& sub = m_data.subBrush;
    // First case: a single colour seen through a mask is the same as the mask expanded in that
    // colour, whatever the placement, so no geometry has to be compared.
    if (auto solid = dynamicCast<IDOMSolidColorBrush>(sub)) {
        shared_ptr<IDOMColor> color = solid->getColor();
        const float opacity = solid->getOpacity();
        if (opacity != 1.0f) {
            // The colour object belongs to the sub-brush, so it is cloned before its alpha
            // changes; otherwise each call would fade the sub-brush itself. An alpha of 0.8 with a
            // brush opacity of 0.5 gives 0.4. At opacity 1.0 the colour is used as it is and no
            // clone is needed.
            color = cloneAs<IDOMColor>(color, factory);
            color->setAlpha(color->getAlpha() * opacity);
        }
        m_simplified = createMaskImageBrush(factory, color);
        return m_simplified;
    }
    auto image = dynamicCast<IDOMImageBrush>(sub);
    // The cast alone does not settle it: the brush must also report the plain image type, which a
    // masked brush does not. Null means "cannot be simplified" and is not an error; it is not
    // cached, so the tests run again on the next call.
    if (!image || sub->getBrushType() != eDOMImageBrush) return nullptr;
    auto same = [](const RectTmpl<double>& a, const RectTmpl<double>& b) {
        return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
    };
    // Second case: colour image and mask can be joined into one image only if both are placed
    // identically. The comparison is exact, so even a tiny difference in a viewport keeps them
    // apart.
    if (image->getTileMode() != eDOMTileNone || !same(image->getViewbox(), m_data.viewbox) ||
        !same(image->getViewport(), m_data.viewport) || !(image->getBrushTransform() == m_data.transform))
        return nullptr;
    shared_ptr<IDOMImage> colourImage = image->getImageSource();
    shared_ptr<IImageFrame> mask = m_data.image->getImageFrame(factory);
    shared_ptr<IImageFrame> colour = colourImage->getImageFrame(factory);
    // Joining is done pixel by pixel, so size and resolution must agree: a 600 by 400 mask over a
    // 300 by 200 image is not simplified even when both cover the same area. The mask needs
    // exactly one channel to serve as alpha, and the colour image must not have an extra channel
    // already.
    if (mask->getNumChannels() != 1 || mask->getWidth() != colour->getWidth() ||
        mask->getHeight() != colour->getHeight() || mask->getXResolution() != colour->getXResolution() ||
        mask->getYResolution() != colour->getYResolution() || colour->hasExtraChannel())
        return nullptr;
    shared_ptr<IDOMImage> combined =
        IDOMRecombineAlphaImage::create(factory, colourImage, m_data.image, mask->getBPC() == 1);
    m_simplified = placedImageBrush(factory, combined);
    return m_simplified;
}

// The area filled with the sub-brush through the mask as opacity mask.
shared_ptr<IDOMBrush> CDOMMaskedBrush::getEquivalentVisualBrushForArea(IKPLClassFactory* factory,
                                                                       const RectTmpl<double>& area) {
    if (!factory) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    CKPLLock lock(m_lock);
    // A simplified brush is returned as it is, without regard to the area, since it carries the
    // masked brush's own placement. Only the construction below is tied to the area, which is why
    // its result is not cached.
    if (shared_ptr<IDOMBrush> simplified = getSimplifiedBrush(factory)) return simplified;
    shared_ptr<IDOMPathNode> node = tiles::filledRect(factory, area, m_data.subBrush, {});
    // The mask brush brings the masked brush's opacity and transform with it, so neither is set on
    // the path or in the visual's record.
    node->setOpacityMask(getMaskImageBrush(factory));
    shared_ptr<IDOMNode> root = tiles::visualRoot(factory);
    root->appendChild(node);
    // Completion comes last, when the path hangs under the root with its mask in place, and covers
    // the whole small tree.
    root->setCompletedRecursive();
    IDOMVisualBrush::Data record;
    // Viewbox and viewport are the same rectangle, so the visual appears unscaled and exactly
    // where the area lies.
    record.viewbox = area;
    record.viewport = area;
    record.visual = root;
    shared_ptr<IDOMVisualBrush> brush =
        createInstance<IDOMVisualBrush>(factory, DOMClassID::CDOMVisualBrush, &record);
    if (!brush) brushFail(KPL_ERR_DOM_CREATE, __LINE__);
    return brush;
}

// --- PDF alternate images ---------------------------------------------------------------------------

class CDOMPDFAlternateImage : public IDOMPDFAlternateImage {
public:
    static const CClassID& classID() { return DOMClassID::CDOMPDFAlternateImage; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMPDFAlternateImage>();
    }
    CClassID getClassID() const override { return classID(); }
    // The brush must paint the whole alternate image, unscaled by its transform.
    bool init(const CClassParams& record) override {
        const auto* r = dynamic_cast<const Data*>(&record);
        // The factory is part of the record because the check below has to open the image's frame.
        if (!r || !r->factory || !r->imageBrush) return false;
        const bool whole = falseOnError([&] {
            const shared_ptr<IDOMImageBrush>& brush = r->imageBrush;
            if (!brush->getBrushTransform().isIdentity()) return false;
            shared_ptr<IImageFrame> frame = brush->getImageSource()->getImageFrame(r->factory);
            const RectTmpl<double>& v = brush->getViewbox();
            // The viewbox is turned back into pixels and compared with the frame. At 300 dpi a
            // width of 192 gives 300 * 192 / 96.0 = 600, which fits a frame of 600 pixels; 192.001
            // gives 600.003 and is refused. The tolerance of 0.001 pixel absorbs rounding, so a
            // viewbox from naturalViewbox passes.
            return v.x == 0 && v.y == 0 &&
                   std::fabs(frame->getXResolution() * v.width / 96.0 - frame->getWidth()) <= 0.001 &&
                   std::fabs(frame->getYResolution() * v.height / 96.0 - frame->getHeight()) <= 0.001;
        });
        if (!whole) return false;
        CKPLLock lock(m_lock);
        m_data = *r;
        return true;
    }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory*) const override {
        // An alternate image cannot be cloned: out is cleared, and callers must expect false every
        // time.
        out.reset();
        return false;
    }
    shared_ptr<IDOMImageBrush> getImageBrush() const override {
        CKPLLock lock(m_lock);
        return m_data.imageBrush;
    }
    bool isDefaultForPrinting() const override {
        CKPLLock lock(m_lock);
        return m_data.defaultForPrinting;
    }
    shared_ptr<TulnOrvo::IOptionalContentDetails> getOptionalContentDetails() const override {
        CKPLLock lock(m_lock);
        return m_data.optionalContent;
    }
    bool computeHash(uint64_t& hash) override {
        CKPLLock lock(m_lock);
        // Nothing is cached here, unlike in the brushes, so the image brush is asked for its hash
        // on each call.
        uint64_t h = 0, brush = 0;
        hashText("AlternateImage", h);
        if (!m_data.imageBrush || !tryHashOf(m_data.imageBrush.get(), brush)) return false;
        hashPod(brush, h);
        // Absent optional content is skipped, while content that cannot be hashed makes the whole
        // hash fail. The result is written only at the end, so the caller's value stays untouched
        // on failure.
        if (m_data.optionalContent && !falseOnError([&] {
                auto* hashable = dynamic_cast<TulnOrvo::IHashable*>(m_data.optionalContent.get());
                if (!hashable) return false;
                hashable->hash(h);
                return true;
            }))
            return false;
        // The flag is turned into one byte of exactly 0 or 1, so the hashed input does not depend
        // on how a bool is stored.
        const uint8_t printing = m_data.defaultForPrinting ? 1 : 0;
        hashPod(printing, h);
        hash = h;
        return true;
    }

private:
    mutable CKPLCriticalSection m_lock;
    Data m_data;
};

}  // namespace

// --- Creation ------------------------------------------------------------------------------------------

shared_ptr<IDOMImageBrush> IDOMImageBrush::create(IKPLClassFactory* factory, const shared_ptr<IDOMImage>& image,
                                                  const RectTmpl<double>& viewbox, const RectTmpl<double>& viewport,
                                                  const CDOMBrushMatrix& transform, float opacity, int32_t tileMode,
                                                  const Alternates& alternates,
                                                  const shared_ptr<TulnOrvo::IOptionalContentDetails>& optionalContent,
                                                  const shared_ptr<TulnOrvo::IPDFDictionary>& imageDictionary) {
    if (!factory || !image) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    Data record;
    record.opacity = opacity;
    // An empty viewbox is a request for the whole image. Its natural size is then read from the
    // frame, so the frame is opened here only in that case.
    record.viewbox = viewbox.isEmpty() ? naturalViewbox(factory, image) : viewbox;
    record.viewport = viewport;
    record.tileMode = tileMode;
    record.image = image;
    record.transform = transform;
    record.optionalContent = optionalContent;
    record.alternates = alternates;
    record.imageDictionary = imageDictionary;
    // init still has its say on the record: alternates whose brushes have another viewport or a
    // transform are refused there.
    shared_ptr<IDOMImageBrush> brush = createInstance<IDOMImageBrush>(factory, DOMClassID::CDOMImageBrush, &record);
    if (!brush) brushFail(KPL_ERR_DOM_CREATE, __LINE__);
    return brush;
}

shared_ptr<IDOMMaskedBrush> IDOMMaskedBrush::create(IKPLClassFactory* factory, const shared_ptr<IDOMImage>& mask,
                                                    const shared_ptr<IDOMBrush>& subBrush,
                                                    const RectTmpl<double>& viewbox, const RectTmpl<double>& viewport,
                                                    const CDOMBrushMatrix& transform, float opacity,
                                                    const Alternates& alternates,
                                                    const shared_ptr<TulnOrvo::IOptionalContentDetails>& optionalContent,
                                                    const shared_ptr<TulnOrvo::IPDFDictionary>& imageDictionary) {
    if (!factory || !mask) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The sub-brush may be null at this point, while the mask may not.
    Data record;
    record.opacity = opacity;
    // The natural size comes from the mask, not from the sub-brush, since the viewbox selects a
    // part of the mask image.
    record.viewbox = viewbox.isEmpty() ? naturalViewbox(factory, mask) : viewbox;
    record.viewport = viewport;
    record.image = mask;
    record.subBrush = subBrush;
    record.transform = transform;
    record.optionalContent = optionalContent;
    record.alternates = alternates;
    record.imageDictionary = imageDictionary;
    shared_ptr<IDOMMaskedBrush> brush = createInstance<IDOMMaskedBrush>(factory, DOMClassID::CDOMMaskedBrush, &record);
    if (!brush) brushFail(KPL_ERR_DOM_CREATE, __LINE__);
    return brush;
}

shared_ptr<IDOMPDFAlternateImage> IDOMPDFAlternateImage::create(
    IKPLClassFactory* factory, const shared_ptr<IDOMImageBrush>& imageBrush, bool defaultForPrinting,
    const shared_ptr<TulnOrvo::IOptionalContentDetails>& optionalContent) {
    if (!factory || !imageBrush) brushFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    Data record;
    // Goes along for init, which needs it to read the image frame.
    record.factory = factory;
    record.imageBrush = imageBrush;
    record.optionalContent = optionalContent;
    record.defaultForPrinting = defaultForPrinting;
    shared_ptr<IDOMPDFAlternateImage> alternate = createInstance<IDOMPDFAlternateImage>(
        factory, DOMClassID::CDOMPDFAlternateImage, &record);
    // A failure to build the alternate is reported under the resources place and so bypasses
    // brushFail, which would name the brush place.
    if (!alternate) domFail(KPL_ERR_UNDEFINED, kResourcesPlace, __LINE__);
    return alternate;
}

void registerImageBrushClasses(IKPLClassFactory* factory) {
    // The creation functions above name only class ids, so the factory needs these entries before
    // it can make any of the three classes, which cannot be reached by name from other sources.
    factory->registerClass(CDOMImageBrush::classID(), &CDOMImageBrush::createObject);
    factory->registerClass(CDOMMaskedBrush::classID(), &CDOMMaskedBrush::createObject);
    factory->registerClass(CDOMPDFAlternateImage::classID(), &CDOMPDFAlternateImage::createObject);
}

}  // namespace KPL
