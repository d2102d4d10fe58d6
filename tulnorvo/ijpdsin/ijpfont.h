// IJPDS fonts: the glyphs a job's font definitions make, in versions by the
// job's font definition serial, so that a page drawn after a character was
// redefined still draws the glyph that was valid when the page was read.
//
// Errors: place "tulnorvo\\ijpdsin\\ijpfont"; 130 "Unknown font type"; 2 for a
// serial no glyph set covers or a Type 3 font that cannot be made; 16 for a
// serial outside the font, and for a font made without factory or with a
// negative serial.
// Threads: none; fonts are used under the parser's lock.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "domfonttype3.h"
#include "ijpraster.h"
#include "kplobject.h"
#include "kplrcobject.h"

namespace TulnOrvo {

struct IJPGlyph {
    uint16_t code = 0, code2 = 0;
    int32_t width = 0, height = 0;
    // The character definition's further value; the character ran over several records.
    int32_t value = 0, continued = 0;
    int32_t xOffset = 0, yOffset = 0, xEscapement = 0, yEscapement = 0;
    KPL::shared_ptr<IRaster> bitmap;
    // The bitmap turned by the font's rotation (quarter turns), made once when the glyph is added.
    KPL::shared_ptr<IRaster> turned;
    int32_t turns = -1;
};

// The glyphs valid over a range of serials: a new set opens when a character is
// redefined or a glyph is added after the glyphs were frozen.
struct IJPGlyphSet {
    int64_t first = 0, last = -1;  // last -1 while open
    int32_t largestWidth = 0, largestHeight = 0;  // the font's when the set opened
    int32_t fontNumber = 0, ripNumber = -1;
    // The set as a Type 3 font, made on first use.
    KPL::shared_ptr<KPL::IDOMType3Font> type3;
};

class IIJPFont : public virtual KPL::IRCObject {
public:
    // Types: 16 and 17 fixed pitch, 32 and 33 proportional; 17 and 33 take two-byte codes.
    static KPL::shared_ptr<IIJPFont> create(uint64_t serial, uint32_t type, int32_t ripNumber, int32_t number,
                                            int32_t xEscapement, int32_t yEscapement, uint32_t rotation);
    static KPL::shared_ptr<IIJPFont> create(uint64_t serial, uint32_t resolutionX, uint32_t resolutionY,
                                            uint32_t type, int32_t ripNumber, int32_t number,
                                            int32_t xEscapement, int32_t yEscapement, uint32_t rotation);
    // A font whose glyph sets can be had as Type 3 fonts of the factory's.
    static KPL::shared_ptr<IIJPFont> create(KPL::IKPLClassFactory* factory, int64_t serial, uint32_t resolutionX,
                                            uint32_t resolutionY, uint32_t type, int32_t ripNumber, int32_t number,
                                            int32_t xEscapement, int32_t yEscapement, uint32_t rotation);
    // The glyph defined at the serial (or before), turned by the font's rotation unless it
    // already carries the bitmap so turned; answers the glyph as kept, so that a
    // caller adding it under many codes turns it once.
    IJPGlyph addGlyph(uint16_t code, uint64_t serial, const IJPGlyph& glyph);
    // The glyph valid at the serial, or null.
    const IJPGlyph* getGlyph(uint16_t code, uint64_t serial) const;
    // The current glyph of the code, or null.
    const IJPGlyph* getGlyph(uint16_t code) const;

    // First and last serial (last -1 while the font is open).
    std::pair<int64_t, int64_t> getSerialRange() const { return {m_firstSerial, m_lastSerial}; }
    // The glyph set valid at the serial: error 16 outside the font, 2 when no set covers it.
    const IJPGlyphSet& glyphSetAt(int64_t serial) const;
    // The glyph set valid at the serial as a Type 3 font of the codes it holds,
    // each glyph its unturned bitmap as a mask, in dots, y up; the font's box is
    // [0 0 W H] of the set's largest sizes. Made once per set. Errors as
    // glyphSetAt, and 2 when the font has no factory or the font cannot be made.
    KPL::shared_ptr<KPL::IDOMType3Font> getType3Font(int64_t serial);
    // Whether a character was defined at exactly the serial, in the oldest set covering it.
    bool definedAt(int64_t serial) const;
    // Closes the font and its newest set before the serial.
    void endAt(int64_t serial);
    // Glyphs added after this open a new set.
    void freezeGlyphs() { m_frozen = true; }
    bool frozen() const { return m_frozen; }
    const std::vector<IJPGlyphSet>& glyphSets() const { return m_sets; }
    // Smallest and largest glyph width and height seen (0 until the first glyph).
    int16_t smallestWidth() const { return m_minWidth; }
    int16_t smallestHeight() const { return m_minHeight; }
    int16_t largestWidth() const { return m_maxWidth; }
    int16_t largestHeight() const { return m_maxHeight; }
    uint32_t resolutionX() const { return m_resolutionX; }
    uint32_t resolutionY() const { return m_resolutionY; }
    int32_t ripNumber() const { return m_ripNumber; }
    int32_t number() const { return m_number; }

    uint64_t firstSerial() const { return m_firstSerial; }
    uint32_t type() const { return m_type; }
    uint32_t rotation() const { return m_rotation; }
    int32_t xEscapement() const { return m_xEscapement; }
    int32_t yEscapement() const { return m_yEscapement; }
    // Bytes per code; error 130 "Unknown font type" for a type of neither width.
    uint32_t codeBytes() const;
    bool proportional() const { return m_type == 32 || m_type == 33; }

private:
    struct Version {
        uint32_t set = 0;    // index of the glyph set it was added in
        uint64_t serial = 0;  // the serial it was defined at
        IJPGlyph glyph;
    };
    const IJPGlyphSet* coveringSet(int64_t serial) const;
    KPL::shared_ptr<KPL::IDOMType3Font> buildType3Font(uint32_t set);
    void openGlyphSet(uint64_t serial);

    KPL::shared_ptr<KPL::IKPLClassFactory> m_root;
    uint64_t m_firstSerial = 0;
    int64_t m_lastSerial = -1;
    int16_t m_minWidth = 0, m_minHeight = 0, m_maxWidth = 0, m_maxHeight = 0;
    uint32_t m_resolutionX = 0, m_resolutionY = 0;
    std::vector<IJPGlyphSet> m_sets;
    bool m_frozen = false;
    uint32_t m_type = 0;
    int32_t m_ripNumber = -1;
    int32_t m_number = 0;
    int32_t m_xEscapement = 0;
    int32_t m_yEscapement = 0;
    uint32_t m_rotation = 0;
    // The glyph map: each code's glyphs, oldest first; the last is the current one.
    // A set's glyphs are the versions added up to it, not copies: copying every
    // glyph into each set grows with the square of a job's redefinitions.
    std::map<uint16_t, std::vector<Version>> m_glyphs;
};

// The bitmap turned by quarter turns clockwise (0 to 3), its resolutions exchanged
// with its sides; the same raster for 0.
KPL::shared_ptr<IRaster> ijpRotated(const KPL::shared_ptr<IRaster>& bitmap, uint32_t quarterTurns);

}  // namespace TulnOrvo
