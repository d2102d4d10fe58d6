// "dist_emitnewforms": the placement of a DOM form in PDF units, the empty
// list answered at once, and the frame run through the interpreter: the form
// gets its own transform back, the flag goes, and a form the registry does
// not know leaves the references to the base file's object.
#include "domform.h"
#include "domtesthelpers.h"
#include "gluejob.h"

using namespace gluetest;

namespace {

int gEmitResult = 0;
GlueJob* gJob = nullptr;
int opEmit(VmContext* ctx, VmOperator*) {
    gEmitResult = distEmitNewForms(ctx, gJob->dist, nullptr);
    return gEmitResult == VM_PUSHED ? VM_PUSHED : gEmitResult;
}

TEST(DistNewForms, DomFormsArePlacedInPdfUnits) {
    struct Case {
        KPL::CTransformMatrix<double> m;
        double height;
        KPL::CTransformMatrix<double> expected;
    } cases[] = {
        {{1, 0, 0, 1, 0, 0}, 200, {0.75, 0, 0, -0.75, 0, 150}},
        {{2, 0, 0, 2, 10, 20}, 96, {1.5, 0, 0, -1.5, 7.5, 57}},
        {{0, 1, -1, 0, 0, 0}, 0, {0, -0.75, -0.75, 0, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(distAppearanceTransform(c.m, c.height), c.expected);
}

TEST(DistNewForms, AnEmptyListAnswersAtOnce) {
    GlueJob t;
    VmFrame* before = t.ctx()->topFrame;
    EXPECT_EQ(distEmitNewForms(t.ctx(), t.dist, nullptr), 0);
    EXPECT_EQ(t.ctx()->topFrame, before);
    EXPECT_FALSE(t.state.jobFlags & DIST_JOB_NEW_FORMS);
    // Without a storage there is nothing to do either.
    t.paint.sdkStorage = nullptr;
    EXPECT_EQ(distEmitNewForms(t.ctx(), t.dist, nullptr), 0);
    t.paint.sdkStorage = t.storage.get();
}

TEST(DistNewForms, TheFramePaintsEachFormAndRestoresIt) {
    GlueJob t;
    const KPL::CTransformMatrix<double> own(1, 0, 0, 1, 5, 7);
    const shared_ptr<KPL::IKPLClassFactory> factory = KPL::test::makeFactory();
    auto form = KPL::IDOMForm::create(factory.get(), own, KPL::RectTmpl<double>(0, 0, 100, 200), nullptr);
    ASSERT_TRUE(form);
    t.storage->getNewForms().push_back({form, 12, 0});
    t.storage->getNewForms().push_back({form, 13, 0});
    gJob = &t;
    ASSERT_EQ(vmDefineHostOperator(t.ctx(), "emitnewforms", opEmit, 0), 0);
    t.job.job().messages.clear();
    t.paint.renderingIntent = -7;
    t.run("emitnewforms");
    EXPECT_EQ(gEmitResult, VM_PUSHED);
    // The painting state ran: it set the two intents.
    EXPECT_EQ(t.paint.renderingIntent, nameSystemIndex(t.ctx(), nameFromCString(t.ctx(), "RelativeColorimetric")));
    EXPECT_EQ(form->getTransform(), own);
    EXPECT_FALSE(t.state.jobFlags & DIST_JOB_NEW_FORMS);
    EXPECT_EQ(t.maps->findObject(12, 0), nullptr);
    EXPECT_EQ(t.job.job().messages, "");
    dictUndef(t.ctx(), t.ctx()->g->systemdict, nameFromCString(t.ctx(), "emitnewforms"));
    gJob = nullptr;
}

}  // namespace
