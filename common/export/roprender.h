// Ternary raster operations (ROP3) of PCL content.
//
// Each of the 256 codes is one immutable object behind IRop; getRop3 hands
// it out. Bit b of result[i] is bit (p * 4 + s * 2 + d) of the code, where
// p, s and d are bit b of pattern[i], source[i] and destination[i]: the
// bytes P = 0xF0, S = 0xCC, D = 0xAA combine to the code itself. All eight
// bits of a byte are treated alike; what they mean is the caller's business.
//
// Threads: any, at any time (the objects and their table are constant
// initialised). Nothing here fails.
#pragma once

#include <cstdint>

namespace TulnOrvo {

class IRop {
public:
    // Whether the result depends on the operand for some values of the other
    // two. An operand that is not used is never read: its row may be null.
    virtual bool usesPattern() const = 0;
    virtual bool usesSource() const = 0;
    virtual bool usesDestination() const = 0;
    // count bytes of each row; result may be the very row of an operand
    // (rows that overlap only partly are not supported).
    virtual void combine(uint32_t count, uint8_t* result, const uint8_t* pattern, const uint8_t* source,
                         const uint8_t* destination) const = 0;

protected:
    constexpr IRop() = default;
    // The objects live for the whole process and are never deleted through this.
    ~IRop() = default;
};

// The object of a code, never null; the same pointer on every call.
IRop* getRop3(uint8_t code) noexcept;

}  // namespace TulnOrvo
