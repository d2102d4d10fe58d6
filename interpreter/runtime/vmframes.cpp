// The execution stack: frames in chunks of 64 KB pages owned by the context.
#include <cstring>

#include "vmprivate.h"

namespace {

constexpr size_t kFrameHeader = sizeof(VmFrame);
constexpr size_t kChunkHeader = kVmPageHeader + 8;  // page header and the link to the previous chunk

inline VmPageHdr*& chunkPrev(VmPageHdr* c) {
    return *reinterpret_cast<VmPageHdr**>(reinterpret_cast<uint8_t*>(c) + kVmPageHeader);
}
inline uint8_t* chunkEnd(VmPageHdr* c) { return reinterpret_cast<uint8_t*>(c) + vmPageBytes(c); }

void releaseChunk(VmContext* ctx, VmPageHdr* c) {
    if (!ctx->spareChunk)
        ctx->spareChunk = c;
    else
        segFree(ctx, c, 1);
}

}  // namespace

VmFrame* vmPushFrame(VmContext* ctx, VmStepProc step, VmControlProc control, uint32_t flags, VmValue name, size_t extra,
                     VmFrame* link) {
    VmGlobals* g = ctx->g;
    const int32_t limit = upStackLimit(ctx, UPI_MaxExecStack);
    if (!(g->flags & GF_EXECRECOVERY) && ctx->execDepth >= limit)
        return reinterpret_cast<VmFrame*>(uintptr_t(E_execstackoverflow));
    if (extra > (size_t(1) << 30)) return reinterpret_cast<VmFrame*>(uintptr_t(E_execstackoverflow));
    const size_t d = (extra + 8) & ~size_t(7);
    uint8_t* baseAddr = ctx->frameHigh;
    if (reinterpret_cast<uint8_t*>(ctx->topFrame) > baseAddr) baseAddr = reinterpret_cast<uint8_t*>(ctx->topFrame);
    uint8_t* hdr = nullptr;
    if (ctx->chunk && baseAddr && baseAddr >= reinterpret_cast<uint8_t*>(ctx->chunk) &&
        baseAddr + kFrameHeader + d + kFrameHeader < chunkEnd(ctx->chunk)) {
        hdr = baseAddr + kFrameHeader + d;
        if (hdr > ctx->frameHigh) ctx->frameHigh = hdr;
    } else {
        const size_t pages = (d + 128) / kVmPage + 1;
        VmPageHdr* c = nullptr;
        if (ctx->spareChunk && vmPageCount(ctx->spareChunk) >= pages) {
            c = ctx->spareChunk;
            ctx->spareChunk = nullptr;
        } else {
            c = segAlloc(ctx, pages * kVmPage, 0, PK_EXECSTACK);
        }
        if (!c) return reinterpret_cast<VmFrame*>(uintptr_t(E_execstackoverflow));
        chunkPrev(c) = ctx->chunk;
        ctx->chunk = c;
        flags |= FR_CHUNKSTART;
        hdr = reinterpret_cast<uint8_t*>(c) + kChunkHeader + d;
        ctx->frameHigh = hdr;
    }
    auto* f = reinterpret_cast<VmFrame*>(hdr);
    f->step = step;
    f->control = control;
    f->dataSize = uint32_t(d);
    f->name = name;
    f->ctx = ctx;
    if (!link) {
        f->flags = flags | (ctx->topFrame ? ctx->topFrame->flags & FR_INHERIT : 0);
        f->parent = ctx->topFrame;
        ctx->topFrame = f;
        const VmValue cmd = ctx->errorCommand;
        ctx->errorCommand = 0;
        objRelease(ctx, cmd);
    } else {
        f->flags = flags | (link->flags & FR_INHERIT) | FR_UNDER;
        f->parent = link;
        ctx->topFrame->parent = f;
    }
    std::memset(hdr - d, 0, d);
    ctx->execDepth++;
    return f;
}

VmFrame* vmPushFrameNamed(VmContext* ctx, VmStepProc step, VmControlProc control, uint32_t flags, int sysName, size_t extra) {
    return vmPushFrame(ctx, step, control, flags, nameSystem(ctx, sysName), extra, nullptr);
}

VmFrame* vmPushFrameNamedLinked(VmContext* ctx, VmStepProc step, VmControlProc control, uint32_t flags, int sysName,
                                size_t extra, VmFrame* link) {
    return vmPushFrame(ctx, step, control, flags, nameSystem(ctx, sysName), extra, link);
}

VmFrame* vmPushFrameValue(VmContext* ctx, VmStepProc step, VmControlProc control, uint32_t flags, VmValue name,
                          size_t extra) {
    return vmPushFrame(ctx, step, control, flags, name, extra, nullptr);
}

void vmPopFrame(VmContext* ctx) {
    VmFrame* f = ctx->topFrame;
    if (!f) return;
    if (f->control) f->control(f, 0);
    ctx->topFrame = f->parent;
    ctx->execDepth--;
    if (ctx->execDepth < upStackLimit(ctx, UPI_MaxExecStack)) ctx->g->flags &= ~GF_EXECRECOVERY;
    VmFrame* t = ctx->topFrame;
    auto inChunk = [](VmPageHdr* c, VmFrame* fr) {
        return reinterpret_cast<uint8_t*>(fr) > reinterpret_cast<uint8_t*>(c) &&
               reinterpret_cast<uint8_t*>(fr) < chunkEnd(c);
    };
    // A parent pushed under the new top came after it: it may lie in a later
    // chunk, or above the top in its own, so nothing is given back yet.
    if (t && ctx->chunk && !inChunk(ctx->chunk, t) && !(t->parent && (t->parent->flags & FR_UNDER))) {
        while (ctx->chunk && !inChunk(ctx->chunk, t)) {
            VmPageHdr* c = ctx->chunk;
            ctx->chunk = chunkPrev(c);
            releaseChunk(ctx, c);
        }
        // The mark stays where the stack stood in the chunk it returned to.
        ctx->frameHigh = reinterpret_cast<uint8_t*>(t);
    }
    const VmValue cmd = ctx->errorCommand;
    ctx->errorCommand = 0;
    objRelease(ctx, cmd);
}

int vmFrameAbandon(VmContext*, VmFrame* f) {
    if (!f->control) return int(uintptr_t(f) != 0);
    return f->control(f, 1);
}

void vmReleaseExecStack(VmContext* ctx) {
    for (VmFrame* f = ctx->topFrame; f; f = f->parent) vmFrameAbandon(ctx, f);
    ctx->topFrame = nullptr;
    ctx->execDepth = 0;
    while (ctx->chunk) {
        VmPageHdr* c = ctx->chunk;
        ctx->chunk = chunkPrev(c);
        segFree(ctx, c, 1);
    }
    if (ctx->spareChunk) segFree(ctx, ctx->spareChunk, 1);
    ctx->spareChunk = nullptr;
    ctx->frameHigh = nullptr;
}
