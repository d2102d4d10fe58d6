// The root object's image services: the decompressor behind a DOM PDF image
// (one Flate filter in process, every other chain through an interpreter
// instance of the root's pool, kept in a temporary object) and the cached
// image that keeps the decoded rows of an image asked for often.
//
// Threads: each decompressor and cached image serialises its own operations
// (interpreter jobs included); the root object's image-cache lock is held
// around each request to the cache. Errors (KPL::CKPLError, place
// "tulnorvo\\pdfimagedecompressor"): 2 a bad record or state, 17 a filter
// without its parameters, 2602 an image without colour space or depth (or
// whose JPX data report a depth outside 1 to 255), 16 and 7, 11, 99 from the
// cached image; interpreter errors pass through. A JPX image asks the
// interpreter for its space and depth at most once (the probe), and for the
// soft mask its data carry when the record's soft-mask-in-data mode asks.
#pragma once

#include <cstdint>
#include <mutex>

#include "dompdfimage.h"
#include "kplimageframe.h"
#include "tulnimageservices.h"

namespace KPL {
class ITulnInstance;
}

namespace TulnOrvo {

class CTulnOrvo;

class CPDFImageDecompressor : public IPDFImageDecompressor {
public:
    static KPL::shared_ptr<CPDFImageDecompressor> create(CTulnOrvo* root, const KPL::IDOMPDFImage::Data& record);

    KPL::shared_ptr<KPL::IInputStream> getDecodedStream() override;
    KPL::shared_ptr<KPL::IInputStream> getSoftMaskStream() override;
    uint32_t getScanLineSize() override;
    uint8_t getBitsPerComponent() override;
    KPL::shared_ptr<KPL::IDOMColorSpace> getColorSpace() override;
    uint32_t getDecodedRowCount(bool& first) override;

    // The image's structural hash (the cache key).
    uint64_t getHash();
    // Single-Flate images decode in process and are not worth caching unless
    // QV_SHOULD_CACHE_FLATE or QV_USE_INTERPRETER_FOR_FLATE is set.
    bool shouldCache() const;
    const void* getOwnerKey() const { return m_record.sourceReference; }
    const KPL::IDOMPDFImage::Data& getRecord() const { return m_record; }

    // The interpreter's filter names and parameter texts of the first
    // maxCount filters (registering JBIG2 globals with the instance).
    void buildFilterLists(uint32_t maxCount, KPL::ITulnInstance* instance, KPL::CKPLVector<KPL::KPLSysString, 1>& names,
                          KPL::CKPLVector<KPL::KPLSysString, 1>& parameters) const;

private:
    KPL::shared_ptr<KPL::IInputStream> clonedSource() const;
    bool inProcess() const;
    bool isJPX() const { return m_record.type == KPL::eDITJPX; }
    // Asks the interpreter for the JPX data's space and depth (once, even when it fails).
    void probe();

    mutable std::recursive_mutex m_lock;
    CTulnOrvo* m_root = nullptr;
    KPL::IDOMPDFImage::Data m_record;
    KPL::shared_ptr<KPL::IInputStream> m_decoded;
    KPL::shared_ptr<KPL::IInputStream> m_softMask;
    bool m_probed = false;
    uint64_t m_hash = 0;
};

class CCachedImage : public ICachedImage {
public:
    static KPL::shared_ptr<CCachedImage> create(CTulnOrvo* root, const KPL::shared_ptr<KPL::IDOMImage>& source);
    void readScanLine(uint32_t row, uint8_t* buffer, uint64_t size) override;
    uint64_t getCost() const { return uint64_t(m_rowCount) * m_rowSize; }

private:
    void init(CTulnOrvo* root, const KPL::shared_ptr<KPL::IDOMImage>& source);
    void store(uint32_t row, const uint8_t* buffer);

    std::mutex m_lock;
    CTulnOrvo* m_root = nullptr;
    KPL::shared_ptr<KPL::IDOMImage> m_source;
    KPL::shared_ptr<KPL::IImageFrame> m_frame;
    uint32_t m_nextRow = 0;
    bool m_randomAccess = false;
    uint32_t m_rowCount = 0;
    uint32_t m_rowSize = 0;
    KPL::shared_ptr<KPL::IRAInputStream> m_input;
    KPL::shared_ptr<KPL::IRAOutputStream> m_output;
    KPL::CKPLVector<int64_t, 1> m_offsets;
};

}  // namespace TulnOrvo
