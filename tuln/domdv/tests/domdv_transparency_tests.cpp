// Compositing through the "domdv" device: the interpreter's transparency
// records (constant alpha, blend modes, alpha is shape, soft masks by
// number), transparency groups (isolated, knockout, page groups, group
// XObjects) and luminosity and alpha soft masks with backdrop and transfer.
#include <gtest/gtest.h>

#include "domclassids.h"
#include "domdv.h"
#include "domdvtest.h"
#include "gfxtest.h"
#include "graphics.h"
#include "kplerror.h"
#include "vmcore.h"

namespace {

using namespace KPL;
using domdvtest::content;
using domdvtest::DomDvJob;
using domdvtest::pathNode;
using TulnOrvo::DomDvGroupDescription;
using TulnOrvo::DomDvTransparencyRecord;

// A fixture for sending the transparency controls as the interpreter would. The helpers fill the
// record or description on the stack, pass its exact size and hand back the device's answer
// unchanged, so a test compares it with 0 or with an E_ code. Googletest builds a new fixture for
// each test, so masks, compositing and open groups do not carry over from one to the next.
class DomDvTransparency : public ::testing::Test {
protected:
    // The defaults describe plain painting apart from the two opacities: blend code 0, no soft
    // mask, alpha not taken as shape. The blend argument is the interpreter's code, not the DOM's
    // value: 3 reads back from a node as 11, 1 shows as blend=2 in the dump, and 0 and 18 both
    // read back as 1. The call sets state for later marks and paints nothing itself.
    int compositing(float fill, float stroke, int32_t blend = 0, int32_t mask = 0, bool alphaIsShape = false) {
        DomDvTransparencyRecord r{};
        r.alphaIsShape = alphaIsShape;
        r.textKnockout = 1;
        r.blendMode = blend;
        r.fillOpacity = fill;
        r.strokeOpacity = stroke;
        r.softMask = mask;
        return job.control(0x14001, &r, sizeof r);
    }
    // The group stays open until endGroup succeeds; a refused begin opens nothing. The parameters
    // run space, flags, profile, but the description is filled as space, profile, flags.
    int beginGroup(int32_t space, int32_t flags, int32_t profile = 0) {
        DomDvGroupDescription d{space, profile, flags};
        return job.control(0x14003, &d, sizeof d);
    }
    // Mask number 0 ends an ordinary group; a positive number ends a soft-mask group and names the
    // mask so that later records can refer to it.
    int endGroup(int32_t mask = 0) { return job.control(0x14004, &mask, sizeof mask); }

    DomDvJob job{200, 100};
};

// The page ends up with four path nodes: 0 is the opaque red fill, 1 and 2 are the fill and the
// stroke made under the compositing, and 3 is the fill after the reset. Setting an opacity
// straight on the shared brush would also change nodes 0 and 3.
TEST_F(DomDvTransparency, ConstantAlphaAndBlendModesGoOnCopiesOfTheSharedBrushes) {
    job.beginPage();
    job.run("1 0 0 setrgbcolor 1 1 1 1 rectfill");
    EXPECT_EQ(compositing(0.5f, 0.25f, 3, 0, true), 0);
    job.run("1 1 1 1 rectfill 1 1 moveto 5 5 lineto stroke");
    EXPECT_EQ(compositing(1, 1), 0);
    job.run("1 1 1 1 rectfill");
    shared_ptr<IDOMFixedPage> page = job.endPage();
    ASSERT_TRUE(page);
    shared_ptr<IDOMPathNode> plain = pathNode(page, 0), filled = pathNode(page, 1), stroked = pathNode(page, 2);
    // The fill takes the first opacity and the stroke the second. Both 0.5 and 0.25 are exact in
    // binary, so comparing floats for equality holds.
    EXPECT_EQ(filled->getFill()->getOpacity(), 0.5f);
    EXPECT_EQ(stroked->getStroke()->getOpacity(), 0.25f);
    EXPECT_EQ(filled->getBlendMode(), 11);
    PValue v;
    EXPECT_TRUE(filled->getProperty("AlphaIsShape", v));
    EXPECT_EQ(v.getInt(), 1);
    // The cached brush keeps its opacity: the first and last fills share it.
    EXPECT_NE(filled->getFill().get(), plain->getFill().get());
    EXPECT_EQ(plain->getFill()->getOpacity(), 1.0f);
    EXPECT_EQ(pathNode(page, 3)->getFill().get(), plain->getFill().get());
    EXPECT_EQ(pathNode(page, 3)->getBlendMode(), 1);
    // This passes when the property is missing and also when it is present with an empty value; it
    // fails just on a real value left over from the earlier record.
    EXPECT_FALSE(pathNode(page, 3)->getProperty("AlphaIsShape", v) && !v.isEmpty());
}

TEST_F(DomDvTransparency, TransparencyRecordsAreChecked) {
    job.beginPage();
    // Blend codes 16 and 17 name nothing; 18 is normal.
    EXPECT_EQ(compositing(1, 1, 16), E_undefined);
    EXPECT_EQ(compositing(1, 1, 17), E_undefined);
    EXPECT_EQ(compositing(1, 1, 18), 0);
    // Code 18 gives the DOM value 1, the same that code 0 gives elsewhere, and together with
    // opacities of 1 it does not count as compositing.
    EXPECT_EQ(job.device()->getBlendMode(), 1);
    EXPECT_FALSE(job.device()->hasCompositing());
    // There is no rounding to opaque: a fill opacity of 0.9999 already switches compositing on.
    EXPECT_EQ(compositing(0.9999f, 1), 0);
    EXPECT_TRUE(job.device()->hasCompositing());
    // A soft mask that was never made.
    EXPECT_EQ(compositing(1, 1, 0, 7), E_undefined);
    // The refused records above must not spoil the page, which can still be ended and handed over.
    EXPECT_TRUE(job.endPage());
}

// The device asks the CPU renderer transform, set to render transparency,
// whether content needs rendering.
TEST_F(DomDvTransparency, TheRendererTellsWhetherContentNeedsRendering) {
    job.beginPage();
    job.run("0 0 1 setrgbcolor 1 1 5 5 rectfill");
    EXPECT_EQ(compositing(0.5f, 1), 0);
    job.run("1 1 5 5 rectfill");
    shared_ptr<IDOMFixedPage> page = job.endPage();
    ASSERT_TRUE(page);
    TulnOrvo::CDomDevice* d = job.device();
    ASSERT_TRUE(d);
    // The same rectangle is painted twice, so the answers differ through the opacity alone: node 0
    // is opaque and node 1 has a fill opacity of 0.5.
    EXPECT_FALSE(d->rendererNeedsContent(pathNode(page, 0)));
    EXPECT_TRUE(d->rendererNeedsContent(pathNode(page, 1)));
    // A null node is reported by an exception rather than by a result. ADD_FAILURE records the
    // failure if the call returns; it does not throw, so the handler below cannot hide it.
    try {
        d->rendererNeedsContent(nullptr);
        ADD_FAILURE() << "no content";
    } catch (const IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), KPL_ERR_BAD_ARGUMENTS);
    }
}

TEST_F(DomDvTransparency, GroupsBecomeTransparencyGroupsWithTheCurrentCompositing) {
    // The cases show how the flags are read: 3 gives isolated and knockout, 2 gives isolated, 0
    // gives neither. The space codes 3 and 4 give DeviceRGB and DeviceCMYK, and 0 leaves the space
    // out. The path data has y turned over: on a page 100 high, user y 1 becomes 100 - 1 = 99, and
    // the node's matrix turns 99 back into 1.
    static const struct {
        int32_t space, flags;
        const char* dom;
    } cases[] = {
        {3, 3,
         "TransparencyGroup opacity=0.5 blend=2 space=DeviceRGB isolated knockout {RenderingIntent=1}\n"
         "  Path fill=SolidColor(DeviceGray) data=\"F1 M 1,99 L 2,99 2,98 1,98 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"},
        {0, 0,
         "TransparencyGroup opacity=0.5 blend=2 {RenderingIntent=1}\n"
         "  Path fill=SolidColor(DeviceGray) data=\"F1 M 1,99 L 2,99 2,98 1,98 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"},
        {4, 2,
         "TransparencyGroup opacity=0.5 blend=2 space=DeviceCMYK isolated {RenderingIntent=1}\n"
         "  Path fill=SolidColor(DeviceGray) data=\"F1 M 1,99 L 2,99 2,98 1,98 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"},
    };
    for (const auto& c : cases) {
        job.beginPage();
        // This record has to come before the group begins, because the group picks up the
        // compositing current at that moment: opacity 0.5 and blend code 1, dumped as blend=2.
        EXPECT_EQ(compositing(0.5f, 1, 1), 0);
        EXPECT_EQ(beginGroup(c.space, c.flags), 0);
        // The group took the compositing: its content paints plainly.
        EXPECT_EQ(compositing(1, 1), 0);
        job.run("1 1 1 1 rectfill");
        EXPECT_EQ(endGroup(), 0);
        EXPECT_EQ(content(job.endPage()), c.dom) << c.space << " " << c.flags;
    }
    // A colour-space family the groups do not take.
    job.beginPage();
    // A refused group pushes no entry, so the builder's stack still holds just its one base state
    // and a later endGroup finds nothing to end.
    EXPECT_EQ(beginGroup(2, 0), E_undefined);
    EXPECT_EQ(job.builder()->getStateCount(), 1u);
    // Ending a group when none is open; a negative mask number.
    EXPECT_EQ(endGroup(), E_undefined);
    EXPECT_EQ(endGroup(-1), E_undefined);
    EXPECT_TRUE(job.endPage());
}

TEST_F(DomDvTransparency, AGroupFromAFormXObjectCarriesItsReference) {
    job.beginPage();
    // The two integers are the object number and the generation, 12 and 0, and come out as
    // GroupXObjectNum and GroupXObjectGeneration.
    int32_t ref[2] = {12, 0};
    EXPECT_EQ(beginGroup(3, 0), 0);
    // Directly on top of the group entry the reference is ignored; below a
    // graphics-state entry it is taken.
    EXPECT_EQ(job.control(67, ref, sizeof ref), 0);
    job.run("gsave");
    // The block must hold both integers. Four bytes cover the number alone, so the call fails with
    // E_rangecheck, and the full block sent next is still accepted.
    EXPECT_EQ(job.control(67, ref, 4), E_rangecheck);
    EXPECT_EQ(job.control(67, ref, sizeof ref), 0);
    job.run("1 1 1 1 rectfill grestore");
    EXPECT_EQ(endGroup(), 0);
    // A second group without a reference of its own shows that 12 0 belonged to the first group
    // and does not linger in the builder.
    EXPECT_EQ(beginGroup(3, 0), 0);
    job.run("gsave 2 2 1 1 rectfill grestore");
    EXPECT_EQ(endGroup(), 0);
    EXPECT_EQ(content(job.endPage()),
              "TransparencyGroup space=DeviceRGB {RenderingIntent=1, GroupXObjectNum=12, GroupXObjectGeneration=0}\n"
              "  Path fill=SolidColor(DeviceGray) data=\"F1 M 1,99 L 2,99 2,98 1,98 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"
              "TransparencyGroup space=DeviceRGB {RenderingIntent=1}\n"
              "  Path fill=SolidColor(DeviceGray) data=\"F1 M 2,98 L 3,98 3,97 2,97 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n");
}

TEST_F(DomDvTransparency, ThePageGroupBecomesThePagesAndLeavesItsContent) {
    job.beginPage();
    // Flags 0x6 are 0x2, isolated, together with 0x4, which makes the entry a page group. Its
    // result is read from the page itself, and the content dump shows the path without a
    // TransparencyGroup line around it.
    EXPECT_EQ(beginGroup(3, 0x6), 0);
    EXPECT_EQ(job.builder()->topState()->getKind(), TulnOrvo::eDomDvPageGroupState);
    job.run("1 1 1 1 rectfill");
    EXPECT_EQ(endGroup(), 0);
    shared_ptr<IDOMFixedPage> page = job.endPage();
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->getPageGroup());
    EXPECT_TRUE(page->getPageGroup()->isIsolated());
    EXPECT_EQ(content(page),
              "Path fill=SolidColor(DeviceGray) data=\"F1 M 1,99 L 2,99 2,98 1,98 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n");
    // A plain page group is a plain group: no page group is set.
    job.beginPage();
    // 0x86 is 0x6 with 0x80 added. With that bit the page keeps no page group, though the content
    // dump stays the same as before.
    EXPECT_EQ(beginGroup(3, 0x86), 0);
    job.run("1 1 1 1 rectfill");
    EXPECT_EQ(endGroup(), 0);
    page = job.endPage();
    EXPECT_FALSE(page->getPageGroup());
    EXPECT_EQ(content(page),
              "Path fill=SolidColor(DeviceGray) data=\"F1 M 1,99 L 2,99 2,98 1,98 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n");
}

TEST_F(DomDvTransparency, SoftMasksAreBrushesNamedByTheirNumber) {
    job.beginPage();
    // A luminosity mask in DeviceGray, its backdrop from the colour current at that moment.
    EXPECT_EQ(beginGroup(1, 0xA), 0);
    // The gsave puts a graphics-state entry above the group, which control 65 needs. The 0.25 set
    // here is current when that control is sent and so becomes the backdrop; the 0.75 set
    // afterwards colours the mask's content and must leave the backdrop alone.
    job.run("gsave 0.25 setgray");
    // VM_NOTHANDLED is the expected answer, not a refusal: the backdrop has been taken, as the
    // 0.25 read back at the end shows. A refusal would be E_undefined.
    EXPECT_EQ(job.control(65, nullptr, 0), VM_NOTHANDLED);
    job.run("0.75 setgray 0 0 10 10 rectfill grestore");
    EXPECT_EQ(endGroup(5), 0);
    // The record after a mask was made names that mask, whatever its number says.
    EXPECT_EQ(compositing(1, 1, 0, 99), 0);
    job.run("2 2 1 1 rectfill");
    // An alpha mask: no colour space.
    EXPECT_EQ(beginGroup(0, 0xA), 0);
    job.run("gsave 0 0 20 20 rectfill grestore");
    EXPECT_EQ(endGroup(6), 0);
    EXPECT_EQ(compositing(1, 1, 0, 6), 0);
    job.run("1 1 1 1 rectfill");
    // Masks already named are found by their number.
    EXPECT_EQ(compositing(1, 1, 0, 5), 0);
    job.run("2 2 1 1 rectfill");
    // Mask number 0 takes the mask off again, so the last path has no mask in the dump.
    EXPECT_EQ(compositing(1, 1), 0);
    job.run("3 3 1 1 rectfill");
    shared_ptr<IDOMFixedPage> page = job.endPage();
    ASSERT_TRUE(page);
    // The dump says just that a path has a soft mask, not which one, so the brushes themselves are
    // examined below.
    EXPECT_EQ(content(page),
              "Path fill=SolidColor(DeviceGray) mask=SoftMask data=\"F1 M 2,98 L 3,98 3,97 2,97 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"
              "Path fill=SolidColor(DeviceGray) mask=SoftMask data=\"F1 M 1,99 L 2,99 2,98 1,98 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"
              "Path fill=SolidColor(DeviceGray) mask=SoftMask data=\"F1 M 2,98 L 3,98 3,97 2,97 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"
              "Path fill=SolidColor(DeviceGray) data=\"F1 M 3,97 L 4,97 4,96 3,96 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n");
    auto luminosity = objectCast<IDOMSoftMaskBrush>(pathNode(page, 0)->getOpacityMask());
    auto alpha = objectCast<IDOMSoftMaskBrush>(pathNode(page, 1)->getOpacityMask());
    // The groups are compared, not the brushes: paths 0 and 2 must lead to the same group for mask
    // 5, though their brush objects may differ.
    EXPECT_EQ(objectCast<IDOMSoftMaskBrush>(pathNode(page, 2)->getOpacityMask())->getGroup().get(),
              luminosity->getGroup().get());
    ASSERT_TRUE(alpha && luminosity);
    EXPECT_EQ(alpha->getType(), IDOMSoftMaskBrush::eAlpha);
    EXPECT_FALSE(alpha->getBackdropColor());
    EXPECT_EQ(luminosity->getType(), IDOMSoftMaskBrush::eLuminosity);
    ASSERT_TRUE(luminosity->getBackdropColor());
    EXPECT_EQ(luminosity->getBackdropColor()->getComponent(0), 0.25f);
    EXPECT_EQ(luminosity->getGroup()->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceGray);
    // What was painted between the begin and the end of the mask went into the mask's group and
    // not onto the page.
    EXPECT_TRUE(luminosity->getGroup()->hasChildren());
}

TEST_F(DomDvTransparency, SoftMaskParametersNeedTheirPlaceOnTheStack) {
    job.beginPage();
    // The function's values do not matter here; it is a valid object whose identity can be
    // recognised in the finished mask.
    shared_ptr<IDOMExponentialFunction> f =
        createInstance<IDOMExponentialFunction>(job.root().get(), DOMClassID::CDOMExponentialFunction);
    IDOMExponentialFunction::Data d;
    d.domain = {0, 1};
    d.numOutputs = 1;
    ASSERT_TRUE(f && f->init(d));
    TulnOrvo::CDomDvInstance* b = job.builder();
    // No group below a graphics-state entry.
    EXPECT_EQ(job.control(65, nullptr, 0), E_undefined);
    EXPECT_EQ(beginGroup(1, 0x8), 0);
    // The soft-mask group is open now, but it is itself the top entry. Control 65 is taken after
    // the gsave, when the group lies below a graphics-state entry.
    EXPECT_EQ(job.control(65, nullptr, 0), E_undefined);
    job.run("gsave");
    // The transfer is given to the builder before control 65 is sent, and the mask made from this
    // group must then hold this very object.
    b->setSoftMaskTransfer(f);
    EXPECT_EQ(job.control(65, nullptr, 0), VM_NOTHANDLED);
    job.run("0 0 1 1 rectfill grestore");
    EXPECT_EQ(endGroup(3), 0);
    EXPECT_EQ(compositing(1, 1, 0, 3), 0);
    job.run("1 1 1 1 rectfill");
    // A group that is not a soft mask takes no mask parameters.
    EXPECT_EQ(beginGroup(3, 0), 0);
    job.run("gsave");
    EXPECT_EQ(job.control(65, nullptr, 0), E_undefined);
    job.run("grestore");
    // Nor does it take a mask number at its end.
    EXPECT_EQ(endGroup(4), E_undefined);
    // The refused end left the group open, so ending it without a number still works.
    EXPECT_EQ(endGroup(), 0);
    shared_ptr<IDOMFixedPage> page = job.endPage();
    ASSERT_TRUE(page);
    ASSERT_TRUE(pathNode(page, 0));
    auto mask = objectCast<IDOMSoftMaskBrush>(pathNode(page, 0)->getOpacityMask());
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->getTransferFunction().get(), f.get());
}

TEST_F(DomDvTransparency, ACalibratedGroupSpaceMustArrive) {
    job.beginPage();
    // Bit 7 of the code announces the space; ending before it is an internal error.
    EXPECT_EQ(beginGroup(0x83, 0), 0);
    // The failed end does not close the group either: once the space has arrived, the same call
    // succeeds.
    EXPECT_EQ(endGroup(), E_undefined);
    // The current colour stands in for the calibrated space. After beginPage it is a gray, which
    // is why the dump names DeviceGray although the low part of 0x83 is 3, the code that otherwise
    // gives DeviceRGB. The cast is needed because a control block is passed as a plain void
    // pointer.
    const ColourRecord& colour = gsCurrent(job.ctx())->colour;
    EXPECT_EQ(job.control(64, const_cast<ColourRecord*>(&colour), sizeof colour), 0);
    // Only once.
    EXPECT_EQ(job.control(64, const_cast<ColourRecord*>(&colour), sizeof colour), E_undefined);
    EXPECT_EQ(endGroup(), 0);
    EXPECT_EQ(content(job.endPage()), "TransparencyGroup space=DeviceGray {RenderingIntent=1}\n");
}

TEST_F(DomDvTransparency, FillAndStrokeKnockEachOtherOutUnderTransparency) {
    for (float alpha : {1.0f, 0.5f}) {
        job.beginPage();
        EXPECT_EQ(compositing(alpha, alpha), 0);
        // On a page 100 high this rectangle covers device y 90 to 100, so the path parsed below,
        // given in device coordinates, runs through three of its corners and the stroke meets the
        // fill.
        job.run("0 0 10 10 rectfill");
        // The stroke half of a fill-and-stroke operator carries the path flag.
        PathObj* p = gfxtest::parsePath(job.ctx(), "M 0 100 L 10 100 L 10 90 Z", 0x1000);
        TulnOrvo::CDomDvInstance* b = job.builder();
        b->setPath(p, 2);
        b->stroke();
        // The test holds its own reference to the path and gives it up once the stroke is done.
        pathRelease(job.ctx(), p);
        const std::string dom = content(job.endPage());
        if (alpha == 1.0f)
            EXPECT_EQ(dom.find("TransparencyGroup"), std::string::npos) << dom;
        else
            EXPECT_EQ(dom.substr(0, dom.find('\n')), "TransparencyGroup knockout") << dom;
        // The two leading spaces mean one level down, inside the group. At opacity 0.5 such a
        // stroke has to be present; at 1 the dump must not begin with one.
        EXPECT_NE(dom.find("  Path stroke"), alpha == 1.0f ? 0 : std::string::npos) << dom;
    }
}

}  // namespace

namespace {

using namespace KPL;
using domdvtest::content;
using domdvtest::DomDvJob;
using TulnOrvo::DomDvGroupDescription;

// Space 0 makes this an alpha mask. The backdrop control is still answered as usual, so the
// painting job runs on undisturbed, but the finished brush carries no backdrop colour.
TEST(DomDvGroupEntries, AnAlphaMaskGivenABackdropIsMadeWithoutIt) {
    DomDvJob job{200, 100};
    job.beginPage();
    DomDvGroupDescription d{0, 0, 0xA};
    ASSERT_EQ(job.control(0x14003, &d, sizeof d), 0);
    job.run("gsave 0.25 setgray");
    EXPECT_EQ(job.control(65, nullptr, 0), VM_NOTHANDLED);
    job.run("0 0 10 10 rectfill grestore");
    int32_t n = 2;
    ASSERT_EQ(job.control(0x14004, &n, sizeof n), 0);
    DomDvTransparencyRecord r{};
    r.textKnockout = 1;
    // The record starts zeroed, so both opacities must be set to 1 or the marks would be fully
    // transparent.
    r.fillOpacity = r.strokeOpacity = 1;
    r.softMask = 2;
    ASSERT_EQ(job.control(0x14001, &r, sizeof r), 0);
    job.run("1 1 1 1 rectfill");
    shared_ptr<IDOMFixedPage> page = job.endPage();
    ASSERT_TRUE(page);
    auto mask = objectCast<IDOMSoftMaskBrush>(pathNode(page, 0)->getOpacityMask());
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->getType(), IDOMSoftMaskBrush::eAlpha);
    EXPECT_FALSE(mask->getBackdropColor());
}

TEST(DomDvGroupEntries, AGroupMatrixThatCannotBeReadIsAnInternalError) {
    DomDvJob job{200, 100};
    job.beginPage();
    // The reader of the form's matrix is a static member shared by the whole process. It is kept
    // here and put back after the loop, so that later tests get the real one.
    const auto kept = TulnOrvo::CDomDvTransGroupState::contentGroupMatrix;
    struct Case {
        int read;
        const char* message;
    };
    const Case cases[] = {{-1, "Could not unpack Group matrix!"}, {1, ""}, {0, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.read);
        // A static can be read by the lambda without a capture. It is assigned separately because
        // a static's initialiser runs once, which would leave the first case's answer in place for
        // the rest.
        static int answer;
        answer = c.read;
        // The matrix is filled in whatever the answer, so the answer alone decides: -1 is an
        // error, 1 means the matrix with dx 5 is used, and 0 means it must be ignored.
        TulnOrvo::CDomDvTransGroupState::contentGroupMatrix = [](VmContext*, float (&m)[6]) {
            const float doubled[6] = {2, 0, 0, 2, 5, 0};
            std::copy(doubled, doubled + 6, m);
            return answer;
        };
        DomDvGroupDescription d{3, 0, 0};
        std::string message;
        shared_ptr<TulnOrvo::CDomDvTransGroupState> e;
        try {
            // The entry is created directly rather than through the control call, so that the test
            // can catch the exception and look at the matrix.
            e = TulnOrvo::CDomDvTransGroupState::create(job.builder(), &d);
        } catch (const IKPLError& error) {
            EXPECT_EQ(error.getErrorCode(), KPL_ERR_GENERAL);
            message = std::string(toUTF8SysString(error.getParameter(0)));
        }
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_EQ(bool(e), *c.message == 0);
        // The form's matrix comes first, then the current one.
        if (e && c.read == 1) EXPECT_EQ(e->getGroupMatrix().dx, 5);
        // With answer 0 the current matrix stands alone. It turns y over and has no shift in x, so
        // dx is 0 and not the 5 the reader wrote.
        if (e && c.read == 0) EXPECT_EQ(e->getGroupMatrix().dx, 0);
    }
    TulnOrvo::CDomDvTransGroupState::contentGroupMatrix = kept;
    EXPECT_TRUE(job.endPage());
}

TEST(DomDvGroupEntries, ASoftMaskTransferIsConvertedOrRefused) {
    DomDvJob job{200, 100};
    job.beginPage();
    DomDvGroupDescription d{1, 0, 0x8};
    ASSERT_EQ(job.control(0x14003, &d, sizeof d), 0);
    job.run("gsave");
    // Not a function: refused, where it used to leave the mask without its transfer.
    VmValue notFunction = vmInt(3);
    EXPECT_EQ(job.control(0x140A1, &notFunction, sizeof notFunction), E_undefined);
    // With C0 0, C1 1 and N 1 the function is the identity: 0.25 gives 0 + 0.25 * (1 - 0) = 0.25.
    // The dictionary is left on the operand stack, where vmArg finds it at index 0, and is popped
    // after the control call has read it.
    job.run("<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >>");
    VmValue function = vmArg(job.ctx(), 0);
    EXPECT_EQ(job.control(0x140A1, &function, sizeof function), 0) << job.messages();
    job.run("pop 0 0 1 1 rectfill grestore");
    int32_t n = 3;
    ASSERT_EQ(job.control(0x14004, &n, sizeof n), 0);
    DomDvTransparencyRecord r{};
    r.textKnockout = 1;
    r.fillOpacity = r.strokeOpacity = 1;
    r.softMask = 3;
    ASSERT_EQ(job.control(0x14001, &r, sizeof r), 0);
    job.run("1 1 1 1 rectfill");
    shared_ptr<IDOMFixedPage> page = job.endPage();
    ASSERT_TRUE(page);
    auto mask = objectCast<IDOMSoftMaskBrush>(pathNode(page, 0)->getOpacityMask());
    ASSERT_TRUE(mask);
    ASSERT_TRUE(mask->getTransferFunction());
    // C0 and C1 have one element each, so the converted function has one output.
    EXPECT_EQ(mask->getTransferFunction()->getNumOutputs(), 1u);
}

}  // namespace
