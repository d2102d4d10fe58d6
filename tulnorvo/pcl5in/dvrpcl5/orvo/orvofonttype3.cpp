// Type 3 DOM fonts of the soft fonts (see orvofonttype3.h).
#include "orvofonttype3.h"

#include <cstdio>
#include <string>

#include "domclassids.h"
#include "fontlibrary.h"
#include "kplerror.h"
#include "kpltempstore.h"
#include "orvofontintellifont.h"
#include "orvofontlineprinter.h"
#include "orvofonttruetype.h"
#include "pdfobjects.h"

namespace TulnOrvo {

// The factory has to be a session as well. A null factory and one of another type both come out of
// the cast as null, so they raise the same bad-arguments error, reported at the caller's place.
KPL::shared_ptr<KPL::ISession> pcl5SoftFontSession(KPL::IKPLClassFactory* factory, const char* place) {
    KPL::shared_ptr<KPL::ISession> session(dynamic_cast<KPL::ISession*>(factory));
    if (!session || !session->getClassFactory()) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, place);
    return session;
}

KPL::shared_ptr<KPL::IDOMType3Font> pcl5NewType3Font(KPL::IKPLClassFactory* factory, const char* place) {
    KPL::shared_ptr<KPL::IDOMType3Font> font;
    // Error code 1 passes through unchanged. Any other KPL error leaves the pointer null and is
    // reported below as undefined, under the caller's place.
    try {
        font = KPL::createInstance<KPL::IDOMType3Font>(factory, KPL::DOMClassID::CDOMType3Font);
    } catch (const KPL::IKPLError& e) {
        if (e.getErrorCode() == 1) throw;
    }
    if (!font) KPL_THROW(KPL::KPL_ERR_UNDEFINED, place);
    return font;
}

void pcl5AssembleType3Font(const KPL::shared_ptr<KPL::ISession>& session, KPL::IDOMType3Font& font,
                           const KPL::RectTmpl<double>& box,
                           const std::map<uint16_t, KPL::shared_ptr<KPL::IDOMGlyph>>& glyphs, const char* place) {
    KPL::IKPLClassFactory* f = session->getClassFactory();
    auto numbers = [](std::initializer_list<double> values) {
        KPL::shared_ptr<IPDFArray> a = IPDFArray::create(0, false);
        for (double v : values) a->append(IPDFReal::create(v));
        return a;
    };
    KPL::shared_ptr<IPDFDictionary> dictionary = IPDFDictionary::create(f, 2);
    if (!dictionary) KPL_THROW(KPL::KPL_ERR_UNDEFINED, place);
    // With an identity matrix one glyph unit is one unit of text space, so the box and the glyph
    // content must be in em, not in thousandths.
    dictionary->put("FontMatrix", numbers({1, 0, 0, 1, 0, 0}));
    // FontBBox takes two corners, not a size: x 0.1, y -0.2, width 0.8, height 1.0 becomes 0.1,
    // -0.2, 0.9, 0.8.
    dictionary->put("FontBBox", numbers({box.x, box.y, box.x + box.width, box.y + box.height}));
    KPL::IDOMType3Font::Data record;
    record.fontDictionary = dictionary;
    record.tempStore = session->getTempStore();
    record.factory = f;
    if (!font.init(record)) KPL_THROW(KPL::KPL_ERR_UNDEFINED, place);
    std::map<std::string, unsigned> uses;
    KPL::shared_ptr<KPL::IFontLibrary> library;
    // The map runs in ascending code order, so among glyphs sharing a name the lowest code keeps
    // it. Null entries are skipped, and glyphs without a name are added as they are and not
    // counted.
    for (const auto& [code, glyph] : glyphs) {
        if (!glyph) continue;
        KPL::KPLSysString name;
        if (!glyph->getGlyphNameString(name)) {
            font.addGlyph(glyph);
            continue;
        }
        // Counts earlier uses of the name: for three glyphs called A, k is 0, 1 and 2, and only
        // the last two are renamed.
        const unsigned k = uses[std::string(name.c_str())]++;
        if (k == 0) {
            font.addGlyph(glyph);
            continue;
        }
        // The same fields under a name of its own, holding copies of the content.
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%u\n", k);
        if (!library) library = KPL::IFontLibrary::create(f);
        KPL::IDOMGlyph::Data d = glyph->getData();
        d.glyphName = library->getGlyphName(KPL::sysStr(std::string(name.c_str()) + suffix));
        KPL::shared_ptr<KPL::IDOMGlyph> renamed = KPL::IDOMGlyph::create(f, d);
        if (!renamed) KPL_THROW(KPL::KPL_ERR_UNDEFINED, place);
        // The children are cloned, so the source glyph keeps its own content.
        for (KPL::shared_ptr<KPL::IDOMNode> child = glyph->getFirstChild(); child; child = glyph->getNextChild(child))
            child->cloneDeepInto(f, renamed);
        font.addGlyph(renamed);
    }
}

// Goes by the font's type alone and does not call finalise; null, or a font of another kind, gives
// null.
KPL::shared_ptr<IPcl5UnderlyingFont> pcl5FinalisedForGlyphs(const KPL::shared_ptr<IPcl5UnderlyingFont>& font) {
    const IPcl5UnderlyingFont* f = font.get();
    if (pcl5BitmapCells(f) || dynamic_cast<const CPcl5Intellifont*>(f) || dynamic_cast<const CPcl5TrueTypeFont*>(f))
        return font;
    return nullptr;
}

char32_t pcl5SoftFontText(uint32_t u) {
    // Surrogates, zero, 0xFFFF and values past the Unicode range become a space: 0xD800 does,
    // while 0x41 stays A.
    if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF || u == 0 || u == 0xFFFF) return U' ';
    return char32_t(u);
}

}  // namespace TulnOrvo
