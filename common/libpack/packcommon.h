// Helpers shared by the codec packs: raising errors, the creation idiom, the
// settings of a frame writer, and the guard through which C library callbacks
// keep SDK errors away from the library's frames.
#pragma once

#include <cstdint>
#include <exception>
#include <new>

#include "domimageproperties.h"
#include "kplerror.h"
#include "kplimageframe.h"
#include "kplsession.h"
#include "kplstream.h"

namespace KPL {

namespace Pack {

// Raises code at place; a message becomes parameter 1 ("%1").
[[noreturn]] void fail(int code, const char* place, int line, const char* message = nullptr);

// The creation idiom of the codecs: a new C in out, initialised with the
// record; error 6 when it cannot be allocated, else code (with message as its
// parameter when given) when init refuses, out then emptied.
template <class C, class Out>
void createObject(Out& out, const CClassParams& record, int code, const char* place, int line,
                  const char* message = nullptr) {
    auto* raw = new (std::nothrow) CRCObjectSingle<C>();
    if (!raw) fail(KPL_ERR_OUT_OF_MEMORY, place, line);
    shared_ptr<C> object(raw);
    out = object;
    if (!object->init(record)) {
        out.reset();
        fail(code, place, line, message);
    }
}

// Closes a decoder's stream from its destructor, where a failing close has
// nobody to tell.
template <class Stream>
void closeQuietly(const Stream& stream) noexcept {
    if (!stream) return;
    try {
        stream->close();
    } catch (const IKPLError&) {
    }
}

// The checks every filter frame's readScanLine starts with: error 16 for a
// null buffer, 99 "Buffer passed to readScanLine is not large enough for the
// image data" when size is below need.
void checkRowBuffer(const uint8_t* buffer, uint64_t size, uint64_t need, const char* place, int line);

// The largest row or sample count a filter frame takes (buffers and counts
// are 32-bit): larger geometry is refused before anything is allocated.
inline constexpr uint64_t kMaxFilterRowUnits = 0x7FFFFFFFu;

// Whether rows of width pixels of channels samples at the depth fit those
// limits (the sample count and the byte count).
bool rowFits(uint64_t width, uint32_t channels, uint32_t bitsPerComponent);
// Whether a source frame's rows can be unpacked as channels x width samples
// of its depth: they fit the limits, and the row size it reports is not above
// them and holds those samples (so reading them never passes its end).
bool sourceRowsFit(const IImageFrame& source, uint32_t channels);

// Writes every byte (in blocks the stream interface can take); false on a
// short or failed write.
bool writeAll(IOutputStream& stream, const void* data, size_t length);
// The same, raising error 11 "Error writing to output stream" on a short or
// failed write (also to a closed stream).
void writeAllOrThrow(IOutputStream& stream, const void* data, size_t length, const char* place, int line);

// Work done for a C library callback: runs f, keeping any exception it raises
// so that none crosses the library. After the library call has returned (or
// jumped back), rethrow() raises the kept error in C++.
class CPendingError {
public:
    template <class F>
    bool run(F&& f) noexcept {
        try {
            f();
            return true;
        } catch (...) {
            if (!m_error) m_error = std::current_exception();
            return false;
        }
    }
    bool pending() const noexcept { return bool(m_error); }
    // Forgets a kept SDK error unless it is the panic code (decoders absorb
    // the errors of their source and treat them as the end of the data).
    void absorbUnlessPanic() noexcept {
        if (!m_error) return;
        try {
            std::rethrow_exception(m_error);
        } catch (const IKPLError& e) {
            if (!isPanic(e)) m_error = nullptr;
        } catch (...) {
        }
    }
    void clear() noexcept { m_error = nullptr; }
    // Raises the kept error, if any (and forgets it).
    void rethrow() {
        if (!m_error) return;
        std::exception_ptr e = m_error;
        m_error = nullptr;
        std::rethrow_exception(e);
    }

private:
    std::exception_ptr m_error;
};

// The record of an encoder that needs only its output stream, its session
// and the image properties.
class CEncoderClassParams : public CClassParams {
public:
    shared_ptr<IOutputStream> stream;
    shared_ptr<ISession> session;
    shared_ptr<IDOMImageProperties> properties;  // may be empty
};

// An encoder keeping the three references of its record R; it opens nothing.
template <class R>
class CStreamEncoder : public IImageEncoder {
public:
    bool init(const CClassParams& record) override {
        const auto* p = dynamic_cast<const R*>(&record);
        if (!p) return false;
        m_stream = p->stream;
        m_session = p->session;
        m_properties = p->properties;
        return true;
    }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    const shared_ptr<IOutputStream>& getStream() const { return m_stream; }
    const shared_ptr<ISession>& getSession() const { return m_session; }
    const shared_ptr<IDOMImageProperties>& getProperties() const { return m_properties; }

protected:
    // The creation function's body: a record of the three references.
    template <class C, class Out>
    static void make(Out& out, const shared_ptr<ISession>& session, const shared_ptr<IOutputStream>& stream,
                     const shared_ptr<IDOMImageProperties>& properties, const char* place, int line,
                     const char* message) {
        R record;
        record.stream = stream;
        record.session = session;
        record.properties = properties;
        createObject<C>(out, record, KPL_ERR_IMAGE_ENCODE, place, line, message);
    }

    shared_ptr<IOutputStream> m_stream;
    shared_ptr<ISession> m_session;
    shared_ptr<IDOMImageProperties> m_properties;
};

// The settings every frame writer keeps, with the shared getter and setter
// bodies: getters raise 1028 with the frame model's texts for a value never
// set, setters 16 for 0, for a resolution of 0 or less and for an empty space.
// Reading raises 100.
class CFrameWriterBase : public IImageFrameWriter {
public:
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    uint32_t getWidth() const override;
    uint32_t getHeight() const override;
    uint8_t getBPC() const override;
    shared_ptr<IDOMColorSpace> getColorSpace() const override;
    int32_t getExtraChannelType() const override { return m_extraChannel; }
    double getXResolution() const override;
    double getYResolution() const override;
    // (bits x width x (components + 1 with an extra channel) + 7) / 8.
    uint32_t getRawBytesPerRow() const override;
    void readScanLine(uint8_t*, uint64_t) override;
    void skipScanLines(uint32_t count) override;

    void setWidth(uint32_t width) override;
    void setHeight(uint32_t height) override;
    void setBPC(uint8_t bitsPerComponent) override;
    void setExtraChannelType(int32_t kind) override { m_extraChannel = kind; }
    void setXResolution(double ppi) override;
    void setYResolution(double ppi) override;
    void setColorSpace(const shared_ptr<IDOMColorSpace>& space) override;

protected:
    CFrameWriterBase(const char* place, uint32_t size, uint8_t bitsPerComponent, double resolution)
        : m_place(place), m_width(size), m_height(size), m_bpc(bitsPerComponent), m_xres(resolution),
          m_yres(resolution) {}
    // Whether the codec can take the depth (0 is refused before this is asked).
    virtual bool acceptsBPC(uint8_t bitsPerComponent) const = 0;
    [[noreturn]] void raise(int code, int line, const char* message = nullptr) const {
        fail(code, m_place, line, message);
    }
    // The row size of the settings, refusing (2601) one that does not fit 31 bits.
    uint32_t checkedRowBytes(int line) const;

    const char* m_place;
    uint32_t m_width;
    uint32_t m_height;
    uint8_t m_bpc;
    uint8_t m_components = 0;
    int32_t m_extraChannel = 0;
    double m_xres;
    double m_yres;
    shared_ptr<IDOMColorSpace> m_space;
    uint32_t m_rowsWritten = 0;
};

// The record of a frame reader made from an image record.
template <class Data>
class CRecordFrameParams : public CClassParams {
public:
    IKPLClassFactory* factory = nullptr;
    Data record;
};

// A decoder of one frame over an image record (composite, recombine, cached
// images): each getFrame makes a new Reader from the record, so frames read
// side by side never share a position.
template <class Data, class Reader>
class CRecordFrameDecoder : public IImageDecoder {
public:
    class Params : public CClassParams {
    public:
        IKPLClassFactory* factory = nullptr;
        shared_ptr<IDOMImageProperties> properties;
        Data record;
        CClassID id;
        const char* place = nullptr;
    };

    CClassID getClassID() const override { return m_id; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    bool init(const CClassParams& params) override {
        const auto* p = dynamic_cast<const Params*>(&params);
        if (!p || !p->place) return false;
        m_factory = p->factory;
        m_record = p->record;
        m_properties = p->properties;
        m_id = p->id;
        m_place = p->place;
        return true;
    }
    uint32_t getNumFrames() const override { return 1; }
    void getFrame(shared_ptr<IImageFrame>& out, uint32_t index) override {
        if (index != 0) fail(KPL_ERR_BAD_ARGUMENTS, m_place, __LINE__);
        CRecordFrameParams<Data> params;
        params.factory = m_factory;
        params.record = m_record;
        createObject<Reader>(out, params, KPL_ERR_IMAGE_DECODE, m_place, __LINE__);
    }

    // The body of the decoders' create functions.
    static void make(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory, const Data& record,
                     const shared_ptr<IDOMImageProperties>& properties, const CClassID& id, const char* place) {
        Params params;
        params.factory = factory;
        params.record = record;
        params.properties = properties;
        params.id = id;
        params.place = place;
        createObject<CRecordFrameDecoder>(out, params, KPL_ERR_IMAGE_DECODE, place, __LINE__);
    }

private:
    IKPLClassFactory* m_factory = nullptr;
    Data m_record;
    shared_ptr<IDOMImageProperties> m_properties;
    CClassID m_id;
    const char* m_place = nullptr;
};

}  // namespace Pack
}  // namespace KPL
