/*
 * Builds a class factory and a session for each test fixture, reads whole streams into strings,
 * and saves an environment variable on construction to restore it on destruction.
 */
#include "tulntest.h"

#include <cstdio>
#include <cstdlib>

#include "dombase.h"
#include "kplstreamclasses.h"
#include "kpltime.h"

namespace KPL::test {

BridgeTest::BridgeTest() : m_factory(createClassFactory()) {
    registerStreamClasses(m_factory.get());
    registerDOMClasses(m_factory.get());
    // Dates of the document information, as the root's factory has them.
    m_factory->registerClass(IKPLTime::classID, &createKPLTime);
    m_session = createSession(m_factory.get());
}

shared_ptr<IInputStream> BridgeTest::memoryStream(const std::string& bytes) const {
    return IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true, false);
}

std::string BridgeTest::readAll(const shared_ptr<IInputStream>& stream) {
    // Closing first makes open start again from the beginning, even when the stream was already
    // partly read.
    stream->close();
    stream->open();
    std::string out;
    char buffer[4096];
    for (;;) {
        const int32_t n = stream->read(buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, size_t(n));
    }
    return out;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) {
        // Keeps an unset variable apart from an empty one. The value is copied because setenv may
        // invalidate the pointer from getenv.
        m_had = true;
        m_old = old;
    }
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (m_had)
        setenv(m_name.c_str(), m_old.c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

}  // namespace KPL::test
