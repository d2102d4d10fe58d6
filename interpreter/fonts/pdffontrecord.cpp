// The record of the widths a PDF font dictionary gives, attached to the
// font's data by the PDF reader and read by the glyph loop.
#include <cmath>

#include "fontprivate.h"
#include "vmsubsystems.h"

namespace {

void pdfFontRecordDestroy(VmContext* ctx, VmObject* o) {
    auto* r = reinterpret_cast<PdfFontRecord*>(o);
    if (vmIsHeap(r->unicodeCMap)) objRelease(ctx, r->unicodeCMap);
    memFree(ctx, o);
}

}  // namespace

PdfFontRecord* pdfFontRecordNew(VmContext* ctx, int32_t objectNumber, uint32_t kind, VmValue unicodeCMap,
                                size_t extra) {
    if (extra > (size_t(1) << 30)) return nullptr;
    auto* r = static_cast<PdfFontRecord*>(memAllocZero(ctx, sizeof(PdfFontRecord) + extra));
    if (!r) return nullptr;
    r->h.refs = 1;
    r->h.type = VT_PDFFONT;
    r->h.attrs = A_READ;
    r->kind = kind;
    r->objectNumber = objectNumber;
    r->unicodeCMap = vmIsType(unicodeCMap, VT_CMAP) ? unicodeCMap : VM_NULL;
    if (vmIsHeap(r->unicodeCMap)) objAddRef(r->unicodeCMap);
    return r;
}

bool pdfFontRecordWidth(const PdfFontRecord* r, int32_t code, float* width) {
    if (!r || !(r->kind & PFR_SIMPLE) || !r->widths) return false;
    *width = code >= r->first && code <= r->last ? r->widths[code - r->first] : r->missing;
    return true;
}

bool pdfFontRecordCIDMetrics(const PdfFontRecord* r, int32_t cid, int vertical, float* width, float* v) {
    if (!r || !(r->kind & PFR_CID)) return false;
    const bool inW = r->cidWidths && cid >= r->cidFirst && cid <= r->cidLastW;
    *width = inW ? r->cidWidths[cid - r->cidFirst] : r->dw;
    if (vertical && v) {
        if (r->cidVertical && cid >= r->cidFirst && cid <= r->cidLastW2) {
            const float* m = r->cidVertical + size_t(cid - r->cidFirst) * 3;
            v[0] = m[0];
            v[1] = m[1];
            v[2] = m[2];
        } else {
            v[0] = r->dw2[1];
            v[1] = *width / 2;
            v[2] = r->dw2[0];
        }
    }
    return true;
}

PdfFontRecord* fontPdfRecord(const FontData* d) {
    return d && vmIsType(d->pdfRecord, VT_PDFFONT) ? reinterpret_cast<PdfFontRecord*>(vmObj(d->pdfRecord)) : nullptr;
}

namespace {

// The length of (1, 0) through the font's own matrix: that of a scaled font less its scaling.
double baseLength(const FontRec* f) {
    const double a = f->matrix[0], b = f->matrix[1];
    const double s0 = f->size[0], s1 = f->size[1], s2 = f->size[2], s3 = f->size[3];
    const double det = s0 * s3 - s1 * s2;
    const double g = det != 0 ? std::hypot((a * s3 - b * s2) / det, (b * s0 - a * s1) / det) : 1;
    return g > 0 && std::isfinite(g) ? g : 1;
}

}  // namespace

int pdfGlyphWidthForShow(const FontRec* f, int32_t code, int vertical, PdfGlyphWidth* out) {
    const FontData* d = f ? f->data : nullptr;
    if (!d || !vmIsHeap(d->pdfRecord)) return 10;  // a tagged value: no record
    if (!vmIsType(d->pdfRecord, VT_PDFFONT)) return E_typecheck;
    const auto* r = reinterpret_cast<const PdfFontRecord*>(vmObj(d->pdfRecord));
    // The record holds glyph space; the show works in text space: through the font's own
    // matrix. A Type 3 record's scale is 1/g, so this gives its glyph space (d0 and d1 take it).
    const double g = baseLength(f);
    float w, v[3] = {0, 0, 0};
    if (r->kind & PFR_CID) {
        pdfFontRecordCIDMetrics(r, code, vertical, &w, v);
    } else if (!pdfFontRecordWidth(r, code, &w)) {
        return 10;
    }
    out->width = float(w * g);
    for (int i = 0; i < 3; ++i) out->vertical[i] = float(v[i] * g);
    return std::isfinite(out->width) ? 0 : 10;
}

bool pdfType3Advance(const FontRec* f, int32_t code, float* out) {
    PdfGlyphWidth pw;
    if (!f || f->fontType != 3 || code < 0 || pdfGlyphWidthForShow(f, code, 0, &pw) != 0) return false;
    const float w = float(double(pw.width) * baseLength(f));
    if (!std::isfinite(w)) return false;
    *out = w;
    return true;
}

bool fontRecPdfWidth(const FontRec* f, int32_t code, float* out) {
    const PdfFontRecord* r = f ? fontPdfRecord(f->data) : nullptr;
    PdfGlyphWidth pw;
    if (!r || f->fontType == 3 || !(r->kind & PFR_SIMPLE) || pdfGlyphWidthForShow(f, code, 0, &pw) != 0) return false;
    *out = pw.width;
    return true;
}

void pdfFontRecordRegister() { vmSubsystems().destroy[VT_PDFFONT] = pdfFontRecordDestroy; }
