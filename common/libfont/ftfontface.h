// A FreeType face opened from a DOM font source, with its character-map
// encoding and per-glyph caches. Made, cached and destroyed only by the
// font library; every FreeType call runs under the library's FreeType lock,
// and a face never holds one of its cache spin locks while it waits for it.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

#include <map>
#include <memory>
#include <vector>

#include "domfont.h"
#include "fontlibrary.h"
#include "kpllock.h"

namespace KPL {

class IDOMPathNode;

// Turns a Unicode value into the code the selected character map expects.
class CEncoding {
public:
    virtual ~CEncoding() = default;
    virtual uint32_t mapCode(uint32_t unicode) const = 0;
};

// A glyph outline in em units, y upwards, fill rule non-zero: closed, filled
// figures of segments. Each on-curve point is a poly-line segment of one
// point; a cubic segment holds its two control points and end point; a
// quadratic segment holds control and implied on-curve points, then its end.
struct CGlyphOutline : public virtual IRCObject {
    enum SegmentKind : uint8_t { kLine = 2, kCubic = 3, kQuadratic = 4 };
    struct Segment {
        SegmentKind kind;
        std::vector<PointTmpl<double>> points;
    };
    struct Figure {
        PointTmpl<double> start;
        std::vector<Segment> segments;
    };
    std::vector<Figure> figures;
    // The bounding box of every point (control points included); empty for no figures.
    RectTmpl<double> controlBounds() const;
};

// The outline as a DOM path node: a geometry of closed, filled figures,
// non-zero fill rule, identity transform. Error 6 when a part cannot be made.
shared_ptr<IDOMPathNode> outlinePathNode(IKPLClassFactory* factory, const CGlyphOutline& outline);

class CFace : public virtual IRCObject {
public:
    virtual bool hasGlyphNames() = 0;
    virtual uint32_t getUnitsPerEm() = 0;
    virtual uint16_t getNumGlyphs() = 0;
    virtual void getFontBBox(RectTmpl<int32_t>& box) = 0;
    virtual int32_t getLineHeight() = 0;
    virtual void getAscentDescent(int32_t& ascent, int32_t& descent) = 0;
    virtual void getGlyphMetrics(uint16_t glyph, bool sideways, IDOMGlyph::Data& record) = 0;
    virtual shared_ptr<const CGlyphOutline> getGlyphOutlineData(uint16_t glyph) = 0;
    // The outline as a shared path node (figures and segments immutable).
    virtual shared_ptr<IDOMPathNode> getGlyphOutline(uint16_t glyph) = 0;
    virtual void getGlyphBitmap(uint16_t glyph, double pixelsX, double pixelsY, double embolden,
                                CGlyphBitmap& bitmap) = 0;
    virtual uint16_t getGlyphIndex(uint32_t unicode) = 0;
    virtual void getNames(KPLSysString& postScriptName, KPLSysString& fullName) = 0;
    virtual bool canHintGlyph(uint16_t glyph) = 0;
};

class CFontLibrary;

class CFreeTypeFace : public CFace {
public:
    CFreeTypeFace() = default;
    ~CFreeTypeFace() override;

    // Opens the face (called once, by the font library, under the FreeType lock).
    void initFromFontSource(IKPLClassFactory* factory, CFontLibrary* library, FT_Library ftLibrary,
                            CKPLCriticalSection* ftLock, const shared_ptr<IDOMFontSource>& source,
                            uint32_t faceIndex);

    bool hasGlyphNames() override;
    uint32_t getUnitsPerEm() override;
    uint16_t getNumGlyphs() override;
    void getFontBBox(RectTmpl<int32_t>& box) override;
    int32_t getLineHeight() override;
    void getAscentDescent(int32_t& ascent, int32_t& descent) override;
    void getGlyphMetrics(uint16_t glyph, bool sideways, IDOMGlyph::Data& record) override;
    shared_ptr<const CGlyphOutline> getGlyphOutlineData(uint16_t glyph) override;
    shared_ptr<IDOMPathNode> getGlyphOutline(uint16_t glyph) override;
    void getGlyphBitmap(uint16_t glyph, double pixelsX, double pixelsY, double embolden,
                        CGlyphBitmap& bitmap) override;
    uint16_t getGlyphIndex(uint32_t unicode) override;
    void getNames(KPLSysString& postScriptName, KPLSysString& fullName) override;
    bool canHintGlyph(uint16_t glyph) override;

    bool noHinting() const { return m_noHinting; }
    // The selected character map (platform, encoding); (0xFFFF, 0xFFFF) when none was chosen.
    std::pair<uint16_t, uint16_t> selectedCharMap() const { return m_charMap; }
    const CEncoding* encoding() const { return m_encoding.get(); }

private:
    struct RawMetrics {
        FT_Glyph_Metrics metrics{};
        FT_Fixed linearHori = 0, linearVert = 0;
        shared_ptr<IDOMGlyphName> name;
    };

    FT_Face requireFace() const;
    void selectEncoding();
    // Loads at the outline scale, hinted then unhinted; false when hinting failed.
    bool loadForOutline(uint16_t glyph, bool warn);
    void requestOutlineSize();
    static unsigned long streamRead(FT_Stream stream, unsigned long offset, unsigned char* buffer,
                                    unsigned long count);
    static void streamClose(FT_Stream stream);

    IKPLClassFactory* m_factory = nullptr;
    CFontLibrary* m_library = nullptr;
    FT_Library m_ftLibrary = nullptr;
    CKPLCriticalSection* m_ftLock = nullptr;
    FT_Face m_face = nullptr;
    bool m_noHinting = false;
    shared_ptr<IRAInputStream> m_stream;
    FT_StreamRec m_ftStream{};
    std::vector<uint8_t> m_buffer;
    std::unique_ptr<CEncoding> m_encoding;
    std::pair<uint16_t, uint16_t> m_charMap{0xFFFF, 0xFFFF};

    CKPLSpinLock m_metricsLock, m_outlineLock, m_bitmapLock, m_indexLock;
    std::map<uint16_t, RawMetrics> m_metrics;
    std::map<uint16_t, shared_ptr<const CGlyphOutline>> m_outlines;
    std::map<uint16_t, shared_ptr<IDOMPathNode>> m_paths;  // under m_outlineLock
    std::map<uint64_t, CGlyphBitmap> m_bitmaps;
    std::map<uint16_t, bool> m_hinting;  // under the FreeType lock
    std::map<uint32_t, uint16_t> m_indices;
};

}  // namespace KPL
