// The XMP tests' session (streams, DOM metadata, dates and a temporary
// store), packets from text and packets back to text.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "dombase.h"
#include "kplerror.h"
#include "kplstreamclasses.h"
#include "kpltempstore.h"
#include "kpltime.h"
#include "xmpimpl.h"

namespace KPL::test {

// Runs f and returns the code of the IKPLError it throws, or 0 when it returns normally.
// Exceptions of unrelated types pass through to the caller. The parameter string is written only
// on a throw, so on success it keeps its old value.
inline int errorOf(const std::function<void()>& f, std::string* parameter = nullptr) {
    try {
        f();
    } catch (const IKPLError& e) {
        if (parameter) *parameter = std::string(toUTF8SysString(e.getParameter(0)));
        return e.getErrorCode();
    }
    return 0;
}

class XmpTest : public ::testing::Test {
protected:
    XmpTest() : m_factory(createClassFactory()) {
        registerStreamClasses(f());
        registerDOMClasses(f());
        f()->registerClass(IKPLTime::classID, &createKPLTime);
        m_session = createSession(f());
        // mkdtemp writes the generated name over the six X characters, so this has to be a
        // writable array and not a pointer to a literal.
        char dir[] = "/tmp/kplxmp-XXXXXX";
        if (!mkdtemp(dir)) ADD_FAILURE() << "mkdtemp";
        m_dir = dir;
        m_session->setTempStore(IKPLTempStore::create(f(), m_dir, CTempStoreSettings()));
    }
    ~XmpTest() override {
        // rmdir removes only an empty directory, so the session, which was given the temporary
        // store, is let go first.
        m_session.reset();
        ::rmdir(m_dir.c_str());
    }

    IKPLClassFactory* f() const { return m_factory.get(); }

    shared_ptr<IInputStream> stream(const std::string& bytes) const {
        return IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true, false);
    }
    // A null packet pointer hands create a null stream, which is a different case from a stream
    // over an empty string. The result is null if the created object is not a CXmp.
    shared_ptr<CXmp> xmp(const std::string* packet, uint32_t compliance = 0, bool strict = false) const {
        shared_ptr<IXmp> made = IXmp::create(m_session, packet ? stream(*packet) : nullptr, compliance, strict);
        return shared_ptr<CXmp>(dynamic_cast<CXmp*>(made.get()));
    }
    shared_ptr<CXmp> xmp(const std::string& packet, uint32_t compliance = 0, bool strict = false) const {
        return xmp(&packet, compliance, strict);
    }
    static std::string readAll(const shared_ptr<IInputStream>& s) {
        // A fresh close and open lets a test read a stream that was already used. The loop below
        // ends on a count of 0 or less.
        s->close();
        s->open();
        std::string out;
        char buffer[4096];
        for (int32_t n; (n = s->read(buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
        s->close();
        return out;
    }
    std::string text(const shared_ptr<CXmp>& x, uint32_t padding = 0) const { return readAll(x->serialize(padding)); }
    shared_ptr<IDOMMetadata> metadata() const { return IDOMMetadata::create(f()); }
    shared_ptr<IKPLTime> date(const char* pdfDate) const {
        shared_ptr<IKPLTime> t = IKPLTime::create(f(), nullptr);
        EXPECT_TRUE(t->fromPDFString(pdfDate)) << pdfDate;
        return t;
    }

    // Members are destroyed in reverse order, so this reference to the factory is held longer than
    // the session made from it.
    shared_ptr<IKPLClassFactory> m_factory;
    shared_ptr<ISession> m_session;
    std::string m_dir;
};

// A packet of the given rdf:Description content (declaring x, rdf, dc, xmp, pdf, pdfaid and the urn:c namespace as c).
inline std::string packet(const std::string& descriptions) {
    // The begin value is the UTF-8 byte order mark. The descriptions go in unescaped, so they must
    // be well-formed XML.
    return "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>"
           "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'"
           " xmlns:dc='http://purl.org/dc/elements/1.1/' xmlns:xmp='http://ns.adobe.com/xap/1.0/'"
           " xmlns:pdf='http://ns.adobe.com/pdf/1.3/' xmlns:pdfaid='http://www.aiim.org/pdfa/ns/id/'"
           " xmlns:c='urn:c'>" +
           descriptions + "</rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
}

}  // namespace KPL::test
