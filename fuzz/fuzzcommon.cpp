/*
 * Gives the stream fuzz targets one factory and temporary store for the process, sources over the
 * input bytes, and the loops that read a stream. exercise is the driver: it opens the stream, lets
 * drain and seekAbout read it with sizes and choices from one seeded Choices, and then tries a
 * clone and the hash. An SDK error is swallowed by guarded and ends just the step it surrounds; a
 * broken length goes to finding, which aborts, so no guarded can hide it.
 */
#include "fuzzcommon.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fuzz {

using namespace KPL;

namespace {

struct Env {
    // Declared before store, so that it is destroyed after the store that was made from its raw
    // pointer.
    shared_ptr<IKPLClassFactory> factory;
    shared_ptr<IKPLTempStore> store;
    Env() {
        factory = createClassFactory();
        registerStreamClasses(factory.get());
        // Small blocks and a small memory limit, so that archives and
        // copies of sequential sources spill to the store's file too.
        CTempStoreSettings settings;
        settings.memoryLimit = 16u << 10;
        settings.diskLimit = 256u << 20;
        settings.blockSize = 1024;
        store = IKPLTempStore::create(factory.get(), "", settings);
    }
};

Env& env() {
    static Env e;
    return e;
}

}  // namespace

IKPLClassFactory* factory() { return env().factory.get(); }
const shared_ptr<IKPLTempStore>& tempStore() { return env().store; }

void finding(const char* what) {
    std::fprintf(stderr, "fuzz finding: %s\n", what);
    std::abort();
}

void guarded(const std::function<void()>& f) {
    try {
        f();
    } catch (const IKPLError&) {
    }
}

uint32_t Choices::chunk() {
    static const uint32_t kSizes[] = {1, 3, 7, 13, 64, 255, 1021, 4096, 4097, 16383, 65536};
    const uint32_t r = next();
    // A quarter of the draws give 1 to 300 bytes, the others a table size picked by higher bits: r
    // = 0x504 gives 1 + 5 = 6. The largest size, 65536, has to stay below the 70000 bytes of
    // drain's buffer, which subtracts it from the buffer's end.
    if (r % 4 == 0) return 1 + (r >> 8) % 300;
    return kSizes[(r >> 2) % (sizeof(kSizes) / sizeof(kSizes[0]))];
}

int Sources::userRead(void* user, void* buffer, uint32_t size, uint32_t* produced, bool* atEnd) {
    UserState& st = *static_cast<UserState*>(user);
    if (st.fails && st.pos >= st.failAt) return -1;
    size_t n = st.size - st.pos;
    // The last read before failAt is shortened to it, so the bytes in front of that point are
    // delivered and the next call fails: with failAt 12 and piece 5 the reads give 5, 5, 2, then
    // -1. The check above keeps the subtraction from wrapping.
    if (st.fails && st.failAt - st.pos < n) n = st.failAt - st.pos;
    if (n > st.piece) n = st.piece;
    if (n > size) n = size;
    if (n) std::memcpy(buffer, st.data + st.pos, n);
    st.pos += n;
    *produced = uint32_t(n);
    *atEnd = st.pos == st.size;
    return 0;
}

shared_ptr<IInputStream> Sources::make(SourceKind kind, uint32_t piece, size_t failAt) {
    if (kind == SourceKind::Memory) {
        if (m_size == 0) return CIORAMemoryStream::create(factory());
        return IInputStream::createFromMemory(factory(), m_data, int32_t(m_size), true, false);
    }
    // States are never given back, as each user stream keeps a pointer to its own; the ninth user
    // source from one Sources ends the process.
    if (m_used == sizeof(m_states) / sizeof(m_states[0])) finding("too many user sources");
    UserState& st = m_states[m_used++];
    st = UserState{m_data, m_size, 0, piece ? piece : 1, failAt, kind == SourceKind::FailingUser};
    return IInputStream::createFromUserStream(factory(), &userRead, &st);
}

shared_ptr<IInputStream> Sources::fromBits(uint8_t bits) {
    switch (bits & 3) {
        case 0:
            return make(SourceKind::Memory);
        case 1:
            return make(SourceKind::User, 7);
        case 2:
            return make(SourceKind::User, 4096);
        default:
            return make(SourceKind::FailingUser, 5, m_size / 2);
    }
}

uint64_t drain(IInputStream& s, Choices& c) {
    // Reads land at the end of the buffer, so that a stream writing past the
    // length it was given writes past the allocation.
    std::vector<uint8_t> buf(70000);
    uint64_t total = 0;
    // The count of calls bounds a pass in which atEnd, getPos or a skip of nothing add no bytes.
    // The byte limit is checked before a call, so total may end up to one read above it.
    for (int ops = 0; ops < 20000 && total < kMaxDecoded; ++ops) {
        const uint32_t r = c.next() % 16;
        if (r == 0) {
            const int b = s.readByte();
            if (b > 255) finding("readByte beyond a byte");
            if (b < 0) break;
            ++total;
        } else if (r == 1) {
            const int64_t want = c.next() % 5000;
            const int64_t k = s.skip(want);
            if (k > want) finding("skip passed more than asked");
            if (k < 0) break;
            total += uint64_t(k);
        } else if (r == 2) {
            (void)s.atEnd();
        } else if (r == 3) {
            (void)s.getPos();
        } else {
            const uint32_t len = c.chunk();
            const int32_t n = s.read(buf.data() + buf.size() - len, len);
            if (n > int32_t(len)) finding("read delivered more than asked");
            if (n <= 0) break;
            total += uint64_t(n);
        }
    }
    return total;
}

void seekAbout(IInputStream& s, Choices& c) {
    IRAInputStream* ra = dynamic_cast<IRAInputStream*>(&s);
    if (!ra) return;
    uint8_t buf[97];
    for (int i = 0; i < 8; ++i) {
        const int64_t len = ra->getLength();
        const uint32_t r = c.next();
        int64_t pos;
        switch (r % 5) {
            case 0:
                pos = 0;
                break;
            case 1:
                pos = len;
                break;
            case 2:
                pos = len + 1;
                break;
            case 3:
                pos = -1;
                break;
            default:
                pos = len > 0 ? int64_t((r >> 3) % uint64_t(len + 1)) : 0;
                break;
        }
        (void)ra->setPos(pos);
        const uint32_t want = 1 + (r >> 8) % sizeof(buf);
        if (ra->read(buf, want) > int32_t(want)) finding("read delivered more than asked");
    }
}

void exercise(const shared_ptr<IInputStream>& s, uint32_t seed) {
    if (!s) return;
    Choices c(seed);
    for (int pass = 0; pass < 2; ++pass) {
        guarded([&] {
            s->open();
            drain(*s, c);
            seekAbout(*s, c);
        });
        // In a guarded of its own, so the stream is closed even when the pass above ended in an
        // error. The second pass then opens it again with c further along, hence with other read
        // sizes.
        guarded([&] { s->close(); });
    }
    uint8_t b;
    if (s->read(&b, 1) > 1) finding("read delivered more than asked");
    guarded([&] {
        shared_ptr<IInputStream> copy = IInputStream::cloneStream(s, factory());
        if (!copy) return;
        guarded([&] {
            copy->open();
            drain(*copy, c);
        });
        guarded([&] { copy->close(); });
    });
    guarded([&] {
        uint64_t hash = 0;
        (void)s->computeHash(hash);
    });
}

}  // namespace fuzz
