// Overprint analysis of the page device: which process channels a mark leaves
// untouched, whether it is white, black or changes nothing, from its colour
// record alone.
#include <cstring>

#include "gfxprivate.h"
#include "pagedevice.h"
#include "vmcore.h"

namespace {

// Channel words run backwards: low means heavy ink, high means none. Two no-ink words are kept
// apart: kNone marks a channel the colour does not touch, kZero one set to no ink. kInked is the
// highest word that still counts as ink, one below the 0xFD00 limit.
constexpr uint16_t kNone = 0xFFFF, kZero = 0xFFFE, kInked = 0xFCFF;
inline bool noInk(uint16_t w) { return w >= 0xFD00; }
inline bool ink(uint16_t w) { return w < 0xFD00; }

bool strictCmyk(VmContext* ctx) {
    GfxGlobals* g = gfxGlobals(ctx);
    return g && (g->options & GO_INSTANCE_4000);
}

bool simulating(VmContext* ctx) { return upBool(ctx, UPB_SimulateOverprint); }

// Returns 0 for anything that is not a name. Lengths are compared first, so memcmp stays within
// both strings.
int nameIs(VmValue n, const char* text) {
    if (!vmIsName(vmLiteral(n))) return 0;
    const VmValue l = vmLiteral(n);
    const size_t len = std::strlen(text);
    return nameLength(l) == len && std::memcmp(nameText(l), text, len) == 0;
}

}  // namespace

// Fills w in the order C, M, Y, K. Slots the colour does not address keep the default, which is
// what later tells untouched channels from emptied ones.
void overprintCoverage(VmContext* ctx, const ColourRecord* c, int fill, int overprint, int mode1, uint16_t* w) {
    if (!fill) {
        w[0] = w[1] = w[2] = w[3] = kNone;
        return;
    }
    // Only overprint together with mode1 leaves unaddressed channels untouched; otherwise the mark
    // knocks them out to zero ink.
    const uint16_t d = overprint && mode1 ? kNone : kZero;
    w[0] = w[1] = w[2] = w[3] = d;
    const uint16_t* dv = c->deviceValues;
    if ((c->family & FAM_DEVICEN) && c->transferredTints && c->names) {
        for (int i = 0; i < c->colorantCount; ++i) {
            const uint16_t t = c->transferredTints[i];
            const int pi = devProcessColourantIndex(ctx, c->names[i]);
            if (pi == 7) w[3] = t;
            else if (pi == 4) w[0] = t;
            else if (pi == 5) w[1] = t;
            else if (pi == 6) w[2] = t;
            else if (nameIs(c->names[i], "LightCyan")) {
                // A light ink shares the slot of its full-strength colourant. It can only raise
                // the slot to inked, and an uninked tint leaves the slot as it was.
                if (ink(t) || ink(w[0])) w[0] = kInked;
            } else if (nameIs(c->names[i], "LightMagenta")) {
                if (ink(t) || ink(w[1])) w[1] = kInked;
            } else {
                // A colourant without a slot here counts as ink in all four, whatever its tint, so
                // the colour is not taken for white or clear on its account.
                w[0] = w[1] = w[2] = w[3] = kInked;
            }
        }
        return;
    }
    // DeviceN without transferred tints or names keeps the default in every slot.
    if (c->family & FAM_DEVICEN) return;
    if (c->family & FAM_SEPARATION) {
        const int pi = devProcessColourantIndex(ctx, c->colorantName);
        if (pi == 7) w[3] = dv[DV_BLACK];
        else if (pi == 4) w[0] = dv[DV_CYAN];
        else if (pi == 5) w[1] = dv[DV_MAGENTA];
        else if (pi == 6) w[2] = dv[DV_YELLOW];
        else for (int i = 0; i < 4; ++i) w[i] = dv[DV_CYAN + i];
        return;
    }
    w[3] = dv[DV_BLACK];
    // Gray writes only K, so its C, M and Y stay at the default: kNone under overprint with mode1,
    // kZero otherwise.
    if ((c->family & 0x27FF) != FAM_GRAY)
        for (int i = 0; i < 3; ++i) w[i] = dv[DV_CYAN + i];
}

OverprintVerdict overprintClassify(VmContext* ctx, const ColourRecord* c, int fill, int overprint, int mode1) {
    uint16_t w[4];
    overprintCoverage(ctx, c, fill, overprint, mode1, w);
    const uint16_t C = w[0], M = w[1], Y = w[2], K = w[3];
    OverprintVerdict v{false, false, false};
    const bool allNoInk = noInk(C) && noInk(M) && noInk(Y) && noInk(K);
    if (!strictCmyk(ctx)) {
        // The uninked CMY words must be equal here. Four words of 0xFFFE give both white and
        // clear, while uninked but unequal words such as 0xFD00 and 0xFE00 give clear alone.
        v.white = (C == kNone && M == kNone && Y == kNone && K > 0xFF7A) || (noInk(C) && C == M && M == Y && Y == K) ||
                  (noInk(C) && C == M && M == Y && K == kZero);
        v.clear = (!v.white && allNoInk) || (C == kZero && M == kZero && Y == kZero && K == kZero);
    } else {
        const int comps = int(c->family & FAM_COUNT);
        if ((comps % 2) == 0 && C == kNone && M == kNone && Y == kNone && noInk(K)) {
            v.clear = true;
        } else if ((c->family & 0x27FF) == FAM_CMYK && (C == kNone || M == kNone || Y == kNone) &&
                   (K == kZero || K == kNone) && (C == kNone || noInk(C)) && (M == kNone || noInk(M)) &&
                   (Y == kNone || noInk(Y))) {
            v.clear = true;
        }
        const bool allNone = C == kNone && M == kNone && Y == kNone;
        // True when none of C, M and Y is kNone. A mix of touched and untouched channels is
        // therefore not white, even with no ink anywhere.
        const bool noneNone = C != kNone && M != kNone && Y != kNone;
        v.white = allNoInk && (allNone || noneNone);
    }
    // The limit for K depends on how CMY is empty: gray with K at 0x250 is black when CMY is
    // kNone, but not when it is kZero. The last form is heavy ink in all four.
    v.black = (K < 0x300 && C == kNone && M == kNone && Y == kNone) || (K < 0x201 && C == kZero && M == kZero && Y == kZero) ||
              (C < 0x201 && M < 0x201 && Y < 0x201 && K < 0x201);
    if (c->family & FAM_SEPARATION) {
        if (nameIs(c->colorantName, "All")) v.clear = false;
        if (nameIs(c->colorantName, "None")) v.clear = true;
    }
    return v;
}

int overprintPaintsNothing(VmContext* ctx, ColourRecord* c) {
    if (!simulating(ctx)) return 0;
    GsState* gs = gsCurrent(ctx);
    const int op = (gs->sp.paintFlags & PF_OVERPRINT) ? 1 : 0, mode = (gs->sp.paintFlags & PF_OPMODE) ? 1 : 0;
    const OverprintVerdict v = overprintClassify(ctx, c, 1, op, mode);
    // Fallback answer, and the final one without overprint: only a clear separation paints
    // nothing.
    const int r = (c->family & FAM_SEPARATION) && v.clear ? 1 : 0;
    if (!op) return r;
    uint16_t w[4];
    overprintCoverage(ctx, c, 1, op, mode, w);
    const uint32_t low = c->family & 0x27FF;
    if (v.white && w[0] == kNone && w[1] == kNone && w[2] == kNone) {
        if (low == FAM_CMYK) return 1;
        if (low == FAM_GRAY) return 0;
    }
    // Must come before the clear test below. CMYK words all at 0xFFFE are clear as well as white,
    // and that test would report them as painting nothing.
    if (!strictCmyk(ctx) && mode && low == FAM_CMYK &&
        (v.white || (v.clear && w[0] == kZero && w[1] == kZero && w[2] == kZero && w[3] == kZero)))
        return 0;
    if (v.clear && mode) {
        if (low == FAM_CMYK) return 1;
        if (low == FAM_GRAY) return 0;
    }
    if (v.white && (c->family & 0x1000000u)) return 0;
    return r;
}

// Returns the channels to preserve: 0x100000 is C, 0x200000 M, 0x400000 Y and 0x800000 K, with
// 0x80000 set alongside them. Zero preserves nothing. The record may be modified on the way.
uint32_t overprintChannelMask(VmContext* ctx, ColourRecord* c, int fill, int overprint, int mode1) {
    uint16_t w[4];
    overprintCoverage(ctx, c, fill, overprint, mode1, w);
    const OverprintVerdict v = overprintClassify(ctx, c, fill, overprint, mode1);
    const bool G = strictCmyk(ctx);
    uint32_t p = 0;
    if (fill && overprint && mode1 && G) {
        // Untouched channels accumulate in p; C and K together give 0x180000 | 0x880000 =
        // 0x980000.
        if (w[0] == kNone) p |= 0x180000;
        if (w[1] == kNone) p |= 0x280000;
        if (w[2] == kNone) p |= 0x480000;
        if (w[3] == kNone) p |= 0x880000;
    }
    const uint32_t low = c->family & 0xFF;
    if (fill && overprint && mode1 && G && low == FAM_CMYK && !(c->family & 0xF00) && (v.white || v.clear))
        return !v.white || !(c->family & 0x80000) ? p : (c->family & 0x1FC0000);
    // Channel bits already stored in the family word take precedence over the analysis below.
    if (overprint && simulating(ctx) && (c->family & 0x1F80000)) return c->family & 0x1F80000;
    bool spot = false;
    uint32_t result = 0;
    // Rewrites a wholly uninked fill as kNone in the caller's record. One inked value, the
    // separation value included, leaves everything alone. w and v are computed earlier and do not
    // see the change.
    auto clearInk = [&]() {
        uint16_t* dv = c->deviceValues;
        if (fill && noInk(dv[DV_GRAY]) && noInk(dv[DV_CYAN]) && noInk(dv[DV_MAGENTA]) && noInk(dv[DV_YELLOW]) &&
            noInk(dv[DV_BLACK]) && noInk(c->separationValue)) {
            dv[DV_GRAY] = dv[DV_CYAN] = dv[DV_MAGENTA] = dv[DV_YELLOW] = dv[DV_BLACK] = kNone;
            c->separationValue = kNone;
        }
    };
    if (c->family & FAM_SEPARATION) {
        const VmValue n = c->colorantName;
        if (!vmIsName(vmLiteral(n)) || nameLength(vmLiteral(n)) == 0 || nameIs(n, "All") || nameIs(n, "None"))
            return 0;
        GsState* gs = gsCurrent(ctx);
        if (gs->pd && gs->pd->separations) {
            bool listed = false;
            // The list ends at a zero value. When a list exists it alone decides, so even a
            // process colourant missing from it is treated as a spot.
            for (const VmValue* s = gs->pd->separations; *s; ++s) listed = listed || *s == vmLiteral(n);
            if (listed) return 0;
            spot = true;
        } else {
            switch (devProcessColourantIndex(ctx, n)) {
            // Each mask holds the other three channels: black preserves C, M and Y, hence 0x700000
            // | 0x80000.
            case 7: result = G ? 0x780000 : 0; break;
            case 4: result = G ? 0xE80000 : 0; break;
            case 5: result = G ? 0xD80000 : 0; break;
            case 6: result = G ? 0xB80000 : 0; break;
            case 0: case 1: case 2: result = 0; break;
            default:
                spot = true;
                clearInk();
                break;
            }
        }
    } else if (c->family & FAM_DEVICEN) {
        uint32_t bits = 0;
        bool none = false;
        for (int i = 0; i < c->colorantCount && c->names; ++i) {
            const VmValue n = c->names[i];
            if (!vmIsName(vmLiteral(n)) || nameLength(vmLiteral(n)) == 0) continue;
            const int pi = devProcessColourantIndex(ctx, n);
            if (pi == 7) bits |= 0x800000;
            else if (pi == 4) bits |= 0x100000;
            else if (pi == 5) bits |= 0x200000;
            else if (pi == 6) bits |= 0x400000;
            else if (pi >= 0 || pi == -2) continue;
            else if (nameIs(n, "None")) none = true;
            else {
                spot = true;
                // Stays cleared in the record after the call.
                c->allProcess = 0;
            }
        }
        (void)none;
        // Complement of the named channels. With C and K named, bits is 0x900000, u is 0x600000,
        // and the final return gives 0x680000.
        const uint32_t u = G ? (0xF00000 - bits) : 0;
        if (spot) {
            if (bits == 0xF00000) return p;
            // Black beside a spot drops the CMY bits; cyan beside a spot keeps M, Y and K, giving
            // 0x1E80000 in strict mode.
            result = bits == 0x800000 ? 0x1080000 : (u | 0x1080000);
            return result;
        }
        const bool blackAlone = bits == 0x800000;
        const bool oneCmy = bits == 0x100000 || bits == 0x200000 || bits == 0x400000;
        if (v.white && blackAlone) {
            clearInk();
            return 0;
        }
        if (blackAlone || oneCmy) return v.black ? 0 : (u | 0x80000);
        // No process channel was named, so the answer falls back to the untouched channels.
        if (u == 0xF00000) return p;
        if (u == 0x700000) return v.black ? 0 : 0x780000;
        return u ? (u | 0x80000) : 0;
    } else {
        if (fill && overprint) {
            if (low == FAM_CMYK) result = p;
            else if (low == FAM_GRAY) result = v.white ? 0 : p;
        }
    }
    // Only separations arrive here with spot set, since every DeviceN path has returned.
    // WhiteKnockout therefore acts on white separation fills alone.
    if (spot) result |= 0x1080000;
    if (spot && fill && v.white && upBool(ctx, upBoolIndex("WhiteKnockout"))) return 0;
    return result;
}

uint32_t devOverprintChannelMask(VmContext* ctx, ColourRecord* c, int fill) {
    GsState* gs = gsCurrent(ctx);
    // The null test comes first because the analysis dereferences c. Overprint is known to be on
    // past this point, hence the constant 1 below.
    if (!c || !simulating(ctx) || !(gs->sp.paintFlags & PF_OVERPRINT)) return 0;
    return overprintChannelMask(ctx, c, fill, 1, (gs->sp.paintFlags & PF_OPMODE) ? 1 : 0);
}
