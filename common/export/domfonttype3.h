// The DOM Type 3 font: a PDF/PostScript font dictionary and glyph procedures,
// each a DOM glyph node (IDOMGlyph) whose content draws the glyph.
//
// Glyphs are found by name, by glyph ID and by code point (the last two with
// caches trusted while their glyph still matches). The font hashes by
// identity: a unique ID (new with every init) and a count of glyph-set
// changes, so two fonts hash alike only as the same font in the same glyph
// state. Its font program is PostScript that leaves the dictionary extended
// with FontType 3, InternalFont (this object), OrigFontMatrix and a
// BuildGlyph calling dombuildglyph.
//
// Threads: the operations take the font's recursive lock. Errors (place
// "dom\\domfonttype3"): 507 for a glyph not found, 506 for a glyph without
// name, 511 for a font without dictionary or bounds, 99 for font sources.
#pragma once

#include <cstdint>

#include "domglyphs.h"
#include "kplvector.h"

namespace TulnOrvo {
class IPDFDictionary;
}

namespace KPL {

class IKPLTempStore;

class IDOMType3Font : public IDOMFont {
public:
    class Data : public CClassParams {
    public:
        shared_ptr<TulnOrvo::IPDFDictionary> fontDictionary;
        shared_ptr<IKPLTempStore> tempStore;
        IKPLClassFactory* factory = nullptr;  // not owned
    };

    virtual uint64_t getUniqueID() const = 0;
    virtual bool hasGlyphWithID(uint16_t glyph) = 0;
    virtual bool hasGlyphForCodePoint(uint32_t code) = 0;
    virtual bool hasGlyphNamed(const KPLSysString& name) = 0;
    // Error 507 "Glyph ID %u", "Code Point %u" or the name when there is none.
    virtual shared_ptr<IDOMGlyph> getGlyphByID(uint16_t glyph) = 0;
    virtual shared_ptr<IDOMGlyph> getGlyphByCodePoint(uint32_t code) = 0;
    virtual shared_ptr<IDOMGlyph> getGlyphByName(const KPLSysString& name) = 0;
    // Every glyph in name order.
    virtual CKPLVector<shared_ptr<IDOMGlyph>> getGlyphs() = 0;
    virtual void clearGlyphs() = 0;
    // Stores the glyph under its name (replacing one of that name). Error 16
    // for null, 506 for a glyph without name.
    virtual void addGlyph(const shared_ptr<IDOMGlyph>& glyph) = 0;
    // The FontBBox (dictionary units), else the union of the glyphs' boxes
    // times 1000. Error 511 without dictionary or bounds.
    virtual RectTmpl<double> getBounds() = 0;
    // Error 511 "Missing Type 3 Font Dictionary" without one.
    virtual shared_ptr<TulnOrvo::IPDFDictionary> getFontDictionary() const = 0;
    // Empty when not found.
    virtual shared_ptr<IDOMGlyph> findGlyphByID(uint16_t glyph) = 0;
    virtual shared_ptr<IDOMGlyph> findGlyphByCodePoint(uint32_t code) = 0;
    virtual shared_ptr<IDOMGlyph> findGlyphByName(const KPLSysString& name) = 0;
};

}  // namespace KPL
