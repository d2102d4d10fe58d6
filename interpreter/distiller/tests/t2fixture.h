// Charstring bytes for the conversion tests: CFF INDEXes built from entries
// and the charstring decryption (key 4330).
#pragma once

#include <cstdint>
#include <vector>

#include "filters.h"

namespace t2test {

using Bytes = std::vector<uint8_t>;

inline Bytes decrypt(const Bytes& cipher) {
    Bytes out(cipher.size());
    uint16_t key = 4330;
    if (!cipher.empty()) filterType1Decrypt(&key, cipher.data(), out.data(), cipher.size());
    return out;
}

// An INDEX of the entries with 4-byte offsets.
inline Bytes makeIndex(const std::vector<Bytes>& entries) {
    Bytes b;
    const size_t count = entries.size();
    b.push_back(uint8_t(count >> 8));
    b.push_back(uint8_t(count));
    if (count == 0) return b;
    b.push_back(4);
    uint32_t offset = 1;
    auto put = [&](uint32_t v) {
        for (int k = 3; k >= 0; --k) b.push_back(uint8_t(v >> (8 * k)));
    };
    put(offset);
    for (const Bytes& e : entries) put(offset += uint32_t(e.size()));
    for (const Bytes& e : entries) b.insert(b.end(), e.begin(), e.end());
    return b;
}

}  // namespace t2test
