// The XML text test and the escape table, which must read back through an
// XML parser as the characters it replaces.
#include <expat.h>
#include <gtest/gtest.h>

#include <string>

#include "kplxmlconst.h"
#include "kplxmlescape.h"

namespace KPL {
namespace {

TEST(XmlText, CodePoints) {
    const struct {
        uint32_t c;
        bool text;
    } cases[] = {{0x0009, false}, {0x000A, false}, {0x000D, false}, {0x001F, false}, {0x0020, true},
                 {0xD7FF, true},  {0xD800, false}, {0xDFFF, false}, {0xE000, true},  {0xFFFD, true},
                 {0xFFFE, false}, {0xFFFF, false}, {0x10000, true}, {0x10FFFF, true}, {0x110000, false},
                 {0xFFFFFFFF, false}, {0, false}};
    for (const auto& c : cases) EXPECT_EQ(isXmlTextChar(c.c), c.text) << std::hex << c.c;
}

void onStart(void* user, const char*, const char** attributes) {
    if (attributes[0]) *static_cast<std::string*>(user) = attributes[1];
}

TEST(XmlText, EachReplacementReadsBackAsItsCharacter) {
    ASSERT_EQ(std::string(g_xmlEscapeChars), "&<>\"'\r\n");
    std::string escaped;
    for (uint32_t i = 0; i < kXmlEscapeCount; ++i) escaped += g_xmlEscapeReplacements[i];
    EXPECT_EQ(escaped, "&amp;&lt;&gt;&quot;&apos;&#13;&#10;");
    // In an attribute, where a parser would otherwise normalise CR and LF to spaces.
    const std::string doc = "<a v=\"" + escaped + "\"/>";
    XML_Parser p = XML_ParserCreate(nullptr);
    std::string value;
    XML_SetUserData(p, &value);
    XML_SetStartElementHandler(p, &onStart);
    ASSERT_EQ(XML_Parse(p, doc.data(), int(doc.size()), XML_TRUE), XML_STATUS_OK);
    XML_ParserFree(p);
    EXPECT_EQ(value, std::string(g_xmlEscapeChars));
}

TEST(XmlText, SharedConstants) {
    EXPECT_EQ(std::string(g_xsiTypeExpatName).size(), 46u);
    EXPECT_EQ(std::string(g_xsiTypeExpatName), "http://www.w3.org/2001/XMLSchema-instance|type");
    EXPECT_EQ(g_xmlColon, ":");
    EXPECT_EQ(g_xmlStar, "*");
    EXPECT_EQ(g_xmlStarStar, "**");
    EXPECT_EQ(g_xmlAt, "@");
    EXPECT_TRUE(g_xmlEmpty.empty());
}

}  // namespace
}  // namespace KPL

// --- Text escaping ---------------------------------------------------------------

TEST(XmlEscapeTextTest, EscapesAndCleansUp) {
    struct Case {
        std::string in;
        bool replace;
        std::string out;
    } cases[] = {
        {"plain text", false, "plain text"},
        {"a&b<c>d\"e'f", false, "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
        {"a&amp;b", false, "a&amp;amp;b"},
        {"tab\there", true, "tab\there"},
        {"cr\rlf\n", true, "cr&#13;lf&#10;"},
        {"cr\rlf\n", false, "cr&#13;lf&#10;"},
        // Characters XML does not allow become spaces only with the clean-up.
        {std::string("a\x01" "b", 3), true, "a b"},
        {std::string("a\x01" "b", 3), false, std::string("a\x01" "b", 3)},
        {"\xef\xbf\xbe|\xc3\xa9|\xf0\x9f\x98\x80", true, " |\xc3\xa9|\xf0\x9f\x98\x80"},
        // Text that is not UTF-8 gives nothing with the clean-up, and is kept without it.
        {"bad\xff", true, ""},
        {"bad\xff&", false, "bad\xff&amp;"},
    };
    for (const Case& c : cases) EXPECT_EQ(std::string(KPL::xmlEscapeText(c.in, c.replace)), c.out) << c.in;
}
