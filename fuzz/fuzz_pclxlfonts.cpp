// Hostile PCL XL font data: the first byte picks a bitmap font (even) or a
// TrueType font (odd); then a 16-bit big-endian header length and the header,
// then characters, each a 16-bit code, a 16-bit length and the data. The font
// is made as the download operators make it, every character added at its own
// generation, the font completed, and for every generation its DOM font
// opened by the font library and every glyph and code asked for. Seeds:
// corpus/pclxlfonts.
#include <string>

#include "domdump.h"
#include "fontlibrary.h"
#include "fuzzcommon.h"
#include "pxlfont.h"
#include "tulnorvo.h"

using namespace KPL;

namespace {

uint16_t take16(const uint8_t*& p, const uint8_t* end) {
    if (end - p < 2) {
        p = end;
        return 0;
    }
    const uint16_t v = uint16_t(p[0] << 8 | p[1]);
    p += 2;
    return v;
}

void run(const shared_ptr<TulnOrvo::ITulnOrvo>& root, const uint8_t* data, size_t size) {
    const uint8_t* p = data + 1;
    const uint8_t* end = data + size;
    const uint16_t headerLength = take16(p, end);
    std::string header(reinterpret_cast<const char*>(p), std::min<size_t>(headerLength, size_t(end - p)));
    p += header.size();
    if (header.size() >= 5) header[4] = char((data[0] & 1) ? 1 : 254);
    shared_ptr<TulnOrvo::IPxlFont> font =
        TulnOrvo::createPxlFont(root, 1, "Fuzz", CKPLBuffer(header.data(), uint32_t(header.size())));
    if (!font) return;
    int64_t generation = 1;
    std::vector<uint32_t> codes;
    while (p < end && generation < 256) {
        const uint16_t code = take16(p, end);
        const uint16_t length = take16(p, end);
        const size_t n = std::min<size_t>(length, size_t(end - p));
        CKPLBuffer bytes(p, uint32_t(n));
        p += n;
        codes.push_back(code);
        ++generation;
        fuzz::guarded([&] { font->addChar(generation, code, bytes); });
    }
    fuzz::guarded([&] { font->complete(); });
    shared_ptr<IFontLibrary> library = IFontLibrary::create(root.get());
    codes.push_back(0);
    codes.push_back(32);
    for (int64_t g = 1; g <= generation; ++g) {
        fuzz::guarded([&] {
            int32_t face = 0;
            shared_ptr<IDOMFont> dom = font->getDOMFont(g, face);
            if (auto type3 = dynamicCast<IDOMType3Font>(dom)) {
                for (const shared_ptr<IDOMGlyph>& glyph : type3->getGlyphs()) {
                    (void)dumpDOMTree(glyph.get());
                    for (char32_t u : glyph->getCodePoints()) (void)library->getGlyphIndexForUnicode(dom, 0, uint32_t(u));
                }
                (void)type3->getBounds();
            }
            for (uint32_t code : codes) {
                U32String text;
                int32_t glyph = -1, wm = 0;
                bool indexed = false;
                font->getGlyph(g, uint16_t(code), text, glyph, indexed, 0, wm);
            }
        });
    }
    fuzz::guarded([&] { font->remove(generation + 1); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    if (size == 0) return 0;
    fuzz::guarded([&] { run(root, data, size); });
    return 0;
}
