// The image encoder: images re-encoded as JPEG, PNG or TIFF in the temporary
// store, a node's images in parallel on the process thread pool.
#include <stdexcept>

#include "domderivedimages.h"
#include "domimage.h"
#include "domimagefilters.h"
#include "imageencoder-priv.h"
#include "kplstream.h"
#include "kpltempstore.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

// Place name handed to every fail and poll call below, so an error names this unit along with its
// code and line.
constexpr const char* kPlace = "transforms\\imageencoder";
// Filtered and cached images are followed this deep for their source.
constexpr int kMaxSourceDepth = 16;

// The default argument is evaluated where fail is called, so the error carries the caller's line
// and not this one. Wrapping fail in another helper would lose that, unless the helper passes the
// line on.
[[noreturn]] void fail(int code, int line = __builtin_LINE()) { transformFail(code, kPlace, line); }

// A null space matches no type, so callers may test a space before they have checked it for null.
bool isType(const shared_ptr<IDOMColorSpace>& space, int32_t type) {
    return space && space->getColorSpaceType() == type;
}

// Whether the pixels are better kept exactly: raw samples, and filtered or
// cached images of such a source; JPEG and PNG files say no.
bool prefersLossless(const shared_ptr<IDOMImage>& image) {
    shared_ptr<IDOMImage> current = image;
    // The depth limit also ends a chain of sources that loops back on itself. Running out of
    // depth, or reaching a null source, counts as no preference and gives false.
    for (int depth = 0; current && depth < kMaxSourceDepth; ++depth) {
        // The class is tested before the image type, so a JPEG or PNG image answers no whatever
        // type it reports.
        if (objectCast<IDOMJPEGImage>(current) || objectCast<IDOMPNGImage>(current)) return false;
        if (current->getImageType() == eDITRaw) return true;
        if (shared_ptr<IDOMFilteredImage> filtered = objectCast<IDOMFilteredImage>(current)) {
            current = filtered->getSourceImage();
        } else if (shared_ptr<IDOMCachedImage> cached = objectCast<IDOMCachedImage>(current)) {
            current = cached->getSourceImage();
        } else {
            return false;
        }
    }
    return false;
}

}  // namespace

// --- Set-up and options ---------------------------------------------------------------

void CImageEncoderTransform::setUp(const shared_ptr<ITulnOrvo>& sdk, const shared_ptr<IAbort>& abort) {
    if (!sdk) fail(KPL_ERR_BAD_ARGUMENTS);
    Base::init(shared_ptr<ISession>(sdk.get()), abort);
    changesImages = true;
    stateInCacheKey = true;
    // The rendering intent is the part of the state that can make transformImageUncached convert
    // colours before encoding, so results for different intents must not share a cache key. The
    // flags cleared below concern state that the encoding never reads.
    dependsOnRenderingIntent = true;
    dependsOnClip = dependsOnGroupColorSpace = dependsOnScale = dependsOnTranslation = false;
    dependsOnBrushUsage = dependsOnEdgeMode = dependsOnUncolouredPattern = false;
    // The first identity hash is computed here from the default options. The setters refresh it
    // only when a value really changes.
    optionsChanged();
}

void CImageEncoderTransform::requireInitialised() const {
    if (!initialised) fail(KPL_ERR_PANIC);
}

// The TIFF test comes first, so format 3 with TIFF disallowed is a parameter error, while 4 or -1
// is a range error. With TIFF allowed, 0 to 3 all pass.
void CImageEncoderTransform::checkFormat(int32_t format) const {
    if (format == eFormatTIFF && !allowTiff) fail(KPL_ERR_ENCODER_PARAMETER);
    if (format < eFormatAuto || format > eFormatTIFF) fail(KPL_ERR_ENCODER_RANGE);
}

void CImageEncoderTransform::checkCompression(int32_t compression) {
    if (compression < 0 || compression > 6) fail(KPL_ERR_ENCODER_RANGE);
}

// Setting an option to the value it already has leaves the identity hash alone, so results cached
// under that hash can still be found. A real change must go through optionsChanged, or images
// encoded with the old options would be served for the new ones.
template <class T>
void CImageEncoderTransform::store(T& field, T value) {
    if (field == value) return;
    field = value;
    optionsChanged();
}

// The interface name, the three flags and the quality (a byte each), then
// the formats and the compressions (four bytes each; colour, gray, mono).
void CImageEncoderTransform::optionsChanged() {
    // Each call feeds the running hash into the next, so the order of the fields is part of the
    // result. A new option that affects the output has to be added here too. The 22 is the length
    // of the name without its terminating zero.
    uint64_t h = 0;
    hashData64("IImageEncoderTransform", 22, &h);
    const uint8_t bytes[4] = {uint8_t(allowTiff ? 1 : 0), uint8_t(reencodeLaterTiffPages ? 1 : 0),
                              uint8_t(reencodeAllImages ? 1 : 0), jpegQuality};
    for (uint8_t b : bytes) hashData64(&b, 1, &h);
    const int32_t words[6] = {colorFormat,          grayFormat,          monoFormat,
                              colorTiffCompression, grayTiffCompression, monoTiffCompression};
    for (int32_t w : words) hashData64(&w, 4, &h);
    identitySeed = h;
    updateIdentityHash();
}

void CImageEncoderTransform::setReencodeAllImages(bool on) {
    requireInitialised();
    store(reencodeAllImages, on);
}

void CImageEncoderTransform::setAllowTiff(bool on) {
    requireInitialised();
    // This setter does not use store because switching TIFF off changes the formats as well, and
    // the hash should be refreshed once, after all of them. It keeps the rule that no format field
    // holds TIFF while TIFF is disallowed: a colour format of 3 becomes 0, while 1 and 2 stay.
    // Switching TIFF back on does not bring the old formats back.
    if (allowTiff == on) return;
    allowTiff = on;
    if (!on) {
        for (int32_t* format : {&colorFormat, &grayFormat, &monoFormat})
            if (*format == eFormatTIFF) *format = eFormatAuto;
    }
    optionsChanged();
}

void CImageEncoderTransform::setReencodeLaterTiffPages(bool on) {
    requireInitialised();
    store(reencodeLaterTiffPages, on);
}

void CImageEncoderTransform::setImageFormat(int32_t format) {
    requireInitialised();
    checkFormat(format);
    // Mono images never take JPEG, so a request for it leaves them on automatic: format 1 gives
    // colour 1, gray 1 and mono 0, while format 2 gives 2 for all three. The early return below
    // compares against this adjusted value.
    const int32_t mono = format == eFormatJPEG ? eFormatAuto : format;
    if (colorFormat == format && grayFormat == format && monoFormat == mono) return;
    colorFormat = grayFormat = format;
    monoFormat = mono;
    optionsChanged();
}

void CImageEncoderTransform::setMonoImageFormat(int32_t format) {
    requireInitialised();
    checkFormat(format);
    // Unlike setImageFormat, which quietly turns JPEG into automatic for mono, asking for it here
    // by name is an error.
    if (format == eFormatJPEG) fail(KPL_ERR_ENCODER_PARAMETER);
    store(monoFormat, format);
}

int32_t CImageEncoderTransform::getMonoImageFormat() const {
    requireInitialised();
    return monoFormat;
}

void CImageEncoderTransform::setGrayImageFormat(int32_t format) {
    requireInitialised();
    checkFormat(format);
    store(grayFormat, format);
}

int32_t CImageEncoderTransform::getGrayImageFormat() const {
    requireInitialised();
    return grayFormat;
}

void CImageEncoderTransform::setColorImageFormat(int32_t format) {
    requireInitialised();
    checkFormat(format);
    store(colorFormat, format);
}

int32_t CImageEncoderTransform::getColorImageFormat() const {
    requireInitialised();
    return colorFormat;
}

void CImageEncoderTransform::setJpegQuality(uint8_t level) {
    requireInitialised();
    if (level < 1 || level > 5) fail(KPL_ERR_ENCODER_RANGE);
    store(jpegQuality, level);
}

uint8_t CImageEncoderTransform::getJpegQuality() const {
    requireInitialised();
    return jpegQuality;
}

void CImageEncoderTransform::setTiffCompression(int32_t compression) {
    requireInitialised();
    checkCompression(compression);
    // Compressions 2 to 4 are accepted for mono only, so colour and gray fall back to 6. A call
    // with 4 gives mono 4 and the others 6; a call with 5 gives 5 to all three.
    const int32_t other = compression >= 2 && compression <= 4 ? 6 : compression;
    if (monoTiffCompression == compression && colorTiffCompression == other && grayTiffCompression == other) return;
    monoTiffCompression = compression;
    colorTiffCompression = grayTiffCompression = other;
    optionsChanged();
}

void CImageEncoderTransform::setMonoTiffCompression(int32_t compression) {
    requireInitialised();
    checkCompression(compression);
    store(monoTiffCompression, compression);
}

void CImageEncoderTransform::setGrayTiffCompression(int32_t compression) {
    requireInitialised();
    checkCompression(compression);
    // The same rule as in setTiffCompression, but a direct request for 2 to 4 fails instead of
    // being replaced by 6. The colour setter does likewise.
    if (compression >= 2 && compression <= 4) fail(KPL_ERR_ENCODER_PARAMETER);
    store(grayTiffCompression, compression);
}

void CImageEncoderTransform::setColorTiffCompression(int32_t compression) {
    requireInitialised();
    checkCompression(compression);
    if (compression >= 2 && compression <= 4) fail(KPL_ERR_ENCODER_PARAMETER);
    store(colorTiffCompression, compression);
}

// --- The entry and the image hook -----------------------------------------------------------

void CImageEncoderTransform::transform(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMNode>& node, bool* changed,
                                       bool walkChildren, const CTransformState& state) {
    bool ignored = false;
    if (!changed) changed = &ignored;
    requireInitialised();
    poll(kPlace);
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS);
    const int32_t type = node->getNodeType();
    // These two node types are handled on the calling thread by the template's walk, without a
    // driver, semaphore or work items.
    if (type == eDOMGlyphsNode || type == eDOMPathNode) {
        Base::transform(out, node, changed, walkChildren, state);
        return;
    }
    // A new driver for each call keeps the item map, the semaphore and the completion count
    // private to that call. The driver's own walks call its base class directly, so they do not
    // come back through this method.
    shared_ptr<CThreadedImageEncoderDriver> driver = CThreadedImageEncoderDriver::create(this);
    ++counters.driverRuns;
    driver->run(out, node, changed, walkChildren, state);
    driver.reset();
    // Reached only when the run succeeded, since an exception from the driver skips the tick.
    if (progressTick) {
        if (type == eDOMFixedPageNode)
            progressTick->tickPage();
        else
            progressTick->tick();
    }
}

// The order of the tests matters. A JPEG or PNG image is left alone unless everything is
// re-encoded, and any type other than JPEG, PNG and TIFF is always encoded. A TIFF is encoded when
// TIFF is disallowed, or when it is a later page and that flag is on: directory 0 stays, directory
// 2 is encoded.
bool CImageEncoderTransform::needsEncoding(const shared_ptr<IDOMImage>& image) const {
    if (!image) fail(KPL_ERR_BAD_ARGUMENTS);
    if (reencodeAllImages) return true;
    const shared_ptr<IDOMTIFFImage> tiff = objectCast<IDOMTIFFImage>(image);
    if (!tiff && !objectCast<IDOMJPEGImage>(image) && !objectCast<IDOMPNGImage>(image)) return true;
    if (tiff && !allowTiff) return true;
    return tiff && reencodeLaterTiffPages && tiff->getDirectoryIndex() != 0;
}

int32_t CImageEncoderTransform::chooseFormat(const shared_ptr<IImageFrame>& frame, const shared_ptr<IDOMImage>& image,
                                             int32_t* tiffCompression) const {
    const shared_ptr<IDOMColorSpace> frameSpace = frame->getColorSpace();
    if (!frameSpace) fail(KPL_ERR_UNDEFINED);
    const bool indexed = isType(frameSpace, eDOMColorSpaceIndexed);
    // The rules below work on the effective space: an indexed space is replaced by its base, then
    // a DeviceN space by its alternate. An indexed image over a three-component base thus counts
    // as 3 components, not 1. The bit depth still comes from the frame itself.
    shared_ptr<IDOMColorSpace> space = frameSpace;
    if (indexed) {
        shared_ptr<IDOMColorSpaceIndexed> ix = objectCast<IDOMColorSpaceIndexed>(space);
        if (!ix) fail(KPL_ERR_UNDEFINED);
        space = ix->getBaseSpace();
    }
    const bool deviceN = isType(space, eDOMColorSpaceDeviceN);
    if (deviceN) {
        shared_ptr<IDOMColorSpaceDeviceN> dn = objectCast<IDOMColorSpaceDeviceN>(space);
        if (!dn) fail(KPL_ERR_UNDEFINED);
        space = dn->getAlternateSpace();
    }
    if (!space) fail(KPL_ERR_UNDEFINED);
    const uint32_t components = space->getNumComponents();
    const uint32_t bpc = frame->getBPC();
    const int32_t extra = frame->getExtraChannelType();
    const uint32_t width = frame->getWidth(), height = frame->getHeight();

    int32_t format = colorFormat;
    int32_t compression = colorTiffCompression;
    // One component at 1 bit is mono, one component at any other depth is gray, and everything
    // else is colour. The compression is reported even if the format ends up as JPEG or PNG; the
    // caller uses it only for TIFF.
    if (components == 1 && bpc == 1) {
        format = monoFormat;
        compression = monoTiffCompression;
    } else if (components == 1) {
        format = grayFormat;
        compression = grayTiffCompression;
    }
    if (tiffCompression) *tiffCompression = compression;

    // Automatic choice, where the first matching rule wins. Apart from the palette case, the
    // outcome is provisional: the rules after this block can still change it, for instance to PNG
    // when TIFF is disallowed.
    if (format == eFormatAuto) {
        if (extra == eImageExtraChannelPremultipliedAlpha) {
            format = eFormatTIFF;
        } else if (extra == eImageExtraChannelNone && indexed && !deviceN && components == 3) {
            return eFormatPNG;  // a palette stays a palette
        } else if (prefersLossless(image)) {
            format = eFormatPNG;
        } else {
            switch (image->getImageType()) {
                case eDITDCT:
                // Both sides must reach 8 pixels for JPEG, so a 7 by 100 image becomes PNG.
                case eDITJPX: format = width >= 8 && height >= 8 ? eFormatJPEG : eFormatPNG; break;
                case eDITNone:
                case eDITPNG:
                case eDITLZW:
                case eDITRaw: format = eFormatPNG; break;
                default: format = eFormatTIFF; break;
            }
        }
    }
    // These last rules also bind formats that were set explicitly. JPEG is kept only for 1 or 3
    // components without an extra channel; otherwise it becomes PNG. Four components then move to
    // TIFF if allowed, so a four-component image set to JPEG goes JPEG, PNG, TIFF, or stops at PNG
    // with TIFF disallowed. The TIFF test must stay last, because the steps before it can produce
    // TIFF.
    if (format == eFormatJPEG) {
        if (extra == eImageExtraChannelNone && (components == 1 || components == 3)) return eFormatJPEG;
        format = eFormatPNG;
    }
    if (components == 4 && format != eFormatTIFF && allowTiff) format = eFormatTIFF;
    if (format == eFormatTIFF && (!allowTiff || (components == 1 && extra != eImageExtraChannelNone)))
        format = eFormatPNG;
    return format;
}

// Used by the driver's first walk, so that an image encoded earlier needs no work item. The key
// must come from this encoder's makeCacheKey, not from the driver's.
shared_ptr<IDOMImage> CImageEncoderTransform::findCachedResult(const shared_ptr<IDOMImage>& image, uint64_t key) {
    poll(kPlace);
    shared_ptr<IDOMImage> hit;
    resultCache->find(hit, image, key, nullptr);
    return hit;
}

// This may run on several pool threads at once for the same encoder, so it keeps its working data
// in locals and counts through atomics. The options are read without a lock and must not be
// changed while a transform is running.
void CImageEncoderTransform::transformImageUncached(shared_ptr<IDOMImage>& out, const shared_ptr<IDOMImage>& image,
                                                    const CTransformState& state) {
    requireInitialised();
    poll(kPlace);
    if (!image) fail(KPL_ERR_BAD_ARGUMENTS);
    if (!needsEncoding(image)) {
        out = image;
        return;
    }
    shared_ptr<IImageFrame> frame = image->getImageFrame(classFactory);
    if (!frame) fail(KPL_ERR_UNDEFINED);
    int32_t compression = 0;
    const int32_t format = chooseFormat(frame, image, &compression);

    // The effective space again, for the rendering-intent step.
    shared_ptr<IDOMColorSpace> space = frame->getColorSpace();
    // chooseFormat has already taken these steps on the same frame and failed if a cast gave null,
    // which is why the casts are not checked again.
    if (isType(space, eDOMColorSpaceIndexed)) space = objectCast<IDOMColorSpaceIndexed>(space)->getBaseSpace();
    if (isType(space, eDOMColorSpaceDeviceN)) space = objectCast<IDOMColorSpaceDeviceN>(space)->getAlternateSpace();
    if (!space) fail(KPL_ERR_UNDEFINED);
    // Conversion is considered only if the state sets an intent that differs from the space's own.
    // RGB and gray spaces are never converted. DeviceCMYK is converted only when the target is not
    // TIFF, which chooseFormat allows for four components only with TIFF disallowed. Lab and scRGB
    // are always converted. The format chosen above stands even though the frame then changes to
    // DeviceRGB.
    if (state.renderingIntentSet && state.renderingIntent != space->getRenderingIntent()) {
        bool convert = false;
        switch (space->getColorSpaceType()) {
            case eDOMColorSpaceDeviceRGB:
            case eDOMColorSpaceDeviceGray:
            case eDOMColorSpacesRGB:
            case eDOMColorSpacesGray: break;
            case eDOMColorSpaceDeviceCMYK: convert = format != eFormatTIFF; break;
            case eDOMColorSpaceICCBased: convert = space->getNumComponents() == 4 && format != eFormatTIFF; break;
            case eDOMColorSpacescRGB:
            case eDOMColorSpaceIndexed:
            case eDOMColorSpaceDeviceN:
            case eDOMColorSpaceLab: convert = true; break;
            default:
                transformFail(KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__,
                              "Unexpected color space while attempting to encode an image");
        }
        if (convert) {
            shared_ptr<IDOMColorSpace> target = IDOMColorSpaceDeviceRGB::create(classFactory);
            shared_ptr<IDOMImageFilter> filter = IDOMImageColorConverterFilter::create(
                classFactory, target, state.renderingIntent, state.blackPointCompensation);
            shared_ptr<IDOMImage> converted = IDOMFilteredImage::createWithFilter(classFactory, image, filter);
            frame = converted->getImageFrame(classFactory);
            if (!frame) fail(KPL_ERR_UNDEFINED);
        }
    }

    shared_ptr<IKPLTempStore> store = session->getTempStore();
    if (!store) fail(KPL_ERR_UNDEFINED);
    shared_ptr<IRAInputStream> input;
    shared_ptr<IOutputStream> output;
    // The two streams are a pair: the encoder writes to the output, and the resulting image is
    // created on the input and reads its data from there.
    store->createTempStreams(input, output);
    if (!input || !output) fail(KPL_ERR_UNDEFINED);
    // The cast comes before the multiplication because 32 bits can overflow: 70000 by 70000 is
    // 4,900,000,000 pixels, above the limit of 4,294,967,295.
    const uint64_t pixels = uint64_t(frame->getWidth()) * frame->getHeight();
    shared_ptr<IDOMImage> result;
    switch (format) {
        case eFormatJPEG:
            IDOMJPEGImage::encodeImage(session, frame, output, jpegQuality, false, true);
            result = IDOMJPEGImage::createDefault(classFactory, input);
            break;
        case eFormatPNG:
            IDOMPNGImage::encodeImage(session, frame, output);
            result = IDOMPNGImage::createDefault(classFactory, input);
            break;
        default:
            IDOMTIFFImage::encodeImage(session, frame, output, compression, 0, false);
            result = IDOMTIFFImage::create(classFactory, input, 0, 0);
            break;
    }
    if (!result) fail(KPL_ERR_UNDEFINED);
    // Counted only after the encoded image exists, so a failed encode does not show in these
    // totals.
    ++counters.imagesEncoded;
    counters.pixelsEncoded += pixels;
    out = std::move(result);
}

// --- Work items -------------------------------------------------------------------------------

void CEncodeCompletion::markFinished() {
    {
        // The count changes under the lock so that a waiter cannot test it and then miss the
        // notification before it goes to sleep.
        std::lock_guard<std::mutex> guard(lock);
        ++finished;
    }
    finishedChanged.notify_all();
}

void CEncodeCompletion::waitFor(uint64_t count) {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate covers items that finished before the wait began as well as spurious wake-ups.
    // A count of 0 returns at once.
    finishedChanged.wait(guard, [&] { return finished >= count; });
}

shared_ptr<CImageEncoderTransform::CEncodeWorkItem> CImageEncoderTransform::CEncodeWorkItem::create(
    CImageEncoderTransform* encoder, const shared_ptr<IDOMImage>& image, const CTransformState& state,
    KPLSemaphore semaphore, const std::shared_ptr<CEncodeCompletion>& completion) {
    if (!encoder || !image || !semaphore || !completion) fail(KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<CEncodeWorkItem> item = makeObject<CEncodeWorkItem>();
    item->encoder = encoder;
    item->image = image;
    item->state = state;
    // The item only borrows the semaphore, which the driver destroys, but it shares ownership of
    // the completion record.
    item->doneSemaphore = semaphore;
    item->completion = completion;
    return item;
}

void CImageEncoderTransform::CEncodeWorkItem::run() {
    // The exchange lets exactly one caller through. A second call returns without signalling or
    // counting, so an item adds one signal and one finish at most, however often it is run.
    if (claimed.exchange(true)) return;
    // A local reference keeps the record alive until markFinished has returned, even if the driver
    // lets go of its own as soon as the count is reached.
    const std::shared_ptr<CEncodeCompletion> done = completion;
    try {
        if (!failed) {
            if (encoder->abortObject && encoder->abortObject->isAborted())
                transformFail(KPL_ERR_JOB_ABORTED, kPlace, __LINE__);
            // Once the run has failed, an item that has not started skips the encode but still
            // signals and counts below, since the driver waits for every queued item.
            if (done->stop.load()) {
                failed = true;
            } else {
                if (encoder->throwInItemsForTesting) throw std::runtime_error("encode failed");
                shared_ptr<IDOMImage> encoded;
                encoder->transformImage(encoded, image, state);
                result = std::move(encoded);
            }
        }
    } catch (const IKPLError& e) {
        // A panic is recorded as such even during an abort. Any other SDK error raised while the
        // abort is set counts as aborted, because it is probably a consequence of it; without an
        // abort it is a plain failure.
        panicked = e.getErrorCode() == KPL_ERR_PANIC;
        if (panicked)
            failed = true;
        else if (encoder->abortObject && encoder->abortObject->isAborted())
            aborted = true;
        else
            failed = true;
    } catch (...) {
        failed = true;
    }
    image.reset();
    ++encoder->counters.itemsFinished;
    // The order here is essential. The driver destroys the semaphore once the completion count is
    // reached, so the signal must come before markFinished. The failed flag and the encoder's
    // counter must also be written first, because the driver reads the flags and may return after
    // that.
    const bool signalled = kplSignalSemaphore(doneSemaphore);
    if (!signalled) failed = true;
    // The last touch of the driver's things: after it the run may return.
    done->markFinished();
    // Thrown only after the item has been counted, so the error cannot leave the driver waiting
    // for it.
    if (!signalled) fail(KPL_ERR_UNDEFINED);
}

// --- The driver -------------------------------------------------------------------------------

shared_ptr<CImageEncoderTransform::CThreadedImageEncoderDriver> CImageEncoderTransform::CThreadedImageEncoderDriver::
    create(CImageEncoderTransform* encoder) {
    if (!encoder) fail(KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<CThreadedImageEncoderDriver> driver = makeObject<CThreadedImageEncoderDriver>();
    driver->encoder = encoder;
    driver->init(encoder->session, encoder->abortObject);
    driver->changesImages = true;
    driver->stateInCacheKey = true;
    driver->dependsOnRenderingIntent = true;
    driver->dependsOnClip = driver->dependsOnGroupColorSpace = driver->dependsOnScale = false;
    driver->dependsOnTranslation = driver->dependsOnBrushUsage = driver->dependsOnEdgeMode = false;
    driver->dependsOnUncolouredPattern = false;
    driver->setCollecting(false);
    if (!kplCreateSemaphore(driver->doneSemaphore) || !driver->doneSemaphore) fail(KPL_ERR_UNDEFINED);
    driver->completion = std::make_shared<CEncodeCompletion>();
    // The semaphore already exists at this point; if no pool is found, the destructor releases it.
    driver->threadPool = encoder->threadPoolOverride ? encoder->threadPoolOverride : getThreadPool();
    if (!driver->threadPool) fail(KPL_ERR_UNDEFINED);
    return driver;
}

CImageEncoderTransform::CThreadedImageEncoderDriver::~CThreadedImageEncoderDriver() {
    // Never left with items running: settle has waited for them on every path.
    if (doneSemaphore) kplDestroySemaphore(doneSemaphore);
}

// The phase is part of the identity hash, so anything keyed by that hash in the collecting walk is
// not found again in the second walk. Otherwise the second walk could get back the nodes that
// still hold their original images.
void CImageEncoderTransform::CThreadedImageEncoderDriver::setCollecting(bool on) {
    collecting = on;
    uint64_t h = 0;
    hashData64("CThreadedImageEncoderDriver", 27, &h);
    const uint8_t b = on ? 1 : 0;
    hashData64(&b, 1, &h);
    identitySeed = h;
    updateIdentityHash();
}

void CImageEncoderTransform::CThreadedImageEncoderDriver::settle(bool failing) {
    // The flag is set before waiting, so items that have not started finish without encoding and
    // the wait is shorter. The semaphore may go only after the wait, as running items still signal
    // it. Clearing the handle keeps the destructor from destroying it twice.
    if (failing) completion->stop.store(true);
    completion->waitFor(queued);
    if (doneSemaphore) kplDestroySemaphore(doneSemaphore);
    doneSemaphore = nullptr;
}

void CImageEncoderTransform::CThreadedImageEncoderDriver::run(shared_ptr<IDOMNode>& out,
                                                              const shared_ptr<IDOMNode>& node, bool* changed,
                                                              bool walkChildren, const CTransformState& state) {
    bool ignored = false;
    if (!changed) changed = &ignored;
    poll(kPlace);
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS);
    *changed = false;

    setCollecting(true);
    shared_ptr<IDOMNode> first;
    bool firstChanged = false;
    try {
        Base::transform(first, node, &firstChanged, walkChildren, state);
    } catch (...) {
        // Items already queued still use the encoder: wait for them first.
        settle(true);
        throw;
    }
    if (!first) {
        settle(true);
        fail(KPL_ERR_UNDEFINED);
    }
    // Both conditions are needed: queueing an item leaves its image unchanged in the first walk,
    // so an unchanged tree may still have work pending. If only cached results were found, the
    // tree has changed with no items, and the run goes on without waiting.
    if (!firstChanged && workItems.empty()) {
        settle(false);
        out = node;
        return;
    }

    bool waitFailed = false;
    // One wait per item, not for a particular item: with three items the loop takes three signals
    // in whatever order they arrive. Even after the last one an item may still be between its
    // signal and markFinished, which is why settle follows on success too.
    for (size_t i = 0; i < workItems.size() && !waitFailed; ++i) {
        if (encoder->failWaitsForTesting || !kplWaitSemaphore(doneSemaphore)) waitFailed = true;
    }
    // After a failed wait the items that still run would signal a destroyed
    // semaphore: the completion counter tells when the last has finished.
    settle(waitFailed);
    if (waitFailed) fail(KPL_ERR_UNDEFINED);
    // Panics are looked for across all items first, so one is reported even if an item with a
    // smaller key was aborted or failed. The loop after it reports the first abort or failure in
    // key order.
    for (const auto& entry : workItems)
        if (entry.second->hasPanicked()) fail(KPL_ERR_PANIC);
    for (const auto& entry : workItems) {
        if (entry.second->isAborted()) fail(KPL_ERR_JOB_ABORTED);
        if (entry.second->hasFailed()) fail(KPL_ERR_UNDEFINED);
    }

    *changed = true;
    setCollecting(false);
    bool secondChanged = false;
    // The second walk starts from the first walk's output, not from the original node, so the
    // cached images already placed there are kept.
    Base::transform(out, first, &secondChanged, walkChildren, state);
}

void CImageEncoderTransform::CThreadedImageEncoderDriver::transformImageUncached(shared_ptr<IDOMImage>& out,
                                                                                 const shared_ptr<IDOMImage>& image,
                                                                                 const CTransformState& state) {
    poll(kPlace);
    if (!image) fail(KPL_ERR_BAD_ARGUMENTS);
    if (!encoder) fail(KPL_ERR_UNDEFINED);
    uint64_t key = 0;
    // The key comes from the encoder, so it matches the encoder's result cache, and it does not
    // depend on the driver's phase. The same image and state therefore give the same key in both
    // walks.
    if (!encoder->makeCacheKey(image.get(), state, key, 0)) fail(KPL_ERR_UNDEFINED);
    if (!collecting) {
        auto found = workItems.find(key);
        // No item means the image needed no encoding or is already a cached result, so it stays as
        // it is.
        if (found == workItems.end()) {
            out = image;
            return;
        }
        if (!found->second->getResult()) fail(KPL_ERR_UNDEFINED);
        out = found->second->getResult();
        return;
    }
    if (shared_ptr<IDOMImage> hit = encoder->findCachedResult(image, key)) {
        out = std::move(hit);
        return;
    }
    // An image met ten times with the same key gets one item, and the second walk puts its one
    // result in all ten places.
    if (workItems.find(key) == workItems.end() && encoder->needsEncoding(image)) {
        shared_ptr<CEncodeWorkItem> item = CEncodeWorkItem::create(encoder, image, state, doneSemaphore, completion);
        // Counted before the pool sees the item, so that settle waits for it even if queueing
        // throws.
        ++queued;
        ++encoder->counters.itemsQueued;
        workItems.emplace(key, item);
        try {
            threadPool->queueWorkItem(item, false);
        } catch (...) {
            // Queued or not, the item must finish before the run may fail.
            completion->stop.store(true);
            // If the pool did not take the item, this call finishes it without encoding, as the
            // stop flag is set. If a pool thread has already claimed it, the call does nothing and
            // that thread finishes it. Either way the count reaches the queued total, and the
            // exception goes on to run, which settles.
            item->run();
            throw;
        }
    }
    out = image;
}

void CImageEncoderTransform::CThreadedImageEncoderDriver::transformMaskedBrush(shared_ptr<IDOMBrush>& out,
                                                                               const shared_ptr<IDOMMaskedBrush>& brush,
                                                                               const CTransformState& state) {
    poll(kPlace);
    if (!brush) fail(KPL_ERR_BAD_ARGUMENTS);
    if (!encoder) fail(KPL_ERR_UNDEFINED);
    if (const shared_ptr<IDOMBrush> combined = brush->getSimplifiedBrush(classFactory)) {
        // The combined brush keeps the masked brush's usage and state, so only the brush itself is
        // replaced.
        transformBrush(out, combined, state.brushUsage, state);
        return;
    }
    Base::transformMaskedBrush(out, brush, state);
}

// --- Creation ---------------------------------------------------------------------------------

shared_ptr<IImageEncoderTransform> IImageEncoderTransform::create(const shared_ptr<ITulnOrvo>& sdk,
                                                                  const shared_ptr<IAbort>& abort) {
    shared_ptr<CImageEncoderTransform> t = makeObject<CImageEncoderTransform>();
    // setUp must come before any option is set, since the setters fail on an uninitialised
    // transform. A null SDK throws here, so the caller never receives a half-made object.
    t->setUp(sdk, abort);
    return t;
}

}  // namespace TulnOrvo
