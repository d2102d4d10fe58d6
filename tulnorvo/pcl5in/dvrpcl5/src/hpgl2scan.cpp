// The HP-GL/2 scanner: one look-ahead byte over the job's stream, numbers,
// separators, terminators and comments (see hpgl2state.h).
#include <algorithm>
#include <cmath>

#include "hpgl2state.h"
#include "kplerror.h"

namespace TulnOrvo {

namespace {

// Ceiling for the whole part of a scanned number: it keeps the running product well inside 64 bits
// however many digits come, and lets scanInt convert to int32_t without overflow.
constexpr int32_t kIntLimit = 1073741823;

bool isDigit(int32_t c) { return c >= '0' && c <= '9'; }

}  // namespace

// Primes the look-ahead byte, so this must run before any scan method. The source is borrowed: it
// has to outlive the scanning.
void CHpgl2::attach(IPcl5ByteSource* in) {
    m_in = in;
    m_la = -1;
    advance();
}

// A missing source reads the same as the end of data: c becomes -1, which no byte value can be.
bool CHpgl2::nextByte(int32_t& c) {
    uint8_t b = 0;
    if (!m_in || !m_in->readByte(b)) {
        c = -1;
        return false;
    }
    c = b;
    return true;
}

void CHpgl2::advance() { nextByte(m_la); }

// A sign is consumed even when no number follows it. "-12.5" gives whole 12, fraction 5 and scale
// 10, hence -12.5; a point alone counts as the number 0.
int32_t CHpgl2::scanNumber(double& out) {
    if (m_la < 0) return 0;
    bool negative = false;
    if (m_la == '-' || m_la == '+') {
        negative = m_la == '-';
        advance();
        if (m_la < 0) return 0;
    }
    int64_t whole = 0;
    int32_t digits = 0;
    while (isDigit(m_la)) {
        // Clamped however many digits follow.
        whole = std::min<int64_t>(whole * 10 + (m_la - '0'), kIntLimit);
        ++digits;
        advance();
    }
    if (m_la != '.') {
        out = negative ? -double(whole) : double(whole);
        return digits > 0 ? 1 : 0;
    }
    advance();
    double fraction = 0, scale = 1;
    int32_t fractionDigits = 0;
    while (isDigit(m_la)) {
        // Digits past double precision change nothing but are consumed.
        if (fractionDigits < 18) {
            fraction = fraction * 10 + (m_la - '0');
            scale *= 10;
        }
        ++fractionDigits;
        advance();
    }
    const double v = double(whole) + fraction / scale;
    out = negative ? -v : v;
    return 1;
}

// Truncates toward zero, then clamps: "-3.7" gives -3 and "40000" gives 32767. On failure out
// keeps its value.
int32_t CHpgl2::scanInt16(int32_t& out) {
    double v = 0;
    if (!scanNumber(v)) return 0;
    out = int32_t(std::clamp(std::trunc(v), -32768.0, 32767.0));
    return 1;
}

int32_t CHpgl2::scanReal16(double& out) {
    double v = 0;
    if (!scanNumber(v)) return 0;
    out = std::clamp(v, -32768.0, 32767.0);
    return 1;
}

// "9999999999" passes, clamped to 1073741823, while "1073741823.5" lies above the limit and
// throws.
int32_t CHpgl2::scanInt(int32_t& out) {
    double v = 0;
    if (!scanNumber(v)) return 0;
    // The scanner clamps the integer part only: a fraction above it is no integer here.
    if (v > double(kIntLimit) || v < -double(kIntLimit))
        fail("tulnorvo\\pcl5in\\dvrpcl5\\src\\hpgl2scan", "HPGL2 integer has not been clamped to required range",
             __LINE__);
    out = int32_t(std::trunc(v));
    return 1;
}

// The result tells only whether y was read. A missing x stays 0, so ",5" gives (0, 5) and 1.
int32_t CHpgl2::scanPair(double& x, double& y) {
    x = y = 0;
    scanNumber(x);
    scanSeparator();
    return scanNumber(y);
}

int32_t CHpgl2::scanSeparator() {
    bool skipped = false;
    while (m_la == ',' || m_la == ' ') {
        skipped = true;
        advance();
    }
    // A sign separates two numbers without being consumed, since it belongs to the next one:
    // "10-5" reads as 10 and -5.
    return skipped || m_la == '+' || m_la == '-' ? 1 : 0;
}

int32_t CHpgl2::scanTerminator(uint8_t& out) {
    if (m_la < 0) {
        out = 0xFF;
        advance();
        return 1;
    }
    if (m_la == '\t' || m_la == ' ' || m_la == ';') {
        out = uint8_t(m_la);
        advance();
        return 1;
    }
    // A letter or an escape starts the next command, so it ends this one but stays as the
    // look-ahead.
    if ((m_la >= 'A' && m_la <= 'Z') || (m_la >= 'a' && m_la <= 'z') || m_la == 0x1B) {
        out = uint8_t(m_la);
        return 1;
    }
    return 0;
}

// Passes spaces and at most one comma; a second comma stops it and is returned as the look-ahead.
int32_t CHpgl2::skipComma() {
    bool comma = false;
    for (;;) {
        if (m_la == ' ') {
            advance();
        } else if (m_la == ',' && !comma) {
            comma = true;
            advance();
        } else {
            return m_la;
        }
    }
}

int32_t CHpgl2::skipParameters() {
    uint8_t t = 0;
    // A terminator always comes: the end of data is one.
    while (!scanTerminator(t)) advance();
    return 1;
}

// Expects the opening quote as the look-ahead and leaves the closing one there, unconsumed.
// Returns 0 when the data ends first.
int32_t CHpgl2::scanComment() {
    if (m_la < 0) return 0;
    if (m_la != '"') return 1;
    for (;;) {
        advance();
        if (m_la < 0) return 0;
        if (m_la == '"') return 1;
    }
}

void CHpgl2::fail(const char* place, const char* message, int line) const {
    KPL::CKPLError e(KPL::KPL_ERR_PCL5, place, line);
    e.setParameterUTF8(0, message);
    e.setParameterInt64(1, 0);
    throw e;
}

}  // namespace TulnOrvo
