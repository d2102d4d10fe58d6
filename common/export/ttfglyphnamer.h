// The TrueType glyph namer: a TrueType font without glyph names is rebuilt
// with a version 2.0 'post' table: glyph 0 ".notdef", every glyph a code
// reaches named after the lowest such code (standard glyph-list name, else
// "uniXXXX"), every other glyph "vdxg<index>". Only hhea, hmtx, name, cvt,
// fpgm, prep, glyf, loca, OS/2, vhea, vmtx, head, maxp and cmap are carried
// over, so glyph indices and metrics stay as they were; a collection face
// becomes a single font (face 0). Left alone: CFF-flavoured fonts, fonts
// with names, symbol fonts (Panose family 5), CJK fonts (by their OS/2
// Unicode ranges), fonts of more than 32,418 glyphs, and CIDFontType 2 fonts
// whose glyph 0 draws something. A font whose tables cannot be rebuilt
// (a missing required table, or head, maxp, cmap or post that does not
// parse) comes back unchanged. Each font (and face) is looked at once.
//
// Threads: one walk at a time. Errors (place "transforms\\ttfglyphnamer"):
// 15 an abort; 16 an empty root object or font; 2 no font library, a table
// that cannot be read whole; 2402 a missing or unparsable OS/2 or maxp;
// 11 the rebuilt font cannot be read back; 504 it cannot be made a font.
#pragma once

#include "transform.h"

namespace TulnOrvo {

class ITulnOrvo;

class ITrueTypeGlyphNamerTransform : public ITransform {
public:
    static KPL::shared_ptr<ITrueTypeGlyphNamerTransform> create(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                                const KPL::shared_ptr<IAbort>& abort);
};

}  // namespace TulnOrvo
