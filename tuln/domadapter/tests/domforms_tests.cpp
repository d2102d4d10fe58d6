// Form instances: the form's content in place under both transforms and its
// bounds' clip, transparency through a group around a plain instance.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices.h"

#include "dombrush.h"
#include "domcolor.h"
#include "domfunction.h"
#include "domcolorspace.h"
#include "domform.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompagejob.h"
#include "dompaint.h"
#include "dompath.h"
#include "domtesthelpers.h"
#include "forms.h"
#include "pdfobjects.h"
#include "pvalue.h"
#include "vmcore.h"

using namespace KPL;
using domadaptertest::linesWith;
using domadaptertest::PageJob;

namespace {

// Fixture for the form tests: it builds a small form through one class factory, paints it on a
// page through a PageJob, and keeps the job's error text so that a test can read the trace and the
// error apart. The factory is a member of the fixture and the jobs are locals of the tests, so the
// raw pointer from f() stays valid for as long as a job uses it.
class DomFormTest : public ::testing::Test {
protected:
    IKPLClassFactory* f() const { return factory.get(); }
    shared_ptr<IDOMBrush> red() const {
        const float v[3] = {1, 0, 0};
        return IDOMSolidColorBrush::create(f(), IDOMColorSpaceDeviceRGB::create(f()), 1, v);
    }
    // A form of bounds (0, 0, 20, 10) under the transform, holding a red square larger than the bounds.
    shared_ptr<IDOMForm> form(const CTransformMatrix<double>& m = {}, RectTmpl<double> box = {0, 0, 20, 10}) const {
        // The box is 20 x 10 while the square below is 40 x 40, so a paint that lost the bounds'
        // clip would mark an area twice as wide and four times as high.
        auto fm = IDOMForm::create(f(), m, box, nullptr);
        fm->appendChild(IDOMPathNode::createFilled(
            f(), IDOMPathGeometry::createFromRect(f(), RectTmpl<double>(0, 0, 40, 40), true, {}), red(), {}, nullptr, 1,
            kDOMBlendModeNormal, 0));
        // Completion is marked last, once the child is in the tree, so that the recursive call
        // reaches the path node as well as the form.
        fm->setCompletedRecursive();
        return fm;
    }
    // Puts the node on a fresh page of 96 x 192 units and returns the mark trace. A unit is 0.75
    // points, so the page is 72 x 144 points, and y turns over: unit y 20 lands at 144 - 15 = 129.
    // paintError holds the error of the latest paint and is overwritten by the next one, so check
    // it before painting again.
    std::string paint(PageJob& j, const shared_ptr<IDOMNode>& node) {
        auto page = IDOMFixedPage::create(f(), 96, 192);
        page->appendChild(node);
        const std::string t = j.paint(page);
        paintError = j.error();
        return t;
    }
    std::string paintError;
    shared_ptr<IKPLClassFactory> factory = test::makeFactory();
};

// The same instance goes down the render road and the PostScript road, and both must give the same
// clip.
TEST_F(DomFormTest, ContentIsClippedToTheBoundsAfterBothTransforms) {
    // The instance moves by (10, 20) units, the form scales by 2: the bounds land on
    // (10, 20)..(50, 40) in page units, (7.5, 129)..(37.5, 114) in points.
    for (const uint32_t road : {DOM_PAINT_RENDER, DOM_PAINT_PSOUT}) {
        SCOPED_TRACE(road);
        PageJob j(road, f());
        // The form's matrix applies first and the instance's after it. In the other order the move
        // would be doubled too, and the corner would land on (20, 40) instead of (10, 20).
        auto instance = IDOMFormInstance::create(f(), form({2, 0, 0, 2, 0, 0}), {1, 0, 0, 1, 10, 20});
        const std::string t = paint(j, instance);
        EXPECT_EQ(paintError, "") << j.trace.job().messages;
        const std::string marks = linesWith(t, {"clip", "fill"});
        // The trace widens the clip to whole columns: 7.5 goes down to 7 and 37.5 up to 38. Rows
        // 114 and 129 are whole already.
        EXPECT_NE(marks.find("clip 0 nz 114-129:7..38"), std::string::npos) << marks;
        // The clip has to stand before the fill in the trace, as a clip set afterwards would not
        // hold the square back.
        EXPECT_LT(marks.find("clip"), marks.find("fill")) << marks;
        // The first newline being the last character means there is at most one group record. With
        // no record at all both sides are npos, so that passes as well.
        EXPECT_EQ(linesWith(j.controls, {"0x14003"}).find("\n"), linesWith(j.controls, {"0x14003"}).size() - 1)
            << "no group besides the page's";
    }
}

// Opacity, blend mode and soft mask each make the instance transparent on their own, so each case
// sets one of them and leaves the other two neutral.
TEST_F(DomFormTest, TransparentInstancesPaintAsAGroupAroundAPlainInstance) {
    const float gray[1] = {0.5f};
    const struct {
        const char* name;
        float opacity;
        int32_t blend;
        bool mask;
        const char* record;  // the group record besides the page's
    } cases[] = {
        {"opacity 0.5", 0.5f, kDOMBlendModeNormal, false, "0x14003 -1,-1,0\n"},
        {"multiply", 1.0f, 2, false, "0x14003 -1,-1,0\n"},
        {"an opacity mask", 1.0f, kDOMBlendModeNormal, true, "0x14003 -1,-1,0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob j(DOM_PAINT_RENDER, f());
        auto instance = IDOMFormInstance::create(f(), form(), {1, 0, 0, 1, 10, 20});
        // The transparency is set on the instance and not on the form, whose content stays opaque.
        // That is why the content can be painted as a plain instance inside the group.
        instance->setOpacity(c.opacity);
        instance->setBlendMode(c.blend);
        if (c.mask) {
            // An alpha soft mask of a group holding a half-gray rectangle.
            auto content = IDOMTransparencyGroup::create(f(), {}, nullptr, 1, nullptr, kDOMBlendModeNormal, nullptr,
                                                         false, false);
            content->appendChild(IDOMPathNode::createFilled(
                f(), IDOMPathGeometry::createFromRect(f(), RectTmpl<double>(0, 0, 50, 50), true, {}),
                IDOMSolidColorBrush::create(f(), IDOMColorSpaceDeviceGray::create(f()), 1, gray), {}, nullptr, 1,
                kDOMBlendModeNormal, 0));
            instance->setSoftMask(IDOMSoftMaskBrush::create(f(), content, 0, CDOMBrushMatrix(), nullptr, nullptr));
        }
        const std::string t = paint(j, instance);
        EXPECT_EQ(paintError, "") << j.trace.job().messages;
        std::string groups = linesWith(j.controls, {"0x14003"});
        // The first record belongs to the page's own group. Cutting through the first newline
        // leaves the records opened for the instance, and the next check needs at least one of
        // them.
        groups.erase(0, groups.find('\n') + 1);
        EXPECT_FALSE(groups.empty()) << j.controls;
        // The group's content: the plain instance's clip and fill, placed by the group's transform.
        const std::string marks = linesWith(t, {"clip", "fill"});
        // The form has no scale here, so the bounds are (10, 20)..(30, 30) in units. In points
        // that is 7.5..22.5 across, widened to 7..23, and 121.5..129 down the page, widened to
        // 121..129.
        EXPECT_NE(marks.find("clip 0 nz 121-129:7..23"), std::string::npos) << marks;
        EXPECT_NE(marks.find("fill"), std::string::npos);
        // A depth of zero after the page shows that the group opened for the instance was closed
        // again.
        EXPECT_EQ(j.state()->groupDepth, 0);
    }
}

// Calls the painter directly inside a save of the test's own, so the save token and the count of
// real saves can be compared before and after, without a page's own saves in between.
TEST_F(DomFormTest, FormsOfNoExtentPaintNothingAndLeaveTheSavesAsTheyWere) {
    PageJob j(DOM_PAINT_RENDER, f());
    int32_t token = 0;
    ASSERT_EQ(domGSave(j.ctx(), &token), 0);
    const int32_t before = domNewestSaveToken(j.ctx());
    const uint64_t realBefore = j.state()->realSaves;
    // A form without children whose own box is empty reports empty bounds.
    auto empty = IDOMForm::create(f(), {2, 0, 0, 2, 0, 0}, {0, 0, -1, 10}, nullptr);
    auto instance = IDOMFormInstance::create(f(), empty, {1, 0, 0, 1, 10, 20});
    EXPECT_EQ(domPaintFormInstance(j.ctx(), instance), 0);
    // The newest token must still be the test's own. A save left behind by the painter would show
    // up here as a different token.
    EXPECT_EQ(domNewestSaveToken(j.ctx()), before);
    EXPECT_EQ(j.state()->realSaves, realBefore);
    EXPECT_EQ(domGRestore(j.ctx(), token), 0);
    // A null instance must come back as error 178 and not be taken for an empty form, which
    // answers 0.
    EXPECT_EQ(domPaintFormInstance(j.ctx(), nullptr), 178);

    // Under a matrix that takes a real save the restore runs as a step: the page still ends clean.
    PageJob page(DOM_PAINT_RENDER, f());
    // The scales differ, 2 across and 3 down, whereas the form above scales by 2 both ways. The
    // width of -1 again makes the box empty.
    auto stretched = IDOMForm::create(f(), {2, 0, 0, 3, 0, 0}, {0, 0, -1, 10}, nullptr);
    const std::string t = paint(page, IDOMFormInstance::create(f(), stretched, {1, 0, 0, 1, 10, 20}));
    EXPECT_EQ(paintError, "") << page.trace.job().messages;
    EXPECT_EQ(linesWith(t, {"fill", "clip 0"}), "");
    // The page reports no warnings, so the early way out for empty bounds also undid its save when
    // that undoing had to run as a later step.
    EXPECT_EQ(page.warnings, std::vector<std::string>{});
}

// The PDF output's capture: a "@formdisplaylist" that passes everything to
// the recorder, whose control callback answers as the distiller would.
class DomFormCaptureTest : public DomFormTest {
protected:
    // Registers the capturing device and takes over the recorder's control callback. A true return
    // means the request was handled and *answer holds the result; false leaves the code to the
    // recorder. Call it before painting, since the start of a capture needs the device's name to
    // be registered. The callback refers to both the fixture and the job, and it is stored in that
    // job.
    void capture(PageJob& j) {
        ASSERT_EQ(devRegisterDescriptor(j.ctx(), "@formdisplaylist", &kPassing), 0);
        j.onControl = [this, &j](int code, void* block, size_t size, int* answer) {
            switch (code) {
            case 0x10001:
                // Both values are read at the moment the capture starts. This shows that the spill
                // setting is already in force and the capturing device already installed by then,
                // which a look after the page could not tell.
                spillWhileCapturing = j.ctx()->up.ints[UPI_DispListSpillBytes];
                chainWhileCapturing = j.chain();
                *answer = 0;
                return true;
            // Hands out the address of a slot in formIds as the form's identifier, so tests can
            // compare pointers to see which capture a placement names. There are four slots: the
            // first four captures get different identifiers, and a fifth would share the first
            // one's.
            case 0x20017:
                // The device's identifier of the form.
                if (size == sizeof(void*)) *static_cast<void**>(block) = &formIds[captures++ % 4];
                *answer = 10;
                return true;
            case 0x1000f:
                // Looks for a fill in the trace at the time of the end request. A fill that
                // arrived after the end would leave the flag false.
                contentBeforeEnd = j.trace.trace.find("fill") != std::string::npos;
                *answer = 0;
                return true;
            case 0x20016: {
                // The layout this test reads from a placement block: the identifier, then the six
                // matrix values as floats. A block of another size is not recorded, so it shows up
                // as a missing entry in placed.
                struct Place {
                    void* id;
                    float m[6];
                };
                if (size == sizeof(Place)) {
                    const auto* p = static_cast<const Place*>(block);
                    placed.push_back(p->id);
                    // Elements 4 and 5 are the translation, which is enough to tell two placements
                    // of one form apart.
                    placedAt.push_back({p->m[4], p->m[5]});
                }
                *answer = placeAnswer;
                return true;
            }
            default:
                return false;
            }
        };
    }
    // The counterpart of paint for the capture tests: it takes several nodes, so one page can
    // place the same form more than once, and it gives the page an explicit media box origin. It
    // also overwrites paintError.
    std::string pdfPaint(PageJob& j, const std::vector<shared_ptr<IDOMNode>>& nodes) {
        auto page = IDOMFixedPage::create(f(), 96, 192);
        page->setProperty("MediaBoxOriginX", PValue(0.0));  // the PDF output's page origin
        page->setProperty("MediaBoxOriginY", PValue(0.0));
        for (const auto& n : nodes) page->appendChild(n);
        const std::string t = j.paint(page);
        paintError = j.error();
        return t;
    }
    // Apart from the name, the descriptor's fields are value-initialised, so it brings no handlers
    // of its own.
    static DeviceDescriptor passing() {
        DeviceDescriptor d{};
        d.name = "@formdisplaylist";
        return d;
    }
    // Static, so the address given at registration stays valid beyond the single test and its job.
    static inline const DeviceDescriptor kPassing = passing();
    int formIds[4] = {};
    int captures = 0;
    // The answer to a placement request: 10 lets the page go on, 0 makes it fail with
    // configurationerror.
    int placeAnswer = 10;
    // Stays at -7 when no capture starts, which sets that case apart from a spill value really
    // read.
    int32_t spillWhileCapturing = -7;
    std::string chainWhileCapturing;
    bool contentBeforeEnd = false;
    std::vector<void*> placed;
    std::vector<std::pair<float, float>> placedAt;
};

// Two instances share one form object on the first page, and a second page uses it again. Across
// both pages there must be one capture and three placements.
TEST_F(DomFormCaptureTest, AFormIsCapturedOnceAndPlacedByReference) {
    PageJob j(DOM_PAINT_PDFOUT, f());
    capture(j);
    const int32_t spill = j.ctx()->up.ints[UPI_DispListSpillBytes];
    auto fm = form();
    pdfPaint(j, {IDOMFormInstance::create(f(), fm, {1, 0, 0, 1, 10, 20}),
                 IDOMFormInstance::create(f(), fm, {1, 0, 0, 1, 50, 20})});
    EXPECT_EQ(paintError, "") << j.trace.job().messages;
    // The order matters as much as the count: start, identifier, end, then the placements. A
    // placement before the end would refer to a form still being recorded.
    EXPECT_EQ(linesWith(j.controls, {"0x10001", "0x20017", "0x1000f", "0x20016"}),
              "0x10001\n0x20017\n0x1000f\n0x20016\n0x20016\n");
    // The content went into the capture, under the capturing device, before it ended.
    EXPECT_TRUE(contentBeforeEnd);
    // rfind with position 0 matches at the start only, so this asks that the capturing device is
    // the first in the chain. The next check asks that it is gone once the page is done.
    EXPECT_EQ(chainWhileCapturing.rfind("@formdisplaylist", 0), 0u) << chainWhileCapturing;
    EXPECT_EQ(j.chain().find("@formdisplaylist"), std::string::npos) << j.chain();
    // Both placements name the one captured form, each at its own place.
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[0], &formIds[0]);
    EXPECT_EQ(placed[1], &formIds[0]);
    ASSERT_EQ(placedAt.size(), 2u);
    // The instances were placed at (10, 20) and (50, 20), so the x values must differ and the y
    // values agree.
    EXPECT_NE(placedAt[0].first, placedAt[1].first);
    EXPECT_EQ(placedAt[0].second, placedAt[1].second);
    EXPECT_EQ(spillWhileCapturing, spill);  // only big forms change it
    EXPECT_EQ(j.ctx()->up.ints[UPI_DispListSpillBytes], spill);
    // A later page places the form of the earlier one.
    placed.clear();
    // The recorded placements were cleared just before, and the controls checked below are those
    // of this paint. A lone placement with no start shows that the identifier is kept by the job
    // from one page to the next.
    pdfPaint(j, {IDOMFormInstance::create(f(), fm, {})});
    EXPECT_EQ(paintError, "");
    EXPECT_EQ(linesWith(j.controls, {"0x10001", "0x20016"}), "0x20016\n");
    EXPECT_EQ(placed, std::vector<void*>{&formIds[0]});
}

// Runs once with a placement that succeeds and once with one that fails, because the spill value
// has to be restored on the error path too. Otherwise a failed page would leave the job spilling
// at 1 byte.
TEST_F(DomFormCaptureTest, BigFormsCaptureWithSpillBytesOneAndPutTheValueBack) {
    for (const int answer : {10, 0}) {
        SCOPED_TRACE(answer);
        PageJob j(DOM_PAINT_PDFOUT, f());
        capture(j);
        placeAnswer = answer;  // 0: the placement fails the page
        const int32_t spill = j.ctx()->up.ints[UPI_DispListSpillBytes];
        auto fm = form();
        fm->setProperty("BigForm", PValue(true));
        pdfPaint(j, {IDOMFormInstance::create(f(), fm, {})});
        EXPECT_EQ(paintError, answer == 10 ? "" : "configurationerror");
        // The value is 1 when the capture starts. The following check then compares the parameter
        // with the value read before the page.
        EXPECT_EQ(spillWhileCapturing, 1);
        EXPECT_EQ(j.ctx()->up.ints[UPI_DispListSpillBytes], spill);
    }
}

// An answer of 0 to the identifier request means the device has none to give. The page must fail
// there, since nothing could name the form in a placement.
TEST_F(DomFormCaptureTest, ADeviceThatGivesNoIdentifierFailsTheCapture) {
    PageJob j(DOM_PAINT_PDFOUT, f());
    capture(j);
    // The handler is copied before it is replaced, and the new lambda holds the copy. Calling
    // j.onControl from inside the lambda instead would call the lambda itself without end.
    auto handled = j.onControl;
    j.onControl = [handled](int code, void* block, size_t size, int* answer) {
        if (code == 0x20017) {
            *answer = 0;
            return true;
        }
        return handled(code, block, size, answer);
    };
    pdfPaint(j, {IDOMFormInstance::create(f(), form(), {})});
    EXPECT_EQ(paintError, "configurationerror");
    // Neither the end nor a placement is requested after the failure.
    EXPECT_EQ(linesWith(j.controls, {"0x1000f", "0x20016"}), "");
}

// Each dictionary is built in C++ and then read back through the interpreter, so the test compares
// what PostScript code would see.
TEST_F(DomFormTest, FormDictionariesTellBoxMatrixAndStructure) {
    // Makes the dictionary in a job of its own and returns its entries as text, because the
    // dictionary does not outlive that job. The text holds FormType, BBox and Matrix, then two
    // flags for StructParents and StructParent, the value of whichever is present, and two flags
    // for ORVOPDFProperties and PaintProc. A failure comes back as "error" and the code.
    auto dict = [&](const shared_ptr<IDOMForm>& fm, uint32_t flags = DOM_PAINT_PDFOUT, bool paintProc = false) {
        PageJob j(flags, f());
        VmDict* d = nullptr;
        const int e = domMakeFormDict(j.ctx(), fm, nullptr, paintProc, &d);
        if (e) return std::string("error ") + std::to_string(e);
        j.trace.job().clearStack();
        vmPush(j.ctx(), vmVal(d));
        j.trace.run("/TheForm exch def");
        return j.trace.eval("TheForm /FormType get TheForm /BBox get TheForm /Matrix get "
                            "TheForm /StructParents known TheForm /StructParent known "
                            "TheForm /StructParents known { TheForm /StructParents get } if "
                            "TheForm /StructParent known { TheForm /StructParent get } if "
                            "TheForm /ORVOPDFProperties known TheForm /PaintProc known "
                            "userdict /TheForm undef");
    };
    EXPECT_EQ(dict(form({2, 0, 0, 1, 5, 6})), "1 [0.0 0.0 20.0 10.0] [2.0 0.0 0.0 1.0 5.0 6.0] false false false false");
    // An empty form gets a box of a thousandth.
    EXPECT_EQ(dict(IDOMForm::create(f(), {}, {0, 0, -1, -1}, nullptr)).substr(0, 39),
              "1 [0.0 0.0 0.00100000005 0.00100000005]");
    // StructParents wins over StructParent; a StructParents that is no integer does not.
    auto both = form();
    both->setProperty("StructParents", PValue(int32_t(3)));
    both->setProperty("StructParent", PValue(int32_t(5)));
    // "] t" matches the matrix's closing bracket followed by "true"; the box's bracket is followed
    // by "[" and does not match. Skipping two characters starts the text at the first flag. Here
    // StructParents is present with 3, StructParent is absent, and the last two flags are false.
    EXPECT_EQ(dict(both).substr(dict(both).find("] t") + 2), "true false 3 false false");
    auto stringy = form();
    stringy->setProperty("StructParents", PValue(u"x"));
    stringy->setProperty("StructParent", PValue(int32_t(5)));
    // The same cut, but for "] f": the first flag is now false, as the string value kept
    // StructParents out and let StructParent through with 5.
    EXPECT_EQ(dict(stringy).substr(dict(stringy).find("] f") + 2), "false true 5 false false");
    // A PaintProc paints the children; a PDF source of entries travels wrapped.
    EXPECT_EQ(dict(form(), DOM_PAINT_PDFOUT, true).substr(dict(form(), DOM_PAINT_PDFOUT, true).size() - 4), "true");
    auto source = TulnOrvo::IPDFDictionary::create(f(), 4);
    source->put("OPI", TulnOrvo::IPDFInteger::create(1));
    source->put("Ref", TulnOrvo::IPDFInteger::create(2));
    auto withSource = [&](const shared_ptr<TulnOrvo::IPDFObject>& pdf) {
        return IDOMForm::create(f(), {}, {0, 0, 20, 10}, pdf);
    };
    // Ten characters hold exactly "true false". When the first of the two flags is false the text
    // is one longer, so the cut shows "alse false".
    auto tail = [](const std::string& t) { return t.substr(t.size() - 10); };
    EXPECT_EQ(tail(dict(withSource(source->clone()))), "true false");
    // For PDF/X only OPI and Ref: nothing is left to pass.
    EXPECT_EQ(tail(dict(withSource(source->clone()), DOM_PAINT_PDFOUT | DOM_PAINT_PDFX)), "alse false");
    // A source that is not a dictionary is refused with error 138, which the lambda returns as
    // text.
    EXPECT_EQ(dict(withSource(TulnOrvo::IPDFInteger::create(4))), "error 138");
}

}  // namespace

namespace {

// The entries of a captured form's dictionary the distiller reads: the
// Group's I, K and whether it has a CS; ID, SMask and BC.
std::string formKeys(VmContext* ctx, const FormRecord* record) {
    if (!record || !vmIsType(record->dict, VT_DICT)) return "no dictionary";
    VmDict* d = vmDictOf(record->dict);
    auto get = [&](VmDict* in, const char* key) { return dictGet(ctx, in, nameFromCString(ctx, key)); };
    auto text = [&](VmValue v) -> std::string {
        if (v == VM_EMPTY) return "-";
        if (v == VM_TRUE) return "true";
        if (v == VM_FALSE) return "false";
        if (vmIsInt(v)) return std::to_string(vmIntOf(v));
        if (vmIsType(v, VT_ARRAY)) return "[" + std::to_string(vmArr(v)->storage->count) + "]";
        return "yes";
    };
    std::string out;
    const VmValue group = get(d, "Group");
    if (vmIsType(group, VT_DICT)) {
        VmDict* g = vmDictOf(group);
        out += "I=" + text(get(g, "I")) + " K=" + text(get(g, "K")) + " CS=" + text(get(g, "CS"));
    } else {
        out += "no group";
    }
    // These keys are added only when present, so an ordinary group's line ends after CS and an
    // unexpected mask entry makes the comparison fail.
    for (const char* key : {"ID", "SMask", "BC", "TR"})
        if (get(d, key) != VM_EMPTY) out += std::string(" ") + key + "=" + text(get(d, key));
    return out;
}

// Adds to the capture fixture a record of what the distiller is told about groups and masks: the
// dictionary of each captured form, the functions requested, and the soft-mask numbers sent. Tests
// call record in place of capture and then paint with pdfPaint.
class DomGroupFormTest : public DomFormCaptureTest {
protected:
    // Clears what an earlier job in the same test left, then puts a second callback around the one
    // from capture. Setting captures back to 0 makes the job's first form get formIds[0] again.
    // capture has to run before the handler is copied, or there would be nothing to pass the
    // requests on to.
    void record(PageJob& j) {
        forms.clear();
        functions.clear();
        maskAt.clear();
        placed.clear();
        placedAt.clear();
        captures = 0;
        capture(j);
        auto handled = j.onControl;
        j.onControl = [this, handled, &j](int code, void* block, size_t size, int* answer) {
            // This only looks at the record. The request still goes on to the inner handler, which
            // answers it.
            if (code == 0x10001 && size == sizeof(FormRecord*)) forms.push_back(formKeys(j.ctx(), *static_cast<FormRecord**>(block)));
            if (code == 12 && size == sizeof(VmValue) && vmHas(j.ctx(), 2)) {
                // The distiller's function request: the dictionary on top of its user.
                const VmValue dict = vmArg(j.ctx(), 0);
                if (vmIsType(dict, VT_DICT)) {
                    const VmValue type = dictGet(j.ctx(), vmDictOf(dict), nameFromCString(j.ctx(), "FunctionType"));
                    functions.push_back(vmIsInt(vmArg(j.ctx(), 1)) && vmIsInt(type) ? vmIntOf(type) : -1);
                    // The request owns its two operands, so they are taken off here; left on the
                    // stack, they would fail the later check that every operand was taken.
                    vmPop(j.ctx(), 2);
                    *answer = 10;
                    return true;
                }
            }
            if (code == 0x14001 && size == sizeof(DomTransparencyState)) {
                DomTransparencyState t;
                // A soft-mask number of 0 means no mask and is not recorded. The number of
                // placements so far is kept with the others, which puts mask changes and
                // placements in one order.
                std::memcpy(&t, block, sizeof t);
                if (t.softMask) maskAt.push_back({t.softMask, placed.size()});
            }
            return handled(code, block, size, answer);
        };
    }
    shared_ptr<IDOMPathNode> square(float x) const {
        return IDOMPathNode::createFilled(
            f(), IDOMPathGeometry::createFromRect(f(), RectTmpl<double>(x, 0, 10, 10), true, {}), red(), {}, nullptr, 1,
            kDOMBlendModeNormal, 0);
    }
    // A group with one red square and no transform, clip or mask, so that its opacity, flags and
    // colour space are what differs between cases.
    shared_ptr<IDOMTransparencyGroup> group(float opacity, bool isolated, bool knockout,
                                            const shared_ptr<IDOMColorSpace>& space = nullptr) const {
        auto g = IDOMTransparencyGroup::create(f(), {}, nullptr, opacity, nullptr, kDOMBlendModeNormal, space, isolated,
                                               knockout);
        g->appendChild(square(0));
        g->setCompletedRecursive();
        return g;
    }
    // One line per capture start, in the order of the starts, so an outer group comes before the
    // groups inside it.
    std::vector<std::string> forms;
    std::vector<int32_t> functions;  // the function types made for masks
    std::vector<std::pair<int32_t, size_t>> maskAt;  // soft-mask numbers sent, with the placements made before
};

// Covers the flags, the opacity and the colour space separately: the first three must reach the
// form's Group dictionary unchanged or, for the opacity, the transparency state at the placement.
TEST_F(DomGroupFormTest, TransparencyGroupsBecomeFormsWithTheirGroupDictionaries) {
    const struct Case {
        const char* name;
        float opacity;
        bool isolated, knockout;
        bool space;
        const char* keys;
    } cases[] = {
        // Even a group that changes nothing is a form group on the PDF output.
        {"plain", 1, false, false, false, "I=false K=false CS=-"},
        {"isolated, half opacity", 0.5f, true, false, false, "I=true K=false CS=-"},
        {"knockout", 1, false, true, false, "I=false K=true CS=-"},
        // An isolated group with a space blends in it: the space goes with the group.
        {"isolated in gray", 1, true, false, true, "I=true K=false CS=yes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob j(DOM_PAINT_PDFOUT, f());
        record(j);
        pdfPaint(j, {group(c.opacity, c.isolated, c.knockout, c.space ? IDOMColorSpaceDeviceGray::create(f()) : nullptr)});
        EXPECT_EQ(paintError, "") << j.trace.job().messages;
        EXPECT_EQ(forms, std::vector<std::string>{c.keys});
        EXPECT_EQ(linesWith(j.controls, {"0x10001", "0x20017", "0x1000f", "0x20016"}),
                  "0x10001\n0x20017\n0x1000f\n0x20016\n");
        EXPECT_TRUE(contentBeforeEnd);
        // The form is placed after the capture ended, under the group's opacity.
        EXPECT_EQ(j.chain().find("@formdisplaylist"), std::string::npos) << j.chain();
        const std::string sent = linesWith(j.controls, {"0x14001", "0x20016"});
        const size_t place = sent.find("0x20016");
        // Searches backwards from the placement for the last transparency state sent before it,
        // since that is the one in force when the form is placed.
        const size_t alpha = sent.rfind("0x14001", place);
        ASSERT_NE(alpha, std::string::npos) << sent;
        // std::to_string gives "1.000000" or "0.500000", so one character is kept for 1 and three
        // for 0.5, giving "fill=1" and "fill=0.5".
        EXPECT_NE(sent.substr(alpha, place - alpha).find("fill=" + std::to_string(c.opacity).substr(0, c.opacity == 1 ? 1 : 3)),
                  std::string::npos)
            << sent;
        EXPECT_EQ(j.state()->groupDepth, 0);
    }
}

// A capture whose start a device below answers from a frame of its own
// (merged images going down first): the identifier is asked for once the
// frame has run, and the form, or the group's form, is captured and placed as
// when the start answers at once.
std::string* gWaitLog = nullptr;
// The step of the waiting frame: it leaves a line in the log and returns 0, which ends the frame.
// The log is the job's list of control requests, so the line falls in order among them.
VmValue waitStep(VmFrame*) {
    if (gWaitLog) *gWaitLog += "waited\n";
    return 0;
}

TEST_F(DomGroupFormTest, ACaptureWhoseStartWaitsForFramesGoesOnAfterThem) {
    for (bool asGroup : {false, true}) {
        SCOPED_TRACE(asGroup ? "group" : "form");
        PageJob j(DOM_PAINT_PDFOUT, f());
        record(j);
        auto handled = j.onControl;
        // The inner handler runs first so that the start is still recorded, and its answer of 0 is
        // then replaced. VM_PUSHED tells the caller that a frame was pushed and must run before it
        // goes on; if the push failed, the frame's error code is the answer instead.
        j.onControl = [handled, &j](int code, void* block, size_t size, int* answer) {
            if (code != 0x10001) return handled(code, block, size, answer);
            handled(code, block, size, answer);
            VmFrame* fr = vmPushFrameNamed(j.ctx(), waitStep, nullptr, 0, SN_at_image, 0);
            *answer = vmFrameFailed(fr) ? vmFrameCode(fr) : int(VM_PUSHED);
            return true;
        };
        gWaitLog = &j.controls;
        pdfPaint(j, {asGroup ? shared_ptr<IDOMNode>(group(0.5f, true, false))
                             : shared_ptr<IDOMNode>(IDOMFormInstance::create(f(), form(), {1, 0, 0, 1, 10, 20}))});
        // The log pointer leads into the job, which dies at the end of this pass, so it is reset
        // first.
        gWaitLog = nullptr;
        EXPECT_EQ(paintError, "") << j.trace.job().messages;
        // "waited" must come before the identifier request. An identifier asked for straight after
        // the start would reach the device before its own frame had finished.
        EXPECT_EQ(linesWith(j.controls, {"0x10001", "waited", "0x20017", "0x1000f", "0x20016"}),
                  "0x10001\nwaited\n0x20017\n0x1000f\n0x20016\n");
        EXPECT_TRUE(contentBeforeEnd);
        EXPECT_EQ(forms.size(), 1u);
        EXPECT_EQ(placed, std::vector<void*>{&formIds[0]});
        EXPECT_EQ(j.chain().find("@formdisplaylist"), std::string::npos) << j.chain();
        EXPECT_EQ(j.state()->groupDepth, 0);
    }
}

// The outer group starts first and gets the first identifier, but it must end last. The inner form
// is ended and placed while the outer capture is still open, which makes it part of the outer
// form.
TEST_F(DomGroupFormTest, NestedGroupsCloseInnermostFirst) {
    PageJob j(DOM_PAINT_PDFOUT, f());
    record(j);
    auto outer = IDOMTransparencyGroup::create(f(), {}, nullptr, 0.5f, nullptr, kDOMBlendModeNormal, nullptr, true, false);
    outer->appendChild(group(1, false, true));
    outer->appendChild(square(20));
    outer->setCompletedRecursive();
    pdfPaint(j, {outer});
    EXPECT_EQ(paintError, "") << j.trace.job().messages;
    EXPECT_EQ(forms, (std::vector<std::string>{"I=true K=false CS=-", "I=false K=true CS=-"}));
    EXPECT_EQ(linesWith(j.controls, {"0x10001", "0x1000f", "0x20016"}),
              "0x10001\n0x10001\n0x1000f\n0x20016\n0x1000f\n0x20016\n");
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[0], &formIds[1]);  // the inner group, placed into the outer one
    EXPECT_EQ(placed[1], &formIds[0]);
}

TEST_F(DomGroupFormTest, AReusedGroupIsCapturedOnceAndPlacedAgain) {
    PageJob j(DOM_PAINT_PDFOUT, f());
    record(j);
    auto fm = IDOMForm::create(f(), {}, RectTmpl<double>(0, 0, 20, 10), nullptr);
    auto g = group(1, true, false);
    // The property marks the group itself as reused. The form around it is shared by both
    // instances, so the same group object is met twice.
    g->setProperty("OrvoReusedGroup", PValue(true));
    fm->appendChild(g);
    fm->setCompletedRecursive();
    pdfPaint(j, {IDOMFormInstance::create(f(), fm, {1, 0, 0, 1, 10, 20}),
                 IDOMFormInstance::create(f(), fm, {1, 0, 0, 1, 50, 20})});
    EXPECT_EQ(paintError, "") << j.trace.job().messages;
    // One start against two placements: the second instance adds no capture, and the checks below
    // show the same identifier at another x.
    EXPECT_EQ(linesWith(j.controls, {"0x10001", "0x20016"}), "0x10001\n0x20016\n0x20016\n");
    EXPECT_EQ(placed, (std::vector<void*>{&formIds[0], &formIds[0]}));
    ASSERT_EQ(placedAt.size(), 2u);
    EXPECT_NE(placedAt[0].first, placedAt[1].first);
}

// A file that may not hold transparency (paint flag 0x8): no group is opened
// and the masked square is painted unmasked, without a mask form.
TEST_F(DomGroupFormTest, NoFormsWhereTheFileMayNotHoldTransparency) {
    PageJob j(DOM_PAINT_PDFOUT | 0x8, f());
    record(j);
    auto content = group(1, true, false);
    auto masked = square(40);
    // The mask would give a mask form and a mask number if it were honoured, so the two empty
    // lists below cover it as well as the group.
    masked->setOpacityMask(IDOMSoftMaskBrush::create(f(), content, 0, CDOMBrushMatrix(), nullptr, nullptr));
    masked->setCompletedRecursive();
    const std::string t = pdfPaint(j, {group(0.5f, true, false), masked});
    EXPECT_EQ(paintError, "") << j.trace.job().messages;
    EXPECT_EQ(forms, std::vector<std::string>{});
    EXPECT_EQ(maskAt, (std::vector<std::pair<int32_t, size_t>>{}));
    // One fill comes from the group's square and one from the masked square: the content is still
    // painted, without its transparency.
    EXPECT_EQ(linesWith(t, {"fill"}), "fill\nfill\n");
}

// Calls the two group functions directly. An end with nothing open, and a begin on the PostScript
// road, both have to answer E_undefined.
TEST_F(DomGroupFormTest, AnEndWithoutAnOpenGroupIsUndefined) {
    PageJob j(DOM_PAINT_PDFOUT, f());
    EXPECT_EQ(domEndTransparencyGroup(j.ctx(), false), E_undefined);
    // The PostScript output opens no group.
    PageJob ps(DOM_PAINT_PSOUT, f());
    const DomGroupRecord r{-1, -1, 0};
    const double bounds[4] = {0, 0, 10, 10};
    EXPECT_EQ(domBeginTransparencyGroup(ps.ctx(), &r, bounds, 0), E_undefined);
}

// The operands the soft-mask step hands the procset's "domsetsoftmask", as
// a procedure of the test's own in its place leaves them in userdict.
constexpr const char* kSeeMaskOperands =
    "/domsetsoftmask { userdict begin 7 array astore /A exch def A 0 get array astore /C exch def 4 array astore "
    "/B exch def /T exch def /seenmasks [ seenmasks aload pop [ T B C A ] ] def end } def /seenmasks [] def";

// Formats one entry stored by the test's procedure, [T B C A]. The operands arrive as the mask
// type, four bounds, n backdrop components, then seven values beginning with n. The procedure
// takes the seven first, because n tells it how many components lie below. An alpha mask has n=0
// and so "bc=[0]"; a gray backdrop has n=1 and "bc=[1]".
std::string maskOperands(VmContext* ctx, VmValue seen) {
    auto text = [&](VmValue v) -> std::string {
        if (v == VM_NULL) return "null";
        if (v == VM_TRUE) return "true";
        if (v == VM_FALSE) return "false";
        if (vmIsInt(v)) return std::to_string(vmIntOf(v));
        if (vmIsName(vmLiteral(v))) return std::string(nameText(v), nameLength(v));
        if (vmIsType(v, VT_ARRAY)) return "[" + std::to_string(vmArr(v)->h.length) + "]";
        if (vmIsType(v, VT_DICT)) {
            const VmValue type = dictGet(ctx, vmDictOf(v), nameFromCString(ctx, "FunctionType"));
            return vmIsInt(type) ? "function " + std::to_string(vmIntOf(type)) : "dict";
        }
        return domHostObjectOf(v) ? "node" : "?";
    };
    // An entry of another shape reads "none", so a wrong operand count ends in a failed comparison
    // and not in a read past the array.
    if (!vmIsType(seen, VT_ARRAY) || vmArr(seen)->h.length != 4) return "none";
    const VmArray* a = vmArr(seen);
    std::string out = text(a->elems[0]) + " bounds=" + text(a->elems[1]) + " bc=" + text(a->elems[2]);
    const VmArray* rest = vmArr(a->elems[3]);
    const char* names[7] = {"n", "I", "K", "content", "TR", "CS", "ID"};
    for (int k = 0; k < 7; ++k) out += std::string(" ") + names[k] + "=" + text(rest->elems[k]);
    return out;
}

// Reads the list the procedure keeps in userdict, or gives an empty one when it is missing. The
// values belong to the job's interpreter, so use them while the job lives.
std::vector<VmValue> seenMasks(VmContext* ctx) {
    const VmValue all = dictGet(ctx, ctx->userdict, nameFromCString(ctx, "seenmasks"));
    std::vector<VmValue> out;
    if (vmIsType(all, VT_ARRAY))
        for (int64_t k = 0; k < vmArr(all)->h.length; ++k) out.push_back(vmArr(all)->elems[k]);
    return out;
}

TEST_F(DomGroupFormTest, SoftMasksBecomeMaskFormsNamedByTheTransparencyState) {
    const struct Case {
        const char* name;
        int32_t type;
        bool backdrop;
        uint32_t transferInputs;  // 0 none
        const char* operands;
    } cases[] = {
        {"alpha", 0, false, 0, "Alpha bounds=[4] bc=[0] n=0 I=true K=false content=node TR=null CS=null ID=1"},
        // A luminosity mask blends in the content's space, over its backdrop.
        {"luminosity with a backdrop", 1, true, 0,
         "Luminosity bounds=[4] bc=[1] n=1 I=true K=false content=node TR=null CS=DeviceGray ID=1"},
        // The transfer function goes as its function dictionary.
        {"alpha with a transfer", 0, false, 1,
         "Alpha bounds=[4] bc=[0] n=0 I=true K=false content=node TR=function 2 CS=null ID=1"},
        // One of two inputs is no transfer function: dropped with a warning.
        {"alpha with a two-input transfer", 0, false, 2,
         "Alpha bounds=[4] bc=[0] n=0 I=true K=false content=node TR=null CS=null ID=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob j(DOM_PAINT_PDFOUT, f());
        record(j);
        // The replacement must be defined before the page is painted. It stores the operands and
        // does not paint the content, which is why a single fill is expected later on.
        j.trace.run(kSeeMaskOperands);
        ASSERT_EQ(j.error(), "");
        auto space = IDOMColorSpaceDeviceGray::create(f());
        auto content = group(1, true, false, c.type == 1 ? space : nullptr);
        shared_ptr<IDOMColor> backdrop;
        if (c.backdrop) {
            CKPLVector<float> v;
            v.push_back(0.2f);
            backdrop = IDOMColor::createFromVector(f(), space, 1, v);
        }
        auto masked = square(40);
        shared_ptr<IDOMFunction> transfer;
        if (c.transferInputs == 1) {
            // With c0 = 1, c1 = 0 and exponent 1 the function is 1 - x, so an input of 0.25 gives
            // 0.75. As an exponential function it has FunctionType 2, shown as "function 2".
            IDOMExponentialFunction::Data d;
            d.domain = {0, 1};
            d.numOutputs = 1;
            d.c0 = {1};
            d.c1 = {0};
            d.exponent = 1;
            auto fn = createInstance<IDOMExponentialFunction>(f());
            ASSERT_TRUE(fn && fn->init(d));
            transfer = fn;
        } else if (c.transferInputs == 2) {
            // Two inputs of two samples each need 2 x 2 = 4 samples, one byte apiece, so the
            // function is valid in itself and init succeeds. It is its input count that rules it
            // out as a transfer function.
            IDOMSampledFunction::Data d;
            d.numInputs = 2;
            d.domain = {0, 1, 0, 1};
            d.numOutputs = 1;
            d.range = {0, 1};
            d.size = {2, 2};
            d.bitsPerSample = 8;
            for (uint8_t b : {0, 255, 255, 255}) d.samples.push_back(b);
            auto fn = createInstance<IDOMSampledFunction>(f());
            ASSERT_TRUE(fn && fn->init(d));
            transfer = fn;
        }
        masked->setOpacityMask(IDOMSoftMaskBrush::create(f(), content, c.type, CDOMBrushMatrix(), backdrop, transfer));
        masked->setCompletedRecursive();
        const std::string t = pdfPaint(j, {masked});
        EXPECT_EQ(paintError, "") << j.trace.job().messages;
        const std::vector<VmValue> seen = seenMasks(j.ctx());
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(maskOperands(j.ctx(), seen[0]), c.operands);
        // The mask's number is sent once the mask is set, and the masked square is painted under it.
        ASSERT_FALSE(maskAt.empty());
        // The number in the transparency state is the ID the procedure was given, which ties the
        // painted square to its mask.
        EXPECT_EQ(maskAt[0].first, 1);
        EXPECT_EQ(linesWith(t, {"fill"}), "fill\n");
        EXPECT_EQ(j.state()->groupDepth, 0);
        EXPECT_EQ(j.state()->softMaskActive, 0);
        EXPECT_FALSE(vmHas(j.ctx(), 1)) << "every operand was taken";
    }
}

// Without the job's class factory no substitute group can be made: the
// warning and VMerror. A "domsetsoftmask" that runs at once, without a frame
// of its own, is undefinedresult.
TEST_F(DomGroupFormTest, ASoftMaskWithoutItsSubstituteOrItsProcedureFails) {
    // Builds a new mask for each part of the test, so neither works on a tree the other has used.
    auto mask = [&] {
        auto content = group(1, true, false);
        return shared_ptr<IDOMBrush>(IDOMSoftMaskBrush::create(f(), content, 0, CDOMBrushMatrix(), nullptr, nullptr));
    };
    {
        PageJob j(DOM_PAINT_PDFOUT, f());
        // The factory is taken from the job's record, while the mask is made with the fixture's
        // own, so it is the making of the substitute that fails.
        j.record.classFactory = nullptr;
        const double bounds[4] = {0, 0, 10, 10};
        EXPECT_EQ(domSetOpacityMask(j.ctx(), bounds, mask()), E_VMerror);
        EXPECT_EQ(j.warnings, std::vector<std::string>{"KPL::domSetOpacityMask: Could not manufacture substitute group!"});
    }
    {
        PageJob j(DOM_PAINT_PDFOUT, f());
        record(j);
        // An operator in the procedure's place (it takes the operands down to the mark).
        j.trace.run("/domsetsoftmask /cleartomark load def mark");
        auto masked = square(40);
        masked->setOpacityMask(mask());
        masked->setCompletedRecursive();
        pdfPaint(j, {masked});
        // Here the mask is set while a page is painted, so the failure shows up as the page's
        // error and not as a return value.
        EXPECT_NE(paintError.find("undefinedresult"), std::string::npos) << paintError;
    }
}

// The content reaches the procedure as a new group: the content's transform
// followed by the brush's, the content's clip, deep copies of its children
// (one group of them for several); the mask's own tree is left as it was.
TEST_F(DomGroupFormTest, TheMaskContentIsPaintedThroughASubstituteGroup) {
    const struct Case {
        const char* name;
        int children;
        float opacity;     // the content's
        const char* copy;  // the substitute's one child
    } cases[] = {
        {"no child", 0, 1, "empty group"},
        {"one child", 1, 1, "path"},
        {"two children", 2, 1, "group of 2"},
        // The content's opacity holds inside the mask's form as the substitute's own.
        {"two children at half opacity", 2, 0.5f, "group of 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob j(DOM_PAINT_PDFOUT, f());
        record(j);
        j.trace.run(kSeeMaskOperands);
        auto clip = IDOMPathGeometry::createFromRect(f(), RectTmpl<double>(0, 0, 5, 5), true, {});
        // The content scales by 2 and the brush below moves by 30. Content first and brush second
        // gives (2, 0, 0, 2, 30, 0), so the clip's corner (5, 5) lands on (40, 10). In the other
        // order the move would come out as 60.
        auto content = IDOMTransparencyGroup::create(f(), {2, 0, 0, 2, 0, 0}, clip, c.opacity, nullptr,
                                                     kDOMBlendModeNormal, nullptr, false, true);
        for (int k = 0; k < c.children; ++k) content->appendChild(square(float(20 * k)));
        content->setCompletedRecursive();
        auto masked = square(40);
        masked->setOpacityMask(IDOMSoftMaskBrush::create(f(), content, 0, CDOMBrushMatrix(1, 0, 0, 1, 30, 0), nullptr,
                                                         nullptr));
        masked->setCompletedRecursive();
        pdfPaint(j, {masked});
        EXPECT_EQ(paintError, "") << j.trace.job().messages;
        const std::vector<VmValue> seen = seenMasks(j.ctx());
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(maskOperands(j.ctx(), seen[0]),
                  "Alpha bounds=[4] bc=[0] n=0 I=false K=true content=node TR=null CS=null ID=1");
        const VmArray* rest = vmArr(vmArr(seen[0])->elems[3]);
        auto* substitute = dynamic_cast<IDOMGroup*>(domHostObjectOf(rest->elems[3]));
        ASSERT_NE(substitute, nullptr);
        EXPECT_NE(substitute, static_cast<IDOMGroup*>(content.get()));
        EXPECT_EQ(substitute->getTransform(), CTransformMatrix<double>(2, 0, 0, 2, 30, 0));
        EXPECT_EQ(substitute->getClip(), clip);
        EXPECT_TRUE(substitute->isCompleted());
        auto* asGroup = dynamic_cast<IDOMTransparencyGroup*>(substitute);
        EXPECT_EQ(asGroup != nullptr, c.opacity != 1);
        if (asGroup) { EXPECT_EQ(asGroup->getOpacity(), c.opacity); }
        shared_ptr<IDOMNode> copy = substitute->getFirstChild();
        ASSERT_TRUE(copy);
        // There must be exactly one child, however many the content had: several are gathered in
        // one group, and none gives an empty group.
        EXPECT_FALSE(copy->getNextSibling());
        std::string kind = copy->getNodeType() == eDOMPathNode ? "path" : "?";
        if (auto* g = dynamic_cast<IDOMGroup*>(copy.get())) {
            int n = 0;
            for (auto k = g->getFirstChild(); k; k = k->getNextSibling()) {
                EXPECT_NE(k.get(), content->getFirstChild().get()) << "a copy";
                ++n;
            }
            kind = n ? "group of " + std::to_string(n) : "empty group";
        }
        EXPECT_EQ(kind, c.copy);
        if (c.children == 1) { EXPECT_NE(copy.get(), content->getFirstChild().get()) << "a copy"; }
        // The bounds: the clip's 5 x 5 box under both transforms.
        const VmArray* b = vmArr(vmArr(seen[0])->elems[1]);
        float box[4] = {};
        // A bound may arrive as an integer or as a real, so both are read into floats before
        // comparing.
        for (int k = 0; k < 4; ++k) box[k] = vmIsInt(b->elems[k]) ? float(vmIntOf(b->elems[k])) : vmRealOf(b->elems[k])->f;
        // x runs from 0 x 2 + 30 = 30 to 5 x 2 + 30 = 40. The bounds are not checked for content
        // without children.
        if (c.children > 0) {
            EXPECT_FLOAT_EQ(box[0], 30);
            EXPECT_FLOAT_EQ(box[2], 40);
        }
        int left = 0;
        for (auto k = content->getFirstChild(); k; k = k->getNextSibling()) {
            // The children must still belong to the original content. Had they been moved into the
            // substitute and not copied, the count below would fall short and the mask could not
            // be used again.
            EXPECT_EQ(k->getParent().get(), static_cast<IDOMNode*>(content.get()));
            ++left;
        }
        EXPECT_EQ(left, c.children);
    }
}

}  // namespace
