// Hostile PCL5 soft fonts: the first byte picks a header format (bitmap 0,
// 20 or 16 with scaling 254, TrueType 15 or 16, Intellifont 10), the next two give
// the header's length, then characters follow as (16-bit code, 16-bit length,
// data); the font is downloaded into a registry, selected by ID, finalised
// and asked for every glyph (from its packed font or its Type 3 font).
// Seeds: corpus/pcl5fonts.
#include <algorithm>
#include <string>
#include <vector>

#include "domfonttype3.h"
#include "fontlibrary.h"
#include "fuzzcommon.h"
#include "orvofonts.h"
#include "tulnorvo.h"

using namespace KPL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    if (size < 3) return 0;
    // Bitmap 0, 20 and 16 (scaling 254), TrueType 15, Intellifont 10, TrueType 16.
    static const uint8_t kFormats[] = {0, 20, 16, 15, 10, 16};
    const size_t pick = data[0] % sizeof kFormats;
    const uint8_t format = kFormats[pick];
    size_t at = 3;
    const size_t length = std::min<size_t>(size_t(data[1]) << 8 | data[2], size - at);
    std::vector<uint8_t> header(data + at, data + at + length);
    at += length;
    if (header.size() > 2) header[2] = format;
    if (pick == 2 && header.size() > 70) header[70] = 254;
    fuzz::guarded([&] {
        shared_ptr<TulnOrvo::CPcl5FontRegistry> registry = TulnOrvo::CPcl5FontRegistry::create(root.get(), nullptr);
        const TulnOrvo::Pcl5ResourceId id = TulnOrvo::makePcl5ResourceId("", 1);
        registry->downloadFont(id, header.data(), header.size());
        std::vector<uint16_t> codes;
        while (at + 4 <= size) {
            const uint16_t code = uint16_t(data[at] << 8 | data[at + 1]);
            const size_t n = std::min<size_t>(size_t(data[at + 2]) << 8 | data[at + 3], size - at - 4);
            registry->downloadCharacter(id, code, data + at + 4, n);
            codes.push_back(code);
            at += 4 + n;
        }
        TulnOrvo::Pcl5FontCriteria criteria;
        fuzz::guarded([&] { registry->selectById(criteria, id); });
        registry->finaliseFonts();
        if (!criteria.selectedFont.valid) return;
        shared_ptr<TulnOrvo::CPcl5Font> font = registry->getFont(criteria.selectedFont);
        for (uint32_t c = 0; c < 256; ++c) codes.push_back(uint16_t(c));
        for (uint16_t c : codes) {
            fuzz::guarded([&] {
                float width = 0;
                (void)registry->getCharacterWidth(criteria.selectedFont, c, width);
                U32String text;
                uint16_t glyph = 0;
                bool approximate = false;
                font->mapCharacter(c, text, glyph, approximate);
                // The glyph as the font library reads it from the packed font,
                // or from the Type 3 font a bitmap or Intellifont font makes.
                shared_ptr<IDOMFont> dom = glyph ? font->getDOMFont() : nullptr;
                if (auto* type3 = dynamic_cast<IDOMType3Font*>(dom.get())) {
                    font->finalise();
                    if (shared_ptr<IDOMGlyph> g = type3->findGlyphByID(glyph)) (void)g->getBounds(true, false);
                    (void)type3->getBounds();
                } else if (dom) {
                    IDOMGlyph::Data record;
                    IFontLibrary::create(root.get())->getGlyphMetrics(dom->getFontSource(), 0, glyph, record);
                }
            });
        }
    });
    return 0;
}
