// Subfile streams: a byte range of another stream, random access when the
// source is, and the PDF subfile with its "endstream" check.
#include <cstdint>
#include <type_traits>

#include "streamimpl.h"

namespace KPL {

namespace {

// Presents a byte range of another stream as a stream of its own, in a sequential and a
// random-access variant built from one template. A CSubfileParams record fills the object in init,
// and the base class's open then runs start, which either moves a sequential source forward to the
// range or, for random access, runs the pending "endstream" check once. After that, m_pos counts
// from the start of the range, and reads are cut to m_length and to what the source holds.
// CPDFSubfileStream::create builds the random-access variant with the check switched on.
const char* const kSubfilePlace = "controller\\csubfilestream";

template <bool RA>
class CSubfileStream : public CFilterInputStream<std::conditional_t<RA, IRAInputStream, IInputStream>> {
    using Base = CFilterInputStream<std::conditional_t<RA, IRAInputStream, IInputStream>>;
    using Base::m_open;
    using Base::m_pos;
    using Base::m_src;

public:
    explicit CSubfileStream(CClassID id = RA ? StreamClassIDs::kRASubfile : StreamClassIDs::kSubfile) : m_id(id) {}

    CClassID getClassID() const override { return m_id; }
    bool init(const CClassParams& record) override {
        const CSubfileParams* p = dynamic_cast<const CSubfileParams*>(&record);
        if (!p || !p->source || p->offset < 0 || p->length < 0) return false;
        // The random-access variant later uses its casts to IRAStream without a null test, so a
        // source lacking that interface has to be refused here.
        if (RA && !dynamic_cast<IRAInputStream*>(p->source.get())) return false;
        m_src.stream = p->source;
        m_offset = p->offset;
        m_length = p->length;
        m_check = p->checkEndstream;
        return true;
    }
    // The clone gets its own clone of the source and starts unopened. A clone taken after a
    // successful checked open carries the corrected length and does not check again.
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        CSubfileParams rec;
        rec.source = cloneInput(m_src.stream, factory);
        if (!rec.source) return false;
        rec.offset = m_offset;
        rec.length = m_length;
        rec.checkEndstream = m_check;
        shared_ptr<IKPLObject> obj;
        if (factory) {
            if (!factory->createInstance(obj, m_id, &rec)) return false;
        } else {
            // Passing m_id keeps the class id of a PDF subfile; default construction would turn it
            // into kRASubfile.
            obj = makeObject<CSubfileStream<RA>>(m_id);
            if (!obj->init(rec)) return false;
        }
        out = std::move(obj);
        return true;
    }

    // Random access (used when RA).
    int64_t getLength() {
        IRAStream* ra = dynamic_cast<IRAStream*>(m_src.stream.get());
        int64_t len = m_length;
        if (ra) {
            int64_t srcLen = ra->getLength();
            if (srcLen >= 0) {
                int64_t avail = srcLen > m_offset ? srcLen - m_offset : 0;
                if (avail < len) len = avail;
            }
        }
        return len;
    }
    // Moves only m_pos; the source is positioned by the next read. The position just past the last
    // byte is accepted, and a refused call leaves m_pos unchanged.
    bool setPos(int64_t position) {
        if (!m_open || position < 0 || position > getLength()) return false;
        m_pos = position;
        return true;
    }
    int64_t skip(int64_t count) override {
        if (!m_open) return -1;
        if (count <= 0) return 0;
        if constexpr (RA) {
            return skipWithin(m_pos, getLength(), count);
        } else {
            return IInputStream::skip(count);
        }
    }

    bool getAbsolutePath(KPLSysString& path) const override { return m_src.stream->getAbsolutePath(path); }
    bool getFileName(KPLSysString& name) const override { return m_src.stream->getFileName(name); }

private:
    void start() override {
        if constexpr (RA) {
            if (m_check) {
                checkEndstream();
                // Cleared only after the check returns, so a check that raises runs again at the
                // next open. The length it found stays for later opens.
                m_check = false;
            }
        } else {
            int64_t cur = m_src.stream->getPos();
            if (cur < 0) cur = 0;
            // A sequential source cannot go back. With offset 100, a source at 30 skips 70 bytes,
            // while one at 101 raises.
            if (cur > m_offset) throwStreamError(KPL_ERR_IO, kSubfilePlace, __LINE__, "Subfile before the source position");
            int64_t want = m_offset - cur;
            int64_t got = m_src.stream->skip(want);
            if (got < 0) throwStreamError(KPL_ERR_READ, kSubfilePlace, __LINE__, "Short or failed read");
            // If the source ends before the range begins, the stream opens but reads as empty.
            m_sourceShort = got < want;
        }
    }

    int32_t readDecoded(uint8_t* buffer, uint32_t length) override {
        int64_t left = m_length - m_pos;
        if (left <= 0 || length == 0 || m_sourceShort) return 0;
        // The cast loses nothing, because left is smaller than the 32-bit length here.
        if (int64_t(length) > left) length = uint32_t(left);
        if constexpr (RA) {
            IRAStream* ra = dynamic_cast<IRAStream*>(m_src.stream.get());
            // Positioning before each read means that other users of the same source may move it
            // between reads.
            if (!ra->setPos(m_offset + m_pos)) return 0;  // the source ends before the range
        }
        return m_src.stream->read(buffer, length);
    }
    bool decodedAtEnd() override {
        if (m_pos >= m_length || m_sourceShort) return true;
        if constexpr (RA) {
            // The source may end before the range does, so the usable length decides here, not
            // m_length.
            return m_pos >= getLength();
        } else {
            return m_src.stream->atEnd();
        }
    }

    // When "endstream" does not follow the range, the range grows up to the
    // line end before the next "endstream" (a /Length that was too small).
    void checkEndstream() {
        static const char kKey[] = "endstream";
        const size_t keyLen = sizeof(kKey) - 1;
        IRAStream* ra = dynamic_cast<IRAStream*>(m_src.stream.get());
        IInputStream& in = *m_src.stream;
        // A length past the 64-bit limit (a damaged /Length) ends with the source.
        int64_t end = m_length > INT64_MAX - m_offset ? INT64_MAX : m_offset + m_length;
        uint8_t head[64];
        // A source that cannot reach the end of the range leaves the length as recorded.
        if (!ra->setPos(end)) return;
        int64_t n = readFully(in, head, sizeof(head));
        if (n <= 0) return;
        int64_t i = 0;
        // White space, including null bytes, may stand between the data and the keyword, so it is
        // skipped before comparing.
        while (i < n && (head[i] == ' ' || head[i] == '\r' || head[i] == '\n' || head[i] == '\t' || head[i] == '\f' ||
                         head[i] == 0))
            ++i;
        if (n - i >= int64_t(keyLen) && std::memcmp(head + i, kKey, keyLen) == 0) return;
        // Also true when only white space is left, since comparing zero bytes counts as a match.
        if (n - i < int64_t(keyLen) && std::memcmp(head + i, kKey, size_t(n - i)) == 0 && n < int64_t(sizeof(head)))
            return;  // the source ends inside the keyword
        // Search on for the keyword.
        std::vector<uint8_t> block(64 * 1024 + keyLen);
        // Source offset of block[0], kept in step with the block so that a match at index k lies
        // at base + k.
        int64_t base = end;
        size_t carry = 0;
        if (!ra->setPos(end)) return;
        for (;;) {
            int64_t got = readFully(in, block.data() + carry, block.size() - carry);
            if (got <= 0) return;
            size_t total = carry + size_t(got);
            for (size_t k = 0; k + keyLen <= total; ++k) {
                if (block[k] == 'e' && std::memcmp(block.data() + k, kKey, keyLen) == 0) {
                    int64_t at = base + int64_t(k);
                    // Drop the line end before the keyword.
                    int64_t stop = at;
                    uint8_t prev[2];
                    // Looks back only as far as the old end, so the line-end trimming never cuts
                    // into the recorded range. Moving the source is harmless, as the search stops
                    // here.
                    if (stop - 2 >= end && ra->setPos(stop - 2) && in.completeRead(prev, 2)) {
                        if (prev[1] == '\n') {
                            --stop;
                            if (prev[0] == '\r') --stop;
                        } else if (prev[1] == '\r') {
                            --stop;
                        }
                    } else if (stop - 1 >= end && ra->setPos(stop - 1) && in.completeRead(prev, 1)) {
                        if (prev[0] == '\n' || prev[0] == '\r') --stop;
                    }
                    // The length can only grow. With offset 100 and length 50, a keyword at 172
                    // after "\r\n" gives stop 170 and a new length of 70.
                    if (stop > end) m_length = stop - m_offset;
                    return;
                }
            }
            // readFully comes back short only at the end of the source, so no keyword was found
            // and the length stays.
            if (size_t(got) < block.size() - carry) return;  // the end of the source
            // Keeps the last 8 bytes so that a keyword split between two blocks is still found; 8
            // bytes cannot hold the whole keyword, so nothing matches twice.
            carry = keyLen - 1;
            std::memmove(block.data(), block.data() + total - carry, carry);
            base += int64_t(total - carry);
        }
    }

    CClassID m_id;
    int64_t m_offset = 0;
    int64_t m_length = 0;
    bool m_check = false;
    bool m_sourceShort = false;
};

// Needed because creatorOf default-constructs the object, which would give it the plain
// random-access id.
shared_ptr<IKPLObject> createPDFSubfile(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CSubfileStream<true>>(CPDFSubfileStream::classID);
}

}  // namespace

// Clears out first, so a failure leaves it empty. The source is not searched here; that waits for
// the first open.
void CPDFSubfileStream::create(shared_ptr<IRAInputStream>& out, IKPLClassFactory* factory,
                               const shared_ptr<IRAInputStream>& source, int64_t offset, int64_t length) {
    out.reset();
    if (!factory || !source || offset < 0 || length < 0) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kSubfilePlace, __LINE__);
    CSubfileParams rec;
    rec.source = source;
    rec.offset = offset;
    rec.length = length;
    rec.checkEndstream = true;
    out = createInstance<IRAInputStream>(factory, classID, &rec);
    if (!out) throwKPLError(KPL_ERR_IO, kSubfilePlace, __LINE__);
}

void registerSubfileStreamClasses(IKPLClassFactory* f) {
    f->registerClass(StreamClassIDs::kSubfile, &creatorOf<CSubfileStream<false>>);
    f->registerClass(StreamClassIDs::kRASubfile, &creatorOf<CSubfileStream<true>>);
    f->registerClass(CPDFSubfileStream::classID, &createPDFSubfile);
}

}  // namespace KPL
