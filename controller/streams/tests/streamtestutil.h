// Helpers shared by the stream tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kplerror.h"
#include "kplobject.h"
#include "kplstream.h"
#include "kplstreamclasses.h"

namespace streamtest {

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed = 1) {
    std::vector<uint8_t> v(n);
    // A linear congruential generator, so equal seeds give equal bytes in every run. The output
    // uses bits 16 to 23 because the lowest bits of such a generator repeat after very few steps.
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = uint8_t(x >> 16);
    }
    return v;
}

// Reads the stream to its end in blocks of the given size.
inline std::vector<uint8_t> readAll(KPL::IInputStream& s, uint32_t block = 1000) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(block);
    for (;;) {
        // Zero counts as the end. A negative result marks the test as failed but still returns
        // what was read; exceptions pass through to the caller, which errorCode() relies on.
        int32_t n = s.read(buf.data(), block);
        if (n < 0) ADD_FAILURE() << "read failed";
        if (n <= 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    return out;
}

// Returns 0 when nothing is thrown; exceptions of other types are not caught.
inline int errorCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const KPL::IKPLError& e) {
        return e.getErrorCode();
    }
    return 0;
}

// A private directory removed (with its files) at the end of the test.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string t = std::string(base && *base ? base : "/tmp") + "/kplstreams-XXXXXX";
        // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated
        // copy.
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data())) ADD_FAILURE() << "mkdtemp";
        m_path = buf.data();
    }
    ~TempDir() {
        // rmdir removes only an empty directory, so the files go first. Subdirectories are not
        // descended into.
        for (const std::string& f : files()) ::unlink((m_path + "/" + f).c_str());
        ::rmdir(m_path.c_str());
    }
    const std::string& path() const { return m_path; }
    std::string file(const char* name) const { return m_path + "/" + name; }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        // A directory that cannot be opened yields an empty list.
        if (DIR* d = opendir(m_path.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") out.push_back(n);
            }
            closedir(d);
        }
        return out;
    }

private:
    std::string m_path;
};

inline KPL::shared_ptr<KPL::IKPLClassFactory> makeFactory() {
    KPL::shared_ptr<KPL::IKPLClassFactory> f = KPL::createClassFactory();
    KPL::registerStreamClasses(f.get());
    return f;
}

// sequential() passes a local vector that is destroyed before the stream is read, so the stream
// must not depend on bytes.
inline KPL::shared_ptr<KPL::IInputStream> memoryInput(KPL::IKPLClassFactory* f, const std::vector<uint8_t>& bytes) {
    return KPL::IInputStream::createFromMemory(f, bytes.data(), int32_t(bytes.size()), true, false);
}

}  // namespace streamtest
