// The encoded DOM images (JPEG, PNG, TIFF, PSD, HD Photo, PCL raster) and raw
// images: their records, creation, decoders, encoders and hashes.
#include "domcolorspace.h"
#include "domderivedimages.h"
#include "domimageimpl.h"
#include "domutil.h"
#include "hdphotopack.h"
#include "jpegpack.h"
#include "pclpack.h"
#include "pngpack.h"
#include "psdpack.h"
#include "rawpack.h"
#include "tiffpack.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "dom\\domresources";

// Since this never returns, the code after a failed null check can use the pointer without an else
// branch. The line is a parameter so that a shared helper can report the place of its caller
// instead of its own.
[[noreturn]] void imageFail(int code, int line, const char* text = nullptr) { domFail(code, kPlace, line, text); }

// The length of a random-access stream, else 0.
uint64_t streamLength(const shared_ptr<IInputStream>& stream) {
    // A stream without random access cannot tell its length here and counts as 0, the same answer
    // as for an empty one.
    auto ra = dynamicCast<IRAInputStream>(stream);
    if (!ra) return 0;
    const int64_t n = ra->getLength();
    // getLength is signed. Without the test, a result of -1 would turn into 18446744073709551615
    // in the cast; with it, negative results and 0 both give 0.
    return n > 0 ? uint64_t(n) : 0;
}

template <class C>
shared_ptr<IKPLObject> makeImage(const CClassParams*, IKPLClassFactory* factory) {
    // The record parameter is unnamed and unread: the new image knows only its factory, and its
    // data arrives when init is called with a record. The factory is set at once because cloning a
    // stream, as in the PCL getStream, goes through it.
    shared_ptr<C> image = makeObject<C>();
    image->setFactory(factory);
    return image;
}

// Adds the hash of an object that can be hashed; false when it cannot.
bool addHash(const shared_ptr<IDOMHashable>& object, uint64_t* state) {
    uint64_t h = 0;
    // The null test has to come first, as the call needs an object. On failure the state has not
    // been touched, so a caller can give up without having mixed in part of an object.
    if (!object || !object->computeHash(h)) return false;
    // The object goes in as one finished 64-bit hash, so a nested object such as a colour space
    // decides for itself which of its fields count.
    hashValue64(h, state);
    return true;
}

// The stream's own hash as the starting value.
bool streamHash(const shared_ptr<IInputStream>& stream, uint64_t& h) { return stream && stream->computeHash(h); }

// Adds a 16-bit index.
template <class T>
bool hashIndex(T index, uint64_t& h) {
    // The constant true lets this call close an && chain after streamHash. T is deduced, so a TIFF
    // directory index arrives as uint16_t and a PSD layer index as int16_t.
    hashValue64(index, &h);
    return true;
}

// --- JPEG and PNG: a stream and a constant type ---------------------------------------

// JPEG and PNG images answer a stream that cannot be cloned with none.
template <class I>
class CDOMStreamImage : public CDOMImageResourceImpl<I> {
public:
    shared_ptr<IInputStream> getStream() const override {
        try {
            // The qualified call runs the base version directly; an unqualified one would enter
            // this override again without end.
            return CDOMImageResourceImpl<I>::getStream();
        } catch (const IKPLError& e) {
            // Ordinary errors become a null stream, but a panic goes on to the caller as the same
            // exception, because a bare throw does not make a new one. Exceptions not derived from
            // IKPLError are not caught at all.
            if (isPanic(e)) throw;
            return nullptr;
        }
    }
    bool isRawImage() const override { return false; }
};

class CDOMJPEGImage : public CDOMStreamImage<IDOMJPEGImage> {
public:
    static const CClassID& classID() { return DOMClassID::CDOMJPEGImage; }
    CClassID getClassID() const override { return classID(); }
    // The answer does not consult the record, so an image made by IDOMJPEGImage::create with
    // another type still reports eDITDCT here.
    int32_t getImageType() const override { return eDITDCT; }
    shared_ptr<IImageDecoder> getImageDecoder(IKPLClassFactory* factory,
                                              const shared_ptr<IDOMImageProperties>& properties) override {
        shared_ptr<IImageDecoder> decoder;
        // The decoder gets whatever getStream answers, and that is null when the stream could not
        // be cloned. The properties come before the stream here, the reverse of the PNG call.
        CJPEGImageDecoder::create(decoder, factory, properties, getStream());
        return decoder;
    }
    shared_ptr<IImageEncoder> createImageEncoder(const shared_ptr<ISession>& session,
                                                 const shared_ptr<IOutputStream>& stream,
                                                 const shared_ptr<IDOMImageProperties>& properties) override {
        shared_ptr<IImageEncoder> encoder;
        CJPEGImageEncoder::create(encoder, session, stream, properties);
        return encoder;
    }
};

class CDOMPNGImage : public CDOMStreamImage<IDOMPNGImage> {
public:
    static const CClassID& classID() { return DOMClassID::CDOMPNGImage; }
    CClassID getClassID() const override { return classID(); }
    int32_t getImageType() const override { return eDITPNG; }
    // Under the lock until the decoder exists.
    shared_ptr<IImageDecoder> getImageDecoder(IKPLClassFactory* factory,
                                              const shared_ptr<IDOMImageProperties>& properties) override {
        // The lock spans both getStream and the creation, so another thread that takes this lock
        // has to wait until the decoder has been made.
        CKPLLock lock(m_lock);
        shared_ptr<IImageDecoder> decoder;
        CPNGImageDecoder::create(decoder, factory, getStream(), properties);
        return decoder;
    }
    shared_ptr<IImageEncoder> createImageEncoder(const shared_ptr<ISession>& session,
                                                 const shared_ptr<IOutputStream>& stream,
                                                 const shared_ptr<IDOMImageProperties>& properties) override {
        shared_ptr<IImageEncoder> encoder;
        CPNGImageEncoder::create(encoder, session, stream, properties);
        return encoder;
    }
};

// --- TIFF and PSD: the stream's hash, then the index ---------------------------------------

class CDOMTIFFImage : public CDOMImageResourceImpl<IDOMTIFFImage> {
public:
    static const CClassID& classID() { return DOMClassID::CDOMTIFFImage; }
    CClassID getClassID() const override { return classID(); }
    uint16_t getDirectoryIndex() const override { return m_data.directoryIndex; }
    // The properties are not passed; the decoder option is the multi-channel flag.
    shared_ptr<IImageDecoder> getImageDecoder(IKPLClassFactory* factory,
                                              const shared_ptr<IDOMImageProperties>&) override {
        shared_ptr<IImageDecoder> decoder;
        // The option is a byte in the record but a flag for the decoder: 0 gives false, while 1
        // and 2 alike give true.
        CTIFFImageDecoder::create(decoder, factory, getStream(), m_data.directoryIndex, m_data.decoderOption != 0);
        return decoder;
    }
    shared_ptr<IImageEncoder> createImageEncoder(const shared_ptr<ISession>& session,
                                                 const shared_ptr<IOutputStream>& stream,
                                                 const shared_ptr<IDOMImageProperties>& properties) override {
        shared_ptr<IImageEncoder> encoder;
        CTIFFImageEncoder::create(encoder, session, stream, properties);
        return encoder;
    }
    bool computeHash(uint64_t& hash) override {
        // The order matters: streamHash writes its result straight into h, so an index mixed in
        // earlier would be lost. Two images over the same data with directory indexes 0 and 1
        // share the first step and differ in the second. If the stream has no hash, && skips the
        // index and the lambda reports false.
        return hashOnce(hash, [&](uint64_t& h) { return streamHash(getStream(), h) && hashIndex(m_data.directoryIndex, h); });
    }

private:
    // The stream and the length are not handled here. A field added to IDOMTIFFImage::Data has to
    // be listed here as well, or the image would not receive it by this route.
    void copyRest(const IDOMTIFFImage::Data& r) override {
        m_data.type = r.type;
        m_data.directoryIndex = r.directoryIndex;
        m_data.decoderOption = r.decoderOption;
    }
};

class CDOMPSDImage : public CDOMImageResourceImpl<IDOMPSDImage> {
public:
    static const CClassID& classID() { return DOMClassID::CDOMPSDImage; }
    CClassID getClassID() const override { return classID(); }
    int16_t getLayerIndex() const override { return m_data.layerIndex; }
    shared_ptr<IImageDecoder> getImageDecoder(IKPLClassFactory* factory,
                                              const shared_ptr<IDOMImageProperties>&) override {
        shared_ptr<IImageDecoder> decoder;
        // The layer index is signed and reaches the decoder exactly as stored, so what a negative
        // value means is up to the decoder.
        CPSDImageDecoder::create(decoder, factory, getStream(), m_data.layerIndex);
        return decoder;
    }
    bool computeHash(uint64_t& hash) override {
        return hashOnce(hash, [&](uint64_t& h) { return streamHash(getStream(), h) && hashIndex(m_data.layerIndex, h); });
    }

private:
    // The type stays 0: PSD data cannot be passed on.
    void copyRest(const IDOMPSDImage::Data& r) override { m_data.layerIndex = r.layerIndex; }
};

// Decoding and the record copy are specific to this type. Neither an encoder nor a hash is
// overridden, so those calls end up in a base class.
class CDOMWMPImage : public CDOMImageResourceImpl<IDOMWMPImage> {
public:
    static const CClassID& classID() { return DOMClassID::CDOMWMPImage; }
    CClassID getClassID() const override { return classID(); }
    shared_ptr<IImageDecoder> getImageDecoder(IKPLClassFactory* factory,
                                              const shared_ptr<IDOMImageProperties>& properties) override {
        shared_ptr<IImageDecoder> decoder;
        CWMPImageDecoder::create(decoder, factory, properties, getStream());
        return decoder;
    }

private:
    void copyRest(const IDOMImage::Data& r) override {
        m_data.type = r.type;
        // Whatever length the record carried is dropped: a record with length 5000 leaves 0 here,
        // so this field must not be read as the size of the stream.
        m_data.length = 0;
    }
};

// --- PCL and raw: the stream, the colour space and the parameters ---------------------------

class CDOMPCLImage : public CDOMImageResourceImpl<IDOMPCLImage> {
public:
    static const CClassID& classID() { return DOMClassID::CDOMPCLImage; }
    CClassID getClassID() const override { return classID(); }
    // The raster stream stands in for the base stream.
    shared_ptr<IInputStream> getStream() const override {
        CKPLLock lock(m_lock);
        // A missing raster gives null without an error, whereas a raster that fails to clone
        // raises one. Unlike the JPEG and PNG images, this class lets that error reach the caller.
        if (!m_data.rasterStream) return nullptr;
        shared_ptr<IInputStream> copy = IInputStream::cloneStream(m_data.rasterStream, m_factory);
        if (!copy) imageFail(KPL_ERR_GENERAL, __LINE__, "Unable to clone resource stream");
        return copy;
    }
    void setStream(const shared_ptr<IInputStream>& stream) override {
        CKPLLock lock(m_lock);
        m_data.rasterStream = stream;
        // Cleared in the same locked section as the swap, because a hash kept from the previous
        // raster would no longer describe this image.
        m_cachedHash = 0;
    }
    shared_ptr<IImageDecoder> getImageDecoder(IKPLClassFactory* factory,
                                              const shared_ptr<IDOMImageProperties>& properties) override {
        shared_ptr<IInputStream> stream = getStream();
        Data record;
        {
            // Copying the whole record under the lock keeps a concurrent setStream from changing
            // it halfway through. The lock ends with this block, so the decoder is created without
            // holding it.
            CKPLLock lock(m_lock);
            record = m_data;
        }
        shared_ptr<IImageDecoder> decoder;
        CPclImageDecoder::create(decoder, factory, stream, record, properties);
        return decoder;
    }
    bool computeHash(uint64_t& hash) override {
        return hashOnce(hash, [&](uint64_t& h) {
            // Here the stream's hash is mixed into h instead of replacing it, as the TIFF hash
            // does. A raster or colour space that is missing or cannot be hashed means no hash for
            // the image.
            if (!addHash(getStream(), &h) || !addHash(m_data.colorSpace, &h)) return false;
            // These fields describe how the raster bytes are laid out, so equal bytes read as 8 by
            // 2 or as 2 by 8 feed different inputs. Adding, dropping or reordering a field can
            // change the hash of images that did not change.
            hashValue64(m_data.type, &h);
            hashValue64(m_data.bitsPerComponent, &h);
            hashValue64(m_data.width, &h);
            hashValue64(m_data.height, &h);
            hashValue64(m_data.rowPadding, &h);
            hashValue64(m_data.compression, &h);
            return true;
        });
    }

private:
    void copyRest(const IDOMPCLImage::Data& r) override {
        m_data.type = r.type;
        m_data.compression = r.compression;
        // The colour space and the raster are shared with the record, not cloned; separate streams
        // come into being later, in getStream.
        m_data.colorSpace = r.colorSpace;
        m_data.rasterStream = r.rasterStream;
        m_data.bitsPerComponent = r.bitsPerComponent;
        m_data.width = r.width;
        m_data.height = r.height;
        m_data.rowPadding = r.rowPadding;
    }
};

class CDOMRawImage : public CDOMImageResourceImpl<IDOMRawImage> {
public:
    static const CClassID& classID() { return DOMClassID::CDOMRawImage; }
    CClassID getClassID() const override { return classID(); }
    bool isRawType() const override { return m_data.rawType; }
    shared_ptr<IImageDecoder> getImageDecoder(IKPLClassFactory* factory,
                                              const shared_ptr<IDOMImageProperties>& properties) override {
        shared_ptr<IDOMColorSpace> space;
        {
            // Only the pointer is copied under the lock. The copy keeps the colour space alive for
            // the decoder even if the image is given another one meanwhile.
            CKPLLock lock(m_lock);
            space = m_data.colorSpace;
        }
        shared_ptr<IImageDecoder> decoder;
        CRAWImageDecoder::create(decoder, factory, getStream(), space, properties);
        return decoder;
    }
    shared_ptr<IImageEncoder> createImageEncoder(const shared_ptr<ISession>& session,
                                                 const shared_ptr<IOutputStream>& stream,
                                                 const shared_ptr<IDOMImageProperties>&) override {
        shared_ptr<IImageEncoder> encoder;
        // The raw encoder takes no properties, so those passed by the caller have no effect on
        // this path.
        CRAWImageEncoder::create(encoder, session, stream);
        return encoder;
    }
    bool computeHash(uint64_t& hash) override {
        return hashOnce(hash, [&](uint64_t& h) {
            if (!addHash(getStream(), &h) || !addHash(m_data.colorSpace, &h)) return false;
            // Turning the flag into a byte of exactly 1 or 0 gives hashValue64 a fixed-size input,
            // whatever size the compiler uses for bool.
            const uint8_t raw = m_data.rawType ? 1 : 0;
            hashValue64(raw, &h);
            return true;
        });
    }

private:
    void copyRest(const IDOMRawImage::Data& r) override {
        m_data.type = r.type;
        m_data.length = 0;
        m_data.rawType = r.rawType;
        m_data.colorSpace = r.colorSpace;
    }
};

// Stream-based creation: the stream, its length when it can seek, the type.
template <class I>
shared_ptr<I> createFromStream(IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream,
                               typename I::Data& record, int line) {
    // The line comes from the public create function, so an error names the function that was
    // called and not this shared helper.
    if (!factory || !stream) imageFail(KPL_ERR_UNDEFINED, line);
    record.stream = stream;
    record.length = streamLength(stream);
    shared_ptr<I> image = createInstance<I>(factory);
    // The instance is created without data, and init must succeed before anyone sees it; a failed
    // init raises an error, so no half-filled image is returned.
    if (!image || !image->init(record)) imageFail(KPL_ERR_UNDEFINED, line);
    return image;
}

}  // namespace

// --- The interface's own bodies ---------------------------------------------------------

shared_ptr<IImageFrame> IDOMImage::getImageFrame(IKPLClassFactory* factory) {
    if (!factory) imageFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<IImageDecoder> decoder = getImageDecoder(factory, getImageProperties());
    if (!decoder) imageFail(KPL_ERR_IMAGE_DECODE, __LINE__);
    shared_ptr<IImageFrame> frame;
    // Frames count from 0, so an image with several frames is represented by its first.
    decoder->getFrame(frame, 0);
    return frame;
}

shared_ptr<IDOMImage> IDOMImage::withSubstitutedColorSpace(IKPLClassFactory* factory,
                                                           const shared_ptr<IDOMColorSpace>& space) {
    if (!factory || !space) imageFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The colour space is known only after decoding, so this call builds a decoder and fetches a
    // frame even when the image turns out to need no change.
    shared_ptr<IDOMColorSpace> old = getImageFrame(factory)->getColorSpace();
    // The type comparison is done before equals, so spaces of different kinds never reach the
    // fuller test. A match gives back this same image without a filter around it.
    if (old && old->getColorSpaceType() == space->getColorSpaceType() && old->equals(space, false))
        return shared_ptr<IDOMImage>(this);
    // The samples keep their number per pixel, so a space with 4 components cannot replace one
    // with 3. An image whose frame has no colour space is refused here as well.
    if (!old || old->getNumComponents() != space->getNumComponents())
        imageFail(KPL_ERR_BAD_ARGUMENTS, __LINE__,
                  "Substitution colorspace has different number of components to the existing colorspace");
    // This image stays as it is; the result is a new image that refers to it and applies the
    // substitution.
    return IDOMFilteredImage::createWithFilter(factory, shared_ptr<IDOMImage>(this),
                                               IDOMImageColorSpaceSubstitutionFilter::create(factory, space));
}

// --- Creation ------------------------------------------------------------------------------

shared_ptr<IDOMJPEGImage> IDOMJPEGImage::create(IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream,
                                                int32_t type) {
    IDOMImage::Data record;
    record.type = type;
    return createFromStream<IDOMJPEGImage>(factory, stream, record, __LINE__);
}

shared_ptr<IDOMJPEGImage> IDOMJPEGImage::createDefault(IKPLClassFactory* factory,
                                                       const shared_ptr<IInputStream>& stream) {
    return create(factory, stream, eDITDCT);
}

shared_ptr<IDOMPNGImage> IDOMPNGImage::create(IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream,
                                              int32_t type) {
    IDOMImage::Data record;
    record.type = type;
    return createFromStream<IDOMPNGImage>(factory, stream, record, __LINE__);
}

shared_ptr<IDOMPNGImage> IDOMPNGImage::createDefault(IKPLClassFactory* factory,
                                                     const shared_ptr<IInputStream>& stream) {
    return create(factory, stream, eDITPNG);
}

shared_ptr<IDOMTIFFImage> IDOMTIFFImage::create(IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream,
                                                uint16_t directoryIndex, uint8_t decoderOption) {
    // The type is not set here and keeps the default of IDOMTIFFImage::Data.
    IDOMTIFFImage::Data record;
    record.directoryIndex = directoryIndex;
    record.decoderOption = decoderOption;
    return createFromStream<IDOMTIFFImage>(factory, stream, record, __LINE__);
}

shared_ptr<IDOMPCLImage> IDOMPCLImage::create(IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream,
                                              const shared_ptr<IDOMColorSpace>& space, uint8_t bitsPerComponent,
                                              uint32_t width, uint32_t height, uint8_t rowPadding,
                                              int32_t compression) {
    // All arguments are checked before anything is created. Padding may be 0 to 4, so 4 passes and
    // 5 fails; a depth of 8 bits passes and 16 fails; compression 2 is refused although 1 and 3
    // are accepted.
    if (!factory || !stream || !space || rowPadding > 4 || width == 0 || height == 0 ||
        (bitsPerComponent != 1 && bitsPerComponent != 2 && bitsPerComponent != 4 && bitsPerComponent != 8) ||
        (compression != 0 && compression != 1 && compression != 3))
        imageFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    IDOMPCLImage::Data record;
    // The raster goes into its own field because the PCL getStream reads only that one; a stream
    // stored in the base field would never be handed out.
    record.rasterStream = stream;
    record.colorSpace = space;
    record.bitsPerComponent = bitsPerComponent;
    record.width = width;
    record.height = height;
    record.rowPadding = rowPadding;
    record.compression = compression;
    shared_ptr<IDOMPCLImage> image = createInstance<IDOMPCLImage>(factory);
    if (!image || !image->init(record)) imageFail(KPL_ERR_DOM_CREATE, __LINE__);
    return image;
}

shared_ptr<IDOMRawImage> IDOMRawImage::createFromStream(IKPLClassFactory* factory,
                                                        const shared_ptr<IDOMColorSpace>& space,
                                                        const shared_ptr<IInputStream>& stream, int32_t type) {
    if (!factory) imageFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    IDOMRawImage::Data record;
    record.type = type;
    // The flag follows from the type and is true for eDITRaw alone. The stream and the colour
    // space are stored without a check, and the length keeps its default.
    record.rawType = type == eDITRaw;
    record.colorSpace = space;
    record.stream = stream;
    shared_ptr<IDOMRawImage> image = createInstance<IDOMRawImage>(factory);
    if (!image || !image->init(record)) imageFail(KPL_ERR_DOM_CREATE, __LINE__);
    return image;
}

shared_ptr<IDOMRawImage> IDOMRawImage::create(const shared_ptr<ISession>& session,
                                              shared_ptr<IImageFrameWriter>& writer,
                                              const shared_ptr<IDOMColorSpace>& space, uint32_t width, uint32_t height,
                                              uint8_t bitsPerComponent, double xResolution, double yResolution,
                                              int32_t extraChannel, const shared_ptr<IInputStream>& input,
                                              const shared_ptr<IOutputStream>& output) {
    if (!session || !space) imageFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    IDOMRawImage::Data record;
    record.colorSpace = space;
    // No stream is set in this record: the image begins with just its colour space, and the frame
    // writer opened below deals with the pixel data.
    shared_ptr<IDOMRawImage> image = createInstance<IDOMRawImage>(session->getClassFactory(), &record);
    if (!image) imageFail(KPL_ERR_DOM_CREATE, __LINE__);
    openImageFrameWriter(writer, session, image, space, width, height, bitsPerComponent, xResolution, yResolution,
                         extraChannel, nullptr, input, output);
    return image;
}

// This has to run before the create functions above are used, since they obtain their objects from
// the factory by class. The factory must not be null.
void registerImageClasses(IKPLClassFactory* factory) {
    factory->registerClass(CDOMJPEGImage::classID(), &makeImage<CDOMJPEGImage>);
    factory->registerClass(CDOMPNGImage::classID(), &makeImage<CDOMPNGImage>);
    factory->registerClass(CDOMTIFFImage::classID(), &makeImage<CDOMTIFFImage>);
    factory->registerClass(CDOMPSDImage::classID(), &makeImage<CDOMPSDImage>);
    factory->registerClass(CDOMWMPImage::classID(), &makeImage<CDOMWMPImage>);
    factory->registerClass(CDOMPCLImage::classID(), &makeImage<CDOMPCLImage>);
    factory->registerClass(CDOMRawImage::classID(), &makeImage<CDOMRawImage>);
    registerPDFImageClasses(factory);
    registerDerivedImageClasses(factory);
    registerImageFilterClasses(factory);
    registerImagePropertiesClass(factory);
}

}  // namespace KPL
