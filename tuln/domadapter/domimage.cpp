// Image frames and image keys: opening a DOM image for reading (with the
// renderer's decoded-image cache) and the placement-free key of an image
// brush under which an emitted image is found again.
#include <cstdlib>

#include "dombrush.h"
#include "domderivedimages.h"
#include "domimage.h"
#include "domimagepaint.h"
#include "dompaint.h"
#include "domstroker.h"
#include "imagefilterframes.h"
#include "kplerror.h"
#include "kplhash.h"
#include "vmcore.h"

namespace KPL {

namespace {

// Opens the frame an image is read from and computes the key under which a painted image can be
// found again. domOpenImageFrame may swap the caller's image for a cached one and may wrap the
// frame in a dilated one, so image and frame have to be used together afterwards.
// domGetImageBrushKey hashes a brush with its transform set to identity, which gives one picture
// the same key wherever the transform puts it. Both depend on the brush and image interfaces, and
// the first also reads the job's adapter state.
constexpr const char* kSource = "tuln\\domadapter\\domimage";

// A variable that is set but empty counts as not set, so caching stays on.
bool dontCacheInRenderer() {
    const char* v = std::getenv("ORVO_DONT_CACHE_IMAGES_IN_RENDERER");
    return v && *v;
}

}  // namespace

// Returns null after any failure. The image is passed by reference because a cached image can take
// its place.
shared_ptr<IImageFrame> domOpenImageFrame(VmContext* ctx, shared_ptr<IDOMImage>& image) {
    if (!image) {
        reportWarningMessage("KPL::domOpenImageFrame", "Failed to extract underlying image stream!");
        return nullptr;
    }
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) {
        reportWarningMessage("KPL::domOpenImageFrame", "Failed to get DOM adapter state!");
        return nullptr;
    }
    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
    shared_ptr<IImageFrame> frame;
    const int e = domGuard(ctx, 1, [&] {
        frame = image->getImageFrame(factory);
        // Decoding once serves every band and every pass of the renderer.
        if ((s->paintFlags & DOM_PAINT_RENDER) && !dontCacheInRenderer() &&
            !dynamic_cast<IDOMCachedImage*>(image.get()) &&
            (dynamic_cast<IDOMFilteredImage*>(image.get()) || !frame || !frame->isRandomAccess())) {
            // A cache that cannot serve the image leaves it read as it is.
            try {
                shared_ptr<IDOMImage> cached = IDOMCachedImage::create(factory, image, true, false);
                shared_ptr<IImageFrame> cachedFrame = cached ? cached->getImageFrame(factory) : nullptr;
                if (cachedFrame) {
                    // Replaced only once the cached frame exists, so image and frame still match
                    // when caching fails.
                    image = cached;
                    frame = cachedFrame;
                }
            } catch (const IKPLError& e) {
                // A panic goes on to the enclosing guard; other errors leave the frame opened
                // first in use.
                if (isPanic(e)) throw;
            }
        }
        return 0;
    });
    if (e) return nullptr;
    if (s->dilateMaskedImages && frame && frame->getBPC() == 8) {
        const int32_t extra = frame->getExtraChannelType();
        if (extra == eImageExtraChannelMask || extra == eImageExtraChannelInvertedMask) {
            shared_ptr<IImageFrame> dilated;
            bool made = false;
            if (domGuard(ctx, 1, [&] {
                    made = createMaskedImageDilatedImageFrame(factory, frame, dilated) && dilated;
                    return 0;
                }))
                return nullptr;
            // A frame that should be dilated but cannot be is refused, not painted undilated.
            if (!made) {
                reportWarningMessage("KPL::domOpenImageFrame", "Could not create dilated frame!");
                return nullptr;
            }
            frame = dilated;
        }
    }
    return frame;
}

// Zero means "no key": callers neither look up nor record such an image.
uint64_t domGetImageBrushKey(IKPLClassFactory* factory, const shared_ptr<IDOMBrush>& brush, uint8_t seed) {
    if (!factory || !brush) throwKPLError(16, kSource, __LINE__);
    static const CDOMBrushMatrix identity;
    shared_ptr<IDOMBrush> hashed = brush;
    if (auto* masked = dynamic_cast<IDOMMaskedBrush*>(brush.get())) {
        shared_ptr<IDOMBrush> sub = masked->getSubBrush();
        auto* subImage = dynamic_cast<IDOMImageBrush*>(sub.get());
        if (!subImage) return 0;
        const CDOMBrushMatrix& m = masked->getBrushTransform();
        // One identity transform can stand for both brushes only if they share the same transform.
        if (!(m == subImage->getBrushTransform())) return 0;
        if (!(m == identity)) {
            // Clones take the identity transform, since the caller still paints with the
            // originals.
            shared_ptr<IDOMMaskedBrush> maskedClone = cloneAs<IDOMMaskedBrush>(brush, factory);
            shared_ptr<IDOMImageBrush> subClone = cloneAs<IDOMImageBrush>(sub, factory);
            maskedClone->setBrushTransform(identity);
            subClone->setBrushTransform(identity);
            maskedClone->setSubBrush(subClone);
            hashed = maskedClone;
        }
    } else if (auto* plain = dynamic_cast<IDOMImageBrush*>(brush.get())) {
        if (!(plain->getBrushTransform() == identity)) {
            shared_ptr<IDOMImageBrush> clone = cloneAs<IDOMImageBrush>(brush, factory);
            clone->setBrushTransform(identity);
            hashed = clone;
        }
    }
    auto* hashable = dynamic_cast<IDOMHashable*>(hashed.get());
    uint64_t hash = 0;
    if (!hashable || !hashable->computeHash(hash) || hash == 0) return 0;
    // The seed separates uses of one picture: 0 for an image and 1 for a soft mask give different
    // keys.
    hashData64(&seed, 1, &hash);
    return hash;
}

}  // namespace KPL
