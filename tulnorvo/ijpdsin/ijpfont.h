// IJPDS fonts: the glyphs a job's font definitions make, in versions by the
// job's font definition serial, so that a page drawn after a character was
// redefined still draws the glyph that was valid when the page was read.
//
// Errors: place "tulnorvo\\ijpdsin\\ijpfont"; 130 "Unknown font type".
// Threads: none; fonts are used under the parser's lock.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "ijpraster.h"
#include "kplobject.h"
#include "kplrcobject.h"

namespace TulnOrvo {

struct IJPGlyph {
    uint16_t code = 0;
    int32_t width = 0, height = 0;
    int32_t xOffset = 0, yOffset = 0, xEscapement = 0, yEscapement = 0;
    KPL::shared_ptr<IRaster> bitmap;
    // The bitmap turned by the font's rotation (quarter turns), made once when the glyph is added.
    KPL::shared_ptr<IRaster> turned;
    int32_t turns = -1;
};

class IIJPFont : public virtual KPL::IRCObject {
public:
    // Types: 16 and 17 fixed pitch, 32 and 33 proportional; 17 and 33 take two-byte codes.
    static KPL::shared_ptr<IIJPFont> create(uint64_t serial, uint32_t type, int32_t ripNumber, int32_t number,
                                            int32_t xEscapement, int32_t yEscapement, uint32_t rotation);
    // The glyph defined at the serial (or before), turned by the font's rotation unless it
    // already carries the bitmap so turned; answers the glyph as kept, so that a
    // caller adding it under many codes turns it once.
    IJPGlyph addGlyph(uint16_t code, uint64_t serial, const IJPGlyph& glyph);
    // The glyph valid at the serial, or null.
    const IJPGlyph* getGlyph(uint16_t code, uint64_t serial) const;

    uint64_t firstSerial() const { return m_firstSerial; }
    uint32_t type() const { return m_type; }
    uint32_t rotation() const { return m_rotation; }
    int32_t xEscapement() const { return m_xEscapement; }
    int32_t yEscapement() const { return m_yEscapement; }
    // Bytes per code; error 130 "Unknown font type" for a type of neither width.
    uint32_t codeBytes() const;
    bool proportional() const { return m_type == 32 || m_type == 33; }

private:
    uint64_t m_firstSerial = 0;
    uint32_t m_type = 0;
    int32_t m_ripNumber = -1;
    int32_t m_number = 0;
    int32_t m_xEscapement = 0;
    int32_t m_yEscapement = 0;
    uint32_t m_rotation = 0;
    std::map<uint16_t, std::vector<std::pair<uint64_t, IJPGlyph>>> m_glyphs;
};

// The bitmap turned by quarter turns clockwise (0 to 3), its resolutions exchanged
// with its sides; the same raster for 0.
KPL::shared_ptr<IRaster> ijpRotated(const KPL::shared_ptr<IRaster>& bitmap, uint32_t quarterTurns);

}  // namespace TulnOrvo
