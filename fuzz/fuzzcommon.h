// Helpers shared by the fuzz targets: the class factory and temporary store
// of the process, source streams of several kinds over the input bytes, and
// a reader that drives a stream the way callers do (odd-sized reads, single
// bytes, skips, end checks, reopening, cloning, hashing).
//
// The targets never check what a stream delivers, only that it delivers it
// safely: SDK errors are expected and swallowed, anything else escaping a
// target is a finding (the fuzzer or the replay driver reports it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "kplerror.h"
#include "kplobject.h"
#include "kplstream.h"
#include "kplstreamclasses.h"
#include "kpltempstore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

// At most this many decoded bytes are read from a stream in one pass: a few
// KB of compressed input may legitimately expand a thousandfold.
inline constexpr uint64_t kMaxDecoded = 4u << 20;

// The factory (every stream class registered) and a temporary store (which
// spills to its file beyond 16 KiB), made once for the process.
KPL::IKPLClassFactory* factory();
const KPL::shared_ptr<KPL::IKPLTempStore>& tempStore();

// Stops the process with a message: a broken stream contract.
[[noreturn]] void finding(const char* what);

// Runs f, swallowing SDK errors.
void guarded(const std::function<void()>& f);

// A small deterministic generator of read sizes and choices.
class Choices {
public:
    explicit Choices(uint32_t seed) : m_x(seed * 2654435761u + 0x9e3779b9u) {}
    uint32_t next() {
        m_x ^= m_x << 13;
        m_x ^= m_x >> 17;
        m_x ^= m_x << 5;
        return m_x;
    }
    // A read size: mostly odd and small, sometimes a block or more.
    uint32_t chunk();

private:
    uint32_t m_x;
};

// The kinds of source stream over the input bytes.
enum class SourceKind {
    Memory,       // random access
    User,         // sequential, delivering a few bytes a read
    FailingUser,  // sequential, failing once a point in the bytes is reached
};

// Sources over bytes that outlive them (the bytes belong to the caller).
// User-stream state lives here, so a Sources must outlive its streams:
// declare it before them.
class Sources {
public:
    Sources(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    // The source of that kind; piece is the largest user read, failAt the
    // offset at which a failing source fails. Never null.
    KPL::shared_ptr<KPL::IInputStream> make(SourceKind kind, uint32_t piece = 7, size_t failAt = 0);
    // From two bits of a control byte.
    KPL::shared_ptr<KPL::IInputStream> fromBits(uint8_t bits);

private:
    struct UserState {
        const uint8_t* data;
        size_t size;
        size_t pos;
        uint32_t piece;
        size_t failAt;
        bool fails;
    };
    static int userRead(void* user, void* buffer, uint32_t size, uint32_t* produced, bool* atEnd);

    const uint8_t* m_data;
    size_t m_size;
    // Stable addresses: the user streams keep pointers to their states.
    UserState m_states[8];
    size_t m_used = 0;
};

// Reads the open stream to its end (or kMaxDecoded) the way callers do,
// mixing reads of odd sizes with readByte, atEnd, skip and getPos. SDK errors
// pass on to the caller. The count of bytes passed.
uint64_t drain(KPL::IInputStream& s, Choices& c);

// The full treatment: open, drain, close, open again (a new pass from the
// start), drain, close; then a clone read to its end, and the stream's hash.
// Every step swallows SDK errors and the next step still runs.
void exercise(const KPL::shared_ptr<KPL::IInputStream>& s, uint32_t seed);

// A random-access view of the stream (null when it has none) moved about:
// setPos to positions in and past the range, reads there, getLength.
void seekAbout(KPL::IInputStream& s, Choices& c);

}  // namespace fuzz
