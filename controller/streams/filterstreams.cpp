// Streams over other streams or callbacks: push-back, user read and write,
// composite, shared random-access views and the predictor decoder.
#include <algorithm>
#include <memory>

#include "kpllock.h"
#include "streamimpl.h"

namespace KPL {

namespace {

const char* const kFilterPlace = "controller\\cfilterstream";

// --- Push-back ----------------------------------------------------------------------

class CPushbackStream : public CFilterInputStream<IInputPushbackStream> {
public:
    CClassID getClassID() const override { return StreamClassIDs::kPushback; }
    bool init(const CClassParams& record) override {
        const CSourceParams* p = takeSource(record);
        if (!p) return false;
        // Here the record's flag says whether closing this stream closes the source too;
        // closeSource() passes it on.
        m_closeSource = p->flag;
        return true;
    }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    // The source's position less what was pushed back.
    int64_t getPos() const override {
        if (!m_open) return -1;
        // The source has already moved past the bytes waiting in m_back, so they are subtracted: a
        // source at 10 with 3 bytes pushed back gives 7. When the source cannot tell its position,
        // m_pos, which unread() lowers, stands in. Pushing back more than was read would go below
        // zero, hence the clamp.
        int64_t p = m_src.stream->getPos();
        p = p >= 0 ? p - int64_t(m_back.size()) : m_pos;
        return p < 0 ? 0 : p;
    }

    // Puts count bytes in front of whatever is read next. The bytes need not be the ones read
    // before, and a later call's bytes come out ahead of an earlier call's. On failure nothing has
    // been pushed, because the only allocation happens before the first byte is stored.
    bool unread(const void* buffer, uint32_t count) override {
        if (!m_open || (!buffer && count)) return false;
        const uint8_t* p = static_cast<const uint8_t*>(buffer);
        try {
            // Grow geometrically: exact reserves would make many single-byte
            // push backs quadratic.
            size_t need = m_back.size() + count;
            if (need > m_back.capacity()) m_back.reserve(std::max(need, 2 * m_back.capacity()));
        } catch (const std::bad_alloc&) {
            return false;
        }
        // Stored last byte first, since reading pops from the back: unread of "abc" stores c, b,
        // a, and the next read gives a, b, c.
        for (uint32_t i = count; i > 0; --i) m_back.push_back(p[i - 1]);
        m_pos -= count;
        return true;
    }
    bool unreadByte(uint8_t byte) override { return unread(&byte, 1); }

private:
    // Pushed-back bytes belong to one opening of the stream; left over, they would be read ahead
    // of the source's first byte.
    void start() override { m_back.clear(); }
    void finish() override { m_back.clear(); }
    void closeSource() override { closeSourceAlso(m_closeSource); }

    // Serves pushed-back bytes first and goes to the source only when there were none. With 2
    // bytes waiting, a read of 10 returns 2 and leaves the source alone, so a short count does not
    // mean the end, and a source failure cannot swallow bytes already copied.
    int32_t readDecoded(uint8_t* out, uint32_t length) override {
        uint32_t done = 0;
        while (done < length && !m_back.empty()) {
            out[done++] = m_back.back();
            m_back.pop_back();
        }
        if (done < length && done == 0) {
            int32_t n = m_src.stream->read(out, length);
            if (n < 0) return -1;
            done = uint32_t(n);
        }
        return int32_t(done);
    }
    bool decodedAtEnd() override { return m_back.empty() && m_src.stream->atEnd(); }

    bool m_closeSource = false;
    std::vector<uint8_t> m_back;  // the next byte to read is at the back
};

// --- User streams -----------------------------------------------------------------------

class CUserReadStream : public COpenPosition<IInputStream> {
public:
    CClassID getClassID() const override { return StreamClassIDs::kUserRead; }
    bool init(const CClassParams& record) override {
        const CUserStreamReadParams* p = dynamic_cast<const CUserStreamReadParams*>(&record);
        // A null callback is refused here, while user may be null, as it is only handed back to
        // the callback.
        if (!p || !p->read) return false;
        m_fn = p->read;
        m_user = p->user;
        return true;
    }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    // Asks the callback once per call, so a result shorter than length is normal. A failing
    // callback changes neither m_pos nor m_end, and the next read calls it again.
    int32_t read(void* buffer, uint32_t length) override {
        if (!m_open || !m_fn || (!buffer && length)) return -1;
        if (m_end || length == 0) return 0;
        // The count is returned as int32_t, so larger requests are cut down to what it can hold.
        if (length > 0x7fffffffu) length = 0x7fffffffu;
        uint32_t produced = 0;
        bool end = false;
        // A callback that claims more bytes than it was offered is treated as failed, because its
        // count would otherwise be passed on as valid data.
        if (m_fn(m_user, buffer, length, &produced, &end) != 0 || produced > length) return -1;
        // The end flag may come together with the last bytes: 5 bytes with end set returns 5 now
        // and 0 from then on, without calling the callback again.
        m_end = end;
        m_pos += produced;
        return int32_t(produced);
    }
    bool atEnd() override { return !m_open || m_end; }

private:
    // Clears the remembered end only; the callback gets no sign that reading starts over.
    void reopen() override { m_end = false; }

    IInputStream::UserReadFn m_fn = nullptr;
    void* m_user = nullptr;
    bool m_end = false;
};

// Hands each write straight to a callback with nothing buffered, which is why flush() has no work
// to do. Since init() refuses a null callback, write() calls m_fn without testing it.
class CUserWriteStream : public COpenPosition<IOutputStream> {
public:
    using IOutputStream::write;

    CClassID getClassID() const override { return StreamClassIDs::kUserWrite; }
    bool init(const CClassParams& record) override {
        const CUserStreamWriteParams* p = dynamic_cast<const CUserStreamWriteParams*>(&record);
        if (!p || !p->write) return false;
        m_fn = p->write;
        m_user = p->user;
        return true;
    }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    int32_t write(const void* buffer, uint32_t length) override {
        if (!m_open || (!buffer && length) || length > 0x7fffffffu) return -1;
        if (length == 0) return 0;
        // The callback takes the whole buffer or fails; there is no partial count. On a non-zero
        // result m_pos stays where it was.
        if (m_fn(m_user, buffer, int32_t(length)) != 0) return -1;
        m_pos += length;
        return int32_t(length);
    }
    void flush() override {}

private:
    IOutputStream::UserWriteFn m_fn = nullptr;
    void* m_user = nullptr;
};

// --- Composite ----------------------------------------------------------------------------

class CCompositeStreamImpl : public virtual CCompositeStream {
public:
    CClassID getClassID() const override { return CCompositeStream::classID; }
    // No parameter record is accepted. Members come in through addStream(), which is also how
    // clone() fills the new object it makes with a null record.
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        shared_ptr<IKPLObject> obj = makeThrough<CCompositeStreamImpl>(factory, getClassID(), nullptr);
        shared_ptr<CCompositeStream> c = objectCast<CCompositeStream>(obj);
        if (!c) return false;
        // Copies the members in order and gives up at the first one that cannot be cloned. The
        // assignment to out comes last, so a failure leaves the caller's pointer untouched.
        // Position and open state are not carried over.
        for (const CSourceLink& m : m_members) {
            shared_ptr<IInputStream> copy = cloneInput(m.stream, factory);
            if (!copy || !c->addStream(copy)) return false;
        }
        out = std::move(obj);
        return true;
    }

    // Appends to the sequence, even while the composite is open. After the end was reached m_index
    // equals the old member count, so the next read continues with the stream added here.
    bool addStream(const shared_ptr<IInputStream>& stream) override {
        if (!stream) return false;
        m_members.emplace_back();
        m_members.back().stream = stream;
        return true;
    }

    // Opens no member; read() and atEnd() open each one when its turn comes, so at most one is
    // held open by the composite.
    void open() override {
        if (m_open) return;
        m_index = 0;
        m_memberOpen = false;
        m_pos = 0;
        m_open = true;
    }
    void close() override {
        if (!m_open) return;
        m_open = false;
        // Members before m_index were closed as they ended and later ones were not opened yet,
        // which leaves only the current one to close.
        if (m_memberOpen && m_index < m_members.size()) m_members[m_index].close();
        m_memberOpen = false;
    }
    bool isOpen() const override { return m_open; }
    int64_t getPos() const override { return m_open ? m_pos : -1; }

    // Returns bytes from one member per call and does not fill up from the next. Members of 3 and
    // 5 bytes read with length 10 give 3, then 5, then 0. A failing member is not skipped: m_index
    // stays, and the next read tries it again.
    int32_t read(void* buffer, uint32_t length) override {
        if (!m_open || (!buffer && length)) return -1;
        if (length == 0) return 0;
        while (m_index < m_members.size()) {
            CSourceLink& m = m_members[m_index];
            if (!m_memberOpen) {
                m.open();
                // Set only once open() has returned. If it throws, the flag stays false and the
                // next call tries to open the same member again.
                m_memberOpen = true;
            }
            int32_t n = m.stream->read(buffer, length);
            if (n < 0) return -1;
            if (n > 0) {
                m_pos += n;
                return n;
            }
            // Zero bytes for a non-zero length is taken as this member's end; close it before
            // m_index moves on, as close() looks only at the current member.
            m.close();
            m_memberOpen = false;
            ++m_index;
        }
        return 0;
    }
    bool atEnd() override {
        if (!m_open) return true;
        // A member that cannot be opened is reported by the next read.
        return atEndUnlessFailing([this] {
            // Walks past members that have ended, including empty ones, closing each. This moves
            // m_index but not m_pos, and a member found to have data stays open for the next read.
            while (m_index < m_members.size()) {
                CSourceLink& m = m_members[m_index];
                if (!m_memberOpen) {
                    m.open();
                    m_memberOpen = true;
                }
                if (!m.stream->atEnd()) return false;
                m.close();
                m_memberOpen = false;
                ++m_index;
            }
            return true;
        });
    }

private:
    std::vector<CSourceLink> m_members;
    size_t m_index = 0;
    bool m_memberOpen = false;
    bool m_open = false;
    int64_t m_pos = 0;
};

// --- Shared random-access views ---------------------------------------------------------------

struct SharedCore {
    // The one stream behind all views made from each other by clone(). Its own position means
    // nothing between calls, since any view may have moved it.
    shared_ptr<IRAInputStream> stream;
    CKPLCriticalSection lock;
    // Views that are open now; the stream may be closed only when this drops back to 0.
    int openViews = 0;
    // True when a view opened the stream. A stream that was already open before the first view is
    // left open after the last one.
    bool openedByViews = false;
};

// A read-only window with its own position over a stream shared with other views. Each view keeps
// m_open and m_pos to itself, while the lock in SharedCore covers opening, closing, the length and
// each seek with its read.
class CSharedView : public virtual IRAInputStream {
public:
    CClassID getClassID() const override { return StreamClassIDs::kSharedView; }
    bool init(const CClassParams& record) override {
        const CSharedViewParams* p = dynamic_cast<const CSharedViewParams*>(&record);
        if (!p || !p->stream) return false;
        m_core = std::make_shared<SharedCore>();
        m_core->stream = p->stream;
        return true;
    }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        if (!m_core) return false;
        shared_ptr<IKPLObject> obj = makeThrough<CSharedView>(factory, getClassID(), nullptr);
        CSharedView* v = dynamic_cast<CSharedView*>(obj.get());
        if (!v) return false;
        // The clone shares the core and not a copy of the stream. It starts closed and gets its
        // own position, 0, when opened.
        v->m_core = m_core;
        out = std::move(obj);
        return true;
    }
    ~CSharedView() override {
        // An open view must give back its count, or the last close would never bring openViews to
        // 0 and the stream would stay open.
        if (m_open) close();
    }

    void open() override {
        if (m_open) return;
        if (!m_core) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kFilterPlace, __LINE__);
        CKPLLock l(m_core->lock);
        // The view is counted and marked open only after the stream has opened, so a throwing
        // open() leaves nothing for close() to undo.
        if (!m_core->stream->isOpen()) {
            m_core->stream->open();
            m_core->openedByViews = true;
        }
        ++m_core->openViews;
        m_open = true;
        m_pos = 0;
    }
    void close() override {
        if (!m_open) return;
        m_open = false;
        CKPLLock l(m_core->lock);
        // With two views open, closing the first takes the count from 2 to 1 and leaves the stream
        // alone; the second takes it to 0 and closes it, provided a view had opened it.
        if (--m_core->openViews == 0 && m_core->openedByViews) {
            m_core->openedByViews = false;
            m_core->stream->close();
        }
    }
    bool isOpen() const override { return m_open; }
    int64_t getPos() const override { return m_open ? m_pos : -1; }

    int32_t read(void* buffer, uint32_t length) override {
        if (!m_open || (!buffer && length)) return -1;
        // Held across both the seek and the read. Released in between, another view could move the
        // stream and this one would get bytes from the wrong place.
        CKPLLock l(m_core->lock);
        int64_t len = m_core->stream->getLength();
        // At or past a known length the answer is the end, without a seek. A negative length means
        // unknown, and the seek and read decide.
        if (len >= 0 && m_pos >= len) return 0;
        if (!m_core->stream->setPos(m_pos)) return -1;
        int32_t n = m_core->stream->read(buffer, length);
        if (n > 0) m_pos += n;
        return n;
    }
    bool atEnd() override {
        if (!m_open) return true;
        int64_t len = getLength();
        return len >= 0 && m_pos >= len;
    }
    int64_t skip(int64_t count) override {
        if (!m_open) return -1;
        if (count <= 0) return 0;
        int64_t len = getLength();
        if (len < 0) return IInputStream::skip(count);
        return skipWithin(m_pos, len, count);
    }
    int64_t getLength() override {
        if (!m_core) return -1;
        CKPLLock l(m_core->lock);
        return m_core->stream->getLength();
    }
    // Only records the position; the shared stream is moved by the next read. The position right
    // at the end is allowed, so in a 100-byte stream 100 is accepted and 101 refused. With an
    // unknown length any non-negative position is taken here and a bad one shows up as a failed
    // read.
    bool setPos(int64_t position) override {
        if (!m_open || position < 0) return false;
        int64_t len = getLength();
        if (len >= 0 && position > len) return false;
        m_pos = position;
        return true;
    }
    bool getAbsolutePath(KPLSysString& path) const override {
        return m_core && m_core->stream->getAbsolutePath(path);
    }
    bool getFileName(KPLSysString& name) const override { return m_core && m_core->stream->getFileName(name); }

private:
    std::shared_ptr<SharedCore> m_core;
    bool m_open = false;
    int64_t m_pos = 0;
};

// --- Predictor -----------------------------------------------------------------------------

class CPredictStream : public CFilterInputStream<IInputStream> {
public:
    CClassID getClassID() const override { return CPredictInputStream::classID; }
    bool init(const CClassParams& record) override {
        const CPredictParams* p = dynamic_cast<const CPredictParams*>(&record);
        if (!p || !p->source) return false;
        const int bpc = p->bitsPerComponent;
        // 1 passes data through, 2 is the TIFF predictor and 10 to 15 are the PNG ones. The PNG
        // values are all handled alike, because each row names its own filter in its first byte.
        if (!(p->predictor == 1 || p->predictor == 2 || (p->predictor >= 10 && p->predictor <= 15))) return false;
        // The limit of 32 colours matches the size of last[] in untiff().
        if (p->colors < 1 || p->colors > 32 || p->columns < 1) return false;
        if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16) return false;
        // Computed in 64 bits, as 32 colours of 16 bits over a large column count overflows 32.
        // The limit below keeps a row, and so the buffers start() allocates, within 256 MiB.
        const uint64_t bits = uint64_t(p->colors) * uint64_t(bpc) * uint64_t(p->columns);
        if (bits > (uint64_t(1) << 31)) return false;
        m_params = *p;
        m_src.stream = p->source;
        // Rows are padded to whole bytes: 1 colour of 1 bit over 10 columns is 10 bits, hence 2
        // bytes.
        m_rowBytes = size_t((bits + 7) / 8);
        // The distance in bytes to the pixel on the left, rounded up so that it is at least 1.
        // Three colours of 8 bits give 3; one colour of 1 bit gives 1.
        m_bpp = size_t((p->colors * bpc + 7) / 8);
        return true;
    }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        CPredictParams rec = m_params;
        // The copy needs a source of its own; with a shared one the two decoders would take rows
        // from each other.
        rec.source = cloneInput(m_params.source, factory);
        if (!rec.source) return false;
        return cloneFromRecord<CPredictStream>(out, factory, getClassID(), rec);
    }

private:
    void start() override {
        // The first row has no row above it, and PNG filters treat the missing one as zeros.
        m_prev.assign(m_rowBytes, 0);
        // One byte more than a row, for the filter type that leads each PNG row.
        m_row.assign(m_rowBytes + 1, 0);
        m_rowPos = m_rowLen = 0;
        m_end = m_badRow = false;
    }
    // Copies from the current row and decodes another whenever it is used up. With 4-byte rows, a
    // read of 10 takes 4, 4 and 2, and the last 2 bytes wait for the next call.
    int32_t readDecoded(uint8_t* out, uint32_t length) override {
        if (m_params.predictor == 1) return m_src.stream->read(out, length);
        uint32_t done = 0;
        while (done < length) {
            if (m_rowPos == m_rowLen) {
                int r;
                try {
                    r = nextRow();
                } catch (const IKPLError& e) {
                    if (done == 0 || isPanic(e)) throw;
                    break;  // the rows before a bad row first; the next read raises
                }
                if (r < 0) {
                    if (done == 0) return -1;
                    break;  // deliver the rows decoded so far
                }
                if (r == 0) break;
            }
            size_t n = m_rowLen - m_rowPos;
            if (n > length - done) n = length - done;
            std::memcpy(out + done, m_outRow + m_rowPos, n);
            m_rowPos += n;
            done += uint32_t(n);
        }
        return int32_t(done);
    }
    bool decodedAtEnd() override {
        if (m_params.predictor == 1) return m_src.stream->atEnd();
        if (m_rowPos < m_rowLen) return false;
        // Only decoding can tell whether another row exists. A row decoded here stays in m_row
        // with m_rowPos at 0, so the next read delivers it. A failed source read gives -1, which
        // does not count as the end.
        return atEndUnlessFailing([this] { return nextRow() == 0; });
    }

    // Decodes the next row: 1 when one is ready, 0 at the end, -1 when the
    // source fails. A last partial row is decoded as far as it goes. A row of
    // an unknown PNG type raises, and so does every call after it.
    int nextRow() {
        // The old row is dropped first, so an error below leaves no stale bytes to be delivered.
        m_rowPos = m_rowLen = 0;
        if (m_badRow) badRow(__LINE__);
        if (m_end) return 0;
        const bool png = m_params.predictor >= 10;
        const size_t want = png ? m_rowBytes + 1 : m_rowBytes;
        int64_t got = readFully(*m_src.stream, m_row.data(), want);
        if (got < 0) return -1;
        // A short row is the last one. With 300-byte PNG rows 301 bytes are wanted; if 101 arrive,
        // 100 are decoded and the next call returns 0.
        if (size_t(got) < want) m_end = true;
        // A lone filter type with no data behind it counts as the end, not as an empty row.
        if (got == 0 || (png && got == 1)) {
            m_end = true;
            return 0;
        }
        if (png) {
            size_t n = size_t(got) - 1;
            uint8_t* cur = m_row.data() + 1;
            unpng(m_row[0], cur, n);
            // Copied after decoding, because filters refer to the decoded row above. A copy is
            // needed since the next read overwrites m_row.
            std::memcpy(m_prev.data(), cur, n);
            m_outRow = cur;
            m_rowLen = n;
        } else {
            untiff(m_row.data(), size_t(got));
            m_outRow = m_row.data();
            m_rowLen = size_t(got);
        }
        return 1;
    }

    // Undoes one row's filter in place, left to right, so cur[i - bpp] is already decoded when it
    // is used. Sums wrap modulo 256, as PNG requires.
    void unpng(uint8_t type, uint8_t* cur, size_t n) {
        const uint8_t* up = m_prev.data();
        const size_t bpp = m_bpp;
        switch (type) {
            case 0:
                break;
            case 1:
                // The first pixel has no left neighbour and stays as it is.
                for (size_t i = bpp; i < n; ++i) cur[i] = uint8_t(cur[i] + cur[i - bpp]);
                break;
            case 2:
                for (size_t i = 0; i < n; ++i) cur[i] = uint8_t(cur[i] + up[i]);
                break;
            case 3:
                for (size_t i = 0; i < n; ++i) {
                    int left = i >= bpp ? cur[i - bpp] : 0;
                    // The sum is taken as int so that it keeps its ninth bit before halving: left
                    // 200 and up 100 give 150, where a byte sum would have wrapped to 44 and given
                    // 22.
                    cur[i] = uint8_t(cur[i] + ((left + up[i]) >> 1));
                }
                break;
            case 4:
                for (size_t i = 0; i < n; ++i) {
                    int a = i >= bpp ? cur[i - bpp] : 0;
                    int b = up[i];
                    int c = i >= bpp ? up[i - bpp] : 0;
                    // Paeth: picks whichever of left, up and upper left is closest to a + b - c.
                    // With a=10, b=20, c=10, p is 20 and b wins with distance 0. Ties must go to
                    // a, then b, then c, or the output differs from what the encoder assumed.
                    int p = a + b - c;
                    int pa = p > a ? p - a : a - p;
                    int pb = p > b ? p - b : b - p;
                    int pc = p > c ? p - c : c - p;
                    int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                    cur[i] = uint8_t(cur[i] + pred);
                }
                break;
            default:
                badRow(__LINE__);
        }
    }
    [[noreturn]] void badRow(int line) {
        // Set before throwing, so that nextRow() raises again on later calls and does not go on
        // with the row after.
        m_badRow = true;
        throwStreamError(KPL_ERR_IO, kFilterPlace, line, "Invalid PNG predictor");
    }

    // Undoes horizontal differencing: each sample is added to the same colour of the pixel before
    // it. Rows are independent, so m_prev is not used.
    void untiff(uint8_t* row, size_t n) {
        const int colors = m_params.colors;
        const int bpc = m_params.bitsPerComponent;
        if (bpc == 8) {
            for (size_t i = size_t(colors); i < n; ++i) row[i] = uint8_t(row[i] + row[i - colors]);
        } else if (bpc == 16) {
            const size_t step = size_t(colors) * 2;
            for (size_t i = step; i + 1 < n; i += 2) {
                // Samples are big-endian and added as 16-bit values, since a carry must reach the
                // high byte: 0x00FF plus 0x0001 is 0x0100. An odd byte at the end of a short row
                // is left alone.
                unsigned v = ((unsigned(row[i]) << 8) | row[i + 1]) + ((unsigned(row[i - step]) << 8) | row[i - step + 1]);
                row[i] = uint8_t(v >> 8);
                row[i + 1] = uint8_t(v);
            }
        } else {
            const unsigned mask = (1u << bpc) - 1;
            const size_t samples = n * 8 / size_t(bpc);
            unsigned last[32] = {};
            for (size_t s = 0; s < samples; ++s) {
                size_t bit = s * size_t(bpc);
                // Samples are packed from the high bits down, and with 1, 2 or 4 bits none crosses
                // a byte. For 4 bits and one colour, bytes 0x12 0x30 hold 1, 2, 3, 0 and become 1,
                // 3, 6, 6, that is 0x13 0x66.
                int shift = 8 - bpc - int(bit % 8);
                unsigned v = (row[bit / 8] >> shift) & mask;
                unsigned c = s % size_t(colors);
                if (s >= size_t(colors)) v = (v + last[c]) & mask;
                last[c] = v;
                row[bit / 8] = uint8_t((row[bit / 8] & ~(mask << shift)) | (v << shift));
            }
        }
    }

    CPredictParams m_params;
    size_t m_rowBytes = 0, m_bpp = 1;
    std::vector<uint8_t> m_prev, m_row;
    // Points into m_row, one byte in for PNG rows to pass over the filter type; good only until
    // the next nextRow().
    const uint8_t* m_outRow = nullptr;
    size_t m_rowPos = 0, m_rowLen = 0;
    bool m_end = false, m_badRow = false;
};

}  // namespace

shared_ptr<CCompositeStream> CCompositeStream::create(IKPLClassFactory* factory) {
    return createInstance<CCompositeStream>(factory, classID);
}

shared_ptr<IInputStream> CPredictInputStream::create(IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream,
                                                     uint8_t predictor, uint8_t colors, uint8_t bitsPerComponent,
                                                     int32_t columns) {
    // Only the pointers are checked here; the value ranges are checked in CPredictStream::init().
    if (!factory || !stream) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kFilterPlace, __LINE__);
    CPredictParams rec;
    rec.source = stream;
    rec.predictor = predictor;
    rec.colors = colors;
    rec.bitsPerComponent = bitsPerComponent;
    rec.columns = columns;
    return makeStream<IInputStream>(factory, classID, &rec, kFilterPlace, __LINE__, "Failed to allocate input stream");
}

// Each id must be the one the class returns from getClassID(), because the clone() methods ask the
// factory by that id.
void registerFilterStreamClasses(IKPLClassFactory* f) {
    f->registerClass(StreamClassIDs::kPushback, &creatorOf<CPushbackStream>);
    f->registerClass(StreamClassIDs::kUserRead, &creatorOf<CUserReadStream>);
    f->registerClass(StreamClassIDs::kUserWrite, &creatorOf<CUserWriteStream>);
    f->registerClass(CCompositeStream::classID, &creatorOf<CCompositeStreamImpl>);
    f->registerClass(StreamClassIDs::kSharedView, &creatorOf<CSharedView>);
    f->registerClass(CPredictInputStream::classID, &creatorOf<CPredictStream>);
}

}  // namespace KPL
