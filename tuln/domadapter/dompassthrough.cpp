// Passthrough images for the PDF output: whether an image's encoded data can
// be copied into the output unchanged.
#include <cmath>

#include "dombrush.h"
#include "domderivedimages.h"
#include "domimagefilters.h"
#include "domimagepaint.h"
#include "dompassthrough.h"
#include "dompdfimage.h"
#include "domadapter_guard.h"
#include "kplerror.h"
#include "kplimageframe.h"
#include "vmcore.h"

namespace KPL {

namespace {

shared_ptr<IDOMImage> uncached(shared_ptr<IDOMImage> image) {
    if (auto* cached = dynamic_cast<IDOMCachedImage*>(image.get())) return cached->getSourceImage();
    return image;
}

// The one filter of a filtered image when it is of kind F: its source, else null.
template <class F>
shared_ptr<IDOMImage> onlyFilterSource(const shared_ptr<IDOMImage>& image) {
    auto* filtered = dynamic_cast<IDOMFilteredImage*>(image.get());
    if (!filtered || filtered->getFilterCount() != 1) return nullptr;
    if (!dynamic_cast<F*>(filtered->getFilter(0).get())) return nullptr;
    return filtered->getSourceImage();
}

bool filtersPermitted(const IDOMPDFImage& image, uint32_t flags) {
    for (int32_t f : image.getFilterTypes()) {
        const uint32_t bit = f == eDITJBIG2 ? 0x10 : f == eDITJPX ? 0x20 : f == eDITLZW ? 0x40 : 0x80;
        if (!(flags & bit)) return false;
    }
    return true;
}

bool decodeIsPlain(const IDOMPDFImage& image) {
    const CKPLVector<float> d = image.getDecodeArray();
    return d.empty() || (d.size() == 2 && ((d[0] == 0 && d[1] == 1) || (d[0] == 1 && d[1] == 0)));
}

// The viewbox starts at the origin and covers the frame's pixels exactly.
bool viewboxIsWholeFrame(const RectTmpl<double>& box, const IImageFrame& frame) {
    const double w = frame.getWidth() * 96.0 / frame.getXResolution();
    const double h = frame.getHeight() * 96.0 / frame.getYResolution();
    return box.x == 0 && box.y == 0 && std::fabs(box.width - w) < 0.001 && std::fabs(box.height - h) < 0.001;
}

int encodingDecision(const shared_ptr<IDOMImage>& image, uint32_t flags, bool masked) {
    if (auto* pdf = dynamic_cast<IDOMPDFImage*>(image.get())) {
        if (!filtersPermitted(*pdf, flags)) return VM_NOTHANDLED;
    }
    if (dynamic_cast<IDOMJPEGImage*>(image.get())) return (flags & 0x80) ? 0 : VM_NOTHANDLED;
    if (auto* pdf = dynamic_cast<IDOMPDFImage*>(image.get())) {
        const int32_t type = pdf->getImageType();
        if (type != eDITNone && type != eDITPNG && type != eDITRaw) return 0;
    }
    if (masked) return VM_NOTHANDLED;
    if (shared_ptr<IDOMImage> source = onlyFilterSource<IDOMImageColorSpaceSubstitutionFilter>(image);
        source && dynamic_cast<IDOMJPEGImage*>(source.get()))
        return (flags & 0x80) ? 0 : VM_NOTHANDLED;
    return VM_NOTHANDLED;
}

}  // namespace

int domImageBrushCanBePassedThrough(VmContext* ctx, const shared_ptr<IDOMBrush>& brush, bool nested) {
    const DomAdapterState* s = domAdapterStateOf(ctx);
    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
    if (!s || !(s->paintFlags & DOM_PAINT_PDFOUT) || !factory) return VM_NOTHANDLED;
    const uint32_t flags = s->paintFlags;
    int answer = VM_NOTHANDLED;
    const int e = domGuard(ctx, 1, [&]() -> int {
        auto* imageBrush = dynamic_cast<IDOMImageBrush*>(brush.get());
        if (!imageBrush) return 0;
        shared_ptr<IDOMImage> image = uncached(imageBrush->getImageSource());
        auto* masked = dynamic_cast<IDOMMaskedBrush*>(brush.get());
        if (masked) {
            shared_ptr<IDOMBrush> subBrush = masked->getSubBrush();
            auto* sub = dynamic_cast<IDOMImageBrush*>(subBrush.get());
            if (!sub || !(sub->getViewport() == masked->getViewport()) ||
                !(sub->getBrushTransform() == masked->getBrushTransform()))
                return 0;
            if (const int d = domImageBrushCanBePassedThrough(ctx, subBrush, true)) {
                answer = d;
                return 0;
            }
            if (masked->hasSoftMask(factory)) {
                answer = 0;
                return 0;
            }
            shared_ptr<IDOMImage> pdfMask = image;
            if (!dynamic_cast<IDOMPDFImage*>(pdfMask.get())) pdfMask = onlyFilterSource<IDOMImageInverterFilter>(image);
            auto* pdf = dynamic_cast<IDOMPDFImage*>(uncached(pdfMask).get());
            if (!pdf || pdf->getImageType() == eDITJPX || !decodeIsPlain(*pdf)) return 0;
        }
        if (masked || nested) {
            shared_ptr<IDOMImage> opened = imageBrush->getImageSource();
            shared_ptr<IImageFrame> frame = domOpenImageFrame(ctx, opened);
            if (!frame || !viewboxIsWholeFrame(imageBrush->getViewbox(), *frame)) return 0;
        }
        answer = encodingDecision(image, flags, masked != nullptr);
        return 0;
    });
    return e ? VM_NOTHANDLED : answer;
}

}  // namespace KPL
