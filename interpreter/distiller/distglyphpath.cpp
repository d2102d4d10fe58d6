// Whether a path is a char path of glyph outlines alone. An object of its
// own: programs that give their own answer link without it.
#include "distpart1.h"
#include "graphics.h"
#include "vmcore.h"
#include "vmnames.h"

namespace {

// The FontType of a glyph's font dictionary, -1 when it has none.
int32_t fontKind(VmContext* ctx, VmValue font) {
    if (!vmIsType(font, VT_DICT)) return -1;
    const VmValue type = dictGet(ctx, vmDictOf(font), nameFromCString(ctx, "FontType"));
    return vmIsInt(type) ? vmIntOf(type) : -1;
}

}  // namespace

int distIsGlyphPath(VmContext* ctx, PathObj* path) {
    if (!path || !(path->h.attrs & PATH_GLYPH)) return 0;
    int glyphs = 0;
    int32_t kind = 0;
    bool inside = false;
    for (int i = 0; i < path->count; ++i) {
        const uint8_t k = path->kinds[i];
        if (k == SEG_GLYPH) {
            const VmValue font = pathGlyph(path, i)->font;
            inside = font != VM_NULL;
            if (!inside) continue;
            const int32_t thisKind = fontKind(ctx, font);
            if (glyphs == 0) kind = thisKind;
            else if (thisKind != kind) return 0;
            ++glyphs;
        } else if (k != SEG_END && !inside) {
            // A segment drawn between glyphs: the path is more than their outlines.
            return 0;
        }
    }
    return glyphs;
}
