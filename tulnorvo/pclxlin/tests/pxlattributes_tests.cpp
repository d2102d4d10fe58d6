// The PCL XL attribute list: every getter against every data type, the
// duplicate and missing-value rules, the acceptor, the tags refused, UEL
// read as EndSession, embedded data skipped, and declared lengths that the
// data does not hold.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pxlattributes.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// Feeds hand-written byte sequences to the attribute list and compares what comes back as text.
// Each sequence goes through the fixture's reader into a stream, readOperator collects values and
// identifiers up to an operator tag, and a getter, check or clear then works on the collected
// list. Errors are turned into strings by errorOf, so one expected column can hold either a result
// or a failure. The value under test normally sits under the identifier kId, written as \x10 in
// the bytes, and \x43 ends the list.
constexpr uint32_t kId = 0x10;
constexpr uint32_t kBeginPage = 0x43;

// The error's text for code 123, "code N" for others, "" for none.
std::string errorOf(const std::function<void()>& fn) {
    // Only the library's own errors are caught; another exception type would reach the test
    // framework and fail the test.
    try {
        fn();
    } catch (const KPL::IKPLError& e) {
        if (e.getErrorCode() != 123) return "code " + std::to_string(e.getErrorCode());
        return std::string(KPL::toUTF8SysString(e.getParameter(0)));
    }
    // Callers take the empty string as success, so an error of code 123 with an empty text would
    // look like no error.
    return "";
}

// Supplies the streams for all tests here; the factory and the root object come from RootTest.
class PxlAttributeTest : public RootTest {
protected:
    // A reader over the bytes (low byte first), the list read up to its operator.
    KPL::shared_ptr<CPxlStream> reader(const std::string& bytes) {
        // Each caller passes a temporary string that is gone before the stream is read, so a
        // change here must not leave the stream pointing into it.
        KPL::shared_ptr<KPL::IInputStream> memory =
            KPL::IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> s = KPL::IInputPushbackStream::create(f(), memory, true);
        // The pushback stream is opened before the reader is put on top of it.
        s->open();
        KPL::shared_ptr<CPxlStream> r = KPL::makeObject<CPxlStream>();
        r->open(root, s, true);
        return r;
    }
};

// Ten significant digits print the largest 32-bit value, 4294967295, without an exponent;
// normalized results are compared at six digits instead.
std::string num(double v, const char* format = "%.10g") {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}
template <class V>
std::string list(const V& values, const char* format = "%.10g") {
    std::string out;
    // The comma depends on the text so far being empty, which works because num never returns an
    // empty string.
    for (auto v : values) out += (out.empty() ? "" : ",") + num(double(v), format);
    return out;
}
std::string hexUnit(unsigned v, const char* format) {
    char buf[16];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}
std::string hex(const std::string& bytes) {
    std::string out;
    // Going through unsigned char matters: where char is signed, \xff would otherwise print as
    // ffffffff instead of ff.
    for (unsigned char c : bytes) out += hexUnit(c, "%02x");
    return out;
}

// The order is the column order of the result table. Getters that consume their attribute must
// stay in front of kDataType, since the size check relies on that, and kGetterCount must stay
// last.
enum Getter {
    kUInt, kInteger, kReal, kNormalized, kXY, kBox, kArray, kUIntArray, kNormalizedArray, kString, kWideString,
    kDataType, kTypeMaximum, kGetterCount
};

// One getter's result as text, or the error's text.
std::string run(Getter g, CPxlAttributeList& a, CPxlStream& s) {
    std::string out;
    // The getter runs inside the lambda, so when it throws the error text is returned and out is
    // ignored.
    const std::string error = errorOf([&] {
        switch (g) {
            case kUInt: out = num(double(a.getUIntAttribute(s, kId))); break;
            case kInteger: out = num(double(a.getIntegerAttribute(s, kId))); break;
            case kReal: out = num(a.getRealAttribute(s, kId)); break;
            case kNormalized: out = num(a.getNormalizedNumberAttribute(s, kId), "%.6g"); break;
            case kXY: {
                const KPL::PointTmpl<double> p = a.getXYAttribute(s, kId);
                out = num(p.x) + "," + num(p.y);
                break;
            }
            case kBox: out = list(a.getBoxAttribute(s, kId)); break;
            case kArray: out = list(a.getArrayAttribute(s, kId)); break;
            case kUIntArray: out = list(a.getUIntArrayAttribute(s, kId)); break;
            case kNormalizedArray: out = list(a.getNormalizedArrayAttribute(s, kId), "%.6g"); break;
            // The prefixes "s" and "w" keep an empty string apart from an empty array, which
            // prints as nothing.
            case kString: out = "s" + hex(std::string(a.getStringAttribute(s, kId))); break;
            case kWideString: {
                const KPL::KPLString w = a.getWideStringAttribute(s, kId);
                out = "w";
                for (char16_t c : w) out += hexUnit(c, "%04x");
                break;
            }
            case kDataType: out = num(a.getAttributeDataType(s, kId)); break;
            case kTypeMaximum: out = num(a.getAttributeTypeMaximum(s, kId)); break;
            default: break;
        }
    });
    return error.empty() ? out : error;
}

TEST_F(PxlAttributeTest, GetterAgainstDataType) {
    const std::string E = "IllegalAttributeDataType";
    struct Row {
        std::string value;
        std::vector<std::string> results;  // in Getter order
    };
    // Each value is a type tag and its data, low byte first; arrays put a tagged count in between.
    // Thus c1 60 ea is 0xEA60, or 60000, and normalizes to 60000 / 65535 = 0.915541. Strings take
    // the low bits of signed elements, so -1 and 2 give ff02 and wffff0002, while a real that is
    // too large gives the highest unit. The explicit lengths keep zero bytes inside the strings.
    // Pairs and boxes have a data type but no type maximum, hence "code 2".
    const std::vector<Row> rows = {
        {std::string("\xc0\xff", 2), {"255", "255", "255", "1", E, E, E, E, E, E, E, "192", "255"}},
        {std::string("\xc1\x60\xea", 3), {"60000", "60000", "60000", "0.915541", E, E, E, E, E, E, E, "193", "65535"}},
        {std::string("\xc2\x00\x28\x6b\xee", 5),
         {"4000000000", "4000000000", "4000000000", "0.931323", E, E, E, E, E, E, E, "194", "4294967295"}},
        {std::string("\xc3\xff\xff", 3), {E, "-1", "-1", "-3.05185e-05", E, E, E, E, E, E, E, "195", "32767"}},
        {std::string("\xc4\xff\xff\xff\xff", 5),
         {E, "-1", "-1", "-4.65661e-10", E, E, E, E, E, E, E, "196", "2147483647"}},
        {std::string("\xc5\x00\x00\x00\x3f", 5), {E, E, "0.5", "0.5", E, E, E, E, E, E, E, "197", "1"}},
        {std::string("\xc8\xc0\x02\x41\x42", 5),
         {E, E, E, E, E, E, "65,66", "65,66", "0.254902,0.258824", "s4142", "w00410042", "200", "255"}},
        {std::string("\xcb\xc0\x02\xff\xff\x02\x00", 7),
         {E, E, E, E, E, E, "-1,2", E, "-3.05185e-05,6.1037e-05", "sff02", "wffff0002", "203", "32767"}},
        // 65.0 and 1e30: a real too large for any integer still gives a string unit.
        {std::string("\xcd\xc0\x02\x00\x00\x82\x42\xca\xf2\x49\x71", 11),
         {E, E, E, E, E, E, "65,1.000000015e+30", E, "65,1e+30", "s41ff", "w0041ffff", "205", "1"}},
        {std::string("\xc9\xc0\x00", 3), {E, E, E, E, E, E, "", "", "", "s", "w", "201", "65535"}},
        {std::string("\xd3\xff\xff\x03\x00", 5), {E, E, E, E, "-1,3", E, E, E, E, E, E, "211", "code 2"}},
        {std::string("\xe0\x01\x02\x03\x04", 5), {E, E, E, E, E, "1,2,3,4", E, E, E, E, E, "224", "code 2"}},
        {std::string("\xe4\xff\xff\xff\xff\xfe\xff\xff\xff\x03\x00\x00\x00\x04\x00\x00\x00", 17),
         {E, E, E, E, E, "-1,-2,3,4", E, E, E, E, E, "228", "code 2"}},
    };
    for (const Row& row : rows) {
        // Guards the indexing below: a row with a missing column stops the test here.
        ASSERT_EQ(row.results.size(), size_t(kGetterCount));
        for (int g = 0; g < kGetterCount; ++g) {
            SCOPED_TRACE(hex(row.value) + " getter " + std::to_string(g));
            // Stream and list are made anew for every getter, because a successful one removes the
            // value the next would need.
            KPL::shared_ptr<CPxlStream> s = reader(row.value + "\xf8\x10\x43");
            CPxlAttributeList a;
            ASSERT_EQ(a.readOperator(*s), kBeginPage);
            const std::string result = run(Getter(g), a, *s);
            EXPECT_EQ(result, row.results[size_t(g)]);
            // A successful consuming getter takes the value and its name.
            const bool consumed = g < kDataType && result != E;
            // The list counts a value and its identifier as two entries. Both go on success and
            // both stay after a refusal; the two type queries never remove anything.
            EXPECT_EQ(a.size(), consumed ? 0u : 2u);
        }
    }
}

TEST_F(PxlAttributeTest, DuplicatesAndMissingValues) {
    CPxlAttributeList a;
    // The identifier 0x10 comes twice, with 1 and then 2. The later pair replaces the earlier one,
    // so the size is 2 rather than 4 and the getter returns 2.
    KPL::shared_ptr<CPxlStream> s = reader(std::string("\xc0\x01\xf8\x10\xc0\x02\xf8\x10\x43", 9));
    ASSERT_EQ(a.readOperator(*s), kBeginPage);
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(a.getUIntAttribute(*s, kId), 2u);

    // An identifier first in the list has no value.
    CPxlAttributeList b;
    s = reader(std::string("\xf8\x10\xc0\x01\xf8\x11\x43", 7));
    ASSERT_EQ(b.readOperator(*s), kBeginPage);
    // The identifier counts as present even without a value; only fetching it fails, with the same
    // text as for an identifier that is absent.
    EXPECT_TRUE(b.hasAttribute(kId));
    EXPECT_EQ(errorOf([&] { b.getUIntAttribute(*s, kId); }), "MissingAttribute");
    EXPECT_EQ(errorOf([&] { b.getUIntAttribute(*s, 0x12); }), "MissingAttribute");
    // The failed lookups leave the list usable, so the neighbouring attribute can still be read.
    EXPECT_EQ(b.getUIntAttribute(*s, 0x11), 1u);

    CPxlAttributeList c;
    // The first 0x10 has no value in front of it, so when the second arrives there is no pair to
    // replace, and reading the list itself fails.
    s = reader(std::string("\xf8\x10\xc0\x05\xf8\x10\x43", 7));
    EXPECT_EQ(errorOf([&] { c.readOperator(*s); }), "Out of range duplicate attribute found");

    // Two identifiers in a row: the value in front of the second is no value.
    CPxlAttributeList d;
    // The entry in front of 0x10 is the identifier 0x11, so the getter finds something of the
    // wrong kind rather than nothing.
    s = reader(std::string("\xc0\x01\xf8\x11\xf8\x10\x43", 7));
    ASSERT_EQ(d.readOperator(*s), kBeginPage);
    EXPECT_EQ(errorOf([&] { d.getRealAttribute(*s, kId); }), "IllegalAttributeDataType");
}

// Accepts a fixed set of identifiers and notes each offer, so a test can check the order and where
// the offers stop.
class CAcceptor : public IPxlAttributeAcceptor {
public:
    explicit CAcceptor(std::vector<uint16_t> accepted) : m_accepted(std::move(accepted)) {}
    bool acceptAttribute(const char* op, uint16_t id) override {
        // Recorded before the decision, so that refused identifiers show up as well.
        offered.push_back(std::string(op) + ":" + std::to_string(id));
        for (uint16_t a : m_accepted)
            if (a == id) return true;
        return false;
    }
    std::vector<std::string> offered;

private:
    std::vector<uint16_t> m_accepted;
};

TEST_F(PxlAttributeTest, UnusedAttributesAndTheAcceptor) {
    struct Case {
        std::string list;
        bool withAcceptor;
        std::vector<uint16_t> accepted;
        std::string error;
        std::vector<std::string> offered;
    };
    const std::string two = std::string("\xc0\x01\xf8\x10\xc0\x02\xf8\x11", 8);
    // Offers run from the end of the list to the front and stop at the first refusal: accepting
    // only 16 shows just the offer of 17, and accepting only 17 shows both. Without an acceptor
    // whatever is left over is illegal. With one, a lone value lacks its identifier, and a list
    // that ends in a value fails on the kind of that entry, both before an offer is made.
    const Case cases[] = {
        {std::string("\xc0\x01", 2), false, {}, "BeginPage: IllegalAttribute", {}},
        {std::string("\xc0\x01", 2), true, {}, "MissingAttribute", {}},
        {std::string("\xf8\x10\xc0\x01", 4), true, {16}, "IllegalAttributeDataType", {}},
        {two, false, {}, "BeginPage: IllegalAttribute", {}},
        {two, true, {16, 17}, "", {"BeginPage:17", "BeginPage:16"}},
        {two, true, {16}, "BeginPage: IllegalAttribute", {"BeginPage:17"}},
        {two, true, {17}, "BeginPage: IllegalAttribute", {"BeginPage:17", "BeginPage:16"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.list) + (c.withAcceptor ? " acceptor" : ""));
        KPL::shared_ptr<CPxlStream> s = reader(c.list + "\x43");
        CPxlAttributeList a;
        CAcceptor acceptor(c.accepted);
        // No acceptor and one that accepts nothing are different cases, hence the separate flag.
        if (c.withAcceptor) a.setAttributeAcceptor(&acceptor);
        ASSERT_EQ(a.readOperator(*s), kBeginPage);
        EXPECT_EQ(errorOf([&] { a.checkUnusedAttributes("BeginPage", *s); }), c.error);
        EXPECT_EQ(acceptor.offered, c.offered);
        if (c.error.empty()) {
            // Accepted attributes are also removed, so a passed check leaves nothing behind.
            EXPECT_TRUE(a.empty());
        }
    }
}

TEST_F(PxlAttributeTest, TagsBeforeTheOperator) {
    struct Case {
        std::string bytes;
        std::string result;  // the operator in decimal, or the error
    };
    // The zero byte, 09 to 0d and the space are skipped, so the first case arrives at 0x41, which
    // is 65. An array count must have an integer type, which is why c8 c5 is refused. Embedded
    // data in front of an operator has its own message. An escape byte counts only as the start of
    // the complete UEL; a cut or altered one is an illegal tag. The count ffffffff with two bytes
    // behind it has to end in a plain end-of-data error.
    const Case cases[] = {
        {std::string("\x00\x09\x0a\x0b\x0c\x0d\x20\x41", 8), "65"},
        {"\xbf", "191"},
        {"\x01", "IllegalTag"},
        {"\x1a", "IllegalTag"},
        {"\x21", "IllegalTag"},
        {"\x40", "IllegalTag"},
        {"\xfc", "IllegalTag"},
        {"\xff", "IllegalTag"},
        {"\xc6\x00", "IllegalTag"},
        {"\xd6\x00", "IllegalTag"},
        {"\xe6\x00", "IllegalTag"},
        {"\xc8\xc5\x01\x00", "IllegalTag"},
        {"\xfa\x01\x00\x00\x00", "IllegalTag: Non-consumed embedded data"},
        {"\xfb\x01", "IllegalTag: Non-consumed embedded data"},
        {"\x1b%-12345", "IllegalTag"},
        {"\x1b%-12346X", "IllegalTag"},
        {"", "Unexpected EOF"},
        {"\xc1\x01", "Unexpected EOF"},
        // Declared lengths the data does not hold end at its end, with nothing sized to them.
        {"\xc8\xc2\xff\xff\xff\xff\x01\x02", "Unexpected EOF"},
        {"\xcd\xc1\xff\xff\x00", "Unexpected EOF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.bytes));
        // The empty case is read as a single space, which is skipped, so the end of the data is
        // met without a zero-length buffer.
        KPL::shared_ptr<CPxlStream> s = reader(c.bytes.empty() ? std::string("\x20") : c.bytes);
        CPxlAttributeList a;
        std::string result;
        const std::string error = errorOf([&] { result = std::to_string(a.readOperator(*s)); });
        EXPECT_EQ(error.empty() ? result : error, c.result);
    }
}

TEST_F(PxlAttributeTest, UelReadsAsEndSession) {
    KPL::shared_ptr<CPxlStream> s = reader(std::string("\xc0\x01\xf8\x10\x1b%-12345X@PJL", 17));
    CPxlAttributeList a;
    // UEL has no tag of its own, so the reader answers with the EndSession operator, 0x42.
    EXPECT_EQ(a.readOperator(*s), 0x42u);
    // The value and identifier take four bytes, so the position is that of the escape byte: the
    // UEL is recognized but left in the stream for whoever reads next.
    EXPECT_EQ(s->getPosition(), 4);
    EXPECT_EQ(s->readUByte(), 0x1B);
    // The attributes read before the UEL are kept.
    EXPECT_EQ(a.size(), 2u);
}

TEST_F(PxlAttributeTest, ClearingSkipsUnreadEmbeddedData) {
    struct Case {
        std::string after;
        std::string result;  // the next operator, or the error
    };
    // Tag fb has a one-byte length and fa a four-byte one, low byte first, so fa 02 00 00 00 skips
    // "xy" and reaches 0x44, which is 68. The split literal keeps "abc" from being read as part of
    // the hex escape. The last case declares far more than the one byte that follows, and the skip
    // fails.
    const Case cases[] = {
        {"\xfb\x03" "abc\x44", "68"},
        {std::string("\xfa\x02\x00\x00\x00xy\x44", 8), "68"},
        {"\x44", "68"},
        {"", ""},
        {"\xfa\xff\xff\xff\xff\x44", "code 11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.after));
        KPL::shared_ptr<CPxlStream> s = reader(std::string("\xc0\x01\xf8\x10\x43", 5) + c.after);
        CPxlAttributeList a;
        ASSERT_EQ(a.readOperator(*s), kBeginPage);
        std::string result;
        const std::string error = errorOf([&] {
            a.clearAttributes(*s);
            // With nothing after the operator, clearing must succeed quietly; reading on would
            // raise the end-of-data error instead.
            if (!s->atEnd()) result = std::to_string(a.readOperator(*s));
        });
        // Holds for the failing skip too: the list is empty even when clearing throws.
        EXPECT_TRUE(a.empty());
        EXPECT_EQ(error.empty() ? result : error, c.result);
    }
}

TEST_F(PxlAttributeTest, InternalErrors) {
    KPL::shared_ptr<CPxlStream> s = reader(std::string("\x00\x00\x00\x00", 4));
    CPxlNumberAttribute n;
    // The tag passed must fit the class that reads it: c8 starts an array, not a number, and c0
    // below starts a number, not a name.
    EXPECT_EQ(errorOf([&] { n.read(*s, 0xC8); }), "Internal Logic Error");
    CPxlAttributeName name;
    EXPECT_EQ(errorOf([&] { name.read(*s, 0xC0); }), "Internal Logic Error");
    CPxlAttributeList a;
    // On an empty list even index 0 is out of range, so both calls are refused as bad arguments,
    // code 16.
    EXPECT_EQ(errorOf([&] { a.eraseAttributes(-1, 0); }), "code 16");
    EXPECT_EQ(errorOf([&] { a.eraseAttributes(0, 0); }), "code 16");
}

}  // namespace
}  // namespace TulnOrvo::test
