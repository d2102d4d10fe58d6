#include <cstdarg>
#include <cstdio>
#include <memory>

#include "kplhash.h"
#include "testsupport.h"

namespace pdftest {

namespace {

struct CBytes {
    std::string bytes;
};

template <class Base>
class CByteStreamCommon : public Base {
public:
    CByteStreamCommon(std::shared_ptr<const CBytes> data, bool clonable) : m_data(std::move(data)), m_clonable(clonable) {}

    KPL::CClassID getClassID() const override { return KPL::CClassID(5, 6, 7, 8); }
    bool init(const KPL::CClassParams&) override { return true; }
    void open() override {
        m_open = true;
        m_pos = 0;
    }
    void close() override { m_open = false; }
    bool isOpen() const override { return m_open; }
    int64_t getPos() const override { return int64_t(m_pos); }
    int32_t read(void* buffer, uint32_t length) override {
        if (!m_open) return -1;
        const size_t n = std::min<size_t>(length, m_data->bytes.size() - m_pos);
        std::memcpy(buffer, m_data->bytes.data() + m_pos, n);
        m_pos += n;
        return int32_t(n);
    }
    bool atEnd() override { return m_pos >= m_data->bytes.size(); }
    bool computeHash(uint64_t& hash) override {
        hash = 0;
        KPL::hashData64(m_data->bytes.data(), uint32_t(m_data->bytes.size()), &hash);
        return true;
    }

protected:
    std::shared_ptr<const CBytes> m_data;
    bool m_clonable;
    bool m_open = false;
    size_t m_pos = 0;
};

class CSeekableStream : public CByteStreamCommon<KPL::IRAInputStream> {
public:
    using CByteStreamCommon::CByteStreamCommon;
    bool clone(KPL::shared_ptr<KPL::IKPLObject>& out, KPL::IKPLClassFactory*) const override {
        if (!m_clonable) return false;
        out = KPL::makeObject<CSeekableStream>(m_data, m_clonable);
        return true;
    }
    int64_t getLength() override { return int64_t(m_data->bytes.size()); }
    bool setPos(int64_t position) override {
        if (position < 0 || size_t(position) > m_data->bytes.size()) return false;
        m_pos = size_t(position);
        return true;
    }
};

class CForwardStream : public CByteStreamCommon<KPL::IInputStream> {
public:
    using CByteStreamCommon::CByteStreamCommon;
    bool clone(KPL::shared_ptr<KPL::IKPLObject>& out, KPL::IKPLClassFactory*) const override {
        if (!m_clonable) return false;
        out = KPL::makeObject<CForwardStream>(m_data, m_clonable);
        return true;
    }
};

}  // namespace

KPL::shared_ptr<KPL::IInputStream> makeByteStream(const std::string& bytes, bool seekable, bool clonable) {
    auto data = std::make_shared<CBytes>(CBytes{bytes});
    if (seekable) return KPL::makeObject<CSeekableStream>(data, clonable);
    return KPL::makeObject<CForwardStream>(data, clonable);
}

std::string readAll(const KPL::shared_ptr<KPL::IInputStream>& stream) {
    std::string out;
    stream->open();
    char buffer[256];
    for (;;) {
        const int32_t n = stream->read(buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, size_t(n));
    }
    return out;
}

std::string summary(const KPL::shared_ptr<TulnOrvo::IPDFObject>& object) {
    using namespace TulnOrvo;
    if (!object) return "<none>";
    switch (object->getType()) {
        case ePDFInteger:
            return "I" + std::to_string(dynamic_cast<IPDFInteger&>(*object).getValue());
        case ePDFBoolean:
            return dynamic_cast<IPDFBoolean&>(*object).getValue() ? "true" : "false";
        case ePDFReal: {
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "R%.17g", dynamic_cast<IPDFReal&>(*object).getValue());
            return buffer;
        }
        case ePDFString:
            return "(" + str(dynamic_cast<IPDFString&>(*object).getStringRef()) + ")" + (object->isExecutable() ? "x" : "");
        case ePDFName:
            return "/" + str(dynamic_cast<IPDFName&>(*object).getStringRef()) + (object->isExecutable() ? "x" : "");
        case ePDFNull:
            return "null";
        case ePDFReference: {
            const auto& r = dynamic_cast<IPDFReference&>(*object).getReference();
            return std::to_string(r.objectNumber) + " " + std::to_string(r.generation) + " R";
        }
        case ePDFFarReference: {
            const auto& r = dynamic_cast<IPDFFarReference&>(*object).getFarReference();
            return std::to_string(r.storeWord1) + ":" + std::to_string(r.storeWord2) + ":" +
                   std::to_string(r.objectNumber) + " " + std::to_string(r.generation) + " FR";
        }
        case ePDFOperator:
            return "op" + std::to_string(dynamic_cast<IPDFOperator&>(*object).getId());
        case ePDFArray: {
            auto& a = dynamic_cast<IPDFArray&>(*object);
            std::string s = object->isExecutable() ? "{" : "[";
            for (uint32_t i = 0; i < a.getSize(); ++i) s += (i ? " " : "") + summary(a.get(i));
            return s + (object->isExecutable() ? "}" : "]");
        }
        case ePDFDictionary:
        case ePDFStream: {
            auto& d = dynamic_cast<IPDFDictionary&>(*object);
            std::string s = object->getType() == ePDFStream ? "stream<<" : "<<";
            for (uint32_t i = 0; i < d.getLength(); ++i) {
                auto key = d.getKey(i);
                s += i ? " " : "";
                s += key ? "/" + str(key->getStringRef()) + " " + summary(d.getValue(i)) : "-";
            }
            return s + ">>";
        }
    }
    return "?";
}

}  // namespace pdftest

// Stand-ins for the stream module's functions until that module is in the
// build: only what these tests and the PDF objects call.
namespace KPL {

bool IKPLStream::tryOpen() {
    open();
    return isOpen();
}
int IInputStream::readByte() {
    unsigned char b;
    return read(&b, 1) == 1 ? b : -1;
}
int64_t IInputStream::skip(int64_t count) {
    int64_t done = 0;
    char buffer[256];
    while (done < count) {
        const int32_t n = read(buffer, uint32_t(std::min<int64_t>(count - done, sizeof buffer)));
        if (n < 0) return -1;
        if (n == 0) break;
        done += n;
    }
    return done;
}
bool IInputStream::getAbsolutePath(KPLSysString&) const { return false; }
bool IInputStream::getFileName(KPLSysString&) const { return false; }
bool IInputStream::computeHash(uint64_t&) { return false; }

int32_t IOutputStream::write(const char* text) { return write(text, uint32_t(std::strlen(text))); }
bool IOutputStream::completeWrite(const void* buffer, uint32_t length) {
    return write(buffer, length) == int32_t(length);
}
int IOutputStream::writeFormatted(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0 || size_t(n) >= sizeof buffer) return -1;
    return completeWrite(buffer, uint32_t(n)) ? n : -1;
}

bool readStreamToString(const shared_ptr<IInputStream>& stream, KPLSysString& out, int64_t skip) {
    if (!stream || !stream->tryOpen()) return false;
    if (skip > 0 && stream->skip(skip) != skip) return false;
    out.clear();
    char buffer[256];
    for (;;) {
        const int32_t n = stream->read(buffer, sizeof buffer);
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buffer, size_t(n));
    }
}

shared_ptr<IRAInputStream> makeRandomAccessStream(IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream) {
    if (!factory || !stream) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    if (auto ra = dynamicCast<IRAInputStream>(stream)) return ra;
    return objectCast<IRAInputStream>(pdftest::makeByteStream(pdftest::readAll(stream), true));
}

}  // namespace KPL
