// The font processor's records: one per source font (a font at a face
// index), one per result font (the mergeable font that compatible source
// fonts go into) and one per subset of a result font. The tests reach them
// here.
//
// Locks nest in one order only: the processor's result-font list, then one
// result font, then one subset. The source-font map's lock is held for one
// look-up or insertion and never with another.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>

#include "fontprocessor.h"
#include "glyphsclusters.h"
#include "otffont.h"
#include "transformspriv.h"

namespace TulnOrvo {

inline constexpr const char* kFontProcessorPlace = "transforms\\fontprocessor";

class CResultFontInfo;

// Whether a subset of that many bytes takes the whole font's data instead:
// it would save less than one part in eleven.
inline bool subsetTakesWholeFont(int64_t wholeLength, int64_t subsetLength) {
    return wholeLength >= 0 && subsetLength >= 0 && 10 * wholeLength < 11 * subsetLength;
}

// Result fonts with fewer glyphs that draw are used whole.
inline constexpr uint32_t kMinGlyphsToSubset = 50;

class CFontSubset : public virtual KPL::IRCObject {
public:
    // Error 16 without session or owner; 2 without class factory, 504 when
    // no DOM font is made, 2 when it refuses its record.
    static KPL::shared_ptr<CFontSubset> create(const KPL::shared_ptr<KPL::ISession>& session, CResultFontInfo* owner);

    // Error 2 when finalised or without session.
    void addGlyph(uint16_t glyph);
    bool holds(uint16_t glyph);
    bool isFinalised();
    // Writes the subset's data into its DOM font once (the owner's lock is held).
    void finalise();

    KPL::shared_ptr<KPL::ISession> session;
    KPL::CKPLCriticalSection lock;
    CResultFontInfo* owner = nullptr;  // not counted: the owner holds the subset
    std::set<uint16_t> glyphs;
    bool finalised = false;
    KPL::shared_ptr<KPL::IDOMFontOpenType> font;
};

class CResultFontInfo : public virtual KPL::IRCObject {
public:
    // Error 16 without session or font. subset is dropped for a font with
    // fewer than kMinGlyphsToSubset glyphs that draw.
    static KPL::shared_ptr<CResultFontInfo> create(const KPL::shared_ptr<KPL::ISession>& session,
                                                   const KPL::shared_ptr<KPL::COTFFont>& font, bool subset);

    // The DOM font the cluster's glyphs are to use; glyphs are taken into
    // the first open subset that is reached. unicodeTest: a finalised subset
    // serves a single-code-point cluster with a non-explicit glyph only when
    // its own character map gives that glyph.
    KPL::shared_ptr<KPL::IDOMFont> getFontForCluster(const KPL::CGlyphsCluster& cluster, bool unicodeTest);
    // 0 when the character map has no entry. Error 16 without mergeable font.
    uint16_t getGlyphForUnicode(uint32_t code);
    KPL::shared_ptr<KPL::IDOMFontOpenType> getFont();
    // The whole font's data, then every subset not finalised yet.
    void finalise();

    KPL::CKPLCriticalSection lock;
    KPL::shared_ptr<KPL::ISession> session;
    KPL::shared_ptr<KPL::COTFFont> font;
    bool subset = false;
    KPL::CKPLVector<KPL::shared_ptr<CFontSubset>> subsets;
};

class CSourceFontInfo : public virtual KPL::IRCObject {
public:
    bool ignored = false;
    KPL::shared_ptr<CResultFontInfo> result;
    // Merged into a result font another font started: its glyph indices change.
    bool merged = false;
    KPL::COTFFont::GlyphMap glyphMap;
};

class CFontProcessorDeferred : public CTransformCommon<IFontProcessorDeferredTransform> {
    using Base = CTransformCommon<IFontProcessorDeferredTransform>;

public:
    // One stretch of consecutive clusters that use one output font.
    struct CClusterRun {
        KPL::shared_ptr<KPL::IGlyphsClusters> clusters;
        KPL::shared_ptr<KPL::IDOMFont> font;
        uint32_t glyphCount = 0;
    };

    void setUp(const KPL::shared_ptr<ITulnOrvo>& sdk, const KPL::shared_ptr<IAbort>& abort);

    // --- IFontProcessorDeferredTransform ---
    void finaliseFonts() override;
    void setSubsetFonts(bool subset) override { setOption(subsetFonts, subset); }
    void setMergeFonts(bool merge) override { setOption(mergeFonts, merge); }
    void setIgnoreNonEmbeddedFonts(bool ignore) override { setOption(ignoreNonEmbeddedFonts, ignore); }
    void setIgnoreRestrictedFonts(bool ignore) override { setOption(ignoreRestrictedFonts, ignore); }
    void setFontsToIgnore(const KPL::CKPLVector<KPL::KPLSysString>& names) override;
    bool getMergeFonts() const override { return mergeFonts; }
    bool getSubsetFonts() const override { return subsetFonts; }

    void transformGlyphs(KPL::shared_ptr<KPL::IDOMNode>& out, const KPL::shared_ptr<KPL::IDOMGlyphs>& glyphs,
                         bool* changed, const CTransformState& state) override;

    // The record of a font at a face, made on first request; null for a font
    // that is no OpenType font or cannot be hashed.
    KPL::shared_ptr<CSourceFontInfo> getSourceFontInfo(const KPL::shared_ptr<KPL::IDOMFont>& font, int32_t faceIndex);
    // True when an explicit glyph index changed.
    bool remapClusters(const KPL::shared_ptr<CSourceFontInfo>& source,
                       const KPL::shared_ptr<KPL::IGlyphsClusters>& list);
    // A new group for a run to be split; glyphs becomes the clone the parts are made from.
    KPL::shared_ptr<KPL::IDOMGroup> wrapGlyphsInGroup(KPL::shared_ptr<KPL::IDOMGlyphs>& glyphs);

    // For the tests.
    uint64_t getIdentitySeed() const { return identitySeed; }
    size_t countSourceFonts() {
        KPL::CKPLLock held(sourceFontsLock);
        return sourceFonts.size();
    }
    std::list<KPL::shared_ptr<CResultFontInfo>> getResultFonts() {
        KPL::CKPLLock held(resultFontsLock);
        return resultFonts;
    }

private:
    void setOption(bool& option, bool value);
    void computeTransformHash();
    void reset();
    KPL::shared_ptr<CSourceFontInfo> decide(const KPL::shared_ptr<KPL::IDOMFontOpenType>& font, int32_t faceIndex);

    bool mergeFonts = true;
    bool subsetFonts = true;
    bool ignoreNonEmbeddedFonts = false;
    bool ignoreRestrictedFonts = false;
    KPL::CKPLVector<KPL::KPLSysString> fontsToIgnore;
    std::map<uint64_t, KPL::shared_ptr<CSourceFontInfo>> sourceFonts;
    KPL::CKPLCriticalSection sourceFontsLock;
    std::list<KPL::shared_ptr<CResultFontInfo>> resultFonts;
    KPL::CKPLCriticalSection resultFontsLock;
};

}  // namespace TulnOrvo
