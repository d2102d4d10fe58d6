// The page's annotation walk: every appearance handed to the presenter in
// kind and index order, captured as a form on the PDF-output road and
// nowhere else, the forms given their transforms back after the page.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices.h"

#include "domannotation.h"
#include "dombrush.h"
#include "domclassids.h"
#include "domcolorspace.h"
#include "domform.h"
#include "dompage.h"
#include "dompagejob.h"
#include "dompagemanagers.h"
#include "dompaint.h"
#include "dompath.h"
#include "domtesthelpers.h"
#include "pvalue.h"
#include "vmcore.h"

using namespace KPL;
using domadaptertest::linesWith;
using domadaptertest::PageJob;

namespace {

class DomAnnotationTest : public ::testing::Test {
protected:
    IKPLClassFactory* f() const { return factory.get(); }
    // A form of bounds (0, 0, 20, 10) under the transform, filled with the gray level.
    shared_ptr<IDOMForm> form(float gray, const CTransformMatrix<double>& m) const {
        auto fm = IDOMForm::create(f(), m, {0, 0, 20, 10}, nullptr);
        const float v[1] = {gray};
        auto brush = IDOMSolidColorBrush::create(f(), IDOMColorSpaceDeviceGray::create(f()), 1, v);
        fm->appendChild(IDOMPathNode::createFilled(f(), IDOMPathGeometry::createFromRect(f(), {0, 0, 20, 10}, true, {}),
                                                   brush, {}, nullptr, 1, kDOMBlendModeNormal, 0));
        fm->setCompletedRecursive();
        return fm;
    }
    shared_ptr<IDOMAnnotationAppearance> appearance(const shared_ptr<IDOMForm>& fm, int32_t objectNumber) const {
        IDOMAnnotationAppearance::Data d;
        d.objectNumber = objectNumber;
        d.generation = 0;
        d.form = fm;
        return createInstance<IDOMAnnotationAppearance>(f(), DOMClassID::CDOMAnnotationAppearance, &d);
    }
    // A page whose one annotation has the forms as appearances: kinds[i] is
    // the kind of forms[i].
    shared_ptr<IDOMFixedPage> annotatedPage(const std::vector<shared_ptr<IDOMForm>>& forms,
                                            const std::vector<uint32_t>& kinds) {
        auto page = IDOMFixedPage::create(f(), 96, 192);
        page->setProperty("MediaBoxOriginX", PValue(0.0));
        page->setProperty("MediaBoxOriginY", PValue(0.0));
        auto manager = createInstance<IDOMPageAnnotationManager>(f(), DOMClassID::CDOMPageAnnotationManager);
        auto annotation = IDOMAnnotation::create(f(), eDOMAnnotText);
        annotation->setRect({10, 10, 20, 10});
        auto appearances = annotation->getAppearanceManager();
        for (size_t i = 0; i < forms.size(); ++i)
            EXPECT_TRUE(appearances->addAppearance(kinds[i], {appearance(forms[i], int32_t(40 + i)),
                                                              "s" + std::to_string(i)}));
        EXPECT_TRUE(manager->appendAnnotation(annotation));
        page->setAnnotationManager(manager);
        return page;
    }
    // Records each capture's control and the form transforms seen then.
    void capture(PageJob& j, const std::vector<shared_ptr<IDOMForm>>& forms) {
        ASSERT_EQ(devRegisterDescriptor(j.ctx(), "@formdisplaylist", &kPassing), 0);
        j.onControl = [this, &j, forms](int code, void* block, size_t size, int* answer) {
            switch (code) {
                case 0x10001:
                    *answer = 0;
                    return true;
                case 0x20017:
                    if (size == sizeof(void*)) *static_cast<void**>(block) = &formIds[captures % 4];
                    ++captures;
                    // The form being captured is the one whose transform is flipped now.
                    for (size_t i = 0; i < forms.size(); ++i)
                        if (forms[i]->getTransform() != original[i]) order.push_back(int(i));
                    *answer = 10;
                    return true;
                case 0x1000f:
                    *answer = 0;
                    return true;
                case 0x20016:
                    ++placements;
                    *answer = 10;
                    return true;
                default:
                    return false;
            }
        };
        (void)j;
    }
    static DeviceDescriptor passing() {
        DeviceDescriptor d{};
        d.name = "@formdisplaylist";
        return d;
    }
    static inline const DeviceDescriptor kPassing = passing();
    int formIds[4] = {};
    int captures = 0;
    int placements = 0;
    std::vector<int> order;
    std::vector<CTransformMatrix<double>> original;
    shared_ptr<IKPLClassFactory> factory = test::makeFactory();
};

TEST_F(DomAnnotationTest, NoManagerOrNoAnnotationsPushNothing) {
    PageJob j(DOM_PAINT_PDFOUT, f());
    auto bare = IDOMFixedPage::create(f(), 96, 192);
    EXPECT_EQ(domPaintAnnotations(j.ctx(), bare), 0);
    bare->setAnnotationManager(createInstance<IDOMPageAnnotationManager>(f(), DOMClassID::CDOMPageAnnotationManager));
    EXPECT_EQ(domPaintAnnotations(j.ctx(), bare), 0);
    EXPECT_EQ(domPaintAnnotations(j.ctx(), nullptr), int(E_undefined));
}

TEST_F(DomAnnotationTest, KindsArePresentedInOrderAndGetTheirTransformsBack) {
    const CTransformMatrix<double> m(1, 0, 0, 1, 5, 7);
    // Added out of kind order: two of kind 0 and one of kind 1.
    std::vector<shared_ptr<IDOMForm>> forms = {form(0.2f, m), form(0.4f, m), form(0.6f, m)};
    original = {forms[0]->getTransform(), forms[1]->getTransform(), forms[2]->getTransform()};
    PageJob j(DOM_PAINT_PDFOUT, f());
    capture(j, forms);
    auto page = annotatedPage({forms[2], forms[0], forms[1]}, {1, 0, 0});
    j.paint(page);
    EXPECT_EQ(j.error(), "") << j.trace.job().messages;
    // Kind 0 first, in index order, then kind 1; captured, never placed.
    EXPECT_EQ(captures, 3);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(placements, 0);
    // Each form has its own transform again.
    for (size_t i = 0; i < forms.size(); ++i) {
        EXPECT_EQ(forms[i]->getTransform(), original[i]) << i;
        EXPECT_EQ(forms[i]->getBounds(false, false), (RectTmpl<double>(0, 0, 20, 10))) << i;
    }
}

TEST_F(DomAnnotationTest, AppearancesArePresentedInPointsWithYUp) {
    std::vector<shared_ptr<IDOMForm>> forms = {form(0.2f, CTransformMatrix<double>(2, 0, 0, 1, 8, 4))};
    original = {forms[0]->getTransform()};
    PageJob j(DOM_PAINT_PDFOUT, f());
    capture(j, forms);
    CTransformMatrix<double> seen;
    auto recorded = j.onControl;
    j.onControl = [&](int code, void* block, size_t size, int* answer) {
        if (code == 0x20017) seen = forms[0]->getTransform();
        return recorded(code, block, size, answer);
    };
    j.paint(annotatedPage(forms, {0}));
    EXPECT_EQ(j.error(), "");
    // (a, b, c, d, e, f) x (0.75, 0, 0, -0.75, 0, h x 0.75) for the bounds' height 10.
    EXPECT_EQ(seen, CTransformMatrix<double>(1.5, 0, 0, -0.75, 6, 7.5 - 3));
    EXPECT_EQ(forms[0]->getTransform(), original[0]);
}

TEST_F(DomAnnotationTest, NothingIsPresentedOffThePdfOutputRoad) {
    std::vector<shared_ptr<IDOMForm>> forms = {form(0.2f, {}), form(0.4f, {})};
    original = {forms[0]->getTransform(), forms[1]->getTransform()};
    PageJob j(DOM_PAINT_RENDER, f());
    std::string controls;
    j.onControl = [&](int code, void*, size_t, int*) {
        if (code == 0x20017 || code == 0x20016) controls += std::to_string(code) + " ";
        return false;
    };
    const std::string t = j.paint(annotatedPage(forms, {0, 2}));
    EXPECT_EQ(j.error(), "") << j.trace.job().messages;
    EXPECT_EQ(controls, "");
    // The appearances paint no marks onto the page.
    EXPECT_EQ(linesWith(t, {"fill"}), "");
    for (size_t i = 0; i < forms.size(); ++i) EXPECT_EQ(forms[i]->getTransform(), original[i]);
}

}  // namespace
