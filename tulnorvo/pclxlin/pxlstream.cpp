// The PCL XL byte reader (see pxlstream.h).
#include "pxlstream.h"

#include <cstring>

#include "kplerror.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {
// Delivers bytes and numbers from a pushback input and reports positions in terms of the whole
// job. One of the open calls binds the reader first; calls that touch the input check that
// binding. Numbers are assembled from read(), which also feeds the temporary copy if there is one,
// while skip() and unread() keep that copy in step themselves. getSubfile() depends on this, as it
// finds the start of the copy from the distance between the two positions. The functions at the
// end build on this layer for the header, point lists and seeking.
const char* const kPlace = "tulnorvo\\pclxlin\\pxlstream";
}  // namespace

#define PXL_RAISE(text) raise((text), __LINE__)

void CPxlStream::raise(const char* text, int line) const {
    KPL::CKPLError e(KPL::KPL_ERR_PCLXL, kPlace, line);
    e.setParameterUTF8(0, text);
    // The position of the report must not itself fail.
    const int64_t pos = m_input ? m_input->getPos() : -1;
    // getPosition would throw on an unbound reader and hide the text. A negative position goes out
    // without m_base, so it can't pass for a real offset.
    e.setParameterInt64(1, pos < 0 ? pos : pos + m_base);
    throw e;
}

void CPxlStream::open(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<KPL::IInputPushbackStream>& input,
                      bool littleEndian) {
    if (!root || !input) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    // Clears the copy writer, base and source of an earlier mode, which would otherwise change how
    // this one reads and reports. The arguments are checked before it, so a refused call leaves
    // the old binding alone.
    close();
    m_root = root;
    m_input = input;
    m_littleEndian = littleEndian;
}

void CPxlStream::openWithCopy(const KPL::shared_ptr<ITulnOrvo>& root,
                              const KPL::shared_ptr<KPL::IInputPushbackStream>& input, bool littleEndian,
                              const KPL::shared_ptr<KPL::IRAInputStream>& copyReader,
                              const KPL::shared_ptr<KPL::IRAOutputStream>& copyWriter) {
    if (!root || !input || !copyReader || !copyWriter) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    close();
    m_root = root;
    m_input = input;
    m_littleEndian = littleEndian;
    m_copyReader = copyReader;
    m_copyWriter = copyWriter;
}

void CPxlStream::openSubfile(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<KPL::IRAInputStream>& stream,
                             bool littleEndian, int64_t offset, int64_t length, int64_t base) {
    if (!root || !stream || offset < 0 || length <= 0) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    close();
    KPL::shared_ptr<KPL::IInputStream> sub = KPL::IInputStream::createSubfile(root.get(), stream, offset, length);
    KPL::shared_ptr<KPL::IInputPushbackStream> input = KPL::IInputPushbackStream::create(root.get(), sub, true);
    // The members are set only after this succeeds; a failure leaves the reader unbound, since
    // close() has already run.
    if (!input || !input->tryOpen()) KPL_THROW(KPL::KPL_ERR_IO, kPlace);
    m_root = root;
    m_input = input;
    m_littleEndian = littleEndian;
    // The job position of the stretch's first byte, independent of its place in the stream: with
    // base 1000 and offset 40, the byte at 40 is reported as position 1000.
    m_base = base;
    m_source = stream;
    m_sourceOffset = offset;
}

void CPxlStream::close() {
    m_root.reset();
    m_input.reset();
    m_copyWriter.reset();
    m_littleEndian = false;
    m_base = 0;
    m_source.reset();
    m_sourceView.reset();
    m_sourceOffset = 0;
}

void CPxlStream::checkBound() const {
    if (!m_root || !m_input) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
}

bool CPxlStream::atEnd() {
    checkBound();
    return m_input->atEnd();
}

int64_t CPxlStream::getPosition() const {
    checkBound();
    const int64_t pos = m_input->getPos();
    if (pos < 0) KPL_THROW(KPL::KPL_ERR_IO, kPlace);
    return pos + m_base;
}

KPL::shared_ptr<KPL::IInputPushbackStream> CPxlStream::getInputStream() const {
    checkBound();
    return m_input;
}

// The input may hand over less than asked, so the loop goes on until count is reached or a read
// gives 0, taken as the end. Each piece is copied as it arrives, so the copy also holds the bytes
// of a read that ends short.
int32_t CPxlStream::read(void* buffer, int32_t count) {
    checkBound();
    if (!buffer || count < 0) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    int32_t total = 0;
    while (total < count) {
        const int32_t n = m_input->read(out + total, uint32_t(count - total));
        if (n < 0) PXL_RAISE("Read error");
        if (n == 0) break;
        if (m_copyWriter && !m_copyWriter->completeWrite(out + total, uint32_t(n)))
            PXL_RAISE("Failed to write input stream to temp storage");
        total += n;
    }
    return total;
}

// For values of fixed size, where a short read can't be used: it becomes an error instead of a
// count.
void CPxlStream::readFixed(uint8_t* bytes, int32_t count) {
    if (read(bytes, count) != count) PXL_RAISE("Unexpected EOF");
}

uint8_t CPxlStream::readUByte() {
    uint8_t b = 0;
    readFixed(&b, 1);
    return b;
}

uint16_t CPxlStream::readUInt16() {
    uint8_t b[2];
    readFixed(b, 2);
    // Bytes 01 02 give 0x0201 (513) low byte first and 0x0102 (258) high byte first.
    return m_littleEndian ? uint16_t(b[0] | (b[1] << 8)) : uint16_t((b[0] << 8) | b[1]);
}

uint32_t CPxlStream::readUInt32() {
    uint8_t b[4];
    readFixed(b, 4);
    // Each byte is widened before its shift; as a plain int, a byte of 0x80 or more shifted by 24
    // would reach the sign bit.
    if (m_littleEndian) return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

float CPxlStream::readReal32() {
    const uint32_t bits = readUInt32();
    float v;
    // The bit pattern is taken over unchanged, after readUInt32 has settled the byte order.
    std::memcpy(&v, &bits, 4);
    return v;
}

// The 32-bit form follows the byte order set at the moment, so callers read the length before they
// switch to the data source's order.
uint32_t CPxlStream::readDataLength() {
    const uint8_t tag = readUByte();
    if (tag == 0xFB) return readUByte();
    if (tag == 0xFA) return readUInt32();
    PXL_RAISE("IllegalDataLength");
}

void CPxlStream::skip(uint32_t count) {
    checkBound();
    // Without a copy the input can pass over the bytes itself. With one they must be read and
    // written, or later offsets into the copy would be wrong.
    if (!m_copyWriter) {
        if (m_input->skip(int64_t(count)) != int64_t(count)) KPL_THROW(KPL::KPL_ERR_IO, kPlace);
        return;
    }
    uint8_t buffer[256];
    while (count > 0) {
        const uint32_t n = count < sizeof buffer ? count : uint32_t(sizeof buffer);
        if (!m_input->completeRead(buffer, n) || !m_copyWriter->completeWrite(buffer, n))
            KPL_THROW(KPL::KPL_ERR_IO, kPlace);
        count -= n;
    }
}

void CPxlStream::unread(const void* buffer, int32_t count) {
    checkBound();
    if (!buffer || count < 0) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    // A count of zero does nothing, but the buffer must still be non-null, as that is checked
    // first.
    if (count == 0) return;
    if (!m_input->unread(buffer, uint32_t(count))) KPL_THROW(KPL::KPL_ERR_IO, kPlace);
    // The copy takes the bytes again, once, when they are read again.
    if (m_copyWriter) {
        const int64_t pos = m_copyWriter->getPos();
        // Fails when more is pushed back than the copy has received.
        if (pos < count || !m_copyWriter->setPos(pos - count)) KPL_THROW(KPL::KPL_ERR_IO, kPlace);
    }
}

void CPxlStream::unreadByte(uint8_t byte) { unread(&byte, 1); }

KPL::shared_ptr<KPL::IInputStream> CPxlStream::getSubfile(int64_t position, int64_t length) {
    checkBound();
    if (m_copyWriter) {
        const int64_t inputPos = m_input->getPos();
        const int64_t copyPos = m_copyWriter->getPos();
        // With the input at 500 and the copy at 380, the copy began at job position 120, so
        // position 200 lies at 80 in the copy.
        if (inputPos < 0 || copyPos < 0 || copyPos > inputPos) PXL_RAISE("InternalError: Bad stream offsets - tee");
        // The copy began at job position inputPos - copyPos.
        const int64_t offset = position - (inputPos - copyPos);
        return KPL::IInputStream::createSubfile(m_root.get(), m_copyReader, offset, length);
    }
    if (m_source) {
        if (!m_sourceView) m_sourceView = KPL::IRAInputStream::createShared(m_root.get(), m_source);
        // With base 1000 and source offset 40, position 1010 is found at 50. A position before the
        // base would fall ahead of the stretch and is refused.
        const int64_t offset = position - m_base + m_sourceOffset;
        if (offset < m_sourceOffset) PXL_RAISE("InternalError: getSubfile() bad stream offsets");
        return KPL::IInputStream::createSubfile(m_root.get(), m_sourceView, offset, length);
    }
    // Plain mode without a given source: the input itself has to offer random access.
    KPL::shared_ptr<KPL::IRAInputStream> ra = KPL::objectCast<KPL::IRAInputStream>(m_input);
    if (!ra) PXL_RAISE("InternalError: getSubfile() Expected random access stream");
    if (!m_sharedView) m_sharedView = KPL::IRAInputStream::createShared(m_root.get(), ra);
    const int64_t offset = position - m_base;
    if (offset < 0) PXL_RAISE("InternalError: getSubfile() bad stream offsets");
    return KPL::IInputStream::createSubfile(m_root.get(), m_sharedView, offset, length);
}

bool seekPushbackStream(KPL::IInputPushbackStream& stream, KPL::IRAInputStream& below, int64_t position) {
    const int64_t here = stream.getPos(), under = below.getPos();
    if (here < 0 || under < here) return false;
    // The stream below is ahead by the bytes still held back: at 96 below and 90 here, six bytes
    // are read off before the move.
    for (int64_t pending = under - here; pending > 0;) {
        uint8_t buffer[256];
        const uint32_t n = pending < int64_t(sizeof buffer) ? uint32_t(pending) : uint32_t(sizeof buffer);
        if (!stream.completeRead(buffer, n)) return false;
        pending -= n;
    }
    return below.setPos(position);
}

// Leaves the reader's own byte order as it was; the caller has to apply the one returned. An input
// that ends before the line feed raises an error through readUByte.
CPxlStreamHeader readPxlStreamHeader(CPxlStream& reader) {
    CPxlStreamHeader header;
    const uint8_t binding = reader.readUByte();
    if (binding == '\'') reader.raise("Unsupported ascii binding mode", __LINE__);
    if (binding == ')') {
        header.littleEndian = true;
    } else if (binding != '(') {
        reader.raise("Unexpected binding mode", __LINE__);
    }
    (void)reader.readUByte();
    for (;;) {
        const uint8_t b = reader.readUByte();
        if (b == '\n') break;
        header.text += char(b);
    }
    return header;
}

void readPxlEmbeddedPoints(CPxlStream& reader, uint32_t pointType, uint32_t count,
                           KPL::CKPLVector<KPL::PointTmpl<double>, 1>& points, bool dataLowByteFirst,
                           bool dataSourceOpen) {
    const uint32_t length = reader.readDataLength();
    const bool streamOrder = reader.isLittleEndian();
    reader.setByteOrder(dataLowByteFirst);
    const int64_t start = reader.getPosition();
    // An unknown type passes only with an open data source. No points are then read, so any
    // declared length above zero ends as ExtraData.
    const bool known = pointType <= 3;
    if (!known && !dataSourceOpen) reader.raise("IllegalAttribute", __LINE__);
    // Five bytes could otherwise ask for billions of points.
    if (known && uint64_t(count) * (pointType <= 1 ? 2u : 4u) > length) reader.raise("MissingData", __LINE__);
    points.clear();
    // The length is declared too: points are taken as they arrive.
    if (known) {
        for (uint32_t i = 0; i < count; ++i) {
            double xy[2];
            for (double& v : xy) {
                switch (pointType) {
                    case 0: v = reader.readUByte(); break;
                    // Signed: 0xFF is -1.
                    case 1: v = int8_t(reader.readUByte()); break;
                    case 2: v = reader.readUInt16(); break;
                    default: v = int16_t(reader.readUInt16()); break;
                }
            }
            points.push_back(KPL::PointTmpl<double>(xy[0], xy[1]));
        }
    }
    const int64_t consumed = reader.getPosition() - start;
    if (consumed < int64_t(length)) reader.raise("ExtraData", __LINE__);
    if (int64_t(length) < consumed) reader.raise("MissingData", __LINE__);
    reader.setByteOrder(streamOrder);
}

}  // namespace TulnOrvo
