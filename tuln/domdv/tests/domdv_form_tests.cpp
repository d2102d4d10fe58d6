// The form cache of the "domdv" device: variants per graphics state, DOM
// forms shared between captures the graphics state did not change, the
// cost bound, the root's flush, and cached forms placed as form instances.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "domdump.h"
#include "domdv.h"
#include "domdvform.h"
#include "domdvtest.h"
#include "forms.h"
#include "kplerror.h"
#include "pdfcontent.h"

namespace {

using namespace KPL;
using domdvtest::content;
using domdvtest::DomDvJob;

// Each test starts with a page already begun on a 200 by 100 job and with pdfContent installed as
// the context's PDF state, without which execform is refused. The helpers build DOM forms straight
// from the class factory, so the cache can be tested without running a form's PaintProc.
class DomDvForms : public ::testing::Test {
protected:
    static void SetUpTestSuite() { formsRegister(); }
    // The forms run as the content of a PDF file does: the device captures no other.
    void SetUp() override {
        pdfCurrentState(job.ctx()) = &pdfContent;
        job.beginPage();
    }
    // pdfContent is declared after job and so is destroyed before it. Without this reset the
    // context would hold a dangling pointer while job is torn down.
    void TearDown() override { pdfCurrentState(job.ctx()) = nullptr; }
    // A captured form holding one filled path in the brush, with the blend mode.
    shared_ptr<IDOMForm> capture(const shared_ptr<IDOMBrush>& brush, int32_t blend = 1,
                                 const shared_ptr<IDOMBrush>& mask = nullptr) {
        IKPLClassFactory* f = job.root().get();
        shared_ptr<IDOMForm> form = IDOMForm::create(f, {}, {0, 0, 10, 10}, nullptr);
        shared_ptr<IDOMPathNode> p = IDOMPathNode::createFilled(
            f, IDOMPathGeometry::createFromRect(f, {0, 0, 5, 5}, true, {}), brush, {}, nullptr, 1.0f, blend, 0);
        p->setOpacityMask(mask);
        form->appendChild(p);
        return form;
    }
    shared_ptr<IDOMBrush> gray(float v) {
        return IDOMSolidColorBrush::create(job.root().get(), job.device()->getDeviceGray(), 1.0f, &v);
    }

    DomDvJob job{200, 100};
    PdfContentState pdfContent{};
};

TEST_F(DomDvForms, TheCostBoundComesFromTheEnvironment) {
    const char* old = std::getenv("Q3_PDF_FORMCACHE_COUNT");
    // The text is copied because setenv may change or free the storage that getenv points to, and
    // the restore below needs the first value.
    const std::string kept = old ? old : "";
    // 4294967297 is 1 and 4294967298 is 2 as unsigned 32-bit values.
    const struct {
        const char* value;
        uint64_t bound;
    } cases[] = {{"1", 500},          {"0", 500},        {"abc", 500},          {"12x", 500},
                 {"", 500},           {"-3", 500},       {"2", 2},              {"0000000007", 7},
                 {"4294967297", 500}, {"4294967298", 2}, {"5000000000", 705032704}};
    // A value that is not wholly digits gives the default 500, and so do 0 and 1. Digits are
    // reduced modulo 2 to the 32nd first: 4294967297 becomes 1 and falls back to 500, while
    // 5000000000 - 4294967296 = 705032704 is taken as it is.
    for (const auto& c : cases) {
        setenv("Q3_PDF_FORMCACHE_COUNT", c.value, 1);
        EXPECT_EQ(TulnOrvo::CDomDevice::formCacheBound(), c.bound) << c.value;
    }
    if (old)
        setenv("Q3_PDF_FORMCACHE_COUNT", kept.c_str(), 1);
    else
        unsetenv("Q3_PDF_FORMCACHE_COUNT");
    // The device took its limit when the fixture was built, before the loop changed the variable,
    // so the two can be compared only once the first value is back.
    EXPECT_EQ(job.device()->getFormCache().getCostLimit(), TulnOrvo::CDomDevice::formCacheBound());
}

TEST_F(DomDvForms, CapturesThatMatchShareOneDOMForm) {
    TulnOrvo::CDomDevice* d = job.device();
    shared_ptr<IDOMBrush> b = gray(0.5f);
    shared_ptr<IDOMForm> first = capture(b), same = capture(b), other = capture(b, 3);
    EXPECT_FALSE(d->isFormCached(12, 0, 7));
    d->cacheForm(12, 0, 7, 0, first);
    EXPECT_TRUE(d->isFormCached(12, 0, 7));
    EXPECT_FALSE(d->isFormCached(12, 0, 8));
    EXPECT_FALSE(d->isFormCached(12, 1, 7));
    // A second graphics state that changed nothing of the content reuses the form.
    d->cacheForm(12, 0, 8, 0, same);
    EXPECT_EQ(d->getCachedForm(12, 0, 8).get(), first.get());
    // A blend mode that differs makes a form of its own.
    d->cacheForm(12, 0, 9, 0, other);
    EXPECT_EQ(d->getCachedForm(12, 0, 9).get(), other.get());
    // Three keys are stored but the cost is 2, since the keys with hashes 7 and 8 share one form
    // and that form is counted once.
    EXPECT_EQ(d->getFormCache().getTotalCost(), 2u);
    try {
        d->getCachedForm(12, 0, 10);
        ADD_FAILURE() << "found";
    } catch (const IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), KPL_ERR_GENERAL);
    }
}

// Object number 0 is no form, hash 0 no graphics state: caching and both lookups refuse them.
TEST_F(DomDvForms, KeysOfNoFormOrNoStateAreBadArguments) {
    TulnOrvo::CDomDevice* d = job.device();
    shared_ptr<IDOMForm> form = capture(gray(0.5f));
    // One good entry goes in first, so the cost of 1 at the end shows that the refused calls
    // neither added a form nor removed this one.
    d->cacheForm(12, 0, 7, 0, form);
    struct Case {
        int32_t objectNumber;
        uint64_t hash;
    };
    for (const Case c : {Case{0, 7}, Case{12, 0}, Case{0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.objectNumber << " " << c.hash);
        const std::function<void()> calls[] = {
            [&] { d->isFormCached(c.objectNumber, 0, c.hash); },
            [&] { d->getCachedForm(c.objectNumber, 0, c.hash); },
            [&] { d->cacheForm(c.objectNumber, 0, c.hash, 0, form); },
        };
        for (const auto& call : calls) {
            try {
                call();
                ADD_FAILURE() << "accepted";
            } catch (const IKPLError& e) {
                EXPECT_EQ(e.getErrorCode(), KPL_ERR_BAD_ARGUMENTS);
            }
        }
    }
    EXPECT_EQ(d->getFormCache().getTotalCost(), 1u);
}

TEST_F(DomDvForms, MasksAndBrushesMatchByTheContextClass) {
    TulnOrvo::CDomDevice* d = job.device();
    shared_ptr<IDOMBrush> b = gray(0.5f);
    shared_ptr<IDOMForm> a = capture(b, 1, gray(0.1f)), c = capture(b, 1, gray(0.2f));
    // Two different masks match unless the context has a soft mask in force.
    EXPECT_TRUE(d->formsMatch(a, 0, c, 0));
    EXPECT_FALSE(d->formsMatch(a, 2, c, 0));
    // Equal brushes match by their content; another colour does not.
    EXPECT_TRUE(d->formsMatch(capture(gray(0.5f)), 0, capture(gray(0.5f)), 0));
    EXPECT_FALSE(d->formsMatch(capture(gray(0.5f)), 0, capture(gray(0.6f)), 0));
    // Another number of children.
    shared_ptr<IDOMForm> two = capture(b);
    two->appendChild(IDOMGroup::create(job.root().get(), {}, nullptr));
    EXPECT_FALSE(d->formsMatch(capture(b), 0, two, 0));
}

TEST_F(DomDvForms, TheRootFlushesTheFormCache) {
    TulnOrvo::CDomDevice* d = job.device();
    d->cacheForm(3, 0, 1, 0, capture(gray(0)));
    ASSERT_TRUE(d->isFormCached(3, 0, 1));
    job.root()->flushCaches();
    EXPECT_FALSE(d->isFormCached(3, 0, 1));
}

TEST_F(DomDvForms, CachedFormsArePlacedAsFormInstances) {
    job.device()->cacheForm(5, 0, 42, 0, capture(gray(0)));
    job.run("10 20 translate");
    TulnOrvo::DomDvCachedFormBlock placed{5, 0, 42}, absent{5, 0, 43};
    // VM_NOTHANDLED is the answer of a placement that worked, as the two instances in the dump
    // show. E_undefined is for a key that is not cached: hash 42 was stored and 43 was not.
    EXPECT_EQ(job.control(0x21003, &placed, sizeof placed), VM_NOTHANDLED);
    EXPECT_EQ(job.control(0x21003, &placed, sizeof placed), VM_NOTHANDLED);
    EXPECT_EQ(job.control(0x21003, &absent, sizeof absent), E_undefined);
    // The dump writes a form's content at its first instance and then refers to it by number, so
    // form=#1 twice means that both instances hold one form object.
    EXPECT_EQ(content(job.endPage()),
              "FormInstance matrix=[1 0 0 1 10 20] form=#1\n"
              "  Form #1 box=[0 0 10 10]\n"
              "    Path fill=SolidColor(DeviceGray) data=\"F1 M 0,0 L 5,0 5,5 0,5 Z\"\n"
              "FormInstance matrix=[1 0 0 1 10 20] form=#1\n");
}

TEST(DomDvFormBound, AKeyWithMoreFormsThanTheBoundKeepsTheNewest) {
    // The bound is taken when the device is built, so the variable must be set before job and can
    // go right after. That is why this test does not use the fixture, whose job exists before the
    // test body runs.
    setenv("Q3_PDF_FORMCACHE_COUNT", "2", 1);
    DomDvJob job(200, 100);
    unsetenv("Q3_PDF_FORMCACHE_COUNT");
    job.beginPage();
    TulnOrvo::CDomDevice* d = job.device();
    IKPLClassFactory* f = job.root().get();
    auto form = [&](int32_t blend) {
        shared_ptr<IDOMForm> x = IDOMForm::create(f, {}, {0, 0, 1, 1}, nullptr);
        x->appendChild(IDOMTransparencyGroup::create(f, {}, nullptr, 1.0f, nullptr, blend, nullptr, false, false));
        return x;
    };
    d->cacheForm(1, 0, 1, 0, form(1));
    d->cacheForm(1, 0, 2, 0, form(2));
    EXPECT_TRUE(d->isFormCached(1, 0, 1));
    shared_ptr<IDOMForm> newest = form(3);
    // A third form would bring the cost to 3, above the bound of 2. Hashes 1 and 2 both lose their
    // forms, not just the older one, and the form just stored stays.
    d->cacheForm(1, 0, 3, 0, newest);
    EXPECT_FALSE(d->isFormCached(1, 0, 1));
    EXPECT_FALSE(d->isFormCached(1, 0, 2));
    EXPECT_EQ(d->getCachedForm(1, 0, 3).get(), newest.get());
    EXPECT_TRUE(job.endPage());
}

// --- Captures through the form companion --------------------------------------------------------

const char* const kForm =
    "/F << /FormType 1 /BBox [0 0 10 10] /Matrix [1 0 0 1 0 0] /PaintProc { pop 0 0 5 5 rectfill } >> def ";

TEST_F(DomDvForms, AFormIsCapturedOnceAndPlacedAtEveryUse) {
    // Between the uses only the CTM changes, which the graphics state hash leaves out, so the
    // second and third execform find the first capture. The scale follows the translation, hence
    // the last matrix [2 0 0 2 20 0].
    job.run(std::string(kForm) + "F execform 20 0 translate F execform 2 2 scale F execform");
    EXPECT_EQ(job.messages(), "");
    EXPECT_FALSE(job.device()->getCapture());
    // The path is recorded in device space with y downward on a page 100 high, and its own matrix
    // brings it back to form space: y 100 becomes -100 + 100 = 0 and y 95 becomes 5, the square of
    // 5 units the PaintProc fills.
    EXPECT_EQ(content(job.endPage()),
              "FormInstance form=#1\n"
              "  Form #1 box=[0 0 10 10]\n"
              "    Path fill=SolidColor(DeviceGray) data=\"F1 M 0,100 L 5,100 5,95 0,95 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"
              "FormInstance matrix=[1 0 0 1 20 0] form=#1\n"
              "FormInstance matrix=[2 0 0 2 20 0] form=#1\n");
}

TEST_F(DomDvForms, TheFormKeepsItsMatrixAndBoxAndTheColourItInherits) {
    job.run("0.5 setgray /F << /FormType 1 /BBox [10 10 0 0] /Matrix [2 0 0 2 5 5] /PaintProc { pop 0 0 5 5 rectfill } >> "
            "def F execform");
    EXPECT_EQ(job.messages(), "");
    // The box given as [10 10 0 0] comes out ordered. The fill from 0 to 5 ends at 2 * 5 + 5 = 15
    // in device space, and the path matrix undoes the form's matrix as well as the flip: 0.5 * 15
    // - 2.5 = 5 for x and -0.5 * 85 + 47.5 = 5 for y.
    EXPECT_EQ(content(job.endPage()),
              "FormInstance form=#1\n"
              "  Form #1 matrix=[2 0 0 2 5 5] box=[0 0 10 10]\n"
              "    Path fill=SolidColor(DeviceGray) data=\"F1 M 5,95 L 15,95 15,85 5,85 Z\" matrix=[0.5 0 0 -0.5 -2.5 47.5] {RenderingIntent=1}\n");
}

TEST_F(DomDvForms, NestedFormsAreFormsInsideForms) {
    job.run(std::string(kForm) +
            "/G << /FormType 1 /BBox [0 0 50 50] /Matrix [1 0 0 1 0 0] /PaintProc { pop F execform 10 0 translate F "
            "execform } >> def G execform 0 30 translate G execform");
    EXPECT_EQ(job.messages(), "");
    EXPECT_FALSE(job.device()->getCapture());
    // F is captured once, while G is being captured, and its two uses become instances inside G's
    // form. The second G adds just one more instance to the page.
    EXPECT_EQ(content(job.endPage()),
              "FormInstance form=#1\n"
              "  Form #1 box=[0 0 50 50]\n"
              "    FormInstance form=#2\n"
              "      Form #2 box=[0 0 10 10]\n"
              "        Path fill=SolidColor(DeviceGray) data=\"F1 M 0,100 L 5,100 5,95 0,95 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"
              "    FormInstance matrix=[1 0 0 1 10 0] form=#2\n"
              "FormInstance matrix=[1 0 0 1 0 30] form=#1\n");
}

TEST_F(DomDvForms, AFailingPaintProcLeavesNoCaptureBehind) {
    // The PaintProc paints before it fails, so there is a half-made capture to discard. The
    // stopped operator catches the error, and the rectfill after it must go to the page again.
    job.run("/E << /FormType 1 /BBox [0 0 10 10] /Matrix [1 0 0 1 0 0] /PaintProc { pop 0 0 5 5 rectfill nosuchop } >> "
            "def { E execform } stopped pop 0 0 1 1 rectfill");
    EXPECT_FALSE(job.device()->getCapture());
    const std::string c = content(job.endPage());
    EXPECT_EQ(c.find("FormInstance"), std::string::npos) << c;
    EXPECT_NE(c.find("Path"), std::string::npos) << c;
}

TEST_F(DomDvForms, TheGraphicsStateHashFollowsWhatChangesTheMarks) {
    TulnOrvo::CDomDevice* d = job.device();
    const uint64_t first = d->hashGraphicsState();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(d->hashGraphicsState(), first);
    // The CTM alone does not change how a form's content paints.
    job.run("10 10 translate");
    EXPECT_EQ(d->hashGraphicsState(), first);
    for (const char* change : {"0.5 setgray", "3 setlinewidth", "1 setlinecap", "[2 1] 0 setdash", "0.5 setflat"}) {
        // gsave and grestore set each change alone against the starting state, so a setting
        // missing from the hash is reported by name.
        job.run("gsave " + std::string(change));
        EXPECT_NE(d->hashGraphicsState(), first) << change;
        job.run("grestore");
    }
    // The hash comes from the values in force and not from a count of changes, so restoring them
    // gives the first number back.
    EXPECT_EQ(d->hashGraphicsState(), first);
    EXPECT_EQ(d->getContextClass(), 0);
}

TEST_F(DomDvForms, FormControlsNeedAFormBuilder) {
    // The page builder is no capture: the form key, record and id are refused.
    FormRecord* none = nullptr;
    void* record = nullptr;
    int32_t id = 0;
    EXPECT_EQ(job.control(0x10001, &none, sizeof none), E_undefined);
    EXPECT_EQ(job.control(0x10002, &record, sizeof record), E_undefined);
    EXPECT_EQ(job.control(0x1000F, &id, sizeof id), E_undefined);
    // Control 37 takes a form record only.
    int32_t notAForm = 0;
    EXPECT_EQ(job.control(37, &notAForm, sizeof notAForm), E_typecheck);
    EXPECT_TRUE(job.endPage());
}

}  // namespace

namespace {

TEST_F(DomDvForms, OnlyTheContentOfAPdfFileHasItsFormsCaptured) {
    pdfCurrentState(job.ctx()) = nullptr;
    job.run(std::string(kForm) + "F execform");
    const std::string messages = job.messages();
    EXPECT_FALSE(job.device()->getCapture());
    const std::string c = content(job.endPage());
    // The capture device refuses to open: execform fails, and nothing is placed.
    EXPECT_NE(messages.find("undefined; OffendingCommand: execform"), std::string::npos) << messages;
    EXPECT_EQ(c, "") << c;
}

}  // namespace
