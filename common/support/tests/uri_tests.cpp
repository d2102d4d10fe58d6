// URIs: component presence and absence, the grammar's refusals, the
// resolution examples of RFC 3986 section 5.4 against the base s://a/b/c/d;p?q,
// the empty-component rules, CUri's copies and warnings, and the engine's
// start and stop.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "kplerror.h"
#include "kpluri.h"

namespace KPL {
namespace {

using Part = std::optional<std::string>;  // nullopt: absent
const Part kAbsent = std::nullopt;

// Absence is told by the null pointer, not by a zero length: "//h:" has a port that is empty,
// while "//h?q" has none.
Part component(const UriRecord* r, uint32_t selector) {
    const char* text = nullptr;
    uint32_t length = 0;
    uriGetComponent(r, text, length, selector);
    if (!text) return kAbsent;
    return std::string(text, length);
}

// An absent whole text and an empty one both come out as "", so the empty URI can be compared
// directly with its source text.
std::string whole(const UriRecord* r) { return component(r, kUriWhole).value_or(""); }

// Each test runs between one initUri and one finishUri. The pair has to balance, because the
// engine's lifetime test further down requires that no engine is left over. A failed ASSERT in
// SetUp skips the test body.
class UriTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(initUri()); }
    void TearDown() override { finishUri(); }
    const UriEngine* engine() const { return currentUriEngine(); }

    // The caller owns the record and must release it with uriFree; null means that the text was
    // refused.
    UriRecord* parse(const std::string& text) {
        UriRecord* r = nullptr;
        return uriParse(engine(), r, text.data(), uint32_t(text.size()), true) ? r : nullptr;
    }
};

// The table separates absent from empty. With an authority the path is present even when empty, as
// in "//h?q"; without one an empty path is absent, as in "s:". Brackets stay in the host, so in
// "//[2001:DB8::1]:8" only the colon after the bracket starts a port. A colon after a slash
// doesn't end a scheme: "a/b:c" is all path.
TEST_F(UriTest, ComponentsOfParsedTexts) {
    const struct {
        const char* text;
        Part scheme, authority, host, userInfo, port, path, query, fragment;
    } cases[] = {
        {"", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent},
        {"//h?q", kAbsent, "h", "h", kAbsent, kAbsent, "", "q", kAbsent},
        {"//h#f", kAbsent, "h", "h", kAbsent, kAbsent, "", kAbsent, "f"},
        {"/?x", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, "/", "x", kAbsent},
        {"/#x", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, "/", kAbsent, "x"},
        {"s:/a/b", "s", kAbsent, kAbsent, kAbsent, kAbsent, "/a/b", kAbsent, kAbsent},
        {"s:", "s", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent},
        {"s:?q", "s", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, "q", kAbsent},
        {"s:a:b", "s", kAbsent, kAbsent, kAbsent, kAbsent, "a:b", kAbsent, kAbsent},
        {"//u@h:80", kAbsent, "u@h:80", "h", "u", "80", "", kAbsent, kAbsent},
        {"//h:", kAbsent, "h:", "h", kAbsent, "", "", kAbsent, kAbsent},
        {"//", kAbsent, "", "", kAbsent, kAbsent, "", kAbsent, kAbsent},
        {"s://u:pw@h/p?q#f", "s", "u:pw@h", "h", "u:pw", kAbsent, "/p", "q", "f"},
        {"  s:x", "s", kAbsent, kAbsent, kAbsent, kAbsent, "x", kAbsent, kAbsent},
        {"%2E%2E/g", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, "%2E%2E/g", kAbsent, kAbsent},
        {"a/b:c", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, "a/b:c", kAbsent, kAbsent},
        {"?", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, "", kAbsent},
        {"#", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, ""},
        {"//[2001:DB8::1]:8", kAbsent, "[2001:DB8::1]:8", "[2001:DB8::1]", kAbsent, "8", "", kAbsent, kAbsent},
        {"//[::]", kAbsent, "[::]", "[::]", kAbsent, kAbsent, "", kAbsent, kAbsent},
        {"//[1:2:3:4:5:6:7:8]", kAbsent, "[1:2:3:4:5:6:7:8]", "[1:2:3:4:5:6:7:8]", kAbsent, kAbsent, "", kAbsent, kAbsent},
        {"//[::FFFF:1.2.3.4]", kAbsent, "[::FFFF:1.2.3.4]", "[::FFFF:1.2.3.4]", kAbsent, kAbsent, "", kAbsent, kAbsent},
        {"//[1::]", kAbsent, "[1::]", "[1::]", kAbsent, kAbsent, "", kAbsent, kAbsent},
        {"//[v1A.x:y]", kAbsent, "[v1A.x:y]", "[v1A.x:y]", kAbsent, kAbsent, "", kAbsent, kAbsent},
        {"//001.2.3.4", kAbsent, "001.2.3.4", "001.2.3.4", kAbsent, kAbsent, "", kAbsent, kAbsent},
        {"//1.2.3.456", kAbsent, "1.2.3.456", "1.2.3.456", kAbsent, kAbsent, "", kAbsent, kAbsent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        UriRecord* r = parse(c.text);
        // ASSERT, because the lines below read components from the record.
        ASSERT_TRUE(r);
        EXPECT_EQ(component(r, kUriScheme), c.scheme);
        EXPECT_EQ(component(r, kUriAuthority), c.authority);
        EXPECT_EQ(component(r, kUriHost), c.host);
        EXPECT_EQ(component(r, kUriUserInfo), c.userInfo);
        EXPECT_EQ(component(r, kUriPort), c.port);
        EXPECT_EQ(component(r, kUriPath), c.path);
        EXPECT_EQ(component(r, kUriQuery), c.query);
        EXPECT_EQ(component(r, kUriFragment), c.fragment);
        // The whole text is kept as given, leading spaces included: "  s:x" comes back with its
        // spaces although its scheme is "s".
        EXPECT_EQ(whole(r), c.text);
        uriFree(r);
    }
}

// Leading spaces are accepted only in front of something: "  s:x" parses above, but spaces alone
// are refused, although the empty text is valid. Letter case matters inside brackets too:
// 2001:DB8::1 parses above and 2001:db8::1 is refused here.
TEST_F(UriTest, InvalidTexts) {
    for (const char* text : {"1a:b", ":x", "a%2", "a%zz", "%", "a#b#c", "s:a b", "a b", " ", "   ", "s:x y",
                             "//[2001:db8::1]", "//[1:2:3:4:5:6:7:8:9]", "//[1:2]", "//[1:::2]", "//[::1::2]",
                             "//[1.2.3.4]", "//[v.x]", "//[vG.x]", "//[1::", "//1.2.3.4x", "//h:8x", "//a b",
                             "s://h\x80", "\xC3\xA9", "a\"b", "<a>", "a\\b", "s:[x]"}) {
        SCOPED_TRACE(text);
        // Starts as a non-null value that is no real record, so the null check shows that a failed
        // parse resets the pointer.
        UriRecord* r = reinterpret_cast<UriRecord*>(1);
        EXPECT_FALSE(uriParse(engine(), r, text, uint32_t(std::strlen(text)), false));
        EXPECT_EQ(r, nullptr);
    }
}

TEST_F(UriTest, ResolutionExamplesOfTheRfc) {
    UriRecord* base = parse("s://a/b/c/d;p?q");
    ASSERT_TRUE(base);
    const struct {
        const char* reference;
        const char* target;
    } cases[] = {
        // Normal examples.
        {"g:h", "g:h"}, {"g", "s://a/b/c/g"}, {"./g", "s://a/b/c/g"}, {"g/", "s://a/b/c/g/"}, {"/g", "s://a/g"},
        {"//g", "s://g"}, {"?y", "s://a/b/c/d;p?y"}, {"g?y", "s://a/b/c/g?y"}, {"#s", "s://a/b/c/d;p?q#s"},
        {"g#s", "s://a/b/c/g#s"}, {"g?y#s", "s://a/b/c/g?y#s"}, {";x", "s://a/b/c/;x"}, {"g;x", "s://a/b/c/g;x"},
        {"g;x?y#s", "s://a/b/c/g;x?y#s"}, {"", "s://a/b/c/d;p?q"}, {".", "s://a/b/c/"}, {"./", "s://a/b/c/"},
        {"..", "s://a/b/"}, {"../", "s://a/b/"}, {"../g", "s://a/b/g"}, {"../..", "s://a/"}, {"../../", "s://a/"},
        {"../../g", "s://a/g"},
        // Abnormal examples.
        {"../../../g", "s://a/g"}, {"../../../../g", "s://a/g"}, {"/./g", "s://a/g"}, {"/../g", "s://a/g"},
        {"g.", "s://a/b/c/g."}, {".g", "s://a/b/c/.g"}, {"g..", "s://a/b/c/g.."}, {"..g", "s://a/b/c/..g"},
        {"./../g", "s://a/b/g"}, {"./g/.", "s://a/b/c/g/"}, {"g/./h", "s://a/b/c/g/h"}, {"g/../h", "s://a/b/c/h"},
        {"g;x=1/./y", "s://a/b/c/g;x=1/y"}, {"g;x=1/../y", "s://a/b/c/y"}, {"g?y/./x", "s://a/b/c/g?y/./x"},
        {"g?y/../x", "s://a/b/c/g?y/../x"}, {"g#s/./x", "s://a/b/c/g#s/./x"}, {"g#s/../x", "s://a/b/c/g#s/../x"},
        {"s:g", "s:g"},
        // Empty components count as absent; escaped dots are not dots.
        {"?", "s://a/b/c/d;p?q"}, {"#", "s://a/b/c/d;p?q"}, {"//", "s://a/b/c/d;p?q"},
        {"%2E%2E/g", "s://a/b/c/%2E%2E/g"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        UriRecord* t = nullptr;
        ASSERT_TRUE(uriResolve(engine(), t, base, c.reference, uint32_t(std::strlen(c.reference))));
        // "s:g" stays "s:g": a reference with a scheme is taken as it is, even when the scheme
        // equals that of the base.
        EXPECT_EQ(whole(t), c.target);
        EXPECT_TRUE(component(t, kUriPath).has_value());  // resolved paths are present
        // Each target is a record of its own and is freed separately; the base stays usable for
        // the next case.
        uriFree(t);
    }
    UriRecord* t = nullptr;
    // A reference that doesn't parse gives no target, so there is nothing to free.
    EXPECT_FALSE(uriResolve(engine(), t, base, "a b", 3));
    EXPECT_EQ(t, nullptr);
    uriFree(base);
}

TEST_F(UriTest, BasesWithEmptyComponents) {
    const struct {
        const char* base;
        const char* reference;
        const char* target;
    } cases[] = {
        {"s://a", "g", "s://a/g"},
        {"s:///x", "g", "s:/g"},  // an empty authority is recomposed without "//"
        {"s:x", "g", "s:g"},
        {"s:", "g", "s:g"},
        {"//a", "g", "//a/g"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
        UriRecord* base = parse(c.base);
        // Both the base and the target must exist before they are used, so ASSERT ends the test at
        // the first text that is refused.
        ASSERT_TRUE(base);
        UriRecord* t = nullptr;
        ASSERT_TRUE(uriResolve(engine(), t, base, c.reference, uint32_t(std::strlen(c.reference))));
        EXPECT_EQ(whole(t), c.target);
        uriFree(t);
        uriFree(base);
    }
}

// Collects warnings across calls. It is a global because recordWarning ignores its user pointer,
// and it keeps its text until the next SetUp clears it.
std::string g_warning;
int recordWarning(void*, const char* function, const char* message) {
    g_warning += std::string(function) + ": " + message + "\n";
    return 0;
}

// The engine starts before the callback is installed, and the callback goes before the engine
// stops. The base class versions must be called explicitly: without an engine each CUri built from
// text would be invalid. An ASSERT that fails in the base SetUp returns only from that function,
// so the rest of this SetUp still runs.
class CUriTest : public UriTest {
protected:
    void SetUp() override {
        UriTest::SetUp();
        g_warning.clear();
        setWarningCallback(&recordWarning, nullptr);
    }
    void TearDown() override {
        setWarningCallback(nullptr, nullptr);
        UriTest::TearDown();
    }
    static std::string get(const CUri& u, bool (CUri::*getter)(KPLSysString&) const) {
        KPLSysString s;
        return (u.*getter)(s) ? std::string(s) : std::string("<none>");
    }
};

TEST_F(CUriTest, ConstructionCopiesAndGetters) {
    // The empty text is a valid URI with no components, so the getters report absence although
    // isValid is true.
    const CUri empty(sysStr(""));
    EXPECT_TRUE(empty.isValid());
    EXPECT_EQ(get(empty, &CUri::getScheme), "<none>");
    EXPECT_EQ(get(empty, &CUri::getPath), "<none>");
    EXPECT_EQ(get(empty, &CUri::getFragment), "<none>");

    // A default URI has no path, so a reference against it is parsed alone.
    const CUri none;
    EXPECT_TRUE(none.isValid());
    const CUri alone(sysStr("../g#1"), none);
    EXPECT_EQ(get(alone, &CUri::getPath), "../g");

    const CUri part(sysStr("/Documents/1/Pages/1.fpage"));
    const CUri font(sysStr("../../Resources/f.odttf#2"), part);
    // getText keeps the reference as written, while the getters read the resolved form. From
    // /Documents/1/Pages/ the two ".." steps lead to /Documents/, which gives
    // /Documents/Resources/f.odttf.
    EXPECT_EQ(font.getText(), "../../Resources/f.odttf#2");
    EXPECT_EQ(get(font, &CUri::getPath), "/Documents/Resources/f.odttf");
    EXPECT_EQ(get(font, &CUri::getFragment), "2");
    EXPECT_EQ(get(CUri(sysStr("g"), CUri(sysStr("s://a"))), &CUri::getPath), "/g");
    // A reference with its own scheme takes nothing from the base.
    EXPECT_EQ(get(CUri(sysStr("t:/x"), part), &CUri::getPath), "/x");
    EXPECT_EQ(get(CUri(sysStr("t:/x"), part), &CUri::getScheme), "t");

    const CUri spaced(sysStr("  s:x"));
    EXPECT_TRUE(spaced.isValid());
    EXPECT_EQ(spaced.getText(), "  s:x");
    EXPECT_EQ(get(spaced, &CUri::getScheme), "s");

    // A copy has to carry the resolved components, not parse its text again:
    // "../../Resources/f.odttf#2" alone would give a relative path.
    CUri copy(font);
    EXPECT_EQ(copy.getText(), font.getText());
    EXPECT_EQ(get(copy, &CUri::getPath), "/Documents/Resources/f.odttf");
    // The two objects hold separate records, so neither depends on the other's.
    EXPECT_NE(copy.getRecord(), font.getRecord());
    CUri assigned(sysStr("x"));
    assigned = spaced;
    EXPECT_EQ(get(assigned, &CUri::getScheme), "s");
    const UriRecord* record = assigned.getRecord();
    CUri& self = assigned;
    // Self-assignment must keep the very same record. An assignment that dropped its record before
    // reading the source would fail here.
    assigned = self;
    EXPECT_EQ(assigned.getRecord(), record);
    EXPECT_EQ(assigned.getText(), "  s:x");
    // Nothing above may warn, including the default URI and the reference resolved against it.
    EXPECT_EQ(g_warning, "");
}

TEST_F(CUriTest, InvalidTextsWarnAndStayInvalidThroughCopies) {
    const CUri bad(sysStr("a b"));
    EXPECT_FALSE(bad.isValid());
    EXPECT_EQ(bad.getRecord(), nullptr);
    EXPECT_EQ(get(bad, &CUri::getPath), "<none>");
    // Checked before the next invalid URI is built, because that one would add a line of its own.
    EXPECT_EQ(g_warning, "KPL::CUri::CUri: Encountered invalid URI : a b\n");
    const CUri badBase(sysStr("%"));
    const CUri relative(sysStr("g"), badBase);  // an invalid base: the reference alone
    EXPECT_TRUE(relative.isValid());
    EXPECT_EQ(get(relative, &CUri::getPath), "g");
    // Copying keeps the refused text, so it can still be reported, and keeps the invalid state
    // with it.
    CUri copy(bad);
    EXPECT_FALSE(copy.isValid());
    EXPECT_EQ(copy.getText(), "a b");
    CUri target(sysStr("/ok"));
    // The target was valid before, so its old record must go: if it stayed, getPath would still
    // give "/ok".
    target = bad;
    EXPECT_FALSE(target.isValid());
    EXPECT_EQ(get(target, &CUri::getPath), "<none>");
}

// A plain TEST, not the fixture, because it has to begin with no engine running.
TEST(UriEngineLifetime, StartsAndStopsInBalancedPairs) {
    // Holds only if each earlier test matched its initUri calls with finishUri.
    ASSERT_EQ(currentUriEngine(), nullptr);
    std::string warned;
    // The string is passed by address because the callback can't capture it, and it outlives the
    // callback, which is removed in the last line.
    setWarningCallback(
        [](void* user, const char* function, const char* message) {
            *static_cast<std::string*>(user) += std::string(function) + ": " + message + "\n";
            return 0;
        },
        &warned);
    {
        // Without an engine: invalid, warned, no crash.
        const CUri u(sysStr("/a"));
        EXPECT_FALSE(u.isValid());
        const CUri d;
        EXPECT_FALSE(d.isValid());
        const CUri copy(u);
        EXPECT_FALSE(copy.isValid());
    }
    // Three objects but two warnings: copying an invalid URI doesn't warn again. The default URI
    // has no text, so its line ends right after the colon and space.
    EXPECT_EQ(warned, "KPL::CUri::CUri: Encountered invalid URI : /a\nKPL::CUri::CUri: Encountered invalid URI : \n");
    warned.clear();
    ASSERT_TRUE(initUri());
    const UriEngine* first = currentUriEngine();
    // Starts are counted: a second initUri keeps the same engine, and that engine lives until the
    // second finishUri.
    ASSERT_TRUE(initUri());
    EXPECT_EQ(currentUriEngine(), first);
    finishUri();
    EXPECT_EQ(currentUriEngine(), first);
    finishUri();
    EXPECT_EQ(currentUriEngine(), nullptr);
    // With the count already at zero this call only warns.
    finishUri();
    EXPECT_EQ(warned, "KPL::finishUri: Unbalanced finishUri()!!\n");
    // The extra finishUri must not leave a debt: a single initUri has to start an engine again.
    // The new pointer is not compared with the first, as an address may be reused.
    ASSERT_TRUE(initUri());
    EXPECT_NE(currentUriEngine(), nullptr);
    EXPECT_TRUE(CUri(sysStr("/a")).isValid());
    finishUri();
    // Removed while the local string it writes to still exists.
    setWarningCallback(nullptr, nullptr);
}

}  // namespace
}  // namespace KPL
