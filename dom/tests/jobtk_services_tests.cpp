// Whole-ticket services: Print Schema markup read into tickets (and what
// hostile markup gets), option strings as pipeline parameters, look-ups
// with inheritance from the owners above, merged content, copies of one
// namespace's nodes and of whole tickets, and the node look-ups.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "domclassids.h"
#include "domjobtk.h"
#include "dompage.h"
#include "domstructure.h"
#include "domtesthelpers.h"
#include "kplstreamclasses.h"

#include <unistd.h>

namespace KPL::test {
namespace {

// Kept as std::string because ticket() joins them into markup with +. The look-ups take them as
// string views, which stay valid since these objects last for the whole run.
const std::string kPsf(DOMNames::PrintSchemaFrameworkURI);
const std::string kPsk(DOMNames::PrintSchemaKeywordsURI);
const std::string kPipe(DOMNames::PipelineURI);

// Turns the library's string into UTF-8 so that expectations can be compared with plain narrow
// literals, and so that a failed one prints readable text.
std::string text(const KPLString& s) { return std::string(toUTF8SysString(s)); }

// A random-access stream that claims a length and counts its reads.
class CClaimingStream : public IRAInputStream {
public:
    // The claimed length is the one thing a test varies. It is not checked here, so a negative
    // length or one beyond 32 bits reaches the loader as given.
    explicit CClaimingStream(int64_t length) : m_length(length) {}
    CClassID getClassID() const override { return CClassID(0x54455354, 9, 9, 9); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    void open() override { m_open = true; }
    void close() override { m_open = false; }
    bool isOpen() const override { return m_open; }
    int64_t getPos() const override { return 0; }
    // Delivers no bytes whatever length was claimed, and leaves the buffer alone. A loader that
    // believes getLength() therefore gets a short read, while one that refuses the length first
    // leaves the counter at 0.
    int32_t read(void*, uint32_t) override {
        ++reads;
        return 0;
    }
    bool atEnd() override { return true; }
    int64_t getLength() override { return m_length; }
    bool setPos(int64_t) override { return true; }
    // Public so that a test can tell a refusal made on the length alone from one made after trying
    // to read.
    int reads = 0;

private:
    int64_t m_length;
    bool m_open = false;
};

// Builds tickets in two ways, by parsing markup through read() and by direct calls through made(),
// and reads them back with parameterValue(), option() and count(). The tests compare those plain
// results, so most of them need not walk the tree themselves.
class TicketServicesTest : public DOMTest {
protected:
    // Done in the constructor so that the stream classes are registered with the factory before a
    // test body, or the constructor of a derived fixture, asks for a stream.
    TicketServicesTest() { registerStreamClasses(f()); }

    shared_ptr<IDOMJobTkContent> content() { return createInstance<IDOMJobTkContent>(f()); }
    // Without ok, a failed load is a test failure that prints the markup. With ok, the result is
    // only handed back and the caller must judge it. The content is returned in both cases, so a
    // test can look at what a failed load left behind.
    shared_ptr<IDOMJobTkContent> read(const std::string& markup, bool* ok = nullptr) {
        shared_ptr<IDOMJobTkContent> c = content();
        // The size is passed as int32_t, so the markup has to stay below 2 GiB. The string belongs
        // to the caller and outlives this statement, so the bytes remain valid for the whole load.
        const bool loaded = c->loadFromStream(dynamicCast<IRAInputStream>(
            IInputStream::createFromMemory(f(), markup.data(), int32_t(markup.size()), true, false)));
        if (ok) *ok = loaded;
        else EXPECT_TRUE(loaded) << markup;
        return c;
    }
    // Wraps the body in a root element that declares the four prefixes the tests write. The XML
    // declaration and its newline are exactly 22 characters, and callers that put a DOCTYPE in
    // front cut them off with substr(22). Changing this first line means changing those calls too.
    static std::string ticket(const std::string& body) {
        return "<?xml version=\"1.0\"?>\n<psf:PrintTicket xmlns:psf=\"" + kPsf + "\" xmlns:psk=\"" + kPsk +
               "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
               "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" version=\"1\">" +
               body + "</psf:PrintTicket>";
    }
    // Both arguments go in as they are, without escaping: the name carries its prefix and the
    // value is markup, normally a whole psf:Value element.
    static std::string parameter(const std::string& name, const std::string& value) {
        return "<psf:ParameterInit name=\"" + name + "\">" + value + "</psf:ParameterInit>";
    }
    // The value of a ParameterInit of the keywords namespace.
    static PValue parameterValue(const IDOMJobTkContent& c, std::u16string_view name, std::string_view uri = kPsk) {
        // A missing ParameterInit and one without a value both give a default PValue. A test that
        // must tell them apart has to ask findNodeByName() itself.
        shared_ptr<IDOMJobTkNode> n = c.findNodeByName(eJobTkParameterInit, name, uri);
        shared_ptr<IDOMJobTkValue> v = n ? n->getValue() : nullptr;
        return v ? v->getValue() : PValue();
    }
    // The Option of a Feature as "prefix:local", "" without one.
    static std::string option(const IDOMJobTkContent& c, std::u16string_view feature, std::string_view uri = kPsk) {
        // Looks at the first child only. The answer is "" when the Feature is missing, has no
        // child, or starts with a child that is not a ticket node, so tests add count() where the
        // difference matters.
        shared_ptr<IDOMJobTkNode> n = c.findNodeByName(eJobTkFeature, feature, uri);
        shared_ptr<IDOMJobTkNode> o = n ? objectCast<IDOMJobTkNode>(n->getFirstChild()) : nullptr;
        return o ? text(o->getNameString()) : "";
    }
    // Counts the descendants of one kind at any depth, without the node passed in. Children that
    // are not ticket nodes add nothing themselves but are still searched.
    static int count(const IDOMNode& node, int32_t kind) {
        int n = 0;
        for (IDOMNode* child : childrenOf(&node)) {
            auto t = dynamic_cast<IDOMJobTkNode*>(child);
            if (t && t->getNodeValue() == kind) ++n;
            n += count(*child, kind);
        }
        return n;
    }
    // The content may be null, which gives a ticket that exists but holds nothing. Several tests
    // depend on that case being different from having no ticket.
    shared_ptr<IDOMJobTk> newTicket(const shared_ptr<IDOMJobTkContent>& c) {
        shared_ptr<IDOMJobTk> t = createInstance<IDOMJobTk>(f(), DOMClassID::CDOMJobTk);
        t->setContent(c);
        return t;
    }
    // A content with the standard namespaces and the Features and ParameterInits given.
    shared_ptr<IDOMJobTkContent> made(const std::vector<std::pair<std::u16string, std::u16string>>& features,
                                      const std::vector<std::u16string>& parameters = {}, int32_t kind = 4) {
        shared_ptr<IDOMJobTkContent> c = content();
        // Has to come before the prefix look-up below, which relies on psk being declared. That
        // namespace object then qualifies the names of the Features, Options and ParameterInits
        // made here.
        c->addStandardNamespaces();
        shared_ptr<IKPLNamespace> psk = c->findNamespaceByPrefix("psk");
        for (const auto& [feature, opt] : features) c->setFeatureOption(psk, feature, CQName(psk, opt));
        // A ParameterInit gets its own name as a string value, so made({}, {u"Width"}) holds Width
        // with the value "Width". The node look-up test relies on this when it follows a
        // reference.
        for (const auto& p : parameters) c->setParameterInit(psk, p, PValue(KPLString(p)));
        // In the tree tests, tickets for the root and the sequence pass 1, the document's passes
        // 3, and the page's keeps the default 4. Keep to this when adding a level.
        c->setContentKind(kind);
        return c;
    }
};

// --- Reading Print Schema markup ---------------------------------------------------

TEST_F(TicketServicesTest, ValuesByTheirSchemaType) {
    // Only the column that matches the tag is compared; the others are ignored for that row. An
    // integer is read as far as its digits go, so " 42abc" gives 42 and "x12" gives 0. 99999999999
    // does not fit 32 bits and gives 0, not the largest int. A Value without a recognised type
    // stays a string.
    const struct {
        std::string value;
        PValue::Tag tag;
        int32_t integer;
        double decimal;
        std::u16string string;
    } cases[] = {
        {"<psf:Value xsi:type=\"xsd:integer\">3</psf:Value>", PValue::kInt, 3, 3, u""},
        {"<psf:Value xsi:type=\"xsd:string\">3</psf:Value>", PValue::kString, 0, 0, u"3"},
        {"<psf:Value xsi:type=\"xsd:decimal\">3</psf:Value>", PValue::kDouble, 3, 3.0, u""},
        {"<psf:Value>3</psf:Value>", PValue::kString, 0, 0, u"3"},
        {"<psf:Value xsi:type=\"xsd:integer\"> 42abc</psf:Value>", PValue::kInt, 42, 42, u""},
        {"<psf:Value xsi:type=\"xsd:integer\">x12</psf:Value>", PValue::kInt, 0, 0, u""},
        {"<psf:Value xsi:type=\"xsd:integer\">99999999999</psf:Value>", PValue::kInt, 0, 0, u""},
        {"<psf:Value xsi:type=\"xsd:decimal\">2.5e1</psf:Value>", PValue::kDouble, 0, 25.0, u""},
        {"<psf:Value xsi:type=\"xsd:decimal\">1,5</psf:Value>", PValue::kDouble, 0, 1.0, u""},  // no locale's comma
        {"<psf:Value xsi:type=\"xsd:string\">\xC3\xA9t\xC3\xA9</psf:Value>", PValue::kString, 0, 0, u"\u00E9t\u00E9"},
        // A type in another namespace or an attribute other than the first.
        {"<psf:Value type=\"xsd:integer\">3</psf:Value>", PValue::kString, 0, 0, u"3"},
        {"<psf:Value a=\"1\" xsi:type=\"xsd:integer\">3</psf:Value>", PValue::kString, 0, 0, u"3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // A fresh content is read for each row, so a value left by one row cannot satisfy the
        // next.
        shared_ptr<IDOMJobTkContent> t = read(ticket(parameter("psk:JobCopiesAllDocuments", c.value)));
        const PValue v = parameterValue(*t, u"JobCopiesAllDocuments");
        // The tag is checked first and on its own, because a text "3" and a number 3 would look
        // alike if only their printed forms were compared.
        EXPECT_EQ(v.getTag(), c.tag);
        if (c.tag == PValue::kInt) {
            EXPECT_EQ(v.getInt(), c.integer);
        }
        if (c.tag == PValue::kDouble) {
            EXPECT_EQ(v.getDouble(), c.decimal);
        }
        if (c.tag == PValue::kString) {
            EXPECT_EQ(v.getString(), kplStr(c.string));
        }
    }
}

TEST_F(TicketServicesTest, FeaturesOptionsAndScoredProperties) {
    // A Feature is recorded only once a usable Option arrives, which is why a nameless Option
    // leaves a count of 0. In the third case A opens and takes X. The element for B does not start
    // with its name, so A stays current and the Option Y replaces X: A ends with Y, B is absent,
    // and the count is 1.
    const struct {
        const char* name;
        std::string body;
        std::vector<std::pair<std::u16string, std::string>> options;  // Feature, Option ("" none)
        int features;
    } cases[] = {
        {"an Option before any Feature", "<psf:Option name=\"psk:ISOA4\"/>", {}, 0},
        {"a Feature and its Option",
         "<psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:ISOA4\"/></psf:Feature>",
         {{u"PageMediaSize", "psk:ISOA4"}}, 1},
        {"a Feature whose first attribute is not its name",
         "<psf:Feature name=\"psk:A\"><psf:Option name=\"psk:X\"/></psf:Feature>"
         "<psf:Feature other=\"1\" name=\"psk:B\"><psf:Option name=\"psk:Y\"/></psf:Feature>",
         {{u"A", "psk:Y"}, {u"B", ""}}, 1},
        {"an Option without a name", "<psf:Feature name=\"psk:A\"><psf:Option/></psf:Feature>", {{u"A", ""}}, 0},
        {"an Option with an empty local name",
         "<psf:Feature name=\"psk:A\"><psf:Option name=\"psk:\"/></psf:Feature>", {{u"A", ""}}, 0},
        {"elements of another namespace",
         "<x:Feature xmlns:x=\"urn:x\" name=\"psk:A\"><x:Option name=\"psk:X\"/></x:Feature>", {{u"A", ""}}, 0},
        {"two Features", "<psf:Feature name=\"psk:A\"><psf:Option name=\"psk:X\"/></psf:Feature>"
                         "<psf:Feature name=\"psk:B\"><psf:Option name=\"psk:Y\"/></psf:Feature>",
         {{u"A", "psk:X"}, {u"B", "psk:Y"}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMJobTkContent> t = read(ticket(c.body));
        for (const auto& [feature, opt] : c.options) EXPECT_EQ(option(*t, feature), opt) << text(kplStr(feature));
        // Needed beside the check above, because option() answers "" both for a Feature that is
        // absent and for one that has no Option.
        EXPECT_EQ(count(*t, eJobTkFeature), c.features);
    }
    // The value of a ScoredProperty is stored under its Feature's name.
    shared_ptr<IDOMJobTkContent> t = read(ticket(
        "<psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:ISOA4\">"
        "<psf:ScoredProperty name=\"psk:MediaSizeWidth\"><psf:Value xsi:type=\"xsd:integer\">210000</psf:Value>"
        "</psf:ScoredProperty><psf:ScoredProperty name=\"psk:MediaSizeHeight\">"
        "<psf:Value xsi:type=\"xsd:integer\">297000</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>"));
    EXPECT_EQ(option(*t, u"PageMediaSize"), "psk:ISOA4");
    // Both properties write to the same ParameterInit, PageMediaSize: the width puts 210000 there,
    // then the height replaces it with 297000. The next check confirms that nothing was stored
    // under the property's own name.
    EXPECT_EQ(parameterValue(*t, u"PageMediaSize").getInt(), 297000);  // the last Value wins
    EXPECT_FALSE(t->findNodeByName(eJobTkParameterInit, u"MediaSizeWidth", kPsk));
    EXPECT_EQ(t->getContentInteger(), 1);
    // The document's declarations, in order.
    std::vector<std::string> uris;
    shared_ptr<IKPLNamespace> ns;
    // The enumerator hands over one namespace per call and ends the loop by returning false.
    // Comparing the whole list also shows that loading added no declaration beyond the four that
    // ticket() writes.
    for (auto e = t->getNamespaceEnumerator(); e->next(&ns);) uris.push_back(text(ns->getURI()));
    EXPECT_EQ(uris, (std::vector<std::string>{kPsf, kPsk, std::string(DOMNames::XMLSchemaInstanceURI),
                                             std::string(DOMNames::XMLSchemaURI)}));
}

TEST_F(TicketServicesTest, MalformedAndHostileMarkup) {
    // A parameter known to load, placed ahead of the damage so that the test can see whether
    // earlier content survives a failed parse.
    const std::string good = parameter("psk:JobCopiesAllDocuments", "<psf:Value xsi:type=\"xsd:integer\">3</psf:Value>");
    {
        // Cut short: false, and what came before stays.
        bool ok = true;
        // The body already leaves the Feature open, and the resize below removes the root's end
        // tag as well. The markup then stops right after the Option, with two elements unclosed.
        std::string cut = ticket(good + "<psf:Feature name=\"psk:A\"><psf:Option name=\"psk:X\"/>");
        cut.resize(cut.size() - std::string("</psf:PrintTicket>").size());
        shared_ptr<IDOMJobTkContent> t = read(cut, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(parameterValue(*t, u"JobCopiesAllDocuments").getInt(), 3);
        // The Option was complete when the input ended, so its Feature is kept although its own
        // end tag never came.
        EXPECT_EQ(option(*t, u"A"), "psk:X");
    }
    // An external entity is never read.
    const char* tmp = std::getenv("TMPDIR");
    // The process id keeps test runs that share a temporary directory from using the same file.
    const std::string secretPath =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/jobtk-secret-" + std::to_string(getpid()) + ".txt";
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before the parser could open it.
    std::ofstream(secretPath) << "SECRET";
    // Tries both ways of pulling in a file: the general entity e, used inside the Value, and the
    // parameter entity p, expanded within the DOCTYPE itself. The DOCTYPE must come before the
    // root element and an XML declaration may stand only at the very start, so substr(22) drops
    // the one from ticket().
    const std::string withEntity = "<?xml version=\"1.0\"?><!DOCTYPE psf:PrintTicket [<!ENTITY e SYSTEM \"file://" +
                                   secretPath + "\"><!ENTITY % p SYSTEM \"file://" + secretPath + "\"> %p;]>" +
                                   ticket(parameter("psk:Leak", "<psf:Value>&e;</psf:Value>")).substr(22);
    bool ok = false;
    // Passing ok keeps read() from insisting on success. Whether the parse succeeds is left open
    // here; what counts is that the file's text does not turn up in the value.
    shared_ptr<IDOMJobTkContent> t = read(withEntity, &ok);
    EXPECT_EQ(text(parameterValue(*t, u"Leak").getString()).find("SECRET"), std::string::npos);
    std::remove(secretPath.c_str());

    // Entities that grow without bound are stopped.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE psf:PrintTicket [<!ENTITY a0 \"hahahahahahahahahaha\">";
    // Each entity holds ten references to the one before it. a1 stands for 10 copies of a0, a2 for
    // 100, and a9 for 1,000,000,000, all from a few hundred bytes of markup. The load has to give
    // up rather than expand them.
    for (int i = 1; i <= 9; ++i)
        laughs += "<!ENTITY a" + std::to_string(i) + " \"" + [&] {
            std::string r;
            for (int k = 0; k < 10; ++k) r += "&a" + std::to_string(i - 1) + ";";
            return r;
        }() + "\">";
    laughs += "]>" + ticket(parameter("psk:Laugh", "<psf:Value>&a9;</psf:Value>")).substr(22);
    t = read(laughs, &ok);
    EXPECT_FALSE(ok);

    // Each row must make the load return false. The one with two roots also repeats the XML
    // declaration in mid-document, and character 0 is not allowed in XML even as a reference.
    const struct {
        const char* name;
        std::string markup;
    } refused[] = {
        {"no markup at all", "this is not XML"},
        {"nothing", ""},
        {"an undeclared prefix", "<psf:PrintTicket/>"},
        {"two roots", ticket("") + ticket("")},
        {"a bad character reference", ticket(parameter("psk:X", "<psf:Value>&#0;</psf:Value>"))},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        read(r.markup, &ok);
        EXPECT_FALSE(ok);
    }
    // A stream longer than one parse can take is not read at all, nor one
    // that cannot tell its length.
    for (int64_t length : {int64_t(0x80000000), int64_t(-1)}) {
        // 0x80000000 is one more than the largest int32_t, and -1 stands for an unknown length.
        // The read count of 0 proves that the refusal rests on getLength() alone.
        auto claiming = makeObject<CClaimingStream>(length);
        EXPECT_FALSE(content()->loadFromStream(claiming));
        EXPECT_EQ(claiming->reads, 0);
    }
    // Shorter than it said.
    auto shortStream = makeObject<CClaimingStream>(100);
    // A length of 100 is acceptable, so the loader goes on to read, gets 0 bytes and must report
    // failure instead of parsing an empty buffer. A null stream is likewise answered with false.
    EXPECT_FALSE(content()->loadFromStream(shortStream));
    EXPECT_FALSE(content()->loadFromStream(nullptr));
}

TEST_F(TicketServicesTest, ReadingAFile) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/jobtk-" + std::to_string(getpid()) + ".xml";
    // As a temporary, the output stream is closed at the end of the statement, so loadFromFile()
    // finds the complete text.
    std::ofstream(path) << ticket("<psf:Feature name=\"psk:JobDuplexAllDocumentsContiguously\">"
                                  "<psf:Option name=\"psk:TwoSidedLongEdge\"/></psf:Feature>");
    shared_ptr<IDOMJobTkContent> t = content();
    EXPECT_TRUE(t->loadFromFile(path));
    EXPECT_EQ(option(*t, u"JobDuplexAllDocumentsContiguously"), "psk:TwoSidedLongEdge");
    std::remove(path.c_str());
    // The same path that loaded a moment ago now names no file, so only the missing file can
    // account for the false.
    EXPECT_FALSE(content()->loadFromFile(path));
}

// --- Option strings -----------------------------------------------------------------

TEST_F(TicketServicesTest, OptionStringsBecomePipelineParameters) {
    shared_ptr<IDOMJobTkContent> c = content();
    // Items are split at semicolons. The digits after "level" become the Option, the suffixes _c
    // and _g select the Color and Gray names, and an item with a number after "=" becomes a
    // ParameterInit. So "jpegquality_c=75" ends as JPEGQualityColor with the text "75".
    ASSERT_TRUE(c->setPipelineOptions("level3;flate_c;bicubic_g;jpegquality_c=75;nomask"));
    shared_ptr<IKPLNamespace> pipe = c->findNamespaceByUri(kPipe);
    ASSERT_TRUE(pipe);
    EXPECT_EQ(text(pipe->getPrefix()), "kpl-pipeline");
    const struct {
        std::u16string feature;
        std::string option;
    } features[] = {
        {u"Level", "kpl-pipeline:3"},
        {u"ImageCompressionColor", "kpl-pipeline:flate"},
        {u"ImageDownsampleModeGray", "kpl-pipeline:bicubic"},
        {u"MaskedImages", "kpl-pipeline:nomask"},
    };
    for (const auto& f : features) EXPECT_EQ(option(*c, f.feature, kPipe), f.option);
    EXPECT_EQ(parameterValue(*c, u"JPEGQualityColor", kPipe).getString(), kplStr(u"75"));
    // Five items were given, so four Features and one ParameterInit account for them without
    // duplicates or extra nodes.
    EXPECT_EQ(count(*c, eJobTkFeature), 4);
    EXPECT_EQ(count(*c, eJobTkParameterInit), 1);

    // The rows are applied to the same content in turn, so their order matters. The last one
    // depends on the Level Feature made by "level3" above: because it exists, "Level=2" changes
    // its Option instead of adding a ParameterInit. A bare unknown name becomes a Feature set to
    // ON, and only the first "=" splits, so "custom=a=b" keeps "a=b" as its value.
    const struct {
        std::string options;
        std::u16string name;
        bool isFeature;
        std::string expected;  // the Option, or the text of the ParameterInit
    } items[] = {
        {"a\\;b", u"a;b", true, "kpl-pipeline:ON"},
        {"x\\", u"x", true, "kpl-pipeline:ON"},  // a trailing escape is dropped
        {"autorotatepages=No", u"autorotatepages", true, "kpl-pipeline:OFF"},
        {"autorotatepages=TRUE", u"autorotatepages", true, "kpl-pipeline:ON"},
        {"autorotatepages=1", u"autorotatepages", true, "kpl-pipeline:ON"},
        {"autorotatepages=on", u"autorotatepages", true, "kpl-pipeline:ON"},
        {"autorotatepages=yes please", u"autorotatepages", true, "kpl-pipeline:OFF"},
        {"usebmask", u"MaskedImages", true, "kpl-pipeline:usebmask"},
        {"rle", u"ImageCompression", true, "kpl-pipeline:rle"},
        {"dct_m", u"ImageCompressionMono", true, "kpl-pipeline:dct"},
        {"ccitt_s", u"ImageCompressionSynthetic", true, "kpl-pipeline:ccitt"},
        {"average_s", u"ImageDownsampleModeSynthetic", true, "kpl-pipeline:average"},
        {"subsample", u"ImageDownsampleMode", true, "kpl-pipeline:subsample"},
        {"predictor_g", u"PredictorGray", true, "kpl-pipeline:ON"},
        {"flate_x", u"flate_x", true, "kpl-pipeline:ON"},  // no such kind
        {"level", u"level", true, "kpl-pipeline:ON"},      // too short for a level
        {"res_m=300", u"ImageDownsampleResMono", false, "300"},
        {"downsamplethresh=1.5", u"ImageDownsampleThresh", false, "1.5"},
        {"jpegquality=80", u"JPEGQuality", false, "80"},
        {"custom=a=b", u"custom", false, "a=b"},
        {"Level=2", u"Level", true, "kpl-pipeline:2"},  // a Feature already there takes the value
    };
    for (const auto& i : items) {
        SCOPED_TRACE(i.options);
        ASSERT_TRUE(c->setPipelineOptions(i.options));
        // ParameterInits made from option strings hold text even when it looks like a number, so
        // "300" is compared as a string and not through getInt().
        if (i.isFeature)
            EXPECT_EQ(option(*c, i.name, kPipe), i.expected);
        else
            EXPECT_EQ(text(parameterValue(*c, i.name, kPipe).getString()), i.expected);
    }
    // Empty items and text that is not UTF-8 name nothing.
    shared_ptr<IDOMJobTkContent> d = content();
    // Gives two empty items, one of invalid UTF-8, and an "=" with no name before it. They are
    // skipped without failing the call, so the result is true while no node is made.
    ASSERT_TRUE(d->setPipelineOptions(";;\xFF\xFE;="));
    EXPECT_FALSE(d->hasChildren());

    // The pipeline's prefix taken by another namespace: false, nothing recorded.
    shared_ptr<IDOMJobTkContent> e = content();
    ASSERT_TRUE(e->createNamespace("kpl-pipeline", "urn:somebody-else"));
    EXPECT_FALSE(e->setPipelineOptions("nomask"));
    EXPECT_FALSE(e->hasChildren());
    // A pipeline namespace declared already, under any prefix, is used.
    shared_ptr<IDOMJobTkContent> g = content();
    // The Option's name then carries the prefix found in the content, so the result reads
    // "pl:nomask" and not "kpl-pipeline:nomask".
    ASSERT_TRUE(g->createNamespace("pl", kPipe));
    ASSERT_TRUE(g->setPipelineOptions("nomask"));
    EXPECT_EQ(option(*g, u"MaskedImages", kPipe), "pl:nomask");
}

// --- Inheritance, merging and copies ------------------------------------------------

class TicketTreeTest : public TicketServicesTest {
protected:
    // Links root, sequence, document and page into one chain, since the look-ups and merges under
    // test climb through these parents. No tickets are attached here; each test gives its levels
    // their own.
    TicketTreeTest() {
        root = createInstance<IDOMContentRoot>(f(), DOMClassID::CDOMContentRoot);
        sequence = createInstance<IDOMDocumentSequence>(f(), DOMClassID::CDOMDocumentSequence);
        document = createInstance<IDOMFixedDocument>(f(), DOMClassID::CDOMFixedDocument);
        page = IDOMFixedPage::create(f(), 100, 100);
        root->appendChild(sequence);
        sequence->appendChild(document);
        document->appendChild(page);
    }
    // A null content still attaches a ticket, only an empty one. Calling this again for the same
    // owner puts the new ticket in place of the earlier one.
    void give(const shared_ptr<IDOMJobTkOwner>& owner, const shared_ptr<IDOMJobTkContent>& c) {
        owner->setJobTicket(newTicket(c));
    }
    shared_ptr<IDOMContentRoot> root;
    shared_ptr<IDOMDocumentSequence> sequence;
    shared_ptr<IDOMFixedDocument> document;
    shared_ptr<IDOMFixedPage> page;
};

TEST_F(TicketTreeTest, LookUpsClimbFromThePageToTheJob) {
    // Duplex stands in both the job and the document with different Options, while Collate stands
    // in the job alone. The first shows which level wins, and the second that the climb goes on
    // past a level without the name.
    shared_ptr<IDOMJobTkContent> job = made({{u"Collate", u"Off"}, {u"Duplex", u"Job"}}, {u"JobOnly"}, 1);
    shared_ptr<IDOMJobTkContent> doc = made({{u"Duplex", u"TwoSided"}}, {}, 3);
    give(root, made({{u"RootOnly", u"Yes"}}, {}, 1));
    give(sequence, job);
    give(document, doc);
    // A page ticket without the Feature: the document's, then the job's.
    give(page, made({}, {u"PageOnly"}));
    shared_ptr<IDOMJobTk> pt = getJobTicket(page);
    ASSERT_TRUE(pt);
    // An element that does not own a ticket gives null, not the ticket of some owner above it.
    EXPECT_FALSE(getJobTicket(makePath()));
    // Searches always start from the page's ticket, so whatever it finds elsewhere was reached by
    // climbing.
    auto found = [&](std::u16string_view name, int32_t kind = eJobTkFeature) {
        return pt->findNodeByName(kind, name, kPsk);
    };
    ASSERT_TRUE(found(u"Duplex"));
    // The name would be the same at either level, so the content that holds the node is compared
    // to show where it was found.
    EXPECT_EQ(found(u"Duplex")->getContent().get(), doc.get());
    ASSERT_TRUE(found(u"Collate"));
    EXPECT_EQ(found(u"Collate")->getContent().get(), job.get());
    EXPECT_TRUE(found(u"PageOnly", eJobTkParameterInit));
    EXPECT_TRUE(found(u"RootOnly"));  // the content root is an owner like the others
    EXPECT_FALSE(found(u"Missing"));
    // Kind and name must both match: Duplex exists above the page, but as a Feature, so asking for
    // a ParameterInit finds nothing.
    EXPECT_FALSE(found(u"Duplex", eJobTkParameterInit));
    EXPECT_FALSE(pt->findNodeByName(eJobTkFeature, u"Duplex", "urn:undeclared"));
    // A ticket without content speaks with the document's.
    give(page, nullptr);
    EXPECT_EQ(getJobTicket(page)->findNodeByName(eJobTkFeature, u"Duplex", kPsk)->getContent().get(), doc.get());
    // A page of no owner: its own ticket only.
    shared_ptr<IDOMFixedPage> alone = IDOMFixedPage::create(f(), 10, 10);
    // With no parent to climb to, the search has to end at the page's own ticket and still answer
    // from it.
    give(alone, made({{u"Duplex", u"Alone"}}));
    EXPECT_EQ(option(*getJobTicket(alone)->findNodeByName(eJobTkFeature, u"Duplex", kPsk)->getContent(), u"Duplex"),
              "psk:Alone");
}

TEST_F(TicketTreeTest, MergedContentNearestLevelWinsWithoutGenericNodes) {
    // The merge begins with the job's Collate Off and Stapling None. The document turns Collate to
    // On and adds Duplex TwoSided, then the page turns Duplex to OneSided. That leaves three
    // Features, plus the ParameterInits JobOnly and PageOnly.
    shared_ptr<IDOMJobTkContent> job = made({{u"Collate", u"Off"}, {u"Stapling", u"None"}}, {u"JobOnly"}, 1);
    shared_ptr<IDOMJobTkGenericNode> jobGeneric = createInstance<IDOMJobTkGenericNode>(f());
    job->appendChild(jobGeneric);
    shared_ptr<IDOMJobTkContent> doc = made({{u"Collate", u"On"}, {u"Duplex", u"TwoSided"}}, {}, 3);
    shared_ptr<IDOMJobTkContent> pg = made({{u"Duplex", u"OneSided"}}, {u"PageOnly"});
    pg->appendChild(createInstance<IDOMJobTkGenericNode>(f()));  // left out of the merge
    give(root, made({{u"RootOnly", u"Yes"}}, {}, 1));
    give(sequence, job);
    give(document, doc);
    give(page, pg);

    shared_ptr<IDOMJobTkContent> merged;
    // With false the merge stops below the content root, so the RootOnly Feature must be missing
    // from the result.
    ASSERT_TRUE(getJobTicket(page)->getMergedContent(merged, false));
    ASSERT_TRUE(merged);
    EXPECT_EQ(option(*merged, u"Duplex"), "psk:OneSided");
    EXPECT_EQ(option(*merged, u"Collate"), "psk:On");
    EXPECT_EQ(option(*merged, u"Stapling"), "psk:None");
    EXPECT_TRUE(merged->findNodeByName(eJobTkParameterInit, u"PageOnly", kPsk));
    EXPECT_TRUE(merged->findNodeByName(eJobTkParameterInit, u"JobOnly", kPsk));
    EXPECT_FALSE(merged->findNodeByName(eJobTkFeature, u"RootOnly", kPsk));
    EXPECT_EQ(count(*merged, eJobTkFeature), 3);
    int generics = 0;
    // The comparison adds 0 or 1 for each direct child. A total of 2 would mean that the page's
    // generic node had been carried over as well.
    for (IDOMNode* child : childrenOf(merged.get())) generics += child->getNodeType() == eDOMJobTkGenericNodeNode;
    EXPECT_EQ(generics, 1);  // the job's own, which the merge started from
    // Copies, not the levels' nodes; the levels are unchanged.
    EXPECT_NE(merged.get(), job.get());
    EXPECT_EQ(option(*doc, u"Collate"), "psk:On");
    EXPECT_EQ(option(*job, u"Collate"), "psk:Off");
    // Still the two it was made with: Duplex was added to the merged copy and not to the job's
    // content.
    EXPECT_EQ(count(*job, eJobTkFeature), 2);

    // Past the content root when asked.
    shared_ptr<IDOMJobTkContent> all;
    ASSERT_TRUE(getJobTicket(page)->getMergedContent(all, true));
    EXPECT_EQ(option(*all, u"RootOnly"), "psk:Yes");
    // From the document down: the page's nodes are not there.
    shared_ptr<IDOMJobTkContent> atDocument;
    // A merge takes the ticket's own level and those above it, so the document still sees its own
    // TwoSided although the page overrides it.
    ASSERT_TRUE(getJobTicket(document)->getMergedContent(atDocument, false));
    EXPECT_EQ(option(*atDocument, u"Duplex"), "psk:TwoSided");
    EXPECT_FALSE(atDocument->findNodeByName(eJobTkParameterInit, u"PageOnly", kPsk));
    // A ticket of no owner answers false.
    shared_ptr<IDOMJobTkContent> none;
    // The content pg is the one that merged well through the page. Here its ticket hangs on no
    // owner, so there are no levels to merge and the output pointer stays null.
    EXPECT_FALSE(newTicket(pg)->getMergedContent(none, false));
    EXPECT_FALSE(none);
}

TEST_F(TicketServicesTest, CopyingOneNamespacesNodes) {
    shared_ptr<IDOMJobTkContent> c = made({{u"Duplex", u"TwoSided"}}, {u"Copies"}, 3);
    // Adds two nodes of the pipeline namespace beside the two of the keywords namespace, so that
    // either copy has something to leave out.
    ASSERT_TRUE(c->setPipelineOptions("nomask;res=300"));
    c->setVersion(1.0);
    shared_ptr<IDOMJobTk> t = newTicket(c);
    shared_ptr<IDOMJobTkContent> pipe;
    ASSERT_TRUE(t->copyNamespaceNodes(kPipe, pipe));
    ASSERT_TRUE(pipe);
    // Counts direct children only: one node for "nomask" and one for "res=300". The Options and
    // Values below them are not included.
    EXPECT_EQ(childrenOf(pipe.get()).size(), 2u);
    EXPECT_EQ(option(*pipe, u"MaskedImages", kPipe), "kpl-pipeline:nomask");
    EXPECT_FALSE(pipe->findNodeByName(eJobTkFeature, u"Duplex", kPsk));
    EXPECT_EQ(pipe->getContentKind(), 3);
    EXPECT_EQ(pipe->getVersion(), 1.0);
    // The copy holds nodes of a single namespace but keeps as many declarations as the source,
    // along with its version and content kind.
    EXPECT_EQ(pipe->getNamespaceCount(), c->getNamespaceCount());
    shared_ptr<IDOMJobTkContent> keywords;
    ASSERT_TRUE(t->copyNamespaceNodes(kPsk, keywords));
    EXPECT_EQ(childrenOf(keywords.get()).size(), 2u);
    EXPECT_EQ(option(*keywords, u"Duplex"), "psk:TwoSided");
    // Starts out pointing at a real content, so that the check after the failed call can show that
    // the output argument was left as it was.
    shared_ptr<IDOMJobTkContent> untouched = keywords;
    EXPECT_FALSE(t->copyNamespaceNodes("urn:undeclared", untouched));
    EXPECT_EQ(untouched.get(), keywords.get());
    EXPECT_FALSE(newTicket(nullptr)->copyNamespaceNodes(kPsk, untouched));
}

TEST_F(TicketServicesTest, ClonedTicketsHoldCompletedCopies) {
    shared_ptr<IDOMJobTkContent> c = made({{u"Duplex", u"TwoSided"}}, {u"Copies"});
    shared_ptr<IDOMJobTk> t = newTicket(c);
    shared_ptr<IDOMJobTk> copy = cloneJobTicket(t, f());
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), t.get());
    shared_ptr<IDOMJobTkContent> cc = copy->getContent();
    ASSERT_TRUE(cc);
    EXPECT_NE(cc.get(), c.get());
    EXPECT_EQ(option(*cc, u"Duplex"), "psk:TwoSided");
    // Walks the copy with an explicit stack instead of recursion. The order of the visits does not
    // matter, because the test is made on each node and only the total is compared afterwards.
    std::vector<const IDOMNode*> pending{cc.get()};
    size_t nodes = 0;
    while (!pending.empty()) {
        const IDOMNode* n = pending.back();
        pending.pop_back();
        ++nodes;
        EXPECT_TRUE(n->isCompleted());
        for (IDOMNode* child : childrenOf(n)) pending.push_back(child);
    }
    EXPECT_EQ(nodes, 5u);  // content, Feature, Option, ParameterInit, Value
    // Cloning completes the copies only; the source content stays open to change.
    EXPECT_FALSE(c->isCompleted());
    // A change to the copy is the copy's own.
    cc->setFeatureOption(cc->findNamespaceByPrefix("psk"), u"Duplex", CQName(cc->findNamespaceByPrefix("psk"), u"X"));
    EXPECT_EQ(option(*c, u"Duplex"), "psk:TwoSided");
    EXPECT_FALSE(cloneJobTicket(nullptr, f()));
    EXPECT_FALSE(cloneJobTicket(t, nullptr));
    // A ticket without content can still be cloned: the result is a ticket, and its content is
    // null. A null ticket or a null factory gives no ticket at all.
    EXPECT_FALSE(cloneJobTicket(newTicket(nullptr), f())->getContent());
}

// --- Node look-ups -------------------------------------------------------------------

TEST_F(TicketServicesTest, NodesFindTheirContentValuesAndChildren) {
    shared_ptr<IDOMJobTkContent> c = made({}, {u"Width"});
    shared_ptr<IKPLNamespace> psk = c->findNamespaceByPrefix("psk");
    // A second prefix for a known URI does not make a second namespace: both prefixes lead to the
    // same object. That is why a name written as "k2:Width" comes back with the prefix psk.
    ASSERT_TRUE(c->createNamespace("k2", kPsk));  // an alias of psk
    EXPECT_EQ(c->findNamespaceByPrefix("k2").get(), psk.get());
    EXPECT_EQ(text(c->qnameFromPrefixedName("k2:Width").getNamespace()->getPrefix()), "psk");
    // The form read here is the URI, a bar and the local name. Without the bar, or without a colon
    // in the prefixed form, the result is an empty name rather than one without a namespace.
    EXPECT_EQ(text(c->qnameFromXMLName(kPsk + "|Width").toString()), "psk:Width");
    EXPECT_TRUE(c->qnameFromXMLName("Width").isEmpty());
    EXPECT_TRUE(c->qnameFromPrefixedName("Width").isEmpty());
    EXPECT_FALSE(c->qnameFromPrefixedName("nope:Width").getNamespace());
    // An unknown URI: an empty name, and no search.
    EXPECT_TRUE(c->makeQName(u"Width", "urn:unknown").isEmpty());
    EXPECT_FALSE(c->findNodeByName(eJobTkParameterInit, u"Width", "urn:unknown"));

    // Makes a node that belongs to no content until it is appended, so the same helper also serves
    // the checks on free nodes below.
    auto node = [&](int32_t kind, std::u16string_view name) {
        IDOMJobTkNode::Data d;
        d.name = CQName(psk, name);
        d.nodeValue = kind;
        return createInstance<IDOMJobTkNode>(f(), &d);
    };
    // A Feature whose Option holds a reference to the ParameterInit, and a
    // reference that leads back to where it started.
    shared_ptr<IDOMJobTkNode> feature = node(eJobTkFeature, u"Size"), opt = node(eJobTkOption, u"Custom");
    shared_ptr<IDOMJobTkNode> property = node(eJobTkScoredProperty, u"Width");
    c->appendChild(feature);
    feature->appendChild(opt);
    opt->appendChild(property);
    property->appendChild(node(eJobTkParameterRef, u"Width"));
    // This ParameterInit has no Value of its own, only a reference to its own name, so following
    // it arrives at the same node again.
    shared_ptr<IDOMJobTkNode> loop = node(eJobTkParameterInit, u"Loop");
    loop->appendChild(node(eJobTkParameterRef, u"Loop"));
    c->appendChild(loop);
    shared_ptr<IDOMJobTkNode> dangling = node(eJobTkScoredProperty, u"Height");
    dangling->appendChild(node(eJobTkParameterRef, u"Height"));
    opt->appendChild(dangling);

    // The property lies three levels down, so getContent() has to climb through Custom and Size to
    // reach the content.
    EXPECT_EQ(property->getContent().get(), c.get());
    ASSERT_TRUE(property->getValue());
    // The property has no Value child. Its reference is resolved by name to the ParameterInit
    // Width in the same content, whose text is "Width" because made() uses the name as the value.
    EXPECT_EQ(property->getValue()->getValue().getString(), kplStr(u"Width"));
    // Following the reference has to end with null instead of going round for ever. The next check
    // covers a reference to Height, for which no ParameterInit exists.
    EXPECT_FALSE(loop->getValue());
    EXPECT_FALSE(dangling->getValue());
    EXPECT_FALSE(feature->getValue());  // its first child is an Option
    EXPECT_FALSE(node(eJobTkParameterRef, u"Width")->getContent());
    // The search goes below the direct children: Width hangs under the Option Custom, not under
    // the Feature itself.
    EXPECT_EQ(feature->findChild(eJobTkScoredProperty, CQName(psk, u"Width")).get(), property.get());
    EXPECT_EQ(feature->findChildByName(eJobTkScoredProperty, u"Height", kPsk).get(), dangling.get());
    EXPECT_FALSE(feature->findChildByName(eJobTkScoredProperty, u"Height", "urn:unknown"));
    // A node outside a content has no declarations through which the URI could be resolved, so the
    // answer is null.
    EXPECT_FALSE(node(eJobTkFeature, u"Free")->findChildByName(eJobTkOption, u"X", kPsk));
    EXPECT_EQ(c->getRootNode()->getNodeValue(), eJobTkParameterInit);  // Width came first
    // With a null sibling the new node goes to the front, ahead of the ParameterInit.
    // getRootNode() then answers null, since it does not skip a leading generic node to find a
    // ticket node behind it.
    c->insertAfter(nullptr, createInstance<IDOMJobTkGenericNode>(f()), false);
    EXPECT_FALSE(c->getRootNode());
}

}  // namespace
}  // namespace KPL::test
