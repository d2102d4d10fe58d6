// Passthrough images for the PDF output: whether an image's encoded data can
// be copied into the output unchanged.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "dombrush.h"
#include "domderivedimages.h"
#include "domimagefilters.h"
#include "domimagepaint.h"
#include "dompassthrough.h"
#include "dompdfimage.h"
#include "pdfobjects.h"
#include "domimageproperties.h"
#include "dompaint.h"
#include "graphics.h"
#include "colour.h"
#include "devices.h"
#include "kplstream.h"
#include "vmsysnamesidx.h"
#include "domadapter_guard.h"
#include "kplerror.h"
#include "kplimageframe.h"
#include "vmcore.h"

namespace KPL {

namespace {

// Decides whether an image brush's encoded data can go into the PDF output without being decoded,
// and paints such a brush. domImageBrushCanBePassedThrough answers the question, calling itself
// for the picture under a mask. domPaintPassthroughImage sorts out picture, mask and dictionaries,
// binds the encoded streams to temporary files and pushes a step. passthroughStep then runs in
// stages: alternates, soft mask, colour space, image arguments, and finally one device control
// carrying it all. The step's record owns the files, frames and buffers until passthroughCleanup
// releases them.
shared_ptr<IDOMImage> uncached(shared_ptr<IDOMImage> image) {
    if (auto* cached = dynamic_cast<IDOMCachedImage*>(image.get())) return cached->getSourceImage();
    return image;
}

// The one filter of a filtered image when it is of kind F: its source, else null.
template <class F>
shared_ptr<IDOMImage> onlyFilterSource(const shared_ptr<IDOMImage>& image) {
    // With a second filter, or one of another kind, the source's data would no longer differ from
    // the image by F alone, so the answer is null.
    auto* filtered = dynamic_cast<IDOMFilteredImage*>(image.get());
    if (!filtered || filtered->getFilterCount() != 1) return nullptr;
    if (!dynamic_cast<F*>(filtered->getFilter(0).get())) return nullptr;
    return filtered->getSourceImage();
}

// A PDF or JPEG image whose samples were blended with a matte colour by its
// soft mask, seen through the filter that takes the matte out: that image,
// whose samples pass unchanged with the matte written on the mask; the
// matte's components in *matte when given. Null for any other image, and
// where another filter follows (a substituted colour space: the matte then
// comes out of the samples as they are converted).
shared_ptr<IDOMImage> matteBlended(const shared_ptr<IDOMImage>& image, CKPLVector<float>* matte) {
    auto* filtered = dynamic_cast<IDOMFilteredImage*>(uncached(image).get());
    if (!filtered || filtered->getFilterCount() != 1) return nullptr;
    shared_ptr<IDOMImageFilter> filter = filtered->getFilter(0);
    auto* remover = dynamic_cast<IDOMImageMatteRemoverFilter*>(filter.get());
    if (!remover) return nullptr;
    shared_ptr<IDOMImage> source = uncached(filtered->getSourceImage());
    const shared_ptr<IDOMColor>& colour = remover->getParameters().matte;
    // A matte can be handed on only when the remover names its colour and the samples come
    // directly from a PDF or JPEG image.
    if ((!dynamic_cast<IDOMPDFImage*>(source.get()) && !dynamic_cast<IDOMJPEGImage*>(source.get())) || !colour)
        return nullptr;
    const shared_ptr<IDOMColorSpace> space = colour->getColorSpace();
    if (!space) return nullptr;
    if (matte) {
        // The list is emptied first, so what the caller left in it does not mix with the
        // components.
        matte->clear();
        for (uint8_t k = 0; k < space->getNumComponents(); ++k) matte->push_back(colour->getComponent(k));
    }
    return source;
}

// The paint flags carry one bit each for JBIG2, JPX and LZW, and 0x80 stands for the remaining
// filters together. A chain passes only when each of its filters is allowed: LZW followed by DCT
// needs 0x40 and 0x80. An image without filters passes this test and is judged by its type later.
bool filtersPermitted(const IDOMPDFImage& image, uint32_t flags) {
    for (int32_t f : image.getFilterTypes()) {
        const uint32_t bit = f == eDITJBIG2 ? 0x10 : f == eDITJPX ? 0x20 : f == eDITLZW ? 0x40 : 0x80;
        if (!(flags & bit)) return false;
    }
    return true;
}

// Accepts no decode array, [0 1] or [1 0]. These are the cases a one-component mask can express
// through its polarity; a partial range such as [0 0.5] cannot be.
bool decodeIsPlain(const IDOMPDFImage& image) {
    const CKPLVector<float> d = image.getDecodeArray();
    return d.empty() || (d.size() == 2 && ((d[0] == 0 && d[1] == 1) || (d[0] == 1 && d[1] == 0)));
}

// The viewbox starts at the origin and covers the frame's pixels exactly.
bool viewboxIsWholeFrame(const RectTmpl<double>& box, const IImageFrame& frame) {
    // Viewboxes are measured in units of 1/96 inch: 600 pixels at 300 per inch are 192 units wide.
    // The tolerance of 0.001 absorbs rounding in the stored rectangle.
    const double w = frame.getWidth() * 96.0 / frame.getXResolution();
    const double h = frame.getHeight() * 96.0 / frame.getYResolution();
    return box.x == 0 && box.y == 0 && std::fabs(box.width - w) < 0.001 && std::fabs(box.height - h) < 0.001;
}

// Answers 0 when the data can be copied and VM_NOTHANDLED when not. For a PDF image the filters
// are tested first, then its type: none, PNG and raw are turned down.
int encodingDecision(const shared_ptr<IDOMImage>& image, uint32_t flags, bool masked) {
    if (auto* pdf = dynamic_cast<IDOMPDFImage*>(image.get())) {
        if (!filtersPermitted(*pdf, flags)) return VM_NOTHANDLED;
    }
    if (dynamic_cast<IDOMJPEGImage*>(image.get())) return (flags & 0x80) ? 0 : VM_NOTHANDLED;
    if (auto* pdf = dynamic_cast<IDOMPDFImage*>(image.get())) {
        const int32_t type = pdf->getImageType();
        if (type != eDITNone && type != eDITPNG && type != eDITRaw) return 0;
    }
    // A mask must be an encoded image itself. The filtered form accepted below, a JPEG whose
    // colour space is merely replaced, counts only for pictures.
    if (masked) return VM_NOTHANDLED;
    if (shared_ptr<IDOMImage> source = onlyFilterSource<IDOMImageColorSpaceSubstitutionFilter>(image);
        source && dynamic_cast<IDOMJPEGImage*>(source.get()))
        return (flags & 0x80) ? 0 : VM_NOTHANDLED;
    return VM_NOTHANDLED;
}

}  // namespace

// Answers 0 when the brush can be copied and VM_NOTHANDLED when not, which includes SDK errors and
// jobs without PDF output. The nested flag marks the picture below a masked brush. Inside the
// guard, returning 0 early leaves the answer at VM_NOTHANDLED.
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
        // The picture of a soft-masked pair whose samples hold a matte passes as it is.
        if (nested)
            if (shared_ptr<IDOMImage> blended = matteBlended(image, nullptr)) image = blended;
        auto* masked = dynamic_cast<IDOMMaskedBrush*>(brush.get());
        if (masked) {
            shared_ptr<IDOMBrush> subBrush = masked->getSubBrush();
            auto* sub = dynamic_cast<IDOMImageBrush*>(subBrush.get());
            // Picture and mask are written as one image with one placement, so their viewports and
            // transforms must be equal.
            if (!sub || !(sub->getViewport() == masked->getViewport()) ||
                !(sub->getBrushTransform() == masked->getBrushTransform()))
                return 0;
            // The picture is judged first, under the nested rules; when it has to be decoded, the
            // mask no longer matters.
            if (const int d = domImageBrushCanBePassedThrough(ctx, subBrush, true)) {
                answer = d;
                return 0;
            }
            // A soft mask is painted separately by its own brush, so its encoding places no
            // condition on the picture.
            if (masked->hasSoftMask(factory)) {
                answer = 0;
                return 0;
            }
            shared_ptr<IDOMImage> pdfMask = image;
            if (!dynamic_cast<IDOMPDFImage*>(pdfMask.get())) pdfMask = onlyFilterSource<IDOMImageInverterFilter>(image);
            pdfMask = uncached(pdfMask);
            auto* pdf = dynamic_cast<IDOMPDFImage*>(pdfMask.get());
            // A hard mask travels beside the picture in the same device block. It has to be a PDF
            // image, directly or under a single inverter, not JPX, and its decode array must
            // reduce to a polarity.
            if (!pdf || pdf->getImageType() == eDITJPX || !decodeIsPlain(*pdf)) return 0;
            // An inverted mask is written as its PDF image: that image's filters decide.
            image = pdfMask;
        }
        // Masked pairs are not clipped to a viewbox when painted (see stage 10 of
        // passthroughStep), so one that shows only part of its frame is refused here.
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


// Takes ownership of the files in both outcomes: without adapter state they are deleted at once.
// Setting the object already held keeps it, and setting another or null deletes the old one.
bool domSetTempFiles(VmContext* ctx, IDomTempFiles* files) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) {
        delete files;
        return false;
    }
    if (s->tempFiles != files) delete s->tempFiles;
    s->tempFiles = files;
    return true;
}

namespace {

// The value is set to null after the release, so dropping it again does nothing.
void dropValue(VmContext* ctx, VmValue& v) {
    if (vmIsHeap(v)) objRelease(ctx, v);
    v = VM_NULL;
}

// Only forgets what the record holds. It belongs on a fresh record or after the release; on a
// filled one it would lose the references and the globals buffer.
void clearStream(DomPassthroughStream* r) {
    r->filter = r->parms = r->filters = r->parmsArray = r->file = VM_NULL;
    r->globals = nullptr;
    r->globalsLength = 0;
}

// A stream read to its end into interpreter memory (at most 1 GiB).
bool readWhole(VmContext* ctx, IKPLClassFactory* factory, const shared_ptr<IInputStream>& source, uint8_t** out,
               int32_t* length) {
    *out = nullptr;
    *length = 0;
    // Reads through a clone, so the position of the stream passed in does not move.
    shared_ptr<IInputStream> in = IInputStream::cloneStream(source, factory);
    if (!in) return false;
    in->open();
    constexpr int64_t kLimit = int64_t(1) << 30;
    int64_t size = 0, capacity = 4096;
    auto* buffer = static_cast<uint8_t*>(memAlloc(ctx, size_t(capacity)));
    if (!buffer) return false;
    for (;;) {
        if (size == capacity) {
            // The buffer starts at 4096 bytes and doubles, reaching 2^30 after 18 steps. The cap
            // keeps the length within the int32_t it is returned in.
            if (capacity >= kLimit) {
                memFree(ctx, buffer);
                return false;
            }
            auto* grown = static_cast<uint8_t*>(memAlloc(ctx, size_t(capacity * 2)));
            if (!grown) {
                memFree(ctx, buffer);
                return false;
            }
            std::memcpy(grown, buffer, size_t(size));
            memFree(ctx, buffer);
            buffer = grown;
            capacity *= 2;
        }
        const int32_t n = in->read(buffer + size, uint32_t(capacity - size));
        if (n < 0) {
            memFree(ctx, buffer);
            return false;
        }
        if (n == 0) break;
        size += n;
    }
    in->close();
    // An empty stream is a success with a null buffer and length 0, so callers must not take null
    // for a failure.
    if (size == 0) {
        memFree(ctx, buffer);
        return true;
    }
    *out = buffer;
    *length = int32_t(size);
    return true;
}

int putEntry(VmContext* ctx, VmDict* d, const char* key, VmValue value) {
    return dictPut(ctx, d, nameFromCString(ctx, key), value);
}

const char* filterName(int32_t type);

// The parameter dictionary of one filter (VM_NULL when it keeps every
// default), or an error code.
VmValue filterParameters(VmContext* ctx, IKPLClassFactory* factory, int32_t type,
                         const shared_ptr<IDOMPDFImage::IDecodeParams>& params, const IDOMPDFImage& image,
                         DomPassthroughStream* record, int32_t* smaskInData) {
    // A filter without parameters keeps every default; parameters of
    // another filter's kind are refused.
    if (!params && type != eDITJPX) return filterName(type) ? VM_NULL : VmValue(E_undefined);
    // From here the dictionary belongs to this function. It is returned only when something was
    // put into it; an empty one, or one with an error pending, is released at the end.
    VmDict* d = vmNewDict(ctx, 12, 0);
    if (!d) return VmValue(E_VMerror);
    const VmValue dict = vmVal(d);
    int e = 0;
    switch (type) {
    case eDITDCT: {
        auto* p = dynamic_cast<IDOMPDFImage::DCTParams*>(params.get());
        if (!p) e = E_undefined;
        else e = putEntry(ctx, d, "ColorTransform", vmInt(p->colorTransform));
        break;
    }
    case eDITJBIG2: {
        auto* p = dynamic_cast<IDOMPDFImage::JBIG2Params*>(params.get());
        // The record has room for one block of globals, so they are read once and a later JBIG2
        // filter of the same chain leaves them alone.
        if (!p) e = E_undefined;
        else if (p->globals && !record->globals &&
                 !readWhole(ctx, factory, p->globals, &record->globals, &record->globalsLength))
            e = E_undefined;
        break;
    }
    case eDITJPX: {
        // JPX gets here even without parameters, because its setting belongs to the image and not
        // to the filter. It goes out through smaskInData, the dictionary stays empty, and a value
        // outside 0 to 2 is refused.
        const int32_t v = image.getSMaskInData();
        if (v < 0 || v > 2) e = E_undefined;
        else *smaskInData = v;
        break;
    }
    case eDITCCITTFax: {
        auto* p = dynamic_cast<IDOMPDFImage::CCITTFaxParams*>(params.get());
        if (!p) {
            e = E_undefined;
            break;
        }
        // Only values that differ from the PDF defaults are written, such as Columns when it is
        // not 1728. Once one entry fails, e keeps that error and the remaining ones are skipped.
        if (p->k != 0) e = e ? e : putEntry(ctx, d, "K", vmInt(p->k));
        if (p->endOfLine) e = e ? e : putEntry(ctx, d, "EndOfLine", VM_TRUE);
        if (p->encodedByteAlign) e = e ? e : putEntry(ctx, d, "EncodedByteAlign", VM_TRUE);
        if (p->columns != 1728) e = e ? e : putEntry(ctx, d, "Columns", vmInt(p->columns));
        if (p->rows != 0) e = e ? e : putEntry(ctx, d, "Rows", vmInt(p->rows));
        if (!p->endOfBlock) e = e ? e : putEntry(ctx, d, "EndOfBlock", VM_FALSE);
        if (p->blackIs1) e = e ? e : putEntry(ctx, d, "BlackIs1", VM_TRUE);
        break;
    }
    case eDITFlate:
    case eDITLZW: {
        auto* p = dynamic_cast<IDOMPDFImage::FlateLZWParams*>(params.get());
        if (!p) {
            e = E_undefined;
            break;
        }
        if (p->predictor != 1) e = putEntry(ctx, d, "Predictor", vmInt(p->predictor));
        // Colours, bits and columns describe the predictor's rows and mean nothing without one.
        // Predictor 12 with 3 colours, 8 bits and 600 columns writes Predictor, Colors and
        // Columns, and leaves out the default of 8 bits.
        if (p->predictor > 1) {
            if (p->colors != 1) e = e ? e : putEntry(ctx, d, "Colors", vmInt(p->colors));
            if (p->bitsPerComponent != 8) e = e ? e : putEntry(ctx, d, "BitsPerComponent", vmInt(p->bitsPerComponent));
            if (p->columns != 1) e = e ? e : putEntry(ctx, d, "Columns", vmInt(p->columns));
        }
        if (type == eDITLZW && p->earlyChange == 0) e = e ? e : putEntry(ctx, d, "EarlyChange", vmInt(0));
        break;
    }
    case eDITRunLength: break;
    default: e = E_undefined;
    }
    if (!e && d->storage && d->storage->count > 0) return dict;
    objRelease(ctx, dict);
    return e ? VmValue(e) : VM_NULL;
}

// A null answer marks a filter type that cannot be written; both callers turn it into E_undefined.
const char* filterName(int32_t type) {
    switch (type) {
    case eDITDCT: return "DCTDecode";
    case eDITJBIG2: return "JBIG2Decode";
    case eDITJPX: return "JPXDecode";
    case eDITCCITTFax: return "CCITTFaxDecode";
    case eDITFlate: return "FlateDecode";
    case eDITLZW: return "LZWDecode";
    case eDITRunLength: return "RunLengthDecode";
    default: return nullptr;
    }
}

}  // namespace

// Drops the interpreter values and frees the globals, then clears the record, so a second call
// finds nothing to release. The temporary file's name is not touched; the caller removes it.
void domReleasePassthroughStream(VmContext* ctx, DomPassthroughStream* r) {
    for (VmValue* v : {&r->filter, &r->parms, &r->filters, &r->parmsArray, &r->file}) dropValue(ctx, *v);
    if (r->globals) memFree(ctx, r->globals);
    clearStream(r);
}

// Binds the stream to a new name in the temporary file system and opens that name as an
// interpreter file. Failures are thrown as SDK errors, so callers need a guard. The name buffer
// must hold 32 bytes, since the whole local buffer is copied, and it is written only on success.
VmValue domOpenPassthroughFile(VmContext* ctx, IDomTempFiles* files, const shared_ptr<IInputStream>& stream,
                               char* name) {
    static const char* const kPlace = "KPL::domOpenPassthroughFile";
    if (!ctx || !files || !stream || !name) throwKPLError(16, kPlace, __LINE__);
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) throwKPLError(2, kPlace, __LINE__);
    // A counter that wrapped round would give out names already used, so the last value is
    // refused.
    if (s->passThroughImages == std::numeric_limits<uint32_t>::max()) throwKPLError(103, kPlace, __LINE__);
    char bound[32];
    // The number is written in hexadecimal: counter 26 gives passthroughimg-1a.bin. Even eight
    // digits fit the 32 bytes.
    std::snprintf(bound, sizeof bound, "passthroughimg-%x.bin", unsigned(s->passThroughImages));
    // Counted before the binding is tried, so a name that failed is not tried again.
    ++s->passThroughImages;
    if (files->hasStream(bound) || !files->bindStream(stream, bound)) throwKPLError(11, kPlace, __LINE__);
    char path[48];
    std::snprintf(path, sizeof path, "%%temp%%%s", bound);
    const VmValue file = fsOpenFile(ctx, path, FM_READ | FM_DELETE, 0);
    if (vmIsCode(file)) {
        // The binding already exists at this point, and without a file nobody else would remove
        // it.
        files->remove(bound);
        throwKPLError(11, kPlace, __LINE__);
    }
    std::memcpy(name, bound, sizeof bound);
    return file;
}

// Fills the record with filter names, parameters and the open file for one encoded image. The
// image reference may be replaced by the image below a cache or filter. On an error the record is
// released and the name emptied, so the caller has nothing to undo for this stream.
int domPreparePassthroughStream(VmContext* ctx, IDomTempFiles* files, shared_ptr<IDOMImage>& image,
                                DomPassthroughStream* r, int32_t* smaskInData, char* name) {
    // The record is cleared, not released, so it must not hold anything when this is called.
    clearStream(r);
    *smaskInData = 0;
    name[0] = 0;
    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
    image = uncached(image);
    // The image's kind and filters.
    int e = domGuard(ctx, E_undefined, [&]() -> int {
        if (auto* filtered = dynamic_cast<IDOMFilteredImage*>(image.get())) {
            // The source is taken for JPEG data without a test here; encodingDecision accepts this
            // filtered form only over a JPEG image.
            shared_ptr<IDOMImage> source = onlyFilterSource<IDOMImageColorSpaceSubstitutionFilter>(image);
            if (!source || (filtered->getFilterCount() != 1)) return E_undefined;
            image = source;
            r->filter = nameFromCString(ctx, "DCTDecode");
            return 0;
        }
        if (dynamic_cast<IDOMJPEGImage*>(image.get())) {
            r->filter = nameFromCString(ctx, "DCTDecode");
            return 0;
        }
        auto* pdf = dynamic_cast<IDOMPDFImage*>(image.get());
        if (!pdf) return E_undefined;
        const IDOMPDFImage::FilterList types = pdf->getFilterTypes();
        const IDOMPDFImage::DecodeParamsList params = pdf->getDecodeParams();
        VmArray* names = vmNewArray(ctx, int64_t(types.size()), 0);
        if (!names) return E_VMerror;
        r->filters = vmVal(names);
        for (size_t i = 0; i < types.size(); ++i) names->elems[i] = VM_NULL;
        bool anyParams = false;
        // The parameter array is made only when some filter has parameters. It then has one place
        // per filter, null where that filter keeps its defaults, so that its indexes match those
        // of the names.
        for (const auto& p : params) anyParams = anyParams || p;
        VmArray* dicts = nullptr;
        if (anyParams) {
            dicts = vmNewArray(ctx, int64_t(types.size()), 0);
            if (!dicts) return E_VMerror;
            r->parmsArray = vmVal(dicts);
            for (size_t i = 0; i < types.size(); ++i) dicts->elems[i] = VM_NULL;
        }
        for (size_t i = 0; i < types.size(); ++i) {
            const char* n = filterName(types[i]);
            if (!n) return E_undefined;
            names->elems[i] = nameFromCString(ctx, n);
            // The parameter list may be shorter than the filter list; the missing ones count as
            // absent.
            const shared_ptr<IDOMPDFImage::IDecodeParams> p = i < params.size() ? params[i] : nullptr;
            const VmValue d = filterParameters(ctx, factory, types[i], p, *pdf, r, smaskInData);
            if (vmIsCode(d)) return int(d);
            if (dicts) dicts->elems[i] = d;
            else if (vmIsHeap(d)) objRelease(ctx, d);
        }
        return 0;
    });
    // Its encoded stream, then the file over it.
    shared_ptr<IInputStream> stream;
    if (!e) e = domGuard(ctx, E_typecheck, [&]() -> int {
            stream = image->getStream();
            return stream ? 0 : E_undefined;
        });
    if (!e) e = domGuard(ctx, E_ioerror, [&]() -> int {
            // Any SDK error thrown while binding or opening is caught by the guard around this
            // call.
            r->file = domOpenPassthroughFile(ctx, files, stream, name);
            return 0;
        });
    if (e) {
        // The file value is dropped before its name is removed, the same order as in
        // domReleasePassthroughStep.
        domReleasePassthroughStream(ctx, r);
        if (name[0] && files) files->remove(name);
        name[0] = 0;
    }
    return e;
}

// Works out the image matrix, visible corners, sizes, colour, decode array and colour key for the
// device. It reads the current graphics state, so the image's colour space must already be set.
// VM_NOTHANDLED means nothing can be shown; what was allocated stays in the step's record and is
// freed with it.
int domPrepareIargsForPassthroughImageBrush(VmContext* ctx, DomPassthroughStep* p) {
    DomImageStep* r = &p->image;
    std::memset(&r->args, 0, sizeof r->args);
    return domGuard(ctx, E_typecheck, [&]() -> int {
        IImageFrame* frame = r->imageFrame;
        if (!frame || !r->brush) return E_typecheck;
        GsState* gs = gsCurrent(ctx);
        const RectTmpl<double> viewbox = r->brush->getViewbox(), viewport = r->brush->getViewport();
        const double xres = frame->getXResolution(), yres = frame->getYResolution();
        const double W = frame->getWidth(), H = frame->getHeight();
        // The viewbox goes from 1/96 inch to pixels: x 24 and width 96 at 300 per inch give t = 75
        // and u = 300. If the frame is wider than that, or the origin is not 0, a clip is needed.
        const double t = viewbox.x * xres / 96, v = viewbox.y * yres / 96;
        const double u = viewbox.width * xres / 96, w = viewbox.height * yres / 96;
        p->clipNeeded = !(t == 0 && v == 0 && std::fabs(u - W) < 0.000001 && std::fabs(w - H) < 0.000001);
        // Written as negated comparisons so that a NaN size is turned away along with zero and
        // negative ones.
        if (!(u > 0) || !(w > 0) || !std::isfinite(t + u) || !std::isfinite(v + w)) return VM_NOTHANDLED;
        // Rounds outward to whole pixels and stays inside the frame: t = 10.4 with u = 20 covers
        // columns 10 up to 31. A viewbox wholly outside the frame gives a negative extent and
        // nothing to paint.
        const double c0 = std::max(0.0, std::floor(t)), c1 = std::min(W, std::ceil(t + u));
        const double r0 = std::max(0.0, std::floor(v)), r1 = std::min(H, std::ceil(v + w));
        if (c1 - c0 < 0 || r1 - r0 < 0) return VM_NOTHANDLED;
        r->firstColumn = int32_t(c0);
        r->firstRow = int32_t(r0);
        // Pixels to user space, then the corners of the visible part.
        const double sx = viewport.width / u, sy = viewport.height / w;
        // Maps pixel (t, v) onto the viewport's origin: a viewport 200 wide at x 50, with t = 75
        // and u = 300, scales by 2/3 and shifts by 0, as 75 x 2/3 + 0 = 50.
        CTransformMatrix<double> m(sx, 0, 0, sy, viewport.x - sx * t, viewport.y - sy * v);
        m.postMultiply(r->brush->getBrushTransform());
        const double points[8] = {t, v, t + u, v, t + u, v + w, t, v + w};
        // The corners are taken before the device matrix is multiplied in, because the clip path
        // built from them goes through user-space path calls.
        for (int i = 0; i < 4; ++i) {
            const double x = points[2 * i], y = points[2 * i + 1];
            p->corners[2 * i] = m[0] * x + m[2] * y + m[4];
            p->corners[2 * i + 1] = m[1] * x + m[3] * y + m[5];
        }
        const float* dm = gs->sp.dm;
        m.postMultiply(CTransformMatrix<double>(dm[0], dm[1], dm[2], dm[3], dm[4], dm[5]));
        float* am = r->args.matrix;
        for (int i = 0; i < 6; ++i) am[i] = float(m[i]);
        // A matrix that flattens the image to a line or point cannot be inverted, so it is an
        // error and not an empty result.
        if (!std::isfinite(am[0] * am[3] - am[1] * am[2]) || am[0] * am[3] - am[1] * am[2] == 0) return E_rangecheck;
        r->args.kind = 1;
        // 1 means the image axes stay along the device axes, 2 that they are swapped by a quarter
        // turn, and 0 any slanted placement.
        r->args.orientation = (am[1] == 0 && am[2] == 0) ? 1 : (am[0] == 0 && am[3] == 0) ? 2 : 0;
        r->args.intent = gs->intent;
        r->args.bitsPerComponent = frame->getBPC();
        // Checked before the casts below, which could not represent a larger size.
        if (W > std::numeric_limits<int32_t>::max() || H > std::numeric_limits<int32_t>::max()) return E_limitcheck;
        r->args.width[0] = r->imageWidth = int32_t(W);
        r->args.rows[0] = r->imageHeight = int32_t(H);
        // The step keeps its own copy, because the arguments are sent in a later stage. If the
        // copy fails, the record is freed and nulled here, so the step's release does not meet a
        // half-made colour.
        r->colour = static_cast<ColourRecord*>(memAllocZero(ctx, sizeof(ColourRecord)));
        if (!r->colour) return E_VMerror;
        if (const int e = colourCopy(ctx, r->colour, 0, &gs->colour)) {
            memFree(ctx, r->colour);
            r->colour = nullptr;
            return e;
        }
        r->args.colour = r->colour;
        r->args.components = colourComponentCount(r->colour);
        r->imageRowsDone = 0;
        r->imageRowReady = 1;
        if (r->maskFrame) {
            r->maskRowsDone = 0;
            r->maskRowReady = 1;
            r->args.width[1] = r->maskWidth = int32_t(std::min<uint64_t>(r->maskFrame->getWidth(), INT32_MAX));
            r->args.rows[1] = r->maskHeight = int32_t(std::min<uint64_t>(r->maskFrame->getHeight(), INT32_MAX));
        }
        shared_ptr<IDOMImage> image = uncached(r->brush->getImageSource());
        if (auto* pdf = dynamic_cast<IDOMPDFImage*>(image.get())) {
            const CKPLVector<float> decode = pdf->getDecodeArray();
            if (!decode.empty()) {
                // The array belongs to the image step; the arguments only point to it.
                r->decode = static_cast<float*>(memAlloc(ctx, sizeof(float) * decode.size()));
                if (!r->decode) return E_VMerror;
                for (size_t i = 0; i < decode.size(); ++i) r->decode[i] = decode[i];
                r->args.decode = r->decode;
            }
            const CKPLVector<uint16_t> key = pdf->getColorKeyMask();
            if (key.size() >= 2) {
                // The key holds a lowest and a highest value per component, and the device gets
                // the lowest value and the width: 10, 20, 5, 5 becomes lows 10, 5 and widths 10,
                // 0. An odd last value is dropped.
                const size_t pairs = key.size() / 2;
                p->colourKey = static_cast<int32_t*>(memAlloc(ctx, sizeof(int32_t) * pairs));
                p->colourKeyRange = static_cast<int32_t*>(memAlloc(ctx, sizeof(int32_t) * pairs));
                if (!p->colourKey || !p->colourKeyRange) return E_VMerror;
                for (size_t i = 0; i < pairs; ++i) {
                    p->colourKey[i] = key[2 * i];
                    p->colourKeyRange[i] = int32_t(key[2 * i + 1]) - int32_t(key[2 * i]);
                }
                r->args.colourKey = p->colourKey;
                r->args.colourKeyRange = p->colourKeyRange;
            }
            // The bits stored in the PDF image go before those of the decoded frame, since it is
            // the encoded data that is copied.
            if (pdf->getBitsPerComponent()) r->args.bitsPerComponent = pdf->getBitsPerComponent();
            // JPEG 2000 data can bring their own colour space. When the PDF image names none, no
            // colour goes to the device, and the copy made above is released.
            if (pdf->getImageType() == eDITJPX && !pdf->getColorSpace()) {
                colourRelease(ctx, r->colour);
                memFree(ctx, r->colour);
                r->colour = nullptr;
                r->args.colour = nullptr;
            }
        }
        if (r->args.components == 4) {
            // CMYK JPEG data written inverted.
            shared_ptr<IDOMImage> source = image;
            // The properties that tell of inversion belong to the encoded image, so a colour-space
            // filter over it is looked through first.
            if (auto* filtered = dynamic_cast<IDOMFilteredImage*>(image.get())) {
                source = filtered->getSourceImage();
                if (!source) return E_typecheck;
            }
            shared_ptr<IDOMImageProperties> props = source->getImageProperties();
            bool xps = false, app13 = false;
            int32_t transform = 0;
            // Two signs count as inverted: the XpsJpeg property alone, or ColorTransform 2
            // together with HasApp13. ColorTransform 2 without HasApp13 is not enough.
            const bool inverted = props && ((props->getBool(kplStr(u"XpsJpeg"), xps) && xps) ||
                                            (props->getInt(kplStr(u"ColorTransform"), transform) && transform == 2 &&
                                             props->getBool(kplStr(u"HasApp13"), app13) && app13));
            if (inverted) {
                // The inverted array replaces one taken from the PDF image, which is freed first.
                // If the new allocation fails, the arguments' pointer is cleared too, as it would
                // still point to the freed array.
                if (r->decode) memFree(ctx, r->decode);
                r->decode = static_cast<float*>(memAlloc(ctx, sizeof(float) * 8));
                if (!r->decode) {
                    r->args.decode = nullptr;
                    reportWarningMessage("KPL::domPrepareIargsForPassthroughImageBrush",
                                         "Out of memory allocating decode array!");
                    return E_VMerror;
                }
                // Gives 1 0 1 0 1 0 1 0, which turns each of the four components round.
                for (int i = 0; i < 8; ++i) r->decode[i] = (i % 2) ? 0.0f : 1.0f;
                r->args.decode = r->decode;
            }
        }
        return 0;
    });
}

// Releases what the step's record holds, on success and failure alike. Pointers and names are
// reset as they go.
void domReleasePassthroughStep(VmContext* ctx, DomPassthroughStep* p) {
    // The files go first: a name is free again once nothing reads it.
    domReleasePassthroughStream(ctx, &p->stream);
    domReleasePassthroughStream(ctx, &p->mask);
    // The adapter state or its file system may be absent by now; then only the names are cleared.
    if (IDomTempFiles* files = domAdapterStateOf(ctx) ? domAdapterStateOf(ctx)->tempFiles : nullptr)
        for (char* name : p->names)
            if (name[0]) files->remove(name);
    for (char* name : p->names) name[0] = 0;
    if (p->colourKey) memFree(ctx, p->colourKey);
    if (p->colourKeyRange) memFree(ctx, p->colourKeyRange);
    p->colourKey = p->colourKeyRange = nullptr;
    domReleaseImageStep(ctx, &p->image);
}

namespace {

// With reason 2 the record is left as it is; any other reason releases it.
int passthroughCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;
    domReleasePassthroughStep(f->ctx, vmFrameDataAs<DomPassthroughStep>(f));
    return 1;
}

// Sends a control that a device may leave unhandled: VM_NOTHANDLED becomes success, and real
// errors pass through.
int quiet(VmContext* ctx, int code, void* block = nullptr, size_t size = 0) {
    const int e = devControl(ctx, code, block, size);
    return e == VM_NOTHANDLED ? 0 : e;
}

// Each stage stores its successor before calling on, because a call may push a step of its own and
// return through here; the next entry then resumes at the stored stage. A call that answers 0 lets
// the loop go straight to the next stage.
VmValue passthroughStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* p = vmFrameDataAs<DomPassthroughStep>(f);
    DomImageStep* r = &p->image;
    for (;;) {
        switch (r->stage) {
        case 0:
            // Stages 0 and 1 take turns, painting an alternate and then fetching its identifier.
            // The loop ends on alternateIndex, which is not advanced in this function but left to
            // the calls.
            if (r->alternateIndex >= r->alternateCount) {
                r->stage = 3;
                break;
            }
            r->stage = 1;
            if (const int e = domImageStepPaintAlternate(ctx, r)) return VmValue(e);
            break;
        case 1:
            r->stage = 0;
            if (const int e = domImageStepTakeAlternateId(ctx, r)) return VmValue(e);
            break;
        case 3:
            // Without a soft mask stage 4 is skipped, as there would be no identifier to take.
            r->stage = r->softMaskBrush ? 4 : 7;
            if (!r->softMaskBrush) break;
            if (const int e = domImageStepPaintSoftMask(ctx, r)) return VmValue(e);
            break;
        case 4:
            r->stage = 7;
            if (const int e = domImageStepTakeSoftMaskId(ctx, r)) return VmValue(e);
            break;
        case 7: {
            r->stage = 10;
            shared_ptr<IDOMColorSpace> space;
            if (const int e = domGuard(ctx, E_typecheck, [&] { space = r->imageFrame->getColorSpace(); return 0; }))
                return VmValue(e);
            // The colour space has to be current before stage 10, which copies the graphics
            // state's colour into the image arguments. Where the space is not handled, the closing
            // control is sent and no image follows.
            const int e = domSetColourSpace(ctx, space, false);
            if (e == VM_NOTHANDLED) return VmValue(quiet(ctx, 0x2000b));
            if (e) return VmValue(e);
            break;
        }
        case 10: {
            r->stage = 11;
            if (const int e = domImageStepSendPdfControls(ctx, r)) return VmValue(e);
            const int e = domPrepareIargsForPassthroughImageBrush(ctx, p);
            if (e == VM_NOTHANDLED) return VmValue(quiet(ctx, 0x2000b));
            if (e) return VmValue(e);
            // The frame was needed for the colour space and the sizes only. It goes as soon as the
            // arguments are ready, since the device reads the encoded file.
            if (r->imageFrame) r->imageFrame->release();
            r->imageFrame = nullptr;
            // The copied data always hold the whole frame, so a smaller viewbox is cut out with a
            // clip along the four user-space corners. Each path call runs only if the one before
            // it succeeded.
            if (p->clipNeeded && !r->nested) {
                const double* c = p->corners;
                int g = gsNewPath(ctx);
                if (!g) g = pathMoveTo(ctx, float(c[0]), float(c[1]));
                for (int i = 1; i < 4 && !g; ++i) g = pathLineTo(ctx, float(c[2 * i]), float(c[2 * i + 1]));
                if (!g) g = pathClosePath(ctx);
                if (!g) g = domClipCurrentPath(ctx, 1);
                if (g) return VmValue(g);
            }
            break;
        }
        case 11: {
            r->stage = 14;
            // The block bundles the arguments with both streams; the mask's record stays cleared
            // when there is no hard mask. A device that does not know the control is passed over,
            // and the closing control follows either way.
            DomPassthroughBlock block{r->args, p->smaskInData, p->maskPolarity, p->stream, p->mask};
            const int e = devControl(ctx, 0x10808, &block, sizeof block);
            if (e && e != VM_NOTHANDLED) return VmValue(e);
            return VmValue(quiet(ctx, 0x2000b));
        }
        case 14: return VmValue(quiet(ctx, 0x2000b));
        default: domUnknownStage("KPL::domPaintPassthroughImageFetch", __LINE__, "Unknown stage!\n");
        }
    }
}

}  // namespace

// Gathers all parts of the brush under guards, pushes the step, fills its record and answers
// VM_PUSHED. Off the PDF output nothing is painted: the answer is 0, or a configuration error for
// a nested brush. It makes no check of its own that the encoding is permitted.
int domPaintPassthroughImage(VmContext* ctx, const shared_ptr<IDOMBrush>& brushIn, bool nested) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
    if (!s || !factory) return E_undefined;
    const bool pdf = (s->paintFlags & DOM_PAINT_PDFOUT) != 0;
    if (!pdf) return nested ? E_configurationerror : 0;
    shared_ptr<IDOMImageBrush> brush, softMask, alternatesBrush;
    shared_ptr<IDOMImage> image, mask;
    shared_ptr<TulnOrvo::IOptionalContentDetails> optionalContent;
    shared_ptr<TulnOrvo::IPDFDictionary> imageDictionary, maskDictionary;
    int32_t polarity = 0;
    uint32_t alternateCount = 0;
    int e = domGuard(ctx, E_typecheck, [&]() -> int {
        brush = objectCast<IDOMImageBrush>(brushIn);
        if (!brush) return E_typecheck;
        optionalContent = brush->getOptionalContentDetails();
        imageDictionary = brush->getImageDictionary();
        // Alternates, optional content and dictionary are read from the outer brush, before brush
        // is replaced by the picture's brush further down.
        if (!brush->getAlternates().empty()) {
            alternatesBrush = brush;
            alternateCount = brush->getAlternates().size();
        }
        image = uncached(brush->getImageSource());
        if (auto* masked = dynamic_cast<IDOMMaskedBrush*>(brush.get())) {
            shared_ptr<IDOMImageBrush> sub = objectCast<IDOMImageBrush>(masked->getSubBrush());
            if (!sub) return E_typecheck;
            if (masked->hasSoftMask(factory)) {
                // Samples blended with a matte are copied as they are: the
                // mask carries the matte, as the source's did.
                CKPLVector<float> matte;
                shared_ptr<TulnOrvo::IPDFDictionary> maskKeys = masked->getImageDictionary();
                if (matteBlended(sub->getImageSource(), &matte)) {
                    // The matte goes into a new dictionary holding the mask's entries, so the
                    // source brush's own dictionary does not change.
                    shared_ptr<TulnOrvo::IPDFDictionary> keys = TulnOrvo::IPDFDictionary::create(factory, 4);
                    if (!keys) return E_VMerror;
                    if (maskKeys)
                        for (uint32_t k = 0; k < maskKeys->getLength(); ++k)
                            if (maskKeys->getKey(k)) keys->copyEntry(maskKeys, k);
                    shared_ptr<TulnOrvo::IPDFArray> values = TulnOrvo::IPDFArray::create(0, false);
                    if (!values) return E_VMerror;
                    for (float v : matte) values->append(TulnOrvo::IPDFReal::create(v));
                    keys->put("Matte", values);
                    maskKeys = keys;
                }
                // The mask picture becomes a plain image brush with opacity 1 and no tiling,
                // placed as the masked brush was. The step paints it before the picture and takes
                // its identifier.
                softMask = IDOMImageBrush::create(factory, masked->getImageSource(), masked->getViewbox(),
                                                  masked->getViewport(), masked->getBrushTransform(), 1, eDOMTileNone,
                                                  {}, nullptr, maskKeys);
                if (!softMask) return E_rangecheck;
            } else {
                mask = image;
                auto* plain = dynamic_cast<IDOMPDFImage*>(mask.get());
                shared_ptr<IDOMImage> invertedSource = onlyFilterSource<IDOMImageInverterFilter>(mask);
                auto* inverted = dynamic_cast<IDOMPDFImage*>(uncached(invertedSource).get());
                if (plain) {
                    const CKPLVector<float> d = plain->getDecodeArray();
                    // No decode array or [0 1] gives polarity 1, and [1 0] gives 0.
                    polarity = d.empty() || (d.size() == 2 && d[0] == 0 && d[1] == 1) ? 1 : 0;
                } else if (inverted) {
                    const CKPLVector<float> d = inverted->getDecodeArray();
                    // The inverter swaps the meaning: a decode array of [1 0] below it cancels out
                    // and gives 1, while no array or [0 1] gives 0.
                    polarity = d.size() == 2 && d[0] == 1 && d[1] == 0 ? 1 : 0;
                    // The polarity carries the inversion: the PDF image's own data go on.
                    mask = uncached(invertedSource);
                } else {
                    return E_typecheck;
                }
                maskDictionary = masked->getImageDictionary();
            }
            // From here on brush, image and dictionary mean the picture alone; the mask is carried
            // in softMask or mask.
            brush = sub;
            image = uncached(sub->getImageSource());
            // Looks below the matte filter just as the check for nested pictures does. Otherwise
            // domPreparePassthroughStream would meet a filter it does not accept.
            if (softMask)
                if (shared_ptr<IDOMImage> blended = matteBlended(image, nullptr)) image = blended;
            imageDictionary = sub->getImageDictionary();
        }
        return 0;
    });
    if (e) return e;
    domStripOPI(ctx, imageDictionary);
    domStripOPI(ctx, maskDictionary);
    IDomTempFiles* files = s->tempFiles;
    if (!files) {
        // The encoded data reach the device as files, so nothing can be passed through without a
        // temporary file system.
        reportWarningMessage("KPL::domPaintPassthroughImage", "No %temp% file system!");
        return E_typecheck;
    }
    int result = 0;
    auto* p = static_cast<DomPassthroughStep*>(
        domPushStep(ctx, passthroughStep, passthroughCleanup, sizeof(DomPassthroughStep), &result));
    if (!p) return result;
    DomImageStep* r = &p->image;
    // Both records are cleared before anything can fail, so the step's release finds defined
    // values even when the mask is never prepared.
    clearStream(&p->stream);
    clearStream(&p->mask);
    if (const int e2 = domPreparePassthroughStream(ctx, files, image, &p->stream, &p->smaskInData, p->names[0]))
        return e2;
    if (mask) {
        int32_t maskSMaskInData = 0;
        if (const int e2 = domPreparePassthroughStream(ctx, files, mask, &p->mask, &maskSMaskInData, p->names[1]))
            return e2;
        p->smaskInData = maskSMaskInData;
    }
    shared_ptr<IImageFrame> imageFrame, maskFrame;
    e = domGuard(ctx, E_typecheck, [&]() -> int {
        // Opened from the brush's source and not from image, which may by now be the JPEG below a
        // filter. The frame thus still shows the substituted colour space.
        shared_ptr<IDOMImage> opened = brush->getImageSource();
        imageFrame = domOpenImageFrame(ctx, opened);
        if (!imageFrame) return E_typecheck;
        if (mask) {
            maskFrame = domOpenImageFrame(ctx, mask);
            if (!maskFrame) return E_typecheck;
        }
        return 0;
    });
    if (e) return e;
    if (alternateCount) {
        r->alternates = static_cast<DomImageStep::AlternateRecord*>(
            memAllocZero(ctx, sizeof(DomImageStep::AlternateRecord) * alternateCount));
        // An early return here leaves the pushed step in place with the files it already holds;
        // passthroughCleanup is what gives them back.
        if (!r->alternates) return E_VMerror;
        r->alternatesBrush = alternatesBrush.detach();
        r->alternateCount = alternateCount;
    }
    p->maskPolarity = polarity;
    // Detaching hands each reference over to the step's record, because the local pointers end
    // with this function while the step runs after it. This comes after the last early return, so
    // an error before it leaves these to the local pointers.
    r->optionalContent = optionalContent.detach();
    r->imageDictionary = imageDictionary.detach();
    r->maskDictionary = maskDictionary.detach();
    r->brush = brush.detach();
    r->imageFrame = imageFrame.detach();
    r->maskFrame = maskFrame.detach();
    r->softMaskBrush = softMask.detach();
    r->nested = nested;
    r->paintFlags = s->paintFlags;
    r->stage = 0;
    return VM_PUSHED;
}

}  // namespace KPL
