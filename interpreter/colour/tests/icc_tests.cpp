#include <gtest/gtest.h>

#include <lcms2.h>

#include <cstring>
#include <string>
#include <vector>

#include "icctest.h"
#include "kpllcmscache.h"
#include "vmcore.h"
#include "vmdevicekinds.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

using namespace icctest;

// --- The set-up grammar --------------------------------------------------------------------

std::string field(char (*fields)[ICC_VALUE_MAX + 1], int i) { return fields[i]; }

// Runs the parser over a table of strings and looks at one field per row. A row that expects an
// error checks the return code alone, since the fields have no agreed content after a failure.
TEST(IccSetupGrammar, ItemsFillTheirFields) {
    struct Case {
        std::string text;
        // With 1 the parser takes the short blending keys (RGB, Grey, CMYK) and refuses the long
        // ones; with 0 it is the other way round. The last three rows cover both sides.
        int blend;
        int result;
        int key;
        // Null on a row that succeeds means the value is too long to write out, so its length is
        // compared instead.
        const char* value;
    };
    // One character more than a field accepts: the full 1024 are refused, while substr(1) leaves
    // 1023, which must be stored whole.
    const std::string longValue(1024, 'x');
    // The rows fix these rules: a repeated key keeps its last value, empty items between
    // semicolons are skipped, an image key does not touch the plain key of the same family, and a
    // key with nothing after "=" is valid and empty. An unknown key, a key in the wrong case or an
    // item without "=" fails the whole string.
    const Case cases[] = {
        {"InputRGB=a;InputRGB=b", 0, 0, ICC_INPUT_RGB, "b"},
        {";;InputRGB=a;;OutputCMYK=c", 0, 0, ICC_OUTPUT_CMYK, "c"},
        {"InputRGBImage=i;InputRGB=r", 0, 0, ICC_INPUT_RGB_IMAGE, "i"},
        {"InputRGBImage=i;InputRGB=r", 0, 0, ICC_INPUT_RGB, "r"},
        {"InputGreyImage=g", 0, 0, ICC_INPUT_GREY, ""},
        {"XYZ=%ram%x.icc", 0, 0, ICC_XYZ, "%ram%x.icc"},
        {"OutputFinal=f;", 0, 0, ICC_OUTPUT_FINAL, "f"},
        {"InputCMYK=", 0, 0, ICC_INPUT_CMYK, ""},
        {"InputRGB=a;Bogus=b", 0, E_configurationerror, 0, nullptr},
        {"InputRGB", 0, E_configurationerror, 0, nullptr},
        {"inputrgb=a", 0, E_configurationerror, 0, nullptr},
        {"InputRGB=" + longValue, 0, E_configurationerror, 0, nullptr},
        {"InputRGB=" + longValue.substr(1), 0, 0, ICC_INPUT_RGB, nullptr},
        {"RGB=r;Grey=g;CMYK=c", 1, 0, ICC_BLEND_GREY, "g"},
        {"InputRGB=r", 1, E_configurationerror, 0, nullptr},
        {"CMYK=c", 0, E_configurationerror, 0, nullptr},
    };
    for (const Case& c : cases) {
        char fields[ICC_SETUP_KEYS][ICC_VALUE_MAX + 1];
        // Filling with 'z' leaves no terminator anywhere, so the row that expects an empty
        // ICC_INPUT_GREY passes only if the parser clears the fields that the string does not
        // mention.
        std::memset(fields, 'z', sizeof fields);
        // The text goes in as a pointer and a length, as PostScript strings do; the parser cannot
        // count on a closing zero.
        const int r = iccParseSetupString(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), c.blend,
                                          fields);
        EXPECT_EQ(r, c.result) << c.text.substr(0, 40);
        if (r == 0 && c.value) {
            EXPECT_EQ(field(fields, c.key), c.value) << c.text;
        }
        if (r == 0 && !c.value) {
            EXPECT_EQ(field(fields, c.key).size(), 1023u);
        }
    }
}

// Device link items have the form "input,output=link". Unlike the set-up grammar, a malformed item
// is passed over and the walk goes on with the next one.
TEST(IccSetupGrammar, DeviceLinkItems) {
    // In "a,b=c,d=e" the split is at the first comma and then at "=", so the link part keeps its
    // own comma and equals sign: a, b and "c,d=e". The item without a comma and the one with a
    // 1100-character name are skipped, and "x,y=" is still an item, with an empty link.
    const std::string text = ";srgb,cmyk=%ram%link.icc;;nocomma=x;a,b=c,d=e;" + std::string(1100, 'q') + ",b=c;x,y=";
    const uint8_t* t = reinterpret_cast<const uint8_t*>(text.data());
    // The cursor between calls: it starts at 0 and the parser moves it past what it has read.
    size_t at = 0;
    char in[ICC_VALUE_MAX + 1], out[ICC_VALUE_MAX + 1], link[ICC_VALUE_MAX + 1];
    std::vector<std::string> got;
    int item;
    // Ends the loop after 19 results, so a parser that stops advancing makes the comparison fail
    // instead of hanging the test.
    int guard = 0;
    // The return value is positive for an item, negative for a skipped one and 0 at the end of the
    // text. The three buffers are read only for a positive result.
    while ((item = iccNextDeviceLinkItem(t, text.size(), &at, in, out, link)) != 0 && ++guard < 20)
        got.push_back(item > 0 ? std::string(in) + "|" + out + "|" + link : "skipped");
    const std::vector<std::string> want = {"srgb|cmyk|%ram%link.icc", "skipped", "a|b|c,d=e", "skipped", "x|y|"};
    EXPECT_EQ(got, want);
}

// --- A job with a fake "@colourc" that holds only the set-up state -----------------------------

int fakeOpen(VmContext* ctx, DeviceNode* node) {
    // Zeroed memory matters here: the profile set pointer must start as null, because both the
    // set-up and fakeClose look at it.
    auto* s = static_cast<IccDeviceState*>(memAllocZero(ctx, sizeof(IccDeviceState)));
    if (!s) return E_VMerror;
    s->module = iccModulePointer;
    node->priv = s;
    return 0;
}
int fakeClose(VmContext* ctx, DeviceNode* node) {
    auto* s = static_cast<IccDeviceState*>(node->priv);
    // The set is released through the module stored at open time. That makes the device the owner
    // of the set, so a test that borrows the pointer must not free it as well.
    if (s && s->module) s->module->freeProfileSet(ctx, s->module, &s->set);
    return 0;
}
// Shared by all tests in the process, so the IccApplyTest constructor sets it back to 0 before a
// test counts on it.
int hookResets = 0;
int fakeControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    // Counting does not consume the call: this code travels on to the next device like the others.
    if (code == 0x10A0D) ++hookResets;
    return devForwardControl(ctx, code, block, size, node->next);
}

// The name is what marks this device as the colour converter, both for the set-up code and for
// state() below. Procedures not assigned here stay null from the value initialisation.
DeviceDescriptor fakeColourc() {
    DeviceDescriptor d{};
    d.name = "@colourc";
    d.open = fakeOpen;
    d.close = fakeClose;
    d.control = fakeControl;
    return d;
}

// The row of nulls closes the list, as no count is passed along with it. The array has static
// lifetime, so the pointer kept in the job options remains valid.
const IODevice kRamDevices[] = {{"%ram%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                                {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};
vmtest::JobOptions ramJob() {
    vmtest::JobOptions o;
    o.devices = kRamDevices;
    return o;
}

// Base for the tests that need a job. It owns the set in its member pointer, which is null until
// setup() fills it.
class IccTest : public ::testing::Test {
protected:
    IccTest() : job(0, 7, 200, 200, ramJob()) {
        // Must happen before a derived fixture pushes the fake device, whose open procedure copies
        // this pointer. Base constructors run first, which gives that order.
        iccModulePointer = iccLittleCMSModule();
        putStandardProfiles(ctx());
    }
    ~IccTest() override {
        // Runs while the job is still alive, since members are destroyed after this body and the
        // release needs the context. Tests that never call setup() arrive here with a null set.
        iccFreeProfileSet(ctx(), m, &set);
        job.job().clearStack();
    }
    VmContext* ctx() { return job.ctx(); }
    VmValue name(int sn) { return nameSystem(ctx(), sn); }

    // iccSetupProfiles from a "ProfileSetup" string (image keys included).
    int setup(const std::string& text) {
        char f[ICC_SETUP_KEYS][ICC_VALUE_MAX + 1];
        // The final 0 selects the long keys, so blending keys are errors here. A parse error
        // returns before the set is touched.
        int r = iccParseSetupString(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0, f);
        if (r) return r;
        r = iccSetupProfiles(ctx(), m, &set, f[ICC_INPUT_GREY], f[ICC_INPUT_RGB], f[ICC_INPUT_CMYK],
                             f[ICC_OUTPUT_GREY], f[ICC_OUTPUT_RGB], f[ICC_OUTPUT_CMYK], f[ICC_OUTPUT_FINAL], f[ICC_XYZ],
                             "", "", "");
        // Image profiles are added to a set that already exists, so this step follows a successful
        // set-up and is left out when the string has no image key.
        if (!r && (f[ICC_INPUT_GREY_IMAGE][0] || f[ICC_INPUT_RGB_IMAGE][0] || f[ICC_INPUT_CMYK_IMAGE][0]))
            r = iccSetImageProfiles(ctx(), m, set, f[ICC_INPUT_GREY_IMAGE], f[ICC_INPUT_RGB_IMAGE],
                                    f[ICC_INPUT_CMYK_IMAGE]);
        return r;
    }
    // Profile indexes count from 1: index 1 is entries[0]. Zero, negative and too large indexes,
    // and entries without a name, give "(none)", so a comparison fails with readable text instead
    // of a bad read.
    const char* entryName(int32_t index) {
        return set && index >= 1 && index <= set->entryCount && set->entries[index - 1].name
                   ? set->entries[index - 1].name
                   : "(none)";
    }

    // Declared first so that it is constructed before the other members and outlives them.
    gfxtest::TraceJob job;
    const iccModule* m = iccLittleCMSModule();
    iccProfileSet* set = nullptr;
};

// --- Applying the page device's strings ------------------------------------------------------

class IccApplyTest : public IccTest {
protected:
    // The descriptor is a member because the device stack refers to it after the push.
    IccApplyTest() : desc(fakeColourc()) {
        hookResets = 0;
        EXPECT_EQ(devPush(ctx(), &desc), 0);
    }
    // Searches down the device stack by name, so the result is null once the device has been
    // popped.
    IccDeviceState* state() {
        for (DeviceNode* n = devHead(ctx()); n; n = n->next)
            if (n->desc && std::strcmp(n->desc->name, "@colourc") == 0) return static_cast<IccDeviceState*>(n->priv);
        return nullptr;
    }
    DeviceNode* node() { return devHead(ctx()); }
    // Runs the set-up over a dictionary made from PostScript; keeps the
    // dictionary on the stack for inspection.
    int apply(const std::string& dictText, int32_t out[4], int force = 0) {
        // With an empty stack the dictionary is the sole operand, at position 0, which is where
        // has() looks for it later.
        job.job().clearStack();
        job.job().run(dictText);
        const VmValue d = vmArg(ctx(), 0);
        EXPECT_TRUE(vmIsType(d, VT_DICT));
        // The four results are the profile indexes for grey, RGB, CMYK and final output, in that
        // order, with -1 for a slot that has no profile.
        return iccApplyProfileSetup(ctx(), vmDictOf(d), &out[0], &out[1], &out[2], &out[3], force);
    }
    // Reads the dictionary that apply() left on the stack, so it has to be called before the stack
    // is cleared.
    bool has(const char* key) {
        return dictGet(ctx(), vmDictOf(vmArg(ctx(), 0)), nameFromCString(ctx(), key)) != VM_EMPTY;
    }
    DeviceDescriptor desc;
};

TEST_F(IccApplyTest, SetUpTable) {
    struct Case {
        const char* dict;
        int result;
        const char* check;  // "slot=name" checked after success
    };
    // Besides the key rules, the rows check that a profile's colour space fits its key: an RGB
    // profile is refused under InputCMYK, OutputGrey and InputGreyImage. The blending key is spelt
    // Grey, so "Gray" fails the set-up even though the main string is good.
    const Case cases[] = {
        {"<< /ProfileSetup (InputRGB=%ram%rgb18.icc;InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc) >>", 0,
         "inputRGB=%ram%srgb.icc"},
        {"<< /ProfileSetup (InputRGB=%ram%srgb.icc;Unknown=%ram%cmyk.icc) >>", E_configurationerror, nullptr},
        {"<< /ProfileSetup (InputCMYK=%ram%srgb.icc) >>", E_configurationerror, nullptr},
        {"<< /ProfileSetup (OutputGrey=%ram%srgb.icc) >>", E_configurationerror, nullptr},
        {"<< /ProfileSetup (InputRGB=%ram%missing.icc) >>", E_configurationerror, nullptr},
        {"<< /ProfileSetup (InputRGB=%ram%srgb.icc) /BlendingProfileSetup (Gray=%ram%gray.icc) >>",
         E_configurationerror, nullptr},
        {"<< /ProfileSetup (InputGrey=%ram%gamma.icc;OutputGrey=%ram%gray.icc) /BlendingProfileSetup "
         "(Grey=%ram%gamma.icc;CMYK=%ram%cmyk.icc) >>",
         0, "blendCMYK=%ram%cmyk.icc"},
        {"<< /ProfileSetup (InputRGBImage=%ram%rgb18.icc;OutputRGB=%ram%srgb.icc) >>", 0, "imageRGB=%ram%rgb18.icc"},
        {"<< /ProfileSetup (InputGreyImage=%ram%srgb.icc;OutputRGB=%ram%srgb.icc) >>", E_configurationerror,
         nullptr},
    };
    for (const Case& c : cases) {
        int32_t out[4];
        // Each row starts without a set; otherwise a failing row could find the ready set of the
        // row before it.
        iccFreeProfileSet(ctx(), m, &state()->set);
        const int r = apply(c.dict, out);
        EXPECT_EQ(r, c.result) << c.dict;
        IccDeviceState* s = state();
        ASSERT_TRUE(s);
        if (c.result) {
            // Two outcomes are allowed after a failure: no set at all, or one that was begun and
            // is not marked ready.
            EXPECT_TRUE(!s->set || !s->set->ready) << c.dict;
            // The first row succeeds and raises this flag on the same descriptor, so the failing
            // row after it passes only if the flag is down again.
            EXPECT_EQ(node()->desc->state & DEVS_DEEP, 0u);
            continue;
        }
        ASSERT_TRUE(s->set && s->set->ready) << c.dict;
        EXPECT_NE(node()->desc->state & DEVS_DEEP, 0u);
        // Lent to the fixture because entryName() reads the member. It is set back to null below,
        // as the device still owns the set and the destructor would otherwise free it too.
        set = s->set;
        const std::string check = c.check;
        // Cuts at the first "=": "inputRGB=%ram%srgb.icc" becomes the slot "inputRGB" and the
        // wanted name "%ram%srgb.icc".
        const std::string slot = check.substr(0, check.find('=')), want = check.substr(check.find('=') + 1);
        // A slot name that is not listed yields -99, which entryName() turns into "(none)", so a
        // typing mistake in the table fails the row.
        const int32_t index = slot == "inputRGB" ? set->inputRGB
                              : slot == "blendCMYK" ? set->blendCMYK
                              : slot == "imageRGB"  ? set->imageRGB
                                                    : -99;
        EXPECT_STREQ(entryName(index), want.c_str()) << c.dict;
        set = nullptr;
    }
}

TEST_F(IccApplyTest, UnknownKeyAppliesNothing) {
    int32_t out[4];
    ASSERT_EQ(apply("<< /ProfileSetup (OutputCMYK=%ram%cmyk.icc) >>", out), 0);
    const int32_t cmyk = out[2];
    EXPECT_GE(cmyk, 1);
    // The known key comes first and the unknown one last, so this also shows that the string is
    // parsed to its end before any part of it takes effect.
    EXPECT_EQ(apply("<< /ProfileSetup (OutputCMYK=%ram%srgb.icc;Nope=1) >>", out), E_configurationerror);
    // The earlier set is untouched, and the strings stay (nothing was applied).
    ASSERT_TRUE(state()->set);
    EXPECT_EQ(state()->set->outputCMYK, cmyk);
    EXPECT_TRUE(has("ProfileSetup"));
}

// Follows one successful set-up through its results, the stored set, the dictionary and the
// device, then runs the set-up again without strings.
TEST_F(IccApplyTest, FinalProfileAndTheDictionaryAfterwards) {
    int32_t out[4];
    ASSERT_EQ(apply("<< /ProfileSetup (OutputFinal=%ram%cmyk.icc;OutputRGB=%ram%srgb.icc) /BlendingProfileSetup "
                    "(RGB=%ram%srgb.icc) /DeviceLinkProfileSetup (nothing,matches=%ram%link.icc) >>",
                    out),
              0);
    IccDeviceState* s = state();
    ASSERT_TRUE(s->set);
    EXPECT_GE(out[3], 1);
    EXPECT_EQ(out[3], s->set->finalOutput);
    // The channel count comes from the final profile, which is CMYK here.
    EXPECT_EQ(s->set->finalChannels, 4);
    EXPECT_GE(out[1], 1);
    EXPECT_EQ(out[0], -1);
    EXPECT_STREQ(s->set->finalName, "%ram%cmyk.icc");
    // A link whose names match no profile in the set is dropped without an error.
    EXPECT_EQ(s->set->linkCount, 0);
    EXPECT_FALSE(has("ProfileSetup"));
    EXPECT_FALSE(has("BlendingProfileSetup"));
    // The two strings that were applied are taken out of the dictionary, while the device link
    // string stays in it.
    EXPECT_TRUE(has("DeviceLinkProfileSetup"));
    EXPECT_EQ(hookResets, 1);  // a final profile removes the host hook
    // A page device without the strings reports the earlier set.
    int32_t again[4];
    ASSERT_EQ(apply("<< /Other 1 >>", again), 0);
    EXPECT_EQ(std::vector<int32_t>(again, again + 4), std::vector<int32_t>(out, out + 4));
}

TEST_F(IccApplyTest, WithoutAConverterNothingHappens) {
    // Takes the fake converter off the stack, which leaves no device for the set-up to act on.
    devPop(ctx());
    // Starting from 7 shows that the -1 values are really written. The unknown key returns 0 here,
    // so the string is not judged when there is no converter.
    int32_t out[4] = {7, 7, 7, 7};
    EXPECT_EQ(apply("<< /ProfileSetup (Bogus=1) >>", out), 0);
    EXPECT_EQ(std::vector<int32_t>(out, out + 4), std::vector<int32_t>(4, -1));
    EXPECT_TRUE(has("ProfileSetup"));
}

TEST_F(IccApplyTest, MissingFileNamesItInErrorInfo) {
    int32_t out[4];
    EXPECT_EQ(apply("<< /ProfileSetup (InputRGB=%ram%gone.icc) >>", out), E_configurationerror);
    // Removes the dictionary that apply() left, so the text from eval holds nothing but the error
    // information.
    job.job().clearStack();
    // The error information is a pair, a name for the source of the error and the file. A file
    // that cannot be opened is reported under /ColorSync, and one whose bytes are rejected under
    // /lcms.
    EXPECT_EQ(job.eval("$error /errorinfo get aload pop"), "/ColorSync (%ram%gone.icc)");
    // Bytes Little CMS refuses.
    putFile(ctx(), "%ram%junk.icc", std::vector<uint8_t>(200, 7));
    EXPECT_EQ(apply("<< /ProfileSetup (InputRGB=%ram%junk.icc) >>", out), E_configurationerror);
    job.job().clearStack();
    EXPECT_EQ(job.eval("$error /errorinfo get aload pop"), "/lcms (%ram%junk.icc)");
}

// --- Conversions -------------------------------------------------------------------------------

// Little CMS directly on the same profiles, with the module's documented
// handling of 8-bit input (x257), 16-bit output (at most 65534), 8-bit output
// (the high byte) and colour values of subtractive spaces (inverted).
std::vector<uint8_t> direct(const std::vector<uint8_t>& inProfile, const std::vector<uint8_t>& outProfile,
                            const std::vector<uint8_t>& samples, int inCount, int outCount, int inBits, int outBits,
                            bool values, int intent, uint32_t flags = 0) {
    // Covers 1, 3 and 4 components; another count would be treated as CMYK.
    auto fmt = [](int n) { return n == 1 ? TYPE_GRAY_16 : n == 3 ? TYPE_RGB_16 : TYPE_CMYK_16; };
    cmsHPROFILE a = cmsOpenProfileFromMem(inProfile.data(), cmsUInt32Number(inProfile.size()));
    cmsHPROFILE b = cmsOpenProfileFromMem(outProfile.data(), cmsUInt32Number(outProfile.size()));
    cmsHTRANSFORM t = cmsCreateTransform(a, fmt(inCount), b, fmt(outCount), cmsUInt32Number(intent), flags);
    // Bytes per pixel is components times bits over 8, so three 16-bit components take 6 bytes.
    const size_t pixels = samples.size() / size_t(inCount * inBits / 8);
    std::vector<uint16_t> in(pixels * size_t(inCount)), out(pixels * size_t(outCount));
    for (size_t i = 0; i < in.size(); ++i) {
        // Multiplying by 257 repeats the byte in both halves, so 0 stays 0 and 255 becomes exactly
        // 65535. Samples of 16 bits are copied in the machine's byte order, without an alignment
        // requirement.
        uint16_t v;
        if (inBits == 8)
            v = uint16_t(samples[i] * 257);
        else
            std::memcpy(&v, &samples[2 * i], 2);
        // Colour values count the other way from ink, so CMYK input is turned round before the
        // transform sees it.
        if (values && inCount == 4) v = uint16_t(65535 - v);
        in[i] = v;
    }
    cmsDoTransform(t, in.data(), out.data(), cmsUInt32Number(pixels));
    cmsDeleteTransform(t);
    cmsCloseProfile(a);
    cmsCloseProfile(b);
    std::vector<uint8_t> bytes(out.size() * size_t(outBits / 8));
    for (size_t i = 0; i < out.size(); ++i) {
        // The cap makes 65534 the largest 16-bit result. Its high byte is still 255, so 8-bit
        // output loses nothing.
        uint16_t v = std::min<uint16_t>(out[i], 65534);
        if (outBits == 16) {
            // Inverts against the cap, not 65535, so that 0 and 65534 change places and the result
            // stays in range.
            if (values && outCount == 4) v = uint16_t(65534 - v);
            std::memcpy(&bytes[2 * i], &v, 2);
        } else {
            // The high byte is taken first and inverted afterwards: 0x1280 gives 18, then 237 for
            // a CMYK colour value.
            uint8_t h = uint8_t(v >> 8);
            bytes[i] = values && outCount == 4 ? uint8_t(255 - h) : h;
        }
    }
    return bytes;
}

// Repeatable test data: the bytes run 19, 92, 165, 238, 55 and so on. As 73 is odd, all 256 values
// occur before the pattern repeats. For 16 bits, two neighbouring bytes form one sample.
std::vector<uint8_t> samplesFor(int count, int bits, int pixels) {
    std::vector<uint8_t> s(size_t(count * pixels * bits / 8));
    for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t((i * 73 + 19) % 256);
    return s;
}

// Adds a helper that fills a request and runs it against the fixture's set, which may be null; the
// conversion then goes by the formulas.
class IccConvertTest : public IccTest {
protected:
    int convert(uint32_t inFamily, uint32_t outFamily, const std::vector<uint8_t>& in, int inBits, int outBits,
                bool values, std::vector<uint8_t>& out, int pixels, int intent = SN_Perceptual, int inProfile = 0,
                iccRequest* seen = nullptr) {
        // The low five bits of a family are its component count. For 37 pixels of 16-bit CMYK this
        // gives 296 bytes, plus 64 spare ones.
        out.assign(size_t(pixels * int(outFamily & 31) * outBits / 8) + 64, 0xAA);
        // Fields not set below stay zero, among them the output profile, so the choice of output
        // is left to the module.
        iccRequest r{};
        r.inFamily = inFamily;
        r.inProfile = inProfile;
        r.intent = name(intent);
        r.inSamples = in.data();
        r.inBits = inBits;
        r.outFamily = outFamily;
        r.outSamples = out.data();
        r.outBits = outBits;
        // Flag 1 marks plain device samples; 0 marks colour values, for which subtractive
        // components are inverted.
        r.flags = values ? 0 : 1;
        r.count = pixels;
        const int e = iccConvert(ctx(), m, set, &r);
        // Cuts the buffer to the channel count that the conversion reported, so a wrong count
        // appears as a size difference in the comparison.
        out.resize(size_t(pixels * r.resultChannels * outBits / 8));
        // Hands back the request as the conversion left it, including the output profile it
        // settled on.
        if (seen) *seen = r;
        return e;
    }
};

// Eight pairs of component counts, four depth pairs and both sample meanings make 64 comparisons
// with direct().
TEST_F(IccConvertTest, EqualToLittleCMSCalledDirectly) {
    ASSERT_EQ(setup("InputGrey=%ram%gamma.icc;InputRGB=%ram%srgb.icc;InputCMYK=%ram%cmyk.icc;"
                    "OutputGrey=%ram%gray.icc;OutputRGB=%ram%rgb18.icc;OutputCMYK=%ram%cmyk.icc"),
              0);
    // Indexed by component count, with unused places left empty. Input and output differ for grey
    // and RGB, so a conversion that takes a profile from the wrong side gives other numbers.
    const std::vector<uint8_t> byCount[5] = {{}, gammaGray(1.5), {}, builtInRGB(), builtInCMYK()};
    const std::vector<uint8_t> outByCount[5] = {{}, builtInGray(), {}, gammaRGB(1.8), builtInCMYK()};
    const int counts[] = {1, 3, 4};
    const int depths[][2] = {{8, 8}, {16, 16}, {8, 16}, {16, 8}};
    for (int inCount : counts)
        for (int outCount : counts) {
            if (inCount == 4 && outCount == 4) continue;  // one profile: a copy (below)
            for (const auto& d : depths)
                for (bool values : {true, false}) {
                    const std::vector<uint8_t> in = samplesFor(inCount, d[0], 37);
                    std::vector<uint8_t> out;
                    ASSERT_EQ(convert(uint32_t(inCount), uint32_t(outCount), in, d[0], d[1], values, out, 37), 0);
                    EXPECT_EQ(out, direct(byCount[inCount], outByCount[outCount], in, inCount, outCount, d[0], d[1],
                                          values, INTENT_PERCEPTUAL))
                        << inCount << " to " << outCount << " bits " << d[0] << "/" << d[1] << " values " << values;
                }
        }
    // CMYK to CMYK through one profile: the samples are copied (with the depth).
    const std::vector<uint8_t> cmyk = {0, 64, 128, 255, 10, 20, 30, 40};
    std::vector<uint8_t> out;
    ASSERT_EQ(convert(4, 4, cmyk, 8, 8, true, out, 2), 0);
    EXPECT_EQ(out, cmyk);
    ASSERT_EQ(convert(4, 4, cmyk, 8, 16, false, out, 2), 0);
    uint16_t wide[8];
    std::memcpy(wide, out.data(), 16);
    // A copy is not capped at 65534 as transform output is: 255 * 257 gives the full 65535.
    EXPECT_EQ(wide[3], 65535);
    EXPECT_EQ(wide[1], 64 * 257);
    // From 16 bits to 8 the copy keeps each sample's high byte (a run of 148
    // samples: the sixteen-a-step part and its tail).
    const std::vector<uint8_t> deep = samplesFor(4, 16, 37);
    // 148 samples are nine steps of sixteen and a tail of four, so both parts of the loop are
    // reached.
    ASSERT_EQ(convert(4, 4, deep, 16, 8, false, out, 37), 0);
    ASSERT_EQ(out.size(), size_t(37 * 4));
    for (size_t i = 0; i < out.size(); ++i) {
        uint16_t v;
        std::memcpy(&v, &deep[2 * i], 2);
        ASSERT_EQ(out[i], v >> 8) << "sample " << i;
    }
}

// Input and output share one buffer while pixels grow from 3 bytes to 4. Written from the front,
// the output would overtake unread input: pixel 1 writes bytes 4 to 7, and pixel 2 is read from
// bytes 6 to 8.
TEST_F(IccConvertTest, InPlaceOverABufferSizedForTheOutput) {
    ASSERT_EQ(setup("InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc"), 0);
    const int pixels = 2500;  // more than two chunks
    const std::vector<uint8_t> rgb = samplesFor(3, 8, pixels);
    std::vector<uint8_t> apart;
    ASSERT_EQ(convert(3, 4, rgb, 8, 8, false, apart, pixels), 0);
    // Sized for the output, 10000 bytes; the input fills the first 7500.
    std::vector<uint8_t> buffer(size_t(pixels * 4));
    std::memcpy(buffer.data(), rgb.data(), rgb.size());
    iccRequest r{};
    r.inFamily = 3;
    r.outFamily = 4;
    r.intent = name(SN_Perceptual);
    r.inSamples = buffer.data();
    r.outSamples = buffer.data();
    r.inBits = r.outBits = 8;
    r.flags = 1;
    r.count = pixels;
    ASSERT_EQ(iccConvert(ctx(), m, set, &r), 0);
    // The shared buffer must match the result with separate buffers, and that one is then checked
    // against Little CMS.
    EXPECT_EQ(buffer, apart);
    EXPECT_EQ(apart, direct(builtInRGB(), builtInCMYK(), rgb, 3, 4, 8, 8, false, INTENT_PERCEPTUAL));
}

TEST_F(IccConvertTest, GreyWithoutItsProfileGoesAsBlackThroughCMYK) {
    ASSERT_EQ(setup("InputCMYK=%ram%cmyk.icc;OutputRGB=%ram%srgb.icc"), 0);
    const std::vector<uint8_t> grey = {0, 100, 200, 255};
    std::vector<uint8_t> out;
    ASSERT_EQ(convert(1, 3, grey, 8, 8, false, out, 4), 0);
    std::vector<uint8_t> asK;
    // Grey counts light and K counts ink, so grey 100 becomes 155 of black with no other ink.
    for (uint8_t g : grey) asK.insert(asK.end(), {0, 0, 0, uint8_t(255 - g)});
    EXPECT_EQ(out, direct(builtInCMYK(), builtInRGB(), asK, 4, 3, 8, 8, false, INTENT_PERCEPTUAL));
    // Through the same CMYK profile to CMYK output: black from the grey, no transform.
    iccFreeProfileSet(ctx(), m, &set);
    ASSERT_EQ(setup("InputCMYK=%ram%cmyk.icc;OutputCMYK=%ram%cmyk.icc"), 0);
    ASSERT_EQ(convert(1, 4, grey, 8, 8, false, out, 4), 0);
    // Each grey appears as 255 minus itself in K, with exact values that a trip through a
    // transform would be unlikely to keep.
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 255, 0, 0, 0, 155, 0, 0, 0, 55, 0, 0, 0, 0}));
}

TEST_F(IccConvertTest, IgnoreGreyToCMYKTakesTheFormula) {
    ASSERT_EQ(setup("InputGrey=%ram%gamma.icc;OutputCMYK=%ram%cmyk.icc"), 0);
    const std::vector<uint8_t> grey = {0, 51, 255};
    std::vector<uint8_t> managed, plain;
    ASSERT_EQ(convert(1, 4, grey, 8, 8, false, managed, 3), 0);
    job.run("<< /IgnoreColourCorrectionForDeviceGrayToDeviceCMYK true >> setuserparams");
    ASSERT_EQ(convert(1, 4, grey, 8, 8, false, plain, 3), 0);
    // The formula puts the whole colour in K: 255 - 51 = 204, while C, M and Y stay 0.
    EXPECT_EQ(plain, (std::vector<uint8_t>{0, 0, 0, 255, 0, 0, 0, 204, 0, 0, 0, 0}));
    // Guards the test itself: if both routes gave the same bytes, the user parameter would have
    // shown nothing.
    EXPECT_NE(managed, plain);
    // A profile named by the request still converts.
    iccRequest seen{};
    // Naming the input profile in the request outranks the user parameter, which is still true at
    // this point.
    ASSERT_EQ(convert(1, 4, grey, 8, 8, false, plain, 3, SN_Perceptual, set->inputGrey, &seen), 0);
    EXPECT_EQ(plain, managed);
    job.run("<< /IgnoreColourCorrectionForDeviceGrayToDeviceCMYK false >> setuserparams");
}

// The table runs before any setup(), so the set is null and the built-in formulas do all the work.
TEST_F(IccConvertTest, FormulaPathWithoutProfiles) {
    struct Case {
        uint32_t inFamily, outFamily;
        int inBits, outBits;
        bool values;
        std::vector<uint8_t> in, want;
    };
    // Packs words in the machine's byte order, the order in which the conversion reads and writes
    // 16-bit samples.
    auto w16 = [](std::vector<uint16_t> v) {
        std::vector<uint8_t> b(v.size() * 2);
        std::memcpy(b.data(), v.data(), b.size());
        return b;
    };
    // Red gives 0, 255, 255, 0 in ink, which reads 255, 0, 0, 255 as colour values. Its grey is
    // 0.3 * 255 = 76.5, rounded to 77. Depth changes multiply by 257 or keep the high byte, so
    // 0x00ff becomes 0. With more than four components the input is copied and the rest filled
    // with no ink: 0 for samples, 255 for colour values.
    const Case cases[] = {
        {3, 4, 8, 8, false, {255, 0, 0}, {0, 255, 255, 0}},
        {3, 4, 8, 8, true, {255, 0, 0}, {255, 0, 0, 255}},  // colour values: CMYK inverted
        {3, 1, 8, 8, false, {255, 0, 0}, {77}},
        {1, 3, 8, 8, false, {128}, {128, 128, 128}},
        {1, 4, 8, 8, false, {64}, {0, 0, 0, 191}},
        {4, 3, 8, 8, false, {255, 0, 0, 0}, {0, 255, 255}},
        {4, 1, 8, 8, false, {0, 0, 0, 255}, {0}},
        {4, 3, 8, 8, true, {255, 255, 255, 0}, {0, 0, 0}},  // values: 255 is no ink, 0 full black
        {3, 3, 8, 16, false, {1, 2, 3}, w16({257, 514, 771})},
        {3, 3, 16, 8, false, w16({0x1234, 0xff00, 0x00ff}), {0x12, 0xff, 0x00}},
        {3, 6, 8, 8, false, {10, 20, 30}, {10, 20, 30, 0, 0, 0}},
        {3, 6, 8, 8, true, {10, 20, 30}, {10, 20, 30, 255, 255, 255}},
        {3, 4, 16, 16, true, w16({65534, 65534, 65534}), w16({65534, 65534, 65534, 65534})},
        {6, 8, 8, 8, false, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6, 0, 0}},
        {3, 20, 8, 8, false, {9, 8, 7}, {9, 8, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        ASSERT_EQ(convert(c.inFamily, c.outFamily, c.in, c.inBits, c.outBits, c.values, out, 1), 0);
        EXPECT_EQ(out, c.want) << c.inFamily << " to " << c.outFamily << " values " << c.values;
    }
    // With a set that has no profile for the family the formulas apply too.
    ASSERT_EQ(setup("OutputCMYK=%ram%cmyk.icc"), 0);
    std::vector<uint8_t> out;
    ASSERT_EQ(convert(3, 4, {255, 0, 0}, 8, 8, false, out, 1), 0);
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 255, 255, 0}));
}

TEST_F(IccConvertTest, DeviceLinksForNamedAndEmbeddedInput) {
    ASSERT_EQ(setup("InputRGB=%ram%rgb18.icc;OutputCMYK=%ram%cmyk.icc"), 0);
    // The short names "rgb18" and "cmyk" match set entries known by their full file names, as the
    // link count below confirms.
    ASSERT_EQ(iccAddDeviceLink(ctx(), m, set, "rgb18", "cmyk", "%ram%link.icc"), 0);
    ASSERT_EQ(set->linkCount, 1);
    const std::vector<uint8_t> link = deviceLink(gammaRGB(1.8), builtInCMYK(), TYPE_RGB_16, TYPE_CMYK_16);
    const std::vector<uint8_t> rgb = samplesFor(3, 8, 20);
    // The link's own transform.
    auto viaLink = [&] {
        cmsHPROFILE l = cmsOpenProfileFromMem(link.data(), cmsUInt32Number(link.size()));
        // A device link holds both ends of the conversion, so there is no output profile to give.
        cmsHTRANSFORM t = cmsCreateTransform(l, TYPE_RGB_16, nullptr, TYPE_CMYK_16, INTENT_PERCEPTUAL, 0);
        std::vector<uint16_t> in(rgb.size()), out(20 * 4);
        for (size_t i = 0; i < rgb.size(); ++i) in[i] = uint16_t(rgb[i] * 257);
        cmsDoTransform(t, in.data(), out.data(), 20);
        cmsDeleteTransform(t);
        cmsCloseProfile(l);
        std::vector<uint8_t> b;
        // Same cap and high byte as in direct(), so the results can be compared byte for byte.
        for (uint16_t v : out) b.push_back(uint8_t(std::min<uint16_t>(v, 65534) >> 8));
        return b;
    };
    iccRequest seen{};
    std::vector<uint8_t> out;
    ASSERT_EQ(convert(3, 4, rgb, 8, 8, false, out, 20, SN_Perceptual, 0, &seen), 0);
    // An output profile of -1 tells the caller that a link was used in place of an input and
    // output pair.
    EXPECT_EQ(seen.outProfile, -1);
    EXPECT_EQ(out, viaLink());
    // An embedded RGB profile (no name) into the CMYK output takes the link by
    // its colour spaces.
    const std::vector<uint8_t> embedded = gammaRGB(2.4);
    int32_t index = -1;
    ASSERT_EQ(iccAddProfileFromMemory(ctx(), m, set, embedded.data(), int32_t(embedded.size()), 3, &index), 0);
    ASSERT_EQ(convert(3, 4, rgb, 8, 8, false, out, 20, SN_Perceptual, index, &seen), 0);
    EXPECT_EQ(seen.outProfile, -1);
    EXPECT_EQ(out, viaLink());
    // An unmatched pair adds no link.
    EXPECT_EQ(iccAddDeviceLink(ctx(), m, set, "absent", "cmyk", "%ram%link.icc"), 0);
    EXPECT_EQ(set->linkCount, 1);
}

TEST_F(IccConvertTest, BlackPointModesKeepTheirOwnTransforms) {
    ASSERT_EQ(setup("InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc"), 0);
    const std::vector<uint8_t> rgb = samplesFor(3, 8, 8);
    std::vector<uint8_t> out;
    // "ON" comes twice: four conversions must leave three cached transforms, because the last one
    // finds the first again.
    const char* modes[] = {"ON", "OFF", "Default", "ON"};
    for (const char* mode : modes) {
        ASSERT_EQ(iccSetBlackPointMode(ctx(), m, set, nameFromCString(ctx(), mode)), 0) << mode;
        ASSERT_EQ(convert(3, 4, rgb, 8, 8, false, out, 8, SN_RelativeColorimetric), 0);
    }
    // Indexes start at 1, hence the subtraction. The transforms are cached on the input profile's
    // entry.
    const iccProfileEntry& in = set->entries[set->inputRGB - 1];
    ASSERT_EQ(in.transformCount, 3);
    EXPECT_NE(in.transforms[0].transform, in.transforms[1].transform);
    EXPECT_NE(in.transforms[1].transform, in.transforms[2].transform);
    // Mode 2 stands for "ON" and 1 for "OFF"; the null object further down gives 0.
    EXPECT_EQ(in.transforms[0].blackPointMode, 2);
    EXPECT_EQ(in.transforms[1].blackPointMode, 1);
    // "ON" asks Little CMS for black point compensation.
    iccSetBlackPointMode(ctx(), m, set, nameFromCString(ctx(), "ON"));
    ASSERT_EQ(convert(3, 4, rgb, 8, 8, false, out, 8, SN_RelativeColorimetric), 0);
    EXPECT_EQ(out, direct(builtInRGB(), builtInCMYK(), rgb, 3, 4, 8, 8, false, INTENT_RELATIVE_COLORIMETRIC,
                          cmsFLAGS_BLACKPOINTCOMPENSATION));
    // Mode names are matched exactly, including case, and a refused name leaves the current mode
    // in place.
    EXPECT_EQ(iccSetBlackPointMode(ctx(), m, set, nameFromCString(ctx(), "on")), E_rangecheck);
    EXPECT_EQ(iccSetBlackPointMode(ctx(), m, set, nameFromCString(ctx(), "UseBlackPtComp")), E_rangecheck);
    EXPECT_EQ(set->blackPointMode, 2);
    EXPECT_EQ(iccSetBlackPointMode(ctx(), m, set, VM_NULL), 0);
    EXPECT_EQ(set->blackPointMode, 0);
}

TEST_F(IccConvertTest, EmbeddedProfiles) {
    ASSERT_EQ(setup("InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc"), 0);
    const std::vector<uint8_t> embedded = gammaRGB(2.2);
    int32_t a = -1, b = -1;
    ASSERT_EQ(iccAddProfileFromMemory(ctx(), m, set, embedded.data(), int32_t(embedded.size()), 3, &a), 0);
    // The same bytes at another address, so the match has to come from the content and not from
    // the pointer.
    std::vector<uint8_t> copy = embedded;
    ASSERT_EQ(iccAddProfileFromMemory(ctx(), m, set, copy.data(), int32_t(copy.size()), 3, &b), 0);
    EXPECT_EQ(a, b);
    // Two profiles from the set-up and one embedded; the second request added nothing.
    EXPECT_EQ(set->entryCount, 3);
    // The same bytes as a named entry give that entry.
    const std::vector<uint8_t> srgb = builtInRGB();
    ASSERT_EQ(iccAddProfileFromMemory(ctx(), m, set, srgb.data(), int32_t(srgb.size()), 3, &b), 0);
    EXPECT_EQ(b, set->inputRGB);
    // Bytes Little CMS refuses.
    std::vector<uint8_t> junk(128, 3);
    EXPECT_EQ(iccAddProfileFromMemory(ctx(), m, set, junk.data(), int32_t(junk.size()), 3, &b), E_rangecheck);
    // Bytes from memory have no file name, so the second part of the error information names the
    // failing call.
    EXPECT_EQ(job.eval("$error /errorinfo get aload pop"), "/lcms /cmsOpenProfileFromMem");
    EXPECT_EQ(set->entryCount, 3);
    // The embedded profile converts; its data can be asked for.
    const std::vector<uint8_t> rgb = samplesFor(3, 8, 5);
    std::vector<uint8_t> out;
    ASSERT_EQ(convert(3, 4, rgb, 8, 8, false, out, 5, SN_Perceptual, a), 0);
    EXPECT_EQ(out, direct(embedded, builtInCMYK(), rgb, 3, 4, 8, 8, false, INTENT_PERCEPTUAL));
    iccProfileData q{nullptr, 0, a, 0};
    ASSERT_EQ(iccGetProfileData(ctx(), m, set, &q), 0);
    EXPECT_EQ(q.size, int32_t(embedded.size()));
    EXPECT_EQ(std::memcmp(q.bytes, embedded.data(), embedded.size()), 0);
    q.index = 99;
    iccGetProfileData(ctx(), m, set, &q);
    // An index outside the set is reported by writing -2 into the request.
    EXPECT_EQ(q.index, -2);
    // A sample count that disagrees with the profile's is refused.
    ASSERT_EQ(convert(4, 4, samplesFor(4, 8, 2), 8, 8, false, out, 2, SN_Perceptual, a), E_configurationerror);
    // A reset that keeps the set-up drops the embedded entry.
    iccResetProfileSet(ctx(), m, set, 0);
    // The two set-up profiles remain, but their cached transforms are gone, so the next conversion
    // has to build its own again.
    EXPECT_EQ(set->entryCount, 2);
    EXPECT_EQ(set->entries[0].transformCount + set->entries[1].transformCount, 0);
    ASSERT_EQ(convert(3, 4, rgb, 8, 8, false, out, 5), 0);
    EXPECT_EQ(out, direct(srgb, builtInCMYK(), rgb, 3, 4, 8, 8, false, INTENT_PERCEPTUAL));
}

TEST_F(IccConvertTest, ProfilesOfOtherSpaces) {
    // The Lab profile is accepted under InputRGB because it too has three components.
    ASSERT_EQ(setup("InputRGB=%ram%lab.icc;OutputRGB=%ram%srgb.icc;OutputGrey=%ram%gray.icc"), 0);
    // Lab white through the Lab profile into sRGB is white.
    const uint16_t labWhite[3] = {65535, 32896, 32896};
    std::vector<uint8_t> in(6), out;
    std::memcpy(in.data(), labWhite, 6);
    ASSERT_EQ(convert(3, 3, in, 16, 8, false, out, 1), 0);
    ASSERT_EQ(out.size(), 3u);
    // Leaves one step for rounding on the way through the transform.
    for (uint8_t v : out) EXPECT_GE(v, 254);
    // Two-component output takes the formulas.
    ASSERT_EQ(convert(3, 2, {255, 255, 255}, 8, 8, false, out, 1), 0);
    EXPECT_EQ(out.size(), 2u);
}

TEST_F(IccConvertTest, CopiedSetConvertsAlike) {
    ASSERT_EQ(setup("InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc;OutputGrey=%ram%gray.icc"), 0);
    const std::vector<uint8_t> embedded = gammaRGB(2.0);
    int32_t index = -1;
    ASSERT_EQ(iccAddProfileFromMemory(ctx(), m, set, embedded.data(), int32_t(embedded.size()), 3, &index), 0);
    iccProfileSet* copy = nullptr;
    ASSERT_EQ(iccCopyProfileSet(ctx(), m, set, &copy), 0);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->entryCount, set->entryCount);
    EXPECT_EQ(copy->outputCMYK, set->outputCMYK);
    // The copy holds the same profile handles instead of opening the data again, so releasing one
    // set must leave the handles usable for the other.
    for (int32_t i = 0; i < set->entryCount; ++i) EXPECT_EQ(copy->entries[i].profile, set->entries[i].profile);
    const std::vector<uint8_t> rgb = samplesFor(3, 8, 9);
    std::vector<uint8_t> a, b;
    ASSERT_EQ(convert(3, 4, rgb, 8, 8, false, a, 9, SN_Perceptual, index), 0);
    // convert() works on the member, so the copy is swapped in for one run. Swapping back leaves
    // the original for the fixture to free and the copy for the call below.
    std::swap(copy, set);
    ASSERT_EQ(convert(3, 4, rgb, 8, 8, false, b, 9, SN_Perceptual, index), 0);
    std::swap(copy, set);
    EXPECT_EQ(a, b);
    iccFreeProfileSet(ctx(), m, &copy);
    EXPECT_FALSE(copy);
}

TEST_F(IccConvertTest, HostileRequests) {
    ASSERT_EQ(setup("InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc"), 0);
    std::vector<uint8_t> out;
    const std::vector<uint8_t> rgb = samplesFor(3, 8, 1);
    // Depths other than 8 and 16 are refused; 12 stands for them here.
    EXPECT_EQ(convert(3, 4, rgb, 12, 8, false, out, 1), E_rangecheck);
    EXPECT_EQ(convert(3, 4, rgb, 8, 8, false, out, 1, SN_Perceptual, 500), 0);  // an index out of range: chosen
    // A family with zero components is refused, although the set and the samples are valid.
    EXPECT_EQ(convert(0, 4, rgb, 8, 8, false, out, 1), E_rangecheck);
}

}  // namespace
