// PDF colour spaces as the reader hands them to the interpreter and the
// devices: ICC profiles registered once per stream and painted in their
// alternates, calibrated spaces as CIE-based ones, defaults and their checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "graphics.h"
#include "pdfcontent.h"
#include "pdftest.h"

using pdftest::onePage;
using pdftest::PdfJob;

namespace {

struct Profiles {
    int handed = 0;
    int32_t length = 0, components = 0;
    int32_t answer = 0;  // 0: the device takes no profiles; -1: it refuses them
    // The profile of the last colour set under one, -1 for none.
    int32_t profileIndex = -1;
};
Profiles* gProfiles = nullptr;

struct ProfileBlock {
    const void* bytes;
    int32_t length;
    int32_t index;
    int32_t components;
};

int answerProfiles(PdfJob*, int code, void* block, size_t size) {
    // The interpreter asks of a profile's range (control 0x36) as it sets a colour under it.
    if (code == 0x36 && size >= sizeof(int32_t)) gProfiles->profileIndex = *static_cast<int32_t*>(block);
    if (code == 0x10601 && gProfiles->answer != 0 && size >= sizeof(uint32_t)) *static_cast<uint32_t*>(block) = 1;
    if (code != 0x10602 || size < sizeof(ProfileBlock)) return 0;
    auto* b = static_cast<ProfileBlock*>(block);
    ++gProfiles->handed;
    gProfiles->length = b->length;
    gProfiles->components = b->components;
    if (gProfiles->answer <= 0) return 0;
    b->index = gProfiles->answer;
    return 0;
}

struct Ran {
    std::string trace, error;
    Profiles profiles;
};

Ran run(const std::string& content, const std::string& spaces, int32_t answer = 7,
        const std::vector<std::pair<int, std::string>>& objects = {{10, "stream:/N 3|profile-bytes"}}) {
    Ran r;
    r.profiles.answer = answer;
    gProfiles = &r.profiles;
    PdfJob job;
    job.answer = answerProfiles;
    r.trace = job.runPage(onePage(content, "/ColorSpace << " + spaces + " >>", objects));
    r.error = job.lastError();
    gProfiles = nullptr;
    return r;
}

}  // namespace

TEST(PdfColour, AnIccStreamIsHandedOverOnceAndPaintsInItsAlternate) {
    const Ran r = run("/C cs 1 0 0 sc 0 0 5 5 re f /C CS 0 1 0 SC 0 0 m 5 5 l S /D cs 0 0 1 sc 0 0 5 5 re f",
                      "/C [/ICCBased 10 0 R] /D [/ICCBased 10 0 R /Ignored]");
    EXPECT_EQ(r.error, "") << r.trace;
    EXPECT_EQ(r.profiles.handed, 1);
    EXPECT_EQ(r.profiles.length, 13);
    EXPECT_EQ(r.profiles.components, 3);
    EXPECT_NE(r.trace.find("setcolour 0 DeviceRGB fam=0x3 values=0000,0000,fffe"), std::string::npos) << r.trace;
    // The colour carries the device's number for the profile.
    EXPECT_EQ(r.profiles.profileIndex, 7);
}

TEST(PdfColour, ProfilesTheDeviceDoesNotTakeLeaveTheAlternate) {
    struct Case {
        const char* name;
        std::string profile;  // object 10
        std::string content;
        std::string painted;
    };
    const std::vector<Case> cases = {
        {"no alternate", "stream:/N 3|x", "/C cs 1 0 0 sc 0 0 5 5 re f", "setcolour 0 DeviceRGB fam=0x3"},
        {"gray alternate", "stream:/N 1 /Alternate /DeviceGray|x", "/C cs 0.5 sc 0 0 5 5 re f",
         "setcolour 0 DeviceGray fam=0x1"},
        {"CMYK", "stream:/N 4|x", "/C cs 0 0 0 1 sc 0 0 5 5 re f", "setcolour 0 DeviceCMYK fam=0x4"},
        // An alternate of another size cannot stand in for the profile.
        {"wrong alternate", "stream:/N 3 /Alternate /DeviceCMYK|x", "/C cs 1 0 0 sc 0 0 5 5 re f",
         "setcolour 0 DeviceRGB fam=0x3"},
    };
    for (const Case& c : cases) {
        for (const int32_t answer : {0, -1}) {
            const Ran r = run(c.content, "/C [/ICCBased 10 0 R]", answer, {{10, c.profile}});
            EXPECT_EQ(r.error, "") << c.name << r.trace;
            EXPECT_EQ(r.profiles.handed, answer ? 1 : 0) << c.name;
            EXPECT_NE(r.trace.find(c.painted), std::string::npos) << c.name << "\n" << r.trace;
            EXPECT_EQ(r.profiles.profileIndex, -1) << c.name;
        }
    }
}

TEST(PdfColour, CalibratedSpacesReachTheDevicesAsCIEBasedSpaces) {
    struct Case {
        const char* name;
        std::string space, content, painted;
    };
    const std::vector<Case> cases = {
        {"CalRGB", "[/CalRGB << /WhitePoint [0.9505 1 1.089] /Gamma [2.2 2.2 2.2] >>]", "/C cs 1 0 0 sc",
         "setcolour 0 [CIEBasedABC ...] fam=0xa3"},
        {"CalGray", "[/CalGray << /WhitePoint [0.9505 1 1.089] >>]", "/C cs 0.5 sc", "setcolour 0 [CIEBasedA ...] fam=0x81"},
        {"Lab", "[/Lab 11 0 R]", "/C cs 50 0 0 sc", "setcolour 0 [CIEBasedABC ...] fam=0xa3"},
        {"DefaultGray", "[/CalGray << /WhitePoint [0.9505 1 1.089] >>] /DefaultGray [/CalGray << /WhitePoint [1 1 1] >>]",
         "0.5 g", "setcolour 0 [CIEBasedA ...] fam=0x81"},
        {"DefaultRGB ICC", "[/CalGray << /WhitePoint [1 1 1] >>] /DefaultRGB [/ICCBased 10 0 R]", "1 0 0 rg",
         "setcolour 0 DeviceRGB fam=0x3"},
        // A default space of another family is not used.
        {"DefaultRGB CalGray", "[/CalGray << /WhitePoint [1 1 1] >>] /DefaultRGB [/CalGray << /WhitePoint [1 1 1] >>]",
         "1 0 0 rg", "setcolour 0 DeviceRGB fam=0x3"},
        {"DefaultRGB CalCMYK", "[/CalGray << /WhitePoint [1 1 1] >>] /DefaultRGB [/CalCMYK << /WhitePoint [1 1 1] >>]",
         "1 0 0 rg", "setcolour 0 DeviceRGB fam=0x3"},
    };
    for (const Case& c : cases) {
        const Ran r = run(c.content + " 0 0 5 5 re f", "/C " + c.space, 7,
                          {{10, "stream:/N 3|profile-bytes"}, {11, "<< /WhitePoint [0.9642 1 0.8249] >>"}});
        EXPECT_EQ(r.error, "") << c.name << r.trace;
        EXPECT_NE(r.trace.find(c.painted), std::string::npos) << c.name << "\n" << r.trace;
    }
    EXPECT_EQ(run("1 0 0 rg 0 0 5 5 re f", "/DefaultRGB [/ICCBased 10 0 R]").profiles.profileIndex, 7);
    // A default space whose alternate is the family it stands for.
    const Ran r = run("1 0 0 rg 0 0 5 5 re f /C cs 0 0 1 sc 0 0 5 5 re f",
                      "/DefaultRGB [/ICCBased 10 0 R] /C [/ICCBased 10 0 R]", 7,
                      {{10, "stream:/N 3 /Alternate /DeviceRGB|profile-bytes"}});
    EXPECT_EQ(r.error, "") << r.trace;
    EXPECT_EQ(r.profiles.handed, 1);
    EXPECT_EQ(r.profiles.profileIndex, 7);
}

TEST(PdfColour, MalformedSpacesAreErrors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[/CalRGB << /Gamma [1 1 1] >>]", "/typecheck"},
        {"[/CalGray 5]", "/typecheck"},
        {"[/Lab << >>]", "/typecheck"},
        {"[/Lab << /WhitePoint [1 1 1] /Range 5 >>]", "/typecheck"},
        {"[/Lab << /WhitePoint [1 1 1] /BlackPoint 0 >>]", "/typecheck"},
        {"[/CalRGB << /WhitePoint [1 1 1] /Gamma 2.2 >>]", "/typecheck"},
        {"[/CalRGB << /WhitePoint [1 1 1] /Gamma [2.2 /x 1] >>]", "/typecheck"},
        {"[/ICCBased 12 0 R]", "/typecheck"},  // /N 2
        {"[/ICCBased 13 0 R]", "/typecheck"},  // not a stream
        {"[/CalCMYK << /WhitePoint [1 1 1] >>]", "/undefined"},
        {"[/Separation (Spot) /DeviceGray << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >>]", "/typecheck"},
        {"[/DeviceN [/Spot 3] /DeviceGray << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >>]", "/typecheck"},
        {"[/DeviceN /Spot /DeviceGray << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >>]", "/typecheck"},
    };
    for (const auto& [space, error] : cases) {
        const Ran r = run("/C cs 0 0 5 5 re f", "/C " + space, 7,
                          {{12, "stream:/N 2|x"}, {13, "<< /N 3 >>"}});
        EXPECT_EQ(r.error, error) << space;
        EXPECT_EQ(r.profiles.handed, 0) << space;
    }
}

TEST(PdfColour, ResourcesNamedLikeAbbreviationsAreTheResources) {
    struct Case {
        const char* name;
        std::string space, content, painted;
    };
    const std::string sep = "[/Separation /Spot /DeviceCMYK 11 0 R]";
    const std::vector<Case> cases = {
        {"G", sep, "/G cs 0.5 scn", "setcolour 0 [Separation ...] fam=0x104 colorant=Spot values=7fff"},
        {"stroke", sep, "/G CS 0.5 SCN 0 0 m 5 5 l S", "setcolour 0 [Separation ...] fam=0x104 colorant=Spot values=7fff"},
        {"I", "[/Indexed /DeviceRGB 1 <ff000000ff00>]", "/I cs 1 sc", "setcolour 0 [Indexed ...] fam=0x203"},
        {"CMYK", "[/CalGray << /WhitePoint [1 1 1] >>]", "/CMYK cs 0.5 sc", "setcolour 0 [CIEBasedA ...] fam=0x81"},
        {"RGB", "[/ICCBased 10 0 R]", "/RGB cs 1 0 0 sc", "setcolour 0 DeviceRGB fam=0x3"},
    };
    for (const Case& c : cases) {
        const Ran r = run(c.content + " 0 0 5 5 re f", "/" + std::string(c.name == std::string("stroke") ? "G" : c.name) +
                                                          " " + c.space,
                          7, {{10, "stream:/N 3|profile-bytes"},
                              {11, "<< /FunctionType 2 /Domain [0 1] /C0 [0 0 0 0] /C1 [1 0 0 0] /N 1 >>"}});
        EXPECT_EQ(r.error, "") << c.name << r.trace;
        EXPECT_NE(r.trace.find(c.painted), std::string::npos) << c.name << "\n" << r.trace;
    }
    EXPECT_EQ(run("/RGB cs 1 0 0 sc 0 0 5 5 re f", "/RGB [/ICCBased 10 0 R]").profiles.profileIndex, 7);
    // Without a resource of its name an abbreviation is still read.
    EXPECT_NE(run("/G cs 0.5 sc 0 0 5 5 re f", "").trace.find("setcolour 0 DeviceGray fam=0x1"), std::string::npos);
    EXPECT_EQ(run("/Nothing cs 0 0 5 5 re f", "").error, "/undefined");
    // An inline image's /CS /G is DeviceGray whatever the resources hold.
    const Ran r = run("q 2 0 0 2 0 0 cm BI /W 2 /H 1 /CS /G /BPC 8 ID \x10\x20 EI Q", "/G " + sep, 7,
                      {{11, "<< /FunctionType 2 /Domain [0 1] /C0 [0 0 0 0] /C1 [1 0 0 0] /N 1 >>"}});
    EXPECT_EQ(r.error, "") << r.trace;
    EXPECT_NE(r.trace.find("imagebegin kind=1 bpc=8 size=2x1 DeviceGray fam=0x1"), std::string::npos) << r.trace;
}

TEST(PdfColour, ProfilesInsideSpecialSpacesReachTheDevices) {
    // The interpreter paints over the device alternate; the colour carries the
    // number of the profile the space is built over.
    // (A DeviceN colour does not ask the device of its profile's range: its
    // number is seen by the DOM's tests.)
    struct Case {
        const char* name;
        std::string space, content, painted;
        bool asksRange = true;
    };
    const std::vector<Case> cases = {
        {"Indexed", "[/Indexed [/ICCBased 10 0 R] 1 <ff000000ff00>]", "/C cs 1 sc",
         "setcolour 0 [Indexed ...] fam=0x203 values=0000,fffe,0000"},
        {"Indexed by reference", "[/Indexed 12 0 R 1 <ff000000ff00>]", "/C cs 1 sc",
         "setcolour 0 [Indexed ...] fam=0x203 values=0000,fffe,0000"},
        {"Separation", "[/Separation /Spot [/ICCBased 10 0 R] 11 0 R]", "/C cs 0.5 sc",
         "setcolour 0 [Separation ...] fam=0x103 colorant=Spot values=fffe,7fff,7fff"},
        {"DeviceN", "[/DeviceN [/A /B] [/ICCBased 10 0 R] 13 0 R]", "/C cs 0.5 1 sc", "setcolour 0 [DeviceN ...] fam=0x403",
         false},
        {"Indexed over Separation", "[/Indexed [/Separation /Spot [/ICCBased 10 0 R] 11 0 R] 1 <00ff>]", "/C cs 1 sc",
         "setcolour 0 [Indexed ...] fam=0x303 colorant=Spot values=fffe,0000,0000"},
    };
    const std::vector<std::pair<int, std::string>> objects = {
        {10, "stream:/N 3|profile-bytes"},
        {11, "<< /FunctionType 2 /Domain [0 1] /C0 [1 1 1] /C1 [1 0 0] /N 1 >>"},
        {12, "[/ICCBased 10 0 R]"},
        {13, "stream:/FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1]|{ pop pop 0 0 0 }"}};
    for (const Case& c : cases) {
        const Ran r = run(c.content + " 0 0 5 5 re f", "/C " + c.space, 7, objects);
        EXPECT_EQ(r.error, "") << c.name << r.trace;
        EXPECT_NE(r.trace.find(c.painted), std::string::npos) << c.name << "\n" << r.trace;
        EXPECT_EQ(r.profiles.handed, 1) << c.name;
        if (c.asksRange) { EXPECT_EQ(r.profiles.profileIndex, 7) << c.name; }
        // The device takes no profiles: the alternate alone.
        const Ran plain = run(c.content + " 0 0 5 5 re f", "/C " + c.space, 0, objects);
        EXPECT_EQ(plain.error, "") << c.name << plain.trace;
        EXPECT_EQ(plain.profiles.profileIndex, -1) << c.name;
    }
}
TEST(PdfColour, CalibratedSpacesAreCIEBasedWhereverTheyStand) {
    // Each calibrated space at each place a space can stand: the interpreter
    // paints the CIE-based family (in the family word under the special space).
    // Pattern spaces and DeviceN colorants are seen by the DOM's tests.
    struct Space {
        const char* name;
        std::string space, components;
        const char* family;  // the low byte of the family word
    };
    const std::vector<Space> spaces = {
        {"CalGray", "[/CalGray << /WhitePoint [0.9505 1 1.089] /Gamma 2.2 >>]", "0.5", "81"},
        {"CalRGB", "[/CalRGB << /WhitePoint [0.9505 1 1.089] /Gamma [2.2 2.2 2.2] >>]", "0.2 0.4 0.6", "a3"},
        {"Lab", "[/Lab << /WhitePoint [0.9642 1 0.8249] /Range [-128 127 -128 127] >>]", "50 20 -30", "a3"},
    };
    struct Place {
        const char* name;
        std::string space;  // with $ for the calibrated space
        std::string content;
        std::string painted;  // with $ for the family byte
    };
    const std::vector<Place> places = {
        {"top level", "$", "/C cs # sc", "setcolour 0 [CIEBased"},
        {"Indexed base", "[/Indexed $ 1 <000000000000ffffffffffff>]", "/C cs 1 sc", "[Indexed ...] fam=0x2$"},
        {"Separation alternate", "[/Separation /Spot $ 13 0 R]", "/C cs 0.5 sc", "[Separation ...] fam=0x1$"},
        {"DeviceN alternate", "[/DeviceN [/A /B] $ 11 0 R]", "/C cs 0.5 1 sc", "[DeviceN ...] fam=0x4$"},
    };
    auto with = [](std::string text, char mark, const std::string& by) {
        for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 1, by);
        return text;
    };
    for (const Space& sp : spaces) {
        for (const Place& pl : places) {
            SCOPED_TRACE(std::string(sp.name) + " as " + pl.name);
            // A tint transform of any number of inputs to as many outputs as the space has.
            const int n = sp.name == std::string("CalGray") ? 1 : 3;
            const std::string outs = n == 1 ? "0.5" : "0.5 0.5 0.5";
            const std::string range = n == 1 ? "0 1" : "0 1 0 1 0 1";
            const Ran r = run(with(pl.content, '#', sp.components) + " 0 0 5 5 re f",
                              "/C " + with(pl.space, '$', sp.space), 7,
                              {{11, "stream:/FunctionType 4 /Domain [0 1 0 1] /Range [" + range + "]|{ pop pop " +
                                        outs + " }"},
                               {13, "stream:/FunctionType 4 /Domain [0 1] /Range [" + range + "]|{ pop " +
                                        outs + " }"}});
            EXPECT_EQ(r.error, "") << r.trace;
            const std::string want = pl.name == std::string("top level")
                                         ? std::string("setcolour 0 [CIEBased") + (n == 1 ? "A ...] fam=0x81" : "ABC ...] fam=0xa3")
                                         : with(pl.painted, '$', sp.family);
            EXPECT_NE(r.trace.find(want), std::string::npos) << want << "\n" << r.trace;
        }
    }
}

// Under simulated overprint the colour install puts the overprint channel
// mask into the family word before the devices get the colour: a spot the
// page has no plate for carries the spot mark (0x1080000), in a Separation
// and in a DeviceN colour; process colourants carry none, and neither does a
// colour without overprint or without the simulation.
TEST(PdfColour, SimulatedOverprintMarksTheChannelsAnInstalledColourLeaves) {
    const struct {
        const char* name;
        const char* content;
        bool simulate;
        const char* painted;  // the last colour the devices got before the fill
    } cases[] = {
        {"a spot Separation", "/OP gs /S cs 0.7 scn", true, "fam=0x1080104"},
        {"a spot and a process colourant in DeviceN", "/OP gs /N cs 0.5 0.3 scn", true, "fam=0x1080404"},
        {"a Separation of a process colourant", "/OP gs /M cs 0.7 scn", true, "fam=0x104"},
        {"a spot Separation without overprint", "/S cs 0.7 scn", true, "fam=0x104"},
        {"a spot Separation without the simulation", "/OP gs /S cs 0.7 scn", false, "fam=0x104"},
        {"a process colour", "/OP gs 0 0.7 0 0 k", true, "fam=0x4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PdfJob job;
        ASSERT_EQ(job.run(std::string("<< /SimulateOverprint ") + (c.simulate ? "true" : "false") +
                          " >> setuserparams"),
                  "");
        const std::string trace = job.runPage(onePage(
            std::string(c.content) + " 0 0 5 5 re f",
            "/ExtGState << /OP << /OP true /op true >> >> /ColorSpace << /S [/Separation /Spot /DeviceCMYK 10 0 R] "
            "/M [/Separation /Magenta /DeviceCMYK 10 0 R] /N [/DeviceN [/Spot /Magenta] /DeviceCMYK 11 0 R] >>",
            {{10, "stream:/FunctionType 4 /Domain [0 1] /Range [0 1 0 1 0 1 0 1]|{ 0 exch 0 0 }"},
             {11, "stream:/FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1 0 1]|{ add 0 exch 0 0 }"}}));
        EXPECT_EQ(job.lastError(), "");
        const size_t fill = trace.rfind("\nfill\n");
        ASSERT_NE(fill, std::string::npos) << trace;
        const size_t colour = trace.rfind("setcolour", fill);
        ASSERT_NE(colour, std::string::npos) << trace;
        const std::string line = trace.substr(colour, trace.find('\n', colour) - colour);
        EXPECT_NE(line.find(std::string(c.painted) + " "), std::string::npos) << line << "\n" << trace;
    }
}

namespace {

// The fill and stroke records of the running content as the colour operators
// left them, written out at each marked-content point ("MP").
std::string describeRecord(VmContext* ctx, const ColourRecord& r) {
    char head[64];
    std::snprintf(head, sizeof head, "fam=0x%x prof=%d ", r.family, r.profileIndex);
    std::string out = head;
    VmValue space = r.space;
    if (vmIsType(space, VT_ARRAY) && vmObj(space)->length > 0) {
        out += "[";
        space = objArrayGet(vmArr(space), 0);
    }
    if (vmIsName(space)) out.append(nameText(vmLiteral(space)), nameLength(vmLiteral(space)));
    if (vmIsType(r.space, VT_ARRAY)) out += " ...]";
    auto number = [&](float v) {
        char b[24];
        std::snprintf(b, sizeof b, " %g", v);
        out += b;
    };
    if (r.family & FAM_PATTERN) {
        out += r.pattern == VM_NULL ? " no-instance" : " instance";
    } else if (r.family & FAM_INDEXED) {
        out += " index " + std::to_string(r.index);
    } else if (r.family & FAM_DEVICEN) {
        out += " tints";
        for (int i = 0; i < r.colorantCount && r.tints; ++i) number(r.tints[i]);
    } else if (r.family & FAM_SEPARATION) {
        out += " tint";
        number(r.tint);
    } else {
        for (int i = 0; i < int(r.family & FAM_COUNT) && i < 4; ++i) number(r.components[i]);
    }
    (void)ctx;
    return out;
}

struct Probed {
    std::string error;
    std::vector<std::string> fill, stroke;
    std::vector<VmValue> fillSpaces, strokeSpaces;  // the records' space objects at each point
    int colours = 0;  // colours the devices got
    Profiles profiles;
};
Probed* gProbed = nullptr;

Probed probe(const std::string& content, const std::string& resources,
             const std::vector<std::pair<int, std::string>>& objects, int32_t answer = 7) {
    Probed p;
    p.profiles.answer = answer;
    gProbed = &p;
    gProfiles = &p.profiles;
    PdfJob job;
    job.answer = [](PdfJob* j, int code, void* block, size_t size) -> int {
        if (code == 0x10981 && size == 12) static_cast<uint32_t*>(block)[0] |= 1;
        if (code == 0x10902) {
            if (PdfContentState* cs = pdfCurrentState(j->ctx())) {
                gProbed->fill.push_back(describeRecord(j->ctx(), cs->gs.fill.record));
                gProbed->fillSpaces.push_back(cs->gs.fill.record.space);
                gProbed->strokeSpaces.push_back(cs->gs.stroke.record.space);
                gProbed->stroke.push_back(describeRecord(j->ctx(), cs->gs.stroke.record));
            }
            return 0;
        }
        return answerProfiles(j, code, block, size);
    };
    const std::string trace = job.runPage(onePage(content, resources, objects));
    p.error = job.lastError();
    p.colours = pdftest::count(trace, "setcolour ");
    gProbed = nullptr;
    gProfiles = nullptr;
    return p;
}

const char kProbeSpaces[] =
    "/ColorSpace << /C [/ICCBased 10 0 R] /S [/Separation /Spot /DeviceCMYK 11 0 R] "
    "/I [/Indexed /DeviceRGB 2 <ff0000 00ff00 0000ff>] /N [/DeviceN [/Spot /Other] /DeviceCMYK 12 0 R] "
    "/Cal [/CalGray << /WhitePoint [0.9505 1 1.089] >>] /P [/Pattern /DeviceRGB] /Ia [/I /DeviceRGB 1 <ff000000ff00>] >> "
    "/Pattern << /Dots 13 0 R >>";
const std::vector<std::pair<int, std::string>> kProbeObjects = {
    {10, "stream:/N 3|profile-bytes"},
    {11, "stream:/FunctionType 4 /Domain [0 1] /Range [0 1 0 1 0 1 0 1]|{ 0 exch 0 0 }"},
    {12, "stream:/FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1 0 1]|{ add 0 exch 0 0 }"},
    {13, "stream:/PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 4 4] /XStep 4 /YStep 4 /Resources << >>|"
         "0 0 2 2 re f"}};

}  // namespace

// The colour operators set up the content's two colour records the way the
// graphics state's current colour is laid out: family word, profile number,
// space and the values setcolor makes of the operands, each record on its own.
TEST(PdfColour, TheColourOperatorsSetUpTheFillAndStrokeRecords) {
    const char* const kBlack = "fam=0x1 prof=-1 DeviceGray 0";
    const struct {
        const char* content;
        const char* fill;
        const char* stroke;
    } cases[] = {
        {"0.5 g", "fam=0x1 prof=-1 DeviceGray 0.5", kBlack},
        {"0 1 0 RG", kBlack, "fam=0x3 prof=-1 DeviceRGB 0 1 0"},
        {"0.1 0.2 0.3 0.4 k", "fam=0x4 prof=-1 DeviceCMYK 0.1 0.2 0.3 0.4", kBlack},
        // An ICC space: the profile's number, its alternate, zeros for a start.
        {"/C cs", "fam=0x3 prof=7 DeviceRGB 0 0 0", kBlack},
        {"/C CS 0.2 0.4 0.6 SC", kBlack, "fam=0x3 prof=7 DeviceRGB 0.2 0.4 0.6"},
        // A Separation starts at full tint; its tint transform's result is the record's too.
        {"/S cs", "fam=0x104 prof=-1 [Separation ...] tint 1", kBlack},
        {"/S cs 0.25 scn", "fam=0x104 prof=-1 [Separation ...] tint 0.25", kBlack},
        {"/I cs 2 sc", "fam=0x203 prof=-1 [Indexed ...] index 2", kBlack},
        {"/N cs 0.2 0.8 scn", "fam=0x404 prof=-1 [DeviceN ...] tints 0.2 0.8", kBlack},
        {"/Cal cs 0.5 sc", "fam=0x81 prof=-1 [CIEBasedA ...] 0.5", kBlack},
        // The abbreviated family of an inline image's Indexed space is Indexed here too.
        {"/Ia cs 1 sc", "fam=0x203 prof=-1 [Indexed ...] index 1", kBlack},
        // A pattern colour gets its instance where it is painted.
        {"/P cs 1 0 0 /Dots scn", "fam=0x803 prof=-1 [Pattern ...] no-instance", kBlack},
        {"/P cs 1 0 0 /Dots scn 0 0 4 4 re f", "fam=0x803 prof=-1 [Pattern ...] instance", kBlack},
        // Another scn: the instance painted before is not the new colour's.
        {"/P cs 1 0 0 /Dots scn 0 0 4 4 re f 0 1 0 /Dots scn", "fam=0x803 prof=-1 [Pattern ...] no-instance", kBlack},
        // q and Q save and restore both records.
        {"0.5 g 1 0 0 RG q 1 g 0 G Q", "fam=0x1 prof=-1 DeviceGray 0.5", "fam=0x3 prof=-1 DeviceRGB 1 0 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const Probed p = probe(std::string(c.content) + " /Here MP", kProbeSpaces, kProbeObjects);
        EXPECT_EQ(p.error, "");
        ASSERT_EQ(p.fill.size(), 1u);
        EXPECT_EQ(p.fill[0], c.fill);
        EXPECT_EQ(p.stroke[0], c.stroke);
    }
    // The device-colour operators take the default space of their family.
    const Probed d = probe("1 0 0 rg /Here MP", "/ColorSpace << /DefaultRGB [/ICCBased 10 0 R] >>", kProbeObjects);
    ASSERT_EQ(d.fill.size(), 1u);
    EXPECT_EQ(d.fill[0], "fam=0x3 prof=7 DeviceRGB 1 0 0");
    // A component that is no number.
    EXPECT_EQ(probe("/N cs /x 0.5 scn", kProbeSpaces, kProbeObjects).error, "/typecheck");
}

// A colour reaches the devices when it differs from the one they have: a
// stroke in the colour of the fill before it is not sent again, nor is a
// fill after a restore that brought back the colour already there.
TEST(PdfColour, AColourTheDevicesHaveIsNotSentAgain) {
    const struct {
        const char* content;
        int colours;
    } cases[] = {
        {"0 0 1 rg 0 0 1 RG 0 0 5 5 re B", 1},
        {"0 0 1 rg 1 0 0 RG 0 0 5 5 re B", 2},
        {"0 0 1 rg 0 0 5 5 re f 0 0 1 rg 0 0 5 5 re f", 1},
        {"/C cs 0.1 0.2 0.3 sc /C CS 0.1 0.2 0.3 SC 0 0 5 5 re B", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const Probed p = probe(c.content, kProbeSpaces, kProbeObjects);
        EXPECT_EQ(p.error, "");
        // The restore at the page's end sends the page's first colour back.
        EXPECT_EQ(p.colours, c.colours + 1);
    }
}

// A form run through execform paints in the colour it inherits: the colour
// installed for it carries the inherited mark, and the devices hear of it
// (control 0x1098C) until the form sets a colour of its own.
TEST(PdfColour, AnInheritedColourIsReportedUntilTheFormSetsItsOwn) {
    const auto marks = [](const std::string& form) {
        PdfJob job;
        job.run("<< /DisablePDFFormCache false >> setuserparams");
        job.runPage(onePage("1 0 0 rg /Fm Do", "/XObject << /Fm 10 0 R >>",
                            {{10, "stream:/Type /XObject /Subtype /Form /BBox [0 0 20 20]|" + form}}));
        EXPECT_EQ(job.lastError(), "") << form;
        return pdftest::count(job.controls, "1098c");
    };
    EXPECT_EQ(marks("0 0 5 5 re f"), 1);
    EXPECT_EQ(marks("0 0 5 5 re f 0 0 5 5 re f"), 2);
    EXPECT_EQ(marks("0 g 0 0 5 5 re f"), 0);
    EXPECT_EQ(marks("0 0 5 5 re f 0 g 0 0 5 5 re f"), 1);
}

// A named colour space is converted once for the content's resources: each
// further cs or CS of the name takes the same space (a Separation's tint
// transform is not made into a procedure again, nor an ICC profile looked up).
TEST(PdfColour, ANamedSpaceIsConvertedOncePerResourceSet) {
    for (const char* name : {"/S", "/C", "/Cal", "/N", "/I"}) {
        SCOPED_TRACE(name);
        const Probed p = probe(std::string(name) + " CS " + name + " cs /Here MP", kProbeSpaces, kProbeObjects);
        EXPECT_EQ(p.error, "");
        ASSERT_EQ(p.fillSpaces.size(), 1u);
        EXPECT_EQ(p.fillSpaces[0], p.strokeSpaces[0]);
    }
}

// An Indexed lookup stream is read for the colours its high value gives: data
// that fail after them still make the table under RepairBrokenPDF; without
// repair, and when the fault comes before the last colour, the read fails.
TEST(PdfColour, AnIndexedLookupStreamIsReadForTheColoursItHolds) {
    const struct {
        const char* data;
        bool repair;
        const char* error;
    } cases[] = {
        {"ff000000ff000000ff>", false, ""},
        {"ff000000ff000000ffzz>", true, ""},
        {"ff000000ff000000ffzz>", false, "/ioerror"},
        {"ff000000ffzz>", true, "/ioerror"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.data) + (c.repair ? " with repair" : ""));
        PdfJob job;
        if (c.repair) job.run("<< /RepairBrokenPDF true >> setuserparams");
        job.runPage(onePage("/I cs 2 sc 0 0 5 5 re f", "/ColorSpace << /I [/Indexed /DeviceRGB 2 10 0 R] >>",
                            {{10, std::string("stream:/Filter /ASCIIHexDecode|") + c.data}}));
        EXPECT_EQ(job.lastError(), c.error);
    }
}

// Simulated overprint of a fill and stroke painted together: two overprinting
// blacks paint in overprint mode 0 with their cyan, magenta and yellow knocked
// out, and the mode comes back after the operator; a fill or stroke that
// changes no channel is left out.
TEST(PdfColour, SimulatedOverprintOfFillAndStrokeTogether) {
    const struct {
        const char* name;
        const char* content;
        bool simulate;
        int fills, strokes;  // painted
        const char* during;  // the overprint line before the first paint
    } cases[] = {
        {"two blacks", "/OP gs 0 0 0 1 k 0 0 0 1 K 0 0 5 5 re B", true, 1, 1, "fill=1 mode=0"},
        {"two blacks, not simulated", "/OP gs 0 0 0 1 k 0 0 0 1 K 0 0 5 5 re B", false, 1, 1, "fill=1 mode=1"},
        {"a gray fill and a black stroke", "/OP gs 0.5 g 0 0 0 1 K 0 0 5 5 re B", true, 1, 1, "fill=1 mode=0"},
        {"a black fill and a stroke of no colorant", "/OP gs 0 0 0 1 k /N CS 1 SCN 0 0 5 5 re B", true, 1, 0,
         "fill=1 mode=1"},
        {"a fill of no colorant and a black stroke", "/OP gs /N cs 1 scn 0 0 0 1 K 0 0 5 5 re B", true, 0, 1,
         "fill=1 mode=1"},
        {"a fill of no colorant alone", "/OP gs /N cs 1 scn 0 0 5 5 re f", true, 0, 0, "fill=1 mode=1"},
        {"a fill of no colorant, not simulated", "/OP gs /N cs 1 scn 0 0 5 5 re f", false, 1, 0, "fill=1 mode=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PdfJob job;
        job.run(std::string("<< /SimulateOverprint ") + (c.simulate ? "true" : "false") + " >> setuserparams");
        const std::string trace =
            job.runPage(onePage(std::string(c.content) + " 0 0 0 1 k 0 0 1 1 re f",
                                "/ExtGState << /OP << /OP true /op true /OPM 1 >> >> "
                                "/ColorSpace << /N [/Separation /None /DeviceCMYK 10 0 R] >>",
                                {{10, "stream:/FunctionType 4 /Domain [0 1] /Range [0 1 0 1 0 1 0 1]|{ 0 0 0 4 -1 roll }"}}));
        EXPECT_EQ(job.lastError(), "");
        // The last fill is the check after the operator: the mode is 1 again.
        const size_t last = trace.rfind("\nfill\n");
        ASSERT_NE(last, std::string::npos) << trace;
        const size_t after = trace.rfind("setoverprint", last);
        ASSERT_NE(after, std::string::npos) << trace;
        EXPECT_NE(trace.find("mode=1", after), std::string::npos) << trace;
        const std::string paint = trace.substr(0, trace.rfind("setpath", last));
        EXPECT_EQ(pdftest::count(paint, "\nfill\n"), c.fills) << paint;
        EXPECT_EQ(pdftest::count(paint, "\nstroke "), c.strokes) << paint;
        const size_t painted = std::min(paint.find("\nfill\n"), paint.find("\nstroke "));
        const size_t first = paint.rfind("setoverprint", painted);
        ASSERT_NE(first, std::string::npos) << paint;
        EXPECT_NE(paint.substr(first, paint.find('\n', first) - first).find(c.during), std::string::npos) << paint;
    }
}

// A shading carries the number the devices took its ICC profile under, and
// its pattern colour paints under that profile; a shading without a space
// is undefined.
TEST(PdfColour, AShadingCarriesItsProfileNumber) {
    const std::vector<std::pair<int, std::string>> objects = {
        {10, "stream:/N 3|profile-bytes"},
        {11, "<< /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /C /Coords [0 0 5 0] "
             "/Function << /FunctionType 2 /Domain [0 1] /C0 [0 0 0] /C1 [1 1 1] /N 1 >> >> >>"},
        {12, "<< /PatternType 2 /Shading << /ShadingType 2 /Coords [0 0 5 0] "
             "/Function << /FunctionType 2 /Domain [0 1] /C0 [0 0 0] /C1 [1 1 1] /N 1 >> >> >>"},
    };
    Ran r;
    r.profiles.answer = 7;
    gProfiles = &r.profiles;
    PdfJob job;
    // The colour of the fill, as the devices get it before painting.
    job.answer = [](PdfJob* j, int code, void* block, size_t size) -> int {
        if (code == 0x10801) gProfiles->profileIndex = gsCurrent(j->ctx())->colour.profileIndex;
        return code == 0x36 ? 0 : answerProfiles(j, code, block, size);
    };
    r.trace = job.runPage(onePage("/Pattern cs /P scn 0 0 5 5 re f", "/ColorSpace << /C [/ICCBased 10 0 R] >> "
                                  "/Pattern << /P 11 0 R /N 12 0 R >>", objects));
    EXPECT_EQ(job.lastError(), "") << job.messages();
    EXPECT_EQ(r.profiles.handed, 1);
    EXPECT_EQ(r.profiles.profileIndex, 7) << r.trace;
    PdfJob none;
    none.runPage(onePage("/Pattern cs /N scn 0 0 5 5 re f", "/Pattern << /P 11 0 R /N 12 0 R >>", objects));
    EXPECT_EQ(none.lastError(), "/undefined") << none.messages();
    gProfiles = nullptr;
}

// Under overprint simulation the devices hear of each paint colour before it
// paints (control 0x10A0F: the record and a byte 1), once while it stays the
// current colour; a pattern colour is not announced.
TEST(PdfOverprintNotice, PaintColoursAreAnnouncedOnceUnderSimulation) {
    const std::string notice = "control 0x10a0f size=" + std::to_string(sizeof(ColourRecord) + 8) + "\n";
    const struct {
        const char* name;
        const char* content;
        bool simulate;
        int notices;
    } cases[] = {
        {"one colour, two fills", "1 0 0 0 k 0 0 5 5 re f 0 0 6 6 re f", true, 1},
        {"two colours", "1 0 0 0 k 0 0 5 5 re f 0 1 0 0 k 0 0 6 6 re f", true, 2},
        {"fill and stroke", "1 0 0 0 k 0 1 0 0 K 0 0 5 5 re B", true, 2},
        {"a stroke", "0 0 1 0 K 0 0 m 5 5 l S", true, 1},
        {"not simulated", "1 0 0 0 k 0 0 5 5 re f 0 0 0 1 K 0 0 m 5 5 l S", false, 0},
        {"a pattern colour", "/Pattern cs /P scn 0 0 5 5 re f", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PdfJob job;
        job.run(std::string("<< /SimulateOverprint ") + (c.simulate ? "true" : "false") + " >> setuserparams");
        const std::string trace = job.runPage(
            onePage(c.content, "/Pattern << /P 10 0 R >>",
                    {{10, "stream:/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 4 4] /XStep 4 /YStep 4 "
                          "/Resources << >>|0 0 2 2 re f"}}));
        EXPECT_EQ(job.lastError(), "");
        EXPECT_EQ(pdftest::count(trace, notice), c.notices) << trace;
        if (c.notices) {
            const size_t paint = std::min(trace.find("\nfill\n"), trace.find("\nstroke "));
            EXPECT_LT(trace.find(notice), paint) << trace;
        }
    }
}
