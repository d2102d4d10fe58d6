// The Type 3 scaler of PCL5 pages (see pcl5type3scaler.h).
#include "pcl5type3scaler.h"

#include <algorithm>
#include <cmath>

#include "domclassids.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "glyphsclusters.h"
#include "kplerror.h"
#include "kplplatform.h"
#include "kpltempstore.h"
#include "pcl5scan.h"
#include "pdfobjects.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

// Runs the generic glyph transform, then replaces a small Type 3 font in the resulting run with an
// enlarged copy and shrinks the run's em size to match. transformGlyphs() looks the font up in
// m_cache and calls scaledFont() on a miss. The answer is cached even when the font is left alone,
// so its box is not examined again while the entry lasts. The copy's scale and the run's em size,
// advances and offsets must change together, or the marks would move.
const char* const kPlace = "tulnorvo\\pcl5in\\pcl5in";

[[noreturn]] void fail124(const char* message, int line) { pcl5Fail(message, kPlace, line); }

}  // namespace

CType3ScalerTransformImplementation::CType3ScalerTransformImplementation(const KPL::shared_ptr<ITulnOrvo>& root)
    : m_root(root) {
    if (!m_root) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    int limit = 0;
    // A negative setting is ignored and the default limit stays. Entries are added at cost 1, so
    // the limit counts fonts.
    if (kplGetEnvInt("ORVO_PCL5_TYPE3_SCALED_CACHE_SIZE", limit) && limit >= 0) m_costLimit = uint64_t(limit);
    m_cache.setLimits(m_costLimit, 0);
}

CType3ScalerTransformImplementation::~CType3ScalerTransformImplementation() = default;

bool CType3ScalerTransformImplementation::scaledFont(const KPL::shared_ptr<KPL::IDOMType3Font>& font,
                                                     CScaledFontInfo& info) {
    KPL::shared_ptr<IPDFDictionary> dictionary;
    try {
        dictionary = font->getFontDictionary();
    } catch (const KPL::IKPLError&) {
        return false;
    }
    const KPL::shared_ptr<IPDFArray> box =
        dictionary ? KPL::dynamicCast<IPDFArray>(dictionary->get("FontBBox")) : KPL::shared_ptr<IPDFArray>();
    if (!box) return false;
    KPL::CKPLVector<double> b;
    if (!box->getNumbers(b) || b.size() != 4) fail124("Invalid Font Bounding Box found", __LINE__);
    // The absolute differences accept box corners in either order.
    const double width = std::fabs(b[2] - b[0]), height = std::fabs(b[3] - b[1]);
    info = CScaledFontInfo();
    info.scale = 1.0;
    // The negated comparisons also catch NaN. An empty or non-finite box still returns true, with
    // scale 1 and no font, so the caller caches it as a font to leave alone.
    if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height)) return true;
    // The larger factor brings the shorter side to 100: a 50 by 80 box gives max(2, 1.25) = 2 and
    // becomes 100 by 160. A 200 by 80 box gives 1.25 and becomes 250 by 100.
    const double s = std::max(100.0 / width, 100.0 / height);
    if (!(s > 1.0)) return true;

    KPL::IKPLClassFactory* f = m_root.get();
    // The new box goes into a deep clone, because the source font keeps using its own dictionary.
    const KPL::shared_ptr<IPDFDictionary> copy = KPL::dynamicCast<IPDFDictionary>(dictionary->deepClone());
    if (!copy) fail124("Failed to create scaled bitmap font", __LINE__);
    KPL::shared_ptr<IPDFArray> scaled = IPDFArray::create(4, false);
    for (uint32_t k = 0; k < 4; ++k) scaled->set(k, IPDFReal::create(s * b[k]));
    copy->put("FontBBox", scaled);
    KPL::IDOMType3Font::Data record;
    record.fontDictionary = copy;
    record.tempStore = m_root->getTempStore();
    record.factory = f;
    KPL::shared_ptr<KPL::IDOMType3Font> enlarged;
    try {
        enlarged = KPL::createInstance<KPL::IDOMType3Font>(f, KPL::DOMClassID::CDOMType3Font, &record);
    } catch (const KPL::IKPLError&) {
        // A creation error and a null result meet in the same check below, so both surface as
        // error 124.
        enlarged = nullptr;
    }
    if (!enlarged) fail124("Failed to create scaled bitmap font", __LINE__);
    const KPL::CTransformMatrix<double> up(s, 0, 0, s, 0, 0);
    for (const KPL::shared_ptr<KPL::IDOMGlyph>& glyph : font->getGlyphs()) {
        if (!glyph) continue;
        KPL::IDOMGlyph::Data d;
        d.isAdjusted = glyph->getAdvanceGiven();
        d.advance = glyph->getAdvanceX() * s;
        d.advanceY = glyph->getAdvanceY() * s;
        d.uOffset = glyph->getOffsetX() * s;
        d.vOffset = glyph->getOffsetY() * s;
        d.unicode = glyph->getCodePoints();
        // The index is kept as it is because the run changes its font without remapping its glyph
        // indices.
        d.glyphIndex = glyph->getGlyphIndex();
        d.glyphName = glyph->getGlyphName();
        d.bounds = glyph->getBox();
        // Bounds with a negative width or height are copied unscaled.
        if (!(d.bounds.width < 0) && !(d.bounds.height < 0))
            d.bounds = KPL::RectTmpl<double>(d.bounds.x * s, d.bounds.y * s, d.bounds.width * s, d.bounds.height * s);
        d.metricsFlag = glyph->getMark();
        d.fontAdvance = glyph->getFontAdvance() * s;
        KPL::shared_ptr<KPL::IDOMGlyph> made = KPL::IDOMGlyph::create(f, d);
        KPL::shared_ptr<KPL::IDOMGroup> group = KPL::IDOMGroup::create(f, up, nullptr);
        if (!made || !group) fail124("Failed to create scaled bitmap font", __LINE__);
        // The children are cloned under one group that carries the enlarging matrix, so the
        // procedures grow without their coordinates being rewritten and the source glyph keeps its
        // nodes.
        for (KPL::shared_ptr<KPL::IDOMNode> child = glyph->getFirstChild(); child; child = glyph->getNextChild(child))
            child->cloneDeepInto(f, group);
        made->appendChild(group);
        enlarged->addGlyph(made);
    }
    // The inverse of the enlargement, so em size times glyph size stays constant: with s = 2 a run
    // at em 12 goes to 6.
    info.scale = 1.0 / s;
    info.font = enlarged;
    return true;
}

void CType3ScalerTransformImplementation::transformGlyphs(KPL::shared_ptr<KPL::IDOMNode>& out,
                                                          IImplementation* generic,
                                                          const KPL::shared_ptr<KPL::IDOMGlyphs>& glyphs,
                                                          bool* changed, const CTransformState& state) {
    if (changed) *changed = false;
    if (!generic) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    // Has to run first, since the steps below work on its output. If that is no glyph run or its
    // font is not Type 3, the output and the changed flag stay as the generic transform left them.
    generic->transformGlyphs(out, nullptr, glyphs, changed, state);
    const KPL::shared_ptr<KPL::IDOMGlyphs> run = KPL::dynamicCast<KPL::IDOMGlyphs>(out);
    if (!run) return;
    const KPL::shared_ptr<KPL::IDOMType3Font> font = KPL::dynamicCast<KPL::IDOMType3Font>(run->getFont());
    if (!font) return;
    CScaledFontInfo info;
    // Zero is the default scale of an entry that was never filled; scaledFont() sets 1 or 1/s
    // whenever it returns true.
    if (!m_cache.find(font->getUniqueID(), info) || info.scale == 0) {
        if (!scaledFont(font, info)) return;
        m_cache.add(font->getUniqueID(), info, 1);
    }
    if (!info.font) return;
    const double h = info.scale;
    // Advances and offsets count in ems: the smaller em keeps the run's positions.
    KPL::shared_ptr<KPL::IGlyphsClusters> clusters = run->getClusters();
    if (clusters) {
        for (uint32_t c = 0; c < clusters->getCount(); ++c)
            for (KPL::CIndicesGlyph& g : clusters->getCluster(c).glyphs) {
                // Dividing by h cancels the smaller em: an advance of 0.6 at em 12 is 7.2, and
                // with h = 0.5 it becomes 1.2 at em 6, again 7.2.
                g.advance = float(g.advance / h);
                g.uOffset = float(g.uOffset / h);
                g.vOffset = float(g.vOffset / h);
            }
        run->setFromClusters(clusters);
    }
    run->setFontRenderingEmSize(run->getFontRenderingEmSize() * h);
    run->setFont(info.font);
    if (changed) *changed = true;
}

}  // namespace TulnOrvo
