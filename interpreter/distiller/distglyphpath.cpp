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

int distGlyphOutlineCount(VmContext* ctx, PathObj* path) {
    if (!path || !(path->h.attrs & PATH_GLYPH)) return 0;
    int runs = 0;
    int type3 = -1;  // whether the glyphs are of Type 3 fonts, once the first is seen
    bool inside = false;
    for (int i = 0; i < path->count; ++i) {
        const uint8_t k = path->kinds[i];
        if (k == SEG_GLYPH) {
            const VmValue font = pathGlyph(path, i)->font;
            if (font == VM_NULL) {
                // A glyph's end without its begin.
                if (!inside) return 0;
                inside = false;
                continue;
            }
            if (inside) return 0;  // a glyph begun inside another
            inside = true;
            const int t3 = fontKind(ctx, font) == 3 ? 1 : 0;
            // Type 3 glyphs are painted by their procedures, the others shown as text: one or the other.
            if (type3 < 0) type3 = t3;
            else if (t3 != type3) return 0;
            ++runs;
        } else if (!inside && k != SEG_END) {
            // A segment drawn between glyphs: the path is more than their outlines.
            return 0;
        }
    }
    return inside ? 0 : runs;
}
