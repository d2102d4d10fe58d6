// Glyph cluster maps: reading the Indices syntax and writing it back.
#include <gtest/gtest.h>

#include "glyphsclusters.h"
#include "kplerror.h"

namespace KPL {
namespace {

shared_ptr<IGlyphsClusters> parse(const char16_t* text, const char* indices) {
    shared_ptr<IGlyphsClusters> c;
    IGlyphsClusters::create(c, kplStr(text), sysStr(indices));
    return c;
}

std::string writeBack(const shared_ptr<IGlyphsClusters>& c, KPLString* text = nullptr) {
    KPLString u;
    KPLSysString i;
    c->getUnicodeStringAndIndices(u, i);
    if (text) *text = u;
    return std::string(i);
}

// Returns 0 when nothing is thrown. Exceptions of other types pass through and fail the test.
int code(const std::function<void()>& f) {
    try {
        f();
    } catch (const IKPLError& e) {
        return e.getErrorCode();
    }
    return 0;
}

TEST(GlyphsClusters, RoundTrips) {
    // Entries are separated by semicolons, and a prefix such as (2:1) joins two UTF-16 units to
    // one glyph, as the emoji needs. Text left after the last entry gets one cluster for each
    // character, so "abc" with "5" gives three; surplus entries make clusters without text.
    // Offsets and advances are written with three decimals.
    struct Case {
        const char16_t* text;
        const char* indices;
        uint32_t clusters;
        const char* back;
    } cases[] = {
        {u"ab", "12;13", 2, "12;13"},
        {u"ab", "(2:1)40", 1, "(2:1)40"},
        {u"a", "(1:2)40;41", 1, "(1:2)40;41"},
        {u"abc", "12;;13", 3, "12;;13"},
        {u"\U0001F600", "(2:1)7", 1, "(2:1)7"},
        {u"abc", "5", 3, "5;;"},
        {u"a", "5;6", 2, "5;6"},
        {u"x", "12,50,5,3", 1, "12,50.000,5.000,3.000"},
    };
    for (const Case& c : cases) {
        shared_ptr<IGlyphsClusters> m = parse(c.text, c.indices);
        EXPECT_EQ(m->getCount(), c.clusters) << c.indices;
        EXPECT_EQ(writeBack(m), c.back) << c.indices;
    }
}

TEST(GlyphsClusters, FieldsAndPresence) {
    // The fields are index, advance, u offset and v offset, in that order. An omitted one is
    // marked absent by its flag, so it can be told from a zero that was given.
    shared_ptr<IGlyphsClusters> m = parse(u"a", ",50,5,3");
    const CIndicesGlyph& g = m->getCluster(0).glyphs[0];
    EXPECT_FALSE(g.hasIndex);
    EXPECT_TRUE(g.hasAdvance && g.hasUOffset && g.hasVOffset);
    EXPECT_FLOAT_EQ(g.advance, 50);
    shared_ptr<IGlyphsClusters> n = parse(u"a", "12,,5");
    const CIndicesGlyph& h = n->getCluster(0).glyphs[0];
    EXPECT_TRUE(h.hasIndex && !h.hasAdvance && h.hasUOffset && !h.hasVOffset);
    EXPECT_EQ(h.index, 12);
    KPLString text;
    EXPECT_EQ(writeBack(parse(u"", "5;6"), &text), "5;6");
    EXPECT_TRUE(text.empty()) << "no cluster had text";
    EXPECT_EQ(writeBack(parse(u"a", "5;6"), &text), "5;6");
    EXPECT_EQ(text, u"a ") << "a cluster without text writes a space";
}

TEST(GlyphsClusters, MalformedEntriesAndErrors) {
    // A count of zero does not form a cluster prefix and is tolerated, whereas the negative count
    // below is an error.
    shared_ptr<IGlyphsClusters> m = parse(u"a", "(0)5");
    ASSERT_EQ(m->getCount(), 1u);
    EXPECT_FALSE(m->getCluster(0).glyphs[0].hasIndex) << "read as a plain entry from the (";
    EXPECT_EQ(code([] { parse(u"a", "(-1)5"); }), KPL_ERR_INVALID_GLYPHS);
    EXPECT_EQ(code([] { parse(u"a", "(3:1)5"); }), KPL_ERR_INVALID_GLYPHS) << "too few code points";
    EXPECT_EQ(code([] { parse(u"", "(1:2)5;6"); }), KPL_ERR_INVALID_GLYPHS);
    // A high surrogate without its partner is not valid UTF-16, so the text itself is refused
    // whatever the indices say.
    EXPECT_EQ(code([] { parse(u"\xD800", "5"); }), KPL_ERR_INVALID_UNICODE);
    try {
        parse(u"\xD800", "5");
    } catch (const IKPLError& e) {
        EXPECT_STREQ(e.getPlace(), "common\\support\\glyphsclusters");
        // The number is compared exactly, so any edit that alters the reported line fails here.
        EXPECT_EQ(e.getLine(), 216) << "the place an invalid text is reported at";
    }
    // The prefix claims two billion glyphs but one entry follows, and the cluster must hold only
    // that one.
    shared_ptr<IGlyphsClusters> big = parse(u"a", "(1:2000000000)5");
    EXPECT_EQ(big->getCluster(0).glyphs.size(), 1u) << "entries stop with the text";
    EXPECT_EQ(code([&] { m->getCluster(5); }), KPL_ERR_VECTOR_ACCESS);
    // A joined cluster whose glyph has no index can be read, but writing it back is refused.
    shared_ptr<IGlyphsClusters> noIndex = parse(u"ab", "(2:1),50");
    EXPECT_EQ(code([&] { writeBack(noIndex); }), KPL_ERR_BAD_ARGUMENTS);
}

TEST(GlyphsClusters, EditingAndComparison) {
    shared_ptr<IGlyphsClusters> a = parse(u"ab", "12,50;13");
    shared_ptr<IGlyphsClusters> b;
    a->clone(b);
    EXPECT_TRUE(a->equals(b, 0));
    // getCluster gives access to the stored cluster, so this edits b alone. The advances now
    // differ by 0.4, which is over the tolerance 0.1 and within 0.5.
    b->getCluster(0).glyphs[0].advance = 50.4f;
    EXPECT_FALSE(a->equals(b, 0.1f));
    EXPECT_TRUE(a->equals(b, 0.5f));
    CGlyphsCluster extra;
    extra.codePoints.push_back(U'z');
    b->insertCluster(0, extra);
    EXPECT_EQ(b->getCount(), 3u);
    EXPECT_EQ(b->getCluster(0).codePoints[0], uint32_t(U'z'));
    b->removeCluster(0);
    // After the removal b holds two clusters again, so position 5 lies beyond the end.
    EXPECT_EQ(code([&] { b->insertCluster(5, extra); }), KPL_ERR_VECTOR_ACCESS);
    EXPECT_EQ(code([&] { a->equals(nullptr, 0); }), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(code([&] { a->equals(b, -1); }), KPL_ERR_BAD_ARGUMENTS);
}

}  // namespace
}  // namespace KPL
