// The sample converters: the worked cases of every family, and runs of
// samples through transfer, black-generation and undercolour-removal tables
// against the formulas evaluated here, at 8 and 16 bits and in other channel
// orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "colour.h"
#include "devices.h"
#include "rasterprivate.h"
#include "rastertest.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

using Table = std::array<uint8_t, 256>;

// A parameter block of the test's own tables (entries absent unless set).
class Tables {
public:
    explicit Tables(int extra) : m_extra(extra) {
        m_block.assign(sizeof(ParamBlock) + sizeof(VmObject*) * size_t(extra), 0);
        block()->extra = extra;
    }
    void set(int index, const Table& t) {
        auto& e = m_entries.emplace_back(sizeof(ParamEntry) + 256, 0);
        auto* p = reinterpret_cast<ParamEntry*>(e.data());
        p->size = 256;
        std::memcpy(p->data, t.data(), 256);
        gsParamSlots(block())[index] = reinterpret_cast<VmObject*>(p);
        m_tables[index] = t;
    }
    ParamBlock* block() { return reinterpret_cast<ParamBlock*>(m_block.data()); }
    // The table of entry i as the converters apply it (identity when absent).
    int at(int i, int v) const {
        auto it = m_tables.find(i);
        return it == m_tables.end() ? v : it->second[size_t(v)];
    }
    bool has(int i) const { return m_tables.count(i) != 0; }

private:
    int m_extra;
    std::vector<uint8_t> m_block;
    std::vector<std::vector<uint8_t>> m_entries;
    std::map<int, Table> m_tables;
};

Table curve(int a, int b) {
    Table t;
    for (int v = 0; v < 256; ++v) t[size_t(v)] = uint8_t((v * a + b) % 256);
    return t;
}

class ConverterTest : public gfxtest::SharedJobTest {
protected:
    void SetUp() override {
        gs = gsCurrent(ctx());
        savedParams = gs->params;
        savedFlags = gs->sp.paintFlags;
        savedModel = gs->processModel;
        gs->sp.paintFlags &= ~uint32_t(PF_OVERPRINT | PF_COMBINE);
        gs->params = none.block();
        gs->processModel = 0x1f;  // every process colourant is the device's
    }
    void TearDown() override {
        gs->processModel = savedModel;
        gs->params = savedParams;
        gs->sp.paintFlags = savedFlags;
    }
    VmValue nm(int index) { return nameSystem(ctx(), index); }
    ColourRecord device(int components) {
        ColourRecord c{};
        c.family = uint32_t(components);
        return c;
    }
    ColourRecord separation(VmValue name) {
        ColourRecord c{};
        c.family = FAM_SEPARATION | FAM_CMYK;
        c.colorantName = name;
        return c;
    }
    ColourRecord deviceN(std::vector<VmValue>& names) {
        ColourRecord c{};
        c.family = FAM_DEVICEN | FAM_CMYK;
        c.colorantCount = uint16_t(names.size());
        c.names = names.data();
        return c;
    }
    void overprint(bool on, bool combine = false) {
        gs->sp.paintFlags = (gs->sp.paintFlags & ~uint32_t(PF_OVERPRINT | PF_COMBINE)) |
                            (on ? uint32_t(PF_OVERPRINT) : 0u) | (combine ? uint32_t(PF_COMBINE) : 0u);
    }
    GsState* gs = nullptr;
    ParamBlock* savedParams = nullptr;
    uint32_t savedFlags = 0;
    uint8_t savedModel = 0;
    Tables none{0};
};

using Converter = int (*)(VmContext*, const uint8_t*, const ColourRecord*, int32_t, void*, const int8_t*, uint64_t*,
                          int);
// One 8-bit pixel's four channels in channel order (C, M, Y, K or R, G, B, fourth).
std::array<int, 4> convert8(VmContext* ctx, Converter f, const ColourRecord& c, std::vector<uint8_t> s,
                            uint64_t* mask = nullptr, const int8_t* order = nullptr) {
    uint8_t out[4] = {1, 2, 3, 4};
    uint64_t m = 0x1234;
    EXPECT_EQ(f(ctx, s.data(), &c, 1, out, order, &m, 8), 0);
    if (mask) *mask = m;
    std::array<int, 4> r{};
    for (int ch = 0; ch < 4; ++ch) r[size_t(ch)] = out[order ? order[ch] : ch];
    return r;
}

TEST_F(ConverterTest, CmykWorkedCases) {
    auto cmyk = [&](const ColourRecord& c, std::vector<uint8_t> s, uint64_t* m = nullptr) {
        return convert8(ctx(), renderSamplesToCMYK, c, std::move(s), m);
    };
    using P = std::array<int, 4>;
    EXPECT_EQ(cmyk(device(4), {0, 0, 0, 0}), (P{255, 255, 255, 255}));
    EXPECT_EQ(cmyk(device(4), {255, 0, 0, 0}), (P{0, 255, 255, 255}));
    EXPECT_EQ(cmyk(device(3), {255, 0, 0}), (P{255, 0, 0, 255}));
    EXPECT_EQ(cmyk(device(3), {0, 0, 0}), (P{255, 255, 255, 0}));
    EXPECT_EQ(cmyk(device(1), {0}), (P{255, 255, 255, 0}));
    EXPECT_EQ(cmyk(device(1), {255}), (P{255, 255, 255, 255}));
    uint64_t m = 0;
    EXPECT_EQ(cmyk(separation(nm(SN_Cyan)), {255}, &m), (P{0, 255, 255, 255}));
    EXPECT_EQ(m, ~uint64_t(0));
    overprint(true);
    EXPECT_EQ(cmyk(separation(nm(SN_Cyan)), {255}, &m), (P{0, 255, 255, 255}));
    EXPECT_EQ(m, 0x000000ff000000ffull);
    // A spot colour: paper, and nothing painted under overprint.
    EXPECT_EQ(cmyk(separation(nameFromCString(ctx(), "Spot")), {200}, &m), (P{255, 255, 255, 255}));
    EXPECT_EQ(m, 0u);
    // Red paints magenta and yellow.
    EXPECT_EQ(cmyk(separation(nm(SN_Red)), {200}, &m), (P{255, 55, 55, 255}));
    EXPECT_EQ(m, 0x00ffff0000ffff00ull);
    overprint(false);
    EXPECT_EQ(cmyk(separation(nameFromCString(ctx(), "Spot")), {200}, &m), (P{255, 255, 255, 255}));
    EXPECT_EQ(m, ~uint64_t(0));
    // "All" takes every channel; Gray is Black.
    EXPECT_EQ(cmyk(separation(nm(SN_All)), {100}), (P{155, 155, 155, 155}));
    EXPECT_EQ(cmyk(separation(nm(SN_Gray)), {100}), (P{255, 255, 255, 155}));
    // Channel order {3, 2, 1, 0}: the lowest byte holds K.
    const int8_t reversed[4] = {3, 2, 1, 0};
    uint8_t out[4];
    uint8_t s[4] = {10, 20, 30, 40};
    const ColourRecord c4 = device(4);
    ASSERT_EQ(renderSamplesToCMYK(ctx(), s, &c4, 1, out, reversed, &m, 8), 0);
    const uint8_t want[4] = {215, 225, 235, 245};
    EXPECT_EQ(0, std::memcmp(out, want, 4));
}

TEST_F(ConverterTest, CmykDeviceNTakesItsProcessColourantsThroughTheExtraTables) {
    std::vector<VmValue> names = {nm(SN_Cyan), nameFromCString(ctx(), "Spot"), nm(SN_Black)};
    Tables t(3);
    t.set(23, curve(3, 1));
    t.set(25, curve(5, 7));
    t.set(17, curve(7, 9));  // Magenta's paper value
    gs->params = t.block();
    const ColourRecord c = deviceN(names);
    uint64_t m = 0;
    const auto r = convert8(ctx(), renderSamplesToCMYK, c, {40, 90, 200}, &m);
    EXPECT_EQ(r[0], t.at(23, 255 - 40));
    EXPECT_EQ(r[1], t.at(17, 255));
    EXPECT_EQ(r[2], 255);
    EXPECT_EQ(r[3], t.at(25, 255 - 200));
    EXPECT_EQ(m, ~uint64_t(0));
    overprint(true);
    convert8(ctx(), renderSamplesToCMYK, c, {40, 90, 200}, &m);
    EXPECT_EQ(m, 0xff0000ffff0000ffull);
    // With the combine flag every channel is painted.
    overprint(true, true);
    convert8(ctx(), renderSamplesToCMYK, c, {40, 90, 200}, &m);
    EXPECT_EQ(m, ~uint64_t(0));
}

// Runs of samples of every device family through every converter with and
// without tables, at 8 and 16 bits, in two channel orders, against the
// formulas evaluated here (the 16-bit rule: each byte alone, maxima on whole values).
TEST_F(ConverterTest, RunsAgainstTheFormulas) {
    Tables tables(0);
    for (int i = 12; i <= 20; ++i) tables.set(i, curve(2 * i + 1, i * 11));
    tables.set(21, curve(3, 100));
    const int8_t orders[2][4] = {{0, 1, 2, 3}, {2, 0, 3, 1}};
    const int n = 37;
    for (bool withTables : {false, true}) {
        const Tables& T = withTables ? tables : none;
        gs->params = withTables ? tables.block() : none.block();
        for (int components : {1, 3, 4}) {
            std::vector<uint16_t> whole(size_t(n) * components);
            for (size_t i = 0; i < whole.size(); ++i) whole[i] = uint16_t((i * 40503u + 977u) * 2654435761u >> 16);
            for (int bits : {8, 16})
                for (const int8_t* order : orders) {
                    SCOPED_TRACE(testing::Message() << "tables " << withTables << " components " << components
                                                    << " bits " << bits << " order " << int(order[0]));
                    std::vector<uint8_t> s;
                    for (uint16_t v : whole) {
                        if (bits == 8)
                            s.push_back(uint8_t(v >> 8));
                        else
                            s.push_back(uint8_t(v)), s.push_back(uint8_t(v >> 8));
                    }
                    const ColourRecord c = device(components);
                    // Byte b (0 high, 1 low) of component k of pixel i.
                    auto byte = [&](int i, int k, int b) {
                        const uint16_t v = whole[size_t(i * components + k)];
                        return bits == 8 ? v >> 8 : b == 0 ? v >> 8 : v & 0xff;
                    };
                    auto largest = [&](int i) {
                        int w = 0;
                        for (int k = 1; k < 3; ++k) {
                            auto val = [&](int q) { return bits == 8 ? whole[size_t(i * 3 + q)] >> 8 : whole[size_t(i * 3 + q)]; };
                            if (val(k) > val(w)) w = k;
                        }
                        return w;
                    };
                    auto clamp = [](int v) { return std::clamp(v, 0, 255); };
                    using Rule = std::function<std::array<int, 4>(int, int)>;
                    // CMYK
                    const Rule toCmyk = [&](int i, int b) -> std::array<int, 4> {
                        if (components == 1) return {255, 255, 255, T.at(19, byte(i, 0, b))};
                        if (components == 4)
                            return {T.at(16, 255 - byte(i, 0, b)), T.at(17, 255 - byte(i, 1, b)),
                                    T.at(18, 255 - byte(i, 2, b)), T.at(19, 255 - byte(i, 3, b))};
                        const int k = 255 - byte(i, largest(i), b);
                        const int u = T.has(21) ? 2 * T.at(21, k) - 256 : k;
                        return {T.at(16, clamp(byte(i, 0, b) + u)), T.at(17, clamp(byte(i, 1, b) + u)),
                                T.at(18, clamp(byte(i, 2, b) + u)), T.at(19, 255 - T.at(20, k))};
                    };
                    const Rule toRgb = [&](int i, int b) -> std::array<int, 4> {
                        if (components == 1) return {T.at(12, byte(i, 0, b)), T.at(13, byte(i, 0, b)), T.at(14, byte(i, 0, b)), 255};
                        if (components == 3) return {T.at(12, byte(i, 0, b)), T.at(13, byte(i, 1, b)), T.at(14, byte(i, 2, b)), 255};
                        const int k = byte(i, 3, b);
                        return {T.at(12, std::max(0, 255 - byte(i, 0, b) - k)), T.at(13, std::max(0, 255 - byte(i, 1, b) - k)),
                                T.at(14, std::max(0, 255 - byte(i, 2, b) - k)), 255};
                    };
                    const Rule toCmy = [&](int i, int b) -> std::array<int, 4> {
                        if (components == 1) {
                            const int g = T.at(19, byte(i, 0, b));
                            return {g, g, g, 255};
                        }
                        if (components == 3) return {byte(i, 0, b), byte(i, 1, b), byte(i, 2, b), 255};
                        const int k = T.at(19, 255 - byte(i, 3, b)) + (bits == 8 ? 1 : 0);
                        return {(T.at(16, 255 - byte(i, 0, b)) * k + 128) >> 8, (T.at(17, 255 - byte(i, 1, b)) * k + 128) >> 8,
                                (T.at(18, 255 - byte(i, 2, b)) * k + 128) >> 8, 255};
                    };
                    const struct {
                        const char* name;
                        Converter f;
                        const Rule* rule;
                    } converters[] = {{"cmyk", renderSamplesToCMYK, &toCmyk},
                                      {"rgb", renderSamplesToRGB, &toRgb},
                                      {"cmy", renderSamplesToCMY, &toCmy}};
                    for (const auto& conv : converters) {
                        SCOPED_TRACE(conv.name);
                        std::vector<uint8_t> out(size_t(n) * (bits == 8 ? 4 : 8), 0x77);
                        uint64_t m = 0;
                        ASSERT_EQ(conv.f(ctx(), s.data(), &c, n, out.data(), order, &m, bits), 0);
                        EXPECT_EQ(m, conv.f == renderSamplesToCMYK ? ~uint64_t(0) : 0xffffffffull);
                        for (int i = 0; i < n; ++i) {
                            std::array<int, 4> hi = (*conv.rule)(i, 0), lo = bits == 16 ? (*conv.rule)(i, 1) : hi;
                            // Without RGB tables the 16-bit CMYK differences are taken on whole values.
                            const bool wholeDiff = conv.f == renderSamplesToRGB && components == 4 && bits == 16 && !withTables;
                            for (int ch = 0; ch < 4; ++ch) {
                                int want = bits == 8 ? hi[size_t(ch)] : hi[size_t(ch)] << 8 | lo[size_t(ch)];
                                if (wholeDiff)
                                    want = ch == 3 ? 0xffff
                                                   : std::max(0, 65535 - whole[size_t(i * 4 + ch)] - whole[size_t(i * 4 + 3)]);
                                const size_t at = bits == 8 ? size_t(i) * 4 + size_t(order[ch])
                                                            : size_t(i) * 8 + 2 * size_t(order[ch]);
                                const int got = bits == 8 ? out[at] : out[at] | out[at + 1] << 8;
                                ASSERT_EQ(got, want) << "pixel " << i << " channel " << ch;
                            }
                        }
                    }
                }
        }
    }
}

TEST_F(ConverterTest, RgbAndCmyWorkedCases) {
    using P = std::array<int, 4>;
    auto rgb = [&](const ColourRecord& c, std::vector<uint8_t> s) { return convert8(ctx(), renderSamplesToRGB, c, std::move(s)); };
    auto cmy = [&](const ColourRecord& c, std::vector<uint8_t> s) { return convert8(ctx(), renderSamplesToCMY, c, std::move(s)); };
    EXPECT_EQ(rgb(device(4), {0, 0, 0, 0}), (P{255, 255, 255, 255}));
    EXPECT_EQ(rgb(device(4), {0, 0, 0, 255}), (P{0, 0, 0, 255}));
    EXPECT_EQ(rgb(device(4), {200, 0, 0, 100}), (P{0, 155, 155, 255}));
    EXPECT_EQ(rgb(separation(nm(SN_Red)), {255}), (P{255, 0, 0, 255}));
    EXPECT_EQ(rgb(separation(nm(SN_Cyan)), {255}), (P{0, 255, 255, 255}));
    EXPECT_EQ(rgb(separation(nm(SN_Black)), {55}), (P{200, 200, 200, 255}));
    EXPECT_EQ(rgb(separation(nameFromCString(ctx(), "Spot")), {55}), (P{255, 255, 255, 255}));
    EXPECT_EQ(cmy(device(4), {0, 0, 0, 0}), (P{255, 255, 255, 255}));
    EXPECT_EQ(cmy(device(4), {0, 0, 0, 255}), (P{1, 1, 1, 255}));
    EXPECT_EQ(cmy(device(3), {10, 20, 30}), (P{10, 20, 30, 255}));
    EXPECT_EQ(cmy(separation(nm(SN_Black)), {255}), (P{0, 0, 0, 255}));
    EXPECT_EQ(cmy(separation(nm(SN_Black)), {0}), (P{255, 255, 255, 255}));
    EXPECT_EQ(cmy(separation(nm(SN_Red)), {200}), (P{255, 55, 55, 255}));
    EXPECT_EQ(cmy(separation(nm(SN_Magenta)), {200}), (P{255, 55, 255, 255}));
    std::vector<VmValue> rgbNames = {nm(SN_Red), nm(SN_Green), nm(SN_Blue)};
    EXPECT_EQ(cmy(deviceN(rgbNames), {10, 20, 30}), (P{245, 235, 225, 255}));
    // DeviceN of fewer colourants is reordered into RGB first; overprint fills the rest with 255.
    std::vector<VmValue> green = {nm(SN_Green)}, blue = {nm(SN_Blue)};
    EXPECT_EQ(rgb(deviceN(green), {90}), (P{0, 90, 0, 255}));
    EXPECT_EQ(cmy(deviceN(blue), {90}), (P{0, 0, 90, 255}));
    overprint(true);
    EXPECT_EQ(rgb(deviceN(green), {90}), (P{255, 90, 255, 255}));
    overprint(false);
    // A colourant outside the model is not reordered: paper, then only R, G, B colourants.
    std::vector<VmValue> cyan = {nm(SN_Cyan)};
    EXPECT_EQ(rgb(deviceN(cyan), {90}), (P{255, 255, 255, 255}));
    // The DeviceN (Red, Green, Blue) components go through entries 23 to 25 uncomplemented.
    Tables t(3);
    t.set(23, curve(3, 1));
    t.set(24, curve(5, 2));
    t.set(25, curve(7, 3));
    gs->params = t.block();
    EXPECT_EQ(rgb(deviceN(rgbNames), {10, 20, 30}), (P{t.at(23, 10), t.at(24, 20), t.at(25, 30), 255}));
}

TEST_F(ConverterTest, SixteenBitSamplesByteByByte) {
    Tables t(0);
    t.set(12, curve(3, 5));
    t.set(19, curve(5, 11));
    gs->params = t.block();
    auto run16 = [&](Converter f, const ColourRecord& c, std::vector<uint16_t> s, const int8_t* order = nullptr) {
        std::vector<uint8_t> out(8, 0);
        uint64_t m;
        EXPECT_EQ(f(ctx(), reinterpret_cast<const uint8_t*>(s.data()), &c, 1, out.data(), order, &m, 16), 0);
        std::array<int, 4> r{};
        for (int l = 0; l < 4; ++l) r[size_t(l)] = out[2 * size_t(l)] | out[2 * size_t(l) + 1] << 8;
        return r;
    };
    // Gray 0x1234 into CMYK: K through Kt byte by byte, C = M = Y = 0xffff, in every order.
    const int8_t order[4] = {1, 0, 2, 3};
    for (const int8_t* o : {static_cast<const int8_t*>(nullptr), order}) {
        const auto r = run16(renderSamplesToCMYK, device(1), {0x1234}, o);
        const int k = t.at(19, 0x12) << 8 | t.at(19, 0x34);
        EXPECT_EQ(r[size_t(o ? o[3] : 3)], k);
        EXPECT_EQ(r[size_t(o ? o[0] : 0)], 0xffff);
    }
    // A Separation Cyan lands in lane 1 with order {1, 0, 2, 3}.
    const auto r = run16(renderSamplesToCMYK, separation(nm(SN_Cyan)), {0xffff}, order);
    EXPECT_EQ(r[1], 0);
    EXPECT_EQ(r[0], 0xffff);
    // 16-bit CMYK (0x0100, 0, 0, 0x00ff) into RGB: whole-value difference without tables,
    // bytes apart with one.
    gs->params = none.block();
    EXPECT_EQ(run16(renderSamplesToRGB, device(4), {0x0100, 0, 0, 0x00ff})[0], 0xfe00);
    gs->params = t.block();
    EXPECT_EQ(run16(renderSamplesToRGB, device(4), {0x0100, 0, 0, 0x00ff})[0], t.at(12, 0xfe) << 8 | t.at(12, 0));
    // CMY: Black on whole values, a low byte below zero makes the whole colourant 0.
    gs->params = none.block();
    EXPECT_EQ(run16(renderSamplesToCMY, separation(nm(SN_Black)), {0x0102})[0], 0xfefd);
    Tables k(0);
    k.set(19, curve(1, 250));  // Kt[255] = 249: kk - 255 = -6
    gs->params = k.block();
    const auto c = run16(renderSamplesToCMY, separation(nm(SN_Cyan)), {0x00fe});
    EXPECT_EQ(c[0], std::max(0, (-6 + 255) * 256 | (-6 + 1)));
    EXPECT_EQ(c[1], (255 - 255 + 249) * 257);
}

TEST_F(ConverterTest, SeparationWorkedCases) {
    // The first value of a run of s.size() / components pixels.
    auto sep = [&](const ColourRecord& c, std::vector<uint8_t> s, VmValue want, int model, int32_t* status) {
        const size_t components = (c.family & FAM_DEVICEN) ? c.colorantCount : (c.family & FAM_SEPARATION) ? 1 : c.family & 0x1f;
        std::vector<uint8_t> out(s.size() / components, 0x77);
        EXPECT_EQ(renderSamplesToSeparation(ctx(), status, s.data(), &c, int32_t(out.size()), out.data(), want, model, 8), 0);
        return int(out[0]);
    };
    int32_t st = 9;
    const VmValue spot = nameFromCString(ctx(), "Spot"), other = nameFromCString(ctx(), "Other");
    EXPECT_EQ(sep(separation(nm(SN_Red)), {255}, nm(SN_Gray), 4, &st), 76);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(sep(separation(nm(SN_Red)), {255}, nm(SN_Magenta), 4, &st), 0);
    EXPECT_EQ(sep(separation(nm(SN_Red)), {255}, nm(SN_Cyan), 4, &st), 255);
    sep(separation(nm(SN_Gray)), {100}, nm(SN_Gray), 2, &st);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(sep(separation(nm(SN_Black)), {100}, nm(SN_Gray), 2, &st), 155);
    EXPECT_EQ(sep(device(1), {100}, nm(SN_Cyan), 4, &st), 255);
    EXPECT_EQ(sep(device(3), {255, 0, 0}, nm(SN_Gray), 2, &st), 77);
    EXPECT_EQ(sep(device(4), {0, 0, 0, 0}, nm(SN_Gray), 2, &st), 255);
    EXPECT_EQ(sep(device(4), {0, 0, 0, 255}, nm(SN_Gray), 2, &st), 1);
    EXPECT_EQ(sep(device(4), {100, 0, 0, 50}, nm(SN_Red), 4, &st), 105);
    sep(device(4), {1, 2, 3, 4}, nm(SN_All), 4, &st);
    EXPECT_EQ(st, -1);
    sep(device(3), {1, 2, 3}, nm(SN_All), 4, &st);
    EXPECT_EQ(st, -1);
    // Spot colourants.
    EXPECT_EQ(sep(separation(spot), {40}, spot, 16, &st), 215);
    EXPECT_EQ(sep(separation(spot), {40}, other, 16, &st), 255);
    EXPECT_EQ(st, 0);
    std::vector<VmValue> names = {nm(SN_Cyan), spot};
    EXPECT_EQ(sep(deviceN(names), {10, 40}, spot, 16, &st), 215);
    EXPECT_EQ(sep(deviceN(names), {10, 40}, other, 16, &st), 255);
    EXPECT_EQ(st, 0);
    overprint(true);
    sep(deviceN(names), {10, 40}, other, 16, &st);
    EXPECT_EQ(st, -1);
    sep(separation(spot), {40}, other, 16, &st);
    EXPECT_EQ(st, -1);
    overprint(false);
    // Through tables: the DeviceN spot through entry 24, a gray colour for Cyan through Ct[255] off model 4.
    Tables t(2);
    t.set(24, curve(3, 7));
    t.set(16, curve(5, 9));
    gs->params = t.block();
    EXPECT_EQ(sep(deviceN(names), {10, 40}, spot, 16, &st), t.at(24, 215));
    EXPECT_EQ(sep(device(1), {100}, nm(SN_Cyan), 2, &st), t.at(16, 255));
    EXPECT_EQ(sep(device(1), {100}, nm(SN_Cyan), 4, &st), 255);
}

// A Separation colour asked for a process separation, every cell of the rule
// table (the colour's colourant by the wanted separation), tint 100: tint
// 155, blank 255, gray 255 - round(100 f), undercolour removal through
// UCR[0] = 100 (u = -56) 99, black through BG[0] = 20 235, and its own
// separation the samples as they are (status 1).
TEST_F(ConverterTest, SeparationRuleTableCellByCell) {
    const int names[9] = {SN_Red, SN_Green, SN_Blue, SN_Gray, SN_Cyan, SN_Magenta, SN_Yellow, SN_Black, SN_All};
    const char* const rows[9] = {"-ttg-uuk", "t-tgu-uk", "tt-guu-k", "---o---k", "t--gt---",
                                 "-t-g-t--", "--tg--t-", "tttt---t", "tttttttt"};
    const double factor[9] = {0.701, 0.413, 0.886, 0, 0.299, 0.587, 0.114, 0, 0};
    Table ucr{}, bg{};
    ucr[0] = 100;
    bg[0] = 20;
    Tables t(0);
    t.set(21, ucr);
    t.set(20, bg);
    gs->params = t.block();
    for (int e = 0; e < 9; ++e) {
        for (int P = 0; P < 8; ++P) {
            SCOPED_TRACE(std::to_string(e) + " " + std::to_string(P));
            const ColourRecord c = separation(nm(names[e]));
            const uint8_t sample = 100;
            uint8_t out = 0x77;
            int32_t status = 9;
            EXPECT_EQ(renderSamplesToSeparation(ctx(), &status, &sample, &c, 1, &out, nm(names[P]), 4, 8), 0);
            switch (rows[e][P]) {
                case 't': EXPECT_EQ(out, 155); break;
                case '-': EXPECT_EQ(out, 255); break;
                case 'g': EXPECT_EQ(out, 255 - int(100 * factor[e] + 0.5)); break;
                case 'u': EXPECT_EQ(out, 99); break;
                case 'k': EXPECT_EQ(out, 235); break;
                case 'o': EXPECT_EQ(out, 0x77); break;
            }
            EXPECT_EQ(status, rows[e][P] == 'o' ? 1 : 0);
        }
    }
}

// Runs of Separation colours of every process colourant, "All" and a spot,
// and of DeviceN colours (one not reordered, one of three, one reordered into
// RGB) through the three packers, with and without tables, at 8 and 16 bits,
// in another channel order, against the formulas evaluated here.
TEST_F(ConverterTest, SeparationAndDeviceNRunsAgainstTheFormulas) {
    Tables tables(4);
    for (int i = 12; i <= 20; ++i) tables.set(i, curve(2 * i + 3, i * 7));
    tables.set(21, curve(5, 60));
    for (int i = 23; i <= 26; ++i) tables.set(i, curve(i - 12, i));
    const int8_t order[4] = {2, 0, 3, 1};
    const int n = 17;
    const VmValue spot = nameFromCString(ctx(), "Spot");
    const int names[7] = {SN_Red, SN_Green, SN_Blue, SN_Gray, SN_Cyan, SN_Magenta, SN_Yellow};
    std::vector<VmValue> sepNames = {nm(SN_All), spot, nm(SN_Black)};
    for (int k : names) sepNames.push_back(nm(k));
    std::vector<VmValue> fourNames = {nm(SN_Cyan), spot, nm(SN_Black), nm(SN_Red)};
    std::vector<VmValue> threeNames = {nm(SN_Blue), nm(SN_Red), nm(SN_Green)};
    std::vector<VmValue> twoNames = {nm(SN_Green), nm(SN_Blue)};
    auto clamp = [](int v) { return std::clamp(v, 0, 255); };
    auto max0 = [](int v) { return std::max(v, 0); };
    for (bool withTables : {false, true}) {
        const Tables& T = withTables ? tables : none;
        gs->params = withTables ? tables.block() : none.block();
        auto t = [&](int i, int v) { return T.at(i, v); };
        for (int bits : {8, 16}) {
            // Every colour: its record, its components, and the rule giving
            // channel bytes from the bytes of one pass (b[k]: component k).
            struct Colour {
                std::string name;
                ColourRecord record;
                int components;
            };
            std::vector<Colour> colours;
            for (VmValue v : sepNames) colours.push_back({"separation", separation(v), 1});
            colours.push_back({"devicen of four", deviceN(fourNames), 4});
            colours.push_back({"devicen of three", deviceN(threeNames), 3});
            colours.push_back({"devicen of two", deviceN(twoNames), 2});
            for (size_t ci = 0; ci < colours.size(); ++ci) {
                const Colour& colour = colours[ci];
                const int p = colour.components == 1 ? devProcessColourantIndex(ctx(), colour.record.colorantName) : -9;
                std::vector<uint16_t> whole(size_t(n) * colour.components);
                for (size_t i = 0; i < whole.size(); ++i)
                    whole[i] = uint16_t((i * 48271u + ci * 977u + 11u) * 2654435761u >> 13);
                std::vector<uint8_t> in;
                for (uint16_t v : whole) {
                    if (bits == 8)
                        in.push_back(uint8_t(v >> 8));
                    else
                        in.push_back(uint8_t(v)), in.push_back(uint8_t(v >> 8));
                }
                auto byte = [&](int i, int k, int b) {
                    const int v = whole[size_t(i * colour.components + k)];
                    return bits == 8 || b == 0 ? v >> 8 : v & 0xff;
                };
                using Px = std::array<int, 4>;
                // CMYK channels of one pass.
                auto cmyk = [&](int i, int b) -> Px {
                    Px o{t(16, 255), t(17, 255), t(18, 255), t(19, 255)};
                    if (ci == colours.size() - 3) {  // Cyan, spot, Black, Red
                        o[0] = t(23, 255 - byte(i, 0, b));
                        o[3] = t(25, 255 - byte(i, 2, b));
                        return o;
                    }
                    if (colour.components != 1) {  // Red, Green, Blue colourants paint nothing
                        return o;
                    }
                    const int v = byte(i, 0, b), q = p == 3 ? 7 : p;
                    if (q == -2)
                        for (int ch = 0; ch < 4; ++ch) o[size_t(ch)] = t(16 + ch, 255 - v);
                    if (q >= 0 && q <= 2)
                        for (int ch = 0; ch < 4; ++ch) o[size_t(ch)] = 255 - t(16 + ch, ch == q || ch == 3 ? 0 : v);
                    if (q >= 4) o[size_t(q - 4)] = t(12 + q, 255 - v);
                    return o;
                };
                // RGB of one pass, as an RGB colour (after reordering) or as the colour itself.
                auto rgb = [&](int i, int b) -> Px {
                    Px o{t(12, 255), t(13, 255), t(14, 255), 255};
                    if (ci == colours.size() - 1) return {t(12, 0), t(13, byte(i, 0, b)), t(14, byte(i, 1, b)), 255};
                    if (ci == colours.size() - 2) return {t(24, byte(i, 1, b)), t(25, byte(i, 2, b)), t(23, byte(i, 0, b)), 255};
                    if (ci == colours.size() - 3) {
                        o[0] = t(26, byte(i, 3, b));
                        return o;
                    }
                    const int v = byte(i, 0, b);
                    if (p == -2 || p == 3 || p == 7)
                        for (int ch = 0; ch < 3; ++ch) o[size_t(ch)] = t(12 + ch, 255 - v);
                    if (p >= 0 && p <= 2)
                        for (int ch = 0; ch < 3; ++ch) o[size_t(ch)] = t(12 + ch, ch == p ? 255 : 255 - v);
                    if (p >= 4 && p <= 6) o[size_t(p - 4)] = t(12 + p - 4, 255 - v);
                    return o;
                };
                // CMY of one pass; wholeValue: the 16-bit value of a channel where the
                // rule takes whole values (-1: none).
                auto cmy = [&](int i, int b) -> Px {
                    Px o{t(16, 255), t(17, 255), t(18, 255), 255};
                    if (ci == colours.size() - 1) return {0, byte(i, 0, b), byte(i, 1, b), 255};
                    if (ci == colours.size() - 2) return {255 - byte(i, 1, b), 255 - byte(i, 2, b), 255 - byte(i, 0, b), 255};
                    if (ci == colours.size() - 3) {
                        o[0] = 255 - byte(i, 3, b);
                        return o;
                    }
                    const int v = byte(i, 0, b);
                    if (p == -2)
                        for (int ch = 0; ch < 3; ++ch) o[size_t(ch)] = t(16 + ch, 255 - v);
                    if (p >= 0 && p <= 2) {
                        const int kk = t(19, 255 - t(20, 0));
                        const int u = T.has(21) ? 2 * T.at(21, 0) - 1 : 255;
                        for (int ch = 0; ch < 3; ++ch) o[size_t(ch)] = max0(kk - 255 + t(16 + ch, clamp(ch == p ? u : u - v)));
                    }
                    if (p == 3 || p == 7)
                        for (int ch = 0; ch < 3; ++ch) o[size_t(ch)] = max0(t(16 + ch, 255) - 255 + t(19, 255 - v));
                    if (p >= 4 && p <= 6) {
                        const int kk = t(19, 255);
                        for (int ch = 0; ch < 3; ++ch) o[size_t(ch)] = max0(t(16 + ch, 255) - 255 + kk);
                        o[size_t(p - 4)] = max0(kk - 255 + t(12 + p, 255 - v));
                    }
                    return o;
                };
                auto cmyWhole = [&](int i, int ch) -> int {
                    if (bits != 16 || colour.components != 1) return -1;
                    if (p == 3 || p == 7) {
                        const int g = t(19, 255 - byte(i, 0, 0)) << 8 | t(19, 255 - byte(i, 0, 1));
                        return max0(t(16 + ch, 255) * 257 - 65535 + g);
                    }
                    if (p >= 4 && p <= 6) {
                        const int kk = t(19, 255);
                        if (ch != p - 4) return max0(t(16 + ch, 255) - 255 + kk) * 257;
                        const int hi = kk - 255 + t(12 + p, 255 - byte(i, 0, 0)), lo = kk - 255 + t(12 + p, 255 - byte(i, 0, 1));
                        return hi < 0 || lo < 0 ? 0 : hi << 8 | lo;
                    }
                    return -1;
                };
                const struct {
                    const char* name;
                    Converter f;
                    std::function<Px(int, int)> rule;
                } packers[] = {{"cmyk", renderSamplesToCMYK, cmyk}, {"rgb", renderSamplesToRGB, rgb}, {"cmy", renderSamplesToCMY, cmy}};
                for (const auto& packer : packers) {
                    SCOPED_TRACE(testing::Message() << packer.name << " " << colour.name << " " << ci << " bits " << bits
                                                    << " tables " << withTables);
                    std::vector<uint8_t> out(size_t(n) * (bits / 2), 0x77);
                    uint64_t m = 0;
                    ASSERT_EQ(packer.f(ctx(), in.data(), &colour.record, n, out.data(), order, &m, bits), 0);
                    for (int i = 0; i < n; ++i) {
                        const Px hi = packer.rule(i, 0), lo = bits == 16 ? packer.rule(i, 1) : hi;
                        for (int ch = 0; ch < 4; ++ch) {
                            int want = bits == 8 ? hi[size_t(ch)] : (hi[size_t(ch)] & 0xff) << 8 | (lo[size_t(ch)] & 0xff);
                            if (packer.f == renderSamplesToCMY && ch < 3 && cmyWhole(i, ch) >= 0) want = cmyWhole(i, ch);
                            const size_t at = bits == 8 ? size_t(i) * 4 + size_t(order[ch]) : size_t(i) * 8 + 2 * size_t(order[ch]);
                            const int got = bits == 8 ? out[at] : out[at] | out[at + 1] << 8;
                            ASSERT_EQ(got, want) << "pixel " << i << " channel " << ch;
                        }
                    }
                }
            }
        }
    }
}

// Runs of RGB and CMYK samples asked for every process separation and a spot
// one, under the CMYK and the CMY model, with and without tables, at 8 and 16
// bits, against the formulas evaluated here: each byte alone (maxima on whole
// values), but for the CMY model's RGB-to-Red, Green or Blue separations,
// whose product is taken on the two bytes joined.
TEST_F(ConverterTest, SeparationsOfRgbAndCmykRunsAgainstTheFormulas) {
    Tables tables(0);
    for (int i = 12; i <= 20; ++i) tables.set(i, curve(2 * i + 1, i * 13));
    tables.set(21, curve(3, 90));
    const VmValue wantedNames[9] = {nm(SN_Red),     nm(SN_Green),  nm(SN_Blue),  nm(SN_Gray),
                                    nm(SN_Cyan),    nm(SN_Magenta), nm(SN_Yellow), nm(SN_Black),
                                    nameFromCString(ctx(), "Spot")};
    const int index[9] = {0, 1, 2, 3, 4, 5, 6, 7, -1};
    const int n = 29;
    auto clamp = [](int v) { return std::clamp(v, 0, 255); };
    for (bool withTables : {false, true}) {
        const Tables& T = withTables ? tables : none;
        gs->params = withTables ? tables.block() : none.block();
        // The table of entry i applied to v (identity when absent or when i < 12).
        auto at = [&](int i, int v) { return i < 12 ? v : T.at(i, v); };
        for (int components : {3, 4}) {
            std::vector<uint16_t> whole(size_t(n) * components);
            for (size_t i = 0; i < whole.size(); ++i) whole[i] = uint16_t((i * 7919u + 131u) * 2246822519u >> 15);
            for (int bits : {8, 16}) {
                std::vector<uint8_t> s;
                for (uint16_t v : whole) {
                    if (bits == 8)
                        s.push_back(uint8_t(v >> 8));
                    else
                        s.push_back(uint8_t(v)), s.push_back(uint8_t(v >> 8));
                }
                auto value = [&](int i, int k) { return bits == 8 ? whole[size_t(i * components + k)] >> 8 : whole[size_t(i * components + k)]; };
                auto byte = [&](int i, int k, int b) {
                    const int v = whole[size_t(i * components + k)];
                    return bits == 8 || b == 0 ? v >> 8 : v & 0xff;
                };
                const ColourRecord c = device(components);
                for (int model : {4, 8}) {
                    for (int w = 0; w < 9; ++w) {
                        const int P = index[w], t = P >= 0 ? 12 + P : 0;
                        SCOPED_TRACE(testing::Message() << "tables " << withTables << " components " << components
                                                        << " bits " << bits << " model " << model << " P " << P);
                        // Byte b of the separation of pixel i.
                        auto rule = [&](int i, int b) {
                            if (components == 3) {
                                int m = 0;
                                for (int k = 1; k < 3; ++k)
                                    if (value(i, k) > value(i, m)) m = k;
                                const int mb = byte(i, m, b);
                                const int u = T.has(21) ? 2 * T.at(21, 255 - mb) - 256 : 255 - mb;
                                const int black = T.has(20) ? 255 - T.at(20, 255 - mb) : mb;
                                if (P >= 0 && P <= 2 && model == 8)
                                    return ((T.at(19, black) + 1) * at(t, clamp(byte(i, P, b) + u)) + 128) >> 8;
                                if (P >= 0 && P <= 2) return at(t, byte(i, P, b));
                                if (P >= 4 && P <= 6) return at(t, clamp(byte(i, P - 4, b) + u));
                                if (P == 7) return at(t, black);
                                return at(t, (77 * byte(i, 0, b) + 150 * byte(i, 1, b) + 29 * byte(i, 2, b) + 128) >> 8);
                            }
                            const int K = byte(i, 3, b);
                            if (P >= 0 && P <= 2 && model == 8)
                                return ((T.at(19, 255 - K) + 1) * T.at(16 + P, 255 - byte(i, P, b)) + 128) >> 8;
                            if (P >= 0 && P <= 2) return at(t, std::max(0, 255 - byte(i, P, b) - K));
                            if (P >= 4) return at(t, 255 - byte(i, P - 4, b));
                            const int g =
                                std::max(0, 255 - ((77 * byte(i, 0, b) + 150 * byte(i, 1, b) + 29 * byte(i, 2, b) + 128) >> 8));
                            return at(t, ((256 - K) * g + 128) >> 8);
                        };
                        std::vector<uint8_t> out(size_t(n) * (bits / 8), 0x77);
                        int32_t status = 9;
                        ASSERT_EQ(renderSamplesToSeparation(ctx(), &status, s.data(), &c, n, out.data(), wantedNames[w],
                                                            model, bits), 0);
                        ASSERT_EQ(status, 0);
                        for (int i = 0; i < n; ++i) {
                            int want = rule(i, 0);
                            if (bits == 16 && components == 3 && P >= 0 && P <= 2 && model == 8) {
                                // c and k each of the two bytes' rules, their product on 16 bits.
                                int m = 0;
                                for (int k = 1; k < 3; ++k)
                                    if (value(i, k) > value(i, m)) m = k;
                                int c16 = 0, k16 = 0;
                                for (int b = 0; b < 2; ++b) {
                                    const int mb = byte(i, m, b);
                                    const int u = T.has(21) ? 2 * T.at(21, 255 - mb) - 256 : 255 - mb;
                                    c16 = c16 << 8 | at(t, clamp(byte(i, P, b) + u));
                                    k16 = k16 << 8 | T.at(19, T.has(20) ? 255 - T.at(20, 255 - mb) : mb);
                                }
                                want = int((int64_t(k16 + 1) * c16 + 128) >> 16);
                            } else if (bits == 16) {
                                want = (want & 0xff) << 8 | (rule(i, 1) & 0xff);
                            }
                            const int got = bits == 8 ? out[size_t(i)] : out[2 * size_t(i)] | out[2 * size_t(i) + 1] << 8;
                            ASSERT_EQ(got, want) << "pixel " << i;
                        }
                    }
                }
            }
        }
    }
    // A Separation "All" asked for a spot separation lays its tint through entry 22.
    gs->params = none.block();
    const ColourRecord all = separation(nm(SN_All));
    const uint8_t tint[2] = {40, 200};
    uint8_t out[2] = {0x77, 0x77};
    int32_t status = 9;
    ASSERT_EQ(renderSamplesToSeparation(ctx(), &status, tint, &all, 2, out, wantedNames[8], 16, 8), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out[0], 215);
    EXPECT_EQ(out[1], 55);
    Tables own(0);
    own.set(22, curve(3, 7));
    gs->params = own.block();
    ASSERT_EQ(renderSamplesToSeparation(ctx(), &status, tint, &all, 2, out, wantedNames[8], 16, 8), 0);
    EXPECT_EQ(out[0], own.at(22, 215));
    EXPECT_EQ(out[1], own.at(22, 55));
}

TEST_F(ConverterTest, ReorderingRefusalsAndNoMemory) {
    std::vector<VmValue> green = {nm(SN_Green)};
    const ColourRecord c = deviceN(green);
    uint8_t s[2] = {9, 10};
    uint8_t out[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint64_t m;
    for (Converter f : {renderSamplesToRGB, renderSamplesToCMY}) {
        gRasterFailAfter = 0;
        EXPECT_EQ(f(ctx(), s, &c, 2, out, nullptr, &m, 8), E_VMerror);
        gRasterFailAfter = -1;
        const uint8_t untouched[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(0, std::memcmp(out, untouched, 8));
    }
    // A colourant outside the model, or as many colourants as the model: left as they are.
    void* p = s;
    std::vector<VmValue> cyan = {nm(SN_Cyan)};
    const ColourRecord notModel = deviceN(cyan);
    EXPECT_EQ(renderReorderDeviceNSamples(ctx(), &p, &notModel, 1, 8, 3), 0);
    EXPECT_EQ(p, static_cast<void*>(s));
    std::vector<VmValue> four = {nm(SN_Red), nm(SN_Green), nm(SN_Blue), nm(SN_Cyan)};
    const ColourRecord wide = deviceN(four);
    EXPECT_EQ(renderReorderDeviceNSamples(ctx(), &p, &wide, 1, 8, 3), 0);
    EXPECT_EQ(p, static_cast<void*>(s));
    // 16-bit samples of one Black colourant into a CMYK run: two bytes at position 3.
    std::vector<VmValue> black = {nm(SN_Black)};
    const ColourRecord k = deviceN(black);
    uint8_t s16[2] = {0x34, 0x12};
    p = s16;
    ASSERT_EQ(renderReorderDeviceNSamples(ctx(), &p, &k, 1, 16, 4), 1);
    const uint8_t want[8] = {0, 0, 0, 0, 0, 0, 0x34, 0x12};
    EXPECT_EQ(0, std::memcmp(p, want, 8));
    memFree(ctx(), p);
}

}  // namespace
