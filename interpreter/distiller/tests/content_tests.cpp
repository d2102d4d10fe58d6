// Content contexts: shared ExtGState dictionaries, the lazy q/Q stack with
// the PDF/A nesting limit, the entries each level allows and the matrix
// written with its scale. The interpreter's graphics state is set by
// PostScript; the state writer is called directly (the device layers that
// call it come later) and the content streams are read back as text.
#include <gtest/gtest.h>

#include "paintfixture.h"

using painttest::Paint;

namespace {

// States are compared by content for the whole document, and the name belongs to the shared
// object, not to the page. The third page therefore starts with GS1, although it has no GS0 of its
// own.
TEST(DistContent, EqualStatesOnTwoPagesShareOneNamedObject) {
    Paint p(14);
    p.state.switches |= DIST_SW_PRESERVE_OVERPRINT;
    p.run("true setoverprint 5 setflat true setstrokeadjust");
    DistContent* one = p.page();
    DistContent* two = p.page();
    ASSERT_EQ(distEmitGState(p.ctx(), one, nullptr, 0, 0), 0);
    ASSERT_EQ(distEmitGState(p.ctx(), two, nullptr, 0, 0), 0);
    EXPECT_EQ(p.resourceKeys(one, DIST_RES_EXTGSTATE), "GS0");
    EXPECT_EQ(p.resourceKeys(two, DIST_RES_EXTGSTATE), "GS0");
    const std::string all = p.output();
    // One match in the whole output shows that both pages use the same object and not two equal
    // ones.
    EXPECT_EQ(Paint::count(all, "/ExtGState"), 1u) << all;
    EXPECT_NE(all.find("/OP true"), std::string::npos) << all;
    EXPECT_NE(all.find("/FL 5"), std::string::npos) << all;
    EXPECT_EQ(p.content(one), "/GS0 gs");
    EXPECT_EQ(p.content(two), "/GS0 gs");
    // A state that differs gets the next name.
    p.run("7 setflat");
    DistContent* three = p.page();
    ASSERT_EQ(distEmitGState(p.ctx(), three, nullptr, 0, 0), 0);
    EXPECT_EQ(p.content(three), "/GS1 gs");
}

// The first call copies the state into the content's mirror. The second compares against it, finds
// no difference and writes nothing.
TEST(DistContent, UnchangedStateWritesNothingAgain) {
    Paint p;
    p.run("true setstrokeadjust");
    DistContent* c = p.page();
    ASSERT_EQ(distEmitGState(p.ctx(), c, nullptr, 0, 0), 0);
    ASSERT_EQ(distEmitGState(p.ctx(), c, nullptr, 0, 0), 0);
    EXPECT_EQ(p.content(c), "/GS0 gs");
}

TEST(DistContent, GsaveAndGrestoreWithoutChangeWriteNoQ) {
    Paint p;
    DistContent* c = p.page();
    // These are the values a new content assumes, so the state writer has nothing to write unless
    // the test changes something.
    p.run("false setstrokeadjust 1 setflat");
    ASSERT_EQ(distBeginContent(p.ctx(), c, 0), 0);
    p.run("gsave");
    // The sync only notes that a q is due. It would be written ahead of the first change; the
    // grestore comes before any change, so neither q nor Q appears.
    ASSERT_EQ(distSyncGState(p.ctx(), c), 0);
    ASSERT_EQ(distEmitGState(p.ctx(), c, nullptr, 0, 0), 0);  // nothing differs
    p.run("grestore");
    ASSERT_EQ(distSyncGState(p.ctx(), c), 0);
    ASSERT_EQ(distEndContentGStates(p.ctx(), c), 0);
    EXPECT_EQ(p.content(c), "");
}

TEST(DistContent, ChangeInsideGsaveIsBracketedAndUndoneByItsQ) {
    Paint p;
    p.run("false setstrokeadjust 1 setflat");
    DistContent* c = p.page();
    ASSERT_EQ(distBeginContent(p.ctx(), c, 0), 0);
    // Both the gsave and the change are picked up by the one call below, which must write the
    // pending q before the gs. In the other order the Q would not undo the change.
    p.run("gsave true setstrokeadjust");
    ASSERT_EQ(distEmitGState(p.ctx(), c, nullptr, 0, 0), 0);
    p.run("grestore");
    ASSERT_EQ(distSyncGState(p.ctx(), c), 0);
    // Back outside, the mirror is the outer state again: the same change is written again.
    p.run("true setstrokeadjust");
    ASSERT_EQ(distEmitGState(p.ctx(), c, nullptr, 0, 0), 0);
    ASSERT_EQ(distEndContentGStates(p.ctx(), c), 0);
    EXPECT_EQ(p.content(c), "q\n/GS0 gs\nQ\n/GS0 gs");
    // The first call took the stack down, so a content can be ended once for each begin.
    EXPECT_EQ(distEndContentGStates(p.ctx(), c), E_rangecheck);  // no stack left
}

// PDF/A allows q to be nested 28 deep. The limit is checked when a q is really written, so the
// 29th level fails in the state writer and not at the gsave.
TEST(DistContent, PdfANestingStopsAtTwentyEightLevels) {
    Paint p(17);
    p.state.jobPaintFlags = 4;  // PDF/A output
    DistContent* c = p.page();
    ASSERT_EQ(distPdfAMode(&p.state), 2);
    for (int i = 1; i <= 28; ++i) {
        // Each level sets another flatness, 2 to 29. Without a change the pending q would not be
        // written and the nesting in the stream would not grow.
        p.run("gsave " + std::to_string(i + 1) + " setflat");
        ASSERT_EQ(distEmitGState(p.ctx(), c, nullptr, 0, 0), 0) << i;
    }
    EXPECT_EQ(p.message(), "");
    p.run("gsave 40 setflat");
    EXPECT_EQ(distEmitGState(p.ctx(), c, nullptr, 0, 0), E_limitcheck);
    EXPECT_EQ(p.message(), "PDF/A: Graphics state nesting limit exceeded");
    const std::string text = p.content(c);
    // The refused level left nothing behind: neither its q nor its gs is in the stream.
    EXPECT_EQ(Paint::count(text, "q\n"), 28u);
    EXPECT_EQ(Paint::count(text, " gs"), 28u);
}

TEST(DistContent, EntriesFollowTheLevel) {
    struct Case {
        int32_t level;
        const char* code;
        bool blackPoint;
        const char* present;
        const char* absent;
    };
    // Two things decide whether an entry is written. The level: /SM, /FL and /OPM appear from 13
    // on and are dropped at 12 even when set, and black point compensation is written at 20 but
    // not at 17. And the value: flatness 1 is left out while 3 is written.
    const Case cases[] = {
        {13, "1.0 setflat true setoverprint", false, "/SM", "/FL"},
        {13, "3 setflat true setoverprint", false, "/FL 3", "/UseBlackPtComp"},
        {13, "1 setflat false setoverprint", false, "/OP false", "/OPM"},
        {13, "1 setflat true setoverprint true setoverprintmode", false, "/OPM 1", "/FL"},
        {12, "3 setflat true setoverprint 0.2 setsmoothness", false, "/OP true", "/SM"},
        {12, "3 setflat true setoverprint", false, "/SA", "/FL"},
        {12, "true setoverprint true setoverprintmode", false, "/OP true", "/OPM"},
        {17, "1 setflat true setoverprint", true, "/OP true", "/UseBlackPtComp"},
        {20, "1 setflat true setoverprint", true, "/UseBlackPtComp/Default", "/FL"},
    };
    for (const Case& k : cases) {
        Paint p(k.level);
        p.state.switches |= DIST_SW_PRESERVE_OVERPRINT;
        p.run(k.code);
        DistContent* c = p.page();
        // Marks the content by hand as having black point compensation still to write, so that
        // just the level decides whether it appears.
        if (k.blackPoint) c->contentFlags |= DIST_CF_BLACKPOINT_PENDING;
        ASSERT_EQ(distEmitGState(p.ctx(), c, nullptr, 0, 0), 0) << k.code;
        const std::string all = p.output();
        EXPECT_NE(all.find(k.present), std::string::npos) << k.level << " " << k.code << ": " << all;
        EXPECT_EQ(all.find(k.absent), std::string::npos) << k.level << " " << k.code << ": " << all;
    }
}

TEST(DistContent, LargeDeterminantIsWrittenWithItsScale) {
    Paint p;
    DistContent* c = p.page();
    // The determinant is 0·0 - 2·(-2) = 4 and its root 2 is the scale. The four linear entries are
    // divided by it, giving 0 1 -1 0, while the offset 10 20 stays as it is.
    const float m[6] = {0, 2, -2, 0, 10, 20};  // determinant 4
    ASSERT_EQ(distSetCTM(p.ctx(), c, m), 0);
    EXPECT_FLOAT_EQ(c->scale, 2.0f);
    const float same[6] = {0, 2, -2, 0, 10, 20};
    ASSERT_EQ(distSetCTM(p.ctx(), c, same), 0);  // nothing new
    // cm multiplies onto the matrix already in force, so getting back to the identity takes the
    // inverse of what was written. The inverse of 0 1 -1 0 10 20 is 0 -1 1 0 -20 10.
    const float plain[6] = {1, 0, 0, 1, 0, 0};
    ASSERT_EQ(distSetCTM(p.ctx(), c, plain), 0);
    EXPECT_FLOAT_EQ(c->scale, 1.0f);
    EXPECT_EQ(p.content(c), "0 1 -1 0 10 20 cm\n0 -1 1 0 -20 10 cm");
}

// The remembered matrix has to go back together with the Q. If it did not, the second call would
// see no difference and the content after the Q would be drawn without its offset.
TEST(DistContent, QBringsBackTheMatrixOfItsLevel) {
    Paint p;
    DistContent* c = p.page();
    const float m[6] = {1, 0, 0, 1, 5, 5};
    p.run("gsave");
    ASSERT_EQ(distSetCTM(p.ctx(), c, m), 0);
    p.run("grestore");
    ASSERT_EQ(distSyncGState(p.ctx(), c), 0);
    ASSERT_EQ(distSetCTM(p.ctx(), c, m), 0);  // the reader is back at the base: written again
    EXPECT_EQ(p.content(c), "q\n1 0 0 1 5 5 cm\nQ\n1 0 0 1 5 5 cm");
}

TEST(DistContent, QBringsBackTheWrittenLineState) {
    Paint p;
    DistContent* c = p.page();
    c->writtenLineWidth = 1;
    c->writtenCap = 0;
    c->renderModeInForce = -1;
    p.run("gsave");
    // The values are saved when the q is written, so this must come before they are changed.
    // Otherwise the Q would bring back 3, 2 and 7.
    ASSERT_EQ(distFlushPendingQ(p.ctx(), c), 0);  // a state change is coming
    c->writtenLineWidth = 3;
    c->writtenCap = 2;
    c->renderModeInForce = 7;
    p.run("grestore");
    ASSERT_EQ(distSyncGState(p.ctx(), c), 0);
    EXPECT_FLOAT_EQ(c->writtenLineWidth, 1.0f);
    EXPECT_EQ(c->writtenCap, 0);
    EXPECT_EQ(c->renderModeInForce, -1);
    EXPECT_EQ(p.content(c), "q\nQ");
}

TEST(DistContent, SuppressedOutputWritesNothing) {
    Paint p;
    DistScope scope{};
    scope.flags = 1;
    DistContent* c = p.page();
    ASSERT_EQ(distBeginContent(p.ctx(), c, 0), 0);
    // Output is suppressed after the content has begun. The calls still answer 0, so callers need
    // not know about it.
    p.state.scope = &scope;
    p.run("true setstrokeadjust");
    EXPECT_EQ(distEmitGState(p.ctx(), c, nullptr, 0, 0), 0);
    EXPECT_EQ(distWriteContentString(p.ctx(), c, "0 0 m\n"), 0);
    // The scope is a local that ends before the fixture does, so the state must not keep pointing
    // to it.
    p.state.scope = nullptr;
    EXPECT_EQ(p.content(c), "");
}

TEST(DistContent, ResourcesListOnlyWhatWasUsed) {
    Paint p;
    DistContent* c = p.page();
    p.run("true setstrokeadjust");
    ASSERT_EQ(distEmitGState(p.ctx(), c, nullptr, 0, 0), 0);
    // Set by hand without registering a font. The flag counts towards ProcSet, but a Font entry
    // needs something in the font dictionary.
    c->contentFlags |= DIST_CF_TEXT;
    VmDict* r = nullptr;
    ASSERT_EQ(distBuildResources(p.ctx(), c, &r), 0);
    const VmValue procs = dictGetSysName(p.ctx(), r, SN_ProcSet);
    ASSERT_TRUE(vmIsType(procs, VT_ARRAY));
    EXPECT_EQ(vmArr(procs)->h.length, 2);
    EXPECT_TRUE(vmIsType(dictGetSysName(p.ctx(), r, SN_ExtGState), VT_DICT));
    EXPECT_EQ(dictGetSysName(p.ctx(), r, SN_Font), VM_EMPTY);  // text flagged but no font registered
    EXPECT_EQ(dictGetSysName(p.ctx(), r, SN_ColorSpace), VM_EMPTY);
    objRelease(p.ctx(), vmVal(r));
    // Building hands the dictionaries over and leaves each slot null, so whatever a content uses
    // has to be registered before this call.
    for (VmDict* d : c->resources) EXPECT_EQ(d, nullptr);
}

TEST(DistContent, ChildContextsCopyTheirParent) {
    Paint p;
    DistContent* page = p.page();
    ASSERT_EQ(distBeginContent(p.ctx(), page, 0), 0);
    page->mirror.flatness = 3.0f;
    // The array comes from the interpreter's allocator because it belongs to the content's colour.
    // The child must get its own copy: with a shared pointer, freeing the form would take the
    // page's values with it.
    page->colours[DIST_COLOUR_FILL].floats = static_cast<float*>(memAlloc(p.ctx(), 2 * sizeof(float)));
    page->colours[DIST_COLOUR_FILL].floatCount = 2;
    page->colours[DIST_COLOUR_FILL].floats[1] = 0.5f;
    struct Case {
        uint32_t flags;
        bool resources;
    };
    // Without the flag the form gets a dictionary of its own; with it both contexts hold the same
    // one. The stack and the stream are not taken over in either case.
    for (const Case k : {Case{0, false}, Case{DIST_NEWCONTENT_KEEP_RESOURCES, true}}) {
        DistContent* form = distNewContent(p.ctx(), &p.state, page, k.flags);
        ASSERT_NE(form, nullptr);
        EXPECT_EQ(form->parent, page);
        EXPECT_EQ(form->nesting, 2u);
        EXPECT_FLOAT_EQ(form->mirror.flatness, 3.0f);
        EXPECT_EQ(form->stack, nullptr);
        EXPECT_EQ(form->stream, nullptr);
        EXPECT_EQ(form->colours[DIST_COLOUR_FILL].floatCount, 2u);
        EXPECT_NE(form->colours[DIST_COLOUR_FILL].floats, page->colours[DIST_COLOUR_FILL].floats);
        EXPECT_EQ(form->resources[DIST_RES_EXTGSTATE] == page->resources[DIST_RES_EXTGSTATE], k.resources);
        distFreeContent(p.ctx(), form);
    }
    // Renewed in place: the old state becomes the shadow.
    DistObject* stream = page->stream;
    // Renewing returns the same pointer, so references to the page stay good. The stream was noted
    // beforehand because afterwards it is found in the shadow, while the page itself starts again
    // with no stream and flatness 1.
    DistContent* renewed = distNewContent(p.ctx(), &p.state, page, DIST_NEWCONTENT_RENEW);
    ASSERT_EQ(renewed, page);
    ASSERT_NE(page->shadow, nullptr);
    EXPECT_EQ(page->shadow->stream, stream);
    EXPECT_EQ(page->stream, nullptr);
    EXPECT_FLOAT_EQ(page->mirror.flatness, 1.0f);
    EXPECT_TRUE(page->contentFlags & DIST_CF_TOP_LEVEL);
}

TEST(DistContent, ResourcesMergeIntoATarget) {
    Paint p;
    DistContent* c = p.page();
    VmValue source = p.eval("<< /ProcSet [/PDF /Text] /Font << /F1 1 >> >>");
    VmDict* target = vmDictOf(p.eval("<< /ProcSet [/PDF /ImageB] /Font << /F0 0 >> >>"));
    // ProcSet is joined as a set in the target's order: PDF and ImageB stay, Text is added, and
    // the second PDF is dropped. The fonts are joined by key, so F0 and F1 are both there.
    ASSERT_EQ(distMergeResources(p.ctx(), c, vmDictOf(source), &target), 0);
    const VmValue procs = dictGetSysName(p.ctx(), target, SN_ProcSet);
    ASSERT_TRUE(vmIsType(procs, VT_ARRAY));
    std::string names;
    for (int64_t i = 0; i < vmArr(procs)->h.length; ++i) names += std::string(nameText(vmArr(procs)->elems[i])) + " ";
    EXPECT_EQ(names, "PDF ImageB Text ");
    const VmValue fonts = dictGetSysName(p.ctx(), target, SN_Font);
    ASSERT_TRUE(vmIsType(fonts, VT_DICT));
    EXPECT_EQ(vmDictOf(fonts)->storage->count, 2u);
    objRelease(p.ctx(), vmVal(target));
}

// At level 11 the form's resources are also entered in its parent when they are built, but only
// the nested form Fm0 and not the image Im0. At level 13 the parent stays empty.
TEST(DistContent, OldLevelsCopyFormResourcesUpToThePage) {
    struct Case {
        int32_t level;
        const char* parentXObjects;
    };
    for (const Case k : {Case{11, "Fm0"}, Case{13, ""}}) {
        Paint p(k.level);
        DistContent* page = p.page();
        ASSERT_EQ(distBeginContent(p.ctx(), page, 0), 0);
        DistContent* form = distNewContent(p.ctx(), &p.state, page, 0);
        ASSERT_NE(form, nullptr);
        ASSERT_EQ(distBeginContent(p.ctx(), form, 0), 0);
        ASSERT_EQ(dictPut(p.ctx(), form->resources[DIST_RES_XOBJECT], p.name("Fm0"), p.name("Fm0")), 0);
        ASSERT_EQ(dictPut(p.ctx(), form->resources[DIST_RES_XOBJECT], p.name("Im0"), p.name("Im0")), 0);
        VmDict* r = nullptr;
        ASSERT_EQ(distBuildResources(p.ctx(), form, &r), 0);
        EXPECT_TRUE(vmIsType(dictGetSysName(p.ctx(), r, SN_XObject), VT_DICT));
        objRelease(p.ctx(), vmVal(r));
        EXPECT_EQ(p.resourceKeys(page, DIST_RES_XOBJECT), k.parentXObjects) << k.level;
        if (k.level == 11) {
            const VmValue v = dictGet(p.ctx(), page->resources[DIST_RES_XOBJECT], p.name("Fm0"));
            // The copied entry carries the executable bit, which sets it apart from the entry that
            // was put into the form.
            EXPECT_EQ(v, p.name("Fm0") | VM_EXECBIT);
        }
        ASSERT_EQ(distEndContentGStates(p.ctx(), form), 0);
        // The field is cleared after the release so that freeing the content cannot release the
        // same reference again.
        if (form->file) objRelease(p.ctx(), form->file);
        form->file = 0;
        distFreeContent(p.ctx(), form);
    }
}

TEST(DistContent, BoundingBoxesThroughTheBaseMatrix) {
    Paint p;
    DistContent* c = p.page();
    const float base[6] = {2, 0, 0, 2, 10, 0};
    distSetBaseMatrix(c, base);
    float d[6];
    gsDefaultMatrix(p.ctx(), d);
    float inverse[6];
    ASSERT_TRUE(gsMatrixInvert(inverse, d));
    // A box given in default space lands where the base matrix puts it.
    const float x0 = 1 * d[0] + 2 * d[2] + d[4], y0 = 1 * d[1] + 2 * d[3] + d[5];
    const VmValue box = p.eval("[" + std::to_string(x0) + " " + std::to_string(y0) + " " + std::to_string(x0) + " " +
                               std::to_string(y0) + "]");
    const VmValue out = distTransformBBox(p.ctx(), c, box);
    ASSERT_TRUE(vmIsType(out, VT_ARRAY));
    // The box went through decimal text with six places, so the result is compared with a
    // tolerance.
    EXPECT_NEAR(objToFloat(vmArr(out)->elems[0]), 12.0f, 1e-3);
    EXPECT_NEAR(objToFloat(vmArr(out)->elems[1]), 4.0f, 1e-3);
    objRelease(p.ctx(), out);
    objRelease(p.ctx(), box);
    // Too few numbers, an element that is no number and a value that is no array all give the
    // error code in place of an array. The input still belongs to the caller.
    for (const char* bad : {"[1 2 3]", "[1 2 3 (4)]", "5"}) {
        const VmValue v = p.eval(bad);
        EXPECT_EQ(distTransformBBox(p.ctx(), c, v), VmValue(E_typecheck)) << bad;
        objRelease(p.ctx(), v);
    }
}

TEST(DistContent, ConformanceModesFollowTheFlagsAndTheLevel) {
    const struct {
        uint32_t flags;
        int32_t level;
        int pdfa, pdfx, pdf20;
    } cases[] = {{0, 17, 0, 0, 0}, {4, 17, 2, 0, 0}, {4, 14, 1, 0, 0}, {2, 16, 0, 4, 0},
                 {2, 13, 0, 1, 0}, {6, 16, 1, 4, 0}, {6, 20, 1, 1, 1}};
    for (const auto& k : cases) {
        Paint p(k.level);
        p.state.jobPaintFlags = k.flags;
        EXPECT_EQ(distPdfAMode(&p.state), k.pdfa) << k.flags << " " << k.level;
        EXPECT_EQ(distPdfXMode(&p.state), k.pdfx) << k.flags << " " << k.level;
        EXPECT_EQ(distIsPdf20(&p.state), k.pdf20) << k.level;
        // The level is latched at its first use.
        p.state.compatLevel = 15;
        EXPECT_EQ(distPdfAMode(&p.state), k.pdfa);
    }
}

}  // namespace
