// The spot colorant table and the staged capture of equivalents, run by a
// real interpreter over the recording device: the table is compared with what
// setcolor itself makes of tint 1, and the colour record, graphics state and
// device calls are checked after the capture.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "colour.h"
#include "devices.h"
#include "gfxtest.h"
#include "graphics.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"
#include "xlatcolorants.h"

namespace {

ColorantEntry* gTable = nullptr;
int32_t gCount = 0;
int gLast = -1;

// resend _capture: starts the capture for the current colour.
int opCapture(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1) || !vmIsInt(vmArg(ctx, 0))) return E_typecheck;
    const int resend = vmIntOf(vmArg(ctx, 0));
    vmPop(ctx, 1);
    gLast = colorantCaptureEquivalents(ctx, &gTable, &gCount, &gsCurrent(ctx)->colour, 0, resend, devHead(ctx));
    return gLast == VM_PUSHED ? VM_PUSHED : gLast;
}

// name amounts _define: the custom-colour request.
int opDefine(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    const int e = colorantDefineCustomColour(ctx, &gTable, &gCount, vmArg(ctx, 1), vmArg(ctx, 0));
    if (e) return e;
    vmPop(ctx, 2);
    return 0;
}

struct Values {
    uint16_t v[4];
    bool operator==(const Values& o) const { return std::memcmp(v, o.v, sizeof v) == 0; }
};
std::ostream& operator<<(std::ostream& os, const Values& x) {
    return os << x.v[0] << " " << x.v[1] << " " << x.v[2] << " " << x.v[3];
}

class Colorants : public ::testing::Test {
protected:
    Colorants() : job(0, 7) {
        vmDefineHostOperator(ctx(), "_capture", opCapture, 0);
        vmDefineHostOperator(ctx(), "_define", opDefine, 0);
        gLast = -1;
    }
    ~Colorants() override { colorantTableFree(ctx(), &gTable, &gCount); }
    VmContext* ctx() { return job.ctx(); }
    VmValue name(const char* s) { return nameFromCString(ctx(), s); }
    Values get(const char* n) {
        Values x{};
        EXPECT_EQ(colorantTableGet(ctx(), gTable, gCount, name(n), x.v), 0) << n;
        return x;
    }
    Values currentDeviceValues() {
        Values x;
        std::memcpy(x.v, job.gs()->colour.deviceValues + DV_CYAN, sizeof x.v);
        return x;
    }
    void run(const std::string& code) {
        job.run(code);
        EXPECT_EQ(job.lastError(), "") << code;
    }
    gfxtest::TraceJob job;
};

const char* kSpot = "[/Separation /Spot /DeviceCMYK {dup 0.5 mul 0.25 0}]";

TEST_F(Colorants, CustomColourAmountsAreStoredInvertedAndReadBack) {
    run("/Spot [0 0 0 1] _define (Other) [0.5 0.25 1 0] _define");
    EXPECT_EQ(get("Spot"), (Values{{65534, 65534, 65534, 0}}));
    EXPECT_EQ(get("Other"), (Values{{32767, 49151, 0, 65534}}));
    // Bad amounts are refused and leave the table as it was.
    job.run("/Bad [0 0 2 0] _define");
    EXPECT_EQ(job.lastError(), "rangecheck");
    job.run("/Bad [0 0 0] _define");
    EXPECT_EQ(job.lastError(), "typecheck");
    EXPECT_EQ(gCount, 2);
}

TEST_F(Colorants, OneEntryPerNameWhateverItsForm) {
    const VmValue sys = nameSystem(ctx(), SN_Colorants);
    ASSERT_EQ(colorantTableIsNew(ctx(), gTable, gCount, sys), kColorantNoEquivalent);
    ASSERT_EQ(colorantTableAdd(ctx(), &gTable, &gCount, sys), 0);
    job.run("(Colorants)");
    const VmValue text = vmArg(ctx(), 0);
    EXPECT_EQ(colorantTableIsNew(ctx(), gTable, gCount, sys), 0);
    EXPECT_EQ(colorantTableIsNew(ctx(), gTable, gCount, name("Colorants")), 0);
    EXPECT_EQ(colorantTableIsNew(ctx(), gTable, gCount, text), 0);
    const uint16_t v[4] = {1, 2, 3, 4};
    EXPECT_EQ(colorantTableNote(ctx(), &gTable, &gCount, text, v), 0);
    EXPECT_EQ(gCount, 1);
    EXPECT_EQ(get("Colorants"), (Values{{1, 2, 3, 4}}));
    job.job().clearStack();
    // A string entry is held by its own reference: the table outlives the operand.
    job.run("(Kept) [0 0 0 1] _define");
    EXPECT_EQ(get("Kept"), (Values{{65534, 65534, 65534, 0}}));
    ColorantEntry* copy = colorantTableCopy(ctx(), gTable, gCount);
    ASSERT_NE(copy, nullptr);
    uint16_t out[4];
    EXPECT_EQ(colorantTableGet(ctx(), copy, gCount, name("Kept"), out), 0);
    int32_t n = gCount;
    colorantTableFree(ctx(), &copy, &n);
    EXPECT_EQ(n, 0);
}

TEST_F(Colorants, ProcessUnknownAndUnsetNamesHaveNoEquivalent) {
    ASSERT_EQ(colorantTableAdd(ctx(), &gTable, &gCount, name("Unset")), 0);
    const uint16_t v[4] = {0, 0, 0, 0};
    const char* names[] = {"Cyan", "Black", "All", "None", "Unknown"};
    for (const char* n : names) {
        uint16_t out[4];
        EXPECT_EQ(colorantTableGet(ctx(), gTable, gCount, name(n), out), kColorantNoEquivalent) << n;
        EXPECT_EQ(colorantTableSet(ctx(), gTable, gCount, name(n), v), kColorantNoEquivalent) << n;
        EXPECT_EQ(colorantTableIsNew(ctx(), gTable, gCount, name(n)),
                  std::strcmp(n, "Unknown") == 0 ? kColorantNoEquivalent : 0)
            << n;
    }
    uint16_t out[4];
    EXPECT_EQ(colorantTableGet(ctx(), gTable, gCount, name("Unset"), out), kColorantNoEquivalent);
    // Noting a process colorant adds nothing.
    EXPECT_EQ(colorantTableNote(ctx(), &gTable, &gCount, name("Magenta"), v), kColorantNoEquivalent);
    EXPECT_EQ(gCount, 1);
}

TEST_F(Colorants, SeparationThroughItsTintTransformGivesWhatSetcolorGives) {
    run(std::string(kSpot) + " setcolorspace 1 setcolor");
    const Values full = currentDeviceValues();
    EXPECT_EQ(full.v[0], 0);
    run("0.3 setcolor 0 _capture");
    EXPECT_EQ(gLast, VM_PUSHED);
    EXPECT_EQ(get("Spot"), full);
    // The current colour is the job's again, not tint 1.
    EXPECT_NEAR(job.gs()->colour.tint, 0.3f, 1e-6);
    // A colorant already in the table pushes nothing.
    run("0 _capture");
    EXPECT_EQ(gLast, 0);
    EXPECT_EQ(gCount, 1);
}

TEST_F(Colorants, IndexedOverSeparationCapturesItsBase) {
    run(std::string(kSpot) + " setcolorspace 1 setcolor");
    const Values full = currentDeviceValues();
    run(std::string("[/Indexed ") + kSpot + " 1 <00ff>] setcolorspace 0 setcolor 0 _capture");
    EXPECT_EQ(gLast, VM_PUSHED);
    EXPECT_EQ(get("Spot"), full);
}

TEST_F(Colorants, DeviceNOfProcessColorantsOnlyPushesNothing) {
    run("[/DeviceN [/Cyan /Magenta] /DeviceCMYK {0 0}] setcolorspace 0 _capture");
    EXPECT_EQ(gLast, 0);
    EXPECT_EQ(gCount, 0);
}

TEST_F(Colorants, DeviceNComponentsOneAtATime) {
    struct Case {
        const char* space;
        const char* colour;
        const char* component;
        bool fromCurrent;  // the colour's own device values
        Values expected;
    };
    const Case cases[] = {
        // No attributes: the tint transform with 1 for the component, 0 for the others.
        {"[/DeviceN [/A /B] /DeviceCMYK {0 0}]", "0.2 0.4", "A", false, {{0, 65534, 65534, 65534}}},
        {"[/DeviceN [/A /B] /DeviceCMYK {0 0}]", "0.2 0.4", "B", false, {{65534, 0, 65534, 65534}}},
        // Attributes without Colorants: C, M, Y, K are pure inks, others keep the colour's values.
        {"[/DeviceN [/C /Y /S] /DeviceCMYK {pop 0} << >>]", "0.5 0.5 0.5", "C", false, {{0, 65534, 65534, 65534}}},
        {"[/DeviceN [/C /Y /S] /DeviceCMYK {pop 0} << >>]", "0.5 0.5 0.5", "Y", false, {{65534, 65534, 0, 65534}}},
        {"[/DeviceN [/C /Y /S] /DeviceCMYK {pop 0} << >>]", "0.5 0.5 0.5", "S", true, {}},
        // A Colorants Separation gives its own equivalent; a name it lacks keeps the colour's values.
        {"[/DeviceN [/P /Q] /DeviceCMYK {0 0} << /Colorants << /P [/Separation /P /DeviceCMYK {0 0 0 4 -1 roll}] >> >>]",
         "0.5 0.25", "P", false, {{65534, 65534, 65534, 0}}},
        {"[/DeviceN [/P /Q] /DeviceCMYK {0 0} << /Colorants << /P [/Separation /P /DeviceCMYK {0 0 0 4 -1 roll}] >> >>]",
         "0.5 0.25", "Q", true, {}},
    };
    for (const Case& k : cases) {
        colorantTableFree(ctx(), &gTable, &gCount);
        run(std::string(k.space) + " setcolorspace " + k.colour + " setcolor");
        const Values before = currentDeviceValues();
        const ColourRecord& c = job.gs()->colour;
        const std::vector<VmValue> names(c.names, c.names + c.colorantCount);
        const std::vector<float> tints(c.tints, c.tints + c.colorantCount);
        run("0 _capture");
        EXPECT_EQ(gLast, VM_PUSHED) << k.space;
        EXPECT_EQ(get(k.component), k.fromCurrent ? before : k.expected) << k.space << " " << k.component;
        // The colour record's component arrays hold what they held.
        ASSERT_EQ(c.colorantCount, names.size()) << k.space;
        EXPECT_EQ(std::vector<VmValue>(c.names, c.names + c.colorantCount), names) << k.space;
        EXPECT_EQ(std::vector<float>(c.tints, c.tints + c.colorantCount), tints) << k.space;
        EXPECT_EQ(currentDeviceValues(), before) << k.space;
    }
}

TEST_F(Colorants, StateIsRestoredAndTheColourResentOnlyWhenAsked) {
    run(std::string(kSpot) + " setcolorspace 0.5 setcolor");
    GsState* gs = job.gs();
    void* saved = gs->saved;
    ColourRecord before = gs->colour;
    // The tint transform changes the graphics state; the capture must not keep it.
    run("[/Separation /Wide /DeviceCMYK {3 setlinewidth dup dup dup}] setcolorspace 0.5 setcolor "
        "1 setlinewidth");
    before = gs->colour;
    std::string trace = job.run("0 _capture");
    EXPECT_EQ(gLast, VM_PUSHED);
    EXPECT_EQ(trace.find("setcolour"), std::string::npos) << trace;
    EXPECT_EQ(gs->saved, saved);
    EXPECT_EQ(job.eval("currentlinewidth"), "1.0");
    EXPECT_EQ(colorantWorkingByte(&gs->colour), 0);
    EXPECT_EQ(gs->colour.space, before.space);
    EXPECT_EQ(gs->colour.family, before.family);
    EXPECT_EQ(std::memcmp(gs->colour.deviceValues, before.deviceValues, sizeof before.deviceValues), 0);
    // With the resend flag the colour goes down the chain once more, after the values are stored.
    run("[/Separation /Other /DeviceCMYK {dup dup dup}] setcolorspace 0.5 setcolor");
    trace = job.run("1 _capture");
    EXPECT_NE(trace.find("setcolour 0"), std::string::npos) << trace;
    EXPECT_NE(trace.find("colorant=Other"), std::string::npos) << trace;
    EXPECT_EQ(get("Other"), (Values{{0, 0, 0, 0}}));
}

TEST_F(Colorants, ATintTransformErrorEndsTheCaptureAndUndoesItsWork) {
    run("/fail false def [/Separation /Bad /DeviceCMYK {fail {_nosuchoperator} if dup dup dup}] setcolorspace "
        "0.5 setcolor");
    GsState* gs = job.gs();
    void* saved = gs->saved;
    job.run("/fail true def 0 _capture");
    EXPECT_EQ(job.lastError(), "undefined");
    EXPECT_EQ(gs->saved, saved);
    EXPECT_EQ(colorantWorkingByte(&gs->colour), 0);
    // The entry was made but has no values, and counts as known.
    uint16_t out[4];
    EXPECT_EQ(colorantTableGet(ctx(), gTable, gCount, name("Bad"), out), kColorantNoEquivalent);
    run("/fail false def 0 _capture");
    EXPECT_EQ(gLast, 0);
}

TEST_F(Colorants, KindOneDoesNothing) {
    run(std::string(kSpot) + " setcolorspace");
    EXPECT_EQ(colorantCaptureEquivalents(ctx(), &gTable, &gCount, &job.gs()->colour, 1, 0, devHead(ctx())), 0);
    EXPECT_EQ(gCount, 0);
}

}  // namespace
