// Encoding pixels and frames as JPEG, PNG and TIFF: new DOM images whose data
// a frame writer produces, and whole frames conformed to what a format holds.
#include "domcolorspace.h"
#include "domimage.h"
#include "domimagefilters.h"
#include "domutil.h"
#include "kplbuffer.h"
#include "kpltempstore.h"

namespace KPL {

namespace {

// The place reported with each failure raised here. encodeFail adds a line number, so the two
// together lead to the refusing check.
constexpr const char* kPlace = "dom\\domresources";

// Does not return, so callers need no branch after it and a value-returning function may end in
// it, as the default case of tiffCompressionName does. The line is a parameter because helpers
// report the line of the operation that called them, not their own.
[[noreturn]] void encodeFail(int code, int line, const char* text = nullptr) { domFail(code, kPlace, line, text); }

// The frame through a filter: the filter's frame over it.
void applyFilter(IKPLClassFactory* factory, shared_ptr<IImageFrame>& frame, const shared_ptr<IDOMImageFilter>& filter,
                 int line) {
    // Catching a null filter here lets callers pass the result of a creation call straight in, as
    // convertToRGB does.
    if (!filter) encodeFail(KPL_ERR_UNDEFINED, line);
    // The reference is replaced, so filters chain: each later step reads the colour space, depth
    // and channels of the converted frame. The encodeImage operations work on a copy of the source
    // pointer, so their caller's frame pointer stays as it was.
    frame = filter->createFrame(factory, frame);
}

// A filter made through the class factory without settings.
template <class I>
shared_ptr<IDOMImageFilter> plainFilter(IKPLClassFactory* factory, const CClassID& id, int line) {
    // No record is passed, so the filter runs with its default settings. That suits the inverter
    // and the de-premultiplier, which have nothing to set.
    shared_ptr<I> filter = createInstance<I>(factory, id);
    if (!filter) encodeFail(KPL_ERR_UNDEFINED, line);
    return filter;
}

// Conversion to DeviceRGB under the space's rendering intent.
void convertToRGB(IKPLClassFactory* factory, shared_ptr<IImageFrame>& frame, int line) {
    // conformImageFrameColorSpace does not test its factory, so a null one is noticed here, and
    // only when a conversion is really needed.
    if (!factory) encodeFail(KPL_ERR_BAD_ARGUMENTS, line);
    // Taken before the filter replaces the frame: the intent comes from the space being left, not
    // from DeviceRGB.
    const shared_ptr<IDOMColorSpace> space = frame->getColorSpace();
    IDOMImageColorConverterFilter::Data record;
    record.target = IDOMColorSpaceDeviceRGB::create(factory);
    record.intent = space->getRenderingIntent();
    // Settings other than target and intent stay at the record's defaults. A refused record, for
    // instance one without a target, gives a null filter, which applyFilter turns into an error.
    shared_ptr<IDOMImageFilter> filter =
        createInstance<IDOMImageColorConverterFilter>(factory, DOMClassID::CDOMImageColorConverterFilter, &record);
    applyFilter(factory, frame, filter, line);
}

// The frame rescaled to the depth.
void scaleBits(IKPLClassFactory* factory, shared_ptr<IImageFrame>& frame, uint8_t bitsPerComponent, int line) {
    // Callers test the depth first, so a frame already at a wanted depth does not pass through
    // another filter.
    applyFilter(factory, frame, IDOMImageBitScalerFilter::create(factory, bitsPerComponent), line);
}

IKPLClassFactory* factoryOf(const shared_ptr<ISession>& session, int line) {
    // Borrowed from the session, not owned by the caller. The session must be non-null, since it
    // is dereferenced at once; callers test it beforehand.
    IKPLClassFactory* factory = session->getClassFactory();
    if (!factory) encodeFail(KPL_ERR_UNDEFINED, line);
    return factory;
}

// The "compressionFormat" of a TIFF compression selector; oneBitSingleChannel
// decides the automatic choice and allows the CCITT ones.
const char16_t* tiffCompressionName(int32_t selector, bool oneBit, bool singleChannelWithoutExtra, int line) {
    // Selector 0 chooses by the image: 1 bit with a single channel gives CCITTFAX4, while 8-bit
    // gray or 1-bit RGB gives LZW. The other selectors name a scheme outright.
    switch (selector) {
        case 0: return oneBit && singleChannelWithoutExtra ? u"COMPRESSION_CCITTFAX4" : u"COMPRESSION_LZW";
        case 1: return u"COMPRESSION_NONE";
        case 2:
        case 3:
        case 4:
            // The CCITT schemes code bilevel data, so a deeper image is refused. Selector 4 with 8
            // bits fails here, whereas selector 0 with 8 bits falls back to LZW.
            if (!oneBit) encodeFail(KPL_ERR_ENCODER_PARAMETER, line);
            return selector == 2 ? u"COMPRESSION_CCITTRLE" : selector == 3 ? u"COMPRESSION_CCITTFAX3" : u"COMPRESSION_CCITTFAX4";
        case 5: return u"COMPRESSION_PACKBITS";
        case 6: return u"COMPRESSION_LZW";
        // An unknown selector, negative ones included, is a range error, kept apart from the
        // parameter error above for a known scheme at the wrong depth.
        default: encodeFail(KPL_ERR_ENCODER_RANGE, line, "TIFF compression scheme");
    }
}

shared_ptr<IDOMImageProperties> tiffProperties(int32_t compression, int32_t prediction, bool bigTiff, bool oneBit,
                                               bool singleChannelWithoutExtra, int line) {
    shared_ptr<IDOMImageProperties> props;
    CDOMImageProperties::create(props);
    // Naming the scheme also validates the selector, so when both settings are wrong the
    // compression is reported before the prediction.
    props->setString(kplStr(ImagePropertyKeys::CompressionFormat),
                     kplStr(tiffCompressionName(compression, oneBit, singleChannelWithoutExtra, line)));
    // The key is written only when asked for; otherwise the encoder sees no BigTiff entry at all.
    if (bigTiff) props->setBool(kplStr(ImagePropertyKeys::BigTiff), true);
    // Has to come before the string is chosen: the conditional below would take any non-zero
    // value, such as 2, as horizontal prediction.
    if (prediction != 0 && prediction != 1) encodeFail(KPL_ERR_ENCODER_RANGE, line, "TIFF prediction");
    props->setString(kplStr(ImagePropertyKeys::Prediction), kplStr(prediction ? u"PREDICTOR_HORIZONTAL" : u"PREDICTOR_NONE"));
    return props;
}

shared_ptr<IDOMImageProperties> jpegProperties(uint8_t qualityLevel, int line) {
    // Both ends are closed: 0 and 6 are refused, which keeps the product below between 20 and 100.
    if (qualityLevel < 1 || qualityLevel > 5) encodeFail(KPL_ERR_ENCODER_RANGE, line, "Quality");
    shared_ptr<IDOMImageProperties> props;
    CDOMImageProperties::create(props);
    // Five levels spread evenly over the encoder's scale: level 1 gives 20, level 3 gives 60 and
    // level 5 gives 100.
    props->setInt(kplStr(ImagePropertyKeys::JpegQuality), int32_t(qualityLevel) * 20);
    return props;
}

// An image of the kind, initialised from an empty record.
template <class I>
shared_ptr<I> newImage(const shared_ptr<ISession>& session, const CClassParams& record, int line) {
    shared_ptr<I> image = createInstance<I>(session->getClassFactory());
    // A missing object and a refused record end in the same error. init is called explicitly
    // because createInstance is given no record here.
    if (!image || !image->init(record)) encodeFail(KPL_ERR_DOM_CREATE, line);
    return image;
}

// The frame writer of an uninitialised image of the kind (it only makes the encoder).
template <class I>
shared_ptr<IImageFrameWriter> writerFor(const shared_ptr<ISession>& session, const shared_ptr<IOutputStream>& output,
                                        const shared_ptr<IDOMImageProperties>& props, int line) {
    // The image gets no stream and is not handed out; the encoded data goes to output alone. props
    // may be null, as it is for PNG.
    shared_ptr<I> image = createInstance<I>(factoryOf(session, line));
    if (!image) encodeFail(KPL_ERR_OUT_OF_MEMORY, line);
    shared_ptr<IImageEncoder> encoder = image->createImageEncoder(session, output, props);
    shared_ptr<IImageFrameWriter> writer;
    // The writer comes back without settings and not yet begun. copyImageFrame relies on that,
    // since it sets the size, depth and space and calls beginWriting itself.
    encoder->createFrameWriter(writer);
    return writer;
}

void checkFrameArguments(const shared_ptr<ISession>& session, const shared_ptr<IImageFrame>& frame,
                         const shared_ptr<IOutputStream>& output, int line) {
    // Must precede factoryOf, which dereferences the session.
    if (!session || !frame || !output) encodeFail(KPL_ERR_BAD_ARGUMENTS, line);
    // Called for its check alone; the encode operation fetches the factory again for its own use.
    factoryOf(session, line);
}

// The body of the encode operations: a new image of the kind from record,
// its writer opened over the streams.
template <class I>
shared_ptr<I> encodeNew(const shared_ptr<ISession>& session, shared_ptr<IImageFrameWriter>& writer,
                        const CClassParams& record, const shared_ptr<IDOMColorSpace>& space, uint32_t width,
                        uint32_t height, uint8_t bitsPerComponent, double xResolution, double yResolution,
                        int32_t extraChannel, const shared_ptr<IDOMImageProperties>& props,
                        const shared_ptr<IInputStream>& input, const shared_ptr<IOutputStream>& output, int line) {
    // The image must exist and be initialised before the writer is opened, because
    // openImageFrameWriter sets a stream on it and asks it for the encoder. The writer comes back
    // through the reference with beginWriting already called; the rows are left for the caller to
    // write.
    shared_ptr<I> image = newImage<I>(session, record, line);
    openImageFrameWriter(writer, session, image, space, width, height, bitsPerComponent, xResolution, yResolution,
                         extraChannel, props, input, output);
    return image;
}

// The depths a writer may be opened with; 0, 3 or 32 fail the test.
bool isDepth(uint8_t bpc) { return bpc == 1 || bpc == 2 || bpc == 4 || bpc == 8 || bpc == 12 || bpc == 16; }

}  // namespace

// --- Utilities -------------------------------------------------------------------------

void openImageFrameWriter(shared_ptr<IImageFrameWriter>& writer, const shared_ptr<ISession>& session,
                          const shared_ptr<IDOMImage>& image, const shared_ptr<IDOMColorSpace>& space,
                          uint32_t width, uint32_t height, uint8_t bitsPerComponent, double xResolution,
                          double yResolution, int32_t extraChannel, const shared_ptr<IDOMImageProperties>& properties,
                          const shared_ptr<IInputStream>& input, const shared_ptr<IOutputStream>& output) {
    // Opens a writer on an existing image in a fixed order: checks, streams, encoder, settings,
    // beginWriting. The resolutions are tested as !(x >= 0) so that NaN is refused along with
    // negative values; 0 passes.
    if (!session || !image || !space || !(xResolution >= 0) || !(yResolution >= 0))
        encodeFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The extra channel is a selector from 0 to 4, where 0 means none. A selector of 5 or a depth
    // of 3 is refused before any stream is made.
    if (extraChannel < 0 || extraChannel > 4 || !isDepth(bitsPerComponent)) encodeFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The streams come as a pair or not at all. With an output alone, the branch below would
    // replace it by a temporary stream; with an input alone, the encoder would have nothing to
    // write to.
    if (bool(input) != bool(output)) encodeFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    factoryOf(session, __LINE__);
    shared_ptr<IInputStream> in = input;
    shared_ptr<IOutputStream> out = output;
    // Without caller streams the data goes to the session's temporary store, whose reader and
    // writer are made together so that the image can later read what the encoder wrote.
    if (!in) {
        shared_ptr<IKPLTempStore> store = session->getTempStore();
        shared_ptr<IRAInputStream> reader;
        store->createTempStreams(reader, out);
        in = reader;
    }
    // The image is tied to its data before anything is encoded; that data is complete only after
    // the rows have been written and the writer flushed.
    image->setStream(in);
    shared_ptr<IImageEncoder> encoder = image->createImageEncoder(session, out, properties);
    shared_ptr<IImageFrameWriter> w;
    encoder->createFrameWriter(w);
    // The encoder needs the size, depth and colour space ahead of the first row, so every setting
    // goes in before beginWriting. copyImageFrame keeps the same order.
    w->setWidth(width);
    w->setHeight(height);
    w->setBPC(bitsPerComponent);
    w->setExtraChannelType(extraChannel);
    w->setXResolution(xResolution);
    w->setYResolution(yResolution);
    w->setColorSpace(space);
    w->beginWriting();
    // Handed over last, so a failure in an earlier step leaves the caller's writer as it was.
    writer = w;
}

void copyImageFrame(const shared_ptr<IImageFrame>& frame, const shared_ptr<IImageFrameWriter>& writer) {
    // Copies a frame row by row through a writer that has not been begun. The frame's geometry,
    // depth and space are passed on as they are, so the frame must already be in a form the format
    // holds; the encodeImage operations see to that first.
    if (!frame || !writer) encodeFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint32_t height = frame->getHeight();
    writer->setWidth(frame->getWidth());
    writer->setHeight(height);
    writer->setBPC(frame->getBPC());
    writer->setExtraChannelType(frame->getExtraChannelType());
    writer->setXResolution(frame->getXResolution());
    writer->setYResolution(frame->getYResolution());
    writer->setColorSpace(frame->getColorSpace());
    writer->beginWriting();
    // Rows travel as raw bytes in the frame's own layout, with no conversion between read and
    // write. One buffer serves all rows and is overwritten by each read.
    const uint32_t rowBytes = frame->getRawBytesPerRow();
    CKPLBuffer row(rowBytes);
    // With a height of 0 no row is copied, yet the writer has been begun and is still flushed.
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* p = row.at(0);  // a row size of 0 is error 2
        frame->readScanLine(p, rowBytes);
        writer->writeScanLine(p);
    }
    writer->flush();
}

void conformImageFrameColorSpace(IKPLClassFactory* factory, shared_ptr<IImageFrame>& frame,
                                 const CKPLVector<int32_t>& types, const CKPLVector<uint8_t>& counts) {
    // Keeps the frame if its space passes both lists, otherwise converts it to DeviceRGB. An empty
    // list sets no limit, so two empty lists accept any frame.
    if (!frame) encodeFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const shared_ptr<IDOMColorSpace> space = frame->getColorSpace();
    bool allowed = true;
    if (!types.empty()) {
        allowed = false;
        for (int32_t t : types) allowed = allowed || t == space->getColorSpaceType();
    }
    // A type alone can be too broad: an ICCBased space may have 1, 3 or 4 components. With counts
    // {1, 3}, a four-component ICC frame passes the type test, fails here and becomes DeviceRGB.
    if (allowed && !counts.empty()) {
        allowed = false;
        for (uint8_t n : counts) allowed = allowed || n == space->getNumComponents();
    }
    if (allowed) return;
    // DeviceRGB is the only fallback whatever the lists hold, so lists passed in should allow that
    // type and 3 components, as those of the three formats here do.
    convertToRGB(factory, frame, __LINE__);
}

// --- Pixels to new images ----------------------------------------------------------------

shared_ptr<IDOMJPEGImage> IDOMJPEGImage::encode(const shared_ptr<ISession>& session,
                                                shared_ptr<IImageFrameWriter>& writer,
                                                const shared_ptr<IDOMColorSpace>& space, uint32_t width,
                                                uint32_t height, uint8_t bitsPerComponent, double xResolution,
                                                double yResolution, uint8_t qualityLevel,
                                                const shared_ptr<IInputStream>& input,
                                                const shared_ptr<IOutputStream>& output) {
    // Tested ahead of the same check in openImageFrameWriter, because newImage uses the session
    // before that one runs.
    if (!session || !space) encodeFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Built first, so a quality outside 1 to 5 fails before an image or a temporary store exists.
    shared_ptr<IDOMImageProperties> props = jpegProperties(qualityLevel, __LINE__);
    // JPEG holds no extra channel, so 0 is passed where PNG and TIFF take a parameter.
    return encodeNew<IDOMJPEGImage>(session, writer, IDOMImage::Data(), space, width, height, bitsPerComponent,
                                    xResolution, yResolution, 0, props, input, output, __LINE__);
}

shared_ptr<IDOMPNGImage> IDOMPNGImage::encode(const shared_ptr<ISession>& session, shared_ptr<IImageFrameWriter>& writer,
                                              const shared_ptr<IDOMColorSpace>& space, uint32_t width,
                                              uint32_t height, uint8_t bitsPerComponent, double xResolution,
                                              double yResolution, int32_t extraChannel,
                                              const shared_ptr<IInputStream>& input,
                                              const shared_ptr<IOutputStream>& output) {
    if (!session || !space) encodeFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // PNG gets no format settings, hence the null properties, while the extra channel is the
    // caller's choice.
    return encodeNew<IDOMPNGImage>(session, writer, IDOMImage::Data(), space, width, height, bitsPerComponent,
                                   xResolution, yResolution, extraChannel, nullptr, input, output, __LINE__);
}

shared_ptr<IDOMTIFFImage> IDOMTIFFImage::encode(const shared_ptr<ISession>& session,
                                                shared_ptr<IImageFrameWriter>& writer,
                                                const shared_ptr<IDOMColorSpace>& space, uint32_t width,
                                                uint32_t height, uint8_t bitsPerComponent, double xResolution,
                                                double yResolution, int32_t compression, int32_t prediction,
                                                int32_t extraChannel, bool bigTiff,
                                                const shared_ptr<IInputStream>& input,
                                                const shared_ptr<IOutputStream>& output) {
    // The space must be present at this point, as its component count takes part in the
    // compression choice below.
    if (!session || !space) encodeFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // No frame exists yet, so the automatic compression is decided from the arguments: one bit,
    // one component and no extra channel gives CCITTFAX4, and the same with an extra channel gives
    // LZW.
    shared_ptr<IDOMImageProperties> props =
        tiffProperties(compression, prediction, bigTiff, bitsPerComponent == 1,
                       space->getNumComponents() == 1 && extraChannel == 0, __LINE__);
    return encodeNew<IDOMTIFFImage>(session, writer, IDOMTIFFImage::Data(), space, width, height, bitsPerComponent,
                                    xResolution, yResolution, extraChannel, props, input, output, __LINE__);
}

// --- Frames to files --------------------------------------------------------------------

void IDOMJPEGImage::encodeImage(const shared_ptr<ISession>& session, const shared_ptr<IImageFrame>& source,
                                const shared_ptr<IOutputStream>& output, uint8_t qualityLevel, bool allowCMYK,
                                bool invertCMYK) {
    // Brings the frame to what JPEG takes, then copies it. The properties and the writer come
    // first, so a bad quality fails before any filter is made; the colour space, inversion, extra
    // channel and depth follow.
    checkFrameArguments(session, source, output, __LINE__);
    IKPLClassFactory* factory = factoryOf(session, __LINE__);
    shared_ptr<IDOMImageProperties> props = jpegProperties(qualityLevel, __LINE__);
    shared_ptr<IImageFrameWriter> writer = writerFor<IDOMJPEGImage>(session, output, props, __LINE__);
    shared_ptr<IImageFrame> frame = source;
    // The lists below do not hold DeviceN, so without this step it would go straight to DeviceRGB.
    // Through its base, a DeviceN frame over DeviceCMYK can stay CMYK where that is allowed.
    if (frame->getColorSpace()->getColorSpaceType() == eDOMColorSpaceDeviceN)
        applyFilter(factory, frame, IDOMImageDeviceNToBaseFilter::create(factory), __LINE__);
    if (allowCMYK) {
        conformImageFrameColorSpace(factory, frame,
                                    {eDOMColorSpaceDeviceCMYK, eDOMColorSpaceDeviceRGB, eDOMColorSpaceDeviceGray,
                                     eDOMColorSpacesRGB, eDOMColorSpacesGray, eDOMColorSpaceICCBased},
                                    {1, 3, 4});
        // Tested on the conformed frame: one that was turned into RGB has three components and is
        // left alone, as is gray. invertCMYK has no effect when allowCMYK is false.
        if (frame->getColorSpace()->getNumComponents() == 4 && invertCMYK)
            applyFilter(factory, frame,
                        plainFilter<IDOMImageInverterFilter>(factory, DOMClassID::CDOMImageInverterFilter, __LINE__),
                        __LINE__);
    } else {
        // Leaving out the DeviceCMYK type is not enough by itself: the missing count of 4 is what
        // also sends four-component ICC frames to DeviceRGB.
        conformImageFrameColorSpace(factory, frame,
                                    {eDOMColorSpaceDeviceRGB, eDOMColorSpaceDeviceGray, eDOMColorSpacesRGB,
                                     eDOMColorSpacesGray, eDOMColorSpaceICCBased},
                                    {1, 3});
    }
    // The colour channels only.
    if (frame->hasExtraChannel())
        applyFilter(factory, frame, IDOMImageChannelSelectorFilter::create(factory, 2, 0), __LINE__);
    // Asked of the frame as the earlier filters left it. A 1-bit or 16-bit frame becomes 8-bit,
    // the one depth written here.
    if (frame->getBPC() != 8) scaleBits(factory, frame, 8, __LINE__);
    copyImageFrame(frame, writer);
}

void IDOMPNGImage::encodeImage(const shared_ptr<ISession>& session, const shared_ptr<IImageFrame>& source,
                               const shared_ptr<IOutputStream>& output) {
    checkFrameArguments(session, source, output, __LINE__);
    IKPLClassFactory* factory = factoryOf(session, __LINE__);
    shared_ptr<IImageFrameWriter> writer = writerFor<IDOMPNGImage>(session, output, nullptr, __LINE__);
    shared_ptr<IImageFrame> frame = source;
    // PNG stores alpha unpremultiplied, so the colours are restored first, ahead of the palette
    // and colour space steps.
    if (frame->getExtraChannelType() == eImageExtraChannelPremultipliedAlpha)
        applyFilter(factory, frame,
                    plainFilter<IDOMDePremultiplierFilter>(factory, DOMClassID::CDOMDePremultiplierFilter, __LINE__),
                    __LINE__);
    shared_ptr<IDOMColorSpace> space = frame->getColorSpace();
    if (space->getColorSpaceType() == eDOMColorSpaceIndexed) {
        auto indexed = objectCast<IDOMColorSpaceIndexed>(space);
        // Without the Indexed interface the base space cannot be asked for, so this is an error
        // and not a reason to convert.
        if (!indexed)
            encodeFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Indexed color space has no underlying color space");
        shared_ptr<IDOMColorSpace> base = indexed->getBaseSpace();
        // -1 stands for a missing base; keep also tests base itself before asking for its
        // components.
        const int32_t baseType = base ? base->getColorSpaceType() : -1;
        // PNG palettes hold RGB entries, so the palette is kept only over a three-component base
        // of a listed type. An 8-bit frame over DeviceRGB stays indexed; a 4-bit one, one over
        // DeviceCMYK or one with an extra channel is expanded.
        const bool keep = !frame->hasExtraChannel() && (frame->getBPC() == 1 || frame->getBPC() == 8) && base &&
                          base->getNumComponents() == 3 &&
                          (baseType == eDOMColorSpaceDeviceRGB || baseType == eDOMColorSpacesRGB ||
                           baseType == eDOMColorSpaceICCBased);
        if (!keep) {
            applyFilter(factory, frame, IDOMImageDeindexerFilter::create(factory), __LINE__);
            // Expansion may reveal a DeviceN base, which the next test has to see, so the space is
            // read again.
            space = frame->getColorSpace();
        }
    }
    if (space->getColorSpaceType() == eDOMColorSpaceDeviceN)
        applyFilter(factory, frame, IDOMImageDeviceNToBaseFilter::create(factory), __LINE__);
    // Indexed is listed so that a palette kept above is not turned into DeviceRGB here.
    conformImageFrameColorSpace(factory, frame,
                                {eDOMColorSpaceDeviceRGB, eDOMColorSpaceDeviceGray, eDOMColorSpacesRGB,
                                 eDOMColorSpacesGray, eDOMColorSpaceICCBased, eDOMColorSpaceIndexed},
                                {1, 3});
    const uint8_t bpc = frame->getBPC();
    // 8 and 16 bits stay as they are, and 1 bit stays only with a single channel. So 1-bit RGB and
    // the depths 2, 4 and 12 all become 8.
    const bool keepDepth = bpc == 8 || bpc == 16 || (bpc == 1 && frame->getNumChannels() == 1);
    if (!keepDepth) scaleBits(factory, frame, 8, __LINE__);
    copyImageFrame(frame, writer);
}

void IDOMTIFFImage::encodeImage(const shared_ptr<ISession>& session, const shared_ptr<IImageFrame>& source,
                                const shared_ptr<IOutputStream>& output, int32_t compression, int32_t prediction,
                                bool bigTiff) {
    // Writes a frame as TIFF in the same pattern as the other formats: properties and writer,
    // conversions, then the copy. CMYK is kept, and so is an extra channel beside more than one
    // colour component.
    checkFrameArguments(session, source, output, __LINE__);
    IKPLClassFactory* factory = factoryOf(session, __LINE__);
    // The choice is made on the frame as it comes, before any conversion.
    shared_ptr<IDOMImageProperties> props = tiffProperties(compression, prediction, bigTiff, source->getBPC() == 1,
                                                           source->getNumChannels() == 1, __LINE__);
    shared_ptr<IImageFrameWriter> writer = writerFor<IDOMTIFFImage>(session, output, props, __LINE__);
    shared_ptr<IImageFrame> frame = source;
    const int32_t type = frame->getColorSpace()->getColorSpaceType();
    // No palette is kept for TIFF: every indexed frame is expanded to its base space.
    if (type == eDOMColorSpaceIndexed) applyFilter(factory, frame, IDOMImageDeindexerFilter::create(factory), __LINE__);
    // The space is asked for again instead of using type, because the expanded palette may have
    // had a DeviceN base.
    if (frame->getColorSpace()->getColorSpaceType() == eDOMColorSpaceDeviceN)
        applyFilter(factory, frame, IDOMImageDeviceNToBaseFilter::create(factory), __LINE__);
    conformImageFrameColorSpace(factory, frame,
                                {eDOMColorSpaceDeviceRGB, eDOMColorSpaceDeviceGray, eDOMColorSpaceDeviceCMYK,
                                 eDOMColorSpacesRGB, eDOMColorSpacesGray, eDOMColorSpaceICCBased},
                                {1, 3, 4});
    // A single colour component beside an extra channel goes through DeviceRGB; gray without an
    // extra channel stays gray.
    if (frame->getColorSpace()->getNumComponents() == 1 && frame->hasExtraChannel())
        convertToRGB(factory, frame, __LINE__);
    const uint8_t bpc = frame->getBPC();
    // Depths only go up, so no precision is lost: 2 and 4 become 8, and 12 becomes 16.
    if (bpc != 1 && bpc != 8 && bpc != 16) scaleBits(factory, frame, bpc > 7 ? 16 : 8, __LINE__);
    copyImageFrame(frame, writer);
}

}  // namespace KPL
