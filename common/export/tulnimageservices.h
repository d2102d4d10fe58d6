// What the image decoders ask of the SDK root object: the PDF image
// decompressor of a PDF image (the root object decodes the filter chain, in
// process or through the interpreter, and shares decompressors through its
// image cache) and the decoded copy of a cached image. The root object
// implements IImageCacheProvider; decoders refuse any other class factory.
#pragma once

#include <cstdint>

#include "dompdfimage.h"
#include "kplrcobject.h"

namespace TulnOrvo {

class IPDFImageDecompressor : public virtual KPL::IRCObject {
public:
    // A new stream over the decoded colour samples: rows of interleaved
    // samples, each row rounded to whole bytes.
    virtual KPL::shared_ptr<KPL::IInputStream> getDecodedStream() = 0;
    // A new stream over the alpha samples a JPX image carries in its data.
    virtual KPL::shared_ptr<KPL::IInputStream> getSoftMaskStream() = 0;
    virtual uint32_t getScanLineSize() = 0;
    virtual uint8_t getBitsPerComponent() = 0;
    virtual KPL::shared_ptr<KPL::IDOMColorSpace> getColorSpace() = 0;
    // The whole rows the data decode to: the height unless they end early
    // (or a Flate stream breaks off). Decodes the chain when that was not done
    // yet; errors of the chain pass. `first` is set when this is the first
    // count of these data (the caller warns once).
    virtual uint32_t getDecodedRowCount(bool& first) = 0;
};

// The decoded rows of one source image, kept once for every reader.
class ICachedImage : public virtual KPL::IRCObject {
public:
    // Row `row` into buffer; error 16 when size is below a row.
    virtual void readScanLine(uint32_t row, uint8_t* buffer, uint64_t size) = 0;
};

class IImageCacheProvider {
public:
    virtual ~IImageCacheProvider() = default;
    // A decompressor for the record (a cached one or a new one).
    virtual KPL::shared_ptr<IPDFImageDecompressor> getPDFImageDecompressor(const KPL::IDOMPDFImage::Data& record) = 0;
    // The decoded copy of source under key, or null while the image is not
    // (yet) to be cached; cacheImmediately asks for it at the first request.
    virtual KPL::shared_ptr<ICachedImage> getCachedImage(uint64_t key, const KPL::shared_ptr<KPL::IDOMImage>& source,
                                                         bool cacheImmediately) = 0;
};

}  // namespace TulnOrvo
