// CFF font programs: reading, queries, charstring interpretation, writing and
// reading back, hint removal and the CID conversions; and, wrapped in an
// OpenType font, the mergeable font's initialisation, subsetting and writing.
// The first input byte chooses the steps, the rest is the CFF program.
//
// A program that reads and writes must read back: a written program the
// reader refuses is a finding.
#include <algorithm>

#include "cfffont.h"
#include "dombase.h"
#include "fontsamples.h"
#include "fuzzcommon.h"
#include "kplsession.h"
#include "otffont.h"
#include "pdfobjects.h"

using namespace KPL;

namespace {

// Parses the input as a CFF font, queries it, writes it out and reads it back, then runs up to
// three extra steps chosen by the low bits of the control byte. Bit 0 strips hints from the font
// already in use, bit 1 converts a second font parsed from the same bytes, and bit 2 wraps those
// bytes in an OpenType font. If the first parse throws, none of this runs. At most 64 glyphs of a
// font are interpreted per query, which bounds the work.
constexpr uint16_t kMaxGlyphs = 64;

IKPLClassFactory* domFactory() {
    // Initialised once per process, so the DOM classes are registered a single time, not again for
    // each input.
    static IKPLClassFactory* f = [] {
        IKPLClassFactory* factory = fuzz::factory();
        registerDOMClasses(factory);
        return factory;
    }();
    return f;
}

// Discards the outline, since only the interpretation of the charstring matters here.
class CNullSink : public CCFFOutlineSink {
public:
    void moveTo(double, double) override {}
    void lineTo(double, double) override {}
    void curveTo(double, double, double, double, double, double) override {}
};

// Copies the bytes out, so the result does not depend on the sink. Errors from write go to the
// caller.
std::vector<uint8_t> written(CCFFFont& font) {
    shared_ptr<CIORAMemoryStream> sink = CIORAMemoryStream::create(fuzz::factory());
    font.write(shared_ptr<IOutputStream>(sink));
    return std::vector<uint8_t>(sink->data(), sink->data() + sink->size());
}

// The view carries an explicit length, so zero bytes in the program do not end it. If init throws,
// the unique_ptr frees the font.
std::unique_ptr<CCFFFont> read(const std::vector<uint8_t>& bytes) {
    auto font = std::make_unique<CCFFFont>(fuzz::factory());
    font->init(TulnOrvo::IPDFString::create(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), false, false));
    return font;
}

void query(CCFFFont& font) {
    fuzz::guarded([&] { font.getFontName(); });
    fuzz::guarded([&] {
        if (!font.isCIDFont()) return;
        font.getRegistry(), font.getOrdering(), font.getSupplement();
        std::map<uint16_t, uint16_t> map;
        font.getCIDToGlyphMap(map);
    });
    fuzz::guarded([&] {
        double m[6], x, y, w, h;
        font.getFontMatrix(-1, m);
        font.getFontBBox(-1, x, y, w, h);
    });
    fuzz::guarded([&] {
        // A name-keyed font counts as having one font dictionary, so the loop queries index 0 for
        // it.
        const uint32_t fds = font.isCIDFont() ? font.getNumFontDicts() : 1;
        for (uint32_t d = 0; d < fds; ++d) {
            fuzz::guarded([&] {
                font.getBlueScale(uint8_t(d)), font.getNominalWidthX(uint8_t(d)), font.usesLanguageGroup(uint8_t(d));
                shared_ptr<TulnOrvo::IPDFArray> a, b;
                font.getBlueValues(uint8_t(d), a, b);
            });
        }
    });
    CNullSink sink;
    const uint16_t n = font.getNumGlyphs();
    for (uint16_t g = 0; g < n && g < kMaxGlyphs; ++g) {
        fuzz::guarded([&] { font.decodeCharString(g, &sink); });
        fuzz::guarded([&] {
            std::vector<uint8_t> cs;
            // The two kinds of font use different overloads: one yields a CID and a font
            // dictionary index, the other a glyph name.
            if (font.isCIDFont()) {
                uint16_t cid;
                uint8_t fd;
                font.getGlyphDetails(g, cs, cid, fd);
            } else {
                shared_ptr<TulnOrvo::IPDFName> name;
                font.getGlyphDetails(g, cs, name);
            }
        });
    }
}

// Writes the font and reads it back; a refused read-back is a finding.
void roundTrip(CCFFFont& font) {
    std::vector<uint8_t> bytes;
    try {
        bytes = written(font);
    } catch (const IKPLError& e) {
        // An ordinary refusal to write is accepted and ends the round trip; a panic is passed on.
        if (isPanic(e)) throw;
        return;
    }
    // Stricter than the writing step: any IKPLError here, a panic included, is reported as a
    // finding.
    try {
        std::unique_ptr<CCFFFont> again = read(bytes);
        if (again->getNumGlyphs() != font.getNumGlyphs()) fuzz::finding("the written CFF lost glyphs");
        query(*again);
    } catch (const IKPLError&) {
        fuzz::finding("the written CFF does not read back");
    }
}

void mergeable(const std::vector<uint8_t>& cff, uint16_t glyphs) {
    const std::vector<uint8_t> otf = samples::makeTestOpenTypeCFF(domFactory(), cff, glyphs);
    shared_ptr<IDOMFontOpenType> dom = IDOMFontOpenType::create(
        domFactory(), IInputStream::createFromMemory(domFactory(), otf.data(), int32_t(otf.size()), true, false));
    // Shared by all inputs and created on the first call.
    static shared_ptr<ISession> session = createSession(domFactory());
    shared_ptr<COTFFont> font = COTFFont::create(session, dom, true);
    // At least one entry, even for a font without glyphs. The loop then keeps every third glyph
    // from 0: with 10 glyphs, 0, 3, 6 and 9.
    CKPLVector<bool> keep(font->getNumGlyphs() ? font->getNumGlyphs() : 1);
    for (uint32_t g = 0; g < keep.size(); g += 3) keep[g] = true;
    fuzz::guarded([&] { font->subsetGlyphs(keep); });
    fuzz::guarded([&] { font->stripHints(); });
    fuzz::guarded([&] {
        if (font->isCIDKeyedCFF()) font->convertToNameKeyedCFF(0);
    });
    // Outside the inner guards, so an error here reaches the guarded call around mergeable.
    font->finalise();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    // An input of one byte gives an empty program, which is still passed to the reader.
    const std::vector<uint8_t> program(data + 1, data + size);
    fuzz::guarded([&] {
        std::unique_ptr<CCFFFont> font = read(program);
        query(*font);
        roundTrip(*font);
        if (control & 1) {
            fuzz::guarded([&] {
                font->stripHints();
                roundTrip(*font);
            });
        }
        if (control & 2) {
            fuzz::guarded([&] {
                // Parsed afresh because bit 0 may already have stripped the first font in place.
                std::unique_ptr<CCFFFont> other = read(program);
                if (other->isCIDFont()) {
                    // Reduced to font dictionary 0 first, the same one the conversion then names.
                    other->keepOnlyFontDict(0);
                    other->convertToNameKeyed(0);
                } else {
                    other->convertToCIDKeyed("Adobe", "Identity", 0);
                }
                roundTrip(*other);
            });
        }
        if (control & 4) {
            // The count comes from the parsed font, while mergeable gets the original bytes,
            // untouched by the hint removal above.
            const uint16_t glyphs = font->getNumGlyphs();
            fuzz::guarded([&] { mergeable(program, glyphs); });
        }
    });
    return 0;
}
