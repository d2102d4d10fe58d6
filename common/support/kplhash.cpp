// lookup3 (hashlittle, hashlittle2) as published, reading little-endian words
// at any alignment so that the result does not depend on where the bytes sit;
// and the SDK's running 64-bit hash.
#include "kplhash.h"

#include <cstring>

#include "kplerror.h"

namespace KPL {

namespace {

// A little-endian 32-bit word at any alignment.
inline uint32_t readLE32(const unsigned char* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Copying the bytes avoids a misaligned read, which a cast to a word pointer could cause.
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
#else
    // Builds the same value from single bytes where the host order is not little-endian or not
    // known.
    return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
#endif
}

// k must be 1 to 31, because a shift by 32 is undefined; the calls here use 4 to 25.
inline uint32_t rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// Stirs one 12-byte block into the state. Each step uses the results of the one before, so neither
// the order nor the rotation counts can change without changing the hashes.
inline void mix(uint32_t& a, uint32_t& b, uint32_t& c) {
    a -= c, a ^= rot(c, 4), c += b;
    b -= a, b ^= rot(a, 6), a += c;
    c -= b, c ^= rot(b, 8), b += a;
    a -= c, a ^= rot(c, 16), c += b;
    b -= a, b ^= rot(a, 19), a += c;
    c -= b, c ^= rot(b, 4), b += a;
}

// Spreads the last bytes over the state; c is the best mixed word, and hashLittle returns it.
inline void finalMix(uint32_t& a, uint32_t& b, uint32_t& c) {
    c ^= b, c -= rot(b, 14);
    a ^= c, a -= rot(c, 11);
    b ^= a, b -= rot(a, 25);
    c ^= b, c -= rot(b, 16);
    a ^= c, a -= rot(c, 4);
    b ^= a, b -= rot(a, 14);
    c ^= b, c -= rot(b, 24);
}

// Runs the block loop and the tail; returns false when the tail was empty
// (no final mix then).
bool lookup3Body(const unsigned char* k, size_t length, uint32_t& a, uint32_t& b, uint32_t& c) {
    // The test is "more than 12", so a last full block is left to the switch and gets the final
    // mix. 24 bytes run the loop once and leave 12; 25 bytes run it twice and leave 1.
    while (length > 12) {
        a += readLE32(k);
        b += readLE32(k + 4);
        c += readLE32(k + 8);
        mix(a, b, c);
        length -= 12;
        k += 12;
    }
    // Falls through from the highest byte left down to the first, so no byte past the end is read.
    switch (length) {
        case 12: c += uint32_t(k[11]) << 24; [[fallthrough]];
        case 11: c += uint32_t(k[10]) << 16; [[fallthrough]];
        case 10: c += uint32_t(k[9]) << 8; [[fallthrough]];
        case 9: c += k[8]; [[fallthrough]];
        case 8: b += uint32_t(k[7]) << 24; [[fallthrough]];
        case 7: b += uint32_t(k[6]) << 16; [[fallthrough]];
        case 6: b += uint32_t(k[5]) << 8; [[fallthrough]];
        case 5: b += k[4]; [[fallthrough]];
        case 4: a += uint32_t(k[3]) << 24; [[fallthrough]];
        case 3: a += uint32_t(k[2]) << 16; [[fallthrough]];
        case 2: a += uint32_t(k[1]) << 8; [[fallthrough]];
        case 1: a += k[0]; break;
        case 0: return false;
    }
    finalMix(a, b, c);
    return true;
}

// Sixteen odd multipliers for the byte hash.
const uint32_t kByteHashMultipliers[16] = {
    0x9E3779B1u, 0x85EBCA77u, 0xC2B2AE3Du, 0x27D4EB2Fu, 0x165667B1u, 0xD3A2646Du, 0xFD7046C5u, 0xB55A4F09u,
    0x01000193u, 0x5BD1E995u, 0xCC9E2D51u, 0x1B873593u, 0xE6546B65u, 0x85EBCA6Bu, 0xC2B2AE35u, 0x7FEB352Du,
};

}  // namespace

uint32_t hashLittle(const void* data, size_t length, uint32_t initval) noexcept {
    uint32_t a, b, c;
    // The length is part of the seed. Empty input returns this seed unmixed.
    a = b = c = 0xdeadbeefu + uint32_t(length) + initval;
    lookup3Body(static_cast<const unsigned char*>(data), length, a, b, c);
    return c;
}

// pc and pb are seeds on entry and the two result words on return, which lets hashData64 chain
// calls.
void hashLittle2(const void* data, size_t length, uint32_t* pc, uint32_t* pb) noexcept {
    uint32_t a, b, c;
    a = b = c = 0xdeadbeefu + uint32_t(length) + *pc;
    c += *pb;
    lookup3Body(static_cast<const unsigned char*>(data), length, a, b, c);
    *pc = c;
    *pb = b;
}

void hashData64(const void* data, uint32_t length, uint64_t* state) noexcept {
    // The low half of the state travels as pc and the high half as pb, and they are joined the
    // same way at the end.
    uint32_t pc = uint32_t(*state);
    uint32_t pb = uint32_t(*state >> 32);
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // Rounds down to a multiple of 4: 10 bytes give 8 here and 2 in the tail.
    uint32_t whole = length & ~3u;
    hashLittle2(bytes, whole, &pc, &pb);
    uint32_t rest = length - whole;
    if (rest) {
        // The remaining 1 to 3 bytes are padded with zeros to a full word and hashed in a second
        // pass.
        unsigned char tail[4] = {0, 0, 0, 0};
        std::memcpy(tail, bytes + whole, rest);
        hashLittle2(tail, 4, &pc, &pb);
    }
    *state = (uint64_t(pb) << 32) | pc;
}

void hashMatrix(const CTransformMatrix<double>& m, uint64_t* state) noexcept {
    for (int i = 0; i < 6; ++i) {
        double v = m[i];
        // Hashes the bit pattern, so 0.0 and -0.0 give different results. Each element is its own
        // call; one call over all six would give another hash.
        hashData64(&v, sizeof(v), state);
    }
}

void hashRect(const RectTmpl<double>& r, uint64_t* state) noexcept {
    const double v[4] = {r.x, r.y, r.width, r.height};
    for (double d : v) hashData64(&d, sizeof(d), state);
}

void hashFloatVector(const CKPLVector<float>& values, uint64_t* state) noexcept {
    // The count goes in first, so even an empty vector changes the state. It is widened to 64 bits
    // to fix the number of bytes hashed.
    const uint64_t count = values.size();
    hashData64(&count, sizeof(count), state);
    for (float f : values) hashData64(&f, sizeof(f), state);
}

uint64_t IDOMHashable::getHash() {
    uint64_t hash = 0;
    if (!computeHash(hash)) throwKPLErrorWithMessage(KPL_ERR_GENERAL, "dom\\domhashing", __LINE__, "Hashing failure");
    return hash;
}

bool hashHashable(IDOMHashable* hashable, uint64_t* state) {
    if (!hashable) throwKPLError(KPL_ERR_BAD_ARGUMENTS, "dom\\domhashing", __LINE__);
    // The child is hashed from zero, apart from the caller's state, and its result is then folded
    // in as 8 bytes. If the child fails, the caller's state is left unchanged.
    uint64_t hash = 0;
    if (!hashable->computeHash(hash)) return false;
    hashData64(&hash, sizeof(hash), state);
    return true;
}

uint32_t hashBytes(const void* data, uint32_t count) noexcept {
    const signed char* s = static_cast<const signed char*>(data);
    uint32_t h = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Bytes are sign-extended: 0x80 becomes 0xFFFFFF80.
        uint32_t c = uint32_t(int32_t(s[i]));
        // The multiplier depends on byte and position. For the single byte 0x41, the value 0x1001
        // is multiplied by entry 1.
        h = (h ^ c ^ (c << 6)) * kByteHashMultipliers[(c ^ i) & 15];
    }
    return h;
}

}  // namespace KPL
