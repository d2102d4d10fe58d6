// Reading packets into trees and writing trees back: the wrapper, the
// prefixes, escapes and padding, round trips, a very deep packet, and
// packets read back by exiftool.
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "xmptesthelpers.h"

namespace KPL::test {
namespace {

using Node = CXmp::Node;

class PacketTest : public XmpTest {
protected:
    // Parses a whole packet and returns the top of the tree. Once parsing is complete, the
    // parser's current node is the nameless document node, with the root element as its child.
    // Without a map, the prefixes are not kept.
    Node parseTree(const std::string& xml, XMPPrefixMap* prefixes = nullptr) {
        CXMPParser parser(prefixes);
        shared_ptr<IInputStream> s = stream(xml);
        EXPECT_TRUE(parser.parse(s));
        EXPECT_TRUE(parser.isComplete());
        return parser.current();
    }
    // Calls the writer directly, without a metadata object, so a test can pass any tree, prefix
    // map and padding. The bytes go into a temporary stream and are read back through its reading
    // side.
    std::string write(const Node& doc, const XMPPrefixMap& prefixes = {}, uint32_t padding = 0) {
        shared_ptr<IRAInputStream> reader;
        shared_ptr<IOutputStream> writer;
        m_session->getTempStore()->createTempStreams(reader, writer);
        EXPECT_TRUE(CXmp::writePacket(writer, doc, prefixes, padding));
        return readAll(reader);
    }
};

TEST_F(PacketTest, ParsingBuildsOneNodePerElement) {
    Node doc = parseTree(packet("<rdf:Description about=''><dc:title><rdf:Alt><rdf:li xml:lang='x-default'>"
                                "Un&amp;ti\ntled</rdf:li></rdf:Alt></dc:title></rdf:Description>"));
    // The top node stands for the document itself, so it has neither name nor namespace.
    EXPECT_TRUE(doc->name.empty());
    EXPECT_TRUE(doc->ns.empty());
    ASSERT_EQ(doc->children.size(), 1u);
    const Node& meta = doc->children[0];
    EXPECT_EQ(meta->ns, xmpns::x);
    EXPECT_EQ(meta->name, "xmpmeta");
    ASSERT_EQ(meta->children.size(), 1u);
    const Node& rdf = meta->children[0];
    EXPECT_EQ(rdf->name, "RDF");
    const Node& d = rdf->children[0];
    ASSERT_EQ(d->attributes.size(), 1u);  // an unprefixed about takes its element's namespace
    EXPECT_EQ(d->attributes[0].ns, xmpns::rdf);
    EXPECT_EQ(d->attributes[0].name, "about");
    const Node li = CXmp::findNode(doc, xmpns::rdf, "li");
    ASSERT_TRUE(li);
    EXPECT_EQ(li->text, "Un&ti\ntled");  // chunks joined in order
    ASSERT_EQ(li->attributes.size(), 1u);
    EXPECT_EQ(li->attributes[0].ns, xmpns::xml);
    EXPECT_EQ(li->attributes[0].name, "lang");
    EXPECT_EQ(li->attributes[0].value, "x-default");
}

TEST_F(PacketTest, NamespaceDeclarationsGoToTheMapWhenThereIsOne) {
    const std::string xml = "<a:r xmlns:a='urn:a' xmlns='urn:d'><foo:x xmlns:foo='urn:f'/><bar:y xmlns:bar='urn:f'/></a:r>";
    XMPPrefixMap prefixes;
    parseTree(xml, &prefixes);
    // The map goes from namespace to prefix and holds one prefix for each. urn:f is declared as
    // foo and then as bar, and the later one stays. The default namespace urn:d has no prefix and
    // is not recorded.
    EXPECT_EQ(prefixes, (XMPPrefixMap{{KPLSysString("urn:a"), KPLSysString("a")}, {KPLSysString("urn:f"), KPLSysString("bar")}}));
    Node doc = parseTree(xml);  // without a map: nothing recorded, no error
    EXPECT_EQ(doc->children.size(), 1u);
}

TEST_F(PacketTest, ParseFailures) {
    {
        CXMPParser parser(nullptr);
        shared_ptr<IInputStream> s = stream("<a:r xmlns:a='urn:a'><a:x></a:r>");
        EXPECT_EQ(errorOf([&] { parser.parse(s); }), KPL_ERR_XML_PARSER);
        // The parser closes the stream even when it throws, so a caller does not have to do it
        // after a failure.
        EXPECT_FALSE(s->isOpen());
    }
    {
        CXMPParser parser(nullptr);
        // The XML itself is well formed, so this is not a parser error. An element without a
        // prefix, where no default namespace is declared, is refused with another code.
        EXPECT_EQ(errorOf([&] { parser.parse(stream("<a:r xmlns:a='urn:a'><plain/></a:r>")); }), KPL_ERR_BAD_ARGUMENTS);
    }
    {
        CXMPParser parser(nullptr);
        // Gives no bytes and reports the end at once. That counts as a successful parse of an
        // empty document.
        shared_ptr<IInputStream> empty = IInputStream::createFromUserStream(
            f(), [](void*, void*, uint32_t, uint32_t* produced, bool* atEnd) {
                *produced = 0;
                *atEnd = true;
                return 0;
            },
            nullptr);
        EXPECT_TRUE(parser.parse(empty));
        EXPECT_TRUE(parser.current()->children.empty());
        // The same parser is used a second time. A stream that cannot be opened is reported by the
        // return value and not by an exception, and again leaves an empty document.
        EXPECT_FALSE(parser.parse(IInputStream::createFromFile(f(), "/nonexistent/packet.xmp")));
        EXPECT_TRUE(parser.current()->children.empty());
    }
}

TEST_F(PacketTest, PaddingLines) {
    const Node doc = xmp(nullptr)->getDocument();
    // Padding is rounded up to full lines of 80 spaces: 1 byte gives one line, 80 still one, 100
    // gives two, and 0 gives none.
    const struct {
        uint32_t padding;
        size_t lines;
    } cases[] = {{0, 0}, {1, 1}, {80, 1}, {100, 2}, {2000, 25}};
    const std::string line = std::string(80, ' ') + "\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.padding);
        const std::string t = write(doc, {}, c.padding);
        // The expected end starts at the closing tag, so a line too many fails just as a line too
        // few does.
        std::string tail = "</x:xmpmeta>\n";
        for (size_t i = 0; i < c.lines; ++i) tail += line;
        tail += "<?xpacket end=\"w\"?>\n";
        ASSERT_GE(t.size(), tail.size());
        EXPECT_EQ(t.substr(t.size() - tail.size()), tail);
    }
}

TEST_F(PacketTest, EscapesAndPrefixes) {
    XMPPrefixMap packetPrefixes;
    // Mixes the sources of a prefix: rdf and xmp from the fixed table, foo and c from the packet,
    // and xap as another prefix for a namespace that the table knows.
    Node doc = parseTree(packet("<rdf:Description rdf:about='a&quot;b' xmlns:foo='urn:foo' xmlns:xap='http://ns.adobe.com/xap/1.0/'>"
                                "<xap:CreatorTool>&lt;a &amp; b's&gt; \xC3\xA9</xap:CreatorTool>"
                                "<foo:one>1</foo:one><c:two>2</c:two><rdf:li xml:lang='en'>x</rdf:li>"
                                "</rdf:Description>"),
                         &packetPrefixes);
    // Two namespaces of its own that the fixed table and the packet do not know.
    Node d = CXmp::findNode(doc, xmpns::rdf, "Description");
    d->appendChild(CXmp::createNode("urn:new1", "p", ""));
    d->appendChild(CXmp::createNode("urn:new2", "q", ""));
    // Asking for a number uses it up, so the writer takes the ones after it. No other write may
    // come between this call and the one below, or the expected prefixes are wrong.
    const uint32_t next = CXmp::nextGeneratedPrefix() + 1;
    const std::string t = write(doc, packetPrefixes);
    char first[16], second[16];
    // At least three digits, filled with zeros: number 7 gives ns007.
    std::snprintf(first, sizeof first, "ns%03u", next);
    std::snprintf(second, sizeof second, "ns%03u", next + 1);
    EXPECT_NE(t.find("<xmp:CreatorTool>&lt;a &amp; b&apos;s&gt; \xC3\xA9</xmp:CreatorTool>"), std::string::npos) << t;
    EXPECT_NE(t.find("rdf:about=\"a&quot;b\""), std::string::npos);
    EXPECT_NE(t.find("<foo:one>1</foo:one>"), std::string::npos);
    EXPECT_NE(t.find("<c:two>2</c:two>"), std::string::npos);
    EXPECT_NE(t.find("<rdf:li xml:lang=\"en\">x</rdf:li>"), std::string::npos);
    EXPECT_NE(t.find(std::string("<") + first + ":p></" + first + ":p>"), std::string::npos) << t;
    EXPECT_NE(t.find(std::string("<") + second + ":q></" + second + ":q>"), std::string::npos) << t;
    // Declarations stand on the parent of the elements of each namespace.
    const size_t open = t.find("<rdf:Description");
    // Cuts out the opening tag up to its first '>'. That works because its attribute values
    // contain no bare '>'.
    const std::string tag = t.substr(open, t.find('>', open) - open);
    for (const std::string& decl : {std::string("xmlns:foo=\"urn:foo\""), std::string("xmlns:c=\"urn:c\""),
                                    std::string("xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\""),
                                    std::string("xmlns:") + first + "=\"urn:new1\""})
        EXPECT_NE(tag.find(decl), std::string::npos) << decl << " in " << tag;
    // The prefix xml is bound by the XML standard itself and needs no declaration.
    EXPECT_EQ(t.find("xmlns:xml"), std::string::npos);
    // The fixed table goes before the packet's own choice, so xap comes out as xmp.
    EXPECT_EQ(t.find("xap:"), std::string::npos);
}

TEST_F(PacketTest, APacketPrefixNeverBindsTwoNamespaces) {
    // The packet binds dc to another namespace and two namespaces to one prefix.
    XMPPrefixMap packetPrefixes = {{KPLSysString("urn:evil"), KPLSysString("dc")},
                                   {KPLSysString("urn:p1"), KPLSysString("same")},
                                   {KPLSysString("urn:p2"), KPLSysString("same")}};
    // The source uses the prefix q for three namespaces, so what the writer chooses can come only
    // from the map passed by hand, the fixed table or the generator.
    Node doc = parseTree(packet("<rdf:Description><q:x xmlns:q='urn:evil'>e</q:x><dc:format>f</dc:format>"
                                "<q:y xmlns:q='urn:p1'>1</q:y><q:z xmlns:q='urn:p2'>2</q:z></rdf:Description>"));
    const std::string t = write(doc, packetPrefixes);
    // The lookups go by namespace, not by prefix. If one prefix had been bound to the wrong
    // namespace, an element would have changed its namespace on the way and would not be found.
    Node back = parseTree(t);
    EXPECT_EQ(CXmp::findNode(back, "urn:evil", "x")->text, "e");
    EXPECT_EQ(CXmp::findNode(back, xmpns::dc, "format")->text, "f");
    EXPECT_EQ(CXmp::findNode(back, "urn:p1", "y")->text, "1");
    EXPECT_EQ(CXmp::findNode(back, "urn:p2", "z")->text, "2");
    // One of the two namespaces gets the prefix they both ask for; the other has to be given a
    // different one.
    EXPECT_NE(t.find("<same:y>"), std::string::npos);
    EXPECT_EQ(t.find("<same:z>"), std::string::npos);
    EXPECT_EQ(t.find("xmlns:dc=\"urn:evil\""), std::string::npos);
}

TEST_F(PacketTest, TheSameTreeWrittenTwiceGivesTheSameText) {
    Node doc = parseTree(packet("<rdf:Description rdf:about=''><dc:title><rdf:Alt><rdf:li xml:lang='x-default'>T</rdf:li>"
                                "</rdf:Alt></dc:title><c:x>1</c:x></rdf:Description>"));
    // Names a prefix for urn:c, so that none has to be generated. Generated ones come from a
    // counter that moves on, and the two texts would differ.
    const XMPPrefixMap prefixes = {{KPLSysString("urn:c"), KPLSysString("c")}};
    const std::string first = write(doc, prefixes);
    EXPECT_EQ(write(doc, prefixes), first);
}

// Elements with their attributes (declarations aside) and leaf texts, in document order.
std::string shape(const Node& doc) {
    // Gives a text to compare two trees by. It leaves out what writing may change without changing
    // the meaning: prefixes, declarations, the order of attributes, and the white space between
    // elements. It uses a stack of its own, with the depth kept beside each node.
    std::string out;
    std::vector<std::pair<const CXMPNode*, int>> stack{{doc.get(), 0}};
    while (!stack.empty()) {
        auto [n, depth] = stack.back();
        stack.pop_back();
        out += std::string(size_t(depth), ' ') + "{" + std::string(n->ns) + "}" + std::string(n->name);
        // The set sorts the attributes, so their order in the source does not count.
        std::set<std::string> attributes;
        for (const XMPAttribute& a : n->attributes)
            if (a.ns != xmpns::xmlns) attributes.insert(" @{" + std::string(a.ns) + "}" + std::string(a.name) + "=" + std::string(a.value));
        for (const std::string& a : attributes) out += a;
        // Only leaves show their text. In an element with children, the writer's indentation would
        // read back as text and make equal trees differ.
        if (n->children.empty()) out += " '" + std::string(n->text) + "'";
        out += "\n";
        for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back({it->get(), depth + 1});
    }
    return out;
}

TEST_F(PacketTest, SerialiseThenCreateGivesTheSameTree) {
    shared_ptr<CXmp> x = xmp(packet(
        "<rdf:Description rdf:about='' dc:format='application/pdf' xmlns:q='urn:q'><dc:creator><rdf:Seq><rdf:li>A &amp; B</rdf:li>"
        "<rdf:li>C &lt;c&gt; \"q\"</rdf:li></rdf:Seq></dc:creator><q:s rdf:parseType='Resource'><q:f>1</q:f></q:s>"
        "<pdf:Producer>p's</pdf:Producer></rdf:Description>"));
    // The tree is changed after loading, so the round trip also covers nodes made by the program
    // and not only nodes that came from the parser.
    x->setPDFAIdentification(sysStr("2"), sysStr("B"));
    x->ensureMediaManagementIds();
    const std::string once = text(x);
    shared_ptr<CXmp> y = xmp(once);
    EXPECT_EQ(shape(y->getDocument()), shape(x->getDocument()));
    EXPECT_EQ(y->getConformanceIdentification(), "PDF/A-2B");
    // A second round trip catches changes that build up, such as characters escaped twice.
    shared_ptr<CXmp> z = xmp(text(y));
    EXPECT_EQ(shape(z->getDocument()), shape(x->getDocument()));
}

// CR in element text and TAB, LF or CR in an attribute would read back
// changed (as LF, as spaces): they are written as character references.
TEST_F(PacketTest, ControlCharactersInTextAndAttributesReadBackEqual) {
    Node doc = parseTree(packet("<rdf:Description rdf:about=''><c:x>t</c:x></rdf:Description>"));
    Node d = CXmp::findNode(doc, xmpns::rdf, "Description");
    // Has a lone CR, a TAB, a lone LF and a CR LF pair, since XML readers treat each of them in
    // its own way.
    const KPLSysString value("a\rb\tc\nd\r\ne");
    CXmp::findNode(doc, "urn:c", "x")->text = value;
    d->attributes.push_back(XMPAttribute{KPLSysString("urn:c"), KPLSysString("attr"), value});
    const XMPPrefixMap prefixes = {{KPLSysString("urn:c"), KPLSysString("c")}};
    const std::string t = write(doc, prefixes);
    EXPECT_NE(t.find("c:attr=\"a&#13;b&#9;c&#10;d&#13;&#10;e\""), std::string::npos) << t;
    // In element text only CR needs a reference: a reader turns CR and CR LF into LF but leaves
    // TAB and LF alone. In the attribute above, all three are written as references.
    EXPECT_NE(t.find("<c:x>a&#13;b\tc\nd&#13;\ne</c:x>"), std::string::npos) << t;
    Node back = parseTree(t);
    EXPECT_EQ(CXmp::findNode(back, "urn:c", "x")->text, value);
    Node bd = CXmp::findNode(back, xmpns::rdf, "Description");
    bool found = false;
    for (const XMPAttribute& a : bd->attributes)
        if (a.ns == "urn:c" && a.name == "attr") {
            found = true;
            EXPECT_EQ(a.value, value);
        }
    EXPECT_TRUE(found);
}

// A root element of another namespace is dropped for the packet's own: two
// roots would write a packet that does not read back as XML.
TEST_F(PacketTest, ARootOfAnotherKindGivesWayToTheMetadataRoot) {
    // The root has the expected local name but another namespace, so a check by name alone would
    // take it for the right one.
    shared_ptr<CXmp> x = xmp("<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><y:xmpmeta xmlns:y='urn:other'>"
                             "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                             "rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/' dc:format='x'/></rdf:RDF>"
                             "</y:xmpmeta><?xpacket end='w'?>");
    x->setPDFAIdentification(sysStr("2"), sysStr("B"));
    const std::string written = text(x);
    Node doc = parseTree(written);
    ASSERT_EQ(doc->children.size(), 1u) << written;
    EXPECT_EQ(std::string(doc->children[0]->ns), std::string(xmpns::x));
    EXPECT_EQ(written.find("urn:other"), std::string::npos) << written;
    EXPECT_EQ(xmp(written)->getConformanceIdentification(), "PDF/A-2B");
}

TEST_F(PacketTest, APacketNested100000ElementsDeep) {
    // Deep enough that a function calling itself once for each level could run out of stack.
    // Reading, searching, renaming, writing, removing and releasing all go over this tree.
    constexpr int kDepth = 100000;
    std::string deep;
    deep.reserve(size_t(kDepth) * 16);
    deep += "<rdf:Description xmlns:d='urn:d'>";
    for (int i = 0; i < kDepth; ++i) deep += "<d:e>";
    deep += "bottom";
    for (int i = 0; i < kDepth; ++i) deep += "</d:e>";
    deep += "<pdfaid:part>1</pdfaid:part></rdf:Description>";
    shared_ptr<CXmp> x = xmp(packet(deep));
    // A packet that could not be read would be replaced by the default one, and several checks
    // below would then pass without testing anything.
    ASSERT_TRUE(CXmp::findNode(x->getDocument(), "urn:d", "e")) << "the deep packet was not read";
    EXPECT_EQ(x->getConformanceIdentification(), "");  // part without conformance
    x->setPDFAIdentification(sysStr("3"), sysStr("U"));
    EXPECT_EQ(x->getConformanceIdentification(), "PDF/A-3U");
    CXmp::renameNamespace(x->getDocument(), "urn:d", "urn:e");
    const std::string t = text(x);
    EXPECT_NE(t.find("bottom"), std::string::npos);
    // Allows 200 bytes a level, 20 million in all. Two more spaces for each level would come to
    // about ten billion bytes for the opening tags alone.
    EXPECT_LT(t.size(), size_t(kDepth) * 200);  // indentation stops growing
    CXmp::removeNodes(x->getDocument(), "urn:e", nullptr);
    EXPECT_FALSE(CXmp::findNode(x->getDocument(), "urn:e", "e"));
    // This time nothing is taken out first, so the last reference lets go of the full depth at
    // once.
    x = xmp(packet(deep));  // and released whole
    x.reset();
}

// Returns what the command prints and fails the test when its exit status is not zero. If the
// command cannot be started the result is empty, and the caller's searches then fail.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
        EXPECT_EQ(pclose(p), 0) << command;
    }
    return out;
}

TEST_F(PacketTest, WrittenPacketsReadBackByExiftool) {
    shared_ptr<CXmp> x = xmp(nullptr, 'A' << 20 | 2 << 16);
    shared_ptr<IDOMMetadata> md = metadata();
    CKPLVector<KPLString> authors;
    authors.push_back(kplStr(u"Ann \u00C9"));
    authors.push_back(kplStr(u"Bob"));
    md->setProperty(1, "Title", PValue(u"Olvand <T> & \"U\""));
    md->setProperty(1, "Author", PValue(authors, PValue::kBag));
    md->setProperty(1, "Producer", PValue(u"P"));
    md->setProperty(1, "Creator", PValue(u"C"));
    md->setProperty(1, "CreationDate", PValue(shared_ptr<IKPLObject>(date("D:20240102030405Z"))));
    md->setProperty(1, "ModDate", PValue(shared_ptr<IKPLObject>(date("D:20240102030406+01'00'"))));
    x->updateFromDocumentInfo(md);
    x->setPDFAIdentification(sysStr("2"), sysStr("B"));
    // The empty last step ends the path. The namespace is in no table, so the writer has to
    // generate its prefix; that is why the expected text further down begins at ":Answer" and
    // names no group.
    const XMPPathStep custom[] = {{xmpns::rdf, "Description", nullptr}, {"http://example.invalid/ns/custom/", "Answer", nullptr}, {}};
    Node rdf, answer;
    ASSERT_TRUE(CXmp::findRDF(x->getDocument(), rdf));
    ASSERT_TRUE(CXmp::findOrCreatePath(custom, rdf, answer));
    answer->text = "42";
    const std::string path = m_dir + "/written.xmp";
    // The file stream is a temporary, so it is flushed and closed at the end of this statement,
    // before exiftool opens the file.
    std::ofstream(path, std::ios::binary) << text(x, 100);
    // exiftool comes with scripts/install-deps.sh.
    const std::string out = run("exiftool -j -G1 -struct '" + path + "' 2>&1");
    // Removed before the checks, so a failing test leaves no file behind.
    std::remove(path.c_str());
    // The output is JSON: quotes inside the title are escaped, and 2 and 42 appear as bare
    // numbers. exiftool prints dates with colons, so 2024-01-02 is expected as 2024:01:02.
    for (const char* expected : {"\"XMP-dc:Title\": \"Olvand <T> & \\\"U\\\"\"", "\"XMP-dc:Creator\": [\"Ann \xC3\x89\",\"Bob\"]",
                                 "\"XMP-pdfaid:Part\": 2", "\"XMP-pdfaid:Conformance\": \"B\"", "\"XMP-pdf:Producer\": \"P\"",
                                 "\"XMP-xmp:CreatorTool\": \"C\"", "\"XMP-xmp:CreateDate\": \"2024:01:02 03:04:05Z\"",
                                 ":Answer\": 42", "\"XMP-dc:Format\": \"application/pdf\""})
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
}

}  // namespace
}  // namespace KPL::test
