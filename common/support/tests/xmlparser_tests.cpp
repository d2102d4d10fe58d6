// The XML reader: small documents, each with the trace of the events its
// handlers see and the error (code and parameters) it ends with, if any.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kplerror.h"
#include "kplstreamclasses.h"
#include "kplxmlparser.h"

namespace KPL {
namespace {

const char kMC[] = "http://schemas.openxmlformats.org/markup-compatibility/2006";
const char kXmlNs[] = "http://www.w3.org/XML/1998/namespace";

std::string utf8(const KPLString& s) { return std::string(toUTF8SysString(s)); }
// A null name prints as "-", which is how a default namespace declaration, having no prefix,
// appears in a trace: NS(-=urn:d).
std::string text(const CKplNameData* n) { return n ? std::string(n->view()) : std::string("-"); }

// A validator that counts its instances, so that leaks of open scopes show.
struct CountingValidation : CSequencedValidation {
    static int live;
    explicit CountingValidation(CKplNameData* parent) : CSequencedValidation(parent) { ++live; }
    ~CountingValidation() override { --live; }
};
int CountingValidation::live = 0;

struct Trace {
    std::string events;
};

// The handlers receive just the parser, so they reach the trace through its owner pointer. It must
// point to a Trace before a parse starts.
Trace& traceOf(KplXMLParser* p) { return *static_cast<Trace*>(p->owner); }

// Writes a space, the namespace in braces if the attribute is qualified, name=value, and "!" if it
// was preserved. An attribute b:x='1' kept by PreserveAttributes becomes " {urn:b}x=1!".
std::string attributes(const KplXMLAttributeList& list) {
    std::string out;
    for (const KplXMLAttribute& a : list) {
        out += " ";
        if (a.qualified) out += "{" + text(a.ns) + "}";
        out += text(a.localName) + "=" + a.value;
        if (a.preserved) out += "!";
    }
    return out;
}

// Shared by all the registered elements that have a start handler; the local name picks the
// behaviour. The event is logged first, so an element that is then skipped or raises an error
// still appears in the trace.
int32_t onStart(KplXMLParser* p, CKplNameData* local, CKplNameData*, const KplXMLAttributeList& list) {
    traceOf(p).events += "S(" + text(local) + attributes(list) + ")";
    const std::string_view n = local->view();
    // A negative result makes the parser pass over the elements inside and leave out this
    // element's end events. Text inside is still reported, as C(skip:in) in the case table shows.
    if (n == "skip") return -1;
    if (n == "boom") {
        // Code, place, line and parameter are all set to values of their own, so that a test can
        // tell this error from one the parser raises or rewraps.
        CKPLError e(1234, "test\\handler", 42);
        e.setParameterUTF8(0, "raised by a handler");
        throw e;
    }
    if (n == "valid" || n == "seq") {
        // valid: only "leaf" children; seq: the sequence leaf, other, with other required.
        CKplNameData* leaf = CKplNameTable::internName("leaf");
        CKplNameData* other = CKplNameTable::internName("other");
        // Nothing here deletes the validator: once pushed, it is the parser's to free, at the end
        // of the scope, on reset() or in its destructor. The live counter checks this.
        CountingValidation* v = new CountingValidation(local);
        if (n == "valid") {
            // The null pair ends the list and is not part of the count, which is 1 here and 2 for
            // "seq".
            const KplChildValidationEntry entries[] = {{leaf, v}, {nullptr, nullptr}};
            v->setExpectedChildren(entries, 1);
            p->pushChildValidation(local, entries);
        } else {
            // Both names share one validator, so it has to be deleted once and not once for each
            // entry.
            const KplChildValidationEntry entries[] = {{leaf, v}, {other, v}, {nullptr, nullptr}};
            v->setExpectedChildren(entries, 2);
            // Counted from 0, entry 1 is "other": a seq with a leaf alone ends in error 1020 with
            // the parameters seq and other.
            v->setRequired(1);
            p->pushChildValidation(local, entries);
        }
    }
    return 0;
}
void onEnd(KplXMLParser* p, CKplNameData* local, CKplNameData*) { traceOf(p).events += "E(" + text(local) + ")"; }
// The text is labelled with the name in the handler's table entry, so the trace shows which
// element the parser held as current when the text arrived.
void onChars(KplXMLParser* p, KPLString t, uint32_t, KplElmFunc* e) {
    traceOf(p).events += "C(" + text(e->name) + ":" + utf8(t) + ")";
}
// Runs before the element's own start handler, hence DS(...) ahead of S(...). Unlike onStart it
// prints the namespace too, since it also sees elements that have no table entry.
int32_t onDefaultStart(KplXMLParser* p, CKplNameData* local, CKplNameData* ns, const KplXMLAttributeList& list) {
    traceOf(p).events += "DS(" + text(ns) + "|" + text(local) + attributes(list) + ")";
    return 0;
}
// Called ahead of the element's own end handler, so a trace reads DE(leaf)E(leaf).
int32_t onDefaultEnd(KplXMLParser* p, CKplNameData* local, CKplNameData*) {
    traceOf(p).events += "DE(" + text(local) + ")";
    return 0;
}
int32_t onDefaultChars(KplXMLParser* p, KPLString t, uint32_t) {
    traceOf(p).events += "DC(" + utf8(t) + ")";
    return 0;
}
int32_t onNamespace(KplXMLParser* p, CKplNameData* prefix, CKplNameData* uri) {
    traceOf(p).events += "NS(" + text(prefix) + "=" + text(uri) + ")";
    return 0;
}

// Gives 0 when f raises nothing. Exceptions of other types pass through and fail the test.
int errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const IKPLError& e) {
        return e.getErrorCode();
    }
    return 0;
}

// What one parse left behind. The trace is filled in for failed parses too and then holds the
// events up to the error.
struct Outcome {
    std::string trace;
    int code = 0;
    std::vector<std::string> parameters;
};

// One parser serves all the parses of a test, so state left over from one document would show up
// in the next. The parser is given plain pointers to the table, the trace and the understood list,
// which therefore live in the fixture beside it.
class ParserTest : public ::testing::Test {
protected:
    ParserTest() : m_factory(createClassFactory()) {
        registerStreamClasses(m_factory.get());
        CKplNameData* a = CKplNameTable::internName("urn:a");
        static const char* names[] = {"root", "child", "skip", "leaf", "valid", "seq", "boom", "other"};
        std::vector<KplElmFunc> entries;
        for (const char* n : names) entries.push_back(KplElmFunc{CKplNameTable::internName(n), &onStart, &onEnd, &onChars});
        // No start handler: the element still counts as handled, so its content is not skipped and
        // its end event arrives.
        entries.push_back(KplElmFunc{CKplNameTable::internName("endonly"), nullptr, &onEnd, nullptr});
        // An entry without a name marks the end of the list.
        entries.push_back(KplElmFunc{});
        m_table.addNamespace(a, entries.data());
        // A namespace with a table but no entries.
        const KplElmFunc none[] = {KplElmFunc{}};
        // Makes urn:h a known namespace in which no element is found, which is a different case
        // from a namespace with no table.
        m_table.addNamespace(CKplNameTable::internName("urn:h"), none);
        m_parser.dispatch = &m_table;
        m_parser.owner = &m_trace;
    }

    // Open, as the parser's users hand streams over; null for no bytes.
    shared_ptr<IInputStream> stream(const std::string& bytes) const {
        shared_ptr<IInputStream> s =
            IInputStream::createFromMemory(m_factory.get(), bytes.data(), int32_t(bytes.size()), true, false);
        // The factory call can give null for an empty document, and that null goes on to the
        // parser as it is.
        if (s) s->open();
        return s;
    }

    // Parses the document; understood: a space-separated list of URIs ("" for none set).
    Outcome parse(const std::string& xml, const std::string& understood = "", bool defaults = true,
                  bool notifyAll = true) {
        // Must come first: the document before may have ended in an error, with validators and
        // element state still open. The callbacks and the understood list are then set for this
        // document.
        m_parser.reset();
        m_trace.events.clear();
        m_parser.defaultStart = defaults ? &onDefaultStart : nullptr;
        m_parser.defaultEnd = defaults ? &onDefaultEnd : nullptr;
        m_parser.defaultCharacters = defaults ? &onDefaultChars : nullptr;
        m_parser.notifyAll = notifyAll;
        m_understood.clear();
        // The parser's list is set only for a nonempty argument, so a parse with "" depends on the
        // reset above to have no earlier list in force.
        if (!understood.empty()) {
            size_t at = 0;
            while (at <= understood.size()) {
                // Without a further space find() gives npos, which min() cuts to the size. For
                // "urn:a" next is 5, the whole text is taken, and at becomes 6, past the size,
                // which ends the loop.
                const size_t next = std::min(understood.find(' ', at), understood.size());
                m_understood.push_back(CKplNameTable::internName(understood.substr(at, next - at)));
                at = next + 1;
            }
            // The list ends with a null pointer. Its address is taken only after this last
            // push_back, which may still move the buffer.
            m_understood.push_back(nullptr);
            m_parser.understood = m_understood.data();
        }
        Outcome out;
        try {
            // The final flag of 1 makes this the whole document; the stream name comes back as the
            // first parameter of a syntax error.
            m_parser.parse_stream(stream(xml), sysStr("doc.xml"), 1);
        } catch (const IKPLError& e) {
            out.code = e.getErrorCode();
            // Reads up to four parameters and stops at the first empty one, so an error without
            // parameters compares equal to {}.
            for (int i = 0; i < 4 && !e.getParameter(i).empty(); ++i) out.parameters.push_back(utf8(e.getParameter(i)));
        }
        out.trace = m_trace.events;
        return out;
    }

    shared_ptr<IKPLClassFactory> m_factory;
    KplXMLParser m_parser;
    CNameSpaceTbl m_table;
    Trace m_trace;
    std::vector<CKplNameData*> m_understood;
};

// Builds a root in urn:a with the prefixes a, b, c and mc declared. rootAttributes follows a
// closing quote directly, so it must start with a space or be empty.
std::string mcDoc(const std::string& rootAttributes, const std::string& content) {
    return std::string("<a:root xmlns:a='urn:a' xmlns:b='urn:b' xmlns:c='urn:c' xmlns:mc='") + kMC + "'" +
           rootAttributes + ">" + content + "</a:root>";
}

// Attribute order must not change the outcome: b:x ahead of mc:Ignorable='b' is refused at first,
// tested again once the list is known, and dropped. With mc:Ignorable='c' the second test fails
// with 1018. As this happens before the root's start is reported, the trace is empty. Prefixes
// count where they are declared: b means urn:c inside the first child, so c:z is ignored there,
// but urn:b in the second child, where c:z fails.
TEST_F(ParserTest, DocumentsGiveTheirTracesAndErrors) {
    // The understood list of the compatibility cases. Elements and attributes in urn:b or urn:c
    // must then be declared ignorable, or the parse ends with 1018 and the URI.
    const std::string ab = "urn:a";
    // For 1019 the parameters are stream name, line, column and the message. Lines count from 1
    // and columns from 0: in the malformed case the second line has two spaces, ">" at 2,
    // "<a:leaf>" at 3 to 10 and "</" at 11, so the mismatched name stands at column 13. A "|" in a
    // URI is refused because it separates URI and local name in the joined names.
    const struct Case {
        const char* what;
        std::string xml;
        std::string understood;
        std::string trace;
        int code;
        std::vector<std::string> parameters;
    } cases[] = {
        {"registered elements with attributes and text", "<a:root xmlns:a='urn:a' x='1' a:y='2'>hi<a:leaf/></a:root>",
         "", "DS(urn:a|root x=1 {urn:a}y=2)S(root x=1 {urn:a}y=2)DC(hi)C(root:hi)DS(urn:a|leaf)S(leaf)DE(leaf)E(leaf)DE(root)E(root)", 0, {}},
        {"a negative start result skips the content and the end",
         "<a:root xmlns:a='urn:a'><a:skip><a:leaf/></a:skip><a:leaf/></a:root>", "",
         "DS(urn:a|root)S(root)DS(urn:a|skip)S(skip)DS(urn:a|leaf)S(leaf)DE(leaf)E(leaf)DE(root)E(root)", 0, {}},
        {"text inside a skipped element reaches the current element",
         "<a:root xmlns:a='urn:a'><a:skip>in</a:skip></a:root>", "",
         "DS(urn:a|root)S(root)DS(urn:a|skip)S(skip)DC(in)C(skip:in)DE(root)E(root)", 0, {}},
        {"a namespace URI holding the separator is refused", "<p:leaf xmlns:p='urn:x|y'/>", "", "", 1019,
         {"doc.xml", "1", "0", "syntax error"}},
        {"a default namespace holding the separator is refused", "<leaf xmlns='urn:a|leaf'/>", "", "", 1019,
         {"doc.xml", "1", "0", "syntax error"}},
        {"an entry with only an end handler", "<a:root xmlns:a='urn:a'><a:endonly/></a:root>", "",
         "DS(urn:a|root)S(root)DS(urn:a|endonly)DE(endonly)E(endonly)DE(root)E(root)", 0, {}},
        {"a namespace declared ignorable skips its elements and drops its attributes",
         mcDoc(" mc:Ignorable='b' b:x='1' a:y='2'", "<b:any><a:leaf/></b:any><a:leaf/>"), ab,
         "S(root {urn:a}y=2)S(leaf)E(leaf)E(root)", 0, {}},
        {"PreserveAttributes keeps a named attribute of an ignorable namespace",
         mcDoc(" mc:Ignorable='b' mc:PreserveAttributes='b:x' b:x='1' b:z='3'", ""), ab,
         "S(root {urn:b}x=1!)E(root)", 0, {}},
        {"PreserveAttributes with * keeps them all",
         mcDoc(" mc:Ignorable='b' mc:PreserveAttributes='b:*' b:x='1' b:z='3'", ""), ab,
         "S(root {urn:b}x=1! {urn:b}z=3!)E(root)", 0, {}},
        {"an attribute before the Ignorable that covers it is tested again and passes",
         mcDoc(" b:x='1' mc:Ignorable='b'", ""), ab, "S(root)E(root)", 0, {}},
        {"an attribute before an Ignorable that does not cover it fails the test again",
         mcDoc(" b:x='1' mc:Ignorable='c'", ""), ab, "", 1018, {"urn:b"}},
        {"an attribute right after Ignorable that does not cover it", mcDoc(" mc:Ignorable='c' b:x='1'", ""), ab,
         "", 1018, {"urn:b"}},
        {"ProcessContent unwraps the elements of an ignorable namespace",
         mcDoc(" mc:Ignorable='b' mc:ProcessContent='b:wrap'", "<b:wrap><a:leaf/></b:wrap><b:other><a:leaf/></b:other>"),
         ab, "S(root)S(leaf)E(leaf)E(root)", 0, {}},
        {"ProcessContent with * unwraps every element of the namespace",
         mcDoc(" mc:Ignorable='b' mc:ProcessContent='b:*'", "<b:one><b:two><a:leaf/></b:two></b:one>"), ab,
         "S(root)S(leaf)E(leaf)E(root)", 0, {}},
        {"xml:space on an unwrapped element", mcDoc(" mc:Ignorable='b' mc:ProcessContent='b:*'", "<b:wrap xml:space='preserve'/>"),
         ab, "S(root)", 1008, {"space", "wrap"}},
        {"xml:lang on an unwrapped element", mcDoc(" mc:Ignorable='b' mc:ProcessContent='b:*'", "<b:wrap xml:lang='en'/>"),
         ab, "S(root)", 1008, {"lang", "wrap"}},
        {"a redeclared prefix resolves to the child's URI inside the child only",
         mcDoc("", "<a:child xmlns:b='urn:c' mc:Ignorable='b'><c:z/></a:child><a:child mc:Ignorable='b'><c:z/></a:child>"),
         ab, "S(root)S(child)E(child)S(child)", 1018, {"urn:c"}},
        {"MustUnderstand of an understood namespace", mcDoc(" mc:MustUnderstand='a'", ""), ab, "S(root)E(root)", 0, {}},
        {"MustUnderstand of another namespace", mcDoc(" mc:MustUnderstand='b'", ""), ab, "", 1018, {"urn:b"}},
        {"Requires is an ordinary attribute", mcDoc(" mc:Requires='a'", ""), "",
         std::string("DS(urn:a|root {") + kMC + "}Requires=a)S(root {" + kMC + "}Requires=a)DE(root)E(root)", 0, {}},
        {"an element outside the understood namespaces", "<a:root xmlns:a='urn:a'><b:x xmlns:b='urn:b'/></a:root>", ab,
         "S(root)", 1018, {"urn:b"}},
        {"an element without a namespace while an understood list is set", "<root/>", ab, "", 1018, {}},
        {"a compatibility attribute that is not one of the known", mcDoc(" mc:Unknown='x'", ""), ab, "", 1008,
         {"Unknown", "root"}},
        {"an unprefixed compatibility attribute on a compatibility element",
         std::string("<mc:AlternateContent xmlns:mc='") + kMC + "' Ignorable='b'/>", "", "", 1025,
         {"AlternateContent", "Ignorable"}},
        {"an undeclared prefix", mcDoc(" mc:Ignorable='zz'", ""), ab, "", 1024, {"zz"}},
        {"an empty prefix token", mcDoc(" mc:Ignorable=':b'", ""), ab, "", 2, {}},
        {"a ProcessContent item without ':'", mcDoc(" mc:Ignorable='b' mc:ProcessContent='b'", ""), ab, "", 2, {}},
        {"a ProcessContent item without a name", mcDoc(" mc:Ignorable='b' mc:ProcessContent='b:'", ""), ab, "", 2, {}},
        {"PreserveElements of a namespace not declared ignorable",
         mcDoc(" mc:Ignorable='b' mc:PreserveElements='c:x'", ""), ab, "", 1038, {"urn:c"}},
        {"PreserveAttributes of a namespace not declared ignorable", mcDoc(" mc:PreserveAttributes='c:x'", ""), ab, "",
         1038, {"urn:c"}},
        {"ProcessContent of a namespace not declared ignorable", mcDoc(" mc:Ignorable='b' mc:ProcessContent='c:x'", ""), ab,
         "", 1042, {"urn:c"}},
        {"ProcessContent of a declared namespace without an understood list",
         mcDoc(" mc:Ignorable='b' mc:ProcessContent='b:x'", ""), "", "DS(urn:a|root)S(root)DE(root)E(root)", 0, {}},
        {"a direct child outside the validation scope", "<a:valid xmlns:a='urn:a'><a:leaf/><a:other/></a:valid>", "",
         "DS(urn:a|valid)S(valid)DS(urn:a|leaf)S(leaf)DE(leaf)E(leaf)", 1022, {"valid", "other"}},
        {"AlternateContent passes validation",
         std::string("<a:valid xmlns:a='urn:a' xmlns:mc='") + kMC + "'><mc:AlternateContent/><a:leaf/></a:valid>", "",
         std::string("DS(urn:a|valid)S(valid)DS(") + kMC + "|AlternateContent)DE(AlternateContent)DS(urn:a|leaf)S(leaf)DE(leaf)E(leaf)DE(valid)E(valid)", 0, {}},
        {"a grandchild is not tested against the scope", "<a:valid xmlns:a='urn:a'><a:leaf><a:other/></a:leaf></a:valid>", "",
         "DS(urn:a|valid)S(valid)DS(urn:a|leaf)S(leaf)DS(urn:a|other)S(other)DE(other)E(other)DE(leaf)E(leaf)DE(valid)E(valid)", 0, {}},
        {"a required child missing at the parent's end", "<a:seq xmlns:a='urn:a'><a:leaf/></a:seq>", "",
         "DS(urn:a|seq)S(seq)DS(urn:a|leaf)S(leaf)DE(leaf)E(leaf)", 1020, {"seq", "other"}},
        {"a DOCTYPE before the root", "<!DOCTYPE r [<!ENTITY e 'x'>]><a:root xmlns:a='urn:a'>&e;</a:root>", "", "", 1006, {}},
        {"a DOCTYPE without a subset", "<?xml version='1.0'?><!DOCTYPE r SYSTEM 'http://example.invalid/r.dtd'><r/>", "", "",
         1006, {}},
        {"malformed XML", "<a:root xmlns:a='urn:a'\n  ><a:leaf></a:root>", "",
         "DS(urn:a|root)S(root)DS(urn:a|leaf)S(leaf)", 1019, {"doc.xml", "2", "13", "mismatched tag"}},
        {"white space only", "  \n ", "", "", 1019, {"doc.xml", "2", "1", "no element found"}},
        {"an empty stream", "", "", "", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The default callbacks are on only for cases without an understood list, which keeps the
        // traces of the compatibility cases down to S and E events.
        const Outcome o = parse(c.xml, c.understood, c.understood.empty());
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.parameters, c.parameters);
        EXPECT_EQ(o.trace, c.trace);
    }
    // The cases that fail with 1022 and 1020 stop inside a validated element. The reset at the
    // start of the following parse has to free such validators, and the last cases push none, so
    // the count must be 0 here.
    EXPECT_EQ(CountingValidation::live, 0);
}

TEST_F(ParserTest, UnhandledElementsWithAndWithoutDefaultCallbacks) {
    const std::string xml = "<a:root xmlns:a='urn:a' xmlns:h='urn:h'><h:x><a:leaf/></h:x><a:leaf/></a:root>";
    // No default start: the element of a namespace without its entry is skipped with its content.
    EXPECT_EQ(parse(xml, "", false).trace, "S(root)S(leaf)E(leaf)E(root)");
    // With one it sees the element once, with the notify-all flag set or not.
    EXPECT_EQ(parse(xml, "", true, true).trace,
              "DS(urn:a|root)S(root)DS(urn:h|x)DS(urn:a|leaf)S(leaf)DE(leaf)E(leaf)DE(x)DS(urn:a|leaf)S(leaf)"
              "DE(leaf)E(leaf)DE(root)E(root)");
    // Without notify-all, elements that have handlers go to those alone, and the default pair
    // reports just h:x, the one element that has none.
    EXPECT_EQ(parse(xml, "", true, false).trace, "S(root)DS(urn:h|x)S(leaf)E(leaf)DE(x)S(leaf)E(leaf)E(root)");
}

TEST_F(ParserTest, NamespaceDeclarationsReachTheCallbackOnlyWithNotifyAll) {
    // Set outside parse(), which begins with a reset, so the callback has to survive that reset to
    // be called at all.
    m_parser.namespaceDeclaration = &onNamespace;
    // A start tag's declarations are reported before its element, so both NS events precede
    // S(root). The xmlns='' on x takes the default namespace away and gives no event.
    const std::string xml = "<a:root xmlns:a='urn:a' xmlns='urn:d'><x xmlns=''/></a:root>";
    EXPECT_EQ(parse(xml, "", false, true).trace, "NS(a=urn:a)NS(-=urn:d)S(root)E(root)");
    EXPECT_EQ(parse(xml, "", false, false).trace, "S(root)E(root)");
}

TEST_F(ParserTest, OneDocumentInThreeStreams) {
    m_parser.reset();
    m_trace.events.clear();
    // The cut falls inside the name "a:leaf", so the parser has to carry the half-read tag over to
    // the next stream; flag 0 says that more follows.
    m_parser.parse_stream(stream("<a:root xmlns:a='urn:a'><a:le"), sysStr("s1"), 0);
    m_parser.parse_stream(stream("af/><a:leaf"), sysStr("s2"), 0);
    // The second leaf is still missing here, as its tag is not closed until the third stream.
    EXPECT_EQ(m_trace.events, "S(root)S(leaf)E(leaf)");
    m_parser.parse_stream(stream("/></a:root>"), sysStr("s3"), 1);
    EXPECT_EQ(m_trace.events, "S(root)S(leaf)E(leaf)S(leaf)E(leaf)E(root)");
    // The document is complete only with the final flag: an empty last stream ends it too.
    m_parser.reset();
    m_trace.events.clear();
    m_parser.parse_stream(stream("<a:root xmlns:a='urn:a'>"), sysStr("s1"), 0);
    // The root is still open when the final flag arrives, hence the error. An empty stream given
    // to a freshly reset parser raises none, as the case table shows.
    EXPECT_EQ(errorOf([&] { m_parser.parse_stream(stream(""), sysStr("s2"), 1); }), KPL_ERR_XML_PARSER);
}

TEST_F(ParserTest, AHandlerErrorComesOutUnchangedAndTheParserWorksAfterReset) {
    // The second round repeats the failing document on the same parser, to show that a reset after
    // an error restores it fully.
    for (int round = 0; round < 2; ++round) {
        m_parser.reset();
        m_trace.events.clear();
        try {
            // The validator pushed by "seq" is left open by the error.
            m_parser.parse_stream(stream("<a:seq xmlns:a='urn:a'><a:leaf><a:boom/></a:leaf></a:seq>"), sysStr("d"), 1);
            ADD_FAILURE() << "no error";
        } catch (const IKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), 1234);
            EXPECT_STREQ(e.getPlace(), "test\\handler");
            EXPECT_EQ(e.getLine(), 42);
            EXPECT_EQ(utf8(e.getParameter(0)), "raised by a handler");
        }
        // The parser still owns the validator that "seq" pushed. In the second round a count of 2
        // would mean that the reset had not freed the first one.
        EXPECT_EQ(CountingValidation::live, 1);
    }
    m_parser.reset();
    EXPECT_EQ(CountingValidation::live, 0);
    EXPECT_EQ(parse("<a:root xmlns:a='urn:a'><a:leaf/></a:root>", "", false).trace, "S(root)S(leaf)E(leaf)E(root)");
    // The destructor deletes the validators an aborted parse left open.
    {
        // This parser is never reset, so only its destructor can free the open validator: the
        // count is 1 inside the block and 0 after it.
        KplXMLParser parser;
        Trace trace;
        parser.dispatch = &m_table;
        parser.owner = &trace;
        EXPECT_EQ(errorOf([&] { parser.parse_stream(stream("<a:seq xmlns:a='urn:a'><a:leaf><a:boom/></a:leaf></a:seq>"), sysStr("d"), 1); }),
                  1234);
        EXPECT_EQ(CountingValidation::live, 1);
    }
    EXPECT_EQ(CountingValidation::live, 0);
}

TEST_F(ParserTest, MissingTableAndReadErrors) {
    m_parser.dispatch = nullptr;
    // Without a dispatch table the parse is refused with an error code. The table is put back
    // afterwards because the rest of the test uses the same parser.
    EXPECT_EQ(parse("<r/>").code, KPL_ERR_UNDEFINED);
    m_parser.dispatch = &m_table;
    std::string warned;
    setWarningCallback(
        [](void* user, const char* function, const char* message) {
            *static_cast<std::string*>(user) = std::string(function) + ": " + message;
            return 0;
        },
        &warned);
    // The callback delivers no bytes and a negative result, which must come out as a read error
    // and not as the end of the document.
    shared_ptr<IInputStream> failing = IInputStream::createFromUserStream(
        m_factory.get(), [](void*, void*, uint32_t, uint32_t* produced, bool*) {
            *produced = 0;
            return -1;
        },
        nullptr);
    failing->open();
    m_parser.reset();
    EXPECT_EQ(errorOf([&] { m_parser.parse_stream(failing, sysStr("f"), 1); }), KPL_ERR_READ);
    // The registered pointer leads to the local string warned, so the callback has to be removed
    // before the test returns.
    setWarningCallback(nullptr, nullptr);
    EXPECT_EQ(warned, "KPL::KplXMLParser::parse_stream: xps_in: error reading xps stream!");
}

TEST_F(ParserTest, EntitiesAreNeverExpanded) {
    // An entity declaration arrives only inside a DOCTYPE, which stops the parse first.
    std::string laughs = "<?xml version='1.0'?><!DOCTYPE l [<!ENTITY a 'aaaaaaaaaa'>";
    // Each entity holds the one before it twice: b is "&a;&a;" and so on up to j. Expanded, &j;
    // would be 512 copies of ten characters, 5120 in all, and the size doubles with each further
    // level.
    for (int i = 0; i < 9; ++i)
        laughs += "<!ENTITY " + std::string(1, char('b' + i)) + " '&" + char('a' + i) + ";&" + char('a' + i) + ";'>";
    laughs += "]><l>&j;</l>";
    const Outcome o = parse(laughs);
    EXPECT_EQ(o.code, KPL_ERR_DTD_CONTENT);
    // The empty trace shows that the parse stopped at the DOCTYPE, before the root element and its
    // reference to j.
    EXPECT_EQ(o.trace, "");
    // Without a DOCTYPE the entity has no declaration, so the reference itself is a parse error
    // and no text is put in its place.
    EXPECT_EQ(parse("<r>&undefined;</r>").code, KPL_ERR_XML_PARSER);
}

}  // namespace
}  // namespace KPL
