// DOM images: resources held by page content whose pixels are read through
// image frames (kplimageframe.h). An image stores what it was made from (an
// encoded stream and a few parameters) and makes a new decoder, and so a new
// read position, on every request: any number of threads may read one image.
//
// The kinds here are the encoded ones (JPEG, PNG, TIFF, PSD, HD Photo, PCL
// raster) and raw images (the SDK's raw sample stream). Each keeps its
// creation record; accessors take the image's own re-entrant lock; images are
// immutable after creation except for the stream, the name and the lazily
// made property store. Copies (clone) share the stream.
//
// Errors: place "dom\\domresources"; the codecs raise their own.
#pragma once

#include <cstdint>

#include "dombase.h"
#include "domimageproperties.h"
#include "domresources.h"
#include "kplhash.h"
#include "kplimageframe.h"
#include "kplsession.h"
#include "kplvector.h"

namespace KPL {

class IDOMColorSpace;

// An image's encoding (the same codes name the filters of PDF images).
enum eDOMImageType : int32_t {
    eDITNone = 0,  // no encoding that can be passed on
    eDITDCT = 1,
    eDITJBIG2 = 2,
    eDITJPX = 3,
    eDITPNG = 4,
    eDITCCITTFax = 5,
    eDITFlate = 6,
    eDITLZW = 7,
    eDITRunLength = 8,
    eDITRaw = 9,  // the SDK's raw samples, as the renderers produce them

    // The same codes under the names other parts of the SDK use.
    eDOMImageTypeNone = eDITNone,
    eDOMImageTypeDCT = eDITDCT,
    eDOMImageTypeJBIG2 = eDITJBIG2,
    eDOMImageTypeJPX = eDITJPX,
    eDOMImageTypePNG = eDITPNG,
    eDOMImageTypeCCITTFax = eDITCCITTFax,
    eDOMImageTypeFlate = eDITFlate,
    eDOMImageTypeLZW = eDITLZW,
    eDOMImageTypeRunLength = eDITRunLength,
    eDOMImageTypeDecoded = eDITRaw,
};

class IDOMImage : public IDOMResource, public virtual IDOMHashable {
public:
    class Data : public CClassParams {
    public:
        KPLSysString name;
        shared_ptr<IInputStream> stream;  // the encoded data
        uint64_t length = 0;              // of a random-access stream, else 0
        int32_t type = eDITNone;
    };

    // A new decoder over a fresh clone of the stream.
    virtual shared_ptr<IImageDecoder> getImageDecoder(IKPLClassFactory* factory,
                                                      const shared_ptr<IDOMImageProperties>& properties) = 0;
    // Frame 0 of a new decoder made with the image's property store; error 16
    // without factory.
    virtual shared_ptr<IImageFrame> getImageFrame(IKPLClassFactory* factory);
    // An encoder of the image's format over the stream; error 100 for kinds
    // that have none.
    virtual shared_ptr<IImageEncoder> createImageEncoder(const shared_ptr<ISession>& session,
                                                         const shared_ptr<IOutputStream>& stream,
                                                         const shared_ptr<IDOMImageProperties>& properties) = 0;
    // Made empty on the first request, the same store afterwards.
    virtual shared_ptr<IDOMImageProperties> getImageProperties() = 0;
    virtual int32_t getImageType() const = 0;
    // Whether getImageType is eDITRaw.
    virtual bool isRawImage() const = 0;
    // The image itself when the frame's space equals space; error 16 without
    // factory or space, and with the parameter "Substitution colorspace has
    // different number of components to the existing colorspace".
    virtual shared_ptr<IDOMImage> withSubstitutedColorSpace(IKPLClassFactory* factory,
                                                            const shared_ptr<IDOMColorSpace>& space);

    // The name other parts of the SDK use.
    bool isDecodedData() const { return isRawImage(); }
};

class IDOMJPEGImage : public IDOMImage {
public:
    // Error 2 without factory or stream, or when the image cannot be made.
    static shared_ptr<IDOMJPEGImage> create(IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream,
                                            int32_t type);
    static shared_ptr<IDOMJPEGImage> createDefault(IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream);

    // A new JPEG image whose data the returned writer produces: write height
    // rows of 8-bit samples, flush, release the writer; the image then reads
    // its file through input. Quality level 1 to 5 (error 2601 "Quality"),
    // stored as "jpegQuality" = level x 20. With neither stream given, the
    // file goes to a temporary object of the session's temporary store.
    static shared_ptr<IDOMJPEGImage> encode(const shared_ptr<ISession>& session, shared_ptr<IImageFrameWriter>& writer,
                                            const shared_ptr<IDOMColorSpace>& space, uint32_t width, uint32_t height,
                                            uint8_t bitsPerComponent, double xResolution, double yResolution,
                                            uint8_t qualityLevel, const shared_ptr<IInputStream>& input,
                                            const shared_ptr<IOutputStream>& output);
    // Writes a whole frame as a JPEG file: extra channels dropped, depths
    // scaled to 8 bits, colour conformed to what JPEG holds (CMYK only when
    // allowed, then inverted when asked).
    static void encodeImage(const shared_ptr<ISession>& session, const shared_ptr<IImageFrame>& frame,
                            const shared_ptr<IOutputStream>& output, uint8_t qualityLevel, bool allowCMYK,
                            bool invertCMYK);
};

class IDOMPNGImage : public IDOMImage {
public:
    static shared_ptr<IDOMPNGImage> create(IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream,
                                           int32_t type);
    static shared_ptr<IDOMPNGImage> createDefault(IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream);
    static shared_ptr<IDOMPNGImage> encode(const shared_ptr<ISession>& session, shared_ptr<IImageFrameWriter>& writer,
                                           const shared_ptr<IDOMColorSpace>& space, uint32_t width, uint32_t height,
                                           uint8_t bitsPerComponent, double xResolution, double yResolution,
                                           int32_t extraChannel, const shared_ptr<IInputStream>& input,
                                           const shared_ptr<IOutputStream>& output);
    static void encodeImage(const shared_ptr<ISession>& session, const shared_ptr<IImageFrame>& frame,
                            const shared_ptr<IOutputStream>& output);
};

// TIFF compression selectors of the encoders: 0 automatic (CCITT G4 for 1-bit
// single-channel data without an extra channel, else LZW), 1 none, 2 CCITT
// RLE, 3 CCITT G3, 4 CCITT G4 (2 to 4 only for 1 bit), 5 PackBits, 6 LZW.
// Prediction: 0 none, 1 horizontal differencing.
class IDOMTIFFImage : public IDOMImage {
public:
    class Data : public IDOMImage::Data {
    public:
        uint16_t directoryIndex = 0;  // the directory (page) to decode
        uint8_t decoderOption = 0;    // handed to the decoder unchanged
    };
    static shared_ptr<IDOMTIFFImage> create(IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream,
                                            uint16_t directoryIndex, uint8_t decoderOption);
    static shared_ptr<IDOMTIFFImage> encode(const shared_ptr<ISession>& session, shared_ptr<IImageFrameWriter>& writer,
                                            const shared_ptr<IDOMColorSpace>& space, uint32_t width, uint32_t height,
                                            uint8_t bitsPerComponent, double xResolution, double yResolution,
                                            int32_t compression, int32_t prediction, int32_t extraChannel,
                                            bool bigTiff, const shared_ptr<IInputStream>& input,
                                            const shared_ptr<IOutputStream>& output);
    static void encodeImage(const shared_ptr<ISession>& session, const shared_ptr<IImageFrame>& frame,
                            const shared_ptr<IOutputStream>& output, int32_t compression, int32_t prediction,
                            bool bigTiff);

    virtual uint16_t getDirectoryIndex() const = 0;
    uint16_t getPageIndex() const { return getDirectoryIndex(); }
};

class IDOMPSDImage : public IDOMImage {
public:
    class Data : public IDOMImage::Data {
    public:
        int16_t layerIndex = 0;  // 0 the merged image, n layer n
    };
    virtual int16_t getLayerIndex() const = 0;
    uint16_t getPageIndex() const { return uint16_t(getLayerIndex()); }
};

// HD Photo (JPEG XR).
class IDOMWMPImage : public IDOMImage {};

// PCL raster: rows compressed as stored (0), run-length (1) or delta row (3).
class IDOMPCLImage : public IDOMImage {
public:
    class Data : public IDOMImage::Data {
    public:
        int32_t compression = 0;
        shared_ptr<IDOMColorSpace> colorSpace;
        shared_ptr<IInputStream> rasterStream;  // in place of the base stream
        uint8_t bitsPerComponent = 8;           // 1, 2, 4 or 8
        uint32_t width = 0, height = 0;
        uint8_t rowPadding = 1;  // rows padded to a multiple of this many bytes (at most 4)
    };
    // Error 16 for a missing factory, stream or space, a padding above 4, a
    // size of 0, a depth other than 1, 2, 4 and 8 or a compression other than
    // 0, 1 and 3; 504 when the image cannot be made.
    static shared_ptr<IDOMPCLImage> create(IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream,
                                           const shared_ptr<IDOMColorSpace>& space, uint8_t bitsPerComponent,
                                           uint32_t width, uint32_t height, uint8_t rowPadding, int32_t compression);
};

// Samples in the SDK's raw image stream, with the colour space it does not carry.
class IDOMRawImage : public IDOMImage {
public:
    class Data : public IDOMImage::Data {
    public:
        bool rawType = false;  // the type is eDITRaw
        shared_ptr<IDOMColorSpace> colorSpace;
    };
    // Error 16 without factory, 504 when the image cannot be made.
    static shared_ptr<IDOMRawImage> createFromStream(IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& space,
                                                     const shared_ptr<IInputStream>& stream, int32_t type);
    // A raw image whose samples the returned writer produces (see
    // openImageFrameWriter); error 16 without session or space.
    static shared_ptr<IDOMRawImage> create(const shared_ptr<ISession>& session, shared_ptr<IImageFrameWriter>& writer,
                                           const shared_ptr<IDOMColorSpace>& space, uint32_t width, uint32_t height,
                                           uint8_t bitsPerComponent, double xResolution, double yResolution,
                                           int32_t extraChannel, const shared_ptr<IInputStream>& input,
                                           const shared_ptr<IOutputStream>& output);

    virtual bool isRawType() const = 0;
    bool isDecoded() const { return isRawType(); }
};

template <>
struct DOMClassOf<IDOMJPEGImage> {
    static constexpr const CClassID& classID() { return DOMClassID::CDOMJPEGImage; }
};
template <>
struct DOMClassOf<IDOMPNGImage> {
    static constexpr const CClassID& classID() { return DOMClassID::CDOMPNGImage; }
};
template <>
struct DOMClassOf<IDOMTIFFImage> {
    static constexpr const CClassID& classID() { return DOMClassID::CDOMTIFFImage; }
};
template <>
struct DOMClassOf<IDOMPSDImage> {
    static constexpr const CClassID& classID() { return DOMClassID::CDOMPSDImage; }
};
template <>
struct DOMClassOf<IDOMWMPImage> {
    static constexpr const CClassID& classID() { return DOMClassID::CDOMWMPImage; }
};
template <>
struct DOMClassOf<IDOMPCLImage> {
    static constexpr const CClassID& classID() { return DOMClassID::CDOMPCLImage; }
};
template <>
struct DOMClassOf<IDOMRawImage> {
    static constexpr const CClassID& classID() { return DOMClassID::CDOMRawImage; }
};

// --- Moving pixels between frames and writers -------------------------------------

// Prepares image to receive pixels and returns the writer for them: the
// encoder of the image's kind over output, set up (width, height, depth,
// extra channel, resolutions, space) and begun; the image reads input. With
// neither stream given a temporary object of the session's store takes the
// data. Error 16 for a missing session, image or space, a resolution below
// 0, an extra channel kind above 4, a depth other than 1, 2, 4, 8, 12 and 16,
// or only one stream given; 2 when the session has no class factory.
void openImageFrameWriter(shared_ptr<IImageFrameWriter>& writer, const shared_ptr<ISession>& session,
                          const shared_ptr<IDOMImage>& image, const shared_ptr<IDOMColorSpace>& space,
                          uint32_t width, uint32_t height, uint8_t bitsPerComponent, double xResolution,
                          double yResolution, int32_t extraChannel, const shared_ptr<IDOMImageProperties>& properties,
                          const shared_ptr<IInputStream>& input, const shared_ptr<IOutputStream>& output);

// Sets the writer up from the frame, begins, copies every row through one
// buffer and flushes. A row size of 0 with rows to copy is error 2.
void copyImageFrame(const shared_ptr<IImageFrame>& frame, const shared_ptr<IImageFrameWriter>& writer);

// Converts frame to DeviceRGB when its space's type is not among types, or
// its component count not among counts (an empty list allows everything).
void conformImageFrameColorSpace(IKPLClassFactory* factory, shared_ptr<IImageFrame>& frame,
                                 const CKPLVector<int32_t>& types, const CKPLVector<uint8_t>& counts);

// Registers the image classes with a factory (part of registerDOMClasses).
void registerImageClasses(IKPLClassFactory* factory);

}  // namespace KPL
