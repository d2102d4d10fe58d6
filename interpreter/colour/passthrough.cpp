// The pass-through devices of DOM output: registered under the names of
// filter devices that must not act when the DOM device takes transparency,
// optional content and CIE-based colour itself.
#include "colourops.h"
#include "graphics.h"
#include "vmcore.h"

namespace {

int passOpen(VmContext* ctx, DeviceNode* node) {
    GsState* gs = gsCurrent(ctx);
    if (!gs || !gs->saved || gsIsClipEntry(gs->saved)) return 0;
    const auto* p = static_cast<const GsState*>(gs->saved);
    if ((p->chain == gs->chain && p->clip != gs->clip) || (p->devFlags & 0x200000u)) node->flags |= 0x200000u;
    node->flags |= p->devFlags & (0x80u | 0x20000000u | 0x40000000u);
    return 0;
}

// Passes the image end on and leaves the chain at the first image end that reaches it.
int passImageEnd(VmContext* ctx, DeviceNode* node) {
    const int r = devForwardImageEnd(ctx, node->next);
    devRemoveNode(ctx, node);
    return r;
}

DeviceDescriptor makePass() {
    DeviceDescriptor d{};
    d.name = "@domdvpassthrough";
    d.open = passOpen;
    return d;
}

DeviceDescriptor makePass2Base() {
    DeviceDescriptor d{};
    d.name = "@domdvpassthrough2base";
    d.open = passOpen;
    d.imageEnd = passImageEnd;
    return d;
}

}  // namespace

const DeviceDescriptor kDevDomPassThrough = makePass();
const DeviceDescriptor kDevDomPassThrough2Base = makePass2Base();

int colourRegisterPassThrough(VmContext* ctx) {
    static const char* const filters[] = {"@transparencyfront", "@transparencyfront2", "@transparency",
                                          "@pdf_optional_content"};
    static const char* const converters[] = {"@frontcie2base", "@cie2base", "@csd2base", "@ind2base"};
    for (const char* n : filters)
        if (int e = devRegisterDescriptor(ctx, n, &kDevDomPassThrough)) return e;
    for (const char* n : converters)
        if (int e = devRegisterDescriptor(ctx, n, &kDevDomPassThrough2Base)) return e;
    return 0;
}
