// The font library's implementation: FreeType, the face cache and its locks,
// the glyph-name table.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

#include <map>

#include "fontlibrary.h"
#include "ftfontface.h"
#include "kplcache.h"
#include "kpllock.h"

namespace KPL {

class CFontLibrary : public IFontLibrary {
public:
    static constexpr uint64_t kFaceCostLimit = 20;

    explicit CFontLibrary(IKPLClassFactory* factory);
    ~CFontLibrary() override;

    CClassID getClassID() const override { return classID; }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    void flushCaches() override;
    void makeFlattenedGlyphsFromNode(const IDOMGlyphs& glyphs, DOMGlyphDataVector& records) override;
    RectTmpl<double> getGlyphsBounds(const IDOMGlyphs& glyphs, bool applyTransform, bool applyClip) override;
    void validateGlyphs(const IDOMGlyphs::Data& glyphsData) override;
    uint32_t getUnitsPerEm(const shared_ptr<IDOMFontSource>& source, uint32_t index) override;
    uint16_t getNumGlyphs(const shared_ptr<IDOMFontSource>& source, uint32_t index) override;
    void getFontBBox(RectTmpl<int32_t>& box, const shared_ptr<IDOMFontSource>& source, uint32_t index) override;
    int32_t getLineHeight(const shared_ptr<IDOMFontSource>& source, uint32_t index) override;
    void getAscentDescent(const shared_ptr<IDOMFontSource>& source, uint32_t index, int32_t& ascent,
                          int32_t& descent) override;
    void getGlyphMetrics(const shared_ptr<IDOMFontSource>& source, uint32_t index, uint16_t glyph,
                         IDOMGlyph::Data& record) override;
    void getGlyphOutline(shared_ptr<IDOMPathNode>& path, const shared_ptr<IDOMFontSource>& source, uint32_t index,
                         uint16_t glyph) override;
    const CGlyphBitmap& getGlyphBitmap(const shared_ptr<IDOMFontSource>& source, uint32_t index, uint16_t glyph,
                                       double pixelsX, double pixelsY, double embolden,
                                       CGlyphBitmap& bitmap) override;
    bool hasGlyphNames(const shared_ptr<IDOMFontSource>& source, uint32_t index) override;
    void getFaceNames(const shared_ptr<IDOMFontSource>& source, KPLSysString& postScriptName, KPLSysString& fullName,
                      uint32_t index) override;
    uint16_t getGlyphIndexForUnicode(const shared_ptr<IDOMFont>& font, uint32_t index, uint32_t code) override;
    shared_ptr<IDOMGlyphName> getGlyphName(const KPLSysString& name) override;
    bool canHintGlyph(const shared_ptr<IDOMFontSource>& source, uint32_t index, uint16_t glyph) override;

    // The cached (or new) face of a source and face index.
    shared_ptr<CFace> findFace(const shared_ptr<IDOMFontSource>& source, uint32_t index);
    static uint64_t faceKey(const shared_ptr<IDOMFontSource>& source, uint32_t index);
    // The face of a glyph run's font (a Type 3 font is its own source).
    shared_ptr<CFace> faceOfFont(const shared_ptr<IDOMFont>& font, uint32_t index);
    // The outline in em units (y upwards) without a DOM path.
    shared_ptr<const CGlyphOutline> getGlyphOutlineData(const shared_ptr<IDOMFontSource>& source, uint32_t index,
                                                        uint16_t glyph);
    uint64_t cachedFaceCount() const;

private:
    IKPLClassFactory* m_factory;
    FT_Library m_ft = nullptr;
    CKPLCriticalSection m_ftLock;
    CKPLCriticalSection m_createLock;
    CKPLCache<shared_ptr<CFace>> m_faces;
    CKPLCriticalSection m_nameLock;
    std::map<KPLSysString, shared_ptr<IDOMGlyphName>> m_names;
};

// A library made directly (the tests and benchmarks use it without a factory
// entry); registerFontLibrary makes the factory's shared one.
shared_ptr<IKPLObject> createFontLibrary(const CClassParams* record, IKPLClassFactory* factory);

}  // namespace KPL
