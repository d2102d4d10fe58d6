/*
 * Supplies the tests with input streams and with a text form of PDF objects. makeByteStream
 * returns either a memory stream, made through one root shared by the whole test program, or a
 * forward-only stream over its own copy of the bytes. readAll opens whichever it is given and
 * drains it through the common interface. summary walks an object recursively, so a test can
 * compare a whole tree with one string.
 */
#include <cstdio>
#include <cstring>
#include <memory>

#include "kplhash.h"
#include "kplstreamclasses.h"
#include "kpltempstore.h"
#include "testsupport.h"

namespace pdftest {

namespace {

struct CBytes {
    std::string bytes;
};

// A stream that cannot seek (a memory stream always can).
class CForwardStream : public KPL::IInputStream {
public:
    // The bytes are held through a shared pointer to const, so a stream and its clones read one
    // buffer, and it lives as long as the last of them.
    CForwardStream(std::shared_ptr<const CBytes> data, bool clonable) : m_data(std::move(data)), m_clonable(clonable) {}

    KPL::CClassID getClassID() const override { return KPL::CClassID(5, 6, 7, 8); }
    bool init(const KPL::CClassParams&) override { return true; }
    // The clone starts closed at position 0 whatever the state of this stream, so it must be
    // opened before it is read. A refused clone leaves `out` untouched.
    bool clone(KPL::shared_ptr<KPL::IKPLObject>& out, KPL::IKPLClassFactory*) const override {
        if (!m_clonable) return false;
        out = KPL::makeObject<CForwardStream>(m_data, m_clonable);
        return true;
    }
    // Opening always rewinds, even a stream that is already open; readAll relies on this to start
    // at the first byte.
    void open() override {
        m_open = true;
        m_pos = 0;
    }
    void close() override { m_open = false; }
    bool isOpen() const override { return m_open; }
    int64_t getPos() const override { return int64_t(m_pos); }
    int32_t read(void* buffer, uint32_t length) override {
        if (!m_open) return -1;
        // m_pos never passes the size, so the subtraction cannot wrap. With 5 bytes and m_pos 3, a
        // request for 256 copies 2; at the end it copies none and returns 0.
        const size_t n = std::min<size_t>(length, m_data->bytes.size() - m_pos);
        std::memcpy(buffer, m_data->bytes.data() + m_pos, n);
        m_pos += n;
        return int32_t(n);
    }
    bool atEnd() override { return m_pos >= m_data->bytes.size(); }

private:
    std::shared_ptr<const CBytes> m_data;
    bool m_clonable;
    bool m_open = false;
    size_t m_pos = 0;
};

// Makes the memory streams of the tests.
KPL::IKPLClassFactory* streamFactory() {
    // Made on the first call and kept until the program ends; callers borrow the pointer and must
    // not release it.
    static KPL::shared_ptr<CTestRoot> root = makeRoot();
    return root.get();
}

}  // namespace

KPL::shared_ptr<CTestRoot> makeRoot() {
    // The stream classes bring the temporary store of the root's session.
    auto root = KPL::makeObject<CTestRoot>();
    KPL::registerStreamClasses(root.get());
    return root;
}

KPL::shared_ptr<KPL::IInputStream> makeByteStream(const std::string& bytes, bool seekable, bool clonable) {
    // Only seekable together with clonable gives a memory stream. The other three combinations
    // give a CForwardStream, which does not seek even when `seekable` is true.
    if (seekable && clonable) {
        auto stream = KPL::IInputStream::createFromMemory(streamFactory(), bytes.data(), int32_t(bytes.size()), true, false);
        EXPECT_TRUE(stream);
        return stream;
    }
    auto data = std::make_shared<CBytes>(CBytes{bytes});
    return KPL::makeObject<CForwardStream>(data, clonable);
}

std::string readAll(const KPL::shared_ptr<KPL::IInputStream>& stream) {
    std::string out;
    stream->open();
    char buffer[256];
    for (;;) {
        // A 600-byte stream arrives as 256, 256 and 88 bytes, then 0 ends the loop. A negative
        // result ends it too, so a read error shows up only as shorter text.
        const int32_t n = stream->read(buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, size_t(n));
    }
    return out;
}

KPL::shared_ptr<TulnOrvo::IPDFArray> arrayOf(std::initializer_list<Obj> items, bool executable) {
    KPL::CKPLVector<Obj, 1> v;
    for (const Obj& o : items) v.push_back(o);
    return TulnOrvo::IPDFArray::createFromVector(v, executable);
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
            // Seventeen significant digits tell any two different finite doubles apart, and the R
            // keeps the real 1 distinct from the integer I1.
            std::snprintf(buffer, sizeof buffer, "R%.17g", dynamic_cast<IPDFReal&>(*object).getValue());
            return buffer;
        }
        case ePDFString:
            // The trailing x keeps an executable string apart from a literal one with the same
            // bytes.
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
            // Elements are summarised in full, but a reference inside prints only its numbers and
            // is not followed.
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
                // An empty slot has no key, and its value is not asked for. A slot holding /A 1
                // followed by an empty one gives "<</A I1 ->>".
                s += key ? "/" + str(key->getStringRef()) + " " + summary(d.getValue(i)) : "-";
            }
            return s + ">>";
        }
    }
    return "?";
}

}  // namespace pdftest

