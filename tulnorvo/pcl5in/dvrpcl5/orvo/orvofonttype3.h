// The Type 3 DOM fonts of the bitmap and Intellifont soft fonts: a fresh font
// for each glyph set, and its assembly once the set is complete (the font
// dictionary, then every glyph in code order, a repeated name made unique).
//
// Errors: 2 when a font cannot be made or initialised.
#pragma once

#include <cstdint>
#include <map>

#include "domfonttype3.h"
#include "domglyphs.h"
#include "kplgeometry.h"
#include "kplsession.h"
#include "orvofonts.h"

namespace TulnOrvo {

// The class factory and session of a soft font; error 16 when the factory is
// not a session's.
KPL::shared_ptr<KPL::ISession> pcl5SoftFontSession(KPL::IKPLClassFactory* factory, const char* place);

// A Type 3 DOM font not yet initialised; error 2 when none is made.
KPL::shared_ptr<KPL::IDOMType3Font> pcl5NewType3Font(KPL::IKPLClassFactory* factory, const char* place);

// Initialises the font with "FontMatrix" [1 0 0 1 0 0] and "FontBBox" from the
// box (em units) and adds the glyphs in code order; a glyph whose name was
// used k times before is added as a copy named "<name>.<k>\n". Error 2 when
// the font cannot be initialised.
void pcl5AssembleType3Font(const KPL::shared_ptr<KPL::ISession>& session, KPL::IDOMType3Font& font,
                           const KPL::RectTmpl<double>& box,
                           const std::map<uint16_t, KPL::shared_ptr<KPL::IDOMGlyph>>& glyphs, const char* place);

// The font itself when its DOM font holds its glyphs only once finalised (a
// bitmap, line printer, Intellifont or downloaded TrueType font), else null.
KPL::shared_ptr<IPcl5UnderlyingFont> pcl5FinalisedForGlyphs(const KPL::shared_ptr<IPcl5UnderlyingFont>& font);

// The string for a code's Unicode value; U+0020 for a value that is not a scalar value (or 0, 0xFFFF).
char32_t pcl5SoftFontText(uint32_t unicode);

}  // namespace TulnOrvo
