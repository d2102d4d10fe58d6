// TrueType programs rebuilt into DOM fonts: the program unpacked and
// repaired (CDomDvUnpackedSfnts), its own tables kept except the ones that
// must agree with the device's view of the font (cmap, name, OS/2 and, for
// embedded fonts, post), which are made anew; the package written into the
// temporary store. A simple font gets the cmap of its codes; a CID font keeps
// its CID-to-glyph vector, and a substitute for an unembedded CID font has
// its CIDs remapped through the face's own cmap (Identity-H), and is
// expanded to 65535 glyphs (Identity ordering) or compacted to the glyphs its
// CIDs reach (any other ordering); the last two are cached by content in the
// root object, so that documents sharing a substitute build it once.
//
// Errors are SDK errors ("tuln\domdv\domdvfonttype42" and
// "tuln\domdv\domdvfonttype11"): 2402 for programs and tables that cannot
// make a font, 2 for a missing cmap or a stream that cannot be cloned, 99 for
// the internal failures of the substitute steps. The builders run on the
// interpreter thread; the caches lock themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "domfont.h"
#include "kplcache.h"
#include "kplobject.h"
#include "kplvector.h"

namespace KPL {
class ISession;
}

namespace TulnOrvo {

// What a builder takes from the interpreter font.
struct CDomDvTrueTypeSource {
    const uint8_t* sfnt = nullptr;
    size_t size = 0;
    // Where the program's offset table starts (the font dictionary's sfntfileoffset); 0 also
    // stands for the first font of a collection.
    uint32_t start = 0;
    std::string fontName;
    bool embedded = true;
    // Simple fonts: the glyph of each code (0 for none) and the Unicode
    // value of each code (0 for none).
    std::vector<uint16_t> codeGlyphs;
    std::vector<uint32_t> codeUnicodes;
    // CID fonts: the glyph of each CID (empty: the CID is the glyph), the
    // CID system, the CMap's name, and the Unicode value of each CID.
    std::vector<uint16_t> cidToGlyph;
    std::string registry = "Adobe", ordering = "Identity";
    int32_t supplement = 0;
    std::string cmapName;
    std::vector<uint32_t> cidUnicodes;
    // The PDF input's switch for the remap of Identity-H substitutes.
    bool remapAllowed = false;
};

struct CDomDvTrueTypeFont {
    KPL::shared_ptr<KPL::IDOMFontOpenType> font;
    uint16_t glyphCount = 0;
    // CID fonts: the DOM glyph of each CID (empty: the CID is the glyph).
    std::vector<uint16_t> cidToGlyph;
    bool remapped = false;
};

// A simple TrueType font (Type 42 data).
CDomDvTrueTypeFont buildType42Font(const KPL::shared_ptr<KPL::ISession>& session, const CDomDvTrueTypeSource& source);
// A CID font of TrueType outlines (CIDFontType 2).
CDomDvTrueTypeFont buildType11Font(const KPL::shared_ptr<KPL::ISession>& session, const CDomDvTrueTypeSource& source);

// True for sfnt data of TrueType outlines (a glyf or loca table, no CFF) whose
// offset table starts at start, a collection by its first font when start is 0.
bool hasTrueTypeOutlines(const uint8_t* data, size_t size, uint32_t start = 0);
// Where a program's offset table starts: start, or for 0 the first font of a collection.
uint32_t sfntStart(const uint8_t* data, size_t size, uint32_t start);

// The root object's caches of rebuilt substitutes: compacted fonts under the
// hash of the package and the CID vector, expanded streams under the hash of
// the package. Least recently used first out, ten of each.
class CDomDvSubstituteCaches : public virtual KPL::IKPLObject {
public:
    static constexpr KPL::CClassID classID{0x5b2f7e91, 0x3c4d11ef, 0x8a6e02b4, 0x6f1d93a7};
    static constexpr uint64_t kCostLimit = 10;

    class CCachedCompacted : public virtual KPL::IRCObject {
    public:
        KPL::shared_ptr<KPL::IRAInputStream> stream;
        std::map<uint16_t, uint16_t> glyphMap;
        std::vector<uint16_t> cidToGlyph;
    };

    // The caches of the factory (the root object), made on first use.
    static KPL::shared_ptr<CDomDvSubstituteCaches> of(KPL::IKPLClassFactory* factory);

    KPL::CClassID getClassID() const override { return classID; }
    bool init(const KPL::CClassParams&) override { return true; }
    bool clone(KPL::shared_ptr<KPL::IKPLObject>&, KPL::IKPLClassFactory*) const override { return false; }

    KPL::CKPLCache<KPL::shared_ptr<CCachedCompacted>> compacted{kCostLimit, 0};
    KPL::CKPLCache<KPL::shared_ptr<KPL::IRAInputStream>> substituteStreams{kCostLimit, 0};
    // What the builds did, for the tests: fonts compacted and expanded, and cache hits.
    std::atomic<uint32_t> compactions{0}, compactedHits{0}, expansions{0}, expandedHits{0};
    // Cached streams are cloned for each user, one clone at a time.
    std::mutex cloneLock;
};

}  // namespace TulnOrvo
