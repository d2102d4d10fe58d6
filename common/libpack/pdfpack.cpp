// The PDF image decoder and its frame reader over the root object's
// decompressor. Rows past the end of truncated data, or of corrupt Flate
// data, repeat the last whole row (zero bytes before any; an image with JPX
// alpha gets zero rows, transparent); pdfImageDecodedRows tells how many
// rows came, so that a renderer leaves the rest unpainted. Any other read
// error fails the frame for good.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "domcolorspace.h"
#include "domderivedimages.h"
#include "domimagefilters.h"
#include "kplbuffer.h"
#include "packcommon.h"
#include "pdfpack.h"
#include "tulnimageservices.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "common\\libpack\\pdfpack";

[[noreturn]] void pdfFail(int code, int line, const char* text = nullptr) { Pack::fail(code, kPlace, line, text); }

// What create hands to the decoder's init. The root is a plain pointer, not a shared reference, so
// it must outlive the decoder.
class CPDFImageDecoderClassParams : public CClassParams {
public:
    IKPLClassFactory* root = nullptr;  // the root object, also the class factory
    shared_ptr<IInputStream> stream;
    IDOMPDFImage::Data record;
    shared_ptr<IDOMImageProperties> properties;
};

class CPDFImageFrameReaderClassParams : public CClassParams {
public:
    IDOMPDFImage::Data record;
    shared_ptr<TulnOrvo::IPDFImageDecompressor> decompressor;
};

// Delivers the decompressor's rows, with an alpha sample woven in after each pixel's colour when
// the image has soft mask data. init fixes the row layout; the streams are opened at first use by
// openStreams. readScanLine wraps readRow and decides which errors become filled rows and which
// set m_failed.
class CPDFImageFrameReader : public IImageFrame {
public:
    CClassID getClassID() const override { return CClassID(0xf52d19f3, 0x1f2445ad, 0x9011e315, 0x83962e90); }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    bool init(const CClassParams& params) override {
        try {
            const auto* p = dynamic_cast<const CPDFImageFrameReaderClassParams*>(&params);
            if (!p || !p->decompressor || p->record.width == 0 || p->record.height == 0) return false;
            // JPX data carry their own colour space and depth, so a record whose last filter is
            // JPX may leave the space empty and the depth 0. Other images must state both.
            const bool jpx = !p->record.filterTypes.empty() && p->record.filterTypes.back() == eDITJPX;
            if (!jpx && !p->record.colorSpace) return false;
            const uint8_t bpc = p->record.bitsPerComponent;
            const bool depthOk = bpc == 1 || bpc == 2 || bpc == 4 || bpc == 8 || bpc == 12 || bpc == 16;
            if (!depthOk && !(jpx && bpc == 0)) return false;
            m_record = p->record;
            m_decompressor = p->decompressor;
            m_colour.reset();
            m_alpha.reset();
            m_rowBytes = 0;
            m_delivered = 0;
            m_failed = false;
            m_haveLastRow = false;
            // Space and depth are taken from the decompressor, not from the record: they describe
            // the samples that really arrive, and the row size below is built on them.
            m_space = m_decompressor->getColorSpace();
            m_depth = m_decompressor->getBitsPerComponent();
            if (!m_space || m_depth == 0) return false;
            m_components = m_space->getNumComponents();
            // 0 means no alpha; 1 and 2 are passed on unchanged as the frame's extra channel type
            // and add one sample per pixel.
            const int32_t kind = m_record.smaskInData;
            if (kind < 0 || kind > 2) return false;
            m_extra = kind;
            // With alpha, 100 RGB pixels at 8 bits make 100 x 4 = 400 bytes. The size is computed
            // in 64 bits and refused above the limit before it is narrowed.
            const uint64_t row = imageScanLineSize(m_record.width, m_components + (m_extra ? 1 : 0), m_depth);
            if (row == 0 || row > Pack::kMaxFilterRowUnits) return false;
            m_rowBytes = uint32_t(row);
            return true;
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
            return false;
        }
    }

    uint32_t getWidth() const override {
        if (m_record.width == 0) pdfFail(KPL_ERR_INVALID_IMAGE, __LINE__, "PDF Image has not width");
        return m_record.width;
    }
    uint32_t getHeight() const override {
        if (m_record.height == 0) pdfFail(KPL_ERR_INVALID_IMAGE, __LINE__, "PDF Image has not height");
        return m_record.height;
    }
    uint8_t getBPC() const override {
        if (!m_decompressor) pdfFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        return m_depth;
    }
    shared_ptr<IDOMColorSpace> getColorSpace() const override {
        if (!m_decompressor) pdfFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        return m_space;
    }
    int32_t getExtraChannelType() const override { return m_extra; }
    double getXResolution() const override { return 96.0; }
    double getYResolution() const override { return 96.0; }
    uint32_t getRawBytesPerRow() const override { return m_rowBytes; }

    // Corrupt Flate data give a filled row and leave m_failed unset, so the following calls still
    // try the stream. Other errors, a read past the height among them, set m_failed, and later
    // calls then raise KPL_ERR_IMAGE_DECODE.
    void readScanLine(uint8_t* buffer, uint64_t size) override {
        try {
            readRow(buffer, size);
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
            if (e.getErrorCode() == KPL_ERR_DEFLATE) {
                // A Flate error comes out of the streams, which readRow touches after it has
                // checked the buffer, so there is room here for a full row.
                fillMissingRow(buffer);
                return;
            }
            m_failed = true;
            throw;
        }
    }

    void skipScanLines(uint32_t count) override {
        if (!m_decompressor || m_rowBytes == 0) pdfFail(KPL_ERR_UNDEFINED, __LINE__);
        try {
            openStreams();
            if (uint64_t(m_delivered) + count > m_record.height) pdfFail(KPL_ERR_UNDEFINED, __LINE__);
            // Counted before the streams move: when the data end inside the skipped part, the rows
            // still count as passed and reading goes on with filled rows.
            m_delivered += count;
            if (!m_extra) {
                skipBytes(*m_colour, uint64_t(count) * m_rowBytes);
            } else {
                // Colour and alpha lie in separate streams whose rows are rounded up to whole
                // bytes on their own, so each is moved by its own row size and not by m_rowBytes.
                skipBytes(*m_colour, uint64_t(count) * imageScanLineSize(m_record.width, m_components, m_depth));
                skipBytes(*m_alpha, uint64_t(count) * imageScanLineSize(m_record.width, 1, m_depth));
            }
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
            // Running out of data or meeting corrupt Flate data is no error while skipping; it
            // shows in the rows read afterwards.
            if (e.getErrorCode() == KPL_ERR_DEFLATE || e.getErrorCode() == KPL_ERR_IO) return;
            throw;
        }
    }

    // The answer depends on the streams' actual types, so they have to be opened first, which is
    // why constness is cast away. The call can therefore raise KPL_ERR_IO. With alpha, both
    // streams must allow random access.
    bool isRandomAccess() const override {
        auto* self = const_cast<CPDFImageFrameReader*>(this);
        self->openStreams();
        if (!dynamic_cast<IRAInputStream*>(m_colour.get())) return false;
        return !m_extra || dynamic_cast<IRAInputStream*>(m_alpha.get());
    }

private:
    static shared_ptr<IInputStream> opened(shared_ptr<IInputStream> stream, int line) {
        if (!stream || !stream->tryOpen()) pdfFail(KPL_ERR_IO, line);
        return stream;
    }
    // Opens what is still missing and does nothing on later calls. A member is set after its
    // stream has opened, so a failed attempt leaves it empty.
    void openStreams() {
        if (m_extra && !m_alpha) m_alpha = opened(m_decompressor->getSoftMaskStream(), __LINE__);
        if (!m_colour) m_colour = opened(m_decompressor->getDecodedStream(), __LINE__);
    }
    static void skipBytes(IInputStream& stream, uint64_t n) {
        while (n > 0) {
            // Moves in steps of at most 1 GiB: 2.5 GiB takes steps of 1, 1 and 0.5. A step that
            // falls short raises KPL_ERR_IO, which skipScanLines absorbs.
            const int64_t step = int64_t(std::min<uint64_t>(n, 0x40000000));
            if (stream.skip(step) != step) pdfFail(KPL_ERR_IO, __LINE__);
            n -= uint64_t(step);
        }
    }
    // Reads up to n bytes; false when fewer came and the stream is at its end.
    static bool readRowOf(IInputStream& stream, uint8_t* into, uint32_t n) {
        // The stream may hand out a row in pieces, so reading goes on until n bytes are there or a
        // read gives nothing.
        uint32_t got = 0;
        while (got < n) {
            const int32_t r = stream.read(into + got, n - got);
            if (r <= 0) break;
            got += uint32_t(r);
        }
        return got == n || !stream.atEnd();
    }

    // A row the data never gave: the last one that came again (zeros before
    // any), so that a renderer which leaves such rows unpainted shows no band
    // of zeros along the edge of what it paints.
    void fillMissingRow(uint8_t* buffer) {
        // m_lastRow holds m_rowBytes bytes whenever m_haveLastRow is set. Rows with alpha are not
        // kept there and come out as zeros.
        if (m_haveLastRow && !m_extra) std::memcpy(buffer, m_lastRow.data(), m_rowBytes);
        else std::memset(buffer, 0, m_rowBytes);
    }

    // Order matters: the buffer is checked before it can be filled, and m_failed before the
    // streams are touched again.
    void readRow(uint8_t* buffer, uint64_t size) {
        if (!buffer) pdfFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (!m_decompressor) pdfFail(KPL_ERR_INVALID_IMAGE, __LINE__, "PDF image frame has missing decompressor");
        if (m_rowBytes == 0) pdfFail(KPL_ERR_INVALID_IMAGE, __LINE__, "PDF image frame has zero width");
        Pack::checkRowBuffer(buffer, size, m_rowBytes, kPlace, __LINE__);
        if (m_failed) pdfFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        openStreams();
        // Counted before the read, so filled rows count like real ones: a frame 10 rows high gives
        // 10 rows however few the data hold, and the 11th call raises.
        if (++m_delivered > m_record.height) pdfFail(KPL_ERR_UNDEFINED, __LINE__);
        if (!m_extra) {
            if (!readRowOf(*m_colour, buffer, m_rowBytes)) {
                fillMissingRow(buffer);
                return;
            }
            // Kept for fillMissingRow. A short row returns above and so does not replace the last
            // whole one.
            m_lastRow.resize(m_rowBytes);
            std::memcpy(m_lastRow.data(), buffer, m_rowBytes);
            m_haveLastRow = true;
            return;
        }
        // Neither size exceeds m_rowBytes, which init has checked, so narrowing to 32 bits loses
        // nothing.
        const uint32_t colourBytes = uint32_t(imageScanLineSize(m_record.width, m_components, m_depth));
        const uint32_t alphaBytes = uint32_t(imageScanLineSize(m_record.width, 1, m_depth));
        m_colourRow.resize(colourBytes);
        m_alphaRow.resize(alphaBytes);
        // If either part is missing the whole row becomes zero, so colour without its alpha is not
        // shown. When the colour falls short, the alpha is not read.
        if (!readRowOf(*m_colour, m_colourRow.data(), colourBytes) ||
            !readRowOf(*m_alpha, m_alphaRow.data(), alphaBytes)) {
            std::memset(buffer, 0, m_rowBytes);
            return;
        }
        // The weaving below copies whole bytes per sample, so other depths are refused.
        if (m_depth != 8 && m_depth != 16) pdfFail(KPL_ERR_IMAGE_DECODE, __LINE__);
        const uint32_t bytes = m_depth / 8;
        const uint8_t* c = m_colourRow.data();
        const uint8_t* a = m_alphaRow.data();
        uint8_t* out = buffer;
        // For 16-bit RGB, 6 colour bytes and then 2 alpha bytes are written per pixel, 8 in all.
        // Over the width this fills exactly m_rowBytes.
        for (uint32_t x = 0; x < m_record.width; ++x) {
            std::memcpy(out, c, size_t(m_components) * bytes);
            out += m_components * bytes;
            c += m_components * bytes;
            std::memcpy(out, a, bytes);
            out += bytes;
            a += bytes;
        }
    }

    IDOMPDFImage::Data m_record;
    shared_ptr<TulnOrvo::IPDFImageDecompressor> m_decompressor;
    // Empty until openStreams has opened them; m_alpha stays empty for an image without alpha.
    shared_ptr<IInputStream> m_colour, m_alpha;
    shared_ptr<IDOMColorSpace> m_space;
    uint32_t m_rowBytes = 0;
    uint32_t m_components = 0;
    uint8_t m_depth = 0;
    // Rows handed out or skipped, filled ones included.
    uint32_t m_delivered = 0;
    int32_t m_extra = 0;
    bool m_failed = false;
    CKPLBuffer m_colourRow, m_alphaRow, m_lastRow;
    bool m_haveLastRow = false;
};

// Holds the record and builds the chain of frames: the reader over the root's decompressor, then
// the colour key filter, then the Decode filter, the last two when the record asks for them.
class CPDFImageDecoderImpl : public IImageDecoder {
public:
    CClassID getClassID() const override { return CClassID(0xf072e732, 0xac5f4bac, 0xa0fef491, 0xfb1e1fb2); }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    bool init(const CClassParams& params) override {
        const auto* p = dynamic_cast<const CPDFImageDecoderClassParams*>(&params);
        // The stream must be present, though the frames take their data from the decompressor the
        // root gives for the record.
        if (!p || !p->root || !p->stream || !p->properties) return false;
        m_root = p->root;
        m_stream = p->stream;
        m_record = p->record;
        m_properties = p->properties;
        return true;
    }
    uint32_t getNumFrames() const override { return 1; }
    // With record(), lets pdfImageDecodedRows ask the same root for the decompressor of the same
    // record.
    IKPLClassFactory* root() const { return m_root; }
    const IDOMPDFImage::Data& record() const { return m_record; }
    void getFrame(shared_ptr<IImageFrame>& out, uint32_t index) override {
        if (index != 0) pdfFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        auto* services = dynamic_cast<TulnOrvo::IImageCacheProvider*>(m_root);
        if (!services || !m_stream || !m_properties)
            pdfFail(KPL_ERR_INVALID_IMAGE, __LINE__, "PDF image has invalid state");
        CPDFImageFrameReaderClassParams record;
        record.record = m_record;
        record.decompressor = services->getPDFImageDecompressor(m_record);
        shared_ptr<CPDFImageFrameReader> reader = makeObject<CPDFImageFrameReader>();
        // A missing decompressor is caught here too, since the reader's init refuses it.
        if (!reader->init(record)) pdfFail(KPL_ERR_UNDEFINED, __LINE__);
        shared_ptr<IImageFrame> frame = reader;
        // The colour key sees the samples as decoded, before the Decode array.
        if (!m_record.colorKeyMask.empty())
            frame = IDOMImageColorKeyFilter::create(m_root, m_record.colorKeyMask)->createFrame(m_root, frame);
        // A JPX image's Decode holds for the space its data give when it has a pair for each component.
        const bool jpx = !m_record.filterTypes.empty() && m_record.filterTypes.back() == eDITJPX;
        // For JPX the number of components is known from the frame, not the record. With 3
        // components the Decode array needs 6 entries; with 8 it is left out. For other filters a
        // Decode array that is not empty is applied without this test.
        shared_ptr<IDOMColorSpace> space = jpx && !m_record.decode.empty() ? frame->getColorSpace() : nullptr;
        if (!m_record.decode.empty() && (!jpx || (space && m_record.decode.size() == 2 * size_t(space->getNumComponents()))))
            frame = IDOMImageDecodeFilter::create(m_root, m_record.decode)->createFrame(m_root, frame);
        // Set last, so an error on the way leaves the caller's reference as it was.
        out = frame;
    }

private:
    IKPLClassFactory* m_root = nullptr;
    shared_ptr<IInputStream> m_stream;
    IDOMPDFImage::Data m_record;
    shared_ptr<IDOMImageProperties> m_properties;
};

}  // namespace

void CPDFImageDecoder::create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory,
                              const shared_ptr<IInputStream>& stream, const IDOMPDFImage::Data& record,
                              const shared_ptr<IDOMImageProperties>& properties) {
    // Refused at once, because getFrame needs this interface of the factory to find a
    // decompressor.
    if (!dynamic_cast<TulnOrvo::IImageCacheProvider*>(factory)) pdfFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    CPDFImageDecoderClassParams params;
    params.root = factory;
    params.stream = stream;
    params.record = record;
    params.properties = properties;
    Pack::createObject<CPDFImageDecoderImpl>(out, params, KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
}

// Finds the PDF image under the given one, asks its decompressor how many rows the data give, and
// reports a shortfall. Where no such count can be had, the full height is returned, as if the data
// were complete.
uint32_t pdfImageDecodedRows(IKPLClassFactory* factory, const shared_ptr<IDOMImage>& image) {
    if (!factory || !image) pdfFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint32_t height = image->getImageFrame(factory)->getHeight();
    // Down through filters that keep the rows, to the PDF image.
    shared_ptr<IDOMImage> at = image;
    // An image that is neither PDF nor filtered empties `at` and ends the walk. The limit of 32
    // levels also ends it for a chain that goes on and on.
    for (int depth = 0; depth < 32 && at && !objectCast<IDOMPDFImage>(at); ++depth) {
        shared_ptr<IDOMFilteredImage> filtered = objectCast<IDOMFilteredImage>(at);
        at = filtered ? filtered->getSourceImage() : nullptr;
    }
    shared_ptr<IDOMPDFImage> pdf = objectCast<IDOMPDFImage>(at);
    // A different height means a filter on the way changed the rows, so a count of the PDF image's
    // rows would not fit the outer image.
    if (!pdf || pdf->getImageFrame(factory)->getHeight() != height) return height;
    shared_ptr<IDOMImageProperties> properties = pdf->getImageProperties();
    shared_ptr<IImageDecoder> decoder = pdf->getImageDecoder(factory, properties);
    // A decoder of another class has no record to look up, so the full height is returned below.
    auto* own = dynamic_cast<CPDFImageDecoderImpl*>(decoder.get());
    auto* services = own ? dynamic_cast<TulnOrvo::IImageCacheProvider*>(own->root()) : nullptr;
    if (!services) return height;
    shared_ptr<TulnOrvo::IPDFImageDecompressor> decompressor = services->getPDFImageDecompressor(own->record());
    if (!decompressor) return height;
    int32_t number = 0, generation = 0;
    // The object number serves the messages alone. Without a positive one the image is called
    // inline; a missing generation counts as 0.
    const bool named = properties && properties->getInt(kplStr(u"XObjectNum"), number) && number > 0;
    if (named && !properties->getInt(kplStr(u"XObjectGen"), generation)) generation = 0;
    char name[48] = "An inline image";
    // The longest text, with a 10-digit number and an 11-character generation, takes 30 characters
    // and fits the array.
    if (named) std::snprintf(name, sizeof name, "Image %d %d R", number, generation);
    bool first = false;
    uint32_t rows = 0;
    try {
        // Capped at the height, so a caller can use the result as a row limit even when the data
        // hold more.
        rows = std::min(height, decompressor->getDecodedRowCount(first));
    } catch (const CKPLError& e) {
        // Data that cannot be decoded at all fail with their own code, the message naming the image.
        if (isPanic(e)) throw;
        // Works on a copy, so the error code is kept and parameter 0 alone changes: for object 12
        // it reads "Image 12 0 R: " followed by the text given.
        CKPLError failure(e);
        const KPLString given = e.getParameter(0);
        KPLString text = toKPLString(std::string(name) + (given.empty() ? ": its data cannot be decoded" : ": "));
        failure.setParameter(0, text + given);
        throw failure;
    }
    // The warning needs both a shortfall and `first`, which starts false and has to be set by
    // getDecodedRowCount.
    if (first && rows < height)
        reportWarning("KPL::pdfImageDecodedRows", "%s: its data decode to %u of its %u rows; the rest is not painted",
                      name, rows, height);
    return rows;
}

}  // namespace KPL
