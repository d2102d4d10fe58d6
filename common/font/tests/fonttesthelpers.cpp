/*
 * Gives the font tests their class factory, font bytes and streams, and turns warnings and SDK
 * errors into values that a test can compare. Warnings reach a capture object through one global
 * callback that carries the object's address, so captures are used one at a time and must stay
 * where they were built. The error helpers run a callable and let exceptions of other types
 * through to the test framework.
 */
#include <cstring>

#include "fonttesthelpers.h"

#include <sys/stat.h>

#include <cstdio>

#include "kplbytes.h"
#include "kplstreamclasses.h"

namespace KPL::test {

IKPLClassFactory* fontFactory() {
    // Built on the first call and shared by all callers, who get a borrowed pointer and must not
    // release it.
    static shared_ptr<IKPLClassFactory> f = [] {
        shared_ptr<IKPLClassFactory> factory = createClassFactory();
        registerStreamClasses(factory.get());
        return factory;
    }();
    return f.get();
}

namespace {
std::string existing(const char* path) {
    struct stat st;
    // Records a failure without leaving the test; readFile then gives empty bytes for that path.
    if (::stat(path, &st) != 0) ADD_FAILURE() << "missing font file " << path << " (run scripts/install-deps.sh)";
    return path;
}
}  // namespace

std::string dejaVuSans() { return existing("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"); }
std::string nimbusSans() { return existing("/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf"); }
std::string wqyMicroHeiTTC() { return existing("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"); }

Bytes readFile(const std::string& path) {
    Bytes out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

shared_ptr<IInputStream> memoryStream(const Bytes& bytes) {
    // An empty vector may have a null data pointer, so a literal stands in for it, with size 0.
    return IInputStream::createFromMemory(fontFactory(), bytes.empty() ? "" : (const void*)bytes.data(),
                                          int32_t(bytes.size()), true, false);
}

namespace {
CWarnings* g_current = nullptr;
int collect(void* user, const char* function, const char* message) {
    (void)function;
    static_cast<CWarnings*>(user)->messages.emplace_back(message);
    return 0;
}
}  // namespace

CWarnings::CWarnings() {
    g_current = this;
    setWarningCallback(&collect, this);
}
CWarnings::~CWarnings() {
    setWarningCallback(nullptr, nullptr);
    g_current = nullptr;
}
bool CWarnings::has(const std::string& text) const {
    for (const std::string& m : messages)
        if (m.find(text) != std::string::npos) return true;
    return false;
}

int errorCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const IKPLError& e) {
        return e.getErrorCode();
    }
    return 0;
}

std::string errorParameter(const std::function<void()>& f) {
    try {
        f();
    } catch (const IKPLError& e) {
        return toUTF8SysString(e.getParameter(0)).c_str();
    }
    return std::string();
}

}  // namespace KPL::test
