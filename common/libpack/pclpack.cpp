// The PCL image decoder and its frame reader. Row counts, widths, run
// lengths, delta-row counts and offsets all come from the job: each is checked
// against the row, the seed row or the stream before it is used.
#include "pclpack.h"

#include <algorithm>
#include <cstring>

#include "domcolorspace.h"
#include "packcommon.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "common\\libpack\\pclpack";

[[noreturn]] void pclFail(int code, int line, const char* text = nullptr) { Pack::fail(code, kPlace, line, text); }

}  // namespace

// --- Decoder ---------------------------------------------------------------------------------

CClassID CPclImageDecoder::getClassID() const { return CClassID(0x4e17c7aa, 0x802d48b7, 0xa7365fa2, 0xa9af4ae6); }

// Keeps the record without judging it or opening the stream. A bad size, depth or compression
// shows up in getFrame, when the frame reader's own init looks at the values.
bool CPclImageDecoder::init(const CClassParams& params) {
    const auto* p = dynamic_cast<const CPclImageDecoderClassParams*>(&params);
    if (!p) return false;
    m_factory = p->factory;
    m_stream = p->stream;
    m_properties = p->properties;
    m_record = p->record;
    return true;
}

void CPclImageDecoder::create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory,
                              const shared_ptr<IInputStream>& stream, const IDOMPCLImage::Data& record,
                              const shared_ptr<IDOMImageProperties>& properties) {
    CPclImageDecoderClassParams params;
    params.factory = factory;
    params.stream = stream;
    params.properties = properties;
    params.record = record;
    Pack::createObject<CPclImageDecoder>(out, params, KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
}

// A call makes a fresh reader with its own row count, seed and carry, but the readers hold the
// same stream object, which they advance as they decode.
void CPclImageDecoder::getFrame(shared_ptr<IImageFrame>& out, uint32_t index) {
    if (index != 0) pclFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    CPclImageFrameReaderClassParams params;
    params.factory = m_factory;
    params.record = m_record;
    params.stream = m_stream;
    Pack::createObject<CPclImageFrameReader>(out, params, KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
}

// --- Frame reader ----------------------------------------------------------------------------

CClassID CPclImageFrameReader::getClassID() const {
    return CClassID(0xf34b3123, 0x694a49e9, 0x9d28c0b5, 0xf52405bb);
}

// Copies the record, then validates it, then works out the row size, and opens the stream last. A
// false from here becomes the KPL_ERR_IMAGE_DECODE that createObject raises for getFrame.
bool CPclImageFrameReader::init(const CClassParams& params) {
    try {
        const auto* p = dynamic_cast<const CPclImageFrameReaderClassParams*>(&params);
        if (!p) return false;
        const IDOMPCLImage::Data& r = p->record;
        m_factory = p->factory;
        m_stream = p->stream;
        m_width = r.width;
        m_height = r.height;
        m_bpc = r.bitsPerComponent;
        m_space = r.colorSpace;
        m_alignment = r.rowPadding;
        m_compression = r.compression;
        m_xres = m_yres = 96.0;
        m_rowsDelivered = 0;
        m_carryPos = 0;
        // The alignment must be known to be nonzero before the rounding below divides by it, and
        // m_space must be present before its components are asked for.
        if (m_width == 0 || m_height == 0 || m_alignment < 1 || m_alignment > 4 || !m_space || !m_stream) return false;
        m_components = m_space->getNumComponents();
        if (m_components == 0) return false;
        if (!(m_bpc == 1 || m_bpc == 2 || m_bpc == 4 || m_bpc == 8)) return false;
        if (!(m_compression == 0 || m_compression == 1 || m_compression == 3)) return false;
        // In 64 bits, and refused before anything is allocated when a row does not fit.
        const uint64_t packed = imageScanLineSize(m_width, m_components, m_bpc);
        const uint64_t a = m_alignment;
        // Rounds the packed row up to a multiple of the alignment: 10 bytes at alignment 4 give 13
        // - (13 % 4) = 12, while 12 bytes give 15 - 3 = 12 and stay as they are.
        const uint64_t size = (a + packed - 1) - ((a + packed - 1) % a);
        if (size == 0 || size > Pack::kMaxFilterRowUnits) return false;
        m_scanLine = uint32_t(size);
        // The seed row starts as zeros and is held only as far as rows have
        // written it: a header may claim rows of gigabytes.
        m_seed = CKPLBuffer();
        // Comes after the checks, so a refused record leaves the stream unopened.
        return m_stream->tryOpen();
    } catch (const IKPLError& e) {
        // Panic errors must reach the caller as they are; other SDK errors count as a record that
        // makes no frame.
        if (isPanic(e)) throw;
        return false;
    }
}

uint32_t CPclImageFrameReader::getWidth() const {
    if (m_width == 0) pclFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Image has zero width");
    return m_width;
}

uint32_t CPclImageFrameReader::getHeight() const {
    if (m_height == 0) pclFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Image has zero height");
    return m_height;
}

uint8_t CPclImageFrameReader::getBPC() const {
    if (m_bpc == 0) pclFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Image has zero bits per component");
    return m_bpc;
}

shared_ptr<IDOMColorSpace> CPclImageFrameReader::getColorSpace() const {
    if (!m_space) pclFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Missing image color space");
    return m_space;
}

uint32_t CPclImageFrameReader::getRawBytesPerRow() const {
    if (m_scanLine == 0) pclFail(KPL_ERR_IMAGE_DECODE, __LINE__);
    return m_scanLine;
}

// Replaces the whole seed, so it belongs before the first row of the band is read. A row shorter
// than the scan line is kept short here: decodeDeltaRow supplies the zeros for the part not held.
void CPclImageFrameReader::setSeedRow(const CKPLBuffer& row) {
    if (m_compression != 3) return;
    const uint32_t n = std::min(row.length(), m_scanLine);
    CKPLBuffer seed(n);
    if (n > 0) std::memcpy(seed.data(), row.data(), n);
    m_seed = std::move(seed);
}

// Loops because a read may give fewer bytes than asked. On false, the bytes that did come are
// already consumed from the stream.
bool CPclImageFrameReader::readFully(uint8_t* to, uint32_t n) {
    while (n > 0) {
        const int32_t got = m_stream->read(to, n);
        // A count above n would make the subtraction below wrap and send the pointer past the
        // buffer, so it is treated as a failed read.
        if (got <= 0 || uint32_t(got) > n) return false;
        to += got;
        n -= uint32_t(got);
    }
    return true;
}

// Checks the arguments and the height, then hands the row to the decoder for the compression. The
// buffer may be larger than the scan line; the bytes beyond m_scanLine are left alone.
void CPclImageFrameReader::readScanLine(uint8_t* buffer, uint64_t size) {
    if (!buffer) pclFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_stream) pclFail(KPL_ERR_IMAGE_DECODE, __LINE__);
    if (size < m_scanLine || m_scanLine == 0)
        pclFail(KPL_ERR_GENERAL, __LINE__, "Buffer passed to readScanLine is not large enough for the image data");
    if (m_rowsDelivered >= m_height) pclFail(KPL_ERR_IMAGE_DECODE, __LINE__);
    bool ok = false;
    switch (m_compression) {
        case 0: ok = decodePlain(buffer); break;
        case 1: ok = decodePackBits(buffer); break;
        case 3: ok = decodeDeltaRow(buffer); break;
        default: break;
    }
    if (!ok) pclFail(KPL_ERR_IMAGE_DECODE, __LINE__);
    // Counted after success, so a failed row does not use up one of the m_height rows.
    ++m_rowsDelivered;
}

bool CPclImageFrameReader::decodePlain(uint8_t* row) { return readFully(row, m_scanLine); }

// Runs may cross rows: the part of a run that does not fit waits in the carry.
bool CPclImageFrameReader::decodePackBits(uint8_t* row) {
    uint32_t pos = 0;
    while (pos < m_scanLine) {
        // Leftovers of the previous run go out before a new control byte is read, or the bytes
        // would come out of order. With a 10-byte scan line, 8 bytes done and a run of 5, the
        // whole run goes to the carry, 2 bytes finish this row and 3 open the next.
        if (m_carryPos < m_carry.length()) {
            const uint32_t n = std::min(m_carry.length() - m_carryPos, m_scanLine - pos);
            std::memcpy(row + pos, m_carry.data() + m_carryPos, n);
            m_carryPos += n;
            pos += n;
            continue;
        }
        const int control = m_stream->readByte();
        // The data ended inside the row, so the row fails.
        if (control < 0) return false;
        // 128 is a no-op in PackBits: it has no data bytes and the next control byte follows
        // directly.
        if (control == 128) continue;
        const uint32_t room = m_scanLine - pos;
        if (control < 128) {
            // Controls 0 to 127 announce 1 to 128 literal bytes.
            const uint32_t n = uint32_t(control) + 1;
            if (n <= room) {
                if (!readFully(row + pos, n)) return false;
                pos += n;
                continue;
            }
            // The carry has been drained by the time a control byte is read, so nothing is lost by
            // overwriting it. Position 0 makes the next pass of the loop deliver from its start.
            m_carry.resize(n);
            m_carryPos = 0;
            if (!readFully(m_carry.data(), n)) {
                m_carryPos = m_carry.length();  // nothing half-read is delivered later
                return false;
            }
            continue;
        }
        // Controls 129 to 255 repeat the next byte 128 down to 2 times: 255 gives 257 - 255 = 2.
        const uint32_t n = 257u - uint32_t(control);
        const int value = m_stream->readByte();
        if (value < 0) return false;
        if (n <= room) {
            std::memset(row + pos, value, n);
            pos += n;
            continue;
        }
        m_carry.resize(n);
        std::memset(m_carry.data(), value, n);
        m_carryPos = 0;
    }
    return true;
}

// Replacements land in the seed row; bytes past its end are dropped, a start
// past its end fails the row.
bool CPclImageFrameReader::decodeDeltaRow(uint8_t* row) {
    // A delta row is a two-byte length, low byte first, and that many bytes of commands: 0x05 0x01
    // means 261 bytes. A length of 0 changes nothing, so the row repeats the seed.
    uint8_t header[2];
    if (!readFully(header, 2)) return false;
    const uint32_t count = uint32_t(header[0]) | (uint32_t(header[1]) << 8);
    if (count > 0) {
        // The work buffer grows and is reused between rows, so just its first count bytes belong
        // to this row. The pointer is taken after the resize, which may move the data.
        if (m_work.length() < count) m_work.resize(count);
        const uint8_t* w = m_work.data();
        if (!readFully(m_work.data(), count)) return false;
        uint32_t i = 0;
        uint64_t current = 0;
        while (i < count) {
            const uint8_t command = w[i++];
            // The top three bits give 1 to 8 replacement bytes, the low five the offset. Command
            // 0x43 (010 00011) replaces 3 bytes after skipping 3.
            const uint32_t replace = uint32_t(command >> 5) + 1;
            uint64_t offset = command & 31u;
            if (offset == 31) {
                // An offset of 31 continues in the following bytes, and a byte of 255 says that
                // one more follows: 31, 255, 10 add up to 296. Running out of commands in the
                // middle fails the row.
                for (;;) {
                    if (i >= count) return false;
                    const uint8_t more = w[i++];
                    offset += more;
                    if (more < 255) break;
                }
            }
            // The offset counts from the byte after the previous replacement, or from the row's
            // start for the first command. A start equal to m_scanLine is accepted and writes
            // nothing.
            const uint64_t start = current + offset;
            if (start > m_scanLine) return false;
            if (count - i < replace) return false;
            const uint32_t fits = uint32_t(std::min<uint64_t>(replace, m_scanLine - start));
            if (fits > 0) {
                growSeed(uint32_t(start) + fits);
                std::memcpy(m_seed.data() + start, w + i, fits);
            }
            // Both positions move by the full replacement, dropped bytes included, so the next
            // command is found in the right place. In a 10-byte row, 5 bytes at 8 store 2 and
            // leave current at 13; another command would then start past the end and fail.
            i += replace;
            current = start + replace;
        }
    }
    // The seed now holds the new row and stays as the base of the next one. The caller gets a
    // copy, with zeros for the part the seed has not grown to.
    const uint32_t held = std::min(m_seed.length(), m_scanLine);
    if (held > 0) std::memcpy(row, m_seed.data(), held);
    std::memset(row + held, 0, m_scanLine - held);
    return true;
}

// The seed row held to at least `need` bytes (doubling, up to the row), the
// new part zero.
void CPclImageFrameReader::growSeed(uint32_t need) {
    const uint32_t have = m_seed.length();
    if (need <= have) return;
    // Doubling keeps a row of many small replacements from copying the seed for each of them. From
    // 100 bytes with 120 needed the size becomes 200, or 150 when that is the scan line. The
    // callers' need stays within m_scanLine, so the cap cannot cut it.
    const uint32_t size = uint32_t(std::min<uint64_t>(m_scanLine, std::max<uint64_t>(need, uint64_t(have) * 2)));
    CKPLBuffer grown(size);
    if (have > 0) std::memcpy(grown.data(), m_seed.data(), have);
    std::memset(grown.data() + have, 0, size - have);
    m_seed = std::move(grown);
}

void CPclImageFrameReader::skipScanLines(uint32_t count) {
    // The sum is made in 64 bits so that a huge count cannot wrap, and a skip past the height is
    // refused before the stream moves.
    if (!m_stream || uint64_t(m_rowsDelivered) + count > m_height) pclFail(KPL_ERR_IMAGE_DECODE, __LINE__);
    if (count == 0) return;
    // Compressed rows have no fixed size in the stream, and later rows depend on the carry or the
    // seed, so skipped rows are really decoded. readScanLine counts them itself, hence the return
    // before the addition below.
    if (m_compression == 1 || m_compression == 3) {
        CKPLBuffer scratch(m_scanLine);
        for (uint32_t i = 0; i < count; ++i) readScanLine(scratch.data(), scratch.length());
        return;
    }
    const int64_t bytes = int64_t(count) * int64_t(m_scanLine);
    if (m_stream->skip(bytes) != bytes) pclFail(KPL_ERR_IMAGE_DECODE, __LINE__);
    m_rowsDelivered += count;
}

}  // namespace KPL
