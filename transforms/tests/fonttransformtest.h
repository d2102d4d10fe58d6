// Helpers of the font transform tests: fonts from bytes, glyph runs, the
// bytes of a font's program, and what ttx reads of them.
#pragma once

#include <string>
#include <vector>

#include "domfont.h"
#include "domglyphs.h"
#include "transformtest.h"

namespace TulnOrvo::test {

using Bytes = std::vector<uint8_t>;

KPL::shared_ptr<KPL::IDOMFontOpenType> fontFromBytes(const Bytes& bytes);
// A run of 12 em at (10, 40) with a black fill.
KPL::shared_ptr<KPL::IDOMGlyphs> textRun(const KPL::shared_ptr<KPL::IDOMFont>& font, const std::u16string& text,
                                         const char* indices = "", int32_t faceIndex = 0);
Bytes programOf(const KPL::shared_ptr<KPL::IDOMFont>& font);
// ttx's dump of the tables (ttx -t for each) of the font bytes; fails the test
// when ttx does not read them.
std::string ttxDump(const Bytes& font, const std::vector<std::string>& tables);
// ttx's table list (ttx -l).
std::string ttxList(const Bytes& font);
// A CID-keyed CFF font of the sample program (font DICT fds[g] for glyph g;
// A, B and space on glyphs 1, 2, 3), its OS/2 declaring the code pages given.
KPL::shared_ptr<KPL::IDOMFontOpenType> cidFont(const std::vector<uint8_t>& fds, uint32_t codePages = 0);
// The CFF-flavoured sample font (Nimbus Sans) with another font matrix.
KPL::shared_ptr<KPL::IDOMFontOpenType> cffWithMatrix(const double matrix[6]);
// The font transformed by the transform's font hook through a run on a page.
struct CRunResult {
    bool changed = false;
    KPL::shared_ptr<KPL::IDOMNode> node;
};
CRunResult walkRun(ITransform& t, const KPL::shared_ptr<KPL::IDOMGlyphs>& run);

}  // namespace TulnOrvo::test
