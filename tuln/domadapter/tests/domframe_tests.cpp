// The page frame: its stages on the three roads, traced through the
// recording device.
#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dombrush.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompagejob.h"
#include "dompath.h"
#include "domtesthelpers.h"
#include "pvalue.h"
#include "colour.h"
#include "devices.h"
#include "vmcore.h"

using namespace KPL;
using domadaptertest::PageJob;
using domadaptertest::linesWith;

namespace {

// Every test starts with a factory of its own, because the test framework builds a new fixture
// object per test. The usual course is to make a PageJob for one road, paint a page and then
// compare what the job gathered: the controls that reached the recording device, the names in the
// device chain, the PostScript error and the warnings. Interpreter state is read back with
// trace.eval, which returns the results as text.
class DomFrameTest : public ::testing::Test {
protected:
    shared_ptr<IKPLClassFactory> factory = test::makeFactory();
};

// The page has no children, so what the device records comes from the frame and not from any
// content. Sizes are in units of 1/96 inch and the page device gets points: the default 96 by 192
// becomes a PageSize of 72 by 144, a factor of 0.75.
shared_ptr<IDOMFixedPage> emptyPage(IKPLClassFactory* f, double w = 96, double h = 192) {
    return IDOMFixedPage::create(f, w, h);
}

// On the PDF output road the frame needs these properties; a page without them ends in undefined
// there, as PageGeometryProperties checks. The two values differ so that an exchange of x and y
// would show in the "0x20015 5,7" record.
void setOrigin(const shared_ptr<IDOMFixedPage>& page) {
    page->setProperty("MediaBoxOriginX", PValue(5.0));
    page->setProperty("MediaBoxOriginY", PValue(7.0));
}

// The control log is compared as a whole, so the order of the records and the absence of further
// ones are part of the expectation. The origin is set for every road, yet it shows up in the
// record of the PDF output alone.
TEST_F(DomFrameTest, EmptyPageOnTheThreeRoads) {
    // The render and PDF output rows begin with this record, while the PostScript output row
    // expects no 0x14001 at all.
    const std::string defaults = "0x14001 flags=0 blend=0 fill=1 stroke=1 shape=0\n";
    const struct {
        const char* road;
        uint32_t flags;
        std::string controls;
        const char* chain;
    } cases[] = {
        {"render", DOM_PAINT_RENDER,
         defaults + "0x10905\n0x14003 -1,-1,2\n0x20010 0\n0x20011 -1\n0x14004 0\n", "MaskTrackDV @record"},
        {"PDF output", DOM_PAINT_PDFOUT, defaults + "0x20015 5,7\n0x20010 0\n0x20011 -1\n", "@record"},
        {"PostScript output", DOM_PAINT_PSOUT, "0x20010 0\n0x20011 -1\n", "@record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.road);
        // A new job per row keeps the chain, the log and the page count of one road out of the
        // next.
        PageJob job(c.flags, factory.get());
        auto page = emptyPage(factory.get());
        setOrigin(page);
        job.paint(page);
        EXPECT_EQ(job.error(), "") << job.trace.job().messages;
        EXPECT_EQ(job.controls, c.controls);
        EXPECT_EQ(job.chain(), c.chain);
        // The leading 1 is the page count, so the empty page is still shown, exactly once. The
        // size follows from 96 * 0.75 = 72 and 192 * 0.75 = 144.
        EXPECT_EQ(job.trace.eval("showpages currentpagedevice /PageSize get aload pop"), "1 72.0 144.0");
        // The call drops the save tokens still open and returns how many there were. 0 means that
        // the frame released each save it made.
        EXPECT_EQ(domDropSaveTokens(job.ctx()), 0);
        // The message is evaluated only when the expectation fails, that is, when there is a
        // warning. Calling front() on an empty vector outside the failure message would be
        // undefined behaviour.
        EXPECT_TRUE(job.warnings.empty()) << job.warnings.front();
    }
}

// One job paints all three pages, because the test is about what carries over from page to page.
// The second page has the size of the first and leaves the call count at 1; the third exchanges
// width and height, which counts as a new size and raises it to 2.
TEST_F(DomFrameTest, PageDeviceIsSetOnlyForANewSize) {
    PageJob job(DOM_PAINT_RENDER, factory.get());
    // Only the first element names std::tuple. The element type is deduced from it, and the bare
    // braces after it convert to that type, so the first element has to keep its explicit type.
    for (const auto& [w, h, calls] : {std::tuple{96.0, 192.0, "1"}, {96.0, 192.0, "1"}, {192.0, 96.0, "2"}}) {
        job.paint(emptyPage(factory.get(), w, h));
        EXPECT_EQ(job.error(), "");
        EXPECT_EQ(job.trace.eval("pagedevicecalls"), calls) << w << "x" << h;
    }
    // The page device keeps the size of the last page: 192 by 96 gives 144 by 72.
    EXPECT_EQ(job.trace.eval("currentpagedevice /PageSize get aload pop"), "144.0 72.0");
}

// Starting from the plain record -1,-1,2, a CMYK space turns the first number into 4 and knockout
// turns the last into 3. The chain changes for the space alone: knockout by itself brings in no
// transparency device.
TEST_F(DomFrameTest, PageGroupOnTheRenderRoad) {
    auto cmyk = IDOMColorSpaceDeviceCMYK::create(factory.get());
    const struct {
        const char* name;
        bool space, knockout, ignoreSpace;
        const char* group;  // the page group's record
        const char* chain;
    } cases[] = {
        {"no page group space", false, false, false, "-1,-1,2", "MaskTrackDV @record"},
        {"a space needs transparency", true, false, false, "4,-1,2",
         "@transparencyfront @transparency MaskTrackDV @record"},
        {"the space ignored", true, false, true, "-1,-1,2", "MaskTrackDV @record"},
        {"knockout", false, true, false, "-1,-1,3", "MaskTrackDV @record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob job(DOM_PAINT_RENDER, factory.get());
        // Registration only makes the devices available. Three of the four rows register them and
        // still expect a chain without them, so it is the page group that decides whether they are
        // put in.
        job.registerTransparencyDevices();
        // The user parameter has to be set before the page is painted. With it the CMYK group
        // gives the same record and the same chain as a group without a space.
        if (c.ignoreSpace) job.trace.run("<< /VDXIgnorePageGroupSpace true >> setuserparams");
        auto page = emptyPage(factory.get());
        // The group has no children here; the rows vary just the colour space argument, which may
        // be null, and the last argument, the knockout flag.
        page->setPageGroup(IDOMTransparencyGroup::create(factory.get(), {}, nullptr, 1.0f, nullptr, 1,
                                                         c.space ? cmyk : nullptr, false, c.knockout));
        job.paint(page);
        EXPECT_EQ(job.error(), "") << job.trace.job().messages;
        // The newline closes the searched text, so a record that goes on after the expected
        // numbers does not match. The rest of the log is left open here, as
        // EmptyPageOnTheThreeRoads compares it in full.
        EXPECT_NE(job.controls.find(std::string("0x14003 ") + c.group + "\n"), std::string::npos) << job.controls;
        EXPECT_EQ(job.chain(), c.chain);
        // The page group must be closed by the time the page ends. The knockout row makes the
        // second check count, since there the page does run with knockout.
        EXPECT_EQ(job.state()->groupDepth, 0);
        EXPECT_EQ(job.state()->knockoutInEffect, 0);
    }
}

// A page the transparency device renders in tile passes (it answers
// 0x1401F with 1): a counting pass with the device out of the chain, then
// 0x1401E and a painting pass per tile area for as long as 0x14002 answers
// 1. The chain comes back as it was, also when a pass fails, and a device
// that keeps asking ends the page with limitcheck.
TEST_F(DomFrameTest, APageInTilePassesIsPaintedOncePerPass) {
    auto cmyk = IDOMColorSpaceDeviceCMYK::create(factory.get());
    const struct {
        const char* name;
        int again;          // 0x14002 answers 1 (another area follows) this often, then 0
        int failGroupOpen;  // the page group's 0x14003 of this pass fails (1 the counting pass)
        const char* error;
        // The number of 0x14003 calls, one per pass begun, with the counting pass and a failing
        // pass included. Two areas make 3: the counting pass, the first area, and a second one
        // because 0x14002 answered 1 once. The device that keeps asking is stopped after 16, so
        // its 1000 merely has to lie beyond that limit.
        int passes;
    } cases[] = {
        {"two areas", 1, 0, "", 3},
        {"one area", 0, 0, "", 2},
        {"the counting pass fails", 0, 1, "VMerror", 1},
        {"a painting pass fails", 1, 2, "VMerror", 2},
        {"a device that keeps asking", 1000, 0, "limitcheck", 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob job(DOM_PAINT_RENDER, factory.get());
        job.registerTransparencyDevices();
        // Both counters start anew for each row. The handler captures them by reference, so they
        // run on through all the passes of the one page.
        int asked = 0, opened = 0;
        std::string chainWhileCounting;
        // The handler plays the transparency device's part. For a control it answers, it sets
        // *answer and returns true; for the others it returns false and leaves *answer and the
        // block untouched.
        job.onControl = [&](int code, void* block, size_t size, int* answer) {
            // The block is written through a cast to int32_t, so the size is compared first; a
            // block of another size is left alone.
            if (code == 0x1401F && size == sizeof(int32_t)) {
                *static_cast<int32_t*>(block) = 1;
                *answer = 0;
                return true;
            }
            // The count is compared before it is raised. With again = 1 the first call sees 0 < 1
            // and answers 1, the second sees 1 < 1 and answers 0; with again = 0 the first call
            // already answers 0.
            if (code == 0x14002 && size == sizeof(int32_t)) {
                *static_cast<int32_t*>(block) = asked++ < c.again ? 1 : 0;
                *answer = 0;
                return true;
            }
            // The counter is raised before both uses, so it is 1 in the counting pass. The chain
            // is noted at that moment, since it is different again once the page is done. A
            // failGroupOpen of 0 never equals the counter, which is how a row asks for no failure.
            if (code == 0x14003) {
                if (++opened == 1) chainWhileCounting = job.chain();
                *answer = opened == c.failGroupOpen ? E_VMerror : 0;
                return true;
            }
            return false;
        };
        auto page = emptyPage(factory.get());
        page->setPageGroup(IDOMTransparencyGroup::create(factory.get(), {}, nullptr, 1.0f, nullptr, 1, cmyk, false,
                                                         false));
        job.paint(page);
        // Searching for an empty string succeeds in any text, so this check proves nothing for the
        // rows that expect no error. The comparison below covers those.
        EXPECT_NE(job.error().find(c.error), std::string::npos) << job.error();
        if (!*c.error) {
            EXPECT_EQ(job.error(), "");
        }
        EXPECT_EQ(opened, c.passes) << job.controls;
        EXPECT_EQ(chainWhileCounting, "@transparencyfront @transparencyfront2 @null MaskTrackDV @record")
            << "the transparency device sits out the counting pass";
        // The failing rows are checked here as well: the placeholder @null must be gone and
        // @transparency back directly before MaskTrackDV, whichever pass broke off. The names
        // before that point are left open.
        const std::string chain = job.chain();
        EXPECT_EQ(chain.find("@null"), std::string::npos) << chain;
        EXPECT_NE(chain.find("@transparency MaskTrackDV @record"), std::string::npos) << chain;
        // The log spells codes with lower-case digits, hence the filter text. One line is expected
        // however many painting passes follow, and none when the counting pass fails, because the
        // control comes after that pass.
        EXPECT_EQ(linesWith(job.controls, {"0x1401e"}), c.failGroupOpen == 1 ? "" : "0x1401e\n");
    }
}

// The two settings write separate keys: the space gives /CS, and knockout gives /S together with
// /K. With neither there is no dictionary at all, and PageGroupDict is null.
TEST_F(DomFrameTest, PageGroupDictionaryOfThePdfOutput) {
    auto cmyk = IDOMColorSpaceDeviceCMYK::create(factory.get());
    const struct {
        bool space, knockout;
        const char* dict;
    } cases[] = {
        {false, false, "null"},
        {false, true, "false /Transparency true"},
        {true, false, "/DeviceCMYK false false"},
        {true, true, "/DeviceCMYK /Transparency true"},
    };
    for (const auto& c : cases) {
        PageJob job(DOM_PAINT_PDFOUT, factory.get());
        auto page = emptyPage(factory.get());
        // Without an origin the PDF output road would end in undefined, and the dictionary could
        // not be compared.
        setOrigin(page);
        page->setPageGroup(IDOMTransparencyGroup::create(factory.get(), {}, nullptr, 1.0f, nullptr, 1,
                                                         c.space ? cmyk : nullptr, false, c.knockout));
        job.paint(page);
        EXPECT_EQ(job.error(), "") << job.trace.job().messages;
        // The program leaves a null as it is. Otherwise it puts out the value of /CS, or false
        // without that key, and then /S and /K, or false false without /S. A group with knockout
        // but no space therefore reads "false /Transparency true".
        EXPECT_EQ(job.trace.eval("PageGroupDict dup null eq { } { dup /CS known { dup /CS get } { false } ifelse "
                                 "exch dup /S known { dup /S get exch /K get } { pop false false } ifelse } ifelse"),
                  c.dict)
            << c.space << c.knockout;
    }
}

// A threshold of 0 leaves ThreshDV out of the chain. With 128 it stands behind MaskTrackDV and
// directly before the recording device, so images pass through it last.
TEST_F(DomFrameTest, ThresholdDeviceOnlyAboveZero) {
    for (const auto& [threshold, chain] : {std::pair{0, "MaskTrackDV @record"}, {128, "MaskTrackDV ThreshDV @record"}}) {
        PageJob job(DOM_PAINT_RENDER, factory.get());
        // The parameter is set before the page, because the chain is put together while the page
        // is painted.
        job.trace.run("<< /Threshold " + std::to_string(threshold) + " >> setuserparams");
        job.paint(emptyPage(factory.get()));
        EXPECT_EQ(job.error(), "");
        EXPECT_EQ(job.chain(), chain) << threshold;
    }
}

TEST_F(DomFrameTest, PageGeometryProperties) {
    const struct {
        const char* name;
        uint32_t road;
        bool origin;
        // An empty optional leaves the property unset, which is not the same as setting it to a
        // wrong type. An unset orientation is sent as -1, but one that holds a boolean is sent as
        // 0. For the rotation both cases send 0.
        std::optional<PValue> rotate, orientation;
        const char* error;
        // Empty for the PDF output without an origin: the page fails before either of the two
        // controls is sent.
        const char* sent;  // the two geometry controls
    } cases[] = {
        {"defaults", DOM_PAINT_RENDER, false, {}, {}, "", "0x20010 0\n0x20011 -1\n"},
        {"given", DOM_PAINT_RENDER, false, PValue(int32_t(90)), PValue(int32_t(2)), "", "0x20010 90\n0x20011 2\n"},
        {"not integers", DOM_PAINT_PSOUT, false, PValue(1.5), PValue(true), "", "0x20010 0\n0x20011 0\n"},
        {"no origin on PDF output", DOM_PAINT_PDFOUT, false, {}, {}, "undefined", ""},
        {"origin on PDF output", DOM_PAINT_PDFOUT, true, {}, {}, "", "0x20010 0\n0x20011 -1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob job(c.road, factory.get());
        auto page = emptyPage(factory.get());
        if (c.origin) setOrigin(page);
        if (c.rotate) page->setProperty("Rotate", *c.rotate);
        if (c.orientation) page->setProperty("ViewingOrientation", *c.orientation);
        job.paint(page);
        EXPECT_EQ(job.error(), c.error);
        EXPECT_EQ(linesWith(job.controls, {"0x20010", "0x20011"}), c.sent);
        // A failed page can leave operands and save tokens behind, so both are cleared before the
        // job goes away. The number of dropped tokens does not matter here.
        job.trace.job().clearStack();
        domDropSaveTokens(job.ctx());
    }
}

// The token is taken before the page and never released, so the frame finds it when it checks the
// state at the end. The page then fails with rangecheck although its own steps went well.
TEST_F(DomFrameTest, LeftOverStateFailsThePage) {
    for (const uint32_t road : {DOM_PAINT_RENDER, DOM_PAINT_PSOUT}) {
        PageJob job(road, factory.get());
        int32_t token = 0;
        ASSERT_EQ(domGSave(job.ctx(), &token), 0);  // left by a faulty step
        job.paint(emptyPage(factory.get()));
        EXPECT_EQ(job.error(), "rangecheck");
        // This has to be an ASSERT: it leaves the test when there are no warnings, and back() on
        // an empty vector would be undefined.
        ASSERT_FALSE(job.warnings.empty());
        EXPECT_EQ(job.warnings.back(), "DeziRoze::dompagefetch: Hanging state structures!");
        // Exactly one token is left, the one planted above. The page's own saves have been
        // released in spite of the error.
        EXPECT_EQ(domDropSaveTokens(job.ctx()), 1);
        job.trace.job().clearStack();
    }
}

// The order of the rows shows the order of the checks. Without adapter state the operator answers
// configurationerror even on an empty stack, so the state is looked at before the operands. An
// integer operand is then a typecheck, as it wraps no object.
TEST_F(DomFrameTest, PageOperatorRefusals) {
    const struct {
        const char* code;
        bool state;
        const char* error;
    } cases[] = {
        {"OrvoDOMPage", false, "configurationerror"},
        {"OrvoDOMPage", true, "stackunderflow"},
        {"1 OrvoDOMPage", true, "typecheck"},
    };
    for (const auto& c : cases) {
        PageJob job(DOM_PAINT_RENDER, factory.get());
        if (!c.state) domFreeAdapterState(job.ctx());
        job.trace.run(c.code);
        EXPECT_EQ(job.error(), c.error) << c.code;
        job.trace.job().clearStack();
    }
    // A wrapped object that is not a page is a rangecheck.
    PageJob job(DOM_PAINT_RENDER, factory.get());
    job.runWith(test::makeGroup(factory.get()), "OrvoDOMPage");
    EXPECT_EQ(job.error(), "rangecheck");
}

// A colorant counts if the flag of its process space is set and the third argument is 0x100; with
// 0 even Green is refused. The flags add up: Gray is accepted once its own flag is set, while the
// RGB flag stays on.
TEST_F(DomFrameTest, ProcessColorantTest) {
    PageJob job(DOM_PAINT_RENDER, factory.get());
    DomAdapterState* s = job.state();
    s->rgbProcessSpace = 1;
    EXPECT_TRUE(domIsProcessColorant(job.ctx(), "Green", 0x100));
    EXPECT_FALSE(domIsProcessColorant(job.ctx(), "Green", 0));
    EXPECT_FALSE(domIsProcessColorant(job.ctx(), "Gray", 0x100));
    s->grayProcessSpace = 1;
    EXPECT_TRUE(domIsProcessColorant(job.ctx(), "Gray", 0x100));
    EXPECT_FALSE(domIsProcessColorant(job.ctx(), "Cyan", 0x100));
    // The colour operators' colorant test asks it through the runtime's seam.
    EXPECT_EQ(colourDeviceHasColorant(job.ctx(), nameFromCString(job.ctx(), "Blue"), 0x100), 0);
    // From here on s points to freed state and must not be used. The question itself still has to
    // work without state, and then answers false even for Red.
    domFreeAdapterState(job.ctx());
    EXPECT_FALSE(domIsProcessColorant(job.ctx(), "Red", 0x100));
}

}  // namespace

namespace {

// Walks the chain from its head and returns the first device of that name, or null when there is
// none. Nodes without a descriptor or a name are passed over, since strcmp must not be given null.
// The node still belongs to the chain.
DeviceNode* findNode(VmContext* ctx, const char* name) {
    for (DeviceNode* n = devHead(ctx); n; n = n->next)
        if (n->desc && n->desc->name && std::strcmp(n->desc->name, name) == 0) return n;
    return nullptr;
}

TEST_F(DomFrameTest, MaskTrackingDepth) {
    PageJob job(DOM_PAINT_RENDER, factory.get());
    // Painting a page is what puts MaskTrackDV into the chain. It stays there afterwards, so the
    // test can send it controls directly.
    job.paint(emptyPage(factory.get()));
    DeviceNode* node = findNode(job.ctx(), "MaskTrackDV");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(domMaskTrackDepth(node), 0);
    // 0x20001 raises the depth and 0x20002 lowers it: 1, 2, 1, 0. The fifth step lowers once more
    // from 0; the depth stays at 0 instead of turning negative, and a warning is given. The
    // warnings column is the running total, not the number per step.
    const struct {
        int code;
        int depth;
        size_t warnings;
    } steps[] = {{0x20001, 1, 0}, {0x20001, 2, 0}, {0x20002, 1, 0}, {0x20002, 0, 0}, {0x20002, 0, 1}};
    for (const auto& s : steps) {
        // The log is emptied before each signal, or the search below could find the record of an
        // earlier step.
        job.controls.clear();
        EXPECT_EQ(devControl(job.ctx(), s.code, nullptr, 0), 0);
        EXPECT_EQ(domMaskTrackDepth(node), s.depth);
        EXPECT_EQ(job.warnings.size(), s.warnings);
        // The signal goes on down the chain.
        EXPECT_NE(job.controls.find(s.code == 0x20001 ? "0x20001" : "0x20002"), std::string::npos);
    }
    EXPECT_EQ(job.warnings.back(), "maskTrackUser: DVU_ORVO_MASK_OUT: Mask depth underflow!");
    // The query about the mask separation is answered by the device itself.
    VmValue mask = nameFromCString(job.ctx(), "DeziRozeMask");
    job.controls.clear();
    // For the mask's own name the device answers VM_NOTHANDLED and passes nothing on, so the log
    // stays empty. The query for Cyan goes down the chain, is recorded and returns 0.
    EXPECT_EQ(devControl(job.ctx(), 0x10607, &mask, sizeof mask), VM_NOTHANDLED);
    EXPECT_EQ(job.controls, "");
    VmValue other = nameFromCString(job.ctx(), "Cyan");
    EXPECT_EQ(devControl(job.ctx(), 0x10607, &other, sizeof other), 0);
    EXPECT_EQ(job.controls, "0x10607\n");
}

// An image of 8-bit samples comes out as two 1-bit images of the same size and matrix. For the
// first row the samples 00 40 80 c0 ff 10 90 a0 20 f0 give the bits 0011 1011 01, which are the
// bytes 3b 40 with the row padded to whole bytes. The limit itself counts as reached: 7f gives 0
// and 80 gives 1.
TEST_F(DomFrameTest, ThresholdDeviceReplaysTwoStencils) {
    const struct {
        const char* name;
        const char* image;
        // The first image has its bits set over the whole visible width, and the second carries
        // the result of the comparison. White, red 77, green 149 and blue 29 give 1010, or a0.
        // With the inverted Decode, 00 10 7f ff become ff ef 80 00, so 7f just reaches 128 and the
        // row is 1110, or e0. An empty string means that no image at all may arrive.
        const char* images;  // the image lines the recording device gets
    } cases[] = {
        // The visible area in the background colour, then the samples at or
        // above 128 in the foreground colour.
        {"8-bit gray", "/DeviceGray setcolorspace 10 1 8 [10 0 0 1 0 0] {<0040 80c0 ff10 90a0 20f0>} image",
         "imagebegin kind=0 bpc=1 size=10x1 DeviceGray fam=0x1 matrix=[0.1 0 0 1 0 0]\nimagedata rows=0+1 ffff\n"
         "imageend\n"
         "imagebegin kind=0 bpc=1 size=10x1 DeviceGray fam=0x1 matrix=[0.1 0 0 1 0 0]\nimagedata rows=0+1 3b40\n"
         "imageend\n"},
        {"8-bit gray below the threshold", "/DeviceGray setcolorspace 4 1 8 [4 0 0 1 0 0] {<00107f20>} image",
         "imagebegin kind=0 bpc=1 size=4x1 DeviceGray fam=0x1 matrix=[0.25 0 0 1 0 0]\nimagedata rows=0+1 ff\n"
         "imageend\n"
         "imagebegin kind=0 bpc=1 size=4x1 DeviceGray fam=0x1 matrix=[0.25 0 0 1 0 0]\nimagedata rows=0+1 00\n"
         "imageend\n"},
        {"outside the clip replays nothing",
         "0 0 1 1 rectclip /DeviceGray setcolorspace 10 1 8 [10 0 0 1 -50 -50] {<0040 80c0 ff10 90a0 20f0>} image",
         ""},
        {"1-bit gray passes", "/DeviceGray setcolorspace 8 1 1 [8 0 0 1 0 0] {<5a>} image",
         "imagebegin kind=0 bpc=1 size=8x1 matrix=[0.125 0 0 1 0 0]\nimagedata rows=0+1 a5\nimageend\n"},
        // Other spaces are compared by their gray: white, red 77, green 149, blue 29.
        {"8-bit RGB", "/DeviceRGB setcolorspace 4 1 8 [4 0 0 1 0 0] {<ffffff ff0000 00ff00 0000ff>} false 3 colorimage",
         "imagebegin kind=0 bpc=1 size=4x1 DeviceGray fam=0x1 matrix=[0.25 0 0 1 0 0]\nimagedata rows=0+1 ff\n"
         "imageend\n"
         "imagebegin kind=0 bpc=1 size=4x1 DeviceGray fam=0x1 matrix=[0.25 0 0 1 0 0]\nimagedata rows=0+1 a0\n"
         "imageend\n"},
        // The data procedure changes the colour space: the rows are read as
        // the image's space, which the device keeps from the image's start.
        {"8-bit RGB, the space changed while reading",
         "/DeviceRGB setcolorspace 4 1 8 [4 0 0 1 0 0] "
         "{/DeviceGray setcolorspace <ffffff ff0000 00ff00 0000ff>} false 3 colorimage",
         "imagebegin kind=0 bpc=1 size=4x1 DeviceGray fam=0x1 matrix=[0.25 0 0 1 0 0]\nimagedata rows=0+1 ff\n"
         "imageend\n"
         "imagebegin kind=0 bpc=1 size=4x1 DeviceGray fam=0x1 matrix=[0.25 0 0 1 0 0]\nimagedata rows=0+1 a0\n"
         "imageend\n"},
        // Palettes reach the device through the chain's Indexed converter, as
        // their entries: white, red, green, blue as above.
        {"8-bit Indexed RGB",
         "[/Indexed /DeviceRGB 3 <ffffff ff0000 00ff00 0000ff>] setcolorspace << /ImageType 1 /Width 4 /Height 1 "
         "/BitsPerComponent 8 /Decode [0 255] /ImageMatrix [4 0 0 1 0 0] /DataSource {<00010203>} >> image",
         "imagebegin kind=0 bpc=1 size=4x1 DeviceGray fam=0x1 matrix=[0.25 0 0 1 0 0]\nimagedata rows=0+1 ff\n"
         "imageend\n"
         "imagebegin kind=0 bpc=1 size=4x1 DeviceGray fam=0x1 matrix=[0.25 0 0 1 0 0]\nimagedata rows=0+1 a0\n"
         "imageend\n"},
        // Black and white; index 5 is past the palette and takes its last entry.
        {"8-bit Indexed gray",
         "[/Indexed /DeviceGray 1 <00ff>] setcolorspace << /ImageType 1 /Width 4 /Height 1 /BitsPerComponent 8 "
         "/Decode [0 255] /ImageMatrix [4 0 0 1 0 0] /DataSource {<00010501>} >> image",
         "imagebegin kind=0 bpc=1 size=4x1 DeviceGray fam=0x1 matrix=[0.25 0 0 1 0 0]\nimagedata rows=0+1 ff\n"
         "imageend\n"
         "imagebegin kind=0 bpc=1 size=4x1 DeviceGray fam=0x1 matrix=[0.25 0 0 1 0 0]\nimagedata rows=0+1 70\n"
         "imageend\n"},
        // White, black, cyan 178, magenta and yellow 77.
        {"8-bit CMYK",
         "/DeviceCMYK setcolorspace 4 1 8 [4 0 0 1 0 0] {<00000000 000000ff ff000000 00ffff00>} false 4 colorimage",
         "imagebegin kind=0 bpc=1 size=4x1 DeviceGray fam=0x1 matrix=[0.25 0 0 1 0 0]\nimagedata rows=0+1 ff\n"
         "imageend\n"
         "imagebegin kind=0 bpc=1 size=4x1 DeviceGray fam=0x1 matrix=[0.25 0 0 1 0 0]\nimagedata rows=0+1 a0\n"
         "imageend\n"},
        // The Decode pairs come first: inverted, every sample reaches 128 but the last.
        {"8-bit gray through Decode",
         "/DeviceGray setcolorspace << /ImageType 1 /Width 4 /Height 1 /BitsPerComponent 8 /Decode [1 0] "
         "/ImageMatrix [4 0 0 1 0 0] /DataSource {<00107fff>} >> image",
         "imagebegin kind=0 bpc=1 size=4x1 DeviceGray fam=0x1 matrix=[0.25 0 0 1 0 0]\nimagedata rows=0+1 ff\n"
         "imageend\n"
         "imagebegin kind=0 bpc=1 size=4x1 DeviceGray fam=0x1 matrix=[0.25 0 0 1 0 0]\nimagedata rows=0+1 e0\n"
         "imageend\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob job(DOM_PAINT_RENDER, factory.get());
        job.trace.run("<< /Threshold 128 >> setuserparams");
        job.paint(emptyPage(factory.get()));
        // Makes sure that the device is really in the chain, so that the images below have gone
        // through it.
        ASSERT_NE(findNode(job.ctx(), "ThreshDV"), nullptr);
        // The page has already been painted; initgraphics puts the matrix and the clip back to
        // their defaults, so each image starts from the same state. The returned trace is cut down
        // to the image lines, so the colours set between the two stencils are not compared here.
        const std::string t = job.trace.run(std::string("initgraphics ") + c.image);
        EXPECT_EQ(job.error(), "");
        EXPECT_EQ(linesWith(t, {"imagebegin", "imagedata", "imageend"}), c.images);
    }
}

}  // namespace

namespace {

// An entry goes once its last page lies more than discardThreshold pages back. With 3, the font of
// page 5 is still there on page 8 (8 - 5 = 3) and gone on page 9; the one of page 7 is gone on
// page 11. An entry holds its page number and then either one font or an array of fonts.
TEST_F(DomFrameTest, StaleFontDiscard) {
    PageJob job(DOM_PAINT_PDFOUT, factory.get());
    job.state()->discardThreshold = 3;
    // A font last used on page 5 and one used on page 7.
    job.trace.run("/FontPtrMap 4 dict def /font { 2 dict dup /FID 1 put } def "
                  "FontPtrMap /a [5 font] put FontPtrMap /b [7 [font font]] put");
    ASSERT_EQ(job.error(), "") << job.trace.job().messages;
    const struct {
        uint64_t page;
        const char* known;
        // Not every call makes a pass over the map: after eight calls six passes are counted, and
        // after the first call none.
        uint64_t passes;
    } steps[] = {{1, "true true", 0}, {8, "true true", 6}, {9, "false true", 7}, {11, "false false", 9}};
    uint64_t page = 0;
    for (const auto& st : steps) {
        // The function takes no page number and counts its own calls, so it must be called once
        // for each page up to the one wanted, without leaving any out.
        while (page < st.page) {
            ++page;
            ASSERT_EQ(domStaleFontDiscard(job.ctx()), 0) << page;
        }
        EXPECT_EQ(job.trace.eval("FontPtrMap /a known FontPtrMap /b known"), st.known) << "page " << page;
        EXPECT_EQ(job.state()->discardPasses, st.passes) << "page " << page;
    }
    // A collected entry that holds no font is refused.
    job.trace.run("FontPtrMap /c [1 (not a font)] put");
    // The entry for page 1 is long overdue, so this call tries to collect it and comes upon a
    // string where a font should be.
    EXPECT_EQ(domStaleFontDiscard(job.ctx()), E_typecheck);
}

}  // namespace
