// The core-properties, DocumentStructure and PrintTicket writers: generated
// metadata, outlines and tickets against the text written, every part also
// checked well formed by xmllint.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "domclassids.h"
#include "domjobtk.h"
#include "dommetadata.h"
#include "domoutline.h"
#include "domtarget.h"
#include "kplerror.h"
#include "kplstreamclasses.h"
#include "kpltime.h"
#include "tulnorvo.h"
#include "xpsserialize.h"

using namespace KPL;

namespace {

// Built once, on first use, and held until the process ends, so the raw pointer from f() stays
// valid in every test.
const shared_ptr<TulnOrvo::ITulnOrvo>& root() {
    static const shared_ptr<TulnOrvo::ITulnOrvo> r = TulnOrvo::ITulnOrvo::create("", "", {});
    return r;
}
IKPLClassFactory* f() { return root().get(); }

// What is left of an error once it has been caught. A code of 0 means that nothing was thrown;
// text is the error's first parameter, place the module that raised it.
struct Caught {
    int code = 0;
    std::string text;
    std::string place;
};

std::string textOf(const shared_ptr<CIORAMemoryStream>& out) {
    return std::string(reinterpret_cast<const char*>(out->data()), out->size());
}

// Returns the stream already open, ready for a writer.
shared_ptr<CIORAMemoryStream> memory() {
    shared_ptr<CIORAMemoryStream> out = CIORAMemoryStream::create(f());
    out->open();
    return out;
}

// Runs the writer into a memory stream; an SDK error lands in caught.
std::string run(const std::function<void(const shared_ptr<IOutputStream>&)>& fn, Caught* caught = nullptr) {
    // Lives outside the try block, so the text written before an error is still returned. The
    // print ticket error cases compare it.
    shared_ptr<CIORAMemoryStream> out = memory();
    try {
        fn(out);
    } catch (const IKPLError& e) {
        // A caller that passes no Caught expects no error, so this one goes on and fails the test.
        if (!caught) throw;
        caught->code = e.getErrorCode();
        caught->text = std::string(toUTF8SysString(e.getParameter(0)).c_str());
        caught->place = e.getPlace();
    }
    return textOf(out);
}

// Returns what the command prints. The exit status is not looked at, and a command that cannot be
// started gives an empty string, so callers see failure only as missing text.
std::string shell(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// The process id separates test processes that run at the same time, and the counter separates
// calls within one process. The caller removes the file.
std::string tempFile(const std::string& text) {
    static int count = 0;
    const std::string path = ::testing::TempDir() + "serializeparts_" + std::to_string(getpid()) + "_" +
                             std::to_string(count++) + ".xml";
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed to another program.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// True when xmllint reads the text as well-formed XML.
bool wellFormed(const std::string& text) {
    // Reports a missing xmllint as such, which would otherwise look like a malformed document.
    EXPECT_EQ(std::system("command -v xmllint >/dev/null 2>&1"), 0)
        << "xmllint is missing (scripts/install-deps.sh installs libxml2-utils)";
    const std::string path = tempFile(text);
    const int rc = std::system(("xmllint --noout '" + path + "' 2>/dev/null").c_str());
    std::remove(path.c_str());
    return rc == 0;
}

// The string value of an XPath expression over the text, through xmllint.
std::string xpath(const std::string& text, const std::string& expression) {
    // The expression goes to the shell between single quotes, so it must not contain one itself;
    // the tests write their XPath strings with double quotes.
    const std::string path = tempFile(text);
    std::string out = shell("xmllint --xpath '" + expression + "' '" + path + "' 2>/dev/null");
    std::remove(path.c_str());
    // Takes off the line end that xmllint adds, and just one, so a line feed that belongs to the
    // value survives.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Routes warnings to this object from construction to destruction. It must exist before the writer
// runs and stay in place, because its address is what the callback receives.
struct Warnings {
    std::vector<std::string> messages;
    Warnings() { setWarningCallback(&Warnings::record, this); }
    ~Warnings() { setWarningCallback(nullptr, nullptr); }
    // Puts the function name before the message, so that expectations also show which function
    // gave the warning.
    static int record(void* user, const char* function, const char* message) {
        static_cast<Warnings*>(user)->messages.push_back(std::string(function) + ": " + message);
        return 0;
    }
};

// Counts matches that don't overlap: "aa" occurs twice in "aaaa". The text searched for must not
// be empty, since the search would then never move on.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// ---------------------------------------------------------------------------
// Core properties

shared_ptr<IKPLTime> timeAt(uint16_t year, uint16_t hour, int16_t sign, uint16_t zoneHours) {
    // Month, day, minute and second are fixed, and the parameters fill in the rest: year 2020,
    // hour 7, sign 1 and zone 2 give 2020-05-06T07:08:09+02:00. With zone 0 the text ends in Z.
    IKPLTime::Data d;
    d.year = year, d.month = 5, d.day = 6, d.hour = hour, d.minute = 8, d.second = 9;
    d.zoneSign = sign, d.zoneHours = zoneHours;
    return IKPLTime::create(f(), &d);
}

// Fills a new metadata object and writes it. A null fill leaves it empty, which is how the
// defaults are tested. The writer's return value is passed out only on request.
std::string coreProperties(const std::function<void(IDOMMetadata&)>& fill, bool* result = nullptr) {
    shared_ptr<IDOMMetadata> metadata = IDOMMetadata::create(f());
    if (fill) fill(*metadata);
    return run([&](const shared_ptr<IOutputStream>& out) {
        const bool ok = serializeCoreProperties(metadata, out, f());
        if (result) *result = ok;
    });
}

// Fallback times cannot be known ahead, so only their form is matched: date, time, then Z or an
// offset.
const std::string kW3C = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})";

// The match covers the whole output, so it also fixes the order (modified, created, creator) and
// shows that an unset title leaves no element.
TEST(CorePropertiesTest, EmptyMetadataGivesTheTimesAndTheDefaultCreator) {
    bool ok = false;
    const std::string text = coreProperties(nullptr, &ok);
    EXPECT_TRUE(ok);
    const std::regex whole(
        "<\\?xml version=\"1.0\" encoding=\"UTF-8\" \\?>\n"
        "<cp:coreProperties "
        "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
        "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
        "\t<dcterms:modified xsi:type=\"dcterms:W3CDTF\">" + kW3C + "</dcterms:modified>\n"
        "\t<dcterms:created xsi:type=\"dcterms:W3CDTF\">" + kW3C + "</dcterms:created>\n"
        "\t<dc:creator>\\(Orvo V8.0.0\\)</dc:creator>\n"
        "</cp:coreProperties>\n");
    EXPECT_TRUE(std::regex_match(text, whole)) << text;
    EXPECT_TRUE(wellFormed(text));
}

// Creator and title are treated differently from the other keys: they are written even when empty,
// and a number gives an empty title. Any other key with empty text is left out.
TEST(CorePropertiesTest, PropertyLines) {
    struct Case {
        const char* what;
        std::function<void(IDOMMetadata&)> fill;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"an empty creator replaces the default",
         [](IDOMMetadata& m) { m.setProperty(0, "creator", PValue(u"")); },
         {"\t<dc:creator></dc:creator>\n"},
         {"Orvo V8"}},
        {"a title holding a number is written empty",
         [](IDOMMetadata& m) { m.setProperty(0, "title", PValue(int32_t(7))); },
         {"\t<dc:title></dc:title>\n"},
         {}},
        {"an empty other property is left out",
         [](IDOMMetadata& m) { m.setProperty(0, "keywords", PValue(u"")); },
         {},
         {"keywords"}},
        {"another property with text",
         [](IDOMMetadata& m) { m.setProperty(0, "keywords", PValue(u"x, y")); },
         {"\t<cp:keywords>x, y</cp:keywords>\n"},
         {}},
        {"escaped creator and title",
         [](IDOMMetadata& m) {
             // The ampersand, the less-than sign and the apostrophe all come out as entities, in
             // element text too.
             m.setProperty(0, "creator", PValue(u"a&b<c"));
             m.setProperty(0, "title", PValue(u"it's"));
         },
         {"\t<dc:creator>a&amp;b&lt;c</dc:creator>\n", "\t<dc:title>it&apos;s</dc:title>\n"},
         {"Orvo V8"}},
        {"a created date-time",
         [](IDOMMetadata& m) { m.setProperty(0, "created", PValue(shared_ptr<IKPLObject>(timeAt(2020, 7, 1, 2)))); },
         {"\t<dcterms:created xsi:type=\"dcterms:W3CDTF\">2020-05-06T07:08:09+02:00</dcterms:created>\n"},
         {}},
        {"a lastPrinted date-time in UTC and one west of it",
         [](IDOMMetadata& m) {
             // Group 0 keys without special treatment become elements with the cp prefix. A time
             // object is written in the date form, a string as it stands.
             m.setProperty(0, "lastPrinted", PValue(shared_ptr<IKPLObject>(timeAt(1999, 23, 1, 0))));
             m.setProperty(0, "date", PValue(u"kept"));
         },
         {"\t<cp:lastPrinted>1999-05-06T23:08:09Z</cp:lastPrinted>\n", "\t<cp:date>kept</cp:date>\n"},
         {}},
        {"a modified date-time is not an other property",
         [](IDOMMetadata& m) { m.setProperty(0, "modified", PValue(shared_ptr<IKPLObject>(timeAt(2001, 1, -1, 5)))); },
         {},
         {"2001-05-06"}},
        {"keys that are no XML names are left out",
         [](IDOMMetadata& m) {
             // A key becomes an element name, which cannot be escaped, so one that is no XML name
             // loses its whole entry. All four stand in one object, and none of their values may
             // turn up.
             m.setProperty(0, "a<b", PValue(u"v1"));
             m.setProperty(0, "a b", PValue(u"v2"));
             m.setProperty(0, "1st", PValue(u"v3"));
             m.setProperty(0, "x\"y", PValue(u"v4"));
         },
         {},
         {"v1", "v2", "v3", "v4"}},
        {"control characters in values become spaces",
         [](IDOMMetadata& m) {
             // The literal is split because a hex escape takes in all hex digits that follow:
             // written in one piece, b would become part of the character code. XML 1.0 has no way
             // to write U+0001, not even as a reference, hence the space.
             m.setProperty(0, "title", PValue(u"a\x01" u"b"));
             m.setProperty(0, "category", PValue(u"c\x1f" u"d"));
         },
         {"\t<dc:title>a b</dc:title>\n", "\t<cp:category>c d</cp:category>\n"},
         {},},
        {"other groups are not written",
         [](IDOMMetadata& m) { m.setProperty(1, "Title", PValue(u"group one")); },
         {},
         {"group one"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = coreProperties(c.fill);
        for (const std::string& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
        for (const std::string& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << "\n" << text;
        // Whatever a case sets, these three elements occur exactly once. This would catch a
        // default written next to the value that was meant to replace it.
        EXPECT_EQ(count(text, "<dcterms:created "), 1u) << text;
        EXPECT_EQ(count(text, "<dcterms:modified "), 1u) << text;
        EXPECT_EQ(count(text, "<dc:creator>"), 1u) << text;
        EXPECT_TRUE(wellFormed(text)) << text;
    }
}

// The string looks like a date but is not parsed; only a time object counts. The element is still
// written, right after modified, with a time in the usual form.
TEST(CorePropertiesTest, ACreatedStringGivesTheFallbackTime) {
    const std::string text =
        coreProperties([](IDOMMetadata& m) { m.setProperty(0, "created", PValue(u"2020-01-01")); });
    EXPECT_EQ(text.find("2020-01-01"), std::string::npos);
    EXPECT_TRUE(std::regex_search(text, std::regex("</dcterms:modified>\n\t<dcterms:created xsi:type=\"dcterms:W3CDTF\">" +
                                                   kW3C + "</dcterms:created>\n")))
        << text;
    EXPECT_EQ(count(text, "<dcterms:created "), 1u);
}

// This writer reports a missing stream through its result, unlike the document structure writer,
// which throws.
TEST(CorePropertiesTest, NoStreamIsAFalseResult) {
    EXPECT_FALSE(serializeCoreProperties(IDOMMetadata::create(f()), nullptr, f()));
}

// ---------------------------------------------------------------------------
// Document structure

const char kStructureNamespace[] = "http://schemas.microsoft.com/xps/2005/06/documentstructure";

// Gives a different, fixed address for each kind of target, so the text written shows which of the
// methods the writer asked.
class StructureCallback : public ISerializeCallBack {
public:
    void writeResourcePart(const shared_ptr<IKPLObject>&, KPLSysString&, const KPLSysString&, uint32_t) override {}
    void getTargetName(void*, KPLSysString&) override {}
    void getTargetUri(const shared_ptr<IRCObject>&, KPLSysString&) override {}
    // The address is given only if the object really is an internal target. Anything else gets an
    // empty one, so a target sent to the wrong method would show in the output.
    void getInternalTargetUri(const shared_ptr<IRCObject>& target, KPLSysString& uri) override {
        uri = objectCast<IDOMInternalTarget>(target) ? "/Documents/1/Pages/2.fpage#n7" : "";
    }
    // The number appears twice, as page name and as fragment: page 3 gives
    // /Documents/1/Pages/3.fpage#3.
    void getPageUri(int32_t page, KPLSysString& uri) override {
        uri = ("/Documents/1/Pages/" + std::to_string(page) + ".fpage#" + std::to_string(page)).c_str();
    }
    void getPageRectTargetUri(const shared_ptr<IRCObject>& target, KPLSysString& uri) override {
        uri = objectCast<IDOMPageRectTarget>(target) ? "/Documents/1/Pages/4.fpage#4" : "";
    }
    bool endImageBrushPath(IOutputStream*) override { return false; }
    void endFixedPageContent(IOutputStream*) override {}
    int32_t validateNode(shared_ptr<IDOMNode>&, uint32_t&) override { return 0; }
    bool getExtensionNamespace(uint32_t, KPLSysString&, KPLSysString&) override { return false; }
    bool getPreservedAttribute(uint32_t, KPLSysString&, KPLSysString&) override { return false; }
    bool registerAnnotation(const shared_ptr<IRCObject>&) override { return false; }
    bool registerExtensionAttribute(KPLSysString&, const KPLSysString&, const KPLSysString&,
                                    const KPLSysString&) override {
        return false;
    }
    shared_ptr<IOutputStream> getAnnotationStream() override { return nullptr; }
    void addReferencedAnnotation(const shared_ptr<IRCObject>&, const shared_ptr<IRCObject>&) override {}
    // The namespace in the root element of the expected texts comes from here.
    KPLSysString getDocumentStructureNamespace() override { return kStructureNamespace; }
    KPLSysString getFixedPageNamespace() override { return ""; }
};

// The number is unsigned here but signed in getPageUri. 0x80000000 is one more than a signed
// 32-bit integer holds, and the writer is expected to treat it as no target.
shared_ptr<IDOMTarget> pageTarget(uint32_t page) {
    auto t = createInstance<IDOMPageTarget>(f(), DOMClassID::CDOMPageTarget);
    t->setPageNumber(page);
    return t;
}
// The address is part of the target itself, so no callback is needed to write it.
shared_ptr<IDOMTarget> externalTarget(const char* uri) {
    auto t = createInstance<IDOMExternalTarget>(f(), DOMClassID::CDOMExternalTarget);
    t->setAddress(uri);
    return t;
}

// An outline node; a null title makes a node without entry.
shared_ptr<IDOMOutlineNode> entry(const char16_t* title, shared_ptr<IDOMTarget> target,
                                   std::u16string language = u"und") {
    shared_ptr<IDOMOutlineNode> n = IDOMOutlineNode::create(f());
    // A null title and an empty one are different cases: null leaves the node without a value,
    // while u"" makes an entry whose description is empty.
    if (!title) return n;
    IDOMOutlineEntry::Data d;
    d.description = title;
    d.target = target;
    d.language = language;
    n->setValue(IDOMOutlineEntry::create(f(), &d));
    return n;
}

// The language set here belongs to the outline element; entries carry their own. The nodes go
// below the tree's root in the order given, and the root itself has no entry.
shared_ptr<IDOMOutline> outline(std::u16string language, std::vector<shared_ptr<IDOMOutlineNode>> top) {
    IDOMOutline::Data d;
    d.language = language;
    shared_ptr<IDOMOutline> o = IDOMOutline::create(f(), &d);
    for (const auto& n : top) o->getTree()->getRoot()->appendChild(n);
    return o;
}

// The callback has to live only as long as the call, so a local one will do.
std::string structure(const shared_ptr<IDOMOutline>& o, Caught* caught = nullptr) {
    StructureCallback callback;
    return run([&](const shared_ptr<IOutputStream>& out) { serializeDocumentStructure(o, out, &callback); }, caught);
}

const std::string kStructureHead = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<DocumentStructure xmlns=\"") +
                                   kStructureNamespace + "\">\n";

// Builds one expected entry. Description, target and language are put in unchanged, so the caller
// passes them already escaped. A null language leaves the attribute out. The indentation is the
// same at every level, since the nesting shows only in OutlineLevel.
std::string line(const std::string& description, int level, const std::string& target, const char* lang = "und") {
    std::string s = "\t\t\t<OutlineEntry Description=\"" + description + "\" OutlineLevel=\"" +
                    std::to_string(level) + "\" OutlineTarget=\"" + target + "\"";
    if (lang) s += std::string(" xml:lang=\"") + lang + "\"";
    return s + "></OutlineEntry>\n";
}

// Wraps expected entries in the elements around them. An empty string gives an outline element
// with no entries, which differs from having no outline element at all.
std::string withEntries(const std::string& entries, const char* lang = "en-US") {
    return kStructureHead + "\t<DocumentStructure.Outline>\n\t\t<DocumentOutline xml:lang=\"" + lang + "\">\n" +
           entries + "\t\t</DocumentOutline>\n\t</DocumentStructure.Outline>\n</DocumentStructure>\n";
}

// Compares whole documents. An outline with no nodes, or with a top-level node that lacks an
// entry, ends up as a bare root element. One with an empty language keeps an empty Outline
// element.
TEST(DocumentStructureTest, Outlines) {
    // Half of a surrogate pair is not valid UTF-16, so it has no UTF-8 form. As a language it
    // falls back to "und".
    const std::u16string loneSurrogate(1, char16_t(0xD800));
    struct Case {
        const char* what;
        std::function<shared_ptr<IDOMOutline>()> make;
        std::string expected;
    };
    const std::string p3 = "/Documents/1/Pages/3.fpage#3";
    const Case cases[] = {
        {"no entries", [] { return outline(u"en-US", {}); }, kStructureHead + "</DocumentStructure>\n"},
        {"an empty language writes the outline element empty",
         [] { return outline(u"", {entry(u"A", pageTarget(1))}); },
         kStructureHead + "\t<DocumentStructure.Outline>\n\t</DocumentStructure.Outline>\n</DocumentStructure>\n"},
        {"a top-level node without entry writes nothing",
         [] { return outline(u"en-US", {entry(u"A", pageTarget(1)), entry(nullptr, nullptr)}); },
         kStructureHead + "</DocumentStructure>\n"},
        {"three levels depth first",
         [] {
             // C lies below B and B below A, so depth-first order gives A, B, C at levels 1, 2 and
             // 3, and then D at level 1 again.
             auto a = entry(u"A", pageTarget(1));
             auto b = entry(u"B", pageTarget(2));
             b->appendChild(entry(u"C", pageTarget(3)));
             a->appendChild(b);
             return outline(u"en-US", {a, entry(u"D", pageTarget(5))});
         },
         withEntries(line("A", 1, "/Documents/1/Pages/1.fpage#1") + line("B", 2, "/Documents/1/Pages/2.fpage#2") +
                     line("C", 3, p3) + line("D", 1, "/Documents/1/Pages/5.fpage#5"))},
        {"a chapter without link points where its first linked sub-entry points",
         [] {
             // The search for a link is depth first too. Deep on page 3 is found before Later on
             // page 9, although Later is the chapter's direct child. Unlinked borrows the same
             // address.
             auto chapter = entry(u"Chapter", nullptr);
             auto unlinked = entry(u"Unlinked", nullptr);
             chapter->appendChild(unlinked);
             unlinked->appendChild(entry(u"Deep", pageTarget(3)));
             chapter->appendChild(entry(u"Later", pageTarget(9)));
             return outline(u"en-US", {chapter});
         },
         withEntries(line("Chapter", 1, p3) + line("Unlinked", 2, p3) + line("Deep", 3, p3) +
                     line("Later", 2, "/Documents/1/Pages/9.fpage#9"))},
        {"no title, no language, a language that does not convert",
         [loneSurrogate] {
             // An empty title is replaced by a fixed text so that the entry stays. An empty
             // language just drops the attribute.
             return outline(u"en-US", {entry(u"", pageTarget(3), u""), entry(u"B", pageTarget(3), loneSurrogate)});
         },
         withEntries(line("Invalid outline description", 1, p3, nullptr) + line("B", 1, p3, "und"))},
        {"escaped title, cleaned control character, escaped target and languages",
         [] {
             // Puts characters that need escaping into all four attributes at once: description,
             // target, and the languages of the entry and the outline.
             return outline(u"en\"&", {entry(u"a&b<c\x01" u"d", externalTarget("http://x/?a=1&b=2"), u"x<y")});
         },
         withEntries(line("a&amp;b&lt;c d", 1, "http://x/?a=1&amp;b=2", "x&lt;y"), "en&quot;&amp;")},
        {"a target and languages with a control character",
         [] { return outline(u"en\x01US", {entry(u"A", externalTarget("http://x/\x01y"), u"de\x02")}); },
         withEntries(line("A", 1, "http://x/ y", "de "), "en US")},
        {"internal and page-rectangle targets ask the writer",
         [] {
             // Neither target holds an address that the test sets, so what appears in the output
             // must come from the callback: page 2 for the internal one, page 4 for the rectangle.
             return outline(u"en-US",
                            {entry(u"I", createInstance<IDOMInternalTarget>(f(), DOMClassID::CDOMInternalTarget)),
                             entry(u"R", createInstance<IDOMPageRectTarget>(f(), DOMClassID::CDOMPageRectTarget))});
         },
         withEntries(line("I", 1, "/Documents/1/Pages/2.fpage#n7") + line("R", 1, "/Documents/1/Pages/4.fpage#4"))},
        {"an entry with no target anywhere (its page not written) is passed over, the entries after it stay",
         [] { return outline(u"en-US", {entry(u"A", pageTarget(1)), entry(u"B", nullptr), entry(u"C", pageTarget(2))}); },
         withEntries(line("A", 1, "/Documents/1/Pages/1.fpage#1") + line("C", 1, "/Documents/1/Pages/2.fpage#2"))},
        {"a page number past the signed range is no target",
         [] { return outline(u"en-US", {entry(u"A", pageTarget(0x80000000u))}); },
         withEntries("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = structure(c.make());
        EXPECT_EQ(text, c.expected);
        EXPECT_TRUE(wellFormed(text)) << text;
    }
}

// A missing stream or callback gives code 2, a missing outline code 16. The place text shows that
// the error comes from this writer and not from something it calls.
TEST(DocumentStructureTest, Errors) {
    StructureCallback callback;
    struct Case {
        const char* what;
        std::function<void(const shared_ptr<IOutputStream>&)> fn;
        int code;
    };
    const Case cases[] = {
        {"no stream", [&](const shared_ptr<IOutputStream>&) { serializeDocumentStructure(outline(u"", {}), nullptr, &callback); }, 2},
        {"no callback", [&](const shared_ptr<IOutputStream>& out) { serializeDocumentStructure(outline(u"", {}), out, nullptr); }, 2},
        {"no outline", [&](const shared_ptr<IOutputStream>& out) { serializeDocumentStructure(nullptr, out, &callback); }, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Caught caught;
        run(c.fn, &caught);
        EXPECT_EQ(caught.code, c.code);
        EXPECT_STREQ(caught.place.c_str(), "common\\support\\serializedocstruct");
    }
}

// The chain holds 3,001 entries, one inside the other. Going too deep is no error here: the writer
// leaves out what lies below the bound and still closes its elements. The chain must stay longer
// than kXPSMaxNesting.
TEST(DocumentStructureTest, ADeepOutlineEndsAtTheNestingBound) {
    auto top = entry(u"L", pageTarget(1));
    auto at = top;
    for (int i = 0; i < 3000; ++i) {
        auto next = entry(u"L", pageTarget(1));
        at->appendChild(next);
        at = next;
    }
    const std::string text = structure(outline(u"en-US", {top}));
    EXPECT_EQ(count(text, "<OutlineEntry "), size_t(kXPSMaxNesting));
    EXPECT_TRUE(wellFormed(text));
}

// ---------------------------------------------------------------------------
// Print tickets

class TicketBuilder {
public:
    // Makes the content that tickets are built on. With false no namespaces are declared, and the
    // test has to add its own before it makes names or writes.
    explicit TicketBuilder(bool standard = true) {
        IDOMJobTkContent::Data record;
        record.contentKind = eJobTkContentPage;
        // Written as version="1" in the root element, without the decimal.
        record.version = 1.0;
        content = createInstance<IDOMJobTkContent>(f(), DOMClassID::CDOMJobTkContent, &record);
        if (standard) content->addStandardNamespaces();
    }
    // The prefix comes from the namespaces declared in the content, so the same keyword is written
    // psk:ISOA4 here but would get k: in a content that binds the address to k.
    CQName psk(std::u16string_view local) const {
        return content->makeQName(local, DOMNames::PrintSchemaKeywordsURI);
    }
    // With the default, empty name the element is written without a name attribute.
    static shared_ptr<IDOMJobTkNode> item(int32_t kind, const CQName& name = CQName()) {
        IDOMJobTkNode::Data record;
        record.name = name;
        record.nodeValue = kind;
        return createInstance<IDOMJobTkNode>(f(), &record);
    }
    static shared_ptr<IDOMJobTkValue> value(const PValue& v) {
        IDOMJobTkValue::Data record;
        record.value = v;
        return createInstance<IDOMJobTkValue>(f(), &record);
    }
    // Covers the usual shape, an item with a single value below it. The type of the PValue decides
    // the xsi:type that is written, so an int32_t becomes xsd:integer and a double xsd:decimal.
    static shared_ptr<IDOMJobTkNode> valued(int32_t kind, const CQName& name, const PValue& v) {
        shared_ptr<IDOMJobTkNode> n = item(kind, name);
        n->appendChild(value(v));
        return n;
    }
    // For elements outside the print schema. Their names and attributes are written as given,
    // without the framework prefix.
    static shared_ptr<IDOMJobTkGenericNode> generic(const CQName& name) {
        IDOMJobTkGenericNode::Data record;
        record.name = name;
        return createInstance<IDOMJobTkGenericNode>(f(), &record);
    }
    static shared_ptr<IDOMJobTkGenericCharacterData> characters(std::u16string_view text) {
        IDOMJobTkGenericCharacterData::Data record;
        record.text = kplStr(text);
        return createInstance<IDOMJobTkGenericCharacterData>(f(), &record);
    }
    // Each call makes a new ticket around the same content, so nodes added to the content later
    // show up in the next write.
    shared_ptr<IDOMJobTk> ticket() const {
        auto t = createInstance<IDOMJobTk>(f(), DOMClassID::CDOMJobTk);
        t->setContent(content);
        return t;
    }
    std::string write(Caught* caught = nullptr) const {
        shared_ptr<IDOMJobTk> t = ticket();
        return run([&](const shared_ptr<IOutputStream>& out) { serializePrintTicket(t, out); }, caught);
    }

    shared_ptr<IDOMJobTkContent> content;
};

// The start of a ticket with the standard namespaces, in the order they are written. Its last two
// characters are the closing bracket and a line feed; the generic element test cuts them off to
// add a further declaration.
const std::string kTicketHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<psf:PrintTicket version=\"1\"\n"
    "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\"\t"
    "xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\"\t"
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\t"
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\t>\n";

// Each level of the tree adds one tab, starting from two. The negative height shows that the sign
// is kept and that values are not checked against their meaning.
TEST(PrintTicketTest, FeatureOptionAndScoredProperties) {
    TicketBuilder b;
    auto feature = TicketBuilder::item(eJobTkFeature, b.psk(u"PageMediaSize"));
    auto option = TicketBuilder::item(eJobTkOption, b.psk(u"ISOA4"));
    option->appendChild(TicketBuilder::valued(eJobTkScoredProperty, b.psk(u"MediaSizeWidth"), PValue(int32_t(210000))));
    option->appendChild(TicketBuilder::valued(eJobTkScoredProperty, b.psk(u"MediaSizeHeight"), PValue(int32_t(-297000))));
    feature->appendChild(option);
    b.content->appendChild(feature);
    const std::string text = b.write();
    EXPECT_EQ(text, kTicketHead +
                        "\t\t<psf:Feature name=\"psk:PageMediaSize\">\n"
                        "\t\t\t<psf:Option name=\"psk:ISOA4\">\n"
                        "\t\t\t\t<psf:ScoredProperty name=\"psk:MediaSizeWidth\">\n"
                        "\t\t\t\t\t<psf:Value xsi:type=\"xsd:integer\">210000</psf:Value>\n"
                        "\t\t\t\t</psf:ScoredProperty>\n"
                        "\t\t\t\t<psf:ScoredProperty name=\"psk:MediaSizeHeight\">\n"
                        "\t\t\t\t\t<psf:Value xsi:type=\"xsd:integer\">-297000</psf:Value>\n"
                        "\t\t\t\t</psf:ScoredProperty>\n"
                        "\t\t\t</psf:Option>\n"
                        "\t\t</psf:Feature>\n"
                        "</psf:PrintTicket>\n");
    EXPECT_TRUE(wellFormed(text));
}

// Decimals have at most ten significant digits and no trailing zeros: 12345678901 rounds to
// 1.234567890e+10 and is written 1.23456789e+10. Very small numbers use an exponent as well.
TEST(PrintTicketTest, ValuesAndElementKinds) {
    struct Case {
        const char* what;
        int32_t kind;
        PValue value;
        std::string line;
    };
    // The table is built before the loop creates its own builders, so the qualified name used as a
    // value needs a content of its own to take its prefix from.
    TicketBuilder names;
    const Case cases[] = {
        {"decimal 0.1", eJobTkParameterInit, PValue(0.1), "<psf:Value xsi:type=\"xsd:decimal\">0.1</psf:Value>"},
        {"decimal 1e-12", eJobTkParameterInit, PValue(1e-12), "<psf:Value xsi:type=\"xsd:decimal\">1e-12</psf:Value>"},
        {"ten digits at most", eJobTkProperty, PValue(12345678901.0),
         "<psf:Value xsi:type=\"xsd:decimal\">1.23456789e+10</psf:Value>"},
        {"escaped string", eJobTkParameterDef, PValue(u"A & B"), "<psf:Value xsi:type=\"xsd:string\">A &amp; B</psf:Value>"},
        {"qualified name", eJobTkParameterRef, PValue(names.psk(u"ISOA4")),
         "<psf:Value xsi:type=\"xsd:QName\">psk:ISOA4</psf:Value>"},
    };
    // Indexed by the kind constant. The first three places are blank because no case here uses
    // those kinds; a new case of such a kind needs its name filled in.
    const char* elements[] = {"", "", "", "ParameterInit", "ParameterRef", "ParameterDef", "Property"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TicketBuilder b;
        b.content->appendChild(TicketBuilder::valued(c.kind, b.psk(u"N"), c.value));
        const std::string text = b.write();
        const std::string element = elements[c.kind];
        EXPECT_EQ(text, kTicketHead + "\t\t<psf:" + element + " name=\"psk:N\">\n\t\t\t" + c.line + "\n\t\t</psf:" +
                            element + ">\n</psf:PrintTicket>\n");
        EXPECT_TRUE(wellFormed(text)) << text;
    }
}

// The prefix is looked up by namespace address, not assumed. This also has to hold inside values:
// the type attribute becomes i:type and its content s:integer. Declarations keep the order in
// which they were made.
TEST(PrintTicketTest, AnotherFrameworkPrefixIsUsedThroughout) {
    TicketBuilder b(false);
    b.content->createNamespace("p", DOMNames::PrintSchemaFrameworkURI);
    b.content->createNamespace("k", DOMNames::PrintSchemaKeywordsURI);
    b.content->createNamespace("s", DOMNames::XMLSchemaURI);
    b.content->createNamespace("i", DOMNames::XMLSchemaInstanceURI);
    b.content->appendChild(TicketBuilder::valued(eJobTkParameterInit, b.content->makeQName(u"Copies", DOMNames::PrintSchemaKeywordsURI),
                                                 PValue(int32_t(2))));
    const std::string text = b.write();
    EXPECT_EQ(text,
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<p:PrintTicket version=\"1\"\n"
              "xmlns:p=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\"\t"
              "xmlns:k=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\"\t"
              "xmlns:s=\"http://www.w3.org/2001/XMLSchema\"\t"
              "xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\"\t>\n"
              "\t\t<p:ParameterInit name=\"k:Copies\">\n"
              "\t\t\t<p:Value i:type=\"s:integer\">2</p:Value>\n"
              "\t\t</p:ParameterInit>\n"
              "</p:PrintTicket>\n");
    EXPECT_TRUE(wellFormed(text));
}

// Two kinds of unsupported content, neither of them an error. A bad value ends its item early,
// while an unknown node type is skipped, and in both cases the siblings after it are still
// written.
TEST(PrintTicketTest, AnUnsupportedValueClosesTheItemAtOnce) {
    TicketBuilder b;
    auto option = TicketBuilder::item(eJobTkOption, b.psk(u"O"));
    // A boolean has no print ticket form. The option closes at this point, so the property Hidden
    // appended after it is not written either.
    option->appendChild(TicketBuilder::value(PValue(true)));
    option->appendChild(TicketBuilder::valued(eJobTkScoredProperty, b.psk(u"Hidden"), PValue(int32_t(1))));
    b.content->appendChild(option);
    b.content->appendChild(TicketBuilder::item(eJobTkPrintCapabilities, b.psk(u"Skipped")));
    // Comes after the skipped node to show that the loop goes on. It has no name, so its tag has
    // no name attribute.
    b.content->appendChild(TicketBuilder::item(eJobTkFeature));
    Warnings warnings;
    const std::string text = b.write();
    EXPECT_EQ(text, kTicketHead + "\t\t<psf:Option name=\"psk:O\">\n\t\t</psf:Option>\n\t\t<psf:Feature>\n\t\t</psf:Feature>\n"
                                  "</psf:PrintTicket>\n");
    EXPECT_EQ(warnings.messages,
              (std::vector<std::string>{"KPL::CXPSDOMJobTkSerializer::serializePrintTicketItem: Unknown print ticket value type",
                                        "KPL::CXPSDOMJobTkSerializer::serializeJobTkNode: Unsupported node type - skipping!"}));
    EXPECT_TRUE(wellFormed(text));
}

TEST(PrintTicketTest, GenericElementsAndCharacterData) {
    TicketBuilder b;
    // The ampersand checks that the address is escaped in the declaration too.
    shared_ptr<IKPLNamespace> ns = b.content->createNamespace("e", "urn:e&");
    auto outer = TicketBuilder::generic(CQName(ns, u"Outer"));
    outer->addAttribute(CQName(ns, u"a"), "1 & \"2\"");
    // With no namespace the attribute is written without a prefix.
    outer->addAttribute(CQName(nullptr, u"plain"), "<x>");
    // A CDATA section cannot contain the sequence that ends it, so each occurrence is split: two
    // brackets close one section and the > opens the next. With two in a row, a section holding
    // only ">]]" comes out between them.
    outer->appendChild(TicketBuilder::characters(u"text ]]> more ]]>]]> end"));
    b.content->appendChild(outer);
    b.content->appendChild(TicketBuilder::generic(CQName(ns, u"Empty")));
    // Empty character data writes nothing at all, not even an empty section.
    b.content->appendChild(TicketBuilder::characters(u""));
    const std::string text = b.write();
    // Cuts the closing bracket and line feed off the usual head, adds the new declaration and
    // closes the tag again.
    const std::string head = kTicketHead.substr(0, kTicketHead.size() - 2) + "xmlns:e=\"urn:e&amp;\"\t>\n";
    EXPECT_EQ(text, head +
                        "\t<e:Outer e:a=\"1 &amp; &quot;2&quot;\" plain=\"&lt;x&gt;\" >"
                        "<![CDATA[text ]]]]><![CDATA[> more ]]]]><![CDATA[>]]]]><![CDATA[> end]]>"
                        "</e:Outer>\t<e:Empty />"
                        "</psf:PrintTicket>\n");
    // Stops the test here, because on malformed text the XPath queries below would only return
    // empty strings.
    ASSERT_TRUE(wellFormed(text)) << text;
    // The split sections read back as the text held.
    EXPECT_EQ(xpath(text, "string(//*[local-name()=\"Outer\"])"), "text ]]> more ]]>]]> end");
    EXPECT_EQ(xpath(text, "string(//*[local-name()=\"Outer\"]/@plain)"), "<x>");
}

// Covers the three places where text enters a ticket: a value, an attribute and character data.
// CDATA is no way around the rule, since control characters are forbidden there too.
TEST(PrintTicketTest, ControlCharactersBecomeSpaces) {
    TicketBuilder b;
    b.content->appendChild(TicketBuilder::valued(eJobTkParameterInit, b.psk(u"S"), PValue(u"a\x01" u"b")));
    shared_ptr<IKPLNamespace> ns = b.content->createNamespace("e", "urn:e");
    // The attribute literal below needs no split, as y is not a hex digit; in the character data a
    // d follows the escape, so that one is in two pieces.
    auto generic = TicketBuilder::generic(CQName(ns, u"G"));
    generic->addAttribute(CQName(nullptr, u"v"), "x\x02y");
    generic->appendChild(TicketBuilder::characters(u"c\x03" u"d"));
    b.content->appendChild(generic);
    const std::string text = b.write();
    EXPECT_NE(text.find(">a b</psf:Value>"), std::string::npos) << text;
    EXPECT_NE(text.find("<e:G v=\"x y\" ><![CDATA[c d]]></e:G>"), std::string::npos) << text;
    EXPECT_TRUE(wellFormed(text)) << text;
}

// Names are put in an attribute here, so unlike core property keys they can be escaped and kept.
TEST(PrintTicketTest, NamesWithMarkupCharactersAreEscaped) {
    TicketBuilder b;
    b.content->appendChild(TicketBuilder::valued(eJobTkFeature, b.psk(u"a&b\"<c"), PValue(int32_t(1))));
    const std::string text = b.write();
    EXPECT_NE(text.find("<psf:Feature name=\"psk:a&amp;b&quot;&lt;c\">"), std::string::npos) << text;
    EXPECT_TRUE(wellFormed(text));
}

// The text written shows how far each case got. A ticket without children fails before the first
// byte, while the others fail along the way, since the writer sends its output out as it goes.
TEST(PrintTicketTest, Errors) {
    struct Case {
        const char* what;
        std::function<void(TicketBuilder&)> fill;
        int code;
        const char* message;
        std::string written;
    };
    const Case cases[] = {
        {"no children", [](TicketBuilder&) {}, 99, "Job ticket is not valid!", ""},
        {"a value element in the tree",
         [](TicketBuilder& b) {
             // A complete feature comes first, to show that finished elements stay in the output
             // when a later one fails.
             b.content->appendChild(TicketBuilder::valued(eJobTkFeature, b.psk(u"F"), PValue(int32_t(1))));
             auto option = TicketBuilder::item(eJobTkOption, b.psk(u"O"));
             // A value node made as an item is no proper value. The error comes when the option is
             // already open, so the expected text ends after its start tag.
             option->appendChild(TicketBuilder::item(eJobTkValue));
             b.content->appendChild(option);
         },
         99, "Invalid job ticket structure!",
         kTicketHead + "\t\t<psf:Feature name=\"psk:F\">\n\t\t\t<psf:Value xsi:type=\"xsd:integer\">1</psf:Value>\n"
                       "\t\t</psf:Feature>\n\t\t<psf:Option name=\"psk:O\">\n"},
        {"a generic element without a name",
         [](TicketBuilder& b) { b.content->appendChild(TicketBuilder::generic(CQName())); },
         99, "Internal error: failed to serialize generic print ticket item", kTicketHead},
        {"nesting past the bound",
         [](TicketBuilder& b) {
             shared_ptr<IDOMJobTkNode> at = TicketBuilder::item(eJobTkFeature);
             b.content->appendChild(at);
             // Goes five levels past the bound, counted on top of the feature. Unlike the outline
             // writer, this one treats too much depth as an error.
             for (uint32_t i = 0; i < kXPSMaxNesting + 5; ++i) {
                 auto next = TicketBuilder::item(eJobTkOption);
                 at->appendChild(next);
                 at = next;
             }
         },
         99, "Invalid job ticket structure!", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TicketBuilder b;
        c.fill(b);
        Caught caught;
        const std::string text = b.write(&caught);
        EXPECT_EQ(caught.code, c.code);
        EXPECT_EQ(caught.text, c.message);
        EXPECT_STREQ(caught.place.c_str(), "common\\support\\serializejobtk");
        // What was written before the error stays (the nesting case leaves a partial tree).
        if (std::string(c.what) != "nesting past the bound") {
            // The deep case is checked by its error only, as its partial text depends on where the
            // bound lies.
            EXPECT_EQ(text, c.written);
        }
    }
}

}  // namespace
