// LZ4 streams in the standard LZ4 frame format (readable by the lz4 tools).
#include <lz4frame.h>

#include "kplhash.h"
#include "streamimpl.h"

namespace KPL {

namespace {

// Compresses to and decompresses from LZ4 frames on top of other streams, with the LZ4F functions
// doing the coding. The reader pulls input into m_in, decodes it into m_out and delivers from
// there; the writer cuts the caller's bytes into chunks and sends the encoded bytes to its target.
// The frame header is written by open() and the end mark by close(), so the output is complete
// only after a successful close(). Failures are remembered in flags until the stream is started or
// opened again.
const char* const kLz4Place = "controller\\clz4stream";
constexpr size_t kChunk = 64 * 1024;

class CLz4InputStream : public CFilterInputStream<IInputStream> {
public:
    ~CLz4InputStream() override { freeContext(); }

    CClassID getClassID() const override { return StreamClassIDs::kLz4Input; }
    bool init(const CClassParams& record) override { return takeSource(record) != nullptr; }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        return cloneOverSource<CLz4InputStream>(out, factory, CSourceParams());
    }
    // The frame decides the decoded bytes, so its own bytes are hashed: a page
    // image's frame is a small part of its samples and needs no decoding.
    // Equal samples framed alike hash alike.
    bool computeHash(uint64_t& hash) override {
        uint64_t h = 0;
        if (!m_src.stream || !m_src.stream->computeHash(h)) return false;
        // The source's hash serves as the starting state, and the tag keeps this stream from
        // hashing like the raw frame it reads.
        hashData64("Lz4Frame", 8, &h);
        hash = h;
        return true;
    }

private:
    void start() override {
        if (LZ4F_isError(LZ4F_createDecompressionContext(&m_ctx, LZ4F_VERSION))) {
            m_ctx = nullptr;
            throwStreamError(KPL_ERR_OUT_OF_MEMORY, kLz4Place, __LINE__, "Cannot create the LZ4 decoder");
        }
        m_in.resize(kChunk);
        m_out.resize(kChunk);
        m_inPos = m_inLen = m_outPos = m_outLen = 0;
        // m_frameDone starts as false, so an empty source is reported as truncated and not as
        // empty data.
        m_srcEnd = m_frameDone = m_failed = m_readFailed = false;
    }
    void finish() override { freeContext(); }

    int32_t readDecoded(uint8_t* out, uint32_t length) override {
        uint32_t done = copyDecoded(
            out, length, m_out, m_outPos, m_outLen, [this] { return m_failed || m_readFailed; },
            [this] { return fill(); });
        // Bytes decoded before a failed source read are delivered first; the read after them
        // returns -1, as m_readFailed stays set.
        if (done == 0 && m_readFailed) return -1;
        return int32_t(done);
    }
    bool decodedAtEnd() override {
        if (m_outPos < m_outLen) return false;
        // fill() overwrites m_out, which has been drained at this point; what it decodes stays
        // there for the next read. Its false result may also mean a failed read, hence the second
        // test.
        return atEndUnlessFailing([this] { return !fill() && !m_readFailed; });
    }

    void freeContext() {
        if (m_ctx) {
            LZ4F_freeDecompressionContext(m_ctx);
            m_ctx = nullptr;
        }
    }
    // Sets m_failed before throwing, so that a later fill() throws again instead of going on with
    // the decoder.
    [[noreturn]] void fail(int line, const char* text) {
        m_failed = true;
        throwStreamError(KPL_ERR_IO, kLz4Place, line, text);
    }
    // Decodes the next bytes; false at the end of the data or after a failed
    // source read. Corrupt data, or a source that ends inside a frame, are
    // error 11.
    bool fill() {
        m_outPos = m_outLen = 0;
        if (m_failed) fail(__LINE__, "Corrupt LZ4 data");
        if (m_readFailed) return false;
        for (;;) {
            // The decoder may take less than it is offered when m_out is full; the rest waits at
            // m_inPos, and new input is fetched after it is used up.
            if (m_inPos == m_inLen && !m_srcEnd) {
                int32_t n = m_src.stream->read(m_in.data(), uint32_t(m_in.size()));
                if (n < 0) {
                    m_readFailed = true;
                    return false;
                }
                m_inPos = 0;
                m_inLen = size_t(n);
                if (n == 0) m_srcEnd = true;
            }
            // Running out of input is valid just between frames, which m_frameDone records.
            if (m_inPos == m_inLen && m_srcEnd) {
                if (!m_frameDone) fail(__LINE__, "Truncated LZ4 data");
                return false;
            }
            size_t outSize = m_out.size();
            size_t inSize = m_inLen - m_inPos;
            // outSize and inSize go in as room and input offered and come back as bytes produced
            // and consumed.
            size_t r = LZ4F_decompress(m_ctx, m_out.data(), &outSize, m_in.data() + m_inPos, &inSize, nullptr);
            if (LZ4F_isError(r)) fail(__LINE__, "Corrupt LZ4 data");
            m_inPos += inSize;
            m_frameDone = r == 0;  // a frame ended; another may follow
            m_outLen = outSize;
            // A call may yield nothing, for example while the frame header is parsed. The loop
            // then goes on, because true promises at least one byte.
            if (outSize > 0) return true;
        }
    }

    LZ4F_dctx* m_ctx = nullptr;
    std::vector<uint8_t> m_in, m_out;
    size_t m_inPos = 0, m_inLen = 0, m_outPos = 0, m_outLen = 0;
    bool m_srcEnd = false, m_frameDone = false, m_failed = false, m_readFailed = false;
};

// After a failure is noted in m_failed, write() returns -1 and flush() throws, while close()
// leaves out the end mark, still releases the target and then throws.
class CLz4OutputStream : public virtual IOutputStream {
public:
    using IOutputStream::write;

    ~CLz4OutputStream() override {
        if (m_open) {
            try {
                // An error must not leave a destructor, so it ends as a warning. A caller who
                // needs the result has to call close() first.
                close();
            } catch (const IKPLError&) {
                reportWarningMessage("KPL::CLz4OutputStream::~CLz4OutputStream", "Failed to finish compressed data");
            }
        }
        if (m_ctx) LZ4F_freeCompressionContext(m_ctx);
    }

    CClassID getClassID() const override { return StreamClassIDs::kLz4Output; }
    bool init(const CClassParams& record) override {
        const CLz4OutputParams* p = dynamic_cast<const CLz4OutputParams*>(&record);
        if (!p || !p->target) return false;
        m_target = p->target;
        m_closeTarget = p->closeTarget;
        m_contentChecksum = p->contentChecksum;
        return true;
    }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    void open() override {
        if (m_open) return;
        // The context survives close() and is used again by the next open(); the destructor frees
        // it.
        if (!m_ctx && LZ4F_isError(LZ4F_createCompressionContext(&m_ctx, LZ4F_VERSION))) {
            m_ctx = nullptr;
            throwStreamError(KPL_ERR_OUT_OF_MEMORY, kLz4Place, __LINE__, "Cannot create the LZ4 encoder");
        }
        // The target must be open before the header is written below. If it is opened here,
        // close() closes it even when m_closeTarget is false.
        if (!m_target->isOpen()) {
            m_target->open();
            m_openedTarget = true;
        }
        std::memset(&m_prefs, 0, sizeof(m_prefs));
        m_prefs.frameInfo.blockSizeID = LZ4F_max64KB;
        m_prefs.frameInfo.contentChecksumFlag = m_contentChecksum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
        // Room for the worst case of one kChunk update, plus the header. write() keeps to this by
        // passing at most kChunk bytes at a time.
        m_out.resize(LZ4F_compressBound(kChunk, &m_prefs) + LZ4F_HEADER_SIZE_MAX);
        size_t n = LZ4F_compressBegin(m_ctx, m_out.data(), m_out.size(), &m_prefs);
        // The error test comes first, since an error code in n must not be used as a length. A
        // failure does not throw here: the stream counts as open, and write(), flush() or close()
        // reports it.
        m_failed = LZ4F_isError(n) || !m_target->completeWrite(m_out.data(), uint32_t(n));
        m_taken = 0;
        m_open = true;
    }
    void close() override {
        if (!m_open) return;
        // Cleared first, so that a close() that throws is not repeated by the destructor.
        m_open = false;
        bool ok = !m_failed;
        if (ok) {
            size_t n = LZ4F_compressEnd(m_ctx, m_out.data(), m_out.size(), nullptr);
            ok = !LZ4F_isError(n) && m_target->completeWrite(m_out.data(), uint32_t(n));
        }
        try {
            if (ok) m_target->flush();
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
            ok = false;
        }
        // This also runs after a failed write; the error is thrown once the target is released.
        if (m_closeTarget || m_openedTarget) {
            m_openedTarget = false;
            m_target->close();
        }
        if (!ok) throwStreamError(KPL_ERR_IO, kLz4Place, __LINE__, "Error writing to output stream");
    }
    bool isOpen() const override { return m_open; }
    // Counts the uncompressed bytes accepted since open(), not the size of the output.
    int64_t getPos() const override { return m_open ? m_taken : -1; }

    int32_t write(const void* buffer, uint32_t length) override {
        if (!m_open || m_failed || (!buffer && length) || length > 0x7fffffffu) return -1;
        const uint8_t* p = static_cast<const uint8_t*>(buffer);
        uint32_t left = length;
        while (left > 0) {
            // 150000 bytes go in as 65536, 65536 and 18928.
            size_t k = left < kChunk ? left : kChunk;
            size_t n = LZ4F_compressUpdate(m_ctx, m_out.data(), m_out.size(), p, k, nullptr);
            // n is 0 while the encoder just buffers its input.
            if (LZ4F_isError(n) || (n && !m_target->completeWrite(m_out.data(), uint32_t(n)))) {
                m_failed = true;
                return -1;
            }
            p += k;
            left -= uint32_t(k);
        }
        m_taken += length;
        return int32_t(length);
    }
    void flush() override {
        if (!m_open) return;
        if (m_failed) throwStreamError(KPL_ERR_IO, kLz4Place, __LINE__, "Error writing to output stream");
        // Forces buffered input out as a block; the frame stays open and can take more data.
        size_t n = LZ4F_flush(m_ctx, m_out.data(), m_out.size(), nullptr);
        if (LZ4F_isError(n) || (n && !m_target->completeWrite(m_out.data(), uint32_t(n)))) {
            m_failed = true;
            throwStreamError(KPL_ERR_IO, kLz4Place, __LINE__, "Error writing to output stream");
        }
        m_target->flush();
    }

private:
    shared_ptr<IOutputStream> m_target;
    bool m_closeTarget = false;
    bool m_contentChecksum = true;
    bool m_openedTarget = false;
    bool m_open = false;
    bool m_failed = false;
    LZ4F_cctx* m_ctx = nullptr;
    LZ4F_preferences_t m_prefs{};
    std::vector<uint8_t> m_out;
    int64_t m_taken = 0;
};

}  // namespace

void registerLz4StreamClasses(IKPLClassFactory* f) {
    f->registerClass(StreamClassIDs::kLz4Input, &creatorOf<CLz4InputStream>);
    f->registerClass(StreamClassIDs::kLz4Output, &creatorOf<CLz4OutputStream>);
}

}  // namespace KPL
