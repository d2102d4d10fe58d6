// Device values of a colour in every process model, with black generation,
// undercolour removal and transfer run as continuation steps ("@transfer"),
// and the list of what each colorant's transfer makes of white.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "colourops.h"
#include "graphics.h"
#include "halftone.h"
#include "kplplatform.h"
#include "vmcore.h"

namespace {

// Full scale is 65534, not 65535: 1.0 becomes 0xfffe and 0.5 becomes 32767. clamp16 and
// unitToValue cannot produce 0xffff.
constexpr uint16_t kOne = 0xfffe;

uint16_t clamp16(int64_t v) { return uint16_t(v < 0 ? 0 : v > kOne ? kOne : v); }

uint16_t unitToValue(float x) {
    // Written as a negated comparison so that a NaN also becomes 0.
    if (!(x >= 0)) x = 0;
    if (x > 1) x = 1;
    return uint16_t(std::floor(double(x) * 65534.0 + 0.5));
}

// State that survives while the loop runs a procedure between two calls of a step. transferStep,
// deviceNStep and whitesStep share the layout but number their stages separately. position is a
// device value in the first, a colorant index in the second, and in the third a mark that is
// negative until the scan has begun.
struct TransferFrame {
    int32_t stage;
    int32_t position;
    // Not owned by the frame, so the record must stay alive until the steps have finished.
    ColourRecord* record;
    int32_t overprint;
    int32_t overprintMode;
    int32_t model;
    // The black amount, 0 to 65534, where a larger number means more ink. Device values run the
    // other way.
    int32_t work;
    int32_t report;
    int32_t opTransfers;
    int32_t stop;
    int32_t additive;  // the additive positions take their transfers whatever the model
    int32_t whitesIndex;
    VmValue held;  // the procedure being run (kept until its result is read)
};

bool isGsColour(VmContext* ctx, const ColourRecord* r) {
    GsState* gs = gsCurrent(ctx);
    return gs && r == &gs->colour;
}

int tellDevice(VmContext* ctx, ColourRecord* r) {
    if (!isGsColour(ctx, r)) return 0;
    const int e = devSetColour(ctx, 0);
    return e == VM_NOTHANDLED ? 0 : e;
}

int pushUnitReal(VmContext* ctx, float v) {
    VmReal* r = vmNewReal(ctx, v);
    if (!r) return E_VMerror;
    const int e = vmPush(ctx, vmVal(r));
    if (e) objRelease(ctx, vmVal(r));
    return e;
}

// Runs a procedure on one operand: pushes it and returns the procedure to the loop.
VmValue run(VmContext* ctx, TransferFrame* d, VmValue proc, float operand) {
    if (int e = pushUnitReal(ctx, operand)) return VmValue(e);
    // The new procedure gains its reference before the old one loses its own, so running the same
    // procedure twice in a row cannot free it in between.
    objAddRef(proc);
    objRelease(ctx, d->held);
    d->held = proc;
    return proc;
}

void dropHeld(VmContext* ctx, TransferFrame* d) {
    objRelease(ctx, d->held);
    d->held = VM_NULL;
}

int popNumber(VmContext* ctx, float* out) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    if (!objGetFloat(vmArg(ctx, 0), out)) return E_typecheck;
    vmPop(ctx, 1);
    return 0;
}

// The chain's answer to the colour's transfers (control 0x10606): byte 0
// stops them, byte 1 asks for the additive positions' transfers also on a
// device whose model has no additive family (a device that writes the
// colour's values as the transfers made them, not as it paints them).
int controlStopFlag(VmContext* ctx, int32_t* stop, int32_t* additive = nullptr) {
    uint8_t block[8] = {0};
    const int r = devControl(ctx, 0x10606, block, sizeof block);
    if (r && r != VM_NOTHANDLED) return r;
    *stop = block[0] != 0;
    if (additive) *additive = block[1] != 0;
    return 0;
}

// A frame dropped while its procedure is running still holds a reference, which is released here
// for every code except 2.
int transferControl(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<TransferFrame>(f);
    if (code == 2) return 1;
    dropHeld(f->ctx, d);
    return 1;
}

// The transfer procedure for a device-value position.
VmValue positionTransfer(VmContext* ctx, int p) {
    GsState* gs = gsCurrent(ctx);
    return gsTransferOf(ctx, gs, VM_NULL, p);
}

// The operator of the system dictionary under a system name (its procedure is
// what the loop runs), or undefined when the dictionary lacks it.
VmValue systemOperator(VmContext* ctx, int name) {
    const VmValue op = ctx->g->systemdict ? dictGetSysName(ctx, ctx->g->systemdict, name) : VM_EMPTY;
    return op == VM_EMPTY ? VmValue(E_undefined) : op;
}

// The ink positions accept any of the model bits 4, 8 and 16. With opTransfers set, cyan, magenta
// and yellow are passed over, so a model of 4 leaves black alone.
bool positionAllowed(int p, int model, bool opTransfers) {
    static const uint8_t masks[8] = {1, 1, 1, 2, 4 | 8 | 16, 4 | 8 | 16, 4 | 8 | 16, 4 | 8 | 16};
    if (!(masks[p] & model)) return false;
    if (opTransfers && p >= DV_CYAN && p <= DV_YELLOW) return false;
    return true;
}

// Returning a procedure lets the loop run it and then call this step again; "continue" moves on
// without leaving. An RGB colour starts at 0 and goes through undercolour removal (1, 2 or 20),
// black generation (21, then 3 and 4 if there is a procedure) and 22. Other colours start at 5.
// Both then alternate between 6 and 7 for the position transfers, pass 8 for the separation's
// transfer, and tell the device at 9 or 11.
VmValue transferStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<TransferFrame>(f);
    ColourRecord* r = d->record;
    GsState* gs = gsCurrent(ctx);
    uint16_t* dv = r->deviceValues;
    for (;;) {
        switch (d->stage) {
        case 0:
            if (gs->ucr == VM_NULL) {
                d->stage = 20;  // full removal
                continue;
            }
            d->stage = 1;
            return systemOperator(ctx, SN_currentundercolorremoval);
        case 1:
        case 3: {
            // The procedure the operator pushed is run on the black amount.
            if (!vmHas(ctx, 1)) return VmValue(E_stackunderflow);
            const VmValue proc = vmArg(ctx, 0);
            if (!vmIsHeap(proc) || vmIsType(proc, VT_REAL)) return VmValue(E_typecheck);
            // The reference is taken before the pop, which may drop the last other one.
            objAddRef(proc);
            objRelease(ctx, d->held);
            d->held = proc;
            vmPop(ctx, 1);
            d->stage = d->stage == 1 ? 2 : 4;
            if (int e = pushUnitReal(ctx, float(d->work) / 65534.0f)) return VmValue(e);
            return proc;
        }
        case 2: {
            float x;
            if (int e = popNumber(ctx, &x)) return VmValue(e);
            dropHeld(ctx, d);
            const int32_t amount = int32_t(std::floor(double(x) * 65534.0 + (x >= 0 ? 0.5 : -0.5)));
            // Adding to a device value takes ink away, so a positive result removes undercolour
            // and a negative one adds ink. The sum is clamped because either can leave the range.
            for (int i = DV_CYAN; i <= DV_YELLOW; ++i) dv[i] = clamp16(int64_t(dv[i]) + amount);
            d->stage = 21;
            continue;
        }
        case 20:
            // Removes the whole black amount. RGB 20000, 30000, 40000 has work = 25534, which
            // gives cyan 45534, magenta 55534 and yellow 65534, so yellow is left without ink.
            for (int i = DV_CYAN; i <= DV_YELLOW; ++i) dv[i] = clamp16(int64_t(dv[i]) + d->work);
            d->stage = 21;
            continue;
        case 21:
            dv[DV_BLACK] = uint16_t(d->work);
            if (gs->blackGen != VM_NULL) {
                d->stage = 3;
                return systemOperator(ctx, SN_currentblackgeneration);
            }
            d->stage = 22;
            continue;
        case 4: {
            float x;
            if (int e = popNumber(ctx, &x)) return VmValue(e);
            dropHeld(ctx, d);
            dv[DV_BLACK] = unitToValue(x);
            d->stage = 22;
            continue;
        }
        case 22:
            // Up to here black was an amount of ink; it is turned round to match the other device
            // values, so 25534 becomes 40000.
            dv[DV_BLACK] = uint16_t(kOne - dv[DV_BLACK]);
            // The report pushes ink amounts in the order cyan, magenta, yellow, black and ends the
            // frame, so no transfer runs and no device is told.
            if (d->report) {
                for (int i = DV_CYAN; i <= DV_BLACK; ++i)
                    if (int e = pushUnitReal(ctx, 1.0f - float(dv[i]) / 65534.0f)) return VmValue(e);
                return 0;
            }
            gsOverprintPrepare(ctx, r, d->overprint, d->overprintMode);
            d->stage = 6;
            d->position = -1;
            continue;
        case 5:
            gsOverprintPrepare(ctx, r, d->overprint, d->overprintMode);
            d->stage = 6;
            d->position = -1;
            continue;
        case 6: {
            if (d->stop) {
                d->stage = 10;
                continue;
            }
            int p = d->position + 1;
            // Looks for the next position that the model allows, that is painted and that has a
            // transfer. The position is stored before the procedure runs because stage 7 writes
            // the result there and stage 6 resumes after it.
            for (; p < 8; ++p) {
                if (!positionAllowed(p, d->model | (d->additive && p <= DV_BLUE ? 1 : 0), d->opTransfers) ||
                    dv[p] == kColourNotPainted)
                    continue;
                if (positionTransfer(ctx, p) != VM_NULL) break;
            }
            d->position = p;
            if (p >= 8) {
                d->stage = 8;
                continue;
            }
            d->stage = 7;
            return run(ctx, d, positionTransfer(ctx, p), float(dv[p]) / 65534.0f);
        }
        case 7: {
            float x;
            if (int e = popNumber(ctx, &x)) return VmValue(e);
            dropHeld(ctx, d);
            dv[d->position] = unitToValue(x);
            d->stage = 6;
            continue;
        }
        case 8: {
            // With model bit 8 the additive values are recomputed from the transferred inks, as
            // the light left by an ink times that left by black. The unsigned cast is needed:
            // 65534 * 65534 overflows a signed int, but still fits 32 unsigned bits with the
            // rounding term.
            if (d->model & 8) {
                dv[DV_RED] = uint16_t((uint32_t(dv[DV_CYAN]) * dv[DV_BLACK] + 0x7fff) / 0xfffe);
                dv[DV_GREEN] = uint16_t((uint32_t(dv[DV_MAGENTA]) * dv[DV_BLACK] + 0x7fff) / 0xfffe);
                dv[DV_BLUE] = uint16_t((uint32_t(dv[DV_YELLOW]) * dv[DV_BLACK] + 0x7fff) / 0xfffe);
            }
            if (r->colorantName != VM_NULL && vmIsName(r->colorantName)) {
                const VmValue proc = gsTransferOf(ctx, gs, r->colorantName, colourProcessIndex(ctx, r->colorantName));
                if (proc != VM_NULL) {
                    d->stage = 9;
                    return run(ctx, d, proc, float(r->separationValue) / 65534.0f);
                }
            }
            d->stage = 11;
            continue;
        }
        case 9: {
            float x;
            if (int e = popNumber(ctx, &x)) return VmValue(e);
            dropHeld(ctx, d);
            r->separationValue = unitToValue(x);
            // The stage advances before the device is told, so a further call of the step ends
            // instead of telling it again.
            d->stage = 12;
            return VmValue(tellDevice(ctx, r));
        }
        case 10:
            d->stage = 11;
            // A shading pattern set since asks for the image colour caches of this colour.
            if (gs->colourFlags & 2) {
                gs->colourFlags &= ~2;
                return VmValue(colourPreparePaint(ctx, nullptr, 0, VM_NULL, r));
            }
            continue;
        case 11: d->stage = 12; return VmValue(tellDevice(ctx, r));
        default: return 0;
        }
    }
}

// Runs the transfer of each colorant that has one, alternating between stage 0 (find the next) and
// stage 1 (store its result). Overprint is prepared after the last transfer here, whereas
// transferStep does it before the first. When the chain stops transfers, neither happens and the
// device is still told.
VmValue deviceNStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<TransferFrame>(f);
    ColourRecord* r = d->record;
    GsState* gs = gsCurrent(ctx);
    if (d->stage == 3) return 0;
    if (d->stage == 1) {
        float x;
        if (int e = popNumber(ctx, &x)) return VmValue(e);
        dropHeld(ctx, d);
        const uint16_t v = unitToValue(x);
        r->transferredTints[d->position] = v;
        const int pi = colourProcessIndex(ctx, r->names[d->position]);
        if (pi >= 0) r->deviceValues[pi] = v;
        d->stage = 0;
    }
    if (d->stage == 0 && d->stop) {
        d->stage = 2;
        if (gs->colourFlags & 2) {
            gs->colourFlags &= ~2;
            return VmValue(colourPreparePaint(ctx, nullptr, 0, VM_NULL, r));
        }
    }
    if (d->stage == 0 && !d->stop) {
        for (int i = d->position + 1; i < r->colorantCount && r->names && r->transferredTints; ++i) {
            const VmValue proc = gsTransferOf(ctx, gs, r->names[i], colourProcessIndex(ctx, r->names[i]));
            if (proc == VM_NULL) continue;
            d->position = i;
            d->stage = 1;
            return run(ctx, d, proc, float(r->transferredTints[i]) / 65534.0f);
        }
        gsOverprintPrepare(ctx, r, d->overprint, d->overprintMode);
    }
    d->stage = 3;
    return VmValue(tellDevice(ctx, r));
}

// Feeds 1 through each listed colorant's transfer and stores what comes out; a colorant without a
// transfer stays at kOne. The device chain gets the transfer once the list is complete.
VmValue whitesStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<TransferFrame>(f);
    GsState* gs = gsCurrent(ctx);
    TransferWhites* w = gs->whites;
    if (!w) return 0;
    if (d->stage == 1) {
        float x;
        if (int e = popNumber(ctx, &x)) return VmValue(e);
        dropHeld(ctx, d);
        w->values[d->whitesIndex] = unitToValue(x);
        d->stage = 0;
    }
    if (d->stage == 0) {
        for (int i = d->whitesIndex + (d->position >= 0 ? 1 : 0); i < w->count; ++i) {
            d->position = 0;
            const VmValue proc = gsTransferOf(ctx, gs, w->names[i], colourProcessIndex(ctx, w->names[i]));
            if (proc == VM_NULL) {
                w->values[i] = kOne;
                d->whitesIndex = i;
                continue;
            }
            d->whitesIndex = i;
            d->stage = 1;
            if (int e = vmPush(ctx, vmInt(1))) return VmValue(e);
            objAddRef(proc);
            objRelease(ctx, d->held);
            d->held = proc;
            return proc;
        }
        d->stage = 2;
        // The single entry was looked up as Gray; it is renamed to All afterwards so that
        // colourTransferWhite finds it for any colorant.
        if (d->opTransfers && w->count > 0) w->names[0] = nameSystem(ctx, SN_All);
        bool allWhite = true;
        for (int i = 0; i < w->count; ++i)
            if (w->values[i] != kOne) allWhite = false;
        // A list of nothing but kOne says the same as no list, for which colourTransferWhite
        // returns kOne, so it is dropped.
        if (allWhite) {
            gs->whites = nullptr;
            colourReleaseWhites(ctx, w);
        }
        const int r = devSetTransfer(ctx, 0);
        return VmValue(r == VM_NOTHANDLED ? 0 : r);
    }
    return 0;
}

TransferFrame* pushTransferFrame(VmContext* ctx, VmStepProc step, int* error) {
    VmFrame* f = vmPushFrameNamed(ctx, step, transferControl, 0, SN_at_transfer, sizeof(TransferFrame));
    if (vmFrameFailed(f)) {
        *error = vmFrameCode(f);
        return nullptr;
    }
    auto* d = vmFrameDataAs<TransferFrame>(f);
    d->held = VM_NULL;
    d->position = -1;
    d->additive = 0;
    return d;
}

}  // namespace

void colourReleaseWhites(VmContext* ctx, TransferWhites* w) {
    if (!w || kplAtomicDecrement(&w->refs) > 0) return;
    memFree(ctx, w);
}

// Searches for the name itself, then its counterpart, then All, then Default. The counterpart
// matters because the four-entry list holds Red, Green, Blue and Gray: a query for Cyan is
// answered from Red's entry.
uint16_t colourTransferWhite(VmContext* ctx, VmValue name) {
    GsState* gs = gsCurrent(ctx);
    TransferWhites* w = gs ? gs->whites : nullptr;
    if (!w) return kOne;
    const VmValue n = vmLiteral(name);
    auto find = [&](VmValue key) -> int {
        for (int i = 0; i < w->count; ++i)
            if (w->names[i] == key) return i;
        return -1;
    };
    int i = find(n);
    if (i < 0) {
        static const int counterpart[8] = {SN_Cyan, SN_Magenta, SN_Yellow, SN_Black, SN_Red, SN_Green, SN_Blue, SN_Gray};
        const int pi = colourProcessIndex(ctx, n);
        if (pi >= 0) i = find(nameSystem(ctx, counterpart[pi]));
    }
    if (i < 0) i = find(nameSystem(ctx, SN_All));
    if (i < 0) i = find(nameSystem(ctx, SN_Default));
    return i < 0 ? kOne : w->values[i];
}

VmValue colourTransferFor(VmContext* ctx, VmValue name, int processIndex, int) {
    return gsTransferOf(ctx, gsCurrent(ctx), name, processIndex);
}

// With plain set, values above 1.0 may reach 65535 instead of stopping at 65534; 1.0 itself gives
// 65534 either way.
int colourPopUnit(VmContext* ctx, uint16_t* out, int plain) {
    float x;
    if (int e = popNumber(ctx, &x)) return e;
    if (!plain) {
        *out = unitToValue(x);
        return 0;
    }
    const double v = std::floor(double(x) * 65534.0 + 0.5);
    *out = uint16_t(v < 0 ? 0 : v > 65535 ? 65535 : v);
    return 0;
}

// Fills the device values for every model from familyValues, then either tells the device at once
// or pushes a transferStep frame and returns VM_PUSHED. In the second case the values are not
// final until that frame has run, and r must outlive it. A process model of 0 leaves the record
// untouched.
int colourUpdateDeviceValues(VmContext* ctx, ColourRecord* r, uint32_t family, int overprint, int overprintMode) {
    GsState* gs = gsCurrent(ctx);
    const int model = gs ? gs->processModel : 0;
    if (!model) return 0;
    uint16_t* dv = r->deviceValues;
    const uint16_t* fv = r->familyValues;
    const int base = int(family & 0xFF);
    bool rgb = false;
    int32_t k = 0;
    if (base == FAM_GRAY) {
        const uint16_t g = fv[0];
        dv[DV_RED] = dv[DV_GREEN] = dv[DV_BLUE] = dv[DV_GRAY] = dv[DV_BLACK] = g;
        const bool all = vmIsName(r->colorantName) && nameSystemIndex(ctx, r->colorantName) == SN_All;
        dv[DV_CYAN] = dv[DV_MAGENTA] = dv[DV_YELLOW] = all ? g : kOne;
    } else if (base == FAM_RGB) {
        const int32_t R = fv[0], G = fv[1], B = fv[2];
        dv[DV_RED] = uint16_t(R);
        dv[DV_GREEN] = uint16_t(G);
        dv[DV_BLUE] = uint16_t(B);
        // The weights add up to 256, so equal components keep their value: 65534 in all three
        // gives a gray of 65534.
        dv[DV_GRAY] = uint16_t((77 * R + 150 * G + 29 * B + 128) >> 8);
        const int32_t m = std::max(R, std::max(G, B));
        // No frame will run in this case, so full undercolour removal is done at once: RGB 20000,
        // 30000, 40000 gives black 40000 and cyan 45534, as stages 20 to 22 would without a black
        // generation procedure.
        if (gs->stateFlags & SF_NOTRANSFER) {
            dv[DV_BLACK] = uint16_t(m);
            dv[DV_CYAN] = uint16_t(R + kOne - m);
            dv[DV_MAGENTA] = uint16_t(G + kOne - m);
            dv[DV_YELLOW] = uint16_t(B + kOne - m);
        } else {
            k = kOne - m;
            dv[DV_BLACK] = uint16_t(k);
            dv[DV_CYAN] = uint16_t(R);
            dv[DV_MAGENTA] = uint16_t(G);
            dv[DV_YELLOW] = uint16_t(B);
            rgb = true;
        }
    } else if (base == FAM_CMYK) {
        const int32_t c = fv[0], m = fv[1], y = fv[2], kk = fv[3];
        dv[DV_CYAN] = uint16_t(c);
        dv[DV_MAGENTA] = uint16_t(m);
        dv[DV_YELLOW] = uint16_t(y);
        dv[DV_BLACK] = uint16_t(kk);
        const int32_t g = (77 * c + 150 * m + 29 * y + 128) >> 8;
        // An additive model adds the inks and clamps, while other models multiply the light left.
        // With cyan and black both at 40000, red is 80000 - 65534 = 14466 in the first case and
        // 24415 in the second.
        if (model & 1) {
            dv[DV_RED] = clamp16(int64_t(c) + kk - kOne);
            dv[DV_GREEN] = clamp16(int64_t(m) + kk - kOne);
            dv[DV_BLUE] = clamp16(int64_t(y) + kk - kOne);
            dv[DV_GRAY] = clamp16(int64_t(g) + kk - kOne);
        } else {
            dv[DV_RED] = clamp16((int64_t(c) * kk + 0x7fff) / kOne);
            dv[DV_GREEN] = clamp16((int64_t(m) * kk + 0x7fff) / kOne);
            dv[DV_BLUE] = clamp16((int64_t(y) * kk + 0x7fff) / kOne);
            dv[DV_GRAY] = clamp16((int64_t(g) * kk + 0x7fff) / kOne);
        }
    }
    if (r->family & FAM_NONOTIFY) return 0;
    r->family &= ~FAM_TRANSIENT;
    if (gs->stateFlags & SF_NOTRANSFER) {
        gsOverprintPrepare(ctx, r, overprint, overprintMode);
        return tellDevice(ctx, r);
    }
    int32_t stop = 0, additive = 0;
    if (int e = controlStopFlag(ctx, &stop, &additive)) return e;
    int e = 0;
    TransferFrame* d = pushTransferFrame(ctx, transferStep, &e);
    if (!d) return e;
    d->record = r;
    d->overprint = overprint;
    d->overprintMode = overprintMode;
    d->model = model;
    d->stop = stop;
    d->additive = additive;
    d->stage = rgb ? 0 : 5;
    d->work = k;
    const bool cmykBlackOnly =
        base == FAM_CMYK && fv[0] == kOne && fv[1] == kOne && fv[2] == kOne && fv[3] < kOne;
    // The operator transfers' restriction to black among the inks applies to gray and to CMYK that
    // has black ink alone; any other colour keeps its cyan, magenta and yellow transfers.
    if (base == FAM_GRAY || cmykBlackOnly) d->opTransfers = (gs->stateFlags & SF_OPTRANSFER) ? 1 : 0;
    return VM_PUSHED;
}

int colourPushDeviceNTransfer(VmContext* ctx, ColourRecord* r, int overprint, int overprintMode) {
    int32_t stop = 0;
    if (int e = controlStopFlag(ctx, &stop)) return e;
    int e = 0;
    TransferFrame* d = pushTransferFrame(ctx, deviceNStep, &e);
    if (!d) return e;
    d->record = r;
    d->overprint = overprint;
    d->overprintMode = overprintMode;
    d->stop = stop;
    return VM_PUSHED;
}

// Replaces the list of whites and recomputes the current colour, since both depend on the
// transfers. The names and values lie in the same block behind the header, which is why
// colourReleaseWhites frees a single pointer.
int colourUpdateTransferWhites(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    const bool op = gs->stateFlags & SF_OPTRANSFER;
    // A type 5 halftone lists the colorants; else the operator transfers' one or the four.
    const HtRecord* ht =
        vmIsType(gs->halftone, VT_HALFTONE) ? reinterpret_cast<const HtRecord*>(vmObj(gs->halftone)) : nullptr;
    if (ht && ht->type != 5) ht = nullptr;
    const int n = ht ? ht->count : op ? 1 : 4;
    auto* w = static_cast<TransferWhites*>(memAllocZero(ctx, sizeof(TransferWhites) + size_t(n) * (8 + 2)));
    if (!w) return E_VMerror;
    w->refs = 1;
    w->count = n;
    w->names = reinterpret_cast<VmValue*>(w + 1);
    w->values = reinterpret_cast<uint16_t*>(w->names + n);
    static const int four[4] = {SN_Red, SN_Green, SN_Blue, SN_Gray};
    for (int i = 0; i < n; ++i) {
        w->names[i] = ht ? ht->comps[i].colorant : nameSystem(ctx, op ? SN_Gray : four[i]);
        w->values[i] = kOne;
    }
    colourReleaseWhites(ctx, gs->whites);
    gs->whites = w;
    int e = 0;
    // The whites frame goes on first and the colour's transfer frame on top of it, so the colour
    // is finished before the whites are worked out.
    TransferFrame* d = pushTransferFrame(ctx, whitesStep, &e);
    if (!d) return e;
    d->opTransfers = op;
    d->position = -1;
    const uint32_t fam = gs->colour.family;
    const int r = colourUpdateDeviceValues(ctx, &gs->colour, fam & 0xFF ? fam : FAM_GRAY,
                                           (gs->sp.paintFlags & PF_OVERPRINT) != 0, (gs->sp.paintFlags & PF_OPMODE) != 0);
    if (r && r != VM_PUSHED) {
        // The colour failed without a frame of its own, so the one to take back is the whites
        // frame.
        vmPopFrame(ctx);
        return r;
    }
    return VM_PUSHED;
}

// Reuses the RGB stages of transferStep to leave four ink amounts on the operand stack. The
// scratch record lies directly behind the frame data, so it lives exactly as long as the steps
// that use it, and the current colour is not touched.
int colourPushCmykReport(VmContext* ctx, const uint16_t* rgb) {
    VmFrame* f = vmPushFrameNamed(ctx, transferStep, transferControl, 0, SN_at_transfer,
                                  sizeof(TransferFrame) + sizeof(ColourRecord));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<TransferFrame>(f);
    std::memset(d, 0, sizeof(TransferFrame) + sizeof(ColourRecord));
    d->held = VM_NULL;
    d->position = -1;
    auto* r = reinterpret_cast<ColourRecord*>(d + 1);
    r->space = r->colorantName = r->pattern = r->attributes = VM_NULL;
    r->deviceValues[DV_CYAN] = rgb[0];
    r->deviceValues[DV_MAGENTA] = rgb[1];
    r->deviceValues[DV_YELLOW] = rgb[2];
    d->record = r;
    d->report = 1;
    d->work = kOne - std::max(rgb[0], std::max(rgb[1], rgb[2]));
    d->stage = 0;
    return VM_PUSHED;
}
