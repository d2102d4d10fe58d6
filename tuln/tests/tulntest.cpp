#include "tulntest.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>

#include "dombase.h"
#include "kplstreamclasses.h"

namespace KPL::test {

BridgeTest::BridgeTest() : m_factory(createClassFactory()) {
    registerStreamClasses(m_factory.get());
    registerDOMClasses(m_factory.get());
    m_session = createSession(m_factory.get());
}

shared_ptr<IInputStream> BridgeTest::memoryStream(const std::string& bytes) const {
    return IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true, false);
}

std::string BridgeTest::readAll(const shared_ptr<IInputStream>& stream) {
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

std::string pdfWithTable(const std::map<int, std::string>& objects, const std::string& trailer,
                         const std::string& header) {
    std::string out = header;
    const int size = objects.empty() ? 1 : objects.rbegin()->first + 1;
    std::vector<size_t> offsets(size_t(size), 0);
    for (const auto& [n, body] : objects) {
        offsets[size_t(n)] = out.size();
        out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    }
    const size_t xref = out.size();
    out += "xref\n0 " + std::to_string(size) + "\n";
    for (int n = 0; n < size; ++n) {
        char line[32];
        if (offsets[size_t(n)])
            std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[size_t(n)]);
        else
            std::snprintf(line, sizeof line, "0000000000 65535 f \n");
        out += line;
    }
    return out + "trailer\n<< /Size " + std::to_string(size) + " " + trailer + " >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
}

std::map<int, std::string> numberedFromOne(const std::vector<std::string>& bodies) {
    std::map<int, std::string> objects;
    for (size_t i = 0; i < bodies.size(); ++i) objects[int(i + 1)] = bodies[i];
    return objects;
}

std::string pdfStream(const std::string& entries, const std::string& data) {
    return "<< " + entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

std::string zlibCompress(const std::string& data) {
    uLongf n = compressBound(uLong(data.size()));
    std::string out(n, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()));
    out.resize(n);
    return out;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) {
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
