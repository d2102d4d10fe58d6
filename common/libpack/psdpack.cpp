/*
 * Reads version 1 PSD documents and delivers the merged image or one layer as interleaved rows of
 * 8-bit samples. readPSDDocument walks the sections once and records only offsets, lengths and
 * layer records; the decoder keeps that result and serves later reads through readAt. The frame
 * reader does all pixel work in init: build picks the colour space, gathers one plane source per
 * component, decodes each plane and interleaves it into one buffer, from which readScanLine copies
 * rows. Layer index 0 means the merged image and n means the nth layer record. A damaged document
 * does not fail the decoder's init, it makes its frames fail.
 */
#include "psdpack.h"

#include <zlib.h>

#include <cmath>
#include <cstring>

#include "domclassids.h"
#include "domfunction.h"
#include "domresources.h"
#include "kplvector.h"
#include "packcolour.h"

namespace KPL {

namespace {
constexpr const char* kPlace = "common\\libpack\\psdpack";
// The most one plane, or the interleaved image, may take.
constexpr uint64_t kMaxPlane = uint64_t(1) << 30;
// Bounds the header's channel count and each layer record's, so a damaged 16-bit count cannot size
// a large list.
constexpr uint16_t kMaxChannels = 56;
// The longest colour-mode data an Indexed document's table is made from.
constexpr uint64_t kMaxPaletteBytes = 3 * 65536;
// Deflate expands at most about 1032 times: a larger plane cannot come from the data.
constexpr uint64_t kMaxInflateRatio = 1100;

// The caller passes its own __LINE__, so the error names the check that failed and not this
// helper. Being noreturn, it can end a branch without a return.
[[noreturn]] void fail(int code, int line) { Pack::fail(code, kPlace, line); }
[[noreturn]] void undecodable(int line) { Pack::fail(KPL_ERR_IMAGE_DECODE, kPlace, line); }

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// The casts come before the shifts: a byte of 0x80 or more, promoted to int and shifted by 24,
// would not fit a signed int.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Sequential big-endian reading of a stream section, bounded by its end.
class CSectionReader {
public:
    // Holds its own position and sets the stream's before each read, so several readers over one
    // stream, as r, res and lm in readPSDDocument, can take turns. The stream pointer is kept by
    // reference and must outlive the reader.
    CSectionReader(const shared_ptr<IRAInputStream>& stream, uint64_t start, uint64_t end)
        : m_stream(stream), m_pos(start), m_end(end) {}
    uint64_t pos() const { return m_pos; }
    uint64_t left() const { return m_end > m_pos ? m_end - m_pos : 0; }
    // The position moves only after a complete read, so a failed call leaves it where it was.
    // Asking for 0 bytes succeeds without touching the stream.
    bool bytes(void* out, uint64_t n) {
        if (n > left() || n > 0x7FFFFFFF) return false;
        if (n == 0) return true;
        if (!m_stream->setPos(int64_t(m_pos)) || !m_stream->completeRead(out, uint32_t(n))) return false;
        m_pos += n;
        return true;
    }
    // Only moves the number; the stream is not touched until the next read sets its position.
    bool skip(uint64_t n) {
        if (n > left()) return false;
        m_pos += n;
        return true;
    }
    bool u8(uint8_t& v) { return bytes(&v, 1); }
    bool u16(uint16_t& v) {
        uint8_t b[2];
        if (!bytes(b, 2)) return false;
        v = be16(b);
        return true;
    }
    bool u32(uint32_t& v) {
        uint8_t b[4];
        if (!bytes(b, 4)) return false;
        v = be32(b);
        return true;
    }
    bool i32(int32_t& v) {
        uint32_t u;
        if (!u32(u)) return false;
        v = int32_t(u);
        return true;
    }

private:
    const shared_ptr<IRAInputStream>& m_stream;
    uint64_t m_pos;
    uint64_t m_end;
};

// The layer records and channel data of a layer info block [start, end).
bool readLayerInfo(const shared_ptr<IRAInputStream>& stream, uint64_t start, uint64_t end, CPSDDocument& doc) {
    // The reader covers only this block, so a damaged length inside it cannot lead into the next
    // section.
    CSectionReader r(stream, start, end);
    uint16_t rawCount;
    if (!r.u16(rawCount)) return false;
    // A negative count marks the first alpha channel as the merged transparency.
    const int32_t count = std::abs(int32_t(int16_t(rawCount)));
    // Each record takes at least 34 bytes: a count beyond the block is damage.
    if (uint64_t(count) * 34 > r.left()) return false;
    // The 34 bytes are a record without channels: 16 for the rectangle, 2 for the channel count, 4
    // for the signature, 8 skipped and 4 for the extra length. The list is local until the whole
    // block has been read, so a failure leaves no partial layers in doc.
    std::vector<CPSDLayer> layers(static_cast<size_t>(count));
    for (CPSDLayer& layer : layers) {
        uint16_t channels;
        if (!r.i32(layer.top) || !r.i32(layer.left) || !r.i32(layer.bottom) || !r.i32(layer.right) || !r.u16(channels))
            return false;
        if (channels > kMaxChannels) return false;
        layer.channels.resize(channels);
        for (CPSDChannel& c : layer.channels) {
            uint16_t type;
            uint32_t length;
            if (!r.u16(type) || !r.u32(length)) return false;
            // Read as signed: 0xFFFF becomes -1, the type build takes as transparency.
            c.type = int16_t(type);
            c.length = length;
        }
        uint8_t signature[4];
        uint32_t extra;
        // signature, blend key, opacity, clipping, flags, filler, then the extra data.
        if (!r.bytes(signature, 4) || std::memcmp(signature, "8BIM", 4) != 0 || !r.skip(8) || !r.u32(extra) ||
            !r.skip(extra))
            return false;
    }
    // Channel data follows in record order, each with its compression code.
    for (CPSDLayer& layer : layers) {
        for (CPSDChannel& c : layer.channels) {
            // The stored length includes the 2-byte compression code, so less than 2 is damage.
            if (c.length < 2 || c.length > r.left()) return false;
            if (!r.u16(c.compression)) return false;
            // From here offset and length describe the encoded data alone: a stored length of 1002
            // leaves 1000 bytes starting after the code.
            c.offset = r.pos();
            c.length -= 2;
            if (!r.skip(c.length)) return false;
        }
    }
    doc.layers = std::move(layers);
    doc.hasLayers = true;
    return true;
}

// PackBits rows into out (rowBytes each): false when a row's data ends early
// or overruns its row.
bool unpackBits(const uint8_t* in, uint64_t inLength, uint8_t* out, uint64_t outLength) {
    uint64_t i = 0, o = 0;
    while (i < inLength && o < outLength) {
        // The signed control byte selects the run: 2 copies the next 3 bytes, -3 (0xFD) repeats
        // the next byte 4 times, and -128 does nothing.
        const int8_t n = int8_t(in[i++]);
        if (n >= 0) {
            const uint64_t run = uint64_t(n) + 1;
            // Comparing with what is left, instead of adding to i and o, keeps the test free of
            // overflow. It must come before the copy, since the run length is file data.
            if (run > inLength - i || run > outLength - o) return false;
            std::memcpy(out + o, in + i, size_t(run));
            i += run;
            o += run;
        } else if (n != -128) {
            const uint64_t run = uint64_t(1 - n);
            if (i >= inLength || run > outLength - o) return false;
            std::memset(out + o, in[i++], size_t(run));
            o += run;
        }
    }
    // Input left over once the row is full is ignored; only a row not completely filled fails
    // here.
    return o == outLength;
}

// Inflates exactly the plane's bytes from zlib data.
bool inflatePlane(const uint8_t* in, uint64_t inLength, uint8_t* out, uint64_t outLength) {
    // Zeroed fields make zlib use its own allocator and start with no input.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(in);
    // zlib counts in 32 bits. Both lengths fit: readAt has refused an input above 0x7FFFFFFF
    // bytes, and decodePlane a plane above 1 GiB.
    z.avail_in = uInt(inLength);
    z.next_out = out;
    z.avail_out = uInt(outLength);
    int result = Z_OK;
    while (z.avail_out > 0 && result == Z_OK) result = inflate(&z, Z_NO_FLUSH);
    // Comes before the verdict, so zlib's state is freed on failure too.
    inflateEnd(&z);
    // Z_OK is accepted as well as Z_STREAM_END because the output can be full before zlib has
    // reached the end marker. Data that runs out early leaves avail_out above 0 and fails.
    return z.avail_out == 0 && (result == Z_OK || result == Z_STREAM_END);
}

// Undoes the horizontal prediction of a ZIP channel, row by row.
void unpredict(uint8_t* plane, uint64_t width, uint64_t height, uint32_t depth) {
    // Whole bytes per sample are assumed; decodePlane refuses a depth of 1 before calling this.
    const uint64_t rowBytes = width * (depth / 8);
    std::vector<uint8_t> row;
    for (uint64_t y = 0; y < height; ++y) {
        uint8_t* p = plane + y * rowBytes;
        if (depth == 8) {
            // Left to right, so that p[x - 1] is already the restored value. Sums wrap at 256: a
            // sample of 250 followed by a difference of 10 gives 4.
            for (uint64_t x = 1; x < width; ++x) p[x] = uint8_t(p[x] + p[x - 1]);
        } else if (depth == 16) {
            for (uint64_t x = 1; x < width; ++x) {
                // The sum is made on whole samples, so a carry out of the low byte reaches the
                // high one; adding byte by byte would lose it.
                const uint16_t v = uint16_t(be16(p + 2 * x) + be16(p + 2 * x - 2));
                p[2 * x] = uint8_t(v >> 8);
                p[2 * x + 1] = uint8_t(v);
            }
        } else {
            // 32 bits: the row's bytes are differences, stored as four byte
            // planes (all first bytes, then all second bytes...).
            for (uint64_t x = 1; x < rowBytes; ++x) p[x] = uint8_t(p[x] + p[x - 1]);
            // The copy is needed because regrouping in place would overwrite bytes still to be
            // read. With a width of 2, byte 1 of sample 1 comes from row[3] and goes to p[5].
            row.assign(p, p + rowBytes);
            for (uint64_t x = 0; x < width; ++x)
                for (uint32_t b = 0; b < 4; ++b) p[4 * x + b] = row[b * width + x];
        }
    }
}

}  // namespace

// Reads structure only, no pixels. On false, doc may be partly filled, so the caller should
// discard it, as CPSDImageDecoder::init does by parsing into a local.
bool readPSDDocument(const shared_ptr<IRAInputStream>& stream, CPSDDocument& doc) {
    if (!stream) return false;
    const int64_t fileLength = stream->getLength();
    if (fileLength <= 0) return false;
    const uint64_t size = uint64_t(fileLength);
    CSectionReader r(stream, 0, size);
    uint8_t header[26];
    if (!r.bytes(header, sizeof header) || std::memcmp(header, "8BPS", 4) != 0) return false;
    if (be16(header + 4) != 1) return false;  // version 2 large documents are not read
    doc.channels = be16(header + 12);
    doc.height = be32(header + 14);
    doc.width = be32(header + 18);
    doc.depth = be16(header + 22);
    doc.mode = be16(header + 24);
    // With sides up to 30000 a plane of 32-bit samples would take 3,600,000,000 bytes, so later
    // size arithmetic is done in 64 bits.
    if (doc.channels < 1 || doc.channels > kMaxChannels || doc.width < 1 || doc.height < 1 || doc.width > 30000 ||
        doc.height > 30000)
        return false;
    if (doc.depth != 1 && doc.depth != 8 && doc.depth != 16 && doc.depth != 32) return false;

    uint32_t length;
    if (!r.u32(length)) return false;
    // Only the place is kept; makeColorSpace reads the palette from it for Indexed documents.
    doc.modeDataOffset = r.pos();
    doc.modeDataLength = length;
    if (!r.skip(length)) return false;

    if (!r.u32(length)) return false;
    {
        // The end is not yet checked at this point; the skip on the next line refuses a length
        // beyond the file before res reads anything.
        CSectionReader res(stream, r.pos(), r.pos() + length);
        if (!r.skip(length)) return false;
        // 12 bytes is the smallest resource: signature 4, id 2, an empty name with its padding 2,
        // data length 4. A shorter remainder is ignored.
        while (res.left() >= 12) {
            uint8_t signature[4];
            uint16_t id;
            uint8_t nameLength;
            uint32_t dataLength;
            // The padding rule in numbers: a name length of 0 skips 1 byte and one of 3 skips 3,
            // so length byte and name take 2 and 4 bytes.
            if (!res.bytes(signature, 4) || !res.u16(id) || !res.u8(nameLength)) return false;
            // The Pascal name with its length byte is padded to an even size.
            if (!res.skip(nameLength + ((nameLength + 1) & 1)) || !res.u32(dataLength)) return false;
            if (dataLength > res.left()) return false;
            // Resource 1039 holds the ICC profile. If it occurs twice, the later one replaces the
            // earlier.
            if (id == 1039 && std::memcmp(signature, "8BIM", 4) == 0) {
                doc.profileOffset = res.pos();
                doc.profileLength = dataLength;
            }
            // Odd-sized data is followed by a padding byte, which may be absent at the very end of
            // the section; the minimum keeps that from being an error.
            if (!res.skip(dataLength) || !res.skip(std::min<uint64_t>(dataLength & 1, res.left()))) return false;
        }
    }

    if (!r.u32(length)) return false;
    {
        const uint64_t sectionEnd = r.pos() + length;
        if (length > r.left()) return false;
        if (length >= 4) {
            CSectionReader lm(stream, r.pos(), sectionEnd);
            uint32_t infoLength;
            if (!lm.u32(infoLength) || infoLength > lm.left()) return false;
            const uint64_t infoStart = lm.pos();
            // A block too short for the layer count means no layers, not damage. A longer one that
            // cannot be read refuses the whole document.
            if (infoLength >= 2 && !readLayerInfo(stream, infoStart, infoStart + infoLength, doc)) return false;
            // readLayerInfo used its own reader, so lm still stands at the block's start and has
            // to be moved past it.
            lm.skip(infoLength);
            // 16- and 32-bit documents may keep their layers in additional
            // information after the global layer mask.
            uint32_t maskLength;
            if (!doc.hasLayers && lm.u32(maskLength) && lm.skip(maskLength)) {
                while (lm.left() >= 12) {
                    uint8_t signature[4], key[4];
                    uint32_t blockLength;
                    if (!lm.bytes(signature, 4) || !lm.bytes(key, 4) || !lm.u32(blockLength)) break;
                    // An unknown signature or an impossible length only ends the search, and the
                    // document stays readable. Damage inside a layer block that was found refuses
                    // it.
                    if (std::memcmp(signature, "8BIM", 4) != 0 && std::memcmp(signature, "8B64", 4) != 0) break;
                    if (blockLength > lm.left()) break;
                    if (std::memcmp(key, "Lr16", 4) == 0 || std::memcmp(key, "Lr32", 4) == 0) {
                        if (!readLayerInfo(stream, lm.pos(), lm.pos() + blockLength, doc)) return false;
                        break;
                    }
                    lm.skip(blockLength);
                    // Blocks are padded to a multiple of 4: a length of 10 skips 2 more bytes, and
                    // the outer % 4 makes a length of 12 skip 0 instead of 4.
                    lm.skip(std::min<uint64_t>((4 - blockLength % 4) % 4, lm.left()));
                }
            }
        }
        r.skip(length);
    }

    uint16_t compression;
    // A document that ends before the merged image is still accepted: its layers can be read, and
    // build reports an error only when index 0 is asked for.
    if (r.u16(compression)) {
        doc.hasMerged = true;
        doc.mergedCompression = compression;
        doc.mergedOffset = r.pos();
        // The merged image has no length field, so it is taken to reach to the end of the file.
        doc.mergedLength = r.left();
    }
    return true;
}

// --- Decoder ---------------------------------------------------------------------

void CPSDImageDecoder::create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory,
                              const shared_ptr<IInputStream>& stream, int16_t layerIndex) {
    CPSDImageDecoderClassParams record;
    record.stream = stream;
    record.factory = factory;
    record.layerIndex = layerIndex;
    Pack::createObject<CPSDImageDecoder>(out, record, KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
}

CPSDImageDecoder::~CPSDImageDecoder() {
    Pack::closeQuietly(m_stream);
}

// Returns true even when the document cannot be read; m_hasDocument then stays false. False is
// returned only for a wrong record type or a second call after a stream was set.
bool CPSDImageDecoder::init(const CClassParams& record) {
    const auto* p = dynamic_cast<const CPSDImageDecoderClassParams*>(&record);
    if (!p || m_stream) return false;
    m_factory = p->factory;
    m_stream = p->stream;
    m_layerIndex = p->layerIndex;
    if (!m_stream) return true;  // no document: frames fail
    try {
        m_stream->tryOpen();
        m_raStream = objectCast<IRAInputStream>(m_stream);
        // Parsed into a local and moved only on success, so a failed parse leaves nothing half
        // filled in m_document.
        CPSDDocument document;
        if (m_raStream && m_raStream->isOpen() && readPSDDocument(m_raStream, document)) {
            m_document = std::move(document);
            m_hasDocument = true;
        }
    } catch (const IKPLError& e) {
        // Panics go on to the caller; other library errors only mean that there is no document.
        if (isPanic(e)) throw;
        m_hasDocument = false;
    }
    return true;
}

bool CPSDImageDecoder::readAt(uint64_t offset, void* buffer, uint64_t length) {
    if (!m_raStream || length > 0x7FFFFFFF) return false;
    const int64_t size = m_raStream->getLength();
    // The offset is checked first, so that the subtraction cannot wrap.
    if (size < 0 || offset > uint64_t(size) || length > uint64_t(size) - offset) return false;
    if (length == 0) return true;
    return m_raStream->setPos(int64_t(offset)) && m_raStream->completeRead(buffer, uint32_t(length));
}

// The frame index is ignored because the layer was chosen when the decoder was created. Each call
// makes a new reader, which decodes the image again and starts at row 0.
void CPSDImageDecoder::getFrame(shared_ptr<IImageFrame>& out, uint32_t) {
    CPSDImageFrameReaderClassParams record;
    record.factory = m_factory;
    record.decoder = shared_ptr<CPSDImageDecoder>(this);
    Pack::createObject<CPSDImageFrameReader>(out, record, KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
}

// --- Frame reader ----------------------------------------------------------------

namespace {

// A plane to deliver: where its data is and its size in samples.
struct CPlaneSource {
    uint16_t compression = 0;
    // For a layer's RLE channel this range starts with the channel's own row table; for a merged
    // RLE plane it covers the packed rows only, and rowCounts is filled instead.
    uint64_t offset = 0, length = 0;  // the encoded data
    uint64_t width = 0, height = 0;
    // Merged RLE planes: the byte counts of their rows, read from the shared table.
    std::vector<uint16_t> rowCounts;
};

// Decodes one plane of depth bits per sample into out, after checking that
// the data that encodes it is in the file.
void decodePlane(CPSDImageDecoder& decoder, const CPlaneSource& src, uint32_t depth, std::vector<uint8_t>& out) {
    // Rows are rounded up to whole bytes: 100 samples of 16 bits take 200 bytes.
    const uint64_t rowBytes = (src.width * depth + 7) / 8;
    const uint64_t planeBytes = rowBytes * src.height;
    if (planeBytes == 0 || planeBytes > kMaxPlane) undecodable(__LINE__);
    switch (src.compression) {
        case 0: {
            // Checked before the buffer is sized, so a false size costs no memory. Data beyond the
            // plane is ignored.
            if (src.length < planeBytes) undecodable(__LINE__);
            out.resize(size_t(planeBytes));
            if (!decoder.readAt(src.offset, out.data(), planeBytes)) undecodable(__LINE__);
            return;
        }
        case 1: {
            // Each row's byte count, from the channel's own table or the merged one.
            std::vector<uint16_t> counts = src.rowCounts;
            uint64_t data = src.offset;
            uint64_t available = src.length;
            // An empty list marks a layer channel, whose table of 2 bytes per row stands in front
            // of its packed rows.
            if (counts.empty()) {
                const uint64_t table = src.height * 2;
                if (table > src.length) undecodable(__LINE__);
                std::vector<uint8_t> raw(static_cast<size_t>(table));
                if (!decoder.readAt(src.offset, raw.data(), table)) undecodable(__LINE__);
                counts.resize(size_t(src.height));
                for (uint64_t y = 0; y < src.height; ++y) counts[y] = be16(raw.data() + 2 * y);
                data += table;
                available -= table;
            }
            uint64_t total = 0;
            for (uint16_t c : counts) total += c;
            // The counts come from the file; their sum must fit in what follows the table before a
            // buffer is made from it.
            if (total > available) undecodable(__LINE__);
            std::vector<uint8_t> encoded(static_cast<size_t>(total));
            if (!decoder.readAt(data, encoded.data(), total)) undecodable(__LINE__);
            out.assign(size_t(planeBytes), 0);
            uint64_t at = 0;
            for (uint64_t y = 0; y < src.height; ++y) {
                // Each row is unpacked on its own from exactly its counted bytes, so a run cannot
                // cross into the next row.
                if (!unpackBits(encoded.data() + at, counts[y], out.data() + y * rowBytes, rowBytes))
                    undecodable(__LINE__);
                at += counts[y];
            }
            return;
        }
        case 2:
        case 3: {
            // A plane of 1,100,000 bytes needs at least 1000 encoded ones. This refuses a tiny
            // input with a huge claimed size before either buffer is allocated.
            if (src.length == 0 || planeBytes / kMaxInflateRatio > src.length) undecodable(__LINE__);
            std::vector<uint8_t> encoded(static_cast<size_t>(src.length));
            if (!decoder.readAt(src.offset, encoded.data(), src.length)) undecodable(__LINE__);
            out.resize(size_t(planeBytes));
            if (!inflatePlane(encoded.data(), src.length, out.data(), planeBytes)) undecodable(__LINE__);
            // Codes 2 and 3 are both zlib data; only 3 stores differences that have to be undone.
            if (src.compression == 3) {
                if (depth == 1) undecodable(__LINE__);
                unpredict(out.data(), src.width, src.height, depth);
            }
            return;
        }
        default: undecodable(__LINE__);
    }
}

}  // namespace

// The whole frame is decoded here, so damaged pixels make the creation fail and not a later
// readScanLine. Library errors other than panics, and a failed allocation, become false.
bool CPSDImageFrameReader::init(const CClassParams& record) {
    const auto* p = dynamic_cast<const CPSDImageFrameReaderClassParams*>(&record);
    if (!p || !p->decoder || m_decoder) return false;
    m_decoder = p->decoder;
    m_factory = p->factory;
    try {
        build();
        return !m_pixels.empty();
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void CPSDImageFrameReader::makeColorSpace() {
    // build has already checked that the document exists.
    const CPSDDocument& doc = *m_decoder->document();
    bool indexed = false;
    switch (doc.mode) {
        case 1: m_space = IDOMColorSpaceDeviceGray::create(m_factory); break;
        case 2: {
            if (doc.modeDataLength < 768) fail(KPL_ERR_VECTOR_ACCESS, __LINE__);
            // The table is as long as the colour-mode data (its bytes past the
            // first 768 stay 0); indices of 8-bit samples reach 256 entries,
            // so a table far longer would only cost memory.
            if (doc.modeDataLength > kMaxPaletteBytes) undecodable(__LINE__);
            uint8_t palette[768];
            if (!m_decoder->readAt(doc.modeDataOffset, palette, sizeof palette)) fail(KPL_ERR_VECTOR_ACCESS, __LINE__);
            CKPLVector<uint8_t> table;
            table.resize(uint32_t(doc.modeDataLength));
            // The file keeps the palette as 256 reds, 256 greens, then 256 blues, while the table
            // wants triples: entry 5 takes palette[5], [261] and [517] into table[15] to [17].
            for (uint32_t i = 0; i < 256; ++i) {
                table[3 * i] = palette[i];
                table[3 * i + 1] = palette[256 + i];
                table[3 * i + 2] = palette[512 + i];
            }
            m_space = IDOMColorSpaceIndexed::createFromTable(m_factory, IDOMColorSpaceDeviceRGB::create(m_factory), table);
            indexed = true;
            break;
        }
        case 3: m_space = IDOMColorSpaceDeviceRGB::create(m_factory); break;
        case 4:
            m_space = IDOMColorSpaceDeviceCMYK::create(m_factory);
            // Makes build complement the colour samples.
            m_cmyk = true;
            break;
        case 9:
            m_space = IDOMColorSpaceLAB::create(m_factory, 0.9642f, 1.0f, 0.8249f, 0, 0, 0, -100, 100, -100, 100);
            break;
        default: fail(KPL_ERR_UNSUPPORTED, __LINE__);  // Bitmap, Multichannel, Duotone and others
    }
    if (!m_space) undecodable(__LINE__);
    if (doc.profileLength == 0) return;
    // The size is passed on as a signed 32-bit number, so a longer profile would not fit.
    if (doc.profileLength > 0x7FFFFFFF) undecodable(__LINE__);
    std::vector<uint8_t> bytes(static_cast<size_t>(doc.profileLength));
    if (!m_decoder->readAt(doc.profileOffset, bytes.data(), bytes.size())) undecodable(__LINE__);
    shared_ptr<IInputStream> data =
        IInputStream::createFromMemory(m_factory, bytes.data(), int32_t(bytes.size()), true, true);
    // When no memory stream or profile object can be made, the space chosen from the mode stays in
    // use. A profile that exists but gives no ICC space refuses the frame.
    if (!data) return;
    shared_ptr<IDOMICCProfile> profile = IDOMICCProfile::create(m_factory, data, bytes.size(), KPLSysString());
    if (!profile) return;
    auto indexedSpace = dynamicCast<IDOMColorSpaceIndexed>(m_space);
    shared_ptr<IDOMColorSpace> alternate = indexed && indexedSpace ? indexedSpace->getBaseSpace() : m_space;
    shared_ptr<IDOMColorSpace> icc = IDOMColorSpaceICCBased::create(m_factory, profile, alternate);
    if (!icc) undecodable(__LINE__);
    // In an Indexed document the profile describes the palette's colours, not the indices, so it
    // wraps the base space and the lookup function is carried over.
    if (indexed && indexedSpace)
        m_space = IDOMColorSpaceIndexed::create(m_factory, icc, indexedSpace->getLookupFunction());
    else
        m_space = icc;
    if (!m_space) undecodable(__LINE__);
}

void CPSDImageFrameReader::build() {
    const CPSDDocument* document = m_decoder->document();
    if (!document) undecodable(__LINE__);
    const CPSDDocument& doc = *document;
    // 1 bit per channel is Bitmap's, which is not read.
    if (doc.depth == 1 || doc.mode == 0) fail(KPL_ERR_UNSUPPORTED, __LINE__);
    // Must come first: the space's component count decides how many planes are gathered below.
    makeColorSpace();
    const uint32_t components = m_space->getNumComponents();
    const int16_t layerIndex = m_decoder->getLayerIndex();

    std::vector<CPlaneSource> colour;
    CPlaneSource transparency;
    bool hasTransparency = false;
    if (layerIndex == 0) {
        if (!doc.hasMerged) fail(KPL_ERR_UNDEFINED, __LINE__);
        m_width = doc.width;
        m_height = doc.height;
        const uint64_t rowBytes = (uint64_t(doc.width) * doc.depth + 7) / 8;
        const uint64_t planeBytes = rowBytes * doc.height;
        const uint32_t mergedPlanes = doc.channels;
        std::vector<CPlaneSource> merged(mergedPlanes);
        if (doc.mergedCompression == 0) {
            for (uint32_t c = 0; c < mergedPlanes; ++c) {
                merged[c].compression = 0;
                merged[c].offset = doc.mergedOffset + c * planeBytes;
                // Clamped to 0 so that the difference cannot wrap; decodePlane then refuses the
                // short plane, but only if it is used.
                merged[c].length = doc.mergedLength > c * planeBytes ? doc.mergedLength - c * planeBytes : 0;
            }
        } else if (doc.mergedCompression == 1) {
            const uint64_t rows = uint64_t(mergedPlanes) * doc.height;
            const uint64_t table = rows * 2;
            if (table > doc.mergedLength) undecodable(__LINE__);
            std::vector<uint8_t> raw(static_cast<size_t>(table));
            if (!m_decoder->readAt(doc.mergedOffset, raw.data(), table)) undecodable(__LINE__);
            uint64_t at = doc.mergedOffset + table;
            const uint64_t end = doc.mergedOffset + doc.mergedLength;
            for (uint32_t c = 0; c < mergedPlanes; ++c) {
                merged[c].compression = 1;
                merged[c].rowCounts.resize(doc.height);
                uint64_t sum = 0;
                for (uint32_t y = 0; y < doc.height; ++y) {
                    // One table covers all planes, plane after plane: with 100 rows, row 5 of
                    // plane 1 is entry 105, at byte 210.
                    merged[c].rowCounts[y] = be16(raw.data() + 2 * (uint64_t(c) * doc.height + y));
                    sum += merged[c].rowCounts[y];
                }
                merged[c].offset = at;
                merged[c].length = sum;
                // Plane positions are not stored; each follows from the summed row counts of the
                // planes before it.
                at += sum;
                if (at > end) undecodable(__LINE__);
            }
        } else {
            undecodable(__LINE__);
        }
        for (CPlaneSource& p : merged) {
            p.width = doc.width;
            p.height = doc.height;
        }
        std::vector<CPlaneSource> candidates = merged;
        const CPSDLayer* first = doc.hasLayers && !doc.layers.empty() ? &doc.layers[0] : nullptr;
        auto layerPlane = [](const CPSDLayer& l, const CPSDChannel& c) {
            CPlaneSource p;
            p.compression = c.compression;
            p.offset = c.offset;
            p.length = c.length;
            p.width = l.width();
            p.height = l.height();
            return p;
        };
        if (first && components == 1 && mergedPlanes < first->channels.size()) {
            // Gray: each position's role comes from the first layer's channel types.
            for (size_t i = 0; i < first->channels.size(); ++i) {
                const int16_t type = first->channels[i].type;
                // Example with one merged plane and first-layer types -1, 0: position 0 is passed
                // over, and position 1, beyond the merged planes, is taken from the layer's own
                // channel.
                if (type < 0 || type > 3) continue;
                if (colour.size() < components)
                    colour.push_back(i < merged.size() ? merged[i] : layerPlane(*first, first->channels[i]));
            }
        } else {
            if (first && first->channels.size() > mergedPlanes)
                for (size_t i = mergedPlanes; i < first->channels.size(); ++i)
                    candidates.push_back(layerPlane(*first, first->channels[i]));
            // Planes are taken by position until each component has one, so an RGB document with 4
            // merged planes drops the fourth. The merged image therefore never gets an alpha
            // channel.
            for (const CPlaneSource& p : candidates)
                if (colour.size() < components) colour.push_back(p);
        }
    } else {
        if (!doc.hasLayers) fail(KPL_ERR_UNDEFINED, __LINE__);
        // Indices count from 1 here. The sign is tested before the cast, which would turn a
        // negative number into a huge one.
        if (layerIndex < 0 || uint32_t(layerIndex - 1) >= doc.layers.size()) fail(KPL_ERR_UNDEFINED, __LINE__);
        const CPSDLayer& layer = doc.layers[size_t(layerIndex - 1)];
        if (layer.width() == 0 || layer.height() == 0 || layer.width() > 0x7FFFFFFF || layer.height() > 0x7FFFFFFF)
            undecodable(__LINE__);
        m_width = uint32_t(layer.width());
        m_height = uint32_t(layer.height());
        for (const CPSDChannel& c : layer.channels) {
            CPlaneSource p;
            p.compression = c.compression;
            p.offset = c.offset;
            p.length = c.length;
            p.width = m_width;
            p.height = m_height;
            // Types 0 to 3 are colour, in the order of the record, and -1 is transparency;
            // channels of other types are left out.
            if (c.type >= 0 && c.type <= 3) {
                colour.push_back(p);
            } else if (c.type == -1) {
                transparency = p;
                hasTransparency = true;
            }
        }
        // A surplus colour plane serves as transparency, replacing one of type -1: a gray layer
        // with types 0 and 1 uses the second as alpha.
        if (colour.size() > components) {
            transparency = colour.back();
            hasTransparency = true;
            colour.resize(components);
        }
    }
    // Every colour component needs its plane, each of the frame's size.
    if (colour.size() < components) undecodable(__LINE__);
    std::vector<CPlaneSource> planes = colour;
    if (hasTransparency) planes.push_back(transparency);
    // The interleaving loop indexes every plane with the same sample number, so a plane of another
    // size would be read out of bounds.
    for (const CPlaneSource& p : planes)
        if (p.width != m_width || p.height != m_height) undecodable(__LINE__);
    // Five is four CMYK components plus transparency.
    if (planes.empty() || planes.size() > 5) undecodable(__LINE__);
    m_alpha = hasTransparency;

    const uint64_t samples = uint64_t(m_width) * m_height;
    const uint64_t total = samples * planes.size();
    // The first test caps the memory. The second keeps a row within 31 bits and, as the height is
    // below 2^31 too, rules out that the 64-bit product wrapped.
    if (total > kMaxPlane || uint64_t(m_width) * planes.size() > 0x7FFFFFFF) undecodable(__LINE__);
    std::vector<uint8_t> pixels(static_cast<size_t>(total));
    std::vector<uint8_t> plane;
    const size_t n = planes.size();
    for (size_t k = 0; k < n; ++k) {
        decodePlane(*m_decoder, planes[k], doc.depth, plane);
        // Transparency is the last plane and keeps its values; the CMYK planes before it are
        // inverted, so a stored 255 becomes 0.
        const bool complement = m_cmyk && !(m_alpha && k + 1 == n);
        for (uint64_t i = 0; i < samples; ++i) {
            uint8_t v;
            if (doc.depth == 8) {
                v = plane[i];
            } else if (doc.depth == 16) {
                // Samples are big-endian, so the byte at 2 * i is the high one: 0x80FF gives 0x80.
                v = plane[2 * i];
            } else {
                const uint32_t bits = be32(plane.data() + 4 * i);
                float f;
                std::memcpy(&f, &bits, 4);
                const float c = f > 1.0f ? 1.0f : (f > 0.0f ? f : 0.0f);  // NaN gives 0
                // Truncates instead of rounding: 0.5 gives 127.
                v = uint8_t(255.0f * c);
            }
            // Sample i of plane k lands at i * n + k: with 4 planes, sample 2 of plane 1 goes to
            // byte 9.
            pixels[i * n + k] = complement ? uint8_t(255 - v) : v;
        }
    }
    m_rowBytes = uint32_t(uint64_t(m_width) * n);
    // Stored only after every plane has been decoded, so m_pixels never holds a partial image.
    m_pixels = std::move(pixels);
    m_nextRow = 0;
}

void CPSDImageFrameReader::readScanLine(uint8_t* buffer, uint64_t size) {
    if (!buffer) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (m_nextRow >= m_height || m_pixels.empty()) fail(KPL_ERR_UNDEFINED, __LINE__);
    // A buffer shorter than the row gets the row's beginning, and bytes past the row in a longer
    // one are left untouched. The row counts as read in both cases.
    std::memcpy(buffer, m_pixels.data() + m_nextRow * m_rowBytes, size_t(std::min<uint64_t>(m_rowBytes, size)));
    ++m_nextRow;
}

// Rows are already decoded in memory, so skipping only moves the index that readScanLine compares
// with the height.
void CPSDImageFrameReader::skipScanLines(uint32_t count) { m_nextRow += count; }

}  // namespace KPL
