// The page builder's common operations: the page's start against its
// page-device record, the matrices, the structure details it marks read,
// the PaintProc stream of forms and patterns, the properties stamped on new
// nodes (rendering intent, flatness, smoothness, functions) and the brushes
// it hands out (opacity on copies, transformed copies).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>

#include "domclassids.h"
#include "domdvdevice.h"
#include "domdvinstance.h"
#include "domdvstate.h"
#include "domdvtest.h"
#include "fontprivate.h"
#include "fonts.h"
#include "graphics.h"
#include "kplerror.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

using namespace KPL;
using domdvtest::DomDvJob;
using TulnOrvo::CDomDvInstance;
using TulnOrvo::DomDvMatrix;

// The SDK error code the call raises (0 for none), and its text.
int codeOf(const std::function<void()>& call, std::string* text = nullptr) {
    try {
        call();
    } catch (const IKPLError& e) {
        if (text) *text = std::string(toUTF8SysString(e.getDescription()));
        return e.getErrorCode();
    }
    return 0;
}

void expectNear(const DomDvMatrix& got, const DomDvMatrix& want) {
    const double g[6] = {got.xx, got.xy, got.yx, got.yy, got.dx, got.dy};
    const double w[6] = {want.xx, want.xy, want.yx, want.yy, want.dx, want.dy};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(g[i], w[i], 1e-9) << i;
}

class DomDvBuilder : public ::testing::Test {
protected:
    void SetUp() override {
        job.beginPage();
        b = job.builder();
        ASSERT_TRUE(b);
    }
    shared_ptr<TulnOrvo::CDomDevice> device() { return shared_ptr<TulnOrvo::CDomDevice>(job.device()); }
    // The value the code leaves on the operand stack (the stack keeps its reference).
    VmValue value(const std::string& code) {
        job.job().clearStack();
        job.run(code);
        return vmArg(job.ctx(), 0);
    }

    DomDvJob job{200, 100};
    CDomDvInstance* b = nullptr;
};

// A default matrix whose determinant is exactly 0 cannot be inverted: the
// page does not start. The page takes the record's size in DOM units.
TEST_F(DomDvBuilder, APageStartsFromItsPageDeviceRecord) {
    PageDeviceRecord& pd = job.pageDevice();
    const float kept[6] = {pd.defaultMatrix[0], pd.defaultMatrix[1], pd.defaultMatrix[2],
                           pd.defaultMatrix[3], pd.defaultMatrix[4], pd.defaultMatrix[5]};
    const float singular[6] = {1, 2, 2, 4, 0, 0};
    std::copy(singular, singular + 6, pd.defaultMatrix);
    EXPECT_EQ(codeOf([&] { CDomDvInstance::createPageInstance(device()); }), KPL_ERR_UNDEFINED);
    std::copy(kept, kept + 6, pd.defaultMatrix);
    EXPECT_EQ(codeOf([&] { CDomDvInstance::createPageInstance(nullptr); }), KPL_ERR_BAD_ARGUMENTS);

    shared_ptr<CDomDvInstance> page = CDomDvInstance::createPageInstance(device());
    auto fixed = objectCast<IDOMFixedPage>(page->getRootNode());
    ASSERT_TRUE(fixed);
    EXPECT_NEAR(fixed->getWidth(), 200.0 / 72 * 96, 1e-9);
    EXPECT_NEAR(fixed->getHeight(), 100.0 / 72 * 96, 1e-9);
    EXPECT_EQ(fixed->getFirstChild().get(), static_cast<IDOMNode*>(page->getContentGroup().get()));
    expectNear(page->getContentGroup()->getTransform(), DomDvMatrix(4.0 / 3, 0, 0, -4.0 / 3, 0, fixed->getHeight()));
    // The base matrix is the page device's (y down here), its inverse kept beside it.
    expectNear(page->getBaseMatrix(), DomDvMatrix(1, 0, 0, -1, 0, 100));
    expectNear(DomDvMatrix::product(page->getBaseMatrix(), page->getInverseBaseMatrix()), DomDvMatrix());
    ASSERT_EQ(page->getStateCount(), 1u);
    EXPECT_EQ(page->getState(0)->getKind(), TulnOrvo::eDomDvGState);
    auto brush = objectCast<IDOMSolidColorBrush>(page->getFillBrush());
    ASSERT_TRUE(brush);
    EXPECT_EQ(brush->getOpacity(), 1.0f);
    EXPECT_EQ(brush->getColor().get(), page->getCurrentColour().get());
    EXPECT_EQ(page->getCurrentColour()->getColorSpace().get(), job.device()->getDeviceRGB().get());
    EXPECT_EQ(page->getCurrentColour()->getAlpha(), 1.0f);
    EXPECT_FALSE(page->isPaintSuppressed());
    page->finishPage();
}

// The finish needs the page's own entry alone on the stack; a text object
// the content left open ends with the page rather than losing it.
TEST_F(DomDvBuilder, APageFinishesWithItsOwnEntryAlone) {
    shared_ptr<CDomDvInstance> page = CDomDvInstance::createPageInstance(device());
    page->beginText();
    ASSERT_EQ(page->getStateCount(), 2u);
    EXPECT_EQ(codeOf([&] { page->finishPage(); }), 0);
    EXPECT_EQ(page->getStateCount(), 0u);

    page = CDomDvInstance::createPageInstance(device());
    page->pushState(TulnOrvo::CDomDvGState::create(page.get(), gsCurrent(job.ctx())));
    EXPECT_EQ(codeOf([&] { page->finishPage(); }), KPL_ERR_UNDEFINED);
    EXPECT_EQ(page->getStateCount(), 2u);
    page->popState();
    page->finishPage();
    EXPECT_EQ(codeOf([&] { page->popState(); }), KPL_ERR_UNDEFINED);
}

TEST_F(DomDvBuilder, TheCurrentAndFontMatricesAreInContentSpace) {
    job.run("[2 0 0 3 10 20] concat");
    const DomDvMatrix inverseBase(1, 0, 0, -1, 0, 100);
    const DomDvMatrix ctm = DomDvMatrix::product(DomDvMatrix(2, 0, 0, 3, 10, 20), DomDvMatrix(1, 0, 0, -1, 0, 100));
    expectNear(b->getCurrentMatrix(), DomDvMatrix::product(ctm, inverseBase));
    expectNear(CDomDvInstance::convertMatrix(std::array<float, 6>{1, 2, 3, 4, 5, 6}.data()), DomDvMatrix(1, 2, 3, 4, 5, 6));
    EXPECT_EQ(codeOf([] { CDomDvInstance::convertMatrix(nullptr); }), KPL_ERR_UNDEFINED);

    // A font's matrix, a composite's descendant matrix first, followed by the CTM in content space.
    FontData inner;
    inner.hasInner = 1;
    const float descendant[6] = {0.5f, 0, 0, 0.5f, 0, 0};
    std::copy(descendant, descendant + 6, inner.inner);
    FontData bare;
    struct Case {
        const char* name;
        int32_t fontType;
        FontData* data;
        DomDvMatrix glyphSpace;  // before the CTM; unused for an error
        int error;
    };
    const Case cases[] = {
        {"a simple font", 1, nullptr, DomDvMatrix(0.001, 0, 0, 0.002, 0, 0), 0},
        {"a composite with its descendant", 0, &inner, DomDvMatrix(0.0005, 0, 0, 0.001, 0, 0), 0},
        {"a composite without data", 0, nullptr, DomDvMatrix(), KPL_ERR_FONT_PROCESSING},
        {"a composite without a descendant", 0, &bare, DomDvMatrix(), KPL_ERR_FONT_PROCESSING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FontRec font{};
        font.fontType = c.fontType;
        font.data = c.data;
        // The translation of a matrix is the show's to place: it is left out.
        const float m[6] = {0.001f, 0, 0, 0.002f, 7, 9};
        std::copy(m, m + 6, font.matrix);
        DomDvMatrix got;
        EXPECT_EQ(codeOf([&] { got = b->getFontMatrix(&font); }), c.error);
        if (!c.error) expectNear(got, DomDvMatrix::product(DomDvMatrix::product(c.glyphSpace, ctm), inverseBase));
    }
    // Without a font of its own, the graphics state's; none there is error 2.
    GsState* gs = gsCurrent(job.ctx());
    const VmValue keptFont = gs->font;
    gs->font = VM_NULL;
    EXPECT_EQ(codeOf([&] { b->getFontMatrix(); }), KPL_ERR_UNDEFINED);
    const VmValue plain = domdvtest::plainFont(job.ctx());
    gs->font = plain;
    expectNear(b->getFontMatrix(), DomDvMatrix::product(DomDvMatrix::product(DomDvMatrix(0.001, 0, 0, 0.001, 0, 0), ctm),
                                                        inverseBase));
    gs->font = keptFont;
    objRelease(job.ctx(), plain);
}

TEST_F(DomDvBuilder, ThePaintProcStreamIsTheThirdElementOfAPdfPaintProc) {
    struct Case {
        const char* name;
        const char* code;
        int error;
    };
    const Case cases[] = {
        {"no PaintProc", "<< /Type /Pattern >>", KPL_ERR_UNDEFINED},
        {"a PaintProc of two elements", "<< /PaintProc [1 2] >>", KPL_ERR_UNDEFINED},
        {"element 2 is no stream", "<< /PaintProc [1 2 3] >>", KPL_ERR_UNDEFINED},
        {"a PostScript procedure", "<< /PaintProc { pop 0 0 1 1 rectfill } >>", KPL_ERR_UNDEFINED},
        {"no dictionary", "[1 2 3]", KPL_ERR_BAD_ARGUMENTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VmValue v = value(c.code);
        EXPECT_EQ(codeOf([&] { b->getPaintProcStream(v); }), c.error);
        EXPECT_EQ(CDomDvInstance::findPaintProcStream(job.ctx(), v), VmValue(0));
        // The form's structure details need that stream too, and are left unread.
        EXPECT_EQ(codeOf([&] { b->setFormStructureDetails(v); }), c.error);
        EXPECT_FALSE(b->hasStructureDetails());
    }
    EXPECT_EQ(codeOf([&] { b->getPaintProcStream(0); }), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(codeOf([&] { b->setFormStructureDetails(0); }), KPL_ERR_BAD_ARGUMENTS);
    job.job().clearStack();
}

// A page whose object the job does not name has no structure keys: its
// details are read (empty) once, and binding the builder again marks them unread.
TEST_F(DomDvBuilder, BindingMarksTheStructureDetailsUnread) {
    ASSERT_EQ(job.exchange.pageObjectNumber, 0u);
    EXPECT_FALSE(b->hasStructureDetails());
    EXPECT_TRUE(b->getStructureDetails().empty());
    EXPECT_TRUE(b->hasStructureDetails());
    EXPECT_EQ(b->getStructParents(), -1);
    EXPECT_EQ(b->getStructParent(), -1);
    EXPECT_TRUE(b->getContentReference().empty());
    b->bindToDevice(device());
    EXPECT_FALSE(b->hasStructureDetails());
    EXPECT_EQ(codeOf([&] { b->bindToDevice(nullptr); }), KPL_ERR_BAD_ARGUMENTS);
}

// The intent of the graphics state, else the context's default (the job's
// setting): each known name to its number, any other name a warning and no intent.
TEST_F(DomDvBuilder, TheRenderingIntentComesFromTheStateOrTheContextsDefault) {
    std::string warnings;
    setWarningCallback(
        [](void* user, const char* function, const char* message) {
            *static_cast<std::string*>(user) += std::string(function) + ": " + message + "\n";
            return 0;
        },
        &warnings);
    struct Case {
        const char* state;    // the graphics state's intent; null for none
        const char* fallback; // DefaultRenderingIntent
        int32_t intent;
    };
    const Case cases[] = {
        {"AbsoluteColorimetric", "Perceptual", 3}, {"RelativeColorimetric", "Perceptual", 1},
        {"Perceptual", "Saturation", 0},           {"Saturation", "Perceptual", 2},
        {nullptr, "Perceptual", 0},                {nullptr, "Saturation", 2},
        {nullptr, "RelativeColorimetric", 1},      {"Foo", "Perceptual", -1},
    };
    GsState* gs = gsCurrent(job.ctx());
    const VmValue kept = gs->intent;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.state ? c.state : "(none)") + " / " + c.fallback);
        job.run(std::string("<< /DefaultRenderingIntent /") + c.fallback + " >> setuserparams");
        gs->intent = c.state ? nameFromCString(job.ctx(), c.state) : VM_NULL;
        warnings.clear();
        auto path = createInstance<IDOMPathNode>(job.root().get(), DOMClassID::CDOMPathNode);
        auto glyphs = createInstance<IDOMGlyphs>(job.root().get(), DOMClassID::CDOMGlyphs);
        auto group = IDOMTransparencyGroup::create(job.root().get(), DomDvMatrix(), nullptr, 1.0f, nullptr, 0,
                                                   nullptr, false, false);
        ASSERT_TRUE(path && glyphs && group);
        b->applyRenderingIntent(path);
        b->applyRenderingIntent(glyphs);
        b->applyRenderingIntent(group);
        EXPECT_EQ(path->getRenderingIntent(), c.intent);
        EXPECT_EQ(glyphs->getRenderingIntent(), c.intent);
        EXPECT_EQ(group->getRenderingIntent(), c.intent);
        const std::string warning =
            "TulnOrvo::CDomDvInstance::applyRenderingIntent: Ignoring unsupported or bad rendering intent\n";
        EXPECT_EQ(warnings, c.intent < 0 ? warning + warning + warning : "");
    }
    gs->intent = kept;
    setWarningCallback(nullptr, nullptr);
    job.run("<< /DefaultRenderingIntent /RelativeColorimetric >> setuserparams");
    std::string text;
    auto other = IDOMGroup::create(job.root().get(), DomDvMatrix(), nullptr);
    EXPECT_EQ(codeOf([&] { b->applyRenderingIntent(other); }, &text), KPL_ERR_GENERAL);
    EXPECT_NE(text.find("Internal Error: Unexpected node type when applying rendering intent"), std::string::npos)
        << text;
    EXPECT_EQ(codeOf([&] { b->applyBlackPointCompensation(other); }, &text), KPL_ERR_GENERAL);
    EXPECT_NE(text.find("Internal Error: Unexpected node type when applying black point compensation"),
              std::string::npos)
        << text;
    EXPECT_EQ(codeOf([&] { b->applyRenderingIntent(nullptr); }), KPL_ERR_BAD_ARGUMENTS);
}

// Flatness 1 and smoothness 0.01 are the defaults and add nothing.
TEST_F(DomDvBuilder, FlatnessAndSmoothnessOtherThanTheDefaultsBecomeProperties) {
    struct Case {
        const char* code;
        double flatness;    // -1: no property
        double smoothness;  // -1: no property
    };
    const Case cases[] = {
        {"1 setflat 0.01 setsmoothness", -1, -1},
        {"0.5 setflat 0.01 setsmoothness", 0.5, -1},
        {"1 setflat 0.25 setsmoothness", -1, 0.25},
        {"2 setflat 0.5 setsmoothness", 2, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        job.run(c.code);
        auto path = createInstance<IDOMPathNode>(job.root().get(), DOMClassID::CDOMPathNode);
        b->applyGraphicsStateProperties(path);
        PValue v;
        const bool flat = path->getProperty("Flatness", v) && !v.isEmpty();
        EXPECT_EQ(flat, c.flatness >= 0);
        if (flat) {
            EXPECT_EQ(v.getDouble(), c.flatness);
        }
        const bool smooth = path->getProperty("Smoothness", v) && !v.isEmpty();
        EXPECT_EQ(smooth, c.smoothness >= 0);
        if (smooth) {
            EXPECT_NEAR(v.getDouble(), c.smoothness, 1e-7);
        }
    }
    job.run("1 setflat 0.01 setsmoothness");
}

// A function property needs a function; one that is no function (a plain
// PostScript procedure) sets nothing and the node goes on.
TEST_F(DomDvBuilder, AFunctionPropertyNeedsAFunction) {
    auto path = createInstance<IDOMPathNode>(job.root().get(), DOMClassID::CDOMPathNode);
    for (VmValue none : {VmValue(0), VmValue(VM_EMPTY), VmValue(VM_NULL)})
        EXPECT_EQ(codeOf([&] { b->setFunctionProperty(path, "TR0", none); }), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(codeOf([&] { b->setFunctionProperty(nullptr, "TR0", VM_NULL); }), KPL_ERR_BAD_ARGUMENTS);
    const VmValue procedure = value("{ 0.5 mul }");
    EXPECT_EQ(codeOf([&] { b->setFunctionProperty(path, "TR0", procedure); }), 0);
    PValue v;
    EXPECT_FALSE(path->getProperty("TR0", v) && !v.isEmpty());
    // A function, bare or as the procedure { function execfunction } that
    // hands it to the interpreter, becomes the node's DOM function.
    const char* const kFunctions[] = {
        "<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >>",
        "[ << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> /execfunction cvx ] cvx",
    };
    for (const char* code : kFunctions) {
        SCOPED_TRACE(code);
        auto node = createInstance<IDOMPathNode>(job.root().get(), DOMClassID::CDOMPathNode);
        b->setFunctionProperty(node, "BG", value(code));
        ASSERT_TRUE(node->getProperty("BG", v));
        EXPECT_TRUE(objectCast<IDOMFunction>(v.getObject()));
    }
    job.job().clearStack();
}

TEST_F(DomDvBuilder, AnOpacityChangeWorksOnACopy) {
    shared_ptr<IDOMBrush> shared = b->getFillBrush();
    shared_ptr<IDOMBrush> brush = shared;
    b->setBrushOpacity(brush, 1.0f);
    EXPECT_EQ(brush.get(), shared.get());
    b->setBrushOpacity(brush, 0.25f);
    ASSERT_TRUE(brush);
    EXPECT_NE(brush.get(), shared.get());
    EXPECT_EQ(brush->getOpacity(), 0.25f);
    EXPECT_EQ(shared->getOpacity(), 1.0f);
    const float kBad[] = {1.5f, -0.1f, std::numeric_limits<float>::quiet_NaN()};
    for (float opacity : kBad) {
        SCOPED_TRACE(opacity);
        shared_ptr<IDOMBrush> before = brush;
        EXPECT_EQ(codeOf([&] { b->setBrushOpacity(brush, opacity); }), KPL_ERR_BAD_ARGUMENTS);
        EXPECT_EQ(brush.get(), before.get());
    }
    shared_ptr<IDOMBrush> none;
    EXPECT_EQ(codeOf([&] { b->setBrushOpacity(none, 0.5f); }), KPL_ERR_BAD_ARGUMENTS);
    // A transformed copy: none of none; the brush itself stays as it was.
    EXPECT_FALSE(b->transformBrush(nullptr, DomDvMatrix(2, 0, 0, 2, 0, 0)));
    shared_ptr<IDOMBrush> moved = b->transformBrush(shared, DomDvMatrix(2, 0, 0, 2, 0, 0));
    ASSERT_TRUE(moved);
    EXPECT_EQ(shared->getOpacity(), 1.0f);
    // No soft mask in force: a node gets none.
    EXPECT_FALSE(b->adjustSoftMask(DomDvMatrix()));
}

}  // namespace
