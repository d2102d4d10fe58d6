// Glyph runs and single glyphs: attributes, cached bounds, creation and the
// structural hash of a run.
#include <cstring>

#include "dombrush.h"
#include "domfont.h"
#include "domglyphsimpl.h"
#include "domtarget.h"
#include "dompath.h"
#include "domutil.h"
#include "fontlibrary.h"
#include "glyphsclusters.h"

namespace KPL {

namespace {
// Glyph runs and single glyphs are built the same way: a static create passes a Data record to the
// class factory, and init copies that record into the new node. A run then serves its attributes
// from the record under its own lock, and turns to the font library for what needs font data, such
// as the ink box, the flattened glyph records and a face's glyph count. The box stays cached until
// a geometry setter marks it stale. The font calls need the factory that createObject stores in
// the node, and a run without one throws. A single glyph has neither lock nor factory and takes
// its bounds from its children.
constexpr const char* kPlace = "dom\\domglyphs";
// Location reported by the static create and by hasAllGlyphs; the run's other errors in this code
// carry kPlace.
constexpr const char* kUtilPlace = "dom\\domglyphsutil";

// The caller passes the line, because __LINE__ written here would name this helper in every error.
[[noreturn]] void refuse(int line) { throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, line); }

// The lines the run's setters report their errors at (error texts carry them).
constexpr int kStyleSimulationsLine = 241, kOpacityLine = 272, kBlendModeLine = 285, kLanguageLine = 297;

// Gate for a whole record in init. The comparison emSize >= 0 is false for NaN, so NaN is refused
// as well as negative sizes, while 0 passes. The unsigned cast folds two range tests into one: -1
// becomes 4294967295 and fails, 0 to 3 pass. A null font is not refused here; getFont reports it
// when the font is asked for.
bool acceptable(const IDOMGlyphs::Data& d) {
    return d.emSize >= 0 && uint32_t(d.styleSimulations) <= 3 && isUnitInterval(d.opacity) &&
           d.blendMode <= kDOMBlendModeMax;
}
}  // namespace

// --- Creation ------------------------------------------------------------------------

shared_ptr<IDOMGlyphs> IDOMGlyphs::create(IKPLClassFactory* factory, const KPLString& unicodeString, double emSize,
                                          const PointTmpl<double>& origin, const shared_ptr<IDOMBrush>& fill,
                                          const shared_ptr<IDOMFont>& font, int32_t fontIndex,
                                          int32_t styleSimulations, const CTransformMatrix<double>& renderTransform,
                                          const shared_ptr<IDOMPathGeometry>& clip, float opacity) {
    // The font is required on this path, although init accepts a record without one. Fill and clip
    // are not checked.
    if (!factory || !font) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kUtilPlace, __LINE__);
    // Fields with no matching parameter, such as blendMode, bidiLevel and indices, keep the values
    // a new Data starts with.
    Data d;
    d.unicodeString = unicodeString;
    d.emSize = emSize;
    d.origin = origin;
    d.fill = fill;
    d.font = font;
    d.fontIndex = fontIndex;
    d.styleSimulations = styleSimulations;
    d.renderTransform = renderTransform;
    d.clip = clip;
    d.opacity = opacity;
    // The record is a local passed by address; init copies it, so the node keeps no pointer to d.
    shared_ptr<IDOMGlyphs> glyphs = createInstance<IDOMGlyphs>(factory, CDOMGlyphs::classID(), &d);
    if (!glyphs) throwKPLError(KPL_ERR_DOM_CREATE, kUtilPlace, __LINE__);
    return glyphs;
}

// The node is made as CDOMNodeSingle around this class, and the record is ignored at this stage
// because init reads it. The factory is stored as a raw pointer, so it has to outlive the run,
// which uses it later for bounds and glyph records.
shared_ptr<IKPLObject> CDOMGlyphs::createObject(const CClassParams*, IKPLClassFactory* factory) {
    shared_ptr<CDOMNodeSingle<CDOMGlyphs>> node = makeObject<CDOMNodeSingle<CDOMGlyphs>>();
    node->m_factory = factory;
    return node;
}

// A record of another class fails the cast and a bad one fails acceptable, both before the lock is
// taken, so a refused record leaves the run as it was. Bounds are dropped because a repeated init
// may replace text, font or size.
bool CDOMGlyphs::init(const CClassParams& record) {
    const auto* d = dynamic_cast<const Data*>(&record);
    if (!d || !acceptable(*d)) return false;
    CKPLLock lock(m_lock);
    m_data = *d;
    dropBounds();
    return true;
}

// The copy is made from a snapshot and goes through the factory, so the lock is not held while the
// new node is built. Shared pointers in the record are copied as pointers: both runs then refer to
// the same font, brushes and clip. The cached box is not carried over, and the copy computes its
// own.
bool CDOMGlyphs::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    if (!factory) return false;
    const Data d = record();
    factory->createInstance(out, classID(), &d);
    return bool(out);
}

IDOMGlyphs::Data CDOMGlyphs::record() const {
    CKPLLock lock(m_lock);
    return m_data;
}

// The cache holds the box before clip and transform, so one stored value serves all four flag
// combinations. The lock stays held while the library reads this run, so getters called from there
// enter m_lock again on the same thread; it must allow that.
RectTmpl<double> CDOMGlyphs::getBounds(bool transformed, bool clipped) const {
    CKPLLock lock(m_lock);
    // A negative size means stale. A box of width 0 counts as cached and is not computed again.
    if (m_bounds.width < 0 || m_bounds.height < 0) {
        if (!m_factory) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        m_bounds = IFontLibrary::create(m_factory)->getGlyphsBounds(*this, false, false);
    }
    RectTmpl<double> r = m_bounds;
    // The clip is applied before the render transform, since its box is intersected with the
    // untransformed run. Swapping the two steps would compare boxes in different coordinates: with
    // a scale of 2, a run box 0..10 and a clip 0..5 give 0..10, whereas transforming first would
    // give 0..5.
    if (clipped && m_data.clip) {
        RectTmpl<double> c = RectTmpl<double>::emptyRect();
        m_data.clip->getBounds(c, true);
        r.intersect(c);
    }
    if (transformed) m_data.renderTransform.transformRect(r);
    return normalizedRect(r);
}

// No lock is taken here; the library reads the run through its public getters, which lock one by
// one.
void CDOMGlyphs::getGlyphs(DOMGlyphDataVector& records) const {
    if (!m_factory) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    IFontLibrary::create(m_factory)->makeFlattenedGlyphsFromNode(*this, records);
}

// --- Accessors -------------------------------------------------------------------------

#define GLYPHS_GET(Type, Name, expr) KPL_LOCKED_GET(CDOMGlyphs, Type, Name, expr)
// Setters that change the run's geometry drop the cached bounds.
#define GLYPHS_SET_GEOMETRY(ParamType, Name, field) \
    void CDOMGlyphs::Name(ParamType value) {         \
        CKPLLock lock(m_lock);                       \
        field = value;                               \
        dropBounds();                                \
    }

// Setters made with GLYPHS_SET_GEOMETRY mark the box stale, those made with KPL_LOCKED_SET leave
// it alone; a new attribute that moves or resizes ink belongs to the first kind. getOpacity
// reports 0 while the run is invisible but keeps the stored value: with 0.5 stored,
// setInvisible(true) yields 0, and setInvisible(false) yields 0.5 again.
GLYPHS_GET(uint8_t, getBidiLevel, m_data.bidiLevel)
GLYPHS_SET_GEOMETRY(uint8_t, setBidiLevel, m_data.bidiLevel)
GLYPHS_GET(KPLSysString, getCaretStops, m_data.caretStops)
KPL_LOCKED_SET(CDOMGlyphs, const KPLSysString&, setCaretStops, m_data.caretStops)
GLYPHS_GET(KPLString, getDeviceFontName, m_data.deviceFontName)
KPL_LOCKED_SET(CDOMGlyphs, const KPLString&, setDeviceFontName, m_data.deviceFontName)
GLYPHS_GET(double, getFontRenderingEmSize, m_data.emSize)
GLYPHS_GET(int32_t, getFontIndex, m_data.fontIndex)
GLYPHS_SET_GEOMETRY(int32_t, setFontIndex, m_data.fontIndex)
GLYPHS_GET(double, getOriginX, m_data.origin.x)
GLYPHS_SET_GEOMETRY(double, setOriginX, m_data.origin.x)
GLYPHS_GET(double, getOriginY, m_data.origin.y)
GLYPHS_SET_GEOMETRY(double, setOriginY, m_data.origin.y)
GLYPHS_GET(uint8_t, getIsSideways, m_data.sideways)
GLYPHS_SET_GEOMETRY(uint8_t, setIsSideways, m_data.sideways)
GLYPHS_GET(KPLSysString, getIndices, m_data.indices)
GLYPHS_SET_GEOMETRY(const KPLSysString&, setIndices, m_data.indices)
GLYPHS_GET(KPLString, getUnicodeString, m_data.unicodeString)
GLYPHS_SET_GEOMETRY(const KPLString&, setUnicodeString, m_data.unicodeString)
GLYPHS_GET(int32_t, getStyleSimulations, m_data.styleSimulations)
GLYPHS_GET(CTransformMatrix<double>, getTransform, m_data.renderTransform)
GLYPHS_SET_GEOMETRY(const CTransformMatrix<double>&, setTransform, m_data.renderTransform)
GLYPHS_GET(float, getOpacity, m_data.invisible ? 0.0f : m_data.opacity)
GLYPHS_GET(int32_t, getBlendMode, m_data.blendMode)
GLYPHS_GET(shared_ptr<IDOMTarget>, getLinkTarget, m_data.linkTarget)
KPL_LOCKED_SET(CDOMGlyphs, const shared_ptr<IDOMTarget>&, setLinkTarget, m_data.linkTarget)
GLYPHS_GET(KPLString, getLanguage, m_data.language)
GLYPHS_GET(shared_ptr<IDOMBrush>, getOpacityMask, m_data.opacityMask)
KPL_LOCKED_SET(CDOMGlyphs, const shared_ptr<IDOMBrush>&, setOpacityMask, m_data.opacityMask)
GLYPHS_GET(shared_ptr<IDOMPathGeometry>, getClip, m_data.clip)
GLYPHS_SET_GEOMETRY(const shared_ptr<IDOMPathGeometry>&, setClip, m_data.clip)
GLYPHS_GET(shared_ptr<IDOMBrush>, getFill, m_data.fill)
KPL_LOCKED_SET(CDOMGlyphs, const shared_ptr<IDOMBrush>&, setFill, m_data.fill)
GLYPHS_GET(bool, isUnpainted, m_data.unpainted != 0)
KPL_LOCKED_SET(CDOMGlyphs, bool, setUnpainted, m_data.unpainted)
GLYPHS_GET(bool, isInvisible, m_data.invisible != 0)
KPL_LOCKED_SET(CDOMGlyphs, bool, setInvisible, m_data.invisible)
GLYPHS_GET(bool, getOverprint, m_data.overprint != 0)
KPL_LOCKED_SET(CDOMGlyphs, bool, setOverprint, m_data.overprint)
GLYPHS_GET(bool, getOverprintMode, m_data.overprintMode != 0)
KPL_LOCKED_SET(CDOMGlyphs, bool, setOverprintMode, m_data.overprintMode)
GLYPHS_GET(bool, isTextPath, m_data.textPath != 0)
KPL_LOCKED_SET(CDOMGlyphs, bool, setTextPath, m_data.textPath)
GLYPHS_GET(bool, isInCharPathGroup, m_data.inCharPathGroup != 0)
KPL_LOCKED_SET(CDOMGlyphs, bool, setInCharPathGroup, m_data.inCharPathGroup)

void CDOMGlyphs::setFontRenderingEmSize(double emSize) {
    // Written as a negated comparison so that NaN is refused too; emSize < 0 would let it through.
    if (!(emSize >= 0)) refuse(__LINE__);
    CKPLLock lock(m_lock);
    m_data.emSize = emSize;
    dropBounds();
}

shared_ptr<IDOMFont> CDOMGlyphs::getFont() const {
    CKPLLock lock(m_lock);
    // A run can exist without a font, because init accepts one. Callers therefore get an exception
    // here and need no null test of their own.
    if (!m_data.font) throwKPLErrorWithMessage(KPL_ERR_INVALID_GLYPHS, kPlace, __LINE__, "IDOMGlyphs node has NULL font");
    return m_data.font;
}

void CDOMGlyphs::setFont(const shared_ptr<IDOMFont>& font) {
    if (!font) refuse(__LINE__);
    CKPLLock lock(m_lock);
    m_data.font = font;
    dropBounds();
}

void CDOMGlyphs::setStyleSimulations(int32_t simulations) {
    // The cast makes negative values large, so one comparison covers both ends of 0..3.
    if (uint32_t(simulations) > 3) refuse(kStyleSimulationsLine);
    CKPLLock lock(m_lock);
    m_data.styleSimulations = simulations;
    dropBounds();
}

void CDOMGlyphs::setOpacity(float opacity) {
    if (opacity < 0.0f || opacity > 1.0f) refuse(kOpacityLine);
    CKPLLock lock(m_lock);
    m_data.opacity = opacity;
}

void CDOMGlyphs::setBlendMode(int32_t mode) {
    if (mode > kDOMBlendModeMax) refuse(kBlendModeLine);
    CKPLLock lock(m_lock);
    m_data.blendMode = mode;
}

void CDOMGlyphs::setLanguage(const KPLString& language) {
    // An empty language can't be set, so a language once given can be replaced but not cleared
    // through this setter.
    if (language.empty()) refuse(kLanguageLine);
    CKPLLock lock(m_lock);
    m_data.language = language;
}

shared_ptr<IGlyphsClusters> CDOMGlyphs::getClusters() const {
    KPLString text;
    KPLSysString indices;
    {
        // Text and indices are copied under one lock so that they belong together; two separate
        // getter calls could straddle a change by another thread. Parsing into clusters happens
        // after the lock is released.
        CKPLLock lock(m_lock);
        text = m_data.unicodeString;
        indices = m_data.indices;
    }
    shared_ptr<IGlyphsClusters> clusters;
    IGlyphsClusters::create(clusters, text, indices);
    return clusters;
}

void CDOMGlyphs::setFromClusters(const shared_ptr<IGlyphsClusters>& clusters) {
    if (!clusters) refuse(__LINE__);
    KPLString text;
    KPLSysString indices;
    // The clusters are read before the lock is taken, and both strings are then stored in one
    // step, so no reader sees new text with old indices.
    clusters->getUnicodeStringAndIndices(text, indices);
    CKPLLock lock(m_lock);
    m_data.unicodeString = text;
    m_data.indices = indices;
    dropBounds();
}

// Tests the run's glyph indices against the glyph count of its face. The cheap exits come first,
// then the run is flattened and each record compared.
bool CDOMGlyphs::hasAllGlyphs() const {
    if (!m_factory)
        throwKPLErrorWithMessage(KPL_ERR_GENERAL, kUtilPlace, __LINE__, "Bad internal state of glyphs node");
    shared_ptr<IDOMFontOpenType> font = objectCast<IDOMFontOpenType>(getFont());
    // Fonts that are not OpenType, and those in CFF format, are reported as complete without
    // looking at any glyph.
    if (!font || font->getFontFormat() == eFontFormatCFF) return true;
    shared_ptr<IFontLibrary> library = IFontLibrary::create(m_factory);
    shared_ptr<IDOMFontSource> source = font->getFontSource();
    const uint32_t face = uint32_t(getFontIndex());
    const uint16_t count = library->getNumGlyphs(source, face);
    DOMGlyphDataVector records;
    try {
        getGlyphs(records);
    } catch (const IKPLError& e) {
        // A glyph the face cannot load is one the font does not have.
        if (e.getErrorCode() == KPL_ERR_FONT_PROCESSING) return false;
        // Other errors go on to the caller unchanged, so false is kept for glyphs the font lacks.
        throw;
    }
    // Indices start at 0, so a face with 100 glyphs has 0 to 99 and index 100 fails. A run that
    // yields no records passes.
    for (const IDOMGlyph::Data& g : records)
        if (g.glyphIndex >= count) return false;
    return true;
}

// The intent is reached through a helper that takes the node, not through m_data, and the lock is
// held around that call.
int32_t CDOMGlyphs::getRenderingIntent() const {
    CKPLLock lock(m_lock);
    return getNodeRenderingIntent(this);
}
void CDOMGlyphs::setRenderingIntent(int32_t intent) {
    CKPLLock lock(m_lock);
    setRenderingIntentProperty(this, intent);
}
int32_t CDOMGlyphs::getBlackPointCompensation() const { return getNodeBlackPointCompensation(this); }
void CDOMGlyphs::setBlackPointCompensation(int32_t value) { setNodeBlackPointCompensation(this, value); }

// --- Single glyphs -----------------------------------------------------------------------

shared_ptr<IDOMGlyph> IDOMGlyph::create(IKPLClassFactory* factory, const Data& record) {
    if (!factory) throwKPLError(KPL_ERR_BAD_ARGUMENTS, "dom\\domglyph", __LINE__);
    shared_ptr<IDOMGlyph> glyph = createInstance<IDOMGlyph>(factory, CDOMGlyph::classID(), &record);
    if (!glyph) throwKPLError(KPL_ERR_DOM_CREATE, "dom\\domglyph", __LINE__);
    return glyph;
}

// Packs its arguments into a record and hands over to the overload above, so the null checks and
// error codes exist once.
shared_ptr<IDOMGlyph> IDOMGlyph::create(IKPLClassFactory* factory, bool isAdjusted, double advance, double advanceY,
                                        double uOffset, double vOffset, const U32String& unicode,
                                        uint16_t glyphIndex, const shared_ptr<IDOMGlyphName>& glyphName,
                                        const RectTmpl<double>& bounds, bool metricsFlag, double fontAdvance) {
    Data d;
    d.isAdjusted = isAdjusted;
    d.advance = advance;
    d.advanceY = advanceY;
    d.uOffset = uOffset;
    d.vOffset = vOffset;
    d.unicode = unicode;
    d.glyphIndex = glyphIndex;
    d.glyphName = glyphName;
    d.bounds = bounds;
    d.metricsFlag = metricsFlag;
    d.fontAdvance = fontAdvance;
    return create(factory, d);
}

// The factory is not kept, since nothing a single glyph does later needs the font library.
shared_ptr<IKPLObject> CDOMGlyph::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CDOMNodeSingle<CDOMGlyph>>();
}

// Only the record's type is checked; its values are taken as they come.
bool CDOMGlyph::init(const CClassParams& record) {
    const auto* d = dynamic_cast<const Data*>(&record);
    if (!d) return false;
    m_data = *d;
    return true;
}

bool CDOMGlyph::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    if (!factory) return false;
    factory->createInstance(out, classID(), &m_data);
    return bool(out);
}

// Both flags are ignored. The box stored in the record is a separate value, returned by getBox.
RectTmpl<double> CDOMGlyph::getBounds(bool, bool) const { return getChildrenBounds(this); }

}  // namespace KPL
