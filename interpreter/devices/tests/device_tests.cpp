// The device chain: lookup by name, installing and removing devices, what
// gsave and grestore do to them, forwarding past bypassed devices, operator
// interception, the converters placed in front of an image's device, the
// blend and pattern paths, and the recording device's text format.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "colourops.h"
#include "devprivate.h"
#include "gfxprivate.h"
#include "gfxtest.h"
#include "vmpar.h"

namespace {

gfxtest::TraceJob* gJob = nullptr;  // the job the test devices write to

void note(DeviceNode* n, const std::string& what) {
    if (gJob) gJob->trace += std::string(n->desc->name) + " " + what + "\n";
}

int tOpen(VmContext*, DeviceNode* n) {
    note(n, "open");
    return 0;
}

int tClose(VmContext*, DeviceNode* n) {
    note(n, "close");
    return 0;
}

int tFill(VmContext* ctx, DeviceNode* n) {
    note(n, "fill");
    return devForwardFill(ctx, n->next);
}

// Answers control 12 (an intercepted operator) by noting its name; passes the rest on.
int tControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* n) {
    char b[32];
    std::snprintf(b, sizeof b, "control 0x%x", unsigned(code));
    note(n, b);
    if (code == 12 && size == sizeof(VmValue)) {
        const VmValue name = *static_cast<VmValue*>(block);
        note(n, "intercepted " + std::string(nameText(name), nameLength(name)));
        return VM_NOTHANDLED;
    }
    return devForwardControl(ctx, code, block, size, n->next);
}

DeviceDescriptor makeFilter(const char* name) {
    DeviceDescriptor d{};
    d.name = name;
    d.open = tOpen;
    d.close = tClose;
    d.fill = tFill;
    d.control = tControl;
    return d;
}

const DeviceDescriptor kFilter = makeFilter("@tfilter");
const DeviceDescriptor kOther = makeFilter("@tother");
// A base without procedures: every call finds no device.
const DeviceDescriptor kBareBase = [] {
    DeviceDescriptor d{};
    d.name = "@tbare";
    d.flags = DEV_BASE;
    return d;
}();

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        job = new gfxtest::TraceJob(DEV_RASTER);
        gJob = job;
    }
    void TearDown() override {
        gJob = nullptr;
        delete job;
    }
    VmContext* ctx() { return job->ctx(); }
    std::string headName() { return devHead(ctx())->desc->name; }
    // The lines of a trace that tell of a device closing.
    static std::string closes(const std::string& trace) {
        std::string out;
        for (size_t at = 0; at < trace.size();) {
            size_t end = trace.find('\n', at);
            if (end == std::string::npos) end = trace.size();
            const std::string line = trace.substr(at, end - at);
            if (line.size() >= 5 && line.compare(line.size() - 5, 5, "close") == 0) out += line + "\n";
            at = end + 1;
        }
        return out;
    }
    gfxtest::TraceJob* job = nullptr;
};

// What a glyph receiver saw of each run: the code, the point and whether the
// current font was the run's.
std::string gGlyphsSeen;
int seeGlyphs(VmContext* ctx, GlyphRun* run, DeviceNode*) {
    const GsState* gs = gsCurrent(ctx);
    char b[96];
    std::snprintf(b, sizeof b, "%d@%g,%g font=%s|", run->charCode, gs->cp[0], gs->cp[1],
                  gs->font == VmValue(run->pass[0]) ? "run" : "other");
    gGlyphsSeen += b;
    return run->charCode == 99 ? E_rangecheck : VM_NOTHANDLED;
}

TEST_F(DeviceTest, PathGlyphsGoDownInRunsOfOneFontWithTheirPointAndFont) {
    DeviceDescriptor spy{};
    spy.name = "@seeglyphs";
    spy.showGlyphs = seeGlyphs;
    ASSERT_EQ(devPush(ctx(), &spy), 0);
    const VmValue a = nameFromCString(ctx(), "FontA"), b = nameFromCString(ctx(), "FontB");
    const VmValue own = nameFromCString(ctx(), "Own");
    struct G {
        VmValue font;  // none: the segment closing a glyph
        int code;
        float x, y;
    };
    const auto pathOf = [&](std::initializer_list<G> glyphs) {
        PathObj* p = pathNew(ctx(), 8);
        for (const G& g : glyphs) {
            auto* s = reinterpret_cast<PathGlyphSlot*>(pathAppendSegment(ctx(), p, SEG_GLYPH));
            *s = PathGlyphSlot{g.x, g.y, g.font, VM_NULL, g.code};
        }
        return p;
    };
    struct Case {
        const char* name;
        std::initializer_list<G> glyphs;
        int error;
        const char* seen;
    } cases[] = {
        {"two runs", {{a, 65, 1, 2}, {VM_NULL, -1, 3, 2}, {a, 66, 3, 2}, {b, 67, 9, 9}}, 0,
         "65@1,2 font=run|66@3,2 font=run|67@9,9 font=run|"},
        // An error ends the walk; what the state held comes back all the same.
        {"error", {{a, 99, 4, 4}, {a, 65, 5, 5}}, E_rangecheck, "99@4,4 font=run|"},
    };
    GsState* gs = gsCurrent(ctx());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gGlyphsSeen.clear();
        gs->font = own;
        gs->cp[0] = 7;
        gs->cp[1] = 8;
        gs->stateFlags &= ~SF_CURPOINT;
        PathObj* p = pathOf(c.glyphs);
        EXPECT_EQ(devShowPathGlyphs(ctx(), p, nullptr), c.error);
        EXPECT_EQ(gGlyphsSeen, c.seen);
        EXPECT_EQ(p->h.refs, 1u);  // held only for the walk
        pathRelease(ctx(), p);
        EXPECT_EQ(gs->font, own);
        EXPECT_EQ(gs->cp[0], 7);
        EXPECT_EQ(gs->cp[1], 8);
        EXPECT_FALSE(gs->stateFlags & SF_CURPOINT);
    }
    gs->font = VM_NULL;
}

TEST_F(DeviceTest, LookupOrderRegistryHostTableBuiltins) {
    EXPECT_EQ(devFindDescriptor(ctx(), "@null"), &kDevNull);
    EXPECT_EQ(devFindDescriptor(ctx(), "@nullfilter"), &kDevNullFilter);
    EXPECT_EQ(devFindDescriptor(ctx(), "@record"), &kDevRecord);
    EXPECT_EQ(devFindDescriptor(ctx(), "@nosuch"), &kDevBad);
    EXPECT_EQ(devFindDescriptor(ctx(), nullptr), &kDevBad);
    // The host's table comes before the built-in devices.
    const DevHostEntry host[] = {{"@null", &kFilter}, {"@host", &kOther}, {nullptr, nullptr}};
    VmConfig config = *ctx()->g->config;
    config.deviceTable = host;
    VmConfig* saved = ctx()->g->config;
    ctx()->g->config = &config;
    EXPECT_EQ(devFindDescriptor(ctx(), "@null"), &kFilter);
    EXPECT_EQ(devFindDescriptor(ctx(), "@host"), &kOther);
    // The context's registrations come first of all (as copies with their own name).
    ASSERT_EQ(devRegisterDescriptor(ctx(), "@host", &kFilter), 0);
    const DeviceDescriptor* d = devFindDescriptor(ctx(), "@host");
    EXPECT_NE(d, &kFilter);
    EXPECT_TRUE(devIsNamed(ctx(), d, "@tfilter"));
    EXPECT_EQ(d->fill, kFilter.fill);
    // A later registration of the name is found first; removing it uncovers the earlier.
    ASSERT_EQ(devRegisterDescriptor(ctx(), "@host", &kOther), 0);
    EXPECT_TRUE(devIsNamed(ctx(), devFindDescriptor(ctx(), "@host"), kOther.name));
    devUnregister(ctx(), "@host");
    EXPECT_TRUE(devIsNamed(ctx(), devFindDescriptor(ctx(), "@host"), "@tfilter"));
    devUnregister(ctx(), "@host");
    EXPECT_EQ(devFindDescriptor(ctx(), "@host"), &kOther);
    ctx()->g->config = saved;
    EXPECT_EQ(devFindDescriptor(ctx(), "@null"), &kDevNull);
}

TEST_F(DeviceTest, TheBadDeviceRefusesPainting) {
    job->run("gsave");
    ASSERT_EQ(devPush(ctx(), devFindDescriptor(ctx(), "@nosuch")), 0);
    EXPECT_EQ(headName(), "@bad");
    job->run("0 0 10 10 rectfill");
    EXPECT_EQ(job->lastError(), "undefined");
    job->run("grestore 0 0 10 10 rectfill");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(headName(), "@record");
}

TEST_F(DeviceTest, PushedDeviceInheritsTheChainFlagsAndForwards) {
    ASSERT_EQ(devPush(ctx(), &kFilter), 0);
    EXPECT_EQ(job->trace, "@tfilter open\n");
    DeviceNode* head = devHead(ctx());
    EXPECT_EQ(headName(), "@tfilter");
    EXPECT_EQ(head->next->desc->name, std::string("@record"));
    // Raster is taken over from the chain; being a base device is not.
    EXPECT_TRUE(head->flags & DEV_RASTER);
    EXPECT_FALSE(head->flags & DEV_BASE);
    EXPECT_EQ(devChainFlags(ctx()), head->flags);
    // The filter has no path slot: the path goes on to the recorder; the fill
    // passes through the filter first.
    EXPECT_EQ(job->run("0 0 10 10 rectfill"),
              "setpath rule=0 M 0 0 L 10 0 L 10 10 L 0 10 Z\n"
              "@tfilter fill\n"
              "fill\n");
    job->trace.clear();
    ASSERT_EQ(devPop(ctx()), 0);
    EXPECT_EQ(job->trace, "@tfilter close\n");
    EXPECT_EQ(headName(), "@record");
    EXPECT_EQ(devChainFlags(ctx()), devHead(ctx())->flags);
}

// A device whose open pushes another one (a companion that installs the
// device it stands on).
int tOpenPushing(VmContext* ctx, DeviceNode* n) {
    note(n, "open");
    return devPush(ctx, &kOther);
}

TEST_F(DeviceTest, ADevicePushedByAnOpenLiesBelowTheOpenedOne) {
    DeviceDescriptor d = makeFilter("@tpusher");
    d.open = tOpenPushing;
    job->run("gsave");
    job->trace.clear();
    ASSERT_EQ(devPush(ctx(), &d), 0);
    EXPECT_EQ(job->trace, "@tpusher open\n@tother open\n");
    DeviceNode* head = devHead(ctx());
    EXPECT_EQ(headName(), "@tpusher");
    ASSERT_TRUE(head->next);
    EXPECT_EQ(head->next->desc->name, std::string("@tother"));
    EXPECT_EQ(head->next->next->desc->name, std::string("@record"));
    // Both go when the state goes, the opened one first.
    EXPECT_EQ(closes(job->run("grestore")), "@tpusher close\n@tother close\n");
    EXPECT_EQ(headName(), "@record");
}

TEST_F(DeviceTest, GrestoreClosesAPushedDeviceOnce) {
    job->run("gsave");
    ASSERT_EQ(devPush(ctx(), &kFilter), 0);
    // Saved states share the pushed device: only the last release closes it.
    EXPECT_EQ(closes(job->run("gsave gsave grestore grestore")), "");
    EXPECT_EQ(closes(job->run("save restore")), "");
    EXPECT_EQ(headName(), "@tfilter");
    EXPECT_EQ(closes(job->run("grestore")), "@tfilter close\n");
    EXPECT_EQ(headName(), "@record");
    EXPECT_EQ(closes(job->run("grestore")), "");
}

TEST_F(DeviceTest, InsertedDeviceIsSeenByTheStatesSharingTheNode) {
    job->run("gsave");
    job->trace.clear();
    DeviceNode* base = devHead(ctx());
    ASSERT_EQ(devInsertAt(ctx(), &kFilter, base), 0);
    EXPECT_EQ(job->trace, "@tfilter open\n");
    // The node keeps its place: the saved state (which shares it) has the filter too.
    EXPECT_EQ(devHead(ctx()), base);
    EXPECT_EQ(headName(), "@tfilter");
    EXPECT_EQ(base->next->desc->name, std::string("@record"));
    job->run("grestore");
    EXPECT_EQ(headName(), "@tfilter");
    EXPECT_EQ(job->run("0 0 5 5 rectfill"), "setpath rule=0 M 0 0 L 5 0 L 5 5 L 0 5 Z\n@tfilter fill\nfill\n");
    job->trace.clear();
    const uint32_t recorderFlags = base->next->flags;
    devRemoveNode(ctx(), base);
    EXPECT_EQ(job->trace, "@tfilter close\n");
    EXPECT_EQ(devHead(ctx()), base);
    EXPECT_EQ(headName(), "@record");
    EXPECT_EQ(base->flags, recorderFlags);
    EXPECT_EQ(devChainFlags(ctx()), recorderFlags);
    EXPECT_EQ(job->run("0 0 5 5 rectfill"), "setpath rule=0 M 0 0 L 5 0 L 5 5 L 0 5 Z\nfill\n");
}

// The node below the removed device has another holder: it stays where it
// is, and the removed device's node passes everything on to it.
TEST_F(DeviceTest, RemovingADeviceKeepsTheNodeBelowForItsOtherHolder) {
    ASSERT_EQ(devPush(ctx(), &kOther), 0);
    ASSERT_EQ(devPush(ctx(), &kFilter), 0);
    DeviceNode* head = devHead(ctx());
    DeviceNode* lower = head->next;
    DeviceNode* recorder = lower->next;
    const uint32_t lowerFlags = lower->flags;
    ASSERT_EQ(lower->refs, 1);
    devRetain(lower);
    job->trace.clear();
    devRemoveNode(ctx(), head);
    EXPECT_EQ(job->trace, "@tfilter close\n");
    EXPECT_EQ(devHead(ctx()), head);
    ASSERT_EQ(head->next, lower);
    EXPECT_EQ(lower->refs, 2);
    EXPECT_EQ(head->refs, 1);
    // Nodes made afterwards never land on the held one.
    job->trace.clear();
    ASSERT_EQ(devPush(ctx(), &kFilter), 0);
    EXPECT_NE(devHead(ctx()), lower);
    EXPECT_STREQ(lower->desc->name, "@tother");
    ASSERT_EQ(devPop(ctx()), 0);
    EXPECT_EQ(job->trace, "@tfilter open\n@tfilter close\n");
    EXPECT_EQ(devChainFlags(ctx()), head->flags);
    EXPECT_TRUE(head->flags & DEV_RASTER);
    // Both holders paint through the device below alone.
    const std::string fill = "setpath rule=0 M 0 0 L 5 0 L 5 5 L 0 5 Z\n@tother fill\nfill\n";
    EXPECT_EQ(job->run("0 0 5 5 rectfill"), fill);
    job->trace.clear();
    EXPECT_EQ(devForwardFill(ctx(), lower), 0);
    EXPECT_EQ(job->trace, "@tother fill\nfill\n");
    // Once the node above holds it alone, removing the pass-through gives the plain chain back.
    EXPECT_EQ(devRelease(ctx(), lower), 0);
    EXPECT_EQ(lower->refs, 1);
    devRemoveNode(ctx(), head);
    EXPECT_EQ(devHead(ctx()), head);
    EXPECT_EQ(headName(), "@tother");
    EXPECT_EQ(head->next, recorder);
    EXPECT_EQ(head->refs, 1);
    EXPECT_EQ(devChainFlags(ctx()), lowerFlags);
    EXPECT_EQ(job->run("0 0 5 5 rectfill"), fill);
}

// A device pushed over a chain that a saved state holds removes itself: the
// saved state gets its own chain back at grestore.
TEST_F(DeviceTest, RemovingAPushedDeviceLeavesTheSavedChainWhole) {
    DeviceNode* saved = devHead(ctx());
    const int32_t refs = saved->refs;
    job->run("gsave");
    ASSERT_EQ(devPush(ctx(), &kFilter), 0);
    devRemoveNode(ctx(), devHead(ctx()));
    const std::string fill = "setpath rule=0 M 0 0 L 5 0 L 5 5 L 0 5 Z\nfill\n";
    EXPECT_EQ(job->run("0 0 5 5 rectfill"), fill);
    job->trace.clear();
    job->run("grestore");
    EXPECT_EQ(closes(job->trace), "");
    EXPECT_EQ(devHead(ctx()), saved);
    EXPECT_EQ(saved->refs, refs);
    EXPECT_EQ(headName(), "@record");
    EXPECT_EQ(devChainFlags(ctx()), saved->flags);
    EXPECT_EQ(job->run("0 0 5 5 rectfill"), fill);
}

TEST_F(DeviceTest, ControlIsAnsweredByTheFirstDeviceNotBypassed) {
    ASSERT_EQ(devPush(ctx(), &kFilter), 0);
    job->trace.clear();
    EXPECT_EQ(devControl(ctx(), 0x777, nullptr, 0), 0);
    EXPECT_EQ(job->trace, "@tfilter control 0x777\ncontrol 0x777 size=0\n");
    job->trace.clear();
    devHead(ctx())->desc->state |= DEVS_BYPASSED;
    EXPECT_EQ(devControl(ctx(), 0x777, nullptr, 0), 0);
    EXPECT_EQ(job->trace, "control 0x777 size=0\n");
    // A bypassed device still receives what the first rule sends to every device.
    job->trace.clear();
    job->run("0 0 5 5 rectfill");
    EXPECT_EQ(job->trace, "setpath rule=0 M 0 0 L 5 0 L 5 5 L 0 5 Z\nfill\n");
    devHead(ctx())->desc->state &= ~DEVS_BYPASSED;
    devPop(ctx());
}

TEST_F(DeviceTest, InterceptedOperatorsGoToTheDeviceUntilItGoes) {
    ASSERT_EQ(devPush(ctx(), &kFilter), 0);
    const char* const names[] = {"newpath", "_notanoperator", nullptr};
    ASSERT_EQ(devInterceptOperators(ctx(), names), 0);
    EXPECT_TRUE(devChainFlags(ctx()) & DEV_INTERCEPTS);
    job->trace.clear();
    EXPECT_EQ(job->eval("1 2 moveto newpath currentpoint"), "1 2");
    EXPECT_EQ(job->trace, "@tfilter control 0xc\n@tfilter intercepted newpath\n");
    job->run("_notanoperator");
    EXPECT_EQ(job->lastError(), "");
    // One set of interceptions per device.
    EXPECT_EQ(devInterceptOperators(ctx(), names), E_limitcheck);
    ASSERT_EQ(devPop(ctx()), 0);
    // The operators come back; a name that was not defined is undefined again.
    EXPECT_EQ(job->eval("1 2 moveto newpath {currentpoint} stopped"), "true");
    job->run("_notanoperator");
    EXPECT_EQ(job->lastError(), "undefined");
}

TEST_F(DeviceTest, NeutralisedTopPassesEverythingOn) {
    ASSERT_EQ(devPush(ctx(), &kFilter), 0);
    job->run("gsave");
    devNeutraliseTop(ctx());
    EXPECT_EQ(headName(), "@nullfilter");
    EXPECT_TRUE(devChainFlags(ctx()) & DEV_NEUTRALISED);
    EXPECT_TRUE(devChainFlags(ctx()) & DEV_RASTER);
    EXPECT_EQ(job->run("0 0 5 5 rectfill"), "setpath rule=0 M 0 0 L 5 0 L 5 5 L 0 5 Z\nfill\n");
    // The saved state sharing the node sees the same flags.
    EXPECT_EQ(job->run("grestore 0 0 5 5 rectfill"),
              "control 0x22 size=4\nsetpath rule=0 M 0 0 L 5 0 L 5 5 L 0 5 Z\nfill\n");
    EXPECT_TRUE(devChainFlags(ctx()) & DEV_NEUTRALISED);
}

// A DeviceN colour's attributes word is borrowed from its space: a space
// that replaces it takes the word away, so that nothing keeps it once the
// DeviceN space (and its dictionary) is gone.
TEST_F(DeviceTest, AReplacedDeviceNSpaceTakesItsAttributesAlong) {
    const char* const nchannel = "[/DeviceN [/A] /DeviceRGB {pop 0 0 1} << /Colorants << >> >>] setcolorspace ";
    const struct {
        const char* then;
        bool kept;
    } cases[] = {
        {"", true},
        {"/DeviceRGB setcolorspace", false},
        {"0 0 1 setrgbcolor", false},
        {"[/Separation /Spot /DeviceRGB {dup dup}] setcolorspace", false},
        {"[/DeviceN [/A] /DeviceRGB {pop 0 0 1}] setcolorspace", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.then);
        job->run(std::string(nchannel) + c.then);
        ASSERT_EQ(job->lastError(), "");
        const VmValue a = gsCurrent(ctx())->colour.attributes;
        EXPECT_EQ(vmIsHeap(a), c.kept);
        if (vmIsHeap(a)) { EXPECT_TRUE(vmIsType(a, VT_DICT)); }
    }
}

// --- Converters in front of an image's device -------------------------------------------

class ImagePreparationTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // The depth reducer is one of the built-in devices.
        static const DeviceDescriptor reducer = [] {
            DeviceDescriptor d = makeFilter("@reducecolourto8");
            d.fill = nullptr;
            return d;
        }();
        devAddBuiltin(&reducer);
        for (const char* n : {"@frontind2base", "@frontcie2base", "@csd2base"}) {
            DeviceDescriptor d = makeFilter(n);
            d.fill = nullptr;
            ASSERT_EQ(devRegisterDescriptor(ctx(), n, &d), 0);
        }
        job->trace.clear();
    }
    ImageRecord image(uint32_t family, int bpc, int kind = 1) {
        colour = ColourRecord{};
        colour.family = family;
        colour.profileIndex = -1;
        colour.space = VM_NULL;
        ImageRecord r{};
        r.kind = uint8_t(kind);
        r.bitsPerComponent = bpc;
        r.width[0] = 2;
        r.rows[0] = 2;
        r.colour = &colour;
        return r;
    }
    // The names of the chain, head first.
    std::string chain() {
        std::string s;
        for (DeviceNode* n = devHead(ctx()); n; n = n->next) s += (s.empty() ? "" : " ") + std::string(n->desc->name);
        return s;
    }
    ColourRecord colour{};
};

TEST_F(ImagePreparationTest, PlainEightBitColourNeedsNothing) {
    ImageRecord r = image(FAM_RGB, 8);
    ASSERT_EQ(devPrepareImage(ctx(), &r, devHead(ctx())), 0);
    EXPECT_EQ(chain(), "@record");
    EXPECT_EQ(job->trace, "");
}

TEST_F(ImagePreparationTest, IndexedColourGetsTheIndexConverter) {
    ImageRecord r = image(FAM_INDEXED | FAM_RGB, 8);
    ASSERT_EQ(devPrepareImage(ctx(), &r, devHead(ctx())), 0);
    EXPECT_EQ(chain(), "@frontind2base @record");
    EXPECT_EQ(devHead(ctx())->converterMark, 1u);
    EXPECT_TRUE(colour.conversionMarks & FAM_INDEXED);
    EXPECT_EQ(job->trace, "@frontind2base open\n");
}

TEST_F(ImagePreparationTest, CieColourGetsTheCieConverter) {
    ImageRecord r = image(FAM_CIEABC, 8);
    ASSERT_EQ(devPrepareImage(ctx(), &r, devHead(ctx())), 0);
    EXPECT_EQ(chain(), "@frontcie2base @record");
}

TEST_F(ImagePreparationTest, DecodeArraysAndDeepSamples) {
    const float decode[6] = {1, 0, 1, 0, 1, 0};
    ImageRecord r = image(FAM_RGB, 8);
    r.decode = decode;
    ASSERT_EQ(devPrepareImage(ctx(), &r, devHead(ctx())), 0);
    EXPECT_EQ(chain(), "@csd2base @record");
    devRemoveNode(ctx(), devHead(ctx()));
    // Sixteen-bit samples for a device that takes eight.
    ImageRecord deep = image(FAM_GRAY, 16);
    ASSERT_EQ(devPrepareImage(ctx(), &deep, devHead(ctx())), 0);
    EXPECT_EQ(chain(), "@reducecolourto8 @record");
}

TEST_F(ImagePreparationTest, FastImageMasksSkipColourConversion) {
    // An image mask paints the current colour: that is converted only when
    // image masks are not the fast kind.
    ImageRecord r = image(FAM_INDEXED | FAM_RGB, 1, 0);
    ASSERT_EQ(devPrepareImage(ctx(), &r, devHead(ctx())), 0);
    EXPECT_EQ(chain(), "@record");
    job->run("<< /FastImagemasks false >> setuserparams");
    ASSERT_EQ(job->lastError(), "");
    ImageRecord slow = image(FAM_INDEXED | FAM_RGB, 1, 0);
    ASSERT_EQ(devPrepareImage(ctx(), &slow, devHead(ctx())), 0);
    EXPECT_EQ(chain(), "@frontind2base @record");
}

// Every converter name is built now: without a registration, the CIE one too comes from the built-in table.
TEST_F(ImagePreparationTest, TheCieConverterComesFromTheBuiltInTable) {
    devUnregister(ctx(), "@frontcie2base");
    ImageRecord r = image(FAM_CIEABC, 8);
    ASSERT_EQ(devPrepareImage(ctx(), &r, devHead(ctx())), 0);
    EXPECT_EQ(chain(), "@frontcie2base @record");
    EXPECT_NE(devBuiltin("@frontcie2base"), &kDevBad);
    EXPECT_EQ(devHead(ctx())->desc->imageBegin, devBuiltin("@frontcie2base")->imageBegin);
}

TEST_F(ImagePreparationTest, ABuiltConverterComesFromTheBuiltInTable) {
    devUnregister(ctx(), "@frontind2base");
    ImageRecord r = image(FAM_INDEXED | FAM_RGB, 8);
    ASSERT_EQ(devPrepareImage(ctx(), &r, devHead(ctx())), 0);
    EXPECT_EQ(chain(), "@frontind2base @record");
    EXPECT_EQ(devHead(ctx())->desc->imageBegin, kDevFrontInd2Base.imageBegin);
}

TEST_F(ImagePreparationTest, ImageThroughTheChainToTheRecorder) {
    ImageRecord r = image(FAM_RGB, 8);
    colour.space = nameSystem(ctx(), SN_DeviceRGB);
    r.matrix[0] = 2;
    r.matrix[3] = -2;
    r.matrix[5] = 4;
    const uint8_t rows[12] = {0, 1, 2, 3, 4, 5, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};
    ASSERT_EQ(devImageBegin(ctx(), &r), 0);
    r.data = rows;
    r.rowBytes = 6;
    r.firstRow = 0;
    r.rowCount = 2;
    ASSERT_EQ(devImageData(ctx(), &r), 0);
    EXPECT_EQ(r.receiver, devHead(ctx()));
    ASSERT_EQ(devImageEnd(ctx()), 0);
    EXPECT_EQ(job->trace,
              "imagebegin kind=1 bpc=8 size=2x2 DeviceRGB fam=0x3 matrix=[2 0 0 -2 0 4]\n"
              "imagedata rows=0+2 000102030405/fafbfcfdfeff\n"
              "imageend\n");
}

// A palette rides along with rows already in the base space (a hint for
// converters below); only a Decode array asks for "@csd2base", which
// applies it and leaves once. A palette alone used to have "@csd2base"
// inserted again at every image begin, for ever; the wrapper below bounds
// the begins so that a return of that fails instead of hanging.
int gCsdBegins = 0;
int boundedCsdBegin(VmContext* ctx, ImageRecord* image, DeviceNode* n) {
    if (++gCsdBegins > 4) return E_limitcheck;
    return kDevCsd2Base.imageBegin(ctx, image, n);
}
int seePalette(VmContext* ctx, ImageRecord* image, DeviceNode* n) {
    note(n, std::string("begin palette=") + (image->lookup ? "yes" : "no") + " decode=" + (image->decode ? "yes" : "no"));
    return devForwardImageBegin(ctx, image, n->next);
}
int seePaletteRows(VmContext* ctx, ImageRecord* image, DeviceNode* n) {
    note(n, std::string("rows palette=") + (image->lookup ? "yes" : "no"));
    return devForwardImageData(ctx, image, n->next);
}
int seePaletteEnd(VmContext* ctx, DeviceNode* n) { return devForwardImageEnd(ctx, n->next); }

TEST_F(ImagePreparationTest, APaletteAloneAsksForNoDecodeConverter) {
    DeviceDescriptor bounded = kDevCsd2Base;
    bounded.imageBegin = boundedCsdBegin;
    ASSERT_EQ(devRegisterDescriptor(ctx(), "@csd2base", &bounded), 0);
    DeviceDescriptor spy{};
    spy.name = "@seepalette";
    spy.imageBegin = seePalette;
    spy.imageData = seePaletteRows;
    spy.imageEnd = seePaletteEnd;
    ASSERT_EQ(devPush(ctx(), &spy), 0);
    static const uint8_t kPalette[4 + 6] = {2, 0, 0, 0, 255, 0, 0, 0, 0, 255};
    static const float kInverse[6] = {1, -1, 1, -1, 1, -1};  // (minimum, span) pairs
    const uint8_t rows[6] = {0, 1, 2, 0xfd, 0xfe, 0xff};
    struct Case {
        const char* name;
        const uint8_t* palette;
        const float* decode;
        int begins;         // of "@csd2base"
        const char* trace;  // what the spy and the recorder see
    } cases[] = {
        {"palette", kPalette, nullptr, 0,
         "@seepalette begin palette=yes decode=no\nimagebegin kind=1 bpc=8 size=2x1 none fam=0x3 matrix=[0 0 0 0 0 0]\n"
         "@seepalette rows palette=yes\nimagedata rows=0+1 000102fdfeff\nimageend\n"},
        // The decoded samples no longer match the palette's colours: it stays above.
        {"palette and Decode", kPalette, kInverse, 1,
         "@seepalette begin palette=no decode=no\nimagebegin kind=1 bpc=8 size=2x1 none fam=0x3 matrix=[0 0 0 0 0 0]\n"
         "@seepalette rows palette=no\nimagedata rows=0+1 fffefd020100\nimageend\n"},
        {"Decode", nullptr, kInverse, 1,
         "@seepalette begin palette=no decode=no\nimagebegin kind=1 bpc=8 size=2x1 none fam=0x3 matrix=[0 0 0 0 0 0]\n"
         "@seepalette rows palette=no\nimagedata rows=0+1 fffefd020100\nimageend\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        job->trace.clear();
        gCsdBegins = 0;
        ImageRecord r = image(FAM_RGB, 8);
        r.rows[0] = 1;
        r.components = 3;
        r.lookup = k.palette;
        r.decode = k.decode;
        ASSERT_EQ(devImageBegin(ctx(), &r), 0);
        EXPECT_EQ(gCsdBegins, k.begins);
        r.data = rows;
        r.rowBytes = 6;
        r.rowCount = 1;
        ASSERT_EQ(devImageData(ctx(), &r), 0);
        ASSERT_EQ(devImageEnd(ctx()), 0);
        EXPECT_EQ(job->trace, k.trace);
        EXPECT_EQ(chain(), "@seepalette @record");
        // The caller's record is its own again.
        EXPECT_EQ(r.lookup, k.palette);
        EXPECT_EQ(r.decode, k.decode);
    }
}

// With PreserveImageSamples the device below is asked where the image's
// samples are kept; its answer is the preparation's only when no converter
// went in after it.
int gPositionAnswer = 0;
int answerPosition(VmContext* ctx, int code, void* block, size_t size, DeviceNode* n) {
    if (code == 0x10802) return gPositionAnswer;
    return devForwardControl(ctx, code, block, size, n->next);
}

TEST_F(ImagePreparationTest, ThePositionAnswerStandsOnlyWithoutAnInsertion) {
    DeviceDescriptor asked = makeFilter("@tasked");
    asked.fill = nullptr;
    asked.control = answerPosition;
    ASSERT_EQ(devPush(ctx(), &asked), 0);
    job->run("<< /PreserveImageSamples true >> setuserparams");
    ASSERT_EQ(job->lastError(), "");
    gPositionAnswer = E_rangecheck;
    const struct {
        uint32_t family;
        int result;
        const char* chain;
    } cases[] = {
        {FAM_RGB, E_rangecheck, "@tasked @record"},
        {FAM_CIEABC, 0, "@frontcie2base @tasked @record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.family);
        ImageRecord r = image(c.family, 8);
        EXPECT_EQ(devPrepareColourConversion(ctx(), &r, 1, devHead(ctx())), c.result);
        EXPECT_EQ(chain(), c.chain);
        if (devHead(ctx())->converterMark) devRemoveNode(ctx(), devHead(ctx()));
    }
    gPositionAnswer = 0;
}

// A decode converter that leaves without taking the Decode away is asked
// for again in front of the device below it at every begin: the image is
// refused with limitcheck, not followed down until the stack runs out, and
// every converter it put in has gone again.
int gLeavingBegins = 0;
int leaveWithDecode(VmContext* ctx, ImageRecord* image, DeviceNode* n) {
    ++gLeavingBegins;
    devRemoveNode(ctx, n);
    return devForwardImageBegin(ctx, image, n);
}

TEST_F(ImagePreparationTest, AConverterAskedForWithoutEndRefusesTheImage) {
    DeviceDescriptor leaving = kDevCsd2Base;
    leaving.imageBegin = leaveWithDecode;
    ASSERT_EQ(devRegisterDescriptor(ctx(), "@csd2base", &leaving), 0);
    static const float kInverse[6] = {1, -1, 1, -1, 1, -1};
    ImageRecord r = image(FAM_RGB, 8);
    r.components = 3;
    r.decode = kInverse;
    gLeavingBegins = 0;
    EXPECT_EQ(devImageBegin(ctx(), &r), E_limitcheck);
    EXPECT_GT(gLeavingBegins, 1);
    EXPECT_EQ(chain(), "@record");
    // The next image, with a converter that takes the Decode, paints.
    ASSERT_EQ(devRegisterDescriptor(ctx(), "@csd2base", &kDevCsd2Base), 0);
    job->trace.clear();
    ASSERT_EQ(devImageBegin(ctx(), &r), 0);
    ASSERT_EQ(devImageEnd(ctx()), 0);
    EXPECT_NE(job->trace.find("imagebegin"), std::string::npos);
    EXPECT_EQ(chain(), "@record");
}

// --- Blends and patterns --------------------------------------------------------------------

int gDefaultBlends = 0;
int countingBlend(VmContext*, const void*, int, int, ColourRecord*, int, const void*, int, DeviceNode*) {
    ++gDefaultBlends;
    return 0;
}

TEST_F(DeviceTest, BlendsNoDeviceTakesGoToTheDefault) {
    ColourRecord c{};
    c.family = FAM_RGB;
    c.profileIndex = -1;
    c.space = VM_NULL;
    EXPECT_EQ(devLinearBlend(ctx(), nullptr, 2, 1, &c, 0, nullptr, 8), 0);
    EXPECT_EQ(job->trace, "linearblend count=2 format=1 bits=8 fam=0x3\n");
    job->run("gsave");
    ASSERT_EQ(devSetBase(ctx(), &kBareBase), 0);
    // Without default painters the blend answers unimplemented.
    auto* const installed = devDefaultLinearBlend;
    devDefaultLinearBlend = nullptr;
    EXPECT_EQ(devLinearBlend(ctx(), nullptr, 2, 1, &c, 0, nullptr, 8), E_unimplemented);
    devDefaultLinearBlend = countingBlend;
    gDefaultBlends = 0;
    EXPECT_EQ(devLinearBlend(ctx(), nullptr, 2, 1, &c, 0, nullptr, 8), 0);
    EXPECT_EQ(gDefaultBlends, 1);
    devDefaultLinearBlend = installed;
    job->run("grestore");
    EXPECT_EQ(headName(), "@record");
}

namespace {

struct FormSeen {
    int calls = 0;
    int (*proc)(VmContext*, void*, void*, void*, DeviceNode*) = nullptr;
    DeviceNode* node = nullptr;
};
FormSeen gFormSeen;
int tCaptureForm(VmContext*, void*, void*, void*, DeviceNode*) { return 0; }
int tExecuteForm(VmContext*, void*, void*, void*, int (*proc)(VmContext*, void*, void*, void*, DeviceNode*),
                 DeviceNode* node) {
    gFormSeen.calls++;
    gFormSeen.proc = proc;
    gFormSeen.node = node;
    return 0;
}

}  // namespace

// A form goes to the first device that captures forms, unless the device it
// starts at passes colour spaces by, else to the base; on a chain based on
// "@null" the form is refused (10) and not executed at all.
TEST_F(DeviceTest, FormsGoToTheCapturingDeviceOrAreRefusedOnNull) {
    auto* const installed = devFormExecute;
    devFormExecute = tExecuteForm;
    DeviceDescriptor cap = makeFilter("@tformcap");
    cap.form = tCaptureForm;
    ASSERT_EQ(devPush(ctx(), &cap), 0);
    gFormSeen = {};
    EXPECT_EQ(devForm(ctx(), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(gFormSeen.calls, 1);
    EXPECT_EQ(gFormSeen.proc, tCaptureForm);
    EXPECT_EQ(gFormSeen.node, devHead(ctx()));
    // Passing spaces by, the capturing device is walked past to the base.
    devHead(ctx())->desc->state |= DEVS_NO_SPACE;
    gFormSeen = {};
    EXPECT_EQ(devForm(ctx(), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(gFormSeen.calls, 1);
    EXPECT_EQ(gFormSeen.node, devHead(ctx())->next);
    EXPECT_EQ(gFormSeen.proc, devHead(ctx())->next->desc->form);
    devHead(ctx())->desc->state &= ~DEVS_NO_SPACE;
    devPop(ctx());
    job->run("gsave");
    ASSERT_EQ(devSetBase(ctx(), &kDevNull), 0);
    gFormSeen = {};
    EXPECT_EQ(devForm(ctx(), nullptr, nullptr, nullptr), VM_NOTHANDLED);
    EXPECT_EQ(gFormSeen.calls, 0) << "nothing is painted";
    // A device pushed above "@null" takes over its mark: there too the form is refused.
    ASSERT_EQ(devPush(ctx(), &cap), 0);
    ASSERT_TRUE(devHead(ctx())->flags & DEV_NULL);
    gFormSeen = {};
    EXPECT_EQ(devForm(ctx(), nullptr, nullptr, nullptr), VM_NOTHANDLED);
    EXPECT_EQ(gFormSeen.calls, 0);
    devPop(ctx());
    job->run("grestore");
    devFormExecute = installed;
}

namespace {

std::string gSent;
ShapeObj* gShapeSent = nullptr;
int tSetShape(VmContext*, ShapeObj* s, DeviceNode*) {
    gSent += "shape";
    gShapeSent = s;
    return 0;
}
int tSetPath(VmContext*, PathObj*, int, DeviceNode*) {
    gSent += "path";
    return 0;
}

}  // namespace

// A path of no segments sent to a device that renders pixels goes down as
// the shape cached on it when that shape can stand for it (a rectangle under
// the even-odd or non-zero rule, a shape of any rule, or one whose second
// extent is not 0), else as the shared empty shape, which the path then keeps.
TEST_F(DeviceTest, AnEmptyPathGoesToARasterDeviceAsItsShapeOrTheSharedEmptyOne) {
    DeviceDescriptor spy = makeFilter("@tshapes");
    spy.setShape = tSetShape;
    spy.setPath = tSetPath;
    ASSERT_EQ(devPush(ctx(), &spy), 0);
    ASSERT_TRUE(devHead(ctx())->flags & DEV_RASTER);
    ShapeObj* empty = shapeOf(shapeEmpty(ctx()));
    struct Case {
        const char* what;
        bool shape;      // a shape is cached on the path
        int32_t xmax;    // its second extent
        bool rect;       // it is a rectangle
        int32_t kind;    // its rule
        int fillRule;
        bool itsOwn;     // it goes down (else the shared empty shape)
    };
    const Case cases[] = {
        {"no shape", false, 0, false, 0, 0, false},
        {"a rectangle under the non-zero rule", true, 0, true, 0, 0, true},
        {"a rectangle under the even-odd rule", true, 0, true, 1, 1, true},
        {"a rectangle stroked", true, 0, true, 0, 2, false},
        {"a rectangle of stroke kind", true, 0, true, 2, 0, false},
        {"a shape of any rule", true, 0, false, 3, 2, true},
        {"a shape reaching past x = 0", true, 5, false, 2, 2, true},
        {"a shape of another rule ending at x = 0", true, 0, false, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PathObj* p = pathNew(ctx(), 4);
        ShapeObj* own = nullptr;
        if (c.shape) {
            own = shapeOf(shapeRect(ctx(), -10, 0, c.xmax, 10));
            own->xmax = c.xmax;
            own->rule = c.kind;
            if (c.rect) own->h.attrs |= SH_RECT;
            else own->h.attrs &= ~SH_RECT;
            p->shape = own;  // the path holds it
        }
        gSent.clear();
        gShapeSent = nullptr;
        EXPECT_EQ(devForwardSetPathOrShape(ctx(), p, c.fillRule, devHead(ctx())), 0);
        EXPECT_EQ(gSent, "shape");
        EXPECT_EQ(gShapeSent, c.itsOwn ? own : empty);
        EXPECT_EQ(p->shape, gShapeSent) << "the path keeps what went down";
        pathRelease(ctx(), p);
    }
    // A path of segments, or a device that renders no pixels: the path itself.
    job->run("newpath 0 0 moveto 5 5 lineto");
    gSent.clear();
    EXPECT_EQ(devForwardSetPathOrShape(ctx(), job->gs()->path, 0, devHead(ctx())), 0);
    EXPECT_EQ(gSent, "path");
    PathObj* none = pathNew(ctx(), 4);
    devHead(ctx())->flags &= ~DEV_RASTER;
    gSent.clear();
    EXPECT_EQ(devForwardSetPathOrShape(ctx(), none, 0, devHead(ctx())), 0);
    EXPECT_EQ(gSent, "path");
    EXPECT_EQ(none->shape, nullptr);
    devHead(ctx())->flags |= DEV_RASTER;
    pathRelease(ctx(), none);
    shapeReleaseRef(ctx(), empty);
    devPop(ctx());
}

TEST_F(DeviceTest, PatternColoursReachTheColourSpaceProcedure) {
    GsState* gs = job->gs();
    job->run("/_pat 1 dict def");
    ASSERT_EQ(devSetColourSpace(ctx(), nameSystem(ctx(), SN_Pattern), FAM_PATTERN), 0);
    EXPECT_EQ(job->trace, "setcolourspace 0 none\n");
    job->trace.clear();
    gs->colour.pattern = VM_NULL;
    EXPECT_EQ(devSetColour(ctx(), 1), 0);
    EXPECT_EQ(job->trace, "setcolourspace 1 none\n");
    // Leaving the pattern space tells the device the pattern is gone.
    job->trace.clear();
    ASSERT_EQ(devSetColourSpace(ctx(), nameSystem(ctx(), SN_DeviceGray), FAM_GRAY), 0);
    EXPECT_EQ(job->trace, "setcolourspace 0 none\n");
    EXPECT_EQ(gs->colour.family, uint32_t(FAM_GRAY));
}

// A pattern device registered by a host under "@pattern" goes in front of the
// node given and receives the argument and then the pattern; with no pattern
// it is taken out again.
int hostPatternControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* n) {
    if ((code == 0x10302 && size == sizeof(int32_t)) || (code == 0x10301 && size == sizeof(VmValue))) {
        char b[48];
        const long v = code == 0x10302 ? long(*static_cast<int32_t*>(block)) : long(vmIntOf(*static_cast<VmValue*>(block)));
        std::snprintf(b, sizeof b, "control 0x%x %ld", unsigned(code), v);
        note(n, b);
        return 0;
    }
    return devForwardControl(ctx, code, block, size, n->next);
}

TEST_F(DeviceTest, APatternDeviceRegisteredUnderItsNameGoesIn) {
    DeviceDescriptor host = makeFilter("hostpattern");
    host.flags = DEV_PATTERNS;
    host.control = hostPatternControl;
    ASSERT_EQ(devRegisterDescriptor(ctx(), "@pattern", &host), 0);
    job->trace.clear();
    ASSERT_EQ(devSetPatternDevice(ctx(), vmInt(7), 3, nullptr), 0);
    EXPECT_EQ(headName(), "hostpattern");
    EXPECT_EQ(devHead(ctx())->next->desc->name, std::string("@record"));
    EXPECT_EQ(job->trace, "hostpattern open\nhostpattern control 0x10302 3\nhostpattern control 0x10301 7\n");
    job->trace.clear();
    ASSERT_EQ(devSetPatternDevice(ctx(), VM_NULL, 0, nullptr), 0);
    EXPECT_EQ(headName(), "@record");
    EXPECT_EQ(job->trace, "hostpattern close\n");
    devUnregister(ctx(), "@pattern");
}

// --- The recording device ----------------------------------------------------------------------

TEST(RecordingDevice, OpenedByNameWritesWhereTheContextSays) {
    gfxtest::TraceJob job;
    std::string other;
    DevRecordOptions o{};
    o.write = [](void* user, const char* text, size_t n) { static_cast<std::string*>(user)->append(text, n); };
    o.user = &other;
    // Without options the device records nothing.
    job.run("gsave");
    ASSERT_EQ(devSetBase(job.ctx(), devFindDescriptor(job.ctx(), "@record")), 0);
    job.run("0 0 1 1 rectfill");
    EXPECT_EQ(job.lastError(), "");
    EXPECT_EQ(other, "");
    job.run("grestore gsave");
    ASSERT_EQ(devRecordSetOptions(job.ctx(), &o), 0);
    ASSERT_EQ(devSetBase(job.ctx(), devFindDescriptor(job.ctx(), "@record")), 0);
    job.run("0 0 1 1 rectfill grestore");
    EXPECT_EQ(other, "open\nsetpath rule=0 M 0 0 L 1 0 L 1 1 L 0 1 Z\nfill\nclose\n");
    ASSERT_EQ(devRecordSetOptions(job.ctx(), nullptr), 0);
}

// The format, line by line: a golden that later issues' traces rely on.
TEST(RecordingDevice, TextFormat) {
    gfxtest::TraceJob job(DEV_SAVE_NOTICES);
    const std::string t = job.run(
        "2 setlinewidth 1 setlinecap 2 setlinejoin [3 1] 0.5 setdash false setstrokeadjust "
        "10 10 moveto 50 10 lineto 30 40 10 60 10 80 curveto closepath "
        "gsave fill grestore stroke "
        "newpath 0 0 moveto 4 0 lineto 4 4 lineto closepath eoclip newpath "
        "{pop 0.25} settransfer true setoverprint "
        "20 20 translate 0 0 moveto 5 0 rlineto 0 5 rlineto closepath fill");
    EXPECT_EQ(job.lastError(), "");
    EXPECT_EQ(t,
              "saverestore 5\n"
              "control 0x23 size=0\n"
              "saverestore 1\n"
              "setpath rule=0 M 10 10 L 50 10 C 30 40 10 60 10 80 Z\n"
              "fill\n"
              "saverestore 7\n"
              "control 0x22 size=4\n"
              "saverestore 3\n"
              "setpath rule=2 M 10 10 L 50 10 C 30 40 10 60 10 80 Z\n"
              "stroke width=2 cap=1 join=2 miter=10 dash=[3 1]@0.5 adjust=0 ctm=[1 0 0 1 0 0]\n"
              "setpath rule=1 M 0 0 L 4 0 L 4 4 Z\n"
              "clip 0 eo 0-1:0..5 1-2:1..5 2-3:2..5 3-4:3..5\n"
              "control 0x10606 size=8\n"
              "setcolour 0 DeviceGray fam=0x1 values=0000,0000,0000,0000 "
              "dev=4000,4000,4000,4000,fffe,fffe,fffe,4000\n"
              "settransfer 0 whites=All:4000\n"
              "setoverprint 0 fill=1 mode=0\n"
              "setpath rule=0 M 20 20 L 25 20 L 25 25 Z\n"
              "fill\n");
}

}  // namespace

namespace {

// Fills and strokes wholly outside the clip are not sent when the chain asks for the test.
TEST(ClipBoxTest, PaintingOutsideTheClipIsNotSent) {
    gfxtest::TraceJob job(DEV_CLIP_TEST);
    struct Case {
        const char* code;
        const char* trace;
    };
    static const Case cases[] = {
        {"300 300 10 10 rectfill", ""},
        {"190 190 20 20 rectfill", "setpath rule=0 M 190 190 L 210 190 L 210 210 L 190 210 Z\nfill\n"},
        {"-30 -30 moveto -20 -30 lineto -25 -20 lineto closepath fill", ""},
        // Strokes count their padding: this one reaches the clip, the next does not.
        {"4 setlinewidth 1 setlinejoin 201 10 moveto 210 10 lineto stroke",
         "setpath rule=2 M 201 10 L 210 10\nstroke width=4 cap=0 join=1 miter=10 dash=none adjust=1 ctm=[1 0 0 1 0 0]\n"},
        {"4 setlinewidth 1 setlinejoin 205 10 moveto 210 10 lineto stroke", ""},
    };
    for (const Case& c : cases) {
        job.run("initgraphics");
        EXPECT_EQ(job.run(c.code), c.trace) << c.code;
        EXPECT_EQ(job.lastError(), "") << c.code;
    }
    // With a filter in front of the base the bounds decide alone; the filter sees nothing either.
    gJob = &job;
    ASSERT_EQ(devPush(job.ctx(), &kFilter), 0);
    job.trace.clear();
    EXPECT_EQ(job.run("300 300 10 10 rectfill"), "");
    EXPECT_EQ(job.run("0 0 10 10 rectfill"), "setpath rule=0 M 0 0 L 10 0 L 10 10 L 0 10 Z\n@tfilter fill\nfill\n");
    ASSERT_EQ(devPop(job.ctx()), 0);
    gJob = nullptr;
    // The erase colour is never skipped.
    PathObj* far = gfxtest::parsePath(job.ctx(), "M 300 300 L 310 300 L 310 310 Z");
    pathComputeBBox(job.ctx(), far);
    GsState* gs = job.gs();
    const VmValue name = gs->colour.colorantName;
    gs->colour.colorantName = VM_EMPTY;
    job.trace.clear();
    EXPECT_EQ(devFill(job.ctx(), far, 0), 0);
    gs->colour.colorantName = name;
    EXPECT_EQ(job.trace, "setpath rule=0 M 300 300 L 310 300 L 310 310 Z\nfill\n");
    job.trace.clear();
    EXPECT_EQ(devFill(job.ctx(), far, 0), 0);
    EXPECT_EQ(job.trace, "");
    pathRelease(job.ctx(), far);
}

// A fill whose box misses the clip's is converted to tell whether its pixels
// still meet the clip's: that costs the clip's rows, not the fill's (a
// triangle ten million rows tall beside a small clip was converted whole).
TEST(ClipBoxTest, AFillBesideTheClipCostsTheClipsRows) {
    gfxtest::TraceJob job(DEV_CLIP_TEST);
    for (const char* fill : {"100 100 moveto 1e7 100 lineto 1e7 1e7 lineto closepath fill",
                             "-1e7 -1e7 moveto -100 -1e7 lineto -100 -100 lineto closepath fill"}) {
        job.run("initgraphics 10 10 20.5 20 rectclip");
        const int64_t steps = gfxGlobals(job.ctx())->scanSteps;
        job.trace.clear();
        EXPECT_EQ(job.run(fill), "") << fill;
        EXPECT_EQ(job.lastError(), "") << fill;
        EXPECT_LT(gfxGlobals(job.ctx())->scanSteps - steps, 10000) << fill;
    }
}

// The edge cases of installing and finding devices.
TEST_F(DeviceTest, RegistrationsStackAndPushingOnAnEmptyChainNeedsABase) {
    ASSERT_EQ(devRegisterDescriptor(ctx(), "@cie2base", &kFilter), 0);
    ASSERT_EQ(devRegisterDescriptor(ctx(), "@cie2base", &kOther), 0);
    EXPECT_TRUE(devIsNamed(ctx(), devFindDescriptor(ctx(), "@cie2base"), "@tother"));
    devUnregister(ctx(), "@cie2base");
    EXPECT_TRUE(devIsNamed(ctx(), devFindDescriptor(ctx(), "@cie2base"), "@tfilter"));
    devUnregister(ctx(), "@cie2base");
    // With no registration left, the built-in converter.
    EXPECT_EQ(devFindDescriptor(ctx(), "@cie2base"), devBuiltin("@cie2base"));
    EXPECT_NE(devFindDescriptor(ctx(), "@cie2base"), &kDevBad);
    // A filter cannot be the base of a chain; the chain is left as it was.
    EXPECT_EQ(devSetBase(ctx(), &kFilter), E_rangecheck);
    EXPECT_EQ(headName(), "@record");
    EXPECT_EQ(devChainSampleDepth(ctx(), devHead(ctx())), 8);
    // Image rows that no device takes find no receiver.
    ASSERT_EQ(devSetBase(ctx(), &kBareBase), 0);
    ImageRecord r{};
    EXPECT_EQ(devImageData(ctx(), &r), 0);
    EXPECT_EQ(r.receiver, nullptr);
}

// "@null" put above other devices (as the PDF page runner does for the first
// of two passes) takes every painting call: nothing reaches the device below
// it. It declines images without their data, makes initclip's clip empty and
// answers the page-level controls; other controls go down the chain.
TEST_F(DeviceTest, NullAboveADeviceTakesEveryPaintingCall) {
    job->run("gsave");
    ASSERT_EQ(devInsertAt(ctx(), devFindDescriptor(ctx(), "@null"), devHead(ctx())), 0);
    ASSERT_EQ(headName(), "@null");
    ASSERT_STREQ(devHead(ctx())->next->desc->name, "@record");
    job->trace.clear();
    job->run("1 0 0 setrgbcolor 0 0 moveto 20 0 lineto 0 20 lineto closepath fill 5 5 10 10 rectfill "
             "0 0 moveto 30 30 lineto stroke 0 0 10 10 rectclip");
    EXPECT_EQ(job->lastError(), "");
    ColourRecord c{};
    c.family = FAM_RGB;
    c.profileIndex = -1;
    c.space = VM_NULL;
    EXPECT_EQ(devLinearBlend(ctx(), nullptr, 2, 1, &c, 0, nullptr, 8), 0);
    ImageRecord image{};
    image.kind = 1;
    EXPECT_EQ(devImageBegin(ctx(), &image), 10);
    EXPECT_EQ(image.paintsNothing, 1);
    EXPECT_EQ(devImageData(ctx(), &image), 0);
    EXPECT_EQ(devImageEnd(ctx()), 0);
    EXPECT_EQ(job->trace, "") << "painting reached the device below";
    for (const int code : {1, 2, 3, 4, 6}) EXPECT_EQ(devControl(ctx(), code, nullptr, 0), 0) << code;
    EXPECT_EQ(job->trace, "") << "a page-level control went down";
    int32_t word = 0;
    EXPECT_EQ(devControl(ctx(), 0x10981, &word, sizeof word), 0);
    EXPECT_NE(job->trace.find("control 0x10981"), std::string::npos) << job->trace;
    PathObj* initial = nullptr;
    ASSERT_EQ(devControl(ctx(), 13, &initial, sizeof initial), 0);
    ASSERT_NE(initial, nullptr);
    pathComputeBBox(ctx(), initial);
    EXPECT_EQ(initial->bounds[0], 0.0f);
    EXPECT_EQ(initial->bounds[1], 0.0f);
    EXPECT_EQ(initial->bounds[2], 0.0f);
    EXPECT_EQ(initial->bounds[3], 0.0f);
    pathRelease(ctx(), initial);
    devRemoveNode(ctx(), devHead(ctx()));
    EXPECT_EQ(headName(), "@record");
    job->run("grestore");
}


// Put in under a saved state of the same chain, "@null" takes the
// pattern-removed flag when the clip has changed since, or when the saved
// state's chain had it; the glyph-path flag comes with the saved chain.
TEST_F(DeviceTest, NullTakesItsFlagsFromTheSavedState) {
    struct Case {
        const char* between;  // run after the gsave
        uint32_t savedFlags;  // added to the saved state's chain flags
        uint32_t want;
    };
    const Case cases[] = {
        {"", 0, 0},
        {"0 0 10 10 rectclip", 0, DEV_PATTERN_REMOVED},
        {"", DEV_PATTERN_REMOVED, DEV_PATTERN_REMOVED},
        {"", DEV_GLYPHPATHS, DEV_GLYPHPATHS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.between);
        job->run(std::string("gsave ") + c.between);
        ASSERT_EQ(job->lastError(), "");
        auto* saved = static_cast<GsState*>(gsCurrent(ctx())->saved);
        const uint32_t before = saved->devFlags;
        saved->devFlags |= c.savedFlags;
        ASSERT_EQ(devInsertAt(ctx(), devFindDescriptor(ctx(), "@null"), devHead(ctx())), 0);
        EXPECT_EQ(devHead(ctx())->flags & (DEV_PATTERN_REMOVED | DEV_GLYPHPATHS), c.want);
        EXPECT_EQ(gsCurrent(ctx())->devFlags & (DEV_PATTERN_REMOVED | DEV_GLYPHPATHS), c.want);
        devRemoveNode(ctx(), devHead(ctx()));
        saved->devFlags = before;
        job->run("grestore");
        ASSERT_EQ(headName(), "@record");
    }
}

}  // namespace

// An open that fails, for the named push's failure path.
int tOpenFails(VmContext*, DeviceNode* n) {
    note(n, "open");
    return E_limitcheck;
}

TEST_F(DeviceTest, NamedDevicePushTakesTheClipAndMarksTheSecondSave) {
    ASSERT_EQ(devRegisterDescriptor(ctx(), "@tnamed", &kFilter), 0);
    job->run("newpath 1 1 moveto 2 2 lineto");
    job->trace.clear();
    const float m[6] = {2, 0, 0, 2, 10, 20};
    const VmValue box = pathNewTransformedRect(ctx(), m, 0, 0, 5, 5);
    ASSERT_FALSE(vmIsCode(box));
    GsState* gs = gsCurrent(ctx());
    void* outerSaved = gs->saved;
    ASSERT_EQ(devPushNamedDevice(ctx(), "@tnamed", pathOf(box), 0, m), 0);
    // The device opens, then sees the box as its clip (the recorder too: the filter passes it on).
    std::string seen;
    for (const char* line : {"@tfilter open\n", "@tfilter control 0x10005\n", "control 0x10005 size=8\n"})
        if (job->trace.find(line) != std::string::npos) seen += line;
    EXPECT_EQ(seen, "@tfilter open\n@tfilter control 0x10005\ncontrol 0x10005 size=8\n") << job->trace;
    EXPECT_LT(job->trace.find("open"), job->trace.find("0x10005"));
    EXPECT_EQ(headName(), "@tfilter");
    EXPECT_EQ(gs->clip, pathOf(box));
    for (int k = 0; k < 6; ++k) EXPECT_FLOAT_EQ(gs->sp.dm[k], m[k]) << k;
    job->run("pathbbox");
    EXPECT_EQ(job->lastError(), "nocurrentpoint");
    // Two saves: the inner one is of kind 4 and holds the device too; the outer one does not.
    ASSERT_TRUE(gs->saved && !gsIsClipEntry(gs->saved));
    auto* marked = static_cast<GsState*>(gs->saved);
    EXPECT_EQ(marked->saveKind, uint32_t(GSK_DEVICE));
    EXPECT_EQ(marked->chain, gs->chain);
    ASSERT_TRUE(marked->saved && !gsIsClipEntry(marked->saved));
    auto* first = static_cast<GsState*>(marked->saved);
    EXPECT_NE(first->saveKind, uint32_t(GSK_DEVICE));
    EXPECT_EQ(first->saved, outerSaved);
    EXPECT_EQ(std::string(first->chain->desc->name), "@record");
    // grestore stops at the marked save; unwinding to it takes the device away.
    EXPECT_EQ(closes(job->run("grestore")), "");
    EXPECT_EQ(headName(), "@tfilter");
    job->trace.clear();
    EXPECT_EQ(gsUnwindTo(ctx(), nullptr, GSK_DEVICE), 0);
    EXPECT_EQ(closes(job->trace), "@tfilter close\n");
    EXPECT_EQ(headName(), "@record");
    devUnregister(ctx(), "@tnamed");
}

TEST_F(DeviceTest, NamedDevicePushThatFailsRestoresTheState) {
    DeviceDescriptor d = makeFilter("@tfailing");
    d.open = tOpenFails;
    ASSERT_EQ(devRegisterDescriptor(ctx(), "@tfailing", &d), 0);
    GsState* before = gsCurrent(ctx());
    const float savedDm[6] = {before->sp.dm[0], before->sp.dm[1], before->sp.dm[2],
                              before->sp.dm[3], before->sp.dm[4], before->sp.dm[5]};
    const float m[6] = {3, 0, 0, 3, 0, 0};
    const VmValue box = pathNewTransformedRect(ctx(), m, 0, 0, 1, 1);
    ASSERT_FALSE(vmIsCode(box));
    EXPECT_EQ(devPushNamedDevice(ctx(), "@tfailing", pathOf(box), 0, m), E_limitcheck);
    EXPECT_EQ(headName(), "@record");
    GsState* after = gsCurrent(ctx());
    EXPECT_EQ(after->saved, before->saved);
    for (int k = 0; k < 6; ++k) EXPECT_FLOAT_EQ(after->sp.dm[k], savedDm[k]) << k;
    EXPECT_NE(after->clip, pathOf(box));
    devUnregister(ctx(), "@tfailing");
}

namespace {
int gSignalCalls = 0;
int signalData(VmContext*, ImageRecord* image, DeviceNode*) {
    ++gSignalCalls;
    return image->handoff == 1 ? int(image->sequence) : -1;
}
}  // namespace

// A block's turn at the dispatcher goes to its receiving node's image-data
// procedure; without a node, a procedure, a context or a thread record it
// is refused (250).
TEST(ImageHandOff, ABlocksTurnGoesToItsReceivingNode) {
    gfxtest::TraceJob job(DEV_RASTER, 7, 100, 100);
    DeviceDescriptor withData{};
    withData.name = "t";
    withData.imageData = signalData;
    DeviceDescriptor without{};
    without.name = "u";
    DeviceNode node{};
    node.desc = &withData;
    DeviceNode bare{};
    bare.desc = &without;
    ImageRecord image{};
    image.sequence = 17;
    VmContext noThread{};
    struct Case {
        VmContext* ctx;
        DeviceNode* node;
        void* data;
        int result, calls;
    };
    const Case cases[] = {
        {job.ctx(), &node, &image, 17, 1},
        {nullptr, &node, &image, E_unregistered, 0},
        {&noThread, &node, &image, E_unregistered, 0},
        {job.ctx(), nullptr, &image, E_unregistered, 0},
        {job.ctx(), &bare, &image, E_unregistered, 0},
        {job.ctx(), &node, nullptr, E_unregistered, 0},
    };
    for (const Case& c : cases) {
        gSignalCalls = 0;
        image.handoff = 2;
        VmImageRequest q{c.ctx, 17, nullptr, nullptr, 0, parJobSignal, c.data, c.node, 0, nullptr};
        EXPECT_EQ(parJobSignal(&q), c.result) << &c - cases;
        EXPECT_EQ(gSignalCalls, c.calls) << &c - cases;
    }
    EXPECT_EQ(parJobSignal(nullptr), E_unregistered);
}

// With parallel image work on, a block for a converter above an image sink
// goes to its worker at once; the converter's own forwarding waits for the
// sink's turn at the dispatcher, and a failed turn is the converter's answer
// and the image's worker error.
std::atomic<int> gSinkBlocks{0};
std::atomic<int> gSinkAnswer{0};
std::atomic<int> gConverterSaw{-1};
int sinkBlock(VmContext*, ImageRecord*, DeviceNode*) {
    ++gSinkBlocks;
    return gSinkAnswer;
}
int converterBlock(VmContext* ctx, ImageRecord* image, DeviceNode* n) {
    const int r = devForwardImageData(ctx, image, n->next);
    gConverterSaw = r;
    return r;
}

TEST(ImageHandOff, AConvertersBlocksGoToItsWorkerAndTheSinksTurnToTheDispatcher) {
    gfxtest::TraceJob job(DEV_RASTER);
    VmContext* ctx = job.ctx();
    ASSERT_NE(parDispatcherThreadId(), 0u);
    DeviceDescriptor sink{};
    sink.name = "@tsink";
    sink.flags = DEV_BASE | DEV_IMAGE_SINK;
    sink.imageData = sinkBlock;
    ASSERT_EQ(devSetBase(ctx, &sink), 0);
    // Marked as a converter by its name.
    DeviceDescriptor converter{};
    converter.name = "@ind2base";
    converter.imageData = converterBlock;
    ASSERT_EQ(devInsertAt(ctx, &converter, devHead(ctx)), 0);
    ASSERT_EQ(devHead(ctx)->converterMark, 1u);
    ASSERT_EQ(osWorkersCreate(ctx, 2, 0), 0);
    ctx->workers->imageFlags |= 1u;
    parResetDeviceCounters(devHead(ctx));
    parImageWorkerClear(ctx);
    const struct {
        int sinkAnswer, converterSaw, workerError;
    } cases[] = {{0, 0, 0}, {VM_NOTHANDLED, 0, 0}, {E_rangecheck, E_rangecheck, E_rangecheck}};
    int sequence = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sinkAnswer);
        gSinkAnswer = c.sinkAnswer;
        gConverterSaw = -1;
        const int before = gSinkBlocks;
        ImageRecord image{};
        image.workerIndex = sequence % 2;
        image.sequence = sequence++;
        EXPECT_EQ(devImageData(ctx, &image), 0);
        ASSERT_EQ(osWaitEvents(ctx, 1, nullptr, nullptr), 0);
        // The converter's forwarding made the sink the record's receiver.
        EXPECT_EQ(image.receiver, devHead(ctx)->next);
        EXPECT_EQ(gSinkBlocks, before + 1);
        EXPECT_EQ(gConverterSaw, c.converterSaw);
        EXPECT_EQ(parImageWorkerError(ctx), c.workerError);
    }
    ctx->workers->imageFlags &= ~1u;
    parImageWorkerClear(ctx);
    osWorkersDestroy(ctx);
}

TEST(ImageHandOff, ANewImageStartsEveryNodesCountersAgain) {
    int parked = 0;
    DeviceNode nodes[3]{};
    for (int i = 0; i < 3; ++i) {
        nodes[i].imageSequence = uint32_t(5 + i);
        nodes[i].pendingImages = &parked;
        if (i < 2) nodes[i].next = &nodes[i + 1];
    }
    parResetDeviceCounters(&nodes[0]);
    for (const DeviceNode& n : nodes) {
        EXPECT_EQ(n.imageSequence, 0u);
        EXPECT_EQ(n.pendingImages, nullptr);
    }
    parResetDeviceCounters(nullptr);
}
