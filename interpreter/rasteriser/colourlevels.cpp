// What the current colour means for a band: the level of a separation, the
// pixel of a pixel band, the index of a palette band. The overprint rules live
// here: colours that leave colourants untouched, no-ink, black overprint, and
// colourants the device may or may not render.
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "colour.h"
#include "devices.h"
#include "kplplatform.h"
#include "rasterprivate.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

// White, the level without ink, is 0xfffe rather than 0xffff, because 0xffff is reserved to mean
// that the colourant keeps what the band already holds. Tests written as >= kWhite therefore
// accept both as "no ink", and level 0 is full ink.
constexpr uint16_t kWhite = 0xfffe, kUntouched = 0xffff;
constexpr uint32_t kNoInkSwitch = 0x80;  // rendering switch: overprinting no ink paints nothing
// The bits of a family word that name the family: components, CIE, Separation, Indexed, DeviceN, Pattern.
constexpr uint32_t kFamilyKind = 0xfff;

// A DeviceN colour whose names take part in colourant lookup (the record can exclude them).
bool deviceNNamesTakePart(const ColourRecord& c) {
    return (c.family & FAM_DEVICEN) && !c.someColorantMissing;
}

// The colour's separation name: a name, VM_NULL for DeviceN, VM_EMPTY for a colour that is no Separation.
VmValue separationOf(const ColourRecord& c) {
    // DeviceN is tested first, so it wins if a family word carries both bits.
    if (c.family & FAM_DEVICEN) return VM_NULL;
    if ((c.family & FAM_SEPARATION) && vmIsName(c.colorantName)) return c.colorantName;
    return VM_EMPTY;
}

bool isSys(VmContext* ctx, VmValue name, int index) { return name == nameSystem(ctx, index); }

bool colourHasNoInk(const ColourRecord& c) {
    const uint32_t f = c.family;
    if (f & FAM_DEVICEN) {
        // A DeviceN colour without a tint array counts as having ink, while one with no colourants
        // at all counts as having none.
        for (int i = 0; i < c.colorantCount; ++i)
            if (!c.tints16 || c.tints16[i] < kWhite) return false;
        return true;
    }
    if (f & FAM_SEPARATION) return c.separationValue >= kWhite;
    // The family's flag bits (overprinted channels and the like) do not make it another family.
    const uint32_t kind = f & kFamilyKind;
    // The component count is used only when no other kind bit is set; otherwise n is 0 and the
    // colour is reported as having ink.
    const int n = (kind & ~uint32_t(FAM_COUNT)) ? 0 : int(kind & FAM_COUNT);
    if (n != 1 && n != 3 && n != 4) return false;
    for (int i = 0; i < n; ++i)
        if (c.familyValues[i] < kWhite) return false;
    return true;
}

// Overprint is in force when its paint flag is set, except when the no-ink switch is on and the
// colour has no ink. In that case the colour is painted as if overprint were off, so its white
// does reach the band.
bool fillOverprint(VmContext* ctx, const ColourRecord& c) {
    const bool op = (rasterPaintFlags(ctx) & PF_OVERPRINT) != 0;
    return op && !((ctx->g->renderSwitches & kNoInkSwitch) && colourHasNoInk(c));
}

// Pure black with the black-overprint flag leaves the other process colourants alone.
bool blackOnly(VmContext* ctx, const ColourRecord& c, int a) {
    // Indices 4 to 6 are the process colourants beside black at index 7. The answer is true only
    // for one of those three, and only when their own levels are all without ink and black is
    // exactly 0, which is solid.
    const uint16_t* L = c.deviceValues;
    return (rasterPaintFlags(ctx) & PF_BLACKOP) && a >= 4 && a <= 6 && L[4] >= kWhite && L[5] >= kWhite &&
           L[6] >= kWhite && L[7] == 0;
}

}  // namespace

// Looks a colourant up in the level table of the graphics state, from the most specific name to
// the least: its own name, its partner in the other process set, All, then Default. A missing or
// empty table, or no match, gives white.
uint16_t colourTintTableLevel(VmContext* ctx, VmValue n) {
    const ColourantLevelTable* t = gsCurrent(ctx)->colourantLevelTable;
    if (!t || t->count <= 0 || !t->names || !t->levels) return kWhite;
    auto find = [&](VmValue name, uint16_t* out) {
        for (int32_t i = 0; i < t->count; ++i)
            if (t->names[i] == name) {
                *out = t->levels[i];
                return true;
            }
        return false;
    };
    uint16_t level;
    if (find(n, &level)) return level;
    const int p = devProcessColourantIndex(ctx, n);
    // Flipping bit 2 pairs indices 0 to 3 with 4 to 7, so a colourant at index 5 also accepts the
    // entry of the one at index 1, and the reverse.
    if (p >= 0 && p <= 7 && find(nameSystem(ctx, kColourProcessNames[p ^ 4]), &level)) return level;
    if (find(nameSystem(ctx, SN_All), &level)) return level;
    if (find(nameSystem(ctx, SN_Default), &level)) return level;
    return kWhite;
}

// Tells whether a DeviceN colour names the whole of one process set, red-green-blue or
// cyan-magenta-yellow-black, while the device has none of that set's colourants. Further names and
// duplicates do not matter, but a single colourant the device does have rules that set out.
// colourSeparationLevel then reads the converted device values instead of the tints.
int colourDeviceNIsProcessSet(VmContext* ctx, const ColourRecord* c) {
    if (!(c->family & FAM_DEVICEN) || !c->names) return 0;
    auto test = [&](const int* set, int count) {
        for (int k = 0; k < count; ++k) {
            const VmValue want = nameSystem(ctx, set[k]);
            bool present = false;
            for (int i = 0; i < c->colorantCount; ++i) present = present || c->names[i] == want;
            if (!present) return false;
        }
        for (int k = 0; k < count; ++k)
            if (colourDeviceHasColorant(ctx, nameSystem(ctx, set[k]), c->family)) return false;
        return true;
    };
    static const int rgb[3] = {SN_Red, SN_Green, SN_Blue};
    static const int cmyk[4] = {SN_Cyan, SN_Magenta, SN_Yellow, SN_Black};
    return test(rgb, 3) || test(cmyk, 4);
}

// Gives the level that the current colour puts on colourant n, whose process index is a, negative
// when it has none. The result is a level up to 0xfffe or 0xffff for "leave the plate alone",
// which callers must test before scaling it. The order of the tests matters: None and All are
// settled first, then colours without a separation name, then DeviceN, then a single Separation.
uint16_t colourSeparationLevel(VmContext* ctx, int a, VmValue n) {
    const ColourRecord& c = gsCurrent(ctx)->colour;
    const VmValue s = separationOf(c);
    const uint16_t* L = c.deviceValues;
    const uint16_t T = c.separationValue;
    if (s != VM_EMPTY && s != VM_NULL) {
        if (isSys(ctx, s, SN_None)) return kUntouched;
        if (isSys(ctx, s, SN_All)) return T;
    }
    if (s == VM_EMPTY) return colourTintTableLevel(ctx, n);
    const bool op = fillOverprint(ctx, c);
    const bool B = blackOnly(ctx, c, a);
    // The fallback for a colourant that the colour does not mention: overprint or pure black
    // leaves it alone, otherwise it is painted with its table level, which is white when there is
    // no table.
    auto finalRule = [&]() -> uint16_t {
        if (op || B) return kUntouched;
        return colourTintTableLevel(ctx, n);
    };
    if (s == VM_NULL) {
        if (deviceNNamesTakePart(c)) {
            // The first matching name wins if names repeat. The tint is returned as stored, so
            // 0xffff in the array also means untouched.
            for (int i = 0; c.names && c.tints16 && i < c.colorantCount; ++i)
                if (c.names[i] == n) return c.tints16[i];
            if (a >= 0 && a <= 7 && colourDeviceNIsProcessSet(ctx, &c)) return L[a];
            return finalRule();
        }
        // These names are excluded from the lookup, so process plates take the converted device
        // values, and a plate without a process index follows the fallback.
        if (a < 0) return finalRule();
        if (B) return kUntouched;
        return a <= 7 ? L[a] : kUntouched;
    }
    if (s == n) return T;
    // The device lacks this separation, so its process plates carry the colour through the
    // converted values. If the device has it, the other plates follow the fallback instead.
    if (a >= 0 && a <= 7 && !colourDeviceHasColorant(ctx, s, c.family)) return L[a];
    return finalRule();
}

uint16_t renderBandColourLevel(VmContext* ctx, const BandBuffer* band) {
    // The stored byte is read as signed, so 0xff becomes -1, which the level rules treat as a
    // colourant without a process index.
    return colourSeparationLevel(ctx, int(int8_t(band->colourantIndex[0])), band->colourantName);
}

namespace {

// The decisions of both pixel widths: channel values by pixel position, and the
// positions written (write) and combined through the paint mode (lanes), as
// four-bit sets. Deep: full 16-bit channels, else high bytes.
template <bool Deep>
int colourPixel(VmContext* ctx, const BandBuffer* band, uint16_t v[4], uint32_t* write, uint32_t* lanes) {
    // Returns -1 when the colour paints nothing on this band, and then v, write and lanes must not
    // be used. In both sets bit p stands for position p of the pixel, not for channel p;
    // componentOf translates from one to the other.
    const ColourRecord& c = gsCurrent(ctx)->colour;
    const VmValue s = separationOf(c);
    const bool named = s != VM_EMPTY && s != VM_NULL;
    if (named && isSys(ctx, s, SN_None)) return -1;
    const uint16_t* L = c.deviceValues;
    const uint16_t T = c.separationValue;
    const bool op = fillOverprint(ctx, c);
    const bool combine = rasterCombining(ctx);
    constexpr uint16_t kFull = Deep ? 0xffff : 0xff;
    auto level = [](uint16_t x) { return uint16_t(Deep ? x : x >> 8); };
    // A tint that leaves its colourant untouched still has a value: white.
    auto tint = [&](uint16_t t) { return level(t == kUntouched ? kWhite : t); };
    // Unless a rule below narrows this, all four positions are written and none goes through the
    // paint mode.
    uint32_t wm = 15, lm = 0;
    for (int i = 0; i < 4; ++i) v[i] = 0;
    const int processOfS = named ? devProcessColourantIndex(ctx, s) : -1;
    // A colourant that is no process colourant ("All" is not one of these).
    const bool sRendered = named && processOfS == -1 && colourDeviceHasColorant(ctx, s, c.family);
    const uint8_t* pos = band->componentOf;
    auto bit = [&](int ch) { return 1u << (pos[ch] & 3); };
    // Three-component bands hold additive values, so the tints of named colourants are inverted
    // below. The remaining case, every other band, uses the four channels at process indices 4 to
    // 7.
    if (band->flags & BR_THREE) {
        // A DeviceN colour the band cannot paint as it stands arrives in its alternate's values.
        if (deviceNNamesTakePart(c) && c.names && c.tints16) {
            uint32_t bits = 0;
            for (int i = 0; i < c.colorantCount; ++i) {
                const int p = devProcessColourantIndex(ctx, c.names[i]);
                // Only names with process index 0 to 2 have a channel here. The others add neither
                // a value nor a write bit, and a channel that no name reaches stays 0.
                if (p < 0 || p > 2) continue;
                const uint16_t t = c.tints16[i];
                if (t != kUntouched) bits |= bit(p);
                // Tints count down from white to full ink while the channel counts up with ink. In
                // 16 bits the result is 0xfffe - t, so tint 0 gives 0xfffe and tint 0xfffe gives
                // 0; in 8 bits tint 0 gives 255.
                v[pos[p] & 3] = Deep ? uint16_t(t == kUntouched ? kWhite : uint16_t(~(t + 1))) : uint16_t(255 - (t >> 8));
            }
            wm = op ? bits : 15;
            v[3] = kFull;
        } else if (s == VM_EMPTY || sRendered) {
            // The device has a colourant of its own for this separation, so under overprint the
            // band's red, green and blue stay as they are and nothing is painted.
            if (op && named) return -1;
            v[pos[0] & 3] = level(colourTintTableLevel(ctx, nameSystem(ctx, SN_Red)));
            v[pos[1] & 3] = level(colourTintTableLevel(ctx, nameSystem(ctx, SN_Green)));
            v[pos[2] & 3] = level(colourTintTableLevel(ctx, nameSystem(ctx, SN_Blue)));
            v[3] = 0;
        } else if (named && isSys(ctx, s, SN_All)) {
            for (int i = 0; i < 4; ++i) v[i] = level(T);
        } else if (named && processOfS >= 0 && processOfS <= 2) {
            // A separation of red, green or blue keeps its own channel full and lowers the other
            // two to the tint. In 8 bits red with T = 0 gives 255, 0, 0, with T = 0x8000 it gives
            // 255, 128, 128, and with white all three are 255.
            for (int i = 0; i < 3; ++i) v[i] = level(T);
            v[3] = kFull;
            v[pos[processOfS] & 3] = kFull;
        } else {
            for (int k = 0; k < 3; ++k) v[pos[k] & 3] = level(L[k]);
            v[3] = kFull;
        }
    } else {
        bool marks = false;
        for (int ch = 0; ch < 4; ++ch) {
            // Four family bits starting at 0x100000 mark channels, so channel 2 is 0x400000. When
            // combining is on, marked channels go through the paint mode; marks also records that
            // at least one was set.
            if (c.family & (0x100000u << ch)) {
                marks = true;
                if (combine) lm |= bit(ch);
            }
        }
        // The levels for channels that the colour does not name, already placed by pixel position.
        // They come from the tint table, so they are white when there is no table.
        uint16_t base[4] = {0, 0, 0, 0};
        if (s == VM_EMPTY || (c.family & (FAM_SEPARATION | FAM_DEVICEN))) {
            static const int names[4] = {SN_Cyan, SN_Magenta, SN_Yellow, SN_Black};
            for (int ch = 0; ch < 4; ++ch)
                base[pos[ch] & 3] = level(colourTintTableLevel(ctx, nameSystem(ctx, names[ch])));
        }
        // A DeviceN colour the band cannot paint as it stands arrives in its alternate's values.
        if (deviceNNamesTakePart(c) && c.names && c.tints16) {
            std::memcpy(v, base, sizeof base);
            uint32_t bits = 0;
            for (int i = 0; i < c.colorantCount; ++i) {
                const int p = devProcessColourantIndex(ctx, c.names[i]);
                // Names outside process indices 4 to 7 have no channel in this band and are passed
                // over.
                if (p < 4 || p > 7) continue;
                const uint16_t t = c.tints16[i];
                if (t != kUntouched) bits |= bit(p - 4);
                v[pos[p - 4] & 3] = tint(t);
            }
            // Under overprint only channels with a real tint are written; otherwise the unnamed
            // ones are written too, with their base levels.
            wm = op ? bits : 15;
        } else if (s == VM_EMPTY) {
            std::memcpy(v, base, sizeof base);
            // A process colour under overprint leaves the channels it does not paint.
            if (op && !combine)
                for (int ch = 0; ch < 4; ++ch)
                    if (L[4 + ch] == kUntouched) wm &= ~bit(ch);
        } else if (named && isSys(ctx, s, SN_All)) {
            for (int i = 0; i < 4; ++i) v[i] = level(T);
        } else if (named && processOfS >= 4 && processOfS <= 7) {
            std::memcpy(v, base, sizeof base);
            // The named channel takes the tint and the rest keep their base levels. When combining
            // with marks, the other three go through the paint mode: if own is 2, lm becomes 13.
            // Without that, overprint limits writing to the own channel.
            const uint32_t own = bit(processOfS - 4);
            v[pos[processOfS - 4] & 3] = level(T);
            if (combine && marks)
                lm = 15 & ~own;
            else if (op)
                wm = own;
        } else if (sRendered) {
            // A separating device paints the colourant on its own plate; a
            // composite one paints it here, through its alternate.
            if (op && (gsCurrent(ctx)->processModel & 16)) return -1;
            std::memcpy(v, base, sizeof base);
        } else {
            for (int ch = 0; ch < 4; ++ch) {
                // Other colours paint the converted device values, which start at index 4 for
                // these channels.
                v[pos[ch] & 3] = tint(L[4 + ch]);
                if (L[4 + ch] != kUntouched) continue;
                // A channel the colour leaves untouched.
                if (Deep) {
                    // In 16 bits an untouched channel is masked out only under overprint; without
                    // it the channel is written as white. In 8 bits, below, it is masked out
                    // whenever combining is off, whatever the overprint flag says.
                    if (combine && marks) lm |= bit(ch);
                    else if (op && !combine) wm &= ~bit(ch);
                } else if (!combine) {
                    wm &= ~bit(ch);
                }
            }
            // Pure black replaces the mask built by the loop, so only the black position is
            // written.
            if (blackOnly(ctx, c, 4)) wm = bit(3);
        }
    }
    *write = wm;
    *lanes = lm;
    return 1;
}

}  // namespace

int renderColourPixel32(VmContext* ctx, const BandBuffer* band, uint8_t pixel[4], uint32_t* writeMask,
                        uint32_t* laneMask) {
    // Each position bit widens to a whole byte of the mask, position 0 in the lowest byte: w = 5
    // gives 0x00ff00ff. When the colour paints nothing, -1 is returned before any output is
    // written.
    uint16_t v[4];
    uint32_t w, l;
    if (colourPixel<false>(ctx, band, v, &w, &l) < 0) return -1;
    *writeMask = *laneMask = 0;
    for (int p = 0; p < 4; ++p) {
        pixel[p] = uint8_t(v[p]);
        if (w & (1u << p)) *writeMask |= uint32_t(0xff) << (8 * p);
        if (l & (1u << p)) *laneMask |= uint32_t(0xff) << (8 * p);
    }
    return 1;
}

int renderColourPixel64(VmContext* ctx, const BandBuffer* band, uint16_t pixel[4], uint32_t writeMask[2],
                        uint32_t laneMask[2]) {
    uint16_t v[4];
    uint32_t w, l;
    if (colourPixel<true>(ctx, band, v, &w, &l) < 0) return -1;
    writeMask[0] = writeMask[1] = laneMask[0] = laneMask[1] = 0;
    for (int p = 0; p < 4; ++p) {
        pixel[p] = v[p];
        // Positions 0 and 1 share the first mask word and 2 and 3 the second, the even one in the
        // low half. Position 3 is therefore 0xffff0000 in word 1.
        const uint32_t lane = uint32_t(0xffff) << (16 * (p & 1));
        if (w & (1u << p)) writeMask[p >> 1] |= lane;
        if (l & (1u << p)) laneMask[p >> 1] |= lane;
    }
    return 1;
}

// Finds the colour in the band's table, adding it if it is new, and returns its entry number.
// Callers must accept -1, for a band without a table or a full table whose policy is 0. With
// policy 1 a full table answers 0, and with 2 or 3 it answers 65535.
int32_t renderPaletteIndex([[maybe_unused]] VmContext* ctx, BandBuffer* band, uint8_t c0, uint8_t c1, uint8_t c2,
                           uint8_t c3) {
    auto* t = reinterpret_cast<ColourIndexTable*>(band->shared);
    if (!t) return -1;
    if (t->count >= 65536) {
        const int policy = t->fullPolicy & 3;
        return policy == 0 ? -1 : policy == 1 ? 0 : 65535;
    }
    const uint8_t x = uint8_t(band->invertMask);
    // The low q bits of each component are dropped, so close colours share an entry. With q = 3,
    // both 0x80 and 0x87 are stored as 0x80. The fourth component counts only on four-component
    // bands.
    const int q = t->shift & 7;
    const uint32_t k0 = uint32_t(c0 ^ x) >> q, k1 = uint32_t(c1 ^ x) >> q, k2 = uint32_t(c2 ^ x) >> q;
    const uint32_t k3 = (band->flags & BR_FOUR) ? uint32_t(c3 ^ x) >> q : 0;
    // The lowest four bits of each shifted component form a bucket number from 0 to 65535, so
    // different colours can meet in one bucket and the full key must still be compared.
    const uint32_t bucket = (k3 & 15) << 12 | (k0 & 15) << 8 | (k1 & 15) << 4 | (k2 & 15);
    const uint8_t key[4] = {uint8_t(k0 << q), uint8_t(k1 << q), uint8_t(k2 << q), uint8_t(k3 << q)};
    // link addresses the pointer that leads to an entry, not the entry itself. When the search
    // fails it rests on the null at the chain's end, so storing there works for an empty bucket
    // too.
    ColourIndexEntry** link = &t->heads[bucket];
    for (; *link; link = &(*link)->next)
        if (std::memcmp((*link)->colour, key, 4) == 0) return int32_t(*link - t->entries);
    ColourIndexEntry* e = &t->entries[t->count];
    std::memcpy(e->colour, key, 4);
    e->next = nullptr;
    *link = e;
    return t->count++;
}

int32_t renderColourIndex16(VmContext* ctx, BandBuffer* band) {
    uint8_t px[4];
    uint32_t wm, lm;
    if (renderColourPixel32(ctx, band, px, &wm, &lm) < 0) return -1;
    auto* t = reinterpret_cast<ColourIndexTable*>(band->shared);
    if (!t) return -1;
    // With policy bit 16 set, a colour without a separation name does not go through the hash:
    // entry 0 is overwritten with it and index 0 returned. Pixels that already hold 0 then stand
    // for the new colour.
    if ((t->fullPolicy & 16) && separationOf(gsCurrent(ctx)->colour) == VM_EMPTY) {
        const uint8_t x = uint8_t(band->invertMask);
        for (int i = 0; i < 4; ++i) t->entries[0].colour[i] = uint8_t(px[i] ^ x);
        if (t->count == 0) t->count = 1;
        return 0;
    }
    return renderPaletteIndex(ctx, band, px[0], px[1], px[2], px[3]);
}

int renderPaletteCreate8(VmContext* ctx, BandBuffer* band, int32_t first, int32_t count) {
    if (band->bitsPerPixel != 8 || first < 0 || first > 255 || count < 8 || first + count > 256) return E_rangecheck;
    // n is the largest cube side that fits: 26 entries allow 2 because 27 are needed for 3, and
    // 256 allow 6, using 216. The minimum count of 8 is the cube of side 2.
    const int n = count <= 26 ? 2 : count <= 63 ? 3 : count <= 124 ? 4 : count <= 215 ? 5 : 6;
    auto* p = static_cast<CubePalette*>(rasterAlloc(ctx, sizeof(CubePalette), true));
    if (!p) return E_VMerror;
    p->refs = 1;
    // Component 0 varies fastest, then component 2, then component 1. For n = 6 the strides are 1,
    // 6 and 36.
    p->strides[0] = 1;
    p->strides[1] = n * n;
    p->strides[2] = n;
    auto nearest = [](double v) { return int(v < 0 ? v - 0.5 : v + 0.5); };
    int L[6];
    for (int k = 0; k < n; ++k) L[k] = nearest(k * 255.0 / (n - 1));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < n; ++k) {
                const int e = first + i * n * n + j * n + k;
                p->colours[0][e] = uint8_t(L[k]);
                p->colours[1][e] = uint8_t(L[i]);
                p->colours[2][e] = uint8_t(L[j]);
            }
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v) {
            // u is the first cube level not below v. The low byte of the result is that level's
            // share of the entry number, the high byte how far v lies from the level below, out of
            // 255. With n = 6 and v = 60 the levels are 51 and 102, so u = 2 and the position is 9
            // * 255 / 51 = 45.
            int u = 0;
            while (u < n - 1 && L[u] < v) ++u;
            const int lower = u > 0 ? L[u - 1] : L[0], upper = L[u];
            const int position = upper > lower ? nearest((v - lower) * 255.0 / (upper - lower)) : 0;
            // first is added for component 0 only, so the sum of the three shares counts it once.
            const int contribution = u * p->strides[c] + (c == 0 ? first : 0);
            p->channel[c][v] = uint16_t((contribution & 0xff) | position << 8);
        }
    // The grey ramp: values a cube grey already gives take that entry.
    const int m = count - n * n * n + n;
    // The ramp may use the entries left after the cube plus the n greys inside it: 256 entries
    // with n = 6 give m = 256 - 216 + 6 = 46.
    int rampEntry[256], rampValue[256], ramp = 0, next = first + n * n * n;
    const double step = m > 1 ? 255.0 / (m - 1) : 255.0;
    for (int k = 0; k < m && k < 256; ++k) {
        const int value = m > 1 ? nearest(k * 255.0 / (m - 1)) : 0;
        int entry = -1;
        // A cube grey within half a ramp step of the value serves for it, which saves an entry.
        // Equal components lie n * n + n + 1 entries apart, 43 for n = 6.
        for (int i = 0; i < n; ++i)
            if (std::abs(value - L[i]) * 2.0 <= step) entry = first + i * (n * n + n + 1);
        if (entry < 0) {
            if (next >= first + count) continue;  // no room left in the entries given
            entry = next++;
            p->colours[0][entry] = p->colours[1][entry] = p->colours[2][entry] = uint8_t(value);
        }
        rampEntry[ramp] = entry;
        // The level is read back from the entry because a cube grey can differ slightly from the
        // value asked for.
        rampValue[ramp++] = p->colours[0][entry];
    }
    for (int v = 0; v < 256; ++v) {
        int u = 0;
        while (u < ramp - 1 && rampValue[u] < v) ++u;
        const int lo = u > 0 ? u - 1 : 0;
        const int span = rampValue[u] - rampValue[lo];
        const int position = span > 0 ? nearest((v - rampValue[lo]) * 255.0 / span) : 0;
        // Low byte: the entry below; next byte: the entry above; from bit 16: the position between
        // them. With the full 256 entries, v = 8 lies between greys 6 and 11, entries 216 and 217,
        // at 2 * 255 / 5 = 102.
        p->grey[v] = position << 16 | (rampEntry[u] & 0xff) << 8 | (rampEntry[lo] & 0xff);
    }
    // The old table is released only after the new one is complete, so a failed allocation leaves
    // the band with what it had. shared points at refs and is cast back to the whole table
    // elsewhere, so refs must stay the first member.
    if (band->shared && kplAtomicDecrement(band->shared) == 0) memFree(ctx, band->shared);
    band->shared = &p->refs;
    return 0;
}

namespace {

// t[i][k] holds eight 4-bit pixels: pixel j is i + 1 where bit j of k is set, else i. For i = 3
// and k = 5 this is 0x33333434. i stops at 14, so i + 1 still fits in four bits and never carries
// into the next pixel.
struct Expansion {
    uint32_t t[15][256];
    Expansion() {
        for (int i = 0; i < 15; ++i)
            for (int k = 0; k < 256; ++k) {
                uint32_t v = 0;
                for (int j = 0; j < 8; ++j) v |= uint32_t(i + ((k >> j) & 1)) << (4 * j);
                t[i][k] = v;
            }
    }
};
const Expansion kExpansion;

}  // namespace

// The constructor fills the tables at startup, so static initialisers in other files must not read
// them.
const uint32_t (&htExpansionTables)[15][256] = kExpansion.t;

int renderPaletteCreate4(VmContext* ctx, BandBuffer* band, const int32_t b[16]) {
    if (band->bitsPerPixel != 4 || !b) return E_rangecheck;
    // The 16 levels must rise strictly, which keeps the divisor b[lower + 1] - b[lower] below from
    // being zero.
    for (int k = 0; k < 16; ++k)
        if (b[k] < 0 || b[k] > 255 || (k > 0 && b[k] <= b[k - 1])) return E_rangecheck;
    auto* t = static_cast<HtLevelTable*>(rasterAlloc(ctx, sizeof(HtLevelTable), true));
    if (!t) return E_VMerror;
    t->refs = 1;
    int lower = 0;
    // Each value is split into the level below it and a share out of 255 of the way to the next.
    // With levels 17 apart, v = 20 gives lower 1 and 3 / 17 * 255 = 45. lower stops at 14 so that
    // lower + 1 stays in the array; the clamp handles values outside b[0] to b[15].
    for (int v = 0; v < 256; ++v) {
        while (lower < 14 && b[lower + 1] <= v) ++lower;
        t->lower[v] = lower;
        const double at = double(v - b[lower]) / double(b[lower + 1] - b[lower]) * 255.0;
        t->screen[v] = int32_t(std::clamp<int64_t>(mathRoundToInt64(float(at)), 0, 255));
        t->expand[v] = kExpansion.t[lower];
    }
    // The same answers indexed by the complemented value: w = 235 stands for 20, so it takes that
    // expansion and the screen value 255 - 45 = 210.
    for (int w = 0; w < 256; ++w) {
        t->expandReversed[w] = t->expand[255 - w];
        t->screenInverted[w] = 255 - t->screen[255 - w];
    }
    if (band->shared && kplAtomicDecrement(band->shared) == 0) memFree(ctx, band->shared);
    band->shared = &t->refs;
    return 0;
}

int renderPaletteCreate(VmContext* ctx, BandBuffer* band) {
    if (band->bitsPerPixel == 4) {
        int32_t b[16];
        // Evenly spaced levels, 0, 17, 34 and so on up to 255.
        for (int k = 0; k < 16; ++k) b[k] = 17 * k;
        return renderPaletteCreate4(ctx, band, b);
    }
    if (band->bitsPerPixel == 8) return renderPaletteCreate8(ctx, band, 0, 256);
    if (band->bitsPerPixel != 16) return E_rangecheck;
    auto* t = static_cast<ColourIndexTable*>(rasterAlloc(ctx, sizeof(ColourIndexTable), true));
    if (!t) return E_VMerror;
    t->refs = 1;
    // Policy 1 makes a full table answer index 0 for further colours. renderPaletteIndex also
    // relies on the count and the bucket heads starting at zero, and neither is set here.
    t->fullPolicy = 1;
    if (band->shared && kplAtomicDecrement(band->shared) == 0) memFree(ctx, band->shared);
    band->shared = &t->refs;
    return 0;
}
