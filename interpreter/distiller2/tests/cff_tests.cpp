// CFF operands, string identifiers and the DICTs of a Type 1 font embedded
// as CFF, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "distcff.h"
#include "distfont.h"
#include "fonttest.h"
#include "vmnames.h"

namespace {

using Bytes = std::vector<int>;

// Bytes are widened to int so that failed comparisons print as numbers and the expected lists can
// be written as plain integers.
Bytes bytesOf(const DistCffBuffer& b) { return Bytes(b.start, b.at); }
Bytes bytesOf(const uint8_t* p, int32_t n) { return p ? Bytes(p, p + n) : Bytes{}; }

// One buffer per test, made before and freed after it. The cases inside a test share it, so each
// must start from reset() if its bytes are compared alone.
class Cff : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(distCffBufferInit(job.ctx(), &b), 0); }
    void TearDown() override { distCffBufferFree(&b); }
    // Rewinds the write position and keeps the memory.
    void reset() { b.at = b.start; }
    fonttest::FontJob job;
    DistCffBuffer b{};
};

// The cases sit on both sides of each change of form: one byte is value + 139 for -107 to 107, two
// bytes reach 1131 as (250 - 247) * 256 + 255 + 108, then 28 leads a 16-bit integer. Fractions
// take 255 and a 16.16 number: -1.5 is FF FE 80 00.
TEST_F(Cff, IntegersAndFixedNumbers) {
    const struct {
        double value;
        Bytes fixed;
    } cases[] = {
        {0, {139}},          {107, {246}},        {-107, {32}},          {108, {247, 0}},
        {1131, {250, 255}},  {-108, {251, 0}},    {-1131, {254, 255}},   {1132, {28, 4, 108}},
        {-1132, {28, 251, 148}}, {32767, {28, 127, 255}}, {0.5, {255, 0, 0, 128, 0}}, {-1.5, {255, 255, 254, 128, 0}},
    };
    for (const auto& c : cases) {
        reset();
        // The argument is 16.16 fixed, so 0.5 is passed as 32768.
        ASSERT_EQ(distCffPutFixed(&b, int32_t(c.value * 65536)), 0);
        EXPECT_EQ(bytesOf(b), c.fixed) << c.value;
    }
}

// A DICT has no 16.16 form; fractions are reals after byte 30, one nibble a character: A is the
// point, C is E-, E is minus and F ends the number. -2.25 becomes E2 A2 5F, and 32.5 needs a
// second F to fill its last byte.
TEST_F(Cff, DictNumbersAreIntegersOrReals) {
    const struct {
        double value;
        Bytes bytes;
    } cases[] = {
        {0.5, {30, 0x0A, 0x5F}},       {-2.25, {30, 0xE2, 0xA2, 0x5F}}, {32.5, {30, 0x32, 0xA5, 0xFF}},
        {1e-05, {30, 0x1C, 0x05, 0xFF}}, {3, {142}},
        {-100, {39}},                  {1132, {28, 4, 108}},            {100000, {29, 0, 1, 0x86, 0xA0}},
    };
    for (const auto& c : cases) {
        reset();
        ASSERT_EQ(distCffPutNumber(&b, c.value), 0);
        EXPECT_EQ(bytesOf(b), c.bytes) << c.value;
    }
    reset();
    // An infinite value has no encoding: the call must fail and leave the buffer as it was.
    EXPECT_EQ(distCffPutNumber(&b, HUGE_VAL), E_rangecheck);
    EXPECT_EQ(bytesOf(b), Bytes{});
}

TEST_F(Cff, DeltaArraysAndOperators) {
    const int32_t blues[4] = {-15, 0, 700, 715};
    ASSERT_EQ(distCffPutDeltaInts(&b, blues, 4, 1, 1, 6), 0);
    // Each value is written as its difference from the one before: -15, 15, 700, 15 give 124, 154,
    // 249 80, 154, then operator 6.
    EXPECT_EQ(bytesOf(b), (Bytes{124, 154, 249, 80, 154, 6}));
    reset();
    // An empty array writes nothing at all, not even its operator.
    ASSERT_EQ(distCffPutDeltaInts(&b, blues, 0, 1, 1, 6), 0);
    EXPECT_EQ(bytesOf(b), Bytes{});
    // An operator above 255 is an escape byte and a second byte. No reset is needed, as the empty
    // array left the buffer empty.
    ASSERT_EQ(distCffPutOperator(&b, 12 << 8 | 7), 0);
    EXPECT_EQ(bytesOf(b), (Bytes{12, 7}));
}

TEST_F(Cff, TheBufferGrowsKeepingWhatItHolds) {
    // Five rounds of 0..199: 108 one-byte values and 92 two-byte values a round.
    for (int k = 0; k < 1000; ++k) ASSERT_EQ(distCffPutFixed(&b, (k % 200) << 16), 0);
    const Bytes all = bytesOf(b);
    ASSERT_EQ(all.size(), 5u * 292u);
    // The first and last rounds wrote the same values, so a difference means that bytes were lost
    // or moved while the buffer grew.
    for (size_t k = 0; k < 292; ++k) EXPECT_EQ(all[k], all[4 * 292 + k]) << k;
    // Free room of at least four bytes is expected to remain after the last write.
    EXPECT_GE(size_t(b.end - b.at), 4u);
}

// Identifiers 0 to 390 are the standard strings, so the font's own begin at 391: "Foo" is 391,
// written 248 27 since 256 + 27 + 108 = 391, and "Nonsense" is 392. Result 10 means no match, with
// nothing written.
TEST_F(Cff, StringIdentifiers) {
    // A String INDEX of "Foo" and "Nonsense" (offsets from 1).
    const uint8_t offsets[3] = {1, 4, 12};
    // Offsets count from 1, so a filler byte comes first and offset 1 falls on the F. It is left
    // out of the data size, hence size() - 1.
    const std::string data = std::string(" ") + "Foo" + "Nonsense";
    const DistCffStrings strings{offsets, 1, 2, reinterpret_cast<const uint8_t*>(data.data()), data.size() - 1};
    const struct {
        const char* text;
        const DistCffStrings* index;
        int result;
        Bytes bytes;
    } cases[] = {
        {".notdef", nullptr, 0, {139}},        {"space", nullptr, 0, {140}},
        {"Semibold", nullptr, 0, {248, 26}},   {"Nonsense", nullptr, 10, {}},
        {"Nonsense", &strings, 0, {248, 28}},  {"Foo", &strings, 0, {248, 27}},
        {"Fo", &strings, 10, {}},
    };
    for (const auto& c : cases) {
        reset();
        const std::string t = c.text;
        EXPECT_EQ(distCffFindSid(&b, c.index, reinterpret_cast<const uint8_t*>(t.data()), t.size()), c.result) << t;
        EXPECT_EQ(bytesOf(b), c.bytes) << t;
    }
    // An offset past the data matches nothing.
    const uint8_t bad[3] = {1, 4, 200};
    const DistCffStrings broken{bad, 1, 2, reinterpret_cast<const uint8_t*>(data.data()), data.size() - 1};
    reset();
    EXPECT_EQ(distCffFindSid(&b, &broken, reinterpret_cast<const uint8_t*>("Nonsense"), 8), 10);
}

// The two DICTs of a font dictionary made by the code.
struct Dicts {
    Bytes priv, top;
    int32_t nominal = 0;
};
// Runs PostScript that must leave a dictionary on the stack, converts it with a bare record and
// state, and copies the results out before freeing them. off goes to offTulnOptimizations, whose
// set bits turn single optimisations off.
Dicts dictsOf(fonttest::FontJob& job, const std::string& font, int32_t off = 0) {
    VmContext* c = job.ctx();
    // Whatever an earlier font left would otherwise pass for this one's dictionary.
    job.job().clearStack();
    job.job().run(font);
    EXPECT_TRUE(vmHas(c, 1)) << font;
    Dicts d;
    // An EXPECT does not stop the function, so the test is repeated here; the caller then gets
    // empty DICTs.
    if (!vmHas(c, 1) || !vmIsType(vmArg(c, 0), VT_DICT)) return d;
    DistState state{};
    state.offTulnOptimizations = off;
    DistContent content{};
    content.job = &state;
    DistFont record{};
    EXPECT_EQ(distType1CffDicts(c, &content, &record, vmDictOf(vmArg(c, 0))), 0) << font;
    d.priv = bytesOf(record.cffPrivate, record.cffPrivateLength);
    d.top = bytesOf(record.cffTop, record.cffTopLength);
    d.nominal = record.nominalWidth;
    memFree(c, record.cffPrivate);
    memFree(c, record.cffTop);
    job.job().clearStack();
    return d;
}

// Matches the bytes anywhere, operands included. A case expecting absence therefore needs a
// pattern that nothing else in that DICT produces.
bool contains(const Bytes& all, const Bytes& part) {
    return std::search(all.begin(), all.end(), part.begin(), part.end()) != all.end();
}

TEST(CffDicts, Type1PrivateAndTopDicts) {
    fonttest::FontJob job;
    // The least Top DICT: an empty FontBBox (the operator alone), then the Private DICT's size and offset.
    const Dicts least = dictsOf(job, "<< /FontBBox [] /Private << /BlueValues [-15 0 700 715] /StdHW [32.5] "
                                     "/StdVW [85] >> >>");
    // After the blues come 32.5 with operator 10 and 85 with operator 11. The two widths are
    // written even when the font gives none, as 0 with operators 20 and 21.
    EXPECT_EQ(least.priv, (Bytes{124, 154, 249, 80, 154, 6, 30, 0x32, 0xA5, 0xFF, 10, 224, 11, 139, 20, 139, 21}));
    // The Private DICT has 17 bytes, so its size is the single byte 156. The offset has the fixed
    // five-byte form and is still zero.
    EXPECT_EQ(least.top, (Bytes{5, int(least.priv.size()) + 139, 29, 0, 0, 0, 0, 18}));
    // Numbers can be checked by hand: -120 is 251 12 (-12 - 108), Bold is SID 384 as 248 20 (256 +
    // 20 + 108), and 5000 is 0x1388. In the blue arrays 690 after 700 is a difference of -10, byte
    // 129.
    const struct {
        const char* name;
        std::string font;
        int32_t off;
        Bytes in;  // bytes expected in the DICT
        bool inPrivate, present;
    } cases[] = {
        {"a descending blue pair leaves the blue arrays out",
         "<< /Private << /BlueValues [-15 0 700 690] /OtherBlues [-200 -190] >> >>", 0, {6}, true, false},
        {"unless the test is off", "<< /Private << /BlueValues [-15 0 700 690] >> >>", 0x100000,
         {124, 154, 249, 80, 129, 6}, true, true},
        {"the other arrays without the bad one", "<< /Private << /BlueValues [-15 0] /OtherBlues [-200 -190] >> >>",
         0, {251, 92, 149, 7}, true, true},
        {"default underline values are not written",
         "<< /FontInfo << /UnderlinePosition -100 /UnderlineThickness 50 >> >>", 0, {12, 3}, false, false},
        {"another underline position is", "<< /FontInfo << /UnderlinePosition -120 >> >>", 0, {251, 12, 12, 3}, false, true},
        {"the default FontMatrix is not written", "<< /FontMatrix [0.001 0 0 0.001 0 0] >>", 0, {12, 7}, false, false},
        {"another one is", "<< /FontMatrix [0.002 0 0 0.001 0 0] >>", 0,
         {30, 0x0A, 0x00, 0x2F, 139, 139, 30, 0x0A, 0x00, 0x1F, 139, 139, 12, 7}, false, true},
        {"a standard Weight string by its SID", "<< /FontInfo << /Weight (Bold) >> >>", 0, {248, 20, 4}, false, true},
        {"a Weight without SID is left out", "<< /FontInfo << /Weight (Chunky) >> >>", 0, {4}, false, false},
        {"ForceBold", "<< /Private << /ForceBold true >> >>", 0, {140, 12, 14}, true, true},
        {"BlueScale other than its default", "<< /Private << /BlueScale 0.05 >> >>", 0, {30, 0x0A, 0x05, 0xFF, 12, 9},
         true, true},
        {"BlueShift 7 is not written", "<< /Private << /BlueShift 7 >> >>", 0, {12, 10}, true, false},
        {"UniqueID only with its optimisation off", "<< /UniqueID 5000 >>", 0, {13}, false, false},
        {"UniqueID as a 32-bit integer", "<< /UniqueID 5000 >>", 0x1000, {29, 0, 0, 0x13, 0x88, 13}, false, true},
    };
    for (const auto& c : cases) {
        const Dicts d = dictsOf(job, c.font, c.off);
        const Bytes& where = c.inPrivate ? d.priv : d.top;
        EXPECT_EQ(contains(where, c.in), c.present) << c.name;
    }
    const Dicts widths = dictsOf(job, "<< /Private << /defaultWidthX 500 /nominalWidthX 300.6 >> >>");
    // 300.6 is rounded to 301, and the record and the DICT must agree on it: 247 193 is 193 + 108.
    EXPECT_EQ(widths.nominal, 301);
    EXPECT_TRUE(contains(widths.priv, {248, 136, 20, 247, 193, 21}));
}

}  // namespace

#include "fontfixture.h"

namespace {

// The font capture converts the DICTs of a Type 1 font it embeds, and only then.
TEST(CffDicts, EmbeddedType1FontsGetTheirDicts) {
    const struct {
        int mode;
        bool dicts;
    } cases[] = {{DIST_USE_EMBED, true}, {0, false}};
    for (const auto& c : cases) {
        // A new fixture for each mode, so that the second case cannot find the record captured by
        // the first.
        fonttests::Fonts f;
        DistFont* r = f.use(f.view("/Blues << /FontType 1 /FontMatrix [0.001 0 0 0.001 0 0] /FontName /Blues "
                                   "/FontBBox [-50 -200 950 800] /Encoding StandardEncoding /CharStrings << /.notdef <> "
                                   ">> /Private << /BlueValues [-20 0 700 720] >> >> definefont"),
                            c.mode);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->cffTop != nullptr, c.dicts) << c.mode;
        if (!c.dicts) continue;
        const Bytes priv = bytesOf(r->cffPrivate, r->cffPrivateLength);
        // -20, 20, 700, 20 as differences, then operator 6.
        EXPECT_TRUE(contains(priv, {119, 159, 249, 80, 159, 6})) << ::testing::PrintToString(priv);
        // The Top DICT ends with the Private DICT's size and a placeholder for its offset.
        const Bytes top = bytesOf(r->cffTop, r->cffTopLength);
        // Guards the step back of seven bytes below: one for the size, five for the offset, one
        // for the operator.
        ASSERT_GE(top.size(), 7u);
        EXPECT_EQ(Bytes(top.end() - 7, top.end()), (Bytes{int(priv.size()) + 139, 29, 0, 0, 0, 0, 18}));
    }
}

}  // namespace
