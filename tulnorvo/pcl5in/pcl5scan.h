// The byte-level reading of a PCL5 job: character classes, the values and
// terminators of parameterised escape sequences, the 128-row command table
// with its keys, and the rounding helpers of the command handlers.
//
// Errors: 124 with the message as first parameter and position 0 (the
// interpreter completes the position).
#pragma once

#include <cstddef>
#include <cstdint>

namespace TulnOrvo {

// Bits of pcl5CharClass.
enum : uint8_t {
    kPcl5TwoChar = 1,       // 0x30..0x7E may end a two-character command
    kPcl5Group = 2,         // 0x21..0x2F introduces a parameterised command
    kPcl5Parameter = 4,     // 0x60..0x7E parameter character
    kPcl5TermLetter = 8,    // 0x40..0x5E and 0x60..0x7E
    kPcl5Termination = 16,  // 0x40..0x5E
    kPcl5Control = 32,      // NUL BEL BS HT LF VT FF CR ESC space
};
uint8_t pcl5CharClass(uint8_t byte);

// Parse modes; command flags use the same values as bits.
enum : uint32_t {
    kPcl5ModeColour = 1, kPcl5ModeMono = 2, kPcl5ModeMacroColour = 16, kPcl5ModeMacroMono = 32,
    kPcl5ModeRaster = 64, kPcl5ModeDisplay = 512, kPcl5ModeCharContinuation = 1024,
};
enum : uint32_t {
    kPcl5FlagEndsRaster = 0x1000, kPcl5FlagEndsContinuation = 0x2000, kPcl5FlagGeneration = 0x4000,
    kPcl5FlagGeneration2 = 0x20000, kPcl5FlagRasterOwn = 0x40000,
};

struct pcl5_value {
    int32_t sign = 0;
    int32_t hasPoint = 0;
    int32_t integerPart = 0;
    int32_t decimalPlaces = 0;
    int32_t fractionDigits = 0;
};

// The bytes the scanner reads: one at a time, the last ones pushed back.
class IPcl5ByteSource {
public:
    virtual ~IPcl5ByteSource() = default;
    virtual bool readByte(uint8_t& byte) = 0;
    virtual void unreadByte(uint8_t byte) = 0;
};

// -1 for a doubled sign (bytes up to a terminator or control dropped),
// otherwise one less than the bytes read before the value ended.
int32_t pcl5_scan_value(IPcl5ByteSource& in, pcl5_value& value);
// 1 and the character when an upper-case terminator was read, else 0.
int32_t pcl5_scan_termination(IPcl5ByteSource& in, uint8_t& termination);
// A lower-case letter made upper case; 124 for a byte outside class 8.
uint8_t make_termination_char(uint8_t c);

// The handler argument of value kind 1.
double pcl5RealOf(const pcl5_value& value);
// Kind 2: the byte count.
uint32_t pcl5CountOf(const pcl5_value& value);

double pcl5_round_to_ndp(double x, unsigned n);
double pcl5_truncate_to_ndp(double x, unsigned n);

struct Pcl5CommandRow {
    const char* name;  // the characters after ESC without the value
    uint32_t flags;
    uint8_t kind;  // 0 integer part, 1 real, 2 data byte count
};
// The 128 rows, in table order.
const Pcl5CommandRow* pcl5CommandTable(size_t& count);

// (g << 16) | (p << 8) | f, or (g << 8) | f without a parameter character.
constexpr uint32_t pcl5CommandKey(uint8_t group, uint8_t parameter, uint8_t termination) {
    return parameter ? (uint32_t(group) << 16) | (uint32_t(parameter) << 8) | termination
                     : (uint32_t(group) << 8) | termination;
}
constexpr uint32_t kPcl5CommandBuckets = 2357;
// The bucket of a name: its characters spread over 32 bits, the top nibble
// folded into bits 4-7.
constexpr uint32_t pcl5CommandBucket(uint8_t group, uint8_t parameter, uint8_t termination) {
    uint32_t h = parameter ? (uint32_t(group) << 24) | (uint32_t(parameter) << 12) | termination
                           : (uint32_t(group) << 12) | termination;
    const uint32_t t = h >> 28;
    h ^= (t << 28) ^ (t << 4);
    return h % kPcl5CommandBuckets;
}

[[noreturn]] void pcl5Fail(const char* message, const char* place, int line);

}  // namespace TulnOrvo
