// Interpreter colour spaces to DOM colour spaces: the device families and
// their arrays, Pattern over an underlying space, Indexed spaces with their
// lookup functions and Lab; one DOM space per distinct array.
#include <gtest/gtest.h>

#include "colour.h"
#include "domclassids.h"
#include "domdv.h"
#include "kplcolormanager.h"
#include "domdvtest.h"
#include "graphics.h"
#include "kplerror.h"
#include "vmcore.h"

namespace {

using namespace KPL;
using domdvtest::DomDvJob;

// Runs short PostScript snippets on a job's page, converts the value left on the operand stack to
// a DOM colour space, and checks the result by pointer, type, component or error code. Most
// conversions go through space() and error(); the tests on colours fill a ColourRecord by hand and
// pass it to the builder. The derived fixtures add ICC profile registration and a replaced
// function conversion. The hooks on CDomDevice are static, so they outlive a job and must be put
// back after use. Values taken from the operand stack are used while they still lie on it, so the
// stack is cleared last.
class DomDvColourSpaces : public ::testing::Test {
protected:
    void SetUp() override { job.beginPage(); }
    void TearDown() override { job.endPage(); }

    // The DOM space of the space the code leaves on the operand stack.
    shared_ptr<IDOMColorSpace> space(const std::string& code) {
        // Leftovers of an earlier snippet would satisfy the vmHas check below and be converted in
        // place of a missing result.
        job.job().clearStack();
        job.run(code);
        EXPECT_TRUE(vmHas(job.ctx(), 1)) << code << job.messages();
        // The expectation above only records a failure, and a fatal assertion cannot be used in a
        // function that returns a value, so the test is repeated to avoid reading an argument that
        // is not there.
        if (!vmHas(job.ctx(), 1)) return {};
        // The conversion runs while the value is still on the stack. When it throws, the clearing
        // below is skipped, which is why error() clears the stack itself.
        shared_ptr<IDOMColorSpace> s = job.device()->getColourSpace(vmArg(job.ctx(), 0));
        job.job().clearStack();
        return s;
    }
    // The SDK error the conversion raises, 0 when none, and its first parameter.
    int error(const std::string& code, std::string* message = nullptr) {
        // The converted space is dropped; only the exception matters. Exceptions of other types
        // pass through and fail the test.
        try {
            space(code);
        } catch (const IKPLError& e) {
            job.job().clearStack();
            // Written only when an error is raised, so after a 0 result the caller's string still
            // holds what it held before.
            if (message) *message = std::string(toUTF8SysString(e.getParameter(0)));
            return e.getErrorCode();
        }
        return 0;
    }

    // The test framework builds a new fixture for each test, so every test has its own job and its
    // profile indexes start at 1 again.
    DomDvJob job{200, 100};
};

TEST_F(DomDvColourSpaces, DeviceFamiliesAreTheDevicesOwnSpaces) {
    TulnOrvo::CDomDevice* d = job.device();
    // Pointers are compared, not types: the conversion must return the very object the device
    // holds, not an equal new one.
    EXPECT_EQ(space("/DeviceRGB").get(), d->getDeviceRGB().get());
    EXPECT_EQ(space("/DeviceGray").get(), d->getDeviceGray().get());
    EXPECT_EQ(space("/DeviceCMYK").get(), d->getDeviceCMYK().get());
    EXPECT_EQ(space("[/DeviceRGB]").get(), d->getDeviceRGB().get());
    // A Pattern array gives the space beneath it and no wrapper. Without an underlying space it is
    // refused with a message of its own, while the malformed values further down end as a plain
    // undefined error.
    EXPECT_EQ(space("[/Pattern /DeviceCMYK]").get(), d->getDeviceCMYK().get());
    std::string message;
    EXPECT_EQ(error("[/Pattern]", &message), KPL_ERR_BAD_COLOR_SPACE);
    EXPECT_EQ(message, "Unable to create color space from PDF color space");
    EXPECT_EQ(error("[/DeviceFoo]"), KPL_ERR_BAD_COLOR_SPACE);
    EXPECT_EQ(error("/Foo"), KPL_ERR_UNDEFINED);
    EXPECT_EQ(error("null"), KPL_ERR_UNDEFINED);
    EXPECT_EQ(error("[]"), KPL_ERR_UNDEFINED);
    EXPECT_EQ(error("[3]"), KPL_ERR_UNDEFINED);
    // Spaces that hold themselves, or nest without end, are refused.
    EXPECT_EQ(error("[/Pattern null] dup dup 1 exch put"), KPL_ERR_UNDEFINED);
    // The two dups leave three references to the array; "1 exch put" uses two of them to store the
    // array as its own element 1, and the third stays as the result. The space's base is then the
    // space itself.
    EXPECT_EQ(error("[/Indexed null 0 <00>] dup dup 1 exch put"), KPL_ERR_UNDEFINED);
    // Each pass rolls the space built so far to the top and wraps it in one more Pattern array.
    // Twenty levels are refused and ten accepted, so the depth limit lies between those counts.
    EXPECT_EQ(error("/DeviceRGB 20 { [/Pattern 3 -1 roll] } repeat"), KPL_ERR_UNDEFINED);
    EXPECT_EQ(space("/DeviceRGB 10 { [/Pattern 3 -1 roll] } repeat").get(), d->getDeviceRGB().get());
    // Breaking the cycles the tests made.
    job.run("clear");
}

TEST_F(DomDvColourSpaces, IndexedSpacesLookUpTheirTable) {
    // The highest index is 1, so the table needs (1 + 1) * 3 = 6 bytes: FF0000 for index 0 and
    // 00FF00 for index 1.
    shared_ptr<IDOMColorSpace> s = space("[/Indexed /DeviceRGB 1 <FF000000FF00>]");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->getColorSpaceType(), eDOMColorSpaceIndexed);
    auto* indexed = dynamic_cast<IDOMColorSpaceIndexed*>(s.get());
    ASSERT_TRUE(indexed);
    shared_ptr<IDOMFunction> f = indexed->getLookupFunction();
    ASSERT_TRUE(f);
    float out[3];
    // The lookup takes the index itself as its input, not a value scaled to 0 to 1, and returns
    // base components with byte FF as 1.
    const float zero = 0, one = 1;
    f->evaluate(&zero, out);
    EXPECT_EQ((std::vector<float>{out[0], out[1], out[2]}), (std::vector<float>{1, 0, 0}));
    f->evaluate(&one, out);
    EXPECT_EQ((std::vector<float>{out[0], out[1], out[2]}), (std::vector<float>{0, 1, 0}));
    // Equal arrays share one space; a longer table is cut, a shorter one refused.
    EXPECT_EQ(space("[/Indexed /DeviceRGB 1 <FF000000FF00>]").get(), s.get());
    EXPECT_TRUE(space("[/Indexed /DeviceRGB 1 <FF000000FF0077>]"));
    // Five bytes are given where six are needed.
    EXPECT_EQ(error("[/Indexed /DeviceRGB 1 <FF000000FF>]"), KPL_ERR_UNDEFINED);
    std::string message;
    // A table of the wrong type has its own error and message, unlike a table of the wrong length.
    EXPECT_EQ(error("[/Indexed /DeviceRGB 1 /Table]", &message), KPL_ERR_BAD_COLOR_SPACE);
    EXPECT_EQ(message, "Invalid Indexed Table type");
    // The highest index must be an integer; a real is not rounded.
    EXPECT_EQ(error("[/Indexed /DeviceRGB 1.5 <FF000000FF00>]"), KPL_ERR_UNDEFINED);
    EXPECT_EQ(error("[/Indexed /DeviceRGB 1]"), KPL_ERR_UNDEFINED);
    // Over a Lab base the lookup decodes into the base's ranges.
    shared_ptr<IDOMColorSpace> lab = space("[/Indexed [/Lab << /WhitePoint [0.95 1 1.09] >>] 0 <FF00FF>]");
    ASSERT_TRUE(lab);
    float minimum, maximum;
    auto* labLookup = dynamic_cast<IDOMColorSpaceIndexed*>(lab.get());
    // Output 1 is the a component. The dictionary gives no Range, so the limits are the default
    // -100 to 100. The call must succeed before the limits are read, as nothing else sets them.
    ASSERT_TRUE(labLookup && labLookup->getLookupFunction()->getRange(1, minimum, maximum));
    EXPECT_EQ(minimum, -100);
    EXPECT_EQ(maximum, 100);
}

TEST_F(DomDvColourSpaces, LabSpacesTakeTheirPointsAndRange) {
    shared_ptr<IDOMColorSpace> s =
        space("[/Lab << /WhitePoint [0.9505 1 1.089] /BlackPoint [0 0 0.1] /Range [-128 127 -100 50] >>]");
    auto* lab = dynamic_cast<IDOMColorSpaceLAB*>(s.get());
    ASSERT_TRUE(lab);
    float a0, a1, b0, b1, x, y, z;
    lab->getRange(a0, a1, b0, b1);
    // The order is the minimum and maximum of a, then those of b, as in the Range array.
    EXPECT_EQ((std::vector<float>{a0, a1, b0, b1}), (std::vector<float>{-128, 127, -100, 50}));
    lab->getWhitePoint(x, y, z);
    // Exact comparison works because both sides are the float nearest to the same decimal number.
    EXPECT_EQ((std::vector<float>{x, y, z}), (std::vector<float>{0.9505f, 1, 1.089f}));
    lab->getBlackPoint(x, y, z);
    EXPECT_EQ(z, 0.1f);
    struct Bad {
        const char* code;
        const char* message;
    };
    // Each row breaks one rule. An absent WhitePoint counts as one of the wrong size, so the empty
    // dictionary and the two-element array share a message. BlackPoint and Range may be left out,
    // but when present they need their full length of 3 and 4.
    static const Bad bad[] = {
        {"[/Lab 3]", "Unable to retrieve Lab color space dictionary"},
        {"[/Lab << >>]", "Invalid size of Lab WhitePoint array"},
        {"[/Lab << /WhitePoint [1 1] >>]", "Invalid size of Lab WhitePoint array"},
        {"[/Lab << /WhitePoint [1 1 1] /BlackPoint [0] >>]", "Invalid size of Lab BlackPoint array"},
        {"[/Lab << /WhitePoint [1 1 1] /Range [0 1 2] >>]", "Invalid size of Lab range array"},
    };
    for (const Bad& b : bad) {
        std::string message;
        EXPECT_EQ(error(b.code, &message), KPL_ERR_BAD_COLOR_SPACE) << b.code;
        EXPECT_EQ(message, b.message) << b.code;
    }
    // With no second element at all the array is refused as undefined, whereas a second element of
    // the wrong type gets the Lab message from the table above.
    EXPECT_EQ(error("[/Lab]"), KPL_ERR_UNDEFINED);
}

TEST_F(DomDvColourSpaces, ColoursOfSpecialSpacesKeepTheirValues) {
    job.job().clearStack();
    // One byte per gray entry, so the highest index 3 needs four bytes. The array has to stay on
    // the stack because the record below refers to it.
    job.run("[/Indexed /DeviceGray 3 <00408090>]");
    ColourRecord c{};
    // The family is combined with the number of values in the colour, 1 for an index; the
    // two-colorant DeviceN record further down uses 2.
    c.family = FAM_INDEXED | 1;
    c.space = vmArg(job.ctx(), 0);
    c.index = 3;
    TulnOrvo::CDomDvInstance* b = job.builder();
    b->setColourFromRecord(&c);
    EXPECT_EQ(b->getCurrentColour()->getColorSpace()->getColorSpaceType(), eDOMColorSpaceIndexed);
    // The component is the index, not the gray value the table holds for it.
    EXPECT_EQ(b->getCurrentColour()->getComponent(0), 3.0f);
    // Keeping this reference holds the first brush alive, so a later brush cannot be given its
    // address and compare equal by accident.
    shared_ptr<IDOMBrush> brush = b->getFillBrush();
    // The same colour again is the same brush; another index another one.
    b->setColourFromRecord(&c);
    EXPECT_EQ(b->getFillBrush().get(), brush.get());
    // Taken before the index changes, so the two keys can be compared after it.
    const uint64_t key = job.device()->hashColour(&c);
    c.index = 2;
    b->setColourFromRecord(&c);
    EXPECT_NE(b->getFillBrush().get(), brush.get());
    EXPECT_NE(job.device()->hashColour(&c), key);
    // The same values in DeviceGray are another colour.
    job.run("0.5 setgray");
    const uint64_t gray = job.device()->hashColour(&gsCurrent(job.ctx())->colour);
    // The Indexed record is turned into a gray one field by field. Its key must equal that of the
    // colour setgray left in the graphics state, so the key follows the colour's contents and not
    // the record's address.
    c.index = 0;
    c.family = FAM_GRAY;
    c.space = gsCurrent(job.ctx())->colour.space;
    c.components[0] = 0.5f;
    EXPECT_EQ(job.device()->hashColour(&c), gray);
    job.job().clearStack();
}

}  // namespace

namespace {

using KPL::shared_ptr;

// Adds profile registration through the device control and a minimal tint function. The spaces
// under test are then built from a profile's index or rebased on it.
class DomDvProfiles : public DomDvColourSpaces {
protected:
    // The supplier passed in sets the data pointer and length by reference. The control writes the
    // new index into the block, and that is what is returned: 1 for a job's first profile, then 2
    // and so on.
    int32_t registerBuiltIn(bool (*bytes)(const uint8_t*&, uint32_t&)) {
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        EXPECT_TRUE(bytes(data, length));
        TulnOrvo::DomDvProfileBlock b{data, int32_t(length), 0, 0};
        EXPECT_EQ(job.control(0x10602, &b, sizeof b), 0);
        return b.index;
    }
    // An exponential function of one input. The number of outputs must match the alternate space
    // it will feed: 3 for DeviceRGB, 4 for DeviceCMYK.
    shared_ptr<IDOMFunction> tint(uint32_t outputs) {
        shared_ptr<IDOMExponentialFunction> f =
            createInstance<IDOMExponentialFunction>(job.root().get(), DOMClassID::CDOMExponentialFunction);
        IDOMExponentialFunction::Data d;
        d.domain = {0, 1};
        d.numOutputs = outputs;
        EXPECT_TRUE(f && f->init(d));
        return f;
    }
};

TEST_F(DomDvProfiles, RegisteredProfilesRebaseSpaces) {
    TulnOrvo::CDomDevice* d = job.device();
    EXPECT_EQ(registerBuiltIn(getBuiltInsRGBProfile), 1);
    EXPECT_EQ(registerBuiltIn(getBuiltInGrayProfile), 2);
    // Bytes that are no profile register an empty entry.
    const char junk[] = "not a profile at all, not even close to one";
    TulnOrvo::DomDvProfileBlock b{junk, int32_t(sizeof junk), 0, 0};
    EXPECT_EQ(job.control(0x10602, &b, sizeof b), 0);
    // The failed profile still uses up an index and the control still reports success, so indexes
    // handed out later do not shift. Applying the empty entry returns the space unchanged.
    EXPECT_EQ(b.index, 3);
    EXPECT_FALSE(d->getRegisteredProfileSpace(3));
    EXPECT_EQ(d->applyRegisteredProfile(d->getDeviceRGB(), 3).get(), d->getDeviceRGB().get());
    shared_ptr<IDOMColorSpace> rgb = d->applyRegisteredProfile(d->getDeviceRGB(), 1);
    auto* icc = dynamic_cast<IDOMColorSpaceICCBased*>(rgb.get());
    ASSERT_TRUE(icc);
    EXPECT_EQ(icc->getAlternateSpace().get(), d->getDeviceRGB().get());
    // Applying the same profile to the same space again returns the same object, and so does the
    // array form below, whose second element is the registered index.
    EXPECT_EQ(d->applyRegisteredProfile(d->getDeviceRGB(), 1).get(), rgb.get());
    EXPECT_EQ(space("[/ICCBased 1 /DeviceRGB]").get(), rgb.get());
    try {
        // The profile describes three components and the space has four, so this must throw;
        // reaching the next line is the failure.
        d->applyRegisteredProfile(d->getDeviceCMYK(), 1);
        ADD_FAILURE() << "CMYK took an RGB profile";
    } catch (const IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), KPL_ERR_BAD_COLOR_SPACE);
    }
    // An Indexed space keeps its lookup over a re-based base.
    shared_ptr<IDOMColorSpace> indexed = space("[/Indexed /DeviceRGB 1 <FF000000FF00>]");
    shared_ptr<IDOMColorSpace> rebasedSpace = d->applyRegisteredProfile(indexed, 1);
    auto* rebased = dynamic_cast<IDOMColorSpaceIndexed*>(rebasedSpace.get());
    ASSERT_TRUE(rebased);
    // Both the base and the lookup function are compared by pointer: the base is the rebased space
    // made above, and the function is carried over rather than built again.
    EXPECT_EQ(rebased->getBaseSpace().get(), rgb.get());
    EXPECT_EQ(rebased->getLookupFunction().get(),
              dynamic_cast<IDOMColorSpaceIndexed*>(indexed.get())->getLookupFunction().get());
    // A DeviceN space keeps its colorants over a re-based alternate.
    shared_ptr<IDOMColorSpace> spot = IDOMColorSpaceDeviceN::createFromColorantNames(
        job.root().get(), {KPLSysString("Spot")}, d->getDeviceRGB(), tint(3), nullptr);
    shared_ptr<IDOMColorSpace> spotRebased = d->applyRegisteredProfile(spot, 1);
    auto* spotOnProfile = dynamic_cast<IDOMColorSpaceDeviceN*>(spotRebased.get());
    ASSERT_TRUE(spotOnProfile);
    EXPECT_EQ(spotOnProfile->getAlternateSpace().get(), rgb.get());
    EXPECT_EQ(spotOnProfile->getColorant(0)->getName(), "Spot");
    // The profile's space as the interpreter asks for it: three components in 0 to 1.
    int32_t query = 1;
    EXPECT_EQ(job.control(54, &query, sizeof query), VM_NOTHANDLED);
    EXPECT_EQ(query, 0);
    // Out of range.
    EXPECT_EQ(job.control(54, &(query = 9), sizeof query), E_undefined);
    // Indexes start at 1, so 0 is refused just as 9 is with three entries registered. The value is
    // set inside each call because the control may overwrite it.
    EXPECT_EQ(job.control(54, &(query = 0), sizeof query), E_undefined);
}

TEST_F(DomDvProfiles, ColoursAndGroupsNameProfilesByIndex) {
    EXPECT_EQ(registerBuiltIn(getBuiltInGrayProfile), 1);
    job.run("0.5 setgray");
    // A copy, so the profile index set below does not reach the graphics state, whose plain gray
    // is needed again further down.
    ColourRecord c = gsCurrent(job.ctx())->colour;
    c.profileIndex = 1;
    TulnOrvo::CDomDvInstance* b = job.builder();
    b->setColourFromRecord(&c);
    EXPECT_EQ(b->getCurrentColour()->getColorSpace()->getColorSpaceType(), eDOMColorSpaceICCBased);
    // The profile changes the colour's space and leaves its value as it was.
    EXPECT_EQ(b->getCurrentColour()->getComponent(0), 0.5f);
    shared_ptr<IDOMBrush> onProfile = b->getFillBrush();
    // 0.5 gray in DeviceGray is another brush.
    b->setColour(gsCurrent(job.ctx()));
    EXPECT_NE(b->getFillBrush().get(), onProfile.get());
    TulnOrvo::DomDvGroupDescription g{1, 1, 2};
    EXPECT_EQ(job.control(0x14003, &g, sizeof g), 0);
    int32_t none = 0;
    EXPECT_EQ(job.control(0x14004, &none, sizeof none), 0);
    // The content is read from the page that endPage returns, so the page has to be ended inside
    // the test.
    EXPECT_EQ(domdvtest::content(job.endPage()), "TransparencyGroup space=ICCBased isolated {RenderingIntent=1}\n");
    // TearDown ends a page, so a new one must be open by then.
    job.beginPage();
}

TEST_F(DomDvProfiles, DefaultSpacesReplaceDeviceSpaces) {
    TulnOrvo::CDomDevice* d = job.device();
    // With no defaults hook set, a space comes back as it is.
    EXPECT_EQ(d->applyDefaultColourSpaces(d->getDeviceRGB()).get(), d->getDeviceRGB().get());
    EXPECT_EQ(registerBuiltIn(getBuiltInCMYKProfile), 1);
    // Made before the defaults are in force, so its base is the plain DeviceCMYK space.
    shared_ptr<IDOMColorSpace> indexed = space("[/Indexed /DeviceCMYK 0 <00000000>]");
    // The defaults stay on the operand stack while they are in force.
    job.job().clearStack();
    job.run("[/Lab << /WhitePoint [0.95 1 1.09] >>] [/ICCBased 1 /DeviceCMYK]");
    // The hook is a plain function pointer, so the lambda cannot capture anything; static storage
    // lets it reach these values.
    static VmValue defaults[3];
    // The slots stand for gray, RGB and CMYK in that order, and 0 means no default. The Lab array
    // was pushed first and is therefore argument 1; the ICCBased array on top is argument 0.
    defaults[0] = vmArg(job.ctx(), 1);
    defaults[1] = 0;
    defaults[2] = vmArg(job.ctx(), 0);
    TulnOrvo::CDomDevice::defaultColourSpaces = [](VmContext*, VmValue (&out)[3]) {
        for (int i = 0; i < 3; ++i) out[i] = defaults[i];
    };
    ASSERT_TRUE(d->applyDefaultColourSpaces(d->getDeviceGray()));
    EXPECT_EQ(d->applyDefaultColourSpaces(d->getDeviceGray())->getColorSpaceType(), eDOMColorSpaceLab);
    // The RGB slot is 0, so DeviceRGB stays the device's own object.
    EXPECT_EQ(d->applyDefaultColourSpaces(d->getDeviceRGB()).get(), d->getDeviceRGB().get());
    shared_ptr<IDOMColorSpace> cmyk = d->applyDefaultColourSpaces(d->getDeviceCMYK());
    ASSERT_TRUE(cmyk);
    EXPECT_EQ(cmyk->getColorSpaceType(), eDOMColorSpaceICCBased);
    shared_ptr<IDOMColorSpace> overIndexed = d->applyDefaultColourSpaces(indexed);
    auto* over = dynamic_cast<IDOMColorSpaceIndexed*>(overIndexed.get());
    ASSERT_TRUE(over);
    // The base of the rebuilt Indexed space is the same object that DeviceCMYK itself was replaced
    // with.
    EXPECT_EQ(over->getBaseSpace().get(), cmyk.get());
    // An NChannel space is rebuilt over the default and stays NChannel.
    shared_ptr<IDOMColorSpaceDeviceN> spot = IDOMColorSpaceDeviceN::createFromColorantNames(
        job.root().get(), {KPLSysString("Spot")}, d->getDeviceCMYK(), tint(4), nullptr);
    ASSERT_TRUE(spot);
    // Built from the colorant of the space above; the final true makes it NChannel.
    shared_ptr<IDOMColorSpace> nchannel = IDOMColorSpaceDeviceN::create(
        job.root().get(), {spot->getColorant(0)}, d->getDeviceCMYK(), tint(4), nullptr, {}, {}, true);
    shared_ptr<IDOMColorSpace> rebuiltSpace = d->applyDefaultColourSpaces(nchannel);
    auto* rebuilt = dynamic_cast<IDOMColorSpaceDeviceN*>(rebuiltSpace.get());
    ASSERT_TRUE(rebuilt);
    // A different object proves a rebuild, and the checks below show what it kept and what it
    // replaced.
    EXPECT_NE(rebuilt, nchannel.get());
    EXPECT_TRUE(rebuilt->isNChannel());
    EXPECT_EQ(rebuilt->getAlternateSpace().get(), cmyk.get());
    // The hook goes first, then the stack, since the hook hands out arrays that lie on it. Later
    // tests in the process need it unset too.
    TulnOrvo::CDomDevice::defaultColourSpaces = nullptr;
    job.job().clearStack();
}

}  // namespace

namespace {

// Functions come with the functions work: here an integer n stands for a
// tint transform of n outputs, an array [m n] for one of m inputs and n
// outputs, and anything else does not convert.
shared_ptr<IDOMFunction> integerAsFunction(TulnOrvo::CDomDevice* device, VmValue v) {
    uint32_t inputs = 1, outputs = 0;
    const VmValue l = vmLiteral(v);
    if (vmIsInt(l)) {
        outputs = uint32_t(vmIntOf(l));
    } else if (vmIsType(l, VT_ARRAY) && vmObj(l)->length == 2) {
        // The array form is needed for DeviceN spaces, whose function takes one input per
        // colorant: [2 4] suits two colorants over DeviceCMYK.
        inputs = uint32_t(vmIntOf(objArrayGet(vmArr(l), 0)));
        outputs = uint32_t(vmIntOf(objArrayGet(vmArr(l), 1)));
    } else {
        return {};
    }
    shared_ptr<IDOMSampledFunction> f =
        createInstance<IDOMSampledFunction>(device->getFactory(), DOMClassID::CDOMSampledFunction);
    IDOMSampledFunction::Data d;
    d.numInputs = inputs;
    d.numOutputs = outputs;
    // The sample table holds one byte per output at every grid point, with two points per input.
    // For [2 4] that is 4 * 2 * 2 = 16 bytes.
    uint32_t samples = outputs;
    for (uint32_t i = 0; i < inputs; ++i) {
        d.domain.push_back(0);
        d.domain.push_back(1);
        d.size.push_back(2);
        samples *= 2;
    }
    for (uint32_t j = 0; j < outputs; ++j) {
        d.range.push_back(0);
        d.range.push_back(1);
    }
    d.bitsPerSample = 8;
    // The bytes wrap at 256, so sample 7 is 259 - 256 = 3. The tests look at the structure of the
    // spaces, not at these values.
    for (uint32_t i = 0; i < samples; ++i) d.samples.push_back(uint8_t(i * 37));
    // An empty result means the object does not convert, the same answer as for an unsupported
    // type above.
    if (!f || !f->init(d)) return {};
    return f;
}

class DomDvSpecialSpaces : public DomDvColourSpaces {
protected:
    void SetUp() override {
        DomDvColourSpaces::SetUp();
        // Saved before it is replaced, because the hook is static and shared by every device in
        // the process.
        kept = TulnOrvo::CDomDevice::functionFromObject;
        TulnOrvo::CDomDevice::functionFromObject = integerAsFunction;
    }
    void TearDown() override {
        // Put back before the base fixture ends the page. TearDown also runs after a fatal
        // assertion, so a test in this fixture may install its own hook without restoring it.
        TulnOrvo::CDomDevice::functionFromObject = kept;
        DomDvColourSpaces::TearDown();
    }
    // Empty when the space is not a DeviceN space, so callers check it before use.
    shared_ptr<IDOMColorSpaceDeviceN> deviceN(const std::string& code) {
        return objectCast<IDOMColorSpaceDeviceN>(space(code));
    }
    KPL::shared_ptr<KPL::IDOMFunction> (*kept)(TulnOrvo::CDomDevice*, VmValue) = nullptr;
};

TEST_F(DomDvSpecialSpaces, SeparationsAreDeviceNSpacesOfOneColorant) {
    // The integer 4 converts to a function of four outputs, one for each DeviceCMYK component.
    shared_ptr<IDOMColorSpaceDeviceN> s = deviceN("[/Separation /Spot /DeviceCMYK 4]");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->getNumComponents(), 1);
    EXPECT_EQ(s->getColorant(0)->getName(), "Spot");
    EXPECT_EQ(s->getAlternateSpace().get(), job.device()->getDeviceCMYK().get());
    EXPECT_EQ(deviceN("[/Separation /All /DeviceCMYK 4]")->getColorant(0)->getName(), "All");
    std::string message;
    // A function that does not convert is a bad argument, while a colorant given as a string or a
    // missing element makes the array itself undefined.
    EXPECT_EQ(error("[/Separation /Spot /DeviceCMYK /NoFunction]", &message), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(error("[/Separation (Spot) /DeviceCMYK 4]"), KPL_ERR_UNDEFINED);
    EXPECT_EQ(error("[/Separation /Spot /DeviceCMYK]"), KPL_ERR_UNDEFINED);
}

TEST_F(DomDvSpecialSpaces, AFunctionRunThroughExecfunctionConvertsAsTheFunction) {
    // The PDF reader's form of a tint transform: { function execfunction }.
    static std::vector<std::string> seen;
    // The list is static so that the lambda below can reach it without a capture, and it keeps its
    // entries if the test is repeated in one process.
    seen.clear();
    TulnOrvo::CDomDevice::functionFromObject = [](TulnOrvo::CDomDevice* device, VmValue v) {
        const bool dict = vmIsType(vmLiteral(v), VT_DICT);
        seen.push_back(dict ? "dict" : "other");
        // Four outputs, to fit the DeviceCMYK alternate that all the snippets here use.
        return dict ? integerAsFunction(device, vmInt(4)) : shared_ptr<IDOMFunction>();
    };
    ASSERT_TRUE(deviceN("[/Separation /Spot /DeviceCMYK [<< /FunctionType 2 >> /execfunction cvx] cvx]"));
    ASSERT_TRUE(deviceN("[/DeviceN [/A] /DeviceCMYK [<< /FunctionType 2 >> /execfunction cvx] cvx]"));
    // Other procedures go to the conversion as they are.
    EXPECT_EQ(error("[/Separation /Spot /DeviceCMYK [<< >> /exec cvx] cvx]"), KPL_ERR_BAD_ARGUMENTS);
    // The first two procedures reach the hook as the bare dictionary, already unwrapped. The third
    // runs exec instead of execfunction, so it arrives whole and is recorded as other.
    EXPECT_EQ(seen, (std::vector<std::string>{"dict", "dict", "other"}));
}

TEST_F(DomDvSpecialSpaces, DeviceNSpacesTakeTheirAttributes) {
    // Two colorants and a four-component alternate call for two inputs and four outputs. None is
    // kept as an ordinary colorant.
    shared_ptr<IDOMColorSpaceDeviceN> s = deviceN("[/DeviceN [/Cyan /None] /DeviceCMYK [2 4]]");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->getNumComponents(), 2);
    EXPECT_EQ(s->getColorant(1)->getName(), "None");
    EXPECT_FALSE(s->isNChannel());
    s = deviceN(
        "[/DeviceN [/Spot /Cyan] /DeviceCMYK [2 4] << /Subtype /NChannel "
        "/Process << /ColorSpace /DeviceCMYK /Components [/Cyan /Magenta /Yellow /Black] >> "
        "/MixingHints << /Solidities << /Spot 0.25 /Default 0.5 >> /PrintingOrder [/Cyan /Spot] >> "
        "/Colorants << /Spot [/Separation /Spot /DeviceRGB 3] >> >>]");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->isNChannel());
    EXPECT_EQ(s->getProcessComponentNames().size(), 4u);
    ASSERT_EQ(s->getPrintingOrder().size(), 2u);
    EXPECT_EQ(s->getPrintingOrder()[1], "Spot");
    float solidity = 0;
    // Spot has its own solidity of 0.25; Cyan is not listed and takes the Default of 0.5.
    EXPECT_TRUE(s->getColorant(0)->getSolidity(solidity));
    EXPECT_EQ(solidity, 0.25f);
    EXPECT_TRUE(s->getColorant(1)->getSolidity(solidity));
    EXPECT_EQ(solidity, 0.5f);
    ASSERT_TRUE(s->getColorant(0)->getAlternateSpace());
    // The alternate comes from Spot's own entry in Colorants, not from the DeviceCMYK alternate of
    // the whole space. Cyan has no entry and so none.
    EXPECT_EQ(s->getColorant(0)->getAlternateSpace()->getColorSpaceType(), eDOMColorSpaceDeviceRGB);
    EXPECT_FALSE(s->getColorant(1)->getAlternateSpace());
    std::string message;
    // A solidity of 1.5 is above 1, so the colorant cannot be set up and the whole space is
    // refused.
    EXPECT_EQ(error("[/DeviceN [/Spot] /DeviceCMYK 4 << /MixingHints << /Solidities << /Spot 1.5 >> >> >>]", &message),
              KPL_ERR_BAD_COLOR_SPACE);
    EXPECT_EQ(message, "Unable to initialize DeviceN colorant");
    EXPECT_EQ(error("[/DeviceN [/Spot] /DeviceCMYK]"), KPL_ERR_UNDEFINED);
    EXPECT_EQ(error("[/DeviceN [/Spot 3] /DeviceCMYK 4]"), KPL_ERR_UNDEFINED);
    EXPECT_EQ(error("[/DeviceN [/Spot] /DeviceCMYK 4 << /Process << /Components [1] >> >>]"), KPL_ERR_UNDEFINED);
    // A dot gain that does not convert leaves the colorant without one.
    s = deviceN("[/DeviceN [/Spot] /DeviceCMYK 4 << /MixingHints << /DotGain << /Spot /Bad /Default 1 >> >> >>]");
    ASSERT_TRUE(s);
    // The Default is not used in place of an entry that is present but fails to convert; it would
    // have converted here, as a function of one output.
    EXPECT_FALSE(s->getColorant(0)->getDotGain());
}

TEST_F(DomDvSpecialSpaces, DeviceNColoursTakeTheirTints) {
    job.job().clearStack();
    job.run("[/DeviceN [/A /B] /DeviceGray [2 1]]");
    // The record holds only a pointer to the tints, so the array has to live until the builder has
    // taken the colour. The colorant count tells how many there are.
    float tints[2] = {0.25f, 0.75f};
    ColourRecord c{};
    c.family = FAM_DEVICEN | 2;
    c.space = vmArg(job.ctx(), 0);
    c.colorantCount = 2;
    c.tints = tints;
    TulnOrvo::CDomDvInstance* b = job.builder();
    b->setColourFromRecord(&c);
    EXPECT_EQ(b->getCurrentColour()->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceN);
    EXPECT_EQ(b->getCurrentColour()->getComponent(0), 0.25f);
    EXPECT_EQ(b->getCurrentColour()->getComponent(1), 0.75f);
    // A Separation colour keeps its tint.
    job.run("[/Separation /Spot /DeviceGray 1]");
    ColourRecord sep{};
    sep.family = FAM_SEPARATION | 1;
    sep.space = vmArg(job.ctx(), 0);
    // A Separation colour keeps its single value in this field and leaves the tints pointer null.
    sep.tint = 0.4f;
    b->setColourFromRecord(&sep);
    EXPECT_EQ(b->getCurrentColour()->getComponent(0), 0.4f);
    job.job().clearStack();
}

}  // namespace

namespace {

// The interpreter's own conversion of functions, not the integers that name them above.
TEST_F(DomDvColourSpaces, FunctionObjectsAreCheckedAsTheyConvert) {
    // The accepted procedure has exactly one form: a function dictionary followed by an executable
    // execfunction. The other rows change one part at a time, and each is a bad argument,
    // including a dictionary of the right shape that yields no function.
    struct Case {
        const char* what;
        const char* code;
        int error;  // 0 converts
    } cases[] = {
        {"a function dictionary", "<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >>", 0},
        {"a function procedure", "[ << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> /execfunction cvx ] cvx", 0},
        {"an immediate value", "4", KPL_ERR_BAD_ARGUMENTS},
        {"null", "null", KPL_ERR_BAD_ARGUMENTS},
        {"a plain procedure", "{ dup 0.5 mul 0 0 }", KPL_ERR_BAD_ARGUMENTS},
        {"a second element other than execfunction", "[ << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> /exec cvx ] cvx",
         KPL_ERR_BAD_ARGUMENTS},
        {"a literal execfunction", "[ << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> /execfunction ] cvx",
         KPL_ERR_BAD_ARGUMENTS},
        {"a first element that is no dictionary", "[ 1 /execfunction cvx ] cvx", KPL_ERR_BAD_ARGUMENTS},
        {"a dictionary that compiles to nothing", "<< /FunctionType 7 >>", KPL_ERR_BAD_ARGUMENTS},
    };
    // These cases run on the base fixture, which leaves the device's function conversion in place.
    for (const Case& c : cases) {
        job.job().clearStack();
        job.run(c.code);
        ASSERT_TRUE(vmHas(job.ctx(), 1)) << c.what << job.messages();
        int code = 0;
        try {
            // The result is checked inside the try, so a refused case skips the check and is
            // judged by its code alone.
            EXPECT_TRUE(job.device()->createFunctionFromObject(vmArg(job.ctx(), 0))) << c.what;
        } catch (const IKPLError& e) {
            code = e.getErrorCode();
        }
        EXPECT_EQ(code, c.error) << c.what;
        job.job().clearStack();
    }
}

}  // namespace

namespace {

// A plain procedure as a tint transform fails on this road whatever the code is: the
// interpreter reports it as undefined, as it did before.
TEST_F(DomDvColourSpaces, APlainProcedureTintTransformStopsTheOperator) {
    job.job().clearStack();
    job.run("[/Separation /Spot /DeviceCMYK { dup 0.5 mul 0 0 }] setcolorspace 0.8 setcolor 0 0 10 10 rectfill");
    EXPECT_NE(job.messages().find("Error: undefined"), std::string::npos) << job.messages();
    job.job().clearStack();
    // A function procedure on the same page still paints.
    job.run("[/Separation /Spot /DeviceCMYK [ << /FunctionType 2 /Domain [0 1] /C0 [0 0 0 0] /C1 [1 0.5 0 0] /N 1 >> "
            "/execfunction cvx ] cvx] setcolorspace 0.8 setcolor 20 0 10 10 rectfill");
    // The inner search finds the first error and the outer one starts a character later, so no
    // second error may have been added by the function procedure. If the first were absent, npos +
    // 1 would wrap to 0 and the search would cover the whole text.
    EXPECT_EQ(job.messages().find("Error: undefined", job.messages().find("Error: undefined") + 1), std::string::npos)
        << job.messages();
}

}  // namespace
