// The part parsing entry, piece names, part-name resolution and the child validators.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kplerror.h"
#include "roottest.h"
#include "xpsparts.h"

namespace TulnOrvo::test {

namespace {

using KPL::CKplNameData;
using KPL::CKplNameTable;

// A memory stream that counts its opens and closes.
struct Counts {
    int opens = 0;
    int closes = 0;
};

class CCountingStream : public KPL::IInputStream {
public:
    // The counts are borrowed, not owned: the object behind the pointer has to outlive the stream.
    // Several streams may share one object, and the totals then run across all of them.
    CCountingStream(std::string data, Counts* counts) : m_data(std::move(data)), m_counts(counts) {}
    KPL::CClassID getClassID() const override { return KPL::CClassID(7, 7, 7, 7); }
    bool init(const KPL::CClassParams&) override { return false; }
    bool clone(KPL::shared_ptr<KPL::IKPLObject>&, KPL::IKPLClassFactory*) const override { return false; }
    // Counts each call, even on a stream already open, and rewinds, so a reopened stream is read
    // again from its first byte.
    void open() override {
        ++m_counts->opens;
        m_open = true;
        m_pos = 0;
    }
    void close() override {
        // Only a close that ends an open state counts. A redundant close therefore can't hide a
        // missing one when the tests compare opens with closes.
        if (m_open) ++m_counts->closes;
        m_open = false;
    }
    bool isOpen() const override { return m_open; }
    int64_t getPos() const override { return int64_t(m_pos); }
    int32_t read(void* buffer, uint32_t length) override {
        // Clamped to what is left, so m_pos never passes the size and the subtraction can't wrap.
        // With 5 bytes of data and a length of 4, successive reads return 4, 1 and then 0.
        const size_t n = std::min<size_t>(length, m_data.size() - m_pos);
        std::memcpy(buffer, m_data.data() + m_pos, n);
        m_pos += n;
        return int32_t(n);
    }
    bool atEnd() override { return m_pos >= m_data.size(); }

private:
    std::string m_data;
    Counts* m_counts;
    size_t m_pos = 0;
    bool m_open = false;
};

// Counts the elements named "e" that end, and records the handler context at each start.
struct Recorder {
    // Goes up for r as well as e, because the fixture registers the same two handlers for both
    // names.
    int ends = 0;
    int starts = 0;
};

// The cast relies on the caller having passed a Recorder as the user data of parseXPSPart.
// Returning 0 lets the parse go on into the element's children.
int32_t onStart(KPL::KplXMLParser* parser, CKplNameData*, CKplNameData*, const KPL::KplXMLAttributeList&) {
    ++static_cast<Recorder*>(KPL::CXPSPartParser::contextOf(parser).userData)->starts;
    return 0;
}
void onEnd(KPL::KplXMLParser* parser, CKplNameData*, CKplNameData*) {
    ++static_cast<Recorder*>(KPL::CXPSPartParser::contextOf(parser).userData)->ends;
}

class XPSPartsTest : public RootTest {
protected:
    XPSPartsTest() {
        // Static storage zeroes the array and nothing fills the third entry, so the table ends in
        // an empty one. It also outlives each fixture whose parser refers to it; the constructor
        // just writes the first two entries again.
        static KPL::KplElmFunc entries[3];
        entries[0] = {CKplNameTable::internName("r"), &onStart, &onEnd, nullptr};
        entries[1] = {CKplNameTable::internName("e"), &onStart, &onEnd, nullptr};
        parser.handlers.addNamespace(CKplNameTable::internName("urn:t"), entries);
        parser.dispatch = &parser.handlers;
    }
    // Each call wraps the data in a new stream, while all streams of one test report to the same
    // counts.
    KPL::shared_ptr<KPL::IXPSPart> part(const std::string& entry, const std::string& data) {
        return KPL::makeObject<KPL::CXPSPart>(entry, KPL::makeObject<CCountingStream>(data, &counts));
    }
    // Keeps its document state from one parseXPSPart call to the next within a test. That is what
    // lets pieces continue each other, and why some tests reset it between documents.
    KPL::CXPSPartParser parser;
    Counts counts;
    Recorder recorder;
    KPL::CUri base{KPL::sysStr("/Documents/1/Doc.fdoc")};
};

}  // namespace

TEST_F(XPSPartsTest, PieceNames) {
    struct Case {
        const char* entry;
        const char* name;
        // The kind is 0 for a piece with more to follow, 1 for the last piece and 2 for a whole
        // part. A whole part has number 0.
        int32_t number, kind;
    };
    // A suffix counts only if it is complete and well formed; otherwise the entry is a whole part
    // under its full name. Letter case in the suffix is ignored. 99999999999 has digits only but
    // exceeds the int32_t maximum of 2147483647, so that entry is a whole part too.
    for (const Case& c : std::vector<Case>{{"Pages/1.fpage", "Pages/1.fpage", 0, 2},
                                           {"Pages/1.fpage/[0].piece", "Pages/1.fpage", 0, 0},
                                           {"Pages/1.fpage/[12].last.piece", "Pages/1.fpage", 12, 1},
                                           {"Pages/1.fpage/[3].LAST.Piece", "Pages/1.fpage", 3, 1},
                                           {"Pages/1.fpage/[].piece", "Pages/1.fpage/[].piece", 0, 2},
                                           {"Pages/1.fpage/[1x].piece", "Pages/1.fpage/[1x].piece", 0, 2},
                                           {"Pages/1.fpage/[99999999999].piece", "Pages/1.fpage/[99999999999].piece", 0, 2},
                                           {"a/[1].pieces", "a/[1].pieces", 0, 2}}) {
        SCOPED_TRACE(c.entry);
        auto p = part(c.entry, "");
        // No case expects -1, so an output that getPieceInfo leaves unset fails the checks.
        int32_t number = -1, kind = -1;
        p->getPieceInfo(number, kind);
        EXPECT_STREQ(p->getName(), c.name);
        EXPECT_EQ(number, c.number);
        EXPECT_EQ(kind, c.kind);
    }
}

TEST_F(XPSPartsTest, AnEmptyPartParsesNothingAndLeavesTheDocumentOpen) {
    // The entries cover kinds 2, 0 and 1 in turn, on one parser with no reset between them.
    for (const char* entry : {"x.xml", "x.xml/[0].piece", "x.xml/[0].last.piece"}) {
        EXPECT_TRUE(KPL::parseXPSPart(&parser, part(entry, ""), base, &recorder, nullptr)) << entry;
        EXPECT_EQ(recorder.starts, 0);
    }
    // The document was not finished: markup still continues it.
    EXPECT_TRUE(KPL::parseXPSPart(&parser, part("x.xml", "<r xmlns='urn:t'><e/></r>"), base, &recorder, nullptr));
    // One start for r and one for e; the empty parts before them added none.
    EXPECT_EQ(recorder.starts, 2);
    EXPECT_EQ(counts.opens, counts.closes);
}

TEST_F(XPSPartsTest, ATruncatedWholePartIs1019WithItsNameAndItsStreamIsClosed) {
    std::string description;
    // The parse reports its failure by raising an error, which errorCodeOf turns into a code and a
    // description.
    EXPECT_EQ(errorCodeOf([&] { KPL::parseXPSPart(&parser, part("Pages/9.fpage", "<r xmlns='urn:t'><e>"), base, &recorder, nullptr); },
                          &description),
              KPL::KPL_ERR_XML_PARSER);
    EXPECT_NE(description.find("Pages/9.fpage"), std::string::npos) << description;
    EXPECT_EQ(counts.opens, 1);
    // The close has to happen on the error path as well, since the parse never returns normally
    // here.
    EXPECT_EQ(counts.closes, 1);
    // After a reset the parser reads a new document from its start.
    KPL::resetXPSPartParser(&parser);
    EXPECT_TRUE(KPL::parseXPSPart(&parser, part("y.xml", "<r xmlns='urn:t'/>"), base, &recorder, nullptr));
    // The truncated document started r and e but ended neither, so the one end counted comes from
    // the new root.
    EXPECT_EQ(recorder.ends, 1);
}

TEST_F(XPSPartsTest, ThreeInterleavedPiecesAreOneDocument) {
    const std::string markup = "<r xmlns='urn:t'><e>text</e><e/></r>";
    // The cuts at offsets 12 and 21 fall inside tokens. The first piece is <r xmlns='ur, the
    // second n:t'><e>t and the third ext</e><e/></r>, so the parser must carry an unfinished
    // attribute value and unfinished text over to the next piece.
    const std::vector<std::pair<std::string, std::string>> pieces = {
        {"p.fpage/[0].piece", markup.substr(0, 12)}, {"p.fpage/[1].piece", markup.substr(12, 9)},
        {"p.fpage/[2].last.piece", markup.substr(21)}};
    for (size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_TRUE(KPL::parseXPSPart(&parser, part(pieces[i].first, pieces[i].second), base, &recorder, nullptr));
        // The root opened in the first piece ends only with the last.
        EXPECT_EQ(recorder.ends, i + 1 < pieces.size() ? 0 : 3) << i;
    }
    EXPECT_EQ(recorder.starts, 3);
    EXPECT_EQ(counts.opens, 3);
    EXPECT_EQ(counts.closes, 3);
    // A piece that stops inside an element is no error either.
    KPL::resetXPSPartParser(&parser);
    // The same markup raises an error as a whole part. Here the entry name gives kind 0, so the
    // open elements may still be closed by a later piece.
    EXPECT_TRUE(KPL::parseXPSPart(&parser, part("q/[0].piece", "<r xmlns='urn:t'><e>"), base, &recorder, nullptr));
}

TEST_F(XPSPartsTest, APartWithoutStreamIsNotParsedButSetsTheContext) {
    class CNoStream : public KPL::IXPSPart {
    public:
        KPL::shared_ptr<KPL::IInputStream> getStream() override { return nullptr; }
        // Kind 2 presents it as a whole part, so the missing stream is the only unusual thing
        // about it.
        void getPieceInfo(int32_t& n, int32_t& k) override { n = 0, k = 2; }
        const char* getName() override { return "none"; }
    };
    KPL::XPSJobNode node(KPL::XPSJobNode::eDocument);
    // A missing stream gives a false result, not a raised error.
    EXPECT_FALSE(KPL::parseXPSPart(&parser, KPL::makeObject<CNoStream>(), base, &recorder, &node));
    // The context holds the addresses of the recorder and the node, so both must stay alive for as
    // long as handlers may use them.
    EXPECT_EQ(parser.context.userData, &recorder);
    EXPECT_EQ(parser.context.jobNode, &node);
    EXPECT_EQ(parser.context.parser, &parser);
    EXPECT_EQ(parser.context.baseUri.getText(), base.getText());
    EXPECT_EQ(parser.owner, &parser.context);
}

TEST_F(XPSPartsTest, PartNamesResolveAgainstTheirPart) {
    struct Case {
        const char* reference;
        const char* resolved;  // null: refused
    };
    // A relative reference replaces the last segment of the base: Doc.fdoc gives way to
    // Pages/1.fpage below /Documents/1/. A leading ../ also drops the 1. An escaped space stays
    // escaped, while a raw one is refused, as are a scheme, a host, an empty reference and a
    // trailing slash.
    for (const Case& c : std::vector<Case>{{"Pages/1.fpage", "/Documents/1/Pages/1.fpage"},
                                           {"../2/Doc.fdoc", "/Documents/2/Doc.fdoc"},
                                           {"/Fonts/a.odttf", "/Fonts/a.odttf"},
                                           {"Pages/Page%201.fpage", "/Documents/1/Pages/Page%201.fpage"},
                                           {"http://example.invalid/x", nullptr},
                                           {"//host/x", nullptr},
                                           {"", nullptr},
                                           {"Pages/", nullptr},
                                           {"a b", nullptr}}) {
        SCOPED_TRACE(c.reference);
        std::string out;
        const bool ok = KPL::resolveXPSPartName(c.reference, base, out);
        EXPECT_EQ(ok, c.resolved != nullptr);
        // Comparing a std::string with a null pointer is undefined, so refused cases stop at the
        // check of the result.
        if (c.resolved && ok) {
            EXPECT_EQ(out, c.resolved);
        }
    }
}

TEST_F(XPSPartsTest, ChildValidators) {
    CKplNameData* parent = CKplNameTable::internName("P");
    CKplNameData* a = CKplNameTable::internName("A");
    CKplNameData* b = CKplNameTable::internName("B");
    CKplNameData* choice = KPL::xmlName(KPL::EXmlName::Choice);
    CKplNameData* fallback = KPL::xmlName(KPL::EXmlName::Fallback);
    // Children fed in order, then the parent's end: the error code (0 none).
    auto run = [](KPL::CChildValidation& v, std::vector<CKplNameData*> children) {
        // The first error ends the run: if checkChild raises one, neither the remaining children
        // nor checkComplete are reached.
        return errorCodeOf([&] {
            int32_t i = 0;
            for (CKplNameData* c : children) v.checkChild(i++, c);
            v.checkComplete();
        });
    };
    struct Case {
        const char* what;
        // A factory, because validators keep state between calls and each case needs a new one.
        // The lambdas capture the local names by reference, so they may run only within this test.
        std::function<std::unique_ptr<KPL::CChildValidation>()> make;
        std::vector<CKplNameData*> children;
        // In this table 1020 means a required child is missing, 1021 one too many, 1022 a child
        // that isn't allowed, and 1026 a choice after the fallback.
        int code;
    };
    // The group validator is built with a yet accepts b, so it is satisfied by a child other than
    // the name it was given. Gradient stops need at least two children, and a fallback needs a
    // choice before it.
    const std::vector<Case> cases = {
        {"zero or more, none", [&] { return std::make_unique<KPL::CZeroOrMoreValidation>(parent); }, {}, 0},
        {"zero or more, three", [&] { return std::make_unique<KPL::CZeroOrMoreValidation>(parent); }, {a, a, a}, 0},
        {"zero or one, one", [&] { return std::make_unique<KPL::CZeroOrOneValidation>(parent); }, {a}, 0},
        {"zero or one, two", [&] { return std::make_unique<KPL::CZeroOrOneValidation>(parent); }, {a, a}, 1021},
        {"one, none", [&] { return std::make_unique<KPL::COneValidation>(parent, a); }, {}, 1020},
        {"one, two", [&] { return std::make_unique<KPL::COneValidation>(parent, a); }, {a, a}, 1021},
        {"one or more, none", [&] { return std::make_unique<KPL::COneOrMoreValidation>(parent, a); }, {}, 1020},
        {"one or more, two", [&] { return std::make_unique<KPL::COneOrMoreValidation>(parent, a); }, {a, a}, 0},
        {"group, one of its names", [&] { return std::make_unique<KPL::CGroupOneOrMoreValidation>(parent, a); }, {b}, 0},
        {"group, none", [&] { return std::make_unique<KPL::CGroupOneOrMoreValidation>(parent, a); }, {}, 1020},
        {"stops, one", [&] { return std::make_unique<KPL::CGradientStopsValidation>(parent, a); }, {a}, 1020},
        {"stops, two", [&] { return std::make_unique<KPL::CGradientStopsValidation>(parent, a); }, {a, a}, 0},
        {"choice then fallback",
         [&] { return std::make_unique<KPL::CChoiceFallbackValidation>(parent, choice, fallback); },
         {choice, choice, fallback}, 0},
        {"fallback then choice",
         [&] { return std::make_unique<KPL::CChoiceFallbackValidation>(parent, choice, fallback); },
         {choice, fallback, choice}, 1026},
        {"two fallbacks",
         [&] { return std::make_unique<KPL::CChoiceFallbackValidation>(parent, choice, fallback); },
         {choice, fallback, fallback}, 1021},
        {"fallback alone",
         [&] { return std::make_unique<KPL::CChoiceFallbackValidation>(parent, choice, fallback); }, {fallback}, 1020},
        {"another child among the alternatives",
         [&] { return std::make_unique<KPL::CChoiceFallbackValidation>(parent, choice, fallback); }, {choice, a}, 1022},
        {"zero, none", [&] { return std::make_unique<KPL::CZeroValidation>(parent); }, {}, 0},
        {"zero, one", [&] { return std::make_unique<KPL::CZeroValidation>(parent); }, {a}, 1022},
    };
    for (const Case& c : cases) {
        auto v = c.make();
        EXPECT_EQ(run(*v, c.children), c.code) << c.what;
    }
    // A group's validator is asked once per entry at the end, and reports once.
    KPL::CGroupOneOrMoreValidation group(parent, a);
    EXPECT_EQ(errorCodeOf([&] { group.checkComplete(); }), 1020);
    // Gives 0 only because the call before it has already reported the missing child; the order of
    // these two checks matters.
    EXPECT_EQ(errorCodeOf([&] { group.checkComplete(); }), 0);
}

}  // namespace TulnOrvo::test
