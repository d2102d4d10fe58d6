// A generated highlight appearance drawn over page content on the GPU: the
// multiplying group at the colour's alpha darkens what lies beneath it.
#include "domannotation.h"
#include "domcatalog.h"
#include "domclassids.h"
#include "domform.h"
#include "dompagemanagers.h"
#include "pdfmetadatastorage.h"
#include "rendertestsupport.h"

using namespace VornRenderTest;

namespace {

// A storage that hands out references for what a page manager adds.
class CNumberingStorage : public KPL::CPDFMetadataStorage {
public:
    // Only the first output reference is filled. The second stays as the caller passed it, and the
    // result says no more than whether newReference() gave something.
    bool createAnnotationDictionary(const shared_ptr<TulnOrvo::IPDFReference>&,
                                    const shared_ptr<TulnOrvo::IPDFReference>&, KPL::IDOMAnnotation*,
                                    KPL::IDOMAnnotation*, shared_ptr<TulnOrvo::IPDFReference>& out,
                                    shared_ptr<TulnOrvo::IPDFReference>&) override {
        out = newReference();
        return bool(out);
    }
    bool updateAnnotationDictionary(KPL::IDOMAnnotation*, const shared_ptr<TulnOrvo::IPDFReference>&) override {
        return true;
    }
};

TEST(VornAnnotations, AGeneratedHighlightMultipliesOverThePage) {
    auto storage = KPL::makeObject<CNumberingStorage>();
    storage->pushIdPair(100, 0);
    auto manager = KPL::createInstance<KPL::IDOMPageAnnotationManager>(factory(), KPL::DOMClassID::CDOMPageAnnotationManager);
    manager->setPdfStorage(storage.get());
    manager->setPageReference(TulnOrvo::IPDFReference::create(TulnOrvo::PDFReferenceId{3, 0}));
    auto highlight = KPL::objectCast<KPL::IDOMAnnotationTextMarkup>(
        KPL::IDOMAnnotation::create(factory(), KPL::eDOMAnnotHighlight));
    ASSERT_TRUE(highlight);
    highlight->setHasPopup(false);
    highlight->setRect(KPL::RectTmpl<double>(0, 8, 32, 16));
    // Four x, y pairs: both corners at y = 8 from left to right, then both at y = 24, so the order
    // is not a walk round the outline. They cover the rectangle set above, which starts at y = 8
    // and is 16 high.
    const double quad[8] = {0, 8, 32, 8, 0, 24, 32, 24};
    ASSERT_TRUE(highlight->setQuadPoints(1, quad));
    // The alpha belongs to the colour, not to the annotation, so the 0.4 has to travel from here
    // into the generated appearance.
    highlight->setColor(colour(rgb(), {1, 1, 0}, 0.4f));
    ASSERT_TRUE(manager->appendAnnotation(highlight));
    // The appearance fetched next is the one built here, so the quad and the colour have to be set
    // before this call.
    ASSERT_TRUE(highlight->generateAppearanceStreams());
    shared_ptr<KPL::IDOMAnnotationAppearance> appearance = highlight->getAppearance(0, "");
    ASSERT_TRUE(appearance);

    // White on the left, blue on the right; the appearance placed at the annotation's rectangle.
    auto p = page(32, 32);
    p->appendChild(filled(rectGeometry(16, 0, 16, 32), solid(rgb(), {0, 0, 1})));
    // The matrix only moves the form down the y axis by 8, the rectangle's offset; x starts at 0
    // and needs no move.
    p->appendChild(KPL::IDOMFormInstance::create(factory(), appearance->getForm(),
                                                 KPL::CTransformMatrix<double>(1, 0, 0, 1, 0, 8)));
    CRendered out = render(p, 32, 32, {});
    struct Probe {
        uint32_t x, y, r, g, b;
        const char* what;
    } probes[] = {
        {4, 16, 255, 255, 153, "yellow at 0.4 over white"},
        {24, 16, 0, 0, 153, "yellow at 0.4 multiplied into blue"},
        {4, 2, 255, 255, 255, "white outside"},
        {24, 2, 0, 0, 255, "blue outside"},
    };
    // Multiplying yellow (1, 1, 0) into white gives yellow, and 0.4 of that over 0.6 of white
    // leaves the blue channel at 0.6 * 255 = 153. Over blue the product is black, so blue again
    // falls to 153 while red and green stay 0. The probes at y = 2 lie above the shift of 8 and
    // must show the bare page.
    for (const Probe& q : probes) {
        SCOPED_TRACE(q.what);
        EXPECT_NEAR(double(out.sample(q.x, q.y, 0)), q.r, 2);
        EXPECT_NEAR(double(out.sample(q.x, q.y, 1)), q.g, 2);
        EXPECT_NEAR(double(out.sample(q.x, q.y, 2)), q.b, 2);
    }
}

}  // namespace
