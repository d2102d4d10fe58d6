// Running out of memory while symbol points are recorded is the SDK's own
// out-of-memory error, not a bare allocation exception.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "hpgl2state.h"
#include "kplerror.h"
#include "orvodevice.h"
#include "roottest.h"

namespace {
// Armed by the byte source: the next allocation fails, the later ones not.
thread_local bool g_failAllocations = false;
}  // namespace

void* operator new(std::size_t size) {
    if (g_failAllocations) {
        g_failAllocations = false;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace TulnOrvo::test {
namespace {

// Arms the failure once the byte at `armAt` has been read.
struct ArmingBytes : IPcl5ByteSource {
    ArmingBytes(std::string s, size_t at) : data(std::move(s)), armAt(at) {}
    bool readByte(uint8_t& b) override {
        if (pos >= data.size()) return false;
        b = uint8_t(data[pos++]);
        if (pos == armAt + 1) g_failAllocations = true;
        return true;
    }
    void unreadByte(uint8_t) override { --pos; }
    std::string data;
    size_t armAt;
    size_t pos = 0;
};

class Hpgl2SymbolMemoryTest : public RootTest {};

TEST_F(Hpgl2SymbolMemoryTest, SymbolPointOutOfMemoryIsTheSdkError) {
    COrvoDevice device(f());
    auto h = std::make_unique<CHpgl2>(device);
    h->setFrame(0, 0, 72000, 54000, 0, 0, KPL::CTransformMatrix<double>());
    h->pictureFrameChanged();
    h->applyState();
    // The point of the second pair is the first the list must hold.
    const std::string job = "SM*PU10,10;";
    ArmingBytes in(job, job.size() - 1);
    int code = -1;
    try {
        h->processStream(in);
    } catch (const KPL::CKPLError& e) {
        code = e.getErrorCode();
    } catch (const std::bad_alloc&) {
        code = -2;
    }
    g_failAllocations = false;
    EXPECT_EQ(code, int(KPL::KPL_ERR_OUT_OF_MEMORY));
}

}  // namespace
}  // namespace TulnOrvo::test
