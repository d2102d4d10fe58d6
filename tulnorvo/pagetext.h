// Page text: one text run per glyphs node of a page's content, in the order
// of a depth-first walk (a node's own run, then the runs of its brushes, then
// its children's).
#pragma once

#include <cstdint>
#include <map>

#include "dompage.h"
#include "fontlibrary.h"
#include "kpllock.h"
#include "transformstate.h"
#include "tulnpage.h"

namespace TulnOrvo {

class CTextRun : public ITextRun {
public:
    CTextRun(const KPL::CTransformMatrix<double>& transform, double spaceWidth,
             const KPL::shared_ptr<KPL::IDOMGlyphs>& glyphs, const KPL::shared_ptr<KPL::IFontLibrary>& fontLibrary);

    const KPL::KPLString& getText() override;
    KPL::KPLSysString getTextUTF8() override;
    void getTransform(double matrix[6]) override;
    void getOrigin(double& x, double& y) override;
    void getBounds(double& x, double& y, double& width, double& height, bool glyphBounds) override;
    void getCorners(KPL::PointTmpl<double> corners[4], bool glyphBounds) override;
    KPL::CKPLVector<KPL::shared_ptr<ITextRun>, 1> split() override;
    double getSpaceWidth() override { return m_spaceWidth; }
    double getScaledSpaceWidth() override;
    double getFontSize() override;
    KPL::shared_ptr<KPL::IDOMGlyphs> getGlyphs() override;

private:
    // True when the font has metrics (not a Type 3 font); computed once.
    bool fontMetrics();

    KPL::CKPLCriticalSection m_lock;
    double m_transform[6] = {1, 0, 0, 1, 0, 0};
    double m_spaceWidth = 0;
    double m_bounds[4] = {0, 0, -1.0, -1.0};
    KPL::shared_ptr<KPL::IDOMGlyphs> m_glyphs;
    KPL::KPLString m_text;
    bool m_metricsComputed = false;
    bool m_metricsAvailable = false;
    double m_ascent = 0;
    double m_descent = 0;
    KPL::shared_ptr<KPL::IFontLibrary> m_fontLibrary;
};

// Fills the vector for one page; lives for one query.
class CPageTextCollector {
public:
    // Errors 16 without factory or content, 2 without a font library.
    CPageTextCollector(KPL::IKPLClassFactory* factory, const KPL::shared_ptr<KPL::IDOMFixedPage>& content,
                       TextRuns& runs);
    // The space width in ems of one face of a font, computed once per query.
    double spaceWidth(const KPL::shared_ptr<KPL::IDOMFont>& font, int32_t faceIndex);
    // How many space widths were computed (not taken from the cache).
    uint32_t spaceWidthsComputed() const { return m_computed; }

private:
    void walk(const KPL::shared_ptr<KPL::IDOMNode>& root);

    KPL::shared_ptr<KPL::IFontLibrary> m_fontLibrary;
    std::map<uint64_t, double> m_spaceWidths;
    uint32_t m_computed = 0;
    TextRuns& m_runs;
};

// The text runs of a page's content (the vector is emptied first).
void extractPageText(KPL::IKPLClassFactory* factory, const KPL::shared_ptr<KPL::IDOMFixedPage>& content,
                     TextRuns& runs);

}  // namespace TulnOrvo
