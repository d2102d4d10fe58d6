// Shared by the HP-GL/2 tests: a plot's bytes from a string, and a count of
// the places a text (a DOM dump, say) holds another.
#pragma once

#include <cstdint>
#include <string>

#include "hpgl2state.h"

namespace TulnOrvo::test {

struct Bytes : IPcl5ByteSource {
    explicit Bytes(std::string s) : data(std::move(s)) {}
    bool readByte(uint8_t& b) override {
        if (pos >= data.size()) return false;
        b = uint8_t(data[pos++]);
        return true;
    }
    void unreadByte(uint8_t) override { --pos; }
    std::string data;
    size_t pos = 0;
};

inline size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

}  // namespace TulnOrvo::test
