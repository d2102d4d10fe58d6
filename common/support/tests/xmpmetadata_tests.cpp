// The metadata object: loading and its repairs, the default packet,
// document information in both directions, and the conformance operations.
#include "xmptesthelpers.h"

namespace KPL::test {
namespace {

using Node = CXmp::Node;

// The packet's exact bytes, compared whole here and in the padding test, so a change of indent,
// attribute order or line ends in the writer shows at once. xmlns:rdf recurs on x:xmpmeta,
// rdf:RDF, dc:title and rdf:Alt because a namespace is declared on the parent of the elements that
// use it.
const char kDefaultWritten[] =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta x:xmptk=\"3.1-701\" xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns:x=\"adobe:ns:meta/\">\n"
    "  <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "    <rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">\n"
    "      <xmp:CreateDate></xmp:CreateDate>\n"
    "      <xmp:CreatorTool></xmp:CreatorTool>\n"
    "      <xmp:ModifyDate></xmp:ModifyDate>\n"
    "    </rdf:Description>\n"
    "    <rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
    "      <dc:format>application/pdf</dc:format>\n"
    "      <dc:title xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "        <rdf:Alt xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "          <rdf:li xml:lang=\"x-default\">Untitled</rdf:li>\n"
    "        </rdf:Alt>\n"
    "      </dc:title>\n"
    "    </rdf:Description>\n"
    "  </rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end=\"w\"?>\n";

std::string utf8(const PValue& v) { return std::string(toUTF8SysString(v.getString())); }

std::string property(const shared_ptr<IDOMMetadata>& md, const char* key) {
    PValue v;
    if (!md->getProperty(1, key, v)) return "<none>";
    switch (v.getTag()) {
    case PValue::kString: return utf8(v);
    case PValue::kObject: {
        shared_ptr<IKPLTime> t = dynamicCast<IKPLTime>(v.getKPLObject());
        return t ? "date " + t->toXMPString() : "<object>";
    }
    case PValue::kStringVector: {
        // The vector's kind goes straight after "list" and the items follow, so a Seq of A1 and A2
        // reads "list3 A1 A2". A list of the right names but the wrong kind therefore fails the
        // comparison.
        std::string out = "list" + std::to_string(v.getVectorKind());
        for (const KPLString& s : *v.getStringVector()) out += " " + std::string(toUTF8SysString(s));
        return out;
    }
    default: return "<tag " + std::to_string(int(v.getTag())) + ">";
    }
}

// Joins the local names of the direct children in document order, without namespaces. Two
// properties of the same name in different namespaces look alike here, so tests that care look
// them up with findNode as well.
std::string names(const Node& n) {
    std::string out;
    for (const Node& c : n->children) out += (out.empty() ? "" : " ") + std::string(c->name);
    return out;
}

Node rdfOf(const shared_ptr<CXmp>& x) {
    Node rdf;
    // EXPECT is used because ASSERT needs a function that returns void. A failed lookup is
    // reported, but the test goes on with whatever node was left.
    EXPECT_TRUE(CXmp::findRDF(x->getDocument(), rdf));
    return rdf;
}

class MetadataTest : public XmpTest {
protected:
    // The entries the PDF output always has.
    shared_ptr<IDOMMetadata> requiredInfo() const {
        // A new object is built for each call, so a test can remove or overwrite an entry without
        // touching what the next call gets. Trapped, Title and Author are left out; tests add them
        // when their rule is the subject.
        shared_ptr<IDOMMetadata> md = metadata();
        md->setProperty(1, "Producer", PValue(u"Prod"));
        md->setProperty(1, "Creator", PValue(u"Tool"));
        md->setProperty(1, "CreationDate", PValue(shared_ptr<IKPLObject>(date("D:20200101000000Z"))));
        md->setProperty(1, "ModDate", PValue(shared_ptr<IKPLObject>(date("D:20200102030405Z"))));
        return md;
    }
};

// The four bad inputs fail in different ways: tags that do not nest, an element without a
// namespace, a document type with an entity, and text that is no XML. Loading throws for none of
// them and falls back to the same bytes as a null packet.
TEST_F(MetadataTest, TheDefaultPacketWrittenAsItShould) {
    shared_ptr<CXmp> x = xmp(nullptr);
    EXPECT_EQ(text(x), kDefaultWritten);
    // Unreadable packets give the default packet too.
    for (const std::string& bad : {std::string("<x:xmpmeta xmlns:x='adobe:ns:meta/'><broken></x:xmpmeta>"),
                                  packet("<rdf:Description><plain>no namespace</plain></rdf:Description>"),
                                  std::string("<!DOCTYPE x [<!ENTITY e 'e'>]><x/>"), std::string("not xml at all")}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(text(xmp(bad)), kDefaultWritten);
    }
    // The first argument is the session. Unlike a bad packet, a null session is an error and not a
    // reason to fall back.
    EXPECT_EQ(errorOf([&] { IXmp::create(nullptr, nullptr, 0, false); }), KPL_ERR_UNDEFINED);
}

TEST_F(MetadataTest, LoadingRepairs) {
    // A bare rdf:RDF gets its x:xmpmeta.
    shared_ptr<CXmp> bare = xmp("<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description/></rdf:RDF>");
    // One child means that the new x:xmpmeta was put around the rdf:RDF and not beside it.
    ASSERT_EQ(bare->getDocument()->children.size(), 1u);
    EXPECT_EQ(bare->getDocument()->children[0]->name, "xmpmeta");
    EXPECT_EQ(names(rdfOf(bare)), "Description");
    // Attributes of a description become its properties, after its children; rdf:about stays.
    shared_ptr<CXmp> attributes = xmp(packet(
        "<rdf:Description rdf:about='u' dc:format='application/pdf' xmp:CreatorTool='T'><pdf:Producer>P</pdf:Producer>"
        "</rdf:Description>"));
    const Node d = rdfOf(attributes)->children[0];
    EXPECT_EQ(names(d), "Producer format CreatorTool");
    EXPECT_EQ(d->children[2]->ns, xmpns::xmp);
    EXPECT_EQ(d->children[2]->text, "T");
    // Only rdf:about is left, so the attributes were moved into child elements and not copied. A
    // copy would state each property twice when the packet is written.
    ASSERT_EQ(d->attributes.size(), 1u);
    EXPECT_EQ(d->attributes[0].name, "about");
    // Both misspelt PDF/A namespaces, written with the pdfaid prefix.
    for (const char* wrong : {"http://www.aiim.org/pdfa/ns/id.html", "http://www.aiim.org/pdfa/ns/id"}) {
        SCOPED_TRACE(wrong);
        shared_ptr<CXmp> x = xmp(packet(std::string("<rdf:Description xmlns:w='") + wrong + "'><w:part>2</w:part>"
                                        "<w:conformance>B</w:conformance></rdf:Description>"));
        // The part and the level are found only because loading has already moved both elements
        // into the right namespace; the prefix w in the source plays no role.
        EXPECT_EQ(x->getConformanceIdentification(), "PDF/A-2B");
        const std::string t = text(x);
        EXPECT_NE(t.find("<pdfaid:part>2</pdfaid:part>"), std::string::npos) << t;
        // The closing quote is part of the search because the correct namespace itself begins with
        // the second misspelling. Without the quote, the repaired text would match as well.
        EXPECT_EQ(t.find(wrong + std::string("\"")), std::string::npos) << t;
    }
    // A stream that cannot be opened leaves an empty document, repaired into the usual shape.
    shared_ptr<IXmp> unopened = IXmp::create(m_session, IInputStream::createFromFile(f(), "/nonexistent.xmp"), 0, false);
    shared_ptr<CXmp> u(dynamic_cast<CXmp*>(unopened.get()));
    // This differs from unreadable text: there the default packet with its two descriptions comes
    // back, here an rdf:RDF without any.
    EXPECT_TRUE(rdfOf(u)->children.empty());
}

TEST_F(MetadataTest, StrictLoading) {
    // The namespace urn:q is the unknown one. It stands beside known properties in the first
    // description and alone in the second, so strict loading has to deal with both a mixed
    // description and one that loses everything.
    const std::string p = packet("<rdf:Description xmlns:q='urn:q'><q:x>1</q:x><dc:title>t</dc:title>"
                                 "<xmp:CreateDate>2020</xmp:CreateDate></rdf:Description><rdf:Description><q:y xmlns:q='urn:q'/></rdf:Description>");
    shared_ptr<CXmp> loose = xmp(p, 0, false);
    EXPECT_EQ(loose->getPacketPrefixes().count(KPLSysString("urn:q")), 1u);
    EXPECT_EQ(names(rdfOf(loose)->children[0]), "x title CreateDate");
    shared_ptr<CXmp> strict = xmp(p, 0, true);
    EXPECT_TRUE(strict->getPacketPrefixes().empty());
    // The second description held only q:y. Strict loading takes the property out and then the
    // emptied description with it.
    EXPECT_EQ(names(rdfOf(strict)), "Description");
    EXPECT_EQ(names(rdfOf(strict)->children[0]), "title CreateDate");
}

TEST_F(MetadataTest, ComplianceCodes) {
    // The code carries a letter from bit 20 and the part number in the four bits from 16: 'A' is
    // 0x41, so PDF/A part 2 is 0x04120000. The fourth case sets the low sixteen bits and the top
    // four as well and must still read as part 3. A letter other than A or X sets neither part.
    const struct {
        uint32_t code;
        int32_t pdfa, pdfx;
    } cases[] = {{'A' << 20 | 2 << 16, 2, 0}, {'X' << 20 | 4 << 16, 0, 4}, {0, 0, 0},
                 {'A' << 20 | 3 << 16 | 0xFFFF | 0xF0000000u, 3, 0}, {'B' << 20 | 1 << 16, 0, 0}};
    for (const auto& c : cases) {
        shared_ptr<CXmp> x = xmp(nullptr, c.code);
        EXPECT_EQ(x->getPDFAPart(), c.pdfa) << std::hex << c.code;
        EXPECT_EQ(x->getPDFXPart(), c.pdfx) << std::hex << c.code;
    }
}

// Covers the way from the Info to the packet: which entries are required, how values are turned
// into text, and which shape lists get. Old properties are cleared first, so the result depends on
// the Info and not on what the packet held.
TEST_F(MetadataTest, FromTheDocumentInformation) {
    shared_ptr<CXmp> x = xmp(nullptr);
    shared_ptr<IDOMMetadata> md = requiredInfo();
    md->removeProperty(1, "Producer");
    EXPECT_EQ(errorOf([&] { x->updateFromDocumentInfo(md); }), KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorOf([&] { x->updateFromDocumentInfo(nullptr); }), KPL_ERR_BAD_ARGUMENTS);

    // Starts again from a new packet, so whatever the two failed calls did to the old one cannot
    // influence the checks below.
    x = xmp(nullptr);
    md = requiredInfo();
    // A boolean goes in, and the packet gets the word "True".
    md->setProperty(1, "Trapped", PValue(true));
    x->updateFromDocumentInfo(md);
    // The default packet did hold a dc:title, "Untitled". Its absence shows that old properties
    // are removed even when the Info has nothing to put in their place.
    EXPECT_FALSE(CXmp::findNode(x->getDocument(), xmpns::dc, "title"));  // no Title: none written
    EXPECT_EQ(CXmp::findNode(x->getDocument(), xmpns::pdf, "Trapped")->text, "True");
    // No entry of the Info has this name. The value is ModDate, D:20200102030405Z, rewritten in
    // the XMP form.
    EXPECT_EQ(CXmp::findNode(x->getDocument(), xmpns::xmp, "MetadataDate")->text, "2020-01-02T03:04:05Z");
    EXPECT_EQ(CXmp::findNode(x->getDocument(), xmpns::xmp, "CreatorTool")->text, "Tool");
    // The Info has no format entry either; the update writes this one by itself.
    EXPECT_EQ(CXmp::findNode(x->getDocument(), xmpns::dc, "format")->text, "application/pdf");
    EXPECT_EQ(names(rdfOf(x)), "Description");  // the emptied descriptions went, the first took the properties

    // An author list of a PDF/A object is a Seq whatever the list says; a one-name title an Alt.
    x = xmp(nullptr, 'A' << 20 | 1 << 16);
    md = requiredInfo();
    CKPLVector<KPLString> authors;
    authors.push_back(kplStr(u"One"));
    authors.push_back(kplStr(u"Two"));
    md->setProperty(1, "Author", PValue(authors, PValue::kBag));
    md->setProperty(1, "Title", PValue(u"T\u00e9"));
    md->setProperty(1, "Keywords", PValue(u"k"));
    x->updateFromDocumentInfo(md);
    const Node creator = CXmp::findNode(x->getDocument(), xmpns::dc, "creator");
    // ASSERT, because the next lines index into the container and would read past the end of an
    // empty list.
    ASSERT_EQ(names(creator), "Seq");
    EXPECT_EQ(names(creator->children[0]), "li li");
    EXPECT_EQ(creator->children[0]->children[1]->text, "Two");
    const Node title = CXmp::findNode(x->getDocument(), xmpns::dc, "title");
    ASSERT_EQ(names(title), "Alt");
    // The text sits two levels down, title to Alt to li. The UTF-16 unit 00E9 has become the two
    // UTF-8 bytes C3 A9.
    EXPECT_EQ(title->children[0]->children[0]->text, "T\xC3\xA9");
    EXPECT_EQ(CXmp::findNode(x->getDocument(), xmpns::pdf, "Keywords")->text, "k");

    // PDF/X-4 needs Trapped.
    x = xmp(nullptr, 'X' << 20 | 4 << 16);
    // requiredInfo has all that an ordinary update asks for, so the missing Trapped entry is what
    // makes this one fail.
    EXPECT_EQ(errorOf([&] { x->updateFromDocumentInfo(requiredInfo()); }), KPL_ERR_UNDEFINED);
    md = requiredInfo();
    md->setProperty(1, "Title", PValue(u"\xD800"));  // not UTF-16
    // A lone surrogate has no UTF-8 form. The update reports it with an error code of its own and
    // does not write a substitute character.
    EXPECT_EQ(errorOf([&] { xmp(nullptr)->updateFromDocumentInfo(md); }), KPL_ERR_INVALID_UNICODE);
}

// The packet's dates against the Info's ModDate decide whether existing entries are replaced.
// Entries that the Info lacks are filled in whatever the dates say, so each case checks both
// groups.
TEST_F(MetadataTest, ToTheDocumentInformationByTheDates) {
    const std::string p = packet(
        "<rdf:Description><xmp:MetadataDate>2020-06-01T12:00:00+02:00</xmp:MetadataDate>"
        "<xmp:ModifyDate>2020-06-01T12:00:00+02:00</xmp:ModifyDate><xmp:CreateDate>2019-01-01</xmp:CreateDate>"
        "<xmp:CreatorTool>XT</xmp:CreatorTool><pdf:Producer>XP</pdf:Producer><pdf:Keywords>XK</pdf:Keywords>"
        "<pdf:Trapped>False</pdf:Trapped><dc:title><rdf:Alt><rdf:li xml:lang='x-default'>XTitle</rdf:li></rdf:Alt></dc:title>"
        "<dc:creator><rdf:Seq><rdf:li>A1</rdf:li><rdf:li>A2</rdf:li></rdf:Seq></dc:creator>"
        "<dc:description><rdf:Alt><rdf:li xml:lang='x-default'>XSubject</rdf:li></rdf:Alt></dc:description>"
        "</rdf:Description>");
    // The packet's 12:00:00+02:00 is 10:00:00Z. An Info date of 10:00:01Z is later, so the packet
    // counts as old and the Info keeps its title; at 10:00:00Z and 09:59:59Z the packet wins.
    // Comparing the printed times without their zones would get the last two wrong.
    const struct {
        const char* what;
        const char* modDate;  // the Info's, as a PDF date
        bool replaced;
    } cases[] = {
        {"older packet", "D:20200601100001Z", false},
        {"equal (another zone)", "D:20200601100000Z", true},
        {"newer packet", "D:20200601095959Z", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        shared_ptr<IDOMMetadata> md = metadata();
        md->setProperty(1, "Title", PValue(u"InfoTitle"));
        md->setProperty(1, "ModDate", PValue(shared_ptr<IKPLObject>(date(c.modDate))));
        xmp(p)->updateDocumentInfo(md);
        EXPECT_EQ(property(md, "Title"), c.replaced ? "XTitle" : "InfoTitle");
        // A date taken from the packet keeps its offset, +02:00, and is not turned into UTC. That
        // makes it easy to tell from the Info's own date, even where both name the same moment.
        EXPECT_EQ(property(md, "ModDate"), c.replaced ? "date 2020-06-01T12:00:00+02:00" : "date " + date(c.modDate)->toXMPString());
        // Missing entries are filled either way.
        EXPECT_EQ(property(md, "Subject"), "XSubject");
        // The rdf:Seq of dc:creator arrives as a list that remembers its kind, while the one-item
        // rdf:Alt of the title and the subject becomes a plain string.
        EXPECT_EQ(property(md, "Author"), "list3 A1 A2");
        EXPECT_EQ(property(md, "Creator"), "XT");
        EXPECT_EQ(property(md, "Producer"), "XP");
        EXPECT_EQ(property(md, "Keywords"), "XK");
        EXPECT_EQ(property(md, "Trapped"), "False");
        // The source has only a day, and no time of day is made up for it.
        EXPECT_EQ(property(md, "CreationDate"), "date 2019-01-01");
    }
    // Without a date in the Info the packet is not current.
    shared_ptr<IDOMMetadata> md = metadata();
    md->setProperty(1, "Title", PValue(u"InfoTitle"));
    // A number is stored where a date belongs. It does not stop the update; it counts as having no
    // date, so the existing title stays.
    md->setProperty(1, "ModDate", PValue(2.5));
    xmp(p)->updateDocumentInfo(md);
    EXPECT_EQ(property(md, "Title"), "InfoTitle");
    // A one-item title is a one-item list for a PDF/A object.
    md = metadata();
    xmp(p, 'A' << 20 | 1 << 16)->updateDocumentInfo(md);
    // The same packet gave the plain string "XTitle" above. The compliance code alone makes the
    // difference, so code that reads Title must be ready for both tags.
    EXPECT_EQ(property(md, "Title"), "list1 XTitle");
    // The default packet's rules: an empty CreatorTool, no dates, "Untitled".
    md = metadata();
    xmp("garbage")->updateDocumentInfo(md);
    EXPECT_EQ(property(md, "Title"), "Untitled");
    // The two empty cases differ. An empty CreatorTool is copied as an empty string, while an
    // empty CreateDate is no date and leaves the entry missing.
    EXPECT_EQ(property(md, "Creator"), "");
    EXPECT_EQ(property(md, "CreationDate"), "<none>");
    EXPECT_EQ(errorOf([&] { xmp(nullptr)->updateDocumentInfo(nullptr); }), KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(MetadataTest, PropertiesThatCannotBeCopied) {
    // The first title has a container that is neither Alt, Bag nor Seq, the second has two
    // containers. In both it is unclear what the value is.
    for (const char* body : {"<dc:title><rdf:Bogus><rdf:li>x</rdf:li></rdf:Bogus></dc:title>",
                             "<dc:title><rdf:Alt/><rdf:Alt/></dc:title>"}) {
        SCOPED_TRACE(body);
        // The Info starts empty, so the title has to be copied and the bad shape is reached. The
        // update then throws and does not skip the property.
        EXPECT_EQ(errorOf([&] { xmp(packet(std::string("<rdf:Description>") + body + "</rdf:Description>"))->updateDocumentInfo(metadata()); }),
                  KPL_ERR_UNDEFINED);
    }
}

TEST_F(MetadataTest, SerialisePadding) {
    // The 2000 bytes are filled with lines of 80 spaces, and 2000 / 80 gives 25. The line ends
    // come on top, so the packet really grows by 25 * 81 = 2025 bytes.
    const std::string t = text(xmp(nullptr), 2000);
    std::string tail;
    for (int i = 0; i < 25; ++i) tail += std::string(80, ' ') + "\n";
    tail += "<?xpacket end=\"w\"?>\n";
    EXPECT_EQ(t.substr(t.size() - tail.size()), tail);
    // With the padding cut out, the rest must equal the unpadded packet. Padding may only be
    // inserted before the closing instruction and must change nothing else.
    EXPECT_EQ(t.substr(0, t.size() - tail.size()) + "<?xpacket end=\"w\"?>\n", kDefaultWritten);
}

// --- Conformance ------------------------------------------------------------------------------

int countOf(const Node& start, const char* ns, const char* name) {
    // Counts matching elements in the whole tree, the start node included. The walk uses its own
    // stack and visits siblings from last to first, which does not matter for a count.
    int n = 0;
    std::vector<Node> stack{start};
    while (!stack.empty()) {
        Node c = stack.back();
        stack.pop_back();
        if (c->ns == ns && c->name == name) ++n;
        for (const Node& k : c->children) stack.push_back(k);
    }
    return n;
}

std::vector<std::string> schemaNames(const Node& doc) {
    std::vector<std::string> out;
    std::vector<Node> stack{doc};
    while (!stack.empty()) {
        Node c = stack.back();
        stack.pop_back();
        if (c->ns == xmpns::pdfaSchema && c->name == "schema") out.push_back(std::string(c->text));
        // Children are pushed last to first so that they are popped in document order. The tests
        // compare the whole vector, so the order of the schema entries is checked too.
        for (auto it = c->children.rbegin(); it != c->children.rend(); ++it) stack.push_back(*it);
    }
    return out;
}

// Follows one packet through PDF/A, a second PDF/A claim, PDF/UA and the removal of both, then
// tries packets whose extension container is missing or incomplete. The steps build on each other:
// PDF/UA can be set on the first packet only because setting PDF/A made the container.
TEST_F(MetadataTest, PdfaAndPdfuaIdentification) {
    shared_ptr<CXmp> x = xmp(nullptr);
    x->setPDFAIdentification(sysStr("2"), sysStr("B"));
    const Node first = rdfOf(x)->children[0];
    // The container and both properties are appended to the first description, behind what it
    // already held. The second description is left alone.
    EXPECT_EQ(names(first), "CreateDate CreatorTool ModifyDate schemas conformance part");
    EXPECT_EQ(schemaNames(x->getDocument()), std::vector<std::string>{"PDF/A Identification Schema"});
    // The default packet has an Alt but no Bag, so the first Bag found is the one just made for
    // the schemas.
    const Node entry = CXmp::findNode(x->getDocument(), xmpns::rdf, "Bag")->children[0];
    EXPECT_EQ(names(entry), "schema namespaceURI prefix property");
    EXPECT_EQ(entry->children[1]->text, xmpns::pdfaid);
    // The attribute says that the fields stand directly in the rdf:li, with no description between
    // them.
    EXPECT_EQ(entry->attributes[0].value, "Resource");
    const Node seq = entry->children[3]->children[0];
    ASSERT_EQ(names(seq), "li li");
    EXPECT_EQ(names(seq->children[1]), "name valueType category description");
    EXPECT_EQ(seq->children[1]->children[3]->text, "PDF/A conformance level: A or B");
    EXPECT_EQ(x->getConformanceIdentification(), "PDF/A-2B");

    // A second call must replace the first claim. Two parts or two schema entries in one packet
    // would contradict each other, so the counts below stay at one.
    x->setPDFAIdentification(sysStr("3"), sysStr("U"));
    EXPECT_EQ(schemaNames(x->getDocument()), std::vector<std::string>{"PDF/A Identification Schema"});
    EXPECT_EQ(countOf(x->getDocument(), xmpns::pdfaid, "part"), 1);
    EXPECT_EQ(countOf(x->getDocument(), xmpns::pdfaid, "conformance"), 1);
    EXPECT_EQ(x->getConformanceIdentification(), "PDF/A-3U");

    x->setPDFUAIdentification();
    // The PDF/A schema entry is still there, yet PDF/UA is what gets reported: it is looked at
    // before PDF/A.
    EXPECT_EQ(x->getConformanceIdentification(), "PDF/UA-1");
    EXPECT_EQ(schemaNames(x->getDocument()), (std::vector<std::string>{"PDF/A Identification Schema", "PDF/UA identification schema"}));
    x->removePDFAIdentification();  // only the PDF/A item goes
    EXPECT_EQ(schemaNames(x->getDocument()), std::vector<std::string>{"PDF/UA identification schema"});
    EXPECT_EQ(countOf(x->getDocument(), xmpns::pdfaid, "part"), 0);
    x->removePDFUAIdentification();
    EXPECT_TRUE(schemaNames(x->getDocument()).empty());
    // The next PDF/UA or PDF/A claim finds a container that is still complete, only without
    // entries.
    EXPECT_EQ(countOf(x->getDocument(), xmpns::rdf, "Bag"), 1);  // an emptied Bag stays
    EXPECT_EQ(x->getConformanceIdentification(), "");

    // PDF/UA needs the container: the pdfuaid properties are removed first all the same.
    shared_ptr<CXmp> ua = xmp(packet("<rdf:Description><pdfuaid:part xmlns:pdfuaid='http://www.aiim.org/pdfua/ns/id/'>1"
                                     "</pdfuaid:part></rdf:Description>"));
    std::string message;
    EXPECT_EQ(errorOf([&] { ua->setPDFUAIdentification(); }, &message), KPL_ERR_GENERAL);
    EXPECT_EQ(message, "Internal Error: PDF/A Extensions Schema is missing");
    // The call has failed and the packet has changed all the same. A caller that catches the error
    // cannot take the tree to be as it was before.
    EXPECT_EQ(countOf(ua->getDocument(), xmpns::pdfuaid, "part"), 0);
    shared_ptr<CXmp> noBag = xmp(packet("<rdf:Description><s:schemas xmlns:s='http://www.aiim.org/pdfa/ns/extension/'/>"
                                        "</rdf:Description>"));
    // The removal of the PDF/UA entry takes a container without a Bag first.
    EXPECT_EQ(errorOf([&] { noBag->setPDFUAIdentification(); }, &message), KPL_ERR_GENERAL);
    EXPECT_EQ(message, "Internal Error: PDF/A Extensions Schema is missing");
    // Built anew, since the failed call has already taken the container out of the old packet.
    noBag = xmp(packet("<rdf:Description><s:schemas xmlns:s='http://www.aiim.org/pdfa/ns/extension/'/>"
                       "</rdf:Description>"));
    // A container without a Bag goes, and setPDFAIdentification makes a whole new one.
    noBag->removePDFAIdentification();
    EXPECT_EQ(countOf(noBag->getDocument(), xmpns::pdfaExtension, "schemas"), 0);
    noBag->setPDFAIdentification(sysStr("1"), sysStr("A"));
    EXPECT_EQ(countOf(noBag->getDocument(), xmpns::pdfaExtension, "schemas"), 1);
    EXPECT_EQ(schemaNames(noBag->getDocument()), std::vector<std::string>{"PDF/A Identification Schema"});
    // Without a description one is made.
    shared_ptr<CXmp> empty = xmp(packet(""));
    empty->setPDFAIdentification(sysStr("1"), sysStr("B"));
    EXPECT_EQ(names(rdfOf(empty)), "Description");
    EXPECT_EQ(rdfOf(empty)->children[0]->attributes[0].name, "about");
}

TEST_F(MetadataTest, PdfxAndPdfeIdentification) {
    // Carries three older claims side by side: version and conformance under pdf:, and a version
    // under pdfx:. Producer is the neighbour that has to survive every removal.
    const std::string p = packet(
        "<rdf:Description><pdf:GTS_PDFXVersion>PDF/X-1:2001</pdf:GTS_PDFXVersion><pdf:GTS_PDFXConformance>c"
        "</pdf:GTS_PDFXConformance><pdfx:GTS_PDFXVersion xmlns:pdfx='http://ns.adobe.com/pdfx/1.3/'>v</pdfx:GTS_PDFXVersion>"
        "<pdf:Producer>p</pdf:Producer></rdf:Description>");
    shared_ptr<CXmp> x = xmp(p);
    x->setPDFXVersion(sysStr("PDF/X-4"));
    EXPECT_EQ(x->getPDFXPart(), 4);
    // The old claims are gone and Producer moved to the front. The two equal names behind it are
    // the pdfxid and the pdfx version, told apart by the lookups that follow.
    EXPECT_EQ(names(rdfOf(x)->children[0]), "Producer GTS_PDFXVersion GTS_PDFXVersion");
    EXPECT_EQ(CXmp::findNode(x->getDocument(), xmpns::pdfxid, "GTS_PDFXVersion")->text, "PDF/X-4");
    EXPECT_EQ(CXmp::findNode(x->getDocument(), xmpns::pdfx, "GTS_PDFXVersion")->text, "PDF/X-4");
    EXPECT_FALSE(CXmp::findNode(x->getDocument(), xmpns::pdf, "GTS_PDFXVersion"));
    EXPECT_EQ(x->getConformanceIdentification(), "PDF/X-4");
    // PDF/X-1 keeps pdf:GTS_PDFXVersion.
    shared_ptr<CXmp> one = xmp(p, 'X' << 20 | 1 << 16);
    one->removePDFXIdentification();
    // Created as PDF/X part 1, the packet loses its conformance and its pdfx: version but not the
    // pdf: one, which still stands in its old place before Producer.
    EXPECT_EQ(names(rdfOf(one)->children[0]), "GTS_PDFXVersion Producer");
    // A pdfxid claim found sets PDF/X part 4; PDF/E comes before it; pdf: and pdfx: versions are not read.
    shared_ptr<CXmp> claim = xmp(packet("<rdf:Description><i:GTS_PDFXVersion xmlns:i='http://www.npes.org/pdfx/ns/id/'>"
                                        "PDF/X-3:2003</i:GTS_PDFXVersion></rdf:Description>"));
    EXPECT_EQ(claim->getConformanceIdentification(), "PDF/X-3:2003");
    // The part is set to 4 whatever the text says; here the text names PDF/X-3.
    EXPECT_EQ(claim->getPDFXPart(), 4);
    EXPECT_EQ(xmp(packet("<rdf:Description><e:ISO_PDFEVersion xmlns:e='http://www.aiim.org/pdfe/ns/id/'>PDF/E-1"
                         "</e:ISO_PDFEVersion><i:GTS_PDFXVersion xmlns:i='http://www.npes.org/pdfx/ns/id/'>X"
                         "</i:GTS_PDFXVersion></rdf:Description>"))
                  ->getConformanceIdentification(),
              "PDF/E-1");
    // This packet has claims under pdf: and pdfx: only, so nothing is reported.
    EXPECT_EQ(xmp(p)->getConformanceIdentification(), "");
}

TEST_F(MetadataTest, MediaManagementAndTrapping) {
    shared_ptr<CXmp> x = xmp(nullptr);
    x->ensureMediaManagementIds();
    const Node rendition = CXmp::findNode(x->getDocument(), xmpns::xmpMM, "RenditionClass");
    const Node id = CXmp::findNode(x->getDocument(), xmpns::xmpMM, "DocumentID");
    const Node version = CXmp::findNode(x->getDocument(), xmpns::xmpMM, "VersionID");
    ASSERT_TRUE(rendition && id && version);
    EXPECT_EQ(rendition->text, "Default");
    EXPECT_EQ(version->text, "1");
    // Five characters of "uuid:" and 36 of the identifier make 41.
    EXPECT_EQ(id->text.size(), 41u);
    EXPECT_EQ(id->text.substr(0, 5), "uuid:");
    for (size_t i = 5; i < 41; ++i) {
        const char c = id->text[i];
        // An identifier has its hyphens at 8, 13, 18 and 23, and the prefix moves them by five to
        // 13, 18, 23 and 28. Every other position must be a lower-case hexadecimal digit.
        EXPECT_TRUE(i == 13 || i == 18 || i == 23 || i == 28 ? c == '-' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << i;
    }
    const KPLSysString before = id->text;
    // The second call must keep the identifier that is there. A new one on each call would make
    // the same document look like another one.
    x->ensureMediaManagementIds();
    EXPECT_EQ(countOf(x->getDocument(), xmpns::xmpMM, "DocumentID"), 1);
    EXPECT_EQ(CXmp::findNode(x->getDocument(), xmpns::xmpMM, "DocumentID")->text, before);
    EXPECT_FALSE(CXmp::findNode(x->getDocument(), xmpns::xmpMM, "InstanceID"));

    shared_ptr<CXmp> history = xmp(packet(
        "<rdf:Description xmlns:mm='http://ns.adobe.com/xap/1.0/mm/'><mm:History/><mm:DerivedFrom/><mm:DocumentID>d"
        "</mm:DocumentID></rdf:Description><rdf:Description><pdf:Trapped>True</pdf:Trapped></rdf:Description>"
        "<rdf:Description><pdf:Trapped>True</pdf:Trapped><dc:format>f</dc:format></rdf:Description>"));
    history->removeHistory();
    // DerivedFrom goes together with History, while DocumentID stays until removeMediaManagement.
    EXPECT_EQ(names(rdfOf(history)->children[0]), "DocumentID");
    history->removeTrapped();  // the description whose only property it was goes too
    // Three descriptions become two: the one with only Trapped disappears, and the one that also
    // has dc:format keeps its other property.
    EXPECT_EQ(names(rdfOf(history)), "Description Description");
    EXPECT_EQ(names(rdfOf(history)->children[1]), "format");
    history->removeMediaManagement();
    // DocumentID was the last property of the first description, so that description goes too and
    // only the one with format is left.
    EXPECT_EQ(names(rdfOf(history)), "Description");
    // Operations that need rdf:RDF refuse a packet without one.
    shared_ptr<CXmp> broken = xmp(nullptr);
    // The packet still has its first rdf:RDF; this puts a second one beside it. With two of them
    // the lookup does not choose, and every operation below must fail.
    broken->getDocument()->children[0]->appendChild(CXmp::createNode(xmpns::rdf, "RDF", ""));
    // Each operation is wrapped by itself, so all five are tried even though each one throws. The
    // last gets a complete Info, which leaves the packet as the only cause of its error.
    for (const auto& op : std::vector<std::function<void()>>{[&] { broken->removeTrapped(); },
                                                              [&] { broken->ensureMediaManagementIds(); },
                                                              [&] { broken->setPDFXVersion(sysStr("v")); },
                                                              [&] { broken->setPDFAIdentification(sysStr("1"), sysStr("B")); },
                                                              [&] { broken->updateFromDocumentInfo(requiredInfo()); }})
        EXPECT_EQ(errorOf(op), KPL_ERR_UNDEFINED);
}

}  // namespace
}  // namespace KPL::test
