// Flate (zlib) streams: the inflating input stream and the deflating output stream.
#include <zlib.h>

#include "streamimpl.h"

namespace KPL {

namespace {

const char* const kFlatePlace = "controller\\cflatestream";
const char* const kZipOutPlace = "controller\\czipoutputstream";
// The size of the compressed input buffer and of both output buffers; run() and fill() work
// through larger data in rounds.
constexpr size_t kChunk = 16 * 1024;

// Inflates a source stream chunk by chunk. fill() pulls compressed bytes into m_in and inflates
// them into m_out, from which reads are served. The zlib state lives from start() to finish(), and
// the destructor releases it if finish() did not. Corrupt or truncated data raises an error, while
// a failed source read is returned as -1; both stay in force until start() runs again.
class CFlateInputStreamImpl : public CFilterInputStream<CFlateInputStream> {
public:
    ~CFlateInputStreamImpl() override { endInflate(); }

    CClassID getClassID() const override { return CFlateInputStream::classID; }
    bool init(const CClassParams& record) override {
        const CSourceParams* p = takeSource(record);
        if (!p) return false;
        m_raw = p->flag;
        return true;
    }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        CSourceParams rec;
        rec.flag = m_raw;
        return cloneOverSource<CFlateInputStreamImpl>(out, factory, rec);
    }
    shared_ptr<IInputStream> getCompressedStream(IKPLClassFactory* factory) const override {
        // Gives a separate copy of the source, so reading the compressed bytes does not disturb
        // the inflating.
        return cloneInput(m_src.stream, factory);
    }
    bool isRaw() const override { return m_raw; }

private:
    void start() override {
        // zlib reads the allocator and input fields during initialisation; zeros select its
        // default allocator and no input yet.
        std::memset(&m_z, 0, sizeof(m_z));
        // Negative window bits tell zlib to expect bare deflate data, without the zlib header and
        // checksum.
        int r = inflateInit2(&m_z, m_raw ? -MAX_WBITS : MAX_WBITS);
        if (r != Z_OK)
            throwStreamError(r == Z_MEM_ERROR ? KPL_ERR_OUT_OF_MEMORY : KPL_ERR_DEFLATE, kFlatePlace, __LINE__,
                             "Cannot initialise the decompressor");
        m_zActive = true;
        m_in.resize(kChunk);
        m_out.resize(kChunk);
        m_outPos = m_outLen = 0;
        m_srcEnd = m_done = m_failed = m_readFailed = false;
    }
    void finish() override { endInflate(); }

    int32_t readDecoded(uint8_t* out, uint32_t length) override {
        // After a failure what was inflated is delivered first; the next read fails.
        uint32_t done = copyDecoded(
            out, length, m_out, m_outPos, m_outLen, [this] { return m_failed || m_readFailed; },
            [this] { return fill(); });
        // Corrupt data has already thrown from fill() by this point, so only the failed source
        // read is left to report as -1.
        if (done == 0 && m_readFailed) return -1;
        return int32_t(done);
    }
    bool decodedAtEnd() override {
        if (m_outPos < m_outLen) return false;
        if (m_done) return true;
        // Whether more data follows shows only by inflating. What fill() produces stays in m_out
        // for the next read, and a failed source read does not pass for the end.
        return atEndUnlessFailing([this] { return !fill() && !m_readFailed; });
    }

    void endInflate() {
        // Both finish() and the destructor come here; the flag makes sure inflateEnd() runs once,
        // and only after a successful inflateInit2().
        if (m_zActive) {
            inflateEnd(&m_z);
            m_zActive = false;
        }
    }
    [[noreturn]] void fail(int line) {
        m_failed = true;
        throwStreamError(KPL_ERR_DEFLATE, kFlatePlace, line, nullptr);
    }
    // Inflates the next bytes into m_out; false at the end of the data (or
    // after a failed source read), error 1014 for corrupt or truncated data.
    bool fill() {
        m_outPos = m_outLen = 0;
        if (m_failed) fail(__LINE__);
        if (m_done || m_readFailed) return false;
        for (;;) {
            // More input is fetched only when zlib has used up the last chunk, since m_in is
            // overwritten and unread bytes in it would be lost.
            if (m_z.avail_in == 0 && !m_srcEnd) {
                int32_t n = m_src.stream->read(m_in.data(), uint32_t(m_in.size()));
                if (n < 0) {
                    m_readFailed = true;
                    return false;
                }
                if (n == 0) m_srcEnd = true;
                m_z.next_in = m_in.data();
                m_z.avail_in = uInt(n);
            }
            m_z.next_out = m_out.data();
            m_z.avail_out = uInt(m_out.size());
            int r = inflate(&m_z, Z_NO_FLUSH);
            m_outLen = m_out.size() - m_z.avail_out;
            if (r == Z_STREAM_END) {
                // Reading stops at the end of the compressed data, and bytes behind it are
                // ignored. As input is taken in chunks, the source may already stand beyond that
                // end.
                m_done = true;
                return m_outLen > 0;
            }
            // Z_BUF_ERROR only means no progress was possible, which is harmless while more input
            // can come. With the input used up and the source ended it means truncated data; an
            // empty source ends up there too. Rounds that only consumed header bytes have no
            // output and go round again.
            if (r == Z_OK || (r == Z_BUF_ERROR && !(m_z.avail_in == 0 && m_srcEnd))) {
                if (m_outLen > 0) return true;
                continue;
            }
            // Corrupt data, or the source ended inside the compressed data.
            m_failed = true;
            // Hands out what was inflated before the damage; m_failed makes the next fill() throw.
            if (m_outLen > 0) return true;
            fail(__LINE__);
        }
    }

    bool m_raw = false;
    z_stream m_z{};
    bool m_zActive = false;
    std::vector<uint8_t> m_in, m_out;
    size_t m_outPos = 0, m_outLen = 0;
    bool m_srcEnd = false, m_done = false, m_failed = false, m_readFailed = false;
};

// Deflates what is written and passes the result to a target stream. write() and close() both go
// through run(), which drains zlib's output into the target. The data is complete only after
// close(), because that writes the end of the compressed stream. After a failed write the stream
// refuses more data, and close() reports the error.
class CFlateOutputStream : public virtual IOutputStream {
public:
    using IOutputStream::write;

    ~CFlateOutputStream() override {
        // Closing here finishes data the owner left open. A KPL error becomes a warning, since an
        // exception must not leave a destructor.
        if (m_open) {
            try {
                close();
            } catch (const IKPLError&) {
                reportWarningMessage("KPL::CFlateOutputStream::~CFlateOutputStream", "Failed to finish compressed data");
            }
        }
        // Needed when close() was left by an exception before it reached its own deflateEnd().
        if (m_zActive) deflateEnd(&m_z);
    }

    CClassID getClassID() const override { return StreamClassIDs::kFlateOutput; }
    bool init(const CClassParams& record) override {
        const CFlateOutputParams* p = dynamic_cast<const CFlateOutputParams*>(&record);
        if (!p || !p->target || p->level < 1 || p->level > 9) return false;
        m_target = p->target;
        m_level = p->level;
        m_raw = p->raw;
        return true;
    }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    void open() override {
        if (m_open) return;
        std::memset(&m_z, 0, sizeof(m_z));
        int r = deflateInit2(&m_z, m_level, Z_DEFLATED, m_raw ? -MAX_WBITS : MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        if (r != Z_OK) {
            CKPLError e(KPL_ERR_COMPRESSION, kZipOutPlace, __LINE__);
            e.setParameterInt(0, r);
            throw e;
        }
        m_zActive = true;
        if (!m_target->isOpen()) {
            try {
                m_target->open();
            } catch (...) {
                // m_open is still false at this point, so close() would do nothing; the zlib state
                // has to be released here.
                deflateEnd(&m_z);
                m_zActive = false;
                throw;
            }
            // Only a target opened here is closed by close(); one the caller had open stays open.
            m_openedTarget = true;
        }
        m_out.resize(kChunk);
        m_failed = false;
        m_open = true;
    }
    void close() override {
        if (!m_open) return;
        // Cleared first, so that a throw further down does not make the destructor close a second
        // time.
        m_open = false;
        // After an earlier failure the ending is not written, but zlib and the target are still
        // released below before the error is raised.
        bool ok = !m_failed && run(nullptr, 0, Z_FINISH);
        deflateEnd(&m_z);
        m_zActive = false;
        try {
            if (ok) m_target->flush();
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
            ok = false;
        }
        if (m_openedTarget) {
            m_openedTarget = false;
            m_target->close();  // its own failure passes on
        }
        if (!ok) throwStreamError(KPL_ERR_IO, kFlatePlace, __LINE__, "Error writing to output stream");
    }
    bool isOpen() const override { return m_open; }
    // Counts the uncompressed bytes zlib has taken in, not the compressed bytes sent to the
    // target.
    int64_t getPos() const override { return m_open ? int64_t(m_z.total_in) : -1; }

    int32_t write(const void* buffer, uint32_t length) override {
        if (!m_open || m_failed || (!buffer && length) || length > 0x7fffffffu) return -1;
        if (length == 0) return 0;
        if (!run(static_cast<const uint8_t*>(buffer), length, Z_NO_FLUSH)) return -1;
        return int32_t(length);
    }
    void flush() override {
        if (!m_open) return;
        if (m_failed) throwStreamError(KPL_ERR_IO, kFlatePlace, __LINE__, "Error writing to output stream");
        // Flushes the target only. Bytes zlib still holds back are not forced out; they follow
        // with later writes or at close().
        m_target->flush();
    }

private:
    // Feeds data to zlib and writes out everything it produces. Any failure sets m_failed, because
    // a gap in the compressed bytes makes everything after it useless.
    bool run(const uint8_t* data, uint32_t length, int mode) {
        // The cast is for zlib's non-const pointer type; deflate() does not write to its input.
        m_z.next_in = const_cast<Bytef*>(data);
        m_z.avail_in = length;
        for (;;) {
            m_z.next_out = m_out.data();
            m_z.avail_out = uInt(m_out.size());
            int r = deflate(&m_z, mode);
            // Z_BUF_ERROR is not a failure: it comes when the previous round exactly filled m_out
            // and nothing was left to do.
            if (r == Z_STREAM_ERROR) {
                m_failed = true;
                return false;
            }
            size_t n = m_out.size() - m_z.avail_out;
            if (n && !m_target->completeWrite(m_out.data(), uint32_t(n))) {
                m_failed = true;
                return false;
            }
            // Finishing takes as many rounds as zlib needs until Z_STREAM_END. Otherwise the input
            // must be used up and m_out not full; a full buffer, all 16384 bytes, may mean more
            // output is waiting.
            if (mode == Z_FINISH) {
                if (r == Z_STREAM_END) return true;
            } else if (m_z.avail_in == 0 && m_z.avail_out != 0) {
                return true;
            }
        }
    }

    shared_ptr<IOutputStream> m_target;
    int m_level = 6;
    bool m_raw = false;
    bool m_open = false;
    bool m_openedTarget = false;
    bool m_failed = false;
    z_stream m_z{};
    bool m_zActive = false;
    std::vector<uint8_t> m_out;
};

}  // namespace

void registerFlateStreamClasses(IKPLClassFactory* f) {
    f->registerClass(CFlateInputStream::classID, &creatorOf<CFlateInputStreamImpl>);
    f->registerClass(StreamClassIDs::kFlateOutput, &creatorOf<CFlateOutputStream>);
}

}  // namespace KPL
