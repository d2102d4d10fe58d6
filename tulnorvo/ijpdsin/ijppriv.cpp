// The IJPDS record layer (see ijppriv.h).
#include "ijppriv.h"

#include <algorithm>
#include <cstring>

#include "kplerror.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\ijpdsin\\ijppriv";
const char* const kInvalidLength = "Invalid record length";

const uint8_t kEbcdic[256] = {
    0x00, 0x01, 0x02, 0x03, 0x1A, 0x09, 0x1A, 0x7F, 0x1A, 0x1A, 0x1A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x1A, 0x1A, 0x08, 0x1A, 0x18, 0x19, 0x1A, 0x1A, 0x1C, 0x1D, 0x1E, 0x1F,
    0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x0A, 0x17, 0x1B, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x05, 0x06, 0x07,
    0x1A, 0x1A, 0x16, 0x1A, 0x1A, 0x1A, 0x1A, 0x04, 0x1A, 0x1A, 0x1A, 0x1A, 0x14, 0x15, 0x1A, 0x1A,
    0x20, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x5B, 0x2E, 0x3C, 0x28, 0x2B, 0x21,
    0x26, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x5D, 0x24, 0x2A, 0x29, 0x3B, 0x5E,
    0x2D, 0x2F, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x7C, 0x2C, 0x25, 0x5F, 0x3E, 0x3F,
    0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x60, 0x3A, 0x23, 0x40, 0x27, 0x3D, 0x22,
    0x1A, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A,
    0x1A, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A,
    0x1A, 0x7E, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A,
    0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A,
    0x7B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A,
    0x7D, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A,
    0x5C, 0x1A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A,
};

uint16_t bigEndian16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

void setHostLength(uint8_t* record, uint16_t length) { std::memcpy(record, &length, 2); }

}  // namespace

void raiseIJPError(const char* text, const char* place, int line, int64_t position) {
    KPL::CKPLError e(KPL::KPL_ERR_IJPDS, place, line);
    e.setParameterUTF8(0, text);
    if (position >= 0) e.setParameterInt64(1, position);
    throw e;
}

uint16_t ijpRecordLength(const uint8_t* record) {
    uint16_t length = 0;
    std::memcpy(&length, record, 2);
    return length;
}

uint8_t ijpEbcdicToAscii(uint8_t code) { return kEbcdic[code]; }

std::string ijpEbcdicText(const uint8_t* bytes, size_t count) {
    std::string out(count, '\0');
    for (size_t i = 0; i < count; ++i) out[i] = char(kEbcdic[bytes[i]]);
    return out;
}

// --- Stream ----------------------------------------------------------------------

KPL::shared_ptr<IJPStream> IJPStream::create(KPL::IKPLClassFactory* factory,
                                             const KPL::shared_ptr<KPL::IInputStream>& input, bool unblocked) {
    if (!factory || !input) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (unblocked) {
        if (!input->tryOpen()) return nullptr;
    } else {
        input->open();
    }
    KPL::shared_ptr<IJPStream> s = KPL::makeObject<IJPStream>();
    s->m_factory = KPL::shared_ptr<KPL::IKPLClassFactory>(factory);
    s->m_input = input;
    s->m_blocked = !unblocked;
    return s;
}

IJPStream::~IJPStream() {
    if (m_input) {
        try {
            m_input->close();
        } catch (...) {
        }
    }
}

bool IJPStream::readExactly(uint8_t* to, uint32_t count) {
    uint32_t got = 0;
    while (got < count) {
        const int32_t n = m_input->read(to + got, count - got);
        if (n <= 0) return false;
        got += uint32_t(n);
    }
    return true;
}

uint8_t* IJPStream::readRecordHeader(uint8_t* buffer) {
    if (!buffer) raiseIJPError("Need a place to store the record to", kPlace, __LINE__);
    if (!m_blocked) {
        m_blockStart = m_input->getPos();
        m_recordOffset = 0;
        if (m_input->atEnd() || !readExactly(buffer, 4)) return nullptr;
        const uint16_t length = bigEndian16(buffer);
        if (length == 0) return nullptr;
        // A record is read into a buffer of 4096 bytes and must hold its header.
        if (length < 4 || length > kIJPMaxRecordLength) raiseIJPError(kInvalidLength, kPlace, __LINE__, recordPosition());
        setHostLength(buffer, length);
        return buffer;
    }
    if (m_dataLeft < 4) {
        if (m_input->atEnd()) return nullptr;
        // What is left of the block, data too short for a record and padding, is skipped.
        for (uint32_t skip = m_dataLeft + m_padding; skip > 0;) {
            uint8_t scratch[512];
            const uint32_t n = std::min<uint32_t>(skip, sizeof scratch);
            if (!readExactly(scratch, n)) return nullptr;
            skip -= n;
        }
        m_dataLeft = m_padding = 0;
        m_blockStart = m_input->getPos();
        uint8_t lengthBytes[2];
        if (!readExactly(lengthBytes, 2)) return nullptr;
        const uint32_t blockLength = bigEndian16(lengthBytes);
        if (blockLength > kIJPBlockSize) raiseIJPError("Invalid block length", kPlace, __LINE__, m_blockStart);
        if (blockLength < 2 + 4) return nullptr;
        m_dataLeft = blockLength - 2;
        m_padding = kIJPBlockSize - blockLength;
        m_used = 2;
    }
    m_recordOffset = m_used;
    if (m_input->atEnd() || !readExactly(buffer, 4)) return nullptr;
    m_dataLeft -= 4;
    m_used += 4;
    const uint16_t length = bigEndian16(buffer);
    if (length == 0) return nullptr;
    // Records never cross a block: one that would runs into the next block's length.
    if (length < 4 || length > kIJPMaxRecordLength || uint32_t(length - 4) > m_dataLeft)
        raiseIJPError(kInvalidLength, kPlace, __LINE__, recordPosition());
    setHostLength(buffer, length);
    return buffer;
}

bool IJPStream::readRecordBody(uint8_t* record) {
    if (!record) raiseIJPError("Need a place to store the record to", kPlace, __LINE__);
    const uint16_t length = ijpRecordLength(record);
    if (length < 4 || length > kIJPMaxRecordLength) raiseIJPError(kInvalidLength, kPlace, __LINE__, recordPosition());
    const uint32_t body = length - 4u;
    if (m_blocked) {
        if (body > m_dataLeft) raiseIJPError(kInvalidLength, kPlace, __LINE__, recordPosition());
        m_dataLeft -= body;
        m_used += body;
    }
    return readExactly(record + 4, body);
}

bool IJPStream::isExhausted() { return (!m_blocked || m_dataLeft < 4) && m_input->atEnd(); }

// --- Data bundle -----------------------------------------------------------------

KPL::shared_ptr<IJPDataBundle> IJPDataBundle::create(KPL::IKPLClassFactory* factory,
                                                     const KPL::shared_ptr<IJPStream>& stream) {
    if (!factory || !stream) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    KPL::shared_ptr<IJPDataBundle> b = KPL::makeObject<IJPDataBundle>();
    b->m_factory = KPL::shared_ptr<KPL::IKPLClassFactory>(factory);
    b->m_stream = stream;
    return b;
}

IJPDataBundle::~IJPDataBundle() {
    // The stream first, then the root.
    m_stream = nullptr;
    m_factory = nullptr;
}

// --- Record store ----------------------------------------------------------------

KPL::shared_ptr<CIJPFixedFile> CIJPFixedFile::create(KPL::IKPLClassFactory* factory) {
    if (!factory) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    KPL::shared_ptr<CIJPFixedFile> f = KPL::makeObject<CIJPFixedFile>();
    f->m_factory = KPL::shared_ptr<KPL::IKPLClassFactory>(factory);
    f->m_index.reserve(256);
    return f;
}

CIJPFixedFile::~CIJPFixedFile() = default;

CIJPFixedFile::Chunk& CIJPFixedFile::newChunk() {
    auto chunk = std::make_unique<Chunk>();
    chunk->start = m_bytes;
    chunk->size = kChunkSize;
    chunk->free = kChunkSize;
    chunk->data = std::make_unique<uint8_t[]>(kChunkSize);
    m_chunks.push_back(std::move(chunk));
    m_current = m_chunks.back().get();
    return *m_current;
}

uint8_t* CIJPFixedFile::reserve(uint32_t length) {
    if (length > kChunkSize) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    // A record is never split: one that does not fit starts a chunk of its own.
    if (!m_current || m_current->free < length) newChunk();
    m_reserved = m_current->data.get() + (m_current->size - m_current->free);
    m_reservedLength = length;
    return m_reserved;
}

void CIJPFixedFile::commit(const uint8_t* record) {
    if (!record || record != m_reserved) raiseIJPError("Record being commited was not allocated", kPlace, __LINE__);
    const uint32_t length = ijpRecordLength(record);
    if (length != m_reservedLength)
        raiseIJPError("Record being commited not the same size as the one allocated", kPlace, __LINE__);
    if (!m_current || m_reservedLength > m_current->free)
        raiseIJPError("Record being commited is too large", kPlace, __LINE__);
    m_index.push_back(m_nextOffset);
    ++m_count;
    m_cursor = m_count;
    m_nextOffset += length;
    m_current->free -= length;
    m_bytes += length;
    m_reserved = nullptr;
    m_reservedLength = 0;
}

const uint8_t* CIJPFixedFile::next() {
    if (m_cursor >= m_count) return nullptr;
    const uint64_t offset = m_index[m_cursor];
    // The chunk holding the offset: the last one starting at or before it.
    auto it = std::upper_bound(m_chunks.begin(), m_chunks.end(), offset,
                               [](uint64_t o, const std::unique_ptr<Chunk>& c) { return o < c->start; });
    if (it == m_chunks.begin()) raiseIJPError(kInvalidLength, kPlace, __LINE__);
    const Chunk& chunk = **(it - 1);
    if (offset - chunk.start + 4 > chunk.size) raiseIJPError(kInvalidLength, kPlace, __LINE__);
    const uint8_t* record = chunk.data.get() + (offset - chunk.start);
    const uint16_t length = ijpRecordLength(record);
    if (length < 4 || length > kIJPMaxRecordLength || offset - chunk.start + length > chunk.size)
        raiseIJPError(kInvalidLength, kPlace, __LINE__);
    ++m_cursor;
    return record;
}

void CIJPFixedFile::seek(int32_t index) {
    if (m_count == 0 && index == 0) return;
    if (index < 0 || uint32_t(index) >= m_count) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    m_cursor = uint32_t(index);
}

}  // namespace TulnOrvo
