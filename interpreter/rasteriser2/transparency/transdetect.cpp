// The output colourants of a page as the chain below the transparency device
// reports them: the process colourants of its rasters, its answers to the
// transparency queries, and which extra colourants it keeps.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "graphics.h"
#include "pagedevice.h"
#include "pageraster.h"
#include "transparency.h"

namespace {

constexpr int kControlOutput = 0x10503;
constexpr int kControlColourantQuery = 0x10607;
constexpr int32_t kMaxFormats = 4096;
constexpr int32_t kMaxNames = 256;

const char* const kProcessNames[8] = {"Red", "Green", "Blue", "Gray", "Cyan", "Magenta", "Yellow", "Black"};

int processIndex(const char* name) {
    for (int i = 0; i < 8; ++i)
        if (std::strcmp(name, kProcessNames[i]) == 0) return i;
    return -1;
}

uint32_t modelBits(int32_t model) {
    switch (model) {
    case 1:
    case 8: return 0x07;
    case 2: return 0x08;
    case 4:
    case 16: return 0xf0;
    default: return 0;
    }
}

std::string nameString(VmValue name) {
    if (!vmIsName(name)) return {};
    return std::string(nameText(name), nameLength(name));
}

struct ChainAccept {
    VmContext* ctx;
    DeviceNode* below;
};

// A name is kept unless the chain answers 10 for it.
int acceptByChain(void* user, const char* name) {
    auto* a = static_cast<ChainAccept*>(user);
    if (!a->below) return 0;
    VmValue n = nameFromCString(a->ctx, name);
    if (vmIsCode(n)) return int(n);
    return devForwardControl(a->ctx, kControlColourantQuery, &n, sizeof n, a->below);
}

}  // namespace

uint32_t transFormatColourants(const PageRasterFormat* formats, int32_t count, int32_t pageModel) {
    uint32_t bits = 0;
    if (!formats || count <= 0) return 0;
    for (int32_t i = 0; i < std::min(count, kMaxFormats); ++i) {
        const PageRasterFormat& f = formats[i];
        int32_t model = (f.format & 0x1f) == 16 ? 16 : int32_t(f.format & PRF_MODEL_MASK);
        if (model == 15) model = pageModel;
        const uint32_t range = modelBits(model);
        if (!f.colourant && !(f.format & PRF_ONE)) {
            bits |= range;
            continue;
        }
        // One colourant: its own bit, when it is a process colourant of the record's model.
        int named = -1;
        if (f.colourant && vmIsName(f.colourant))
            named = processIndex(nameString(f.colourant).c_str());
        else if (prfCode(f.format) <= 7)
            named = int(prfCode(f.format));
        if (named >= 0 && (range & (1u << named))) bits |= 1u << named;
    }
    return bits;
}

int transDetectColourants(VmContext* ctx, TransState* st) {
    if (!st->detectAlways) {
        bool marked = false;
        const TransTileGrid& g = st->tiles;
        for (int64_t i = 0; g.tiles && i < int64_t(g.columns) * g.rows && !marked; ++i) marked = g.tiles[i].markFlags != 0;
        if (!marked) return 0;
    }
    const GsState* gs = gsCurrent(ctx);
    const PageDeviceRecord* pd = gs ? gs->pd : nullptr;
    // A separating page device renders its model's colourants as planes: its names decide the model.
    const int32_t model = !pd ? 4 : (pd->pageFlags & PDF_SEPARATIONS) ? 16 : int32_t(pd->colourModel);
    std::vector<std::string> names;
    if (pd && pd->separations)
        for (int32_t i = 0; pd->separations[i] && i < kMaxNames; ++i) {
            std::string n = nameString(pd->separations[i]);
            if (!n.empty()) names.push_back(std::move(n));
        }
    // A separating device renders the colourants of its order, its process
    // ones among them even when its separation names leave them out.
    if (model == 16 && pd->separations && pd->separationOrder)
        for (int32_t i = 0; pd->separationOrder[i] && i < kMaxNames; ++i) {
            std::string n = nameString(pd->separationOrder[i]);
            if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end() &&
                int32_t(names.size()) < kMaxNames)
                names.push_back(std::move(n));
        }
    std::vector<const char*> pointers;
    for (const std::string& n : names) pointers.push_back(n.c_str());

    DeviceNode* below = st->node ? st->node->next : nullptr;
    TransChainColourants chain{};
    chain.keepEvery = st->keepEveryColourant;
    if (st->blendSpaceOverride > 0 && upBool(ctx, upBoolIndex("OverrideJobBlendSpace")))
        chain.overrideCount = st->blendSpaceOverride;
    chain.equivalents = st->equivalents;
    chain.equivalentCount = st->equivalentCount;
    if (below) {
        PageOutput* out = nullptr;
        const int r = devForwardControl(ctx, kControlOutput, &out, sizeof out, below);
        if (r && r != VM_NOTHANDLED) return r;
        if (r == 0 && out) {
            chain.answered = 1;
            const int32_t pageModel = model == 1 || model == 8 || model == 2 ? model : 4;
            if (out->formatCount > 0 && out->formatCount <= kMaxFormats)
                chain.processBits = transFormatColourants(out->formats, out->formatCount, pageModel);
        }
        const struct {
            int code;
            uint8_t* into;
        } queries[] = {{0x14018, &st->compositeQuery},
                       {0x14019, &st->deepQuery},
                       {0x1401D, &st->query1401D},
                       {0x1401C, &st->outputKeepsText}};
        for (const auto& q : queries) {
            int32_t answer = 0;
            const int c = devForwardControl(ctx, q.code, &answer, sizeof answer, below);
            if (c && c != VM_NOTHANDLED) return c;
            *q.into = c == 0 && answer != 0 ? 1 : 0;
        }
    }
    if (!chain.answered) {
        // Without the chain's rasters the page device's names stand for them.
        const uint32_t range = modelBits(model);
        for (const char* n : pointers) {
            const int b = processIndex(n);
            if (b >= 0 && (range & (1u << b))) chain.processBits |= 1u << b;
        }
    }
    ChainAccept accept{ctx, below};
    // A page device without a colourant list has no names at all (separations need them).
    static const char* const kNone[1] = {nullptr};
    const char* const* list = !pd || !pd->separations ? nullptr : pointers.empty() ? kNone : pointers.data();
    return transChooseColourantsFrom(ctx, st, model, list, int32_t(pointers.size()), &chain, acceptByChain, &accept);
}
