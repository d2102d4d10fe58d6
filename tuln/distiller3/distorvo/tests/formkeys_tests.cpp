// The form writer's SDK keys through the form layer: a form standing for an
// SDK object enters the reference map under the form table's reference, the
// SDK dictionary under "ORVOPDFProperties" joins the form dictionary, and an
// appearance form painted for an update keeps the number of its stream.
#include "domadapter.h"
#include "domform.h"
#include "domtesthelpers.h"
#include "formglue.h"

using namespace gluetest;

namespace {

const char* kObjectRef = "/ObjectRefDocIdLo 3 /ObjectRefDocIdHi 5 /ObjectRefAllocatorIdLo -1 "
                         "/ObjectRefAllocatorIdHi 0 /ObjectRefNum 60 /ObjectRefGeneration 0";

TEST(DistFormKeys, AFormStandingForAnSdkObjectTakesItsReference) {
    FormGlue t;
    // Both words of the two identifiers count: Hi 5 and Lo 3, Hi 0 and Lo 0xffffffff.
    t.storage->getFormTable()[TulnOrvo::PDFFarReferenceId{0x500000003ull, 0xffffffffull, 60, 0}] = GlueJob::ref(61);
    t.storage->getFormTable()[TulnOrvo::PDFFarReferenceId{3, 0xffffffffull, 60, 0}] = GlueJob::ref(62);
    ASSERT_EQ(t.paintForm(kObjectRef), "");
    ASSERT_NE(t.form(), nullptr);
    EXPECT_EQ(t.maps->findObject(61, 0), t.form());
    EXPECT_EQ(t.maps->findObject(62, 0), nullptr);
    // An annotation whose appearance is that SDK object refers to the form object.
    t.put(61, t.stream(t.bytes("q Q"), {}));
    VmValue ap = 0;
    ASSERT_EQ(t.emit(t.dict({{"N", GlueJob::ref(61)}}), &ap), 0);
    EXPECT_EQ(t.recordOf(t.entry(vmDictOf(ap), "N")), t.form());
}

TEST(DistFormKeys, IncompleteSdkKeysAreUndefined) {
    const char* cases[] = {
        "/ObjectRefDocIdLo 3",
        "/ObjectRefDocIdLo 3 /ObjectRefDocIdHi 5 /ObjectRefAllocatorIdLo 1 /ObjectRefAllocatorIdHi 0 "
        "/ObjectRefNum 60.0 /ObjectRefGeneration 0",
        "/ObjectRefDocIdLo (3) /ObjectRefDocIdHi 5 /ObjectRefAllocatorIdLo 1 /ObjectRefAllocatorIdHi 0 "
        "/ObjectRefNum 60 /ObjectRefGeneration 0",
    };
    for (const char* keys : cases) {
        SCOPED_TRACE(keys);
        FormGlue t;
        EXPECT_EQ(t.paintForm(keys), "undefined");
        EXPECT_EQ(t.maps->objectCount(), 0u);
        EXPECT_EQ(painttest::Paint::count(t.output(), "/Subtype/Form"), 0u) << "no unfinished form is written";
    }
    // A form table that does not know the key: the form is written, nothing is mapped.
    FormGlue t;
    EXPECT_EQ(t.paintForm(kObjectRef), "");
    EXPECT_EQ(t.maps->objectCount(), 0u);
}

TEST(DistFormKeys, TheSdkDictionaryOfAFormJoinsItsDictionary) {
    FormGlue t;
    const TulnOrvo::PDFFarReferenceId far{1, 2, 30, 0};
    t.put(70, t.dict({{"Kind", t.name("Info")}}));
    t.storage->getFarReferences()[far] = GlueJob::ref(70);
    // The source is a stream: its data keys describe bytes that are not the ones written here.
    auto source = t.stream(t.bytes("x"), {{"Type", t.name("XObject")},
                                          {"Subtype", t.name("Form")},
                                          {"Filter", t.name("FlateDecode")},
                                          {"Length", pdftest::I(99)},
                                          {"Resources", t.dict({{"Font", t.dict({})}})},
                                          {"StructParents", pdftest::I(4)},
                                          {"PieceInfo", t.dict({{"Far", TulnOrvo::IPDFFarReference::create(far)}})},
                                          {"LastModified", pdftest::S("D:2026")}});
    const VmValue host = domMakeHostObject(t.ctx(), source.get());
    ASSERT_EQ(dictPut(t.ctx(), t.ctx()->g->systemdict, nameFromCString(t.ctx(), "SdkProps"), host), 0);
    ASSERT_EQ(t.paintForm("/ORVOPDFProperties SdkProps"), "");
    ASSERT_NE(t.form(), nullptr);
    // The far reference became the storage's object.
    DistObject* info = t.maps->findObject(70, 0);
    ASSERT_NE(info, nullptr);
    // The form as written: the source's keys, its own content and resources.
    const std::string text = t.object(t.form()->number);
    EXPECT_NE(text.find("/StructParents 4"), std::string::npos) << text;
    EXPECT_NE(text.find("/LastModified(D:2026)"), std::string::npos) << text;
    EXPECT_NE(text.find("/PieceInfo<</Far " + std::to_string(info->number) + " 0 R"), std::string::npos) << text;
    EXPECT_EQ(text.find("/Filter"), std::string::npos) << text;
    EXPECT_EQ(text.find("/Length 99"), std::string::npos) << text;
    EXPECT_EQ(text.find("/Font"), std::string::npos) << text;
    EXPECT_NE(text.find(" re\nf"), std::string::npos) << text;
}

TEST(DistFormKeys, AnSdkDictionaryThatCannotBeConvertedEndsTheForm) {
    FormGlue t;
    // A far reference the storage does not map: no dictionary, no keys, no error.
    auto source = t.dict({{"Far", TulnOrvo::IPDFFarReference::create(TulnOrvo::PDFFarReferenceId{9, 9, 9, 0})}});
    ASSERT_EQ(dictPut(t.ctx(), t.ctx()->g->systemdict, nameFromCString(t.ctx(), "SdkProps"),
                      domMakeHostObject(t.ctx(), source.get())),
              0);
    ASSERT_EQ(t.paintForm("/ORVOPDFProperties SdkProps"), "");
    ASSERT_NE(t.form(), nullptr);
    EXPECT_EQ(t.object(t.form()->number).find("/Far"), std::string::npos);
    // Not a host object.
    EXPECT_EQ(t.paintForm("/ORVOPDFProperties 5"), "typecheck");
}

TEST(DistFormKeys, AppearanceFormsPaintedForAnUpdateKeepTheirStreamsNumber) {
    struct Case {
        const char* name;
        bool newForms;  // flag 0x100: the storage's queued forms are being painted
        const char* keys;
        bool keeps;
    };
    const Case cases[] = {
        {"queued appearance form", true, "/AppearanceStream true /ObjId 40 /ObjGen 0", true},
        {"appearance form of a page", false, "/AppearanceStream true /ObjId 40 /ObjGen 0", false},
        {"ordinary form while queued forms paint", true, "", false},
        {"appearance form without a number", true, "/AppearanceStream true /ObjGen 0", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FormGlue t(true);
        if (k.newForms) t.state.jobFlags |= DIST_JOB_NEW_FORMS;
        ASSERT_EQ(t.paintForm(k.keys), "");
        DistObject* o = t.form();
        ASSERT_NE(o, nullptr);
        if (k.keeps) {
            EXPECT_EQ(o->number, 40);
            EXPECT_EQ(distFindAppearanceForm(&t.state, 40, 0), o);
        } else {
            EXPECT_GE(o->number, 100) << "a fresh number of the storage";
        }
        // Registered either way under the number it has.
        const DistUpdateEntry* entries = nullptr;
        int32_t count = 0;
        ASSERT_EQ(distUpdatesList(t.ctx(), &entries, &count), 0);
        bool listed = false;
        for (int32_t i = 0; i < count; ++i) listed |= entries[i].object == o && entries[i].number == o->number;
        EXPECT_TRUE(listed);
        // Written under that number.
        EXPECT_NE(t.output().find("\n" + std::to_string(o->number) + " 0 obj"), std::string::npos);
    }
}

FormGlue* gGlue = nullptr;
int opEmit(VmContext* ctx, VmOperator*) {
    const int r = distEmitNewForms(ctx, gGlue->dist, nullptr);
    return r == VM_PUSHED ? VM_PUSHED : r;
}

// "dist_emitnewforms" through the adapter's painting: the queued form replaces its stream in the
// update, and the reference map sends that stream's reference to it.
TEST(DistFormKeys, QueuedAppearanceFormsReplaceTheirStreamsInTheUpdate) {
    FormGlue t(true);
    t.paint.paintFlags |= KPL::DOM_PAINT_PDFOUT;
    const shared_ptr<KPL::IKPLClassFactory> factory = KPL::test::makeFactory();
    auto form = KPL::IDOMForm::create(factory.get(), KPL::CTransformMatrix<double>(1, 0, 0, 1, 0, 0),
                                      KPL::RectTmpl<double>(0, 0, 40, 20), nullptr);
    ASSERT_TRUE(form);
    t.storage->getNewForms().push_back({form, 40, 0});
    gGlue = &t;
    ASSERT_EQ(vmDefineHostOperator(t.ctx(), "emitnewforms", opEmit, 0), 0);
    t.job.job().messages.clear();
    t.run("emitnewforms");
    EXPECT_EQ(t.job.lastError(), "");
    DistObject* o = distFindAppearanceForm(&t.state, 40, 0);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->number, 40);
    EXPECT_EQ(t.maps->findObject(40, 0), o);
    EXPECT_FALSE(t.state.jobFlags & DIST_JOB_NEW_FORMS);
    const DistUpdateEntry* entries = nullptr;
    int32_t count = 0;
    ASSERT_EQ(distUpdatesList(t.ctx(), &entries, &count), 0);
    bool listed = false;
    for (int32_t i = 0; i < count; ++i) listed |= entries[i].object == o && entries[i].number == 40;
    EXPECT_TRUE(listed);
    const std::string text = t.object(40);
    EXPECT_NE(text.find("/Matrix[0.75 0 0 -0.75 0 15]"), std::string::npos)
        << "20 DOM units high, placed in PDF units: " << text;
    dictUndef(t.ctx(), t.ctx()->g->systemdict, nameFromCString(t.ctx(), "emitnewforms"));
    gGlue = nullptr;
}

}  // namespace
