// Shared pieces of the stream classes: internal creation records, the source
// link of streams over other streams, and creation helpers.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kplerror.h"
#include "kplobject.h"
#include "kplstream.h"
#include "kplstreamclasses.h"
#include "kplstring.h"

namespace KPL {

inline constexpr const char* kStreamPlace = "controller\\cstream";

// --- Internal creation records --------------------------------------------

class CFileStreamParams : public CClassParams {
public:
    KPLSysString path;  // UTF-8
    int mode = 0;
};

// A stream over one source stream.
class CSourceParams : public CClassParams {
public:
    shared_ptr<IInputStream> source;
    bool flag = false;  // raw (flate), close source (push-back, EPS)
    int32_t flags = 0;  // TBCP flags
};

class CFlateOutputParams : public CClassParams {
public:
    shared_ptr<IOutputStream> target;
    int level = 6;
    bool raw = false;
};

class CLz4OutputParams : public CClassParams {
public:
    shared_ptr<IOutputStream> target;
    bool closeTarget = false;
    bool contentChecksum = true;
};

class CSubfileParams : public CClassParams {
public:
    shared_ptr<IInputStream> source;
    int64_t offset = 0;
    int64_t length = 0;
    bool checkEndstream = false;
};

class CPredictParams : public CClassParams {
public:
    shared_ptr<IInputStream> source;
    int predictor = 1;
    int colors = 1;
    int bitsPerComponent = 8;
    int32_t columns = 1;
};

class CSharedViewParams : public CClassParams {
public:
    shared_ptr<IRAInputStream> stream;
};

// --- Helpers -----------------------------------------------------------------

template <class C>
shared_ptr<IKPLObject> creatorOf(const CClassParams*, IKPLClassFactory*) {
    return makeObject<C>();
}

// Makes an object of class C through the factory, or directly when there is
// none (clones made without a factory).
template <class C>
shared_ptr<IKPLObject> makeThrough(IKPLClassFactory* factory, const CClassID& id, const CClassParams* record) {
    shared_ptr<IKPLObject> obj;
    if (factory) {
        if (!factory->createInstance(obj, id, record)) return shared_ptr<IKPLObject>();
        return obj;
    }
    obj = makeObject<C>();
    if (record && !obj->init(*record)) return shared_ptr<IKPLObject>();
    return obj;
}

inline shared_ptr<IInputStream> cloneInput(const shared_ptr<IInputStream>& s, IKPLClassFactory* factory) {
    if (!s) return shared_ptr<IInputStream>();
    shared_ptr<IKPLObject> c;
    if (!s->clone(c, factory) || !c) return shared_ptr<IInputStream>();
    return objectCast<IInputStream>(std::move(c));
}

[[noreturn]] void throwStreamError(int code, const char* place, int line, const char* text);

// Makes a stream of class id through the factory from the record; error 6
// with the text when none can be made.
template <class T>
shared_ptr<T> makeStream(IKPLClassFactory* factory, const CClassID& id, const CClassParams* record,
                         const char* place, int line, const char* failure) {
    shared_ptr<T> s = createInstance<T>(factory, id, record);
    if (!s) throwStreamError(KPL_ERR_OUT_OF_MEMORY, place, line, failure);
    return s;
}

// A copy of an object made from the record (through the factory when there is one).
template <class C>
bool cloneFromRecord(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory, const CClassID& id,
                     const CClassParams& record) {
    shared_ptr<IKPLObject> obj = makeThrough<C>(factory, id, &record);
    if (!obj) return false;
    out = std::move(obj);
    return true;
}

// Advances pos by up to count within a stream of the given length; the count passed.
inline int64_t skipWithin(int64_t& pos, int64_t length, int64_t count) {
    if (count <= 0) return 0;
    int64_t left = length - pos;
    if (left < 0) left = 0;
    int64_t n = count < left ? count : left;
    pos += n;
    return n;
}

// The open state and read position of a stream that starts again at 0 on
// every open (reopen() runs first and may refuse by raising).
template <class Interface>
class COpenPosition : public virtual Interface {
public:
    void open() override {
        if (m_open) return;
        reopen();
        m_open = true;
        m_pos = 0;
    }
    void close() override {
        m_open = false;
        m_pos = 0;
    }
    bool isOpen() const override { return m_open; }
    int64_t getPos() const override { return m_open ? m_pos : -1; }

protected:
    virtual void reopen() {}

    bool m_open = false;
    int64_t m_pos = 0;
};

// Reads of a stream over a byte range in memory: data and length of the
// bytes, read at the position.
template <class Interface>
class CMemoryReader : public COpenPosition<Interface> {
public:
    int32_t read(void* buffer, uint32_t length) override {
        if (!this->m_open || (!buffer && length)) return -1;
        int64_t left = bytesLength() - this->m_pos;
        if (left <= 0 || length == 0) return 0;
        uint32_t n = left < int64_t(length) ? uint32_t(left) : length;
        if (n > 0x7fffffffu) n = 0x7fffffffu;
        std::memcpy(buffer, bytes() + this->m_pos, n);
        this->m_pos += n;
        return int32_t(n);
    }
    bool atEnd() override { return !this->m_open || this->m_pos >= bytesLength(); }
    int64_t skip(int64_t count) override {
        if (!this->m_open) return -1;
        return skipWithin(this->m_pos, bytesLength(), count);
    }

protected:
    virtual const uint8_t* bytes() const = 0;
    virtual int64_t bytesLength() const = 0;
};

// The source of a stream over another stream. The source is opened when it
// is not open yet (and then closed again by close); when it was open already,
// a random-access source is put back to where it was at the first open.
class CSourceLink {
public:
    shared_ptr<IInputStream> stream;

    void open();
    void close();
    bool ownsOpen() const { return m_opened; }

private:
    bool m_opened = false;
    bool m_everOpened = false;
    int64_t m_start = -1;
};

// An input stream that decodes (or bounds) one source stream: the open state,
// the position and the source link. open opens the source and runs start()
// (which resets the decoder; when it raises, the source is closed again);
// read checks the stream and the buffer, limits the length to 31 bits and
// counts what readDecoded delivers; close runs finish() and closeSource().
template <class Interface>
class CFilterInputStream : public virtual Interface {
public:
    void open() override {
        if (m_open) return;
        m_src.open();
        try {
            start();
        } catch (...) {
            m_src.close();
            throw;
        }
        m_pos = 0;
        m_open = true;
    }
    void close() override {
        if (!m_open) return;
        m_open = false;
        finish();
        closeSource();
    }
    bool isOpen() const override { return m_open; }
    int64_t getPos() const override { return m_open ? m_pos : -1; }

    int32_t read(void* buffer, uint32_t length) override {
        if (!m_open || (!buffer && length)) return -1;
        if (length > 0x7fffffffu) length = 0x7fffffffu;
        int32_t n = readDecoded(static_cast<uint8_t*>(buffer), length);
        if (n > 0) m_pos += n;
        return n;
    }
    bool atEnd() override { return !m_open || decodedAtEnd(); }

protected:
    virtual void start() {}
    virtual void finish() {}
    // Closes the source when this stream opened it; with always set, also
    // when it was open already.
    virtual void closeSource() { m_src.close(); }
    void closeSourceAlso(bool always) {
        m_src.close();
        if (always) m_src.stream->close();
    }
    // Up to length bytes (length > 0 unless the caller asked for none): the
    // count, 0 at the end, -1 on failure.
    virtual int32_t readDecoded(uint8_t* out, uint32_t length) = 0;
    virtual bool decodedAtEnd() = 0;

    // The source of a CSourceParams record; null for a record of another kind.
    const CSourceParams* takeSource(const CClassParams& record) {
        const CSourceParams* p = dynamic_cast<const CSourceParams*>(&record);
        if (!p || !p->source) return nullptr;
        m_src.stream = p->source;
        return p;
    }
    // A clone of class C over a clone of the source, made from rec (whose
    // source is filled in here).
    template <class C>
    bool cloneOverSource(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory, CSourceParams rec) const {
        rec.source = cloneInput(m_src.stream, factory);
        if (!rec.source) return false;
        return cloneFromRecord<C>(out, factory, this->getClassID(), rec);
    }

    CSourceLink m_src;
    bool m_open = false;
    int64_t m_pos = 0;
};

// atEnd of a decoder: a decoding failure met while looking ahead answers
// false (not at the end), and the next read raises it; only the panic error
// passes on.
template <class LookAhead>
bool atEndUnlessFailing(LookAhead lookAhead) {
    try {
        return lookAhead();
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        return false;
    }
}

// Copies decoded bytes from buf[pos, len) to out, calling refill() (false at
// the end) whenever they run out; once something was copied, stop() may end
// the copy before a refill. The count copied. A refill that raises after
// bytes were copied ends the copy instead, so that they are delivered: refill
// must raise again when it is called next.
template <class Stop, class Refill>
uint32_t copyDecoded(uint8_t* out, uint32_t length, const std::vector<uint8_t>& buf, size_t& pos, const size_t& len,
                     Stop stop, Refill refill) {
    uint32_t done = 0;
    while (done < length) {
        if (pos == len) {
            if (done > 0 && stop()) break;
            bool more;
            if (done == 0) {
                more = refill();
            } else {
                try {
                    more = refill();
                } catch (const IKPLError& e) {
                    if (isPanic(e)) throw;
                    more = false;
                }
            }
            if (!more) break;
        }
        size_t n = len - pos;
        if (n > length - done) n = length - done;
        std::memcpy(out + done, buf.data() + pos, n);
        pos += n;
        done += uint32_t(n);
    }
    return done;
}

// Reads up to length bytes, looping over short reads; returns the count (less
// only at the end), -1 when a read failed.
int64_t readFully(IInputStream& in, void* buffer, uint64_t length);

// Runs f in the "C" locale of the calling thread.
int vformatCLocale(char* buffer, size_t size, const char* format, va_list ap);

// The temporary store of a factory's session (error 16 when the factory has no session).
class IKPLTempStore;
shared_ptr<IKPLTempStore> tempStoreOf(IKPLClassFactory* factory);

// Class registration of the pieces (one function a source file).
void registerMemoryStreamClasses(IKPLClassFactory* f);
void registerFileStreamClasses(IKPLClassFactory* f);
void registerFlateStreamClasses(IKPLClassFactory* f);
void registerLz4StreamClasses(IKPLClassFactory* f);
void registerSubfileStreamClasses(IKPLClassFactory* f);
void registerFilterStreamClasses(IKPLClassFactory* f);
void registerJobStreamClasses(IKPLClassFactory* f);
void registerFileSpecClasses(IKPLClassFactory* f);
void registerTempStoreClass(IKPLClassFactory* f);

}  // namespace KPL
