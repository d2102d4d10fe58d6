// The distiller's font capture: the first byte chooses a skeleton font
// dictionary (Type 1, Type 3, Type 42, CIDFontType 0, CIDFontType 2,
// Type 0) left in userdict as /Skel; the rest is PostScript (the psexec
// driver) that fills it and defines fonts. When the input has run, every
// font of the font directories and of the operand stack is captured in each
// mode with distUseFont under a few parameter sets, then asked for a glyph
// variant, a unique subset name and an Identity-H wrapper; the records are
// freed with the job.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "distfont.h"
#include "distiller2.h"
#include "filters.h"
#include "fonts.h"
#include "graphics.h"
#include "vmcore.h"
#include "vmnames.h"

namespace {

// Written by the entry point before each run and read by opSkeleton while the prelude executes;
// the remainder by 6 keeps it a valid index into kSkeletons.
int gSkeleton = 0;

// PostScript source, picked by position, so reordering changes which font type an input byte
// means. Each text consumes what it pushes. In the Encoding loops, "dup" leaves two references to
// the array, each "put" uses one up and the next "dup" restores it, and the final "pop" leaves one
// array as the dictionary's value.
const char* const kSkeletons[6] = {
    "/Skel << /FontType 1 /FontName /Fz /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] "
    "/Encoding 256 array dup 0 1 255 { /.notdef put dup } for pop /CharStrings << /.notdef <> >> /Private << >> "
    "/FontInfo << >> >> def ",
    "/Skel << /FontType 3 /FontName /Fz /FontMatrix [1 0 0 1 0 0] /FontBBox [0 0 1 1] /Encoding 256 array "
    "/BuildChar { pop pop } >> def ",
    "/Skel << /FontType 42 /FontName /Fz /FontMatrix [1 0 0 1 0 0] /Encoding 256 array dup 0 1 255 { /.notdef put "
    "dup } for pop "
    "/CharStrings << /.notdef 0 >> /sfnts [] /FontBBox [0 0 1 1] >> def ",
    "/Skel << /CIDFontType 0 /FontType 9 /CIDFontName /Fz /CIDSystemInfo << /Registry (Adobe) "
    "/Ordering (Identity) /Supplement 0 >> /FontMatrix [1 0 0 1 0 0] /FDArray [] /CIDCount 1 /GDBytes 1 "
    "/FDBytes 0 /CIDMapOffset 0 /GlyphData () /FontBBox [0 0 1 1] >> def ",
    "/Skel << /CIDFontType 2 /FontType 11 /CIDFontName /Fz /CIDSystemInfo << /Registry (Adobe) "
    "/Ordering (Identity) /Supplement 0 >> /FontMatrix [1 0 0 1 0 0] /CIDCount 1 /GDBytes 2 /CIDMap 0 "
    "/sfnts [] /FontBBox [0 0 1 1] >> def ",
    "/Skel << /FontType 0 /FMapType 9 /FontName /Fz /FontMatrix [1 0 0 1 0 0] /Encoding [0] /FDepVector [] "
    "/CMap << /CMapName /Identity-H /CodeSpaceRange [<0000> <FFFF>] /CIDRange [<0000> <FFFF> 0] >> >> def ",
};

// Pushes only the source text; it is the prelude's "cvx exec" that runs it and so defines /Skel.
int opSkeleton(VmContext* ctx, VmOperator*) {
    VmString* s = vmNewStringFromC(ctx, kSkeletons[gSkeleton]);
    if (!s) return E_VMerror;
    return vmPush(ctx, vmVal(s));
}

void registerAll() {
    gsRegister();
    filterInstall();
    fontsRegister();
}

// The operator has to exist before the prelude runs, since the prelude calls it by name.
int afterStart(VmContext* ctx) { return vmDefineHostOperator(ctx, "fuzzskeleton", opSkeleton, 0); }

// Limit for one parameter set, shared by both font directories and the operand stack. With 8 modes
// a font and /Skel outside the limit, three sets make at most 3 * 49 * 8 = 1176 distUseFont calls.
constexpr int kMaxFonts = 48;

// Callers pass whatever dictionaries they find; those without a font record are dropped here.
// Records made in one mode stay in the job, so later modes and fonts run against them until
// captureFonts frees them.
void captureOne(VmContext* ctx, DistContent* content, VmValue font) {
    if (!fontRecOf(font)) return;
    DistInterpFont view;
    if (distFontView(ctx, font, &view)) return;
    for (int mode = 0; mode < 8; ++mode) {
        int32_t index = -1;
        // The index starts at -1, so a call that succeeds without naming a record is skipped
        // before the subscript below.
        if (distUseFont(ctx, content, &view, mode, &index) || index < 0) continue;
        DistFont* r = content->job->fonts[index];
        if (r->encodingBlock) {
            int32_t variant = -1;
            (void)distFontForGlyph(ctx, content, &view, r, nameFromCString(ctx, "A"), &variant);
        }
        (void)distUniqueSubsetName(ctx, content, r);
        if (r->fontKindFlags & DIST_FONTKIND_CID) {
            DistFont* w = nullptr;
            (void)distType0Wrapper(ctx, content, nullptr, r, &w);
        }
    }
}

// Walks the raw hash slots up to the capacity, so unused ones have to be passed over. Only
// dictionary values are charged to the budget. The storage pointer is read once, so nothing called
// in the loop may replace it.
void captureDirectory(VmContext* ctx, DistContent* content, VmDict* dir, int* budget) {
    if (!dir) return;
    const VmDictStorage* st = dir->storage;
    for (uint32_t k = 0; k < st->capacity && *budget > 0; ++k) {
        if (st->keys[k] == VM_EMPTY || st->keys[k] == VM_NULL || !vmIsType(st->values[k], VT_DICT)) continue;
        --*budget;
        captureOne(ctx, content, st->values[k]);
    }
}

void captureFonts(VmContext* ctx) {
    const uint32_t switches[] = {0, DIST_SW_EMBED_ALL_FONTS | DIST_SW_SUBSET_FONTS,
                                 DIST_SW_EMBED_BASE14 | DIST_SW_EMBED_DISK_CID | DIST_SW_REPLACE_UNDERSCORES |
                                     DIST_SW_ALWAYS_EMBED_ALL};
    // Each pass starts from a fresh state, so no font records carry over between parameter sets.
    for (uint32_t sw : switches) {
        DistState state{};
        DistContent content{};
        content.job = &state;
        state.switches = sw;
        state.glyphTableSize = sw ? -1 : 16;
        state.offTulnOptimizations = sw ? 0 : (256 | 2048 | 536870912);
        VmValue never[2] = {nameFromCString(ctx, "Fz"), 0};
        VmValue always[2] = {nameFromCString(ctx, "Fz"), 0};
        // Fz is the name the skeletons give their fonts. The second set puts it on the never-embed
        // list, the first and third on the always-embed list.
        if (sw & DIST_SW_EMBED_ALL_FONTS) state.neverEmbed = never;
        else state.alwaysEmbed = always;
        int budget = kMaxFonts;
        captureDirectory(ctx, &content, ctx->fontDirectory, &budget);
        if (ctx->g) captureDirectory(ctx, &content, ctx->g->globalFontDirectory, &budget);
        // Here every slot costs one, dictionary or not, so a deep stack of other values also uses
        // up the budget.
        for (VmValue* p = ctx->base; p <= ctx->top && budget > 0; ++p, --budget)
            if (vmIsType(*p, VT_DICT)) captureOne(ctx, &content, *p);
        // Captured even when the budget is spent; the type test covers input that has redefined or
        // removed /Skel.
        const VmValue skel = dictGet(ctx, ctx->userdict, nameFromCString(ctx, "Skel"));
        if (vmIsType(skel, VT_DICT)) captureOne(ctx, &content, skel);
        // Must come before the state, a local of this pass, goes out of scope.
        distFreeFontRecords(ctx, &content);
    }
}

}  // namespace

#define PSEXEC_BEFORE_INITIALISE() registerAll()
#define PSEXEC_AFTER_START(ctx) afterStart(ctx)
#define PSEXEC_PRELUDE "fuzzskeleton cvx exec "
#define PSEXEC_BEFORE_END(ctx) captureFonts(ctx)
// Renames the included driver's entry point, so that the one below can take the real name and call
// it.
#define LLVMFuzzerTestOneInput psexecTestOneInput
#include "fuzz_psexec.cpp"
#undef LLVMFuzzerTestOneInput

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // For example, a first byte of 8 gives 8 % 6 = 2, the Type 42 skeleton.
    gSkeleton = data[0] % 6;
    return psexecTestOneInput(data + 1, size - 1);
}
