// PDF images: the still-encoded samples of a PDF image XObject with what
// decoding them needs (the filter chain and the parameters of each filter,
// the colour space, size, depth, Decode array and colour-key mask). Nothing
// is decoded when the image is made; frames decode on demand through the SDK
// root object's PDF image decompressor (tulnimageservices.h), with the
// colour key and then the Decode array applied by filter frames.
//
// Immutable once made, the stream and name aside; the getters of the PDF
// fields take no lock. Errors: place "dom\\domresources".
#pragma once

#include <cstdint>

#include "domimage.h"

namespace KPL {

class IDOMPDFImage : public IDOMImage {
public:
    // The parameters of one filter of the chain (a null entry for a filter
    // without). Plain reference-counted values, made with their create.
    class IDecodeParams : public virtual IRCObject {};
    class FlateLZWParams : public IDecodeParams {
    public:
        int32_t predictor = 1;
        int32_t colors = 1;
        int32_t bitsPerComponent = 8;
        int32_t columns = 1;
        int32_t earlyChange = 1;
        static shared_ptr<FlateLZWParams> create(int32_t predictor, int32_t colors, int32_t bitsPerComponent,
                                                 int32_t columns, int32_t earlyChange);
    };
    class CCITTFaxParams : public IDecodeParams {
    public:
        int32_t k = 0;
        bool endOfLine = false;
        bool encodedByteAlign = false;
        int32_t columns = 1728;
        int32_t rows = 0;
        bool endOfBlock = true;
        bool blackIs1 = false;
        static shared_ptr<CCITTFaxParams> create(int32_t k, bool endOfLine, bool encodedByteAlign, int32_t columns,
                                                 int32_t rows, bool endOfBlock, bool blackIs1);
    };
    class DCTParams : public IDecodeParams {
    public:
        int32_t colorTransform = 0;
        static shared_ptr<DCTParams> create(int32_t colorTransform);
    };
    class JBIG2Params : public IDecodeParams {
    public:
        shared_ptr<IInputStream> globals;  // the JBIG2Globals segments; may be null
        static shared_ptr<JBIG2Params> create(const shared_ptr<IInputStream>& globals);
    };
    using DecodeParamsList = CKPLVector<shared_ptr<IDecodeParams>>;
    using FilterList = CKPLVector<int32_t>;  // eDOMImageType codes, first applied first

    class Data : public IDOMImage::Data {
    public:
        DecodeParamsList decodeParams;  // one per filter
        FilterList filterTypes;
        shared_ptr<IDOMColorSpace> colorSpace;  // null only for JPX data
        uint32_t width = 0, height = 0;
        uint8_t bitsPerComponent = 0;  // 1, 2, 4, 8, 12 or 16; 0 for JPX data
        int32_t smaskInData = 0;       // JPX: 0 none, 1 alpha, 2 premultiplied alpha
        CKPLVector<float> decode;      // empty: the default
        CKPLVector<uint16_t> colorKeyMask;  // minimum and maximum per component
        bool decodedData = false;      // isRawImage
        uint64_t uniqueId = 0;         // drawn at creation, never 0
        uint64_t streamHash = 0;       // the stream's hash once computed
        const void* sourceReference = nullptr;  // the creator's, carried to the decoder; not owned
    };

    // The type is the last filter's (0 without filters). Error 16 without
    // factory, 2 when the image is not made or refuses the record.
    static shared_ptr<IDOMPDFImage> create(IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream,
                                           FilterList filters, const DecodeParamsList& decodeParams,
                                           const shared_ptr<IDOMColorSpace>& colorSpace, uint32_t width,
                                           uint32_t height, uint8_t bitsPerComponent, const CKPLVector<float>& decode,
                                           const CKPLVector<uint16_t>& colorKeyMask, int32_t smaskInData,
                                           bool decodedData, const void* sourceReference);
    // One filter with its parameters.
    static shared_ptr<IDOMPDFImage> createFromFilterList(IKPLClassFactory* factory,
                                                         const shared_ptr<IInputStream>& stream, int32_t filter,
                                                         const shared_ptr<IDecodeParams>& decodeParams,
                                                         const shared_ptr<IDOMColorSpace>& colorSpace, uint32_t width,
                                                         uint32_t height, uint8_t bitsPerComponent,
                                                         const CKPLVector<float>& decode,
                                                         const CKPLVector<uint16_t>& colorKeyMask,
                                                         int32_t smaskInData, bool decodedData,
                                                         const void* sourceReference);

    virtual DecodeParamsList getDecodeParams() const = 0;
    // Null at or past the count.
    shared_ptr<IDecodeParams> getDecodeParam(uint32_t index) const {
        DecodeParamsList all = getDecodeParams();
        return index < all.size() ? all[index] : shared_ptr<IDecodeParams>();
    }
    virtual FilterList getFilterTypes() const = 0;
    virtual CKPLVector<float> getDecodeArray() const = 0;
    virtual uint8_t getBitsPerComponent() const = 0;
    virtual CKPLVector<uint16_t> getColorKeyMask() const = 0;
    virtual shared_ptr<IDOMColorSpace> getColorSpace() const = 0;
    virtual int32_t getSMaskInData() const = 0;

    FilterList getFilters() const { return getFilterTypes(); }
    CKPLVector<float> getDecode() const { return getDecodeArray(); }
    CKPLVector<uint16_t> getColorKey() const { return getColorKeyMask(); }
};

// Adds one decode-parameter entry to a running hash: the fields of its kind
// in order (a null entry adds nothing). A JBIG2 entry adds the hash of its
// globals stream (cloned through the factory); false when that fails.
bool addDecodeParamsToHash(const shared_ptr<IDOMPDFImage::IDecodeParams>& params, IKPLClassFactory* factory,
                           uint64_t* state);

template <>
struct DOMClassOf<IDOMPDFImage> {
    static constexpr const CClassID& classID() { return DOMClassID::CDOMPDFImage; }
};

}  // namespace KPL
