// The IJPDS record layer: the record framing of a job stream (blocked, as
// jobs are delivered, and unblocked, as external resource files are), the
// record store that keeps records for replay packed into 8192-byte chunks,
// the data bundle that holds a job's stream with the root, the EBCDIC
// (code page 500) table of the record texts and the lines of the record trace.
//
// Records are read into buffers of 4096 bytes; the 16-bit length of a read
// record is kept in host order in its first two bytes (ijpRecordLength).
// Errors: error 130 ("IJPDS Processing error") with the message as its first
// parameter: "Invalid record length" for a record shorter than its header,
// longer than 4094 bytes or running past the data of its block, "Invalid
// block length" for a block length above 4096, and the store's messages
// below; error 16 for bad arguments and a reservation above the chunk size.
// Threads: none of these objects locks; the parser uses them under its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kplobject.h"
#include "kplrcobject.h"
#include "kplstream.h"

namespace TulnOrvo {

inline constexpr uint32_t kIJPRecordBufferSize = 4096;
inline constexpr uint32_t kIJPBlockSize = 4096;
inline constexpr uint32_t kIJPMaxRecordLength = 4094;

// Error 130 with the text, and the position as second parameter when it is not negative.
[[noreturn]] void raiseIJPError(const char* text, const char* place, int line, int64_t position = -1);

// The length of a record whose header was read (host order).
uint16_t ijpRecordLength(const uint8_t* record);

// EBCDIC code page 500 to 7-bit ASCII; characters without one (and 0xBB) give 0x1A, 0x6A gives "|".
uint8_t ijpEbcdicToAscii(uint8_t code);
std::string ijpEbcdicText(const uint8_t* bytes, size_t count);

// The record trace: the line of a record whose header and body were read
// (length in host order), for the current RIP (0 to 15, or -1 for none),
// its mnemonic, length, count and code, then its fields by name; EOJ, SOR
// and EFF give nothing without a current RIP. A FAR line is followed by one
// line per font entry. Fields are read only inside the record; text fields
// end at the record's end or at a NUL. An unknown code is error 130
// "Unimplemented control code.".
std::string ijpTraceLine(const uint8_t* record, int32_t ripNumber);
// The line on standard error, flushed.
void ijpWriteTrace(const uint8_t* record, int32_t ripNumber);

class IJPStream : public virtual KPL::IRCObject {
public:
    // Opens the input: a blocked stream that cannot be opened is error 11,
    // an unblocked one gives null.
    static KPL::shared_ptr<IJPStream> create(KPL::IKPLClassFactory* factory,
                                             const KPL::shared_ptr<KPL::IInputStream>& input, bool unblocked);
    ~IJPStream() override;

    // The 4-byte header into the buffer (4096 bytes), its length in host
    // order; null at the end of the input, on a short read or a zero length.
    uint8_t* readRecordHeader(uint8_t* buffer);
    // The length - 4 bytes after the header; false on a short read.
    bool readRecordBody(uint8_t* record);
    // The position in the job of the record being read: its block's start
    // plus its offset in the block (the stream position for an unblocked stream).
    int64_t recordPosition() const { return m_blockStart + m_recordOffset; }
    // The current block has no data left and the input is at its end.
    bool isExhausted();
    bool isBlocked() const { return m_blocked; }

private:
    bool readExactly(uint8_t* to, uint32_t count);

    KPL::shared_ptr<KPL::IKPLClassFactory> m_factory;
    KPL::shared_ptr<KPL::IInputStream> m_input;
    bool m_blocked = true;
    int64_t m_blockStart = 0;
    int64_t m_recordOffset = 0;
    // Of the current block: data bytes still to read, padding after them, bytes used so far.
    uint32_t m_dataLeft = 0;
    uint32_t m_padding = 0;
    uint32_t m_used = 0;
};

class IJPDataBundle : public virtual KPL::IRCObject {
public:
    static KPL::shared_ptr<IJPDataBundle> create(KPL::IKPLClassFactory* factory,
                                                 const KPL::shared_ptr<IJPStream>& stream);
    ~IJPDataBundle() override;
    const KPL::shared_ptr<IJPStream>& stream() const { return m_stream; }

private:
    KPL::shared_ptr<KPL::IKPLClassFactory> m_factory;
    KPL::shared_ptr<IJPStream> m_stream;
};

class IIJPFixedFile : public virtual KPL::IRCObject {
public:
    // Error 16 for an index below 0 or not below the number of records (index 0 of an empty store does nothing).
    virtual void seek(int32_t index) = 0;
    // Room for a record of the length, in one chunk; error 16 above the chunk size.
    virtual uint8_t* reserve(uint32_t length) = 0;
    // Keeps the reserved record, whose length field (host order) is the reserved length.
    virtual void commit(const uint8_t* record) = 0;
    // The record at the cursor, the cursor moved past it; null after the last.
    virtual const uint8_t* next() = 0;
    virtual uint32_t remaining() const = 0;
};

class CIJPFixedFile : public IIJPFixedFile {
public:
    static constexpr uint64_t kChunkSize = 8192;

    static KPL::shared_ptr<CIJPFixedFile> create(KPL::IKPLClassFactory* factory);
    ~CIJPFixedFile() override;

    void seek(int32_t index) override;
    uint8_t* reserve(uint32_t length) override;
    void commit(const uint8_t* record) override;
    const uint8_t* next() override;
    uint32_t remaining() const override { return m_count - m_cursor; }

    uint32_t recordCount() const { return m_count; }
    uint32_t cursor() const { return m_cursor; }
    size_t chunkCount() const { return m_chunks.size(); }
    uint64_t chunkStart(size_t i) const { return m_chunks[i]->start; }
    uint64_t chunkFree(size_t i) const { return m_chunks[i]->free; }
    uint64_t byteCount() const { return m_bytes; }
    // The place reserved and not yet committed, or null.
    uint8_t* reserved() const { return m_reserved; }

private:
    struct Chunk {
        uint64_t start = 0;
        uint64_t size = 0;
        uint64_t free = 0;
        std::unique_ptr<uint8_t[]> data;
    };
    Chunk& newChunk();

    uint32_t m_cursor = 0;
    uint32_t m_count = 0;
    KPL::shared_ptr<KPL::IKPLClassFactory> m_factory;
    std::vector<std::unique_ptr<Chunk>> m_chunks;
    Chunk* m_current = nullptr;
    uint64_t m_bytes = 0;
    uint8_t* m_reserved = nullptr;
    uint32_t m_reservedLength = 0;
    std::vector<uint64_t> m_index;
    uint64_t m_nextOffset = 0;
};

}  // namespace TulnOrvo
