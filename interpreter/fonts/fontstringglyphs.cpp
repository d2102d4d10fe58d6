// The characters of a string in a composite font: the code bytes, the CID
// and the glyph of each, decoded as the show loop decodes them, so that a
// device taking the show whole cuts the string where the glyphs are.
#include <cstring>

#include "fontprivate.h"
#include "fonts.h"

namespace {

int32_t glyphOfCid(const FontData* fd, int32_t cid) {
    if (fd->cidToGlyph.empty()) return cid;
    return cid >= 0 && size_t(cid) < fd->cidToGlyph.size() ? int32_t(fd->cidToGlyph[size_t(cid)]) : 0;
}

}  // namespace

int32_t fontStringToGlyphs(const FontRec* f, const uint8_t* s, int32_t length, FontStringGlyph* out, int32_t max) {
    const FontData* fd = f ? f->data : nullptr;
    if (!fd || (!fd->cmap && !fd->twoByte)) return -1;
    if (!s || length <= 0 || !out || max <= 0) return 0;
    int32_t n = 0;
    for (int32_t at = 0; at < length && n < max;) {
        FontStringGlyph g{};
        const int32_t before = at;
        if (fd->cmap) {
            int len = 0;
            g.cid = cmapDecode(*fd->cmap, s, length, &at, &g.code, &len, &g.font);
            g.length = len;
            // The glyph is the selected descendant's.
            if (g.font > 0 && size_t(g.font) <= fd->parts.size()) {
                if (at <= before) break;
                const FontData* part = fd->parts[size_t(g.font - 1)];
                g.glyph = part ? glyphOfCid(part, g.cid) : 0;  // a base font's character has no CID
                out[n++] = g;
                continue;
            }
        } else {
            int32_t cid = s[at++];
            g.length = 1;
            if (at < length) {
                cid = cid << 8 | s[at++];
                g.length = 2;
            }
            g.code = uint32_t(cid);
            g.cid = cid;
        }
        if (at <= before) break;  // a decoder always moves on; this guards the loop
        g.glyph = glyphOfCid(fd, g.cid);
        out[n++] = g;
    }
    return n;
}

void fontRecInnerMatrix(const FontRec* f, float* out) {
    static const float identity[6] = {1, 0, 0, 1, 0, 0};
    const FontData* fd = f ? f->data : nullptr;
    std::memcpy(out, fd && fd->hasInner ? fd->inner : identity, sizeof identity);
}

int32_t fontRecDescendantCount(const FontRec* f) {
    const FontData* fd = f ? f->data : nullptr;
    if (!fd || !fd->cmap) return 0;
    return 1 + int32_t(fd->parts.size());
}

void fontRecDescendantMatrix(const FontRec* f, int32_t part, float* out) {
    const FontData* fd = f ? f->data : nullptr;
    if (fd && part > 0 && size_t(part) <= fd->parts.size()) fd = fd->parts[size_t(part - 1)];
    static const float identity[6] = {1, 0, 0, 1, 0, 0};
    std::memcpy(out, fd && fd->hasInner ? fd->inner : identity, sizeof identity);
}

int fontRecVertical(const FontRec* f) { return f && f->data && f->data->vertical ? 1 : 0; }
