// The font library: the one place through which the SDK reads glyph data out
// of DOM fonts (outlines, metrics, bitmaps, names, Unicode mapping) over
// FreeType, with a bounded cache of opened faces and interned glyph names.
//
// One library per class factory (its shared instance). Any thread may call
// any operation: every FreeType call of every face runs under the library's
// FreeType lock; faces cache their per-glyph results, so a repeated request
// neither enters FreeType nor takes that lock.
//
// Operations that take a (font source, face index) find the face first: the
// same source (by structural hash) and index share one face. Errors (place
// "common\\libfont\\fontlibrary"): 16 without source, 2402 for a source that
// cannot be hashed and is no Type 3 font or a font FreeType refuses, 2 when
// FreeType is unavailable; 508 and 19 for bad glyph runs.
#pragma once

#include <cstdint>

#include "domglyphs.h"
#include "kplbuffer.h"
#include "kplerror.h"
#include "kplgeometry.h"
#include "kplobject.h"

namespace KPL {

class IDOMFontSource;
class IDOMPathNode;

// A monochrome glyph bitmap: rows top first, 1 bit per pixel, most
// significant bit leftmost, (data size / rows) bytes a row.
struct CGlyphBitmap {
    CKPLBuffer data;
    int32_t left = 0;  // pixels from the origin to the bitmap's left edge
    int32_t top = 0;   // pixels from the baseline up to the top row
    uint32_t width = 0;
    uint32_t rows = 0;
};

class IFontLibrary : public virtual IKPLObject {
public:
    static constexpr CClassID classID{0x4F52564F, 0x464F4E54, 0x4C494231, 0x8E2D3A17};

    // The factory's shared library. Error 16 without factory, 2 when the
    // factory has none (registerFontLibrary was not called on it).
    static shared_ptr<IFontLibrary> create(IKPLClassFactory* factory);

    // Empties the face cache (faces still held live on).
    virtual void flushCaches() = 0;
    // One record per glyph of the run, in Indices order.
    virtual void makeFlattenedGlyphsFromNode(const IDOMGlyphs& glyphs, DOMGlyphDataVector& records) = 0;
    // The ink bounds of a run, optionally clipped and transformed.
    virtual RectTmpl<double> getGlyphsBounds(const IDOMGlyphs& glyphs, bool applyTransform, bool applyClip) = 0;
    // Refuses a bad run before its node is made (error 508 or 19).
    virtual void validateGlyphs(const IDOMGlyphs::Data& glyphsData) = 0;

    virtual uint32_t getUnitsPerEm(const shared_ptr<IDOMFontSource>& source, uint32_t index) = 0;
    virtual uint16_t getNumGlyphs(const shared_ptr<IDOMFontSource>& source, uint32_t index) = 0;
    // Font units: (xMin, yMin, xMax - xMin, yMax - yMin).
    virtual void getFontBBox(RectTmpl<int32_t>& box, const shared_ptr<IDOMFontSource>& source, uint32_t index) = 0;
    virtual int32_t getLineHeight(const shared_ptr<IDOMFontSource>& source, uint32_t index) = 0;
    virtual void getAscentDescent(const shared_ptr<IDOMFontSource>& source, uint32_t index, int32_t& ascent,
                                  int32_t& descent) = 0;
    // Horizontal placement of one glyph.
    virtual void getGlyphMetrics(const shared_ptr<IDOMFontSource>& source, uint32_t index, uint16_t glyph,
                                 IDOMGlyph::Data& record) = 0;
    // The outline as a shared path node in em units, y upwards, fill rule
    // non-zero; callers must not change it.
    virtual void getGlyphOutline(shared_ptr<IDOMPathNode>& path, const shared_ptr<IDOMFontSource>& source,
                                 uint32_t index, uint16_t glyph) = 0;
    virtual const CGlyphBitmap& getGlyphBitmap(const shared_ptr<IDOMFontSource>& source, uint32_t index,
                                               uint16_t glyph, double pixelsX, double pixelsY, double embolden,
                                               CGlyphBitmap& bitmap) = 0;
    virtual bool hasGlyphNames(const shared_ptr<IDOMFontSource>& source, uint32_t index) = 0;
    virtual void getFaceNames(const shared_ptr<IDOMFontSource>& source, KPLSysString& postScriptName,
                              KPLSysString& fullName, uint32_t index) = 0;
    // 0 when the font has no glyph for the value. A Type 3 font is its own
    // source; any other font is replaced by its font source.
    virtual uint16_t getGlyphIndexForUnicode(const shared_ptr<IDOMFont>& font, uint32_t index, uint32_t code) = 0;
    // The one shared object of the name.
    virtual shared_ptr<IDOMGlyphName> getGlyphName(const KPLSysString& name) = 0;
    // Whether the glyph loads with hinting.
    virtual bool canHintGlyph(const shared_ptr<IDOMFontSource>& source, uint32_t index, uint16_t glyph) = 0;
};

inline shared_ptr<IFontLibrary> IFontLibrary::create(IKPLClassFactory* factory) {
    if (!factory) throwKPLError(KPL_ERR_BAD_ARGUMENTS, "common\\libfont\\fontlibrary", __LINE__);
    shared_ptr<IKPLObject> shared;
    factory->getSharedInstance(shared, classID);
    shared_ptr<IFontLibrary> library = objectCast<IFontLibrary>(std::move(shared));
    if (!library) throwKPLError(KPL_ERR_UNDEFINED, "common\\libfont\\fontlibrary", __LINE__);
    return library;
}

// Registers the font library as a shared class of the factory.
void registerFontLibrary(IKPLClassFactory* factory);

}  // namespace KPL
