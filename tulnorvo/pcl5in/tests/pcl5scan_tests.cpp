// The scanner of parameterised values and terminators, the character
// classes, the rounding helpers and the command table's buckets.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "kplerror.h"
#include "pcl5scan.h"

namespace TulnOrvo::test {
namespace {

// A source over a string whose position can be looked at, so a test can check what the scanner
// took and what it gave back.
class CBytes : public IPcl5ByteSource {
public:
    explicit CBytes(std::string s) : data(std::move(s)) {}
    // At the end b is left untouched, so a caller must go by the result and not by the byte.
    bool readByte(uint8_t& b) override {
        if (pos >= data.size()) return false;
        b = uint8_t(data[pos++]);
        return true;
    }
    // Steps back without looking at the byte it is given. It must follow a read that succeeded: at
    // position 0 the unsigned position would wrap round.
    void unreadByte(uint8_t) override { --pos; }
    std::string rest() const { return data.substr(pos); }
    std::string data;
    size_t pos = 0;
};

// Here a call that does not throw gives an empty string, which differs from each message expected
// below.
std::string messageOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const KPL::IKPLError& e) {
        return std::to_string(e.getErrorCode()) + " " + std::string(KPL::toUTF8SysString(e.getParameter(0)));
    }
    return "";
}

TEST(Pcl5Scan, ValuesBySignFractionAndSize) {
    struct Case {
        const char* bytes;
        // result counts the bytes of the value, leading blanks included, but not the junk dropped
        // after it: "7#%Y" gives 1 although the rest is "Y". The minus sign goes into the integer
        // part, as in -3 and 25, unless that part is 0; then the fraction carries it, as in 0 and
        // -5.
        int32_t result, sign, integer, places, fraction;
        double real;
        const char* rest;
    };
    // A digit that would take the integer past 32 bits is read but not added: 2147483648 keeps
    // 214748364, while 2147483647 still fits. The count of bytes covers the dropped digits.
    const Case cases[] = {
        {"+5C", 2, 1, 5, 0, 0, 5.0, "C"},
        {"-0.5C", 4, -1, 0, 1, -5, -0.5, "C"},
        {"-3.25C", 5, -1, -3, 2, 25, -3.25, "C"},
        {"2.7O", 3, 0, 2, 1, 7, 2.7, "O"},
        {"999999999999999999999999999999999999999X", 39, 0, 999999999, 0, 0, 999999999.0, "X"},
        {"2147483647X", 10, 0, 2147483647, 0, 0, 2147483647.0, "X"},
        {"2147483648X", 10, 0, 214748364, 0, 0, 214748364.0, "X"},
        {"  7 junk Y", 3, 0, 7, 0, 0, 7.0, " junk Y"},
        {"7#%Y", 1, 0, 7, 0, 0, 7.0, "Y"},
        {"7jY", 1, 0, 7, 0, 0, 7.0, "jY"},
        {"12", 1, 0, 12, 0, 0, 12.0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        CBytes in(c.bytes);
        pcl5_value v;
        EXPECT_EQ(pcl5_scan_value(in, v), c.result);
        EXPECT_EQ(v.sign, c.sign);
        EXPECT_EQ(v.integerPart, c.integer);
        EXPECT_EQ(v.decimalPlaces, c.places);
        EXPECT_EQ(v.fractionDigits, c.fraction);
        EXPECT_DOUBLE_EQ(pcl5RealOf(v), c.real);
        // The byte that ended the value has to be given back, because the terminator is scanned by
        // a separate call.
        EXPECT_EQ(in.rest(), c.rest);
    }
}

TEST(Pcl5Scan, DoubledSignDropsUpToTheTerminator) {
    CBytes in("+-1O rest");
    pcl5_value v;
    EXPECT_EQ(pcl5_scan_value(in, v), -1);
    // The second sign spoils the value, and the bytes up to the terminator are dropped while the
    // terminator itself stays for the next scan. Without a terminator the input runs out and the
    // result is still -1.
    EXPECT_EQ(in.rest(), "O rest");
    CBytes end("--1");
    EXPECT_EQ(pcl5_scan_value(end, v), -1);
}

TEST(Pcl5Scan, CountsAndTerminators) {
    pcl5_value v;
    v.integerPart = -10;
    // A count is the magnitude of the value, so a negative one does not turn into a huge unsigned
    // number.
    EXPECT_EQ(pcl5CountOf(v), 10u);
    CBytes upper("Ax"), lower("a");
    uint8_t t = 0;
    EXPECT_EQ(pcl5_scan_termination(upper, t), 1);
    EXPECT_EQ(t, 'A');
    // A lower case letter does not terminate the sequence, so it is given back for the caller to
    // read as a parameter.
    EXPECT_EQ(pcl5_scan_termination(lower, t), 0);
    EXPECT_EQ(lower.rest(), "a");
    EXPECT_EQ(make_termination_char('o'), 'O');
    EXPECT_EQ(messageOf([] { make_termination_char('5'); }), "124 make_termination_char: not a valid parameter char");
}

TEST(Pcl5Scan, CharacterClasses) {
    // Whole masks are compared, so an extra flag fails as well as a missing one. A letter belongs
    // to several classes at once, and bytes from 7F on, as tried here, to none.
    EXPECT_EQ(pcl5CharClass('&'), kPcl5Group);
    EXPECT_EQ(pcl5CharClass('E'), kPcl5TwoChar | kPcl5TermLetter | kPcl5Termination);
    EXPECT_EQ(pcl5CharClass('l'), kPcl5TwoChar | kPcl5Parameter | kPcl5TermLetter);
    EXPECT_EQ(pcl5CharClass('0'), kPcl5TwoChar);
    EXPECT_EQ(pcl5CharClass(0x1B), kPcl5Control);
    EXPECT_EQ(pcl5CharClass(' '), kPcl5Control);
    EXPECT_EQ(pcl5CharClass(0x7F), 0);
    EXPECT_EQ(pcl5CharClass(0x80), 0);
}

TEST(Pcl5Scan, Rounding) {
    // 2.375 and 1.25 are exact in binary, so these are true halves: rounding goes away from zero
    // on both sides, and truncation goes towards it.
    EXPECT_DOUBLE_EQ(pcl5_round_to_ndp(2.375, 2), 2.38);
    EXPECT_DOUBLE_EQ(pcl5_round_to_ndp(-2.375, 2), -2.38);
    EXPECT_DOUBLE_EQ(pcl5_truncate_to_ndp(2.375, 2), 2.37);
    EXPECT_DOUBLE_EQ(pcl5_truncate_to_ndp(-2.375, 2), -2.37);
    EXPECT_DOUBLE_EQ(pcl5_round_to_ndp(1.25, 1), 1.3);
    EXPECT_EQ(messageOf([] { pcl5_round_to_ndp(1, 5); }), "124 pcl5_round_to_ndp: invalid number of decimal places");
    EXPECT_EQ(messageOf([] { pcl5_truncate_to_ndp(1, 5); }),
              "124 pcl5_truncate_to_ndp: invalid number of decimal places");
}

TEST(Pcl5Scan, CommandTableFillsDistinctBuckets) {
    size_t count = 0;
    const Pcl5CommandRow* rows = pcl5CommandTable(count);
    // Fatal on a wrong count, since the set sizes checked at the end are measured against this
    // number.
    ASSERT_EQ(count, 128u);
    std::set<uint32_t> buckets, keys;
    for (size_t i = 0; i < count; ++i) {
        const char* n = rows[i].name;
        // Names have two or three characters. A name of two passes 0 for the middle one and puts
        // its second character in the last place.
        const bool three = n[2] != 0;
        buckets.insert(three ? pcl5CommandBucket(uint8_t(n[0]), uint8_t(n[1]), uint8_t(n[2]))
                             : pcl5CommandBucket(uint8_t(n[0]), 0, uint8_t(n[1])));
        keys.insert(three ? pcl5CommandKey(uint8_t(n[0]), uint8_t(n[1]), uint8_t(n[2]))
                          : pcl5CommandKey(uint8_t(n[0]), 0, uint8_t(n[1])));
        EXPECT_LE(rows[i].kind, 2) << n;
    }
    // As many buckets as rows means that no two commands share one.
    EXPECT_EQ(buckets.size(), 128u);
    EXPECT_EQ(keys.size(), 128u);
    // A top nibble folds into bits 4-7 before the modulus.
    EXPECT_EQ(pcl5CommandBucket('*', 'c', 'P'), ((('*' << 24) ^ (2u << 28) ^ (2u << 4)) | ('c' << 12) | 'P') % 2357);
}

}  // namespace
}  // namespace TulnOrvo::test
