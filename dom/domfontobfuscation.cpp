// Font sources: the stream font source and the de-obfuscating converter of
// XPS obfuscated fonts with its converting stream.
#include <cstring>

#include "domfontimpl.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "dom\\domfontobfuscation";
// The lines the font sources report their errors at (error texts carry them).
constexpr int kNoStreamLine = 276, kNoLengthLine = 282, kNoConvertingStreamLine = 385, kNoSourceLine = 403;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The stream that delivers its inner stream with the first 32 bytes converted.
template <class Inner, class Base>
class CObfuscationConversionStreamImpl : public Base {
public:
    static constexpr CClassID kClassID{0x4F52564F, 0x4F424653, 0x53545245, 0x414D0001};

    bool initConversion(int32_t deobfuscate, const shared_ptr<Inner>& inner, const KPLSysString& name) {
        m_inner = inner;
        m_deobfuscate = deobfuscate;
        m_name = name;
        return true;
    }

    CClassID getClassID() const override { return kClassID; }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        if (!m_inner) return false;
        shared_ptr<Inner> inner = objectCast<Inner>(IInputStream::cloneStream(m_inner, factory));
        if (!inner) return false;
        auto copy = makeObject<CObfuscationConversionStreamImpl>();
        copy->initConversion(m_deobfuscate, inner, m_name);
        out = copy;
        return true;
    }

    void open() override {
        if (!m_inner) throwKPLError(KPL_ERR_IO, kPlace, __LINE__);
        m_inner->open();
        m_position = 0;
        m_headerFilled = false;
    }
    void close() override {
        if (m_inner) m_inner->close();
        m_position = -1;
    }
    bool isOpen() const override { return m_inner && m_inner->isOpen(); }
    int64_t getPos() const override { return m_position; }
    bool atEnd() override { return !m_inner || m_inner->atEnd(); }
    bool getAbsolutePath(KPLSysString& path) const override { return m_inner && m_inner->getAbsolutePath(path); }
    bool getFileName(KPLSysString& name) const override { return m_inner && m_inner->getFileName(name); }

    int64_t skip(int64_t count) override {
        if (!m_inner || m_position < 0) return -1;
        if (m_position < 32) {
            // Through the header, so that it is filled and converted first.
            uint8_t scratch[32];
            const int64_t n = count < 32 - m_position ? count : 32 - m_position;
            const int32_t got = read(scratch, uint32_t(n));
            if (got < 0) return -1;
            if (got < n) return got;
            const int64_t rest = count - n;
            return rest == 0 ? n : (n + skip(rest));
        }
        const int64_t n = m_inner->skip(count);
        if (n > 0) m_position += n;
        return n;
    }

    int32_t read(void* buffer, uint32_t length) override {
        if (!m_inner || m_position < 0) return -1;
        if (length == 0) return 0;
        if (m_position >= 32) {
            const int32_t n = m_inner->read(buffer, length);
            if (n >= 0) m_position += n;
            return n;
        }
        if (!m_headerFilled) {
            if (m_position != 0) return -1;
            if (!m_inner->completeRead(m_header, 32)) return -1;
            if (m_deobfuscate) deobfuscateFontHeader(m_header, m_name);
            m_headerFilled = true;
            m_innerPosition = 32;
        }
        uint32_t m = uint32_t(32 - m_position);
        if (m > length) m = length;
        std::memcpy(buffer, m_header + m_position, m);
        m_position += m;
        if (m_position > m_innerPosition) {
            const int64_t diff = m_position - m_innerPosition;
            if (m_inner->skip(diff) != diff) return -1;
            m_innerPosition = m_position;
        }
        if (m == length) return int32_t(m);
        const int32_t n = m_inner->read(static_cast<uint8_t*>(buffer) + m, length - m);
        if (n < 0) return -1;
        m_position += n;
        m_innerPosition = m_position;
        return int32_t(m) + n;
    }

    int64_t getLength() {
        auto* ra = dynamic_cast<IRAStream*>(m_inner.get());
        return ra ? ra->getLength() : -1;
    }
    bool setPos(int64_t position) {
        auto* ra = dynamic_cast<IRAStream*>(m_inner.get());
        if (!ra || position < 0) return false;
        if (position < 32 && !m_headerFilled) {
            // The header is read (and converted) from the start first.
            if (!ra->setPos(0)) return false;
            m_position = 0;
            m_innerPosition = 0;
            if (position == 0) return true;
            uint8_t scratch[32];
            return read(scratch, uint32_t(position)) == int32_t(position);
        }
        if (!ra->setPos(position < 32 ? 32 : position)) return false;
        m_position = position;
        m_innerPosition = position < 32 ? 32 : position;
        return true;
    }

protected:
    shared_ptr<Inner> m_inner;
    int32_t m_deobfuscate = 0;
    KPLSysString m_name;
    int64_t m_position = -1;
    int64_t m_innerPosition = 0;  // where the inner stream stands once the header is read
    bool m_headerFilled = false;
    uint8_t m_header[32] = {};
};

using CPlainConversionStream = CObfuscationConversionStreamImpl<IInputStream, IInputStream>;

class CRAConversionStream : public CObfuscationConversionStreamImpl<IRAInputStream, IRAInputStream> {
public:
    using Impl = CObfuscationConversionStreamImpl<IRAInputStream, IRAInputStream>;
    int64_t getLength() override { return Impl::getLength(); }
    bool setPos(int64_t position) override { return Impl::setPos(position); }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        if (!m_inner) return false;
        shared_ptr<IRAInputStream> inner = objectCast<IRAInputStream>(IInputStream::cloneStream(m_inner, factory));
        if (!inner) return false;
        auto copy = makeObject<CRAConversionStream>();
        copy->initConversion(m_deobfuscate, inner, m_name);
        out = copy;
        return true;
    }
};

}  // namespace

void deobfuscateFontHeader(uint8_t header[32], const KPLSysString& name) {
    const size_t slash = name.rfind('/');
    if (name.empty() || slash == KPLSysString::npos) return;
    std::string guid(name.substr(slash + 1));
    const size_t dot = guid.rfind('.');
    if (dot != std::string::npos) guid.resize(dot);
    uint8_t key[16];
    int count = 0;
    for (size_t i = 0; i < guid.size() && count < 16;) {
        if (guid[i] == '-') {
            ++i;
            continue;
        }
        if (i + 1 >= guid.size()) return;
        const int hi = hexDigit(guid[i]), lo = hexDigit(guid[i + 1]);
        if (hi < 0 || lo < 0) return;
        key[15 - count] = uint8_t(hi << 4 | lo);
        ++count;
        i += 2;
    }
    if (count < 16) return;
    for (int k = 0; k < 16; ++k) {
        header[k] ^= key[k];
        header[16 + k] ^= key[k];
    }
}

// --- Stream font source -------------------------------------------------------------

shared_ptr<IKPLObject> CDOMFontSourceFromStream::createObject(const CClassParams*, IKPLClassFactory* factory) {
    shared_ptr<CDOMFontSourceFromStream> s = makeObject<CDOMFontSourceFromStream>();
    s->setClassFactory(factory);
    return s;
}

bool CDOMFontSourceFromStream::init(const CClassParams& record) {
    const auto* d = dynamic_cast<const Data*>(&record);
    if (!d) return false;
    m_record = *d;
    m_hash.store(0);
    if (m_record.stream && !objectCast<IRAInputStream>(m_record.stream)) {
        try {
            m_record.stream = makeRandomAccessStream(m_factory, m_record.stream);
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
            return false;
        }
    }
    return true;
}

bool CDOMFontSourceFromStream::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    if (!factory) return false;
    factory->createInstance(out, classID(), &m_record);
    return bool(out);
}

shared_ptr<IInputStream> CDOMFontSourceFromStream::getStream() {
    if (!m_record.stream) throwKPLError(KPL_ERR_BAD_FONT, kPlace, kNoStreamLine);
    if (!m_factory) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    shared_ptr<IInputStream> copy = IInputStream::cloneStream(m_record.stream, m_factory);
    if (!copy) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    return copy;
}

uint64_t CDOMFontSourceFromStream::getStreamLength() const {
    if (m_record.length == 0)
        throwKPLErrorWithMessage(KPL_ERR_BAD_FONT, kPlace, kNoLengthLine, "Unknown font stream length");
    return m_record.length;
}

bool CDOMFontSourceFromStream::computeHash(uint64_t& hash) {
    const uint64_t cached = m_hash.load();
    if (cached != 0) {
        hash = cached;
        return true;
    }
    uint64_t h = 0;
    if (m_record.stream) {
        try {
            shared_ptr<IInputStream> copy = getStream();
            if (!copy->computeHash(h)) return false;
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
            return false;
        }
    }
    hashData64(m_record.name.data(), uint32_t(m_record.name.size()), &h);
    hashData64(&m_record.sourceValue, 4, &h);
    m_hash.store(h);
    hash = h;
    return true;
}

// --- De-obfuscating converter --------------------------------------------------------

shared_ptr<IKPLObject> CDOMFontSourceObfuscationConverter::createObject(const CClassParams*,
                                                                       IKPLClassFactory* factory) {
    shared_ptr<CDOMFontSourceObfuscationConverter> c = makeObject<CDOMFontSourceObfuscationConverter>();
    c->setClassFactory(factory);
    return c;
}

bool CDOMFontSourceObfuscationConverter::init(const CClassParams& record) {
    const auto* d = dynamic_cast<const Data*>(&record);
    if (!d) return false;
    m_record = *d;
    if (!m_record.source || m_record.source->getFontSourceName().empty()) return false;
    shared_ptr<IInputStream> stream;
    try {
        const int32_t type = m_record.source->getFontSourceType();
        if (type != eFontSourceStreamFilter && type != eFontSourceStream && type != eFontSourceFont) return false;
        stream = fontSourceStream(m_record.source);
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        return false;
    }
    if (!stream) return false;
    const KPLSysString& name = m_record.source->getFontSourceName();
    if (auto ra = objectCast<IRAInputStream>(stream)) {
        auto s = makeObject<CRAConversionStream>();
        s->initConversion(m_record.deobfuscate, ra, name);
        m_converting = s;
    } else {
        auto s = makeObject<CPlainConversionStream>();
        s->initConversion(m_record.deobfuscate, stream, name);
        m_converting = s;
    }
    return true;
}

bool CDOMFontSourceObfuscationConverter::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    if (!factory) return false;
    factory->createInstance(out, classID(), &m_record);
    return bool(out);
}

const KPLSysString& CDOMFontSourceObfuscationConverter::getFontSourceName() const {
    static const KPLSysString empty;
    return m_record.source ? m_record.source->getFontSourceName() : empty;
}

shared_ptr<IInputStream> CDOMFontSourceObfuscationConverter::getStream() {
    if (!m_converting)
        throwKPLErrorWithMessage(KPL_ERR_BAD_FONT, kPlace, kNoConvertingStreamLine,
                                 "Attempting to retrieve a stream from an objuscated font that contains no stream");
    if (!m_factory) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    shared_ptr<IInputStream> copy = IInputStream::cloneStream(m_converting, m_factory);
    if (!copy) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    return copy;
}

shared_ptr<IDOMFontSource> CDOMFontSourceObfuscationConverter::getSource() const {
    if (!m_record.source)
        throwKPLErrorWithMessage(KPL_ERR_BAD_FONT, kPlace, kNoSourceLine, "Obfuscation converter has no input font source");
    return m_record.source;
}

bool CDOMFontSourceObfuscationConverter::computeHash(uint64_t& hash) {
    try {
        return hashFontSource(getSource(), hash);
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        return false;
    }
}

bool isPreviewPrintEmbeddingOnly(const shared_ptr<IDOMFont>& font) {
    auto openType = objectCast<IDOMFontOpenType>(font);
    return openType && (openType->getFsType(0) & 0x0004) != 0;
}

}  // namespace KPL
