// Blending spaces: registration and aliases, the default space, pair
// selection, the built-in procedures, conversions through a fake
// colour-management device below the transparency device, and the
// conversions of colours, runs and layers.
#include "colour.h"
#include "devices.h"
#include "graphics.h"
#include "transtest.h"

#include <map>

using transtest::TransTest;

namespace {

// The fake device below: answers 0x10A02 with known arithmetic (every
// destination word of a pixel is its first source word) and keeps the
// requests it saw.
struct FakeConverter {
    std::vector<ChainConvertRequest> requests;
    std::vector<uint16_t> firstSamples;  // the first source word of each request
    int answer = 0;
    bool answersRoles = false;  // role queries: code 0x10A03 + i answers 20 + i (0x10A05 none), 0x10A10 answers 40
    // The profile set's entries by index (control 0x10A11): channels and bytes.
    std::map<int32_t, std::pair<int32_t, std::vector<uint8_t>>> profiles;
    std::vector<int32_t> profileQueries;
    int32_t failingIndex = 0;  // a profile query the device fails (rangecheck)
};
FakeConverter* g_fake = nullptr;

int fakeControl(VmContext*, int code, void* block, size_t size, DeviceNode*) {
    struct RoleAnswer {
        const uint8_t* bytes;
        int32_t size, index, channels;
    };
    if (g_fake && g_fake->answersRoles && code >= 0x10A03 && code <= 0x10A0C && size >= sizeof(RoleAnswer)) {
        static_cast<RoleAnswer*>(block)->index = code == 0x10A05 ? 0 : 20 + (code - 0x10A03);
        return 0;
    }
    if (g_fake && g_fake->answersRoles && code == 0x10A10 && size >= 8) {
        static_cast<int32_t*>(block)[0] = 40;
        return 0;
    }
    if (g_fake && code == 0x10A11 && size >= sizeof(RoleAnswer)) {
        auto* q = static_cast<RoleAnswer*>(block);
        g_fake->profileQueries.push_back(q->index);
        if (q->index == g_fake->failingIndex) return E_rangecheck;
        const auto it = g_fake->profiles.find(q->index);
        if (it == g_fake->profiles.end()) {
            q->index = -2;
            return 0;
        }
        q->channels = it->second.first;
        q->bytes = it->second.second.empty() ? nullptr : it->second.second.data();
        q->size = int32_t(it->second.second.size());
        return 0;
    }
    if (code != kControlChainConvert || size != sizeof(ChainConvertRequest) || !g_fake) return 0;
    auto* req = static_cast<ChainConvertRequest*>(block);
    g_fake->requests.push_back(*req);
    const auto* in = static_cast<const uint16_t*>(req->sourceSamples);
    g_fake->firstSamples.push_back(in[0]);
    if (g_fake->answer) return g_fake->answer;
    auto* out = static_cast<uint16_t*>(req->destinationSamples);
    const uint32_t sw = req->sourceModel & 0x1f, dw = req->destinationModel & 0x1f;
    for (uint64_t i = 0; i < req->pixelCount; ++i)
        for (uint32_t k = 0; k < dw; ++k) out[i * dw + k] = in[i * sw];
    return 0;
}

// Image rows the fake device received.
std::vector<std::vector<uint8_t>> g_rows;
int g_begins = 0, g_ends = 0, g_beginAnswer = 0, g_failRow = -1;
int fakeBegin(VmContext*, ImageRecord*, DeviceNode*) {
    ++g_begins;
    return g_beginAnswer;
}
int fakeData(VmContext*, ImageRecord* image, DeviceNode*) {
    if (image->firstRow == g_failRow) return E_ioerror;
    g_rows.emplace_back(image->data, image->data + image->rowBytes);
    return 0;
}
int fakeEnd(VmContext*, DeviceNode*) {
    ++g_ends;
    return 0;
}

std::vector<uint8_t> profile(uint32_t length, uint8_t fill) {
    std::vector<uint8_t> p(length, fill);
    p[0] = uint8_t(length >> 24);
    p[1] = uint8_t(length >> 16);
    p[2] = uint8_t(length >> 8);
    p[3] = uint8_t(length);
    return p;
}

}  // namespace

class SpacesTest : public TransTest {
protected:
    void SetUp() override {
        TransTest::SetUp();
        desc = DeviceDescriptor{};
        desc.name = "fakeconverter";
        desc.control = fakeControl;
        desc.imageBegin = fakeBegin;
        desc.imageData = fakeData;
        desc.imageEnd = fakeEnd;
        below = DeviceNode{};
        below.desc = &desc;
        top = DeviceNode{};
        top.next = &below;
        st->node = &top;
        g_fake = &fake;
    }
    void TearDown() override {
        g_fake = nullptr;
        TransTest::TearDown();
    }
    BlendSpace* registerProfile(int32_t index, uint32_t words, const std::vector<uint8_t>& bytes) {
        BlendSpaceRegistration r{bytes.data(), uint32_t(bytes.size()), words, index};
        EXPECT_EQ(transBlendSpaceRegister(ctx(), st, &r), 0);
        return transBlendSpaceFind(ctx(), st, index);
    }
    DeviceDescriptor desc{};
    DeviceNode below{}, top{};
    FakeConverter fake;
};

// A group in a profile-based space selects its pair to the parent again
// before its regions merge (matching and splitting may have converted through
// other pairs meanwhile); a group in a built-in space of the parent's leaves
// the pair as it finds it.
TEST_F(SpacesTest, AProfileSpaceGroupSelectsItsPairAgainBeforeItsRegionsMerge) {
    st->tileX0 = st->tileY0 = 0;
    st->tileX1 = 64;
    st->tileY1 = 32;
    BlendSpace* rgb = registerProfile(5, 3, profile(200, 7));
    ASSERT_NE(rgb, nullptr);
    const struct {
        int32_t converter;
        bool again;
    } cases[] = {{5, true}, {-1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.converter);
        ASSERT_EQ(transBeginGroup(ctx(), st, 3, c.converter, GR_ISOLATED), 0);
        ASSERT_EQ(transBeginGroup(ctx(), st, 3, c.converter, 0), 0);
        BlendSpace* own = st->currentGroup->blendSpace;
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own == rgb, c.again);
        // What a conversion on the way leaves selected.
        transBlendSpaceSelectPair(ctx(), st, st->builtIn[1], st->builtIn[4]);
        ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
        EXPECT_EQ(st->sourceSpace, c.again ? rgb : st->builtIn[1]);
        EXPECT_EQ(st->destinationSpace, c.again ? rgb : st->builtIn[4]);
        ASSERT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
    }
}

TEST_F(SpacesTest, RegistrationAndAliasesByProfileBytes) {
    const std::vector<uint8_t> a = profile(200, 7), b = profile(200, 8);
    BlendSpace* first = registerProfile(5, 3, a);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->model, 3u | kBlendSpaceProfile);
    EXPECT_EQ(first->profileLength, 200u);
    EXPECT_NE(first->profile, a.data());
    EXPECT_EQ(st->profilesRegistered, 1);
    ASSERT_NE(st->builtIn[4], nullptr);  // the built-ins came first
    // The same bytes under another index share the first space.
    BlendSpaceRegistration again{a.data(), 200, 3, 7};
    ASSERT_EQ(transBlendSpaceRegister(ctx(), st, &again), 0);
    EXPECT_EQ(transBlendSpaceFind(ctx(), st, 7), first);
    EXPECT_EQ(st->spaces->aliasIndex, 5);
    EXPECT_EQ(st->spaces->profile, nullptr);
    // The same index again changes nothing.
    BlendSpace* head = st->spaces;
    BlendSpaceRegistration same{a.data(), 200, 3, 5};
    ASSERT_EQ(transBlendSpaceRegister(ctx(), st, &same), 0);
    EXPECT_EQ(st->spaces, head);
    // Other bytes, a disagreeing length field, a negative index: no alias, not registered, nothing.
    EXPECT_NE(registerProfile(9, 3, b), first);
    std::vector<uint8_t> lying = profile(64, 1);
    lying[3] = 99;
    BlendSpaceRegistration bad{lying.data(), 64, 3, 11};
    EXPECT_EQ(transBlendSpaceRegister(ctx(), st, &bad), 0);
    EXPECT_EQ(transBlendSpaceFind(ctx(), st, 11), nullptr);
    BlendSpaceRegistration shortOne{lying.data(), 3, 3, 12};
    EXPECT_EQ(transBlendSpaceRegister(ctx(), st, &shortOne), 0);
    EXPECT_EQ(transBlendSpaceFind(ctx(), st, 12), nullptr);
    BlendSpaceRegistration negative{a.data(), 200, 3, -3};
    head = st->spaces;
    EXPECT_EQ(transBlendSpaceRegister(ctx(), st, &negative), 0);
    EXPECT_EQ(st->spaces, head);
    // A 2-colourant space takes the chain and the N-colourant luminosity.
    BlendSpace* two = registerProfile(13, 2, profile(100, 3));
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->toIntermediate, transChainToIntermediate);
    EXPECT_EQ(two->luminosity, transCmykLuminosity);
    // Pruning keeps only what a role uses.
    st->roleIndex[2] = 9;
    transBlendSpacePrune(ctx(), st);
    EXPECT_EQ(transBlendSpaceFind(ctx(), st, 5), nullptr);
    EXPECT_NE(transBlendSpaceFind(ctx(), st, 9), nullptr);
    EXPECT_NE(st->builtIn[1], nullptr);
    // Allocation failure of a space.
    gMemFailAfter = 0;
    BlendSpaceRegistration late{b.data(), 200, 3, 20};
    EXPECT_EQ(transBlendSpaceRegister(ctx(), st, &late), E_VMerror);
    gMemFailAfter = -1;
}

TEST_F(SpacesTest, DefaultSpaceFromThePageFlags) {
    const std::pair<uint8_t, int> cases[] = {{0b0001, 3}, {0b0110, 4}, {0b0010, 1}, {0b1000, 3}, {0, 4}};
    for (const auto& [flags, words] : cases) {
        transBlendSpaceFreeAll(ctx(), st);
        EXPECT_EQ(st->defaultSpace, nullptr);
        st->pageModelFlags = flags;
        ASSERT_EQ(transBlendSpaceInitBuiltins(ctx(), st), 0);
        EXPECT_EQ(blendSpaceWords(st->defaultSpace), words) << int(flags);
        EXPECT_EQ(st->frontSpace, st->defaultSpace);
    }
    // The list already holds spaces: nothing is made again.
    BlendSpace* head = st->spaces;
    ASSERT_EQ(transBlendSpaceInitBuiltins(ctx(), st), 0);
    EXPECT_EQ(st->spaces, head);
}

TEST_F(SpacesTest, PairSelection) {
    ASSERT_EQ(transBlendSpaceInitBuiltins(ctx(), st), 0);
    BlendSpace* four = registerProfile(6, 4, profile(80, 1));
    BlendSpace gray{};
    gray.model = 1;
    transBlendSpaceSelectPair(ctx(), st, four, &gray);
    EXPECT_EQ(st->destinationSpace, st->builtIn[1]);
    EXPECT_EQ(st->sourceSpace, four);
    EXPECT_EQ(st->intermediateCount, 3);
    transBlendSpaceSelectPair(ctx(), st, st->builtIn[3], four);
    EXPECT_EQ(st->intermediateCount, 4);
}

TEST_F(SpacesTest, BuiltInProcedures) {
    ASSERT_EQ(transBlendSpaceInitBuiltins(ctx(), st), 0);
    int32_t v[4];
    st->intermediateCount = 4;
    const uint16_t grey[1] = {0x8000};
    ASSERT_EQ(transGrayToIntermediate(ctx(), 1, st, st->builtIn[1], grey, st->builtIn[4], v, 0x8000, 0), 0);
    EXPECT_EQ(std::vector<int32_t>(v, v + 4), (std::vector<int32_t>{0xfffe, 0xfffe, 0xfffe, 0x8000}));
    const uint16_t rgb[3] = {0x4000, 0x8000, 0xc000};
    ASSERT_EQ(transRgbToIntermediate(ctx(), 1, st, st->builtIn[3], rgb, st->builtIn[4], v, 0x8000, 1), 0);
    EXPECT_EQ(std::vector<int32_t>(v, v + 4), (std::vector<int32_t>{0x7ffe, 0xbffe, 0xfffe, 0xc000}));
    ASSERT_EQ(transRgbToIntermediate(ctx(), 1, st, st->builtIn[3], rgb, st->builtIn[4], v, 0x8000, 0), 0);
    EXPECT_EQ(std::vector<int32_t>(v, v + 4), (std::vector<int32_t>{0x4000, 0x8000, 0xc000, 0xfffe}));
    st->intermediateCount = 3;
    const uint16_t cmyk[4] = {0x1000, 0x2000, 0x3000, 0x4000};
    ASSERT_EQ(transCmykToIntermediate(ctx(), 1, st, st->builtIn[4], cmyk, st->builtIn[3], v, 0, 0), 0);
    EXPECT_EQ(std::vector<int32_t>(v, v + 3), (std::vector<int32_t>{0, 0, 0}));
    // An opaque CMYK pixel: each word times K, on the 0xfffe scale.
    const uint16_t cmykOpaque[4] = {0xfffe, 0x8000, 0, 0xfffe};
    ASSERT_EQ(transCmykToIntermediate(ctx(), 1, st, st->builtIn[4], cmykOpaque, st->builtIn[3], v, 0x8000, 0), 0);
    EXPECT_EQ(std::vector<int32_t>(v, v + 3), (std::vector<int32_t>{0xfffc, 0x7fff, 0}));
    uint32_t l = 0;
    const uint16_t white[3] = {0xfffe, 0xfffe, 0xfffe};
    transRgbLuminosity(ctx(), st, white, &l, 0x8000);
    EXPECT_EQ(l, 0x8000u);
    transGrayLuminosity(ctx(), st, white, &l, 0x8000);
    EXPECT_EQ(l, 0x8000u);
    transCmykLuminosity(ctx(), st, white, &l, 0);
    EXPECT_EQ(l, 0u);
    // From the intermediate form.
    uint16_t w[4];
    const int32_t mid3[3] = {0x1000, 0x2000, 0x3000};
    ASSERT_EQ(transCmykFromIntermediate(ctx(), 1, st, st->builtIn[3], mid3, st->builtIn[4], w, 0x8000), 0);
    EXPECT_EQ(std::vector<uint16_t>(w, w + 4), (std::vector<uint16_t>{0x1000, 0x2000, 0x3000, 0xfffe}));
    ASSERT_EQ(transGrayFromIntermediate(ctx(), 1, st, st->builtIn[3], mid3, st->builtIn[1], w, 0x8000), 0);
    EXPECT_EQ(w[0], (77 * 0x1000 + 150 * 0x2000 + 29 * 0x3000 + 128) >> 8);
    st->intermediateCount = 4;
    const int32_t mid4[4] = {0x8000, 0x4000, 0x2000, 0xfffe};
    ASSERT_EQ(transRgbFromIntermediate(ctx(), 1, st, st->builtIn[4], mid4, st->builtIn[3], w, 0x8000), 0);
    EXPECT_EQ(std::vector<uint16_t>(w, w + 3), (std::vector<uint16_t>{0x7fff, 0x3fff, 0x1fff}));
    ASSERT_EQ(transRgbFromIntermediate(ctx(), 1, st, st->builtIn[4], mid4, st->builtIn[3], w, 0), 0);
    EXPECT_EQ(w[0], 0xfffe);
}

TEST_F(SpacesTest, EmissionSamples) {
    CompositeContext cc{};
    cc.pixelCount = 2;
    cc.maxComponents = 4;
    TransGroup g{};
    CompositeLayer* l = transLayerNew(ctx(), &cc, &g, 0, 0);
    cc.layers = l;
    const uint16_t px[8] = {0xfffe, 0, 0x8000, 0x1234, 0xfffe, 0xfffe, 0xfffe, 0xfffe};
    std::memcpy(layerPixels(l), px, sizeof px);
    uint8_t s8[8];
    transEmitRowSamples(l, 4, 0, 2, 1, 8, s8);
    EXPECT_EQ(s8[0], 0);
    EXPECT_EQ(s8[1], 255);
    EXPECT_EQ(s8[2], 0x7f);
    uint16_t s16[8];
    transEmitRowSamples(l, 4, 0, 2, 1, 16, s16);
    EXPECT_EQ(s16[0], 0);
    EXPECT_EQ(s16[1], 0xffff);
    transEmitRowSamples(l, 4, 0, 2, 0, 16, s16);
    EXPECT_EQ(s16[0], 0xffff);
    EXPECT_EQ(s16[3], 0x1234);
    transCompositeContextFree(ctx(), &cc);
}

// The role and converter indices come from the colour-management device's
// answers; where it answers none, or nothing below answers, they are -1 and
// the built-in arithmetic converts.
TEST_F(SpacesTest, RoleIndicesAreTheChainsAnswers) {
    fake.answersRoles = true;
    transBlendSpaceQueryRoles(ctx(), st, &below);
    for (int32_t i = 0; i < 10; ++i) EXPECT_EQ(st->roleIndex[i], i == 2 ? -1 : 20 + i) << i;
    EXPECT_EQ(st->roleIndex[10], 40);
    for (int32_t i = 0; i < 6; ++i) EXPECT_EQ(st->converterIndex[i], st->roleIndex[i]) << i;
    // The mark role 0x10A08 answered: current colours take the chain.
    EXPECT_EQ(transConverterIndex(st, 3, 0), 24);
    EXPECT_EQ(transConverterIndex(st, 4, 1), -1);
    fake.answersRoles = false;
    transBlendSpaceQueryRoles(ctx(), st, &below);
    for (int32_t r : st->roleIndex) EXPECT_EQ(r, -1);
    fake.answersRoles = true;
    transBlendSpaceQueryRoles(ctx(), st, nullptr);
    for (int32_t c : st->converterIndex) EXPECT_EQ(c, -1);
}

// At open every role the colour-management device answers and every further
// profile of its set becomes a profile-based space; equal bytes make aliases,
// an index met twice is registered once, and the group roles choose the space
// a group of a family blends in.
TEST_F(SpacesTest, ProfilesOfTheRolesAndTheSetAreRegistered) {
    ASSERT_EQ(transBlendSpaceInitBuiltins(ctx(), st), 0);
    const std::vector<uint8_t> a = profile(120, 1), b = profile(160, 2), c = profile(120, 3);
    fake.profiles = {{1, {3, a}}, {2, {4, b}}, {3, {3, a}}, {21, {3, c}}, {24, {3, {}}}, {25, {4, b}}, {40, {4, b}}};
    fake.answersRoles = true;
    transBlendSpaceQueryRoles(ctx(), st, &below);
    ASSERT_EQ(transBlendSpaceRegisterProfiles(ctx(), st, &below), 0);
    EXPECT_EQ(st->profilesRegistered, 1);
    // Mark roles first (23 to 28), then the group roles (20, 21), 29, the final 40, then 1, 2, 3 and 4.
    const std::vector<int32_t> asked = {23, 24, 25, 26, 27, 28, 20, 21, 29, 40, 1, 2, 3, 4};
    EXPECT_EQ(fake.profileQueries, asked);
    BlendSpace* cmyk = transBlendSpaceFind(ctx(), st, 25);
    ASSERT_NE(cmyk, nullptr);
    EXPECT_EQ(cmyk->model, 4u | kBlendSpaceProfile);
    EXPECT_EQ(cmyk->profileLength, 160u);
    EXPECT_EQ(cmyk->toIntermediate, transChainToIntermediate);
    EXPECT_EQ(transBlendSpaceFind(ctx(), st, 40), cmyk);  // the same bytes: an alias
    EXPECT_EQ(transBlendSpaceFind(ctx(), st, 2), cmyk);
    BlendSpace* bare = transBlendSpaceFind(ctx(), st, 24);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->profileLength, 0u);
    BlendSpace* one = transBlendSpaceFind(ctx(), st, 1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(transBlendSpaceFind(ctx(), st, 3), one);
    EXPECT_EQ(transBlendSpaceFind(ctx(), st, 4), nullptr);
    EXPECT_EQ(transBlendSpaceFind(ctx(), st, 26), nullptr);  // a role the set does not hold
    int count = 0;
    for (BlendSpace* s = st->spaces; s; s = s->next) ++count;
    EXPECT_EQ(count, 3 + 7);
    // Asked again, nothing is registered twice.
    fake.profileQueries.clear();
    ASSERT_EQ(transBlendSpaceRegisterProfiles(ctx(), st, &below), 0);
    int again = 0;
    for (BlendSpace* s = st->spaces; s; s = s->next) ++again;
    EXPECT_EQ(again, count);
    // An RGB group chosen by family blends in the group RGB role's profile (21).
    BlendSpace* rgb = transBlendSpaceFind(ctx(), st, 21);
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(transBlendSpaceFind(ctx(), st, transConverterIndex(st, 3, 1)), rgb);
    st->tileX0 = st->tileY0 = 0;
    st->tileX1 = st->tileY1 = 8;
    st->processColourants = st->pageProcessCount = st->largestComponents = 3;
    st->defaultSpace = st->builtIn[3];
    ASSERT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED), 0);
    ASSERT_EQ(transBeginGroup(ctx(), st, 3, -1, GR_ISOLATED), 0);
    EXPECT_EQ(st->currentGroup->blendSpace, rgb);
    EXPECT_EQ(st->currentGroup->processCount, 3);
    ASSERT_EQ(transBeginGroup(ctx(), st, 1, -1, GR_ISOLATED), 0);
    EXPECT_EQ(st->currentGroup->blendSpace, st->builtIn[1]);  // no gray group role: the built-in space
    // An index given with the group names its space; one of another count
    // (a CMYK profile for an RGB group) gives way to the family's choice.
    ASSERT_EQ(transBeginGroup(ctx(), st, 3, 1, GR_ISOLATED), 0);
    EXPECT_EQ(st->currentGroup->blendSpace, one);
    ASSERT_EQ(transBeginGroup(ctx(), st, 3, 25, GR_ISOLATED), 0);
    EXPECT_EQ(st->currentGroup->blendSpace, rgb);
    EXPECT_EQ(st->currentGroup->processCount, 3);
    // Nothing below: nothing registered; a space that cannot be made is VMerror.
    TransState* other = transStateNew(ctx());
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(transBlendSpaceInitBuiltins(ctx(), other), 0);
    EXPECT_EQ(transBlendSpaceRegisterProfiles(ctx(), other, nullptr), 0);
    EXPECT_EQ(other->profilesRegistered, 0);
    transBlendSpaceQueryRoles(ctx(), other, &below);
    gMemFailAfter = 0;
    EXPECT_EQ(transBlendSpaceRegisterProfiles(ctx(), other, &below), E_VMerror);
    gMemFailAfter = -1;
    transStateFree(ctx(), other);
}

// A set holding a document's profiles is enumerated only so far: 64 indexes,
// and no further once 16 MB of profile bytes have been copied.
TEST_F(SpacesTest, EnumeratedProfilesAreBoundedInNumberAndBytes) {
    ASSERT_EQ(transBlendSpaceInitBuiltins(ctx(), st), 0);
    for (int32_t i = 1; i <= 100; ++i) fake.profiles[i] = {3, {}};
    fake.answersRoles = true;  // the set is enumerated once a role was registered
    transBlendSpaceQueryRoles(ctx(), st, &below);
    ASSERT_EQ(transBlendSpaceRegisterProfiles(ctx(), st, &below), 0);
    EXPECT_EQ(fake.profileQueries.size(), 10u + 64u);  // the ten roles, then 1 to 64
    EXPECT_NE(transBlendSpaceFind(ctx(), st, 64), nullptr);
    EXPECT_EQ(transBlendSpaceFind(ctx(), st, 65), nullptr);
    TransState* other = transStateNew(ctx());
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(transBlendSpaceInitBuiltins(ctx(), other), 0);
    fake.profiles.clear();
    fake.profileQueries.clear();
    for (int32_t i = 1; i <= 4; ++i) fake.profiles[i] = {4, profile(uint32_t(9) << 20, uint8_t(i))};
    transBlendSpaceQueryRoles(ctx(), other, &below);
    ASSERT_EQ(transBlendSpaceRegisterProfiles(ctx(), other, &below), 0);
    EXPECT_EQ(fake.profileQueries, (std::vector<int32_t>{23, 24, 25, 26, 27, 28, 20, 21, 29, 40, 1, 2}));
    EXPECT_NE(transBlendSpaceFind(ctx(), other, 2), nullptr);
    EXPECT_EQ(transBlendSpaceFind(ctx(), other, 3), nullptr);
    transStateFree(ctx(), other);
}

// The set's further profiles are asked for only once a role's profile was,
// a query that fails is passed over, and an identifier of 0 or less (a
// profile the set does not hold) ends the walk.
TEST_F(SpacesTest, TheSetIsWalkedAfterARolePastAFailedQueryUpToAnUnknownProfile) {
    for (int32_t i = 1; i <= 5; ++i) fake.profiles[i] = {3, {}};
    fake.failingIndex = 2;
    struct Case {
        bool roles;
        std::vector<int32_t> walked;  // after the roles' own queries
    };
    const Case cases[] = {{false, {}}, {true, {1, 2, 3, 4, 5, 6}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.roles);
        TransState* s = transStateNew(ctx());
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(transBlendSpaceInitBuiltins(ctx(), s), 0);
        fake.answersRoles = c.roles;
        fake.profileQueries.clear();
        transBlendSpaceQueryRoles(ctx(), s, &below);
        ASSERT_EQ(transBlendSpaceRegisterProfiles(ctx(), s, &below), 0);
        const std::vector<int32_t> walked(fake.profileQueries.begin() + (c.roles ? 10 : 0), fake.profileQueries.end());
        EXPECT_EQ(walked, c.walked);
        EXPECT_EQ(transBlendSpaceFind(ctx(), s, 2), nullptr);
        EXPECT_EQ(transBlendSpaceFind(ctx(), s, 3) != nullptr, c.roles);
        transStateFree(ctx(), s);
    }
}

TEST_F(SpacesTest, ChainConversionsSendUnpremultipliedWords) {
    ASSERT_EQ(transBlendSpaceInitBuiltins(ctx(), st), 0);
    BlendSpace* a = registerProfile(5, 1, profile(40, 1));
    BlendSpace* b = registerProfile(8, 1, profile(40, 2));
    int32_t v[2];
    // 0x4000 at opacity 0x4000 is sent as 0xc000, and the answer 0xc000 comes back as 0x4000.
    const uint16_t w1[1] = {0x4000};
    ASSERT_EQ(transChainToIntermediate(ctx(), 1, st, a, w1, b, v, 0x4000, 0), 0);
    ASSERT_EQ(fake.requests.size(), 1u);
    EXPECT_EQ(fake.firstSamples[0], 0xc000);
    const ChainConvertRequest& r = fake.requests[0];
    EXPECT_EQ(r.sourceIndex, 5);
    EXPECT_EQ(r.destinationIndex, 8);
    EXPECT_EQ(r.sourceModel, 1u);
    EXPECT_EQ(r.sourceBits, 16u);
    EXPECT_EQ(r.destinationBits, 16u);
    EXPECT_EQ(r.flags, 0u);
    EXPECT_EQ(r.pixelCount, 1u);
    EXPECT_EQ(v[0], 0x4000);
    // At opacity 0 every word is sent as white and comes back as 0.
    ASSERT_EQ(transChainToIntermediate(ctx(), 1, st, a, w1, b, v, 0, 0), 0);
    EXPECT_EQ(fake.firstSamples.back(), 0xfffe);
    EXPECT_EQ(v[0], 0);
    // From the intermediate form of a space into itself: a copy, no request.
    const size_t before = fake.requests.size();
    const int32_t mid[1] = {0x12345};
    uint16_t out[1];
    ASSERT_EQ(transChainFromIntermediate(ctx(), 1, st, b, mid, b, out, 0x4000), 0);
    EXPECT_EQ(out[0], 0x2345);
    EXPECT_EQ(fake.requests.size(), before);
    // Into another space: composited over white, sent, premultiplied again.
    const int32_t mid2[1] = {0x4000};
    ASSERT_EQ(transChainFromIntermediate(ctx(), 1, st, a, mid2, b, out, 0x4000), 0);
    EXPECT_EQ(fake.firstSamples.back(), 0xc000);
    EXPECT_EQ(out[0], 0x4000);
    // The device's failure is answered.
    fake.answer = E_ioerror;
    EXPECT_EQ(transChainToIntermediate(ctx(), 1, st, a, w1, b, v, 0x8000, 0), E_ioerror);
    // No device below.
    st->node = nullptr;
    EXPECT_EQ(transChainToIntermediate(ctx(), 1, st, a, w1, b, v, 0x8000, 0), E_configurationerror);
}

TEST_F(SpacesTest, RunsAreConvertedInChunksOf1024) {
    ASSERT_EQ(transBlendSpaceInitBuiltins(ctx(), st), 0);
    BlendSpace* a = registerProfile(5, 3, profile(40, 1));
    BlendSpace* b = registerProfile(8, 3, profile(40, 2));
    transBlendSpaceSelectPair(ctx(), st, a, b);
    std::vector<uint16_t> src(2500 * 3), dst(2500 * 3, 1);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint16_t(i % 3 == 0 ? i / 3 : 0);
    TransGroup g{};
    g.processCount = 3;
    g.channelCount = 3;
    g.separationChannel = -1;
    transConvertRun(ctx(), st, src.data(), dst.data(), 0, 0x8000, 2500, &g, nullptr);
    ASSERT_EQ(fake.requests.size(), 3u);
    EXPECT_EQ(fake.requests[0].pixelCount, 1024u);
    EXPECT_EQ(fake.requests[1].pixelCount, 1024u);
    EXPECT_EQ(fake.requests[2].pixelCount, 452u);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(dst[3 * 2499 + 2], 2499);
    // With per-pixel headers, an opaque pixel is not composited over white.
    fake.requests.clear();
    fake.firstSamples.clear();
    std::vector<uint16_t> hs = {0x8000, 0x8000, 0x8000, 0x8000, 0x1000, 0, 0, 0x4000, 0x4000, 0x4000, 0x4000, 0x1000, 0, 0};
    std::vector<uint16_t> hd(hs.size(), 0);
    transConvertRun(ctx(), st, hs.data(), hd.data(), 1, 0x8000, 2, &g, nullptr);
    ASSERT_EQ(fake.requests.size(), 1u);
    EXPECT_EQ(fake.firstSamples[0], 0x1000);
    EXPECT_EQ(hd[0], 0x8000);
    EXPECT_EQ(hd[4], 0x1000);
    // The half-alpha pixel went over white as 0x9000 and came back premultiplied again.
    EXPECT_EQ(hd[7], 0x4000);
    EXPECT_EQ(hd[11], 0x1000);
}

TEST_F(SpacesTest, ConvertingColourRecords) {
    ASSERT_EQ(transBlendSpaceInitBuiltins(ctx(), st), 0);
    uint8_t buffer[256] = {};
    auto* n = reinterpret_cast<PaintNode*>(buffer);
    n->family = 3;
    n->highestChannel = 3;
    n->header[0] = 0x8000;
    n->pendingOpacity = 0x8000;
    pnColour(n)[0] = 0x4000;
    pnColour(n)[1] = 0x8000;
    pnColour(n)[2] = 0xc000;
    TransGroup from{}, to{};
    from.processCount = 3;
    from.channelCount = 3;
    from.blendSpace = st->builtIn[3];
    to.processCount = 4;
    to.channelCount = 4;
    to.blendSpace = st->builtIn[4];
    to.flags = GR_PAGE;
    // Built-in spaces have the same converter index: the fast path with black generation.
    ASSERT_EQ(transConvertColourRecord(ctx(), st, n, &from, n, &to), 0);
    EXPECT_EQ(std::vector<uint16_t>(pnColour(n), pnColour(n) + 4), (std::vector<uint16_t>{0x7ffe, 0xbffe, 0xfffe, 0xc000}));
    // Gray to RGB multiplies by the pending opacity, 0 included.
    n->family = 1;
    pnColour(n)[0] = 0x6000;
    n->pendingOpacity = 0;
    to.processCount = 3;
    ASSERT_EQ(transConvertColourRecord(ctx(), st, n, &from, n, &to), 0);
    EXPECT_EQ(pnColour(n)[0], 0);
    // A node too narrow for the group's words is refused before anything is written.
    n->highestChannel = 2;
    to.processCount = 4;
    to.blendSpace = st->builtIn[4];
    pnColour(n)[3] = 0x7777;
    EXPECT_EQ(transConvertColourRecord(ctx(), st, n, &from, n, &to), E_rangecheck);
    EXPECT_EQ(pnColour(n)[3], 0x7777);
    n->highestChannel = 3;
    to.processCount = 3;
    // A group without a blending space: nothing.
    to.blendSpace = nullptr;
    pnColour(n)[0] = 0x6000;
    ASSERT_EQ(transConvertColourRecord(ctx(), st, n, &from, n, &to), 0);
    EXPECT_EQ(pnColour(n)[0], 0x6000);
}

TEST_F(SpacesTest, LayerConversionKeepsUniformLayersUniform) {
    ASSERT_EQ(transBlendSpaceInitBuiltins(ctx(), st), 0);
    CompositeContext cc{};
    cc.pixelCount = 100;
    cc.maxComponents = 4;
    cc.componentCount = 3;
    TransGroup rgb{}, cmyk{}, bare{};
    rgb.blendSpace = st->builtIn[3];
    rgb.processCount = rgb.channelCount = 3;
    cmyk.blendSpace = st->builtIn[4];
    cmyk.processCount = cmyk.channelCount = 4;
    cmyk.separationChannel = -1;
    bare.processCount = bare.channelCount = 4;
    CompositeLayer* u = transLayerNew(ctx(), &cc, &rgb, 1, 0);
    cc.layers = u;
    u->node.family = 3;
    u->node.header[0] = 0x8000;
    pnColour(&u->node)[0] = 0xfffe;
    pnColour(&u->node)[1] = 0xfffe;
    pnColour(&u->node)[2] = 0xfffe;
    const uint64_t uniformBytes = u->byteSize;
    CompositeLayer* c = transConvertLayer(ctx(), st, &cc, u, &cmyk);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(cc.layers, c);
    EXPECT_EQ(c->uniform, 1);
    EXPECT_EQ(c->byteSize, uniformBytes);
    EXPECT_EQ(c->group, &cmyk);
    EXPECT_EQ(c->node.family & 0x1f, 4u);
    EXPECT_EQ(pnColour(&c->node)[3], 0xfffe);
    // Into a group without a blending space: headers kept, or uniform.
    CompositeLayer* p = transLayerNew(ctx(), &cc, &rgb, 0, 1);
    p->next = cc.layers;
    cc.layers = p;
    layerPixels(p)[0] = 0x1234;
    CompositeLayer* q = transConvertLayer(ctx(), st, &cc, p, &bare);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(layerPixels(q)[0], 0x1234);
    EXPECT_EQ(q->perPixelHeaders, 1);
    CompositeLayer* r = transLayerNew(ctx(), &cc, &rgb, 0, 0);
    r->next = cc.layers;
    cc.layers = r;
    CompositeLayer* s = transConvertLayer(ctx(), st, &cc, r, &bare);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->uniform, 1);
    gMemFailAfter = 0;
    EXPECT_EQ(transConvertLayer(ctx(), st, &cc, s, &bare), nullptr);
    gMemFailAfter = -1;
    transCompositeContextFree(ctx(), &cc);
}

TEST_F(SpacesTest, CurrentColourAsPixelWords) {
    ASSERT_EQ(transBlendSpaceInitBuiltins(ctx(), st), 0);
    job->run("1 0 0 0 setcmykcolor");
    GsState* gs = gsCurrent(ctx());
    ASSERT_NE(gs, nullptr);
    uint16_t full[4], half[4];
    EXPECT_EQ(st->builtIn[4]->currentColour(ctx(), st, full, 0x8000), 0);
    EXPECT_EQ(st->builtIn[4]->currentColour(ctx(), st, half, 0x4000), 0);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(full[k], gs->colour.deviceValues[DV_CYAN + k]) << k;
        EXPECT_EQ(half[k], uint16_t((uint32_t(full[k]) * 0x4000) >> 15)) << k;
    }
    // A colourant marked unpainted by an overprinting mark, at no ink, is written unpainted.
    const uint32_t saved = gs->colour.family;
    const uint16_t savedYellow = gs->colour.deviceValues[DV_YELLOW];
    gs->colour.family |= 0x100000u << 2;
    gs->colour.deviceValues[DV_YELLOW] = 0xfffe;
    EXPECT_EQ(st->builtIn[4]->currentColour(ctx(), st, full, 0x8000), 1);
    EXPECT_EQ(full[2], 0xffff);
    // Through the chain: one pixel from the colour's converter index to the group space's.
    st->roleIndex[5] = 4;
    st->converterIndex[2] = 6;
    const uint16_t cyan = gs->colour.deviceValues[DV_CYAN];
    EXPECT_EQ(st->builtIn[4]->currentColour(ctx(), st, full, 0x8000), cyan == 0xfffe ? 1 : 0);
    EXPECT_EQ(full[2], cyan == 0xfffe ? 0xffff : cyan);  // the fake device answers the first word everywhere
    ASSERT_EQ(fake.requests.size(), 1u);
    EXPECT_EQ(fake.requests[0].pixelCount, 1u);
    EXPECT_EQ(fake.requests[0].destinationIndex, 6);
    EXPECT_EQ(fake.requests[0].sourceModel, 4u);
    // A failing request leaves the words as they were.
    fake.answer = E_ioerror;
    uint16_t kept[4] = {1, 2, 3, 4};
    EXPECT_EQ(st->builtIn[4]->currentColour(ctx(), st, kept, 0x8000), 0);
    EXPECT_EQ(kept[0], 1);
    gs->colour.family = saved;
    gs->colour.deviceValues[DV_YELLOW] = savedYellow;
    st->roleIndex[5] = -1;
    job->run("0.25 setgray");
    uint16_t g[1];
    EXPECT_EQ(st->builtIn[1]->currentColour(ctx(), st, g, 0x8000), 0);
    EXPECT_EQ(g[0], gs->colour.deviceValues[DV_GRAY]);
}

TEST_F(SpacesTest, FinishedLayersGoDownTheChainAsImageRows) {
    ASSERT_EQ(transBlendSpaceInitBuiltins(ctx(), st), 0);
    CompositeContext cc{};
    cc.pixelCount = 4;
    cc.maxComponents = 4;
    TransGroup g{};
    CompositeLayer* l = transLayerNew(ctx(), &cc, &g, 0, 1);
    cc.layers = l;
    // Two rows of two pixels with headers: CMYK words.
    const uint16_t px[32] = {0x8000, 0x8000, 0x8000, 0x8000, 0xfffe, 0, 0x8000, 0xfffe,
                             0x8000, 0x8000, 0x8000, 0x8000, 0, 0, 0, 0,
                             0x8000, 0x8000, 0x8000, 0x8000, 0x1234, 0x5678, 0x9abc, 0xdef0,
                             0x8000, 0x8000, 0x8000, 0x8000, 0xfffe, 0xfffe, 0xfffe, 0xfffe};
    std::memcpy(layerPixels(l), px, sizeof px);
    ImageRecord image{};
    BlendImageArgs args{&image, 2, 2, 0, nullptr, 0};
    g_rows.clear();
    g_begins = g_ends = 0;
    ASSERT_EQ(st->builtIn[4]->emitLayer8(ctx(), l, &args, 0, &below), 0);
    EXPECT_EQ(g_begins, 1);
    EXPECT_EQ(g_ends, 1);
    ASSERT_EQ(g_rows.size(), 2u);
    EXPECT_EQ(image.components, 4);
    EXPECT_EQ(g_rows[0], (std::vector<uint8_t>{0, 255, 0x7f, 0, 255, 255, 255, 255}));
    EXPECT_EQ(g_rows[1][0], uint8_t(~0x12));
    EXPECT_EQ(g_rows[1][4], 0);
    // A uniform grey layer at 16 bits: white becomes 0xffff.
    CompositeLayer* u = transLayerNew(ctx(), &cc, &g, 1, 0);
    u->next = cc.layers;
    cc.layers = u;
    pnColour(&u->node)[0] = 0xfffe;
    g_rows.clear();
    ASSERT_EQ(st->builtIn[1]->emitLayer16(ctx(), u, &args, 0, &below), 0);
    ASSERT_EQ(g_rows.size(), 2u);
    EXPECT_EQ(g_rows[0], (std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff}));
    // The first failing row stops the rows; the image is still ended.
    g_rows.clear();
    g_ends = 0;
    g_failRow = 0;
    EXPECT_EQ(st->builtIn[3]->emitLayer8(ctx(), l, &args, 1, &below), E_ioerror);
    EXPECT_EQ(g_rows.size(), 0u);
    EXPECT_EQ(g_ends, 1);
    g_failRow = -1;
    // A chain that does not take the image: nothing sent, success.
    g_beginAnswer = VM_NOTHANDLED;
    g_rows.clear();
    EXPECT_EQ(st->builtIn[4]->emitLayer16(ctx(), l, &args, 0, &below), 0);
    EXPECT_EQ(g_rows.size(), 0u);
    g_beginAnswer = 0;
    transCompositeContextFree(ctx(), &cc);
}

TEST_F(SpacesTest, PixelWordsBackToTheGraphicsStateColour) {
    ASSERT_EQ(transBlendSpaceInitBuiltins(ctx(), st), 0);
    job->run("gsave");
    GsState* gs = gsCurrent(ctx());
    const uint16_t grey[1] = {0x4000};
    ASSERT_EQ(st->builtIn[1]->setColour(ctx(), st, grey), 0);
    EXPECT_EQ(gs->colour.family, 1u);
    EXPECT_EQ(gs->colour.deviceValues[DV_RED], 0x4000);
    EXPECT_EQ(gs->colour.deviceValues[DV_CYAN], 0xfffe);
    EXPECT_EQ(gs->colour.deviceValues[DV_BLACK], 0x4000);
    const uint16_t rgb[3] = {0x1000, 0x8000, 0x4000};
    ASSERT_EQ(st->builtIn[3]->setColour(ctx(), st, rgb), 0);
    EXPECT_EQ(gs->colour.family, 0x1003u);
    EXPECT_EQ(gs->colour.deviceValues[DV_GRAY], (77 * 0x1000 + 150 * 0x8000 + 29 * 0x4000 + 128) >> 8);
    EXPECT_EQ(gs->colour.deviceValues[DV_CYAN], 0x1000 + 0xfffe - 0x8000);
    EXPECT_EQ(gs->colour.deviceValues[DV_MAGENTA], 0xfffe);
    EXPECT_EQ(gs->colour.deviceValues[DV_BLACK], 0x8000);
    job->run("0 0 0 0 setcmykcolor");
    gs = gsCurrent(ctx());
    const uint16_t cmyk[4] = {0xfffe, 0xfffe, 0xfffe, 0x2000};
    ASSERT_EQ(st->builtIn[4]->setColour(ctx(), st, cmyk), 0);
    EXPECT_EQ(gs->colour.family, 4u);
    EXPECT_EQ(gs->colour.deviceValues[DV_BLACK], 0x2000);
    EXPECT_EQ(gs->colour.deviceValues[DV_CYAN], 0xfffe);
    job->run("grestore");
}

TEST_F(SpacesTest, TintShortCutOfSeparationRows) {
    auto spaceOf = [&](const char* text) {
        job->run(text);
        VmContext* c = ctx();
        EXPECT_GE(c->top - c->base, 0);
        const VmValue v = *c->top;
        objAddRef(v);
        job->run("clear");
        return v;
    };
    const VmValue exponential = spaceOf(
        "[/Separation /Spot /DeviceCMYK [<< /FunctionType 2 /Domain [0 1] /C0 [0 0 0 0] /C1 [1 0.5 0 0.25] /N 1 >> "
        "/execfunction cvx] cvx]");
    const uint8_t row[2] = {255, 0};
    uint8_t out[8] = {};
    EXPECT_EQ(transTintRowShortcut(ctx(), exponential, 4, 8, row, 2, out), VM_NOTHANDLED);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{255, 127, 0, 63, 0, 0, 0, 0}));
    const uint16_t row16[1] = {0xfffe};
    uint16_t out16[4] = {};
    EXPECT_EQ(transTintRowShortcut(ctx(), exponential, 4, 16, reinterpret_cast<const uint8_t*>(row16), 1, out16),
              VM_NOTHANDLED);
    EXPECT_EQ(out16[0], 0xfffe);
    EXPECT_EQ(out16[1], 0x7fff);
    // No buffer: VMerror, not success (earlier failures leave the ordinary path).
    bool vmError = false;
    for (int fail = 0; fail < 8 && !vmError; ++fail) {
        gMemFailAfter = fail;
        const int r = transTintRowShortcut(ctx(), exponential, 4, 8, row, 2, out);
        gMemFailAfter = -1;
        EXPECT_TRUE(r == 0 || r == E_VMerror || r == VM_NOTHANDLED) << r;
        vmError = r == E_VMerror;
    }
    EXPECT_TRUE(vmError);
    // Other outputs, other alternates and calculator functions take the ordinary path.
    EXPECT_EQ(transTintRowShortcut(ctx(), exponential, 3, 8, row, 2, out), 0);
    const VmValue rgb = spaceOf(
        "[/Separation /Spot /DeviceRGB [<< /FunctionType 2 /Domain [0 1] /C0 [0 0 0] /C1 [1 1 1] /N 1 >> "
        "/execfunction cvx] cvx]");
    EXPECT_EQ(transTintRowShortcut(ctx(), rgb, 3, 8, row, 2, out), 0);
    const VmValue calc = spaceOf(
        "[/Separation /Spot /DeviceCMYK [<< /FunctionType 4 /Domain [0 1] /Range [0 1 0 1 0 1 0 1] >> "
        "/execfunction cvx] cvx]");
    EXPECT_EQ(transTintRowShortcut(ctx(), calc, 4, 8, row, 2, out), 0);
    objRelease(ctx(), exponential);
    objRelease(ctx(), rgb);
    objRelease(ctx(), calc);
}
