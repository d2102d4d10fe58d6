// PDF images and their decode parameters: records, creation, hashing and
// colour-space substitution. Decoding is the PDF image pack's.
#include "domderivedimages.h"
#include "domimageimpl.h"
#include "dompaint.h"
#include "dompdfimage.h"
#include "domutil.h"
#include "pdfpack.h"

namespace KPL {

using namespace paint;

namespace {

// Never returns, so callers put nothing after it and code below a failed check may rely on the
// check having passed. The line comes in as an argument because __LINE__ expands where it is
// written: used in here, it would name this helper for each failure instead of the failing check.
[[noreturn]] void pdfFail(int code, int line, const char* text = nullptr) {
    domFail(code, kResourcesPlace, line, text);
}

// A PDF image held as one Data record. createObject makes an empty object, init takes in the
// record and copyRest copies its fields. Apart from the hashes that computeHash fills in and
// streamChanged resets, the class leaves the record as it was given. A different colour space
// therefore means a new image, not a change to this one.
class CDOMPDFImage : public CDOMImageResourceImpl<IDOMPDFImage> {
public:
    static const CClassID& classID() { return DOMClassID::CDOMPDFImage; }
    // The object has no image data yet; that arrives through init. The factory is stored first
    // because computeHash later needs one to clone JBIG2 globals.
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory* factory) {
        shared_ptr<CDOMPDFImage> image = makeObject<CDOMPDFImage>();
        image->setFactory(factory);
        return image;
    }
    CClassID getClassID() const override { return classID(); }

    // The pointer form of dynamic_cast gives null for a record of another type, so a wrong record
    // is refused rather than throwing. An id of 0 counts as unset and is refused too;
    // IDOMPDFImage::create fills it from generateUniqueID.
    bool init(const CClassParams& record) override {
        const auto* r = dynamic_cast<const Data*>(&record);
        if (!r || r->uniqueId == 0) return false;
        return CDOMImageResourceImpl<IDOMPDFImage>::init(record);
    }

    // The hash has to be computed before the record is copied, since the decoder gets the copy and
    // would otherwise miss the streamHash. The result of computeHash can be ignored: it stores
    // streamHash before it looks at the colour space, so even a call that fails there leaves the
    // stream's part filled in.
    shared_ptr<IImageDecoder> getImageDecoder(IKPLClassFactory* factory,
                                              const shared_ptr<IDOMImageProperties>& properties) override {
        shared_ptr<IInputStream> stream = getStream();
        uint64_t ignored = 0;
        (void)computeHash(ignored);  // fills the stream's hash for the decompressor's key
        shared_ptr<IImageDecoder> decoder;
        Data record;
        {
            // The lock covers only the copy and is released before the decoder is created.
            // computeHash writes streamHash under the same lock.
            CKPLLock lock(m_lock);
            record = m_data;
        }
        CPDFImageDecoder::create(decoder, factory, stream, record, properties);
        return decoder;
    }
    bool isRawImage() const override { return m_data.decodedData; }

    // Gives an image with the same samples read through another colour space. It returns this very
    // object when the spaces already match, and a new image otherwise, so callers must not assume
    // they own a separate copy.
    shared_ptr<IDOMImage> withSubstitutedColorSpace(IKPLClassFactory* factory,
                                                    const shared_ptr<IDOMColorSpace>& space) override {
        if (!factory || !space) pdfFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        // JPX data can carry its own colour description, so such an image may have no colour space
        // here. It goes to the base class before the checks below, which need one.
        if (m_data.type == eDITJPX) return IDOMImage::withSubstitutedColorSpace(factory, space);
        const shared_ptr<IDOMColorSpace>& own = m_data.colorSpace;
        if (!own) pdfFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Non-JPX PDF Image does not have a colorspace");
        if (own->getColorSpaceType() == space->getColorSpaceType() && own->equals(space, false))
            return shared_ptr<IDOMImage>(this);
        // The samples are reused unchanged, so each pixel must still supply one value per
        // component. Replacing a three-component space by another with three passes; replacing it
        // by one with four fails here.
        if (own->getNumComponents() != space->getNumComponents())
            pdfFail(KPL_ERR_BAD_ARGUMENTS, __LINE__,
                    "Substitution colorspace has different number of components to the existing colorspace");
        Data record;
        {
            CKPLLock lock(m_lock);
            record = m_data;
        }
        // The copy shares the stream, so it keeps the stream's hash.
        record.colorSpace = space;
        // The source stays: the root's decoder refuses an image without one,
        // and the copy's cached samples go with its source's.
        shared_ptr<IDOMPDFImage> copy = createInstance<IDOMPDFImage>(factory, &record);
        if (!copy) pdfFail(KPL_ERR_DOM_CREATE, __LINE__);
        return copy;
    }

    DecodeParamsList getDecodeParams() const override { return m_data.decodeParams; }
    FilterList getFilterTypes() const override { return m_data.filterTypes; }
    CKPLVector<float> getDecodeArray() const override { return m_data.decode; }
    uint8_t getBitsPerComponent() const override { return m_data.bitsPerComponent; }
    CKPLVector<uint16_t> getColorKeyMask() const override { return m_data.colorKeyMask; }
    // May be null. computeHash accepts that for eDITJPX and fails for other types.
    shared_ptr<IDOMColorSpace> getColorSpace() const override { return m_data.colorSpace; }
    int32_t getSMaskInData() const override { return m_data.smaskInData; }

    // Builds the hash from the stream's hash, the colour space and the fields that affect
    // decoding, then caches it. A cached value of 0 means not computed yet. On failure it returns
    // false, leaves the caller's hash untouched and caches no total, so a later call tries again.
    // uniqueId and sourceReference stay out, so images created separately from equal data can hash
    // alike.
    bool computeHash(uint64_t& hash) override {
        CKPLLock lock(m_lock);
        if (m_cachedHash) {
            hash = m_cachedHash;
            return true;
        }
        if (m_data.streamHash == 0) {
            shared_ptr<IInputStream> stream = getStream();
            uint64_t h = 0;
            if (!stream || !falseOnError([&] { return stream->computeHash(h); })) return false;
            // Kept apart from the total so that a copy with another colour space can reuse it
            // without reading the stream again.
            m_data.streamHash = h;
        }
        // Stays 0 for a JPX image without a colour space. For other types a missing space ends the
        // call with false.
        uint64_t space = 0;
        if (m_data.colorSpace) {
            if (!tryHashOf(m_data.colorSpace.get(), space)) return false;
        } else if (m_data.type != eDITJPX) {
            return false;
        }
        uint64_t h = 0;
        // The order of these calls is part of the result, as each value is folded into the running
        // state h. Moving, adding or dropping one changes the hash of existing images.
        hashPod(m_data.streamHash, h);
        hashPod(space, h);
        for (int32_t filter : m_data.filterTypes) hashPod(filter, h);
        hashPod(m_data.width, h);
        hashPod(m_data.height, h);
        // Hashed as a 32-bit value whatever the field's own type, so 8 bits goes in as a uint32_t
        // of 8.
        const uint32_t bpc = m_data.bitsPerComponent;
        hashPod(bpc, h);
        hashPod(m_data.smaskInData, h);
        const uint8_t decoded = m_data.decodedData ? 1 : 0;
        hashPod(decoded, h);
        for (float d : m_data.decode) hashPod(d, h);
        for (uint16_t k : m_data.colorKeyMask) hashPod(k, h);
        for (const auto& params : m_data.decodeParams)
            if (!addDecodeParamsToHash(params, m_factory, &h)) return false;
        hash = m_cachedHash = h;
        return true;
    }

private:
    // Copies the fields other than the stream, which is not touched here. streamHash and uniqueId
    // come along, which is what lets a substituted copy keep its source's identity. A new Data
    // field that the base class does not handle must be added here, or it is lost on creation.
    void copyRest(const Data& r) override {
        m_data.type = r.type;
        m_data.decodeParams = r.decodeParams;
        m_data.filterTypes = r.filterTypes;
        m_data.colorSpace = r.colorSpace;
        m_data.width = r.width;
        m_data.height = r.height;
        m_data.bitsPerComponent = r.bitsPerComponent;
        m_data.smaskInData = r.smaskInData;
        m_data.decode = r.decode;
        m_data.colorKeyMask = r.colorKeyMask;
        m_data.decodedData = r.decodedData;
        m_data.uniqueId = r.uniqueId;
        m_data.streamHash = r.streamHash;
        m_data.sourceReference = r.sourceReference;
    }
    // A new stream has a hash of its own.
    void streamChanged() override { m_data.streamHash = 0; }
};

// Hashes the raw bytes of the value, so P must be a plain number. A struct with padding or a
// pointer would bring in bytes that do not depend on its content.
template <class P>
void add(const P& value, uint64_t* state) {
    hashData64(&value, uint32_t(sizeof(P)), state);
}
void addFlag(bool value, uint64_t* state) {
    const uint8_t b = value ? 1 : 0;
    hashData64(&b, 1, state);
}

}  // namespace

// Adds the values of whichever parameter type the object turns out to be. Null parameters add
// nothing and count as success, since a filter need not have any. False comes only from JBIG2
// globals that cannot be cloned or hashed.
bool addDecodeParamsToHash(const shared_ptr<IDOMPDFImage::IDecodeParams>& params, IKPLClassFactory* factory,
                           uint64_t* state) {
    if (!params) return true;
    if (auto* p = dynamic_cast<const IDOMPDFImage::FlateLZWParams*>(params.get())) {
        add(p->predictor, state);
        add(p->colors, state);
        add(p->bitsPerComponent, state);
        add(p->columns, state);
        add(p->earlyChange, state);
    } else if (auto* c = dynamic_cast<const IDOMPDFImage::CCITTFaxParams*>(params.get())) {
        add(c->k, state);
        addFlag(c->endOfLine, state);
        addFlag(c->encodedByteAlign, state);
        add(c->columns, state);
        add(c->rows, state);
        addFlag(c->endOfBlock, state);
        addFlag(c->blackIs1, state);
    } else if (auto* j = dynamic_cast<const IDOMPDFImage::JBIG2Params*>(params.get())) {
        if (j->globals) {
            // The clone is read instead of the globals stream itself, which the parameters share
            // with whoever supplied it. Only its 64-bit hash goes into the state, not its bytes.
            shared_ptr<IInputStream> copy = IInputStream::cloneStream(j->globals, factory);
            uint64_t h = 0;
            if (!copy || !falseOnError([&] { return copy->computeHash(h); })) return false;
            add(h, state);
        }
    } else if (auto* d = dynamic_cast<const IDOMPDFImage::DCTParams*>(params.get())) {
        add(d->colorTransform, state);
    }
    return true;
}

shared_ptr<IDOMPDFImage::FlateLZWParams> IDOMPDFImage::FlateLZWParams::create(int32_t predictor, int32_t colors,
                                                                              int32_t bitsPerComponent,
                                                                              int32_t columns, int32_t earlyChange) {
    shared_ptr<FlateLZWParams> p = makeObject<FlateLZWParams>();
    p->predictor = predictor;
    p->colors = colors;
    p->bitsPerComponent = bitsPerComponent;
    p->columns = columns;
    p->earlyChange = earlyChange;
    return p;
}

// bool and int32_t convert into each other silently, so arguments in the wrong order still
// compile. Check calls against this list.
shared_ptr<IDOMPDFImage::CCITTFaxParams> IDOMPDFImage::CCITTFaxParams::create(int32_t k, bool endOfLine,
                                                                              bool encodedByteAlign, int32_t columns,
                                                                              int32_t rows, bool endOfBlock,
                                                                              bool blackIs1) {
    shared_ptr<CCITTFaxParams> p = makeObject<CCITTFaxParams>();
    p->k = k;
    p->endOfLine = endOfLine;
    p->encodedByteAlign = encodedByteAlign;
    p->columns = columns;
    p->rows = rows;
    p->endOfBlock = endOfBlock;
    p->blackIs1 = blackIs1;
    return p;
}

shared_ptr<IDOMPDFImage::DCTParams> IDOMPDFImage::DCTParams::create(int32_t colorTransform) {
    shared_ptr<DCTParams> p = makeObject<DCTParams>();
    p->colorTransform = colorTransform;
    return p;
}

// Keeps a reference to the caller's stream. Null is allowed and means no globals.
shared_ptr<IDOMPDFImage::JBIG2Params> IDOMPDFImage::JBIG2Params::create(const shared_ptr<IInputStream>& globals) {
    shared_ptr<JBIG2Params> p = makeObject<JBIG2Params>();
    p->globals = globals;
    return p;
}

shared_ptr<IDOMPDFImage> IDOMPDFImage::create(IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream,
                                              FilterList filters, const DecodeParamsList& decodeParams,
                                              const shared_ptr<IDOMColorSpace>& colorSpace, uint32_t width,
                                              uint32_t height, uint8_t bitsPerComponent,
                                              const CKPLVector<float>& decode,
                                              const CKPLVector<uint16_t>& colorKeyMask, int32_t smaskInData,
                                              bool decodedData, const void* sourceReference) {
    if (!factory) pdfFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    Data record;
    record.stream = stream;
    // The last filter decides the type: filters are listed in decoding order, so the last yields
    // the samples. A list of Flate then DCT gives a DCT image, and an empty list gives eDITNone.
    // This must run before the next line, which moves the list away.
    record.type = filters.empty() ? int32_t(eDITNone) : filters.back();
    record.filterTypes = std::move(filters);
    record.decodeParams = decodeParams;
    record.colorSpace = colorSpace;
    record.width = width;
    record.height = height;
    record.bitsPerComponent = bitsPerComponent;
    record.decode = decode;
    record.colorKeyMask = colorKeyMask;
    record.smaskInData = smaskInData;
    record.decodedData = decodedData;
    record.uniqueId = generateUniqueID();
    record.sourceReference = sourceReference;
    shared_ptr<IDOMPDFImage> image = createInstance<IDOMPDFImage>(factory, &record);
    if (!image) pdfFail(KPL_ERR_UNDEFINED, __LINE__);
    return image;
}

// Wraps a single filter and its parameters into one-element lists for create, so the type is the
// filter itself. Null parameters still take up an entry, keeping both lists the same length.
shared_ptr<IDOMPDFImage> IDOMPDFImage::createFromFilterList(
    IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream, int32_t filter,
    const shared_ptr<IDecodeParams>& decodeParams, const shared_ptr<IDOMColorSpace>& colorSpace, uint32_t width,
    uint32_t height, uint8_t bitsPerComponent, const CKPLVector<float>& decode,
    const CKPLVector<uint16_t>& colorKeyMask, int32_t smaskInData, bool decodedData, const void* sourceReference) {
    FilterList filters;
    filters.push_back(filter);
    DecodeParamsList params;
    params.push_back(decodeParams);
    return create(factory, stream, std::move(filters), params, colorSpace, width, height, bitsPerComponent, decode,
                  colorKeyMask, smaskInData, decodedData, sourceReference);
}

void registerPDFImageClasses(IKPLClassFactory* factory) {
    factory->registerClass(CDOMPDFImage::classID(), &CDOMPDFImage::createObject);
}

}  // namespace KPL
