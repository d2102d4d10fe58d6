// The output colourants as the chain below reports them: its rasters'
// process colourants, its answers to the transparency queries and the extra
// colourants it refuses.
#include "devices.h"
#include "graphics.h"
#include "pagedevice.h"
#include "pageraster.h"
#include "transtest.h"

using transtest::TransTest;

namespace {

// The chain below: the output interface with its raster formats, answers to
// the queries by code, the names it refuses, and every code it saw.
struct FakeChain {
    PageOutput out{};
    bool hasOutput = true;
    // A nonzero value is returned for the output request before hasOutput is looked at, so a test
    // can make the chain fail outright.
    int outputAnswer = 0;
    std::vector<std::pair<int, int32_t>> answers;  // code, value; others not handled
    std::vector<std::string> refused;
    // The default means the chain merely does not take the name. Any other code lets a test see a
    // real error during the same query.
    int refuseAnswer = VM_NOTHANDLED;
    std::vector<int> codes;
};
// The control callback is a plain function, so it reaches the chain of the running test through
// this pointer, which SetUp fills and TearDown clears.
FakeChain* g_chain = nullptr;

int chainControl(VmContext*, int code, void* block, size_t size, DeviceNode*) {
    FakeChain& c = *g_chain;
    // Recorded before any answer is chosen, so codes that end up not handled are listed too.
    c.codes.push_back(code);
    if (code == 0x10503) {
        if (c.outputAnswer) return c.outputAnswer;
        if (!c.hasOutput) return VM_NOTHANDLED;
        // The caller passes room for one pointer and gets the address of the output, not a copy of
        // it.
        EXPECT_EQ(size, sizeof(PageOutput*));
        *static_cast<PageOutput**>(block) = &c.out;
        return 0;
    }
    // The block carries a colourant's name. Answer 0 accepts it, and refuseAnswer turns it down.
    if (code == 0x10607) {
        const VmValue n = *static_cast<VmValue*>(block);
        // Names come with a length, so the text is built from both and no terminator is relied on.
        const std::string text(nameText(n), nameLength(n));
        for (const std::string& r : c.refused)
            if (r == text) return c.refuseAnswer;
        return 0;
    }
    for (const auto& [k, v] : c.answers)
        if (k == code) {
            EXPECT_EQ(size, sizeof(int32_t));
            *static_cast<int32_t*>(block) = v;
            return 0;
        }
    // Codes that were given no answer fall through to here, as a chain that does not know the
    // query would reply.
    return VM_NOTHANDLED;
}

}  // namespace

class DetectTest : public TransTest {
protected:
    void SetUp() override {
        TransTest::SetUp();
        desc.name = "fakechain";
        desc.control = chainControl;
        below.desc = &desc;
        top.next = &below;
        // Detection starts from top, and the fake chain is the node after it.
        st->node = &top;
        g_chain = &chain;
        // The graphics state is pointed at the fixture's own page device, and the former pointer
        // is kept for TearDown.
        saved = gsCurrent(ctx())->pd;
        gsCurrent(ctx())->pd = &pd;
        ASSERT_EQ(transTileGridInit(ctx(), st, 0, 0, 2, 2, 4, 4), 0);
        // Detection does nothing on a page without marks, so one tile is marked for the tests in
        // general.
        st->tiles.tiles[3].markFlags = 1;
    }
    void TearDown() override {
        // Restored before the base class tears down, because pd belongs to this fixture and the
        // context must not be left with it.
        gsCurrent(ctx())->pd = saved;
        g_chain = nullptr;
        TransTest::TearDown();
    }
    void pageNames(std::initializer_list<const char*> list) {
        separations.clear();
        for (const char* n : list) separations.push_back(nameFromCString(ctx(), n));
        // The list ends with a zero value, so an empty call gives an empty list, which is a
        // different case from a null pointer.
        separations.push_back(0);
        pd.separations = separations.data();
    }
    void formats(std::vector<PageRasterFormat> f) {
        // The output borrows the vector's storage, so the records are kept in a member that
        // outlives the call, and pointer and count are set anew each time.
        formatList = std::move(f);
        chain.out.formats = formatList.data();
        chain.out.formatCount = int32_t(formatList.size());
    }
    std::vector<std::string> chosen() {
        std::vector<std::string> v;
        for (int32_t i = 0; i < st->colourantNameCount; ++i)
            v.emplace_back(nameText(st->colourantNames[i]), nameLength(st->colourantNames[i]));
        return v;
    }
    PageRasterFormat record(uint32_t format, const char* name = nullptr) {
        PageRasterFormat f{};
        f.format = format;
        f.colourant = name ? nameFromCString(ctx(), name) : 0;
        return f;
    }
    DeviceDescriptor desc{};
    DeviceNode below{}, top{};
    FakeChain chain;
    PageDeviceRecord pd{};
    PageDeviceRecord* saved = nullptr;
    std::vector<VmValue> separations;
    std::vector<PageRasterFormat> formatList;
};

TEST_F(DetectTest, FormatRecordsGiveTheirModelsOrTheirOneColourant) {
    // Multiplying by this unit places a colourant code in its field of the format word: 7 * code
    // is code 7.
    const uint32_t sep = PRF_ONE, code = 1u << PRF_CODE_SHIFT;
    // In the expected bits red, green and blue share 0x07, gray is 0x08 and the CMYK colourants
    // fill 0xf0, with Yellow at 0x40 and Black at 0x80. Code 15 takes the colourant from the name,
    // and a name outside the record's own model gives no bit, as with Magenta in an RGB record.
    const struct {
        uint32_t format;
        const char* name;
        int32_t pageModel;
        uint32_t bits;
    } cases[] = {
        {1, nullptr, 4, 0x07},
        {8, nullptr, 4, 0x07},
        {2, nullptr, 4, 0x08},
        {4, nullptr, 1, 0xf0},
        {16, nullptr, 1, 0xf0},
        {15, nullptr, 2, 0x08},               // the page's own model
        {4 | sep | 7 * code, nullptr, 4, 0x80},  // a Black separation by its code
        {4 | sep | 2 * code, nullptr, 4, 0},     // Blue is no CMYK colourant
        {4 | sep | 8 * code, nullptr, 4, 0},     // a spot
        {1 | sep | 15 * code, "Red", 4, 0x01},
        {1 | sep | 15 * code, "Magenta", 4, 0},
        {4 | 15 * code, "Yellow", 4, 0x40},
    };
    for (const auto& c : cases) {
        const PageRasterFormat f = record(c.format, c.name);
        EXPECT_EQ(transFormatColourants(&f, 1, c.pageModel), c.bits) << std::hex << c.format << " " << (c.name ? c.name : "");
    }
    const PageRasterFormat two[] = {record(2), record(4 | sep | 7 * code)};
    // The records' bits are joined: gray 0x08 and the Black separation 0x80 make 0x88.
    EXPECT_EQ(transFormatColourants(two, 2, 4), 0x88u);
    EXPECT_EQ(transFormatColourants(two, 0, 4), 0u);
    // A null list counts as empty even though the count claims two records.
    EXPECT_EQ(transFormatColourants(nullptr, 2, 4), 0u);
}

TEST_F(DetectTest, ThePageIsLeftAloneWhileNoTileHoldsAMark) {
    st->tiles.tiles[3].markFlags = 0;
    // A value detection would not produce, so finding it again proves that the count was not
    // written.
    st->colourantNameCount = -7;
    EXPECT_EQ(transDetectColourants(ctx(), st), 0);
    EXPECT_EQ(st->colourantNameCount, -7);
    // The early return comes before the chain is asked anything.
    EXPECT_TRUE(chain.codes.empty());
    // Told to always detect, it asks the chain all the same.
    st->detectAlways = 1;
    pd.colourModel = 2;
    formats({record(2)});
    EXPECT_EQ(transDetectColourants(ctx(), st), 0);
    EXPECT_EQ(chosen(), std::vector<std::string>{"Gray"});
}

TEST_F(DetectTest, TheChainsRastersQueriesAndRefusalsShapeTheColourants) {
    pd.colourModel = 4;
    // Orange is named twice and Violet is among the refused names, so of these four spots only
    // Orange and Green remain, each once.
    pageNames({"Cyan", "Orange", "Green", "Orange", "Violet"});
    formats({record(4)});
    chain.refused = {"Violet", "Teal"};
    chain.answers = {{0x14019, 1}, {0x1401C, 7}, {0x1401D, 0}};
    // Equivalents add names too: Teal is refused, Orange is already there, and only Gold is new.
    // That makes three extra colourants beside the four process ones, seven in all.
    const ColourantEquivalent equivalents[] = {{"Teal", {1, 2, 3, 4}}, {"Gold", {5, 6, 7, 8}}, {"Orange", {0, 0, 0, 0}}};
    st->equivalents = equivalents;
    st->equivalentCount = 3;
    // Preset to 1 so that the 0 checked below must come from the unanswered query and not from the
    // initial state.
    st->compositeQuery = 1;
    ASSERT_EQ(transDetectColourants(ctx(), st), 0);
    const std::vector<std::string> want = {"Cyan", "Magenta", "Yellow", "Black", "Orange", "Green", "Gold"};
    EXPECT_EQ(chosen(), want);
    EXPECT_EQ(st->processColourants, 4);
    EXPECT_EQ(st->extraColourants, 3);
    EXPECT_EQ(st->largestComponents, 7);
    EXPECT_EQ(st->singleSeparationIndex, -1);
    EXPECT_EQ(st->compositeQuery, 0) << "0x14018 not handled";
    EXPECT_EQ(st->deepQuery, 1);
    EXPECT_EQ(st->outputKeepsText, 1);
    EXPECT_EQ(st->query1401D, 0);
    // The iterators below reach five entries in, so a shorter list has to stop the test first.
    ASSERT_GE(chain.codes.size(), 5u);
    const std::vector<int> first(chain.codes.begin(), chain.codes.begin() + 5);
    // The output is asked for before the four transparency queries. Later codes, such as the
    // offers of names, are left out of the comparison.
    EXPECT_EQ(first, (std::vector<int>{0x10503, 0x14018, 0x14019, 0x1401D, 0x1401C}));
    // A gray page over a chain that also keeps a Black separation has both.
    pd.colourModel = 2;
    pageNames({});
    formats({record(2), record(4 | PRF_ONE | 7u << PRF_CODE_SHIFT)});
    st->equivalents = nullptr;
    st->equivalentCount = 0;
    ASSERT_EQ(transDetectColourants(ctx(), st), 0);
    EXPECT_EQ(chosen(), (std::vector<std::string>{"Gray", "Black"}));
    // Without the chain's answer the page device's separations decide.
    chain.hasOutput = false;
    pd.colourModel = 16;
    // Cleared so that the 1 expected below is set by this run.
    st->separated = 0;
    pageNames({"Black"});
    ASSERT_EQ(transDetectColourants(ctx(), st), 0);
    EXPECT_EQ(chosen(), std::vector<std::string>{"Black"});
    // The place of Black among Cyan, Magenta, Yellow and Black, counted from 0. The CMYK page
    // above, with several colourants, gave -1 instead.
    EXPECT_EQ(st->singleSeparationIndex, 3);
    EXPECT_EQ(st->separated, 1);
}

// A page device that separates is the separations model whatever its
// process model, and its order's colourants count with its separation names:
// a job that names only its spot still has the process colourants.
TEST_F(DetectTest, ASeparatingPageDeviceCountsItsOrder) {
    pd.colourModel = 4;
    pd.pageFlags = PDF_SEPARATIONS;
    pageNames({"Gold"});
    std::vector<VmValue> order;
    for (const char* n : {"Cyan", "Magenta", "Yellow", "Black", "Gold"}) order.push_back(nameFromCString(ctx(), n));
    // The order uses the same zero-ended form as the separation names.
    order.push_back(0);
    pd.separationOrder = order.data();
    chain.hasOutput = false;
    st->separated = 0;
    ASSERT_EQ(transDetectColourants(ctx(), st), 0);
    EXPECT_EQ(chosen(), (std::vector<std::string>{"Cyan", "Magenta", "Yellow", "Black", "Gold"}));
    EXPECT_EQ(st->processColourants, 4);
    // Gold appears in both the names and the order but counts once.
    EXPECT_EQ(st->extraColourants, 1);
    EXPECT_EQ(st->separated, 1);
    // Not separating, the same device is composite CMYK and keeps the spot it names.
    pd.pageFlags = 0;
    st->separated = 0;
    ASSERT_EQ(transDetectColourants(ctx(), st), 0);
    // The same five names by another route: the four process colourants follow from the CMYK
    // model, and Gold comes from the separation names.
    EXPECT_EQ(chosen(), (std::vector<std::string>{"Cyan", "Magenta", "Yellow", "Black", "Gold"}));
    EXPECT_EQ(st->separated, 0);
    // The order lives in a local vector, so the device lets go of it before the vector is
    // destroyed.
    pd.separationOrder = nullptr;
}

TEST_F(DetectTest, ErrorsOfTheChainAndMissingSeparationsAreReturned) {
    pd.colourModel = 4;
    pageNames({"Orange"});
    formats({record(4)});
    chain.outputAnswer = E_ioerror;
    // An error from the output request is handed on unchanged. It is not taken for a missing
    // output, which would fall back to the page device.
    EXPECT_EQ(transDetectColourants(ctx(), st), E_ioerror);
    chain.outputAnswer = 0;
    chain.answers = {{0x14019, 1}};
    chain.refused = {"Orange"};
    // The same name is refused with a real error code, and the whole detection fails instead of
    // going on without it.
    chain.refuseAnswer = E_rangecheck;
    EXPECT_EQ(transDetectColourants(ctx(), st), E_rangecheck) << "only 10 drops a name";
    chain.refuseAnswer = VM_NOTHANDLED;
    ASSERT_EQ(transDetectColourants(ctx(), st), 0);
    // With the plain refusal Orange is dropped quietly, and the CMYK page has no spot left.
    EXPECT_EQ(st->extraColourants, 0);
    pd.colourModel = 16;
    pd.separations = nullptr;
    st->separated = 0;
    // A separations device has to supply its names. The chain's CMYK rasters do not make up for a
    // null list.
    EXPECT_EQ(transDetectColourants(ctx(), st), E_configurationerror);
}

TEST_F(DetectTest, UnderTheBlendSpaceOverrideThePageDevicesNamesComeFirst) {
    pd.colourModel = 16;
    pageNames({"Orange", "Cyan", "Cyan", "Green", "Violet"});
    formats({record(4)});
    chain.refused = {"Violet", "Orange"};
    // Set for both passes, but it counts only while the user parameter is on, as the second pass
    // shows.
    st->blendSpaceOverride = 2;
    for (const bool on : {true, false}) {
        job->run(on ? "<</OverrideJobBlendSpace true>> setuserparams" : "<</OverrideJobBlendSpace false>> setuserparams");
        // Cleared in each pass, so the check at the end of the loop cannot succeed on the value
        // left by the first.
        st->separated = 0;
        ASSERT_EQ(transDetectColourants(ctx(), st), 0) << on;
        if (on) {
            // The blending space's two colourants whatever the chain says of them; the rest only when kept.
            EXPECT_EQ(chosen(), (std::vector<std::string>{"Orange", "Cyan", "Green"}));
            // Orange and Cyan are the process colourants here, and Orange stays although the chain
            // refuses it. The second Cyan is a duplicate, Violet is refused, and Green is the one
            // extra.
            EXPECT_EQ(st->processColourants, 2);
            EXPECT_EQ(st->extraColourants, 1);
        } else {
            // The separations' process colourant first, the chain's CMYK rasters too.
            EXPECT_EQ(chosen(), (std::vector<std::string>{"Cyan", "Magenta", "Yellow", "Black", "Green"}));
            EXPECT_EQ(st->extraColourants, 1);
        }
        EXPECT_EQ(st->separated, 1);
    }
}
