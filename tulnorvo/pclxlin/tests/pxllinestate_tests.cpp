// The line state: fill modes, caps, joins (the no-join that follows the
// cap), miter limits, pen widths, dashes, and the stroke PaintPath derives.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "pxllinestate.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// Checks how line attributes get from PCL XL bytes into a CPxlLineState, and the stroke derived
// from that state. Small encoders build the bytes, apply() reads them into an attribute list and
// runs one setter on it, and the test compares the returned error text and the state. The cap,
// join and dash tests keep one state through their steps, so the order of those steps matters. The
// stroke test fills the state by hand.
class PxlLineStateTest : public RootTest {
protected:
    // Runs the setter over the attributes read in front of an operator.
    std::string apply(const std::string& attributes, const std::function<void(CPxlAttributeList&, CPxlStream&)>& fn) {
        // The operator byte ends the attribute list; without it readOperator would run out of
        // input. It doesn't select the setter, which is whatever fn calls.
        const std::string bytes = attributes + "\x70";
        KPL::shared_ptr<KPL::IInputPushbackStream> s = KPL::IInputPushbackStream::create(
            f(), KPL::IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true, false), true);
        s->open();
        KPL::shared_ptr<CPxlStream> reader = KPL::makeObject<CPxlStream>();
        reader->open(root, s, true);
        CPxlAttributeList list;
        try {
            // This has to run first because it fills the list that fn looks in. An error from
            // either call ends up as the returned text.
            list.readOperator(*reader);
            fn(list, *reader);
        } catch (const KPL::IKPLError& e) {
            return std::string(KPL::toUTF8SysString(e.getParameter(0)));
        }
        return "";
    }
};

// Value first, then the attribute id: ubyte(0x46, 1) is C0 01 F8 46. The braces build the string
// byte by byte, so a value of 0 stays in it.
std::string ubyte(int id, int v) { return std::string{'\xc0', char(v), '\xf8', char(id)}; }
std::string real(int id, float v) {
    std::string s = "\xc5";
    // The float is copied in the host's byte order and apply() never calls setByteOrder, so the
    // order the reader starts with has to match. The explicit length keeps zero bytes, as in 0.5f,
    // which is 00 00 00 3F on a little-endian host.
    s.append(reinterpret_cast<const char*>(&v), 4);
    return s + '\xf8' + char(id);
}

TEST_F(PxlLineStateTest, FillModes) {
    struct Case {
        std::string attributes;
        int32_t fillRule;
        std::string error;
    };
    // The values swap on the way in: attribute 0 gives rule 1 and attribute 1 gives rule 0. A rule
    // still at its starting 7 shows that a failed call wrote nothing.
    const Case cases[] = {
        {ubyte(0x46, 0), 1, ""},
        {ubyte(0x46, 1), 0, ""},
        {ubyte(0x46, 2), 7, "SetFillMode: IllegalAttributeValue"},
        {"", 7, "SetFillMode: IllegalOperator"},
        {real(0x46, 1), 7, "IllegalAttributeDataType"},
    };
    for (const Case& c : cases) {
        int32_t rule = 7;
        EXPECT_EQ(apply(c.attributes, [&](CPxlAttributeList& a, CPxlStream& s) { setPxlFillMode(a, s, rule); }), c.error);
        EXPECT_EQ(rule, c.fillRule);
    }
}

TEST_F(PxlLineStateTest, CapsAndJoins) {
    struct Step {
        int cap, join;  // -1: not set in this step
        int32_t domCap, domJoin;
        bool noJoin;
        std::string error;
    };
    // One state through the steps, in order.
    const Step steps[] = {
        {1, -1, 2, 0, false, ""},   // round cap
        {-1, 3, 2, 2, true, ""},    // no join follows the round cap
        {2, -1, 1, 1, true, ""},    // square cap: bevel
        {3, -1, 3, 0, true, ""},    // triangle: miter
        {0, -1, 0, 1, true, ""},    // butt: bevel
        {-1, 1, 0, 2, false, ""},   // round join ends no-join
        {-1, 2, 0, 1, false, ""},   // bevel
        {-1, 0, 0, 0, false, ""},   // miter
        {4, -1, 0, 0, false, "SetLineCap: IllegalAttributeValue"},
        {-1, 4, 0, 0, false, "SetLineJoin: IllegalAttributeValue"},
    };
    // While noJoin is set, each new cap also picks the join: round gives 2, square and butt 1,
    // triangle 0. The first step shows that a cap alone leaves the join at 0 when noJoin is off.
    // Values 1 and 2 trade places for both caps and joins, and a refused value leaves the state as
    // it was.
    CPxlLineState state;
    for (const Step& st : steps) {
        SCOPED_TRACE(std::to_string(st.cap) + "/" + std::to_string(st.join));
        std::string error;
        if (st.cap >= 0)
            error = apply(ubyte(0x47, st.cap), [&](CPxlAttributeList& a, CPxlStream& s) { setPxlLineCap(a, s, state); });
        if (st.join >= 0)
            error = apply(ubyte(0x48, st.join), [&](CPxlAttributeList& a, CPxlStream& s) { setPxlLineJoin(a, s, state); });
        EXPECT_EQ(error, st.error);
        EXPECT_EQ(state.lineCap, st.domCap);
        EXPECT_EQ(state.lineJoin, st.domJoin);
        EXPECT_EQ(state.noJoin, st.noJoin);
    }
    EXPECT_EQ(apply("", [&](CPxlAttributeList& a, CPxlStream& s) { setPxlLineCap(a, s, state); }),
              "SetLineCap: IllegalOperator");
    EXPECT_EQ(apply("", [&](CPxlAttributeList& a, CPxlStream& s) { setPxlLineJoin(a, s, state); }),
              "SetLineJoin: IllegalOperator");
}

TEST_F(PxlLineStateTest, MiterLimitsAndPenWidths) {
    struct Case {
        std::string attributes;
        float limit;
    };
    // The limit loses its fraction, so 4.7 becomes 4, and 0.5 gives 10 instead of 0. NaN and
    // infinity also give 10; converting either to an integer is undefined in C++, so they must be
    // caught before that.
    const Case cases[] = {
        {real(0x49, 0.5f), 10}, {real(0x49, 4.7f), 4}, {ubyte(0x49, 3), 3},
        {real(0x49, std::numeric_limits<float>::quiet_NaN()), 10},
        {real(0x49, std::numeric_limits<float>::infinity()), 10},
    };
    for (const Case& c : cases) {
        CPxlLineState state;
        EXPECT_EQ(apply(c.attributes, [&](CPxlAttributeList& a, CPxlStream& s) { setPxlMiterLimit(a, s, state); }), "");
        EXPECT_EQ(state.miterLimit, c.limit);
    }
    CPxlLineState state;
    EXPECT_EQ(apply("", [&](CPxlAttributeList& a, CPxlStream& s) { setPxlMiterLimit(a, s, state); }),
              "SetMiterLength: IllegalOperator");
    // The width is stored as given; raising thin pens is left to pxlStrokeOf, where 0.5 becomes 1.
    EXPECT_EQ(apply(real(0x4B, 0.25f), [&](CPxlAttributeList& a, CPxlStream& s) { setPxlPenWidth(a, s, state); }), "");
    EXPECT_EQ(state.penWidth, 0.25f);
    EXPECT_EQ(apply("", [&](CPxlAttributeList& a, CPxlStream& s) { setPxlPenWidth(a, s, state); }),
              "SetPenWidth: IllegalOperator");
}

TEST_F(PxlLineStateTest, Dashes) {
    CPxlLineState state;
    state.dashOffset = 3;
    const std::string tenFive = std::string("\xc8\xc0\x02\x0a\x05\xf8\x4a", 7);
    EXPECT_EQ(apply(tenFive, [&](CPxlAttributeList& a, CPxlStream& s) { setPxlLineDash(a, s, state); }), "");
    EXPECT_EQ(std::vector<double>(state.dashArray.begin(), state.dashArray.end()), (std::vector<double>{10, 5}));
    EXPECT_EQ(state.dashOffset, 3);  // no DashOffset keeps the previous one
    // The length of 7 is needed because a plain literal would stop at the first zero byte, after
    // C8 C0 02. Dashes of length zero raise no error.
    EXPECT_EQ(apply(std::string("\xc8\xc0\x02\x00\x00\xf8\x4a", 7) + ubyte(0x43, 4),
                    [&](CPxlAttributeList& a, CPxlStream& s) { setPxlLineDash(a, s, state); }),
              "");
    EXPECT_EQ(state.dashArray.size(), 2u);
    EXPECT_EQ(state.dashOffset, 4);
    EXPECT_EQ(apply(std::string("\xcb\xc0\x01\xff\xff\xf8\x4a", 7),
                    [&](CPxlAttributeList& a, CPxlStream& s) { setPxlLineDash(a, s, state); }),
              "SetLineDash: IllegalAttributeValue");
    EXPECT_EQ(apply(ubyte(0x10, 1), [&](CPxlAttributeList& a, CPxlStream& s) { setPxlLineDash(a, s, state); }),
              "SetLineDash: IllegalAttribute");
    // Attribute 0x4E drops the dashes and also resets the offset, which was 4 until here.
    EXPECT_EQ(apply(ubyte(0x4E, 0), [&](CPxlAttributeList& a, CPxlStream& s) { setPxlLineDash(a, s, state); }), "");
    EXPECT_TRUE(state.dashArray.empty());
    EXPECT_EQ(state.dashOffset, 0);
}

TEST_F(PxlLineStateTest, StrokeOfThePenWidth) {
    struct Case {
        float width;
        double thickness, dash0, dash1, offset;
    };
    // Dashes and offset are expressed in multiples of the thickness: at width 2, 10 and 5 become 5
    // and 2.5, and offset 4 becomes 2. Width 0.5 is raised to 1 before dividing, so its dashes
    // stay 10 and 5. Width 0 stays 0 and its dashes are left undivided, while negative, NaN and
    // infinite widths count as 1.
    const Case cases[] = {
        {2, 2, 5, 2.5, 2},   {0.5f, 1, 10, 5, 4}, {0, 0, 10, 5, 4}, {-3, 1, 10, 5, 4},
        {std::numeric_limits<float>::quiet_NaN(), 1, 10, 5, 4},
        {std::numeric_limits<float>::infinity(), 1, 10, 5, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        CPxlLineState state;
        state.penWidth = c.width;
        state.dashArray = {10, 5};
        state.dashOffset = 4;
        const CPxlStroke stroke = pxlStrokeOf(state);
        EXPECT_EQ(stroke.thickness, c.thickness);
        ASSERT_EQ(stroke.dashArray.size(), 2u);
        EXPECT_EQ(stroke.dashArray[0], c.dash0);
        EXPECT_EQ(stroke.dashArray[1], c.dash1);
        EXPECT_EQ(stroke.dashOffset, c.offset);
    }
}

}  // namespace
}  // namespace TulnOrvo::test
