// Charstrings flattened byte for byte: subroutines inlined, operands
// evaluated, widths stated, stems split, masks copied, and hostile
// charstrings refused without reading or writing outside their arrays.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "distflatten.h"
#include "fonttest.h"
#include "vmnames.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes repeat(const Bytes& piece, int times) {
    Bytes out;
    for (int k = 0; k < times; ++k) out.insert(out.end(), piece.begin(), piece.end());
    return out;
}
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An INDEX of the entries (offset size 2), kept with its bytes.
struct Index {
    explicit Index(const std::vector<Bytes>& entries) {
        uint32_t at = 1;
        auto offset = [&](uint32_t v) {
            offsets.push_back(uint8_t(v >> 8));
            offsets.push_back(uint8_t(v));
        };
        offset(at);
        data.push_back(0);
        for (const Bytes& e : entries) {
            data.insert(data.end(), e.begin(), e.end());
            at += uint32_t(e.size());
            offset(at);
        }
        view = DistCffIndexView{int32_t(entries.size()), 2, offsets.data(), data.data(), data.size() - 1};
    }
    Bytes offsets, data;
    DistCffIndexView view{};
};

struct Result {
    int error = 0;
    Bytes bytes;
    std::string base, accent;
};

Result flatten(VmContext* ctx, const Bytes& cs, DistFlattenOptions o) {
    Result r;
    uint8_t* out = nullptr;
    int32_t length = 0;
    VmValue base = VM_NULL, accent = VM_NULL;
    r.error = distFlattenCharstring(ctx, cs.data(), cs.size(), &o, &out, &length, &base, &accent);
    if (!r.error) {
        r.bytes.assign(out, out + length);
        memFree(ctx, out);
    } else {
        EXPECT_EQ(out, nullptr);
    }
    if (vmIsName(base)) r.base.assign(nameText(base), nameLength(base));
    if (vmIsName(accent)) r.accent.assign(nameText(accent), nameLength(accent));
    return r;
}

DistFlattenOptions keep() { return DistFlattenOptions{-1, 0, nullptr, nullptr, 0, 0, 1, nullptr}; }
DistFlattenOptions width(double target, int32_t nominal) {
    DistFlattenOptions o = keep();
    o.targetWidth = target;
    o.nominalWidth = nominal;
    return o;
}

TEST(Flatten, OperandsAndWidths) {
    fonttest::FontJob job;
    const Bytes tens = repeat({149}, 60);  // 30 stem pairs of 10
    const struct {
        const char* name;
        Bytes cs;
        DistFlattenOptions o;
        Bytes expected;
    } cases[] = {
        {"5 10 add is 15", {144, 149, 12, 10, 139, 21, 14}, keep(), {154, 139, 21, 14}},
        {"rmoveto without a width gets one", {149, 159, 21, 14}, width(500, 0), {248, 136, 149, 159, 21, 14}},
        {"a width that already gives the target stays", {239, 149, 159, 21, 14}, width(500, 400),
         {239, 149, 159, 21, 14}},
        {"another width is replaced", {189, 149, 159, 21, 14}, width(500, 400), {239, 149, 159, 21, 14}},
        {"a target of -1 keeps the width", {189, 149, 159, 21, 14}, keep(), {189, 149, 159, 21, 14}},
        {"endchar alone gets the width", {14}, width(300, 0), {247, 192, 14}},
        {"30 stem pairs: 48 and 12, the second list absolute", tens + Bytes{18, 14}, keep(),
         repeat({149}, 48) + Bytes{18, 248, 126} + repeat({149}, 11) + Bytes{18, 14}},
        {"with a width in front: 47 and 14", tens + Bytes{18, 14}, width(500, 0),
         Bytes{248, 136} + repeat({149}, 46) + Bytes{18, 248, 106} + repeat({149}, 13) + Bytes{18, 14}},
        {"roll", {140, 141, 142, 142, 140, 12, 30, 21, 14}, keep(), {142, 140, 141, 21, 14}},
        {"index", {140, 141, 140, 12, 29, 21, 14}, keep(), {140, 141, 140, 21, 14}},
        {"exch, dup and drop", {140, 141, 12, 28, 12, 27, 12, 18, 21, 14}, keep(), {141, 140, 21, 14}},
        {"put and get through the transient array", {239, 140, 12, 20, 140, 12, 21, 139, 21, 14}, keep(),
         {239, 139, 21, 14}},
        {"ifelse", {140, 141, 142, 141, 12, 22, 139, 21, 14}, keep(), {141, 139, 21, 14}},
        {"div, mul and neg", {149, 141, 12, 12, 141, 12, 24, 12, 14, 139, 21, 14}, keep(), {129, 139, 21, 14}},
        {"a blend of two masters", {239, 179, 140, 16, 139, 21, 14},
         DistFlattenOptions{-1, 0, nullptr, nullptr, 0, 0, 2, nullptr}, {239, 139, 21, 14}},
        {"dropped operators keep their operands", {149, 159, 2, 21, 14}, keep(), {149, 159, 21, 14}},
        {"an othersubr's pops give back the bottom operands", {140, 141, 142, 12, 16, 12, 17, 21, 14}, keep(),
         {140, 21, 14}},
    };
    for (const auto& c : cases) {
        const Result r = flatten(job.ctx(), c.cs, c.o);
        EXPECT_EQ(r.error, 0) << c.name;
        EXPECT_EQ(r.bytes, c.expected) << c.name;
    }
    // Two masters weighted 0.75 and 0.25: 100 + 40 x 0.25.
    const float weights[2] = {0.75f, 0.25f};
    const Result blend = flatten(job.ctx(), {239, 179, 140, 16, 139, 21, 14},
                                 DistFlattenOptions{-1, 0, nullptr, nullptr, 0, 0, 2, weights});
    EXPECT_EQ(blend.bytes, (Bytes{247, 2, 139, 21, 14}));
}

TEST(Flatten, SubroutinesAreInlined) {
    fonttest::FontJob job;
    // Local 0 calls global 0 (numbers biased by 107); global 0 draws a line.
    Index local(std::vector<Bytes>{Bytes{32, 29, 11}}), global(std::vector<Bytes>{Bytes{149, 159, 5, 11}});
    DistFlattenOptions o = keep();
    o.local = &local.view;
    o.global = &global.view;
    const Result r = flatten(job.ctx(), {139, 139, 21, 32, 10, 14}, o);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.bytes, (Bytes{139, 139, 21, 149, 159, 5, 14}));
}

TEST(Flatten, MasksAndAccents) {
    fonttest::FontJob job;
    const Bytes masks = {149, 159, 1, 20, 0x80, 20, 0x80, 14};
    DistFlattenOptions o = keep();
    EXPECT_EQ(flatten(job.ctx(), masks, o).bytes, masks);
    o.collapse = 1;
    EXPECT_EQ(flatten(job.ctx(), masks, o).bytes, (Bytes{149, 159, 1, 20, 0x80, 14}));
    // A different mask is kept.
    EXPECT_EQ(flatten(job.ctx(), {149, 159, 1, 20, 0x80, 20, 0x00, 14}, o).bytes,
              (Bytes{149, 159, 1, 20, 0x80, 20, 0x00, 14}));
    // Operands before a hint mask with vstems declared become an explicit vstemhm.
    EXPECT_EQ(flatten(job.ctx(), {149, 159, 3, 149, 159, 19, 0x80, 14}, keep()).bytes,
              (Bytes{149, 159, 3, 149, 159, 23, 19, 0x80, 14}));
    const Result accent = flatten(job.ctx(), {139, 139, 204, 247, 86, 14}, keep());
    EXPECT_EQ(accent.error, 0);
    EXPECT_EQ(accent.base, "A");
    EXPECT_EQ(accent.accent, "acute");
    EXPECT_EQ(flatten(job.ctx(), {139, 139, 204, 28, 4, 0, 14}, keep()).error, E_invalidfont);
}

TEST(Flatten, HostileCharstringsAreRefused) {
    fonttest::FontJob job;
    Index self({{32, 10, 11}});
    // Nine subroutines calling the next twice, the last drawing 150 bytes: 512 copies of it.
    std::vector<Bytes> fan;
    for (int k = 0; k < 9; ++k) fan.push_back({uint8_t(k + 1 - 107 + 139), 10, uint8_t(k + 1 - 107 + 139), 10, 11});
    fan.push_back(repeat({149, 149, 5}, 50) + Bytes{11});
    Index fans(fan);
    Index one(std::vector<Bytes>{Bytes{11}});
    auto with = [](const Index* local) {
        DistFlattenOptions o = keep();
        o.local = local ? &local->view : nullptr;
        return o;
    };
    DistFlattenOptions dict = keep();
    dict.dictMode = 1;
    const struct {
        const char* name;
        Bytes cs;
        DistFlattenOptions o;
        int error;
    } cases[] = {
        {"242 operands", repeat({139}, 242), keep(), E_invalidfont},
        {"a subroutine beyond its INDEX", {139, 10, 14}, with(&one), E_invalidfont},
        {"a subroutine without INDEX", {32, 10, 14}, with(nullptr), E_invalidfont},
        {"nesting past the return stack", {32, 10, 14}, with(&self), E_invalidfont},
        {"a return at depth 0", {11}, keep(), E_invalidfont},
        // Once the width is settled stems come in pairs: the odd one would be
        // copied and read as a width or a stem by the next reader.
        {"an odd stem operand after the width", {149, 159, 1, 139, 149, 159, 3, 14}, keep(), E_invalidfont},
        {"an odd implicit stem before a hint mask", {149, 159, 1, 139, 149, 159, 19, 0, 14}, keep(), E_invalidfont},
        {"put beyond the transient array", {140, 179, 12, 20}, keep(), E_invalidfont},
        {"get beyond it", {189, 12, 21}, keep(), E_invalidfont},
        {"store beyond the registers", {140, 139, 139, 179, 12, 8}, keep(), E_invalidfont},
        {"blend with too few operands", {144, 16}, keep(), E_invalidfont},
        {"roll with too few operands", {140, 141, 144, 140, 12, 30}, keep(), E_invalidfont},
        {"index with nothing under it", {140, 12, 29}, keep(), E_invalidfont},
        {"an operand cut short", {28, 1}, keep(), E_invalidfont},
        {"a fixed number cut short", {255, 0, 0}, keep(), E_invalidfont},
        {"an escape cut short", {12}, keep(), E_invalidfont},
        {"a hint mask cut short", {149, 159, 1, 19}, keep(), E_invalidfont},
        {"a lone escape 17", {12, 17}, keep(), E_undefined},
        {"an othersubr popping everything", {140, 141, 12, 16, 12, 17, 12, 17}, keep(), E_limitcheck},
        {"output growing past 65535 bytes", {32, 10, 14}, with(&fans), E_limitcheck},
        {"drawing in a DICT operand", {149, 159, 5}, dict, E_invalidfont},
        {"a call in a DICT operand", {32, 10}, dict, E_invalidfont},
    };
    for (const auto& c : cases) EXPECT_EQ(flatten(job.ctx(), c.cs, c.o).error, c.error) << c.name;
    // Arithmetic is fine in a DICT operand.
    EXPECT_EQ(flatten(job.ctx(), {144, 149, 12, 10}, dict).bytes, (Bytes{154}));
}

// Malformed charstrings that flatten: what is written is what the next
// reader counts, so flattening the result again changes nothing.
TEST(Flatten, HostileCharstringsFlattenStably) {
    fonttest::FontJob job;
    const Bytes stems = {149, 159, 1};
    const Bytes mask = {0xF0, 0x0F, 0xAA, 0x55};  // 30 stems: four mask bytes
    const struct {
        const char* name;
        Bytes cs;
        DistFlattenOptions o;
        Bytes expected;
    } cases[] = {
        {"numbers and unknown operators", {149, 0, 150, 2, 12, 0, 151, 9, 13, 15, 17, 12, 38, 152}, keep(),
         {149, 150, 12, 0, 151, 12, 38, 152}},
        {"the same in a DICT operand", {149, 0, 150, 2, 12, 0, 151, 9, 13, 15, 17, 12, 38, 152},
         DistFlattenOptions{-1, 0, nullptr, nullptr, 0, 1, 1, nullptr}, {149, 150, 12, 0, 151, 12, 38, 152}},
        {"stems and 200 numbers without an operator", stems + repeat({140}, 200), keep(), stems + repeat({140}, 200)},
        {"the same given a width", stems + repeat({140}, 200), width(500, 200),
         Bytes{247, 192} + stems + repeat({140}, 200)},
        // The count and the shift leave with their bytes: the next reader
        // would see two stem pairs otherwise.
        {"a roll of no operands", {149, 159, 139, 140, 12, 30, 1, 14}, keep(), {149, 159, 1, 14}},
        // 30 implicit vstems: lists of 48 and 12, each with its operator, so
        // that the next reader does not take the last list for hints
        // declared after the first mask.
        {"60 implicit stems before a mask", repeat({149}, 60) + Bytes{19} + mask + Bytes{14}, keep(),
         repeat({149}, 48) + Bytes{23, 248, 126} + repeat({149}, 11) + Bytes{23, 19} + mask + Bytes{14}},
        {"the same given a width", repeat({149}, 60) + Bytes{19} + mask + Bytes{14}, width(500, 0),
         Bytes{248, 136} + repeat({149}, 46) + Bytes{23, 248, 106} + repeat({149}, 13) + Bytes{23, 19} + mask +
             Bytes{14}},
        {"implicit vstems after hstems, unsplit", stems + Bytes{149, 159, 19, 0xC0, 14}, keep(),
         stems + Bytes{149, 159, 19, 0xC0, 14}},
    };
    for (const auto& c : cases) {
        const Result once = flatten(job.ctx(), c.cs, c.o);
        EXPECT_EQ(once.error, 0) << c.name;
        EXPECT_EQ(once.bytes, c.expected) << c.name;
        DistFlattenOptions again = keep();
        again.dictMode = c.o.dictMode;
        const Result twice = flatten(job.ctx(), once.bytes, again);
        EXPECT_EQ(twice.error, 0) << c.name;
        EXPECT_EQ(twice.bytes, once.bytes) << c.name;
    }
    // A flex clears the stack like every drawing operator: an evaluated
    // operator after it finds nothing, rather than rewriting from below the
    // flex and losing it.
    EXPECT_EQ(flatten(job.ctx(), Bytes{140, 140} + repeat({139}, 13) + Bytes{12, 35, 12, 10, 21, 14}, keep()).error,
              E_invalidfont);
}

// A charstring of random tokens: numbers in several encodings (small ones,
// so that counts and indices work), the operators, the evaluated escapes
// and some unknown ones. Subroutine calls, returns and endchar are rare:
// they end most charstrings early.
Bytes randomCharstring(std::mt19937& rng) {
    static const Bytes numbers[] = {{139}, {139}, {140}, {141}, {149}, {28, 1, 0}, {255, 0, 1, 0x80, 0}, {247, 3}};
    static const Bytes operators[] = {
        {0}, {2}, {15}, {1}, {18}, {3}, {23}, {19}, {20}, {19}, {20}, {21}, {4}, {5}, {16},
        {12, 0}, {12, 38}, {12, 10}, {12, 12}, {12, 18}, {12, 16}, {12, 17}, {12, 21}, {12, 22}, {12, 23},
        {12, 27}, {12, 28}, {12, 29}, {12, 30}, {12, 30}, {12, 35}};
    static const Bytes rare[] = {{10}, {29}, {11}, {14}, {12, 20}, {12, 8}, {12, 13}};
    Bytes cs;
    const int tokens = int(rng() % 260);
    const uint32_t numberShare = 5 + rng() % 5;
    for (int t = 0; t < tokens; ++t) {
        const uint32_t pick = rng() % 100;
        const Bytes& token = pick < numberShare * 10 ? numbers[rng() % std::size(numbers)]
                             : pick < 98           ? operators[rng() % std::size(operators)]
                                                   : rare[rng() % std::size(rare)];
        cs.insert(cs.end(), token.begin(), token.end());
    }
    return cs;
}

}  // namespace

// Whatever flattens flattens again to the same bytes: nothing is left to
// inline, evaluate or split, and no byte changes meaning on the way.
TEST(Flatten, FlattenedCharstringsAreStable) {
    fonttest::FontJob job;
    std::mt19937 rng(9203);
    // Numbers -107 to -104 call these.
    Index local(std::vector<Bytes>{Bytes{149, 159, 5, 11}, Bytes{140, 12, 10, 11}, Bytes{1, 11}, Bytes{149, 149}}),
        global(std::vector<Bytes>{Bytes{149, 12, 18, 11}, Bytes{20, 0x80, 11}, Bytes{139, 139}, Bytes{19}});
    const float weights[2] = {0.6f, 0.4f};
    int flattened = 0;
    for (int k = 0; k < 20000; ++k) {
        Bytes cs;
        if (k % 4 == 0) {
            cs.resize(rng() % 200);
            for (uint8_t& b : cs) b = uint8_t(rng());
        } else {
            cs = randomCharstring(rng);
        }
        DistFlattenOptions o = keep();
        o.local = &local.view;
        o.global = &global.view;
        const int mode = k % 5;
        if (mode == 1) {
            o.targetWidth = 500;
            o.nominalWidth = 200;
        } else if (mode == 2) {
            o.masters = 2;
            o.weights = weights;
            o.collapse = 1;
        } else if (mode == 3) {
            o.dictMode = 1;
        } else if (mode == 4) {
            o.targetWidth = 0;
        }
        const Result once = flatten(job.ctx(), cs, o);
        if (once.error) continue;
        ++flattened;
        DistFlattenOptions again = keep();
        again.dictMode = o.dictMode;
        const Result twice = flatten(job.ctx(), once.bytes, again);
        std::string bytes;
        for (uint8_t b : cs) bytes += std::to_string(b) + ",";
        ASSERT_EQ(twice.error, 0) << "case " << k << ": " << bytes;
        ASSERT_EQ(twice.bytes, once.bytes) << "case " << k << ": " << bytes;
    }
    // The generator reaches the converter's far paths, not only its first refusals.
    EXPECT_GT(flattened, 500) << flattened;
}
