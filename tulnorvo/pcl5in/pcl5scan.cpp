// Character classes, value and terminator scanning, the command table.
#include "pcl5scan.h"

#include <cmath>

#include "kplerror.h"

namespace TulnOrvo {

namespace {

// Turns the bytes after an escape character into values and terminators, and supplies the command
// table and number helpers that go with them. pcl5CharClass() decides where the scanners stop; a
// byte that belongs to the next step is pushed back, so a caller scans a value first and its
// termination afterwards from the same source. A scanned value keeps integer and fraction digits
// as separate integers, which pcl5RealOf() or pcl5CountOf() later combine according to the kind in
// the command's row. Failed checks leave through pcl5Fail(), which throws.
const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\src\\pcl5scan";

// The rows are not sorted ("&dD" stands before "&d@"), so a binary search by name would miss
// entries. Flags combine mode bits with effects: 0x3033 is modes 1, 2, 16 and 32 plus
// kPcl5FlagEndsRaster and kPcl5FlagEndsContinuation. "(sW" alone has the continuation mode bit
// 0x400 and lacks kPcl5FlagEndsContinuation. Two-character names such as "%A" have no parameter
// character.
const Pcl5CommandRow kCommands[] = {
    {"&aC", 0x83033, 1}, {"&aG", 0x3033, 0}, {"&aH", 0x83033, 1}, {"&aL", 0x3033, 0}, {"&aM", 0x3033, 0},
    {"&aP", 0x3033, 0}, {"&aR", 0x83033, 1}, {"&aV", 0x83033, 1}, {"&bM", 0x3033, 0}, {"&bW", 0x3033, 2},
    {"&cT", 0x3033, 0}, {"&dD", 0x3033, 0}, {"&d@", 0x3033, 0}, {"&fI", 0x3033, 0}, {"&fJ", 0x3033, 0},
    {"&fS", 0x3033, 0}, {"&fX", 0xb033, 0}, {"&fY", 0x3033, 0}, {"&kG", 0x3033, 0}, {"&kH", 0x3033, 1},
    {"&kS", 0x3033, 0}, {"&lA", 0x3033, 0}, {"&lC", 0x3033, 1}, {"&lD", 0x3033, 0}, {"&lE", 0x3033, 0},
    {"&lF", 0x3033, 0}, {"&lG", 0x3033, 0}, {"&lH", 0x3033, 0}, {"&lL", 0x3033, 0}, {"&lM", 0x3033, 0},
    {"&lO", 0x3033, 0}, {"&lP", 0x3033, 0}, {"&lS", 0x3033, 0}, {"&lT", 0x3033, 0}, {"&lU", 0x3033, 1},
    {"&lX", 0x3033, 0}, {"&lZ", 0x3033, 1}, {"&nW", 0x3033, 2}, {"&pC", 0x86011, 0}, {"&pI", 0x82011, 0},
    {"&pS", 0x86011, 0}, {"&pX", 0xb033, 2}, {"&rF", 0x3033, 0}, {"&sC", 0x3033, 0}, {"&tJ", 0x82011, 0},
    {"&tP", 0x3033, 0}, {"&uD", 0x3033, 1}, {"*bM", 0x42073, 1}, {"*bV", 0x42051, 2}, {"*bW", 0x42073, 2},
    {"*bY", 0x42070, 0}, {"*cA", 0x3033, 0}, {"*cB", 0x3033, 0}, {"*cD", 0x3033, 0}, {"*cE", 0x3033, 0},
    {"*cF", 0x3033, 0}, {"*cG", 0x7033, 0}, {"*cH", 0x3033, 1}, {"*cK", 0x3033, 1}, {"*cL", 0x3033, 1},
    {"*cP", 0x2b033, 0}, {"*cQ", 0x7033, 0}, {"*cR", 0x3033, 0}, {"*cS", 0x3033, 0}, {"*cT", 0x3033, 1},
    {"*cV", 0x3033, 1}, {"*cW", 0x3033, 2},
    {"*cX", 0x3033, 1}, {"*cY", 0x3033, 1}, {"*iW", 0x3011, 2}, {"*lO", 0x3033, 0}, {"*lR", 0x23033, 0},
    {"*lW", 0x3011, 2}, {"*mW", 0x3011, 2}, {"*oW", 0x3011, 2}, {"*pP", 0x86011, 0}, {"*pR", 0x7033, 0},
    {"*pX", 0x43033, 0}, {"*pY", 0x43033, 0}, {"*rA", 0x4a033, 0}, {"*rB", 0x43073, 1}, {"*rC", 0x43073, 1},
    {"*rF", 0x82033, 1}, {"*rS", 0x42033, 0}, {"*rT", 0x42033, 0}, {"*rU", 0x87011, 0}, {"*sI", 0x3033, 0},
    {"*sM", 0x3033, 0}, {"*sT", 0x3033, 0}, {"*sU", 0x3033, 0}, {"*sX", 0x3033, 0}, {"*tH", 0x42033, 1},
    {"*tI", 0x82011, 1}, {"*tJ", 0x83011, 0}, {"*tK", 0x3033, 1}, {"*tR", 0x82033, 1}, {"*tV", 0x42033, 1},
    {"*vA", 0x86011, 1}, {"*vB", 0x86011, 1}, {"*vC", 0x86011, 1}, {"*vI", 0x82011, 0}, {"*vN", 0x3033, 0},
    {"*vO", 0x3033, 0}, {"*vS", 0x86011, 0}, {"*vT", 0x7033, 0}, {"*vW", 0xa2011, 2}, {"(fW", 0x3033, 2},
    {"(sB", 0x3033, 0}, {"(sH", 0x3033, 1}, {"(sP", 0x3033, 0}, {"(sS", 0x3033, 0}, {"(sT", 0x3033, 0},
    {"(sV", 0x3033, 1}, {"(sW", 0x1433, 2}, {")sB", 0x3033, 0}, {")sH", 0x3033, 1}, {")sP", 0x3033, 0},
    {")sS", 0x3033, 0}, {")sT", 0x3033, 0}, {")sV", 0x3033, 1}, {")sW", 0x3033, 2}, {"%A", 0x2b033, 1},
    {"%B", 0x2b033, 1}, {"%X", 0x3033, 1}, {"(X", 0x3033, 0}, {"(@", 0x3033, 0}, {")X", 0x3033, 0},
    {")@", 0x3033, 0},
};

bool isDigit(uint8_t b) { return b >= '0' && b <= '9'; }

// Digits into a 32-bit part; digits past the limit are read and ignored.
// Returns false at the end of data.
bool readDigits(IPcl5ByteSource& in, uint8_t& b, int32_t& consumed, int32_t& part, int32_t* places) {
    while (isDigit(b)) {
        const int32_t digit = b - '0';
        // The first test keeps part * 10 within range and the second covers the last digit. A
        // digit that does not fit is still consumed, so the scan goes on to the terminator.
        if (part <= 214748364 && int64_t(part) * 10 + digit <= INT32_MAX) {
            part = part * 10 + digit;
            // Counts only digits that were kept, so the divisor matches them: .12345678901 gives
            // 1234567890 with 10 places.
            if (places) ++*places;
        }
        if (!in.readByte(b)) return false;
        ++consumed;
    }
    return true;
}

}  // namespace

void pcl5Fail(const char* message, const char* place, int line) {
    KPL::CKPLError e(KPL::KPL_ERR_PCL5, place, line);
    e.setParameterUTF8(0, message);
    e.setParameterInt64(1, 0);
    throw e;
}

// The classes overlap, so callers test bits and never compare the whole result: 'x' gives 1 + 4 +
// 8 = 13, 'E' gives 1 + 8 + 16 = 25, and 0x5F gives only kPcl5TwoChar.
uint8_t pcl5CharClass(uint8_t b) {
    uint8_t c = 0;
    if (b >= 0x30 && b <= 0x7E) c |= kPcl5TwoChar;
    if (b >= 0x21 && b <= 0x2F) c |= kPcl5Group;
    if (b >= 0x60 && b <= 0x7E) c |= kPcl5Parameter | kPcl5TermLetter;
    if (b >= 0x40 && b <= 0x5E) c |= kPcl5TermLetter | kPcl5Termination;
    switch (b) {
        case 0x00: case 0x07: case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1B:
        case 0x20: c |= kPcl5Control; break;
        default: break;
    }
    return c;
}

int32_t pcl5_scan_value(IPcl5ByteSource& in, pcl5_value& v) {
    v = pcl5_value();
    int32_t consumed = 0;
    uint8_t b = 0;
    if (!in.readByte(b)) return 0;
    ++consumed;
    bool signSeen = false;
    while (b == '+' || b == '-') {
        if (signSeen) {
            // A lower-case parameter letter does not stop this skip; only an upper-case terminator
            // or a control byte does, and it is pushed back for the caller.
            for (;;) {
                if (!in.readByte(b)) return -1;
                if (pcl5CharClass(b) & (kPcl5Termination | kPcl5Control)) {
                    in.unreadByte(b);
                    return -1;
                }
            }
        }
        signSeen = true;
        v.sign = b == '-' ? -1 : 1;
        if (!in.readByte(b)) return 0;
        ++consumed;
    }
    while (b == 0x20 || b == 0x09) {
        if (!in.readByte(b)) return 0;
        ++consumed;
    }
    bool ended = !readDigits(in, b, consumed, v.integerPart, nullptr);
    if (!ended && b == '.') {
        v.hasPoint = 1;
        if (in.readByte(b)) {
            ++consumed;
            ended = !readDigits(in, b, consumed, v.fractionDigits, &v.decimalPlaces);
        } else {
            ended = true;
        }
    }
    if (v.sign < 0) {
        // The sign goes on the integer part unless that is zero, since an integer zero cannot hold
        // one: -2.5 is stored as -2 and 5, but -0.5 as 0 and -5. pcl5RealOf() relies on this.
        if (v.integerPart != 0) {
            v.integerPart = -v.integerPart;
        } else {
            v.fractionDigits = -v.fractionDigits;
        }
    }
    if (ended) return consumed - 1;
    // The byte that ended the value was counted in consumed, hence the minus one below: "-12A"
    // reads four bytes, returns 3 and leaves 'A' to be read next.
    in.unreadByte(b);
    if (pcl5CharClass(b) & kPcl5TermLetter) return consumed - 1;
    // Garbage between a value and its terminator is dropped.
    for (;;) {
        uint8_t g = 0;
        // The first read fetches the byte just pushed back. A control byte therefore ends the loop
        // at once, and dropped bytes are not added to the returned count.
        if (!in.readByte(g)) break;
        if (pcl5CharClass(g) & (kPcl5TermLetter | kPcl5Control)) {
            in.unreadByte(g);
            break;
        }
    }
    return consumed - 1;
}

int32_t pcl5_scan_termination(IPcl5ByteSource& in, uint8_t& termination) {
    uint8_t b = 0;
    if (!in.readByte(b)) return 0;
    if (pcl5CharClass(b) & kPcl5Termination) {
        termination = b;
        return 1;
    }
    // A lower-case letter also ends up here, still unread, so the caller can take it as a
    // parameter character.
    in.unreadByte(b);
    return 0;
}

uint8_t make_termination_char(uint8_t c) {
    if (!(pcl5CharClass(c) & kPcl5TermLetter))
        pcl5Fail("make_termination_char: not a valid parameter char", kPlace, __LINE__);
    // Moves 0x60..0x7E down to 0x40..0x5E: 'x' (0x78) becomes 'X' (0x58), the form in which the
    // command table spells its terminators.
    return uint8_t(c - 32);
}

double pcl5RealOf(const pcl5_value& v) {
    double r = v.integerPart;
    if (v.decimalPlaces > 0) {
        const double f = double(v.fractionDigits < 0 ? -int64_t(v.fractionDigits) : v.fractionDigits) /
                         std::pow(10.0, v.decimalPlaces);
        // The fraction has to move away from zero on the side of the number's sign: -2 with 5
        // gives -2 - 0.5 = -2.5, and 0 with -5 gives 0 - 0.5 = -0.5.
        if (v.integerPart < 0 || (v.integerPart == 0 && v.fractionDigits < 0)) {
            r -= f;
        } else {
            r += f;
        }
    }
    return r;
}

uint32_t pcl5CountOf(const pcl5_value& v) {
    // A negative count yields its magnitude, so -5 gives 5. Widening before the negation avoids
    // overflow at the lowest 32-bit value.
    return v.integerPart < 0 ? uint32_t(-int64_t(v.integerPart)) : uint32_t(v.integerPart);
}

double pcl5_round_to_ndp(double x, unsigned n) {
    if (n > 4) pcl5Fail("pcl5_round_to_ndp: invalid number of decimal places", kPlace, __LINE__);
    const double p = std::pow(10.0, n);
    const double scaled = x * p * 10;
    // Keeps one extra decimal digit, adds half a unit away from zero and cuts: 1.25 to one place
    // is 125, then 130 / 10 = 13, giving 1.3, and -1.25 gives -1.3.
    return std::trunc((scaled + (scaled < 0 ? -5 : 5)) / 10) / p;
}

double pcl5_truncate_to_ndp(double x, unsigned n) {
    if (n > 4) pcl5Fail("pcl5_truncate_to_ndp: invalid number of decimal places", kPlace, __LINE__);
    const double p = std::pow(10.0, n);
    // Cuts toward zero for both signs: -1.29 to one place gives -1.2.
    return std::trunc(x * p) / p;
}

const Pcl5CommandRow* pcl5CommandTable(size_t& count) {
    // Derived from the array, so the count follows when rows are added.
    count = sizeof kCommands / sizeof kCommands[0];
    return kCommands;
}

}  // namespace TulnOrvo
