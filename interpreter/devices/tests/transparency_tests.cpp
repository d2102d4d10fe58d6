// The transparency devices over the recording device: installation, the
// environment switches, the tile grid, the colorant query and the control
// codes, and what the back end records into the compositor.
#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "colour.h"
#include "blendpaint.h"
#include "devtransparency.h"
#include "forms.h"
#include "gfxtest.h"
#include "glyphruns.h"
#include "graphics.h"
#include "iccmodule.h"
#include "pagedevice.h"
#include "transdevcomp.h"
#include "transparency.h"
#include "vmcore.h"
#include "vmnames.h"

// The compositor's conversion request is read by the colour-management
// device as its own request record, which refuses a shorter block: the two
// layouts are one.
static_assert(sizeof(ChainConvertRequest) == sizeof(iccRequest));
static_assert(offsetof(ChainConvertRequest, sourceSamples) == offsetof(iccRequest, inSamples));
static_assert(offsetof(ChainConvertRequest, destinationIndex) == offsetof(iccRequest, outProfile));
static_assert(offsetof(ChainConvertRequest, destinationSamples) == offsetof(iccRequest, outSamples));
static_assert(offsetof(ChainConvertRequest, destinationBits) == offsetof(iccRequest, outBits));
static_assert(offsetof(ChainConvertRequest, flags) == offsetof(iccRequest, flags));
static_assert(offsetof(ChainConvertRequest, pixelCount) == offsetof(iccRequest, count));

namespace {

gfxtest::TraceJob* gJob = nullptr;
float gPage[2] = {200, 200};
float gRes = 72;

// The recorder as an output device of the page size and resolution asked for.
VmValue pageCtor(VmContext* ctx, const char*) {
    DevRecordOptions ro = gJob->options;
    ro.flags |= DEV_PAGE;
    devRecordSetOptions(ctx, &ro);
    if (int e = devSetBase(ctx, devFindDescriptor(ctx, "@record"))) return VmValue(e);
    return pageNewDevice(ctx, gPage[0], gPage[1], gRes, gRes, 7, 4);
}

// Stands for the display list: the node the back end goes below.
DeviceDescriptor makeSink() {
    DeviceDescriptor d{};
    d.name = "@testsink";
    d.flags = DEV_IMAGE_SINK;
    return d;
}
const DeviceDescriptor kSink = makeSink();
// A display list that keeps its clip paths as paths until they are played.
const DeviceDescriptor kClipKeepingSink = [] {
    DeviceDescriptor d = makeSink();
    d.name = "@testclipsink";
    d.flags |= DEV_OWN_CLIPS;
    return d;
}();

class TransparencyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static const bool once = (gfxtest::registerOnce(), formsRegister(), true);  // makepattern
        (void)once;
        transparencyDevicesRegister();
        pageRegisterOutputDevice("trpage", pageCtor);
    }
    void SetUp() override { start(); }
    void TearDown() override { stop(); }
    void start(float w = 200, float h = 200, float res = 72) {
        gPage[0] = w;
        gPage[1] = h;
        gRes = res;
        job = new gfxtest::TraceJob();
        gJob = job;
        job->run("<< /OutputDevice (trpage) >> setpagedevice");
        ASSERT_EQ(job->lastError(), "");
    }
    void stop() {
        delete job;
        job = gJob = nullptr;
    }
    VmContext* ctx() { return job->ctx(); }
    // The three devices, below a fake display list when listed is set.
    TransparencyState* install(bool listed, const DeviceDescriptor* sink = &kSink) {
        if (listed) {
            EXPECT_EQ(devPush(ctx(), sink), 0);
        }
        EXPECT_EQ(trInstallDevices(ctx()), 0);
        return trFindState(ctx());
    }
    DeviceNode* node(const char* name) {
        for (DeviceNode* n = devHead(ctx()); n; n = n->next)
            if (n->desc && std::strcmp(n->desc->name, name) == 0) return n;
        return nullptr;
    }
    int count(const char* name) {
        int k = 0;
        for (DeviceNode* n = devHead(ctx()); n; n = n->next)
            if (n->desc && std::strcmp(n->desc->name, name) == 0) ++k;
        return k;
    }
    // The back end alone over the recorder, as the display list replays a band into it.
    TransparencyState* recording(const int32_t band[4] = nullptr, const DeviceDescriptor* sink = &kSink) {
        TransparencyState* st = install(true, sink);
        EXPECT_NE(st, nullptr);
        EXPECT_EQ(devPop(ctx()), 0);  // the fronts
        EXPECT_EQ(devPop(ctx()), 0);
        EXPECT_EQ(devForwardBeginPage(ctx(), devHead(ctx())), 0);
        static const int32_t whole[4] = {0, 0, 200, 200};
        EXPECT_EQ(trSetBandRegion(ctx(), st, band ? band : whole), 0);
        return st;
    }
    int params(float fill, float stroke = -1, int knockout = 0, int blend = 0) {
        TransparencyParams p{};
        p.fillAlpha = fill;
        p.strokeAlpha = stroke < 0 ? fill : stroke;
        p.textKnockout = uint8_t(knockout);
        p.blendMode = blend;
        return devControl(ctx(), 0x14001, &p, sizeof p);
    }
    static int objects(const TransparencyState* st) {
        int k = 0;
        for (const TransparencyGroup* g = st->groups; g; g = g->pageNext) k += g->objectCount;
        return k;
    }
    static std::vector<const TransparencyObject*> list(const TransparencyState* st) {
        std::vector<const TransparencyObject*> v;
        for (const TransparencyObject* o = st->currentGroup ? st->currentGroup->objects : nullptr; o; o = o->next)
            v.push_back(o);
        return v;
    }
    gfxtest::TraceJob* job = nullptr;
};

// ---- Installation and the back end's open ------------------------------------------------

TEST_F(TransparencyTest, FragmentMapThresholdAndImageMaskLayersFromTheEnvironment) {
    struct Case {
        const char* var;
        const char* value;  // null: unset
        int32_t threshold;
        uint32_t bit3;
    };
    const Case cases[] = {
        {"Q_FRAGMAP_THRESH", nullptr, 750, 0}, {"Q_FRAGMAP_THRESH", "0", 0, 0},
        {"Q_FRAGMAP_THRESH", "-1", -1, 0},     {"Q_FRAGMAP_THRESH", "abc", 0, 0},
        {"Q_RENDER_GENERAL_IMAGEMASK_LAYERS", "0", 750, 0},
        {"Q_RENDER_GENERAL_IMAGEMASK_LAYERS", "text", 750, 0},
        {"Q_RENDER_GENERAL_IMAGEMASK_LAYERS", "1", 750, 8},
    };
    for (const Case& c : cases) {
        stop();
        unsetenv("Q_FRAGMAP_THRESH");
        unsetenv("Q_RENDER_GENERAL_IMAGEMASK_LAYERS");
        if (c.value) setenv(c.var, c.value, 1);
        start();
        TransparencyState* st = install(false);
        unsetenv(c.var);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->fragmentMapThreshold, c.threshold) << c.var << "=" << (c.value ? c.value : "(unset)");
        EXPECT_EQ(st->flags & 8, c.bit3) << c.var << "=" << (c.value ? c.value : "(unset)");
    }
}

// The front tells the engine's front analysis of a group (a knockout one
// counted on its own) only for a page recorded for bands; in direct mode the
// back end's groups are the page's, and tile areas paint whole groups.
TEST_F(TransparencyTest, TheFrontAnalysesGroupsOnlyOutsideDirectMode) {
    for (const bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "below a display list" : "direct mode");
        stop();
        start();
        TransparencyState* st = install(listed);
        ASSERT_NE(st, nullptr);
        ASSERT_EQ(st->directMode, listed ? 0 : 1);
        ASSERT_NE(st->engine, nullptr);
        const TransGroup* before = st->engine->frontGroup;
        const int32_t group[3] = {-1, -1, 1};
        ASSERT_EQ(devControl(ctx(), 0x14003, const_cast<int32_t*>(group), sizeof group), 0);
        if (listed) {
            ASSERT_NE(st->engine->frontGroup, before);
            EXPECT_TRUE(st->engine->frontGroup->flags & 1);
            EXPECT_EQ(st->engine->tiles.knockoutDepth, 1);
        } else {
            EXPECT_EQ(st->engine->frontGroup, before);
            EXPECT_EQ(st->engine->tiles.knockoutDepth, 0);
        }
        ASSERT_EQ(devControl(ctx(), 0x14004, nullptr, 0), 0);
        EXPECT_EQ(st->engine->frontGroup, before);
        EXPECT_EQ(st->engine->tiles.knockoutDepth, 0);
    }
}

TEST_F(TransparencyTest, InstallationOrderAndDirectMode) {
    TransparencyState* st = install(false);
    ASSERT_NE(st, nullptr);
    DeviceNode* h = devHead(ctx());
    ASSERT_TRUE(h && h->next && h->next->next);
    EXPECT_STREQ(h->desc->name, "@transparencyfront");
    EXPECT_STREQ(h->next->desc->name, "@transparencyfront2");
    EXPECT_STREQ(h->next->next->desc->name, "@transparency");
    EXPECT_EQ(st->directMode, 1);
    EXPECT_EQ(st->columns, 1);  // direct mode: one column
    EXPECT_TRUE(st->flags & 1);
    ASSERT_NE(st->currentGroup, nullptr);  // the front's restart opened the page group
    EXPECT_EQ(st->currentGroup->kind, 6);

    stop();
    start();
    st = install(true);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->directMode, 0);
    DeviceNode* sink = node("@testsink");
    ASSERT_TRUE(sink && sink->next);
    EXPECT_STREQ(sink->next->desc->name, "@transparency");  // directly below the list
    EXPECT_GT(st->columns, 0);
}

// The colour management below the back end: answers the model queries
// (0x10a03 + i with 50 + i, none for 0x10a05; 0x10a10 with 60, one
// channel) and notes the codes in the order they come.
std::vector<int> gModelQueries;
int modelsControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    struct Answer {
        const uint8_t* bytes;
        int32_t size, index, channels;
    };
    if (code >= 0x10a03 && code <= 0x10a0c && block && size >= sizeof(Answer)) {
        gModelQueries.push_back(code);
        if (code != 0x10a05) static_cast<Answer*>(block)->index = 50 + (code - 0x10a03);
        return 0;
    }
    if (code == 0x10a10 && block && size >= 8) {
        gModelQueries.push_back(code);
        static_cast<int32_t*>(block)[0] = 60;
        static_cast<int32_t*>(block)[1] = 1;
        return 0;
    }
    return devForwardControl(ctx, code, block, size, node->next);
}
const DeviceDescriptor kModels = [] {
    DeviceDescriptor d{};
    d.name = "@testmodels";
    d.control = modelsControl;
    return d;
}();

// The back end's open asks the colour management for its models from the
// top of the chain, mark roles first, and keeps the identifiers: the
// engine's blending roles are those; "OverrideJobBlendSpace" makes the
// final profile's model the page group's.
TEST_F(TransparencyTest, TheOpenAsksTheOutputsColourModelsAndTheEngineTakesThem) {
    const std::vector<int> order = {0x10a06, 0x10a07, 0x10a08, 0x10a09, 0x10a0a, 0x10a0b,
                                    0x10a03, 0x10a04, 0x10a05, 0x10a0c, 0x10a10};
    for (const bool listed : {false, true})
        for (const bool override : {false, true}) {
            SCOPED_TRACE(std::string(listed ? "below a list" : "direct") + (override ? ", override" : ""));
            stop();
            start();
            job->run(override ? "<< /OverrideJobBlendSpace true >> setuserparams"
                              : "<< /OverrideJobBlendSpace false >> setuserparams");
            ASSERT_EQ(job->lastError(), "");
            ASSERT_EQ(devPush(ctx(), &kModels), 0);
            gModelQueries.clear();
            TransparencyState* st = install(listed);
            ASSERT_NE(st, nullptr);
            EXPECT_EQ(gModelQueries, order);
            for (int i = 0; i < 10; ++i) EXPECT_EQ(st->modelIds[i], i == 2 ? -1 : 50 + i) << i;
            EXPECT_EQ(st->modelIds[10], 60);
            EXPECT_EQ(st->pageGroupModel, override ? 1u : st->deviceModel);
            EXPECT_EQ(st->pageGroupComponents, override ? 1 : st->deviceComponents);
            if (!listed) {
                // The front's restart made the engine: its roles are the identifiers kept.
                ASSERT_NE(st->engine, nullptr);
                for (int i = 0; i < 11; ++i) EXPECT_EQ(st->engine->roleIndex[i], st->modelIds[i]) << i;
            }
        }
    job->run("<< /OverrideJobBlendSpace false >> setuserparams");
}

TEST_F(TransparencyTest, AFrontNameResolvingToNullInstallsNone) {
    for (const char* name : {"@transparencyfront", "@transparencyfront2", "@transparency"}) {
        stop();
        start();
        ASSERT_EQ(devRegisterDescriptor(ctx(), name, devFindDescriptor(ctx(), "@null")), 0);
        DeviceNode* before = devHead(ctx());
        EXPECT_EQ(trInstallDevices(ctx()), 0);
        EXPECT_EQ(devHead(ctx()), before) << name;
        EXPECT_EQ(trFindState(ctx()), nullptr) << name;
    }
}

TEST_F(TransparencyTest, CapturesGetTheirOwnFrontsOnlyWhenTheFrontIsNotOnTop) {
    install(true);
    EXPECT_EQ(devControl(ctx(), 0x10001, nullptr, 0), 0);
    EXPECT_EQ(count("@transparencyfront"), 1);  // already the top device
    ASSERT_EQ(devPush(ctx(), devFindDescriptor(ctx(), "@nullfilter")), 0);
    EXPECT_EQ(devControl(ctx(), 0x10003, nullptr, 0), 0);
    EXPECT_EQ(count("@transparencyfront"), 2);
    EXPECT_EQ(count("@transparencyfront2"), 2);
    EXPECT_STREQ(devHead(ctx())->desc->name, "@transparencyfront");
}

// A writer's device below the transparency devices: the process colorants
// are its own, any other colorant it answers 10 to (control 0x10605).
std::string nameString(VmValue v) {
    v = vmLiteral(v);
    return vmIsName(v) ? std::string(nameText(v), nameLength(v)) : std::string();
}
bool processName(const std::string& n) {
    return n == "Cyan" || n == "Magenta" || n == "Yellow" || n == "Black" || n == "Red" || n == "Green" ||
           n == "Blue" || n == "Gray";
}
int gSpotQueries = 0;
int writerControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    if (code == 0x10605 && block) {
        ++gSpotQueries;
        std::string name;
        if (size == sizeof(ColourRecord)) name = nameString(static_cast<const ColourRecord*>(block)->colorantName);
        else if (size >= 2 * sizeof(VmValue) && *static_cast<const int32_t*>(block) == 256)
            name = nameString(static_cast<const VmValue*>(block)[1]);
        else return E_rangecheck;
        return processName(name) ? 0 : VM_NOTHANDLED;
    }
    return devForwardControl(ctx, code, block, size, node->next);
}
const DeviceDescriptor kWriter = [] {
    DeviceDescriptor d{};
    d.name = "@testwriter";
    d.flags = 0x80000;  // writes page content out
    d.control = writerControl;
    return d;
}();

ImageRecord grayRow(const uint8_t* data, int32_t width, int32_t rows);

std::vector<std::string> spotNames(const TransparencyState* st) {
    std::vector<std::string> v;
    for (int32_t i = 0; i < st->spotCount; ++i) v.push_back(nameString(st->spots[i]));
    return v;
}

// With a writer below, the page's spot colours are collected: a Separation
// colorant the writer does not take as its own, a DeviceN colour all of
// whose colorants are such (its spots listed, process ones not), each once;
// image, shading and shading-pattern colours as well. Page end empties the list.
TEST_F(TransparencyTest, AWriterBelowGetsThePagesSpotColoursCollected) {
    ASSERT_EQ(devPush(ctx(), &kWriter), 0);
    TransparencyState* st = install(false);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->spotCollection, 1u);
    using V = std::vector<std::string>;
    struct Case {
        const char* code;
        V want;
    };
    const Case cases[] = {
        {"[/Separation /Spot1 /DeviceGray {}] setcolorspace 0.5 setcolor", {"Spot1"}},
        {"[/Separation /Cyan /DeviceGray {}] setcolorspace 1 setcolor", {"Spot1"}},
        {"[/DeviceN [/Spot2 /Spot1 /Spot3] /DeviceGray {pop pop}] setcolorspace 0.1 0.2 0.3 setcolor",
         {"Spot1", "Spot2", "Spot3"}},
        // Cyan is the writer's own: the colour is no spot colour, Spot4 is not listed.
        {"[/DeviceN [/Cyan /Spot4] /DeviceGray {pop}] setcolorspace 0.1 0.2 setcolor", {"Spot1", "Spot2", "Spot3"}},
        {"[/DeviceN [/None /Spot5] /DeviceGray {pop}] setcolorspace 0.1 0.2 setcolor",
         {"Spot1", "Spot2", "Spot3", "Spot5"}},
    };
    for (const Case& c : cases) {
        job->run(c.code);
        EXPECT_EQ(job->lastError(), "") << c.code;
        EXPECT_EQ(spotNames(st), c.want) << c.code;
    }
    EXPECT_GT(gSpotQueries, 0);
    EXPECT_EQ(devControl(ctx(), 3, nullptr, 0), 0);
    EXPECT_EQ(st->spotCount, 0);
    EXPECT_EQ(st->spots, nullptr);
    // An image's colour, a shading's and a shading pattern's, each on a list
    // emptied after the colour it paints in was set.
    struct Paint {
        const char* space;
        const char* paint;
        V want;
    };
    const Paint paints[] = {
        {"/DeviceGray setcolorspace",
         "<< /ShadingType 2 /ColorSpace [/Separation /Spot8 /DeviceGray {}] /Coords [0 0 100 0] "
         "/Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >> shfill",
         {"Spot8"}},
        {"/Pattern setcolorspace",
         "<< /PatternType 2 /Shading << /ShadingType 2 /ColorSpace [/Separation /Spot9 /DeviceGray {}] "
         "/Coords [0 0 100 0] /Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >> >> "
         "matrix makepattern setcolor",
         {"Spot9"}},
    };
    // An image comes with its colour record (here one the colour preparation left as it was).
    {
        stop();
        start();
        ASSERT_EQ(devPush(ctx(), &kWriter), 0);
        st = install(false);
        ASSERT_NE(st, nullptr);
        VmValue names[2] = {nameFromCString(ctx(), "Black"), nameFromCString(ctx(), "Spot6")};
        ColourRecord colour = gsCurrent(ctx())->colour;
        colour.family = FAM_DEVICEN | 1;
        colour.names = names;
        colour.colorantCount = 2;
        const uint8_t sample = 0x80;
        ImageRecord r = grayRow(&sample, 1, 1);
        r.colour = &colour;
        DeviceNode* front = node("@transparencyfront");
        ASSERT_EQ(front->desc->imageBegin(ctx(), &r, front), 0);
        EXPECT_EQ(spotNames(st), V{"Spot6"});
        ASSERT_EQ(front->desc->imageEnd ? front->desc->imageEnd(ctx(), front) : devForwardImageEnd(ctx(), front), 0);
    }
    for (const Paint& p : paints) {
        stop();
        start();
        ASSERT_EQ(devPush(ctx(), &kWriter), 0);
        st = install(false);
        ASSERT_NE(st, nullptr);
        job->run(p.space);
        spotListReset(ctx(), st);
        job->run(p.paint);
        EXPECT_EQ(job->lastError(), "") << p.paint;
        EXPECT_EQ(spotNames(st), p.want) << p.paint;
    }
}

// The front's image begin answers at once (no continuation "image"): the
// page adapter takes an answer 2 as an image begun, and would end an image
// the devices below then declined and keep the image number they report,
// which is another image's. A declined image is known when the call returns.
const DeviceDescriptor kDecliner = [] {
    DeviceDescriptor d{};
    d.name = "@testdecliner";
    d.imageBegin = [](VmContext*, ImageRecord*, DeviceNode*) { return int(VM_NOTHANDLED); };
    return d;
}();

TEST_F(TransparencyTest, TheFrontsImageBeginAnswersAtOnceWithTheDeclinedMark) {
    TransparencyState* st = install(false);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(devInsertAt(ctx(), &kDecliner, node("@transparency")->next), 0);
    ASSERT_EQ(st->directFill, 1);
    const uint8_t sample = 0x80;
    ImageRecord r = grayRow(&sample, 1, 1);
    DeviceNode* front = node("@transparencyfront");
    VmFrame* base = ctx()->topFrame;
    EXPECT_EQ(front->desc->imageBegin(ctx(), &r, front), 0);
    EXPECT_EQ(ctx()->topFrame, base) << "no frame left for the caller to run";
    EXPECT_EQ(r.declined, 1);
}

// A shading pattern (or an uncoloured tiling one) goes below through the
// continuation "setpattern", which lists its colorants first and holds the
// pattern until then; other spaces go at once.
TEST_F(TransparencyTest, APatternSpaceGoesBelowThroughTheContinuationSetpattern) {
    using V = std::vector<std::string>;
    ASSERT_EQ(devPush(ctx(), &kWriter), 0);
    TransparencyState* st = install(false);
    ASSERT_NE(st, nullptr);
    job->run("/Pattern setcolorspace << /PatternType 2 /Shading << /ShadingType 2 "
             "/ColorSpace [/Separation /Spot10 /DeviceGray {}] /Coords [0 0 100 0] "
             "/Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >> >> matrix makepattern setcolor");
    ASSERT_EQ(job->lastError(), "");
    EXPECT_EQ(spotNames(st), V{"Spot10"}) << "through the interpreter";
    const VmValue pattern = gsCurrent(ctx())->colour.pattern;
    ASSERT_NE(colourPatternInstanceOf(pattern), nullptr);
    DeviceNode* front = node("@transparencyfront");
    for (const bool unwound : {false, true}) {
        spotListReset(ctx(), st);
        VmFrame* base = ctx()->topFrame;
        ASSERT_EQ(front->desc->setColourSpace(ctx(), 0, pattern, front), VM_PUSHED);
        EXPECT_EQ(ctx()->topFrame->name, nameSystem(ctx(), SN_setpattern));
        EXPECT_TRUE(spotNames(st).empty()) << "nothing runs before the continuation";
        if (unwound) {
            vmFrameAbandon(ctx(), ctx()->topFrame);
            vmPopFrame(ctx());
            EXPECT_TRUE(spotNames(st).empty());
        } else {
            ASSERT_EQ(gfxtest::runFramesAbove(ctx(), base), 0);
            EXPECT_EQ(spotNames(st), V{"Spot10"});
        }
        EXPECT_EQ(ctx()->topFrame, base);
    }
    VmFrame* base = ctx()->topFrame;
    EXPECT_NE(front->desc->setColourSpace(ctx(), 0, nameSystem(ctx(), SN_DeviceGray), front), VM_PUSHED);
    EXPECT_EQ(ctx()->topFrame, base);
}

// Without a writer below nothing is collected.
TEST_F(TransparencyTest, WithoutAWriterNoSpotsAreCollected) {
    TransparencyState* st = install(false);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->spotCollection, 0u);
    job->run("[/Separation /Spot1 /DeviceGray {}] setcolorspace 0.5 setcolor");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(st->spotCount, 0);
}

// Control 51: a DeviceN colour may blend as process colours (10) only in a
// CMYK group, with both flag bytes set, as many colorants as the group's
// components and every one of them Cyan, Magenta, Yellow or Black.
TEST_F(TransparencyTest, ADeviceNColourBlendsAsProcessColoursOnlyWhenItIsCmykInACmykGroup) {
    TransparencyState* st = recording();
    ASSERT_NE(st, nullptr);
    ASSERT_NE(st->currentGroup, nullptr);
    TransparencyGroup* g = st->currentGroup;
    const uint32_t model = g->model;
    const int32_t components = g->components;
    struct Case {
        uint32_t model;
        int32_t components;
        std::vector<const char*> names;
        uint8_t missing, allProcess;
        int want;
    };
    const Case cases[] = {
        {4, 4, {"Magenta", "Cyan", "Black", "Yellow"}, 1, 1, VM_NOTHANDLED},
        {0x10004, 4, {"Cyan", "Magenta", "Yellow", "Black"}, 1, 1, VM_NOTHANDLED},
        {4, 4, {"Cyan", "Magenta", "Yellow", "Black"}, 0, 1, 0},  // nothing to convert
        {4, 4, {"Cyan", "Magenta", "Yellow", "Black"}, 1, 0, 0},
        {4, 4, {"Cyan", "Magenta", "Yellow"}, 1, 1, 0},  // fewer colorants than components
        {4, 4, {"Cyan", "Magenta", "Yellow", "Red"}, 1, 1, 0},
        {3, 3, {"Cyan", "Magenta", "Yellow"}, 1, 1, 0},  // an RGB group
    };
    for (const Case& c : cases) {
        g->model = c.model;
        g->components = c.components;
        std::vector<VmValue> names;
        for (const char* n : c.names) names.push_back(nameFromCString(ctx(), n));
        ColourRecord colour{};
        colour.family = FAM_DEVICEN | 4;
        colour.names = names.data();
        colour.colorantCount = uint16_t(names.size());
        colour.someColorantMissing = c.missing;
        colour.allProcess = c.allProcess;
        EXPECT_EQ(devControl(ctx(), 51, &colour, sizeof colour), c.want)
            << std::hex << c.model << " " << names.size() << " " << int(c.missing) << int(c.allProcess);
        // As the DeviceN converter asks: a pointer to the record.
        ColourRecord* pointer = &colour;
        EXPECT_EQ(devControl(ctx(), 51, &pointer, sizeof pointer), c.want) << "by pointer";
    }
    // A block that is neither is no colour.
    ColourRecord* pointer = nullptr;
    EXPECT_EQ(devControl(ctx(), 51, &pointer, sizeof pointer), 0);
    const int32_t word = 1;
    EXPECT_EQ(devControl(ctx(), 51, const_cast<int32_t*>(&word), sizeof word), 0);
    g->model = model;
    g->components = components;
}

TEST_F(TransparencyTest, ThePaintColourForOverprintSimulationListsItsColorants) {
    TransparencyState* st = recording();
    ASSERT_NE(st, nullptr);
    const VmValue spot = nameFromCString(ctx(), "Spot1");
    std::vector<VmValue> inks{nameFromCString(ctx(), "Orange"), nameFromCString(ctx(), "Green"),
                              nameFromCString(ctx(), "Orange")};
    ColourRecord separation{};
    separation.family = FAM_SEPARATION | FAM_CMYK;
    separation.colorantName = spot;
    ColourRecord deviceN{};
    deviceN.family = FAM_DEVICEN | 4;
    deviceN.names = inks.data();
    deviceN.colorantCount = uint16_t(inks.size());
    ColourRecord gray{};
    gray.family = FAM_GRAY;
    struct Case {
        const char* what;
        bool simulate, overprint;
        ColourRecord* colour;
        std::vector<std::string> listed;
        bool kept;  // flag bit 2
    };
    const Case cases[] = {
        {"a Separation, overprinting", true, true, &separation, {"Spot1"}, true},
        {"a DeviceN lists each colorant once", true, true, &deviceN, {"Orange", "Green"}, true},
        {"overprint off lists but keeps nothing", true, false, &deviceN, {"Orange", "Green"}, false},
        {"without simulation nothing", false, true, &separation, {}, false},
        {"a process colour has no colorants", true, true, &gray, {}, false},
        {"no colour: the record is emptied", true, true, nullptr, {}, false},
    };
    for (const Case& c : cases) {
        job->run(std::string("<< /SimulateOverprint ") + (c.simulate ? "true" : "false") + " >> setuserparams " +
                 (c.overprint ? "true" : "false") + " setoverprint");
        ASSERT_EQ(job->lastError(), "") << c.what;
        // The record of the colour before is never carried over.
        ColourRecord before = separation;
        job->run("<< /SimulateOverprint true >> setuserparams true setoverprint");
        ASSERT_EQ(devControl(ctx(), 0x10a0f, &before, sizeof before), 0);
        job->run(std::string("<< /SimulateOverprint ") + (c.simulate ? "true" : "false") + " >> setuserparams " +
                 (c.overprint ? "true" : "false") + " setoverprint");
        EXPECT_EQ(devControl(ctx(), 0x10a0f, c.colour, c.colour ? sizeof(ColourRecord) : 0), 0) << c.what;
        std::vector<std::string> listed;
        for (int32_t i = 0; i < st->overprint.colorantCount; ++i) listed.push_back(nameString(st->overprint.colorants[i]));
        EXPECT_EQ(listed, c.listed) << c.what;
        EXPECT_EQ((st->overprint.flags & 4) != 0, c.kept) << c.what;
        EXPECT_EQ(st->overprint.mode, 0) << c.what;
    }
    job->run("<< /SimulateOverprint false >> setuserparams false setoverprint");
}

// ---- The tile grid -------------------------------------------------------------------------

TEST_F(TransparencyTest, TileWidthsByResolutionAndParameters) {
    struct Case {
        int32_t page;
        float res;
        int32_t parameter;
        bool autoSize;
        int32_t width;
    };
    const Case cases[] = {
        {5000, 600, 0, false, 1024},   // one inch, capped at 1024
        {10000, 1200, 0, false, 1024}, // still 1024
        {10000, 1200, 2, false, 4096}, // two inches: no cap
        {60 * 128, 100, 0, true, 512}, // 60 tiles across: times 4
        {30 * 128, 100, 0, true, 256}, // 30: times 2
        {20 * 128, 100, 0, true, 128}, // 20: as it is
    };
    for (const Case& c : cases) {
        const TrTileAxis t = trTileAxis(c.page, c.res, c.parameter, false, c.parameter == 0, c.autoSize, false, false);
        EXPECT_EQ(t.size, c.width) << c.page << " at " << c.res << " parameter " << c.parameter;
        EXPECT_EQ(1 << t.shift, t.size);
        EXPECT_EQ(t.count, (c.page - 1 + t.size) / t.size);
    }
    // Direct mode: one tile as wide as the page.
    const TrTileAxis d = trTileAxis(3000, 600, 0, true, false, false, false, true);
    EXPECT_EQ(d.count, 1);
    EXPECT_GE(d.size, 3000);
}

TEST_F(TransparencyTest, APageNotAMultipleOfTheTileHeightMovesTheOriginUp) {
    stop();
    start(1000, 1000, 72);  // 1000 pixels high
    job->run("<< /TransparencyTileHeight 3 >> setuserparams");  // 216 pixels: tiles of 256
    ASSERT_EQ(job->lastError(), "");
    TransparencyState* st = install(true);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->tileHeight, 256);
    EXPECT_EQ(st->rows, 4);
    EXPECT_EQ(st->originY, -24);
    // The page device's record hears the row height too.
    GsState* gs = gsCurrent(ctx());
    ASSERT_TRUE(gs && gs->pd);
    EXPECT_EQ(gs->pd->transparencyTileHeight, 256);
}

// ---- Control codes and the colorant query ----------------------------------------------------

TEST_F(TransparencyTest, SeparationQueryFollowsTheGroupsBlendSpaces) {
    TransparencyState* st = install(true);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(devForwardBeginPage(ctx(), devHead(ctx())), 0);
    VmValue black = nameSystem(ctx(), SN_Black);
    EXPECT_EQ(devControl(ctx(), 0x14017, &black, sizeof black), 0);  // CMYK page group
    DeviceNode* f2 = node("@transparencyfront2");
    ASSERT_NE(f2, nullptr);
    EXPECT_EQ(f2->desc->control(ctx(), 0x14017, &black, sizeof black, f2), 0);
    const int32_t group[3] = {0, 0, 0};
    ASSERT_EQ(devControl(ctx(), 0x14003, const_cast<int32_t*>(group), sizeof group), 0);
    st->currentGroup->model = 3;  // the group blends in RGB
    EXPECT_EQ(devControl(ctx(), 0x14017, &black, sizeof black), E_rangecheck);
    EXPECT_EQ(f2->desc->control(ctx(), 0x14017, &black, sizeof black, f2), E_rangecheck);
    st->allColorantsPresent = 1;
    EXPECT_EQ(devControl(ctx(), 0x14017, &black, sizeof black), 0);
}

// A process colorant is present only while the page group and every open
// group blend in its family: an RGB group anywhere up the chain hides it.
TEST_F(TransparencyTest, SeparationQueryLooksAtEveryOpenGroup) {
    struct Case {
        const char* what;
        uint32_t outer, inner;  // the models of two nested groups
        const char* name;
        int expected;
    };
    const Case cases[] = {
        {"CMYK in CMYK", 4, 4, "Black", 0},
        {"CMYK in RGB", 3, 4, "Black", E_rangecheck},
        {"RGB in CMYK", 4, 3, "Cyan", E_rangecheck},
        {"gray in CMYK", 4, 1, "Gray", E_rangecheck},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stop();
        start();
        TransparencyState* st = install(true);
        ASSERT_NE(st, nullptr);
        ASSERT_EQ(devForwardBeginPage(ctx(), devHead(ctx())), 0);
        const int32_t group[3] = {0, 0, 0};
        ASSERT_EQ(devControl(ctx(), 0x14003, const_cast<int32_t*>(group), sizeof group), 0);
        ASSERT_EQ(devControl(ctx(), 0x14003, const_cast<int32_t*>(group), sizeof group), 0);
        ASSERT_TRUE(st->currentGroup && st->currentGroup->parent);
        st->currentGroup->parent->model = c.outer;
        st->currentGroup->model = c.inner;
        VmValue name = nameIntern(ctx(), c.name, std::strlen(c.name));
        EXPECT_EQ(devControl(ctx(), 0x14017, &name, sizeof name), c.expected);
        DeviceNode* f2 = node("@transparencyfront2");
        ASSERT_NE(f2, nullptr);
        EXPECT_EQ(f2->desc->control(ctx(), 0x14017, &name, sizeof name, f2), c.expected);
    }
}

TEST_F(TransparencyTest, QueryCodeIsAnsweredTenByBothEnds) {
    install(true);
    // The recorder below answers 0 to every control: a forward would show.
    EXPECT_EQ(devControl(ctx(), 0x1400b, nullptr, 0), VM_NOTHANDLED);
    DeviceNode* back = node("@transparency");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->desc->control(ctx(), 0x1400b, nullptr, 0, back), VM_NOTHANDLED);
}

TEST_F(TransparencyTest, ARectangleOutsideTheBandWindowIsClampedEmpty) {
    const int32_t band[4] = {0, 0, 50, 50};
    recording(band);
    ASSERT_EQ(params(0.5f), 0);  // not opaque: the clamp applies
    int32_t r[4] = {100, 100, 120, 130};
    ASSERT_EQ(devControl(ctx(), 0x10304, r, sizeof r), 0);
    EXPECT_EQ(r[0], r[2]);
    EXPECT_EQ(r[1], r[3]);
    // Outside only below the window: the rows come back empty.
    int32_t below[4] = {10, 60, 20, 70};
    ASSERT_EQ(devControl(ctx(), 0x10304, below, sizeof below), 0);
    EXPECT_EQ(below[1], below[3]);
    int32_t inside[4] = {10, 10, 20, 20};
    ASSERT_EQ(devControl(ctx(), 0x10304, inside, sizeof inside), 0);
    EXPECT_EQ(inside[0], 10);
    EXPECT_EQ(inside[2], 20);
}

// ---- Recording ------------------------------------------------------------------------------

TEST_F(TransparencyTest, NoneColoursArePassedDownAndNeverRecorded) {
    struct Case {
        const char* colour;
        int recorded;
    };
    const Case cases[] = {
        {"[/Separation /None /DeviceGray {}] setcolorspace 1 setcolor", 0},
        {"[/DeviceN [/None /None] /DeviceGray {pop}] setcolorspace 1 1 setcolor", 0},
        {"[/DeviceN [/None /Cyan] /DeviceGray {pop}] setcolorspace 1 1 setcolor", 1},
        {"0.5 setgray", 1},
    };
    for (const Case& c : cases) {
        stop();
        start();
        TransparencyState* st = recording();
        ASSERT_EQ(params(0.5f), 0);
        job->run(std::string(c.colour) + " 10 10 20 20 rectfill");
        ASSERT_EQ(job->lastError(), "") << c.colour;
        EXPECT_EQ(objects(st), c.recorded) << c.colour;
        if (c.recorded == 0) {
            EXPECT_NE(job->trace.find("fill"), std::string::npos) << c.colour << "\n" << job->trace;
        }
    }
}

TEST_F(TransparencyTest, AFillOutsideTheBandRecordsNothingButStillPaintsDirect) {
    const int32_t band[4] = {0, 0, 50, 50};
    TransparencyState* st = recording(band);
    ASSERT_EQ(st->directFill, 1);  // opaque at the page group
    job->run("0 setgray 100 100 20 20 rectfill");
    ASSERT_EQ(job->lastError(), "");
    EXPECT_EQ(objects(st), 0);
    EXPECT_NE(job->trace.find("fill"), std::string::npos) << job->trace;
    job->run("0 setgray 10 10 20 20 rectfill");
    EXPECT_EQ(objects(st), 1);
    const auto v = list(st);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]->kind, TR_OBJ_FILL);
    EXPECT_EQ(v[0]->alpha, 32768);
}

// A direct fill whose device below pushes frames is recorded once they have
// run (a frame that fails leaves nothing recorded and nothing held).
struct FramePusher {
    TransparencyState* st = nullptr;
    int objectsInFrame = -1;
    int failWith = 0;
    int layerInFrame = -1;
} gPusher;

int pusherObjects(const TransparencyState* st) {
    int k = 0;
    for (const TransparencyGroup* g = st->groups; g; g = g->pageNext) k += g->objectCount;
    return k;
}

VmValue pusherStep(VmFrame*) {
    gPusher.objectsInFrame = pusherObjects(gPusher.st);
    gPusher.layerInFrame = gPusher.st->layerPending;
    return gPusher.failWith ? VmValue(gPusher.failWith) : 0;
}

const DeviceDescriptor kFramePusher = [] {
    DeviceDescriptor d{};
    d.name = "@testframes";
    d.fill = [](VmContext* ctx, DeviceNode*) {
        VmFrame* f = vmPushFrameNamed(ctx, pusherStep, nullptr, 0, SN_fill, 0);
        return vmFrameFailed(f) ? vmFrameCode(f) : VM_PUSHED;
    };
    return d;
}();

TEST_F(TransparencyTest, ADirectFillWhoseDevicesPushFramesIsRecordedAfterThem) {
    for (int failWith : {0, int(E_rangecheck)}) {
        stop();
        start();
        TransparencyState* st = recording();
        ASSERT_EQ(st->directFill, 1);
        ASSERT_EQ(devInsertAt(ctx(), &kFramePusher, node("@transparency")->next), 0);
        gPusher = FramePusher{st, -1, failWith};
        job->run("0 setgray 10 10 20 20 rectfill");
        EXPECT_EQ(gPusher.objectsInFrame, 0) << failWith;
        EXPECT_EQ(objects(st), failWith ? 0 : 1) << failWith;
        EXPECT_EQ(job->lastError(), failWith ? "rangecheck" : "") << failWith;
        EXPECT_EQ(st->pendingPath, nullptr);
        if (!failWith) {
            const auto v = list(st);
            ASSERT_EQ(v.size(), 1u);
            EXPECT_EQ(v[0]->kind, TR_OBJ_FILL);
        }
    }
}

// A fill in the band but outside the clip: nothing recorded, still painted
// below with direct fill (the device below clips it).
TEST_F(TransparencyTest, AFillOutsideTheClipRecordsNothingButStillPaintsDirect) {
    TransparencyState* st = recording();
    ASSERT_EQ(st->directFill, 1);
    job->run("0 0 30 30 rectclip");
    ASSERT_EQ(job->lastError(), "");
    job->trace.clear();
    job->run("0 setgray 100 100 20 20 rectfill");
    ASSERT_EQ(job->lastError(), "");
    EXPECT_EQ(objects(st), 0);
    EXPECT_NE(job->trace.find("fill"), std::string::npos) << job->trace;
    job->run("0 setgray 10 10 10 10 rectfill");
    EXPECT_EQ(objects(st), 1);
}

// Played from a display list on top that keeps clip paths unconverted, the
// back end still cuts marks to the clip: a circle's corner inside its box
// records nothing, a mark inside it is cut to the circle's box.
TEST_F(TransparencyTest, MarksPlayedUnderAListKeepingItsClipPathsAreCutToTheClip) {
    TransparencyState* st = recording(nullptr, &kClipKeepingSink);
    ASSERT_EQ(params(0.5f), 0);
    job->run("newpath 100 100 50 0 360 arc clip newpath");
    ASSERT_EQ(job->lastError(), "");
    // As such a list leaves it: the path without its shape.
    pathDropShape(ctx(), gsCurrent(ctx())->clip);
    ASSERT_EQ(gsCurrent(ctx())->clip->shape, nullptr);
    job->run("0 setgray 50 50 8 8 rectfill");
    ASSERT_EQ(job->lastError(), "");
    EXPECT_EQ(objects(st), 0) << "a mark outside the circle";
    job->run("0 setgray 95 95 10 10 rectfill");
    ASSERT_EQ(job->lastError(), "");
    ASSERT_EQ(objects(st), 1);
    const auto v = list(st);
    ASSERT_EQ(v.size(), 1u);
    ASSERT_NE(v[0]->shape, nullptr);
    EXPECT_GE(v[0]->shape->xmin, 95);
    EXPECT_LE(v[0]->shape->xmax, 105);
    // Converting the clip then may fail: VMerror, and the mark is not recorded.
    bool finished = false;
    for (int fail = 0; fail < 500 && !finished; ++fail) {
        stop();
        start();
        TransparencyState* again = recording(nullptr, &kClipKeepingSink);
        ASSERT_EQ(params(0.5f), 0);
        job->run("newpath 100 100 50 0 360 arc clip newpath");
        ASSERT_EQ(job->lastError(), "");
        pathDropShape(ctx(), gsCurrent(ctx())->clip);
        gMemFailAfter = fail;
        job->run("0 setgray 95 95 10 10 rectfill");
        finished = gMemFailAfter >= 0;
        gMemFailAfter = -1;
        const std::string error = job->lastError();
        EXPECT_TRUE(error.empty() || error == "VMerror") << "allocation " << fail << ": " << error;
        if (!error.empty()) finished = false;
        if (finished) {
            EXPECT_EQ(objects(again), 1);
        }
    }
    EXPECT_TRUE(finished) << "the mark is recorded once no allocation fails";
}

// Two 4 x 4 glyphs whose boxes overlap.
struct Glyphs {
    CachedGlyph g{};
    GlyphPlacement run[2];
    Glyphs(int32_t dx = 2) {
        g.width = 4;
        g.height = 4;
        run[0] = GlyphPlacement{10, 20, &g};
        run[1] = GlyphPlacement{10 + dx, 20, &g};
    }
};

TEST_F(TransparencyTest, GlyphRunsAreRecordedWholeOnlyWhenOpaqueAndNormal) {
    struct Case {
        float alpha;
        size_t layers;
        int32_t glyphsInFirst;
    };
    const Case cases[] = {{0.5f, 2, 1}, {1.0f, 1, 2}};
    for (const Case& c : cases) {
        stop();
        start();
        TransparencyState* st = recording();
        ASSERT_EQ(params(c.alpha), 0);
        Glyphs gl;
        ASSERT_EQ(devGlyphMasks(ctx(), gl.run, 2), 0);
        ASSERT_EQ(devControl(ctx(), 0x1400a, nullptr, 0), 0);  // the layer boundary flushes
        const auto v = list(st);
        ASSERT_EQ(v.size(), c.layers) << c.alpha;
        EXPECT_EQ(v[0]->kind, TR_OBJ_LAYER);
        EXPECT_EQ(v[0]->glyphCount, c.glyphsInFirst) << c.alpha;
        EXPECT_EQ(v[0]->alpha, int32_t(c.alpha * 32768));
    }
}

// The same for a direct glyph run: the continuation "stroke" under the
// frame takes a copy of the placements and records them after it.
const DeviceDescriptor kGlyphFramePusher = [] {
    DeviceDescriptor d{};
    d.name = "@testglyphframes";
    d.glyphMasks = [](VmContext* ctx, const void*, int, DeviceNode*) {
        VmFrame* f = vmPushFrameNamed(ctx, pusherStep, nullptr, 0, SN_show, 0);
        return vmFrameFailed(f) ? vmFrameCode(f) : VM_PUSHED;
    };
    return d;
}();

TEST_F(TransparencyTest, ADirectGlyphRunWhoseDevicesPushFramesIsRecordedAfterThem) {
    for (int failWith : {0, int(E_rangecheck)}) {
        stop();
        start();
        TransparencyState* st = recording();
        ASSERT_EQ(st->directFill, 1);
        ASSERT_EQ(devInsertAt(ctx(), &kGlyphFramePusher, node("@transparency")->next), 0);
        gPusher = FramePusher{st, -1, failWith, -1};
        VmFrame* below = ctx()->topFrame;
        Glyphs gl;
        ASSERT_EQ(devGlyphMasks(ctx(), gl.run, 2), VM_PUSHED);
        std::memset(static_cast<void*>(gl.run), 0xFF, sizeof gl.run);  // the caller's buffer taken for other glyphs
        // The frame pushed below runs first, then the continuation under it.
        ASSERT_NE(ctx()->topFrame, below);
        VmFrame* top = ctx()->topFrame;
        const VmValue r = top->step(top);
        ASSERT_EQ(ctx()->topFrame, top);
        vmPopFrame(ctx());
        EXPECT_EQ(gPusher.objectsInFrame, 0);
        EXPECT_EQ(gPusher.layerInFrame, 0);  // no text layer started yet
        ASSERT_NE(ctx()->topFrame, below);
        EXPECT_EQ(ctx()->topFrame->name, nameSystem(ctx(), SN_stroke));
        if (failWith) {
            EXPECT_EQ(r, VmValue(failWith));
            vmFrameAbandon(ctx(), ctx()->topFrame);  // unwound
        } else {
            VmFrame* cont = ctx()->topFrame;
            EXPECT_EQ(cont->step(cont), VmValue(0));
        }
        vmPopFrame(ctx());
        EXPECT_EQ(ctx()->topFrame, below);
        ASSERT_EQ(devControl(ctx(), 0x1400a, nullptr, 0), 0);  // the layer boundary flushes
        const auto v = list(st);
        ASSERT_EQ(v.size(), failWith ? 0u : 1u) << failWith;
        if (!failWith) {
            EXPECT_EQ(v[0]->kind, TR_OBJ_LAYER);
            EXPECT_EQ(v[0]->glyphCount, 2);
        }
    }
}

// The direct glyphs of a page with a limited region are painted below within
// it (the clip the devices below see) and the clip is as before after them,
// also when they pushed a frame and the continuation undoes the clip.
struct ClipSeen {
    int32_t box[4] = {0, 0, 0, 0};
    int calls = 0;
    bool push = false;
} gClipSeen;

const DeviceDescriptor kClipNoter = [] {
    DeviceDescriptor d{};
    d.name = "@testclipnoter";
    d.glyphMasks = [](VmContext* ctx, const void*, int, DeviceNode*) {
        ++gClipSeen.calls;
        const VmValue v = clipCurrentShape(ctx);
        if (vmIsCode(v)) return int(v);
        const ShapeObj* c = shapeOf(v);
        gClipSeen.box[0] = c->xmin;
        gClipSeen.box[1] = c->ymin;
        gClipSeen.box[2] = c->xmax;
        gClipSeen.box[3] = c->ymax;
        if (!gClipSeen.push) return 0;
        VmFrame* f = vmPushFrameNamed(ctx, pusherStep, nullptr, 0, SN_show, 0);
        return vmFrameFailed(f) ? vmFrameCode(f) : VM_PUSHED;
    };
    return d;
}();

TEST_F(TransparencyTest, DirectGlyphsArePaintedBelowWithinTheLimitedRegion) {
    enum { kAtOnce, kPushed, kUnwound };
    for (const int how : {kAtOnce, kPushed, kUnwound}) {
        const bool push = how != kAtOnce;
        SCOPED_TRACE(how == kAtOnce ? "painted at once" : how == kPushed ? "frames pushed below" : "unwound");
        stop();
        start();
        TransparencyState* st = recording();
        ASSERT_EQ(st->directFill, 1);
        ASSERT_TRUE(st->pageActive);
        ASSERT_EQ(devInsertAt(ctx(), &kClipNoter, node("@transparency")->next), 0);
        const VmValue before = clipCurrentShape(ctx());
        ASSERT_FALSE(vmIsCode(before));
        const int32_t page[4] = {shapeOf(before)->xmin, shapeOf(before)->ymin, shapeOf(before)->xmax,
                                 shapeOf(before)->ymax};
        ASSERT_LT(page[0], 5);
        ASSERT_GT(page[2], 100);
        // No limited region: the clip as it is.
        gClipSeen = ClipSeen{};
        gPusher = FramePusher{st, -1, 0, -1};
        Glyphs gl;
        ASSERT_EQ(devGlyphMasks(ctx(), gl.run, 2), 0);
        ASSERT_EQ(gClipSeen.calls, 1);
        EXPECT_EQ(gClipSeen.box[0], page[0]);
        EXPECT_EQ(gClipSeen.box[2], page[2]);
        const VmValue region = shapeRect(ctx(), 8, 16, 40, 60);
        ASSERT_FALSE(vmIsCode(region));
        st->limitedRegion = shapeOf(region);
        gClipSeen = ClipSeen{};
        gClipSeen.push = push;
        VmFrame* below = ctx()->topFrame;
        ASSERT_EQ(devGlyphMasks(ctx(), gl.run, 2), push ? VM_PUSHED : 0);
        ASSERT_EQ(gClipSeen.calls, 1);
        EXPECT_EQ(gClipSeen.box[0], 8);
        EXPECT_EQ(gClipSeen.box[1], 16);
        EXPECT_EQ(gClipSeen.box[2], 40);
        EXPECT_EQ(gClipSeen.box[3], 60);
        if (push) {
            vmPopFrame(ctx());  // the frame below ran
            ASSERT_EQ(ctx()->topFrame->name, nameSystem(ctx(), SN_stroke));
            VmFrame* cont = ctx()->topFrame;
            if (how == kPushed) EXPECT_EQ(cont->step(cont), VmValue(0));
            vmPopFrame(ctx());  // unwound: popped without running
            EXPECT_EQ(ctx()->topFrame, below);
        }
        const VmValue after = clipCurrentShape(ctx());
        ASSERT_FALSE(vmIsCode(after));
        EXPECT_EQ(shapeOf(after)->xmin, page[0]);
        EXPECT_EQ(shapeOf(after)->xmax, page[2]);
        EXPECT_EQ(shapeOf(after)->ymax, page[3]);
        EXPECT_FALSE(gsCurrent(ctx())->saved && gsIsClipEntry(gsCurrent(ctx())->saved));
        // Recorded against the page's clip, not the region's (an unwound
        // run records nothing).
        ASSERT_EQ(devControl(ctx(), 0x1400a, nullptr, 0), 0);
        EXPECT_EQ(objects(st), how == kUnwound ? 1 : 2);
    }
}

// A mark inside a text object goes to a text layer: when memory for the
// layer runs out that is the answer, not a success with the mark lost.
TEST_F(TransparencyTest, ATextLayerThatCannotBeMadeIsAnError) {
    TransparencyState* st = recording();
    const VmValue box = shapeRect(ctx(), 10, 10, 30, 30);
    ASSERT_FALSE(vmIsCode(box));
    // Each allocation in turn fails; the first pass makes the engine's too,
    // in the second only the layer's is left to fail.
    for (int pass = 0; pass < 2; ++pass) {
        int failures = 0;
        for (int n = 0; n < 6; ++n) {
            ASSERT_EQ(st->pendingLayer, nullptr);
            gMemFailAfter = n;
            const int e = compAddToTextLayer(ctx(), st, shapeOf(box), 0);
            gMemFailAfter = -1;
            if (e) {
                EXPECT_EQ(e, E_VMerror) << pass << " " << n;
                ++failures;
            } else {
                EXPECT_NE(st->pendingLayer, nullptr) << pass << " " << n;  // taken
            }
            if (st->pendingLayer) {
                compFreeLayer(ctx(), st->pendingLayer);
                st->pendingLayer = nullptr;
                st->layerPending = 0;
            }
        }
        EXPECT_GT(failures, 0) << pass;
    }
    shapeReleaseRef(ctx(), shapeOf(box));
}

// An output below that keeps text (answering 0x14023 at the open) gets each
// glyph run first in Separation "None", then the run as it is painted; the
// colour is the caller's again after it. One that does not keep text gets
// the run once.
struct TextKeeper {
    int32_t answer = 0;
    std::vector<std::string> colours;  // at each glyph run: "None" or the family
    int setColours = 0;
} gKeeper;

const DeviceDescriptor kTextKeeper = [] {
    DeviceDescriptor d{};
    d.name = "@testtextkeeper";
    d.control = [](VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
        if (code == 0x14023 && block && size >= sizeof(int32_t)) {
            std::memcpy(block, &gKeeper.answer, sizeof(int32_t));
            return 0;
        }
        return devForwardControl(ctx, code, block, size, node->next);
    };
    d.setColour = [](VmContext*, int, DeviceNode*) {
        ++gKeeper.setColours;
        return 0;
    };
    d.glyphMasks = [](VmContext* ctx, const void*, int, DeviceNode*) {
        const ColourRecord& c = gsCurrent(ctx)->colour;
        const bool none = (c.family & FAM_SEPARATION) && vmIsName(c.colorantName) &&
                          std::string(nameText(c.colorantName), nameLength(c.colorantName)) == "None";
        gKeeper.colours.push_back(none ? "None" : std::to_string(c.family & 0xFF));
        if (none) {
            EXPECT_EQ(c.family, uint32_t(FAM_SEPARATION | FAM_CMYK));
            EXPECT_EQ(c.deviceValues[0], kColourOne);
            EXPECT_EQ(c.deviceValues[7], kColourOne);
        }
        return 0;
    };
    return d;
}();

TEST_F(TransparencyTest, AnOutputThatKeepsTextGetsEachRunAgainInvisible) {
    // The context's flag says text is kept from the first output that keeps it on.
    EXPECT_EQ(ctx()->g->flags & GF_TEXTPRESERVED, 0u);
    for (const int32_t keeps : {1, 0}) {
        SCOPED_TRACE(keeps ? "keeps text" : "does not keep text");
        stop();
        start();
        gKeeper = TextKeeper{};
        gKeeper.answer = keeps;
        ASSERT_EQ(devPush(ctx(), &kTextKeeper), 0);
        TransparencyState* st = recording();
        ASSERT_EQ(st->textPreservation, uint32_t(keeps));
        if (keeps) EXPECT_NE(ctx()->g->flags & GF_TEXTPRESERVED, 0u);
        EXPECT_EQ(st->replacementColour != nullptr, keeps != 0);
        EXPECT_EQ(st->colourSwapped, 0);  // the page started
        ASSERT_EQ(st->directFill, 1);
        job->run("0.25 setgray");
        const uint32_t family = gsCurrent(ctx())->colour.family;
        gKeeper.colours.clear();
        gKeeper.setColours = 0;
        Glyphs gl;
        ASSERT_EQ(devGlyphMasks(ctx(), gl.run, 2), 0);
        const std::vector<std::string> want =
            keeps ? std::vector<std::string>{"None", std::to_string(family & 0xFF)}
                  : std::vector<std::string>{std::to_string(family & 0xFF)};
        EXPECT_EQ(gKeeper.colours, want);
        EXPECT_EQ(gKeeper.setColours, keeps ? 2 : 0);  // the replacement, then the colour again
        EXPECT_EQ(gsCurrent(ctx())->colour.family, family);
        EXPECT_EQ(st->colourSwapped, 0);
        ASSERT_EQ(devControl(ctx(), 0x1400a, nullptr, 0), 0);
        EXPECT_EQ(objects(st), 1);  // recorded once, in the caller's colour
    }
}

// A keeper whose devices push a frame for the invisible copy: the frame
// paints when it runs, still in "None"; the colour goes back, and the run is
// painted and recorded as it is, only after it. Unwound before that, the
// caller's colour is put back all the same and nothing is recorded.
std::vector<std::string> gFrameColours;
std::string colourNow(VmContext* ctx) {
    const ColourRecord& c = gsCurrent(ctx)->colour;
    const bool none = (c.family & FAM_SEPARATION) && vmIsName(c.colorantName) &&
                      std::string(nameText(c.colorantName), nameLength(c.colorantName)) == "None";
    return none ? "None" : std::to_string(c.family & 0xFF);
}
const DeviceDescriptor kFramingTextKeeper = [] {
    DeviceDescriptor d = kTextKeeper;
    d.name = "@testframingtextkeeper";
    d.glyphMasks = [](VmContext* ctx, const void*, int, DeviceNode*) {
        gKeeper.colours.push_back(colourNow(ctx));
        if (gKeeper.colours.back() != "None") return 0;
        VmFrame* f = vmPushFrameNamed(
            ctx, [](VmFrame* fr) -> VmValue {
                gFrameColours.push_back(colourNow(fr->ctx));
                return 0;
            },
            nullptr, 0, SN_show, 0);
        return vmFrameFailed(f) ? vmFrameCode(f) : VM_PUSHED;
    };
    return d;
}();

TEST_F(TransparencyTest, TheInvisibleCopysFramesPaintInNoneAndTheRunComesAfterThem) {
    for (const bool unwound : {false, true}) {
        SCOPED_TRACE(unwound ? "unwound" : "run");
        stop();
        start();
        gKeeper = TextKeeper{};
        gKeeper.answer = 1;
        gFrameColours.clear();
        ASSERT_EQ(devPush(ctx(), &kFramingTextKeeper), 0);
        TransparencyState* st = recording();
        ASSERT_EQ(st->textPreservation, 1u);
        ASSERT_EQ(st->directFill, 1);
        job->run("0.25 setgray");
        const std::string family = colourNow(ctx());
        VmFrame* below = ctx()->topFrame;
        Glyphs gl;
        ASSERT_EQ(devGlyphMasks(ctx(), gl.run, 2), VM_PUSHED);
        std::memset(static_cast<void*>(gl.run), 0xFF, sizeof gl.run);  // the caller's buffer taken for other glyphs
        EXPECT_EQ(gKeeper.colours, std::vector<std::string>{"None"});
        EXPECT_EQ(colourNow(ctx()), "None") << "the copy's frame has not run yet";
        VmFrame* top = ctx()->topFrame;
        ASSERT_NE(top, below);
        EXPECT_EQ(top->step(top), VmValue(0));
        vmPopFrame(ctx());
        EXPECT_EQ(gFrameColours, std::vector<std::string>{"None"});
        ASSERT_NE(ctx()->topFrame, below);
        EXPECT_EQ(ctx()->topFrame->name, nameSystem(ctx(), SN_stroke));
        if (!unwound) {
            VmFrame* cont = ctx()->topFrame;
            EXPECT_EQ(cont->step(cont), VmValue(0));
        }
        vmPopFrame(ctx());
        EXPECT_EQ(ctx()->topFrame, below);
        EXPECT_EQ(colourNow(ctx()), family);
        EXPECT_EQ(st->colourSwapped, 0);
        const std::vector<std::string> sent =
            unwound ? std::vector<std::string>{"None"} : std::vector<std::string>{"None", family};
        EXPECT_EQ(gKeeper.colours, sent);
        ASSERT_EQ(devControl(ctx(), 0x1400a, nullptr, 0), 0);
        EXPECT_EQ(objects(st), unwound ? 0 : 1);
        if (!unwound) {
            const auto v = list(st);
            ASSERT_EQ(v.size(), 1u);
            EXPECT_EQ(v[0]->glyphCount, 2) << "the run as it came, not the caller's buffer after";
        }
    }
}

TEST_F(TransparencyTest, AnOverlappingRunFlushesThePendingLayerUnlessTextKnockout) {
    for (const int knockout : {0, 1}) {
        stop();
        start();
        TransparencyState* st = recording();
        ASSERT_EQ(params(1.0f, 1.0f, knockout), 0);
        Glyphs gl;
        ASSERT_EQ(devGlyphMasks(ctx(), gl.run, 1), 0);
        EXPECT_EQ(st->layerPending, 1);
        ASSERT_EQ(devGlyphMasks(ctx(), gl.run + 1, 1), 0);
        EXPECT_EQ(list(st).size(), knockout ? 0u : 1u) << knockout;  // flushed before the second run
        ASSERT_EQ(devControl(ctx(), 0x1400a, nullptr, 0), 0);
        EXPECT_EQ(objects(st), knockout ? 1 : 2) << knockout;
    }
    // Apart, they share one layer even without knockout.
    stop();
    start();
    TransparencyState* st = recording();
    Glyphs apart(30);
    ASSERT_EQ(devGlyphMasks(ctx(), apart.run, 1), 0);
    ASSERT_EQ(devGlyphMasks(ctx(), apart.run + 1, 1), 0);
    ASSERT_EQ(devControl(ctx(), 0x1400a, nullptr, 0), 0);
    ASSERT_EQ(objects(st), 1);
    EXPECT_EQ(list(st)[0]->glyphCount, 2);
}

ImageRecord grayRow(const uint8_t* data, int32_t width, int32_t rows = 1) {
    ImageRecord r{};
    r.kind = 1;
    r.bitsPerComponent = 8;
    r.width[0] = width;
    r.rows[0] = rows;
    r.components = 1;
    r.data = data;
    r.rowBytes = width;
    r.rowCount = 1;
    r.hasData = 1;
    return r;
}

TEST_F(TransparencyTest, EightBitRowsAreStoredAsFifteenBitOrInvertedSixteenBit) {
    struct Case {
        uint8_t mode;
        uint16_t expect[4];
    };
    // One CMYK pixel on the CMYK page group.
    const uint8_t samples[4] = {0x00, 0x80, 0xff, 0x01};
    const Case cases[] = {
        {1, {0, uint16_t((0x80 * 257) >> 1), uint16_t((0xff * 257) >> 1), uint16_t(257 >> 1)}},
        {0, {0xffff, uint16_t(~(0x80 * 257)), 0, uint16_t(~257)}},
    };
    for (const Case& c : cases) {
        stop();
        start();
        TransparencyState* st = recording();
        ASSERT_EQ(params(0.5f), 0);  // recorded only, not sent down
        uint8_t mode = c.mode;
        ASSERT_EQ(devControl(ctx(), 0x14006, &mode, 1), 0);
        DeviceNode* back = node("@transparency");
        ImageRecord r = grayRow(samples, 1);
        r.components = 4;
        r.rowBytes = 4;
        ASSERT_EQ(back->desc->imageBegin(ctx(), &r, back), 0);
        ASSERT_EQ(back->desc->imageData(ctx(), &r, back), 0);
        ASSERT_EQ(back->desc->imageEnd(ctx(), back), 0);
        const auto v = list(st);
        ASSERT_EQ(v.size(), 1u) << int(c.mode);
        ASSERT_NE(v[0]->image, nullptr);
        const auto* w = reinterpret_cast<const uint16_t*>(v[0]->image->data);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(w[i], c.expect[i]) << "mode " << int(c.mode) << " sample " << i;
        EXPECT_EQ(st->imageMode, c.mode == 1 ? 2 : 0);  // mode 1 advances at the end
        EXPECT_EQ(job->trace.find("imagebegin"), std::string::npos);
    }
}

// 16-bit rows in native order, as the image code writes them (they were
// read high byte first): 15-bit values in image mode 1, ones' complements
// in the direct layout, and the captured first pixel as it came.
TEST_F(TransparencyTest, SixteenBitRowsAreReadInNativeOrder) {
    const uint16_t samples[4] = {0x0000, 0x1234, 0xfffe, 0x00ff};
    for (const uint8_t mode : {uint8_t(1), uint8_t(0)}) {
        SCOPED_TRACE(int(mode));
        stop();
        start();
        TransparencyState* st = recording();
        ASSERT_EQ(params(0.5f), 0);
        uint8_t m = mode;
        ASSERT_EQ(devControl(ctx(), 0x14006, &m, 1), 0);
        DeviceNode* back = node("@transparency");
        ImageRecord r = grayRow(reinterpret_cast<const uint8_t*>(samples), 1);
        r.bitsPerComponent = 16;
        r.components = 4;
        r.rowBytes = 8;
        ASSERT_EQ(back->desc->imageBegin(ctx(), &r, back), 0);
        ASSERT_EQ(back->desc->imageData(ctx(), &r, back), 0);
        ASSERT_EQ(back->desc->imageEnd(ctx(), back), 0);
        const auto v = list(st);
        ASSERT_EQ(v.size(), 1u);
        ASSERT_NE(v[0]->image, nullptr);
        const auto* w = reinterpret_cast<const uint16_t*>(v[0]->image->data);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(w[i], mode == 1 ? uint16_t(samples[i] >> 1) : uint16_t(~samples[i])) << "sample " << i;
    }
    stop();
    start();
    TransparencyState* st = recording();
    ASSERT_EQ(devControl(ctx(), 0x14007, nullptr, 0), 0);
    DeviceNode* back = node("@transparency");
    ImageRecord r = grayRow(reinterpret_cast<const uint8_t*>(samples), 1);
    r.bitsPerComponent = 16;
    r.components = 3;
    r.rowBytes = 6;
    ASSERT_EQ(back->desc->imageBegin(ctx(), &r, back), 0);
    ASSERT_EQ(back->desc->imageData(ctx(), &r, back), 0);
    ASSERT_EQ(back->desc->imageEnd(ctx(), back), 0);
    ASSERT_NE(st->captureBuffer, nullptr);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(st->captureBuffer[c], samples[c]) << "component " << c;
}

// After a capture, an image in image mode 2 gets a row capture buffer of one
// row's bytes at its begin, its rows pass through it, and its end frees it.
TEST_F(TransparencyTest, ImageModeTwoAfterACaptureHoldsOneRowOfItsImage) {
    TransparencyState* st = recording();
    ASSERT_EQ(params(0.5f), 0);  // recorded only
    DeviceNode* back = node("@transparency");
    ASSERT_EQ(devControl(ctx(), 0x14007, nullptr, 0), 0);
    const uint8_t matte[1] = {0x40};
    ImageRecord one = grayRow(matte, 1);
    ASSERT_EQ(back->desc->imageBegin(ctx(), &one, back), 0);
    ASSERT_EQ(back->desc->imageData(ctx(), &one, back), 0);
    ASSERT_EQ(back->desc->imageEnd(ctx(), back), 0);
    ASSERT_NE(st->captureBuffer, nullptr);
    uint8_t mode = 2;
    ASSERT_EQ(devControl(ctx(), 0x14006, &mode, 1), 0);
    ColourRecord rgb{};
    rgb.family = FAM_RGB;
    const uint8_t row[9] = {0xff, 0, 0, 0, 0xff, 0, 0, 0, 0xff};
    ImageRecord r = grayRow(row, 3);
    r.components = 3;
    r.rowBytes = 9;
    r.colour = &rgb;  // into the CMYK page group: converted
    ASSERT_EQ(back->desc->imageBegin(ctx(), &r, back), 0);
    ASSERT_NE(st->rowCapture, nullptr);
    EXPECT_EQ(st->rowCaptureSize, 9u);
    ASSERT_EQ(back->desc->imageData(ctx(), &r, back), 0);
    EXPECT_EQ(std::vector<uint8_t>(st->rowCapture, st->rowCapture + 9), std::vector<uint8_t>(row, row + 9));
    ASSERT_EQ(back->desc->imageEnd(ctx(), back), 0);
    EXPECT_EQ(st->rowCapture, nullptr);
    EXPECT_EQ(st->imageMode, 0);  // mode 2 ends with the image
}

TEST_F(TransparencyTest, CaptureModeKeepsTheFirstPixelAndPaintsNothing) {
    TransparencyState* st = recording();
    ASSERT_EQ(devControl(ctx(), 0x14007, nullptr, 0), 0);
    DeviceNode* back = node("@transparency");
    const uint8_t rgb[6] = {0x12, 0x80, 0xff, 1, 2, 3};
    ImageRecord r = grayRow(rgb, 2);
    r.components = 3;
    r.rowBytes = 6;
    ASSERT_EQ(back->desc->imageBegin(ctx(), &r, back), 0);
    ASSERT_EQ(back->desc->imageData(ctx(), &r, back), 0);
    ASSERT_EQ(back->desc->imageEnd(ctx(), back), 0);
    ASSERT_NE(st->captureBuffer, nullptr);
    EXPECT_EQ(st->captureBuffer[0], 0x12 * 257);
    EXPECT_EQ(st->captureBuffer[1], 0x80 * 257);
    EXPECT_EQ(st->captureBuffer[2], 0xffff);
    EXPECT_EQ(objects(st), 0);
    EXPECT_EQ(job->trace.find("image"), std::string::npos) << job->trace;
    // Only one row or one column can be captured.
    ASSERT_EQ(devControl(ctx(), 0x14007, nullptr, 0), 0);
    ImageRecord square = grayRow(rgb, 2, 2);
    EXPECT_EQ(back->desc->imageBegin(ctx(), &square, back), E_undefined);
}

}  // namespace

namespace {

TEST_F(TransparencyTest, ControlCodesAtTheBackEnd) {
    struct Case {
        const char* what;
        int code;
        void (*before)(TransparencyState*);
        bool (*check)(const TransparencyState*);
    };
    const Case cases[] = {
        {"nesting never goes below 0", 0x20002, nullptr, [](const TransparencyState* s) { return s->nesting == 0; }},
        {"nesting counts up", 0x20001, nullptr, [](const TransparencyState* s) { return s->nesting == 1; }},
        {"capture hold off: mode 1 becomes 2", 0x10308, [](TransparencyState* s) { s->imageMode = 1; },
         [](const TransparencyState* s) { return s->imageMode == 2; }},
        {"capture hold off: mode 2 becomes 0", 0x10308, [](TransparencyState* s) { s->imageMode = 2; },
         [](const TransparencyState* s) { return s->imageMode == 0; }},
        {"glyph capture begins", 0x10401, nullptr, [](const TransparencyState* s) { return s->textDepth == 1; }},
        {"glyph capture ends at 0", 0x10402, nullptr, [](const TransparencyState* s) { return s->textDepth == 0; }},
        {"a pattern paints a stroke", 0x1400d, nullptr,
         [](const TransparencyState* s) { return s->patternFillMode == 0; }},
        {"a pattern paints a fill", 0x1400e, [](TransparencyState* s) { s->patternFillMode = 0; },
         [](const TransparencyState* s) { return s->patternFillMode == 1; }},
        {"page output ends", 3, nullptr,
         [](const TransparencyState* s) { return !(s->flags & 1) && s->tiles == nullptr; }},
    };
    for (const Case& c : cases) {
        stop();
        start();
        TransparencyState* st = install(true);
        ASSERT_NE(st, nullptr);
        ASSERT_EQ(devForwardBeginPage(ctx(), devHead(ctx())), 0);
        if (c.before) c.before(st);
        EXPECT_EQ(devControl(ctx(), c.code, nullptr, 0), 0) << c.what;
        EXPECT_TRUE(c.check(st)) << c.what;
    }
}

TEST_F(TransparencyTest, GroupQueriesAndSideData) {
    TransparencyState* st = install(true);
    ASSERT_EQ(devForwardBeginPage(ctx(), devHead(ctx())), 0);
    uint8_t open = 7;
    ASSERT_EQ(devControl(ctx(), 0x14024, &open, 1), 0);
    EXPECT_EQ(open, 0);
    st->currentGroup->flags |= 8;
    const int32_t group[3] = {0, 0, 0};
    ASSERT_EQ(devControl(ctx(), 0x14003, const_cast<int32_t*>(group), sizeof group), 0);
    ASSERT_EQ(devControl(ctx(), 0x14024, &open, 1), 0);
    EXPECT_EQ(open, 1);  // an outer group carries flag 8
    char side[5] = "abcd";
    ASSERT_EQ(devControl(ctx(), 0x14008, side, 4), 0);
    side[0] = 'z';
    ASSERT_NE(st->currentGroup->side, nullptr);
    EXPECT_EQ(std::memcmp(st->currentGroup->side, "abcd", 4), 0);  // a copy
    int32_t model[9] = {};
    ASSERT_EQ(devControl(ctx(), 0x10a01, model, sizeof model), 0);
    EXPECT_EQ(model[6], 4);
    EXPECT_EQ(model[7], 4);
    // A group with a model but no count of its own answers the model's.
    const int32_t components = st->currentGroup->components;
    const uint32_t was = st->currentGroup->model;
    st->currentGroup->components = 0;
    st->currentGroup->model = 0x10003;
    ASSERT_EQ(devControl(ctx(), 0x10a01, model, sizeof model), 0);
    EXPECT_EQ(model[6], 0x10003);
    EXPECT_EQ(model[7], 3);
    st->currentGroup->components = components;
    st->currentGroup->model = was;
    // A params block shorter than its 20 bytes is refused.
    uint8_t shortBlock[8] = {};
    EXPECT_EQ(devControl(ctx(), 0x14001, shortBlock, sizeof shortBlock), E_rangecheck);
}

}  // namespace

namespace {

TEST_F(TransparencyTest, MaskedRowsLeadEachPixelWithItsCoverage) {
    TransparencyState* st = recording();
    ASSERT_EQ(params(0.5f), 0);
    DeviceNode* back = node("@transparency");
    const uint8_t cmyk[8] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    const uint8_t mask[1] = {0x80};  // the first pixel shows
    ImageRecord r = grayRow(cmyk, 2);
    r.kind = 2;
    r.components = 4;
    r.rowBytes = 8;
    r.width[1] = 2;
    r.rows[1] = 1;
    r.maskData = mask;
    r.maskRowBytes = 1;
    r.hasMask = 1;
    ASSERT_EQ(back->desc->imageBegin(ctx(), &r, back), 0);
    ASSERT_EQ(back->desc->imageData(ctx(), &r, back), 0);
    // A row past the image's height is not stored.
    ImageRecord extra = r;
    extra.firstRow = 1;
    ASSERT_EQ(back->desc->imageData(ctx(), &extra, back), 0);
    EXPECT_EQ(st->imageCursor, st->imageRowSize);
    ASSERT_EQ(back->desc->imageEnd(ctx(), back), 0);
    const auto v = list(st);
    ASSERT_EQ(v.size(), 1u);
    ASSERT_EQ(v[0]->kind, TR_OBJ_IMAGE);
    const auto* w = reinterpret_cast<const uint16_t*>(v[0]->image->data);
    const uint16_t expect[10] = {0xffff, uint16_t(~(0x10 * 257)), uint16_t(~(0x20 * 257)), uint16_t(~(0x30 * 257)),
                                 uint16_t(~(0x40 * 257)), 0, 0, 0, 0, 0};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(w[i], expect[i]) << i;
}

TEST_F(TransparencyTest, PaintsCarryTheirAlphaAndSoftMasksTakeTheMaskedEntry) {
    TransparencyState* st = recording();
    TransparencyParams p{};
    p.fillAlpha = 0.25f;
    p.strokeAlpha = 0.75f;
    ASSERT_EQ(devControl(ctx(), 0x14001, &p, sizeof p), 0);
    EXPECT_EQ(st->directFill, 0);
    job->run("0 setgray 10 10 20 20 rectfill 2 setlinewidth 10 10 20 20 rectstroke");
    ASSERT_EQ(job->lastError(), "");
    p.softMask = 3;
    ASSERT_EQ(devControl(ctx(), 0x14001, &p, sizeof p), 0);
    job->run("40 40 20 20 rectfill");
    const auto v = list(st);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0]->kind, TR_OBJ_FILL);
    EXPECT_EQ(v[0]->alpha, 8192);
    EXPECT_EQ(v[1]->kind, TR_OBJ_STROKE);
    EXPECT_EQ(v[1]->alpha, 24576);
    EXPECT_EQ(v[0]->underMask + v[1]->underMask, 0);
    EXPECT_EQ(v[2]->underMask, 1);
    // Not opaque: nothing went straight down.
    EXPECT_EQ(job->trace.find("fill"), std::string::npos) << job->trace;
}

// Below the back end: holds the path set to it until the next paint, as a
// page device does.
struct Holder {
    PathObj* path = nullptr;
    int paints = 0;
    void drop(VmContext* ctx) {
        if (path) pathRelease(ctx, path);
        path = nullptr;
    }
} gHolder;
DeviceDescriptor makeHolder() {
    DeviceDescriptor d{};
    d.name = "@testholder";
    d.setPath = [](VmContext* ctx, PathObj* p, int, DeviceNode*) {
        gHolder.drop(ctx);
        if (p) pathRetain(p);
        gHolder.path = p;
        return 0;
    };
    d.setShape = [](VmContext* ctx, ShapeObj*, DeviceNode*) {
        gHolder.drop(ctx);
        return 0;
    };
    d.fill = [](VmContext* ctx, DeviceNode*) {
        gHolder.drop(ctx);
        ++gHolder.paints;
        return 0;
    };
    d.stroke = [](VmContext* ctx, DeviceNode*) {
        gHolder.drop(ctx);
        ++gHolder.paints;
        return 0;
    };
    d.close = [](VmContext* ctx, DeviceNode*) {
        gHolder.drop(ctx);
        return 0;
    };
    return d;
}
const DeviceDescriptor kHolder = makeHolder();

// A mark the back end records instead of painting it leaves no reference to
// its path below: a path held there past a restore keeps glyph details whose
// storage the restore reclaims, and freeing them later breaks the allocator.
TEST_F(TransparencyTest, ARecordedMarkLeavesNoPathHeldBelow) {
    struct Case {
        const char* marks;
        float alpha;
        int paintsBelow;
    };
    const Case cases[] = {
        {"10 10 20 20 rectfill", 0.5f, 0},
        {"2 setlinewidth 10 10 20 20 rectstroke", 0.5f, 0},
        {"newpath 10 10 moveto 30 30 lineto 10 30 lineto closepath fill", 0.5f, 0},
        {"10 10 20 20 rectfill", 1.0f, 1},  // opaque: straight down as well
    };
    for (const Case& c : cases) {
        stop();
        start();
        gHolder = Holder{};
        recording();
        DeviceNode* back = node("@transparency");
        ASSERT_NE(back, nullptr);
        ASSERT_EQ(devInsertAt(ctx(), &kHolder, back->next), 0);
        ASSERT_EQ(params(c.alpha), 0);
        job->run(std::string("0 setgray ") + c.marks);
        ASSERT_EQ(job->lastError(), "") << c.marks;
        EXPECT_EQ(gHolder.path, nullptr) << c.marks << " at alpha " << c.alpha;
        EXPECT_EQ(gHolder.paints, c.paintsBelow) << c.marks << " at alpha " << c.alpha;
    }
}

// A shape set through the interpreter's temporary is kept as a copy: the
// temporary is overwritten by the next intersection, before the paint.
TEST_F(TransparencyTest, ASetTemporaryShapeIsKeptAsItWasSet) {
    TransparencyState* st = recording();
    ASSERT_EQ(params(0.5f), 0);
    ShapeObj* a = shapeOf(shapeRect(ctx(), 10, 10, 30, 30));
    ShapeObj* b = shapeOf(shapeRect(ctx(), 20, 20, 60, 60));
    ShapeObj* c = shapeOf(shapeRect(ctx(), 50, 50, 90, 90));
    const VmValue t = shapeIntersect(ctx(), a, b, 1);  // 20..30
    ASSERT_EQ(shapeOf(t), shapeTemporary(ctx()));
    ASSERT_EQ(devForwardSetShape(ctx(), shapeOf(t), devHead(ctx())), 0);
    shapeIntersect(ctx(), b, c, 1);  // the temporary now holds 50..60
    ASSERT_EQ(devForwardFill(ctx(), devHead(ctx())), 0);
    const auto v = list(st);
    ASSERT_EQ(v.size(), 1u);
    ASSERT_NE(v[0]->shape, nullptr);
    EXPECT_EQ(v[0]->shape->xmin, 20);
    EXPECT_EQ(v[0]->shape->ymin, 20);
    for (ShapeObj* s : {a, b, c}) shapeReleaseRef(ctx(), s);
}

// Below the back end in direct mode: paints every filled shape in the colour
// set last into an RGB grid of the page, and lists what arrives.
struct Painter {
    std::vector<std::array<int, 3>> px = std::vector<std::array<int, 3>>(200 * 200, {0xffff, 0xffff, 0xffff});
    std::array<int, 3> colour{};
    ShapeObj* shape = nullptr;
    std::vector<std::string> events;
    int flatFillsNamingAPattern = 0;
    // Images too, when asked: each pixel whose centre a sample covers takes it.
    bool paintImages = false;
    float imageMatrix[6]{};
    int32_t imageWidth = 0, imageComponents = 0, imageBits = 8;
    std::array<int, 3> at(int x, int y) const { return px[size_t(y) * 200 + size_t(x)]; }
    void imageRows(const ImageRecord* im) {
        const float* m = imageMatrix;
        const double det = double(m[0]) * m[3] - double(m[1]) * m[2];
        if (det == 0 || (imageBits != 8 && imageBits != 16) || imageComponents < 1 || imageComponents > 4 ||
            imageComponents == 2)
            return;
        const int bytes = imageBits / 8;
        for (int32_t y = 0; y < 200; ++y)
            for (int32_t x = 0; x < 200; ++x) {
                const double X = x + 0.5 - m[4], Y = y + 0.5 - m[5];
                const double u = (m[3] * X - m[2] * Y) / det, v = (m[0] * Y - m[1] * X) / det;
                const int64_t i = int64_t(std::floor(u)), r = int64_t(std::floor(v)) - im->firstRow;
                if (i < 0 || i >= imageWidth || r < 0 || r >= im->rowCount) continue;
                const uint8_t* s = im->data + r * im->rowBytes + i * imageComponents * bytes;
                const auto word = [&](int k) {
                    const uint8_t* q = s + k * bytes;
                    return bytes == 1 ? q[0] * 257 : (q[0] | q[1] << 8);
                };
                // CMYK seen through the naive conversion, as the colours are.
                std::array<int, 3> c;
                for (int k = 0; k < 3; ++k)
                    c[size_t(k)] = imageComponents == 4 ? std::max(0, 65535 - word(k) - word(3))
                                                        : word(imageComponents == 3 ? k : 0);
                px[size_t(y) * 200 + size_t(x)] = c;
            }
    }
} * gPainter = nullptr;
DeviceDescriptor makePainter() {
    DeviceDescriptor d{};
    d.name = "@testpainter";
    d.setColour = [](VmContext* ctx, int, DeviceNode*) {
        // The colour's own words (RGB, or CMYK seen through the naive conversion).
        const ColourRecord& c = gsCurrent(ctx)->colour;
        const uint16_t* v = c.deviceValues;
        if ((c.family & 0xff) == 4) {
            const int k = v[3];
            gPainter->colour = {std::max(0, 65534 - v[0] - k), std::max(0, 65534 - v[1] - k), std::max(0, 65534 - v[2] - k)};
        } else {
            gPainter->colour = {v[0], v[1], v[2]};
        }
        return 0;
    };
    d.setShape = [](VmContext* ctx, ShapeObj* s, DeviceNode*) {
        if (gPainter->shape) shapeReleaseRef(ctx, gPainter->shape);
        gPainter->shape = s ? shapeOf(shapeRetain(ctx, s)) : nullptr;
        return 0;
    };
    d.fill = [](VmContext* ctx, DeviceNode*) {
        ShapeObj* s = gPainter->shape;
        gPainter->events.push_back("fill");
        const ColourRecord& c = gsCurrent(ctx)->colour;
        if (!(c.family & FAM_PATTERN) && (c.pattern != VM_NULL || (vmIsHeap(c.space) && vmIsType(c.space, VT_ARRAY))))
            ++gPainter->flatFillsNamingAPattern;
        if (!s) return 0;
        for (int32_t i = 0; i + 1 < s->bandCount; ++i) {
            const ShapeBand& b = s->bands[i];
            for (int32_t y = b.y; y < s->bands[i + 1].y; ++y)
                for (int32_t k = 0; k + 1 < b.count; k += 2)
                    for (int32_t x = b.x[k]; x < b.x[k + 1]; ++x)
                        if (x >= 0 && x < 200 && y >= 0 && y < 200) gPainter->px[size_t(y) * 200 + size_t(x)] = gPainter->colour;
        }
        shapeReleaseRef(ctx, s);
        gPainter->shape = nullptr;
        return 0;
    };
    d.imageBegin = [](VmContext*, ImageRecord* im, DeviceNode*) {
        gPainter->events.push_back("image");
        std::memcpy(gPainter->imageMatrix, im->matrix, sizeof gPainter->imageMatrix);
        gPainter->imageWidth = im->width[0];
        gPainter->imageComponents = im->components;
        gPainter->imageBits = im->bitsPerComponent;
        return 0;
    };
    d.imageData = [](VmContext*, ImageRecord* im, DeviceNode*) {
        if (gPainter->paintImages && im->hasData && im->data) gPainter->imageRows(im);
        return 0;
    };
    // A device below that takes blends itself: they must not pass the back end by.
    d.linearBlend = [](VmContext*, const void*, int, int, ColourRecord*, int, const void*, int, DeviceNode*) {
        gPainter->events.push_back("blend");
        return 0;
    };
    d.radialBlend = [](VmContext*, const void*, int, int, ColourRecord*, int, const void*, int, int, int64_t,
                       DeviceNode*) {
        gPainter->events.push_back("blend");
        return 0;
    };
    d.close = [](VmContext* ctx, DeviceNode*) {
        if (gPainter && gPainter->shape) shapeReleaseRef(ctx, gPainter->shape);
        if (gPainter) gPainter->shape = nullptr;
        return 0;
    };
    return d;
}
const DeviceDescriptor kPainter = makePainter();

// Direct mode: the marks that need compositing are held by the engine and
// reach the devices below, composited over what lies under them, when the
// region is flushed.
// In a sequential tile (its mark taken at 0x14000) with no group open but
// the page's, each mark is rendered into the devices below as it is
// recorded and its object let go; the pixels are those of one flush at the
// end. Inside a group of its own the marks wait for the flush.
TEST_F(TransparencyTest, MarksInASequentialTileAreRenderedAsTheyAreRecorded) {
    for (const bool inGroup : {false, true}) {
        SCOPED_TRACE(inGroup ? "in a group" : "at the page group");
        stop();
        start();
        Painter painter;
        gPainter = &painter;
        TransparencyState* st = install(false);
        ASSERT_NE(st, nullptr);
        st->pageGroupModel = 3;
        st->pageGroupComponents = 3;
        ASSERT_EQ(devControl(ctx(), 0x1401e, nullptr, 0), 0);
        ASSERT_EQ(devInsertAt(ctx(), &kPainter, node("@transparency")->next), 0);
        ASSERT_TRUE(st->tiles);
        ASSERT_EQ(st->currentColumn, 0);
        st->tiles[size_t(st->currentRow) * size_t(st->columns)].sequential = 1;
        ASSERT_EQ(devControl(ctx(), 0x14000, nullptr, 0), 0);
        ASSERT_EQ(st->currentTileSequential, 1u);
        if (inGroup) {
            const int32_t group[3] = {-1, -1, 0};
            ASSERT_EQ(devControl(ctx(), 0x14003, const_cast<int32_t*>(group), sizeof group), 0);
        }
        ASSERT_EQ(params(0.5f), 0);
        job->run("1 0 0 setrgbcolor 10 10 40 40 rectfill");
        ASSERT_EQ(job->lastError(), "");
        const std::array<int, 3> white{0xffff, 0xffff, 0xffff};
        if (inGroup) {
            EXPECT_EQ(painter.at(20, 20), white);
            EXPECT_EQ(objects(st), 1);
        } else {
            EXPECT_NE(painter.at(20, 20), white) << "painted as it was recorded";
            EXPECT_EQ(objects(st), 0);
        }
        job->run("0 1 0 setrgbcolor 30 30 40 40 rectfill");
        ASSERT_EQ(job->lastError(), "");
        if (inGroup) {
            ASSERT_EQ(devControl(ctx(), 0x14004, nullptr, 0), 0);
        }
        ASSERT_EQ(devControl(ctx(), 0x14002, nullptr, 0), 0);
        const std::array<double, 3> overlap{0.5, 0.75, 0.25}, red{1, 0.5, 0.5}, green{0.5, 1, 0.5};
        const std::pair<std::array<int, 3>, std::array<double, 3>> at[] = {
            {painter.at(40, 40), overlap}, {painter.at(20, 20), red}, {painter.at(60, 60), green}};
        for (const auto& [got, want] : at)
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k] / 65534.0, want[k], 0.01) << "channel " << k;
        stop();
        gPainter = nullptr;
        start();
    }
}

TEST_F(TransparencyTest, TheRegionFlushCompositesTheMarksIntoTheDevicesBelow) {
    struct Case {
        const char* name;
        const char* marks;  // PostScript, params set between the steps
        float alpha;
        int blend;
        std::array<double, 3> inside;   // at the overlap of the two squares, 0..1
        std::array<double, 3> redOnly;  // where only the red square lies
    };
    // Blue opaque from (30, 30) to (70, 70); then red at (10, 10) to (50, 50).
    const Case cases[] = {
        {"red at half over white", "1 0 0 setrgbcolor 10 10 40 40 rectfill", 0.5f, 0, {1, 0.5, 0.5}, {1, 0.5, 0.5}},
        {"red at half over blue", "1 0 0 setrgbcolor 10 10 40 40 rectfill", 0.5f, 0, {0.5, 0, 0.5}, {1, 0.5, 0.5}},
        {"red multiplied over blue", "1 0 0 setrgbcolor 10 10 40 40 rectfill", 1.0f, 1, {0, 0, 0}, {1, 0, 0}},
        {"red screened over blue", "1 0 0 setrgbcolor 10 10 40 40 rectfill", 1.0f, 2, {1, 0, 1}, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stop();
        start();
        Painter painter;
        gPainter = &painter;
        TransparencyState* st = install(false);
        ASSERT_NE(st, nullptr);
        ASSERT_EQ(st->directMode, 1);
        // The page group in RGB, as the painter reads it.
        st->pageGroupModel = 3;
        st->pageGroupComponents = 3;
        ASSERT_EQ(devControl(ctx(), 0x1401e, nullptr, 0), 0);
        DeviceNode* back = node("@transparency");
        ASSERT_EQ(devInsertAt(ctx(), &kPainter, back->next), 0);
        const bool overBlue = std::string(c.name).find("blue") != std::string::npos;
        if (overBlue) {
            job->run("0 0 1 setrgbcolor 30 30 40 40 rectfill");
            ASSERT_EQ(job->lastError(), "");
        }
        ASSERT_EQ(params(c.alpha, -1, 0, c.blend), 0);
        job->run(c.marks);
        ASSERT_EQ(job->lastError(), "");
        // Before the flush the mark is not painted.
        EXPECT_EQ(painter.at(20, 20), (std::array<int, 3>{0xffff, 0xffff, 0xffff}));
        ASSERT_EQ(devControl(ctx(), 0x14002, nullptr, 0), 0);
        const auto got = painter.at(40, 40);  // inside both squares (the test page is not flipped)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k] / 65534.0, c.inside[k], 0.01) << "channel " << k;
        const auto red = painter.at(20, 20);  // red only
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(red[k] / 65534.0, c.redOnly[k], 0.01) << "channel " << k;
        EXPECT_EQ(painter.at(100, 100), (std::array<int, 3>{0xffff, 0xffff, 0xffff})) << "nothing painted outside";
        // A second flush has nothing left to paint.
        painter.events.clear();
        ASSERT_EQ(devControl(ctx(), 0x14002, nullptr, 0), 0);
        EXPECT_TRUE(painter.events.empty());
        stop();
        gPainter = nullptr;
        start();
    }
}

namespace {

// Below the back end: what the flush's marks see of the graphics state, and
// the layer-list controls around them. A device below may change the paint
// parameters for its own marks and leave them so.
struct PassWitness {
    std::vector<std::string> events;
};
PassWitness* gWitness = nullptr;
DeviceDescriptor makeWitness() {
    DeviceDescriptor d{};
    d.name = "@testwitness";
    d.fill = [](VmContext* ctx, DeviceNode*) {
        GsState* gs = gsCurrent(ctx);
        // Whether a colourant the RGB page cannot hold would be kept.
        VmValue cyan = nameFromCString(ctx, "Cyan");
        const int kept = devControl(ctx, 0x14017, &cyan, sizeof cyan);
        gWitness->events.push_back("fill flags " + std::to_string(gs->sp.paintFlags & (PF_OVERPRINT | PF_OPMODE)) +
                                   " width " + std::to_string(gs->sp.halfWidth) + (kept == 0 ? " cyan kept" : ""));
        gs->sp.paintFlags |= PF_OVERPRINT;
        gs->sp.halfWidth = 7;
        return 0;
    };
    d.imageBegin = [](VmContext* ctx, ImageRecord*, DeviceNode*) {
        GsState* gs = gsCurrent(ctx);
        gWitness->events.push_back("image flags " + std::to_string(gs->sp.paintFlags & (PF_OVERPRINT | PF_OPMODE)));
        return 0;
    };
    d.control = [](VmContext*, int code, void*, size_t, DeviceNode*) -> int {
        if (code == 0x14012 || code == 0x14013) gWitness->events.push_back(code == 0x14012 ? "layers off" : "layers on");
        return VM_NOTHANDLED;
    };
    return d;
}
const DeviceDescriptor kWitness = makeWitness();

}  // namespace

// The regions of a pass go down without the overprint and line settings the
// content left in the graphics state, between 0x14012 and 0x14013, with every
// colourant kept, and the content's settings are back after each pass: in one
// pass and in tile passes.
TEST_F(TransparencyTest, APassRendersWithoutTheContentsPaintParametersAndPutsThemBack) {
    struct Restore {
        ~Restore() {
            trSetTilePasses(true, 0);
            gWitness = nullptr;
        }
    } restore;
    for (const bool tiles : {false, true}) {
        SCOPED_TRACE(tiles ? "tile passes, every tile alone" : "one pass");
        stop();
        start();
        PassWitness witness;
        gWitness = &witness;
        TransparencyState* st = install(false);
        ASSERT_NE(st, nullptr);
        ASSERT_TRUE(st->directMode);
        st->pageGroupModel = 3;  // an RGB page group: no Cyan of its own
        st->pageGroupComponents = 3;
        ASSERT_EQ(devControl(ctx(), 0x1401E, nullptr, 0), 0);
        trSetTilePasses(tiles, tiles ? 1 : 0);
        int32_t wanted = 0;
        devControl(ctx(), 0x1401F, &wanted, sizeof wanted);
        ASSERT_EQ(wanted, tiles ? 1 : 0);
        DeviceNode* back = node("@transparency");
        ASSERT_NE(back, nullptr);
        ASSERT_EQ(devInsertAt(ctx(), &kWitness, back->next), 0);
        // Half-transparent marks in the first and last tile rows, the
        // content's overprint and line width on.
        const char* content =
            "true setoverprint 5 setlinewidth 1 0 0 setrgbcolor 10 20 20 10 rectfill 10 170 20 10 rectfill";
        auto runContent = [&] {
            ASSERT_EQ(params(0.5f), 0);
            job->run(content);
            ASSERT_EQ(job->lastError(), "");
        };
        auto contentsState = [&](const char* when) {
            const GsState* gs = gsCurrent(ctx());
            EXPECT_EQ(gs->sp.paintFlags & PF_OVERPRINT, uint32_t(PF_OVERPRINT)) << when;
            EXPECT_FLOAT_EQ(gs->sp.halfWidth, 2.5f) << when;
        };
        runContent();
        int passes = 0;
        if (tiles) {
            // The analysis pass counted the marks; each area runs the content again.
            ASSERT_EQ(devControl(ctx(), 0x1401E, nullptr, 0), 0);
            for (int32_t again = 1; again && passes < 4; ++passes) {
                runContent();
                again = 0;
                ASSERT_EQ(devControl(ctx(), 0x14002, &again, sizeof again), 0);
                contentsState("after an area's pass");
            }
            EXPECT_EQ(passes, 2) << "two areas";
        } else {
            ASSERT_EQ(devControl(ctx(), 0x14002, nullptr, 0), 0);
            contentsState("after the pass");
            passes = 1;
        }
        // Each pass brackets its marks; its first mark sees none of the
        // content's settings nor what the witness left in the pass before.
        int brackets = 0, fills = 0;
        for (size_t i = 0; i < witness.events.size(); ++i) {
            const std::string& e = witness.events[i];
            if (e != "layers off") {
                fills += e.rfind("fill", 0) == 0;
                continue;
            }
            ++brackets;
            ASSERT_LT(i + 1, witness.events.size());
            EXPECT_EQ(witness.events[i + 1], "fill flags 0 width 0.000000 cyan kept") << "pass " << brackets;
        }
        EXPECT_EQ(brackets, passes);
        EXPECT_EQ(fills, 2);
        ASSERT_FALSE(witness.events.empty());
        EXPECT_EQ(witness.events.back(), "layers on");
        VmValue cyan = nameFromCString(ctx(), "Cyan");
        EXPECT_NE(devControl(ctx(), 0x14017, &cyan, sizeof cyan), 0) << "kept only while the page is flushed";
        int on = 0;
        for (const std::string& e : witness.events) on += e == "layers on";
        EXPECT_EQ(on, passes);
        stop();
        start();
    }
}

// Marks inside a group (a page's own group, an isolated one) reach the
// devices below at the flush, after the group ended or while it is open.
TEST_F(TransparencyTest, MarksInsideAGroupReachTheDevicesBelowAtTheFlush) {
    for (const bool endFirst : {true, false}) {
        SCOPED_TRACE(endFirst ? "group ended" : "group open");
        stop();
        start();
        Painter painter;
        gPainter = &painter;
        TransparencyState* st = install(false);
        ASSERT_NE(st, nullptr);
        st->pageGroupModel = 3;
        st->pageGroupComponents = 3;
        ASSERT_EQ(devControl(ctx(), 0x1401e, nullptr, 0), 0);
        ASSERT_EQ(devInsertAt(ctx(), &kPainter, node("@transparency")->next), 0);
        int32_t group[3] = {-1, -1, 2};
        ASSERT_EQ(devControl(ctx(), 0x14003, group, sizeof group), 0);
        job->run("0 0 1 setrgbcolor 10 10 40 40 rectfill");
        ASSERT_EQ(job->lastError(), "");
        if (endFirst) {
            int32_t none = 0;
            ASSERT_EQ(devControl(ctx(), 0x14004, &none, sizeof none), 0);
        }
        ASSERT_EQ(devControl(ctx(), 0x14002, nullptr, 0), 0);
        const auto got = painter.at(20, 20);
        EXPECT_EQ(got, (std::array<int, 3>{0, 0, 65534}));
        stop();
        gPainter = nullptr;
        start();
    }
}

// A failed allocation anywhere in the installation, a mark and the flush
// answers VMerror, and the job's end frees what was built exactly once (a
// front whose open failed must not leave the shared state to be freed with it).
TEST_F(TransparencyTest, EveryAllocationFailureOfInstallMarkAndFlushAnswersVMerror) {
    bool finished = false;
    for (int fail = 0; fail < 2000 && !finished; ++fail) {
        stop();
        start();
        gMemFailAfter = fail;
        int e = trInstallDevices(ctx());
        if (!e) e = params(0.5f);
        std::string error;
        if (!e) {
            job->run("1 0 0 setrgbcolor 10 10 40 40 rectfill");
            error = job->lastError();
        }
        // A text object under text knockout: its group and its glyphs' fill.
        if (!e && error.empty()) e = params(0.5f, 0.5f, 1);
        if (!e && error.empty()) e = devControl(ctx(), 0x14009, nullptr, 0);
        if (!e && error.empty()) {
            job->run("0 0 1 setrgbcolor 30 30 40 40 rectfill");
            error = job->lastError();
        }
        if (!e && error.empty()) e = devControl(ctx(), 0x1400c, nullptr, 0);
        if (!e && error.empty()) e = devControl(ctx(), 0x14002, nullptr, 0);
        finished = gMemFailAfter >= 0 && e == 0 && error.empty();
        gMemFailAfter = -1;
        EXPECT_TRUE(e == 0 || e == E_VMerror) << "allocation " << fail << " answered " << e;
        EXPECT_TRUE(error.empty() || error == "VMerror") << "allocation " << fail << ": " << error;
    }
    EXPECT_TRUE(finished) << "the page completes once no allocation fails";
}

// What goes down at once in direct mode: an opaque mark at the page group
// (the flush paints its region again, the same); an image at the page group
// or in an ordinary group, but not inside a soft mask's content.
TEST_F(TransparencyTest, WhatGoesDownAtOnceInDirectMode) {
    struct Case {
        const char* name;
        int32_t groupKind;  // 0: none
        const char* marks;
        int atOnce;     // paints and images below before the flush
        int atFlush;    // fills the flush adds
    };
    const Case cases[] = {
        // Painted as it came, so not again: the region need not fall on the same pixels.
        {"an opaque fill at the page group", 0, "0 0 1 setrgbcolor 10 10 40 40 rectfill", 1, 0},
        {"an opaque fill in an isolated group", 2, "0 0 1 setrgbcolor 10 10 40 40 rectfill", 0, 1},
        // The page's own group composites plainly onto the blank page.
        {"an opaque fill in the page's own group", 0x80 | 4 | 2, "0 0 1 setrgbcolor 10 10 40 40 rectfill", 1, 0},
        {"an opaque fill in a knockout page group", 0x80 | 4 | 2 | 1, "0 0 1 setrgbcolor 10 10 40 40 rectfill", 0, 1},
        {"an image at the page group", 0, "gsave 20 20 translate 10 10 scale 1 1 8 [1 0 0 1 0 0] <80> image grestore",
         1, 0},
        // A gray image on the CMYK page: its rows are converted and composited in the group.
        {"an image in an isolated group", 2,
         "gsave 20 20 translate 10 10 scale 1 1 8 [1 0 0 1 0 0] <80> image grestore", 0, 1},
        // An opaque image inside a group was only recorded: the flush composites it.
        {"a CMYK image in an isolated group", 2,
         "gsave 20 20 translate 10 10 scale 1 1 8 [1 0 0 1 0 0] <80808080> false 4 colorimage grestore", 0, 1},
        // A mask's content ended without a mask number makes nothing on the page.
        {"an image in a soft mask's content", 8 | 2,
         "gsave 20 20 translate 10 10 scale 1 1 8 [1 0 0 1 0 0] <80> image grestore", 0, 0},
        {"a fill in a soft mask's content", 8 | 2, "0 0 1 setrgbcolor 10 10 40 40 rectfill", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stop();
        start();
        Painter painter;
        gPainter = &painter;
        TransparencyState* st = install(false);
        ASSERT_NE(st, nullptr);
        ASSERT_EQ(devInsertAt(ctx(), &kPainter, node("@transparency")->next), 0);
        if (c.groupKind) {
            int32_t group[3] = {-1, -1, c.groupKind};
            ASSERT_EQ(devControl(ctx(), 0x14003, group, sizeof group), 0);
        }
        job->run(c.marks);
        ASSERT_EQ(job->lastError(), "");
        EXPECT_EQ(int(painter.events.size()), c.atOnce);
        painter.events.clear();
        if (c.groupKind) {
            int32_t none = 0;
            ASSERT_EQ(devControl(ctx(), 0x14004, &none, sizeof none), 0);
        }
        ASSERT_EQ(devControl(ctx(), 0x14002, nullptr, 0), 0);
        EXPECT_EQ(int(painter.events.size()), c.atFlush);
        stop();
        gPainter = nullptr;
        start();
    }
}

// An opaque image at the page group goes down as it comes and the engine
// keeps it, painted, for later marks to blend over: it holds nothing to
// flush, so the next image does not force a flush; a half-transparent mark
// over it does.
TEST_F(TransparencyTest, AnImageGoneDownIsKeptWithoutHoldingTheEngine) {
    Painter painter;
    gPainter = &painter;
    TransparencyState* st = install(false);
    ASSERT_NE(st, nullptr);
    st->pageGroupModel = 3;
    st->pageGroupComponents = 3;
    ASSERT_EQ(devControl(ctx(), 0x1401e, nullptr, 0), 0);
    ASSERT_EQ(devInsertAt(ctx(), &kPainter, node("@transparency")->next), 0);
    job->run("gsave 20 20 translate 40 40 scale 1 1 8 [1 0 0 1 0 0] <ff0000> false 3 colorimage grestore");
    ASSERT_EQ(job->lastError(), "");
    EXPECT_EQ(painter.events, std::vector<std::string>{"image"});
    ASSERT_NE(st->engine, nullptr);
    EXPECT_EQ(st->engine->shapeOnlyGlyphs, 0) << "no device below asked for glyphs as shapes";
    ASSERT_NE(st->engine->currentGroup, nullptr);
    EXPECT_NE(st->engine->currentGroup->regionHead, nullptr) << "the image is kept";
    EXPECT_FALSE(compEngineHolds(st));
    ASSERT_EQ(params(0.5f), 0);
    job->run("0 0 1 setrgbcolor 30 30 10 10 rectfill");
    ASSERT_EQ(job->lastError(), "");
    EXPECT_TRUE(compEngineHolds(st));
    stop();
    gPainter = nullptr;
    start();
}

// What the devices tell the region engine beside the marks: the intent name
// of control 0x10604 (its groups keep it), the front's group bracket on the
// engine's front stack (its knockout groups counted apart from the engine's
// own groups), and the implicit text-knockout group being open (mark flag [11]).
TEST_F(TransparencyTest, TheEngineHearsTheIntentTheFrontsGroupsAndTextKnockout) {
    TransparencyState* st = install(false);
    ASSERT_NE(st, nullptr);
    st->pageGroupModel = 3;
    st->pageGroupComponents = 3;
    ASSERT_EQ(devControl(ctx(), 0x1401e, nullptr, 0), 0);
    ASSERT_NE(st->engine, nullptr);
    TransState* e = st->engine;
    VmValue name = nameFromCString(ctx(), "Saturation");
    ASSERT_EQ(devControl(ctx(), 0x10604, &name, sizeof name), 0);
    EXPECT_EQ(e->defaultSpaceName, name);
    TransGroup* engineTop = e->currentGroup;
    // In direct mode the back end's groups are the page's: the front's
    // analysis hears of none (TheFrontAnalysesGroupsOnlyOutsideDirectMode).
    const int32_t knockout[3] = {-1, -1, 1};
    ASSERT_EQ(devControl(ctx(), 0x14003, const_cast<int32_t*>(knockout), sizeof knockout), 0);
    EXPECT_EQ(e->frontGroup, nullptr);
    EXPECT_EQ(e->tiles.knockoutDepth, 0);
    EXPECT_NE(e->currentGroup, engineTop) << "the back device began its own";
    ASSERT_EQ(devControl(ctx(), 0x14004, nullptr, 0), 0);
    EXPECT_EQ(e->frontGroup, nullptr);
    EXPECT_EQ(e->currentGroup, engineTop);
    ASSERT_EQ(params(1.0f, 1.0f, 1), 0);
    ASSERT_EQ(devControl(ctx(), 0x14009, nullptr, 0), 0);
    EXPECT_EQ(e->markFlags[11], 1) << "the text's knockout group is open";
    ASSERT_EQ(devControl(ctx(), 0x1400c, nullptr, 0), 0);
    EXPECT_EQ(e->markFlags[11], 0);
}

// An image going straight down in direct mode comes after what the engine
// held, so that the composited marks under it stay under it.
TEST_F(TransparencyTest, AnImageInDirectModeGoesDownAfterTheHeldMarks) {
    Painter painter;
    gPainter = &painter;
    TransparencyState* st = install(false);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(devInsertAt(ctx(), &kPainter, node("@transparency")->next), 0);
    ASSERT_EQ(params(0.5f), 0);
    job->run("1 0 0 setrgbcolor 10 10 40 40 rectfill");
    ASSERT_EQ(params(1.0f), 0);
    job->run("gsave 20 20 translate 10 10 scale 1 1 8 [1 0 0 1 0 0] <80> image grestore");
    ASSERT_EQ(job->lastError(), "");
    ASSERT_FALSE(painter.events.empty());
    EXPECT_EQ(painter.events.front(), "fill") << "the held mark first";
    EXPECT_EQ(painter.events.back(), "image");
    stop();
    gPainter = nullptr;
    start();
}

// A pattern fill goes to the pattern device below as it comes, in a group
// as well (the engine knows no pattern colours: it painted them flat); an
// opaque one at the page group is recorded as gone down, so that the flush
// paints neither it nor the held mark under it.
DeviceDescriptor makePatternPainter() {
    DeviceDescriptor d = makePainter();
    d.name = "@testpatternpainter";
    d.flags |= DEV_PATTERNS;
    return d;
}
const DeviceDescriptor kPatternPainter = makePatternPainter();

TEST_F(TransparencyTest, APatternFillGoesToThePatternDeviceBelow) {
    const char* const pattern =
        "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 10 /YStep 10 "
        "/PaintProc { pop 0 0 1 setrgbcolor 0 0 5 5 rectfill } >> matrix makepattern /Pattern setcolorspace "
        "setcolor 0 0 100 100 rectfill";
    for (const int32_t groupKind : {0, 2}) {
        SCOPED_TRACE(groupKind ? "in an isolated group" : "at the page group");
        stop();
        start();
        Painter painter;
        gPainter = &painter;
        TransparencyState* st = install(false);
        ASSERT_NE(st, nullptr);
        ASSERT_EQ(devInsertAt(ctx(), &kPatternPainter, node("@transparency")->next), 0);
        ASSERT_EQ(params(0.5f), 0);
        job->run("1 0 0 setrgbcolor 10 10 40 40 rectfill");
        ASSERT_EQ(params(1.0f), 0);
        ASSERT_TRUE(painter.events.empty()) << "the half-transparent mark is held";
        if (groupKind) {
            int32_t group[3] = {-1, -1, groupKind};
            ASSERT_EQ(devControl(ctx(), 0x14003, group, sizeof group), 0);
        }
        job->run(pattern);
        ASSERT_EQ(job->lastError(), "");
        ASSERT_EQ(painter.events.size(), 1u);
        EXPECT_EQ(painter.events.front(), "fill") << "the pattern fill at once";
        painter.events.clear();
        if (groupKind) {
            int32_t none = 0;
            ASSERT_EQ(devControl(ctx(), 0x14004, &none, sizeof none), 0);
        }
        ASSERT_EQ(devControl(ctx(), 0x14002, nullptr, 0), 0);
        // In the group the held mark still goes down at the flush (the fill was not recorded).
        EXPECT_EQ(painter.events.size(), groupKind ? 1u : 0u);
        stop();
        gPainter = nullptr;
        start();
    }
}

// A flush while the current colour is a pattern paints the held marks in
// their flat colours: the colour sent below named the pattern and its space
// still, and the page's display list kept them (past the restore that
// reclaims the page's objects, which freed the shading's function twice).
TEST_F(TransparencyTest, AFlushUnderAPatternColourSendsFlatColoursOnly) {
    Painter painter;
    gPainter = &painter;
    ASSERT_NE(install(false), nullptr);
    ASSERT_EQ(devInsertAt(ctx(), &kPainter, node("@transparency")->next), 0);
    ASSERT_EQ(params(0.5f), 0);
    job->run("1 0 0 setrgbcolor 10 10 40 40 rectfill");
    ASSERT_EQ(params(1.0f), 0);
    job->run("<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 10 /YStep 10 "
             "/PaintProc { pop 0 0 1 setrgbcolor 0 0 5 5 rectfill } >> matrix makepattern /Pattern setcolorspace "
             "setcolor");
    ASSERT_EQ(job->lastError(), "");
    ASSERT_TRUE(painter.events.empty());
    ASSERT_EQ(devControl(ctx(), 0x14002, nullptr, 0), 0);
    ASSERT_EQ(painter.events.size(), 1u) << "the held mark";
    EXPECT_EQ(painter.flatFillsNamingAPattern, 0);
    // The pattern colour is the state's again.
    EXPECT_TRUE(gsCurrent(ctx())->colour.family & FAM_PATTERN);
    EXPECT_NE(gsCurrent(ctx())->colour.pattern, VM_NULL);
    stop();
    gPainter = nullptr;
    start();
}

// The glyph cache stays usable under the devices: without it text became
// outline fills, painted bolder than its cached glyphs.
TEST_F(TransparencyTest, TheDevicesLeaveGlyphsToTheGlyphCache) {
    ASSERT_NE(install(false), nullptr);
    for (DeviceNode* n = devHead(ctx()); n; n = n->next) EXPECT_EQ(n->flags & DEV_HIGHLEVEL, 0u) << n->desc->name;
    EXPECT_EQ(gsCurrent(ctx())->devFlags & DEV_HIGHLEVEL, 0u);
}

// A shading in direct mode is painted from the back end as images of its
// ramp, after what the engine holds, even where a device below would take
// the blend itself: a later flush must not paint the held mark over it.
TEST_F(TransparencyTest, AShadingInDirectModeGoesDownAfterTheHeldMarks) {
    colourInstallBlendPainters();
    Painter painter;
    gPainter = &painter;
    TransparencyState* st = install(false);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(devInsertAt(ctx(), &kPainter, node("@transparency")->next), 0);
    ASSERT_EQ(params(0.5f), 0);
    job->run("1 0 0 setrgbcolor 10 10 40 40 rectfill");
    ASSERT_EQ(params(1.0f), 0);
    ASSERT_TRUE(painter.events.empty()) << "the half-transparent mark is held";
    // A grey ramp of five samples over (10, 30) to (110, 50), as the shading code sends it.
    ColourRecord gray{};
    gray.family = FAM_GRAY;
    gray.profileIndex = -1;
    gray.space = gray.colorantName = gray.pattern = gray.attributes = VM_NULL;
    const float ramp[2] = {0, 0.25f};
    const float m[6] = {100, 0, 0, 20, 10, 30};
    // The front's continuation "Blend" offers it below.
    ASSERT_EQ(gfxtest::settled(ctx(), [&] { return devLinearBlend(ctx(), ramp, 5, BLEND_LINEAR, &gray, 0, m, 8); }), 0);
    ASSERT_FALSE(painter.events.empty());
    EXPECT_EQ(painter.events.front(), "fill") << "the held mark first";
    EXPECT_EQ(painter.events.back(), "image") << "the shading's ramp after it";
    painter.events.clear();
    ASSERT_EQ(devControl(ctx(), 0x14002, nullptr, 0), 0);
    EXPECT_TRUE(painter.events.empty()) << "nothing held is left to paint over the shading";
    stop();
    gPainter = nullptr;
    start();
}

// A blend reaching the front is a continuation "Blend" holding a copy of
// its arguments: the caller's samples and matrix may change before it runs,
// what goes below is the blend as it was sent. Unwound, it sends nothing.
struct SeenBlend {
    std::vector<uint8_t> samples;
    std::vector<float> matrix;
    int count = 0, format = -1, bits = 0, shape = -1;
    int64_t skip = -1;
    int calls = 0;
} gSeenBlend;
const DeviceDescriptor kBlendSeer = [] {
    DeviceDescriptor d{};
    d.name = "@testblendseer";
    d.linearBlend = [](VmContext*, const void* data, int count, int format, ColourRecord*, int, const void* geometry,
                       int bits, DeviceNode*) {
        ++gSeenBlend.calls;
        gSeenBlend.samples.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + count);
        gSeenBlend.matrix.assign(static_cast<const float*>(geometry), static_cast<const float*>(geometry) + 6);
        gSeenBlend.count = count;
        gSeenBlend.format = format;
        gSeenBlend.bits = bits;
        return 0;
    };
    d.radialBlend = [](VmContext*, const void* data, int count, int format, ColourRecord*, int, const void* geometry,
                       int a, int b, int64_t c, DeviceNode*) {
        ++gSeenBlend.calls;
        gSeenBlend.samples.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + count);
        gSeenBlend.matrix.assign(static_cast<const float*>(geometry), static_cast<const float*>(geometry) + 6);
        gSeenBlend.count = count;
        gSeenBlend.format = format;
        gSeenBlend.shape = a;
        gSeenBlend.bits = b;
        gSeenBlend.skip = c;
        return int(VM_NOTHANDLED);  // not taken: still success
    };
    return d;
}();

TEST_F(TransparencyTest, AFrontBlendIsAContinuationWithACopyOfItsArguments) {
    for (const bool radial : {false, true})
        for (const bool unwound : {false, true}) {
            SCOPED_TRACE(std::string(radial ? "radial" : "linear") + (unwound ? ", unwound" : ""));
            stop();
            start();
            TransparencyState* st = install(false);
            ASSERT_NE(st, nullptr);
            ASSERT_EQ(devInsertAt(ctx(), &kBlendSeer, node("@transparencyfront")->next), 0);
            gSeenBlend = SeenBlend{};
            ColourRecord gray{};
            gray.family = FAM_GRAY;
            gray.profileIndex = -1;
            gray.space = gray.colorantName = gray.pattern = gray.attributes = VM_NULL;
            uint8_t samples[4] = {0, 85, 170, 255};  // packed, one 8-bit gray a sample
            float m[6] = {100, 0, 0, 20, 10, 30};
            DeviceNode* front = node("@transparencyfront");
            VmFrame* base = ctx()->topFrame;
            const int r = radial ? front->desc->radialBlend(ctx(), samples, 4, BLEND_PACKED, &gray, 0, m, 1, 8, 2, front)
                                 : front->desc->linearBlend(ctx(), samples, 4, BLEND_PACKED, &gray, 0, m, 8, front);
            ASSERT_EQ(r, VM_PUSHED);
            EXPECT_EQ(ctx()->topFrame->name, nameSystem(ctx(), SN_Blend));
            EXPECT_EQ(gSeenBlend.calls, 0) << "nothing goes below before the continuation";
            std::memset(samples, 0x11, sizeof samples);
            m[4] = -1;
            if (unwound) {
                vmFrameAbandon(ctx(), ctx()->topFrame);
                vmPopFrame(ctx());
                EXPECT_EQ(gSeenBlend.calls, 0);
                EXPECT_EQ(ctx()->topFrame, base);
                continue;
            }
            ASSERT_EQ(gfxtest::runFramesAbove(ctx(), base), 0);
            EXPECT_EQ(ctx()->topFrame, base);
            ASSERT_EQ(gSeenBlend.calls, 1);
            EXPECT_EQ(gSeenBlend.samples, (std::vector<uint8_t>{0, 85, 170, 255}));
            EXPECT_EQ(gSeenBlend.matrix, (std::vector<float>{100, 0, 0, 20, 10, 30}));
            EXPECT_EQ(gSeenBlend.count, 4);
            EXPECT_EQ(gSeenBlend.format, BLEND_PACKED);
            EXPECT_EQ(gSeenBlend.bits, 8);
            if (radial) {
                EXPECT_EQ(gSeenBlend.shape, 1);
                EXPECT_EQ(gSeenBlend.skip, 2);
            }
        }
}

namespace {

// The images the default blend painters make of a blend: each one's record
// (matrix, size, components, depth), colour and rows.
struct CapturedImage {
    ImageRecord rec{};
    ColourRecord colour{};
    std::vector<std::vector<uint8_t>> rows;
};
std::vector<CapturedImage>* gCaptured = nullptr;
DeviceDescriptor makeCapture() {
    DeviceDescriptor d{};
    d.name = "@testcapture";
    d.imageBegin = [](VmContext*, ImageRecord* im, DeviceNode*) {
        gCaptured->emplace_back();
        gCaptured->back().rec = *im;
        if (im->colour) gCaptured->back().colour = *im->colour;
        return 0;
    };
    d.imageData = [](VmContext*, ImageRecord* im, DeviceNode*) {
        for (int32_t r = 0; r < im->rowCount; ++r)
            gCaptured->back().rows.emplace_back(im->data + size_t(r) * size_t(im->rowBytes),
                                                im->data + size_t(r + 1) * size_t(im->rowBytes));
        return 0;
    };
    d.imageEnd = [](VmContext*, DeviceNode*) { return 0; };
    return d;
}
DeviceDescriptor gCaptureDevice = makeCapture();

}  // namespace

// Outside direct mode (below a page list) a linear and a radial blend at
// fill alpha 0.5 are painted at the back end by the default painter, as the
// images of their ramps, and composited there: the pixels the devices below
// get are those of the same images sent at 0.5, within one level. Forwarded,
// a blend went past the compositing and painted at full strength.
TEST_F(TransparencyTest, BlendsOutsideDirectModeCompositeAsTheImagesOfTheirRamps) {
    colourInstallBlendPainters();
    ColourRecord gray{};
    gray.family = FAM_GRAY;
    gray.profileIndex = -1;
    gray.space = gray.colorantName = gray.pattern = gray.attributes = VM_NULL;
    const float ramp[2] = {0, 1.0f / 15};  // 16 entries from black to white
    const float linear[6] = {100, 0, 0, 40, 20, 30}, radial[6] = {90, 0, 0, 90, 30, 50};
    for (const bool round : {false, true}) {
        SCOPED_TRACE(round ? "radial" : "linear");
        const float* m = round ? radial : linear;
        const auto blend = [&](DeviceNode* from) {
            return round ? devForwardRadialBlend(ctx(), ramp, 16, BLEND_LINEAR, &gray, 0, m, BLEND_CIRCLE, 8, 0, from)
                         : devForwardLinearBlend(ctx(), ramp, 16, BLEND_LINEAR, &gray, 0, m, 8, from);
        };
        // The images the default painter makes of the blend.
        std::vector<CapturedImage> images;
        gCaptured = &images;
        {
            DeviceNode capture{};
            capture.desc = &gCaptureDevice;
            ASSERT_EQ(round ? devDefaultRadialBlend(ctx(), ramp, 16, BLEND_LINEAR, &gray, 0, m, BLEND_CIRCLE, 8, 0,
                                                    &capture)
                            : devDefaultLinearBlend(ctx(), ramp, 16, BLEND_LINEAR, &gray, 0, m, 8, &capture),
                      0);
        }
        gCaptured = nullptr;
        ASSERT_FALSE(images.empty());
        // The page painted below a page list, the marks at 0.5 over white.
        const auto paint = [&](bool asBlend) {
            stop();
            start();
            Painter painter;
            painter.paintImages = true;
            gPainter = &painter;
            TransparencyState* st = recording();
            EXPECT_NE(st, nullptr);
            if (!st) return painter;
            EXPECT_FALSE(st->directMode);
            st->pageGroupModel = 3;
            st->pageGroupComponents = 3;
            EXPECT_EQ(devControl(ctx(), 0x1401e, nullptr, 0), 0);
            DeviceNode* back = node("@transparency");
            EXPECT_EQ(devInsertAt(ctx(), &kPainter, back->next), 0);
            EXPECT_EQ(params(0.5f), 0);
            if (asBlend) {
                EXPECT_EQ(blend(devHead(ctx())), 0);
            } else {
                for (CapturedImage& im : images) {
                    ImageRecord r = im.rec;
                    r.colour = &im.colour;
                    const VmValue p = pathNewTransformedRect(ctx(), r.matrix, 0, 0, float(r.width[0]), float(r.rows[0]));
                    EXPECT_FALSE(vmIsCode(p));
                    if (vmIsCode(p)) break;
                    r.outline = pathOf(p);
                    EXPECT_EQ(devForwardImageBegin(ctx(), &r, devHead(ctx())), 0);
                    for (size_t y = 0; y < im.rows.size(); ++y) {
                        r.data = im.rows[y].data();
                        r.rowBytes = int32_t(im.rows[y].size());
                        r.firstRow = int32_t(y);
                        r.rowCount = 1;
                        r.hasData = 1;
                        EXPECT_EQ(devForwardImageData(ctx(), &r, devHead(ctx())), 0);
                    }
                    EXPECT_EQ(devForwardImageEnd(ctx(), devHead(ctx())), 0);
                    pathRelease(ctx(), pathOf(p));
                }
            }
            EXPECT_EQ(params(1.0f), 0);
            EXPECT_EQ(devControl(ctx(), 0x14002, nullptr, 0), 0);
            Painter out = painter;
            out.shape = nullptr;
            stop();
            gPainter = nullptr;
            start();
            return out;
        };
        const Painter asBlend = paint(true), asImages = paint(false);
        EXPECT_EQ(std::count(asBlend.events.begin(), asBlend.events.end(), "blend"), 0)
            << "no blend goes past the engine";
        int painted = 0, worst = 0, darkest = 255;
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 200; ++x) {
                const auto a = asBlend.at(x, y), b = asImages.at(x, y);
                if (b[0] < 0xfeff) ++painted;
                darkest = std::min(darkest, a[0] / 257);
                for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(a[size_t(k)] / 257 - b[size_t(k)] / 257));
            }
        EXPECT_GT(painted, 1000);
        EXPECT_LE(worst, 1) << "levels apart at 8 bits";
        // Half of the ramp's black over white at its dark end.
        EXPECT_NEAR(darkest, 128, 4);
    }
}

// A group's end carries the soft mask's number in a block, or as the block
// word itself with no size (as the DOM adapter sends it); either ends the
// group the engine opened for it.
TEST_F(TransparencyTest, AGroupEndTakesTheMaskNumberInABlockOrAsTheBlockWord) {
    int32_t number = 1;
    struct Case {
        const char* name;
        void* block;
        size_t size;
    };
    const Case cases[] = {
        {"in a block", &number, sizeof number},
        {"as the block word", reinterpret_cast<void*>(intptr_t(1)), 0},
        {"none", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stop();
        start();
        TransparencyState* st = install(false);
        ASSERT_NE(st, nullptr);
        TransparencyGroup* page = st->currentGroup;
        ASSERT_NE(page, nullptr);
        int32_t group[3] = {-1, -1, 8 | 2};  // an isolated soft-mask group
        ASSERT_EQ(devControl(ctx(), 0x14003, group, sizeof group), 0);
        ASSERT_NE(st->currentGroup, page);
        job->run("0.5 setgray 10 10 20 20 rectfill");
        ASSERT_EQ(job->lastError(), "");
        EXPECT_EQ(devControl(ctx(), 0x14004, c.block, c.size), 0);
        EXPECT_EQ(st->currentGroup, page);
    }
}

TEST_F(TransparencyTest, TheFrontCountsPaintedAreasIntoTheTiles) {
    stop();
    start(600, 300, 72);  // 600 x 300 pixels
    job->run("<< /TransparencyTileWidth 3 /TransparencyTileHeight 3 >> setuserparams");
    TransparencyState* st = install(true);
    ASSERT_EQ(devForwardBeginPage(ctx(), devHead(ctx())), 0);
    ASSERT_EQ(st->tileWidth, 256);
    ASSERT_EQ(st->columns, 3);
    ASSERT_EQ(st->rows, 2);
    const int32_t top = st->originY;  // the grid starts above the page
    job->run("0 setgray 250 10 20 20 rectfill");  // across the first two columns
    ASSERT_EQ(job->lastError(), "");
    const int32_t row = (10 - top) >> st->rowShift;
    const TransparencyTile& a = st->tiles[row * st->columns + 0];
    const TransparencyTile& b = st->tiles[row * st->columns + 1];
    EXPECT_EQ(a.objectCount, 1u);
    EXPECT_EQ(b.objectCount, 1u);
    EXPECT_EQ(st->tiles[row * st->columns + 2].objectCount, 0u);
    EXPECT_EQ(a.maxX, 256);
    EXPECT_EQ(b.minX, 256);
    EXPECT_GT(a.painted, 0u);
}

// A recorded form offered down the chain may be played below the front
// unseen: its marks' box where the placement puts it counts in the tiles.
TEST_F(TransparencyTest, TheFrontCountsARecordedFormsPlacedBox) {
    stop();
    start(600, 300, 72);
    job->run("<< /TransparencyTileWidth 3 /TransparencyTileHeight 3 >> setuserparams");
    TransparencyState* st = install(true);
    ASSERT_EQ(devForwardBeginPage(ctx(), devHead(ctx())), 0);
    ASSERT_EQ(st->columns, 3);
    // The list's replay check calls the form procedure of the device taking
    // it; here the front's procedure is called so, and the list below plays nothing.
    DlList list{};
    list.h.type = VT_DLIST;
    list.replay = [](VmContext*, DlList*, GsStrokeParams*, GsStrokeParams*, DlFormProc, DeviceNode*) {
        return int(VM_NOTHANDLED);
    };
    DeviceNode* front = node("@transparencyfront");
    const float box[4] = {10, 10, 30, 30};
    std::memcpy(list.bbox, box, sizeof box);
    GsStrokeParams base{}, placement{};
    const float identity[6] = {1, 0, 0, 1, 0, 0}, moved[6] = {1, 0, 0, 1, 300, 0};
    std::memcpy(base.dm, identity, sizeof identity);
    std::memcpy(placement.dm, moved, sizeof moved);
    EXPECT_EQ(front->desc->form(ctx(), &list, &base, &placement, front), VM_NOTHANDLED);
    const int32_t row = (10 - st->originY) >> st->rowShift;
    EXPECT_EQ(st->tiles[row * st->columns + 0].objectCount, 0u);
    const TransparencyTile& t = st->tiles[row * st->columns + 1];
    EXPECT_EQ(t.objectCount, 1u);
    EXPECT_EQ(t.imageCount, 1u);  // a form counts as needing compositing
    EXPECT_EQ(t.minX, 310);
    // A form with nothing recorded (its box empty) counts nowhere.
    const float empty[4] = {1000000.0f, 1000000.0f, -1000000.0f, -1000000.0f};
    std::memcpy(list.bbox, empty, sizeof empty);
    EXPECT_EQ(front->desc->form(ctx(), &list, &base, &placement, front), VM_NOTHANDLED);
    uint32_t objects = 0;
    for (int32_t i = 0; i < st->columns * st->rows; ++i) objects += st->tiles[i].objectCount;
    EXPECT_EQ(objects, 1u);
}

// The runner's side of tile passes on a direct-mode page: control 0x1401F
// asks for them (answered only when they are on), 0x1401E ends the analysis
// pass and clips the first area's rows, and each 0x14002 paints the area and
// answers whether the page runs again, clipping the next area's rows; after
// the last the clip is the page's again, also when the page's restore took
// the clip save first. Marks in the first and last tile rows
// with every tile alone take two areas; with the default limit they are one.
TEST_F(TransparencyTest, TilePassesClipEachAreasRowsAndAskForTheRunAgain) {
    struct Restore {
        ~Restore() { trSetTilePasses(true, 0); }
    } restore;
    for (const uint32_t limit : {1u, 0u}) {
        SCOPED_TRACE(limit);
        stop();
        start();
        TransparencyState* st = install(false);
        ASSERT_NE(st, nullptr);
        ASSERT_TRUE(st->directMode);
        ASSERT_EQ(st->tileHeight, 128);
        ASSERT_EQ(st->originY, -56);  // two rows, the first from -56 to 72
        // The page's analysis starts again under the page's clip (the devices
        // were installed before the job's page had one).
        ASSERT_EQ(devControl(ctx(), 0x1401E, nullptr, 0), 0);
        int32_t wanted = 0;
        trSetTilePasses(false, 0);
        devControl(ctx(), 0x1401F, &wanted, sizeof wanted);
        EXPECT_EQ(wanted, 0) << "tile passes off: the page runs once";
        trSetTilePasses(true, limit);
        ASSERT_EQ(devControl(ctx(), 0x1401F, &wanted, sizeof wanted), 0);
        ASSERT_EQ(wanted, 1);
        // The analysis pass: device rows 150 to 160 (tile row 1) and 20 to 30 (row 0).
        job->run("0 setgray 10 40 20 10 rectfill 10 170 20 10 rectfill");
        ASSERT_EQ(job->lastError(), "");
        const auto clipRows = [&](int32_t* y0, int32_t* y1) {
            PathObj* c = gsCurrent(ctx())->clip;
            ASSERT_NE(c, nullptr);
            if (!(c->boundsState & PB_VALID)) pathComputeBBox(ctx(), c);
            *y0 = int32_t(std::lround(c->bounds[2]));
            *y1 = int32_t(std::lround(c->bounds[3]));
        };
        const uint64_t begun = trTilePassesBegun();
        ASSERT_EQ(devControl(ctx(), 0x1401E, nullptr, 0), 0);
        int32_t y0 = 0, y1 = 0;
        clipRows(&y0, &y1);
        int32_t again = 0;
        if (limit == 1) {
            EXPECT_EQ(y0, 72);  // row 1 down to the page's end
            EXPECT_EQ(y1, 200);
            // The page's restore took the clip save without a word to the
            // devices (the chain it went back to was another): they are told
            // at the pass's end that the area's clip went.
            ASSERT_EQ(clipRestore(ctx()), 1);
            job->trace.clear();
            ASSERT_EQ(devControl(ctx(), 0x14002, &again, sizeof again), 0);
            EXPECT_NE(job->trace.find("clip 1"), std::string::npos) << job->trace;
            EXPECT_EQ(again, 1);
            clipRows(&y0, &y1);
            EXPECT_EQ(y0, 0);  // the last area: every row above the first
            EXPECT_EQ(y1, 72);
            again = 0;
        } else {
            EXPECT_EQ(y0, 0);
            EXPECT_EQ(y1, 200);
        }
        ASSERT_EQ(devControl(ctx(), 0x14002, &again, sizeof again), 0);
        EXPECT_EQ(again, 0) << "no tile left";
        clipRows(&y0, &y1);
        EXPECT_EQ(y0, 0);
        EXPECT_EQ(y1, 200);
        EXPECT_EQ(st->tilePasses, 0);
        EXPECT_EQ(trTilePassesBegun() - begun, limit == 1 ? 2u : 1u);
    }
}

std::vector<int32_t> gPlayAgain;

int notePlayAgain(gfxtest::TraceJob*, int code, void* block, size_t size) {
    if (code == 14 && block && size == sizeof(int32_t)) gPlayAgain.push_back(*static_cast<int32_t*>(block));
    return 0;
}

// Below a page list the list's recording counts the marks into the engine's
// tiles; the band walk then plays each band once per tile area among the
// band's tile rows, each play under its area's clip (the last one's every
// row no area took), and control 14 after each play's flush says whether the
// band plays again. Two tile rows of two columns: marks in three tiles, the
// lower row's two alone (a limit of 1) and together (the default, under
// which opaque marks start no area: the band plays once, whole).
TEST_F(TransparencyTest, BandsBelowAPageListPlayOncePerTileArea) {
    struct Restore {
        ~Restore() { trSetTilePasses(true, 0); }
    } restore;
    for (const uint32_t limit : {1u, 0u}) {
        SCOPED_TRACE(limit);
        stop();
        start();
        job->extraControl = notePlayAgain;
        trSetTilePasses(true, limit);
        TransparencyState* st = install(true);
        ASSERT_NE(st, nullptr);
        ASSERT_FALSE(st->directMode);
        ASSERT_EQ(st->columns, 2);
        ASSERT_EQ(st->rows, 2);
        ASSERT_EQ(st->originY, -56);  // tile row 0 from -56 to 72, row 1 from 72 to 200
        ASSERT_NE(st->engine, nullptr);
        ASSERT_NE(st->engine->tiles.tiles, nullptr);
        // The recording (the job's space is the device's here): rows 150 to
        // 160 in both columns (tile row 1), nothing in row 0.
        job->run("0 setgray 10 150 20 10 rectfill 150 150 20 10 rectfill");
        ASSERT_EQ(job->lastError(), "");
        const TransTileGrid& g = st->engine->tiles;
        EXPECT_EQ(g.tiles[2].markWeight, 1);
        EXPECT_EQ(g.tiles[3].markWeight, 1);
        EXPECT_EQ(g.tiles[0].markWeight + g.tiles[1].markWeight, 0);
        DeviceNode* sink = node("@testsink");
        ASSERT_NE(sink, nullptr);
        const auto clipBox = [&](int32_t box[4]) {
            PathObj* c = gsCurrent(ctx())->clip;
            ASSERT_NE(c, nullptr);
            if (!(c->boundsState & PB_VALID)) pathComputeBBox(ctx(), c);
            box[0] = int32_t(std::lround(c->bounds[0]));
            box[1] = int32_t(std::lround(c->bounds[2]));
            box[2] = int32_t(std::lround(c->bounds[1]));
            box[3] = int32_t(std::lround(c->bounds[3]));
        };
        // A band's play as the walk makes it: its page begun at the back end,
        // the list played (here nothing), the graphics state back, the flush.
        int32_t initial[4] = {0, 0, 0, 0};
        const auto play = [&](int32_t top, int32_t bottom, int32_t box[4]) {
            ASSERT_EQ(gsSave(ctx()), 0);
            gsSetDeviceBand(ctx(), top, bottom);
            DeviceNode* back = node("@transparency");
            back->desc->state |= DEVS_BAND_BEGIN;
            const int begun = devForwardBeginPage(ctx(), sink);
            back->desc->state &= ~uint32_t(DEVS_BAND_BEGIN);
            ASSERT_EQ(begun, 0);
            clipBox(box);
            // initclip in the play (a recorded clip set back to the page's)
            // gets the page's clip within the play's area.
            PathObj* got = nullptr;
            ASSERT_EQ(devForwardControl(ctx(), 13, &got, sizeof got, sink), 0);
            ASSERT_NE(got, nullptr);
            if (got->shape && got->count == 0) {
                initial[0] = got->shape->xmin;
                initial[1] = got->shape->ymin;
                initial[2] = got->shape->xmax;
                initial[3] = got->shape->ymax;
            } else {
                if (!(got->boundsState & PB_VALID)) pathComputeBBox(ctx(), got);
                initial[0] = int32_t(std::lround(got->bounds[0]));
                initial[1] = int32_t(std::lround(got->bounds[2]));
                initial[2] = int32_t(std::lround(got->bounds[1]));
                initial[3] = int32_t(std::lround(got->bounds[3]));
            }
            pathRelease(ctx(), got);
            ASSERT_EQ(gsRestore(ctx()), 0);
            int32_t more = 0;
            ASSERT_EQ(devForwardControl(ctx(), 0x14002, &more, sizeof more, sink), 0);
        };
        gPlayAgain.clear();
        const uint64_t begun = trTilePassesBegun();
        int32_t box[4];
        const auto initialIs = [&](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
            EXPECT_EQ(initial[0], x0);
            EXPECT_EQ(initial[1], y0);
            EXPECT_EQ(initial[2], x1);
            EXPECT_EQ(initial[3], y1);
        };
        ASSERT_NO_FATAL_FAILURE(play(72, 200, box));
        if (limit == 1) {
            // The first area: the tile at column 0 of row 1.
            EXPECT_EQ(box[0], 0);
            EXPECT_EQ(box[1], 72);
            EXPECT_EQ(box[2], 128);
            EXPECT_EQ(box[3], 200);
            EXPECT_EQ(g.tiles[2].painted, 1);
            initialIs(0, 72, 128, 200);
            ASSERT_EQ(gPlayAgain, std::vector<int32_t>{1});
            // The last: the rest of the band's rows, whatever lies there.
            ASSERT_NO_FATAL_FAILURE(play(72, 200, box));
            EXPECT_EQ(box[0], 128);
            EXPECT_EQ(box[2], 200);
            EXPECT_EQ(box[1], 72);
            EXPECT_EQ(box[3], 200);
            initialIs(128, 72, 200, 200);
            EXPECT_EQ(gPlayAgain, (std::vector<int32_t>{1, 0}));
        } else {
            // No clip of its own: the walk's band clip (here the page's) holds.
            EXPECT_EQ(box[0], 0);
            EXPECT_EQ(box[1], 0);
            EXPECT_EQ(box[2], 200);
            EXPECT_EQ(box[3], 200);
            EXPECT_EQ(gPlayAgain, std::vector<int32_t>{0});
        }
        for (int i = 0; i < 4; ++i) EXPECT_EQ(g.tiles[i].painted, 0) << "tile " << i << " after the band";
        EXPECT_EQ(trTilePassesBegun() - begun, limit == 1 ? 2u : 1u);
        // The chain's own beginPage (the output device's page set-up while a
        // band is out) begins no play.
        ASSERT_EQ(gsSave(ctx()), 0);
        gsSetDeviceBand(ctx(), 72, 200);
        ASSERT_EQ(devForwardBeginPage(ctx(), sink), 0);
        clipBox(box);
        EXPECT_EQ(box[2] - box[0], 200);
        EXPECT_EQ(box[3] - box[1], 200);
        EXPECT_EQ(st->bandPlays, 0);
        ASSERT_EQ(gsRestore(ctx()), 0);
        // A band with no marked tile: played once, whole; its painted bytes cleared.
        st->engine->tiles.tiles[0].painted = st->engine->tiles.tiles[1].painted = 1;
        gPlayAgain.clear();
        ASSERT_NO_FATAL_FAILURE(play(0, 72, box));
        EXPECT_EQ(box[0], 0);
        EXPECT_EQ(box[1], 0);
        EXPECT_EQ(box[2], 200);
        EXPECT_EQ(box[3], 200);
        EXPECT_EQ(gPlayAgain, std::vector<int32_t>{0});
        EXPECT_EQ(g.tiles[0].painted + g.tiles[1].painted, 0);
        EXPECT_EQ(trTilePassesBegun() - begun, limit == 1 ? 2u : 1u) << "no area begun for the empty band";
        job->extraControl = nullptr;
    }
}

}  // namespace

namespace {

int answerSequential(gfxtest::TraceJob*, int code, void* block, size_t size) {
    if (code != 0x14022 || !block || size < sizeof(int32_t)) return 0;
    *static_cast<int32_t*>(block) = 1;
    return 0;
}

// The tiles are initialised (empty painted boxes, the sequential answer, the
// further byte 1) only under "TransAutoTileSize" or a sequential answer.
TEST_F(TransparencyTest, TilesAreInitialisedOnlyForAutoSizeOrSequentialBlending) {
    struct Case {
        bool sequential, autoSize, initialised;
    };
    for (const Case c : {Case{false, false, false}, Case{true, false, true}, Case{false, true, true}}) {
        stop();
        start();
        job->run(std::string("<< /TransAutoTileSize ") + (c.autoSize ? "true" : "false") + " >> setuserparams");
        ASSERT_EQ(job->lastError(), "");
        if (c.sequential) job->extraControl = answerSequential;
        TransparencyState* st = install(true);
        ASSERT_NE(st, nullptr);
        ASSERT_NE(st->tiles, nullptr);
        const TransparencyTile& t = st->tiles[0];
        SCOPED_TRACE(std::to_string(c.sequential) + std::to_string(c.autoSize));
        EXPECT_EQ(t.other, c.initialised ? 1 : 0);
        EXPECT_EQ(t.sequential, c.sequential ? 1 : 0);
        if (c.initialised) {
            EXPECT_EQ(t.minX, 200);  // from the far edge
            EXPECT_EQ(t.maxX, 0);
            EXPECT_EQ(t.minY, 200);
            EXPECT_EQ(t.maxY, 0);
        } else {
            EXPECT_EQ(t.minX, 0);
            EXPECT_EQ(t.minY, 0);
        }
        EXPECT_EQ(t.painted, 0u);
        job->run("<< /TransAutoTileSize false >> setuserparams");
    }
}

TEST_F(TransparencyTest, PageStartClearsTheSequentialMarkOfLightTiles) {
    job->extraControl = answerSequential;
    TransparencyState* st = install(true);
    ASSERT_NE(st, nullptr);
    const int n = st->columns * st->rows;
    ASSERT_GT(n, 1);
    for (int i = 0; i < n; ++i) ASSERT_EQ(st->tiles[i].sequential, 1) << i;  // the page device's answer
    st->tiles[0].objectCount = 3900;  // at TransLimitObjectsInTile
    ASSERT_EQ(devForwardBeginPage(ctx(), devHead(ctx())), 0);
    EXPECT_EQ(st->tiles[0].sequential, 1);
    for (int i = 1; i < n; ++i) EXPECT_EQ(st->tiles[i].sequential, 0) << i;
}

// When a limited region is wanted the page start makes it: the tiles whose
// skip byte is 0; a page with every tile skipped has an empty one.
TEST_F(TransparencyTest, PageStartMakesTheLimitedRegionOfTheTilesNotSkipped) {
    stop();
    start(600, 300, 72);
    job->run("<< /TransparencyTileWidth 3 /TransparencyTileHeight 3 >> setuserparams");
    TransparencyState* st = install(true);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(st->columns, 3);
    ASSERT_EQ(st->rows, 2);
    ASSERT_EQ(devForwardBeginPage(ctx(), devHead(ctx())), 0);
    EXPECT_EQ(st->limitedRegion, nullptr);  // not wanted
    st->limitedRegionWanted = 1;
    for (int i = 0; i < 6; ++i) st->tiles[i].skip = 1;
    st->tiles[1].skip = 0;  // row 0, column 1
    st->tiles[5].skip = 0;  // row 1, column 2
    ASSERT_EQ(devForwardBeginPage(ctx(), devHead(ctx())), 0);
    ASSERT_NE(st->limitedRegion, nullptr);
    const ShapeObj* r = st->limitedRegion;
    EXPECT_EQ(r->xmin, 256);
    EXPECT_EQ(r->xmax, 768);
    EXPECT_EQ(r->ymin, st->originY);
    EXPECT_EQ(r->ymax, st->originY + 512);
    st->tiles[1].skip = st->tiles[5].skip = 1;
    ASSERT_EQ(devForwardBeginPage(ctx(), devHead(ctx())), 0);
    ASSERT_NE(st->limitedRegion, nullptr);
    EXPECT_TRUE(shapeIsEmpty(st->limitedRegion));
}

TEST_F(TransparencyTest, CopyStateGivesTheCaptureItsOwnGridAndPendingPath) {
    TransparencyState* from = install(true);
    ASSERT_EQ(devForwardBeginPage(ctx(), devHead(ctx())), 0);
    ASSERT_EQ(params(0.5f), 0);
    DeviceNode* source = node("@transparency");
    ASSERT_EQ(devPush(ctx(), &kDevTransparency), 0);  // a capture chain's back end
    DeviceNode* capture = devHead(ctx());
    TransparencyState* to = static_cast<TransparencyState*>(capture->priv);
    ASSERT_TRUE(to && to != from);
    ColourRecord spot{};
    spot.family = FAM_SEPARATION | 1;
    spot.colorantName = nameFromCString(ctx(), "Spot1");
    ASSERT_EQ(spotRegisterColorants(ctx(), from, &spot, 0), 0);
    // The image row window, its output cursor included.
    from->imageRowFirst = 3;
    from->imageRowEnd = 9;
    from->imageColumnOffset = 2;
    from->imageRowSize = 40;
    from->imageCursor = 120;
    ASSERT_EQ(capture->desc->copyState(ctx(), 0, source, capture), 0);
    EXPECT_EQ(to->imageRowFirst, 3);
    EXPECT_EQ(to->imageRowEnd, 9);
    EXPECT_EQ(to->imageColumnOffset, 2);
    EXPECT_EQ(to->imageRowSize, 40u);
    EXPECT_EQ(to->imageCursor, 120u);
    ASSERT_EQ(to->spotCount, 1);
    EXPECT_NE(to->spots, from->spots);  // a list of its own
    EXPECT_EQ(to->spots[0], spot.colorantName);
    EXPECT_EQ(to->params.fillAlpha, 0.5f);
    EXPECT_EQ(to->columns, from->columns);
    EXPECT_EQ(to->rows, from->rows);
    ASSERT_NE(to->tiles, nullptr);
    EXPECT_NE(to->tiles, from->tiles);
    EXPECT_TRUE(to->flags & 1);
    ++from->tiles[0].objectCount;
    EXPECT_EQ(to->tiles[0].objectCount, 0u);  // its own copy
    // A missing state on either side is a no-op.
    EXPECT_EQ(capture->desc->copyState(ctx(), 0, nullptr, capture), 0);
}

}  // namespace

namespace {

TEST_F(TransparencyTest, TextObjectsWithTextKnockoutAreOneKnockoutGroup) {
    TransparencyState* st = recording();
    ASSERT_EQ(params(0.5f, 0.5f, 1), 0);
    TransparencyGroup* page = st->currentGroup;
    ASSERT_EQ(devControl(ctx(), 0x14009, nullptr, 0), 0);
    ASSERT_NE(st->currentGroup, page);
    EXPECT_EQ(st->currentGroup->kind, 33);
    EXPECT_EQ(st->knockoutGroupOpen, 1);
    EXPECT_EQ(st->textDepth, 1);
    // The group takes the text's alpha; its glyphs paint plainly (else 0.5 twice).
    EXPECT_EQ(st->currentGroup->outerParams.fillAlpha, 0.5f);
    EXPECT_EQ(st->params.fillAlpha, 1.0f);
    EXPECT_EQ(st->params.strokeAlpha, 1.0f);
    Glyphs gl;
    ASSERT_EQ(devGlyphMasks(ctx(), gl.run, 2), 0);
    ASSERT_EQ(devControl(ctx(), 0x1400c, nullptr, 0), 0);
    EXPECT_EQ(st->currentGroup, page);
    EXPECT_EQ(st->knockoutGroupOpen, 0);
    EXPECT_EQ(st->textDepth, 0);
    EXPECT_EQ(st->params.fillAlpha, 0.5f);  // the text's own again
    // The glyphs went into the knockout group as one layer: text knockout takes the run whole.
    ASSERT_NE(st->groups, nullptr);
    EXPECT_EQ(st->groups->kind, 33);
    ASSERT_EQ(st->groups->objectCount, 1);
    EXPECT_EQ(st->groups->objects->glyphCount, 2);
    // Without text knockout no group opens.
    ASSERT_EQ(params(0.5f, 0.5f, 0), 0);
    ASSERT_EQ(devControl(ctx(), 0x14009, nullptr, 0), 0);
    EXPECT_EQ(st->currentGroup, page);
}

TEST_F(TransparencyTest, StrokesInAKnockoutStrokeGroupAreMarked) {
    TransparencyState* st = recording();
    ASSERT_EQ(params(0.5f), 0);
    st->currentGroup->flags |= 0x10;
    job->run("0 setgray 2 setlinewidth 10 10 20 20 rectstroke 10 10 20 20 rectfill");
    ASSERT_EQ(job->lastError(), "");
    const auto v = list(st);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0]->kind, TR_OBJ_STROKE);
    EXPECT_EQ(v[0]->flags & 0x1000, 0x1000u);
    EXPECT_EQ(v[1]->flags & 0x1000, 0u);  // fills are not
}

TEST_F(TransparencyTest, TheFrontMarksObjectsInAGroupOfAnotherSpaceAsNeedingCompositing) {
    TransparencyState* st = install(true);
    ASSERT_EQ(devForwardBeginPage(ctx(), devHead(ctx())), 0);
    TransparencyParams p{};
    p.fillAlpha = p.strokeAlpha = 1;
    p.needFlags = 4;
    ASSERT_EQ(devControl(ctx(), 0x14001, &p, sizeof p), 0);
    EXPECT_EQ(st->objectFlags, 4);
    const int32_t group[3] = {0, 0, 0};
    ASSERT_EQ(devControl(ctx(), 0x14003, const_cast<int32_t*>(group), sizeof group), 0);
    st->currentGroup->model = 3;  // RGB inside a CMYK page
    ASSERT_EQ(devControl(ctx(), 0x14001, &p, sizeof p), 0);
    EXPECT_EQ(st->objectFlags, 7);
}

}  // namespace

namespace {

TEST_F(TransparencyTest, ARowWithoutAConverterToTheGroupsSpaceIsATypecheck) {
    TransparencyState* st = recording();
    ASSERT_EQ(params(0.5f), 0);
    DeviceNode* back = node("@transparency");
    const uint8_t gray[2] = {1, 2};
    ImageRecord r = grayRow(gray, 2);  // one component on the CMYK page group
    ASSERT_EQ(back->desc->imageBegin(ctx(), &r, back), 0);
    EXPECT_EQ(back->desc->imageData(ctx(), &r, back), E_typecheck);
    ASSERT_EQ(back->desc->imageEnd(ctx(), back), 0);
    EXPECT_EQ(st->currentImage, nullptr);
}

}  // namespace

namespace {

// Gray, RGB and CMYK rows go into a group of another of those models by the
// default converter, kept inverted as samples taken directly are; tints and
// indices have no converter.
TEST_F(TransparencyTest, RowsOfAnotherProcessModelAreConvertedIntoTheGroups) {
    struct Case {
        const char* what;
        uint32_t family;
        int32_t components;
        std::vector<uint8_t> pixel;
        uint32_t groupModel;  // 0: the CMYK page group as it is
        std::vector<uint16_t> kept;
        int error;
    };
    const Case cases[] = {
        {"gray into CMYK: black alone", FAM_GRAY, 1, {0x80}, 0, {0xffff, 0xffff, 0xffff, 0x8080}, 0},
        {"red into CMYK: magenta and yellow", FAM_RGB, 3, {0xff, 0x00, 0x00}, 0, {0xffff, 0, 0, 0xffff}, 0},
        {"gray into RGB", FAM_GRAY, 1, {0x40}, 3, {0xbfbf, 0xbfbf, 0xbfbf}, 0},
        {"CMYK into gray", FAM_CMYK, 4, {0, 0, 0, 0xff}, 1, {0xffff}, 0},
        {"a Separation tint has no converter", FAM_SEPARATION | FAM_CMYK, 1, {0x80}, 0, {}, E_typecheck},
        {"nor an index", FAM_INDEXED | FAM_RGB, 1, {2}, 0, {}, E_typecheck},
    };
    for (const Case& c : cases) {
        stop();
        start();
        TransparencyState* st = recording();
        ASSERT_EQ(params(0.5f), 0);  // recorded only, not sent down
        ASSERT_NE(st->currentGroup, nullptr);
        if (c.groupModel) {
            st->currentGroup->model = c.groupModel;
            st->currentGroup->components = int32_t(c.groupModel);
        }
        DeviceNode* back = node("@transparency");
        ColourRecord colour{};
        colour.family = c.family;
        ImageRecord r = grayRow(c.pixel.data(), 1);
        r.components = c.components;
        r.rowBytes = c.components;
        r.colour = &colour;
        ASSERT_EQ(back->desc->imageBegin(ctx(), &r, back), 0) << c.what;
        ASSERT_EQ(back->desc->imageData(ctx(), &r, back), c.error) << c.what;
        ASSERT_EQ(back->desc->imageEnd(ctx(), back), 0) << c.what;
        if (c.error) continue;
        const auto v = list(st);
        ASSERT_EQ(v.size(), 1u) << c.what;
        ASSERT_NE(v[0]->image, nullptr);
        ASSERT_EQ(v[0]->image->components, int32_t(c.kept.size())) << c.what;
        const auto* w = reinterpret_cast<const uint16_t*>(v[0]->image->data);
        EXPECT_EQ(std::vector<uint16_t>(w, w + c.kept.size()), c.kept) << c.what;
    }
}

TEST_F(TransparencyTest, TheBackEndKeepsThePatternKind) {
    struct Case {
        const char* pattern;
        int32_t kind;
    };
    const Case cases[] = {
        {"<< /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 0 10 0] "
         "/Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >> >>",
         2},
        {"<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 4 4] /XStep 4 /YStep 4 "
         "/PaintProc {pop 0 0 2 2 rectfill} >>",
         1},
    };
    for (const Case& c : cases) {
        stop();
        start();
        TransparencyState* st = recording();
        st->patternFillMode = 0;
        job->run("/Pattern setcolorspace " + std::string(c.pattern) + " matrix makepattern setcolor");
        ASSERT_EQ(job->lastError(), "") << c.pattern << "\n" << job->job().messages;
        EXPECT_EQ(st->patternKind, c.kind) << c.pattern;
        EXPECT_EQ(st->patternFillMode, 1);
    }
}

// A conversion request sent from the top in a group (control 0x10A02)
// that asks for the output's model gets the group's at the front; its
// destination profile stays the colour management's choice (a component
// count there named a profile by that number). The back end passes it on.
TEST_F(TransparencyTest, AConversionInAGroupTakesTheGroupsModelAndNoProfileNumber) {
    TransparencyState* st = install(false);
    ASSERT_NE(st, nullptr);
    ASSERT_NE(st->currentGroup, nullptr);
    TransparencyGroup* g = st->currentGroup;
    const uint32_t model = g->model;
    const int32_t components = g->components;
    g->model = 3;
    g->components = 3;
    struct Case {
        uint32_t model;
        int32_t index;
        uint32_t wantModel;
        int32_t wantIndex;
    };
    const Case cases[] = {{0, 0, 3, 0}, {0, -1, 3, -1}, {4, 0, 4, 0}, {1, 7, 1, 7}};
    for (const Case& c : cases) {
        ChainConvertRequest q{};
        q.destinationModel = c.model;
        q.destinationIndex = c.index;
        devControl(ctx(), 0x10A02, &q, sizeof q);
        EXPECT_EQ(q.destinationModel, c.wantModel) << c.model << " " << c.index;
        EXPECT_EQ(q.destinationIndex, c.wantIndex) << c.model << " " << c.index;
        ChainConvertRequest back{};
        devForwardControl(ctx(), 0x10A02, &back, sizeof back, node("@transparency"));
        EXPECT_EQ(back.destinationModel, 0u);
    }
    g->model = model;
    g->components = components;
}

// Control 0x12021 hands a pattern over while the pattern device paints a
// stroke (fill mode 0): the graphics state takes the block's reference and
// the pattern goes to the pattern handling from the back end (the pattern
// kind noted), or, with no group open, down as a colour space. In fill mode
// 1 the code is passed on untouched.
TEST_F(TransparencyTest, AHandedOverPatternSpaceReplacesTheStatesPattern) {
    TransparencyState* st = recording();
    job->run("/Pattern setcolorspace << /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceGray "
             "/Coords [0 0 10 0] /Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >> >> "
             "matrix makepattern setcolor");
    ASSERT_EQ(job->lastError(), "");
    const VmValue pattern = gsCurrent(ctx())->colour.pattern;
    ASSERT_TRUE(vmIsHeap(pattern));
    st->patternKind = 0;
    // Fill mode 1: passed on, nothing taken.
    VmValue slot = pattern;
    EXPECT_EQ(devControl(ctx(), 0x12021, &slot, sizeof slot), 0);
    EXPECT_EQ(slot, pattern);
    EXPECT_EQ(st->patternKind, 0);
    st->patternFillMode = 0;
    objAddRef(pattern);  // the block's reference, which the graphics state takes
    slot = pattern;
    const int r = devControl(ctx(), 0x12021, &slot, sizeof slot);
    EXPECT_TRUE(r == 0 || r == VM_NOTHANDLED) << r;
    EXPECT_EQ(slot, VM_NULL);
    EXPECT_EQ(gsCurrent(ctx())->colour.pattern, pattern);
    EXPECT_EQ(st->patternKind, 2);
    // No group open: the pattern goes down as the colour space.
    TransparencyGroup* group = st->currentGroup;
    st->currentGroup = nullptr;
    st->patternFillMode = 0;
    objAddRef(pattern);
    slot = pattern;
    job->trace.clear();
    EXPECT_EQ(devControl(ctx(), 0x12021, &slot, sizeof slot), 0);
    EXPECT_EQ(slot, VM_NULL);
    EXPECT_NE(job->trace.find("setcolourspace 0"), std::string::npos) << job->trace;
    st->currentGroup = group;
}

// A VM restore (control 7) prunes the profile-based blending spaces that no
// role holds, which the colour manager may drop with the restore; while the
// engine's groups are open it waits for the next page, so that no group
// keeps a freed space.
TEST_F(TransparencyTest, ARestorePrunesProfileSpacesOnceNoGroupIsOpen) {
    Painter painter;
    gPainter = &painter;
    TransparencyState* st = install(false);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(devInsertAt(ctx(), &kPainter, node("@transparency")->next), 0);
    ASSERT_EQ(params(0.5f), 0);
    job->run("1 0 0 setrgbcolor 10 10 40 40 rectfill");
    ASSERT_EQ(job->lastError(), "");
    TransState* e = st->engine;
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->currentGroup, nullptr);
    const BlendSpaceRegistration profile{nullptr, 0, 3, 9};
    ASSERT_EQ(transBlendSpaceRegister(ctx(), e, &profile), 0);
    ASSERT_NE(transBlendSpaceFind(ctx(), e, 9), nullptr);
    // Without the front active the back end only passes the code on.
    st->flags &= ~1u;
    ASSERT_EQ(devForwardControl(ctx(), 7, nullptr, 0, node("@transparency")), 0);
    EXPECT_EQ(e->prunePending, 0);
    st->flags |= 1u;
    ASSERT_EQ(devForwardControl(ctx(), 7, nullptr, 0, node("@transparency")), 0);
    EXPECT_NE(transBlendSpaceFind(ctx(), e, 9), nullptr) << "a group is open";
    EXPECT_EQ(e->prunePending, 1);
    ASSERT_EQ(compEnginePage(ctx(), st), 0);
    EXPECT_EQ(transBlendSpaceFind(ctx(), e, 9), nullptr);
    EXPECT_EQ(e->prunePending, 0);
    EXPECT_NE(e->builtIn[3], nullptr);
    stop();
    gPainter = nullptr;
    start();
}

// The colour management below: takes a profile handed to the chain
// (control 0x10602) under the number 12.
int profilesControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    if (code == 0x10602 && block && size >= 16) {
        int32_t index = 12;
        std::memcpy(static_cast<uint8_t*>(block) + sizeof(void*) + 4, &index, sizeof index);
        return 0;
    }
    return devForwardControl(ctx, code, block, size, node->next);
}
const DeviceDescriptor kProfiles = [] {
    DeviceDescriptor d{};
    d.name = "@testprofiles";
    d.control = profilesControl;
    return d;
}();

// A profile handed to the chain once the engine was made (a document's, met
// on its page) is one of the engine's blending spaces from then on, under
// the number the chain gave it; one refused by the chain is not.
TEST_F(TransparencyTest, AProfileTheChainTakesBecomesABlendingSpace) {
    Painter painter;
    gPainter = &painter;
    TransparencyState* st = install(false);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(devInsertAt(ctx(), &kPainter, node("@transparency")->next), 0);
    ASSERT_EQ(params(0.5f), 0);
    job->run("1 0 0 setrgbcolor 10 10 40 40 rectfill");
    ASSERT_EQ(job->lastError(), "");
    TransState* e = st->engine;
    ASSERT_NE(e, nullptr);
    struct Block {
        const uint8_t* bytes;
        int32_t size, index, channels;
    };
    std::vector<uint8_t> profile(132, 0);
    profile[3] = 132;  // the length field
    Block b{profile.data(), 132, -1, 3};
    // Nobody below takes profiles: nothing is registered.
    ASSERT_EQ(devControl(ctx(), 0x10602, &b, sizeof b), 0);
    EXPECT_EQ(transBlendSpaceFind(ctx(), e, 12), nullptr);
    ASSERT_EQ(devInsertAt(ctx(), &kProfiles, node("@transparency")->next), 0);
    ASSERT_EQ(devControl(ctx(), 0x10602, &b, sizeof b), 0);
    EXPECT_EQ(b.index, 12);
    const BlendSpace* s = transBlendSpaceFind(ctx(), e, 12);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(blendSpaceWords(s), 3);
    profile.assign(132, 0xEE);  // its own copy
    EXPECT_EQ(s->profile[0], 0);
    // Handed again, it is not registered twice.
    int before = 0;
    for (const BlendSpace* t = e->spaces; t; t = t->next) ++before;
    ASSERT_EQ(devControl(ctx(), 0x10602, &b, sizeof b), 0);
    int after = 0;
    for (const BlendSpace* t = e->spaces; t; t = t->next) ++after;
    EXPECT_EQ(after, before);
    stop();
    gPainter = nullptr;
    start();
}

// A text layer keeps its runs' boxes and merges them when its shape is read:
// the shape is the one that merging each run as it came gives, read once or
// again after more runs, and a layer freed unread releases every box.
TEST_F(TransparencyTest, ATextLayerMergesItsBoxesWhenItsShapeIsReadAsRunByRunWould) {
    TransparencyState* st = recording();
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(st->pendingLayer, nullptr);
    // Runs on three lines, overlapping and touching, out of order; 37 is no power of two.
    std::vector<std::array<int32_t, 4>> boxes;
    for (int k = 0; k < 37; ++k) {
        const int32_t line = (k * 7) % 3, x = (k * 13) % 150;
        boxes.push_back({x, 10 + line * 30 + k % 4, x + 12 + k % 5, 30 + line * 30 + k % 3});
    }
    const auto rect = [&](const std::array<int32_t, 4>& b) {
        const VmValue v = shapeRect(ctx(), b[0], b[1], b[2], b[3]);
        EXPECT_FALSE(vmIsCode(v));
        return shapeOf(v);
    };
    ShapeObj* expected = rect(boxes[0]);
    const auto append = [&](size_t k) {
        ShapeObj* s = rect(boxes[k]);
        const VmValue u = shapeUnion(ctx(), expected, s, 0);
        ASSERT_FALSE(vmIsCode(u));
        shapeReleaseRef(ctx(), expected);
        expected = shapeOf(u);
        if (st->pendingLayer) ASSERT_EQ(compAppendLayerGlyphs(ctx(), st, s, 2), 0);
        else ASSERT_EQ(compStartTextLayer(ctx(), st, s, 2, 0), 0);
        shapeReleaseRef(ctx(), s);
    };
    {
        ShapeObj* first = rect(boxes[0]);
        ASSERT_EQ(compStartTextLayer(ctx(), st, first, 2, 0), 0);
        shapeReleaseRef(ctx(), first);
    }
    for (size_t k = 1; k < 30; ++k) append(k);
    TransparencyTextLayer* l = st->pendingLayer;
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(compLayerShape(ctx(), l), 0);
    EXPECT_TRUE(shapeEqual(l->shape, expected));
    EXPECT_EQ(l->runCount, 0);
    for (size_t k = 30; k < boxes.size(); ++k) append(k);
    ASSERT_EQ(compLayerShape(ctx(), l), 0);
    EXPECT_TRUE(shapeEqual(l->shape, expected));
    EXPECT_EQ(l->glyphCount, 2 * int32_t(boxes.size()));
    EXPECT_EQ(l->box[0], expected->xmin);
    EXPECT_EQ(l->box[1], expected->ymin);
    EXPECT_EQ(l->box[2], expected->xmax);
    EXPECT_EQ(l->box[3], expected->ymax);
    // Runs appended and never read are released with the layer.
    for (size_t k = 0; k < 5; ++k) append(k);
    EXPECT_EQ(l->runCount, 5);
    compFreeLayer(ctx(), l);
    st->pendingLayer = nullptr;
    st->layerPending = 0;
    shapeReleaseRef(ctx(), expected);
}

}  // namespace
