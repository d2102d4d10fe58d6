// Printer-job unwrapping streams: the UEL-bounded view, the TBCP decoder and
// the EPS preview stripper.
#include "streamimpl.h"

namespace KPL {

namespace {

// Lets a reader see just the wanted part of a printer job: the bytes before a UEL, TBCP data with
// its escapes resolved, or the PostScript section of an EPS file with a binary header. In each
// filter init() takes the source from the parameter record, start() resets the decoding state, and
// readDecoded() and decodedAtEnd() then pull from m_src.stream on demand. In the first two, bytes
// fetched to answer an end test stay buffered for the next read. The EPS filter does its parsing
// in start(), before any data is delivered.
const char* const kJobPlace = "controller\\cjobstream";
const char kUEL[] = "\x1b%-12345X";
constexpr size_t kUELLength = sizeof(kUEL) - 1;

// Ends before the next UEL of the source. The UEL and what follows stay in
// the source when it can take bytes back (a push-back or random-access
// stream); any other source is read byte by byte and only the UEL itself is
// consumed.
class CUELStream : public CFilterInputStream<IInputStream> {
public:
    CClassID getClassID() const override { return StreamClassIDs::kUEL; }
    bool init(const CClassParams& record) override {
        const CSourceParams* p = takeSource(record);
        if (!p) return false;
        // At most one of these two pointers is set, and push-back wins when the source offers
        // both. They do not own the source. With both null, more() has to read byte by byte, since
        // giveBack() could not return anything.
        m_pushback = dynamic_cast<IInputPushbackStream*>(p->source.get());
        m_ra = m_pushback ? nullptr : dynamic_cast<IRAStream*>(p->source.get());
        return true;
    }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

private:
    // A restart must clear m_found, or settle() would report the end at once.
    void start() override {
        m_buf.clear();
        m_head = m_safe = 0;
        m_found = m_srcEnd = false;
    }
    void finish() override {
        m_buf.clear();
        m_head = m_safe = 0;
    }
    int32_t readDecoded(uint8_t* buffer, uint32_t length) override {
        if (length == 0) return 0;
        if (!settle()) return -1;
        size_t n = m_safe < length ? m_safe : length;
        std::memcpy(buffer, m_buf.data() + m_head, n);
        m_head += n;
        m_safe -= n;
        return int32_t(n);
    }
    bool decodedAtEnd() override {
        return atEndUnlessFailing([this] { return settle() && m_safe == 0; });
    }

    // Makes m_safe the count of buffered bytes known to come before any UEL
    // (0 only at the UEL or the end of the source); false on a failed read.
    bool settle() {
        while (m_safe == 0 && !m_found) {
            const size_t size = m_buf.size() - m_head;
            const uint8_t* p = m_buf.data() + m_head;
            size_t i = 0;
            for (; i < size; ++i) {
                if (p[i] != 0x1b) continue;
                // Near the end of the buffer just the bytes at hand are compared, so a possible
                // start of a UEL stops the scan too. With AB and the first four bytes of a UEL, i
                // stops at 2 and k is 4. An escape byte that begins something else is passed over
                // as data.
                size_t k = size - i < kUELLength ? size - i : kUELLength;
                if (std::memcmp(p + i, kUEL, k) == 0) break;
            }
            if (i < size && size - i >= kUELLength) {
                giveBack(m_head + i);  // the UEL and what follows go back to the source
                // From here on the loop reads no more: the source stands at the UEL, or right
                // behind it if it was read byte by byte.
                m_found = true;
                m_safe = i;
                return true;
            }
            // Bytes ahead of a possible UEL are released before more input is read; the unfinished
            // match is looked at again once they are delivered.
            if (i > 0) {
                m_safe = i;
                return true;
            }
            // Here i is 0, so the buffer is empty or starts with an unfinished match. An empty one
            // gives m_safe 0, the end.
            if (m_srcEnd) {
                m_safe = size;  // a partial UEL at the end of the source is data
                return true;
            }
            if (!more()) return false;
        }
        return true;
    }
    bool more() {
        // Delivered bytes are dropped first. What remains is an unfinished match of at most 8
        // bytes, so the buffer stays within 4104 bytes.
        if (m_head > 0) {
            m_buf.erase(m_buf.begin(), m_buf.begin() + std::ptrdiff_t(m_head));
            m_head = 0;
        }
        // Single bytes make the buffer end exactly with the last byte of the UEL, so nothing
        // behind it is taken from a source that cannot take it back.
        const size_t chunk = (m_pushback || m_ra) ? 4096 : 1;
        size_t old = m_buf.size();
        m_buf.resize(old + chunk);
        int32_t n = m_src.stream->read(m_buf.data() + old, uint32_t(chunk));
        if (n < 0) {
            m_buf.resize(old);
            return false;
        }
        m_buf.resize(old + size_t(n));
        if (n == 0) m_srcEnd = true;
        return true;
    }
    void giveBack(size_t from) {
        size_t n = m_buf.size() - from;
        if (m_pushback) {
            if (!m_pushback->unread(m_buf.data() + from, uint32_t(n)))
                throwStreamError(KPL_ERR_IO, kJobPlace, __LINE__, "Cannot push back the UEL");
        } else if (m_ra) {
            // The source stands n bytes past the start of the UEL. If it is at 4096 and the UEL is
            // at index 100 of 4096 buffered bytes, n is 3996 and the new position is 100.
            int64_t pos = m_src.stream->getPos();
            if (pos < 0 || !m_ra->setPos(pos - int64_t(n)))
                throwStreamError(KPL_ERR_IO, kJobPlace, __LINE__, "Cannot reposition at the UEL");
        }
        m_buf.resize(from);
    }

    IInputPushbackStream* m_pushback = nullptr;
    IRAStream* m_ra = nullptr;
    std::vector<uint8_t> m_buf;
    size_t m_head = 0;
    size_t m_safe = 0;
    bool m_found = false, m_srcEnd = false;
};

// TBCP: a leading 0x01 "M" (the mode switch) is dropped; 0x01 followed by a
// byte stands for that byte XOR 0x40.
class CTbcpStream : public CFilterInputStream<IInputStream> {
public:
    CClassID getClassID() const override { return StreamClassIDs::kTbcp; }
    bool init(const CClassParams& record) override {
        const CSourceParams* p = takeSource(record);
        if (!p) return false;
        m_flags = p->flags;
        return true;
    }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        CSourceParams rec;
        rec.flags = m_flags;
        return cloneOverSource<CTbcpStream>(out, factory, rec);
    }

private:
    void start() override {
        m_in.resize(4096);
        m_inPos = m_inLen = 0;
        m_escape = false;
        // The mode switch is looked for at the first byte alone; later on, 0x01 M is an ordinary
        // escape and gives 0x0D.
        m_start = true;
        m_srcEnd = false;
    }
    int32_t readDecoded(uint8_t* out, uint32_t length) override {
        uint32_t done = 0;
        while (done < length) {
            if (m_inPos == m_inLen) {
                if (done > 0) break;  // deliver what is decoded before reading on
                if (!refill()) return -1;
                if (m_inLen == 0) {
                    if (m_escape) {  // a lone 0x01 at the very end is kept
                        m_escape = false;
                        out[done++] = 0x01;
                    }
                    break;
                }
            }
            uint8_t b = m_in[m_inPos++];
            if (m_start) {
                m_start = false;
                if (b == 0x01) {
                    // The M may lie in the next block. Refilling overwrites nothing unread, and no
                    // output has been produced yet.
                    if (m_inPos == m_inLen && !refill()) return -1;
                    if (m_inPos < m_inLen && m_in[m_inPos] == 'M') {
                        ++m_inPos;
                        continue;
                    }
                    // Not a mode switch, so the 0x01 opens an escape: 0x01 0x44 gives 0x04.
                    // m_escape keeps this state across refills and calls.
                    m_escape = true;
                    continue;
                }
            }
            if (m_escape) {
                m_escape = false;
                out[done++] = uint8_t(b ^ 0x40);
            } else if (b == 0x01) {
                m_escape = true;
            } else {
                out[done++] = b;
            }
        }
        return int32_t(done);
    }
    bool decodedAtEnd() override {
        if (m_inPos < m_inLen) return false;  // (an escape byte alone still gives a byte)
        // A failed read answers false, so it is not taken for the end.
        if (!refill()) return false;
        return m_inLen == 0 && !m_escape;
    }

    // Overwrites m_in, so it may be called just when m_inPos equals m_inLen. Success with m_inLen
    // 0 means the end, and m_srcEnd then keeps the source from being read again.
    bool refill() {
        m_inPos = m_inLen = 0;
        if (m_srcEnd) return true;
        int32_t n = m_src.stream->read(m_in.data(), uint32_t(m_in.size()));
        if (n < 0) return false;
        if (n == 0) m_srcEnd = true;
        m_inLen = size_t(n);
        return true;
    }

    int32_t m_flags = 0;
    std::vector<uint8_t> m_in;
    size_t m_inPos = 0, m_inLen = 0;
    bool m_escape = false, m_start = true, m_srcEnd = false;
};

// Works in one of two modes chosen by start(). With a binary header, m_limit holds the section
// length and reading stops there. Otherwise m_limit is -1, and the bytes read while probing are
// replayed from m_prefix before the rest of the source.
class CEPSStream : public CFilterInputStream<IInputStream> {
public:
    CClassID getClassID() const override { return CEPSPreviewStream::classID; }
    bool init(const CClassParams& record) override {
        const CSourceParams* p = takeSource(record);
        if (!p) return false;
        m_closeInput = p->flag;
        return true;
    }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        if (!dynamic_cast<IRAInputStream*>(m_src.stream.get())) return false;
        CSourceParams rec;
        rec.flag = true;  // the clone owns its copy of the input
        return cloneOverSource<CEPSStream>(out, factory, rec);
    }

private:
    // The input stays open unless the close flag is set.
    void closeSource() override {
        if (m_closeInput) closeSourceAlso(true);
    }
    int32_t readDecoded(uint8_t* out, uint32_t length) override {
        // Prefix and source are not joined in one read: a request for 100 bytes first returns the
        // 4 probed ones.
        if (m_prefixPos < m_prefix.size()) {
            size_t n = m_prefix.size() - m_prefixPos;
            if (n > length) n = length;
            std::memcpy(out, m_prefix.data() + m_prefixPos, n);
            m_prefixPos += n;
            return int32_t(n);
        }
        if (m_limit >= 0) {
            // m_pos has to count from the start of the PostScript section here. With a limit of
            // 1000 and 900 bytes read, a request for 4096 is cut to 100.
            int64_t left = m_limit - m_pos;
            if (left <= 0) return 0;
            if (int64_t(length) > left) length = uint32_t(left);
        }
        return m_src.stream->read(out, length);
    }
    bool decodedAtEnd() override {
        if (m_prefixPos < m_prefix.size()) return false;
        if (m_limit >= 0 && m_pos >= m_limit) return true;
        return m_src.stream->atEnd();
    }

    // Little-endian on every host: the bytes 1E 00 00 00 give 30. The casts come before the
    // shifts, so a top byte of 0x80 or more cannot overflow a signed int.
    static uint32_t le32(const uint8_t* p) {
        return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    }
    void start() override {
        m_prefix.clear();
        m_prefixPos = 0;
        m_limit = -1;
        // Taken before the probe moves the source, because the section offset is counted from
        // where the EPS data begins.
        int64_t base = m_src.stream->getPos();
        uint8_t head[12];
        // Fewer than four bytes is no error: an empty or very short input goes whole into
        // m_prefix.
        int64_t n = readFully(*m_src.stream, head, 4);
        if (n < 0) throwStreamError(KPL_ERR_READ, kJobPlace, __LINE__, "Short or failed read");
        if (n == 4 && head[0] == 0xC5 && head[1] == 0xD0 && head[2] == 0xD3 && head[3] == 0xC6) {
            // Just the binary form needs a jump; an input without that header may be purely
            // sequential.
            IRAStream* ra = dynamic_cast<IRAStream*>(m_src.stream.get());
            if (!ra) throwStreamError(KPL_ERR_IO, kJobPlace, __LINE__, "EPS input stream isn't random access");
            if (readFully(*m_src.stream, head + 4, 8) != 8)
                throwStreamError(KPL_ERR_READ, kJobPlace, __LINE__, "Short or failed read");
            const uint32_t offset = le32(head + 4);
            const uint32_t length = le32(head + 8);
            if (base < 0) base = 0;
            if (!ra->setPos(base + int64_t(offset)))
                throwStreamError(KPL_ERR_IO, kJobPlace, __LINE__, "Invalid EPS PostScript section");
            m_limit = int64_t(length);
            return;
        }
        m_prefix.assign(head, head + n);  // not a binary EPS header: everything is PostScript
    }

    bool m_closeInput = false;
    std::vector<uint8_t> m_prefix;
    size_t m_prefixPos = 0;
    int64_t m_limit = -1;
};

}  // namespace

shared_ptr<IInputStream> CEPSPreviewStream::create(IKPLClassFactory* factory, const shared_ptr<IInputStream>& input,
                                                   bool closeInput) {
    if (!input) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kJobPlace, __LINE__);
    CSourceParams rec;
    rec.source = input;
    rec.flag = closeInput;
    return makeStream<IInputStream>(factory, classID, &rec, kJobPlace, __LINE__, "Failed to allocate EPS preview stream");
}

void registerJobStreamClasses(IKPLClassFactory* f) {
    f->registerClass(StreamClassIDs::kUEL, &creatorOf<CUELStream>);
    f->registerClass(StreamClassIDs::kTbcp, &creatorOf<CTbcpStream>);
    f->registerClass(CEPSPreviewStream::classID, &creatorOf<CEPSStream>);
}

}  // namespace KPL
