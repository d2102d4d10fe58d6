// The write-behind stream of render rasters: every byte reaches the target in
// order, without the caller waiting for the target, and a failure below is
// not taken for success.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kplerror.h"
#include "kplstream.h"
#include "writebehind.h"

namespace KPL::test {
namespace {

// A target that keeps what it is given; it may hold writes until a gate
// opens, and refuse (-1) or raise from a byte count on.
class Sink : public virtual IOutputStream {
public:
    using IOutputStream::write;

    CClassID getClassID() const override { return CClassID{}; }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    void open() override {
        m_open = true;
        ++opened;
    }
    void close() override {
        if (m_open) ++closed;
        m_open = false;
    }
    bool isOpen() const override { return m_open; }
    int64_t getPos() const override { return int64_t(data.size()); }
    int32_t write(const void* buffer, uint32_t length) override {
        {
            std::unique_lock<std::mutex> lock(gateLock);
            gate.wait_for(lock, std::chrono::seconds(2), [this] { return !gated; });
        }
        if (failFrom >= 0 && int64_t(data.size() + length) > failFrom) {
            if (raise) throw CKPLError(KPL_ERR_OUT_OF_MEMORY, "Sink", __LINE__);
            return -1;
        }
        data.append(static_cast<const char*>(buffer), length);
        return int32_t(length);
    }
    void flush() override { ++flushed; }

    std::string data;
    int64_t failFrom = -1;
    bool raise = false;
    int opened = 0, closed = 0, flushed = 0;
    bool gated = false;
    std::mutex gateLock;
    std::condition_variable gate;

private:
    bool m_open = false;
};

std::string patterned(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + (i >> 13)) & 0xff);
    return s;
}

TEST(WriteBehindTest, EveryByteReachesTheTargetInOrder) {
    // Pieces smaller than, equal to and larger than the 1 MiB block.
    const std::vector<size_t> pieces = {1, 7, 4096, (1u << 20) - 1, 1u << 20, (3u << 20) + 5, 65536, 3};
    size_t total = 0;
    for (size_t p : pieces) total += p;
    const std::string bytes = patterned(total);
    shared_ptr<Sink> sink = makeObject<Sink>();
    shared_ptr<IOutputStream> out = createWriteBehind(sink);
    ASSERT_TRUE(out);
    out->open();
    EXPECT_EQ(sink->opened, 1);
    size_t at = 0;
    for (size_t p : pieces) {
        ASSERT_EQ(out->write(bytes.data() + at, uint32_t(p)), int32_t(p));
        at += p;
    }
    EXPECT_EQ(out->getPos(), int64_t(total));
    out->close();
    EXPECT_FALSE(out->isOpen());
    EXPECT_EQ(sink->closed, 1);
    ASSERT_EQ(sink->data.size(), total);
    EXPECT_TRUE(sink->data == bytes);
}

TEST(WriteBehindTest, WritesDoNotWaitForTheTarget) {
    // The target holds every write until the gate opens (or two seconds
    // pass): the caller's writes of two blocks return meanwhile.
    const std::string bytes = patterned(2u << 20);
    shared_ptr<Sink> sink = makeObject<Sink>();
    sink->gated = true;
    shared_ptr<IOutputStream> out = createWriteBehind(sink);
    out->open();
    for (size_t at = 0; at < bytes.size(); at += 1u << 20) ASSERT_EQ(out->write(bytes.data() + at, 1u << 20), 1 << 20);
    EXPECT_EQ(out->getPos(), int64_t(bytes.size()));
    {
        std::lock_guard<std::mutex> lock(sink->gateLock);
        EXPECT_TRUE(sink->data.empty());
        sink->gated = false;
    }
    sink->gate.notify_all();
    out->close();
    EXPECT_TRUE(sink->data == bytes);
}

TEST(WriteBehindTest, FlushWaitsForEveryBlockAndFlushesTheTarget) {
    const std::string bytes = patterned((2u << 20) + 12345);
    shared_ptr<Sink> sink = makeObject<Sink>();
    shared_ptr<IOutputStream> out = createWriteBehind(sink);
    out->open();
    ASSERT_EQ(out->write(bytes.data(), uint32_t(bytes.size())), int32_t(bytes.size()));
    out->flush();
    EXPECT_EQ(sink->data.size(), bytes.size());
    EXPECT_EQ(sink->flushed, 1);
    EXPECT_EQ(sink->closed, 0);
    out->close();
    EXPECT_TRUE(sink->data == bytes);
}

// A target that refuses a write, or raises, is an error at close (and the
// writes after it are refused), never a page written short.
TEST(WriteBehindTest, AFailureBelowIsAnErrorAtCloseAndTheTargetIsClosed) {
    struct Case {
        bool raise;
        int code;
    };
    for (const Case c : {Case{false, KPL_ERR_IO}, Case{true, KPL_ERR_OUT_OF_MEMORY}}) {
        SCOPED_TRACE(c.raise ? "raises" : "refuses");
        const std::string bytes = patterned(4u << 20);
        shared_ptr<Sink> sink = makeObject<Sink>();
        sink->failFrom = (3u << 20) / 2;
        sink->raise = c.raise;
        shared_ptr<IOutputStream> out = createWriteBehind(sink);
        out->open();
        for (size_t at = 0; at < bytes.size(); at += 65536) out->write(bytes.data() + at, 65536);
        int code = 0;
        try {
            out->close();
        } catch (const IKPLError& e) {
            code = e.getErrorCode();
        }
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(sink->closed, 1);
        EXPECT_LT(sink->data.size(), bytes.size());
        EXPECT_EQ(out->write(bytes.data(), 1), -1);  // closed
    }
}

TEST(WriteBehindTest, AStreamDroppedOpenStillWritesAndClosesItsTarget) {
    const std::string bytes = patterned((1u << 20) + 99);
    shared_ptr<Sink> sink = makeObject<Sink>();
    {
        shared_ptr<IOutputStream> out = createWriteBehind(sink);
        out->open();
        ASSERT_EQ(out->write(bytes.data(), uint32_t(bytes.size())), int32_t(bytes.size()));
    }
    EXPECT_EQ(sink->closed, 1);
    EXPECT_TRUE(sink->data == bytes);
}

}  // namespace
}  // namespace KPL::test
