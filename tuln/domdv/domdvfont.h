// The interface every domdv font answers to the text code: the DOM font that
// draws its glyphs, the mapping of shown characters to glyph ids and text,
// widths and the matrix from glyph space to text space. The device keeps one
// per font identity (and shares equal ones by their hash); the page builder
// holds its current one.
//
// Threads: the interpreter thread of one device; no locks.
#pragma once

#include <cstdint>

#include "domfont.h"
#include "domglyphs.h"
#include "kplgeometry.h"
#include "kplrcobject.h"
#include "kplvector.h"

struct VmContext;
struct FontRec;

namespace TulnOrvo {

// The ToUnicode map registered for a font identity.
class IDomDvToUnicode;

// One shown character as the device sees it.
struct CCharacterDetails {
    uint16_t selector = 0;   // simple fonts: the character code (0-255); Type 0 fonts: the CID
    bool codeValid = false;  // code below is the one to look ToUnicode up by
    uint32_t code = 0;       // the character code as the string held it (big-endian bytes)
    float dx = 0, dy = 0;    // displacement added after the character, device space
};

class IDomDvFont : public virtual KPL::IRCObject {
public:
    ~IDomDvFont() override = default;
    // The DOM font's own hash, then the code mapping, then what the class adds;
    // error 2 when the font has no DOM font or it gives no hash.
    virtual uint64_t computeHash() = 0;
    // Error 2 when none was made.
    virtual KPL::shared_ptr<KPL::IDOMFont> getDOMFont() = 0;
    // Glyph space to text space.
    virtual KPL::CTransformMatrix<double> getFontMatrix() const = 0;
    virtual double getHorizontalScale() const = 0;
    virtual void setToUnicode(const KPL::shared_ptr<IDomDvToUnicode>& toUnicode) = 0;
    // Null when the font has none.
    virtual KPL::shared_ptr<IDomDvToUnicode> getToUnicode() const = 0;
    // One shown character of the interpreter font to its text (possibly empty
    // or several code points) and DOM glyph id (-1: none).
    virtual void mapCharacter(VmContext* ctx, FontRec* font, const CCharacterDetails& character,
                              KPL::CKPLVector<uint32_t, 5>& text, int32_t& glyphId) = 0;
    // Advance of a code in em; own is false when a width the document gave
    // replaced the font's own.
    virtual float getCharWidth(uint32_t code, bool& own) = 0;
    // 0xFFFFFFFF: not remapped.
    virtual uint32_t getRemappedGlyphId(uint32_t cid) const = 0;
};

class IDomDvType3Font : public IDomDvFont {
public:
    // The glyph one capture painted, under every code whose Encoding names it.
    virtual void addCapturedGlyph(KPL::IDOMGlyph::Data& record, const KPL::shared_ptr<KPL::IDOMNode>& content) = 0;
    // Whether the glyph of the code paints its own colours; error 17 past the Encoding.
    virtual bool isColouredGlyph(uint32_t code) const = 0;
};

}  // namespace TulnOrvo
